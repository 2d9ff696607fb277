#pragma once
// TLS for `gateway serve --tls`: a certificate authority made at start-up,
// written as PEM for clients to trust, and a server certificate it signs.

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "platform/Result.h"

namespace gateway {

/// A server context whose certificate (for 127.0.0.1, ::1, localhost and
/// `names`) is signed by a new authority; the authority's certificate is
/// written to `caPath`. The caller frees the context with SSL_CTX_free.
platform::Result<SSL_CTX*> makeTlsContext(const std::vector<std::string>& names, const std::string& caPath);

}  // namespace gateway
