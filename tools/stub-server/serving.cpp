#include "serving.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/system_error.h"
#include "connection.h"

namespace quillo::stub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Descriptors kept apart from connections: listening sockets, the stop signal, standard streams,
// the certificate files, a token script's pipes in tests that run the server in-process.
constexpr std::size_t kSpareDescriptors = 64;
// After running out of descriptors, accepting waits this long instead of spinning on the queue.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The connection cap, within the limit on open files (whose soft value is raised towards the
// cap when the hard one allows).
std::size_t connectionCap(std::size_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted + kSpareDescriptors);
  if (files.rlim_cur < needed) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? needed : std::min(needed, files.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur <= kSpareDescriptors) return 1;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(files.rlim_cur) - kSpareDescriptors);
}

}  // namespace

struct Serving::Impl {
  struct Acceptor {
    tcp::acceptor socket;
    bool paused = false;  // at the cap, or out of descriptors
  };

  Impl(const ServerOptions& o, Handlers& handlers)
      : options(o), shared{o, handlers, ByteBudget(o.maxBufferedBytes), nullptr, {}}, cap(connectionCap(o.maxConnections)) {}

  void accept(Acceptor& a) {
    a.paused = false;
    a.socket.async_accept([this, &a](error_code ec, tcp::socket socket) {
      if (stopped || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or memory, or a connection gone before it was taken: try again soon.
        a.paused = true;
        pauseTimer.expires_after(kAcceptPause);
        pauseTimer.async_wait([this](error_code waited) {
          if (!waited) resume();
        });
        return;
      }
      ++active;
      serveConnection(shared, std::move(socket));
      // After the start, so that a test that waits for this step finds the connection's first
      // deadline set.
      if (options.onStep) options.onStep(Step::connectionAccepted);
      if (active < cap) {
        accept(a);
      } else {
        a.paused = true;  // the rest wait in the listening queue until a connection ends
      }
    });
  }

  void resume() {
    if (stopped || active >= cap) return;
    for (auto& a : acceptors) {
      if (a->paused) accept(*a);
    }
  }

  void connectionEnded() {
    if (stopped) return;
    --active;
    if (options.onStep) options.onStep(Step::connectionEnded);
    resume();
  }

  const ServerOptions& options;
  ConnectionShared shared;
  std::size_t cap;
  std::size_t active = 0;
  bool stopped = false;
  std::unique_ptr<asio::ssl::context> tls;
  // Declared after what connections use, so that connections still pending when it goes find
  // all of it in place.
  asio::io_context io{1};
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  int stopFd = -1;  // owned by stopWatch
  std::unique_ptr<asio::posix::stream_descriptor> stopWatch;
  std::array<char, 8> stopBytes{};
  asio::steady_timer pauseTimer{io};
};

Serving::Serving(const ServerOptions& options, Listeners& listeners, Handlers& handlers)
    : impl_(std::make_unique<Impl>(options, handlers)) {
  Impl& s = *impl_;
  if (listeners.tls != nullptr) {
    s.tls = std::make_unique<asio::ssl::context>(listeners.tls);  // takes the context over
    listeners.tls = nullptr;
    s.shared.tls = s.tls.get();
  }
  s.shared.onEnd = [&s] { s.connectionEnded(); };
  for (auto& l : listeners.sockets) {
    error_code ec;
    auto a = std::make_unique<Impl::Acceptor>(Impl::Acceptor{tcp::acceptor(s.io)});
    a->socket.assign(l.family == AF_INET6 ? tcp::v6() : tcp::v4(), l.fd, ec);
    if (!ec) l.fd = -1;
    s.acceptors.push_back(std::move(a));
  }
}

Serving::~Serving() { impl_->stopped = true; }

Status Serving::open() {
  Impl& s = *impl_;
  s.stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.stopFd < 0) return systemError("eventfd", errno);
  s.stopWatch = std::make_unique<asio::posix::stream_descriptor>(s.io, s.stopFd);
  return {};
}

Status Serving::run() {
  Impl& s = *impl_;
  s.stopWatch->async_read_some(asio::buffer(s.stopBytes), [&s](error_code, std::size_t) {
    s.stopped = true;
    s.io.stop();
  });
  for (auto& a : s.acceptors) s.accept(*a);
  try {
    s.io.run();
  } catch (const std::exception& e) {
    return Error(ErrorKind::System, std::string("serving failed: ") + e.what());
  }
  return {};
}

void Serving::requestStop() noexcept {
  std::uint64_t one = 1;
  ssize_t n = ::write(impl_->stopFd, &one, sizeof one);
  (void)n;
}

}  // namespace quillo::stub
