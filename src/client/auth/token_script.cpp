#include "client/auth/token_script.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/subprocess.h"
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

// Why the file or directory at `path` (found by lstat as `info`) cannot be trusted, or empty.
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

Status checkTrustedProgram(const std::string& path) {
  const auto refused = [&path](std::string_view why) {
    return Error(ErrorKind::Configuration, "token script " + path + ": " + std::string(why));
  };
  if (path.empty() || path.front() != '/') return refused("not an absolute path");
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return refused(text::systemErrorText(errno));
  std::string at = real.get();
  struct stat info {};
  if (::lstat(at.c_str(), &info) != 0) return refused(at + ": " + text::systemErrorText(errno));
  if (!S_ISREG(info.st_mode)) return refused(at + " is not a regular file");
  for (;;) {
    if (std::string why = untrustedBecause(at, info); !why.empty()) return refused(why);
    if (at == "/") return {};
    const std::size_t slash = at.rfind('/');
    at.resize(slash == 0 ? 1 : slash);
    if (::lstat(at.c_str(), &info) != 0) return refused(at + ": " + text::systemErrorText(errno));
  }
}

bool exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token,
                                         const std::string& user) {
  // A script that is not there is the operator's to install: no later run finds it by itself.
  if (!exists(path)) return Error(ErrorKind::Configuration, "cannot find generate_auth_token.pl in: " + path);

  std::string program = path;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path);
    if (!found) return found.takeError();
    program = std::move(found).value();
  }

  subprocess::Options options;
  options.program = program;
  options.args = {path, token, user};
  options.keepError = false;
  subprocess::Child child;
  if (Status started = subprocess::start(options, child); !started) {
    return wrapError("fork/exec " + program, started.takeError());
  }
  Result<subprocess::Completion> finished = subprocess::finish(options, child);
  if (!finished) return finished.takeError();
  subprocess::Completion& done = finished.value();

  const int status = done.waitStatus;
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + signalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return error(Fault::ProgramFailed, message);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return error(Fault::ProgramFailed, "exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (!done.reading) return wrapError("reading the script's output", done.reading.takeError());

  // In place: the output may be large, and a second copy of it would double the memory.
  std::string output = std::move(done.output);
  std::erase(output, '\n');
  return output;
}

}  // namespace quillo::auth
