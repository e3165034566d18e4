#include "app/run_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flush/flusher.h"
#include "spool/files.h"
#include "spool/spool_dir.h"
#include "support/cert_maker.h"

using namespace quillo;

namespace {

spool::Entry entryOf(const std::string& body) {
  spool::Entry entry;
  entry.server = "http://127.0.0.1:1/zarn";
  entry.user = "rask";
  entry.keptAt = spool::keptAtNow();
  entry.idempotencyKey = spool::newIdempotencyKey();
  entry.body = body;
  return entry;
}

// A server that takes every event and counts them by key, in order.
struct CountingServer {
  std::vector<std::string> bodies;
  std::map<std::string, int> byKey;

  flush::SessionFactory sessions() {
    return [this](const flush::GroupKey&) -> std::unique_ptr<flush::Session> { return std::make_unique<Counted>(*this); };
  }

 private:
  class Counted final : public flush::Session {
   public:
    explicit Counted(CountingServer& server) : server_(server) {}
    Status open() override { return {}; }
    Result<eventResponse> send(std::string body, std::string_view key) override {
      server_.bodies.push_back(body);
      ++server_.byKey[std::string(key)];
      return eventResponse{"1", 1, ""};
    }

   private:
    CountingServer& server_;
  };
};

int flushOnce(const std::string& dir, CountingServer& server) {
  flush::Options options;
  options.dir = dir;
  options.quiet = true;
  logging::Logger logger("quillo-spool-flush", 6);
  flush::ProgressDisplay progress(STDERR_FILENO, false);
  flush::Flusher flusher(options, logger, server.sessions(), progress, STDOUT_FILENO);
  return flusher.run();
}

// The steps of writing ahead and keeping, in order; nullopt stands for the moment between the
// entry's sync and the directory's (the sync hook's).
const std::optional<spool::KeepStep> kRunSteps[] = {
    spool::KeepStep::TempCreated, spool::KeepStep::HalfWritten, spool::KeepStep::Written, spool::KeepStep::Locked,
    spool::KeepStep::Renamed,     std::nullopt,                 spool::KeepStep::Durable};

// A run stopped at any step of writing its entry ahead or keeping it, by SIGKILL or by SIGTERM:
// then a flush. SIGTERM keeps the event whatever the step (75); SIGKILL before the
// entry has its name leaves no entry (nothing was sent, and the caller sees the kill), and from
// then on a complete one. The flush delivers each entry exactly once, the older entry of the
// group first.
TEST(RunEntry, StoppedAtEveryStepThenFlushed) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    for (const std::optional<spool::KeepStep> stoppedAt : kRunSteps) {
      SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + " at step " +
                   (stoppedAt ? std::to_string(static_cast<int>(*stoppedAt)) : std::string("entry synced")));
      testsupport::TempDir temp;
      const std::string dir = temp.path() + "/spool";
      const spool::Entry older = entryOf("older");
      ASSERT_TRUE(spool::keepEntry(dir, older).ok());
      const spool::Entry own = entryOf("own");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        spool::testing::setKeepHook([stoppedAt, signal](spool::KeepStep reached) -> Status {
          if (reached == stoppedAt) ::kill(::getpid(), signal);
          return {};
        });
        if (!stoppedAt) {
          spool::testing::setSyncHook([signal](const std::string& path) {
            if (path.ends_with(".json")) ::kill(::getpid(), signal);
          });
        }
        logging::Logger logger("quillo-create-remote", 6);
        app::RunEntry entry(logger, dir, own);
        if (!entry.held()) _exit(1);
        // The run's outcome was not delivered: it keeps the event (Durable is a step of that).
        _exit(entry.keep() ? app::kKeptInSpool : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool beforeItsName = stoppedAt == spool::KeepStep::TempCreated ||
                                 stoppedAt == spool::KeepStep::HalfWritten || stoppedAt == spool::KeepStep::Written ||
                                 stoppedAt == spool::KeepStep::Locked;
      if (signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        // Kept by the signal's thread, or, stopped while the run keeps it, by the run, which then
        // drops the signal: 75 either way.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == app::kKeptInSpool) << status;
      }
      const bool ownLost = signal == SIGKILL && beforeItsName;
      EXPECT_EQ(spool::listEntries(dir).value().size(), ownLost ? 1u : 2u);

      CountingServer server;
      EXPECT_EQ(flushOnce(dir, server), flush::kNothingLeft);
      if (ownLost) {
        EXPECT_THAT(server.bodies, ::testing::ElementsAre("older"));
      } else {
        EXPECT_THAT(server.bodies, ::testing::ElementsAre("older", "own"));
        EXPECT_EQ(server.byKey[own.idempotencyKey], 1);
      }
      EXPECT_EQ(server.byKey[older.idempotencyKey], 1);
      CountingServer again;
      EXPECT_EQ(flushOnce(dir, again), flush::kNothingLeft);
      EXPECT_THAT(again.bodies, ::testing::IsEmpty());
    }
  }
}

// While the run lives its entry is held: a flush passes over it (75) and sends nothing of it;
// removed, it is gone; kept, the next flush sends it.
TEST(RunEntry, HeldWhileTheRunLives) {
  testsupport::TempDir temp;
  const std::string dir = temp.path() + "/spool";
  logging::Logger logger("quillo-create-remote", 6);
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "delivered" : "kept");
    const spool::Entry own = entryOf("own");
    app::RunEntry entry(logger, dir, own);
    ASSERT_TRUE(entry.held());
    CountingServer server;
    EXPECT_EQ(flushOnce(dir, server), flush::kEntriesRemain);
    EXPECT_THAT(server.bodies, ::testing::IsEmpty());
    if (delivered) {
      ASSERT_TRUE(entry.remove().ok());
      EXPECT_TRUE(spool::listEntries(dir).value().empty());
    } else {
      ASSERT_TRUE(entry.keep());
    }
  }
  CountingServer server;
  EXPECT_EQ(flushOnce(dir, server), flush::kNothingLeft);
  EXPECT_THAT(server.bodies, ::testing::ElementsAre("own"));
}

// A spool that cannot be written holds nothing and says why; the signals act as without it.
TEST(RunEntry, ASpoolThatCannotBeWrittenHoldsNothing) {
  testsupport::TempDir temp;
  const std::string file = temp.write("file", "x");
  logging::Logger logger("quillo-create-remote", 6);
  app::RunEntry entry(logger, file + "/spool", entryOf("own"));
  EXPECT_FALSE(entry.held());
  ASSERT_TRUE(entry.failure().has_value());
  EXPECT_THAT(entry.failure()->text, ::testing::HasSubstr("not a directory"));
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM));
}

}  // namespace
