#include "flush/flusher.h"

#include <unistd.h>

#include <filesystem>
#include <map>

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
      return {};
    }
    Result<eventResponse> send(std::string body, std::string_view) override {
      server_.sent.push_back(user_ + ":" + body);
      if (body == "fail") return Error(ErrorKind::Connection, "connection refused");
      if (body == "reject") return Error(ErrorKind::EventRejected, "no such field ");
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

  int flush(FakeServer& server, Options options = {}) {
    options.dir = dir_.path();
    options.quiet = true;
    options.logLevel = 6;
    logging::Logger logger("quillo-spool-flush", options.logLevel);
    ProgressDisplay progress(STDERR_FILENO, false);
    Flusher flusher(options, logger, server.sessions(), progress, STDOUT_FILENO);
    const int status = flusher.run();
    tally_ = flusher.tally();
    return status;
  }

  std::vector<std::string> waiting() const { return spool::listEntries(dir_.path()).value(); }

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
