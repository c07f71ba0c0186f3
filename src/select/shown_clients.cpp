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

std::vector<Connection*> busiestClients(ConnectionList& connections, const Options& options,
                                        bool currentSpeedsKnown) {
    std::vector<Connection*> shown;
    for (auto& connection : connections) {
        if (connection.peer != "other" && !isFilteredOut(connection, options)) {
            shown.push_back(&connection);
        }
    }
    const auto busier = [currentSpeedsKnown](const Connection* a, const Connection* b) {
        const std::int64_t first = currentSpeedsKnown ? a->currentSpeed : a->averageSpeed;
        const std::int64_t second = currentSpeedsKnown ? b->currentSpeed : b->averageSpeed;
        return first != second ? first > second : a->peer < b->peer;
    };
    const std::size_t own =
        std::min(shown.size(), static_cast<std::size_t>(std::max(options.top, 0)));
    std::partial_sort(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(own), shown.end(),
                      busier);
    shown.resize(own);
    return shown;
}

}  // namespace reqwatch
