#pragma once
// Where certificate verification finds its trust roots. OpenSSL makes every trust decision
// (chain building, expiry, purpose, host); this module only decides which certificates it can
// find, and finds them lazily: a verified run parses the few certificates its chains ask for,
// not the whole bundle.

#include <string>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace quillo::http {

// Gives `ctx` the system's trust roots. With SSL_CERT_FILE or SSL_CERT_DIR set, these are the
// ones OpenSSL's default paths name: the bundle file of SSL_CERT_FILE (else OpenSSL's default
// bundle) and the hashed directories of SSL_CERT_DIR (else OpenSSL's default directory). With
// neither set, the default directory alone, whose certificates are the default bundle's.
// Roots that cannot be read are no roots. Fails (kind Tls) only when OpenSSL refuses the set-up.
Status useSystemTrustRoots(SSL_CTX* ctx);

// Makes the certificates of the PEM bundle at `path` known to `store`, as loading the file
// into it would: same certificates, same trust settings, and nothing from a file that OpenSSL
// could not read either (an unreadable file, or a PEM block that does not decode). Reads the
// file now; parses a certificate only when verification looks for its subject name. Fails
// (kind Tls) only when OpenSSL refuses the set-up.
Status addTrustBundle(X509_STORE* store, const std::string& path);

}  // namespace quillo::http
