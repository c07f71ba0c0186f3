// A real Prometheus (Debian's 2.42) scrapes the exporter, which watches a
// real Squid 5.7 serving slow curl downloads to three loopback addresses,
// each at a rate of its own. Through Prometheus' HTTP API the test reads
// what a user's queries would: the scrape's health, the proxy's state, the
// clients, and their rates against what curl itself reports. Then Squid
// stops, and the next scrape says so while it still answers 200.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/prometheus_server.h"
#include "support/squid_proxy.h"
#include "support/squid_suite.h"
#include "support/temporary_folder.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ExporterProcess;
using testsupport::OriginServer;
using testsupport::PrometheusServer;
using testsupport::SquidProxy;
using testsupport::TemporaryFolder;

struct Download {
    std::string address;          // curl's source address
    std::int64_t bytesPerSecond;  // the origin server's rate for it
};

// Rates far apart, so that the ranking of the clients is plain too.
const Download downloads[] = {{"127.0.0.2", 40000}, {"127.0.0.3", 120000}, {"127.0.0.4", 300000}};
// How long each curl runs; the test reads Prometheus while they do.
constexpr int curlSeconds = 18;
// The window of the rate compared with curl's figure: five scrape intervals.
constexpr int rateWindowSeconds = 5;

class ExporterWithPrometheus : public testsupport::SquidSuite<ExporterWithPrometheus> {
  public:
    static void startDownloads() {
        if (testsupport::findProgram("prometheus").empty()) {
            skipReason = "prometheus is not installed (scripts/install-deps installs it)";
            return;
        }
        origin = std::make_unique<OriginServer>();
        testsupport::SquidSettings settings;
        settings.bytesPerSecond = 100000000;  // the curls set the rates
        settings.clientNetwork = "127.0.0.0/8";
        squid = std::make_unique<SquidProxy>(settings);
        const auto& user = settings.users.front();
        for (const auto& download : downloads) {
            curls.emplace_back(
                std::vector<std::string>{
                    "curl", "-s", "-o", "/dev/null", "--noproxy", "", "--interface",
                    download.address, "--max-time", std::to_string(curlSeconds), "-w",
                    "%{size_download} %{time_total} %{speed_download}\n", "--proxy",
                    squid->proxyUrl(), "--proxy-user", user.login + ":" + user.password,
                    origin->url("/download?rate=" + std::to_string(download.bytesPerSecond))},
                folder->file("curl-" + download.address));
        }
        started = std::chrono::steady_clock::now();
        passFile = folder->writeFile("password", settings.managerPassword + "\n", 0600);
        exporter = std::make_unique<ExporterProcess>(std::vector<std::string>{
            "-n", "--pass-file", passFile, "-h", "127.0.0.1:" + std::to_string(squid->port())});
        const std::string target = "127.0.0.1:" + std::to_string(exporter->port());
        // The list, and /probe with relabeling as the README shows them.
        prometheus = std::make_unique<PrometheusServer>(
            "  - job_name: reqwatch\n"
            "    static_configs:\n"
            "      - targets: ['" +
            target +
            "']\n"
            "  - job_name: reqwatch-probe\n"
            "    metrics_path: /probe\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
            std::to_string(squid->port()) +
            "']\n"
            "    relabel_configs:\n"
            "      - source_labels: [__address__]\n"
            "        target_label: __param_target\n"
            "      - source_labels: [__param_target]\n"
            "        target_label: instance\n"
            "      - target_label: __address__\n"
            "        replacement: " +
            target + "\n");
    }

    static void TearDownTestSuite() {
        prometheus.reset();
        exporter.reset();
        SquidSuite::TearDownTestSuite();
    }

  protected:
    static inline std::unique_ptr<TemporaryFolder> folder = std::make_unique<TemporaryFolder>();
    static inline std::string passFile;
    static inline std::chrono::steady_clock::time_point started;
    static inline std::unique_ptr<ExporterProcess> exporter;
    static inline std::unique_ptr<PrometheusServer> prometheus;
};

TEST_F(ExporterWithPrometheus, PrometheusSeesTheClientsAtTheRatesCurlReports) {
    const std::string proxy = "127.0.0.1:" + std::to_string(squid->port());
    ASSERT_TRUE(prometheus->waitFor("up{job=\"reqwatch\"}", 1)) << prometheus->log();
    const auto firstScrape = std::chrono::steady_clock::now();
    ASSERT_TRUE(prometheus->waitFor("up{job=\"reqwatch-probe\"}", 1));
    EXPECT_TRUE(
        prometheus->waitFor("reqwatch_proxy_up{job=\"reqwatch\",proxy=\"" + proxy + "\"}", 1));
    EXPECT_TRUE(prometheus->waitFor(
        "reqwatch_proxy_up{job=\"reqwatch-probe\",instance=\"" + proxy + "\"}", 1));
    // The three downloads' clients, and not the exporter's own request.
    EXPECT_TRUE(prometheus->waitFor("reqwatch_clients{job=\"reqwatch\"}", 3));
    EXPECT_EQ(prometheus->value("count(reqwatch_client_requests{job=\"reqwatch\"})"), 3);
    EXPECT_EQ(prometheus->value("reqwatch_other_clients{job=\"reqwatch\"}"), 0);
    EXPECT_EQ(prometheus->value("reqwatch_request_running_seconds_bucket{job=\"reqwatch\","
                                "le=\"+Inf\"}"),
              3);

    // The rate's window must lie wholly after the first scrape: Prometheus
    // extrapolates a series that starts inside the window by half an
    // interval at most, and would see too little.
    std::this_thread::sleep_until(firstScrape + std::chrono::seconds(rateWindowSeconds + 2));
    ASSERT_LT(std::chrono::steady_clock::now(), started + std::chrono::seconds(curlSeconds - 1))
        << "Squid, the exporter and Prometheus took too long to start";
    std::map<std::string, double> rates;
    for (const auto& sample :
         prometheus->query("rate(reqwatch_client_sent_bytes_total{job=\"reqwatch\"}[" +
                           std::to_string(rateWindowSeconds) + "s])")) {
        rates[sample.labels.at("client")] = sample.value;
    }
    const auto top = prometheus->query(
        "topk(1, reqwatch_client_current_speed_bytes_per_second{"
        "job=\"reqwatch\"})");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top.front().labels.at("client"), "127.0.0.4");

    // curl's own figures, once its time is up.
    for (auto& curl : curls) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (curl.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
    }
    for (const auto& download : downloads) {
        SCOPED_TRACE(download.address);
        std::ifstream in(folder->file("curl-" + download.address));
        double size = 0, seconds = 0, speed = 0;
        ASSERT_TRUE(in >> size >> seconds >> speed) << "curl wrote no figures";
        ASSERT_EQ(rates.count(download.address), 1u);
        // The origin paces each download, and curl's average over its life
        // shows it; the rate Prometheus computes from the counter's growth
        // over the window must agree with curl's figure within 10%. The
        // budget: a counter read at either end of the window can lag by
        // the origin's step (a twentieth of a second's bytes: 1% of a 5 s
        // window each), the fetch behind a scrape happens a few ms after
        // the scrape's timestamp (under 1%), and curl's average includes
        // its start (the proxy's 407 round trip) and its abrupt end (under
        // 1% of 18 s). The rest is room for a loaded machine, where a
        // scrape can come late.
        EXPECT_NEAR(speed, static_cast<double>(download.bytesPerSecond),
                    0.05 * static_cast<double>(download.bytesPerSecond));
        EXPECT_NEAR(rates[download.address], speed, 0.10 * speed)
            << "curl: " << size << " bytes in " << seconds << " s";
    }

    // Squid stops: the next scrape answers 200 and tells it.
    squid->stop();
    EXPECT_TRUE(
        prometheus->waitFor("reqwatch_proxy_up{job=\"reqwatch\",proxy=\"" + proxy + "\"}", 0, 5s));
    EXPECT_EQ(prometheus->value("up{job=\"reqwatch\"}"), 1);
    const auto errors = prometheus->query("reqwatch_proxy_error_info{job=\"reqwatch\"}");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().labels.at("error"), "Connection refused while connecting to " + proxy);
    EXPECT_EQ(exporter->terminate(), 0);
}

}  // namespace
}  // namespace reqwatch
