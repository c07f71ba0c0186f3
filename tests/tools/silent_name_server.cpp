// A DNS server that never answers: it takes every query, over UDP and TCP,
// and says nothing, as a name server that has gone away behind a firewall
// does. Run inside a private network namespace with a resolv.conf that names
// it, it makes every name-service lookup wait for the resolver's time-outs
// without a packet leaving the machine.
//
//   silent_name_server [--address 127.0.0.1] [--port 53] [--ready-file FILE]
//
// The ready file is written once both sockets listen. It serves until it is
// sent SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "silent_name_server: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

int boundSocket(int type, const sockaddr_in& address) {
    const int socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        fail("socket");
    }
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (type == SOCK_STREAM && listen(socket, 128) != 0) {
        fail("listen");
    }
    return socket;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 53;
    std::string readyFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--address") {
            host = argv[i + 1];
        } else if (option == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (option == "--ready-file") {
            readyFile = argv[i + 1];
        } else {
            std::fprintf(stderr, "silent_name_server: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "silent_name_server: not an IPv4 address: %s\n", host.c_str());
        return 2;
    }
    std::vector<pollfd> sockets{{boundSocket(SOCK_DGRAM, address), POLLIN, 0},
                                {boundSocket(SOCK_STREAM, address), POLLIN, 0}};
    if (!readyFile.empty()) {
        std::ofstream(readyFile) << "ready\n";
    }
    char buffer[65536];
    while (!stopRequested) {
        if (poll(sockets.data(), sockets.size(), 200) <= 0) {
            continue;
        }
        if (sockets[0].revents & POLLIN) {
            recv(sockets[0].fd, buffer, sizeof buffer, 0);  // and never a word back
        }
        if (sockets[1].revents & POLLIN) {
            const int connection = accept4(sockets[1].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                sockets.push_back({connection, POLLIN, 0});
            }
        }
        for (std::size_t i = 2; i < sockets.size();) {
            if (sockets[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (recv(sockets[i].fd, buffer, sizeof buffer, 0) <= 0) {
                    close(sockets[i].fd);
                    sockets.erase(sockets.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
            }
            ++i;
        }
    }
    for (const auto& socket : sockets) {
        close(socket.fd);
    }
    return 0;
}
