// The example scripts of examples/, run as an operator would run them, against the stand-in
// server: what each sends for hostile text, where its settings and secrets come from, and its
// exit status. The monitoring adapters get their daemon's data as the daemon passes it: monit
// itself runs monit-notify.sh when it is installed, nagios-notify.sh gets its macros through the
// command definitions its header gives to paste, or as environment macros.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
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

using namespace quillo;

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

// <dir>/bin with a stand-in `logger` that appends its arguments, one call a line, to
// <dir>/syslog: put first on PATH, it keeps the adapters' syslog lines off this machine's log.
std::string syslogStandIn(const testsupport::TempDir& dir) {
  const std::string bin = dir.path() + "/bin";
  ::mkdir(bin.c_str(), 0755);
  dir.write("bin/logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"" + dir.path() + "/syslog\"\n", true);
  return bin;
}

enum class Secret { Password, Token };

// An example script's environment with the settings in it: the server, the secret, and an empty
// settings file, so that no settings file of this machine counts.
testsupport::ProcessOptions exampleOptions(std::vector<std::string> args, const std::string& url, Secret secret,
                                           const testsupport::TempDir& dir, const std::string& pathFirst = {}) {
  testsupport::ProcessOptions options;
  options.args = std::move(args);
  options.clearEnv = true;
  const std::string first = syslogStandIn(dir) + (pathFirst.empty() ? "" : ":" + pathFirst);
  options.env = {{"PATH", searchPath(first)}, {"QUILLO_SERVER", url}, {"QUILLO_SETTINGS", "/dev/null"}, {"TZ", "UTC"}};
  if (secret == Secret::Password) {
    options.env.emplace_back("QUILLO_PASSWORD", kPassword);
  } else {
    // The token script prints the shared token, which is what the stand-in accepts.
    options.env.emplace_back("QUILLO_TOKEN", kToken);
    options.env.emplace_back("QUILLO_TOKEN_SCRIPT",
                             dir.write("token.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\"\n", true));
  }
  options.timeout = std::chrono::seconds(60);
  return options;
}

testsupport::ProcessResult runExample(const std::string& script, std::vector<std::string> args, const std::string& url,
                                      Secret secret, const testsupport::TempDir& dir, const std::string& pathFirst = {}) {
  return testsupport::runProcess(kExamples + script, exampleOptions(std::move(args), url, secret, dir, pathFirst));
}

// A stand-in for the tool itself, for QUILLO_TOOL: it writes its arguments, one a line, the
// variables the scripts hand on to the tool and the event it reads into <path>.call, and ends
// with `status` (75: the event was kept in the spool).
std::string fakeTool(const testsupport::TempDir& dir, int status) {
  return dir.write("fake-tool",
                   "#!/bin/sh\n"
                   "{ printf '%s\\n' \"$@\"; echo \"password=${QUILLO_PASSWORD-unset} spool=${QUILLO_SPOOL_DIR-unset}\"; cat; }"
                   " >\"$0.call\"\n"
                   "exit " + std::to_string(status) + "\n",
                   true);
}

// A folder for PATH holding only the named programs of this machine (links to /usr/bin or
// /bin) and a stand-in `logger` that appends its arguments, one call a line, to <dir>/syslog:
// what an adapter finds there does not depend on what else this machine has installed.
std::string hermeticBin(const testsupport::TempDir& dir, const std::vector<std::string>& programs) {
  const std::string bin = syslogStandIn(dir);
  for (const auto& program : programs) {
    for (const std::string folder : {"/usr/bin/", "/bin/"}) {
      if (::access((folder + program).c_str(), X_OK) == 0) {
        EXPECT_EQ(::symlink((folder + program).c_str(), (bin + "/" + program).c_str()), 0) << program;
        break;
      }
    }
  }
  return bin;
}

// What the adapters' scripts run besides the tool.
const std::vector<std::string> kScriptPrograms = {"bash", "sh", "env", "dirname", "basename", "id", "cat",
                                                  "uname", "mktemp", "tee", "tail", "rm", "printf"};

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
              HasSubstr("\nExecStart=/usr/lib/quillo-create-remote/quillo-unit-failed.sh %i\n"));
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
  testsupport::TempDir dir;
  options.env = {{"PATH", searchPath(syslogStandIn(dir))}, {"QUILLO_SERVER", server.url()}, {"QUILLO_SETTINGS", "/dev/null"}};
  const auto r = testsupport::runProcess(kExamples + "notify-event.sh", options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("no password specified"));
  EXPECT_TRUE(server.events().empty());
}

// --- Settings, the tool, -retry and the spool, shared by every adapter ---

// Each adapter with arguments and daemon variables that make one event.
struct AdapterCall {
  std::string script;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
const std::vector<AdapterCall> kAdapters = {
    {"notify-event.sh", {"db-7", "disk", "CRITICAL", "full"}, {}},
    {"monit-notify.sh", {}, {{"MONIT_EVENT", "Does not exist"}, {"MONIT_SERVICE", "sshd"}, {"MONIT_HOST", "db-7"}}},
    {"nagios-notify.sh", {"PROBLEM", "db-7", "disk", "CRITICAL", "full", "Tue Dec 15 10:00:00 UTC 2026"}, {}},
};

TEST(ExamplesE2E, AdaptersTakeSettingsFromTheEnvironmentThenTheFileAndPassRetryAndSpool) {
  for (const auto& adapter : kAdapters) {
    SCOPED_TRACE(adapter.script);
    testsupport::TempDir dir;
    const std::string tool = fakeTool(dir, 75);
    const std::string spool = dir.path() + "/spool $(touch " + dir.path() + "/ran)";
    const std::string settings = dir.write("settings",
                                           "# comment\n"
                                           "\n"
                                           "  QUILLO_SERVER=\"http://127.0.0.1:9/zarn\"\n"
                                           "QUILLO_PASSWORD=from-file\n"
                                           "QUILLO_RETRY='5'\n"
                                           "QUILLO_SPOOL_DIR=" + spool + "\n"
                                           "QUILLO_TOOL=" + tool + "\n"
                                           "not a setting\n"
                                           "OTHER=ignored\n");
    testsupport::ProcessOptions options;
    options.args = adapter.args;
    options.clearEnv = true;
    // The password in the environment wins over the file's; the tool is not on PATH.
    options.env = {{"PATH", syslogStandIn(dir) + ":/usr/bin:/bin"}, {"QUILLO_SETTINGS", settings}, {"QUILLO_PASSWORD", "from-env"}};
    options.env.insert(options.env.end(), adapter.env.begin(), adapter.env.end());
    const auto r = testsupport::runProcess(kExamples + adapter.script, options);
    EXPECT_EQ(r.exitCode, 75) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string call = readFile(tool + ".call");
    EXPECT_THAT(call, StartsWith("-q=false\n-retry\n5\n-s\nhttp://127.0.0.1:9/zarn\npassword=from-env spool=" + spool +
                                 "\n{\"host\":\"db-7\","));
    EXPECT_THAT(r.err, HasSubstr(adapter.script + ": " + settings + " line 8 is not NAME=value; ignored\n"));
    EXPECT_THAT(r.err, HasSubstr(adapter.script + ": the server did not take the event; it is kept in " + spool +
                                 " and will be delivered later (exit status 75)\n"));
    EXPECT_NE(::access((dir.path() + "/ran").c_str(), F_OK), 0);  // nothing in the file ran
  }
}

TEST(ExamplesE2E, AdaptersSayWhatIsMissing) {
  testsupport::TempDir dir;
  const std::string tool = fakeTool(dir, 0);
  // Only what the scripts need on PATH: the tool is missing even where a package installed it.
  const std::string bin = hermeticBin(dir, kScriptPrograms);
  for (const auto& adapter : kAdapters) {
    SCOPED_TRACE(adapter.script);
    testsupport::ProcessOptions options;
    options.args = adapter.args;
    options.clearEnv = true;
    options.env = {{"PATH", bin}};
    options.env.insert(options.env.end(), adapter.env.begin(), adapter.env.end());
    // A settings file named but missing: nothing is sent.
    options.env.emplace_back("QUILLO_SETTINGS", dir.path() + "/missing");
    options.env.emplace_back("QUILLO_TOOL", tool);
    auto r = testsupport::runProcess(kExamples + adapter.script, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, adapter.script + ": cannot read the settings file " + dir.path() +
                         "/missing (named by QUILLO_SETTINGS)\n");
    EXPECT_NE(::access((tool + ".call").c_str(), F_OK), 0);

    // The tool neither on PATH nor named.
    options.env.pop_back();
    options.env.back() = {"QUILLO_SETTINGS", "/dev/null"};
    r = testsupport::runProcess(kExamples + adapter.script, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, adapter.script + ": quillo-create-remote not found (PATH=" + bin +
                         "); install it or name it in QUILLO_TOOL\n");
  }
}

// A run that did not end with 0 leaves one line in syslog, tagged quillo-create-remote, with
// what went wrong; a run that sent its event leaves none.
TEST(ExamplesE2E, AdaptersLeaveTheOutcomeOfAFailedRunInSyslog) {
  const std::string refused =
      "2026-12-15T10:00:00.000Z [ERROR] quillo-create-remote: failed to create event: "
      "error=\"connect 127.0.0.1:9: connection refused\"";
  for (const auto& adapter : kAdapters) {
    SCOPED_TRACE(adapter.script);
    testsupport::TempDir dir;
    const std::string bin = hermeticBin(dir, kScriptPrograms);
    const std::string failing = dir.write("failing-tool", "#!/bin/sh\ncat >/dev/null\necho 'retrying' >&2\necho '" +
                                                              refused + "' >&2\nexit 1\n", true);
    struct Case {
      std::string tool;
      int status;
      std::string syslog;
    };
    const std::vector<Case> cases = {
        {dir.write("ok-tool", "#!/bin/sh\ncat >/dev/null\necho 7\n", true), 0, ""},
        {failing, 1, "-t quillo-create-remote -p user.err -- " + adapter.script + ": quillo-create-remote failed: " +
                         refused + " (exit status 1)\n"},
        {fakeTool(dir, 75), 75, "-t quillo-create-remote -p user.warning -- " + adapter.script +
                                    ": the server did not take the event; it is kept in /spool and will be delivered "
                                    "later (exit status 75)\n"},
        // Kept, waiting on the operator: the record's reason as the tool quoted it, an error.
        {dir.write("waiting-tool",
                   "#!/bin/sh\ncat >/dev/null\necho 'ERROR event kept in spool: path=/spool/e.json "
                   "waiting=\"no token script \\\"/t k\\\" found\"' >&2\nexit 75\n",
                   true),
         75, "-t quillo-create-remote -p user.err -- " + adapter.script +
                 ": the event is kept in /spool, waiting on the operator: no token script \\\"/t k\\\" found (exit status 75)\n"},
        // A server's words quoted in another field name nothing: kept for the server alone.
        {dir.write("quoting-tool",
                   "#!/bin/sh\ncat >/dev/null\necho 'ERROR failed to login: error=\"busy waiting=\\\"x\\\" waiting=y\"' >&2\n"
                   "echo 'ERROR event kept in spool: path=/spool/e.json' >&2\nexit 75\n",
                   true),
         75, "-t quillo-create-remote -p user.warning -- " + adapter.script +
                 ": the server did not take the event; it is kept in /spool and will be delivered later (exit status 75)\n"},
        {dir.path() + "/no-such-tool", 1, "-t quillo-create-remote -p user.err -- " + adapter.script + ": " +
                                              dir.path() + "/no-such-tool not found (PATH=" + bin +
                                              "); install it or name it in QUILLO_TOOL (exit status 1)\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.status);
      ::unlink((dir.path() + "/syslog").c_str());
      testsupport::ProcessOptions options;
      options.args = adapter.args;
      options.clearEnv = true;
      options.env = {{"PATH", bin}, {"QUILLO_SETTINGS", "/dev/null"}, {"QUILLO_TOOL", c.tool}, {"QUILLO_SPOOL_DIR", "/spool"}};
      options.env.insert(options.env.end(), adapter.env.begin(), adapter.env.end());
      const auto r = testsupport::runProcess(kExamples + adapter.script, options);
      EXPECT_EQ(r.exitCode, c.status) << r.err;
      EXPECT_EQ(readFile(dir.path() + "/syslog"), c.syslog);
      // The tool's standard error still reaches the script's, whole.
      if (c.tool == failing) {
        EXPECT_THAT(r.err, HasSubstr("retrying\n" + refused + "\n"));
      }
    }
  }

  // A usage error, and run-and-report's command that failed, likewise.
  testsupport::TempDir dir;
  const std::string bin = hermeticBin(dir, kScriptPrograms);
  testsupport::ProcessOptions options;
  options.clearEnv = true;
  options.env = {{"PATH", bin}, {"QUILLO_SETTINGS", "/dev/null"},
                 {"QUILLO_TOOL", dir.write("tool", "#!/bin/sh\ncat >/dev/null\necho 7\n", true)}};
  EXPECT_EQ(testsupport::runProcess(kExamples + "notify-event.sh", options).exitCode, 2);
  options.args = {"sh", "-c", "exit 3"};
  EXPECT_EQ(testsupport::runProcess(kExamples + "run-and-report.sh", options).exitCode, 3);
  EXPECT_EQ(readFile(dir.path() + "/syslog"),
            "-t quillo-create-remote -p user.err -- notify-event.sh: usage: notify-event.sh HOST SERVICE STATE OUTPUT "
            "(exit status 2)\n"
            "-t quillo-create-remote -p user.err -- run-and-report.sh: sh -c exit\\ 3: exit status 3 reported as event 7 "
            "(exit status 3)\n");
}

// --- The settings file, read as systemd's EnvironmentFile= reads it ---

// The QUILLO_* variables quillo_load_settings exports from `settings`, read by bash itself.
std::map<std::string, std::string> loadedSettings(const testsupport::TempDir& dir, const std::string& settings,
                                                  std::string* err = nullptr,
                                                  const std::string& before = "") {
  testsupport::ProcessOptions options;
  options.args = {"-c", ". \"$0\"; " + before + "quillo_load_settings; env -0", kExamples + "quillo-event.sh"};
  options.clearEnv = true;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"QUILLO_SETTINGS", dir.write("settings", settings)}};
  const auto r = testsupport::runProcess("/bin/bash", options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (err != nullptr) *err = r.err;
  std::map<std::string, std::string> loaded;
  std::istringstream in(r.out);
  for (std::string entry; std::getline(in, entry, '\0');) {
    const auto equals = entry.find('=');
    if (entry.starts_with("QUILLO_") && entry.substr(0, equals) != "QUILLO_SETTINGS") {
      loaded[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
  }
  return loaded;
}

// The same file as systemd's own parser reads it, through the environment.d generator, which
// shares EnvironmentFile='s reader; empty when the machine has no such generator. The generator
// also expands $NAME and drops empty values, so rows with those are not compared.
const char* const kSystemdGenerator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

std::optional<std::map<std::string, std::string>> systemdSettings(const testsupport::TempDir& dir,
                                                                  const std::string& settings) {
  if (::access(kSystemdGenerator, X_OK) != 0) return std::nullopt;
  ::mkdir((dir.path() + "/config").c_str(), 0755);
  ::mkdir((dir.path() + "/config/environment.d").c_str(), 0755);
  dir.write("config/environment.d/quillo.conf", settings);
  testsupport::ProcessOptions options;
  options.clearEnv = true;
  options.env = {{"XDG_CONFIG_HOME", dir.path() + "/config"}};
  const auto r = testsupport::runProcess(kSystemdGenerator, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // NAME=value, or NAME="..." with \", \\, \`, \$, \n and \t escaped.
  std::map<std::string, std::string> read;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (!line.starts_with("QUILLO_") || equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string plain;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) {
          const char next = value[++i];
          plain += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
          plain += value[i];
        }
      }
      value = plain;
    }
    read[line.substr(0, equals)] = value;
  }
  return read;
}

TEST(ExamplesE2E, SettingsFileReadsAsSystemdReadsIt) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> expected;  // every QUILLO_* variable set
    bool compareWithSystemd = true;
  };
  const std::vector<Case> cases = {
      {"QUILLO_PASSWORD=pa\\ss\n", {{"QUILLO_PASSWORD", "pass"}}},
      {"QUILLO_A=back\\\\slash\n", {{"QUILLO_A", "back\\slash"}}},
      {"QUILLO_A=x y  \t\n", {{"QUILLO_A", "x y"}}},
      {"  QUILLO_A  =  v\n", {{"QUILLO_A", "v"}}},
      {"QUILLO_A=\"q \\\"x\\\" \\\\ \\q \\` #\"\n", {{"QUILLO_A", "q \"x\" \\ \\q ` #"}}},
      {"QUILLO_A='a\\b \"c\" \\'\n", {{"QUILLO_A", "a\\b \"c\" \\"}}},
      {"QUILLO_A=\"a b\"c 'd'  \n", {{"QUILLO_A", "a bc 'd'"}}},
      {"QUILLO_A=\"a b\" 'c' \\\"d\n", {{"QUILLO_A", "a bc\"d"}}},
      {"QUILLO_A=x # not a comment 'q'\n", {{"QUILLO_A", "x # not a comment 'q'"}}},
      {"# QUILLO_A=1\n  ;QUILLO_B=2\n\n", {}},
      {"# a comment ending in a backslash \\\nQUILLO_A=swallowed\nQUILLO_B=b\n", {{"QUILLO_B", "b"}}},
      {"QUILLO_A=first \\\n  second\n", {{"QUILLO_A", "first   second"}}},
      {"QUILLO_A=\"line one\nline two\"\nQUILLO_B=b\n", {{"QUILLO_A", "line one\nline two"}, {"QUILLO_B", "b"}}},
      {"QUILLO_A=\"joined \\\nline\"\n", {{"QUILLO_A", "joined line"}}},
      {"QUILLO_A=1\nQUILLO_A=2\n", {{"QUILLO_A", "2"}}},
      {"QUILLO_A=crlf\r\nQUILLO_B=b\r\n", {{"QUILLO_A", "crlf"}, {"QUILLO_B", "b"}}},
      {"QUILLO_A=\"open at the end", {{"QUILLO_A", "open at the end"}}},
      {"QUILLO_A=a=b\tc", {{"QUILLO_A", "a=b\tc"}}},
      {"export QUILLO_A=1\nQUILLO-B=2\n1QUILLO=3\nQUILLO_C\n", {}},
      {"QUILLO_A=\nQUILLO_B=''\n", {{"QUILLO_A", ""}, {"QUILLO_B", ""}}, false},
      {"QUILLO_A=$HOME ${PATH} \\$x\nQUILLO_B=\"$(id) `id`\"\n", {{"QUILLO_A", "$HOME ${PATH} $x"}, {"QUILLO_B", "$(id) `id`"}},
       false},
  };
  bool compared = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::TempDir dir;
    EXPECT_EQ(loadedSettings(dir, c.file), c.expected);
    if (!c.compareWithSystemd) continue;
    if (const auto systemd = systemdSettings(dir, c.file)) {
      EXPECT_EQ(*systemd, c.expected) << "systemd's own reading";
      compared = true;
    }
  }
  if (!compared) std::cout << "[ NOTE ] no systemd environment generator here: the table alone is checked\n";

  // Lines that assign nothing are named; the environment wins over the file.
  testsupport::TempDir dir;
  std::string err;
  const auto loaded = loadedSettings(dir, "QUILLO_A=1\nexport QUILLO_B=2\nQUILLO_C\n", &err, "export QUILLO_A=env; ");
  EXPECT_EQ(loaded, (std::map<std::string, std::string>{{"QUILLO_A", "env"}}));
  EXPECT_EQ(err, "quillo-event.sh: " + dir.path() + "/settings line 2 is not NAME=value; ignored\n"
                 "quillo-event.sh: " + dir.path() + "/settings line 3 is not NAME=value; ignored\n");
}

// A daemon's user with a spool of its own (made by quillo-spool-flush@USER) keeps its events
// there rather than in the settings file's spool; QUILLO_SPOOL_DIR in the environment wins.
TEST(ExamplesE2E, ADaemonsOwnSpoolWinsOverTheSettingsFile) {
  testsupport::TempDir dir;
  const std::string spools = dir.path() + "/spools";
  ::mkdir(spools.c_str(), 0755);
  const std::string user = getpwuid(::geteuid())->pw_name;
  const std::string pick = "quillo_user_spools=" + spools + "; ";
  const std::string file = "QUILLO_SPOOL_DIR=/var/spool/quillo-create-remote\n";
  EXPECT_EQ(loadedSettings(dir, file, nullptr, pick)["QUILLO_SPOOL_DIR"], "/var/spool/quillo-create-remote");
  ASSERT_EQ(::mkdir((spools + "/" + user).c_str(), 0700), 0);
  EXPECT_EQ(loadedSettings(dir, file, nullptr, pick)["QUILLO_SPOOL_DIR"], spools + "/" + user);
  EXPECT_EQ(loadedSettings(dir, file, nullptr, pick + "export QUILLO_SPOOL_DIR=/env; ")["QUILLO_SPOOL_DIR"], "/env");
}

// --- Settings an adapter cannot use ---

// Runs `program` with `args` as the user `uid` (and its group), as a daemon of that user runs an
// adapter.
testsupport::ProcessResult runAs(uid_t uid, const std::string& program, std::vector<std::string> args,
                                 testsupport::ProcessOptions options) {
  options.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", program};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return testsupport::runProcess("/usr/bin/setpriv", options);
}

// What an adapter does, with the shell assignments `setup` made first (where quillo-event.sh
// looks for the default settings file, the users' spools): sources quillo-event.sh and sends an
// event through quillo_notify. Its messages begin "quillo-event.sh: ".
std::vector<std::string> adapterHarness(const std::string& setup) {
  return {"-c", ". \"$0\"; " + setup + "; json_object host db-7 service disk | quillo_notify", kExamples + "quillo-event.sh"};
}

// A folder for `uid` only, mode 0700: a spool of that user.
std::string spoolOf(const std::string& path, uid_t uid) {
  std::filesystem::create_directory(path);
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return path;
}

// Removes the variable `name` from the environment `options` give.
void dropEnv(testsupport::ProcessOptions& options, const std::string& name) {
  std::erase_if(options.env, [&](const auto& variable) { return variable.first == name; });
}

// An empty <dir>/syslog that the stand-in `logger` run as any user can append to.
std::string emptySyslog(const testsupport::TempDir& dir) {
  const std::string syslog = dir.write("syslog", "");
  EXPECT_EQ(::chmod(syslog.c_str(), 0666), 0);
  return syslog;
}

// A settings file that is there but cannot be read stands for no defaults: a daemon's user that
// may not read it would otherwise send to the built-in plain-http localhost address, or keep the
// event for it, and the flusher would later send the real password there. The adapter stops with
// 1 and says so; nothing is sent or kept, and syslog has the line.
TEST(ExamplesE2E, ASettingsFileThatCannotBeReadStopsTheAdapterKeepingNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  StandIn server;
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other user reaches the spools and syslog
  const std::string locked = dir.write("locked", std::string("QUILLO_PASSWORD=") + kPassword + "\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  const std::string folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);

  struct Case {
    std::string what;
    uid_t as;
    bool defaultFile;  // the file is the default one (else named by QUILLO_SETTINGS)
    std::string file, expected;
  };
  const std::vector<Case> cases = {
      {"the default file, root's, mode 0600", other, true, locked,
       "quillo-event.sh: cannot read the settings file " + locked + " as user nobody: Permission denied; "
       "nothing was sent or kept"},
      {"a named file, root's, mode 0600", other, false, locked,
       "notify-event.sh: cannot read the settings file " + locked + " (named by QUILLO_SETTINGS) as user nobody: "
       "Permission denied; nothing was sent or kept"},
      {"a folder, which root cannot read either", 0, true, folder,
       "quillo-event.sh: cannot read the settings file " + folder + " as user root: Is a directory; "
       "nothing was sent or kept"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string syslog = emptySyslog(dir);
    const std::string spool = spoolOf(dir.path() + "/spool-" + std::to_string(i), c.as);
    // The server and the spool come from the environment: with the file passed over, the event
    // would go to the server without a password and be kept, waiting on the operator.
    auto options = exampleOptions({}, server.url(), Secret::Password, dir);
    dropEnv(options, "QUILLO_PASSWORD");
    dropEnv(options, "QUILLO_SETTINGS");
    options.env.insert(options.env.end(), {{"QUILLO_SPOOL_DIR", spool}, {"QUILLO_RETRY", "0"}});
    testsupport::ProcessResult r;
    if (c.defaultFile) {
      r = runAs(c.as, "/bin/bash", adapterHarness("quillo_default_settings=" + c.file), options);
    } else {
      options.env.emplace_back("QUILLO_SETTINGS", c.file);
      r = runAs(c.as, kExamples + "notify-event.sh", {"db-7", "disk", "CRITICAL", "full"}, options);
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, c.expected + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(spool));
    EXPECT_EQ(readFile(syslog), "-t quillo-create-remote -p user.err -- " + c.expected + " (exit status 1)\n");
  }
  EXPECT_TRUE(server.events().empty());
}

// A daemon's user without a spool of its own, whom the settings file sends to root's spool,
// is told which unit makes its spool; it sends and keeps nothing (the tool could not keep the
// event in root's spool, and root's spool checks would say all is well). With its spool made,
// the same run goes through.
TEST(ExamplesE2E, AUserWithoutASpoolOfItsOwnIsToldWhichUnitMakesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  StandIn server;
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string rootSpool = spoolOf(dir.path() + "/root-spool", 0);
  const std::string spools = dir.path() + "/spools";
  std::filesystem::create_directory(spools);
  const std::string settings = dir.write("settings", "QUILLO_SERVER=" + server.url() + "\nQUILLO_PASSWORD=" + kPassword +
                                                         "\nQUILLO_SPOOL_DIR=" + rootSpool + "\n");
  auto options = exampleOptions({}, server.url(), Secret::Password, dir);
  options.env = {options.env[0], {"QUILLO_SETTINGS", settings}};  // PATH, and the settings from the file
  const std::string syslog = emptySyslog(dir);
  const auto harness = adapterHarness("quillo_user_spools=" + spools);

  const auto r = runAs(nobody->pw_uid, "/bin/bash", harness, options);
  const std::string expected = "quillo-event.sh: nobody has no spool of its own (" + spools +
                               "/nobody, which quillo-spool-flush@nobody.timer makes) and the settings file's spool " +
                               rootSpool + " belongs to another user; nothing was sent or kept";
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, expected + "\n");
  EXPECT_EQ(readFile(syslog), "-t quillo-create-remote -p user.err -- " + expected + " (exit status 1)\n");
  EXPECT_TRUE(server.events().empty());
  EXPECT_TRUE(std::filesystem::is_empty(rootSpool));

  spoolOf(spools + "/nobody", nobody->pw_uid);
  const auto made = runAs(nobody->pw_uid, "/bin/bash", harness, options);
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.out, "1\n");
  EXPECT_EQ(server.events().size(), 1u);
}

// A base URL with a blank, # or ? is a setting gone wrong (most often a comment after the value,
// which the settings file keeps as part of it): refused, nothing sent.
TEST(ExamplesE2E, ABaseUrlWithABlankHashOrQuestionMarkIsRefused) {
  testsupport::TestServer server([](const testsupport::RecordedRequest&) { return testsupport::Reply::text(404, "no"); });
  const std::string url = server.url("/zarn");
  struct Case {
    std::string file;  // the settings file's text, or "" for QUILLO_SERVER in the environment
    std::string env;
  };
  const std::vector<Case> cases = {
      {"QUILLO_SERVER=" + url + "   # our server\n", ""},
      {"QUILLO_SERVER=\"" + url + "\tx\"\n", ""},
      {"QUILLO_SERVER=\"" + url + "\n\"\n", ""},
      {"", url + "?tenant=1"},
      {"", url + "#top"},
      {"", url.substr(0, url.size() - 2) + " rn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + c.env);
    testsupport::TempDir dir;
    auto options = exampleOptions({"db-7", "disk", "CRITICAL", "full"}, c.env, Secret::Password, dir);
    std::string origin = "the environment";
    if (!c.file.empty()) {
      dropEnv(options, "QUILLO_SERVER");
      origin = dir.write("settings", c.file);
      for (auto& [name, value] : options.env) {
        if (name == "QUILLO_SETTINGS") value = origin;
      }
    }
    const auto r = testsupport::runProcess(kExamples + "notify-event.sh", options);
    const std::string expected = "notify-event.sh: QUILLO_SERVER in " + origin +
                                 " is not a base URL: it holds a blank, # or ? (a comment goes on a line of its own); "
                                 "nothing was sent or kept";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, expected + "\n");
    EXPECT_EQ(readFile(dir.path() + "/syslog"), "-t quillo-create-remote -p user.err -- " + expected + " (exit status 1)\n");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// An event kept because the login was refused waits on the operator, not on the server: the
// adapter's line, in syslog as an error, says what to mend, and so does that of an event kept
// behind it and run-and-report's.
TEST(ExamplesE2E, AnEventWaitingOnTheOperatorSaysWhyInSyslog) {
  StandIn server;
  testsupport::TempDir dir;
  const std::string spool = dir.path() + "/spool";
  const std::string why = "the server refused the login (401): check the user name and the password";
  auto options = exampleOptions({"db-7", "disk", "CRITICAL", "full"}, server.url(), Secret::Password, dir);
  for (auto& [name, value] : options.env) {
    if (name == "QUILLO_PASSWORD") value = "not-the-password";
  }
  options.env.insert(options.env.end(), {{"QUILLO_SPOOL_DIR", spool}, {"QUILLO_RETRY", "0"}});
  const std::string line = "notify-event.sh: the event is kept in " + spool + ", waiting on the operator: " + why;
  for (const char* run : {"the login refused", "kept behind the first"}) {
    SCOPED_TRACE(run);
    dir.write("syslog", "");
    const auto r = testsupport::runProcess(kExamples + "notify-event.sh", options);
    EXPECT_EQ(r.exitCode, 75) << r.err;
    EXPECT_THAT(r.err, HasSubstr("\n" + line + " (exit status 75)\n"));
    EXPECT_EQ(readFile(dir.path() + "/syslog"), "-t quillo-create-remote -p user.err -- " + line + " (exit status 75)\n");
  }

  dir.write("syslog", "");
  options.args = {"sh", "-c", "exit 3"};
  const auto report = testsupport::runProcess(kExamples + "run-and-report.sh", options);
  EXPECT_EQ(report.exitCode, 3);
  EXPECT_THAT(report.err, HasSubstr("\nrun-and-report: exit status 3 kept in the spool, waiting on the operator: " + why + "\n"));
  EXPECT_EQ(readFile(dir.path() + "/syslog"),
            "-t quillo-create-remote -p user.err -- run-and-report.sh: sh -c exit\\ 3: exit status 3 kept in the spool, "
            "waiting on the operator: " + why + " (exit status 3)\n");
  EXPECT_TRUE(server.events().empty());
}

TEST(ExamplesE2E, RunAndReportTellsAKeptReportFromALostOne) {
  testsupport::TempDir dir;
  const std::string tool = fakeTool(dir, 75);
  testsupport::ProcessOptions options;
  options.args = {"sh", "-c", "echo broken; exit 4"};
  options.clearEnv = true;
  options.env = {{"PATH", syslogStandIn(dir) + ":/usr/bin:/bin"}, {"QUILLO_SETTINGS", "/dev/null"}, {"QUILLO_TOOL", tool}};
  const auto r = testsupport::runProcess(kExamples + "run-and-report.sh", options);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "broken\n");
  EXPECT_EQ(r.err, "run-and-report: exit status 4 kept in the spool, to be reported later\n");
  EXPECT_THAT(readFile(tool + ".call"), StartsWith("-q=false\n-retry\n3\n"));  // the default retries
}

TEST(ExamplesE2E, AnEventTheServerCannotTakeIsKeptInTheSpoolAndTheAdapterSaysSo) {
  testsupport::TempDir dir;
  std::string url;
  {
    StandIn gone;
    url = gone.url();
  }  // nothing listens there any more
  ASSERT_THAT(url, StartsWith("http://127.0.0.1:"));
  const std::string spool = dir.path() + "/spool";
  auto options = exampleOptions({}, url, Secret::Password, dir);
  for (auto& [name, value] : options.env) {
    if (name == "QUILLO_SETTINGS") value = dir.write("settings", "QUILLO_RETRY=0\nQUILLO_SPOOL_DIR=" + spool + "\n");
  }
  options.env.insert(options.env.end(), {{"MONIT_EVENT", "Does not exist"}, {"MONIT_SERVICE", "sshd"}});
  const auto r = testsupport::runProcess(kExamples + "monit-notify.sh", options);
  EXPECT_EQ(r.exitCode, 75) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("monit-notify.sh: the server did not take the event; it is kept in " + spool +
                               " and will be delivered later (exit status 75)\n"));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    if (entry.path().extension() == ".json") kept.push_back(readFile(entry.path()));
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0], HasSubstr(R"(\"service\":\"sshd\")"));
}

// --- --check-settings ---

// Every adapter started with --check-settings alone prints the settings a run would use and
// where each came from, the password masked (in the base URL too), the tool it found, how it
// would log in and the spool; it sends nothing and makes no spool.
TEST(ExamplesE2E, CheckSettingsPrintsWhatARunWouldUseAndSendsNothing) {
  testsupport::TestServer server([](const testsupport::RecordedRequest&) { return testsupport::Reply::text(404, "no"); });
  testsupport::TempDir dir;
  const std::string url = server.url("/zarn");
  const std::string withUser = "http://ops:" + std::string(kPassword) + "@" + url.substr(7);
  const std::string settings = dir.write("settings", "QUILLO_SERVER=" + withUser + "\nQUILLO_USER=ops\nQUILLO_PASSWORD=" +
                                                         kPassword + "\n# a comment\n");
  const std::string spool = dir.path() + "/spool";
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string expected =
      "settings file: " + settings + " (read)\n"
      "QUILLO_SERVER=http://(not shown)@" + url.substr(7) + " (from " + settings + ")\n"
      "QUILLO_USER=ops (from " + settings + ")\n"
      "QUILLO_PASSWORD=(set, not shown) (from " + settings + ")\n"
      "QUILLO_TOKEN=(not set)\n"
      "QUILLO_TOKEN_SCRIPT=/usr/local/zarn/bin/generate_auth_token.pl (the tool's default)\n"
      "QUILLO_RETRY=5 (from the environment)\n"
      "QUILLO_SPOOL_DIR=" + spool + " (from the environment)\n"
      "QUILLO_TOOL=quillo-create-remote (the default)\n"
      "tool: " + std::string(QUILLO_BINARY) + "\n"
      "login: form login as ops with QUILLO_PASSWORD\n"
      "spool: " + spool + ", which " + me->pw_name + " can write (not there yet: the tool makes it)\n";
  for (const std::string adapter : {"notify-event.sh", "monit-notify.sh", "nagios-notify.sh", "quillo-unit-failed.sh",
                                    "run-and-report.sh"}) {
    SCOPED_TRACE(adapter);
    auto options = exampleOptions({"--check-settings"}, url, Secret::Password, dir);
    dropEnv(options, "QUILLO_SERVER");
    dropEnv(options, "QUILLO_PASSWORD");
    dropEnv(options, "QUILLO_SETTINGS");
    options.env.insert(options.env.end(), {{"QUILLO_SETTINGS", settings}, {"QUILLO_RETRY", "5"}, {"QUILLO_SPOOL_DIR", spool}});
    const auto r = testsupport::runProcess(kExamples + adapter, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, testing::Not(HasSubstr(kPassword)));
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(spool));
}

// --check-settings refuses what a run could not use, as a run would, and what
// quillo-spool-flush would refuse later: a token script it would not run, a spool this user's
// tool cannot keep events in. It says why on standard error, ends with 1 and sends nothing.
TEST(ExamplesE2E, CheckSettingsRefusesWhatCannotWork) {
  testsupport::TestServer server([](const testsupport::RecordedRequest&) { return testsupport::Reply::text(404, "no"); });
  testsupport::TempDir dir;
  const e2e::TrustedDir trusted;  // none where only root and this user may write: that case is left out
  const std::string trustedScript =
      trusted.path().empty() ? "" : trusted.write("token.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\"\n");
  const std::string tmpScript = dir.write("token.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\"\n", true);
  const std::string openSpool = dir.path() + "/open-spool";
  std::filesystem::create_directory(openSpool);
  ASSERT_EQ(::chmod(openSpool.c_str(), 0777), 0);
  const std::string othersSpool = dir.path() + "/others-spool";
  std::filesystem::create_directory(othersSpool);
  const bool root = ::geteuid() == 0;
  if (root) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(othersSpool.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  const std::string url = server.url("/zarn");
  const std::string missing = dir.path() + "/missing";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;  // "": the settings can be used
  };
  std::vector<Case> cases = {
      {"a named settings file that is not there", {{"QUILLO_SETTINGS", missing}},
       "cannot read the settings file " + missing + " (named by QUILLO_SETTINGS)"},
      {"a base URL with a comment", {{"QUILLO_SERVER", url + " # ours"}},
       "QUILLO_SERVER in the environment is not a base URL: it holds a blank, # or ? (a comment goes on a line of "
       "its own); nothing was sent or kept"},
      {"a token script under /tmp", {{"QUILLO_TOKEN", kToken}, {"QUILLO_TOKEN_SCRIPT", tmpScript}},
       "the token script " + tmpScript + " cannot be used: /tmp is writable by group or others (mode 1777) "
       "(quillo-spool-flush would not run it)"},
      {"a token script that is not there", {{"QUILLO_TOKEN", kToken}, {"QUILLO_TOKEN_SCRIPT", missing}},
       "the token script " + missing + " cannot be used: " + missing +
           ": No such file or directory (quillo-spool-flush would not run it)"},
      {"a spool anyone can write", {{"QUILLO_SPOOL_DIR", openSpool}},
       "the spool " + openSpool + " cannot be used by " + ::getpwuid(::geteuid())->pw_name +
           ": it is writable by group or others (mode 0777)"},
  };
  if (!trustedScript.empty()) {
    cases.push_back(
        {"a token script the flusher trusts", {{"QUILLO_TOKEN", kToken}, {"QUILLO_TOKEN_SCRIPT", trustedScript}}, ""});
  }
  if (root) {
    cases.push_back({"another user's spool", {{"QUILLO_SPOOL_DIR", othersSpool}},
                     "the spool " + othersSpool + " cannot be used by root: it belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = exampleOptions({"--check-settings"}, url, Secret::Password, dir);
    for (const auto& [name, value] : c.env) {
      dropEnv(options, name);
      options.env.emplace_back(name, value);
    }
    const auto r = testsupport::runProcess(kExamples + "notify-event.sh", options);
    EXPECT_EQ(r.exitCode, c.error.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.error.empty() ? "" : "notify-event.sh: " + c.error + "\n");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// --- monit ---

// monit-notify.sh with monit's variables as monit sets them for an `exec` action.
testsupport::ProcessResult runMonitNotify(const StandIn& server, const testsupport::TempDir& dir,
                                          std::vector<std::pair<std::string, std::string>> monit) {
  auto options = exampleOptions({}, server.url(), Secret::Password, dir);
  options.env.insert(options.env.end(), monit.begin(), monit.end());
  return testsupport::runProcess(kExamples + "monit-notify.sh", options);
}

TEST(ExamplesE2E, MonitNotifyMapsMonitsEventToAState) {
  StandIn server;
  testsupport::TempDir dir;
  struct Case {
    std::string event, programStatus, state;
  };
  const std::vector<Case> cases = {
      {"Does not exist", "", "CRITICAL"},       {"Exists", "", "OK"},
      {"Connection failed", "", "CRITICAL"},    {"Connection succeeded", "", "OK"},
      {"Resource limit matched", "", "CRITICAL"}, {"Saturation exceeded", "", "CRITICAL"},
      {"Timeout", "", "CRITICAL"},              {"Timeout recovery", "", "OK"},
      {"Checksum changed", "", "WARNING"},      {"Checksum not changed", "", "OK"},
      {"Data access error", "", "CRITICAL"},    {"Something new", "", "UNKNOWN"},
      // A program's status event: the exit status read as a monitoring plugin's.
      {"Status failed", "2", "CRITICAL"},       {"Status failed", "1", "WARNING"},
      {"Status failed", "3", "UNKNOWN"},        {"Status succeeded", "0", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.programStatus);
    std::vector<std::pair<std::string, std::string>> monit = {
        {"MONIT_EVENT", c.event}, {"MONIT_SERVICE", "svc"}, {"MONIT_HOST", "db-7"}};
    if (!c.programStatus.empty()) monit.emplace_back("MONIT_PROGRAM_STATUS", c.programStatus);
    const auto r = runMonitNotify(server, dir, monit);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto events = server.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(textMembers(events.back(), {"state", "event"}), (std::vector<std::string>{c.state, c.event}));
    EXPECT_EQ(events.back().find("\"program_status\":" + c.programStatus + ",") != std::string::npos,
              !c.programStatus.empty())
        << events.back();
  }

  // All of monit's text arrives unchanged; without MONIT_EVENT the script was not started by monit.
  const auto r = runMonitNotify(server, dir,
                                {{"MONIT_EVENT", "Status failed"}, {"MONIT_SERVICE", kHostile[1]}, {"MONIT_HOST", kHostile[0]},
                                 {"MONIT_DESCRIPTION", kHostile[3]}, {"MONIT_DATE", "Tue, 15 Dec 2026 15:51:55"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(textMembers(server.events().back(), {"host", "service", "output", "time", "state"}),
            (std::vector<std::string>{kHostile[0], kHostile[1], kHostile[3], "Tue, 15 Dec 2026 15:51:55", "CRITICAL"}));
  const auto unstarted = runMonitNotify(server, dir, {});
  EXPECT_EQ(unstarted.exitCode, 2);
  EXPECT_THAT(unstarted.err, HasSubstr("usage: monit-notify.sh (no arguments; started by monit's exec action"));
}

// Waits until the stand-in has taken `count` events (for a minute at most).
std::vector<std::string> awaitEvents(const StandIn& server, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + testsupport::kEventWait;
  auto events = server.events();
  while (events.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events = server.events();
  }
  return events;
}

// The event of `service` among `events`, or "".
std::string eventOf(const std::vector<std::string>& events, const std::string& service) {
  for (const auto& event : events) {
    if (textMembers(event, {"service"})[0] == service) return event;
  }
  return "";
}

TEST(ExamplesE2E, MonitNotifyReportsWhatMonitSees) {
  if (::access("/usr/bin/monit", X_OK) != 0) GTEST_SKIP() << "monit is not installed (scripts/bootstrap.sh installs it)";
  StandIn server;
  testsupport::TempDir dir;
  // The settings come from a file, which monit's environment names; monit runs every second.
  const std::string settings = dir.write("settings", "QUILLO_SERVER=" + server.url() + "\nQUILLO_PASSWORD=" + kPassword + "\n");
  dir.write("probe.sh", "#!/bin/sh\nprintf '%s\\n' 'DISK WARNING - free space: / 9% \"root\" \\'\nexit 1\n", true);
  const std::string notify = kExamples + "monit-notify.sh";
  const std::string& d = dir.path();
  const std::string rc = dir.write("monitrc",
                                   "set daemon 1\n"
                                   "set logfile " + d + "/monit.log\n"
                                   "set idfile " + d + "/monit.id\n"
                                   "set statefile " + d + "/monit.state\n"
                                   "set pidfile " + d + "/monit.pid\n"
                                   "check file watched with path " + d + "/watched\n"
                                   "  if does not exist then exec \"" + notify + "\"\n"
                                   "  else if succeeded then exec \"" + notify + "\"\n"
                                   "check program probe with path \"" + d + "/probe.sh\"\n"
                                   "  if status != 0 then exec \"" + notify + "\"\n");
  ASSERT_EQ(::chmod(rc.c_str(), 0600), 0);  // monit refuses a control file others may read

  subprocess::Options options;
  options.program = "/usr/bin/monit";
  options.args = {"monit", "-I", "-c", rc};
  options.environment = std::vector<std::string>{"PATH=" + searchPath(syslogStandIn(dir)), "QUILLO_SETTINGS=" + settings, "TZ=UTC"};
  const std::string monitOut = dir.write("monit.out", "");
  options.moreActions = [monitOut](posix_spawn_file_actions_t& actions) {
    return ::posix_spawn_file_actions_addopen(&actions, 1, monitOut.c_str(), O_WRONLY, 0);
  };
  subprocess::Child monit;
  ASSERT_TRUE(subprocess::start(options, monit).ok());
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{monit.pid};

  auto events = awaitEvents(server, 2);
  ASSERT_EQ(events.size(), 2u) << readFile(d + "/monit.log");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string missing = eventOf(events, "watched");
  EXPECT_EQ(textMembers(missing, {"host", "state", "event", "output"}),
            (std::vector<std::string>{host, "CRITICAL", "Does not exist", "file doesn't exist"}));
  EXPECT_THAT(textMembers(missing, {"time"})[0], testing::MatchesRegex("[A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9]+ .*"));
  const std::string probe = eventOf(events, "probe");
  EXPECT_EQ(textMembers(probe, {"state", "event", "output"}),
            (std::vector<std::string>{"WARNING", "Status failed",
                                      "status failed (1) -- DISK WARNING - free space: / 9% \"root\" \\"}));
  EXPECT_THAT(probe, HasSubstr("\"program_status\":1"));

  // The file appears: monit reports the recovery.
  dir.write("watched", "");
  events = awaitEvents(server, 3);
  ASSERT_EQ(events.size(), 3u) << readFile(d + "/monit.log");
  EXPECT_EQ(textMembers(events[2], {"service", "state", "event"}), (std::vector<std::string>{"watched", "OK", "Exists"}));
}

// With its server down, monit run as a daemon still leaves a trace: the adapter, run from where
// `cmake --install` puts it, keeps the event in the spool and says so in syslog.
TEST(ExamplesE2E, MonitWithTheServerDownKeepsTheEventAndLeavesASyslogLine) {
  if (::access("/usr/bin/monit", X_OK) != 0) GTEST_SKIP() << "monit is not installed (scripts/bootstrap.sh installs it)";
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  testsupport::ProcessOptions install;
  install.args = {"--install", QUILLO_BUILD_DIR, "--prefix", d + "/prefix", "--component", "tool"};
  const auto installed = testsupport::runProcess(QUILLO_CMAKE, install);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  const std::string notify = d + "/prefix/lib/quillo-create-remote/monit-notify.sh";
  ASSERT_EQ(::access(notify.c_str(), X_OK), 0);

  std::string url;
  {
    StandIn gone;
    url = gone.url();
  }  // nothing listens there any more
  const std::string spool = d + "/spool";
  const std::string settings = dir.write("settings", "QUILLO_SERVER=" + url + "\nQUILLO_PASSWORD=" + kPassword +
                                                         "\nQUILLO_RETRY=0\nQUILLO_SPOOL_DIR=" + spool + "\n");
  dir.write("probe.sh", "#!/bin/sh\necho 'DISK CRITICAL - free space: / 3%'\nexit 2\n", true);
  const std::string rc = dir.write("monitrc",
                                   "set daemon 1\n"
                                   "set logfile " + d + "/monit.log\n"
                                   "set idfile " + d + "/monit.id\n"
                                   "set statefile " + d + "/monit.state\n"
                                   "set pidfile " + d + "/monit.pid\n"
                                   "check program probe with path \"" + d + "/probe.sh\"\n"
                                   "  if status != 0 then exec \"" + notify + "\"\n");
  ASSERT_EQ(::chmod(rc.c_str(), 0600), 0);

  subprocess::Options options;
  options.program = "/usr/bin/monit";
  options.args = {"monit", "-I", "-c", rc};
  const std::string bin = hermeticBin(dir, kScriptPrograms);
  options.environment = std::vector<std::string>{"PATH=" + d + "/prefix/bin:" + bin, "QUILLO_SETTINGS=" + settings, "TZ=UTC"};
  subprocess::Child monit;
  ASSERT_TRUE(subprocess::start(options, monit).ok());
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{monit.pid};

  const auto end = std::chrono::steady_clock::now() + testsupport::kEventWait;
  while (readFile(d + "/syslog").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(readFile(d + "/syslog"),
            "-t quillo-create-remote -p user.warning -- monit-notify.sh: the server did not take the event; it is kept in " +
                spool + " and will be delivered later (exit status 75)\n")
      << readFile(d + "/monit.log");
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    if (entry.path().extension() == ".json") kept.push_back(readFile(entry.path()));
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0], HasSubstr(R"(\"service\":\"probe\")"));
  EXPECT_THAT(kept[0], HasSubstr(R"(\"state\":\"CRITICAL\")"));

  // The operator sees it: the installed flusher's --check, run as the spool's owner, says the
  // entry has waited past the thresholds it is given, in the line and status monit reads.
  struct Thresholds {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const Thresholds checks[] = {
      {{"--warning", "0"}, 1, "SPOOL WARNING - 1 event waiting, the oldest for [0-9]+s \\(warning at 0s\\)"},
      {{"--warning", "0", "--critical", "0"}, 2, "SPOOL CRITICAL - 1 event waiting, the oldest for [0-9]+s \\(critical at 0s\\)"},
      {{}, 0, "SPOOL OK - 1 event waiting, the oldest for [0-9]+s"},
  };
  for (const Thresholds& c : checks) {
    testsupport::ProcessOptions check;
    check.args = {"--check", "--dir", spool};
    check.args.insert(check.args.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::runProcess(d + "/prefix/bin/quillo-spool-flush", check);
    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, testing::MatchesRegex(c.line + " \\| waiting=1 oldest=[0-9]+s rejected=0 corrupt=0\n"));
  }
}

// --- Nagios and Icinga ---

// The command_line of the definition named `name` in the script's header, as pasted.
std::string pastedCommandLine(const std::string& name) {
  std::istringstream in(readFile(kExamples + "nagios-notify.sh"));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("command_name    " + name) != std::string::npos) inside = true;
    const auto at = line.find("command_line    ");
    if (inside && at != std::string::npos) return line.substr(at + 16);
  }
  return "";
}

// What Nagios does with a command line, with enable_environment_macros=1: macros replaced by
// their values, then /bin/sh -c, every macro also in the environment as NAGIOS_<NAME>.
testsupport::ProcessResult runAsNagios(std::string commandLine,
                                       const std::vector<std::pair<std::string, std::string>>& macros,
                                       const std::string& url, const testsupport::TempDir& dir) {
  const std::string installed = "/usr/lib/quillo-create-remote/nagios-notify.sh";
  commandLine.replace(commandLine.find(installed), installed.size(), kExamples + "nagios-notify.sh");
  for (const auto& [name, value] : macros) {
    const std::string macro = "$" + name + "$";
    for (auto at = commandLine.find(macro); at != std::string::npos; at = commandLine.find(macro, at + value.size())) {
      commandLine.replace(at, macro.size(), value);
    }
  }
  auto options = exampleOptions({"-c", commandLine}, url, Secret::Token, dir);
  for (const auto& [name, value] : macros) options.env.emplace_back("NAGIOS_" + name, value);
  return testsupport::runProcess("/bin/sh", options);
}

TEST(ExamplesE2E, NagiosNotifyWorksFromThePastedCommandDefinitions) {
  StandIn server;
  testsupport::TempDir dir;
  // No macro on the command line: a shell would read its value as code.
  for (const char* name : {"notify-service-by-quillo", "notify-host-by-quillo"}) {
    EXPECT_EQ(pastedCommandLine(name), "/usr/lib/quillo-create-remote/nagios-notify.sh") << name;
  }
  // Plugin output that would run commands if a shell read it, delivered as it is.
  const std::string& d = dir.path();
  const std::string output = "DISK CRITICAL - $(touch " + d + "/ran1) `touch " + d + "/ran2` \"q\" 'q' \\ ;(x) $HOME\nsecond line";
  const std::string time = "Tue Dec 15 10:00:00 UTC 2026";
  const auto service = runAsNagios(pastedCommandLine("notify-service-by-quillo"),
                                   {{"NOTIFICATIONTYPE", "PROBLEM"}, {"HOSTNAME", "db-7"}, {"SERVICEDESC", "Root disk"},
                                    {"SERVICESTATE", "CRITICAL"}, {"SERVICEOUTPUT", output}, {"LONGDATETIME", time}},
                                   server.url(), dir);
  EXPECT_EQ(service.exitCode, 0) << service.err;
  EXPECT_EQ(service.out, "1\n");
  const auto host = runAsNagios(pastedCommandLine("notify-host-by-quillo"),
                                {{"NOTIFICATIONTYPE", "RECOVERY"}, {"HOSTNAME", "db-7"}, {"HOSTSTATE", "UP"},
                                 {"HOSTOUTPUT", "PING OK - Packet loss = 0%"}, {"LONGDATETIME", time}},
                                server.url(), dir);
  EXPECT_EQ(host.exitCode, 0) << host.err;
  const auto events = server.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(textMembers(events[0], {"host", "service", "state", "notification", "output", "time"}),
            (std::vector<std::string>{"db-7", "Root disk", "CRITICAL", "PROBLEM", output, time}));
  EXPECT_EQ(events[1], R"({"host":"db-7","notification":"RECOVERY","output":"PING OK - Packet loss = 0%",)"
                       R"("state":"OK","time":"Tue Dec 15 10:00:00 UTC 2026"})");  // no service member
  EXPECT_NE(::access((d + "/ran1").c_str(), F_OK), 0);
  EXPECT_NE(::access((d + "/ran2").c_str(), F_OK), 0);
}

TEST(ExamplesE2E, NagiosNotifyReadsEnvironmentMacrosAndMapsHostStates) {
  StandIn server;
  testsupport::TempDir dir;
  struct Case {
    std::string prefix, service, stateMacro, state, expected;
  };
  const std::vector<Case> cases = {
      {"NAGIOS_", kHostile[1], "SERVICESTATE", "WARNING", "WARNING"},
      {"ICINGA_", kHostile[1], "SERVICESTATE", "UNKNOWN", "UNKNOWN"},
      {"NAGIOS_", "", "HOSTSTATE", "DOWN", "CRITICAL"},
      {"ICINGA_", "", "HOSTSTATE", "UNREACHABLE", "UNKNOWN"},
      {"NAGIOS_", "", "HOSTSTATE", "UP", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + c.stateMacro + "=" + c.state);
    auto options = exampleOptions({}, server.url(), Secret::Password, dir);
    const std::string outputMacro = c.service.empty() ? "HOSTOUTPUT" : "SERVICEOUTPUT";
    options.env.insert(options.env.end(), {{c.prefix + "NOTIFICATIONTYPE", "PROBLEM"},
                                           {c.prefix + "HOSTNAME", kHostile[0]},
                                           {c.prefix + c.stateMacro, c.state},
                                           {c.prefix + outputMacro, kHostile[3]},
                                           {c.prefix + "LONGDATETIME", "Tue Dec 15 10:00:00 UTC 2026"}});
    if (!c.service.empty()) options.env.emplace_back(c.prefix + "SERVICEDESC", c.service);
    const auto r = testsupport::runProcess(kExamples + "nagios-notify.sh", options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto events = server.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(textMembers(events.back(), {"host", "service", "state", "notification", "output"}),
              (std::vector<std::string>{kHostile[0], c.service, c.expected, "PROBLEM", kHostile[3]}));
  }

  // Neither arguments nor macros, or a wrong number of arguments.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    const auto r = testsupport::runProcess(kExamples + "nagios-notify.sh", exampleOptions(args, server.url(), Secret::Password, dir));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, StartsWith("usage: nagios-notify.sh TYPE HOST SERVICE STATE OUTPUT TIME\n"));
  }
}

}  // namespace

#endif
