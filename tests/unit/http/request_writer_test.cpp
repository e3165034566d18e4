// Request bytes from a request value: no connection, no clock.

#include "client/http/request_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/version.h"
#include "client/http/fault.h"

using namespace quillo;

namespace {

using http::Headers;
using http::Url;

Url url(const std::string& text) { return http::parse(text).value(); }

const std::string kAgent = "User-Agent: " + std::string(version::kUserAgent) + "\r\n";

TEST(RequestWriter, BytesOfARequest) {
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    Headers fields;
    std::string body;
    std::string cookies;  // the cookie store's
    std::string bytes;
  };
  const Case cases[] = {
      {"a GET: no length, gzip asked for", "GET", "http://h.test/a?b=c", {}, "", "",
       "GET /a?b=c HTTP/1.1\r\nHost: h.test\r\n" + kAgent + "Accept-Encoding: gzip\r\n\r\n"},
      {"a POST always states its length", "POST", "http://h.test:8080", {}, "", "",
       "POST / HTTP/1.1\r\nHost: h.test:8080\r\n" + kAgent + "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"the body follows the head", "POST", "http://h.test/e", {{{"Content-Type", "application/json"}}}, "{}", "",
       "POST /e HTTP/1.1\r\nHost: h.test\r\n" + kAgent +
           "Content-Length: 2\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n{}"},
      {"credentials of the URL as Basic", "GET", "http://u%20s:p@h.test/", {}, "", "",
       "GET / HTTP/1.1\r\nHost: h.test\r\n" + kAgent +
           "Authorization: Basic dSBzOnA=\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"an Authorization field wins over the URL's", "GET", "http://u:p@h.test/", {{{"Authorization", "Token t"}}}, "", "",
       "GET / HTTP/1.1\r\nHost: h.test\r\n" + kAgent + "Authorization: Token t\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"framing fields of the caller are dropped, values trimmed", "GET", "http://h.test/",
       {{{"Host", "x"}, {"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}, {"X-A", " \tv \t"}}}, "", "",
       "GET / HTTP/1.1\r\nHost: h.test\r\n" + kAgent + "X-A: v\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"the caller's and the store's cookies in one field", "GET", "http://h.test/", {{{"Cookie", "a=1"}}}, "", "b=2",
       "GET / HTTP/1.1\r\nHost: h.test\r\n" + kAgent + "Cookie: a=1; b=2\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"the caller's own agent and encoding", "GET", "http://h.test/",
       {{{"User-Agent", "me"}, {"Accept-Encoding", "identity"}}}, "", "",
       "GET / HTTP/1.1\r\nHost: h.test\r\nUser-Agent: me\r\nAccept-Encoding: identity\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<http::Wire> wire = http::writeRequest(c.method, url(c.url), c.fields, c.body, c.cookies);
    ASSERT_TRUE(wire.ok()) << wire.error().text;
    EXPECT_EQ(wire->bytes, c.bytes);
    EXPECT_TRUE(wire->body.empty());
    EXPECT_EQ(wire->askedForGzip, c.bytes.find("Accept-Encoding: gzip") != std::string::npos);
    EXPECT_FALSE(wire->asksClose);
  }
}

TEST(RequestWriter, LargeBodyIsSentFromTheCallersString) {
  const std::string body(64 * 1024 + 1, 'x');
  Headers fields;
  fields.add("Connection", "Close");
  const Result<http::Wire> wire = http::writeRequest("PUT", url("http://h.test/"), fields, body, "");
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire->body.data(), body.data());
  EXPECT_EQ(wire->bytes.substr(wire->bytes.size() - 4), "\r\n\r\n");
  EXPECT_NE(wire->bytes.find("Content-Length: 65537\r\n"), std::string::npos);
  EXPECT_TRUE(wire->asksClose);
}

TEST(RequestWriter, RefusesWhatCouldEndAFieldEarly) {
  struct Case {
    std::string method;
    std::string host;
    Headers fields;
    std::string cookies;
    std::string error;
    std::optional<http::Fault> fault;
  };
  const Case cases[] = {
      {"GE T", "h.test", {}, "", "invalid method \"GE T\"", http::Fault::InvalidRequest},
      {"GET", "h t", {}, "", "invalid Host header", http::Fault::InvalidRequest},
      {"GET", "h.test", {{{"X A", "v"}}}, "", "invalid header field name \"X A\"", http::Fault::RefusedHeader},
      {"GET", "h.test", {{{"X-A", "v\r\nX-B: w"}}}, "", "invalid header field value for \"X-A\"",
       http::Fault::RefusedHeader},
      {"GET", "h.test", {}, "a=\n", "invalid header field value for \"Cookie\"", http::Fault::RefusedHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Url target = url("http://h.test/");
    target.host = c.host;  // a host the URL parser would refuse, as a caller could still set it
    const Result<http::Wire> wire = http::writeRequest(c.method, target, c.fields, "", c.cookies);
    ASSERT_FALSE(wire.ok());
    EXPECT_EQ(wire.error().text, c.error);
    EXPECT_EQ(http::faultOf(wire.error()), c.fault);
  }
}

}  // namespace
