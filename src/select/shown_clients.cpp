/*
 * Chooses the clients that the once-only report and JSON show: firstShownClients walks the list in
 * its order, skips those isFilteredOut rejects, and stops at shownClientLimit, so a given --top of
 * zero or below yields none.
 */
#include "select/shown_clients.h"

#include <algorithm>
#include <limits>

#include "select/client_filters.h"

namespace reqwatch {

std::size_t shownClientLimit(const Options& options) {
    return options.topGiven ? static_cast<std::size_t>(std::max(options.top, 0))
                            : std::numeric_limits<std::size_t>::max();
}

std::vector<Connection*> firstShownClients(ConnectionList& connections, const Options& options) {
    const std::size_t limit = shownClientLimit(options);
    std::vector<Connection*> shown;
    for (auto& connection : connections) {
        if (shown.size() >= limit) {
            break;
        }
        if (!isFilteredOut(connection, options)) {
            shown.push_back(&connection);
        }
    }
    return shown;
}

}  // namespace reqwatch
