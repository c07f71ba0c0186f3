/*
 * Renders the proxies' metrics with the shared exposition code, in OpenMetrics form, into one
 * string and writes it to the stream in a single call.
 */
#include "report/openmetrics_output.h"

#include <ostream>
#include <string>

#include "report/metrics_exposition.h"

namespace reqwatch {

void writeOpenMetricsSample(const std::vector<const ProxyMetrics*>& proxies, std::ostream& out) {
    std::string text;
    appendExposition(text, proxies, ExpositionFormat::OpenMetrics);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace reqwatch
