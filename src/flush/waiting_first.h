#pragma once
// A new event never overtakes the older ones of its group: before a run of the tool sends its
// own event with the spool on (its entry written ahead, spool/entry.h HeldEntry), the entries
// of the same group (GroupKey: server, user, way of authenticating, token script, verify) that
// sort before it go first, oldest first, under the flusher's rules (one attempt each; taken:
// removed; refused for good: rejected/; otherwise it stays). One that another process holds
// (its run still sending it, or a flush) is waited for within the time limit: a burst of runs
// goes out in the order the runs read their events. (One that read its event first but had not
// yet put it in the spool when a later one listed it, a window of the entry's writing, can
// still be overtaken.) When one stays, is still held at the
// limit, or they need more entries or time than a run should spend, the run's event is kept
// behind them instead. Nothing is locked but the entry being sent: a run busy with one group
// never holds back another.
//
// The cost when nothing of the group waits: the spool opened and listed; only the entries
// whose names carry the group's digest are opened (and those named the old way, without one).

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
enum class Behind { Nothing, InFlight, TooMany, EntryWaits, TimeLimit };
std::string_view behindText(Behind reason);

struct WaitingFirst {
  std::size_t behind = 0;  // entries of the group still waiting: the run's event goes behind them
  Behind reason = Behind::Nothing;
  std::size_t sent = 0;    // waiting entries delivered (or taken) by this run
};

// Sends the entries of `group` in the spool at `dir` that sort before `ownEntry` (the run's
// own entry's name) through `session` (whose open() is called before the first of them). A
// spool that is missing or refused (another user's, writable by others) is not read: nothing
// waits.
WaitingFirst sendWaitingFirst(const std::string& dir, const GroupKey& group, std::string_view ownEntry,
                              Session& session, logging::Logger& logger, WaitingFirstLimits limits = {},
                              SteadyClock clock = std::chrono::steady_clock::now);

}  // namespace quillo::flush
