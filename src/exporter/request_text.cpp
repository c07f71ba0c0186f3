/*
 * Walks the text once. It checks ASCII bytes itself and hands each byte of 0x80 or more to the
 * UTF-8 scanner, which must keep the whole sequence.
 */
#include "exporter/request_text.h"

#include "common/utf8.h"

namespace reqwatch {

bool cleanRequestText(std::string_view text, bool tabAllowed) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    while (at < end) {
        if (*at < 0x80) {
            if (!utf8::printableAscii(*at) && !(tabAllowed && *at == '\t')) {
                return false;
            }
            ++at;
            continue;
        }
        const utf8::Sequence sequence = utf8::scanSequence(at, end);
        if (sequence.scan != utf8::Scan::Kept) {
            return false;
        }
        // Advancing by the scanned length keeps every later check on a sequence boundary.
        at += sequence.length;
    }
    return true;
}

}  // namespace reqwatch
