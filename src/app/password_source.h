// Where the cache manager password comes from when it is not typed on the
// command line, where every user of the machine could read it: a file of
// the user's own, or the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/options.h"

namespace reqwatch {

// The passwords of a pass file: lines "HOST:PORT PASSWORD" give single
// proxies theirs (the rest of the line after the blank), and the first other
// line (without its line end) is the password of every other proxy; empty
// lines and later other lines are left alone. The failure when the file
// cannot be read, holds no password, or may be read or written by its group
// or others; the message says how to mend that.
struct PasswordFromFile {
    std::string password;
    std::vector<ProxyPassword> proxyPasswords;
    std::optional<std::string> failure;
};
PasswordFromFile readPasswordFile(const std::string& path);

// REQWATCH_PASSWORD, when it is set and not empty.
std::optional<std::string> passwordFromEnvironment();

}  // namespace reqwatch
