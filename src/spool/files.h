#pragma once
// The spool's rules for its files, shared by the tool that keeps entries and the flusher that
// sends them: whoever can write the spool commands the flusher (an entry names the server, the
// token script and whether certificates are checked), so the spool and everything in it must
// belong to one user and be writable by that user alone. And every fsync the spool makes, which
// a test can watch.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace quillo::spool {

// A directory of the spool as found by fstat: refused unless it is a directory owned by this
// process's effective user and writable by nobody else. The Error names `path` and the fault:
// "spool <path>: not owned by this user (owner uid 1000, this user uid 0)",
// "spool <path>: writable by group or others (mode 0777)", "spool <path>: not a directory".
Status checkPrivateDirectory(const struct stat& info, const std::string& path);

// The spool directory at `path`, reached from "/" (or from the working directory, for a relative
// path) one directory at a time, each opened from the one above it without following a link
// (O_NOFOLLOW | O_DIRECTORY) and checked before the next is opened: whoever could swap a
// directory on the way for a link, or move it, would choose where the entries and the secrets
// go. Refused, with an ErrorKind::Configuration error naming the spool and the fault, when a
// directory on the way is a symbolic link ("spool <path>: /srv/q is a symbolic link"), belongs
// to another user than root or this one ("spool <path>: /srv/q is owned by uid 1000, neither
// root nor this user (uid 0)") or is writable by group or others without the sticky bit
// ("spool <path>: /srv is writable by group or others without the sticky bit (mode 0777)"; a
// sticky /tmp is fine); and when the spool itself is a link ("spool <path>: a symbolic link") or
// not private (checkPrivateDirectory). The tool and the flusher both open the spool so.
//
// nullopt when a directory on the way does not exist: nothing was ever kept there.
Result<std::optional<Fd>> openSpoolDirectory(const std::string& path);
// As openSpoolDirectory, making each missing directory (mode 0700) on the way.
Result<Fd> makeSpoolDirectory(const std::string& path);

// The directory `name` in `dirFd`, opened without following a link and checked as
// checkPrivateDirectory checks the spool, `path` naming it in the Error. `missing`, when
// given, is set when it does not exist.
Result<Fd> openPrivateDirectory(int dirFd, const char* name, const std::string& path, bool* missing = nullptr);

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
