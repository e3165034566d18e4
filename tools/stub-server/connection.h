#pragma once
// One accepted connection of the stand-in: its non-blocking socket (plain or TLS), the input
// not yet handled, the answers waiting for their time and the bytes waiting to be written.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "wire.h"

namespace stub {

using Clock = std::chrono::steady_clock;

enum class Io { done, again, closed, failed };

struct Conn {
  Conn(std::size_t maxHeaderBytes, std::size_t maxBodyBytes) : heads(maxHeaderBytes, maxBodyBytes) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd = -1;
  std::uint64_t serial = 0;
  SSL* ssl = nullptr;

  std::string in;
  std::size_t inPos = 0;  // start of the unprocessed input
  wire::HeadReader heads;
  bool inBody = false;    // the head of request() is read; its body is awaited

  // Answers in the order of their requests, each written once its time has come.
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Held> held;
  std::string out;
  std::size_t outPos = 0;
  bool closeAfterFlush = false;  // the last answer is queued; close once it is written
  bool lingering = false;
  bool readWantsWrite = false;  // TLS: the last read needs the socket to become writable
  bool writeWantsRead = false;  // TLS: the last write needs the socket to become readable
  std::uint32_t events = 0;     // the epoll interest currently registered

  // The request being handled: the last head read, which stays until the next one is.
  const wire::Request& request() const { return heads.request(); }

  bool flushed() const { return outPos == out.size(); }
  // Nothing is waiting to be written, now or later.
  bool idle() const { return flushed() && held.empty(); }

  // Moves the held answers whose time has come to the output, in order.
  void release(Clock::time_point now);

  // Reads some bytes into `buffer`, or writes some of `out`; `n` is the count.
  Io readSome(std::string& buffer, std::size_t& n);
  Io writeSome(std::size_t& n);
  // Writes what it can; false when the connection failed.
  bool flush();
};

}  // namespace stub
