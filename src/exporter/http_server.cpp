#include "exporter/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exporter/client_certificates.h"
#include "exporter/content_negotiation.h"
#include "exporter/gzip_body.h"
#include "exporter/request_text.h"
#include "report/metrics_exposition.h"

namespace reqwatch {

// One request and, once ready, its answer.
struct HttpServer::Exchange {
    enum class Stage {
        Fresh,     // its headers have come; nothing done yet
        Checking,  // its login is being checked on a thread of its own
        Scraping,  // its scrape runs on a thread of its own
        Answered,  // a response was handed to libmicrohttpd
    };
    enum class Login { Pending, Granted, Denied };

    std::mutex lock;
    Stage stage = Stage::Fresh;    // touched by the polling thread only
    Login login = Login::Pending;  // under lock
    bool ready = false;            // under lock: the answer below is complete
    unsigned status = MHD_HTTP_OK;
    std::string contentType;
    std::string body;
    bool gzip = false;
    bool queued = false;   // a response went to libmicrohttpd
    bool counted = false;  // among the answers that shutdown() waits for
};

// One open connection, for the deadline of its request's headers.
struct HttpServer::Peer {
    int socket = -1;
    std::chrono::steady_clock::time_point since;  // waiting for a request since
    bool busy = false;                            // a request is being answered
    bool cut = false;                             // shut down for its deadline
};

namespace {

constexpr const char* textPlain = "text/plain; charset=utf-8";
// The answer to a request that comes once shutdown() has begun.
constexpr const char* shuttingDown = "The exporter is shutting down.\n";

// Connections that libmicrohttpd may hold beyond the limit, while those
// over it are being closed. It never reaches its own limit then: once it
// does, it stops watching the listening socket and can leave the
// connections waiting in the kernel's queue (and those just accepted)
// unserved until its next timeout, seconds later.
constexpr unsigned connectionHeadroom = 64;

const char* landingPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>reqwatch exporter</title></head>\n"
    "<body><h1>reqwatch exporter</h1>\n"
    "<p>The requests that the watched Squid proxies are serving right now, per client.</p>\n"
    "<ul>\n<li><a href=\"metrics\">/metrics</a>: every proxy of the list</li>\n"
    "<li>/probe?target=HOST:PORT: one proxy of the list</li>\n"
    "<li><a href=\"-/healthy\">/-/healthy</a></li>\n</ul>\n</body></html>\n";

enum MHD_Result onAnswer(void* server, MHD_Connection* connection, const char* url,
                         const char* method, const char*, const char*, std::size_t* uploadSize,
                         void** requestState) {
    // A body (of a method that is refused anyway) is read and dropped.
    *uploadSize = 0;
    return static_cast<HttpServer*>(server)->answer(connection, url, method, requestState) != 0
               ? MHD_YES
               : MHD_NO;
}

void onCompleted(void* server, MHD_Connection* connection, void** requestState,
                 enum MHD_RequestTerminationCode) {
    static_cast<HttpServer*>(server)->completed(connection, requestState);
}

void onConnection(void* server, MHD_Connection* connection, void** socketContext,
                  enum MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        static_cast<HttpServer*>(server)->connectionStarted(connection, socketContext);
    } else {
        static_cast<HttpServer*>(server)->connectionClosed(socketContext);
    }
}

// The path and query arguments, decoded as libmicrohttpd does; one that
// decodes to a control character or bytes that are not UTF-8 (%00, %FF)
// becomes a lone DEL, which the request check refuses. (A decoded NUL would
// otherwise cut the path short unseen.)
std::size_t unescape(void*, MHD_Connection*, char* text) {
    const std::size_t length = MHD_http_unescape(text);
    if (cleanRequestText(std::string_view(text, length))) {
        return length;
    }
    text[0] = '\x7f';
    text[1] = '\0';
    return 1;
}

// Whether every header and query argument is clean text (request_text.h).
enum MHD_Result checkValue(void* clean, enum MHD_ValueKind kind, const char* key,
                           std::size_t keySize, const char* value, std::size_t valueSize) {
    const bool header = kind == MHD_HEADER_KIND;
    if (!cleanRequestText(std::string_view(key, keySize)) ||
        (value != nullptr && !cleanRequestText(std::string_view(value, valueSize), header))) {
        *static_cast<bool*>(clean) = false;
        return MHD_NO;
    }
    return MHD_YES;
}

bool cleanRequest(MHD_Connection* connection, const char* url) {
    bool clean = cleanRequestText(url);
    if (clean) {
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &checkValue, &clean);
    }
    if (clean) {
        MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &checkValue, &clean);
    }
    return clean;
}

// The client's address without its port, for the bound on its checks.
std::string clientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) {
        return {};
    }
    char host[NI_MAXHOST] = "";
    const socklen_t length =
        info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    getnameinfo(info->client_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return host;
}

// The user and password of a Basic Authorization header, wiped when done.
struct Credentials {
    std::string user;
    std::string password;
    bool given = false;

    explicit Credentials(MHD_Connection* connection) {
        char* secret = nullptr;
        char* name = MHD_basic_auth_get_username_password(connection, &secret);
        if (name != nullptr && secret != nullptr) {
            user = name;
            password = secret;
            given = true;
        }
        if (secret != nullptr) {
            explicit_bzero(secret, std::strlen(secret));
            MHD_free(secret);
        }
        if (name != nullptr) {
            MHD_free(name);
        }
    }
    ~Credentials() { explicit_bzero(password.data(), password.size()); }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

std::string systemText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

int openListeningSocket(const ListenAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    std::string host = address.host;
    int status = 0;
    if (host.empty()) {
        // Every address: an IPv6 socket that takes IPv4 too, or IPv4 alone
        // where the machine has no IPv6.
        hints.ai_family = AF_INET6;
        hints.ai_flags &= ~AI_ADDRCONFIG;
        status = getaddrinfo(nullptr, port.c_str(), &hints, &found);
    } else {
        status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    }
    if (status != 0) {
        throw std::runtime_error("Cannot listen on " + address.text() + ": " +
                                 gai_strerror(status));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    int lastError = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (addrinfo* item = list.get(); item != nullptr; item = item->ai_next) {
            const int fd =
                socket(item->ai_family, item->ai_socktype | SOCK_CLOEXEC, item->ai_protocol);
            if (fd < 0) {
                lastError = errno;
                continue;
            }
            const int on = 1;
            const int off = 0;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (item->ai_family == AF_INET6 && host.empty()) {
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            }
            if (bind(fd, item->ai_addr, item->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
                return fd;
            }
            lastError = errno;
            close(fd);
        }
        if (!host.empty() || lastError == EADDRINUSE || lastError == EACCES) {
            break;
        }
        // No IPv6 here: the IPv4 wildcard address.
        hints.ai_family = AF_INET;
        addrinfo* v4 = nullptr;
        if (getaddrinfo(nullptr, port.c_str(), &hints, &v4) != 0) {
            break;
        }
        list.reset(v4);
    }
    throw std::runtime_error("Cannot listen on " + address.text() + ": " + systemText(lastError));
}

HttpServer::HttpServer(const ListenAddress& address, ScrapeCoordinator& coordinator,
                       const Options& options, ServerLimits limits, const WebSettings* web)
    : coordinator_(coordinator), options_(options), limits_(limits) {
    if (web != nullptr && !web->users.empty()) {
        passwords_ = std::make_unique<PasswordCheck>(web->users);
    }
    tls_ = web != nullptr && web->tls;
    listener_ = openListeningSocket(address);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    const auto pointer = [](const void* value) { return const_cast<void*>(value); };
    std::vector<MHD_OptionItem> settings = {
        {MHD_OPTION_LISTEN_SOCKET, listener_, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, limits_.connections + connectionHeadroom, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.requestMemory), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), this},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&unescape), nullptr},
    };
    if (tls_) {
        flags |= MHD_USE_TLS;
        clientAuth_ = web->clientAuth;
        settings.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, pointer(web->key.c_str())});
        settings.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, pointer(web->certificate.c_str())});
        settings.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, pointer(web->priorities.c_str())});
        if (!web->clientCas.empty()) {
            settings.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, pointer(web->clientCas.c_str())});
        }
    }
    settings.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &onAnswer, this, MHD_OPTION_ARRAY,
                               settings.data(), MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(listener_);
        throw std::runtime_error("Cannot start the HTTP server on " + address.text() +
                                 (tls_ ? " with TLS" : ""));
    }
    watchdog_ = std::thread([this] { watchRequestDeadlines(); });
}

HttpServer::~HttpServer() {
    shutdown();
}

void HttpServer::shutdown() {
    if (daemon_ == nullptr) {
        return;
    }
    stopping_ = true;
    // No new connections from here on. The listening socket is ours again,
    // but the polling thread may still be using it: it is closed once that
    // thread has ended.
    const int listener = MHD_quiesce_daemon(daemon_);
    {
        // Every scrape ends within its budget, every check within a bcrypt's
        // time; the answers then go out.
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return scrapesInFlight_ == 0 && checksInFlight_ == 0; });
        idle_.wait_for(guard, std::chrono::seconds(5), [this] { return answersBeingSent_ == 0; });
    }
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        workers.swap(workers_);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
    }
    {
        std::lock_guard<std::mutex> guard(peersLock_);
        watching_ = false;
    }
    peersWake_.notify_all();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listener >= 0) {
        close(listener);
    }
}

void HttpServer::markBusy(MHD_Connection* connection, bool busy) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(peersLock_);
    auto* peer = static_cast<Peer*>(info->socket_context);
    peer->busy = busy;
    if (!busy) {
        peer->since = std::chrono::steady_clock::now();
    }
}

void HttpServer::cut(Peer& peer) {
    // The polling thread sees the end of the stream and closes the
    // connection as it would any other.
    if (peer.socket >= 0) {
        ::shutdown(peer.socket, SHUT_RDWR);
    }
    peer.cut = true;
    ++cutPeers_;
}

void HttpServer::connectionStarted(MHD_Connection* connection, void** socketContext) {
    auto* peer = new Peer;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    peer->socket = info != nullptr ? info->connect_fd : -1;
    peer->since = std::chrono::steady_clock::now();
    *socketContext = peer;
    {
        std::lock_guard<std::mutex> guard(peersLock_);
        peers_.insert(peer);
        if (peers_.size() - cutPeers_ > limits_.connections) {
            // One too many: the connection that has waited longest for its
            // request goes (a slowloris' before a scraper's, which sends its
            // request at once), or this one when every other is busy. The
            // polling thread reads the end of its stream and closes it.
            Peer* oldest = peer;
            for (Peer* other : peers_) {
                if (!other->busy && !other->cut && other->since < oldest->since) {
                    oldest = other;
                }
            }
            cut(*oldest);
        }
    }
    if (tls_) {
        // Before the handshake, which this thread runs after this call.
        const MHD_ConnectionInfo* session =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        if (session != nullptr && session->tls_session != nullptr) {
            applyClientAuth(session->tls_session, clientAuth_);
        }
    }
}

void HttpServer::connectionClosed(void** socketContext) {
    // libmicrohttpd closes the socket after this call, so the watchdog,
    // which shuts sockets down under the same lock, never touches a closed
    // (or reused) descriptor.
    auto* peer = static_cast<Peer*>(*socketContext);
    *socketContext = nullptr;
    if (peer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(peersLock_);
        peers_.erase(peer);
        cutPeers_ -= peer->cut ? 1 : 0;
    }
    delete peer;
}

void HttpServer::watchRequestDeadlines() {
    const auto deadline = std::chrono::seconds(limits_.requestSeconds);
    std::unique_lock<std::mutex> guard(peersLock_);
    while (watching_) {
        peersWake_.wait_for(guard, std::chrono::milliseconds(250));
        const auto now = std::chrono::steady_clock::now();
        for (Peer* peer : peers_) {
            if (!peer->busy && !peer->cut && now - peer->since > deadline) {
                cut(*peer);
            }
        }
    }
}

int HttpServer::respond(MHD_Connection* connection, Exchange& exchange) {
    std::string body;
    {
        std::lock_guard<std::mutex> guard(exchange.lock);
        body = std::move(exchange.body);
    }
    if (exchange.gzip) {
        body = gzipCompress(body);
    }
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return 0;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, exchange.contentType.c_str());
    if (exchange.gzip) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    }
    if (exchange.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    if (exchange.status == MHD_HTTP_TOO_MANY_REQUESTS) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    }
    if (stopping_ || exchange.status == MHD_HTTP_BAD_REQUEST) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept, Accept-Encoding");
    // A refused login gets the challenge, WWW-Authenticate: Basic
    // realm="reqwatch", and nothing about what was wrong.
    const auto result = exchange.status == MHD_HTTP_UNAUTHORIZED
                            ? MHD_queue_basic_auth_fail_response(connection, "reqwatch", response)
                            : MHD_queue_response(connection, exchange.status, response);
    MHD_destroy_response(response);
    exchange.stage = Exchange::Stage::Answered;
    if (result == MHD_YES) {
        markBusy(connection, true);
        exchange.queued = true;
        if (!exchange.counted) {
            exchange.counted = true;
            std::lock_guard<std::mutex> guard(lock_);
            ++answersBeingSent_;
        }
    }
    return result == MHD_YES;
}

void HttpServer::startWorker(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto worker = workers_.begin(); worker != workers_.end();) {
        if (worker->ended) {
            worker->thread.join();
            worker = workers_.erase(worker);
        } else {
            ++worker;
        }
    }
    // The thread marks its end under the lock held here, so after this
    // assignment.
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, &worker, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> guard(lock_);
        worker.ended = true;
    });
}

void HttpServer::startScrape(MHD_Connection* connection, Exchange& exchange,
                             std::vector<std::size_t> proxies) {
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept");
    const char* encoding =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept-Encoding");
    const char* timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                      "X-Prometheus-Scrape-Timeout-Seconds");
    const ExpositionFormat format = negotiateFormat(accept != nullptr ? accept : "");
    exchange.gzip = encoding != nullptr && acceptsGzip(encoding);
    exchange.contentType = format == ExpositionFormat::OpenMetrics ? openMetricsContentType
                                                                   : prometheusTextContentType;
    const std::int64_t budget = scrapeBudgetMilliseconds(
        timeout != nullptr ? std::optional<std::string_view>(timeout) : std::nullopt,
        options_.timeout);
    exchange.stage = Exchange::Stage::Scraping;
    markBusy(connection, true);
    MHD_suspend_connection(connection);
    startWorker([this, connection, &exchange, proxies = std::move(proxies), budget, format] {
        const auto started = std::chrono::steady_clock::now();
        std::string body;
        unsigned status = MHD_HTTP_OK;
        try {
            const auto metrics = coordinator_.scrape(proxies, budget);
            std::vector<const ProxyMetrics*> list;
            for (const auto& proxy : metrics) {
                list.push_back(proxy.get());
            }
            ExpositionExtras extras;
            extras.scrapeSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            appendExposition(body, list, format, extras);
        } catch (const std::exception& error) {
            status = MHD_HTTP_INTERNAL_SERVER_ERROR;
            body = std::string("The scrape failed: ") + error.what() + "\n";
        }
        {
            std::lock_guard<std::mutex> guard(exchange.lock);
            exchange.status = status;
            if (status != MHD_HTTP_OK) {
                exchange.contentType = textPlain;
            }
            exchange.body = std::move(body);
            exchange.ready = true;
        }
        MHD_resume_connection(connection);
        std::lock_guard<std::mutex> guard(lock_);
        --scrapesInFlight_;
        idle_.notify_all();
    });
}

int HttpServer::answer(MHD_Connection* connection, const char* url, const char* method,
                       void** requestState) {
    if (*requestState == nullptr) {
        // The headers have come: the answer follows once the request is
        // read whole (a body, of a method refused anyway, is dropped).
        *requestState = new Exchange;
        return 1;
    }
    auto& exchange = *static_cast<Exchange*>(*requestState);
    switch (exchange.stage) {
        case Exchange::Stage::Fresh:
            return admit(connection, url, method, exchange);
        case Exchange::Stage::Checking: {
            // Resumed with the verdict on its login.
            Exchange::Login login = Exchange::Login::Pending;
            {
                std::lock_guard<std::mutex> guard(exchange.lock);
                login = exchange.login;
            }
            if (login == Exchange::Login::Pending) {
                return 1;
            }
            if (login == Exchange::Login::Denied) {
                exchange.status = MHD_HTTP_UNAUTHORIZED;
                exchange.body = "Unauthorized.\n";
                return respond(connection, exchange);
            }
            return route(connection, url, method, exchange);
        }
        case Exchange::Stage::Scraping: {
            // A scrape's connection, resumed with its answer.
            bool ready = false;
            {
                std::lock_guard<std::mutex> guard(exchange.lock);
                ready = exchange.ready;
            }
            if (!ready || exchange.queued) {
                return 1;
            }
            return respond(connection, exchange);
        }
        case Exchange::Stage::Answered:
            return 1;
    }
    return 1;
}

int HttpServer::admit(MHD_Connection* connection, const char* url, const char* method,
                      Exchange& exchange) {
    exchange.contentType = textPlain;
    exchange.ready = true;
    const auto plain = [&](unsigned status, std::string body) {
        exchange.status = status;
        exchange.body = std::move(body);
        return respond(connection, exchange);
    };
    if (stopping_) {
        return plain(MHD_HTTP_SERVICE_UNAVAILABLE, shuttingDown);
    }
    if (!cleanRequest(connection, url)) {
        return plain(MHD_HTTP_BAD_REQUEST,
                     "Bad request: control characters or bytes that are not UTF-8.\n");
    }
    if (passwords_ == nullptr) {
        return route(connection, url, method, exchange);
    }
    Credentials credentials(connection);
    if (!credentials.given) {
        return plain(MHD_HTTP_UNAUTHORIZED, "Unauthorized.\n");
    }
    std::string key = logins_.keyOf(credentials.user, credentials.password);
    if (logins_.contains(key)) {
        return route(connection, url, method, exchange);
    }
    // A login not seen before: bcrypt, off this thread, a few at a time and
    // one at a time for each address, so that a flood of wrong passwords
    // neither stalls the other connections nor takes every check. A login
    // that is being checked or waits for its check already (two scrape
    // jobs of one Prometheus, say) waits for that check's verdict; a new
    // one from an address whose check is under way waits its turn, a few
    // deep (one Prometheus scrapes with the logins of several jobs).
    std::string address = clientAddress(connection);
    enum class Admission { Joined, Started, Waiting, TooMany, Ending };
    Admission admission = Admission::TooMany;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto joined = checksUnderWay_.find(key);
        const auto ofAddress = checksByAddress_.find(address);
        const unsigned checking = ofAddress != checksByAddress_.end() ? ofAddress->second : 0;
        if (joined != checksUnderWay_.end()) {
            admission = Admission::Joined;
        } else if (stopping_) {
            // As for a scrape: counted before shutdown() waits, or never.
            admission = Admission::Ending;
        } else if (checking >= limits_.passwordChecksPerAddress) {
            const auto line = checksWaiting_.find(address);
            const std::size_t waiting = line != checksWaiting_.end() ? line->second.size() : 0;
            if (waiting < limits_.passwordChecksWaitingPerAddress) {
                admission = Admission::Waiting;
                checksWaiting_[address].push_back(
                    {key, std::move(credentials.user), std::move(credentials.password)});
            }
        } else if (checksInFlight_ >= limits_.passwordChecks) {
            admission = Admission::TooMany;
        } else {
            admission = Admission::Started;
            ++checksInFlight_;
            ++checksByAddress_[address];
        }
        if (admission == Admission::Joined || admission == Admission::Started ||
            admission == Admission::Waiting) {
            // Suspended before the check's thread can know of it, so that
            // it never resumes a connection that is not suspended.
            exchange.stage = Exchange::Stage::Checking;
            exchange.ready = false;
            markBusy(connection, true);
            MHD_suspend_connection(connection);
            checksUnderWay_[key].push_back({connection, &exchange});
        }
    }
    switch (admission) {
        case Admission::Ending:
            return plain(MHD_HTTP_SERVICE_UNAVAILABLE, shuttingDown);
        case Admission::TooMany:
            return plain(MHD_HTTP_TOO_MANY_REQUESTS, "Too many logins at once; try again.\n");
        case Admission::Started:
            startPasswordCheck(
                {std::move(key), std::move(credentials.user), std::move(credentials.password)},
                std::move(address));
            return 1;
        case Admission::Joined:
        case Admission::Waiting:
            return 1;
    }
    return 1;
}

void HttpServer::startPasswordCheck(LoginCheck first, std::string address) {
    startWorker([this, check = std::move(first), address = std::move(address)]() mutable {
        for (;;) {
            const bool granted = passwords_->matches(check.user, check.password);
            explicit_bzero(check.password.data(), check.password.size());
            if (granted) {
                logins_.add(check.key);
            }
            std::vector<CheckWaiter> waiters;
            {
                std::lock_guard<std::mutex> guard(lock_);
                waiters = std::move(checksUnderWay_[check.key]);
                checksUnderWay_.erase(check.key);
            }
            for (const CheckWaiter& waiter : waiters) {
                {
                    std::lock_guard<std::mutex> guard(waiter.exchange->lock);
                    waiter.exchange->login =
                        granted ? Exchange::Login::Granted : Exchange::Login::Denied;
                    waiter.exchange->ready = true;
                }
                MHD_resume_connection(waiter.connection);
            }
            // The address's next login, which keeps this check's place;
            // with none, the place is given back. Decided under the lock
            // that admit() queues with, so that no login is left waiting
            // behind a check that has ended; none queues once stopping, so
            // shutdown() waits for a line that only shortens.
            std::lock_guard<std::mutex> guard(lock_);
            const auto line = checksWaiting_.find(address);
            if (line != checksWaiting_.end() && !line->second.empty()) {
                check = std::move(line->second.front());
                line->second.pop_front();
                if (line->second.empty()) {
                    checksWaiting_.erase(line);
                }
                continue;
            }
            --checksInFlight_;
            if (--checksByAddress_[address] == 0) {
                checksByAddress_.erase(address);
            }
            idle_.notify_all();
            return;
        }
    });
}

int HttpServer::route(MHD_Connection* connection, const std::string& path, const std::string& verb,
                      Exchange& exchange) {
    exchange.contentType = textPlain;
    const auto plain = [&](unsigned status, std::string body) {
        exchange.status = status;
        exchange.body = std::move(body);
        return respond(connection, exchange);
    };
    if (stopping_) {
        return plain(MHD_HTTP_SERVICE_UNAVAILABLE, shuttingDown);
    }
    const bool known =
        path == "/" || path == "/metrics" || path == "/probe" || path == "/-/healthy";
    if (!known) {
        return plain(MHD_HTTP_NOT_FOUND,
                     "Not found: try /metrics, /probe?target=HOST:PORT or /.\n");
    }
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
        return plain(MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are served.\n");
    }
    if (path == "/") {
        exchange.contentType = "text/html; charset=utf-8";
        return plain(MHD_HTTP_OK, landingPage);
    }
    if (path == "/-/healthy") {
        return plain(MHD_HTTP_OK, "Healthy.\n");
    }
    std::vector<std::size_t> proxies;
    const auto& addresses = coordinator_.proxies();
    if (path == "/probe") {
        const char* target =
            MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "target");
        if (target == nullptr || *target == '\0') {
            return plain(MHD_HTTP_BAD_REQUEST, "Give the proxy as /probe?target=HOST:PORT.\n");
        }
        std::vector<ProxyAddress> asked;
        try {
            asked = parseProxyList(target, options_.port);
        } catch (const std::string&) {
        }
        for (std::size_t i = 0; asked.size() == 1 && i < addresses.size(); ++i) {
            if (addresses[i] == asked.front()) {
                proxies.push_back(i);
                break;
            }
        }
        if (proxies.empty()) {
            // Never a connection to a proxy that the command line did not name.
            return plain(MHD_HTTP_FORBIDDEN,
                         "Not a proxy of this exporter's list (-h): " + std::string(target) + "\n");
        }
    } else {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            proxies.push_back(i);
        }
    }
    const char* refusal = nullptr;
    {
        // Asked again under the lock that shutdown() waits with: a scrape
        // is either counted before it waits or never started.
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) {
            refusal = shuttingDown;
        } else if (scrapesInFlight_ >= limits_.scrapes) {
            refusal = "Too many scrapes at once.\n";
        } else {
            // Counted from now: the answer is on its way until sent.
            ++scrapesInFlight_;
            ++answersBeingSent_;
            exchange.counted = true;
        }
    }
    if (refusal != nullptr) {
        return plain(MHD_HTTP_SERVICE_UNAVAILABLE, refusal);
    }
    {
        std::lock_guard<std::mutex> guard(exchange.lock);
        exchange.ready = false;
    }
    startScrape(connection, exchange, std::move(proxies));
    return 1;
}

void HttpServer::completed(MHD_Connection* connection, void** requestState) {
    // The connection waits for its next request from now.
    markBusy(connection, false);
    auto* exchange = static_cast<Exchange*>(*requestState);
    *requestState = nullptr;
    if (exchange == nullptr) {
        return;
    }
    const bool counted = exchange->counted;
    delete exchange;
    if (counted) {
        std::lock_guard<std::mutex> guard(lock_);
        --answersBeingSent_;
        idle_.notify_all();
    }
}

}  // namespace reqwatch
