// What reaches standard output: the identifier and the version line either arrive whole or the
// run fails with status 1 and says so, also when standard output is full or closed.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::Reply;
using testsupport::StdinMode;
using testsupport::StdoutMode;
using testsupport::TestServer;

testsupport::ProcessResult runWithStdout(StdoutMode stdoutMode, std::vector<std::string> args,
                                         StdinMode stdinMode = StdinMode::Bytes, std::string input = "{}") {
  testsupport::ProcessOptions options = e2e::toolOptions(std::move(args), stdinMode, std::move(input));
  options.stdoutMode = stdoutMode;
  return testsupport::runProcess(QUILLO_BINARY, options);
}

class OutputE2E : public testing::Test {
 protected:
  // Creates every event it is sent, with the identifier `id`.
  TestServer server{[this](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") return Reply::text(200, "welcome");
    return Reply::text(201, R"({"id":")" + id + R"(","success":1})", "application/json");
  }};
  std::string id = "42";
  std::vector<std::string> args = {"-s", server.url("/zarn"), "-p", "secret", "-q=false"};
};

TEST_F(OutputE2E, IdentifierThatCannotBeWrittenFailsTheRunAndNamesTheEvent) {
  struct Case {
    const char* name;
    StdoutMode mode;
    std::string id;
    std::string fatal;
  };
  const Case cases[] = {
      {"full", StdoutMode::DevFull, "42", "created event 42 but could not write its id: no space left on device"},
      {"closed", StdoutMode::Closed, "42", "created event 42 but could not write its id: bad file descriptor"},
      {"closed, empty id", StdoutMode::Closed, "", R"(created event "" but could not write its id: bad file descriptor)"},
      // Nobody reads the pipe: not a silent end by SIGPIPE either.
      {"broken pipe", StdoutMode::Broken, "42", "created event 42 but could not write its id: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id = c.id;
    const std::size_t before = e2e::eventPosts(server);
    const auto r = runWithStdout(c.mode, args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(e2e::fatalText(r.err), c.fatal) << r.err;
    EXPECT_EQ(e2e::eventPosts(server), before + 1);  // created once, and not again
  }
}

TEST_F(OutputE2E, QuietRunIsNotDisturbedByAnUnwritableStandardOutput) {
  for (const StdoutMode mode : {StdoutMode::DevFull, StdoutMode::Closed, StdoutMode::Broken}) {
    const auto r = runWithStdout(mode, {"-s", server.url("/zarn"), "-p", "secret"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(e2e::eventPosts(server), 3u);
}

TEST_F(OutputE2E, VersionLineThatCannotBeWrittenFailsTheRun) {
  const auto full = runWithStdout(StdoutMode::DevFull, {"-version"}, StdinMode::Closed);
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_EQ(e2e::fatalText(full.err), "could not write the version: no space left on device") << full.err;

  const auto closed = runWithStdout(StdoutMode::Closed, {"-version"}, StdinMode::Closed);
  EXPECT_EQ(closed.exitCode, 1);
  EXPECT_EQ(e2e::fatalText(closed.err), "could not write the version: bad file descriptor") << closed.err;

  const auto broken = runWithStdout(StdoutMode::Broken, {"-version"}, StdinMode::Closed);
  EXPECT_EQ(broken.signal, 0);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(e2e::fatalText(broken.err), "could not write the version: broken pipe") << broken.err;
  EXPECT_EQ(server.requestCount(), 0u);
}

// Standard input and output both closed: filling descriptor 1 must not take descriptor 0,
// whose closing is still reported as such.
TEST_F(OutputE2E, ClosedStandardInputStaysClosedWhenStandardOutputIsClosedToo) {
  const auto r = runWithStdout(StdoutMode::Closed, args, StdinMode::Closed);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(e2e::fatalText(r.err), "stat /dev/stdin: bad file descriptor") << r.err;
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
