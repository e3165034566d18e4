#include "flush/flusher.h"

#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spool/spool_dir.h"
#include "support/cert_maker.h"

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

  SessionFactory sessions() {
    return [this](const GroupKey& key) -> std::unique_ptr<Session> { return std::make_unique<Fake>(*this, key.user); };
  }

 private:
  class Fake final : public Session {
   public:
    Fake(FakeServer& server, std::string user) : server_(server), user_(std::move(user)) {}
    Status open() override {
      server_.opened.push_back(user_);
      if (user_ == "locked-out") return Error("failed with response code 401");
      if (auto failure = server_.loginFailures.find(user_); failure != server_.loginFailures.end()) {
        return failure->second;
      }
      return {};
    }
    Result<eventResponse> send(std::string body, std::string_view) override {
      if (server_.beforeSend) server_.beforeSend(body);
      server_.sent.push_back(user_ + ":" + body);
      if (body == "fail") return Error(ErrorKind::Connection, "connection refused");
      if (body == "reject") return Error(ErrorKind::EventRejected, "no such field ");
      if (auto failure = server_.sendFailures.find(body); failure != server_.sendFailures.end()) return failure->second;
      if (body.starts_with("id:")) return eventResponse{body.substr(3), 1, ""};
      return eventResponse{std::to_string(server_.sent.size()), 1, ""};
    }

   private:
    FakeServer& server_;
    std::string user_;
  };
};

class FlusherTest : public testing::Test {
 protected:
  std::string keep(const std::string& user, const std::string& body) {
    spool::Entry entry;
    entry.server = "http://127.0.0.1:1/zarn";
    entry.user = user;
    entry.idempotencyKey = spool::newIdempotencyKey();
    entry.body = body;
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

  static std::string readFile(const std::string& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
  }

  std::vector<std::string> waiting() const { return spool::listEntries(dir_.path()).value(); }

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
      {"an entry that vanished before it was read", "2",
       [](const std::string& dir, const std::vector<std::string>& names, FakeServer& server) {
         server.beforeSend = [dir, names](const std::string& body) {
           if (body == "1") std::filesystem::remove(dir + "/" + names[1]);
         };
       },
       {"a:1", "a:3"}, {}, {2, 0, 0, 1}, "cannot read entry: entry=", "sent 2, left 0, failed 1\n"},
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
  }
}

Error answered(ErrorKind kind, std::string text, int status) { return Error(kind, std::move(text)).aboutAnswer(status); }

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
  const std::vector<Case> cases = {
      {"a 200 with a number for an id", answered(ErrorKind::Other, "json: cannot unmarshal number", 200), {},
       Fate::Removed, kNothingLeft, ""},
      {"a 201 cut short", answered(ErrorKind::Connection, "unexpected EOF", 201), {}, Fate::Removed, kNothingLeft, ""},
      {"a 413", answered(ErrorKind::AnswerStatus, "failed to create event status code 413 ", 413), {},
       Fate::Rejected, kNothingLeft, "failed to create event status code 413"},
      {"a 400 whose body is not JSON", answered(ErrorKind::Other, unparsable, 400), {}, Fate::Rejected, kNothingLeft,
       unparsable},
      {"a 404 whose body is not JSON", answered(ErrorKind::Other, unparsable, 404), {}, Fate::Rejected, kNothingLeft,
       unparsable},
      {"a 401 to the event", answered(ErrorKind::AnswerStatus, "failed to create event status code 401 ", 401), {},
       Fate::Rejected, kNothingLeft, "failed to create event status code 401"},
      {"an unusable scheme", Error(ErrorKind::UnsupportedScheme, "unsupported protocol scheme \"ftp\""), {},
       Fate::Rejected, kNothingLeft, "unsupported protocol scheme \"ftp\""},
      {"a 408", answered(ErrorKind::AnswerStatus, "failed to create event status code 408 ", 408), {}, Fate::Waits,
       kEntriesRemain, ""},
      {"a 503", answered(ErrorKind::UnexpectedStatus, "giving up: unexpected HTTP status 503", 503), {}, Fate::Waits,
       kEntriesRemain, ""},
      {"a 429", answered(ErrorKind::UnexpectedStatus, "giving up after 1 attempt(s)", 429), {}, Fate::Waits,
       kEntriesRemain, ""},
      {"a refused connection", Error(ErrorKind::Connection, "connection refused"), {}, Fate::Waits, kEntriesRemain, ""},
      {"a failing token script", Error("exit status 3"), {}, Fate::Waits, kEntriesRemain, ""},
      {"a missing token script", Error(ErrorKind::Configuration, "cannot find generate_auth_token.pl in: /x"), {},
       Fate::Waits, kWaitingOnOperator, ""},
      {"a login answered 401", {}, answered(ErrorKind::LoginRefused, "failed with response code 401", 401), Fate::Waits,
       kWaitingOnOperator, ""},
      {"a login answered 403", {}, answered(ErrorKind::LoginRefused, "failed with response code 403", 403), Fate::Waits,
       kWaitingOnOperator, ""},
      {"a login answered 404", {}, answered(ErrorKind::LoginRefused, "failed with response code 404", 404), Fate::Waits,
       kEntriesRemain, ""},
      {"no password", {}, Error(ErrorKind::Configuration, "no password specified"), Fate::Waits, kWaitingOnOperator, ""},
      {"a server that is not a URL", {}, Error(ErrorKind::InvalidUrl, "parse \"not a url\": invalid"), Fate::Rejected,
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
  const Error refusedLogin = answered(ErrorKind::LoginRefused, "failed with response code 401", 401);
  const Error busy = answered(ErrorKind::UnexpectedStatus, "unexpected HTTP status 503", 503);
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

}  // namespace
