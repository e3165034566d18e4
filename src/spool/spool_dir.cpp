#include "spool/spool_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

#include "base/filepath.h"
#include "base/system_error.h"
#include "base/write_all.h"
#include "spool/entry.h"
#include "spool/files.h"

namespace quillo::spool {
namespace {

constexpr std::string_view kTemporarySuffix = ".json.tmp";

// "<what> <path>: <the system's words>", with the kind of the error number.
Error failedOn(std::string_view what, const std::string& path, int errorNumber) {
  return systemError(std::string(what) + " " + path, errorNumber);
}

// The names in the directory `dirFd` that `keep` accepts (given the name and its d_type), sorted.
template <class Keep>
Result<std::vector<std::string>> namesIn(int dirFd, const std::string& path, Keep keep) {
  const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return failedOn("read", path, errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own), ::closedir);
  if (!stream) {
    ::close(own);
    return failedOn("read", path, errno);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) return failedOn("read", path, errno);
      break;
    }
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {  // some file systems do not fill d_type in
      if (!keep(std::string_view(item->d_name), DT_REG)) continue;  // not wanted whatever it is
      struct stat status {};
      type = ::fstatat(own, item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
    }
    if (keep(std::string_view(item->d_name), type)) names.emplace_back(item->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> entriesIn(int dirFd, const std::string& path) {
  return namesIn(dirFd, path, [](std::string_view name, unsigned char type) { return type != DT_DIR && isEntryName(name); });
}

enum class Durability { Synced, Unsynced };

// Replaces the file `name` in the directory `dirFd` (at `dirPath`) with `content`: a new file
// ".<name>.tmp" of this user's, mode 0600, renamed over the name, so that whatever stood there (a
// link, a FIFO, a file with other links) is replaced and never written through. Synced: the file
// is fsync'd before the rename (the caller syncs the directory).
Status replaceFile(int dirFd, const std::string& dirPath, const std::string& name, std::string_view content,
                   Durability durability) {
  const std::string temporary = "." + name + ".tmp";
  const std::string path = filepath::join(dirPath, temporary);
  // A temporary left by a killed flush goes first: O_EXCL then makes a file of this run's own.
  if (::unlinkat(dirFd, temporary.c_str(), 0) != 0 && errno != ENOENT) return failedOn("remove", path, errno);
  const int fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failedOn("create", path, errno);
  Status written = io::writeAll(fd, content);
  if (written && durability == Durability::Synced) written = syncDescriptor(fd, path);
  if (::close(fd) != 0 && written) written = systemError(errno);
  if (written && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) written = systemError(errno);
  if (!written) {
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return wrapError("write " + filepath::join(dirPath, name), written.takeError());
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> listEntries(const std::string& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failedOn("read", dir, errno);
  return entriesIn(fd.get(), dir);
}

Result<std::optional<SpoolDir>> SpoolDir::open(const std::string& path) {
  Result<std::optional<Fd>> fd = openSpoolDirectory(path);
  if (!fd) return fd.takeError();
  if (!fd->has_value()) return std::optional<SpoolDir>();  // nothing kept yet: nothing to send
  return std::optional<SpoolDir>(SpoolDir(path, std::move(**fd)));
}

Result<LockState> SpoolDir::lock() {
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return LockState::Held;
  if (errno == EWOULDBLOCK) return LockState::HeldElsewhere;
  return failedOn("lock", path_, errno);
}

Result<std::vector<std::string>> SpoolDir::listEntries() const { return entriesIn(fd_.get(), path_); }

Result<std::vector<std::string>> SpoolDir::listGroupEntries(std::string_view digest) const {
  return namesIn(fd_.get(), path_, [digest](std::string_view name, unsigned char type) {
    if (!isEntryName(name)) return false;
    const std::string_view named = groupOfEntryName(name);
    return (named.empty() || named == digest) && type != DT_DIR;
  });
}

Result<EntryFile> SpoolDir::readEntry(const std::string& name, Claim claim) const {
  const std::string path = filepath::join(path_, name);
  EntryFile file;
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && claim != Claim::No) {
      // Delivered and removed by whoever held it, since the listing.
      file.gone = true;
      return file;
    }
    if (errno != ELOOP) return failedOn("open", path, errno);
    file.notAnEntry = "not a regular file: a symbolic link";
    return file;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failedOn("stat", path, errno);
  if (claim != Claim::No && S_ISREG(info.st_mode) && info.st_nlink == 0) {
    file.gone = true;
    return file;
  }
  file.notAnEntry = notAnEntryFile(info);
  if (!file.notAnEntry.empty()) return file;
  if (claim != Claim::No) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return failedOn("lock", path, errno);
      file.held = true;
    } else if (::fstat(fd.get(), &info) != 0) {
      return failedOn("stat", path, errno);
    } else if (info.st_nlink == 0) {
      file.gone = true;  // its holder removed it before letting go
      return file;
    }
    if (claim == Claim::Probe) return file;
  }
  // One buffer of the file's size: the text is held once while it is decoded.
  file.text.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < file.text.size()) {
    const ssize_t n = ::read(fd.get(), file.text.data() + filled, file.text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failedOn("read", path, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  file.text.resize(filled);
  if (claim == Claim::Yes && !file.held) file.lock = std::move(fd);
  return file;
}

Status SpoolDir::removeEntry(const std::string& name) {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return failedOn("remove", filepath::join(path_, name), errno);
  return {};
}

Status SpoolDir::sync() {
  if (Status synced = syncDescriptor(fd_.get(), path_); !synced) return wrapError("sync " + path_, synced.takeError());
  return {};
}

Result<Fd> SpoolDir::subfolder(std::string_view sub) {
  const std::string name(sub);
  const std::string path = filepath::join(path_, sub);
  if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return failedOn("create", path, errno);
  return openPrivateDirectory(fd_.get(), name.c_str(), path);
}

Status SpoolDir::moveWithText(std::string_view sub, const std::string& name, std::string_view text) {
  Result<Fd> folder = subfolder(sub);
  if (!folder) return folder.takeError();
  const std::string subPath = filepath::join(path_, sub);
  // The text goes first: should the move never happen, the entry is taken again by a later
  // flush and its text written anew. It is written as an entry is, a new file renamed to its
  // name, so that a link or a FIFO planted at the name is replaced, never written through.
  std::string line(text);
  line += '\n';
  if (Status written = replaceFile(folder->get(), subPath, name + std::string(kErrorSuffix), line, Durability::Synced);
      !written) {
    return written;
  }
  const std::string from = filepath::join(path_, name);
  if (::renameat(fd_.get(), name.c_str(), folder->get(), name.c_str()) != 0) {
    return failedOn("move " + from + " to", filepath::join(subPath, name), errno);
  }
  if (Status synced = syncDescriptor(folder->get(), subPath); !synced) return wrapError("sync " + subPath, synced.takeError());
  return sync();
}

Status SpoolDir::reject(const std::string& name, std::string_view errorText) {
  return moveWithText(kRejectedDir, name, errorText);
}

Status SpoolDir::setAside(const std::string& name, std::string_view reason) {
  return moveWithText(kCorruptDir, name, reason);
}

Result<std::size_t> SpoolDir::countSetAside(std::string_view sub) const {
  const std::string name(sub);
  const std::string path = filepath::join(path_, sub);
  bool missing = false;
  Result<Fd> folder = openPrivateDirectory(fd_.get(), name.c_str(), path, &missing);
  if (!folder) {
    if (missing) return std::size_t{0};
    return folder.takeError();
  }
  Result<std::vector<std::string>> names = entriesIn(folder->get(), path);
  if (!names) return names.takeError();
  return names->size();
}

Status SpoolDir::writeNote(std::string_view name, std::string_view content) {
  return replaceFile(fd_.get(), path_, std::string(name), content, Durability::Unsynced);
}

Status SpoolDir::removeNote(std::string_view name) {
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return failedOn("remove", filepath::join(path_, name), errno);
  }
  return {};
}

Result<std::optional<std::string>> SpoolDir::readNote(std::string_view name, std::size_t maxSize) const {
  const std::string path = filepath::join(path_, name);
  const Fd fd(::openat(fd_.get(), std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Error(ErrorKind::Configuration, path + ": not a regular file: a symbolic link");
    return failedOn("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failedOn("stat", path, errno);
  if (const std::string fault = notAnEntryFile(info); !fault.empty()) return Error(ErrorKind::Configuration, path + ": " + fault);
  if (static_cast<std::uintmax_t>(info.st_size) > maxSize) {
    return Error(ErrorKind::OutOfRange, path + ": larger than " + std::to_string(maxSize) + " bytes");
  }
  // Read to one byte past the bound: a file that grew since the fstat is refused all the same.
  std::string text(maxSize + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failedOn("read", path, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > maxSize) return Error(ErrorKind::OutOfRange, path + ": larger than " + std::to_string(maxSize) + " bytes");
  text.resize(filled);
  return std::optional<std::string>(std::move(text));
}

Result<std::vector<std::string>> SpoolDir::removeStaleTemporaries() {
  Result<std::vector<std::string>> candidates = namesIn(fd_.get(), path_, [](std::string_view name, unsigned char type) {
    return type != DT_DIR && name.size() > 1 + kTemporarySuffix.size() && name.front() == '.' &&
           name.ends_with(kTemporarySuffix);
  });
  if (!candidates) return candidates.takeError();
  std::vector<std::string> removed;
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : *candidates) {
    struct stat info {};
    if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!notAnEntryFile(info).empty() || now - info.st_mtime <= kStaleTemporaryAge.count()) continue;
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return failedOn("remove", filepath::join(path_, name), errno);
    }
    removed.push_back(name);
  }
  return removed;
}

}  // namespace quillo::spool
