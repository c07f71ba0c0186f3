#include "select/client_filters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "common/utf8.h"

namespace reqwatch {

namespace {

using Bytes = std::array<unsigned char, 16>;

// A prefix length of only digits, at most `most`.
std::optional<int> prefixLength(const std::string& text, int most) {
    // With at most three digits, stoi cannot overflow, and signs, spaces and an empty text are
    // refused. Example: "33" against a limit of 32 gives no value.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int bits = std::stoi(text);
    return bits <= most ? std::optional<int>(bits) : std::nullopt;
}

// The mask of the first `bits` of the last `width` bits of 16 bytes; the
// bytes before those stay all ones.
Bytes prefixMask(int bits, int width) {
    Bytes mask{};
    // An IPv4 address fills the last 32 of 128 bits, so its prefix follows 96 leading ones.
    // Example: bits 20 with width 32 gives 116 ones: bytes 0 to 13 are 0xff, byte 14 is 0xf0 and
    // byte 15 is 0.
    const int ones = 128 - width + bits;
    for (int i = 0; i < 16; ++i) {
        const int left = ones - 8 * i;
        mask[static_cast<std::size_t>(i)] = left >= 8 ? 0xff
                                            : left <= 0
                                                ? 0
                                                : static_cast<unsigned char>(0xff << (8 - left));
    }
    return mask;
}

// An IPv4 address in the last four of 16 bytes.
bool readIpv4(const std::string& text, Bytes& bytes) {
    // Zeroing the first twelve bytes puts every IPv4 address in the same form, behind zeros, for
    // both entries and clients.
    bytes.fill(0);
    return inet_pton(AF_INET, text.c_str(), bytes.data() + 12) == 1;
}

bool readIpv6(const std::string& text, Bytes& bytes) {
    return inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

// A client's address as the page gives it: IPv4, or IPv6 in brackets.
struct ClientAddress {
    bool known = false;
    bool ipv6 = false;
    Bytes bytes{};
};

ClientAddress clientAddress(const std::string& peer) {
    ClientAddress client;
    // The peer is tried as plain IPv4 first, then as IPv6 with any brackets removed. If neither
    // parses, `known` stays false, and such a client matches no entry.
    if (readIpv4(peer, client.bytes)) {
        client.known = true;
        return client;
    }
    std::string bare = peer;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    if (!readIpv6(bare, client.bytes)) {
        return client;
    }
    client.known = true;
    // An IPv4 client written as an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A mapped address gets its first twelve bytes cleared, which turns it into the plain IPv4
    // form so it can meet IPv4 entries.
    client.ipv6 = !std::equal(std::begin(mapped), std::end(mapped), client.bytes.begin());
    if (!client.ipv6) {
        std::fill(client.bytes.begin(), client.bytes.begin() + 12, 0);
    }
    return client;
}

bool entryMatches(const HostEntry& entry, const ClientAddress& client) {
    // The families must agree, so even an IPv6 entry of ::/0 never matches an IPv4 client.
    if (!client.known || client.ipv6 != entry.ipv6) {
        return false;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        if ((client.bytes[i] & entry.mask[i]) != entry.network[i]) {
            return false;
        }
    }
    return true;
}

// The entries of a list, read once for as long as the list stays the same:
// a filter is asked about every client of a sample.
const std::vector<HostEntry>* parsedEntries(const StringList& hosts) {
    // The cache keeps a copy of the list to compare against, per thread. The pointer returned
    // stays valid until this thread calls with a different list.
    thread_local StringList readFrom;
    thread_local std::vector<HostEntry> entries;
    thread_local bool good = false;
    if (hosts != readFrom) {
        readFrom = hosts;
        entries.clear();
        good = true;
        try {
            for (const auto& text : hosts) {
                entries.push_back(parseHostEntry(text));
            }
        } catch (const std::string&) {
            // One bad entry marks the whole list bad until the list changes.
            good = false;
        }
    }
    return good ? &entries : nullptr;
}

}  // namespace

HostEntry parseHostEntry(const std::string& text) {
    // The shown form is built before any check, so every message names the entry through keptText.
    const std::string shown = "'" + utf8::keptText(text) + "'";
    if (text.empty()) {
        throw std::string("an empty entry");
    }
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    const bool hasMask = slash != std::string::npos;
    const std::string mask = hasMask ? text.substr(slash + 1) : std::string();
    HostEntry entry;
    if (readIpv4(address, entry.network)) {
        if (!hasMask) {
            entry.mask = prefixMask(32, 32);
        } else if (const auto bits = prefixLength(mask, 32)) {
            entry.mask = prefixMask(*bits, 32);
        } else if (Bytes dotted{}; readIpv4(mask, dotted)) {
            // A dotted mask is taken byte for byte into the last four bytes, without checking that
            // its ones are contiguous.
            entry.mask = prefixMask(0, 32);
            std::copy(dotted.begin() + 12, dotted.end(), entry.mask.begin() + 12);
        } else {
            throw shown + ": an IPv4 address takes a prefix length of 0 to 32 or a dotted mask";
        }
        // With both the mask and the network zero in these bytes, the leading bytes of any IPv4
        // client compare equal.
        std::fill(entry.mask.begin(), entry.mask.begin() + 12, 0);  // no bytes before it
        return entry;
    }
    if (readIpv6(address, entry.network)) {
        entry.ipv6 = true;
        // Without a slash, an entry is a single address (/128, as /32 is for IPv4).
        const auto bits = hasMask ? prefixLength(mask, 128) : std::optional<int>(128);
        if (!bits) {
            throw shown + ": an IPv6 address takes a prefix length of 0 to 128";
        }
        entry.mask = prefixMask(*bits, 128);
        return entry;
    }
    throw shown + " is not an IPv4 or IPv6 address with an optional /prefix";
}

std::optional<std::string> hostsProblem(const StringList& hosts) {
    for (const auto& text : hosts) {
        try {
            parseHostEntry(text);
        } catch (const std::string& reason) {
            return reason;
        }
    }
    return std::nullopt;
}

bool hostsMatch(const StringList& hosts, const Connection& connection) {
    const std::vector<HostEntry>* entries = parsedEntries(hosts);
    // An empty list, or one with a bad entry, matches no one.
    if (entries == nullptr || entries->empty()) {
        return false;
    }
    const ClientAddress client = clientAddress(connection.peer);
    return std::any_of(entries->begin(), entries->end(),
                       [&client](const HostEntry& entry) { return entryMatches(entry, client); });
}

bool usersMatch(const StringList& users, const Connection& connection) {
    return std::any_of(connection.users.begin(), connection.users.end(),
                       [&users](const std::string& user) { return listContains(users, user); });
}

bool isFilteredOut(const Connection& connection, const Options& options) {
    // The hosts filter comes first, and a client that fails it is dropped without a login check.
    if (!options.hosts.empty() && !hostsMatch(options.hosts, connection)) {
        return true;
    }
    if (options.users.empty()) {
        return false;
    }
    return !usersMatch(options.users, connection);
}

void filterConnections(ConnectionList& connections, const Options& options) {
    // With neither filter set, the list is left untouched.
    if (options.hosts.empty() && options.users.empty()) {
        return;
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [&options](const Connection& connection) {
                                         return isFilteredOut(connection, options);
                                     }),
                      connections.end());
}

}  // namespace reqwatch
