// Where the exporter listens: "[ADDRESS]:PORT" as --listen takes it.
#pragma once

#include <cstdint>
#include <string>

namespace reqwatch {

// The port the exporter listens on when --listen names only an address. It
// is one that, as far as we know, no exporter of Prometheus' list of default
// port allocations has, clear of Prometheus' own ports (9090 to 9094) and of
// the Squid exporter's 9301; see the README.
inline constexpr std::int32_t defaultExporterPort = 9739;

struct ListenAddress {
    // An IPv4 address, an IPv6 address (without brackets) or a name; empty
    // for every address of the machine.
    std::string host;
    std::int32_t port = defaultExporterPort;

    // As written on the command line: "ADDRESS:PORT", "[v6]:PORT", ":PORT".
    std::string text() const;
};

// Reads ":PORT", "ADDRESS:PORT", "[IPV6]:PORT", "ADDRESS" or "[IPV6]" (the
// last two with the default port). Throws the message for a bad one.
ListenAddress parseListenAddress(const std::string& text);

}  // namespace reqwatch
