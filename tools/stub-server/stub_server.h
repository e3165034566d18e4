#pragma once
// A small local stand-in for the quillo event application: a form login that hands out a
// session cookie, and an event endpoint that accepts one JSON object per request, numbers
// the accepted events 1, 2, 3 ... and reports each one as a compact JSON line.
//
// One thread serves every connection with Asio (HTTP/1.1 with keep-alive, Content-Length bodies
// only, plain TCP or TLS), each read and write under a deadline; a second thread prints the
// accepted events from a bounded queue, so that an unread standard output never stops serving.
// The serving is split into listeners (sockets, TLS context), serving (the acceptors and the
// connection cap), connection (one client's requests in turn), wire (request heads through
// Beast's parser, answers as bytes), handlers (login, sessions, events) and event_writer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::stub {

// Steps of the serving that tests wait on instead of the clock.
enum class Step {
  connectionAccepted,  // a connection took a slot
  connectionEnded,     // and gave it back
  headStarted,         // the first bytes of a request's head arrived
  answerHeld,          // an answer started its rehearsal delay
  answerSent,          // an answer was written whole
  eventHandedOver,     // an accepted event went to the printing
};

struct ServerOptions {
  // Literal IPv4 address, IPv6 address (without brackets) or "localhost". "localhost" listens on
  // 127.0.0.1 and also on ::1 with the same port when the machine has IPv6 loopback.
  std::string host = "localhost";
  std::uint16_t port = 8042;  // 0: an ephemeral port, see Server::port()
  std::string base = "/zarn";  // the endpoints are <base>/quillo/login and <base>/quillo/events
  std::string user = "rask";
  std::string password;  // must not be empty
  std::string token;     // empty: no "Authorization: Token ..." value is accepted
  std::string tlsCertFile;  // both set: HTTPS; both empty: plain HTTP
  std::string tlsKeyFile;
  std::size_t maxHeaderBytes = 64 * 1024;         // request line and header fields; beyond: 431
  std::size_t maxBodyBytes = 16 * 1024 * 1024;    // an event body; beyond: 413
  std::size_t maxLoginBodyBytes = 8 * 1024;       // a login form; beyond: 413
  // Request bytes held across all connections (heads being read and bodies); beyond: 503.
  std::size_t maxBufferedBytes = 32 * 1024 * 1024;
  // Connections served at once; more wait in the listening queue. Lowered to fit the limit on
  // open files.
  std::size_t maxConnections = 1024;
  // A new connection's TLS handshake and first head, and a later head from its first byte.
  std::chrono::nanoseconds headTimeout = std::chrono::seconds(2);
  // A kept-alive connection without a byte of a next request this long after an answer is closed.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(5);
  // A body must arrive within headTimeout plus one second per this many bytes.
  std::size_t minBodyBytesPerSecond = 1024 * 1024;
  // Events waiting to be printed (the one being written included); beyond either, a new event
  // gets 503.
  std::size_t maxQueuedEvents = 1024;
  std::size_t maxQueuedBytes = 16 * 1024 * 1024;
  // An event is answered 201 once its line is printed; a line still waiting after this long is
  // taken back and its event answered 503.
  std::chrono::nanoseconds printWait = std::chrono::milliseconds(500);
  // How long a stopping server waits for the line being written.
  std::chrono::nanoseconds stopWait = std::chrono::seconds(10);
  std::size_t maxSessions = 65536;                // the oldest session is forgotten beyond this
  std::size_t maxIdempotencyKeys = 100000;        // the oldest Idempotency-Key is forgotten beyond this
  // Rehearsals of a troubled application for the scripts that call the tool:
  std::uint64_t failFirst = 0;  // the first this many event posts get 503, and nothing is kept
  std::chrono::nanoseconds answerDelay{0};  // every answer waits this long; other connections do not
  bool rejectLogin = false;     // every login gets 401
  // Receives each accepted event as one compact JSON text without a line break, on the serving
  // thread, before the answer. Unset: the line and a line break are queued for `eventFd` (one
  // write each, on a thread of their own).
  std::function<void(std::string_view)> onEvent;
  int eventFd = 1;  // standard output
  // Receives a text about trouble while serving (the output of events failing), for the caller
  // to show; called on the printing thread.
  std::function<void(const std::string&)> onTrouble;
  // Sees each step of the serving, on the serving thread (for tests).
  std::function<void(Step)> onStep;
};

// The base path as the server uses it: one leading "/", no trailing "/" ("" for the root).
std::string normaliseBase(std::string_view base);

class Server {
 public:
  // Binds the listening sockets and prepares TLS; serving starts with run().
  static Result<std::unique_ptr<Server>> create(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until requestStop(), then takes back the events still waiting to be printed (none of
  // them was answered 201) and finishes the line being written; returns an error when serving
  // fails, when the output has failed, or when that line is still not written after stopWait.
  Status run();
  // Makes run() return soon. Safe from another thread and from a signal handler.
  void requestStop() noexcept;

  std::uint16_t port() const;
  // "http://127.0.0.1:8042/zarn", one per listening socket, IPv4 first.
  std::vector<std::string> urls() const;
  // Texts about listening sockets that could not be opened but were only wished for
  // (::1 next to 127.0.0.1), for the caller to show.
  const std::vector<std::string>& warnings() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::stub
