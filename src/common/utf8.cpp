/*
 * Filters and measures UTF-8 byte strings: keptText copies printable ASCII directly and hands each
 * byte from 0x80 up to scanSequence, which decides how many bytes the next character spans and
 * whether they stay.
 */
#include "common/utf8.h"

namespace reqwatch::utf8 {

std::string keptText(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    while (at < end) {
        if (*at < 0x80) {
            if (printableAscii(*at)) {
                kept += static_cast<char>(*at);
            }
            ++at;
            continue;
        }
        const Sequence sequence = scanSequence(at, end);
        if (sequence.scan == Scan::Kept) {
            kept.append(reinterpret_cast<const char*>(at), sequence.length);
        }
        at += sequence.length;
    }
    return kept;
}

bool isAscii(std::string_view text) {
    unsigned char any = 0;
    for (const char c : text) {
        any |= static_cast<unsigned char>(c);
    }
    return any < 0x80;
}

std::size_t characterBoundary(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) {
        return text.size();
    }
    // Back over continuation bytes (10xxxxxx) to the start of a character.
    std::size_t at = limit;
    // For "aé" (61 c3 a9) and limit 2, text[2] is 0xa9, a continuation byte, so at backs up to 1
    // and only "a" fits.
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) {
        --at;
    }
    return at;
}

}  // namespace reqwatch::utf8
