#pragma once
// The run's event in the spool from before its first request to its end: written ahead and
// held (spool::HeldEntry), with the stop signals (app/stop_signals.h) that keep it when the run
// is stopped meanwhile. The run then settles it once: removed (taken, or refused for good) or
// kept (made durable and left).

#include <optional>
#include <string>

#include "app/stop_signals.h"
#include "base/error.h"
#include "log/logger.h"
#include "spool/entry.h"

namespace quillo::app {

// The exit status of a run whose event was kept in the spool: not delivered yet, not lost
// (EX_TEMPFAIL, as mail transfer agents say "queued, will be delivered later").
inline constexpr int kKeptInSpool = 75;

class RunEntry {
 public:
  // Blocks the stop signals and writes `entry` into the spool `dir`. Once it is there, a stop
  // signal keeps it (made durable, the record "event kept in spool" with stopped=<signal>) and
  // ends the process with kKeptInSpool at once. When it cannot be written, nothing is held,
  // the signals act as they would without the spool, and failure() says why.
  RunEntry(logging::Logger& logger, const std::string& dir, const spool::Entry& entry);
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;

  bool held() const { return entry_.has_value(); }
  const spool::HeldEntry& entry() const { return *entry_; }
  const std::optional<Error>& failure() const { return failure_; }

  // The event was taken or refused for good: the entry is removed. A failure leaves it to be
  // sent once more, with its key.
  Status remove();
  // The event waits: the entry is made durable and left. False when it cannot be synced (the
  // failure logged, the entry removed: nothing is left behind).
  bool keep();

 private:
  [[noreturn]] void keepOnStop(int signal);

  logging::Logger& logger_;
  std::optional<StopSignals> stops_;
  std::optional<spool::HeldEntry> entry_;
  std::optional<Error> failure_;
};

}  // namespace quillo::app
