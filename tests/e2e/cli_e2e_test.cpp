// The binary's exit statuses and exact output for options and event input, no server needed.

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e_support.h"

using namespace quillo;

namespace {

using testsupport::StdinMode;

// Both the help and the option-error tests use this as a prefix only, so options listed after -d
// may change without touching it. The program name in it is the path the tests start,
// QUILLO_BINARY.
const std::string kUsageHead = std::string("Usage of ") + QUILLO_BINARY + ":\n  -d int\n    \tLog Level (default 4)\n";

TEST(CliE2E, HelpGoesToStandardErrorWithStatusZero) {
  for (const char* flag : {"-h", "-help", "--help", "-h=1"}) {
    const auto r = e2e::runTool({flag}, StdinMode::Closed);
    SCOPED_TRACE(flag);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, so this is a starts-with check; any
    // other text gives npos.
    EXPECT_EQ(r.err.rfind(kUsageHead, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -version\n    \tPrint out the version\n"), std::string::npos);
  }
}

TEST(CliE2E, OptionErrorPrintsMessageThenUsageWithStatusTwo) {
  const auto r = e2e::runTool({"-x"}, StdinMode::Closed);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -x\n" + kUsageHead, 0), 0u) << r.err;

  // The valid -version comes first, yet nothing is printed for it: the whole command line has to
  // parse before any option takes effect.
  const auto bad = e2e::runTool({"-version", "-d", "08"}, StdinMode::Closed);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("invalid value \"08\" for flag -d: parse error\n", 0), 0u) << bad.err;
}

TEST(CliE2E, VersionPrintsWithoutTouchingStandardInput) {
  // Standard input closed: had the run examined it, the fatal line would follow.
  const auto r = e2e::runTool({"-version", "-s", "ftp://nowhere"}, StdinMode::Closed);
  // The ftp address draws no complaint either, since status 0 and an empty standard error are
  // required.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "1.0.1\n");
  EXPECT_EQ(r.err, "");

  // When an option is repeated the last one counts: false, then true, still prints the version.
  const auto off = e2e::runTool({"-version=false", "-version=true"}, StdinMode::Closed);
  EXPECT_EQ(off.out, "1.0.1\n");
}

TEST(CliE2E, UnreadableEventEndsWithTheFatalLine) {
  struct Case {
    const char* name;
    StdinMode mode;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"closed", StdinMode::Closed, "", "stat /dev/stdin: bad file descriptor"},
      {"empty pipe", StdinMode::Bytes, "", "EOF"},
      {"whitespace file", StdinMode::File, " \n\t", "EOF"},
      {"truncated object", StdinMode::Bytes, R"({"a": [1, 2)", "unexpected EOF"},
      {"top-level array", StdinMode::Bytes, "[1]", "json: cannot unmarshal array into a map of string to any value"},
      {"bad character", StdinMode::Bytes, "{'a': 1}", "invalid character '\\'' looking for beginning of object key string"},
      {"huge number", StdinMode::Bytes, R"({"a": {"b": 1e400}})", "json: cannot unmarshal number 1e400 into a 64-bit float"},
      {"deep nesting", StdinMode::Bytes, std::string(100000, '['), "json: nesting depth exceeds 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments that would fail the login are never reached: the event comes first.
    const auto r = e2e::runTool({"-d", "1"}, c.mode, c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // fatalText gives "" when the timestamp has the wrong shape or the final newline is missing,
    // and strips just one newline, so this equality also catches a malformed or additional line.
    EXPECT_EQ(e2e::fatalText(r.err), c.text) << r.err;
  }
}

TEST(CliE2E, ReadingStopsAtTheEndOfTheObject) {
  // The producer keeps the pipe open after the object: the run must go on without waiting.
  // Without a password the login fails at once, after the event was read.
  const std::string fifo = testing::TempDir() + "/quillo-producer-" + std::to_string(getpid());
  // In the script $0 is the tool and $1 the fifo. The exec makes sleep take over the producer's
  // process, so killing $producer closes the write end. The tool's status is saved in rc before
  // the cleanup commands overwrite $?, and a failed mkfifo ends with 9, which the check for 1
  // rejects.
  testsupport::ProcessOptions options = e2e::toolOptions(
      {"-c",
       "mkfifo \"$1\" || exit 9; { printf '{\"a\":1} {not json'; exec sleep 30; } >\"$1\" 2>/dev/null &"
       " producer=$!; \"$0\" -d 5 <\"$1\"; rc=$?; kill $producer; rm -f \"$1\"; exit $rc",
       QUILLO_BINARY, fifo},
      StdinMode::DevNull);
  // Must stay below the producer's 30 seconds of sleep: a tool waiting for end of file is then
  // still blocked at 20 and counts as timed out, whereas a longer limit would let it finish and
  // pass.
  options.timeout = std::chrono::seconds(20);
  const auto r = testsupport::runProcess("/bin/sh", options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to login: error=\"no password specified\""), std::string::npos) << r.err;
}

TEST(CliE2E, LargeEventIsReadWhole) {
  // 10 << 20 is 10,485,760 bytes in a single string; the 100,000 numbers after it each end in a
  // comma, so the closing 2 keeps the array valid.
  std::string event = R"({"blob":")" + std::string(10 << 20, 'x') + R"(","n":[)";
  for (int i = 0; i < 100000; ++i) event += "1.5,";
  event += "2]}";
  const auto r = e2e::runTool({}, StdinMode::File, event);
  EXPECT_EQ(r.exitCode, 1);  // read, then the login fails for want of a password
  EXPECT_NE(r.err.find("failed to login"), std::string::npos) << r.err.substr(0, 200);
}

TEST(CliE2E, GarbageArgumentsNeverCrash) {
  // The explicit length 4 keeps the zero byte in the std::string, where construction from a plain
  // literal would stop at it.
  const std::vector<std::vector<std::string>> argvs = {
      {"-d", "-9223372036854775808", "-retry", "-1", "-p", ""},
      {std::string("-\xff\x00x", 4)},
      {"--=", "-"},
      {"-q=\x01\x7f"},
      {"-s", std::string(100000, 'a')},
  };
  for (const auto& args : argvs) {
    const auto r = e2e::runTool(args, StdinMode::Bytes, "{}");
    // Some of these fail as options (2), others only once the run is under way (1); the signal
    // check below is what rules out a crash.
    EXPECT_TRUE(r.exitCode == 1 || r.exitCode == 2) << r.err;
    EXPECT_EQ(r.signal, 0);
  }
}

}  // namespace
