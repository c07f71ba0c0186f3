// What a report or the screen shows of a sample: the clients that pass the
// filters, their requests that pass the thresholds, grouped as the options
// say, with repeated URLs merged when that is on.
#pragma once

#include "app/options.h"
#include "cachemgr/records.h"

namespace reqwatch {

// `currentSpeedsKnown` is false in a first sample, which has no current
// speeds (the thresholds then take the average ones).
void prepareShown(const Options& options, ConnectionList& connections, bool currentSpeedsKnown);

}  // namespace reqwatch
