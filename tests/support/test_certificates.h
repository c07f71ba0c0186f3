// Certificates for TLS tests, made by openssl in a temporary folder: a CA,
// a server certificate for 127.0.0.1 (as an IP subject alternative name)
// and a client certificate, both signed by the CA, and a self-signed client
// certificate that the CA never signed. Keys are unencrypted PEM, mode 0600.
#pragma once

#include <string>

#include "support/temporary_folder.h"

namespace testsupport {

class TestCertificates {
  public:
    // Throws std::runtime_error with openssl's output when it fails.
    TestCertificates();

    // Whether openssl is there to make them.
    static bool available();

    const std::string& folder() const { return folder_.path(); }
    std::string caCertificate() const { return folder_.file("ca.crt"); }
    std::string serverCertificate() const { return folder_.file("server.crt"); }
    std::string serverKey() const { return folder_.file("server.key"); }
    std::string clientCertificate() const { return folder_.file("client.crt"); }
    std::string clientKey() const { return folder_.file("client.key"); }
    std::string strangerCertificate() const { return folder_.file("stranger.crt"); }
    std::string strangerKey() const { return folder_.file("stranger.key"); }

  private:
    TemporaryFolder folder_{"reqwatch-certificates"};
};

}  // namespace testsupport
