#pragma once
// The stand-in's serving thread: one io_context with an acceptor per listening socket, the
// connection cap (beyond it new connections wait in the listening queue, and those in progress
// go on), the budget of request bytes held across connections, and the stop signal.

#include <memory>

#include "base/error.h"
#include "handlers.h"
#include "listeners.h"
#include "stub_server.h"

namespace quillo::stub {

class Serving {
 public:
  // `listeners` gives up its sockets and TLS context to the acceptors.
  Serving(const ServerOptions& options, Listeners& listeners, Handlers& handlers);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Makes the stop signal.
  Status open();
  // Serves until requestStop(); an error only when serving itself fails.
  Status run();
  // Safe from another thread and from a signal handler.
  void requestStop() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::stub
