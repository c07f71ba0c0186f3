// The fetch and the once-only report against a real Squid that serves three
// throttled downloads from two logged-in users on 127.0.0.1.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cachemgr/active_requests_query.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/squid_proxy.h"
#include "support/squid_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace reqwatch {
namespace {

using ::testing::HasSubstr;
using testsupport::ChildProcess;
using testsupport::OriginServer;
using testsupport::SquidProxy;

// Gap between the two samples of one test; the bounds on a download's current speed divide the
// growth over it by this and by this plus one second.
constexpr auto sampleGap = std::chrono::seconds(3);
// How long waitForDownloads polls the page before it gives up and throws with the curl states, the
// last listing and the end of cache.log.
constexpr auto downloadsStartTimeout = std::chrono::seconds(20);

// One throttled transfer started for the whole suite by startDownloads: an origin path fetched
// with the login at `user`.
struct Download {
    std::string path;
    std::size_t user;  // index into the proxy's users
};

// Logins as directories and people have them: one with a blank, one in
// UTF-8 (with capitals, which the program lower-cases in ASCII only).
const testsupport::ProxyUser users[] = {
    {"alice", "alice-pw"}, {"BOB", "bob-pw"}, {"john doe", "jd-pw"}, {"Jos\xc3\xa9", "jose-pw"}};

// Alice has two downloads and every login has at least one, so the logins shown for the client are
// exactly expectedUsers(), built from all configured users.
const Download downloads[] = {
    {"/alice-1.bin", 0}, {"/alice-2.bin", 0}, {"/bob.bin", 1}, {"/john.bin", 2}, {"/jose.bin", 3}};

// Lowers byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower as
// negative values. In the C locale only ASCII letters change, so "BOB" becomes "bob" while the
// UTF-8 bytes of a login are left as they are.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// First connection whose peer equals `peer` exactly, or null; the pointer is only valid while
// `connections` lives.
const Connection* findPeer(const ConnectionList& connections, const std::string& peer) {
    const auto found = std::find_if(connections.begin(), connections.end(),
                                    [&](const Connection& c) { return c.peer == peer; });
    return found == connections.end() ? nullptr : &*found;
}

// First request of the connection whose URI equals `uri` exactly, or null; the pointer points into
// `connection.urls`.
const UrlEntry* findUrl(const Connection& connection, const std::string& uri) {
    const auto found = std::find_if(connection.urls.begin(), connection.urls.end(),
                                    [&](const UrlEntry& url) { return url.uri == uri; });
    return found == connection.urls.end() ? nullptr : &*found;
}

// origin, squid and curls are shared by every test of the suite; each test reads the downloads
// that startDownloads left running.
class RealSquid : public testsupport::SquidSuite<RealSquid> {
  public:
    // The origin and the proxy must exist before any curl starts, since each curl needs both URLs.
    // The final wait means every test begins with all downloads already listed and sending bytes.
    static void startDownloads() {
        origin = std::make_unique<OriginServer>();
        testsupport::SquidSettings proxySettings;
        // The proxy accepts exactly these four logins, so the suite's downloads authenticate with
        // them.
        proxySettings.users.assign(std::begin(users), std::end(users));
        squid = std::make_unique<SquidProxy>(proxySettings);
        for (const auto& download : downloads) {
            // login() and password() read from squid->settings(), so this loop must follow the
            // proxy's creation.
            curls.push_back(startCurl(download.path, login(download), password(download)));
        }
        waitForDownloads();
    }

  protected:
    // at() throws std::out_of_range if a download names a user index beyond the configured list.
    static const std::string& login(const Download& download) {
        return squid->settings().users.at(download.user).login;
    }
    static const std::string& password(const Download& download) {
        return squid->settings().users.at(download.user).password;
    }

    // The body goes to /dev/null, so each process runs until its throttled transfer ends or the
    // process is stopped.
    static ChildProcess startCurl(const std::string& path, const std::string& user,
                                  const std::string& pass) {
        // An empty --noproxy keeps a no_proxy variable from bypassing the proxy.
        return ChildProcess({"curl", "-s", "-o", "/dev/null", "--noproxy", "", "--proxy",
                             squid->proxyUrl(), "--proxy-user", user + ":" + pass,
                             origin->url(path)});
    }

    // The logins of the downloads as the program reports them.
    static std::vector<std::string> expectedUsers() {
        // Lower-cased in ASCII to match how the program reports logins.
        std::vector<std::string> logins;
        for (const auto& user : squid->settings().users) {
            logins.push_back(lowerCase(user.login));
        }
        return logins;
    }

    // Always the loopback address and this proxy's port; `pass` may be empty, which the refusal
    // test uses.
    static FetchSettings settings(const std::string& pass) {
        FetchSettings result;
        result.host = "127.0.0.1";
        result.port = squid->port();
        result.pass = pass;
        return result;
    }

    // The password the proxy expects for the cache manager, so fetches with it are answered.
    static FetchSettings managerSettings() { return settings(squid->settings().managerPassword); }

    // Until every download has sent its first bytes to its client.
    static void waitForDownloads() {
        // Measured on the steady clock so that a change to the wall clock cannot shorten or extend
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + downloadsStartTimeout;
        std::string seen;
        while (std::chrono::steady_clock::now() < deadline) {
            SampleState state;
            // A fresh SampleState on each poll, so no earlier sample affects this one.
            const auto sample = fetchActiveRequests(state, managerSettings());
            const Connection* client = findPeer(sample, "127.0.0.1");
            const bool allStarted =
                client != nullptr &&
                std::all_of(std::begin(downloads), std::end(downloads),
                            [&](const Download& download) {
                                const UrlEntry* url = findUrl(*client, origin->url(download.path));
                                // A size above zero means the transfer has sent bytes, not merely
                                // been accepted.
                                return url != nullptr && url->size > 0;
                            });
            if (allStarted) {
                return;
            }
            // Only the latest poll's listing is kept for the error message.
            seen.clear();
            for (const auto& connection : sample) {
                for (const auto& url : connection.urls) {
                    seen += "\n  " + connection.peer + " " + std::string(url.uri) + " " +
                            std::to_string(url.size);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::string running;
        // Tells a curl that ended early apart from a proxy that failed to list it.
        for (auto& curl : curls) {
            running += curl.running() ? " running" : " ended";
        }
        throw std::runtime_error(
            "the downloads did not show up on the active_requests page; curl:" + running +
            "; last page:" + seen + "\n--- end of cache.log ---\n" + squid->cacheLogTail());
    }
};

// Sizes come from a query or from the digits of the file name; a wrong password is refused by the
// proxy with 407. StartsWith is used because the size curl reports for a 407 is the proxy's error
// body.
TEST_F(RealSquid, TheProxyServesTheAskedSizeOnlyToKnownLogins) {
    const auto& alice = squid->settings().users.at(0);
    struct Case {
        std::string path;
        std::string credentials;
        std::string expected;  // HTTP status and body size, as curl reports them
    };
    const Case cases[] = {
        {"/file?size=12345", alice.login + ":" + alice.password, "200 12345"},
        {"/777.bin", alice.login + ":" + alice.password, "200 777"},
        {"/file?size=10", alice.login + ":wrong", "407"},
    };
    for (const auto& c : cases) {
        const auto result = testsupport::runCommand(
            {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--noproxy",
             "", "--proxy", squid->proxyUrl(), "--proxy-user", c.credentials, origin->url(c.path)});
        // Without --fail curl exits 0 on HTTP errors too, so a non-zero status means the transfer
        // itself failed.
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, ::testing::StartsWith(c.expected))
            << c.path << " " << c.credentials;
    }
}

TEST_F(RealSquid, TwoSamplesShowOneClientWithItsLoginsPoolsAndGrowingDownloads) {
    SampleState state;
    // Both fetches share `state`, so the second one's current speeds are measured against the
    // first.
    const ConnectionList first = fetchActiveRequests(state, managerSettings());
    std::this_thread::sleep_for(sampleGap);
    const ConnectionList second = fetchActiveRequests(state, managerSettings());

    for (const ConnectionList* sample : {&first, &second}) {
        ASSERT_EQ(sample->size(), 1u) << "every request comes from 127.0.0.1";
        const Connection& client = sample->front();
        EXPECT_EQ(client.peer, "127.0.0.1");
        EXPECT_THAT(client.users, ::testing::UnorderedElementsAreArray(expectedUsers()));
        // The page lists the cache manager's own request too, without a login
        // and outside the delay pool.
        ASSERT_EQ(client.urls.size(), std::size(downloads) + 1);
        const auto manager =
            std::find_if(client.urls.begin(), client.urls.end(), [](const UrlEntry& url) {
                return url.uri.find("active_requests") != std::string::npos;
            });
        ASSERT_NE(manager, client.urls.end());
        EXPECT_EQ(manager->user, "");
        EXPECT_EQ(manager->delayPool, 0);
    }

    const std::int64_t rate = squid->settings().bytesPerSecond;
    // Whole seconds of the gap, 3 here.
    const auto gap = static_cast<std::int64_t>(sampleGap.count());
    for (const auto& download : downloads) {
        SCOPED_TRACE(download.path);
        const std::string uri = origin->url(download.path);
        const UrlEntry* before = findUrl(first.front(), uri);
        const UrlEntry* after = findUrl(second.front(), uri);
        ASSERT_NE(before, nullptr);
        ASSERT_NE(after, nullptr);
        for (const UrlEntry* url : {before, after}) {
            EXPECT_EQ(url->user, lowerCase(login(download)));
            EXPECT_EQ(url->delayPool, 1);
        }
        EXPECT_GT(before->size, 0);
        EXPECT_GT(after->size, before->size);
        EXPECT_GT(after->elapsed, before->elapsed);
        EXPECT_GT(after->averageSpeed, 0);
        // The state was empty before the first fetch, so there was no earlier size to subtract.
        EXPECT_EQ(before->currentSpeed, 0) << "a first sample has nothing to compare with";
        // The bytes of the gap over its length in whole seconds of the clock,
        // which is the gap or, when a second ticks in between, one more.
        const std::int64_t grown = after->size - before->size;
        // Worked numbers: 30000 bytes grown over a 3 s gap gives a speed between 30000/4 = 7500
        // and 30000/3 = 10000.
        EXPECT_GE(after->currentSpeed, grown / (gap + 1));
        EXPECT_LE(after->currentSpeed, grown / gap);
    }
    EXPECT_GT(second.front().currentSpeed, 0);
    // The delay pool is shared by all downloads; a full bucket at the start
    // of the gap may add up to one second's worth.
    EXPECT_LE(second.front().currentSpeed, rate * (gap + 2) / gap);
    // The one client is all there is, so the total over clients equals its speed.
    EXPECT_EQ(state.totalCurrentSpeed, second.front().currentSpeed);
}

TEST_F(RealSquid, AWrongOrMissingPasswordIsRefusedWithTheProxysStatusLine) {
    // An empty password, and the right one with an extra character appended.
    for (const std::string& pass : {std::string(), squid->settings().managerPassword + "x"}) {
        SampleState state;
        try {
            fetchActiveRequests(state, settings(pass));
            // Reached only if the fetch returned normally.
            ADD_FAILURE() << "no exception for password '" << pass << "'";
        } catch (const sqstatException& error) {
            EXPECT_EQ(error.kind, sqstatException::AccessDenied);
            // The message carries the proxy's 401 status line; only an empty password adds the
            // note about no password being given.
            EXPECT_THAT(error.what(),
                        ::testing::MatchesRegex(
                            "Access to squid statistic denied: HTTP/1\\.[01] "
                            "401 [A-Za-z ]*" +
                            std::string(pass.empty() ? " \\(no password given\\)" : "")))
                << "password '" << pass << "'";
        }
    }
    // The refusal was read to its end: the proxy logs answered requests, not
    // aborted ones.
    std::string log;
    // The entry may reach access.log after the reply does, so the file is reread for up to about
    // five seconds.
    for (int wait = 0; wait < 100; ++wait) {
        std::ifstream in(squid->folder() + "/access.log");
        log.assign(std::istreambuf_iterator<char>(in), {});
        if (log.find("/401 ") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(log, HasSubstr("/401 "));
    // An ABORTED tag would mean the reply was cut off before its end.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("ABORTED/401")));
}

TEST_F(RealSquid, AsksByTheModernPathFirstAndAcceptsTheLegacyUrlToo) {
    const auto settingsNow = settings(squid->settings().managerPassword);
    const std::string endpoint = settingsNow.host + ":" + std::to_string(settingsNow.port);
    struct Case {
        bool legacyFirst;
        std::string listed;  // how the page lists the request that asked for it
    };
    for (const Case& item : {Case{false, "/squid-internal-mgr/active_requests"},
                             Case{true, "cache_object://localhost/active_requests"}}) {
        SampleState state;
        // An endpoint already set to this proxy's "host:port" makes the fetch use the cache_object
        // form first; an empty one makes it start with the /squid-internal-mgr path.
        state.legacyRequestEndpoint = item.legacyFirst ? endpoint : "";
        const ConnectionList sample = fetchActiveRequests(state, settingsNow);
        ASSERT_FALSE(sample.empty());
        bool listed = false;
        for (const auto& url : sample.front().urls) {
            listed = listed || url.uri.find(item.listed) != std::string::npos;
        }
        EXPECT_TRUE(listed) << item.listed;
        // Success leaves the endpoint as it was: still empty after the modern path, and still set
        // after the legacy URL.
        EXPECT_EQ(state.legacyRequestEndpoint, item.legacyFirst ? endpoint : "");
    }
}

TEST_F(RealSquid, LoginsWithABlankOrInUtf8AreKeptWholeAndFilteredBy) {
    const std::string port = std::to_string(squid->port());
    const std::string pass = squid->settings().managerPassword;
    const auto json =
        testsupport::runReqwatch({"--once", "-n", "--format", "json", "-p", port, "-P", pass});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(json.out, HasSubstr("\"user\":\"john doe\""));
    EXPECT_THAT(json.out, HasSubstr("\"user\":\"jos\xc3\xa9\""));
    struct Case {
        std::string users;
        std::string shown;  // a URL the report must show; empty: no client at all
    };
    // The filter lower-cases ASCII letters only and matches whole logins. Upper-case ASCII letters
    // next to the UTF-8 byte still match, while the prefixes "john" and "jos" match no one.
    const Case cases[] = {
        {"jos\xc3\xa9", origin->url("/jose.bin")},
        {"JOS\xc3\xa9", origin->url("/jose.bin")},
        {"john doe", origin->url("/john.bin")},
        {"john", ""},
        {"jos", ""},
    };
    for (const auto& item : cases) {
        const auto report = testsupport::runReqwatch(
            {"--once", "-n", "-d", "-p", port, "-P", pass, "-u", item.users});
        ASSERT_EQ(report.status, 0) << report.err;
        if (item.shown.empty()) {
            // With no client left after filtering, the report is just two empty lines.
            EXPECT_EQ(report.out, "\n\n") << item.users;
        } else {
            EXPECT_THAT(report.out, HasSubstr(item.shown)) << item.users;
        }
    }
}

// The name the system gives 127.0.0.1 (from /etc/hosts), without its domain.
std::string loopbackName() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, name, sizeof name,
                    nullptr, 0, NI_NAMEREQD) != 0) {
        return "127.0.0.1";
    }
    const std::string full = name;
    // Cut at the first dot; with no dot, find gives npos and the whole name is kept.
    return full.substr(0, full.find('.'));
}

TEST_F(RealSquid, OnceReportListsTheClientWithItsLoginsAndEachDownload) {
    struct Case {
        std::vector<std::string> extraArguments;
        std::string host;
    };
    const std::string name = loopbackName();
    const Case cases[] = {
        {{"-n"}, "127.0.0.1"},
        {{}, name == "127.0.0.1" ? name : name + " [127.0.0.1]"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--once",
                                              "-h",
                                              "127.0.0.1",
                                              "-p",
                                              std::to_string(squid->port()),
                                              "-P",
                                              squid->settings().managerPassword,
                                              "-d"};
        // The first case adds -n, so it expects the numeric host.
        arguments.insert(arguments.end(), c.extraArguments.begin(), c.extraArguments.end());
        const auto result = testsupport::runReqwatch(arguments);
        SCOPED_TRACE(result.out);
        ASSERT_EQ(result.status, 0) << result.err;

        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        using ::testing::Contains;
        const auto hostLine =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                // The host line must begin with exactly this prefix, two spaces of indent
                // included.
                return line.starts_with("  Host: " + c.host + "; Users: ");
            });
        ASSERT_NE(hostLine, lines.end());
        for (const auto& user : expectedUsers()) {
            // Each whole login appears, including the one with a blank and the UTF-8 one.
            EXPECT_THAT(*hostLine, HasSubstr(user)) << user;  // "john doe" and "josé" whole
        }
        EXPECT_THAT(
            lines,
            Contains(HasSubstr("Active connections: " + std::to_string(std::size(downloads) + 1) +
                               ", active hosts: 1")));
        for (const auto& download : downloads) {
            // Request rows are indented by four spaces, with the size right after the URL.
            const std::string line = "    " + origin->url(download.path) + " (size: ";
            EXPECT_THAT(lines, Contains(::testing::AllOf(
                                   ::testing::StartsWith(line),
                                   HasSubstr("user: " + lowerCase(login(download))))));
        }
    }
}

}  // namespace
}  // namespace reqwatch
