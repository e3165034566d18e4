// The whole run against a local server: login and cookie, token script, the answer's status
// and body, what reaches standard output and standard error, and the exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/subprocess.h"
#include "e2e_support.h"
#include "support/cert_maker.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::Reply;
using testsupport::StdinMode;
using testsupport::TestServer;

// A server that logs "rask"/"secret" in with a session cookie and creates events for it.
const testsupport::Handler quilloLike = e2e::sessionServer("secret", "session=s3cr3t", "42");

// Google Test builds a new fixture for each test, so every test that uses it starts with its own
// server and a request count of zero. That is why the tests can compare absolute counts such as 2u
// or 0u.
class RunE2E : public testing::Test {
 protected:
  TestServer server{quilloLike};
  // Depends on the declaration order: members are initialised from top to bottom, so server must
  // stay above base, which asks it for its address. The /zarn prefix then shows up in the request
  // targets, as in /zarn/quillo/login.
  std::string base = server.url("/zarn");
};

TEST_F(RunE2E, FormLoginCookieCarriesTheEvent) {
  // The input holds one JSON value followed by text that is not JSON. The run must take the first
  // value and ignore the rest. -q=false is what makes the new event's id appear on standard
  // output.
  const auto r = e2e::runTool({"-s", base, "-p", "secret", "-q=false"}, StdinMode::Bytes,
                              R"({"b": 1, "a": "x<y", "n": null, "f": 2.50, "big": 1e21} trailing junk)");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(r.err, "");

  const auto requests = server.requests();
  // An assertion rather than an expectation, because the lines below index requests[0], the login,
  // and requests[1], the event.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(requests[1].header("Cookie"), "session=s3cr3t");
  EXPECT_EQ(requests[1].body, R"({"a":"x\u003cy","b":1,"big":1e+21,"f":2.5,"n":null})");
  // The length must be that of the rewritten body. The input's length would be wrong, since
  // sorting, escaping and dropping the spaces and the trailing text change the size.
  EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(requests[1].body.size()));
}

// Read from a pipe or a file the event goes straight into its text; at debug level its record
// is made and printed first. Either way the server receives the same bytes: names in order at
// every depth, of a name given twice the last, texts escaped, numbers in their shortest form.
TEST_F(RunE2E, TheEventIsSentInOneFormWhicheverWayItIsRead) {
  std::string ones = "1";  // the longest member, which moves last
  // Adds 3000 elements to the first, so the array has 3001 ones and its text is 6001 bytes long.
  for (int i = 0; i < 3000; ++i) ones += ",1";
  const std::string event = R"({"z":[{"y":2,"x":{"d":1,"c":[]}},"a\u2028<b>"],"m":"first","a":{},"m":"last",)"
                            R"("big":[)" + ones + R"(],"n":-0.0,"e":1E-400,"e":1.50})";
  // Traced from the input: "m":"first" gives way to "last", and 1E-400, too small for a double,
  // gives way to 1.50, sent as 1.5. -0.0 keeps its sign as -0. The objects inside the array z are
  // sorted too, while the array's own elements keep their order.
  const std::string sent = R"({"a":{},"big":[)" + ones + R"(],"e":1.5,"m":"last","n":-0,)"
                           R"("z":[{"x":{"c":[],"d":1},"y":2},"a\u2028\u003cb\u003e"]})";
  struct Case {
    const char* name;
    StdinMode stdinMode;
    std::vector<std::string> extraArgs;
  };
  const Case cases[] = {{"pipe", StdinMode::Bytes, {}}, {"file", StdinMode::File, {}},
                        {"debug level", StdinMode::Bytes, {"-d", "2"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-s", base, "-p", "secret"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    // The three cases share the fixture's server, whose count keeps growing, so each run is
    // measured from the count just before it.
    const std::size_t before = server.requestCount();
    const auto r = e2e::runTool(args, c.stdinMode, event);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Two more requests are the login and the event. The assertion stops the test here if a run
    // sent nothing, since back() would then return the previous case's event and could match by
    // accident.
    ASSERT_EQ(server.requestCount(), before + 2);
    EXPECT_EQ(server.requests().back().body, sent);
  }
}

TEST_F(RunE2E, QuietByDefaultAndFromRegularFile) {
  // Without -q=false the run succeeds and prints nothing, not even the id.
  const auto r = e2e::runTool({"-s", base, "-p", "secret"}, StdinMode::File, "null");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].body, "null");  // an absent event is sent as null
}

TEST_F(RunE2E, LoginThroughRedirectKeepsCookiesOfEveryHop) {
  // The cookie comes with the 302 answer alone, and the welcome page sets none. A client that kept
  // cookies from just the final answer would reach the event without a session. Other targets, the
  // event's among them, fall through to the usual handler.
  server.setHandler([](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") {
      return Reply::redirect(302, "/zarn/welcome").setCookie("session=s3cr3t; Path=/zarn");
    }
    if (request.target == "/zarn/welcome") return Reply::text(200, "hello");
    return quilloLike(request);
  });
  const auto r = e2e::runTool({"-s", base, "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  const auto requests = server.requests();
  // The three requests are the login POST, the redirect's target and the event.
  ASSERT_EQ(requests.size(), 3u);
  // A 302 answer to a POST is followed with a GET, so the login form is not posted a second time.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[2].body, "{}");
}

TEST_F(RunE2E, KeyValueWordsWhenStandardInputIsACharacterDevice) {
  const auto r = e2e::runTool({"-s", base, "-p", "secret", "-d", "2", "count=007", "n=-5", "x=5.", "a=b=c", "t=true"},
                              StdinMode::DevNull);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(server.requestCount(), 2u);
  // How each word is read: 007 becomes the number 7 and -5 stays a number, but "5." is kept as
  // text because it lacks digits after the point. true is text as well, not a boolean. a=b=c, with
  // its second equals sign, yields no member at all.
  EXPECT_EQ(server.requests()[1].body, R"({"count":7,"n":-5,"t":"true","x":"5."})");

  const auto lines = e2e::logLines(r.err);
  // Guards the four indexed reads below. More records follow them, so this is a lower bound and
  // not an exact count.
  ASSERT_GE(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0],
            "[DEBUG] quillo-create-remote: supplied arguments: "
            R"(EXTRA_VALUE_AT_END=["count=007", "n=-5", "x=5.", "a=b=c", "t=true"])");
  EXPECT_EQ(lines[1], "[DEBUG] quillo-create-remote: authenticating");
  EXPECT_EQ(lines[2], "[DEBUG] quillo-create-remote: prepare to login: username=rask");
  EXPECT_EQ(lines[3], "[DEBUG] quillo-create-remote: performing request: method=POST url=" + base + "/quillo/login");
}

TEST_F(RunE2E, DebugLevelShowsTheWholeStory) {
  const auto r = e2e::runTool({"-s", base, "-p", "secret", "-d", "2"}, StdinMode::Bytes, R"({"a":1})");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = {
      "[DEBUG] quillo-create-remote: authenticating",
      "[DEBUG] quillo-create-remote: prepare to login: username=rask",
      "[DEBUG] quillo-create-remote: performing request: method=POST url=" + base + "/quillo/login",
      "[DEBUG] quillo-create-remote: login successful: status=200",
      "[DEBUG] quillo-create-remote: prepare to create event: event=map[a:1]",
      "[DEBUG] quillo-create-remote: performing request: method=POST url=" + base + "/quillo/events",
      "[DEBUG] quillo-create-remote: quillo status code: status=201",
      "[DEBUG] quillo-create-remote: event created: status=201 event_id=42",
  };
  // Compares the whole list, so an extra, missing or reordered record fails the test. The event is
  // printed as map[a:1], its record form, while the request carries JSON.
  EXPECT_EQ(e2e::logLines(r.err), expected);
}

TEST_F(RunE2E, NoPasswordFailsTheLoginWithoutARequest) {
  for (const char* level : {"4", "6"}) {
    // The address is unusable on purpose. The error is still about the password, which shows that
    // the password is checked before the address is used.
    const auto r = e2e::runTool({"-s", "::not a url", "-d", level}, StdinMode::Bytes, "{}");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    if (std::string(level) == "4") {
      EXPECT_EQ(e2e::logLines(r.err),
                (std::vector<std::string>{
                    R"([ERROR] quillo-create-remote: failed to login: error="no password specified")"}));
    } else {
      EXPECT_EQ(r.err, "");  // level 6 hides even the error records; the status still tells
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RunE2E, AnswerStatusAndBodyDecideTheOutcome) {
  struct Case {
    const char* name;
    Reply reply;
    int exitCode;
    std::string out;
    std::string error;  // the value of error= in "failed to create event", as written
  };
  // Some rows are easy to misread. An error text from a 400 is followed by a space, so an empty
  // object leaves just that space. A 201 with null succeeds with an empty id and prints a bare
  // newline. The id's name matches in either case. A boolean success fails the run even though the
  // status is 201 and an id is present.
  const Case cases[] = {
      {"400 with text", Reply::text(400, R"({"error":"title missing"})"), 1, "", R"("title missing ")"},
      {"400 with {}", Reply::text(400, "{}"), 1, "", R"(" ")"},
      {"400 not json", Reply::text(400, "<html>"), 1, "",
       R"("invalid character '<' looking for beginning of value")"},
      {"200", Reply::text(200, R"({"id":"1"})"), 1, "", R"("failed to create event status code 200 ")"},
      {"201 empty", Reply::text(201, ""), 1, "", "EOF"},
      {"201 null", Reply::text(201, "null"), 0, "\n", ""},
      {"201 ID", Reply::text(201, R"({"ID":"7"})"), 0, "7\n", ""},
      {"201 gzip", [] { Reply r = Reply::text(201, R"({"id":"zip"})"); r.gzip = true; return r; }(), 0, "zip\n", ""},
      {"201 success true", Reply::text(201, R"({"id":"42","success":true})"), 1, "",
       R"("json: cannot unmarshal bool into field eventResponse.success of type int64")"},
      {"503", Reply::text(503, "busy"), 1, "",
       "\"POST " + std::string("URL") + "/quillo/events giving up after 1 attempt(s): unexpected HTTP status 503 Service "
       "Unavailable\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, giving the same reply to whatever is asked. The lambda refers to
    // c, which outlives the server because both belong to the same loop pass.
    TestServer events([&](const testsupport::RecordedRequest&) { return c.reply; });
    const std::string url = events.url("/zarn");
    // The shared token skips the login, so the event is the sole request. /bin/echo stands in for
    // a token script: it prints its arguments, and that output becomes the token.
    const auto r = e2e::runTool({"-s", url, "-t", "x", "-path", "/bin/echo", "-q=false"}, StdinMode::Bytes, "{}");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Holds for the 503 row too: without -retry a failing server is asked once, as its message
    // "after 1 attempt(s)" says.
    EXPECT_EQ(events.requestCount(), 1u);
    if (c.exitCode == 1) {
      std::string error = c.error;
      // The table is built before the server exists, so its address cannot be written there. The
      // 503 row carries the three letters URL in its place, and they are replaced here. The other
      // rows do not contain them.
      if (const auto at = error.find("URL"); at != std::string::npos) error.replace(at, 3, url);
      EXPECT_EQ(e2e::logLines(r.err),
                (std::vector<std::string>{"[ERROR] quillo-create-remote: failed to create event: error=" + error}));
    }
  }
}

TEST_F(RunE2E, TokenScriptOutputAuthenticatesTheEvent) {
  testsupport::TempDir dir;
  // The script reports the number of arguments and the first two, so the header shows exactly what
  // it was given. Its noise on standard error must not reach the tool's own, which is checked to
  // be empty below.
  const std::string script = dir.write("token.sh",
                                       "#!/bin/sh\n"
                                       "read line || true\n"              // standard input is at its end
                                       "echo 'noise on stderr' >&2\n"
                                       "printf 'tok|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\"\n",
                                       true);
  const auto r = e2e::runTool({"-s", base, "-t", "shared $HOME 'x'", "-u", "a b", "-path", script, "-q=false"},
                              StdinMode::Bytes, "{}");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(r.err, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);  // no login with a shared token
  // The script got two arguments, the shared token and then the user name. $HOME, the quotes and
  // the spaces arrive unchanged, so no shell has interpreted them. The newline that ends the
  // script's output is not part of the token.
  EXPECT_EQ(requests[0].header("Authorization"), "Token tok|2|shared $HOME 'x'|a b");
}

TEST_F(RunE2E, FailedTokenScriptSendsNothing) {
  testsupport::TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  // Prints a usable token and then exits with 3. The exit status decides, and the printed token is
  // discarded.
  const std::string failing = dir.write("fail.sh", "#!/bin/sh\necho token\nexit 3\n", true);
  const std::string crlf = dir.write("crlf.sh", "#!/bin/sh\nprintf 'tok\\r\\n'\n", true);
  // The second message names generate_auth_token.pl whatever the file given with -path is called,
  // and then shows the full path that was tried.
  const Case cases[] = {
      {failing, R"("exit status 3")"},
      {dir.path() + "/missing.sh", "\"cannot find generate_auth_token.pl in: " + dir.path() + "/missing.sh\""},
  };
  for (const Case& c : cases) {
    const auto r = e2e::runTool({"-s", base, "-t", "x", "-path", c.path}, StdinMode::Bytes, "{}");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(e2e::logLines(r.err),
              (std::vector<std::string>{"[ERROR] quillo-create-remote: failed to create event: error=" + c.error}));
  }
  // A token with a carriage return is refused before a byte is sent.
  const auto r = e2e::runTool({"-s", base, "-t", "x", "-path", crlf}, StdinMode::Bytes, "{}");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("failed to create event"), std::string::npos) << r.err;
  // Covers all three runs above, since they share the fixture's server.
  EXPECT_EQ(server.requestCount(), 0u);
}

// A token script runs in a process group of its own; a signal that stops the run (a terminal's
// Ctrl-C, a daemon's time limit) stops the script and what it started with it, and the run
// still ends by that signal.
TEST_F(RunE2E, ASignalThatStopsTheRunStopsItsTokenScript) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    testsupport::TempDir dir;
    const std::string pidFile = dir.path() + "/script.pid";
    // The script starts a long sleep in the background and records its process id. The id goes to
    // a temporary name first and is then renamed, so once the file exists its content is complete.
    // The final wait keeps the script alive, so the tool is still waiting for it when the signal
    // arrives.
    const std::string script =
        dir.write("token.sh", "#!/bin/sh\nsleep 300 &\necho $! > " + pidFile + ".tmp\nmv " + pidFile + ".tmp " +
                                  pidFile + "\nwait\n", true);
    // Started through subprocess directly, because the test needs the process id while the tool is
    // still running. The first of args is the program's own name, as argv[0].
    subprocess::Options options;
    options.program = QUILLO_BINARY;
    options.args = {QUILLO_BINARY, "-s", base, "-t", "x", "-path", script};
    options.inputFile = dir.write("event.json", "{}");  // read while the test waits below
    subprocess::Child child;
    ASSERT_TRUE(subprocess::start(options, child).ok());
    // Waits up to about 60 seconds (6000 times 10 ms) for the script to report. Signalling earlier
    // could stop the tool before the script had started, and the test would prove nothing.
    for (int i = 0; i < 6000 && !std::filesystem::exists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(pidFile));
    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    ::kill(child.pid, signal);
    const Result<subprocess::Completion> done = subprocess::finish(options, child);
    ASSERT_TRUE(done.ok());
    // Looks at the raw wait status to tell a death by this signal from an ordinary exit with a
    // code that merely hints at one, such as 128 plus the signal number.
    EXPECT_TRUE(WIFSIGNALED(done->waitStatus) && WTERMSIG(done->waitStatus) == signal) << done->waitStatus;
    // The sleeper was started by the script, so it is not the test's own child. The limit of 10
    // seconds is far below its 300, so it cannot pass by simply finishing its sleep.
    const bool ended = testsupport::awaitProcessEnd(sleeper, std::chrono::seconds(10));
    EXPECT_TRUE(ended);
    // Clean-up for the failing case, so that the sleep does not outlive the test.
    if (!ended) ::kill(sleeper, SIGKILL);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(RunE2ETls, UntrustedCertificateIsNotRetriedUnlessVerificationIsOff) {
  TestServer server(testsupport::localhostCertificate(), quilloLike);
  const std::string base = server.url("/zarn");
  // -retry 3 would allow four attempts. The message must still count one, as trying again cannot
  // change the certificate.
  const auto refused = e2e::runTool({"-s", base, "-p", "secret", "-retry", "3"}, StdinMode::Bytes, "{}");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("giving up after 1 attempt(s)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("x509: certificate signed by unknown authority"), std::string::npos);
  // The connection was given up during the TLS handshake, so no HTTP request was recorded.
  EXPECT_EQ(server.requestCount(), 0u);

  // The same server and certificate, now with verification off: the run succeeds, so the refusal
  // above was due to the certificate alone.
  const auto accepted = e2e::runTool({"-s", base, "-p", "secret", "-v=false", "-q=false"}, StdinMode::Bytes, "{}");
  EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "42\n");
}

// The tool's own trust roots: a private root named by SSL_CERT_FILE (among other
// certificates) or found in a hashed SSL_CERT_DIR is trusted; a bundle without it is not.
TEST(RunE2ETls, VerifiedRunTrustsRootsOfTheBundleOrTheDirectory) {
  const testsupport::PrivateCa pki = testsupport::makePrivateCa();
  const std::string otherRoot = testsupport::localhostCertificate().certificatePem;
  TestServer server(pki.leaf, quilloLike);
  const std::string base = server.url("/zarn");
  testsupport::TempDir files;
  testsupport::TempDir hashed;
  testsupport::TempDir empty;
  testsupport::writeHashedDirectory(hashed, {otherRoot, pki.ca.certificatePem});
  // The needed root comes last, behind a comment line and an unrelated certificate. A reader that
  // stopped at the first certificate, or at text outside one, would fail here.
  const std::string withRoot = files.write("with-root.pem", "# roots\n" + otherRoot + pki.ca.certificatePem);
  const std::string withoutRoot = files.write("without-root.pem", otherRoot);
  // Sets both variables in each run, so one source can be tested while the other is empty or
  // missing.
  const auto run = [&](const std::string& file, const std::string& dir) {
    return e2e::runTool({"-s", base, "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}",
                        {{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", dir}});
  };

  const auto fromBundle = run(withRoot, empty.path());
  EXPECT_EQ(fromBundle.exitCode, 0) << fromBundle.err;
  EXPECT_EQ(fromBundle.out, "42\n");
  // A bundle file that does not exist does not end the run, because the directory still supplies
  // the root.
  const auto fromDirectory = run(files.path() + "/missing.pem", hashed.path());
  EXPECT_EQ(fromDirectory.exitCode, 0) << fromDirectory.err;
  EXPECT_EQ(fromDirectory.out, "42\n");
  // Two successful runs of two requests each, a login and an event.
  EXPECT_EQ(server.requestCount(), 4u);

  const auto refused = run(withoutRoot, empty.path());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("x509: certificate signed by unknown authority"), std::string::npos) << refused.err;
  EXPECT_EQ(server.requestCount(), 4u);  // nothing more reached the server
}

// One connection per run: the login's answer is read to its end, and its connection carries
// the event, over TLS with one handshake. A login answer longer than the tool reads (64 KiB)
// is closed, and the event goes on a second connection: the run succeeds all the same.
TEST(RunE2EConnections, TheLoginsConnectionCarriesTheEvent) {
  const testsupport::PrivateCa pki = testsupport::makePrivateCa();
  testsupport::TempDir files;
  const std::string caFile = files.write("ca.pem", pki.ca.certificatePem);
  // Wraps the usual handler and replaces just the body of a successful login, so the cookie still
  // comes with it. The size is captured by value because the returned lambda outlives this call.
  const auto withLoginAnswer = [](std::size_t bytes) {
    return [bytes](const testsupport::RecordedRequest& request) {
      Reply reply = quilloLike(request);
      if (request.target == "/zarn/quillo/login" && reply.status == 200) reply.body = std::string(bytes, 'w');
      return reply;
    };
  };
  struct Case {
    const char* name;
    bool tls;
    std::size_t loginAnswer;
    int connections;
  };
  // The rows sit on both sides of the limit: 65536 bytes are still read to the end and the
  // connection is used again, while 65537 bytes cost a second one.
  const Case cases[] = {
      {"http", false, 7, 1},
      {"https", true, 7, 1},
      {"http, a login answer of 64 KiB", false, 64 * 1024, 1},
      {"http, a longer login answer", false, 64 * 1024 + 1, 2},
      {"https, a longer login answer", true, 64 * 1024 + 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is built in place by one of two constructors, with or without a certificate, and
    // then used the same way below.
    std::optional<TestServer> server;
    if (c.tls) {
      server.emplace(pki.leaf, withLoginAnswer(c.loginAnswer));
    } else {
      server.emplace(withLoginAnswer(c.loginAnswer));
    }
    const auto r = e2e::runTool({"-s", server->url("/zarn"), "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}",
                                {{"SSL_CERT_FILE", caFile}, {"SSL_CERT_DIR", files.path()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");
    EXPECT_EQ(r.err, "");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The session belongs to the run and not to the connection, so the cookie is also sent when
    // the event travels on a second one.
    EXPECT_EQ(requests[1].header("Cookie"), "session=s3cr3t");
    EXPECT_EQ(server->connectionCount(), c.connections);
    if (c.tls) {
      // One handshake for each connection: one when the connection is reused and two when the long
      // answer closed the first.
      EXPECT_EQ(server->handshakeCount(), c.connections);
    }
  }
}

}  // namespace

namespace {

// The real waits, once: 1 s, 2 s and 4 s between four attempts at a server that keeps failing.
TEST(RunE2ERetry, ServerErrorsAreRetriedWithDoublingWaits) {
  TestServer server([](const testsupport::RecordedRequest&) { return Reply::text(500, "down"); });
  const std::string events = server.url("/zarn") + "/quillo/events";
  // /bin/true prints nothing, so the token is empty. The log below still shows the header being
  // set and the request being made.
  const auto r = e2e::runTool({"-s", server.url("/zarn"), "-t", "x", "-path", "/bin/true", "-retry", "3", "-d", "2"},
                              StdinMode::Bytes, "{}");
  EXPECT_EQ(r.exitCode, 1);
  // The first attempt and three retries.
  EXPECT_EQ(server.requestCount(), 4u);
  // remaining counts down from 3 to 1 while the wait doubles, about 7 seconds in total.
  // "performing request" is logged once and not for each attempt, and the fourth failure has no
  // retry record, just the final error.
  const std::vector<std::string> expected = {
      "[DEBUG] quillo-create-remote: prepare to create event: event=map[]",
      "[DEBUG] quillo-create-remote: setting header auth token",
      "[DEBUG] quillo-create-remote: performing request: method=POST url=" + events,
      "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + events +
          " (status: 500)\" timeout=1s remaining=3",
      "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + events +
          " (status: 500)\" timeout=2s remaining=2",
      "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + events +
          " (status: 500)\" timeout=4s remaining=1",
      "[ERROR] quillo-create-remote: failed to create event: error=\"POST " + events +
          " giving up after 4 attempt(s): unexpected HTTP status 500 Internal Server Error\"",
  };
  EXPECT_EQ(e2e::logLines(r.err), expected);
}

}  // namespace
