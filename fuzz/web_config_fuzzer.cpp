// libFuzzer target for the exporter's web configuration (--web-config): the
// input is the YAML text, read by parseWebConfig. A WebConfigError is an
// expected outcome; any other exception, a configuration that breaks the
// rules the parser promises, a message with a control character or broken
// UTF-8 (it goes to the terminal), a crash or a sanitizer report is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exporter/password_check.h"
#include "exporter/request_text.h"
#include "exporter/web_config.h"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "web_config_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A web configuration is small; the reader of the file stops at 1 MiB.
    if (size > 64 * 1024) {
        return -1;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    reqwatch::WebConfig config;
    try {
        config = reqwatch::parseWebConfig(text);
    } catch (const reqwatch::WebConfigError& error) {
        if (!reqwatch::cleanRequestText(error.what())) {
            finding("a message with a control character or broken UTF-8");
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "web_config_fuzzer: %s\n", error.what());
        finding("an exception other than WebConfigError");
    }
    if (config.tls) {
        const auto& tls = config.tlsServer;
        if (tls.certFile.empty() || tls.keyFile.empty()) {
            finding("TLS without a certificate or key");
        }
        const bool verifies = tls.clientAuth == reqwatch::ClientAuth::VerifyClientCertIfGiven ||
                              tls.clientAuth == reqwatch::ClientAuth::RequireAndVerifyClientCert;
        if (verifies && tls.clientCaFile.empty()) {
            finding("client certificates verified without client CAs");
        }
        if (!tls.clientCaFile.empty() && tls.clientAuth == reqwatch::ClientAuth::NoClientCert) {
            finding("client CAs without a client_auth_type");
        }
    }
    for (const auto& user : config.users) {
        if (user.name.empty() || user.name.find(':') != std::string::npos ||
            !reqwatch::cleanRequestText(user.name)) {
            finding("a user name that basic authentication cannot carry");
        }
        if (reqwatch::bcryptHashProblem(user.hash)) {
            finding("a hash that bcryptHashProblem refuses");
        }
    }
    return 0;
}
