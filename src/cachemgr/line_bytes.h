// The byte rules of a reply line: a newline ends it; the printable ASCII
// bytes from 0x20 to 0x7e and the valid UTF-8 characters are kept; control
// characters (carriage return and tab among them, 0x1f, 0x7f and the C1
// controls too) and bytes that are not valid UTF-8 are dropped; at most
// maxLineLength bytes are kept, never part of a character. Plain ASCII is
// checked sixteen bytes at a time; only a byte from 0x80 up costs a look at
// its character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reqwatch {

inline constexpr std::size_t maxLineLength = 1 << 20;

// Appends the kept bytes of [begin, end) up to the first newline to `line`.
// Returns the position just after that newline, or nullptr when the range
// holds none (the line goes on in the next block). A character that the end
// of the range cuts off waits, unfinished, at the end of `line` for the next
// call to finish it; a finished line never holds one.
const char* takeLineBytes(std::string& line, const char* begin, const char* end);

// The common case without copying: when the line that starts at `begin` ends
// in [begin, end) and its kept bytes lie in one run (dropped bytes only at
// its start and end, such as an indenting tab or a closing carriage return),
// sets `line` to that run, cut to maxLineLength, and returns the position
// after the newline. Otherwise returns nullptr; takeLineBytes then applies.
const char* viewLineBytes(std::string_view& line, const char* begin, const char* end);

}  // namespace reqwatch
