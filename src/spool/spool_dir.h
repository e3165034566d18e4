#pragma once
// The spool directory as the flusher works on it: the entries oldest first, the lock that
// keeps two flushes apart, and the three ways an entry leaves the directory (delivered and
// removed, rejected by the server, not an entry at all). Moves are made durable before the call
// returns (the directories involved are fsync'd); removals when syncSpool is called.
//
//   <spool>/<entry>.json                 an event waiting to be sent
//   <spool>/.flush.lock                  flock(2)ed by the flush that runs
//   <spool>/rejected/<entry>.json        answered 400 by the server
//   <spool>/rejected/<entry>.json.error  the server's error text, with a line break
//   <spool>/corrupt/<entry>.json         a file under an entry's name that is not one

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"

namespace quillo::spool {

inline constexpr std::string_view kLockFileName = ".flush.lock";
inline constexpr std::string_view kRejectedDir = "rejected";
inline constexpr std::string_view kCorruptDir = "corrupt";
inline constexpr std::string_view kErrorSuffix = ".error";

enum class LockState {
  Held,           // this process holds the lock until `fd` closes
  HeldElsewhere,  // another flush holds it
  NoSpool,        // the directory does not exist: there is nothing to send
};

struct SpoolLock {
  LockState state = LockState::NoSpool;
  subprocess::Fd fd;
};

// Takes the exclusive lock on the spool without waiting; the lock file is created (mode 0600)
// when missing. Fails when the directory or the lock file cannot be opened or locked.
Result<SpoolLock> lockSpool(const std::string& dir);

// The names of the entries directly in `dir` (regular files with an entry's name), in the
// order they were kept. Temporary files, subdirectories and other files are left out.
Result<std::vector<std::string>> listEntries(const std::string& dir);

// The whole content of the entry file `name` in `dir`.
Result<std::string> readEntryFile(const std::string& dir, const std::string& name);

// Removes a delivered entry. The removal is on disk once syncSpool has returned; until then a
// power loss can bring the entry back, to be sent once more with its key, never lost.
Status removeEntry(const std::string& dir, const std::string& name);

// Makes the removals so far durable (an fsync of the spool directory).
Status syncSpool(const std::string& dir);

// Moves the entry into rejected/ with `errorText` (and a line break) in <name>.error beside it.
Status rejectEntry(const std::string& dir, const std::string& name, std::string_view errorText);

// Moves a file that is not a valid entry into corrupt/.
Status moveToCorrupt(const std::string& dir, const std::string& name);

}  // namespace quillo::spool
