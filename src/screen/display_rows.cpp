/*
 * Turns the shown clients and their URLs into display rows, measures how many screen lines each
 * takes, places the selection, scrolls the list window and draws the rows on a DrawSurface.
 * buildRows or buildRowTexts gives each row its first screen line (`line`) and `height`, counted
 * from `top`; rows cut to one line may get their text later from fillRowText. placeSelection moves
 * the cursor for a search and marks the selected row. selectionKeyOf and findSelection find the
 * same row again after a rebuild, anchorWindow turns the cursor and last move into a scroll offset
 * and first visible row, and drawRows draws what that window covers. `rowOptions` is scratch: each
 * builder adjusts it per row and resets it from the live options with copySettings before
 * returning.
 */
#include "screen/display_rows.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/utf8.h"
#include "report/report_lines.h"
#include "screen/draw_surface.h"
#include "screen/terminal_text.h"

namespace reqwatch {

namespace {

// A membership test over a StringList; it keeps a reference to the list, and its set holds views
// into the list's strings, so the list must outlive it and stay unchanged.
class TextSet {
  public:
    // Past eight entries the texts are hashed once; at eight or fewer a linear search is used.
    explicit TextSet(const StringList& list) : list_(list) {
        // A few entries are searched faster as they are.
        if (list.size() > 8) {
            set_.insert(list.begin(), list.end());
        }
    }
    bool contains(std::string_view text) const {
        // The threshold must match the constructor's, since the set is empty at eight or fewer
        // entries.
        return list_.size() > 8 ? set_.count(text) != 0 : listContains(list_, text);
    }

  private:
    const StringList& list_;
    std::unordered_set<std::string_view> set_;
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

// Returns how many screen lines the text takes at `columns`. With `compactLongUrls`, text that
// would wrap is cut in the middle to "..." so that it fits one line, and 1 is returned; empty text
// takes 0 lines.
int fitOneLine(std::string& text, int columns, bool compactLongUrls, bool unicode) {
    // Fewer than one column counts as one, which keeps the division below from dividing by zero.
    const std::size_t width = columns < 1 ? 1 : static_cast<std::size_t>(columns);
    if (utf8::isAscii(text)) {
        // One byte, one column.
        const std::size_t length = text.size();
        // Rounds up: 25 bytes at width 10 take 3 lines.
        const std::size_t lines = length / width + (length % width != 0 ? 1 : 0);
        if (lines < 2 || !compactLongUrls) {
            return lines > INT32_MAX ? INT32_MAX : static_cast<int>(lines);
        }
        // At widths 1 and 2 only the first `width` bytes are kept.
        if (width < 3) {
            text.resize(width);  // too narrow for "..."
            return 1;
        }
        // For 25 bytes at width 10: cut = 18 and position = 12 - 9 = 3, so bytes 3 to 20 become
        // "..." and 25 - 18 + 3 = 10 bytes remain, exactly one line.
        const std::size_t cut = length - width + 3;
        const std::size_t position = length / 2 - cut / 2;
        text.replace(position, cut, "...");
        return 1;
    }
    // The same in columns, cut between glyphs.
    const std::size_t length = textColumns(text, unicode);
    // Non-ASCII text is measured in columns, so a wide glyph counts twice.
    if (length <= width || !compactLongUrls) {
        // Empty text takes no lines without asking screenLines.
        const std::size_t lines = length == 0 ? 0 : screenLines(text, columns, unicode);
        return lines > INT32_MAX ? INT32_MAX : static_cast<int>(lines);
    }
    if (width < 3) {
        text.resize(bytesWithin(text, 0, width, unicode));
        return 1;
    }
    const std::size_t cut = length - width + 3;
    const std::size_t position = length / 2 - cut / 2;
    // `head` is the byte offset where the cut begins, taken within the first `position` columns.
    const std::size_t head = bytesWithin(text, 0, position, unicode);
    // The tail: the glyphs that start at or after column position + cut.
    std::size_t tail = head;
    // Counting resumes from the column that `head` reaches, which can be short of `position` when
    // a wide glyph would have straddled it; glyphs are skipped until column position + cut is
    // reached, so the "..." may replace a column more than planned.
    for (std::size_t column = textColumns(std::string_view(text).substr(0, head), unicode);
         tail < text.size() && column < position + cut;) {
        const Glyph glyph = glyphAt(text, tail, unicode);
        column += static_cast<std::size_t>(glyph.width);
        tail += glyph.bytes;
    }
    text.replace(head, tail - head, "...");
    return 1;
}

// True when the search text is part of a field the hosts mode shows, or of one of the client's
// users; an empty search never matches.
bool matchesSearch(const Options& options, const Connection& connection,
                   const std::string& searchText) {
    if (searchText.empty()) {
        return false;
    }
    bool found = false;
    switch (options.hostsMode) {
        case NameAndIp:
            found =
                contains(connection.peer, searchText) || contains(connection.hostName, searchText);
            break;
        case NameOnly:
            found = contains(connection.hostName, searchText);
            break;
        case IpOnly:
            found = contains(connection.peer, searchText);
            break;
    }
    // The users are searched whatever the hosts mode.
    return found || listContainsSubstring(connection.users, searchText);
}

namespace {

// The options a row is drawn with: the live ones, adjusted for a toggled
// connection or URL.
void adjustOptions(const DisplayRow& row, const Options& options, Options& rowOptions) {
    // Only these four settings are reset per row; the rest stay as copySettings left them.
    rowOptions.brief = options.brief;
    rowOptions.detail = options.detail;
    rowOptions.full = options.full;
    rowOptions.compactLongUrls = options.compactLongUrls;
    // A toggled client row flips brief for that client alone; a toggled URL row shows that URL
    // detailed, full and uncut.
    if (row.url < 0) {
        if (row.toggled) {
            rowOptions.brief = !options.brief;
        }
    } else if (row.toggled) {
        rowOptions.detail = true;
        rowOptions.full = true;
        rowOptions.compactLongUrls = false;
    }
}

}  // namespace

// Toggles are keyed per group: with group key "a" and peer "b" the key is "a b", so toggling a
// client in one group leaves it as it is in the others.
std::string groupedKey(const std::string& groupKey, const std::string& text) {
    return groupKey.empty() ? text : groupKey + " " + text;
}

namespace {

// With `allTexts` every visible row's text is built; otherwise only rows that can take more than
// one line get text here, since their height depends on it.
std::vector<DisplayRow> buildRowsWith(const ConnectionList& shown, std::uint32_t top,
                                      const RowBuildInput& input, Options& rowOptions,
                                      bool allTexts) {
    const Options& options = input.options;
    const TextSet toggledConnections(input.toggledConnections);
    const TextSet toggledUrls(input.toggledUrls);
    rowOptions.copySettings(options);
    std::vector<DisplayRow> rows;
    // A capacity estimate: a client row and a separator, plus its URLs when not brief.
    std::size_t expected = 0;
    for (const auto& connection : shown) {
        expected += 2 + (options.brief ? 0 : connection.urls.size());
    }
    rows.reserve(expected);
    std::uint32_t y = top;
    // A row cut to one line is one line high whatever its text; any other
    // needs its text to know how many lines it takes.
    const auto add = [&](DisplayRow row) {
        // Rows are appended in display order, so `line` grows with the index, which anchorWindow's
        // binary search relies on.
        row.line = y;
        if (!row.hidden) {
            adjustOptions(row, options, rowOptions);
            const bool cut = rowOptions.compactLongUrls;
            // A row cut to one line is one line high whatever its text, so its text is left to
            // fillRowText.
            if (allTexts || !cut) {
                fillRowText(row, shown, input, rowOptions);
                std::string measured = row.text;
                row.height = static_cast<std::uint32_t>(
                    fitOneLine(measured, input.columns, cut, input.unicode));
            } else {
                row.height = 1;
            }
        }
        y += row.height;
        rows.push_back(std::move(row));
    };
    const auto addConnections = [&](std::size_t begin, std::size_t end, std::int32_t group,
                                    const std::string& groupKey) {
        for (std::size_t k = begin; k < end; ++k) {
            const Connection& connection = shown[k];
            const bool toggled = toggledConnections.contains(groupedKey(groupKey, connection.peer));
            DisplayRow row;
            row.connection = static_cast<std::int32_t>(k);
            row.toggled = toggled;
            row.group = group;
            add(std::move(row));
            // The URLs show when the client's brief state, flipped by its toggle, is off: unbrief
            // and untoggled, or brief and toggled.
            if (toggled == options.brief) {  // the URLs show
                for (std::size_t u = 0; u < connection.urls.size(); ++u) {
                    DisplayRow urlRow;
                    urlRow.connection = static_cast<std::int32_t>(k);
                    urlRow.url = static_cast<std::int32_t>(u);
                    urlRow.group = group;
                    // With no URL toggles the grouped key is not built at all.
                    urlRow.toggled =
                        !input.toggledUrls.empty() &&
                        toggledUrls.contains(groupedKey(groupKey, requestKey(connection.urls[u])));
                    add(std::move(urlRow));
                }
            }
            // A client row gets a blank separator after it unless it is shown brief and untoggled,
            // so brief lists stay packed.
            if (!options.brief || toggled) {
                DisplayRow separator;
                separator.hidden = true;
                separator.textBuilt = true;
                separator.group = group;
                add(std::move(separator));
            }
        }
    };
    // Without groups every client forms one run with group -1 and an empty key.
    if (input.groups == nullptr) {
        addConnections(0, shown.size(), -1, {});
    } else {
        for (std::size_t g = 0; g < input.groups->size(); ++g) {
            const RowGroup& group = (*input.groups)[g];
            // A blank line before every heading but the first.
            if (!rows.empty() && !rows.back().hidden) {
                DisplayRow separator;
                separator.hidden = true;
                separator.textBuilt = true;
                add(std::move(separator));
            }
            DisplayRow heading;
            heading.heading = true;
            heading.textBuilt = true;
            heading.group = static_cast<std::int32_t>(g);
            heading.text = group.heading;
            std::string measured = heading.text;
            // A heading takes at least one line, even when empty, where fitOneLine gives 0.
            heading.height = static_cast<std::uint32_t>(std::max(
                1, fitOneLine(measured, input.columns, options.compactLongUrls, input.unicode)));
            // The heading keeps its cut text only when long lines are compacted; otherwise it
            // wraps.
            if (options.compactLongUrls) {
                heading.text = measured;
            }
            // The heading bypasses `add`, so no per-row options apply to it; its text is final and
            // its `textBuilt` is set.
            rows.push_back(std::move(heading));
            rows.back().line = y;
            y += rows.back().height;
            addConnections(group.begin, group.end, static_cast<std::int32_t>(g), group.key);
        }
    }
    // No separator after the last group.
    while (!rows.empty() && rows.back().hidden) {
        rows.pop_back();
    }
    rowOptions.copySettings(options);
    return rows;
}

}  // namespace

// Builds a row's text at most once, guarded by `textBuilt`; separators and headings are marked
// built when made, and rows without a client get no text.
void fillRowText(DisplayRow& row, const ConnectionList& shown, const RowBuildInput& input,
                 Options& rowOptions) {
    if (row.textBuilt) {
        return;
    }
    row.textBuilt = true;
    if (row.hidden || row.connection < 0) {
        return;
    }
    const Connection& connection = shown[static_cast<std::size_t>(row.connection)];
    adjustOptions(row, input.options, rowOptions);
    if (row.url < 0) {
        row.text = connectionLine(rowOptions, connection);
    } else {
        const UrlEntry& url = connection.urls[static_cast<std::size_t>(row.url)];
        row.text = urlLine(rowOptions, connection, url);
        // `urlId` names the request, with its group key in front when in a group, in the same form
        // as the URL toggle keys.
        row.urlId = requestKey(url);
        if (input.groups != nullptr && row.group >= 0) {
            row.urlId =
                groupedKey((*input.groups)[static_cast<std::size_t>(row.group)].key, row.urlId);
        }
    }
    // The stored text is cut to one line when compaction applies to this row; the line count is
    // not needed here.
    fitOneLine(row.text, input.columns, rowOptions.compactLongUrls, input.unicode);
    rowOptions.copySettings(input.options);
}

std::vector<DisplayRow> buildRowTexts(const ConnectionList& shown, std::uint32_t top,
                                      const RowBuildInput& input, Options& rowOptions) {
    return buildRowsWith(shown, top, input, rowOptions, true);
}

std::vector<DisplayRow> buildRows(const ConnectionList& shown, std::uint32_t top,
                                  const RowBuildInput& input, Options& rowOptions) {
    return buildRowsWith(shown, top, input, rowOptions, false);
}

// Returns the search text when no selectable row matched it, else nothing; either way the search
// text is cleared and exactly one row, if any, is marked selected.
std::optional<std::string> placeSelection(std::vector<DisplayRow>& rows,
                                          const ConnectionList& shown, const Options& rowOptions,
                                          Selection& selection) {
    // Moves the cursor one row off a row that takes no selection, the way of the last move; on the
    // first row with a move up it stays, and the fix-up below looks forward.
    const auto stepOffSeparator = [&selection] {
        // Before the first row there is none: the fix-up below looks forward.
        if (selection.lastMove >= 0 || selection.cursor > 0) {
            selection.cursor += selection.lastMove < 0 ? -1 : 1;
        }
    };
    if (selection.searchText.empty()) {
        if (selection.cursor < rows.size() && !rows[selection.cursor].selectable()) {
            stepOffSeparator();
        }
    } else {
        // In display order: a separator under the cursor moves it on, and the
        // first row that matches the search takes the selection.
        for (std::size_t i = 0; i < rows.size() && !selection.searchText.empty(); ++i) {
            const DisplayRow& row = rows[i];
            if (!row.selectable()) {
                if (selection.cursor == i) {
                    stepOffSeparator();
                }
                continue;
            }
            const Connection& connection = shown[static_cast<std::size_t>(row.connection)];
            const auto requestMatches = [&](const UrlEntry& request) {
                // In a group a request also shows its client.
                return contains(request.uri, selection.searchText) ||
                       (request.client != nullptr &&
                        matchesSearch(rowOptions, *request.client, selection.searchText));
            };
            const bool match =
                row.url < 0 ? matchesSearch(rowOptions, connection, selection.searchText)
                            : requestMatches(connection.urls[static_cast<std::size_t>(row.url)]);
            if (match) {
                // The direction is kept for anchorWindow: a match above the old cursor counts as a
                // move up.
                selection.lastMove = i < selection.cursor ? -1 : 1;
                selection.cursor = static_cast<std::uint32_t>(i);
                selection.searchText.clear();
            }
        }
    }
    if (!rows.empty()) {
        const auto last = static_cast<std::uint32_t>(rows.size() - 1);
        // A cursor past the end, from a list that shrank, goes to the last row.
        selection.cursor = std::min(selection.cursor, last);
        // With proxy headings one step may land on another row that takes no
        // selection (a heading after a separator, or before the first row):
        // the nearest one that does, the way of the last move first.
        if (!rows[selection.cursor].selectable()) {
            const int way = selection.lastMove < 0 ? -1 : 1;
            for (const int direction : {way, -way}) {
                std::int64_t at = selection.cursor;
                while (at >= 0 && at <= last && !rows[static_cast<std::size_t>(at)].selectable()) {
                    at += direction;
                }
                if (at >= 0 && at <= last) {
                    selection.cursor = static_cast<std::uint32_t>(at);
                    break;
                }
            }
        }
        for (auto& row : rows) {
            row.selected = false;  // the rows may be those of an earlier pass
        }
        rows[selection.cursor].selected = true;
    }
    if (!selection.searchText.empty()) {
        std::string failed = std::move(selection.searchText);
        selection.searchText.clear();
        return failed;
    }
    return std::nullopt;
}

// Names a row by the client's peer, its request key and its group's key, which stay the same when
// a rebuild changes row indices; a row without a client gives an empty key.
SelectionKey selectionKeyOf(const DisplayRow& row, const ConnectionList& shown,
                            const std::vector<RowGroup>* groups) {
    if (row.connection < 0) {
        return {};
    }
    const Connection& connection = shown[static_cast<std::size_t>(row.connection)];
    SelectionKey key{connection.peer, {}, {}};
    if (row.url >= 0) {
        key.request = requestKey(connection.urls[static_cast<std::size_t>(row.url)]);
    }
    if (groups != nullptr && row.group >= 0) {
        key.group = (*groups)[static_cast<std::size_t>(row.group)].key;
    }
    return key;
}

// Finds the client row with the key's peer, in the key's group when there are groups, and with a
// request key the matching URL row just below it.
std::optional<std::uint32_t> findSelection(const std::vector<DisplayRow>& rows,
                                           const ConnectionList& shown, const SelectionKey& key,
                                           const std::vector<RowGroup>* groups) {
    if (key.peer.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DisplayRow& row = rows[i];
        if (row.url >= 0 || row.connection < 0 ||
            shown[static_cast<std::size_t>(row.connection)].peer != key.peer) {
            continue;
        }
        if (groups != nullptr &&
            (row.group < 0 || (*groups)[static_cast<std::size_t>(row.group)].key != key.group)) {
            continue;
        }
        if (key.request.empty()) {
            return static_cast<std::uint32_t>(i);
        }
        // The client's URL rows follow its row.
        const Connection& connection = shown[static_cast<std::size_t>(row.connection)];
        for (std::size_t j = i + 1;
             j < rows.size() && rows[j].connection == row.connection && rows[j].url >= 0; ++j) {
            if (requestKey(connection.urls[static_cast<std::size_t>(rows[j].url)]) == key.request) {
                return static_cast<std::uint32_t>(j);
            }
        }
        // Only the first client row that matches is tried.
        return std::nullopt;  // the request is gone or hidden: the position stays
    }
    return std::nullopt;
}

// `scrollOffset` counts screen lines scrolled past, `firstVisibleRow` is an index; the list area
// runs from line `top` to lines - 3, the last two lines lying outside it. An empty list leaves the
// window as it is.
void anchorWindow(const std::vector<DisplayRow>& rows, const Selection& selection,
                  std::uint32_t top, int lines, ListWindow& window) {
    if (rows.empty()) {
        return;
    }
    const std::size_t cursor = std::min<std::size_t>(selection.cursor, rows.size() - 1);
    const DisplayRow& selected = rows[cursor];
    // A proxy's heading shows with the first row of its group.
    const std::int64_t first =
        cursor > 0 && rows[cursor - 1].heading ? rows[cursor - 1].line : selected.line;
    const std::int64_t below = static_cast<std::int64_t>(selected.line) + selected.height;
    const std::int64_t height = lines;
    const std::int64_t offset = window.scrollOffset;
    bool anchored = false;
    // After a move up past the window's top, the selection's first line goes to line `top`.
    if (selection.lastMove < 0 && first < offset + top) {
        window.scrollOffset = static_cast<std::uint32_t>(first - top);
        anchored = true;
    } else if ((selection.lastMove > 0 && below > height + offset - 3) ||
               window.firstVisibleRow >= rows.size()) {
        const std::int64_t scroll = below + 2 <= height - 1 ? 0 : below - height + 3;
        window.scrollOffset = static_cast<std::uint32_t>(std::max<std::int64_t>(scroll, 0));
        anchored = true;
    }
    // Whatever the last move, the window must suit this screen, which may
    // have changed size since, and these rows, which may have changed:
    // no more than one empty line below the last row while rows lie above
    // the window, and the selected row in view, from its start when it is
    // taller than the list area.
    const std::int64_t listHeight = height - 2 - top;  // rows top .. lines - 3
    const std::int64_t end = static_cast<std::int64_t>(rows.back().line) + rows.back().height;
    std::int64_t scroll = window.scrollOffset;
    scroll = std::min(scroll, std::max<std::int64_t>(end - height + 3, 0));
    if (first - scroll < top) {
        scroll = first - top;
    } else if (below - 1 - scroll > height - 3) {
        // As a move down would have it: its last line above the last list
        // row, unless that hides its start.
        scroll = below - first >= listHeight ? first - top : below - height + 3;
    }
    scroll = std::max<std::int64_t>(scroll, 0);
    // The first visible row is found again when the scroll changed, the window was anchored, or
    // the old index is past the end or above the window.
    if (scroll != offset || anchored || window.firstVisibleRow >= rows.size() ||
        rows[window.firstVisibleRow].line < scroll + top) {
        window.scrollOffset = static_cast<std::uint32_t>(scroll);
        // The lowest row that starts in the window.
        const auto found = std::lower_bound(
            rows.begin(), rows.end(), scroll + top,
            [](const DisplayRow& row, std::int64_t line) { return row.line < line; });
        window.firstVisibleRow = static_cast<std::uint32_t>(found - rows.begin());
        // Never past the cursor, so a selected row starting above the window is still drawn.
        if (window.firstVisibleRow > cursor) {
            window.firstVisibleRow = static_cast<std::uint32_t>(cursor);
        }
    }
}

// Draws the rows the window covers and returns whether the selected row was reached, drawn or with
// the cursor moved to its first screen line.
bool drawRows(DrawSurface& surface, const std::vector<DisplayRow>& rows, const ListWindow& window,
              std::uint32_t cursor, std::uint32_t top) {
    const std::int64_t lastListRow = static_cast<std::int64_t>(surface.lines()) - 3;
    const int columns = std::max(surface.columns(), 1);
    const bool unicode = surface.unicode();
    bool selectedDrawn = false;
    forEachRowInWindow(rows, window, top, surface.lines(), [&](std::size_t i) {
        const DisplayRow& row = rows[i];
        const std::int64_t firstRow =
            static_cast<std::int64_t>(row.line) - static_cast<std::int64_t>(window.scrollOffset);
        // Lines above the list area and below it are left out.
        const std::int64_t hiddenAbove = std::max<std::int64_t>(top - firstRow, 0);
        const std::int64_t screenRow = firstRow + hiddenAbove;
        const std::int64_t shownLines =
            std::min<std::int64_t>(row.height - hiddenAbove, lastListRow - screenRow + 1);
        // Each screen line of the row on its own, cut where the terminal
        // would wrap it; the selected one with its bar from its first glyph
        // that is not a blank to its end.
        std::int64_t line = 0;
        bool drawn = false;
        forEachScreenLine(row.text, columns, unicode, [&](std::size_t start, std::size_t length) {
            const std::int64_t shown = line++ - hiddenAbove;
            // Empty pieces draw nothing.
            if (shown < 0 || shown >= shownLines || length == 0) {
                return;
            }
            const int at = static_cast<int>(screenRow + shown);
            if (!surface.moveTo(at, 0)) {
                return;
            }
            const std::string_view piece = std::string_view(row.text).substr(start, length);
            surface.addText(piece);
            drawn = true;
            if (i != cursor) {
                return;
            }
            // The bar starts at the first glyph that is not a blank; a line of blanks only gets no
            // bar.
            const std::size_t blank = piece.find_first_not_of(' ');
            if (blank == std::string_view::npos) {
                return;
            }
            const auto indent = static_cast<int>(blank);  // blanks are one column each
            surface.reverseVideo(at, indent,
                                 static_cast<int>(textColumns(piece, unicode)) - indent);
        });
        // A selected row that drew nothing still counts when its first screen line can be moved
        // to.
        if (i == cursor && (drawn || surface.moveTo(static_cast<int>(screenRow), 0))) {
            selectedDrawn = true;
        }
    });
    return selectedDrawn;
}

}  // namespace reqwatch
