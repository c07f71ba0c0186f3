/*
 * Runs a Prometheus process for tests with its configuration, storage and log in a temporary
 * folder. It retries on a fresh port when the chosen one was taken. Queries go through curl
 * against the HTTP API, and `apiData` turns each reply into its "data" or an exception.
 */
#include "support/prometheus_server.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/exporter_process.h"
#include "support/squid_proxy.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// The "data" of an API reply; throws with the reply when it failed.
nlohmann::json apiData(const RunResult& result, const std::string& what) {
    // Parses without exceptions, so a reply that is not JSON becomes discarded and is reported
    // with the curl output.
    const auto reply = nlohmann::json::parse(result.out, nullptr, false);
    if (reply.is_discarded() || reply.value("status", "") != "success") {
        throw std::runtime_error(what + ": " + result.out + result.err);
    }
    return reply["data"];
}

}  // namespace

// The configuration is written once and reused by every start attempt.
PrometheusServer::PrometheusServer(const std::string& scrapeConfigs) {
    const std::string config =
        folder_.writeFile("prometheus.yml",
                          "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "  evaluation_interval: 1s\nscrape_configs:\n" +
                              scrapeConfigs);
    // Another test may take the free port before Prometheus binds it: then
    // it starts again on another.
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        port_ = freeLoopbackPort();
        // Clearing the log keeps the "address already in use" check below to this attempt's
        // output.
        std::filesystem::remove(folder_.file("prometheus.log"));  // the file is appended to
        process_ = ChildProcess(
            {"prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + folder_.path() + "/data",
             "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
            folder_.file("prometheus.log"));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool ready = false;
        // Polls until /-/ready answers 200, the process ends, or 30 s pass.
        while (!(ready = httpRequest(url("/-/ready")).status == 200) && process_.running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        if (ready) {
            return;
        }
        // Only a port clash is retried; any other failure, or the last attempt, throws with the
        // log read before the process is stopped.
        const bool portTaken = log().find("address already in use") != std::string::npos;
        if (!portTaken || attempt == attempts) {
            const std::string failure = "Prometheus did not start: " + log();
            process_.stop();
            throw std::runtime_error(failure);
        }
        process_.stop();
    }
}

std::string PrometheusServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PrometheusServer::log() const {
    std::ifstream in(folder_.file("prometheus.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string PrometheusServer::writeFile(const std::string& name, const std::string& content) const {
    return folder_.writeFile(name, content, 0600);
}

std::vector<PrometheusServer::Sample> PrometheusServer::query(const std::string& expression) const {
    // `-G` with `--data-urlencode` puts the encoded expression in the query string. `--noproxy`
    // keeps curl away from any proxy set in the environment.
    const auto data =
        apiData(runCommand({"curl", "-s", "-S", "--noproxy", "*", "-G", url("/api/v1/query"),
                            "--data-urlencode", "query=" + expression}),
                "query " + expression);
    std::vector<Sample> samples;
    for (const auto& item : data["result"]) {
        Sample sample;
        for (const auto& [name, value] : item["metric"].items()) {
            sample.labels[name] = value.get<std::string>();
        }
        // The API gives each value as a string in the pair's second element.
        sample.value = std::stod(item["value"][1].get<std::string>());
        samples.push_back(std::move(sample));
    }
    return samples;
}

double PrometheusServer::value(const std::string& expression) const {
    const auto samples = query(expression);
    // NaN for zero or several samples, which never equals anything, so `waitFor` keeps waiting in
    // those cases.
    return samples.size() == 1 ? samples.front().value : NAN;
}

bool PrometheusServer::waitFor(const std::string& expression, double expected,
                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // An exact comparison of doubles, checked every 200 ms until the deadline.
        if (value(expression) == expected) {
            return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

PrometheusServer::Target PrometheusServer::target(const std::string& job) const {
    const auto data = apiData(
        runCommand({"curl", "-s", "-S", "--noproxy", "*", url("/api/v1/targets?state=active")}),
        "targets");
    // The first active target whose job label matches wins; an empty Target means none does.
    for (const auto& item : data["activeTargets"]) {
        if (item["labels"].value("job", "") == job) {
            return {item.value("health", ""), item.value("lastError", "")};
        }
    }
    return {};
}

}  // namespace testsupport
