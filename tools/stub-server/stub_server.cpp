#include "stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/reader.h"
#include "base/text.h"
#include "json/decode.h"
#include "json/encode.h"

namespace stub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerTurn = 32;      // then other connections get their turn first
constexpr int kAcceptsPerTurn = 64;
constexpr auto kLingerTime = std::chrono::seconds(2);  // draining a peer before a close
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after running out of descriptors

std::string systemError(std::string_view what, int errorNumber) {
  std::string out(what);
  out += ": ";
  out += text::systemErrorText(errorNumber);
  return out;
}

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

using text::equalsIgnoringCase;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Secrets are compared without an early exit on the first differing byte.
bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Whether a comma-separated header value lists `token` (case-insensitively).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = trimBlanks(value.substr(0, comma));
    if (equalsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// {"error":"<text>"} with the text escaped by the project's JSON writer.
std::string errorBody(std::string_view message) {
  json::Map body;
  body.emplace("error", json::Value(std::string(message)));
  auto encoded = json::encode(json::Event(std::move(body)));
  if (encoded.ok()) return std::move(encoded).value();
  return R"({"error":"invalid request"})";
}

// Decodes an application/x-www-form-urlencoded body; the first occurrence of a name wins.
std::optional<std::unordered_map<std::string, std::string>> parseForm(std::string_view body) {
  auto decode = [](std::string_view in) -> std::optional<std::string> {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%') {
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          h = text::asciiLower(h);
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          return -1;
        };
        if (i + 2 >= in.size()) return std::nullopt;
        int high = hex(in[i + 1]);
        int low = hex(in[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::unordered_map<std::string, std::string> fields;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

// The body of a request as a stream for the JSON reader, which stops asking for bytes once the
// value is complete. The body goes out in large pieces up to `slowFrom` and one byte per read
// from there on, so that what the reader took tells whether its value ended exactly at the
// byte `slowFrom`.
class BodyReader : public Reader {
 public:
  BodyReader(std::string_view body, std::size_t slowFrom) : body_(body), slowFrom_(slowFrom) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::size_t limit = taken_ < slowFrom_ ? slowFrom_ - taken_ : 1;
    std::size_t n = std::min<std::size_t>({size, body_.size() - taken_, limit});
    std::memcpy(buffer, body_.data() + taken_, n);
    taken_ += n;
    return n;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::string_view body_;
  std::size_t slowFrom_;
  std::size_t taken_ = 0;
};

enum class Io { done, again, closed, failed };

struct Request {
  std::string method;
  std::string path;  // the target without query and fragment
  bool http10 = false;
  bool keepAlive = true;
  bool expectContinue = false;
  bool hasContentLength = false;
  bool hasTransferEncoding = false;
  std::uint64_t contentLength = 0;
  std::vector<std::string> cookies;  // the values of every Cookie field
  std::optional<std::string> authorization;
};

struct ParseFailure {
  int status;
  std::string message;
};

std::optional<ParseFailure> parseHead(std::string_view head, Request& req) {
  auto nextLine = [&head]() {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view requestLine = nextLine();
  std::size_t firstBlank = requestLine.find(' ');
  std::size_t lastBlank = requestLine.rfind(' ');
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank) {
    return ParseFailure{400, "malformed request line"};
  }
  std::string_view method = requestLine.substr(0, firstBlank);
  std::string_view target = requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1);
  std::string_view version = requestLine.substr(lastBlank + 1);
  if (!isToken(method) || target.empty()) return ParseFailure{400, "malformed request line"};
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return ParseFailure{400, "malformed request line"};
    }
  }
  if (version == "HTTP/1.1") {
    req.http10 = false;
  } else if (version == "HTTP/1.0") {
    req.http10 = true;
  } else if (version.substr(0, 5) == "HTTP/") {
    return ParseFailure{505, "only HTTP/1.1 and HTTP/1.0 are served"};
  } else {
    return ParseFailure{400, "malformed request line"};
  }
  req.method = std::string(method);

  // Absolute form: keep only the path of the URL.
  std::size_t schemeEnd = target.find("://");
  if (schemeEnd != std::string_view::npos && target.front() != '/') {
    std::size_t slash = target.find('/', schemeEnd + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  req.path = std::string(target.substr(0, target.find_first_of("?#")));

  std::string connection;
  while (!head.empty()) {
    std::string_view line = nextLine();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      return ParseFailure{400, "folded header lines are not supported"};
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return ParseFailure{400, "malformed header field"};
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < ' ' && c != '\t') || u == 0x7f) return ParseFailure{400, "malformed header field"};
    }
    if (equalsIgnoringCase(name, "content-length")) {
      std::uint64_t length = 0;
      bool overflow = false;
      if (value.empty()) return ParseFailure{400, "malformed Content-Length"};
      for (char c : value) {
        if (c < '0' || c > '9') return ParseFailure{400, "malformed Content-Length"};
        if (length > (UINT64_MAX - 9) / 10) overflow = true;
        length = overflow ? UINT64_MAX : length * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (req.hasContentLength && req.contentLength != length) {
        return ParseFailure{400, "conflicting Content-Length fields"};
      }
      req.hasContentLength = true;
      req.contentLength = length;
    } else if (equalsIgnoringCase(name, "transfer-encoding")) {
      req.hasTransferEncoding = true;
    } else if (equalsIgnoringCase(name, "connection")) {
      if (!connection.empty()) connection += ',';
      connection += value;
    } else if (equalsIgnoringCase(name, "expect")) {
      if (equalsIgnoringCase(value, "100-continue")) req.expectContinue = true;
    } else if (equalsIgnoringCase(name, "cookie")) {
      req.cookies.emplace_back(value);
    } else if (equalsIgnoringCase(name, "authorization")) {
      req.authorization = std::string(value);
    }
  }
  req.keepAlive = req.http10 ? listsToken(connection, "keep-alive") : !listsToken(connection, "close");
  return std::nullopt;
}

struct Conn {
  int fd = -1;
  std::uint64_t serial = 0;
  SSL* ssl = nullptr;
  std::string in;
  std::size_t inPos = 0;    // start of the unprocessed input
  std::size_t scanPos = 0;  // where the search for the end of the header block goes on
  bool inBody = false;
  Request req;
  std::string out;
  std::size_t outPos = 0;
  bool closeAfterFlush = false;
  bool lingering = false;
  bool readWantsWrite = false;  // TLS: the last read needs the socket to become writable
  bool writeWantsRead = false;  // TLS: the last write needs the socket to become readable
  std::uint32_t events = 0;     // the epoll interest currently registered

  bool flushed() const { return outPos == out.size(); }

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

struct ListenSocket {
  int fd = -1;
  std::string url;
};

}  // namespace

std::string normaliseBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  if (base.empty()) return "";
  return "/" + std::string(base);
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel randomness: fall back to OpenSSL's generator.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data() + filled),
                     static_cast<int>(bytes - filled)) != 1) {
        std::abort();
      }
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

struct Server::Impl {
  ServerOptions options;
  std::string loginPath;
  std::string eventsPath;
  std::vector<ListenSocket> listeners;
  std::vector<std::string> warnings;
  std::uint16_t port = 0;
  int epollFd = -1;
  int stopFd = -1;
  SSL_CTX* tls = nullptr;
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::uint64_t nextSerial = 1;
  std::uint64_t nextEventId = 1;
  std::unordered_set<std::string> sessions;
  std::deque<std::string> sessionOrder;  // oldest first
  struct Linger {
    Clock::time_point deadline;
    int fd;
    std::uint64_t serial;
  };
  std::deque<Linger> lingers;  // deadlines in increasing order
  std::vector<std::pair<int, std::uint64_t>> revisit;  // connections with input left to read
  std::optional<Clock::time_point> acceptPausedUntil;
  std::string scratch = std::string(kReadChunk, '\0');

  ~Impl() {
    conns.clear();
    for (auto& l : listeners) ::close(l.fd);
    if (stopFd >= 0) ::close(stopFd);
    if (epollFd >= 0) ::close(epollFd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  Status setup();
  Result<int> listenOn(int family, const std::string& host, std::uint16_t wantedPort,
                       int* errorNumber = nullptr);
  Status loop();
  void acceptAll(int listenFd);
  void setInterest(Conn& c, std::uint32_t events);
  void updateInterest(Conn& c);
  void service(Conn& c);
  void closeConn(Conn& c);
  void beginLinger(Conn& c);
  void drainLinger(Conn& c);
  bool flush(Conn& c);
  Io readSome(Conn& c, std::size_t& n);
  Io writeSome(Conn& c, std::size_t& n);
  void process(Conn& c);
  void handle(Conn& c, std::string_view body);
  void handleLogin(Conn& c, std::string_view body);
  void handleEvent(Conn& c, std::string_view body);
  bool authorized(const Request& req) const;
  void respond(Conn& c, int status, std::string_view body, std::string_view extraHeaders = {});
  void fail(Conn& c, int status, std::string_view message);
  void emitEvent(std::string_view line);
};

Status Server::Impl::setup() {
  options.base = normaliseBase(options.base);
  loginPath = options.base + "/quillo/login";
  eventsPath = options.base + "/quillo/events";
  if (options.password.empty()) return Error("a password is required");
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    return Error("a TLS certificate and a TLS key go together");
  }

  if (!options.tlsCertFile.empty()) {
    // The TLS layer writes to sockets with plain write(): a peer gone away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr) return Error("TLS setup: " + sslErrorText());
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    SSL_CTX_set_options(tls, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(tls, options.tlsCertFile.c_str()) != 1) {
      return Error("TLS certificate " + options.tlsCertFile + ": " + sslErrorText());
    }
    if (SSL_CTX_use_PrivateKey_file(tls, options.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error("TLS key " + options.tlsKeyFile + ": " + sslErrorText());
    }
    if (SSL_CTX_check_private_key(tls) != 1) {
      return Error("TLS key " + options.tlsKeyFile + " does not match the certificate: " +
                   sslErrorText());
    }
  }

  epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return Error(systemError("epoll_create1", errno));
  stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) return Error(systemError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = stopFd;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &ev) != 0) {
    return Error(systemError("epoll_ctl", errno));
  }

  const std::string& host = options.host;
  if (host == "localhost") {
    auto v4 = listenOn(AF_INET, "127.0.0.1", options.port);
    if (!v4) return v4.takeError();
    // Clients may try ::1 first for "localhost": listen there too, on the same port.
    int v6Error = 0;
    auto v6 = listenOn(AF_INET6, "::1", port, &v6Error);
    if (!v6 && v6Error != EADDRNOTAVAIL && v6Error != EAFNOSUPPORT) {
      warnings.push_back("not listening on [::1]:" + std::to_string(port) + ": " + v6.error().text);
    }
  } else {
    in_addr a4{};
    in6_addr a6{};
    Result<int> fd = Error("");
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      fd = listenOn(AF_INET, host, options.port);
    } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      fd = listenOn(AF_INET6, host, options.port);
    } else {
      return Error("listen address " + text::quote(host) + " is neither an IP address nor localhost");
    }
    if (!fd) return fd.takeError();
  }
  return {};
}

Result<int> Server::Impl::listenOn(int family, const std::string& host, std::uint16_t wantedPort,
                                   int* errorNumber) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(wantedPort);
    inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(wantedPort);
    inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  std::string shown = family == AF_INET6 ? "[" + host + "]" : host;
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (errorNumber != nullptr) *errorNumber = errno;
    return Error(systemError("socket", errno));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    int e = errno;
    if (errorNumber != nullptr) *errorNumber = e;
    ::close(fd);
    return Error(systemError("listen on " + shown + ":" + std::to_string(wantedPort), e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Error(systemError("listen", e));
  }
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int e = errno;
    ::close(fd);
    return Error(systemError("epoll_ctl", e));
  }
  std::string url = std::string(tls != nullptr ? "https://" : "http://") + shown + ":" +
                    std::to_string(port) + options.base;
  listeners.push_back(ListenSocket{fd, std::move(url)});
  return fd;
}

Status Server::Impl::loop() {
  std::array<epoll_event, 128> events{};
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int wait = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    };
    if (!lingers.empty()) until(lingers.front().deadline);
    if (acceptPausedUntil) until(*acceptPausedUntil);
    if (!revisit.empty()) timeout = 0;

    int n = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(systemError("epoll_wait", errno));
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == stopFd) return {};
      bool isListener = false;
      for (const auto& l : listeners) {
        if (l.fd == fd) isListener = true;
      }
      if (isListener) {
        acceptAll(fd);
        continue;
      }
      auto it = conns.find(fd);
      if (it != conns.end()) service(*it->second);
    }

    auto pending = std::move(revisit);
    revisit.clear();
    for (auto [fd, serial] : pending) {
      auto it = conns.find(fd);
      if (it != conns.end() && it->second->serial == serial) service(*it->second);
    }

    now = Clock::now();
    while (!lingers.empty() && lingers.front().deadline <= now) {
      Linger l = lingers.front();
      lingers.pop_front();
      auto it = conns.find(l.fd);
      if (it != conns.end() && it->second->serial == l.serial) closeConn(*it->second);
    }
    if (acceptPausedUntil && *acceptPausedUntil <= now) {
      acceptPausedUntil.reset();
      for (const auto& l : listeners) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = l.fd;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, l.fd, &ev);
      }
    }
  }
}

void Server::Impl::acceptAll(int listenFd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment instead of spinning on the backlog.
        acceptPausedUntil = Clock::now() + kAcceptPause;
        for (const auto& l : listeners) {
          epoll_event ev{};
          ev.data.fd = l.fd;
          epoll_ctl(epollFd, EPOLL_CTL_MOD, l.fd, &ev);
        }
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->serial = nextSerial++;
    if (tls != nullptr) {
      conn->ssl = SSL_new(tls);
      if (conn->ssl == nullptr || SSL_set_fd(conn->ssl, fd) != 1) {
        ERR_clear_error();
        continue;  // the Conn closes the socket
      }
      SSL_set_accept_state(conn->ssl);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    conn->events = EPOLLIN;
    conns[fd] = std::move(conn);
  }
}

void Server::Impl::setInterest(Conn& c, std::uint32_t events) {
  if (events == c.events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = events;
}

void Server::Impl::updateInterest(Conn& c) {
  if (!c.flushed()) {
    setInterest(c, c.writeWantsRead ? EPOLLIN : EPOLLOUT);
  } else {
    setInterest(c, c.readWantsWrite ? EPOLLOUT : EPOLLIN);
  }
}

void Server::Impl::closeConn(Conn& c) { conns.erase(c.fd); }

Io Server::Impl::readSome(Conn& c, std::size_t& n) {
  if (c.ssl == nullptr) {
    for (;;) {
      ssize_t r = ::recv(c.fd, scratch.data(), scratch.size(), 0);
      if (r > 0) {
        n = static_cast<std::size_t>(r);
        return Io::done;
      }
      if (r == 0) return Io::closed;
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::again : Io::failed;
    }
  }
  ERR_clear_error();
  int r = SSL_read(c.ssl, scratch.data(), static_cast<int>(scratch.size()));
  c.readWantsWrite = false;
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Io::done;
  }
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ: return Io::again;
    case SSL_ERROR_WANT_WRITE: c.readWantsWrite = true; return Io::again;
    case SSL_ERROR_ZERO_RETURN: return Io::closed;
    default: ERR_clear_error(); return Io::failed;
  }
}

Io Server::Impl::writeSome(Conn& c, std::size_t& n) {
  const char* data = c.out.data() + c.outPos;
  std::size_t size = c.out.size() - c.outPos;
  if (c.ssl == nullptr) {
    for (;;) {
      ssize_t r = ::send(c.fd, data, size, MSG_NOSIGNAL);
      if (r >= 0) {
        n = static_cast<std::size_t>(r);
        return Io::done;
      }
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::again : Io::failed;
    }
  }
  ERR_clear_error();
  int r = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  c.writeWantsRead = false;
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Io::done;
  }
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_WRITE: return Io::again;
    case SSL_ERROR_WANT_READ: c.writeWantsRead = true; return Io::again;
    default: ERR_clear_error(); return Io::failed;
  }
}

// Writes what it can; false when the connection failed.
bool Server::Impl::flush(Conn& c) {
  while (!c.flushed()) {
    std::size_t n = 0;
    Io r = writeSome(c, n);
    if (r == Io::again) return true;
    if (r != Io::done) return false;
    c.outPos += n;
  }
  c.out.clear();
  c.outPos = 0;
  return true;
}

// Serves one connection after epoll (or the revisit list) said it may make progress. Input is
// read only while no answer is waiting to be written, so a peer that does not read its answers
// stops being read from.
void Server::Impl::service(Conn& c) {
  if (c.lingering) {
    drainLinger(c);
    return;
  }
  if (!flush(c)) {
    closeConn(c);
    return;
  }
  int reads = 0;
  while (c.flushed() && !c.closeAfterFlush) {
    if (++reads > kReadsPerTurn) {
      revisit.emplace_back(c.fd, c.serial);
      break;
    }
    std::size_t n = 0;
    Io r = readSome(c, n);
    if (r == Io::again) break;
    if (r != Io::done) {
      closeConn(c);  // the peer closed or failed; answers to complete requests are written already
      return;
    }
    c.in.append(scratch.data(), n);
    process(c);
    if (!flush(c)) {
      closeConn(c);
      return;
    }
  }
  if (c.closeAfterFlush && c.flushed()) {
    beginLinger(c);
    return;
  }
  updateInterest(c);
}

// After the last answer on a connection the server stops writing but reads on for a while, so
// that input the peer is still sending (a refused body) does not turn the close into a reset
// that could destroy the answer before the peer has read it.
void Server::Impl::beginLinger(Conn& c) {
  if (c.ssl != nullptr) {
    ERR_clear_error();
    SSL_shutdown(c.ssl);
    ERR_clear_error();
  }
  ::shutdown(c.fd, SHUT_WR);
  c.lingering = true;
  lingers.push_back(Linger{Clock::now() + kLingerTime, c.fd, c.serial});
  setInterest(c, EPOLLIN);
  drainLinger(c);
}

void Server::Impl::drainLinger(Conn& c) {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    ssize_t r = ::recv(c.fd, scratch.data(), scratch.size(), 0);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeConn(c);
    return;
  }
}

// Handles every complete request in the input, in order.
void Server::Impl::process(Conn& c) {
  while (!c.closeAfterFlush) {
    if (!c.inBody) {
      // Find the blank line that ends the header block; blank lines in front of a request
      // line are skipped.
      std::optional<std::size_t> end;
      std::size_t p = c.scanPos;
      for (;;) {
        std::size_t nl = c.in.find('\n', p);
        if (nl == std::string::npos) break;
        std::size_t lineLength = nl - p;
        if (lineLength > 0 && c.in[nl - 1] == '\r') --lineLength;
        if (lineLength == 0) {
          if (p == c.inPos) {
            c.inPos = nl + 1;
            p = nl + 1;
            continue;
          }
          end = nl + 1;
          break;
        }
        p = nl + 1;
      }
      c.scanPos = end ? *end : p;
      std::size_t headSize = (end ? *end : c.in.size()) - c.inPos;
      if (headSize > options.maxHeaderBytes) {
        c.req = Request{};
        fail(c, 431, "request header too large");
        return;
      }
      if (!end) break;

      c.req = Request{};
      auto failure = parseHead(std::string_view(c.in).substr(c.inPos, *end - c.inPos), c.req);
      c.inPos = *end;
      if (failure) {
        fail(c, failure->status, failure->message);
        return;
      }
      // The body is framed by Content-Length only.
      if (c.req.hasTransferEncoding) {
        fail(c, 411, "request bodies need a Content-Length; Transfer-Encoding is not supported");
        return;
      }
      if (!c.req.hasContentLength && c.req.method == "POST") {
        fail(c, 411, "a POST needs a Content-Length");
        return;
      }
      if (c.req.contentLength > options.maxBodyBytes) {
        fail(c, 413, "request body too large");
        return;
      }
      if (c.req.expectContinue && !c.req.http10 && c.req.contentLength > 0 &&
          c.in.size() - c.inPos < c.req.contentLength) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
      }
      c.inBody = true;
    }
    auto length = static_cast<std::size_t>(c.req.contentLength);
    if (c.in.size() - c.inPos < length) break;
    handle(c, std::string_view(c.in).substr(c.inPos, length));
    c.inPos += length;
    c.scanPos = c.inPos;
    c.inBody = false;
  }
  // Drop the input handled so far.
  if (c.inPos == c.in.size()) {
    c.in.clear();
    c.inPos = c.scanPos = 0;
  } else if (c.inPos >= kReadChunk && c.inPos * 2 >= c.in.size()) {
    c.in.erase(0, c.inPos);
    c.scanPos -= c.inPos;
    c.inPos = 0;
  }
}

void Server::Impl::handle(Conn& c, std::string_view body) {
  const std::string& path = c.req.path;
  if (path != loginPath && path != eventsPath) {
    respond(c, 404, R"({"error":"not found"})");
  } else if (c.req.method != "POST") {
    respond(c, 405, R"({"error":"method not allowed"})", "Allow: POST\r\n");
  } else if (path == loginPath) {
    handleLogin(c, body);
  } else {
    handleEvent(c, body);
  }
}

void Server::Impl::handleLogin(Conn& c, std::string_view body) {
  auto form = parseForm(body);
  if (!form) {
    respond(c, 400, errorBody("malformed form body"));
    return;
  }
  auto user = form->find("username");
  auto password = form->find("password");
  if (user == form->end() || password == form->end() || user->second != options.user ||
      !sameSecret(password->second, options.password)) {
    respond(c, 401, R"({"error":"invalid username or password"})");
    return;
  }
  std::string session = randomHex(16);
  if (sessions.size() >= options.maxSessions && !sessionOrder.empty()) {
    sessions.erase(sessionOrder.front());
    sessionOrder.pop_front();
  }
  sessions.insert(session);
  sessionOrder.push_back(session);
  respond(c, 200, R"({"success":1})", "Set-Cookie: session=" + session + "; Path=/; HttpOnly\r\n");
}

bool Server::Impl::authorized(const Request& req) const {
  if (!options.token.empty() && req.authorization) {
    std::string_view value = *req.authorization;
    if (value.size() > 6 && equalsIgnoringCase(value.substr(0, 5), "Token") && value[5] == ' ') {
      if (sameSecret(trimBlanks(value.substr(6)), options.token)) return true;
    }
  }
  for (std::string_view header : req.cookies) {
    while (!header.empty()) {
      std::size_t semicolon = header.find(';');
      std::string_view pair = trimBlanks(header.substr(0, semicolon));
      header = semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != "session") continue;
      std::string_view value = trimBlanks(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (sessions.count(std::string(value)) != 0) return true;
    }
  }
  return false;
}

void Server::Impl::handleEvent(Conn& c, std::string_view body) {
  if (!authorized(c.req)) {
    respond(c, 401, R"({"error":"authentication required"})");
    return;
  }
  // An object ends in "}": the body is one object when the reader's value ends at the last
  // byte that is not JSON whitespace, and that byte is "}".
  std::size_t last = body.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) last = 0;
  BodyReader reader(body, last);
  auto event = json::decodeEvent(reader);
  if (!event) {
    respond(c, 400, errorBody(event.error().text));
    return;
  }
  if (!event.value()) {
    respond(c, 400, errorBody("the event must be a JSON object, not null"));
    return;
  }
  if (last >= body.size() || body[last] != '}' || reader.taken() != last + 1) {
    respond(c, 400, errorBody("unexpected data after the JSON object"));
    return;
  }
  auto line = json::encode(event.value());
  if (!line) {
    respond(c, 400, errorBody(line.error().text));
    return;
  }
  std::string id = std::to_string(nextEventId++);
  emitEvent(line.value());
  respond(c, 201, R"({"id":")" + id + R"(","success":1})");
}

void Server::Impl::emitEvent(std::string_view line) {
  if (options.onEvent) {
    options.onEvent(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody is reading standard output any more; serving goes on
    }
    done += static_cast<std::size_t>(n);
  }
}

void Server::Impl::respond(Conn& c, int status, std::string_view body, std::string_view extraHeaders) {
  bool close = c.closeAfterFlush || !c.req.keepAlive;
  std::string& out = c.out;
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  out += extraHeaders;
  if (close) {
    out += "Connection: close\r\n";
  } else if (c.req.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (c.req.method != "HEAD") out += body;
  if (close) c.closeAfterFlush = true;
}

// Answers a request that cannot be framed or parsed, and closes the connection after it.
void Server::Impl::fail(Conn& c, int status, std::string_view message) {
  c.closeAfterFlush = true;
  respond(c, status, errorBody(message));
  c.in.clear();
  c.inPos = c.scanPos = 0;
  c.inBody = false;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Status status = impl->setup();
  if (!status) return status.takeError();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::run() { return impl_->loop(); }

void Server::requestStop() noexcept {
  std::uint64_t one = 1;
  ssize_t n = ::write(impl_->stopFd, &one, sizeof one);
  (void)n;
}

std::uint16_t Server::port() const { return impl_->port; }

std::vector<std::string> Server::urls() const {
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) out.push_back(l.url);
  return out;
}

const std::vector<std::string>& Server::warnings() const { return impl_->warnings; }

}  // namespace stub
