/*
 * Keeps, from one sample of a proxy to the next, a byte counter for the proxy and one per client,
 * plus a ring of twelve five-second slots per client holding its last minute. record turns each
 * sample's size growth into bytes and feeds them to add, which rolls the ring forward; minuteBytes
 * reads the ring back against now_, which only record sets. chooseShown ranks candidates by those
 * minute figures and marks its picks in each client's shown flag, which the next call favours.
 */
#include "cachemgr/traffic_ledger.h"

#include <algorithm>
#include <tuple>

#include "common/saturating.h"

namespace reqwatch {

bool isActiveRequestsPageRequest(const UrlEntry& entry) {
    // The two forms the fetch asks by: "cache_object://HOST/active_requests"
    // and "http://HOST:PORT/squid-internal-mgr/active_requests".
    const std::string_view uri = entry.uri;
    constexpr std::string_view page = "/active_requests";
    if (!uri.ends_with(page)) {
        return false;
    }
    return uri.starts_with("cache_object://") ||
           uri.substr(0, uri.size() - page.size()).ends_with("/squid-internal-mgr");
}

TrafficLedger::TrafficLedger(bool firstCountsSizes, std::int64_t forgetMilliseconds)
    : firstCountsSizes_(firstCountsSizes), forgetMilliseconds_(forgetMilliseconds) {}

void TrafficLedger::add(Client& client, std::int64_t bytes, std::int64_t slot) {
    const std::int64_t count = static_cast<std::int64_t>(slotCount);
    // A jump of a whole ring or more, or a slot earlier than the last, clears every bucket at once
    // rather than walking the gap.
    if (slot - client.lastSlot >= count || slot < client.lastSlot) {
        client.slots.fill(0);
    } else {
        // Buckets passed over still hold bytes from a lap ago: lastSlot 30 to slot 33 zeroes
        // indices 7, 8 and 9, and 9 then takes the bytes; an equal slot zeroes nothing and adds to
        // its bucket.
        for (std::int64_t s = client.lastSlot + 1; s <= slot; ++s) {
            client.slots[static_cast<std::size_t>(s % count)] = 0;
        }
    }
    client.lastSlot = slot;
    auto& bucket = client.slots[static_cast<std::size_t>(slot % count)];
    bucket = saturatingAdd(bucket, bytes);
}

std::int64_t TrafficLedger::minuteBytes(const Client& client) const {
    const std::int64_t count = static_cast<std::int64_t>(slotCount);
    const std::int64_t nowSlot = now_ / slotMilliseconds;
    std::int64_t sum = 0;
    // Only slots within twelve of both the client's last slot and now count, and never negative
    // ones, whose modulo index would be negative: lastSlot 30 at nowSlot 35 sums slots 24 to 30,
    // and a client idle for over a minute gets 0.
    const std::int64_t first =
        std::max({client.lastSlot - count + 1, nowSlot - count + 1, std::int64_t{0}});
    for (std::int64_t s = first; s <= client.lastSlot; ++s) {
        sum = saturatingAdd(sum, client.slots[static_cast<std::size_t>(s % count)]);
    }
    return sum;
}

void TrafficLedger::record(const ConnectionList& sample, std::int64_t steadyMilliseconds) {
    // Without firstCountsSizes the first sample adds no bytes, though it still creates and
    // refreshes clients.
    const bool counting = recorded_ || firstCountsSizes_;
    now_ = std::max<std::int64_t>(steadyMilliseconds, 0);
    const std::int64_t slot = now_ / slotMilliseconds;
    for (const auto& connection : sample) {
        std::int64_t grown = 0;
        bool anyRequest = false;
        for (const auto& entry : connection.urls) {
            if (isActiveRequestsPageRequest(entry)) {
                continue;
            }
            anyRequest = true;
            if (!counting || entry.size <= 0) {
                continue;
            }
            // A request of the previous sample adds what it sent since; a new
            // one (previous size 0) all of it. A smaller size than before is
            // a new request that took over the id.
            const std::int64_t growth = entry.size >= entry.previousSize
                                            ? saturatingSubtract(entry.size, entry.previousSize)
                                            : entry.size;
            grown = saturatingAdd(grown, growth);
        }
        // A connection with only active_requests page requests neither creates nor refreshes a
        // client; one whose requests grew by nothing still refreshes lastSeen.
        if (!anyRequest) {
            continue;
        }
        auto found = clients_.find(std::string_view(connection.peer));
        if (found == clients_.end()) {
            found = clients_.emplace(connection.peer, Client{}).first;
            // Starting the ring at the current slot makes add zero nothing for a new client.
            found->second.lastSlot = slot;
        }
        Client& client = found->second;
        client.lastSeen = now_;
        client.sentBytes = saturatingAdd(client.sentBytes, grown);
        add(client, grown, slot);
        sentBytes_ = saturatingAdd(sentBytes_, grown);
    }
    std::erase_if(clients_, [this](const auto& item) {
        return now_ - item.second.lastSeen > forgetMilliseconds_;
    });
    recorded_ = true;
}

const TrafficLedger::Client* TrafficLedger::find(std::string_view address) const {
    const auto found = clients_.find(address);
    return found == clients_.end() ? nullptr : &found->second;
}

std::int64_t TrafficLedger::clientSentBytes(std::string_view address) const {
    const Client* client = find(address);
    return client != nullptr ? client->sentBytes : 0;
}

std::int64_t TrafficLedger::clientMinuteBytes(std::string_view address) const {
    const Client* client = find(address);
    return client != nullptr ? minuteBytes(*client) : 0;
}

std::vector<std::size_t> TrafficLedger::chooseShown(const std::vector<Candidate>& candidates,
                                                    std::size_t k) {
    struct Ranked {
        std::int64_t minute;
        std::int64_t inFlight;
        std::string_view address;
        std::size_t position;
        Client* client;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto found = clients_.find(candidates[i].address);
        Client* client = found == clients_.end() ? nullptr : &found->second;
        ranked.push_back({client != nullptr ? minuteBytes(*client) : 0, candidates[i].bytesInFlight,
                          candidates[i].address, i, client});
    }
    // Higher minute bytes first, then more bytes in flight, then the smaller address; swapping a
    // and b in the first two fields reverses their order.
    const auto better = [](const Ranked& a, const Ranked& b) {
        return std::tie(b.minute, b.inFlight, a.address) <
               std::tie(a.minute, a.inFlight, b.address);
    };
    std::vector<std::size_t> shown;
    if (ranked.size() > k && k > 0) {
        // The k-th best sets the bar; incumbents not clearly below it stay.
        std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         ranked.end(), better);
        const std::int64_t bar = ranked[k - 1].minute;
        // Three quarters of the bar, rounded up: with k = 2 and minutes 100, 80 and 70, the 70 one
        // shown last time, bar 80 gives 60, so 70 stays, 100 takes the other place and 80 is left
        // out. A bar of 0 keeps every incumbent.
        const std::int64_t keepFrom = bar - bar / 4;
        std::vector<Ranked> chosen;
        chosen.reserve(k);
        for (const auto& item : ranked) {
            if (item.client != nullptr && item.client->shown && item.minute >= keepFrom) {
                chosen.push_back(item);
            }
        }
        // At most k incumbents stay, so the best 2k hold enough of the
        // others to fill the places left.
        const std::size_t head = std::min(ranked.size(), 2 * k);
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(head),
                          ranked.end(), better);
        ranked.resize(head);
        for (const auto& item : ranked) {
            if (chosen.size() >= k) {
                break;
            }
            if (!(item.client != nullptr && item.client->shown && item.minute >= keepFrom)) {
                chosen.push_back(item);
            }
        }
        std::sort(chosen.begin(), chosen.end(), better);
        ranked = std::move(chosen);
    } else if (k == 0) {
        ranked.clear();
    } else {
        std::sort(ranked.begin(), ranked.end(), better);
    }
    // Flags are cleared on every client, so one missing from this call's candidates is no
    // incumbent next time.
    for (auto& [address, client] : clients_) {
        client.shown = false;
    }
    shown.reserve(ranked.size());
    for (const auto& item : ranked) {
        // A candidate with no ledger entry is shown but has nowhere to remember it, so it never
        // counts as an incumbent.
        if (item.client != nullptr) {
            item.client->shown = true;
        }
        shown.push_back(item.position);
    }
    return shown;
}

}  // namespace reqwatch
