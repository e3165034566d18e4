#pragma once
// The outcome of the last flush, kept in the spool as the dot-file .last-flush for --check and
// --list to show: when it finished, its exit status and why each entry it kept waits. Text, one
// item a line:
//
//   quillo-spool-flush last flush 1
//   finished 2026-12-17T16:10:45Z
//   exit 78
//   waiting<TAB>operator<TAB><entry><TAB><reason>     one line per entry kept with a reason;
//   waiting<TAB>server<TAB><entry><TAB><reason>       "operator": until a setting is mended
//
// Entry names and reasons are written with their control and other unprintable characters
// escaped (\n, \t, \xNN, \uNNNN), so that each stays on its line. The record only informs: no
// flush reads it, and its reader refuses whatever does not have this shape.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::flush {

inline constexpr std::string_view kFlushRecordName = ".last-flush";
// The most a record holds: entries past it are left out (they show without a reason); a larger
// file is refused.
inline constexpr std::size_t kFlushRecordMaxSize = 1 << 20;
// A reason longer than this is cut, at a character's boundary, and ends in "...".
inline constexpr std::size_t kReasonMaxSize = 512;

struct WaitingEntry {
  std::string entry;          // the file name, escaped as written
  bool onOperator = false;    // waits until a setting is mended (the flush exited 78 for it)
  std::string reason;         // escaped as written
};

struct FlushRecord {
  std::string finishedAt;  // UTC to the second: "2026-12-17T16:10:45Z"
  int exitStatus = 0;
  std::vector<WaitingEntry> waiting;

  // The record's line for the entry named `name`, or nullptr.
  const WaitingEntry* find(std::string_view name) const;
};

// `text` with each control character, other unprintable character and invalid UTF-8 byte
// escaped (\n, \t, \xNN, \uNNNN); everything else, backslashes too, as it is.
std::string escapedText(std::string_view text);

// The record's text (names and reasons escaped and cut here), at most kFlushRecordMaxSize bytes.
std::string encodeFlushRecord(const FlushRecord& record);

// The record in `text`, or an Error saying what is wrong with it.
Result<FlushRecord> decodeFlushRecord(std::string_view text);

// The current time as a record's finishedAt.
std::string recordTimeNow();

}  // namespace quillo::flush
