/*
 * Runs a scripted HTTP/1.1 server inside the test process: one thread accepts connections and
 * starts a further thread for each. A connection thread loops through readRequest, record and
 * answer, with the reply taken from the queue or else from the handler. The mutex guards the
 * queue, the handler, the recorded requests and the counters; the condition variable announces new
 * requests, finished connections and shutdown. Blocking socket calls and the handler run without
 * the mutex. Shutdown sets the stop flag first, then wakes the accept thread through a pipe and
 * the connection threads by shutting their sockets, and only then joins them.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/text.h"
#include "reason_phrases.h"

using namespace quillo;

namespace quillo::testsupport {
namespace {

namespace http = boost::beast::http;

bool sameName(std::string_view a, std::string_view b) { return text::equalsIgnoringCase(a, b); }

bool hasField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

// Rebuilds a standard view from Beast's own view type without copying, so the result lives only as
// long as the parsed message.
std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string reasonPhraseOrStatus(int status) {
  const std::string_view phrase = stub::reasonPhrase(status);
  return phrase.empty() ? "Status" : std::string(phrase);
}

// Each piece is preceded by its length in hexadecimal. With chunkSize 7, a body of 10 bytes
// becomes "7\r\n", seven bytes, "\r\n3\r\n", three bytes, "\r\n" and the closing "0\r\n\r\n". An
// empty body gives the closing chunk alone.
std::string chunkedEncode(std::string_view body, std::size_t chunkSize) {
  // With a step of 0 the loop below would never advance.
  if (chunkSize == 0) chunkSize = 1;
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string_view piece = body.substr(at, chunkSize);
    std::string size;
    // Digits come out lowest first, so each goes in at the front: 26 gives "a", then "1a". A piece
    // is never empty here, so there is at least one digit.
    for (std::size_t n = piece.size(); n > 0; n /= 16) size.insert(size.begin(), text::kLowerHexDigits[n % 16]);
    out += size + "\r\n";
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace

// An absent field and a field with an empty value both give ""; has() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& f : headers) {
    if (sameName(f.first, name)) return f.second;
  }
  return {};
}

bool RecordedRequest::has(std::string_view name) const { return hasField(headers, name); }

// One entry for each matching field, in the order received; a value that holds a comma-separated
// list is not split.
std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : headers) {
    if (sameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(contentType));
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// With `raw` set, answer() sends these bytes and ends the connection without looking at the
// status, headers, body or delays.
Reply Reply::rawBytes(std::string bytes) {
  Reply reply;
  reply.raw = std::move(bytes);
  return reply;
}

// The filler is multiplied into a block of at least 64 KiB, which answer() sends over and over: 10
// bytes of filler become 65540. An empty filler could never reach that size, so it is left out and
// the answer ends after the prefix.
Reply Reply::endless(std::string prefix, std::string filler) {
  Reply reply = rawBytes(std::move(prefix));
  while (!filler.empty() && reply.rawRepeated.size() < 64 * 1024) reply.rawRepeated += filler;  // few writes
  return reply;
}

// Appends and never replaces, so calling it twice with one name sends two fields; setCookie relies
// on this.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::setCookie(std::string value) { return header("Set-Cookie", std::move(value)); }

std::string gzipCompress(std::string_view data, const std::function<void(z_stream&)>& setUp) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Must stay between deflateInit2 and the first deflate call, the only time when deflateSetHeader
  // is accepted.
  if (setUp) setUp(zs);
  // In pieces: deflateBound does not count a header's optional fields.
  std::string out;
  std::string piece(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // All the input is present, so every call asks to finish. Z_OK means that the output piece
  // filled up and more is to come; Z_STREAM_END means that the trailer is written. Each round
  // keeps only the part of the piece that was filled.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    rc = deflate(&zs, Z_FINISH);
    out.append(piece.data(), piece.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// One accepted connection. `fd` is shut down by the server's destructor to wake a blocked read.
struct TestServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int id = 0;

  // SSL_set_fd leaves the descriptor's ownership here, so it is closed separately, after the TLS
  // object that uses it. After closeNow() `fd` is -1 and is not closed a second time.
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Some bytes, or 0 at the end of the stream or on any error.
  std::size_t receive(char* buffer, std::size_t size) {
    if (ssl != nullptr) {
      const int n = SSL_read(ssl, buffer, static_cast<int>(size));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  // Ends the connection: with close_notify first when `notify` and the connection is TLS.
  void hangUp(bool notify) {
    // A single SSL_shutdown call sends close_notify without waiting for the client's. The
    // descriptor itself stays open until the Conn is destroyed.
    if (notify && ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_RDWR);
  }
  // Straight onto the socket, below any TLS.
  bool sendRaw(std::string_view data) {
    while (!data.empty()) {
      // A client that has gone gives an error here instead of SIGPIPE. The kernel may take only
      // part of the data, so the loop goes on with the rest.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Over TLS the loop repeats until all is written; a plain connection hands everything to
  // sendRaw. Empty data counts as sent, which also keeps SSL_write from being called with a length
  // of zero.
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      return sendRaw(data);
    }
    return true;
  }
};

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) { start(std::nullopt); }

TestServer::TestServer(TlsIdentity identity, Handler handler) : handler_(std::move(handler)) {
  start(std::move(identity));
}

// Does the work of both constructors. The accept thread starts last because it reads the listening
// socket, the pipe and the TLS context without the mutex.
void TestServer::start(std::optional<TlsIdentity> identity) {
  if (identity) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    BIO* certs = BIO_new_mem_buf(identity->certificatePem.data(), static_cast<int>(identity->certificatePem.size()));
    X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    // The context takes its own reference to the leaf, so this one can be released right after.
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    // The remaining certificates form the chain, read until no further one is found. An added
    // certificate belongs to the context and is therefore not freed here.
    while (ok) {
      X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
      if (extra == nullptr) break;
      ok = SSL_CTX_add0_chain_cert(ctx, extra) == 1;
    }
    BIO_free(certs);
    BIO* keyBio = BIO_new_mem_buf(identity->privateKeyPem.data(), static_cast<int>(identity->privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    // Comes after the leaf was loaded, so OpenSSL also rejects a key that does not belong to that
    // certificate.
    ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    // Reading past the last certificate leaves an error in this thread's OpenSSL queue even on
    // success; left there, it could confuse a later TLS call on the thread.
    ERR_clear_error();
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("test server: unusable certificate or key");
    }
    // From here on a non-null context is what marks the server as TLS, for url() and for
    // serveRequests().
    tlsContext_ = ctx;
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error(std::string("test server: bind/listen failed: ") + std::strerror(errno));
  }
  // Port 0 let the kernel choose a free port at bind; this reads the choice back.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  // The accept thread polls the reading end next to the listening socket, so a byte written by the
  // destructor ends its unlimited wait.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise a waiter that had just tested
    // it and was about to sleep could miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const char byte = 'x';
  [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_, &byte, 1);
  // Once this thread has ended, conns_ and threads_ no longer grow, so the steps below see every
  // connection.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    // closeNow() closes a socket and sets it to -1 under the same mutex, so shutdown cannot hit a
    // descriptor number that has since been reused.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& conn : conns_) {
      if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
  // Joined without the mutex, because serve() needs it to count its connection as finished;
  // holding it here would deadlock.
  for (auto& thread : threads_) thread.join();
  conns_.clear();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  if (tlsContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

void TestServer::enqueue(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(reply));
}

void TestServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::string TestServer::url(std::string_view path) const {
  return std::string(tlsContext_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::string TestServer::localhostUrl(std::string_view path) const {
  return std::string(tlsContext_ != nullptr ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         std::string(path);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t TestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

int TestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int TestServer::handshakeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

std::size_t TestServer::bytesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesReceived_;
}

bool TestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// With no connection accepted yet the counts are equal, 0 and 0, and this returns true at once.
bool TestServer::waitUntilConnectionsEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_ == connections_; });
}

// True when the whole time has passed, false when shutdown cut it short.
bool TestServer::sleepUnlessStopping(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, wait, [&] { return stopping_.load(); });
}

// Looks only at the front of the queue, so an early reply behind an ordinary one waits its turn.
// The handler is not asked here.
std::optional<Reply> TestServer::takeEarlyReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty() || !queue_.front().beforeBody) return std::nullopt;
  Reply reply = std::move(queue_.front());
  queue_.pop_front();
  return reply;
}

// The handler is copied and then called without the mutex, so it may itself call enqueue() or
// requests() without deadlock. Connections run in parallel, so it can be called from several
// threads at once.
Reply TestServer::nextReply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
      Reply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    handler = handler_;
  }
  if (handler) return handler(request);
  return Reply::text(404, "not found\n");
}

void TestServer::acceptLoop() {
  // Writing to a client that went away must fail the write, not kill the test process; the
  // connection threads inherit this mask.
  sigset_t pipeSignal;
  // The MSG_NOSIGNAL in sendRaw does not cover writes that OpenSSL makes, so TLS connections
  // depend on this mask.
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without Nagle's delay a header section sent ahead of its body leaves at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // The stop flag is tested and the connection registered under one lock, so a connection is
    // either seen by the destructor or never started.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    conn->id = ++connections_;
    // This reference keeps the Conn alive after its thread ends, until the server is destroyed.
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

// Every way out of serveRequests passes through here, which lets finished_ catch up with
// connections_.
void TestServer::serve(std::shared_ptr<Conn> conn) {
  serveRequests(*conn);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
  }
  changed_.notify_all();
}

void TestServer::serveRequests(Conn& conn) {
  if (tlsContext_ != nullptr && !acceptTls(conn)) return;
  // Keeps bytes that arrived beyond the end of one request, so that pipelined requests are
  // answered in turn.
  std::string input;
  bool dropAfterHead = false;  // the last answer asked to drop the next request after its head
  while (!stopping_) {
    RecordedRequest request;
    std::optional<Reply> early;  // an answer that does not wait for the body
    if (!readRequest(conn, input, dropAfterHead, request, early)) return;
    // Recorded before the answer goes out: a client that has its answer can count on the request
    // being in requests().
    record(request);
    if (dropAfterHead) return reset(conn);
    const Reply reply = early ? std::move(*early) : nextReply(request);
    dropAfterHead = reply.dropNextRequestAfterHead;
    if (!answer(conn, request, reply)) return;
  }
  conn.hangUp(false);
}

// A failed handshake leaves the connection counted in connections_ but not in handshakes_.
bool TestServer::acceptTls(Conn& conn) {
  conn.ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
  SSL_set_fd(conn.ssl, conn.fd);
  if (SSL_accept(conn.ssl) != 1) {
    ERR_clear_error();
    ::shutdown(conn.fd, SHUT_RDWR);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++handshakes_;
  return true;
}

bool TestServer::receiveMore(Conn& conn, std::string& input) {
  char buffer[16 * 1024];
  const std::size_t n = conn.receive(buffer, sizeof buffer);
  if (n == 0) return false;
  input.append(buffer, n);
  // Taken only after the blocking read; held during it, the mutex would stall the other
  // connections and the destructor.
  std::lock_guard<std::mutex> lock(mutex_);
  bytesReceived_ += n;
  return true;
}

bool TestServer::readRequest(Conn& conn, std::string& input, bool headOnly, RecordedRequest& request,
                             std::optional<Reply>& early) {
  const auto refuse = [&] {
    conn.sendAll("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    conn.hangUp(false);
    return false;
  };
  // Through Beast's parser, without limits of its own: what the client sends is for the test
  // to judge.
  http::request_parser<http::string_body> parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  // Not boost::none: Boost 1.74 compares a Content-Length with the unset limit as exceeding it.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Lets one put() call go on from the header section into the body instead of stopping between
  // them.
  parser.eager(true);
  // The first byte is tested once for each request, since later input may be body bytes of any
  // value.
  bool looked = false;
  for (;;) {
    if (!input.empty() && !looked) {
      // Not HTTP at all (a TLS handshake, say): answer as a plain server would, at once.
      if (!(input[0] >= 'A' && input[0] <= 'Z')) return refuse();
      looked = true;
    }
    if (!input.empty()) {
      boost::system::error_code ec;
      // put() returns how many bytes it used. The rest, an unfinished line or the start of the
      // next request, stays in `input`; need_more then only means reading on.
      input.erase(0, parser.put(boost::asio::buffer(input.data(), input.size()), ec));
      if (!ec && parser.is_done()) break;
      if (ec && ec != http::error::need_more) return refuse();
      // Tested before takeEarlyReply(), so a request that is to be dropped does not use up a
      // queued reply.
      if (headOnly && parser.is_header_done()) break;
      if (parser.is_header_done() && (early = takeEarlyReply())) break;
    }
    // A request cut off before its end is given up here and never recorded.
    if (!receiveMore(conn, input)) {
      conn.hangUp(false);
      return false;
    }
  }
  const auto& message = parser.get();
  request.connection = conn.id;
  request.method = std::string(view(message.method_string()));
  request.target = std::string(view(message.target()));
  // Beast holds the version as one number: 11 gives "HTTP/1.1".
  request.version = "HTTP/" + std::to_string(message.version() / 10) + "." + std::to_string(message.version() % 10);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(view(field.name_string())), std::string(view(field.value())));
  }
  request.body = message.body();
  return true;
}

void TestServer::record(RecordedRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void TestServer::closeNow(Conn& conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(conn.fd);
  conn.fd = -1;
}

void TestServer::reset(Conn& conn) {
  const linger abort{1, 0};
  ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  closeNow(conn);  // with a zero linger time this sends RST
}

namespace {

// The status line and header section of a scripted answer, with the framing fields it asks for.
std::string answerHead(const Reply& reply, std::size_t bodySize) {
  const bool informational = reply.status >= 100 && reply.status < 200;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason ? *reply.reason : reasonPhraseOrStatus(reply.status)) + "\r\n";
  // Starts from the script's own fields. Content-Encoding, Content-Length and Connection are added
  // only where the script has not set them, so a test can send a deliberately wrong length.
  Fields fields = reply.headers;
  if (reply.gzip && !hasField(fields, "Content-Encoding")) fields.emplace_back("Content-Encoding", "gzip");
  if (reply.chunked) {
    fields.emplace_back("Transfer-Encoding", "chunked");
  } else if (!reply.noContentLength && !hasField(fields, "Content-Length") && !informational && reply.status != 204) {
    // The size is that after compression, and it is sent even for HEAD: a body "hello" gives
    // "Content-Length: 5" with no body bytes following.
    fields.emplace_back("Content-Length", std::to_string(bodySize));
  }
  if (reply.closeConnection && !hasField(fields, "Connection")) fields.emplace_back("Connection", "close");
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// The body bytes as sent: compressed and chunked as the reply asks, none where there is none.
std::string answerBody(const RecordedRequest& request, const Reply& reply, const std::string& body) {
  // Bytes sent after such an answer would be taken by the client for the start of the next one.
  // With chunked, even the closing chunk is left out.
  const bool bodyless = request.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                        (reply.status >= 100 && reply.status < 200);
  if (bodyless) return {};
  return reply.chunked ? chunkedEncode(body, reply.chunkSize) : body;
}

}  // namespace

bool TestServer::answer(Conn& conn, const RecordedRequest& request, const Reply& reply) {
  const auto end = [&](bool notify) {
    conn.hangUp(notify);
    return false;
  };
  if (reply.raw) {
    // `raw` outranks the other ways to misbehave, which are then tried in order: close, reset,
    // silence.
    bool open = reply.rawBelowTls ? conn.sendRaw(*reply.raw) : conn.sendAll(*reply.raw);
    while (open && !reply.rawRepeated.empty() && !stopping_) open = conn.sendAll(reply.rawRepeated);
    return end(false);
  }
  if (reply.closeAfterRequest) return end(false);
  if (reply.resetAfterRequest) {
    reset(conn);
    return false;
  }
  if (reply.neverAnswer) {
    sleepUnlessStopping(std::chrono::hours(1));
    return end(false);
  }
  if (reply.delayBeforeHeaders.count() > 0 && !sleepUnlessStopping(reply.delayBeforeHeaders)) return end(false);

  const std::string encoded = reply.gzip ? gzipCompress(reply.body) : reply.body;
  std::string out = answerHead(reply, encoded.size());
  const std::string body = answerBody(request, reply, encoded);
  // The header section goes out alone and `out` is emptied, so the sends below carry only the
  // body.
  if (reply.delayBeforeBody.count() > 0) {
    if (!conn.sendAll(out)) return end(false);
    out.clear();
    if (!sleepUnlessStopping(reply.delayBeforeBody)) return end(false);
  }
  if (reply.closeAfterBodyBytes) {
    // Held back and sent with the end of the connection, so that a client which has read
    // these bytes finds the connection closed at once.
    const int cork = 1;
    ::setsockopt(conn.fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    // The header section still announces the full length: 10 bytes of body cut at 4 send
    // "Content-Length: 10" and four bytes. With chunked the limit counts the framing too, so 4
    // covers "7\r\n" and one byte of data. A limit beyond the body sends all of it.
    conn.sendAll(out + body.substr(0, *reply.closeAfterBodyBytes));
    return end(false);
  }
  if (!conn.sendAll(out + body)) return end(false);
  // The connection cannot be used further: what remains of the body would be read as the next
  // request.
  if (reply.beforeBody) {
    closeNow(conn);  // the rest of the request unread
    return false;
  }
  // Without a Content-Length or chunks the close is the only sign of where the body ends.
  const bool closeAfter = reply.closeConnection || reply.noContentLength ||
                          sameName(request.header("Connection"), "close");
  if (closeAfter) return end(reply.tlsCloseNotify);
  return true;
}

}  // namespace quillo::testsupport
