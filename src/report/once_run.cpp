#include "report/once_run.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/proxy_list.h"
#include "cachemgr/active_requests_query.h"
#include "cachemgr/cancel_signal.h"
#include "cachemgr/traffic_ledger.h"
#include "common/saturating.h"
#include "report/json_output.h"
#include "report/openmetrics_output.h"
#include "report/proxy_metrics.h"
#include "report/report_lines.h"
#include "select/client_filters.h"
#include "select/request_thresholds.h"
#include "select/shown_clients.h"
#include "select/shown_requests.h"
#include "select/url_compaction.h"

namespace reqwatch {

bool writeOnceReport(const Options& options, ConnectionList& connections, std::ostream& out,
                     bool currentSpeedsKnown) {
    prepareShown(options, connections, currentSpeedsKnown);
    // Written out in blocks as it grows, so that the report of a busy proxy
    // never sits in memory whole.
    constexpr std::size_t block = 64 * 1024;
    std::string report;
    report.reserve(2 * block);
    const auto write = [&report, &out] {
        out.write(report.data(), static_cast<std::streamsize>(report.size()));
        report.clear();
    };
    const std::size_t limit = shownClientLimit(options);
    std::size_t shown = 0;
    for (const auto& connection : connections) {
        if (shown >= limit) {
            break;
        }
        ++shown;
        appendConnectionLine(report, options, connection);
        report += '\n';
        if (!options.brief) {
            for (const auto& url : connection.urls) {
                appendUrlLine(report, options, connection, url);
                report += '\n';
                if (report.size() >= block) {
                    write();
                }
            }
            report += '\n';
        }
        if (report.size() >= block) {
            write();
        }
    }
    write();
    return shown > 0;
}

std::string onceReport(const Options& options, ConnectionList& connections,
                       bool currentSpeedsKnown) {
    std::ostringstream report;
    writeOnceReport(options, connections, report, currentSpeedsKnown);
    return report.str();
}

namespace {

// Raised by SIGINT, SIGTERM and SIGPIPE while a series of samples runs: the
// wait or the fetch under way ends, and so does the series.
CancelSignal* seriesStop = nullptr;

void onSeriesSignal(int) {
    if (seriesStop != nullptr) {
        seriesStop->request();
    }
}

class SeriesSignals {
  public:
    explicit SeriesSignals(CancelSignal& stop) {
        seriesStop = &stop;
        struct sigaction action {};
        action.sa_handler = onSeriesSignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(signals_); ++i) {
            sigaction(signals_[i], &action, &previous_[i]);
        }
    }
    ~SeriesSignals() {
        for (std::size_t i = 0; i < std::size(signals_); ++i) {
            sigaction(signals_[i], &previous_[i], nullptr);
        }
        seriesStop = nullptr;
    }
    SeriesSignals(const SeriesSignals&) = delete;
    SeriesSignals& operator=(const SeriesSignals&) = delete;

  private:
    static constexpr int signals_[] = {SIGINT, SIGTERM, SIGPIPE};
    struct sigaction previous_[std::size(signals_)]{};
};

// Waits `seconds`; false when the stop came first.
bool waitUnlessStopped(const CancelSignal& stop, std::int32_t seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (stop.requested()) {
            return false;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        pollfd descriptor{stop.descriptor(), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    }
}

// One proxy of the run: its own samples, and what its last fetch gave.
struct ProxyRun {
    ProxyAddress address;
    SampleState state;
    ConnectionList connections;
    std::optional<std::string> failure;
    std::time_t failedAt = 0;               // Unix seconds, of the failure
    std::int64_t previousMilliseconds = 0;  // of the sample before this one, 0 for none
    // The OpenMetrics counters of a series; they start at the sizes seen.
    TrafficLedger ledger{true};
    double fetchSeconds = 0;
    // With OpenMetrics: what the last fetch says, measured once.
    std::optional<ProxyMetrics> metrics;
};

SampleSummary summaryOf(const ProxyRun& proxy, const Options& options);

// With OpenMetrics: the metrics of the fetch just ended, recorded in the
// proxy's counters once; the host names come later.
void measure(ProxyRun& proxy, const Options& options) {
    if (options.format != OpenMetricsFormat) {
        return;
    }
    if (proxy.failure) {
        proxy.metrics = failedProxy(proxy.address.text(), *proxy.failure, proxy.ledger);
        if (proxy.state.sampleTime != 0) {
            proxy.metrics->lastSuccessSeconds = static_cast<double>(proxy.state.sampleTime);
        }
    } else {
        proxy.metrics = measureProxy(summaryOf(proxy, options), proxy.connections, proxy.ledger,
                                     options, nullptr, proxy.state.sampleMilliseconds);
        proxy.metrics->namesLookedUp = options.hostnameLookups;
    }
    proxy.metrics->fetchSeconds = proxy.fetchSeconds;
}

void fetchOne(ProxyRun& proxy, const Options& options, bool keepReference,
              const CancelSignal* stop) {
    FetchSettings settings = FetchSettings::from(options, proxy.address);
    // The reference for the next sample is kept only if one follows.
    settings.keepReference = keepReference;
    settings.timeoutMilliseconds = std::max<std::int64_t>(options.timeout, 0) * 1000;
    proxy.previousMilliseconds = proxy.state.sampleTime != 0 ? proxy.state.sampleMilliseconds : 0;
    proxy.failure.reset();
    proxy.connections.clear();
    const auto started = std::chrono::steady_clock::now();
    try {
        proxy.connections = fetchActiveRequests(proxy.state, settings, stop);
    } catch (const sqstatException& error) {
        proxy.failure = error.what();
        proxy.failedAt = std::time(nullptr);
    }
    proxy.fetchSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    measure(proxy, options);
}

// A failure as standard error tells it: with several proxies, after the
// name of its proxy.
std::string failureMessage(const ProxyRun& proxy, bool several) {
    return several ? proxy.address.text() + ": " + *proxy.failure : *proxy.failure;
}

// The clients of a sample that the report and JSON show: with thresholds
// or groups, every client with a request that passes (a group may show any
// of them); else the first ones that pass the filters.
std::vector<Connection*> shownClients(ProxyRun& proxy, const Options& options) {
    if (thresholdsActive(options) || options.groupBy != ByClient) {
        return clientsWithShownRequests(proxy.connections, options,
                                        proxy.previousMilliseconds != 0);
    }
    return firstShownClients(proxy.connections, options);
}

// The addresses of a sample's clients whose names its output shows: none
// without lookups. Views into the proxy's sample or metrics.
std::vector<std::string_view> namedAddresses(ProxyRun& proxy, const Options& options) {
    std::vector<std::string_view> addresses;
    if (!options.hostnameLookups || proxy.failure) {
        return addresses;
    }
    if (options.format == OpenMetricsFormat) {
        if (proxy.metrics) {
            for (const auto& client : proxy.metrics->shown) {
                addresses.push_back(client.address);
            }
        }
        return addresses;
    }
    for (const auto* client : shownClients(proxy, options)) {
        addresses.push_back(client->peer);
    }
    return addresses;
}

// Gives the clients the output shows their names as known now, their
// address where none is known yet.
void applyNames(ProxyRun& proxy, const Options& options, HostResolver& resolver) {
    if (!options.hostnameLookups || proxy.failure) {
        return;
    }
    if (options.format == OpenMetricsFormat) {
        if (proxy.metrics) {
            for (auto& client : proxy.metrics->shown) {
                client.hostName = resolver.lookup(client.address);
            }
        }
        return;
    }
    for (auto* client : shownClients(proxy, options)) {
        client->hostName = resolver.lookup(client->peer);
    }
}

// Waits for the names of the addresses until the budget is spent or the
// stop comes. False when the stop cut the wait short.
bool awaitNames(const std::vector<std::string_view>& addresses, HostResolver& resolver,
                std::chrono::steady_clock::time_point deadline, const CancelSignal* stop) {
    if (addresses.empty()) {
        return true;
    }
    const bool complete = resolver.awaitAnswers(
        addresses, deadline, [stop] { return stop != nullptr && stop->requested(); });
    return complete || stop == nullptr || !stop->requested();
}

std::chrono::steady_clock::time_point lookupDeadline(const Options& options) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(options.lookupTimeout);
}

SampleSummary summaryOf(const ProxyRun& proxy, const Options& options) {
    return SampleSummary::of(proxy.state, proxy.address.host, proxy.address.port,
                             static_cast<std::int64_t>(proxy.connections.size()),
                             proxy.previousMilliseconds, options.hostnameLookups);
}

// The summary line of a proxy's sample.
std::string summaryLine(const Options& options, const ProxyRun& proxy) {
    return headerLine(options, proxy.state.requestCount,
                      static_cast<std::int64_t>(proxy.connections.size()),
                      proxy.state.totalAverageSpeed, proxy.state.totalCurrentSpeed);
}

// The report of one proxy among several: a line naming it above its own
// summary line and clients, or its failure. True when it ends with an empty
// line.
bool writeSection(const Options& options, ProxyRun& proxy, std::ostream& out) {
    out << "Proxy " << proxy.address.text() << "\n";
    if (proxy.failure) {
        out << *proxy.failure << "\n";
        return false;
    }
    std::string header = summaryLine(options, proxy);
    if (!header.empty()) {
        header.erase(0, 1);  // the line above opens the section
    }
    out << header << "\n";
    const bool anyClient =
        writeOnceReport(options, proxy.connections, out, proxy.previousMilliseconds != 0);
    // Every block of the report ends with an empty line, and without a client
    // the line after the summary is the last.
    return !anyClient || !options.brief;
}

// The report of one proxy alone: its summary line and its clients.
void writeAlone(const Options& options, ProxyRun& proxy, std::ostream& out) {
    out << summaryLine(options, proxy) << "\n";
    out.flush();
    writeOnceReport(options, proxy.connections, out, proxy.previousMilliseconds != 0);
    out << "\n";
}

// The totals over every proxy that answered; a client of several counts once.
void writeTotals(const Options& options, const std::vector<ProxyRun>& proxies, bool afterBlank,
                 std::ostream& out) {
    std::int64_t requests = 0;
    std::int64_t averageSpeed = 0;
    std::int64_t currentSpeed = 0;
    std::unordered_set<std::string_view> clients;
    for (const auto& proxy : proxies) {
        if (proxy.failure) {
            continue;
        }
        requests += proxy.state.requestCount;
        averageSpeed = saturatingAdd(averageSpeed, proxy.state.totalAverageSpeed);
        currentSpeed = saturatingAdd(currentSpeed, proxy.state.totalCurrentSpeed);
        for (const auto& connection : proxy.connections) {
            clients.insert(connection.peer);
        }
    }
    std::string line = headerLine(options, requests, static_cast<std::int64_t>(clients.size()),
                                  averageSpeed, currentSpeed);
    if (!line.empty()) {
        line.replace(0, std::string("\nActive").size(),
                     afterBlank ? "All proxies: active" : "\nAll proxies: active");
        out << line;
    }
}

// One sample of every proxy, all printed together: a line or an object for
// each, failed ones included; the report tells a single proxy's failure on
// standard error only.
void printTogether(const Options& options, std::vector<ProxyRun>& proxies, std::ostream& out) {
    switch (options.format) {
        case JsonFormat:
            for (auto& proxy : proxies) {
                if (proxy.failure) {
                    writeJsonFailure(proxy.address.host, proxy.address.port, proxy.failedAt,
                                     *proxy.failure, out);
                } else {
                    writeJsonSample(summaryOf(proxy, options), options, proxy.connections, out);
                }
            }
            break;
        case OpenMetricsFormat: {
            std::vector<const ProxyMetrics*> metrics;
            for (const auto& proxy : proxies) {
                metrics.push_back(&*proxy.metrics);
            }
            writeOpenMetricsSample(metrics, out);
            break;
        }
        case ReportFormat: {
            if (proxies.size() == 1) {
                if (!proxies.front().failure) {
                    writeAlone(options, proxies.front(), out);
                }
                break;
            }
            // One empty line between sections, as between the blocks of one.
            bool afterBlank = false;
            for (auto& proxy : proxies) {
                if (!afterBlank) {
                    out << "\n";
                }
                afterBlank = writeSection(options, proxy, out);
                out.flush();
            }
            writeTotals(options, proxies, afterBlank, out);
            out << "\n";
            break;
        }
    }
    out.flush();
}

// One sample of every proxy, fetched at once, each proxy on a thread of its
// own so that a slow one delays only its own figures. The names of each
// proxy's clients are asked for as soon as its sample is in, and waited for
// once every fetch has ended.
int runSingleSample(Options& options, std::vector<ProxyRun>& proxies, std::ostream& out,
                    std::ostream& err) {
    const auto fetch = [&options](ProxyRun& proxy) {
        fetchOne(proxy, options, false, nullptr);
        for (const auto address : namedAddresses(proxy, options)) {
            options.resolver.lookup(std::string(address));
        }
    };
    if (proxies.size() == 1) {
        fetch(proxies.front());
    } else {
        std::vector<std::thread> threads;
        threads.reserve(proxies.size());
        for (auto& proxy : proxies) {
            threads.emplace_back([&fetch, &proxy] { fetch(proxy); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    int status = 0;
    std::vector<std::string_view> addresses;
    for (auto& proxy : proxies) {
        if (proxy.failure) {
            err << failureMessage(proxy, proxies.size() > 1) << "\n";
            status = 1;
        }
        const auto named = namedAddresses(proxy, options);
        addresses.insert(addresses.end(), named.begin(), named.end());
    }
    err.flush();
    awaitNames(addresses, options.resolver, lookupDeadline(options), nullptr);
    for (auto& proxy : proxies) {
        applyNames(proxy, options, options.resolver);
    }
    printTogether(options, proxies, out);
    return status;
}

// Where the samples of a series go as each proxy's complete, from the
// proxies' threads: each sample whole, one at a time.
class SeriesOutput {
  public:
    SeriesOutput(std::size_t proxies, std::ostream& out, std::ostream& err)
        : latest_(proxies), out_(out), err_(err) {}

    // Prints the proxy's new sample, or its failure; false when the reader
    // has gone (a closed pipe).
    bool print(std::size_t index, ProxyRun& proxy, const Options& options);
    bool anyFailed() const {
        std::lock_guard<std::mutex> guard(lock_);
        return anyFailed_;
    }

  private:
    mutable std::mutex lock_;
    // Each proxy's metrics of its last fetch, for the OpenMetrics exposition,
    // which holds every proxy.
    std::vector<std::optional<ProxyMetrics>> latest_;
    std::ostream& out_;
    std::ostream& err_;
    bool anyFailed_ = false;
    bool afterBlank_ = false;  // the report's output ends with an empty line
};

bool SeriesOutput::print(std::size_t index, ProxyRun& proxy, const Options& options) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool several = latest_.size() > 1;
    if (proxy.failure) {
        anyFailed_ = true;
        err_ << failureMessage(proxy, several) << "\n";
        err_.flush();
    }
    switch (options.format) {
        case JsonFormat:
            if (proxy.failure) {
                writeJsonFailure(proxy.address.host, proxy.address.port, proxy.failedAt,
                                 *proxy.failure, out_);
            } else {
                writeJsonSample(summaryOf(proxy, options), options, proxy.connections, out_);
            }
            break;
        case OpenMetricsFormat: {
            // The last sample of every proxy that has one: each exposition
            // tells all that is known.
            latest_[index] = std::move(proxy.metrics);
            std::vector<const ProxyMetrics*> metrics;
            for (const auto& latest : latest_) {
                if (latest) {
                    metrics.push_back(&*latest);
                }
            }
            writeOpenMetricsSample(metrics, out_);
            break;
        }
        case ReportFormat:
            if (several) {
                if (!afterBlank_) {
                    out_ << "\n";
                }
                afterBlank_ = writeSection(options, proxy, out_);
            } else if (!proxy.failure) {
                writeAlone(options, proxy, out_);
            }
            break;
    }
    out_.flush();
    return static_cast<bool>(out_);
}

// The series of one proxy, on its own rhythm: a sample, its names, its
// output, the interval, and again, until its count is reached or the stop
// comes. A sample under way when the stop comes is left out.
void runSeries(std::size_t index, ProxyRun& proxy, Options& options, SeriesOutput& output,
               CancelSignal& stop) {
    // Its own copy of the settings it prints with: the speeds shown follow
    // its own samples.
    Options view;
    view.copySettings(options);
    view.hosts = options.hosts;
    view.users = options.users;
    // A first sample has no current speeds; the samples after it have.
    view.speedMode = AverageOnly;
    for (std::int64_t taken = 0; options.samples == 0 || taken < options.samples; ++taken) {
        if (taken > 0 && !waitUnlessStopped(stop, options.refreshInterval)) {
            return;
        }
        const bool keepReference = options.samples == 0 || taken + 1 < options.samples;
        try {
            fetchOne(proxy, options, keepReference, &stop);
        } catch (const FetchCancelled&) {
            return;
        }
        if (!proxy.failure) {
            if (proxy.previousMilliseconds != 0) {
                view.speedMode = BothSpeeds;
            }
            if (!awaitNames(namedAddresses(proxy, view), options.resolver, lookupDeadline(view),
                            &stop)) {
                return;
            }
            applyNames(proxy, view, options.resolver);
        }
        if (!output.print(index, proxy, view)) {
            stop.request();  // the reader has gone: every proxy's series ends
            return;
        }
    }
}

}  // namespace

int runOnce(Options& options, std::ostream& out, std::ostream& err) {
    // A single sample has no current speeds.
    options.speedMode = AverageOnly;
    std::vector<ProxyRun> proxies;
    for (const auto& address : proxiesOf(options)) {
        proxies.emplace_back().address = address;
    }
    if (options.samples == 1) {
        return runSingleSample(options, proxies, out, err);
    }
    CancelSignal stop;
    SeriesSignals signals(stop);
    SeriesOutput output(proxies.size(), out, err);
    if (proxies.size() == 1) {
        runSeries(0, proxies.front(), options, output, stop);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(proxies.size());
        for (std::size_t i = 0; i < proxies.size(); ++i) {
            threads.emplace_back([&, i] { runSeries(i, proxies[i], options, output, stop); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // Ended by its count, a signal or a closed pipe: 1 when any sample failed.
    return output.anyFailed() ? 1 : 0;
}

}  // namespace reqwatch
