// Hiding requests by what they do: below a current speed (--min-speed),
// shorter than a running time (--min-time), or with a URL that the
// expression of --url does not match. A client shows what is left of it:
// its totals and logins are those of its remaining requests, and a client
// with none left goes.
#pragma once

#include "app/options.h"
#include "cachemgr/records.h"

namespace reqwatch {

// Whether any of the three is set.
bool thresholdsActive(const Options& options);

// Whether the request passes them. Without current speeds (a first sample)
// its average speed stands for its current one.
bool passesThresholds(const UrlEntry& request, const Options& options, bool currentSpeedsKnown);

// Drops the requests that do not pass, and the clients left without any,
// keeping the order of the others.
void applyThresholds(ConnectionList& connections, const Options& options, bool currentSpeedsKnown);

// A client's or group's size, longest running time, speeds and logins anew
// from its requests.
void sumRequests(Connection& connection);

}  // namespace reqwatch
