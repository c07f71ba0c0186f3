/*
 * Runs a loop on its own thread that fetches the active requests of the proxy at index
 * argument_.proxy and hands each result or error to the Screen, then sleeps for the refresh
 * interval one second at a time. Its own mutex lock_ guards stopping_, restarting_ and finished_
 * and the resetting of the cancel signal, and wake_ serves both the sleep and the wait in stop.
 * Other threads call requestStop, restart or stop; each sets a flag, cancels the fetch under way
 * and wakes the sleep. run takes lock_ (through stopRequested) while it holds screen.lock, so
 * screen.lock must never be taken while lock_ is held.
 */
#include "screen/refresh_thread.h"

#include <exception>

#include "app/proxy_list.h"
#include "cachemgr/active_requests_query.h"
#include "screen/screen.h"

namespace reqwatch {

RefreshThread::RefreshThread(RefreshArgument argument, Fetch fetch)
    : argument_(argument), fetch_(std::move(fetch)) {
    // With no fetch given, the real active-requests query is used.
    if (!fetch_) {
        fetch_ = [](SampleState& state, const FetchSettings& settings, const CancelSignal* cancel) {
            return fetchActiveRequests(state, settings, cancel);
        };
    }
}

RefreshThread::~RefreshThread() {
    if (thread_.joinable()) {
        if (!stop()) {
            // The thread is detached because destroying a std::thread that is still joinable calls
            // std::terminate.
            thread_.detach();
        }
    }
}

void RefreshThread::start() {
    // run uses this object for as long as the thread runs.
    thread_ = std::thread(&RefreshThread::run, this);
}

void RefreshThread::requestStop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    cancel_.request();
    wake_.notify_all();
}

// Returns false when run has not finished within `patience`; the thread is then left joinable.
// finished_ is set as the very last step of run.
bool RefreshThread::stop(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    cancel_.request();
    wake_.notify_all();
    if (!thread_.joinable()) {
        return true;
    }
    if (!wake_.wait_for(guard, patience, [this] { return finished_; })) {
        return false;
    }
    // The lock is released before joining; holding it during the join would keep lock_ locked for
    // as long as the thread takes to exit.
    guard.unlock();
    thread_.join();
    return true;
}

bool RefreshThread::stopRequested() {
    std::lock_guard<std::mutex> guard(lock_);
    return stopping_;
}

// The flag is cleared at the start of run's next pass, which reads the settings afresh.
void RefreshThread::restart() {
    std::lock_guard<std::mutex> guard(lock_);
    restarting_ = true;
    cancel_.request();
    wake_.notify_all();
}

RefreshThread::Wake RefreshThread::sleepOneSecond() {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, std::chrono::seconds(1), [this] { return stopping_ || restarting_; });
    // A stop takes precedence over a restart when both are set.
    return stopping_ ? Wake::Stop : restarting_ ? Wake::Restart : Wake::Slept;
}

void RefreshThread::run() {
    Screen& screen = *argument_.screen;
    Options& options = *argument_.options;
    // The sample history behind the current speeds, kept for one endpoint at a time.
    SampleState state;
    std::string endpoint;  // of the samples in `state`
    try {
        for (;;) {
            {
                // A restart asked for from here on cancels the fetch below.
                std::lock_guard<std::mutex> guard(lock_);
                if (stopping_) {
                    break;
                }
                cancel_.reset();
                restarting_ = false;
            }
            bool refreshing;
            FetchSettings settings;
            std::size_t proxies = 0;
            ProxyAddress address;
            {
                std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
                // If the list has shrunk below this thread's index, settings stay default and no
                // fetch is made.
                const auto list = proxiesOf(options);
                proxies = list.size();
                refreshing = options.refreshing && argument_.proxy < proxies;
                if (argument_.proxy < proxies) {
                    address = list[argument_.proxy];
                    settings = FetchSettings::from(options, address);
                }
                // The user's limit, 0 for none; without one, a default.
                settings.timeoutMilliseconds = options.timeout >= 0
                                                   ? std::int64_t{options.timeout} * 1000
                                                   : defaultTimeoutMilliseconds;
            }
            // Whether the proxy is still where it was in the list when the
            // fetch began: the answer of one that left is of no use.
            const auto stillListed = [&] {
                // Compares index, address and list size; it must be called with screen.lock held.
                const auto list = proxiesOf(options);
                return argument_.proxy < list.size() && list[argument_.proxy] == address &&
                       list.size() == proxies;
            };
            const bool several = proxies > 1;
            // Requests of another proxy are no reference for current speeds.
            const std::string target = settings.host + " " + std::to_string(settings.port);
            if (target != endpoint) {
                // A new endpoint starts from an empty history.
                state = SampleState{};
                endpoint = target;
            }
            if (refreshing) {
                try {
                    // The fetch runs without screen.lock, so the keyboard stays responsive. A
                    // restart or stop cancels it through cancel_, which shows up as
                    // FetchCancelled.
                    ConnectionList list = fetch_(state, settings, &cancel_);
                    std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
                    if (stopRequested()) {
                        break;
                    }
                    if (!stillListed()) {
                        continue;
                    }
                    if (several) {
                        // With several proxies, each thread files its result under its own index
                        // instead of replacing the screen's totals.
                        screen.setProxySample(argument_.proxy, proxies, address.text(),
                                              std::move(list), state.totalAverageSpeed,
                                              state.totalCurrentSpeed, state.requestCount,
                                              RecentSpeeds::of(state));
                    } else {
                        screen.clearError();
                        screen.connecting = false;
                        screen.setTotals(state.totalAverageSpeed, state.totalCurrentSpeed);
                        screen.setRecentSpeeds(RecentSpeeds::of(state));
                        screen.setRequestCount(state.requestCount);
                        screen.setConnections(std::move(list));
                    }
                } catch (const sqstatException& error) {
                    if (stopRequested()) {
                        break;
                    }
                    bool listed;
                    {
                        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
                        listed = stillListed();
                        if (listed) {
                            screen.connecting = false;
                            if (several) {
                                screen.setProxyError(argument_.proxy, proxies, address.text(),
                                                     error.what());
                            }
                        }
                    }
                    if (!listed) {
                        continue;
                    }
                    if (!several) {
                        // For a single proxy, the error goes to the screen's error line instead of
                        // a per-proxy entry.
                        screen.setError(error.what());
                    }
                } catch (const FetchCancelled&) {
                    if (stopRequested()) {
                        break;
                    }
                    continue;  // restarted: at once, with the new settings
                }
                if (stopRequested()) {
                    break;
                }
                if (!several) {
                    screen.redraw();  // several proxies leave it to the keyboard loop
                }
            }
            Wake wake = Wake::Slept;
            // The interval is read again each second, so a shorter interval takes effect during
            // the sleep. For example, changing 10 to 3 at second 5 ends the sleep at the next
            // check, and an interval of 0 skips the sleep.
            for (std::int32_t second = 0;; ++second) {
                std::int32_t interval;
                {
                    std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
                    interval = options.refreshInterval;
                }
                if (second >= interval) {
                    break;
                }
                wake = sleepOneSecond();
                // A restart ends the sleep early, so the next pass fetches at once.
                if (wake != Wake::Slept) {
                    break;
                }
            }
            if (wake == Wake::Stop || stopRequested()) {
                break;
            }
        }
    } catch (const std::exception& failure) {
        // Anything else ends the run; the main thread restores the terminal
        // and reports it.
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.fatalError = failure.what();
        // Setting quitRequested makes keyboardLoop return at its next check.
        screen.quitRequested = true;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Set under lock_ and announced on wake_ so that stop's wait sees it.
    finished_ = true;
    wake_.notify_all();
}

}  // namespace reqwatch
