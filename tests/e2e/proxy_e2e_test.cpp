// The real tool through a real nginx in front of the stand-in, as many sites run the event
// application: TLS from nginx with an intermediate certificate and SNI, its redirect to https,
// its own error pages (413, 502, 504), gzip and chunked answers, and one request per
// connection.

#include <netdb.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "nginx_proxy.h"

using namespace quillo;

#ifdef QUILLO_STUB_SERVER

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testsupport::StdinMode;
using e2e::Nginx;

// Certificates as a public site has them: a root the tool trusts, an intermediate that signed
// the leaf and that nginx sends with it, and for SNI a second leaf for another name.
struct SiteCertificates {
  testsupport::TlsIdentity root, intermediate, leaf, otherLeaf;
};

SiteCertificates makeSiteCertificates() {
  testsupport::CertificateParams ca;
  ca.dnsNames = {};
  ca.ipAddresses = {};
  ca.isCa = true;
  SiteCertificates out;
  ca.commonName = "Quillo Test Root";
  out.root = testsupport::makeCertificate(ca);
  ca.commonName = "Quillo Test Intermediate";
  out.intermediate = testsupport::makeCertificate(ca, &out.root);
  out.leaf = testsupport::makeCertificate(testsupport::CertificateParams{}, &out.intermediate);
  testsupport::CertificateParams other;
  other.commonName = "other.example";
  other.dnsNames = {"other.example"};
  other.ipAddresses = {};
  out.otherLeaf = testsupport::makeCertificate(other, &out.intermediate);
  return out;
}

// The ports of the proxy below.
enum Port : std::size_t { kPlain, kTls, kRedirect301, kRedirect308, kPortCount };

// nginx in front of the stand-in on 127.0.0.1:`backend`, with
//   kPlain: http, bodies up to 1 KiB (then its 413 page), the event path given 500 ms to answer
//           (then its 504 page), one request per connection; nginx gzips only 200 answers, so
//           the login's answer comes gzipped, and the event's is chunked: a filter that changes
//           nothing leaves its length unknown;
//   kTls:   the same over https, for "localhost" with the leaf and the intermediate, and for
//           any other name (no SNI) with the other leaf;
//   kRedirect301, kRedirect308: every request sent to kTls by that status.
class Proxy {
 public:
  explicit Proxy(std::uint16_t backend)
      : nginx_(kPortCount, [this, backend](const std::vector<std::uint16_t>& ports, const testsupport::TempDir& dir) {
          const std::string tls = std::to_string(ports[kTls]);
          const std::string proxying =
              "    location / { proxy_pass http://127.0.0.1:" + std::to_string(backend) + "; }\n"
              "    location /zarn/quillo/events { proxy_pass http://127.0.0.1:" + std::to_string(backend) +
              "; proxy_read_timeout 500ms;\n"
              "      sub_filter_types application/json; sub_filter_once on; sub_filter '\"success\"' '\"success\"'; }\n";
          const auto redirect = [&](Port port, const char* status) {
            return "  server { listen 127.0.0.1:" + std::to_string(ports[port]) + "; return " + status +
                   " https://localhost:" + tls + "$request_uri; }\n";
          };
          return "  keepalive_requests 1;\n  client_max_body_size 1k;\n"
                 "  gzip on; gzip_types application/json; gzip_proxied any; gzip_min_length 1;\n"
                 "  server { listen 127.0.0.1:" + std::to_string(ports[kPlain]) + ";\n" + proxying + "  }\n"
                 "  server { listen 127.0.0.1:" + tls + " ssl default_server;\n"
                 "    ssl_certificate " + writeCertificates(dir, "other", certificates_.otherLeaf) + "; }\n"
                 "  server { listen 127.0.0.1:" + tls + " ssl; server_name localhost;\n"
                 "    ssl_certificate " + writeCertificates(dir, "site", certificates_.leaf) + ";\n" +
                 proxying + "  }\n" + redirect(kRedirect301, "301") + redirect(kRedirect308, "308");
        }) {}

  bool started() const { return nginx_.started(); }
  std::string errorLog() const { return nginx_.errorLog(); }
  std::string url(Port port) const {
    return (port == kTls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(nginx_.port(port)) + "/zarn";
  }
  const Nginx& nginx() const { return nginx_; }
  // The root the tool is to trust, written in nginx's directory.
  std::string rootFile() const { return nginx_.dir().write("root.pem", certificates_.root.certificatePem); }

 private:
  // The leaf followed by the intermediate, and its key: the chain nginx sends. Returns the
  // certificate file and names the key with its directive.
  std::string writeCertificates(const testsupport::TempDir& dir, const std::string& name,
                                const testsupport::TlsIdentity& leaf) const {
    const std::string chain = dir.write(name + ".pem", leaf.certificatePem + certificates_.intermediate.certificatePem);
    return chain + "; ssl_certificate_key " + dir.write(name + ".key", leaf.privateKeyPem);
  }

  SiteCertificates certificates_ = makeSiteCertificates();
  Nginx nginx_;
};

// Whether "localhost" names 127.0.0.1 alone here: the SNI cases reach nginx by that name, and
// the tests send nothing to any other address.
bool localhostIsLoopbackOnly() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  bool only = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    only = only && a->ai_family == AF_INET &&
           reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  return only;
}

std::vector<std::string> toolArgs(const std::string& url, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"-s", url, "-p", "secret", "-q=false"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The tool's environment: it trusts the test's root alone, whatever this machine sets.
std::vector<std::pair<std::string, std::string>> trusting(const Proxy& proxy) {
  return {{"SSL_CERT_FILE", proxy.rootFile()}, {"SSL_CERT_DIR", "/nonexistent"}};
}

class ProxyE2E : public testing::Test {
 protected:
  void SetUp() override { QUILLO_REQUIRE_NGINX(); }
};

// Over https by name, nginx picks the site's certificate by SNI and sends the intermediate
// with it; the tool trusts the root alone, logs in and creates the event. Every request comes
// on a connection of its own (keepalive_requests 1), and the event's answer comes back gzipped
// and chunked.
TEST_F(ProxyE2E, TlsWithIntermediateAndSniGzipAndChunkedOneRequestPerConnection) {
  if (!localhostIsLoopbackOnly()) GTEST_SKIP() << "localhost does not name 127.0.0.1 alone here";
  const std::uint16_t backend = e2e::closedPort();
  e2e::StandIn server({"--password", "secret", "--listen", "127.0.0.1:" + std::to_string(backend)});
  ASSERT_NE(server.url(), "");
  Proxy proxy(backend);
  ASSERT_TRUE(proxy.started()) << proxy.errorLog();

  const auto r = e2e::runTool(toolArgs(proxy.url(kTls)), StdinMode::Bytes, R"({"title":"behind nginx"})",
                              trusting(proxy));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "");
  // nginx writes its line once the answer is sent, which may be just after the tool has read it.
  proxy.nginx().awaitAccessLines("", 2);
  EXPECT_THAT(proxy.nginx().accessLines(),
              ElementsAre("POST /zarn/quillo/login 200 req=1 sni=localhost enc=gzip te=chunked key=-",
                          "POST /zarn/quillo/events 201 req=1 sni=localhost enc=- te=chunked key=-"));
  EXPECT_EQ(server.stop(), "{\"title\":\"behind nginx\"}\n");
}

// By address the tool sends no SNI: nginx answers with its default certificate, for another
// name, and the tool refuses it before sending anything.
TEST_F(ProxyE2E, WithoutSniTheDefaultCertificateIsRefused) {
  const std::uint16_t backend = e2e::closedPort();
  Proxy proxy(backend);
  ASSERT_TRUE(proxy.started()) << proxy.errorLog();
  const std::string url = "https://127.0.0.1:" + std::to_string(proxy.nginx().port(kTls)) + "/zarn";
  const auto r = e2e::runTool(toolArgs(url), StdinMode::Bytes, "{}", trusting(proxy));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The site's own certificate names 127.0.0.1 too: this is the other one.
  const std::string login = url + "/quillo/login";
  const std::string refusal = "Post \\\"" + login + "\\\": tls: failed to verify certificate: x509: certificate is not "
                              "valid for host 127.0.0.1";
  EXPECT_EQ(e2e::logLines(r.err),
            (std::vector<std::string>{
                "[ERROR] quillo-create-remote: request failed: error=\"" + refusal + "\" method=POST url=" + login,
                "[ERROR] quillo-create-remote: failed to login: error=\"POST " + login +
                    " giving up after 1 attempt(s): " + refusal + "\""}));
  EXPECT_THAT(proxy.nginx().accessLines(), ElementsAre());
}

// nginx's redirect of plain http to https: a 301 turns the login form's POST into a GET, which
// the application answers 405; a 308 would need the form sent again, which the tool does not
// do, and is returned as it stands. Either way nothing more is sent.
TEST_F(ProxyE2E, RedirectToHttpsOfTheLogin) {
  if (!localhostIsLoopbackOnly()) GTEST_SKIP() << "localhost does not name 127.0.0.1 alone here";
  const std::uint16_t backend = e2e::closedPort();
  e2e::StandIn server({"--password", "secret", "--listen", "127.0.0.1:" + std::to_string(backend)});
  ASSERT_NE(server.url(), "");
  Proxy proxy(backend);
  ASSERT_TRUE(proxy.started()) << proxy.errorLog();

  struct Case {
    Port port;
    std::string error;
    std::vector<std::string> requests;
  } cases[] = {
      {kRedirect301, "failed with response code 405",
       {"POST /zarn/quillo/login 301 req=1 sni=- enc=- te=- key=-",
        "GET /zarn/quillo/login 405 req=1 sni=localhost enc=- te=- key=-"}},
      {kRedirect308, "failed with response code 308", {"POST /zarn/quillo/login 308 req=1 sni=- enc=- te=- key=-"}},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = e2e::runTool(toolArgs(proxy.url(c.port), {"-retry", "2"}), StdinMode::Bytes, "{}", trusting(proxy));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::logLines(r.err), (std::vector<std::string>{"[ERROR] quillo-create-remote: failed to login: error=\"" +
                                                               c.error + "\""}));
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
  }
  proxy.nginx().awaitAccessLines("", expected.size());
  EXPECT_EQ(proxy.nginx().accessLines(), expected);
  EXPECT_EQ(server.stop(), "");
}

// An event over nginx's body limit gets its 413 page, in HTML: refused for good, not retried.
TEST_F(ProxyE2E, BodyOverTheProxysLimitGetsItsHtmlPage) {
  const std::uint16_t backend = e2e::closedPort();
  e2e::StandIn server({"--password", "secret", "--listen", "127.0.0.1:" + std::to_string(backend)});
  ASSERT_NE(server.url(), "");
  Proxy proxy(backend);
  ASSERT_TRUE(proxy.started()) << proxy.errorLog();

  const std::string within = R"({"title":")" + std::string(1024 - 12, 'x') + R"("})";
  ASSERT_EQ(within.size(), 1024u);
  const auto ok = e2e::runTool(toolArgs(proxy.url(kPlain), {"-retry", "2"}), StdinMode::Bytes, within);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "1\n");

  const std::string over = R"({"title":")" + std::string(1024 - 11, 'x') + R"("})";
  const auto r = e2e::runTool(toolArgs(proxy.url(kPlain), {"-retry", "2"}), StdinMode::Bytes, over);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::logLines(r.err),
            (std::vector<std::string>{"[ERROR] quillo-create-remote: failed to create event: error=\"invalid character "
                                      "'<' looking for beginning of value\""}));
  proxy.nginx().awaitAccessLines("", 4);
  const std::vector<std::string> lines = proxy.nginx().accessLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], testing::StartsWith("POST /zarn/quillo/events 413 "));
  EXPECT_EQ(server.stop(), within + "\n");
}

// With the application down nginx answers 502; with -retry the tool waits and tries again,
// and once the application is up the run goes through.
TEST_F(ProxyE2E, BadGatewayWhileTheApplicationIsDownIsRiddenOut) {
  const std::uint16_t backend = e2e::closedPort();
  Proxy proxy(backend);
  ASSERT_TRUE(proxy.started()) << proxy.errorLog();

  {
    const auto r = e2e::runTool(toolArgs(proxy.url(kPlain)), StdinMode::Bytes, "{}");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(e2e::logLines(r.err),
              (std::vector<std::string>{"[ERROR] quillo-create-remote: failed to login: error=\"POST " +
                                        proxy.url(kPlain) + "/quillo/login giving up after 1 attempt(s): unexpected "
                                        "HTTP status 502 Bad Gateway\""}));
  }

  auto run = std::async(std::launch::async, [&] {
    return e2e::runTool(toolArgs(proxy.url(kPlain), {"-retry", "3"}), StdinMode::Bytes, R"({"title":"ridden out"})");
  });
  // The application comes up after the run's first answer, a 502, during the run's wait.
  ASSERT_TRUE(proxy.nginx().awaitAccessLines("POST /zarn/quillo/login 502 ", 2));
  e2e::StandIn server({"--password", "secret", "--listen", "127.0.0.1:" + std::to_string(backend)});
  ASSERT_NE(server.url(), "");
  const auto r = run.get();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(server.stop(), "{\"title\":\"ridden out\"}\n");
}

// The application stores the event but answers after nginx's 500 ms: nginx answers 504. The
// retry carries the same Idempotency-Key, so the application keeps one copy however many
// 504s the tool sees.
TEST_F(ProxyE2E, GatewayTimeoutAfterTheEventWasStoredKeepsOneCopy) {
  const std::uint16_t backend = e2e::closedPort();
  e2e::StandIn server(
      {"--password", "secret", "--listen", "127.0.0.1:" + std::to_string(backend), "--delay", "1"});
  ASSERT_NE(server.url(), "");
  Proxy proxy(backend);
  ASSERT_TRUE(proxy.started()) << proxy.errorLog();

  const auto r = e2e::runTool(toolArgs(proxy.url(kPlain), {"-retry", "1"}), StdinMode::Bytes, R"({"title":"once"})");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::logLines(r.err),
            (std::vector<std::string>{"[ERROR] quillo-create-remote: failed to create event: error=\"POST " +
                                      proxy.url(kPlain) + "/quillo/events giving up after 2 attempt(s): unexpected "
                                      "HTTP status 504 Gateway Time-out\""}));
  proxy.nginx().awaitAccessLines("", 3);
  const std::vector<std::string> lines = proxy.nginx().accessLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], testing::MatchesRegex("POST /zarn/quillo/events 504 req=1 sni=- enc=- te=chunked key=[0-9a-f]+"));
  EXPECT_EQ(lines[2], lines[1]);  // the same key on the second attempt
  EXPECT_EQ(server.stop(), "{\"title\":\"once\"}\n");
}

}  // namespace

#endif
