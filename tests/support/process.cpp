/*
 * Runs a program as a child with chosen arguments, environment and standard streams, and reports
 * its output, how it ended and how long it took. runProcess turns ProcessOptions into subprocess
 * options, starts the child and waits for it under a deadline. The other helpers stand apart from
 * it: one reads a descriptor up to a marker, one waits for a process by its id, and ScopedEnv
 * changes a variable of this process, which children started meanwhile inherit unless their
 * options say otherwise.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/subprocess.h"
#include "support/cert_maker.h"

using namespace quillo;

extern char** environ;

namespace quillo::testsupport {
namespace {

bool inList(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Inherited entries are filtered first and options.env is appended last, so a name in both
// unsetEnv and env ends up set. With clearEnv the child gets options.env alone.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (inList(options.unsetEnv, name)) continue;
      bool replaced = false;
      // The old entry is dropped rather than left beside the new one, because a lookup in the
      // child would usually find the first of the two.
      for (const auto& [n, v] : options.env) replaced = replaced || n == name;
      if (!replaced) env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  ProcessResult result;
  // Taken before any preparation, so both the deadline and the reported elapsed time include the
  // setup below.
  const auto started = std::chrono::steady_clock::now();

  // Declared at function level so that the directory and its file last until the child has
  // finished; returning removes them.
  std::optional<TempDir> stdinDir;
  std::string stdinFile;
  if (options.stdinMode == StdinMode::File) {
    stdinDir.emplace();
    stdinFile = stdinDir->write("stdin", options.stdinBytes);
  }

  subprocess::Options spawn;
  spawn.program = program;
  std::optional<TempDir> reportDir;
  std::string report;
  if (options.measurePeakMemory) {
    reportDir.emplace();
    report = reportDir->path() + "/peak";
    spawn.program = QUILLO_PEAK_MEMORY;
    // The measuring program runs in place of the real one. For program "/bin/t" with argument "-x"
    // its list is itself, the report path, "/bin/t", then "/bin/t" and "-x" as the real program's
    // own argument list.
    spawn.args = {spawn.program, report, program};
  }
  spawn.args.push_back(program);
  spawn.args.insert(spawn.args.end(), options.args.begin(), options.args.end());
  spawn.environment = childEnvironment(options);
  if (options.stdinMode == StdinMode::Bytes) {
    spawn.input = subprocess::Input::Bytes;
    spawn.inputBytes = options.stdinBytes;
  } else if (options.stdinMode == StdinMode::File) {
    spawn.input = subprocess::Input::File;
    spawn.inputFile = stdinFile;
  }
  // The streams a user may hand the tool broken: wired over what subprocess sets up.
  Fd brokenPipe;  // the writing end of a pipe whose reading end is closed
  if (options.stdoutMode == StdoutMode::Broken) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      result.startError = std::string("pipe: ") + std::strerror(errno);
      return result;
    }
    ::close(ends[0]);
    // Close-on-exec keeps this descriptor from leaking into the child; the copy that dup2 puts on
    // descriptor 1 stays open there.
    brokenPipe = Fd(ends[1]);
  }
  // Returns zero or an error number, as the posix_spawn calls do. It captures by reference, so
  // `options` and `brokenPipe` must outlive its use.
  spawn.moreActions = [&options, &brokenPipe](posix_spawn_file_actions_t& actions) {
    int rc = 0;
    if (options.stdinMode == StdinMode::Closed) rc = ::posix_spawn_file_actions_addclose(&actions, 0);
    if (rc != 0) return rc;
    switch (options.stdoutMode) {
      case StdoutMode::Captured:
        return 0;
      case StdoutMode::DevFull:
        // Opening /dev/full succeeds, but writes to it fail with ENOSPC, as on a full disk.
        return ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      case StdoutMode::Closed:
        return ::posix_spawn_file_actions_addclose(&actions, 1);
      case StdoutMode::Broken:
        return ::posix_spawn_file_actions_adddup2(&actions, brokenPipe.get(), 1);
    }
    return 0;
  };
  spawn.workingDirectory = options.workingDirectory;
  spawn.deadline = started + options.timeout;

  subprocess::Child child;
  if (Status begun = subprocess::start(spawn, child); !begun) {
    result.startError = "start: " + begun.error().text;
    return result;
  }
  brokenPipe.reset();  // only the child holds it now
  // Set only past the early returns above, which fill startError instead.
  result.started = true;
  Result<subprocess::Completion> finished = subprocess::finish(spawn, child);
  if (!finished) return result;  // the wait failed: neither an exit status nor a signal
  subprocess::Completion& done = finished.value();
  result.timedOut = done.timedOut;
  result.out = std::move(done.output);
  result.err = std::move(done.error);
  if (options.measurePeakMemory) {
    std::ifstream in(report);
    in >> result.peakMemoryKiB;
  }
  // An exit status and a signal exclude each other, so at most one of the two fields is filled in.
  if (WIFEXITED(done.waitStatus)) {
    result.exitCode = WEXITSTATUS(done.waitStatus);
  } else if (WIFSIGNALED(done.waitStatus)) {
    result.signal = WTERMSIG(done.waitStatus);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return result;
}

// Appends to `text` until the marker appears at or after `from`, the limit passes, the stream ends
// or a call fails. The caller learns which by looking in `text`. Reading goes by chunks, so bytes
// beyond the marker may be there too. An empty marker reads to the end or the limit.
void readUntil(int fd, std::string& text, std::string_view until, std::size_t from, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (until.empty() || text.find(until, from) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew each round, so a slow trickle of bytes can't stretch the
    // limit. It is tested before poll, which would take a negative timeout as waiting forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// A zombie counts as ended: it has stopped running and only waits for its parent to collect it.
// The state is checked before the deadline, so even a limit of zero gets one look.
bool awaitProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The search runs from the right because the name may itself contain parentheses: in "12 (a)
    // b) Z 1" only the last one precedes the state.
    const std::size_t close = line.rfind(')');  // the state follows the name in parentheses
    return close != std::string::npos && line.compare(close, 4, ") Z ") == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied before the change, since setenv may invalidate the pointer. An unset
  // variable leaves previous_ empty, which differs from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Restores what the constructor found, so overlapping scopes for one name must end in reverse
// order.
ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quillo::testsupport
