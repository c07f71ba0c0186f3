// Turns the lines of an active_requests page into one Connection per client
// address, each with one UrlEntry per request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cachemgr/client_index.h"
#include "cachemgr/fetch_settings.h"
#include "cachemgr/line_reader.h"
#include "cachemgr/records.h"
#include "common/flat_text_index.h"
#include "common/text_arena.h"

namespace reqwatch {

// The text before and after the last ":"; both empty without a ":".
std::pair<std::string, std::string> splitHostPort(const std::string& address);

// The previous sample's requests by worker and id; the first one wins when
// a pair repeats. Views into the list, which must not change while the index
// is used. Lookups in the order of the previous page cost least.
class PreviousEntries {
  public:
    explicit PreviousEntries(const ConnectionList& previous);
    const UrlEntry* find(std::string_view id, std::int32_t worker = 0) const;
    // The size of that request, or 0 when there is none.
    std::int64_t sizeOf(std::string_view id, std::int32_t worker) const;

  private:
    static std::uint64_t hashOf(std::string_view id, std::int32_t worker);
    std::int64_t findItem(std::string_view id, std::int32_t worker, std::uint64_t hash) const;

    // What a lookup reads, side by side, so that it costs few cache misses.
    struct Item {
        std::string_view id;
        std::int64_t size;
        std::int32_t worker;
        const UrlEntry* entry;
    };
    const Item* itemOf(std::string_view id, std::int32_t worker) const;
    // In the order of the previous page, when its positions allow.
    std::vector<Item> items_;
    FlatTextIndex byId_;
    // The item after the last one found: where the next lookup of a page in
    // the same order finds its request, without a probe of the index.
    mutable std::size_t next_ = 0;
};

// A copy of the previous request with this id in this worker, or a new entry.
UrlEntry findPreviousEntry(const PreviousEntries& previous, std::string_view id,
                           std::int32_t worker = 0);

class ActiveRequestsParser {
  public:
    // More requests than any proxy serves at once: a page that goes on
    // beyond it is refused rather than allowed to exhaust memory.
    static constexpr std::size_t maxRequests = 1000000;

    // Fills `state.current` (expected empty) and `state.server`.
    ActiveRequestsParser(SampleState& state, const FetchSettings& settings,
                         std::size_t requestLimit = maxRequests);

    // One line of the reply after the status line, control characters already
    // removed. Throws sqstatException when a recognised line has the wrong
    // number of words.
    void parseLine(std::string_view line);

    // Ends the page: the last requests read join their clients. The sample
    // in `state.current` is whole only after this call, which comes after the
    // last line, also after a line that threw (the sample is then that of the
    // page before the line).
    void finish();

    // The first bytes of the lines that parseLine reads: it leaves every
    // other line alone, so a reader may pass them over.
    static const FirstBytes& firstBytesRead();

  private:
    void requestLine(std::string_view id);
    void addressLine(std::string_view address);
    void workerLine(std::string_view line);

    // A request whose lines are being read, or that waits in the batch for
    // its client: it joins its client's list only when the batch is full.
    // The clients of a page lie scattered in memory, so a batch looks them
    // up together, each step asking for what the next one reads, rather
    // than waiting for one miss of the cache after the other.
    struct PendingRequest {
        UrlEntry entry;
        std::uint64_t hash = 0;  // of the address
        std::uint32_t addressStart = 0;
        std::uint32_t addressLength = 0;  // in pendingText_
        std::uint32_t sizesStart = 0;
        std::uint32_t sizesEnd = 0;  // in pendingSizes_
        std::uint32_t loginsStart = 0;
        std::uint32_t loginsEnd = 0;  // in pendingLogins_
        std::int64_t maxTime = 0;     // the longest running time of its start lines
        std::size_t connection = 0;   // its client's position, once looked up
    };
    static constexpr std::size_t batchSize = 16;
    // The request the per-request lines fill in, nullptr before the first
    // address line.
    PendingRequest* currentRequest() {
        return pendingCount_ > 0 ? &pending_[pendingCount_ - 1] : nullptr;
    }
    // Every pending request joins its client.
    void flush();
    std::size_t findOrAddClient(const PendingRequest& request);
    void addLogin(std::size_t client, UrlEntry& entry, std::string_view lowered);

    SampleState& state_;
    const FetchSettings& settings_;
    std::shared_ptr<TextArena> texts_;  // shared by every connection of the sample
    PreviousEntries previous_;
    UrlEntry template_;  // what each address line of the request block starts from
    std::int64_t previousEntrySize_ = 0;
    std::int32_t worker_ = 0;  // of the "by kidN {" section being read
    std::size_t requests_ = 0;
    const std::size_t requestLimit_;
    std::array<PendingRequest, batchSize> pending_;
    std::size_t pendingCount_ = 0;
    // What the pending requests' lines said, in order: addresses and lowered
    // logins, the sizes of out.offset lines (each adds to the client's total),
    // and where each login lies.
    std::string pendingText_;
    std::vector<std::int64_t> pendingSizes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pendingLogins_;
    ClientIndex connectionByPeer_;  // positions in state_.current
    // The logins of each connection of `state_.current`, for the duplicate
    // test: the last one found first, then a few compared one by one, or
    // many hashed.
    struct UsersSeen {
        std::string_view last;
        std::vector<std::string_view> few;
        std::unique_ptr<std::unordered_set<std::string_view>> many;
    };
    std::vector<UsersSeen> usersSeen_;
};

}  // namespace reqwatch
