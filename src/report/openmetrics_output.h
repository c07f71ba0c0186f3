// The once-only run's `--format openmetrics`: each sample of the proxies as
// one OpenMetrics exposition, with the exporter's metric names and rules
// (see report/metrics_exposition.h). The counters of a series of samples
// start at the sizes of the first sample's requests and then grow by what
// each later sample adds (each proxy's TrafficLedger, made with
// firstCountsSizes on, and measureProxy of report/proxy_metrics.h).
#pragma once

#include <iosfwd>
#include <vector>

#include "report/proxy_metrics.h"

namespace reqwatch {

// Writes the exposition of the proxies' metrics, in the order given, ended
// by "# EOF".
void writeOpenMetricsSample(const std::vector<const ProxyMetrics*>& proxies, std::ostream& out);

}  // namespace reqwatch
