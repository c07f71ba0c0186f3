/*
 * Renders the proxies' metrics in the Prometheus 0.0.4 text format or in OpenMetrics.
 * appendExposition builds each proxy's label once, then writes the families in a fixed order:
 * build information, scrape time, per-proxy state, totals, the running-time histogram, the shown
 * clients, and the remaining clients. Each family goes through Writer's begin, sample and end
 * calls, in that order. Writer buffers the samples and writes HELP and TYPE only when there is
 * one, adjusting names and types to the format. Tables of member pointers let one loop write
 * several families of the same shape.
 */
#include "report/metrics_exposition.h"

#include <charconv>

#include "app/options.h"
#include "report/value_formatting.h"

namespace reqwatch {

// Backslash, double quote and line feed are escaped as label values require; every other byte is
// copied. a"b\c gives a\"b\\c.
std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

namespace {

enum class Kind { Gauge, Counter, Info, GaugeHistogram };

void appendDouble(std::string& out, double value) {
    char buffer[64];
    // to_chars writes the shortest text that reads back as the same double: 0.25 as "0.25", 3.0 as
    // "3". 64 bytes is ample.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The same escaping as escapeLabelValue, appended in place without a temporary string.
void appendLabelValue(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

// Writes families one at a time: the samples first into a buffer of their
// own, so that a family without samples leaves no metadata behind.
class Writer {
  public:
    Writer(std::string& out, ExpositionFormat format) : out_(out), format_(format) {}

    bool openMetrics() const { return format_ == ExpositionFormat::OpenMetrics; }

    // `name` is the family's name as OpenMetrics has it: without the _total
    // of a counter or the _info of an info metric.
    void begin(std::string_view name, Kind kind, std::string_view help) {
        // Views are kept, so the name and help must live until end(); every caller here passes
        // literals. Clearing the buffer drops samples of a family begun but never ended.
        name_ = name;
        kind_ = kind;
        help_ = help;
        samples_.clear();
    }

    // A sample of the family: the name with `suffix`, the labels (written
    // already, without braces), and the value.
    template <typename Value>
    void sample(std::string_view suffix, std::string_view labels, Value value) {
        // The family name gets the caller's suffix. Name reqwatch_sent_bytes, suffix _total,
        // labels proxy="a" and value 42 give reqwatch_sent_bytes_total{proxy="a"} 42.
        samples_ += name_;
        samples_ += suffix;
        if (!labels.empty()) {
            samples_ += '{';
            samples_ += labels;
            samples_ += '}';
        }
        samples_ += ' ';
        // Floating values are written by to_chars. Integers and bools are widened to int64, so
        // true gives 1.
        if constexpr (std::is_floating_point_v<Value>) {
            appendDouble(samples_, value);
        } else {
            appendNumber(samples_, static_cast<std::int64_t>(value));
        }
        samples_ += '\n';
    }

    void end() {
        // A family whose samples were all skipped writes nothing, not even HELP and TYPE.
        if (samples_.empty()) {
            return;
        }
        // The 0.0.4 format names a counter or an info metric by its samples,
        // and has histograms but no gauge histograms.
        std::string name(name_);
        const char* type = "gauge";
        switch (kind_) {
            case Kind::Gauge:
                break;
            case Kind::Counter:
                type = "counter";
                if (!openMetrics()) {
                    // The counter reqwatch_sent_bytes is declared as reqwatch_sent_bytes_total in
                    // 0.0.4 and as reqwatch_sent_bytes in OpenMetrics; its samples end in _total
                    // in both.
                    name += "_total";
                }
                break;
            case Kind::Info:
                if (openMetrics()) {
                    type = "info";
                } else {
                    name += "_info";
                }
                break;
            case Kind::GaugeHistogram:
                // In 0.0.4 the gauge histogram is declared as a histogram; appendExposition picks
                // the matching _count and _sum suffixes.
                type = openMetrics() ? "gaugehistogram" : "histogram";
                break;
        }
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help_;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
        // Metadata precedes the samples, as both formats require.
        out_ += samples_;
    }

  private:
    std::string& out_;
    ExpositionFormat format_;
    std::string_view name_;
    Kind kind_ = Kind::Gauge;
    std::string_view help_;
    std::string samples_;
};

struct Labelled {
    const ProxyMetrics* proxy;
    // Built once per proxy and prefixed to every series of that proxy.
    std::string labels;  // proxy="..."
};

}  // namespace

void appendExposition(std::string& out, const std::vector<const ProxyMetrics*>& proxies,
                      ExpositionFormat format, const ExpositionExtras& extras) {
    Writer w(out, format);
    std::vector<Labelled> list;
    list.reserve(proxies.size());
    for (const ProxyMetrics* proxy : proxies) {
        std::string labels = "proxy=\"";
        appendLabelValue(labels, proxy->proxy);
        labels += '"';
        list.push_back({proxy, std::move(labels)});
    }
    // The samples of a counter and of an info metric end in these in both
    // formats; only the 0.0.4 format names the family by them too.
    const char* const total = "_total";
    const char* const info = "_info";

    w.begin("reqwatch_build", Kind::Info, "The version of reqwatch.");
    // One sample, reqwatch_build_info{version="..."} 1.
    w.sample(info, std::string("version=\"") + escapeLabelValue(programVersion) + '"', 1);
    w.end();
    // With no scrape time given the family is left out.
    if (extras.scrapeSeconds) {
        w.begin("reqwatch_scrape_duration_seconds", Kind::Gauge,
                "Seconds this scrape took, fetches of the proxies included.");
        w.sample("", "", *extras.scrapeSeconds);
        w.end();
    }

    w.begin("reqwatch_proxy_up", Kind::Gauge,
            "1 when the proxy's cache manager answered this scrape, 0 when its fetch failed.");
    for (const auto& p : list) {
        w.sample("", p.labels, p.proxy->up ? 1 : 0);
    }
    w.end();
    w.begin("reqwatch_proxy_error", Kind::Info, "Why the fetch of a proxy failed.");
    for (const auto& p : list) {
        // Only failed proxies get an error series; when every proxy answered the family is empty
        // and vanishes.
        if (!p.proxy->up) {
            std::string labels = p.labels + ",error=\"";
            appendLabelValue(labels, p.proxy->error);
            labels += '"';
            w.sample(info, labels, 1);
        }
    }
    w.end();
    w.begin("reqwatch_last_success_timestamp_seconds", Kind::Gauge,
            "Unix time of the proxy's last good fetch.");
    for (const auto& p : list) {
        if (p.proxy->lastSuccessSeconds) {
            w.sample("", p.labels, *p.proxy->lastSuccessSeconds);
        }
    }
    w.end();
    w.begin("reqwatch_fetch_duration_seconds", Kind::Gauge,
            "Seconds the fetch of the proxy's active_requests page took.");
    for (const auto& p : list) {
        if (p.proxy->fetchSeconds) {
            w.sample("", p.labels, *p.proxy->fetchSeconds);
        }
    }
    w.end();

    // The totals of the proxies that answered.
    struct Total {
        const char* name;
        Kind kind;
        const char* help;
        // A member pointer, so one loop reads each total from every proxy.
        std::int64_t ProxyMetrics::*value;
        bool currentOnly;
    };
    const Total totals[] = {
        {"reqwatch_requests", Kind::Gauge, "Requests the proxy is serving.",
         &ProxyMetrics::requests, false},
        {"reqwatch_clients", Kind::Gauge, "Client addresses with requests in flight.",
         &ProxyMetrics::clients, false},
        {"reqwatch_sent_bytes", Kind::Counter,
         "Bytes sent to clients by the requests seen in the proxy's fetches.",
         &ProxyMetrics::sentBytes, false},
        {"reqwatch_current_speed_bytes_per_second", Kind::Gauge,
         "Bytes per second sent by the requests since the previous fetch.",
         &ProxyMetrics::currentSpeed, true},
    };
    for (const auto& family : totals) {
        w.begin(family.name, family.kind, family.help);
        for (const auto& p : list) {
            // Proxies that did not answer have no totals. Current-speed families also need a proxy
            // whose current speeds are known.
            if (p.proxy->up && (!family.currentOnly || p.proxy->currentSpeedsKnown)) {
                w.sample(family.kind == Kind::Counter ? total : "", p.labels,
                         p.proxy->*(family.value));
            }
        }
        w.end();
    }

    w.begin("reqwatch_request_running_seconds", Kind::GaugeHistogram,
            "Requests in flight by how long they have been running.");
    for (const auto& p : list) {
        if (!p.proxy->up) {
            continue;
        }
        std::string labels;
        for (std::size_t b = 0; b < runningTimeBounds.size(); ++b) {
            labels = p.labels + ",le=\"";
            appendNumber(labels, runningTimeBounds[b]);
            // The bound is written as an integer followed by ".0", so 60 gives le="60.0".
            labels += ".0\"";
            w.sample("_bucket", labels, p.proxy->runningAtMost[b]);
        }
        // The +Inf bucket holds every running request, the same value as the count.
        w.sample("_bucket", p.labels + ",le=\"+Inf\"", p.proxy->runningCount);
        // OpenMetrics names a gauge histogram's count and sum _gcount and _gsum.
        w.sample(w.openMetrics() ? "_gcount" : "_count", p.labels, p.proxy->runningCount);
        w.sample(w.openMetrics() ? "_gsum" : "_sum", p.labels, p.proxy->runningSumSeconds);
    }
    w.end();

    // The clients shown, each labelled by its address only; its name and
    // logins are on its info series.
    std::vector<std::vector<std::string>> clientLabels(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (const auto& client : list[i].proxy->shown) {
            std::string labels = list[i].labels + ",client=\"";
            appendLabelValue(labels, client.address);
            labels += '"';
            clientLabels[i].push_back(std::move(labels));
        }
    }
    w.begin("reqwatch_client", Kind::Info,
            "The host name and the logins of a client with series of its own.");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& shown = list[i].proxy->shown;
        for (std::size_t c = 0; c < shown.size(); ++c) {
            std::string labels = clientLabels[i][c];
            // host_name is added only when names were looked up; logins always is.
            if (list[i].proxy->namesLookedUp) {
                labels += ",host_name=\"";
                appendLabelValue(labels, shown[c].hostName);
                labels += '"';
            }
            labels += ",logins=\"";
            appendLabelValue(labels, shown[c].logins);
            labels += '"';
            w.sample(info, labels, 1);
        }
    }
    w.end();
    struct ClientFamily {
        const char* name;
        Kind kind;
        const char* help;
        std::int64_t ClientMetrics::*value;
        bool currentOnly;
    };
    const ClientFamily clientFamilies[] = {
        {"reqwatch_client_requests", Kind::Gauge, "Requests of the client in flight.",
         &ClientMetrics::requests, false},
        {"reqwatch_client_sent_bytes", Kind::Counter,
         "Bytes sent to the client by its requests seen in the proxy's fetches.",
         &ClientMetrics::sentBytes, false},
        {"reqwatch_client_current_speed_bytes_per_second", Kind::Gauge,
         "Bytes per second sent to the client since the previous fetch.",
         &ClientMetrics::currentSpeed, true},
        {"reqwatch_client_longest_request_seconds", Kind::Gauge,
         "Running time of the client's longest request in flight.", &ClientMetrics::longestSeconds,
         false},
    };
    for (const auto& family : clientFamilies) {
        w.begin(family.name, family.kind, family.help);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ProxyMetrics& proxy = *list[i].proxy;
            // Only the current-speed family skips proxies whose speeds are unknown; the other
            // client families are written for every shown client.
            if (family.currentOnly && !proxy.currentSpeedsKnown) {
                continue;
            }
            for (std::size_t c = 0; c < proxy.shown.size(); ++c) {
                w.sample(family.kind == Kind::Counter ? total : "", clientLabels[i][c],
                         proxy.shown[c].*(family.value));
            }
        }
        w.end();
    }

    // The rest, in families of their own, so that topk() over the client
    // families returns clients only.
    const Total others[] = {
        {"reqwatch_other_clients", Kind::Gauge,
         "Clients with requests in flight but without series of their own.",
         &ProxyMetrics::otherClients, false},
        {"reqwatch_other_clients_requests", Kind::Gauge,
         "Requests in flight of the clients without series of their own.",
         &ProxyMetrics::otherRequests, false},
        {"reqwatch_other_clients_current_speed_bytes_per_second", Kind::Gauge,
         "Bytes per second sent since the previous fetch to the clients without series of "
         "their own.",
         &ProxyMetrics::otherCurrentSpeed, true},
    };
    for (const auto& family : others) {
        w.begin(family.name, family.kind, family.help);
        for (const auto& p : list) {
            if (p.proxy->up && (!family.currentOnly || p.proxy->currentSpeedsKnown)) {
                // These families never use the _total suffix; all of them are gauges.
                w.sample("", p.labels, p.proxy->*(family.value));
            }
        }
        w.end();
    }
    if (w.openMetrics()) {
        // OpenMetrics requires this closing line; 0.0.4 has none.
        out += "# EOF\n";
    }
}

}  // namespace reqwatch
