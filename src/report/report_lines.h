// One line of text per client connection and per requested URL, with the
// optional detail items that the output options choose, and the summary line
// of the once-only report.
#pragma once

#include <cstdint>
#include <string>

#include "app/options.h"
#include "cachemgr/records.h"

namespace reqwatch {

// The summary line of a sample; its speeds as the speed mode shows them (the
// once-only run shows the current speed from the second sample on).
std::string headerLine(const Options& options, std::int64_t activeConnections,
                       std::int64_t activeHosts, std::int64_t averageSpeed,
                       std::int64_t currentSpeed);
// A client's line, or with a grouping other than by client, a group's.
std::string connectionLine(const Options& options, const Connection& connection);
// A request's line; in a group it begins with the request's client.
std::string urlLine(const Options& options, const Connection& connection, const UrlEntry& url);
// The same lines appended to a text, as a long report is built.
void appendConnectionLine(std::string& text, const Options& options, const Connection& connection);
void appendUrlLine(std::string& text, const Options& options, const Connection& connection,
                   const UrlEntry& url);
std::string speedSummary(SpeedMode mode, std::int64_t averageSpeed, std::int64_t currentSpeed);

// The speeds of a request, client, group or sample.
struct Speeds {
    std::int64_t average = 0;
    std::int64_t current = 0;
    std::int64_t over10s = 0;
    std::int64_t over60s = 0;
};
Speeds speedsOf(const Connection& connection);
Speeds speedsOf(const UrlEntry& request);
// As above; SmoothedSpeeds shows "current/10s/60s speed: ...".
std::string speedSummary(SpeedMode mode, const Speeds& speeds);
// How a group's key reads: "(none)" for the group without one.
std::string groupName(const std::string& key);
// "Login", "Destination" or "Delay pool".
std::string groupLabel(GroupBy groupBy);
std::string hostText(const Options& options, const Connection& connection);
// The request thresholds that are set, for a heading: "current speed from
// 50.0 KB/s, running from 30s, URL matching 'video'".
std::string thresholdsText(const Options& options);

}  // namespace reqwatch
