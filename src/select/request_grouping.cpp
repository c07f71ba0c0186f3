/*
 * Regroups clients' requests by login, destination host or delay pool into Connection records, one
 * per key. Each record holds copies of its requests, and each copy points back to its client. The
 * clients are moved into a shared GroupSource, and every group's `texts` is an aliasing pointer
 * into it, so the clients live as long as any group does. Totals come from sumRequests, and the
 * groups are then sorted by size and key. ByClient returns its input as it is.
 */
#include "select/request_grouping.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/saturating.h"
#include "select/request_thresholds.h"
#include "select/sort_orders.h"

namespace reqwatch {

namespace {

// What the groups' requests refer to: the clients they came from (and
// through them the sample's texts). A group's `texts` points at the arena
// here and owns the whole.
struct GroupSource {
    ConnectionList clients;
    TextArena noTexts;
};

}  // namespace

std::string destinationOf(std::string_view uri) {
    std::string_view authority;
    const auto scheme = uri.find("://");
    if (scheme != std::string_view::npos) {
        authority = uri.substr(scheme + 3);
    } else if (!uri.empty() && uri.front() != '/') {
        authority = uri;  // a CONNECT request's "host:port"
    }
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto login = authority.rfind('@');
    if (login != std::string_view::npos) {
        authority = authority.substr(login + 1);
    }
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close != std::string_view::npos) {
            host = authority.substr(0, close + 1);
        }
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string text(host);
    toLowerCase(text);
    return text;
}

std::string groupKeyOf(const UrlEntry& request, GroupBy groupBy) {
    switch (groupBy) {
        case ByLogin:
            // A request with no login goes to the noGroupKey group instead of being dropped.
            return request.user.empty() ? std::string(noGroupKey) : std::string(request.user);
        case ByDestination: {
            std::string host = destinationOf(request.uri);
            return host.empty() ? std::string(noGroupKey) : host;
        }
        case ByPool:
            return request.delayPool > 0 ? std::to_string(request.delayPool)
                                         : std::string(noGroupKey);
        case ByClient:
            // groupRequests returns before asking for any key in this mode.
            break;
    }
    return {};
}

ConnectionList groupRequests(ConnectionList clients, const Options& options) {
    if (options.groupBy == ByClient) {
        return clients;
    }
    auto source = std::make_shared<GroupSource>();
    source->clients = std::move(clients);
    // The aliasing constructor shares ownership of all of `source` while pointing only at its
    // empty arena.
    const std::shared_ptr<const TextArena> texts(source, &source->noTexts);
    ConnectionList groups;
    std::unordered_map<std::string, std::size_t> groupOf;
    std::vector<std::unordered_set<const Connection*>> clientsOf;
    for (const Connection& client : source->clients) {
        for (const UrlEntry& request : client.urls) {
            std::string key = groupKeyOf(request, options.groupBy);
            // With a login filter, requests of other logins are left out, including the noGroupKey
            // group unless that key is in the list.
            if (options.groupBy == ByLogin && !options.users.empty() &&
                !listContains(options.users, key)) {
                continue;
            }
            // The index of a group is its position in both `groups` and `clientsOf`, which grow
            // together here.
            auto [found, added] = groupOf.try_emplace(std::move(key), groups.size());
            if (added) {
                Connection& group = groups.emplace_back();
                group.peer = found->first;
                group.hostName = found->first;
                group.texts = texts;
                clientsOf.emplace_back();
            }
            Connection& group = groups[found->second];
            UrlEntry& entry = group.urls.emplace_back(request);
            entry.client = &client;
            // A request counts at least once even when its count is 0 or negative, and
            // saturatingAdd caps the sum instead of letting it overflow.
            group.requestCount = saturatingAdd(group.requestCount, std::max(request.count, 1));
            // A set of client pointers counts each client only once per group.
            clientsOf[found->second].insert(&client);
        }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        Connection& group = groups[i];
        sumRequests(group);
        group.clientCount = static_cast<std::int64_t>(clientsOf[i].size());
        sortUrlsBySize(group.urls);
    }
    // The groups' requests are copies: the clients need no list of their own.
    for (Connection& client : source->clients) {
        // Swapping with an empty vector frees the memory too, which clear would keep.
        std::vector<UrlEntry>().swap(client.urls);
    }
    // Largest first, and groups of one size by key, so that a report is the
    // same from run to run.
    std::sort(groups.begin(), groups.end(), [](const Connection& a, const Connection& b) {
        // Keys are unique, so the tie on key makes the order total.
        return a.size != b.size ? a.size > b.size : a.peer < b.peer;
    });
    return groups;
}

}  // namespace reqwatch
