// Clients that try to wear the exporter down, against the real executable:
// slowloris (headers that never end, or that trickle in), a header of a
// megabyte, a burst of 2 000 connections, and requests with control bytes
// or broken UTF-8. The scrapes go on through all of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"
#include "support/fake_cache_manager.h"
#include "support/page_text.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::cacheManagerReply;
using testsupport::ExporterProcess;
using testsupport::FakeCacheManager;
using testsupport::httpRequest;
using testsupport::requestBlock;
using Clock = std::chrono::steady_clock;

// A connection of the test's own, closed when it goes.
class Socket {
  public:
    explicit Socket(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Whether the exporter has closed it: the end of the stream, or a reset.
    bool closedByPeer(std::chrono::milliseconds wait = 0ms) const {
        pollfd item{fd_, POLLIN, 0};
        if (poll(&item, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        char byte;
        const ssize_t count = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return count == 0 || (count < 0 && errno != EAGAIN);
    }
    // What comes until the exporter closes, or `limit` passes.
    std::string readAll(std::chrono::milliseconds limit = 5000ms) const {
        std::string text;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd item{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count())) <= 0) {
                return text;
            }
            char buffer[4096];
            const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// The resident memory of a process, in KiB.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The status of a raw request's answer, 0 for none.
int statusOf(const std::string& reply) {
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) {
        return 0;
    }
    return std::stoi(reply.substr(9, 3));
}

class HostileClients : public ::testing::Test {
  protected:
    HostileClients() {
        proxy.setReply({cacheManagerReply(
            requestBlock("0x1", "10.0.0.1:4000", "http://a/big", "100000", "75.0", "alice"))});
    }
    ExporterProcess start() { return ExporterProcess({"-n", "-h", proxyAddress()}); }
    std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(proxy.port()); }
    static int scrape(ExporterProcess& exporter) {
        return httpRequest(exporter.url("/metrics")).status;
    }

    FakeCacheManager proxy;
};

TEST_F(HostileClients, SlowlorisIsClosedWhetherSilentOrTrickling) {
    ExporterProcess exporter = start();
    // One sends the start of its headers and says nothing more; the other
    // sends a byte every half second, never an idle moment, never an end.
    const auto started = Clock::now();
    auto silent = std::async(std::launch::async, [&] {
        Socket socket(exporter.port());
        socket.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        const bool closed = socket.closedByPeer(20s);
        return closed ? Clock::now() - started : Clock::duration::max();
    });
    auto trickling = std::async(std::launch::async, [&] {
        Socket socket(exporter.port());
        socket.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        while (Clock::now() - started < 20s) {
            if (socket.closedByPeer(500ms) || !socket.send("a")) {
                return Clock::now() - started;
            }
        }
        return Clock::duration::max();
    });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(scrape(exporter), 200) << "a scrape beside them";
    const auto silentFor = silent.get();
    const auto tricklingFor = trickling.get();
    // Idle time 5 s; the request's deadline 10 s (checked every quarter of
    // a second); room for a loaded machine.
    EXPECT_GE(silentFor, 4s);
    EXPECT_LE(silentFor, 8s);
    EXPECT_GE(tricklingFor, 9500ms);
    EXPECT_LE(tricklingFor, 13s);
    EXPECT_EQ(scrape(exporter), 200);
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

TEST_F(HostileClients, AHeaderOfAMegabyteIsRefusedNotBuffered) {
    ExporterProcess exporter = start();
    ASSERT_EQ(scrape(exporter), 200);
    const long before = residentKb(exporter.pid());
    Socket socket(exporter.port());
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(1024 * 1024, 'a') +
        "\r\n\r\n";
    // Sent without blocking until the exporter answers or stops reading.
    fcntl(socket.fd(), F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    const auto deadline = Clock::now() + 10s;
    while (sent < request.size() && Clock::now() < deadline) {
        pollfd item{socket.fd(), POLLIN | POLLOUT, 0};
        poll(&item, 1, 100);
        if ((item.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            break;
        }
        const ssize_t count =
            ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno != EAGAIN) {
            break;
        }
        sent += count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    fcntl(socket.fd(), F_SETFL, 0);
    const std::string reply = socket.readAll();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 431 ")) << "after " << sent << " bytes sent";
    // The exporter kept its request memory of 36 KiB, not the megabyte
    // (which the kernel's buffers on loopback may take whole).
    EXPECT_LT(residentKb(exporter.pid()) - before, 512);
    EXPECT_EQ(scrape(exporter), 200);
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

// The sockets a process has open.
std::size_t openSockets(pid_t pid) {
    std::size_t count = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        count += !error && target.string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return count;
}

TEST_F(HostileClients, ABurstOfTwoThousandConnectionsLeavesMemoryBoundedAndTheNextScrapeServed) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2100 && limit.rlim_max >= 2100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2100) {
        GTEST_SKIP() << "this process may not open 2 000 connections";
    }
    ExporterProcess exporter = start();
    ASSERT_EQ(scrape(exporter), 200);
    const long before = residentKb(exporter.pid());
    // Two bursts: memory is bounded while they last, and the second leaves
    // no more behind than the first.
    std::vector<long> during;
    std::vector<long> after;
    for (int round = 0; round < 2; ++round) {
        std::vector<Socket> burst;
        for (int i = 0; i < 2000; ++i) {
            burst.emplace_back(exporter.port());
            // Each sends half its request memory of headers, never the end.
            if (burst.back().connected()) {
                burst.back().send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                                  std::string(16 * 1024, 'a'));
            }
        }
        std::this_thread::sleep_for(1s);
        during.push_back(residentKb(exporter.pid()));
        // The connection limit: those over it were closed at once.
        const std::size_t held = openSockets(exporter.pid());
        EXPECT_LE(held, 1000u + 8u);
        EXPECT_GE(held, 1000u);
        // A scrape now takes the place of the connection that has waited
        // longest for its request.
        auto started = Clock::now();
        EXPECT_EQ(scrape(exporter), 200);
        EXPECT_LT(Clock::now() - started, 2s);
        std::size_t closed = 0;
        for (const auto& socket : burst) {
            closed += socket.closedByPeer() ? 1 : 0;
        }
        EXPECT_GE(closed, 1001u);
        burst.clear();
        std::this_thread::sleep_for(500ms);
        started = Clock::now();
        EXPECT_EQ(scrape(exporter), 200);
        EXPECT_LT(Clock::now() - started, 2s);
        after.push_back(residentKb(exporter.pid()));
    }
    std::cout << "resident memory: " << before << " KiB before; bursts: " << during[0] << " and "
              << during[1] << " KiB with 1000 connections held, " << after[0] << " and " << after[1]
              << " KiB after\n";
    // The memory is measured in the regular build only: a sanitizer adds
    // its own for every thread and allocation, and keeps freed memory in
    // quarantine for a while.
    if (!REQWATCH_SANITIZED) {
        // A thousand connections at most, each within its 36 KiB of request
        // memory, and a few MiB for the rest.
        for (const long held : during) {
            EXPECT_LT(held - before, 1000 * 36 + 4 * 1024);
        }
        EXPECT_LT(after[0] - before, 4 * 1024) << "the first burst's memory was not given back";
        EXPECT_LT(after[1] - after[0], 2 * 1024) << "the second burst left more behind";
    }
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

TEST_F(HostileClients, ControlBytesAndBrokenUtf8AreRefused) {
    ExporterProcess exporter = start();
    struct Case {
        std::string line;    // the request line
        std::string header;  // one more header line, or none
        int status;
    };
    const std::string target = "/probe?target=" + proxyAddress();
    const Case cases[] = {
        {"GET " + target + " HTTP/1.1", "", 200},
        {"GET " + target + " HTTP/1.1", "X-Note: a\tb", 200},
        {"GET " + target + " HTTP/1.1", "X-Note: Jos\xc3\xa9", 200},
        {"GET " + target + "%00 HTTP/1.1", "", 400},
        {"GET " + target + "%0d%0aX-Injected:%201 HTTP/1.1", "", 400},
        {"GET /probe?target=%ff HTTP/1.1", "", 400},
        {"GET /probe?target=%c0%af HTTP/1.1", "", 400},
        {"GET /probe?target=%c2%85 HTTP/1.1", "", 400},
        {"GET /probe?%1b[2J=1&target=" + proxyAddress() + " HTTP/1.1", "", 400},
        {"GET /metrics%00.html HTTP/1.1", "", 400},
        {"GET /%e2%82 HTTP/1.1", "", 400},
        {"GET /metrics HTTP/1.1", "X-Note: \x1b[31mred", 400},
        {"GET /metrics HTTP/1.1", "X-Note: \xff\xfe", 400},
        {"GET /metrics HTTP/1.1", "X-Note: a\x7f", 400},
        {"GET /metrics HTTP/1.1", "X-N\x01: a", 400},
    };
    for (const auto& c : cases) {
        Socket socket(exporter.port());
        socket.send(c.line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    (c.header.empty() ? "" : c.header + "\r\n") + "\r\n");
        const std::string reply = socket.readAll();
        SCOPED_TRACE(testing::PrintToString(c.line + " | " + c.header));
        EXPECT_EQ(statusOf(reply), c.status) << reply;
        if (c.status == 400) {
            EXPECT_THAT(reply, HasSubstr("control characters or bytes that are not UTF-8"));
        }
    }
    EXPECT_EQ(proxy.connectionCount(), 3u) << "only the clean requests were scraped";
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

}  // namespace
}  // namespace reqwatch
