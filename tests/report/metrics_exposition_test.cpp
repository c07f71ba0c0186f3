// The metrics of a proxy and their two text formats: what a fetch's figures
// become (sums that add up, names asked for the clients shown only), and
// expositions that the strict OpenMetrics reader and promtool take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "report/metrics_exposition.h"
#include "report/proxy_metrics.h"
#include "support/openmetrics_check.h"
#include "support/process.h"
#include "support/temporary_folder.h"

namespace reqwatch {
namespace {

using ::testing::IsEmpty;

ConnectionList clients(int count) {
    static const std::string uri = "http://origin/file";
    static const std::string page = "cache_object://localhost/active_requests";
    ConnectionList list;
    for (int i = 0; i < count; ++i) {
        Connection& connection = list.emplace_back();
        connection.peer = "10.0.0." + std::to_string(i);
        connection.users = {"user" + std::to_string(i)};
        for (int r = 0; r <= i % 3; ++r) {
            UrlEntry entry;
            entry.uri = uri;
            entry.count = 1;
            entry.size = 1000 * (i + 1);
            entry.elapsed = 100 * i;
            entry.currentSpeed = 10 * i;
            connection.urls.push_back(entry);
        }
    }
    // The cache manager's own request, from a client of its own.
    Connection& manager = list.emplace_back();
    manager.peer = "127.0.0.1";
    UrlEntry own;
    own.uri = page;
    own.count = 1;
    own.size = 5000000;
    own.elapsed = 99999;
    own.currentSpeed = 12345;
    manager.urls.push_back(own);
    return list;
}

TEST(ProxyMetrics, TheClientsShownAndTheRestAddUpToTheProxysTotals) {
    std::mutex lookedLock;  // the resolver's threads ask
    std::set<std::string> looked;
    Options options;
    options.top = 4;
    options.hosts = {"10.0.0.0/255.255.255.248"};  // 10.0.0.0 to .7 may be shown
    // Records every address it is asked about and answers "host-" followed by the address, so the
    // test can see which names were looked up.
    HostResolver resolver([&](const std::string& address) {
        std::lock_guard<std::mutex> guard(lookedLock);
        looked.insert(address);
        return "host-" + address;
    });
    TrafficLedger ledger(true);
    SampleSummary summary;
    summary.host = "proxy";
    summary.port = 3128;
    summary.time = 1700000000;
    summary.currentSpeedsKnown = true;
    // 12 clients and the manager's client; metrics.clients below is 12, so the client with only
    // the page request is not counted.
    const auto list = clients(12);
    const ProxyMetrics metrics = measureProxy(summary, list, ledger, options, &resolver, 1000);
    EXPECT_EQ(metrics.proxy, "proxy:3128");
    EXPECT_EQ(metrics.clients, 12);
    ASSERT_EQ(metrics.shown.size(), 4u);
    // The ones that sent most among those the filter lets through.
    // 10.0.0.5 has three requests of 6000 bytes, 10.0.0.7 two of 8000,
    // 10.0.0.4 two of 5000, 10.0.0.2 three of 3000, 10.0.0.6 one of 7000.
    EXPECT_EQ(metrics.shown[0].address, "10.0.0.5");
    EXPECT_EQ(metrics.shown[1].address, "10.0.0.7");
    EXPECT_EQ(metrics.shown[0].requests, 3);
    // Three requests of 6000 bytes each.
    EXPECT_EQ(metrics.shown[0].sentBytes, 18000);
    // A name not known yet never holds the metrics up: the address stands
    // in for it, and the name shows once it has come.
    EXPECT_EQ(metrics.shown[0].hostName, "10.0.0.5");
    EXPECT_EQ(metrics.shown[0].logins, "user5");
    // Client 5's requests have run 100 * 5 seconds.
    EXPECT_EQ(metrics.shown[0].longestSeconds, 500);
    std::vector<std::string_view> shown;
    for (const auto& client : metrics.shown) {
        shown.push_back(client.address);
    }
    // Waits up to 10 s for the shown clients' names, so the lookup and the set of addresses asked
    // below are complete.
    ASSERT_TRUE(
        resolver.awaitAnswers(shown, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(resolver.lookup("10.0.0.5"), "host-10.0.0.5");
    {
        std::lock_guard<std::mutex> guard(lookedLock);
        // Clients outside the filter (.8 to .11) and the filtered ones that were not shown (.0,
        // .1, .3, .6) were never looked up.
        EXPECT_EQ(looked, (std::set<std::string>{"10.0.0.5", "10.0.0.7", "10.0.0.4", "10.0.0.2"}))
            << "names are asked for the clients shown only";
    }
    // The shown clients plus the rest have to give back the proxy's totals exactly.
    std::int64_t requests = metrics.otherRequests;
    std::int64_t speed = metrics.otherCurrentSpeed;
    for (const auto& client : metrics.shown) {
        requests += client.requests;
        speed += client.currentSpeed;
    }
    // 12 less the 4 shown; the rest includes the clients the host filter kept out.
    EXPECT_EQ(metrics.otherClients, 8);
    EXPECT_EQ(requests, metrics.requests);
    EXPECT_EQ(speed, metrics.currentSpeed);
    // Among 12 clients, i % 3 is 0, 1 and 2 four times each, so 4 + 8 + 12 = 24 requests.
    EXPECT_EQ(metrics.requests, 4 * 1 + 4 * 2 + 4 * 3);
    EXPECT_EQ(metrics.runningCount, metrics.requests) << "the page request is left out";
    EXPECT_EQ(metrics.runningAtMost[0], 1) << "10.0.0.0 has run 0 seconds";
    EXPECT_EQ(metrics.runningAtMost.back(), metrics.requests);
}

// Two proxies, one down, with label values a hostile page or proxy can give.
std::vector<ProxyMetrics> twoProxies() {
    // The first proxy is up with figures and one shown client whose address holds a quote, a
    // backslash and a newline; the second has only an error and a last success time.
    std::vector<ProxyMetrics> proxies(2);
    ProxyMetrics& up = proxies[0];
    up.proxy = "[::1]:3128";
    up.up = true;
    up.requests = 3;
    up.clients = 2;
    up.sentBytes = 123456789;
    up.currentSpeedsKnown = true;
    up.currentSpeed = 2000;
    // Cumulative counts over 11 buckets, ending at 2 although runningCount is 3; the +Inf bucket
    // read back later is 3.
    up.runningAtMost = {1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2};
    up.runningCount = 3;
    up.runningSumSeconds = 90000;
    up.namesLookedUp = true;
    up.fetchSeconds = 0.25;
    up.lastSuccessSeconds = 1700000000;
    ClientMetrics client;
    client.address = "we\"ird\\one\nline";
    client.hostName = "host \"x\"";
    client.logins = "alice,bob";
    client.requests = 2;
    client.sentBytes = 1000;
    client.currentSpeed = 1500;
    client.longestSeconds = 40;
    up.shown.push_back(client);
    up.otherClients = 1;
    up.otherRequests = 1;
    up.otherCurrentSpeed = 500;
    ProxyMetrics& down = proxies[1];
    down.proxy = "10.0.0.2:3128";
    down.error = "Connection refused while connecting to 10.0.0.2:3128";
    down.lastSuccessSeconds = 1699999000;
    return proxies;
}

// Passes pointers into proxies, which outlives the call; the {0.5} shows up in the output as
// reqwatch_scrape_duration_seconds.
std::string exposition(const std::vector<ProxyMetrics>& proxies, ExpositionFormat format) {
    std::vector<const ProxyMetrics*> list;
    for (const auto& proxy : proxies) {
        list.push_back(&proxy);
    }
    std::string text;
    appendExposition(text, list, format, {0.5});
    return text;
}

TEST(MetricsExposition, OpenMetricsReadsBackWithEverySeriesAndItsLabels) {
    const auto text = exposition(twoProxies(), ExpositionFormat::OpenMetrics);
    const auto read = testsupport::readExposition(text);
    ASSERT_THAT(read.errors, IsEmpty()) << text;
    const std::string up = "{proxy=\"[::1]:3128\"";
    const std::string down = "{proxy=\"10.0.0.2:3128\"";
    EXPECT_EQ(read.samples.at("reqwatch_proxy_up" + up + "}"), "1");
    EXPECT_EQ(read.samples.at("reqwatch_proxy_up" + down + "}"), "0");
    // The counter's TYPE line names the family without the _total that its sample carries.
    EXPECT_EQ(read.types.at("reqwatch_sent_bytes"), "counter");
    EXPECT_EQ(read.samples.at("reqwatch_sent_bytes_total" + up + "}"), "123456789");
    // The down proxy has no request figures; it appears only through proxy_up, the error info and
    // the last success time.
    EXPECT_EQ(read.samples.count("reqwatch_requests" + down + "}"), 0u)
        << "a proxy that is down has no figures, only its state";
    const std::string error = "reqwatch_proxy_error_info" + down +
                              ",error=\"Connection refused while connecting to 10.0.0.2:3128\"}";
    EXPECT_EQ(read.samples.at(error), "1");
    EXPECT_EQ(read.samples.at("reqwatch_last_success_timestamp_seconds" + down + "}"),
              "1699999000");
    // The client's identity is its address; its name and logins are on its
    // info series only.
    std::string info;
    // Every client series other than info has exactly two labels, proxy and client, and its client
    // label reads back to the raw address with its newline.
    for (const auto& [key, value] : read.samples) {
        if (key.rfind("reqwatch_client_info{", 0) == 0) {
            info = key;
        } else if (key.rfind("reqwatch_client_", 0) == 0) {
            EXPECT_EQ(read.labels.at(key).size(), 2u) << key;
            EXPECT_EQ(read.labels.at(key).at("client"), "we\"ird\\one\nline");
        }
    }
    ASSERT_FALSE(info.empty()) << text;
    EXPECT_EQ(read.labels.at(info).at("host_name"), "host \"x\"");
    EXPECT_EQ(read.labels.at(info).at("logins"), "alice,bob");
    // The +Inf bucket equals runningCount, 3.
    EXPECT_EQ(read.samples.at("reqwatch_request_running_seconds_bucket" + up + ",le=\"+Inf\"}"),
              "3");
    EXPECT_EQ(read.samples.at("reqwatch_request_running_seconds_gsum" + up + "}"), "90000");
    EXPECT_EQ(
        read.samples.at("reqwatch_build_info{version=\"" + std::string(programVersion) + "\"}"),
        "1");
    EXPECT_EQ(read.samples.at("reqwatch_scrape_duration_seconds"), "0.5");
}

// The Prometheus text format has to name the same series as OpenMetrics, and promtool has to
// accept it without a word.
TEST(MetricsExposition, TheTextFormatPassesPromtoolAndNamesTheSameSeries) {
    const auto open =
        testsupport::readExposition(exposition(twoProxies(), ExpositionFormat::OpenMetrics));
    const auto text = exposition(twoProxies(), ExpositionFormat::PrometheusText);
    // The 0.0.4 text format has no end marker.
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    // Every series of the one is in the other, but for the gauge
    // histogram's sum and count, which the 0.0.4 format has no names for.
    std::set<std::string> names;
    // Keeps each sample line's name and labels, up to the last space, before the value; comment
    // lines are left out.
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] != '#') {
            names.insert(line.substr(0, line.rfind(' ')));
        }
    }
    for (const auto& [key, value] : open.samples) {
        std::string expected = key;
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"_gsum{", "_sum{"}, {"_gcount{", "_count{"}}) {
            if (const auto found = expected.find(from); found != std::string::npos) {
                expected.replace(found, from.size(), to);
            }
        }
        EXPECT_EQ(names.count(expected), 1u) << expected;
    }
    // Equal sizes show the text format has no series beyond those of OpenMetrics.
    EXPECT_EQ(names.size(), open.samples.size());
    if (testsupport::findProgram("promtool").empty()) {
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package has it)";
    }
    testsupport::TemporaryFolder folder;
    const auto file = folder.writeFile("metrics.prom", text);
    // promtool check metrics reads the exposition from stdin.
    const auto check = testsupport::runCommand({"sh", "-c", "promtool check metrics < " + file});
    EXPECT_EQ(check.status, 0) << check.out << check.err << text;
    // No output at all: not even a warning.
    EXPECT_EQ(check.out + check.err, "");
}

}  // namespace
}  // namespace reqwatch
