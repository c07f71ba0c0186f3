/*
 * Holds the screen's state and paints the whole terminal from it. Refresh threads hand over
 * samples through the setters: with one proxy through setConnections and the totals setters, with
 * several through setProxySample and setProxyError, which re-sum every proxy in sumProxies and
 * only mark a pass due. Each setter that changes the list bumps sampleNumber_, so the next draw
 * sees a different RowKey and builds its rows again; otherwise a pass reuses them and only moves
 * the selection. redraw, setError, redrawForNames and redrawWhenDue take `lock` themselves; every
 * other method expects the caller to hold it.
 */
#include "screen/screen.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "app/proxy_list.h"
#include "cachemgr/manager_connection.h"
#include "common/saturating.h"
#include "report/report_lines.h"
#include "report/value_formatting.h"
#include "screen/help_text.h"
#include "screen/speed_graphs.h"
#include "screen/terminal_text.h"
#include "select/client_filters.h"
#include "select/request_thresholds.h"
#include "select/shown_requests.h"
#include "select/sort_orders.h"

namespace reqwatch {

namespace {

// Built once at static initialisation; drawn at the right end of the top line when no message,
// pause notice or failure takes that line.
const std::string programLabel = std::string(programName) + "-" + programVersion;

// The columns a text takes on the surface.
int textLength(const DrawSurface& surface, std::string_view text) {
    // The count is clamped so a text wider than INT32_MAX columns cannot wrap to a negative int in
    // the callers' column arithmetic.
    const std::size_t columns = textColumns(text, surface.unicode());
    return columns > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(columns);
}

}  // namespace

Screen::Screen(Options& liveOptions, DrawSurface& surface, Clock clock)
    : options(liveOptions), surface_(surface), clock_(std::move(clock)) {
    // Without a clock of the caller's, the wall clock in whole seconds; status lifetimes and stale
    // ages are all measured with it.
    if (!clock_) {
        clock_ = [] { return std::time(nullptr); };
    }
    // A status shows only after setStatus; rowOptions gets the settings here so row helpers have
    // them before the first pass.
    options.messageVisible = false;
    rowOptions.copySettings(options);
}

void Screen::startCurses() {
    surface_.start();
    surface_.showCursor(false);  // shown only at a prompt
}

void Screen::endCurses() {
    surface_.stop();
}

void Screen::redraw() {
    // expireStatus runs before draw so a status past its lifetime is gone from this very pass
    // rather than the next.
    std::lock_guard<ErrorCheckingMutex> guard(lock);
    expireStatus();
    draw();
}

void Screen::setError(const std::string& text) {
    std::lock_guard<ErrorCheckingMutex> guard(lock);
    // The connections themselves are kept; listStale_ makes drawTotals show zero hosts until
    // setConnections clears the flag with a new sample.
    errorText = text;
    // The totals count only a proxy whose last fetch succeeded.
    listStale_ = true;
    totalAverageSpeed = 0;
    totalCurrentSpeed = 0;
    requestCount = 0;
    expireStatus();
    draw();
}

void Screen::redrawForNames() {
    std::lock_guard<ErrorCheckingMutex> guard(lock);
    // Builds again only when rows exist, names are shown, and the resolver's generation moved past
    // the one the rows were built with; otherwise each key wait would cost a full pass.
    if (rowsBuilt_ && options.hostnameLookups && builtFor_.names != options.resolver.generation()) {
        expireStatus();
        draw();
    }
}

void Screen::redrawWhenDue() {
    {
        std::lock_guard<ErrorCheckingMutex> guard(lock);
        // passDue_ is set by setProxySample and setProxyError and cleared at the start of draw, so
        // several samples between two key waits cost one pass.
        if (passDue_) {
            expireStatus();
            draw();
            return;
        }
    }
    redrawForNames();
}

void Screen::clearError() {
    errorText.clear();
}

void Screen::setStatus(const std::string& text) {
    statusText = text;
    // expireStatus measures the lifetime from this time, by the screen's clock.
    statusTime = now();
    options.messageVisible = true;
}

void Screen::setTotals(std::int64_t averageSpeed, std::int64_t currentSpeed) {
    totalAverageSpeed = averageSpeed;
    totalCurrentSpeed = currentSpeed;
}

RecentSpeeds RecentSpeeds::of(const SampleState& state) {
    return {state.totalSpeed10s, state.totalSpeed60s, state.smoothedSpeedsKnown,
            state.history.totalSeries()};
}

void Screen::setRecentSpeeds(RecentSpeeds speeds) {
    recentSpeeds = std::move(speeds);
}

void Screen::setRequestCount(std::int32_t count) {
    requestCount = count;
}

void Screen::setConnections(ConnectionList list) {
    connections = std::move(list);
    listStale_ = false;
    // A new sample number makes rowKey differ from builtFor_, so the next draw rebuilds the rows
    // from this list.
    ++sampleNumber_;
}

ProxyView& Screen::proxyView(std::size_t index, std::size_t count, const std::string& name) {
    // Resizing on every call follows the current number of proxies: views past `count` are
    // dropped. `index` must be below `count`, or the next line indexes out of range.
    proxyViews.resize(count);
    ProxyView& view = proxyViews[index];
    // A different name at this place means the proxy list changed; the view starts empty, e.g.
    // index 1 turning from "a:3128" to "b:3128" loses a's figures.
    if (view.name != name) {
        view = ProxyView{};  // another proxy at this place of the list
        view.name = name;
    }
    return view;
}

void Screen::setProxySample(std::size_t index, std::size_t count, const std::string& name,
                            ConnectionList list, std::int64_t averageSpeed,
                            std::int64_t currentSpeed, std::int32_t requests, RecentSpeeds recent) {
    ProxyView& view = proxyView(index, count, name);
    view.connections = std::move(list);
    view.recent = std::move(recent);
    view.totalAverageSpeed = averageSpeed;
    view.totalCurrentSpeed = currentSpeed;
    view.requestCount = requests;
    view.errorText.clear();
    view.answered = true;
    view.goodTime = now();
    // Ids start at 1, so a view that never had a sample keeps list 0; draw compares these ids with
    // groupLists_ to decide whether a group can be reused.
    view.list = ++listsGiven_;
    passDue_ = true;
    sumProxies();
}

void Screen::setProxyError(std::size_t index, std::size_t count, const std::string& name,
                           const std::string& text) {
    ProxyView& view = proxyView(index, count, name);
    // Newlines become spaces so the heading and the top line stay one line; since connections are
    // left alone, stale() is true when an earlier sample gave a list.
    view.errorText = replaceAll(text, "\n", " ");  // its last good list stays
    view.answered = true;
    passDue_ = true;
    sumProxies();
}

void Screen::clearProxies() {
    proxyViews.clear();
    sumProxies();
}

// Recomputed from scratch each time, so the order in which proxies answer does not matter.
void Screen::sumProxies() {
    totalAverageSpeed = 0;
    totalCurrentSpeed = 0;
    requestCount = 0;
    // The summed view has no series; drawSpeedGraph reads each proxy's own series when there are
    // several.
    recentSpeeds = RecentSpeeds{};
    errorText.clear();
    std::unordered_set<std::string_view> clients;
    for (const auto& view : proxyViews) {
        // Any answered proxy, failed or not, ends the connecting state; nothing here sets it back
        // to true.
        if (view.answered) {
            connecting = false;
        }
        if (view.failed()) {
            if (errorText.empty()) {
                errorText = view.name + ": " + view.errorText;  // the first failure
            }
            // A failed proxy adds nothing to the speeds, counts or client set, though its stale
            // rows are still shown.
            continue;  // its last good list is out of the totals
        }
        // Saturating sums: speeds near INT64_MAX stop at the limit instead of wrapping negative.
        totalAverageSpeed = saturatingAdd(totalAverageSpeed, view.totalAverageSpeed);
        totalCurrentSpeed = saturatingAdd(totalCurrentSpeed, view.totalCurrentSpeed);
        recentSpeeds.speed10s = saturatingAdd(recentSpeeds.speed10s, view.recent.speed10s);
        recentSpeeds.speed60s = saturatingAdd(recentSpeeds.speed60s, view.recent.speed60s);
        // Widened to 64 bits before adding, then capped: 2147483000 plus 1000 gives INT32_MAX
        // rather than a negative count.
        requestCount = static_cast<std::int32_t>(
            std::min<std::int64_t>(INT32_MAX, std::int64_t{requestCount} + view.requestCount));
        for (const auto& connection : view.connections) {
            // The set holds views into proxyViews' strings, which outlive it; a client seen
            // through two proxies counts once in activeHosts_.
            clients.insert(connection.peer);
        }
    }
    activeHosts_ = static_cast<std::int64_t>(clients.size());
    // Totals and per-proxy lists changed, so the rows must be built again.
    ++sampleNumber_;
}

std::string Screen::proxyHeading(const ProxyView& view) const {
    std::string text = "Proxy " + view.name;
    if (view.failed()) {
        text += ": " + view.errorText;
        if (view.stale()) {
            // Clamped at zero for a clock that went back; formatTime pads with trailing spaces,
            // trimmed so the text closes straight after it.
            std::string age = formatTime(std::max<std::time_t>(now() - view.goodTime, 0));
            while (!age.empty() && age.back() == ' ') {
                age.pop_back();  // "2m " for two minutes
            }
            text += " (stale, " + age + " old)";
        }
        return text;
    }
    // Not failed and not answered: no fetch of this proxy has ended yet.
    if (!view.answered) {
        return text + ": connecting";
    }
    text += " (active connections: " + formatNumber(view.requestCount) +
            ", active hosts: " + formatNumber(static_cast<std::int64_t>(view.connections.size()));
    const std::string speed =
        speedSummary(options.speedMode, {view.totalAverageSpeed, view.totalCurrentSpeed,
                                         view.recent.speed10s, view.recent.speed60s});
    if (!speed.empty()) {
        text += ", " + speed;
    }
    return text + ")";
}

// Every input the row building reads; two calls that compare equal mean the old rows are still
// right.
Screen::RowKey Screen::rowKey(std::uint32_t top) const {
    return {sampleNumber_,
            top,
            surface_.columns(),
            options.brief,
            options.detail,
            options.full,
            options.zero,
            options.compactLongUrls,
            options.compactSameUrls,
            options.hostnameLookups,
            options.stripDomain,
            options.speedMode,
            options.sortOrder,
            options.hostsMode,
            options.groupBy,
            options.minSpeed,
            options.minTime,
            options.urlText,
            options.hosts,
            options.users,
            toggledConnections,
            toggledUrls,
            options.hostnameLookups ? options.resolver.generation() : 0,
            std::any_of(proxyViews.begin(), proxyViews.end(),
                        [](const ProxyView& view) { return view.stale(); })
                ? now()
                : 0};
}

void Screen::expireStatus() {
    // Strictly longer than the lifetime: with lifetime 2 and a status set at second 100, it still
    // shows at 102 and goes at 103.
    if (options.messageVisible && now() - statusTime > messageLifetime) {
        options.messageVisible = false;
    }
}

std::int32_t Screen::fitOneLine(std::string& text) {
    // The text may be shortened in place; the returned height is how many screen lines it takes at
    // the current width.
    return reqwatch::fitOneLine(text, surface_.columns(), rowOptions.compactLongUrls,
                                surface_.unicode());
}

std::string Screen::helpText() const {
    return reqwatch::helpText(options);
}

void Screen::toggleSelected() {
    // A row with a URL id toggles in toggledUrls, a client row in toggledConnections.
    StringList& list = selectedRow.row.urlId.empty() ? toggledConnections : toggledUrls;
    // A URL row's id carries its proxy already; a client's address gets it.
    const std::size_t group = static_cast<std::size_t>(selectedRow.row.group);
    const std::string key =
        !selectedRow.row.urlId.empty()
            ? selectedRow.row.urlId
            : groupedKey(selectedRow.row.group >= 0 && group < groups_.size() ? groups_[group].key
                                                                              : std::string(),
                         selectedRow.connection.peer);
    // A second ENTER on the same row removes the key again, collapsing it.
    if (listContains(list, key)) {
        removeFromList(list, key);
    } else {
        list.push_back(key);
    }
}

void Screen::drawHeading(int row, const std::string& text, int lines) {
    // A one-line heading is centred: 20 columns on an 80-column screen start at column 30. A wider
    // one starts at column 0.
    const int column = lines < 2 ? surface_.columns() / 2 - textLength(surface_, text) / 2 : 0;
    if (column >= 0 && surface_.moveTo(row, column)) {
        surface_.addText(text);
    }
}

void Screen::drawTopLine() {
    const int columns = surface_.columns();
    const auto drawMessage = [this](const std::string& message) {
        const std::string text = " " + message + " ";
        if (surface_.moveTo(0, 0)) {
            surface_.addText(text);
            surface_.reverseVideo(0, 0, textLength(surface_, text));
        }
    };
    // The answer to a key for its time, then that refreshing is stopped for
    // as long as it is, then the last failure.
    if (options.messageVisible) {
        drawMessage(statusText);
    } else if (!options.refreshing) {
        drawMessage("Refreshing stopped, SPACE resumes");
    } else if (!errorText.empty()) {
        // Stored back so the replacement is done once for later passes too.
        errorText = replaceAll(errorText, "\n", " ");
        // Centred; a failure wider than the screen shows as much of itself as
        // fits rather than nothing at all.
        const std::string_view shown = std::string_view(errorText).substr(
            0, bytesWithin(errorText, 0, static_cast<std::size_t>(std::max(columns, 0)),
                           surface_.unicode()));
        const int length = textLength(surface_, shown);
        // Centred by the full text's width, clamped at 0: 100 columns of failure on 80 give column
        // max(40-50,0)=0 and show the first 80 columns.
        const int column = std::max(columns / 2 - textLength(surface_, errorText) / 2, 0);
        if (surface_.moveTo(0, column)) {
            surface_.addText(shown);
            surface_.reverseVideo(0, column, length);
        }
    } else {
        // Negative on a screen narrower than the label, in which case the label is left out below.
        const int column = columns - textLength(surface_, programLabel);
        if (surface_.moveTo(0, 0)) {
            const std::string start = connecting ? "Connecting to " : "Connected to ";
            const auto list = proxiesOf(options);
            std::string proxies;
            for (const auto& proxy : list) {
                proxies += (proxies.empty() ? "" : ", ") + proxy.text();
            }
            // A list longer than the line shows the proxies that fit and
            // their number, rather than spilling onto the lines below.
            const int room = column - 1;
            if (list.size() > 1 && textLength(surface_, start + proxies) > room) {
                const std::string count = "(" + std::to_string(list.size()) + " proxies)";
                proxies.clear();
                for (const auto& proxy : list) {
                    std::string longer = proxies + (proxies.empty() ? "" : ", ") + proxy.text();
                    // Each proxy is added only if the line with ", ... (N proxies)" still fits; if
                    // even the first does not, just the count is shown.
                    if (textLength(surface_, start + longer + ", ... " + count) > room) {
                        break;
                    }
                    proxies = std::move(longer);
                }
                proxies = proxies.empty() ? count : proxies + ", ... " + count;
            }
            surface_.addText(start + proxies);
        }
        if (column >= 0 && surface_.moveTo(0, column)) {
            surface_.addText(programLabel);
        }
    }
}

void Screen::drawHelp(std::uint32_t top) {
    // The help text line by line from helpOffset, as far as the list area
    // goes; when it does not fit, the cursor keys scroll it.
    const int columns = std::max(surface_.columns(), 1);
    // The last two lines hold the lower horizontal line and the totals.
    const int lastRow = surface_.lines() - 3;
    const StringList lines = splitString(helpText(), "\n");
    const bool unicode = surface_.unicode();
    const auto heightOf = [columns, unicode](const std::string& line) {
        return static_cast<int>(
            std::min<std::size_t>(screenLines(line, columns, unicode), INT32_MAX));
    };
    // The first line from which the rest fits.
    int room = lastRow - static_cast<int>(top) + 1;
    std::size_t lastStart = lines.size();
    while (lastStart > 0 && heightOf(lines[lastStart - 1]) <= room) {
        room -= heightOf(lines[--lastStart]);
    }
    // With ten one-line help lines and six rows, lastStart is 4, so the offset may reach 4; zero
    // when everything fits, which turns scrolling off.
    helpScrollMax_ = static_cast<std::uint32_t>(lastStart);
    // A help text that grew shorter, or a taller screen, pulls an old offset back in range.
    helpOffset = std::min(helpOffset, helpScrollMax_);
    int row = static_cast<int>(top);
    for (std::size_t i = helpOffset; i < lines.size(); ++i) {
        const int height = heightOf(lines[i]);
        // A wrapped line that would cross lastRow is not drawn in part: drawing stops before it.
        if (row + height - 1 > lastRow) {
            break;
        }
        if (surface_.moveTo(row, 0)) {
            surface_.addText(lines[i]);
        }
        row += height;
    }
}

void Screen::drawSpeedGraph(int row) {
    // The series of the one proxy, or of all of them added up, over five
    // minutes up to the newest sample.
    std::vector<const std::deque<SpeedPoint>*> series;
    // With one proxy its own series; with several, every proxy's series is added into the same
    // points.
    if (proxyViews.empty()) {
        series.push_back(&recentSpeeds.series);
    }
    for (const auto& view : proxyViews) {
        series.push_back(&view.recent.series);
    }
    std::int64_t end = 0;
    for (const auto* points : series) {
        // A series needs two points to make a line; the newest time among such series is where the
        // graph ends.
        if (points->size() >= 2) {
            end = std::max(end, points->back().milliseconds);
        }
    }
    // No series with two points: nothing to draw.
    if (end == 0) {
        return;
    }
    const GraphGlyphs glyphs = graphGlyphsFor(surface_.unicode());
    const int columns = surface_.columns();
    constexpr int mostCells = 60;
    constexpr int fewestCells = 20;
    // "5 min, peak 12.34 MB/s " is at most this long.
    constexpr int labelRoom = 26;
    // At most 60 cells, leaving room for the label; fewer than 20 draws nothing, so the graph
    // needs at least 46 columns.
    const int cells = std::min(mostCells, columns - labelRoom);
    if (cells < fewestCells) {
        return;
    }
    // Points start as NaN so time with no sample stays a gap rather than a zero speed.
    std::vector<double> points(static_cast<std::size_t>(lineGraphPoints(cells, glyphs)),
                               std::numeric_limits<double>::quiet_NaN());
    for (const auto* each : series) {
        addSeries(*each, end, SpeedHistory::seriesMilliseconds, points);
    }
    const std::string graph = lineGraph(points, glyphs);
    if (graph.empty()) {
        return;
    }
    // The peak ignores gaps; with no real point it stays 0.
    double peak = 0;
    for (const double point : points) {
        if (!std::isnan(point)) {
            peak = std::max(peak, point);
        }
    }
    const std::string label = "5 min, peak " + formatSpeed(static_cast<std::int64_t>(peak)) + " ";
    // Label and graph together end at the right edge of the row.
    const int column = columns - cells - textLength(surface_, label);
    if (column >= 0 && surface_.moveTo(row, column)) {
        surface_.addText(label);
        surface_.addText(graph);
    }
}

void Screen::drawSparklines(const ListWindow& window, std::uint32_t top) {
    // Only client rows carry a speed trail, so other groupings draw no sparklines.
    if (options.groupBy != ByClient) {
        return;
    }
    const GraphGlyphs glyphs = graphGlyphsFor(surface_.unicode());
    const int columns = surface_.columns();
    // The sparkline takes the last SpeedTrail::steps columns of the row.
    const int column = columns - SpeedTrail::steps;
    forEachRowInWindow(rows_, window, top, surface_.lines(), [&](std::size_t i) {
        const DisplayRow& row = rows_[i];
        // Client rows only: no URL, a connection behind it, and selectable.
        if (row.url >= 0 || row.connection < 0 || !row.selectable()) {
            return;
        }
        // The row's first line relative to the scroll; rows scrolled above the list top are
        // skipped.
        const std::int64_t screenRow =
            static_cast<std::int64_t>(row.line) - static_cast<std::int64_t>(window.scrollOffset);
        // Its own cells only: after the row's text and a blank, on its first
        // line, when that is on screen.
        if (screenRow < top || textLength(surface_, row.text) + 1 > column) {
            return;
        }
        // row.connection indexes shown_, the list these rows were built from.
        const Connection& connection = shown_[static_cast<std::size_t>(row.connection)];
        const std::string line = sparkline(connection.trail.speeds, glyphs);
        if (!line.empty() && surface_.moveTo(static_cast<int>(screenRow), column)) {
            surface_.addText(line);
        }
    });
}

void Screen::drawTotals() {
    std::string text = speedSummary(
        options.speedMode,
        {totalAverageSpeed, totalCurrentSpeed, recentSpeeds.speed10s, recentSpeeds.speed60s});
    if (!text.empty()) {
        // Only the first letter is raised, so the summary can start the line.
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    // With groups the distinct addresses over all proxies; with one proxy after a failed fetch, 0;
    // otherwise the size of the one list.
    const std::int64_t hosts = !groups_.empty() ? activeHosts_
                               : listStale_     ? 0
                                                : static_cast<std::int64_t>(connections.size());
    text += "\t\tActive hosts: " + formatNumber(hosts);
    text += "\t\tActive connections: " + formatNumber(requestCount) + "\t\t";
    if (surface_.moveTo(surface_.lines() - 1, 0)) {
        surface_.addText(text);
    }
}

void Screen::draw() {
    if (options.promptActive) {
        // passDue_ stays set, so the pass happens after the prompt ends.
        return;  // a prompt owns the top line
    }
    passDue_ = false;
    surface_.eraseAll();
    rowOptions.copySettings(options);
    const int lines = surface_.lines();

    // Row 0 is the top line, row 1 the first heading, and y-2 the horizontal line; each filter
    // heading pushes the list down by its height.
    int y = 3;
    if (!options.hosts.empty()) {
        std::string text = "Filtering by: " + joinStrings(options.hosts, ", ");
        const int height = fitOneLine(text);
        drawHeading(1, text, height);
        y = height + 3;
    }
    if (!options.users.empty()) {
        std::string text = "Filtering by users: " + joinStrings(options.users, ", ");
        const int height = fitOneLine(text);
        drawHeading(y - 2, text, height);
        y += height;
    }
    if (thresholdsActive(options)) {
        std::string text = "Filtering by requests: " + thresholdsText(options);
        const int height = fitOneLine(text);
        drawHeading(y - 2, text, height);
        y += height;
    }
    if (!options.refreshing) {
        // The notice is 30 columns wide, so it starts half of that left of the centre.
        const int column = surface_.columns() / 2 - 15;
        if (column >= 0 && surface_.moveTo(y - 2, column)) {
            surface_.addText("Statistics refreshing disabled");
        }
        y += 1;
    }
    // The first row of the list, below the headings and the line above it.
    const auto top = static_cast<std::uint32_t>(y);

    RowBuildInput input{options, toggledConnections, toggledUrls, surface_.columns()};
    input.unicode = surface_.unicode();
    RowKey key = rowKey(top);
    // Rows are rebuilt only when something they follow changed; moving the cursor alone reuses
    // them.
    if (!rowsBuilt_ || !(key == builtFor_)) {
        // The selection follows its client or request into the new rows; a
        // key that moved the cursor since the last pass moved it to the row
        // at the cursor in the old rows.
        bool follow = cursor == selectionKeyCursor;
        if (!follow && rowsBuilt_ && !rows_.empty()) {
            selectionKey = selectionKeyOf(rows_[std::min<std::size_t>(cursor, rows_.size() - 1)],
                                          shown_, groupsOrNone());
            follow = true;
        }
        // Filtered, merged and sorted on a copy: the sample itself stays.
        // With several proxies, each proxy's clients in a group of their own.
        const auto prepare = [this](ConnectionList list, bool currentSpeedsKnown) {
            selectShown(options, list, currentSpeedsKnown);
            // The names known now of the clients shown, before they go into
            // groups; the missing ones are asked for, and the rows are built
            // again once they come.
            if (options.hostnameLookups) {
                for (auto& connection : list) {
                    std::string name = options.resolver.lookup(connection.peer);
                    if (name != connection.peer) {
                        connection.hostName = std::move(name);
                    }
                }
            }
            groupShown(options, list);
            sortConnections(list, options.sortOrder);
            return list;
        };
        const auto proxies = proxiesOf(options);
        if (proxies.size() < 2) {
            groups_.clear();
            groupLists_.clear();
            // With one proxy there are no groups, and the whole list is prepared every rebuild.
            shown_ = prepare(connections, recentSpeeds.currentSpeedsKnown);
        } else {
            // In the order of the list, also for proxies that have not
            // answered yet; a group whose list and preparation are as they
            // were is moved over from the last pass.
            PreparedFor wanted{options.hosts,
                               options.users,
                               options.minSpeed,
                               options.minTime,
                               options.urlText,
                               options.groupBy,
                               options.compactSameUrls,
                               options.sortOrder,
                               options.hostnameLookups,
                               options.hostnameLookups ? options.resolver.generation() : 0};
            // A change in any preparation setting, or in the number of proxies, prepares every
            // group anew.
            const bool again = !(wanted == preparedFor_) || groups_.size() != proxies.size();
            ConnectionList shown;
            shown.reserve(shown_.size());
            std::vector<RowGroup> groups;
            std::vector<std::uint64_t> lists;
            for (std::size_t i = 0; i < proxies.size(); ++i) {
                const std::string name = proxies[i].text();
                ProxyView waiting;
                waiting.name = name;
                const ProxyView& view =
                    i < proxyViews.size() && proxyViews[i].name == name ? proxyViews[i] : waiting;
                const std::size_t begin = shown.size();
                // Reused only when the group at this place is of the same proxy and was prepared
                // from the same list id.
                if (!again && groups_[i].key == name && groupLists_[i] == view.list) {
                    // The old range is moved out of shown_, which the new list replaces after the
                    // loop, so each range is read once.
                    const auto from = shown_.begin();
                    shown.insert(shown.end(),
                                 std::make_move_iterator(
                                     from + static_cast<std::ptrdiff_t>(groups_[i].begin)),
                                 std::make_move_iterator(
                                     from + static_cast<std::ptrdiff_t>(groups_[i].end)));
                } else {
                    ConnectionList group =
                        prepare(view.connections, view.recent.currentSpeedsKnown);
                    shown.insert(shown.end(), std::make_move_iterator(group.begin()),
                                 std::make_move_iterator(group.end()));
                }
                // Begin and end are indexes into the new list, used for reuse on the next pass.
                groups.push_back({proxyHeading(view), name, begin, shown.size()});
                lists.push_back(view.list);
            }
            shown_ = std::move(shown);
            groups_ = std::move(groups);
            groupLists_ = std::move(lists);
            preparedFor_ = std::move(wanted);
        }
        input.groups = groupsOrNone();
        rows_ = buildRows(shown_, top, input, rowOptions);
        builtFor_ = std::move(key);
        rowsBuilt_ = true;
        if (follow) {
            // When the followed row is gone, the cursor stays where it was.
            if (const auto followed = findSelection(rows_, shown_, selectionKey, groupsOrNone())) {
                cursor = *followed;
            }
        }
    }
    rowOptions.copySettings(options);
    const ConnectionList& shown = shown_;
    std::vector<DisplayRow>& rows = rows_;
    // The search text is moved in and back out, so placeSelection can consume or keep it.
    Selection selection{cursor, lastMove, std::move(searchText)};
    const auto failedSearch = placeSelection(rows, shown, rowOptions, selection);
    cursor = selection.cursor;
    lastMove = selection.lastMove;
    searchText = std::move(selection.searchText);
    if (failedSearch) {
        setStatus("Failed to find '" + *failedSearch + "'");
    }
    if (!rows.empty()) {
        // Remembered with the cursor so the next rebuild can tell whether the user moved since.
        selectionKey = selectionKeyOf(rows[cursor], shown, groupsOrNone());
        selectionKeyCursor = cursor;
    }

    drawTopLine();
    surface_.horizontalLine(y - 2);
    // The help text takes the list area instead of the rows.
    if (options.helpShown) {
        drawHelp(top);
    } else if (!rows.empty()) {
        ListWindow window{scrollOffset, firstVisibleRow};
        // The window is anchored around the selection, and its scroll state kept for the next
        // pass.
        anchorWindow(rows, selection, top, lines, window);
        scrollOffset = window.scrollOffset;
        firstVisibleRow = window.firstVisibleRow;
        // Only the rows on screen need their texts.
        input.groups = groupsOrNone();
        // Row texts are filled only for the rows on screen, not the whole list.
        forEachRowInWindow(rows, window, top, lines,
                           [&](std::size_t i) { fillRowText(rows[i], shown, input, rowOptions); });
        const bool selectedDrawn = drawRows(surface_, rows, window, cursor, top);
        drawSparklines(window, top);
        // selectedRow keeps what ENTER acts on, and changes only when the selected row was
        // actually drawn.
        if (selectedDrawn) {
            const DisplayRow& row = rows[cursor];
            selectedRow.row = row;
            selectedRow.connection = row.connection >= 0
                                         ? shown[static_cast<std::size_t>(row.connection)]
                                         : Connection{};
        }
    }
    // The empty row between the heading line and the list.
    drawSpeedGraph(y - 1);
    surface_.horizontalLine(lines - 2);
    drawTotals();
    // The cursor is parked in the bottom-right corner, hidden from the list.
    surface_.placeCursor(lines - 1, surface_.columns() - 1);
    surface_.flush();
}

}  // namespace reqwatch
