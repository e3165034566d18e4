#pragma once
// Prints the accepted events: a bounded queue of lines and a thread of its own that writes them,
// one write per line, in the order they were queued. The serving thread only ever queues, so a
// standard output that nobody reads fills the queue instead of stopping the server.
//
// A line is printed or it is not, and whoever queued it learns which: a line still waiting can
// be taken back (its event is then refused, and nothing of it is printed), one being written is
// finished, and when the output fails every line it held is reported unwritten and no more are
// taken.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace quillo::stub {

class EventWriter {
 public:
  using Ticket = std::uint64_t;
  // Called on the writing thread once a queued line's printing has ended: written whole, or not
  // because the output failed. Not called for a line taken back or given up by finish().
  using Done = std::function<void(Ticket ticket, bool written)>;
  // Called once, on the writing thread, when the output fails.
  using OnFailure = std::function<void(const Error&)>;

  // Writes to `fd`; at most `maxLines` lines (the one being written included) or `maxBytes`
  // bytes wait, although one line of any size is taken when nothing waits.
  EventWriter(int fd, std::size_t maxLines, std::size_t maxBytes, OnFailure onFailure = {});
  // Gives up what is queued and stops the thread, or leaves it behind when its write blocks.
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Queues `line` (a line break is added). Nothing, and nothing queued, when the queue is full
  // or the output has failed.
  std::optional<Ticket> offer(std::string line, Done done);
  // Takes back a line that is still waiting: true, and it will never be written. False when it
  // is being written or its printing has ended.
  bool withdraw(Ticket ticket);
  // How the output failed, once it has.
  std::optional<Error> failure() const;

  // Takes back every waiting line, waits up to `limit` for the one being written, and stops the
  // thread. True when a line was left half written, or not written, because its write still blocks.
  bool finish(std::chrono::milliseconds limit);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace quillo::stub
