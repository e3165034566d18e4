#pragma once
// What an operator sees of the spool without flushing it: --check, one line in the convention
// of monitoring plugins (Nagios, Icinga, monit), and --list, one line per waiting entry. Both
// take no lock and change nothing; the spool must pass the same ownership checks as for a flush.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "flush/flush_record.h"
#include "flush/options.h"
#include "log/logger.h"

namespace quillo::flush {

// The monitoring plugins' states, which are also --check's exit statuses.
enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

// The spool as --check reads it.
struct SpoolView {
  bool found = true;                  // false: there is no directory at the path
  std::vector<std::string> waiting;   // the entries, oldest first
  std::chrono::seconds oldest{0};     // how long the oldest entry has waited
  std::size_t rejected = 0;           // entries in rejected/
  std::size_t corrupt = 0;            // files in corrupt/
  std::optional<FlushRecord> lastFlush;
  std::string recordFault;            // why .last-flush was not taken, when it was not
};

// The spool at `dir` at the time `now` (not `found` when there is none); an Error when it cannot
// be read or is refused. An entry's age is from its name (the time its run read the event),
// else from the file's last modification; from its last status change when the name says a
// time still to come.
Result<SpoolView> viewSpool(const std::string& dir, std::chrono::system_clock::time_point now);

struct CheckOutcome {
  CheckState state = CheckState::Ok;
  std::string line;  // with its line break
};

// The state and line for `view` under the thresholds of `options`, the worst that applies:
//   CRITICAL  the oldest entry has waited at least --critical seconds, or an entry the last
//             flush kept for the operator still waits;
//   UNKNOWN   there is no spool directory; or an entry waits that the last flush's record does
//             not show, where it could be one kept for the operator (a record not taken, or
//             cut at its size limit before such entries);
//   WARNING   the oldest entry has waited at least --warning seconds, the last flush had a
//             local fault (exit 1), or rejected/ or corrupt/ hold entries to look at;
//   OK        otherwise (nothing waits, or what waits is younger than the thresholds).
// A record of the last flush that cannot be trusted is left out, and the line says so.
CheckOutcome checkSpool(const SpoolView& view, const Options& options);

// The UNKNOWN line with `reason`.
CheckOutcome unknownSpool(std::string_view reason);

// `text` as one field of a line: plain when every byte is a printable ASCII character from "-"
// to "~"; otherwise in double quotes with backslash escapes, so that no field breaks its line.
std::string shownField(std::string_view text);

// The program's --check and --list; their exit statuses.
int runCheck(const Options& options, int outputFd);
int runList(const Options& options, logging::Logger& logger, int outputFd);

}  // namespace quillo::flush
