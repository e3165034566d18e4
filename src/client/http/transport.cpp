#include "client/http/transport.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.h"
#include "base/version.h"
#include "client/http/gzip_body.h"
#include "client/http/resolver.h"
#include "client/http/tls_verify.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

constexpr std::size_t kHeaderLimit = std::size_t{1} << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kCompressedChunk = 16 * 1024;
constexpr int kMaxRequests = 10;
// A redirect's body is read up to this much so that its connection can carry the next hop.
constexpr std::size_t kRedirectDrain = 2 * 1024;

const char* const kHeaderTimeout = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
const char* const kBodyTimeout = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// ---------------------------------------------------------------------------------------------
// Small text helpers

using text::equalsIgnoringCase;
std::string lowered(std::string_view s) { return text::asciiLowered(s); }

// "POST" -> "Post": how a failed exchange names its method.
std::string displayMethod(std::string_view method) {
  std::string out = lowered(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Control characters other than tab, DEL included, could end the field or the header early.
bool isValidFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string base64(std::string_view in) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// Decimal digits with a value from 0 to 65535.
bool isPortNumber(std::string_view port) {
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// host:port with the scheme's port filled in, as connections and redirect checks compare them.
std::string canonicalAddress(const Url& url) {
  const std::string port = url.port();
  return lowered(url.hostname()) + ":" + (port.empty() ? defaultPort(url.scheme) : port);
}

// Credentials and cookies set for one server go along to a redirect target only when it is the
// same host and port or a subdomain of it.
bool sameOrSubdomain(const Url& next, const Url& previous) {
  const std::string to = canonicalAddress(next);
  const std::string from = canonicalAddress(previous);
  if (to == from) return true;
  const std::string toHost = lowered(next.hostname());
  if (toHost.find(':') != std::string::npos) return false;  // an IPv6 address has no subdomains
  const std::string suffix = "." + from;
  return to.size() > suffix.size() && to.compare(to.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutUserInfo(Url url) {
  url.user.clear();
  url.password.clear();
  url.hasUser = false;
  url.hasPassword = false;
  return url.toString();
}

// ---------------------------------------------------------------------------------------------
// Asio error texts

bool isEof(const ErrorCode& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return true;
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

std::string errorText(const ErrorCode& ec) {
  if (isEof(ec)) return "EOF";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return text::systemErrorText(ec.value());
  }
  return ec.message();
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// ---------------------------------------------------------------------------------------------
// Connections and the single-threaded event loop

struct Connection {
  explicit Connection(asio::io_context& ioc) : socket(ioc) {}

  tcp::socket socket;                                   // the plain stream, or moved into `tls`
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;  // for https
  std::vector<VerifyError> verifyErrors;                // filled during the handshake
  beast::flat_buffer buffer;                            // received and not yet parsed
  std::string key;                                      // "https://host:port"

  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }
  void close() {
    ErrorCode ignored;
    lowest().close(ignored);
  }
  template <class Fn>
  void withStream(Fn&& fn) {
    if (tls) {
      fn(*tls);
    } else {
      fn(socket);
    }
  }
};

struct OpState {
  bool done = false;
  bool expired = false;  // the deadline passed while the operation was pending
  ErrorCode ec;
  std::size_t bytes = 0;

  bool timedOut() const { return expired && ec; }
};

struct OpHandler {
  OpState* state;
  asio::steady_timer* timer;

  void operator()(ErrorCode ec, std::size_t bytes) const {
    state->done = true;
    state->ec = ec;
    state->bytes = bytes;
    timer->cancel();
  }
  void operator()(ErrorCode ec) const { (*this)(ec, 0); }
};

// What lives as long as any exchange or body of the client: the event loop, the TLS context
// and the idle connections. Bodies hold it too, so they stay usable (and safe to destroy)
// whatever the order of destruction.
struct Core {
  explicit Core(const TransportOptions& o) : options(o) {}

  asio::io_context ioc{1};
  asio::steady_timer timer{ioc};
  TransportOptions options;
  std::unique_ptr<asio::ssl::context> tlsContext;
  std::map<std::string, std::unique_ptr<Connection>> idle;  // one per scheme, host and port

  // Starts one asynchronous operation and runs the loop until it completes or the deadline
  // passes, in which case the socket's operations are cancelled.
  template <class Start>
  OpState run(Clock::time_point deadline, tcp::socket& socket, Start&& start) {
    OpState state;
    if (Clock::now() >= deadline) {
      state.expired = true;
      state.ec = asio::error::timed_out;
      return state;
    }
    timer.expires_at(deadline);
    timer.async_wait([&state, &socket](const ErrorCode& ec) {
      if (!ec && !state.done) {
        state.expired = true;
        ErrorCode ignored;
        socket.cancel(ignored);
      }
    });
    start(OpHandler{&state, &timer});
    ioc.restart();
    ioc.run();
    return state;
  }

  // Created on the first https request only: a plain-http run never initialises TLS.
  asio::ssl::context* tls() {
    if (!tlsContext) {
      SSL_CTX* raw = newClientContext(!options.skipVerify);
      if (raw == nullptr) return nullptr;
      tlsContext = std::make_unique<asio::ssl::context>(raw);
    }
    return tlsContext.get();
  }

  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    auto found = idle.find(key);
    if (found == idle.end()) return nullptr;
    std::unique_ptr<Connection> conn = std::move(found->second);
    idle.erase(found);
    // Anything readable on an idle connection is the server's close (or bytes nobody asked
    // for): either way it cannot carry a request.
    pollfd probe{conn->lowest().native_handle(), POLLIN, 0};
    if (::poll(&probe, 1, 0) != 0) {
      conn->close();
      return nullptr;
    }
    return conn;
  }

  void putIdle(std::unique_ptr<Connection> conn) {
    auto& slot = idle[conn->key];
    if (slot) slot->close();
    slot = std::move(conn);
  }

  void closeIdle() {
    for (auto& entry : idle) entry.second->close();
    idle.clear();
  }
};

// ---------------------------------------------------------------------------------------------
// The response body

class StreamedBody final : public Body {
 public:
  StreamedBody(std::shared_ptr<Core> core, std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser,
               Clock::time_point deadline, bool gzip, bool reusable)
      : core_(std::move(core)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        deadline_(deadline),
        reusable_(reusable) {
    if (gzip) {
      gzip_ = std::make_unique<GzipInflater>();
      compressed_ = std::make_unique<char[]>(kCompressedChunk);
    }
  }
  ~StreamedBody() override { close(); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    try {
      return readBody(buffer, size);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Other, e.what());
    }
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!conn_) return;
    // Only a connection whose answer was read to its end, and which the server keeps open,
    // can carry another request.
    if (!failure_ && parser_->is_done() && reusable_ && !endedByEof_ && conn_->buffer.size() == 0) {
      core_->putIdle(std::move(conn_));
    } else {
      conn_->close();
      conn_.reset();
    }
  }

 private:
  Result<std::size_t> readBody(char* out, std::size_t size) {
    if (closed_) return Error("http: read on closed response body");
    if (failure_) return *failure_;
    if (finished_ || size == 0) return std::size_t{0};
    if (Clock::now() >= deadline_) return fail(ErrorKind::BodyTimeout, kBodyTimeout);
    if (!gzip_) {
      Result<std::size_t> got = readRaw(out, size);
      if (got.ok() && *got == 0) finished_ = true;
      return got;
    }
    for (;;) {
      if (!gzip_->needsInput()) {
        Result<std::size_t> plain = gzip_->inflate(out, size);
        if (!plain.ok()) return fail(plain.error().kind, plain.error().text);
        if (*plain > 0) return plain;
        if (!gzip_->needsInput()) return fail(ErrorKind::MalformedAnswer, "flate: corrupt input");
      }
      Result<std::size_t> raw = readRaw(compressed_.get(), kCompressedChunk);
      if (!raw.ok()) return raw;
      if (*raw == 0) {
        if (gzip_->midStream()) return fail(ErrorKind::Connection, "unexpected EOF");
        finished_ = true;
        return std::size_t{0};
      }
      gzip_->feed(compressed_.get(), *raw);
    }
  }

  // The body bytes as the message framing gives them (chunks undone), without decoding.
  Result<std::size_t> readRaw(char* out, std::size_t size) {
    for (;;) {
      if (parser_->is_done()) return std::size_t{0};
      beast::flat_buffer& buffer = conn_->buffer;
      if (buffer.size() > 0) {
        auto& body = parser_->get().body();
        body.data = out;
        body.size = size;
        body.more = true;
        ErrorCode ec;
        const std::size_t used = parser_->put(buffer.data(), ec);
        buffer.consume(used);
        const std::size_t got = size - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) {
          if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
            return fail(ErrorKind::MalformedAnswer, "malformed chunked encoding");
          }
          return fail(ErrorKind::MalformedAnswer, "malformed HTTP response body: " + ec.message());
        }
        if (got > 0) return got;
        if (parser_->is_done()) return std::size_t{0};
        if (used > 0) continue;
      }
      if (Clock::now() >= deadline_) return fail(ErrorKind::BodyTimeout, kBodyTimeout);
      auto space = buffer.prepare(kReadChunk);
      const OpState op = core_->run(deadline_, conn_->lowest(), [&](OpHandler handler) {
        conn_->withStream([&](auto& stream) { stream.async_read_some(space, std::move(handler)); });
      });
      if (op.timedOut()) return fail(ErrorKind::BodyTimeout, kBodyTimeout);
      if (op.ec && isEof(op.ec)) {
        // A body that runs to the end of the connection ends here; any other is cut short.
        ErrorCode ec;
        parser_->put_eof(ec);
        if (!ec && parser_->is_done()) {
          endedByEof_ = true;
          return std::size_t{0};
        }
        return fail(ErrorKind::Connection, "unexpected EOF");
      }
      if (op.ec) return fail(ErrorKind::Connection, "read: " + errorText(op.ec));
      buffer.commit(op.bytes);
    }
  }

  Error fail(ErrorKind kind, std::string text) {
    failure_.emplace(kind, std::move(text));
    if (conn_) {
      conn_->close();
      conn_.reset();
    }
    return *failure_;
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Parser> parser_;
  Clock::time_point deadline_;
  bool reusable_;
  std::unique_ptr<GzipInflater> gzip_;
  std::unique_ptr<char[]> compressed_;  // raw gzip bytes waiting to be inflated
  std::optional<Error> failure_;  // the first failure, repeated on every later read
  bool closed_ = false;
  bool finished_ = false;
  bool endedByEof_ = false;
};

// ---------------------------------------------------------------------------------------------
// One request on the wire

struct Target {
  std::string hostname;  // without brackets
  std::string port;
  std::string key;
  bool tls = false;
  bool hostIsAddress = false;
};

// Bodies up to this size go out in the same buffer as the header; a larger one is sent from
// the caller's string, without a copy.
constexpr std::size_t kInlineBody = 64 * 1024;

struct Wire {
  std::string bytes;      // the header, and the body when it is small
  std::string_view body;  // a large body, sent right after `bytes`
  bool askedForGzip = false;  // we added Accept-Encoding, so we undo the encoding
  bool asksClose = false;     // the request says "Connection: close"
};

// Values go out without leading or trailing blanks and tabs.
std::string_view trimBlanks(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// The request as sent. Every field is checked before anything is sent: a control character
// in a value could smuggle a second header or request onto the connection.
Result<Wire> writeRequest(const std::string& method, const Url& url, const Headers& fields, const std::string& body,
                          const std::string& jarCookies) {
  if (!isToken(method)) return Error(ErrorKind::InvalidRequest, "invalid method " + text::quote(method));
  if (!isValidFieldValue(url.host) || url.host.find(' ') != std::string::npos) return Error(ErrorKind::InvalidRequest, "invalid Host header");
  for (const auto& [name, value] : fields.fields) {
    if (!isToken(name)) return Error(ErrorKind::RefusedHeader, "invalid header field name " + text::quote(name));
    if (!isValidFieldValue(value)) return Error(ErrorKind::RefusedHeader, "invalid header field value for " + text::quote(name));
  }
  if (!isValidFieldValue(jarCookies)) return Error(ErrorKind::RefusedHeader, "invalid header field value for \"Cookie\"");

  Wire wire;
  std::string& out = wire.bytes;
  const bool inlineBody = body.size() <= kInlineBody;
  out.reserve(256 + (inlineBody ? body.size() : 0));
  out += method;
  out += ' ';
  out += url.requestTarget();
  out += " HTTP/1.1\r\nHost: ";
  out += url.host;
  out += "\r\n";
  if (fields.find("User-Agent") == nullptr) {
    out += "User-Agent: ";
    out += version::kUserAgent;
    out += "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  const std::string* authorization = fields.find("Authorization");
  if (url.hasUser && (authorization == nullptr || authorization->empty())) {
    out += "Authorization: Basic " + base64(url.user + ":" + url.password) + "\r\n";
  }
  std::string cookie;
  for (const auto& [name, value] : fields.fields) {
    // The framing fields come from the body and the URL, never from the caller.
    if (equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
        equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Trailer")) {
      continue;
    }
    if (equalsIgnoringCase(name, "Cookie")) {
      cookie += cookie.empty() ? value : "; " + value;
      continue;
    }
    if (equalsIgnoringCase(name, "Connection") && equalsIgnoringCase(value, "close")) wire.asksClose = true;
    out += name;
    out += ": ";
    out += trimBlanks(value);  // an empty token goes out as "Authorization: Token"
    out += "\r\n";
  }
  if (!jarCookies.empty()) cookie += cookie.empty() ? jarCookies : "; " + jarCookies;
  if (!cookie.empty()) out += "Cookie: " + cookie + "\r\n";
  if (fields.find("Accept-Encoding") == nullptr) {
    out += "Accept-Encoding: gzip\r\n";
    wire.askedForGzip = true;
  }
  out += "\r\n";
  if (inlineBody) {
    out += body;
  } else {
    wire.body = body;
  }
  return wire;
}

// The start of the data cannot begin an HTTP/1.x status line.
bool looksLikeHttp(std::string_view data) {
  const std::string_view prefix = "HTTP/";
  const std::size_t n = std::min(prefix.size(), data.size());
  return data.substr(0, n) == prefix.substr(0, n);
}

std::string malformedResponse(std::string_view data) {
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return "malformed HTTP response " + text::quote(line);
}

// The length of the head up to and including the empty line that ends it, or npos while it
// is incomplete. Lines end in CRLF or in a bare LF; the search starts at `from`.
std::size_t headEnd(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find('\n', from); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

// The head with every bare LF made CRLF, as the parser wants it. A bare CR stays, and the
// parser refuses it.
std::string withCrlf(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

struct Head {
  std::unique_ptr<Parser> parser;
  int status = 0;
  std::string statusText;
};

class Session {
 public:
  Session(std::shared_ptr<Core> core, CookieJar& jar) : core_(std::move(core)), jar_(jar) {}

  Result<Response> roundTrip(const std::string& method, const Url& url, const Headers& fields,
                             const std::string& body, Clock::time_point deadline) {
    if (url.scheme != "http" && url.scheme != "https") {
      return Error(ErrorKind::UnsupportedScheme, "unsupported protocol scheme " + text::quote(url.scheme));
    }
    if (url.host.empty()) return Error(ErrorKind::InvalidRequest, "http: no Host in request URL");
    Target target;
    target.tls = url.scheme == "https";
    target.hostname = url.hostname();
    target.port = url.port().empty() ? defaultPort(url.scheme) : url.port();
    // The URL parser checks the port for digits only; a larger number must not wrap around to
    // another port, and nothing is connected or sent.
    if (!isPortNumber(target.port)) return Error(ErrorKind::InvalidPort, "invalid port " + text::quote(target.port));
    target.key = url.scheme + "://" + lowered(target.hostname) + ":" + target.port;
    ResolvedAddress ignored;
    target.hostIsAddress = literalAddress(target.hostname, target.port, ignored);

    Result<Wire> wire = writeRequest(method, url, fields, body, jar_.cookieHeader(url, std::chrono::system_clock::now()));
    if (!wire.ok()) return wire.takeError();
    const bool head = method == "HEAD";

    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Connection> conn = attempt == 0 ? core_->takeIdle(target.key) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        Result<std::unique_ptr<Connection>> fresh = connect(target, deadline);
        if (!fresh.ok()) return fresh.takeError();
        conn = std::move(fresh.value());
      }

      const OpState written = core_->run(deadline, conn->lowest(), [&](OpHandler handler) {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire->bytes), asio::buffer(wire->body)};
        conn->withStream([&](auto& stream) { asio::async_write(stream, buffers, std::move(handler)); });
      });
      if (written.ec) {
        conn->close();
        if (written.timedOut()) return Error(ErrorKind::HeaderTimeout, kHeaderTimeout);
        // The server dropped the idle connection, and not one byte of the request reached
        // it: once more on a new one. After a byte went out, the server may have acted on
        // the request, and only the caller may decide to send it again.
        if (reused && written.bytes == 0) continue;
        return Error(ErrorKind::Connection, "write: " + errorText(written.ec));
      }

      Result<Head> head_ = readHead(*conn, head, deadline);
      if (!head_.ok()) {
        conn->close();
        return head_.takeError();
      }
      return makeResponse(std::move(conn), std::move(head_.value()), *wire, deadline);
    }
    return Error(ErrorKind::Connection, "server closed the connection before answering");
  }

 private:
  Result<std::unique_ptr<Connection>> connect(const Target& target, Clock::time_point deadline) {
    const LookupResult found = lookupHost(target.hostname, target.port, deadline);
    if (found.outcome == LookupResult::Outcome::TimedOut) return Error(ErrorKind::HeaderTimeout, kHeaderTimeout);
    if (found.outcome == LookupResult::Outcome::Failed) return Error(ErrorKind::Lookup, found.reason);

    auto conn = std::make_unique<Connection>(core_->ioc);
    conn->key = target.key;
    std::string firstFailure;
    bool connected = false;
    for (const ResolvedAddress& address : found.addresses) {
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), &address.storage, address.length);
      endpoint.resize(address.length);
      ErrorCode ec;
      conn->socket.open(endpoint.protocol(), ec);
      if (ec) {
        if (firstFailure.empty()) firstFailure = "socket: " + errorText(ec);
        continue;
      }
      const OpState op = core_->run(deadline, conn->socket, [&](OpHandler handler) {
        conn->socket.async_connect(endpoint, std::move(handler));
      });
      if (op.timedOut()) {
        conn->close();
        return Error(ErrorKind::HeaderTimeout, kHeaderTimeout);
      }
      if (!op.ec) {
        connected = true;
        break;
      }
      if (firstFailure.empty()) firstFailure = "connect " + endpointText(endpoint) + ": " + errorText(op.ec);
      conn->socket.close(ec);
    }
    if (!connected) {
      if (firstFailure.empty()) return Error(ErrorKind::Lookup, "lookup " + target.hostname + ": no such host");
      return Error(ErrorKind::Connection, firstFailure);
    }
    ErrorCode ignored;
    conn->socket.set_option(tcp::no_delay(true), ignored);
    if (!target.tls) return conn;

    const bool verify = !core_->options.skipVerify;
    if (const std::string unavailable = loadOpenSsl(); !unavailable.empty()) {
      conn->close();
      return Error(ErrorKind::Tls, "tls: " + unavailable);
    }
    asio::ssl::context* context = core_->tls();
    if (context == nullptr) {
      conn->close();
      return Error(ErrorKind::Tls, "tls: " + takeOpenSslError("cannot create a TLS context"));
    }
    conn->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(conn->socket), *context);
    SSL* ssl = conn->tls->native_handle();
    if (!prepareClientSession(ssl, target.hostname, target.hostIsAddress, verify, &conn->verifyErrors)) {
      conn->close();
      return Error(ErrorKind::Tls, "tls: " + takeOpenSslError("cannot prepare the session"));
    }
    const OpState shook = core_->run(deadline, conn->lowest(), [&](OpHandler handler) {
      conn->tls->async_handshake(asio::ssl::stream_base::client, std::move(handler));
    });
    if (shook.ec) {
      conn->close();
      if (shook.timedOut()) return Error(ErrorKind::HeaderTimeout, kHeaderTimeout);
      ERR_clear_error();
      return Error(ErrorKind::Tls, "tls: handshake failed: " + errorText(shook.ec));
    }
    if (verify) {
      // Judged now, before a single byte of the request (and of its secrets) goes out.
      std::optional<Error> failure =
          verificationFailure(ssl, conn->verifyErrors, target.hostname, target.hostIsAddress);
      if (failure) {
        conn->close();
        return Error(failure->kind, "tls: failed to verify certificate: " + failure->text);
      }
    }
    return conn;
  }

  // Reads up to the end of a final (non-1xx) response header and parses it.
  Result<Head> readHead(Connection& conn, bool headRequest, Clock::time_point deadline) {
    for (;;) {
      beast::flat_buffer& buffer = conn.buffer;
      std::size_t scanned = 0;
      std::size_t headerLength = 0;
      for (;;) {
        const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        headerLength = headEnd(data, scanned >= 3 ? scanned - 3 : 0);
        if (headerLength != std::string_view::npos) break;
        if (data.size() > kHeaderLimit) {
          return Error(ErrorKind::AnswerTooLarge, "server response headers exceeded " + std::to_string(kHeaderLimit) + " bytes; aborted");
        }
        if (!looksLikeHttp(data)) return Error(ErrorKind::MalformedAnswer, malformedResponse(data));
        scanned = data.size();
        const bool hadNothing = data.empty();
        auto space = buffer.prepare(kReadChunk);
        const OpState op = core_->run(deadline, conn.lowest(), [&](OpHandler handler) {
          conn.withStream([&](auto& stream) { stream.async_read_some(space, std::move(handler)); });
        });
        if (op.timedOut()) return Error(ErrorKind::HeaderTimeout, kHeaderTimeout);
        if (op.ec) {
          if (hadNothing && isEof(op.ec)) return Error(ErrorKind::Connection, "server closed the connection before answering");
          if (isEof(op.ec)) return Error(ErrorKind::Connection, "unexpected EOF");
          return Error(ErrorKind::Connection, "read: " + errorText(op.ec));
        }
        buffer.commit(op.bytes);
      }
      if (headerLength > kHeaderLimit) {
        return Error(ErrorKind::AnswerTooLarge, "server response headers exceeded " + std::to_string(kHeaderLimit) + " bytes; aborted");
      }

      std::string header = withCrlf({static_cast<const char*>(buffer.data().data()), headerLength});
      buffer.consume(headerLength);
      const std::size_t lineEnd = header.find("\r\n");
      // "HTTP/1.1 200" without a reason phrase is fine; the parser wants the blank after it.
      if (lineEnd == 12 && header.compare(0, 5, "HTTP/") == 0) header.insert(12, " ");
      const std::string line = header.substr(0, header.find("\r\n"));

      auto parser = std::make_unique<Parser>();
      parser->header_limit(static_cast<std::uint32_t>(header.size() + 16));
      // Bodies are streamed, so there is no limit; Beast 1.74 reads "none" as zero for
      // bodies with a Content-Length, hence the largest value instead.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (headRequest) parser->skip(true);
      ErrorCode ec;
      parser->put(asio::buffer(header), ec);
      if (ec == bhttp::error::bad_version || ec == bhttp::error::bad_status || ec == bhttp::error::bad_reason ||
          ec == bhttp::error::bad_line_ending) {
        return Error(ErrorKind::MalformedAnswer, malformedResponse(line));
      }
      if (ec || !parser->is_header_done()) {
        return Error(ErrorKind::MalformedAnswer, "malformed HTTP response header: " + (ec ? ec.message() : std::string("incomplete")));
      }
      const int status = static_cast<int>(parser->get().result_int());
      if (status >= 100 && status < 200 && status != 101) continue;  // informational: the answer follows

      Head result;
      result.status = status;
      result.statusText = std::to_string(status);
      if (line.size() > 13) result.statusText += " " + line.substr(13);
      result.parser = std::move(parser);
      return result;
    }
  }

  Response makeResponse(std::unique_ptr<Connection> conn, Head head, const Wire& wire, Clock::time_point deadline) {
    Response response;
    response.status = head.status;
    response.statusText = std::move(head.statusText);
    for (const auto& field : head.parser->get()) {
      response.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    const std::string* encoding = response.headers.find("Content-Encoding");
    const bool gzip = wire.askedForGzip && encoding != nullptr && equalsIgnoringCase(*encoding, "gzip");
    if (gzip) {
      response.headers.remove("Content-Encoding");
      response.headers.remove("Content-Length");
    }
    const bool reusable = head.parser->get().keep_alive() && !wire.asksClose && head.status != 101;
    response.body = std::make_unique<StreamedBody>(core_, std::move(conn), std::move(head.parser), deadline, gzip,
                                                   reusable);
    return response;
  }

  std::shared_ptr<Core> core_;
  CookieJar& jar_;
};

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads a little of a redirect's body so that a short one leaves its connection reusable.
void drainRedirect(Response& response) {
  const std::string* length = response.headers.find("Content-Length");
  bool small = true;
  if (length != nullptr) {
    try {
      small = std::stoull(*length) <= kRedirectDrain;
    } catch (const std::exception&) {
      small = true;
    }
  }
  if (small) {
    char scratch[kRedirectDrain];
    std::size_t total = 0;
    while (total < kRedirectDrain) {
      Result<std::size_t> got = response.body->read(scratch, kRedirectDrain - total);
      if (!got.ok() || *got == 0) break;
      total += *got;
    }
  }
  response.body->close();
}

}  // namespace

struct HttpClient::Impl {
  Impl(TransportOptions o, CookieJar& j) : options(o), jar(j) {}

  Result<Response> exchange(const Request& request, Replay replay);

  TransportOptions options;
  CookieJar& jar;
  std::shared_ptr<Core> core;  // made by the first exchange
};

Result<Response> HttpClient::Impl::exchange(const Request& request, Replay replay) {
  const Clock::time_point deadline = Clock::now() + options.timeout;
  const std::string firstMethod = request.method.empty() ? "GET" : request.method;
  const std::string label = displayMethod(firstMethod);
  auto failure = [&label](const std::string& url, const Error& reason) {
    return Error(reason.kind, label + " " + text::quote(url) + ": " + reason.text);
  };

  Url url = request.url;
  std::string method = firstMethod;
  const std::string noBody;
  const std::string* body = &request.body;  // the caller's, until a redirect drops it
  Headers carried = request.headers;  // the first request's fields, as every hop repeats them
  std::optional<std::string> referer;
  try {
    if (!core) core = std::make_shared<Core>(options);
    Session session(core, jar);
    for (int count = 1;; ++count) {
      Headers fields = carried;
      if (referer) fields.set("Referer", *referer);
      Result<Response> answered = session.roundTrip(method, url, fields, *body, deadline);
      if (!answered.ok()) return failure(url.redacted(), answered.error());
      Response response = std::move(answered.value());
      const std::vector<std::string> setCookies = response.headers.all("Set-Cookie");
      if (!setCookies.empty() && !jar.store(url, setCookies, std::chrono::system_clock::now(), deadline)) {
        return failure(url.redacted(), Error(ErrorKind::HeaderTimeout, kHeaderTimeout));  // storing counts against the limit as reading does
      }

      const int status = response.status;
      if (!isFollowedRedirect(status)) return response;
      // A 307/308 must repeat the body; when the caller cannot send it twice, the answer is
      // the caller's to handle.
      if ((status == 307 || status == 308) && replay == Replay::Forbidden) return response;
      const std::string* location = response.headers.find("Location");
      if (location == nullptr || location->empty()) return response;

      Result<Url> reference = http::parse(*location);
      if (!reference.ok()) {
        response.body->close();
        return failure(url.redacted(), Error(ErrorKind::MalformedAnswer, "failed to parse Location header " +
                                                                              text::quote(*location) + ": " +
                                                                              reference.error().text));
      }
      const Url next = resolveReference(url, *reference);
      drainRedirect(response);
      if (count >= kMaxRequests) {
        return failure(reference->redacted(),
                       Error(ErrorKind::RedirectLimit, "stopped after " + std::to_string(kMaxRequests) + " redirects"));
      }

      if (status == 301 || status == 302 || status == 303) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body = &noBody;  // every field of the first request goes along; only the body goes
      }
      if (!sameOrSubdomain(next, url)) {
        // Once dropped, they stay dropped for the rest of the chain.
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) carried.remove(name);
      }
      if (url.scheme == "https" && next.scheme == "http") {
        referer.reset();
      } else {
        referer = withoutUserInfo(url);
      }
      url = next;
    }
  } catch (const std::exception& e) {
    return failure(url.redacted(), Error(e.what()));
  }
}

HttpClient::HttpClient(TransportOptions options, CookieJar& cookies)
    : impl_(std::make_unique<Impl>(options, cookies)) {}

HttpClient::~HttpClient() {
  if (impl_->core) impl_->core->closeIdle();
}

Result<Response> HttpClient::exchange(const Request& request, Replay replay) { return impl_->exchange(request, replay); }

void HttpClient::closeIdleConnections() {
  if (impl_->core) impl_->core->closeIdle();
}

}  // namespace http
