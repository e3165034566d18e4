#pragma once
// A kept event: one file directly in the spool directory, holding what a later run needs to
// send it (server, user, how it authenticates, the idempotency key, the event's text exactly as
// it was sent) and never a password or token.
//
// Entry files are named so that their names sort by the time in keptAt, say their group and end
// in ".json": "20261215T160102.123456789Z-g<16 hex digits>-<pid>-<8 hex digits>.json", the
// hex after "g" a digest of the entry's Destination (no secret is part of it). A run lists the
// names and opens only its own group's entries. Entries kept by earlier versions are named
// without the group, "20261215T160102.123456789Z-<pid>-<8 hex digits>.json", and are still
// entries: their group is in their content. The content decides the group in any case: a name
// only says which files are worth opening. The tool sets keptAt to the time its run read the
// event, so that entries go in the order their events were read, however long each run tried
// before keeping its event. Files whose names start with "." are temporary and are never taken
// for entries.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quillo::spool {

// Where an entry goes and how: the entries of one Destination form a group, which goes in
// order through one session.
struct Destination {
  std::string server;
  std::string user;
  bool token = false;
  std::string tokenScript;  // empty unless token
  bool verify = true;

  auto operator<=>(const Destination&) const = default;
};

// The 16 lowercase hex digits that name a Destination's entries: a 64-bit FNV-1a digest of its
// fields, each preceded by its length, so that no two field lists make the same input.
std::string groupDigest(const Destination& destination);

struct Entry {
  std::string server;          // the server address as given
  std::string user;            // the user name
  bool token = false;          // authenticated by the token script (a shared token was given)
  std::string tokenScript;     // the token script's path when token, else empty
  bool verify = true;          // certificates are verified
  std::string keptAt;          // when the run read the event, UTC, RFC 3339 with nanoseconds: 2026-12-15T16:01:02.123456789Z
  std::string idempotencyKey;  // 32 lowercase hex digits
  std::string body;            // the event's JSON text exactly as sent
};

Destination destinationOf(const Entry& entry);

// The file's content: one JSON object with the members "auth" ("password" or "token"), "body",
// "idempotency_key", "kept_at", "server", "token_script" (with the token only), "user",
// "verify" and "version" (1), then a line end.
std::string encodeEntry(const Entry& entry);
// The entry in `text`; an Error for anything that is not a valid entry of this version.
Result<Entry> decodeEntry(std::string_view text);

// Writes the entry durably into `dir` (created with its parents, mode 0700, when missing) and
// returns the entry file's path. The spool is opened as the flusher opens it (makeSpoolDirectory
// in spool/files.h: no link on the way, no directory another user could change, the spool this
// user's own and writable by nobody else), else nothing is written and the Error says why. A
// temporary file in the same directory is written whole,
// synced and renamed into place, then the directory is synced: a crash at any moment leaves no
// entry or a complete one. On a failure nothing is left behind and the Error names the spool.
// An empty entry.keptAt is set to the time of keeping in the file.
Result<std::string> keepEntry(const std::string& dir, const Entry& entry);

// Whether a file of this name in the spool is an entry (not a temporary or other file).
bool isEntryName(std::string_view fileName);

// The group digest an entry's name carries, or empty for a name without one (an older entry's).
std::string_view groupOfEntryName(std::string_view fileName);

// The time an entry's name begins with (the time its run read the event), or nullopt when the
// name does not begin with one: "20261215T160102.123456789Z-..." is 2026-12-15 16:01:02.123456789 UTC.
std::optional<std::chrono::system_clock::time_point> timeOfEntryName(std::string_view fileName);

// A new random 128-bit key as 32 lowercase hex digits.
std::string newIdempotencyKey();

// The current time as an entry's keptAt shows it (the tool takes it right after reading the event).
std::string keptAtNow();

// The entry of a run in progress, written ahead: in the spool under its own name before the
// run sends anything, and locked (flock, exclusive) by the run until it ends, so that no flush
// and no other run sends it meanwhile. The run then removes it (the event was taken or refused
// for good) or makes it durable and leaves it (kept). Killed, the run leaves it complete, its
// lock dropped by the kernel: whoever comes next sends it, with its key.
class HeldEntry {
 public:
  // Writes `entry` into `dir` (created as keepEntry creates it, refused as keepEntry refuses
  // it): a temporary file written whole and locked, then renamed into place. Nothing is synced:
  // a process killed does not lose the page cache, and a delivered event never needs it.
  static Result<HeldEntry> writeAhead(const std::string& dir, const Entry& entry);

  HeldEntry(HeldEntry&&) = default;
  HeldEntry& operator=(HeldEntry&&) = default;

  const std::string& name() const { return name_; }
  // The path as the tool prints it: the folder as given, "/", the name.
  const std::string& path() const { return path_; }
  // The descriptors of the file (which holds the lock) and of the spool, for a caller that
  // must make the entry durable where it cannot call makeDurable (it holds no lock of its own).
  int fileFd() const { return file_.get(); }
  int spoolFd() const { return spool_.get(); }

  // The file and then the directory synced: the entry outlives a power cut.
  Status makeDurable();
  // Removes the entry (not synced: a removal lost to a power cut sends the event once more,
  // with its key) and lets its lock go.
  Status remove();

 private:
  HeldEntry(std::string dir, std::string name, Fd spool, Fd file);

  std::string dir_;
  std::string name_;
  std::string path_;
  Fd spool_;
  Fd file_;
};

// The steps of keepEntry and HeldEntry, in order, as the test hook sees them. keepEntry:
// TempCreated, HalfWritten, Written, Synced, Renamed; the syncs between them (the temporary file
// before Synced, the directory after Renamed) are seen by the sync hook (spool/files.h).
// HeldEntry: TempCreated, HalfWritten, Written, Locked, Renamed, and makeDurable's syncs (the
// entry, the directory) followed by Durable.
enum class KeepStep {
  TempCreated,   // the temporary file exists, nothing written yet
  HalfWritten,   // the first half of the content is written
  Written,       // the whole content is written, not yet synced
  Synced,        // the temporary file is synced, not yet renamed
  Renamed,       // renamed into place, the directory not yet synced
  Locked,        // the written temporary file is locked, not yet renamed
  Durable,       // a held entry's file and directory are synced
};

namespace testing {
// Called at each step of keepEntry and HeldEntry; a failing Status is taken as a failure of that step. A test
// can end the process inside it to show what a crash at that moment leaves. Empty: no hook.
void setKeepHook(std::function<Status(KeepStep)> hook);
}  // namespace testing

}  // namespace quillo::spool
