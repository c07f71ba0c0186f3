/*
 * Runs RefreshThread against a live Screen and checks what each sample leaves in the screen's
 * fields and on the grid. Most tests hand the thread a function it calls for each sample, with the
 * sample state, the fetch settings and a cancel signal; one builds the thread without one so it
 * reaches a fake server over a socket. The test thread reads shared state only under screen.lock,
 * polling through eventually(), and each test ends with stop(), which is expected to return true.
 * Covered are the first sample coming at once, failures shown while the last good sample stays,
 * how the timeout setting is converted, pausing and a changed interval, stopping during a hanging
 * fetch and an unexpected exception ending the run.
 */
#include "screen/refresh_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "cachemgr/active_requests_query.h"
#include "screen/grid_surface.h"
#include "screen/screen.h"
#include "screen_fixtures.h"
#include "support/fake_cache_manager.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RefreshThreadTest : public ::testing::Test {
  protected:
    // No clock is passed here; options and grid are declared before screen so they exist when it
    // is built.
    RefreshThreadTest() : grid(100, 30), screen(options, grid) {
        options.resolver = quietResolver();
    }

    // Polls the screen until the predicate holds (under the lock) or 5 s pass.
    bool eventually(const std::function<bool()>& predicate) {
        // 500 tries 10 ms apart: about 5 s in all.
        for (int i = 0; i < 500; ++i) {
            {
                // The predicate runs under the lock, which is dropped during the sleep so the
                // refresh thread can publish and draw.
                std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
                if (predicate()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Options options;
    GridSurface grid;
    Screen screen;
};

TEST_F(RefreshThreadTest, HandsEachSampleOverAndShowsFailuresUntilTheNextGoodOne) {
    // Atomics, because the fetch function runs on the refresh thread while the test reads and sets
    // these.
    std::atomic<int> calls{0};
    std::atomic<bool> failing{false};
    // A 1 s interval lets the good, failing and good-again samples all arrive within the polls.
    options.refreshInterval = 1;
    RefreshThread refresh({&screen, &options},
                          [&](SampleState& state, const FetchSettings& settings,
                              const CancelSignal*) -> ConnectionList {
                              // Each sample the thread takes calls this function once, so calls
                              // counts the fetches.
                              ++calls;
                              EXPECT_EQ(settings.host, "127.0.0.1");
                              if (failing) {
                                  // The message holds a newline, yet row 0 later shows "Connection
                                  // refused while connecting" on one line.
                                  throw sqstatException("Connection refused\nwhile connecting",
                                                        sqstatException::ConnectFailed);
                              }
                              // Values written into SampleState reach the screen, as the
                              // requestCount check shows.
                              state.requestCount = 4;
                              state.totalAverageSpeed = 2048;
                              return twoClients();
                          });
    refresh.start();
    // The first sample comes at once, without a wait.
    ASSERT_TRUE(eventually([&] { return screen.connections.size() == 2; }));
    EXPECT_EQ(screen.requestCount, 4);
    // Waits for the drawn grid as well as the data: row 3 shows the first client.
    ASSERT_TRUE(
        eventually([&] { return grid.row(3).find("Host: 10.0.0.1") != std::string::npos; }));

    failing = true;
    ASSERT_TRUE(eventually([&] { return !screen.errorText.empty(); }));
    EXPECT_EQ(screen.connections.size(), 2u);  // the last good sample stays
    EXPECT_TRUE(eventually([&] {
        return grid.row(0).find("Connection refused while connecting") != std::string::npos;
    }));
    failing = false;
    EXPECT_TRUE(eventually([&] { return screen.errorText.empty(); }));
    EXPECT_TRUE(refresh.stop());
    // At least one good, one failing and one good-again fetch.
    EXPECT_GE(calls.load(), 3);
}

// options.timeout in seconds becomes the fetch's limit in milliseconds: 0 stays 0 (no limit), -1
// takes defaultTimeoutMilliseconds and 5 becomes 5000.
TEST_F(RefreshThreadTest, ATimeoutOfZeroIsNoLimitOnTheLiveScreenToo) {
    struct Case {
        std::int32_t timeout;       // as the options hold it
        std::int64_t milliseconds;  // the fetch's limit
    };
    for (const Case item :
         {Case{0, 0}, Case{-1, RefreshThread::defaultTimeoutMilliseconds}, Case{5, 5000}}) {
        options.timeout = item.timeout;
        // -2 marks that no fetch has run yet.
        std::atomic<std::int64_t> limit{-2};
        // A new RefreshThread for each case, stopped before the next one starts.
        RefreshThread refresh({&screen, &options},
                              [&](SampleState&, const FetchSettings& settings,
                                  const CancelSignal*) -> ConnectionList {
                                  limit = settings.timeoutMilliseconds;
                                  return {};
                              });
        refresh.start();
        ASSERT_TRUE(eventually([&] { return limit != -2; }));
        EXPECT_TRUE(refresh.stop());
        EXPECT_EQ(limit.load(), item.milliseconds) << item.timeout;
    }
}

TEST_F(RefreshThreadTest, NoFetchWhileRefreshingIsOffAndANewIntervalCountsAtOnce) {
    std::atomic<int> calls{0};
    // Left at 3600, the second fetch would wait an hour; setting 1 under the lock must cut the
    // running wait short.
    options.refreshInterval = 3600;
    RefreshThread refresh({&screen, &options},
                          [&](SampleState&, const FetchSettings&, const CancelSignal*) {
                              ++calls;
                              return ConnectionList{};
                          });
    refresh.start();
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        options.refreshInterval = 1;  // ends the hour-long wait within a second
    }
    ASSERT_TRUE(eventually([&] { return calls >= 2; }));
    {
        std::lock_guard<ErrorCheckingMutex> guard(screen.lock);
        // With refreshing off, no further fetch may start.
        options.refreshing = false;
    }
    // 1100 ms lets a fetch already due finish first; then more than two 1 s intervals pass with
    // the count unchanged.
    std::this_thread::sleep_for(1100ms);
    const int paused = calls;
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(calls.load(), paused);
    EXPECT_TRUE(refresh.stop());
}

TEST_F(RefreshThreadTest, StopsPromptlyInsideAFetchThatNeverEnds) {
    testsupport::FakeCacheManager server;
    testsupport::FakeReply reply;
    // The fake server sends only a status line and then hangs, so the fetch blocks reading the
    // rest of the reply.
    reply.bytes = "HTTP/1.1 200 OK\r\n";
    reply.hang = true;
    server.setReply(reply);
    options.port = server.port();
    options.hostnameLookups = false;
    // No fetch function: the thread does its own fetch against the fake server's port.
    RefreshThread refresh({&screen, &options});
    refresh.start();
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
    // 100 ms more so the fetch is waiting on the reply when stop is called.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(refresh.stop());
    // stop must end the hanging fetch within 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // try_lock on this thread shows the refresh thread did not keep the lock while stopping.
    EXPECT_TRUE(screen.lock.try_lock());  // not left held
    screen.lock.unlock();
}

TEST_F(RefreshThreadTest, AnUnexpectedFailureEndsTheRun) {
    // A throw other than sqstatException sets quitRequested and puts its what() text in
    // fatalError; stop still returns true.
    RefreshThread refresh(
        {&screen, &options},
        [](SampleState&, const FetchSettings&, const CancelSignal*) -> ConnectionList {
            throw std::runtime_error("out of something");
        });
    refresh.start();
    ASSERT_TRUE(eventually([&] { return screen.quitRequested; }));
    EXPECT_EQ(screen.fatalError, "out of something");
    EXPECT_TRUE(refresh.stop());
}

}  // namespace
}  // namespace reqwatch
