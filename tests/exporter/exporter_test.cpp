// The exporter end to end: the real executable with --listen, scraped by
// curl, watching fake cache managers on loopback that answer, hang or are
// slow. Prometheus itself scrapes it in exporter_prometheus_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"
#include "support/fake_cache_manager.h"
#include "support/openmetrics_check.h"
#include "support/page_text.h"
#include "support/process.h"
#include "support/squid_proxy.h"
#include "support/temporary_folder.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::cacheManagerReply;
using testsupport::ExporterProcess;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;
using testsupport::httpRequest;
using testsupport::requestBlock;

// Asks for OpenMetrics 1.0.0 first and accepts the text format 0.0.4 at q=0.5; a scrape that sends
// this header is expected back in OpenMetrics, as the first test's content type check shows.
const std::string openMetricsAccept =
    "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5";

std::string page(std::int64_t grown = 0) {
    return requestBlock("0x1", "10.0.0.1:4000", "http://a/big", std::to_string(100000 + grown),
                        "75.0", "alice") +
           requestBlock("0x2", "10.0.0.2:4001", "http://b/small", std::to_string(2000 + grown),
                        "700.0") +
           requestBlock("0x3", "127.0.0.1:4002", "cache_object://localhost/active_requests", "0",
                        "0.0");
}

std::string proxyOf(const FakeCacheManager& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// Parse errors are a non-fatal failure that prints the body; the parsed exposition is still
// returned, so the caller's own checks run too.
testsupport::Exposition readOpenMetrics(const testsupport::HttpReply& reply) {
    auto read = testsupport::readExposition(reply.body);
    EXPECT_THAT(read.errors, IsEmpty()) << reply.body;
    return read;
}

// The two replies are served in order, one per fetch: the first scrape sees page() and the second
// page(5000).
TEST(Exporter, ScrapesAnswerInEitherFormatWithCountersThatFollowTheFetches) {
    FakeCacheManager server;
    server.setReplies({{cacheManagerReply(page())}, {cacheManagerReply(page(5000))}});
    ExporterProcess exporter({"-n", "-h", proxyOf(server)});
    // Left without its closing brace so that callers can append "}" or ",le=..." and more labels.
    const std::string proxy = "{proxy=\"" + proxyOf(server) + "\"";

    const auto first = httpRequest(exporter.url("/metrics"), {openMetricsAccept});
    ASSERT_EQ(first.status, 200) << first.curlError << exporter.log();
    EXPECT_EQ(first.headers.at("content-type"),
              "application/openmetrics-text; version=1.0.0; charset=utf-8");
    auto read = readOpenMetrics(first);
    EXPECT_EQ(read.samples.at("reqwatch_proxy_up" + proxy + "}"), "1");
    EXPECT_EQ(read.samples.at("reqwatch_requests" + proxy + "}"), "2");
    EXPECT_EQ(read.samples.at("reqwatch_clients" + proxy + "}"), "2");
    // The first fetch sets the reference: nothing counted yet.
    EXPECT_EQ(read.samples.at("reqwatch_sent_bytes_total" + proxy + "}"), "0");
    // The running times are 75.0 s and 700.0 s; only 75 is at most 600, so the le="600.0" bucket
    // holds 1.
    EXPECT_EQ(read.samples.at("reqwatch_request_running_seconds_bucket" + proxy + ",le=\"600.0\"}"),
              "1");

    // The second, in the text format and gzipped: each request's growth.
    const auto second = httpRequest(exporter.url("/metrics"), {"Accept-Encoding: gzip"}, "GET",
                                    /*compressed=*/true);
    ASSERT_EQ(second.status, 200);
    // No OpenMetrics Accept header here, so the answer is the text format, which has no "# EOF"
    // line.
    EXPECT_EQ(second.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(second.headers.at("content-encoding"), "gzip");
    EXPECT_EQ(second.body.find("# EOF"), std::string::npos);
    // 5000 bytes of growth on each of the two counted requests gives 10000 for the proxy and 5000
    // for client 10.0.0.1.
    EXPECT_THAT(second.body, HasSubstr("\nreqwatch_sent_bytes_total" + proxy + "} 10000\n"));
    EXPECT_THAT(second.body, HasSubstr("\nreqwatch_client_sent_bytes_total" + proxy +
                                       ",client=\"10.0.0.1\"} 5000\n"));
    EXPECT_THAT(second.body, HasSubstr("\nreqwatch_client_info" + proxy +
                                       ",client=\"10.0.0.1\",logins=\"alice\"} 1\n"));
    // The second fetch began a quarter of a second after the first ended at
    // least, so its current speed is measured over that long, not over the
    // moment between two scrapes: 10 000 bytes in 0.25 s or more.
    const std::string speedLine = "\nreqwatch_current_speed_bytes_per_second" + proxy + "} ";
    const auto at = second.body.find(speedLine);
    ASSERT_NE(at, std::string::npos) << second.body;
    // stoll stops at the first character that is not part of a number, so the rest of the body
    // after the value is ignored.
    const long long speed = std::stoll(second.body.substr(at + speedLine.size()));
    EXPECT_GT(speed, 0);
    // The bound follows from the comment above: 10 000 bytes over at least 0.25 s is at most 40
    // 000 bytes per second.
    EXPECT_LE(speed, 40000);
    EXPECT_EQ(second.body.find("127.0.0.1\""), std::string::npos)
        << "the cache manager's own request is no client";
    // promtool is optional. When it is installed, it must exit 0 and print nothing at all, so
    // warnings fail the test as well.
    if (!testsupport::findProgram("promtool").empty()) {
        testsupport::TemporaryFolder folder;
        const auto file = folder.writeFile("metrics.prom", second.body);
        const auto check =
            testsupport::runCommand({"sh", "-c", "promtool check metrics < " + file});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out + check.err, "");
    }
    // Two scrapes made two connections: each scrape fetched once, and nothing was fetched in
    // between.
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

// The only test here without -n, and the only one that expects host_name labels.
TEST(Exporter, HostNamesComeFromTheBackgroundOnTheInfoSeriesOnly) {
    // The one client is 127.0.0.1, which /etc/hosts names: no query leaves
    // the machine.
    FakeCacheManager server;
    server.setReply({cacheManagerReply(
        requestBlock("0x1", "127.0.0.1:4000", "http://a/big", "1000", "5.0", "alice"))});
    ExporterProcess exporter({"-h", proxyOf(server)});
    const std::string info =
        "reqwatch_client_info{proxy=\"" + proxyOf(server) + "\",client=\"127.0.0.1\",host_name=\"";
    // The first scrape may answer with the address; the name follows.
    std::string body;
    // At most 50 scrapes 50 ms apart, stopping as soon as the resolved name "localhost" shows up.
    for (int i = 0; i < 50 && body.find(info + "localhost\"") == std::string::npos; ++i) {
        body = httpRequest(exporter.url("/metrics"), {openMetricsAccept}).body;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_THAT(body, HasSubstr(info + "localhost\",logins=\"alice\"} 1\n"));
    // The requests series keeps only the address as its client label; the name appears on the info
    // series alone.
    EXPECT_THAT(body, HasSubstr("\nreqwatch_client_requests{proxy=\"" + proxyOf(server) +
                                "\",client=\"127.0.0.1\"} 1\n"));
    // The resolver's thread leaves the signal to the program, which ends well.
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

// Three proxies: one that accepts and never answers, one that answers, and a port where nothing
// listens, so the connection is refused.
TEST(Exporter, AHangingProxyCostsTheScrapeItsTimeoutAndTheOthersNothing) {
    FakeCacheManager good;
    good.setReply({cacheManagerReply(page())});
    FakeCacheManager hanging;
    FakeReply silent;
    silent.hang = true;
    hanging.setReply(silent);
    const int refused = testsupport::freeLoopbackPort();
    ExporterProcess exporter(
        {"-n", "-h",
         proxyOf(hanging) + "," + proxyOf(good) + ",127.0.0.1:" + std::to_string(refused)});
    const auto started = std::chrono::steady_clock::now();
    const auto reply = httpRequest(exporter.url("/metrics"),
                                   {openMetricsAccept, "X-Prometheus-Scrape-Timeout-Seconds: 2"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reply.status, 200) << exporter.log();
    EXPECT_LT(took, 2s) << "within the scraper's timeout";
    // Taken with the check above, the answer came between 1.4 s and 2 s: the hanging proxy was
    // given its time, and the scrape still came in under the scraper's deadline.
    EXPECT_GE(took, 1400ms) << "the hanging proxy had its 1.5 s";
    const auto read = readOpenMetrics(reply);
    EXPECT_EQ(read.samples.at("reqwatch_proxy_up{proxy=\"" + proxyOf(good) + "\"}"), "1");
    EXPECT_EQ(read.samples.at("reqwatch_clients{proxy=\"" + proxyOf(good) + "\"}"), "2");
    EXPECT_EQ(read.samples.at("reqwatch_proxy_up{proxy=\"" + proxyOf(hanging) + "\"}"), "0");
    // The scrape's own deadline, or the fetch's a moment later on a busy
    // machine: either way a timeout.
    std::string error;
    // Finds the error label of the hanging proxy's info series. If there is none, `error` stays
    // empty and the regex below fails.
    for (const auto& [key, labels] : read.labels) {
        if (key.rfind("reqwatch_proxy_error_info{", 0) == 0 &&
            labels.at("proxy") == proxyOf(hanging)) {
            error = labels.at("error");
        }
    }
    // Accepts "1 s" as well as "1.5 s", the two timeouts the comment above describes.
    EXPECT_THAT(error, ::testing::MatchesRegex("Timed out after 1(\\.5)? s waiting for " +
                                               proxyOf(hanging)));
    EXPECT_EQ(
        read.samples.at("reqwatch_proxy_up{proxy=\"127.0.0.1:" + std::to_string(refused) + "\"}"),
        "0");
    // The refused connection is reported in the exporter's log.
    EXPECT_THAT(exporter.log(), HasSubstr("Connection refused while connecting to 127.0.0.1:" +
                                          std::to_string(refused)));
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

// Every scrape must fit inside the 2 s first-byte delay, so all twenty join the one fetch that is
// already running.
TEST(Exporter, TwentyConcurrentScrapesShareOneFetch) {
    FakeCacheManager server;
    FakeReply slow{cacheManagerReply(page())};
    slow.firstByteDelay = 2000ms;  // long enough for every scraper to arrive
    server.setReply(slow);
    ExporterProcess exporter({"-n", "-h", proxyOf(server)});
    std::vector<std::future<testsupport::HttpReply>> scrapes;
    for (int i = 0; i < 20; ++i) {
        scrapes.push_back(std::async(std::launch::async, [&exporter, &server, i] {
            // Even-numbered scrapes use /metrics and odd ones /probe, so the fetch is shared
            // across both paths.
            return httpRequest(
                exporter.url(i % 2 == 0 ? "/metrics" : "/probe?target=" + proxyOf(server)),
                {openMetricsAccept});
        }));
    }
    for (auto& scrape : scrapes) {
        const auto reply = scrape.get();
        ASSERT_EQ(reply.status, 200) << reply.curlError;
        const auto read = readOpenMetrics(reply);
        EXPECT_EQ(read.samples.at("reqwatch_clients{proxy=\"" + proxyOf(server) + "\"}"), "2");
    }
    // Twenty answers, each showing 2 clients, from a single connection to the proxy.
    EXPECT_EQ(server.connectionCount(), 1u) << "one request to the proxy for twenty scrapes";
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

TEST(Exporter, PathsMethodsAndProbeTargets) {
    FakeCacheManager server;
    server.setReply({cacheManagerReply(page())});
    FakeCacheManager outside;
    outside.setReply({cacheManagerReply(page())});
    ExporterProcess exporter({"-n", "-h", proxyOf(server)});
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;  // a part of it
    };
    const Case cases[] = {
        {"GET", "/", 200, "<a href=\"metrics\">/metrics</a>"},
        {"GET", "/-/healthy", 200, "Healthy"},
        {"GET", "/probe?target=" + proxyOf(server), 200,
         "reqwatch_proxy_up{proxy=\"" + proxyOf(server) + "\"} 1"},
        {"GET", "/probe?target=" + proxyOf(outside), 403, "Not a proxy of this exporter's list"},
        {"GET", "/probe?target=127.0.0.1%3A" + std::to_string(outside.port()), 403, "list"},
        {"GET", "/probe?target=no%20such", 403, "list"},
        {"GET", "/probe", 400, "/probe?target=HOST:PORT"},
        {"GET", "/metrics/x", 404, "Not found"},
        {"GET", "/favicon.ico", 404, "Not found"},
        {"POST", "/metrics", 405, "Only GET and HEAD"},
        {"DELETE", "/", 405, "Only GET and HEAD"},
        {"PUT", "/nothing", 404, "Not found"},
    };
    for (const auto& c : cases) {
        const auto reply = httpRequest(exporter.url(c.path), {}, c.method);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_THAT(reply.body, HasSubstr(c.body)) << c.method << " " << c.path;
        // 405 answers must name the allowed methods. count() is checked first because at() throws
        // when the header is missing.
        if (c.status == 405) {
            EXPECT_EQ(reply.headers.count("allow") ? reply.headers.at("allow") : "", "GET, HEAD");
        }
    }
    // Headers beyond the request memory of a connection are refused, and
    // the exporter goes on.
    const auto huge =
        httpRequest(exporter.url("/metrics"), {"X-Filler: " + std::string(60000, 'a')});
    EXPECT_EQ(huge.status, 431);
    // The exporter is still serving after that refusal.
    EXPECT_EQ(httpRequest(exporter.url("/-/healthy")).status, 200);
    EXPECT_EQ(outside.connectionCount(), 0u) << "never a connection outside the list";
    // The /probe case with this server's target is the only one that leads to a fetch: the other
    // /metrics requests end in 404, 405 or 431.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

// Connections to the exporter that say nothing.
struct IdleConnections {
    // Holds only the sockets that connected, so its size can be below the count asked for; the
    // test checks it.
    std::vector<int> sockets;

    IdleConnections(int port, int count) {
        for (int i = 0; i < count; ++i) {
            // SOCK_CLOEXEC keeps these descriptors out of any program this process runs later.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            // A socket that was created but failed to connect is closed here rather than kept.
            if (fd >= 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                sockets.push_back(fd);
            } else if (fd >= 0) {
                close(fd);
            }
        }
    }
    ~IdleConnections() {
        for (const int fd : sockets) {
            close(fd);
        }
    }
};

TEST(Exporter, FiveHundredIdleConnectionsLeaveRoomForAScrape) {
    FakeCacheManager server;
    server.setReply({cacheManagerReply(page())});
    ExporterProcess exporter({"-n", "-h", proxyOf(server)});
    const IdleConnections idle(exporter.port(), 500);
    ASSERT_EQ(idle.sockets.size(), 500u);
    // Gives the exporter time to accept all 500 before the scrape is timed.
    std::this_thread::sleep_for(200ms);  // all of them accepted by now
    const auto started = std::chrono::steady_clock::now();
    const auto reply = httpRequest(exporter.url("/metrics"), {openMetricsAccept});
    EXPECT_EQ(reply.status, 200) << reply.curlError;
    // The scrape must be answered quickly while the 500 idle connections stay open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(
        readOpenMetrics(reply).samples.at("reqwatch_proxy_up{proxy=\"" + proxyOf(server) + "\"}"),
        "1");
    EXPECT_TRUE(exporter.running());
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

TEST(Exporter, ASignalLetsTheScrapeInFlightFinish) {
    FakeCacheManager server;
    FakeReply slow{cacheManagerReply(page())};
    slow.firstByteDelay = 1000ms;
    server.setReply(slow);
    ExporterProcess exporter({"-n", "-h", proxyOf(server)});
    auto scrape = std::async(std::launch::async, [&exporter] {
        return httpRequest(exporter.url("/metrics"), {openMetricsAccept});
    });
    // The signal is sent only once the fetch has reached the proxy, so a scrape is in flight while
    // the exporter shuts down.
    while (server.connectionCount() == 0) {
        std::this_thread::sleep_for(10ms);
    }
    // terminate() returns the exit status, and it is read before the scrape's reply, which must
    // still arrive complete.
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
    const auto reply = scrape.get();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(
        readOpenMetrics(reply).samples.at("reqwatch_proxy_up{proxy=\"" + proxyOf(server) + "\"}"),
        "1");
    // After the exit nothing is listening on the port.
    EXPECT_FALSE(testsupport::acceptsConnections(exporter.port()));
}

TEST(Exporter, APortInUseOrABadValueEndsItAtStart) {
    const int busy = testsupport::freeLoopbackPort();
    // Holds a port, so that listening on it again gives "Address already in use".
    ExporterProcess first({"-n", "-h", "127.0.0.1:1"});
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"--listen", "127.0.0.1:" + std::to_string(first.port())},
         "Cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
             ": Address already in use\n"},
        {{"--listen", "192.0.2.1:" + std::to_string(busy)},
         "Cannot listen on 192.0.2.1:" + std::to_string(busy) +
             ": Cannot assign requested address\n"},
        {{"--listen", "127.0.0.1:99999"},
         "--listen: '127.0.0.1:99999': the port should be from 1 to 65535\n"},
        {{"--listen", "1.2.3.4.5:80"}, "Cannot listen on 1.2.3.4.5:80: "},
        {{"--listen", ":9100", "--once"}, "--listen and --once do not go together\n"},
        {{"--listen", ":9100", "--top", "x"}, "--top: 'x' is not a number; give 0 to 2147483647\n"},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        // --no-config keeps any configuration file out of these runs. Each case must exit with
        // status 1 and print nothing on standard output.
        arguments.insert(arguments.begin(), {"--no-config", "-n"});
        const auto result = testsupport::runReqwatch(arguments);
        EXPECT_EQ(result.status, 1) << c.err;
        EXPECT_THAT(result.err, ::testing::StartsWith(c.err));
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(first.terminate(), 0);
}

}  // namespace
}  // namespace reqwatch
