#pragma once
// One accepted connection of the stand-in, plain or TLS: its requests in turn, each head and
// body read under a deadline and within the byte budget, each answer written after the
// rehearsal delay, and a last answer followed by a short drain before the close.

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "byte_budget.h"
#include "handlers.h"
#include "stub_server.h"

namespace quillo::stub {

// What every connection shares; it outlives them all.
struct ConnectionShared {
  const ServerOptions& options;
  Handlers& handlers;
  ByteBudget budget;
  boost::asio::ssl::context* tls = nullptr;  // set for HTTPS
  std::function<void()> onEnd;  // called as each connection ends
};

// Serves `socket` until the peer leaves, a deadline passes or a last answer is written.
void serveConnection(ConnectionShared& shared, boost::asio::ip::tcp::socket socket);

}  // namespace quillo::stub
