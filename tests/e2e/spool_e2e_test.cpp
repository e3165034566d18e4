// Keeping an event in the spool (QUILLO_SPOOL_DIR) when it could not be delivered: status 75,
// one durable entry without a secret, the Idempotency-Key on every attempt; and nothing of it
// when the spool is off or the server judged the event.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "spool/entry.h"

using namespace quillo;

namespace {

namespace fs = std::filesystem;
using testsupport::Reply;
using testsupport::StdinMode;
using ::testing::HasSubstr;

constexpr const char* kPassword = "pw-secret-123";
constexpr const char* kSharedToken = "shared-secret-456";
// Every kind of byte the writer treats specially, and a member order it changes.
constexpr const char* kEvent = R"({"z":[1,2.50,null,true],"a":"<b>&\u2028 caf\u00e9 \"q\"\n","m":{"y":-0.0,"x":1e21}})";

std::vector<std::string> entriesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& item : fs::directory_iterator(dir, ignored)) {
    const std::string name = item.path().filename().string();
    if (spool::isEntryName(name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string keptLine(const std::string& path) { return "[ERROR] quillo-create-remote: event kept in spool: path=" + path; }

class SpoolE2E : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  const std::string spoolDir = dir.path() + "/var/spool/quillo";
  const std::string down = "http://127.0.0.1:" + std::to_string(e2e::closedPort()) + "/zarn";

  testsupport::ProcessResult run(std::vector<std::string> args, bool spoolOn = true, std::string event = kEvent,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    if (spoolOn) env.emplace_back("QUILLO_SPOOL_DIR", spoolDir);
    return e2e::runTool(std::move(args), StdinMode::Bytes, std::move(event), std::move(env));
  }
};

// The server unreachable, by password and by token: the event is kept, complete and without a
// secret, and its text is the very bytes a delivered run sends.
TEST_F(SpoolE2E, AnUnreachableServerKeepsTheEventWithStatus75) {
  const std::string script = dir.write("token.sh", "#!/bin/sh\necho token-output-789\n", true);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool token;
  };
  const Case cases[] = {
      {"password", {"-s", down, "-u", "rask"}, {{"QUILLO_PASSWORD", kPassword}}, false},
      {"token", {"-s", down, "-u", "rask", "-t", kSharedToken, "-path", script, "-v=false"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spoolDir);
    const auto r = run(c.args, true, kEvent, c.env);
    EXPECT_EQ(r.exitCode, 75) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> entries = entriesIn(spoolDir);
    ASSERT_EQ(entries.size(), 1u) << r.err;
    const std::string path = spoolDir + "/" + entries[0];
    const std::vector<std::string> lines = e2e::logLines(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;  // the attempt, the failure, the entry
    EXPECT_THAT(lines[lines.size() - 3], HasSubstr("request failed"));
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr(c.token ? "failed to create event" : "failed to login"));
    EXPECT_EQ(lines[lines.size() - 2].find("[ERROR]"), 0u);
    EXPECT_EQ(lines[lines.size() - 1], keptLine(path));

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(spoolDir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_THAT(namesIn(spoolDir), ::testing::ElementsAre(entries[0]));  // no temporary file left

    const std::string content = readFile(path);
    for (const char* secret : {kPassword, kSharedToken, "token-output-789"}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << content;
    }
    Result<spool::Entry> entry = spool::decodeEntry(content);
    ASSERT_TRUE(entry.ok()) << entry.error().text;
    EXPECT_EQ(entry->server, down);
    EXPECT_EQ(entry->user, "rask");
    EXPECT_EQ(entry->token, c.token);
    EXPECT_EQ(entry->tokenScript, c.token ? script : "");
    EXPECT_EQ(entry->verify, !c.token);
    EXPECT_EQ(entry->idempotencyKey.size(), 32u);

    // The same event delivered: the body on the wire is the kept text, byte for byte.
    testsupport::TestServer server(e2e::sessionServer(kPassword, "s=1", "42"));
    std::vector<std::string> args = c.args;
    args[1] = server.url("/zarn");
    const auto delivered = run(args, false, kEvent, c.env);
    EXPECT_EQ(delivered.exitCode, 0) << delivered.err;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/zarn/quillo/events");
    EXPECT_EQ(entry->body, requests.back().body);
  }
}

// Every outcome in which the server did not judge the event keeps it; a 400 does not.
TEST_F(SpoolE2E, WhatIsKeptAndWhatIsNot) {
  const std::string failingScript = dir.write("fail.sh", "#!/bin/sh\nexit 3\n", true);
  struct Case {
    std::string name;
    testsupport::Handler handler;
    std::vector<std::string> extraArgs;
    int status;
  };
  auto events = [](Reply reply) {
    return [reply](const testsupport::RecordedRequest& request) {
      if (request.target == "/zarn/quillo/login") return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
      return reply;
    };
  };
  const Case cases[] = {
      {"login refused", [](const testsupport::RecordedRequest&) { return Reply::text(401, "no"); }, {}, 75},
      {"event 500", events(Reply::text(500, R"({"error":"down"})", "application/json")), {}, 75},
      {"event 429", events(Reply::text(429, "{}", "application/json")), {}, 75},
      {"token script fails", events(Reply::text(201, R"({"id":"1"})")), {"-t", kSharedToken, "-path", failingScript}, 75},
      {"event 400", events(Reply::text(400, R"({"error":"bad event"})", "application/json")), {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spoolDir);
    testsupport::TestServer server(c.handler);
    std::vector<std::string> args{"-s", server.url("/zarn")};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const auto r = run(args, true, kEvent, {{"QUILLO_PASSWORD", kPassword}});
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entriesIn(spoolDir).size(), c.status == 75 ? 1u : 0u) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(e2e::logLines(r.err),
                (std::vector<std::string>{R"([ERROR] quillo-create-remote: failed to create event: error="bad event ")"}));
      EXPECT_THAT(namesIn(spoolDir), ::testing::IsEmpty());  // written ahead, removed once refused
    }
  }
}

// Every row of the delivery rule as the tool meets it, with the spool on: what the server (or
// the address) answered, the exit status, whether an entry is left, and the last record.
// Taken (any 2xx) and refused for good (4xx but 401/403/408/429, whatever the body; an
// unusable address; an event JSON cannot hold) are never kept (1); not yet delivered is kept
// (75); waiting on the operator (a secret refused with 401/403, to the login or the event; one
// missing) is kept (75) with a record that says what to mend.
TEST_F(SpoolE2E, TheDeliveryRuleDecidesWhatIsKept) {
  const std::string missingScript = dir.path() + "/no-such-token.sh";
  auto events = [](Reply reply) {
    return [reply](const testsupport::RecordedRequest& request) {
      if (request.target == "/zarn/quillo/login") return Reply::text(200, "ok").setCookie("s=1; Path=/zarn");
      return reply;
    };
  };
  auto login = [](int status) {
    return [status](const testsupport::RecordedRequest&) { return Reply::text(status, "no"); };
  };
  const std::string infinity = "x=1" + std::string(400, '0') + ".5";
  enum class Server { Live, Down, None };
  struct Case {
    std::string name;
    testsupport::Handler handler;
    std::vector<std::string> args;  // after "-s <server>" when there is one
    int status;
    std::string lastRecord;  // the last record after "quillo-create-remote: "; a trailing '*' matches any end
    std::vector<std::pair<std::string, std::string>> env = {{"QUILLO_PASSWORD", kPassword}};
    Server server = Server::Live;
    std::string event = kEvent;
  };
  const std::string kept = "event kept in spool: path=";
  const std::string unreadable = "failed to create event: error=*";
  const Case cases[] = {
      // Taken: never kept, the run's failure as before.
      {"201 with a number for an id", events(Reply::text(201, R"({"id":42})", "application/json")), {}, 1, unreadable},
      {"200 with an HTML body", events(Reply::text(200, "<html>ok</html>", "text/html")), {}, 1, unreadable},
      {"a bare 200", events(Reply::text(200, "")), {}, 1, unreadable},
      {"200 with an id", events(Reply::text(200, R"({"id":"5"})", "application/json")), {}, 1,
       R"(failed to create event: error="failed to create event status code 200 ")"},
      // Refused for good.
      {"413", events(Reply::text(413, R"({"error":"too large"})", "application/json")), {}, 1,
       R"(failed to create event: error="failed to create event status code 413 ")"},
      {"413 with a text body", events(Reply::text(413, "too large")), {}, 1, unreadable},
      {"404 with an HTML body", events(Reply::text(404, "<html>not here</html>", "text/html")), {}, 1, unreadable},
      {"400 whose body is not JSON", events(Reply::text(400, "<html>bad</html>", "text/html")), {}, 1, unreadable},
      {"an event JSON cannot hold", events(Reply::text(201, R"({"id":"1"})")), {}, 1,
       R"(failed to create event: error="json: unsupported value: +Inf")", {{"QUILLO_PASSWORD", kPassword}},
       Server::Live, infinity},
      {"an event JSON cannot hold, server down", {}, {}, 1, "failed to login: error=*", {{"QUILLO_PASSWORD", kPassword}},
       Server::Down, infinity},
      {"not a url", {}, {"-s", "not a url"}, 1, "failed to login: error=*", {{"QUILLO_PASSWORD", kPassword}},
       Server::None},
      {"no scheme", {}, {"-s", "localhost:1/zarn"}, 1, "failed to login: error=*", {{"QUILLO_PASSWORD", kPassword}},
       Server::None},
      {"ftp", {}, {"-s", "ftp://127.0.0.1:1/zarn"}, 1, "failed to login: error=*", {{"QUILLO_PASSWORD", kPassword}},
       Server::None},
      {"port 99999", {}, {"-s", "http://127.0.0.1:99999/zarn"}, 1, "failed to login: error=*",
       {{"QUILLO_PASSWORD", kPassword}}, Server::None},
      {"port 99999 with a token", {}, {"-s", "http://127.0.0.1:99999/zarn", "-t", kSharedToken, "-path", "/bin/echo"}, 1,
       "failed to create event: error=*", {}, Server::None},
      // Not yet delivered.
      {"503", events(Reply::text(503, "busy")), {}, 75, kept + "*"},
      {"408", events(Reply::text(408, R"({"error":"slow"})", "application/json")), {}, 75, kept + "*"},
      {"503 asking for an hour", events(Reply::text(503, "busy").header("Retry-After", "3600")), {"-retry", "3"}, 75,
       kept + "*"},
      {"login answered 404", login(404), {}, 75, kept + "*"},
      {"connection refused", {}, {}, 75, kept + "*", {{"QUILLO_PASSWORD", kPassword}}, Server::Down},
      // Waiting on the operator: kept, and the record says what to mend.
      {"login answered 401", login(401), {}, 75,
       kept + "* waiting=\"the server refused the login (401): check the user name and the password\""},
      {"login answered 403", login(403), {}, 75,
       kept + "* waiting=\"the server refused the login (403): check the user name and the password\""},
      {"no password", events(Reply::text(201, R"({"id":"1"})")), {}, 75, kept + "* waiting=\"no password specified\"",
       {}},
      {"401 to the event", events(Reply::text(401, R"({"error":"who"})", "application/json")), {}, 75,
       kept + "* waiting=\"the server refused the event (401): check the user name and the password\""},
      {"403 to the event with a token", events(Reply::text(403, R"({"error":"who"})", "application/json")),
       {"-t", kSharedToken, "-path", "/bin/echo"}, 75,
       kept + "* waiting=\"the server refused the event (403): check the shared token\"", {}},
      {"a missing token script", events(Reply::text(201, R"({"id":"1"})")),
       {"-t", kSharedToken, "-path", missingScript}, 75,
       kept + "* waiting=\"cannot find generate_auth_token.pl in: " + missingScript + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spoolDir);
    testsupport::TestServer server(c.handler);
    std::vector<std::string> args;
    if (c.server == Server::Live) args = {"-s", server.url("/zarn")};
    if (c.server == Server::Down) args = {"-s", down};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // An event other than kEvent is a word on the command line, with /dev/null for input.
    const bool words = c.event != kEvent;
    if (words) args.push_back(c.event);
    std::vector<std::pair<std::string, std::string>> env = c.env;
    env.emplace_back("QUILLO_SPOOL_DIR", spoolDir);
    const auto r = e2e::runTool(args, words ? StdinMode::DevNull : StdinMode::Bytes, words ? "" : c.event, env);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entriesIn(spoolDir).size(), c.status == 75 ? 1u : 0u) << r.err;
    const std::vector<std::string> lines = e2e::logLines(r.err);
    ASSERT_FALSE(lines.empty());
    const std::string last = lines.back();
    const std::string prefix = "[ERROR] quillo-create-remote: ";
    ASSERT_EQ(last.rfind(prefix, 0), 0u) << last;
    const std::string record = last.substr(prefix.size());
    const std::size_t star = c.lastRecord.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(record, c.lastRecord);
    } else {
      EXPECT_EQ(record.substr(0, star), c.lastRecord.substr(0, star)) << record;
      const std::string tail = c.lastRecord.substr(star + 1);
      EXPECT_TRUE(record.size() >= star + tail.size() && record.ends_with(tail)) << record;
    }
    if (c.name == "503 asking for an hour") {
      EXPECT_EQ(e2e::eventPosts(server), 1u);  // gave up at once, without waiting
    }
  }
}

// The spool off (unset, or set but empty): nothing is written anywhere and the status is 1. A
// run that posts once (-retry 0) sends no Idempotency-Key; one that may post again sends the
// same key on every attempt of its event, so that a server that stored an attempt whose answer
// was lost stores no second copy.
TEST_F(SpoolE2E, TheSpoolOffChangesNothing) {
  testsupport::TempDir cwd;
  for (bool emptyVariable : {false, true}) {
    SCOPED_TRACE(emptyVariable ? "QUILLO_SPOOL_DIR empty" : "QUILLO_SPOOL_DIR unset");
    std::vector<std::pair<std::string, std::string>> env{{"QUILLO_PASSWORD", kPassword}};
    if (emptyVariable) env.emplace_back("QUILLO_SPOOL_DIR", "");
    testsupport::ProcessOptions options = e2e::toolOptions({"-s", down}, StdinMode::Bytes, kEvent, env);
    options.workingDirectory = cwd.path();
    const auto r = testsupport::runProcess(QUILLO_BINARY, options);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("spool")));
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    EXPECT_FALSE(fs::exists(spoolDir));

    for (const char* retries : {"0", "1"}) {
      SCOPED_TRACE(std::string("-retry ") + retries);
      const bool again = std::string_view(retries) != "0";
      testsupport::TestServer server(e2e::sessionServer(kPassword, "s=1", "42"));
      server.enqueue(Reply::text(200, "ok").setCookie("s=1; Path=/zarn"));
      if (again) server.enqueue(Reply::text(503, "busy").header("Retry-After", "0"));
      options.args = {"-s", server.url("/zarn"), "-retry", retries};
      const auto delivered = testsupport::runProcess(QUILLO_BINARY, options);
      EXPECT_EQ(delivered.exitCode, 0) << delivered.err;
      EXPECT_EQ(e2e::eventPosts(server), again ? 2u : 1u);
      std::set<std::string> keys;
      for (const auto& request : server.requests()) {
        if (request.target == "/zarn/quillo/events" && again) {
          keys.insert(request.header("Idempotency-Key"));
        } else {
          EXPECT_FALSE(request.has("Idempotency-Key")) << request.target;
        }
      }
      if (again) {
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys.begin()->size(), 32u);
      }
      EXPECT_TRUE(fs::is_empty(cwd.path()));
    }
  }
}

// One key per run, on every attempt of the event and on no other request; a delivered event
// leaves no entry.
TEST_F(SpoolE2E, EveryAttemptCarriesTheRunsOneKey) {
  std::set<std::string> keysOfRuns;
  for (int runIndex = 0; runIndex < 2; ++runIndex) {
    testsupport::TestServer server(e2e::sessionServer(kPassword, "s=1", "42"));
    server.enqueue(Reply::text(200, "ok").setCookie("s=1; Path=/zarn"));
    server.enqueue(Reply::text(503, "busy").header("Retry-After", "0"));
    server.enqueue(Reply::text(429, "slow down").header("Retry-After", "0"));
    const auto r = run({"-s", server.url("/zarn"), "-retry", "2", "-q=false"}, true, kEvent,
                       {{"QUILLO_PASSWORD", kPassword}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");
    std::set<std::string> keys;
    for (const auto& request : server.requests()) {
      if (request.target == "/zarn/quillo/events") {
        keys.insert(request.header("Idempotency-Key"));
      } else {
        EXPECT_FALSE(request.has("Idempotency-Key")) << request.target;
      }
    }
    EXPECT_EQ(e2e::eventPosts(server), 3u);
    ASSERT_EQ(keys.size(), 1u);
    const std::string key = *keys.begin();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keysOfRuns.insert(key);
    EXPECT_THAT(namesIn(spoolDir), ::testing::IsEmpty());  // written ahead, removed once delivered
  }
  EXPECT_EQ(keysOfRuns.size(), 2u);  // a key of its own for each run
}

// A spool that cannot be written: status 1, an error that names the spool, nothing left behind.
TEST_F(SpoolE2E, ASpoolThatCannotBeWrittenFailsWithStatus1) {
  const std::string file = dir.write("file", "x");
  const std::string underFile = file + "/spool";
  const auto r = e2e::runTool({"-s", down}, StdinMode::Bytes, kEvent,
                              {{"QUILLO_PASSWORD", kPassword}, {"QUILLO_SPOOL_DIR", underFile}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = e2e::logLines(r.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "[ERROR] quillo-create-remote: failed to keep event in spool: error=\"spool " +
                                         underFile + ": open " + file + ": not a directory\"");
  EXPECT_EQ(readFile(file), "x");
  EXPECT_THAT(namesIn(dir.path()), ::testing::ElementsAre("file"));
}

// Many runs at once against a server that is down: as many entries, each with a key of its own.
TEST_F(SpoolE2E, ManyRunsAtOnceKeepAsManyEntries) {
  constexpr int kRuns = 200;
  std::vector<int> statuses(kRuns, -1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = run({"-s", down}, true, R"({"n":)" + std::to_string(i) + "}", {{"QUILLO_PASSWORD", kPassword}}).exitCode;
    });
  }
  for (std::jthread& thread : threads) thread.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 75), kRuns);

  const std::vector<std::string> entries = entriesIn(spoolDir);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRuns));
  std::set<std::string> keys;
  std::set<std::string> bodies;
  for (const std::string& name : entries) {
    Result<spool::Entry> entry = spool::decodeEntry(readFile(spoolDir + "/" + name));
    ASSERT_TRUE(entry.ok()) << name;
    keys.insert(entry->idempotencyKey);
    bodies.insert(entry->body);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(namesIn(spoolDir).size(), entries.size());  // no temporary file left
}

// A spool that another user owns or can write is refused, not written: status 1 and the record
// that says why; the run's other output is what it is without a spool.
TEST_F(SpoolE2E, ASpoolAnotherUserCouldWriteIsRefusedWithStatus1) {
  fs::create_directories(spoolDir);
  ASSERT_EQ(::chmod(spoolDir.c_str(), 0777), 0);
  const auto r = run({"-s", down}, true, kEvent, {{"QUILLO_PASSWORD", kPassword}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const auto off = run({"-s", down}, false, kEvent, {{"QUILLO_PASSWORD", kPassword}});
  std::vector<std::string> expected = e2e::logLines(off.err);
  expected.push_back("[ERROR] quillo-create-remote: failed to keep event in spool: error=\"spool " + spoolDir +
                     ": writable by group or others (mode 0777)\"");
  EXPECT_EQ(e2e::logLines(r.err), expected);
  EXPECT_TRUE(fs::is_empty(spoolDir));
}

// The entry names the token script by an absolute path, the very program the run would start:
// a relative path joined to the working directory, a bare name as found in PATH. The flusher,
// started elsewhere, then runs the same program.
TEST_F(SpoolE2E, TheTokenScriptIsKeptAsAnAbsolutePath) {
  testsupport::TempDir cwd, inPath;
  const std::string here = cwd.write("token.sh", "#!/bin/sh\necho here\n", true);
  const std::string found = inPath.write("token.sh", "#!/bin/sh\necho found\n", true);
  struct Case {
    std::string path;
    std::string stored;
  };
  const Case cases[] = {
      {"./token.sh", here},
      {"token.sh", found},
      {"sub/../token.sh", cwd.path() + "/sub/../token.sh"},
      {here, here},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(spoolDir);
    testsupport::ProcessOptions options =
        e2e::toolOptions({"-s", down, "-t", kSharedToken, "-path", c.path}, StdinMode::Bytes, kEvent,
                         {{"QUILLO_SPOOL_DIR", spoolDir}, {"PATH", inPath.path() + ":/usr/bin:/bin"}});
    options.workingDirectory = cwd.path();
    const auto r = testsupport::runProcess(QUILLO_BINARY, options);
    EXPECT_EQ(r.exitCode, 75) << r.err;
    const std::vector<std::string> entries = entriesIn(spoolDir);
    ASSERT_EQ(entries.size(), 1u) << r.err;
    Result<spool::Entry> entry = spool::decodeEntry(readFile(spoolDir + "/" + entries[0]));
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->tokenScript, c.stored);
  }
}

}  // namespace
