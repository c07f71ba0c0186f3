/*
 * Finds the cache manager password either in a file or in the REQWATCH_PASSWORD environment
 * variable. readPasswordFile accepts only a regular file with no group or other permission bits
 * and reads at most 1 MiB of it. A line that proxyWithPort accepts as "HOST:PORT PASSWORD" gives
 * one proxy's password, and the first other non-empty line gives the password of all. Failures
 * come back as text in `failure`, not as exceptions.
 */
#include "app/password_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/proxy_list.h"
#include "common/descriptor_reading.h"

namespace reqwatch {

PasswordFromFile readPasswordFile(const std::string& path) {
    PasswordFromFile result;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        result.failure = "Cannot read the password file " + path + ": " + std::strerror(errno);
        return result;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        // errno is saved before close can change it.
        const int error = errno;
        const bool regular = S_ISREG(status.st_mode);
        ::close(descriptor);
        result.failure = "Cannot read the password file " + path + ": " +
                         (regular ? std::strerror(error) : "not a regular file");
        return result;
    }
    // Any group or other bit refuses the file, even execute: mode 0640 or 0604 fails, while 0600
    // or 0700 passes.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(descriptor);
        result.failure = "The password file " + path +
                         " can be read or written by others; make it private with chmod 600 " +
                         path;
        return result;
    }
    // A password file is small.
    constexpr std::size_t sizeLimit = 1024 * 1024;
    std::string text;
    const int error = readBounded(descriptor, text, sizeLimit);
    ::close(descriptor);
    if (error != 0) {
        result.failure = "Cannot read the password file " + path + ": " + std::strerror(error);
        return result;
    }
    bool forAll = false;
    std::size_t start = 0;
    // The first line alone is read as it always was: the password of all.
    for (bool first = true; start < text.size() || first; first = false) {
        const auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto blank = line.find(' ');
        const auto proxy =
            blank == std::string::npos ? std::nullopt : proxyWithPort(line.substr(0, blank));
        if (proxy && blank + 1 < line.size()) {
            result.proxyPasswords.push_back({proxy->host, proxy->port, line.substr(blank + 1)});
        } else if (!forAll && !line.empty()) {
            result.password = line;
            forAll = true;
        }
    }
    if (!forAll && result.proxyPasswords.empty()) {
        result.failure = "The password file " + path + " is empty";
    }
    return result;
}

std::optional<std::string> passwordFromEnvironment() {
    const char* value = std::getenv("REQWATCH_PASSWORD");
    // An empty variable counts as unset.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace reqwatch
