// What a scrape asks for in its headers: the exposition format (Accept),
// gzip (Accept-Encoding), and how long it may take
// (X-Prometheus-Scrape-Timeout-Seconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "report/metrics_exposition.h"

namespace reqwatch {

// OpenMetrics when the Accept header asks for application/openmetrics-text
// (version 1.0.0, 0.0.1 or none) at least as much as for the text format
// (text/plain, text/*, */*); otherwise, also without a header, the
// Prometheus text format 0.0.4.
ExpositionFormat negotiateFormat(std::string_view accept);

// Whether an Accept-Encoding header allows gzip (or "*") with a q above 0.
bool acceptsGzip(std::string_view acceptEncoding);

// The milliseconds a scrape may spend fetching: the scraper's timeout less
// half a second, or `timeoutSeconds` (the --timeout, 0 for none) when that
// is shorter; without either, `fallbackMilliseconds`. Never below 100 ms.
// A header that is not a positive number counts as absent.
std::int64_t scrapeBudgetMilliseconds(std::optional<std::string_view> scrapeTimeoutHeader,
                                      std::int32_t timeoutSeconds,
                                      std::int64_t fallbackMilliseconds = 10000);

}  // namespace reqwatch
