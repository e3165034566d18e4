// Where a URL's requests go, before anything is looked up or connected.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/http/connection.h"
#include "client/http/fault.h"

using namespace quillo;

namespace {

TEST(TargetOf, SchemeHostPortAndPoolKey) {
  struct Case {
    std::string url;
    std::string hostname, port, key;
    bool tls, address;
  };
  const Case cases[] = {
      {"http://Example.TEST/a", "Example.TEST", "80", "http://example.test:80", false, false},
      {"https://example.test/", "example.test", "443", "https://example.test:443", true, false},
      {"HTTPS://example.test:8443", "example.test", "8443", "https://example.test:8443", true, false},
      {"http://127.0.0.1:0/", "127.0.0.1", "0", "http://127.0.0.1:0", false, true},
      {"http://[::1]:65535/", "::1", "65535", "http://::1:65535", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<http::Target> target = http::targetOf(http::parse(c.url).value());
    ASSERT_TRUE(target.ok()) << target.error().text;
    EXPECT_EQ(target->hostname, c.hostname);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->key, c.key);
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->hostIsAddress, c.address);
  }
}

TEST(TargetOf, RefusesWhatCannotBeConnected) {
  struct Case {
    std::string url;
    std::string error;
    std::optional<http::Fault> fault;
  };
  const Case cases[] = {
      {"ftp://example.test/", "unsupported protocol scheme \"ftp\"", http::Fault::UnsupportedScheme},
      {"/relative", "unsupported protocol scheme \"\"", http::Fault::UnsupportedScheme},
      {"http:///path", "http: no Host in request URL", http::Fault::InvalidRequest},
      {"http://example.test:65536/", "invalid port \"65536\"", http::Fault::InvalidPort},
      {"http://example.test:99999999999999999999/", "invalid port \"99999999999999999999\"", http::Fault::InvalidPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<http::Target> target = http::targetOf(http::parse(c.url).value());
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error().text, c.error);
    EXPECT_EQ(http::faultOf(target.error()), c.fault);
  }
}

}  // namespace
