// The exporter with a web configuration (--web-config), end to end: the
// real executable serving TLS with certificates made by openssl and basic
// authentication with bcrypt hashes, read by curl; client certificates as
// each client_auth_type asks; configurations that end the start; and a
// flood of wrong passwords beside the scrapes. A real Prometheus scrapes it
// over TLS in exporter_prometheus_tls_test.cpp.
#include <crypt.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_process.h"
#include "support/fake_cache_manager.h"
#include "support/page_text.h"
#include "support/process.h"
#include "support/squid_proxy.h"
#include "support/temporary_folder.h"
#include "support/test_certificates.h"

namespace reqwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::cacheManagerReply;
using testsupport::ExporterProcess;
using testsupport::FakeCacheManager;
using testsupport::httpRequest;
using testsupport::requestBlock;
using testsupport::TestCertificates;

// Made by `htpasswd -nbB -C 5 alice secret`.
const std::string aliceHash = "$2y$05$GMNagdOMAAvF0koj.VKFbO79YrB59LARq2XQGnniaAaEgefQNsYRi";

// A null entropy pointer lets crypt_gensalt_rn take random bytes itself. `cost` is bcrypt's work
// factor: 4 is the cheapest and 10 is the usual one, which the flood test relies on.
std::string bcryptOf(const std::string& password, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting);
    crypt_data data{};
    return crypt_r(password.c_str(), setting, &data);
}

// One request from one client, enough to show that a scrape reached the proxy.
std::string page() {
    return requestBlock("0x1", "10.0.0.1:4000", "http://a/big", "100000", "75.0", "alice");
}

class ExporterWeb : public ::testing::Test {
  protected:
    // Each test gets fresh certificates and its own fake proxy and folder.
    void SetUp() override {
        if (!TestCertificates::available()) {
            GTEST_SKIP() << "openssl is not installed";
        }
        certificates = std::make_unique<TestCertificates>();
        proxy.setReply({cacheManagerReply(page())});
    }

    // The web configuration in a file of mode 0600.
    std::string webConfig(const std::string& text) {
        const std::string path = folder.writeFile("web.yml", text, 0600);
        // chmod sets 0600 outright. The exporter refuses a file that others can read, as the
        // "open.yml" case shows.
        chmod(path.c_str(), 0600);
        return path;
    }
    // `more` must be indented two spaces to stay inside tls_server_config.
    std::string tlsSection(const std::string& more = "") const {
        return "tls_server_config:\n  cert_file: " + certificates->serverCertificate() +
               "\n  key_file: " + certificates->serverKey() + "\n" + more;
    }
    std::vector<std::string> arguments(const std::string& configPath) const {
        return {"-n", "-h", "127.0.0.1:" + std::to_string(proxy.port()), "--web-config",
                configPath};
    }
    // curl's arguments for TLS with the test CA, and more.
    std::vector<std::string> trusting(std::vector<std::string> more = {}) const {
        more.insert(more.begin(), {"--cacert", certificates->caCertificate()});
        return more;
    }

    std::unique_ptr<TestCertificates> certificates;
    testsupport::TemporaryFolder folder;
    FakeCacheManager proxy;
};

TEST_F(ExporterWeb, TlsAndBasicAuthenticationGuardEveryPath) {
    ExporterProcess exporter(arguments(webConfig(tlsSection("  min_version: TLS13\n") +
                                                 "basic_auth_users:\n  alice: " + aliceHash +
                                                 "\n  bob: " + bcryptOf("bob's", 4) + "\n")));
    const std::string metrics = exporter.httpsUrl("/metrics");
    const auto good = httpRequest(metrics, {}, "GET", false, trusting({"-u", "alice:secret"}));
    ASSERT_EQ(good.status, 200) << good.curlError << exporter.log();
    EXPECT_THAT(good.body, HasSubstr("reqwatch_proxy_up{proxy=\"127.0.0.1:" +
                                     std::to_string(proxy.port()) + "\"} 1\n"));
    EXPECT_EQ(httpRequest(metrics, {}, "GET", false, trusting({"-u", "bob:bob's"})).status, 200);

    // Every failed login looks the same: 401, the challenge, and nothing
    // about which part was wrong.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-u", "alice:wrong"},
        {"-u", "alice:"},
        {"-u", "nobody:secret"},
        {"-u", "bob:secret"},
        {"-H", "Authorization: Basic !!!"},
        {"-H", "Authorization: Bearer abc"},
    };
    for (const auto& login : refused) {
        // Seven logins on four paths, 28 requests, each of them 401. This includes /-/healthy and
        // the unknown path /nothing, so the login is checked before the path is routed.
        for (const std::string path : {"/metrics", "/", "/-/healthy", "/nothing"}) {
            const auto reply =
                httpRequest(exporter.httpsUrl(path), {}, "GET", false, trusting(login));
            // Names the failing case by the login's last argument, for example "alice:wrong".
            SCOPED_TRACE(path + " " + (login.empty() ? "" : login.back()));
            EXPECT_EQ(reply.status, 401);
            EXPECT_EQ(reply.headers.count("www-authenticate") != 0
                          ? reply.headers.at("www-authenticate")
                          : "",
                      "Basic realm=\"reqwatch\"");
            EXPECT_EQ(reply.body, "Unauthorized.\n");
        }
    }
    // Plain HTTP to the TLS port, and a TLS version below min_version.
    const auto plain =
        httpRequest(exporter.url("/metrics"), {}, "GET", false, {"-u", "alice:secret"});
    // Status 0 means that curl got no HTTP answer at all.
    EXPECT_EQ(plain.status, 0);
    EXPECT_THAT(plain.curlError, StartsWith("curl: "));
    // TLS 1.2 at most, against the server's TLS 1.3 minimum.
    const auto old = httpRequest(metrics, {}, "GET", false,
                                 trusting({"-u", "alice:secret", "--tls-max", "1.2"}));
    EXPECT_EQ(old.status, 0);
    // Without the CA, curl does not trust the server.
    EXPECT_EQ(httpRequest(metrics, {}, "GET", false, {"-u", "alice:secret"}).status, 0);

    // Refused logins and failed handshakes never led to a fetch.
    EXPECT_EQ(proxy.connectionCount(), 2u) << "only the two good scrapes reached the proxy";
    EXPECT_THAT(exporter.log(),
                HasSubstr("TLS (client certificates: NoClientCert), basic authentication (2 "
                          "users)"));
    // The password "secret" must not appear anywhere in the log.
    EXPECT_EQ(exporter.log().find("secret"), std::string::npos);
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

TEST_F(ExporterWeb, ClientCertificatesAsClientAuthTypeAsks) {
    enum Client { None, Signed, Stranger };
    struct Case {
        std::string mode;
        // Which of the three clients gets through: no certificate, one the test CA signed, or a
        // self-signed one.
        bool none, signedByCa, stranger;  // who gets in
    };
    const Case cases[] = {
        {"NoClientCert", true, true, true},
        {"RequestClientCert", true, true, true},
        {"RequireAnyClientCert", false, true, true},
        {"VerifyClientCertIfGiven", true, true, false},
        {"RequireAndVerifyClientCert", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // NoClientCert is the only mode given no client_ca_file.
        const std::string ca = c.mode == "NoClientCert"
                                   ? ""
                                   : "  client_ca_file: " + certificates->caCertificate() + "\n";
        ExporterProcess exporter(
            arguments(webConfig(tlsSection("  client_auth_type: " + c.mode + "\n" + ca))));
        const auto status = [&](Client client) {
            std::vector<std::string> curl;
            if (client == Signed) {
                curl = {"--cert", certificates->clientCertificate(), "--key",
                        certificates->clientKey()};
            } else if (client == Stranger) {
                curl = {"--cert", certificates->strangerCertificate(), "--key",
                        certificates->strangerKey()};
            }
            // /-/healthy is used because it reaches the exporter without fetching from the proxy.
            return httpRequest(exporter.httpsUrl("/-/healthy"), {}, "GET", false, trusting(curl))
                .status;
        };
        // A refused handshake shows up as status 0, not as an HTTP status.
        EXPECT_EQ(status(None), c.none ? 200 : 0) << "without a certificate";
        EXPECT_EQ(status(Signed), c.signedByCa ? 200 : 0) << "with one the CA signed";
        EXPECT_EQ(status(Stranger), c.stranger ? 200 : 0) << "with a self-signed one";
        EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
    }
}

TEST_F(ExporterWeb, AConfigurationThatCannotServeEndsTheStart) {
    const std::string missing = folder.file("missing.yml");
    // Mode 0644 lets others read the file, and the start must be refused for that.
    const std::string open = folder.writeFile("open.yml", "basic_auth_users:\n", 0644);
    chmod(open.c_str(), 0644);
    // cipher_suites is the fourth line of the file (the section header, cert_file, key_file, then
    // it), which gives the ":4:" in the expected message.
    const std::string unsupported = webConfig(tlsSection("  cipher_suites: [a]\n"));
    const std::string noKey = folder.writeFile(
        "nokey.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: nowhere.key\n",
        0600);
    chmod(noKey.c_str(), 0600);
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // A free port, so that listening itself would not fail and only the configuration is at fault.
    const std::string listen = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const Case cases[] = {
        {{"--listen", listen, "--web-config", missing},
         missing + ": cannot read it: No such file or directory\n"},
        {{"--listen", listen, "--web-config", open}, open + ": others may read it"},
        {{"--listen", listen, "--web-config", unsupported},
         unsupported + ":4: tls_server_config.cipher_suites is not supported by reqwatch\n"},
        {{"--listen", listen, "--web-config", noKey},
         noKey + ": tls_server_config.cert_file " + folder.file("server.crt") +
             ": cannot read it: No such file or directory\n"},
        {{"--web-config", unsupported, "--once"}, "--web-config works with --listen only\n"},
    };
    for (const auto& c : cases) {
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), {"--no-config", "-n", "-h", "127.0.0.1:1"});
        const auto result = testsupport::runReqwatch(arguments);
        EXPECT_EQ(result.status, 1) << c.err;
        EXPECT_THAT(result.err, StartsWith(c.err));
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ExporterWeb, NewLoginsFromOneAddressWaitTheirTurn) {
    // One Prometheus scrapes with the logins of three jobs at once, one of
    // them wrong: each is checked in turn, none is told to come back.
    ExporterProcess exporter(
        arguments(webConfig("basic_auth_users:\n  alice: " + bcryptOf("secret", 10) +
                            "\n  bob: " + bcryptOf("other", 10) + "\n")));
    const std::string metrics = exporter.url("/metrics");
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<int>> scrapes;
        // Three logins from one address at once on plain HTTP, in three rounds. The wrong one must
        // get 401 and the others 200, never 429.
        for (const std::string login : {"alice:wrong", "alice:secret", "bob:other"}) {
            scrapes.push_back(std::async(std::launch::async, [&metrics, login] {
                return httpRequest(metrics, {}, "GET", false, {"-u", login}).status;
            }));
        }
        EXPECT_EQ(scrapes[0].get(), 401);
        EXPECT_EQ(scrapes[1].get(), 200);
        EXPECT_EQ(scrapes[2].get(), 200);
    }
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

TEST_F(ExporterWeb, AFloodOfWrongPasswordsLeavesTheScrapesServed) {
    // Basic authentication without TLS, at bcrypt's usual cost: each wrong
    // password costs tens of milliseconds of a core.
    ExporterProcess exporter(
        arguments(webConfig("basic_auth_users:\n  alice: " + bcryptOf("secret", 10) +
                            "\n  bob: " + bcryptOf("other", 10) + "\n")));
    const std::string metrics = exporter.url("/metrics");
    // Logging in once before the flood lets alice's login be remembered.
    ASSERT_EQ(httpRequest(metrics, {}, "GET", false, {"-u", "alice:secret"}).status, 200)
        << exporter.log();
    std::atomic<bool> flooding{true};
    std::atomic<int> unauthorized{0};
    std::atomic<int> tooMany{0};
    std::atomic<int> other{0};
    std::vector<std::thread> flood;
    // Six threads each send up to 200 distinct wrong passwords, i*1000+n, and stop early once
    // `flooding` is cleared.
    for (int i = 0; i < 6; ++i) {
        flood.emplace_back([&, i] {
            for (int n = 0; flooding && n < 200; ++n) {
                const int status = httpRequest(exporter.url("/metrics"), {}, "GET", false,
                                               {"-u", "alice:guess" + std::to_string(i * 1000 + n)})
                                       .status;
                (status == 401 ? unauthorized : status == 429 ? tooMany : other)++;
            }
        });
    }
    // Lets the flood get going before the good scrapes are timed.
    std::this_thread::sleep_for(300ms);
    // The known login is remembered: its scrapes need no check, and are
    // served as quickly as without the flood.
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto reply = httpRequest(metrics, {}, "GET", false, {"-u", "alice:secret"});
        EXPECT_EQ(reply.status, 200) << reply.curlError;
        // Each good scrape must be answered in under 2 s while the flood goes on.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        std::this_thread::sleep_for(100ms);
    }
    // Each thread finishes the request it has in flight and then leaves its loop.
    flooding = false;
    for (auto& thread : flood) {
        thread.join();
    }
    EXPECT_GT(unauthorized, 0);
    // 401 and 429 must be the only answers: some guesses are checked, some are turned away, and
    // nothing else comes back.
    EXPECT_GT(tooMany, 0) << "six at once from one address: the checks are bounded";
    EXPECT_EQ(other, 0);
    // A new login after the flood, by four scrapes at once from one
    // address: they share one check, and none is told to come back.
    std::vector<std::future<int>> scrapes;
    // Bob's login is new and has not been checked before. Four scrapes with it at once must all
    // get 200.
    for (int i = 0; i < 4; ++i) {
        scrapes.push_back(std::async(std::launch::async, [&metrics] {
            return httpRequest(metrics, {}, "GET", false, {"-u", "bob:other"}).status;
        }));
    }
    for (auto& scrape : scrapes) {
        EXPECT_EQ(scrape.get(), 200);
    }
    EXPECT_EQ(exporter.terminate(), 0) << exporter.log();
}

}  // namespace
}  // namespace reqwatch
