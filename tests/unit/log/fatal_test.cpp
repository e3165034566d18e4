/*
 * Checks the line a fatal message becomes and how the process ends after writing it. The line test
 * calls fatalLine with a fixed time and zone. The death tests run fatal in a child process through
 * EXPECT_EXIT, then check its exit status and what it wrote to a pipe or to standard error.
 */
#include "log/fatal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/zone_guard.h"

using namespace quillo;

namespace quillo::logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 03:20:51.999 UTC: the fraction is dropped, not rounded.
const system_clock::time_point kTime = system_clock::time_point(1797304851s) + 999ms;

using testsupport::ZoneGuard;

TEST(FatalLineTest, StampsLocalTimeAndEndsWithOneLineBreak) {
  struct Case {
    const char* zone;
    std::string text;
    std::string expected;
  };
  // The sign in a POSIX zone is reversed: IST-5:30 is ahead of UTC, so 03:20:51 becomes 08:50:51,
  // while NST3:30 is behind it and the date falls back to the 14th.
  const std::vector<Case> cases = {
      {"UTC0", "unexpected EOF", "2026/12/15 03:20:51 unexpected EOF\n"},
      {"UTC0", "already ended\n", "2026/12/15 03:20:51 already ended\n"},
      {"UTC0", "two\nlines", "2026/12/15 03:20:51 two\nlines\n"},
      {"UTC0", "", "2026/12/15 03:20:51 \n"},
      {"UTC0", "\n", "2026/12/15 03:20:51 \n"},
      {"IST-5:30", "x", "2026/12/15 08:50:51 x\n"},
      {"NST3:30", "x", "2026/12/14 23:50:51 x\n"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(fatalLine(c.text, kTime), c.expected) << c.zone << " " << c.text;
  }
}

TEST(FatalDeathTest, WritesTheLineAndExitsWithStatusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EXIT(fatal("invalid character 'x' looking for beginning of value", fds[1]), testing::ExitedWithCode(1),
              "");
  // The parent's own write end must be closed first, or the read loop would wait forever instead
  // of meeting the end of the stream.
  close(fds[1]);
  std::string written;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_THAT(written, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                             "invalid character 'x' looking for beginning of value\n"));
}

TEST(FatalDeathTest, IsAnErrorToTheJournal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat status {};
  ASSERT_EQ(fstat(fds[1], &status), 0);
  // Device and inode, parted by a colon, are how JOURNAL_STREAM names a stream.
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  // The child sets JOURNAL_STREAM to the pipe it writes to, as systemd would for standard error.
  EXPECT_EXIT((setenv("JOURNAL_STREAM", stream.c_str(), 1), fatal("two\nlines", fds[1])), testing::ExitedWithCode(1), "");
  close(fds[1]);
  std::string written;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  // The priority stands before each line of the message, not just the first.
  EXPECT_THAT(written, testing::MatchesRegex("<3>[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} two\n<3>lines\n"));
}

TEST(FatalDeathTest, DefaultsToStandardError) {
  // With no descriptor given, the line lands in the standard error that EXPECT_EXIT captures and
  // matches.
  EXPECT_EXIT(fatal("boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

}  // namespace
}  // namespace quillo::logging
