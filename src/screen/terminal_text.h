// Text as a terminal shows it: the cells (columns) each character takes,
// where a row of a given width wraps or may be cut, and what is drawn in
// place of a character the terminal cannot show. Texts are UTF-8; free of
// the terminal itself, so that the rows and the drawing surfaces measure
// alike.
//
// A terminal that draws UTF-8 (`unicode`) shows every printable character
// as it is, in the columns wcwidth gives it (two for East Asian wide ones);
// one that does not shows each character other than ASCII as "?" in one
// column. Either way a byte that is not valid UTF-8, and a character of no
// width of its own (a combining mark, which would join the character before
// it), shows as "?" in one column, so that a row is never narrower or wider
// than it was measured.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reqwatch {

struct Glyph {
    std::size_t bytes = 1;  // of the text, from the glyph's start
    int width = 1;          // columns
    bool replaced = false;  // drawn as "?"
};

// The glyph that starts at byte `at` (< text.size()).
Glyph glyphAt(std::string_view text, std::size_t at, bool unicode);

// The columns the text takes on one endless line.
std::size_t textColumns(std::string_view text, bool unicode);

// The bytes from `start` that fit in `columns` columns, whole glyphs only.
std::size_t bytesWithin(std::string_view text, std::size_t start, std::size_t columns,
                        bool unicode);

// The byte where each screen line of the text starts when it wraps on lines
// of `columns` cells (at least one line, also for an empty text). A wide
// glyph that does not fit the rest of a line starts the next one, as the
// terminal library wraps it.
template <typename Use>
void forEachScreenLine(std::string_view text, int columns, bool unicode, Use&& use);

// The number of screen lines of `forEachScreenLine`.
std::size_t screenLines(std::string_view text, int columns, bool unicode);

// The text as it is handed to the terminal library: replaced glyphs as "?".
// ASCII control characters are left to the drawing surface.
std::string drawableText(std::string_view text, bool unicode);

template <typename Use>
void forEachScreenLine(std::string_view text, int columns, bool unicode, Use&& use) {
    const std::size_t width = columns < 1 ? 1 : static_cast<std::size_t>(columns);
    std::size_t start = 0;
    for (;;) {
        std::size_t length = bytesWithin(text, start, width, unicode);
        if (length == 0 && start < text.size()) {
            length = glyphAt(text, start, unicode).bytes;  // a wide glyph on one column
        }
        use(start, length);
        start += length;
        if (start >= text.size()) {
            return;
        }
    }
}

}  // namespace reqwatch
