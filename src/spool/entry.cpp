#include "spool/entry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/fd.h"
#include "base/filepath.h"
#include "base/random.h"
#include "base/reader.h"
#include "base/system_error.h"
#include "base/text.h"
#include "base/write_all.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"
#include "spool/files.h"

namespace quillo::spool {
namespace {

constexpr std::string_view kEntrySuffix = ".json";

std::function<Status(KeepStep)>& keepHook() {
  static std::function<Status(KeepStep)> hook;
  return hook;
}

Status step(KeepStep reached) {
  if (keepHook()) return keepHook()(reached);
  return {};
}

// Random bytes as lowercase hex digits, distinct even when the kernel gives none: a name or
// key is never a reason to lose the event.
std::string randomHex(std::size_t bytes) { return random::hex(bytes, random::WithoutRandomness::UseClock); }

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return text::isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// "2026-12-15T16:01:02.123456789Z" as a file name's time: "20261215T160102.123456789Z".
std::string nameTime(std::string_view keptAt) {
  std::string out;
  for (char c : keptAt) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

// The path of the file `name` in the spool `dir` as the tool prints it: the folder exactly as
// given, then "/" (so "/x/spool//name" for a folder given as "/x/spool/").
std::string pathInSpool(std::string_view dir, std::string_view name) {
  return filepath::join(dir, name, filepath::Separator::Always);
}

// "spool <dir>: <what>: <the system's words>", with the kind of the error number.
Error spoolError(const std::string& dir, std::string_view what, Error cause) {
  return wrapError("spool " + dir + ": " + std::string(what), std::move(cause));
}
Error spoolError(const std::string& dir, std::string_view what, int errorNumber) {
  return systemError("spool " + dir + ": " + std::string(what), errorNumber);
}

enum class Renamed { Yes, NameTaken };

// Renames `from` to `to` in the directory `dirFd` unless `to` exists (NameTaken then, and
// `from` stays). Where the file system cannot refuse to replace, a plain rename: the random
// part of the name makes a clash all but impossible. The error is the system's words alone.
Result<Renamed> renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  int result = renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = renameat(dirFd, from.c_str(), dirFd, to.c_str());
  if (result == 0) return Renamed::Yes;
  if (errno == EEXIST) return Renamed::NameTaken;
  return systemError(errno);
}

// Writes the content into a new temporary file in the spool `dir` (open as `dirFd`) and returns
// its name. Without `held`, the file is synced and closed; with it, it is left unsynced, locked
// (flock, exclusive) and open in `*held`. On a failure the temporary file is gone.
Result<std::string> writeTemporary(int dirFd, const std::string& dir, const std::string& baseName,
                                   std::string_view content, Fd* held = nullptr) {
  const std::string name = "." + baseName + ".tmp";
  const std::string path = pathInSpool(dir, name);
  const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return spoolError(dir, "create " + path, errno);
  auto fail = [&](Error error) -> Result<std::string> {
    close(fd);
    unlinkat(dirFd, name.c_str(), 0);
    return error;
  };
  if (Status hooked = step(KeepStep::TempCreated); !hooked) return fail(hooked.takeError());
  // In two halves, so that the test hook can stand between them: a crash in mid-write.
  const std::size_t half = content.size() / 2;
  if (Status written = io::writeAll(fd, content.substr(0, half)); !written) {
    return fail(spoolError(dir, "write " + path, written.takeError()));
  }
  if (Status hooked = step(KeepStep::HalfWritten); !hooked) return fail(hooked.takeError());
  if (Status written = io::writeAll(fd, content.substr(half)); !written) {
    return fail(spoolError(dir, "write " + path, written.takeError()));
  }
  if (Status hooked = step(KeepStep::Written); !hooked) return fail(hooked.takeError());
  if (held != nullptr) {
    // Locked before it gets an entry's name: nobody ever finds it under that name unheld
    // while its run lives.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(spoolError(dir, "lock " + path, errno));
    if (Status hooked = step(KeepStep::Locked); !hooked) return fail(hooked.takeError());
    *held = Fd(fd);
    return name;
  }
  if (Status synced = syncDescriptor(fd, path); !synced) {
    return fail(spoolError(dir, "sync " + path, synced.takeError()));
  }
  if (close(fd) != 0) {
    const int e = errno;
    unlinkat(dirFd, name.c_str(), 0);
    return spoolError(dir, "close " + path, e);
  }
  if (Status hooked = step(KeepStep::Synced); !hooked) {
    unlinkat(dirFd, name.c_str(), 0);
    return hooked.takeError();
  }
  return name;
}

// The file name of an entry kept now: its time, group and process, and a random part drawn
// anew for each try.
std::string entryStem(const Entry& entry) {
  return nameTime(entry.keptAt) + "-g" + groupDigest(destinationOf(entry)) + "-" + std::to_string(getpid()) + "-";
}

// Puts `entry` into the spool `dir` (open as `spoolFd`) under a new name; with `held`, unsynced
// and locked as writeTemporary leaves it. An empty keptAt is the time of keeping. Returns the
// name.
Result<std::string> placeEntry(int spoolFd, const std::string& dir, const Entry& entry, Fd* held) {
  if (entry.keptAt.empty()) {
    Entry stamped = entry;
    stamped.keptAt = keptAtNow();
    return placeEntry(spoolFd, dir, stamped, held);
  }
  const std::string content = encodeEntry(entry);
  const std::string stem = entryStem(entry);
  for (;;) {
    const std::string baseName = stem + randomHex(4) + std::string(kEntrySuffix);
    Result<std::string> temporary = writeTemporary(spoolFd, dir, baseName, content, held);
    if (!temporary) return temporary.takeError();
    Result<Renamed> renamed = renameNoReplace(spoolFd, *temporary, baseName);
    if (!renamed || renamed.value() == Renamed::NameTaken) {
      unlinkat(spoolFd, temporary->c_str(), 0);
      if (held != nullptr) held->reset();
      if (!renamed) return spoolError(dir, "rename " + pathInSpool(dir, *temporary), renamed.takeError());
      continue;  // another entry took this name: draw another
    }
    return baseName;
  }
}

// Hands out the text in two pieces: all but its closing brace, then the rest. The JSON reader
// asks for more only while its value is open, so the second piece is asked for only when the
// value ends at the text's own last brace: anything after an earlier end is caught that way.
class TwoPieceReader final : public Reader {
 public:
  TwoPieceReader(std::string_view text, std::size_t split) : text_(text), split_(split) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t limit = at_ < split_ ? split_ : text_.size();
    const std::size_t n = std::min(size, limit - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool readPastSplit() const { return at_ > split_; }

 private:
  std::string_view text_;
  std::size_t split_;
  std::size_t at_ = 0;
};

Error invalid(std::string_view why) { return Error(ErrorKind::Syntax, "not a spool entry: " + std::string(why)); }

// The JSON reader's failure as the reason the text is no entry, kept as the cause.
Error invalid(Error cause) {
  std::string text = "not a spool entry: " + cause.text;
  return Error(ErrorKind::Syntax, std::move(text), std::move(cause));
}

const json::Value* member(const json::Map& map, std::string_view key) {
  const json::Member* found = map.find(key);
  return found != nullptr ? &found->second : nullptr;
}

Result<std::string> stringMember(const json::Map& map, std::string_view key) {
  const json::Value* value = member(map, key);
  if (value == nullptr || value->kind() != json::Kind::String) return invalid("\"" + std::string(key) + "\" is not a string");
  return std::string(value->asString());
}

}  // namespace

std::string encodeEntry(const Entry& entry) {
  std::string out;
  out.reserve(entry.body.size() + entry.body.size() / 8 + 256);
  auto name = [&out](std::string_view key) {
    out += out.empty() ? "{" : ",";
    json::appendString(out, key);
    out += ':';
  };
  // Members in ascending order of their names, as the event writer orders them.
  name("auth");
  json::appendString(out, entry.token ? "token" : "password");
  name("body");
  json::appendString(out, entry.body);
  name("idempotency_key");
  json::appendString(out, entry.idempotencyKey);
  name("kept_at");
  json::appendString(out, entry.keptAt);
  name("server");
  json::appendString(out, entry.server);
  if (entry.token) {
    name("token_script");
    json::appendString(out, entry.tokenScript);
  }
  name("user");
  json::appendString(out, entry.user);
  name("verify");
  out += entry.verify ? "true" : "false";
  name("version");
  out += "1}\n";
  return out;
}

Result<Entry> decodeEntry(std::string_view text) {
  const std::string_view trimmed = text::trimBlanks(text, " \t\r\n");
  if (trimmed.empty() || trimmed.back() != '}') return invalid("not one JSON object");
  TwoPieceReader reader(trimmed, trimmed.size() - 1);
  Result<json::Event> decoded = json::decodeEvent(reader);
  if (!decoded) return invalid(decoded.takeError());
  if (!reader.readPastSplit() || !decoded->has_value()) return invalid("not one JSON object");
  const json::Map& map = decoded->value();

  const json::Value* version = member(map, "version");
  const bool versionOne = version != nullptr && ((version->kind() == json::Kind::Double && version->asDouble() == 1) ||
                                                 (version->kind() == json::Kind::Int && version->asInt() == 1));
  if (!versionOne) return invalid("\"version\" is not 1");

  Entry entry;
  Result<std::string> auth = stringMember(map, "auth");
  if (!auth) return auth.takeError();
  if (*auth != "password" && *auth != "token") return invalid("\"auth\" is neither \"password\" nor \"token\"");
  entry.token = *auth == "token";
  for (auto [key, field] : {std::pair{"body", &entry.body}, {"idempotency_key", &entry.idempotencyKey},
                            {"kept_at", &entry.keptAt}, {"server", &entry.server}, {"user", &entry.user}}) {
    Result<std::string> value = stringMember(map, key);
    if (!value) return value.takeError();
    *field = std::move(value).value();
  }
  if (entry.token) {
    Result<std::string> script = stringMember(map, "token_script");
    if (!script) return script.takeError();
    entry.tokenScript = std::move(script).value();
  }
  const json::Value* verify = member(map, "verify");
  if (verify == nullptr || verify->kind() != json::Kind::Bool) return invalid("\"verify\" is not true or false");
  entry.verify = verify->asBool();

  if (entry.idempotencyKey.size() != 32 || !isLowerHex(entry.idempotencyKey)) {
    return invalid("\"idempotency_key\" is not 32 lowercase hex digits");
  }
  if (entry.server.empty()) return invalid("\"server\" is empty");
  return entry;
}

Result<std::string> keepEntry(const std::string& dir, const Entry& entry) try {
  Result<Fd> dirFd = makeSpoolDirectory(dir);
  if (!dirFd) return dirFd.takeError();
  const int spoolFd = dirFd->get();

  Result<std::string> placed = placeEntry(spoolFd, dir, entry, nullptr);
  if (!placed) return placed.takeError();
  const std::string& baseName = *placed;
  // From here on the entry is in place: a later failure takes it away again, so that a run
  // that reports a failure has kept nothing.
  if (Status hooked = step(KeepStep::Renamed); !hooked) {
    unlinkat(spoolFd, baseName.c_str(), 0);
    return hooked.takeError();
  }
  if (Status synced = syncDescriptor(spoolFd, dir); !synced) {
    unlinkat(spoolFd, baseName.c_str(), 0);
    return spoolError(dir, "sync directory", synced.takeError());
  }
  return pathInSpool(dir, baseName);
} catch (const std::bad_alloc&) {
  return spoolError(dir, "keep event", ENOMEM);
}

HeldEntry::HeldEntry(std::string dir, std::string name, Fd spool, Fd file)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(pathInSpool(dir_, name_)),
      spool_(std::move(spool)),
      file_(std::move(file)) {}

Result<HeldEntry> HeldEntry::writeAhead(const std::string& dir, const Entry& entry) try {
  Result<Fd> spoolFd = makeSpoolDirectory(dir);
  if (!spoolFd) return spoolFd.takeError();
  Fd file;
  Result<std::string> placed = placeEntry(spoolFd->get(), dir, entry, &file);
  if (!placed) return placed.takeError();
  HeldEntry held(dir, std::move(placed).value(), std::move(spoolFd).value(), std::move(file));
  if (Status hooked = step(KeepStep::Renamed); !hooked) {
    (void)held.remove();
    return hooked.takeError();
  }
  return held;
} catch (const std::bad_alloc&) {
  return spoolError(dir, "keep event", ENOMEM);
}

Status HeldEntry::makeDurable() {
  if (Status synced = syncDescriptor(file_.get(), path_); !synced) {
    return spoolError(dir_, "sync " + path_, synced.takeError());
  }
  if (Status synced = syncDescriptor(spool_.get(), dir_); !synced) {
    return spoolError(dir_, "sync directory", synced.takeError());
  }
  return step(KeepStep::Durable);
}

Status HeldEntry::remove() {
  // Removed while still locked: whoever waits for the lock then finds the file gone.
  const int removed = unlinkat(spool_.get(), name_.c_str(), 0);
  const int e = errno;
  file_.reset();
  if (removed != 0) return spoolError(dir_, "remove " + path_, e);
  return {};
}

std::string groupDigest(const Destination& destination) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  const auto add = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ull;
    }
  };
  const auto field = [&add](std::string_view value) {
    add(std::to_string(value.size()));
    add(":");
    add(value);
  };
  field(destination.server);
  field(destination.user);
  field(destination.token ? "token" : "password");
  field(destination.token ? destination.tokenScript : std::string_view());
  field(destination.verify ? "verify" : "no-verify");
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

Destination destinationOf(const Entry& entry) {
  return Destination{entry.server, entry.user, entry.token, entry.token ? entry.tokenScript : std::string(),
                     entry.verify};
}

std::string_view groupOfEntryName(std::string_view fileName) {
  // "<26-character time>-g<16 hex digits>-..."
  constexpr std::size_t kTime = 26;
  constexpr std::size_t kDigits = 16;
  if (fileName.size() < kTime + 3 + kDigits || fileName.substr(kTime, 2) != "-g" ||
      fileName[kTime + 2 + kDigits] != '-') {
    return {};
  }
  const std::string_view digits = fileName.substr(kTime + 2, kDigits);
  return isLowerHex(digits) ? digits : std::string_view();
}

bool isEntryName(std::string_view fileName) {
  return fileName.size() > kEntrySuffix.size() && fileName.front() != '.' && fileName.ends_with(kEntrySuffix) &&
         fileName.find('/') == std::string_view::npos;
}

std::optional<std::chrono::system_clock::time_point> timeOfEntryName(std::string_view fileName) {
  // "YYYYMMDDTHHMMSS.nnnnnnnnnZ", as nameTime writes keptAtNow's text.
  constexpr std::string_view kShape = "ddddddddTdddddd.dddddddddZ";
  if (fileName.size() < kShape.size()) return std::nullopt;
  const std::string_view stamp = fileName.substr(0, kShape.size());
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char want = kShape[i];
    if (want == 'd' ? !text::isDigit(stamp[i]) : stamp[i] != want) return std::nullopt;
  }
  const auto number = [stamp](std::size_t at, std::size_t size) {
    long value = 0;
    for (std::size_t i = at; i < at + size; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  tm utc{};
  utc.tm_year = static_cast<int>(number(0, 4)) - 1900;
  utc.tm_mon = static_cast<int>(number(4, 2)) - 1;
  utc.tm_mday = static_cast<int>(number(6, 2));
  utc.tm_hour = static_cast<int>(number(9, 2));
  utc.tm_min = static_cast<int>(number(11, 2));
  utc.tm_sec = static_cast<int>(number(13, 2));
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59 || utc.tm_sec > 60) {
    return std::nullopt;
  }
  const std::time_t seconds = timegm(&utc);
  return std::chrono::system_clock::from_time_t(seconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(number(16, 9)));
}

std::string newIdempotencyKey() { return randomHex(16); }

std::string keptAtNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(now.tv_nsec));
  return buffer;
}

namespace testing {
void setKeepHook(std::function<Status(KeepStep)> hook) { keepHook() = std::move(hook); }
}  // namespace testing

}  // namespace quillo::spool
