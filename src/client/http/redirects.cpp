#include "client/http/redirects.h"

#include <vector>

#include "base/text.h"
#include "client/http/fault.h"

namespace quillo::http {
namespace {

// A redirect's body up to this long is read so that its connection can carry the next hop.
constexpr std::size_t kRedirectDrain = 2 * 1024;

const std::string kNoBody;

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// host:port with the scheme's port filled in, as redirect checks compare them.
std::string canonicalAddress(const Url& url) { return text::asciiLowered(url.hostname()) + ":" + url.portOrDefault(); }

// Credentials and cookies set for one server go along to a redirect target only when it is the
// same host and port or a subdomain of it.
bool sameOrSubdomain(const Url& next, const Url& previous) {
  const std::string to = canonicalAddress(next);
  const std::string from = canonicalAddress(previous);
  if (to == from) return true;
  if (next.hostname().find(':') != std::string::npos) return false;  // an IPv6 address has no subdomains
  const std::string suffix = "." + from;
  return to.size() > suffix.size() && to.compare(to.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutUserInfo(Url url) {
  url.user.clear();
  url.password.clear();
  url.hasUser = false;
  url.hasPassword = false;
  return url.toString();
}

// The request that follows `hop` to `next` after a redirect with `status`.
Hop nextHop(const Hop& hop, const Url& next, int status) {
  Hop out = hop;
  if (status == 301 || status == 302 || status == 303) {
    if (out.method != "GET" && out.method != "HEAD") out.method = "GET";
    out.body = &kNoBody;  // every field of the first request goes along; only the body goes
  }
  if (!sameOrSubdomain(next, hop.url)) {
    // Once dropped, they stay dropped for the rest of the chain.
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) out.carried.remove(name);
  }
  if (hop.url.scheme == "https" && next.scheme == "http") {
    out.referer.reset();
  } else {
    out.referer = withoutUserInfo(hop.url);
  }
  out.url = next;
  return out;
}

RedirectStep fail(std::string url, Error reason) {
  RedirectStep step;
  step.action = RedirectStep::Action::Fail;
  step.failingUrl = std::move(url);
  step.failure = std::move(reason);
  return step;
}

}  // namespace

Hop Hop::first(const Request& request) {
  Hop hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.url = request.url;
  hop.carried = request.headers;
  hop.body = &request.body;
  return hop;
}

Headers Hop::fields() const {
  Headers out = carried;
  if (referer) out.set("Referer", *referer);
  return out;
}

RedirectStep afterAnswer(const Hop& hop, Response& response, Exchanger::Replay replay, int count) {
  const int status = response.status;
  if (!isFollowedRedirect(status)) return {};
  // A 307/308 must repeat the body; when the caller cannot send it twice, the answer is the
  // caller's to handle.
  if ((status == 307 || status == 308) && replay == Exchanger::Replay::Forbidden) return {};
  const std::string* location = response.headers.find("Location");
  if (location == nullptr || location->empty()) return {};

  Result<Url> reference = parse(*location);
  if (!reference.ok()) {
    response.body->close();
    return fail(hop.url.redacted(), error(Fault::MalformedAnswer, "failed to parse Location header " +
                                                                           text::quote(*location) + ": " +
                                                                           reference.error().text));
  }
  const Url next = resolveReference(hop.url, *reference);
  drainShortAndClose(response, kRedirectDrain);
  if (count >= kMaxRequests) {
    return fail(reference->redacted(),
                error(Fault::RedirectLimit, "stopped after " + std::to_string(kMaxRequests) + " redirects"));
  }
  RedirectStep step;
  step.action = RedirectStep::Action::Follow;
  step.next = nextHop(hop, next, status);
  return step;
}

Status storeCookies(CookieJar& jar, const Url& url, const Response& response,
                    std::chrono::steady_clock::time_point deadline) {
  const std::vector<std::string> setCookies = response.headers.all("Set-Cookie");
  if (setCookies.empty() || jar.store(url, setCookies, std::chrono::system_clock::now(), deadline)) return {};
  return headerTimeout();
}

}  // namespace quillo::http
