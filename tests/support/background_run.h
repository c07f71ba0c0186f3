// reqwatch run in the background with its standard output and error in
// files, for tests that watch a series as it goes and end it by a signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temporary_folder.h"

namespace testsupport {

class BackgroundRun {
  public:
    // Starts the reqwatch executable of this build with the arguments.
    explicit BackgroundRun(const std::vector<std::string>& arguments);
    // Kills it (SIGKILL) if it still runs.
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    pid_t pid() const { return pid_; }
    // What it has written so far.
    std::string output() const;
    std::string errors() const;
    // Waits for its end: its exit status, or 128 + the signal that ended it.
    int wait();

  private:
    TemporaryFolder folder_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

}  // namespace testsupport
