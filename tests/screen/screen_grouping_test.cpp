// Groups, request thresholds, sparklines and the total speed graph on the
// grid surface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "screen/grid_surface.h"
#include "screen/key_codes.h"
#include "screen/screen.h"
#include "screen_fixtures.h"
#include "select/url_pattern.h"
#include "support/kept_text.h"

namespace reqwatch {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

UrlEntry loginRequest(const std::string& id, const std::string& uri, std::int64_t size,
                      const std::string& user, std::int64_t elapsed = 10) {
    UrlEntry entry = screenRequest(id, uri, size);
    entry.user = testsupport::keep(user);
    entry.elapsed = elapsed;
    entry.averageSpeed = size / elapsed;
    return entry;
}

// alice behind two addresses, bob behind one of them.
ConnectionList sharedAddresses() {
    return {screenClient("10.0.0.1",
                         {loginRequest("0x1", "http://a.example/one", 9000, "alice"),
                          loginRequest("0x2", "http://b.example/two", 8000, "bob", 40)},
                         {"alice", "bob"}),
            screenClient("10.0.0.2", {loginRequest("0x3", "http://a.example/three", 3000, "alice")},
                         {"alice"})};
}

class GroupedScreen : public ::testing::Test {
  protected:
    GroupedScreen() : grid(100, 24), screen(options, grid, [this] { return clock; }) {
        screen.startCurses();
        screen.connecting = false;
    }
    void set(ConnectionList list) {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setConnections(std::move(list));
    }
    void draw() {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.expireStatus();
        screen.draw();
    }
    void key(int code) {
        screen.handleKey(code);
        draw();
    }

    std::time_t clock = 1000;
    Options options;
    GridSurface grid;
    Screen screen;
};

TEST_F(GroupedScreen, GroupRowsAndTheirRequestsWithTheirClients) {
    set(sharedAddresses());
    options.groupBy = ByLogin;
    draw();
    EXPECT_THAT(grid.row(3),
                StartsWith("  Login: alice (requests: 2, clients: 2, size: 11KB, average speed: "
                           "1.2 KB/s) "));
    EXPECT_THAT(grid.row(4), StartsWith("    10.0.0.1: http://a.example/one "));
    EXPECT_THAT(grid.row(5), StartsWith("    10.0.0.2: http://a.example/three "));
    EXPECT_THAT(grid.row(7), StartsWith("  Login: bob (requests: 1, clients: 1"));
    EXPECT_EQ(grid.reverseText(3).substr(0, 12), "Login: alice");
    // g goes on to destinations; the client order is back after four.
    key('g');
    EXPECT_THAT(grid.row(3), StartsWith("  Destination: a.example; User: alice (requests: 2"));
    EXPECT_THAT(grid.row(7), StartsWith("  Destination: b.example; User: bob"));
    key('g');
    // Cut in the middle to fit the row, as every long row.
    EXPECT_THAT(grid.row(3), StartsWith("  Delay pool: (none); Users: alice, bob (requests"));
    EXPECT_THAT(grid.row(3), HasSubstr("clients: 2, size: 19KB, average speed: 1.4 KB/s)"));
    key('g');
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.0.0.1; Users: alice, bob (size: 16KB"));
}

TEST_F(GroupedScreen, TogglesSearchSelectionAndSortingWorkOnGroups) {
    set(sharedAddresses());
    options.groupBy = ByDestination;
    draw();
    // ENTER on the first group hides its requests.
    key(keys::Enter);
    EXPECT_THAT(grid.row(3), StartsWith("  Destination: a.example"));
    EXPECT_THAT(grid.row(5), StartsWith("  Destination: b.example"));
    key(keys::Enter);
    // A search finds a client in a request row of a group.
    screen.searchText = "10.0.0.2";
    draw();
    EXPECT_EQ(screen.cursor, 2u);
    EXPECT_THAT(grid.reverseText(5), StartsWith("10.0.0.2: http://a.example/three"));
    // The selection follows its request when the order changes.
    options.sortOrder = ByMaxTime;
    draw();
    EXPECT_THAT(grid.row(3), StartsWith("  Destination: b.example"));
    EXPECT_THAT(grid.reverseText(8), StartsWith("10.0.0.2: http://a.example/three"));
}

TEST_F(GroupedScreen, ThresholdsHaveAHeadingAndHideRequests) {
    set(sharedAddresses());
    options.minTime = 20;
    options.minSpeed = 100;
    options.urlText = "b\\.example";
    options.urlPattern = compileUrlPattern(options.urlText);
    draw();
    EXPECT_EQ(grid.row(1).find_first_not_of(' '), 3u);  // centred
    EXPECT_THAT(grid.row(1), HasSubstr("Filtering by requests: current speed from 0.1 KB/s, "
                                       "running from 20s, URL matching 'b\\.example'"));
    EXPECT_EQ(grid.row(2), std::string(100, GridSurface::lineCell));
    // The first sample: the average speed (200 B/s) stands in for the current.
    EXPECT_THAT(grid.row(4), StartsWith("  Host: 10.0.0.1; User: bob (size: 7KB"));
    EXPECT_THAT(grid.row(5), StartsWith("    http://b.example/two "));
    EXPECT_EQ(grid.row(7), std::string(100, ' '));
    // From a second sample on, the current speed counts (here 0).
    RecentSpeeds recent;
    recent.currentSpeedsKnown = true;
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setRecentSpeeds(recent);
        screen.setConnections(sharedAddresses());
    }
    draw();
    EXPECT_EQ(grid.row(4), std::string(100, ' '));
}

TEST_F(GroupedScreen, SparklinesEndTheClientRowsWhereTheyFitAndMoveNothing) {
    ConnectionList list = sharedAddresses();
    for (int k = 0; k < SpeedTrail::steps; ++k) {
        list[0].trail.speeds[static_cast<std::size_t>(k)] = static_cast<float>(k % 8 + 1);
    }
    list[1].trail.speeds.back() = 5000;  // one step of movement
    set(list);
    draw();
    const std::string first = grid.row(3);
    EXPECT_EQ(first.substr(80), ".:-=+*#@.:-=+*#@.:-=");
    EXPECT_EQ(grid.row(7).substr(80), std::string(19, ' ') + "@");
    EXPECT_EQ(grid.row(4).substr(80), std::string(20, ' '));  // URL rows have none
    // Without the trails the rows are the same up to the sparklines.
    ConnectionList still = sharedAddresses();
    set(still);
    draw();
    EXPECT_EQ(grid.row(3).substr(0, 80), first.substr(0, 80));
    EXPECT_EQ(grid.row(3).substr(80), std::string(20, ' '));
    // A row whose text reaches into the sparkline's cells goes without.
    grid.resize(88, 24);
    draw();
    const std::string bare = grid.row(3);
    set(list);
    draw();
    EXPECT_EQ(grid.row(3), bare);
    EXPECT_EQ(grid.row(7).substr(68), std::string(19, ' ') + "@");
}

TEST(GraphGlyphsOnScreen, BlockElementsAndBrailleWhereTheTerminalDrawsUtf8) {
    Options options;
    GridSurface grid(100, 24, true);
    Screen screen(options, grid, [] { return std::time_t{1000}; });
    screen.connecting = false;
    ConnectionList list = sharedAddresses();
    list[0].trail.speeds.back() = 10;
    list[0].trail.speeds[18] = 5;
    RecentSpeeds recent;
    recent.series = {{0, 0}, {150000, 100}, {300000, 400}};
    std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
    screen.setConnections(list);
    screen.setRecentSpeeds(recent);
    screen.draw();
    // Each glyph one cell: the sparkline ends the row in its last 20 cells.
    EXPECT_THAT(grid.row(3), ::testing::EndsWith(std::string(18, ' ') + "\u2584\u2588"));
    // 60 braille cells of 2 points each: first half at a quarter (the
    // second of four dots from the bottom), the second half at the top.
    const std::string graph = grid.row(2);
    EXPECT_THAT(graph, HasSubstr("5 min, peak 0.4 KB/s \u2824\u2824"));
    EXPECT_THAT(graph, ::testing::EndsWith("\u2809\u2809"));
}

TEST_F(GroupedScreen, TheTotalSpeedGraphTakesTheEmptyRowAboveTheList) {
    set(sharedAddresses());
    RecentSpeeds recent;
    // Five minutes at 1 KB/s, then a minute at 4 KB/s.
    for (std::int64_t second = 0; second <= 360; second += 10) {
        recent.series.push_back({second * 1000, second > 300 ? 4096 : 1024});
    }
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        screen.setRecentSpeeds(recent);
    }
    draw();
    const std::string graph = grid.row(2);
    // 60 cells of 5 s, each scaled to the peak: a quarter of it is the
    // second of four levels.
    EXPECT_EQ(graph, std::string(19, ' ') + "5 min, peak 4.0 KB/s " + std::string(48, '.') +
                         std::string(12, '\''));
    EXPECT_THAT(grid.row(3), StartsWith("  Host: 10.0.0.1"));  // the list stays
    // Too narrow for twenty cells: no graph.
    grid.resize(45, 24);
    draw();
    EXPECT_EQ(grid.row(2), std::string(45, ' '));
}

TEST_F(GroupedScreen, EachProxyGroupsItsOwnRequests) {
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        options.host = "10.9.0.1,10.9.0.2";
        screen.setProxySample(0, 2, "10.9.0.1:3128", sharedAddresses(), 2048, 0, 3);
        screen.setProxySample(1, 2, "10.9.0.2:3128", {sharedAddresses()[1]}, 1024, 0, 1);
    }
    options.groupBy = ByLogin;
    draw();
    EXPECT_THAT(grid.row(3), StartsWith("Proxy 10.9.0.1:3128 (active connections: 3"));
    EXPECT_THAT(grid.row(4), StartsWith("  Login: alice (requests: 2, clients: 2"));
    EXPECT_THAT(grid.row(8), StartsWith("  Login: bob"));
    EXPECT_THAT(grid.row(11), StartsWith("Proxy 10.9.0.2:3128"));
    EXPECT_THAT(grid.row(12), StartsWith("  Login: alice (requests: 1, clients: 1"));
    EXPECT_THAT(grid.row(13), StartsWith("    10.0.0.2: http://a.example/three"));
}

}  // namespace
}  // namespace reqwatch
