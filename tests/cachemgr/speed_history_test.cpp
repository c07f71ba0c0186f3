// The speeds over the last 10 and 60 seconds and the speed trails, from
// pages replayed with a clock of the test's own.
#include "cachemgr/speed_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cachemgr/page_parsing.h"
#include "cachemgr/sample_statistics.h"
#include "support/page_text.h"

namespace reqwatch {
namespace {

using testsupport::requestBlock;

// One page of the series, taken `seconds` after the first.
struct Replay {
    SampleState state;
    ConnectionList sample;

    void take(const std::string& page, std::int64_t milliseconds, bool keep = true) {
        state.current.clear();
        parsePage(state, page);
        completeSample(state, {1800000000 + milliseconds / 1000, 5000000 + milliseconds}, keep);
        sample = state.current;
    }
    const UrlEntry& request(const std::string& id) const {
        for (const auto& connection : sample) {
            for (const auto& entry : connection.urls) {
                if (entry.id == id) {
                    return entry;
                }
            }
        }
        throw std::string("no request " + id);
    }
    const Connection& client(const std::string& peer) const {
        for (const auto& connection : sample) {
            if (connection.peer == peer) {
                return connection;
            }
        }
        throw std::string("no client " + peer);
    }
};

std::string block(const std::string& id, const std::string& client, std::int64_t size,
                  std::int64_t elapsed) {
    return requestBlock(id, client, "http://a.example/" + id, std::to_string(size),
                        std::to_string(elapsed) + ".5");
}

TEST(SpeedHistory, ABurstyRequestGetsTheSteadyRateItsGrowthImplies) {
    // 50 KB/s written in bursts: 256 000 bytes every fifth second, nothing
    // in between, sampled every second. The current speed jumps between 0
    // and 250 KB/s; the windows see 51 200 bytes a second throughout.
    Replay replay;
    for (std::int64_t second = 0; second <= 70; ++second) {
        const std::int64_t size = 1000 + 256000 * (second / 5);
        replay.take(block("0x1", "10.0.0.1:5000", size, 100 + second) +
                        block("0x2", "10.0.0.2:5000", 7000 * second + 5, 100 + second),
                    second * 1000);
        const UrlEntry& bursty = replay.request("0x1");
        if (second == 0) {
            EXPECT_FALSE(replay.state.smoothedSpeedsKnown);
            EXPECT_EQ(bursty.speed10s, 0);
            continue;
        }
        ASSERT_TRUE(replay.state.smoothedSpeedsKnown);
        EXPECT_THAT(bursty.currentSpeed, ::testing::AnyOf(0, 256000)) << second;
        // While less than a window has been seen: all of it.
        const std::int64_t seen10 = std::min<std::int64_t>(second, 10);
        const std::int64_t seen60 = std::min<std::int64_t>(second, 60);
        const auto growth = [&](std::int64_t seen) {
            return 256000 * (second / 5) - 256000 * ((second - seen) / 5);
        };
        EXPECT_EQ(bursty.speed10s, growth(seen10) / seen10) << second;
        EXPECT_EQ(bursty.speed60s, growth(seen60) / seen60) << second;
        if (second >= 10) {
            EXPECT_EQ(bursty.speed10s, 51200) << second;
        }
        if (second >= 60) {
            EXPECT_EQ(bursty.speed60s, 51200) << second;
        }
        EXPECT_EQ(replay.request("0x2").speed10s, 7000);
        EXPECT_EQ(replay.client("10.0.0.1").speed10s, bursty.speed10s);
        EXPECT_EQ(replay.state.totalSpeed10s, bursty.speed10s + 7000);
        EXPECT_EQ(replay.state.totalSpeed60s, bursty.speed60s + 7000);
    }
    // A minute at one sample a second, and one more: no more is kept.
    EXPECT_LE(replay.state.history.keptSamples(), 61u);
}

TEST(SpeedHistory, TheBaseIsTheSampleNearestToTheWindowStart) {
    // Samples every 3 s: the 10 s window reaches back to the sample 9 s ago
    // (nearer than 12 s), and the speed is the growth over those 9 s.
    Replay replay;
    for (std::int64_t second = 0; second <= 30; second += 3) {
        replay.take(block("0x1", "10.0.0.1:5000", 1000 * second * second, 100 + second),
                    second * 1000);
    }
    EXPECT_EQ(replay.request("0x1").speed10s, (1000 * 30 * 30 - 1000 * 21 * 21) / 9);
    // Uneven gaps: 15 s ago is nearer to 10 s ago than now is.
    Replay sparse;
    sparse.take(block("0x1", "10.0.0.1:5000", 0, 10), 0);
    sparse.take(block("0x1", "10.0.0.1:5000", 300000, 25), 15000);
    EXPECT_EQ(sparse.request("0x1").speed10s, 20000);
}

TEST(SpeedHistory, NewRequestsAndRequestsFirstSeenLate) {
    Replay replay;
    replay.take(block("0x1", "10.0.0.1:5000", 0, 50), 0);
    replay.take(block("0x1", "10.0.0.1:5000", 40000, 54), 4000);
    // 0x2 began 3 s ago, inside both windows: all of its bytes over its
    // running time. 0x3 has run for 200 s but was not in the page before
    // (the base sample lacks it): its growth since it was first seen.
    replay.take(block("0x1", "10.0.0.1:5000", 80000, 58) + block("0x2", "10.0.0.1:5001", 9000, 3) +
                    block("0x3", "10.0.0.1:5002", 500000, 200),
                8000);
    EXPECT_EQ(replay.request("0x1").speed10s, 10000);
    EXPECT_EQ(replay.request("0x2").speed10s, 3000);
    EXPECT_EQ(replay.request("0x3").speed10s, 0);  // first seen now: nothing measured yet
    replay.take(block("0x1", "10.0.0.1:5000", 120000, 62) +
                    block("0x2", "10.0.0.1:5001", 15000, 7) +
                    block("0x3", "10.0.0.1:5002", 560000, 204),
                12000);
    // The window starts 2 s after the first sample and 2 s before the
    // second: of two samples as near, the older one is the base.
    EXPECT_EQ(replay.request("0x1").speed10s, 120000 / 12);
    EXPECT_EQ(replay.request("0x2").speed10s, 15000 / 7);
    EXPECT_EQ(replay.request("0x3").speed10s, 60000 / 4);
    EXPECT_EQ(replay.client("10.0.0.1").speed10s, 10000 + 15000 / 7 + 15000);
    // A request that ends leaves the client's speeds with it.
    replay.take(block("0x2", "10.0.0.1:5001", 21000, 11), 16000);
    EXPECT_EQ(replay.client("10.0.0.1").speed10s, replay.request("0x2").speed10s);
}

TEST(SpeedHistory, AnIdGivenToALaterRequestStartsAfresh) {
    Replay replay;
    replay.take(block("0x1", "10.0.0.1:5000", 900000, 90), 0);
    replay.take(block("0x1", "10.0.0.1:5000", 1000000, 92), 2000);
    // The proxy reused the id for a request that began a second ago.
    replay.take(block("0x1", "10.0.0.1:5000", 4000, 1), 4000);
    EXPECT_EQ(replay.request("0x1").speed10s, 4000);
    EXPECT_EQ(replay.request("0x1").speed60s, 4000);
}

TEST(SpeedHistory, TrailsHoldTheCurrentSpeedOverTheLastMinute) {
    // Quiet for 30 s, then 6000 bytes a second.
    Replay replay;
    std::int64_t size = 0;
    for (std::int64_t second = 0; second <= 60; second += 2) {
        size += second > 30 ? 12000 : 0;
        replay.take(block("0x1", "10.0.0.1:5000", size + 1, 100 + second), second * 1000);
    }
    const auto& trail = replay.client("10.0.0.1").trail.speeds;
    EXPECT_FLOAT_EQ(trail.front(), 0);
    EXPECT_FLOAT_EQ(trail[9], 0);  // 27 s to 30 s ago
    EXPECT_FLOAT_EQ(trail[11], 6000);
    EXPECT_FLOAT_EQ(trail.back(), 6000);
}

TEST(SpeedHistory, GrowthIsExactForSizesOfAnyLength) {
    // Five bytes of each size are kept: across 2^40 and far above it the
    // growth is still exact.
    for (const std::int64_t start :
         {(std::int64_t{1} << 40) - 1000, std::int64_t{5} << 42, std::int64_t{1} << 62}) {
        Replay replay;
        replay.take(block("0x1", "10.0.0.1:5000", start, 500), 0);
        replay.take(block("0x1", "10.0.0.1:5000", start + 2000000, 502), 2000);
        EXPECT_EQ(replay.request("0x1").speed10s, 1000000) << start;
        EXPECT_EQ(replay.request("0x1").speed60s, 1000000) << start;
    }
}

TEST(SpeedHistory, ASingleReportKeepsNothingAndMeasuresNothing) {
    Replay replay;
    replay.take(block("0x1", "10.0.0.1:5000", 5000, 5), 0, false);
    EXPECT_FALSE(replay.state.smoothedSpeedsKnown);
    EXPECT_EQ(replay.state.history.keptSamples(), 0u);
    EXPECT_LT(replay.state.history.memoryBytes(), 1024u);
}

TEST(SpeedHistory, FiveThousandClientsOverAMinuteTakeAFewMegabytes) {
    SpeedHistory history;
    ConnectionList sample(5000);
    std::vector<std::string> ids(5000);
    for (std::size_t i = 0; i < sample.size(); ++i) {
        sample[i].peer = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        ids[i] = "0x7f0000" + std::to_string(100000 + i);
        sample[i].urls.resize(1);
        sample[i].urls[0].id = ids[i];
        sample[i].urls[0].elapsed = 1000;
    }
    for (std::int64_t second = 0; second < 120; ++second) {
        for (auto& connection : sample) {
            connection.urls[0].size += 1000;
            connection.urls[0].elapsed += 1;
            connection.currentSpeed = 1000;
        }
        history.apply(sample, second * 1000, 5000000, true);
    }
    EXPECT_EQ(sample[77].speed60s, 1000);
    EXPECT_LE(history.keptSamples(), 61u);
    EXPECT_LT(history.memoryBytes(), 5u * 1024 * 1024) << history.memoryBytes();
}

}  // namespace
}  // namespace reqwatch
