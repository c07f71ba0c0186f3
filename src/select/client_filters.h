// Restricting a report to some clients: by address ("ip[/mask]" entries) and
// by login. An empty list is no filter; a client must pass every non-empty one.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "app/options.h"
#include "cachemgr/records.h"

namespace reqwatch {

// One entry of the hosts filter: an IPv4 address with an optional prefix
// length (0 to 32) or dotted mask, or an IPv6 address with an optional prefix
// length (0 to 128). Addresses are held in 16 bytes, an IPv4 one in the last
// four.
struct HostEntry {
    bool ipv6 = false;
    std::array<unsigned char, 16> network{};
    std::array<unsigned char, 16> mask{};
};

// The entry, or throws the reason it is refused, naming it.
HostEntry parseHostEntry(const std::string& text);

// The reason the first bad entry of a list is refused, or none.
std::optional<std::string> hostsProblem(const StringList& hosts);

// True when the client address matches one entry: an IPv4 entry an IPv4
// client (also one written as an IPv4-mapped IPv6 address), an IPv6 entry an
// IPv6 client, when the address ANDed with the mask is the entry's address.
// A list with a bad entry (the options refuse one) matches nobody.
bool hostsMatch(const StringList& hosts, const Connection& connection);

// True when one of the connection's logins is in the list, byte for byte.
bool usersMatch(const StringList& users, const Connection& connection);

bool isFilteredOut(const Connection& connection, const Options& options);

// Drops the filtered-out connections, keeping the order of the others.
void filterConnections(ConnectionList& connections, const Options& options);

}  // namespace reqwatch
