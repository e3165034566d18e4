/*
 * Checks how the flush command's words become options to run with, a request for help or the
 * version, or a usage error in exact words. Each parse gets the words and the spool directory the
 * environment gives, here "/env", null or empty. The outcome is checked before the options, which
 * count only for a run; a refusal is judged by its error text. Tables of cases cover spellings,
 * number ranges and the modes, and the last test adds the rules between options that hold only
 * when the whole command line is known.
 */
#include "flush/options.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace {

using quillo::flush::Outcome;
using quillo::flush::parseOptions;

TEST(FlushOptions, ValuesInEverySpelling) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::optional<std::uint64_t> max;
    bool quiet;
    std::int64_t level;
  };
  // Rows without --dir show the environment's "/env", and a repeated --dir keeps the last value.
  // In "-qd5" the letter q takes no value, so d follows and takes 5. The word after -d is its
  // value even when it starts with a dash, as "-1" does.
  const std::vector<Case> cases = {
      {{}, "/env", std::nullopt, false, 0},
      {{"--dir", "/a"}, "/a", std::nullopt, false, 0},
      {{"--dir=/a", "--dir", "/b"}, "/b", std::nullopt, false, 0},
      {{"--max", "7", "-q"}, "/env", 7, true, 0},
      {{"--max=18446744073709551615", "--quiet"}, "/env", 18446744073709551615u, true, 0},
      {{"-d", "2"}, "/env", std::nullopt, false, 2},
      {{"-qd5"}, "/env", std::nullopt, true, 5},
      {{"--log-level=0x6"}, "/env", std::nullopt, false, 6},
      {{"--log", "1", "--ma", "3", "--di", "/c"}, "/c", 3, false, 1},  // unambiguous abbreviations
      {{"-d", "-1"}, "/env", std::nullopt, false, -1},
  };
  for (const Case& c : cases) {
    const auto parsed = parseOptions(c.args, "/env");
    // The options are compared only after a parse that may run; a failure here ends the test at
    // that row.
    ASSERT_EQ(parsed.outcome, Outcome::Run) << testing::PrintToString(c.args) << ": " << parsed.error;
    EXPECT_EQ(parsed.options.dir, c.dir) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.options.max, c.max) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.options.quiet, c.quiet) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.options.logLevel, c.level) << testing::PrintToString(c.args);
  }
}

// --max takes decimal digits only, from 1 to 2^64 - 1; every other value is refused in the
// same words.
TEST(FlushOptions, MaxValues) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> max;  // nullopt: refused
  };
  // The edges are 2^63 - 1 and 2^63, where a signed number would overflow, and 2^64 - 1 and 2^64,
  // the last value accepted and the first refused. Leading zeros do not count towards the size, so
  // a limit on the number of digits would wrongly refuse the long row.
  const std::vector<Case> cases = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", 9223372036854775808u},
      {"18446744073709551615", 18446744073709551615u},
      {"000000000000000000000018446744073709551615", 18446744073709551615u},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"0b1", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"ten", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    // Joined with "=", so an empty value or one starting with a dash is still plainly the option's
    // own.
    const auto parsed = parseOptions({"--max=" + c.value}, "/env");
    if (c.max) {
      ASSERT_EQ(parsed.outcome, Outcome::Run) << parsed.error;
      EXPECT_EQ(parsed.options.max, c.max);
    } else {
      EXPECT_EQ(parsed.outcome, Outcome::UsageError);
      // The value is quoted back unchanged, with its spaces and non-ASCII bytes.
      EXPECT_EQ(parsed.error, "invalid value '" + c.value + "' for '--max': want a whole number above 0");
    }
  }
  // No value at all is a different error from the empty value of "--max=", which is refused as
  // invalid.
  EXPECT_EQ(parseOptions({"--max"}, "/env").error, "option '--max' requires an argument");
}

// --time-limit takes whole seconds from 1 to what a clock's nanoseconds hold; 50 when not given.
TEST(FlushOptions, TimeLimitValues) {
  EXPECT_EQ(parseOptions({}, "/env").options.timeLimit, std::chrono::seconds(50));
  struct Case {
    std::string value;
    std::optional<std::int64_t> seconds;  // nullopt: refused
  };
  // 9223372036 seconds is 9223372036000000000 nanoseconds, just under 2^63 - 1 =
  // 9223372036854775807; one second more passes it. "0600" is read as decimal 600, not as octal
  // 384.
  const std::vector<Case> cases = {
      {"1", 1},
      {"50", 50},
      {"0600", 600},
      {"9223372036", 9223372036},
      {"9223372037", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"10s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    // Given as a separate word here, so "-5" must be taken as the value and refused as a number,
    // not read as an option.
    const auto parsed = parseOptions({"--time-limit", c.value}, "/env");
    if (c.seconds) {
      ASSERT_EQ(parsed.outcome, Outcome::Run) << parsed.error;
      EXPECT_EQ(parsed.options.timeLimit, std::chrono::seconds(*c.seconds));
    } else {
      EXPECT_EQ(parsed.outcome, Outcome::UsageError);
      EXPECT_EQ(parsed.error,
                "invalid value '" + c.value + "' for '--time-limit': want a whole number of seconds above 0");
    }
  }
  EXPECT_EQ(parseOptions({"--time=7"}, "/env").options.timeLimit, std::chrono::seconds(7));
  EXPECT_EQ(parseOptions({"--time-limit"}, "/env").error, "option '--time-limit' requires an argument");
}

// Null stands for a variable that is not set and "" for one set to nothing; both leave the flush
// without a directory.
TEST(FlushOptions, SpoolDirectoryFromTheEnvironmentOnlyWhenSetAndNotEmpty) {
  EXPECT_EQ(parseOptions({}, nullptr).outcome, Outcome::UsageError);
  EXPECT_EQ(parseOptions({}, "").outcome, Outcome::UsageError);
  // An empty --dir is an error of its own and does not fall back to the environment's directory.
  EXPECT_EQ(parseOptions({"--dir", ""}, "/env").error, "option '--dir' needs a directory, not an empty word");
  // --help and --version need no directory.
  EXPECT_EQ(parseOptions({"--help"}, nullptr).outcome, Outcome::Help);
  EXPECT_EQ(parseOptions({"-h"}, nullptr).outcome, Outcome::Help);
  EXPECT_EQ(parseOptions({"--version", "-q"}, nullptr).outcome, Outcome::Version);
  // "-version" too, as the tool's own option is written; not after "--".
  EXPECT_EQ(parseOptions({"-version"}, nullptr).outcome, Outcome::Version);
  EXPECT_EQ(parseOptions({"--", "-version"}, "/env").error, "unexpected argument '-version'");
  // A parse error wins over --help given after it.
  EXPECT_EQ(parseOptions({"--max", "x", "--help"}, "/env").outcome, Outcome::UsageError);
}

TEST(FlushOptions, AbbreviationsAndRepeatedScansKeepNoState) {
  // getopt keeps its position between calls; every parse starts afresh.
  EXPECT_EQ(parseOptions({"-q", "-x"}, "/env").error, "invalid option -- 'x'");
  EXPECT_EQ(parseOptions({"-q"}, "/env").outcome, Outcome::Run);
  // Abbreviation works one way: the start of a name matches, but a name with more letters after it
  // does not.
  EXPECT_EQ(parseOptions({"--dirx", "/a"}, "/env").error, "unrecognized option '--dirx'");
}

TEST(FlushOptions, RefusedWordsNameTheOptionAsWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A missing value names the option in the form used, so -d stays "-d", while a bad value names
  // the long form. In "-dq" the q is the value of -d, not the quiet option.
  const Case cases[] = {
      {{"-d"}, "option '-d' requires an argument"},
      {{"--log-level"}, "option '--log-level' requires an argument"},
      {{"--log"}, "option '--log-level' requires an argument"},  // an abbreviation, named in full
      {{"--qu=1"}, "option '--quiet' doesn't allow an argument"},
      {{"--help=1"}, "option '--help' doesn't allow an argument"},
      {{"-dq"}, "invalid value 'q' for '--log-level': parse error"},
      {{"-"}, "unexpected argument '-'"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseOptions(c.args, "/env");
    EXPECT_EQ(parsed.outcome, Outcome::UsageError) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error, c.error) << testing::PrintToString(c.args);
  }
}

TEST(FlushOptions, HelpListsEveryOptionFromTheTable) {
  const std::string help = quillo::flush::usageText();
  // Each piece starts with a newline and ends with a space, so it matches only at the start of a
  // help line and with the whole option name. Options without a letter are indented six columns,
  // which lines their names up with those after "-q, ".
  for (const char* line : {"\n      --dir DIR ", "\n      --max N ", "\n      --time-limit SECONDS ", "\n  -q, --quiet ",
                           "\n  -d, --log-level N ",
                           "\n      --check ", "\n      --list ", "\n      --warning SECONDS ", "\n      --critical SECONDS ", "\n  -h, --help ", "\n      --version "}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(quillo::flush::usageErrorText("bad"),
            "quillo-spool-flush: bad\nTry 'quillo-spool-flush --help' for more information.\n");
}

// --check and --list show the spool; --warning and --critical go with --check, and the flush's
// own options with neither. A usage error of a check is marked for its UNKNOWN line.
TEST(FlushOptions, CheckAndListModes) {
  using quillo::flush::Mode;
  // Zero is a valid age for --warning, though --max and --time-limit refuse it.
  const auto check = parseOptions({"--check", "--warning", "0", "--critical=7200"}, "/env");
  ASSERT_EQ(check.outcome, Outcome::Run) << check.error;
  EXPECT_EQ(check.options.mode, Mode::Check);
  EXPECT_EQ(check.options.warning, std::chrono::seconds(0));
  EXPECT_EQ(check.options.critical, std::chrono::seconds(7200));
  // "--che" is enough to name --check, and the thresholds not given are 300 and 3600 seconds.
  const auto defaults = parseOptions({"--che"}, "/env");
  EXPECT_EQ(defaults.options.mode, Mode::Check);
  EXPECT_EQ(defaults.options.warning, std::chrono::seconds(300));
  EXPECT_EQ(defaults.options.critical, std::chrono::seconds(3600));
  EXPECT_EQ(parseOptions({"--list", "-d", "5"}, "/env").options.mode, Mode::List);
  // Equal thresholds are accepted, whether both are given or one meets the other's default: a
  // critical age of 300 meets the default warning, and a warning of 3600 the default critical age.
  for (const std::vector<std::string>& equal : {std::vector<std::string>{"--check", "--warning=10", "--critical=10"},
                                                {"--check", "--critical", "300"}, {"--check", "--warning", "3600"}}) {
    EXPECT_EQ(parseOptions(equal, "/env").outcome, Outcome::Run) << testing::PrintToString(equal);
  }
  // A critical age below the default warning takes the warning down with it, at the edge and one past.
  for (const auto& [critical, warning] : {std::pair{"300", 300}, std::pair{"299", 299}, std::pair{"60", 60}}) {
    // Only the default warning gives way: with --critical 60 alone it drops from 300 to 60, so the
    // command is not refused over a threshold nobody gave. A warning that was given is never
    // lowered; above the critical age it is an error, as the table below shows.
    const auto lowered = parseOptions({"--check", "--critical", critical}, "/env");
    ASSERT_EQ(lowered.outcome, Outcome::Run) << lowered.error;
    EXPECT_EQ(lowered.options.warning, std::chrono::seconds(warning)) << critical;
  }
  EXPECT_EQ(parseOptions({}, "/env").options.mode, Mode::Flush);

  struct Case {
    std::vector<std::string> args;
    std::string error;
    // Whether the refused words asked for a check. It is true even when --list is given too, but
    // false for "--check" after "--", which is an operand there.
    bool check;
  };
  const std::vector<Case> cases = {
      {{"--check", "--list"}, "options '--check' and '--list' exclude each other", true},
      {{"--warning", "1"}, "option '--warning' goes with '--check' only", false},
      {{"--list", "--critical", "1"}, "option '--critical' goes with '--check' only", false},
      {{"--check", "--max", "1"}, "option '--max' is for a flush, not for '--check'", true},
      {{"--list", "-q"}, "option '--quiet' is for a flush, not for '--list'", false},
      {{"--check", "--time-limit=5"}, "option '--time-limit' is for a flush, not for '--check'", true},
      {{"--check", "--warning", "-1"}, "invalid value '-1' for '--warning': want a whole number of seconds", true},
      {{"--ch", "--critical", "1h"}, "invalid value '1h' for '--critical': want a whole number of seconds", true},
      {{"--check"}, "no spool directory: give --dir DIR or set QUILLO_SPOOL_DIR", true},
      // The thresholds rise: a given warning above the critical age, given or by default, is refused.
      {{"--check", "--warning=11", "--critical=10"}, "option '--warning' (11s) is above '--critical' (10s)", true},
      {{"--check", "--warning", "3601"}, "option '--warning' (3601s) is above '--critical' (3600s, the default)", true},
      {{"--", "--check"}, "unexpected argument '--check'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Only the row about the missing directory goes without one; the others get "/env", so that
    // their error can come only from the words themselves.
    const auto parsed = parseOptions(c.args, c.error.starts_with("no spool") ? nullptr : "/env");
    EXPECT_EQ(parsed.outcome, Outcome::UsageError);
    EXPECT_EQ(parsed.error, c.error);
    // The mark is read from the result itself, not from its options, because it has to hold when
    // the parse has failed.
    EXPECT_EQ(parsed.check, c.check);
  }
}

}  // namespace
