#pragma once
// The client of the run: its logger and retrying HTTP client, the form login and the event
// submission.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/auth/token_script.h"
#include "client/config.h"
#include "client/http/cookie_jar.h"
#include "client/http/retry_client.h"
#include "client/http/transport.h"
#include "json/value.h"
#include "log/logger.h"

namespace quillo {

// The event endpoint's answer.
struct eventResponse {
  std::string ID;            // "id"
  std::int64_t Success = 0;  // "success": decoded, never consulted
  std::string Error;         // "error": the server's error text on a 400
};

// The name on the records of the tool's client.
inline constexpr std::string_view kToolLoggerName = "quillo-create-remote";

struct Client {
  // The client's own copy: it needs no configuration kept alive beside it. The field is
  // named for its record; the type needs its namespace here.
  const quillo::Config Config;
  logging::Logger Logger;
  http::CookieJar cookies;
  http::HttpClient http;
  http::RetryClient RetryClient;

  // `loggerName` is the program's name on the records (another program's client carries its own).
  explicit Client(quillo::Config config, std::string_view loggerName = kToolLoggerName);

  // Opens a session with the form login; the session cookie stays in `cookies`.
  Status Login();
  // Posts the event (absent: the literal null) and decodes the answer. The event is taken
  // apart as it is encoded: a large one and its text are not held whole side by side. A
  // non-empty key goes with every attempt as Idempotency-Key. With `sentText`, the event's
  // text as sent (or as it would have been sent) is left there, whatever the outcome.
  // A 400 fails with client::Fault::EventRejected, any other status but 201 with AnswerStatus.
  Result<eventResponse> CreateEvent(json::Event event, std::string_view idempotencyKey = {},
                                    std::string* sentText = nullptr);
  // Posts an event already written as JSON text, as CreateEvent does; the text is left in
  // `body` whatever the outcome.
  Result<eventResponse> CreateEventBody(std::string& body, std::string_view idempotencyKey);

  // The events from now on get their token from `program` (opened, and checked, by the caller)
  // instead of the program Config.GenerateAuthTokenPath names at each event; its runs end by
  // `until` as well as by the script's own limit.
  void useTokenProgram(auth::TokenProgram program, std::chrono::steady_clock::time_point until);

 private:
  // Posts `body`, which every attempt sends and which is left in place, and decodes the answer.
  Result<eventResponse> submit(std::string& body, std::string_view idempotencyKey);
  // The token for one event, from the token script.
  Result<std::string> token();

  std::optional<auth::TokenProgram> tokenProgram_;
  std::chrono::steady_clock::time_point tokenUntil_;
};

// Builds the run's client. Does no input or output and cannot fail.
std::unique_ptr<Client> NewClient(Config config, std::string_view loggerName = kToolLoggerName);

}  // namespace quillo
