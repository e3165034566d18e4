/*
 * Runs the option scanner over one small table of options and compares its whole result as a
 * single line of text. A helper flattens each scan: options in the order found, then the fault,
 * then the operands in brackets, so one string comparison covers all three. The first test walks a
 * list of words under two rule sets, and the second runs the same helper on two threads with
 * different words and rules, counting mismatches.
 */
#include "cmdline/scan.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace quillo;

namespace {

using cmdline::Fault;
using cmdline::ScanRules;

// "token" and "tls-key" both take a value: a prefix of both is ambiguous all the same.
constexpr cmdline::OptionSpec kTable[] = {
    {"dir", 'd', true}, {"dry-run", 0, false}, {"quiet", 'q', false}, {"verbose", 'v', false},
    {"token", 0, true}, {"tls-key", 0, true},
};

// The scan in one line: the options given, the fault, the operands.
std::string shown(std::vector<std::string_view> args, ScanRules rules) {
  const cmdline::Scan scan = cmdline::scan(kTable, rules, args);
  std::string out;
  for (const cmdline::Match& match : scan.options) {
    // match.option is an index into kTable, so an abbreviation such as --di prints as the full
    // name, dir.
    out += std::string(kTable[match.option].longName);
    if (kTable[match.option].takesValue) out += "=" + match.value;
    out += " ";
  }
  if (scan.fault) {
    const Fault& fault = *scan.fault;
    // Indexed by the number of fault.kind, so this order must follow the enumerators; a fourth
    // kind would read past the end.
    const char* kinds[] = {"unknown", "missing", "unwanted"};
    out += std::string(kinds[static_cast<int>(fault.kind)]);
    if (fault.option) {
      const cmdline::OptionSpec& spec = kTable[*fault.option];
      out += fault.longForm ? " --" + std::string(spec.longName) : std::string(" -") + spec.shortName;
    }
    if (fault.letter != 0) out += std::string(" letter ") + fault.letter;
    out += " in " + fault.word;
  }
  if (!scan.operands.empty()) {
    out += "[";
    // The address, not the text, tells the last operand, so equal operands do not close the
    // bracket early. The loop must bind by reference: a copy would never match.
    for (const std::string& operand : scan.operands) out += operand + (&operand == &scan.operands.back() ? "]" : " ");
  }
  return out;
}

TEST(OptionScan, WordsInBothReadings) {
  const ScanRules gnu{};
  const ScanRules longOnly{.longOnly = true, .stopAtOperand = true};
  struct Case {
    ScanRules rules;
    std::vector<std::string_view> args;
    std::string scan;
  };
  // In "-qd/a" q takes no value, so the scan goes on to d, which takes the rest, "/a". "-dir" is d
  // with the value "ir" under the first rules but the long name dir under the second. "--d" is
  // unknown because it begins both dir and dry-run.
  const Case cases[] = {
      {gnu, {"--dir", "/a", "-q", "--dir=", "--di=/b"}, "dir=/a quiet dir= dir=/b "},
      {gnu, {"-qd/a", "-vd", "/b"}, "quiet dir=/a verbose dir=/b "},
      {gnu, {"x", "-q", "y", "--", "-v"}, "quiet [x y -v]"},
      {gnu, {"-", "--dir", "/a"}, "dir=/a [-]"},
      {gnu, {"--d"}, "unknown in --d"},
      {gnu, {"--t=1"}, "unknown in --t=1"},
      {gnu, {"--foo=1", "-q"}, "unknown in --foo=1"},
      {gnu, {"-q", "-qxv"}, "quiet quiet unknown letter x in -qxv"},
      {gnu, {"x", "--dir"}, "missing --dir in --dir"},
      {gnu, {"-qd"}, "quiet missing -d in -qd"},
      {gnu, {"--qu=1"}, "unwanted --quiet in --qu=1"},
      {gnu, {"-dir"}, "dir=ir "},
      {longOnly, {"-dir", "/a", "--verb", "-tok=t"}, "dir=/a verbose token=t "},
      {longOnly, {"-qv", "-d/a"}, "quiet verbose dir=/a "},
      {longOnly, {"-t=1"}, "unknown in -t=1"},
      {longOnly, {"-vxq"}, "verbose unknown letter x in -vxq"},
      {longOnly, {"-dir"}, "missing --dir in -dir"},
      {longOnly, {"-quiet=1"}, "unwanted --quiet in -quiet=1"},
      {longOnly, {"x", "-q"}, "[x -q]"},
      {longOnly, {"-q", "--", "-v"}, "quiet [-v]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.args, c.rules), c.scan)
        << testing::PrintToString(c.args) << (c.rules.longOnly ? " long-only" : "");
  }
}

// getopt's place is global; scans on two threads at once each get their own words' options.
TEST(OptionScan, ScansOnTwoThreadsDoNotMix) {
  // Holds both threads until each has arrived, so that their loops overlap.
  std::latch start(2);
  const auto scanMany = [&start](std::vector<std::string_view> args, ScanRules rules, std::string expected,
                                  int& wrong) {
    start.arrive_and_wait();
    for (int i = 0; i < 20000; ++i) {
      if (shown(args, rules) != expected) ++wrong;
    }
  };
  int wrongA = 0;
  int wrongB = 0;
  std::jthread a(scanMany, std::vector<std::string_view>{"x", "-qv", "--dir", "/a", "y", "-d/b"}, ScanRules{},
                 "quiet verbose dir=/a dir=/b [x y]", std::ref(wrongA));
  std::jthread b(scanMany, std::vector<std::string_view>{"-verbose", "-qvq", "-tls=k", "z", "-q"},
                 ScanRules{.longOnly = true, .stopAtOperand = true}, "verbose quiet verbose quiet tls-key=k [z -q]",
                 std::ref(wrongB));
  // The counters are plain ints, each written by one thread, so both joins must come before they
  // are read.
  a.join();
  b.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
}

}  // namespace
