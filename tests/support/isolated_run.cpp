/*
 * Runs reqwatch and a fake cache manager inside new mount and network namespaces through an
 * embedded shell script. The script bind-mounts the test's hosts file, brings loopback up,
 * optionally starts a resolver that never answers, and starts the fake on port 0, reading back its
 * port. It then runs reqwatch, optionally signals it, and writes millisecond timings to files that
 * runIsolated reads after the script ends. The probes check once per process whether such
 * namespaces can be made at all.
 */
#include "support/isolated_run.h"

#include <cstdlib>
#include <fstream>

#include "support/temporary_folder.h"

namespace testsupport {

namespace {

// The script that runs inside the namespaces: $1 hosts file, $2 folder of the
// replies, $3 fake_cachemgr, then the fake's own options up to "--", then
// reqwatch and its arguments.
constexpr const char* script = R"(set -e
hosts=$1; folder=$2; fake=$3; shift 3
server_options=""
while [ "$1" != "--" ]; do server_options="$server_options $1"; shift; done
shift
mount --bind "$hosts" /etc/hosts
ip link set lo up
dns=""
server=""
child=""
trap 'kill $child $server $dns 2>/dev/null; wait 2>/dev/null || true' EXIT
if [ -n "$ISOLATED_SILENT_RESOLVER" ]; then
  printf 'nameserver 127.0.0.1\n' > "$folder/resolv.conf"
  mount --bind "$folder/resolv.conf" /etc/resolv.conf
  "$ISOLATED_SILENT_RESOLVER" --ready-file "$folder/dns-ready" >/dev/null 2>&1 &
  dns=$!
  for i in $(seq 200); do [ -s "$folder/dns-ready" ] && break; sleep 0.01; done
fi
replies=""
for reply in "$folder"/reply-*; do replies="$replies --reply $reply"; done
"$fake" --port 0 --port-file "$folder/port" $replies $server_options >/dev/null 2>&1 &
server=$!
for i in $(seq 200); do [ -s "$folder/port" ] && break; sleep 0.01; done
port=$(cat "$folder/port")
program=$1; shift
set +e
start=$(date +%s%N)
if [ -n "$ISOLATED_SIGNAL" ]; then
  "$program" -h 127.0.0.1 -p "$port" "$@" &
  child=$!
  sleep "$ISOLATED_SIGNAL_AFTER"
  kill -"$ISOLATED_SIGNAL" "$child"
  signalled=$(date +%s%N)
  wait "$child"
  status=$?
  child=""
  end=$(date +%s%N)
  echo $(((end - signalled) / 1000000)) > "$folder/after-signal-ms"
else
  "$program" -h 127.0.0.1 -p "$port" "$@"
  status=$?
  end=$(date +%s%N)
fi
echo $(((end - start) / 1000000)) > "$folder/program-ms"
exit $status
)";

}  // namespace

namespace {

// Runs a probe in new namespaces: the reason it failed, or none.
std::optional<std::string> probe(const std::vector<std::string>& programs,
                                 const std::vector<std::string>& argv) {
    // A missing program is named before anything is run.
    for (const auto& program : programs) {
        if (findProgram(program).empty()) {
            return program + " is not installed";
        }
    }
    const RunResult result = runCommand(argv);
    if (result.status != 0) {
        std::string reason = result.err;
        // Trailing newlines and spaces are trimmed so unshare's message fits inside the
        // parentheses.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
            reason.pop_back();
        }
        // When unshare printed nothing, the exit status stands in as the reason.
        return "private namespaces cannot be made here (" +
               (reason.empty() ? "status " + std::to_string(result.status) : reason) + ")";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> isolationUnavailable() {
    // The function-local static runs the probe only on the first call, and its initialisation is
    // thread-safe under C++11.
    static const std::optional<std::string> reason = probe(
        {"unshare", "ip", "mount"},
        {"unshare", "-mn", "sh", "-c", "mount --bind /etc/hosts /etc/hosts && ip link set lo up"});
    return reason;
}

std::optional<std::string> mountNamespaceUnavailable() {
    static const std::optional<std::string> reason = probe(
        {"unshare", "mount"}, {"unshare", "-m", "sh", "-c", "mount --bind /etc/hosts /etc/hosts"});
    return reason;
}

IsolatedResult runIsolated(const IsolatedRun& run, const std::vector<std::string>& arguments) {
    TemporaryFolder folder;
    const std::string hosts = folder.writeFile("hosts", run.hostsFile);
    const std::string scriptPath = folder.writeFile("run.sh", script);
    // Zero-padded names make the script's reply-* glob expand in index order, e.g. reply-002
    // before reply-010.
    for (std::size_t i = 0; i < run.replies.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "reply-%03zu", i);
        folder.writeFile(name, run.replies[i]);
    }
    // These arguments become the script's $1 (hosts file), $2 (folder) and $3 (fake), in that
    // order.
    std::vector<std::string> argv{
        "unshare", "-mn", "sh", scriptPath, hosts, folder.path(), FAKE_CACHEMGR_BINARY};
    argv.insert(argv.end(), run.serverArguments.begin(), run.serverArguments.end());
    // The script collects the fake's options up to this marker, and the word after it is the
    // program to run.
    argv.push_back("--");
    argv.push_back(REQWATCH_BINARY);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto environment = run.environment;
    // The thread sanitizer sleeps a second at the end of every program
    // unless told not to: no part of the program's own time.
    if (environment.count("TSAN_OPTIONS") == 0) {
        const char* options = std::getenv("TSAN_OPTIONS");
        environment["TSAN_OPTIONS"] =
            std::string(options != nullptr ? options : "") + " atexit_sleep_ms=0";
    }
    if (run.silentResolver) {
        environment["ISOLATED_SILENT_RESOLVER"] = SILENT_NAME_SERVER_BINARY;
    }
    if (run.signal != 0) {
        environment["ISOLATED_SIGNAL"] = std::to_string(run.signal);
        char seconds[32];
        // sleep takes seconds, so for example 1500 ms becomes "1.500".
        std::snprintf(seconds, sizeof seconds, "%.3f",
                      static_cast<double>(run.signalAfter.count()) / 1000);
        environment["ISOLATED_SIGNAL_AFTER"] = seconds;
    }
    IsolatedResult result;
    // Only the RunResult part is assigned, leaving the two times at their -1 defaults until they
    // are read below.
    static_cast<RunResult&>(result) = runCommand(argv, environment);
    const auto milliseconds = [&folder](const std::string& name) {
        std::ifstream file(folder.file(name));
        long value = -1;
        file >> value;
        // A missing or unreadable file gives -1, as after-signal-ms does when no signal was sent.
        return std::chrono::milliseconds(file ? value : -1);
    };
    result.programTime = milliseconds("program-ms");
    result.afterSignal = milliseconds("after-signal-ms");
    return result;
}

}  // namespace testsupport
