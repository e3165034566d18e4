#pragma once
// Prints the accepted events: a bounded queue of lines and a thread of its own that writes them,
// one write per line, in the order they were accepted. The serving thread only ever queues,
// so a standard output that nobody reads fills the queue instead of stopping the server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quillo::stub {

class EventWriter {
 public:
  // Writes to `fd`; at most `maxLines` lines or `maxBytes` bytes wait, although one line of any
  // size is taken when nothing waits.
  EventWriter(int fd, std::size_t maxLines, std::size_t maxBytes);
  // Stops the thread after the queue is written, or leaves it behind when the write blocks.
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Queues `line` (a line break is added); `written` is called on the writing thread once it is
  // written, unless finish() gave up on it first. False, and nothing queued, when the queue is full.
  bool offer(std::string line, std::function<void()> written);

  // Waits until every queued line is written or `limit` has passed, and stops the thread;
  // returns how many lines were left unwritten.
  std::size_t finish(std::chrono::milliseconds limit);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace quillo::stub
