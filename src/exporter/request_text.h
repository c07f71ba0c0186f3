// What the exporter accepts in the text of a request: its path, the names
// and values of its query arguments (once decoded) and of its headers. A
// request with anything else is refused with 400 before it is looked at
// further, so that no control byte or broken UTF-8 reaches a log line, an
// answer or a label.
#pragma once

#include <string_view>

namespace reqwatch {

// Whether the text is valid UTF-8 (RFC 3629) without control characters:
// no C0 byte, no DEL, no C1 control (U+0080 to U+009F). A tab is allowed
// where `tabAllowed` (in header values, where HTTP allows it).
bool cleanRequestText(std::string_view text, bool tabAllowed = false);

}  // namespace reqwatch
