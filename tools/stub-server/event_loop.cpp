#include "event_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "system_error.h"

namespace stub {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerTurn = 32;      // then other connections get their turn first
constexpr int kAcceptsPerTurn = 64;
constexpr auto kLingerTime = std::chrono::seconds(2);  // draining a peer before a close
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after running out of descriptors

}  // namespace

EventLoop::EventLoop(const ServerOptions& options, const Listeners& listeners, Handlers& handlers)
    : options_(options),
      listeners_(listeners),
      handlers_(handlers),
      answerDelay_(std::chrono::duration_cast<Clock::duration>(options.answerDelay)),
      scratch_(kReadChunk, '\0') {}

EventLoop::~EventLoop() {
  conns_.clear();
  if (stopFd_ >= 0) ::close(stopFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

Status EventLoop::open() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return systemError("epoll_create1", errno);
  stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd_ < 0) return systemError("eventfd", errno);
  std::vector<int> watched{stopFd_};
  for (const auto& s : listeners_.sockets) watched.push_back(s.fd);
  for (int fd : watched) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return systemError("epoll_ctl", errno);
  }
  return {};
}

void EventLoop::requestStop() noexcept {
  std::uint64_t one = 1;
  ssize_t n = ::write(stopFd_, &one, sizeof one);
  (void)n;
}

Conn* EventLoop::find(int fd, std::uint64_t serial) {
  auto it = conns_.find(fd);
  return it != conns_.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

Status EventLoop::run() {
  std::array<epoll_event, 128> events{};
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int wait = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    };
    if (!lingers_.empty()) until(lingers_.front().at);
    if (!answersDue_.empty()) until(answersDue_.front().at);
    if (acceptPausedUntil_) until(*acceptPausedUntil_);
    if (!revisit_.empty()) timeout = 0;

    int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("epoll_wait", errno);
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      int fd = event.data.fd;
      if (fd == stopFd_) return {};
      bool isListener = std::any_of(listeners_.sockets.begin(), listeners_.sockets.end(),
                                    [fd](const ListenSocket& s) { return s.fd == fd; });
      if (isListener) {
        acceptAll(fd);
        continue;
      }
      auto it = conns_.find(fd);
      if (it != conns_.end()) service(*it->second, event.events);
    }

    auto pending = std::move(revisit_);
    revisit_.clear();
    for (auto [fd, serial] : pending) {
      if (Conn* c = find(fd, serial)) service(*c, 0);
    }

    now = Clock::now();
    while (!answersDue_.empty() && answersDue_.front().at <= now) {
      Timer t = answersDue_.front();
      answersDue_.pop_front();
      if (Conn* c = find(t.fd, t.serial)) service(*c, 0);
    }
    while (!lingers_.empty() && lingers_.front().at <= now) {
      Timer t = lingers_.front();
      lingers_.pop_front();
      if (Conn* c = find(t.fd, t.serial)) closeConn(*c);
    }
    if (acceptPausedUntil_ && *acceptPausedUntil_ <= now) {
      acceptPausedUntil_.reset();
      pauseAccepting(false);
    }
  }
}

void EventLoop::pauseAccepting(bool paused) {
  for (const auto& s : listeners_.sockets) {
    epoll_event ev{};
    ev.events = paused ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    ev.data.fd = s.fd;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, s.fd, &ev);
  }
}

void EventLoop::acceptAll(int listenFd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment instead of spinning on the backlog.
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
        pauseAccepting(true);
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>(options_.maxHeaderBytes, options_.maxBodyBytes);
    conn->fd = fd;
    conn->serial = nextSerial_++;
    if (listeners_.tls != nullptr) {
      conn->ssl = SSL_new(listeners_.tls);
      if (conn->ssl == nullptr || SSL_set_fd(conn->ssl, fd) != 1) {
        ERR_clear_error();
        continue;  // the Conn closes the socket
      }
      SSL_set_accept_state(conn->ssl);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    conn->events = EPOLLIN;
    conns_[fd] = std::move(conn);
  }
}

void EventLoop::setInterest(Conn& c, std::uint32_t events) {
  if (events == c.events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = events;
}

void EventLoop::updateInterest(Conn& c) {
  if (!c.flushed()) {
    setInterest(c, c.writeWantsRead ? EPOLLIN : EPOLLOUT);
  } else if (!c.held.empty()) {
    setInterest(c, 0);  // nothing to do before the next answer's time
  } else {
    setInterest(c, c.readWantsWrite ? EPOLLOUT : EPOLLIN);
  }
}

void EventLoop::closeConn(Conn& c) { conns_.erase(c.fd); }

// Serves one connection after epoll, the revisit list or an answer's time said it may make
// progress. Input is read only while no answer is waiting, so a peer that does not read its
// answers stops being read from, and answers go out in the order of the requests.
void EventLoop::service(Conn& c, std::uint32_t events) {
  if (c.lingering) {
    drainLinger(c);
    return;
  }
  if (!c.held.empty() && (events & (EPOLLERR | EPOLLHUP)) != 0) {
    closeConn(c);  // the peer is gone while its answers wait
    return;
  }
  c.release(Clock::now());
  if (!c.flush()) {
    closeConn(c);
    return;
  }
  int reads = 0;
  while (c.idle() && !c.closeAfterFlush) {
    if (++reads > kReadsPerTurn) {
      revisit_.emplace_back(c.fd, c.serial);
      break;
    }
    std::size_t n = 0;
    Io r = c.readSome(scratch_, n);
    if (r == Io::again) break;
    if (r != Io::done) {
      closeConn(c);  // the peer closed or failed; answers to complete requests are written already
      return;
    }
    c.in.append(scratch_.data(), n);
    process(c);
    c.release(Clock::now());
    if (!c.flush()) {
      closeConn(c);
      return;
    }
  }
  if (c.closeAfterFlush && c.idle()) {
    beginLinger(c);
    return;
  }
  updateInterest(c);
}

// After the last answer on a connection the server stops writing but reads on for a while, so
// that input the peer is still sending (a refused body) does not turn the close into a reset
// that could destroy the answer before the peer has read it.
void EventLoop::beginLinger(Conn& c) {
  if (c.ssl != nullptr) {
    ERR_clear_error();
    SSL_shutdown(c.ssl);
    ERR_clear_error();
  }
  ::shutdown(c.fd, SHUT_WR);
  c.lingering = true;
  lingers_.push_back(Timer{Clock::now() + kLingerTime, c.fd, c.serial});
  setInterest(c, EPOLLIN);
  drainLinger(c);
}

void EventLoop::drainLinger(Conn& c) {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    ssize_t r = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeConn(c);
    return;
  }
}

// Handles every complete request in the input, in order.
void EventLoop::process(Conn& c) {
  while (!c.closeAfterFlush) {
    if (!c.inBody) {
      std::size_t consumed = 0;
      const auto step = c.heads.read(std::string_view(c.in).substr(c.inPos), consumed);
      c.inPos += consumed;
      if (step == wire::HeadReader::Step::needMore) break;
      if (step == wire::HeadReader::Step::refused) {
        fail(c, c.heads.refusal().status, c.heads.refusal().message);
        return;
      }
      const wire::Request& req = c.request();
      if (req.expectContinue && !req.http10 && req.contentLength > 0 && c.in.size() - c.inPos < req.contentLength) {
        queue(c, std::string(wire::kContinue), Clock::duration::zero());
      }
      c.inBody = true;
    }
    auto length = static_cast<std::size_t>(c.request().contentLength);
    if (c.in.size() - c.inPos < length) break;
    answer(c, handlers_.handle(c.request(), std::string_view(c.in).substr(c.inPos, length)));
    c.inPos += length;
    c.inBody = false;
  }
  // Drop the input handled so far.
  if (c.inPos == c.in.size()) {
    c.in.clear();
    c.inPos = 0;
  } else if (c.inPos >= kReadChunk && c.inPos * 2 >= c.in.size()) {
    c.in.erase(0, c.inPos);
    c.inPos = 0;
  }
}

void EventLoop::answer(Conn& c, const Answer& a) {
  const bool close = c.closeAfterFlush || !c.request().keepAlive;
  std::string bytes;
  wire::appendAnswer(bytes, c.request(), a.status, a.body, a.extraHeaders, close);
  if (close) c.closeAfterFlush = true;
  queue(c, std::move(bytes), answerDelay_);
}

void EventLoop::queue(Conn& c, std::string bytes, Clock::duration delay) {
  if (delay <= Clock::duration::zero() && c.held.empty()) {
    c.out += bytes;  // nothing waits ahead of it
    return;
  }
  const Clock::time_point due = Clock::now() + delay;
  c.held.push_back(Conn::Held{due, std::move(bytes)});
  if (delay > Clock::duration::zero()) answersDue_.push_back(Timer{due, c.fd, c.serial});
}

// Answers a request that cannot be framed or parsed, and closes the connection after it.
void EventLoop::fail(Conn& c, int status, std::string_view message) {
  c.closeAfterFlush = true;
  answer(c, Answer{status, wire::errorBody(message), {}});
  c.in.clear();
  c.inPos = 0;
  c.inBody = false;
}

}  // namespace stub
