#include "select/client_filters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace reqwatch {
namespace {

Connection client(const std::string& peer, StringList users = {}) {
    Connection connection;
    connection.peer = peer;
    connection.hostName = peer;
    connection.users = std::move(users);
    return connection;
}

TEST(HostsFilter, AddressesMasksAndPrefixLengthsOfBothFamilies) {
    struct Case {
        StringList hosts;
        std::string peer;
        bool matches;
    };
    const Case cases[] = {
        {{"10.0.0.5"}, "10.0.0.5", true},
        {{"10.0.0.5"}, "10.0.0.6", false},
        {{"192.168.1.0/24"}, "192.168.1.77", true},
        {{"192.168.1.0/255.255.255.0"}, "192.168.1.77", true},
        {{"192.168.1.0/24"}, "192.168.2.1", false},
        {{"192.168.1.7/24"}, "192.168.1.7", false},  // host bits must be zero
        {{"0.0.0.0/0"}, "172.16.9.9", true},
        {{"0.0.0.0/0"}, "[::1]", false},  // an IPv4 entry is for IPv4 clients only
        {{"10.0.0.0/8"}, "[::ffff:10.1.2.3]", true},
        {{"10.0.0.0/8", "192.168.0.0/16"}, "192.168.44.1", true},
        {{"10.0.0.0/8", "192.168.0.0/16"}, "172.16.0.1", false},
        {{"10.0.0.0/32"}, "10.0.0.0", true},
        {{"10.0.0.0/31"}, "10.0.0.1", true},
        {{"255.255.255.255"}, "[2001:db8::5]", false},
        {{"2001:db8::/32"}, "[2001:db8:1::5]", true},
        {{"2001:db8::/32"}, "[2001:db9::5]", false},
        {{"2001:db8::5"}, "[2001:db8::5]", true},
        {{"2001:db8::5"}, "[2001:db8::6]", false},
        {{"2001:db8::5"}, "10.0.0.1", false},
        {{"::1"}, "[::1]", true},
        {{"::/0"}, "[fe80::1]", true},
        {{"::/0"}, "10.0.0.1", false},
        {{"fe80::/10"}, "[febf::1]", true},
        {{"fe80::/10"}, "[fec0::1]", false},
        {{}, "10.0.0.1", false},
        {{"10.0.0.0/8"}, "not-an-address", false},
    };
    for (const auto& item : cases) {
        ASSERT_EQ(hostsProblem(item.hosts), std::nullopt) << joinStrings(item.hosts, ",");
        EXPECT_EQ(hostsMatch(item.hosts, client(item.peer)), item.matches)
            << joinStrings(item.hosts, ",") << " against " << item.peer;
    }
}

TEST(HostsFilter, AnEntryThatIsNoAddressIsRefusedByName) {
    struct Case {
        std::string entry;
        std::string reason;
    };
    const Case cases[] = {
        {"bogus", "'bogus' is not an IPv4 or IPv6 address with an optional /prefix"},
        {"10.1", "'10.1' is not an IPv4 or IPv6 address with an optional /prefix"},
        {"ws10/24", "'ws10/24' is not an IPv4 or IPv6 address with an optional /prefix"},
        {"", "an empty entry"},
        {"10.0.0.0/33",
         "'10.0.0.0/33': an IPv4 address takes a prefix length of 0 to 32 or a "
         "dotted mask"},
        {"10.0.0.0/-1",
         "'10.0.0.0/-1': an IPv4 address takes a prefix length of 0 to 32 or a "
         "dotted mask"},
        {"10.0.0.0/ 8",
         "'10.0.0.0/ 8': an IPv4 address takes a prefix length of 0 to 32 or a "
         "dotted mask"},
        {"10.0.0.0/",
         "'10.0.0.0/': an IPv4 address takes a prefix length of 0 to 32 or a "
         "dotted mask"},
        {"2001:db8::/129", "'2001:db8::/129': an IPv6 address takes a prefix length of 0 to 128"},
        {"2001:db8::/ffff::",
         "'2001:db8::/ffff::': an IPv6 address takes a prefix length of 0 "
         "to 128"},
        {"[::1]", "'[::1]' is not an IPv4 or IPv6 address with an optional /prefix"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(hostsProblem({"10.0.0.1", item.entry}), item.reason) << item.entry;
        // Such a list matches nobody rather than everybody.
        EXPECT_FALSE(hostsMatch({item.entry}, client("[2001:db8::5]"))) << item.entry;
        EXPECT_FALSE(hostsMatch({item.entry}, client("10.0.0.1"))) << item.entry;
    }
}

TEST(UsersFilter, ExactLoginsOnly) {
    EXPECT_TRUE(usersMatch({"alice"}, client("10.0.0.1", {"bob", "alice"})));
    EXPECT_FALSE(usersMatch({"Alice"}, client("10.0.0.1", {"alice"})));
    EXPECT_FALSE(usersMatch({"alice"}, client("10.0.0.1")));
    EXPECT_FALSE(usersMatch({}, client("10.0.0.1", {"alice"})));
    EXPECT_FALSE(usersMatch({"ali"}, client("10.0.0.1", {"alice"})));
}

TEST(FilterConnections, EveryNonEmptyFilterMustPass) {
    const ConnectionList sample = {client("10.0.0.1", {"alice"}), client("10.0.0.2"),
                                   client("192.168.0.1", {"alice", "bob"}),
                                   client("10.0.0.3", {"bob"})};
    struct Case {
        StringList hosts;
        StringList users;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {{}, {}, {"10.0.0.1", "10.0.0.2", "192.168.0.1", "10.0.0.3"}},
        {{"10.0.0.0/8"}, {}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {{}, {"alice"}, {"10.0.0.1", "192.168.0.1"}},
        {{"10.0.0.0/8"}, {"bob"}, {"10.0.0.3"}},
        {{"10.0.0.2"}, {"bob"}, {}},
    };
    for (const auto& item : cases) {
        Options options;
        options.hosts = item.hosts;
        options.users = item.users;
        ConnectionList connections = sample;
        filterConnections(connections, options);
        std::vector<std::string> kept;
        for (const auto& connection : connections) {
            kept.push_back(connection.peer);
            EXPECT_FALSE(isFilteredOut(connection, options));
        }
        EXPECT_EQ(kept, item.kept);
    }
}

}  // namespace
}  // namespace reqwatch
