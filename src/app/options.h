// The one configuration record of a run: command-line settings, the display
// state of the interactive screen, and the host name resolver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/program_version.h"
#include "common/text_helpers.h"
#include "resolver/host_resolver.h"

namespace reqwatch {

// SmoothedSpeeds shows the current speed with the averages over the last
// 10 and 60 seconds.
enum SpeedMode : std::int32_t {
    BothSpeeds = 0,
    AverageOnly = 1,
    CurrentOnly = 2,
    SmoothedSpeeds = 3
};

enum SortOrder : std::int32_t {
    BySize = 0,
    ByCurrentSpeed = 1,
    ByAverageSpeed = 2,
    ByMaxTime = 3,
    BySpeed10s = 4,
    BySpeed60s = 5
};

// What the rows of the list stand for: a client address (each with its
// requests), or a group of requests by login, by the host they go to, or by
// delay pool (each request with its client).
enum GroupBy : std::int32_t { ByClient = 0, ByLogin = 1, ByDestination = 2, ByPool = 3 };

enum HostsMode : std::int32_t { NameAndIp = 0, NameOnly = 1, IpOnly = 2 };

// What the once-only run prints: the report, or one JSON object or one
// OpenMetrics exposition per sample.
enum OutputFormat : std::int32_t { ReportFormat = 0, JsonFormat = 1, OpenMetricsFormat = 2 };

inline constexpr const char* programName = "reqwatch";

// Where the cache manager password came from, for the help screen, which
// never shows the password itself.
enum PasswordSource : std::int32_t {
    NoPassword = 0,
    PasswordOption = 1,       // -P
    PasswordFile = 2,         // --pass-file or pass-file
    PasswordEnvironment = 3,  // REQWATCH_PASSWORD
    PasswordPrompt = 4,       // the live screen's P key
};

// A password of one proxy, from a "HOST:PORT PASSWORD" line of a pass file.
struct ProxyPassword {
    std::string host;  // as the name service takes it: an IPv6 address without brackets
    std::int32_t port = 0;
    std::string password;
    bool operator==(const ProxyPassword&) const = default;
};

class UrlPattern;

class Options {
  public:
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // Copies every setting except the filter lists, `refreshing`,
    // `messageVisible` and the resolver.
    void copySettings(const Options& other);

    std::string host = "127.0.0.1";
    std::int32_t port = 3128;
    // The password of every proxy that has none of its own.
    std::string pass;
    // The file the passwords were read from (pass-file); empty when they
    // came from -P, the environment or nowhere.
    std::string passFile;
    PasswordSource passSource = NoPassword;
    // The passwords of single proxies, from the pass file.
    std::vector<ProxyPassword> proxyPasswords;
    StringList hosts;
    StringList users;
    bool brief = false;
    bool full = false;
    bool zero = false;
    bool detail = false;
    bool interactive = true;
    bool compactLongUrls = true;
    bool compactSameUrls = true;
    bool promptActive = false;
    bool refreshing = true;
    std::int32_t refreshInterval = 2;
    // The longest one fetch may take, in seconds; 0 for no limit; -1 when
    // the user set none (no limit with --once, 30 s on the live screen).
    std::int32_t timeout = -1;
    // The once-only run: its output, how many samples it takes (0 for no
    // end), and how many clients it shows: with --top (`topGiven`) the first
    // `top` in the order in force, in every format; without, every client,
    // but in OpenMetrics only `top` have series of their own.
    OutputFormat format = ReportFormat;
    std::int32_t samples = 1;
    std::int32_t top = 20;
    bool topGiven = false;
    // How long the once-only run waits for host names after each sample,
    // in seconds.
    std::int32_t lookupTimeout = 2;
    // The exporter's "[ADDRESS]:PORT" (--listen); empty for no exporter.
    std::string listen;
    // The exporter's web configuration file (--web-config): TLS and basic
    // authentication; empty for plain HTTP open to all.
    std::string webConfig;
    // The settings file that the live screen's "w" key writes.
    std::string settingsPath;
    bool helpShown = false;
    bool messageVisible = false;
    SpeedMode speedMode = BothSpeeds;
    SortOrder sortOrder = BySize;
    HostResolver resolver;
    bool hostnameLookups = true;
    bool stripDomain = true;
    HostsMode hostsMode = NameAndIp;
    GroupBy groupBy = ByClient;
    // Requests shown: from this current speed (bytes per second) and this
    // running time (seconds) up, 0 for any; and with a URL that the
    // expression matches (none: any URL). `urlText` is the expression as
    // the user gave it, empty without one.
    std::int64_t minSpeed = 0;
    std::int64_t minTime = 0;
    std::string urlText;
    std::shared_ptr<const UrlPattern> urlPattern;
};

}  // namespace reqwatch
