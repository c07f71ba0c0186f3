// The records of one sample: a request, a client address with its requests,
// and the state kept from one fetch to the next.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cachemgr/speed_history.h"
#include "common/text_arena.h"
#include "common/text_helpers.h"

namespace reqwatch {

struct Connection;

// One request the proxy is serving. Its texts refer to the sample's text
// arena (see Connection::texts) or to texts that outlive the record.
struct UrlEntry {
    std::string_view id;
    std::int32_t count = 0;  // requests this entry stands for; 1 once the URL is known
    // The request's place on its page (0 for the first): the next page
    // lists most requests in the same order, which matching them follows.
    std::uint32_t position = 0;
    std::string_view uri;
    std::int64_t previousSize = 0;
    std::int64_t size = 0;
    std::int64_t elapsed = 0;  // whole seconds
    std::int64_t averageSpeed = 0;
    std::int64_t currentSpeed = 0;
    std::int32_t delayPool = -1;
    std::string_view user;  // lower-cased login, empty when unknown
    // The proxy worker process serving it ("by kidN" sections of the page);
    // 0 for a page without sections. Ids are unique within one worker only.
    std::int32_t worker = 0;
    // Bytes per second over the last 10 and 60 seconds (see SpeedHistory).
    std::int64_t speed10s = 0;
    std::int64_t speed60s = 0;
    // In a group of requests (by login, destination or delay pool): the
    // client that asked for it, kept alive by the group's `texts`; none in
    // a client's own list.
    const Connection* client = nullptr;
};

// A client's current speed over the last minute, in equal steps, oldest
// first; all 0 until a second sample.
struct SpeedTrail {
    static constexpr int steps = 20;
    static constexpr std::int64_t stepMilliseconds = 3000;
    std::array<float, steps> speeds{};
};

// One client address ("connection") with all of its requests.
struct Connection {
    std::string peer;
    std::string hostName;
    std::int64_t size = 0;
    std::int64_t maxTime = 0;
    std::int64_t averageSpeed = 0;
    std::int64_t currentSpeed = 0;
    std::int64_t speed10s = 0;
    std::int64_t speed60s = 0;
    std::vector<UrlEntry> urls;
    StringList users;  // distinct logins in order of first appearance
    // Of a group of requests: how many requests (merged ones counted each)
    // and distinct clients it holds; 0 for a client.
    std::int64_t requestCount = 0;
    std::int64_t clientCount = 0;
    SpeedTrail trail;
    // Keeps the texts of `urls` alive for as long as any copy of the
    // connection lives.
    std::shared_ptr<const TextArena> texts;
};

using ConnectionList = std::vector<Connection>;

// When a sample was taken: the wall clock in whole seconds, and a monotonic
// clock in milliseconds that current speeds are measured with.
struct SampleInstant {
    std::time_t wallSeconds = 0;
    std::int64_t steadyMilliseconds = 0;

    static SampleInstant now();
};

// What one fetch needs from the one before it.
struct SampleState {
    std::string server;
    std::int32_t requestCount = 0;
    std::int64_t totalAverageSpeed = 0;
    std::int64_t totalCurrentSpeed = 0;
    std::int64_t totalSpeed10s = 0;
    std::int64_t totalSpeed60s = 0;
    // Whether the 10 and 60 second speeds of the last sample were measured
    // against earlier ones (none in a first sample).
    bool smoothedSpeedsKnown = false;
    ConnectionList current;
    ConnectionList previous;
    std::time_t sampleTime = 0;
    // The monotonic instant of the last successful sample, in milliseconds.
    std::int64_t sampleMilliseconds = 0;
    // "host:port" of a proxy that refused the modern request path and
    // accepted the legacy URL, so that the next fetch asks it that way
    // first; empty for the modern path.
    std::string legacyRequestEndpoint;
    // What the 10 and 60 second speeds and the speed trails are measured
    // from: the sizes of the requests over the last minute.
    SpeedHistory history;
};

// The key that tells a request from every other of its sample: its id,
// qualified by its worker when the page has several.
std::string requestKey(const UrlEntry& entry);

}  // namespace reqwatch
