#include "select/shown_requests.h"

#include "select/client_filters.h"
#include "select/request_grouping.h"
#include "select/request_thresholds.h"
#include "select/url_compaction.h"

namespace reqwatch {

void prepareShown(const Options& options, ConnectionList& connections, bool currentSpeedsKnown) {
    filterConnections(connections, options);
    applyThresholds(connections, options, currentSpeedsKnown);
    if (options.groupBy != ByClient) {
        connections = groupRequests(std::move(connections), options);
    }
    if (options.compactSameUrls) {
        compactUrls(connections);
    }
}

}  // namespace reqwatch
