// The exporter's HTTP side, on libmicrohttpd: one thread polls every
// connection (epoll), and a scrape, which waits for proxies, suspends its
// connection and runs on a thread of its own until its answer is ready, so
// that a slow proxy never holds up another connection. Connections are
// bounded in number and in request memory, and idle ones time out.
//
//   GET /metrics                every proxy of the list
//   GET /probe?target=HOST:PORT one proxy of the list (403 for any other)
//   GET /                       a landing page with links
//   GET /-/healthy              200
// Other paths answer 404, other methods 405 (HEAD is served as GET).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/options.h"
#include "exporter/listen_address.h"
#include "exporter/scrape_coordinator.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace reqwatch {

struct ServerLimits {
    // Open connections at most; more are refused at once.
    unsigned connections = 1000;
    // Seconds a connection may sit idle before it is closed.
    unsigned idleSeconds = 90;
    // Bytes of memory per connection for the request line and headers; a
    // request that needs more gets an error.
    std::size_t requestMemory = 32 * 1024;
    // Scrapes waiting for proxies at once; more answer 503.
    unsigned scrapes = 64;
};

class HttpServer {
  public:
    // Listens at once; throws std::runtime_error with a message for the
    // user when the address is bad or the port is taken.
    HttpServer(const ListenAddress& address, ScrapeCoordinator& coordinator, const Options& options,
               ServerLimits limits = {});
    // Stops at once; call shutdown() first for a clean end.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port listened on (useful when the address asked for port 0).
    std::int32_t port() const { return port_; }

    // Stops accepting connections, lets the scrapes in flight finish and
    // their answers go out (new requests on open connections get 503), then
    // closes every connection.
    void shutdown();

    // Called by libmicrohttpd.
    int answer(MHD_Connection* connection, const char* url, const char* method,
               void** requestState);
    void completed(void** requestState);

    struct Exchange;

  private:
    void startScrape(MHD_Connection* connection, Exchange& exchange,
                     std::vector<std::size_t> proxies);
    int respond(MHD_Connection* connection, Exchange& exchange);

    ScrapeCoordinator& coordinator_;
    const Options& options_;
    ServerLimits limits_;
    MHD_Daemon* daemon_ = nullptr;
    int listener_ = -1;
    std::int32_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::condition_variable idle_;
    unsigned scrapesInFlight_ = 0;   // under lock_
    unsigned answersBeingSent_ = 0;  // under lock_
};

// The socket for an address: bound and listening, IPv6 sockets of the
// wildcard address taking IPv4 too. Throws std::runtime_error with the
// user's message ("... address already in use").
int openListeningSocket(const ListenAddress& address);

}  // namespace reqwatch
