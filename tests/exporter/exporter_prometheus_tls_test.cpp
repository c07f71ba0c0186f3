// A real Prometheus (Debian's 2.42) scrapes exporters that serve TLS with
// basic authentication, with a CA, server and client certificates that the
// test makes with openssl: over https with the CA and the right login `up`
// is 1; a wrong password, plain HTTP to the TLS port, and no client
// certificate where RequireAndVerifyClientCert asks for one are refused,
// and Prometheus says so. A fake cache manager stands in for Squid, which
// the plain test (exporter_prometheus_test.cpp) has.
#include <crypt.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/exporter_process.h"
#include "support/fake_cache_manager.h"
#include "support/page_text.h"
#include "support/process.h"
#include "support/prometheus_server.h"
#include "support/temporary_folder.h"
#include "support/test_certificates.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ExporterProcess;
using testsupport::PrometheusServer;
using testsupport::TestCertificates;

const std::string password = "correct horse battery staple";

std::string bcryptOf(const std::string& text) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting);
    crypt_data data{};
    return crypt_r(text.c_str(), setting, &data);
}

class ExporterWithPrometheusOverTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* program : {"prometheus", "openssl", "curl"}) {
            if (testsupport::findProgram(program).empty()) {
                skipReason = std::string(program) + " is not installed";
                return;
            }
        }
        certificates = std::make_unique<TestCertificates>();
        proxy = std::make_unique<testsupport::FakeCacheManager>();
        proxy->setReply({testsupport::cacheManagerReply(testsupport::requestBlock(
            "0x1", "10.0.0.1:4000", "http://a/big", "100000", "75.0", "alice"))});
        folder = std::make_unique<testsupport::TemporaryFolder>();
        const std::string users = "basic_auth_users:\n  prometheus: " + bcryptOf(password) + "\n";
        const std::string tls =
            "tls_server_config:\n  cert_file: " + certificates->serverCertificate() +
            "\n  key_file: " + certificates->serverKey() + "\n";
        // One exporter that asks for no client certificate, one that
        // requires one the CA signed.
        open = std::make_unique<ExporterProcess>(arguments(writeConfig("open.yml", tls + users)));
        strict = std::make_unique<ExporterProcess>(arguments(
            writeConfig("strict.yml", tls +
                                          "  client_auth_type: RequireAndVerifyClientCert\n"
                                          "  client_ca_file: " +
                                          certificates->caCertificate() + "\n" + users)));
        const auto job = [](const std::string& name, const ExporterProcess& exporter,
                            const std::string& scheme, const std::string& login,
                            const std::string& clientCertificate) {
            std::string text = "  - job_name: " + name + "\n    scheme: " + scheme + "\n";
            if (scheme == "https") {
                text += "    tls_config:\n      ca_file: " + certificates->caCertificate() + "\n" +
                        clientCertificate;
            }
            text += "    basic_auth:\n      username: prometheus\n      password: '" + login +
                    "'\n    static_configs:\n      - targets: ['127.0.0.1:" +
                    std::to_string(exporter.port()) + "']\n";
            return text;
        };
        const std::string clientCertificate =
            "      cert_file: " + certificates->clientCertificate() +
            "\n      key_file: " + certificates->clientKey() + "\n";
        prometheus = std::make_unique<PrometheusServer>(
            job("tls", *open, "https", password, "") +
            job("wrong-password", *open, "https", "not it", "") +
            job("plain-http", *open, "http", password, "") +
            job("client-certificate", *strict, "https", password, clientCertificate) +
            job("no-client-certificate", *strict, "https", password, ""));
    }

    static void TearDownTestSuite() {
        prometheus.reset();
        open.reset();
        strict.reset();
        proxy.reset();
        certificates.reset();
        folder.reset();
    }

    void SetUp() override {
        if (!skipReason.empty()) {
            GTEST_SKIP() << skipReason;
        }
    }

    static std::string writeConfig(const std::string& name, const std::string& text) {
        const std::string path = folder->writeFile(name, text, 0600);
        chmod(path.c_str(), 0600);
        return path;
    }
    static std::vector<std::string> arguments(const std::string& webConfig) {
        return {"-n", "-h", "127.0.0.1:" + std::to_string(proxy->port()), "--web-config",
                webConfig};
    }

    // Waits for the job's first scrape to be judged.
    static PrometheusServer::Target judged(const std::string& job) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        auto target = prometheus->target(job);
        while (target.health != "up" && target.health != "down" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            target = prometheus->target(job);
        }
        return target;
    }

    static inline std::string skipReason;
    static inline std::unique_ptr<TestCertificates> certificates;
    static inline std::unique_ptr<testsupport::FakeCacheManager> proxy;
    static inline std::unique_ptr<testsupport::TemporaryFolder> folder;
    static inline std::unique_ptr<ExporterProcess> open;
    static inline std::unique_ptr<ExporterProcess> strict;
    static inline std::unique_ptr<PrometheusServer> prometheus;
};

TEST_F(ExporterWithPrometheusOverTls, TheRightLoginOverTlsIsUp) {
    ASSERT_TRUE(prometheus->waitFor("up{job=\"tls\"}", 1)) << prometheus->log() << open->log();
    // The metrics came through: the proxy as the exporter sees it.
    EXPECT_TRUE(prometheus->waitFor("reqwatch_proxy_up{job=\"tls\"}", 1));
    EXPECT_TRUE(prometheus->waitFor("reqwatch_clients{job=\"tls\"}", 1));
    EXPECT_EQ(judged("tls").lastError, "");
}

TEST_F(ExporterWithPrometheusOverTls, AClientCertificateOfTheCaIsUp) {
    ASSERT_TRUE(prometheus->waitFor("up{job=\"client-certificate\"}", 1)) << strict->log();
    EXPECT_TRUE(prometheus->waitFor("reqwatch_proxy_up{job=\"client-certificate\"}", 1));
}

TEST_F(ExporterWithPrometheusOverTls, AWrongPasswordIsRefused) {
    // Its scrapes come from the address of the right login's: each waits
    // for the other's check, and is refused once its own is done.
    auto target = judged("wrong-password");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (target.lastError.find("401") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        target = prometheus->target("wrong-password");
    }
    EXPECT_EQ(target.health, "down");
    EXPECT_THAT(target.lastError, HasSubstr("401 Unauthorized"));
    EXPECT_EQ(prometheus->value("up{job=\"wrong-password\"}"), 0);
}

TEST_F(ExporterWithPrometheusOverTls, PlainHttpToTheTlsPortIsRefused) {
    const auto target = judged("plain-http");
    EXPECT_EQ(target.health, "down");
    EXPECT_NE(target.lastError, "");
    EXPECT_EQ(prometheus->value("up{job=\"plain-http\"}"), 0);
}

TEST_F(ExporterWithPrometheusOverTls, NoClientCertificateWhereOneIsRequiredIsRefused) {
    // The handshake fails: with TLS 1.3 the client sees it as the end of
    // the stream on its first read.
    const auto target = judged("no-client-certificate");
    EXPECT_EQ(target.health, "down");
    EXPECT_NE(target.lastError, "");
    EXPECT_EQ(prometheus->value("up{job=\"no-client-certificate\"}"), 0);
    // The same exporter with the certificate is up (the test above).
    EXPECT_TRUE(prometheus->waitFor("up{job=\"client-certificate\"}", 1));
}

}  // namespace
}  // namespace reqwatch
