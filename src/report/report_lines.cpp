/*
 * Builds the text lines of the report: one per client or group, one per request, the heading that
 * names the active thresholds, and the summary line. Each line is a fixed head (host, group key or
 * URI) followed by detail items that DetailItems joins into a single parenthesized tail. An item
 * is written only when the options pick it and its value passes the display limits below, unless
 * options.zero asks for every value. The string-returning line functions wrap the append ones, so
 * both give the same text.
 */
#include "report/report_lines.h"

#include "report/value_formatting.h"
#include "resolver/host_name.h"
#include "select/request_thresholds.h"

namespace reqwatch {

namespace {

// A size is shown only when it is larger than this many bytes (or options.zero is set); exactly
// 1024 bytes is still left out.
constexpr std::int64_t shownSizeAbove = 1024;
// Speeds, in bytes per second, from which a speed item is shown; speedSummary and headerLine use
// the same limit to decide whether a current speed is worth printing.
constexpr std::int64_t shownSpeedFrom = 104;

// Collects the detail items of a line and closes them as " (a, b, c)".
class DetailItems {
  public:
    // Remembers where the line's head ends. Items are only appended after that point, so any
    // growth past start_ means at least one item was opened.
    explicit DetailItems(std::string& line) : line_(line), start_(line.size()) {}

    // Appends " (" before the first item and ", " before later ones, then returns the line itself.
    // The caller writes the item's text into it, directly or through appendNumber.
    std::string& next() {
        line_ += line_.size() == start_ ? " (" : ", ";
        return line_;
    }

    // The parenthesis is closed only if one was opened, so a line without items gets no empty
    // "()".
    void close() {
        if (line_.size() != start_) {
            line_ += ')';
        }
    }

  private:
    std::string& line_;
    const std::size_t start_;
};

// In SmoothedSpeeds mode the 10 and 60 second speeds also count, because that mode prints them.
bool speedShown(const Options& options, const Speeds& speeds) {
    if (options.zero || speeds.average >= shownSpeedFrom || speeds.current >= shownSpeedFrom) {
        return true;
    }
    return options.speedMode == SmoothedSpeeds &&
           (speeds.over10s >= shownSpeedFrom || speeds.over60s >= shownSpeedFrom);
}

}  // namespace

// AverageOnly, and BothSpeeds when the current speed equals the average or is below
// shownSpeedFrom, print only the average. CurrentOnly prints the current speed with no space
// before its unit. BothSpeeds otherwise prints both speeds, sharing the unit when they agree: 3072
// current and 2048 average give "current/average speed: 3.0/2.0 KB/s".
std::string speedSummary(SpeedMode mode, std::int64_t averageSpeed, std::int64_t currentSpeed) {
    const bool averageForm =
        mode == AverageOnly ||
        (mode == BothSpeeds && (currentSpeed == averageSpeed || currentSpeed < shownSpeedFrom));
    if (averageForm) {
        const SpeedParts average = speedParts(averageSpeed);
        return "average speed: " + average.number + " " + average.unit;
    }
    if (mode == CurrentOnly) {
        const SpeedParts current = speedParts(currentSpeed);
        return "current speed: " + current.number + current.unit;
    }
    // SmoothedSpeeds, and any value outside the enumeration, end here with the empty text; the
    // Speeds overload handles SmoothedSpeeds itself.
    if (mode != BothSpeeds) {
        return {};
    }
    const SpeedParts average = speedParts(averageSpeed);
    const SpeedParts current = speedParts(currentSpeed);
    if (current.unit == average.unit) {
        return "current/average speed: " + current.number + "/" + average.number + " " +
               average.unit;
    }
    // With different units, 2097152 current and 524288 average give "current/average speed:
    // 2.00MB/s / 512.0KB/s".
    return "current/average speed: " + current.number + current.unit + " / " + average.number +
           average.unit;
}

Speeds speedsOf(const Connection& connection) {
    return {connection.averageSpeed, connection.currentSpeed, connection.speed10s,
            connection.speed60s};
}

Speeds speedsOf(const UrlEntry& request) {
    return {request.averageSpeed, request.currentSpeed, request.speed10s, request.speed60s};
}

// Only SmoothedSpeeds reads the 10 and 60 second speeds; every other mode falls back to the
// two-speed form. One shared unit is used only when all three speeds agree on it.
std::string speedSummary(SpeedMode mode, const Speeds& speeds) {
    if (mode != SmoothedSpeeds) {
        return speedSummary(mode, speeds.average, speeds.current);
    }
    const SpeedParts current = speedParts(speeds.current);
    const SpeedParts over10s = speedParts(speeds.over10s);
    const SpeedParts over60s = speedParts(speeds.over60s);
    if (current.unit == over10s.unit && current.unit == over60s.unit) {
        return "current/10s/60s speed: " + current.number + "/" + over10s.number + "/" +
               over60s.number + " " + current.unit;
    }
    return "current/10s/60s speed: " + current.number + current.unit + " / " + over10s.number +
           over10s.unit + " / " + over60s.number + over60s.unit;
}

std::string groupName(const std::string& key) {
    return key == "-" ? "(none)" : key;
}

// ByClient, and any value outside the enumeration, read as "Host".
std::string groupLabel(GroupBy groupBy) {
    switch (groupBy) {
        case ByLogin:
            return "Login";
        case ByDestination:
            return "Destination";
        case ByPool:
            return "Delay pool";
        case ByClient:
            break;
    }
    return "Host";
}

// Without lookups, the peer is shown as given, whatever hostsMode says. With lookups, the domain
// is cut first when asked (an address stays whole), then hostsMode picks the name, the address or
// both. A name equal to the address is shown once.
std::string hostText(const Options& options, const Connection& connection) {
    if (!options.hostnameLookups) {
        return connection.peer;
    }
    std::string name = connection.hostName;
    if (options.stripDomain) {
        shortenHostName(name);
    }
    switch (options.hostsMode) {
        case NameOnly:
            return name;
        case IpOnly:
            return connection.peer;
        case NameAndIp:
            if (name == connection.peer) {
                return name;
            }
            // An IPv6 address comes in brackets of its own.
            if (connection.peer.starts_with('[')) {
                return name + " " + connection.peer;
            }
            return name + " [" + connection.peer + "]";
    }
    // Reached only for a hostsMode outside the enumeration.
    return {};
}

std::string connectionLine(const Options& options, const Connection& connection) {
    std::string line;
    appendConnectionLine(line, options, connection);
    return line;
}

std::string urlLine(const Options& options, const Connection& connection, const UrlEntry& url) {
    std::string line;
    appendUrlLine(line, options, connection, url);
    return line;
}

namespace {

// The requests and clients counts are always written, so a group line always gets its
// parenthesized tail. Users are listed unless grouping is by login. Size, speed and max time
// follow the same limits as a client line.
void appendGroupLine(std::string& line, const Options& options, const Connection& group) {
    line += "  ";
    line += groupLabel(options.groupBy);
    line += ": ";
    line += groupName(group.peer);
    if (options.groupBy != ByLogin && !group.users.empty()) {
        line += group.users.size() == 1 ? "; User: " : "; Users: ";
        line += joinList(group.users);
    }
    DetailItems items(line);
    items.next() += "requests: ";
    appendNumber(line, group.requestCount);
    items.next() += "clients: ";
    appendNumber(line, group.clientCount);
    if (options.zero || group.size > shownSizeAbove) {
        items.next() += "size: " + formatSize(group.size);
    }
    if (speedShown(options, speedsOf(group))) {
        items.next() += speedSummary(options.speedMode, speedsOf(group));
    }
    if (options.full && (group.maxTime > 0 || options.zero)) {
        items.next() += "max time: " + formatTime(group.maxTime);
    }
    items.close();
}

}  // namespace

void appendConnectionLine(std::string& line, const Options& options, const Connection& connection) {
    // With grouping other than by client, the connection stands for a group and is written as a
    // group line.
    if (options.groupBy != ByClient) {
        appendGroupLine(line, options, connection);
        return;
    }
    line += "  Host: ";
    line += hostText(options, connection);
    if (!connection.users.empty()) {
        line += connection.users.size() == 1 ? "; User: " : "; Users: ";
        line += joinList(connection.users);
    }
    DetailItems items(line);
    // The sessions item counts the client's URL entries.
    if (options.full || options.brief) {
        items.next() += "sessions: ";
        appendNumber(line, static_cast<std::int64_t>(connection.urls.size()));
    }
    if (options.zero || connection.size > shownSizeAbove) {
        items.next() += "size: " + formatSize(connection.size);
    }
    if (speedShown(options, speedsOf(connection))) {
        items.next() += speedSummary(options.speedMode, speedsOf(connection));
    }
    if (options.full && (connection.maxTime > 0 || options.zero)) {
        items.next() += "max time: " + formatTime(connection.maxTime);
    }
    items.close();
}

// Indented deeper than its connection line. The client prefix appears only when the entry names
// its client, as in groups.
void appendUrlLine(std::string& line, const Options& options, const Connection& connection,
                   const UrlEntry& url) {
    line += "    ";
    if (url.client != nullptr) {
        line += hostText(options, *url.client);
        line += ": ";
    }
    line += url.uri;
    DetailItems items(line);
    // A request seen once gets no count item.
    if (url.count >= 2) {
        items.next() += "count: ";
        appendNumber(line, url.count);
    }
    // Every item below requires options.detail.
    if (options.detail) {
        if (options.zero || url.size > shownSizeAbove) {
            items.next() += "size: " + formatSize(url.size);
        }
        if (options.full && (url.elapsed > 0 || options.zero)) {
            items.next() += "time: " + formatTime(url.elapsed);
        }
        // With one user, the connection line already names that user, so a per-request user item
        // is added only for two or more.
        if (connection.users.size() >= 2) {
            items.next() += "user: ";
            line += url.user;
        }
        if (speedShown(options, speedsOf(url))) {
            items.next() += speedSummary(options.speedMode, speedsOf(url));
        }
        if (options.full && (url.delayPool != 0 || options.zero)) {
            items.next() += "delay_pool: ";
            appendNumber(line, url.delayPool);
        }
    }
    items.close();
}

// Empty when no threshold is set. Parts always come in the order speed, time, URL.
std::string thresholdsText(const Options& options) {
    StringList parts;
    if (options.minSpeed > 0) {
        parts.push_back("current speed from " + formatSpeed(options.minSpeed));
    }
    if (options.minTime > 0) {
        parts.push_back("running from " + formatTime(options.minTime));
    }
    if (!options.urlText.empty()) {
        parts.push_back("URL matching '" + options.urlText + "'");
    }
    return joinStrings(parts, ", ");
}

// Empty whenever a host, user or threshold filter is active, so the totals appear only for
// unfiltered output. Otherwise the line starts with a newline. For example, BothSpeeds with
// average 2048 and current 50 adds ", average speed: 2.0 KB/s", since the current speed is below
// shownSpeedFrom.
std::string headerLine(const Options& options, std::int64_t activeConnections,
                       std::int64_t activeHosts, std::int64_t averageSpeed,
                       std::int64_t currentSpeed) {
    if (!options.hosts.empty() || !options.users.empty() || thresholdsActive(options)) {
        return {};
    }
    std::string line = "\nActive connections: ";
    appendNumber(line, activeConnections);
    line += ", active hosts: ";
    appendNumber(line, activeHosts);
    // As the client lines show speeds: the current one too, once known.
    const bool currentShown = options.speedMode != AverageOnly && currentSpeed >= shownSpeedFrom;
    if (averageSpeed >= shownSpeedFrom || currentShown || options.zero) {
        line += ", " + speedSummary(options.speedMode, averageSpeed, currentSpeed);
    }
    line += "\n";
    return line;
}

}  // namespace reqwatch
