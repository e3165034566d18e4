/*
 * Sets up OpenSSL client contexts and sessions, and turns what the handshake found out about the
 * server's certificate into one error. A session is prepared before its handshake with a pointer
 * to the caller's error list; the verify callback finds that list through the session and appends
 * to it. After the handshake, verifyPeer picks the complaint to report, so it needs the same list
 * and host that the preparation was given. Failed OpenSSL calls are worded from its error queue,
 * which is emptied on the way.
 */
#include "client/http/tls_verify.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>

#include "base/text.h"
#include "client/http/fault.h"
#include "client/http/trust_store.h"

// Defined only where OpenSSL's libraries are loaded on demand (openssl_lazy/loader.cpp);
// elsewhere they are linked, loaded at start-up, and this is null.
extern "C" int quillo_openssl_load(char* why, std::size_t size) __attribute__((weak));

namespace quillo::http {
namespace {

// The slot under which a session keeps its error list. The static is initialised once, even with
// several threads, so setUpSession and collectVerifyError use the same slot.
int errorListIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records every complaint and lets the handshake finish: the verdict comes afterwards, once
// all of them are known, so that an expired or misnamed certificate is never reported as
// merely untrusted.
int collectVerifyError(int preverified, X509_STORE_CTX* store) {
  if (preverified) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // With no session or no list the complaint cannot be recorded, so 0 lets it stand and the
  // handshake fails.
  if (ssl == nullptr) return 0;
  auto* errors = static_cast<std::vector<VerifyError>*>(SSL_get_ex_data(ssl, errorListIndex()));
  if (errors == nullptr) return 0;
  errors->push_back(VerifyError{X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_error_depth(store)});
  return 1;
}

bool anyOf(const std::vector<VerifyError>& errors, std::initializer_list<int> codes) {
  return std::any_of(errors.begin(), errors.end(), [&](const VerifyError& e) {
    return std::find(codes.begin(), codes.end(), e.code) != codes.end();
  });
}

// Gives an empty string for any length but 4 or 16, which subjectAltNames leaves out.
std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* bytes = ASN1_STRING_get0_data(ip);
  const int length = ASN1_STRING_length(ip);
  std::string out;
  if (length == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(bytes[i]);
    }
  } else if (length == 16) {
    for (int i = 0; i < 16; i += 2) {
      if (i > 0) out += ':';
      const unsigned value = (static_cast<unsigned>(bytes[i]) << 8) | bytes[i + 1];
      std::string group;
      for (int shift = 12; shift >= 0; shift -= 4) group += text::kLowerHexDigits[(value >> shift) & 0xF];
      // Drops leading zeros but keeps the last digit: bytes 0d b8 give "0db8", then "db8"; for
      // "0000" the search finds nothing, the minimum is 3, and "0" remains. Runs of zero groups
      // are not shortened to "::".
      group.erase(0, std::min(group.find_first_not_of('0'), group.size() - 1));
      out += group;
    }
  }
  return out;
}

// The names (or addresses, for an address host) that the server's certificate is valid for.
std::vector<std::string> subjectAltNames(X509* leaf, bool addresses) {
  std::vector<std::string> out;
  // The decoded list is a new object owned here, hence the free below; without the extension it is
  // null and the result is empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (addresses && name->type == GEN_IPADD) {
      std::string text = ipText(name->d.iPAddress);
      if (!text.empty()) out.push_back(std::move(text));
    } else if (!addresses && name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // Copied by length, since an ASN.1 string need not end in a null byte.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

Result<SSL_CTX*> newClientContext(bool verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return error(Fault::Tls, takeOpenSslError("cannot create a TLS context"));
  if (!verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  if (Status roots = useSystemTrustRoots(ctx); !roots) {
    // The caller receives only the error, so the context must be freed here.
    SSL_CTX_free(ctx);
    return roots.takeError();
  }
  return ctx;
}

namespace {

// False leaves OpenSSL's reason in its queue for prepareClientSession to take.
bool setUpSession(SSL* ssl, const std::string& host, bool hostIsAddress, bool verify, std::vector<VerifyError>* errors) {
  // Comes before the verify test, so an unverified session names its host too; SNI does not allow
  // literal addresses.
  if (!hostIsAddress && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  if (!verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // The host must be named in subjectAltName; a name only in the subject's Common Name does
  // not count, as in current clients.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const int set = hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return false;
  // Stores the pointer, not a copy of the list.
  if (SSL_set_ex_data(ssl, errorListIndex(), errors) != 1) return false;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, collectVerifyError);
  return true;
}

}  // namespace

Status prepareClientSession(SSL* ssl, const std::string& host, bool hostIsAddress, bool verify,
                            std::vector<VerifyError>* errors) {
  if (!setUpSession(ssl, host, hostIsAddress, verify, errors)) {
    return error(Fault::Tls, takeOpenSslError("cannot prepare the session"));
  }
  return {};
}

Status verifyPeer(SSL* ssl, const std::vector<VerifyError>& collected, const std::string& host, bool hostIsAddress) {
  // A borrowed pointer: it is not freed here and lives as long as the session holds the
  // certificate.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return error(Fault::Tls, "x509: the server presented no certificate");
  std::vector<VerifyError> errors = collected;
  const long result = SSL_get_verify_result(ssl);
  // Covers a failure that OpenSSL kept as its result without the callback recording it.
  if (errors.empty() && result != X509_V_OK) errors.push_back(VerifyError{static_cast<int>(result), 0});
  if (errors.empty()) return {};

  // The order of these tests is the order of precedence: a certificate both expired and from an
  // unknown issuer is reported as expired.
  if (anyOf(errors, {X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID})) {
    return error(Fault::Tls, "x509: certificate has expired or is not yet valid");
  }
  if (anyOf(errors, {X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH})) {
    const std::vector<std::string> names = subjectAltNames(leaf, hostIsAddress);
    if (names.empty()) return error(Fault::Tls, "x509: certificate is not valid for host " + host);
    std::string list;
    // Each name brings its own comma, so a.example and b.example read "valid for a.example,
    // b.example, not c.example".
    for (const std::string& name : names) list += name + ", ";
    return error(Fault::Tls, "x509: certificate is valid for " + list + "not " + host);
  }
  if (anyOf(errors, {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
                     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
                     X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_CERT_UNTRUSTED})) {
    // The separate fault matters to RetryClient, which gives up at once on it but may retry after
    // Fault::Tls.
    return error(Fault::TlsUntrustedIssuer, "x509: certificate signed by unknown authority");
  }
  return error(Fault::Tls, std::string("x509: ") + X509_verify_cert_error_string(errors.front().code));
}

Status loadOpenSsl() {
  if (quillo_openssl_load == nullptr) return {};
  char why[512] = {};
  // Nonzero means success here; the zeroed buffer keeps the text terminated if the loader writes
  // nothing.
  if (quillo_openssl_load(why, sizeof why) != 0) return {};
  return error(Fault::Tls, std::string("cannot load OpenSSL: ") + why);
}

std::string takeOpenSslError(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  // Drops the remaining entries, so a later failure is not explained by a stale one.
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

}  // namespace quillo::http
