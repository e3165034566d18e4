#include "log/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "base/write_all.h"
#include "log/logger.h"
#include "log/output.h"

namespace quillo::logging {

std::string fatalLine(std::string_view text, std::chrono::system_clock::time_point now) {
  const std::tm tm = detail::localTime(now).fields;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += text;
  if (line.back() != '\n') line += '\n';
  return line;
}

void fatal(std::string_view text, int fd) {
  // A failed write is dropped: there is nowhere left to report it.
  // An error to the journal, like the logger's records.
  const std::string line = fatalLine(text, std::chrono::system_clock::now());
  const bool journal = isJournalStream(fd, std::getenv("JOURNAL_STREAM"));
  (void)io::writeAll(fd, journal ? withPriority(Level::Error, line) : line);
  // Ends at once: no exit handlers, no static destructors, no stdio flush. Standard output and
  // the logger are written unbuffered, so there is nothing to flush; skipping the handlers
  // keeps a half-built run from doing more.
  ::_exit(1);
}

}  // namespace quillo::logging
