#pragma once

#include <string>

#include "app/options.h"

namespace reqwatch {

// The help screen: every key with the current value of the setting it
// controls, one line each, every line ended by a line feed.
std::string helpText(const Options& options);

// Whether a cache manager password is set and where it came from (-P, a
// pass file, REQWATCH_PASSWORD, the P prompt), never the password itself.
std::string passwordSource(const Options& options);

}  // namespace reqwatch
