#pragma once
// The run's cookie store: RFC 6265 storing and matching, in memory, without a public-suffix
// list. A Domain attribute is accepted whenever the request host lies within that domain;
// on a request to an IP address a cookie with a Domain attribute is refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/http/url.h"

namespace quillo::http {

class CookieJar {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Deadline = std::chrono::steady_clock::time_point;

  // The store's bounds: a domain keeps at most this many cookies, the store as a whole at most
  // this many; beyond either, the least recently used cookie (of that domain, or of all) goes.
  static constexpr std::size_t kMaxPerDomain = 50;
  static constexpr std::size_t kMaxCookies = 3000;

  // Stores the cookies of the "Set-Cookie" field values of a response to `url`, in order.
  // Returns false when `deadline` passed before all of them were stored; the rest are dropped.
  bool store(const Url& url, const std::vector<std::string>& setCookieValues, TimePoint now,
             Deadline deadline = Deadline::max());

  // The "Cookie" field value for a request to `url` ("a=1; b=2"), empty when nothing matches.
  // The cookies sent count as used.
  std::string cookieHeader(const Url& url, TimePoint now);

  std::size_t size() const { return byUse_.size(); }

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
    std::uint64_t lastUse = 0;   // grows with each store or send of the cookie
  };
  using UseOrder = std::list<Entry>;  // least recently used first
  // A domain's cookies by path and name: the identity of a cookie within its domain.
  using Bucket = std::map<std::pair<std::string, std::string>, UseOrder::iterator>;

  void put(Entry entry, TimePoint now);
  void erase(Bucket& bucket, Bucket::iterator position);
  void dropExpired(TimePoint now);

  UseOrder byUse_;
  std::unordered_map<std::string, Bucket> domains_;
  std::uint64_t nextSequence_ = 0;
  std::uint64_t nextUse_ = 0;
};

}  // namespace quillo::http
