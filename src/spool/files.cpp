#include "spool/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/system_error.h"
#include "base/text.h"

namespace quillo::spool {
namespace {

std::function<void(const std::string&)>& syncHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

const char* typeName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

// Whether `name` in `dirFd` is a symbolic link, after an open without following links failed
// with `openError`.
bool isSymbolicLink(int dirFd, const char* name, int openError) {
  struct stat link {};
  return (openError == ENOTDIR || openError == ELOOP) && ::fstatat(dirFd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(link.st_mode);
}

// Why a directory on the way to the spool (found by fstat, shown as `shown`) could let another
// user move what lies below it, or empty: one that root or this user owns, that nobody else
// can write or whose sticky bit keeps others from renaming what is not theirs.
std::string untrustedOnTheWay(const struct stat& info, std::string_view shown) {
  const std::string dir(shown);
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return dir + " is owned by uid " + std::to_string(info.st_uid) + ", neither root nor this user (uid " +
           std::to_string(::geteuid()) + ")";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return dir + " is writable by group or others without the sticky bit (mode " + text::octalMode(info.st_mode) + ")";
  }
  return {};
}

enum class Missing { Absent, Create };

// The walk of openSpoolDirectory and makeSpoolDirectory.
Result<std::optional<Fd>> walkToSpool(const std::string& path, Missing missing) {
  const std::string prefix = "spool " + path + ": ";
  const char* start = path.starts_with('/') ? "/" : ".";
  Fd dir(::open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return systemError(prefix + "open " + start, errno);

  // The names on the way, each with the path as given up to its end.
  struct Step {
    std::string name;
    std::string shown;
  };
  std::vector<Step> steps;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) steps.push_back(Step{path.substr(at, end - at), path.substr(0, end)});
    at = end + 1;
  }
  struct stat info {};
  if (steps.empty()) {  // the spool is "/" or the working directory itself
    if (::fstat(dir.get(), &info) != 0) return systemError(prefix + "stat " + start, errno);
    if (Status own = checkPrivateDirectory(info, path); !own) return own.takeError();
    return std::optional<Fd>(std::move(dir));
  }
  std::string shown = start;
  for (std::size_t i = 0;; ++i) {
    if (::fstat(dir.get(), &info) != 0) return systemError(prefix + "stat " + shown, errno);
    if (const std::string why = untrustedOnTheWay(info, shown); !why.empty()) {
      return Error(ErrorKind::Configuration, prefix + why);
    }
    const Step& step = steps[i];
    const bool last = i + 1 == steps.size();
    // A link or a file in the way of one made here is refused as it is opened below.
    if (missing == Missing::Create && ::mkdirat(dir.get(), step.name.c_str(), 0700) != 0 && errno != EEXIST) {
      return systemError(prefix + "create directory " + step.shown, errno);
    }
    if (last) {
      bool absent = false;
      Result<Fd> spool = openPrivateDirectory(dir.get(), step.name.c_str(), path, &absent);
      if (!spool && absent) return std::optional<Fd>();
      if (!spool) return spool.takeError();
      return std::optional<Fd>(std::move(spool).value());
    }
    Fd next(::openat(dir.get(), step.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int openError = errno;
      if (openError == ENOENT) return std::optional<Fd>();
      if (isSymbolicLink(dir.get(), step.name.c_str(), openError)) {
        return Error(ErrorKind::Configuration, prefix + step.shown + " is a symbolic link");
      }
      return systemError(prefix + "open " + step.shown, openError);
    }
    dir = std::move(next);
    shown = step.shown;
  }
}

}  // namespace

Result<std::optional<Fd>> openSpoolDirectory(const std::string& path) { return walkToSpool(path, Missing::Absent); }

Result<Fd> makeSpoolDirectory(const std::string& path) {
  Result<std::optional<Fd>> made = walkToSpool(path, Missing::Create);
  if (!made) return made.takeError();
  // Made a moment ago, yet gone: another process removed it.
  if (!made->has_value()) return systemError("spool " + path + ": open " + path, ENOENT);
  return std::move(**made);
}

Result<Fd> openPrivateDirectory(int dirFd, const char* name, const std::string& path, bool* missing) {
  Fd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int openError = errno;
    if (isSymbolicLink(dirFd, name, openError)) return Error(ErrorKind::Configuration, "spool " + path + ": a symbolic link");
    if (missing != nullptr) *missing = openError == ENOENT;
    return systemError("open " + path, openError);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return systemError("stat " + path, errno);
  if (Status own = checkPrivateDirectory(info, path); !own) return own.takeError();
  return fd;
}

Status checkPrivateDirectory(const struct stat& info, const std::string& path) {
  const std::string prefix = "spool " + path + ": ";
  if (!S_ISDIR(info.st_mode)) return Error(ErrorKind::Configuration, prefix + "not a directory");
  if (info.st_uid != ::geteuid()) {
    return Error(ErrorKind::Configuration, prefix + "not owned by this user (owner uid " +
                                               std::to_string(info.st_uid) + ", this user uid " +
                                               std::to_string(::geteuid()) + ")");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(ErrorKind::Configuration,
                 prefix + "writable by group or others (mode " + text::octalMode(info.st_mode) + ")");
  }
  return {};
}

std::string notAnEntryFile(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file: ") + typeName(info.st_mode);
  if (info.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(info.st_uid) + ", not by this user (uid " + std::to_string(::geteuid()) + ")";
  }
  if ((info.st_mode & 077) != 0) return "open to group or others (mode " + text::octalMode(info.st_mode) + ")";
  if (info.st_nlink != 1) return "has " + std::to_string(info.st_nlink) + " links";
  return {};
}

Status syncDescriptor(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return systemError(errno);
  if (syncHook()) syncHook()(path);
  return {};
}

namespace testing {
void setSyncHook(std::function<void(const std::string& path)> hook) { syncHook() = std::move(hook); }
}  // namespace testing

}  // namespace quillo::spool
