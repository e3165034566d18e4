// The HTTP/1.1 transport against local servers: what goes on the wire, how answers come back,
// redirects, cookies, connection reuse, time limits and TLS verification.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "client/http/connection.h"
#include "client/http/fault.h"
#include "client/http/resolver.h"
#include "client/http/transport.h"
#include "support/cert_maker.h"
#include "support/process.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Reply;
using testsupport::TestServer;
using Replay = http::Exchanger::Replay;

struct Client {
  explicit Client(std::chrono::milliseconds timeout = 10s, bool skipVerify = false)
      : http(http::TransportOptions{skipVerify, timeout}, jar) {}

  Result<http::Response> send(std::string method, const std::string& url, http::Headers headers = {},
                              std::string body = {}, Replay replay = Replay::Allowed) {
    Result<http::Url> parsed = http::parse(url);
    EXPECT_TRUE(parsed.ok()) << url;
    http::Request request{std::move(method), parsed.value(), std::move(headers), std::move(body)};
    return http.exchange(request, replay);
  }

  // Sends, expects a response, reads its whole body and closes it.
  std::string fetch(std::string method, const std::string& url, http::Headers headers = {}, std::string body = {}) {
    Result<http::Response> response = send(std::move(method), url, std::move(headers), std::move(body));
    EXPECT_TRUE(response.ok()) << response.error().text;
    if (!response.ok()) return "<failed>";
    return readAll(*response);
  }

  static std::string readAll(http::Response& response, std::size_t chunk = 1000) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
      Result<std::size_t> got = response.body->read(buffer.data(), buffer.size());
      EXPECT_TRUE(got.ok()) << got.error().text;
      if (!got.ok() || *got == 0) break;
      out.append(buffer.data(), *got);
    }
    response.body->close();
    return out;
  }

  // The error of a body read that is expected to fail.
  static std::string readError(http::Response& response) {
    char buffer[4096];
    for (;;) {
      Result<std::size_t> got = response.body->read(buffer, sizeof buffer);
      if (!got.ok()) return got.error().text;
      if (*got == 0) return "<no error>";
    }
  }

  http::CookieJar jar;
  http::HttpClient http;
};

std::string failureText(const Result<http::Response>& result) {
  EXPECT_FALSE(result.ok());
  return result.ok() ? "<response>" : result.error().text;
}

std::string hostPort(const TestServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

// ---------------------------------------------------------------------------------------------
// The request on the wire

TEST(TransportRequest, CarriesTheFixedFieldsAndTheBodyLength) {
  TestServer server;
  Client client;
  client.fetch("POST", server.url("/quillo/events?a=1"), {{{"Content-Type", "application/json"}}}, R"({"x":1})");
  client.fetch("POST", server.url("/empty"));
  client.fetch("GET", server.url("/get"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/quillo/events?a=1");
  EXPECT_EQ(post.version, "HTTP/1.1");
  EXPECT_EQ(post.header("Host"), hostPort(server));
  EXPECT_EQ(post.header("User-Agent"), "quillo-create-remote/1.0.1");
  EXPECT_EQ(post.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Content-Length"), "7");
  EXPECT_EQ(post.body, R"({"x":1})");
  EXPECT_FALSE(post.has("Expect"));
  EXPECT_FALSE(post.has("Authorization"));

  EXPECT_EQ(requests[1].header("Content-Length"), "0");  // an empty POST still says so
  EXPECT_FALSE(requests[2].has("Content-Length"));       // a GET without a body says nothing
  EXPECT_FALSE(requests[2].has("Transfer-Encoding"));
}

TEST(TransportRequest, BasicAuthorizationFromTheUrlUnlessTheRequestHasOne) {
  TestServer server;
  Client client;
  const std::string withUser = "http://rask:s%3Acret@" + hostPort(server) + "/";
  client.fetch("GET", withUser);
  client.fetch("GET", withUser, {{{"Authorization", "Token abc"}}});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic cmFzazpzOmNyZXQ=");  // rask:s:cret
  EXPECT_EQ(requests[1].values("Authorization"), std::vector<std::string>{"Token abc"});
}

TEST(TransportRequest, InvalidHeaderFieldsAreRefusedBeforeConnecting) {
  struct Case {
    http::Headers headers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{{"Authorization", "Token abc\r\nX-Injected: 1"}}}, R"(invalid header field value for "Authorization")"},
      {{{{"X-Note", std::string("a\x7f")}}}, R"(invalid header field value for "X-Note")"},
      {{{{"X-Note", std::string("a\0b", 3)}}}, R"(invalid header field value for "X-Note")"},
      {{{{"Bad Name", "x"}}}, R"(invalid header field name "Bad Name")"},
      {{{{"", "x"}}}, R"(invalid header field name "")"},
  };
  TestServer server;
  Client client;
  for (const Case& c : cases) {
    const std::string text = failureText(client.send("POST", server.url("/x"), c.headers, "body"));
    EXPECT_EQ(text, "Post \"" + server.url("/x") + "\": " + c.reason);
    EXPECT_THAT(text, Not(HasSubstr("Token abc")));  // a refused value is never echoed
  }
  EXPECT_EQ(server.connectionCount(), 0);

  // A tab and bytes above 0x7F are fine.
  client.fetch("GET", server.url("/"), {{{"X-Note", "a\tb \xc3\xa9"}}});
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Note"), "a\tb \xc3\xa9");
}

TEST(TransportRequest, UnsupportedSchemeAndRefusedConnectionTexts) {
  Client client;
  EXPECT_EQ(failureText(client.send("GET", "ftp://127.0.0.1/file")),
            R"(Get "ftp://127.0.0.1/file": unsupported protocol scheme "ftp")");
  EXPECT_EQ(failureText(client.send("POST", "http://rask:secret@127.0.0.1:1/x", {}, "b")),
            R"(Post "http://rask:***@127.0.0.1:1/x": connect 127.0.0.1:1: connection refused)");
}

TEST(TransportRequest, APortOutsideTheRangeIsRefusedBeforeConnecting) {
  TestServer server;
  Client client;
  // Wrapped around to 16 bits, the first would reach the server's own port.
  for (const std::string& port : {std::to_string(server.port() + 65536), std::string("65536"),
                                 std::string("99999999999999999999999")}) {
    const std::string url = "http://rask:secret@127.0.0.1:" + port + "/x";
    EXPECT_EQ(failureText(client.send("POST", url, {}, "body")),
              "Post \"http://rask:***@127.0.0.1:" + port + "/x\": invalid port \"" + port + "\"");
  }
  EXPECT_EQ(server.connectionCount(), 0);
  EXPECT_EQ(client.fetch("GET", "http://127.0.0.1:0" + std::to_string(server.port()) + "/"), "not found\n");
}

// Both ends of the port range, on either side, without connecting anywhere.
TEST(TransportRequest, PortRangeBoundaries) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:65535/", "65535"},       {"https://h:065535/", "065535"}, {"http://h:0/", "0"},
      {"http://h:1/", "1"},               {"http://h:/", "80"},            {"https://h/", "443"},
      {"http://h:65536/", "invalid port \"65536\""},
      {"http://h:65540/", "invalid port \"65540\""},
      {"http://h:655350/", "invalid port \"655350\""},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    Result<http::Target> target = http::targetOf(http::parse(url).value());
    EXPECT_EQ(target.ok() ? target->port : target.error().text, expected);
  }
}

TEST(TransportRequest, HostNamesAreResolvedAndProxySettingsIgnored) {
  testsupport::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  testsupport::ScopedEnv upperProxy("HTTP_PROXY", "http://127.0.0.1:1");
  testsupport::ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:1");
  TestServer server;
  Client client;
  EXPECT_EQ(client.fetch("GET", server.localhostUrl("/")), "not found\n");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(TransportRequest, LookupFailureTexts) {
  EXPECT_EQ(http::lookupErrorText("nosuch.invalid", EAI_NONAME, 0), "lookup nosuch.invalid: no such host");
  EXPECT_EQ(http::lookupErrorText("h", EAI_AGAIN, 0), "lookup h: temporary failure in name resolution");
  EXPECT_EQ(http::lookupErrorText("h", EAI_SYSTEM, ECONNREFUSED), "lookup h: connection refused");
}

// ---------------------------------------------------------------------------------------------
// The response

TEST(TransportResponse, StatusTextAsSentAndFieldsInOrder) {
  struct Case {
    std::string raw;
    int status;
    std::string statusText;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 201 Made It\r\nContent-Length: 0\r\n\r\n", 201, "201 Made It"},
      {"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 200, "200"},
      {"HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 503, "503"},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "404 Not Found"},
      // A protocol switch is an answer of its own (its body is empty); other 1xx are skipped.
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", 101,
       "101 Switching Protocols"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200,
       "200 OK"},
  };
  for (const Case& c : cases) {
    TestServer server;
    server.enqueue(Reply::rawBytes(c.raw));
    Client client;
    Result<http::Response> response = client.send("GET", server.url());
    ASSERT_TRUE(response.ok()) << c.raw << ": " << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText, c.statusText);
    EXPECT_EQ(Client::readAll(*response), "");
  }

  TestServer server;
  server.enqueue(Reply::text(200, "x").header("X-B", "2").header("x-a", "1").setCookie("a=1").setCookie("b=2"));
  Client client;
  Result<http::Response> response = client.send("GET", server.url());
  ASSERT_TRUE(response.ok());
  std::vector<std::string> names;
  for (const auto& field : response->headers.fields) names.push_back(field.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-B", "x-a", "Set-Cookie", "Set-Cookie", "Content-Length"}));
  EXPECT_EQ(Client::readAll(*response), "x");
}

TEST(TransportResponse, LinesMayEndInABareLineFeed) {
  struct Case {
    std::string raw;
    std::string statusText;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 201 Created\nContent-Type: text/plain\nContent-Length: 5\n\nhello", "201 Created"},
      {"HTTP/1.1 201 Created\r\nContent-Type: text/plain\nContent-Length: 5\r\n\nhello", "201 Created"},
      {"HTTP/1.1 100 Continue\n\nHTTP/1.1 200\nContent-Type: text/plain\nContent-Length: 5\n\r\nhello", "200"},
      {"HTTP/1.1 200 OK\nContent-Type: text/plain\nTransfer-Encoding: chunked\n\n5\r\nhello\r\n0\r\n\r\n", "200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    TestServer server;
    server.enqueue(Reply::rawBytes(c.raw));
    Client client;
    Result<http::Response> response = client.send("GET", server.url());
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->statusText, c.statusText);
    ASSERT_NE(response->headers.find("Content-Type"), nullptr);
    EXPECT_EQ(*response->headers.find("Content-Type"), "text/plain");
    EXPECT_EQ(Client::readAll(*response), "hello");
  }
}

TEST(TransportResponse, GzipBodiesAreDecodedWhileStreaming) {
  std::string big;
  for (long i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
  TestServer server;
  Reply plain = Reply::text(200, "hello, gzip");
  plain.gzip = true;
  Reply chunked = Reply::text(200, big);
  chunked.gzip = true;
  chunked.chunked = true;
  chunked.chunkSize = 4093;
  server.enqueue(plain);
  server.enqueue(chunked);
  Reply empty;
  empty.status = 204;
  empty.headers.emplace_back("Content-Encoding", "gzip");
  server.enqueue(empty);

  Client client;
  Result<http::Response> first = client.send("GET", server.url());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->headers.find("Content-Encoding"), nullptr);
  EXPECT_EQ(first->headers.find("Content-Length"), nullptr);
  EXPECT_EQ(first->headers.find("Content-Type") != nullptr, true);
  EXPECT_EQ(Client::readAll(*first), "hello, gzip");

  Result<http::Response> second = client.send("GET", server.url());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(Client::readAll(*second, 64 * 1024) == big);

  EXPECT_EQ(client.fetch("GET", server.url()), "");  // an empty encoded body is just empty
}

TEST(TransportResponse, CallerChosenEncodingIsLeftAlone) {
  TestServer server;
  Reply reply = Reply::text(200, "abc");
  reply.gzip = true;
  server.enqueue(reply);
  Client client;
  Result<http::Response> response = client.send("GET", server.url(), {{{"Accept-Encoding", "gzip"}}});
  ASSERT_TRUE(response.ok());
  ASSERT_NE(response->headers.find("Content-Encoding"), nullptr);
  EXPECT_EQ(Client::readAll(*response), testsupport::gzipCompress("abc"));
}

TEST(TransportResponse, BrokenBodiesFailTheRead) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  Reply cut = Reply::text(200, "hello world");
  cut.closeAfterBodyBytes = 5;
  Reply cutChunked = Reply::text(200, "hello world, in pieces");
  cutChunked.chunked = true;
  cutChunked.closeAfterBodyBytes = 12;
  Reply notGzip = Reply::text(200, "this is not gzip at all");
  notGzip.header("Content-Encoding", "gzip");
  std::string gz = testsupport::gzipCompress("some text that is long enough to be cut");
  Reply cutGzip = Reply::rawBytes("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() / 2));
  const std::vector<Case> cases = {
      {"cut body", cut, "unexpected EOF"},
      {"cut chunked body", cutChunked, "unexpected EOF"},
      {"invalid gzip", notGzip, "gzip: invalid header"},
      {"gzip cut by the end of the connection", cutGzip, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    TestServer server;
    server.enqueue(c.reply);
    Client client;
    Result<http::Response> response = client.send("GET", server.url());
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().text;
    EXPECT_EQ(Client::readError(*response), c.error) << c.name;
    response->body->close();
  }
}

TEST(TransportResponse, BodyToTheEndOfTheConnection) {
  TestServer server;
  Reply reply = Reply::text(200, "until the end");
  reply.noContentLength = true;
  server.enqueue(reply);
  server.enqueue(Reply::text(200, "next"));
  Client client;
  EXPECT_EQ(client.fetch("GET", server.url()), "until the end");
  EXPECT_EQ(client.fetch("GET", server.url()), "next");
  EXPECT_EQ(server.connectionCount(), 2);  // a body ended by the close leaves nothing to reuse
}

TEST(TransportResponse, MalformedOrCutAnswersFailTheExchange) {
  struct Case {
    std::string name;
    Reply reply;
    std::string reason;
  };
  Reply closed;
  closed.closeAfterRequest = true;
  Reply reset;
  reset.resetAfterRequest = true;
  const std::string hugeField = "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"garbage", Reply::rawBytes("garbage\r\n\r\n"), R"(malformed HTTP response "garbage")"},
      {"binary", Reply::rawBytes(std::string("\x15\x03\x01\x00\x02\x02\x32", 7)),
       R"(malformed HTTP response "\x15\x03\x01\x00\x02\x022")"},
      {"bad status code", Reply::rawBytes("HTTP/1.1 2x0 OK\r\n\r\n"), R"(malformed HTTP response "HTTP/1.1 2x0 OK")"},
      {"closed before answering", closed, "server closed the connection before answering"},
      {"reset", reset, "read: connection reset by peer"},
      {"cut header", Reply::rawBytes("HTTP/1.1 200 OK\r\nContent-Le"), "unexpected EOF"},
      {"bare CR in the status line", Reply::rawBytes("HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n"),
       R"(malformed HTTP response "HTTP/1.1 200 OK\rContent-Length: 0")"},
      {"bare CR in a field", Reply::rawBytes("HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\nContent-Length: 0\r\n\r\n"),
       R"(malformed HTTP response "HTTP/1.1 200 OK")"},
      {"huge header", Reply::rawBytes("HTTP/1.1 200 OK\r\n" + hugeField + "\r\n"),
       "server response headers exceeded 1048576 bytes; aborted"},
  };
  for (const Case& c : cases) {
    TestServer server;
    server.enqueue(c.reply);
    Client client;
    EXPECT_EQ(failureText(client.send("GET", server.url("/p"))), "Get \"" + server.url("/p") + "\": " + c.reason)
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Time limit

TEST(TransportDeadline, AwaitingHeadersAndReadingBody) {
  TestServer server;
  Reply silent;
  silent.neverAnswer = true;
  server.enqueue(silent);
  Reply slowBody = Reply::text(200, "late");
  slowBody.delayBeforeBody = 5s;
  server.enqueue(slowBody);

  Client client(300ms);
  EXPECT_EQ(failureText(client.send("POST", server.url("/e"), {}, "x")),
            "Post \"" + server.url("/e") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  Result<http::Response> response = client.send("GET", server.url());
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(Client::readError(*response),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  response->body->close();
}

// A port whose connections the kernel completes and nobody ever reads or answers: a TLS
// handshake there waits for the server's first word until the deadline.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(fd_, 4) == 0 &&
                           ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(listening);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(TransportDeadline, AHandshakeWithoutAnAnswerEndsAtTheDeadline) {
  SilentListener listener;
  Client client(300ms, true);
  Result<http::Response> result = client.send("GET", listener.url());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(http::faultOf(result.error()), http::Fault::HeaderTimeout);
  EXPECT_EQ(result.error().text, "Get \"" + listener.url() +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// A connection whose read ran out of time is closed with it: the next request, plain or over
// TLS, goes out on a new one and is answered.
TEST(TransportDeadline, AConnectionThatRanOutOfTimeIsNotKept) {
  Reply silent;
  silent.neverAnswer = true;
  Reply slowBody = Reply::text(200, "late");
  slowBody.delayBeforeBody = 5s;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::optional<TestServer> server;
    if (tls) {
      server.emplace(testsupport::localhostCertificate());
    } else {
      server.emplace();
    }
    server->enqueue(Reply::text(200, "first"));
    server->enqueue(silent);
    server->enqueue(Reply::text(200, "second"));
    server->enqueue(slowBody);
    Client client(300ms, true);
    EXPECT_EQ(client.fetch("GET", server->url("/1")), "first");
    Result<http::Response> headers = client.send("GET", server->url("/2"));
    ASSERT_FALSE(headers.ok());
    EXPECT_EQ(http::faultOf(headers.error()), http::Fault::HeaderTimeout);

    EXPECT_EQ(client.fetch("GET", server->url("/3")), "second");
    Result<http::Response> response = client.send("GET", server->url("/4"));
    ASSERT_TRUE(response.ok()) << response.error().text;
    char buffer[64];
    Result<std::size_t> got = response->body->read(buffer, sizeof buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(http::faultOf(got.error()), http::Fault::BodyTimeout);
    response->body->close();

    EXPECT_EQ(client.fetch("GET", server->url("/5")), "not found\n");
    std::vector<int> ids;
    for (const auto& r : server->requests()) ids.push_back(r.connection);
    EXPECT_EQ(ids, (std::vector<int>{1, 1, 2, 2, 3}));
  }
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST(TransportRedirect, MethodAndBodyPerStatus) {
  struct Case {
    int status;
    std::string method;
    Replay replay;
    std::string nextMethod;  // empty: the redirect is returned, not followed
    bool bodyRepeated;
  };
  const std::vector<Case> cases = {
      {301, "POST", Replay::Allowed, "GET", false},   {302, "POST", Replay::Allowed, "GET", false},
      {303, "POST", Replay::Allowed, "GET", false},   {303, "PUT", Replay::Allowed, "GET", false},
      {302, "GET", Replay::Allowed, "GET", false},    {302, "HEAD", Replay::Allowed, "HEAD", false},
      {307, "POST", Replay::Allowed, "POST", true},   {308, "PUT", Replay::Allowed, "PUT", true},
      {307, "POST", Replay::Forbidden, "", false},    {308, "POST", Replay::Forbidden, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    TestServer server;
    server.enqueue(Reply::redirect(c.status, "/next"));
    Client client;
    const std::string body = c.method == "HEAD" || c.method == "GET" ? "" : "payload";
    Result<http::Response> response =
        client.send(c.method, server.url("/first"), {{{"Content-Type", "text/plain"}, {"X-Keep", "1"}}}, body, c.replay);
    ASSERT_TRUE(response.ok()) << response.error().text;
    if (c.nextMethod.empty()) {
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(server.requestCount(), 1u);
      response->body->close();
      continue;
    }
    EXPECT_EQ(response->status, 404);
    response->body->close();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& next = requests[1];
    EXPECT_EQ(next.method, c.nextMethod);
    EXPECT_EQ(next.target, "/next");
    EXPECT_EQ(next.header("X-Keep"), "1");
    EXPECT_EQ(next.header("Referer"), server.url("/first"));
    if (c.bodyRepeated) {
      EXPECT_EQ(next.body, body);
      EXPECT_EQ(next.header("Content-Type"), "text/plain");
      EXPECT_EQ(next.header("Content-Length"), std::to_string(body.size()));
    } else {
      EXPECT_EQ(next.body, "");
      EXPECT_EQ(next.header("Content-Type"), "text/plain");  // every field goes along, only the body goes
      EXPECT_FALSE(next.has("Content-Length"));
    }
  }
}

TEST(TransportRedirect, WithoutLocationTheAnswerIsReturned) {
  for (int status : {301, 302, 303, 307, 308}) {
    TestServer server;
    server.enqueue(Reply::text(status, "moved somewhere"));
    Client client;
    Result<http::Response> response = client.send("POST", server.url(), {}, "b");
    ASSERT_TRUE(response.ok()) << response.error().text;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(Client::readAll(*response), "moved somewhere");
  }
}

TEST(TransportRedirect, ChainLimitAndBadLocation) {
  TestServer server([](const testsupport::RecordedRequest&) { return Reply::redirect(302, "/loop"); });
  Client client;
  EXPECT_EQ(failureText(client.send("POST", server.url("/start"), {}, "b")),
            R"(Post "/loop": stopped after 10 redirects)");
  EXPECT_EQ(server.requestCount(), 10u);
  EXPECT_EQ(server.connectionCount(), 1);  // short redirect bodies are drained, the connection reused

  TestServer bad;
  bad.enqueue(Reply::redirect(302, "http://[::1"));
  EXPECT_THAT(failureText(client.send("GET", bad.url("/a"))),
              HasSubstr("Get \"" + bad.url("/a") + "\": failed to parse Location header \"http://[::1\": "));
}

// A redirect's body of up to 2 KiB is read to its end, whatever its framing, and the next hop
// goes on its connection; a longer one is closed and the next hop connects anew.
TEST(TransportRedirect, AShortBodyLeavesItsConnectionToTheNextHop) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool chunked;
    int connections;
  };
  const Case cases[] = {
      {"2 KiB", 2048, false, 1},
      {"one byte more", 2049, false, 2},
      {"chunked, 2 KiB", 2048, true, 1},
      {"chunked, one byte more", 2049, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    Reply moved = Reply::redirect(302, "/next");
    moved.body = std::string(c.bytes, 'm');
    moved.chunked = c.chunked;
    moved.chunkSize = 1000;
    server.enqueue(moved);
    server.enqueue(Reply::text(200, "here"));
    Client client;
    EXPECT_EQ(client.fetch("GET", server.url("/start")), "here");
    EXPECT_EQ(server.connectionCount(), c.connections);
  }
}

TEST(TransportRedirect, CredentialsFollowOnlyToTheSameHostAndPort) {
  TestServer other;
  TestServer origin;
  origin.enqueue(Reply::redirect(302, "/same"));
  origin.enqueue(Reply::redirect(302, other.url("/elsewhere")));
  origin.enqueue(Reply::text(200, "back"));
  other.enqueue(Reply::redirect(302, origin.url("/back")));

  Client client;
  const http::Headers headers{{{"Authorization", "Token t"}, {"Cookie", "mine=1"}, {"X-Custom", "c"}}};
  EXPECT_EQ(client.fetch("GET", origin.url("/start"), headers), "back");

  const auto fromOrigin = origin.requests();
  ASSERT_EQ(fromOrigin.size(), 3u);
  EXPECT_EQ(fromOrigin[1].header("Authorization"), "Token t");  // same host and port
  EXPECT_EQ(fromOrigin[1].header("Cookie"), "mine=1");
  const auto fromOther = other.requests();
  ASSERT_EQ(fromOther.size(), 1u);
  EXPECT_FALSE(fromOther[0].has("Authorization"));  // another port is another server
  EXPECT_FALSE(fromOther[0].has("Cookie"));
  EXPECT_EQ(fromOther[0].header("X-Custom"), "c");
  EXPECT_EQ(fromOther[0].header("Referer"), origin.url("/same"));
  EXPECT_FALSE(fromOrigin[2].has("Authorization"));  // once dropped, not brought back
  EXPECT_EQ(fromOrigin[2].header("X-Custom"), "c");
}

TEST(TransportRedirect, CookiesAndRefererOnEveryHop) {
  TestServer server;
  server.enqueue(Reply::redirect(303, "/landing").setCookie("session=abc; Path=/"));
  server.enqueue(Reply::text(200, "in"));
  Client client;
  EXPECT_EQ(client.fetch("POST", "http://user:pw@" + hostPort(server) + "/login", {}, "u=1"), "in");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has("Cookie"));
  EXPECT_EQ(requests[1].header("Cookie"), "session=abc");
  EXPECT_EQ(requests[1].header("Referer"), "http://" + hostPort(server) + "/login");  // without user info

  // The store keeps the cookie for later exchanges too.
  client.fetch("GET", server.url("/later"));
  EXPECT_EQ(server.requests().at(2).header("Cookie"), "session=abc");
}

// ---------------------------------------------------------------------------------------------
// Connection reuse

TEST(TransportPool, ConnectionsAreReusedOnlyAfterACompleteBody) {
  TestServer server;
  Client client;
  client.fetch("GET", server.url("/1"));
  client.fetch("GET", server.url("/2"));
  Result<http::Response> unread = client.send("GET", server.url("/3"));
  ASSERT_TRUE(unread.ok());
  unread->body->close();  // closed before its end: the connection goes
  client.fetch("GET", server.url("/4"));
  client.http.closeIdleConnections();
  client.fetch("GET", server.url("/5"));
  {
    Result<http::Response> dropped = client.send("GET", server.url("/6"));
    ASSERT_TRUE(dropped.ok());
  }  // destroyed without close
  client.fetch("GET", server.url("/7"));

  std::vector<int> ids;
  for (const auto& r : server.requests()) ids.push_back(r.connection);
  EXPECT_EQ(ids, (std::vector<int>{1, 1, 1, 2, 3, 3, 4}));
}

TEST(TransportPool, AnIdleConnectionTheServerClosedIsReplacedTransparently) {
  TestServer server;
  Reply last = Reply::text(200, "one");
  last.closeAfterBodyBytes = 3;  // the whole body, then the server hangs up
  server.enqueue(last);
  Client client;
  EXPECT_EQ(client.fetch("GET", server.url("/a")), "one");
  EXPECT_EQ(client.fetch("POST", server.url("/b"), {}, "second"), "not found\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[1].body, "second");
}

// Once a request went out on a kept-alive connection, the server may have acted on it: a
// missing answer fails the exchange, and the request is not sent again behind the caller's back.
TEST(TransportPool, ARequestWrittenToAReusedConnectionIsNeverSentTwice) {
  Reply closed;
  closed.closeAfterRequest = true;
  Reply reset;
  reset.resetAfterRequest = true;
  const std::vector<std::pair<Reply, std::string>> cases = {
      {closed, "server closed the connection before answering"},
      {reset, "read: connection reset by peer"},
  };
  for (const auto& [reply, reason] : cases) {
    SCOPED_TRACE(reason);
    TestServer server;
    server.enqueue(Reply::text(200, "one"));
    server.enqueue(reply);
    Client client;
    EXPECT_EQ(client.fetch("POST", server.url("/a"), {}, "first"), "one");
    EXPECT_EQ(failureText(client.send("POST", server.url("/b"), {}, "second")),
              "Post \"" + server.url("/b") + "\": " + reason);
    EXPECT_EQ(client.fetch("POST", server.url("/c"), {}, "third"), "not found\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, "second");
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[2].body, "third");  // "second" went out once
    EXPECT_EQ(requests[2].connection, 2);
  }
}

TEST(TransportPool, ReadAfterCloseFails) {
  TestServer server;
  Client client;
  Result<http::Response> response = client.send("GET", server.url());
  ASSERT_TRUE(response.ok());
  response->body->close();
  char byte;
  Result<std::size_t> got = response->body->read(&byte, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "http: read on closed response body");
}

// ---------------------------------------------------------------------------------------------
// TLS

// A POST with secrets that is expected to fail.
std::string postFailure(bool skipVerify, const std::string& url) {
  Client client(10s, skipVerify);
  return failureText(client.send("POST", url, {{{"Authorization", "Token secret"}}}, "secret body"));
}

TEST(TransportTls, UntrustedSelfSignedCertificate) {
  TestServer server(testsupport::localhostCertificate());
  const std::string text = postFailure(false, server.url("/e"));
  EXPECT_EQ(text, "Post \"" + server.url("/e") +
                      "\": tls: failed to verify certificate: x509: certificate signed by unknown authority");
  ASSERT_TRUE(server.waitUntilConnectionsEnd());
  EXPECT_EQ(server.bytesReceived(), 0u);  // not one byte of the request went out
  EXPECT_EQ(server.requestCount(), 0u);

  Client lax(10s, true);
  EXPECT_EQ(lax.fetch("GET", server.url("/1")), "not found\n");
  EXPECT_EQ(lax.fetch("GET", server.localhostUrl("/2")), "not found\n");
  EXPECT_EQ(lax.fetch("GET", server.url("/3")), "not found\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].connection, requests[0].connection);  // kept alive over TLS too
}

TEST(TransportTls, ExpiryAndWrongHostAreNotReportedAsUnknownAuthority) {
  TestServer expired(testsupport::expiredLocalhostCertificate());
  EXPECT_THAT(postFailure(false, expired.url()),
              HasSubstr("tls: failed to verify certificate: x509: certificate has expired or is not yet valid"));
  ASSERT_TRUE(expired.waitUntilConnectionsEnd());
  EXPECT_EQ(expired.bytesReceived(), 0u);

  TestServer misnamed(testsupport::otherHostCertificate());
  EXPECT_THAT(postFailure(false, misnamed.url()),
              HasSubstr("tls: failed to verify certificate: x509: certificate is not valid for host 127.0.0.1"));
  EXPECT_THAT(postFailure(false, misnamed.localhostUrl()),
              HasSubstr("x509: certificate is valid for other.example, not localhost"));
  ASSERT_TRUE(misnamed.waitUntilConnectionsEnd());
  EXPECT_EQ(misnamed.bytesReceived(), 0u);
}

TEST(TransportTls, AHostNamedOnlyInTheCommonNameIsNotValidForIt) {
  const testsupport::PrivateCa pki = testsupport::makePrivateCa();
  testsupport::TempDir dir;
  const std::string caFile = dir.write("ca.pem", pki.ca.certificatePem);
  TestServer server(testsupport::commonNameOnlyCertificate(pki.ca));
  testsupport::ScopedEnv file("SSL_CERT_FILE", caFile);
  testsupport::ScopedEnv noDir("SSL_CERT_DIR", dir.path());
  EXPECT_EQ(postFailure(false, server.localhostUrl("/e")),
            "Post \"" + server.localhostUrl("/e") +
                "\": tls: failed to verify certificate: x509: certificate is not valid for host localhost");
  ASSERT_TRUE(server.waitUntilConnectionsEnd());
  EXPECT_EQ(server.bytesReceived(), 0u);
}

TEST(TransportTls, PrivateCaFromSslCertFile) {
  const testsupport::PrivateCa pki = testsupport::makePrivateCa();
  testsupport::TempDir dir;
  const std::string caFile = dir.write("ca.pem", pki.ca.certificatePem);
  TestServer server(pki.leaf);
  {
    testsupport::ScopedEnv file("SSL_CERT_FILE", caFile);
    testsupport::ScopedEnv noDir("SSL_CERT_DIR", dir.path());
    Client client;
    EXPECT_EQ(client.fetch("GET", server.url("/ip")), "not found\n");
    EXPECT_EQ(client.fetch("GET", server.localhostUrl("/name")), "not found\n");
  }
  // Without it, the same server is unknown.
  testsupport::ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
  testsupport::ScopedEnv noDir("SSL_CERT_DIR", std::nullopt);
  EXPECT_THAT(postFailure(false, server.url()), HasSubstr("x509: certificate signed by unknown authority"));
}

TEST(TransportTls, WrongProtocolOnEitherSideFailsCleanly) {
  TestServer plain;
  const std::string httpsToPlain = "https://" + hostPort(plain) + "/";
  const std::string toPlain = postFailure(true, httpsToPlain);
  EXPECT_THAT(toPlain, HasSubstr("Post \"" + httpsToPlain + "\": tls: handshake failed: "));

  TestServer tls(testsupport::localhostCertificate());
  const std::string httpToTls = "http://" + hostPort(tls) + "/";
  const std::string text = postFailure(true, httpToTls);
  EXPECT_THAT(text, HasSubstr("Post \"" + httpToTls + "\": "));
  EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("server closed the connection before answering"),
                                     HasSubstr("malformed HTTP response")));
  EXPECT_EQ(tls.requestCount(), 0u);
}

TEST(TransportTls, EndOfConnectionWithoutCloseNotifyEndsAnUnframedBody) {
  TestServer server(testsupport::localhostCertificate());
  Reply reply = Reply::text(200, "all of it");
  reply.noContentLength = true;
  reply.tlsCloseNotify = false;
  server.enqueue(reply);
  Reply cut = Reply::text(200, "all of it");
  cut.closeAfterBodyBytes = 3;
  server.enqueue(cut);
  Client client(10s, true);
  EXPECT_EQ(client.fetch("GET", server.url()), "all of it");
  Result<http::Response> response = client.send("GET", server.url());
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(Client::readError(*response), "unexpected EOF");
}

TEST(TransportTls, NoRefererFromHttpsToHttp) {
  TestServer plain;
  TestServer secure(testsupport::localhostCertificate());
  secure.enqueue(Reply::redirect(302, plain.url("/to-plain")));
  Client client(10s, true);
  client.fetch("GET", secure.url("/from"));
  ASSERT_EQ(plain.requestCount(), 1u);
  EXPECT_FALSE(plain.requests()[0].has("Referer"));
}

}  // namespace
