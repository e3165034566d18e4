#pragma once
// Starting a program without a shell: an argument list, a chosen standard input, standard
// output and error on pipes. `run` reads both pipes to their end at once (a child writing
// much to either never blocks on a full pipe) and waits for the child; `start` leaves the
// reading to the caller, for a program that keeps running while the caller talks to it.
//
// The program is a path, or a descriptor of a file opened earlier (executed as it is, so that
// the file a caller checked is the one that runs, whatever the path names by then).
//
// The pipes are close-on-exec and lie above descriptors 0 to 2, so that wiring the child's
// standard streams cannot overwrite them even when this process runs with one of its own
// standard streams closed; no other descriptor of this process reaches the child, but for the
// descriptor it is executed from (an interpreter reads its script through /dev/fd/N). The child
// starts with no blocked signals and the default action for SIGPIPE.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quillo::subprocess {

enum class Input {
  File,   // `inputFile` opened read-only (by default /dev/null, a character device)
  Bytes,  // a pipe that delivers `inputBytes` and then ends
};

struct Options {
  std::string program;            // the file to execute, used as it is (no PATH search)
  // A descriptor of the file to execute (O_PATH will do), in place of opening `program`, which
  // then only names it; -1: none. The caller keeps it open until `start` returns.
  int programFd = -1;
  std::vector<std::string> args;  // the whole argument list, argv[0] first
  // "NAME=value" entries; nullopt: this process's environment, unchanged.
  std::optional<std::vector<std::string>> environment;
  Input input = Input::File;
  std::string inputFile = "/dev/null";
  std::string inputBytes;
  // More wiring of the child's descriptors, added after its standard streams are set up (the
  // output and error on pipes) and before every other descriptor is closed, so that it may
  // also dup2 one of the caller's own onto 0 to 2: 0, or the errno value that fails the start.
  // For a caller that runs a program with a standard stream closed, on a file or on a broken
  // pipe (the end-to-end tests do). Not with `programFd`.
  std::function<int(posix_spawn_file_actions_t&)> moreActions;
  std::string workingDirectory;  // empty: this process's
  bool keepError = true;         // false: standard error is read and dropped (`run` only)
  // The child leads a process group of its own, which everything it starts joins: the deadline
  // kills them all.
  bool ownProcessGroup = false;
  // `finish`: when this passes before the child has ended and its streams have, the child (its
  // whole group with `ownProcessGroup`) is killed with SIGKILL and reaped.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A started program. The caller reads `output` and `error` and reaps `pid`.
struct Child {
  pid_t pid = -1;
  Fd input;  // the write end of the child's standard input, with Input::Bytes only
  Fd output;
  Fd error;
};

// Starts the program; on failure nothing runs and every descriptor made for it is closed, and
// the error is that of the failed pipe or spawn (a failed exec is reported by the spawn, with
// the system's text: "permission denied", "exec format error", ...).
// With Input::Bytes the input pipe is set up but nothing is written to it.
Status start(const Options& options, Child& child);

struct Completion {
  std::string output;
  std::string error;  // empty unless `keepError`
  // A failed read of a kept stream, or one that outgrew the memory available (it is emptied
  // then). What the child prints is lost: it (its group with `ownProcessGroup`) is killed at
  // once, as at the deadline, instead of being read to its end.
  Status reading;
  bool timedOut = false;  // killed at the deadline
  int waitStatus = 0;     // as waitpid(2) reports it
};

// For a started child: writes its input, reads both output streams until they end (which a
// background process that keeps them open delays) and waits for it, all by the deadline when
// there is one. The error is that of a failed wait, "wait: <reason>".
Result<Completion> finish(const Options& options, Child& child);

// `start` and then `finish`.
Result<Completion> run(const Options& options);

// Kills the process group of a child started with `ownProcessGroup` that has not been waited
// for yet, if there is one: for a process about to end at once (stopped by a signal), so that
// the program it ran, and what that started, do not outlive it unwatched.
void killUnfinishedGroup();

// From now on SIGTERM, SIGINT and SIGHUP (unless ignored) kill that group first and then end
// this process as they would have (by the signal): a token script in a group of its own is out
// of reach of a terminal's or a daemon's signal to this process, and must not outlive it.
void killUnfinishedGroupOnStop();

}  // namespace quillo::subprocess
