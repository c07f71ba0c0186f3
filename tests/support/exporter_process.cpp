/*
 * Starts reqwatch as an exporter on a free loopback port, waits for its log to say it listens, and
 * retries on another port up to five times when the port was taken meanwhile. url and httpsUrl
 * build addresses on that port, and terminate ends the process with SIGTERM, falling back to a
 * kill. httpRequest runs curl, takes the body from its standard output, and parses the status
 * line, headers and curl's own error from its standard error.
 */
#include "support/exporter_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/squid_proxy.h"

namespace testsupport {

ExporterProcess::ExporterProcess(const std::vector<std::string>& arguments) {
    // Another test may take the free port before the exporter binds it:
    // then it starts again on another.
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        port_ = freeLoopbackPort();
        std::vector<std::string> argv{REQWATCH_BINARY, "--no-config", "--listen",
                                      "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Without the removal, a previous attempt's text, such as its listening line, would be
        // read as this one's.
        std::filesystem::remove(folder_.file("log"));  // the file is appended to
        process_ = ChildProcess(argv, folder_.file("log"));
        // It says so once it listens; a connection alone could reach another
        // program that took the port.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool listening = false;
        // The wait ends on the listening line, on the process ending, or after 20 seconds.
        while (!(listening = log().find("exporter listening on") != std::string::npos) &&
               process_.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (listening && acceptsConnections(port_)) {
            return;
        }
        const bool portTaken = log().find("Address already in use") != std::string::npos;
        // Only a port collision earns another try; any other failure, or the fifth collision,
        // throws with the log.
        if (!portTaken || attempt == attempts) {
            const std::string failure = "the exporter did not start: " + log();
            process_.stop();
            throw std::runtime_error(failure);
        }
        process_.stop();
    }
}

std::string ExporterProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ExporterProcess::httpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ExporterProcess::log() const {
    std::ifstream in(folder_.file("log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int ExporterProcess::terminate(int seconds) {
    // A process that has already ended is not signalled; its status comes straight from stop.
    if (!process_.running()) {
        return process_.stop();
    }
    kill(process_.pid(), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (process_.running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            process_.stop();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_.stop();
}

HttpReply httpRequest(const std::string& url, const std::vector<std::string>& headers,
                      const std::string& method, bool compressed,
                      const std::vector<std::string>& curlArguments) {
    // -D /dev/stderr sends the headers to standard error, so standard output holds the body alone;
    // --noproxy * keeps any proxy settings in the environment out of the way.
    std::vector<std::string> argv{"curl",        "-s", "-S",   "--max-time", "30", "-D",
                                  "/dev/stderr", "-X", method, "--noproxy",  "*"};
    if (compressed) {
        argv.push_back("--compressed");
    }
    for (const auto& header : headers) {
        argv.push_back("-H");
        argv.push_back(header);
    }
    argv.insert(argv.end(), curlArguments.begin(), curlArguments.end());
    argv.push_back(url);
    const RunResult result = runCommand(argv);
    HttpReply reply;
    reply.body = result.out;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // "HTTP/1.1 200 OK" gives the three characters after the first space, 200; a later status
        // line, such as one after a redirect, clears the headers gathered so far.
        if (line.rfind("HTTP/", 0) == 0) {
            reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            reply.headers.clear();
        } else if (line.rfind("curl:", 0) == 0) {
            reply.curlError = line;
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // The value starts after the colon and its spaces; a repeated header name keeps its
            // last value.
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return reply;
}

}  // namespace testsupport
