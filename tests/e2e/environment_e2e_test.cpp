// The password and the shared token taken from QUILLO_PASSWORD and QUILLO_TOKEN when the
// command line does not give them, against a local server; and the journal's priorities when
// JOURNAL_STREAM names standard error.

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "e2e_support.h"
#include "support/cert_maker.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::Reply;
using testsupport::StdinMode;
using testsupport::TestServer;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPassword = "pw-from-env-Q7x";
constexpr const char* kToken = "token-from-env-K3z";

// Accepts the login of "rask" with kPassword, and events after that login or with a token.
const testsupport::Handler acceptingServer = e2e::sessionServer(kPassword, "session=abc", "7");

class EnvironmentE2E : public testing::Test {
 protected:
  TestServer server{acceptingServer};
  std::string base = server.url("/zarn");
  testsupport::TempDir dir;
  // Prints a token made from its arguments, so the request shows which shared token it got.
  std::string script = dir.write("token.sh", "#!/bin/sh\nprintf 'made-from|%s|%s\\n' \"$1\" \"$2\"\n", true);
};

TEST_F(EnvironmentE2E, PasswordFromTheEnvironmentLogsIn) {
  const auto r = e2e::runTool({"-s", base, "-q=false", "-d", "1"}, StdinMode::Bytes, "{}", {{"QUILLO_PASSWORD", kPassword}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, std::string("password=") + kPassword + "&username=rask");
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
}

TEST_F(EnvironmentE2E, TokenFromTheEnvironmentSkipsTheLogin) {
  const auto r = e2e::runTool({"-s", base, "-path", script, "-q=false", "-d", "1"}, StdinMode::Bytes, "{}",
                              {{"QUILLO_TOKEN", kToken}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Token made-from|") + kToken + "|rask");
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
}

TEST_F(EnvironmentE2E, TheCommandLineWinsEvenWhenEmpty) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Env env;
    std::vector<std::string> requestTargets;
    std::string firstBody;      // of the first request, when there is one
    std::string authorization;  // of the event request in token mode
    int exitCode;
  };
  const std::string login = std::string("password=") + kPassword + "&username=rask";
  const Case cases[] = {
      {"-p over QUILLO_PASSWORD", {"-p", kPassword}, {{"QUILLO_PASSWORD", "wrong"}},
       {"/zarn/quillo/login", "/zarn/quillo/events"}, login, "", 0},
      {"empty -p over QUILLO_PASSWORD: no password, no request", {"-p", ""}, {{"QUILLO_PASSWORD", kPassword}},
       {}, "", "", 1},
      {"-p= over QUILLO_PASSWORD", {"-p="}, {{"QUILLO_PASSWORD", kPassword}}, {}, "", "", 1},
      {"-t over QUILLO_TOKEN", {"-t", "from-option"}, {{"QUILLO_TOKEN", kToken}},
       {"/zarn/quillo/events"}, "{}", "Token made-from|from-option|rask", 0},
      {"empty -t over QUILLO_TOKEN: form login", {"-t", "", "-p", kPassword}, {{"QUILLO_TOKEN", kToken}},
       {"/zarn/quillo/login", "/zarn/quillo/events"}, login, "", 0},
      {"each variable fills only its own option", {"-t", "from-option"}, {{"QUILLO_PASSWORD", "unused"}},
       {"/zarn/quillo/events"}, "{}", "Token made-from|from-option|rask", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer fresh{acceptingServer};
    std::vector<std::string> args = {"-s", fresh.url("/zarn"), "-path", script, "-d", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = e2e::runTool(args, StdinMode::Bytes, "{}", c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const auto requests = fresh.requests();
    std::vector<std::string> targets;
    for (const auto& request : requests) targets.push_back(request.target);
    EXPECT_EQ(targets, c.requestTargets);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].body, c.firstBody);
    }
    if (!c.authorization.empty() && !requests.empty()) {
      EXPECT_EQ(requests.back().header("Authorization"), c.authorization);
    }
    if (c.exitCode == 1) {
      EXPECT_NE(r.err.find(R"(failed to login: error="no password specified")"), std::string::npos) << r.err;
    }
  }
}

TEST_F(EnvironmentE2E, EmptyVariablesBehaveLikeAbsentOnes) {
  // Without a password the login fails before any request; an empty QUILLO_TOKEN does not
  // select token mode either.
  const auto absent = e2e::runTool({"-s", base}, StdinMode::Bytes, "{}");
  const auto empty = e2e::runTool({"-s", base}, StdinMode::Bytes, "{}", {{"QUILLO_PASSWORD", ""}, {"QUILLO_TOKEN", ""}});
  EXPECT_EQ(absent.exitCode, 1);
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(e2e::logLines(empty.err),
            (std::vector<std::string>{R"([ERROR] quillo-create-remote: failed to login: error="no password specified")"}));
  EXPECT_EQ(e2e::logLines(empty.err), e2e::logLines(absent.err));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(EnvironmentE2E, SecretsNeverReachTheLogAtAnyLevel) {
  // Success and failure paths, every level that shows records, with retries logged too.
  struct Case {
    const char* name;
    testsupport::Handler handler;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"accepted", acceptingServer, {}},
      {"login refused",
       [](const testsupport::RecordedRequest&) { return Reply::text(401, "no"); }, {}},
      {"event refused with retries",
       [](const testsupport::RecordedRequest& request) {
         // Busy without a wait, so that the retry is logged but costs no time.
         if (request.target == "/zarn/quillo/events") {
           return Reply::text(503, R"({"error":"down"})").header("Retry-After", "0");
         }
         return acceptingServer(request);
       },
       {"-retry", "1"}},
  };
  for (const Case& c : cases) {
    for (const char* level : {"1", "5"}) {
      for (const bool tokenMode : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " at -d " + level + (tokenMode ? " with token" : " with password"));
        TestServer fresh{c.handler};
        std::vector<std::string> args = {"-s", fresh.url("/zarn"), "-path", script, "-d", level, "-q=false"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = e2e::runTool(args, StdinMode::Bytes, R"({"a":"b"})",
                                    {{tokenMode ? "QUILLO_TOKEN" : "QUILLO_PASSWORD", tokenMode ? kToken : kPassword}});
        if (std::string(level) == "1") {
          EXPECT_NE(r.err, "");
        }
        EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
      }
    }
  }
}

// The tool's standard error written to a file, with JOURNAL_STREAM naming that file (as systemd
// names the journal's stream), another file, or nothing: the records carry their priority only
// when it names standard error itself.
TEST_F(EnvironmentE2E, RecordsCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  const std::string other = dir.write("other", "");
  const std::string unreachable = "http://127.0.0.1:1/zarn";
  struct Case {
    std::string journalStream;  // shell words: "$(stat ...)" of the file standard error goes to
    bool prefixed;
  };
  const std::vector<Case> cases = {
      {"$(stat -c %d:%i \"$1\")", true},
      {"$(stat -c %d:%i " + other + ")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journalStream);
    const std::string err = dir.path() + "/err";
    testsupport::ProcessOptions options = e2e::toolOptions({}, StdinMode::Bytes, "{}", {{"QUILLO_PASSWORD", kPassword}});
    const std::string set = c.journalStream.empty() ? "unset JOURNAL_STREAM; " : "export JOURNAL_STREAM=" + c.journalStream + "; ";
    options.args = {"-c", ": >\"$1\"; exec 2>\"$1\"; " + set + "exec \"$2\" -s " + unreachable + " -d 2", "sh", err,
                    QUILLO_BINARY};
    const auto r = testsupport::runProcess("/bin/sh", options);
    EXPECT_EQ(r.exitCode, 1);
    std::ifstream in(err, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.prefixed) {
      EXPECT_THAT(written, testing::StartsWith("<7>"));
      EXPECT_THAT(written, testing::HasSubstr("\n<3>"));
      EXPECT_THAT(written, testing::Not(testing::HasSubstr("\n2")));  // no line without its priority
    } else {
      EXPECT_THAT(written, testing::MatchesRegex("(2[-0-9T:.+Z]+ \\[[A-Z]+\\] ?[^\n]*\n)+"));
    }
  }
}

}  // namespace
