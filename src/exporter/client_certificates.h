// How a TLS connection of the exporter asks for a client certificate, set
// on its GnuTLS session before the handshake, so that a client without the
// certificate that client_auth_type requires fails the handshake itself and
// never reaches HTTP, as with the exporter toolkit's servers.
#pragma once

#include "exporter/web_config.h"

namespace reqwatch {

// `session` is the connection's gnutls_session_t (libmicrohttpd's
// MHD_CONNECTION_INFO_GNUTLS_SESSION). Verification is against the client
// CAs the server was given (MHD_OPTION_HTTPS_MEM_TRUST), for a certificate
// meant for TLS clients (or for any use).
void applyClientAuth(void* session, ClientAuth mode);

}  // namespace reqwatch
