#include "resolver/host_name.h"

#include <arpa/inet.h>

namespace reqwatch {

namespace {

// An IPv4 address, or an IPv6 one, bare or in brackets as the page gives it.
bool isAddress(const std::string& text) {
    in6_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1 ||
        inet_pton(AF_INET6, text.c_str(), &address) == 1) {
        return true;
    }
    return text.size() > 2 && text.front() == '[' && text.back() == ']' &&
           inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &address) == 1;
}

}  // namespace

void shortenHostName(std::string& name) {
    if (isAddress(name)) {
        return;
    }
    const auto dot = name.find('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
}

}  // namespace reqwatch
