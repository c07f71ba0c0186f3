// The web configuration file of --web-config read from disk, with the
// certificate, key and client CAs it names, checked at start so that a
// mistake ends the program at once rather than failing every scrape.
#pragma once

#include <string>
#include <vector>

#include "exporter/web_config.h"

namespace reqwatch {

// What the HTTP server needs of a web configuration.
struct WebSettings {
    bool tls = false;
    // PEM texts, read at start: a systemd credential or a file that only
    // root may read serves as well as any.
    std::string certificate;
    std::string key;
    std::string clientCas;  // empty: none
    ClientAuth clientAuth = ClientAuth::NoClientCert;
    std::string priorities;            // GnuTLS priorities for min_version
    std::vector<BasicAuthUser> users;  // empty: no basic authentication
};

// Reads the file and what it names. Throws std::runtime_error with
// "FILE: reason" (or "FILE:LINE: reason") when the file cannot be read, is
// not a regular file, may be written by its group or others or read by
// others (it holds password hashes and the key's name), does not parse (see
// parseWebConfig), or names a certificate, key or CA file that cannot be
// read or does not hold what it should (a key that others may read, one
// that does not match the certificate, an encrypted one). Relative file
// names are relative to the file's folder, as in the exporter toolkit, so
// that a configuration and its files can travel together (systemd
// credentials, say).
WebSettings loadWebConfig(const std::string& path);

}  // namespace reqwatch
