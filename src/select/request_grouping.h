// Grouping the requests of a sample other than by client: by login, by the
// host they go to, or by delay pool. A group is a Connection record whose
// `peer` and `hostName` hold its key, whose requests each name their client
// (UrlEntry::client), and whose totals are those of its requests, with how
// many requests and clients it holds; the filters, the merging of repeated
// URLs and the sort orders then work on groups as on clients.
#pragma once

#include <string>
#include <string_view>

#include "app/options.h"
#include "cachemgr/records.h"

namespace reqwatch {

// The key of the group without a login, destination or delay pool.
inline constexpr std::string_view noGroupKey = "-";

// The host a URL goes to, lower-cased: the host of its authority, or of the
// authority a CONNECT request gives alone ("example.org:443"); an IPv6
// address keeps its brackets. Empty for a URL without one.
std::string destinationOf(std::string_view uri);

// The key of a request's group.
std::string groupKeyOf(const UrlEntry& request, GroupBy groupBy);

// The groups of the clients' requests, largest first, each one's requests
// largest first. With login groups and a users filter, only the listed
// logins' groups. The clients are kept, without their request lists, for as
// long as any copy of a group lives. With ByClient the clients come back as
// they are.
ConnectionList groupRequests(ConnectionList clients, const Options& options);

}  // namespace reqwatch
