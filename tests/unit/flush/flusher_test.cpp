#include "flush/flusher.h"
#include "flush/waiting_first.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/system_error.h"
#include "client/auth/token_script.h"
#include "client/fault.h"
#include "client/http/fault.h"
#include "spool/files.h"
#include "spool/spool_dir.h"
#include "support/cert_maker.h"
#include "support/sanitizer.h"

using namespace quillo;

namespace {

using namespace quillo::flush;
using testing::ElementsAre;

// Sessions that log what they are asked to do. A user named "locked-out" cannot log in; a body
// "fail" fails like an unreachable server, a body "reject" is answered 400.
struct FakeServer {
  std::vector<std::string> sent;    // "<user>:<body>"
  std::vector<std::string> opened;  // "<user>" per session opened
  std::function<void(const std::string& body)> beforeSend;  // runs first in every send
  std::map<std::string, Error> sendFailures;   // by body: how its send fails
  std::map<std::string, Error> loginFailures;  // by user: how the session's opening fails
  int alive = 0;      // sessions made and not yet closed
  int mostAlive = 0;  // the most that were alive at once

  SessionFactory sessions() {
    return [this](const GroupKey& key) -> std::unique_ptr<Session> {
      return std::make_unique<Fake>(*this, key.user, key.verify);
    };
  }

 private:
  class Fake final : public Session {
   public:
    Fake(FakeServer& server, std::string user, bool verify)
        : server_(server), user_(std::move(user)), verify_(verify) {
      server_.mostAlive = std::max(server_.mostAlive, ++server_.alive);
    }
    ~Fake() override { --server_.alive; }
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;
    Status open() override {
      server_.opened.push_back(verify_ ? user_ : user_ + " (not verified)");
      if (user_ == "locked-out") return Error(ErrorKind::Other, "failed with response code 401");
      if (auto failure = server_.loginFailures.find(user_); failure != server_.loginFailures.end()) {
        return failure->second;
      }
      return {};
    }
    Result<eventResponse> send(std::string body, std::string_view) override {
      if (server_.beforeSend) server_.beforeSend(body);
      server_.sent.push_back(user_ + ":" + body);
      if (body == "fail") return Error(ErrorKind::Connection, "connection refused");
      if (body == "reject") return client::error(client::Fault::EventRejected, "no such field");
      if (auto failure = server_.sendFailures.find(body); failure != server_.sendFailures.end()) return failure->second;
      if (body.starts_with("id:")) return eventResponse{body.substr(3), 1, ""};
      return eventResponse{std::to_string(server_.sent.size()), 1, ""};
    }

   private:
    FakeServer& server_;
    std::string user_;
    bool verify_;
  };
};

class FlusherTest : public testing::Test {
 protected:
  static spool::Entry entryOf(const std::string& user, const std::string& body) {
    spool::Entry entry;
    entry.server = "http://127.0.0.1:1/zarn";
    entry.user = user;
    entry.idempotencyKey = spool::newIdempotencyKey();
    entry.body = body;
    return entry;
  }
  std::string keep(const std::string& user, const std::string& body) { return keep(entryOf(user, body)); }
  std::string keep(const spool::Entry& entry) {
    Result<std::string> path = spool::keepEntry(dir_.path(), entry);
    EXPECT_TRUE(path.ok());
    return std::filesystem::path(path.value()).filename().string();
  }

  int flush(FakeServer& server, Options options = {}, SteadyClock clock = std::chrono::steady_clock::now) {
    options.dir = dir_.path();
    options.quiet = true;
    options.logLevel = 6;
    logging::Logger logger("quillo-spool-flush", options.logLevel);
    ProgressDisplay progress(STDERR_FILENO, false);
    Flusher flusher(options, logger, server.sessions(), progress, STDOUT_FILENO, std::move(clock));
    const int status = flusher.run();
    tally_ = flusher.tally();
    return status;
  }

  // What a flush wrote to standard output, to its log and to its progress line.
  struct Written {
    std::string out, log, progress;
  };

  // A flush with `options`, its progress line drawn when `drawProgress`; what it wrote.
  int flushCapturing(FakeServer& server, Options options, bool drawProgress, Written& written) {
    const std::string paths[] = {scratch_.path() + "/out", scratch_.path() + "/log", scratch_.path() + "/progress"};
    int fds[3];
    for (int i = 0; i < 3; ++i) {
      fds[i] = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(fds[i], 0);
    }
    options.dir = dir_.path();
    logging::Logger logger("quillo-spool-flush", options.logLevel, fds[1]);
    ProgressDisplay progress(fds[2], drawProgress);
    Flusher flusher(options, logger, server.sessions(), progress, fds[0]);
    const int status = flusher.run();
    tally_ = flusher.tally();
    for (int fd : fds) ::close(fd);
    written = Written{readFile(paths[0]), readFile(paths[1]), readFile(paths[2])};
    return status;
  }

  // A flush that prints its "<entry> <id>" lines and logs from warnings up; what it wrote.
  int flushPrinted(FakeServer& server, std::string& out, std::string& log) {
    Options options;
    options.logLevel = 4;
    Written written;
    const int status = flushCapturing(server, options, false, written);
    out = written.out;
    log = written.log;
    return status;
  }

  void emptySpool() {
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(item.path());
  }

  // A flush that logs its errors and draws its progress; what it wrote to each.
  int flushWritten(FakeServer& server, std::string& log, std::string& progressText) {
    Options options;
    options.quiet = true;
    options.logLevel = 5;
    Written written;
    const int status = flushCapturing(server, options, true, written);
    log = written.log;
    progressText = written.progress;
    return status;
  }

  // A flush of the spool at `path`, its log written to `log`.
  int flushAt(const std::string& path, FakeServer& server, std::string& log, std::int64_t logLevel = 5) {
    const std::string logPath = scratch_.path() + "/log";
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Options options;
    options.dir = path;
    options.quiet = true;
    options.logLevel = logLevel;
    logging::Logger logger("quillo-spool-flush", options.logLevel, logFd);
    ProgressDisplay progress(STDERR_FILENO, false);
    Flusher flusher(options, logger, server.sessions(), progress, STDOUT_FILENO);
    const int status = flusher.run();
    ::close(logFd);
    log = readFile(logPath);
    return status;
  }

  static std::string readFile(const std::string& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
  }

  std::vector<std::string> waiting() const { return spool::listEntries(dir_.path()).value(); }

  // A flush in a child process (which `prepare` may set up further), ended by SIGALRM should
  // it not finish within ten seconds: its exit status, or -1 when a signal ended it.
  int flushInChild(FakeServer& server, const std::function<void()>& prepare = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      if (prepare) prepare();
      ::_exit(flush(server));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string spoolPath(const std::string& name) const { return dir_.path() + "/" + name; }

  testsupport::TempDir scratch_;  // beside the spool, not in it

  testsupport::TempDir dir_;
  FlushTally tally_;
};

// Oldest first across groups; one session per group, opened once; a failure stops only its
// own group, whose later entries are not tried; a failed login keeps its whole group.
TEST_F(FlusherTest, GroupsKeepTheirOrderAndStopAlone) {
  const std::string a1 = keep("a", "a1"), b1 = keep("b", "b1"), aFail = keep("a", "fail"), b2 = keep("b", "b2"),
                    a3 = keep("a", "a3"), c1 = keep("locked-out", "c1"), bReject = keep("b", "reject"),
                    b3 = keep("b", "b3"), c2 = keep("locked-out", "c2");
  FakeServer server;
  EXPECT_EQ(flush(server), kEntriesRemain);
  EXPECT_THAT(server.sent, ElementsAre("a:a1", "b:b1", "a:fail", "b:b2", "b:reject", "b:b3"));
  EXPECT_THAT(server.opened, ElementsAre("a", "b", "locked-out"));
  EXPECT_THAT(waiting(), ElementsAre(aFail, a3, c1, c2));
  EXPECT_EQ(tally_.sent, 4u);
  EXPECT_EQ(tally_.rejected, 1u);
  EXPECT_EQ(tally_.remaining, 4u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/rejected/" + bReject));
}

// A session holds a client and its kept-alive connection: at most four are open at once, the
// least recently used closing first, and a group that will send nothing more (stopped) closes
// its own. Entries of a group among those of up to three others go through one login; a group
// that comes back after a fifth opens again. So the descriptors of a flush never grow with the
// number of groups.
TEST_F(FlusherTest, AtMostFourSessionsAreOpenAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> users;  // of the entries, oldest first
    std::size_t opened;
  };
  const std::vector<Case> cases = {
      {"ten groups one after another", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 10},
      {"four groups taking turns", {"a", "b", "c", "d", "a", "b", "c", "d", "a"}, 4},
      {"five groups taking turns", {"a", "b", "c", "d", "e", "a", "b"}, 7},
      {"a stopped group frees its place", {"a", "b", "c", "stop", "d", "a"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptySpool();
    for (const std::string& user : c.users) keep(user, user == "stop" ? "fail" : "x");
    FakeServer server;
    flush(server);
    EXPECT_EQ(server.opened.size(), c.opened);
    EXPECT_EQ(server.mostAlive, std::min<int>(4, static_cast<int>(c.opened)));
    EXPECT_EQ(server.alive, 0);  // all closed when the flush ends
    EXPECT_EQ(tally_.sent, c.users.size() - static_cast<std::size_t>(std::count(c.users.begin(), c.users.end(), "stop")));
  }
}

// No descriptor left (for the socket, a pipe, a file) is this machine's fault, not the
// server's: the entry stays, the run stops there with status 1, and nothing after it is tried.
TEST_F(FlusherTest, NoDescriptorLeftIsALocalFault) {
  for (bool atLogin : {false, true}) {
    SCOPED_TRACE(atLogin ? "at the login" : "at the event");
    emptySpool();
    const std::string first = keep("a", "first"), second = keep("b", "id:2");
    FakeServer server;
    const Error noDescriptor = wrapError("POST x giving up after 1 attempt(s)", systemError("socket", EMFILE));
    if (atLogin) {
      server.loginFailures.emplace("a", noDescriptor);
    } else {
      server.sendFailures.emplace("first", noDescriptor);
    }
    std::string log, progress;
    EXPECT_EQ(flushWritten(server, log, progress), kLocalFault);
    EXPECT_THAT(server.sent, atLogin ? std::vector<std::string>{} : std::vector<std::string>{"a:first"});
    EXPECT_THAT(waiting(), ElementsAre(first, second));
    EXPECT_EQ(tally_.remaining, 2u);
    EXPECT_THAT(log, testing::HasSubstr("no descriptor left, the flush stops here: entry=" + first));
    EXPECT_EQ(server.alive, 0);
  }
}

TEST_F(FlusherTest, MaxTakesTheOldest) {
  keep("a", "1");
  keep("a", "2");
  const std::string third = keep("a", "3");
  FakeServer server;
  Options options;
  options.max = 2;
  EXPECT_EQ(flush(server, options), kEntriesRemain);
  EXPECT_THAT(server.sent, ElementsAre("a:1", "a:2"));
  EXPECT_THAT(waiting(), ElementsAre(third));
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_TRUE(waiting().empty());
}

// A spool that fails under the flush is a local fault (1). An entry that cannot be read waits
// and the run goes on; a delivered entry that cannot be removed, or one that cannot be moved
// to rejected/ or corrupt/, stops the run: the entries after it are neither tried nor counted
// as failed twice.
TEST_F(FlusherTest, LocalFaultsInTheSpool) {
  struct Case {
    const char* what;
    const char* middleBody;
    // Sets the spool up to fail; `names` are the three entries, oldest first.
    std::function<void(const std::string& dir, const std::vector<std::string>& names, FakeServer&)> setUp;
    std::vector<std::string> sent;
    std::vector<int> waitingAfter;  // indices into the entries
    FlushTally tally;
    const char* message;
    const char* progressEnd;
  };
  const std::vector<Case> cases = {
      {"a delivered entry that vanished before its removal", "2",
       [](const std::string& dir, const std::vector<std::string>& names, FakeServer& server) {
         server.beforeSend = [dir, names](const std::string& body) {
           if (body == "2") std::filesystem::remove(dir + "/" + names[1]);
         };
       },
       {"a:1", "a:2"}, {2}, {1, 0, 0, 2}, "event delivered but its entry cannot be removed: entry=",
       "sent 1, left 0, failed 2\n"},
      {"a rejected entry with a file in the place of rejected/", "reject",
       [](const std::string& dir, const std::vector<std::string>&, FakeServer&) {
         std::ofstream(dir + "/rejected") << "x";
       },
       {"a:1", "a:reject"}, {1, 2}, {1, 0, 0, 2}, "cannot move a rejected entry to rejected/: entry=",
       "sent 1, left 0, failed 2\n"},
      {"an invalid entry with a file in the place of corrupt/", "2",
       [](const std::string& dir, const std::vector<std::string>& names, FakeServer&) {
         std::ofstream(dir + "/corrupt") << "x";
         std::ofstream(dir + "/" + names[1], std::ios::trunc) << "{}";
       },
       {"a:1"}, {1, 2}, {1, 0, 0, 2}, "cannot move an invalid entry to corrupt/: entry=", "sent 1, left 0, failed 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(item.path());
    const std::vector<std::string> names = {keep("a", "1"), keep("a", c.middleBody), keep("a", "3")};
    FakeServer server;
    c.setUp(dir_.path(), names, server);
    std::string log, progressText;
    EXPECT_EQ(flushWritten(server, log, progressText), kLocalFault);
    EXPECT_EQ(server.sent, c.sent);
    std::vector<std::string> expectedWaiting;
    for (int i : c.waitingAfter) expectedWaiting.push_back(names[static_cast<std::size_t>(i)]);
    EXPECT_EQ(waiting(), expectedWaiting);
    EXPECT_EQ(tally_.sent, c.tally.sent);
    EXPECT_EQ(tally_.rejected, c.tally.rejected);
    EXPECT_EQ(tally_.corrupt, c.tally.corrupt);
    EXPECT_EQ(tally_.remaining, c.tally.remaining);
    EXPECT_THAT(log, testing::HasSubstr(std::string(c.message) + names[1]));
    EXPECT_THAT(progressText, testing::EndsWith(c.progressEnd));
    // Recorded for --check, whatever is left waiting.
    EXPECT_THAT(readFile(spoolPath(".last-flush")), testing::HasSubstr("Z\nexit 1\n"));
  }
}

// An entry removed between the listing and its reading was delivered by whoever held it (its
// run, another flush): it is passed over, no fault.
TEST_F(FlusherTest, AnEntryRemovedSinceTheListingIsPassedOver) {
  const std::vector<std::string> names = {keep("a", "1"), keep("a", "2"), keep("a", "3")};
  FakeServer server;
  server.beforeSend = [this, &names](const std::string& body) {
    if (body == "1") std::filesystem::remove(spoolPath(names[1]));
  };
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_THAT(server.sent, ElementsAre("a:1", "a:3"));
  EXPECT_EQ(tally_.sent, 2u);
  EXPECT_EQ(tally_.remaining, 0u);
  EXPECT_THAT(waiting(), ElementsAre());
}

Error answered(Error failure, int status) { return std::move(failure).aboutAnswer(status); }

// Every row of the delivery rule as the flusher meets it, on the first of three entries of one
// group: taken (removed, no line, a warning), refused for good (rejected/ with its reason, the
// rest of the group still goes), not yet delivered (the group waits, 75), waiting on the
// operator (the group waits, 78). A failed opening acts on the whole group.
TEST_F(FlusherTest, TheDeliveryRuleDecidesWhatBecomesOfAnEntry) {
  enum class Fate { Removed, Rejected, Waits };
  struct Case {
    const char* what;
    std::optional<Error> sendFailure;   // of the first entry
    std::optional<Error> loginFailure;  // of the group's opening
    Fate fate;                          // of the first entry
    int status;
    std::string rejectedReason;  // the .error file's text, without its line end
  };
  const std::string unparsable = "invalid character '<' looking for beginning of value";
  // The client's failures as Session::send and open give them.
  const auto eventAnswered = [](int status) {
    const std::string text = "failed to create event status code " + std::to_string(status);
    return answered(client::error(client::Fault::AnswerStatus, text), status);
  };
  const auto loginAnswered = [](int status) {
    const std::string text = "failed with response code " + std::to_string(status);
    return answered(client::error(client::Fault::LoginRefused, text), status);
  };
  const std::vector<Case> cases = {
      {"a 200 with a number for an id", answered(Error(ErrorKind::Other, "json: cannot unmarshal number"), 200), {},
       Fate::Removed, kNothingLeft, ""},
      {"a 201 cut short", answered(Error(ErrorKind::Connection, "unexpected EOF"), 201), {}, Fate::Removed, kNothingLeft, ""},
      {"a 413", eventAnswered(413), {}, Fate::Rejected, kNothingLeft, "failed to create event status code 413"},
      {"a 400 whose body is not JSON", answered(Error(ErrorKind::Other, unparsable), 400), {}, Fate::Rejected, kNothingLeft,
       unparsable},
      {"a 404 whose body is not JSON", answered(Error(ErrorKind::Other, unparsable), 404), {}, Fate::Rejected, kNothingLeft,
       unparsable},
      {"a 401 to the event", eventAnswered(401), {}, Fate::Waits, kWaitingOnOperator, ""},
      {"a 403 to the event", eventAnswered(403), {}, Fate::Waits, kWaitingOnOperator, ""},
      {"a 402 to the event", eventAnswered(402), {}, Fate::Rejected, kNothingLeft,
       "failed to create event status code 402"},
      {"an unusable scheme", http::error(http::Fault::UnsupportedScheme, "unsupported protocol scheme \"ftp\""), {},
       Fate::Rejected, kNothingLeft, "unsupported protocol scheme \"ftp\""},
      {"a 408", eventAnswered(408), {}, Fate::Waits, kEntriesRemain, ""},
      {"a 503", answered(http::error(http::Fault::UnexpectedStatus, "giving up: unexpected HTTP status 503"), 503), {},
       Fate::Waits, kEntriesRemain, ""},
      {"a 429", answered(http::error(http::Fault::UnexpectedStatus, "giving up after 1 attempt(s)"), 429), {}, Fate::Waits,
       kEntriesRemain, ""},
      {"a refused connection", Error(ErrorKind::Connection, "connection refused"), {}, Fate::Waits, kEntriesRemain, ""},
      {"a failing token script", auth::error(auth::Fault::ProgramFailed, "exit status 3"), {}, Fate::Waits, kEntriesRemain, ""},
      {"a missing token script", Error(ErrorKind::Configuration, "cannot find generate_auth_token.pl in: /x"), {},
       Fate::Waits, kWaitingOnOperator, ""},
      {"a login answered 401", {}, loginAnswered(401), Fate::Waits, kWaitingOnOperator, ""},
      {"a login answered 403", {}, loginAnswered(403), Fate::Waits, kWaitingOnOperator, ""},
      {"a login answered 404", {}, loginAnswered(404), Fate::Waits, kEntriesRemain, ""},
      {"no password", {}, Error(ErrorKind::Configuration, "no password specified"), Fate::Waits, kWaitingOnOperator, ""},
      {"a server that is not a URL", {}, http::error(http::Fault::InvalidUrl, "parse \"not a url\": invalid"), Fate::Rejected,
       kNothingLeft, "parse \"not a url\": invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptySpool();
    const std::vector<std::string> names = {keep("a", "first"), keep("a", "id:2"), keep("b", "id:3"),
                                            keep("a", "id:4")};
    FakeServer server;
    if (c.sendFailure) server.sendFailures.emplace("first", *c.sendFailure);
    if (c.loginFailure) server.loginFailures.emplace("a", *c.loginFailure);
    std::string out, log;
    EXPECT_EQ(flushPrinted(server, out, log), c.status) << log;
    const bool groupGoes = c.loginFailure ? false : c.fate != Fate::Waits;
    const bool groupRejected = c.loginFailure && c.fate == Fate::Rejected;
    // The other group always goes.
    std::string expectedOut = groupGoes ? names[1] + " 2\n" + names[2] + " 3\n" + names[3] + " 4\n" : names[2] + " 3\n";
    EXPECT_EQ(out, expectedOut);
    std::vector<std::string> expectedWaiting;
    if (!groupGoes && !groupRejected) expectedWaiting = {names[0], names[1], names[3]};
    EXPECT_EQ(waiting(), expectedWaiting);
    const std::vector<std::string> rejectedNames =
        groupRejected ? std::vector<std::string>{names[0], names[1], names[3]}
        : c.fate == Fate::Rejected ? std::vector<std::string>{names[0]} : std::vector<std::string>{};
    EXPECT_EQ(tally_.rejected, rejectedNames.size());
    for (const std::string& name : rejectedNames) {
      EXPECT_EQ(readFile(dir_.path() + "/rejected/" + name + ".error"), c.rejectedReason + "\n") << name;
    }
    if (c.fate == Fate::Removed) {
      EXPECT_EQ(tally_.sent, 4u);
      EXPECT_THAT(log, testing::HasSubstr("[WARN]  quillo-spool-flush: event taken by the server, but its answer is "
                                          "unreadable: entry removed: entry=" + names[0]));
    }
    EXPECT_EQ(log.find(" waiting=") != std::string::npos, c.status == kWaitingOnOperator) << log;
  }
}

// A local fault (1) wins over entries waiting on the operator (78), which win over entries
// that only wait for the server (75).
TEST_F(FlusherTest, ExitStatusPrecedence) {
  const Error refusedLogin = answered(client::error(client::Fault::LoginRefused, "failed with response code 401"), 401);
  const Error busy = answered(http::error(http::Fault::UnexpectedStatus, "unexpected HTTP status 503"), 503);
  {
    keep("operator", "1");
    keep("server", "busy");
    FakeServer server;
    server.loginFailures.emplace("operator", refusedLogin);
    server.sendFailures.emplace("busy", busy);
    EXPECT_EQ(flush(server), kWaitingOnOperator);
  }
  emptySpool();
  {
    keep("operator", "1");
    keep("a", "reject");
    std::ofstream(dir_.path() + "/rejected") << "x";  // the move to rejected/ fails
    FakeServer server;
    server.loginFailures.emplace("operator", refusedLogin);
    EXPECT_EQ(flush(server), kLocalFault);
  }
}

// No entry starts once the time limit has passed; one that starts exactly at the limit still
// goes. What is left waits for the next run (75).
TEST_F(FlusherTest, TheTimeLimitStopsStartingEntries) {
  for (const int limit : {30, 50}) {
    SCOPED_TRACE(limit);
    emptySpool();
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) names.push_back(keep("a", std::to_string(i)));
    auto now = std::chrono::steady_clock::time_point{};
    FakeServer server;
    server.beforeSend = [&now](const std::string&) { now += std::chrono::seconds(10); };
    Options options;
    if (limit != 50) options.timeLimit = std::chrono::seconds(limit);  // else the default
    EXPECT_EQ(flush(server, options, [&now] { return now; }), kEntriesRemain);
    // Started at 0 s, 10 s, ... up to the limit itself.
    const std::size_t started = static_cast<std::size_t>(limit / 10 + 1);
    EXPECT_EQ(server.sent.size(), started);
    EXPECT_EQ(waiting(), std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(started), names.end()));
    EXPECT_EQ(tally_.remaining, names.size() - started);
  }
}

// The ids a server sends are printed as they are unless they could break the line: then in
// double quotes with backslash escapes, as the log quotes values.
TEST_F(FlusherTest, IdsAreEscapedWhenTheyCouldBreakTheLine) {
  struct Case {
    std::string id;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"42", "42"},
      {"a b", "a b"},
      {"caf\u00e9", "caf\u00e9"},
      {"q\"x", "q\"x"},
      {"", ""},
      {"5\nrm -rf /", R"("5\nrm -rf /")"},
      {"5\r", R"("5\r")"},
      {"\t", R"("\t")"},
      {"x\x7f", R"("x\x7f")"},
      {"\x1b[2J", R"("\x1b[2J")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"\"5\"", R"("\"5\"")"},  // else it would read as the quoted 5
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(keep("a", "id:" + c.id));
  FakeServer server;
  std::string out, log;
  EXPECT_EQ(flushPrinted(server, out, log), kNothingLeft);
  std::string expected;
  for (std::size_t i = 0; i < cases.size(); ++i) expected += names[i] + " " + cases[i].shown + "\n";
  EXPECT_EQ(out, expected);
}

// The display's bytes: each drawing erases the line and leaves the cursor at its start; the
// last one ends with a line break; nothing at all when disabled.
TEST(ProgressDisplay, DrawsInPlace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressDisplay on(fds[1], true);
    on.clear();  // nothing drawn yet: nothing to erase
    on.draw({1, 2, 0});
    on.clear();
    on.finish({3, 0, 1});
    ProgressDisplay off(fds[1], false);
    off.draw({1, 1, 1});
    off.finish({1, 1, 1});
  }
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "\r\033[Ksent 1, left 2, failed 0\r\r\033[K\r\033[Ksent 3, left 0, failed 1\n");
}

using testsupport::builtWithAddressSanitizer;

// --max beyond the number of entries takes them all: at the count and one past it.
TEST_F(FlusherTest, MaxAtAndBeyondTheCount) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    keep("a", "1");
    keep("a", "2");
    FakeServer server;
    Options options;
    options.max = 2 + extra;
    EXPECT_EQ(flush(server, options), kNothingLeft);
    EXPECT_THAT(server.sent, ElementsAre("a:1", "a:2"));
    EXPECT_TRUE(waiting().empty());
  }
}

// Entries that differ only in whether certificates are checked go through sessions of their own:
// a session that checks them would never reach a server whose certificate is self-signed.
TEST_F(FlusherTest, EntriesDifferingOnlyInVerifyAreTwoGroups) {
  spool::Entry unchecked = entryOf("a", "2");
  unchecked.verify = false;
  keep("a", "1");
  keep(unchecked);
  FakeServer server;
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_THAT(server.opened, ElementsAre("a", "a (not verified)"));
}

// A file whose name starts with a dot is no entry, even one ending in ".json": never read,
// moved or removed.
TEST_F(FlusherTest, ADotFileIsLeftAlone) {
  const std::string name = "." + keep("a", "1");
  std::filesystem::rename(spoolPath(name.substr(1)), spoolPath(name));
  FakeServer server;
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_TRUE(server.sent.empty());
  EXPECT_TRUE(std::filesystem::exists(spoolPath(name)));
  EXPECT_FALSE(std::filesystem::exists(spoolPath("corrupt")));
}

// rejected/ and corrupt/ are made 0700; each moved entry has its reason beside it, the whole
// file exactly, even where a longer .error of that name was left before. A link planted at the
// name (symbolic or hard) is replaced, never written through.
TEST_F(FlusherTest, MovedEntriesHaveTheirExactReasonInPrivateFolders) {
  const std::string rejected = keep("a", "reject");
  const std::string corrupt = keep("a", "x");
  const std::string linkedRejected = keep("a", "reject");
  const std::string linkedCorrupt = keep("a", "y");
  for (const std::string& name : {corrupt, linkedCorrupt}) { std::ofstream(spoolPath(name), std::ios::trunc) << "{}"; }
  for (const char* folder : {"rejected", "corrupt"}) {
    std::filesystem::create_directory(spoolPath(folder));
    ::chmod(spoolPath(folder).c_str(), 0700);
  }
  { std::ofstream(spoolPath("rejected/" + rejected + ".error")) << std::string(200, 'o') << "\n"; }
  ::chmod(spoolPath("rejected/" + rejected + ".error").c_str(), 0600);
  const std::string target = scratch_.path() + "/target";
  { std::ofstream(target) << "keep me\n"; }
  std::filesystem::create_hard_link(target, spoolPath("rejected/" + linkedRejected + ".error"));
  std::filesystem::create_symlink(target, spoolPath("corrupt/" + linkedCorrupt + ".error"));
  FakeServer server;
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_EQ(readFile(spoolPath("rejected/" + rejected + ".error")), "no such field\n");
  EXPECT_EQ(readFile(spoolPath("corrupt/" + corrupt + ".error")), "not a spool entry: \"version\" is not 1\n");
  EXPECT_EQ(readFile(target), "keep me\n");
  for (const std::string& linked : {"rejected/" + linkedRejected, "corrupt/" + linkedCorrupt}) {
    SCOPED_TRACE(linked);
    struct stat info {};
    ASSERT_EQ(::lstat(spoolPath(linked + ".error").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(readFile(spoolPath("rejected/" + linkedRejected + ".error")), "no such field\n");
  EXPECT_FALSE(std::filesystem::exists(spoolPath("rejected/." + linkedRejected + ".error.tmp")));
  const mode_t savedMask = ::umask(0);  // the folder made now must still be 0700
  std::filesystem::remove_all(spoolPath("rejected"));
  keep("a", "reject");
  EXPECT_EQ(flush(server), kNothingLeft);
  ::umask(savedMask);
  for (const char* folder : {"rejected", "corrupt"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(spoolPath(folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
}

// An entry's key must be exactly 32 lowercase hex digits, else it is no entry: one digit fewer
// or more, or any other character, sets it aside.
TEST_F(FlusherTest, AKeyOtherThan32HexDigitsIsSetAside) {
  const std::string good(32, 'a');
  const std::vector<std::string> bad = {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                                        std::string(31, 'a') + "A", std::string(31, 'a') + " "};
  std::vector<std::string> badNames;
  for (const std::string& key : bad) {
    spool::Entry entry = entryOf("a", key);
    entry.idempotencyKey = key;
    badNames.push_back(keep(entry));
  }
  spool::Entry goodEntry = entryOf("a", "good");
  goodEntry.idempotencyKey = good;
  keep(goodEntry);
  FakeServer server;
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_THAT(server.sent, ElementsAre("a:good"));
  EXPECT_EQ(tally_.corrupt, bad.size());
  for (const std::string& name : badNames) {
    EXPECT_EQ(readFile(spoolPath("corrupt/" + name + ".error")),
              "not a spool entry: \"idempotency_key\" is not 32 lowercase hex digits\n")
        << name;
  }
}

// Only a private regular file of the flusher's own, with one link, is read as an entry; any
// other file under an entry's name is set aside with its reason and never sent, and the flush
// goes on.
TEST_F(FlusherTest, AFileTheFlusherCouldNotHaveWrittenIsNeverRead) {
  testsupport::TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"readable by others", [](const std::string& path) { ::chmod(path.c_str(), 0644); },
       "open to group or others (mode 0644)"},
      {"writable by the group", [](const std::string& path) { ::chmod(path.c_str(), 0620); },
       "open to group or others (mode 0620)"},
      {"owned by another user",
       [](const std::string& path) {
         if (::chown(path.c_str(), 12345, 12345) != 0) ::unlink(path.c_str());
       },
       "owned by uid 12345, not by this user (uid " + std::to_string(::geteuid()) + ")"},
      {"linked elsewhere too",
       [&elsewhere](const std::string& path) { ASSERT_EQ(::link(path.c_str(), (elsewhere.path() + "/hard").c_str()), 0); },
       "has 2 links"},
      {"a symbolic link to an entry",
       [&elsewhere](const std::string& path) {
         std::filesystem::rename(path, elsewhere.path() + "/target.json");
         std::filesystem::create_symlink(elsewhere.path() + "/target.json", path);
       },
       "not a regular file: a symbolic link"},
      {"a FIFO", [](const std::string& path) { ::unlink(path.c_str()), ::mkfifo(path.c_str(), 0600); },
       "not a regular file: a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (::geteuid() != 0 && std::string(c.what) == "owned by another user") continue;  // only root can give a file away
    std::filesystem::remove_all(spoolPath("corrupt"));
    const std::string planted = keep("a", "planted");
    keep("a", "after");
    c.plant(spoolPath(planted));
    FakeServer server;
    EXPECT_EQ(flushInChild(server), kNothingLeft);
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(readFile(spoolPath("corrupt/" + planted + ".error")), c.reason + "\n");
    std::filesystem::remove(elsewhere.path() + "/hard");
  }
}

// A FIFO swapped in for an entry after the listing is never waited on: it is set aside, the
// flush goes on and ends. (Opening it for reading used to block for ever, holding the lock.)
TEST_F(FlusherTest, AFifoSwappedInAfterTheListingNeverBlocks) {
  keep("a", "1");
  const std::string swapped = keep("a", "2");
  keep("a", "3");
  FakeServer server;
  server.beforeSend = [this, swapped](const std::string& body) {
    if (body != "1") return;
    ::unlink(spoolPath(swapped).c_str());
    ::mkfifo(spoolPath(swapped).c_str(), 0600);
  };
  EXPECT_EQ(flushInChild(server), kNothingLeft);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(readFile(spoolPath("corrupt/" + swapped + ".error")), "not a regular file: a FIFO\n");
}

// An entry too large for the memory left is set aside with the reason, and the entries behind
// it still go: it never ends the flush (it used to abort there on every run).
TEST_F(FlusherTest, AnEntryTooLargeForMemoryIsSetAside) {
  if (builtWithAddressSanitizer()) GTEST_SKIP() << "the address sanitizer reserves more than the limit allows";
  const std::string huge = keep("a", "huge");
  keep("a", "after");
  ASSERT_EQ(::truncate(spoolPath(huge).c_str(), off_t{1} << 30), 0);  // 1 GiB, sparse
  FakeServer server;
  const int status = flushInChild(server, [] {
    // Room for the flush, not for the entry: what the process holds now plus 512 MiB.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
    const rlimit lowered{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lowered) != 0) ::_exit(99);
  });
  EXPECT_EQ(status, kNothingLeft);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(readFile(spoolPath("corrupt/" + huge + ".error")), "too large for the memory available: cannot allocate memory\n");
  std::filesystem::remove(spoolPath("corrupt/" + huge));
}

// The spool must be the flusher's own and writable by it alone, and so must the folders it
// moves entries into; else nothing is read or sent and the run is a local fault naming the
// path and the fault.
TEST_F(FlusherTest, ASpoolOrFolderOthersCouldWriteIsRefused) {
  testsupport::TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<std::string(const std::string& dir)> plant;  // gives the spool to flush
    std::string error;                                          // "{dir}" stands for the spool
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a spool writable by others", [](const std::string& dir) { ::chmod(dir.c_str(), 0777); return dir; },
       "spool {dir}: writable by group or others (mode 0777)", {}},
      {"a spool writable by the group", [](const std::string& dir) { ::chmod(dir.c_str(), 0770); return dir; },
       "spool {dir}: writable by group or others (mode 0770)", {}},
      {"a spool of another user",
       [](const std::string& dir) { return ::chown(dir.c_str(), 12345, 12345) == 0 ? dir : std::string(); },
       "spool {dir}: not owned by this user (owner uid 12345, this user uid " + std::to_string(::geteuid()) + ")", {}},
      {"a spool reached through a link",
       [&elsewhere](const std::string& dir) {
         const std::string link = elsewhere.path() + "/link";
         std::filesystem::create_symlink(dir, link);
         return link;
       },
       "spool " + elsewhere.path() + "/link: a symbolic link", {}},
      {"rejected/ a link",
       [&elsewhere](const std::string& dir) {
         std::filesystem::create_symlink(elsewhere.path(), dir + "/rejected");
         return dir;
       },
       "spool {dir}/rejected: a symbolic link", {"a:1", "a:reject"}},
      {"corrupt/ writable by others",
       [](const std::string& dir) {
         std::filesystem::create_directory(dir + "/corrupt");
         ::chmod((dir + "/corrupt").c_str(), 0777);
         std::ofstream(dir + "/" + spool::listEntries(dir).value()[1], std::ios::trunc) << "{}";
         return dir;
       },
       "spool {dir}/corrupt: writable by group or others (mode 0777)", {"a:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(item.path());
    ::chmod(dir_.path().c_str(), 0700);
    keep("a", "1");
    keep("a", "reject");
    const std::string flushed = c.plant(dir_.path());
    if (flushed.empty()) continue;  // only root can give the spool away
    FakeServer server;
    std::string log;
    const std::string saved = dir_.path();
    EXPECT_EQ(flushAt(flushed, server, log), kLocalFault);
    std::string error = c.error;
    if (const std::size_t at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, saved);
    EXPECT_THAT(log, testing::HasSubstr("error=\"" + error + "\"")) << log;
    EXPECT_EQ(server.sent, c.sent);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()) || c.sent.empty());  // nothing written through the link
    ASSERT_EQ(::chown(dir_.path().c_str(), ::geteuid(), ::getegid()), 0);
    std::filesystem::remove(elsewhere.path() + "/link");
  }
}

// Every fsync of a flush, in order: a moved entry's text, its folder and the spool at once; the
// removals of delivered entries in one sync of the spool after the last of them.
TEST_F(FlusherTest, TheFlushSyncsItsMovesAndFinallyItsRemovals) {
  const std::string first = keep("a", "1");
  const std::string rejected = keep("a", "reject");
  keep("a", "3");
  std::vector<std::string> steps;
  spool::testing::setSyncHook([&](const std::string& path) { steps.push_back("sync " + path); });
  FakeServer server;
  server.beforeSend = [&](const std::string& body) { steps.push_back("send " + body); };
  EXPECT_EQ(flush(server), kNothingLeft);
  spool::testing::setSyncHook(nullptr);
  const std::string dir = dir_.path();
  EXPECT_THAT(steps, ElementsAre("send 1", "send reject", "sync " + dir + "/rejected/." + rejected + ".error.tmp",
                                 "sync " + dir + "/rejected", "sync " + dir, "send 3", "sync " + dir));
}

// Temporary files that only a killed run leaves (older than ten minutes) are removed under
// the lock; a younger one may be being written and stays, as does anything not of that shape.
TEST_F(FlusherTest, StaleTemporaryFilesAreRemoved) {
  testsupport::TempDir elsewhere;
  const auto plant = [this](const std::string& name, int ageSeconds, mode_t mode = 0600) {
    { std::ofstream(spoolPath(name)) << "{"; }
    ::chmod(spoolPath(name).c_str(), mode);
    const timespec times[2] = {{::time(nullptr) - ageSeconds, 0}, {::time(nullptr) - ageSeconds, 0}};
    ::utimensat(AT_FDCWD, spoolPath(name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  plant(".a.json.tmp", 601);
  plant(".b.json.tmp", 3600);
  plant(".young.json.tmp", 599);
  plant(".other.tmp", 3600);
  plant("c.json.tmp", 3600);
  plant(".open.json.tmp", 3600, 0644);  // not one the tool writes
  plant(".linked.json.tmp", 3600);
  ASSERT_EQ(::link(spoolPath(".linked.json.tmp").c_str(), (elsewhere.path() + "/hard").c_str()), 0);
  std::vector<std::string> synced;
  spool::testing::setSyncHook([&](const std::string& path) { synced.push_back(path); });
  FakeServer server;
  std::string log;
  EXPECT_EQ(flushAt(dir_.path(), server, log, 3), kNothingLeft);
  spool::testing::setSyncHook(nullptr);
  std::vector<std::string> left;
  for (const auto& item : std::filesystem::directory_iterator(dir_.path())) left.push_back(item.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre(".linked.json.tmp", ".open.json.tmp", ".other.tmp", ".young.json.tmp", "c.json.tmp"));
  EXPECT_THAT(synced, ElementsAre(dir_.path()));
  EXPECT_THAT(log, testing::HasSubstr("removed a temporary file left by a killed run: file=.a.json.tmp\n"));
}

// A password in an entry's server address never reaches the log: the records name the server
// with the password shown as ***, as the tool's records name URLs.
TEST_F(FlusherTest, RecordsNeverShowAPasswordInTheServerAddress) {
  spool::Entry failing = entryOf("a", "fail");
  failing.server = "http://rask:hunter2@127.0.0.1:1/zarn";
  keep(failing);
  spool::Entry locked = entryOf("op", "1");
  locked.server = failing.server;
  keep(locked);
  FakeServer server;
  server.loginFailures.emplace("op", Error(ErrorKind::Configuration, "no password specified"));
  std::string log;
  EXPECT_EQ(flushAt(dir_.path(), server, log, 3), kWaitingOnOperator);
  EXPECT_THAT(log, testing::HasSubstr("server=\"http://rask:***@127.0.0.1:1/zarn\""));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("hunter2")));
}

// A flush that held the lock records its outcome in .last-flush (mode 0600): its exit status and
// why each entry it kept waits, the one that failed and those behind it in their group alike,
// and the reason a group waits on the operator.
TEST_F(FlusherTest, TheFlushRecordsItsOutcome) {
  keep("a", "1");
  const std::string failed = keep("a", "fail");
  const std::string behind = keep("a", "3");
  const std::string locked = keep("op", "4");
  FakeServer server;
  server.loginFailures.emplace("op", Error(ErrorKind::Configuration, "no password specified"));
  EXPECT_EQ(flush(server), kWaitingOnOperator);
  struct stat info {};
  ASSERT_EQ(::stat(spoolPath(".last-flush").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string text = readFile(spoolPath(".last-flush"));
  EXPECT_THAT(text, testing::MatchesRegex("quillo-spool-flush last flush 2\nfinished [-0-9T:]+Z\nexit 78\n.*"));
  EXPECT_THAT(text, testing::EndsWith("exit 78\nwaiting 3\noperator 1\nleft-out 0\n"
                                      "waiting\toperator\t" + locked + "\tno password specified\n"
                                      "waiting\tserver\t" + failed + "\tconnection refused\n"
                                      "waiting\tserver\t" + behind + "\tconnection refused\n"));

  // A later flush that sends everything leaves a record that nothing waits.
  server.loginFailures.clear();
  std::filesystem::remove(spoolPath(failed));
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_THAT(readFile(spoolPath(".last-flush")), testing::EndsWith("Z\nexit 0\nwaiting 0\noperator 0\nleft-out 0\n"));
  // One that finds nothing to do leaves none: an idle spool is not written every minute.
  EXPECT_EQ(flush(server), kNothingLeft);
  EXPECT_FALSE(std::filesystem::exists(spoolPath(".last-flush")));
}

// A flush that ends with a local fault records it, even with nothing left waiting: the entry was
// delivered and removed, but its line could not be printed. Only a clean 0 that found nothing
// removes the record.
TEST_F(FlusherTest, ALocalFaultIsRecordedWithNothingWaiting) {
  keep("a", "1");
  FakeServer server;
  Options options;
  options.dir = dir_.path();
  options.logLevel = 6;
  logging::Logger logger("quillo-spool-flush", options.logLevel);
  ProgressDisplay progress(STDERR_FILENO, false);
  const Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  Flusher flusher(options, logger, server.sessions(), progress, full.get());
  EXPECT_EQ(flusher.run(), kLocalFault);
  EXPECT_TRUE(waiting().empty());
  EXPECT_THAT(readFile(spoolPath(".last-flush")), testing::EndsWith("Z\nexit 1\nwaiting 0\noperator 0\nleft-out 0\n"));
}

// An answer that fails the event and waits (a 408) is recorded as the records print it: its
// text with a space after it, in .last-flush as in the log.
TEST_F(FlusherTest, AWaitingAnswerIsRecordedAsTheRecordsPrintIt) {
  const std::string timedOut = keep("a", "timed-out");
  FakeServer server;
  server.sendFailures.emplace(
      "timed-out",
      client::error(client::Fault::AnswerStatus, "failed to create event status code 408").aboutAnswer(408));
  std::string out, log;
  EXPECT_EQ(flushPrinted(server, out, log), kEntriesRemain);
  EXPECT_THAT(readFile(spoolPath(".last-flush")),
              testing::EndsWith("waiting\tserver\t" + timedOut + "\tfailed to create event status code 408 \n"));
  EXPECT_THAT(log, testing::HasSubstr(" error=\"failed to create event status code 408 \"\n"));
}

// A record that cannot be written is a warning and changes nothing else: the entries go, and the
// status is the flush's.
TEST_F(FlusherTest, ARecordThatCannotBeWrittenIsOnlyAWarning) {
  std::filesystem::create_directories(spoolPath(".last-flush/full"));
  const std::string name = keep("a", "1");
  FakeServer server;
  std::string log;
  EXPECT_EQ(flushAt(dir_.path(), server, log, 4), kNothingLeft);
  EXPECT_THAT(server.sent, ElementsAre("a:1"));
  EXPECT_FALSE(std::filesystem::exists(spoolPath(name)));
  EXPECT_THAT(log, testing::HasSubstr("[WARN]  quillo-spool-flush: cannot record the outcome of the flush: error="));
  EXPECT_FALSE(std::filesystem::exists(spoolPath("..last-flush.tmp")));
}


// Before a run of the tool sends its own event, the waiting entries of its group go first.
class WaitingFirstTest : public FlusherTest {
 protected:
  static GroupKey groupA() { return groupOf(entryOf("a", "")); }

  // The run's own entry is named `ownEntry`: only the entries that sort before it go first
  // ("~" sorts after every entry's name).
  WaitingFirst sendFirst(FakeServer& server, const std::string& path, SteadyClock clock = std::chrono::steady_clock::now,
                         const std::string& ownEntry = "~") {
    logging::Logger logger("quillo-create-remote", 6);
    const std::unique_ptr<Session> session = server.sessions()(groupA());
    return sendWaitingFirst(path, groupA(), ownEntry, *session, logger, {}, std::move(clock));
  }
  WaitingFirst sendFirst(FakeServer& server) { return sendFirst(server, dir_.path()); }
};

// Oldest first, the other groups untouched, and nothing kept after the run's own entry.
TEST_F(WaitingFirstTest, SendsItsGroupOldestFirstAndLeavesTheOthers) {
  const std::string a1 = keep("a", "a1"), b1 = keep("b", "b1"), aReject = keep("a", "reject"), a2 = keep("a", "a2");
  spool::Entry unverified = entryOf("a", "a-unverified");
  unverified.verify = false;
  const std::string c1 = keep(unverified);
  const std::string own = keep("a", "own");
  const std::string aLater = keep("a", "later");
  FakeServer server;
  const WaitingFirst first = sendFirst(server, dir_.path(), std::chrono::steady_clock::now, own);
  EXPECT_THAT(server.sent, ElementsAre("a:a1", "a:reject", "a:a2"));
  EXPECT_EQ(first.behind, 0u);
  EXPECT_EQ(first.sent, 2u);
  EXPECT_THAT(waiting(), ElementsAre(b1, c1, own, aLater));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/rejected/" + aReject));
}

// One that is not delivered, or a login that fails, keeps it and the rest of the group ahead.
TEST_F(WaitingFirstTest, AnEntryThatStaysKeepsTheRunBehind) {
  const std::string aFail = keep("a", "fail"), a2 = keep("a", "a2");
  FakeServer server;
  WaitingFirst first = sendFirst(server);
  EXPECT_THAT(server.sent, ElementsAre("a:fail"));
  EXPECT_EQ(first.behind, 2u);
  EXPECT_EQ(first.reason, Behind::EntryWaits);
  EXPECT_THAT(waiting(), ElementsAre(aFail, a2));

  FakeServer down;
  down.loginFailures.emplace("a", Error(ErrorKind::Connection, "connection refused"));
  first = sendFirst(down);
  EXPECT_THAT(down.sent, ElementsAre());
  EXPECT_EQ(first.behind, 2u);
  EXPECT_EQ(first.reason, Behind::EntryWaits);
}

// At most 100 entries are sent first; with one more, none is and the run's event goes behind.
TEST_F(WaitingFirstTest, AtMostAHundredEntries) {
  for (const std::size_t count : {std::size_t{100}, std::size_t{101}}) {
    SCOPED_TRACE(count);
    emptySpool();
    for (std::size_t i = 0; i < count; ++i) keep("a", std::to_string(i));
    keep("b", "b1");
    FakeServer server;
    const WaitingFirst first = sendFirst(server);
    const bool sendsAll = count == 100;  // the number itself: a limit changed by mistake fails here
    EXPECT_EQ(server.sent.size(), sendsAll ? count : 0u);
    EXPECT_EQ(first.behind, sendsAll ? 0u : count);
    EXPECT_EQ(first.reason, sendsAll ? Behind::Nothing : Behind::TooMany);
    EXPECT_EQ(waiting().size(), sendsAll ? 1u : count + 1);
  }
}

// No entry starts after 10 seconds; one that starts exactly then still goes.
TEST_F(WaitingFirstTest, TenSecondsAtMost) {
  for (int i = 0; i < 5; ++i) keep("a", std::to_string(i));
  auto now = std::chrono::steady_clock::time_point{};
  FakeServer server;
  server.beforeSend = [&now](const std::string&) { now += std::chrono::seconds(5); };
  const WaitingFirst first = sendFirst(server, dir_.path(), [&now] { return now; });
  EXPECT_THAT(server.sent, ElementsAre("a:0", "a:1", "a:2"));  // at 0, 5 and 10 s
  EXPECT_EQ(first.behind, 2u);
  EXPECT_EQ(first.reason, Behind::TimeLimit);
}

// A flush holding the spool's lock does not hold a run back: the run locks only the entry it
// sends.
TEST_F(WaitingFirstTest, TheSpoolsLockHeldByAFlushIsNoObstacle) {
  const Fd flush(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(flush.get(), LOCK_EX | LOCK_NB), 0);
  const std::string b1 = keep("b", "b1");
  keep("a", "a1");
  FakeServer server;
  const WaitingFirst first = sendFirst(server);
  EXPECT_THAT(server.sent, ElementsAre("a:a1"));
  EXPECT_EQ(first.behind, 0u);
  EXPECT_THAT(waiting(), ElementsAre(b1));
}

// An older entry that another process holds (its run still sending it) is waited for: gone
// (delivered by its run), it is passed over; let go but left (kept by its run), the run sends it
// first; still held at the time limit, nothing more is sent and the run waits behind it.
TEST_F(WaitingFirstTest, AnOlderEntryInFlightIsWaitedFor) {
  enum class Holder { Delivers, Keeps, HoldsOn };
  for (const Holder holder : {Holder::Delivers, Holder::Keeps, Holder::HoldsOn}) {
    SCOPED_TRACE(static_cast<int>(holder));
    emptySpool();
    const std::string a1 = keep("a", "a1"), a2 = keep("a", "a2");
    Fd held(::open(spoolPath(a1).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    std::thread letGo([&] {
      if (holder == Holder::HoldsOn) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (holder == Holder::Delivers) std::filesystem::remove(spoolPath(a1));
      held.reset();
    });
    // Past the limit only when the holder holds on: the clock then runs a second per look.
    auto now = std::chrono::steady_clock::time_point{};
    SteadyClock clock = std::chrono::steady_clock::now;
    if (holder == Holder::HoldsOn) clock = [&now] { return now += std::chrono::seconds(1); };
    FakeServer server;
    const WaitingFirst first = sendFirst(server, dir_.path(), clock);
    letGo.join();
    switch (holder) {
      case Holder::Delivers:
        EXPECT_THAT(server.sent, ElementsAre("a:a2"));
        EXPECT_EQ(first.behind, 0u);
        break;
      case Holder::Keeps:
        EXPECT_THAT(server.sent, ElementsAre("a:a1", "a:a2"));
        EXPECT_EQ(first.behind, 0u);
        break;
      case Holder::HoldsOn:
        EXPECT_THAT(server.sent, ElementsAre());
        EXPECT_EQ(first.behind, 2u);
        EXPECT_EQ(first.reason, Behind::InFlight);
        EXPECT_THAT(waiting(), ElementsAre(a1, a2));
        break;
    }
  }
}

// The wait for an entry in flight lasts 10 seconds, its end included: let go at 10 s, the entry
// goes first; still held at 10 s and let go only after the last look, the run waits behind it.
TEST_F(WaitingFirstTest, TheWaitForAnEntryInFlightEndsAtTenSeconds) {
  for (const int lettingGoAt : {10, 12}) {
    SCOPED_TRACE(lettingGoAt);
    emptySpool();
    const std::string a1 = keep("a", "a1");
    Fd held(::open(spoolPath(a1).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    // A second per look at the clock; the holder lets go when the clock first reads `lettingGoAt`
    // seconds after the run's start.
    std::optional<std::chrono::steady_clock::time_point> start;
    auto now = std::chrono::steady_clock::time_point{};
    const SteadyClock clock = [&] {
      now += std::chrono::seconds(1);
      if (!start) start = now;
      if (now - *start >= std::chrono::seconds(lettingGoAt)) held.reset();
      return now;
    };
    FakeServer server;
    const WaitingFirst first = sendFirst(server, dir_.path(), clock);
    if (lettingGoAt == 10) {
      EXPECT_THAT(server.sent, ElementsAre("a:a1"));
      EXPECT_EQ(first.behind, 0u);
    } else {
      EXPECT_THAT(server.sent, ElementsAre());
      EXPECT_EQ(first.behind, 1u);
      EXPECT_EQ(first.reason, Behind::InFlight);
    }
  }
}

// A flush does not wait: a group whose entry another process holds is passed over whole (its
// entries remain, 75), and the other groups go.
TEST_F(FlusherTest, AGroupHeldElsewhereIsSkipped) {
  const std::string a1 = keep("a", "a1"), b1 = keep("b", "b1"), a2 = keep("a", "a2");
  const Fd held(::open(spoolPath(a1).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  FakeServer server;
  EXPECT_EQ(flush(server), kEntriesRemain);
  EXPECT_THAT(server.sent, ElementsAre("b:b1"));
  EXPECT_EQ(tally_.remaining, 2u);
  EXPECT_EQ(tally_.held, 1u);
  EXPECT_THAT(waiting(), ElementsAre(a1, a2));
}

// No spool, or one others could write: nothing is read or sent, nothing is held.
TEST_F(WaitingFirstTest, NoSpoolOrARefusedOne) {
  keep("a", "a1");
  FakeServer server;
  WaitingFirst first = sendFirst(server, dir_.path() + "/missing");
  EXPECT_EQ(first.behind, 0u);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  first = sendFirst(server);
  ::chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(first.behind, 0u);
  EXPECT_THAT(server.opened, ElementsAre());
  EXPECT_EQ(waiting().size(), 1u);
}

}  // namespace
