// The recent past of one proxy's requests: what the speeds over the last 10
// and 60 seconds, the clients' speed trails and the total speed graph are
// measured from.
//
// A smoothed speed is the growth of a request over the window, not a mean of
// current speeds, so that a proxy that writes in bursts (nothing for a few
// samples, then megabytes at once) shows the steady rate the growth implies.
// For a window of W seconds the base is the kept sample nearest to W seconds
// ago (the oldest one while less than W seconds have been seen), and a
// request's speed is
//   - its bytes now minus its bytes in the base sample, over the time between
//     the two, when the base sample holds it;
//   - all of its bytes over its running time (at least a second), when it
//     began after the base sample;
//   - its bytes now minus its bytes when it was first seen, over the time
//     since then, when it is older than the base sample but was first seen
//     after it (none when first seen now).
// A client's, a group's and the proxy's smoothed speeds are the sums of their
// requests', so that a request that ends leaves them when it does.
//
// What is kept: for each sample of the last minute its time and, per request
// and per client present, one size (5 bytes) and one current speed (4
// bytes); per live request its id, when and how large it was first seen; the
// proxy's total current speed for the last five minutes. Nothing of the
// requests' texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/flat_text_index.h"

namespace reqwatch {

struct Connection;
using ConnectionList = std::vector<Connection>;

// The proxy's total current speed at one sample.
struct SpeedPoint {
    std::int64_t milliseconds = 0;  // monotonic time of the sample
    std::int64_t speed = 0;         // bytes per second since the sample before
};

// The sums of one sample's smoothed speeds.
struct SmoothedTotals {
    std::int64_t speed10s = 0;
    std::int64_t speed60s = 0;
    bool known = false;  // false in a first sample: nothing to measure against
};

class SpeedHistory {
  public:
    static constexpr std::int64_t shortWindowMilliseconds = 10000;
    static constexpr std::int64_t longWindowMilliseconds = 60000;
    // How far back the total speed series goes.
    static constexpr std::int64_t seriesMilliseconds = 300000;
    // More samples than a minute holds at one a second: a bound whatever
    // the clock does.
    static constexpr std::size_t maxColumns = 128;

    // Works out the 10 and 60 second speeds of every request of a completed
    // sample taken at `nowMilliseconds` (monotonic), sums them per client,
    // fills in the clients' speed trails when `trails` is set, and keeps the
    // sample for the ones to come when `keep` is set. `totalCurrentSpeed` is
    // the sample's sum of current speeds, for the series.
    SmoothedTotals apply(ConnectionList& sample, std::int64_t nowMilliseconds,
                         std::int64_t totalCurrentSpeed, bool keep, bool trails = true);

    // The total current speed of the samples of the last five minutes,
    // oldest first.
    const std::deque<SpeedPoint>& totalSeries() const { return series_; }

    // Bytes held, for the memory figures.
    std::size_t memoryBytes() const;
    std::size_t keptSamples() const { return columns_.size(); }

  private:
    // A sample as the windows need it. A request's size is kept in its low
    // 40 bits, five bytes: growth over a minute never comes near 2^40 bytes,
    // so the difference of two of them modulo 2^40 is the growth exactly.
    // A slot holds a size in every sample from the one that gave it to its
    // request on (a request missing from a sample loses its slot).
    struct Column {
        std::int64_t milliseconds = 0;
        std::uint64_t number = 0;
        std::vector<std::uint32_t> sizesLow;  // by request slot
        std::vector<std::uint8_t> sizesHigh;
        std::vector<float> speeds;  // by client slot; current speeds
    };
    struct RequestSlot {
        std::string id;
        std::int32_t worker = 0;
        std::uint64_t since = 0;  // the sample that first held it
        std::uint64_t seen = 0;   // the last sample that held it
        std::int64_t firstMilliseconds = 0;
        std::int64_t firstSize = 0;
        std::int64_t startMilliseconds = 0;  // when it began, from its running time
        std::int64_t lastSize = 0;
    };
    struct ClientSlot {
        std::string peer;
        std::uint64_t since = 0;
        std::uint64_t seen = 0;
    };
    struct Window {
        const Column* base = nullptr;
        std::int64_t milliseconds = 0;  // from the base sample to now
    };

    Window windowOf(std::int64_t length, std::int64_t now) const;
    std::uint32_t requestSlot(std::string_view id, std::int32_t worker, std::int64_t size,
                              std::int64_t elapsed, std::int64_t now);
    std::uint32_t clientSlot(std::string_view peer);
    // The request's growth since the column, or -1 when the column holds
    // nothing of it.
    std::int64_t growthSince(const Column& column, std::uint32_t slot, std::int64_t size) const;
    std::int64_t speedOver(const Window& window, std::uint32_t slot, std::int64_t size,
                           std::int64_t elapsed, std::int64_t now) const;
    void fillTrail(Connection& connection, std::uint32_t slot, std::int64_t now) const;
    void forgetUnseen();

    std::uint64_t number_ = 0;  // of the sample being applied
    std::deque<Column> columns_;
    std::vector<Column> spare_;  // dropped columns, whose memory is used again
    std::vector<RequestSlot> requests_;
    std::vector<std::uint32_t> freeRequests_;
    FlatTextIndex requestIndex_;      // live request slots by id and worker
    FlatTextIndex nextRequestIndex_;  // built while a sample is applied
    std::vector<ClientSlot> clients_;
    std::vector<std::uint32_t> freeClients_;
    FlatTextIndex clientIndex_;
    FlatTextIndex nextClientIndex_;
    std::deque<SpeedPoint> series_;
};

}  // namespace reqwatch
