// Reading a whole small file from its open descriptor, bounded.
#pragma once

#include <cstddef>
#include <string>

namespace reqwatch {

// Appends what `descriptor` holds to `text` until its end, or until `text`
// is longer than `limit` (so a caller sees a file over the limit as such).
// Returns 0, or the errno of a failed read; an interrupted read is retried.
int readBounded(int descriptor, std::string& text, std::size_t limit);

}  // namespace reqwatch
