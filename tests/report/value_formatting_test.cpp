/*
 * Tests the text conversions behind the reports and help screen: durations, byte sizes, speeds
 * with their unit switch, plain and fixed-point numbers, joined lists, setting names, and speed
 * strings parsed and printed back. Each table pins exact strings, including signs, 64-bit extremes
 * and out-of-range enum values. One test checks that the user's locale leaves the output
 * unchanged.
 */
#include "report/value_formatting.h"

#include <gtest/gtest.h>

#include <clocale>

namespace reqwatch {
namespace {

// A zero unit is dropped but keeps its trailing space ("1h 1m "). The seconds appear only when
// nonzero, or when the whole value is under a minute.
TEST(ValueFormatting, Times) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0s"},
        {5, "5s"},
        {60, "1m "},
        {61, "1m 1s"},
        {120, "2m "},
        {3599, "59m 59s"},
        {3600, "1h "},
        {3601, "1h 1s"},
        {3660, "1h 1m "},
        {3661, "1h 1m 1s"},
        {7200, "2h "},
        {90061, "25h 1m 1s"},
        {-3661, "-1h -1m -1s"},
        {INT64_MIN, "-2562047788015215h -30m -8s"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(formatTime(seconds), text) << seconds;
    }
}

// Sizes are truncated to whole KB (1536 gives 1KB). Once MB is shown, KB is always shown too ("1MB
// 0KB").
TEST(ValueFormatting, Sizes) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0KB"},
        {1023, "0KB"},
        {1536, "1KB"},
        {1048575, "1023KB"},
        {1048576, "1MB 0KB"},
        {5550097, "5MB 300KB"},
        {1073741824, "1GB 0KB"},
        {1076892672, "1GB 3MB 5KB"},
        {3223322624, "3GB 2MB 0KB"},
        {-2048, "-2KB"},
        {INT64_MAX, "8589934591GB 1023MB 1023KB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(formatSize(bytes), text) << bytes;
    }
}

// 51 / 1024 ≈ 0.0498 rounds to 0.0, while 52 / 1024 ≈ 0.0508 rounds to 0.1. 1048575 prints as
// "1024.0 KB/s" because the MB/s unit is chosen only when the raw value reaches 1048576, not from
// the rounded text.
TEST(ValueFormatting, SpeedsChangeUnitOnTheRawValue) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0.0 KB/s"},        {51, "0.0 KB/s"},
        {52, "0.1 KB/s"},       {1024, "1.0 KB/s"},
        {12800, "12.5 KB/s"},   {1048575, "1024.0 KB/s"},
        {1048576, "1.00 MB/s"}, {1572864, "1.50 MB/s"},
        {-2048, "-2.0 KB/s"},   {INT64_MAX, "8796093022208.00 MB/s"},
    };
    for (const auto& [speed, text] : cases) {
        EXPECT_EQ(formatSpeed(speed), text) << speed;
    }
    // `speedParts` gives the number and the unit as separate strings, and MB/s keeps two decimals:
    // 3145728 / 1048576 = 3.00.
    const SpeedParts parts = speedParts(3145728);
    EXPECT_EQ(parts.number, "3.00");
    EXPECT_EQ(parts.unit, "MB/s");
}

TEST(ValueFormatting, NumbersListsAndSettingNames) {
    EXPECT_EQ(formatNumber(42), "42");
    EXPECT_EQ(formatNumber(-7), "-7");
    // These fix the rounding at the halfway points: 0.05 goes up to 0.1, but 2.5 at zero places
    // gives 2.
    EXPECT_EQ(formatFixed(0.05, 1), "0.1");
    EXPECT_EQ(formatFixed(2.5, 0), "2");
    EXPECT_EQ(joinList({"alice", "bob", "carol"}), "alice, bob, carol");
    EXPECT_EQ(joinList({"alice"}), "alice");
    EXPECT_EQ(settingName(CurrentOnly), "current only (if available)");
    EXPECT_EQ(settingName(ByMaxTime), "by max time");
    EXPECT_EQ(settingName(NameOnly), "host name only");
    EXPECT_EQ(settingName(SmoothedSpeeds), "current, 10 s and 60 s averages");
    EXPECT_EQ(settingName(BySpeed60s), "by 60 s average speed");
    EXPECT_EQ(settingName(ByPool), "delay pool");
    // A cast to a value outside each enum yields an empty string rather than a failure.
    EXPECT_EQ(settingName(static_cast<SpeedMode>(4)), "");
    EXPECT_EQ(settingName(static_cast<SortOrder>(-1)), "");
    EXPECT_EQ(settingName(static_cast<GroupBy>(4)), "");
    EXPECT_EQ(settingName(static_cast<HostsMode>(7)), "");
}

// Sets the C locale to the first installed name from the list, then makes the environment's locale
// the C++ global one. The output must still use no digit grouping and a decimal point.
TEST(ValueFormatting, ClassicLocaleWhateverTheUserLocale) {
    // A locale with digit grouping and a decimal comma must change nothing.
    const char* grouping = nullptr;
    for (const char* name :
         {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "en_US.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            grouping = name;
            break;
        }
    }
    if (grouping == nullptr) {
        GTEST_SKIP() << "no locale besides C is installed";
    }
    // `std::locale("")` builds the locale from the environment, not from the name chosen above.
    // The C and C++ settings are both restored below, and because `EXPECT_EQ` failures do not
    // return, the restore always runs.
    std::locale::global(std::locale(""));
    EXPECT_EQ(formatNumber(1234567), "1234567");
    EXPECT_EQ(formatSpeed(12800), "12.5 KB/s");
    EXPECT_EQ(formatSpeed(1572864), "1.50 MB/s");
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
}

// `parseSpeed` accepts a plain number or a decimal with a single K or M suffix in either case, on
// a base of 1024: 1.5M = 1.5 × 1048576 = 1572864. Anything else gives `nullopt`. `speedText`
// writes M only for whole megabytes, so 1572864 comes back as "1536K".
TEST(SpeedText, TheDisplaysUnitsBothWays) {
    const std::pair<std::string, std::int64_t> taken[] = {
        {"50K", 51200},  {"1.5M", 1572864}, {"800", 800}, {"0", 0},
        {"2m", 2097152}, {"0.5k", 512},     {".5K", 512},
    };
    for (const auto& [text, speed] : taken) {
        EXPECT_EQ(parseSpeed(text), speed) << text;
    }
    for (const std::string text : {"", "K", "50KB", "-5", "5 K", "1e3", "50K/s", "1.2.3"}) {
        EXPECT_EQ(parseSpeed(text), std::nullopt) << text;
    }
    EXPECT_EQ(speedText(51200), "50K");
    EXPECT_EQ(speedText(1572864), "1536K");
    EXPECT_EQ(speedText(2097152), "2M");
    EXPECT_EQ(speedText(800), "800");
    EXPECT_EQ(speedText(0), "0");
}

}  // namespace
}  // namespace reqwatch
