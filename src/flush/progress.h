#pragma once
// The one-line progress display on a terminal: "sent N, left N, failed N", redrawn in place.
//
// The cursor is left at the start of the line after each drawing, so that a log record written
// by anyone (the client's records included) overwrites the line and leaves the next line for
// the display; a record is always longer than the display's line. The display's own output
// and records call clear() first.

#include <cstddef>
#include <string>

namespace quillo::flush {

struct Counts {
  std::size_t sent = 0;    // delivered and removed in this run
  std::size_t left = 0;    // taken up in this run and not dealt with yet
  std::size_t failed = 0;  // rejected, corrupt, or not sent because of a failure
};

// The line as drawn, without control characters.
std::string progressLine(const Counts& counts);

class ProgressDisplay {
 public:
  // Draws only when `enabled` (standard error is a terminal and the run is not quiet).
  ProgressDisplay(int fd, bool enabled) : fd_(fd), enabled_(enabled) {}

  void draw(const Counts& counts);
  // Erases the line, so that other output can take its place; the next draw shows it again.
  void clear();
  // Leaves the last drawing on the screen, followed by a line break.
  void finish(const Counts& counts);

 private:
  int fd_;
  bool enabled_;
  bool drawn_ = false;
};

}  // namespace quillo::flush
