/*
 * Builds the help screen's text and the password line it shows, reading Options without changing
 * them. helpText appends lines one by one through a local lambda that ends each with a line feed,
 * and puts the current value of each setting into the line for its key. passwordSource tells only
 * whether a password is set and where it came from, adding for a pass file how many proxies have
 * their own.
 */
#include "screen/help_text.h"

#include "report/value_formatting.h"

namespace reqwatch {

namespace {

const char* onOff(bool flag) {
    // The line for each switch ends with this text, after a space.
    return flag ? "(ON)" : "(OFF)";
}

}  // namespace

std::string passwordSource(const Options& options) {
    // One entry gives ", 1 proxy with its own" and two give ", 2 proxies with their own"; with no
    // entries nothing is added. Only the pass-file case uses it.
    const std::string own =
        options.proxyPasswords.empty()
            ? std::string()
            : ", " + formatNumber(static_cast<std::int64_t>(options.proxyPasswords.size())) +
                  (options.proxyPasswords.size() == 1 ? " proxy with its own"
                                                      : " proxies with their own");
    switch (options.passSource) {
        case PasswordOption:
            return "set by -P";
        case PasswordFile:
            // An empty pass reads "none for all", otherwise "set", followed by the file's path and
            // the count from above.
            return (options.pass.empty() ? "none for all" : "set") +
                   std::string(" from the file ") + options.passFile + own;
        case PasswordEnvironment:
            return "set from REQWATCH_PASSWORD";
        case PasswordPrompt:
            return "set at this prompt";
        case NoPassword:
        // NoPassword and any other value report only whether pass is empty.
        default:
            return options.pass.empty() ? "none" : "set";
    }
}

std::string helpText(const Options& options) {
    std::string text;
    // Every line, an empty one included, adds a line feed, so the text ends with one.
    const auto line = [&text](const std::string& content) {
        text += content;
        text += '\n';
    };
    const auto listPart = [](const StringList& list) {
        // A list {"a","b"} gives " (a,b)"; an empty list adds nothing.
        return list.empty() ? std::string() : " (" + joinStrings(list, ",") + ")";
    };
    line("Output:");
    line(std::string(" d - ") +
         "display detailed information (size, username and average speed) for each URL in each "
         "connection" +
         " " + onOff(options.detail));
    line(std::string(" z - ") + "display zero values instead of silently omitting them" + " " +
         onOff(options.zero));
    line(std::string(" f - ") +
         "display full details (size, username, average speed, delay pool and elapsed time) for "
         "each URL in each connection" +
         " " + onOff(options.full));
    line(std::string(" b - ") + "display brief per-connection information, omits URLs" + " " +
         onOff(options.brief));
    line(std::string(" C - compact long urls to fit one line") + " " +
         onOff(options.compactLongUrls));
    line(std::string(" c - ") +
         "compact the display of multiple occurrences of the same URL in a single connection" +
         " " + onOff(options.compactSameUrls));
    line(" s - speed showing mode (" + settingName(options.speedMode) + ")");
    line(" o - connections sort order (" + settingName(options.sortOrder) + ")");
    line(" g - group requests by client, login, destination or delay pool (" +
         settingName(options.groupBy) + ")");
    // The flag is shown inverted because the key's label is "stop refreshing": while refreshing is
    // on, stopping reads "(OFF)".
    line(std::string(" SPACE - stop refreshing ") + (options.refreshing ? "(OFF)" : "(ON)"));
    line(" UP/DOWN/PAGE_UP/PAGE_DOWN/HOME/END keys - scroll display");
    line(" ENTER - toggle showing/hiding: urls (for connections), full details (for urls)");
    line(" Client rows end with their current speed over the last minute, each scaled by its");
    line(" own peak; the line above the list shows the total speed over the last 5 minutes.");
    line("");
    line("Filtering:");
    line(" H - comma-separated list of clients (by IPv4 or IPv6 address[/prefix]) to show" +
         listPart(options.hosts));
    line(" u - comma-separated list of clients (by login) to show" + listPart(options.users));
    line(" m - hide requests below this current speed" +
         (options.minSpeed > 0 ? " (" + speedText(options.minSpeed) + ")" : std::string()));
    line(" t - hide requests running for less than this many seconds" +
         (options.minTime > 0 ? " (" + formatNumber(options.minTime) + ")" : std::string()));
    line(" U - show only URLs matching this extended regular expression" +
         (options.urlText.empty() ? std::string() : " (" + options.urlText + ")"));
    line("");
    line("Squid connection:");
    line(" h - address of Squid server (" + options.host + ")");
    line(" p - port of Squid server (" + formatNumber(options.port) + ")");
    line(" P - manager password (" + passwordSource(options) + ")");
    line(" r - set the refresh-interval for interactive mode (" +
         formatNumber(options.refreshInterval) + ")");
    line("");
    line("Resolver (working in " + options.resolver.resolveModeName() + " mode with " +
         options.resolver.methodName() + " in " + formatNumber(options.resolver.threadCount()) +
         " threads):");
    line(std::string(" n - ") + "do hostname lookups" + " " + onOff(options.hostnameLookups));
    line(std::string(" S - ") + "strip domain part of hostname" + " " + onOff(options.stripDomain));
    line(" R - hosts showing mode (" + settingName(options.hostsMode) + ")");
    line("");
    line("General:");
    line(" / - search for substring in hosts, usernames and urls");
    // Without a settings path, the line names no file.
    line(" w - save the settings to " +
         (options.settingsPath.empty() ? std::string("the settings file") : options.settingsPath));
    line(" ? - this help");
    line(" q - quit");
    line("");
    line("Press '?' again to return");
    return text;
}

}  // namespace reqwatch
