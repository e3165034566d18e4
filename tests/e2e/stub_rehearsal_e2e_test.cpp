// The real tool against the real stand-in server started with its rehearsal switches, as a
// script author would use them.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

using namespace quillo;

#ifdef QUILLO_STUB_SERVER

namespace {

using namespace std::chrono_literals;
using testsupport::StdinMode;

using e2e::StandIn;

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
    StandIn server({"--password", "secret", "--fail-first", "2"});
    ASSERT_NE(server.url(), "");
    const std::string events = server.url() + "/quillo/events";
    const auto started = std::chrono::steady_clock::now();
    const auto r = e2e::runTool({"-s", server.url(), "-p", "secret", "-retry", "2", "-q=false", "-d", "2"},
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
    StandIn server({"--password", "secret", "--fail-first", "2"});
    ASSERT_NE(server.url(), "");
    const std::string events = server.url() + "/quillo/events";
    const auto r = e2e::runTool({"-s", server.url(), "-p", "secret", "-retry", "1", "-q=false"}, StdinMode::Bytes,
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
  StandIn server({"--password", "secret", "--reject-login"});
  ASSERT_NE(server.url(), "");
  const auto r = e2e::runTool({"-s", server.url(), "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::logLines(r.err), (std::vector<std::string>{
                                      "[ERROR] quillo-create-remote: failed to login: error=\"failed with response code 401\""}));
  EXPECT_EQ(server.stop(), "");
}

// Both the login and the event answer wait; the run still succeeds within its 5-second limit.
TEST(StubRehearsalE2E, DelayedAnswersSlowTheRunDown) {
  StandIn server({"--password", "secret", "--delay", "0.4"});
  ASSERT_NE(server.url(), "");
  const auto started = std::chrono::steady_clock::now();
  const auto r = e2e::runTool({"-s", server.url(), "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(server.stop(), "{}\n");
}

}  // namespace

#endif
