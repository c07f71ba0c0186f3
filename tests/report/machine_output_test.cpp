// The once-only run's JSON Lines and OpenMetrics outputs and its series of
// samples, through the real executable against the fake cache manager, read
// back by real consumers: jq, promtool where it is installed, and a strict
// exposition reader of the tests' own.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/background_run.h"
#include "support/fake_cache_manager.h"
#include "support/openmetrics_check.h"
#include "support/page_text.h"
#include "support/process.h"
#include "support/temporary_folder.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::cacheManagerReply;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;
using testsupport::requestBlock;
using testsupport::runCommand;
using testsupport::runReqwatch;

// Splits on '\n' and keeps the pieces without their newlines; a final newline adds no empty last
// piece, so "a\nb\n" gives two lines, "a\n\nb" gives three with an empty middle one, and empty
// text gives none.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Runs jq with a filter over a text: its output, or a failure.
std::string jq(const std::string& filter, const std::string& input) {
    testsupport::TemporaryFolder folder;
    const std::string file = folder.writeFile("input.json", input);
    // With -e, jq exits non-zero when its last output is false or null or when it has no result,
    // so the status check catches a filter that matched nothing; -c puts each result on one line,
    // which the callers compare against.
    const auto result = runCommand({"sh", "-c", "jq -c -e '" + filter + "' < " + file});
    EXPECT_EQ(result.status, 0) << "jq " << filter << ": " << result.err;
    return result.out;
}

// An empty path from findProgram means jq is absent; tests then skip or narrow their jq checks
// instead of failing.
bool haveJq() {
    return !testsupport::findProgram("jq").empty();
}

// A busy client with two downloads and a quiet one with one URL three times,
// and the same page a moment later, every request 100 000 bytes further.
std::string firstPage() {
    return requestBlock("0x10", "192.168.0.10:50000", "http://a/big", "5550097", "75.4", "Alice",
                        "0") +
           requestBlock("0x11", "192.168.0.11:50001", "http://b/v", "1000", "0.2", "-", "2") +
           requestBlock("0x12", "192.168.0.10:50002", "http://a/small", "800", "3.9", "alice") +
           requestBlock("0x13", "192.168.0.11:50003", "http://b/v", "1000", "0.0") +
           "Connection: 0x14\n\tremote: 192.168.0.11:50004\nuri http://b/v\n"
           "out.offset 1000, out.size 1000\nstart 1796896696.3 (0.9 seconds ago)\n"
           "username -\n\n";
}

// Each request is 100 000 bytes larger and has run 1.5 s longer than on the first page; 0x10 at
// 5650097 bytes over 76 whole seconds gives the average 74343 that the JSON test expects.
std::string secondPage() {
    return requestBlock("0x10", "192.168.0.10:50000", "http://a/big", "5650097", "76.9", "Alice",
                        "0") +
           requestBlock("0x11", "192.168.0.11:50001", "http://b/v", "101000", "1.7", "-", "2") +
           requestBlock("0x12", "192.168.0.10:50002", "http://a/small", "100800", "5.4", "alice") +
           requestBlock("0x13", "192.168.0.11:50003", "http://b/v", "101000", "1.5") +
           "Connection: 0x14\n\tremote: 192.168.0.11:50004\nuri http://b/v\n"
           "out.offset 101000, out.size 101000\nstart 1796896696.3 (2.4 seconds ago)\n"
           "username -\n\n";
}

// The parts of a JSON line that depend on when it ran.
std::string withoutTimes(std::string line) {
    // Only numeric values are replaced, so the first sample's "interval":null stays as it is, and
    // the exact comparison still shows that it is null.
    line = std::regex_replace(line, std::regex("\"time\":[0-9]+"), "\"time\":T");
    return std::regex_replace(line, std::regex("\"interval\":[0-9.]+"), "\"interval\":I");
}

TEST(JsonOutput, TwoSamplesLineByLineWithExactCurrentSpeeds) {
    FakeCacheManager server;
    FakeReply second{cacheManagerReply(secondPage())};
    second.firstByteDelay = 500ms;  // the second status line 1.5 s after the first
    server.setReplies({{cacheManagerReply(firstPage())}, second});
    // The port is needed in text because it appears in the expected JSON as the proxy's port.
    const std::string port = std::to_string(server.port());
    // Two samples one second apart; with the half-second delay on the second reply, the interval
    // the program reports falls between the bounds checked below.
    const auto result =
        runReqwatch({"--once", "-n", "--format", "json", "--samples", "2", "-r", "1", "-p", port});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto lines = linesOf(result.out);
    // Exactly two lines means each sample is a single JSON object that ends with a newline.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    const std::string proxy = "{\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" + port + "},";
    EXPECT_EQ(withoutTimes(lines[0]),
              proxy +
                  "\"time\":T,\"requestCount\":5,\"clientCount\":2,\"averageSpeed\":74267,"
                  "\"currentSpeed\":null,\"interval\":null,\"clients\":["
                  "{\"address\":\"192.168.0.10\",\"hostName\":null,\"logins\":[\"alice\"],"
                  "\"size\":5550897,\"longestTime\":75,\"averageSpeed\":74267,"
                  "\"currentSpeed\":null,\"requests\":["
                  "{\"id\":\"0x10\",\"worker\":0,\"uri\":\"http://a/big\",\"count\":1,"
                  "\"user\":\"alice\",\"size\":5550097,\"elapsed\":75,\"averageSpeed\":74001,"
                  "\"currentSpeed\":null,\"delayPool\":0},"
                  "{\"id\":\"0x12\",\"worker\":0,\"uri\":\"http://a/small\",\"count\":1,"
                  "\"user\":\"alice\",\"size\":800,\"elapsed\":3,\"averageSpeed\":266,"
                  "\"currentSpeed\":null,\"delayPool\":0}]},"
                  "{\"address\":\"192.168.0.11\",\"hostName\":null,\"logins\":[],"
                  "\"size\":3000,\"longestTime\":0,\"averageSpeed\":0,\"currentSpeed\":null,"
                  "\"requests\":[{\"id\":\"0x11\",\"worker\":0,\"uri\":\"http://b/v\","
                  "\"count\":3,\"user\":null,\"size\":3000,\"elapsed\":0,\"averageSpeed\":0,"
                  "\"currentSpeed\":null,\"delayPool\":2}]}]}");
    // The second sample: every request grew by 100 000 bytes over the
    // interval it gives, and its current speeds are exactly that.
    const std::smatch interval = [&] {
        // Capturing the interval's digits lets the expected speed be computed from what the
        // program itself measured rather than from a fixed time.
        std::smatch match;
        std::regex_search(lines[1], match, std::regex("\"interval\":([0-9.]+)"));
        return match;
    }();
    ASSERT_FALSE(interval.empty()) << lines[1];
    // Rounds the interval to whole milliseconds, so 1.5 becomes 1500.
    const auto milliseconds = static_cast<std::int64_t>(std::stod(interval[1]) * 1000 + 0.5);
    EXPECT_GE(milliseconds, 1450);  // not one whole second, nor two
    EXPECT_LT(milliseconds, 1900);
    // Integer division, as the program's figures are whole numbers: 100000 * 1000 / 1500 gives
    // 66666.
    const std::int64_t speed = 100000 * 1000 / milliseconds;
    const std::string s = std::to_string(speed);
    EXPECT_THAT(lines[1], HasSubstr("\"requestCount\":5,\"clientCount\":2,\"averageSpeed\":"));
    // The proxy's current speed is five times one request's speed, because all five raw requests
    // grew by the same 100 000 bytes.
    EXPECT_THAT(lines[1],
                HasSubstr("\"currentSpeed\":" + std::to_string(5 * speed) + ",\"interval\":"));
    // Fixes the current speed of request 0x10 in particular, right after its exact size, elapsed
    // time and average.
    EXPECT_THAT(lines[1], HasSubstr("\"size\":5650097,\"elapsed\":76,\"averageSpeed\":74343,"
                                    "\"currentSpeed\":" +
                                    s + ","));
    // The merged request carries the first one's current speed; the client
    // the sum of all three.
    EXPECT_THAT(lines[1], HasSubstr("\"longestTime\":2,\"averageSpeed\":"));
    // Anchoring on the start of the request list makes sure the triple speed checked is the
    // client's own field and not a request's.
    EXPECT_THAT(lines[1], HasSubstr("\"currentSpeed\":" + std::to_string(3 * speed) +
                                    ",\"requests\":[{\"id\":\"0x11\""));
    // Three request entries in all, each with one request's speed, shows that merging does not add
    // up the merged requests' speeds.
    if (haveJq()) {
        EXPECT_EQ(jq("[.clients[].requests[].currentSpeed]", lines[1]),
                  "[" + s + "," + s + "," + s + "]\n");
    }
}

TEST(JsonOutput, JqReadsEveryLineOfABusyProxyAndHostileUrlsComeBackExactly) {
    if (!haveJq()) {
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    }
    // Every byte the reader keeps but the blank, which ends a URL.
    std::string hostile = "http://h/";
    // Every printable ASCII character from '!' to '~'; the space is left out because it ends a
    // URL.
    for (int c = 0x21; c <= 0x7e; ++c) {
        hostile += static_cast<char>(c);
    }
    // The user holds a quote and a trailing backslash, so the JSON output has to escape both.
    std::string page = requestBlock("0x0", "10.9.9.9:1", hostile, "5000", "1", "\"quoted\\\"");
    // URIs are unique because they end in i, so no requests merge; addresses repeat through i %
    // 250 and i % 7, and every third request has no user.
    for (int i = 1; i < 10000; ++i) {
        page += requestBlock("0x" + std::to_string(i),
                             "10.0." + std::to_string(i % 250) + "." + std::to_string(i % 7) + ":" +
                                 std::to_string(1000 + i),
                             "http://site" + std::to_string(i % 300) + "/f\"\\" + std::to_string(i),
                             std::to_string(1000 + i), "2.5",
                             i % 3 == 0 ? "-" : "u" + std::to_string(i % 40));
    }
    FakeCacheManager server;
    server.setReply({cacheManagerReply(page)});
    const auto result = runReqwatch({"--once", "-n", "-c", "--format", "json", "--samples", "2",
                                     "-r", "1", "-p", std::to_string(server.port())});
    ASSERT_EQ(result.status, 0) << result.err;
    // Two lines even with 10 000 requests: each sample stays a single line.
    ASSERT_EQ(linesOf(result.out).size(), 2u);
    // jq reads the stream of both objects; each counts every request.
    EXPECT_EQ(jq("[.clients[].requests[]] | length", result.out), "10000\n10000\n");
    // Adding the counts gives 10000 only if no two requests were merged and none was dropped.
    EXPECT_EQ(jq("[.clients[].requests[].count] | add", result.out), "10000\n10000\n");
    testsupport::TemporaryFolder folder;
    const std::string file = folder.writeFile("lines.json", result.out);
    const auto back = runCommand(
        {"sh", "-c",
         "head -n 1 " + file +
             " | jq -r -j '.clients[] | select(.address == \"10.9.9.9\") | .requests[0].uri, "
             "\"\\n\", .requests[0].user'"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, hostile + "\n" + "\"quoted\\\"");
}

TEST(OpenMetricsOutput, AStrictReaderTakesItTheSeriesStayBoundedAndCountersGrow) {
    // 40 clients, some with addresses a hostile page can give, and a cache
    // manager's request for the page, which no figure counts.
    std::string page;
    // The first address holds a quote and a backslash, and the second is "other", a word that
    // could clash with the summed-apart series.
    for (int i = 0; i < 40; ++i) {
        const std::string address = i == 0   ? "we\"ird\\one"
                                    : i == 1 ? "other"
                                             : "10.0.0." + std::to_string(i);
        page +=
            requestBlock("0x" + std::to_string(i), address + ":1", "http://x/" + std::to_string(i),
                         std::to_string(100000 * (i + 1)), "10.0");
    }
    // The page request sends more than any client, so if it were counted it would show up in the
    // top three and in the totals.
    page += requestBlock("0x99", "10.9.9.9:1", "cache_object://localhost/active_requests",
                         "90000000", "0.0");
    FakeCacheManager server;
    // Puts a 9 in front of every size, so client 0's 100000 becomes 9100000 on the second reply.
    FakeReply grown{cacheManagerReply(
        std::regex_replace(page, std::regex("out\\.size ([0-9]+)"), "out.size 9$1"))};
    server.setReplies({{cacheManagerReply(page)}, grown});
    const std::string port = std::to_string(server.port());
    const auto single =
        runReqwatch({"--once", "-n", "--format", "openmetrics", "--top", "3", "-p", port});
    ASSERT_EQ(single.status, 0) << single.err;
    const auto exposition = testsupport::readExposition(single.out);
    EXPECT_THAT(exposition.errors, ::testing::IsEmpty()) << single.out;
    const std::string proxy = "{proxy=\"127.0.0.1:" + port + "\"";
    // 40 requests, not 41: the page request is left out.
    EXPECT_EQ(exposition.samples.at("reqwatch_requests" + proxy + "}"), "40");
    EXPECT_EQ(exposition.samples.at("reqwatch_clients" + proxy + "}"), "40");
    // One sample: the counters start at the sizes seen, and the three that
    // sent most have series of their own; the rest are summed apart, the
    // client called "other" among them.
    EXPECT_EQ(exposition.samples.at("reqwatch_client_requests" + proxy + ",client=\"10.0.0.39\"}"),
              "1");
    EXPECT_EQ(exposition.samples.at("reqwatch_client_sent_bytes_total" + proxy +
                                    ",client=\"10.0.0.39\"}"),
              "4000000");
    // 40 clients less the 3 shown; "other" is counted here as an ordinary client.
    EXPECT_EQ(exposition.samples.at("reqwatch_other_clients" + proxy + "}"), "37");
    EXPECT_EQ(exposition.samples.at("reqwatch_other_clients_requests" + proxy + "}"), "37");
    // 100000 * (1 + 2 + ... + 40) = 100000 * 820 = 82 000 000 bytes.
    EXPECT_EQ(exposition.samples.at("reqwatch_sent_bytes_total" + proxy + "}"),
              std::to_string(100000LL * 40 * 41 / 2));
    EXPECT_EQ(exposition.types.at("reqwatch_request_running_seconds"), "gaugehistogram");
    // Every request has run 10.0 s, so none is in the 1.0 bucket and all 40 are in the 10.0 one,
    // which counts values up to and including its bound.
    EXPECT_EQ(
        exposition.samples.at("reqwatch_request_running_seconds_bucket" + proxy + ",le=\"1.0\"}"),
        "0");
    EXPECT_EQ(
        exposition.samples.at("reqwatch_request_running_seconds_bucket" + proxy + ",le=\"10.0\"}"),
        "40");
    EXPECT_EQ(exposition.samples.at("reqwatch_request_running_seconds_gcount" + proxy + "}"), "40");
    // Counts the per-client byte series, which should be the three shown, and checks that the page
    // request's address is in no series at all.
    std::size_t series = 0;
    for (const auto& [key, value] : exposition.samples) {
        series += key.rfind("reqwatch_client_sent_bytes_total{", 0) == 0;
        EXPECT_EQ(key.find("10.9.9.9"), std::string::npos) << key;
    }
    EXPECT_EQ(series, 3u);
    EXPECT_EQ(exposition.samples.count("reqwatch_current_speed_bytes_per_second" + proxy + "}"), 0u)
        << "no current speeds without a previous sample";

    // Two samples: every request grew, and each counter by that growth;
    // the hostile address is escaped and reads back as it was.
    const auto pair = runReqwatch({"--once", "-n", "--format", "openmetrics", "--top", "40",
                                   "--samples", "2", "-r", "1", "-p", port});
    ASSERT_EQ(pair.status, 0) << pair.err;
    // The two expositions follow one another, each ending with "# EOF\n" (6 characters); only the
    // second sample is parsed.
    const auto second = pair.out.substr(pair.out.find("# EOF\n") + 6);
    const auto later = testsupport::readExposition(second);
    EXPECT_THAT(later.errors, ::testing::IsEmpty()) << second;
    const std::string weird =
        "reqwatch_client_sent_bytes_total" + proxy + ",client=\"we\\\"ird\\\\one\"}";
    ASSERT_EQ(later.samples.count(weird), 1u) << second;
    EXPECT_EQ(later.labels.at(weird).at("client"), "we\"ird\\one");
    // 9100000 is client 0's size on the grown page.
    EXPECT_EQ(later.samples.at(weird), "9100000");
    EXPECT_EQ(later.samples.count("reqwatch_current_speed_bytes_per_second" + proxy + "}"), 1u);
    // --top 40 shows every client, so none is left to sum apart.
    EXPECT_EQ(later.samples.at("reqwatch_other_clients" + proxy + "}"), "0");
}

TEST(Series, EndsCleanlyOnASignalWithEverySampleFlushed) {
    FakeCacheManager server;
    server.setReply({cacheManagerReply(firstPage())});
    // Both signals have to end the run with status 0 and leave whole lines behind.
    for (const int signal : {SIGINT, SIGTERM}) {
        // --samples 0 runs with no end, so only the signal stops it.
        testsupport::BackgroundRun run({"--once", "-n", "--format", "json", "--samples", "0", "-r",
                                        "1", "-p", std::to_string(server.port())});
        // Waits up to 300 * 10 ms = 3 s for two samples to appear.
        for (int i = 0; i < 300 && linesOf(run.output()).size() < 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // Seeing two lines while the process is still running shows that output is written out
        // after each sample, not at exit.
        ASSERT_EQ(linesOf(run.output()).size(), 2u) << "flushed after every sample";
        kill(run.pid(), signal);
        EXPECT_EQ(run.wait(), 0) << signal;
        const std::string output = run.output();
        // A final newline means the signal did not cut a line short.
        EXPECT_EQ(output.back(), '\n');
        EXPECT_GE(linesOf(output).size(), 2u);
    }
    // A reader that goes away (a closed pipe) ends it too, with status 0.
    const auto piped = runCommand({"bash", "-c",
                                   "set -o pipefail; '" + std::string(REQWATCH_BINARY) +
                                       "' --once -n --format json --samples 0 -r 1 -p " +
                                       std::to_string(server.port()) +
                                       " | head -n 1 > /dev/null; echo \"${PIPESTATUS[0]}\""});
    EXPECT_EQ(piped.out, "0\n");
}

TEST(Series, AFailedSampleIsToldAndTheSeriesGoesOnToEndWithStatusOne) {
    FakeCacheManager server;
    // The middle reply is refused, so the first and third samples succeed around a failed one.
    server.setReplies({{cacheManagerReply(firstPage())},
                       {"HTTP/1.1 401 Unauthorized\r\n\r\n"},
                       {cacheManagerReply(secondPage())}});
    const auto result = runReqwatch(
        {"--once", "-n", "-b", "--samples", "3", "-r", "1", "-p", std::to_string(server.port())});
    // The series runs to its end yet still exits 1, because one sample failed.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Access to squid statistic denied: HTTP/1.1 401 Unauthorized (no password given)\n");
    // Two reports of six lines; the second, against the first, has current
    // speeds.
    EXPECT_EQ(linesOf(result.out).size(), 2u * 6u) << result.out;
    EXPECT_THAT(result.out, HasSubstr("current/average speed: "));
    // A single sample that fails ends with status 1, and so does a series
    // whatever sample failed.
    server.setReply({"HTTP/1.1 401 Unauthorized\r\n\r\n"});
    EXPECT_EQ(runReqwatch({"--once", "-p", std::to_string(server.port())}).status, 1);
    EXPECT_EQ(
        runReqwatch({"--once", "--samples", "2", "-r", "1", "-p", std::to_string(server.port())})
            .status,
        1);
}

TEST(Series, EveryFailedSampleLeavesARecordInTheMachineFormats) {
    FakeCacheManager server;
    server.setReplies({{cacheManagerReply(firstPage())},
                       {"HTTP/1.1 401 Unauthorized\r\n\r\n"},
                       {cacheManagerReply(secondPage())}});
    const std::string port = std::to_string(server.port());
    // Same three replies as the report test, now in JSON, where the failed sample does get a line.
    const auto series =
        runReqwatch({"--once", "-n", "--format", "json", "--samples", "3", "-r", "1", "-p", port});
    EXPECT_EQ(series.status, 1);
    EXPECT_EQ(series.err,
              "Access to squid statistic denied: HTTP/1.1 401 Unauthorized (no password given)\n");
    const auto lines = linesOf(series.out);
    ASSERT_EQ(lines.size(), 3u) << series.out;
    // A failed sample's line has only the proxy, the time and the error, with no figures.
    EXPECT_EQ(withoutTimes(lines[1]),
              "{\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" + port +
                  "},\"time\":T,\"error\":\"Access to squid statistic denied: HTTP/1.1 401 "
                  "Unauthorized (no password given)\"}");
    if (haveJq()) {
        // Every line has its proxy and time; a failed one its error, the
        // others their clients.
        EXPECT_EQ(jq("[.proxy.port, (.time > 0), .error, (.clients | length)]", series.out),
                  "[" + port + ",true,null,2]\n[" + port +
                      ",true,\"Access to squid statistic denied: HTTP/1.1 401 Unauthorized (no "
                      "password given)\",0]\n[" +
                      port + ",true,null,2]\n");
    }

    // A single proxy that does not answer: its line, and in OpenMetrics its
    // reqwatch_proxy_up 0, both with status 1.
    int closedPort;
    {
        // The port comes from a server that is destroyed at the end of this block, so nothing
        // listens there any more and connecting is refused.
        FakeCacheManager closed;
        closedPort = closed.port();
    }
    const std::string closed = std::to_string(closedPort);
    // The JSON line for a proxy that cannot be reached carries the connection error in place of
    // figures.
    const auto json = runReqwatch({"--once", "--format", "json", "-p", closed});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(withoutTimes(json.out), "{\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" + closed +
                                          "},\"time\":T,\"error\":\"Connection refused while "
                                          "connecting to 127.0.0.1:" +
                                          closed + "\"}\n");
    const auto metrics = runReqwatch({"--once", "--format", "openmetrics", "-p", closed});
    EXPECT_EQ(metrics.status, 1);
    // OpenMetrics also reports the error on stderr, in addition to its series.
    EXPECT_EQ(metrics.err, "Connection refused while connecting to 127.0.0.1:" + closed + "\n");
    const auto exposition = testsupport::readExposition(metrics.out);
    EXPECT_THAT(exposition.errors, ::testing::IsEmpty()) << metrics.out;
    EXPECT_EQ(exposition.samples.at("reqwatch_proxy_up{proxy=\"127.0.0.1:" + closed + "\"}"), "0");
    EXPECT_EQ(exposition.samples.at("reqwatch_proxy_error_info{proxy=\"127.0.0.1:" + closed +
                                    "\",error=\"Connection refused while connecting to "
                                    "127.0.0.1:" +
                                    closed + "\"}"),
              "1");
    // Nothing of the proxy's clients or totals: only what is known of it.
    for (const auto& sample : exposition.samples) {
        // Every sample name has to start with one of these four prefixes, so no client, request or
        // total series is written for a proxy that is down.
        EXPECT_THAT(sample.first, ::testing::AnyOf(::testing::StartsWith("reqwatch_build_info"),
                                                   ::testing::StartsWith("reqwatch_proxy_up"),
                                                   ::testing::StartsWith("reqwatch_proxy_error"),
                                                   ::testing::StartsWith("reqwatch_fetch_")))
            << metrics.out;
    }
}

TEST(Series, TheSummaryLineOfALaterSampleShowsTheCurrentSpeed) {
    FakeCacheManager server;
    FakeReply second{cacheManagerReply(secondPage())};
    second.firstByteDelay = 500ms;
    server.setReplies({{cacheManagerReply(firstPage())}, second});
    // With -b and two samples, each report is six lines; the second one's summary line is
    // lines[7].
    const auto result = runReqwatch(
        {"--once", "-n", "-b", "--samples", "2", "-r", "1", "-p", std::to_string(server.port())});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = linesOf(result.out);
    ASSERT_EQ(lines.size(), 12u) << result.out;
    // 74267 bytes per second / 1024 = 72.5 KB/s.
    EXPECT_EQ(lines[1], "Active connections: 5, active hosts: 2, average speed: 72.5 KB/s");
    // 500 000 bytes more over about 1.5 s: as the client lines show it.
    EXPECT_TRUE(std::regex_match(
        lines[7], std::regex("Active connections: 5, active hosts: 2, current/average speed: "
                             "(2[6-9][0-9]|3[0-3][0-9])\\.[0-9]/[0-9]+\\.[0-9] KB/s")))
        << lines[7];
    // The second report's client lines show current speeds too.
    EXPECT_THAT(lines[9], HasSubstr("current/average speed: "));
}

TEST(OnceRun, TopShowsTheFirstClientsInEveryFormat) {
    FakeCacheManager server;
    server.setReply({cacheManagerReply(firstPage())});
    const std::string port = std::to_string(server.port());
    // The report and JSON: the largest first, the totals of every client.
    const auto report = runReqwatch({"--once", "-n", "-b", "--top", "1", "-p", port});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out,
              "\nActive connections: 5, active hosts: 2, average speed: 72.5 KB/s\n\n"
              "  Host: 192.168.0.10; User: alice (sessions: 2, size: 5MB 300KB, average speed: "
              "72.5 KB/s)\n\n");
    // --top 0 keeps the summary line and lists no clients.
    const auto none = runReqwatch({"--once", "-n", "--top", "0", "-p", port});
    EXPECT_EQ(none.out, "\nActive connections: 5, active hosts: 2, average speed: 72.5 KB/s\n\n\n");
    // JSON keeps clientCount at 2 while listing only the largest client.
    const auto json = runReqwatch({"--once", "-n", "--format", "json", "--top", "1", "-p", port});
    EXPECT_EQ(json.status, 0) << json.err;
    if (haveJq()) {
        EXPECT_EQ(jq("[.clientCount, [.clients[].address]]", json.out), "[2,[\"192.168.0.10\"]]\n");
    } else {
        EXPECT_THAT(json.out, Not(HasSubstr("192.168.0.11")));
    }
}

TEST(Series, BadFormatsAndCountsEndBeforeAnyConnection) {
    FakeCacheManager server;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // Each case must fail with status 1, print nothing on stdout and give this exact message on
    // stderr.
    const Case cases[] = {
        {{"--once", "--format", "xml"},
         "Unknown format - 'xml', use report, json or openmetrics\n"},
        {{"--once", "--samples", "-1"},
         "--samples: -1 is out of range; give 0 (no end) to 2147483647\n"},
        {{"--once", "--samples", "two"},
         "--samples: 'two' is not a number; give 0 (no end) to 2147483647\n"},
        {{"--once", "--top", "-3"}, "--top: -3 is out of range; give 0 to 2147483647\n"},
        {{"--once", "--timeout", "-1"},
         "--timeout: -1 is out of range; give 0 (no limit) to 2147483647 seconds\n"},
        {{"--format", "json"}, "--format and --samples work with --once only\n"},
    };
    for (const auto& item : cases) {
        auto arguments = item.arguments;
        // A real port is given, so a check that only ran after connecting would show up in the
        // server's connection count.
        arguments.insert(arguments.end(), {"-p", port});
        const auto result = runReqwatch(arguments);
        EXPECT_EQ(result.status, 1) << item.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, item.err);
    }
    // No case reached the server: every argument was checked before any connection was made.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(Series, AProxyThatNeverAnswersTimesOut) {
    FakeCacheManager server;
    FakeReply silent;
    // The server takes the connection and never answers, so only --timeout ends the run.
    silent.hang = true;
    server.setReply(silent);
    const auto result =
        runReqwatch({"--once", "--timeout", "1", "-p", std::to_string(server.port())});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Timed out after 1 s waiting for 127.0.0.1:" + std::to_string(server.port()) + "\n");
}

}  // namespace
}  // namespace reqwatch
