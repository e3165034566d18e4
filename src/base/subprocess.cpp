#include "base/subprocess.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/system_error.h"

extern char** environ;

namespace quillo::subprocess {

namespace {

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a close-on-exec descriptor above the standard three (where a closed standard
// descriptor would have put it); the descriptor given is closed either way.
Result<Fd> aboveStandard(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return systemError(errno);
  return Fd(moved);
}

// A close-on-exec pipe whose ends lie above the standard descriptors.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError(errno);
  Fd writeEnd(fds[1]);
  Result<Fd> read = aboveStandard(Fd(fds[0]));
  if (!read) return read.takeError();
  Result<Fd> write = aboveStandard(std::move(writeEnd));
  if (!write) return write.takeError();
  return Pipe{std::move(read.value()), std::move(write.value())};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The argument list and environment of `options` as exec takes them: null-terminated arrays
// of pointers into copies that this holds.
class ExecLists {
 public:
  explicit ExecLists(const Options& options) : args_(options.args), argv_(pointers(args_)) {
    if (options.environment) {
      environment_ = *options.environment;
      envp_ = pointers(environment_);
    }
  }
  ExecLists(const ExecLists&) = delete;
  ExecLists& operator=(const ExecLists&) = delete;

  char* const* argv() { return argv_.data(); }
  // This process's environment unless the options gave one.
  char* const* envp() { return envp_.empty() ? environ : envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> environment_;
  std::vector<char*> envp_;
};

// posix_spawn with the settings of `options`; 0 or the error number of the failed step, as
// posix_spawn and its set-up calls give it.
int spawnWith(const Options& options, const Pipe* input, const Pipe& out, const Pipe& err, pid_t& pid) {
  ExecLists lists(options);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  int rc = options.input == Input::Bytes
               ? ::posix_spawn_file_actions_adddup2(&actions, input->read.get(), 0)
               : ::posix_spawn_file_actions_addopen(&actions, 0, options.inputFile.c_str(), O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (rc == 0 && options.moreActions) rc = options.moreActions(actions);
  // Descriptors that the rest of the process opened without close-on-exec stay ours.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && !options.workingDirectory.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  // No blocked signals and the default action for SIGPIPE, whatever this process set up
  // for its own sockets.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;  // a group of its own: pgid 0
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &noSignals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);

  if (rc == 0) {
    rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, lists.argv(), lists.envp());
  }

  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// What the child of an exec by descriptor does between its start and the exec, all made ready
// beforehand: until the exec it shares this process's memory (as posix_spawn's child does), so
// it only makes system calls and writes `failure`.
struct ExecPlan {
  int program;  // executed; above 2, and kept open across the exec
  char* const* argv;
  char* const* envp;
  int input;              // for 0, or -1: open `inputFile`
  const char* inputFile;  // read-only, for 0
  int output;             // for 1
  int error;              // for 2
  const char* workingDirectory;  // nullptr: this process's
  bool ownProcessGroup;
  int failure = 0;  // the errno of the step that failed; the child has then ended
};

// Every descriptor from 3 up but `keep` (above 2) closed.
void closeAllBut(int keep) {
  const auto below = static_cast<unsigned>(keep);
  if ((below == 3 || ::close_range(3, below - 1, 0) == 0) && ::close_range(below + 1, ~0U, 0) == 0) return;
  // A kernel before 5.9: each descriptor the limit allows.
  constexpr rlim_t kMost = 1 << 20;
  rlimit limit{};
  const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kMost ? limit.rlim_cur : kMost;
  for (int fd = 3; static_cast<rlim_t>(fd) < highest; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// The child's side; it returns only to end with status 127 after `failure` was set. Not
// instrumented by the address sanitizer: the frame lives on a stack that is unmapped after it.
__attribute__((no_sanitize("address"))) int execChild(void* argument) {
  ExecPlan& plan = *static_cast<ExecPlan*>(argument);
  // This process's handlers must not run here, in memory they share with it: every caught
  // signal goes back to its default action, and SIGPIPE too, as posix_spawn's SETSIGDEF does.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;  // one the C library keeps to itself
    if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && signal != SIGPIPE)) continue;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
  }
  bool ready = !plan.ownProcessGroup || ::setpgid(0, 0) == 0;
  // Not close-on-exec: opened on 0 when this process has it closed, the file stays there; on
  // 1 or 2, the pipes overwrite it; above them, it is closed with the rest.
  int input = plan.input;
  if (ready && input < 0) ready = (input = ::open(plan.inputFile, O_RDONLY)) >= 0;
  ready = ready && ::dup2(input, 0) >= 0 && ::dup2(plan.output, 1) >= 0 && ::dup2(plan.error, 2) >= 0;
  // An interpreter opens its script as /dev/fd/N: that descriptor must outlive the exec.
  ready = ready && ::fcntl(plan.program, F_SETFD, 0) == 0;
  if (ready) closeAllBut(plan.program);
  ready = ready && (plan.workingDirectory == nullptr || ::chdir(plan.workingDirectory) == 0);
  if (ready) {
    sigset_t noSignals;
    sigemptyset(&noSignals);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    ::execveat(plan.program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  }
  plan.failure = errno;
  return 127;
}

// The child of `options` executed from `options.programFd`: cloned as posix_spawn clones
// (sharing this process's memory until the exec, this process waiting), which costs the same
// whatever memory this process holds. 0 or the error number of the failed step.
int execFromDescriptor(const Options& options, const Pipe* input, const Pipe& out, const Pipe& err, pid_t& pid) {
  if (options.moreActions) return EINVAL;
  // Above 0 to 2, where wiring the standard streams would overwrite it.
  const int duplicate = ::fcntl(options.programFd, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return errno;
  const Fd program(duplicate);

  ExecLists lists(options);
  ExecPlan plan{program.get(),
                lists.argv(),
                lists.envp(),
                options.input == Input::Bytes ? input->read.get() : -1,
                options.inputFile.c_str(),
                out.write.get(),
                err.write.get(),
                options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                options.ownProcessGroup};

  constexpr std::size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // Every signal blocked until the child has reset the handlers it shares with this process.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid = ::clone(execChild, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);
  if (pid < 0) return cloneError;
  if (plan.failure != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return plan.failure;
  }
  return 0;
}

// The child of `options`, started on the given pipes.
Result<pid_t> spawn(const Options& options, const Pipe* input, const Pipe& out, const Pipe& err) {
  pid_t pid = -1;
  const int rc = options.programFd >= 0 ? execFromDescriptor(options, input, out, err, pid)
                                        : spawnWith(options, input, out, err, pid);
  if (rc != 0) return systemError(rc);
  return pid;
}

// Appends to a kept stream; on running out of memory the stream is emptied and the
// failure recorded, and what follows is dropped. The stream grows in powers of two whatever
// sizes the reads come in, so whether an output fits depends on its length alone, not on how
// the pipe happened to deliver it, and its room to spare is there for a caller to use.
void keep(std::string& stream, const char* bytes, std::size_t size, Status& reading) {
  if (!reading) return;
  try {
    if (stream.size() + size > stream.capacity()) stream.reserve(std::bit_ceil(stream.size() + size));
    stream.append(bytes, size);
  } catch (const std::bad_alloc&) {
    reading = systemError(ENOMEM);
    std::string().swap(stream);
  }
}

// Milliseconds for poll to wait, up to the deadline (-1 without one); nullopt once it has passed.
std::optional<int> pollTimeout(const Options& options) {
  if (!options.deadline) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (now >= *options.deadline) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - now);
  return static_cast<int>(left.count() + 1);
}

// Writes what the child's input pipe takes of the rest of `bytes`; the pipe is closed once all
// of them are written, or when the child no longer reads them.
void writeInput(const std::string& bytes, std::size_t& written, Fd& input) {
  const ssize_t n = ::write(input.get(), bytes.data() + written, bytes.size() - written);
  if (n > 0) written += static_cast<std::size_t>(n);
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size()) input.reset();
}

// Reads what one output stream has ready into `kept` (nullptr: dropped); the stream is closed
// at its end or on a failed read, which counts against `reading` when the stream is kept.
void readStream(Fd& stream, std::string* kept, Status& reading, char* buffer, std::size_t size) {
  const ssize_t n = ::read(stream.get(), buffer, size);
  if (n > 0) {
    if (kept != nullptr) keep(*kept, buffer, static_cast<std::size_t>(n), reading);
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0 && kept != nullptr && reading) reading = systemError(errno);
  stream.reset();  // end of this stream
}

// Kills the child, or its whole group (reaped by the caller afterwards, so that its id, which
// names the group, stays its own until then).
void killChild(const Options& options, const Child& child) {
  ::kill(options.ownProcessGroup ? -child.pid : child.pid, SIGKILL);
}

void killAtDeadline(const Options& options, const Child& child, Completion& done) {
  done.timedOut = true;
  killChild(options, child);
}

// Waits until the child has ended or the deadline passes, without reaping it. A kernel without
// process descriptors (before Linux 5.3) leaves the wait to waitpid, unbounded.
void awaitEnd(const Options& options, const Child& child, Completion& done) {
  if (!options.deadline || done.timedOut) return;
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (!process) return;
  for (;;) {
    const std::optional<int> timeout = pollTimeout(options);
    if (!timeout) {
      killAtDeadline(options, child, done);
      return;
    }
    pollfd ended{process.get(), POLLIN, 0};
    const int ready = ::poll(&ended, 1, *timeout);
    if (ready > 0 || (ready < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// Writes the input and reads both output streams until they end or the deadline passes.
void drain(const Options& options, Child& child, Completion& done) {
  std::size_t written = 0;
  if (child.input) {
    ::fcntl(child.input.get(), F_SETFL, O_NONBLOCK);
    if (options.inputBytes.empty()) child.input.reset();
  }
  Fd* const streams[3] = {&child.output, &child.error, &child.input};
  char buffer[65536];
  while (child.output || child.error) {
    const std::optional<int> timeout = pollTimeout(options);
    if (!timeout) {
      killAtDeadline(options, child, done);
      break;
    }
    pollfd fds[3];
    Fd* owners[3];
    nfds_t count = 0;
    for (Fd* fd : streams) {
      if (!*fd) continue;
      fds[count] = pollfd{fd->get(), static_cast<short>(fd == &child.input ? POLLOUT : POLLIN), 0};
      owners[count++] = fd;
    }
    if (::poll(fds, count, *timeout) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // poll cannot fail this way on valid descriptors; stop rather than spin.
      if (done.reading) done.reading = systemError(errno);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &child.input) {
        writeInput(options.inputBytes, written, fd);
        continue;
      }
      std::string* const kept = &fd == &child.output ? &done.output : options.keepError ? &done.error : nullptr;
      readStream(fd, kept, done.reading, buffer, sizeof buffer);
    }
    if (!done.reading) {
      // What the child prints from now on is lost: it is stopped rather than read to its end.
      killChild(options, child);
      break;
    }
  }
  child.output.reset();
  child.error.reset();
  child.input.reset();
}

}  // namespace

namespace {
// The group of the child with a group of its own that runs now (one at a time: the token
// script), 0 when none: what killUnfinishedGroup kills.
std::atomic<pid_t> unfinishedGroup{0};
}  // namespace

void killUnfinishedGroup() {
  if (const pid_t group = unfinishedGroup.load(); group > 0) ::kill(-group, SIGKILL);
}

namespace {
// Async-signal-safe: kill(2), a lock-free load, sigaction's reset by SA_RESETHAND and raise(3);
// the raised signal, blocked while this runs, takes its default action on return.
void killGroupThenStop(int signal) {
  killUnfinishedGroup();
  ::raise(signal);
}
}  // namespace

void killUnfinishedGroupOnStop() {
  static_assert(std::atomic<pid_t>::is_always_lock_free);
  struct sigaction action {};
  action.sa_handler = killGroupThenStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;  // nohup
    ::sigaction(signal, &action, nullptr);
  }
}

Status start(const Options& options, Child& child) {
  Pipe input;
  if (options.input == Input::Bytes) {
    Result<Pipe> made = makePipe();
    if (!made) return made.takeError();
    input = std::move(made.value());
  }
  Result<Pipe> out = makePipe();
  if (!out) return out.takeError();
  Result<Pipe> err = makePipe();
  if (!err) return err.takeError();

  Result<pid_t> pid = spawn(options, options.input == Input::Bytes ? &input : nullptr, *out, *err);
  if (!pid) return pid.takeError();
  // Only the child holds these ends now: end of file comes when it (and anything it left
  // running with them) has closed them.
  child.pid = *pid;
  if (options.ownProcessGroup) unfinishedGroup.store(*pid);
  child.input = std::move(input.write);
  child.output = std::move(out->read);
  child.error = std::move(err->read);
  return {};
}

Result<Completion> finish(const Options& options, Child& child) {
  Completion done;
  // A child that stops reading its input must not end this process with SIGPIPE: it is
  // blocked on this thread while the input is written, and one that arrived is taken back.
  const bool writesInput = static_cast<bool>(child.input);
  sigset_t pipeSignal;
  sigset_t previousMask;
  if (writesInput) {
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  }

  drain(options, child, done);

  if (writesInput) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }

  awaitEnd(options, child, done);
  // Before the reaping, while the id still names this child and its group.
  if (options.ownProcessGroup) unfinishedGroup.store(0);
  while (::waitpid(child.pid, &done.waitStatus, 0) < 0) {
    if (errno != EINTR) {
      return wrapError("wait", systemError(errno));
    }
  }
  return done;
}

Result<Completion> run(const Options& options) {
  Child child;
  if (Status started = start(options, child); !started) return started.takeError();
  return finish(options, child);
}

}  // namespace quillo::subprocess
