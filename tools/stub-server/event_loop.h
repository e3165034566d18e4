#pragma once
// The stand-in's one serving thread: an epoll loop over the non-blocking listening sockets
// and connections. It reads requests, hands complete ones to the handlers, holds each answer
// until its time has come and writes it; a connection whose answers wait does not stop the
// others.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "connection.h"
#include "handlers.h"
#include "listeners.h"
#include "stub_server.h"

namespace stub {

class EventLoop {
 public:
  EventLoop(const ServerOptions& options, const Listeners& listeners, Handlers& handlers);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Makes the epoll set with the listening sockets and the stop signal.
  Status open();
  // Serves until requestStop(); an error only when the loop itself fails.
  Status run();
  // Safe from another thread and from a signal handler.
  void requestStop() noexcept;

 private:
  // A connection named by descriptor and serial, for wake-ups that may outlive it.
  struct Timer {
    Clock::time_point at;
    int fd;
    std::uint64_t serial;
  };

  Conn* find(int fd, std::uint64_t serial);
  void acceptAll(int listenFd);
  void setInterest(Conn& c, std::uint32_t events);
  void updateInterest(Conn& c);
  void service(Conn& c, std::uint32_t events);
  void closeConn(Conn& c);
  void beginLinger(Conn& c);
  void drainLinger(Conn& c);
  void process(Conn& c);
  void answer(Conn& c, const Answer& a);
  void queue(Conn& c, std::string bytes, Clock::duration delay);
  void fail(Conn& c, int status, std::string_view message);
  void pauseAccepting(bool paused);

  const ServerOptions& options_;
  const Listeners& listeners_;
  Handlers& handlers_;
  Clock::duration answerDelay_;
  int epollFd_ = -1;
  int stopFd_ = -1;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::uint64_t nextSerial_ = 1;
  std::deque<Timer> lingers_;  // in increasing order
  std::deque<Timer> answersDue_;  // held answers, in increasing order
  std::vector<std::pair<int, std::uint64_t>> revisit_;  // connections with input left to read
  std::optional<Clock::time_point> acceptPausedUntil_;
  std::string scratch_;
};

}  // namespace stub
