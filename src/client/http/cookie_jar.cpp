#include "client/http/cookie_jar.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/integer.h"
#include "base/text.h"

namespace quillo::http {
namespace {

using std::chrono::seconds;
using TimePoint = CookieJar::TimePoint;

using text::equalsIgnoringCase;
using text::isDigit;

std::string_view trim(std::string_view s) { return text::trimBlanks(s, " \t\r\n"); }

bool validName(std::string_view name) { return text::isToken(name); }

bool validValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x7E && c != '"' && c != ';' && c != '\\';
}

// A host name from a URL is an IP address when it is a dotted quad or holds a colon (IPv6).
bool isIP(std::string_view host) { return isIPv4(host) || host.find(':') != std::string_view::npos; }

// The host as cookies see it: lower case, without port, brackets or a trailing dot.
std::string canonicalHost(const Url& url) {
  std::string host = text::asciiLowered(url.hostname());
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool webScheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// The directory of the request path: up to, not including, its last "/"; "/" when there is none.
std::string defaultPath(const Url& url) {
  const std::string& path = url.path;
  if (path.empty() || path[0] != '/') return "/";
  const std::size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The host lies within the domain: it is the domain, or ends in "." and the domain.
bool withinDomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool pathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// Seconds since the epoch, kept within what a TimePoint can hold.
TimePoint clampedTime(std::int64_t secondsSinceEpoch) {
  constexpr std::int64_t kMax = std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count() - 1;
  constexpr std::int64_t kMin = std::chrono::duration_cast<seconds>(TimePoint::duration::min()).count() + 1;
  return TimePoint(seconds(std::clamp(secondsSinceEpoch, kMin, kMax)));
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool isDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Reads 1..maxDigits digits at the start of `token`; the next byte, if any, must not be a digit.
std::optional<int> leadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits,
                                 std::size_t* used = nullptr) {
  std::size_t n = 0;
  while (n < token.size() && isDigit(token[n])) ++n;
  if (n < minDigits || n > maxDigits) return std::nullopt;
  if (used) *used = n;
  // At most a few digits: neither the form nor the range can fail.
  return static_cast<int>(text::parseInteger(token.substr(0, n), text::IntegerSyntax{}, 0, 9999).value());
}

// hh:mm:ss with one or two digits each, then anything that does not start with a digit.
bool parseTime(std::string_view token, int& hour, int& minute, int& second) {
  int* fields[] = {&hour, &minute, &second};
  for (int k = 0; k < 3; ++k) {
    std::size_t used = 0;
    const std::optional<int> value = leadingNumber(token, 1, 2, &used);
    if (!value) return false;
    *fields[k] = *value;
    token.remove_prefix(used);
    if (k < 2) {
      if (token.empty() || token[0] != ':') return false;
      token.remove_prefix(1);
    }
  }
  return true;
}

// The cookie date of an Expires attribute: every common HTTP date form is accepted
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994").
std::optional<TimePoint> parseCookieDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> hour, minute, second, day, month, year;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;

    if (!hour) {
      int h = 0, m = 0, s = 0;
      if (parseTime(token, h, m, s)) {
        hour = h, minute = m, second = s;
        continue;
      }
    }
    if (!day) {
      if (auto d = leadingNumber(token, 1, 2)) {
        day = d;
        continue;
      }
    }
    if (!month && token.size() >= 3) {
      const std::string prefix = text::asciiLowered(token.substr(0, 3));
      bool found = false;
      for (int m = 0; m < 12; ++m) {
        if (prefix == kMonths[m]) {
          month = m + 1;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    if (!year) {
      if (auto y = leadingNumber(token, 2, 4)) {
        year = y;
        continue;
      }
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  if (*year >= 70 && *year <= 99) *year += 1900;
  if (*year >= 0 && *year <= 69) *year += 2000;
  if (*year < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int monthDays = kDays[*month - 1] + (*month == 2 && isLeap(*year) ? 1 : 0);
  if (*day < 1 || *day > monthDays) return std::nullopt;
  const std::int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return clampedTime(days * 86400 + *hour * 3600 + *minute * 60 + *second);
}

// Max-Age: an optional "-" then digits; anything else leaves the attribute out.
std::optional<std::int64_t> parseMaxAge(std::string_view text) {
  constexpr text::IntegerSyntax kSyntax{text::IntegerSyntax::Sign::MinusOnly, false};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string_view digits = text.substr(text.starts_with('-') ? 1 : 0);
  // Only digits count as a number, however many: a huge one is "forever", or "expired".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  const Result<std::int64_t> value = text::parseInteger(text, kSyntax, -kMax, kMax);
  if (value.ok()) return value.value();
  return digits.size() < text.size() ? -kMax : kMax;
}

struct ParsedCookie {
  std::string name, value;
  std::optional<std::string> domain;  // lower case, without a leading dot
  std::optional<std::string> path;
  std::optional<TimePoint> expires;
  std::optional<std::int64_t> maxAge;
  bool secure = false;
};

std::optional<ParsedCookie> parseSetCookie(std::string_view line) {
  const std::size_t semicolon = line.find(';');
  const std::string_view pair = trim(line.substr(0, semicolon));
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  ParsedCookie cookie;
  const std::string_view name = trim(pair.substr(0, equals));
  std::string_view value = trim(pair.substr(equals + 1));
  if (!validName(name)) return std::nullopt;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (!std::all_of(value.begin(), value.end(), validValueByte)) return std::nullopt;
  cookie.name.assign(name);
  cookie.value.assign(value);

  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : line.substr(semicolon + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const std::size_t eq = attribute.find('=');
    const std::string_view key = trim(attribute.substr(0, eq));
    const std::string_view val = eq == std::string_view::npos ? std::string_view{} : trim(attribute.substr(eq + 1));
    if (equalsIgnoringCase(key, "domain")) {
      if (val.empty()) continue;
      cookie.domain = text::asciiLowered(val[0] == '.' ? val.substr(1) : val);
    } else if (equalsIgnoringCase(key, "path")) {
      if (val.empty() || val[0] != '/') {
        cookie.path.reset();
      } else {
        cookie.path = std::string(val);
      }
    } else if (equalsIgnoringCase(key, "expires")) {
      if (auto when = parseCookieDate(val)) cookie.expires = when;
    } else if (equalsIgnoringCase(key, "max-age")) {
      if (auto age = parseMaxAge(val)) cookie.maxAge = age;
    } else if (equalsIgnoringCase(key, "secure")) {
      cookie.secure = true;
    }
    // HttpOnly, SameSite and unknown attributes change nothing for this client.
  }
  return cookie;
}

}  // namespace

bool CookieJar::store(const Url& url, const std::vector<std::string>& setCookieValues, TimePoint now,
                      Deadline deadline) {
  if (!webScheme(url)) return true;
  const std::string host = canonicalHost(url);
  if (host.empty()) return true;
  dropExpired(now);  // so that the bounds below evict only live cookies
  // A hostile answer may carry tens of thousands of cookies: the clock is read every so often.
  constexpr std::size_t kClockEvery = 64;
  for (std::size_t i = 0; i < setCookieValues.size(); ++i) {
    if (i % kClockEvery == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    std::optional<ParsedCookie> parsed = parseSetCookie(setCookieValues[i]);
    if (!parsed) continue;

    Entry entry;
    entry.name = std::move(parsed->name);
    entry.value = std::move(parsed->value);
    entry.secure = parsed->secure;
    entry.path = parsed->path ? *parsed->path : defaultPath(url);
    if (parsed->domain && !parsed->domain->empty()) {
      const std::string& domain = *parsed->domain;
      // No public-suffix list: any domain that the host lies within is accepted,
      // but an IP address has no parent domain to share cookies with.
      if (isIP(host) || !withinDomain(host, domain)) continue;
      entry.domain = domain;
      entry.hostOnly = false;
    } else {
      entry.domain = host;
      entry.hostOnly = true;
    }
    // Max-Age wins over Expires; a Max-Age of zero or below deletes the cookie.
    if (parsed->maxAge) {
      entry.persistent = true;
      const std::int64_t age = *parsed->maxAge;
      if (age <= 0) {
        entry.expires = TimePoint::min();
      } else {
        const std::int64_t nowSeconds = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
        constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 2;
        entry.expires = clampedTime(age > kLimit - nowSeconds ? kLimit : nowSeconds + age);
      }
    } else if (parsed->expires) {
      entry.persistent = true;
      entry.expires = *parsed->expires;
    }
    put(std::move(entry), now);
  }
  return true;
}

void CookieJar::put(Entry entry, TimePoint now) {
  Bucket& bucket = domains_[entry.domain];
  const auto found = bucket.find(std::pair(entry.path, entry.name));
  if (found != bucket.end()) {
    // A replacement keeps the place of the cookie it replaces in the sending order.
    entry.created = found->second->created;
    entry.sequence = found->second->sequence;
    erase(bucket, found);
  } else {
    entry.created = now;
    entry.sequence = nextSequence_++;
  }
  if (entry.persistent && entry.expires <= now) {  // expired: this was a deletion
    if (bucket.empty()) domains_.erase(entry.domain);
    return;
  }
  entry.lastUse = nextUse_++;
  std::pair<std::string, std::string> key(entry.path, entry.name);
  byUse_.push_back(std::move(entry));
  bucket.emplace(std::move(key), std::prev(byUse_.end()));

  if (bucket.size() > kMaxPerDomain) {
    auto oldest = bucket.begin();
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
      if (it->second->lastUse < oldest->second->lastUse) oldest = it;
    }
    erase(bucket, oldest);
  }
  if (byUse_.size() > kMaxCookies) {
    const Entry& oldest = byUse_.front();
    Bucket& home = domains_.at(oldest.domain);
    const std::string domain = oldest.domain;
    erase(home, home.find(std::pair(oldest.path, oldest.name)));
    if (home.empty()) domains_.erase(domain);
  }
}

void CookieJar::erase(Bucket& bucket, Bucket::iterator position) {
  byUse_.erase(position->second);
  bucket.erase(position);
}

void CookieJar::dropExpired(TimePoint now) {
  for (auto domain = domains_.begin(); domain != domains_.end();) {
    Bucket& bucket = domain->second;
    for (auto it = bucket.begin(); it != bucket.end();) {
      const Entry& e = *it->second;
      if (e.persistent && e.expires <= now) {
        byUse_.erase(it->second);
        it = bucket.erase(it);
      } else {
        ++it;
      }
    }
    domain = bucket.empty() ? domains_.erase(domain) : std::next(domain);
  }
}

std::string CookieJar::cookieHeader(const Url& url, TimePoint now) {
  dropExpired(now);
  if (!webScheme(url)) return {};
  const std::string host = canonicalHost(url);
  if (host.empty()) return {};
  const std::string path = url.path.empty() ? std::string("/") : url.path;
  const bool https = url.scheme == "https";

  // The domains a cookie for this host can belong to: the host itself and, for a name, every
  // parent domain of it (a.b.c: a.b.c, b.c, c). An IP address has no parent domain.
  std::vector<UseOrder::iterator> matching;
  std::string_view domain = host;
  while (true) {
    const auto bucket = domains_.find(std::string(domain));
    if (bucket != domains_.end()) {
      for (const auto& [key, position] : bucket->second) {
        const Entry& e = *position;
        if (e.secure && !https) continue;
        if (e.hostOnly && domain != host) continue;
        if (!pathMatch(path, e.path)) continue;
        matching.push_back(position);
      }
    }
    const std::size_t dot = domain.find('.');
    if (isIP(host) || dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  std::sort(matching.begin(), matching.end(), [](UseOrder::iterator a, UseOrder::iterator b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->created != b->created) return a->created < b->created;
    return a->sequence < b->sequence;
  });
  std::string header;
  for (const UseOrder::iterator& e : matching) {
    if (!header.empty()) header += "; ";
    header += e->name;
    header += '=';
    header += e->value;
    e->lastUse = nextUse_++;
    byUse_.splice(byUse_.end(), byUse_, e);  // sent: now the most recently used
  }
  return header;
}

}  // namespace quillo::http
