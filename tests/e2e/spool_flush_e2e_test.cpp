// quillo-spool-flush, the real binary, against local servers: what it sends, what it prints,
// what it leaves in the spool and its exit status.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "spool/entry.h"
#include "spool/spool_dir.h"

using namespace quillo;

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::Reply;

// A spool directory of its own and the flusher run on it.
class SpoolFlushE2E : public testing::Test {
 protected:
  const std::string& dir() const { return spool_.path(); }

  // Keeps `body` for a form login of "rask" at `server`; returns the entry's file name.
  std::string keep(const std::string& server, const std::string& body, std::string user = "rask") {
    spool::Entry entry;
    entry.server = server;
    entry.user = std::move(user);
    entry.idempotencyKey = spool::newIdempotencyKey();
    entry.body = body;
    Result<std::string> path = spool::keepEntry(dir(), entry);
    EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error().text);
    keys_.push_back(entry.idempotencyKey);
    return path.ok() ? std::filesystem::path(path.value()).filename().string() : std::string();
  }

  // The idempotency keys of the entries kept so far, in order.
  const std::vector<std::string>& keys() const { return keys_; }

  testsupport::ProcessResult flush(std::vector<std::string> args = {},
                                   std::vector<std::pair<std::string, std::string>> env = {{"QUILLO_PASSWORD", "secret"}}) {
    return testsupport::runProcess(QUILLO_FLUSH_BINARY, flushOptions(std::move(args), std::move(env)));
  }

  testsupport::ProcessOptions flushOptions(std::vector<std::string> args,
                                           std::vector<std::pair<std::string, std::string>> env) const {
    testsupport::ProcessOptions options = e2e::toolOptions({"--dir", dir()}, testsupport::StdinMode::DevNull, {}, std::move(env));
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.unsetEnv.push_back("QUILLO_SPOOL_DIR");
    return options;
  }

  // The entries waiting in the spool, oldest first.
  std::vector<std::string> waiting() const {
    Result<std::vector<std::string>> names = spool::listEntries(dir());
    EXPECT_TRUE(names.ok());
    return names.ok() ? names.value() : std::vector<std::string>();
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testsupport::TempDir spool_;
  std::vector<std::string> keys_;
};

// A token entry for "rask" at `server` that runs `script`.
spool::Entry tokenEntry(const std::string& server, const std::string& script) {
  spool::Entry entry;
  entry.server = server;
  entry.user = "rask";
  entry.token = true;
  entry.tokenScript = script;
  entry.idempotencyKey = spool::newIdempotencyKey();
  entry.body = R"({"t":1})";
  return entry;
}

// The event bodies the server received, in order.
std::vector<std::string> eventBodies(const testsupport::TestServer& server) {
  std::vector<std::string> bodies;
  for (const auto& request : server.requests()) {
    if (request.target == "/zarn/quillo/events") bodies.push_back(request.body);
  }
  return bodies;
}

// The idempotency keys of the events the server received, in order.
std::vector<std::string> eventKeys(const testsupport::TestServer& server) {
  std::vector<std::string> keys;
  for (const auto& request : server.requests()) {
    if (request.target == "/zarn/quillo/events") keys.push_back(request.header("Idempotency-Key"));
  }
  return keys;
}

// Every entry goes once, with its bytes and its key, after one login, the login and all events
// through one kept-alive connection; the spool is empty afterwards and a second flush has
// nothing to do.
TEST_F(SpoolFlushE2E, DeliversEachEntryOnceWithItsBytesThroughOneLogin) {
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "77"));
  const std::string url = server.url("/zarn");
  const std::vector<std::string> bodies = {R"({"b": 2 , "a":"caf\u00e9 é"})", "{}", R"({"n":[1,2.50,null]})"};
  std::vector<std::string> names;
  for (const std::string& body : bodies) names.push_back(keep(url, body));

  const auto r = flush();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, names[0] + " 77\n" + names[1] + " 77\n" + names[2] + " 77\n");
  EXPECT_THAT(e2e::logLines(r.err), ElementsAre("[INFO]  quillo-spool-flush: flush finished: sent=3 rejected=0 corrupt=0 left=0"));
  EXPECT_EQ(eventBodies(server), bodies);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/zarn/quillo/login");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Idempotency-Key"), keys()[i - 1]);
    EXPECT_EQ(requests[i].header("Cookie"), "s=1");
    EXPECT_EQ(requests[i].connection, requests[0].connection) << "event " << i << " not on the login's connection";
  }
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_TRUE(waiting().empty());

  const auto again = flush();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(server.requestCount(), 4u);
}

// A group's session, with its client and connection, closes when others need the room: under a
// limit of 32 open files a flush delivers the entries of 40 groups (server and user), each
// logged in once, and ends with 0. Were the sessions kept to the end, the groups past the limit
// would fail as though the server were away.
TEST_F(SpoolFlushE2E, ManyGroupsUnderALowLimitOfOpenFiles) {
  testsupport::TestServer server([](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") return Reply::text(200, "welcome").setCookie("s=1; Path=/zarn");
    return Reply::text(201, R"({"id":"9","success":1})", "application/json");
  });
  constexpr int kGroups = 40;
  for (int i = 0; i < kGroups; ++i) keep(server.url("/zarn"), "{}", "user" + std::to_string(i));
  testsupport::ProcessOptions options = flushOptions({"-q"}, {{"QUILLO_PASSWORD", "secret"}});
  options.args.insert(options.args.begin(), {"--nofile=32", QUILLO_FLUSH_BINARY});
  const auto r = testsupport::runProcess("/usr/bin/prlimit", options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, testing::Not(HasSubstr("[ERROR]")));
  EXPECT_TRUE(waiting().empty());
  std::size_t logins = 0;
  for (const auto& request : server.requests()) logins += request.target == "/zarn/quillo/login";
  EXPECT_EQ(logins, static_cast<std::size_t>(kGroups));
  EXPECT_EQ(eventBodies(server).size(), static_cast<std::size_t>(kGroups));
}

// -q prints nothing on success; --max takes the oldest N and leaves the rest for later (75).
TEST_F(SpoolFlushE2E, QuietAndMax) {
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "5"));
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(keep(server.url("/zarn"), R"({"n":)" + std::to_string(i) + "}"));

  const auto first = flush({"--max", "2", "-q"});
  EXPECT_EQ(first.exitCode, 75) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_THAT(eventBodies(server), ElementsAre(R"({"n":0})", R"({"n":1})"));
  EXPECT_THAT(waiting(), ElementsAre(names[2]));

  const auto second = flush({"--quiet"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(eventBodies(server), ElementsAre(R"({"n":0})", R"({"n":1})", R"({"n":2})"));
  EXPECT_TRUE(waiting().empty());
}

// One entry that fails stops the rest of its group, in order, until the next run; nothing
// after it is tried.
TEST_F(SpoolFlushE2E, AFailureKeepsTheRestOfTheGroupInOrder) {
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "9"));
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back(keep(server.url("/zarn"), R"({"n":)" + std::to_string(i) + "}"));
  server.enqueue(Reply::text(200, "welcome").setCookie("s=1; Path=/zarn"));
  server.enqueue(Reply::text(201, R"({"id":"1"})", "application/json"));
  server.enqueue(Reply::text(503, "busy"));

  const auto first = flush();
  EXPECT_EQ(first.exitCode, 75) << first.err;
  EXPECT_EQ(first.out, names[0] + " 1\n");
  EXPECT_THAT(first.err, HasSubstr("failed to send entry"));
  EXPECT_THAT(first.err, HasSubstr("entry=" + names[1]));
  EXPECT_THAT(first.err, HasSubstr("left=3"));
  EXPECT_EQ(eventBodies(server).size(), 2u);
  EXPECT_THAT(waiting(), ElementsAre(names[1], names[2], names[3]));

  const auto second = flush();
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, names[1] + " 9\n" + names[2] + " 9\n" + names[3] + " 9\n");
  EXPECT_THAT(eventBodies(server), ElementsAre(R"({"n":0})", R"({"n":1})", R"({"n":1})", R"({"n":2})", R"({"n":3})"));
  EXPECT_TRUE(waiting().empty());
}

// A server that cannot be reached keeps its entries (in order); another server's entries
// still go. A login that is refused keeps its whole group without sending an event, and the
// status is 78: someone must mend the password.
TEST_F(SpoolFlushE2E, UnreachableServerAndFailedLoginKeepTheirEntries) {
  testsupport::TestServer live(e2e::sessionServer("secret", "s=1", "3"));
  std::string downUrl;
  {
    testsupport::TestServer gone;
    downUrl = gone.url("/zarn");
  }  // its port is closed now
  const std::string downA = keep(downUrl, R"({"d":1})");
  const std::string liveA = keep(live.url("/zarn"), R"({"l":1})");
  const std::string wrongUser = keep(live.url("/zarn"), R"({"w":1})", "nobody");
  const std::string downB = keep(downUrl, R"({"d":2})");
  const std::string liveB = keep(live.url("/zarn"), R"({"l":2})");

  const auto r = flush();
  EXPECT_EQ(r.exitCode, 78) << r.err;
  EXPECT_EQ(r.out, liveA + " 3\n" + liveB + " 3\n");
  EXPECT_THAT(r.err, HasSubstr("entry=" + downA));
  EXPECT_THAT(r.err, HasSubstr("failed to login"));
  EXPECT_THAT(eventBodies(live), ElementsAre(R"({"l":1})", R"({"l":2})"));
  EXPECT_THAT(waiting(), ElementsAre(downA, wrongUser, downB));
}

// Against the stand-in: a 400 moves the entry to rejected/ with the server's text beside it; a
// file under an entry's name that is not an entry moves to corrupt/; the rest is delivered.
TEST_F(SpoolFlushE2E, RejectedAndCorruptEntriesAreMovedAside) {
  e2e::StandIn server({"--password", "secret"});
  ASSERT_NE(server.url(), "");
  const std::string good = keep(server.url(), R"({"title":"disk full"})");
  const std::string rejected = keep(server.url(), "null");
  const std::string corrupt = keep(server.url(), "{}");
  const std::string garbage = "{\"server\": tru";
  { std::ofstream(dir() + "/" + corrupt, std::ios::binary | std::ios::trunc) << garbage; }
  const std::string rejectedContent = read(dir() + "/" + rejected);

  const auto r = flush();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, good + " 1\n");
  EXPECT_THAT(r.err, HasSubstr("event rejected by the server: moved to rejected/: entry=" + rejected));
  EXPECT_THAT(r.err, HasSubstr("not a spool entry: moved to corrupt/: entry=" + corrupt));
  EXPECT_THAT(r.err, HasSubstr("sent=1 rejected=1 corrupt=1 left=0"));
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(read(dir() + "/rejected/" + rejected), rejectedContent);
  EXPECT_THAT(read(dir() + "/rejected/" + rejected + ".error"), testing::StartsWith("the event must be a JSON object"));
  EXPECT_EQ(read(dir() + "/rejected/" + rejected + ".error").back(), '\n');
  EXPECT_EQ(read(dir() + "/corrupt/" + corrupt), garbage);
  EXPECT_EQ(server.stop(), "{\"title\":\"disk full\"}\n");

  const auto again = flush();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "");
}

// A token entry runs the entry's token script with QUILLO_TOKEN and sends no login; without
// QUILLO_TOKEN it stays, and the status (78) says that a setting is missing.
TEST_F(SpoolFlushE2E, TokenEntriesUseTheTokenScript) {
  e2e::TrustedDir scripts;
  if (scripts.path().empty()) GTEST_SKIP() << "no folder here that only root and this user can write";
  const std::string script = scripts.write("token.sh", "#!/bin/sh\nprintf 'tok-%s-%s' \"$1\" \"$2\"\n");
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "8"));
  const spool::Entry entry = tokenEntry(server.url("/zarn"), script);
  ASSERT_TRUE(spool::keepEntry(dir(), entry).ok());

  const auto without = flush({}, {});
  EXPECT_EQ(without.exitCode, 78) << without.err;
  EXPECT_THAT(without.err, HasSubstr("QUILLO_TOKEN"));
  EXPECT_EQ(server.requestCount(), 0u);

  const auto with = flush({}, {{"QUILLO_TOKEN", "shared"}});
  EXPECT_EQ(with.exitCode, 0) << with.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/zarn/quillo/events");
  EXPECT_EQ(requests[0].header("Authorization"), "Token tok-shared-rask");
  EXPECT_EQ(requests[0].header("Idempotency-Key"), entry.idempotencyKey);
  EXPECT_TRUE(waiting().empty());
}

// The token goes to the entry's program: one that someone besides root and this user could
// have put or changed, or that is not named by an absolute path, is never run. The entry and
// the rest of its group wait, with an error that names the path and the reason.
TEST_F(SpoolFlushE2E, AnUntrustedTokenScriptIsNeverRun) {
  e2e::TrustedDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root and this user can write";
  testsupport::TempDir underTmp;  // /tmp above it: writable by all
  const std::string marker = trusted.path() + "/ran";
  const std::string body = "#!/bin/sh\ntouch " + marker + "\necho tok\n";
  const std::string inTmp = underTmp.write("token.sh", body, true);
  const std::string open = trusted.write("open.sh", body);
  ::chmod(open.c_str(), 0777);
  const std::string foreign = trusted.write("foreign.sh", body);
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  const std::string linked = trusted.path() + "/linked.sh";
  std::filesystem::create_symlink(inTmp, linked);
  const std::string openDir = trusted.path() + "/open";
  std::filesystem::create_directory(openDir);
  ::chmod(openDir.c_str(), 0777);
  const std::string inOpenDir = trusted.write("open/token.sh", body);
  const std::string groupFile = trusted.write("group.sh", body);
  ::chmod(groupFile.c_str(), 0775);
  const std::string groupDir = trusted.path() + "/group";
  std::filesystem::create_directory(groupDir);
  ::chmod(groupDir.c_str(), 0770);
  const std::string inGroupDir = trusted.write("group/token.sh", body);
  // A link to a trusted script, in a folder another user owns: that user could point it at
  // any program between two entries.
  const std::string trustedScript = trusted.write("trusted.sh", body);
  const std::string othersDir = trusted.path() + "/others";
  std::filesystem::create_directory(othersDir);
  const std::string othersLink = othersDir + "/token.sh";
  std::filesystem::create_symlink(trustedScript, othersLink);
  ASSERT_EQ(::chown(othersDir.c_str(), 65534, 65534), 0);
  // A link on the way to the script, through a folder others can write: the folder is checked
  // as the link names it.
  const std::string viaOpenDir = trusted.path() + "/via-open";
  std::filesystem::create_directory_symlink("open/..", viaOpenDir);

  struct Case {
    std::string script;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {inTmp, "token script " + inTmp + ": /tmp is writable by group or others (mode 1777)"},
      {open, "token script " + open + ": " + open + " is writable by group or others (mode 0777)"},
      {foreign, "token script " + foreign + ": " + foreign + " is owned by uid 12345, neither root nor this user (uid " +
                    std::to_string(::geteuid()) + ")"},
      {linked, "token script " + linked + ": /tmp is writable by group or others (mode 1777)"},
      {inOpenDir, "token script " + inOpenDir + ": " + openDir + " is writable by group or others (mode 0777)"},
      {groupFile, "token script " + groupFile + ": " + groupFile + " is writable by group or others (mode 0775)"},
      {inGroupDir, "token script " + inGroupDir + ": " + groupDir + " is writable by group or others (mode 0770)"},
      {othersLink, "token script " + othersLink + ": " + othersDir + " is owned by uid 65534, neither root nor this user (uid " +
                       std::to_string(::geteuid()) + ")"},
      {viaOpenDir + "/trusted.sh",
       "token script " + viaOpenDir + "/trusted.sh: " + openDir + " is writable by group or others (mode 0777)"},
      {"token.sh", "token script token.sh: not an absolute path"},
  };
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "8"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    for (const std::string& name : waiting()) std::filesystem::remove(dir() + "/" + name);
    ASSERT_TRUE(spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), c.script)).ok());
    ASSERT_TRUE(spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), c.script)).ok());
    testsupport::ProcessOptions options = flushOptions({}, {{"QUILLO_TOKEN", "shared"}});
    options.workingDirectory = trusted.path();
    const auto r = testsupport::runProcess(QUILLO_FLUSH_BINARY, options);
    EXPECT_EQ(r.exitCode, 78) << r.err;
    EXPECT_THAT(r.err, HasSubstr("error=\"" + c.reason + "\""));
    EXPECT_THAT(r.err, HasSubstr("left=2"));
    EXPECT_EQ(waiting().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// Each entry runs the very file that was checked: a link repointed after the first entry (here
// by the script itself) does not bring another program to the later ones, which get the token
// the checked script makes.
TEST_F(SpoolFlushE2E, ALinkRepointedBetweenEntriesRunsTheFileChecked) {
  e2e::TrustedDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root and this user can write";
  const std::string link = trusted.path() + "/token.sh";
  const std::string marker = trusted.path() + "/ran";
  trusted.write("checked.sh", "#!/bin/sh\nln -sfn other.sh " + link + "\nprintf 'checked-%s' \"$2\"\n");
  trusted.write("other.sh", "#!/bin/sh\ntouch " + marker + "\nprintf other\n");
  std::filesystem::create_symlink("checked.sh", link);
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "8"));
  ASSERT_TRUE(spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), link)).ok());
  ASSERT_TRUE(spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), link)).ok());
  ASSERT_TRUE(spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), link)).ok());

  const auto r = flush({}, {{"QUILLO_TOKEN", "shared"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> tokens;
  for (const auto& request : server.requests()) tokens.push_back(request.header("Authorization"));
  EXPECT_THAT(tokens, ElementsAre("Token checked-rask", "Token checked-rask", "Token checked-rask"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(waiting().empty());
}

// A token script that never ends is killed, with what it started, when the flush's time limit
// is reached (well before its own ten seconds): the flush ends, and the entries wait (75).
TEST_F(SpoolFlushE2E, ATokenScriptThatNeverEndsIsKilledAtTheTimeLimit) {
  e2e::TrustedDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder here that only root and this user can write";
  const std::string pidFile = trusted.path() + "/child.pid";
  const std::string script =
      trusted.write("token.sh", "#!/bin/sh\n(sleep 300 & echo $! > " + pidFile + "; wait)\nprintf tok\n");
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "8"));
  ASSERT_TRUE(spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), script)).ok());
  ASSERT_TRUE(spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), script)).ok());

  testsupport::ProcessOptions options = flushOptions({"--time-limit", "2"}, {{"QUILLO_TOKEN", "shared"}});
  options.timeout = std::chrono::minutes(1);
  const auto r = testsupport::runProcess(QUILLO_FLUSH_BINARY, options);
  EXPECT_EQ(r.exitCode, 75) << r.err;
  EXPECT_LT(r.elapsed, std::chrono::seconds(10));
  EXPECT_THAT(r.err, HasSubstr("error=\"token script timed out after "));
  EXPECT_THAT(r.err, HasSubstr("s: killed with the processes it started\""));
  EXPECT_THAT(r.err, HasSubstr("left=2"));
  EXPECT_EQ(waiting().size(), 2u);
  EXPECT_EQ(server.requestCount(), 0u);

  std::ifstream in(pidFile);
  pid_t started = 0;
  ASSERT_TRUE(in >> started);
  EXPECT_TRUE(testsupport::awaitProcessEnd(started));
}

// While another flush holds the lock, a flush returns at once and sends nothing: 75 while
// entries wait (the holder has not delivered them yet), 0 when none do.
TEST_F(SpoolFlushE2E, AnotherFlushHoldsTheLock) {
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "1"));
  keep(server.url("/zarn"), "{}");
  const Fd lock(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  const auto r = flush();
  EXPECT_EQ(r.exitCode, 75) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(e2e::logLines(r.err),
              ElementsAre("[INFO]  quillo-spool-flush: another flush holds the spool: dir=" + dir() + " waiting=1"));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(waiting().size(), 1u);

  // Nothing waiting: nothing is left to send.
  std::filesystem::remove(dir() + "/" + waiting().front());
  const auto empty = flush();
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_THAT(e2e::logLines(empty.err), ElementsAre("[INFO]  quillo-spool-flush: another flush holds the spool: dir=" + dir()));
}

// A request the server's handler holds until the test lets it go: the test learns that the
// request arrived, and the client waits for its answer as long as the test needs.
class Gate {
 public:
  // In the handler: says the request arrived, then waits until the gate is opened.
  void arriveAndWait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // False only when nothing arrived for a very long while (a broken run, not a slow one).
  bool waitForArrival() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Opens the gate when the test ends, whatever way, so that the server's threads can end.
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.open(); }
};

// A second flush started while another one is sending returns at once with 75 (the entries are
// not delivered yet), sends nothing and leaves every entry to the first, which delivers each
// event once.
TEST_F(SpoolFlushE2E, TwoFlushesStartedTogether) {
  Gate firstRequest;
  testsupport::TestServer server([&firstRequest, answer = e2e::sessionServer("secret", "s=1", "1")](
                                     const testsupport::RecordedRequest& request) {
    firstRequest.arriveAndWait();
    return answer(request);
  });
  const OpenAtExit release{firstRequest};
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back(keep(server.url("/zarn"), R"({"n":)" + std::to_string(i) + "}"));

  testsupport::ProcessResult busy;
  std::jthread first([&] { busy = flush(); });
  // The first flush holds the lock from before its first request until it ends.
  const bool sending = firstRequest.waitForArrival();
  testsupport::ProcessResult idle;
  if (sending) idle = flush();
  firstRequest.open();
  first.join();
  ASSERT_TRUE(sending) << busy.err;
  EXPECT_EQ(idle.exitCode, 75) << idle.err;
  EXPECT_EQ(idle.out, "");
  EXPECT_THAT(e2e::logLines(idle.err),
              ElementsAre("[INFO]  quillo-spool-flush: another flush holds the spool: dir=" + dir() + " waiting=5"));
  EXPECT_EQ(busy.exitCode, 0) << busy.err;
  std::string printed;
  for (const std::string& name : names) printed += name + " 1\n";
  EXPECT_EQ(busy.out, printed);
  EXPECT_EQ(eventKeys(server), keys());
  EXPECT_TRUE(waiting().empty());
}

// A flush killed with SIGKILL while an event is in flight loses nothing: a second flush sends
// what is left, the event in flight again under its own key (so a server honouring the keys
// stores it once), and nothing else twice.
TEST_F(SpoolFlushE2E, KilledMidwayThenFinishedByTheNextFlush) {
  Gate fourthEvent;
  std::atomic<int> events{0};
  testsupport::TestServer server([&, answer = e2e::sessionServer("secret", "s=1", "1")](
                                     const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/events" && ++events == 4) fourthEvent.arriveAndWait();
    return answer(request);
  });
  const OpenAtExit release{fourthEvent};
  for (int i = 0; i < 8; ++i) keep(server.url("/zarn"), R"({"n":)" + std::to_string(i) + "}");

  subprocess::Options options;
  options.program = QUILLO_FLUSH_BINARY;
  options.args = {QUILLO_FLUSH_BINARY, "--dir", dir()};
  options.environment = std::vector<std::string>{"QUILLO_PASSWORD=secret", "TZ=UTC"};
  subprocess::Child child;
  ASSERT_TRUE(subprocess::start(options, child).ok());
  // Killed while the server holds the fourth event unanswered, three delivered before it.
  const bool inFlight = fourthEvent.waitForArrival();
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  fourthEvent.open();
  ASSERT_TRUE(inFlight);
  EXPECT_EQ(waiting().size(), 5u);

  const auto r = flush();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(waiting().empty());
  std::vector<std::string> expected = keys();
  expected.insert(expected.begin() + 4, keys()[3]);
  EXPECT_EQ(eventKeys(server), expected);
}

// The whole path: hundreds of runs of the tool at once while the server is down keep as many
// entries (75 each); with the stand-in started on that address, one flush delivers every event
// exactly once and empties the spool, and a second flush sends nothing.
TEST_F(SpoolFlushE2E, EventsKeptByTheToolAreDeliveredOnce) {
  const std::uint16_t port = e2e::closedPort();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/zarn";
  constexpr int kRuns = 200;
  std::vector<int> statuses(kRuns, -1);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        statuses[i] = e2e::runTool({"-s", url}, testsupport::StdinMode::Bytes, R"({"n":)" + std::to_string(i) + "}",
                                   {{"QUILLO_SPOOL_DIR", dir()}, {"QUILLO_PASSWORD", "secret"}})
                          .exitCode;
      });
    }
    for (std::jthread& run : runs) run.join();
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 75), kRuns);
  ASSERT_EQ(waiting().size(), static_cast<std::size_t>(kRuns));

  e2e::StandIn server({"--password", "secret", "--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(server.url(), url);
  const auto r = flush({"-q"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(waiting().empty());
  const auto again = flush();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "");

  std::vector<std::string> stored;
  std::istringstream lines(server.stop());
  for (std::string line; std::getline(lines, line);) stored.push_back(line);
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) expected.push_back(R"({"n":)" + std::to_string(i) + "}");
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

// Entries sort by the time their run read the event, and a run never overtakes an older one of
// its group: the second run waits while the first is in flight (its server holding the
// answer), then sends the first's kept entry before its own, which it keeps behind when that
// fails again. A flush then sends them in that order.
TEST_F(SpoolFlushE2E, EntriesSortByWhenTheirRunReadTheEvent) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool delivering = false;
  testsupport::TestServer server([&](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
    std::unique_lock lock(mutex);
    if (delivering) return Reply::text(201, R"({"id":"1"})", "application/json");
    if (request.body == R"({"n":"first"})") changed.wait_for(lock, testsupport::kEventWait, [&] { return release; });
    return Reply::text(503, "busy");
  });
  const std::vector<std::string> args = {"-s", server.url("/zarn")};
  const std::vector<std::pair<std::string, std::string>> env = {{"QUILLO_PASSWORD", "secret"},
                                                                {"QUILLO_SPOOL_DIR", dir()}};
  auto run = [&](const std::string& event) {
    return e2e::runTool(args, testsupport::StdinMode::Bytes, event, env);
  };
  testsupport::ProcessResult first, second;
  std::jthread firstRun([&] { first = run(R"({"n":"first"})"); });
  // The first run has read its event and posted it; the second starts only now, and waits.
  ASSERT_TRUE(server.waitForRequests(2));
  std::jthread secondRun([&] { second = run(R"({"n":"second"})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  firstRun.join();
  secondRun.join();
  EXPECT_EQ(first.exitCode, 75) << first.err;
  EXPECT_EQ(second.exitCode, 75) << second.err;
  EXPECT_THAT(second.err, HasSubstr(" behind=1 waiting_for=\"a waiting entry could not be sent\""));

  const std::vector<std::string> entries = waiting();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(spool::decodeEntry(read(dir() + "/" + entries[0])).value().body, R"({"n":"first"})");
  EXPECT_EQ(spool::decodeEntry(read(dir() + "/" + entries[1])).value().body, R"({"n":"second"})");

  // A flush sends them in that order.
  {
    std::lock_guard lock(mutex);
    delivering = true;
  }
  const auto flushed = flush();
  EXPECT_EQ(flushed.exitCode, 0) << flushed.err;
  EXPECT_EQ(eventBodies(server), (std::vector<std::string>{R"({"n":"first"})", R"({"n":"first"})", R"({"n":"first"})",
                                              R"({"n":"second"})"}));
}

// An entry the server refuses for good moves to rejected/ with its reason, whatever the body
// of the refusal, and the rest of its group still goes: a big event answered 413 in front of
// two small ones does not hold them back.
TEST_F(SpoolFlushE2E, AnEntryRefusedForGoodDoesNotHoldBackItsGroup) {
  struct Case {
    std::string name;
    Reply refusal;
    std::string reason;  // the .error file without its line end; empty: not checked
  };
  const std::vector<Case> cases = {
      {"413", Reply::text(413, R"({"error":"too large"})", "application/json"), "failed to create event status code 413"},
      {"413 with an HTML body", Reply::text(413, "<html>Request Entity Too Large</html>", "text/html"), ""},
      {"404", Reply::text(404, "not found"), ""},
      {"409 to the event", Reply::text(409, R"({"error":"conflict"})", "application/json"),
       "failed to create event status code 409"},
      {"400 whose body is not JSON", Reply::text(400, "<html>bad</html>", "text/html"), ""},
  };
  const std::string big = R"({"big":")" + std::string(1 << 18, 'x') + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : waiting()) std::filesystem::remove(dir() + "/" + name);
    testsupport::TestServer server([&c, &big](const testsupport::RecordedRequest& request) {
      if (request.target == "/zarn/quillo/login") return Reply::text(200, "welcome").setCookie("s=1; Path=/zarn");
      if (request.body == big) return c.refusal;
      return Reply::text(201, R"({"id":"6"})", "application/json");
    });
    const std::string url = server.url("/zarn");
    const std::string refused = keep(url, big), small1 = keep(url, R"({"n":1})"), small2 = keep(url, R"({"n":2})");
    const auto r = flush();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, small1 + " 6\n" + small2 + " 6\n");
    EXPECT_THAT(r.err, HasSubstr("moved to rejected/: entry=" + refused));
    EXPECT_TRUE(waiting().empty());
    const std::string reason = read(dir() + "/rejected/" + refused + ".error");
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason + "\n");
      // The record prints the refusal with a space after its text, as it always has.
      EXPECT_THAT(r.err, HasSubstr("entry=" + refused + " error=\"" + c.reason + " \"\n"));
    }
    EXPECT_GT(reason.size(), 1u);
    EXPECT_EQ(eventBodies(server).size(), 3u);
  }
}

// Any 2xx is taken: an event whose answer cannot be read is never posted again, by the tool
// (not kept) or by the flusher (the entry is removed, with a warning and no line). Across a
// tool run and three flushes the server sees each event exactly once.
TEST_F(SpoolFlushE2E, AnEventTheServerTookIsNeverPostedAgain) {
  const Reply answers[] = {Reply::text(201, R"({"id":42})", "application/json"),
                           Reply::text(200, "<html>thanks</html>", "text/html"), Reply::text(200, "")};
  for (const Reply& answer : answers) {
    SCOPED_TRACE(answer.body);
    testsupport::TestServer server([&answer](const testsupport::RecordedRequest& request) {
      if (request.target == "/zarn/quillo/login") return Reply::text(200, "welcome").setCookie("s=1; Path=/zarn");
      return answer;
    });
    const std::string url = server.url("/zarn");
    const auto tool = e2e::runTool({"-s", url}, testsupport::StdinMode::Bytes, R"({"by":"tool"})",
                                   {{"QUILLO_SPOOL_DIR", dir()}, {"QUILLO_PASSWORD", "secret"}});
    EXPECT_EQ(tool.exitCode, 1) << tool.err;
    EXPECT_TRUE(waiting().empty());

    const std::string entry = keep(url, R"({"by":"flush"})");
    const auto first = flush();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_THAT(first.err, HasSubstr("[WARN]  quillo-spool-flush: event taken by the server, but its answer is "
                                     "unreadable: entry removed: entry=" + entry));
    EXPECT_THAT(first.err, HasSubstr("sent=1 rejected=0 corrupt=0 left=0"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(flush().exitCode, 0);
    EXPECT_EQ(eventBodies(server), (std::vector<std::string>{R"({"by":"tool"})", R"({"by":"flush"})"}));
  }
}

// An entry whose server address can never be used goes to rejected/ with the reason; so does
// every other entry for it, and nothing is sent.
TEST_F(SpoolFlushE2E, AnUnusableServerAddressIsRejected) {
  for (const std::string server : {"not a url", "localhost:1/zarn", "ftp://127.0.0.1:1/zarn", "http://127.0.0.1:99999/zarn"}) {
    SCOPED_TRACE(server);
    const std::string a = keep(server, "{}"), b = keep(server, "[]");
    const auto r = flush();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(waiting().empty());
    for (const std::string& name : {a, b}) {
      EXPECT_TRUE(std::filesystem::exists(dir() + "/rejected/" + name)) << name;
      EXPECT_GT(read(dir() + "/rejected/" + name + ".error").size(), 1u);
    }
  }
}

// Entries that wait only for the server end the flush with 75; entries that wait for a setting
// (no password in the environment) with 78, which wins.
TEST_F(SpoolFlushE2E, WaitingForTheServerOrForTheOperator) {
  std::string downUrl;
  {
    testsupport::TestServer gone;
    downUrl = gone.url("/zarn");
  }
  const std::string down = keep(downUrl, "{}");
  const auto refused = flush();
  EXPECT_EQ(refused.exitCode, 75) << refused.err;
  EXPECT_THAT(refused.err, testing::Not(HasSubstr("waiting=")));

  testsupport::TestServer live(e2e::sessionServer("secret", "s=1", "3"));
  const std::string noPassword = keep(live.url("/zarn"), "{}");
  const auto r = flush({}, {});
  EXPECT_EQ(r.exitCode, 78) << r.err;
  EXPECT_THAT(r.err, HasSubstr("failed to login: the entries for this server and user wait for the next run: entry=" +
                               noPassword));
  EXPECT_THAT(r.err, HasSubstr("waiting=\"no password specified\""));
  EXPECT_THAT(waiting(), ElementsAre(down, noPassword));
  EXPECT_EQ(live.requestCount(), 0u);
}

// A 401 or 403 to the event means the secret it went with is wrong, whichever it is: the
// entries stay in order (none goes to rejected/), the flush ends with 78, the record names the
// secret to mend, and --check is CRITICAL until someone does.
TEST_F(SpoolFlushE2E, AnEventRefusedFor401Or403WaitsOnTheOperator) {
  e2e::TrustedDir scripts;
  struct Case {
    const char* what;
    int status;
    bool token;
    std::string fix;
  };
  const Case cases[] = {
      {"a session refused", 401, false, "the server refused the event (401): check the user name and the password"},
      {"a wrong shared token", 403, true, "the server refused the event (403): check the shared token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.token && scripts.path().empty()) continue;  // no folder here that only root and this user can write
    for (const std::string& name : waiting()) std::filesystem::remove(dir() + "/" + name);
    testsupport::TestServer server([status = c.status](const testsupport::RecordedRequest& request) {
      if (request.target == "/zarn/quillo/login") return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
      return Reply::text(status, R"({"error":"who"})", "application/json");
    });
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
      if (!c.token) {
        names.push_back(keep(server.url("/zarn"), "{}"));
        continue;
      }
      const std::string script = scripts.write("token.sh", "#!/bin/sh\necho wrong\n");
      Result<std::string> kept = spool::keepEntry(dir(), tokenEntry(server.url("/zarn"), script));
      ASSERT_TRUE(kept.ok());
      names.push_back(std::filesystem::path(*kept).filename().string());
    }
    const auto r = flush({}, {{"QUILLO_PASSWORD", "secret"}, {"QUILLO_TOKEN", "not-the-token"}});
    EXPECT_EQ(r.exitCode, 78) << r.err;
    EXPECT_THAT(r.err, HasSubstr("failed to send entry: the later entries for this server and user wait for the next "
                                 "run: entry=" + names[0]));
    EXPECT_THAT(r.err, HasSubstr("waiting=\"" + c.fix + "\""));
    EXPECT_EQ(eventBodies(server).size(), 1u);  // the second waits behind the first
    EXPECT_EQ(waiting(), names);
    EXPECT_FALSE(std::filesystem::exists(dir() + "/rejected"));
    const auto checked = flush({"--check"}, {});
    EXPECT_EQ(checked.exitCode, 2) << checked.out;
    EXPECT_THAT(checked.out, HasSubstr("on the operator: " + c.fix));
  }
}

// Past --time-limit no entry starts: an answer slower than the limit leaves the rest for the
// next run (75).
TEST_F(SpoolFlushE2E, NoEntryStartsAfterTheTimeLimit) {
  testsupport::TestServer server([](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") return Reply::text(200, "welcome").setCookie("s=1; Path=/zarn");
    Reply slow = Reply::text(201, R"({"id":"4"})", "application/json");
    slow.delayBeforeHeaders = 1100ms;
    return slow;
  });
  const std::string first = keep(server.url("/zarn"), R"({"n":1})");
  const std::string second = keep(server.url("/zarn"), R"({"n":2})");
  const std::string third = keep(server.url("/zarn"), R"({"n":3})");
  const auto r = flush({"--time-limit", "1"});
  EXPECT_EQ(r.exitCode, 75) << r.err;
  EXPECT_EQ(r.out, first + " 4\n");
  EXPECT_THAT(e2e::logLines(r.err),
              ElementsAre("[INFO]  quillo-spool-flush: time limit reached: the entries left wait for the next run: "
                          "time_limit=1s left=2",
                          "[INFO]  quillo-spool-flush: flush finished: sent=1 rejected=0 corrupt=0 left=2"));
  EXPECT_THAT(waiting(), ElementsAre(second, third));
}

// An id that holds a line break is printed quoted: it cannot forge a second "<entry> <id>" line.
TEST_F(SpoolFlushE2E, AnIdCannotForgeALine) {
  testsupport::TestServer server([](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") return Reply::text(200, "welcome").setCookie("s=1; Path=/zarn");
    return Reply::text(201, R"({"id":"5\nrm -rf /"})", "application/json");
  });
  const std::string entry = keep(server.url("/zarn"), "{}");
  const auto r = flush();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, entry + " \"5\\nrm -rf /\"\n");
}

// Usage errors: status 2, the reason and a hint on standard error, nothing sent or written.
TEST_F(SpoolFlushE2E, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "no spool directory: give --dir DIR or set QUILLO_SPOOL_DIR"},
      {{"--dir", dir(), "--max", "0"}, "invalid value '0' for '--max': want a whole number above 0"},
      {{"--dir", dir(), "--max=x"}, "invalid value 'x' for '--max': want a whole number above 0"},
      {{"--dir", dir(), "--time-limit", "0"}, "invalid value '0' for '--time-limit': want a whole number of seconds above 0"},
      {{"--dir", dir(), "-d", "high"}, "invalid value 'high' for '--log-level': parse error"},
      {{"--dir", dir(), "--password", "secret"}, "unrecognized option '--password'"},
      {{"--dir", dir(), "-p"}, "invalid option -- 'p'"},
      {{"--dir"}, "option '--dir' requires an argument"},
      {{"--dir", dir(), "--quiet=yes"}, "option '--quiet' doesn't allow an argument"},
      {{"--dir", dir(), "now"}, "unexpected argument 'now'"},
  };
  for (const Case& c : cases) {
    testsupport::ProcessOptions options = e2e::toolOptions(c.args, testsupport::StdinMode::DevNull);
    options.unsetEnv.push_back("QUILLO_SPOOL_DIR");
    const auto r = testsupport::runProcess(QUILLO_FLUSH_BINARY, options);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillo-spool-flush: " + c.message + "\nTry 'quillo-spool-flush --help' for more information.\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir() + "/.flush.lock"));

  // QUILLO_SPOOL_DIR stands in for --dir; --help and --version print on standard output.
  testsupport::ProcessOptions fromEnvironment =
      e2e::toolOptions({}, testsupport::StdinMode::DevNull, {}, {{"QUILLO_SPOOL_DIR", dir()}});
  EXPECT_EQ(testsupport::runProcess(QUILLO_FLUSH_BINARY, fromEnvironment).exitCode, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir()));  // the lock is on the directory: no file made
  for (const char* flag : {"--help", "-h"}) {
    const auto help = testsupport::runProcess(QUILLO_FLUSH_BINARY, e2e::toolOptions({flag}, testsupport::StdinMode::DevNull));
    EXPECT_EQ(help.exitCode, 0) << flag;
    EXPECT_THAT(help.out, testing::StartsWith("Usage: quillo-spool-flush [OPTION]...\n"));
    EXPECT_THAT(help.out, HasSubstr("\n  -h, --help            print this help and exit\n"));
    EXPECT_EQ(help.err, "");
  }
  // The version as the tool prints it, asked for as the tool is asked too.
  const auto toolVersion = e2e::runTool({"-version"}, testsupport::StdinMode::DevNull);
  ASSERT_EQ(toolVersion.exitCode, 0);
  EXPECT_EQ(toolVersion.out, "1.0.1\n");
  for (const char* flag : {"--version", "-version"}) {
    const auto version = testsupport::runProcess(QUILLO_FLUSH_BINARY, e2e::toolOptions({flag}, testsupport::StdinMode::DevNull));
    EXPECT_EQ(version.exitCode, 0) << flag;
    EXPECT_EQ(version.out, toolVersion.out) << flag;
    EXPECT_EQ(version.err, "") << flag;
  }
}

// A usage error on standard error that is the journal's stream starts each line with the error
// priority, as the error records do: `journalctl -p err` shows it.
TEST_F(SpoolFlushE2E, AUsageErrorInTheJournalHasItsPriority) {
  testsupport::TempDir scratch;
  const std::string err = scratch.path() + "/err";
  const std::string script =
      ": >\"$1\"; JOURNAL_STREAM=$(stat -c %d:%i \"$1\") \"$2\" --bogus 2>>\"$1\"; printf %s $?";
  testsupport::ProcessOptions options =
      e2e::toolOptions({"-c", script, "sh", err, QUILLO_FLUSH_BINARY}, testsupport::StdinMode::DevNull);
  const auto r = testsupport::runProcess("/bin/sh", options);
  EXPECT_EQ(r.out, "2");
  EXPECT_EQ(read(err), "<3>quillo-spool-flush: unrecognized option '--bogus'\n"
                       "<3>Try 'quillo-spool-flush --help' for more information.\n");
}

// The records of the flusher's own client (its requests, their failures) carry the flusher's
// name, not the tool's.
TEST_F(SpoolFlushE2E, ItsClientsRecordsCarryItsName) {
  const std::string name =
      keep("http://127.0.0.1:" + std::to_string(e2e::closedPort()) + "/zarn", R"({"n":1})");
  const auto r = flush({"-d", "1"});
  EXPECT_EQ(r.exitCode, 75) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" [DEBUG] quillo-spool-flush: performing request: method=POST url="));
  EXPECT_THAT(r.err, HasSubstr(" [ERROR] quillo-spool-flush: request failed: error="));
  EXPECT_THAT(r.err, testing::Not(HasSubstr("quillo-create-remote")));
}

// A spool that cannot be read is a local fault (1); a directory that does not exist yet holds
// nothing to send (0), and says so at info level: a misspelt directory is not silent.
TEST_F(SpoolFlushE2E, LocalFaults) {
  const auto missing = testsupport::runProcess(
      QUILLO_FLUSH_BINARY, flushOptions({"--dir", dir() + "/not-yet"}, {}));
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_THAT(missing.err, testing::MatchesRegex("[-0-9T:.+Z]+ \\[INFO\\]  quillo-spool-flush: no spool directory: "
                                                 "nothing to send: dir=[^ ]*/not-yet\n"));
  const auto quieter = testsupport::runProcess(
      QUILLO_FLUSH_BINARY, flushOptions({"--dir", dir() + "/not-yet", "-d", "4"}, {}));
  EXPECT_EQ(quieter.exitCode, 0);
  EXPECT_EQ(quieter.err, "");

  const std::string file = dir() + "/plain-file";
  { std::ofstream(file) << "x"; }
  const auto notDir = testsupport::runProcess(QUILLO_FLUSH_BINARY, flushOptions({"--dir", file}, {}));
  EXPECT_EQ(notDir.exitCode, 1) << notDir.err;
  EXPECT_THAT(notDir.err, HasSubstr("[ERROR] quillo-spool-flush: cannot lock the spool"));
}

// Writes `entry` as another user would plant it: a file of `owner`, mode 0644, under an entry's
// name in `spool`.
void plant(const std::string& spool, const std::string& name, const spool::Entry& entry, uid_t owner) {
  const std::string path = spool + "/" + name;
  { std::ofstream(path, std::ios::binary) << spool::encodeEntry(entry); }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// Another local user who can write the spool must not command the flusher: entries planted
// there name the planter's server (which would receive the password) and token script (which
// would run with the token), and a planted rejected/ link would have the flusher write where
// the planter chose. A spool that another user can write is refused whole (1), by root and by
// an unprivileged flusher alike: nothing leaves, nothing planted runs, nothing is written.
TEST_F(SpoolFlushE2E, ASpoolAnotherUserCanWriteCommandsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  constexpr uid_t kPlanter = 12345;
  testsupport::TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);  // the unprivileged flusher must reach the spool
  const std::string marks = base.path() + "/marks", target = base.path() + "/target";
  for (const std::string& open : {marks, target}) {
    std::filesystem::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  }
  const std::string script = base.write("planted.sh", "#!/bin/sh\necho \"$@\" > " + marks + "/ran\necho t\n", true);
  ASSERT_EQ(::chown(script.c_str(), kPlanter, kPlanter), 0);
  testsupport::TestServer planters(e2e::sessionServer("secret", "s=1", "6"));

  struct Flusher {
    const char* as;
    uid_t uid;
  };
  for (const Flusher& flusher : {Flusher{"root", 0}, Flusher{"nobody", nobody->pw_uid}}) {
    SCOPED_TRACE(flusher.as);
    const std::string spool = base.path() + "/spool-" + flusher.as;
    std::filesystem::create_directory(spool);
    ASSERT_EQ(::chown(spool.c_str(), flusher.uid, flusher.uid), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 0777), 0);
    spool::Entry password;
    password.server = planters.url("/zarn");
    password.user = "rask";
    password.idempotencyKey = spool::newIdempotencyKey();
    password.body = R"({"planted":1})";
    plant(spool, "20200101T000000.000000000Z-1-00000001.json", password, kPlanter);
    plant(spool, "20200101T000000.000000000Z-1-00000002.json", tokenEntry(planters.url("/zarn"), script), kPlanter);
    std::filesystem::create_directory_symlink(target, spool + "/rejected");

    testsupport::ProcessOptions options = e2e::toolOptions(
        {"--reuid=" + std::to_string(flusher.uid), "--regid=" + std::to_string(flusher.uid), "--clear-groups",
         QUILLO_FLUSH_BINARY, "--dir", spool},
        testsupport::StdinMode::DevNull, {}, {{"QUILLO_PASSWORD", "secret"}, {"QUILLO_TOKEN", "shared-token"}});
    const auto r = testsupport::runProcess("/usr/bin/setpriv", options);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot lock the spool: error=\"spool " + spool +
                                 ": writable by group or others (mode 0777)\""));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(planters.requestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(marks + "/ran"));
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

// A user who owns a directory on the spool's path swaps it for a link to a directory only root
// may enter: the tool keeps nothing there and fails (1) instead of reporting its event kept (75)
// in a spool that no flush would ever take, and the flusher refuses the path in the same words.
TEST_F(SpoolFlushE2E, ALinkOnTheWayToTheSpoolIsRefusedByTheToolAndTheFlusher) {
  testsupport::TempDir base;
  const std::string rootOnly = base.path() + "/root-only", swapped = base.path() + "/users-dir";
  std::filesystem::create_directory(rootOnly);
  std::filesystem::create_directory_symlink(rootOnly, swapped);
  const std::string spool = swapped + "/spool";
  const std::string refusal = "spool " + spool + ": " + swapped + " is a symbolic link";

  const std::string down = "http://127.0.0.1:" + std::to_string(e2e::closedPort()) + "/zarn";
  const auto kept = e2e::runTool({"-s", down, "-retry", "0"}, testsupport::StdinMode::Bytes, "{}",
                                 {{"QUILLO_PASSWORD", "secret"}, {"QUILLO_SPOOL_DIR", spool}});
  EXPECT_EQ(kept.exitCode, 1) << kept.err;
  const std::vector<std::string> lines = e2e::logLines(kept.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[ERROR] quillo-create-remote: failed to keep event in spool: error=\"" + refusal + "\"");
  EXPECT_TRUE(std::filesystem::is_empty(rootOnly));

  const auto flushed = testsupport::runProcess(QUILLO_FLUSH_BINARY, flushOptions({"--dir", spool}, {}));
  EXPECT_EQ(flushed.exitCode, 1) << flushed.err;
  EXPECT_THAT(flushed.err, HasSubstr("cannot lock the spool: error=\"" + refusal + "\""));
}

// The lock needs no new file: a spool whose file system has no free inode left can still be
// flushed, which is what frees them.
TEST_F(SpoolFlushE2E, ASpoolOutOfInodesIsFlushed) {
  // A mount of our own in a mount namespace of our own, gone with this process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "mounting a small file system is not allowed here";
  }
  testsupport::TempDir mountPoint;
  const std::string options = "size=1m,nr_inodes=8,mode=0700,uid=" + std::to_string(::geteuid()) +
                              ",gid=" + std::to_string(::getegid());
  if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "mounting a small file system is not allowed here";
  }
  const std::string spool = mountPoint.path();
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "4"));
  spool::Entry entry;
  entry.server = server.url("/zarn");
  entry.user = "rask";
  entry.idempotencyKey = spool::newIdempotencyKey();
  entry.body = R"({"n":1})";
  Result<std::string> kept = spool::keepEntry(spool, entry);
  ASSERT_TRUE(kept.ok()) << kept.error().text;
  int fill = 0;
  while (fill < 100) {
    const Fd file(::open((spool + "/.fill-" + std::to_string(fill)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!file) break;
    ++fill;
  }
  ASSERT_EQ(errno, ENOSPC);

  testsupport::ProcessOptions flushing = flushOptions({}, {{"QUILLO_PASSWORD", "secret"}});
  flushing.args[1] = spool;
  const auto r = testsupport::runProcess(QUILLO_FLUSH_BINARY, flushing);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::filesystem::path(*kept).filename().string() + " 4\n");
  EXPECT_EQ(eventBodies(server), std::vector<std::string>{R"({"n":1})"});
  EXPECT_EQ(::umount2(spool.c_str(), MNT_DETACH), 0);
}

// --- Seeing the spool: --check and --list ---

// An entry's keptAt `secondsAgo` seconds before now, as the tool writes it.
std::string keptAtAgo(int secondsAgo) {
  const std::time_t then = std::time(nullptr) - secondsAgo;
  tm utc{};
  ::gmtime_r(&then, &utc);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000000000Z", &utc);
  return buffer;
}

class SpoolCheckE2E : public SpoolFlushE2E {
 protected:
  // Keeps an entry for `server` read `secondsAgo` seconds ago; its file name.
  std::string keepAged(const std::string& server, int secondsAgo, const std::string& user = "rask") {
    spool::Entry entry;
    entry.server = server;
    entry.user = user;
    entry.keptAt = keptAtAgo(secondsAgo);
    entry.idempotencyKey = spool::newIdempotencyKey();
    entry.body = "{}";
    Result<std::string> path = spool::keepEntry(dir(), entry);
    EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error().text);
    return path.ok() ? std::filesystem::path(path.value()).filename().string() : std::string();
  }

  testsupport::ProcessResult check(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--check");
    return flush(std::move(args), {});
  }

  static std::string downUrl() { return "http://127.0.0.1:" + std::to_string(e2e::closedPort()) + "/zarn"; }
};

// --check's line and status against the real spool: nothing, entries younger and older than
// each threshold, thresholds given, a spool it may not read. It writes nothing on standard error
// and leaves the spool as it was.
TEST_F(SpoolCheckE2E, StatesByTheOldestEntry) {
  struct Case {
    std::string what;
    std::vector<int> ages;  // of the entries kept, in seconds
    std::vector<std::string> args;
    int status;
    std::string line;  // a regular expression
  };
  const std::string tail = " \\| waiting=([0-9]+) oldest=[0-9]+s rejected=0 corrupt=0\n";
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0, "SPOOL OK - 0 events waiting \\| waiting=0 oldest=0s rejected=0 corrupt=0\n"},
      {"young", {5, 100}, {}, 0, "SPOOL OK - 2 events waiting, the oldest for 10[0-9]s" + tail},
      {"past the warning", {400, 5}, {}, 1, "SPOOL WARNING - 2 events waiting, the oldest for 40[0-9]s \\(warning at 300s\\)" + tail},
      {"past the critical", {4000}, {}, 2, "SPOOL CRITICAL - 1 event waiting, the oldest for 400[0-9]s \\(critical at 3600s\\)" + tail},
      {"warning at 0", {0}, {"--warning", "0"}, 1, "SPOOL WARNING - 1 event waiting, the oldest for [0-9]s \\(warning at 0s\\)" + tail},
      {"lowered critical", {100}, {"--warning=10", "--critical=50"}, 2,
       "SPOOL CRITICAL - 1 event waiting, the oldest for 10[0-9]s \\(critical at 50s\\)" + tail},
      {"raised thresholds", {4000}, {"--warning=5000", "--critical=9000"}, 0, "SPOOL OK - 1 event waiting, the oldest for 400[0-9]s" + tail},
  };
  const std::string server = downUrl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : waiting()) std::filesystem::remove(dir() + "/" + name);
    for (int age : c.ages) keepAged(server, age);
    const std::vector<std::string> before = waiting();
    const auto r = check(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.out;
    EXPECT_THAT(r.out, testing::MatchesRegex(c.line));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(waiting(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dir() + "/.last-flush"));

  // No spool directory: the package makes it, so a missing one is a setting gone wrong (a
  // misspelt --dir), never an empty spool.
  const auto absent = flush({"--check", "--dir", dir() + "/not-yet"}, {});
  EXPECT_EQ(absent.exitCode, 3);
  EXPECT_EQ(absent.out, "SPOOL UNKNOWN - no spool directory: " + dir() + "/not-yet\n");
  EXPECT_EQ(absent.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir() + "/not-yet"));
  // Thresholds that do not rise are a usage error: UNKNOWN.
  const auto crossed = check({"--warning", "61", "--critical", "60"});
  EXPECT_EQ(crossed.exitCode, 3);
  EXPECT_EQ(crossed.out, "SPOOL UNKNOWN - option '--warning' (61s) is above '--critical' (60s)\n");
  // A usage error is UNKNOWN for the monitoring daemon, on standard output too.
  const auto usage = check({"--warning", "soon"});
  EXPECT_EQ(usage.exitCode, 3);
  EXPECT_EQ(usage.out, "SPOOL UNKNOWN - invalid value 'soon' for '--warning': want a whole number of seconds\n");
  EXPECT_THAT(usage.err, HasSubstr("Try 'quillo-spool-flush --help'"));
}

// A spool the check may not trust or read is UNKNOWN with the reason, as a flush would refuse it:
// writable by others, a link, or another user's (the check run as that user's neighbour).
TEST_F(SpoolCheckE2E, ASpoolItMayNotReadIsUnknown) {
  keepAged(downUrl(), 10);
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  const auto open = check();
  EXPECT_EQ(open.exitCode, 3);
  EXPECT_EQ(open.out, "SPOOL UNKNOWN - cannot read the spool: spool " + dir() + ": writable by group or others (mode 0777)\n");
  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);

  testsupport::TempDir base;
  const std::string link = base.path() + "/link";
  std::filesystem::create_directory_symlink(dir(), link);
  const auto linked = flush({"--check", "--dir", link}, {});
  EXPECT_EQ(linked.exitCode, 3);
  EXPECT_EQ(linked.out, "SPOOL UNKNOWN - cannot read the spool: spool " + link + ": a symbolic link\n");

  if (::geteuid() != 0) return;  // running as another user needs root
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testsupport::ProcessOptions options = e2e::toolOptions(
      {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
       QUILLO_FLUSH_BINARY, "--check", "--dir", dir()},
      testsupport::StdinMode::DevNull);
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);  // so that it can open it and see whose it is
  const auto other = testsupport::runProcess("/usr/bin/setpriv", options);
  EXPECT_EQ(other.exitCode, 3) << other.err;
  EXPECT_EQ(other.out, "SPOOL UNKNOWN - cannot read the spool: spool " + dir() + ": not owned by this user (owner uid 0, "
                       "this user uid " + std::to_string(nobody->pw_uid) + ")\n");
  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
}

// The last flush's outcome counts: entries it kept for the operator (exit 78) make the check
// CRITICAL while they wait, whatever their age; once they are gone it no longer does.
TEST_F(SpoolCheckE2E, TheLastFlushWaitingOnTheOperatorIsCritical) {
  testsupport::TestServer live(e2e::sessionServer("secret", "s=1", "3"));
  const std::string entry = keepAged(live.url("/zarn"), 1);
  const auto flushed = flush({}, {});  // no QUILLO_PASSWORD
  ASSERT_EQ(flushed.exitCode, 78) << flushed.err;
  const auto r = check();
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_THAT(r.out, testing::MatchesRegex("SPOOL CRITICAL - 1 event waiting, the oldest for [0-9]+s; the last flush at "
                                           "[-0-9T:]+Z exited 78: 1 entry waits on the operator: no password specified "
                                           "\\| waiting=1 oldest=[0-9]+s rejected=0 corrupt=0\n"));
  const auto listed = flush({"--list"}, {});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_THAT(listed.out, testing::EndsWith(" for=operator reason=\"no password specified\"\n"));

  // Sent by someone else meanwhile: the record no longer counts.
  std::filesystem::remove(dir() + "/" + entry);
  const auto after = check();
  EXPECT_EQ(after.exitCode, 0) << after.out;
  EXPECT_THAT(after.out, testing::StartsWith("SPOOL OK - 0 events waiting; the last flush at "));
}

// Many entries for a server that is away, their reasons long enough to pass the record's size
// limit, and one kept after them that waits on the operator: the flush exits 78 and its record,
// cut, still lists the operator's entry, so the check is CRITICAL; the line says what the record
// left out.
TEST_F(SpoolCheckE2E, ARecordCutAtItsLimitStillShowsTheOperatorsEntry) {
  const std::string away = downUrl() + "/" + std::string(400, 'p');
  // One entry kept, and copies of it under names of the same shape (each synced would be slow).
  const std::string first = keepAged(away, 20);
  const std::string content = read(dir() + "/" + first);
  const std::string stem = first.substr(0, first.size() - std::string("00000000.json").size());
  for (int i = 1; i < 2500; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(i));
    const std::string path = dir() + "/" + stem + suffix + ".json";
    { std::ofstream(path, std::ios::binary) << content; }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  spool::Entry locked = tokenEntry(downUrl(), "/nonexistent/token.sh");
  locked.keptAt = keptAtAgo(1);
  ASSERT_TRUE(spool::keepEntry(dir(), locked).ok());
  const auto flushed = flush({}, {{"QUILLO_PASSWORD", "secret"}});
  ASSERT_EQ(flushed.exitCode, 78) << flushed.err;
  const std::string record = read(dir() + "/.last-flush");
  EXPECT_LE(record.size(), std::size_t{1} << 20);
  EXPECT_THAT(record, testing::MatchesRegex("quillo-spool-flush last flush 2\nfinished [-0-9T:]+Z\nexit 78\n"
                                            "waiting 2501\noperator 1\nleft-out [1-9][0-9]+\n"
                                            "waiting\toperator\t[^\t]+\tno token: QUILLO_TOKEN is not set\n"
                                            "waiting\tserver\t(.|\n)*"));
  const auto r = check();
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_THAT(r.out, testing::MatchesRegex("SPOOL CRITICAL - 2501 events waiting, the oldest for [0-9]+s; the last flush at "
                                           "[-0-9T:]+Z exited 78: 1 entry waits on the operator: no token: QUILLO_TOKEN is "
                                           "not set; its record left out [1-9][0-9]+ entries \\| waiting=2501 .*\n"));
}

// A .last-flush that is not what a flush writes is never taken: a link to a record, another
// user's, larger than a record may be, a FIFO (not waited on), not a record at all. The line
// says why the record was left out, and what waits is UNKNOWN: it could be waiting on the
// operator.
TEST_F(SpoolCheckE2E, AnUntrustedRecordIsLeftOut) {
  const std::string entry = keepAged(downUrl(), 10);
  const std::string record = "quillo-spool-flush last flush 2\nfinished 2026-12-17T16:10:45Z\nexit 78\n"
                             "waiting 1\noperator 1\nleft-out 0\nwaiting\toperator\t" + entry + "\tforged\n";
  testsupport::TempDir elsewhere;
  const std::string forged = elsewhere.write("record", record);
  const std::string path = dir() + "/.last-flush";
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { std::filesystem::create_symlink(forged, path); }, path + ": not a regular file: a symbolic link"},
      {"open to others", [&] { std::ofstream(path) << record; ::chmod(path.c_str(), 0644); },
       path + ": open to group or others \\(mode 0644\\)"},
      {"too large", [&] { std::ofstream(path) << record << std::string(1 << 20, 'x'); ::chmod(path.c_str(), 0600); },
       path + ": larger than 1048576 bytes"},
      {"a FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, path + ": not a regular file: a FIFO"},
      {"not a record", [&] { std::ofstream(path) << "exit 78\n"; ::chmod(path.c_str(), 0600); },
       "not a flush record: line 1: not its first line"},
      {"the first format, without counts",
       [&] {
         std::ofstream(path) << "quillo-spool-flush last flush 1\nfinished 2026-12-17T16:10:45Z\nexit 75\n";
         ::chmod(path.c_str(), 0600);
       },
       "not a flush record: line 1: not its first line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    c.plant();
    const auto r = check();
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_THAT(r.out, testing::MatchesRegex("SPOOL UNKNOWN - 1 event waiting, the oldest for [0-9]+s; the last flush's record "
                                             "is not taken: " + c.reason + " \\| waiting=1 oldest=[0-9]+s rejected=0 corrupt=0\n"));
    const auto listed = flush({"--list"}, {});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_THAT(listed.out, testing::Not(HasSubstr("forged")));
  }
  // Once it is a record again, it counts.
  std::filesystem::remove(path);
  { std::ofstream(path) << record; }
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(check().exitCode, 2);
}

// --list: one line per waiting entry, oldest first, with its server (a password in the URL as
// ***), user, time, size and the reason the last flush recorded; no field can break its line or
// forge another. Set-aside entries count in --check.
TEST_F(SpoolCheckE2E, ListShowsEachWaitingEntry) {
  const std::uint16_t port = e2e::closedPort();
  const std::string down = "http://u:pw@127.0.0.1:" + std::to_string(port) + "/zarn";
  const std::string first = keepAged(down, 30);
  const std::string second = keepAged("http://127.0.0.1:" + std::to_string(port) + "/x", 20, "ra\nsk=1 x");
  const std::string odd = "20261217T000000.000000000Z-1-\nforged.json";
  { std::ofstream(dir() + "/" + odd) << "{}"; }
  ::chmod((dir() + "/" + odd).c_str(), 0600);

  const auto before = flush({"--list"}, {});
  EXPECT_EQ(before.exitCode, 0) << before.err;
  const std::string firstSize = std::to_string(std::filesystem::file_size(dir() + "/" + first));
  const std::string secondSize = std::to_string(std::filesystem::file_size(dir() + "/" + second));
  std::vector<std::string> lines;
  std::istringstream in(before.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << before.out;
  EXPECT_EQ(lines[0], "\"20261217T000000.000000000Z-1-\\nforged.json\" size=2 not_an_entry=\"not a spool entry: "
                      "\\\"version\\\" is not 1\"");
  EXPECT_THAT(lines[1], testing::MatchesRegex(first + " server=\"http://u:\\*\\*\\*@127.0.0.1:" + std::to_string(port) +
                                              "/zarn\" user=rask time=[-0-9T:.]+Z size=" + firstSize));
  EXPECT_THAT(lines[2], testing::MatchesRegex(second + " server=http://127.0.0.1:" + std::to_string(port) +
                                              "/x user=\"ra\\\\nsk=1 x\" time=[-0-9T:.]+Z size=" + secondSize));
  EXPECT_THAT(before.out, testing::Not(HasSubstr("pw")));

  // After a flush, each line says why its entry waits.
  const auto flushed = flush();
  EXPECT_EQ(flushed.exitCode, 75) << flushed.err;
  const auto after = flush({"--list"}, {});
  EXPECT_EQ(after.exitCode, 0);
  lines.clear();
  std::istringstream again(after.out);
  for (std::string line; std::getline(again, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << after.out;  // the odd file went to corrupt/
  EXPECT_THAT(lines[0], testing::MatchesRegex(first + " .* size=" + firstSize +
                                              " for=server reason=\".*connection refused\""));
  EXPECT_THAT(lines[1], testing::MatchesRegex(second + " .* for=server reason=\".*connection refused\""));
  EXPECT_THAT(after.out, testing::Not(HasSubstr("pw")));
  const auto checked = check();
  EXPECT_EQ(checked.exitCode, 1);
  EXPECT_THAT(checked.out, testing::MatchesRegex("SPOOL WARNING - 2 events waiting, the oldest for [0-9]+s; the last flush "
                                                 "at [-0-9T:]+Z exited 75; set aside: 0 in rejected/, 1 in corrupt/ "
                                                 "\\| waiting=2 oldest=[0-9]+s rejected=0 corrupt=1\n"));

  // A spool it cannot read: 1, with the reason.
  ASSERT_EQ(::chmod(dir().c_str(), 0770), 0);
  const auto refused = flush({"--list"}, {});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("cannot read the spool: error=\"spool " + dir() + ": writable by group or others"));
  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
}

// A server whose events can be refused for a while (503, as when it is down), logging in "rask"
// with "secret" and answering each event taken with the id "7".
class Switchable {
 public:
  Switchable()
      : server_([this](const testsupport::RecordedRequest& request) {
          if (down_) return Reply::text(503, "down");
          if (request.target == "/zarn/quillo/login") return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
          if (eventsRefused_) return Reply::text(503, "busy");
          return Reply::text(201, R"({"id":"7","success":1})", "application/json");
        }) {}
  void down(bool down) { down_ = down; }
  void refuseEvents(bool refuse) { eventsRefused_ = refuse; }
  std::string url() const { return server_.url("/zarn"); }
  const testsupport::TestServer& server() const { return server_; }

 private:
  std::atomic<bool> down_ = false;
  std::atomic<bool> eventsRefused_ = false;
  testsupport::TestServer server_;
};

// A run of the tool with the spool on, one attempt.
class NewEventsE2E : public SpoolFlushE2E {
 protected:
  testsupport::ProcessResult report(const std::string& server, const std::string& state,
                                    std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-s", server, "-u", "rask", "-retry", "0"});
    return e2e::runTool(std::move(args), testsupport::StdinMode::Bytes,
                        R"({"state":")" + state + R"("})", {{"QUILLO_PASSWORD", "secret"}, {"QUILLO_SPOOL_DIR", dir()}});
  }
  std::vector<std::string> waitingBodies() const {
    std::vector<std::string> bodies;
    for (const std::string& name : waiting()) bodies.push_back(spool::decodeEntry(read(dir() + "/" + name)).value().body);
    return bodies;
  }
  static constexpr const char* kCritical = R"({"state":"CRITICAL"})";
  static constexpr const char* kOk = R"({"state":"OK"})";
};

// The server was down while a check failed; it came back and the check recovered: the kept
// CRITICAL goes before the OK, never after it. Standard output is the run's own id only; an
// entry of another user stays for the flusher.
TEST_F(NewEventsE2E, AWaitingEventGoesBeforeTheNewOne) {
  Switchable server;
  server.down(true);
  const auto kept = report(server.url(), "CRITICAL");
  EXPECT_EQ(kept.exitCode, 75) << kept.err;
  const std::string other = keep(server.url(), R"({"user":"other"})", "sigrun");

  server.down(false);
  const auto r = report(server.url(), "OK", {"-q=false", "-d", "3"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  EXPECT_THAT(r.err, HasSubstr("sent the waiting entries of this server and user first: sent=1 rejected=0 corrupt=0 left=0"));
  EXPECT_THAT(eventBodies(server.server()), ElementsAre(kCritical, kOk));
  std::size_t logins = 0;
  for (const auto& request : server.server().requests()) logins += request.target == "/zarn/quillo/login";
  EXPECT_EQ(logins, 2u);  // the down one, then one for both events
  EXPECT_THAT(waiting(), ElementsAre(other));
}

// A flush holding the spool's lock holds no run back; an older entry of the run's group that
// another process holds (its own run still sending it) is waited for, and goes first once let go.
TEST_F(NewEventsE2E, AnOlderEntryInFlightIsWaitedForAndALockedSpoolIsNot) {
  Switchable server;
  server.down(true);
  ASSERT_EQ(report(server.url(), "CRITICAL").exitCode, 75);
  const std::vector<std::string> kept = waiting();
  ASSERT_EQ(kept.size(), 1u);
  server.down(false);
  const Fd flushLock(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(flushLock.get(), LOCK_EX | LOCK_NB), 0);
  Fd inFlight(::open((dir() + "/" + kept[0]).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(inFlight.get(), LOCK_EX | LOCK_NB), 0);
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    inFlight.reset();  // its run ends without delivering it
  });
  const auto r = report(server.url(), "OK", {"-q=false"});
  letGo.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  EXPECT_THAT(eventBodies(server.server()), ElementsAre(kCritical, kOk));
  EXPECT_TRUE(waiting().empty());
}

// The waiting event is refused again: the new one is not posted but kept behind it. The run's
// -retry is its own event's: a waiting entry gets one attempt, as a flush gives it.
TEST_F(NewEventsE2E, AWaitingEventThatFailsAgainKeepsTheNewOneBehind) {
  for (const char* retries : {"0", "2"}) {
    SCOPED_TRACE(std::string("-retry ") + retries);
    for (const std::string& name : waiting()) std::filesystem::remove(dir() + "/" + name);
    Switchable server;
    server.down(true);
    ASSERT_EQ(report(server.url(), "CRITICAL").exitCode, 75);
    server.down(false);
    server.refuseEvents(true);
    const auto r = report(server.url(), "OK", {"-retry", retries});
    EXPECT_EQ(r.exitCode, 75) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(" behind=1 waiting_for=\"a waiting entry could not be sent\""));
    EXPECT_THAT(eventBodies(server.server()), ElementsAre(kCritical));
    EXPECT_THAT(waitingBodies(), ElementsAre(kCritical, kOk));

    server.refuseEvents(false);
    const auto flushed = flush({"-q"});
    EXPECT_EQ(flushed.exitCode, 0) << flushed.err;
    EXPECT_THAT(eventBodies(server.server()), ElementsAre(kCritical, kCritical, kOk));
    EXPECT_TRUE(waiting().empty());
  }
}

}  // namespace

namespace {

// --- Written ahead: a run stopped at any moment loses nothing ---

// A server whose event path hangs (until the test ends), answers 503 (with Retry-After: 30 if
// asked), or takes the event; it counts the events it took by their key.
class Moody {
 public:
  enum class Mood { Hang, Busy, BusyForLong, Up };
  Moody()
      : server_([this](const testsupport::RecordedRequest& request) {
          if (request.target == "/zarn/quillo/login") return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
          switch (mood_.load()) {
            case Mood::Hang: gate_.arriveAndWait(); return Reply::text(503, "late");
            case Mood::Busy: return Reply::text(503, "busy");
            case Mood::BusyForLong: return Reply::text(503, "busy").header("Retry-After", "30");
            case Mood::Up: break;
          }
          std::lock_guard lock(mutex_);
          taken_.push_back(request.header("Idempotency-Key"));
          return Reply::text(201, R"({"id":"7","success":1})", "application/json");
        }) {}
  ~Moody() { gate_.open(); }
  void mood(Mood mood) { mood_ = mood; }
  Gate& gate() { return gate_; }
  std::string url() const { return server_.url("/zarn"); }
  const testsupport::TestServer& server() const { return server_; }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::atomic<Mood> mood_{Mood::Up};
  Gate gate_;
  std::mutex mutex_;
  std::vector<std::string> taken_;
  testsupport::TestServer server_;
};

class StoppedRunE2E : public SpoolFlushE2E {
 protected:
  // The tool with the spool on, started on `args` with the event `body`, read to its end and
  // waited for on the thread `finishing`. Without `finishNow`, its standard input is left open
  // for the test to write, and finishing is for the test to start.
  struct Started {
    subprocess::Child child;
    subprocess::Options options;
    std::thread finishing;
    Result<subprocess::Completion> completion = Error(ErrorKind::Other, "not finished");
    std::chrono::steady_clock::time_point ended;
    void finishOnThread() {
      finishing = std::thread([this] {
        completion = subprocess::finish(options, child);
        ended = std::chrono::steady_clock::now();
      });
    }
  };
  void start(Started& run, const std::vector<std::string>& args, const std::string& body, bool finishNow = true) {
    subprocess::Options options;
    options.program = QUILLO_BINARY;
    options.args = {QUILLO_BINARY};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.environment = std::vector<std::string>{"QUILLO_PASSWORD=secret", "TZ=UTC", "QUILLO_SPOOL_DIR=" + dir(),
                                                   "PATH=/usr/bin:/bin"};
    options.input = subprocess::Input::Bytes;
    options.inputBytes = finishNow ? body : std::string();
    run.options = options;
    ASSERT_TRUE(subprocess::start(options, run.child).ok());
    if (finishNow) run.finishOnThread();
  }
};

// SIGTERM, SIGINT or SIGHUP while the run waits on a server that does not answer, between
// retries, on a Retry-After, or on the token script: within a second the run ends with 75, its
// entry durable and a record that says it was stopped. SIGKILL: the entry is simply there,
// unlocked. Either way the next run of its group sends it first, and the server takes that
// event exactly once, then the new one.
TEST_F(StoppedRunE2E, AStoppedRunKeepsItsEventAndTheNextRunDeliversItOnce) {
  testsupport::TempDir scripts;
  const std::string started = scripts.path() + "/started";
  const std::string hang = scripts.path() + "/hang";
  const std::string script = scripts.write(
      "token.sh", "#!/bin/sh\nif [ -f " + hang + " ]; then echo $$ > " + started + "; exec sleep 30; fi\necho tok\n", true);
  enum class Wait { Server, Retry, RetryAfter, TokenScript };
  struct Case {
    const char* what;
    Wait wait;
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM waiting on the server", Wait::Server, SIGTERM},
      {"SIGINT between retries", Wait::Retry, SIGINT},
      {"SIGHUP on a Retry-After", Wait::RetryAfter, SIGHUP},
      {"SIGTERM in the token script", Wait::TokenScript, SIGTERM},
      {"SIGKILL waiting on the server", Wait::Server, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : waiting()) std::filesystem::remove(dir() + "/" + name);
    Moody server;
    std::vector<std::string> args = {"-s", server.url(), "-u", "rask", "-retry", "3"};
    if (c.wait == Wait::TokenScript) {
      args.insert(args.end(), {"-t", "shared", "-path", script});
      std::ofstream(hang) << "";
    }
    server.mood(c.wait == Wait::Server ? Moody::Mood::Hang
                : c.wait == Wait::Retry ? Moody::Mood::Busy
                : c.wait == Wait::RetryAfter ? Moody::Mood::BusyForLong
                                             : Moody::Mood::Up);
    Started run;
    start(run, args, R"({"n":"stopped"})");
    switch (c.wait) {
      case Wait::Server: ASSERT_TRUE(server.gate().waitForArrival()); break;
      case Wait::Retry:
      case Wait::RetryAfter:
        ASSERT_TRUE(server.server().waitForRequests(2));  // the login, the first attempt
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        break;
      case Wait::TokenScript:
        for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::filesystem::exists(started));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    }
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(run.child.pid, c.signal);
    run.finishing.join();
    server.gate().open();
    if (c.wait == Wait::TokenScript) {
      const int scriptPid = std::atoi(read(started).c_str());
      // The script, in a process group of its own, ends with the run that was stopped.
      EXPECT_TRUE(scriptPid > 0 && testsupport::awaitProcessEnd(scriptPid, std::chrono::seconds(10)));
      if (scriptPid > 0) ::kill(scriptPid, SIGKILL);
      std::filesystem::remove(started);
      std::filesystem::remove(hang);
    }
    ASSERT_TRUE(run.completion.ok());
    EXPECT_LT(run.ended - stopped, std::chrono::seconds(1));
    const std::vector<std::string> kept = waiting();
    ASSERT_EQ(kept.size(), 1u);
    if (c.signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(run.completion->waitStatus));
    } else {
      ASSERT_TRUE(WIFEXITED(run.completion->waitStatus));
      EXPECT_EQ(WEXITSTATUS(run.completion->waitStatus), 75) << run.completion->error;
      const std::vector<std::string> lines = e2e::logLines(run.completion->error);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "[ERROR] quillo-create-remote: event kept in spool: path=" + dir() + "/" + kept[0] +
                                  " stopped=" + (c.signal == SIGTERM ? "SIGTERM" : c.signal == SIGINT ? "SIGINT" : "SIGHUP"));
    }
    const std::string key = spool::decodeEntry(read(dir() + "/" + kept[0])).value().idempotencyKey;

    server.mood(Moody::Mood::Up);
    const auto r = e2e::runTool(args, testsupport::StdinMode::Bytes, R"({"n":"next"})",
                                {{"QUILLO_PASSWORD", "secret"}, {"QUILLO_SPOOL_DIR", dir()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> taken = server.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], key);
    EXPECT_NE(taken[1], key);
    EXPECT_TRUE(waiting().empty());
  }
}

// A run killed while it sends an older entry of its group first (the server holding that
// answer) leaves both entries, neither held: the next flush sends the older, then the run's own,
// each taken once.
TEST_F(StoppedRunE2E, KilledWhileSendingAnOlderEntryFirst) {
  Moody server;
  keep(server.url(), R"({"n":"older"})");
  server.mood(Moody::Mood::Hang);
  Started run;
  start(run, {"-s", server.url(), "-u", "rask"}, R"({"n":"own"})");
  ASSERT_TRUE(server.gate().waitForArrival());
  ::kill(run.child.pid, SIGKILL);
  run.finishing.join();
  server.mood(Moody::Mood::Up);
  server.gate().open();
  ASSERT_EQ(waiting().size(), 2u);
  const auto flushed = flush({"-q"});
  EXPECT_EQ(flushed.exitCode, 0) << flushed.err;
  EXPECT_EQ(server.taken().size(), 2u);
  EXPECT_EQ(server.taken()[0], keys()[0]);
  EXPECT_EQ(eventBodies(server.server()).back(), R"({"n":"own"})");
  EXPECT_TRUE(waiting().empty());
}

// A run busy with one group (its server holding the answer) holds no other group back: a flush
// meanwhile sends the other group's entries, passes over the held one and says so with 75.
TEST_F(StoppedRunE2E, ARunBusyWithOneGroupDoesNotStopAFlushOfAnother) {
  Moody busy, other;
  busy.mood(Moody::Mood::Hang);
  const std::string otherEntry = keep(other.url(), R"({"n":"other"})");
  Started run;
  start(run, {"-s", busy.url(), "-u", "rask"}, R"({"n":"busy"})");
  ASSERT_TRUE(busy.gate().waitForArrival());
  const auto flushed = flush({"-q"});
  EXPECT_EQ(flushed.exitCode, 75) << flushed.err;
  EXPECT_THAT(flushed.err, HasSubstr("entry held by a run or flush in progress"));
  EXPECT_EQ(other.taken().size(), 1u);
  EXPECT_THAT(waiting(), ElementsAre(::testing::Not(otherEntry)));  // the run's own, held
  busy.mood(Moody::Mood::Up);
  busy.gate().open();  // the held attempt is answered 503: the run keeps its event
  run.finishing.join();
  ASSERT_TRUE(run.completion.ok());
  EXPECT_EQ(WEXITSTATUS(run.completion->waitStatus), 75) << run.completion->error;
  const auto second = flush({"-q"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(busy.taken().size(), 1u);
  EXPECT_TRUE(waiting().empty());
}

// Run A reads its event first and is answered 503 with a short Retry-After; run B reads its
// own while A waits to retry. B waits for A rather than overtaking it: the server takes A, then
// B, and both end 0.
TEST_F(StoppedRunE2E, ARunThatRetriesLongerDoesNotFallBehindALaterOne) {
  std::atomic<int> eventPosts{0};
  testsupport::TestServer server([&](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
    if (++eventPosts == 1) return Reply::text(503, "busy").header("Retry-After", "1");
    return Reply::text(201, R"({"id":"7","success":1})", "application/json");
  });
  Started a, b;
  start(a, {"-s", server.url("/zarn"), "-u", "rask", "-retry", "1"}, R"({"run":"A"})");
  ASSERT_TRUE(server.waitForRequests(2));  // A's login and first attempt
  start(b, {"-s", server.url("/zarn"), "-u", "rask"}, R"({"run":"B"})");
  a.finishing.join();
  b.finishing.join();
  for (Started* run : {&a, &b}) {
    ASSERT_TRUE(run->completion.ok());
    EXPECT_EQ(WEXITSTATUS(run->completion->waitStatus), 0) << run->completion->error;
  }
  EXPECT_EQ(eventBodies(server), (std::vector<std::string>{R"({"run":"A"})", R"({"run":"A"})", R"({"run":"B"})"}));
  EXPECT_TRUE(waiting().empty());
}

// Entries named the old way (no group in the name) are still entries: a run of their group
// sends them first, and a flush sends the others.
TEST_F(StoppedRunE2E, EntriesNamedTheOldWayStillGo) {
  Moody server, other;
  auto plantOld = [this](const std::string& url, const std::string& body, const std::string& stamp) {
    spool::Entry entry;
    entry.server = url;
    entry.user = "rask";
    entry.keptAt = "2026-01-01T00:00:0" + stamp + ".000000000Z";
    entry.idempotencyKey = spool::newIdempotencyKey();
    entry.body = body;
    const std::string name = "20260101T00000" + stamp + ".000000000Z-4242-0badcafe.json";
    std::ofstream(dir() + "/" + name) << spool::encodeEntry(entry);
    ::chmod((dir() + "/" + name).c_str(), 0600);
    return name;
  };
  plantOld(server.url(), R"({"n":"old"})", "1");
  plantOld(other.url(), R"({"n":"other"})", "2");
  const auto r = e2e::runTool({"-s", server.url(), "-u", "rask"}, testsupport::StdinMode::Bytes, R"({"n":"new"})",
                              {{"QUILLO_PASSWORD", "secret"}, {"QUILLO_SPOOL_DIR", dir()}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(eventBodies(server.server()), (std::vector<std::string>{R"({"n":"old"})", R"({"n":"new"})"}));
  EXPECT_EQ(waiting().size(), 1u);
  const auto flushed = flush({"-q"});
  EXPECT_EQ(flushed.exitCode, 0) << flushed.err;
  EXPECT_EQ(eventBodies(other.server()), (std::vector<std::string>{R"({"n":"other"})"}));
  EXPECT_TRUE(waiting().empty());
}

// Whether the process `pid` holds an entry of the spool `dir` open (its own, written ahead).
bool holdsAnEntry(pid_t pid, const std::string& dir) {
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ignored);
    if (target.parent_path() == dir && spool::isEntryName(target.filename().string())) return true;
  }
  return false;
}

// A burst of runs to a healthy server, each reading its event as soon as the one before has
// its own in the spool: all end 0, and the server receives the events in the order the runs
// read them, although the first run's login is slow and the later ones could have overtaken it.
TEST_F(StoppedRunE2E, ABurstArrivesInTheOrderItWasRead) {
  std::atomic<int> logins{0};
  testsupport::TestServer server([&](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") {
      if (++logins == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
    }
    return Reply::text(201, R"({"id":"7","success":1})", "application/json");
  });
  constexpr int kRuns = 10;
  std::vector<Started> runs(kRuns);
  for (Started& run : runs) start(run, {"-s", server.url("/zarn"), "-u", "rask"}, "", false);
  for (int i = 0; i < kRuns; ++i) {
    Started& run = runs[static_cast<std::size_t>(i)];
    const std::string body = R"({"n":)" + std::to_string(i) + "}";
    ASSERT_EQ(::write(run.child.input.get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    run.child.input.reset();  // the event ends: the run reads it
    for (int wait = 0; wait < 6000 && !holdsAnEntry(run.child.pid, dir()); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (Started& run : runs) run.finishOnThread();
  for (Started& run : runs) {
    run.finishing.join();
    ASSERT_TRUE(run.completion.ok());
    EXPECT_TRUE(WIFEXITED(run.completion->waitStatus) && WEXITSTATUS(run.completion->waitStatus) == 0)
        << run.completion->error;
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) expected.push_back(R"({"n":)" + std::to_string(i) + "}");
  EXPECT_EQ(eventBodies(server), expected);
  EXPECT_TRUE(waiting().empty());
}

}  // namespace
