// The one place where a duration is the contract: an attempt that gets no answer ends after
// 5 seconds. The window is wide on purpose; it tells 5 s apart from 3 s or 15 s, not from 5.1 s.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_support.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::Reply;
using testsupport::StdinMode;
using testsupport::TestServer;

TEST(TimeLimitE2E, ServerThatNeverAnswersEndsTheAttemptAfterFiveSeconds) {
  TestServer server([](const testsupport::RecordedRequest&) {
    Reply silent;
    silent.neverAnswer = true;
    return silent;
  });
  const std::string url = server.url("/zarn/quillo/login");
  const auto r = e2e::runTool({"-s", server.url("/zarn"), "-p", "secret"}, StdinMode::Bytes, "{}");

  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(r.timedOut);
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(4500));
  EXPECT_LE(r.elapsed, std::chrono::milliseconds(8000));
  EXPECT_EQ(server.requestCount(), 1u);  // one attempt, one delivery
  const std::string reason =
      "Post \\\"" + url + "\\\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  EXPECT_EQ(e2e::logLines(r.err).at(0),
            "[ERROR] quillo-create-remote: request failed: error=\"" + reason + "\" method=POST url=" + url)
      << r.err;
}

}  // namespace
