/*
 * Drives fetchActiveRequests against a FakeCacheManager that scripts each reply, checking the
 * exact request bytes, which status lines are accepted, how each failure kind is worded, and what
 * SampleState keeps. One SampleState is passed through successive fetches. This lets the tests see
 * the previous sample kept as reference after a failure, and the request form remembered from one
 * fetch to the next. A reply can be fixed, cut short, reset, chunked, delayed or chosen per
 * request by a responder. A RecordingRelay placed between fetcher and fake proxy counts
 * connections and whether each was read to its end, and a clock function in FetchSettings pins
 * sample times for the speed check.
 */
#include "cachemgr/active_requests_query.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cachemgr/base64.h"
#include "report/value_formatting.h"
#include "support/fake_cache_manager.h"
#include "support/recording_relay.h"

namespace reqwatch {
namespace {

using ::testing::HasSubstr;
using testsupport::cacheManagerReply;
using testsupport::FakeCacheManager;
using testsupport::FakeReply;

// A cache-manager page with one connection and one URL; the speed test edits it by finding the
// offset and size text "4096, out.size 4096" in it.
const std::string onePage =
    "Connection: 0x1\n\tremote: 10.0.0.1:5000\nuri http://origin/file\n"
    "out.offset 4096, out.size 4096\nstart 1.0 (2.5 seconds ago)\nusername -\ndelay_pool 1\n";

// Points a fetch at the fake proxy on loopback; an empty pass means no Authorization line is sent,
// as the first request of the next test shows.
FetchSettings settingsFor(const FakeCacheManager& server, const std::string& pass = "") {
    return {"127.0.0.1", server.port(), pass};
}

// The fetch's failure, or an empty text when it succeeded.
sqstatException fetchFailure(SampleState& state, const FetchSettings& settings) {
    // Returns the thrown exception by value so a test can check kind and what() in one expression;
    // an exception of any other type still propagates and fails the test.
    try {
        fetchActiveRequests(state, settings);
    } catch (const sqstatException& error) {
        return error;
    }
    // The success marker: callers compare what() with an empty string, and its default-built Kind
    // is never checked on this path.
    return sqstatException("", sqstatException::Kind{});
}

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Encode("admin:secret"), "YWUkaM59x0YpbvG0");
    // Bytes above 0x7f are encoded as unsigned values, and three input bytes need no padding.
    EXPECT_EQ(base64Encode("\xff\xfe\x80"), "//6A");
}

TEST(ActiveRequestsQuery, SendsTheRequestWithAnOptionalAuthorizationLine) {
    FakeCacheManager server;
    server.setReply({cacheManagerReply(onePage)});
    SampleState state;
    fetchActiveRequests(state, settingsFor(server));
    // The header value below equals the encoding of "admin:secret" checked in the Base64 test, so
    // a fixed user name is joined to the password by a colon.
    fetchActiveRequests(state, settingsFor(server, "secret"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The modern path first: every Squid from 3.2 to 7 serves it.
    EXPECT_EQ(requests[0], "GET /squid-internal-mgr/active_requests HTTP/1.0\n\r\n");
    EXPECT_EQ(requests[1],
              "GET /squid-internal-mgr/active_requests HTTP/1.0\n"
              "Authorization: Basic YWUkaM59x0YpbvG0\n\r\n");
}

TEST(ActiveRequestsQuery, ReturnsTheCompletedSample) {
    FakeCacheManager server;
    server.setReply({cacheManagerReply(onePage)});
    SampleState state;
    // A successful fetch fills both the returned list and the state: request count, server string,
    // sample time, and the previous sample kept for the next speed computation.
    const ConnectionList connections = fetchActiveRequests(state, settingsFor(server));
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].peer, "10.0.0.1");
    EXPECT_EQ(connections[0].urls[0].averageSpeed, 2048);
    EXPECT_EQ(connections[0].urls[0].delayPool, 1);
    EXPECT_EQ(state.requestCount, 1);
    EXPECT_EQ(state.server, "squid/5.7");
    EXPECT_NE(state.sampleTime, 0);
    EXPECT_EQ(state.previous.size(), 1u);
}

TEST(ActiveRequestsQuery, AcceptsOnlyTheTwoOkStatusLines) {
    struct Case {
        std::string statusLine;
        bool accepted;
    };
    // A status line is accepted only as an exact match once a trailing carriage return is removed;
    // a trailing space is enough to refuse it.
    const Case cases[] = {
        {"HTTP/1.0 200 OK", true},
        {"HTTP/1.1 200 OK", true},
        {"HTTP/1.1 200 OK\r", true},
        {"HTTP/1.1 200 OK ", false},
        {"HTTP/1.1 401 Unauthorized", false},
        {"HTTP/1.1 404 Not Found", false},
    };
    for (const auto& item : cases) {
        FakeCacheManager server;
        server.setReply({item.statusLine + "\nConnection: close\n\n" + onePage});
        SampleState state;
        const auto failure = fetchFailure(state, settingsFor(server));
        if (item.accepted) {
            // An accepted status leaves the sentinel with its empty message, meaning nothing was
            // thrown.
            EXPECT_STREQ(failure.what(), "") << item.statusLine;
            continue;
        }
        // Each refused status here, even one that is not a login failure, is AccessDenied with the
        // status line quoted as received.
        EXPECT_EQ(failure.kind, sqstatException::AccessDenied);
        std::string shown = item.statusLine;
        // A refused login without a password says so: the settings name none.
        if (item.statusLine.find(" 401 ") != std::string::npos) {
            shown += " (no password given)";
        }
        EXPECT_EQ(std::string(failure.what()), "Access to squid statistic denied: " + shown);
    }
}

TEST(ActiveRequestsQuery, AReplyThatIsNotHttpNamesTheProxy) {
    // None of these replies starts with an HTTP status line; the last is a single 5000-byte line
    // of one letter.
    for (const std::string& reply :
         {std::string("SSH-2.0-OpenSSH_9.2\r\n"), std::string("220 mail.example ESMTP\r\n"),
          std::string("HTTP/1.1\r\n"), std::string(5000, 'H') + "\n"}) {
        FakeCacheManager server;
        server.setReply({reply});
        SampleState state;
        const auto failure = fetchFailure(state, settingsFor(server));
        // A reply that is not HTTP counts as a transport failure naming host and port, not as an
        // access refusal.
        EXPECT_EQ(failure.kind, sqstatException::TransportFailed);
        EXPECT_EQ(std::string(failure.what()),
                  "127.0.0.1:" + std::to_string(server.port()) + " did not answer with HTTP");
        // Unlike a 404 on the modern path, an answer that is not HTTP does not make the fetch
        // retry with the legacy request form.
        EXPECT_EQ(server.requests().size(), 1u) << "asked again after " << reply;
    }
}

TEST(ActiveRequestsQuery, FailuresKeepTheLastGoodSampleAsReference) {
    FakeCacheManager server;
    server.setReply({cacheManagerReply(onePage)});
    SampleState state;
    // This good sample is the reference that each failing case below must leave alone.
    fetchActiveRequests(state, settingsFor(server));
    const std::time_t goodTime = state.sampleTime;

    FakeReply cut;
    cut.bytes = cacheManagerReply(onePage);
    // The reply stops 20 bytes short of its end and the connection then closes normally; the copy
    // with reset set ends the same bytes with a reset instead.
    cut.cutAfter = cut.bytes.size() - 20;
    FakeReply reset = cut;
    reset.reset = true;
    struct Case {
        FakeReply reply;
        std::int32_t kind;
        std::string message;
    };
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    const Case cases[] = {
        {{}, sqstatException::TransportFailed, "Empty reply from " + endpoint},
        {reset, sqstatException::TransportFailed, "Connection reset by peer"},
        {{"HTTP/1.1 403 Forbidden\r\n\r\n"},
         sqstatException::AccessDenied,
         "Access to squid statistic denied: HTTP/1.1 403 Forbidden"},
        {{cacheManagerReply("uri a b\n")},
         sqstatException::FormatChanged,
         "Warning!!! Please send bug report. active_requests format changed - 'uri a b'. "
         "squid/5.7. reqwatch-" REQWATCH_PROJECT_VERSION},
    };
    for (const auto& item : cases) {
        server.setReply(item.reply);
        const auto failure = fetchFailure(state, settingsFor(server));
        EXPECT_EQ(failure.kind, item.kind) << item.message;
        EXPECT_EQ(std::string(failure.what()), item.message);
        // After each failure the request count is zero, while the sample time and previous
        // connections stay those of the good fetch.
        EXPECT_EQ(state.requestCount, 0);
        EXPECT_EQ(state.sampleTime, goodTime);
        ASSERT_EQ(state.previous.size(), 1u);
        EXPECT_EQ(state.previous[0].peer, "10.0.0.1");
    }
    // A reply cut off mid-line loses only that line: the fetch succeeds.
    server.setReply(cut);
    EXPECT_STREQ(fetchFailure(state, settingsFor(server)).what(), "");
}

TEST(ActiveRequestsQuery, AnUnreachableProxyNamesHostAndPort) {
    // The port comes from a fake proxy that is destroyed at the end of this block, so nothing
    // listens on it when the fetch connects.
    int closedPort;
    {
        FakeCacheManager server;
        closedPort = server.port();
    }
    SampleState state;
    // Pre-sized so the test can see that a failed connect leaves the current list as it was.
    state.current.resize(2);
    const auto failure = fetchFailure(state, {"127.0.0.1", closedPort, ""});
    EXPECT_EQ(failure.kind, sqstatException::ConnectFailed);
    EXPECT_EQ(std::string(failure.what()),
              "Connection refused while connecting to 127.0.0.1:" + std::to_string(closedPort));
    EXPECT_EQ(state.current.size(), 2u);  // untouched when connecting failed
}

// Two samples whose status lines are read 1.5 s apart by the clock.
SampleInstant pinnedClock() {
    // Static, so the count carries across calls: the first call returns {1800000000, 5000000} and
    // the second {1800000001, 5001500}, one apart in the first field and 1500 apart in the second.
    static int calls = 0;
    return {1800000000 + calls, 5000000 + 1500 * calls++};
}

TEST(ActiveRequestsQuery, ACurrentSpeedIsMeasuredInMillisecondsBetweenSamples) {
    FakeCacheManager server;
    // Replaces the 19 characters covering both offset and size, growing each from 4096 to 104096,
    // exactly 100000 bytes more.
    const std::string grown = std::string(onePage).replace(onePage.find("4096, out.size 4096"), 19,
                                                           "104096, out.size 104096");
    server.setReplies({{cacheManagerReply(onePage)}, {cacheManagerReply(grown)}});
    SampleState state;
    FetchSettings settings = settingsFor(server);
    // Both fetches take their sample instants from pinnedClock, so the samples are 1500 apart by
    // its second field.
    settings.clock = &pinnedClock;
    fetchActiveRequests(state, settings);
    const auto second = fetchActiveRequests(state, settings);
    ASSERT_EQ(second.size(), 1u);
    const UrlEntry& request = second[0].urls[0];
    EXPECT_EQ(request.previousSize, 4096);
    // 100 000 bytes in 1.5 s; in whole seconds it would be 97.7 or 48.8 KB/s.
    EXPECT_EQ(request.currentSpeed, 66666);
    // 66666 / 1024 = 65.10, which is shown to one decimal in KB/s.
    EXPECT_EQ(formatSpeed(request.currentSpeed), "65.1 KB/s");
    // With a single request, the total current speed equals that request's speed.
    EXPECT_EQ(state.totalCurrentSpeed, request.currentSpeed);
}

}  // namespace
}  // namespace reqwatch

namespace reqwatch {
namespace {

// These are the two request forms byte for byte, without an Authorization line; the responders
// below compare whole requests against them.
const std::string legacyRequest = "GET cache_object://localhost/active_requests HTTP/1.0\n\r\n";
const std::string modernRequest = "GET /squid-internal-mgr/active_requests HTTP/1.0\n\r\n";

// A proxy that serves the page only for one of the two request forms.
testsupport::FakeCacheManager::Responder acceptingOnly(const std::string& accepted,
                                                       const std::string& refusal) {
    // Both strings are captured by value because the responder outlives this call. Any other
    // request, including one with an Authorization line, gets the refusal as a bare status line
    // with an empty header block.
    return [accepted, refusal](const std::string& request) {
        return testsupport::FakeReply{request == accepted ? cacheManagerReply(onePage)
                                                          : refusal + "\r\n\r\n"};
    };
}

TEST(ActiveRequestsQuery, FallsBackToTheLegacyUrlAndKeepsToIt) {
    FakeCacheManager server;
    // A 404 for the modern path makes the same fetch retry with the legacy form, and the state
    // then remembers the legacy form for later fetches.
    server.setResponder(acceptingOnly(legacyRequest, "HTTP/1.1 404 Not Found"));
    SampleState state;
    EXPECT_EQ(fetchActiveRequests(state, settingsFor(server)).size(), 1u);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{modernRequest, legacyRequest}));
    fetchActiveRequests(state, settingsFor(server));
    EXPECT_EQ(server.requests().size(), 3u);  // straight to the legacy URL
    EXPECT_EQ(server.requests()[2], legacyRequest);

    // The same proxy turns to the modern path only (a Squid 7 now): one
    // fallback, and the modern path comes first again.
    server.setResponder(acceptingOnly(modernRequest, "HTTP/1.1 400 Bad Request"));
    // The first of these gets a 400 for the legacy form, falls back to the modern form and
    // succeeds; the second goes straight to the modern form, which gives the six requests below.
    fetchActiveRequests(state, settingsFor(server));
    fetchActiveRequests(state, settingsFor(server));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{modernRequest, legacyRequest, legacyRequest, legacyRequest,
                                        modernRequest, modernRequest}));
}

TEST(ActiveRequestsQuery, BothFormsRefusedReportTheSecondStatusLine) {
    FakeCacheManager server;
    server.setResponder([](const std::string& request) {
        // The modern path gets a 404, which starts the fallback, and the legacy form then gets a
        // 401.
        return testsupport::FakeReply{request.find("squid-internal-mgr") != std::string::npos
                                          ? "HTTP/1.1 404 Not Found\r\n\r\n"
                                          : "HTTP/1.1 401 Unauthorized\r\n\r\n"};
    });
    SampleState state;
    const auto failure = fetchFailure(state, settingsFor(server, "wrong"));
    EXPECT_EQ(failure.kind, sqstatException::AccessDenied);
    // No "(no password given)" is added here because a password was set.
    EXPECT_STREQ(failure.what(), "Access to squid statistic denied: HTTP/1.1 401 Unauthorized");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1],
              "GET cache_object://localhost/active_requests HTTP/1.0\n"
              "Authorization: Basic YWRtaW46d3Jvbmc=\n\r\n");
}

TEST(ActiveRequestsQuery, ARefusedLoginIsToldAtOnceAndSaysWhenNoPasswordWasGiven) {
    // The proxy's 401 is what the user must see, not a refusal of the other
    // request form; without a password the message says that none was given.
    FakeCacheManager server;
    for (const std::string refusal :
         {"HTTP/1.1 401 Unauthorized", "HTTP/1.1 407 Proxy Authentication Required"}) {
        // Every request gets the refusal with a Server header, whichever form it uses.
        server.setResponder([refusal](const std::string&) {
            return testsupport::FakeReply{refusal + "\r\nServer: squid/7.6\r\n\r\n"};
        });
        for (const std::string pass : {"wrong", ""}) {
            SampleState state;
            const std::size_t before = server.requests().size();
            const auto failure = fetchFailure(state, settingsFor(server, pass));
            EXPECT_EQ(failure.kind, sqstatException::AccessDenied);
            EXPECT_EQ(std::string(failure.what()),
                      "Access to squid statistic denied: " + refusal +
                          (pass.empty() ? " (no password given)" : ""));
            // A 401 or 407 on the first request ends the fetch at once without trying the legacy
            // form, so each fetch adds exactly one request.
            ASSERT_EQ(server.requests().size(), before + 1) << "asked again after " << refusal;
            EXPECT_THAT(server.requests().back(), HasSubstr("/squid-internal-mgr/"));
        }
    }
}

// A reply in pieces, as a proxy writes a page: most of it comes after the
// status line has been read.
testsupport::FakeReply inPieces(const std::string& bytes) {
    testsupport::FakeReply reply{bytes};
    // Pieces of 256 bytes, 5 ms apart, keep most of the reply in flight when the status line
    // arrives. A fetcher that closed right after reading the status would leave unread data
    // behind.
    reply.chunkSize = 256;
    reply.chunkDelay = std::chrono::milliseconds(5);
    return reply;
}

TEST(ActiveRequestsQuery, ASquid7IsAskedOnceAFetchAndRefusalsAreReadToTheirEnd) {
    // The captured Squid 7.6 page answers the modern path: one request per
    // fetch, also in a new process (a new state), never the legacy URL that
    // Squid 7 refuses with a 400 in its log.
    FakeCacheManager server;
    const std::string page = testsupport::readFixture("squid-7.6-active_requests.txt");
    const std::string refused = testsupport::readFixture("squid-7.6-legacy-request-400.txt");
    server.setResponder([page, refused](const std::string& request) {
        return request == modernRequest ? testsupport::FakeReply{page} : inPieces(refused);
    });
    // The relay sits between fetcher and fake proxy and counts the connections made through it and
    // those ended with all data read; the settings are redirected to its port.
    testsupport::RecordingRelay relay(server.port());
    FetchSettings settings = settingsFor(server);
    settings.port = relay.port();
    for (int process = 0; process < 2; ++process) {
        SampleState state;
        const auto first = fetchActiveRequests(state, settings);
        // The fixture page parses to six connections carrying seven requests.
        EXPECT_EQ(first.size(), 6u);
        EXPECT_EQ(state.requestCount, 7);
    }
    // Both fresh states start with the modern path, so the legacy form is never sent.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{modernRequest, modernRequest}));

    // Refusals, of the request form and of the login: each is read to its
    // end before the connection closes, so that the proxy logs no aborted
    // request. The 400 page comes for the modern path from a proxy that
    // serves only the legacy URL.
    server.setResponder([page, refused](const std::string& request) {
        // A request carrying a password is refused with a 3000-byte body sent in pieces, to check
        // that a refused login is also read to its end.
        if (request.find("Authorization") != std::string::npos) {
            return inPieces("HTTP/1.1 401 Unauthorized\r\nContent-Length: 3000\r\n\r\n" +
                            std::string(3000, 'x'));
        }
        return request == legacyRequest ? testsupport::FakeReply{page} : inPieces(refused);
    });
    SampleState state;
    EXPECT_EQ(fetchActiveRequests(state, settings).size(), 6u);
    settings.pass = "wrong";
    EXPECT_EQ(fetchFailure(state, settings).kind, sqstatException::AccessDenied);
    ASSERT_TRUE(relay.waitUntilIdle(std::chrono::seconds(5)));
    // Five connections: two from the loop above, two for the 400 followed by the legacy fallback,
    // and one for the refused login, which is not retried.
    EXPECT_EQ(relay.connectionCount(), 5u);
    EXPECT_EQ(relay.completedCount(), 5u) << "a connection ended with unread data";
}

TEST(ActiveRequestsQuery, AFetchPastItsTimeLimitFailsNamingTheProxy) {
    FakeCacheManager server;
    FakeReply silent;
    silent.hang = true;  // accepts, reads the request, never answers
    server.setReply(silent);
    FetchSettings settings = settingsFor(server);
    // The limit is one second, which the message states in whole seconds.
    settings.timeoutMilliseconds = 1000;
    SampleState state;
    const auto started = std::chrono::steady_clock::now();
    const auto failure = fetchFailure(state, settings);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failure.kind, sqstatException::TransportFailed);
    EXPECT_EQ(std::string(failure.what()),
              "Timed out after 1 s waiting for 127.0.0.1:" + std::to_string(server.port()));
    // The wait lasts at least the limit and ends well before three times it.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace reqwatch
