/*
 * Turns a parsed sample into its final numbers and trims it into the reference that the next fetch
 * compares against. completeSample works out each request's average and current speed and adds
 * them into connection and sample totals with saturating sums. It then has the SpeedHistory derive
 * the 10 and 60 second speeds, orders the connections, and either keeps a reduced copy in previous
 * through keepAsReference or drops the reference. The sample's times are recorded last, because
 * this pass measures current speeds from the times the last pass left.
 */
#include "cachemgr/sample_statistics.h"

#include <algorithm>
#include <limits>

#include "common/saturating.h"
#include "select/sort_orders.h"

namespace reqwatch {

void keepAsReference(SampleState& state) {
    // The next fetch reads only ids and sizes of this sample: keep every
    // record and number, but not the texts of the requests.
    // The ids go to an arena of their own, so that the sample's texts are
    // not kept alive by the reference.
    auto ids = std::make_shared<TextArena>();
    // The old reference is dropped in full; its id arena goes once no remaining copy of its
    // connections holds it.
    state.previous.clear();
    state.previous.reserve(state.current.size());
    for (const auto& connection : state.current) {
        Connection& kept = state.previous.emplace_back();
        // All kept connections share the one arena, so every id lives as long as any of them.
        kept.texts = ids;
        kept.peer = connection.peer;
        kept.size = connection.size;
        kept.maxTime = connection.maxTime;
        kept.averageSpeed = connection.averageSpeed;
        kept.currentSpeed = connection.currentSpeed;
        kept.urls.reserve(connection.urls.size());
        for (const auto& entry : connection.urls) {
            UrlEntry& reference = kept.urls.emplace_back();
            reference.id = ids->store(entry.id);
            reference.worker = entry.worker;
            reference.position = entry.position;
            reference.count = entry.count;
            reference.previousSize = entry.previousSize;
            reference.size = entry.size;
            reference.elapsed = entry.elapsed;
            reference.averageSpeed = entry.averageSpeed;
            reference.currentSpeed = entry.currentSpeed;
            reference.delayPool = entry.delayPool;
        }
    }
}

namespace {

// A 128-bit product holds bytes * 1000 for any 64-bit byte count, so the multiplication cannot
// overflow before the division.
__extension__ using WideInteger = __int128;

}  // namespace

std::int64_t bytesPerSecond(std::int64_t bytes, std::int64_t milliseconds) {
    // A span under 1 ms counts as 1 ms, so 0 or a negative span never divides by zero: 5000 bytes
    // over 2500 ms gives 2000, and over 0 ms gives 5,000,000.
    const WideInteger perSecond =
        static_cast<WideInteger>(bytes) * 1000 / (milliseconds < 1 ? 1 : milliseconds);
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    // Quotients beyond the 64-bit range are clamped to its ends.
    return perSecond > largest    ? largest
           : perSecond < smallest ? smallest
                                  : static_cast<std::int64_t>(perSecond);
}

void completeSample(SampleState& state, SampleInstant now, bool keepReference) {
    state.totalAverageSpeed = 0;
    state.totalCurrentSpeed = 0;
    // The span since the last completed sample; it is used only when sampleTime shows that there
    // was one.
    const std::int64_t milliseconds = now.steadyMilliseconds - state.sampleMilliseconds;
    for (auto& connection : state.current) {
        sortUrlsBySize(connection.urls);
        const auto entries = static_cast<std::int64_t>(connection.urls.size());
        // Summed in 64 bits and capped at INT32_MAX, so a huge sample cannot wrap the count.
        state.requestCount = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::numeric_limits<std::int32_t>::max(), state.requestCount + entries));
        for (auto& entry : connection.urls) {
            // A request with no bytes or no running time gets an average of 0 instead of a
            // division by zero.
            if (entry.size == 0 || entry.elapsed == 0) {
                entry.averageSpeed = 0;
            } else if (entry.elapsed == -1 &&
                       entry.size == std::numeric_limits<std::int64_t>::min()) {
                // The one quotient that overflows.
                entry.averageSpeed = std::numeric_limits<std::int64_t>::max();
            } else {
                // Truncating division: 10,000 bytes over 3 s gives 3333 bytes per second.
                entry.averageSpeed = entry.size / entry.elapsed;
            }
            connection.averageSpeed = saturatingAdd(connection.averageSpeed, entry.averageSpeed);
            state.totalAverageSpeed = saturatingAdd(state.totalAverageSpeed, entry.averageSpeed);
            // A current speed needs real growth since an earlier sample: previousSize 4000 and
            // size 10000, 2000 ms apart, give 3000 bytes per second; a request that did not grow
            // adds nothing to the sums.
            if (entry.size != 0 && entry.previousSize != 0 && entry.size > entry.previousSize &&
                state.sampleTime != 0) {
                entry.currentSpeed = bytesPerSecond(
                    saturatingSubtract(entry.size, entry.previousSize), milliseconds);
                connection.currentSpeed =
                    saturatingAdd(connection.currentSpeed, entry.currentSpeed);
                state.totalCurrentSpeed =
                    saturatingAdd(state.totalCurrentSpeed, entry.currentSpeed);
            }
        }
    }
    // The history works on the connections in parse order and sets speed10s and speed60s on every
    // request and connection.
    const SmoothedTotals smoothed = state.history.apply(state.current, now.steadyMilliseconds,
                                                        state.totalCurrentSpeed, keepReference);
    state.totalSpeed10s = smoothed.speed10s;
    state.totalSpeed60s = smoothed.speed60s;
    state.smoothedSpeedsKnown = smoothed.known;
    // Connections are ordered only now; the requests within each were ordered in the loop above.
    std::sort(state.current.begin(), state.current.end(), compareBySize);
    if (keepReference) {
        keepAsReference(state);
    } else {
        state.previous.clear();
    }
    // Recorded last, because the speeds above had to be measured from the previous sample's times.
    state.sampleTime = now.wallSeconds;
    state.sampleMilliseconds = now.steadyMilliseconds;
}

}  // namespace reqwatch
