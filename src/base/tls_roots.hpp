// The system's trusted root certificates for OpenSSL. tls_roots_posix.cpp uses OpenSSL's
// default paths (the distribution's bundle); tls_roots_windows.cpp copies the Windows
// certificate store's "ROOT" certificates, since OpenSSL's default paths mean nothing there.
#pragma once

#include <openssl/ssl.h>

namespace parlox::net {

// True when the roots were added (an empty store is not a failure).
bool add_system_roots(SSL_CTX* context);

}  // namespace parlox::net
