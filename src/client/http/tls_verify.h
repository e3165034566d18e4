#pragma once
// The client side of TLS certificate checking, in plain OpenSSL terms: trust roots, SNI, the
// host or IP check, and the classification of what went wrong. Verification errors are
// collected during the handshake (which is allowed to finish) and judged afterwards, before
// a single byte of the request is written.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quillo::http {

struct VerifyError {
  int code = 0;   // X509_V_ERR_*
  int depth = 0;  // 0 is the server's own certificate
};

// A fresh client context with the system's defaults (protocol versions, ciphers), owned by the
// caller. With `verify`, the system's trust roots (trust_store.h); without it nothing is loaded.
// Fails (kind Tls) when OpenSSL refuses, in OpenSSL's words.
Result<SSL_CTX*> newClientContext(bool verify);

// Sets SNI (host names only) and, with `verify`, the expected host name or IP address and a
// verify callback that appends every error to `errors` and lets the handshake go on.
// `errors` must outlive the handshake. Fails (kind Tls) when OpenSSL refuses, in its words.
Status prepareClientSession(SSL* ssl, const std::string& host, bool hostIsAddress, bool verify,
                            std::vector<VerifyError>* errors);

// After a completed handshake with verification on: fails unless the peer passed, with the
// reason that goes after "tls: failed to verify certificate: ", such as
// "x509: certificate signed by unknown authority" (of kind TlsUntrustedIssuer; every other
// fault is of kind Tls). Expiry is reported first, then a wrong host, then an untrusted
// issuer, then anything else.
Status verifyPeer(SSL* ssl, const std::vector<VerifyError>& errors, const std::string& host, bool hostIsAddress);

// Makes OpenSSL's libraries ready for use. A tool built to load them on its first https
// request (openssl_lazy/) loads them here: "cannot load OpenSSL: ..." (kind Tls) when it cannot.
Status loadOpenSsl();

// OpenSSL's oldest queued error as text (and the queue cleared), or `fallback`.
std::string takeOpenSslError(const std::string& fallback);

}  // namespace quillo::http
