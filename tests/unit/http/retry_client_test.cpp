#include "client/http/retry_client.h"

#include "client/http/delivery.h"
#include "client/http/fault.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quillo;

namespace quillo::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// What became of one scripted response body.
struct BodyState {
  std::string data;
  std::size_t offset = 0;
  bool failRead = false;
  bool closed = false;
};

// Hands out the scripted bytes 1000 at a time, so a bounded drain needs several reads.
class FakeBody final : public Body {
 public:
  explicit FakeBody(std::shared_ptr<BodyState> state) : state_(std::move(state)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (state_->failRead) {
      return error(Fault::BodyTimeout,
                   "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
    }
    const std::size_t n = std::min({size, std::size_t{1000}, state_->data.size() - state_->offset});
    state_->data.copy(buffer, n, state_->offset);
    state_->offset += n;
    return n;
  }
  void close() override { state_->closed = true; }
  void limitReceived(std::size_t) override {}

 private:
  std::shared_ptr<BodyState> state_;
};

// One scripted outcome of an exchange: a failure text or a response.
struct Outcome {
  std::optional<std::string> failure;
  int status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool failRead = false;
  Error like = Error(ErrorKind::Other, "");  // the failure's kind and detail
};

Outcome failure(std::string text, Error like = Error(ErrorKind::Other, "")) {
  return Outcome{std::move(text), 0, "", {}, "", false, std::move(like)};
}
Outcome answer(int status, std::string statusText, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string body = "") {
  return Outcome{std::nullopt, status, std::move(statusText), std::move(headers), std::move(body), false};
}

// Plays the script in order, repeating its last entry, and records every call.
class FakeExchanger final : public Exchanger {
 public:
  explicit FakeExchanger(std::vector<Outcome> script) : script_(std::move(script)) {}

  Result<Response> exchange(const Request& request, Replay replay) override {
    requests.push_back(request);
    replays.push_back(replay);
    const Outcome& o = script_[std::min(requests.size() - 1, script_.size() - 1)];
    if (o.failure) {
      Error failed = o.like;
      failed.text = *o.failure;
      return failed;
    }
    Response response;
    response.status = o.status;
    response.statusText = o.statusText;
    for (const auto& [name, value] : o.headers) response.headers.add(name, value);
    auto state = std::make_shared<BodyState>();
    state->data = o.body;
    state->failRead = o.failRead;
    bodies.push_back(state);
    response.body = std::make_unique<FakeBody>(state);
    return response;
  }
  void closeIdleConnections() override { ++idleCloses; }

  std::vector<Request> requests;
  std::vector<Replay> replays;
  std::vector<std::shared_ptr<BodyState>> bodies;
  int idleCloses = 0;

 private:
  std::vector<Outcome> script_;
};

class RetryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    logger_ = std::make_unique<logging::Logger>("quillo-create-remote", 2, ::fileno(file_),
                                                [] { return std::chrono::system_clock::time_point{}; });
  }
  void TearDown() override { std::fclose(file_); }

  RetryClient client(FakeExchanger& http, std::int64_t retryMax,
                     std::optional<milliseconds> longestWait = std::nullopt) {
    return RetryClient(http, *logger_, RetryPolicy{retryMax, milliseconds(1000), milliseconds(30000), longestWait},
                       [this](milliseconds wait) { sleeps.push_back(wait); });
  }

  static Request post(const std::string& url) {
    Request request;
    request.method = "POST";
    request.url = parse(url).value();
    request.headers.set("Content-Type", "application/json");
    request.body = "{\"a\":1}";
    return request;
  }

  // The records written so far, each without its time stamp.
  std::vector<std::string> logLines() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, at)) > 0) {
      all.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      std::string line = all.substr(start, end - start);
      lines.push_back(line.substr(line.find(' ') + 1));
      start = end + 1;
    }
    return lines;
  }

  std::vector<milliseconds> sleeps;
  std::FILE* file_ = nullptr;
  std::unique_ptr<logging::Logger> logger_;
};

const std::string kUrl = "http://127.0.0.1:8080/quillo/events";

TEST_F(RetryClientTest, NoRetriesWhenRetryMaxIsZeroOrNegative) {
  for (std::int64_t retryMax : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(retryMax);
    sleeps.clear();
    FakeExchanger http({answer(503, "503 Service Unavailable", {{"Retry-After", "1"}}, "busy")});
    Result<Response> result = client(http, retryMax).Send(post(kUrl));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text,
              "POST " + kUrl + " giving up after 1 attempt(s): unexpected HTTP status 503 Service Unavailable");
    ASSERT_NE(result.error().cause, nullptr);
    EXPECT_EQ(result.error().cause->text, "unexpected HTTP status 503 Service Unavailable");
    EXPECT_EQ(faultOf(result.error()), Fault::UnexpectedStatus);
    EXPECT_EQ(result.error().httpStatus, 503);  // what the delivery rule reads
    EXPECT_EQ(http.requests.size(), 1u);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(http.bodies[0]->closed);
    EXPECT_EQ(http.idleCloses, 1);
  }
}

TEST_F(RetryClientTest, ServerErrorsAreRetriedWithDoublingWaitsThenGivenUp) {
  // A password in the URL never shows: not in the log, not in the error.
  const std::string body(10000, 'x');
  FakeExchanger http({answer(500, "500 Internal Server Error", {{"Retry-After", "7"}}, body)});
  Result<Response> result = client(http, 3).Send(post("http://user:secret@127.0.0.1:8080/quillo/events"));

  ASSERT_FALSE(result.ok());
  const std::string shown = "http://user:***@127.0.0.1:8080/quillo/events";
  EXPECT_EQ(result.error().text,
            "POST " + shown + " giving up after 4 attempt(s): unexpected HTTP status 500 Internal Server Error");
  EXPECT_EQ(http.requests.size(), 4u);
  // A Retry-After on a 500 counts for nothing.
  EXPECT_THAT(sleeps, ElementsAre(seconds(1), seconds(2), seconds(4)));
  for (const auto& b : http.bodies) {
    EXPECT_TRUE(b->closed);
    EXPECT_EQ(b->offset, 4096u);  // drained, but no more than that
  }
  EXPECT_EQ(http.idleCloses, 1);
  const std::string request = "request=\"POST " + shown + " (status: 500)\"";
  EXPECT_THAT(logLines(),
              ElementsAre("[DEBUG] quillo-create-remote: performing request: method=POST url=\"" + shown + "\"",
                          "[DEBUG] quillo-create-remote: retrying request: " + request + " timeout=1s remaining=3",
                          "[DEBUG] quillo-create-remote: retrying request: " + request + " timeout=2s remaining=2",
                          "[DEBUG] quillo-create-remote: retrying request: " + request + " timeout=4s remaining=1"));
}

TEST_F(RetryClientTest, FailuresAreLoggedAndRetriedUntilAnAnswerStands) {
  const std::string refused =
      "Post \"" + kUrl + "\": dial tcp 127.0.0.1:8080: connect: connection refused";
  FakeExchanger http({failure(refused), answer(503, "503 Service Unavailable", {}, "later"),
                      answer(201, "201 Created", {}, "{\"id\":\"7\"}")});
  Result<Response> result = client(http, 5).Send(post(kUrl));

  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result->status, 201);
  EXPECT_FALSE(http.bodies[1]->closed);  // the caller reads and closes the answer
  EXPECT_TRUE(http.bodies[0]->closed);
  EXPECT_EQ(http.idleCloses, 0);
  EXPECT_THAT(sleeps, ElementsAre(seconds(1), seconds(2)));
  EXPECT_THAT(
      logLines(),
      ElementsAre("[DEBUG] quillo-create-remote: performing request: method=POST url=http://127.0.0.1:8080/quillo/events",
                  "[ERROR] quillo-create-remote: request failed: error=\"Post \\\"" + kUrl +
                      "\\\": dial tcp 127.0.0.1:8080: connect: connection refused\" method=POST url=" + kUrl,
                  "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + kUrl + "\" timeout=1s remaining=5",
                  "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + kUrl +
                      " (status: 503)\" timeout=2s remaining=4"));
}

TEST_F(RetryClientTest, TooManyRequestsGivesUpWithoutAReason) {
  FakeExchanger http({answer(429, "429 Too Many Requests", {{"Retry-After", "7"}}),
                      answer(429, "429 Too Many Requests")});
  Result<Response> result = client(http, 1).Send(post(kUrl));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "POST " + kUrl + " giving up after 2 attempt(s)");
  EXPECT_EQ(result.error().cause, nullptr);
  EXPECT_EQ(faultOf(result.error()), Fault::UnexpectedStatus);
  EXPECT_EQ(result.error().httpStatus, 429);
  EXPECT_THAT(sleeps, ElementsAre(seconds(7)));
  EXPECT_TRUE(http.bodies[1]->closed);
}

// The time that passes while the client waits, as the real sleeper lets it pass: a wait of
// zero or less lets none pass (RealSleeperLetsNoTimePassForZeroOrLess).
milliseconds timePassed(const std::vector<milliseconds>& waits) {
  milliseconds total{0};
  for (const milliseconds wait : waits) {
    if (wait > milliseconds::zero()) total = wait > milliseconds::max() - total ? milliseconds::max() : total + wait;
  }
  return total;
}

TEST_F(RetryClientTest, WaitRule) {
  constexpr auto kCentury = std::chrono::hours(24 * 365 * 100);
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    milliseconds passes;
    bool atLeast = false;  // "passes" is a lower bound: the wait is longer than any run
  };
  const Case cases[] = {
      {503, {{"Retry-After", "7"}}, seconds(7)},
      {429, {{"Retry-After", "120"}}, seconds(120)},  // no maximum
      {429, {{"Retry-After", "86400"}}, std::chrono::hours(24)},
      {429, {{"Retry-After", "+3"}}, seconds(3)},
      // Zero or less: no wait at all, not even the minimum of the doubling rule.
      {429, {{"Retry-After", "0"}}, seconds(0)},
      {429, {{"Retry-After", "-5"}}, seconds(0)},
      {429, {{"Retry-After", "-99999999999999999999999999"}}, seconds(0)},
      // Too many seconds for any clock: the client waits, as good as for ever.
      {429, {{"Retry-After", "99999999999999999999999999"}}, kCentury, true},
      {503, {{"Retry-After", "9999999999"}}, kCentury, true},
      // Anything but a whole number falls back to the doubling rule.
      {503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, seconds(1)},
      {503, {{"Retry-After", " 7"}}, seconds(1)},
      {503, {{"Retry-After", "7s"}}, seconds(1)},
      {503, {{"Retry-After", ""}}, seconds(1)},
      {503, {{"Retry-After", "-"}}, seconds(1)},
      {503, {{"Retry-After", "x"}, {"Retry-After", "5"}}, seconds(1)},  // only the first field counts
      {503, {{"Retry-After", "5"}, {"Retry-After", "x"}}, seconds(5)},
      {502, {{"Retry-After", "5"}}, seconds(1)},
      {429, {}, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].second);
    sleeps.clear();
    FakeExchanger http({answer(c.status, std::to_string(c.status) + " X", c.headers), answer(200, "200 OK")});
    Result<Response> result = client(http, 1).Send(post(kUrl));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(http.requests.size(), 2u);
    if (c.atLeast) {
      EXPECT_GE(timePassed(sleeps), c.passes);
    } else {
      EXPECT_EQ(timePassed(sleeps), c.passes);
    }
  }
}

// With a longest wait (the spool's 60 s), a server that asks for longer is not waited for: the
// request gives up at once, in the words and with the status of a last attempt. A wait of
// exactly the limit is waited; so is any wait without a limit.
TEST_F(RetryClientTest, AWaitOverTheLongestGivesUpAtOnce) {
  struct Case {
    int status;
    std::string retryAfter;
    std::optional<milliseconds> longest;
    bool waited;
    std::string reason;  // of the give-up text, after the attempt count
    std::string shown;   // the wait as the record shows it; empty: not checked
  };
  const std::string unavailable = ": unexpected HTTP status 503 Service Unavailable";
  const Case cases[] = {
      {503, "60", seconds(60), true, "", ""},
      {503, "61", seconds(60), false, unavailable, "1m1s"},
      {429, "61", seconds(60), false, "", "1m1s"},
      {429, "3600", seconds(60), false, "", "1h0m0s"},
      {429, "99999999999999999999999999", seconds(60), false, "", ""},
      {429, "3600", std::nullopt, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter + (c.longest ? "" : " without a limit"));
    sleeps.clear();
    const std::string statusText = c.status == 503 ? "503 Service Unavailable" : "429 Too Many Requests";
    FakeExchanger http({answer(c.status, statusText, {{"Retry-After", c.retryAfter}}), answer(201, "201 Created")});
    Result<Response> result = client(http, 3, c.longest).Send(post(kUrl));
    if (c.waited) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(sleeps.size(), 1u);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "POST " + kUrl + " giving up after 1 attempt(s)" + c.reason);
    EXPECT_EQ(faultOf(result.error()), Fault::UnexpectedStatus);
    EXPECT_EQ(result.error().httpStatus, c.status);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(http.requests.size(), 1u);
    EXPECT_TRUE(http.bodies[0]->closed);
    EXPECT_EQ(http.idleCloses, 1);
    if (!c.shown.empty()) {
      EXPECT_EQ(logLines().back(), "[DEBUG] quillo-create-remote: not waiting that long: giving up: request=\"POST " +
                                       kUrl + " (status: " + std::to_string(c.status) + ")\" timeout=" + c.shown);
    }
  }
}

TEST(RealSleeper, LetsNoTimePassForZeroOrLess) {
  const auto start = std::chrono::steady_clock::now();
  for (const milliseconds wait : {milliseconds(0), milliseconds(-5000), milliseconds::min()}) sleepFor(wait);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));  // far below the shortest real wait
}

TEST_F(RetryClientTest, DoublingStopsAtThirtySecondsForAnyNumberOfAttempts) {
  FakeExchanger http({failure("Post \"" + kUrl + "\": connection reset by peer")});
  Result<Response> result = client(http, 100).Send(post(kUrl));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(http.requests.size(), 101u);
  ASSERT_EQ(sleeps.size(), 100u);
  EXPECT_THAT(std::vector<milliseconds>(sleeps.begin(), sleeps.begin() + 7),
              ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)));
  for (std::size_t i = 5; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], seconds(30)) << i;
  // The failure stays the reason when the retries run out.
  EXPECT_EQ(result.error().text,
            "POST " + kUrl + " giving up after 101 attempt(s): Post \"" + kUrl + "\": connection reset by peer");
  ASSERT_NE(result.error().cause, nullptr);
  EXPECT_EQ(result.error().cause->text, "Post \"" + kUrl + "\": connection reset by peer");
}

TEST_F(RetryClientTest, AnswersBelow500AndThe501AreReturnedAtOnce) {
  for (int status : {200, 201, 307, 400, 401, 404, 428, 430, 499, 501}) {
    SCOPED_TRACE(status);
    sleeps.clear();
    FakeExchanger http({answer(status, std::to_string(status) + " Whatever", {}, "body")});
    Result<Response> result = client(http, 5).Send(post(kUrl));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(http.requests.size(), 1u);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_FALSE(http.bodies[0]->closed);
    EXPECT_EQ(http.bodies[0]->offset, 0u);
    EXPECT_EQ(http.idleCloses, 0);
  }
}

// Where the retry rule and the delivery rule meet: an answer that the delivery rule settles
// (taken, refused for good) is never tried again.
TEST_F(RetryClientTest, AnswersTheDeliveryRuleSettlesAreNeverRetried) {
  for (int status = 100; status <= 599; ++status) {
    if (deliveryOfAnswer(status) == Delivery::NotYetDelivered) continue;
    FakeExchanger http({answer(status, std::to_string(status) + " X")});
    Result<Response> result = client(http, 3, seconds(60)).Send(post(kUrl));
    ASSERT_TRUE(result.ok()) << status;
    EXPECT_EQ(http.requests.size(), 1u) << status;
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(RetryClientTest, StatusZeroIsRetried) {
  FakeExchanger http({answer(0, "0 ")});
  Result<Response> result = client(http, 1).Send(post(kUrl));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "POST " + kUrl + " giving up after 2 attempt(s): unexpected HTTP status 0 ");
  // No "(status: 0)" in the description.
  EXPECT_EQ(logLines().back(),
            "[DEBUG] quillo-create-remote: retrying request: request=\"POST " + kUrl + "\" timeout=1s remaining=1");
}

// The rule reads the failure's fault only: three are faults that another attempt cannot mend,
// every other fault or kind is tried again, whatever the text says.
TEST_F(RetryClientTest, TheRuleReadsTheFaultOfAFailure) {
  const std::string text = "Post \"" + kUrl + "\": some failure";
  const Error permanent[] = {error(Fault::RedirectLimit, ""), error(Fault::UnsupportedScheme, ""),
                             error(Fault::TlsUntrustedIssuer, "")};
  // Another module's code with the number of a permanent fault is another module's.
  static constexpr ErrorCodes<Fault> kElsewhere("elsewhere");
  const Error transient[] = {
      Error(ErrorKind::Other, ""),          error(Fault::InvalidRequest, ""),   error(Fault::RefusedHeader, ""),
      error(Fault::InvalidPort, ""),        error(Fault::Lookup, ""),           error(Fault::Connection, ""),
      error(Fault::HeaderTimeout, ""),      error(Fault::BodyTimeout, ""),      error(Fault::Tls, ""),
      error(Fault::MalformedAnswer, ""),    error(Fault::AnswerTooLarge, ""),   error(Fault::UnexpectedStatus, ""),
      error(Fault::InvalidUrl, ""),         Error(ErrorKind::Syntax, ""),       Error(ErrorKind::OutOfRange, ""),
      Error(ErrorKind::System, ""),         Error(ErrorKind::Connection, ""),   Error(ErrorKind::Configuration, ""),
      kElsewhere.make(ErrorKind::Other, Fault::RedirectLimit, "")};
  for (const Error& like : permanent) {
    SCOPED_TRACE(like.detail.code);
    sleeps.clear();
    FakeExchanger http({failure(text, like)});
    Result<Response> result = client(http, 5).Send(post(kUrl));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "POST " + kUrl + " giving up after 1 attempt(s): " + text);
    // the give-up error keeps the kind and the fault it gave up on
    EXPECT_EQ(result.error().kind, like.kind);
    EXPECT_TRUE(result.error().detail == like.detail);
    ASSERT_NE(result.error().cause, nullptr);
    EXPECT_EQ(result.error().cause->text, text);
    EXPECT_EQ(http.requests.size(), 1u);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(http.idleCloses, 1);
  }
  for (const Error& like : transient) {
    SCOPED_TRACE(like.detail.code);
    FakeExchanger http({failure(text, like)});
    Result<Response> result = client(http, 1).Send(post(kUrl));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "POST " + kUrl + " giving up after 2 attempt(s): " + text);
    EXPECT_EQ(result.error().kind, like.kind);
    EXPECT_TRUE(result.error().detail == like.detail);
    EXPECT_EQ(http.requests.size(), 2u);
  }
  // Every failed attempt is logged, also the last one.
  const std::vector<std::string> lines = logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[ERROR] quillo-create-remote: request failed: error=") == 0; }),
            static_cast<std::ptrdiff_t>(std::size(permanent) + 2 * std::size(transient)));
}

// A server decides what a malformed answer says: whichever of the rule's phrases its bytes
// hold, the failure is retried like any other malformed answer.
TEST_F(RetryClientTest, PhrasesInsideAMalformedAnswerDoNotSteerTheRule) {
  const std::string prefix = "Post \"" + kUrl + "\": malformed HTTP response ";
  const std::string texts[] = {
      prefix + "\"x509: certificate signed by unknown authority\"",
      prefix + "\"unsupported protocol scheme\"",
      prefix + "\"HTTP/1.1 200 unsupported protocol scheme \\\"ftp\\\"\"",
      "Post \"" + kUrl + "\": stopped after 10 redirects",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    FakeExchanger http({failure(text, error(Fault::MalformedAnswer, ""))});
    Result<Response> result = client(http, 1).Send(post(kUrl));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "POST " + kUrl + " giving up after 2 attempt(s): " + text);
    EXPECT_EQ(http.requests.size(), 2u);
  }
}

TEST_F(RetryClientTest, AFailedDrainIsLoggedAndTheBodyStillClosed) {
  Outcome broken = answer(500, "500 Internal Server Error", {}, "abc");
  broken.failRead = true;
  FakeExchanger http({broken, answer(200, "200 OK")});
  Result<Response> result = client(http, 1).Send(post(kUrl));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(http.bodies[0]->closed);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "[ERROR] quillo-create-remote: error reading response body: error=\"context deadline exceeded "
            "(Client.Timeout or context cancellation while reading body)\"");
}

TEST_F(RetryClientTest, SendFormPostsTheEncodedFormAndForbidsReplay) {
  FakeExchanger http({answer(502, "502 Bad Gateway"), answer(307, "307 Temporary Redirect", {{"Location", "/x"}})});
  Result<Response> result =
      client(http, 2).SendForm("http://127.0.0.1:8080/quillo/login", {{"username", {"a b"}}, {"password", {"p&q"}}});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->status, 307);
  ASSERT_EQ(http.requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Request& r = http.requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url.toString(), "http://127.0.0.1:8080/quillo/login");
    ASSERT_NE(r.headers.find("Content-Type"), nullptr);
    EXPECT_EQ(*r.headers.find("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.body, "password=p%26q&username=a+b");
    EXPECT_EQ(http.replays[i], Exchanger::Replay::Forbidden);
  }

  Result<Response> bad = client(http, 2).SendForm("http://[::1", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.rfind("parse \"http://[::1\": ", 0), 0u) << bad.error().text;
  EXPECT_EQ(http.requests.size(), 2u);
}

TEST_F(RetryClientTest, SendRepeatsTheSameRequestAndAllowsReplay) {
  FakeExchanger http({failure("Post \"" + kUrl + "\": EOF"), answer(201, "201 Created")});
  Request request = post(kUrl);
  request.headers.set("Authorization", "Token abc");
  Result<Response> result = client(http, 1).Send(request);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(http.requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(http.requests[i].body, request.body);
    EXPECT_EQ(http.requests[i].headers.fields, request.headers.fields);
    EXPECT_EQ(http.replays[i], Exchanger::Replay::Allowed);
  }
}

}  // namespace
}  // namespace quillo::http
