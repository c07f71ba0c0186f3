#include "select/shown_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace reqwatch {
namespace {

using ::testing::ElementsAre;

// Clients 10.0.0.0 to 10.0.0.29, the larger first; speeds that rise and fall
// against the size, with ties, and a client a page calls "other".
ConnectionList sample() {
    ConnectionList list;
    for (int i = 0; i < 30; ++i) {
        Connection& connection = list.emplace_back();
        connection.peer = i == 7 ? "other" : "10.0.0." + std::to_string(i);
        connection.hostName = connection.peer;
        connection.size = 100000 - i;
        connection.averageSpeed = (i * 37) % 11 * 1000;
        connection.currentSpeed = (i * 13) % 7 * 1000;
        connection.users = {i % 3 == 0 ? "alice" : "bob"};
    }
    return list;
}

std::vector<std::string> peersOf(const std::vector<Connection*>& clients) {
    std::vector<std::string> peers;
    for (const auto* client : clients) {
        peers.push_back(client->peer);
    }
    return peers;
}

TEST(ShownClients, TheReportAndJsonShowTheFirstThatPassTheFilters) {
    ConnectionList list = sample();
    Options options;
    EXPECT_EQ(firstShownClients(list, options).size(), 30u);  // without --top, all
    options.users = {"alice"};
    options.top = 3;
    EXPECT_EQ(firstShownClients(list, options).size(), 10u);  // --top not given
    options.topGiven = true;
    EXPECT_THAT(peersOf(firstShownClients(list, options)),
                ElementsAre("10.0.0.0", "10.0.0.3", "10.0.0.6"));
    options.top = 0;
    EXPECT_TRUE(firstShownClients(list, options).empty());
}

}  // namespace
}  // namespace reqwatch
