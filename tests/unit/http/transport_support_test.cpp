// The process runner that end-to-end tests use to start the real binary.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::runProcess;
using testsupport::StdinMode;

TEST(ProcessRunner, CapturesBothStreamsTheExitStatusAndFeedsStdin) {
  ProcessOptions options;
  options.args = {"-c", "printf 'out:'; cat; printf err >&2; exit 3"};
  options.stdinMode = StdinMode::Bytes;
  options.stdinBytes = std::string(300000, 'x');  // more than a pipe holds
  const auto r = runProcess("/bin/sh", options);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out:" + options.stdinBytes);
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.timedOut);
}

TEST(ProcessRunner, StandardInputKinds) {
  const char* probe =
      "if [ -c /dev/stdin ]; then echo char; elif [ -p /dev/stdin ]; then echo pipe; "
      "elif [ -f /dev/stdin ]; then echo file; else echo none; fi";
  const std::pair<StdinMode, std::string> cases[] = {
      {StdinMode::DevNull, "char\n"},
      {StdinMode::Bytes, "pipe\n"},
      {StdinMode::File, "file\n"},
      {StdinMode::Closed, "none\n"},
  };
  for (const auto& [mode, expected] : cases) {
    ProcessOptions options;
    options.args = {"-c", probe};
    options.stdinMode = mode;
    options.stdinBytes = "{}";
    EXPECT_EQ(runProcess("/bin/sh", options).out, expected);
  }
}

TEST(ProcessRunner, EnvironmentChanges) {
  testsupport::ScopedEnv keep("QUILLO_TEST_KEEP", "kept");
  testsupport::ScopedEnv drop("QUILLO_TEST_DROP", "dropped");
  ProcessOptions options;
  options.args = {"-c", "echo \"$QUILLO_TEST_KEEP|${QUILLO_TEST_DROP-unset}|$QUILLO_TEST_NEW\""};
  options.env = {{"QUILLO_TEST_NEW", "new value"}};
  options.unsetEnv = {"QUILLO_TEST_DROP"};
  EXPECT_EQ(runProcess("/bin/sh", options).out, "kept|unset|new value\n");

  options.clearEnv = true;
  EXPECT_EQ(runProcess("/bin/sh", options).out, "|unset|new value\n");
}

TEST(ProcessRunner, TimeLimitKillsAndMissingProgramIsReported) {
  ProcessOptions options;
  options.args = {"10"};
  options.timeout = 200ms;
  const auto slow = runProcess("/bin/sleep", options);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.signal, SIGKILL);
  EXPECT_EQ(slow.exitCode, -1);

  const auto missing = runProcess("/nonexistent/program");
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.startError, "");
}

}  // namespace
