#include "client/auth/token_script.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/subprocess.h"
#include "base/system_error.h"
#include "base/text.h"

namespace quillo::auth {
namespace {

constexpr ErrorCodes<Fault> kFaults("auth");

// A PATH element and a name as one file path, without duplicate separators and "." elements.
std::string joinPath(std::string_view dir, std::string_view name) {
  return filepath::clean(filepath::join(dir, name));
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
  return Error(ErrorKind::Configuration, "exec: " + text::quote(name) + ": executable file not found in $PATH");
}

// "killed", "terminated", "segmentation fault": the C library's untranslated description
// with its first letter in lower case.
std::string signalDescription(int signal) {
  const char* description = ::sigdescr_np(signal);
  std::string out = description ? description : "signal " + std::to_string(signal);
  text::lowerFirstLetter(out);
  return out;
}

// Why the file or directory at `path` (its status `info`) cannot be trusted, or empty.
std::string untrustedBecause(const std::string& path, const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return path + " is owned by uid " + std::to_string(info.st_uid) + ", neither root nor this user (uid " +
           std::to_string(::geteuid()) + ")";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path + " is writable by group or others (mode " + text::octalMode(info.st_mode) + ")";
  }
  return {};
}

// "10s", "1.5s", "0.25s": a limit as the time-out text gives it.
std::string secondsText(std::chrono::milliseconds limit) {
  const long long ms = std::max<long long>(limit.count(), 0);
  std::string out = std::to_string(ms / 1000);
  if (const long long fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

// The names of `path` from its first to its last, without empty and "." ones.
void pushNamesInFront(std::deque<std::string>& names, std::string_view path) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") found.emplace_back(name);
    start = end + 1;
  }
  names.insert(names.begin(), found.begin(), found.end());
}

// The directory above the absolute `path`, which has no "." or ".." in it; "/" for "/".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Where a walk through the path stands: the directory reached (open, checked) and its path.
struct Place {
  Fd dir;
  std::string path;
};

constexpr int kWalkFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMostLinks = 40;

// The file at the absolute `path`, opened one name at a time from "/" without following links:
// a link's target is walked in turn from where the link stands (or from "/"), so that every
// directory on the way, as written and through links, and the file itself are checked as they
// were opened. What fails or is refused comes back as the reason, for the refusal to name.
Result<Fd> walkTrusted(const std::string& path) {
  const auto reason = [](std::string text) { return Error(ErrorKind::Configuration, std::move(text)); };
  const auto checked = [&reason](Fd fd, std::string at) -> Result<Place> {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return reason(at + ": " + text::systemErrorText(errno));
    if (std::string why = untrustedBecause(at, info); !why.empty()) return reason(std::move(why));
    return Place{std::move(fd), std::move(at)};
  };
  const auto root = [&checked, &reason]() -> Result<Place> {
    Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return reason(text::systemErrorText(errno));
    return checked(std::move(fd), "/");
  };

  Result<Place> here = root();
  if (!here) return here.takeError();
  std::deque<std::string> names;
  pushNamesInFront(names, path);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    std::string at = name == ".." ? parentOf(here->path) : filepath::join(here->path, name);
    Fd next(::openat(here->dir.get(), name.c_str(), kWalkFlags));
    if (!next) return reason(text::systemErrorText(errno));
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return reason(at + ": " + text::systemErrorText(errno));
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMostLinks) return reason(text::systemErrorText(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
      if (length < 0) return reason(at + ": " + text::systemErrorText(errno));
      target.resize(static_cast<std::size_t>(length));
      pushNamesInFront(names, target);
      if (target.starts_with('/')) {
        here = root();
        if (!here) return here.takeError();
      }
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      here = checked(std::move(next), std::move(at));
      if (!here) return here.takeError();
      if (names.empty()) return reason(here->path + " is not a regular file");
      continue;
    }
    if (!names.empty()) return reason(text::systemErrorText(ENOTDIR));
    if (!S_ISREG(info.st_mode)) return reason(at + " is not a regular file");
    Result<Place> file = checked(std::move(next), std::move(at));
    if (!file) return file.takeError();
    return std::move(file->dir);
  }
  return reason(here->path + " is not a regular file");
}

}  // namespace

Error error(Fault fault, std::string text) { return kFaults.make(ErrorKind::Other, fault, std::move(text)); }

std::optional<Fault> faultOf(const Error& failure) { return kFaults.of(failure); }

Result<std::string> absoluteProgramPath(const std::string& path) {
  std::string program = path;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path);
    if (!found) return found.takeError();
    program = std::move(found).value();
  }
  if (program.front() == '/') return program;
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Error(ErrorKind::System, "getcwd: " + text::systemErrorText(errno));
  cwd.resize(std::strlen(cwd.c_str()));
  return joinPath(cwd, program);
}

bool exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<TokenProgram> TokenProgram::find(const std::string& path) {
  // A script that is not there is the operator's to install: no later run finds it by itself.
  if (!exists(path)) return Error(ErrorKind::Configuration, "cannot find generate_auth_token.pl in: " + path);
  std::string program = path;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path);
    if (!found) return found.takeError();
    program = std::move(found).value();
  }
  // Not opened for reading: a program that may be run but not read runs as before.
  Fd file(::open(program.c_str(), O_PATH | O_CLOEXEC));
  if (!file) return wrapError("fork/exec " + program, systemError(errno));
  return TokenProgram(path, std::move(program), std::move(file));
}

Result<TokenProgram> TokenProgram::openTrusted(const std::string& path) {
  const auto refused = [&path](std::string_view why) {
    return Error(ErrorKind::Configuration, "token script " + path + ": " + std::string(why));
  };
  if (path.empty() || path.front() != '/') return refused("not an absolute path");
  Result<Fd> walked = walkTrusted(path);
  if (!walked) return refused(walked.error().text);
  return TokenProgram(path, path, std::move(walked.value()));
}

Result<std::string> TokenProgram::run(const std::string& token, const std::string& user,
                                      std::chrono::milliseconds limit) const {
  subprocess::Options options;
  options.program = program_;
  options.programFd = file_.get();
  options.args = {path_, token, user};
  options.keepError = false;
  options.ownProcessGroup = true;
  options.deadline = std::chrono::steady_clock::now() + limit;
  subprocess::Child child;
  if (Status started = subprocess::start(options, child); !started) {
    return wrapError("fork/exec " + program_, started.takeError());
  }
  Result<subprocess::Completion> finished = subprocess::finish(options, child);
  if (!finished) return finished.takeError();
  subprocess::Completion& done = finished.value();

  if (done.timedOut) {
    return error(Fault::TimedOut,
                 "token script timed out after " + secondsText(limit) + ": killed with the processes it started");
  }
  // A lost output had the script killed: that, not the signal, is what went wrong.
  if (!done.reading) return wrapError("reading the script's output", done.reading.takeError());
  const int status = done.waitStatus;
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + signalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return error(Fault::ProgramFailed, message);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return error(Fault::ProgramFailed, "exit status " + std::to_string(WEXITSTATUS(status)));
  }

  // In place: the output may be large, and a second copy of it would double the memory.
  std::string output = std::move(done.output);
  std::erase(output, '\n');
  return output;
}

Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token, const std::string& user,
                                         std::chrono::milliseconds limit) {
  Result<TokenProgram> program = TokenProgram::find(path);
  if (!program) return program.takeError();
  return program->run(token, user, limit);
}

}  // namespace quillo::auth
