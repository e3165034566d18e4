#include "base/subprocess.h"

#include <bit>
#include <cerrno>
#include <ctime>
#include <new>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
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

// posix_spawn with the settings of `options`; 0 or the error number of the failed step, as
// posix_spawn and its set-up calls give it.
int spawnWith(const Options& options, const Pipe* input, const Pipe& out, const Pipe& err, pid_t& pid) {
  std::vector<std::string> args = options.args;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (options.environment) {
    environment = *options.environment;
    envp = pointers(environment);
  }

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
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &noSignals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (rc == 0) {
    rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(),
                       options.environment ? envp.data() : environ);
  }

  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// The child of `options`, started on the given pipes.
Result<pid_t> spawn(const Options& options, const Pipe* input, const Pipe& out, const Pipe& err) {
  pid_t pid = -1;
  if (const int rc = spawnWith(options, input, out, err, pid); rc != 0) return systemError(rc);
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
      done.timedOut = true;
      ::kill(child.pid, SIGKILL);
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
  }
  child.output.reset();
  child.error.reset();
  child.input.reset();
}

}  // namespace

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
