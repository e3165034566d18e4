#pragma once
// The spool directory as the flusher works on it: opened once and then used only through its
// descriptor, so that a link swapped in for the directory or a subfolder cannot send the flush
// elsewhere. The lock that keeps two flushes apart is a flock(2) on the directory itself (no
// file to create: a spool out of inodes can still be flushed). The entries oldest first, and
// the three ways an entry leaves the directory (delivered and removed, rejected by the server,
// not an entry at all). Moves are made durable before the call returns (the directories
// involved are fsync'd); removals when sync is called.
//
//   <spool>/<entry>.json                 an event waiting to be sent
//   <spool>/.<entry>.json.tmp            an entry being kept (or left by a killed run)
//   <spool>/rejected/<entry>.json        answered 400 by the server
//   <spool>/rejected/<entry>.json.error  the server's error text, with a line break
//   <spool>/corrupt/<entry>.json         a file under an entry's name that is not one
//   <spool>/corrupt/<entry>.json.error   why it is not, with a line break
//   (each .error written as .<entry>.json.error.tmp first, then renamed to its name)
//   <spool>/.last-flush                  the last flush's outcome, for --check and --list
//
// The spool and its subfolders must be the flusher's own and writable by it alone, and an
// entry a regular file of its own with no permission for anyone else (spool/files.h): whoever
// could write them would choose where the flusher sends its secrets.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quillo::spool {

inline constexpr std::string_view kRejectedDir = "rejected";
inline constexpr std::string_view kCorruptDir = "corrupt";
inline constexpr std::string_view kErrorSuffix = ".error";
// A temporary file this old is a killed run's, removed by the flusher; a younger one may still
// be being written.
inline constexpr std::chrono::seconds kStaleTemporaryAge{600};

enum class LockState {
  Held,           // this SpoolDir holds the lock until it is gone
  HeldElsewhere,  // another process holds it
};

// An entry file as read: its text, or why it is not an entry (to be set aside in corrupt/).
struct EntryFile {
  std::string text;
  std::string notAnEntry;  // empty when `text` is the file's content
  // When claimed (readEntry's `claim`): the file, locked by this reader until it is dropped.
  // Whoever sends an entry holds it so: a run with its own entry, a flush or a run with a
  // waiting one.
  Fd lock;
  // Claimed, but another process holds it (a run in progress, another flush): read all the
  // same, so that its group is known, but not to be sent now.
  bool held = false;
  // Removed since it was listed (its run or another flush delivered it): nothing to do.
  bool gone = false;
};

// Whether readEntry takes the entry's lock: not at all, to hold it, or only to learn whether
// another process holds it (nothing is read then, and the lock is let go at once).
enum class Claim { No, Yes, Probe };

// The names of the entries directly in `dir` (every non-directory with an entry's name), in
// the order they were kept. Temporary files, subdirectories and other files are left out.
Result<std::vector<std::string>> listEntries(const std::string& dir);

class SpoolDir {
 public:
  // Opens the spool at `path` as openSpoolDirectory (spool/files.h) reaches it, without
  // following a link anywhere on the way: nullopt when it does not exist. Refused, with an
  // Error naming the path and the fault, when it or a directory on its path is a symbolic
  // link, when it is not a directory, not owned by this process's effective user or writable
  // by group or others, or when a directory on its path could be changed by another user.
  static Result<std::optional<SpoolDir>> open(const std::string& path);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Takes the exclusive lock on the directory without waiting.
  Result<LockState> lock();

  // The entries, as listEntries.
  Result<std::vector<std::string>> listEntries() const;
  // The entries whose names carry the group digest `digest`, and those named the old way (whose
  // group only their content says), in the order they were kept. The names of other groups
  // are passed over as they are read: a spool full of them costs the listing alone.
  Result<std::vector<std::string>> listGroupEntries(std::string_view digest) const;

  // The entry file `name`, opened without following a link and without blocking (a FIFO swapped
  // in after the listing is not waited on) and read into one buffer of its size. A file that is
  // not a private regular file with one link is not read: `notAnEntry` says why. An Error when
  // it cannot be opened or read (it vanished, say). May throw std::bad_alloc for a file larger
  // than the memory left. With Claim::Yes the entry is locked for the caller (`lock`), or found
  // `held` by another process; one removed meanwhile, before the open or while the lock was
  // waited for, is `gone`.
  Result<EntryFile> readEntry(const std::string& name, Claim claim = Claim::No) const;

  // Removes a delivered entry. The removal is on disk once sync has returned; until then a
  // power loss can bring the entry back, to be sent once more with its key, never lost.
  Status removeEntry(const std::string& name);

  // Makes the removals so far durable (an fsync of the spool directory).
  Status sync();

  // Moves the entry into rejected/ with `errorText` (and a line break) in <name>.error beside it.
  Status reject(const std::string& name, std::string_view errorText);

  // Moves a file that is not a valid entry into corrupt/ with `reason` in <name>.error beside it.
  Status setAside(const std::string& name, std::string_view reason);

  // The number of entries set aside in the subfolder `sub` (rejected/ or corrupt/), read without
  // making it: 0 when it does not exist; refused, as the flush refuses it, when it is a link or
  // not private.
  Result<std::size_t> countSetAside(std::string_view sub) const;

  // Replaces the note `name` (a dot-file such as ".last-flush") with `content`: a temporary
  // file ".<name>.tmp", mode 0600, renamed over it. Not synced: a note lost to a power cut is
  // written again by the next flush, and a torn one is refused by its reader.
  Status writeNote(std::string_view name, std::string_view content);

  // Removes the note `name`; none there is no fault.
  Status removeNote(std::string_view name);

  // The note `name` as it is, or nullopt when there is none. Whoever could write it could only
  // mislead its reader, so it is read as untrusted: without following a link or waiting on a
  // FIFO, only a private regular file of this user with one link (as an entry), at most
  // `maxSize` bytes; anything else is an Error saying why.
  Result<std::optional<std::string>> readNote(std::string_view name, std::size_t maxSize) const;

  // Removes the temporary files (".<name>.json.tmp": regular, this user's, one link) last
  // changed more than kStaleTemporaryAge ago, which only a killed run leaves; returns their
  // names. Younger ones, and anything else, stay. Synced with the next sync.
  Result<std::vector<std::string>> removeStaleTemporaries();

 private:
  SpoolDir(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // The subfolder `sub`, made 0700 when missing and refused when it is a link or not private.
  Result<Fd> subfolder(std::string_view sub);
  // Writes <name>.error into the subfolder (a new file renamed to its name: a link planted there
  // is replaced, not written through), moves the entry beside it and syncs both.
  Status moveWithText(std::string_view sub, const std::string& name, std::string_view text);

  std::string path_;
  Fd fd_;
};

}  // namespace quillo::spool
