// Which clients the report and JSON of the once-only run show, and in which
// order: the ones whose host names are worth asking for. (The OpenMetrics
// output names the clients its metrics chose; see report/proxy_metrics.h.)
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

}  // namespace reqwatch
