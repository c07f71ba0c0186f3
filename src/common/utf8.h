// UTF-8 as the program keeps it. Texts are byte strings; a text that came
// from outside (the proxy's page, a prompt's answer) keeps its printable
// ASCII and its valid UTF-8 characters, and loses control characters (C0,
// DEL and the C1 controls U+0080 to U+009F) and every byte that is not part
// of a valid UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace reqwatch::utf8 {

enum class Scan : std::uint8_t {
    Kept,       // a valid character other than a C1 control
    Dropped,    // `length` bytes to drop: an invalid byte, or a C1 control
    Truncated,  // a valid start that the limit cuts off: more bytes may follow
};

struct Sequence {
    Scan scan = Scan::Dropped;
    std::uint8_t length = 1;
    char32_t codePoint = 0;  // of a kept character
};

// The character that starts at `at`, a byte from 0x80 up, reading no
// further than `limit` (> at).
inline Sequence scanSequence(const unsigned char* at, const unsigned char* limit) {
    const unsigned char lead = *at;
    std::uint8_t length;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    char32_t value;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fu;
        if (lead == 0xe0) {
            low = 0xa0;  // no overlong forms
        } else if (lead == 0xed) {
            high = 0x9f;  // no surrogates
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xf0) {
            low = 0x90;
        } else if (lead == 0xf4) {
            high = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        return {Scan::Dropped, 1, 0};  // a continuation byte alone, or never in UTF-8
    }
    for (std::uint8_t i = 1; i < length; ++i) {
        if (at + i >= limit) {
            return {Scan::Truncated, i, 0};
        }
        const unsigned char next = at[i];
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) {
            return {Scan::Dropped, 1, 0};
        }
        value = (value << 6) | (next & 0x3fu);
    }
    if (value < 0xa0) {
        return {Scan::Dropped, length, 0};  // a C1 control (U+0080 to U+009F)
    }
    return {Scan::Kept, length, value};
}

// Whether a byte is kept as it is: printable ASCII, 0x20 to 0x7e.
constexpr bool printableAscii(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7f;
}

// The text with only its printable ASCII and valid UTF-8 characters.
std::string keptText(std::string_view text);

// Whether every byte is below 0x80.
bool isAscii(std::string_view text);

// The length of the longest start of `text` (a valid text) that is no
// longer than `limit` bytes and ends between two characters.
std::size_t characterBoundary(std::string_view text, std::size_t limit);

}  // namespace reqwatch::utf8
