/*
 * Tests the asynchronous host resolver against a fake name service that holds each call until the
 * test releases it, plus a settable clock. A lookup answers with the address at once, queues it
 * for a pool of workers, and later answers with the name while `generation` counts the names that
 * arrived. The tests cover lazy pool start, deduplication, the retry delay for addresses without a
 * name, the pool-size limit, `awaitAnswers` deadlines and stops, and destruction mid-lookup. Two
 * tests cover the real system lookup and name shortening.
 */
#include "resolver/host_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "resolver/host_name.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;

// A name service whose answers the test releases one by one.
struct GatedNameService {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    int released = 0;

    std::string lookup(const std::string& address) {
        std::unique_lock<std::mutex> guard(lock);
        const int call = ++calls;
        changed.notify_all();
        changed.wait(guard, [&] { return released >= call; });
        return address == "10.0.0.9" ? address : "host-" + address + ".example.org";
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        ++released;
        changed.notify_all();
    }
    void waitForCalls(int count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return calls >= count; });
    }
    int callCount() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// Polls until the resolver answers `expected` for the address.
bool eventuallyAnswers(HostResolver& resolver, const std::string& address,
                       const std::string& expected) {
    // Polls up to 500 times, 2 ms apart, roughly one second, because the name reaches the cache
    // from a worker thread.
    for (int i = 0; i < 500; ++i) {
        if (resolver.lookup(address) == expected) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Member order matters: `service` and `now` are set up before `resolver`, which captures both. The
// clock lambda captures `this`, so a `GatedResolver` must stay where it was built. The service is
// shared so it can outlive the resolver.
struct GatedResolver {
    std::shared_ptr<GatedNameService> service = std::make_shared<GatedNameService>();
    std::chrono::steady_clock::time_point now{};  // the resolver's clock
    std::unique_ptr<HostResolver> resolver = std::make_unique<HostResolver>(
        [service = service](const std::string& address) { return service->lookup(address); },
        [this] { return now; });
};

// A resolver built with only a lookup function reports no method and no threads until the first
// `lookup` starts the pool.
TEST(HostResolver, StartsItsPoolOnTheFirstLookup) {
    HostResolver resolver([](const std::string& address) { return address; });
    EXPECT_EQ(resolver.methodName(), "NONE");
    EXPECT_EQ(resolver.threadCount(), 0);
    EXPECT_EQ(resolver.resolveModeName(), "ASYNC");
    resolver.lookup("10.0.0.1");
    EXPECT_EQ(resolver.methodName(), "GETNAMEINFO");
    EXPECT_EQ(resolver.threadCount(), HostResolver::poolSize);
}

TEST(HostResolver, AnswersWithTheAddressUntilTheNameIsKnown) {
    GatedResolver gated;
    auto& resolver = *gated.resolver;
    auto& service = *gated.service;

    // New, then queued: the address, and a single queue entry.
    EXPECT_EQ(resolver.lookup("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(resolver.lookup("10.0.0.1"), "10.0.0.1");
    service.waitForCalls(1);
    // In flight: still the address, not queued again.
    EXPECT_EQ(resolver.lookup("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(resolver.generation(), 0u);
    service.release();
    EXPECT_TRUE(eventuallyAnswers(resolver, "10.0.0.1", "host-10.0.0.1.example.org"));
    // `generation` goes from 0 to 1 only when a real name arrives, so whatever shows names can
    // tell it needs redrawing.
    EXPECT_EQ(resolver.generation(), 1u);  // what shows the names is out of date
    EXPECT_EQ(service.callCount(), 1);
}

TEST(HostResolver, AnAddressWithoutANameIsAskedForAgainAfterAMinuteOnly) {
    GatedResolver gated;
    auto& resolver = *gated.resolver;
    auto& service = *gated.service;
    EXPECT_EQ(resolver.lookup("10.0.0.9"), "10.0.0.9");
    service.waitForCalls(1);
    service.release();
    EXPECT_TRUE(resolver.awaitAnswers({"10.0.0.9"}, std::chrono::steady_clock::now() + 5s));
    // An answer equal to the address is not a name, so `generation` stays at 0.
    EXPECT_EQ(resolver.generation(), 0u);  // no name came
    // The clock is moved to one second short of `retryAfter`. The five lookups and the 20 ms sleep
    // give the workers a chance to ask again, and `callCount` must stay at 1.
    gated.now += HostResolver::retryAfter - 1s;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(resolver.lookup("10.0.0.9"), "10.0.0.9");
    }
    // A deadline of now still returns true, because nothing for that address is pending.
    EXPECT_TRUE(resolver.awaitAnswers({"10.0.0.9"}, std::chrono::steady_clock::now()));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(service.callCount(), 1);
    gated.now += 1s;
    EXPECT_EQ(resolver.lookup("10.0.0.9"), "10.0.0.9");
    service.waitForCalls(2);  // asked again
    service.release();
    EXPECT_TRUE(resolver.awaitAnswers({"10.0.0.9"}, std::chrono::steady_clock::now() + 5s));
}

TEST(HostResolver, SixteenLookupsRunAtOnce) {
    GatedResolver gated;
    auto& service = *gated.service;
    // The test queues `poolSize` + 4 addresses while none is answered. Exactly `poolSize` calls
    // must be in flight after 20 ms, and the last address is answered only once earlier calls free
    // a worker.
    for (int i = 0; i < HostResolver::poolSize + 4; ++i) {
        gated.resolver->lookup("10.0.1." + std::to_string(i));
    }
    service.waitForCalls(HostResolver::poolSize);  // none answered yet
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(service.callCount(), HostResolver::poolSize);
    for (int i = 0; i < HostResolver::poolSize + 4; ++i) {
        service.release();
    }
    EXPECT_TRUE(gated.resolver->awaitAnswers({"10.0.1.19"}, std::chrono::steady_clock::now() + 5s));
}

TEST(HostResolver, AwaitAnswersEndsWithTheLastAnswerTheDeadlineOrAStop) {
    GatedResolver gated;
    auto& resolver = *gated.resolver;
    auto& service = *gated.service;
    const std::vector<std::string_view> addresses{"10.0.2.1", "10.0.2.2", "10.0.2.3"};
    // The releaser waits until all three calls are in flight before answering them, so
    // `awaitAnswers` must wait for the last one, not return at the first.
    std::thread releaser([&service] {
        service.waitForCalls(3);
        for (int i = 0; i < 3; ++i) {
            service.release();
        }
    });
    EXPECT_TRUE(resolver.awaitAnswers(addresses, std::chrono::steady_clock::now() + 10s));
    releaser.join();
    EXPECT_EQ(resolver.lookup("10.0.2.2"), "host-10.0.2.2.example.org");

    // A name service that does not answer: the deadline ends the wait.
    const std::vector<std::string_view> silent{"10.0.3.1", "10.0.3.2"};
    auto started = std::chrono::steady_clock::now();
    // The silent addresses are never released during either wait, so the first wait must end at
    // its 200 ms deadline, within 1 s.
    EXPECT_FALSE(resolver.awaitAnswers(silent, started + 200ms));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1s);
    // And a stop ends it long before the deadline.
    std::atomic<bool> stop{false};
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    started = std::chrono::steady_clock::now();
    // The third argument is polled as a stop condition. Setting it after 100 ms ends a wait that
    // has a 30 s deadline in under 1 s.
    EXPECT_FALSE(resolver.awaitAnswers(silent, started + 30s, [&stop] { return stop.load(); }));
    took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_LT(took, 1s);
    // Answers after the waits had ended reach the cache all the same.
    service.release();
    service.release();
    EXPECT_TRUE(eventuallyAnswers(resolver, "10.0.3.2", "host-10.0.3.2.example.org"));
}

TEST(HostResolver, DestroyingWhileALookupIsInFlightIsSafe) {
    GatedResolver gated;
    // A copy of the shared service keeps it alive after the resolver is reset, so the two blocked
    // calls can be released and finish.
    auto service = gated.service;
    gated.resolver->lookup("10.0.0.1");
    gated.resolver->lookup("10.0.0.2");
    service->waitForCalls(2);
    // Only `reset` returning while both calls are blocked shows the destructor does not wait for
    // the workers.
    gated.resolver.reset();  // must not wait for the slow name service
    service->release();
    service->release();
    std::this_thread::sleep_for(20ms);  // the pool carries on with its own state
}

TEST(HostResolver, RealLookupsUseTheHostsFileAndLeaveOtherTextsAlone) {
    // 127.0.0.1 is named in /etc/hosts, so no name server is asked; texts
    // that are no address are never asked for at all.
    EXPECT_EQ(HostResolver::resolveAddress("127.0.0.1"), "localhost");
    // Texts that are not a well-formed address, such as an unclosed bracket, a host name, an empty
    // string or an octet over 255, come back unchanged.
    for (const std::string text : {"[::1", "[]", "proxy.example.org", "", "10.0.0.256", "other"}) {
        EXPECT_EQ(HostResolver::resolveAddress(text), text);
    }
}

TEST(ShortenHostName, CutsAtTheFirstDotButKeepsDottedAddresses) {
    const std::pair<std::string, std::string> cases[] = {
        {"ws10.office.example.org", "ws10"},
        {"10.0.0.1", "10.0.0.1"},
        {"localhost", "localhost"},
        {"host.", "host"},
        {".hidden", ""},
        {"10.1", "10"},
        {"::1", "::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]"},
        {"[ws.example.org]", "[ws"},
    };
    // The text is cut at the first dot unless it is a dotted IPv4 address or contains a colon.
    // "10.1" is not a full address, so it becomes "10", and a bracketed name without a colon is
    // cut like any other ("[ws").
    for (const auto& [name, expected] : cases) {
        std::string text = name;
        shortenHostName(text);
        EXPECT_EQ(text, expected) << name;
    }
}

}  // namespace
}  // namespace reqwatch
