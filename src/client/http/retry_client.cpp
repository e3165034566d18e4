#include "client/http/retry_client.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/integer.h"
#include "base/text.h"
#include "client/http/delivery.h"
#include "client/http/fault.h"

namespace quillo::http {
namespace {

// At most this much of an unwanted response body is read before it is closed.
constexpr std::size_t kDrainLimit = 4096;

// The retry rule's verdict on one outcome; `reason` is what a give-up text wraps.
struct Decision {
  bool retry = false;
  std::optional<Error> reason;
};

// Faults that another attempt cannot mend: a redirect loop, a URL this client cannot speak
// to, a certificate from an issuer nobody trusts. Judged by the client's fault alone, set where
// it makes the failure: a text may quote a server and hold any phrase.
bool isPermanent(const Error& failure) {
  const std::optional<Fault> fault = faultOf(failure);
  return fault == Fault::TlsUntrustedIssuer || fault == Fault::RedirectLimit || fault == Fault::UnsupportedScheme;
}

Decision retryRule(const Result<Response>& outcome) {
  if (!outcome.ok()) return Decision{!isPermanent(outcome.error()), outcome.error()};
  const int status = outcome->status;
  // An answer that settles the event (taken, refused for good) goes to the caller as it is. Of
  // the others, 408, 501 and the redirects not followed go back too; the rest is tried again.
  if (deliveryOfAnswer(status) != Delivery::NotYetDelivered) return Decision{false, std::nullopt};
  if (status == 429) return Decision{true, std::nullopt};
  if (status == 0 || (status >= 500 && status != 501)) {
    return Decision{true, error(Fault::UnexpectedStatus, "unexpected HTTP status " + outcome->statusText)
                              .aboutAnswer(status)};
  }
  return Decision{false, std::nullopt};
}

// "+7", "-3", "120": an optional sign, then digits and nothing else. Absurdly large values
// are clamped to the longest wait a duration can express, so nothing downstream overflows.
std::optional<std::chrono::milliseconds> retryAfterSeconds(std::string_view text) {
  constexpr std::int64_t kMaxSeconds =
      std::numeric_limits<std::int64_t>::max() / 1'000'000'000;  // still fits in nanoseconds
  constexpr text::IntegerSyntax kSyntax{text::IntegerSyntax::Sign::Either, false};
  const Result<std::int64_t> seconds = text::parseInteger(text, kSyntax, -kMaxSeconds, kMaxSeconds);
  if (seconds.ok()) return std::chrono::seconds(seconds.value());
  // Out of range: clamped, but only a text of digits is a number at all.
  const std::string_view digits = text.substr(text.starts_with('-') || text.starts_with('+') ? 1 : 0);
  if (seconds.error().kind != ErrorKind::OutOfRange || !std::all_of(digits.begin(), digits.end(), text::isDigit)) {
    return std::nullopt;
  }
  return std::chrono::seconds(text.starts_with('-') ? -kMaxSeconds : kMaxSeconds);
}

}  // namespace

void sleepFor(std::chrono::milliseconds wait) {
  if (wait <= std::chrono::milliseconds::zero()) return;
  std::this_thread::sleep_for(wait);  // resumes after signals until the whole wait has passed
}

RetryClient::RetryClient(Exchanger& http, logging::Logger& logger, RetryPolicy policy, Sleeper sleeper)
    : http_(http), logger_(logger), policy_(policy), sleeper_(std::move(sleeper)) {}

Result<Response> RetryClient::SendForm(std::string_view url, const FormFields& fields) {
  Result<Url> parsed = parse(url);
  if (!parsed) return parsed.takeError();
  Request request;
  request.method = "POST";
  request.url = std::move(parsed).value();
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = encodeForm(fields);
  // The form body is not offered for a second send: a 307 or 308 answer to it is returned
  // to the caller, not followed.
  return sendHeld(request, Exchanger::Replay::Forbidden);
}

Result<Response> RetryClient::Send(const Request& request) {
  return sendHeld(request, Exchanger::Replay::Allowed);
}

std::chrono::milliseconds RetryClient::waitFor(std::int64_t index, const Response* response) const {
  if (response && (response->status == 429 || response->status == 503)) {
    if (const std::string* value = response->headers.find("Retry-After")) {
      // The server's own word, without the minimum and maximum; a date falls through.
      if (auto wait = retryAfterSeconds(*value)) return *wait;
    }
  }
  // minWait * 2^index, capped at maxWait; doubling stops at the cap, so no overflow.
  std::chrono::milliseconds wait = policy_.minWait;
  for (std::int64_t i = 0; i < index && wait > std::chrono::milliseconds::zero() && wait < policy_.maxWait; ++i) {
    wait *= 2;
  }
  return std::min(wait, policy_.maxWait);
}

void RetryClient::discard(Response& response) {
  if (!response.body) return;
  if (Status drained = drainAndClose(*response.body, kDrainLimit); !drained) {
    logger_.error("error reading response body", {"error", drained.error()});
  }
  response.body.reset();
}

Result<Response> RetryClient::sendHeld(const Request& request, Exchanger::Replay replay) {
  // The request, body included, stays as it is: every attempt sends the same bytes.
  const std::string url = request.url.redacted();
  logger_.debug("performing request", {"method", request.method, "url", url});

  std::int64_t attempt = 0;
  for (;;) {
    ++attempt;
    Result<Response> outcome = http_.exchange(request, replay);  // the held request, unchanged
    Decision decision = retryRule(outcome);
    if (!outcome.ok()) {
      logger_.error("request failed", {"error", outcome.error(), "method", request.method, "url", url});
    }

    const std::int64_t remaining = policy_.retryMax - (attempt - 1);
    const int status = outcome.ok() ? outcome->status : 0;
    if (decision.retry && remaining > 0) {
      std::string description = request.method + " " + url;
      if (outcome.ok()) discard(outcome.value());
      const std::chrono::milliseconds wait = waitFor(attempt - 1, outcome.ok() ? &outcome.value() : nullptr);
      if (status > 0) description += " (status: " + std::to_string(status) + ")";
      if (!policy_.longestWait || wait <= *policy_.longestWait) {
        logger_.debug("retrying request", {"request", description, "timeout", wait, "remaining", remaining});
        sleeper_(wait);
        continue;
      }
      logger_.debug("not waiting that long: giving up", {"request", description, "timeout", wait});
    }

    if (outcome.ok() && !decision.retry && !decision.reason) return outcome;

    // Giving up: no response goes back together with the error.
    if (outcome.ok()) discard(outcome.value());
    http_.closeIdleConnections();
    std::string text = request.method + " " + url + " giving up after " + std::to_string(attempt) + " attempt(s)";
    if (!decision.reason) return error(Fault::UnexpectedStatus, std::move(text)).aboutAnswer(status);
    return wrapError(text, std::move(*decision.reason));
  }
}

}  // namespace quillo::http
