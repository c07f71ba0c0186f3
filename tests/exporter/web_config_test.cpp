// The web configuration of --web-config: the YAML text, the files it names
// as read at start, the bcrypt check of logins, the cache of logins that
// passed, and the text a request may hold.
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "exporter/login_cache.h"
#include "exporter/password_check.h"
#include "exporter/request_text.h"
#include "exporter/web_config.h"
#include "exporter/web_config_file.h"
#include "support/process.h"
#include "support/temporary_folder.h"
#include "support/test_certificates.h"

namespace reqwatch {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A bcrypt hash of a password, made by the system's crypt at a low cost.
std::string bcryptOf(const std::string& password, const std::string& prefix = "$2b$") {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn(prefix.c_str(), 4, nullptr, 0, setting, sizeof setting);
    crypt_data data{};
    return crypt_r(password.c_str(), setting, &data);
}

// Made by `htpasswd -nbB -C 5 alice secret` (Apache's htpasswd writes $2y$).
const std::string htpasswdHash = "$2y$05$GMNagdOMAAvF0koj.VKFbO79YrB59LARq2XQGnniaAaEgefQNsYRi";

TEST(WebConfig, ReadsEveryKeyOfTheFormat) {
    const WebConfig config = parseWebConfig(
        "# the exporter toolkit's format\n"
        "tls_server_config:\n"
        "  cert_file: server.crt\n"
        "  key_file: /etc/reqwatch/server.key\n"
        "  client_auth_type: RequireAndVerifyClientCert\n"
        "  client_ca_file: clients.crt\n"
        "  min_version: TLS13\n"
        "basic_auth_users:\n"
        "  alice: " +
        htpasswdHash +
        "\n"
        "  'bob smith': '" +
        htpasswdHash + "'\n");
    EXPECT_TRUE(config.tls);
    EXPECT_EQ(config.tlsServer.certFile, "server.crt");
    EXPECT_EQ(config.tlsServer.keyFile, "/etc/reqwatch/server.key");
    EXPECT_EQ(config.tlsServer.clientCaFile, "clients.crt");
    EXPECT_EQ(config.tlsServer.clientAuth, ClientAuth::RequireAndVerifyClientCert);
    EXPECT_EQ(config.tlsServer.minVersion, TlsVersion::Tls13);
    ASSERT_EQ(config.users.size(), 2u);
    EXPECT_EQ(config.users[0].name, "alice");
    EXPECT_EQ(config.users[1].name, "bob smith");
    EXPECT_EQ(config.users[1].hash, htpasswdHash);
}

TEST(WebConfig, WhatIsLeftOutIsOff) {
    struct Case {
        std::string text;
        bool tls;
        std::size_t users;
    };
    const Case cases[] = {
        {"", false, 0},
        {"# nothing yet\n\n", false, 0},
        {"tls_server_config:\nbasic_auth_users:\n", false, 0},
        {"tls_server_config: {}\n", false, 0},
        {"basic_auth_users:\n  alice: " + htpasswdHash + "\n", false, 1},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n", true, 0},
    };
    for (const auto& c : cases) {
        const WebConfig config = parseWebConfig(c.text);
        EXPECT_EQ(config.tls, c.tls) << c.text;
        EXPECT_EQ(config.users.size(), c.users) << c.text;
        EXPECT_EQ(config.tlsServer.clientAuth, ClientAuth::NoClientCert) << c.text;
        EXPECT_EQ(config.tlsServer.minVersion, TlsVersion::Tls12) << c.text;
    }
}

TEST(WebConfig, MistakesAreToldWithTheirLine) {
    const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
    struct Case {
        std::string text;
        std::size_t line;
        std::string reason;
    };
    const Case cases[] = {
        {"tls_server_config:\n  cert_file: [a\n", 3, "not valid YAML: "},
        // The library quotes the character it stumbled on; the message
        // shows it escaped, not as a control byte for the terminal.
        {"a: \"b\\\x02\"\n", 1, "not valid YAML: unknown escape character: \\x02"},
        {"just a line\n", 1, "give a mapping with tls_server_config and basic_auth_users"},
        {"- a\n- b\n", 1, "give a mapping"},
        {"tls_config:\n  cert_file: a\n", 1, "unknown key 'tls_config'"},
        {"http_server_config:\n  http2: false\n", 1,
         "http_server_config is not supported by reqwatch"},
        {"rate_limit:\n  burst: 1\n", 1, "rate_limit is not supported by reqwatch"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", 4,
         "tls_server_config.cipher_suites is not supported by reqwatch"},
        {tls + "  curve_preferences: [X25519]\n", 4, "curve_preferences is not supported"},
        {tls + "  max_version: TLS12\n", 4, "max_version is not supported"},
        {tls + "  prefer_server_cipher_suites: true\n", 4,
         "prefer_server_cipher_suites is not supported"},
        {tls + "  client_allowed_sans: [a]\n", 4, "client_allowed_sans is not supported"},
        {tls + "  cert: inline\n", 4, "tls_server_config.cert is not supported"},
        {tls + "  key: inline\n", 4, "tls_server_config.key is not supported"},
        {tls + "  colour: blue\n", 4, "tls_server_config: unknown key 'colour'"},
        {tls + "  cert_file: b.crt\n", 4, "'cert_file' is given twice"},
        {tls + "  min_version: TLS14\n", 4,
         "tls_server_config.min_version: 'TLS14' is not one of TLS10, TLS11, TLS12, TLS13"},
        {tls + "  client_auth_type: Always\n", 4,
         "'Always' is not one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
         "VerifyClientCertIfGiven, RequireAndVerifyClientCert"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n", 1,
         "client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n", 1, "needs client_ca_file"},
        {tls + "  client_ca_file: ca.crt\n", 1,
         "client_ca_file is given but client_auth_type asks for no client certificate"},
        {"tls_server_config:\n  cert_file: a.crt\n", 1, "give both cert_file and key_file"},
        {"tls_server_config:\n  key_file: a.key\n  client_auth_type: NoClientCert\n", 1,
         "give both cert_file and key_file"},
        {"tls_server_config:\n  cert_file:\n    - a.crt\n  key_file: a.key\n", 2,
         "tls_server_config.cert_file: give one value, not a list or mapping"},
        {"tls_server_config: [a]\n", 1, "tls_server_config: give a mapping of keys"},
        {"basic_auth_users: alice\n", 1, "basic_auth_users: give a mapping of user: bcrypt hash"},
        {"basic_auth_users:\n  alice: secret\n", 2,
         "basic_auth_users.alice: not a bcrypt hash (they begin with $2y$, $2b$ or $2a$)"},
        {"basic_auth_users:\n  alice:\n", 2, "basic_auth_users.alice: not a bcrypt hash"},
        {"basic_auth_users:\n  alice: " + htpasswdHash + "\n  alice: " + htpasswdHash + "\n", 3,
         "basic_auth_users: 'alice' is given twice"},
        {"basic_auth_users:\n  'a:b': " + htpasswdHash + "\n", 2, "'a:b' cannot be a user name"},
        {"basic_auth_users:\n  \"a\\tb\": " + htpasswdHash + "\n", 2, "'?' cannot be a user name"},
        {"basic_auth_users:\n  ? [a, b]\n  : " + htpasswdHash + "\n", 2,
         "basic_auth_users: a key that is not a text"},
    };
    for (const auto& c : cases) {
        try {
            parseWebConfig(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const WebConfigError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.reason)) << c.text;
            EXPECT_EQ(error.line(), c.line) << c.text << error.what();
        }
    }
}

TEST(WebConfig, MinimumVersionsBecomeGnuTlsPriorities) {
    EXPECT_EQ(tlsPriorities(TlsVersion::Tls13), "NORMAL:-VERS-ALL:+VERS-TLS1.3");
    EXPECT_EQ(tlsPriorities(TlsVersion::Tls12), "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2");
    EXPECT_EQ(tlsPriorities(TlsVersion::Tls10),
              "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0");
}

TEST(PasswordCheck, BcryptHashesThatCannotMatchAreRefused) {
    struct Case {
        std::string hash;
        std::string problem;  // empty: accepted
    };
    const std::string body = htpasswdHash.substr(7);
    const Case cases[] = {
        {htpasswdHash, ""},
        {"$2b$05$" + body, ""},
        {"$2a$05$" + body, ""},
        {"$2x$05$" + body, "not a bcrypt hash"},
        {"$1$abc$def", "not a bcrypt hash"},
        {htpasswdHash.substr(0, 59), "a bcrypt hash has 60 characters, this one 59"},
        {htpasswdHash + "a", "this one 61"},
        {"$2y$03$" + body, "the bcrypt cost 3 is outside 04 to 31"},
        {"$2y$32$" + body, "the bcrypt cost 32 is outside 04 to 31"},
        {"$2y$5x$" + body, "no cost"},
        {"$2y$05$" + body.substr(0, 52) + "!", "a character outside bcrypt's alphabet"},
        // bcrypt never writes these last characters of the salt or digest.
        {"$2y$05$" + body.substr(0, 21) + "P" + body.substr(22), "not a hash that bcrypt wrote"},
        {"$2y$05$" + body.substr(0, 52) + "j", "not a hash that bcrypt wrote"},
    };
    for (const auto& c : cases) {
        const auto problem = bcryptHashProblem(c.hash);
        if (c.problem.empty()) {
            EXPECT_FALSE(problem) << c.hash << ": " << *problem;
        } else {
            ASSERT_TRUE(problem) << c.hash;
            EXPECT_THAT(*problem, HasSubstr(c.problem)) << c.hash;
        }
    }
}

TEST(PasswordCheck, OnlyTheUsersOwnPasswordMatches) {
    const std::string bobHash = bcryptOf("bob's secret");
    // The $2a$ form of a $2b$ hash: the same for passwords of ASCII.
    const std::string carolHash = "$2a$" + bcryptOf("carol").substr(4);
    const PasswordCheck check({{"alice", htpasswdHash}, {"bob", bobHash}, {"carol", carolHash}});
    EXPECT_TRUE(check.matches("alice", "secret"));
    EXPECT_TRUE(check.matches("bob", "bob's secret"));
    EXPECT_TRUE(check.matches("carol", "carol"));
    EXPECT_FALSE(check.matches("alice", "Secret"));
    EXPECT_FALSE(check.matches("alice", "secret "));
    EXPECT_FALSE(check.matches("alice", ""));
    EXPECT_FALSE(check.matches("bob", "secret")) << "alice's password is not bob's";
    EXPECT_FALSE(check.matches("Alice", "secret"));
    EXPECT_FALSE(check.matches("nobody", "secret"));
    EXPECT_FALSE(check.matches("", ""));
    // No users at all: nobody gets in, and the stand-in is still checked.
    const PasswordCheck none({});
    EXPECT_FALSE(none.matches("alice", "secret"));
}

TEST(PasswordCheck, HtpasswdHashesWork) {
    // The README's way of making a hash, where Apache's htpasswd is installed.
    if (testsupport::findProgram("htpasswd").empty()) {
        GTEST_SKIP() << "htpasswd is not installed (apache2-utils)";
    }
    const auto made = testsupport::runCommand({"htpasswd", "-nbBC", "10", "prometheus", "s3cr3t"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string line = made.out.substr(0, made.out.find('\n'));
    ASSERT_THAT(line, StartsWith("prometheus:$2y$10$"));
    const std::string hash = line.substr(line.find(':') + 1);
    EXPECT_FALSE(bcryptHashProblem(hash));
    const PasswordCheck check({{"prometheus", hash}});
    EXPECT_TRUE(check.matches("prometheus", "s3cr3t"));
    EXPECT_FALSE(check.matches("prometheus", "s3cr3"));
}

TEST(PasswordCheck, EqualityInConstantTime) {
    EXPECT_TRUE(equalInConstantTime("", ""));
    EXPECT_TRUE(equalInConstantTime("abc", "abc"));
    EXPECT_FALSE(equalInConstantTime("abc", "abd"));
    EXPECT_FALSE(equalInConstantTime("ab", "abc"));
    EXPECT_FALSE(equalInConstantTime("abc", "ab"));
    EXPECT_FALSE(equalInConstantTime("", "a"));
    EXPECT_FALSE(equalInConstantTime(std::string(1, '\0'), ""));
}

TEST(LoginCache, KeepsSuccessfulLoginsByUserAndPassword) {
    LoginCache cache;
    const auto has = [&cache](const std::string& user, const std::string& password) {
        return cache.contains(cache.keyOf(user, password));
    };
    EXPECT_FALSE(has("alice", "secret"));
    cache.add(cache.keyOf("alice", "secret"));
    EXPECT_TRUE(has("alice", "secret"));
    EXPECT_FALSE(has("alice", "secret2"));
    EXPECT_FALSE(has("alic", "esecret")) << "the split between user and password counts";
    EXPECT_FALSE(has("bob", "secret"));
    // The key is a 32-byte HMAC, and another cache has another HMAC key.
    EXPECT_EQ(cache.keyOf("alice", "secret").size(), 32u);
    EXPECT_EQ(cache.keyOf("alice", "secret").find("secret"), std::string::npos);
    EXPECT_NE(LoginCache().keyOf("alice", "secret"), cache.keyOf("alice", "secret"));
    // Bounded: one login past the capacity starts it afresh.
    for (std::size_t i = 0; i < LoginCache::capacity; ++i) {
        cache.add(cache.keyOf("user" + std::to_string(i), "password"));
    }
    EXPECT_FALSE(has("alice", "secret"));
    EXPECT_TRUE(has("user63", "password"));
}

TEST(RequestText, OnlyValidUtf8WithoutControlCharacters) {
    struct Case {
        std::string text;
        bool clean;
        bool cleanWithTab;
    };
    const Case cases[] = {
        {"", true, true},
        {"127.0.0.1:3128", true, true},
        {"application/openmetrics-text;version=1.0.0,text/plain;q=0.5", true, true},
        {"Jos\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", true, true},
        {"a\tb", false, true},
        {std::string("a\0b", 3), false, false},
        {"a\rb", false, false},
        {"a\nb", false, false},
        {"a\x1b[2Jb", false, false},
        {"a\x7f", false, false},
        {"\xc2\x85", false, false},          // U+0085, a C1 control
        {"\xc2\xa0", true, true},            // U+00A0, the first character after them
        {"\xff", false, false},              // never in UTF-8
        {"\xc3", false, false},              // cut short
        {"\xc0\xaf", false, false},          // overlong
        {"\xed\xa0\x80", false, false},      // a surrogate
        {"\xf4\x90\x80\x80", false, false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanRequestText(c.text), c.clean) << testing::PrintToString(c.text);
        EXPECT_EQ(cleanRequestText(c.text, true), c.cleanWithTab) << testing::PrintToString(c.text);
    }
}

// The file as read at start, with real certificates.
class WebConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::TestCertificates::available()) {
            GTEST_SKIP() << "openssl is not installed";
        }
        certificates = std::make_unique<testsupport::TestCertificates>();
    }

    // A configuration in a folder of its own, beside copies of the server's
    // certificate and key (mode 0600), which it names relative to itself.
    std::string writeConfig(const std::string& text, mode_t mode = 0600) {
        copy(certificates->serverCertificate(), "server.crt", 0644);
        copy(certificates->serverKey(), "server.key", 0600);
        copy(certificates->caCertificate(), "ca.crt", 0644);
        const std::string path = folder.writeFile("web.yml", text, mode);
        chmod(path.c_str(), mode);
        return path;
    }
    void copy(const std::string& from, const std::string& name, mode_t mode) {
        std::ifstream in(from);
        const std::string path =
            folder.writeFile(name, std::string(std::istreambuf_iterator<char>(in), {}), mode);
        chmod(path.c_str(), mode);
    }
    // The message loadWebConfig throws, or "" when it loads.
    static std::string failure(const std::string& path) {
        try {
            loadWebConfig(path);
            return "";
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }

    std::unique_ptr<testsupport::TestCertificates> certificates;
    testsupport::TemporaryFolder folder;
    const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
};

TEST_F(WebConfigFile, FilesNamedRelativeToTheConfigurationsFolder) {
    const std::string path = writeConfig(tls +
                                         "  client_auth_type: RequireAndVerifyClientCert\n"
                                         "  client_ca_file: ca.crt\n"
                                         "  min_version: TLS13\n"
                                         "basic_auth_users:\n  alice: " +
                                         htpasswdHash + "\n");
    // From another folder: the names are the configuration's, not the
    // working folder's.
    char working[4096];
    ASSERT_NE(getcwd(working, sizeof working), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    const WebSettings settings = loadWebConfig(path);
    ASSERT_EQ(chdir(working), 0);
    EXPECT_TRUE(settings.tls);
    EXPECT_THAT(settings.certificate, StartsWith("-----BEGIN CERTIFICATE-----"));
    EXPECT_THAT(settings.key, StartsWith("-----BEGIN PRIVATE KEY-----"));
    EXPECT_THAT(settings.clientCas, StartsWith("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(settings.clientAuth, ClientAuth::RequireAndVerifyClientCert);
    EXPECT_EQ(settings.priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.3");
    ASSERT_EQ(settings.users.size(), 1u);
    // Basic authentication alone, and a group that may read the file.
    const std::string usersOnly =
        writeConfig("basic_auth_users:\n  alice: " + htpasswdHash + "\n", 0640);
    EXPECT_EQ(failure(usersOnly), "");
    EXPECT_FALSE(loadWebConfig(usersOnly).tls);
}

TEST_F(WebConfigFile, ItsModeAndItsFaultsEndTheStart) {
    const std::string missing = folder.file("missing.yml");
    EXPECT_EQ(failure(missing), missing + ": cannot read it: No such file or directory");
    EXPECT_EQ(failure(folder.path()), folder.path() + ": not a regular file");
    for (const mode_t mode : {0644, 0604, 0620, 0602}) {
        const std::string path = writeConfig(tls, mode);
        EXPECT_EQ(failure(path), path +
                                     ": others may read it or its group or others write it, and "
                                     "it holds password hashes and the TLS key's name; make it "
                                     "private with chmod go-w,o-r " +
                                     path)
            << std::oct << mode;
    }
    const std::string badLine = writeConfig("basic_auth_users:\n  alice: nothing\n");
    EXPECT_EQ(failure(badLine), badLine +
                                    ":2: basic_auth_users.alice: not a bcrypt hash (they begin "
                                    "with $2y$, $2b$ or $2a$)");
}

TEST_F(WebConfigFile, CertificatesAndKeysThatCannotServeEndTheStart) {
    const std::string path = writeConfig(tls);
    const std::string where = path + ": tls_server_config.";
    const std::string key = folder.file("server.key");
    const std::string certificate = folder.file("server.crt");
    // Unreadable, missing, open to others, not matching, not PEM, encrypted.
    chmod(key.c_str(), 0000);
    if (geteuid() != 0) {  // root reads it all the same
        EXPECT_EQ(failure(path), where + "key_file " + key + ": cannot read it: Permission denied");
    }
    chmod(key.c_str(), 0644);
    EXPECT_EQ(failure(path), where + "key_file " + key +
                                 ": others may read the private key, or its group or others "
                                 "write it; make it private with chmod go-w,o-r " +
                                 key);
    copy(certificates->strangerKey(), "server.key", 0600);
    EXPECT_THAT(failure(path), StartsWith(where + "key_file " + key + ": "));
    EXPECT_THAT(failure(path), HasSubstr("do not match"));
    folder.writeFile("server.key", "not a key\n", 0600);
    EXPECT_THAT(failure(path),
                StartsWith(where + "key_file " + key +
                           ": no PEM private key that can be read without a passphrase"));
    const auto encrypted = testsupport::runCommand(
        {"openssl", "pkey", "-in", certificates->serverKey(), "-aes256", "-passout", "pass:x"});
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    folder.writeFile("server.key", encrypted.out, 0600);
    EXPECT_THAT(failure(path),
                StartsWith(where + "key_file " + key +
                           ": no PEM private key that can be read without a passphrase"));
    copy(certificates->serverKey(), "server.key", 0600);
    EXPECT_EQ(failure(path), "");
    folder.writeFile("server.crt", "not a certificate\n");
    EXPECT_EQ(failure(path), where + "cert_file " + certificate + ": no PEM certificate in it");
    unlink(certificate.c_str());
    EXPECT_EQ(failure(path),
              where + "cert_file " + certificate + ": cannot read it: No such file or directory");
    const std::string noCa = writeConfig(tls +
                                         "  client_auth_type: RequireAnyClientCert\n"
                                         "  client_ca_file: /nonexistent/ca.crt\n");
    EXPECT_EQ(failure(noCa), where +
                                 "client_ca_file /nonexistent/ca.crt: cannot read it: No "
                                 "such file or directory");
}

}  // namespace
}  // namespace reqwatch
