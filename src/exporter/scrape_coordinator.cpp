/*
 * Runs one fetch thread per proxy at a time and lets concurrent scrapes share it. scrape starts a
 * thread for each requested proxy that is not already fetching. It records the completion count
 * each proxy must reach and waits on ended_ until all reach it or the budget runs out. fetch
 * builds the metrics, publishes them with the counters under lock_, and then notifies. Per-proxy
 * sample state and ledger carry over between fetches, whichever scrape started them.
 */
#include "exporter/scrape_coordinator.h"

#include <algorithm>

#include "cachemgr/active_requests_query.h"
#include "cachemgr/fetch_settings.h"
#include "report/sample_summary.h"

namespace reqwatch {

namespace {

std::string secondsText(std::int64_t milliseconds) {
    // Rounds to the nearest tenth of a second: 1249 ms gives 12 tenths, "1.2", and 1250 ms gives
    // 13, "1.3".
    const std::int64_t tenths = (milliseconds + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

ScrapeCoordinator::ScrapeCoordinator(Options& options, std::function<void(const std::string&)> log)
    : options_(options), log_(std::move(log)), addresses_(proxiesOf(options)) {
    for (const auto& address : addresses_) {
        auto watch = std::make_unique<Watch>();
        watch->address = address;
        watches_.push_back(std::move(watch));
    }
}

ScrapeCoordinator::~ScrapeCoordinator() {
    for (auto& watch : watches_) {
        // A thread whose fetch ended but was never joined by a later scrape is joined here too.
        if (watch->thread.joinable()) {
            watch->thread.join();
        }
    }
}

std::uint64_t ScrapeCoordinator::fetchCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fetches_;
}

void ScrapeCoordinator::fetch(Watch& watch, std::int64_t budgetMilliseconds,
                              std::int64_t delayMilliseconds) {
    if (delayMilliseconds > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMilliseconds));
    }
    // Names are asked for the clients shown only, after the parse.
    FetchSettings settings = FetchSettings::from(options_, watch.address);
    // The sample itself becomes the reference for the next fetch (below),
    // rather than a copy of it.
    settings.keepReference = false;
    // The timeout is what the delay leaves of the budget. Because scrape caps the delay at half
    // the budget, a fetch always gets at least half.
    settings.timeoutMilliseconds = budgetMilliseconds - delayMilliseconds;
    // A sampleTime of 0 marks that no sample has been taken yet, so the first fetch passes 0 as
    // the previous sample time.
    const std::int64_t previous = watch.state.sampleTime != 0 ? watch.state.sampleMilliseconds : 0;
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<ProxyMetrics> metrics;
    try {
        ConnectionList sample = fetchActiveRequests(watch.state, settings);
        const SampleSummary summary = SampleSummary::of(
            watch.state, watch.address.host, watch.address.port,
            static_cast<std::int64_t>(sample.size()), previous, options_.hostnameLookups);
        metrics = std::make_shared<ProxyMetrics>(
            measureProxy(summary, sample, watch.ledger, options_,
                         options_.hostnameLookups ? &options_.resolver : nullptr,
                         watch.state.sampleMilliseconds));
        watch.state.previous = std::move(sample);
    } catch (const sqstatException& error) {
        metrics = std::make_shared<ProxyMetrics>(
            failedProxy(watch.address.text(), error.what(), watch.ledger));
    }
    metrics->fetchSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Only changes of state are logged. wasUp starts true, so a first failure is logged and a
    // first success is not.
    if (metrics->up != watch.wasUp && log_) {
        log_(metrics->up ? "Proxy " + watch.address.text() + " answers again" : metrics->error);
    }
    watch.wasUp = metrics->up;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A failed fetch carries forward the time of the last success, so scrapes still see when
        // the proxy last answered.
        if (metrics->up) {
            watch.lastSuccessSeconds = metrics->lastSuccessSeconds;
        } else {
            metrics->lastSuccessSeconds = watch.lastSuccessSeconds;
        }
        watch.latest = std::move(metrics);
        watch.lastEnded = std::chrono::steady_clock::now();
        // Bumping completed under the lock is what a waiting scrape's predicate tests. fetching
        // goes false in the same step, so the next scrape may start a new thread.
        ++watch.completed;
        watch.fetching = false;
    }
    // Notifying after the lock is released lets the woken scrapes take it at once.
    ended_.notify_all();
}

std::vector<std::shared_ptr<const ProxyMetrics>> ScrapeCoordinator::scrape(
    const std::vector<std::size_t>& positions, std::int64_t budgetMilliseconds) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + std::chrono::milliseconds(budgetMilliseconds);
    std::vector<std::uint64_t> wanted(positions.size());
    std::unique_lock<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        Watch& watch = *watches_.at(positions[i]);
        // A proxy already fetching is not fetched again: this scrape waits for the fetch under
        // way.
        if (!watch.fetching) {
            // The thread of the fetch before has ended its work already.
            if (watch.thread.joinable()) {
                // fetching is false, so that thread has done its last locked step and only
                // notifies before it returns. The join under the lock is therefore short.
                watch.thread.join();
            }
            std::int64_t delay = 0;
            if (watch.completed != 0) {
                const auto sinceEnd =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - watch.lastEnded);
                // For example, a fetch that ended 100 ms ago is delayed by 150 ms. With a budget
                // of 200 ms the delay is capped at 100 ms.
                delay = std::clamp<std::int64_t>((fetchSpacing - sinceEnd).count(), 0,
                                                 budgetMilliseconds / 2);
            }
            watch.fetching = true;
            ++fetches_;
            watch.thread = std::thread(&ScrapeCoordinator::fetch, this, std::ref(watch),
                                       budgetMilliseconds, delay);
        }
        // Whether the fetch was just started or was already running, it raises completed by
        // exactly one when it ends. So completed + 1 means that fetch's own result, never an older
        // one.
        wanted[i] = watch.completed + 1;  // the fetch under way
    }
    const auto allEnded = [&] {
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (watches_[positions[i]]->completed < wanted[i]) {
                return false;
            }
        }
        return true;
    };
    // Returns once every wanted count is reached or at the deadline, whichever is first. The lock
    // is held again on return.
    ended_.wait_until(guard, deadline, allEnded);
    std::vector<std::shared_ptr<const ProxyMetrics>> result;
    result.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const Watch& watch = *watches_[positions[i]];
        if (watch.completed >= wanted[i]) {
            result.push_back(watch.latest);
            continue;
        }
        // A proxy still fetching gets a metrics object carrying only its name, the timeout message
        // and the last success time. Its thread keeps running, and a later scrape shares or joins
        // it.
        auto late = std::make_shared<ProxyMetrics>();
        late->proxy = watch.address.text();
        late->error = "Timed out after " + secondsText(budgetMilliseconds) + " s waiting for " +
                      watch.address.text();
        late->lastSuccessSeconds = watch.lastSuccessSeconds;
        result.push_back(std::move(late));
    }
    return result;
}

}  // namespace reqwatch
