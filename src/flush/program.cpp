#include "flush/program.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "base/version.h"
#include "base/write_all.h"
#include "flush/client_session.h"
#include "flush/flusher.h"
#include "flush/options.h"
#include "flush/progress.h"
#include "flush/spool_report.h"
#include "log/logger.h"

namespace quillo::flush {
namespace {

constexpr int kUsageError = 2;

std::string environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

int runProgram(const std::vector<std::string>& args) {
  // A reader of standard output that went away makes the write fail with EPIPE, which is
  // reported, instead of ending the flush between a delivery and the removal of its entry.
  ::signal(SIGPIPE, SIG_IGN);

  const ParsedOptions parsed = parseOptions(args, std::getenv("QUILLO_SPOOL_DIR"));
  switch (parsed.outcome) {
    case Outcome::UsageError: {
      // A monitoring daemon shows standard output and reads 2 as CRITICAL: for --check a
      // usage error is UNKNOWN, and says so there too.
      if (parsed.check) (void)io::writeAll(STDOUT_FILENO, unknownSpool(parsed.error).line);
      // In the journal, an error like the logger's: `journalctl -p err` shows it.
      std::string text = usageErrorText(parsed.error);
      if (logging::isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) {
        text = logging::withPriority(logging::Level::Error, text);
      }
      (void)io::writeAll(STDERR_FILENO, text);
      return parsed.check ? static_cast<int>(CheckState::Unknown) : kUsageError;
    }
    case Outcome::Help:
      return io::writeAll(STDOUT_FILENO, usageText()).ok() ? kNothingLeft : kLocalFault;
    case Outcome::Version:
      return io::writeAll(STDOUT_FILENO, std::string(version::kNumber) + "\n").ok() ? kNothingLeft : kLocalFault;
    case Outcome::Run: break;
  }

  const Options& options = parsed.options;
  if (options.mode == Mode::Check) return runCheck(options, STDOUT_FILENO);
  logging::Logger logger(std::string(kProgramName), options.logLevel, STDERR_FILENO);
  if (options.mode == Mode::List) return runList(options, logger, STDOUT_FILENO);
  ProgressDisplay progress(STDERR_FILENO, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  // A token script never runs past the time limit: the next flush must not meet this one.
  const auto flushEnds = std::chrono::steady_clock::now() + options.timeLimit;
  Flusher flusher(options, logger,
                  clientSessions(options.logLevel, Secrets{environmentText("QUILLO_PASSWORD"), environmentText("QUILLO_TOKEN")},
                                 flushEnds),
                  progress, STDOUT_FILENO);
  return flusher.run();
}

}  // namespace quillo::flush
