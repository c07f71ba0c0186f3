#include "exporter/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "exporter/content_negotiation.h"
#include "exporter/gzip_body.h"
#include "report/metrics_exposition.h"

namespace reqwatch {

// One request and, once ready, its answer.
struct HttpServer::Exchange {
    std::mutex lock;
    bool suspended = false;
    bool ready = false;  // the answer below is complete
    unsigned status = MHD_HTTP_OK;
    std::string contentType;
    std::string body;
    bool gzip = false;
    bool started = false;  // the request has been answered or its scrape begun
    bool queued = false;   // a response went to libmicrohttpd
    bool counted = false;  // among the answers that shutdown() waits for
};

namespace {

constexpr const char* textPlain = "text/plain; charset=utf-8";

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

void onCompleted(void* server, MHD_Connection*, void** requestState,
                 enum MHD_RequestTerminationCode) {
    static_cast<HttpServer*>(server)->completed(requestState);
}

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
                       const Options& options, ServerLimits limits)
    : coordinator_(coordinator), options_(options), limits_(limits) {
    listener_ = openListeningSocket(address);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &onAnswer, this, MHD_OPTION_LISTEN_SOCKET, listener_,
        MHD_OPTION_CONNECTION_LIMIT, limits_.connections, MHD_OPTION_CONNECTION_TIMEOUT,
        limits_.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.requestMemory,
        MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(listener_);
        throw std::runtime_error("Cannot start the HTTP server on " + address.text());
    }
}

HttpServer::~HttpServer() {
    shutdown();
}

void HttpServer::shutdown() {
    if (daemon_ == nullptr) {
        return;
    }
    stopping_ = true;
    const int fd = MHD_quiesce_daemon(daemon_);
    if (fd >= 0) {
        close(fd);
    }
    {
        // Every scrape ends within its budget; the answers then go out.
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return scrapesInFlight_ == 0; });
        idle_.wait_for(guard, std::chrono::seconds(5), [this] { return answersBeingSent_ == 0; });
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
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
    if (stopping_) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept, Accept-Encoding");
    const auto result = MHD_queue_response(connection, exchange.status, response);
    MHD_destroy_response(response);
    if (result == MHD_YES) {
        exchange.queued = true;
        if (!exchange.counted) {
            exchange.counted = true;
            std::lock_guard<std::mutex> guard(lock_);
            ++answersBeingSent_;
        }
    }
    return result == MHD_YES;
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
    exchange.suspended = true;
    MHD_suspend_connection(connection);
    // The thread holds the server until it has counted itself out, under
    // the lock that shutdown() waits with.
    std::thread([this, connection, &exchange, proxies = std::move(proxies), budget, format] {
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
    }).detach();
}

int HttpServer::answer(MHD_Connection* connection, const char* url, const char* method,
                       void** requestState) {
    if (*requestState == nullptr) {
        // The headers have come: the answer follows once the request is
        // read whole (a body, of a method refused anyway, is dropped).
        *requestState = new Exchange;
        return 1;
    }
    auto* exchange = static_cast<Exchange*>(*requestState);
    if (exchange->started) {
        // A scrape's connection, resumed with its answer.
        bool ready = false;
        {
            std::lock_guard<std::mutex> guard(exchange->lock);
            ready = exchange->ready;
        }
        if (!ready || exchange->queued) {
            return 1;
        }
        return respond(connection, *exchange);
    }
    exchange->started = true;
    const std::string path = url;
    const std::string verb = method;
    exchange->contentType = textPlain;
    exchange->ready = true;
    const auto plain = [&](unsigned status, std::string body) {
        exchange->status = status;
        exchange->body = std::move(body);
        return respond(connection, *exchange);
    };
    if (stopping_) {
        return plain(MHD_HTTP_SERVICE_UNAVAILABLE, "The exporter is shutting down.\n");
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
        exchange->contentType = "text/html; charset=utf-8";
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
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (scrapesInFlight_ >= limits_.scrapes) {
            exchange->status = MHD_HTTP_SERVICE_UNAVAILABLE;
        } else {
            // Counted from now: the answer is on its way until sent.
            ++scrapesInFlight_;
            ++answersBeingSent_;
            exchange->counted = true;
        }
    }
    if (exchange->status == MHD_HTTP_SERVICE_UNAVAILABLE) {
        return plain(MHD_HTTP_SERVICE_UNAVAILABLE, "Too many scrapes at once.\n");
    }
    exchange->ready = false;
    startScrape(connection, *exchange, std::move(proxies));
    return 1;
}

void HttpServer::completed(void** requestState) {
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
