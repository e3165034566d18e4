#pragma once
// GNU-style option words read through glibc's getopt_long or getopt_long_only, from a table of
// options. getopt keeps its place in globals (optind, opterr, optarg, optopt and its own
// position in a group of short options); scan() holds them under one lock for a whole scan and
// starts each scan afresh, so that two scans in one process, on any threads, never mix. What
// the words say comes back as data: each caller words its own errors and usage text.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::cmdline {

// One option: "--<longName>", and "-<shortName>" when it has one. An option that takes a value
// takes it after "=" or as the next word ("-dVALUE" or "-d VALUE" when short); its value is
// never optional.
struct OptionSpec {
  std::string_view longName;  // without the dashes
  char shortName = 0;         // 0: none
  bool takesValue = false;
};

// How the words are read. Long options may be shortened to any prefix that names one option
// only.
struct ScanRules {
  // One dash starts a long option too ("-help"); a word that names no long option is read as
  // short options when its first letter is one. Any two long options that a prefix names make
  // it ambiguous.
  bool longOnly = false;
  // The first word that is not an option ends the options, and it and every word after it are
  // operands. Otherwise options and operands may come in any order (unless POSIXLY_CORRECT is
  // set in the environment, which getopt_long then follows).
  bool stopAtOperand = false;
};

// An option given, with its value ("" for one that takes none).
struct Match {
  std::size_t option;  // its place in the table
  std::string value;
};

// The first word getopt did not take.
struct Fault {
  enum class Kind {
    UnknownOption,  // names no option, or is a prefix of more than one
    MissingValue,   // an option that takes a value is the last word
    UnwantedValue,  // "=value" after an option that takes none
  };
  Kind kind;
  std::optional<std::size_t> option;  // the option meant, with MissingValue and UnwantedValue
  char letter = 0;        // UnknownOption of a short option: its letter; 0 for a long option's word
  bool longForm = false;  // the option was written as a long option (its MissingValue, UnwantedValue)
  std::string word;       // the word being read, as given ("--foo=bar", "-qx")
};

struct Scan {
  std::vector<Match> options;         // in the order given, up to the fault
  std::optional<Fault> fault;         // the scan ends at the first one
  std::vector<std::string> operands;  // the other words in order, without a "--" that ends the options;
                                      // none after a fault
};

// Reads `args`, the words after the program name, against `table`.
Scan scan(std::span<const OptionSpec> table, ScanRules rules, std::span<const std::string_view> args);

}  // namespace quillo::cmdline
