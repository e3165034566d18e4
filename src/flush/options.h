#pragma once
// The flusher's command line: GNU-style options (getopt_long's, through cmdline/scan.h),
// described once in a table that both the parser and the --help text read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::flush {

// The program's name, in its messages and on its records.
inline constexpr std::string_view kProgramName = "quillo-spool-flush";

// What the run does: send the entries, or only show the spool (--check, --list).
enum class Mode { Flush, Check, List };

struct Options {
  Mode mode = Mode::Flush;
  std::string dir;                  // the spool directory
  std::optional<std::uint64_t> max;  // at most this many entries this run
  std::chrono::seconds timeLimit{50};  // no entry is started once this has passed since the run began
  bool quiet = false;               // no "<entry> <id>" lines and no progress line
  std::int64_t logLevel = 0;        // the tool's numbering: 1 trace .. 6 off, 0 info
  std::chrono::seconds warning{300};   // --check: WARNING once the oldest entry has waited this long
  std::chrono::seconds critical{3600};  // --check: CRITICAL likewise
};

enum class Outcome { Run, Help, Version, UsageError };

struct ParsedOptions {
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // with UsageError: what was wrong, without a line break
  bool check = false;  // with UsageError: the words ask for --check, whose caller reads standard output
};

// `args` are the words after the program name; `spoolDirFromEnvironment` is QUILLO_SPOOL_DIR
// (nullptr when unset), the directory when --dir is not given.
ParsedOptions parseOptions(const std::vector<std::string>& args, const char* spoolDirFromEnvironment);

// The --help text.
std::string usageText();

// The two lines on standard error for a usage error.
std::string usageErrorText(std::string_view error);

}  // namespace quillo::flush
