#include "client/client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <span>
#include <utility>

#include "base/system_error.h"
#include "json/decode.h"
#include "json/encode.h"
#include "client/fault.h"
#include "client/http/fault.h"

namespace quillo {

namespace {

// Closes a response body on every path out of the operation that received it.
struct BodyCloser {
  http::Body& body;
  ~BodyCloser() { body.close(); }
};

// The event answer is an id and a flag: more than this, after gzip decoding, is refused
// rather than held, whatever the server sends.
constexpr std::size_t kAnswerLimit = std::size_t{1} << 20;

// A login answer up to this long (after gzip decoding) is read to its end, so that its
// connection carries the event: a second connection costs a second TLS handshake and chain
// verification. A longer one is closed, and the event goes on a new connection.
constexpr std::size_t kLoginAnswerDrain = 64 * 1024;

// With the spool on, a server that asks for a longer wait than this does not keep the run
// waiting: the event is kept at once, and a later flush sends it.
constexpr std::chrono::seconds kLongestWaitWithSpool{60};

http::RetryPolicy retryPolicy(const Config& config) {
  http::RetryPolicy policy{config.RetryMax};
  if (!config.SpoolDir.empty()) policy.longestWait = kLongestWaitWithSpool;
  return policy;
}

// Hands the decoder at most kAnswerLimit bytes of the body; asking for more fails.
class BoundedAnswer final : public Reader {
 public:
  explicit BoundedAnswer(Reader& body) : body_(body) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (left_ == 0) {
      return http::error(http::Fault::AnswerTooLarge, "answer too large: more than " + std::to_string(kAnswerLimit) + " bytes");
    }
    Result<std::size_t> got = body_.read(buffer, std::min(size, left_));
    if (got.ok()) left_ -= *got;
    return got;
  }

 private:
  Reader& body_;
  std::size_t left_ = kAnswerLimit;
};

}  // namespace

Client::Client(quillo::Config config, std::string_view loggerName)
    : Config(std::move(config)),
      Logger(std::string(loggerName), Config.LogLevel),
      http(http::TransportOptions{!Config.ServerTls}, cookies),
      RetryClient(http, Logger, retryPolicy(Config)) {}

std::unique_ptr<Client> NewClient(Config config, std::string_view loggerName) {
  return std::make_unique<Client>(std::move(config), loggerName);
}

// Running out of memory fails the login like any other fault instead of ending the process.
Status Client::Login() try {
  const std::string urlText = Config.ServerAddr + "/quillo/login";
  // Checked before the URL: without a password nothing is parsed, logged or sent.
  if (Config.Password.empty()) return Error(ErrorKind::Configuration, "no password specified");
  Result<http::Url> url = http::parse(urlText);
  if (!url) return url.takeError();

  Logger.debug("prepare to login", {"username", Config.User});
  const http::FormFields form{{"password", {Config.Password}}, {"username", {Config.User}}};
  Result<http::Response> response = RetryClient.SendForm(url->toString(), form);
  if (!response) return response.takeError();
  BodyCloser closer{*response->body};  // a refusal's closed unread: nothing follows it

  if (response->status != 200) {
    return client::error(client::Fault::LoginRefused, "failed with response code " + std::to_string(response->status))
        .aboutAnswer(response->status);
  }
  // Nothing in it is wanted, but a short one read to its end leaves the connection for the event.
  http::drainShortAndClose(*response, kLoginAnswerDrain);
  Logger.debug("login successful", {"status", response->status});
  return {};
} catch (const std::bad_alloc&) {
  return systemError(ENOMEM);
}

// A token script can print more than memory holds; running out of it then fails the
// submission like any other fault instead of ending the process.
Result<eventResponse> Client::CreateEvent(json::Event event, std::string_view idempotencyKey,
                                          std::string* sentText) try {
  // The record's text is as long as the event: it is built only when the line is written.
  if (Logger.enabled(logging::Level::Debug)) Logger.debug("prepare to create event", {"event", event});
  // Encoded in place: the text is held once, and every attempt sends these same bytes.
  std::string own;
  std::string& body = sentText != nullptr ? *sentText : own;
  body.clear();
  if (Status encoded = json::encodeReleasing(body, std::move(event)); !encoded) {
    body.clear();  // no text: nothing was or could be sent
    return encoded.takeError();
  }
  return submit(body, idempotencyKey);
} catch (const std::bad_alloc&) {
  return systemError(ENOMEM);
}

Result<eventResponse> Client::CreateEventBody(std::string& body, std::string_view idempotencyKey) try {
  return submit(body, idempotencyKey);
} catch (const std::bad_alloc&) {
  return systemError(ENOMEM);
}

void Client::useTokenProgram(auth::TokenProgram program, std::chrono::steady_clock::time_point until) {
  tokenProgram_ = std::move(program);
  tokenUntil_ = until;
}

Result<std::string> Client::token() {
  if (!tokenProgram_) return auth::GenerateCBCAuthToken(Config.GenerateAuthTokenPath, Config.SharedToken, Config.User);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tokenUntil_ - std::chrono::steady_clock::now());
  return tokenProgram_->run(Config.SharedToken, Config.User, std::clamp(left, std::chrono::milliseconds(0), auth::kTimeLimit));
}

Result<eventResponse> Client::submit(std::string& body, std::string_view idempotencyKey) {
  Result<http::Url> url = http::parse(Config.ServerAddr + "/quillo/events");
  if (!url) return url.takeError();

  http::Request request{"POST", std::move(url.value()), {}, {}};
  request.headers.set("Content-Type", "application/json");
  // The same key on every attempt: a server that honours it stores the event once.
  if (!idempotencyKey.empty()) request.headers.set("Idempotency-Key", std::string(idempotencyKey));
  if (!Config.SharedToken.empty()) {
    Result<std::string> token = this->token();
    if (!token) return token.takeError();  // no request is sent
    Logger.debug("setting header auth token");
    // Built in place: the token can be large, and each copy of it counts.
    std::string authorization = std::move(token).value();
    authorization.insert(0, "Token ");
    request.headers.set("Authorization", std::move(authorization));
  }

  // The text is moved into the request for its attempts and back out afterwards, a thrown
  // bad_alloc included: one copy in memory, still at hand after a failure.
  struct BodyLoan {
    std::string& owner;
    http::Request& request;
    ~BodyLoan() { owner.swap(request.body); }
  } loan{body, request};
  body.swap(request.body);
  Result<http::Response> response = RetryClient.Send(request);
  if (!response) return response.takeError();
  BodyCloser closer{*response->body};
  const int status = response->status;
  Logger.debug("quillo status code", {"status", status});

  // The answer is read before the status is looked at: a bad answer fails whatever the status.
  eventResponse answer;
  const std::array fields{
      json::RecordField{"id", json::RecordField::Kind::Text, &answer.ID, nullptr},
      json::RecordField{"success", json::RecordField::Kind::Int64, nullptr, &answer.Success},
      json::RecordField{"error", json::RecordField::Kind::Text, &answer.Error, nullptr},
  };
  BoundedAnswer bounded(*response->body);
  if (Status read = json::decodeRecord(bounded, "eventResponse", fields); !read) {
    return read.takeError().aboutAnswer(status);
  }

  // The records print these with a space after the text (client::recorded).
  if (status == 400) return client::error(client::Fault::EventRejected, answer.Error).aboutAnswer(status);
  if (status != 201) {
    return client::error(client::Fault::AnswerStatus, "failed to create event status code " + std::to_string(status))
        .aboutAnswer(status);
  }
  Logger.debug("event created", {"status", status, "event_id", answer.ID});
  return answer;
}

}  // namespace quillo
