#include "flush/waiting_first.h"

#include <new>
#include <unistd.h>
#include <utility>
#include <vector>

#include "flush/options.h"
#include "flush/progress.h"
#include "spool/entry.h"

namespace quillo::flush {
namespace {

// The flusher's session factory over the one session the caller holds.
class Borrowed final : public Session {
 public:
  explicit Borrowed(Session& session) : session_(session) {}
  Status open() override { return session_.open(); }
  Result<eventResponse> send(std::string body, std::string_view idempotencyKey) override {
    return session_.send(std::move(body), idempotencyKey);
  }

 private:
  Session& session_;
};

// Whether the entry `name` is of `group`: by the digest its name carries, else (an entry named
// the old way) by its content.
bool inGroup(const spool::SpoolDir& spool, const std::string& name, const GroupKey& group,
             std::string_view digest) try {
  const std::string_view named = spool::groupOfEntryName(name);
  if (!named.empty()) return named == digest;
  Result<spool::EntryFile> file = spool.readEntry(name);
  if (!file || !file->notAnEntry.empty()) return false;  // the flusher deals with it
  Result<spool::Entry> entry = spool::decodeEntry(file->text);
  return entry && groupOf(*entry) == group;
} catch (const std::bad_alloc&) {
  return false;  // too large to read here: the flusher sets it aside
}

// The group's entries in the spool that sort before `ownEntry`, oldest first; an unreadable
// listing counts as none.
std::vector<std::string> olderEntriesOf(const spool::SpoolDir& spool, const GroupKey& group, std::string_view ownEntry) {
  std::vector<std::string> names;
  const std::string digest = spool::groupDigest(group);
  Result<std::vector<std::string>> listed = spool.listGroupEntries(digest);
  if (!listed) return names;
  for (std::string& name : *listed) {
    if (name >= ownEntry) break;  // sorted: the rest came after the run's own
    if (inGroup(spool, name, group, digest)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::string_view behindText(Behind reason) {
  switch (reason) {
    case Behind::Nothing: return "nothing";
    case Behind::InFlight: return "an older entry of this server and user is still being sent";
    case Behind::TooMany: return "too many waiting entries to send first";
    case Behind::EntryWaits: return "a waiting entry could not be sent";
    case Behind::TimeLimit: return "time limit for sending waiting entries reached";
  }
  return "";
}

WaitingFirst sendWaitingFirst(const std::string& dir, const GroupKey& group, std::string_view ownEntry,
                              Session& session, logging::Logger& logger, WaitingFirstLimits limits, SteadyClock clock) {
  WaitingFirst result;
  Result<std::optional<spool::SpoolDir>> opened = spool::SpoolDir::open(dir);
  if (!opened || !opened->has_value()) return result;
  spool::SpoolDir& spool = **opened;
  const std::vector<std::string> names = olderEntriesOf(spool, group, ownEntry);
  if (names.empty()) return result;

  result.behind = names.size();
  if (names.size() > limits.maxEntries) {
    result.reason = Behind::TooMany;
    return result;
  }
  logger.debug("sending the waiting entries of this server and user first", {"waiting", names.size()});
  Options options;
  options.dir = dir;
  options.timeLimit = limits.timeLimit;
  options.quiet = true;  // standard output is the run's own id
  ProgressDisplay noProgress(STDERR_FILENO, false);
  Flusher flusher(options, logger, [&session](const GroupKey&) { return std::make_unique<Borrowed>(session); },
                  noProgress, STDOUT_FILENO, std::move(clock), HeldEntries::WaitWithinTimeLimit);
  flusher.runOver(spool, names, group);
  const FlushTally& tally = flusher.tally();
  result.sent = tally.sent;
  result.behind = tally.remaining;
  if (result.behind > 0) {
    result.reason = tally.held > 0 ? Behind::InFlight : tally.timedOut ? Behind::TimeLimit : Behind::EntryWaits;
  }
  if (tally.sent + tally.rejected + tally.corrupt + tally.remaining > 0) {
    logger.log(logging::Level::Info, "sent the waiting entries of this server and user first",
               {"sent", tally.sent, "rejected", tally.rejected, "corrupt", tally.corrupt, "left", tally.remaining});
  }
  return result;
}

}  // namespace quillo::flush
