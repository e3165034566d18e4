// Redirect decisions from an answer: which are followed, what the next request carries,
// the limit, and what happens to the redirect's own body.

#include "client/http/redirects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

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
    EXPECT_EQ(step.failure->kind, ErrorKind::RedirectLimit);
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
    EXPECT_EQ(step.failure->kind, ErrorKind::MalformedAnswer);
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
