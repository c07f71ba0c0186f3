// The exporter's scrapes of the proxies: each proxy is fetched at the time of
// a scrape, every proxy of a scrape at once, and scrapes that come while a
// fetch of the same proxy is under way share that fetch, so that twenty
// scrapers cause one request to the proxy. Each proxy keeps its state from
// one fetch to the next (the previous sample for current speeds, the
// counters), whichever scrape caused the fetch.
// A fetch of a proxy begins at least a quarter of a second after its last
// one ended: two scrapers a moment apart (a pair of Prometheus servers, or
// /probe beside /metrics) would otherwise measure current speeds over a few
// milliseconds, where a proxy's bursts make them 0 or many times the real
// rate. A scrape that comes sooner waits for that fetch (half its budget at
// most), and scrapes that come meanwhile share it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "app/proxy_list.h"
#include "cachemgr/records.h"
#include "cachemgr/traffic_ledger.h"
#include "report/proxy_metrics.h"

namespace reqwatch {

class ScrapeCoordinator {
  public:
    // Watches the proxies of the options, which must outlive it; their
    // resolver answers from its cache in Async mode (see runExporter).
    // `log` gets a line when a proxy's fetches start or stop failing.
    ScrapeCoordinator(Options& options, std::function<void(const std::string&)> log = {});
    // Waits for the fetches under way (each is bounded by its timeout).
    ~ScrapeCoordinator();
    ScrapeCoordinator(const ScrapeCoordinator&) = delete;
    ScrapeCoordinator& operator=(const ScrapeCoordinator&) = delete;

    const std::vector<ProxyAddress>& proxies() const { return addresses_; }

    // The metrics of the proxies at these positions, in that order, from a
    // fetch that ended after this call began (one started now, or one
    // already under way), waiting at most `budgetMilliseconds`. A fetch
    // started here is given that long; a proxy whose fetch has not ended by
    // then is reported down, its fetch going on for the scrapes after.
    std::vector<std::shared_ptr<const ProxyMetrics>> scrape(
        const std::vector<std::size_t>& positions, std::int64_t budgetMilliseconds);

    // Fetches begun so far, for tests and the log.
    std::uint64_t fetchCount() const;

  private:
    // The least time from the end of a proxy's fetch to the start of its next.
    static constexpr std::chrono::milliseconds fetchSpacing{250};

    struct Watch {
        ProxyAddress address;
        // Under the coordinator's lock:
        bool fetching = false;
        std::uint64_t completed = 0;                      // fetches ended
        std::chrono::steady_clock::time_point lastEnded;  // of the last fetch, when completed
        std::shared_ptr<const ProxyMetrics> latest;
        std::optional<double> lastSuccessSeconds;
        std::thread thread;
        // Only the thread of the fetch under way touches these:
        SampleState state;
        TrafficLedger ledger;
        bool wasUp = true;
    };

    // Waits `delayMilliseconds`, then fetches within the rest of the budget.
    void fetch(Watch& watch, std::int64_t budgetMilliseconds, std::int64_t delayMilliseconds);

    Options& options_;
    std::function<void(const std::string&)> log_;
    std::vector<ProxyAddress> addresses_;
    std::vector<std::unique_ptr<Watch>> watches_;
    mutable std::mutex lock_;
    std::condition_variable ended_;
    std::uint64_t fetches_ = 0;
};

}  // namespace reqwatch
