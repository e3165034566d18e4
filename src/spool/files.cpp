#include "spool/files.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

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

}  // namespace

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
