// The exporter's HTTP side, on libmicrohttpd: one thread polls every
// connection (epoll), and a scrape, which waits for proxies, suspends its
// connection and runs on a thread of its own until its answer is ready, so
// that a slow proxy never holds up another connection. Connections are
// bounded in number and in request memory, idle ones time out, and one that
// has not sent its request's headers within a few seconds is closed.
//
// With a web configuration (--web-config) it serves TLS, asking for client
// certificates as it says, and asks for basic authentication of every
// request: a login that passed once is remembered, a new one is checked by
// bcrypt on a thread of its own, a few at a time.
//
//   GET /metrics                every proxy of the list
//   GET /probe?target=HOST:PORT one proxy of the list (403 for any other)
//   GET /                       a landing page with links
//   GET /-/healthy              200
// Other paths answer 404, other methods 405 (HEAD is served as GET).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "app/options.h"
#include "exporter/listen_address.h"
#include "exporter/login_cache.h"
#include "exporter/password_check.h"
#include "exporter/scrape_coordinator.h"
#include "exporter/web_config_file.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace reqwatch {

struct ServerLimits {
    // Open connections at most: one more closes the connection that has
    // waited longest for its request, or the new one when all are busy.
    unsigned connections = 1000;
    // Seconds a connection may sit idle before it is closed: a scraper
    // that comes back later opens a new one.
    unsigned idleSeconds = 5;
    // Seconds a connection has for its request's headers (and its TLS
    // handshake), from its start or from the end of its previous request,
    // however slowly its bytes trickle in.
    unsigned requestSeconds = 10;
    // Bytes of memory per connection for the request line and headers; a
    // request that needs more gets 431. Above 32 KiB, libmicrohttpd maps
    // each connection's memory apart and gives it back when the connection
    // closes; 32 KiB or less comes from the heap, which keeps what a burst
    // of connections took.
    std::size_t requestMemory = 36 * 1024;
    // Scrapes waiting for proxies at once; more answer 503.
    unsigned scrapes = 64;
    // bcrypt checks of logins at once, and at once for one client address;
    // the logins of an address beyond its checks wait their turn, this
    // many at most; more answer 429.
    unsigned passwordChecks = 2;
    unsigned passwordChecksPerAddress = 1;
    unsigned passwordChecksWaitingPerAddress = 3;
};

class HttpServer {
  public:
    // Listens at once; throws std::runtime_error with a message for the
    // user when the address is bad or the port is taken. Without `web`,
    // plain HTTP that anyone may ask.
    HttpServer(const ListenAddress& address, ScrapeCoordinator& coordinator, const Options& options,
               ServerLimits limits = {}, const WebSettings* web = nullptr);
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
    void completed(MHD_Connection* connection, void** requestState);
    void connectionStarted(MHD_Connection* connection, void** socketContext);
    void connectionClosed(void** socketContext);

    struct Exchange;
    struct Peer;

  private:
    int admit(MHD_Connection* connection, const char* url, const char* method, Exchange& exchange);
    int route(MHD_Connection* connection, const std::string& path, const std::string& verb,
              Exchange& exchange);
    // A login to check: its LoginCache key, the user and the password.
    struct LoginCheck {
        std::string key;
        std::string user;
        std::string password;
    };
    // Checks a login on a thread of its own, then the logins waiting in
    // the address's line, one after the other; the requests waiting for
    // each (in checksUnderWay_ under its key) are resumed with its verdict.
    void startPasswordCheck(LoginCheck first, std::string address);
    void startScrape(MHD_Connection* connection, Exchange& exchange,
                     std::vector<std::size_t> proxies);
    int respond(MHD_Connection* connection, Exchange& exchange);
    // Runs `work` on a thread of its own. A thread that has ended is joined
    // when the next one starts, and shutdown() joins the rest: none
    // outlives the server.
    void startWorker(std::function<void()> work);
    void watchRequestDeadlines();
    // A connection is busy while its request is being checked, scraped or
    // answered; otherwise its deadline runs.
    void markBusy(MHD_Connection* connection, bool busy);
    // Shuts a connection down, under peersLock_.
    void cut(Peer& peer);

    ScrapeCoordinator& coordinator_;
    const Options& options_;
    ServerLimits limits_;
    MHD_Daemon* daemon_ = nullptr;
    int listener_ = -1;
    std::int32_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::condition_variable idle_;
    unsigned scrapesInFlight_ = 0;                     // under lock_
    unsigned answersBeingSent_ = 0;                    // under lock_
    unsigned checksInFlight_ = 0;                      // under lock_
    std::map<std::string, unsigned> checksByAddress_;  // under lock_
    struct CheckWaiter {
        MHD_Connection* connection;
        Exchange* exchange;
    };
    // The suspended requests waiting for each login being checked, by
    // LoginCache key; under lock_.
    std::map<std::string, std::vector<CheckWaiter>> checksUnderWay_;
    // The logins of each address that wait for its check under way, in
    // turn; under lock_.
    std::map<std::string, std::deque<LoginCheck>> checksWaiting_;
    struct Worker {
        std::thread thread;
        bool ended = false;
    };
    std::list<Worker> workers_;  // under lock_

    // With a web configuration.
    bool tls_ = false;
    ClientAuth clientAuth_ = ClientAuth::NoClientCert;
    std::unique_ptr<PasswordCheck> passwords_;  // none: no basic authentication
    LoginCache logins_;

    // The open connections, for the deadline of their requests.
    std::mutex peersLock_;
    std::condition_variable peersWake_;
    std::unordered_set<Peer*> peers_;  // under peersLock_
    std::size_t cutPeers_ = 0;         // under peersLock_: of peers_, those cut
    bool watching_ = true;             // under peersLock_
    std::thread watchdog_;
};

// The socket for an address: bound and listening, IPv6 sockets of the
// wildcard address taking IPv4 too. Throws std::runtime_error with the
// user's message ("... address already in use").
int openListeningSocket(const ListenAddress& address);

}  // namespace reqwatch
