#include "stub_server.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/text.h"

#include "event_loop.h"
#include "handlers.h"
#include "listeners.h"

namespace stub {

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
  std::string out;
  out.reserve(bytes * 2);
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    out += text::kLowerHexDigits[u >> 4];
    out += text::kLowerHexDigits[u & 15];
  }
  return out;
}

// Declared in this order so that the loop, which refers to the others, goes first.
struct Server::Impl {
  ServerOptions options;
  Listeners listeners;
  std::unique_ptr<Handlers> handlers;
  std::unique_ptr<EventLoop> loop;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  ServerOptions& o = impl->options;
  o.base = normaliseBase(o.base);
  if (o.password.empty()) return Error("a password is required");
  if (o.tlsCertFile.empty() != o.tlsKeyFile.empty()) return Error("a TLS certificate and a TLS key go together");
  if (Status opened = openListeners(o, impl->listeners); !opened) return opened.takeError();
  impl->handlers = std::make_unique<Handlers>(o);
  impl->loop = std::make_unique<EventLoop>(o, impl->listeners, *impl->handlers);
  if (Status opened = impl->loop->open(); !opened) return opened.takeError();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::run() { return impl_->loop->run(); }

void Server::requestStop() noexcept { impl_->loop->requestStop(); }

std::uint16_t Server::port() const { return impl_->listeners.port; }

std::vector<std::string> Server::urls() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->listeners.sockets) out.push_back(s.url);
  return out;
}

const std::vector<std::string>& Server::warnings() const { return impl_->listeners.warnings; }

}  // namespace stub
