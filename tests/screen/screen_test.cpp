/*
 * Drives a Screen onto an in-memory GridSurface and checks its cells row by row. It covers the
 * layout of the top line, headings, list and bottom totals, how long status and error texts last
 * under an injected clock, search, selection, scrolling and resizing, the help page, and lists
 * from several proxies with their own samples, failures and stale lists. Sample data comes from
 * the shared fixtures. Each change to the screen's state is made while holding `screen.lock`, and
 * is followed by `draw()` or by one of the redraw calls that the keyboard loop makes. The tests
 * then read the grid's text, its reverse-video text and its flush count.
 */
#include "screen/screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "screen/grid_surface.h"
#include "screen/key_codes.h"
#include "screen_fixtures.h"
#include "support/kept_text.h"

namespace reqwatch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One full-width divider for an 80-column grid, used to find the rows that separate the headings
// and the list from the rest.
const std::string dashes(80, GridSurface::lineCell);

// Pads or cuts a text to exactly 80 characters so that a whole row can be compared with EXPECT_EQ;
// for example, "abc" becomes "abc" followed by 77 spaces.
std::string padded(const std::string& text) {
    return (text + std::string(80, ' ')).substr(0, 80);
}

// Members are built in declaration order, so `clock`, `options` and `grid` exist before `screen`,
// which is given all three; `screen` must stay last.
class ScreenTest : public ::testing::Test {
  protected:
    // The clock lambda captures `this` and reads `clock` on every call, so a test moves time
    // forward just by adding to `clock`.
    ScreenTest() : grid(80, 24), screen(options, grid, [this] { return clock; }) {
        // Set after the screen is built; the tests depend on the screen seeing later changes to
        // `options`, since most of them change options between draws.
        options.resolver = quietResolver();
        screen.startCurses();
        // With `connecting` false the top line starts "Connected to"; the first test sets it back
        // to true to see the "Connecting to" form.
        screen.connecting = false;  // as after the first fetch
    }

    // `expireStatus` runs before `draw` under the same lock, so a status whose time has passed is
    // already gone in the pass that checks for it.
    void draw() {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.expireStatus();
        screen.draw();
    }
    void status(const std::string& text) {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setStatus(text);
    }

    std::time_t clock = 1000;
    Options options;
    GridSurface grid;
    Screen screen;
};

TEST_F(ScreenTest, LayoutBeforeTheFirstSample) {
    screen.connecting = true;
    draw();
    // The program's label is its name and the project's version.
    const std::string label = "reqwatch-" REQWATCH_PROJECT_VERSION;
    EXPECT_EQ(grid.row(0),
              "Connecting to 127.0.0.1:3128" + std::string(80 - 28 - label.size(), ' ') + label);
    EXPECT_FALSE(grid.cursorVisible());
    EXPECT_EQ(grid.row(1), dashes);
    EXPECT_EQ(grid.row(22), dashes);
    // Tabs advance to the stops at multiples of eight.
    EXPECT_EQ(grid.row(23), padded("Average speed: 0.0 KB/s         Active hosts: 0         "
                                   "Active connections: 0"));
    // The terminal cursor is parked on the bottom-right cell (row 23, column 79) and hidden.
    EXPECT_EQ(grid.cursorRow(), 23);
    EXPECT_EQ(grid.cursorColumn(), 79);
    EXPECT_GE(grid.flushes(), 1);
}

TEST_F(ScreenTest, SampleRowsAndTotals) {
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(twoClients());
        // The bottom line shows the second value as the current speed and the first as the
        // average: 30000/1024 gives 29.3 KB/s and 1000/1024 gives 1.0 KB/s.
        screen.setTotals(1000, 30000);
        screen.setRequestCount(5);
    }
    draw();
    // Row 3 is the first list row, below the top line, the divider and the empty row 2. The
    // client's 9000 + 8000 = 17000 bytes show as 16KB.
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.0.0.1; User: alice (size: 16KB"));
    EXPECT_EQ(grid.reverseText(3).substr(0, 10), "Host: 10.0");  // selected first row
    EXPECT_THAT(grid.row(4), StartsWith("    http://a.example/one "));
    // Each client takes its row and one row per URL (rows 3 to 5), so the blank separator is row 6
    // and the second client starts at row 7.
    EXPECT_EQ(grid.row(6), std::string(80, ' '));  // the separator
    EXPECT_THAT(grid.row(7), StartsWith("  Host: 10.0.0.2; User: bob"));
    EXPECT_EQ(grid.row(23), padded("Current/average speed: 29.3/1.0 KB/s            Active hosts: "
                                   "2         Active connections: 5"));
}

TEST_F(ScreenTest, HeadingsPushTheListDown) {
    options.refreshing = false;
    draw();
    // A 30-character heading centred in 80 columns starts at (80 - 30) / 2 = 25.
    EXPECT_EQ(grid.row(1).substr(25, 30), "Statistics refreshing disabled");
    EXPECT_EQ(grid.row(2), dashes);

    options.hosts = {"10.0.0.0/8", "192.168.1.1"};
    options.users = {"alice"};
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(twoClients());
    }
    draw();
    const std::string hosts = "Filtering by: 10.0.0.0/8, 192.168.1.1";
    // The host filter heading is centred, starting at 40 minus half its length.
    EXPECT_EQ(grid.row(1).substr(40 - hosts.size() / 2, hosts.size()), hosts);
    EXPECT_THAT(grid.row(2), HasSubstr("Filtering by users: alice"));
    EXPECT_THAT(grid.row(3), HasSubstr("Statistics refreshing disabled"));
    EXPECT_EQ(grid.row(4), dashes);
    // Three headings move the divider to row 4, so the list starts at row 6. The user filter keeps
    // only alice's client, while the totals still count both clients.
    EXPECT_THAT(grid.row(6), StartsWith("  Host: 10.0.0.1"));  // bob is filtered out
    EXPECT_THAT(grid.row(23), HasSubstr("Active hosts: 2"));   // totals count everyone
}

TEST_F(ScreenTest, ALongFilterLineIsCutOrWrapped) {
    std::string entry = "10.0.0.0/8";
    while (entry.size() < 100 - std::string("Filtering by: ").size()) {
        entry += "x";
    }
    options.hosts = {entry};
    const std::string line = "Filtering by: " + entry;
    ASSERT_EQ(line.size(), 100u);
    draw();
    // A 100-character heading is cut in the middle: its first 39 characters, then "...", then its
    // last 38 (from index 62), which makes 80.
    EXPECT_EQ(grid.row(1), line.substr(0, 39) + "..." + line.substr(62));
    EXPECT_EQ(grid.row(2), dashes);
    options.compactLongUrls = false;
    draw();
    // With compacting off, the heading wraps instead, and its last 20 characters fill a second
    // row, which moves the divider down to row 3.
    EXPECT_EQ(grid.row(1), line.substr(0, 80));
    EXPECT_EQ(grid.row(2).substr(0, 20), line.substr(80));
    EXPECT_EQ(grid.row(3), dashes);
}

TEST_F(ScreenTest, StatusMessagesExpireAfterTheirLifetime) {
    status("Brief output ON");
    draw();
    // A status shows in reverse video with one space on each side.
    EXPECT_EQ(grid.reverseText(0), " Brief output ON ");
    clock += 2;
    draw();
    EXPECT_THAT(grid.row(0), StartsWith(" Brief output ON "));
    clock += 1;
    draw();
    // The message is still there 2 seconds on and gone 3 seconds on, and its end also clears
    // `messageVisible`.
    EXPECT_THAT(grid.row(0), StartsWith("Connected to "));
    EXPECT_FALSE(options.messageVisible);
}

TEST_F(ScreenTest, AnErrorTextIsCentredOnOneLineAndGivesWayToMessagesForTheirTime) {
    // `setError` draws at once: the top line is checked right after the call, with no `draw()`.
    screen.setError("a\nb");
    EXPECT_EQ(screen.errorText, "a b");
    // The newline becomes a space and the 3-character text is centred: 39 + 3 + 38 = 80 cells.
    EXPECT_EQ(grid.row(0), std::string(39, ' ') + "a b" + std::string(38, ' '));
    EXPECT_EQ(grid.reverseText(0), "a b");
    // A key's answer shows over the failure for its usual time, then the
    // failure is back.
    status("Detailed output ON");
    draw();
    EXPECT_EQ(grid.reverseText(0), " Detailed output ON ");
    clock += 2;
    draw();
    EXPECT_EQ(grid.reverseText(0), " Detailed output ON ");
    clock += 1;
    draw();
    EXPECT_EQ(grid.reverseText(0), "a b");
    // While refreshing is stopped the top line says so, over the failure,
    // for as long as it is stopped; a key's answer still has its time.
    options.refreshing = false;
    draw();
    // With refreshing off, the stopped notice shows over the error and lasts as long as refreshing
    // is off. A newer status covers it only for the status's own lifetime, so 600 seconds later
    // the notice is back.
    EXPECT_EQ(grid.reverseText(0), " Refreshing stopped, SPACE resumes ");
    status("Failed to find 'x'");
    draw();
    EXPECT_EQ(grid.reverseText(0), " Failed to find 'x' ");
    clock += 600;
    draw();
    EXPECT_EQ(grid.reverseText(0), " Refreshing stopped, SPACE resumes ");
    options.refreshing = true;
    draw();
    EXPECT_EQ(grid.reverseText(0), "a b");
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.clearError();
    }
    draw();
    EXPECT_THAT(grid.row(0), StartsWith("Connected to "));
}

TEST_F(ScreenTest, AFailureWiderThanTheScreenShowsWhatFits) {
    const std::string failure =
        "Warning!!! Please send bug report. active_requests format changed - 'uri a b'. "
        "squid/5.7. reqwatch-" REQWATCH_PROJECT_VERSION;
    ASSERT_GT(failure.size(), 80u);
    screen.setError(failure);
    // An error wider than the row keeps its first 80 characters with no "...", unlike the
    // headings, and stays in reverse video.
    EXPECT_EQ(grid.row(0), failure.substr(0, 80));
    EXPECT_EQ(grid.reverseText(0), failure.substr(0, 80));
    EXPECT_EQ(grid.row(1), dashes);
}

TEST_F(ScreenTest, AFailedSearchIsReportedOnTheSamePass) {
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(twoClients());
        screen.searchText = "zzz";
    }
    draw();
    // The failure is reported in the same draw that runs the search, and `searchText` is emptied
    // so that the next pass does not search again.
    EXPECT_EQ(grid.reverseText(0), " Failed to find 'zzz' ");
    EXPECT_EQ(screen.searchText, "");
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.searchText = "four";
    }
    draw();
    EXPECT_EQ(screen.cursor, 6u);
    EXPECT_EQ(screen.selectedRow.row.urlId, "0x4");
    EXPECT_EQ(screen.selectedRow.connection.peer, "10.0.0.2");
}

TEST_F(ScreenTest, EndScrollsAShortScreenSoThatTheLastRowEndsAboveTheBottom) {
    // At 12 lines the list takes rows 3 to 9; five clients with two URLs each cannot fit.
    grid.resize(80, 12);  // list area: rows 3 to 9
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(manyClients(5, 2));
        // The largest std::uint32_t as the cursor, paired with a forward `lastMove` as for END;
        // the draw clamps it to the last row.
        screen.cursor = 4294967295u;
        screen.lastMove = 1;
    }
    draw();
    // 5 groups of 3 rows plus 4 separators make 19 rows, so the last index is 18.
    EXPECT_EQ(screen.cursor, 18u);  // 5 groups of 3 rows, separators between
    EXPECT_THAT(grid.row(8), StartsWith("    http://host4/u1"));
    EXPECT_EQ(grid.reverseText(8).substr(0, 16), "http://host4/u1");
    // The selected last URL is drawn at row 8, and the bottom row of the list area stays blank
    // below it.
    EXPECT_EQ(grid.row(9), std::string(80, ' '));
    // HOME goes back to the top.
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.cursor = 0;
        // The test pairs `lastMove` 1 with moves down and -1 with moves up.
        screen.lastMove = -1;
    }
    draw();
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.1.0.1"));
    EXPECT_EQ(screen.scrollOffset, 0u);
}

TEST_F(ScreenTest, HelpReplacesTheListButNotTheBottomLines) {
    options.helpShown = true;
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(twoClients());
    }
    draw();
    // The help text starts where the list would, while the divider at row 22 and the totals at row
    // 23 are still drawn.
    EXPECT_EQ(grid.row(3).substr(0, 7), "Output:");
    EXPECT_EQ(grid.row(22), dashes);
    EXPECT_THAT(grid.row(23), StartsWith("Average speed:"));
}

TEST_F(ScreenTest, APromptStopsEveryDrawingPass) {
    draw();
    const std::string before = grid.text();
    options.promptActive = true;
    options.refreshing = false;
    draw();
    // While a prompt is active and refreshing is off, a draw changes no cell.
    EXPECT_EQ(grid.text(), before);
}

TEST_F(ScreenTest, AResizeNeverLeavesRowsOverTheHeadingsOrTheListHidden) {
    grid.resize(100, 30);
    const auto move = [&](std::uint32_t cursor, std::int32_t lastMove) {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.cursor = cursor;
        screen.lastMove = lastMove;
    };
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(manyClients(3, 2));
    }
    // Home, Down, then down to one line and five lines, and back.
    move(0, -1);
    draw();
    move(1, 1);
    draw();
    // Shrinking to 1 and 5 lines and growing back must leave the headings in rows 0 to 2 and the
    // list scrolled so that its first client is at row 3 again.
    for (const int lines : {1, 5, 30}) {
        grid.resize(100, lines);
        draw();
    }
    EXPECT_THAT(grid.row(0), StartsWith("Connected to "));
    EXPECT_EQ(grid.row(1), std::string(100, GridSurface::lineCell));
    EXPECT_EQ(grid.row(2), std::string(100, ' '));
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.1.0.1"));
    // Cursor 1, the first URL of the first client, stays selected at row 4.
    EXPECT_EQ(grid.reverseText(4).substr(0, 15), "http://host0/u0");
    // End, a short screen, and back: every client shows again.
    move(4294967295u, 1);
    draw();
    grid.resize(100, 8);
    draw();
    grid.resize(100, 30);
    draw();
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.1.0.1"));
    // Three clients take 3 × 3 rows plus 2 separators, which is rows 3 to 13. After END, a short
    // screen and the return to 30 lines, the whole list fits again, with the last URL selected at
    // row 13.
    EXPECT_THAT(grid.row(13), StartsWith("    http://host2/u1"));
    EXPECT_EQ(grid.reverseText(13).substr(0, 15), "http://host2/u1");
}

TEST_F(ScreenTest, ARowTallerThanTheListShowsWhatFitsAndTheRestStaysReachable) {
    ConnectionList sample = twoClients();
    // One URI of several thousand characters; once toggled it is shown whole and needs more lines
    // than the 19 list rows (3 to 21).
    sample[0].urls[0].uri = testsupport::keep("http://a.example/" + std::string(3000, 'x'));
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(sample);
        screen.cursor = 1;
        screen.lastMove = 1;
        screen.toggledUrls = {"0x1"};  // ENTER on it: shown whole, 40 lines
    }
    draw();
    // The selected tall row starts at the top of the list area, which scrolls its client's row out
    // of view, and fills the list down to row 21.
    EXPECT_THAT(grid.row(3), StartsWith("    http://a.example/xxx"));
    EXPECT_EQ(grid.reverseText(3).substr(0, 20), "http://a.example/xxx");
    EXPECT_EQ(grid.row(21), std::string(80, 'x'));  // the last list row, filled
    // Down: the next URL shows below its client's row.
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.cursor = 2;
        screen.lastMove = 1;
    }
    draw();
    EXPECT_THAT(grid.text(), HasSubstr("    http://a.example/two"));
    EXPECT_EQ(screen.selectedRow.row.urlId, "0x2");
    // Above it, the lines of the tall row that reach into the window.
    EXPECT_EQ(grid.row(3), std::string(80, 'x'));
}

TEST_F(ScreenTest, TheSelectionFollowsItsRequestWhenTheRowsChange) {
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(twoClients());
        screen.cursor = 5;  // http://b.example/three
        screen.lastMove = 1;
    }
    draw();
    ASSERT_EQ(screen.selectedRow.row.urlId, "0x3");
    // The second client grows past the first: its rows come first now.
    ConnectionList grown = twoClients();
    // The second client's sizes become 3000 + 90000 + 50000 = 143000, above the first client's
    // 17000, so its group sorts first with URLs in the order 0x4, 0x5, 0x3.
    grown[1].urls[1].size = 90000;  // 0x4 above 0x3
    grown[1].urls.push_back(screenRequest("0x5", "http://b.example/five", 50000));
    grown[1].size = 143000;
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(grown);
    }
    draw();
    // The selection follows request id 0x3 to its new index 3 instead of staying at 5.
    EXPECT_EQ(screen.cursor, 3u);  // 10.0.0.2, 0x4, 0x5, 0x3
    EXPECT_EQ(screen.selectedRow.row.urlId, "0x3");
    // The request ends: the selection keeps its position.
    grown[1].urls[0] = screenRequest("0x6", "http://b.example/six", 1000);
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(grown);
    }
    draw();
    EXPECT_EQ(screen.cursor, 3u);
    EXPECT_EQ(screen.selectedRow.row.urlId, "0x6");
}

TEST_F(ScreenTest, TheHelpScrollsWhenItDoesNotFit) {
    options.helpShown = true;
    draw();
    // At 80 by 24 the help does not fit, so HOME and END scroll it rather than move the list's
    // selection.
    ASSERT_TRUE(screen.helpScrolls());
    EXPECT_EQ(grid.row(3).substr(0, 7), "Output:");
    EXPECT_THAT(grid.text(), Not(HasSubstr("Press '?' again to return")));
    screen.handleKey(keys::End);
    draw();
    // After END, the help's last line sits at row 21, just above the divider.
    EXPECT_EQ(grid.row(21).substr(0, 25), "Press '?' again to return");
    EXPECT_EQ(grid.row(22), dashes);
    screen.handleKey(keys::Home);
    draw();
    EXPECT_EQ(grid.row(3).substr(0, 7), "Output:");
    // On a screen where it fits, the keys move the list's selection as before.
    grid.resize(200, 60);
    draw();
    EXPECT_FALSE(screen.helpScrolls());
}

TEST_F(ScreenTest, SeveralProxiesEachGetAHeadingAndTheirOwnSelectionToggles) {
    options.host = "10.9.0.1:3128,10.9.0.2:3128,10.9.0.3:3128";
    grid.resize(120, 24);
    const auto wide = [](const std::string& text) {
        return (text + std::string(120, ' ')).substr(0, 120);
    };
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        // 10.0.0.2 is a client of the first two proxies.
        screen.setProxySample(0, 3, "10.9.0.1:3128", twoClients(), 2048, 0, 4);
        screen.setProxyError(1, 3, "10.9.0.2:3128", "Connection refused\nwhile connecting");
        screen.setProxySample(2, 3, "10.9.0.3:3128", {twoClients()[1]}, 1024, 0, 2);
    }
    draw();
    EXPECT_THAT(grid.row(0), HasSubstr("Connection refused while connecting"));
    // The proxy heading takes row 3 and its clients follow. 2048 bytes/s shows as 2.0 KB/s.
    EXPECT_EQ(grid.row(3), wide("Proxy 10.9.0.1:3128 (active connections: 4, active hosts: 2, "
                                "average speed: 2.0 KB/s)"));
    EXPECT_THAT(grid.row(4), StartsWith("  Host: 10.0.0.1"));
    EXPECT_EQ(grid.reverseText(4).substr(0, 10), "Host: 10.0");  // not the heading
    // The failed proxy's heading carries its error with the newline replaced, and it has no rows
    // under it.
    EXPECT_EQ(grid.row(12), wide("Proxy 10.9.0.2:3128: Connection refused while connecting"));
    EXPECT_EQ(grid.row(14), wide("Proxy 10.9.0.3:3128 (active connections: 2, active hosts: 1, "
                                 "average speed: 1.0 KB/s)"));
    EXPECT_THAT(grid.row(15), StartsWith("  Host: 10.0.0.2"));
    // Totals over every proxy; a client of two counts once.
    EXPECT_EQ(grid.row(23), wide("Average speed: 3.0 KB/s         Active hosts: 2         "
                                 "Active connections: 6"));

    // Up from the first client goes nowhere; down past a group's end skips
    // the separator and the next heading.
    screen.handleKey(keys::Home);
    draw();
    // HOME lands on index 1, the first client, because index 0 is the heading; the scroll offset
    // stays 0 so that the heading stays visible.
    EXPECT_EQ(screen.cursor, 1u);
    EXPECT_EQ(screen.scrollOffset, 0u);
    EXPECT_EQ(grid.row(3).substr(0, 5), "Proxy");  // the heading shows with its group
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        // Index 7 is the first proxy's last row: heading 0, client 1, URLs 2 and 3, separator 4,
        // client 5, URLs 6 and 7.
        screen.cursor = 7;  // the last URL of the first proxy
        screen.lastMove = 1;
    }
    draw();
    screen.handleKey(keys::Down);
    draw();
    EXPECT_EQ(screen.selectedRow.connection.peer, "10.0.0.2");
    EXPECT_THAT(grid.reverseText(15), StartsWith("Host: 10.0.0.2"));

    // ENTER on that client hides its URLs under the third proxy only.
    screen.handleKey(keys::CarriageReturn);
    draw();
    EXPECT_THAT(screen.toggledConnections, ::testing::ElementsAre("10.9.0.3:3128 10.0.0.2"));
    EXPECT_THAT(grid.row(9), StartsWith("    http://b.example/three"));  // first proxy's, shown
    EXPECT_EQ(grid.row(16), std::string(120, ' '));                      // third's, hidden

    // A search finds a client under any proxy, from the top.
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.cursor = 0;
        screen.searchText = "three";
    }
    draw();
    // Request ids are prefixed with the proxy name in the same way. A search from cursor 0 finds
    // the first match under any proxy.
    EXPECT_EQ(screen.selectedRow.row.urlId, "10.9.0.1:3128 0x3");
}

TEST_F(ScreenTest, AFailedProxysLastListStaysStaleWithItsAgeAndOutOfTheTotals) {
    options.host = "10.9.0.1:3128,10.9.0.2:3128";
    grid.resize(120, 24);
    const auto wide = [](const std::string& text) {
        return (text + std::string(120, ' ')).substr(0, 120);
    };
    const auto sample = [&](std::size_t index, ConnectionList list, std::int64_t speed,
                            std::int32_t requests) {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setProxySample(index, 2, index == 0 ? "10.9.0.1:3128" : "10.9.0.2:3128",
                              std::move(list), speed, 0, requests);
    };
    sample(0, {twoClients()[0]}, 2048, 2);
    sample(1, {twoClients()[1]}, 1024, 2);
    // 75 seconds between the last sample and the failure show as "1m 15s old"; 5 more seconds make
    // "1m 20s".
    clock += 75;
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setProxyError(1, 2, "10.9.0.2:3128", "Connection refused");
    }
    draw();
    // The top line names the proxy that failed.
    EXPECT_EQ(grid.reverseText(0), "10.9.0.2:3128: Connection refused");
    EXPECT_EQ(grid.row(8), wide("Proxy 10.9.0.2:3128: Connection refused (stale, 1m 15s old)"));
    EXPECT_THAT(grid.row(9), StartsWith("  Host: 10.0.0.2; User: bob"));  // still shown
    // The stale list is still drawn but left out of the totals, leaving 2048 bytes/s, 1 host and 2
    // connections from the first proxy alone.
    EXPECT_EQ(grid.row(23), wide("Average speed: 2.0 KB/s         Active hosts: 1         "
                                 "Active connections: 2"));
    clock += 5;
    draw();
    EXPECT_EQ(grid.row(8), wide("Proxy 10.9.0.2:3128: Connection refused (stale, 1m 20s old)"));
    // Back: in the totals again.
    sample(1, {twoClients()[1]}, 1024, 2);
    draw();
    EXPECT_THAT(grid.row(8), StartsWith("Proxy 10.9.0.2:3128 (active connections: 2,"));
    EXPECT_EQ(grid.row(23), wide("Average speed: 3.0 KB/s         Active hosts: 2         "
                                 "Active connections: 4"));
    EXPECT_THAT(grid.row(0), StartsWith("Connected to 10.9.0.1:3128, 10.9.0.2:3128"));
}

TEST_F(ScreenTest, FiftyProxiesKeepTheTopLineAndEachGroupFollowsItsOwnSamples) {
    std::vector<std::string> names;
    options.host.clear();
    for (int i = 0; i < 50; ++i) {
        names.push_back("10.9.0." + std::to_string(i) + ":3128");
        options.host += (i == 0 ? "" : ",") + names.back();
    }
    options.brief = true;
    options.hostnameLookups = true;
    options.resolver = quietResolver({{"10.0.1.9", "late.example.org"}});
    grid.resize(120, 200);
    const auto sample = [&](int proxy, const std::string& client) {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setProxySample(
            static_cast<std::size_t>(proxy), names.size(), names[static_cast<std::size_t>(proxy)],
            {screenClient(client, {screenRequest("0x1", "http://a/", 5000)})}, 500, 0, 1);
    };
    for (int i = 0; i < 50; ++i) {
        sample(i, "10.0." + std::to_string(i) + ".1");
    }
    draw();
    // The proxies that fit, their number and the label, on the top line only.
    const std::string label = "reqwatch-" REQWATCH_PROJECT_VERSION;
    EXPECT_THAT(grid.row(0),
                StartsWith("Connected to 10.9.0.0:3128, 10.9.0.1:3128, 10.9.0.2:3128, "));
    // The top line lists the proxies that fit, then "..." and the total count, and still ends with
    // the label.
    EXPECT_THAT(grid.row(0), HasSubstr(":3128, ... (50 proxies)"));
    EXPECT_EQ(grid.row(0).substr(120 - label.size()), label);
    EXPECT_EQ(grid.row(1), std::string(120, GridSurface::lineCell));
    // Gives the first row that starts with `start`, or -1 when no row does.
    const auto rowOf = [&](const std::string& start) {
        for (int row = 0; row < grid.lines(); ++row) {
            if (grid.row(row).rfind(start, 0) == 0) {
                return row;
            }
        }
        return -1;
    };
    // Each proxy's client under its heading.
    const int second = rowOf("Proxy 10.9.0.1:3128 (active connections: 1");
    ASSERT_GT(second, 0);
    EXPECT_THAT(grid.row(second + 1), StartsWith("  Host: 10.0.1.1 "));
    EXPECT_THAT(grid.row(rowOf("Proxy 10.9.0.49:3128 ") + 1), StartsWith("  Host: 10.0.49.1 "));

    // A new sample of one proxy shows under it while the other groups stay;
    // a name that comes later shows at the next pass.
    sample(1, "10.0.1.9");
    draw();
    EXPECT_THAT(grid.row(second + 1), StartsWith("  Host: 10.0.1.9 "));
    // Polls for up to about one second, until the resolver gives the name instead of the address;
    // the name arrives after the lookup call returns.
    for (int i = 0; i < 500 && options.resolver.lookup("10.0.1.9") == "10.0.1.9"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    draw();
    // A resolved host shows as its name's first label followed by the address in brackets.
    EXPECT_THAT(grid.row(second + 1), StartsWith("  Host: late [10.0.1.9] "));
    EXPECT_THAT(grid.row(rowOf("Proxy 10.9.0.0:3128 ") + 1), StartsWith("  Host: 10.0.0.1 "));
    EXPECT_THAT(grid.row(rowOf("Proxy 10.9.0.2:3128 ") + 1), StartsWith("  Host: 10.0.2.1 "));

    // A filter holds for every group, whether its proxy sent anything new or
    // not, and so does its end.
    options.hosts = {"10.0.1.9"};
    draw();
    EXPECT_THAT(grid.row(rowOf("Proxy 10.9.0.1:3128 ") + 1), StartsWith("  Host: late [10.0.1.9]"));
    EXPECT_EQ(rowOf("  Host: 10.0.0.1"), -1);
    options.hosts.clear();
    draw();
    EXPECT_THAT(grid.row(rowOf("Proxy 10.9.0.0:3128 ") + 1), StartsWith("  Host: 10.0.0.1 "));
}

TEST(ScreenPasses, SamplesOfSeveralProxiesAreDrawnTogetherByTheKeyboardLoop) {
    Options options;
    options.resolver = quietResolver();
    options.host = "10.9.0.1:3128,10.9.0.2:3128";
    GridSurface grid(80, 24);
    // No `startCurses` here: the test checks only the flush count and the grid text.
    Screen screen(options, grid, [] { return std::time_t{1000}; });
    const auto sample = [&](std::size_t proxy, const std::string& client) {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setProxySample(proxy, 2, proxy == 0 ? "10.9.0.1:3128" : "10.9.0.2:3128",
                              {screenClient(client, {screenRequest("0x1", "http://a/", 5)})}, 0, 0,
                              1);
    };
    screen.redraw();
    const int flushes = grid.flushes();
    sample(0, "10.0.0.1");
    sample(1, "10.0.0.2");
    // `setProxySample` does not flush by itself.
    EXPECT_EQ(grid.flushes(), flushes);  // no pass of the refresh threads' own
    screen.redrawWhenDue();              // as the keyboard loop does while no key comes
    // `redrawWhenDue` draws every pending proxy sample in a single flush.
    EXPECT_EQ(grid.flushes(), flushes + 1);
    EXPECT_THAT(grid.text(), HasSubstr("Host: 10.0.0.1"));
    EXPECT_THAT(grid.text(), HasSubstr("Host: 10.0.0.2"));
    screen.redrawWhenDue();  // nothing new
    // A second call with no new sample does not flush.
    EXPECT_EQ(grid.flushes(), flushes + 1);
}

TEST_F(ScreenTest, ASingleProxyThatFailsLeavesTheTotalsAndKeepsItsList) {
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(twoClients());
        screen.setTotals(1000, 30000);
        screen.setRequestCount(5);
    }
    // With a single proxy, the error is shown as given, without a proxy name in front.
    screen.setError("Connection refused while connecting to 127.0.0.1:3128");
    // Its message as it was, without the proxy's name.
    EXPECT_EQ(grid.reverseText(0), "Connection refused while connecting to 127.0.0.1:3128");
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.0.0.1; User: alice"));
    // The last list stays drawn, but the totals drop to zero while the proxy is failing.
    EXPECT_EQ(grid.row(23), padded("Average speed: 0.0 KB/s         Active hosts: 0         "
                                   "Active connections: 0"));
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.clearError();
        screen.setConnections(twoClients());
        screen.setTotals(1000, 30000);
        screen.setRequestCount(5);
    }
    draw();
    // After `clearError` and a new sample, the totals come back from the new values.
    EXPECT_EQ(grid.row(23), padded("Current/average speed: 29.3/1.0 KB/s            Active hosts: "
                                   "2         Active connections: 5"));
}

TEST(ScreenNames, ANameThatComesLaterShowsAtTheNextDrawingPass) {
    std::mutex lock;
    std::condition_variable changed;
    bool answer = false;
    Options options;
    // The resolver blocks until `answer` is set, so `redraw` returns with the address shown while
    // the lookup is still waiting.
    options.resolver = HostResolver([&](const std::string& address) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return answer; });
        return address == "10.0.0.1" ? std::string("ws1.example.org") : address;
    });
    GridSurface grid(80, 24);
    Screen screen(options, grid, [] { return std::time_t{1000}; });
    screen.setConnections(twoClients());
    screen.redraw();
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.0.0.1; User: alice"));
    // Nothing new: no drawing pass for names.
    const int flushes = grid.flushes();
    // With no new name, `redrawForNames` does not flush.
    screen.redrawForNames();
    EXPECT_EQ(grid.flushes(), flushes);
    {
        std::lock_guard<std::mutex> guard(lock);
        answer = true;
    }
    changed.notify_all();
    // `generation` becomes 1 once the blocked lookup has answered; the loop waits for up to about
    // one second.
    for (int i = 0; i < 500 && options.resolver.generation() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(options.resolver.generation(), 1u);
    screen.redrawForNames();  // as the keyboard loop does while no key comes
    EXPECT_GT(grid.flushes(), flushes);
    EXPECT_THAT(grid.row(3), StartsWith("  Host: ws1 [10.0.0.1]; User: alice"));
    EXPECT_THAT(grid.row(7), StartsWith("  Host: 10.0.0.2; User: bob"));
}

TEST(TinyScreens, EverySizeDrawsWithinItsCells) {
    // Every grid from 1 by 1 to 4 by 4 is drawn with headings, help on and off, a cursor past the
    // rows and an error text containing a newline. The test passes if none of these draws fails.
    for (int columns = 1; columns <= 4; ++columns) {
        for (int lines = 1; lines <= 4; ++lines) {
            Options options;
            options.resolver = quietResolver();
            options.hosts = {"10.0.0.0/8"};
            options.users = {"alice"};
            options.refreshing = false;
            GridSurface grid(columns, lines);
            Screen screen(options, grid);
            // The lock is held across all of this screen's draws, and each iteration builds a new
            // screen.
            std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
            screen.setConnections(twoClients());
            for (const bool help : {false, true}) {
                options.helpShown = help;
                screen.cursor = 3;
                screen.lastMove = 1;
                screen.draw();
                screen.errorText = "error text\nwith a line feed";
                screen.draw();
            }
            SUCCEED();
        }
    }
    // Very large screens too.
    Options options;
    options.resolver = quietResolver();
    // At 1000 by 500, fifty clients of three URLs each still fit, and the list starts at row 3.
    GridSurface grid(1000, 500);
    Screen screen(options, grid);
    std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
    screen.setConnections(manyClients(50, 3));
    screen.draw();
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.1.0.1"));
}

}  // namespace
}  // namespace reqwatch
