/*
 * Formats the run's counts as a status line and writes it to a descriptor, remembering whether a
 * drawing is there to erase.
 */
#include "flush/progress.h"

#include "base/write_all.h"

namespace quillo::flush {
namespace {

// Back to column one, then erase to the line's end, so a shorter line leaves no tail of a longer
// one.
constexpr std::string_view kEraseLine = "\r\033[K";

}  // namespace

std::string progressLine(const Counts& counts) {
  return "sent " + std::to_string(counts.sent) + ", left " + std::to_string(counts.left) + ", failed " +
         std::to_string(counts.failed);
}

void ProgressDisplay::draw(const Counts& counts) {
  if (!enabled_) return;
  (void)io::writeAll(fd_, std::string(kEraseLine) + progressLine(counts) + "\r");
  drawn_ = true;
}

void ProgressDisplay::clear() {
  if (!enabled_ || !drawn_) return;
  (void)io::writeAll(fd_, kEraseLine);
  drawn_ = false;
}

void ProgressDisplay::finish(const Counts& counts) {
  if (!enabled_) return;
  (void)io::writeAll(fd_, std::string(kEraseLine) + progressLine(counts) + "\n");
  // The line break ended the drawn line, so a later clear() writes nothing.
  drawn_ = false;
}

}  // namespace quillo::flush
