#pragma once
// One flush of the spool: under the spool's lock, the entries oldest first, each group of
// entries (same server, user and way of authenticating) through one session, one attempt per
// entry. A delivered entry is removed, one the server rejects (400) moves to rejected/, a file
// that is not an entry moves to corrupt/; after any other failure the entry stays and the rest
// of its group waits for the next run, in order, while other groups still go.

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/client.h"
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

// What entries must share to go through one session.
struct GroupKey {
  std::string server;
  std::string user;
  bool token = false;
  std::string tokenScript;
  bool verify = true;

  auto operator<=>(const GroupKey&) const = default;
};

GroupKey groupOf(const spool::Entry& entry);

// How the entries of one group reach their server.
class Session {
 public:
  virtual ~Session() = default;
  // Gets ready to send (the form login); a failure keeps the whole group for the next run.
  virtual Status open() = 0;
  // One attempt; a 400 is an ErrorKind::EventRejected error.
  virtual Result<eventResponse> send(std::string body, std::string_view idempotencyKey) = 0;
};

using SessionFactory = std::function<std::unique_ptr<Session>(const GroupKey&)>;

struct FlushTally {
  std::size_t sent = 0;
  std::size_t rejected = 0;
  std::size_t corrupt = 0;
  std::size_t remaining = 0;  // entries still in the spool to send
};

class Flusher {
 public:
  // Records go to `logger` (the progress line is cleared first); "<entry> <id>" lines to
  // `outputFd` unless the options say quiet.
  Flusher(const Options& options, logging::Logger& logger, SessionFactory sessions, ProgressDisplay& progress,
          int outputFd);

  // The exit status: kNothingLeft, kEntriesRemain or kLocalFault (which wins over the others).
  int run();
  const FlushTally& tally() const { return tally_; }

  // Removals are synced to disk in batches of this many, and at the end of the run: a sync per
  // entry would cost more than sending it, and a removal lost to a power cut only sends that
  // event once more, with its key.
  static constexpr std::size_t kRemovalsPerSync = 100;

 private:
  struct Group {
    std::unique_ptr<Session> session;
    bool stopped = false;  // its later entries wait for the next run
  };
  // Whether the run goes on after an entry: a local fault that leaves an entry where it should
  // not stay stops it.
  enum class Step { Next, Stop };

  // Opens and locks the spool and removes the temporary files of killed runs: the exit status
  // when the run ends there (no spool, another flush holds it, a spool refused), else nullopt.
  std::optional<int> takeSpool();
  // One entry: read and decode it, send it through its group's session, act on the outcome.
  Step flushEntry(const std::string& name);
  // Reads and decodes the entry `name` into `entry`; when it cannot be sent (not an entry: set
  // aside in corrupt/, with the reason; unreadable: kept), the step that follows instead.
  std::optional<Step> loadEntry(const std::string& name, std::optional<spool::Entry>& entry);
  // The group of `key`, its session opened for its first entry `name`; a failed opening stops it.
  Group& groupFor(const GroupKey& key, const std::string& name);
  // The outcomes of an entry, each counted: removed once delivered, moved to rejected/ or
  // corrupt/, kept for the next run.
  Step removeDelivered(const std::string& name, const std::string& eventId);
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

  std::optional<spool::SpoolDir> spool_;  // open and locked for the run
  std::map<GroupKey, Group> groups_;
  Counts counts_;
  FlushTally tally_;
  std::size_t unsyncedRemovals_ = 0;
  bool localFault_ = false;
  bool outputFailed_ = false;
};

}  // namespace quillo::flush
