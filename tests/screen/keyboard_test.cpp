/*
 * Drives the screen's key handling through a GridSurface fed with queued key codes, then checks
 * the Options flags, the status text and the cells drawn. The fixture builds a Screen over the
 * options and an 80×24 grid, with a clock the tests move, and loads two clients. press() redraws,
 * queues the keys and a final 'q', and runs keyboardLoop on the calling thread until that 'q' ends
 * it. Tests that must look at an open prompt run keyboardLoop on a thread instead and read the
 * grid under screen.lock. Status messages are tied to the clock, which press() moves on by 10 so
 * one call's message has expired before the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "screen/grid_surface.h"
#include "screen/key_codes.h"
#include "screen/screen.h"
#include "screen_fixtures.h"

namespace reqwatch {
namespace {

using ::testing::StartsWith;

// Members are built in declaration order, so clock, options and grid exist before screen is
// constructed over them.
class KeyboardTest : public ::testing::Test {
  protected:
    // The clock lambda captures this and returns the clock field on each call, so changing the
    // field moves the screen's time; the 80 columns are what the padded top-line checks count on.
    KeyboardTest() : grid(80, 24), screen(options, grid, [this] { return clock; }) {
        options.resolver = quietResolver();
        screen.setConnections(twoClients());
    }

    // Runs the keyboard loop over the keys, then quits.
    void press(const std::vector<int>& keys) {
        screen.redraw();  // as the refresh thread does after every sample
        // The 'q' queued after the keys makes keyboardLoop return once they are handled, so press
        // never waits for more input.
        grid.pushKeys(keys);
        grid.pushKeys({'q'});
        // A 'q' from the previous press sets quitRequested (SpaceHelpAndQuit checks this), so it
        // is cleared before the loop runs again.
        screen.quitRequested = false;
        screen.keyboardLoop();
        // Let every status message of these keys expire before the next ones.
        clock += 10;
    }
    void type(const std::string& text) {
        std::vector<int> keys(text.begin(), text.end());
        press(keys);
    }
    // Row 0 holds status messages, failures and open prompts.
    std::string topLine() const { return grid.row(0); }

    // Screen time starts at 5000 and press adds 10 after each call.
    std::time_t clock = 5000;
    Options options;
    GridSurface grid;
    Screen screen;
};

// Each case flips one Options flag; the repeated b and S show that a second press reverses the
// first and the message follows the new value. The first message for each key gives the starting
// value: brief, detail and zero start off, the other listed flags start on.
TEST_F(KeyboardTest, SwitchesConfirmTheirNewState) {
    struct Case {
        int key;
        std::string message;
        // Read and written as options.*flag, so one loop serves every flag.
        bool Options::*flag;
    };
    const Case cases[] = {
        {'b', "Brief output ON", &Options::brief},
        {'b', "Brief output OFF", &Options::brief},
        {'d', "Detailed output ON", &Options::detail},
        {'z', "Showing zero values ON", &Options::zero},
        {'c', "Compacting same urls OFF", &Options::compactSameUrls},
        {'C', "Compacting long urls OFF", &Options::compactLongUrls},
        {'n', "Hostname lookups OFF", &Options::hostnameLookups},
        {'S', "Hostname domain part stripping OFF", &Options::stripDomain},
        {'S', "Hostname domain part stripping ON", &Options::stripDomain},
    };
    for (const auto& item : cases) {
        // Taken before the key so the test can check that the flag itself changed, not only the
        // message.
        const bool before = options.*item.flag;
        press({item.key});
        EXPECT_EQ(screen.statusText, item.message);
        // The message sits at the start of row 0 with one space on each side: for "Brief output
        // ON" (15 characters) the first 17 columns must read " Brief output ON ".
        EXPECT_EQ(topLine().substr(0, item.message.size() + 2), " " + item.message + " ");
        EXPECT_NE(options.*item.flag, before);
    }
}

// Turning full on also turns detail on, but turning it off leaves detail as it is.
TEST_F(KeyboardTest, FullSetsDetailButLeavesItWhenSwitchedOff) {
    press({'f'});
    EXPECT_EQ(screen.statusText, "Showing full details ON");
    EXPECT_TRUE(options.full);
    EXPECT_TRUE(options.detail);
    press({'f'});
    EXPECT_EQ(screen.statusText, "Showing full details OFF");
    EXPECT_FALSE(options.full);
    EXPECT_TRUE(options.detail);
}

// Switching brief output drops the connection toggled beforehand.
TEST_F(KeyboardTest, BriefForgetsToggledConnections) {
    screen.toggledConnections = {"10.0.0.1"};
    press({'b'});
    EXPECT_TRUE(screen.toggledConnections.empty());
}

// Each mode key steps through a fixed sequence and its status text names the mode reached; when
// one press holds several keys, only the last message is left to check.
TEST_F(KeyboardTest, ModesCycleThroughTheirNames) {
    std::vector<std::string> speeds;
    for (int i = 0; i < 4; ++i) {
        press({'s'});
        speeds.push_back(screen.statusText);
    }
    EXPECT_THAT(speeds,
                ::testing::ElementsAre("Speed showing mode - average only",
                                       "Speed showing mode - current only (if available)",
                                       "Speed showing mode - current, 10 s and 60 s averages",
                                       "Speed showing mode - both current and average"));
    // Three presses in one call: the message left is the third step's, by max time.
    press({'o', 'o', 'o'});
    EXPECT_EQ(screen.statusText, "Connections sort order - by max time");
    press({'o'});
    EXPECT_EQ(screen.statusText, "Connections sort order - by 10 s average speed");
    press({'o'});
    EXPECT_EQ(screen.statusText, "Connections sort order - by 60 s average speed");
    press({'o'});
    EXPECT_EQ(screen.statusText, "Connections sort order - by size");
    std::vector<std::string> groupings;
    for (int i = 0; i < 4; ++i) {
        press({'g'});
        groupings.push_back(screen.statusText);
    }
    EXPECT_THAT(groupings,
                ::testing::ElementsAre("Grouping - by login", "Grouping - by destination",
                                       "Grouping - by delay pool", "Grouping - by client"));
    // One R gives host name only; two more reach NameAndIp, which both the message and hostsMode
    // show.
    press({'R'});
    EXPECT_EQ(screen.statusText, "Hosts showing mode - host name only");
    press({'R', 'R'});
    EXPECT_EQ(screen.statusText, "Hosts showing mode - both host name and ip");
    EXPECT_EQ(options.hostsMode, NameAndIp);
}

// Keys with no binding, cursor Left and Right, LineFeed, Resize and a plain x among them, all set
// the help hint as status.
TEST_F(KeyboardTest, UnassignedKeysPointToTheHelpAlsoWhileAFetchFails) {
    for (const int key : {keys::Left, keys::Right, keys::LineFeed, keys::Resize, int{'x'}}) {
        press({key});
        EXPECT_EQ(screen.statusText, "Press ? for help") << key;
    }
    // Cleared so the next check sees only what this press sets.
    screen.statusText.clear();
    screen.errorText = "Connection refused while connecting to 127.0.0.1:3128";
    // With a failure pending and messageVisible off, the hint must still take row 0 ahead of the
    // failure.
    options.messageVisible = false;
    press({'x'});
    // 18 columns: the 16-character hint plus a space on each side.
    EXPECT_EQ(topLine().substr(0, 18), " Press ? for help ");
    press({'d'});
    // The next key's message replaces the hint: 18 characters and the padding make 20 columns.
    EXPECT_EQ(topLine().substr(0, 20), " Detailed output ON ");
    // Its time over, the failure shows again.
    screen.redraw();
    EXPECT_THAT(topLine(), ::testing::HasSubstr("Connection refused while connecting"));
}

// Space turns refreshing off and row 1 says so; ? opens the help, whose row 4 starts with Output:.
TEST_F(KeyboardTest, SpaceHelpAndQuit) {
    press({' '});
    EXPECT_FALSE(options.refreshing);
    EXPECT_THAT(grid.row(1), ::testing::HasSubstr("Statistics refreshing disabled"));
    press({'?'});
    EXPECT_TRUE(options.helpShown);
    EXPECT_EQ(grid.row(4).substr(0, 7), "Output:");
    // q while the help is shown: the loop ends at once.
    grid.pushKeys({'q', 'b'});
    screen.quitRequested = false;
    // Run directly rather than through press, so no redraw and no extra 'q' are added.
    screen.keyboardLoop();
    EXPECT_TRUE(screen.quitRequested);
    // The b after the q was never handled, so brief keeps its starting off value.
    EXPECT_FALSE(options.brief);
}

// The expected rows fit four rows per connection for manyClients(8, 2), a host row, two URL rows
// and a separator, so the separator after the first connection is row 3 and the last URL row is
// 30.
TEST_F(KeyboardTest, CursorKeysMoveTheSelection) {
    screen.setConnections(manyClients(8, 2));
    press({keys::Down, keys::Down, keys::Down});  // onto the separator: on to row 4
    EXPECT_EQ(screen.cursor, 4u);
    press({keys::Up});
    // Up from 4 lands on 2: the separator at 3 is skipped going up as well.
    EXPECT_EQ(screen.cursor, 2u);
    press({keys::PageDown});
    // PageDown moves 10 rows from 2 and records the step in lastMove.
    EXPECT_EQ(screen.cursor, 12u);
    EXPECT_EQ(screen.lastMove, 10);
    // Home goes to row 0 and Up there stays at 0.
    press({keys::Home, keys::Up});
    EXPECT_EQ(screen.cursor, 0u);
    press({keys::End});
    EXPECT_EQ(screen.cursor, 30u);
    press({keys::Down});
    // Down on the last row leaves the cursor there instead of passing the end.
    EXPECT_EQ(screen.cursor, 30u);
    // Set straight on the screen; PageUp from 4 would reach -6, so cursor and scrollOffset stop at
    // 0 while lastMove still records -10.
    screen.cursor = 4;
    press({keys::PageUp});
    EXPECT_EQ(screen.cursor, 0u);
    EXPECT_EQ(screen.scrollOffset, 0u);
    EXPECT_EQ(screen.lastMove, -10);
}

// CarriageReturn and Enter both toggle: the first press on the host row hides that connection's
// URLs, so the second client follows right after the separator; Enter on the same row shows them
// again.
TEST_F(KeyboardTest, EnterTogglesTheSelectedConnectionOrUrl) {
    press({keys::CarriageReturn});  // the first connection: its URLs go
    EXPECT_THAT(screen.toggledConnections, ::testing::ElementsAre("10.0.0.1"));
    EXPECT_THAT(grid.row(5), StartsWith("  Host: 10.0.0.2"));  // after the separator
    press({keys::Enter});
    EXPECT_TRUE(screen.toggledConnections.empty());
    // Down reaches the first URL row; toggling it stores the URL's request key, 0x1, and the row
    // then shows its size and time.
    press({keys::Down, keys::CarriageReturn});
    EXPECT_THAT(screen.toggledUrls, ::testing::ElementsAre("0x1"));
    EXPECT_THAT(grid.row(4), ::testing::HasSubstr("(size: 8KB, time: 10s"));
}

// Accepted answers leave no status; refused ones keep the interval at 10 and say why. 2147483648
// is one past the int32_t range, and an empty answer counts as not a number here, unlike the
// threshold prompts, where it clears the value.
TEST_F(KeyboardTest, RefreshIntervalPrompt) {
    struct Case {
        std::string answer;
        std::int32_t interval;
        std::string message;
    };
    const Case cases[] = {
        {"10", 10, ""},
        {"0", 10, "Refresh interval: 0 is out of range; give 1 to 2147483647 seconds"},
        {"-5", 10, "Refresh interval: -5 is out of range; give 1 to 2147483647 seconds"},
        {"2147483648", 10,
         "Refresh interval: 2147483648 is out of range; give 1 to 2147483647 seconds"},
        {"abc", 10, "Refresh interval: 'abc' is not a number; give 1 to 2147483647 seconds"},
        {"5x", 10, "Refresh interval: '5x' is not a number; give 1 to 2147483647 seconds"},
        {"", 10, "Refresh interval: '' is not a number; give 1 to 2147483647 seconds"},
    };
    for (const auto& item : cases) {
        // Cleared so an accepted answer's empty status is not hidden by the previous case's
        // refusal.
        screen.statusText.clear();
        // CtrlU empties whatever the prompt starts with, so only the typed answer is left.
        std::vector<int> keys{'r', keys::CtrlU};
        keys.insert(keys.end(), item.answer.begin(), item.answer.end());
        keys.push_back(keys::CarriageReturn);
        press(keys);
        EXPECT_EQ(options.refreshInterval, item.interval) << item.answer;
        EXPECT_EQ(screen.statusText, item.message) << item.answer;
        // Every answer, accepted or refused, closes the prompt.
        EXPECT_FALSE(options.promptActive);
    }
}

// Port, host and password prompts each empty the connection list, even when the answer is refused
// or the prompt is cancelled, so the list is refilled between steps.
TEST_F(KeyboardTest, ConnectionPromptsEmptyTheListInEveryCase) {
    // An empty port answer leaves the port at 3128.
    press({'p', keys::CtrlU, keys::CarriageReturn});
    EXPECT_EQ(options.port, 3128);
    EXPECT_TRUE(screen.connections.empty());
    screen.setConnections(twoClients());
    // The port prompt starts with the current value: four Backspaces remove "3128" before 8080 is
    // typed.
    press({'p', keys::Backspace, keys::Backspace, keys::Backspace, keys::Backspace, '8', '0', '8',
           '0', keys::CarriageReturn});
    EXPECT_EQ(options.port, 8080);
    EXPECT_TRUE(screen.connections.empty());
    screen.setConnections(twoClients());
    // Escape cancels: the status reads "invalid input" and the host stays, yet the list is still
    // emptied.
    press({'h', keys::Escape});
    EXPECT_EQ(screen.statusText, "invalid input");
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_TRUE(screen.connections.empty());
    press({'h', keys::CtrlU, 'p', 'r', 'o', 'x', 'y', keys::CarriageReturn});
    EXPECT_EQ(options.host, "proxy");
    // An empty host answer keeps the previous host, while an empty password answer below clears
    // the password.
    press({'h', keys::CtrlU, keys::CarriageReturn});
    EXPECT_EQ(options.host, "proxy");
    // No CtrlU here: the password prompt starts empty, so the typed text is the whole answer.
    press({'P', 's', 'e', 'c', keys::CarriageReturn});
    EXPECT_EQ(options.pass, "sec");
    press({'P', keys::CtrlU, keys::CarriageReturn});
    EXPECT_EQ(options.pass, "");
    // A refused port keeps 8080 from the earlier answer.
    press({'p', keys::CtrlU, 'x', keys::CarriageReturn});
    EXPECT_EQ(screen.statusText, "Port: 'x' is not a number; give 1 to 65535");
    EXPECT_EQ(options.port, 8080);
    // A port the program could not connect to is refused, not shown.
    for (const std::string port : {"92158", "0", "-1"}) {
        std::vector<int> keys{'p', keys::CtrlU};
        keys.insert(keys.end(), port.begin(), port.end());
        keys.push_back(keys::CarriageReturn);
        press(keys);
        // 92158 is above 65535 and 0 and -1 are below 1, so each gets the out-of-range wording,
        // padded on row 0.
        const std::string message = "Port: " + port + " is out of range; give 1 to 65535";
        EXPECT_EQ(screen.statusText, message) << port;
        EXPECT_EQ(options.port, 8080);
        EXPECT_THAT(topLine(), StartsWith(" " + message + " ")) << port;
    }
}

// Accepted answers leave an empty status, while refused ones set a message and keep the old value.
// The speed takes K and M suffixes, so 1.5M is 1.5 × 1048576 = 1572864 bytes per second.
TEST_F(KeyboardTest, ThresholdPromptsTakeTheDisplaysUnitsAndTheEnginesVerdict) {
    struct Case {
        int key;
        std::string answer;
        std::string message;  // the status afterwards, empty for none
    };
    const Case cases[] = {
        {'m', "1.5M", ""},
        {'m', "fast",
         "Minimum speed: 'fast' is not a speed; give bytes per second, with K or M for 1024 or "
         "1048576 (50K, 1.5M)"},
        {'t', "45", ""},
        {'t', "-1", "Minimum time: -1 is out of range; give 0 (any) to 2147483647 seconds"},
        {'U', "\\.iso$", ""},
        {'U', "(a", "Invalid URL expression '(a': missing ): (a"},
    };
    for (const auto& item : cases) {
        // Cleared so an accepted answer's empty status is not hidden by the previous case's
        // message.
        screen.statusText.clear();
        std::vector<int> keys{item.key, keys::CtrlU};
        keys.insert(keys.end(), item.answer.begin(), item.answer.end());
        keys.push_back(keys::CarriageReturn);
        press(keys);
        EXPECT_EQ(screen.statusText, item.message) << item.answer;
    }
    // Refused answers leave the values that were there.
    EXPECT_EQ(options.minSpeed, 1572864);
    EXPECT_EQ(options.minTime, 45);
    EXPECT_EQ(options.urlText, "\\.iso$");
    ASSERT_NE(options.urlPattern, nullptr);
    // Cut in the middle to fit the 80 columns.
    EXPECT_EQ(grid.row(1),
              "Filtering by requests: current speed fr...unning from 45s, URL matching '\\.iso$'");
    // A refusal shows even over a failure on the top line.
    screen.errorText = "Connection refused while connecting to 127.0.0.1:3128";
    // The refused pattern [ still takes row 0 while errorText holds a failure.
    press({'U', keys::CtrlU, '[', keys::CarriageReturn});
    EXPECT_THAT(topLine(), StartsWith(" Invalid URL expression '[': missing ]: ["));
    // Cleared so the failure does not take row 0 in the steps that follow.
    screen.errorText.clear();
    // Empty answers clear them.
    for (const int key : {'m', 't', 'U'}) {
        // An empty answer clears each threshold: speed and time go to 0 and the pattern to null.
        press({key, keys::CtrlU, keys::CarriageReturn});
    }
    EXPECT_EQ(options.minSpeed, 0);
    EXPECT_EQ(options.minTime, 0);
    EXPECT_EQ(options.urlPattern, nullptr);
    // With no filter set, row 1 is a plain rule of 80 lineCell characters.
    EXPECT_EQ(grid.row(1), std::string(80, GridSurface::lineCell));
}

// The loop runs on its own thread because row 0 must be read while the prompt is still open.
TEST_F(KeyboardTest, ThePasswordPromptStartsEmptyAndShowsAStarForEachCharacter) {
    // A password and source set beforehand show that the prompt does not start with the old value
    // and that the source changes.
    options.pass = "old-secret";
    options.passSource = PasswordOption;
    screen.redraw();
    screen.quitRequested = false;
    std::thread loop([this] { screen.keyboardLoop(); });
    // s, two bytes of one character and c: four bytes but three characters, so three stars are
    // expected.
    grid.pushKeys({'P', 's', 0xc3, 0xa9, 'c'});
    std::string shown;
    // Polls every 10 ms, for about 3 s at most, until the stars show.
    for (int wait = 0; wait < 300 && shown.find("***") == std::string::npos; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The grid is read under screen.lock, since the loop thread draws into it.
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        shown = grid.row(0);
    }
    // CarriageReturn accepts the answer and q ends the loop, so join returns.
    grid.pushKeys({keys::CarriageReturn, 'q'});
    loop.join();
    // The 36-character prompt, three stars and 41 spaces fill the 80 columns.
    EXPECT_EQ(shown, "Cachemgr password (empty for none)> ***" + std::string(41, ' '));
    // The stored password is the typed bytes, not the stars.
    EXPECT_EQ(options.pass,
              "s\xc3\xa9"
              "c");
    EXPECT_EQ(options.passSource, PasswordPrompt);
    // The help screen tells that one is set, and where from, never what.
    const std::string text = screen.helpText();
    EXPECT_THAT(text, ::testing::HasSubstr(" P - manager password (set at this prompt)\n"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s\xc3\xa9")));
}

// A prefix length of 33 is refused for IPv4; the message names the entry and the earlier filter
// stays as it was.
TEST_F(KeyboardTest, ABadHostsEntryAtThePromptIsRefusedAndTheFilterStays) {
    options.hosts = {"10.0.0.0/8"};
    std::vector<int> keys{'H', keys::CtrlU};
    for (const char c : std::string("10.0.0.0/33")) {
        keys.push_back(c);
    }
    keys.push_back(keys::CarriageReturn);
    press(keys);
    EXPECT_EQ(screen.statusText,
              "Hosts: '10.0.0.0/33': an IPv4 address takes a prefix length of "
              "0 to 32 or a dotted mask");
    EXPECT_EQ(options.hosts, StringList{"10.0.0.0/8"});
}

// No CtrlU: with no hosts set the prompt starts empty. The comma-separated answer becomes two
// entries kept as typed, and row 1 lists them joined by ", ".
TEST_F(KeyboardTest, FilterPromptsTakeTheHostsAsTypedAndTheLoginsLowerCased) {
    std::vector<int> keys{'H'};
    for (const char c : std::string("10.0.0.0/8,192.168.1.1")) {
        keys.push_back(c);
    }
    keys.push_back(keys::CarriageReturn);
    press(keys);
    EXPECT_THAT(options.hosts, ::testing::ElementsAre("10.0.0.0/8", "192.168.1.1"));
    EXPECT_THAT(grid.row(1), ::testing::HasSubstr("Filtering by: 10.0.0.0/8, 192.168.1.1"));
    // An empty answer clears the hosts filter.
    press({'H', keys::CtrlU, keys::CarriageReturn});
    EXPECT_TRUE(options.hosts.empty());
    // Logins are compared lower-cased, as the command line gives them.
    press({'u', 'A', 'L', 'i', 'c', 'e', ',', 'b', 'O', 'b', keys::CarriageReturn});
    EXPECT_THAT(options.users, ::testing::ElementsAre("alice", "bob"));
    // With only these two logins in the filter, both clients still show, each with its lower-cased
    // login.
    EXPECT_THAT(grid.text(), ::testing::HasSubstr("Host: 10.0.0.1; User: alice"));
    EXPECT_THAT(grid.text(), ::testing::HasSubstr("Host: 10.0.0.2; User: bob"));
}

// The search for three moves the cursor to row 5; a failed search sets a message and leaves the
// cursor where it was.
TEST_F(KeyboardTest, SearchPromptMovesTheSelection) {
    press({'/', 't', 'h', 'r', 'e', 'e', keys::CarriageReturn});
    EXPECT_EQ(screen.cursor, 5u);
    press({'/', 'n', 'o', 'n', 'e', keys::CarriageReturn});
    EXPECT_EQ(screen.statusText, "Failed to find 'none'");
    EXPECT_EQ(screen.cursor, 5u);
}

TEST_F(KeyboardTest, KeysChangeSettingsOnlyUnderTheScreensLock) {
    // The refresh thread may draw at any moment between two keys, so a key
    // must not change what a drawing pass reads while another thread holds
    // the lock.
    const auto settings = [this] {
        // Joins the status text and every setting the listed keys change into one string, so any
        // change a key makes shows as a difference.
        return screen.statusText + "|" + std::to_string(options.brief) +
               std::to_string(options.detail) + std::to_string(options.full) +
               std::to_string(options.zero) + std::to_string(options.compactSameUrls) +
               std::to_string(options.compactLongUrls) + std::to_string(options.hostnameLookups) +
               std::to_string(options.stripDomain) + std::to_string(options.speedMode) +
               std::to_string(options.sortOrder) + std::to_string(options.hostsMode);
    };
    // Each of these keys changes at least one part of that string, as the final check requires.
    for (const int key : {'b', 'd', 'f', 'z', 'c', 'C', 'n', 'S', 's', 'o', 'R'}) {
        // The test holds the screen's lock while another thread handles the key.
        std::unique_lock<ErrorCheckingMutex> held(screen.lock);
        const std::string before = settings();
        // handleKey is called directly, outside keyboardLoop.
        std::thread presser([this, key] { screen.handleKey(key); });
        // 20 ms gives the thread time to run; a key that changed settings without taking the lock
        // would show here.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(settings(), before) << static_cast<char>(key);
        // Releasing the lock lets handleKey finish; joining and locking again then shows its
        // change.
        held.unlock();
        presser.join();
        held.lock();
        EXPECT_NE(settings(), before) << static_cast<char>(key);
    }
}

TEST_F(KeyboardTest, ThePromptOwnsTheTopLine) {
    grid.pushKeys({'h'});
    grid.pushText("x");
    // Stop inside the prompt: look at the line before the answer is given.
    screen.quitRequested = false;
    std::string seen;
    std::thread reader([this] { screen.keyboardLoop(); });
    // Polls every 5 ms, up to 200 times, until prompt and answer show on row 0.
    for (int i = 0; i < 200 && seen.find("Squid host> 127.0.0.1x") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        seen = grid.row(0);
    }
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        EXPECT_TRUE(options.promptActive);
        // Column 22: the 12-column prompt label plus the 10 characters typed so far.
        EXPECT_EQ(grid.cursorColumn(), 22);
        // The checks and this push share one hold of the lock, so the loop cannot redraw or accept
        // the answer between them.
        grid.pushKeys({keys::CarriageReturn, 'q'});
    }
    reader.join();
    EXPECT_THAT(seen, StartsWith("Squid host> 127.0.0.1x"));
    EXPECT_EQ(options.host, "127.0.0.1x");
}

}  // namespace
}  // namespace reqwatch
