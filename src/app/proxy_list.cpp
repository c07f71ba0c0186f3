/*
 * Turns the -h text into proxy addresses. parseEntry checks each entry's brackets, colons and
 * port, and parseProxyList adds the list rules: no empty or repeated entries. Every failure is
 * thrown as a std::string message. proxyWithPort applies the same entry rules with port 0 meaning
 * no port was given. sameProxy compares hosts without case. proxiesOf falls back to the raw -h
 * text when the list does not parse.
 */
#include "app/proxy_list.h"

#include <algorithm>

#include "app/command_line.h"
#include "cachemgr/manager_connection.h"
#include "common/text_helpers.h"

namespace reqwatch {

namespace {

// An entry takes one of three shapes. "[v6]" or "[v6]:port" is bracketed. "host:port" has exactly
// one colon. Anything else is taken whole as the host with the default port, including a bare IPv6
// address such as "::1" with several colons.
ProxyAddress parseEntry(const std::string& entry, std::int32_t defaultPort) {
    if (entry.empty()) {
        throw std::string("Unknown host - an empty entry in the list");
    }
    std::string host = entry;
    std::string port;
    if (entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string::npos) {
            throw std::string("Unknown host - '" + entry + "' has no closing bracket");
        }
        host = entry.substr(1, close - 1);
        const std::string rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                throw std::string("Unknown host - '" + entry + "' has text after its bracket");
            }
            port = rest.substr(1);
        }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        const auto colon = entry.find(':');
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    if (host.empty()) {
        throw std::string("Unknown host - no host before the port in '" + entry + "'");
    }
    // Tells whether the host ends in a colon that needs a port after it. For "[::1]:" that is the
    // last character, and for "web:" the single colon. Such an entry is refused below rather than
    // given the default port.
    const bool colonBeforePort = entry.front() == '['
                                     ? entry.back() == ':'
                                     : std::count(entry.begin(), entry.end(), ':') == 1;
    if (port.empty() && colonBeforePort) {
        throw std::string("Unknown port - no port after the host in '" + entry + "'");
    }
    if (port.empty()) {
        return {host, defaultPort};
    }
    try {
        return {host, parsePort(port)};
    } catch (const std::string& message) {
        // parsePort's own message gets the prefix that the header promises.
        throw std::string("Unknown port - " + message);
    }
}

}  // namespace

std::string ProxyAddress::text() const {
    return endpointText(host, port);
}

std::vector<ProxyAddress> parseProxyList(const std::string& hosts, std::int32_t defaultPort) {
    std::vector<ProxyAddress> list;
    const StringList entries = splitString(hosts, ",");
    // splitString gives nothing for an empty text and drops a last empty item.
    if (hosts.empty() || hosts.back() == ',') {
        throw std::string("Unknown host - an empty entry in the list");
    }
    for (const auto& entry : entries) {
        const ProxyAddress address = parseEntry(entry, defaultPort);
        // A proxy watched twice would count its requests twice.
        if (std::find(list.begin(), list.end(), address) != list.end()) {
            throw std::string("Unknown host - " + address.text() + " is in the list twice");
        }
        list.push_back(address);
    }
    return list;
}

std::optional<ProxyAddress> proxyWithPort(const std::string& text) {
    try {
        const ProxyAddress address = parseEntry(text, 0);  // 0: no port given
        // A port still at 0 is taken as no port given, so a bare host gives none. A text that does
        // not parse also gives none.
        if (address.port != 0) {
            return address;
        }
    } catch (const std::string&) {
    }
    return std::nullopt;
}

// The port and the host length must match before the letters are compared through
// lowerCaseCharacter. For example, "Proxy.Local" and "proxy.local" on 3128 match.
bool sameProxy(const ProxyAddress& one, const std::string& host, std::int32_t port) {
    if (one.port != port || one.host.size() != host.size()) {
        return false;
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (lowerCaseCharacter(one.host[i]) != lowerCaseCharacter(host[i])) {
            return false;
        }
    }
    return true;
}

// Tries the list with -p as the default port. When it throws, the whole -h text becomes a single
// proxy with -p.
std::vector<ProxyAddress> proxiesOf(const Options& options) {
    try {
        return parseProxyList(options.host, options.port);
    } catch (const std::string&) {
        return {{options.host, options.port}};
    }
}

}  // namespace reqwatch
