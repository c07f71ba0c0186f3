#pragma once

#include <string>

namespace reqwatch {

// Cuts a host name before its first "."; an address (IPv4, or IPv6 such as
// [::ffff:10.0.0.1]) stays whole.
void shortenHostName(std::string& name);

}  // namespace reqwatch
