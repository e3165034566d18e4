// The redirect policy on answers held in memory: which hosts the first request's credentials
// follow to, seen in the bytes of the next request. Host names need no lookup here, so
// look-alike names can be tried that no test server could stand for.

#include "client/http/redirects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http/fault.h"
#include "client/http/request_writer.h"

using namespace quillo;

namespace {

class EmptyBody final : public http::Body {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
  void close() override {}
  void limitReceived(std::size_t) override {}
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

// The decisions themselves, on answers held in memory.
using http::Exchanger;
using http::Hop;
using http::RedirectStep;
using Action = RedirectStep::Action;

// A body held in memory that records how much was read of it and whether it was closed.
class StringBody final : public http::Body {
 public:
  StringBody(std::string text, std::size_t* read, bool* closed) : text_(std::move(text)), read_(read), closed_(closed) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - *read_);
    std::copy_n(text_.data() + *read_, n, buffer);
    *read_ += n;
    return n;
  }
  void close() override { *closed_ = true; }
  void limitReceived(std::size_t) override {}

 private:
  std::string text_;
  std::size_t* read_;
  bool* closed_;
};

struct Answer {
  http::Response response;
  std::size_t read = 0;
  bool closed = false;

  Answer(int status, std::string location, std::string body = "moved") {
    response.status = status;
    if (!location.empty()) response.headers.add("Location", std::move(location));
    response.body = std::make_unique<StringBody>(std::move(body), &read, &closed);
  }
};

Hop firstHop(const std::string& method, const std::string& url, const std::string& body) {
  static std::string held;
  held = body;
  Hop hop;
  hop.method = method;
  hop.url = http::parse(url).value();
  hop.carried.add("Authorization", "Token t");
  hop.carried.add("X-Trace", "1");
  hop.body = &held;
  return hop;
}

TEST(Redirects, WhichAnswersAreFollowedAndWhatGoesAlong) {
  struct Case {
    std::string name;
    std::string method;
    std::string from;
    int status;
    std::string location;
    Exchanger::Replay replay;
    Action action;
    std::string nextMethod, nextUrl, referer;
    bool keepsBody, keepsAuthorization;
  };
  const auto allowed = Exchanger::Replay::Allowed;
  const auto forbidden = Exchanger::Replay::Forbidden;
  const Case cases[] = {
      {"200 is returned", "POST", "http://a.test/e", 200, "/x", allowed, Action::Return, "", "", "", false, false},
      {"304 is returned", "GET", "http://a.test/e", 304, "/x", allowed, Action::Return, "", "", "", false, false},
      {"no Location", "POST", "http://a.test/e", 302, "", allowed, Action::Return, "", "", "", false, false},
      {"303 turns a POST into a GET without body", "POST", "http://a.test/e", 303, "/done", allowed, Action::Follow,
       "GET", "http://a.test/done", "http://a.test/e", false, true},
      {"301 keeps a HEAD", "HEAD", "http://a.test/e", 301, "/x", allowed, Action::Follow, "HEAD", "http://a.test/x",
       "http://a.test/e", false, true},
      {"307 repeats method and body", "POST", "http://a.test/e", 307, "b", allowed, Action::Follow, "POST",
       "http://a.test/b", "http://a.test/e", true, true},
      {"307 to a body that cannot be repeated is returned", "POST", "http://a.test/e", 307, "/b", forbidden,
       Action::Return, "", "", "", false, false},
      {"credentials stay behind on another host", "GET", "http://u:p@a.test/e", 308, "http://b.test/", allowed,
       Action::Follow, "GET", "http://b.test/", "http://a.test/e", true, false},
      {"but go to a subdomain", "GET", "http://a.test/e", 302, "http://s.a.test/", allowed, Action::Follow, "GET",
       "http://s.a.test/", "http://a.test/e", false, true},
      {"no Referer from https to http", "GET", "https://a.test/e", 302, "http://a.test:443/", allowed, Action::Follow,
       "GET", "http://a.test:443/", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hop hop = firstHop(c.method, c.from, "{}");
    Answer answer(c.status, c.location);
    const RedirectStep step = http::afterAnswer(hop, answer.response, c.replay, 1);
    EXPECT_EQ(step.action, c.action);
    if (c.action == Action::Return) {
      EXPECT_FALSE(answer.closed);  // the caller's to read
      continue;
    }
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.read, 5u);  // a short redirect body is read to its end
    EXPECT_EQ(step.next.method, c.nextMethod);
    EXPECT_EQ(step.next.url.toString(), c.nextUrl);
    EXPECT_EQ(step.next.referer.value_or(""), c.referer);
    EXPECT_EQ(*step.next.body == "{}", c.keepsBody);
    EXPECT_EQ(step.next.carried.find("Authorization") != nullptr, c.keepsAuthorization);
    EXPECT_NE(step.next.carried.find("X-Trace"), nullptr);
  }
}

TEST(Redirects, TheLimitAndABrokenLocationFail) {
  const Hop hop = firstHop("GET", "http://u:secret@a.test/e", "");
  {
    Answer answer(302, "/again");
    const RedirectStep step = http::afterAnswer(hop, answer.response, Exchanger::Replay::Allowed, http::kMaxRequests);
    ASSERT_EQ(step.action, Action::Fail);
    EXPECT_EQ(step.failingUrl, "/again");
    ASSERT_TRUE(step.failure);
    EXPECT_EQ(step.failure->text, "stopped after 10 redirects");
    EXPECT_EQ(http::faultOf(*step.failure), http::Fault::RedirectLimit);
    EXPECT_TRUE(answer.closed);
  }
  {
    Answer answer(302, "http://a b/");
    const RedirectStep step = http::afterAnswer(hop, answer.response, Exchanger::Replay::Allowed, 1);
    ASSERT_EQ(step.action, Action::Fail);
    EXPECT_EQ(step.failingUrl, "http://u:***@a.test/e");
    ASSERT_TRUE(step.failure);
    EXPECT_EQ(step.failure->text,
              "failed to parse Location header \"http://a b/\": parse \"http://a b/\": invalid character \" \" in host name");
    EXPECT_EQ(http::faultOf(*step.failure), http::Fault::MalformedAnswer);
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.read, 0u);
  }
}

TEST(Redirects, ALongRedirectBodyIsClosedUnread) {
  const Hop hop = firstHop("GET", "http://a.test/e", "");
  Answer answer(302, "/x", std::string(4096, 'x'));
  answer.response.headers.add("Content-Length", "4096");
  const RedirectStep step = http::afterAnswer(hop, answer.response, Exchanger::Replay::Allowed, 1);
  EXPECT_EQ(step.action, Action::Follow);
  EXPECT_EQ(answer.read, 0u);
  EXPECT_TRUE(answer.closed);
}

}  // namespace
