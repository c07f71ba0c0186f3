// The exporter's web configuration (--web-config): the YAML format of the
// Prometheus exporter toolkit, which node_exporter and the other exporters
// of the Prometheus family read, so that one file serves them all:
//
//   tls_server_config:
//     cert_file: server.crt
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12
//   basic_auth_users:
//     prometheus: $2y$10$...
//
// This file reads the text alone; the files it names are read by
// web_config_file.h. Keys of the format that reqwatch does not support are
// refused by name, so that nobody believes a setting is in force when it
// is not.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reqwatch {

// client_auth_type: whether and how a client certificate is asked for.
enum class ClientAuth {
    NoClientCert,                // none asked for
    RequestClientCert,           // asked for, neither required nor verified
    RequireAnyClientCert,        // required, not verified
    VerifyClientCertIfGiven,     // not required, verified against client_ca_file when sent
    RequireAndVerifyClientCert,  // required and verified against client_ca_file
};

// min_version: the oldest TLS version accepted.
enum class TlsVersion { Tls10, Tls11, Tls12, Tls13 };

struct TlsServerConfig {
    // As written in the file; relative ones are relative to its folder.
    std::string certFile;
    std::string keyFile;
    std::string clientCaFile;  // empty: none
    ClientAuth clientAuth = ClientAuth::NoClientCert;
    TlsVersion minVersion = TlsVersion::Tls12;
};

struct BasicAuthUser {
    std::string name;
    std::string hash;  // bcrypt, checked by validBcryptHash
};

struct WebConfig {
    bool tls = false;  // tls_server_config names a certificate
    TlsServerConfig tlsServer;
    std::vector<BasicAuthUser> users;  // none: no basic authentication
};

// A line of the file that is wrong, and why. `line` is 1-based, 0 when the
// fault is not on one line.
class WebConfigError : public std::runtime_error {
  public:
    WebConfigError(std::size_t line, const std::string& reason)
        : std::runtime_error(reason), line_(line) {}
    std::size_t line() const { return line_; }

  private:
    std::size_t line_;
};

// Reads the YAML text. An empty text (or one of comments only) configures
// nothing. Throws WebConfigError for YAML that does not parse, an unknown
// or unsupported key, a value of the wrong kind, a client_auth_type or
// min_version it does not know, a certificate without its key, client CAs
// without a client_auth_type that uses them (or one that verifies without
// client CAs), and a user name or hash that cannot work.
WebConfig parseWebConfig(std::string_view text);

// The client_auth_type names, as the file writes them.
const char* clientAuthName(ClientAuth mode);

// The GnuTLS priority string for a minimum version: the library's NORMAL
// set with the protocol versions from `version` up.
std::string tlsPriorities(TlsVersion version);

}  // namespace reqwatch
