#include "spool/spool_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/system_error.h"
#include "base/text.h"
#include "base/write_all.h"
#include "spool/entry.h"

namespace quillo::spool {
namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// "<what> <path>: <the system's words>", with the kind of the error number.
Error failedOn(std::string_view what, const std::string& path, int errorNumber) {
  return systemError(std::string(what) + " " + path, errorNumber);
}

// The subfolder `sub` of the spool, created (mode 0700, like the spool) when missing.
Result<std::string> subdirectory(const std::string& dir, std::string_view sub) {
  std::string path = joinPath(dir, sub);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failedOn("create", path, errno);
  return path;
}

// Renames `name` from the spool into the subfolder and syncs both directories.
Status moveInto(const std::string& dir, const std::string& sub, const std::string& name) {
  const std::string from = joinPath(dir, name);
  const std::string to = joinPath(sub, name);
  if (::rename(from.c_str(), to.c_str()) != 0) return failedOn("move " + from + " to", to, errno);
  if (Status synced = syncDirectory(sub); !synced) return synced;
  return syncDirectory(dir);
}

}  // namespace

Result<SpoolLock> lockSpool(const std::string& dir) {
  SpoolLock lock;
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    if (errno == ENOENT) return lock;  // NoSpool
    return failedOn("stat", dir, errno);
  }
  const std::string path = joinPath(dir, kLockFileName);
  lock.fd = subprocess::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.fd) return failedOn("open", path, errno);
  if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return failedOn("lock", path, errno);
    lock.fd.reset();
    lock.state = LockState::HeldElsewhere;
    return lock;
  }
  lock.state = LockState::Held;
  return lock;
}

Result<std::vector<std::string>> listEntries(const std::string& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return failedOn("read", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) return failedOn("read", dir, errno);
      break;
    }
    const std::string_view name = item->d_name;
    if (!isEntryName(name)) continue;
    bool regular = item->d_type == DT_REG;
    if (item->d_type == DT_UNKNOWN) {  // some file systems do not fill d_type in
      struct stat status {};
      regular = ::fstatat(::dirfd(stream.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(status.st_mode);
    }
    if (regular) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> readEntryFile(const std::string& dir, const std::string& name) {
  const std::string path = joinPath(dir, name);
  const subprocess::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return failedOn("open", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failedOn("read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Status removeEntry(const std::string& dir, const std::string& name) {
  const std::string path = joinPath(dir, name);
  if (::unlink(path.c_str()) != 0) return failedOn("remove", path, errno);
  return {};
}

Status syncSpool(const std::string& dir) { return syncDirectory(dir); }

Status rejectEntry(const std::string& dir, const std::string& name, std::string_view errorText) {
  Result<std::string> sub = subdirectory(dir, kRejectedDir);
  if (!sub) return sub.takeError();
  // The text goes first: should the move never happen, the entry is sent again by a later
  // flush and its text written anew.
  const std::string textPath = joinPath(*sub, name + std::string(kErrorSuffix));
  {
    const subprocess::Fd fd(::open(textPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return failedOn("create", textPath, errno);
    std::string line(errorText);
    line += '\n';
    if (Status written = io::writeAll(fd.get(), line); !written) return wrapError("write " + textPath, written.takeError());
    if (::fsync(fd.get()) != 0) return failedOn("fsync", textPath, errno);
  }
  return moveInto(dir, *sub, name);
}

Status moveToCorrupt(const std::string& dir, const std::string& name) {
  Result<std::string> sub = subdirectory(dir, kCorruptDir);
  if (!sub) return sub.takeError();
  return moveInto(dir, *sub, name);
}

}  // namespace quillo::spool
