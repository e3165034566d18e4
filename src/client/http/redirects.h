#pragma once
// The redirect policy of one exchange: which answers are followed, what the next request
// repeats (method, body, the first request's fields, credentials only to the same server),
// the Referer, the cookie store's part, and the limit of 10 requests in a chain.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "client/http/cookie_jar.h"
#include "client/http/message.h"
#include "client/http/url.h"

namespace quillo::http {

// At most this many requests in one chain.
inline constexpr int kMaxRequests = 10;

// One request of a chain.
struct Hop {
  std::string method;
  Url url;
  Headers carried;  // the first request's fields that still go along
  const std::string* body = nullptr;  // the caller's body, until a 301/302/303 drops it
  std::optional<std::string> referer;

  // The first hop of `request` ("GET" for an empty method).
  static Hop first(const Request& request);
  // The fields this hop sends: the carried ones and the Referer.
  Headers fields() const;
};

// What follows an answer.
struct RedirectStep {
  enum class Action { Return, Follow, Fail };
  Action action = Action::Return;
  Hop next;                      // Follow: the next request
  std::string failingUrl;        // Fail: the URL that the failure names, password shown as ***
  std::optional<Error> failure;  // Fail: the reason
};

// Decides what follows `response`, the answer to `hop`, the `count`th request of its chain.
// A followed or failed redirect's body is drained (a short one leaves its connection
// reusable) or closed; a returned response is left as it is.
RedirectStep afterAnswer(const Hop& hop, Response& response, Exchanger::Replay replay, int count);

// Stores the "Set-Cookie" fields of every answer, redirects included. Storing counts against
// the time limit as reading does: fails with the header time-out when the deadline runs out.
Status storeCookies(CookieJar& jar, const Url& url, const Response& response,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace quillo::http
