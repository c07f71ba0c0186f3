// What the metrics of one proxy carry from one fetch to the next: the bytes
// its requests sent (a counter for the proxy and one per client), each
// client's bytes over the last minute, and which clients the metrics show,
// so that the busiest clients keep their series from one fetch to the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cachemgr/records.h"

namespace reqwatch {

// Whether a request is some cache manager's request for the active_requests
// page (our own poll, or another monitor's): it says nothing of the clients'
// traffic, and the metrics leave it out.
bool isActiveRequestsPageRequest(const UrlEntry& entry);

class TrafficLedger {
  public:
    // A client with no request in any fetch for this long is forgotten: its
    // counter starts again from 0 should it come back (Prometheus' rate()
    // takes that as a counter reset).
    static constexpr std::int64_t defaultForgetMilliseconds = 10 * 60 * 1000;
    // The window of the "bytes over the last minute" that ranks clients, kept
    // in slots of five seconds.
    static constexpr std::int64_t windowMilliseconds = 60 * 1000;
    static constexpr std::size_t slotCount = 12;
    static constexpr std::int64_t slotMilliseconds =
        windowMilliseconds / static_cast<std::int64_t>(slotCount);

    // `firstCountsSizes`: the first sample adds the whole size of every
    // request (a once-only output, whose counters start at the sizes seen);
    // otherwise it adds nothing and only sets the reference.
    explicit TrafficLedger(bool firstCountsSizes = false,
                           std::int64_t forgetMilliseconds = defaultForgetMilliseconds);

    // Accounts a completed sample taken at `steadyMilliseconds` (monotonic).
    // A request in the previous sample adds its growth since then, a new one
    // its whole size; requests for the active_requests page add nothing.
    // Each request's previous size is the one the fetch matched it with
    // (UrlEntry::previousSize), so the sample must be the one that followed
    // the previous recorded sample of this proxy. Clients idle for longer
    // than the forget time are dropped.
    void record(const ConnectionList& sample, std::int64_t steadyMilliseconds);

    // Bytes sent by every request seen so far.
    std::int64_t sentBytes() const { return sentBytes_; }
    // A client's counter; 0 for one not known.
    std::int64_t clientSentBytes(std::string_view address) const;
    // A client's bytes over the last minute before the last recorded sample.
    std::int64_t clientMinuteBytes(std::string_view address) const;
    std::size_t clientCount() const { return clients_.size(); }
    bool recordedAny() const { return recorded_; }

    struct Candidate {
        std::string_view address;
        std::int64_t bytesInFlight = 0;  // of its requests in the sample
    };

    // The clients that get series of their own, as positions in
    // `candidates`, best first; remembers them for the next choice. Clients
    // rank by their bytes over the last minute, ties by bytes in flight,
    // then by address. A client shown last time stays as long as its
    // minute's bytes reach three quarters of the k-th best's, so that a
    // client near the edge does not come and go with every fetch, and an
    // idle second (every client at the same figure) changes nothing.
    std::vector<std::size_t> chooseShown(const std::vector<Candidate>& candidates, std::size_t k);

  private:
    struct Client {
        std::int64_t sentBytes = 0;
        std::int64_t lastSeen = 0;  // steady milliseconds of the last sample with a request
        std::int64_t lastSlot = 0;  // the slot number that `slots` ends with
        std::array<std::int64_t, slotCount> slots{};
        bool shown = false;
    };

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    void add(Client& client, std::int64_t bytes, std::int64_t slot);
    std::int64_t minuteBytes(const Client& client) const;
    const Client* find(std::string_view address) const;

    bool firstCountsSizes_;
    std::int64_t forgetMilliseconds_;
    bool recorded_ = false;
    std::int64_t now_ = 0;  // steady milliseconds of the last recorded sample
    std::int64_t sentBytes_ = 0;
    std::unordered_map<std::string, Client, TextHash, std::equal_to<>> clients_;
};

}  // namespace reqwatch
