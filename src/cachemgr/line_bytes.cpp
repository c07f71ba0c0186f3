#include "cachemgr/line_bytes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace reqwatch {

namespace {

using utf8::Scan;
using utf8::scanSequence;

const unsigned char* bytes(const char* at) {
    return reinterpret_cast<const unsigned char*>(at);
}

// Taken as a signed byte: below a blank are the control bytes and every byte
// from 0x80 up, which is kept only as part of a valid character.
bool notPlainAscii(char c) {
    return static_cast<signed char>(c) < 0x20 || c == 0x7f;
}

// The first byte of [begin, end) that is not printable ASCII, or end.
const char* firstNotPlain(const char* begin, const char* end) {
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(0x20);
    const __m128i erase = _mm_set1_epi8(0x7f);
    while (end - begin >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
        const int mask = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmplt_epi8(chunk, blank), _mm_cmpeq_epi8(chunk, erase)));
        if (mask != 0) {
            return begin + __builtin_ctz(static_cast<unsigned>(mask));
        }
        begin += 16;
    }
#endif
    while (begin < end && !notPlainAscii(*begin)) {
        ++begin;
    }
    return begin;
}

// The first byte of [begin, end) that is not kept, or end. Plain ASCII is
// found in blocks; only a byte from 0x80 up costs a look at its character.
// A character that `end` cuts off counts as not kept.
inline const char* firstDropped(const char* begin, const char* end) {
    for (;;) {
        begin = firstNotPlain(begin, end);
        if (begin == end || static_cast<unsigned char>(*begin) < 0x80) {
            return begin;
        }
        const utf8::Sequence sequence = scanSequence(bytes(begin), bytes(end));
        if (sequence.scan != Scan::Kept) {
            return begin;
        }
        begin += sequence.length;
    }
}

// How many bytes from `at` are dropped as one: 0 when the byte is kept (or
// is a newline, which ends the line), else a control byte, an invalid byte,
// a C1 control, or a character that `end` cuts off.
std::size_t droppedLength(const char* at, const char* end) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x80) {
        return utf8::printableAscii(byte) || byte == '\n' ? 0 : 1;
    }
    const utf8::Sequence sequence = scanSequence(bytes(at), bytes(end));
    return sequence.scan == Scan::Kept ? 0 : sequence.length;
}

// Past the dropped bytes other than a newline. ASCII is decided in line;
// only a byte from 0x80 up costs a look at its character.
inline const char* skipDropped(const char* begin, const char* end) {
    while (begin < end) {
        const auto byte = static_cast<unsigned char>(*begin);
        if (byte < 0x80) {
            if (utf8::printableAscii(byte) || byte == '\n') {
                break;
            }
            ++begin;
            continue;
        }
        const std::size_t length = droppedLength(begin, end);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    return begin;
}

// Appends a run of kept bytes as far as the line has room, never ending in
// the middle of a character.
void appendKept(std::string& line, const char* begin, const char* end) {
    const auto length = static_cast<std::size_t>(end - begin);
    if (length == 0 || line.size() >= maxLineLength) {
        return;
    }
    const std::size_t room = maxLineLength - line.size();
    line.append(begin, length <= room
                           ? length
                           : utf8::characterBoundary(std::string_view(begin, length), room));
}

// The start of the character that a line ends with when the block it came
// from cut that character off, or npos.
std::size_t unfinishedCharacter(const std::string& line) {
    const std::size_t size = line.size();
    if (size == 0 || static_cast<unsigned char>(line[size - 1]) < 0x80) {
        return std::string::npos;
    }
    std::size_t start = size - 1;
    while (start > 0 && size - start < 4 &&
           (static_cast<unsigned char>(line[start]) & 0xc0) == 0x80) {
        --start;
    }
    const auto* first = bytes(line.data() + start);
    return scanSequence(first, first + (size - start)).scan == Scan::Truncated ? start
                                                                               : std::string::npos;
}

// Goes on with a character that the previous block cut off, from the first
// bytes of [begin, stop); returns where the rest of the block starts.
const char* finishCharacter(std::string& line, std::size_t start, const char* begin,
                            const char* stop, bool lineEnds) {
    char joined[8];
    const std::size_t pending = line.size() - start;
    std::size_t count = pending;
    std::memcpy(joined, line.data() + start, pending);
    for (const char* at = begin; at < stop && count < 4; ++at) {
        joined[count++] = *at;
    }
    const utf8::Sequence sequence = scanSequence(bytes(joined), bytes(joined) + count);
    line.resize(start);
    switch (sequence.scan) {
        case Scan::Kept:
            if (start + sequence.length <= maxLineLength) {
                line.append(joined, sequence.length);
            }
            return begin + (sequence.length - pending);
        case Scan::Truncated:
            if (lineEnds) {
                return begin;  // the line ends first: the start alone is dropped
            }
            line.append(joined, count);  // still unfinished: wait for more
            return stop;
        case Scan::Dropped:
        default:
            return begin;  // the bytes that followed are read as they are
    }
}

}  // namespace

const char* takeLineBytes(std::string& line, const char* begin, const char* end) {
    const auto* newline =
        static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
    const char* stop = newline != nullptr ? newline : end;
    if (const std::size_t start = unfinishedCharacter(line); start != std::string::npos) {
        begin = finishCharacter(line, start, begin, stop, newline != nullptr);
    }
    while (begin < stop) {
        const char* run = firstDropped(begin, stop);
        appendKept(line, begin, run);
        begin = run;
        while (begin < stop) {
            const auto byte = static_cast<unsigned char>(*begin);
            if (byte < 0x80) {
                if (utf8::printableAscii(byte)) {
                    break;
                }
                ++begin;
                continue;
            }
            const utf8::Sequence sequence = scanSequence(bytes(begin), bytes(stop));
            if (sequence.scan == Scan::Kept) {
                break;
            }
            if (sequence.scan == Scan::Truncated) {
                if (newline == nullptr && line.size() + sequence.length < maxLineLength) {
                    // The block cuts the character off: kept unfinished at
                    // the end of the line, and finished by the next block.
                    line.append(begin, sequence.length);
                    return nullptr;
                }
                ++begin;  // cut off by the line's end: dropped byte by byte
                continue;
            }
            begin += sequence.length;
        }
    }
    return newline != nullptr ? newline + 1 : nullptr;
}

const char* viewLineBytes(std::string_view& line, const char* begin, const char* end) {
    const char* start = skipDropped(begin, end);
    const char* stop = firstDropped(start, end);
    const char* after = skipDropped(stop, end);
    if (after == end || *after != '\n') {
        return nullptr;  // more kept bytes after a gap, or no newline here
    }
    const auto length = static_cast<std::size_t>(stop - start);
    line = std::string_view(start, length);
    if (length > maxLineLength) {
        line = line.substr(0, utf8::characterBoundary(line, maxLineLength));
    }
    return after + 1;
}

}  // namespace reqwatch
