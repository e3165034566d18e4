#include "client/http/connection.h"

#include <poll.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/integer.h"
#include "base/system_error.h"
#include "base/text.h"
#include "client/http/fault.h"
#include "client/http/resolver.h"

namespace quillo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kReadChunk = 64 * 1024;

bool isEof(const ErrorCode& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return true;
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The server closed the connection in the middle of a TLS record: OpenSSL holds part of one.
// (Asio reports every close without close_notify alike, after a whole record or not.)
bool recordCutShort(Connection& conn) { return conn.tls && SSL_has_pending(conn.tls->native_handle()) == 1; }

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

// Decimal digits with a value from 0 to 65535.
bool isPortNumber(std::string_view port) {
  return text::parseInteger(port, text::IntegerSyntax{}, 0, 65535).ok();
}

template <class Fn>
void withStream(Connection& conn, Fn&& fn) {
  if (conn.tls) {
    fn(*conn.tls);
  } else {
    fn(conn.stream);
  }
}

}  // namespace

Result<Target> targetOf(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return error(Fault::UnsupportedScheme, "unsupported protocol scheme " + text::quote(url.scheme));
  }
  if (url.host.empty()) return error(Fault::InvalidRequest, "http: no Host in request URL");
  Target target;
  target.tls = url.scheme == "https";
  target.hostname = url.hostname();
  target.port = url.portOrDefault();
  // The URL parser checks the port for digits only; a larger number must not wrap around to
  // another port, and nothing is connected or sent.
  if (!isPortNumber(target.port)) return error(Fault::InvalidPort, "invalid port " + text::quote(target.port));
  target.key = url.scheme + "://" + text::asciiLowered(target.hostname) + ":" + target.port;
  ResolvedAddress ignored;
  target.hostIsAddress = literalAddress(target.hostname, target.port, ignored);
  return target;
}

void Connection::close() { timed().close(); }

struct ConnectionPool::Op {
  bool done = false;
  ErrorCode ec;
  std::size_t bytes = 0;

  // The stream's expiry passed first; the stream has closed its socket.
  bool timedOut() const { return ec == beast::error::timeout; }
};

// Starts one asynchronous operation on `stream` (or on the TLS stream over it) under the
// stream's expiry, set to the deadline, and drives the loop until it completes. A deadline
// already past fails the same way without starting anything: an operation that completes at
// once could otherwise beat the expired timer.
template <class Start>
ConnectionPool::Op ConnectionPool::run(Deadline deadline, Connection::Stream& stream, Start&& start) {
  Op state;
  if (std::chrono::steady_clock::now() >= deadline) {
    stream.close();
    state.ec = beast::error::timeout;
    return state;
  }
  stream.expires_at(deadline);
  start([&state](ErrorCode ec, std::size_t bytes = 0) {
    state.done = true;
    state.ec = ec;
    state.bytes = bytes;
  });
  runUntil(state.done);
  return state;
}

// Runs handlers one at a time until the pending operation's own has run. The loop stops by
// itself each time it runs out of work, so a stopped loop is restarted first; the handler of
// an earlier operation's cancelled expiry may still be queued, and runs here doing nothing.
void ConnectionPool::runUntil(const bool& done) {
  if (ioc_.stopped()) ioc_.restart();
  while (!done) {
    if (ioc_.run_one() == 0) throw std::logic_error("http: the event loop stopped before the operation completed");
  }
}

Result<std::unique_ptr<Connection>> ConnectionPool::connect(const Target& target, Deadline deadline) {
  auto conn = std::make_unique<Connection>(ioc_);
  conn->key = target.key;
  if (Status connected = connectSocket(*conn, target, deadline); !connected) return connected.takeError();
  if (target.tls) {
    if (Status secured = secure(*conn, target, deadline); !secured) {
      conn->close();
      return secured.takeError();
    }
  }
  return conn;
}

// Tries the addresses of the host in turn; the first failure is the one reported.
Status ConnectionPool::connectSocket(Connection& conn, const Target& target, Deadline deadline) {
  Result<std::vector<ResolvedAddress>> found = lookupHost(target.hostname, target.port, deadline);
  if (!found) return found.takeError();
  std::string firstFailure;
  for (const ResolvedAddress& address : found.value()) {
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address.storage, address.length);
    endpoint.resize(address.length);
    ErrorCode ec;
    conn.lowest().open(endpoint.protocol(), ec);
    if (ec) {
      // No descriptor left: no other address does better, and the fault is this machine's.
      if (ec.category() == boost::system::system_category() && kindOfErrno(ec.value()) == ErrorKind::OutOfFiles) {
        return systemError("socket", ec.value());
      }
      if (firstFailure.empty()) firstFailure = "socket: " + errorText(ec);
      continue;
    }
    const Op op = run(deadline, conn.stream, [&](auto handler) { conn.stream.async_connect(endpoint, handler); });
    if (op.timedOut()) {
      conn.close();
      return headerTimeout();
    }
    if (!op.ec) {
      ErrorCode ignored;
      conn.lowest().set_option(tcp::no_delay(true), ignored);
      return {};
    }
    if (firstFailure.empty()) firstFailure = "connect " + endpointText(endpoint) + ": " + errorText(op.ec);
    conn.lowest().close(ec);
  }
  if (firstFailure.empty()) return error(Fault::Lookup, "lookup " + target.hostname + ": no such host");
  return error(Fault::Connection, firstFailure);
}

// The TLS handshake and, with verification on, the verdict on the peer.
Status ConnectionPool::secure(Connection& conn, const Target& target, Deadline deadline) {
  if (Status loaded = loadOpenSsl(); !loaded) return wrapError("tls", loaded.takeError());
  Result<asio::ssl::context*> context = tlsContext();
  if (!context) return wrapError("tls", context.takeError());
  conn.tls = std::make_unique<asio::ssl::stream<Connection::Stream>>(std::move(conn.stream), **context);
  SSL* ssl = conn.tls->native_handle();
  if (Status prepared = prepareClientSession(ssl, target.hostname, target.hostIsAddress, verify_, &conn.verifyErrors);
      !prepared) {
    return wrapError("tls", prepared.takeError());
  }
  const Op shook = run(deadline, conn.timed(), [&](auto handler) {
    conn.tls->async_handshake(asio::ssl::stream_base::client, [handler](ErrorCode ec) { handler(ec); });
  });
  if (shook.ec) {
    if (shook.timedOut()) return headerTimeout();
    ERR_clear_error();
    return error(Fault::Tls, "tls: handshake failed: " + errorText(shook.ec));
  }
  if (!verify_) return {};
  // Judged now, before a single byte of the request (and of its secrets) goes out.
  if (Status verified = verifyPeer(ssl, conn.verifyErrors, target.hostname, target.hostIsAddress); !verified) {
    return wrapError("tls: failed to verify certificate", verified.takeError());
  }
  return {};
}

// Created on the first https request only: a plain-http run never initialises TLS.
Result<asio::ssl::context*> ConnectionPool::tlsContext() {
  if (!tlsContext_) {
    Result<SSL_CTX*> made = newClientContext(verify_);
    if (!made) return made.takeError();
    tlsContext_ = std::make_unique<asio::ssl::context>(*made);
  }
  return tlsContext_.get();
}

std::unique_ptr<Connection> ConnectionPool::takeIdle(const std::string& key) {
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  std::unique_ptr<Connection> conn = std::move(found->second);
  idle_.erase(found);
  // Anything readable on an idle connection is the server's close (or bytes nobody asked
  // for): either way it cannot carry a request. A closed socket (poll skips its -1) cannot
  // either.
  pollfd probe{conn->lowest().native_handle(), POLLIN, 0};
  if (!conn->lowest().is_open() || ::poll(&probe, 1, 0) != 0) {
    conn->close();
    return nullptr;
  }
  return conn;
}

void ConnectionPool::putIdle(std::unique_ptr<Connection> conn) {
  auto& slot = idle_[conn->key];
  if (slot) slot->close();
  slot = std::move(conn);
}

void ConnectionPool::closeIdle() {
  for (auto& entry : idle_) entry.second->close();
  idle_.clear();
}

Result<Sent> ConnectionPool::send(Connection& conn, std::string_view first, std::string_view second,
                                  Deadline deadline) {
  const Op written = run(deadline, conn.timed(), [&](auto handler) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
    withStream(conn, [&](auto& stream) { asio::async_write(stream, buffers, handler); });
  });
  if (written.timedOut()) return headerTimeout();
  Sent sent;
  sent.bytes = written.bytes;
  if (!written.ec) return sent;
  Error failure = error(Fault::Connection, "write: " + errorText(written.ec));
  if (written.bytes == 0) return failure;
  sent.cutShort = std::move(failure);
  return sent;
}

Result<ByteSource::Pulled> ConnectionPool::receive(Connection& conn, boost::beast::flat_buffer& buffer,
                                                   Deadline deadline) {
  auto space = buffer.prepare(kReadChunk);
  const Op op = run(deadline, conn.timed(), [&](auto handler) {
    withStream(conn, [&](auto& stream) { stream.async_read_some(space, handler); });
  });
  if (op.timedOut()) return headerTimeout();
  if (op.ec && isEof(op.ec) && recordCutShort(conn)) {
    return error(Fault::Tls, "tls: truncated record: the server closed the connection in the middle of a TLS record");
  }
  if (op.ec && isEof(op.ec)) return ByteSource::Pulled::End;
  if (op.ec) return error(Fault::Connection, "read: " + errorText(op.ec));
  buffer.commit(op.bytes);
  return ByteSource::Pulled::Bytes;
}

}  // namespace quillo::http
