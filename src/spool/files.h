#pragma once
// The spool's rules for its files, shared by the tool that keeps entries and the flusher that
// sends them: whoever can write the spool commands the flusher (an entry names the server, the
// token script and whether certificates are checked), so the spool and everything in it must
// belong to one user and be writable by that user alone. And every fsync the spool makes, which
// a test can watch.

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace quillo::spool {

// A directory of the spool as found by fstat: refused unless it is a directory owned by this
// process's effective user and writable by nobody else. The Error names `path` and the fault:
// "spool <path>: not owned by this user (owner uid 1000, this user uid 0)",
// "spool <path>: writable by group or others (mode 0777)", "spool <path>: not a directory".
Status checkPrivateDirectory(const struct stat& info, const std::string& path);

// Why the file found by fstat cannot be an entry, or empty when it can: a regular file owned
// by this process's effective user, with no permission bits for group or others and one link.
// "not a regular file: a FIFO", "owned by uid 1000, not by this user (uid 0)",
// "open to group or others (mode 0644)", "has 2 links".
std::string notAnEntryFile(const struct stat& info);

// fsync(2) of `fd`, the file or directory at `path`, which the sync hook then sees. The Error
// is the system's words alone.
Status syncDescriptor(int fd, const std::string& path);

namespace testing {
// Called with the path of each file or directory the spool has synced, after the sync. Empty:
// no hook.
void setSyncHook(std::function<void(const std::string& path)> hook);
}  // namespace testing

}  // namespace quillo::spool
