// The classification of a certificate after a handshake, on a client and a server that talk
// through memory: no socket, no system trust roots (the client trusts what a case names).

#include "client/http/tls_verify.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http/fault.h"
#include "support/cert_maker.h"

using namespace quillo;

namespace {

using testsupport::TlsIdentity;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

X509Ptr certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

CtxPtr serverContext(const TlsIdentity& identity) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  X509Ptr cert = certificate(identity.certificatePem);
  BIO* bio = BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  EVP_PKEY_free(key);
  return ctx;
}

// Runs a handshake of a verifying client for `host` against a server showing `identity`,
// the client trusting `trusted`, and returns what verifyPeer makes of it.
Status judge(const TlsIdentity& identity, const std::string& trusted, const std::string& host,
                           bool hostIsAddress) {
  CtxPtr serverCtx = serverContext(identity);
  CtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  if (!trusted.empty()) X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), certificate(trusted).get());
  SslPtr client(SSL_new(clientCtx.get()));
  SslPtr server(SSL_new(serverCtx.get()));
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0), 1);
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  std::vector<http::VerifyError> errors;
  EXPECT_TRUE(http::prepareClientSession(client.get(), host, hostIsAddress, true, &errors).ok());
  bool clientDone = false;
  bool serverDone = false;
  for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
    clientDone = clientDone || SSL_do_handshake(client.get()) == 1;
    serverDone = serverDone || SSL_do_handshake(server.get()) == 1;
  }
  EXPECT_TRUE(clientDone && serverDone) << "the handshake did not finish";
  return http::verifyPeer(client.get(), errors, host, hostIsAddress);
}

TEST(VerifyPeer, ClassifiesWhatIsWrongWithTheCertificate) {
  const testsupport::PrivateCa ca = testsupport::makePrivateCa();
  const TlsIdentity self = testsupport::localhostCertificate();
  const TlsIdentity expired = testsupport::expiredLocalhostCertificate();
  const TlsIdentity other = testsupport::otherHostCertificate();
  const TlsIdentity nameless = testsupport::commonNameOnlyCertificate(ca.ca);
  struct Case {
    std::string name;
    const TlsIdentity& shown;
    std::string trusted;
    std::string host;
    bool address;
    std::string failure;  // empty: passes
    std::optional<http::Fault> fault;
  };
  const Case cases[] = {
      {"signed by a trusted CA", ca.leaf, ca.ca.certificatePem, "localhost", false, "", std::nullopt},
      {"the same for its address", ca.leaf, ca.ca.certificatePem, "127.0.0.1", true, "", std::nullopt},
      {"an issuer nobody trusts", self, "", "localhost", false, "x509: certificate signed by unknown authority",
       http::Fault::TlsUntrustedIssuer},
      {"expiry first, even untrusted", expired, "", "localhost", false,
       "x509: certificate has expired or is not yet valid", http::Fault::Tls},
      {"another host's", other, other.certificatePem, "localhost", false,
       "x509: certificate is valid for other.example, not localhost", http::Fault::Tls},
      {"another address", ca.leaf, ca.ca.certificatePem, "127.0.0.2", true,
       "x509: certificate is valid for 127.0.0.1, 0:0:0:0:0:0:0:1, not 127.0.0.2", http::Fault::Tls},
      {"a name only in the common name", nameless, ca.ca.certificatePem, "localhost", false,
       "x509: certificate is not valid for host localhost", http::Fault::Tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status verdict = judge(c.shown, c.trusted, c.host, c.address);
    if (c.failure.empty()) {
      EXPECT_TRUE(verdict.ok()) << verdict.error().text;
      continue;
    }
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error().text, c.failure);
    EXPECT_EQ(http::faultOf(verdict.error()), c.fault);
  }
}

}  // namespace
