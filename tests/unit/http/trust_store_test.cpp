// Trust decisions with the system's trust roots. One table of server chains and trust roots;
// each row must give the same verdict, and the same verification errors, whether the roots
// come from a bundle file (SSL_CERT_FILE), from a hashed directory (SSL_CERT_DIR) or from
// OpenSSL loading the same bundle file itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/http/tls_verify.h"
#include "client/http/trust_store.h"
#include "support/cert_maker.h"
#include "support/process.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::CertificateParams;
using testsupport::TlsIdentity;

constexpr const char* kUnknownAuthority = "x509: certificate signed by unknown authority";

// The certificate of a PEM text (the first one), or null.
X509* readCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// `pem` as a TRUSTED CERTIFICATE block: trusted for, or barred from, server authentication.
std::string withTrustSettings(const std::string& pem, bool trusted) {
  X509* cert = readCertificate(pem);
  ASN1_OBJECT* serverAuth = OBJ_nid2obj(NID_server_auth);
  if (trusted) {
    X509_add1_trust_object(cert, serverAuth);
  } else {
    X509_add1_reject_object(cert, serverAuth);
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_AUX(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  return out;
}

// Line breaks as CR LF.
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The base64 of a PEM block on one line.
std::string oneLine(const std::string& pem) {
  std::string out;
  std::size_t at = 0;
  while (at < pem.size()) {
    std::size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(at, end - at);
    at = end + 1;
    const bool frame = line.rfind("-----", 0) == 0;
    if (frame && !out.empty()) out += '\n';
    out += line;
    if (frame) out += '\n';
  }
  return out;
}

// The keys and certificates the table is made of, made once.
struct Pki {
  TlsIdentity root, intermediate, otherRoot, strangerWithRootName;
  TlsIdentity leaf, leafOfIntermediate, leafOfOtherRoot, expiredLeaf, otherHostLeaf, leafNamingRootLoosely;

  Pki() {
    CertificateParams ca;
    ca.commonName = "Quillo Trust Root";
    ca.dnsNames = {};
    ca.ipAddresses = {};
    ca.isCa = true;
    root = testsupport::makeCertificate(ca);
    strangerWithRootName = testsupport::makeCertificate(ca);  // same name, another key
    CertificateParams other = ca;
    other.commonName = "Quillo Other Root";
    otherRoot = testsupport::makeCertificate(other);
    CertificateParams middle = ca;
    middle.commonName = "Quillo Intermediate";
    intermediate = testsupport::makeCertificate(middle, &root);

    leaf = testsupport::makeCertificate(CertificateParams{}, &root);
    leafOfIntermediate = testsupport::makeCertificate(CertificateParams{}, &intermediate);
    leafOfOtherRoot = testsupport::makeCertificate(CertificateParams{}, &otherRoot);
    CertificateParams expired;
    expired.validFrom = std::chrono::hours(-48);
    expired.validUntil = std::chrono::hours(-24);
    expiredLeaf = testsupport::makeCertificate(expired, &root);
    CertificateParams otherHost;
    otherHost.commonName = "other.example";
    otherHost.dnsNames = {"other.example"};
    otherHost.ipAddresses = {};
    otherHostLeaf = testsupport::makeCertificate(otherHost, &root);
    CertificateParams loose;
    loose.issuerCommonName = "  quillo   TRUST root ";
    leafNamingRootLoosely = testsupport::makeCertificate(loose, &root);
  }

  static TlsIdentity chain(const TlsIdentity& leaf, const TlsIdentity& intermediate) {
    return TlsIdentity{leaf.certificatePem + intermediate.certificatePem, leaf.privateKeyPem};
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

struct Row {
  std::string name;
  TlsIdentity server;
  std::optional<std::string> bundle;       // the bundle file's text; none: the path names no file
  std::vector<std::string> directory;      // the certificates of the hashed directory, as PEM
  std::string verdict;                     // "" when the server passes
};

std::vector<Row> table() {
  const Pki& p = pki();
  const std::string root = p.root.certificatePem;
  const std::string junk =
      "# Quillo Trust Root\n"
      "# a comment line: with a colon, and -----dashes-----\n"
      "\n"
      "-----BEGIN-----\n"
      "-----END CERTIFICATE-----\n"
      "stray text \xc3\xa9\t\n";
  return {
      {"trusted root", p.leaf, root, {root}, ""},
      {"intermediate found among the roots", p.leafOfIntermediate,
       p.intermediate.certificatePem + root, {p.intermediate.certificatePem, root}, ""},
      {"intermediate sent by the server", Pki::chain(p.leafOfIntermediate, p.intermediate), root, {root}, ""},
      {"intermediate without its root", p.leafOfIntermediate, p.intermediate.certificatePem,
       {p.intermediate.certificatePem}, kUnknownAuthority},
      {"untrusted issuer", p.leafOfOtherRoot, root, {root}, kUnknownAuthority},
      {"self-signed server", testsupport::localhostCertificate(), root, {root}, kUnknownAuthority},
      {"expired", p.expiredLeaf, root, {root}, "x509: certificate has expired or is not yet valid"},
      {"wrong host", p.otherHostLeaf, root, {root}, "x509: certificate is not valid for host 127.0.0.1"},
      {"a stranger under the root's name comes first", p.leaf,
       p.strangerWithRootName.certificatePem + root, {p.strangerWithRootName.certificatePem, root}, ""},
      {"issuer name differs from the root's in case and spacing", p.leafNamingRootLoosely, root, {root}, ""},
      {"root with trust settings for server authentication", p.leaf, withTrustSettings(root, true),
       {withTrustSettings(root, true)}, ""},
      {"root barred from server authentication", p.leaf, withTrustSettings(root, false),
       {withTrustSettings(root, false)}, "x509: certificate rejected"},
      {"junk around and between blocks", p.leaf,
       junk + p.otherRoot.certificatePem + junk + p.leaf.privateKeyPem + crlf(root) + junk,
       {p.otherRoot.certificatePem, root}, ""},
      {"base64 on one long line", p.leaf, p.otherRoot.certificatePem + oneLine(root),
       {p.otherRoot.certificatePem, root}, ""},
      {"a block that does not decode spoils the file", p.leaf,
       root + "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n", {}, kUnknownAuthority},
      {"headers on a certificate block spoil the file", p.leaf,
       root + "-----BEGIN CERTIFICATE-----\nComment: none\n\n" +
           p.otherRoot.certificatePem.substr(28),
       {}, kUnknownAuthority},
      // OpenSSL decodes revocation lists and private keys too, and one that does not decode
      // spoils the file as a certificate would; other kinds of block are passed over.
      {"a revocation list that does not decode spoils the file", p.leaf,
       root + "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n", {}, kUnknownAuthority},
      {"a private key that does not decode spoils the file", p.leaf,
       "-----BEGIN EC PRIVATE KEY-----\nMAA=\n-----END EC PRIVATE KEY-----\n" + root, {}, kUnknownAuthority},
      {"a public key block is passed over", p.leaf, "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n" + root,
       {root}, ""},
      {"a block without its end spoils the file", p.leaf,
       root + "-----BEGIN CERTIFICATE-----\nMIIB\n", {}, kUnknownAuthority},
      // A line ends at a NUL byte for OpenSSL's loader: this BEGIN line is a stray line, and
      // so is the rest of its block, which would otherwise spoil the file with its END line.
      {"a NUL byte in a BEGIN line makes the block stray text", p.leaf,
       std::string("-----BEGIN CERT\0IFICATE-----\n", 29) + p.otherRoot.certificatePem.substr(28) + root,
       {root}, ""},
      {"empty bundle", p.leaf, std::string(), {}, kUnknownAuthority},
      {"no bundle file", p.leaf, std::nullopt, {}, kUnknownAuthority},
  };
}

// What a client with `ctx` concludes about the server: the verdict text and every error the
// verification reported, as (code, depth).
struct Outcome {
  std::string verdict;
  std::vector<std::pair<int, int>> errors;
};

Outcome handshake(SSL_CTX* ctx, const testsupport::TestServer& server) {
  Outcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    out.verdict = "<no connection>";
    return out;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::vector<http::VerifyError> errors;
  if (!http::prepareClientSession(ssl, "127.0.0.1", true, true, &errors).ok()) {
    out.verdict = "<no session>";
  } else if (SSL_connect(ssl) != 1) {
    out.verdict = "<handshake failed>";
  } else {
    const Status verdict = http::verifyPeer(ssl, errors, "127.0.0.1", true);
    out.verdict = verdict.ok() ? "" : verdict.error().text;
  }
  for (const http::VerifyError& e : errors) out.errors.emplace_back(e.code, e.depth);
  SSL_free(ssl);
  ::close(fd);
  return out;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

TEST(TrustRoots, SameVerdictFromBundleDirectoryAndOpenSslLoading) {
  for (const Row& row : table()) {
    SCOPED_TRACE(row.name);
    testsupport::TestServer server(row.server);
    testsupport::TempDir files;
    testsupport::TempDir hashed;
    testsupport::TempDir empty;
    const std::string bundle = row.bundle ? files.write("bundle.pem", *row.bundle) : files.path() + "/missing.pem";
    testsupport::writeHashedDirectory(hashed, row.directory);

    // The tool's own context, made while the two variables hold `file` and `dir`.
    const auto withToolRoots = [&](const std::string& file, const std::string& dir, Outcome& outcome) {
      testsupport::ScopedEnv fileVariable("SSL_CERT_FILE", file);
      testsupport::ScopedEnv dirVariable("SSL_CERT_DIR", dir);
      Ctx ctx(http::newClientContext(true).value());
      ASSERT_TRUE(ctx);
      outcome = handshake(ctx.get(), server);
    };
    Outcome fromBundle, fromDirectory, fromOpenSsl;
    withToolRoots(bundle, empty.path(), fromBundle);
    withToolRoots(files.path() + "/missing.pem", hashed.path(), fromDirectory);
    {
      Ctx ctx(SSL_CTX_new(TLS_client_method()));
      ASSERT_TRUE(ctx);
      SSL_CTX_load_verify_locations(ctx.get(), bundle.c_str(), nullptr);
      ERR_clear_error();
      fromOpenSsl = handshake(ctx.get(), server);
    }
    EXPECT_EQ(fromOpenSsl.verdict, row.verdict);
    EXPECT_EQ(fromBundle.verdict, row.verdict);
    EXPECT_EQ(fromDirectory.verdict, row.verdict);
    EXPECT_EQ(fromBundle.errors, fromOpenSsl.errors);
    EXPECT_EQ(fromDirectory.errors, fromOpenSsl.errors);
  }
}

// One store serves many handshakes: a root found once stays found, and a name the bundle does
// not hold is asked for again without harm.
TEST(TrustRoots, OneContextServesManyHandshakes) {
  const Pki& p = pki();
  testsupport::TempDir files;
  testsupport::TempDir empty;
  const std::string bundle = files.write("bundle.pem", p.otherRoot.certificatePem + p.root.certificatePem);
  testsupport::ScopedEnv file("SSL_CERT_FILE", bundle);
  testsupport::ScopedEnv dir("SSL_CERT_DIR", empty.path());
  Ctx ctx(http::newClientContext(true).value());
  ASSERT_TRUE(ctx);
  testsupport::TestServer trusted(p.leaf);
  testsupport::TestServer stranger(testsupport::localhostCertificate());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(handshake(ctx.get(), trusted).verdict, "");
    EXPECT_EQ(handshake(ctx.get(), stranger).verdict, kUnknownAuthority);
  }
}

// Neither variable set: the default directory alone, which holds none of these roots.
TEST(TrustRoots, DefaultsTrustNoPrivateRoot) {
  testsupport::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  testsupport::ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  Ctx ctx(http::newClientContext(true).value());
  ASSERT_TRUE(ctx);
  testsupport::TestServer server(pki().leaf);
  EXPECT_EQ(handshake(ctx.get(), server).verdict, kUnknownAuthority);
}

}  // namespace
