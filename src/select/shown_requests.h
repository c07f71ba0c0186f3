// What a report or the screen shows of a sample: the clients that pass the
// filters, their requests that pass the thresholds, grouped as the options
// say, with repeated URLs merged when that is on.
#pragma once

#include <vector>

#include "app/options.h"
#include "cachemgr/records.h"

namespace reqwatch {

// `currentSpeedsKnown` is false in a first sample, which has no current
// speeds (the thresholds then take the average ones).
void prepareShown(const Options& options, ConnectionList& connections, bool currentSpeedsKnown);

// Its two halves: the clients and requests that pass (largest first by
// what is left of them when a threshold is set), and then the grouping
// and merging of what passed.
void selectShown(const Options& options, ConnectionList& connections, bool currentSpeedsKnown);
void groupShown(const Options& options, ConnectionList& connections);

// The clients that pass the filters with at least one request that passes
// the thresholds: those whose names the rows may show, grouped or not.
std::vector<Connection*> clientsWithShownRequests(ConnectionList& connections,
                                                  const Options& options, bool currentSpeedsKnown);

}  // namespace reqwatch
