/*
 * Sets how a GnuTLS server session asks for a client certificate: applyClientAuth picks the
 * request level for each mode and, for the two verifying modes, installs a callback that GnuTLS
 * runs during the handshake, where verifyPeer checks the peer's chain and its TLS-client key
 * purpose.
 */
#include "exporter/client_certificates.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace reqwatch {

namespace {

// GnuTLS calls these during the handshake; a non-zero result ends it.
int verifyPeer(gnutls_session_t session, bool required) {
    unsigned count = 0;
    // With no certificate sent, only the required mode fails the handshake; the if-given mode lets
    // the connection through without one.
    if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0) {
        return required ? GNUTLS_E_NO_CERTIFICATE_FOUND : 0;
    }
    gnutls_typed_vdata_st purpose{};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
    unsigned status = 0;
    // A verification call that fails and a status with any flag set both reject; passing the TLS
    // client purpose OID makes a certificate restricted to other uses fail.
    if (gnutls_certificate_verify_peers(session, &purpose, 1, &status) < 0 || status != 0) {
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    return 0;
}

int verifyIfGiven(gnutls_session_t session) {
    return verifyPeer(session, false);
}

int verifyRequired(gnutls_session_t session) {
    return verifyPeer(session, true);
}

}  // namespace

void applyClientAuth(void* tlsSession, ClientAuth mode) {
    auto session = static_cast<gnutls_session_t>(tlsSession);
    switch (mode) {
        case ClientAuth::NoClientCert:
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
            break;
        case ClientAuth::RequestClientCert:
        case ClientAuth::RequireAnyClientCert:
            // Any certificate will do: no list of CAs tells the client which.
            gnutls_certificate_server_set_request(session, mode == ClientAuth::RequestClientCert
                                                               ? GNUTLS_CERT_REQUEST
                                                               : GNUTLS_CERT_REQUIRE);
            gnutls_certificate_send_x509_rdn_sequence(session, 1);
            break;
        case ClientAuth::VerifyClientCertIfGiven:
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
            gnutls_session_set_verify_function(session, &verifyIfGiven);
            break;
        case ClientAuth::RequireAndVerifyClientCert:
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
            gnutls_session_set_verify_function(session, &verifyRequired);
            break;
    }
}

}  // namespace reqwatch
