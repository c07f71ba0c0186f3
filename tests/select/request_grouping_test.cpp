#include "select/request_grouping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "select/url_compaction.h"
#include "support/kept_text.h"

namespace reqwatch {
namespace {

UrlEntry request(const std::string& id, const std::string& uri, std::int64_t size,
                 const std::string& user, std::int32_t pool, std::int64_t elapsed = 10) {
    UrlEntry entry;
    entry.id = testsupport::keep(id);
    entry.uri = testsupport::keep(uri);
    entry.count = 1;
    entry.size = size;
    entry.elapsed = elapsed;
    entry.averageSpeed = size / elapsed;
    entry.currentSpeed = size / 20;
    entry.speed10s = size / 30;
    entry.speed60s = size / 40;
    entry.user = testsupport::keep(user);
    entry.delayPool = pool;
    return entry;
}

Connection client(const std::string& peer, std::vector<UrlEntry> urls) {
    Connection connection;
    connection.peer = peer;
    connection.hostName = peer;
    connection.urls = std::move(urls);
    return connection;
}

// Two clients behind one address each; alice uses both.
ConnectionList sample() {
    return {client("10.0.0.1", {request("0x1", "http://Video.Example/a.mp4", 90000, "alice", 1),
                                request("0x2", "news.example:443", 6000, "bob", 0, 30),
                                request("0x3", "http://video.example/b.mp4", 4000, "", -1)}),
            client("10.0.0.2", {request("0x4", "http://video.example/a.mp4", 30000, "alice", 1),
                                request("0x5", "http://video.example/a.mp4", 10000, "alice", 1)})};
}

Options& optionsFor(Options& options, GroupBy groupBy) {
    options.groupBy = groupBy;
    return options;
}

TEST(Destination, TheHostOfTheUrlOrOfTheConnectAuthority) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://www.Example.org/path?q", "www.example.org"},
        {"https://user:secret@host.example:8443/x", "host.example"},
        {"http://[2001:db8::1]:8080/", "[2001:db8::1]"},
        {"mail.example.org:443", "mail.example.org"},
        {"[2001:db8::2]:443", "[2001:db8::2]"},
        {"cache_object://localhost/active_requests", "localhost"},
        {"http://h.example#frag", "h.example"},
        {"/squid-internal-mgr/active_requests", ""},
        {"", ""},
    };
    for (const auto& [uri, host] : cases) {
        EXPECT_EQ(destinationOf(uri), host) << uri;
    }
}

TEST(RequestGrouping, GroupsHoldTheirRequestsTotalsAndClients) {
    Options options;
    struct Case {
        GroupBy groupBy;
        std::vector<std::string> keys;  // largest first
        std::vector<std::int64_t> requests;
        std::vector<std::int64_t> clients;
    };
    const Case cases[] = {
        {ByLogin, {"alice", "bob", "-"}, {3, 1, 1}, {2, 1, 1}},
        {ByDestination, {"video.example", "news.example"}, {4, 1}, {2, 1}},
        {ByPool, {"1", "-"}, {3, 2}, {2, 1}},
    };
    for (const auto& item : cases) {
        const ConnectionList groups = groupRequests(sample(), optionsFor(options, item.groupBy));
        ASSERT_EQ(groups.size(), item.keys.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].peer, item.keys[i]);
            EXPECT_EQ(groups[i].requestCount, item.requests[i]) << groups[i].peer;
            EXPECT_EQ(groups[i].clientCount, item.clients[i]) << groups[i].peer;
        }
    }
    const ConnectionList logins = groupRequests(sample(), optionsFor(options, ByLogin));
    const Connection& alice = logins[0];
    EXPECT_EQ(alice.size, 130000);
    EXPECT_EQ(alice.averageSpeed, 9000 + 3000 + 1000);
    EXPECT_EQ(alice.currentSpeed, 4500 + 1500 + 500);
    EXPECT_EQ(alice.speed10s, 3000 + 1000 + 333);
    EXPECT_EQ(alice.speed60s, 2250 + 750 + 250);
    EXPECT_EQ(alice.maxTime, 10);
    EXPECT_EQ(alice.users, StringList{"alice"});
    ASSERT_EQ(alice.urls.size(), 3u);
    EXPECT_EQ(alice.urls[0].size, 90000);  // largest first
    ASSERT_NE(alice.urls[0].client, nullptr);
    EXPECT_EQ(alice.urls[0].client->peer, "10.0.0.1");
    EXPECT_EQ(alice.urls[1].client->peer, "10.0.0.2");
    const ConnectionList pools = groupRequests(sample(), optionsFor(options, ByPool));
    EXPECT_EQ(pools[1].users, StringList{"bob"});  // no pool: bob's and nobody's
}

TEST(RequestGrouping, TheClientsLiveAsLongAsAnyCopyOfAGroup) {
    Options options;
    ConnectionList kept;
    {
        ConnectionList groups = groupRequests(sample(), optionsFor(options, ByDestination));
        kept = {groups.back()};
    }
    ASSERT_EQ(kept[0].urls.size(), 1u);
    EXPECT_EQ(kept[0].urls[0].client->peer, "10.0.0.1");
    EXPECT_EQ(kept[0].urls[0].uri, "news.example:443");
}

TEST(RequestGrouping, MergingInAGroupKeepsClientsApart) {
    Options options;
    ConnectionList groups = groupRequests(sample(), optionsFor(options, ByDestination));
    compactUrls(groups);
    // a.mp4 of 10.0.0.2 twice merges; 10.0.0.1's a.mp4 stays apart.
    const Connection& video = groups[0];
    ASSERT_EQ(video.urls.size(), 3u);
    EXPECT_EQ(video.urls[0].client->peer, "10.0.0.1");
    EXPECT_EQ(video.urls[0].count, 1);
    EXPECT_EQ(video.urls[1].client->peer, "10.0.0.2");
    EXPECT_EQ(video.urls[1].count, 2);
    EXPECT_EQ(video.urls[1].size, 40000);
    EXPECT_EQ(video.urls[1].speed10s, 1000 + 333);
    EXPECT_EQ(video.requestCount, 4);
}

TEST(RequestGrouping, ByLoginTheUsersFilterChoosesTheGroups) {
    Options options;
    options.users = {"bob"};
    const ConnectionList groups = groupRequests(sample(), optionsFor(options, ByLogin));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].peer, "bob");
    // By client nothing changes.
    const ConnectionList clients = groupRequests(sample(), optionsFor(options, ByClient));
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].urls.size(), 3u);
    EXPECT_EQ(clients[0].urls[0].client, nullptr);
}

}  // namespace
}  // namespace reqwatch
