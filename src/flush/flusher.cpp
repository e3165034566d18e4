#include "flush/flusher.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/write_all.h"
#include "client/delivery.h"
#include "client/fault.h"
#include "client/http/delivery.h"
#include "client/http/url.h"
#include "spool/spool_dir.h"

namespace quillo::flush {

namespace {

// The id as the "<entry> <id>" line shows it: as the server sent it, unless it holds a control
// character or another rune that is not printable, or a byte of no valid UTF-8 sequence, or
// begins with a double quote; then in double quotes with backslash escapes (\n, \t, \xNN,
// \uNNNN), as the log records quote a value. No id can so break a line or forge another.
std::string shownId(std::string_view id) {
  bool asItIs = !id.starts_with('"');
  for (std::size_t at = 0; asItIs && at < id.size();) {
    const text::Rune rune = text::decodeRune(id.substr(at));
    asItIs = !(rune.value == text::kInvalidRune && rune.size == 1) && text::isPrintable(rune.value);
    at += rune.size;
  }
  return asItIs ? std::string(id) : text::quote(id);
}

}  // namespace

Flusher::Flusher(const Options& options, logging::Logger& logger, SessionFactory sessions, ProgressDisplay& progress,
                 int outputFd, SteadyClock clock, HeldEntries heldEntries)
    : options_(options),
      logger_(logger),
      sessions_(std::move(sessions)),
      progress_(progress),
      outputFd_(outputFd),
      clock_(std::move(clock)),
      heldEntries_(heldEntries) {}

void Flusher::record(logging::Level level, std::string_view message,
                     std::initializer_list<logging::LogValue> args) {
  if (!logger_.enabled(level)) return;
  progress_.clear();
  logger_.log(level, message, args);
}

void Flusher::printSent(const std::string& name, const std::string& id) {
  if (options_.quiet || outputFailed_) return;
  progress_.clear();
  if (Status written = io::writeAll(outputFd_, name + " " + shownId(id) + "\n"); !written) {
    // The entry is delivered and removed all the same; the lines stop here.
    outputFailed_ = true;
    localFault_ = true;
    record(logging::Level::Error, "could not write to standard output", {"error", written.error().text});
  }
}

void Flusher::syncRemovals() {
  if (unsyncedRemovals_ == 0) return;
  unsyncedRemovals_ = 0;
  if (Status synced = spool_->sync(); !synced) {
    record(logging::Level::Error, "cannot sync the spool", {"error", synced.error()});
    localFault_ = true;
  }
}

std::optional<int> Flusher::takeSpool() {
  Result<std::optional<spool::SpoolDir>> opened = spool::SpoolDir::open(options_.dir);
  if (!opened) {
    record(logging::Level::Error, "cannot lock the spool", {"error", opened.error()});
    return kLocalFault;
  }
  if (!opened->has_value()) {
    // Info, not debug: a misspelt directory in the settings must not go unseen.
    record(logging::Level::Info, "no spool directory: nothing to send", {"dir", options_.dir});
    return kNothingLeft;
  }
  ownSpool_ = std::move(opened.value());
  spool_ = &*ownSpool_;
  Result<spool::LockState> lock = spool_->lock();
  if (!lock) {
    record(logging::Level::Error, "cannot lock the spool", {"error", lock.error()});
    return kLocalFault;
  }
  if (*lock == spool::LockState::HeldElsewhere) return leaveToTheHolder();
  Result<std::vector<std::string>> stale = spool_->removeStaleTemporaries();
  if (!stale) {
    record(logging::Level::Error, "cannot remove the temporary files of killed runs", {"error", stale.error()});
    localFault_ = true;
    return std::nullopt;
  }
  for (const std::string& name : *stale) {
    record(logging::Level::Info, "removed a temporary file left by a killed run", {"file", name});
  }
  unsyncedRemovals_ += stale->size();
  return std::nullopt;
}

int Flusher::leaveToTheHolder() {
  // Listed without the lock: the holder may be sending them right now, but until it is done
  // they are not delivered, and a timer's run must not report an empty spool.
  Result<std::vector<std::string>> names = spool_->listEntries();
  if (!names) {
    record(logging::Level::Error, "cannot read the spool", {"error", names.error()});
    return kLocalFault;
  }
  tally_.remaining = names->size();
  if (names->empty()) {
    record(logging::Level::Info, "another flush holds the spool", {"dir", options_.dir});
    return kNothingLeft;
  }
  record(logging::Level::Info, "another flush holds the spool", {"dir", options_.dir, "waiting", names->size()});
  return kEntriesRemain;
}

int Flusher::run() {
  started_ = clock_();
  if (const std::optional<int> ended = takeSpool()) return *ended;
  const int status = flushSpool();
  recordOutcome(status);
  return status;
}

void Flusher::recordOutcome(int status) {
  // A run that found nothing to do leaves no record (and removes an old one, which would tell of
  // entries gone since): an idle spool is not written every minute.
  const bool foundNothing = tally_.sent + tally_.rejected + tally_.corrupt + tally_.remaining == 0;
  const FlushRecord outcome{recordTimeNow(), status, std::move(waiting_)};
  Status written = status == kNothingLeft && foundNothing
                       ? spool_->removeNote(kFlushRecordName)
                       : spool_->writeNote(kFlushRecordName, encodeFlushRecord(outcome));
  if (!written) {
    record(logging::Level::Warn, "cannot record the outcome of the flush", {"error", written.error()});
  }
}

void Flusher::noteWaiting(const std::string& name, const WaitingEntry& why) {
  waiting_.push_back(WaitingEntry{name, why.onOperator, why.reason});
}

int Flusher::flushSpool() {
  Result<std::vector<std::string>> names = spool_->listEntries();
  if (!names) {
    record(logging::Level::Error, "cannot read the spool", {"error", names.error()});
    return kLocalFault;
  }
  const std::size_t taken = options_.max ? std::min<std::size_t>(*options_.max, names->size()) : names->size();
  tally_.remaining = names->size() - taken;  // beyond --max: kept for a later run
  flushEach(*names, taken);
  if (taken > 0) {
    progress_.finish(counts_);
    record(logging::Level::Info, "flush finished",
           {"sent", tally_.sent, "rejected", tally_.rejected, "corrupt", tally_.corrupt, "left", tally_.remaining});
  }
  return status();
}

int Flusher::runOver(spool::SpoolDir& spool, const std::vector<std::string>& names,
                     const std::optional<GroupKey>& group) {
  started_ = clock_();
  spool_ = &spool;
  onlyGroup_ = group;
  // Opened first: a server that cannot be reached costs no entry read, however large.
  if (onlyGroup_ && !names.empty()) {
    if (Result<Group*> opened = groupFor(*onlyGroup_, names.front()); !opened) {
      stopRun("failed to login: no descriptor left, the flush stops here",
              {"entry", names.front(), "server", http::redactText(onlyGroup_->server), "user", onlyGroup_->user,
               "error", opened.error()});
      tally_.remaining = names.size();
      return status();
    }
  }
  flushEach(names, names.size());
  return status();
}

void Flusher::flushEach(const std::vector<std::string>& names, std::size_t taken) {
  counts_.left = taken;
  for (std::size_t i = 0; i < taken; ++i) {
    // Past the limit no entry starts: a timer's next run never meets this one still sending.
    if (clock_() - started_ > options_.timeLimit) {
      record(logging::Level::Info, "time limit reached: the entries left wait for the next run",
             {"time_limit", options_.timeLimit, "left", taken - i});
      tally_.remaining += taken - i;
      tally_.timedOut = true;
      break;
    }
    progress_.draw(counts_);
    const Step step = flushEntry(names[i]);
    --counts_.left;
    if (step == Step::Stop) {
      tally_.remaining += taken - i - 1;  // the entry that stopped the run counted itself
      counts_.failed += taken - i;
      counts_.left = 0;
      break;
    }
  }
  syncRemovals();
}

int Flusher::status() const {
  if (localFault_) return kLocalFault;
  if (waitingOnOperator_) return kWaitingOnOperator;
  return tally_.remaining > 0 ? kEntriesRemain : kNothingLeft;
}

void Flusher::waitWhileHeld(const std::string& name) {
  // A run in progress holds its entry for as long as it tries; the poll is cheap next to that.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  while (clock_() - started_ <= options_.timeLimit) {
    Result<spool::EntryFile> probe = spool_->readEntry(name, spool::Claim::Probe);
    if (!probe || !probe->held) return;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<Flusher::Step> Flusher::loadEntry(const std::string& name, std::optional<spool::Entry>& entry, Fd& lock,
                                                bool& held) try {
  if (heldEntries_ == HeldEntries::WaitWithinTimeLimit) waitWhileHeld(name);
  Result<spool::EntryFile> file = spool_->readEntry(name, spool::Claim::Yes);
  if (!file) return keepUnreadable(name, file.error());
  if (file->gone) return Step::Next;  // delivered by whoever held it
  if (!file->notAnEntry.empty()) return moveCorrupt(name, Error(ErrorKind::Syntax, file->notAnEntry));
  Result<spool::Entry> decoded = spool::decodeEntry(file->text);
  file->text = std::string();  // the body is held once, in the entry
  if (!decoded) {
    if (file->held) {  // its holder may be rewriting it: not ours to judge now
      held = true;
      return keepForNextRun();
    }
    return moveCorrupt(name, decoded.error());
  }
  entry = std::move(decoded).value();
  lock = std::move(file->lock);
  held = file->held;
  return std::nullopt;
} catch (const std::bad_alloc&) {
  // Larger than the memory left: it would stop every flush at this place, and the entries
  // behind it with it.
  return moveCorrupt(name, Error(ErrorKind::System, "too large for the memory available: " + text::systemErrorText(ENOMEM)));
}

Flusher::Step Flusher::flushEntry(const std::string& name) {
  if (onlyGroup_) {
    if (Group& group = groups_[*onlyGroup_]; group.stopped) {
      noteWaiting(name, group.why);
      return keepForNextRun();
    }
  }
  std::optional<spool::Entry> entry;
  Fd lock;  // held until the entry's outcome is settled: nobody else sends it meanwhile
  bool held = false;
  if (const std::optional<Step> setAside = loadEntry(name, entry, lock, held)) {
    if (held) ++tally_.held;
    return *setAside;
  }

  const GroupKey key = groupOf(*entry);
  if (held) return skipHeldGroup(groups_[key], name, key);
  Result<Group*> found = groupFor(key, name);
  if (!found) {
    return stopRun("failed to login: no descriptor left, the flush stops here",
                   {"entry", name, "server", http::redactText(key.server), "user", key.user, "error", found.error()});
  }
  Group& group = **found;
  if (group.refusal) return moveRejected(name, *group.refusal);
  if (group.stopped) {
    noteWaiting(name, group.why);
    return keepForNextRun();
  }
  Result<eventResponse> sent = group.session->send(std::move(entry->body), entry->idempotencyKey);
  if (sent) return removeDelivered(name, &sent->ID);
  const Error& failure = sent.error();
  switch (client::deliveryOf(failure)) {
    case http::Delivery::LocalFault:
      // Not the server's doing: the entry stays, and the status says the fault is here.
      closeSession(key);
      return stopRun("failed to send entry: no descriptor left, the flush stops here",
                     {"entry", name, "server", http::redactText(key.server), "error", client::recorded(failure)});
    case http::Delivery::Taken:
      record(logging::Level::Warn, "event taken by the server, but its answer is unreadable: entry removed",
             {"entry", name, "server", http::redactText(key.server), "error", client::recorded(failure)});
      return removeDelivered(name, nullptr);
    case http::Delivery::RefusedForGood: return moveRejected(name, failure);
    case http::Delivery::NotYetDelivered:
    case http::Delivery::WaitingOnOperator: break;
  }
  stopGroup(group, Opening::Done, name, key, failure);
  return keepForNextRun();
}

// A failed opening: an address that can never be used sends each entry of the group to
// rejected/; a local fault stops the run; anything else keeps them all for the next run. A
// group that will send nothing more keeps no session.
Result<Flusher::Group*> Flusher::groupFor(const GroupKey& key, const std::string& name) {
  const auto at = groups_.try_emplace(key).first;
  Group& group = at->second;
  if (group.stopped || group.refusal) return &group;
  if (group.session) {
    touchSession(at->first);
    return &group;
  }
  if (openSessions_.size() >= kOpenSessions) closeSession(*openSessions_.front());
  group.session = sessions_(key);
  openSessions_.push_back(&at->first);
  Status opened = group.session->open();
  if (opened) return &group;
  closeSession(key);
  const http::Delivery delivery = client::deliveryOf(opened.error());
  if (delivery == http::Delivery::LocalFault) return opened.takeError();
  if (delivery == http::Delivery::RefusedForGood) {
    group.refusal = opened.takeError();
  } else {
    stopGroup(group, Opening::Failed, name, key, opened.error());
  }
  return &group;
}

void Flusher::closeSession(const GroupKey& key) {
  const auto at = groups_.find(key);
  if (at == groups_.end() || !at->second.session) return;
  at->second.session.reset();
  std::erase(openSessions_, &at->first);
}

void Flusher::touchSession(const GroupKey& key) {
  const auto at = std::find_if(openSessions_.begin(), openSessions_.end(), [&key](const GroupKey* open) { return *open == key; });
  if (at == openSessions_.end() || at + 1 == openSessions_.end()) return;
  std::rotate(at, at + 1, openSessions_.end());
}

void Flusher::stopGroup(Group& group, Opening opening, const std::string& name, const GroupKey& key,
                        const Error& failure) {
  group.stopped = true;
  closeSession(key);  // its later entries wait: nothing more goes through it
  const bool operatorsTurn = client::deliveryOf(failure) == http::Delivery::WaitingOnOperator;
  waitingOnOperator_ = waitingOnOperator_ || operatorsTurn;
  const client::Secret secret = key.token ? client::Secret::Token : client::Secret::Password;
  const std::string fix = operatorsTurn ? client::operatorFix(failure, secret) : std::string();
  const logging::LogValue shown = client::recorded(failure);
  group.why = WaitingEntry{std::string(), operatorsTurn, operatorsTurn ? fix : shown.text()};
  if (opening == Opening::Done) noteWaiting(name, group.why);  // a failed opening: noted as its entry waits
  const logging::Level level = logging::Level::Error;
  if (opening == Opening::Failed) {
    constexpr std::string_view kMessage = "failed to login: the entries for this server and user wait for the next run";
    if (operatorsTurn) {
      record(level, kMessage, {"entry", name, "server", http::redactText(key.server), "user", key.user, "error", shown, "waiting", fix});
    } else {
      record(level, kMessage, {"entry", name, "server", http::redactText(key.server), "user", key.user, "error", shown});
    }
    return;
  }
  constexpr std::string_view kMessage = "failed to send entry: the later entries for this server and user wait for the next run";
  if (operatorsTurn) {
    record(level, kMessage, {"entry", name, "server", http::redactText(key.server), "error", shown, "waiting", fix});
  } else {
    record(level, kMessage, {"entry", name, "server", http::redactText(key.server), "error", shown});
  }
}

Flusher::Step Flusher::skipHeldGroup(Group& group, const std::string& name, const GroupKey& key) {
  ++tally_.held;
  if (!group.stopped && !group.refusal) {
    group.stopped = true;
    group.why = WaitingEntry{std::string(), false, "held by a run or flush in progress"};
    record(logging::Level::Info, "entry held by a run or flush in progress: the entries for this server and user wait for the next run",
           {"entry", name, "server", http::redactText(key.server)});
  }
  noteWaiting(name, group.why);
  return keepForNextRun();
}

Flusher::Step Flusher::removeDelivered(const std::string& name, const std::string* eventId) {
  // Deletion follows delivery: a crash before the removal sends the entry once more, with
  // the same key, and never loses it.
  if (Status removed = spool_->removeEntry(name); !removed) {
    return stopRun("event delivered but its entry cannot be removed",
                   {"entry", name, "event_id", eventId != nullptr ? *eventId : std::string(), "error", removed.error()});
  }
  if (++unsyncedRemovals_ >= kRemovalsPerSync) syncRemovals();
  ++counts_.sent;
  ++tally_.sent;
  if (eventId == nullptr) return Step::Next;
  record(logging::Level::Debug, "entry sent", {"entry", name, "event_id", *eventId});
  printSent(name, *eventId);
  return Step::Next;
}

Flusher::Step Flusher::moveRejected(const std::string& name, const Error& error) {
  if (Status moved = spool_->reject(name, error.text); !moved) {
    return stopRun("cannot move a rejected entry to rejected/", {"entry", name, "error", moved.error()});
  }
  record(logging::Level::Error, "event rejected by the server: moved to rejected/",
         {"entry", name, "error", client::recorded(error)});
  ++counts_.failed;
  ++tally_.rejected;
  return Step::Next;
}

Flusher::Step Flusher::moveCorrupt(const std::string& name, const Error& error) {
  if (Status moved = spool_->setAside(name, error.text); !moved) {
    return stopRun("cannot move an invalid entry to corrupt/", {"entry", name, "error", moved.error()});
  }
  record(logging::Level::Error, "not a spool entry: moved to corrupt/", {"entry", name, "error", error});
  ++counts_.failed;
  ++tally_.corrupt;
  return Step::Next;
}

Flusher::Step Flusher::keepUnreadable(const std::string& name, const Error& error) {
  record(logging::Level::Error, "cannot read entry", {"entry", name, "error", error});
  localFault_ = true;
  noteWaiting(name, WaitingEntry{std::string(), false, "cannot read entry: " + error.text});
  return keepForNextRun();
}

Flusher::Step Flusher::keepForNextRun() {
  ++counts_.failed;
  ++tally_.remaining;
  return Step::Next;
}

Flusher::Step Flusher::stopRun(std::string_view message, std::initializer_list<logging::LogValue> args) {
  record(logging::Level::Error, message, args);
  localFault_ = true;
  ++tally_.remaining;
  return Step::Stop;
}

}  // namespace quillo::flush
