// The interactive run in a real terminal: reqwatch inside tmux against the
// fake cache manager, read back from the screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "support/fake_cache_manager.h"
#include "support/fake_fleet.h"
#include "support/page_text.h"
#include "support/process.h"
#include "support/temporary_folder.h"
#include "support/terminal_run.h"
#include "support/tmux_session.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::cacheManagerReply;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;
using testsupport::requestBlock;
using testsupport::TmuxSession;

// Two clients: 10.0.0.1 (alice) with two downloads, 10.0.0.2 (bob) with two.
std::string twoClientPage() {
    // With each block given 10.0, the figures checked below follow: alice's 1700000 bytes are 1660
    // KB, shown as 1MB 636KB; 900000 bytes are 878 KB, 87.9 KB/s over 10.0; all 2200000 bytes give
    // 214.8 KB/s.
    return requestBlock("0x1", "10.0.0.1:5001", "http://a.example/one", "900000", "10.0", "alice") +
           requestBlock("0x2", "10.0.0.1:5002", "http://a.example/two", "800000", "10.0", "alice") +
           requestBlock("0x3", "10.0.0.2:5003", "http://b.example/three", "300000", "10.0", "bob") +
           requestBlock("0x4", "10.0.0.2:5004", "http://b.example/four", "200000", "10.0", "bob");
}

// Client i gets address 10.1.0.(i+1) and two requests, u0 and u1; sizes fall by 1000 per client
// and by 1 per request (client 1's u1 is 998999), so the largest-first order keeps clients and
// their URLs in index order.
std::string manyClientPage(int clients) {
    std::string page;
    for (int i = 0; i < clients; ++i) {
        const std::string address = "10.1.0." + std::to_string(i + 1);
        for (int u = 0; u < 2; ++u) {
            // The ids i*2+u never repeat, so every request is a distinct entry.
            page += requestBlock("0x" + std::to_string(i * 2 + u),
                                 address + ":" + std::to_string(6000 + u),
                                 "http://host" + std::to_string(i) + "/u" + std::to_string(u),
                                 std::to_string(1000000 - i * 1000 - u), "5.0");
        }
    }
    return page;
}

class Terminal : public ::testing::Test {
  protected:
    // Runs reqwatch with -n (no name service) against the fake; after it
    // ends, the shell shows its exit status and the terminal's line mode.
    void start(const std::vector<std::string>& arguments, int columns = 100, int lines = 30) {
        // -n and the fake's port always come first; the test's own arguments follow and can add to
        // them.
        std::vector<std::string> all{"-n", "-p", std::to_string(server.port())};
        all.insert(all.end(), arguments.begin(), arguments.end());
        terminal = std::make_unique<TmuxSession>(
            testsupport::reqwatchShellCommand(all, sanitizerLogs), columns, lines);
    }

    // Quits with q and checks that the shell got its terminal back in time.
    void quit(std::chrono::milliseconds within = 3000ms) {
        // The clock starts just before q is sent, so the time covers the keypress, the program's
        // end and the shell's prompt.
        const auto pressed = std::chrono::steady_clock::now();
        testsupport::quitAndExpectCleanEnd(*terminal);
        const auto took = std::chrono::steady_clock::now() - pressed;
        EXPECT_LT(took, within);
        // Printed so slow quits show up in the log even when within the limit.
        std::cout << "quit took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }

    // Past the last row this gives an empty string, so a check on a short screen fails as a
    // mismatch instead of reading out of range.
    std::string row(std::size_t index) const {
        const auto rows = terminal->rows();
        return index < rows.size() ? rows[index] : std::string();
    }
    // Matches only when the message opens the screen's first line, after one blank; a message
    // elsewhere on the screen does not count.
    bool showsStatus(const std::string& message) const {
        // capture-pane drops the blank that ends the reverse-video message.
        return terminal->waitFor(
            [&](const std::string& screen) { return screen.rfind(" " + message + "\n", 0) == 0; });
    }

    // Ends the session before the sanitizer logs are read.
    void TearDown() override {
        terminal.reset();
        EXPECT_EQ(testsupport::sanitizerReports(sanitizerLogs), "");
    }

    testsupport::TemporaryFolder sanitizerLogs;
    FakeCacheManager server;
    std::unique_ptr<TmuxSession> terminal;
};

TEST_F(Terminal, TheFirstSampleComesWithoutAKeyAndQuitRestoresTheTerminal) {
    server.setReply({cacheManagerReply(twoClientPage())});
    start({});
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1")) << terminal->screen();
    const std::string top = row(0);
    EXPECT_THAT(top, StartsWith("Connected to 127.0.0.1:" + std::to_string(server.port())));
    // The top line fills every one of the 100 columns, with the version at its right end.
    EXPECT_EQ(top.size(), 100u);
    EXPECT_THAT(top, EndsWith("reqwatch-" REQWATCH_PROJECT_VERSION));
    EXPECT_THAT(row(3), StartsWith("  Host: 10.0.0.1; User: alice (size: 1MB 636KB"));
    EXPECT_THAT(row(4), StartsWith("    http://a.example/one"));
    EXPECT_THAT(row(7), StartsWith("  Host: 10.0.0.2; User: bob"));
    // Row 29 is the last line of a 30-line terminal, where the totals sit.
    EXPECT_THAT(row(29), StartsWith("Average speed: 214.8 KB/s"));
    EXPECT_THAT(row(29), HasSubstr("Active hosts: 2"));
    EXPECT_THAT(row(29), HasSubstr("Active connections: 4"));
    // The selection bar starts at the text, after the indentation.
    EXPECT_THAT(terminal->screenWithAttributes(), HasSubstr("  \x1b[7mHost: 10.0.0.1"));
    quit();
}

// One run per locale: the UTF-8 login and URL show unchanged in de_DE.UTF-8, and in C each
// two-byte character shows as a single '?'.
TEST_F(Terminal, AUtf8LoginShowsAsItIsInAUtf8LocaleAndAsAQuestionMarkElsewhere) {
    server.setReply({cacheManagerReply(requestBlock(
        "0x1", "10.0.0.1:5001", "http://a.example/caf\xc3\xa9", "900000", "10.0", "Jos\xc3\xa9"))});
    struct Case {
        std::string locale;
        std::string login;
        std::string url;
    };
    // In a German UTF-8 locale the numbers keep their classic form too.
    for (const Case& item :
         {Case{"de_DE.UTF-8", "jos\xc3\xa9", "caf\xc3\xa9"}, Case{"C", "jos?", "caf?"}}) {
        // -d turns detailed output on so the URL row carries its own size and speed to compare
        // exactly.
        const std::vector<std::string> arguments{"-n", "-d", "-p", std::to_string(server.port())};
        terminal = std::make_unique<TmuxSession>(
            "LC_ALL=" + item.locale + " " +
                testsupport::reqwatchShellCommand(arguments, sanitizerLogs),
            100, 30);
        ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1")) << terminal->screen();
        // The login shows lowercased, and the speed keeps a dot as its decimal point in the German
        // locale as well.
        EXPECT_EQ(row(3), "  Host: 10.0.0.1; User: " + item.login +
                              " (size: 878KB, average speed: 87.9 KB/s)")
            << item.locale;
        EXPECT_EQ(row(4),
                  "    http://a.example/" + item.url + " (size: 878KB, average speed: 87.9 KB/s)")
            << item.locale;
        // Each case quits its own session before the next one replaces it.
        quit();
    }
}

TEST_F(Terminal, DisplayKeysConfirmAndChangeTheList) {
    server.setReply({cacheManagerReply(twoClientPage())});
    start({});
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1"));
    terminal->type("b");
    ASSERT_TRUE(showsStatus("Brief output ON"));
    // In brief output a host takes one row with its session count, so the second host moves up to
    // row 4.
    EXPECT_THAT(row(3), HasSubstr("(sessions: 2,"));
    EXPECT_THAT(row(4), StartsWith("  Host: 10.0.0.2"));
    terminal->type("b");
    ASSERT_TRUE(showsStatus("Brief output OFF"));
    terminal->type("d");
    ASSERT_TRUE(showsStatus("Detailed output ON"));
    EXPECT_THAT(row(4),
                StartsWith("    http://a.example/one (size: 878KB, average speed: 87.9 KB/s)"));
    terminal->type("f");
    ASSERT_TRUE(showsStatus("Showing full details ON"));
    EXPECT_THAT(row(3), HasSubstr("max time: 10s)"));
    terminal->type("s");
    ASSERT_TRUE(showsStatus("Speed showing mode - average only"));
    terminal->type("o");
    ASSERT_TRUE(showsStatus("Connections sort order - by current speed"));
    terminal->type("R");
    ASSERT_TRUE(showsStatus("Hosts showing mode - host name only"));
    // Space stops refreshing; its notice appears on row 1, not as a status message, so the row is
    // polled instead.
    terminal->type(" ");
    ASSERT_TRUE(terminal->waitFor([this](const std::string&) {
        return row(1).find("Statistics refreshing disabled") != std::string::npos;
    }));
    terminal->type("?");
    // The help reports the refreshing state just toggled, ON meaning stopped.
    ASSERT_TRUE(terminal->waitForText(" SPACE - stop refreshing (ON)"));
    EXPECT_EQ(row(4), "Output:");
    terminal->type("?");
    ASSERT_TRUE(terminal->waitFor(
        [this](const std::string&) { return row(4).find("  Host: 10.0.0.1") == 0; }));
    // An unbound key answers with the hint to press ?.
    terminal->sendKeys({"Left"});
    ASSERT_TRUE(showsStatus("Press ? for help"));
    quit();
}

TEST_F(Terminal, PromptsAcceptCancelAndRefuse) {
    server.setReply({cacheManagerReply(twoClientPage())});
    start({});
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1"));
    const std::string port = std::to_string(server.port());

    terminal->type("h");
    ASSERT_TRUE(terminal->waitForText("Squid host> 127.0.0.1")) << terminal->screen();
    // Escape cancels the prompt, which is reported as invalid input.
    terminal->sendKeys({"Escape"});
    ASSERT_TRUE(showsStatus("invalid input"));

    terminal->type("p");
    ASSERT_TRUE(terminal->waitForText("Squid port> " + port));
    terminal->sendKeys({"C-u"});
    terminal->type("8x");
    terminal->sendKeys({"Enter"});
    // A port with trailing letters is refused with the allowed range.
    ASSERT_TRUE(showsStatus("Port: '8x' is not a number; give 1 to 65535"));
    terminal->type("p");
    ASSERT_TRUE(terminal->waitForText("Squid port> " + port));
    // Keeping the same port still starts over: the list empties and only the next sample fills it.
    terminal->sendKeys({"C-u", "Enter"});  // an empty answer keeps the port
    // The list empties; the last message goes with the first redraw three
    // seconds after it came, and the list refills at the next sample.
    ASSERT_TRUE(terminal->waitForText("Connected to 127.0.0.1:" + port, 8000ms))
        << terminal->screen();
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1"));  // refilled by the next sample

    terminal->type("r");
    // The prompt opens holding the current interval, 2; BSpace removes it before 0 is typed.
    ASSERT_TRUE(terminal->waitForText("Refresh interval (sec)> 2"));
    terminal->sendKeys({"BSpace"});
    terminal->type("0");
    terminal->sendKeys({"Enter"});
    // Zero is refused; the upper bound is the largest int.
    ASSERT_TRUE(showsStatus("Refresh interval: 0 is out of range; give 1 to 2147483647 seconds"));

    terminal->type("H");
    ASSERT_TRUE(terminal->waitForText("Hosts to show>"));
    // A single address and a CIDR range, comma-separated; the heading lists them with a blank
    // after each comma.
    terminal->type("10.0.0.2,10.9.0.0/16");
    terminal->sendKeys({"Enter"});
    ASSERT_TRUE(terminal->waitForText("Filtering by: 10.0.0.2, 10.9.0.0/16"));
    EXPECT_THAT(terminal->screen(), ::testing::Not(HasSubstr("Host: 10.0.0.1")));
    terminal->type("H");
    ASSERT_TRUE(terminal->waitForText("Hosts to show> 10.0.0.2,10.9.0.0/16"));
    // An empty answer clears the host filter.
    terminal->sendKeys({"C-u", "Enter"});
    ASSERT_TRUE(terminal->waitFor([](const std::string& screen) {
        return screen.find("Filtering by:") == std::string::npos;
    }));

    terminal->type("u");
    ASSERT_TRUE(terminal->waitForText("Users to show>"));
    terminal->type("bob");
    terminal->sendKeys({"Enter"});
    ASSERT_TRUE(terminal->waitForText("Filtering by users: bob"));
    EXPECT_THAT(terminal->screen(), ::testing::Not(HasSubstr("Host: 10.0.0.1")));
    terminal->type("u");
    terminal->sendKeys({"C-u", "Enter"});
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1"));

    terminal->type("/");
    ASSERT_TRUE(terminal->waitForText("Search for>"));
    terminal->type("zzz");
    terminal->sendKeys({"Enter"});
    // A search with no match leaves the selection where it was and says so.
    ASSERT_TRUE(showsStatus("Failed to find 'zzz'"));
    terminal->type("/");
    terminal->type("four");
    terminal->sendKeys({"Enter"});
    // The match moves the selection onto the URL row, shown by reverse video after its four-blank
    // indentation.
    ASSERT_TRUE(terminal->waitFor([this](const std::string&) {
        return terminal->screenWithAttributes().find("    \x1b[7mhttp://b.example/four") !=
               std::string::npos;
    })) << terminal->screenWithAttributes();
    quit();
}

TEST_F(Terminal, ScrollingFollowsTheSelection) {
    server.setReply({cacheManagerReply(manyClientPage(30))});
    // 24 lines with the list from row 3 to 21; 30 clients with two URLs each are far more than
    // fit.
    start({}, 80, 24);  // list area: rows 3 to 21
    ASSERT_TRUE(terminal->waitForText("Host: 10.1.0.1"));
    terminal->sendKeys({"End"});
    // End selects the last entry and scrolls so it sits at row 20, the last URL of the last
    // client.
    ASSERT_TRUE(terminal->waitFor([this](const std::string&) {
        return row(20).find("    http://host29/u1") == 0;
    })) << terminal->screen();
    EXPECT_THAT(row(19), StartsWith("    http://host29/u0"));
    terminal->sendKeys({"Home"});
    ASSERT_TRUE(terminal->waitFor(
        [this](const std::string&) { return row(3).find("  Host: 10.1.0.1 ") == 0; }));
    // Seven page-down presses starting from the top.
    terminal->sendKeys({"NPage", "NPage", "NPage", "NPage", "NPage", "NPage", "NPage"});
    ASSERT_TRUE(terminal->waitFor([this](const std::string&) {
        // Seven pages of ten rows: the second URL of the eighteenth client.
        return terminal->screenWithAttributes().find("\x1b[7mhttp://host17/u1") !=
               std::string::npos;
    })) << terminal->screen();
    quit();
}

TEST_F(Terminal, AProxyThatGoesAwayIsReportedUntilItComesBack) {
    server.setReply({cacheManagerReply(twoClientPage())});
    start({"-r", "1"});
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1"));
    // Closing the listener makes the next fetches fail with connection refused.
    server.stopListening();
    const std::string refused =
        "Connection refused while connecting to 127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(terminal->waitForText(refused)) << terminal->screen();
    // A failed fetch keeps the last good sample on the list instead of clearing it.
    EXPECT_THAT(terminal->screen(), HasSubstr("Host: 10.0.0.1"));  // the last good sample stays
    server.startListening();
    // Recovery means the error is gone and the top line starts with "Connected to" again.
    ASSERT_TRUE(terminal->waitFor([&](const std::string& screen) {
        return screen.find(refused) == std::string::npos &&
               screen.find("Connected to 127.0.0.1") == 0;
    })) << terminal->screen();
    quit();
}

TEST_F(Terminal, AnUnreachableProxyAtStartShowsTheFailureAndZeroTotals) {
    server.stopListening();
    start({});
    ASSERT_TRUE(terminal->waitForText("Connection refused while connecting to"));
    // With no sample ever read, the totals line still appears, at zero.
    EXPECT_THAT(row(29), StartsWith("Average speed: 0.0 KB/s"));
    EXPECT_THAT(row(29), HasSubstr("Active hosts: 0"));
    quit();
}

TEST_F(Terminal, QuitDuringAHangingFetchReturnsAtOnce) {
    FakeReply reply;
    // Sends a status line and one header, then holds the connection open without finishing the
    // reply.
    reply.bytes = "HTTP/1.1 200 OK\r\nServer: squid/5.7\r\n";
    reply.hang = true;
    server.setReply(reply);
    start({});
    // Waits up to 5 s (250 polls of 20 ms) for reqwatch to connect.
    for (int i = 0; i < 250 && server.connectionCount() == 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    // Exactly one connection: no new fetch starts while the first still hangs.
    ASSERT_EQ(server.connectionCount(), 1u);
    // Lets the fetch settle into its wait before keys are pressed.
    std::this_thread::sleep_for(300ms);
    // The keys keep working while the fetch waits.
    terminal->type("b");
    ASSERT_TRUE(showsStatus("Brief output ON")) << terminal->screen();
    terminal->type("?");
    // OFF here means refreshing was never stopped; the fetch is simply still waiting.
    ASSERT_TRUE(terminal->waitForText(" SPACE - stop refreshing (OFF)"));
    // The quit must not wait for the hanging fetch, hence the tighter 1 s limit.
    quit(1000ms);
}

TEST_F(Terminal, AStuckFetchGivesWayAtOnceToANewPortAndTheFrameComesFirst) {
    FakeReply silent;
    silent.hang = true;  // accepts, reads the request, never answers
    server.setReply(silent);
    // A second fake that answers at once, for the port typed at the prompt.
    FakeCacheManager answering;
    answering.setReply({cacheManagerReply(twoClientPage())});
    start({});
    // The frame comes before any reply, and the cursor stays out of the list.
    const std::string port = std::to_string(server.port());
    // The frame with "Connecting to" is drawn before any reply arrives.
    ASSERT_TRUE(terminal->waitForText("Connecting to 127.0.0.1:" + port)) << terminal->screen();
    EXPECT_THAT(row(29), StartsWith("Average speed: 0.0 KB/s"));
    EXPECT_FALSE(terminal->cursorVisible());
    terminal->type("p");
    ASSERT_TRUE(terminal->waitForText("Squid port> " + port));
    // The cursor shows only while a prompt takes input.
    EXPECT_TRUE(terminal->cursorVisible());
    terminal->sendKeys({"C-u"});
    terminal->type(std::to_string(answering.port()));
    const auto entered = std::chrono::steady_clock::now();
    terminal->sendKeys({"Enter"});
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1", 3000ms)) << terminal->screen();
    // Switching ports abandons the stuck fetch at once instead of waiting for it to end.
    EXPECT_LT(std::chrono::steady_clock::now() - entered, 3000ms);
    EXPECT_THAT(row(0), StartsWith("Connected to 127.0.0.1:" + std::to_string(answering.port())));
    // The cursor is hidden again once the prompt closes.
    EXPECT_FALSE(terminal->cursorVisible());
    quit(1000ms);
}

TEST_F(Terminal, AFetchPastTheTimeLimitIsAFailureOnTheTopLine) {
    FakeReply silent;
    silent.hang = true;
    server.setReply(silent);
    // A one-second time limit and one-second refresh, so the timeout and the retry both come
    // quickly.
    start({"--timeout", "1", "-r", "1"});
    ASSERT_TRUE(terminal->waitForText(
        "Timed out after 1 s waiting for 127.0.0.1:" + std::to_string(server.port()), 4000ms))
        << terminal->screen();
    // And it tries again: the proxy is asked more than once.
    for (int i = 0; i < 150 && server.connectionCount() < 2; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(server.connectionCount(), 2u);
    quit(1000ms);
}

TEST_F(Terminal, ATerminalThatCannotMoveItsCursorIsRefused) {
    terminal = std::make_unique<TmuxSession>(
        "TERM=dumb " + testsupport::reqwatchShellCommand(
                           {"-n", "-p", std::to_string(server.port())}, sanitizerLogs),
        200, 30);
    // Waits for the shell's exit line, since reqwatch ends by itself here.
    ASSERT_TRUE(terminal->waitForText("exit=")) << terminal->screen();
    const std::string screen = terminal->screen();
    EXPECT_THAT(screen, HasSubstr("The interactive display needs a terminal that can move its "
                                  "cursor (TERM=dumb cannot move the cursor); use --once for a "
                                  "report."));
    EXPECT_THAT(screen, HasSubstr("exit=1"));
    // The refusal comes before any fetch, so the fake is never contacted.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(Terminal, SeveralProxiesAHangingOneDelaysNoneOfTheOthers) {
    server.setReply({cacheManagerReply(twoClientPage())});
    FakeCacheManager hanging;
    FakeReply silent;
    silent.hang = true;
    hanging.setReply(silent);
    // A fake opened and closed at once leaves a port nobody listens on, used as the refused proxy.
    int refusedPort;
    {
        FakeCacheManager closed;
        refusedPort = closed.port();
    }
    const std::string good = "127.0.0.1:" + std::to_string(server.port());
    const std::string hung = "127.0.0.1:" + std::to_string(hanging.port());
    const std::string refused = "127.0.0.1:" + std::to_string(refusedPort);
    // Listed hung, refused, good, so the good proxy comes last and still must not wait on the two
    // before it.
    start({"-r", "1", "-h", hung + "," + refused + "," + good}, 120, 40);
    ASSERT_TRUE(terminal->waitForText("Host: 10.0.0.1", 2500ms)) << terminal->screen();
    const std::string screen = terminal->screen();
    // A proxy still waiting shows "connecting" and not a failure.
    EXPECT_THAT(screen, HasSubstr("Proxy " + hung + ": connecting"));
    EXPECT_THAT(screen, HasSubstr("Proxy " + refused + ": Connection refused while connecting to " +
                                  refused));
    EXPECT_THAT(screen, HasSubstr("Proxy " + good + " (active connections: 4, active hosts: 2"));
    // The top line names the refused proxy, the one in the list that has failed.
    EXPECT_THAT(row(0), HasSubstr("Connection refused while connecting to " + refused));
    EXPECT_THAT(row(39), HasSubstr("Active hosts: 2"));
    EXPECT_THAT(row(39), HasSubstr("Active connections: 4"));
    // The good proxy is asked every second (and the time of a fetch) all
    // the while.
    const std::size_t asked = server.connectionCount();
    std::this_thread::sleep_for(3200ms);
    // Over 3.2 s with a one-second refresh, the good proxy is asked at least twice more.
    EXPECT_GE(server.connectionCount(), asked + 2);
    // The hanging proxy is not asked again while its first fetch is still open.
    EXPECT_EQ(hanging.connectionCount(), 1u);
    quit(1000ms);
}

TEST_F(Terminal, FiftyProxiesRefreshOnTimeAnswerKeysAndQuitAtOnce) {
    // 46 proxies of 2 000 requests over 100 clients, three that never answer
    // and one that refuses.
    const testsupport::FakeFleet fleet(2000, 100);
    // The fakes that answer; the rest hang or refuse.
    const auto& answering = fleet.answering();
    // Brief output keeps fifty proxies' worth of rows short; the three-second time limit lets the
    // hanging ones fail within the test.
    start({"-r", "1", "--timeout", "3", "-b", "-h", fleet.list()}, 200, 60);
    // A sanitizer makes reading fifty pages several times slower.
    const auto patience = REQWATCH_SANITIZED ? 30000ms : 5000ms;
    // Every answering proxy in the totals.
    ASSERT_TRUE(terminal->waitForText(
        "Active connections: " + std::to_string(answering.size() * 2000), 2 * patience))
        << terminal->screen();
    // Every answering proxy is asked again and again (every second or so,
    // which bench/fifty_proxies measures), whatever the hanging ones do.
    std::vector<std::size_t> asked;
    // A snapshot of each answering proxy's connection count, to measure further fetches from.
    for (const auto* server : answering) {
        asked.push_back(server->connectionCount());
    }
    // True only when every answering proxy has been asked at least twice since the snapshot.
    const auto allAskedTwiceMore = [&] {
        for (std::size_t i = 0; i < answering.size(); ++i) {
            if (answering[i]->connectionCount() < asked[i] + 2) {
                return false;
            }
        }
        return true;
    };
    // Polls every 50 ms until all were asked twice more or patience runs out; the per-proxy checks
    // after it name any proxy that lagged.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!allAskedTwiceMore() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    for (std::size_t i = 0; i < answering.size(); ++i) {
        EXPECT_GE(answering[i]->connectionCount(), asked[i] + 2) << "proxy " << i;
    }
    // The top line tells the first failure of the list, after its proxy.
    const std::string hung = fleet.firstHanging();
    ASSERT_TRUE(terminal->waitFor(
        [&](const std::string& screen) {
            // Only the first line is searched, so the hanging proxy's own row lower down does not
            // count.
            return screen.substr(0, screen.find('\n')).find(hung + ": Timed out after 3 s") !=
                   std::string::npos;
        },
        patience))
        << terminal->screen();
    // Keys work while the fifty refresh.
    terminal->type("b");
    // The run started with -b, so this b turns brief output off.
    ASSERT_TRUE(showsStatus("Brief output OFF")) << terminal->screen();
    // With brief output off the URL rows appear again.
    ASSERT_TRUE(terminal->waitForText("    http://site")) << terminal->screen();
    // A sanitized build gets three seconds to quit, others one.
    quit(REQWATCH_SANITIZED ? 3000ms : 1000ms);
}

TEST_F(Terminal, FaultyRepliesShowTheirMessageOnTheTopLine) {
    // The full page, but the connection is reset after 300 bytes.
    FakeReply reset{cacheManagerReply(twoClientPage())};
    reset.reset = true;
    reset.cutAfter = 300;
    struct Case {
        FakeReply reply;
        std::string message;
    };
    const Case cases[] = {
        {reset, "Connection reset by peer"},
        {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
         "Access to squid statistic denied: HTTP/1.1 407 Proxy Authentication Required"},
        {{cacheManagerReply("uri a b\n")}, "Warning!!! Please send bug report."},
        {{""}, "Empty reply from 127.0.0.1:"},
    };
    for (const auto& item : cases) {
        server.setReply(item.reply);
        start({"-r", "1"});
        ASSERT_TRUE(terminal->waitForText(item.message)) << terminal->screen();
        quit();
        // Ends the quitted session before the next case sets a new reply and starts again.
        terminal.reset();
    }
}

}  // namespace
}  // namespace reqwatch
