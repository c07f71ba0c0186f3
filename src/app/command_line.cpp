/*
 * Turns argc/argv into an Options record with two getopt_long scans over one table of short and
 * long options. The first scan only finds which settings file applies. That file is read into the
 * options before the second scan, so any option given on the command line overrides it. The second
 * scan applies each option in order and refuses a bad value with a message and status 1. When the
 * arguments run out, it checks the options that need or exclude each other and settles where the
 * password comes from.
 */
#include "app/command_line.h"

#include <getopt.h>

#include <climits>
#include <filesystem>
#include <ostream>

#include "app/option_values.h"
#include "app/password_source.h"
#include "app/proxy_list.h"
#include "app/settings_file.h"
#include "common/text_helpers.h"
#include "common/utf8.h"
#include "exporter/listen_address.h"
#include "report/value_formatting.h"
#include "select/client_filters.h"
#include "select/url_pattern.h"

namespace reqwatch {

namespace {

// Codes of the options that have only a long name; starting at 256 puts them above every character
// code a short option can return, so the switch below cannot take one for a letter.
constexpr int helpOption = 256;
constexpr int timeoutOption = 257;
constexpr int formatOption = 258;
constexpr int samplesOption = 259;
constexpr int topOption = 260;
constexpr int passFileOption = 261;
constexpr int configOption = 262;
constexpr int noConfigOption = 263;
constexpr int lookupTimeoutOption = 264;
constexpr int listenOption = 265;
constexpr int groupByOption = 266;
constexpr int minSpeedOption = 267;
constexpr int minTimeOption = 268;
constexpr int urlOption = 269;
constexpr int webConfigOption = 270;

// A number given with an option; the message names the option and its range.
std::optional<std::int32_t> numberOption(const char* text, const ValueRange& range,
                                         std::ostream& err) {
    // parseOptionValue throws its message as a std::string already led by the option's name; "-p
    // 70000" prints "-p (--port): 70000 is out of range; give 1 to 65535", and the caller then
    // returns status 1.
    try {
        // Every range passed through here ends at or below 2147483647 and starts at or above 0, so
        // a value that passed the check fits the 32-bit result.
        return static_cast<std::int32_t>(parseOptionValue(text, range));
    } catch (const std::string& message) {
        err << message << "\n";
        return std::nullopt;
    }
}

// Each long name maps to the code the switch handles, a letter for options that also have a short
// form; the all-null entry ends the table, as getopt_long requires.
constexpr option longOptions[] = {
    {"host", required_argument, nullptr, 'h'},
    {"port", required_argument, nullptr, 'p'},
    {"hosts", required_argument, nullptr, 'H'},
    {"users", required_argument, nullptr, 'u'},
    {"pass", required_argument, nullptr, 'P'},
    {"help", no_argument, nullptr, helpOption},
    {"brief", no_argument, nullptr, 'b'},
    {"full", no_argument, nullptr, 'f'},
    {"zero", no_argument, nullptr, 'z'},
    {"detail", no_argument, nullptr, 'd'},
    {"once", no_argument, nullptr, 'o'},
    {"refreshinterval", required_argument, nullptr, 'r'},
    {"timeout", required_argument, nullptr, timeoutOption},
    {"format", required_argument, nullptr, formatOption},
    {"samples", required_argument, nullptr, samplesOption},
    {"top", required_argument, nullptr, topOption},
    {"pass-file", required_argument, nullptr, passFileOption},
    {"config", required_argument, nullptr, configOption},
    {"no-config", no_argument, nullptr, noConfigOption},
    {"lookup-timeout", required_argument, nullptr, lookupTimeoutOption},
    {"listen", required_argument, nullptr, listenOption},
    {"web-config", required_argument, nullptr, webConfigOption},
    {"group-by", required_argument, nullptr, groupByOption},
    {"min-speed", required_argument, nullptr, minSpeedOption},
    {"min-time", required_argument, nullptr, minTimeOption},
    {"url", required_argument, nullptr, urlOption},
    {nullptr, 0, nullptr, 0},
};

// A letter followed by a colon takes a value; -c, -n and -S have no long name, and the long-only
// codes above have no letter here.
constexpr const char* shortOptions =
    "u:H:h:p:P:dzbfc"
    "r:o"
    "nS";

}  // namespace

// Matching is exact and case-sensitive, so "Client" or " pool" is refused.
GroupBy parseGroupBy(const std::string& text) {
    const std::pair<const char*, GroupBy> names[] = {
        {"client", ByClient}, {"login", ByLogin}, {"destination", ByDestination}, {"pool", ByPool}};
    for (const auto& [name, groupBy] : names) {
        if (text == name) {
            return groupBy;
        }
    }
    throw std::string("--group-by: '" + text + "' is not one of client, login, destination, pool");
}

// The message is a std::string (a char literal joined to one), so the std::string catch in
// parseCommandLine takes it and adds the "--min-speed: " lead.
std::int64_t parseSpeedValue(const std::string& text) {
    const auto speed = parseSpeed(text);
    if (!speed) {
        throw "'" + utf8::keptText(text) +
            "' is not a speed; give bytes per second, with K or M for 1024 or 1048576 (50K, 1.5M)";
    }
    return *speed;
}

// parseBoundedInteger checks the 1 to 65535 range itself, so the narrowing cast cannot lose
// digits.
std::int32_t parsePort(const std::string& text) {
    return static_cast<std::int32_t>(
        parseBoundedInteger(text, 1, 65535, "Port should be from 1 to 65535"));
}

// The option list in this text is written by hand; nothing ties it to longOptions or shortOptions.
void printUsage(const std::string& invokedAs, std::ostream& out, const std::string& settingsPath) {
    out << programName << " (shows active connections for squid)\n"
        << "version " << programVersion << "\n"
        << "\n"
        << "Usage:\n"
        << invokedAs
        << " [--help] [--host host] [--port port] [--pass password] [--hosts host1,host...]"
           " [--users user1,user2] [--brief] [--detail] [--full] [--zero] [-c]"
        << " [--once] [-r seconds]"
        << " [-n] [-S]"
        << " [--timeout seconds] [--format format] [--samples n] [--top k]"
        << " [--lookup-timeout seconds]"
        << " [--pass-file file] [--config file] [--no-config]"
        << " [--listen [address]:port] [--web-config file]"
        << " [--group-by key] [--min-speed speed] [--min-time seconds] [--url regex]"
        << "\n\t--help                       - show this help;"
        << "\n\t--host   (-h) host           - address of Squid server. Default - '127.0.0.1';"
        << "\n\t--port   (-p) port           - port of Squid server. Default - '3128';"
        << "\n\t--pass   (-P) password       - manager password;"
        << "\n\t--hosts  (-H) host1,host2... - comma-separated list of clients (by ip[/mask]) to "
           "show;"
        << "\n\t--users  (-u) user1,user2... - comma-separated list of clients (by login) to show;"
        << "\n\t--brief  (-b)                - display brief per-connection information, omits "
           "URLs;"
        << "\n\t--detail (-d)                - display detailed information (size, username and "
           "average speed) for each URL in each connection;"
        << "\n\t--full   (-f)                - display full details (size, username, average "
           "speed, delay pool and elapsed time) for each URL in each connection;"
        << "\n\t--zero   (-z)                - display zero values instead of silently omitting "
           "them;"
        << "\n\t-c                           - do not compact the display of multiple occurrences "
           "of the same URL in a single connection;"
        << "\n\t--once   (-o)                - disable interactive mode, just print statistics "
           "once to stdout;"
        << "\n\t--refreshinterval (-r) sec   - set the refresh-interval for interactive mode;"
        << "\n\t-n                           - do not do hostname lookups;"
        << "\n\t-S                           - do not strip domain part of hostname;"
        << "\n\t--timeout sec                - give up a fetch that takes longer than this;"
        << "\n\t--format format              - output of --once: report, json or openmetrics;"
        << "\n\t--samples n                  - with --once, take n samples -r seconds apart, 0 "
           "for no end;"
        << "\n\t--top k                      - show only the first k clients (in openmetrics, "
           "the k with series of their own. Default - '20');"
        << "\n\t--lookup-timeout sec         - with --once, wait at most this long for host "
           "names after each sample. Default - '2';"
        << "\n\t--pass-file file             - read the manager password from the first line "
           "of this file;"
        << "\n\t--config file                - read the settings from this file. Default - '"
        << (settingsPath.empty() ? std::string("none: neither XDG_CONFIG_HOME nor HOME is set")
                                 : settingsPath)
        << "';"
        << "\n\t--no-config                  - start with the built-in settings;"
        << "\n\t--listen [address]:port      - serve Prometheus metrics over HTTP instead of "
           "the display. Default port - '"
        << defaultExporterPort << "';"
        << "\n\t--web-config file            - with --listen, TLS and basic authentication as "
           "this file says (the Prometheus exporter web configuration);"
        << "\n\t--group-by key               - group requests by client, login, destination or "
           "pool. Default - 'client';"
        << "\n\t--min-speed speed            - hide requests below this current speed in bytes "
           "per second, with K or M for 1024 or 1048576 (50K, 1.5M);"
        << "\n\t--min-time sec               - hide requests running for less than this;"
        << "\n\t--url regex                  - show only requests whose URL matches this "
           "extended regular expression."
        << "\n";
    // Flushed so the whole text is written before parseCommandLine returns its exit status.
    out.flush();
}

namespace {

// The settings file the command line names (the last --config, or none
// after a later --no-config); the default one when it names none.
struct SettingsChoice {
    std::string path;
    bool named = false;  // by --config: it must exist
    bool none = false;   // --no-config
};

// The first, silent scan acts only on --config and --no-config. A --config replaces the whole
// choice and so undoes an earlier --no-config, while --no-config only sets `none`. "--no-config
// --config a" therefore reads a, and "--config a --no-config" reads nothing.
SettingsChoice settingsChoice(int argc, char** argv, std::ostream& err) {
    SettingsChoice choice{defaultSettingsPath(&err), false, false};
    // getopt's own error printing is off for this pass and restored after, so an unknown option is
    // reported once, by the second scan.
    const int reported = opterr;
    opterr = 0;  // the full scan below tells of every mistake
    // Setting optind to 0 makes glibc's getopt start over from argv[1] and reset its inner state.
    optind = 0;
    for (int option;
         (option = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1;) {
        if (option == configOption) {
            choice = {optarg, true, false};
        } else if (option == noConfigOption) {
            choice.none = true;
        }
    }
    opterr = reported;
    return choice;
}

// After the command line: the passwords of a pass file, or of the
// environment when neither -P nor a pass file gave one.
std::optional<std::string> settlePassword(Options& options, bool fromOption) {
    // The -P that came last wins, and the per-proxy passwords are dropped too, so its password
    // serves every proxy. "--pass-file f -P x" uses only x, while "-P x --pass-file f" reads f.
    if (fromOption) {
        options.passSource = PasswordOption;
        options.proxyPasswords.clear();
        return std::nullopt;
    }
    // A read failure is returned as the text to print, before `pass` or the proxy passwords are
    // touched.
    if (!options.passFile.empty()) {
        const auto read = readPasswordFile(options.passFile);
        if (read.failure) {
            return *read.failure;
        }
        options.pass = read.password;
        options.proxyPasswords = read.proxyPasswords;
        options.passSource = PasswordFile;
        // std::filesystem::absolute yields an empty path on an error, in which case the name stays
        // as given.
        std::error_code ignored;
        const auto absolute = std::filesystem::absolute(options.passFile, ignored);
        if (!absolute.empty()) {
            options.passFile = absolute.string();
        }
        return std::nullopt;
    }
    // Reached only without -P and without a pass file. A non-empty REQWATCH_PASSWORD then replaces
    // whatever `pass` holds; without one, nothing changes and there is no error.
    if (const auto password = passwordFromEnvironment()) {
        options.pass = *password;
        options.passSource = PasswordEnvironment;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> parseCommandLine(int argc, char** argv, Options& options, std::ostream& out,
                                    std::ostream& err) {
    // Used in the usage text; falls back to the program name when argv is empty or argv[0] is
    // null.
    const std::string invokedAs = argc > 0 && argv[0] != nullptr ? argv[0] : programName;
    // The settings file first, so that the command line overrides it.
    const SettingsChoice settings = settingsChoice(argc, argv, err);
    options.settingsPath = settings.path;
    // Nothing is read after --no-config or when no path is known. readSettingsFile is told whether
    // --config named the path, and a failure ends the run with status 1 before any other option is
    // applied.
    if (!settings.none && !settings.path.empty()) {
        if (const auto failure = readSettingsFile(settings.path, settings.named, options)) {
            err << *failure << "\n";
            return 1;
        }
    }
    // Whether the last word on the password came from -P (else from a pass
    // file, or nobody).
    bool passFromOption = false;
    optind = 0;  // a full restart of getopt's scan, also when called again
    for (;;) {
        const int option = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
        // The arguments are used up. These checks see the final values, after the settings file
        // and every option, so a conflict is refused whichever of the two set it.
        if (option == -1) {
            // The exporter needs the live mode, so --listen is refused once interactive mode has
            // been turned off, as -o does.
            if (!options.listen.empty() && !options.interactive) {
                err << "--listen and --once do not go together\n";
                return 1;
            }
            if (!options.webConfig.empty() && options.listen.empty()) {
                err << "--web-config works with --listen only\n";
                return 1;
            }
            // Any format other than report, or any sample count other than 1, counts as given and
            // is refused on the live screen.
            if (options.interactive && (options.format != ReportFormat || options.samples != 1)) {
                err << "--format and --samples work with --once only\n";
                return 1;
            }
            try {
                // Called only as a check of the host text with the port; its result is not kept,
                // and a refusal it throws ends the run with status 1.
                parseProxyList(options.host, options.port);
            } catch (const std::string& message) {
                err << message << "\n";
                return 1;
            }
            // Runs after every -P and --pass-file has been seen, so the last of them decides the
            // password.
            if (const auto failure = settlePassword(options, passFromOption)) {
                err << *failure << "\n";
                return 1;
            }
            return std::nullopt;
        }
        switch (option) {
            case 'h':
                // A later -h replaces an earlier one; the text is checked only after the scan, by
                // parseProxyList.
                options.host = optarg;
                break;
            case 'P':
                // -P also forgets any pass file set before it, whether by an earlier --pass-file
                // or by the settings file.
                options.pass = optarg;
                options.passFile.clear();
                passFromOption = true;
                break;
            case passFileOption:
                // The file is read only after the scan, in settlePassword; naming it after -P
                // takes the decision back from -P.
                options.passFile = optarg;
                passFromOption = false;
                break;
            case configOption:
            case noConfigOption:
                // Already acted on by settingsChoice; listed here so they do not fall to the
                // default case as unknown options.
                break;  // taken before the other options
            case 'p': {
                const auto port = numberOption(optarg, portValues, err);
                if (!port) {
                    return 1;
                }
                options.port = *port;
                break;
            }
            case 'H': {
                // The list replaces an earlier -H; a list that hostsProblem refuses ends the run
                // with status 1 and a message naming -H.
                StringList hosts = splitString(optarg, ",");
                if (const auto problem = hostsProblem(hosts)) {
                    err << "-H (--hosts): " << *problem << "\n";
                    return 1;
                }
                options.hosts = std::move(hosts);
                break;
            }
            case 'u':
                // Replaces any earlier -u list.
                options.users = splitLogins(optarg);
                break;
            case 'b':
                options.brief = true;
                break;
            case 'd':
                options.detail = true;
                break;
            case 'f':
                // -f implies -d, so -f alone also turns on the detailed view.
                options.detail = true;
                options.full = true;
                break;
            case 'z':
                options.zero = true;
                break;
            case 'o':
                // Leaving the live screen lets the checks after the scan allow --format and
                // --samples and refuse --listen.
                options.interactive = false;
                break;
            case 'c':
                options.compactSameUrls = false;
                break;
            case 'n':
                options.hostnameLookups = false;
                break;
            case 'S':
                options.stripDomain = false;
                break;
            case 'r': {
                try {
                    options.refreshInterval =
                        static_cast<std::int32_t>(parseOptionValue(optarg, refreshValues));
                } catch (const std::string& message) {
                    // A number out of range keeps the interval as it was; a
                    // text that is no number is a mistake.
                    if (message.find(" is out of range") == std::string::npos) {
                        err << message << "\n";
                        return 1;
                    }
                    // With the interval at 2, "-r 0" prints "-r (--refreshinterval): 0 is out of
                    // range; give 1 to 2147483647 seconds; using 2" and the run goes on, while "-r
                    // abc" ends it with status 1. Digits too long for 64 bits count as out of
                    // range too.
                    err << message << "; using " << options.refreshInterval << "\n";
                }
                break;
            }
            case timeoutOption: {
                // 0 means no limit; the -1 the field starts with, meaning none set, cannot be
                // given here because the range starts at 0.
                const auto seconds = numberOption(optarg, timeoutValues, err);
                if (!seconds) {
                    return 1;
                }
                options.timeout = *seconds;
                break;
            }
            case formatOption: {
                // Names are matched exactly; a format other than report is accepted only with -o,
                // as checked after the scan.
                const std::string name = optarg;
                if (name == "report") {
                    options.format = ReportFormat;
                } else if (name == "json") {
                    options.format = JsonFormat;
                } else if (name == "openmetrics") {
                    options.format = OpenMetricsFormat;
                } else {
                    err << "Unknown format - '" << name << "', use report, json or openmetrics\n";
                    return 1;
                }
                break;
            }
            case samplesOption: {
                // 0 asks for samples without end.
                const auto samples = numberOption(optarg, samplesValues, err);
                if (!samples) {
                    return 1;
                }
                options.samples = *samples;
                break;
            }
            case topOption: {
                const auto top = numberOption(optarg, topValues, err);
                if (!top) {
                    return 1;
                }
                options.top = *top;
                // topGiven records that --top was used even when it gives the default 20, because
                // with it every format shows only the first `top` clients.
                options.topGiven = true;
                break;
            }
            case lookupTimeoutOption: {
                const auto seconds = numberOption(optarg, lookupTimeoutValues, err);
                if (!seconds) {
                    return 1;
                }
                options.lookupTimeout = *seconds;
                break;
            }
            case listenOption:
                try {
                    // parseListenAddress only checks the text; its result is discarded and the
                    // text as given is stored.
                    parseListenAddress(optarg);
                } catch (const std::string& message) {
                    err << message << "\n";
                    return 1;
                }
                options.listen = optarg;
                break;
            case webConfigOption:
                // Taken as it stands; whether --listen goes with it is checked after the scan.
                options.webConfig = optarg;
                break;
            case groupByOption:
                try {
                    options.groupBy = parseGroupBy(optarg);
                } catch (const std::string& message) {
                    err << message << "\n";
                    return 1;
                }
                break;
            case minSpeedOption:
                try {
                    // The "--min-speed: " lead is added here because the message of
                    // parseSpeedValue names no option, unlike that of parseOptionValue.
                    options.minSpeed = parseSpeedValue(optarg);
                } catch (const std::string& message) {
                    err << "--min-speed: " << message << "\n";
                    return 1;
                }
                break;
            case minTimeOption: {
                const auto seconds = numberOption(optarg, minTimeValues, err);
                if (!seconds) {
                    return 1;
                }
                options.minTime = *seconds;
                break;
            }
            case urlOption:
                try {
                    // urlText is set only after the pattern compiles, so a refused expression
                    // changes neither field.
                    options.urlPattern = compileUrlPattern(optarg);
                    options.urlText = optarg;
                } catch (const std::string& message) {
                    err << message << "\n";
                    return 1;
                }
                break;
            case helpOption:
                // --help ends the scan at once with status 0; options after it are not parsed and
                // the checks after the scan are skipped.
                printUsage(invokedAs, out, settings.path);
                return 0;
            default:
                // "-?" asks for the usage text; an unknown option or a missing
                // value is a mistake, which a script must see as one.
                if (option == '?' && optopt == '?') {
                    printUsage(invokedAs, out, settings.path);
                    return 0;
                }
                // The usage text goes to err, after the diagnostic getopt_long has already written
                // to stderr.
                printUsage(invokedAs, err, settings.path);
                return 1;
        }
    }
}

}  // namespace reqwatch
