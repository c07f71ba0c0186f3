/*
 * Tests the help screen's text, which lists each key with its current setting in parentheses. One
 * test fixes the whole text for default `Options`. The other changes many settings and checks the
 * affected lines by index: lists, speeds through `speedText`, the password's source without the
 * password, the resolver's method and thread count, and the settings file path.
 */
#include "screen/help_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace reqwatch {
namespace {

// The default text has 41 lines, indices 0 to 40, ending in "Press '?' again to return". The count
// asserted below therefore means the final newline adds no empty element.
std::vector<std::string> helpLines(const Options& options) {
    auto lines = splitString(helpText(options), "\n");
    return lines;
}

TEST(HelpText, ShowsEveryKeyWithTheDefaultSettings) {
    Options options;
    const std::string expected =
        "Output:\n"
        " d - display detailed information (size, username and average speed) for each URL in "
        "each connection (OFF)\n"
        " z - display zero values instead of silently omitting them (OFF)\n"
        " f - display full details (size, username, average speed, delay pool and elapsed time) "
        "for each URL in each connection (OFF)\n"
        " b - display brief per-connection information, omits URLs (OFF)\n"
        " C - compact long urls to fit one line (ON)\n"
        " c - compact the display of multiple occurrences of the same URL in a single connection "
        "(ON)\n"
        " s - speed showing mode (both current and average)\n"
        " o - connections sort order (by size)\n"
        " g - group requests by client, login, destination or delay pool (client)\n"
        " SPACE - stop refreshing (OFF)\n"
        " UP/DOWN/PAGE_UP/PAGE_DOWN/HOME/END keys - scroll display\n"
        " ENTER - toggle showing/hiding: urls (for connections), full details (for urls)\n"
        " Client rows end with their current speed over the last minute, each scaled by its\n"
        " own peak; the line above the list shows the total speed over the last 5 minutes.\n"
        "\n"
        "Filtering:\n"
        " H - comma-separated list of clients (by IPv4 or IPv6 address[/prefix]) to show\n"
        " u - comma-separated list of clients (by login) to show\n"
        " m - hide requests below this current speed\n"
        " t - hide requests running for less than this many seconds\n"
        " U - show only URLs matching this extended regular expression\n"
        "\n"
        "Squid connection:\n"
        " h - address of Squid server (127.0.0.1)\n"
        " p - port of Squid server (3128)\n"
        " P - manager password (none)\n"
        " r - set the refresh-interval for interactive mode (2)\n"
        "\n"
        "Resolver (working in ASYNC mode with NONE in 0 threads):\n"
        " n - do hostname lookups (ON)\n"
        " S - strip domain part of hostname (ON)\n"
        " R - hosts showing mode (both host name and ip)\n"
        "\n"
        "General:\n"
        " / - search for substring in hosts, usernames and urls\n"
        " w - save the settings to the settings file\n"
        " ? - this help\n"
        " q - quit\n"
        "\n"
        "Press '?' again to return\n";
    EXPECT_EQ(helpText(options), expected);
}

TEST(HelpText, FollowsChangedSettings) {
    Options options;
    options.detail = true;
    options.compactLongUrls = false;
    options.refreshing = false;
    options.speedMode = CurrentOnly;
    // 7 is outside `SortOrder`, so `settingName` gives "" and the line shows empty parentheses.
    options.sortOrder = static_cast<SortOrder>(7);
    options.hosts = {"10.0.0.0/8", "192.168.1.1"};
    options.users = {"alice"};
    options.pass = "secret";
    options.passSource = PasswordFile;
    options.passFile = "/home/me/pw";
    options.proxyPasswords = {{"10.0.0.1", 3128, "other"}, {"10.0.0.2", 3128, "more"}};
    options.port = 8080;
    options.resolver.startWorkers();
    options.settingsPath = "/home/me/.config/reqwatch/config";
    options.groupBy = ByDestination;
    // Shown through `speedText`: 1572864 is not a whole number of megabytes, so it prints as
    // "1536K".
    options.minSpeed = 1572864;
    options.minTime = 90;
    options.urlText = "\\.iso$";
    const auto lines = helpLines(options);
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_THAT(lines[1], ::testing::EndsWith("(ON)"));
    EXPECT_EQ(lines[5], " C - compact long urls to fit one line (OFF)");
    EXPECT_EQ(lines[7], " s - speed showing mode (current only (if available))");
    EXPECT_EQ(lines[8], " o - connections sort order ()");
    EXPECT_EQ(lines[9],
              " g - group requests by client, login, destination or delay pool "
              "(destination)");
    EXPECT_EQ(lines[10], " SPACE - stop refreshing (ON)");
    EXPECT_EQ(lines[17],
              " H - comma-separated list of clients (by IPv4 or IPv6 address[/prefix]) to show "
              "(10.0.0.0/8,192.168.1.1)");
    EXPECT_EQ(lines[18], " u - comma-separated list of clients (by login) to show (alice)");
    EXPECT_EQ(lines[19], " m - hide requests below this current speed (1536K)");
    EXPECT_EQ(lines[20], " t - hide requests running for less than this many seconds (90)");
    EXPECT_EQ(lines[21], " U - show only URLs matching this extended regular expression (\\.iso$)");
    EXPECT_EQ(lines[25], " p - port of Squid server (8080)");
    // Whether a password is set and where from, never the password.
    EXPECT_EQ(lines[26],
              " P - manager password (set from the file /home/me/pw, 2 proxies with their own)");
    EXPECT_EQ(lines[29], "Resolver (working in ASYNC mode with GETNAMEINFO in 16 threads):");
    // With a path set, the `w` line names that path instead of "the settings file".
    EXPECT_EQ(lines[36], " w - save the settings to /home/me/.config/reqwatch/config");
}

}  // namespace
}  // namespace reqwatch
