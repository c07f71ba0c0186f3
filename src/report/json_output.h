// One sample as one line of JSON (JSON Lines): raw numbers in bytes,
// seconds and bytes per second, for scripts and log shippers.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

#include "app/options.h"
#include "cachemgr/records.h"
#include "report/sample_summary.h"

namespace reqwatch {

// Writes the sample's object and a line feed. The clients pass the filters
// and thresholds, at most `--top` of them, and have their repeated URLs
// merged as in the report (`connections` is changed by all that); with a
// grouping other than by client, "groupBy" and "groups" follow them. The
// totals describe every client. From a sample with earlier ones to measure
// against, every object carries its 10 and 60 second speeds ("speed10s",
// "speed60s") last.
void writeJsonSample(const SampleSummary& summary, const Options& options,
                     ConnectionList& connections, std::ostream& out);

// Writes the object of a sample that failed, and a line feed: the proxy,
// when it failed (Unix seconds), and the failure's message.
void writeJsonFailure(const std::string& host, std::int32_t port, std::time_t time,
                      const std::string& error, std::ostream& out);

}  // namespace reqwatch
