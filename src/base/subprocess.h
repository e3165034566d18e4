#pragma once
// Starting a program without a shell: an argument list, a chosen standard input, standard
// output and error on pipes. `run` reads both pipes to their end at once (a child writing
// much to either never blocks on a full pipe) and waits for the child; `start` leaves the
// reading to the caller, for a program that keeps running while the caller talks to it.
//
// The pipes are close-on-exec and lie above descriptors 0 to 2, so that wiring the child's
// standard streams cannot overwrite them even when this process runs with one of its own
// standard streams closed; no other descriptor of this process reaches the child. The child
// starts with no blocked signals and the default action for SIGPIPE.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace subprocess {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

enum class Input {
  File,    // `inputFile` opened read-only (by default /dev/null, a character device)
  Bytes,   // a pipe that delivers `inputBytes` and then ends
  Closed,  // descriptor 0 closed
};

enum class Output {
  Pipe,    // a pipe: read into Completion::output, or by the caller of `start`
  File,    // `outputFile` opened write-only
  Closed,  // descriptor 1 closed
  Broken,  // a pipe whose reading end is closed before the start: writes meet EPIPE/SIGPIPE
};

struct Options {
  std::string program;            // the file to execute, used as it is (no PATH search)
  std::vector<std::string> args;  // the whole argument list, argv[0] first
  // "NAME=value" entries; nullopt: this process's environment, unchanged.
  std::optional<std::vector<std::string>> environment;
  Input input = Input::File;
  std::string inputFile = "/dev/null";
  std::string inputBytes;
  Output output = Output::Pipe;
  std::string outputFile;
  std::string workingDirectory;  // empty: this process's
  bool keepError = true;         // false: standard error is read and dropped (`run` only)
  // `run` only: the child is killed with SIGKILL when this passes before its streams end.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A started program. The caller reads `output` and `error` and reaps `pid`.
struct Child {
  pid_t pid = -1;
  Fd input;  // the write end of the child's standard input, with Input::Bytes only
  Fd output;
  Fd error;
};

struct StartFailure {
  std::string_view call;  // "pipe" or "posix_spawn"
  int errorNumber = 0;    // errno of that call (a failed exec is reported by posix_spawn)
};

// Starts the program; on failure nothing runs and every descriptor made for it is closed.
// With Input::Bytes the input pipe is set up but nothing is written to it.
std::optional<StartFailure> start(const Options& options, Child& child);

struct Completion {
  std::optional<StartFailure> startFailure;  // set when nothing ran; the rest is empty
  std::string output;
  std::string error;   // empty unless `keepError`
  // errno of a failed read of a kept stream, or ENOMEM when one outgrew the memory
  // available (it is emptied then, and the rest is read and dropped so that the child ends).
  int readError = 0;
  bool timedOut = false;  // killed at the deadline
  int waitStatus = 0;     // as waitpid(2) reports it
  int waitError = 0;      // errno of a failed waitpid; `waitStatus` means nothing then
};

// Starts the program, writes its input, reads both output streams until they end (which a
// background process that keeps them open delays) and waits for the program.
Completion run(const Options& options);

}  // namespace subprocess
