// The event submission as the spool uses it: a text posted as it is, the Idempotency-Key on
// every attempt, the server's 400 told apart by its kind, and the text still at hand after the
// attempts.

#include "client/client.h"

#include <gtest/gtest.h>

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

TEST(CreateEventBody, A400IsTheEventRejectedAndOtherStatusesAreNot) {
  struct Case {
    int status;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {400, ErrorKind::EventRejected, "bad title "},
      {401, ErrorKind::AnswerStatus, "failed to create event status code 401 "},
      {500, ErrorKind::UnexpectedStatus, ""},  // the retrying client's give-up, of the kind it gave up on
  };
  for (const Case& c : cases) {
    testsupport::TestServer server;
    server.enqueue(Reply::text(c.status, R"({"error":"bad title"})", "application/json"));
    const Config config = configFor(server, 0);
    Client client(config);
    std::string body = "{}";
    Result<eventResponse> created = client.CreateEventBody(body, kKey);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind, c.kind) << c.status;
    if (!c.text.empty()) {
      EXPECT_EQ(created.error().text, c.text);
    }
  }
}

// The status of the answer goes with the error, whatever failed: the status, or the body read
// before it is looked at (a 400 or a 413 whose body is not JSON, a 200 with a number for an
// id). The texts are the client's own as before.
TEST(CreateEventBody, TheErrorCarriesTheStatusOfTheAnswer) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;    // Other: not checked (the JSON reader's own)
    std::string text;  // empty: not checked
  };
  const Case cases[] = {
      {413, "<html>too large</html>", ErrorKind::Other, ""},
      {413, R"({"error":"too large"})", ErrorKind::AnswerStatus, "failed to create event status code 413 "},
      {400, "<html>bad</html>", ErrorKind::Other, ""},
      {400, R"({"error":"bad title"})", ErrorKind::EventRejected, "bad title "},
      {404, "", ErrorKind::Other, ""},
      {200, R"({"id":42})", ErrorKind::Other, ""},
      {200, R"({"id":"5"})", ErrorKind::AnswerStatus, "failed to create event status code 200 "},
      {503, "busy", ErrorKind::UnexpectedStatus, ""},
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
    if (c.kind != ErrorKind::Other) {
      EXPECT_EQ(created.error().kind, c.kind);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(created.error().text, c.text);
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
      EXPECT_EQ(login.error().kind, ErrorKind::LoginRefused);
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
