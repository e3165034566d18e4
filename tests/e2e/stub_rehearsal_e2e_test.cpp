// The real tool against the real stand-in server started with its rehearsal switches, as a
// script author would use them.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "e2e_support.h"

#ifdef QUILLO_STUB_SERVER

namespace {

using namespace std::chrono_literals;
using testsupport::StdinMode;

// Reads from `fd` until `text` holds `until` (or, with `until` empty, to the end), for at
// most 30 seconds.
void readUntil(int fd, std::string& text, std::string_view until) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// quillo-stub-server on an ephemeral loopback port with the password "secret".
class StandIn {
 public:
  explicit StandIn(const std::vector<std::string>& switches) {
    subprocess::Options options;
    options.program = QUILLO_STUB_SERVER;
    options.args = {QUILLO_STUB_SERVER, "--listen", "127.0.0.1:0", "--password", "secret"};
    options.args.insert(options.args.end(), switches.begin(), switches.end());
    if (subprocess::start(options, child_)) return;
    std::string err;
    readUntil(child_.error.get(), err, "\n");
    const std::string prefix = "quillo-stub-server: listening on ";
    if (err.rfind(prefix, 0) == 0) base_ = err.substr(prefix.size(), err.find('\n') - prefix.size());
  }
  ~StandIn() { stop(); }

  // "http://127.0.0.1:<port>/zarn", or "" when the server did not start.
  const std::string& base() const { return base_; }

  // Stops the server and returns what it printed on standard output: one line per event kept.
  std::string stop() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      readUntil(child_.output.get(), out_, {});
      ::waitpid(child_.pid, nullptr, 0);
      child_.pid = -1;
    }
    return out_;
  }

 private:
  subprocess::Child child_;
  std::string base_;
  std::string out_;
};

std::vector<std::string> retryLines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& line : e2e::logLines(err)) {
    if (line.find("retrying request") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The first two event posts fail with 503: two retries get the event through on the third
// attempt, after waits of 1 s and 2 s; one retry is not enough, and nothing is kept.
TEST(StubRehearsalE2E, FailFirstIsRiddenOutByEnoughRetries) {
  {
    StandIn server({"--fail-first", "2"});
    ASSERT_NE(server.base(), "");
    const std::string events = server.base() + "/quillo/events";
    const auto started = std::chrono::steady_clock::now();
    const auto r = e2e::runTool({"-s", server.base(), "-p", "secret", "-retry", "2", "-q=false", "-d", "2"},
                                StdinMode::Bytes, R"({"title":"rehearsal"})");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(retryLines(r.err), (std::vector<std::string>{
                                     "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + events +
                                         " (status: 503)\" timeout=1s remaining=2",
                                     "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + events +
                                         " (status: 503)\" timeout=2s remaining=1",
                                 }));
    EXPECT_GE(elapsed, 3s);
    EXPECT_EQ(server.stop(), "{\"title\":\"rehearsal\"}\n");
  }
  {
    StandIn server({"--fail-first", "2"});
    ASSERT_NE(server.base(), "");
    const std::string events = server.base() + "/quillo/events";
    const auto r = e2e::runTool({"-s", server.base(), "-p", "secret", "-retry", "1", "-q=false"}, StdinMode::Bytes,
                                R"({"title":"rehearsal"})");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::logLines(r.err),
              (std::vector<std::string>{"[ERROR] quillo-create-remote: failed to create event: error=\"POST " + events +
                                        " giving up after 2 attempt(s): unexpected HTTP status 503 Service "
                                        "Unavailable\""}));
    EXPECT_EQ(server.stop(), "");
  }
}

TEST(StubRehearsalE2E, RejectedLoginEndsTheRunBeforeAnyEvent) {
  StandIn server({"--reject-login"});
  ASSERT_NE(server.base(), "");
  const auto r = e2e::runTool({"-s", server.base(), "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::logLines(r.err), (std::vector<std::string>{
                                      "[ERROR] quillo-create-remote: failed to login: error=\"failed with response code 401\""}));
  EXPECT_EQ(server.stop(), "");
}

// Both the login and the event answer wait; the run still succeeds within its 5-second limit.
TEST(StubRehearsalE2E, DelayedAnswersSlowTheRunDown) {
  StandIn server({"--delay", "0.4"});
  ASSERT_NE(server.base(), "");
  const auto started = std::chrono::steady_clock::now();
  const auto r = e2e::runTool({"-s", server.base(), "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(server.stop(), "{}\n");
}

}  // namespace

#endif
