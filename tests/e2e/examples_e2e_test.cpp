// The example scripts of examples/, run as an operator would run them, against the stand-in
// server: what each sends for hostile text, where its secrets come from, and its exit status.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "json/decode.h"
#include "support/cert_maker.h"
#include "support/process.h"
#include "support/string_reader.h"
#include "support/test_server.h"

#ifdef QUILLO_STUB_SERVER

namespace {

using testing::HasSubstr;
using testing::StartsWith;

const std::string kExamples = std::string(QUILLO_SOURCE_DIR) + "/examples/";
constexpr const char* kPassword = "example-password-9d";
constexpr const char* kToken = "example-token-4f";

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The tool and the stand-in found through PATH, as on an operator's machine.
std::string searchPath(const std::string& first = {}) {
  std::string path = folderOf(QUILLO_BINARY) + ":" + folderOf(QUILLO_STUB_SERVER) + ":/usr/bin:/bin";
  return first.empty() ? path : first + ":" + path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text members of one event line as the stand-in printed it.
std::vector<std::string> textMembers(const std::string& line, const std::vector<std::string>& keys) {
  std::vector<std::string> values(keys.size());
  std::vector<json::RecordField> fields;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    fields.push_back({keys[i], json::RecordField::Kind::Text, &values[i], nullptr});
  }
  testsupport::StringReader reader(line);
  const Status decoded = json::decodeRecord(reader, "event", fields);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().text) << " in " << line;
  return values;
}

// The stand-in server on an ephemeral loopback port, taking the examples' password and token.
class StandIn : public e2e::StandIn {
 public:
  StandIn() : e2e::StandIn({"--password", kPassword, "--token", kToken}) {}

  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

enum class Secret { Password, Token };

// Runs an example script with the settings in the environment only.
testsupport::ProcessResult runExample(const std::string& script, std::vector<std::string> args, const std::string& url,
                                      Secret secret, const testsupport::TempDir& dir, const std::string& pathFirst = {}) {
  testsupport::ProcessOptions options;
  options.args = std::move(args);
  options.clearEnv = true;
  options.env = {{"PATH", searchPath(pathFirst)}, {"QUILLO_SERVER", url}, {"TZ", "UTC"}};
  if (secret == Secret::Password) {
    options.env.emplace_back("QUILLO_PASSWORD", kPassword);
  } else {
    // The token script prints the shared token, which is what the stand-in accepts.
    options.env.emplace_back("QUILLO_TOKEN", kToken);
    options.env.emplace_back("QUILLO_TOKEN_SCRIPT",
                             dir.write("token.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\"\n", true));
  }
  options.timeout = std::chrono::seconds(60);
  return testsupport::runProcess(kExamples + script, options);
}

// Text that breaks naive JSON building and naive shell quoting.
const std::vector<std::string> kHostile = {
    "db-7.example",
    "disk \"/var\" C:\\temp\\ \\u0041 \\",
    "42",
    "line one\nline two\r\n\ttabbed {\"x\":1} a=b=c $(touch /tmp/never) `id` ' \x01\x1f\x7f end\n",
};

TEST(ExamplesE2E, NotifyEventSendsTheFourFieldsAsTheyAre) {
  for (const Secret secret : {Secret::Password, Secret::Token}) {
    SCOPED_TRACE(secret == Secret::Password ? "password" : "token");
    StandIn server;
    ASSERT_THAT(server.url(), StartsWith("http://127.0.0.1:"));
    testsupport::TempDir dir;
    const auto r = runExample("notify-event.sh", kHostile, server.url(), secret, dir);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    const auto events = server.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(textMembers(events[0], {"host", "service", "state", "output"}), kHostile);
    EXPECT_THAT(events[0], StartsWith(R"({"host":"db-7.example","output":)"));
    EXPECT_THAT(events[0], HasSubstr(R"("state":"42"})"));  // a text, not a number
  }
}

TEST(ExamplesE2E, NotifyEventRefusesOtherArgumentCounts) {
  StandIn server;
  testsupport::TempDir dir;
  const auto r = runExample("notify-event.sh", {"host", "service", "state"}, server.url(), Secret::Password, dir);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("usage: notify-event.sh HOST SERVICE STATE OUTPUT"));
  EXPECT_TRUE(server.events().empty());
}

TEST(ExamplesE2E, UnitFailedReportsNameResultAndJournal) {
  StandIn server;
  testsupport::TempDir dir;
  // systemctl and journalctl stand-ins that note how they were asked.
  const std::string stubs = dir.path() + "/stubs";
  ASSERT_EQ(::mkdir(stubs.c_str(), 0755), 0);
  dir.write("stubs/systemctl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\necho exit-code\n", true);
  dir.write("stubs/journalctl",
            "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
            "printf '%s\\n' '2026-12-15T10:00:00+0000 host backup[1]: copying \"/srv\" \\\\ done' "
            "'2026-12-15T10:00:01+0000 host backup[1]: error: {\"code\":5}'\n",
            true);
  const std::string unit = "backup@nightly run.service";
  const auto r = runExample("quillo-unit-failed.sh", {unit}, server.url(), Secret::Password, dir, stubs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(readFile(stubs + "/calls"),
            "show --property=Result --value -- " + unit + "\n"
            "--unit=" + unit + " --lines=20 --no-pager --output=short-iso\n");
  const auto events = server.events();
  ASSERT_EQ(events.size(), 1u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(textMembers(events[0], {"unit", "result", "host", "journal"}),
            (std::vector<std::string>{unit, "exit-code", host,
                                      "2026-12-15T10:00:00+0000 host backup[1]: copying \"/srv\" \\\\ done\n"
                                      "2026-12-15T10:00:01+0000 host backup[1]: error: {\"code\":5}"}));

  // The template unit runs this script with the failed unit's name.
  EXPECT_THAT(readFile(kExamples + "quillo-unit-failed@.service"),
              HasSubstr("\nExecStart=/usr/local/lib/quillo/quillo-unit-failed.sh %i\n"));
}

TEST(ExamplesE2E, RunAndReportReportsOnlyFailures) {
  StandIn server;
  testsupport::TempDir dir;
  {
    const auto r = runExample("run-and-report.sh", {"sh", "-c", "echo all fine"}, server.url(), Secret::Token, dir);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "all fine\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(server.events().empty());
  }
  {
    // 25 lines, the last 20 of them sent; standard error is part of the output.
    const std::string script =
        "i=1; while [ $i -le 24 ]; do echo \"line $i \\\"q\\\" \\\\\"; i=$((i+1)); done; echo 'oops {' >&2; exit 3";
    const auto r = runExample("run-and-report.sh", {"sh", "-c", script}, server.url(), Secret::Token, dir);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_THAT(r.out, StartsWith("line 1 \"q\" \\\nline 2 "));
    EXPECT_EQ(r.err, "run-and-report: exit status 3 reported as event 1\n");
    const auto events = server.events();
    ASSERT_EQ(events.size(), 1u);
    std::string tail;
    for (int i = 6; i <= 24; ++i) tail += "line " + std::to_string(i) + " \"q\" \\\n";
    tail += "oops {";
    const auto members = textMembers(events[0], {"command", "output"});
    EXPECT_THAT(members[0], StartsWith("sh -c "));  // the words, quoted for a shell
    EXPECT_THAT(members[0], HasSubstr(R"(\>\&2\;\ exit\ 3)"));
    EXPECT_EQ(members[1], tail);
    EXPECT_THAT(events[0], HasSubstr(R"("status":3)"));  // a number
  }
}

TEST(ExamplesE2E, RunAndReportRetriesTheReportAndKeepsTheExitStatus) {
  // The first two event posts meet 503: the report goes through on the third attempt.
  std::atomic<int> attempts = 0;
  testsupport::TestServer server([&](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") {
      return testsupport::Reply::text(200, "ok").setCookie("session=1; Path=/");
    }
    if (++attempts <= 2) return testsupport::Reply::text(503, "busy").header("Retry-After", "0");
    return testsupport::Reply::text(201, R"({"id":"77","success":1})", "application/json");
  });
  testsupport::TempDir dir;
  const auto r = runExample("run-and-report.sh", {"false"}, server.url("/zarn"), Secret::Password, dir);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(r.err, "run-and-report: exit status 1 reported as event 77\n");

  // With the server refusing for good, the command's status still comes through.
  server.setHandler([](const testsupport::RecordedRequest&) { return testsupport::Reply::text(401, "no"); });
  const auto refused = runExample("run-and-report.sh", {"sh", "-c", "exit 9"}, server.url("/zarn"), Secret::Password, dir);
  EXPECT_EQ(refused.exitCode, 9);
  EXPECT_THAT(refused.err, HasSubstr("run-and-report: exit status 9 could not be reported\n"));
}

TEST(ExamplesE2E, ScriptsTakeNoSecretsFromArguments) {
  // Without QUILLO_PASSWORD or QUILLO_TOKEN nothing authenticates, whatever the arguments say.
  StandIn server;
  testsupport::ProcessOptions options;
  options.args = {std::string("-p=") + kPassword, "service", "state", "output"};
  options.clearEnv = true;
  options.env = {{"PATH", searchPath()}, {"QUILLO_SERVER", server.url()}};
  const auto r = testsupport::runProcess(kExamples + "notify-event.sh", options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("no password specified"));
  EXPECT_TRUE(server.events().empty());
}

}  // namespace

#endif
