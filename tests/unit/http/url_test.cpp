#include "client/http/url.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillo;

namespace quillo::http {
namespace {

Url mustParse(std::string_view text) {
  Result<Url> url = parse(text);
  EXPECT_TRUE(url.ok()) << text << ": " << (url.ok() ? "" : url.error().text);
  return url.ok() ? url.value() : Url{};
}

TEST(UrlParse, TakesTheTextApart) {
  struct Case {
    std::string text;
    std::string scheme, user, password, host, path, rawPath, rawQuery, fragment, opaque;
    bool hasPassword;
  };
  const Case cases[] = {
      {"http://localhost:8042/zarn/quillo/login", "http", "", "", "localhost:8042", "/zarn/quillo/login", "", "", "",
       "", false},
      {"HTTPS://Ops:s%40cret%20x@Example.COM/a?b=1&c#frag", "https", "Ops", "s@cret x", "Example.COM", "/a", "",
       "b=1&c", "frag", "", true},
      {"http://a@b@host/", "http", "a@b", "", "host", "/", "", "", "", "", false},
      {"http://u:@h/", "http", "u", "", "h", "/", "", "", "", "", true},
      {"http://[fe80::1%25en0]:8080/x", "http", "", "", "[fe80::1%en0]:8080", "/x", "", "", "", "", false},
      {"http://[::ffff:127.0.0.1]/", "http", "", "", "[::ffff:127.0.0.1]", "/", "", "", "", "", false},
      {"http://h/a%2Fb%20c", "http", "", "", "h", "/a/b c", "/a%2Fb%20c", "", "", "", false},
      {"http://h/a%20b", "http", "", "", "h", "/a b", "", "", "", "", false},
      {"http://h/%e2%82%ac", "http", "", "", "h", "/\xe2\x82\xac", "/%e2%82%ac", "", "", "", false},
      {"http://h/x#a%20b", "http", "", "", "h", "/x", "", "", "a b", "", false},
      {"mailto:ops@example.com", "mailto", "", "", "", "", "", "", "", "ops@example.com", false},
      {"/quillo/events?x=%zz", "", "", "", "", "/quillo/events", "", "x=%zz", "", "", false},  // the query stays raw
      {"//other:81/p", "", "", "", "other:81", "/p", "", "", "", "", false},
      {"../g;x?y", "", "", "", "", "../g;x", "", "y", "", "", false},
      {"http://h:/", "http", "", "", "h:", "/", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url = mustParse(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.hasPassword, c.hasPassword);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.rawPath, c.rawPath);
    EXPECT_EQ(url.rawQuery, c.rawQuery);
    EXPECT_EQ(url.fragment, c.fragment);
    EXPECT_EQ(url.opaque, c.opaque);
  }
}

TEST(UrlParse, RejectsWithTheTextAndAReason) {
  const std::pair<std::string, std::string> cases[] = {
      {":8042/zarn", R"(parse ":8042/zarn": missing protocol scheme)"},
      {"http://localhost:8x/zarn/quillo/events", R"(parse "http://localhost:8x/zarn/quillo/events": invalid port ":8x" after host)"},
      {"http://h:80:81/", R"(parse "http://h:80:81/": invalid character ":" in host name)"},
      {"http://h/%zz/quillo/login", R"(parse "http://h/%zz/quillo/login": invalid URL escape "%zz")"},
      {"http://h/ab%4", R"(parse "http://h/ab%4": invalid URL escape "%4")"},
      {"http://h/x#%g1", R"(parse "http://h/x#%g1": invalid URL escape "%g1")"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": invalid control character in URL)"},
      {"http://h/x#\t", R"(parse "http://h/x#\t": invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://ho st/", R"(parse "http://ho st/": invalid character " " in host name)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[1:2:3]/", R"(parse "http://[1:2:3]/": invalid IPv6 address "[1:2:3]" in host)"},
      {"http://[::g]:80/", R"(parse "http://[::g]:80/": invalid IPv6 address "[::g]" in host)"},
      {"http://a[b]/", R"(parse "http://a[b]/": invalid character "[" in host name)"},
      {"http://us er@h/", R"(parse "http://us er@h/": invalid userinfo)"},
  };
  for (const auto& [text, error] : cases) {
    Result<Url> url = parse(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error().text, error);
  }
}

TEST(UrlParse, ErrorsNeverShowThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://ops:hunter2@localhost:80x/zarn", R"(parse "http://ops:***@localhost:80x/zarn": invalid port ":80x" after host)"},
      {"http://ops:hun ter@h/", R"(parse "http://ops:***@h/": invalid userinfo)"},
      {"http://ops:p%zzw@h/", R"(parse "http://ops:***@h/": invalid URL escape in userinfo)"},
      {"http://ops:pw@h/\x01", R"(parse "http://ops:***@h/\x01": invalid control character in URL)"},
      {"http://ops:pw@h/x#%zz", R"(parse "http://ops:***@h/x#%zz": invalid URL escape "%zz")"},
      {"http://ops@h:x/", R"(parse "http://ops@h:x/": invalid port ":x" after host)"},
  };
  for (const auto& [text, error] : cases) {
    Result<Url> url = parse(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error().text, error);
  }
}

TEST(UrlText, GivesBackWhatWasWritten) {
  // The request URLs are the server address with the endpoint path appended as plain text.
  const std::string texts[] = {
      "http://localhost:8042/zarn/quillo/events",
      "http://h/zarn//quillo/events",
      "https://ops:pw@h:443/zarn/quillo/login",
      "http://h/a%2Fb/quillo/events",
      "http://h/%e2%82%ac",
      "http://h/zarn?x=1/quillo/events",
      "http://h/x?",
      "http://[fe80::1%25en0]:8080/x",
      "http://[fe80::1%25%5Ben0%5D]:8080/x",  // brackets in a zone stay escaped
      "http://h",
      "http:/path",
      "file:///etc/x",
      "mailto:ops@example.com",
      "http://h/x#a%20b!",
      "//h/p",
      "./a:b",
  };
  for (const std::string& text : texts) EXPECT_EQ(mustParse(text).toString(), text);

  // Escaping that differs from the default is normalised when it is not valid as written.
  EXPECT_EQ(mustParse("http://h/a b").toString(), "http://h/a%20b");
  EXPECT_EQ(mustParse("HTTP://h/").toString(), "http://h/");
  Url built;
  built.scheme = "http";
  built.host = "h";
  built.path = "a?b";
  built.hasUser = true;
  built.user = "o@s";
  EXPECT_EQ(built.toString(), "http://o%40s@h/a%3Fb");
  Url relative;
  relative.path = "a:b";
  EXPECT_EQ(relative.toString(), "./a:b");  // else the first segment would read as a scheme
  // A path that begins with "//" and has no authority before it must not read back as one.
  EXPECT_EQ(mustParse("h:/%2F/}").toString(), "h:/%2F/%7D");
  EXPECT_EQ(mustParse("/%2Fx}").toString(), "/%2Fx%7D");
  EXPECT_EQ(mustParse("///x").toString(), "///x");
}

TEST(UrlText, RedactedShowsThePasswordAsStars) {
  EXPECT_EQ(mustParse("http://ops:se%2Fcret@h:8042/zarn").redacted(), "http://ops:***@h:8042/zarn");
  EXPECT_EQ(mustParse("http://ops:@h/").redacted(), "http://ops:***@h/");
  EXPECT_EQ(mustParse("http://ops@h/").redacted(), "http://ops@h/");
  EXPECT_EQ(mustParse("http://h/x?p=1").redacted(), "http://h/x?p=1");
  EXPECT_EQ(redactText("not a url"), "not a url");
  EXPECT_EQ(redactText("http://h/path:x@y"), "http://h/path:x@y");
}

TEST(UrlText, HostPortAndRequestTarget) {
  Url url = mustParse("http://u:p@Example.com:8042/zarn/a%2Fb?x=1");
  EXPECT_EQ(url.hostname(), "Example.com");
  EXPECT_EQ(url.port(), "8042");
  EXPECT_EQ(url.requestTarget(), "/zarn/a%2Fb?x=1");

  url = mustParse("http://[::1]:9/");
  EXPECT_EQ(url.hostname(), "::1");
  EXPECT_EQ(url.port(), "9");

  url = mustParse("https://h");
  EXPECT_EQ(url.hostname(), "h");
  EXPECT_EQ(url.port(), "");
  EXPECT_EQ(url.requestTarget(), "/");
  EXPECT_EQ(mustParse("http://[::1]/").port(), "");
  EXPECT_EQ(mustParse("http://h/?").requestTarget(), "/?");
}

// The query and an opaque part are kept as written; in a request line, the bytes that would
// change the line's meaning are escaped there as in the path, and nothing else is touched.
TEST(UrlText, RequestTargetEscapesWhatARequestLineCannotCarry) {
  struct Case {
    std::string path, rawQuery, opaque;
    std::string target;
  };
  const Case cases[] = {
      {"/p", "q=\x80 x HTTP/1.0&y", "", "/p?q=%80%20x%20HTTP/1.0&y"},
      {"/p", "a\tb\x7f\x01\x1f\xff~", "", "/p?a%09b%7F%01%1F%FF~"},
      {"/p", "a#b", "", "/p?a%23b"},
      // Valid, or merely unusual: as written, percent signs and all.
      {"/p", "a=1&b=%zz&c=%&d=/?:@!$'()*+,;=-._~", "", "/p?a=1&b=%zz&c=%&d=/?:@!$'()*+,;=-._~"},
      {"/p", "x=\"<>\\^`{|}[]", "", "/p?x=\"<>\\^`{|}[]"},
      {"/\xe2\x82\xac b#", "", "", "/%E2%82%AC%20b%23"},
      {"", "", "a b\x80", "a%20b%80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Url url;
    url.scheme = "http";
    url.host = "h";
    url.path = c.path;
    url.rawQuery = c.rawQuery;
    url.opaque = c.opaque;
    EXPECT_EQ(url.requestTarget(), c.target);
  }
  // A Location as a server wrote it, resolved against the request's URL.
  const Url next = resolveReference(mustParse("http://h/zarn/quillo/events"),
                                    mustParse("/hop/\x80\xff?q=\x80 x HTTP/1.0&y"));
  EXPECT_EQ(next.requestTarget(), "/hop/%80%FF?q=%80%20x%20HTTP/1.0&y");
  EXPECT_EQ(mustParse("http://h/a?b=c%20d&e").requestTarget(), "/a?b=c%20d&e");
}

TEST(UrlResolve, FollowsTheReferenceResolutionExamples) {
  const Url base = mustParse("http://a/b/c/d;p?q");
  const std::pair<std::string, std::string> cases[] = {
      // normal examples
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolveReference(base, mustParse(reference)).toString(), expected) << reference;
  }
}

TEST(UrlResolve, LocationHeaders) {
  const Url base = mustParse("https://ops:pw@h:8443/zarn/quillo/login");
  // A relative location keeps the user information and the port; an absolute one replaces all.
  EXPECT_EQ(resolveReference(base, mustParse("home")).toString(), "https://ops:pw@h:8443/zarn/quillo/home");
  EXPECT_EQ(resolveReference(base, mustParse("/a%2Fb/../c")).toString(), "https://ops:pw@h:8443/c");
  EXPECT_EQ(resolveReference(base, mustParse("http://other/x/./y")).toString(), "http://other/x/y");
  EXPECT_EQ(resolveReference(base, mustParse("//other:81")).toString(), "https://other:81");
  const Url resolved = resolveReference(mustParse("http://h"), mustParse("a%20b"));
  EXPECT_EQ(resolved.path, "/a b");
  EXPECT_EQ(resolved.toString(), "http://h/a%20b");
}

}  // namespace
}  // namespace quillo::http
