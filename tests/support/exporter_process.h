// reqwatch running as an exporter (--listen) for a test, on a free loopback
// port, with its log in a temporary folder; and HTTP requests to it made by
// curl.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temporary_folder.h"

namespace testsupport {

class ExporterProcess {
  public:
    // Starts `reqwatch --no-config --listen 127.0.0.1:PORT arguments...` and
    // waits until it accepts connections; throws std::runtime_error with its
    // log when it does not.
    explicit ExporterProcess(const std::vector<std::string>& arguments);

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // The same over TLS (with --web-config).
    std::string httpsUrl(const std::string& path) const;
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    // What the program wrote on standard output and standard error.
    std::string log() const;
    // SIGTERM, then the exit status once it has ended (at most `seconds`,
    // then SIGKILL and -1).
    int terminate(int seconds = 30);

  private:
    TemporaryFolder folder_;
    int port_ = 0;
    ChildProcess process_;
};

struct HttpReply {
    int status = 0;                              // 0 when curl got no reply
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string curlError;
};

// A GET (or another method) by curl, which decodes gzip when the reply is
// compressed (--compressed); `headers` are "Name: value", `curlArguments`
// go to curl as they are (--cacert FILE, -u USER:PASSWORD, ...).
HttpReply httpRequest(const std::string& url, const std::vector<std::string>& headers = {},
                      const std::string& method = "GET", bool compressed = false,
                      const std::vector<std::string>& curlArguments = {});

}  // namespace testsupport
