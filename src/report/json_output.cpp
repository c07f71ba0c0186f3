/*
 * Writes one sample, or one failure, as a single line of JSON. writeJsonSample first filters the
 * clients in place with selectShown and copies them for grouping before compactUrls merges
 * repeated URLs, so groups are built from the filtered but uncompacted list. It then writes
 * through JsonWriter into one string and hands it to the stream in pieces once it passes 64 KiB.
 * JsonWriter only tracks whether a comma is due: callers call key and a value in document order
 * and never write separators. Text values go through the JSON library's serializer; keys and
 * numbers are appended directly.
 */
#include "report/json_output.h"

#include <nlohmann/json.hpp>

#include <ostream>

#include "report/value_formatting.h"
#include "select/client_filters.h"
#include "select/shown_clients.h"
#include "select/shown_requests.h"
#include "select/url_compaction.h"

namespace reqwatch {

namespace {

using Json = nlohmann::json;

// Writes one sample's object into a text. The structure (fixed keys,
// integers, null) is written as it is; every text value, which comes from
// the proxy or the name service, is quoted and escaped by the JSON library's
// own serializer, one reused for the whole sample, so that a busy proxy's
// 100 000 requests cost no document and no allocation each.
class JsonWriter {
  public:
    // The serializer appends to the same string as text_. Invalid UTF-8 is replaced rather than
    // thrown on. The indent character is never used, since every dump is compact. scratch_ starts
    // as a JSON string so that string() may take its reference.
    explicit JsonWriter(std::string& text)
        : text_(text),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                      Json::error_handler_t::replace),
          scratch_(std::string()) {}

    // The comma before a key is written here, and none is owed after it, so the value that follows
    // adds none. Keys are not escaped.
    JsonWriter& key(std::string_view name) {
        if (needsComma_) {
            text_ += ',';
        }
        text_ += '"';
        text_ += name;  // the program's own keys: plain letters
        text_ += "\":";
        // Trace: open('{'), key("a").number(1), key("b") gives {"a":1,"b": and the next value is
        // written without a comma.
        needsComma_ = false;
        return *this;
    }
    void number(std::int64_t value) {
        separate();
        appendNumber(text_, value);
        needsComma_ = true;
    }
    void numberOrNull(bool known, std::int64_t value) {
        if (known) {
            number(value);
        } else {
            null();
        }
    }
    void fraction(double value) {
        separate();
        // Doubles are formatted by the library's serializer, as text values are.
        serializer_.dump(Json(value), false, false, 0);
        needsComma_ = true;
    }
    void string(std::string_view value) {
        separate();
        // The string held in scratch_ is overwritten in place, reusing its capacity.
        scratch_.get_ref<std::string&>().assign(value);
        serializer_.dump(scratch_, false, false, 0);
        needsComma_ = true;
    }
    void stringOrNull(std::string_view value) {
        // An empty text becomes null: a request with no user has "user":null.
        if (value.empty()) {
            null();
        } else {
            string(value);
        }
    }
    void null() {
        separate();
        text_ += "null";
        needsComma_ = true;
    }
    void open(char bracket) {
        separate();
        text_ += bracket;
        needsComma_ = false;
    }
    // No separation before a closing bracket; the comma becomes due for the next sibling.
    void close(char bracket) {
        text_ += bracket;
        needsComma_ = true;
    }

  private:
    // A value after another one in an array or object; after a key, none.
    void separate() {
        if (needsComma_) {
            text_ += ',';
        }
    }

    std::string& text_;
    nlohmann::detail::serializer<Json> serializer_;
    Json scratch_;
    bool needsComma_ = false;
};

// What the objects carry besides the fields of a single sample.
struct Known {
    bool current = false;
    bool smoothed = false;  // the 10 and 60 second speeds (left out before)
};

// When the smoothed speeds are not known the keys are left out, not written as null. Every caller
// calls this last in its object.
void writeSmoothed(JsonWriter& json, const Known& known, std::int64_t speed10s,
                   std::int64_t speed60s) {
    if (known.smoothed) {
        json.key("speed10s").number(speed10s);
        json.key("speed60s").number(speed60s);
    }
}

void writeRequest(JsonWriter& json, const UrlEntry& url, const Known& known) {
    const bool currentKnown = known.current;
    json.open('{');
    // The "client" key appears only when the request has a client.
    if (url.client != nullptr) {
        json.key("client").string(url.client->peer);
    }
    json.key("id").string(url.id);
    json.key("worker").number(url.worker);
    json.key("uri").string(url.uri);
    json.key("count").number(url.count);
    json.key("user").stringOrNull(url.user);
    json.key("size").number(url.size);
    json.key("elapsed").number(url.elapsed);
    json.key("averageSpeed").number(url.averageSpeed);
    json.key("currentSpeed").numberOrNull(currentKnown, url.currentSpeed);
    // A negative delay pool becomes null.
    json.key("delayPool").numberOrNull(url.delayPool >= 0, url.delayPool);
    writeSmoothed(json, known, url.speed10s, url.speed60s);
    json.close('}');
}

void writeClient(JsonWriter& json, const Connection& connection, const Known& known,
                 bool namesLookedUp) {
    const bool currentKnown = known.current;
    json.open('{');
    json.key("address").string(connection.peer);
    // Once names were looked up, the host name is a string even when empty; otherwise it is null.
    if (namesLookedUp) {
        json.key("hostName").string(connection.hostName);
    } else {
        json.key("hostName").null();
    }
    json.key("logins").open('[');
    for (const auto& login : connection.users) {
        json.string(login);
    }
    json.close(']');
    json.key("size").number(connection.size);
    json.key("longestTime").number(connection.maxTime);
    json.key("averageSpeed").number(connection.averageSpeed);
    json.key("currentSpeed").numberOrNull(currentKnown, connection.currentSpeed);
    json.key("requests").open('[');
    for (const auto& url : connection.urls) {
        writeRequest(json, url, known);
    }
    json.close(']');
    writeSmoothed(json, known, connection.speed10s, connection.speed60s);
    json.close('}');
}

// ByClient, and any value not listed, gives "client".
const char* groupByName(GroupBy groupBy) {
    switch (groupBy) {
        case ByLogin:
            return "login";
        case ByDestination:
            return "destination";
        case ByPool:
            return "pool";
        case ByClient:
            break;
    }
    return "client";
}

void writeGroup(JsonWriter& json, const Connection& group, GroupBy groupBy, const Known& known) {
    json.open('{');
    // A group peer of "-" has no key and becomes null. For pools the key is parsed as an integer:
    // "3" is written as 3.
    const bool none = group.peer == "-";
    if (groupBy == ByPool) {
        json.key("key").numberOrNull(!none, none ? 0 : std::stoll(group.peer));
    } else if (none) {
        json.key("key").null();
    } else {
        json.key("key").string(group.peer);
    }
    json.key("requestCount").number(group.requestCount);
    json.key("clientCount").number(group.clientCount);
    json.key("logins").open('[');
    for (const auto& login : group.users) {
        json.string(login);
    }
    json.close(']');
    json.key("size").number(group.size);
    json.key("longestTime").number(group.maxTime);
    json.key("averageSpeed").number(group.averageSpeed);
    json.key("currentSpeed").numberOrNull(known.current, group.currentSpeed);
    json.key("requests").open('[');
    for (const auto& url : group.urls) {
        writeRequest(json, url, known);
    }
    json.close(']');
    writeSmoothed(json, known, group.speed10s, group.speed60s);
    json.close('}');
}

}  // namespace

void writeJsonSample(const SampleSummary& summary, const Options& options,
                     ConnectionList& connections, std::ostream& out) {
    // This filters `connections` in place, so both the client list and the groups below start from
    // the shown clients.
    selectShown(options, connections, summary.currentSpeedsKnown);
    ConnectionList groups;
    if (options.groupBy != ByClient) {
        // The copy is taken before compactUrls, so groups keep every URL entry.
        groups = connections;
        groupShown(options, groups);
    }
    if (options.compactSameUrls) {
        compactUrls(connections);
    }
    constexpr std::size_t block = 64 * 1024;
    std::string text;
    // Room for one block plus the object that pushed the text past it, so a flush normally comes
    // before a reallocation.
    text.reserve(2 * block);
    JsonWriter json(text);
    const bool known = summary.currentSpeedsKnown;
    const Known carried{known, summary.smoothedSpeedsKnown};
    json.open('{');
    json.key("proxy").open('{');
    json.key("host").string(summary.host);
    json.key("port").number(summary.port);
    json.close('}');
    json.key("time").number(static_cast<std::int64_t>(summary.time));
    json.key("requestCount").number(summary.requestCount);
    json.key("clientCount").number(summary.clientCount);
    json.key("averageSpeed").number(summary.averageSpeed);
    json.key("currentSpeed").numberOrNull(known, summary.currentSpeed);
    if (known) {
        // Milliseconds to seconds: 1500 is written as 1.5.
        json.key("interval").fraction(static_cast<double>(summary.intervalMilliseconds) / 1000);
    } else {
        json.key("interval").null();
    }
    writeSmoothed(json, carried, summary.speed10s, summary.speed60s);
    const auto flushBlock = [&] {
        // The check runs only after a whole client or group. The stream receives the line in
        // pieces, always in order, and may hold an unfinished line in between. An object larger
        // than a block stays whole until the next check.
        if (text.size() >= block) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    };
    // At most `--top` clients, and as many groups.
    const std::size_t limit = shownClientLimit(options);
    json.key("clients").open('[');
    // Written out in blocks as it grows.
    for (std::size_t i = 0; i < connections.size() && i < limit; ++i) {
        writeClient(json, connections[i], carried, summary.namesLookedUp);
        flushBlock();
    }
    json.close(']');
    if (options.groupBy != ByClient) {
        json.key("groupBy").string(groupByName(options.groupBy));
        json.key("groups").open('[');
        // The same limit caps the groups.
        for (std::size_t i = 0; i < groups.size() && i < limit; ++i) {
            writeGroup(json, groups[i], options.groupBy, carried);
            flushBlock();
        }
        json.close(']');
    }
    json.close('}');
    // The line feed ends the JSON Lines record; everything still buffered is written with it.
    text += '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void writeJsonFailure(const std::string& host, std::int32_t port, std::time_t time,
                      const std::string& error, std::ostream& out) {
    std::string text;
    JsonWriter json(text);
    json.open('{');
    json.key("proxy").open('{');
    json.key("host").string(host);
    json.key("port").number(port);
    json.close('}');
    json.key("time").number(static_cast<std::int64_t>(time));
    json.key("error").string(error);
    json.close('}');
    text += '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace reqwatch
