/*
 * Measures and prepares UTF-8 text for the terminal. glyphAt decodes the character at a byte
 * offset and sets its column width, and whether it is drawn as "?", using wcwidth in a UTF-8
 * locale of its own. textColumns, bytesWithin and drawableText each walk a text glyph by glyph
 * with it. screenLines counts lines through forEachScreenLine, which also builds on bytesWithin
 * and glyphAt, so every measure agrees. Pure ASCII texts take shortcuts that give what the walk
 * would, one byte and one column per character.
 */
#include "screen/terminal_text.h"

#include <locale.h>
#include <wchar.h>

#include "common/utf8.h"

namespace reqwatch {

namespace {

// wcwidth in a UTF-8 locale of its own, whatever the program's locale is:
// the widths of glibc's UTF-8 locales, which the terminal library uses too.
int codePointWidth(char32_t codePoint) {
    // The locale is made on the first call and kept for the rest of the run.
    static const locale_t utf8 = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        return made != locale_t{} ? made : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
    }();
    if (utf8 == locale_t{}) {
        return 1;  // no UTF-8 locale at all: one column each, consistently
    }
    // uselocale switches only the calling thread, and restoring `previous` straight after leaves
    // the thread's locale as it was.
    const locale_t previous = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(codePoint));
    uselocale(previous);
    return width;
}

}  // namespace

Glyph glyphAt(std::string_view text, std::size_t at, bool unicode) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // An ASCII byte gets the default Glyph: one byte, one column, not replaced.
    if (bytes[at] < 0x80) {
        return {};
    }
    const utf8::Sequence sequence = utf8::scanSequence(bytes + at, bytes + text.size());
    if (sequence.scan == utf8::Scan::Truncated) {
        // Each byte on its own, as where more bytes follow that do not
        // continue it: a text measures the same cut anywhere.
        return {1, 1, true};
    }
    // A sequence the scan did not keep is shown as one "?" spanning all of its bytes.
    if (sequence.scan != utf8::Scan::Kept) {
        return {sequence.length, 1, true};
    }
    // Without UTF-8 on the terminal, each character becomes one "?" however many bytes it has.
    if (!unicode) {
        return {sequence.length, 1, true};
    }
    const int width = codePointWidth(sequence.codePoint);
    // wcwidth gives -1 for a non-printable character and 0 for one of no width, and both are drawn
    // as "?".
    if (width < 1 || width > 2) {
        return {sequence.length, 1, true};
    }
    return {sequence.length, width, false};
}

std::size_t textColumns(std::string_view text, bool unicode) {
    if (utf8::isAscii(text)) {
        return text.size();
    }
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Glyph glyph = glyphAt(text, at, unicode);
        columns += static_cast<std::size_t>(glyph.width);
        at += glyph.bytes;
    }
    return columns;
}

std::size_t bytesWithin(std::string_view text, std::size_t start, std::size_t columns,
                        bool unicode) {
    std::size_t at = start;
    std::size_t used = 0;
    while (at < text.size()) {
        // ASCII bytes skip glyphAt, since each is one byte and one column.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            if (used + 1 > columns) {
                break;
            }
            ++used;
            ++at;
            continue;
        }
        const Glyph glyph = glyphAt(text, at, unicode);
        // Stops before a glyph that would overflow, so the result can fall short of `columns`, for
        // example when a two-column glyph meets one free column. The result is 0 when the first
        // glyph alone is too wide.
        if (used + static_cast<std::size_t>(glyph.width) > columns) {
            break;
        }
        used += static_cast<std::size_t>(glyph.width);
        at += glyph.bytes;
    }
    return at - start;
}

std::size_t screenLines(std::string_view text, int columns, bool unicode) {
    // A width below 1 counts as 1. For ASCII the count is the size divided by the width, rounded
    // up and at least 1: 10 bytes on 4 columns give 3 lines.
    const std::size_t width = columns < 1 ? 1 : static_cast<std::size_t>(columns);
    if (utf8::isAscii(text)) {
        return text.empty() ? 1 : (text.size() + width - 1) / width;
    }
    std::size_t lines = 0;
    forEachScreenLine(text, columns, unicode, [&lines](std::size_t, std::size_t) { ++lines; });
    return lines;
}

std::string drawableText(std::string_view text, bool unicode) {
    if (utf8::isAscii(text)) {
        return std::string(text);
    }
    std::string shown;
    shown.reserve(text.size());
    // A replaced glyph becomes a single "?" whatever its byte length, so the result is never
    // longer than the text that was reserved for.
    for (std::size_t at = 0; at < text.size();) {
        const Glyph glyph = glyphAt(text, at, unicode);
        if (glyph.replaced) {
            shown += '?';
        } else {
            shown.append(text.substr(at, glyph.bytes));
        }
        at += glyph.bytes;
    }
    return shown;
}

}  // namespace reqwatch
