/*
 * Checks how a cookie jar takes in Set-Cookie values and which Cookie header it then gives for a
 * URL. Each test stores raw cookie strings under the URL that answered with them, then compares
 * the header built for other URLs as a plain string, so both the choice of cookies and their order
 * are tested. Time is passed in rather than read from a clock, which makes expiry and creation
 * order repeatable. Asking for a header changes the jar: it drops expired cookies and counts as a
 * use of those sent, so the order of the calls within a test matters.
 */
#include "client/http/cookie_jar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace quillo;

namespace quillo::http {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-01-15 12:00:00 UTC
const CookieJar::TimePoint kNow = sys_days{year{2024} / January / 15} + 12h;

// Uses EXPECT because ASSERT needs a function returning void. A text that fails to parse marks the
// test as failed and yields an empty Url, so the test runs on.
Url at(std::string_view text) {
  Result<Url> url = parse(text);
  EXPECT_TRUE(url.ok()) << text;
  return url.ok() ? url.value() : Url{};
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty jar.
class CookieJarTest : public testing::Test {
 protected:
  // Drops the result of store, so tests that care whether storing finished call jar.store
  // themselves.
  void set(std::string_view url, std::vector<std::string> values, CookieJar::TimePoint now = kNow) {
    jar.store(at(url), values, now);
  }
  std::string sent(std::string_view url, CookieJar::TimePoint now = kNow) { return jar.cookieHeader(at(url), now); }

  CookieJar jar;
};

TEST_F(CookieJarTest, HostOnlyAndDomainCookies) {
  set("http://www.example.com:8042/zarn/quillo/login",
      {"session=abc; Path=/", "wide=1; Domain=.Example.COM; Path=/", "other=1; Domain=example.org; Path=/",
       "sibling=1; Domain=api.example.com; Path=/", "self=1; Domain=www.example.com; Path=/"});
  // "other" and "sibling" name domains that do not cover the answering host and are dropped whole,
  // not kept as host-only cookies.
  EXPECT_EQ(sent("http://www.example.com/"), "session=abc; wide=1; self=1");
  EXPECT_EQ(sent("http://WWW.example.com.:9/"), "session=abc; wide=1; self=1");  // case, port, trailing dot
  EXPECT_EQ(sent("http://example.com/"), "wide=1");
  EXPECT_EQ(sent("http://a.www.example.com/"), "wide=1; self=1");  // a host-only cookie stays on its host
  // The name ends in example.com, but without a dot before it, so it is no subdomain.
  EXPECT_EQ(sent("http://notexample.com/"), "");
  EXPECT_EQ(sent("ftp://www.example.com/"), "");
}

TEST_F(CookieJarTest, NoPublicSuffixListButNoDomainOnIPAddresses) {
  set("http://shop.co.uk/", {"broad=1; Domain=co.uk"});
  EXPECT_EQ(sent("http://other.co.uk/"), "broad=1");

  set("http://127.0.0.1:8042/zarn/quillo/login",
      {"session=abc; Path=/", "ip=1; Domain=127.0.0.1; Path=/", "up=1; Domain=0.0.1; Path=/"});
  // "ip" is refused although its Domain equals the host: on an address, a Domain attribute of any
  // form loses the cookie.
  EXPECT_EQ(sent("http://127.0.0.1:8042/zarn/quillo/events"), "session=abc");
  EXPECT_EQ(sent("http://localhost:8042/zarn/quillo/events"), "");

  set("http://[::1]:8042/", {"v6=1", "d=1; Domain=::1"});
  EXPECT_EQ(sent("http://[::1]:9/x"), "v6=1");
}

TEST_F(CookieJarTest, DefaultPathAndPathMatching) {
  set("http://h/zarn/quillo/login", {"dir=1", "exact=1; Path=/zarn/quillo", "slash=1; Path=/zarn/",
                                     "relative=1; Path=zarn"});
  // dir and relative get the default path /zarn/quillo
  EXPECT_EQ(sent("http://h/zarn/quillo/events"), "dir=1; exact=1; relative=1; slash=1");
  EXPECT_EQ(sent("http://h/zarn/quillo"), "dir=1; exact=1; relative=1; slash=1");
  // /zarn/quillo is a prefix of this path, but the next character is "x" and not "/", so only the
  // cookie whose own path ends in a slash matches.
  EXPECT_EQ(sent("http://h/zarn/quillox"), "slash=1");
  // The cookie path /zarn/ is longer than the request path /zarn and so does not match it.
  EXPECT_EQ(sent("http://h/zarn"), "");
  EXPECT_EQ(sent("http://h/"), "");

  set("http://h/login", {"top=1"});
  EXPECT_EQ(sent("http://h"), "top=1");  // an empty request path is "/"
}

TEST_F(CookieJarTest, SecureCookiesOnlyOverHttps) {
  set("https://h/", {"s=1; Secure; HttpOnly", "p=2"});
  EXPECT_EQ(sent("https://h/"), "s=1; p=2");
  EXPECT_EQ(sent("http://h/"), "p=2");
}

TEST_F(CookieJarTest, ExpiryByMaxAgeAndExpires) {
  set("http://h/", {
                       "age=1; Max-Age=60",
                       "date=1; Expires=Mon, 15 Jan 2024 12:02:00 GMT",
                       "oldstyle=1; expires=Monday, 15-Jan-24 12:03:00 GMT",
                       "asctime=1; Expires=Mon Jan 15 12:04:00 2024",
                       "netscape=1; Expires=Mon, 15-Jan-2024 12:05:00 GMT",
                       "agewins=1; Max-Age=3600; Expires=Mon, 15 Jan 2024 12:00:30 GMT",
                       "past=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                       "zero=1; Max-Age=0",
                       "badage=1; Max-Age=1e3",
                       "baddate=1; Expires=someday",
                       "forever=1; Max-Age=99999999999999999999999",
                       "far=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT",
                   });
  // An unreadable Max-Age or Expires is ignored, leaving a cookie without expiry. An age too large
  // for 64 bits and a date in the year 9999 must count as far off and not wrap into the past.
  const std::string always = "badage=1; baddate=1; forever=1; far=1";
  EXPECT_EQ(sent("http://h/"), "age=1; date=1; oldstyle=1; asctime=1; netscape=1; agewins=1; " + always);
  // At 12:01:30 the 60 seconds of "age" are over. "agewins" is past its Expires of 12:00:30 but
  // lives on by its Max-Age of an hour.
  EXPECT_EQ(sent("http://h/", kNow + 90s), "date=1; oldstyle=1; asctime=1; netscape=1; agewins=1; " + always);
  // This is exactly the expiry time of "asctime", which is already gone: a cookie lives only
  // before that instant.
  EXPECT_EQ(sent("http://h/", kNow + 4min), "netscape=1; agewins=1; " + always);
  EXPECT_EQ(sent("http://h/", kNow + 2h), always);
  // Expired cookies are gone for good, also when asked with an earlier time again.
  EXPECT_EQ(sent("http://h/"), always);
}

TEST_F(CookieJarTest, DeletionAndReplacementKeepTheOriginalPlace) {
  set("http://h/", {"a=1; Path=/", "b=1; Path=/", "c=1; Path=/"});
  set("http://h/", {"a=2; Path=/"}, kNow + 1s);
  // The new value was stored a second later, yet "a" stays first because a replacement keeps the
  // creation time of the cookie it replaces.
  EXPECT_EQ(sent("http://h/"), "a=2; b=1; c=1");

  set("http://h/", {"b=; Path=/; Max-Age=-1"});
  EXPECT_EQ(sent("http://h/"), "a=2; c=1");

  // The longer path goes first, then the earlier creation, whatever the order of storing.
  set("http://h/x/y", {"late=1; Path=/x"}, kNow + 1h);
  set("http://h/x/y", {"early=1; Path=/x"}, kNow - 1h);
  EXPECT_EQ(sent("http://h/x/z"), "early=1; late=1; a=2; c=1");

  // Same name, domain and path: a domain cookie replaces the host-only one and keeps its place.
  set("http://h/x/y", {"late=2; Domain=h; Path=/x"}, kNow + 2h);
  EXPECT_EQ(sent("http://h/x/z"), "early=1; late=2; a=2; c=1");
  // Reaching a subdomain shows that the replacement took over the Domain attribute along with the
  // value.
  EXPECT_EQ(sent("http://sub.h/x/z"), "late=2");
}

TEST_F(CookieJarTest, InvalidCookiesAreSkipped) {
  set("http://h/", {
                       "quoted=\"a b\"",
                       "spaced = v1 ; Path=/",
                       "empty=",
                       "noequals",
                       "=novalue",
                       "bad name=1",
                       "inner=a\"b",
                       "slash=a\\b",
                       "utf8=\xc3\xa9",
                       "ctl=a\x01",
                       "lone=\"",
                   });
  // Enclosing quotes and outer blanks are stripped, and an empty value is kept. A missing "=", an
  // empty name, a blank in the name, or a stray quote, backslash, control or non-ASCII byte in the
  // value loses that cookie alone.
  EXPECT_EQ(sent("http://h/"), "quoted=a b; spaced=v1; empty=");
}

TEST_F(CookieJarTest, DomainAttributeMustEndAtALabelBoundaryOfTheHost) {
  set("http://www.example.com/", {"partial=1; Domain=ample.com", "partialdot=1; Domain=.ample.com",
                                  "letter=1; Domain=e.com", "longer=1; Domain=wwww.example.com",
                                  "parent=1; Domain=example.com"});
  // The size shows that the four refused cookies were not stored at all, rather than stored and
  // left unsent.
  EXPECT_EQ(jar.size(), 1u);
  EXPECT_EQ(sent("http://www.example.com/"), "parent=1");
  EXPECT_EQ(sent("http://ample.com/"), "");
  EXPECT_EQ(sent("http://e.com/"), "");
}

// Names c0, c1, ... in the order sent, for counting what a header holds.
std::vector<std::string> names(const std::string& header) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    const std::string pair = header.substr(start, end - start);
    out.push_back(pair.substr(0, pair.find('=')));
    // Skips the two characters of the separator. After the last pair this lands beyond the end,
    // which stops the loop; an empty header gives an empty list.
    start = end + 2;
  }
  return out;
}

// The range excludes "to": 0 to 60 gives c0=v up to c59=v, each followed by the attributes.
std::vector<std::string> numbered(std::string_view prefix, int from, int to, std::string_view attributes = "") {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::string(prefix) + std::to_string(i) + "=v" + std::string(attributes));
  return out;
}

TEST_F(CookieJarTest, DomainKeepsItsFiftyMostRecentlyUsedCookies) {
  set("http://h/", numbered("c", 0, 60));
  EXPECT_EQ(jar.size(), CookieJar::kMaxPerDomain);
  const std::vector<std::string> kept = names(sent("http://h/"));
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "c10");  // the ten stored first went first
  EXPECT_EQ(kept.back(), "c59");

  // Sending a cookie is a use: "keep", stored first but sent since, outlives c0.
  CookieJar used;
  used.store(at("http://h/"), {"keep=1; Path=/b"}, kNow);
  // Together with "keep" this makes exactly 50, so nothing is dropped yet. The separate paths /a
  // and /b let a request use one group without touching the other.
  used.store(at("http://h/"), numbered("c", 0, 49, "; Path=/a"), kNow);
  EXPECT_EQ(used.cookieHeader(at("http://h/b"), kNow), "keep=1");
  // The 51st cookie forces one out. "keep" was sent after c0 was stored, so c0 is now the least
  // recently used.
  used.store(at("http://h/"), {"c49=v; Path=/a"}, kNow);
  EXPECT_EQ(used.cookieHeader(at("http://h/b"), kNow), "keep=1");
  std::vector<std::string> atA = names(used.cookieHeader(at("http://h/a"), kNow));
  ASSERT_EQ(atA.size(), 49u);
  EXPECT_EQ(atA.front(), "c1");

  // Replacing a cookie is a use too.
  used.store(at("http://h/"), {"keep=2; Path=/b"}, kNow);
  // The request for /a above used c1 to c49 after "keep" was last sent, so without the replacement
  // "keep" would go here. Instead c1 goes, leaving c2 to c50.
  used.store(at("http://h/"), {"c50=v; Path=/a"}, kNow);
  EXPECT_EQ(used.cookieHeader(at("http://h/b"), kNow), "keep=2");
  atA = names(used.cookieHeader(at("http://h/a"), kNow));
  ASSERT_EQ(atA.size(), 49u);
  EXPECT_EQ(atA.front(), "c2");

  // The bound is per domain: filling www.h leaves the cookies of h alone.
  used.store(at("http://www.h/"), numbered("w", 0, 60, "; Domain=www.h; Path=/a"), kNow);
  EXPECT_EQ(used.size(), 100u);
  EXPECT_EQ(names(used.cookieHeader(at("http://www.h/a"), kNow)).size(), 50u);
  EXPECT_EQ(names(used.cookieHeader(at("http://h/a"), kNow)).size(), 49u);
}

TEST_F(CookieJarTest, StoreKeepsAtMostThreeThousandCookiesLeastRecentlyUsedGoFirst) {
  for (int host = 0; host < 70; ++host) {
    set("http://h" + std::to_string(host) + ".test/", numbered("c", 0, 50));
    if (host == 30) {
      // Only 31 hosts with 1550 cookies are stored by now, so h0 is still complete.
      EXPECT_EQ(names(sent("http://h0.test/")).size(), 50u);  // h0 used after h30 was stored
    }
  }
  EXPECT_EQ(jar.size(), CookieJar::kMaxCookies);
  // 3500 were stored: the 500 least recently used went, which are those of h1 to h10 (those
  // of h0 were sent, and count as used after h30).
  EXPECT_EQ(names(sent("http://h0.test/")).size(), 50u);
  // h0 to h59 fill the 3000 places; each of the ten hosts after them then pushes out the 50
  // cookies of one older host, from h1 on.
  for (int host = 1; host <= 10; ++host) EXPECT_EQ(sent("http://h" + std::to_string(host) + ".test/"), "") << host;
  EXPECT_EQ(names(sent("http://h11.test/")).size(), 50u);
  EXPECT_EQ(names(sent("http://h69.test/")).size(), 50u);
}

TEST_F(CookieJarTest, TensOfThousandsOfCookiesInOneAnswerAreStoredWithinTheBounds) {
  std::vector<std::string> many = numbered("c", 0, 45000);
  many.push_back("session=s3cr3t; Path=/zarn");
  EXPECT_TRUE(jar.store(at("http://127.0.0.1:8042/zarn/quillo/login"), many, kNow));
  EXPECT_EQ(jar.size(), 50u);
  const std::vector<std::string> kept = names(sent("http://127.0.0.1:8042/zarn/quillo/events"));
  ASSERT_EQ(kept.size(), 50u);
  // Of 45001 cookies the last 50 stay: c44951 to c44999 and "session", which comes last as its
  // path /zarn is shorter than the default /zarn/quillo.
  EXPECT_EQ(kept.front(), "c44951");
  EXPECT_EQ(kept.back(), "session");
}

TEST_F(CookieJarTest, StoringStopsOnceTheDeadlineHasPassed) {
  // The deadline runs on the steady clock, apart from the calendar time kNow that decides expiry.
  const CookieJar::Deadline passed = std::chrono::steady_clock::now() - 1ms;
  // Even a single cookie is not stored, so the deadline has to be checked before the first one and
  // not only after a batch.
  EXPECT_FALSE(jar.store(at("http://h/"), {"a=1"}, kNow, passed));
  EXPECT_FALSE(jar.store(at("http://h/"), numbered("c", 0, 1000), kNow, passed));
  EXPECT_EQ(jar.size(), 0u);
  EXPECT_EQ(sent("http://h/"), "");

  const CookieJar::Deadline later = std::chrono::steady_clock::now() + 1h;
  EXPECT_TRUE(jar.store(at("http://h/"), {"a=1"}, kNow, later));
  EXPECT_TRUE(jar.store(at("http://h/"), {}, kNow, passed));  // nothing to store, nothing to stop
  EXPECT_EQ(sent("http://h/"), "a=1");
}

}  // namespace
}  // namespace quillo::http
