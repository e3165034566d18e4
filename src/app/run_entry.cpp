#include "app/run_entry.h"

#include <unistd.h>

#include "base/subprocess.h"

namespace quillo::app {

RunEntry::RunEntry(logging::Logger& logger, const std::string& dir, const spool::Entry& entry)
    : logger_(logger), stops_(std::in_place) {
  Result<spool::HeldEntry> held = spool::HeldEntry::writeAhead(dir, entry);
  if (!held) {
    failure_ = held.takeError();
    stops_.reset();  // nothing held: a signal ends the run as without the spool
    return;
  }
  entry_ = std::move(held).value();
  stops_->watch([this](int signal) { keepOnStop(signal); });
}

Status RunEntry::remove() {
  stops_->settle();
  return entry_->remove();
}

bool RunEntry::keep() {
  stops_->settle();
  if (Status durable = entry_->makeDurable(); !durable) {
    logger_.error("failed to keep event in spool", {"error", durable.error()});
    (void)entry_->remove();
    return false;
  }
  return true;
}

// An entry that cannot be synced stays all the same: it is complete, and only a power cut
// could take it now.
void RunEntry::keepOnStop(int signal) {
  // A token script runs in a group of its own, out of the terminal's or the daemon's reach:
  // it ends with the run.
  subprocess::killUnfinishedGroup();
  if (Status durable = entry_->makeDurable(); !durable) {
    logger_.error("failed to sync event kept in spool", {"error", durable.error()});
  }
  logger_.error("event kept in spool", {"path", entry_->path(), "stopped", StopSignals::nameOf(signal)});
  ::_exit(kKeptInSpool);
}

}  // namespace quillo::app
