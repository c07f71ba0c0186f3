/*
 * Tests for the parser of the proxy's active_requests page. parsePage fills SampleState.current
 * with one Connection per client address, in order of first appearance, and each Connection holds
 * one UrlEntry per request block. A request's size from the last sample is looked up by request
 * id, scoped to its worker section, in SampleState.previous, so tests copy current to previous
 * between pages. A recognised line with the wrong number of words throws sqstatException with kind
 * FormatChanged, and a parser built with a request limit throws TransportFailed beyond it. The
 * helpers splitHostPort and findPreviousEntry are also checked directly.
 */
#include "cachemgr/active_requests_parser.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cachemgr/exceptions.h"
#include "cachemgr/sample_statistics.h"
#include "page_parsing.h"
#include "support/fake_cache_manager.h"

namespace reqwatch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One request block as the proxy writes it.
std::string block(const std::string& id, const std::string& address, const std::string& uri,
                  const std::string& size, const std::string& elapsed,
                  const std::string& user = "-", const std::string& pool = "0") {
    // Builds one request block in the proxy's layout. The size appears both as out.offset and as
    // out.size, and the size the parser keeps is the fourth word, out.size. The elapsed seconds
    // sit inside the start line's parentheses. A blank line ends the block.
    return "Connection: " + id + "\n\tFD 12, read 140, wrote 0\n\tremote: " + address +
           "\n\tlocal: 127.0.0.1:3128\nuri " + uri + "\nlogType TCP_MISS\nout.offset " + size +
           ", out.size " + size + "\nstart 1796896696.3 (" + elapsed + " seconds ago)\nusername " +
           user + "\ndelay_pool " + pool + "\n\n";
}

// Requests 0x1 and 0x3 come from the same address on different ports and become one client, with
// size 5000 + 9000 = 14000. maxTime is 12, from 12.999 truncated. "Alice" and "alice" lowercase to
// one user.
TEST(ActiveRequestsParser, GroupsRequestsByClientAddressInPageOrder) {
    SampleState state;
    parsePage(state, "Server: squid/5.7\nConnection: close\n" +
                         block("0x1", "10.0.0.2:4000", "http://a/1", "5000", "3.5", "Alice", "2") +
                         block("0x2", "10.0.0.1:4001", "http://b/", "700", "1.0") +
                         block("0x3", "10.0.0.2:4002", "http://a/2", "9000", "12.999", "alice") +
                         block("0x4", "[::1]:4003", "http://c/", "1", "0.1", "bob"));
    EXPECT_EQ(state.server, "squid/5.7");
    ASSERT_EQ(state.current.size(), 3u);

    const Connection& first = state.current[0];
    EXPECT_EQ(first.peer, "10.0.0.2");
    // With no name lookups in parsePage, the host name is the address itself.
    EXPECT_EQ(first.hostName, "10.0.0.2");
    EXPECT_EQ(first.size, 14000);
    EXPECT_EQ(first.maxTime, 12);
    EXPECT_THAT(first.users, ElementsAre("alice"));
    ASSERT_EQ(first.urls.size(), 2u);
    const UrlEntry& request = first.urls[0];
    EXPECT_EQ(request.id, "0x1");
    EXPECT_EQ(request.uri, "http://a/1");
    EXPECT_EQ(request.count, 1);
    EXPECT_EQ(request.size, 5000);
    // 3.5 seconds is kept as the whole number 3.
    EXPECT_EQ(request.elapsed, 3);
    EXPECT_EQ(request.user, "alice");
    EXPECT_EQ(request.delayPool, 2);
    EXPECT_EQ(request.previousSize, 0);
    EXPECT_EQ(first.urls[1].elapsed, 12);

    EXPECT_EQ(state.current[1].peer, "10.0.0.1");
    EXPECT_THAT(state.current[1].users, IsEmpty());
    // The login "-" means none: the entry's user is empty and nothing is added to the client's
    // users.
    EXPECT_EQ(state.current[1].urls[0].user, "");
    // An IPv6 peer keeps its brackets once the port is cut off.
    EXPECT_EQ(state.current[2].peer, "[::1]");
}

TEST(ActiveRequestsParser, ReadsTheRealProxyPage) {
    SampleState state;
    parsePage(state, testsupport::readFixture("squid-5.7-active_requests.txt"));
    EXPECT_EQ(state.server, "squid/5.7");
    ASSERT_EQ(state.current.size(), 1u);
    const Connection& client = state.current[0];
    EXPECT_EQ(client.peer, "127.0.0.1");
    EXPECT_EQ(client.urls.size(), 8u);
    EXPECT_EQ(client.size, 3 * 420226 + 4 * 1730226);  // the fourth word, out.size
    EXPECT_EQ(client.maxTime, 8);
    EXPECT_EQ(client.urls[0].uri, "cache_object://localhost/active_requests");
    EXPECT_EQ(client.urls[0].delayPool, 0);
    EXPECT_THAT(client.users, IsEmpty());
}

TEST(ActiveRequestsParser, TakesPreviousSizesById) {
    SampleState state;
    parsePage(state, block("0xa", "10.0.0.1:1", "http://a/", "100", "1") +
                         block("0xb", "10.0.0.1:2", "http://b/", "200", "1"));
    state.previous = state.current;
    state.current.clear();
    parsePage(state, block("0xb", "10.0.0.1:2", "http://b/", "250", "2") +
                         block("0xc", "10.0.0.1:3", "http://c/", "50", "1"));
    ASSERT_EQ(state.current.size(), 1u);
    EXPECT_EQ(state.current[0].urls[0].previousSize, 200);
    EXPECT_EQ(state.current[0].urls[1].previousSize, 0);
}

TEST(ActiveRequestsParser, PreviousSizesWhateverTheOrderOfTheNextPage) {
    // The lookups follow the previous page's order while the next page
    // keeps it; requests that ended, came, moved or repeat an id must find
    // what a lookup by id finds.
    std::string first;
    for (int i = 0; i < 20; ++i) {
        first += block("0x" + std::to_string(i), "10.0.0." + std::to_string(i % 3) + ":1",
                       "http://a/" + std::to_string(i), std::to_string(1000 + i), "1");
    }
    // A repeated id: the first of the pair counts.
    first += block("0x5", "10.0.0.9:1", "http://dup/", "77", "1");
    SampleState state;
    parsePage(state, first);
    completeSample(state, {1, 1000});  // sorts by size and keeps the reference
    // Against the previous page, 3 and 4 swap places, 99 is new, 15 to 18 have ended, and 19 moves
    // ahead of 8.
    const std::vector<int> next = {0, 1, 2, 4, 3, 5, 99, 6, 7, 19, 8, 9, 10, 11, 12, 13, 14};
    std::string page;
    for (const int i : next) {
        page += block("0x" + std::to_string(i), "10.0.0.1:1", "http://a/" + std::to_string(i),
                      "5000", "2");
    }
    state.current.clear();
    parsePage(state, page);
    ASSERT_EQ(state.current.size(), 1u);
    const auto& urls = state.current[0].urls;
    ASSERT_EQ(urls.size(), next.size());
    for (std::size_t at = 0; at < next.size(); ++at) {
        EXPECT_EQ(urls[at].previousSize, next[at] == 99 ? 0 : 1000 + next[at]) << next[at];
        // position is the request's index within its client, in page order.
        EXPECT_EQ(urls[at].position, at);
    }
}

TEST(ActiveRequestsParser, IdsBelongToTheirWorkerSection) {
    // Two workers show the same ids; each request is matched only with the
    // previous request of its own worker, and a client in both is one client.
    const auto page = [](const std::string& size1, const std::string& size2) {
        // "by kidN {" opens a worker section and "} by kidN" closes it. Both workers use id 0x1.
        return "by kid1 {\n" + block("0x1", "10.0.0.1:1", "http://a/", size1, "1") +
               "} by kid1\n\nby kid2 {\n" + block("0x1", "10.0.0.1:2", "http://b/", size2, "1") +
               block("0x2", "10.0.0.2:3", "http://c/", "7", "1") + "} by kid2\n";
    };
    SampleState state;
    parsePage(state, page("100", "1000"));
    ASSERT_EQ(state.current.size(), 2u);
    ASSERT_EQ(state.current[0].urls.size(), 2u);
    EXPECT_EQ(state.current[0].urls[0].worker, 1);
    EXPECT_EQ(state.current[0].urls[1].worker, 2);
    // The lookup key combines the worker label and the id, so equal ids in different workers stay
    // apart.
    EXPECT_EQ(requestKey(state.current[0].urls[0]), "kid1 0x1");
    state.previous = state.current;
    state.current.clear();
    parsePage(state, page("150", "1100"));
    // 0x1 of kid1 finds 100 and 0x1 of kid2 finds 1000, so each worker is matched with its own
    // previous request.
    EXPECT_EQ(state.current[0].urls[0].previousSize, 100);
    EXPECT_EQ(state.current[0].urls[1].previousSize, 1000);

    // Lines that only look like section lines change nothing.
    state.previous = state.current;
    state.current.clear();
    // "by kid {" has no number, "by kid1x {" has trailing text, and "} by kid1 " has a trailing
    // space, so none of them opens or closes a section. Only "by kid1 {" does, and the block
    // therefore belongs to worker 1 and finds its earlier size 150.
    parsePage(state, "by kid {\nby kid1x {\nb\n}\n} by kid\nby kid1 {\n} by kid1 \n" +
                         block("0x1", "10.0.0.1:1", "http://a/", "5", "1"));
    EXPECT_EQ(state.current[0].urls[0].worker, 1);  // "} by kid1 " does not close it
    EXPECT_EQ(state.current[0].urls[0].previousSize, 150);
}

TEST(ActiveRequestsParser, ReadsTheCapturedPagesOfNewerAndSmpProxies) {
    struct Case {
        const char* fixture;
        std::size_t requests;
        std::size_t clients;
        std::vector<std::int32_t> workers;  // of the requests, in page order
    };
    const Case cases[] = {
        {"squid-5.7-workers2-active_requests.txt", 6, 1, {1, 1, 1, 1, 2, 2}},
        {"squid-7.6-active_requests.txt", 7, 6, {0, 0, 0, 0, 0, 0, 0}},
        {"squid-6.14-active_requests.txt", 7, 6, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& item : cases) {
        SampleState state;
        const std::string reply = testsupport::readFixture(item.fixture);
        // The captured reply starts with a status line, which is skipped here so that only the
        // page is parsed.
        parsePage(state, reply.substr(reply.find('\n') + 1));  // after the status line
        EXPECT_EQ(state.current.size(), item.clients) << item.fixture;
        std::vector<std::int32_t> workers;
        for (const auto& connection : state.current) {
            for (const auto& url : connection.urls) {
                workers.push_back(url.worker);
            }
        }
        EXPECT_EQ(workers.size(), item.requests) << item.fixture;
        // Requests are regrouped by client, so the workers are sorted before comparing, which
        // turns the check into a comparison of counts per worker.
        std::sort(workers.begin(), workers.end());
        EXPECT_EQ(workers, item.workers) << item.fixture;
    }
}

TEST(ActiveRequestsParser, LinesOutsideARequestTouchNothing) {
    SampleState state;
    // A per-request line before any address line has no entry to fill; a
    // "peer: " without ":" is ignored and the later lines fill the entry that
    // was current before.
    parsePage(state,
              "uri http://early/\nout.offset 1, 2, 99\nstart a (5.0 seconds ago)\n"
              "username early\ndelay_pool 7\n" +
                  block("0x1", "10.0.0.1:1", "http://a/", "10", "1") +
                  "Connection: 0x2\npeer: noport\nuri http://later/\nout.offset x, y, 5\n"
                  "usernamex bob\nusername\n");
    ASSERT_EQ(state.current.size(), 1u);
    const Connection& client = state.current[0];
    ASSERT_EQ(client.urls.size(), 1u);
    EXPECT_EQ(client.urls[0].uri, "http://later/");
    // On "out.offset x, y, 5" only the fourth word is read as the size, so the non-numbers before
    // it do no harm. The client total is 10 + 5 = 15.
    EXPECT_EQ(client.urls[0].size, 5);
    EXPECT_EQ(client.size, 15);  // every size line adds to the connection
    EXPECT_THAT(client.users, IsEmpty());
}

TEST(ActiveRequestsParser, RequestWithoutUriKeepsCountZeroAndRepeatedAddressLinesCopy) {
    SampleState state;
    // Each address line starts a new entry that keeps the last Connection id. With no uri the
    // count stays 0. With no delay_pool line the pool stays -1. A blank login leaves no user.
    parsePage(state, "Connection: 0x9\nremote: 10.0.0.1:1\nremote: 10.0.0.1:2\nusername \n");
    ASSERT_EQ(state.current.size(), 1u);
    ASSERT_EQ(state.current[0].urls.size(), 2u);
    EXPECT_EQ(state.current[0].urls[0].count, 0);
    EXPECT_EQ(state.current[0].urls[0].uri, "");
    EXPECT_EQ(state.current[0].urls[0].delayPool, -1);
    EXPECT_EQ(state.current[0].urls[1].id, "0x9");
}

TEST(ActiveRequestsParser, ALoginIsTheRestOfItsLineBlanksAndUtf8Included) {
    struct Case {
        std::string line;
        std::string login;  // empty: none
    };
    // The login is lowercased but its spacing is kept, trailing space included. Bytes beyond ASCII
    // pass through as they are.
    const Case cases[] = {
        {"username john doe", "john doe"},
        {"username John  Doe ", "john  doe "},
        {"username Jos\xc3\xa9", "jos\xc3\xa9"},
        {"username \xe5\xbc\xa0\xe4\xbc\x9f", "\xe5\xbc\xa0\xe4\xbc\x9f"},
        {"username -", ""},
        {"username ", ""},
    };
    for (const auto& item : cases) {
        SampleState state;
        parsePage(state, block("0x1", "10.0.0.1:1", "http://a/", "1", "1") + item.line + "\n");
        ASSERT_EQ(state.current.size(), 1u) << item.line;
        EXPECT_EQ(state.current[0].urls[0].user, item.login) << item.line;
        EXPECT_EQ(state.current[0].users,
                  item.login.empty() ? StringList{} : StringList{item.login})
            << item.line;
    }
}

// Each line is a recognised key with too many or too few words, or with a doubled space. A changed
// format is reported instead of being guessed at.
TEST(ActiveRequestsParser, RecognisedLinesWithTheWrongWordCountChangeTheFormat) {
    const std::string lines[] = {
        "uri http://a/ b",
        "Server: squid 5",
        "Connection: 0x1 0x2",
        "remote: 10.0.0.1:1 x",
        "out.offset 1, 2",
        "start 1 (2 seconds ago) x",
        "start 1  (2 seconds ago)",
        "delay_pool 1 2",
        "peer: ",
        "uri ",
    };
    for (const auto& line : lines) {
        SampleState state;
        state.server = "squid/5.7";
        try {
            // The third argument gives the parser a proxy with an empty host and port 0. The
            // message below still names the server read from the page and the program version.
            parsePage(state, block("0x1", "10.0.0.1:1", "http://a/", "1", "1") + line + "\n",
                      {"", 0, ""});
            ADD_FAILURE() << "accepted '" << line << "'";
        } catch (const sqstatException& error) {
            EXPECT_EQ(error.kind, sqstatException::FormatChanged);
            EXPECT_EQ(std::string(error.what()),
                      "Warning!!! Please send bug report. active_requests format changed - '" +
                          line + "'. squid/5.7. reqwatch-" REQWATCH_PROJECT_VERSION);
        }
    }
}

TEST(SplitHostPort, SplitsAtTheLastColon) {
    EXPECT_EQ(splitHostPort("10.0.0.1:80"),
              std::make_pair(std::string("10.0.0.1"), std::string("80")));
    EXPECT_EQ(splitHostPort("[::1]:80").first, "[::1]");
    // Without a colon, both parts come back empty instead of the whole text as a host.
    EXPECT_EQ(splitHostPort("noport"), std::make_pair(std::string(), std::string()));
}

TEST(FindPreviousEntry, FirstEntryWithTheIdOrANewOne) {
    ConnectionList previous(2);
    previous[0].urls.resize(1);
    previous[0].urls[0].id = "0x1";
    previous[0].urls[0].size = 10;
    previous[1].urls.resize(1);
    previous[1].urls[0].id = "0x1";
    previous[1].urls[0].size = 20;
    // The index is built over both connections. For an id that appears twice, the first match in
    // connection order is returned.
    const PreviousEntries index(previous);
    EXPECT_EQ(findPreviousEntry(index, "0x1").size, 10);
    const UrlEntry missing = findPreviousEntry(index, "0x2");
    // An unknown id gives a fresh entry with size 0 and delay pool -1, the same defaults a new
    // request has.
    EXPECT_EQ(missing.size, 0);
    EXPECT_EQ(missing.delayPool, -1);
}

}  // namespace
}  // namespace reqwatch

namespace reqwatch {
namespace {

TEST(ActiveRequestsParser, APageBeyondTheRequestLimitIsRefused) {
    SampleState state;
    const FetchSettings settings{"proxy", 3128, ""};
    // The third argument caps the requests at 3. The error message names the proxy given in
    // settings.
    ActiveRequestsParser parser(state, settings, 3);
    for (int i = 0; i < 3; ++i) {
        parser.parseLine("Connection: 0x" + std::to_string(i));
        parser.parseLine("remote: 10.0.0.1:" + std::to_string(i));
    }
    // A Connection line alone starts no request. The limit is checked when the following address
    // line would add the fourth entry.
    parser.parseLine("Connection: 0x9");
    try {
        parser.parseLine("remote: 10.0.0.2:9");
        FAIL() << "a fourth request was taken";
    } catch (const sqstatException& error) {
        EXPECT_EQ(error.kind, sqstatException::TransportFailed);
        EXPECT_STREQ(error.what(), "More than 3 active requests in the reply from proxy:3128");
    }
}

}  // namespace
}  // namespace reqwatch
