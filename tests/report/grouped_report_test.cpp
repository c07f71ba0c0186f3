// Grouping, the request thresholds and the 10 and 60 second speeds through
// the real executable against the fake cache manager: the report, JSON read
// back by jq, and a hostile URL expression.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "support/fake_cache_manager.h"
#include "support/page_text.h"
#include "support/process.h"
#include "support/temporary_folder.h"

namespace reqwatch {
namespace {

using ::testing::HasSubstr;
using testsupport::cacheManagerReply;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;
using testsupport::requestBlock;
using testsupport::runCommand;
using testsupport::runReqwatch;

// Three clients: alice on 10 with a video and the news, bob on 11 through a
// CONNECT to the video site, and someone without a login on 12 reading the
// news in delay pool 2.
const std::string page =
    requestBlock("0x10", "192.168.0.10:50000", "http://video.example/a.mp4", "5550097", "75.4",
                 "Alice", "1") +
    requestBlock("0x11", "192.168.0.11:50001", "Video.Example:443", "100000", "10.2", "bob", "1") +
    requestBlock("0x12", "192.168.0.10:50002", "http://news.example/", "800", "3.9", "alice", "0") +
    requestBlock("0x13", "192.168.0.12:50003", "http://news.example/", "300000", "30.0", "-", "2");

// Each test gets a fresh fake cache manager replying with the four-request page; a test can call
// server.setReply before run to serve another page.
class GroupedReport : public ::testing::Test {
  protected:
    GroupedReport() { server.setReply({cacheManagerReply(page)}); }
    testsupport::RunResult run(std::vector<std::string> arguments) {
        // The once-only flags and this server's port go after the caller's arguments, so each case
        // lists only its own options.
        arguments.insert(arguments.end(), {"--once", "-n", "-p", std::to_string(server.port())});
        return runReqwatch(arguments);
    }
    FakeCacheManager server;
};

const std::string summary =
    "\nActive connections: 4, active hosts: 3, average speed: 92.1 KB/s\n\n";

// Groups come largest first: by login, alice's 5550897 bytes, then the 300000 without a login,
// then bob's 100000. Sizes are whole KB of 1024, cut down: 5650097 / 1024 = 5517, shown as 5MB
// 397KB. By destination, Video.Example:443 joins video.example, so the host is matched without
// case or port, and pool 0 shows as (none).
TEST_F(GroupedReport, GroupsByLoginDestinationAndPool) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"--group-by", "login"},
         summary +
             "  Login: alice (requests: 2, clients: 1, size: 5MB 300KB, average speed: 72.5 "
             "KB/s)\n"
             "    192.168.0.10: http://video.example/a.mp4\n"
             "    192.168.0.10: http://news.example/\n\n"
             "  Login: (none) (requests: 1, clients: 1, size: 292KB, average speed: 9.8 KB/s)\n"
             "    192.168.0.12: http://news.example/\n\n"
             "  Login: bob (requests: 1, clients: 1, size: 97KB, average speed: 9.8 KB/s)\n"
             "    192.168.0.11: Video.Example:443\n\n\n"},
        {{"--group-by", "destination", "-d"},
         summary +
             "  Destination: video.example; Users: alice, bob (requests: 2, clients: 2, size: 5MB "
             "397KB, average speed: 82.0 KB/s)\n"
             "    192.168.0.10: http://video.example/a.mp4 (size: 5MB 300KB, user: alice, average "
             "speed: 72.3 KB/s)\n"
             "    192.168.0.11: Video.Example:443 (size: 97KB, user: bob, average speed: 9.8 "
             "KB/s)\n\n"
             "  Destination: news.example; User: alice (requests: 2, clients: 2, size: 293KB, "
             "average speed: 10.0 KB/s)\n"
             "    192.168.0.12: http://news.example/ (size: 292KB, average speed: 9.8 KB/s)\n"
             "    192.168.0.10: http://news.example/ (average speed: 0.3 KB/s)\n\n\n"},
        {{"--group-by", "pool", "-b"},
         summary +
             "  Delay pool: 1; Users: alice, bob (requests: 2, clients: 2, size: 5MB 397KB, "
             "average speed: 82.0 KB/s)\n"
             "  Delay pool: 2 (requests: 1, clients: 1, size: 292KB, average speed: 9.8 KB/s)\n"
             "  Delay pool: (none); User: alice (requests: 1, clients: 1, average speed: 0.3 "
             "KB/s)\n\n"},
        // --top counts groups as it counts clients.
        {{"--group-by", "login", "--top", "1", "-b"},
         summary + "  Login: alice (requests: 2, clients: 1, size: 5MB 300KB, average speed: 72.5 "
                   "KB/s)\n\n"},
        // The users filter picks clients; by login, the logins' groups too.
        {{"--group-by", "login", "-u", "BOB", "-b"},
         "\n  Login: bob (requests: 1, clients: 1, size: 97KB, average speed: 9.8 KB/s)\n\n"},
        {{"--group-by", "client", "-b"},
         summary +
             "  Host: 192.168.0.10; User: alice (sessions: 2, size: 5MB 300KB, average speed: "
             "72.5 KB/s)\n"
             "  Host: 192.168.0.12 (sessions: 1, size: 292KB, average speed: 9.8 KB/s)\n"
             "  Host: 192.168.0.11; User: bob (sessions: 1, size: 97KB, average speed: 9.8 "
             "KB/s)\n\n"},
    };
    // Every case must also leave standard error empty, so a grouping never adds a warning.
    for (const auto& item : cases) {
        const auto result = run(item.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, item.output) << ::testing::PrintToString(item.arguments);
    }
    // --group-by client is the report without it, byte for byte.
    EXPECT_EQ(run({"--group-by", "client"}).out, run({}).out);
}

// None of these expected outputs has the summary line, so any threshold or URL filter drops it,
// even when nothing matches.
TEST_F(GroupedReport, ThresholdsHideRequestsAndClientsShowWhatIsLeft) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    // Only the video request passes 50K: 5550097 bytes over 75.4 s is about 73600 bytes/s, and the
    // next fastest is about 10000.
    const Case cases[] = {
        // A first sample has no current speeds: the average ones count. What
        // is left is ordered anew, largest first.
        {{"--min-speed", "50K", "-b"},
         "\n  Host: 192.168.0.10; User: alice (sessions: 1, size: 5MB 300KB, average speed: "
         "72.3 KB/s)\n\n"},
        {{"--min-time", "10", "-b"},
         "\n  Host: 192.168.0.10; User: alice (sessions: 1, size: 5MB 300KB, average speed: "
         "72.3 KB/s)\n"
         "  Host: 192.168.0.12 (sessions: 1, size: 292KB, average speed: 9.8 KB/s)\n"
         "  Host: 192.168.0.11; User: bob (sessions: 1, size: 97KB, average speed: 9.8 KB/s)\n\n"},
        {{"--url", "^http://[a-z]+\\.example/$"},
         "\n  Host: 192.168.0.12 (size: 292KB, average speed: 9.8 KB/s)\n"
         "    http://news.example/\n\n"
         "  Host: 192.168.0.10; User: alice (average speed: 0.3 KB/s)\n"
         "    http://news.example/\n\n\n"},
        {{"--url", "video", "--group-by", "login", "-b"},
         "\n  Login: alice (requests: 1, clients: 1, size: 5MB 300KB, average speed: 72.3 KB/s)\n"
         "\n"},
        {{"--url", "nothing-matches"}, "\n\n"},
    };
    // The same page serves every case; only the arguments differ.
    for (const auto& item : cases) {
        const auto result = run(item.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, item.output) << ::testing::PrintToString(item.arguments);
    }
}

TEST_F(GroupedReport, AHostileExpressionIsAnsweredAtOnce) {
    // (a+)+$ over a long run of a's ended by a b: exponential for a
    // backtracking engine, one pass for this one.
    const std::string url = "http://h/" + std::string(20000, 'a') + "b";
    server.setReply(
        {cacheManagerReply(requestBlock("0x1", "10.0.0.1:5", url, "5000", "1") +
                           requestBlock("0x2", "10.0.0.2:5", "http://h/aaa", "5000", "1"))});
    const auto started = std::chrono::steady_clock::now();
    const auto result = run({"--url", "(a+)+$", "-b"});
    // The bound covers the whole process, start-up and fetch included; exponential backtracking
    // over 20000 a's would not finish within it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "\n  Host: 10.0.0.2 (sessions: 1, size: 4KB, average speed: 4.9 KB/s)\n\n");
}

// The expression is checked before any connection: exit status 1, nothing on standard output, and
// the engine's own message quoted.
TEST_F(GroupedReport, ABadExpressionIsRefusedWithTheEnginesMessage) {
    const auto result = run({"--url", "(video"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Invalid URL expression '(video': missing ): (video\n");
    EXPECT_EQ(server.connectionCount(), 0u);  // refused before any fetch
}

bool haveJq() {
    // An empty path means jq was not found on the search path.
    return !testsupport::findProgram("jq").empty();
}

// The input goes through a file in a temporary folder that lives until return. The filter sits
// inside single quotes, so it must not contain one, and -c prints each result on one line, which
// is why every expected value ends in a newline.
std::string jq(const std::string& filter, const std::string& input) {
    testsupport::TemporaryFolder folder;
    const std::string file = folder.writeFile("input.json", input);
    const auto result = runCommand({"sh", "-c", "jq -c '" + filter + "' < " + file});
    EXPECT_EQ(result.status, 0) << "jq " << filter << ": " << result.err;
    return result.out;
}

TEST_F(GroupedReport, JsonAddsTheGroupsAndFollowsTheThresholds) {
    if (!haveJq()) {
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    }
    const auto destinations = run({"--format", "json", "--group-by", "destination"});
    ASSERT_EQ(destinations.status, 0) << destinations.err;
    // A group's size is the sum of its requests: 5550097 + 100000 = 5650097 for video.example,
    // 300000 + 800 = 300800 for news.example.
    EXPECT_EQ(jq("[.groupBy, (.groups[] | [.key, .requestCount, .clientCount, .size, .logins, "
                 "[.requests[] | .client + \" \" + .uri]])]",
                 destinations.out),
              "[\"destination\",[\"video.example\",2,2,5650097,[\"alice\",\"bob\"],"
              "[\"192.168.0.10 http://video.example/a.mp4\",\"192.168.0.11 Video.Example:443\"]],"
              "[\"news.example\",2,2,300800,[\"alice\"],"
              "[\"192.168.0.12 http://news.example/\",\"192.168.0.10 http://news.example/\"]]]\n");
    // The clients stay as they are; pools have numbers, and null for none.
    EXPECT_EQ(jq("[.clients | length, (.[0].requests | length)]", destinations.out), "[3,2]\n");
    const auto pools = run({"--format", "json", "--group-by", "pool"});
    // Pool keys are numbers, ordered by size as in the report, and pool 0 becomes null.
    EXPECT_EQ(jq("[.groups[].key]", pools.out), "[1,2,null]\n");
    const auto logins = run({"--format", "json", "--group-by", "login"});
    // The "-" login becomes null, which sits between alice and bob because of its size.
    EXPECT_EQ(jq("[.groups[].key]", logins.out), "[\"alice\",null,\"bob\"]\n");
    // Thresholds thin the clients; without a grouping there are no groups.
    const auto slow = run({"--format", "json", "--min-time", "20"});
    // --min-time 20 keeps only the 75.4 s and 30.0 s requests; bob's 10.2 s and alice's 3.9 s one
    // drop out, and with no --group-by the groups field is null.
    EXPECT_EQ(jq("[.groups, [.clients[] | .address, [.requests[].id]]]", slow.out),
              "[null,[\"192.168.0.10\",[\"0x10\"],\"192.168.0.12\",[\"0x13\"]]]\n");
    // A first sample measures no 10 or 60 second speeds: none are given.
    EXPECT_EQ(jq("[.speed10s, .clients[0].speed60s, .clients[0].requests[0].speed10s]", slow.out),
              "[null,null,null]\n");
}

std::string pageWithSize(std::int64_t size, double elapsed) {
    return requestBlock("0x20", "10.0.0.5:4000", "http://big.example/file.iso",
                        std::to_string(size), std::to_string(elapsed), "carol", "0");
}

TEST(SmoothedSpeeds, ASeriesCarriesTheGrowthOverTheWindowsInJson) {
    if (!haveJq()) {
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    }
    // A burst after a quiet second: 0 bytes, then 300 000 at once.
    FakeCacheManager server;
    // Sizes 1000000, 1000000 and 1300000: no growth over the first interval, then 300000 bytes
    // over the second.
    server.setReplies({{cacheManagerReply(pageWithSize(1000000, 50))},
                       {cacheManagerReply(pageWithSize(1000000, 51))},
                       {cacheManagerReply(pageWithSize(1300000, 52))}});
    const auto result = runReqwatch({"--once", "-n", "--format", "json", "--samples", "3", "-r",
                                     "1", "-p", std::to_string(server.port())});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string values =
        jq("[.interval, .currentSpeed, .speed10s, .speed60s, .clients[0].speed10s, "
           ".clients[0].requests[0].speed60s]",
           result.out);
    // The first line has none; each later one the growth since the first
    // sample (within ten seconds, all that has been seen) over the time since.
    const std::regex line(
        "\\[null,null,null,null,null,null\\]\n"
        "\\[([0-9.]+),0,0,0,0,0\\]\n"
        "\\[([0-9.]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+)\\]\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(values, match, line)) << values;
    // Intervals in milliseconds rounded to the nearest, e.g. 1.0004 s gives 1000.
    const auto first = static_cast<std::int64_t>(std::stod(match[1]) * 1000 + 0.5);
    const auto second = static_cast<std::int64_t>(std::stod(match[2]) * 1000 + 0.5);
    // The current speed counts only the last interval: 300000 bytes over 1000 ms is 300000
    // bytes/s.
    EXPECT_EQ(std::stoll(match[3]), 300000 * 1000 / second);
    // Both windows still hold every sample, so they share the growth over both intervals: 300000 *
    // 1000 / 2000 = 150000 bytes/s.
    const std::int64_t steady = 300000 * 1000 / (first + second);
    // Groups 4 to 7 are the total 10 and 60 second speeds, the client's 10 second speed and the
    // request's 60 second speed, so all four must equal the same value.
    for (int i = 4; i <= 7; ++i) {
        EXPECT_EQ(std::stoll(match[i]), steady) << i;
    }
}

}  // namespace
}  // namespace reqwatch
