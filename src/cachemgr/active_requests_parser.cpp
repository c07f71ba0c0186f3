#include "cachemgr/active_requests_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cachemgr/active_requests_query.h"
#include "cachemgr/exceptions.h"
#include "common/number_conversion.h"
#include "common/saturating.h"
#include "common/text_helpers.h"

namespace reqwatch {

namespace {

// The words of a line split at every single blank, as splitString(line, " ")
// splits it: only the count and the first few words are kept.
struct Words {
    std::array<std::string_view, 5> word{};
    std::size_t count = 0;

    explicit Words(std::string_view line) {
        std::size_t start = 0;
        forEachBlank(line, [&](std::size_t blank) {
            add(line.substr(start, blank - start));
            start = blank + 1;
        });
        if (start < line.size()) {
            add(line.substr(start));
        }
    }

    // Word n, counted from 1 as the page grammar counts.
    std::string_view operator[](std::size_t n) const { return word[n - 1]; }

  private:
    // Calls `use` with the position of every blank, in order.
    template <typename Use>
    static void forEachBlank(std::string_view line, Use&& use) {
        const char* data = line.data();
        std::size_t at = 0;
#if defined(__SSE2__)
        const __m128i blank = _mm_set1_epi8(' ');
        const auto blanksAt = [&](std::size_t from) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank)));
        };
        const auto useEach = [&](std::size_t from, unsigned mask) {
            while (mask != 0) {
                use(from + static_cast<std::size_t>(__builtin_ctz(mask)));
                mask &= mask - 1;
            }
        };
        for (; at + 16 <= line.size(); at += 16) {
            useEach(at, blanksAt(at));
        }
        if (at < line.size() && line.size() >= 16) {
            // The rest in the last sixteen bytes of the line, without those
            // already seen.
            const std::size_t from = line.size() - 16;
            useEach(from, blanksAt(from) >> (at - from) << (at - from));
            return;
        }
#endif
        for (; at < line.size(); ++at) {
            if (data[at] == ' ') {
                use(at);
            }
        }
    }

    void add(std::string_view text) {
        if (count < word.size()) {
            word[count] = text;
        }
        ++count;
    }
};

// Whether the line begins with the literal; the length is known when
// compiling, so the comparison is a load or two, not a call.
template <std::size_t N>
inline bool startsWith(std::string_view line, const char (&prefix)[N]) {
    return line.size() >= N - 1 && std::memcmp(line.data(), prefix, N - 1) == 0;
}

}  // namespace

std::pair<std::string, std::string> splitHostPort(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return {};
    }
    return {address.substr(0, colon), address.substr(colon + 1)};
}

std::uint64_t PreviousEntries::hashOf(std::string_view id, std::int32_t worker) {
    const std::uint64_t hash = FlatTextIndex::hashOf(id);
    // Nearly every page has one worker: its ids hash as they are.
    return worker == 0 ? hash : hash ^ (static_cast<std::uint64_t>(worker) * 0x9e3779b97f4a7c15u);
}

PreviousEntries::PreviousEntries(const ConnectionList& previous) {
    std::size_t total = 0;
    for (const auto& connection : previous) {
        total += connection.urls.size();
    }
    if (total == 0) {
        return;
    }
    // The requests in the order of their page when their positions are the
    // page's (each once, below the count), else in the list's order. The
    // list is read in its own order, and the ids then in the page's, which
    // is the order of their texts.
    std::vector<Item> placed(total, Item{{}, 0, 0, nullptr});
    bool pageOrder = true;
    for (const auto& connection : previous) {
        for (const auto& entry : connection.urls) {
            if (entry.position >= total || placed[entry.position].entry != nullptr) {
                pageOrder = false;
                break;
            }
            placed[entry.position] = {entry.id, entry.size, entry.worker, &entry};
        }
        if (!pageOrder) {
            break;
        }
    }
    if (!pageOrder) {
        placed.clear();
        for (const auto& connection : previous) {
            for (const auto& entry : connection.urls) {
                placed.push_back({entry.id, entry.size, entry.worker, &entry});
            }
        }
    }
    items_.reserve(total);
    byId_.reserve(total);
    for (const Item& item : placed) {
        const auto hash = hashOf(item.id, item.worker);
        if (findItem(item.id, item.worker, hash) < 0) {  // the first entry of a pair wins
            byId_.insert(hash, items_.size());
            items_.push_back(item);
        }
    }
}

std::int64_t PreviousEntries::findItem(std::string_view id, std::int32_t worker,
                                       std::uint64_t hash) const {
    return byId_.findIf(hash, [this, id, worker](std::size_t at) {
        const Item& item = items_[at];
        return item.worker == worker && item.id == id;
    });
}

const PreviousEntries::Item* PreviousEntries::itemOf(std::string_view id,
                                                     std::int32_t worker) const {
    if (byId_.empty()) {
        return nullptr;  // the first sample: nothing to look up
    }
    if (next_ < items_.size()) {
        const Item& candidate = items_[next_];
        if (candidate.worker == worker && candidate.id == id) {
            ++next_;
            return &candidate;
        }
    }
    const std::int64_t position = findItem(id, worker, hashOf(id, worker));
    if (position < 0) {
        return nullptr;
    }
    next_ = static_cast<std::size_t>(position) + 1;
    return &items_[static_cast<std::size_t>(position)];
}

const UrlEntry* PreviousEntries::find(std::string_view id, std::int32_t worker) const {
    const Item* item = itemOf(id, worker);
    return item != nullptr ? item->entry : nullptr;
}

std::int64_t PreviousEntries::sizeOf(std::string_view id, std::int32_t worker) const {
    const Item* item = itemOf(id, worker);
    return item != nullptr ? item->size : 0;
}

UrlEntry findPreviousEntry(const PreviousEntries& previous, std::string_view id,
                           std::int32_t worker) {
    const UrlEntry* entry = previous.find(id, worker);
    return entry != nullptr ? *entry : UrlEntry{};
}

ActiveRequestsParser::ActiveRequestsParser(SampleState& state, const FetchSettings& settings,
                                           std::size_t requestLimit)
    : state_(state),
      settings_(settings),
      texts_(std::make_shared<TextArena>()),
      previous_(state.previous),
      requestLimit_(requestLimit) {
    // The previous sample is the best guess of this one's size.
    state_.current.reserve(state_.previous.size());
    connectionByPeer_.reserve(state_.previous.size());
    usersSeen_.reserve(state_.previous.size());
}

const FirstBytes& ActiveRequestsParser::firstBytesRead() {
    // The first characters that parseLine's switch reads further.
    static const FirstBytes bytes = [] {
        FirstBytes wanted{};
        for (const unsigned char first : {'S', 'C', 'p', 'r', 'u', 'o', 's', 'd', 'b', '}'}) {
            wanted[first] = true;
        }
        return wanted;
    }();
    return bytes;
}

void ActiveRequestsParser::requestLine(std::string_view id) {
    template_.id = texts_->store(id);  // the rest of the entry never changes from new
    template_.worker = worker_;
    previousEntrySize_ = previous_.sizeOf(id, worker_);
}

void ActiveRequestsParser::addressLine(std::string_view word) {
    const auto colon = word.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return;  // no address before the port
    }
    if (requests_ >= requestLimit_) {
        throw sqstatException("More than " + std::to_string(requestLimit_) +
                                  " active requests in the reply from " + settings_.host + ":" +
                                  std::to_string(settings_.port),
                              sqstatException::TransportFailed);
    }
    if (pendingCount_ == batchSize) {
        flush();
    }
    const std::string_view address = word.substr(0, colon);
    PendingRequest& request = pending_[pendingCount_++];
    request.entry = template_;
    request.entry.position = static_cast<std::uint32_t>(requests_);
    request.hash = FlatTextIndex::hashOf(address);
    request.addressStart = static_cast<std::uint32_t>(pendingText_.size());
    request.addressLength = static_cast<std::uint32_t>(address.size());
    pendingText_ += address;
    request.sizesStart = request.sizesEnd = static_cast<std::uint32_t>(pendingSizes_.size());
    request.loginsStart = request.loginsEnd = static_cast<std::uint32_t>(pendingLogins_.size());
    request.maxTime = 0;
    connectionByPeer_.prefetch(request.hash);
    ++requests_;
}

std::size_t ActiveRequestsParser::findOrAddClient(const PendingRequest& request) {
    const std::string_view address(pendingText_.data() + request.addressStart,
                                   request.addressLength);
    const std::int64_t found = connectionByPeer_.find(
        address, request.hash,
        [this](std::size_t at) -> std::string_view { return state_.current[at].peer; });
    if (found >= 0) {
        return static_cast<std::size_t>(found);
    }
    Connection& connection = state_.current.emplace_back();
    connection.peer = address;
    // Names are looked up later, only for the clients that are shown.
    connection.hostName = connection.peer;
    connection.texts = texts_;
    usersSeen_.emplace_back();
    const std::size_t position = state_.current.size() - 1;
    connectionByPeer_.insert(address, request.hash, position);
    return position;
}

void ActiveRequestsParser::flush() {
    const std::span<PendingRequest> batch(pending_.data(), pendingCount_);
    // Each client by its address, in page order, so that a new client takes
    // its place in the list as it did; then what the next steps read.
    for (PendingRequest& request : batch) {
        request.connection = findOrAddClient(request);
        const Connection& connection = state_.current[request.connection];
        __builtin_prefetch(&connection.size);
        __builtin_prefetch(&connection.urls);
        if (request.loginsEnd != request.loginsStart) {
            __builtin_prefetch(&usersSeen_[request.connection]);
        }
    }
    for (const PendingRequest& request : batch) {
        const auto& urls = state_.current[request.connection].urls;
        // Where the request goes, or the list that a larger one replaces.
        const char* from = reinterpret_cast<const char*>(urls.data() + urls.size());
        const char* to = from + sizeof(UrlEntry);
        if (urls.size() == urls.capacity()) {
            from = reinterpret_cast<const char*>(urls.data());
            to = reinterpret_cast<const char*>(urls.data() + urls.size());
        }
        for (const char* line = from; line < to; line += 64) {
            __builtin_prefetch(line, 1);
        }
        if (from < to) {
            __builtin_prefetch(to - 1, 1);
        }
        if (request.loginsEnd != request.loginsStart) {
            __builtin_prefetch(usersSeen_[request.connection].last.data());
        }
    }
    for (PendingRequest& request : batch) {
        Connection& connection = state_.current[request.connection];
        UrlEntry& entry = connection.urls.emplace_back(request.entry);
        // Every size line adds to the client's total, also a second one of
        // the same request.
        for (std::uint32_t i = request.sizesStart; i < request.sizesEnd; ++i) {
            connection.size = saturatingAdd(connection.size, pendingSizes_[i]);
        }
        if (request.maxTime > connection.maxTime) {
            connection.maxTime = request.maxTime;
        }
        for (std::uint32_t i = request.loginsStart; i < request.loginsEnd; ++i) {
            const auto [start, length] = pendingLogins_[i];
            addLogin(request.connection, entry, {pendingText_.data() + start, length});
        }
    }
    pendingCount_ = 0;
    pendingText_.clear();
    pendingSizes_.clear();
    pendingLogins_.clear();
}

void ActiveRequestsParser::finish() {
    flush();
}

void ActiveRequestsParser::addLogin(std::size_t client, UrlEntry& entry, std::string_view lowered) {
    UsersSeen& seen = usersSeen_[client];
    // Consecutive requests of a client mostly carry the same login.
    if (seen.last == lowered) {
        entry.user = seen.last;
        return;
    }
    if (!seen.many) {
        // Most clients have a login or two: compared one by one.
        for (auto view = seen.few.rbegin(); view != seen.few.rend(); ++view) {
            if (*view == lowered) {
                entry.user = seen.last = *view;
                return;
            }
        }
    } else if (const auto found = seen.many->find(lowered); found != seen.many->end()) {
        entry.user = seen.last = *found;
        return;
    }
    entry.user = seen.last = texts_->store(lowered);
    state_.current[client].users.emplace_back(entry.user);
    if (seen.many) {
        seen.many->insert(entry.user);
        return;
    }
    seen.few.push_back(entry.user);
    constexpr std::size_t fewUsers = 8;
    if (seen.few.size() > fewUsers) {
        seen.many = std::make_unique<std::unordered_set<std::string_view>>(seen.few.begin(),
                                                                           seen.few.end());
        seen.few.clear();
    }
}

void ActiveRequestsParser::workerLine(std::string_view line) {
    // "by kidN {" opens the section of worker N, "} by kidN" closes it.
    constexpr std::string_view opening = "by kid";
    constexpr std::string_view closing = "} by kid";
    const bool opens = line.starts_with(opening);
    if (!opens && !line.starts_with(closing)) {
        return;
    }
    const std::string_view rest = line.substr(opens ? opening.size() : closing.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
    }
    if (digits == 0) {
        return;
    }
    const std::string_view tail = rest.substr(digits);
    if (opens ? tail != " {" : !tail.empty()) {
        return;
    }
    worker_ = opens ? leadingInteger32(rest.substr(0, digits)) : 0;
}

void ActiveRequestsParser::parseLine(std::string_view line) {
    if (line.empty()) {
        return;
    }
    const auto expect = [this, line](const Words& words, std::size_t count) {
        if (words.count != count) {
            reportFormatChanged(state_.server, std::string(line));
        }
    };
    // Lines that no rule reads are by far the most common: decide on the
    // first character before comparing whole prefixes.
    switch (line[0]) {
        case 'S':
            if (startsWith(line, "Server: ")) {
                const Words words(line);
                expect(words, 2);
                state_.server = words[2];
            }
            return;
        case 'C':
            if (startsWith(line, "Connection: ")) {
                const Words words(line);
                expect(words, 2);
                requestLine(words[2]);
            }
            return;
        case 'p':
        case 'r':
            if (startsWith(line, "peer: ") || startsWith(line, "remote: ")) {
                const Words words(line);
                expect(words, 2);
                addressLine(words[2]);
            }
            return;
        case 'u':
            if (startsWith(line, "uri ")) {
                const Words words(line);
                expect(words, 2);
                if (PendingRequest* request = currentRequest()) {
                    UrlEntry& entry = request->entry;
                    entry.uri = texts_->store(words[2]);
                    entry.count = 1;
                    entry.averageSpeed = 0;
                    entry.currentSpeed = 0;
                }
            } else if (startsWith(line, "username ")) {
                // The login is the rest of the line, blanks and all ("john
                // doe" of a directory); a missing one counts as "-".
                const std::string_view login = line.substr(std::size("username ") - 1);
                PendingRequest* request = currentRequest();
                if (request == nullptr || login.empty() || login == "-") {
                    return;
                }
                // Deduplicated when the request joins its client.
                const auto start = static_cast<std::uint32_t>(pendingText_.size());
                for (const char c : login) {
                    pendingText_ += lowerCaseCharacter(c);
                }
                pendingLogins_.emplace_back(start, static_cast<std::uint32_t>(login.size()));
                request->loginsEnd = static_cast<std::uint32_t>(pendingLogins_.size());
            }
            return;
        case 'o':
            if (startsWith(line, "out.offset ")) {
                const Words words(line);
                expect(words, 4);
                if (PendingRequest* request = currentRequest()) {
                    request->entry.size = leadingInteger64(words[4]);
                    request->entry.previousSize = previousEntrySize_;
                    // Every such line adds to the client's total, also a
                    // second one of the same request.
                    pendingSizes_.push_back(request->entry.size);
                    request->sizesEnd = static_cast<std::uint32_t>(pendingSizes_.size());
                }
            }
            return;
        case 's':
            if (startsWith(line, "start ")) {
                const Words words(line);
                expect(words, 5);
                if (PendingRequest* request = currentRequest()) {
                    const std::string_view seconds = words[3];
                    // A start in the future (a proxy whose clock stepped
                    // back) has not run for a negative time: it counts as 0.
                    request->entry.elapsed = std::max<std::int64_t>(
                        0, leadingInteger32(seconds.empty() ? seconds : seconds.substr(1)));
                    request->maxTime = std::max(request->maxTime, request->entry.elapsed);
                }
            }
            return;
        case 'd':
            if (startsWith(line, "delay_pool ")) {
                const Words words(line);
                expect(words, 2);
                if (PendingRequest* request = currentRequest()) {
                    request->entry.delayPool = leadingInteger32(words[2]);
                }
            }
            return;
        case 'b':
        case '}':
            workerLine(line);
            return;
        default:
            return;
    }
}

}  // namespace reqwatch
