// Reverse lookups of client addresses, never on the caller's time: a lookup
// answers at once from a cache, or with the address itself while a pool of
// background threads asks the system's resolver. A run that may wait for
// names (the once-only run) waits for them with a deadline of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace reqwatch {

class HostResolver {
  public:
    // The function that performs one blocking reverse lookup; the address
    // itself when there is no name.
    using LookupFunction = std::function<std::string(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    // The threads that ask the system's resolver, each one lookup at a time.
    static constexpr std::int32_t poolSize = 16;
    // An address without a name is not asked for again within this time.
    static constexpr std::chrono::seconds retryAfter{60};
    // At most this many addresses are remembered; past it, the answers kept
    // are forgotten (those in flight stay).
    static constexpr std::size_t cacheLimit = 65536;

    HostResolver();
    // `now` stands in for the steady clock in tests.
    explicit HostResolver(LookupFunction lookupFunction,
                          std::function<Clock::time_point()> now = {});
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;
    // A resolver moved from is only assigned to or destroyed; assigning
    // gives up the pool of the resolver assigned to, as destroying does.
    HostResolver(HostResolver&& other) noexcept = default;
    HostResolver& operator=(HostResolver&& other) noexcept;
    // Never waits for the pool: its threads drop the lookups still queued,
    // end after the one they are in, and keep the state they share with the
    // resolver alive until then, so that a lookup stuck in the system's
    // resolver does not hold up the end of the program.
    ~HostResolver();

    // Starts the pool, with every signal blocked in its threads; the first
    // lookup starts it too. Without threads (none could be made) lookups
    // answer with the address.
    void startWorkers();

    // The name to show for an address now: the cached name, else the
    // address, and the address is queued for the pool unless it is queued
    // already or it had no name less than `retryAfter` ago. Never blocks on
    // the name service.
    std::string lookup(const std::string& address);

    // Queues the addresses that have no answer yet, in order, and waits
    // until each has one, until `deadline`, or until `stopped` says so
    // (asked every few milliseconds). True when every address has its
    // answer.
    bool awaitAnswers(const std::vector<std::string_view>& addresses, Clock::time_point deadline,
                      const std::function<bool()>& stopped = {});

    // Counts the names that arrived: what is drawn from the names is out of
    // date when it changed.
    std::uint64_t generation() const;

    std::string resolveModeName() const;
    std::string methodName() const;
    std::int32_t threadCount() const;

    // One blocking reverse lookup with getnameinfo, of an IPv4 or an IPv6
    // address; the address itself when it is neither, has no name, or the
    // name is not printable.
    static std::string resolveAddress(const std::string& address);

    struct SharedState;

  private:
    void close() noexcept;

    std::shared_ptr<SharedState> shared_;
};

}  // namespace reqwatch
