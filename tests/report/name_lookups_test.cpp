// Host name lookups of the once-only run through the real executable, in a
// private network namespace whose resolver never answers: only the names of
// its own hosts file come, and no query leaves the machine.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "support/fake_cache_manager.h"
#include "support/isolated_run.h"
#include "support/page_text.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::cacheManagerReply;
using testsupport::IsolatedRun;
using testsupport::requestBlock;
using testsupport::runIsolated;

// One request for each of `clients` addresses, the larger first: 10.0.0.1,
// 10.0.0.2, ... 10.0.19.136 for 5 000.
std::string manyClientPage(int clients) {
    std::string page;
    page.reserve(static_cast<std::size_t>(clients) * 200);
    for (int i = 0; i < clients; ++i) {
        const std::string address =
            "10.0." + std::to_string((i + 1) / 256) + "." + std::to_string((i + 1) % 256);
        page += requestBlock("0x" + std::to_string(i), address + ":40000",
                             "http://site/" + std::to_string(i), std::to_string(10000000 - i * 100),
                             "10.0");
    }
    return page;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class NameLookups : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = testsupport::isolationUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        silent.silentResolver = true;
        // The two busiest clients have names in the hosts file; the name
        // server is asked for the others and never answers.
        silent.hostsFile =
            "127.0.0.1 localhost\n10.0.0.1 first.example.org\n10.0.0.2 second.example.org\n";
        silent.replies = {cacheManagerReply(manyClientPage(5000))};
    }

    IsolatedRun silent;
};

TEST_F(NameLookups, ASilentResolverCostsTheOnceOnlyRunItsBudgetAndNoMore) {
    const auto result = runIsolated(silent, {"--once", "-b"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::cout << "the once-only run took " << result.programTime.count() << " ms\n";
    // It waited for the names, two seconds by default, and not a second more.
    EXPECT_GE(result.programTime, 2000ms);
    EXPECT_LT(result.programTime, 3000ms);
    EXPECT_EQ(count(result.out, "\n  Host: "), 5000u);
    const std::string head = result.out.substr(0, 400);  // the busiest clients
    EXPECT_THAT(head, HasSubstr("\n  Host: first [10.0.0.1] (sessions: 1, "));
    EXPECT_THAT(head, HasSubstr("\n  Host: second [10.0.0.2] (sessions: 1, "));
    // The rest by address.
    EXPECT_THAT(head, HasSubstr("\n  Host: 10.0.0.3 (sessions: 1, "));
    const std::string tail =
        result.out.substr(result.out.size() - std::min<std::size_t>(result.out.size(), 120));
    EXPECT_THAT(tail, HasSubstr("\n  Host: 10.0.19.136 (sessions: 1, "));
    EXPECT_EQ(count(result.out, " ["), 2u);

    // Its own budget, and names only for the clients shown.
    const auto json =
        runIsolated(silent, {"--once", "--format", "json", "--top", "3", "--lookup-timeout", "1"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_GE(json.programTime, 1000ms);
    EXPECT_LT(json.programTime, 2000ms);
    EXPECT_EQ(count(json.out, "\"hostName\":"), 3u);
    EXPECT_THAT(json.out, HasSubstr("\"address\":\"10.0.0.1\",\"hostName\":\"first.example.org\""));
    EXPECT_THAT(json.out, HasSubstr("\"address\":\"10.0.0.3\",\"hostName\":\"10.0.0.3\""));

    // In OpenMetrics, the names of the clients the metrics show, and only those.
    const auto metrics = runIsolated(
        silent, {"--once", "--format", "openmetrics", "--top", "3", "--lookup-timeout", "1"});
    EXPECT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_GE(metrics.programTime, 1000ms);
    EXPECT_LT(metrics.programTime, 2000ms);
    EXPECT_EQ(count(metrics.out, "reqwatch_client_info{"), 3u) << metrics.out;
    EXPECT_THAT(metrics.out,
                HasSubstr("client=\"10.0.0.1\",host_name=\"first.example.org\",logins="));
    EXPECT_THAT(metrics.out, HasSubstr("client=\"10.0.0.3\",host_name=\"10.0.0.3\",logins="));
}

TEST_F(NameLookups, ASeriesEndsWithinASecondOfASignalWhileLookupsStall) {
    for (const int signal : {SIGINT, SIGTERM}) {
        // The first sample waits up to 30 s for its names when the signal
        // comes: the wait ends at once, and so does the series, with the
        // sample under way left out.
        silent.signal = signal;
        silent.signalAfter = 1500ms;
        const auto result = runIsolated(
            silent, {"--once", "-b", "--samples", "0", "-r", "1", "--lookup-timeout", "30"});
        EXPECT_EQ(result.status, 0) << signal << ": " << result.err;
        std::cout << "ended " << result.afterSignal.count() << " ms after signal " << signal
                  << "\n";
        EXPECT_GE(result.afterSignal, 0ms) << signal;
        EXPECT_LT(result.afterSignal, 1000ms) << signal;
        EXPECT_EQ(result.out, "") << signal;
    }
}

TEST_F(NameLookups, IPv6ClientsAreNamedTooAndKeepTheirBrackets) {
    IsolatedRun isolated;
    isolated.hostsFile = "127.0.0.1 localhost\n2001:db8::5 ws6.example.org\n";
    isolated.replies = {
        cacheManagerReply(requestBlock("0x1", "[2001:db8::5]:5000", "http://a/", "5000", "1") +
                          requestBlock("0x2", "[::ffff:10.9.9.9]:5000", "http://b/", "4000", "1"))};
    const auto result = runIsolated(isolated, {"--once", "-b"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("\n  Host: ws6 [2001:db8::5] (sessions: 1, "));
    // No name, and a dotted address inside: shown whole.
    EXPECT_THAT(result.out, HasSubstr("\n  Host: [::ffff:10.9.9.9] (sessions: 1, "));
}

}  // namespace
}  // namespace reqwatch
