/*
 * Runs the interactive screen from the keyboard. keyboardLoop waits for a key with a timeout; when
 * none arrives it redraws if a redraw is due, and otherwise it dispatches the key to handleKey and
 * redraws. Keys that ask for text go through prompt, which reads an answer with readLine (a
 * LineEditor drawn on row 0 with the terminal cursor shown) and then runs an apply callback under
 * the screen lock. Other keys flip flags from the toggle table, scroll the help, move the row
 * cursor or cycle settings. Failures from reading or applying an answer travel as thrown
 * std::string and end up on the status line.
 */
#include <algorithm>
#include <climits>
#include <mutex>

#include "app/command_line.h"
#include "app/option_values.h"
#include "app/proxy_list.h"
#include "app/settings_file.h"
#include "common/utf8.h"
#include "report/value_formatting.h"
#include "screen/key_codes.h"
#include "screen/line_editor.h"
#include "screen/screen.h"
#include "select/client_filters.h"
#include "select/url_pattern.h"

namespace reqwatch {

namespace {

const char* onOff(bool flag) {
    // The leading space lets the result follow a toggle's name directly, as in "Brief output ON".
    return flag ? " ON" : " OFF";
}

// The next value of a cycling setting with `count` values.
template <typename Enumeration>
Enumeration nextValue(Enumeration value, std::int32_t count) {
    const auto number = static_cast<std::int32_t>(value);
    // Counts up and wraps to the first value after the last one; a value outside 0..count-1 also
    // goes back to 0. For example, with count 4, 1 gives 2 and 3 gives 0.
    return static_cast<Enumeration>(number >= 0 && number < count - 1 ? number + 1 : 0);
}

// The keys that switch a setting on or off, with the name the status line
// gives it.
struct Toggle {
    int key;
    // A pointer to a bool member of Options; handleKey flips it through options.*flag, so one
    // table entry is all a new toggle needs.
    bool Options::*flag;
    const char* name;
};

// These keys are looked up before the help scrolling and the second switch in handleKey, so a key
// listed here shadows that key there. The prompt keys are handled even earlier, so a toggle on one
// of those would never be reached. Keys are case-sensitive: 'c' and 'C' are different toggles.
constexpr Toggle toggles[] = {
    {'b', &Options::brief, "Brief output"},
    {'d', &Options::detail, "Detailed output"},
    {'f', &Options::full, "Showing full details"},
    {'z', &Options::zero, "Showing zero values"},
    {'c', &Options::compactSameUrls, "Compacting same urls"},
    {'C', &Options::compactLongUrls, "Compacting long urls"},
    {'n', &Options::hostnameLookups, "Hostname lookups"},
    {'S', &Options::stripDomain, "Hostname domain part stripping"},
};

// A linear search over the table; a null result means the key is no toggle and handleKey goes on
// to its other keys.
const Toggle* findToggle(int key) {
    for (const auto& toggle : toggles) {
        if (toggle.key == key) {
            return &toggle;
        }
    }
    return nullptr;
}

}  // namespace

int Screen::nextKey() {
    // The wait holds no lock, so a refresh thread may hand over a sample (and
    // with one proxy draw) meanwhile; the read does, so that only one thread
    // at a time touches the terminal.
    surface_.waitForKey(keyWaitMilliseconds);
    std::lock_guard<ErrorCheckingMutex> guard(lock);
    return surface_.readKey();
}

// The quit check runs under the lock on every pass. quitRequested is set by 'q' and also by the
// refresh thread on a fatal error.
void Screen::keyboardLoop() {
    for (;;) {
        {
            std::lock_guard<ErrorCheckingMutex> guard(lock);
            if (quitRequested || quitSignalled()) {
                return;
            }
        }
        const int key = nextKey();
        if (key == keys::None) {
            // A wait that ends with no key still lets the screen redraw on its own schedule, which
            // is how samples from several proxies appear without a key press.
            redrawWhenDue();
            continue;
        }
        handleKey(key);
        // Every handled key is followed by a full redraw, so its effect shows at once.
        redraw();
    }
}

// Returns the accepted answer with utf8::keptText applied. Cancelling, or a quit signal arriving
// while the prompt is open, throws std::string("invalid input") instead. The caller must not hold
// the lock, since nextKey and CursorShown each take it.
std::string Screen::readLine(int row, const std::string& prompt, const std::string& initial,
                             bool masked) {
    LineEditor editor(initial, masked);
    // The terminal's cursor shows where the answer is edited, and only there.
    struct CursorShown {
        Screen& screen;
        // Shows the cursor on construction and hides it in the destructor, so it is hidden again
        // on every way out of readLine, including a throw. In a return from inside the loop, the
        // loop's guard lives in an inner scope and is released before this destructor locks again.
        explicit CursorShown(Screen& owner) : screen(owner) {
            std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
            screen.surface_.showCursor(true);
        }
        ~CursorShown() {
            std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
            screen.surface_.showCursor(false);
        }
    } shown(*this);
    // The lambda must be called with the lock held. If moveTo fails, the text is not drawn, but
    // the cursor is still placed and the output flushed.
    const auto show = [&] {
        const LineEditor::View view =
            editor.view(surface_.columns(), static_cast<int>(prompt.size()), surface_.unicode());
        if (surface_.moveTo(row, 0)) {
            surface_.addText(prompt);
            surface_.addText("> ");
            surface_.addText(view.shown);
            surface_.clearToLineEnd();
        }
        surface_.placeCursor(row, view.cursorColumn);
        surface_.flush();
    };
    {
        std::lock_guard<ErrorCheckingMutex> guard(lock);
        show();
    }
    for (;;) {
        // A timeout yields keys::None, which the editor ignores. The show() below then draws the
        // prompt line again, restoring it if anything else drew over it during the wait.
        const int key = nextKey();
        std::lock_guard<ErrorCheckingMutex> guard(lock);
        if (quitSignalled()) {
            throw std::string("invalid input");
        }
        bool bell = false;
        const LineEditor::Outcome outcome = editor.handleKey(key, bell);
        if (bell) {
            surface_.ring();
        }
        show();
        if (outcome == LineEditor::Outcome::Accept) {
            return utf8::keptText(editor.text());
        }
        if (outcome == LineEditor::Outcome::Cancel) {
            throw std::string("invalid input");
        }
    }
}

// Marks a prompt as active, reads the answer without holding the lock, then applies it and cleans
// up under the lock. When emptiesList is set, the connection, speed and proxy lists are emptied
// whatever the outcome, even on cancel or failure. Only an applied answer clears the error, sets
// connecting and signals onFetchSettingsChanged. The guard taken after reading stays held through
// the final reset of promptActive.
void Screen::prompt(const std::string& text, const std::string& initial,
                    const std::function<void(const std::string&)>& apply, bool emptiesList,
                    bool masked) {
    {
        std::lock_guard<ErrorCheckingMutex> guard(lock);
        options.promptActive = true;
    }
    std::string answer;
    bool answered = false;
    std::string failure;
    try {
        answer = readLine(0, text, initial, masked);
        answered = true;
    } catch (const std::string& message) {
        failure = message;
    }
    std::lock_guard<ErrorCheckingMutex> guard(lock);
    bool applied = false;
    if (answered) {
        try {
            // An apply callback reports a refusal by throwing std::string, which counts as not
            // applied. Some callbacks call setStatus themselves and return, which still counts as
            // applied.
            apply(answer);
            applied = true;
        } catch (const std::string& message) {
            failure = message;
        }
    }
    if (emptiesList) {
        setConnections({});
        setRecentSpeeds({});
        clearProxies();
        if (applied) {
            // What the top line said was about the proxy as it was.
            clearError();
            connecting = true;
            if (onFetchSettingsChanged) {
                onFetchSettingsChanged();
            }
        }
    }
    // The failure is either readLine's "invalid input" or the message thrown by apply.
    if (!failure.empty()) {
        setStatus(failure);
    }
    options.promptActive = false;
}

// Returns true when the key was a scrolling key and has been used. The offset is kept within
// 0..helpScrollMax(); the comparisons before each subtraction keep it from going below zero. For
// example, an offset of 3 with a larger pageStep goes to 0 on PageUp.
bool Screen::scrollHelp(int key) {
    switch (key) {
        case keys::Up:
            helpOffset = helpOffset > 0 ? helpOffset - 1 : 0;
            return true;
        case keys::Down:
            helpOffset = std::min(helpOffset + 1, helpScrollMax());
            return true;
        case keys::PageUp:
            helpOffset = helpOffset > pageStep ? helpOffset - pageStep : 0;
            return true;
        case keys::PageDown:
            helpOffset = std::min(helpOffset + pageStep, helpScrollMax());
            return true;
        case keys::Home:
            helpOffset = 0;
            return true;
        case keys::End:
            helpOffset = helpScrollMax();
            return true;
        default:
            return false;
    }
}

// The prompt keys come first and return at once, without taking the lock, because prompt takes it
// itself. Every other key is handled under the lock taken after the switch.
void Screen::handleKey(int key) {
    switch (key) {
        case 'h':
            prompt(
                "Squid host", options.host,
                [this](const std::string& answer) {
                    // An empty answer keeps the host but still counts as applied, so the lists are
                    // emptied and a new fetch is signalled all the same.
                    if (!answer.empty()) {
                        // The list is parsed with the current port before the host is stored, so a
                        // refusal leaves options.host as it was.
                        parseProxyList(answer, options.port);  // throws what is wrong
                        options.host = answer;
                    }
                },
                true);
            return;
        case 'p':
            prompt(
                "Squid port", formatNumber(options.port),
                [this](const std::string& answer) {
                    if (answer.empty()) {
                        return;
                    }
                    try {
                        options.port = static_cast<std::int32_t>(parseValue(answer, portValues));
                    } catch (const std::string& reason) {
                        throw "Port: " + reason;
                    }
                },
                true);
            return;
        case 'P':
            // The password is never drawn: the prompt starts empty and shows
            // "*" for each character; an empty answer leaves none.
            prompt(
                "Cachemgr password (empty for none)", "",
                [this](const std::string& answer) {
                    // A typed password replaces the per-proxy passwords and any password file, so
                    // the typed one is the only one left.
                    options.pass = answer;
                    options.proxyPasswords.clear();
                    options.passFile.clear();
                    options.passSource = answer.empty() ? NoPassword : PasswordPrompt;
                },
                true, true);
            return;
        case 'r':
            prompt(
                "Refresh interval (sec)", formatNumber(options.refreshInterval),
                [this](const std::string& answer) {
                    try {
                        options.refreshInterval =
                            static_cast<std::int32_t>(parseValue(answer, refreshValues));
                    } catch (const std::string& reason) {
                        throw "Refresh interval: " + reason;
                    }
                    // The signal is sent only after the new interval is stored; a refusal thrown
                    // above skips it.
                    if (onFetchSettingsChanged) {
                        onFetchSettingsChanged();
                    }
                },
                false);
            return;
        case 'H':
            prompt(
                "Hosts to show", joinStrings(options.hosts, ","),
                [this](const std::string& answer) {
                    // The new list replaces the old one only after hostsProblem finds no fault in
                    // it.
                    StringList hosts = splitString(answer, ",");
                    if (const auto problem = hostsProblem(hosts)) {
                        throw "Hosts: " + *problem;  // the filter stays as it was
                    }
                    options.hosts = std::move(hosts);
                },
                false);
            return;
        case 'u':
            prompt(
                "Users to show", joinStrings(options.users, ","),
                [this](const std::string& answer) { options.users = splitLogins(answer); }, false);
            return;
        case 'm':
            prompt(
                "Minimum current speed (50K, 1.5M)",
                options.minSpeed > 0 ? speedText(options.minSpeed) : "",
                [this](const std::string& answer) {
                    try {
                        // A refusal is reported here rather than thrown, so the old minimum stays,
                        // and prompt sees the answer as applied. An empty answer sets 0, which is
                        // shown as an empty initial answer next time.
                        options.minSpeed = answer.empty() ? 0 : parseSpeedValue(answer);
                    } catch (const std::string& message) {
                        setStatus("Minimum speed: " + message);
                    }
                },
                false);
            return;
        case 't':
            prompt(
                "Minimum running time (sec)",
                options.minTime > 0 ? formatNumber(options.minTime) : "",
                [this](const std::string& answer) {
                    if (answer.empty()) {
                        options.minTime = 0;
                        return;
                    }
                    try {
                        options.minTime = parseValue(answer, minTimeValues);
                    } catch (const std::string& message) {
                        setStatus("Minimum time: " + message);
                    }
                },
                false);
            return;
        case 'U':
            prompt(
                "URLs matching (regex)", options.urlText,
                [this](const std::string& answer) {
                    // A refusal is the engine's own message, shown whatever
                    // else the top line holds.
                    try {
                        // The text is stored only after the pattern compiles, so urlPattern and
                        // urlText always stay in step.
                        options.urlPattern = compileUrlPattern(answer);
                        options.urlText = answer;
                    } catch (const std::string& message) {
                        setStatus(message);
                    }
                },
                false);
            return;
        case '/':
            prompt(
                "Search for", "",
                [this](const std::string& answer) {
                    if (!answer.empty()) {
                        // An empty answer keeps the previous search text.
                        searchText = answer;
                    }
                },
                false);
            return;
        default:
            break;
    }

    std::lock_guard<ErrorCheckingMutex> guard(lock);
    if (const Toggle* toggle = findToggle(key)) {
        // A reference into options, so flipping it changes the setting itself.
        bool& flag = options.*(toggle->flag);
        flag = !flag;
        // Turning full on also turns detail on; turning full off leaves detail as it is.
        if (toggle->flag == &Options::brief) {
            // Rows opened or closed by hand belong to the old layout.
            toggledConnections.clear();
        } else if (toggle->flag == &Options::full && flag) {
            options.detail = true;
        }
        setStatus(std::string(toggle->name) + onOff(flag));
        return;
    }
    // Help scrolling only takes the arrow and paging keys while help is shown and can scroll;
    // otherwise they move the row cursor below.
    if (options.helpShown && helpScrolls() && scrollHelp(key)) {
        return;
    }
    switch (key) {
        case 'q':
            quitRequested = true;
            break;
        case '?':
            options.helpShown = !options.helpShown;
            break;
        case ' ':
            options.refreshing = !options.refreshing;
            break;
        case keys::CarriageReturn:
        case keys::Enter:
            toggleSelected();
            break;
        case keys::Up:
            if (cursor > 0) {
                --cursor;
                // Up records a move only when the cursor actually moved, whereas Down records one
                // even at the top value.
                lastMove = -1;
            }
            break;
        case keys::Down:
            if (cursor < UINT32_MAX) {
                ++cursor;
            }
            lastMove = 1;
            break;
        case keys::Home:
            cursor = 0;
            lastMove = -1;
            break;
        case keys::End:
            // UINT32_MAX serves as the farthest position for End and as the ceiling that Down and
            // PageDown stop at.
            cursor = UINT32_MAX;
            lastMove = 1;
            break;
        case keys::PageDown:
            // A saturating add: with cursor at UINT32_MAX - 5 and a pageStep of 10, the cursor
            // becomes UINT32_MAX instead of wrapping.
            cursor = cursor > UINT32_MAX - pageStep ? UINT32_MAX : cursor + pageStep;
            lastMove = static_cast<std::int32_t>(pageStep);
            break;
        case keys::PageUp:
            cursor = cursor > pageStep ? cursor - pageStep : 0;
            lastMove = -static_cast<std::int32_t>(pageStep);
            break;
        case 's':
            // The counts given to nextValue (4, 6, 4 and 3 below) set how many values each setting
            // cycles through.
            options.speedMode = nextValue(options.speedMode, 4);
            setStatus("Speed showing mode - " + settingName(options.speedMode));
            break;
        case 'o':
            options.sortOrder = nextValue(options.sortOrder, 6);
            setStatus("Connections sort order - " + settingName(options.sortOrder));
            break;
        case 'g':
            options.groupBy = nextValue(options.groupBy, 4);
            // Rows opened by hand were clients or groups of another kind.
            toggledConnections.clear();
            toggledUrls.clear();
            setStatus("Grouping - by " + settingName(options.groupBy));
            break;
        case 'R':
            options.hostsMode = nextValue(options.hostsMode, 3);
            setStatus("Hosts showing mode - " + settingName(options.hostsMode));
            break;
        case 'w': {
            // writeSettingsFile returns a failure message when writing fails; otherwise the status
            // names the path written.
            const auto failure = writeSettingsFile(options.settingsPath, options);
            setStatus(failure ? *failure : "Settings saved to " + options.settingsPath);
            break;
        }
        default:
            setStatus("Press ? for help");
            break;
    }
}

}  // namespace reqwatch
