#pragma once
// Errors are values: an operation that can fail returns Result<T>, holding either
// its value or an Error, never both. An Error carries its text, a kind set where the failure
// was made, and, when it reports another error in its own words, that error as its cause.

#include <memory>
#include <string>
#include <utility>
#include <variant>

// What went wrong, as decided where the failure was made. Decisions read the kind, never
// the text: a text may quote whatever a server sent.
enum class ErrorKind {
  Other,               // nothing that a caller tells apart
  InvalidRequest,      // a request that cannot go out as it is: its method or host
  RefusedHeader,       // a header field name or value refused before anything was sent
  UnsupportedScheme,   // a URL scheme this client does not speak
  InvalidPort,         // a port outside 0-65535
  Lookup,              // the host name did not resolve
  Connection,          // connecting, writing or reading failed, or the server hung up
  HeaderTimeout,       // the attempt's time ran out before the response headers
  BodyTimeout,         // the attempt's time ran out while the body was read
  TlsUntrustedIssuer,  // a certificate, current and valid for the host, from an untrusted issuer
  Tls,                 // any other TLS fault: handshake, expiry, host name, set-up
  MalformedAnswer,     // bytes that are not a well-formed HTTP answer, or an undecodable body
  AnswerTooLarge,      // an answer over the size this client reads
  RedirectLimit,       // the redirect chain reached its limit
  EventRejected,       // the server judged the event itself and refused it (400)
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  // The error that this one reports in its own words: its text already stands inside `text`
  // (a give-up text ends in the reason it gives up on), and it is kept whole so that its
  // kind and text stay available to whoever looks further.
  std::shared_ptr<const Error> cause;

  explicit Error(std::string message) : text(std::move(message)) {}
  Error(ErrorKind errorKind, std::string message) : text(std::move(message)), kind(errorKind) {}
  // `message` is expected to hold the text of `wrapped` already.
  Error(std::string message, Error wrapped)
      : text(std::move(message)), cause(std::make_shared<const Error>(std::move(wrapped))) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return std::get<1>(state_); }
  Error&& takeError() { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// The result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  Error takeError() { return std::move(*error_); }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;
