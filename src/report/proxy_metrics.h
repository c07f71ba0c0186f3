// What the metrics say of one proxy at one fetch: its totals, the running
// times of its requests, the clients with series of their own and the sums
// of the rest. Built once per fetch and shared by every exposition written
// from that fetch, whatever its format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "cachemgr/records.h"
#include "cachemgr/traffic_ledger.h"
#include "report/sample_summary.h"

namespace reqwatch {

// The upper bounds of the running-time buckets, in seconds; the last bucket
// (+Inf) follows them.
inline constexpr std::array<std::int64_t, 11> runningTimeBounds = {
    1, 10, 30, 60, 300, 600, 1800, 3600, 7200, 21600, 86400};

struct ClientMetrics {
    std::string address;
    std::string hostName;  // empty when names are not looked up
    std::string logins;    // comma-separated, lower-cased, in order of appearance
    std::int64_t requests = 0;
    std::int64_t sentBytes = 0;     // the client's counter
    std::int64_t currentSpeed = 0;  // bytes per second since the previous fetch
    std::int64_t longestSeconds = 0;
};

struct ProxyMetrics {
    std::string proxy;  // "host:port"
    bool up = false;
    std::string error;  // why the fetch failed, when it did
    // The proxy's counter; for a failed fetch, its value before (so that
    // nothing resets while a proxy is down, though the exposition leaves
    // it out then).
    std::int64_t sentBytes = 0;
    std::int64_t requests = 0;
    std::int64_t clients = 0;
    bool currentSpeedsKnown = false;
    std::int64_t currentSpeed = 0;
    // Requests whose running time is at most each bound (cumulative), then
    // the count of all and the sum of their running times.
    std::array<std::int64_t, runningTimeBounds.size()> runningAtMost{};
    std::int64_t runningCount = 0;
    std::int64_t runningSumSeconds = 0;
    std::vector<ClientMetrics> shown;  // best first
    std::int64_t otherClients = 0;
    std::int64_t otherRequests = 0;
    std::int64_t otherCurrentSpeed = 0;
    bool namesLookedUp = false;
    // How long the fetch took, in seconds, when measured.
    std::optional<double> fetchSeconds;
    // Unix time of the last good fetch of this proxy, if any.
    std::optional<double> lastSuccessSeconds;
};

// The metrics of a completed sample. Records the sample in the proxy's
// ledger at `steadyMilliseconds` and lets the ledger choose the `options.top`
// clients shown among those that pass the filters; the others, filtered out
// or not, are summed, so that the clients shown plus the rest make up the
// proxy's totals. Requests for the active_requests page are left out of
// every figure. With a resolver (options.resolver while lookups are on),
// each shown client's name is asked of it; in Async mode it never waits.
ProxyMetrics measureProxy(const SampleSummary& summary, const ConnectionList& connections,
                          TrafficLedger& ledger, const Options& options, HostResolver* resolver,
                          std::int64_t steadyMilliseconds);

// The metrics of a proxy whose fetch failed.
ProxyMetrics failedProxy(const std::string& proxy, const std::string& error,
                         const TrafficLedger& ledger);

}  // namespace reqwatch
