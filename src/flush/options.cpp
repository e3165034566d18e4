#include "flush/options.h"

#include <getopt.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/integer.h"

namespace quillo::flush {
namespace {

constexpr std::string_view kProgram = "quillo-spool-flush";

enum class Id { Dir = 256, Max, Quiet, LogLevel, Help, Version };

struct OptionSpec {
  Id id;
  const char* longName;
  char shortName;        // 0: none
  const char* argument;  // the value's name in the help text; nullptr: takes no value
  const char* help;
};

// The one description of the options: getopt_long's table, its short-option string and the
// help text are all made from it.
constexpr std::array kOptions{
    OptionSpec{Id::Dir, "dir", 0, "DIR", "the spool directory (default: $QUILLO_SPOOL_DIR)"},
    OptionSpec{Id::Max, "max", 0, "N", "send at most N entries, the oldest, in this run"},
    OptionSpec{Id::Quiet, "quiet", 'q', nullptr, "print neither the sent entries nor the progress line"},
    OptionSpec{Id::LogLevel, "log-level", 'd', "N",
               "log level, 1 trace to 6 off; 3 (info) by default"},
    OptionSpec{Id::Help, "help", 0, nullptr, "print this help and exit"},
    OptionSpec{Id::Version, "version", 0, nullptr, "print the version and exit"},
};

const OptionSpec* specOf(int value) {
  for (const OptionSpec& spec : kOptions) {
    if (value == static_cast<int>(spec.id) || (spec.shortName != 0 && value == spec.shortName)) return &spec;
  }
  return nullptr;
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// getopt_long's view of kOptions: its table of long options and its short-option string.
struct GetoptTable {
  std::vector<option> longOptions;
  std::string shortOptions;
};

GetoptTable getoptTable() {
  GetoptTable table;
  table.shortOptions = ":";  // ':' first: a missing value is reported as ':'
  for (const OptionSpec& spec : kOptions) {
    const int hasArgument = spec.argument != nullptr ? required_argument : no_argument;
    table.longOptions.push_back(option{spec.longName, hasArgument, nullptr,
                                       spec.shortName != 0 ? spec.shortName : static_cast<int>(spec.id)});
    if (spec.shortName != 0) {
      table.shortOptions += spec.shortName;
      if (spec.argument != nullptr) table.shortOptions += ':';
    }
  }
  table.longOptions.push_back(option{nullptr, 0, nullptr, 0});
  return table;
}

// The message for a word that getopt_long refused: `value` is '?' for an unknown option or a
// value given to a switch, ':' for a missing value; `optionChar` is its optopt.
std::string refusal(int value, int optionChar, std::string_view word) {
  if (value == '?') {
    const OptionSpec* spec = optionChar != 0 ? specOf(optionChar) : nullptr;
    if (spec != nullptr && word.starts_with("--")) {
      return "option '--" + std::string(spec->longName) + "' doesn't allow an argument";
    }
    if (optionChar > 0 && optionChar < 256) {
      return "invalid option -- '" + std::string(1, static_cast<char>(optionChar)) + "'";
    }
    return "unrecognized option '" + std::string(word) + "'";
  }
  const OptionSpec* spec = specOf(optionChar);
  const std::string name = spec == nullptr         ? std::string(word)
                           : word.starts_with("--") ? "--" + std::string(spec->longName)
                                                    : std::string("-") + spec->shortName;
  return "option '" + name + "' requires an argument";
}

// What the command line asks for besides the settings in Options.
struct Requests {
  bool help = false;
  bool version = false;
  bool dirGiven = false;
};

// Takes one recognised option and its value; the message when the value is refused.
std::optional<std::string> apply(const OptionSpec& spec, std::string_view argument, Options& options,
                                 Requests& requests) {
  switch (spec.id) {
    case Id::Dir:
      if (argument.empty()) return "option '--dir' needs a directory, not an empty word";
      options.dir = std::string(argument);
      requests.dirGiven = true;
      break;
    case Id::Max: {
      const std::optional<std::uint64_t> count = parseCount(argument);
      if (!count || *count == 0) {
        return "invalid value '" + std::string(argument) + "' for '--max': want a whole number above 0";
      }
      options.max = count;
      break;
    }
    case Id::Quiet: options.quiet = true; break;
    case Id::LogLevel: {
      constexpr text::IntegerSyntax kOptionSyntax{text::IntegerSyntax::Sign::Either, true};
      const Result<std::int64_t> level = text::parseInteger(argument, kOptionSyntax,
                                                            std::numeric_limits<std::int64_t>::min(),
                                                            std::numeric_limits<std::int64_t>::max());
      if (!level.ok()) return "invalid value '" + std::string(argument) + "' for '--log-level': " + level.error().text;
      options.logLevel = level.value();
      break;
    }
    case Id::Help: requests.help = true; break;
    case Id::Version: requests.version = true; break;
  }
  return std::nullopt;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args, const char* spoolDirFromEnvironment) {
  const GetoptTable table = getoptTable();
  // getopt_long may permute argv's pointers; it gets copies of the words to work on.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back(kProgram);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  ParsedOptions parsed;
  const auto fail = [&parsed](std::string error) {
    parsed.outcome = Outcome::UsageError;
    parsed.error = std::move(error);
    return parsed;
  };
  Requests requests;
  optind = 0;  // 0, not 1: glibc starts a new scan and forgets the state of the last one
  opterr = 0;  // the messages are ours
  const int argc = static_cast<int>(argv.size()) - 1;
  for (;;) {
    const int value = getopt_long(argc, argv.data(), table.shortOptions.c_str(), table.longOptions.data(), nullptr);
    if (value == -1) break;
    const std::string_view word = argv[optind - 1];
    if (value == '?' || value == ':') return fail(refusal(value, optopt, word));
    const OptionSpec* spec = specOf(value);
    if (spec == nullptr) return fail("unrecognized option '" + std::string(word) + "'");
    const std::string_view argument = optarg != nullptr ? std::string_view(optarg) : std::string_view();
    if (std::optional<std::string> error = apply(*spec, argument, parsed.options, requests)) {
      return fail(std::move(*error));
    }
  }
  if (optind < argc) return fail("unexpected argument '" + std::string(argv[optind]) + "'");
  if (requests.help) {
    parsed.outcome = Outcome::Help;
    return parsed;
  }
  if (requests.version) {
    parsed.outcome = Outcome::Version;
    return parsed;
  }
  if (!requests.dirGiven) {
    if (spoolDirFromEnvironment == nullptr || *spoolDirFromEnvironment == '\0') {
      return fail("no spool directory: give --dir DIR or set QUILLO_SPOOL_DIR");
    }
    parsed.options.dir = spoolDirFromEnvironment;
  }
  return parsed;
}

std::string usageText() {
  std::string text = "Usage: " + std::string(kProgram) + " [OPTION]...\n"
                     "Send the events kept in the spool to their servers, oldest first.\n\n";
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
      "\nExit status: 0 nothing left to send, 75 entries remain, 1 a local fault,\n"
      "2 a usage error.\n";
  return text;
}

std::string usageErrorText(std::string_view error) {
  return std::string(kProgram) + ": " + std::string(error) + "\nTry '" + std::string(kProgram) +
         " --help' for more information.\n";
}

}  // namespace quillo::flush
