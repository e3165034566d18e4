// The event submission as the spool uses it: a text posted as it is, the Idempotency-Key on
// every attempt, the server's 400 told apart by its kind, and the text still at hand after the
// attempts.

#include "client/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "client/fault.h"
#include "client/http/fault.h"
#include "support/cert_maker.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::Reply;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

Config configFor(const testsupport::TestServer& server, std::int64_t retries) {
  Config config;
  config.ServerAddr = server.url("/zarn");
  config.SharedToken = "shared";
  config.GenerateAuthTokenPath = "/bin/echo";  // prints its arguments: a token
  config.User = "rask";
  config.LogLevel = 0;
  config.RetryMax = retries;
  return config;
}

TEST(CreateEventBody, PostsTheTextAsItIsWithTheKey) {
  testsupport::TestServer server;
  server.enqueue(Reply::text(201, R"({"id":"7","success":1})", "application/json"));
  server.enqueue(Reply::text(201, R"({"id":"8","success":1})", "application/json"));
  const Config config = configFor(server, 0);
  Client client(config);
  // Not what the writer would make of it (blanks, member order): the bytes go out unchanged,
  // and stay in place for another try.
  std::string body = "{ \"z\":1, \"a\":\"\\u00e9\" }";
  Result<eventResponse> created = client.CreateEventBody(body, kKey);
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_EQ(created->ID, "7");
  Result<eventResponse> withoutKey = client.CreateEventBody(body, "");
  ASSERT_TRUE(withoutKey.ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/zarn/quillo/events");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Idempotency-Key"), kKey);
  EXPECT_EQ(requests[0].header("Authorization"), "Token shared rask");
  EXPECT_EQ(requests[1].body, body);
  EXPECT_FALSE(requests[1].has("Idempotency-Key"));
}

// A session's token program, opened and checked once, serves each event in place of the path
// in the configuration, and its runs end by the time the session gives.
TEST(CreateEventBody, ATokenProgramSetForTheClientRunsUntilItsTime) {
  testsupport::TestServer server;
  server.enqueue(Reply::text(201, R"({"id":"7","success":1})", "application/json"));
  Config config = configFor(server, 0);
  config.GenerateAuthTokenPath = "/nonexistent/token.sh";
  Client client(config);
  Result<auth::TokenProgram> echo = auth::TokenProgram::find("/bin/echo");
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  client.useTokenProgram(std::move(echo).value(), std::chrono::steady_clock::now() + std::chrono::minutes(1));
  std::string body = "{}";
  ASSERT_TRUE(client.CreateEventBody(body, kKey).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Token shared rask");

  // Well short of the script's own 10 seconds: the time the session has left.
  testsupport::TempDir dir;
  Result<auth::TokenProgram> sleeper = auth::TokenProgram::find(dir.write("slow.sh", "#!/bin/sh\nsleep 30\n", true));
  ASSERT_TRUE(sleeper.ok());
  client.useTokenProgram(std::move(sleeper).value(), std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  const Result<eventResponse> late = client.CreateEventBody(body, kKey);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(auth::faultOf(late.error()), auth::Fault::TimedOut);
  EXPECT_EQ(late.error().text.rfind("token script timed out after 0.", 0), 0u) << late.error().text;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CreateEventBody, A400IsTheEventRejectedAndOtherStatusesAreNot) {
  struct Case {
    int status;
    Error expected;  // its kind and detail, and its text when not empty
  };
  const Case cases[] = {
      {400, client::error(client::Fault::EventRejected, "bad title")},
      {401, client::error(client::Fault::AnswerStatus, "failed to create event status code 401")},
      // the retrying client's give-up, of the fault it gave up on
      {500, http::error(http::Fault::UnexpectedStatus, "")},
  };
  for (const Case& c : cases) {
    testsupport::TestServer server;
    server.enqueue(Reply::text(c.status, R"({"error":"bad title"})", "application/json"));
    const Config config = configFor(server, 0);
    Client client(config);
    std::string body = "{}";
    Result<eventResponse> created = client.CreateEventBody(body, kKey);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind, c.expected.kind) << c.status;
    EXPECT_TRUE(created.error().detail == c.expected.detail) << c.status;
    if (!c.expected.text.empty()) {
      EXPECT_EQ(created.error().text, c.expected.text);
    }
  }
}

// The records print an answer that refused the event with a space after its text, as they
// always have; the text itself, and every other error, as it is.
TEST(Recorded, ARefusalOfTheEventEndsInASpace) {
  struct Case {
    Error failure;
    std::string printed;
  };
  const Case cases[] = {
      {client::error(client::Fault::EventRejected, "bad title").aboutAnswer(400), "bad title "},
      {client::error(client::Fault::EventRejected, "").aboutAnswer(400), " "},
      {client::error(client::Fault::AnswerStatus, "failed to create event status code 413").aboutAnswer(413),
       "failed to create event status code 413 "},
      {wrapError("context", client::error(client::Fault::AnswerStatus, "failed to create event status code 408")),
       "context: failed to create event status code 408 "},
      {client::error(client::Fault::LoginRefused, "failed with response code 401").aboutAnswer(401),
       "failed with response code 401"},
      {http::error(http::Fault::UnexpectedStatus, "giving up after 1 attempt(s)").aboutAnswer(503),
       "giving up after 1 attempt(s)"},
      {Error(ErrorKind::Other, ""), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::recorded(c.failure).text(), c.printed) << c.failure.text;
  }
}

// The status of the answer goes with the error, whatever failed: the status, or the body read
// before it is looked at (a 400 or a 413 whose body is not JSON, a 200 with a number for an
// id). The texts are the client's own as before.
TEST(CreateEventBody, TheErrorCarriesTheStatusOfTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<Error> expected;  // its detail, and its text when not empty; none: not checked (the JSON reader's own)
  };
  const Case cases[] = {
      {413, "<html>too large</html>", std::nullopt},
      {413, R"({"error":"too large"})", client::error(client::Fault::AnswerStatus, "failed to create event status code 413")},
      {400, "<html>bad</html>", std::nullopt},
      {400, R"({"error":"bad title"})", client::error(client::Fault::EventRejected, "bad title")},
      {404, "", std::nullopt},
      {200, R"({"id":42})", std::nullopt},
      {200, R"({"id":"5"})", client::error(client::Fault::AnswerStatus, "failed to create event status code 200")},
      {503, "busy", http::error(http::Fault::UnexpectedStatus, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    testsupport::TestServer server;
    server.enqueue(Reply::text(c.status, c.body, "application/json"));
    const Config config = configFor(server, 0);
    Client client(config);
    std::string body = "{}";
    Result<eventResponse> created = client.CreateEventBody(body, kKey);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().httpStatus, c.status);
    if (c.expected) {
      EXPECT_TRUE(created.error().detail == c.expected->detail);
      if (!c.expected->text.empty()) {
        EXPECT_EQ(created.error().text, c.expected->text);
      }
    }
  }
}

// A login answered otherwise than 200 is refused with its status; no password is the operator's.
TEST(Login, RefusalsCarryTheirStatus) {
  for (int status : {401, 403, 404, 500}) {
    testsupport::TestServer server;
    server.enqueue(Reply::text(status, "no"));
    Config config = configFor(server, 0);
    config.SharedToken.clear();
    config.Password = "pw";
    Client client(config);
    Status login = client.Login();
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().httpStatus, status);
    if (status != 500) {
      EXPECT_EQ(client::faultOf(login.error()), client::Fault::LoginRefused);
      EXPECT_EQ(login.error().text, "failed with response code " + std::to_string(status));
    }
  }
  Config config;
  config.ServerAddr = "http://127.0.0.1:1/zarn";
  Client client(config);
  Status login = client.Login();
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().kind, ErrorKind::Configuration);
  EXPECT_EQ(login.error().text, "no password specified");
}

// A login answer read to its end leaves its connection to the event: one connection for both.
// Up to 64 KiB of it is read (after gzip decoding), whatever its framing; a longer one, one
// that ends with its connection or asks to close it, and the event goes on a second
// connection. Either way the login holds and the event is created with its cookie.
TEST(Login, AShortAnswerLeavesItsConnectionToTheEvent) {
  constexpr std::size_t kDrain = 64 * 1024;
  const auto answer = [](std::size_t bytes) { return Reply::text(200, std::string(bytes, 'w')); };
  const auto chunked = [&](std::size_t bytes) {
    Reply reply = answer(bytes);
    reply.chunked = true;
    reply.chunkSize = 4000;
    return reply;
  };
  // Bytes that do not compress: the compressed body is as long as the text.
  const auto gzipped = [](std::size_t bytes) {
    std::mt19937 random(7);
    std::string text(bytes, '\0');
    for (char& c : text) c = static_cast<char>(random());
    Reply reply = Reply::text(200, std::move(text));
    reply.gzip = true;
    return reply;
  };
  Reply toTheEnd = answer(10);
  toTheEnd.noContentLength = true;
  Reply closing = answer(10);
  closing.closeConnection = true;
  Reply slow = answer(10);
  slow.delayBeforeBody = std::chrono::milliseconds(200);
  Reply oneByteChunks = chunked(kDrain);
  oneByteChunks.chunkSize = 1;
  // Empty gzip members without end: no byte of text however many arrive. Reading them stops
  // after a bounded number of bytes, long before the attempt's time runs out.
  Reply nothingDecoded = Reply::endless(
      "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/zarn\r\nContent-Encoding: gzip\r\n\r\n" +
          testsupport::gzipCompress(""),
      testsupport::gzipCompress(""));
  struct Case {
    const char* name;
    Reply login;
    int connections;
  };
  const Case cases[] = {
      {"empty", answer(0), 1},
      {"short", answer(7), 1},
      {"exactly the limit", answer(kDrain), 1},
      {"one byte more, by its length", answer(kDrain + 1), 2},
      {"chunked, exactly the limit", chunked(kDrain), 1},
      {"chunked, one byte more", chunked(kDrain + 1), 2},
      {"chunked, exactly the limit in chunks of one byte", oneByteChunks, 1},
      {"gzip, exactly the limit once decoded", gzipped(kDrain), 1},
      {"gzip, twice the limit once decoded", gzipped(2 * kDrain), 2},
      {"its body a while after its head", slow, 1},
      {"ended by the end of its connection", toTheEnd, 2},
      {"asks to close", closing, 2},
      {"gzip that decodes to nothing, without end", nothingDecoded, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestServer server;
    server.enqueue(Reply(c.login).setCookie("s=1; Path=/zarn"));
    server.enqueue(Reply::text(201, R"({"id":"7","success":1})", "application/json"));
    Config config = configFor(server, 0);
    config.SharedToken.clear();
    config.Password = "pw";
    Client client(config);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Login().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the login took its whole time";
    std::string body = "{}";
    Result<eventResponse> created = client.CreateEventBody(body, kKey);
    ASSERT_TRUE(created.ok()) << created.error().text;
    EXPECT_EQ(created->ID, "7");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Cookie"), "s=1");
    EXPECT_EQ(server.connectionCount(), c.connections);
  }
}

// Every attempt sends the same text and key, and the text is left with the caller afterwards.
TEST(CreateEvent, TheSentTextOutlivesTheAttempts) {
  testsupport::TestServer server;
  server.enqueue(Reply::text(503, "busy").header("Retry-After", "0"));
  server.enqueue(Reply::text(503, "busy").header("Retry-After", "0"));
  const Config config = configFor(server, 1);
  Client client(config);
  std::string sentText = "left over";
  Result<eventResponse> created = client.CreateEvent(json::Map{{"b", 2.5}, {"a", "<x>"}}, kKey, &sentText);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(sentText, R"({"a":"\u003cx\u003e","b":2.5})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, sentText);
    EXPECT_EQ(request.header("Idempotency-Key"), kKey);
  }
}

}  // namespace
