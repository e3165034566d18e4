#pragma once
// An in-process HTTP/1.1 server for tests: listens on 127.0.0.1 on an ephemeral port, plain or
// TLS, answers each request with a scripted Reply and records every request it received.
// Each connection is served on a thread of its own; the destructor stops and joins them all.
//
//   testsupport::TestServer server;
//   server.enqueue(testsupport::Reply::text(201, R"({"id":"42"})"));
//   ... send to server.url("/quillo/events") ...
//   EXPECT_EQ(server.requests().at(0).method, "POST");

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "support/waiting.h"

namespace quillo::testsupport {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/quillo/events?x=1"
  std::string version;  // "HTTP/1.1"
  Fields headers;       // in the order received
  std::string body;
  int connection = 0;   // 1 for the first connection the server accepted, 2 for the next...

  // The first value of the field (names compare without regard to case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
};

// One scripted answer. Fields left at their defaults give "HTTP/1.1 200 OK" with a
// Content-Length and an empty body.
struct Reply {
  int status = 200;
  std::optional<std::string> reason;  // the usual phrase when absent; "" sends "HTTP/1.1 200 \r\n"
  Fields headers;
  std::string body;
  bool gzip = false;             // compress the body and send "Content-Encoding: gzip"
  bool chunked = false;          // "Transfer-Encoding: chunked" in chunks of `chunkSize`
  std::size_t chunkSize = 7;
  bool noContentLength = false;  // no framing: the body ends when the connection closes
  std::chrono::milliseconds delayBeforeHeaders{0};
  std::chrono::milliseconds delayBeforeBody{0};  // after the header section has been sent
  bool neverAnswer = false;        // read the request, then keep the connection open and silent
  bool closeAfterRequest = false;  // read the request, then close without a byte of answer
  bool resetAfterRequest = false;  // read the request, then reset the connection (RST)
  // Send this much of the body, then close: the end of the connection arrives with the bytes.
  std::optional<std::size_t> closeAfterBodyBytes;
  // Send these bytes verbatim in place of the answer, then close (also the way to send 1xx
  // answers before the final one, or a malformed one).
  std::optional<std::string> raw;
  // With `raw`: these bytes after it, again and again until the client hangs up (an answer
  // that never ends).
  std::string rawRepeated;
  // Answer, then reset the connection as soon as the head of the next request on it has
  // arrived, its body unread: a request dropped during its upload. That request is recorded
  // with the part of its body that arrived.
  bool dropNextRequestAfterHead = false;
  // TLS: `raw` goes onto the socket below TLS (a record cut short, say).
  bool rawBelowTls = false;
  // Answer as soon as the request's head is in, without reading its body (the request is
  // recorded with the body bytes that had arrived).
  bool beforeBody = false;
  bool closeConnection = false;    // send "Connection: close" and close after answering
  bool tlsCloseNotify = true;      // TLS: end a closing connection with close_notify (else just close)

  static Reply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static Reply redirect(int status, std::string location);
  static Reply rawBytes(std::string bytes);
  // `prefix` verbatim, then `filler` repeated until the client goes away.
  static Reply endless(std::string prefix, std::string filler);

  Reply& header(std::string name, std::string value);
  Reply& setCookie(std::string value);  // one "Set-Cookie" field
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A certificate chain (leaf first) and its private key, both PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

class TestServer {
 public:
  // Plain HTTP. Answers come from the queue first, then from the handler; with neither, 404.
  explicit TestServer(Handler handler = {});
  // HTTPS with the given identity.
  explicit TestServer(TlsIdentity identity, Handler handler = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void enqueue(Reply reply);
  void setHandler(Handler handler);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string url(std::string_view path = "/") const;
  // The same with "localhost" for the host.
  std::string localhostUrl(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  int connectionCount() const;        // connections accepted (TCP)
  int handshakeCount() const;         // TLS handshakes completed
  std::size_t bytesReceived() const;  // request bytes received (after TLS decryption), all connections
  // Waits until at least `count` requests were recorded; false on timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = kEventWait) const;
  // Waits until every accepted connection has ended (the client closed it, or the script did),
  // so that counts such as bytesReceived() are final; false on timeout.
  bool waitUntilConnectionsEnd(std::chrono::milliseconds timeout = kEventWait) const;

 private:
  struct Conn;
  void start(std::optional<TlsIdentity> identity);
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  // One connection's requests in turn, each read, recorded and answered by the steps below.
  void serveRequests(Conn& conn);
  bool acceptTls(Conn& conn);  // false: the handshake failed and the connection is shut
  bool receiveMore(Conn& conn, std::string& input);  // false at the end of the stream
  // Reads the next request from `input` and the connection: whole, or only its head when
  // `headOnly` or when a queued reply answers before the body (then in `early`). False when the
  // connection ended or was refused before a request was complete.
  bool readRequest(Conn& conn, std::string& input, bool headOnly, RecordedRequest& request,
                   std::optional<Reply>& early);
  void record(RecordedRequest request);
  // Sends `reply` to `request` as the reply's script says; false when the connection is done.
  bool answer(Conn& conn, const RecordedRequest& request, const Reply& reply);
  void closeNow(Conn& conn);  // closes the socket at once (RST when request bytes are unread)
  void reset(Conn& conn);     // sends RST
  Reply nextReply(const RecordedRequest& request);
  std::optional<Reply> takeEarlyReply();  // the next queued reply, if it answers before the body
  bool sleepUnlessStopping(std::chrono::milliseconds wait);

  Handler handler_;
  std::deque<Reply> queue_;
  void* tlsContext_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
  int finished_ = 0;  // connections whose thread is done
  int handshakes_ = 0;
  std::size_t bytesReceived_ = 0;
  std::thread acceptThread_;
};

// gzip-compresses `data` (one member). `setUp`, when given, sees the stream before any data,
// to give the member's header fields (deflateSetHeader).
std::string gzipCompress(std::string_view data, const std::function<void(z_stream&)>& setUp = {});

}  // namespace quillo::testsupport
