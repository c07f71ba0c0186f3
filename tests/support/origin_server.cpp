/*
 * Serves synthetic HTTP/1.0 download replies on loopback for tests. The constructor binds the
 * listener and starts an accepting thread that runs `acceptLoop`. That loop hands each accepted
 * socket to a thread of its own running `serve`, and joins finished threads as it goes. Every wait
 * on a socket goes through `waitFor`, which also polls the stop signal's descriptor, so raising
 * `stop_` ends all waits at once. The destructor raises it, joins the acceptor and then every
 * handler, and closes the listener last.
 */
#include "support/origin_server.h"

#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Checked before each read, so a request head may pass this by up to one 4096-byte read before
// `serve` gives up.
constexpr std::size_t maximumRequestSize = 65536;
// How long each read of the request head may wait.
constexpr int requestTimeoutMilliseconds = 10000;
// A reader that takes nothing for this long is taken as gone.
constexpr int stalledClientMilliseconds = 120000;

// Digits only, without sign or overflow; -1 otherwise.
std::int64_t parseSize(std::string_view text) {
    // Trailing text ("12x"), a minus sign ("-5"), empty text and values that overflow `int64_t`
    // all give -1.
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        return -1;
    }
    return value;
}

// Retries on EINTR and returns false on any other error or a zero-byte send. MSG_NOSIGNAL makes a
// closed peer an error rather than SIGPIPE.
bool sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

}  // namespace

std::int64_t requestedDownloadSize(const std::string& target) {
    std::string_view path = target;
    // A proxy may send the absolute form "http://host:port/path".
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    std::int64_t size = -1;
    if (const auto query = path.find('?'); query != std::string_view::npos) {
        std::string_view parameters = path.substr(query + 1);
        while (!parameters.empty() && size < 0) {
            const auto end = parameters.find('&');
            const std::string_view parameter = parameters.substr(0, end);
            if (parameter.substr(0, 5) == "size=") {
                size = parseSize(parameter.substr(5));
            }
            parameters =
                end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        }
    } else if (path.size() > 5 && path.substr(path.size() - 4) == ".bin") {
        // When the target has no '/', `npos + 1` wraps to 0 and the name is read from the start.
        const auto name = path.rfind('/') + 1;
        size = parseSize(path.substr(name, path.size() - 4 - name));
    }
    return size < 0 ? defaultDownloadSize : size;
}

// Searches the whole target, so the absolute form works too. Only the first rate= counts, and an
// unusable value gives 0.
std::int64_t requestedDownloadRate(const std::string& target) {
    const auto query = target.find('?');
    if (query == std::string::npos) {
        return 0;
    }
    std::string_view parameters = std::string_view(target).substr(query + 1);
    while (!parameters.empty()) {
        const auto end = parameters.find('&');
        const std::string_view parameter = parameters.substr(0, end);
        if (parameter.substr(0, 5) == "rate=") {
            const std::int64_t rate = parseSize(parameter.substr(5));
            return rate < 0 ? 0 : rate;
        }
        parameters =
            end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    }
    return 0;
}

// The port is read back from the socket, so port 0 yields the real port before the accepting
// thread starts.
OriginServer::OriginServer(int port) {
    listener_ = listenOnLoopback(port, "origin server");
    port_ = localPort(listener_);
    acceptor_ = std::thread(&OriginServer::acceptLoop, this);
}

// The acceptor is joined before `handlers_` is walked, since only that thread changes the list.
OriginServer::~OriginServer() {
    stop_.raise();
    acceptor_.join();
    for (auto& handler : handlers_) {
        handler.thread.join();
    }
    close(listener_);
}

std::string OriginServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool OriginServer::waitFor(int socket, short events, int milliseconds) const {
    pollfd descriptors[2] = {{socket, events, 0}, {stop_.descriptor(), POLLIN, 0}};
    int ready = 0;
    do {
        ready = poll(descriptors, 2, milliseconds);
    } while (ready < 0 && errno == EINTR);
    // False on timeout, poll error, any event on the stop descriptor, or a raised stop.
    return ready > 0 && descriptors[1].revents == 0 && !stop_.raised();
}

void OriginServer::acceptLoop() {
    while (!stop_.raised()) {
        // Threads of finished connections are joined as we go.
        handlers_.remove_if([](Handler& handler) {
            if (!*handler.done) {
                return false;
            }
            handler.thread.join();
            return true;
        });
        // The 500 ms bound lets finished handlers be joined even while no client connects.
        if (!waitFor(listener_, POLLIN, 500)) {
            continue;
        }
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // Shared between the thread and its list entry. It is set only after the socket is closed,
        // so the join in `remove_if` finds the thread already ending.
        auto done = std::make_shared<std::atomic<bool>>(false);
        handlers_.push_back({std::thread([this, client, done] {
                                 serve(client);
                                 close(client);
                                 *done = true;
                             }),
                             done});
    }
}

void OriginServer::serve(int socket) {
    std::string request;
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        if (request.size() > maximumRequestSize ||
            !waitFor(socket, POLLIN, requestTimeoutMilliseconds)) {
            return;
        }
        char buffer[4096];
        const ssize_t count = recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return;
        }
        request.append(buffer, static_cast<std::size_t>(count));
        // `npos` is the largest value, so `min` picks whichever terminator occurs; both missing
        // leaves `npos` and the loop reads on.
        headerEnd = std::min(request.find("\r\n\r\n"), request.find("\n\n"));
    }
    const std::string requestLine = request.substr(0, request.find_first_of("\r\n"));
    const auto methodEnd = requestLine.find(' ');
    // With no second space this is `npos`, and the substring below then takes the rest of the
    // line, so "GET /x" still works.
    const auto targetEnd = requestLine.find(' ', methodEnd + 1);
    if (methodEnd == std::string::npos || requestLine.substr(0, methodEnd) != "GET") {
        sendAll(socket,
                "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
        return;
    }
    const std::string target = requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    // The Content-Length is fixed before any body byte goes out, and the loop sends exactly that
    // many.
    std::int64_t left = requestedDownloadSize(target);
    const std::string header =
        "HTTP/1.0 200 OK\r\nServer: reqwatch-origin\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(left) + "\r\nConnection: close\r\n\r\n";
    if (!waitFor(socket, POLLOUT, stalledClientMilliseconds) || !sendAll(socket, header)) {
        return;
    }
    // Built once and shared by every handler thread. Each send starts from its beginning, so a
    // body is this pattern repeated piece by piece.
    static const auto body = [] {
        std::array<char, 65536> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>('a' + i % 26);
        }
        return bytes;
    }();
    // With a rate, the body goes out in steps of a twentieth of a second,
    // never ahead of the rate since the header.
    const std::int64_t rate = requestedDownloadRate(target);
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    while (left > 0) {
        std::int64_t allowed = static_cast<std::int64_t>(body.size());
        if (rate > 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            // With rate 1000, after 250 ms at most 250 bytes may have gone out. If 250 are already
            // sent, `allowed` is 0 and the thread waits.
            allowed = std::min(allowed, rate * elapsed / 1000 - sent);
            if (allowed <= 0) {
                pollfd stop{stop_.descriptor(), POLLIN, 0};
                // A 50 ms sleep that the stop signal cuts short.
                if (poll(&stop, 1, 50) > 0 || stop_.raised()) {
                    return;
                }
                continue;
            }
        }
        if (!waitFor(socket, POLLOUT, stalledClientMilliseconds)) {
            return;
        }
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, allowed));
        // Non-blocking, so that a full socket buffer never holds up a stop.
        const ssize_t count = send(socket, body.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full buffer sends the loop back to the POLLOUT wait, so a stalled client still times
        // out after stalledClientMilliseconds.
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (count <= 0) {
            return;  // the client went away
        }
        left -= count;
        sent += count;
    }
    // Closing with unread input would reset the connection and could cut off
    // the end of the body, so the client's side is read to its end first.
    shutdown(socket, SHUT_WR);
    char buffer[4096];
    // Ends on end of input, an error, a stop, or 2 s without data.
    while (waitFor(socket, POLLIN, 2000) && recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace testsupport
