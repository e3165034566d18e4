#pragma once
// A new event never overtakes the waiting ones of its group: before a run of the tool sends
// its own event with the spool on, the entries of the same group (GroupKey: server, user, way
// of authenticating, token script, verify) go first, oldest first, under the flusher's rules
// (one attempt each; taken: removed; refused for good: rejected/; otherwise it stays). When one
// stays, the lock is another process's, or they need more entries or time than a run should
// spend, the run's event is kept behind them instead.
//
// The cost when nothing of the group waits: the spool opened and locked, a listing, and each
// entry read to learn its group. No spool directory: one open that fails.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "flush/flusher.h"
#include "log/logger.h"
#include "spool/spool_dir.h"

namespace quillo::flush {

struct WaitingFirstLimits {
  std::size_t maxEntries = 100;         // more waiting than this: none is sent by the run
  std::chrono::seconds timeLimit{10};   // no entry starts once this has passed
};

// Why the run's event waits behind entries of its group, as its record says it.
enum class Behind { Nothing, LockHeld, TooMany, EntryWaits, TimeLimit };
std::string_view behindText(Behind reason);

struct WaitingFirst {
  std::size_t behind = 0;  // entries of the group still waiting: the run's event goes behind them
  Behind reason = Behind::Nothing;
  std::size_t sent = 0;    // waiting entries delivered (or taken) by this run
  // Open and locked when the run took the lock: held until its event is sent or kept.
  std::optional<spool::SpoolDir> spool;
};

// Sends the waiting entries of `group` in the spool at `dir` through `session` (whose open()
// is called before the first of them). A spool that is missing or refused (another user's,
// writable by others) is not read: nothing waits, nothing is held.
WaitingFirst sendWaitingFirst(const std::string& dir, const GroupKey& group, Session& session,
                              logging::Logger& logger, WaitingFirstLimits limits = {},
                              SteadyClock clock = std::chrono::steady_clock::now);

}  // namespace quillo::flush
