// URL parsing, printing and redaction, and reference resolution. The input's first line is a
// URL (or reference); what follows the first line break is a second one, resolved against the
// first. The first is also resolved against a fixed base.

#include "client/http/url.h"
#include "fuzz_support.h"

using namespace quillo;

namespace {

using http::Url;

std::string describe(const Url& u) {
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" + u.user + " password=" + u.password +
         " host=" + u.host + " path=" + u.path + " rawPath=" + u.rawPath + " rawQuery=" + u.rawQuery +
         " fragment=" + u.fragment + " rawFragment=" + u.rawFragment + " hasUser=" + std::to_string(u.hasUser) +
         " hasPassword=" + std::to_string(u.hasPassword) + " forceQuery=" + std::to_string(u.forceQuery) +
         " omitHost=" + std::to_string(u.omitHost);
}

bool sameParts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.user == b.user && a.password == b.password &&
         a.hasUser == b.hasUser && a.hasPassword == b.hasPassword && a.host == b.host && a.path == b.path &&
         a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery && a.fragment == b.fragment;
}

// The redacted form never depends on the password, so it cannot show any of it.
void checkRedaction(const Url& url) {
  const std::string redacted = url.redacted();
  if (!url.hasPassword) {
    fuzz::check(redacted == url.toString(), "redaction changed a URL without a password", describe(url));
    return;
  }
  Url other = url;
  other.password = url.password == "x" ? "y" : "x";
  fuzz::check(other.redacted() == redacted, "the redacted URL depends on the password", redacted);
  fuzz::check(redacted.find("***") != std::string::npos, "the redacted URL shows no ***", redacted);
}

void checkText(const Url& url, std::string_view input) {
  checkRedaction(url);
  (void)url.hostname();
  (void)url.port();
  // A request line carries the target as it is: no byte in it may end or split the line.
  for (const char c : url.requestTarget()) {
    const auto b = static_cast<unsigned char>(c);
    fuzz::check(b > 0x20 && b < 0x7F && c != '#', "the request target holds a byte a request line cannot carry",
                std::string(input) + " -> " + url.requestTarget());
  }
  // The printed form reads back as the same URL and prints the same again.
  const std::string printed = url.toString();
  Result<Url> again = http::parse(printed);
  if (!again) fuzz::fail("the printed URL does not parse", std::string(input) + " -> " + printed + ": " + again.error().text);
  // A relative path whose first segment holds a colon is printed as "./a:b" so that it cannot
  // read as a scheme; it reads back with that "./".
  Url expected = url;
  if (url.scheme.empty() && url.host.empty() && !url.hasUser && printed.rfind("./", 0) == 0 &&
      url.path.rfind("./", 0) != 0) {
    expected.path = "./" + url.path;
  }
  fuzz::check(sameParts(expected, *again), "the printed URL reads back as another URL",
              std::string(input) + " -> " + printed + "\n  " + describe(url) + "\n  " + describe(*again));
  fuzz::check(again->toString() == printed, "printing is not stable", printed + " -> " + again->toString());
}

void checkResolved(const Url& base, const Url& reference) {
  const Url target = http::resolveReference(base, reference);
  checkRedaction(target);
  (void)target.requestTarget();
  if (!base.scheme.empty()) fuzz::check(!target.scheme.empty(), "resolving against an absolute base lost the scheme");
  (void)target.toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view first = input.substr(0, newline);

  static const Url base = http::parse("https://ops:s3cret@example.com:8443/zarn/quillo/events?x=1#top").value();
  Result<Url> url = http::parse(first);
  if (!url) {
    fuzz::check(url.error().text.rfind("parse \"", 0) == 0, "a parse error that does not start with parse", url.error().text);
    (void)http::redactText(first);
    return 0;
  }
  checkText(*url, first);
  checkResolved(base, *url);
  if (newline == std::string_view::npos) return 0;
  Result<Url> second = http::parse(input.substr(newline + 1));
  if (!second) return 0;
  checkResolved(*url, *second);
  return 0;
}
