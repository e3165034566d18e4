// quillo-spool-flush, the real binary, against local servers: what it sends, what it prints,
// what it leaves in the spool and its exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// The event bodies the server received, in order.
std::vector<std::string> eventBodies(const testsupport::TestServer& server) {
  std::vector<std::string> bodies;
  for (const auto& request : server.requests()) {
    if (request.target == "/zarn/quillo/events") bodies.push_back(request.body);
  }
  return bodies;
}

// Every entry goes once, with its bytes and its key, after one login, all events through one
// kept-alive connection; the spool is empty afterwards and a second flush has nothing to do.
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
    EXPECT_EQ(requests[i].connection, requests[1].connection) << "event " << i << " on a connection of its own";
  }
  EXPECT_TRUE(waiting().empty());

  const auto again = flush();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(server.requestCount(), 4u);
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
  testsupport::TempDir scripts;
  const std::string script = scripts.write("token.sh", "#!/bin/sh\nprintf 'tok-%s-%s' \"$1\" \"$2\"\n", true);
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "8"));
  spool::Entry entry;
  entry.server = server.url("/zarn");
  entry.user = "rask";
  entry.token = true;
  entry.tokenScript = script;
  entry.idempotencyKey = spool::newIdempotencyKey();
  entry.body = R"({"t":1})";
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

// While another flush holds the lock, a flush returns at once with 0 and sends nothing.
TEST_F(SpoolFlushE2E, AnotherFlushHoldsTheLock) {
  testsupport::TestServer server(e2e::sessionServer("secret", "s=1", "1"));
  keep(server.url("/zarn"), "{}");
  const subprocess::Fd lock(::open((dir() + "/.flush.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  const auto r = flush();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(e2e::logLines(r.err), ElementsAre("[INFO]  quillo-spool-flush: another flush holds the spool: dir=" + dir()));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(waiting().size(), 1u);
}

// Two flushes started together against a slow stand-in: one sends everything, the other
// returns at once; every event is stored once.
TEST_F(SpoolFlushE2E, TwoFlushesStartedTogether) {
  e2e::StandIn server({"--password", "secret", "--delay", "0.1"});
  ASSERT_NE(server.url(), "");
  for (int i = 0; i < 5; ++i) keep(server.url(), R"({"n":)" + std::to_string(i) + "}");

  testsupport::ProcessResult a, b;
  std::thread first([&] { a = flush(); });
  std::thread second([&] { b = flush(); });
  first.join();
  second.join();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(b.exitCode, 0) << b.err;
  const auto& busy = a.out.empty() ? b : a;
  const auto& idle = a.out.empty() ? a : b;
  EXPECT_EQ(std::count(busy.out.begin(), busy.out.end(), '\n'), 5);
  EXPECT_EQ(idle.out, "");
  EXPECT_THAT(idle.err, HasSubstr("another flush holds the spool"));
  // It did not wait for the lock: the busy one needs six answers of 0.1 s at least.
  EXPECT_LT(idle.elapsed, busy.elapsed);
  EXPECT_EQ(server.stop(), "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  EXPECT_TRUE(waiting().empty());
}

// A flush killed with SIGKILL while events are in flight loses nothing: a second flush sends
// what is left, and the stand-in, honouring the keys, stores every event exactly once.
TEST_F(SpoolFlushE2E, KilledMidwayThenFinishedByTheNextFlush) {
  e2e::StandIn server({"--password", "secret", "--delay", "0.15"});
  ASSERT_NE(server.url(), "");
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    keep(server.url(), R"({"n":)" + std::to_string(i) + "}");
    expected += R"({"n":)" + std::to_string(i) + "}\n";
  }

  subprocess::Options options;
  options.program = QUILLO_FLUSH_BINARY;
  options.args = {QUILLO_FLUSH_BINARY, "--dir", dir()};
  options.environment = std::vector<std::string>{"QUILLO_PASSWORD=secret", "TZ=UTC"};
  subprocess::Child child;
  ASSERT_TRUE(subprocess::start(options, child).ok());
  // Killed once the stand-in has stored some of the events, while the next one is in flight.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto stored = [&server] {
    const std::string output = server.output();
    return std::count(output.begin(), output.end(), '\n');
  };
  while (stored() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  EXPECT_FALSE(waiting().empty());

  const auto r = flush();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(server.stop(), expected);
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
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        statuses[i] = e2e::runTool({"-s", url}, testsupport::StdinMode::Bytes, R"({"n":)" + std::to_string(i) + "}",
                                   {{"QUILLO_SPOOL_DIR", dir()}, {"QUILLO_PASSWORD", "secret"}})
                          .exitCode;
      });
    }
    for (std::thread& run : runs) run.join();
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
  EXPECT_TRUE(std::filesystem::exists(dir() + "/.flush.lock"));
  const auto help = testsupport::runProcess(QUILLO_FLUSH_BINARY, e2e::toolOptions({"--help"}, testsupport::StdinMode::DevNull));
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, testing::StartsWith("Usage: quillo-spool-flush [OPTION]...\n"));
  EXPECT_EQ(help.err, "");
  const auto version = testsupport::runProcess(QUILLO_FLUSH_BINARY, e2e::toolOptions({"--version"}, testsupport::StdinMode::DevNull));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "1.0.1\n");
}

// A spool that cannot be read is a local fault (1); a directory that does not exist yet holds
// nothing to send (0).
TEST_F(SpoolFlushE2E, LocalFaults) {
  const auto missing = testsupport::runProcess(
      QUILLO_FLUSH_BINARY, flushOptions({"--dir", dir() + "/not-yet"}, {}));
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_EQ(missing.err, "");

  const std::string file = dir() + "/plain-file";
  { std::ofstream(file) << "x"; }
  const auto notDir = testsupport::runProcess(QUILLO_FLUSH_BINARY, flushOptions({"--dir", file}, {}));
  EXPECT_EQ(notDir.exitCode, 1) << notDir.err;
  EXPECT_THAT(notDir.err, HasSubstr("[ERROR] quillo-spool-flush: cannot lock the spool"));
}

}  // namespace
