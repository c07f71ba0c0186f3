// Which clients an output of the once-only run shows, and in which order:
// the ones whose host names are worth asking for.
#pragma once

#include <cstddef>
#include <vector>

#include "app/options.h"
#include "cachemgr/records.h"

namespace reqwatch {

// How many clients the report and JSON show at most: `--top` when given,
// else every one.
std::size_t shownClientLimit(const Options& options);

// The report's and JSON's clients: those that pass the filters, in the
// list's order (largest first), at most shownClientLimit of them.
std::vector<Connection*> firstShownClients(ConnectionList& connections, const Options& options);

// The clients with series of their own in OpenMetrics: of those that pass
// the filters, the `options.top` busiest by current speed (by average speed
// while current speeds are unknown), ties by address; never one whose
// address is "other", the name of the sum of the rest. The exposition
// writer picks them by the same rule.
std::vector<Connection*> busiestClients(ConnectionList& connections, const Options& options,
                                        bool currentSpeedsKnown);

}  // namespace reqwatch
