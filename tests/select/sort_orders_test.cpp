/*
 * Tests that sortConnections puts the largest value of the chosen field first, that each
 * comparator in sortComparators is a strict ordering stored at its SortOrder's index, and that
 * orders outside the table leave a list unchanged. Connections come from makeConnection and are
 * compared by their peer names.
 */
#include "select/sort_orders.h"

#include "report/value_formatting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace reqwatch {
namespace {

Connection makeConnection(const std::string& peer, std::int64_t size, std::int64_t current,
                          std::int64_t average, std::int64_t maxTime) {
    Connection connection;
    connection.peer = peer;
    connection.size = size;
    connection.currentSpeed = current;
    connection.averageSpeed = average;
    connection.maxTime = maxTime;
    return connection;
}

std::vector<std::string> peers(const ConnectionList& connections) {
    std::vector<std::string> result;
    for (const auto& connection : connections) {
        result.push_back(connection.peer);
    }
    return result;
}

// Each sample connection leads in a different field, so each order gives a distinct sequence.
TEST(SortOrders, EachOrderPutsTheLargestValueOfItsFieldFirst) {
    const ConnectionList sample = {
        makeConnection("small-fast", 10, 900, 5, 1),
        makeConnection("big", 1000, 1, 50, 2),
        makeConnection("long-running", 100, 2, 500, 9000),
    };
    struct Case {
        SortOrder order;
        std::vector<std::string> expected;
    };
    // For instance ByAverageSpeed ranks 500, 50, 5: long-running, big, small-fast.
    const Case cases[] = {
        {BySize, {"big", "long-running", "small-fast"}},
        {ByCurrentSpeed, {"small-fast", "long-running", "big"}},
        {ByAverageSpeed, {"long-running", "big", "small-fast"}},
        {ByMaxTime, {"long-running", "big", "small-fast"}},
    };
    for (const auto& item : cases) {
        ConnectionList connections = sample;
        sortConnections(connections, item.order);
        // settingName labels a failure with the order's setting name.
        EXPECT_EQ(peers(connections), item.expected) << settingName(item.order);
    }
}

// Equal connections must compare false both ways, as std::sort requires of a strict weak ordering.
TEST(SortOrders, ComparatorsAreStrictAndTheTableFollowsTheEnumeration) {
    const auto a = makeConnection("a", 5, 5, 5, 5);
    const auto b = makeConnection("b", 5, 5, 5, 5);
    for (const auto comparator : sortComparators) {
        EXPECT_FALSE(comparator(a, b));
        EXPECT_FALSE(comparator(b, a));
    }
    // The table is indexed by the enumeration value, so each entry must sit at its order's
    // position.
    EXPECT_EQ(sortComparators[BySize], &compareBySize);
    EXPECT_EQ(sortComparators[ByCurrentSpeed], &compareByCurrentSpeed);
    EXPECT_EQ(sortComparators[ByAverageSpeed], &compareByAverageSpeed);
    EXPECT_EQ(sortComparators[ByMaxTime], &compareByMaxTime);
    EXPECT_EQ(sortComparators[BySpeed10s], &compareBySpeed10s);
    EXPECT_EQ(sortComparators[BySpeed60s], &compareBySpeed60s);
    // steady leads on speed10s and lately on speed60s, so each comparator returns true when its
    // first argument has the larger value of its own field.
    Connection steady = makeConnection("steady", 1, 0, 0, 0);
    steady.speed10s = 9;
    steady.speed60s = 1;
    Connection lately = makeConnection("lately", 1, 0, 0, 0);
    lately.speed10s = 1;
    lately.speed60s = 9;
    EXPECT_TRUE(compareBySpeed10s(steady, lately));
    EXPECT_TRUE(compareBySpeed60s(lately, steady));

    // URLs sort largest first as well, and a URL does not precede itself.
    UrlEntry large;
    large.size = 2;
    UrlEntry small;
    small.size = 1;
    EXPECT_TRUE(compareUrlsBySize(large, small));
    EXPECT_FALSE(compareUrlsBySize(small, large));
    EXPECT_FALSE(compareUrlsBySize(small, small));
}

// None of these values has an entry in the table, and the list keeps its input order a, b, c.
TEST(SortOrders, AnOrderOutsideTheTableLeavesTheListAsItIs) {
    const ConnectionList sample = {makeConnection("a", 1, 0, 0, 0), makeConnection("b", 3, 0, 0, 0),
                                   makeConnection("c", 2, 0, 0, 0)};
    for (const auto order :
         {static_cast<SortOrder>(6), static_cast<SortOrder>(-1), static_cast<SortOrder>(1000)}) {
        ConnectionList connections = sample;
        sortConnections(connections, order);
        EXPECT_EQ(peers(connections), (std::vector<std::string>{"a", "b", "c"}));
    }
    // An empty list sorts without error.
    ConnectionList empty;
    sortConnections(empty, BySize);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace reqwatch
