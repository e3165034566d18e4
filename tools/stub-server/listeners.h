#pragma once
// The stand-in's listening sockets and its TLS context, made from the options before serving
// and then handed to the serving.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "stub_server.h"

namespace quillo::stub {

struct ListenSocket {
  int fd = -1;  // -1 once an acceptor owns it
  int family = 0;  // AF_INET or AF_INET6
  std::string url;  // "http://127.0.0.1:8042/zarn"
};

struct Listeners {
  std::vector<ListenSocket> sockets;  // IPv4 first
  // Texts about sockets that were only wished for (::1 next to 127.0.0.1) and could not be had.
  std::vector<std::string> warnings;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;  // set for HTTPS; null once the serving owns it

  Listeners() = default;
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
};

// Loads the certificate and key when `options` name them, and binds and listens on the
// address of `options` (non-blocking sockets). `options.base` is already normalised.
Status openListeners(const ServerOptions& options, Listeners& listeners);

}  // namespace quillo::stub
