#pragma once
// The retrying wrapper: SendForm and Send send the same request on every attempt, log,
// apply the retry and wait rules, and give up with "<METHOD> <url> giving up after N attempt(s)[: reason]".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client/http/form.h"
#include "client/http/message.h"
#include "log/logger.h"

namespace quillo::http {

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleepFor(std::chrono::milliseconds wait);  // the real sleeper

struct RetryPolicy {
  std::int64_t retryMax = 0;
  std::chrono::milliseconds minWait{1000};
  std::chrono::milliseconds maxWait{30000};
  // A wait longer than this (a server's Retry-After) is not waited: the request gives up at
  // once, as after its last attempt. None: every wait is waited.
  std::optional<std::chrono::milliseconds> longestWait = std::nullopt;
};

class RetryClient {
 public:
  RetryClient(Exchanger& http, logging::Logger& logger, RetryPolicy policy, Sleeper sleeper = sleepFor);

  // POSTs the encoded form; a 307/308 answer is returned, not followed.
  Result<Response> SendForm(std::string_view url, const FormFields& fields);
  // Sends a prepared request, which the caller keeps; 307/308 repeat its method and body.
  Result<Response> Send(const Request& request);

  // The rules in force; a caller may change them between requests (one attempt for a while, say).
  const RetryPolicy& policy() const { return policy_; }
  void setPolicy(RetryPolicy policy) { policy_ = policy; }

 private:
  Result<Response> sendHeld(const Request& request, Exchanger::Replay replay);
  // The wait after the attempt with this index (0 after the first attempt).
  std::chrono::milliseconds waitFor(std::int64_t index, const Response* response) const;
  // Reads at most 4096 bytes of the body and closes it.
  void discard(Response& response);

  Exchanger& http_;
  logging::Logger& logger_;
  RetryPolicy policy_;
  Sleeper sleeper_;
};

}  // namespace quillo::http
