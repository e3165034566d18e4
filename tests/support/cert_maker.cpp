/*
 * Builds X.509 certificates and their keys as PEM text with OpenSSL, and manages the temporary
 * directories that test files are written to. The named variants fill in a CertificateParams and
 * leave the work to makeCertificate, which parses the issuer back from the PEM text of an earlier
 * result. Identities therefore travel as plain strings, and no OpenSSL object outlives the call
 * that made it. Hashed directories are written through TempDir, so they vanish with it.
 */
#include "support/cert_maker.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

using namespace quillo;

namespace quillo::testsupport {
namespace {

// One overload for each OpenSSL type, so a single deleter serves all three pointer aliases and
// objects are freed even when fail() throws halfway.
struct Freer {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, Freer>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer>;
using BioPtr = std::unique_ptr<BIO, Freer>;

// OpenSSL queues errors per thread. Emptying the queue keeps this failure from being read as the
// cause of a later one on the same thread.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("cert maker: " + what);
}

// Copies the bytes, because the pointer from BIO_get_mem_data belongs to the BIO and dies with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The first CERTIFICATE or TRUSTED CERTIFICATE block of `pem`; fails with `failure` when there is none.
X509Ptr readCertificate(const std::string& pem, const std::string& failure) {
  // A BIO from BIO_new_mem_buf reads the string in place, so `pem` has to outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail(failure);
  return cert;
}

KeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("unreadable issuer key");
  return key;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". `ctx` supplies the
// certificates that computed values like "hash" are taken from.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) fail("bad extension " + value);
  // Position -1 appends. The certificate stores its own copy, so `ext` still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TlsIdentity makeCertificate(const CertificateParams& params, const TlsIdentity* issuer) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  {
    // A random serial below 2^63 fits eight bytes with the sign bit clear, and tells apart
    // certificates that share an issuer name.
    BIGNUM* serial = BN_new();
    BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
  }
  // Both limits are offsets in seconds from now, negative for the past: the default of -3600
  // starts validity an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(params.validFrom.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(params.validUntil.count()));
  X509_set_pubkey(cert.get(), key.get());
  // This name is owned by the certificate, so the entry added below lands in it directly and
  // nothing is freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(params.commonName.c_str()), -1, -1, 0);

  X509Ptr issuerCert;
  KeyPtr issuerKey;
  if (issuer != nullptr) {
    issuerCert = readCertificate(issuer->certificatePem, "unreadable issuer certificate");
    issuerKey = readKey(issuer->privateKeyPem);
    if (params.issuerCommonName.empty()) {
      X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
    } else {
      // The explicit type fixes the encoding, where MBSTRING_ASC above lets OpenSSL choose. Only
      // the name changes; the signature still comes from the real issuer's key.
      X509_NAME* name = X509_NAME_new();
      X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(params.issuerCommonName.c_str()), -1, -1, 0);
      X509_set_issuer_name(cert.get(), name);
      X509_NAME_free(name);
    }
  } else {
    // Self-signed means issuer equals subject. The name is copied, so the common name must already
    // be in place.
    X509_set_issuer_name(cert.get(), subject);
  }

  X509V3_CTX ctx;
  // The context needs the public key and the issuer to be settled: the subject key identifier is
  // hashed from the former, the authority key identifier is read from the latter.
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  addExtension(cert.get(), &ctx, NID_basic_constraints, params.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert.get(), &ctx, NID_key_usage,
               params.isCa ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment");
  if (!params.isCa) addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer has no subject key identifier; certificates made here
  // carry one.
  if (issuerCert) addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  std::string names;
  for (const std::string& dns : params.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : params.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) addExtension(cert.get(), &ctx, NID_subject_alt_name, names);

  // The signature covers all fields and extensions, so it comes last; a change after it would
  // invalidate the certificate.
  if (X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) == 0) fail("signing failed");

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  // Without a cipher the key is written unencrypted, so readKey needs no passphrase.
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return TlsIdentity{bioText(certBio.get()), bioText(keyBio.get())};
}

TlsIdentity localhostCertificate() { return makeCertificate(CertificateParams{}); }

TlsIdentity expiredLocalhostCertificate() {
  CertificateParams params;
  // The start has to move too: the default of one hour ago would lie after an end 24 hours ago.
  params.validFrom = std::chrono::hours(-48);
  params.validUntil = std::chrono::hours(-24);
  return makeCertificate(params);
}

TlsIdentity otherHostCertificate() {
  CertificateParams params;
  params.commonName = "other.example";
  params.dnsNames = {"other.example"};
  params.ipAddresses = {};
  return makeCertificate(params);
}

TlsIdentity commonNameOnlyCertificate(const TlsIdentity& issuer) {
  CertificateParams params;
  params.commonName = "localhost";
  params.dnsNames.clear();
  params.ipAddresses.clear();
  return makeCertificate(params, &issuer);
}

PrivateCa makePrivateCa() {
  CertificateParams caParams;
  caParams.commonName = "Quillo Test CA";
  caParams.dnsNames = {};
  caParams.ipAddresses = {};
  caParams.isCa = true;
  PrivateCa out;
  out.ca = makeCertificate(caParams);
  // The CA comes first because the leaf is signed with the key parsed from its PEM text.
  out.leaf = makeCertificate(CertificateParams{}, &out.ca);
  return out;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the string holds the real path only after the
  // call.
  std::string pattern = "/tmp/quillo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents, bool executable) const {
  const std::string file = path_ + "/" + name;
  {
    // The inner block closes the file before its mode is set and its path returned; Linux refuses
    // to execute a file still open for writing.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + file);
  }
  ::chmod(file.c_str(), executable ? 0755 : 0644);
  return file;
}

void writeHashedDirectory(const TempDir& dir, const std::vector<std::string>& certificatePems) {
  // Counts the certificates per subject hash. Two with the same hash become .0 and .1, without a
  // gap, since OpenSSL tries the suffixes in order and stops at the first one missing.
  std::map<unsigned long, int> taken;
  for (const std::string& pem : certificatePems) {
    const X509Ptr cert = readCertificate(pem, "unreadable certificate for a hashed directory");
    const unsigned long hash = X509_subject_name_hash(cert.get());
    char name[32];
    // The hash is padded to eight hex digits: 0x1a2b gives "00001a2b.0".
    std::snprintf(name, sizeof name, "%08lx.%d", hash, taken[hash]++);
    dir.write(name, pem);
  }
}

}  // namespace quillo::testsupport
