// Set-Cookie lines stored for a few URLs (http and https, IP hosts, subdomains), then the
// Cookie field for each. Each input line is one Set-Cookie value; its first byte picks the URL
// (low three bits) and how far the clock moves on before it is stored (the other bits).

#include <chrono>

#include "base/text.h"
#include "client/http/cookie_jar.h"
#include "fuzz_support.h"

using namespace quillo;

namespace {

// "a=1; b=2": token names, values of printable bytes without ; " or backslash.
void checkHeader(const std::string& header) {
  if (header.empty()) return;
  const std::vector<std::string> pairs = fuzz::split(header, ';');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string_view p = pairs[i];
    if (i > 0) {
      fuzz::check(!p.empty() && p[0] == ' ', "cookies not separated by \"; \"", header);
      p.remove_prefix(1);
    }
    const std::size_t equals = p.find('=');
    fuzz::check(equals != std::string_view::npos && equals > 0, "a cookie without a name", header);
    for (char c : p.substr(0, equals)) fuzz::check(text::isTokenChar(c), "a cookie name that is no token", header);
    for (char c : p.substr(equals + 1)) {
      const auto b = static_cast<unsigned char>(c);
      fuzz::check(b >= 0x20 && b <= 0x7E && c != '"' && c != '\\', "a cookie value byte that cannot be sent", header);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<http::Url> urls = [] {
    std::vector<http::Url> out;
    for (const char* text : {"http://example.com/", "https://example.com/a/b", "http://www.example.com/x/",
                             "https://sub.www.example.com/", "http://127.0.0.1:8080/zarn/quillo/login",
                             "https://[::1]:8443/", "http://EXAMPLE.com./path", "ftp://example.com/"}) {
      out.push_back(http::parse(text).value());
    }
    return out;
  }();

  http::CookieJar jar;
  http::CookieJar::TimePoint now{std::chrono::seconds(1704067200)};  // 2024-01-01
  for (const std::string& line : fuzz::split({reinterpret_cast<const char*>(data), size}, '\n')) {
    if (line.empty()) continue;
    const auto control = static_cast<unsigned char>(line[0]);
    now += std::chrono::seconds(std::int64_t{control >> 3} * (control >> 3) * (control >> 3));
    jar.store(urls[control & 7], {line.substr(1)}, now);
    fuzz::check(jar.size() <= http::CookieJar::kMaxCookies, "more cookies kept than the store's bound", line);
  }
  for (const http::Url& url : urls) {
    const std::string header = jar.cookieHeader(url, now);
    checkHeader(header);
    // At most 50 cookies from each domain the host lies in; no host here has more than four.
    const std::size_t sent = header.empty() ? 0 : fuzz::split(header, ';').size();
    fuzz::check(sent <= 4 * http::CookieJar::kMaxPerDomain, "more cookies sent than the domains' bounds", header);
    if (url.scheme != "http" && url.scheme != "https") fuzz::check(header.empty(), "cookies for a non-web scheme");
  }
  // Far in the future every persistent cookie has expired; session cookies stay.
  for (const http::Url& url : urls) checkHeader(jar.cookieHeader(url, now + std::chrono::hours(24 * 365 * 200)));
  return 0;
}
