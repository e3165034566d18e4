#include "flush/options.h"

#include <algorithm>
#include <array>
#include <optional>
#include <limits>
#include <utility>

#include "base/integer.h"
#include "cmdline/scan.h"

namespace quillo::flush {
namespace {

constexpr std::string_view kProgram = kProgramName;

enum class Id { Dir = 256, Max, TimeLimit, Quiet, Check, List, Warning, Critical, LogLevel, Help, Version };

struct OptionSpec {
  Id id;
  const char* longName;
  char shortName;        // 0: none
  const char* argument;  // the value's name in the help text; nullptr: takes no value
  const char* help;
};

// The one description of the options: the scan's table and the help text are both made from
// it.
constexpr std::array kOptions{
    OptionSpec{Id::Dir, "dir", 0, "DIR", "the spool directory (default: $QUILLO_SPOOL_DIR)"},
    OptionSpec{Id::Max, "max", 0, "N", "send at most N entries, the oldest, in this run"},
    OptionSpec{Id::TimeLimit, "time-limit", 0, "SECONDS",
               "start no entry once SECONDS have passed; 50 by default"},
    OptionSpec{Id::Quiet, "quiet", 'q', nullptr, "print neither the sent entries nor the progress line"},
    OptionSpec{Id::Check, "check", 0, nullptr, "send nothing: print the spool's state in one line, exit 0 to 3"},
    OptionSpec{Id::List, "list", 0, nullptr, "send nothing: print one line per waiting entry"},
    OptionSpec{Id::Warning, "warning", 0, "SECONDS",
               "with --check, WARNING once an entry waited SECONDS; 300 by default"},
    OptionSpec{Id::Critical, "critical", 0, "SECONDS",
               "with --check, CRITICAL likewise; 3600 by default"},
    OptionSpec{Id::LogLevel, "log-level", 'd', "N",
               "log level, 1 trace to 6 off; 3 (info) by default"},
    OptionSpec{Id::Help, "help", 'h', nullptr, "print this help and exit"},
    OptionSpec{Id::Version, "version", 0, nullptr, "print the version and exit"},
};

const OptionSpec& specOf(Id id) {
  return *std::find_if(kOptions.begin(), kOptions.end(), [id](const OptionSpec& spec) { return spec.id == id; });
}

// The scan's view of kOptions, in the same order.
std::vector<cmdline::OptionSpec> scanTable() {
  std::vector<cmdline::OptionSpec> table;
  for (const OptionSpec& spec : kOptions) table.push_back({spec.longName, spec.shortName, spec.argument != nullptr});
  return table;
}

// The usage error for the word the scan did not take.
Error refusal(const cmdline::Fault& fault) {
  using Kind = cmdline::Fault::Kind;
  const auto longName = [&fault] { return "--" + std::string(kOptions[*fault.option].longName); };
  switch (fault.kind) {
    case Kind::UnwantedValue: return Error(ErrorKind::Syntax, "option '" + longName() + "' doesn't allow an argument");
    case Kind::MissingValue: {
      const std::string name = fault.longForm ? longName() : std::string("-") + kOptions[*fault.option].shortName;
      return Error(ErrorKind::Syntax, "option '" + name + "' requires an argument");
    }
    case Kind::UnknownOption: break;
  }
  if (fault.letter != 0) return Error(ErrorKind::Syntax, "invalid option -- '" + std::string(1, fault.letter) + "'");
  return Error(ErrorKind::Syntax, "unrecognized option '" + fault.word + "'");
}

// One reader per option value; the error is the whole usage error.
Result<std::string> dirValue(std::string_view argument) {
  if (argument.empty()) return Error(ErrorKind::Syntax, "option '--dir' needs a directory, not an empty word");
  return std::string(argument);
}

Result<std::uint64_t> maxValue(std::string_view argument) {
  Result<std::uint64_t> count =
      text::parseUnsignedInteger(argument, text::IntegerSyntax{}, 1, std::numeric_limits<std::uint64_t>::max());
  if (!count) {
    // One wording for every refusal, whatever its kind.
    return Error(count.error().kind,
                 "invalid value '" + std::string(argument) + "' for '--max': want a whole number above 0");
  }
  return count;
}

// At most what a clock's nanoseconds hold, so that no sum with the limit overflows.
constexpr std::uint64_t kLongestTimeLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

Result<std::chrono::seconds> timeLimitValue(std::string_view argument) {
  Result<std::uint64_t> seconds = text::parseUnsignedInteger(argument, text::IntegerSyntax{}, 1, kLongestTimeLimit);
  if (!seconds) {
    return Error(seconds.error().kind, "invalid value '" + std::string(argument) +
                                           "' for '--time-limit': want a whole number of seconds above 0");
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds.value()));
}

Result<std::chrono::seconds> thresholdValue(std::string_view argument, std::string_view option) {
  Result<std::uint64_t> seconds = text::parseUnsignedInteger(argument, text::IntegerSyntax{}, 0, kLongestTimeLimit);
  if (!seconds) {
    return Error(seconds.error().kind, "invalid value '" + std::string(argument) + "' for '--" + std::string(option) +
                                           "': want a whole number of seconds");
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds.value()));
}

Result<std::int64_t> logLevelValue(std::string_view argument) {
  constexpr text::IntegerSyntax kOptionSyntax{text::IntegerSyntax::Sign::Either, true};
  Result<std::int64_t> level = text::parseInteger(argument, kOptionSyntax, std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max());
  if (!level) return wrapError("invalid value '" + std::string(argument) + "' for '--log-level'", level.takeError());
  return level;
}

template <class T, class Field>
Status store(Result<T> value, Field& field) {
  if (!value) return value.takeError();
  field = std::move(value).value();
  return {};
}

// What the words say, before the final checks.
struct Scan {
  Options options;  // options.dir stays empty unless --dir is given (it refuses an empty word)
  std::vector<Id> given;  // every option given, in order
  bool help = false;
  bool version = false;
};

Status applyOption(const OptionSpec& spec, std::string_view argument, Scan& scan) {
  scan.given.push_back(spec.id);
  switch (spec.id) {
    case Id::Dir: return store(dirValue(argument), scan.options.dir);
    case Id::Max: return store(maxValue(argument), scan.options.max);
    case Id::TimeLimit: return store(timeLimitValue(argument), scan.options.timeLimit);
    case Id::Quiet: scan.options.quiet = true; break;
    case Id::Check: scan.options.mode = Mode::Check; break;
    case Id::List: scan.options.mode = Mode::List; break;
    case Id::Warning: return store(thresholdValue(argument, spec.longName), scan.options.warning);
    case Id::Critical: return store(thresholdValue(argument, spec.longName), scan.options.critical);
    case Id::LogLevel: return store(logLevelValue(argument), scan.options.logLevel);
    case Id::Help: scan.help = true; break;
    case Id::Version: scan.version = true; break;
  }
  return {};
}

// The words after the program name, options in any order before a "--"; the first fault ends
// them.
Result<Scan> scanWords(const std::vector<std::string>& args) {
  std::vector<std::string_view> words(args.begin(), args.end());
  // "-version" asks for the version as the tool's own option does; getopt_long would read it as
  // the short options -v -e -r ...
  for (std::string_view& word : words) {
    if (word == "--") break;
    if (word == "-version") word = "--version";
  }
  const cmdline::Scan scanned = cmdline::scan(scanTable(), cmdline::ScanRules{}, words);
  Scan scan;
  for (const cmdline::Match& match : scanned.options) {
    if (Status applied = applyOption(kOptions[match.option], match.value, scan); !applied) return applied.takeError();
  }
  if (scanned.fault) return refusal(*scanned.fault);
  if (!scanned.operands.empty()) {
    return Error(ErrorKind::Syntax, "unexpected argument '" + scanned.operands.front() + "'");
  }
  return scan;
}

bool wasGiven(const Scan& scan, Id id) { return std::find(scan.given.begin(), scan.given.end(), id) != scan.given.end(); }

// An option given where it has no meaning: --check with --list, a threshold without --check,
// an option of the flush with --check or --list.
std::optional<std::string> misplacedOption(const Scan& scan) {
  const auto given = [&scan](Id id) { return wasGiven(scan, id); };
  const auto named = [](Id id) { return "'--" + std::string(specOf(id).longName) + "'"; };
  if (given(Id::Check) && given(Id::List)) return "options '--check' and '--list' exclude each other";
  for (Id id : {Id::Warning, Id::Critical}) {
    if (given(id) && !given(Id::Check)) return "option " + named(id) + " goes with '--check' only";
  }
  if (scan.options.mode == Mode::Flush) return std::nullopt;
  for (Id id : {Id::Max, Id::TimeLimit, Id::Quiet}) {
    if (given(id)) {
      return "option " + named(id) + " is for a flush, not for " + named(scan.options.mode == Mode::Check ? Id::Check : Id::List);
    }
  }
  return std::nullopt;
}

// A warning that would come after the critical state it warns of: the thresholds must rise. A
// default warning above a given critical age follows it down (`--critical 60` alone works, and
// no WARNING comes before its CRITICAL); a given one is refused.
std::optional<std::string> crossedThresholds(const Scan& scan, Options& options) {
  if (options.warning <= options.critical) return std::nullopt;
  if (!wasGiven(scan, Id::Warning)) {
    options.warning = options.critical;
    return std::nullopt;
  }
  const auto shown = [&scan](Id id, std::chrono::seconds value) {
    return "'--" + std::string(specOf(id).longName) + "' (" + std::to_string(value.count()) + "s" +
           (wasGiven(scan, id) ? "" : ", the default") + ")";
  };
  return "option " + shown(Id::Warning, options.warning) + " is above " + shown(Id::Critical, options.critical);
}

// The outcome of words that all parsed: --help, then --version, before anything else; the
// directory from the environment when --dir is not given.
ParsedOptions conclude(Scan scan, const char* spoolDirFromEnvironment) {
  ParsedOptions parsed;
  parsed.options = std::move(scan.options);
  if (scan.help) {
    parsed.outcome = Outcome::Help;
  } else if (scan.version) {
    parsed.outcome = Outcome::Version;
  } else if (std::optional<std::string> misplaced = misplacedOption(scan)) {
    parsed.outcome = Outcome::UsageError;
    parsed.error = std::move(*misplaced);
  } else if (std::optional<std::string> crossed = crossedThresholds(scan, parsed.options)) {
    parsed.outcome = Outcome::UsageError;
    parsed.error = std::move(*crossed);
  } else if (parsed.options.dir.empty()) {
    if (spoolDirFromEnvironment == nullptr || *spoolDirFromEnvironment == '\0') {
      parsed.outcome = Outcome::UsageError;
      parsed.error = "no spool directory: give --dir DIR or set QUILLO_SPOOL_DIR";
    } else {
      parsed.options.dir = spoolDirFromEnvironment;
    }
  }
  return parsed;
}

// Whether the words ask for --check, in full or abbreviated, before any "--": a caller of the
// check reads its usage errors too on standard output.
bool asksForCheck(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (word == "--") break;
    if (word.size() >= 4 && std::string_view("--check").starts_with(word)) return true;
  }
  return false;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args, const char* spoolDirFromEnvironment) {
  Result<Scan> scan = scanWords(args);
  ParsedOptions parsed;
  if (!scan) {
    parsed.outcome = Outcome::UsageError;
    parsed.error = scan.error().text;
  } else {
    parsed = conclude(std::move(scan).value(), spoolDirFromEnvironment);
  }
  if (parsed.outcome == Outcome::UsageError) parsed.check = asksForCheck(args);
  return parsed;
}

std::string usageText() {
  std::string text = "Usage: " + std::string(kProgram) + " [OPTION]...\n"
                     "Send the events kept in the spool to their servers, oldest first;\n"
                     "or, with --check or --list, show what waits there.\n\n";
  constexpr std::size_t kHelpColumn = 24;
  for (const OptionSpec& spec : kOptions) {
    std::string line = spec.shortName != 0 ? std::string("  -") + spec.shortName + ", " : std::string(6, ' ');
    line += "--";
    line += spec.longName;
    if (spec.argument != nullptr) {
      line += ' ';
      line += spec.argument;
    }
    line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : std::string("  ");
    text += line + spec.help + "\n";
  }
  text +=
      "\nThe password for a form login comes from QUILLO_PASSWORD, the shared token for the\n"
      "token script from QUILLO_TOKEN; never from the command line.\n"
      "\nExit status: 0 nothing left to send, 75 entries remain, 78 entries wait for a\n"
      "setting to be mended (a refused login, a missing secret or token script),\n"
      "1 a local fault, 2 a usage error.\n"
      "With --check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (the spool cannot be read,\n"
      "or a usage error). With --list: 0, or 1 when the spool cannot be read.\n";
  return text;
}

std::string usageErrorText(std::string_view error) {
  return std::string(kProgram) + ": " + std::string(error) + "\nTry '" + std::string(kProgram) +
         " --help' for more information.\n";
}

}  // namespace quillo::flush
