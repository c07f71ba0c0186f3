/*
 * Runs the reqwatch executable in a child process made by fork and execv, with standard output and
 * error sent to files in a temporary folder and standard input from /dev/null. output and errors
 * reread those files at any time, wait reaps the child and marks it ended, and the destructor
 * kills and reaps a child that was never waited for.
 */
#include "support/background_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

BackgroundRun::BackgroundRun(const std::vector<std::string>& arguments) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::string binary = REQWATCH_BINARY;
    // execv takes mutable char pointers, so the arguments are copied into strings that outlive the
    // fork.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv{binary.data()};
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string out = folder_.file("out");
    const std::string err = folder_.file("err");
    pid_ = fork();
    if (pid_ == 0) {
        const int outFile = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int input = open("/dev/null", O_RDONLY);
        if (outFile < 0 || errFile < 0 || input < 0 || dup2(outFile, STDOUT_FILENO) < 0 ||
            dup2(errFile, STDERR_FILENO) < 0 || dup2(input, STDIN_FILENO) < 0) {
            // Status 127 reports a child that could not set up its files; after a failed execv it
            // reports the same.
            _exit(127);
        }
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
}

BackgroundRun::~BackgroundRun() {
    // Killing only when not yet waited for avoids signalling a reaped pid that may belong to
    // another process.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string BackgroundRun::output() const {
    return readFile(folder_.file("out"));
}

std::string BackgroundRun::errors() const {
    return readFile(folder_.file("err"));
}

int BackgroundRun::wait() {
    int status = 0;
    // A child that was never started, or a failed waitpid, gives -1.
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
        return -1;
    }
    ended_ = true;
    // For example, a child ended by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
