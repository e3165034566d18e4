#include "spool/entry.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spool/files.h"
#include "spool/spool_dir.h"
#include "support/cert_maker.h"

using namespace quillo;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

spool::Entry sampleEntry(bool token) {
  spool::Entry entry;
  entry.server = "http://127.0.0.1:8042/zarn";
  entry.user = "alice";
  entry.token = token;
  entry.tokenScript = token ? "/usr/local/bin/token.pl" : "";
  entry.verify = !token;
  entry.keptAt = "2026-12-15T16:01:02.123456789Z";
  entry.idempotencyKey = "0123456789abcdef0123456789abcdef";
  // Every byte the event writer can put into a text: escapes, HTML-safe forms, non-ASCII.
  entry.body = "{\"a\":\"x\\\"y\\\\z\\n\\u003c\\u0026\\u2028\",\"b\":[1,2.5,null,true],\"c\":\"\xc3\xa9\xe2\x82\xac\"}";
  return entry;
}

void expectSame(const spool::Entry& a, const spool::Entry& b) {
  EXPECT_EQ(a.server, b.server);
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.token, b.token);
  EXPECT_EQ(a.tokenScript, b.tokenScript);
  EXPECT_EQ(a.verify, b.verify);
  EXPECT_EQ(a.keptAt, b.keptAt);
  EXPECT_EQ(a.idempotencyKey, b.idempotencyKey);
  EXPECT_EQ(a.body, b.body);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
  return names;
}

// A temporary folder, removed with its content at the end of the test.
struct TempDir {
  testsupport::TempDir dir;
  fs::path path() const { return dir.path(); }
};

TEST(SpoolEntry, EncodesOneObjectWithItsMembersInOrderAndNoSecret) {
  spool::Entry entry = sampleEntry(true);
  entry.body = "{\"a\":1}";
  EXPECT_EQ(spool::encodeEntry(entry),
            "{\"auth\":\"token\",\"body\":\"{\\\"a\\\":1}\",\"idempotency_key\":\"0123456789abcdef0123456789abcdef\","
            "\"kept_at\":\"2026-12-15T16:01:02.123456789Z\",\"server\":\"http://127.0.0.1:8042/zarn\","
            "\"token_script\":\"/usr/local/bin/token.pl\",\"user\":\"alice\",\"verify\":false,\"version\":1}\n");
  entry = sampleEntry(false);
  entry.body = "null";
  EXPECT_EQ(spool::encodeEntry(entry),
            "{\"auth\":\"password\",\"body\":\"null\",\"idempotency_key\":\"0123456789abcdef0123456789abcdef\","
            "\"kept_at\":\"2026-12-15T16:01:02.123456789Z\",\"server\":\"http://127.0.0.1:8042/zarn\","
            "\"user\":\"alice\",\"verify\":true,\"version\":1}\n");
}

TEST(SpoolEntry, DecodingGivesBackWhatWasEncodedByteForByte) {
  for (bool token : {false, true}) {
    const spool::Entry entry = sampleEntry(token);
    Result<spool::Entry> decoded = spool::decodeEntry(spool::encodeEntry(entry));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    expectSame(*decoded, entry);
  }
}

TEST(SpoolEntry, AnythingButAValidEntryIsAnError) {
  const std::string good = spool::encodeEntry(sampleEntry(true));
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::string> bad{
      "",
      "null",
      "[]",
      good.substr(0, good.size() / 2),     // cut short
      good.substr(0, good.size() - 2),     // all but the closing brace
      good + "{}",                         // a second value after it
      "{\"a\":1} " + good,                 // an object before it
      replaced("\"version\":1", "\"version\":2"),
      replaced("\"version\":1", "\"version\":\"1\""),
      replaced("\"auth\":\"token\"", "\"auth\":\"basic\""),
      replaced("\"token_script\"", "\"script\""),  // a token without its script
      replaced("0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"),
      replaced("0123456789abcdef0123456789abcdef", "0123456789abcdef"),
      replaced("\"verify\":false", "\"verify\":0"),
      replaced("\"server\":\"http://127.0.0.1:8042/zarn\"", "\"server\":\"\""),
      replaced("\"user\":\"alice\"", "\"user\":null"),
      replaced("\"body\":", "\"bodies\":"),
  };
  for (const std::string& text : bad) {
    Result<spool::Entry> decoded = spool::decodeEntry(text);
    EXPECT_FALSE(decoded.ok()) << text;
  }
  // Blanks and a line end around the object are not content.
  EXPECT_TRUE(spool::decodeEntry("  \n" + good + "\n\n").ok());
  // The JSON reader's own failure stays whole as the cause of the entry's.
  Result<spool::Entry> cut = spool::decodeEntry(R"({"version":1,})");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Syntax);
  ASSERT_NE(cut.error().cause, nullptr);
  EXPECT_EQ(cut.error().text, "not a spool entry: " + cut.error().cause->text);
  EXPECT_EQ(cut.error().cause->kind, ErrorKind::Syntax);
}

TEST(SpoolEntry, NamesAndKeys) {
  EXPECT_TRUE(spool::isEntryName("20261215T160102.123456789Z-42-0badcafe.json"));
  for (const char* name : {".20261215T160102.123456789Z-42-0badcafe.json.tmp", ".json", "x.json.tmp", "lock",
                           "rejected", ".lock", "a/b.json"}) {
    EXPECT_FALSE(spool::isEntryName(name)) << name;
  }
  const std::string key = spool::newIdempotencyKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(key, spool::newIdempotencyKey());
  const std::string now = spool::keptAtNow();
  ASSERT_EQ(now.size(), 30u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

// Makes getrandom fail with ENOSYS (and, with `noUrandom`, opening files fail with EACCES) in
// this process from now on, as an old kernel or a sandbox would.
void denyRandomness(bool noUrandom) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, noUrandom ? (SECCOMP_RET_ERRNO | EACCES) : SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(3);
  }
}

TEST(SpoolEntry, KeysWithoutTheKernelsRandomBytesAreStillDistinctAndNeverHang) {
  for (const bool noUrandom : {false, true}) {
    SCOPED_TRACE(noUrandom ? "no getrandom, no /dev/urandom" : "no getrandom");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a key drawn in a loop that never ends is the fault
      denyRandomness(noUrandom);
      std::set<std::string> keys;
      for (int i = 0; i < 1000; ++i) {
        const std::string key = spool::newIdempotencyKey();
        if (key.size() != 32 || key.find_first_not_of("0123456789abcdef") != std::string::npos) _exit(4);
        keys.insert(key);
      }
      _exit(keys.size() == 1000 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(SpoolKeep, WritesOneEntryWithMode0600IntoNewDirectoriesWithMode0700) {
  TempDir temp;
  const fs::path spoolDir = temp.path() / "var" / "spool";
  const spool::Entry entry = sampleEntry(false);
  Result<std::string> kept = spool::keepEntry(spoolDir.string(), entry);
  ASSERT_TRUE(kept.ok()) << kept.error().text;

  EXPECT_EQ(fs::path(*kept).parent_path(), spoolDir);
  const std::string name = fs::path(*kept).filename().string();
  EXPECT_TRUE(spool::isEntryName(name));
  EXPECT_EQ(name.rfind("20261215T160102.123456789Z-g" + spool::groupDigest(spool::destinationOf(entry)) + "-" +
                           std::to_string(getpid()) + "-",
                       0),
            0u)
      << name;
  EXPECT_EQ(spool::groupOfEntryName(name), spool::groupDigest(spool::destinationOf(entry)));
  EXPECT_THAT(namesIn(spoolDir), ::testing::ElementsAre(name));  // no temporary file left

  struct stat info {};
  ASSERT_EQ(stat(kept->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const fs::path& dir : {temp.path() / "var", spoolDir}) {
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(readFile(*kept), spool::encodeEntry(entry));

  // A second entry kept in the same instant gets a name of its own.
  Result<std::string> again = spool::keepEntry(spoolDir.string(), entry);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *kept);
}

TEST(SpoolKeep, AnEmptyTimeIsTheTimeOfKeeping) {
  TempDir temp;
  spool::Entry entry = sampleEntry(true);
  entry.keptAt.clear();
  Result<std::string> kept = spool::keepEntry(temp.path().string(), entry);
  ASSERT_TRUE(kept.ok());
  Result<spool::Entry> decoded = spool::decodeEntry(readFile(*kept));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->keptAt.size(), 30u);
  std::string nameTime;
  for (char c : decoded->keptAt) {
    if (c != '-' && c != ':') nameTime += c;
  }
  EXPECT_EQ(fs::path(*kept).filename().string().rfind(nameTime, 0), 0u);
}

// The path that keepEntry returns, and the tool prints, is the folder exactly as given, then "/"
// and the name: "<dir>//<name>" for a folder given with a "/" at its end.
TEST(SpoolKeep, ThePathIsTheFolderAsGivenThenTheName) {
  TempDir temp;
  const std::string dir = temp.path().string() + "/";
  Result<std::string> kept = spool::keepEntry(dir, sampleEntry(false));
  ASSERT_TRUE(kept.ok()) << kept.error().text;
  EXPECT_EQ(*kept, dir + "/" + fs::path(*kept).filename().string());
}

TEST(SpoolKeep, ASpoolUnderAFileFailsNamingTheSpool) {
  TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  const std::string spoolDir = (temp.path() / "file" / "spool").string();
  Result<std::string> kept = spool::keepEntry(spoolDir, sampleEntry(false));
  ASSERT_FALSE(kept.ok());
  EXPECT_THAT(kept.error().text, HasSubstr("spool " + spoolDir + ": "));
  EXPECT_THAT(kept.error().text, HasSubstr("not a directory"));
  EXPECT_THAT(namesIn(temp.path()), ::testing::ElementsAre("file"));
}

const spool::KeepStep kSteps[] = {spool::KeepStep::TempCreated, spool::KeepStep::HalfWritten, spool::KeepStep::Written,
                                  spool::KeepStep::Synced, spool::KeepStep::Renamed};

TEST(SpoolKeep, AFailureAtAnyStepLeavesNothingBehind) {
  for (spool::KeepStep failing : kSteps) {
    TempDir temp;
    spool::testing::setKeepHook([failing](spool::KeepStep reached) -> Status {
      if (reached == failing) return Error(ErrorKind::System, "injected");
      return {};
    });
    Result<std::string> kept = spool::keepEntry(temp.path().string(), sampleEntry(false));
    spool::testing::setKeepHook(nullptr);
    EXPECT_FALSE(kept.ok()) << static_cast<int>(failing);
    EXPECT_THAT(namesIn(temp.path()), ::testing::IsEmpty()) << static_cast<int>(failing);
  }
}

// The temporary file's path in `dir` while keepEntry runs (its hook called at Synced).
std::string temporaryIn(const fs::path& dir) {
  for (const std::string& name : namesIn(dir)) {
    if (name.front() == '.' && name.ends_with(".tmp")) return (dir / name).string();
  }
  return "";
}

// An entry's name taken between the writing and the renaming is not replaced: another name is
// drawn. A rename that fails otherwise names the spool and the file, and leaves nothing behind.
TEST(SpoolKeep, TheRenameNeverReplacesAndFailsNamingTheFile) {
  TempDir temp;
  std::string blocker;
  int synced = 0;
  spool::testing::setKeepHook([&](spool::KeepStep reached) -> Status {
    if (reached != spool::KeepStep::Synced || synced++ > 0) return {};
    const std::string name = fs::path(temporaryIn(temp.path())).filename().string();
    blocker = name.substr(1, name.size() - 1 - std::string_view(".tmp").size());
    std::ofstream(temp.path() / blocker) << "taken";
    return {};
  });
  Result<std::string> kept = spool::keepEntry(temp.path().string(), sampleEntry(false));
  spool::testing::setKeepHook(nullptr);
  ASSERT_TRUE(kept.ok()) << kept.error().text;
  EXPECT_EQ(synced, 2);
  const std::string name = fs::path(*kept).filename().string();
  EXPECT_NE(name, blocker);
  EXPECT_THAT(namesIn(temp.path()), ::testing::UnorderedElementsAre(blocker, name));
  EXPECT_EQ(readFile(temp.path() / blocker), "taken");
  EXPECT_EQ(readFile(*kept), spool::encodeEntry(sampleEntry(false)));

  TempDir other;
  std::string temporary;
  spool::testing::setKeepHook([&](spool::KeepStep reached) -> Status {
    if (reached == spool::KeepStep::Synced) {
      temporary = temporaryIn(other.path());
      fs::remove(temporary);
    }
    return {};
  });
  Result<std::string> failed = spool::keepEntry(other.path().string(), sampleEntry(false));
  spool::testing::setKeepHook(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text,
            "spool " + other.path().string() + ": rename " + temporary + ": no such file or directory");
  EXPECT_EQ(failed.error().kind, ErrorKind::System);
  EXPECT_THAT(namesIn(other.path()), ::testing::IsEmpty());
}

// A process killed at any step of keeping leaves either no entry or a complete one: a
// temporary file may stay, but no reader takes it for an entry.
TEST(SpoolKeep, AKillAtAnyStepLeavesNoPartialEntry) {
  for (spool::KeepStep killedAt : kSteps) {
    TempDir temp;
    const spool::Entry entry = sampleEntry(true);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      spool::testing::setKeepHook([killedAt](spool::KeepStep reached) -> Status {
        if (reached == killedAt) raise(SIGKILL);
        return {};
      });
      (void)spool::keepEntry(temp.path().string(), entry);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(killedAt);

    std::vector<std::string> entries;
    for (const std::string& name : namesIn(temp.path())) {
      if (spool::isEntryName(name)) entries.push_back(name);
    }
    if (killedAt == spool::KeepStep::Renamed) {
      ASSERT_EQ(entries.size(), 1u);
      Result<spool::Entry> decoded = spool::decodeEntry(readFile(temp.path() / entries[0]));
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      expectSame(*decoded, entry);
    } else {
      EXPECT_THAT(entries, ::testing::IsEmpty()) << static_cast<int>(killedAt);
    }
  }
}

// Each step of keeping and each fsync, in order: the temporary file is synced before it is
// renamed into place, and the directory after the rename.
TEST(SpoolKeep, TheStepsAndTheirSyncsInOrder) {
  TempDir temp;
  std::vector<std::string> steps;
  std::string temporary;
  spool::testing::setKeepHook([&](spool::KeepStep reached) -> Status {
    if (reached == spool::KeepStep::TempCreated) temporary = temporaryIn(temp.path());
    steps.push_back("step " + std::to_string(static_cast<int>(reached)));
    return {};
  });
  spool::testing::setSyncHook([&](const std::string& path) { steps.push_back("sync " + path); });
  Result<std::string> kept = spool::keepEntry(temp.path().string(), sampleEntry(false));
  spool::testing::setKeepHook(nullptr);
  spool::testing::setSyncHook(nullptr);
  ASSERT_TRUE(kept.ok()) << kept.error().text;
  auto stepOf = [](spool::KeepStep step) { return "step " + std::to_string(static_cast<int>(step)); };
  EXPECT_THAT(steps, ::testing::ElementsAre(stepOf(spool::KeepStep::TempCreated), stepOf(spool::KeepStep::HalfWritten),
                                            stepOf(spool::KeepStep::Written), "sync " + temporary,
                                            stepOf(spool::KeepStep::Synced), stepOf(spool::KeepStep::Renamed),
                                            "sync " + temp.path().string()));
}

// An existing spool that another user owns or can write is not written to: whoever can write
// it chooses where a flush sends its secrets. Nothing is kept, and the Error names the spool
// and the fault. A link to a private spool, even one's own, is refused as the flusher refuses it.
TEST(SpoolKeep, ASpoolAnotherUserCouldWriteIsRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    std::string error;  // after "spool <dir>: "
  };
  const uid_t me = ::geteuid();
  const std::vector<Case> cases = {
      {"writable by others", 0777, me, "writable by group or others (mode 0777)"},
      {"writable by the group", 0770, me, "writable by group or others (mode 0770)"},
      {"writable by others, sticky", 01733, me, "writable by group or others (mode 1733)"},
      {"another user's", 0700, 12345, "not owned by this user (owner uid 12345, this user uid " + std::to_string(me) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const fs::path spoolDir = temp.path() / "spool";
    fs::create_directory(spoolDir);
    ASSERT_EQ(::chmod(spoolDir.c_str(), c.mode), 0);
    if (c.owner != me && ::chown(spoolDir.c_str(), c.owner, c.owner) != 0) continue;  // only root gives a folder away
    Result<std::string> kept = spool::keepEntry(spoolDir.string(), sampleEntry(false));
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().text, "spool " + spoolDir.string() + ": " + c.error);
    EXPECT_THAT(namesIn(spoolDir), ::testing::IsEmpty());
  }
  TempDir temp;
  fs::create_directory(temp.path() / "own");
  fs::create_directory_symlink(temp.path() / "own", temp.path() / "link");
  const std::string link = (temp.path() / "link").string();
  Result<std::string> kept = spool::keepEntry(link, sampleEntry(false));
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().text, "spool " + link + ": a symbolic link");
  EXPECT_THAT(namesIn(temp.path() / "own"), ::testing::IsEmpty());
}

// The way to the spool is walked one directory at a time, without following a link: a link
// anywhere on it, a directory another user owns (root's are fine) or one that group or others
// can write without the sticky bit is refused, and nothing is made or written beyond it. The
// tool keeping an entry and the flusher opening the spool refuse it alike, in the same words.
TEST(SpoolKeep, EveryDirectoryOnTheWayIsChecked) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* what;
    std::function<void(const fs::path& on)> plant;  // makes the directory "on" on the way
    std::string refusal;                             // after "spool <spool>: "; empty: kept
  };
  const std::vector<Case> cases = {
      {"a link to a directory of one's own",
       [](const fs::path& on) {
         fs::create_directory(on.parent_path() / "real");
         fs::create_directory_symlink(on.parent_path() / "real", on);
       },
       "{on} is a symbolic link"},
      {"writable by others", [](const fs::path& on) { fs::create_directory(on); ::chmod(on.c_str(), 0777); },
       "{on} is writable by group or others without the sticky bit (mode 0777)"},
      {"writable by the group", [](const fs::path& on) { fs::create_directory(on); ::chmod(on.c_str(), 0770); },
       "{on} is writable by group or others without the sticky bit (mode 0770)"},
      {"writable by others, sticky as /tmp", [](const fs::path& on) { fs::create_directory(on); ::chmod(on.c_str(), 01777); },
       ""},
      {"readable by others", [](const fs::path& on) { fs::create_directory(on); ::chmod(on.c_str(), 0755); }, ""},
      {"another user's",
       [](const fs::path& on) {
         fs::create_directory(on);
         ::chmod(on.c_str(), 0755);
         if (::chown(on.c_str(), 12345, 12345) != 0) fs::remove(on);  // only root gives a folder away
       },
       "{on} is owned by uid 12345, neither root nor this user (uid " + std::to_string(me) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const fs::path on = temp.path() / "on";
    c.plant(on);
    if (!fs::exists(fs::symlink_status(on))) continue;
    const std::string spoolDir = (on / "var" / "spool").string();
    Result<std::string> kept = spool::keepEntry(spoolDir, sampleEntry(false));
    Result<std::optional<spool::SpoolDir>> opened = spool::SpoolDir::open(spoolDir);
    if (c.refusal.empty()) {
      ASSERT_TRUE(kept.ok()) << kept.error().text;
      ASSERT_TRUE(opened.ok()) << opened.error().text;
      EXPECT_TRUE(opened->has_value());
      continue;
    }
    std::string refusal = "spool " + spoolDir + ": " + c.refusal;
    refusal.replace(refusal.find("{on}"), 4, on.string());
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().text, refusal);
    EXPECT_EQ(kept.error().kind, ErrorKind::Configuration);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, refusal);
    EXPECT_FALSE(fs::exists(on / "var"));  // nothing made beyond it
    if (fs::exists(temp.path() / "real")) {
      EXPECT_THAT(namesIn(temp.path() / "real"), ::testing::IsEmpty());
    }
  }
}

// A relative path is walked from the working directory, links refused as on an absolute one.
TEST(SpoolKeep, ARelativePathIsWalkedFromTheWorkingDirectory) {
  TempDir temp;
  fs::create_directory(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "via");
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  Result<std::string> linked = spool::keepEntry("via/spool", sampleEntry(false));
  Result<std::string> kept = spool::keepEntry("real/spool", sampleEntry(false));
  fs::current_path(before);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text, "spool via/spool: via is a symbolic link");
  ASSERT_TRUE(kept.ok()) << kept.error().text;
  EXPECT_EQ(namesIn(temp.path() / "real" / "spool").size(), 1u);
}

}  // namespace

namespace {

// The digest in a name tells groups apart by every field of the destination, and never
// carries a field itself; a name without one (an older entry's) has none.
TEST(SpoolNames, TheGroupDigestNamesTheDestination) {
  const spool::Destination base{"http://127.0.0.1:8042/zarn", "alice", true, "/usr/local/bin/token.pl", true};
  std::set<std::string> digests{spool::groupDigest(base)};
  const std::vector<spool::Destination> others = {
      {"http://127.0.0.1:8043/zarn", "alice", true, "/usr/local/bin/token.pl", true},
      {"http://127.0.0.1:8042/zarn", "alicf", true, "/usr/local/bin/token.pl", true},
      {"http://127.0.0.1:8042/zarn", "alice", false, "", true},
      {"http://127.0.0.1:8042/zarn", "alice", true, "/usr/local/bin/token.sh", true},
      {"http://127.0.0.1:8042/zarn", "alice", true, "/usr/local/bin/token.pl", false},
      // The same bytes split otherwise between two fields.
      {"http://127.0.0.1:8042/zarna", "lice", true, "/usr/local/bin/token.pl", true},
  };
  for (const spool::Destination& other : others) digests.insert(spool::groupDigest(other));
  EXPECT_EQ(digests.size(), others.size() + 1);
  EXPECT_EQ(spool::groupDigest(base), spool::groupDigest(base));
  for (const std::string& digest : digests) {
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  }
  EXPECT_EQ(spool::groupOfEntryName("20261215T160102.123456789Z-g0123456789abcdef-42-0badcafe.json"), "0123456789abcdef");
  for (const char* name : {"20261215T160102.123456789Z-42-0badcafe.json", "20261215T160102.123456789Z-gXYZ-42-0.json",
                           "20261215T160102.123456789Z-g0123456789ABCDEF-42-0badcafe.json", "x.json"}) {
    EXPECT_EQ(spool::groupOfEntryName(name), "") << name;
    EXPECT_EQ(spool::isEntryName(name), true) << name;
  }
}

// Whether another process could take the lock on the file at `path` now.
bool lockedElsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

// Written ahead: complete under its name at once, locked, nothing synced; made durable, the
// file and then the directory synced; removed, gone and its lock with it.
TEST(SpoolHeldEntry, WrittenAheadLockedThenDurableOrRemoved) {
  TempDir temp;
  const std::string dir = (temp.path() / "spool").string();
  std::vector<std::string> steps;
  auto stepOf = [](spool::KeepStep step) { return "step " + std::to_string(static_cast<int>(step)); };
  spool::testing::setKeepHook([&](spool::KeepStep reached) -> Status {
    steps.push_back(stepOf(reached));
    return {};
  });
  spool::testing::setSyncHook([&](const std::string& path) { steps.push_back("sync " + path); });
  Result<spool::HeldEntry> held = spool::HeldEntry::writeAhead(dir, sampleEntry(true));
  ASSERT_TRUE(held.ok()) << held.error().text;
  EXPECT_THAT(steps, ::testing::ElementsAre(stepOf(spool::KeepStep::TempCreated), stepOf(spool::KeepStep::HalfWritten),
                                            stepOf(spool::KeepStep::Written), stepOf(spool::KeepStep::Locked),
                                            stepOf(spool::KeepStep::Renamed)));
  EXPECT_EQ(held->path(), dir + "/" + held->name());
  EXPECT_THAT(namesIn(dir), ::testing::ElementsAre(held->name()));
  EXPECT_EQ(readFile(held->path()), spool::encodeEntry(sampleEntry(true)));
  EXPECT_TRUE(lockedElsewhere(held->path()));

  steps.clear();
  ASSERT_TRUE(held->makeDurable().ok());
  EXPECT_THAT(steps, ::testing::ElementsAre("sync " + held->path(), "sync " + dir, stepOf(spool::KeepStep::Durable)));
  spool::testing::setKeepHook(nullptr);
  spool::testing::setSyncHook(nullptr);
  EXPECT_TRUE(lockedElsewhere(held->path()));
  ASSERT_TRUE(held->remove().ok());
  EXPECT_THAT(namesIn(dir), ::testing::IsEmpty());
}

// A failure at any step of writing ahead leaves nothing behind.
TEST(SpoolHeldEntry, AFailureAtAnyStepLeavesNothingBehind) {
  for (spool::KeepStep failing : {spool::KeepStep::TempCreated, spool::KeepStep::HalfWritten, spool::KeepStep::Written,
                                  spool::KeepStep::Locked, spool::KeepStep::Renamed}) {
    TempDir temp;
    spool::testing::setKeepHook([failing](spool::KeepStep reached) -> Status {
      if (reached == failing) return Error(ErrorKind::System, "injected");
      return {};
    });
    Result<spool::HeldEntry> held = spool::HeldEntry::writeAhead(temp.path().string(), sampleEntry(false));
    spool::testing::setKeepHook(nullptr);
    EXPECT_FALSE(held.ok()) << static_cast<int>(failing);
    EXPECT_THAT(namesIn(temp.path()), ::testing::IsEmpty()) << static_cast<int>(failing);
  }
}

}  // namespace
