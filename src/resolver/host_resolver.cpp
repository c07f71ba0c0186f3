#include "resolver/host_resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#if defined(__SANITIZE_THREAD__)
// glibc's resolver keeps the configuration of every thread's resolver state
// in a list it guards with a lock of its own, which the thread sanitizer
// cannot see: the list's growth, when several lookups start at once, is no
// race.
extern "C" const char* __tsan_default_suppressions() {
    return "race:__libc_dynarray_emplace_enlarge\n";
}
#endif

namespace reqwatch {

// Everything the pool touches. Each thread holds its own reference, so the
// state stays valid while a lookup is in flight after the resolver is gone.
struct HostResolver::SharedState {
    SharedState(LookupFunction function, std::function<Clock::time_point()> clock)
        : lookupFunction(std::move(function)), now(std::move(clock)) {}

    // One wait of awaitAnswers: how many of its addresses have no answer yet.
    struct Waiter {
        std::size_t remaining = 0;
    };
    enum class Answer { Queued, InFlight, Named, Nameless };
    struct Entry {
        Answer answer = Answer::Queued;
        std::string name;
        Clock::time_point answeredAt{};
        std::vector<Waiter*> waiters;  // only while queued or in flight

        bool pending() const { return answer == Answer::Queued || answer == Answer::InFlight; }
    };

    // The entry of an address, queued anew when it has none or its "no
    // name" has expired; null when the cache is full of lookups in flight
    // or there is no thread to ask. Under the lock.
    Entry* entryFor(const std::string& address, bool& queuedNow);
    void forgetAnswers();

    const LookupFunction lookupFunction;
    const std::function<Clock::time_point()> now;
    std::once_flag started;
    std::mutex lock;
    std::condition_variable work;      // the pool waits here for addresses
    std::condition_variable answered;  // awaitAnswers waits here
    std::unordered_map<std::string, Entry> cache;
    std::deque<std::string> queue;  // addresses whose entry is Queued
    std::int32_t threads = 0;       // started
    bool closing = false;           // the resolver is gone: the pool ends
    std::atomic<std::uint64_t> names{0};
};

namespace {

constexpr std::chrono::milliseconds stopCheckStep{10};

void poolThread(std::shared_ptr<HostResolver::SharedState> shared) {
    using Answer = HostResolver::SharedState::Answer;
    auto& state = *shared;
    std::unique_lock<std::mutex> guard(state.lock);
    for (;;) {
        state.work.wait(guard, [&state] { return !state.queue.empty() || state.closing; });
        if (state.closing) {
            return;
        }
        std::string address = std::move(state.queue.front());
        state.queue.pop_front();
        // Entries in flight are never forgotten, so the reference stays valid
        // while the lock is let go.
        auto& entry = state.cache.at(address);
        entry.answer = Answer::InFlight;
        guard.unlock();
        std::string name = state.lookupFunction(address);
        guard.lock();
        if (!name.empty() && name != address) {
            entry.answer = Answer::Named;
            entry.name = std::move(name);
            state.names.fetch_add(1);
        } else {
            entry.answer = Answer::Nameless;
            entry.answeredAt = state.now();
        }
        for (auto* waiter : entry.waiters) {
            --waiter->remaining;
        }
        if (!entry.waiters.empty()) {
            entry.waiters.clear();
            state.answered.notify_all();
        }
    }
}

bool isPrintableName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

}  // namespace

void HostResolver::SharedState::forgetAnswers() {
    for (auto entry = cache.begin(); entry != cache.end();) {
        entry = entry->second.pending() ? std::next(entry) : cache.erase(entry);
    }
}

HostResolver::SharedState::Entry* HostResolver::SharedState::entryFor(const std::string& address,
                                                                      bool& queuedNow) {
    auto found = cache.find(address);
    if (found == cache.end()) {
        if (threads == 0) {
            return nullptr;
        }
        if (cache.size() >= cacheLimit) {
            forgetAnswers();
            if (cache.size() >= cacheLimit) {
                return nullptr;
            }
        }
        found = cache.emplace(address, Entry{}).first;
    } else if (found->second.answer != Answer::Nameless ||
               now() - found->second.answeredAt < HostResolver::retryAfter) {
        return &found->second;
    }
    found->second.answer = Answer::Queued;
    queue.push_back(address);
    queuedNow = true;
    return &found->second;
}

HostResolver::HostResolver() : HostResolver(&HostResolver::resolveAddress) {}

HostResolver::HostResolver(LookupFunction lookupFunction, std::function<Clock::time_point()> now)
    : shared_(std::make_shared<SharedState>(
          std::move(lookupFunction), now ? std::move(now) : [] { return Clock::now(); })) {}

HostResolver::~HostResolver() {
    close();
}

HostResolver& HostResolver::operator=(HostResolver&& other) noexcept {
    if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

void HostResolver::close() noexcept {
    if (!shared_) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->closing = true;
        shared_->queue.clear();
    }
    shared_->work.notify_all();
}

void HostResolver::startWorkers() {
    auto& state = *shared_;
    std::call_once(state.started, [this, &state] {
        // The pool's threads take no signal: the program's own threads
        // handle them.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::int32_t started = 0;
        for (; started < poolSize; ++started) {
            try {
                std::thread(poolThread, shared_).detach();
            } catch (const std::system_error&) {
                break;  // as many as could be made
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::lock_guard<std::mutex> guard(state.lock);
        state.threads = started;
    });
}

std::string HostResolver::lookup(const std::string& address) {
    startWorkers();
    auto& state = *shared_;
    bool queuedNow = false;
    std::string answer;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        const auto* entry = state.entryFor(address, queuedNow);
        answer =
            entry != nullptr && entry->answer == SharedState::Answer::Named ? entry->name : address;
    }
    if (queuedNow) {
        state.work.notify_one();
    }
    return answer;
}

bool HostResolver::awaitAnswers(const std::vector<std::string_view>& addresses,
                                Clock::time_point deadline, const std::function<bool()>& stopped) {
    startWorkers();
    auto& state = *shared_;
    SharedState::Waiter waiter;
    std::vector<std::size_t> awaited;  // of `addresses`
    std::unique_lock<std::mutex> guard(state.lock);
    bool queuedAny = false;
    bool unanswerable = false;
    std::string address;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        address.assign(addresses[i]);
        bool queuedNow = false;
        auto* entry = state.entryFor(address, queuedNow);
        queuedAny = queuedAny || queuedNow;
        if (entry == nullptr) {
            unanswerable = true;
        } else if (entry->pending()) {
            entry->waiters.push_back(&waiter);
            awaited.push_back(i);
            ++waiter.remaining;
        }
    }
    if (queuedAny) {
        state.work.notify_all();
    }
    while (waiter.remaining > 0) {
        if ((stopped && stopped()) || Clock::now() >= deadline) {
            break;
        }
        state.answered.wait_until(guard, std::min(deadline, Clock::now() + stopCheckStep));
    }
    if (waiter.remaining > 0) {
        // Answers still to come no longer concern this wait. Found again by
        // address: an entry answered meanwhile may have been forgotten.
        for (const std::size_t i : awaited) {
            address.assign(addresses[i]);
            const auto found = state.cache.find(address);
            if (found != state.cache.end()) {
                auto& waiters = found->second.waiters;
                waiters.erase(std::remove(waiters.begin(), waiters.end(), &waiter), waiters.end());
            }
        }
        return false;
    }
    return !unanswerable;
}

std::uint64_t HostResolver::generation() const {
    return shared_->names.load();
}

std::string HostResolver::resolveModeName() const {
    return "ASYNC";
}

std::string HostResolver::methodName() const {
    return threadCount() > 0 ? "GETNAMEINFO" : "NONE";
}

std::int32_t HostResolver::threadCount() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->threads;
}

std::string HostResolver::resolveAddress(const std::string& address) {
    // The page gives IPv6 clients in brackets.
    std::string numeric = address;
    if (numeric.size() > 2 && numeric.front() == '[' && numeric.back() == ']') {
        numeric = numeric.substr(1, numeric.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;  // an address only: never a forward lookup
    addrinfo* parsed = nullptr;
    if (numeric.empty() || getaddrinfo(numeric.c_str(), nullptr, &hints, &parsed) != 0) {
        return address;
    }
    char host[NI_MAXHOST] = {};
    // The whole name: the domain is stripped for the display when asked
    // (NI_NOFQDN would look the machine's own name up first, under a lock
    // that every lookup waits on, however slow the name service is).
    const int failure = getnameinfo(parsed->ai_addr, parsed->ai_addrlen, host, sizeof host, nullptr,
                                    0, NI_NAMEREQD);
    freeaddrinfo(parsed);
    if (failure != 0) {
        return address;
    }
    std::string name(host);
    // A name with blanks or control bytes (a hostile PTR record) must never
    // reach the terminal.
    return isPrintableName(name) ? name : address;
}

}  // namespace reqwatch
