#pragma once
// The run's cookie store: RFC 6265 storing and matching, in memory, without a public-suffix
// list. A Domain attribute is accepted whenever the request host lies within that domain;
// on a request to an IP address a cookie with a Domain attribute is refused.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/http/url.h"

namespace http {

class CookieJar {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Stores the cookies of the "Set-Cookie" field values of a response to `url`.
  void store(const Url& url, const std::vector<std::string>& setCookieValues, TimePoint now);

  // The "Cookie" field value for a request to `url` ("a=1; b=2"), empty when nothing matches.
  std::string cookieHeader(const Url& url, TimePoint now);

 private:
  struct Entry {
    std::string name, value;
    std::string domain;  // lower case, without a leading dot
    std::string path;
    bool hostOnly = true;
    bool secure = false;
    bool persistent = false;
    TimePoint expires{};
    TimePoint created{};
    std::uint64_t sequence = 0;  // creation order, for ties
  };
  std::vector<Entry> entries_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace http
