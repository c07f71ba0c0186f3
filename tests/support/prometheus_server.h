// Debian's Prometheus server for a test: on a free loopback port, with its
// configuration (a 1 s scrape interval and the scrape configurations given)
// and its storage in a temporary folder, stopped by its process id; and
// queries of its HTTP API.
#pragma once

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temporary_folder.h"

namespace testsupport {

class PrometheusServer {
  public:
    // `scrapeConfigs` are the entries of scrape_configs, indented by two.
    // Waits until it is ready; throws std::runtime_error with its log when
    // it does not start.
    explicit PrometheusServer(const std::string& scrapeConfigs);

    std::string url(const std::string& path) const;
    std::string log() const;
    // A file in its folder, for the files a scrape configuration names.
    std::string writeFile(const std::string& name, const std::string& content) const;

    // The samples of an instant query: labels and value.
    struct Sample {
        std::map<std::string, std::string> labels;
        double value = NAN;
    };
    std::vector<Sample> query(const std::string& expression) const;
    // The one value of a query, or NaN.
    double value(const std::string& expression) const;
    // Waits until a query has exactly this one value.
    bool waitFor(const std::string& expression, double expected,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    // A job's target as /api/v1/targets tells it: its health ("up",
    // "down" or "unknown") and the error of its last scrape.
    struct Target {
        std::string health;
        std::string lastError;
    };
    Target target(const std::string& job) const;

  private:
    TemporaryFolder folder_{"reqwatch-prometheus"};
    int port_ = 0;
    ChildProcess process_;
};

}  // namespace testsupport
