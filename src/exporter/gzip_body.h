// The gzip form of a reply body (zlib).
#pragma once

#include <string>
#include <string_view>

namespace reqwatch {

// The text compressed as one gzip member.
std::string gzipCompress(std::string_view text);

}  // namespace reqwatch
