/*
 * Parses the --listen argument into a host and a port, and writes a ListenAddress back in the same
 * form. A bracketed host may hold colons. An unbracketed host may have at most one colon, the one
 * before the port. A missing port leaves the struct's default. Every fault is thrown as a
 * std::string that starts with "--listen: '" and the whole argument.
 */
#include "exporter/listen_address.h"

#include "common/text_helpers.h"

namespace reqwatch {

std::string ListenAddress::text() const {
    // A host with a colon can only be IPv6, so it is put back in brackets: host "::1", port 80
    // gives "[::1]:80". An empty host gives ":80".
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shownHost + ":" + std::to_string(port);
}

namespace {

std::int32_t listenPort(const std::string& text, const std::string& whole) {
    try {
        // A std::string thrown by parseBoundedInteger is caught and rethrown with the --listen
        // prefix and the whole argument, so both kinds of fault read alike.
        return static_cast<std::int32_t>(
            parseBoundedInteger(text, 1, 65535, "the port should be from 1 to 65535"));
    } catch (const std::string& message) {
        throw std::string("--listen: '" + whole + "': " + message);
    }
}

}  // namespace

ListenAddress parseListenAddress(const std::string& text) {
    const auto bad = [&text](const std::string& why) {
        return std::string("--listen: '" + text + "': " + why);
    };
    ListenAddress address;
    std::string portText;
    if (text.empty()) {
        throw bad("give [ADDRESS]:PORT");
    }
    if (text.front() == '[') {
        // The first ']' ends the host, so "[::1]:9100" gives close 4, host "::1", rest ":9100" and
        // port text "9100".
        const auto close = text.find(']');
        if (close == std::string::npos) {
            throw bad("no ] after the IPv6 address");
        }
        address.host = text.substr(1, close - 1);
        if (address.host.empty()) {
            throw bad("no address between [ and ]");
        }
        const std::string rest = text.substr(close + 1);
        // An empty rest, as in "[::1]", keeps the default port.
        if (!rest.empty()) {
            if (rest.front() != ':') {
                throw bad("only :PORT may follow ]");
            }
            portText = rest.substr(1);
            if (portText.empty()) {
                throw bad("no port after the colon");
            }
        }
    } else {
        // Comparing the last colon with the first tells one colon from several: "a:b:c" is
        // refused, while ":80" gives an empty host and port 80.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            address.host = text;
        } else if (text.find(':') != colon) {
            throw bad("write an IPv6 address in brackets, as [::1]:PORT");
        } else {
            address.host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (portText.empty()) {
                throw bad("no port after the colon");
            }
        }
    }
    // Bytes up to and including space, '/' and brackets are refused in the host, whichever branch
    // produced it. For example, "[[::1]" leaves the host "[::1", which fails here.
    for (const char c : address.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']') {
            throw bad("not an address");
        }
    }
    if (!portText.empty()) {
        address.port = listenPort(portText, text);
    }
    return address;
}

}  // namespace reqwatch
