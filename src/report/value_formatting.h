// Display texts of numbers, sizes, durations and speeds, in the classic
// locale whatever the user's locale is. Units are 1024-based.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/options.h"
#include "common/text_helpers.h"

namespace reqwatch {

struct SpeedParts {
    std::string number;
    std::string unit;  // "KB/s" or "MB/s"
};

std::string formatNumber(std::int64_t value);
std::string formatFixed(double value, int decimals);
std::string joinList(const StringList& items);
std::string formatTime(std::int64_t seconds);
std::string formatSize(std::int64_t bytes);
SpeedParts speedParts(std::int64_t bytesPerSecond);
std::string formatSpeed(std::int64_t bytesPerSecond);

// Display names; the empty text for a value outside the enumeration.
std::string settingName(SpeedMode mode);
std::string settingName(SortOrder order);
std::string settingName(HostsMode mode);
std::string settingName(GroupBy groupBy);

// A speed as the user gives one: bytes per second, with an optional fraction
// and an optional K or M (1024-based): "50K", "1.5M", "800". None for any
// other text.
std::optional<std::int64_t> parseSpeed(const std::string& text);
// The shortest text of that form for a speed: "50K", "1536K", "800".
std::string speedText(std::int64_t bytesPerSecond);

// Appends the decimal text of a value; the building block of the report lines.
void appendNumber(std::string& text, std::int64_t value);

}  // namespace reqwatch
