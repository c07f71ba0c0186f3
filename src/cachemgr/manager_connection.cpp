/*
 * Opens a nonblocking TCP connection to the proxy, sends one request line and reads the reply
 * through a LineReader whose blocks come from readSome. Every blocking point (connecting, sending,
 * reading) goes through waitFor. waitFor polls the socket together with the cancel signal's
 * descriptor and turns a cancel or a passed deadline into FetchCancelled or FetchTimedOut.
 * openConnection must succeed before sendRequest; the receive calls then read until the proxy
 * closes, and discardRest drains what is left under a shorter deadline that it restores afterward.
 * Failed system calls and lookups become sqconnException with the system's text.
 */
#include "cachemgr/manager_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cachemgr/cancel_signal.h"
#include "cachemgr/exceptions.h"

namespace reqwatch {

namespace {

// Turns an errno value into an exception carrying strerror's text; lookups that fail with
// EAI_SYSTEM come here too, with the errno the lookup left.
[[noreturn]] void throwSystemError(int error) {
    throw sqconnException(std::strerror(error));
}

// The text of a failed lookup, in the words the name service has used for
// a host it does not know.
[[noreturn]] void throwLookupError(int status) {
    // Every "unknown host" code maps to the same HOST_NOT_FOUND text, whichever code the resolver
    // chose; EAI_NODATA gets its own label only where it differs from EAI_NONAME, since a
    // duplicate case label would not compile.
    switch (status) {
        case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
            throw sqconnException(hstrerror(HOST_NOT_FOUND));
        case EAI_AGAIN:
            throw sqconnException(hstrerror(TRY_AGAIN));
        case EAI_FAIL:
            throw sqconnException(hstrerror(NO_RECOVERY));
        case EAI_SYSTEM:
            throwSystemError(errno);
        default:
            throw sqconnException(gai_strerror(status));
    }
}

// Frees the lookup's list on every way out of openConnection, including the rethrow of the last
// connection failure.
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) {
            freeaddrinfo(first);
        }
    }
};

}  // namespace

// Strips brackets only when both ends carry one: "[::1]" gives "::1", while "[::1" and "::1" come
// back unchanged.
std::string bareHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// A colon in a host not already bracketed marks an IPv6 literal: ("::1", 3128) gives "[::1]:3128",
// ("[::1]", 3128) gives "[::1]:3128" as it stands, ("proxy", 3128) gives "proxy:3128".
std::string endpointText(const std::string& host, std::int32_t port) {
    // find(':') succeeds only on a text that is not empty.
    const bool literal6 = host.find(':') != std::string::npos && host.front() != '[';
    return (literal6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ManagerConnection::ManagerConnection(const CancelSignal* cancel, Deadline deadline)
    : cancel_(cancel), deadline_(deadline) {}

ManagerConnection::~ManagerConnection() {
    closeConnection();
}

void ManagerConnection::openConnection(const std::string& host, std::int32_t port) {
    // Any earlier socket is closed first, so a failed open leaves no connection at all rather than
    // the old one.
    closeConnection();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The service is always a decimal text, so the lookup is told not to consult a service
    // database.
    hints.ai_flags = AI_NUMERICSERV;
    AddressList addresses;
    // The port is cut to 16 bits before it is written: 65536 becomes "0" and -1 becomes "65535".
    const std::string service = std::to_string(static_cast<std::uint16_t>(port));
    const int status =
        getaddrinfo(bareHost(host).c_str(), service.c_str(), &hints, &addresses.first);
    if (status != 0) {
        throwLookupError(status);
    }
    // A successful lookup that returns no address at all is reported as an unknown host.
    if (addresses.first == nullptr) {
        throw sqconnException(hstrerror(HOST_NOT_FOUND));
    }
    // Each address in turn; the failure of the last one is the one told.
    for (const addrinfo* address = addresses.first;; address = address->ai_next) {
        try {
            connectTo(address->ai_addr, address->ai_addrlen);
            // Bytes buffered from an earlier stream must not be read as the start of this reply.
            reader_.reset();
            return;
        } catch (const sqconnException&) {
            // The failures caught here move on to the next address; only the last address rethrows
            // its failure to the caller.
            if (address->ai_next == nullptr) {
                throw;
            }
        }
    }
}

void ManagerConnection::connectTo(const sockaddr* address, socklen_t length) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started later through exec.
    socket_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket_ < 0) {
        socket_ = -1;
        throwSystemError(errno);
    }
    // Any failure from here on, a cancel or timeout in waitFor included, closes the socket and
    // sets socket_ back to -1, so no half-open descriptor is left behind.
    try {
        // Nonblocking, so that connect, send and read return at once and every wait goes through
        // waitFor with its cancel and deadline checks.
        const int flags = ::fcntl(socket_, F_GETFL);
        if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) < 0) {
            throwSystemError(errno);
        }
        if (::connect(socket_, address, length) != 0) {
            // EINPROGRESS is the usual answer of a nonblocking connect, and after EINTR the
            // attempt also goes on in the background; both wait for writability.
            if (errno != EINPROGRESS && errno != EINTR) {
                throwSystemError(errno);
            }
            waitFor(POLLOUT);
            int error = 0;
            socklen_t errorLength = sizeof error;
            // Writability only says the attempt ended; SO_ERROR tells how, 0 meaning connected.
            if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
                throwSystemError(errno);
            }
            if (error != 0) {
                throwSystemError(error);
            }
        }
    } catch (...) {
        ::close(socket_);
        socket_ = -1;
        throw;
    }
}

void ManagerConnection::waitFor(short events) {
    // Without a cancel signal the second entry keeps descriptor -1, which poll ignores, so only
    // the socket is watched.
    pollfd descriptors[2] = {{socket_, events, 0}, {-1, POLLIN, 0}};
    if (cancel_ != nullptr) {
        descriptors[1].fd = cancel_->descriptor();
    }
    for (;;) {
        // Checked before every poll, so a signal already raised ends the wait without polling at
        // all.
        if (cancel_ != nullptr && cancel_->requested()) {
            throw FetchCancelled();
        }
        int timeout = -1;
        if (deadline_) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of turning into a zero timeout that
            // would spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw FetchTimedOut();
            }
            // poll takes an int; a far deadline is capped at INT32_MAX ms, and the next round
            // computes the time left anew.
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
        }
        const int ready = ::poll(descriptors, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno);
        }
        // Any event on the cancel descriptor ends the wait as a cancel before the socket's own
        // events are looked at.
        if (descriptors[1].revents != 0) {
            throw FetchCancelled();
        }
        if (descriptors[0].revents != 0) {
            return;  // ready, or an error that the next call reports
        }
    }
}

void ManagerConnection::writeAll(const char* data, std::size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t written = ::send(socket_, data, length, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The send buffer is full: wait until it drains, then send the rest.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitFor(POLLOUT);
                continue;
            }
            throwSystemError(errno);
        }
        // send may take fewer bytes than asked for; the loop sends the remainder.
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

std::int32_t ManagerConnection::sendRequest(const std::string& request) {
    // Without an open connection, fails with the system's text for a bad descriptor.
    if (socket_ < 0) {
        throwSystemError(EBADF);
    }
    writeAll(request.data(), request.size());
    writeAll("\r\n", 2);
    // The count includes the two line-end bytes: a 30-byte request returns 32.
    return static_cast<std::int32_t>(request.size() + 2);
}

std::size_t ManagerConnection::readSome(char* buffer, std::size_t capacity) {
    // A closed connection reads as the end of the data, so the line reader stops cleanly.
    if (socket_ < 0) {
        return 0;
    }
    for (;;) {
        const ssize_t received = ::read(socket_, buffer, capacity);
        if (received >= 0) {
            return static_cast<std::size_t>(received);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(POLLIN);
            continue;
        }
        throwSystemError(errno);
    }
}

bool ManagerConnection::receiveLine(std::string& line) {
    std::string_view view;
    if (!receiveLine(view)) {
        // On false the string is left empty rather than holding an earlier line.
        line.clear();
        return false;
    }
    // The copy no longer depends on the reader's buffer, which the next call may overwrite.
    line.assign(view);
    return true;
}

bool ManagerConnection::receiveLine(std::string_view& line) {
    // Every block the reader asks for comes from readSome, so waiting for a line keeps to the
    // cancel signal and the deadline.
    return reader_.next(
        line, [this](char* buffer, std::size_t capacity) { return readSome(buffer, capacity); });
}

bool ManagerConnection::receiveLine(std::string_view& line, const FirstBytes& wanted) {
    return reader_.next(
        line, [this](char* buffer, std::size_t capacity) { return readSome(buffer, capacity); },
        wanted);
}

void ManagerConnection::discardRest(std::size_t limit, std::chrono::milliseconds patience) {
    // The patience can only shorten the wait: with 200 ms left on the fetch and a patience of 1 s,
    // draining waits 200 ms.
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    const Deadline kept = deadline_;
    if (!deadline_ || giveUp < *deadline_) {
        deadline_ = giveUp;
    }
    char scratch[16 * 1024];
    std::size_t read = 0;
    try {
        // The limit is checked between reads: with limit 20000 and full 16 KiB reads, the loop
        // stops after 32768 bytes.
        while (read < limit) {
            const std::size_t count = readSome(scratch, sizeof scratch);
            if (count == 0) {
                break;
            }
            read += count;
        }
    } catch (const FetchTimedOut&) {
        // A proxy that does not end its reply in time is simply left.
    } catch (const sqconnException&) {
        // Nor does a failure matter: the reply is of no use anyway.
    }
    // Brings back the fetch's own deadline once draining ends without an exception or after a
    // swallowed one.
    deadline_ = kept;
}

void ManagerConnection::closeConnection() noexcept {
    // Setting -1 afterwards makes a later call, such as the destructor's after an explicit close,
    // do nothing.
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RD);
        ::close(socket_);
        socket_ = -1;
    }
}

}  // namespace reqwatch
