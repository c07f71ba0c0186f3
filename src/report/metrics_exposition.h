// The metrics of one or more proxies as a text exposition: OpenMetrics 1.0
// (ended by "# EOF"), or the Prometheus text format 0.0.4 for scrapers that
// do not ask for OpenMetrics. Both name the same series, but for the running
// time histogram: the 0.0.4 format has no gauge histogram, so there it is a
// histogram, whose sum and count end in _sum and _count rather than _gsum
// and _gcount (its buckets have the same names in both).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/proxy_metrics.h"

namespace reqwatch {

enum class ExpositionFormat { OpenMetrics, PrometheusText };

// The content types of the two formats, as an HTTP reply names them.
inline constexpr const char* openMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr const char* prometheusTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct ExpositionExtras {
    // How long the scrape (or the once-only sample) took, when known.
    std::optional<double> scrapeSeconds;
};

// Appends the exposition of the proxies, in the order given, to `out`.
void appendExposition(std::string& out, const std::vector<const ProxyMetrics*>& proxies,
                      ExpositionFormat format, const ExpositionExtras& extras = {});

// A label value as the expositions write it: backslash, double quote and
// line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace reqwatch
