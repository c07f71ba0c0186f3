// The once-only run's `--format openmetrics`: each sample of the proxies as
// one OpenMetrics exposition, with the exporter's metric names and rules
// (see report/metrics_exposition.h). The counters of a series of samples
// start at the sizes of the first sample's requests and then grow by what
// each later sample adds.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "cachemgr/records.h"
#include "cachemgr/traffic_ledger.h"
#include "report/metrics_exposition.h"
#include "report/sample_summary.h"

namespace reqwatch {

// One proxy's sample; no connections for a proxy whose fetch failed.
struct ProxySample {
    SampleSummary summary;
    const ConnectionList* connections = nullptr;
    // The proxy's counters between the samples of a series (with
    // firstCountsSizes on); must not be null.
    TrafficLedger* ledger = nullptr;
    // When the sample was taken, on the monotonic clock.
    std::int64_t steadyMilliseconds = 0;
    std::string failure;                 // why the fetch failed
    std::optional<double> fetchSeconds;  // how long it took
};

// Writes the exposition of the proxies' samples, ended by "# EOF". The
// clients pass the filters; `options.top` of each proxy's get series of
// their own.
void writeOpenMetricsSample(const std::vector<ProxySample>& proxies, Options& options,
                            std::ostream& out, std::optional<double> sampleSeconds = {});

}  // namespace reqwatch
