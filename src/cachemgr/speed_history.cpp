/*
 * Keeps a short history of samples as columns of request sizes and client speeds. Each column is
 * indexed by slots that stay with a request or client for as long as every sample shows it. From
 * this history it derives the 10 and 60 second speeds and each client's speed trail. apply drives
 * a pass: it picks the columns nearest 10 and 60 seconds back and gives each request and client
 * its slot through the index built last pass, while filling the next index. It then measures
 * speeds against the chosen columns, frees the slots the sample did not show, swaps the indexes
 * and stores the sample as a new column. A slot's since number tells whether a column's value
 * belongs to the slot's present holder or to an earlier one.
 */
#include "cachemgr/speed_history.h"

#include <algorithm>
#include <cmath>

#include "cachemgr/records.h"
#include "cachemgr/sample_statistics.h"
#include "common/saturating.h"

namespace reqwatch {

namespace {

// A request id reused by the proxy for a new request: it began this much
// later than the one seen before (running times are whole seconds).
constexpr std::int64_t restartSlackMilliseconds = 2000;

// The size bits a column keeps.
constexpr std::uint64_t lowBits = (std::uint64_t{1} << 40) - 1;

// The worker is spread by a multiplication before it is mixed in, so the same id in two workers
// hashes apart; ids with equal hashes are still told apart by the comparison passed to findIf.
std::uint64_t requestHash(std::string_view id, std::int32_t worker) {
    return FlatTextIndex::hashOf(id) ^
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(worker)) * 0x9e3779b97f4a7c15u);
}

// A negative running time counts as 0 when it is turned into a start time.
std::int64_t notNegative(std::int64_t value) {
    return value < 0 ? 0 : value;
}

}  // namespace

SpeedHistory::Window SpeedHistory::windowOf(std::int64_t length, std::int64_t now) const {
    // The kept sample nearest to `length` ago; the older one of two as near.
    const std::int64_t target = now - length;
    Window window;
    std::int64_t best = 0;
    for (const Column& column : columns_) {
        if (column.milliseconds >= now) {
            continue;  // a clock that went back: no base in the future
        }
        const std::int64_t distance = column.milliseconds > target ? column.milliseconds - target
                                                                   : target - column.milliseconds;
        // Only a strictly smaller distance replaces the first one found, so the older column wins
        // a tie: with columns at 0, 4000 and 9000 ms, now 12000 and length 10000, the target is
        // 2000 and the column at 0 wins against the one at 4000.
        if (window.base == nullptr || distance < best) {
            window.base = &column;
            best = distance;
        }
    }
    if (window.base != nullptr) {
        // For the example above, the window spans 12000 ms.
        window.milliseconds = now - window.base->milliseconds;
    }
    return window;
}

std::uint32_t SpeedHistory::requestSlot(std::string_view id, std::int32_t worker, std::int64_t size,
                                        std::int64_t elapsed, std::int64_t now) {
    const std::uint64_t hash = requestHash(id, worker);
    // The request's start in monotonic time: an elapsed time of 7 s at now 100000 puts it at
    // 93000.
    const std::int64_t start = now - notNegative(elapsed) * 1000;
    const std::int64_t found = requestIndex_.findIf(hash, [&](std::size_t at) {
        return requests_[at].worker == worker && requests_[at].id == id;
    });
    if (found >= 0) {
        RequestSlot& slot = requests_[static_cast<std::size_t>(found)];
        // The same request, unless this sample holds its id twice or the
        // proxy gave the id to a request that began later.
        if (slot.seen != number_ && size >= slot.lastSize &&
            start <= slot.startMilliseconds + restartSlackMilliseconds) {
            // Marked as seen in this pass, so forgetUnseen keeps it, and a second entry with the
            // same id in this sample gets a slot of its own.
            slot.seen = number_;
            slot.lastSize = size;
            // Only the next pass's index gets the entry; this pass keeps looking up in the old
            // index.
            nextRequestIndex_.insert(hash, static_cast<std::size_t>(found));
            return static_cast<std::uint32_t>(found);
        }
    }
    // A new request, or one that failed the checks: a freed slot is reused before the table grows.
    // A slot found but not taken is freed by forgetUnseen unless this sample already showed it.
    std::uint32_t at;
    if (!freeRequests_.empty()) {
        at = freeRequests_.back();
        freeRequests_.pop_back();
    } else {
        at = static_cast<std::uint32_t>(requests_.size());
        requests_.emplace_back();
    }
    RequestSlot& slot = requests_[at];
    slot.id.assign(id);
    slot.worker = worker;
    // since marks the pass in which the slot changed hands: columns from earlier passes hold
    // another request's size at this index.
    slot.since = number_;
    slot.seen = number_;
    // The first sighting is kept, so that a request older than the window can be measured from the
    // moment it was first seen.
    slot.firstMilliseconds = now;
    slot.firstSize = size;
    slot.startMilliseconds = start;
    slot.lastSize = size;
    nextRequestIndex_.insert(hash, at);
    return at;
}

// As with request ids, a peer that appears twice in one sample gets a second slot.
std::uint32_t SpeedHistory::clientSlot(std::string_view peer) {
    const std::uint64_t hash = FlatTextIndex::hashOf(peer);
    const std::int64_t found =
        clientIndex_.findIf(hash, [&](std::size_t at) { return clients_[at].peer == peer; });
    if (found >= 0 && clients_[static_cast<std::size_t>(found)].seen != number_) {
        clients_[static_cast<std::size_t>(found)].seen = number_;
        nextClientIndex_.insert(hash, static_cast<std::size_t>(found));
        return static_cast<std::uint32_t>(found);
    }
    std::uint32_t at;
    if (!freeClients_.empty()) {
        at = freeClients_.back();
        freeClients_.pop_back();
    } else {
        at = static_cast<std::uint32_t>(clients_.size());
        clients_.emplace_back();
    }
    clients_[at] = {std::string(peer), number_, number_};
    nextClientIndex_.insert(hash, at);
    return at;
}

std::int64_t SpeedHistory::growthSince(const Column& column, std::uint32_t slot,
                                       std::int64_t size) const {
    // A slot given to another request since holds nothing of this one there.
    if (slot >= column.sizesLow.size() || requests_[slot].since > column.number) {
        return -1;
    }
    // The 40 kept bits are rebuilt from their low 32 and high 8 parts.
    const std::uint64_t then = std::uint64_t{column.sizesHigh[slot]} << 32 | column.sizesLow[slot];
    // The growth is taken modulo 2^40: 1500 now against 1000 then gives 500, and a size that
    // crossed a multiple of 2^40 in between still gives its true growth.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(size) - then) & lowBits);
}

std::int64_t SpeedHistory::speedOver(const Window& window, std::uint32_t slot, std::int64_t size,
                                     std::int64_t elapsed, std::int64_t now) const {
    if (window.base == nullptr) {
        return 0;
    }
    std::int64_t growth = growthSince(*window.base, slot, size);
    std::int64_t milliseconds = 0;
    if (growth >= 0) {
        // The column holds this request: its growth over the window, for example 50,000 bytes over
        // 10,000 ms gives 5000 bytes per second.
        milliseconds = window.milliseconds;
    } else if (notNegative(elapsed) * 1000 < window.milliseconds) {
        // Began inside the window: all of its bytes, over its running time.
        growth = size;
        // A running time of 0 counts as 1 s, so 3000 bytes of a request just begun give 3000 bytes
        // per second.
        milliseconds = std::max<std::int64_t>(elapsed, 1) * 1000;
    } else {
        // Older, but first seen inside the window: since then.
        const RequestSlot& request = requests_[slot];
        // A request first seen in this very pass has firstMilliseconds equal to now and no span to
        // measure over.
        if (request.firstMilliseconds >= now) {
            return 0;
        }
        growth = saturatingSubtract(size, request.firstSize);
        milliseconds = now - request.firstMilliseconds;
    }
    // No growth, or a shrink, gives a speed of 0, never a negative one.
    return growth > 0 ? bytesPerSecond(growth, milliseconds) : 0;
}

void SpeedHistory::fillTrail(Connection& connection, std::uint32_t slot, std::int64_t now) const {
    // The current speeds as a function of time: each sample's speed holds
    // from the sample before it to itself. Each step of the trail is that
    // function's mean over the step.
    constexpr std::int64_t step = SpeedTrail::stepMilliseconds;
    constexpr int steps = SpeedTrail::steps;
    // The trail covers the minute before now: 20 steps of 3000 ms.
    const std::int64_t start = now - step * steps;
    std::array<double, steps> bytes{};
    const auto spread = [&](std::int64_t from, std::int64_t to, double speed) {
        from = std::max(from, start);
        to = std::min(to, now);
        if (speed <= 0 || to <= from) {
            return;
        }
        // Starts at the step that holds from and goes on while steps begin before to: from 1000 to
        // 7000 after start adds 2000, 3000 and 1000 ms to steps 0, 1 and 2.
        for (auto k = (from - start) / step; k < steps && start + k * step < to; ++k) {
            const std::int64_t begin = std::max(from, start + k * step);
            const std::int64_t end = std::min(to, start + (k + 1) * step);
            if (end > begin) {
                bytes[static_cast<std::size_t>(k)] += speed * static_cast<double>(end - begin);
            }
        }
    };
    const ClientSlot& client = clients_[slot];
    const Column* previous = nullptr;
    for (const Column& column : columns_) {
        // A column counts only when it has an earlier column to start its span, the slot already
        // belonged to this client then, and the column is long enough to hold the slot.
        if (previous != nullptr && column.milliseconds > start && client.since <= column.number &&
            slot < column.speeds.size()) {
            spread(previous->milliseconds, column.milliseconds, column.speeds[slot]);
        }
        previous = &column;
    }
    if (previous != nullptr) {
        // The span from the newest stored column up to now carries this sample's speed, which
        // becomes a column only after the trails are filled.
        spread(previous->milliseconds, now, static_cast<double>(connection.currentSpeed));
    }
    for (int k = 0; k < steps; ++k) {
        // Bytes in a step divided by its length: a speed of 1000 held for half a step shows as
        // 500.
        connection.trail.speeds[static_cast<std::size_t>(k)] =
            static_cast<float>(bytes[static_cast<std::size_t>(k)] / static_cast<double>(step));
    }
}

void SpeedHistory::forgetUnseen() {
    // Each slot in use that this pass did not see goes back to the free list; clearing since keeps
    // it from being freed again.
    for (std::uint32_t at = 0; at < requests_.size(); ++at) {
        RequestSlot& slot = requests_[at];
        if (slot.since != 0 && slot.seen != number_) {
            slot.since = 0;
            slot.id.clear();
            // The request may stay free for long, so the id's buffer is released.
            slot.id.shrink_to_fit();
            freeRequests_.push_back(at);
        }
    }
    for (std::uint32_t at = 0; at < clients_.size(); ++at) {
        ClientSlot& slot = clients_[at];
        if (slot.since != 0 && slot.seen != number_) {
            slot = ClientSlot{};
            freeClients_.push_back(at);
        }
    }
    // The indexes built in this pass become the ones looked up next time; apply clears the old
    // ones at the start of its next pass.
    std::swap(requestIndex_, nextRequestIndex_);
    std::swap(clientIndex_, nextClientIndex_);
}

SmoothedTotals SpeedHistory::apply(ConnectionList& sample, std::int64_t now,
                                   std::int64_t totalCurrentSpeed, bool keep, bool trails) {
    SmoothedTotals totals;
    if (columns_.empty() && !keep) {
        return totals;  // a single sample: nothing to measure, nothing to keep
    }
    // Raised before any slot is given out, so the slots of this pass carry a since newer than the
    // number of every stored column.
    ++number_;
    if (!columns_.empty() && now < columns_.back().milliseconds) {
        columns_.clear();  // a clock that went back: the past is of no use
    }
    const Window short10 = windowOf(shortWindowMilliseconds, now);
    const Window long60 = windowOf(longWindowMilliseconds, now);
    // The short window alone decides this: both windows search the same columns, so one has a base
    // exactly when the other has.
    totals.known = short10.base != nullptr;
    std::size_t requests = 0;
    for (const Connection& connection : sample) {
        requests += connection.urls.size();
    }
    nextRequestIndex_.clear();
    nextRequestIndex_.reserve(requests);
    nextClientIndex_.clear();
    nextClientIndex_.reserve(sample.size());
    std::vector<std::uint32_t> requestSlots;
    std::vector<std::uint32_t> clientSlots;
    requestSlots.reserve(requests);
    clientSlots.reserve(sample.size());
    // Slots are taken in sample order and recorded in that order; the column filling below walks
    // the sample again in the same order with next.
    for (Connection& connection : sample) {
        clientSlots.push_back(clientSlot(connection.peer));
        connection.speed10s = 0;
        connection.speed60s = 0;
        for (UrlEntry& entry : connection.urls) {
            const std::uint32_t slot =
                requestSlot(entry.id, entry.worker, entry.size, entry.elapsed, now);
            requestSlots.push_back(slot);
            entry.speed10s = speedOver(short10, slot, entry.size, entry.elapsed, now);
            entry.speed60s = speedOver(long60, slot, entry.size, entry.elapsed, now);
            connection.speed10s = saturatingAdd(connection.speed10s, entry.speed10s);
            connection.speed60s = saturatingAdd(connection.speed60s, entry.speed60s);
        }
        totals.speed10s = saturatingAdd(totals.speed10s, connection.speed10s);
        totals.speed60s = saturatingAdd(totals.speed60s, connection.speed60s);
    }
    // Freed only after every entry has been matched, so no slot of a request that this sample
    // still shows is handed to another one.
    forgetUnseen();
    if (trails) {
        for (std::size_t i = 0; i < sample.size(); ++i) {
            fillTrail(sample[i], clientSlots[i], now);
        }
    }
    // Points drop only once the point after them is at least seriesMilliseconds old, so the oldest
    // point kept still reaches back to the start of the span.
    series_.push_back({now, totalCurrentSpeed});
    while (series_.size() > 1 && series_[1].milliseconds <= now - seriesMilliseconds) {
        series_.pop_front();
    }
    // Without keep, the speeds are measured but the sample adds no column.
    if (!keep) {
        return totals;
    }
    Column column;
    // A spare column lends its vectors, which keep their capacity through the assign calls below.
    if (!spare_.empty()) {
        column = std::move(spare_.back());
        spare_.pop_back();
    }
    column.milliseconds = now;
    column.number = number_;
    // Zero-filled to this pass's table sizes, so every slot given out so far has an entry.
    column.sizesLow.assign(requests_.size(), 0);
    column.sizesHigh.assign(requests_.size(), 0);
    column.speeds.assign(clients_.size(), 0.0f);
    std::size_t next = 0;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const Connection& connection = sample[i];
        column.speeds[clientSlots[i]] = static_cast<float>(connection.currentSpeed);
        for (const UrlEntry& entry : connection.urls) {
            const std::uint32_t slot = requestSlots[next++];
            // Only the low 40 bits of a size are stored, as 32 and 8 bits: five bytes per request
            // instead of eight.
            const auto bits = static_cast<std::uint64_t>(entry.size) & lowBits;
            column.sizesLow[slot] = static_cast<std::uint32_t>(bits);
            column.sizesHigh[slot] = static_cast<std::uint8_t>(bits >> 32);
        }
    }
    columns_.push_back(std::move(column));
    // A sample is no base once a later one lies a whole minute back: the
    // later one is nearer to every window start from now on.
    while (columns_.size() > maxColumns ||
           (columns_.size() > 1 && columns_[1].milliseconds <= now - longWindowMilliseconds)) {
        // A column that goes out becomes a spare, so the next column can reuse its buffers.
        spare_.push_back(std::move(columns_.front()));
        columns_.pop_front();
    }
    // One spare is enough: a sample comes in as one goes out.
    spare_.resize(std::min<std::size_t>(spare_.size(), 1));
    return totals;
}

std::size_t SpeedHistory::memoryBytes() const {
    std::size_t bytes = 0;
    // The estimate counts capacities rather than sizes, and counts a string's text only above a
    // capacity of 15, treating shorter text as held inside the string object.
    const auto columnBytes = [](const Column& column) {
        return sizeof(Column) + column.sizesLow.capacity() * sizeof(std::uint32_t) +
               column.sizesHigh.capacity() + column.speeds.capacity() * sizeof(float);
    };
    for (const Column& column : columns_) {
        bytes += columnBytes(column);
    }
    for (const Column& column : spare_) {
        bytes += columnBytes(column);
    }
    bytes += requests_.capacity() * sizeof(RequestSlot);
    for (const RequestSlot& slot : requests_) {
        if (slot.id.capacity() > 15) {
            bytes += slot.id.capacity() + 1;
        }
    }
    bytes += clients_.capacity() * sizeof(ClientSlot);
    for (const ClientSlot& slot : clients_) {
        if (slot.peer.capacity() > 15) {
            bytes += slot.peer.capacity() + 1;
        }
    }
    bytes += (freeRequests_.capacity() + freeClients_.capacity()) * sizeof(std::uint32_t);
    bytes += requestIndex_.memoryBytes() + nextRequestIndex_.memoryBytes() +
             clientIndex_.memoryBytes() + nextClientIndex_.memoryBytes();
    // series_ is counted by its number of points, not by the blocks the deque allocates.
    bytes += series_.size() * sizeof(SpeedPoint);
    return bytes;
}

}  // namespace reqwatch
