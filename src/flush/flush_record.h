#pragma once
// The outcome of the last flush, kept in the spool as the dot-file .last-flush for --check and
// --list to show: when it finished, its exit status, how many entries it kept and why each
// waits. Text, one item a line:
//
//   quillo-spool-flush last flush 2
//   finished 2026-12-17T16:10:45Z
//   exit 78
//   waiting 5001                                      entries the flush kept, with a reason
//   operator 1                                        of them, waiting until a setting is mended
//   left-out 0                                        of them, not listed below (the size limit)
//   waiting<TAB>operator<TAB><entry><TAB><reason>     one line per entry listed, those on the
//   waiting<TAB>server<TAB><entry><TAB><reason>       operator first
//
// The counts come before any entry's line, and the entries on the operator before the others:
// a record cut at its size limit still says what it left out, and leaves out the entries that
// wait on the server first. Entry names and reasons are written with their control and other
// unprintable characters escaped (\n, \t, \xNN, \uNNNN), so that each stays on its line. The
// record only informs: no flush reads it, and its reader refuses whatever does not have this
// shape (the first format, without the counts, too: it could have been cut unseen).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::flush {

inline constexpr std::string_view kFlushRecordName = ".last-flush";
// The most a record holds: entries past it are left out and counted (they show without a
// reason); a larger file is refused.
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
  // Every entry the flush kept, to encode; as decoded, those listed, the operator's first.
  std::vector<WaitingEntry> waiting;
  // As decoded (encodeFlushRecord counts `waiting` itself): how many entries the flush kept
  // waiting on the operator, and how many of all it kept are not listed.
  std::size_t onOperator = 0;
  std::size_t leftOut = 0;

  // Whether the record leaves out an entry kept for the operator.
  bool leavesOutOperatorEntries() const;

  // The record's line for the entry named `name`, or nullptr.
  const WaitingEntry* find(std::string_view name) const;
};

// `text` with each control character, other unprintable character and invalid UTF-8 byte
// escaped (\n, \t, \xNN, \uNNNN); everything else, backslashes too, as it is.
std::string escapedText(std::string_view text);

// The record's text (names and reasons escaped and cut here), at most kFlushRecordMaxSize bytes:
// the entries of `record.waiting` on the operator first, each group in its order, as many as fit.
std::string encodeFlushRecord(const FlushRecord& record);

// The record in `text`, or an Error saying what is wrong with it.
Result<FlushRecord> decodeFlushRecord(std::string_view text);

// The current time as a record's finishedAt.
std::string recordTimeNow();

}  // namespace quillo::flush
