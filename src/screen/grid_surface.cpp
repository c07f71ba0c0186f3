/*
 * Keeps the screen as a flat row-major vector of cells, each holding one glyph's bytes and a
 * reverse-video flag, and copies how the terminal library writes text into them. Drawing calls
 * move a position (row_, column_), and addText feeds each glyph through put, which wraps lines,
 * blanks wide glyphs that are partly overwritten, and sets full_ once the last cell is written.
 * Only moveTo, eraseAll and resize clear full_ again. Tests read the result back through row, text
 * and reverseText. Keys queue in a deque under a mutex: pushKeys fills it from any thread,
 * waitForKey waits on it, and readKey takes one key at a time.
 */
#include "screen/grid_surface.h"

#include "screen/key_codes.h"
#include "screen/terminal_text.h"

namespace reqwatch {

// The constructor goes through resize so that it clamps sizes the same way.
GridSurface::GridSurface(int columns, int lines, bool unicode) : unicode_(unicode) {
    resize(columns, lines);
}

void GridSurface::resize(int columns, int lines) {
    // Clamped to at least 1 so that at() and put always have a cell to work on; resize(0, 5) gives
    // a grid 1 column wide and 5 lines high.
    columns_ = columns < 1 ? 1 : columns;
    lines_ = lines < 1 ? 1 : lines;
    // Every cell becomes a blank one without reverse video, so no old contents survive a resize,
    // even where the old and new sizes overlap.
    cells_.assign(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(lines_), Cell{});
    row_ = column_ = 0;
    full_ = false;
}

void GridSurface::pushKeys(const std::vector<int>& keys) {
    std::lock_guard<std::mutex> guard(keysLock_);
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    keysArrived_.notify_all();
}

void GridSurface::pushText(const std::string& text) {
    std::vector<int> keys;
    for (const char c : text) {
        // Each byte becomes one key with a value from 0 to 255, so bytes above 0x7f do not come
        // out negative; a UTF-8 character therefore arrives as several keys.
        keys.push_back(static_cast<unsigned char>(c));
    }
    pushKeys(keys);
}

GridSurface::Cell* GridSurface::at(int row, int column) {
    if (row < 0 || column < 0 || row >= lines_ || column >= columns_) {
        return nullptr;
    }
    // Row-major: with 80 columns, row 2 and column 5 is cell 2 * 80 + 5 = 165.
    return &cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                   static_cast<std::size_t>(column)];
}

const GridSurface::Cell* GridSurface::at(int row, int column) const {
    return const_cast<GridSurface*>(this)->at(row, column);
}

std::string GridSurface::row(int index) const {
    std::string text;
    for (int column = 0; column < columns_; ++column) {
        const Cell* cell = at(index, column);
        text += cell != nullptr ? cell->glyph : " ";
    }
    return text;
}

std::string GridSurface::text() const {
    std::string text;
    for (int index = 0; index < lines_; ++index) {
        std::string line = row(index);
        // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // line is erased and the row adds only its line feed.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line;
        text += '\n';
    }
    return text;
}

bool GridSurface::isReverse(int row, int column) const {
    const Cell* cell = at(row, column);
    return cell != nullptr && cell->reverse;
}

std::string GridSurface::reverseText(int row) const {
    std::string text;
    for (int column = 0; column < columns_; ++column) {
        const Cell* cell = at(row, column);
        if (cell != nullptr && cell->reverse) {
            text += cell->glyph;
        }
    }
    return text;
}

void GridSurface::eraseAll() {
    cells_.assign(cells_.size(), Cell{});
    row_ = column_ = 0;
    full_ = false;
}

bool GridSurface::moveTo(int row, int column) {
    if (at(row, column) == nullptr) {
        return false;
    }
    row_ = row;
    column_ = column;
    full_ = false;
    return true;
}

bool GridSurface::put(std::string_view glyph, int width) {
    if (full_) {
        return false;
    }
    // A wide glyph that does not fit the rest of the line starts the next
    // one, the cell left over blank.
    if (column_ + width > columns_) {
        // The last line cannot wrap, and a glyph wider than a whole line never fits; either one
        // stops all writing until moveTo, eraseAll or resize.
        if (row_ + 1 == lines_ || width > columns_) {
            full_ = true;
            return false;
        }
        // With 80 columns, a width-2 glyph at column 79 blanks cell 79 and is written at column 0
        // of the next row.
        clearToLineEnd();
        column_ = 0;
        ++row_;
    }
    // Half a wide glyph left over shows as a blank, as on a terminal.
    if (Cell* first = at(row_, column_); first->glyph.empty() && column_ > 0) {
        at(row_, column_ - 1)->glyph = " ";
    }
    // The cell just past this glyph may be the orphaned second half of a wide glyph that was
    // overwritten; it becomes a blank so that row() does not drop it.
    if (Cell* after = at(row_, column_ + width); after != nullptr && after->glyph.empty()) {
        after->glyph = " ";
    }
    for (int i = 0; i < width; ++i) {
        Cell* cell = at(row_, column_ + i);
        // Only the first cell holds the glyph and the others stay empty, which is why row() prints
        // a wide glyph once.
        cell->glyph = i == 0 ? std::string(glyph) : std::string();
        cell->reverse = false;
    }
    column_ += width;
    // At the line's end the position wraps at once, except on the last line, where it stays on the
    // last cell and full_ blocks further writes.
    if (column_ == columns_) {
        if (row_ + 1 == lines_) {
            column_ = columns_ - 1;
            full_ = true;  // the bottom right cell: the screen does not scroll
        } else {
            column_ = 0;
            ++row_;
        }
    }
    return true;
}

void GridSurface::addText(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (full_) {
            return;
        }
        const char c = text[at];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // glyphAt gives the byte count and width of a multibyte glyph; one that cannot be
            // shown is written as "?", and all of its bytes are still skipped.
            const Glyph glyph = glyphAt(text, at, unicode_);
            if (!put(glyph.replaced ? std::string_view("?") : text.substr(at, glyph.bytes),
                     glyph.width)) {
                return;
            }
            at += glyph.bytes;
            continue;
        }
        ++at;
        if (c == '\n') {
            clearToLineEnd();
            // On the last line a line feed only clears the rest of the line and ends the write.
            if (row_ + 1 == lines_) {
                return;
            }
            ++row_;
            column_ = 0;
        } else if (c == '\t') {
            // Because this is a do-while, at least one blank is written, so a tab from column 8
            // goes to 16 and a tab from column 3 goes to 8.
            do {
                if (!put(" ")) {
                    return;
                }
            } while (column_ % 8 != 0);
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // Shown as ^X, two cells, as the terminal library shows it.
            const char shown[2] = {'^', c == 0x7f ? '?' : static_cast<char>(c + '@')};
            if (!put(std::string_view(shown, 1)) || !put(std::string_view(shown + 1, 1))) {
                return;
            }
        } else if (!put(std::string_view(&text[at - 1], 1))) {
            return;
        }
    }
}

void GridSurface::reverseVideo(int row, int column, int count) {
    for (int i = 0; i < count; ++i) {
        // The run stops at the first cell outside the screen, so a count past the row's end marks
        // only the cells up to it.
        Cell* cell = at(row, column + i);
        if (cell == nullptr) {
            return;
        }
        cell->reverse = true;
    }
}

void GridSurface::horizontalLine(int row) {
    for (int column = 0; column < columns_; ++column) {
        // Cells are set directly, so the drawing position and full_ stay as they were.
        if (Cell* cell = at(row, column)) {
            *cell = Cell{std::string(1, lineCell), false};
        }
    }
}

void GridSurface::clearToLineEnd() {
    // Each cell is reset whole, which also drops its reverse video.
    for (int column = column_; column < columns_; ++column) {
        if (Cell* cell = at(row_, column)) {
            *cell = Cell{};
        }
    }
}

void GridSurface::placeCursor(int row, int column) {
    // A cell outside the screen leaves the cursor where it was.
    if (at(row, column) != nullptr) {
        cursorRow_ = row;
        cursorColumn_ = column;
    }
}

void GridSurface::waitForKey(int milliseconds) {
    std::unique_lock<std::mutex> guard(keysLock_);
    // The predicate returns at once when keys are already queued and keeps waiting through
    // spurious wakeups; after the timeout it returns whether or not keys arrived.
    keysArrived_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                          [this] { return !keys_.empty(); });
}

int GridSurface::readKey() {
    // Never blocks; the keyboard loop calls waitForKey first, then this.
    std::lock_guard<std::mutex> guard(keysLock_);
    if (keys_.empty()) {
        return keys::None;
    }
    const int key = keys_.front();
    keys_.pop_front();
    return key;
}

}  // namespace reqwatch
