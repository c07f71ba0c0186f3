/*
 * Copies a completed sample's totals from the sampling state into a summary, and derives whether
 * current speeds exist and how long an interval they cover.
 */
#include "report/sample_summary.h"

#include <algorithm>

namespace reqwatch {

SampleSummary SampleSummary::of(const SampleState& state, const std::string& host,
                                std::int32_t port, std::int64_t clients,
                                std::int64_t previousMilliseconds, bool namesLookedUp) {
    SampleSummary summary;
    summary.host = host;
    summary.port = port;
    summary.time = state.sampleTime;
    summary.requestCount = state.requestCount;
    summary.clientCount = clients;
    summary.averageSpeed = state.totalAverageSpeed;
    summary.currentSpeed = state.totalCurrentSpeed;
    // A previous time of zero means there was no earlier sample. The interval then stays 0.
    summary.currentSpeedsKnown = previousMilliseconds != 0;
    if (summary.currentSpeedsKnown) {
        // As the speeds take it: at least a millisecond.
        summary.intervalMilliseconds =
            std::max<std::int64_t>(state.sampleMilliseconds - previousMilliseconds, 1);
    }
    summary.namesLookedUp = namesLookedUp;
    summary.speed10s = state.totalSpeed10s;
    summary.speed60s = state.totalSpeed60s;
    summary.smoothedSpeedsKnown = state.smoothedSpeedsKnown;
    return summary;
}

}  // namespace reqwatch
