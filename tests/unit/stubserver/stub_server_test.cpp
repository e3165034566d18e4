// The local stand-in server, run in-process on 127.0.0.1 with an ephemeral port and spoken to
// with raw HTTP over sockets; and the built program, started as a child process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "base/version.h"
#include "deadline_clock.h"
#include "event_writer.h"
#include "idempotency_keys.h"
#include "stub_options.h"
#include "stub_server.h"
#include "support/process.h"

using namespace quillo;

namespace quillo::stub {
// Steps by name in the failure messages.
void PrintTo(Step step, std::ostream* out) {
  switch (step) {
    case Step::connectionAccepted: *out << "connectionAccepted"; break;
    case Step::connectionEnded: *out << "connectionEnded"; break;
    case Step::headStarted: *out << "headStarted"; break;
    case Step::answerHeld: *out << "answerHeld"; break;
    case Step::answerSent: *out << "answerSent"; break;
    case Step::eventHandedOver: *out << "eventHandedOver"; break;
  }
}
}  // namespace quillo::stub

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr std::string_view kPassword = "s3cret pw&";
constexpr std::string_view kFormPassword = "s3cret+pw%26";
constexpr std::string_view kToken = "tok-123";

struct Response {
  int status = 0;  // 0: the connection ended before a whole answer
  std::string head;
  std::string body;

  std::string header(std::string_view name) const {
    std::string lowerHead;
    for (char c : head) lowerHead += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ": ";
    std::size_t at = lowerHead.find(key);
    if (at == std::string::npos) return "";
    std::size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A blocking client connection, plain or TLS. Reads give up after a minute so that a fault
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port, SSL_CTX* tls = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(testsupport::kEventWait).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_ && tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one answer (an interim 100 Continue counts as one).
  Response read() {
    Response r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::string length = r.header("Content-Length");
    std::size_t size = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < size) {
      if (!fill()) return r;
    }
    r.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }

  Response exchange(std::string_view request) {
    send(request);
    return read();
  }

  // True when the server closed the connection and sent nothing more (not when it only stayed
  // silent until the read gave up).
  bool closedByPeer() { return buffer_.empty() && !fill() && !gaveUp_; }
  // Whether the last read gave up: the server said nothing for a minute.
  bool gaveUp() const { return gaveUp_; }

 private:
  bool fill() {
    char chunk[16384];
    long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    gaveUp_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool gaveUp_ = false;  // the last read ended at the time limit
  std::string buffer_;
};

std::string post(std::string_view path, std::string_view body, std::string_view headers = "") {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string loginForm(std::string_view user = "rask", std::string_view password = kFormPassword) {
  return "password=" + std::string(password) + "&username=" + std::string(user);
}

std::string tokenHeader(std::string_view token = kToken) {
  return "Authorization: Token " + std::string(token) + "\r\n";
}

class StubServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(options()); }

  void TearDown() override { stop(); }

  stub::ServerOptions options() {
    stub::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.password = std::string(kPassword);
    o.token = std::string(kToken);
    o.onEvent = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(line);
    };
    o.onStep = [this](stub::Step step) {
      {
        std::lock_guard lock(mutex_);
        steps_.push_back(step);
      }
      stepped_.notify_all();
    };
    return o;
  }

  // The options with the accepted events printed to `fd` by the server's own printing thread.
  stub::ServerOptions printingTo(int fd) {
    stub::ServerOptions o = options();
    o.onEvent = nullptr;
    o.eventFd = fd;
    return o;
  }

  // Waits until the server has taken `step` `count` times in all.
  bool waitForSteps(stub::Step step, std::size_t count) {
    std::unique_lock lock(mutex_);
    return stepped_.wait_for(lock, testsupport::kEventWait,
                             [&] { return static_cast<std::size_t>(std::count(steps_.begin(), steps_.end(), step)) >= count; });
  }

  // The steps taken so far that are among `kinds`.
  std::vector<stub::Step> steps(std::initializer_list<stub::Step> kinds) {
    std::lock_guard lock(mutex_);
    std::vector<stub::Step> out;
    std::copy_if(steps_.begin(), steps_.end(), std::back_inserter(out),
                 [&](stub::Step s) { return std::find(kinds.begin(), kinds.end(), s) != kinds.end(); });
    return out;
  }

  void start(stub::ServerOptions o) {
    {
      std::lock_guard lock(mutex_);
      steps_.clear();  // the steps of this server only
    }
    auto created = stub::Server::create(std::move(o));
    ASSERT_TRUE(created.ok()) << created.error().text;
    server_ = std::move(created).value();
    thread_ = std::thread([this] {
      Status ran = server_->run();
      runError_ = ran ? "" : ran.error().text;
    });
  }

  // Stops the server; what its run() returned: "" or the error text.
  std::string stopWith() {
    if (!server_) return "";
    server_->requestStop();
    thread_.join();
    server_.reset();
    return runError_;
  }

  void stop() { EXPECT_EQ(stopWith(), ""); }

  std::uint16_t port() const { return server_->port(); }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Logs in on `client` and returns the "Cookie" header line for the session.
  std::string login(Client& client) {
    Response r = client.exchange(post("/zarn/quillo/login", loginForm(),
                                      "Content-Type: application/x-www-form-urlencoded\r\n"));
    EXPECT_EQ(r.status, 200) << r.head;
    std::string cookie = r.header("Set-Cookie");
    return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  }

  std::unique_ptr<stub::Server> server_;
  std::thread thread_;
  std::string runError_;
  std::mutex mutex_;
  std::condition_variable stepped_;
  std::vector<std::string> events_;
  std::vector<stub::Step> steps_;
};

TEST_F(StubServerTest, LoginSessionCookieAuthenticatesEventsNumberedFromOne) {
  Client client(port());
  Response r = client.exchange(post("/zarn/quillo/login", loginForm()));
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.header("Set-Cookie"), MatchesRegex("session=[0-9a-f]{32}; Path=/; HttpOnly"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::string cookie = "Cookie: " + r.header("Set-Cookie").substr(0, 40) + "\r\n";

  // Both events on the same connection: keep-alive.
  r = client.exchange(post("/zarn/quillo/events", R"({"b":1,"a":"x<y"})", cookie));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"id":"1","success":1})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  r = client.exchange(post("/zarn/quillo/events", "  {\"n\":[2.50,null,true]}\n", cookie));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"id":"2","success":1})");

  EXPECT_THAT(events(), ::testing::ElementsAre(R"({"a":"x\u003cy","b":1})", R"({"n":[2.5,null,true]})"));

  // The session is the server's, not the connection's.
  Client other(port());
  r = other.exchange(post("/zarn/quillo/events", "{}", "Cookie: theme=dark; " + cookie.substr(8)));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"id":"3","success":1})");
}

TEST_F(StubServerTest, TokenAuthorizesWithoutLogin) {
  Client client(port());
  Response r = client.exchange(post("/zarn/quillo/events", R"({"k":"v"})", tokenHeader()));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"id":"1","success":1})");
  EXPECT_THAT(events(), ::testing::ElementsAre(R"({"k":"v"})"));
}

TEST_F(StubServerTest, EventsWithoutValidAuthenticationAre401AndUseNoId) {
  Client client(port());
  const std::string cases[] = {
      "",
      tokenHeader("tok-12"),
      tokenHeader("tok-1234"),
      "Authorization: Bearer tok-123\r\n",
      "Cookie: session=00000000000000000000000000000000\r\n",
      "Cookie: other=1\r\n",
  };
  for (const auto& headers : cases) {
    Response r = client.exchange(post("/zarn/quillo/events", "{}", headers));
    EXPECT_EQ(r.status, 401) << headers;
    EXPECT_EQ(r.body, R"({"error":"authentication required"})") << headers;
  }
  EXPECT_TRUE(events().empty());
  Response r = client.exchange(post("/zarn/quillo/events", "{}", tokenHeader()));
  EXPECT_EQ(r.body, R"({"id":"1","success":1})");
}

TEST_F(StubServerTest, LoginRefusesWrongCredentialsAndOtherMethods) {
  Client client(port());
  const std::string forms[] = {
      loginForm("rask", "s3cret+pw"),    // a prefix of the password
      loginForm("rask", "s3cret pw&"),   // "&" not encoded: the password field ends at it
      loginForm("Rask"),
      "username=rask",
      "password=" + std::string(kFormPassword),
      "",
  };
  for (const auto& form : forms) {
    Response r = client.exchange(post("/zarn/quillo/login", form));
    EXPECT_EQ(r.status, 401) << form;
    EXPECT_EQ(r.header("Set-Cookie"), "") << form;
    EXPECT_THAT(r.body, StartsWith(R"({"error":")")) << form;
  }
  Response r = client.exchange("GET /zarn/quillo/login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  r = client.exchange("GET /zarn/quillo/events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  // The connection stays usable after refusals.
  EXPECT_EQ(client.exchange(post("/zarn/quillo/login", loginForm())).status, 200);
}

TEST_F(StubServerTest, EventBodyMustBeOneJsonObject) {
  Client client(port());
  struct Case {
    std::string body;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"[1,2]", "json: cannot unmarshal array"},
      {"\"text\"", "json: cannot unmarshal string"},
      {"null", "the event must be a JSON object"},
      {"", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"xyz", "invalid character 'x'"},
      {"{\"a\":1} {\"b\":2}", "unexpected data after the JSON object"},
      {"{\"a\":1e400}", "json: cannot unmarshal number 1e400"},
  };
  for (const auto& c : cases) {
    Response r = client.exchange(post("/zarn/quillo/events", c.body, tokenHeader()));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_THAT(r.body, StartsWith(R"({"error":")" + c.error)) << c.body;
  }
  EXPECT_TRUE(events().empty());
  Response r = client.exchange(post("/zarn/quillo/events", "{}\r\n", tokenHeader()));
  EXPECT_EQ(r.body, R"({"id":"1","success":1})");
}

TEST_F(StubServerTest, UnknownPathsAre404AndTheQueryIsIgnored) {
  Client client(port());
  for (std::string path : {"/quillo/events", "/zarn//quillo/events", "/zarn/quillo/events/", "/", "/zarn"}) {
    Response r = client.exchange(post(path, "{}", tokenHeader()));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"not found"})") << path;
  }
  Response r = client.exchange(post("/zarn/quillo/events?x=1", "{}", tokenHeader()));
  EXPECT_EQ(r.status, 201);
}

TEST_F(StubServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port());
  client.send(post("/zarn/quillo/events", R"({"n":1})", tokenHeader()) +
              "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" +
              post("/zarn/quillo/events", R"({"n":2})", tokenHeader()));
  EXPECT_EQ(client.read().body, R"({"id":"1","success":1})");
  EXPECT_EQ(client.read().status, 404);
  EXPECT_EQ(client.read().body, R"({"id":"2","success":1})");
}

TEST_F(StubServerTest, UnframedOrOversizedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"POST /zarn/quillo/events HTTP/1.1\r\n" + tokenHeader() + "\r\n{}", 411},
      {"POST /zarn/quillo/events HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + tokenHeader() +
           "\r\n2\r\n{}\r\n0\r\n\r\n",
       411},
      {"POST /zarn/quillo/events HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n{", 413},
      {"POST /zarn/quillo/events HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"POST /zarn/quillo/events HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"GET /x HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"GET /x HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a'), 431},  // header never ends
      {"GET /x HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET /x HTTP/2.0\r\n\r\n", 505},
      // HTTP/1.1 needs a Host field, and lines end in CRLF.
      {"GET /x HTTP/1.1\r\n\r\n", 400},
      {"POST /zarn/quillo/events HTTP/1.1\r\n" + tokenHeader() + "Content-Length: 2\r\n\r\n{}", 400},
      {"GET /x HTTP/1.1\nHost: x\n\n", 400},
      {"POST /zarn/quillo/events HTTP/1.1\nHost: x\nContent-Length: 2\n\n{}", 400},
      {"GET /x HTTP/1.1\r\nHost: x\n\r\n", 400},
      // The body limit is the route's: a login form is small.
      {post("/zarn/quillo/login", std::string(9000, 'a')), 413},
  };
  for (const auto& c : cases) {
    Client client(port());
    Response r = client.exchange(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 80);
    EXPECT_EQ(r.header("Connection"), "close") << c.request.substr(0, 80);
    EXPECT_THAT(r.body, StartsWith(R"({"error":")"));
    EXPECT_TRUE(client.closedByPeer()) << c.request.substr(0, 80);
  }
  EXPECT_TRUE(events().empty());
}

// The header limit covers the whole head, however it arrives: in pieces the server reads
// one at a time, and as many small fields as one large one.
TEST_F(StubServerTest, HeaderLimitCoversAHeadSentInPieces) {
  std::string manyFields;
  for (int i = 0; i < 40; ++i) manyFields += "X-Small: " + std::string(1000, 'b') + "\r\n";
  const std::vector<std::vector<std::string>> heads = {
      {"GET /x HTTP/1.1\r\nX-Big: " + std::string(40 * 1024, 'a'), std::string(40 * 1024, 'a') + "\r\n"},
      {"GET /x HTTP/1.1\r\n" + manyFields, manyFields},
  };
  for (const auto& pieces : heads) {
    Client client(port());
    for (const auto& piece : pieces) {
      client.send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    client.send("\r\n");
    Response r = client.read();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(StubServerTest, ConnectionCloseAndHttp10EndTheConnection) {
  {
    Client client(port());
    Response r = client.exchange(post("/zarn/quillo/events", "{}", "Connection: close\r\n" + tokenHeader()));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
  {
    Client client(port());
    Response r = client.exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(client.closedByPeer());
  }
  {
    Client client(port());
    Response r = client.exchange("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    EXPECT_EQ(client.exchange("GET / HTTP/1.0\r\n\r\n").status, 404);
  }
}

TEST_F(StubServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  Client client(port());
  std::string body = R"({"big":")" + std::string(4000, 'x') + "\"}";
  client.send("POST /zarn/quillo/events HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + tokenHeader() +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  Response interim = client.read();
  EXPECT_EQ(interim.status, 100);
  client.send(body);
  Response r = client.read();
  EXPECT_EQ(r.status, 201);
}

TEST_F(StubServerTest, ASlowClientDoesNotHoldUpOthers) {
  Client slow(port());
  slow.send("POST /zarn/quillo/login HTTP/1.1\r\nContent-Length: 100\r\n\r\npassword=");
  Client half(port());
  half.send("POST /zarn/quillo/lo");

  Client quick(port());
  std::string cookie = login(quick);
  EXPECT_EQ(quick.exchange(post("/zarn/quillo/events", "{}", cookie)).status, 201);
}

TEST_F(StubServerTest, BasePathCanBeChanged) {
  stop();
  auto o = options();
  o.base = "/api/v2/";
  start(o);
  Client client(port());
  EXPECT_EQ(client.exchange(post("/api/v2/quillo/events", "{}", tokenHeader())).status, 201);
  EXPECT_EQ(client.exchange(post("/zarn/quillo/events", "{}", tokenHeader())).status, 404);
  EXPECT_EQ(server_->urls(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port()) + "/api/v2"});
  EXPECT_EQ(stub::normaliseBase("/"), "");
  EXPECT_EQ(stub::normaliseBase("zarn"), "/zarn");
}

TEST_F(StubServerTest, WithoutATokenOptionNoTokenIsAccepted) {
  stop();
  auto o = options();
  o.token.clear();
  start(o);
  Client client(port());
  EXPECT_EQ(client.exchange(post("/zarn/quillo/events", "{}", "Authorization: Token\r\n")).status, 401);
  EXPECT_EQ(client.exchange(post("/zarn/quillo/events", "{}", "Authorization: Token \r\n")).status, 401);
  EXPECT_EQ(client.exchange(post("/zarn/quillo/events", "{}", tokenHeader())).status, 401);
}

TEST_F(StubServerTest, FailFirstAnswersEventPosts503AndKeepsNothing) {
  stop();
  auto o = options();
  o.failFirst = 2;
  start(o);
  Client client(port());
  // Logins are not event posts: they neither count nor fail.
  std::string cookie = login(client);
  for (int i = 0; i < 2; ++i) {
    Response r = client.exchange(post("/zarn/quillo/events", R"({"n":1})", cookie));
    EXPECT_EQ(r.status, 503);
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_EQ(r.header("Retry-After"), "");
  }
  EXPECT_TRUE(events().empty());
  Response r = client.exchange(post("/zarn/quillo/events", R"({"n":2})", cookie));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"id":"1","success":1})");
  EXPECT_THAT(events(), ::testing::ElementsAre(R"({"n":2})"));
}

// A repeated Idempotency-Key is answered with the first event's id, and the event is neither
// printed nor counted again: across connections and logins of the same user, and apart for the
// token. Posts without a key, refused posts and other keys are events of their own.
TEST_F(StubServerTest, RepeatedIdempotencyKeyGetsTheFirstIdAndNoSecondEvent) {
  stop();
  auto o = options();
  o.maxIdempotencyKeys = 3;
  start(o);
  auto id = [](const Response& r) { return r.status == 201 ? r.body : "status " + std::to_string(r.status); };
  auto created = [](int n) { return R"({"id":")" + std::to_string(n) + R"(","success":1})"; };
  const std::string keyA = "Idempotency-Key: 0123456789abcdef0123456789abcdef\r\n";
  Client client(port());
  std::string cookie = login(client);

  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":1})", cookie + keyA))), created(1));
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":1})", cookie + keyA))), created(1));
  // Another connection, a new login of the same user, the name in other letter case.
  Client later(port());
  std::string laterCookie = login(later);
  EXPECT_EQ(id(later.exchange(post("/zarn/quillo/events", R"({"n":1})",
                                   laterCookie + "idempotency-key: 0123456789abcdef0123456789abcdef\r\n"))),
            created(1));
  // The token is another credential: the same key is a new event there, then repeats too.
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":2})", tokenHeader() + keyA))), created(2));
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":2})", tokenHeader() + keyA))), created(2));
  // No key, or another key: a new event each time.
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":3})", cookie))), created(3));
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":3})", cookie))), created(4));
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":5})", cookie + "Idempotency-Key: b\r\n"))),
            created(5));
  // A refused post remembers nothing: the key is still free afterwards. Without a valid
  // credential a known key gets no answer either.
  const std::string keyC = "Idempotency-Key: c\r\n";
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", "[1]", cookie + keyC))), "status 400");
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":6})", keyA))), "status 401");
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":6})", cookie + keyC))), created(6));

  EXPECT_THAT(events(), ::testing::ElementsAre(R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":3})",
                                               R"({"n":5})", R"({"n":6})"));
  // Three keys are remembered here: the oldest (keyA for the user) is forgotten by now.
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":1})", cookie + keyA))), created(7));
  EXPECT_EQ(id(client.exchange(post("/zarn/quillo/events", R"({"n":6})", cookie + keyC))), created(6));
}

TEST_F(StubServerTest, RejectLoginRefusesTheRightPassword) {
  stop();
  auto o = options();
  o.rejectLogin = true;
  start(o);
  Client client(port());
  Response r = client.exchange(post("/zarn/quillo/login", loginForm()));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Set-Cookie"), "");
  // The token still works: only the login is refused.
  EXPECT_EQ(client.exchange(post("/zarn/quillo/events", "{}", tokenHeader())).status, 201);
}

// Each answer waits, but on its own: five connections asking at once all have their answers
// held before the first delay is over, and a refused request waits too, its connection closing
// after the answer.
TEST_F(StubServerTest, DelayHoldsEveryAnswerWithoutHoldingUpOtherConnections) {
  stop();
  auto o = options();
  o.answerDelay = std::chrono::seconds(2);
  start(o);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(port()));
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 4; ++i) clients[i]->send(post("/zarn/quillo/events", "{}", tokenHeader()));
  clients[4]->send("GET /x HTTP/2.0\r\n\r\n");
  ASSERT_TRUE(waitForSteps(stub::Step::answerHeld, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - started, o.answerDelay) << "an answer held up the others";
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(clients[i]->read().status, 201);
    EXPECT_GE(std::chrono::steady_clock::now() - started, o.answerDelay);
  }
  EXPECT_EQ(clients[4]->read().status, 505);
  EXPECT_TRUE(clients[4]->closedByPeer());
}

using Millis = std::chrono::milliseconds;

// Every head has a deadline, and the first one runs from the connection, however its bytes
// arrive; a body has the head timeout plus its allowance per byte; a kept-alive connection that
// says nothing is closed, and a later head has the head timeout from its first byte. Each
// deadline is pinned on the held clock: a millisecond before it the rest of the request is sent
// and served; at it the connection is closed without an answer (the rest is not sent then: it
// could arrive before the server looks at the clock). Each case has a server of its own; the
// steps of the serving tell when a deadline has started, so that no case depends on how fast it
// runs.
TEST_F(StubServerTest, HeadsBodiesAndIdleConnectionsHaveDeadlines) {
  using stub::Step;
  stub::testing::HeldClock clock;
  auto o = options();
  o.headTimeout = Millis(1000);
  o.idleTimeout = Millis(1500);
  o.minBodyBytesPerSecond = 1000;  // a body of 2,000 bytes may take 2 s more than the head timeout
  const Millis head = Millis(1000);
  const Millis idle = Millis(1500);
  const Millis bodyAllowance = head + Millis(2000);
  constexpr Millis kTick(1);
  constexpr int kClosed = 0;      // the connection was closed without an answer
  constexpr int kStillOpen = -2;  // nothing came, and the connection was not closed either
  const std::string login = post("/zarn/quillo/login", loginForm());
  const std::string event = post("/zarn/quillo/events", "{}", tokenHeader());
  const std::string slowBody = R"({"p":")" + std::string(2000 - 8, 'p') + "\"}";
  const std::string slowHead = "POST /zarn/quillo/events HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" +
                               tokenHeader() + "Content-Length: " + std::to_string(slowBody.size()) + "\r\n\r\n";
  auto lastAnswer = [](Client& c) {
    if (c.closedByPeer()) return kClosed;
    return c.gaveUp() ? kStillOpen : c.read().status;
  };
  // After `wait`, `rest` is sent when that is before the deadline `limit`.
  auto finishWithin = [&](Client& c, Millis wait, Millis limit, std::string_view rest) {
    clock.advance(wait);
    if (wait < limit) c.send(rest);
    return lastAnswer(c);
  };
  // The first head is begun after half of its timeout and left unfinished for the other half.
  auto firstHeadBegunLate = [&](Client& c, Millis rest) {
    clock.advance(head / 2);
    c.send(login.substr(0, 5));
    if (!waitForSteps(Step::headStarted, 1)) return -1;
    return finishWithin(c, rest, head / 2, login.substr(5));
  };
  // The body is begun once its head is read, then finished after `wait`.
  auto slowBodyAfter = [&](Client& c, Millis wait) {
    if (c.exchange(slowHead).status != 100) return -1;
    c.send(slowBody.substr(0, 1000));
    return finishWithin(c, wait, bodyAllowance, slowBody.substr(1000));
  };
  // After an answer the connection waits `pause`, then sends the next request.
  auto nextRequestAfter = [&](Client& c, Millis pause) {
    if (c.exchange(login).status != 200 || !waitForSteps(Step::answerSent, 1)) return -1;
    return finishWithin(c, pause, idle, event);
  };
  // After an answer and a pause just within the idle timeout, the next head is begun and
  // finished after `wait`.
  auto nextHeadFinishedAfter = [&](Client& c, Millis wait) {
    if (c.exchange(login).status != 200 || !waitForSteps(Step::answerSent, 1)) return -1;
    clock.advance(idle - kTick);
    c.send(event.substr(0, 20));
    if (!waitForSteps(Step::headStarted, 2)) return -1;
    return finishWithin(c, wait, head, event.substr(20));
  };
  struct Case {
    std::string name;
    std::function<int(Client&)> run;  // the status of the last answer, or kClosed
    int expected;
  };
  const Case cases[] = {
      {"silent until just before the head timeout", [&](Client& c) { return finishWithin(c, head - kTick, head, login); },
       200},
      {"silent until the head timeout", [&](Client& c) { return finishWithin(c, head, head, login); }, kClosed},
      {"first head begun late, finished just before its timeout from the connection",
       [&](Client& c) { return firstHeadBegunLate(c, head / 2 - kTick); }, 200},
      {"first head begun late, unfinished at its timeout from the connection",
       [&](Client& c) { return firstHeadBegunLate(c, head / 2); }, kClosed},
      {"body just within its allowance", [&](Client& c) { return slowBodyAfter(c, bodyAllowance - kTick); }, 201},
      {"body at its allowance", [&](Client& c) { return slowBodyAfter(c, bodyAllowance); }, kClosed},
      {"next request just before the idle timeout", [&](Client& c) { return nextRequestAfter(c, idle - kTick); }, 201},
      {"nothing more until the idle timeout", [&](Client& c) { return nextRequestAfter(c, idle); }, kClosed},
      {"next head finished just before its timeout from its first byte",
       [&](Client& c) { return nextHeadFinishedAfter(c, head - kTick); }, 201},
      {"next head unfinished at its timeout from its first byte",
       [&](Client& c) { return nextHeadFinishedAfter(c, head); }, kClosed},
  };
  for (const Case& c : cases) {
    stop();
    start(o);
    Client client(port());
    ASSERT_TRUE(waitForSteps(Step::connectionAccepted, 1)) << c.name;
    EXPECT_EQ(c.run(client), c.expected) << c.name;
  }
}

// At the connection cap, a new connection waits in the listening queue until one ends; the
// connections in progress are not disturbed.
TEST_F(StubServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  using stub::Step;
  stop();
  auto o = options();
  o.maxConnections = 2;
  start(o);
  Client working(port());
  std::string cookie = login(working);
  auto silent = std::make_unique<Client>(port());
  ASSERT_TRUE(waitForSteps(Step::connectionAccepted, 2));
  Client waiting(port());
  waiting.send(post("/zarn/quillo/events", "{}", tokenHeader()));
  // A request on a connection in progress is served meanwhile; the waiting connection was
  // ready before it, so a server without the cap would have taken it by now.
  EXPECT_EQ(working.exchange(post("/zarn/quillo/events", "{}", cookie)).status, 201);
  const auto connectionSteps = [&] { return steps({Step::connectionAccepted, Step::connectionEnded}); };
  EXPECT_EQ(connectionSteps(), (std::vector<Step>{Step::connectionAccepted, Step::connectionAccepted}));
  silent.reset();
  EXPECT_EQ(waiting.read().status, 201);
  EXPECT_EQ(connectionSteps(), (std::vector<Step>{Step::connectionAccepted, Step::connectionAccepted,
                                                  Step::connectionEnded, Step::connectionAccepted}));
}

// Standard output into a pipe of one page that nobody reads until the test says so.
struct UnreadOutput {
  int readEnd = -1;
  int writeEnd = -1;
  std::string printed;  // what has been read so far

  UnreadOutput() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    readEnd = fds[0];
    writeEnd = fds[1];
    ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
  }
  ~UnreadOutput() {
    ::close(readEnd);
    ::close(writeEnd);
  }
  // Waits until the pipe is full, so that the printing thread is stuck in the middle of a line
  // (written into an empty pipe, a longer line fills it to the byte).
  bool waitUntilFull() const {
    const int capacity = ::fcntl(writeEnd, F_GETPIPE_SZ);
    for (int i = 0; i < 10000; ++i) {
      int waiting = 0;
      ::ioctl(readEnd, FIONREAD, &waiting);
      if (waiting >= capacity) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Reads until `text` has been printed in all.
  void readUntil(std::string_view text) { testsupport::readUntil(readEnd, printed, text); }
};

std::string keyHeader(std::string_view key) { return "Idempotency-Key: " + std::string(key) + "\r\n"; }

std::string createdBody(int id) { return R"({"id":")" + std::to_string(id) + R"(","success":1})"; }

// A line longer than the pipe holds: its write is left stuck halfway.
const std::string kLongEvent = R"({"n":1,"p":")" + std::string(8000, 'p') + "\"}";

// An event refused because the printing queue is full is not remembered under its key: sent
// again with the key once the output drains, it is accepted and printed, once.
TEST_F(StubServerTest, AnEventRefusedWhileThePrintingQueueIsFullIsPrintedWhenSentAgain) {
  stop();
  UnreadOutput out;
  auto o = printingTo(out.writeEnd);
  o.maxQueuedEvents = 2;  // the line being written and one more
  o.printWait = std::chrono::hours(1);
  start(o);
  Client first(port());
  first.send(post("/zarn/quillo/events", kLongEvent, tokenHeader() + keyHeader("k1")));
  ASSERT_TRUE(out.waitUntilFull());
  Client second(port());
  second.send(post("/zarn/quillo/events", R"({"n":2})", tokenHeader() + keyHeader("k2")));
  ASSERT_TRUE(waitForSteps(stub::Step::eventHandedOver, 2));
  Client other(port());
  login(other);  // logins are served meanwhile

  Client third(port());
  Response refused = third.exchange(post("/zarn/quillo/events", R"({"n":3})", tokenHeader() + keyHeader("k3")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  // The first event's key, while its line is being written, is neither accepted nor refused yet.
  Response held = third.exchange(post("/zarn/quillo/events", kLongEvent, tokenHeader() + keyHeader("k1")));
  EXPECT_EQ(held.status, 503);
  EXPECT_EQ(held.header("Retry-After"), "1");

  out.readUntil("{\"n\":2}\n");
  EXPECT_EQ(first.read().body, createdBody(1));
  EXPECT_EQ(second.read().body, createdBody(2));
  for (int i = 0; i < 2; ++i) {
    Response again = third.exchange(post("/zarn/quillo/events", R"({"n":3})", tokenHeader() + keyHeader("k3")));
    EXPECT_EQ(again.body, createdBody(3));
  }
  EXPECT_EQ(third.exchange(post("/zarn/quillo/events", kLongEvent, tokenHeader() + keyHeader("k1"))).body,
            createdBody(1));
  out.readUntil("{\"n\":3}\n");
  EXPECT_EQ(out.printed, kLongEvent + "\n{\"n\":2}\n{\"n\":3}\n");
  stop();
}

// A key sent again while its first event is still being printed, its line being written or
// waiting behind another, is answered 503 with Retry-After even while the queue has room: the
// event is not queued a second time. Once printed, the key gets the first id, and each event is
// printed once.
TEST_F(StubServerTest, AKeyRepeatedWhileItsEventIsPrintedIsNotPrintedTwice) {
  stop();
  UnreadOutput out;
  auto o = printingTo(out.writeEnd);
  o.printWait = std::chrono::hours(1);
  start(o);
  Client first(port());
  first.send(post("/zarn/quillo/events", kLongEvent, tokenHeader() + keyHeader("k1")));
  ASSERT_TRUE(out.waitUntilFull());
  Client second(port());
  second.send(post("/zarn/quillo/events", R"({"n":2})", tokenHeader() + keyHeader("k2")));
  ASSERT_TRUE(waitForSteps(stub::Step::eventHandedOver, 2));

  Client repeat(port());
  for (const auto& [body, key] : {std::pair{kLongEvent, "k1"}, std::pair{std::string(R"({"n":2})"), "k2"}}) {
    SCOPED_TRACE(key);
    Response held = repeat.exchange(post("/zarn/quillo/events", body, tokenHeader() + keyHeader(key)));
    EXPECT_EQ(held.status, 503);
    EXPECT_EQ(held.header("Retry-After"), "1");
  }

  out.readUntil("{\"n\":2}\n");
  EXPECT_EQ(first.read().body, createdBody(1));
  EXPECT_EQ(second.read().body, createdBody(2));
  EXPECT_EQ(repeat.exchange(post("/zarn/quillo/events", kLongEvent, tokenHeader() + keyHeader("k1"))).body, createdBody(1));
  EXPECT_EQ(repeat.exchange(post("/zarn/quillo/events", R"({"n":2})", tokenHeader() + keyHeader("k2"))).body, createdBody(2));
  repeat.send(post("/zarn/quillo/events", R"({"n":3})", tokenHeader()));
  out.readUntil("{\"n\":3}\n");
  EXPECT_EQ(repeat.read().body, createdBody(3));
  EXPECT_EQ(out.printed, kLongEvent + "\n{\"n\":2}\n{\"n\":3}\n");
  stop();
}

// An event whose line still waits when the print wait is over is taken back: answered 503,
// never printed, and accepted when sent again. One whose line is being written is answered
// once the write ends, however long that takes.
TEST_F(StubServerTest, AnEventStillWaitingAfterThePrintWaitIsTakenBack) {
  stop();
  UnreadOutput out;
  auto o = printingTo(out.writeEnd);
  o.printWait = Millis(100);
  start(o);
  Client first(port());
  first.send(post("/zarn/quillo/events", kLongEvent, tokenHeader()));
  ASSERT_TRUE(out.waitUntilFull());
  Client second(port());
  Response refused = second.exchange(post("/zarn/quillo/events", R"({"n":2})", tokenHeader() + keyHeader("k2")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");

  out.readUntil(kLongEvent + "\n");
  EXPECT_EQ(first.read().body, createdBody(1));
  Response again = second.exchange(post("/zarn/quillo/events", R"({"n":2})", tokenHeader() + keyHeader("k2")));
  EXPECT_EQ(again.body, createdBody(2));
  out.readUntil("{\"n\":2}\n");
  EXPECT_EQ(out.printed, kLongEvent + "\n{\"n\":2}\n");
  stop();
}

// A server stopped while its output is not read: the waiting events are taken back (their
// clients were never answered 201), the line being written is waited for as long as the stop
// allows, and the run ends with the error; nothing answered 201 is missing from the output.
TEST_F(StubServerTest, AStopWithALineLeftUnwrittenEndsWithTheError) {
  stop();
  UnreadOutput out;
  auto o = printingTo(out.writeEnd);
  o.printWait = std::chrono::hours(1);
  o.stopWait = Millis(100);
  start(o);
  Client client(port());
  EXPECT_EQ(client.exchange(post("/zarn/quillo/events", R"({"n":0})", tokenHeader())).body, createdBody(1));
  out.readUntil("\n");  // an empty pipe again, for the next line to fill
  Client stuck(port());
  stuck.send(post("/zarn/quillo/events", kLongEvent, tokenHeader()));
  ASSERT_TRUE(out.waitUntilFull());
  Client waiting(port());
  waiting.send(post("/zarn/quillo/events", R"({"n":2})", tokenHeader()));
  ASSERT_TRUE(waitForSteps(stub::Step::eventHandedOver, 3));
  EXPECT_EQ(stopWith(), "an event line was left unfinished: standard output is not read");
  EXPECT_EQ(stuck.read().status, 0);
  EXPECT_EQ(waiting.read().status, 0);
  // The stuck line is finished once it is read (the printing thread outlives the server for
  // it); the taken-back one never comes.
  out.readUntil(kLongEvent + "\n");
  EXPECT_EQ(out.printed, "{\"n\":0}\n" + kLongEvent + "\n");
}

// Output that fails (a full device here): the event is answered 503 and not counted, the
// trouble is reported once, every later event is refused without a write, logins go on, and
// the run ends with the error.
TEST_F(StubServerTest, FailingOutputRefusesEventsAndEndsTheRunWithTheError) {
  stop();
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::mutex troubleMutex;
  std::vector<std::string> trouble;
  auto o = printingTo(full);
  o.onTrouble = [&](const std::string& text) {
    std::lock_guard lock(troubleMutex);
    trouble.push_back(text);
  };
  start(o);
  Client client(port());
  for (int i = 0; i < 2; ++i) {
    Response r = client.exchange(post("/zarn/quillo/events", R"({"n":1})", tokenHeader() + keyHeader("k")));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"service unavailable: events cannot be printed"})");
    EXPECT_EQ(r.header("Retry-After"), "");
  }
  login(client);
  EXPECT_EQ(stopWith(), "events could not be printed on standard output: no space left on device");
  std::lock_guard lock(troubleMutex);
  EXPECT_THAT(trouble, ::testing::ElementsAre("cannot print events on standard output: no space left on device; "
                                              "events are refused from now on"));
  ::close(full);
}

// Each connection gives its share of the request budget back when it ends: many more
// connections than the budget could hold at once, one after another, are all served.
TEST_F(StubServerTest, ConnectionsOneAfterAnotherAreAllServed) {
  const std::size_t perConnection = 8 * 1024;  // at least one read of a head
  const std::size_t count = 6000;
  ASSERT_GT(count * perConnection, stub::ServerOptions{}.maxBufferedBytes);
  int served = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Client client(port());
    if (client.exchange("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status == 404) ++served;
  }
  EXPECT_EQ(served, static_cast<int>(count));
}

// One event of exactly the largest size is accepted and printed, through the printing queue
// (whose byte limit it passes: one line of any size is taken when nothing waits), and the next
// event after it too; one byte more is 413 (see UnframedOrOversizedRequestsAreRefusedAndClosed).
TEST_F(StubServerTest, AnEventOfExactlyTheLargestSizeIsAccepted) {
  stop();
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  auto o = printingTo(devNull);
  start(o);
  const std::size_t largest = stub::ServerOptions{}.maxBodyBytes;
  const std::string event = R"({"p":")" + std::string(largest - 8, 'p') + "\"}";
  ASSERT_EQ(event.size(), largest);
  Client client(port());
  Response r = client.exchange(post("/zarn/quillo/events", event, tokenHeader()));
  EXPECT_EQ(r.body, createdBody(1)) << r.head;
  r = client.exchange(post("/zarn/quillo/events", "{}", tokenHeader()));
  EXPECT_EQ(r.body, createdBody(2)) << r.head;
  stop();
  ::close(devNull);
}

// The documented number of keys is remembered: the last of them still answers, and one more
// forgets the oldest.
TEST(StubServerIdempotencyKeys, TheLastHundredThousandAreRemembered) {
  const std::size_t capacity = stub::ServerOptions{}.maxIdempotencyKeys;
  ASSERT_EQ(capacity, 100000u);
  stub::IdempotencyKeys keys(capacity);
  auto key = [](std::size_t n) { return stub::IdempotencyKeys::digest("token", "key-" + std::to_string(n)); };
  for (std::size_t n = 1; n <= capacity; ++n) keys.remember(key(n), n);
  EXPECT_EQ(keys.find(key(1)), 1u);
  EXPECT_EQ(keys.find(key(capacity)), capacity);
  keys.remember(key(capacity + 1), capacity + 1);
  EXPECT_EQ(keys.find(key(1)), std::nullopt);
  EXPECT_EQ(keys.find(key(2)), 2u);
  EXPECT_EQ(keys.find(key(capacity + 1)), capacity + 1);
  EXPECT_EQ(keys.size(), capacity);
  // The same key under the other credential is another key.
  EXPECT_EQ(keys.find(stub::IdempotencyKeys::digest("user", "key-2")), std::nullopt);
}

// The printing queue holds exactly its documented number of lines, the one being written
// included, and refuses the next; by bytes, exactly its documented size.
TEST(StubServerEventWriter, TheQueueHoldsItsDocumentedCount) {
  const stub::ServerOptions defaults;
  ASSERT_EQ(defaults.maxQueuedEvents, 1024u);
  ASSERT_EQ(defaults.maxQueuedBytes, std::size_t{16} << 20);
  struct Case {
    std::string name;
    std::size_t lineBytes;  // with its line break
    std::size_t fits;       // lines taken after the one stuck being written
  };
  const std::size_t stuck = kLongEvent.size() + 1;
  const Case cases[] = {
      {"by lines", 100, defaults.maxQueuedEvents - 1},
      {"by bytes", (defaults.maxQueuedBytes - stuck) / 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnreadOutput out;
    stub::EventWriter writer(out.writeEnd, defaults.maxQueuedEvents, defaults.maxQueuedBytes);
    ASSERT_TRUE(writer.offer(kLongEvent, {}).has_value());
    ASSERT_TRUE(out.waitUntilFull());
    const std::string line(c.lineBytes - 1, 'x');
    std::vector<stub::EventWriter::Ticket> taken;
    while (taken.size() <= c.fits) {
      auto ticket = writer.offer(line, {});
      if (!ticket) break;
      taken.push_back(*ticket);
    }
    EXPECT_EQ(taken.size(), c.fits);
    // The waiting lines are taken back; the stuck one is finished once it is read.
    for (auto ticket : taken) EXPECT_TRUE(writer.withdraw(ticket));
    out.readUntil(kLongEvent + "\n");
    EXPECT_FALSE(writer.finish(std::chrono::seconds(30)));
    EXPECT_EQ(out.printed, kLongEvent + "\n");
  }
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
struct TlsFiles {
  std::string cert;
  std::string key;
  TlsFiles() {
    std::string dir = ::testing::TempDir();
    cert = dir + "stub_server_test_cert_" + std::to_string(::getpid()) + ".pem";
    key = dir + "stub_server_test_key_" + std::to_string(::getpid()) + ".pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TlsFiles() {
    std::remove(cert.c_str());
    std::remove(key.c_str());
  }
};

TEST_F(StubServerTest, ServesHttpsWithTheGivenCertificate) {
  stop();
  TlsFiles files;
  auto o = options();
  o.tlsCertFile = files.cert;
  o.tlsKeyFile = files.key;
  start(o);
  EXPECT_THAT(server_->urls().at(0), StartsWith("https://127.0.0.1:"));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  {
    Client client(port(), ctx);
    ASSERT_TRUE(client.connected());
    std::string cookie = login(client);
    Response r = client.exchange(post("/zarn/quillo/events", R"({"tls":true})", cookie));
    EXPECT_EQ(r.status, 201);
    // A large body crosses several TLS records.
    std::string body = R"({"big":")" + std::string(200000, 'y') + "\"}";
    r = client.exchange(post("/zarn/quillo/events", body, cookie));
    EXPECT_EQ(r.body, R"({"id":"2","success":1})");
  }
  {
    Client plain(port());  // plain HTTP to the TLS port gets no answer
    EXPECT_EQ(plain.exchange(post("/zarn/quillo/events", "{}", tokenHeader())).status, 0);
  }
  SSL_CTX_free(ctx);
  EXPECT_EQ(events().at(0), R"({"tls":true})");

  o = options();
  o.tlsCertFile = files.cert;
  o.tlsKeyFile = files.cert;  // not a key
  auto bad = stub::Server::create(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text, StartsWith("TLS key " + files.cert));
}

TEST(StubServerOptions, CommandLine) {
  auto parse = [](std::vector<std::string_view> args) { return stub::parseCommandLine(args); };
  auto cl = parse({});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->server.host, "localhost");
  EXPECT_EQ(cl->server.port, 8042);
  EXPECT_EQ(cl->server.base, "/zarn");
  EXPECT_EQ(cl->server.user, "rask");
  EXPECT_FALSE(cl->passwordGiven);
  EXPECT_EQ(cl->server.token, "");

  cl = parse({"--listen", "[::1]:0", "-base=/x", "--user=u", "-password", "-p", "--token", "t"});
  ASSERT_TRUE(cl.ok()) << cl.error().text;
  EXPECT_EQ(cl->server.host, "::1");
  EXPECT_EQ(cl->server.port, 0);
  EXPECT_EQ(cl->server.base, "/x");
  EXPECT_EQ(cl->server.user, "u");
  EXPECT_EQ(cl->server.password, "-p");
  EXPECT_TRUE(cl->passwordGiven);
  EXPECT_EQ(cl->server.token, "t");
  cl = parse({"-listen=127.0.0.1:65535", "-h"});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->server.host, "127.0.0.1");
  EXPECT_EQ(cl->server.port, 65535);
  EXPECT_TRUE(cl->help);

  const std::vector<std::vector<std::string_view>> bad = {
      {"--nope"},           {"extra"},
      {"--listen"},         {"--listen", "127.0.0.1"},
      {"--listen", "example.org:80"}, {"--listen", "127.0.0.1:65536"},
      {"--listen", "::1:80"}, {"--listen", "127.0.0.1:x"},
      {"--password="},      {"--token", ""},
      {"--tls-cert", "c.pem"}, {"--help=yes"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(parse(args).ok()) << args.at(0);
  }
}

TEST(StubServerOptions, WordsRefusedWithTheirReason) {
  const std::pair<std::vector<std::string_view>, std::string_view> cases[] = {
      {{"--nope"}, "unknown option: --nope"},
      {{"-nope=1"}, "unknown option: -nope"},
      {{"-x"}, "unknown option: -x"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"-h", "extra"}, "unexpected argument \"extra\""},
      {{"--listen"}, "option needs a value: --listen"},
      {{"-user"}, "option needs a value: --user"},
      {{"--help=yes"}, "option takes no value: --help"},
      {{"-reject-login=1"}, "option takes no value: --reject-login"},
      {{"--=1"}, "unknown option: --"},  // dashes alone before the "=": a prefix of every option
      {{"-hxh"}, "unknown option: -hxh"},  // an unknown letter inside a group: the group's word
      {{"--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
  };
  for (const auto& [args, error] : cases) {
    const auto parsed = stub::parseCommandLine(args);
    ASSERT_FALSE(parsed.ok()) << args.at(0);
    EXPECT_EQ(parsed.error().text, error) << args.at(0);
  }
}

TEST(StubServerOptions, Rehearsals) {
  auto parse = [](std::vector<std::string_view> args) { return stub::parseCommandLine(args); };
  auto cl = parse({});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->server.failFirst, 0u);
  EXPECT_EQ(cl->server.answerDelay, std::chrono::nanoseconds(0));
  EXPECT_FALSE(cl->server.rejectLogin);

  cl = parse({"--fail-first", "2", "-delay=1.25", "--reject-login"});
  ASSERT_TRUE(cl.ok()) << cl.error().text;
  EXPECT_EQ(cl->server.failFirst, 2u);
  EXPECT_EQ(cl->server.answerDelay, std::chrono::milliseconds(1250));
  EXPECT_TRUE(cl->server.rejectLogin);
  const std::pair<std::string_view, std::chrono::nanoseconds> delays[] = {
      {"0", std::chrono::nanoseconds(0)},
      {".5", std::chrono::milliseconds(500)},
      {"3.", std::chrono::seconds(3)},
      {"0.000000001", std::chrono::nanoseconds(1)},
      {"86400", std::chrono::hours(24)},
  };
  for (const auto& [text, expected] : delays) {
    cl = parse({"--delay", text});
    ASSERT_TRUE(cl.ok()) << text;
    EXPECT_EQ(cl->server.answerDelay, expected) << text;
  }

  const std::vector<std::vector<std::string_view>> bad = {
      {"--fail-first", "-1"}, {"--fail-first", "x"}, {"--fail-first", ""}, {"--fail-first"},
      {"--delay", "-1"},      {"--delay", "."},      {"--delay", "1e3"},  {"--delay", "1,5"},
      {"--delay", "86400.5"}, {"--delay", "nan"},    {"--delay"},         {"--reject-login=yes"},
  };
  for (const auto& args : bad) {
    auto r = parse(args);
    EXPECT_FALSE(r.ok()) << args.at(0) << " " << (args.size() > 1 ? args[1] : "");
  }
  EXPECT_EQ(parse({"--delay", "x"}).error().text,
            "invalid --delay value \"x\": want seconds as a decimal number from 0 to 86400, such as 0.5");
}

#ifdef QUILLO_STUB_SERVER_BINARY

// The program as a child process with standard output and standard error on pipes.
struct Child {
  subprocess::Child process;
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // With `openFiles`, the program runs under that limit on open files (soft and hard); with
  // `redirect`, its streams are redirected so by the shell (">/dev/full", ">&-").
  explicit Child(std::vector<std::string> args, int openFiles = 0, const std::string& redirect = "") {
    subprocess::Options options;
    options.program = QUILLO_STUB_SERVER_BINARY;
    options.args = std::move(args);
    options.args.insert(options.args.begin(), QUILLO_STUB_SERVER_BINARY);
    if (openFiles > 0 || !redirect.empty()) {
      const std::string limit = openFiles > 0 ? "ulimit -n " + std::to_string(openFiles) + " && " : "";
      options.program = "/bin/sh";
      options.args.insert(options.args.begin(), {"sh", "-c", limit + "exec \"$0\" \"$@\" " + redirect});
    }
    if (!subprocess::start(options, process)) return;
    pid = process.pid;
    out = process.output.get();
    err = process.error.get();
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // What `fd` delivers until it ends (for at most 30 s).
  static std::string readAll(int fd) {
    std::string text;
    testsupport::readUntil(fd, text);
    return text;
  }

  // Reads standard error up to the address line; returns the port, or 0.
  std::uint16_t port() {
    std::string text;
    const std::string prefix = "listening on http://127.0.0.1:";
    testsupport::readUntil(err, text, prefix);
    testsupport::readUntil(err, text, "/", text.find(prefix) + prefix.size());
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
  }

  // The largest resident memory the program has had so far, in KiB (VmHWM).
  long peakMemoryKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(StubServerProgram, HelpAndOptionErrors) {
  struct Case {
    std::string option;
    std::string out;  // the start of standard output
  };
  const Case cases[] = {
      {"--help", "usage: quillo-stub-server"},
      {"-h", "usage: quillo-stub-server"},
      {"-help", "usage: quillo-stub-server"},
      {"--version", std::string(version::kNumber) + "\n"},
      {"-version", std::string(version::kNumber) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Child child({c.option});
    const std::string out = Child::readAll(child.out);
    EXPECT_THAT(out, StartsWith(c.out));
    if (c.option.find("version") != std::string::npos) {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(Child::readAll(child.err), "");
    EXPECT_EQ(child.wait(), 0);
  }
  {
    Child child({"-bogus"});
    std::string err = Child::readAll(child.err);
    EXPECT_THAT(err, StartsWith("quillo-stub-server: unknown option: -bogus\nusage: "));
    EXPECT_EQ(Child::readAll(child.out), "");
    EXPECT_EQ(child.wait(), 2);
  }
}

TEST(StubServerProgram, PrintsAddressAndPasswordEchoesEventsAndStopsOnSigterm) {
  Child child({"--listen", "127.0.0.1:0", "--base", "/zarn"});
  std::string err;
  testsupport::readUntil(child.err, err, "\npassword for rask: ");
  testsupport::readUntil(child.err, err, "\n", err.find("password for"));
  std::string prefix = "quillo-stub-server: listening on http://127.0.0.1:";
  ASSERT_THAT(err, StartsWith(prefix));
  auto port = static_cast<std::uint16_t>(std::stoi(err.substr(prefix.size())));
  EXPECT_THAT(err, HasSubstr("/zarn\npassword for rask: "));
  std::string password = err.substr(err.find("rask: ") + 6);
  password.pop_back();
  EXPECT_THAT(password, MatchesRegex("[0-9a-f]{24}"));

  Client client(port);
  Response r = client.exchange(post("/zarn/quillo/login", loginForm("rask", password)));
  ASSERT_EQ(r.status, 200);
  std::string cookie = "Cookie: " + r.header("Set-Cookie").substr(0, 40) + "\r\n";
  EXPECT_EQ(client.exchange(post("/zarn/quillo/events", R"({"x":1})", cookie)).status, 201);
  std::string out;
  testsupport::readUntil(child.out, out, "\n");
  EXPECT_EQ(out, "{\"x\":1}\n");

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// Standard output on a full device or closed: the first event is refused with 503 and the
// trouble said on standard error at once, later events are refused too, and the program
// stopped by SIGTERM exits 1 naming the failure.
TEST(StubServerProgram, FailingStandardOutputRefusesEventsAndExitsOne) {
  struct Case {
    std::string redirect;
    std::string failure;
  };
  const Case cases[] = {
      {">/dev/full", "no space left on device"},
      {">&-", "bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    Child child({"--listen", "127.0.0.1:0", "--password", "pw", "--token", std::string(kToken)}, 0, c.redirect);
    const std::uint16_t port = child.port();
    ASSERT_NE(port, 0);
    Client client(port);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(client.exchange(post("/zarn/quillo/events", R"({"x":1})", tokenHeader())).status, 503);
    }
    std::string err;
    const std::string said = "quillo-stub-server: cannot print events on standard output: " + c.failure +
                             "; events are refused from now on\n";
    testsupport::readUntil(child.err, err, said);
    EXPECT_THAT(err, HasSubstr(said));
    ::kill(child.pid, SIGTERM);
    err = Child::readAll(child.err);
    EXPECT_EQ(err, "quillo-stub-server: events could not be printed on standard output: " + c.failure + "\n");
    EXPECT_EQ(child.wait(), 1);
  }
}

// The memory the program stays under with its default limits, as its usage text states.
constexpr long kStatedMemoryBoundKiB = 96 * 1024;

// Forty clients each send a body of 16 MiB less one byte: to a path that does not exist (answered
// without the body being kept) and to the event path without a login (the bodies held at once
// stay within the budget; beyond it a client gets 503). Each gets its answer; the program's
// resident memory stays under the stated bound.
TEST(StubServerProgram, MemoryStaysBoundedWhateverClientsSend) {
  Child child({"--listen", "127.0.0.1:0", "--password", "pw"});
  const std::uint16_t port = child.port();
  ASSERT_NE(port, 0);
  const std::string body(16 * 1024 * 1024 - 1, 'x');
  for (const std::string path : {"/nothing", "/zarn/quillo/events"}) {
    std::vector<int> statuses(40, 0);
    std::vector<std::jthread> clients;
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      clients.emplace_back([&, i] {
        Client client(port);
        client.send(head);
        client.send(body);
        statuses[i] = client.read().status;
      });
    }
    for (auto& c : clients) c.join();
    for (int status : statuses) {
      if (path == "/nothing") {
        EXPECT_EQ(status, 404);
      } else {
        EXPECT_THAT(status, ::testing::AnyOf(401, 503)) << path;
      }
    }
  }
  const long peak = child.peakMemoryKiB();
  EXPECT_GT(peak, 0);
#ifndef QUILLO_SANITIZED_BUILD  // the sanitizer's shadow memory would count against the bound
  EXPECT_LT(peak, kStatedMemoryBoundKiB);
#endif
  EXPECT_THAT(stub::usageText(), HasSubstr("below about " + std::to_string(kStatedMemoryBoundKiB / 1024) + " MiB"));
}

#ifdef QUILLO_TOOL_BINARY

// 1,100 connections hold partial heads against a program that may open 1,024 files: a run of the
// tool started meanwhile gets its event through on its first attempt, once the head timeout has
// freed the slots the partial heads took.
TEST(StubServerProgram, PartialHeadsDoNotLockTheServerUp) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1300 && files.rlim_max >= 1300) {
    files.rlim_cur = 1300;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  ASSERT_GE(files.rlim_cur, 1300u) << "this test needs 1,300 open files";
  Child child({"--listen", "127.0.0.1:0", "--password", "pw", "--head-timeout", "0.5"}, 1024);
  const std::uint16_t port = child.port();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 1100; ++i) {
    holders.push_back(std::make_unique<Client>(port));
    holders.back()->send("POST /zarn/quillo/events HTTP/1.1\r\nHost: x\r\n");
  }
  testsupport::ProcessOptions run;
  run.args = {"-s", "http://127.0.0.1:" + std::to_string(port) + "/zarn", "-p", "pw", "-q=false", "-retry", "0"};
  run.stdinMode = testsupport::StdinMode::Bytes;
  run.stdinBytes = R"({"x":1})";
  testsupport::ProcessResult r = testsupport::runProcess(QUILLO_TOOL_BINARY, run);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

#endif

TEST(StubServerProgram, ManualPageListsTheOptionsOfTheUsageText) {
  std::ifstream in(QUILLO_STUB_SERVER_MANUAL);
  const std::string manual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(manual, HasSubstr(stub::manualOptions()))
      << "docs/quillo-stub-server.1 should hold, between DESCRIPTION and EXIT STATUS:\n"
      << stub::manualOptions();
}

#endif

}  // namespace
