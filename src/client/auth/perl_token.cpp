#include "client/auth/perl_token.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.h"

extern char** environ;

namespace auth {
namespace {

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
  void reset() {
    // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a close-on-exec descriptor above the standard three, so that wiring the child's
// 0, 1 and 2 can never overwrite it (the caller may run with a standard stream closed).
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A close-on-exec pipe whose ends lie above the standard descriptors; errno on failure.
bool makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const int readEnd = aboveStandard(fds[0]);
  if (readEnd < 0) {
    const int saved = errno;
    ::close(fds[1]);
    errno = saved;
    return false;
  }
  pipe.read = Fd(readEnd);
  const int writeEnd = aboveStandard(fds[1]);
  if (writeEnd < 0) return false;
  pipe.write = Fd(writeEnd);
  return true;
}

// Joins a PATH element and a name into one file path, dropping duplicate separators
// and "." elements; an empty result is ".".
std::string joinPath(std::string_view dir, std::string_view name) {
  const std::string joined = std::string(dir) + "/" + std::string(name);
  std::string out;
  if (joined.front() == '/') out = "/";
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view part = std::string_view(joined).substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

bool isExecutableFile(const std::string& candidate) {
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program to start for a bare name: the first PATH candidate that is an executable
// file. An empty element is the working directory; an unset or empty PATH has none.
Result<std::string> lookPath(const std::string& name) {
  const char* value = std::getenv("PATH");
  const std::string_view pathList = value ? value : "";
  if (!pathList.empty()) {
    std::size_t start = 0;
    while (start <= pathList.size()) {
      std::size_t end = pathList.find(':', start);
      if (end == std::string_view::npos) end = pathList.size();
      std::string_view dir = pathList.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = joinPath(dir, name);
      if (isExecutableFile(candidate)) return candidate;
      start = end + 1;
    }
  }
  return Error("exec: " + text::quote(name) + ": executable file not found in $PATH");
}

// "killed", "terminated", "segmentation fault": the C library's untranslated description
// with its first letter in lower case.
std::string signalDescription(int signal) {
  const char* description = ::sigdescr_np(signal);
  std::string out = description ? description : "signal " + std::to_string(signal);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error startError(const std::string& program, int errorNumber) {
  return Error("fork/exec " + program + ": " + text::systemErrorText(errorNumber));
}

// Starts `program` with `argv`, standard input from /dev/null and standard output and
// error into the given pipes; no other descriptor of ours reaches the child. Returns 0 or
// the errno of the failed start (posix_spawn reports a failed exec as its result).
int spawn(const std::string& program, std::vector<std::string>& args, const Pipe& out,
          const Pipe& err, pid_t& pid) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Descriptors that the rest of the process opened without close-on-exec stay ours.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The script starts with no blocked signals and the default action for SIGPIPE, whatever
  // this process set up for its own sockets.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &noSignals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);

  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Reads both streams to their end at once, so that a child writing much to either never
// blocks on a full pipe; standard output is kept, standard error dropped. Returns 0 or the
// errno of a failed read of standard output; ENOMEM when the output outgrew the memory
// available, in which case the rest is read and dropped so that the child still ends.
int drain(Fd& outRead, Fd& errRead, std::string& output) {
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  int readError = 0;
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // poll cannot fail this way on two valid descriptors; stop rather than spin.
      if (readError == 0) readError = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (i == 0 && readError == 0) {
          try {
            output.append(buffer, static_cast<std::size_t>(n));
          } catch (const std::bad_alloc&) {
            readError = ENOMEM;
            std::string().swap(output);
          }
        }
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && i == 0 && readError == 0) readError = errno;
      fds[i].fd = -1;  // end of this stream
    }
  }
  outRead.reset();
  errRead.reset();
  return readError;
}

}  // namespace

bool exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token,
                                         const std::string& user) {
  if (!exists(path)) return Error("cannot find generate_auth_token.pl in: " + path);

  std::string program = path;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path);
    if (!found) return found.takeError();
    program = std::move(found).value();
  }

  Pipe out;
  Pipe err;
  if (!makePipe(out) || !makePipe(err)) return startError(program, errno);

  std::vector<std::string> args = {path, token, user};
  pid_t pid = -1;
  if (int rc = spawn(program, args, out, err, pid); rc != 0) return startError(program, rc);
  // Only the child holds the write ends now: end of file comes when it (and anything it
  // left running with them) has closed them.
  out.write.reset();
  err.write.reset();

  std::string output;
  const int readError = drain(out.read, err.read, output);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + text::systemErrorText(errno));
  }
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + signalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return Error(message);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (readError != 0) return Error("reading the script's output: " + text::systemErrorText(readError));

  // In place: the output may be large, and a second copy of it would double the memory.
  std::erase(output, '\n');
  return output;
}

}  // namespace auth
