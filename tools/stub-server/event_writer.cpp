#include "event_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/write_all.h"

namespace quillo::stub {

struct EventWriter::Queue {
  int fd;
  std::size_t maxLines;
  std::size_t maxBytes;
  OnFailure onFailure;
  mutable std::mutex mutex;
  std::condition_variable changed;
  struct Line {
    Ticket ticket;
    std::string text;
    Done done;
  };
  std::deque<Line> lines;
  Ticket nextTicket = 1;
  std::size_t bytes = 0;     // in `lines` and in the line being written
  std::size_t writing = 0;   // 1 while a line is being written
  bool stopping = false;
  bool abandoned = false;  // finish() gave up: no more `done` calls, whose receiver is gone
  std::optional<Error> failed;

  bool drained() const { return lines.empty() && writing == 0; }

  // Every waiting line is reported unwritten; called with the lock held.
  void failAll(std::unique_lock<std::mutex>& lock) {
    std::deque<Line> left;
    left.swap(lines);
    bytes = 0;
    lock.unlock();
    for (auto& line : left) {
      if (line.done) line.done(line.ticket, false);
    }
    lock.lock();
  }

  // The output failed: said once, and from then on nothing is written or taken.
  void fail(const Error& error, std::unique_lock<std::mutex>& lock) {
    if (failed) return;
    failed = error;
    if (abandoned || !onFailure) return;
    lock.unlock();
    onFailure(error);
    lock.lock();
  }

  void writeLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !lines.empty() || stopping; });
      if (lines.empty()) return;
      Line line = std::move(lines.front());
      lines.pop_front();
      writing = 1;
      lock.unlock();
      const Status written = io::writeAll(fd, line.text);
      lock.lock();
      bytes -= line.text.size();
      if (!written) fail(written.error(), lock);
      // Still counted as being written while its receiver hears of it, so that finish() waits.
      if (!abandoned && line.done) {
        lock.unlock();
        line.done(line.ticket, written.ok());
        lock.lock();
      }
      if (failed && !abandoned) failAll(lock);
      writing = 0;
      changed.notify_all();
    }
  }
};

EventWriter::EventWriter(int fd, std::size_t maxLines, std::size_t maxBytes, OnFailure onFailure)
    : queue_(std::make_shared<Queue>()) {
  queue_->fd = fd;
  queue_->maxLines = maxLines;
  queue_->maxBytes = maxBytes;
  queue_->onFailure = std::move(onFailure);
  thread_ = std::thread([queue = queue_] { queue->writeLoop(); });
}

EventWriter::~EventWriter() { finish(std::chrono::milliseconds(0)); }

std::optional<EventWriter::Ticket> EventWriter::offer(std::string line, Done done) {
  line += '\n';
  Ticket ticket = 0;
  {
    std::lock_guard lock(queue_->mutex);
    Queue& q = *queue_;
    if (q.failed || q.stopping) return std::nullopt;
    if (!q.drained() && (q.lines.size() + q.writing >= q.maxLines || q.bytes + line.size() > q.maxBytes)) {
      return std::nullopt;
    }
    ticket = q.nextTicket++;
    q.bytes += line.size();
    q.lines.push_back(Queue::Line{ticket, std::move(line), std::move(done)});
  }
  queue_->changed.notify_all();
  return ticket;
}

bool EventWriter::withdraw(Ticket ticket) {
  std::lock_guard lock(queue_->mutex);
  Queue& q = *queue_;
  for (auto it = q.lines.begin(); it != q.lines.end(); ++it) {
    if (it->ticket == ticket) {
      q.bytes -= it->text.size();
      q.lines.erase(it);
      q.changed.notify_all();
      return true;
    }
  }
  return false;
}

std::optional<Error> EventWriter::failure() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->failed;
}

bool EventWriter::finish(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return false;
  std::unique_lock lock(queue_->mutex);
  Queue& q = *queue_;
  q.stopping = true;
  q.abandoned = true;  // nobody is left to answer
  for (const auto& line : q.lines) q.bytes -= line.text.size();
  q.lines.clear();
  q.changed.notify_all();
  const bool drained = q.changed.wait_for(lock, limit, [&q] { return q.drained(); });
  lock.unlock();
  if (drained) {
    thread_.join();
  } else {
    thread_.detach();  // blocked in a write; it holds its own share of the queue
  }
  return !drained;
}

}  // namespace quillo::stub
