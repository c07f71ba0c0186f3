// Runs reqwatch against the fake cache manager inside a private network and
// mount namespace, with a hosts file of the test's own: reverse lookups then
// answer from that file, and no name-service query can leave the machine.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct IsolatedRun {
    std::string hostsFile = "127.0.0.1 localhost\n";
    std::vector<std::string> replies;          // one reply per connection, the last repeats
    std::vector<std::string> serverArguments;  // more options of fake_cachemgr
    std::map<std::string, std::string> environment;
    // Addresses missing from the hosts file go to a DNS server on loopback
    // that never answers (tools/silent_name_server), named by a resolv.conf
    // of the namespace: every such lookup waits for the resolver's time-outs.
    bool silentResolver = false;
    // A signal (by number) sent to reqwatch this long after it started; 0
    // for none.
    int signal = 0;
    std::chrono::milliseconds signalAfter{0};
};

// reqwatch's result, with how long it ran and, after a signal, how long it
// took to end after it.
struct IsolatedResult : RunResult {
    std::chrono::milliseconds programTime{-1};
    std::chrono::milliseconds afterSignal{-1};
};

// Runs `reqwatch -h 127.0.0.1 -p PORT arguments...` where PORT is the fake
// cache manager's; the result is reqwatch's.
IsolatedResult runIsolated(const IsolatedRun& run, const std::vector<std::string>& arguments);

// Why private network and mount namespaces cannot be made here (unshare or
// ip missing, or the kernel or a plain chroot refusing them: the reason is
// unshare's own message); none when they can. Tried once per process.
std::optional<std::string> isolationUnavailable();

// The same for a private mount namespace alone (unshare -m).
std::optional<std::string> mountNamespaceUnavailable();

}  // namespace testsupport
