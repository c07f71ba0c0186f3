/*
 * Tests how requests are kept or dropped by speed, running time and URL expression, how
 * applyThresholds trims clients down to their passing requests and recomputes their totals, and
 * how compileUrlPattern reports bad expressions and handles one that backtracking engines stall
 * on. Each request comes from the request helper, and each threshold case is a fresh Options
 * handed to passesThresholds.
 */
#include "select/request_thresholds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "select/url_pattern.h"
#include "support/kept_text.h"

namespace reqwatch {
namespace {

// Builds a one-request UrlEntry whose id and uri both hold the URI text, and whose user defaults
// to the empty string.
UrlEntry request(const std::string& uri, std::int64_t current, std::int64_t average,
                 std::int64_t elapsed, const std::string& user = "") {
    UrlEntry entry;
    entry.id = testsupport::keep(uri);
    entry.uri = testsupport::keep(uri);
    entry.count = 1;
    // The size is made consistent with the average speed, e.g. 1000 B/s over 5 s gives 5000, the
    // figure the client totals below add up.
    entry.size = average * elapsed;
    entry.elapsed = elapsed;
    entry.averageSpeed = average;
    entry.currentSpeed = current;
    entry.user = testsupport::keep(user);
    return entry;
}

TEST(RequestThresholds, SpeedTimeAndUrl) {
    struct Case {
        std::int64_t minSpeed;
        std::int64_t minTime;
        std::string url;
        bool known;
        bool passes;
    };
    // The request: current 60 000 B/s, average 20 000 B/s, 30 s running.
    const UrlEntry entry = request("http://cdn.example/video/1.mp4", 60000, 20000, 30);
    // Against current 60000 and elapsed 30: minSpeed 51200 passes and 61440 fails, minTime 30
    // passes and 31 fails, so an elapsed time equal to the minimum passes; an empty expression
    // sets no URL filter, and the others match anywhere in the URI unless anchored.
    const Case cases[] = {
        {0, 0, "", true, true},
        {51200, 0, "", true, true},
        {61440, 0, "", true, false},
        {51200, 0, "", false, false},  // a first sample: the average speed stands in
        {0, 30, "", true, true},
        {0, 31, "", true, false},
        {0, 0, "video/[0-9]+\\.mp4$", true, true},
        {0, 0, "^http://cdn", true, true},
        {0, 0, "\\.iso$", true, false},
        {0, 0, "VIDEO", true, false},  // case counts
    };
    for (const auto& item : cases) {
        Options options;
        options.minSpeed = item.minSpeed;
        options.minTime = item.minTime;
        options.urlPattern = compileUrlPattern(item.url);
        // The streamed fields name the failing case, since every case runs in the one loop.
        EXPECT_EQ(passesThresholds(entry, options, item.known), item.passes)
            << item.minSpeed << " " << item.minTime << " " << item.url;
    }
}

// With minSpeed 50000, quick keeps its requests at 90000, 80000 and 70000 B/s and loses dave's at
// 10 B/s, while idle's only request at 5 B/s fails, so idle leaves the list.
TEST(RequestThresholds, ClientsShowWhatIsLeftOfThem) {
    Connection quick;
    quick.peer = "10.0.0.1";
    quick.urls = {request("http://a/1", 90000, 1000, 5, "carol"),
                  request("http://a/2", 10, 1000, 500, "dave"),
                  request("http://a/3", 80000, 2000, 9, "erin"),
                  request("http://a/4", 70000, 2000, 9, "carol")};
    quick.users = {"dave", "carol", "erin"};
    quick.size = 999;
    Connection idle;
    idle.peer = "10.0.0.2";
    idle.urls = {request("http://b/1", 5, 5, 1)};
    ConnectionList list{quick, idle};
    Options options;
    options.minSpeed = 50000;
    applyThresholds(list, options, true);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].urls.size(), 3u);
    // The kept sizes are 1000*5, 2000*9 and 2000*9; the current speeds sum to 90000+80000+70000 =
    // 240000, and the longest elapsed is 9.
    EXPECT_EQ(list[0].size, 5000 + 18000 + 18000);
    EXPECT_EQ(list[0].currentSpeed, 240000);
    EXPECT_EQ(list[0].maxTime, 9);
    EXPECT_EQ(list[0].users, (StringList{"carol", "erin"}));  // in the page's order
    // Without thresholds nothing is touched, not even wrong totals.
    ConnectionList untouched{quick};
    applyThresholds(untouched, Options{}, true);
    EXPECT_EQ(untouched[0].size, 999);
}

// compileUrlPattern reports failure by throwing a std::string; control characters are refused with
// their own message before the engine sees the expression.
TEST(UrlPattern, BadExpressionsGetTheEnginesOwnMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"(a", "Invalid URL expression '(a': missing ): (a"},
        {"[z-a]", "Invalid URL expression '[z-a]': invalid character class range: z-a"},
        {"a{1001}", "Invalid URL expression 'a{1001}': invalid repetition size: {1001}"},
        // A control byte would break the settings file's line and the terminal.
        {"video\nhost = evil",
         "Invalid URL expression: it holds a control character; write it as "
         "an escape (\\t, \\n, \\x1b)"},
        {"\x1b[2J",
         "Invalid URL expression: it holds a control character; write it as an escape "
         "(\\t, \\n, \\x1b)"},
    };
    for (const auto& [expression, message] : cases) {
        try {
            compileUrlPattern(expression);
            ADD_FAILURE() << expression << " was taken";
        } catch (const std::string& text) {
            EXPECT_EQ(text, message);
        }
    }
    // An empty expression compiles to no pattern at all, which the threshold cases treat as no URL
    // filter.
    EXPECT_EQ(compileUrlPattern(""), nullptr);
}

TEST(UrlPattern, AnExpressionThatBacktrackingEnginesNeverFinishIsAnsweredAtOnce) {
    // (a+)+$ against a's followed by a b takes a backtracking engine 2^n
    // steps; this one reads the URL once.
    const auto pattern = compileUrlPattern("(a+)+$");
    // The URL ends in 'b', so $ after the a's cannot match; the same URL without its last byte
    // ends in a's and matches.
    const std::string url = "http://h/" + std::string(100000, 'a') + "b";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(pattern->matches(url));
    EXPECT_TRUE(pattern->matches(url.substr(0, url.size() - 1)));
    // Five seconds bounds both matches; a run of 2^100000 steps would never get there.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace reqwatch
