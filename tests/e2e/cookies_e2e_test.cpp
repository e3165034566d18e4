// Cookies across a whole run against a server that sets far too many of them: the session
// cookie still carries the event, and what the tool keeps and sends back stays bounded.

#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::Reply;
using testsupport::StdinMode;
using testsupport::TestServer;

// Thousands of "Set-Cookie" fields, far beyond what the store keeps. (How long storing takes is
// not measured here: the cookie store's unit tests bound the work and the deadline.)
Reply withManyCookies(Reply reply, char prefix, std::string_view last) {
  for (int i = 0; i < 5000; ++i) reply.setCookie(prefix + std::to_string(i) + "=1");
  if (!last.empty()) reply.setCookie(std::string(last));
  return reply;
}

std::size_t cookieCount(const std::string& field) {
  if (field.empty()) return 0;
  std::size_t count = 1;
  for (std::size_t at = field.find("; "); at != std::string::npos; at = field.find("; ", at + 2)) ++count;
  return count;
}

TEST(CookiesE2E, FloodOfCookiesAtLoginAndEventKeepsTheSessionAndABoundedStore) {
  TestServer server([](const testsupport::RecordedRequest& request) {
    if (request.target == "/zarn/quillo/login") {
      return withManyCookies(Reply::text(200, "welcome"), 'c', "session=s3cr3t; Path=/zarn");
    }
    if (request.header("Cookie").find("session=s3cr3t") == std::string::npos) return Reply::text(401, "who?");
    return withManyCookies(Reply::text(201, R"({"id":"42"})", "application/json"), 'e', "");
  });
  const auto r = e2e::runTool({"-s", server.url("/zarn"), "-p", "secret", "-q=false"}, StdinMode::Bytes, "{}");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(r.err, "");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // one login, one delivery
  const std::string sent = requests[1].header("Cookie");
  // The host keeps its 50 most recent cookies: the last 49 of the flood and the session.
  EXPECT_EQ(cookieCount(sent), 50u);
  EXPECT_EQ(sent.rfind("c4951=1; ", 0), 0u) << sent.substr(0, 80);
  EXPECT_EQ(sent.substr(sent.size() - 16), "; session=s3cr3t");
}

}  // namespace
