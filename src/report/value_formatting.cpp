/*
 * Turns integers into report texts: plain numbers through std::to_chars, which uses no locale;
 * durations as hours, minutes and seconds; sizes as GB, MB and KB; speeds as KB/s or MB/s. It also
 * gives the display names of the option enumerations, and reads and writes speeds in the user's
 * short form. Every unit step is 1024-based.
 */
#include "report/value_formatting.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace reqwatch {

namespace {

constexpr std::int64_t kilobyte = 1024;
constexpr std::int64_t megabyte = 1024 * kilobyte;
constexpr std::int64_t gigabyte = 1024 * megabyte;

// |value| >= limit, also for the lowest value, whose absolute value does not fit.
bool atLeastInMagnitude(std::int64_t value, std::int64_t limit) {
    return value >= limit || value <= -limit;
}

}  // namespace

void appendNumber(std::string& text, std::int64_t value) {
    // 24 characters hold any int64 in decimal, sign included.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, result.ptr);
}

std::string formatNumber(std::int64_t value) {
    std::string text;
    appendNumber(text, value);
    return text;
}

std::string formatFixed(double value, int decimals) {
    // Enough for any double in fixed notation with a modest precision.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // A failed conversion gives the empty text rather than a partial number.
    if (result.ec != std::errc()) {
        return {};
    }
    return std::string(buffer, result.ptr);
}

std::string joinList(const StringList& items) {
    return joinStrings(items, ", ");
}

// 3725 gives "1h 2m 5s" and 0 gives "0s". Zero parts are skipped, so 3600 gives "1h " and 120
// gives "2m ".
std::string formatTime(std::int64_t seconds) {
    std::string text;
    const bool hours = atLeastInMagnitude(seconds, 3600);
    if (hours) {
        appendNumber(text, seconds / 3600);
        text += "h ";
    }
    const std::int64_t minutes = seconds / 60 % 60;
    if (minutes != 0) {
        appendNumber(text, minutes);
        text += "m ";
    }
    const std::int64_t rest = seconds % 60;
    if (rest != 0) {
        appendNumber(text, rest);
        text += "s";
    }
    if (rest == 0 && minutes == 0 && !hours) {
        text = "0s";
    }
    return text;
}

// Bytes below a kilobyte are dropped, and KB is always written: 1000 gives "0KB", and 1610612736
// gives "1GB 512MB 0KB".
std::string formatSize(std::int64_t bytes) {
    std::string text;
    if (atLeastInMagnitude(bytes, gigabyte)) {
        appendNumber(text, bytes / gigabyte);
        text += "GB ";
    }
    // Megabytes left over after the whole gigabytes: 1536 total minus 1 times 1024 leaves 512.
    const std::int64_t megabytes = bytes / megabyte - bytes / gigabyte * 1024;
    if (megabytes != 0) {
        appendNumber(text, megabytes);
        text += "MB ";
    }
    appendNumber(text, bytes / kilobyte % 1024);
    text += "KB";
    return text;
}

// Below a megabyte per second the speed is shown in KB/s with one decimal (1536 gives "1.5"); from
// a megabyte on, in MB/s with two decimals.
SpeedParts speedParts(std::int64_t bytesPerSecond) {
    constexpr double perKilobyte = 1.0 / 1024;
    const double value = static_cast<double>(bytesPerSecond);
    if (!atLeastInMagnitude(bytesPerSecond, megabyte)) {
        return {formatFixed(value * perKilobyte, 1), "KB/s"};
    }
    return {formatFixed(value * perKilobyte * perKilobyte, 2), "MB/s"};
}

std::string formatSpeed(std::int64_t bytesPerSecond) {
    const SpeedParts parts = speedParts(bytesPerSecond);
    return parts.number + " " + parts.unit;
}

std::string settingName(SpeedMode mode) {
    switch (mode) {
        case BothSpeeds:
            return "both current and average";
        case AverageOnly:
            return "average only";
        case CurrentOnly:
            return "current only (if available)";
        case SmoothedSpeeds:
            return "current, 10 s and 60 s averages";
    }
    return {};
}

std::string settingName(SortOrder order) {
    switch (order) {
        case BySize:
            return "by size";
        case ByCurrentSpeed:
            return "by current speed";
        case ByAverageSpeed:
            return "by average speed";
        case ByMaxTime:
            return "by max time";
        case BySpeed10s:
            return "by 10 s average speed";
        case BySpeed60s:
            return "by 60 s average speed";
    }
    return {};
}

std::string settingName(HostsMode mode) {
    switch (mode) {
        case NameAndIp:
            return "both host name and ip";
        case NameOnly:
            return "host name only";
        case IpOnly:
            return "host ip only";
    }
    return {};
}

std::string settingName(GroupBy groupBy) {
    switch (groupBy) {
        case ByClient:
            return "client";
        case ByLogin:
            return "login";
        case ByDestination:
            return "destination";
        case ByPool:
            return "delay pool";
    }
    return {};
}

// "1.5M" reads as 1.5 times 1048576, which is 1572864. Fraction digits alone are enough (".5"),
// but a lone "." has no digits and fails.
std::optional<std::int64_t> parseSpeed(const std::string& text) {
    // Digits, an optional fraction, and an optional K or M (1024-based).
    std::size_t at = 0;
    double value = 0;
    bool digits = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at++] - '0');
        digits = true;
    }
    if (at < text.size() && text[at] == '.') {
        double scale = 0.1;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            value += (text[at] - '0') * scale;
            scale /= 10;
            digits = true;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    if (at < text.size() && (text[at] == 'K' || text[at] == 'k')) {
        value *= 1024;
        ++at;
    } else if (at < text.size() && (text[at] == 'M' || text[at] == 'm')) {
        value *= 1024 * 1024;
        ++at;
    }
    // Anything left after the unit fails. The upper limit keeps the rounded value within the int64
    // range.
    if (at != text.size() || value >= 9.0e18) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::llround(value));
}

// Uses the largest unit that divides the speed exactly: 1572864 is not whole megabytes, so it
// gives "1536K". Zero gives "0".
std::string speedText(std::int64_t bytesPerSecond) {
    constexpr std::int64_t perMegabyte = 1024 * 1024;
    if (bytesPerSecond != 0 && bytesPerSecond % perMegabyte == 0) {
        return formatNumber(bytesPerSecond / perMegabyte) + "M";
    }
    if (bytesPerSecond != 0 && bytesPerSecond % 1024 == 0) {
        return formatNumber(bytesPerSecond / 1024) + "K";
    }
    return formatNumber(bytesPerSecond);
}

}  // namespace reqwatch
