#pragma once
// Runs a child program for end-to-end tests: arguments, environment changes, a chosen
// standard input, both output streams captured, the exit status, and a time limit after
// which the child is killed.
//
//   testsupport::ProcessOptions options;
//   options.args = {"-s", server.url("/zarn"), "-p", "secret", "-q=false"};
//   options.stdinMode = testsupport::StdinMode::Bytes;
//   options.stdinBytes = R"({"name":"x"})";
//   testsupport::ProcessResult r = testsupport::runProcess(QUILLO_BINARY, options);
//   EXPECT_EQ(r.exitCode, 0);

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/waiting.h"

namespace quillo::testsupport {

enum class StdinMode {
  DevNull,  // /dev/null: a character device
  Bytes,    // a pipe that delivers `stdinBytes` and then ends
  File,     // a regular file holding `stdinBytes`
  Closed,   // descriptor 0 closed
};

enum class StdoutMode {
  Captured,  // a pipe, read into ProcessResult::out
  DevFull,   // /dev/full: every write fails with ENOSPC
  Closed,    // descriptor 1 closed
  Broken,    // a pipe nobody reads: its reading end is closed before the start
};

struct ProcessOptions {
  std::vector<std::string> args;  // after the program path
  std::vector<std::pair<std::string, std::string>> env;  // variables to add or replace
  std::vector<std::string> unsetEnv;                      // variables to remove
  bool clearEnv = false;  // start from an empty environment rather than this process's
  StdinMode stdinMode = StdinMode::DevNull;
  std::string stdinBytes;
  StdoutMode stdoutMode = StdoutMode::Captured;
  std::chrono::milliseconds timeout = kEventWait;  // the child is killed after it
  std::string workingDirectory;  // empty: this process's
  // Measure the program's peak memory (through a small runner, so that this process's own
  // memory does not count in it).
  bool measurePeakMemory = false;
};

struct ProcessResult {
  bool started = false;
  std::string startError;  // why the program could not be started
  int exitCode = -1;       // -1 when the child ended by a signal
  int signal = 0;          // the signal that ended it, or 0
  bool timedOut = false;   // killed with SIGKILL at the time limit
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  std::size_t peakMemoryKiB = 0;  // with measurePeakMemory: the program's largest resident set
};

ProcessResult runProcess(const std::string& program, const ProcessOptions& options = {});

// Reads from `fd` into `text` until `until` appears in it at or after `from` (with `until`
// empty: until the end of input), the input ends, or `limit` has passed.
void readUntil(int fd, std::string& text, std::string_view until = {}, std::size_t from = 0,
               std::chrono::milliseconds limit = kEventWait);

// Waits until process `pid`, which need not be a child of this one, has ended (it is gone, or a
// zombie that its new parent does not reap) or `limit` has passed; whether it ended.
bool awaitProcessEnd(pid_t pid, std::chrono::milliseconds limit = kEventWait);

// Sets (or with nullopt, removes) an environment variable of this process until the end of
// the scope, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace quillo::testsupport
