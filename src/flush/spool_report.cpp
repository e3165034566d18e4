#include "flush/spool_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include "base/text.h"
#include "base/write_all.h"
#include "client/http/url.h"
#include "spool/entry.h"
#include "spool/spool_dir.h"

namespace quillo::flush {
namespace {

constexpr std::string_view kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

std::string_view nameOf(CheckState state) { return kStateNames[static_cast<int>(state)]; }

// How bad a state is when parts of the check ask for several: UNKNOWN (a part that could hide a
// CRITICAL cannot be seen) outranks WARNING, and only a CRITICAL the check can prove outranks it.
int rank(CheckState state) {
  switch (state) {
    case CheckState::Ok: return 0;
    case CheckState::Warning: return 1;
    case CheckState::Unknown: return 2;
    case CheckState::Critical: return 3;
  }
  return 2;
}

void raise(CheckState& state, CheckState atLeast) {
  if (rank(atLeast) > rank(state)) state = atLeast;
}

// How long the entry `name` has waited at `now`: from the time in its name, else from the
// file's last modification; from the file's last status change when its name says a time still
// to come (a clock set wrong when it was kept: its status change time cannot be set back by
// hand). Never less than 0.
std::chrono::seconds ageOf(const spool::SpoolDir& spool, const std::string& name,
                           std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::system_clock::time_point> since = spool::timeOfEntryName(name);
  if (!since || *since > now) {
    struct stat info {};
    if (::fstatat(spool.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::chrono::seconds(0);
    since = std::chrono::system_clock::from_time_t(since ? info.st_ctime : info.st_mtime);
  }
  return std::max(std::chrono::floor<std::chrono::seconds>(now - *since), std::chrono::seconds(0));
}

// The text part of the check line: one line, and no "|", which starts the performance data.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : escapedText(text)) {
    if (c == '|') {
      out += "\\x7c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// What the last flush's record adds to the line, and the state it asks for. What the record
// cannot show is never taken as fine: a record not taken, or one cut before entries kept for the
// operator, leaves the state UNKNOWN while an entry it does not list still waits, unless the
// check proves CRITICAL.
void addLastFlush(const SpoolView& view, CheckState& state, std::string& text) {
  if (!view.recordFault.empty()) {
    text += "; the last flush's record is not taken: " + view.recordFault;
    if (!view.waiting.empty()) raise(state, CheckState::Unknown);
    return;
  }
  if (!view.lastFlush || view.lastFlush->exitStatus == 0) return;
  const FlushRecord& last = *view.lastFlush;
  text += "; the last flush at " + last.finishedAt + " exited " + std::to_string(last.exitStatus);
  if (last.exitStatus == 1) {
    raise(state, CheckState::Warning);
    text += " (a local fault)";
  }
  // Only entries that still wait keep it alive: a later run may have sent them meanwhile.
  std::unordered_map<std::string_view, const WaitingEntry*> listed;
  for (const WaitingEntry& line : last.waiting) listed.emplace(line.entry, &line);
  std::size_t onOperator = 0;
  std::size_t unlisted = 0;
  const WaitingEntry* first = nullptr;
  for (const std::string& name : view.waiting) {
    const auto found = listed.find(escapedText(name));
    if (found == listed.end()) {
      ++unlisted;
      continue;
    }
    if (!found->second->onOperator) continue;
    if (first == nullptr) first = found->second;
    ++onOperator;
  }
  if (onOperator > 0) {
    raise(state, CheckState::Critical);
    text += ": " + plural(onOperator, "entry waits", "entries wait") + " on the operator: " + first->reason;
  }
  if (last.leftOut == 0) return;
  text += "; its record left out " + plural(last.leftOut, "entry", "entries");
  if (last.leavesOutOperatorEntries() && unlisted > 0) {
    raise(state, CheckState::Unknown);
    text += ", some kept for the operator: unknown whether " + plural(unlisted, "entry", "entries") +
            " not listed there " + (unlisted == 1 ? "waits" : "wait") + " on the operator";
  }
}

}  // namespace

std::string shownField(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '-' && c <= '~'; });
  return plain ? std::string(text) : text::quote(text);
}

Result<SpoolView> viewSpool(const std::string& dir, std::chrono::system_clock::time_point now) {
  Result<std::optional<spool::SpoolDir>> opened = spool::SpoolDir::open(dir);
  if (!opened) return opened.takeError();
  SpoolView view;
  if (!opened->has_value()) {
    view.found = false;
    return view;
  }
  const spool::SpoolDir& spool = **opened;
  Result<std::vector<std::string>> names = spool.listEntries();
  if (!names) return names.takeError();
  view.waiting = std::move(names).value();
  for (const std::string& name : view.waiting) view.oldest = std::max(view.oldest, ageOf(spool, name, now));
  for (auto [sub, count] : {std::pair{spool::kRejectedDir, &view.rejected}, {spool::kCorruptDir, &view.corrupt}}) {
    Result<std::size_t> counted = spool.countSetAside(sub);
    if (!counted) return counted.takeError();
    *count = *counted;
  }
  Result<std::optional<std::string>> note = spool.readNote(kFlushRecordName, kFlushRecordMaxSize);
  if (!note) {
    view.recordFault = note.error().text;
  } else if (note->has_value()) {
    Result<FlushRecord> record = decodeFlushRecord(**note);
    if (record) {
      view.lastFlush = std::move(record).value();
    } else {
      view.recordFault = record.error().text;
    }
  }
  return view;
}

CheckOutcome checkSpool(const SpoolView& view, const Options& options) {
  // The package makes the spool: one that is missing is a setting gone wrong (a misspelt --dir),
  // never an empty spool.
  if (!view.found) return unknownSpool("no spool directory: " + options.dir);
  CheckOutcome outcome;
  std::string text = plural(view.waiting.size(), "event", "events") + " waiting";
  if (!view.waiting.empty()) {
    text += ", the oldest for " + std::to_string(view.oldest.count()) + "s";
    if (view.oldest >= options.critical) {
      outcome.state = CheckState::Critical;
      text += " (critical at " + std::to_string(options.critical.count()) + "s)";
    } else if (view.oldest >= options.warning) {
      outcome.state = CheckState::Warning;
      text += " (warning at " + std::to_string(options.warning.count()) + "s)";
    }
  }
  addLastFlush(view, outcome.state, text);
  if (view.rejected > 0 || view.corrupt > 0) {
    raise(outcome.state, CheckState::Warning);
    text += "; set aside: " + std::to_string(view.rejected) + " in rejected/, " + std::to_string(view.corrupt) +
            " in corrupt/";
  }
  outcome.line = "SPOOL " + std::string(nameOf(outcome.state)) + " - " + oneLine(text) +
                 " | waiting=" + std::to_string(view.waiting.size()) + " oldest=" + std::to_string(view.oldest.count()) +
                 "s rejected=" + std::to_string(view.rejected) + " corrupt=" + std::to_string(view.corrupt) + "\n";
  return outcome;
}

CheckOutcome unknownSpool(std::string_view reason) {
  return CheckOutcome{CheckState::Unknown, "SPOOL UNKNOWN - " + oneLine(reason) + "\n"};
}

int runCheck(const Options& options, int outputFd) {
  Result<SpoolView> view = viewSpool(options.dir, std::chrono::system_clock::now());
  const CheckOutcome outcome = view ? checkSpool(*view, options) : unknownSpool("cannot read the spool: " + view.error().text);
  if (!io::writeAll(outputFd, outcome.line)) return static_cast<int>(CheckState::Unknown);
  return static_cast<int>(outcome.state);
}

namespace {

// The fields of --list's line for the entry `name`, after its name.
std::string listFields(const spool::SpoolDir& spool, const std::string& name) try {
  Result<spool::EntryFile> file = spool.readEntry(name);
  if (!file) return " unreadable=" + shownField(file.error().text);
  const std::size_t size = file->text.size();
  if (!file->notAnEntry.empty()) return " size=" + std::to_string(size) + " not_an_entry=" + shownField(file->notAnEntry);
  Result<spool::Entry> entry = spool::decodeEntry(file->text);
  if (!entry) return " size=" + std::to_string(size) + " not_an_entry=" + shownField(entry.error().text);
  Result<http::Url> url = http::parse(entry->server);
  const std::string server = url ? url->redacted() : http::redactText(entry->server);
  return " server=" + shownField(server) + " user=" + shownField(entry->user) + " time=" + shownField(entry->keptAt) +
         " size=" + std::to_string(size);
} catch (const std::bad_alloc&) {
  return " unreadable=" + shownField("too large for the memory available");
}

}  // namespace

int runList(const Options& options, logging::Logger& logger, int outputFd) {
  Result<std::optional<spool::SpoolDir>> opened = spool::SpoolDir::open(options.dir);
  if (!opened) {
    logger.log(logging::Level::Error, "cannot read the spool", {"error", opened.error()});
    return 1;
  }
  if (!opened->has_value()) return 0;
  const spool::SpoolDir& spool = **opened;
  Result<std::vector<std::string>> names = spool.listEntries();
  if (!names) {
    logger.log(logging::Level::Error, "cannot read the spool", {"error", names.error()});
    return 1;
  }
  std::optional<FlushRecord> lastFlush;
  if (Result<std::optional<std::string>> note = spool.readNote(kFlushRecordName, kFlushRecordMaxSize); note && *note) {
    if (Result<FlushRecord> record = decodeFlushRecord(**note)) lastFlush = std::move(record).value();
  }
  for (const std::string& name : *names) {
    std::string line = shownField(name) + listFields(spool, name);
    if (const WaitingEntry* why = lastFlush ? lastFlush->find(name) : nullptr) {
      line += std::string(" for=") + (why->onOperator ? "operator" : "server") + " reason=" + shownField(why->reason);
    }
    if (!io::writeAll(outputFd, line + "\n")) return 1;
  }
  return 0;
}

}  // namespace quillo::flush
