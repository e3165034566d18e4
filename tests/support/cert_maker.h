#pragma once
// Certificates made on the fly with OpenSSL for TLS tests: self-signed ones (current, expired,
// for another host) and a private CA with a leaf it signs. Keys are EC P-256, which is quick
// to generate. Nothing is cached; every call makes a fresh key.

#include <chrono>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace quillo::testsupport {

struct CertificateParams {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ipAddresses{"127.0.0.1", "::1"};
  std::chrono::seconds validFrom{-3600};             // relative to now
  std::chrono::seconds validUntil{30 * 24 * 3600};   // relative to now
  bool isCa = false;
  // When set, the issuer's name is written as one PrintableString common name with this text
  // in place of the issuer's own subject (the same name to OpenSSL if it differs only in case
  // and spacing).
  std::string issuerCommonName;
};

// A certificate and key for `params`: self-signed when `issuer` is null, else signed by it.
TlsIdentity makeCertificate(const CertificateParams& params, const TlsIdentity* issuer = nullptr);

// Self-signed, current, valid for 127.0.0.1, ::1 and localhost.
TlsIdentity localhostCertificate();
// Self-signed for 127.0.0.1, ::1 and localhost, expired yesterday.
TlsIdentity expiredLocalhostCertificate();
// Self-signed and current, but only for the name "other.example".
TlsIdentity otherHostCertificate();

struct PrivateCa {
  TlsIdentity ca;    // the CA's certificate and key
  TlsIdentity leaf;  // current, for 127.0.0.1, ::1 and localhost, signed by `ca`
};
PrivateCa makePrivateCa();

// Current and signed by `issuer`, naming localhost only in its subject's common name, with no
// subject alternative names: not valid for localhost (nor for any address).
TlsIdentity commonNameOnlyCertificate(const TlsIdentity& issuer);

// A fresh directory under /tmp, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `contents` to path()/name (mode 0644, or 0755 with `executable`); returns the full path.
  std::string write(const std::string& name, const std::string& contents, bool executable = false) const;

 private:
  std::string path_;
};

// Writes each PEM certificate into `dir` as <subject name hash>.<n>, the files OpenSSL looks up
// in a hashed directory of trusted certificates (SSL_CERT_DIR).
void writeHashedDirectory(const TempDir& dir, const std::vector<std::string>& certificatePems);

}  // namespace quillo::testsupport
