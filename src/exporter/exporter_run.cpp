#include "exporter/exporter_run.h"

#include <signal.h>
#include <sys/resource.h>

#include <string.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "exporter/http_server.h"
#include "exporter/listen_address.h"
#include "exporter/scrape_coordinator.h"
#include "exporter/web_config_file.h"

namespace reqwatch {

namespace {

// Room for the connection limit, the fetches and the rest.
constexpr rlim_t wantedDescriptors = 4096;

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wantedDescriptors) {
        limit.rlim_cur = std::min(limit.rlim_max, wantedDescriptors);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The connections the descriptors allow, keeping some for the fetches.
unsigned connectionLimit(std::size_t proxies) {
    rlimit limit{};
    const ServerLimits defaults;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return defaults.connections;
    }
    const rlim_t reserved = 64 + 2 * static_cast<rlim_t>(proxies);
    if (limit.rlim_cur <= reserved + 16) {
        return 16;
    }
    return static_cast<unsigned>(std::min<rlim_t>(defaults.connections, limit.rlim_cur - reserved));
}

}  // namespace

int runExporter(Options& options, std::ostream& err) {
    ListenAddress address;
    try {
        address = parseListenAddress(options.listen);
    } catch (const std::string& message) {
        err << message << "\n";
        return 1;
    }
    // The web configuration, with its certificate and key, is read whole
    // before anything else, so that a mistake in it ends the program now.
    std::optional<WebSettings> web;
    if (!options.webConfig.empty()) {
        try {
            web = loadWebConfig(options.webConfig);
        } catch (const std::runtime_error& error) {
            err << error.what() << "\n";
            return 1;
        }
    }
    // Every thread started from here on (the resolver's included) leaves
    // the two signals to sigwait below; a client that goes away must not
    // end the program.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    // Names come from the resolver's cache, looked up in the background:
    // a scrape never waits for one. The pool starts here, with the stop
    // signals already blocked, so that its threads never take them.
    if (options.hostnameLookups) {
        options.resolver.startWorkers();
    }

    std::mutex logLock;
    const auto log = [&err, &logLock](const std::string& line) {
        std::lock_guard<std::mutex> guard(logLock);
        err << programName << ": " << line << std::endl;
    };
    ScrapeCoordinator coordinator(options, log);
    ServerLimits limits;
    limits.connections = connectionLimit(coordinator.proxies().size());
    std::unique_ptr<HttpServer> server;
    try {
        server = std::make_unique<HttpServer>(address, coordinator, options, limits,
                                              web ? &*web : nullptr);
    } catch (const std::runtime_error& error) {
        err << error.what() << "\n";
        return 1;
    }
    std::string watched;
    for (const auto& proxy : coordinator.proxies()) {
        watched += (watched.empty() ? "" : ", ") + proxy.text();
    }
    std::string security;
    if (web) {
        security = web->tls ? std::string(", TLS (client certificates: ") +
                                  clientAuthName(web->clientAuth) + ")"
                            : std::string(", no TLS");
        security += web->users.empty()
                        ? ", no basic authentication"
                        : ", basic authentication (" + std::to_string(web->users.size()) +
                              (web->users.size() == 1 ? " user)" : " users)");
        // The key is in the TLS library's hands now.
        explicit_bzero(web->key.data(), web->key.size());
    }
    log("exporter listening on " + address.text() + " (port " + std::to_string(server->port()) +
        ")" + security + ", watching " + watched);
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    log("stopping: finishing the scrapes in flight");
    server->shutdown();
    return 0;
}

}  // namespace reqwatch
