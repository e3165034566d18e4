// The redirect policy on answers held in memory: which hosts the first request's credentials
// follow to, seen in the bytes of the next request. Host names need no lookup here, so
// look-alike names can be tried that no test server could stand for.

#include "client/http/redirects.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http/request_writer.h"

namespace {

class EmptyBody final : public http::Body {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
  void close() override {}
};

// The value of field `name` in the request bytes, or nothing.
std::optional<std::string> fieldOf(const std::string& request, const std::string& name) {
  const std::string marker = "\r\n" + name + ": ";
  const std::size_t at = request.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + marker.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

// The bytes of the request that follows a 302 to `location`, the answer to a POST of `fields`
// to `from`.
std::string nextRequest(const std::string& from, const std::string& location, const http::Headers& fields) {
  Result<http::Url> url = http::parse(from);
  EXPECT_TRUE(url.ok());
  const http::Request request{"POST", url.value(), fields, "{}"};
  http::Response response;
  response.status = 302;
  response.headers.add("Location", location);
  response.body = std::make_unique<EmptyBody>();
  const http::RedirectStep step = http::afterAnswer(http::Hop::first(request), response, http::Exchanger::Replay::Allowed, 1);
  EXPECT_EQ(step.action, http::RedirectStep::Action::Follow);
  if (step.action != http::RedirectStep::Action::Follow) return {};
  Result<http::Wire> wire = http::writeRequest(step.next.method, step.next.url, step.next.fields(), *step.next.body, "");
  EXPECT_TRUE(wire.ok());
  return wire.ok() ? wire->bytes : std::string();
}

// Credentials and cookies set for a server follow a redirect to that host and port or to a
// subdomain of it; a name that merely ends in the same letters is another server.
TEST(RedirectCredentials, FollowOnlyToTheSameServerOrASubdomain) {
  struct Case {
    std::string location;
    bool credentialsGo;
  };
  const std::vector<Case> cases = {
      {"/zarn/next", true},
      {"http://EXAMPLE.com:80/next", true},
      {"http://api.example.com/next", true},
      {"http://a.b.example.com/next", true},
      {"http://notexample.com/next", false},
      {"http://xexample.com/next", false},
      {"http://example.com.test/next", false},
      {"http://example.com:8042/next", false},
      {"https://example.com/next", false},  // port 443
      {"http://api.example.com:81/next", false},
      {"http://com/next", false},
  };
  const std::string from = "http://rask:pw@example.com/zarn/quillo/events";
  for (const std::string authorization : {"Token t0k3n", "Basic cmFzazpwdw=="}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(authorization + " to " + c.location);
      const std::string next =
          nextRequest(from, c.location, http::Headers{{{"Authorization", authorization}, {"Cookie", "mine=1"}, {"X-Custom", "c"}}});
      EXPECT_EQ(fieldOf(next, "Authorization"), c.credentialsGo ? std::optional(authorization) : std::nullopt);
      EXPECT_EQ(fieldOf(next, "Cookie"), c.credentialsGo ? std::optional<std::string>("mine=1") : std::nullopt);
      EXPECT_EQ(fieldOf(next, "X-Custom"), "c");  // other fields go everywhere
    }
  }
  // Basic credentials from the URL itself go with a relative hop, which keeps them, and never
  // to a look-alike host.
  EXPECT_EQ(fieldOf(nextRequest(from, "/zarn/next", {}), "Authorization"), "Basic cmFzazpwdw==");
  EXPECT_EQ(fieldOf(nextRequest(from, "http://notexample.com/next", {}), "Authorization"), std::nullopt);
}

}  // namespace
