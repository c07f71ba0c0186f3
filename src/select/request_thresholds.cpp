/*
 * Hides requests that fall below the speed, time or URL thresholds, and brings each client's
 * totals and logins back in line with the requests it keeps. applyThresholds tests each request
 * with passesThresholds, erases the ones that fail, and recomputes what is left through
 * sumRequests; thresholdsActive lets callers skip the whole pass when none is set.
 */
#include "select/request_thresholds.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/saturating.h"
#include "select/url_pattern.h"

namespace reqwatch {

bool thresholdsActive(const Options& options) {
    return options.minSpeed > 0 || options.minTime > 0 || options.urlPattern != nullptr;
}

// A zero minSpeed or minTime turns that threshold off. Example: with --min-speed 1.5M (1572864), a
// request whose chosen speed is 1000000 fails here, before its time or URL are looked at.
bool passesThresholds(const UrlEntry& request, const Options& options, bool currentSpeedsKnown) {
    const std::int64_t speed = currentSpeedsKnown ? request.currentSpeed : request.averageSpeed;
    if (options.minSpeed > 0 && speed < options.minSpeed) {
        return false;
    }
    if (options.minTime > 0 && request.elapsed < options.minTime) {
        return false;
    }
    return options.urlPattern == nullptr || options.urlPattern->matches(request.uri);
}

// Totals are sums held at the integer limit instead of overflowing, except maxTime, which is the
// largest elapsed time; users gets each non-empty login once, in the order it first appears among
// the requests.
void sumRequests(Connection& connection) {
    connection.size = 0;
    connection.maxTime = 0;
    connection.averageSpeed = 0;
    connection.currentSpeed = 0;
    connection.speed10s = 0;
    connection.speed60s = 0;
    connection.users.clear();
    std::unordered_set<std::string_view> logins;
    for (const UrlEntry& request : connection.urls) {
        connection.size = saturatingAdd(connection.size, request.size);
        connection.maxTime = std::max(connection.maxTime, request.elapsed);
        connection.averageSpeed = saturatingAdd(connection.averageSpeed, request.averageSpeed);
        connection.currentSpeed = saturatingAdd(connection.currentSpeed, request.currentSpeed);
        connection.speed10s = saturatingAdd(connection.speed10s, request.speed10s);
        connection.speed60s = saturatingAdd(connection.speed60s, request.speed60s);
        if (!request.user.empty() && logins.insert(request.user).second) {
            connection.users.emplace_back(request.user);
        }
    }
}

void applyThresholds(ConnectionList& connections, const Options& options, bool currentSpeedsKnown) {
    if (!thresholdsActive(options)) {
        return;
    }
    for (Connection& connection : connections) {
        const auto fails = [&](const UrlEntry& request) {
            return !passesThresholds(request, options, currentSpeedsKnown);
        };
        auto& urls = connection.urls;
        // remove_if keeps the passing requests in their order, and the totals are redone only when
        // something was dropped.
        const auto kept = std::remove_if(urls.begin(), urls.end(), fails);
        if (kept != urls.end()) {
            urls.erase(kept, urls.end());
            // The logins that remain, in the order the page gave them.
            StringList before = std::move(connection.users);
            sumRequests(connection);
            // These views point into the users list that sumRequests just rebuilt, which stays
            // alive until before replaces it below.
            const std::unordered_set<std::string_view> remaining(connection.users.begin(),
                                                                 connection.users.end());
            before.erase(std::remove_if(before.begin(), before.end(),
                                        [&remaining](const std::string& login) {
                                            return remaining.count(login) == 0;
                                        }),
                         before.end());
            connection.users = std::move(before);
        }
    }
    // This runs after the loop, so it also drops clients that came in with no requests at all.
    connections.erase(
        std::remove_if(connections.begin(), connections.end(),
                       [](const Connection& connection) { return connection.urls.empty(); }),
        connections.end());
}

}  // namespace reqwatch
