/*
 * Turns a sample into what is shown: prepareShown runs selectShown, which filters clients and then
 * applies the thresholds, and then groupShown, which groups requests and merges repeated URLs.
 * This order matters, because grouping after the thresholds makes each group total only the
 * passing requests, and merging after grouping merges per client within a group.
 */
#include "select/shown_requests.h"

#include "select/client_filters.h"
#include "select/request_grouping.h"
#include "select/request_thresholds.h"
#include "select/sort_orders.h"
#include "select/url_compaction.h"

#include <algorithm>

namespace reqwatch {

void selectShown(const Options& options, ConnectionList& connections, bool currentSpeedsKnown) {
    filterConnections(connections, options);
    if (thresholdsActive(options)) {
        applyThresholds(connections, options, currentSpeedsKnown);
        // Largest first by what is left of each; equals as they were.
        std::stable_sort(connections.begin(), connections.end(), compareBySize);
    }
}

void groupShown(const Options& options, ConnectionList& connections) {
    if (options.groupBy != ByClient) {
        connections = groupRequests(std::move(connections), options);
    }
    if (options.compactSameUrls) {
        compactUrls(connections);
    }
}

// Changes nothing itself; it asks passesThresholds of each request, so it gives the same answer
// whether or not selectShown has already dropped the failures. With no threshold set every request
// passes, and only clients without requests are left out.
std::vector<Connection*> clientsWithShownRequests(ConnectionList& connections,
                                                  const Options& options, bool currentSpeedsKnown) {
    std::vector<Connection*> clients;
    for (auto& connection : connections) {
        if (isFilteredOut(connection, options)) {
            continue;
        }
        if (std::any_of(connection.urls.begin(), connection.urls.end(),
                        [&](const UrlEntry& request) {
                            return passesThresholds(request, options, currentSpeedsKnown);
                        })) {
            clients.push_back(&connection);
        }
    }
    return clients;
}

void prepareShown(const Options& options, ConnectionList& connections, bool currentSpeedsKnown) {
    selectShown(options, connections, currentSpeedsKnown);
    groupShown(options, connections);
}

}  // namespace reqwatch
