/*
 * Turns one fetched sample of a proxy into its ProxyMetrics. measureProxy first records the sample
 * in the proxy's TrafficLedger. It then sums each client's requests, leaving out the
 * active_requests page, into totals and running-time buckets, and lets the ledger choose which
 * unfiltered clients are shown. Whatever is not shown goes into the other* fields. failedProxy
 * gives the metrics of a failed fetch, carrying only the ledger's sent bytes.
 */
#include "report/proxy_metrics.h"

#include <algorithm>

#include "cachemgr/manager_connection.h"
#include "common/saturating.h"
#include "select/client_filters.h"

namespace reqwatch {

namespace {

// A client's figures without its requests for the active_requests page.
struct ClientTotals {
    std::int64_t requests = 0;
    std::int64_t size = 0;
    std::int64_t currentSpeed = 0;
    std::int64_t longest = 0;
};

// Also feeds the proxy's cumulative running-time histogram: an entry with count 3 and elapsed 5
// adds 3 to every runningAtMost bucket whose bound is at least 5, 3 to runningCount and 15 to
// runningSumSeconds.
ClientTotals totalsOf(const Connection& connection, ProxyMetrics& proxy) {
    ClientTotals totals;
    for (const auto& entry : connection.urls) {
        if (isActiveRequestsPageRequest(entry)) {
            continue;
        }
        // An entry whose count is below 1 still counts as one request.
        const std::int64_t count = std::max<std::int32_t>(entry.count, 1);
        totals.requests += count;
        totals.size = saturatingAdd(totals.size, entry.size);
        totals.currentSpeed = saturatingAdd(totals.currentSpeed, entry.currentSpeed);
        // A negative elapsed time counts as zero, so it adds nothing to the sum and falls in every
        // bucket whose bound is at least zero.
        const std::int64_t elapsed = std::max<std::int64_t>(entry.elapsed, 0);
        totals.longest = std::max(totals.longest, elapsed);
        for (std::size_t b = 0; b < runningTimeBounds.size(); ++b) {
            if (elapsed <= runningTimeBounds[b]) {
                proxy.runningAtMost[b] += count;
            }
        }
        proxy.runningCount += count;
        proxy.runningSumSeconds = saturatingAdd(proxy.runningSumSeconds, elapsed * count);
    }
    return totals;
}

// The connection's logins joined by commas, in their order; empty when it has none.
std::string loginsOf(const Connection& connection) {
    std::string logins;
    for (const auto& login : connection.users) {
        if (!logins.empty()) {
            logins += ',';
        }
        logins += login;
    }
    return logins;
}

}  // namespace

ProxyMetrics measureProxy(const SampleSummary& summary, const ConnectionList& connections,
                          TrafficLedger& ledger, const Options& options, HostResolver* resolver,
                          std::int64_t steadyMilliseconds) {
    // Recorded before the ledger is read, so sentBytes and clientSentBytes below already include
    // this sample.
    ledger.record(connections, steadyMilliseconds);
    ProxyMetrics proxy;
    proxy.proxy = endpointText(summary.host, summary.port);
    proxy.up = true;
    proxy.sentBytes = ledger.sentBytes();
    proxy.currentSpeedsKnown = summary.currentSpeedsKnown;
    proxy.namesLookedUp = resolver != nullptr;
    if (summary.time != 0) {
        proxy.lastSuccessSeconds = static_cast<double>(summary.time);
    }
    std::vector<ClientTotals> totals;
    std::vector<TrafficLedger::Candidate> candidates;
    std::vector<std::size_t> candidateConnection;
    totals.reserve(connections.size());
    // totals gets one entry per connection, skipped ones included, so totals[i] stays aligned with
    // connections[i] for the shown loop.
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const Connection& connection = connections[i];
        totals.push_back(totalsOf(connection, proxy));
        const ClientTotals& client = totals.back();
        if (client.requests == 0) {
            continue;  // only the page request: no client of the proxy's
        }
        ++proxy.clients;
        proxy.requests += client.requests;
        proxy.currentSpeed = saturatingAdd(proxy.currentSpeed, client.currentSpeed);
        // A filtered-out client still counts in the proxy's totals, so it ends up in the other*
        // figures but is never shown.
        if (!isFilteredOut(connection, options)) {
            candidates.push_back({connection.peer, client.size});
            candidateConnection.push_back(i);
        }
    }
    // A negative top is taken as zero. The positions returned index candidates, and
    // candidateConnection maps them back to connections.
    const auto chosen =
        ledger.chooseShown(candidates, static_cast<std::size_t>(std::max(options.top, 0)));
    proxy.shown.reserve(chosen.size());
    std::int64_t shownRequests = 0;
    std::int64_t shownSpeed = 0;
    for (const std::size_t position : chosen) {
        const std::size_t index = candidateConnection[position];
        const Connection& connection = connections[index];
        const ClientTotals& client = totals[index];
        ClientMetrics& shown = proxy.shown.emplace_back();
        shown.address = connection.peer;
        if (resolver != nullptr) {
            shown.hostName = resolver->lookup(connection.peer);
        }
        shown.logins = loginsOf(connection);
        shown.requests = client.requests;
        shown.sentBytes = ledger.clientSentBytes(connection.peer);
        shown.currentSpeed = client.currentSpeed;
        shown.longestSeconds = client.longest;
        shownRequests += client.requests;
        shownSpeed = saturatingAdd(shownSpeed, client.currentSpeed);
    }
    // What the shown clients leave: 5 clients with 12 requests, 2 of them shown with 7, give 3
    // other clients and 5 other requests; the speed subtraction saturates.
    proxy.otherClients = proxy.clients - static_cast<std::int64_t>(proxy.shown.size());
    proxy.otherRequests = proxy.requests - shownRequests;
    proxy.otherCurrentSpeed = saturatingSubtract(proxy.currentSpeed, shownSpeed);
    return proxy;
}

// Only the ledger's sent bytes from earlier samples carry over; the client and request figures
// keep their defaults.
ProxyMetrics failedProxy(const std::string& proxy, const std::string& error,
                         const TrafficLedger& ledger) {
    ProxyMetrics metrics;
    metrics.proxy = proxy;
    metrics.up = false;
    metrics.error = error;
    metrics.sentBytes = ledger.sentBytes();
    return metrics;
}

}  // namespace reqwatch
