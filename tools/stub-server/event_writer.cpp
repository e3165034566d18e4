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
  std::mutex mutex;
  std::condition_variable changed;
  struct Line {
    std::string text;
    std::function<void()> written;
  };
  std::deque<Line> lines;
  std::size_t bytes = 0;     // in `lines` and in the line being written
  std::size_t writing = 0;   // 1 while a line is being written
  bool stopping = false;
  bool abandoned = false;  // finish() gave up: no more `written` calls, whose receiver is gone

  bool drained() const { return lines.empty() && writing == 0; }

  void writeLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !lines.empty() || stopping; });
      if (lines.empty()) return;
      Line line = std::move(lines.front());
      lines.pop_front();
      writing = 1;
      lock.unlock();
      // A failed write means nobody can read standard output any more; serving goes on.
      (void)io::writeAll(fd, line.text);
      lock.lock();
      writing = 0;
      bytes -= line.text.size();
      if (!abandoned && line.written) line.written();
      changed.notify_all();
    }
  }
};

EventWriter::EventWriter(int fd, std::size_t maxLines, std::size_t maxBytes)
    : queue_(std::make_shared<Queue>()) {
  queue_->fd = fd;
  queue_->maxLines = maxLines;
  queue_->maxBytes = maxBytes;
  thread_ = std::thread([queue = queue_] { queue->writeLoop(); });
}

EventWriter::~EventWriter() { finish(std::chrono::milliseconds(0)); }

bool EventWriter::offer(std::string line, std::function<void()> written) {
  line += '\n';
  {
    std::lock_guard lock(queue_->mutex);
    Queue& q = *queue_;
    if (!q.drained() && (q.lines.size() + q.writing >= q.maxLines || q.bytes + line.size() > q.maxBytes)) {
      return false;
    }
    q.bytes += line.size();
    q.lines.push_back(Queue::Line{std::move(line), std::move(written)});
  }
  queue_->changed.notify_all();
  return true;
}

std::size_t EventWriter::finish(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return 0;
  std::unique_lock lock(queue_->mutex);
  queue_->stopping = true;
  queue_->changed.notify_all();
  const bool drained = queue_->changed.wait_for(lock, limit, [this] { return queue_->drained(); });
  const std::size_t left = queue_->lines.size() + queue_->writing;
  if (!drained) queue_->abandoned = true;
  lock.unlock();
  if (drained) {
    thread_.join();
  } else {
    thread_.detach();  // blocked in a write; it holds its own share of the queue
  }
  return left;
}

}  // namespace quillo::stub
