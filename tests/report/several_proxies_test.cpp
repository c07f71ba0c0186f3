// Several proxies in one once-only run, through the real executable: three
// fake cache managers, one that never answers and one that refuses.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/background_run.h"
#include "support/fake_cache_manager.h"
#include "support/fake_fleet.h"
#include "support/openmetrics_check.h"
#include "support/page_text.h"
#include "support/process.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::cacheManagerReply;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;
using testsupport::requestBlock;
using testsupport::runReqwatch;

// Sets up four proxies for one run: two fake cache managers with canned replies, one that accepts
// but never answers, and a port where nothing listens. `list()` joins them in a fixed order, and
// the tests expect reports in that order.
class SeveralProxies : public ::testing::Test {
  protected:
    SeveralProxies() {
        // 204800 bytes is the 200KB in the expected report, and 204800 / 2.0 = 102400 B/s is its
        // 100.0 KB/s. So the fifth `requestBlock` value acts as the divisor for the average speed.
        first.setReply({cacheManagerReply(
            requestBlock("0x1", "10.0.0.1:5", "http://a/one", "204800", "2.0", "alice") +
            requestBlock("0x2", "10.0.0.2:6", "http://a/two", "102400", "1.0"))});
        // The same id and a client of the first proxy: they stay apart.
        second.setReply({cacheManagerReply(
            requestBlock("0x1", "10.0.0.2:7", "http://b/three", "409600", "4.0"))});
        // `hang` makes this fake accept the request and never reply, so only the client's
        // `--timeout` can end that fetch.
        FakeReply silent;
        silent.hang = true;
        hanging.setReply(silent);
        // A fake is opened only to get a free port and is destroyed at the end of the block.
        // Nothing listens there afterwards, and the tests expect "Connection refused" from it.
        int port;
        {
            FakeCacheManager closed;
            port = closed.port();
        }
        refusedPort = std::to_string(port);
    }
    // The order is answering, hanging, refused, answering, so the failures sit between two good
    // sections. Every test reading `out` or JSON lines depends on this order.
    std::string list() const {
        return "127.0.0.1:" + std::to_string(first.port()) +
               ",127.0.0.1:" + std::to_string(hanging.port()) + ",127.0.0.1:" + refusedPort +
               ",127.0.0.1:" + std::to_string(second.port());
    }

    FakeCacheManager first;
    FakeCacheManager second;
    FakeCacheManager hanging;
    std::string refusedPort;
};

// Four proxies in one `--once` run. The two failures go to standard error and into their own
// sections, the exit status is 1, and the totals add up only the answering proxies.
TEST_F(SeveralProxies, TheReportHasASectionPerProxyAndTheTotals) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = runReqwatch({"--once", "-n", "--timeout", "1", "-h", list()});
    // With a 1 s time-out the whole run must finish within 3 s, so the hanging proxy must not hold
    // up the others.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "fetched one after the other";
    const std::string a = "127.0.0.1:" + std::to_string(first.port());
    const std::string h = "127.0.0.1:" + std::to_string(hanging.port());
    const std::string r = "127.0.0.1:" + refusedPort;
    const std::string b = "127.0.0.1:" + std::to_string(second.port());
    EXPECT_EQ(result.status, 1);  // not every proxy answered
    // On standard error each failure after its proxy's name.
    EXPECT_EQ(result.err, h + ": Timed out after 1 s waiting for " + h + "\n" + r +
                              ": Connection refused while connecting to " + r + "\n");
    EXPECT_EQ(result.out,
              "\nProxy " + a +
                  "\nActive connections: 2, active hosts: 2, average speed: 200.0 KB/s\n\n"
                  "  Host: 10.0.0.1; User: alice (size: 200KB, average speed: 100.0 KB/s)\n"
                  "    http://a/one\n\n"
                  "  Host: 10.0.0.2 (size: 100KB, average speed: 100.0 KB/s)\n"
                  "    http://a/two\n\n"
                  "Proxy " +
                  h + "\nTimed out after 1 s waiting for " + h +
                  "\n\n"
                  "Proxy " +
                  r + "\nConnection refused while connecting to " + r +
                  "\n\n"
                  "Proxy " +
                  b +
                  "\nActive connections: 1, active hosts: 1, average speed: 100.0 KB/s\n\n"
                  "  Host: 10.0.0.2 (size: 400KB, average speed: 100.0 KB/s)\n"
                  "    http://b/three\n\n"
                  "All proxies: active connections: 3, active hosts: 2, average speed: 300.0 "
                  "KB/s\n\n");
}

// `-u nobody` hides every request. Each section shrinks to its header plus one empty line, and no
// totals line is printed. The output is the same with and without `-b`.
TEST_F(SeveralProxies, AFilterThatMatchesNobodyLeavesOneEmptyLineBetweenSections) {
    const std::string a = "127.0.0.1:" + std::to_string(first.port());
    const std::string b = "127.0.0.1:" + std::to_string(second.port());
    for (const bool brief : {false, true}) {
        std::vector<std::string> arguments{"--once", "-n", "-u", "nobody", "-h", a + "," + b};
        if (brief) {
            arguments.push_back("-b");
        }
        const auto result = runReqwatch(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "\nProxy " + a + "\n\nProxy " + b + "\n\n\n") << brief;
    }
}

TEST_F(SeveralProxies, EveryJsonLineAndEverySeriesCarriesItsProxy) {
    const auto json =
        runReqwatch({"--once", "-n", "--timeout", "1", "--format", "json", "-h", list()});
    // The lambda is called at once and splits `out` into newline-terminated lines. Text after the
    // last newline would be dropped, so the count of 4 also requires every line to be complete.
    const auto lines = [&] {
        std::vector<std::string> found;
        std::size_t start = 0;
        for (auto end = json.out.find('\n'); end != std::string::npos;
             start = end + 1, end = json.out.find('\n', start)) {
            found.push_back(json.out.substr(start, end - start));
        }
        return found;
    }();
    // A line for every proxy, in the order of the list; a failed one tells
    // its failure.
    ASSERT_EQ(lines.size(), 4u) << json.out;
    // `HasSubstr` on the proxy object only checks which proxy the line belongs to. The counts are
    // checked separately, so the field order beyond these fragments stays free.
    EXPECT_THAT(lines[0], HasSubstr("{\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" +
                                    std::to_string(first.port()) + "}"));
    EXPECT_THAT(lines[0], HasSubstr("\"requestCount\":2,\"clientCount\":2"));
    EXPECT_THAT(lines[1], HasSubstr("{\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" +
                                    std::to_string(hanging.port()) + "}"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(",\"error\":\"Timed out after 1 s waiting for "
                                              "127.0.0.1:" +
                                              std::to_string(hanging.port()) + "\"}"));
    EXPECT_THAT(lines[2], ::testing::EndsWith(",\"error\":\"Connection refused while connecting "
                                              "to 127.0.0.1:" +
                                              refusedPort + "\"}"));
    EXPECT_THAT(lines[3], HasSubstr("{\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" +
                                    std::to_string(second.port()) + "}"));
    EXPECT_THAT(lines[3], HasSubstr("\"requestCount\":1,\"clientCount\":1"));

    const auto metrics =
        runReqwatch({"--once", "-n", "--timeout", "1", "--format", "openmetrics", "-h", list()});
    const auto exposition = testsupport::readExposition(metrics.out);
    EXPECT_THAT(exposition.errors, ::testing::IsEmpty()) << metrics.out;
    // `at` throws when the series is missing, so a proxy without a `reqwatch_proxy_up` sample
    // fails the test instead of reading as a default value.
    const auto up = [&](const std::string& port) {
        return exposition.samples.at("reqwatch_proxy_up{proxy=\"127.0.0.1:" + port + "\"}");
    };
    EXPECT_EQ(up(std::to_string(first.port())), "1");
    EXPECT_EQ(up(std::to_string(hanging.port())), "0");
    EXPECT_EQ(up(refusedPort), "0");
    EXPECT_EQ(up(std::to_string(second.port())), "1");
    // The client of both proxies has a series with each.
    const std::string client = ",client=\"10.0.0.2\"}";
    EXPECT_EQ(exposition.samples.at("reqwatch_client_sent_bytes_total{proxy=\"127.0.0.1:" +
                                    std::to_string(first.port()) + "\"" + client),
              "102400");
    EXPECT_EQ(exposition.samples.at("reqwatch_client_sent_bytes_total{proxy=\"127.0.0.1:" +
                                    std::to_string(second.port()) + "\"" + client),
              "409600");
    // `rfind(prefix, 0) == 0` is a starts-with test. `reqwatch_build_info` is the only series
    // exempt from carrying a proxy label.
    for (const auto& [key, value] : exposition.samples) {
        if (key.rfind("reqwatch_build_info{", 0) != 0) {
            EXPECT_THAT(key, HasSubstr("{proxy=\"127.0.0.1:")) << "a series without its proxy";
        }
    }
}

// A streaming JSON run over one answering and one hanging proxy. Three lines must arrive within 5
// s, SIGTERM must end the run within 1 s with status 0, and every line must come from the
// answering proxy and end in "]}".
TEST_F(SeveralProxies, InASeriesEachProxyKeepsItsOwnRhythm) {
    // The hanging proxy's fetch lasts until its 30 s time-out; the other
    // one's samples come every second all the same, each printed whole as
    // it completes.
    const std::string a = "127.0.0.1:" + std::to_string(first.port());
    const std::string h = "127.0.0.1:" + std::to_string(hanging.port());
    const auto started = std::chrono::steady_clock::now();
    testsupport::BackgroundRun run({"--once", "-n", "--format", "json", "--samples", "0", "-r", "1",
                                    "--timeout", "30", "-h", a + "," + h});
    // Counts only complete lines in the output captured so far. The loop below polls it every 20
    // ms, for at most 10 s.
    const auto lineCount = [&run] {
        const std::string out = run.output();
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    };
    while (lineCount() < 3 && std::chrono::steady_clock::now() - started < 10s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The hanging fetch still has most of its 30 s time-out left here. An exit within 1 s with
    // status 0 shows the signal ends the run without waiting for that fetch or counting it as
    // failed.
    kill(run.pid(), SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(run.wait(), 0) << "no sample failed";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    const std::string out = run.output();
    ASSERT_GE(lineCount(), 3u) << out;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos;
         start = end + 1, end = out.find('\n', start)) {
        const std::string line = out.substr(start, end - start);
        EXPECT_THAT(line, ::testing::StartsWith("{\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" +
                                                std::to_string(first.port()) + "}"));
        // Every line must end in "]}", so no line may be cut short by the signal.
        EXPECT_THAT(line, ::testing::EndsWith("]}"));
    }
}

// Each malformed `-h` list must fail with status 1 and an exact message. `connectionCount` of 0
// afterwards shows the whole list is checked before any proxy is contacted.
TEST(ProxyList, BadEntriesEndBeforeAnyConnection) {
    FakeCacheManager server;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string hosts;
        std::string err;
    };
    const Case cases[] = {
        {"127.0.0.1,", "Unknown host - an empty entry in the list\n"},
        {"a,,b", "Unknown host - an empty entry in the list\n"},
        {":3128", "Unknown host - no host before the port in ':3128'\n"},
        {"127.0.0.1:", "Unknown port - no port after the host in '127.0.0.1:'\n"},
        {"127.0.0.1:70000", "Unknown port - Port should be from 1 to 65535\n"},
        {"[::1", "Unknown host - '[::1' has no closing bracket\n"},
        {"127.0.0.1:" + port + ",127.0.0.1",
         "Unknown host - 127.0.0.1:" + port + " is in the list twice\n"},
    };
    for (const auto& item : cases) {
        const auto result = runReqwatch({"--once", "-p", port, "-h", item.hosts});
        EXPECT_EQ(result.status, 1) << item.hosts;
        EXPECT_EQ(result.err, item.err) << item.hosts;
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    // One entry with a port of its own.
    server.setReply({cacheManagerReply("")});
    // The entry carries its own port while `-p` says 1. Status 0 against the fake shows a port
    // inside the entry takes precedence over `-p`.
    EXPECT_EQ(runReqwatch({"--once", "-p", "1", "-h", "127.0.0.1:" + port}).status, 0);
}

// Fifty proxies of 2 000 requests each in one run: three never answer, one
// refuses; every proxy has its section, the others lose nothing, and the
// run takes the time limit of the hanging ones, not fifty of them.
TEST(FiftyProxies, EveryProxyHasItsSectionWithinOneTimeLimit) {
    // 2000 and 100 match the expected per-proxy "Active connections: 2000, active hosts: 100". The
    // number of answering proxies is taken from the fleet, not hard-coded.
    const testsupport::FakeFleet fleet(2000, 100);
    const auto answering = static_cast<int>(fleet.answering().size());
    // The search resumes at `at + 1`, so overlapping occurrences are each counted.
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };
    const auto started = std::chrono::steady_clock::now();
    const auto result = runReqwatch({"--once", "-n", "-b", "--timeout", "2", "-h", fleet.list()});
    // With a 2 s time-out a 5 s limit allows only about one time-out, which holds only if the
    // three hanging proxies are waited for together.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count(result.out, "\nProxy 127.0.0.1:"), 50u);
    EXPECT_EQ(count(result.out, "\nActive connections: 2000, active hosts: 100,"),
              static_cast<std::size_t>(answering));
    EXPECT_EQ(count(result.out, "\nTimed out after 2 s waiting for "), 3u);
    EXPECT_EQ(count(result.out, "\nConnection refused while connecting to "), 1u);
    // The totals scale with the number of answering proxies. With a count of `answering`,
    // connections are answering × 2000 and hosts are answering × 100, so no host is shared between
    // proxies.
    EXPECT_THAT(result.out,
                HasSubstr("All proxies: active connections: " + std::to_string(answering * 2000) +
                          ", active hosts: " + std::to_string(answering * 100) + ","));
    // Standard error names each failure after its proxy.
    EXPECT_EQ(count(result.err, "\n"), 4u) << result.err;
}

}  // namespace
}  // namespace reqwatch
