#pragma once
// One flush of the spool: under the spool's lock, the entries oldest first, each group of
// entries (same server, user and way of authenticating) through one session, one attempt per
// entry, no entry started once the run's time limit has passed. What becomes of an entry is
// the delivery rule's (client/delivery.h): one the server took is removed, one refused for
// good moves to rejected/, a file that is not an entry moves to corrupt/; one not yet delivered
// or waiting on the operator stays, and the rest of its group waits for the next run, in
// order, while other groups still go. Each entry is locked while it is sent (the spool's lock
// keeps flushes apart, never runs of the tool): one that another process holds, a run still
// sending its own event, stops its group for this flush like an entry that stays.

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/client.h"
#include "flush/flush_record.h"
#include "flush/options.h"
#include "flush/progress.h"
#include "log/logger.h"
#include "spool/entry.h"
#include "spool/spool_dir.h"

namespace quillo::flush {

// Exit statuses of a flush.
inline constexpr int kNothingLeft = 0;
inline constexpr int kLocalFault = 1;
inline constexpr int kEntriesRemain = 75;  // EX_TEMPFAIL: a later run sends them
inline constexpr int kWaitingOnOperator = 78;  // EX_CONFIG: entries wait until a setting is mended

// What entries must share to go through one session: their destination.
using GroupKey = spool::Destination;

inline GroupKey groupOf(const spool::Entry& entry) { return spool::destinationOf(entry); }

// How the entries of one group reach their server.
class Session {
 public:
  virtual ~Session() = default;
  // Gets ready to send (the form login); a failure keeps the whole group for the next run, or
  // sends each of its entries to rejected/ when the delivery rule refuses it for good.
  virtual Status open() = 0;
  // One attempt; a failure carries the kind and status the delivery rule reads.
  virtual Result<eventResponse> send(std::string body, std::string_view idempotencyKey) = 0;
};

using SessionFactory = std::function<std::unique_ptr<Session>(const GroupKey&)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct FlushTally {
  std::size_t sent = 0;
  std::size_t rejected = 0;
  std::size_t corrupt = 0;
  std::size_t remaining = 0;  // entries still in the spool to send
  std::size_t held = 0;       // entries found held by a run or flush in progress (among remaining)
  bool timedOut = false;       // the time limit left entries unstarted
};

// What a flush does with an entry that another process holds (its run still sending it, or
// another flush): skip its group for this run, or wait for it within the time limit (a run of
// the tool sending the older entries of its group first).
enum class HeldEntries { SkipGroup, WaitWithinTimeLimit };

class Flusher {
 public:
  // Records go to `logger` (the progress line is cleared first); "<entry> <id>" lines to
  // `outputFd` unless the options say quiet.
  // `clock` measures the run against options.timeLimit.
  Flusher(const Options& options, logging::Logger& logger, SessionFactory sessions, ProgressDisplay& progress,
          int outputFd, SteadyClock clock = std::chrono::steady_clock::now,
          HeldEntries heldEntries = HeldEntries::SkipGroup);

  // The exit status: kLocalFault, else kWaitingOnOperator, else kEntriesRemain, else
  // kNothingLeft; the first that applies. A run that held the lock and found entries records its
  // outcome in the spool's .last-flush (flush_record.h) before it lets go, as best it can: a
  // record that cannot be written is a warning and changes nothing else. One that found none
  // and ends with 0 removes the record instead.
  int run();
  // The entries `names` only, oldest first, in `spool`, which the caller has opened and keeps
  // (flush/waiting_first.h: one group's entries, before a run of the tool sends its own event;
  // each entry is locked while it is sent, the spool is not). With `group`, all of them are of
  // that group, whose session is opened before the first is read: when the opening fails, none
  // of them is read. The status as run's.
  int runOver(spool::SpoolDir& spool, const std::vector<std::string>& names,
              const std::optional<GroupKey>& group = std::nullopt);
  const FlushTally& tally() const { return tally_; }

  // At most this many groups hold an open session (a client, and the connection it keeps
  // alive) at a time: the least recently used closes when another opens, and a group that
  // comes back later opens a new one (a login of its own again). Entries of a group that come
  // one after another, or among those of a few other groups, so go through one login; the
  // descriptors a flush holds do not grow with the number of groups.
  static constexpr std::size_t kOpenSessions = 4;

  // Removals are synced to disk in batches of this many, and at the end of the run: a sync per
  // entry would cost more than sending it, and a removal lost to a power cut only sends that
  // event once more, with its key.
  static constexpr std::size_t kRemovalsPerSync = 100;

 private:
  struct Group {
    std::unique_ptr<Session> session;
    bool stopped = false;  // its later entries wait for the next run
    std::optional<Error> refusal;  // its opening was refused for good: each entry goes to rejected/
    WaitingEntry why;  // once stopped: why its entries wait (the entry field unused)
  };
  enum class Opening { Done, Failed };
  // Whether the run goes on after an entry: a local fault that leaves an entry where it should
  // not stay stops it.
  enum class Step { Next, Stop };

  // Opens and locks the spool and removes the temporary files of killed runs: the exit status
  // when the run ends there (no spool, another flush holds it, a spool refused), else nullopt.
  std::optional<int> takeSpool();
  // The lock is another process's: nothing is sent; kEntriesRemain while entries wait (the
  // holder has not delivered them yet), kNothingLeft when none do.
  int leaveToTheHolder();
  // The run once the spool is locked; its exit status.
  int flushSpool();
  // Writes .last-flush with `status` and the reasons noted for the entries kept.
  void recordOutcome(int status);
  // `name` waits for the next run, for the reason `why`.
  void noteWaiting(const std::string& name, const WaitingEntry& why);
  // The first `taken` of `names`, each through flushEntry until the time limit or a local fault
  // stops the run; the removals synced at the end.
  void flushEach(const std::vector<std::string>& names, std::size_t taken);
  int status() const;
  // One entry: read and decode it, send it through its group's session, act on the outcome.
  Step flushEntry(const std::string& name);
  // Reads and decodes the entry `name` into `entry`, locked in `lock` unless another process
  // holds it (`held`); when it cannot be sent (not an entry: set aside in corrupt/, with the
  // reason; unreadable: kept; gone: nothing to do), the step that follows instead.
  std::optional<Step> loadEntry(const std::string& name, std::optional<spool::Entry>& entry, Fd& lock, bool& held);
  // Waits while another process holds the entry `name`, within the time limit.
  void waitWhileHeld(const std::string& name);
  // The entry `name` of `group` is held by another process: it and the group's later entries
  // wait for the next run.
  Step skipHeldGroup(Group& group, const std::string& name, const GroupKey& key);
  // The group of `key`, its session opened for `name` when it has none; a failed opening
  // stops it. An Error when the opening met a local fault (no descriptor left): the run stops.
  Result<Group*> groupFor(const GroupKey& key, const std::string& name);
  // Closes the session of `key`'s group, if open: its connection goes with it.
  void closeSession(const GroupKey& key);
  // `key`'s session was used now: the last to close.
  void touchSession(const GroupKey& key);
  // The group's later entries wait for the next run after `failure` of `name`, which is logged;
  // one that waits on the operator makes the run's status kWaitingOnOperator.
  void stopGroup(Group& group, Opening opening, const std::string& name, const GroupKey& key, const Error& failure);
  // The outcomes of an entry, each counted: removed once delivered, moved to rejected/ or
  // corrupt/, kept for the next run.
  // Without an id (the answer could not be read), no line is printed.
  Step removeDelivered(const std::string& name, const std::string* eventId);
  Step moveRejected(const std::string& name, const Error& error);
  Step moveCorrupt(const std::string& name, const Error& error);
  Step keepUnreadable(const std::string& name, const Error& error);
  Step keepForNextRun();
  // A spool operation on the entry failed: it stays counted as remaining and the run stops.
  Step stopRun(std::string_view message, std::initializer_list<logging::LogValue> args);

  void record(logging::Level level, std::string_view message, std::initializer_list<logging::LogValue> args);
  void printSent(const std::string& name, const std::string& id);
  // Syncs the removals not yet synced; a failure is a local fault.
  void syncRemovals();

  const Options& options_;
  logging::Logger& logger_;
  SessionFactory sessions_;
  ProgressDisplay& progress_;
  int outputFd_;
  SteadyClock clock_;
  HeldEntries heldEntries_;
  std::chrono::steady_clock::time_point started_;

  std::optional<spool::SpoolDir> ownSpool_;  // opened and locked by run
  spool::SpoolDir* spool_ = nullptr;         // open and locked for the run
  std::map<GroupKey, Group> groups_;
  std::optional<GroupKey> onlyGroup_;  // runOver's one group, when the caller named it
  std::vector<const GroupKey*> openSessions_;  // the groups with a session, least recently used first
  Counts counts_;
  FlushTally tally_;
  std::size_t unsyncedRemovals_ = 0;
  bool localFault_ = false;
  bool waitingOnOperator_ = false;
  bool outputFailed_ = false;
  std::vector<WaitingEntry> waiting_;  // the entries kept with a reason, for the record
};

}  // namespace quillo::flush
