#include "cmdline/scan.h"

#include <getopt.h>

#include <mutex>

namespace quillo::cmdline {
namespace {

// getopt_long's `val` for the table's long options: above every letter, so that a value
// getopt returns, or leaves in optopt, is either a letter or a place in the table.
constexpr int kFirstLongValue = 256;

// getopt's view of a table.
struct GetoptTable {
  std::vector<std::string> names;   // the long names, each ending in a NUL as getopt needs
  std::vector<option> longOptions;  // ends in the all-zero entry
  std::string shortOptions;
};

GetoptTable getoptTable(std::span<const OptionSpec> table, ScanRules rules) {
  GetoptTable out;
  for (const OptionSpec& spec : table) out.names.emplace_back(spec.longName);
  // '+': stop at the first operand; ':' (after it): a missing value is reported as ':'.
  out.shortOptions = rules.stopAtOperand ? "+:" : ":";
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OptionSpec& spec = table[i];
    out.longOptions.push_back(option{out.names[i].c_str(), spec.takesValue ? required_argument : no_argument, nullptr,
                                     kFirstLongValue + static_cast<int>(i)});
    if (spec.shortName != 0) {
      out.shortOptions += spec.shortName;
      if (spec.takesValue) out.shortOptions += ':';
    }
  }
  out.longOptions.push_back(option{nullptr, 0, nullptr, 0});
  return out;
}

// The option that getopt's `value` (what it returned, or its optopt) stands for.
std::optional<std::size_t> optionOf(std::span<const OptionSpec> table, int value) {
  if (value >= kFirstLongValue) return static_cast<std::size_t>(value - kFirstLongValue);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (value != 0 && table[i].shortName == value) return i;
  }
  return std::nullopt;
}

// Where getopt reads its next option: on in the group of short options it is inside, else at
// optind, past the operands it will step over when it permutes. (Where it does not permute and
// optind is an operand, it ends the scan there without reading.)
int nextWord(char* const* argv, int argc, int groupWord, bool permutes) {
  if (groupWord > 0) return groupWord;
  int at = optind > 0 ? optind : 1;  // 0 starts a new scan at the first word
  while (permutes && at < argc && (argv[at][0] != '-' || argv[at][1] == '\0')) ++at;
  return at;
}

Fault faultOf(std::span<const OptionSpec> table, int value, std::string_view word) {
  Fault fault{Fault::Kind::UnknownOption, std::nullopt, 0, optopt >= kFirstLongValue, std::string(word)};
  if (value == ':') {
    fault.kind = Fault::Kind::MissingValue;
    fault.option = optionOf(table, optopt);
  } else if (optopt >= kFirstLongValue) {
    // A long option refused for its value: the one value getopt refuses a known long option for.
    fault.kind = Fault::Kind::UnwantedValue;
    fault.option = optionOf(table, optopt);
  } else if (optopt > 0) {
    fault.letter = static_cast<char>(optopt);
  }
  return fault;
}

}  // namespace

Scan scan(std::span<const OptionSpec> table, ScanRules rules, std::span<const std::string_view> args) {
  const GetoptTable tables = getoptTable(table, rules);
  // getopt may permute argv's pointers, and keeps pointers into the words while it scans: it
  // gets copies of its own.
  std::vector<std::string> words{"-"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  static std::mutex scanning;
  const std::lock_guard lock(scanning);
  const int errorsBefore = opterr;
  optind = 0;  // 0, not 1: glibc forgets the last scan's state, its place in a group included
  opterr = 0;  // the callers word the errors

  Scan out;
  int groupWord = 0;  // the word of short options getopt is inside, if any
  for (;;) {
    const int at = nextWord(argv.data(), argc, groupWord, !rules.stopAtOperand);
    const auto read = rules.longOnly ? getopt_long_only : getopt_long;
    const int value = read(argc, argv.data(), tables.shortOptions.c_str(), tables.longOptions.data(), nullptr);
    if (value == -1) break;
    const std::string_view word = at < argc ? std::string_view(argv[at]) : std::string_view();
    const std::optional<std::size_t> option = value != '?' && value != ':' ? optionOf(table, value) : std::nullopt;
    if (!option) {
      out.fault = faultOf(table, value, word);
      break;
    }
    out.options.push_back(Match{*option, optarg != nullptr ? std::string(optarg) : std::string()});
    groupWord = optind == at ? at : 0;  // not yet past the word: more letters of the group follow
  }
  if (!out.fault) {
    for (int i = optind; i < argc; ++i) out.operands.emplace_back(argv[i]);
  }
  opterr = errorsBefore;
  return out;
}

}  // namespace quillo::cmdline
