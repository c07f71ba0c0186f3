// The per-proxy state of the metrics between fetches: counters that add
// each request's growth, the last minute's bytes per client, the stable
// choice of the clients shown, and forgetting idle clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cachemgr/traffic_ledger.h"

namespace reqwatch {
namespace {

struct Request {
    std::string client;
    std::string id;
    std::int64_t size;
    std::int64_t previousSize = 0;  // as the fetch matched it with the previous sample
    std::string uri = "http://origin/file";
};

ConnectionList sample(const std::vector<Request>& requests) {
    static std::vector<std::string> keep;  // the views below outlive the call
    ConnectionList list;
    for (const auto& request : requests) {
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const Connection& c) { return c.peer == request.client; });
        if (found == list.end()) {
            list.emplace_back().peer = request.client;
            found = list.end() - 1;
        }
        keep.push_back(request.uri);
        UrlEntry entry;
        entry.id = request.id;
        entry.uri = keep.back();
        entry.size = request.size;
        entry.previousSize = request.previousSize;
        found->urls.push_back(entry);
    }
    return list;
}

TEST(TrafficLedger, CountersAddGrowthAndNewRequestsAndSkipThePageRequest) {
    struct Case {
        const char* name;
        bool firstCountsSizes;
        std::int64_t afterFirst;
        std::int64_t afterSecond;
    };
    // First sample: a 1000-byte and a 500-byte request, and the page
    // request of 10 000 000. Second: the first grew to 1500, the second has
    // gone, a new one of 300 came, and an id taken over by a smaller
    // request counts whole.
    const Case cases[] = {
        {"exporter: the first fetch sets the reference", false, 0, 500 + 300 + 40},
        {"once-only: counters start at the sizes", true, 1500, 1500 + 500 + 300 + 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficLedger ledger(c.firstCountsSizes);
        ledger.record(sample({{"10.0.0.1", "0x1", 1000},
                              {"10.0.0.2", "0x2", 500},
                              {"10.0.0.3", "0x3", 900},
                              {"10.0.0.9", "0x9", 10000000, 0,
                               "http://proxy:3128/squid-internal-mgr/active_requests"}}),
                      1000);
        EXPECT_EQ(ledger.sentBytes(), c.afterFirst + (c.firstCountsSizes ? 900 : 0));
        EXPECT_EQ(ledger.clientCount(), 3u) << "the page request makes no client";
        ledger.record(sample({{"10.0.0.1", "0x1", 1500, 1000},
                              {"10.0.0.2", "0x4", 300},
                              {"10.0.0.3", "0x3", 40, 900},
                              {"10.0.0.9", "0x9", 20000000, 10000000,
                               "cache_object://localhost/active_requests"}}),
                      2000);
        EXPECT_EQ(ledger.sentBytes(), c.afterSecond + (c.firstCountsSizes ? 900 : 0));
        EXPECT_EQ(ledger.clientSentBytes("10.0.0.1"), c.firstCountsSizes ? 1500 : 500);
        EXPECT_EQ(ledger.clientSentBytes("10.0.0.2"), c.firstCountsSizes ? 800 : 300);
        EXPECT_EQ(ledger.clientSentBytes("10.0.0.9"), 0);
    }
}

TEST(TrafficLedger, AnIdleClientIsForgottenAndItsMinuteRunsOut) {
    TrafficLedger ledger(false, 600000);
    ledger.record(sample({{"a", "1", 100}, {"b", "2", 100}}), 10000);
    ledger.record(sample({{"a", "1", 5100, 100}, {"b", "2", 200, 100}}), 20000);
    EXPECT_EQ(ledger.clientMinuteBytes("a"), 5000);
    // b keeps requests in flight; a has none from here on.
    for (std::int64_t t = 30000; t <= 70000; t += 10000) {
        ledger.record(sample({{"b", "2", 200, 200}}), t);
    }
    EXPECT_EQ(ledger.clientMinuteBytes("a"), 5000) << "within the minute";
    ledger.record(sample({{"b", "2", 200, 200}}), 90000);
    EXPECT_EQ(ledger.clientMinuteBytes("a"), 0) << "a minute later";
    EXPECT_EQ(ledger.clientSentBytes("a"), 5000) << "the counter stays while remembered";
    ledger.record(sample({{"b", "2", 200, 200}}), 20000 + 600000);
    EXPECT_EQ(ledger.clientCount(), 2u);
    ledger.record(sample({{"b", "2", 200, 200}}), 20001 + 600000);
    EXPECT_EQ(ledger.clientCount(), 1u) << "forgotten after ten idle minutes";
    EXPECT_EQ(ledger.clientSentBytes("a"), 0);
    EXPECT_EQ(ledger.sentBytes(), 5000 + 100) << "the proxy's counter keeps its bytes";
}

TEST(TrafficLedger, TheShownClientsAreStable) {
    TrafficLedger ledger;
    const auto addresses = [](const std::vector<TrafficLedger::Candidate>& candidates,
                              const std::vector<std::size_t>& chosen) {
        std::string text;
        for (const auto position : chosen) {
            text += std::string(candidates[position].address) + " ";
        }
        return text;
    };
    // First fetch: nothing sent yet, so bytes in flight rank, then addresses.
    ledger.record(sample({{"a", "1", 10}, {"b", "2", 50}, {"c", "3", 50}, {"d", "4", 5}}), 1000);
    std::vector<TrafficLedger::Candidate> candidates = {{"a", 10}, {"b", 50}, {"c", 50}, {"d", 5}};
    EXPECT_EQ(addresses(candidates, ledger.chooseShown(candidates, 2)), "b c ");
    // a sends 1000 bytes, b 900, c 0: a is clearly above c and takes its
    // place; b stays.
    ledger.record(
        sample({{"a", "1", 1010, 10}, {"b", "2", 950, 50}, {"c", "3", 50, 50}, {"d", "4", 5, 5}}),
        2000);
    candidates = {{"a", 1010}, {"b", 950}, {"c", 50}, {"d", 5}};
    EXPECT_EQ(addresses(candidates, ledger.chooseShown(candidates, 2)), "a b ");
    // d sends a little more than b over the minute (1000 against 900):
    // b is not clearly below the second best, so it stays.
    ledger.record(sample({{"a", "1", 3010, 1010},
                          {"b", "2", 950, 950},
                          {"c", "3", 50, 50},
                          {"d", "4", 1005, 5}}),
                  3000);
    candidates = {{"a", 3010}, {"b", 950}, {"c", 50}, {"d", 1005}};
    EXPECT_EQ(addresses(candidates, ledger.chooseShown(candidates, 2)), "a b ");
    // An idle second changes nothing.
    ledger.record(sample({{"a", "1", 3010, 3010},
                          {"b", "2", 950, 950},
                          {"c", "3", 50, 50},
                          {"d", "4", 1005, 1005}}),
                  4000);
    EXPECT_EQ(addresses(candidates, ledger.chooseShown(candidates, 2)), "a b ");
    // d pulls clearly ahead of b: it takes b's place.
    ledger.record(sample({{"a", "1", 3010, 3010},
                          {"b", "2", 950, 950},
                          {"c", "3", 50, 50},
                          {"d", "4", 9005, 1005}}),
                  5000);
    candidates = {{"a", 3010}, {"b", 950}, {"c", 50}, {"d", 9005}};
    EXPECT_EQ(addresses(candidates, ledger.chooseShown(candidates, 2)), "d a ");
    EXPECT_EQ(ledger.chooseShown(candidates, 0).size(), 0u);
    EXPECT_EQ(addresses(candidates, ledger.chooseShown(candidates, 10)), "d a b c ");
}

}  // namespace
}  // namespace reqwatch
