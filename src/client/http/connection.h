#pragma once
// Connections under the attempt's deadline: name lookup and connect, the TLS handshake with
// its checks (judged before a byte of the request is written), sending, reading, and the pool
// of one idle connection per scheme, host and port. Each operation runs under the stream's
// own expiry, set to the deadline, and the event loop is driven until that one operation
// completes.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/error.h"
#include "client/http/response_reader.h"
#include "client/http/tls_verify.h"
#include "client/http/url.h"

namespace quillo::http {

// The moment an attempt's time runs out, on the steady clock (a change of the wall clock moves
// no deadline).
using Deadline = std::chrono::steady_clock::time_point;

// Where a URL's requests go.
struct Target {
  std::string hostname;  // without brackets
  std::string port;      // the URL's, or the scheme's default
  std::string key;       // "https://host:port": the pool's slot
  bool tls = false;
  bool hostIsAddress = false;
};

// The target of an http or https URL with a host and a port from 0 to 65535.
Result<Target> targetOf(const Url& url);

// A stream whose expiry passes closes its socket: a connection whose operation ran out of
// time is closed for good and never goes back to the pool.
struct Connection {
  explicit Connection(boost::asio::io_context& ioc) : stream(ioc) {}

  using Stream = boost::beast::tcp_stream;
  using Socket = boost::asio::ip::tcp::socket;
  Stream stream;                                           // the plain stream, or moved into `tls`
  std::unique_ptr<boost::asio::ssl::stream<Stream>> tls;  // for https
  std::vector<VerifyError> verifyErrors;                   // filled during the handshake
  boost::beast::flat_buffer buffer;                        // received and not yet parsed
  std::string key;                                         // the Target's

  // The stream that carries the expiry, under TLS if any.
  Stream& timed() { return tls ? tls->next_layer() : stream; }
  Socket& lowest() { return timed().socket(); }
  void close();
};

// A send that went out, whole or in part. Whether any of it went out decides whether the
// request may be sent again elsewhere, so a write that fails after its first byte is not an
// Error of the send but its outcome.
struct Sent {
  std::size_t bytes = 0;          // how many bytes went out
  std::optional<Error> cutShort;  // the write's failure after `bytes`: "write: broken pipe"
};

// What lives as long as any exchange or body of the client: the event loop, the TLS context
// and the idle connections. Bodies hold it too, so they stay usable (and safe to destroy)
// whatever the order of destruction.
class ConnectionPool {
 public:
  explicit ConnectionPool(bool verify) : verify_(verify) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A new connection to `target`, verified when it is TLS.
  Result<std::unique_ptr<Connection>> connect(const Target& target, Deadline deadline);

  // The idle connection for `key`, unless there is none or the server has closed it.
  std::unique_ptr<Connection> takeIdle(const std::string& key);
  // Keeps `conn` for the next request to its target, in place of any other.
  void putIdle(std::unique_ptr<Connection> conn);
  void closeIdle();

  // Writes `first`, then `second`. Fails with the header time-out when the time runs out
  // (however much went out), and with a Connection error when the write fails before a byte
  // of it went out.
  Result<Sent> send(Connection& conn, std::string_view first, std::string_view second, Deadline deadline);
  // Reads what arrives next into `buffer`.
  Result<ByteSource::Pulled> receive(Connection& conn, boost::beast::flat_buffer& buffer, Deadline deadline);

 private:
  struct Op;
  template <class Start>
  Op run(Deadline deadline, Connection::Stream& stream, Start&& start);
  void runUntil(const bool& done);
  Status connectSocket(Connection& conn, const Target& target, Deadline deadline);
  Status secure(Connection& conn, const Target& target, Deadline deadline);
  Result<boost::asio::ssl::context*> tlsContext();

  bool verify_;
  boost::asio::io_context ioc_{1};
  std::unique_ptr<boost::asio::ssl::context> tlsContext_;
  std::map<std::string, std::unique_ptr<Connection>> idle_;  // one per scheme, host and port
};

// A connection's bytes as the response reader pulls them, under the deadline.
class ConnectionSource final : public ByteSource {
 public:
  ConnectionSource(ConnectionPool& pool, Connection& conn, Deadline deadline)
      : pool_(pool), conn_(conn), deadline_(deadline) {}
  Result<Pulled> more(boost::beast::flat_buffer& buffer) override { return pool_.receive(conn_, buffer, deadline_); }

 private:
  ConnectionPool& pool_;
  Connection& conn_;
  Deadline deadline_;
};

}  // namespace quillo::http
