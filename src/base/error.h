#pragma once
// Errors are values: an operation that can fail returns Result<T>, holding either
// its value or an Error, never both. An Error carries its text, a kind set where the failure
// was made, and, when it reports another error in its own words, that error as its cause.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillo {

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
  UnexpectedStatus,    // an answer whose status the retry rule tries again (5xx but 501, 429, 0)
  EventRejected,       // the server judged the event itself and refused it (400)
  AnswerStatus,        // an answer to the event whose status fails it (kept as the error's httpStatus)
  LoginRefused,        // the login was answered with another status than 200, kept as the error's httpStatus
  Unencodable,         // a value that JSON cannot hold (NaN, an infinity): nothing was sent
  InvalidUrl,          // a text that does not parse as a URL
  Syntax,              // a text not in the form its reader accepts (a number, an option value)
  OutOfRange,          // a number in the right form but beyond the range its reader accepts
  System,              // a call to the operating system failed (a pipe, a process, a file)
  ProgramFailed,       // a program this process ran ended in failure: an exit status other than 0, a signal
  Configuration,       // a setting only the operator can mend: a missing secret, a refused login, an untrusted token script
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  // The status of the HTTP answer this error is about, set where the error is made from an
  // answer (a status the request does not accept, a body that cannot be read after its head);
  // 0 when there was no answer. A wrapping error keeps it, as it keeps the kind: whether the
  // server took an event is decided by this status, whatever went wrong afterwards.
  int httpStatus = 0;
  // The error that this one reports in its own words: its text already stands inside `text`
  // (a give-up text ends in the reason it gives up on), and it is kept whole so that its
  // kind and text stay available to whoever looks further. Never changed once made, so
  // copies of an Error may share it and still behave as independent values.
  std::shared_ptr<const Error> cause;

  Error(ErrorKind errorKind, std::string message) : text(std::move(message)), kind(errorKind) {}
  // `message` is expected to hold the text of `wrapped` already. The wrapping error takes the
  // kind of what it wraps: decisions made further up see the failure that happened.
  Error(std::string message, Error wrapped) : Error(wrapped.kind, std::move(message), std::move(wrapped)) {}
  Error(ErrorKind errorKind, std::string message, Error wrapped)
      : text(std::move(message)),
        kind(errorKind),
        httpStatus(wrapped.httpStatus),
        cause(std::make_shared<const Error>(std::move(wrapped))) {}

  // This error, about an answer with `status`.
  Error&& aboutAnswer(int status) && {
    httpStatus = status;
    return std::move(*this);
  }
};

// `cause` in the words "<context>: <its text>", its kind kept and itself kept as the cause.
inline Error wrapError(std::string_view context, Error cause) {
  std::string text = std::string(context) + ": " + cause.text;
  return Error(std::move(text), std::move(cause));
}

namespace detail {
// A Result asked for what it does not hold: a fault in the calling code, never a condition of
// the run, so it ends the process with the reason instead of reading the other alternative.
[[noreturn]] inline void misusedResult(const char* what) {
  std::fprintf(stderr, "quillo: %s\n", what);
  std::abort();
}
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *held<0>(*this); }
  const T& value() const& { return *held<0>(*this); }
  T&& value() && { return std::move(*held<0>(*this)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return *held<1>(*this); }
  Error&& takeError() { return std::move(*held<1>(*this)); }

 private:
  // The alternative asked for (0 the value, 1 the error), or the end of the process.
  template <std::size_t index, class Self>
  static auto* held(Self& self) {
    if (auto* alternative = std::get_if<index>(&self.state_)) return alternative;
    detail::misusedResult(index == 0 ? "Result::value() on a failure" : "Result::error() or takeError() on a success");
  }

  std::variant<T, Error> state_;
};

// The result of an operation that yields nothing but may fail. A plain value: a copy holds
// its own error, so taking the error from one copy leaves the others as they were.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (!error_) detail::misusedResult("Status::error() on a success");
    return *error_;
  }
  Error takeError() {
    if (!error_) detail::misusedResult("Status::takeError() on a success");
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quillo
