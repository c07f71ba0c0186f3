// The numbers the options take, each with its accepted range, and the one
// way a refused value is told: by its option (or settings key) and the range
// it must lie in.
#pragma once

#include <cstdint>
#include <string>

namespace reqwatch {

struct ValueRange {
    const char* option;  // as the command line names it
    std::int64_t least;
    std::int64_t most;
    const char* range;  // the accepted values, as the message gives them
};

inline constexpr ValueRange portValues{"-p (--port)", 1, 65535, "1 to 65535"};
inline constexpr ValueRange refreshValues{"-r (--refreshinterval)", 1, 2147483647,
                                          "1 to 2147483647 seconds"};
inline constexpr ValueRange timeoutValues{"--timeout", 0, 2147483647,
                                          "0 (no limit) to 2147483647 seconds"};
inline constexpr ValueRange samplesValues{"--samples", 0, 2147483647, "0 (no end) to 2147483647"};
inline constexpr ValueRange topValues{"--top", 0, 2147483647, "0 to 2147483647"};
inline constexpr ValueRange minTimeValues{"--min-time", 0, 2147483647,
                                          "0 (any) to 2147483647 seconds"};
// The longest wait for host names after a sample.
inline constexpr ValueRange lookupTimeoutValues{"--lookup-timeout", 0, 3600, "0 to 3600 seconds"};

// The value of `text` (a decimal integer, as parseInteger reads it). Throws
// the reason it is refused, without the option's name: "'abc' is not a
// number; give 1 to 65535" or "70000 is out of range; give 1 to 65535".
std::int64_t parseValue(const std::string& text, const ValueRange& range);

// The same, the reason after the option's name ("--samples: ...").
std::int64_t parseOptionValue(const std::string& text, const ValueRange& range);

}  // namespace reqwatch
