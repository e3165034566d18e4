#pragma once
// Errors are values: an operation that can fail returns Result<T>, holding either
// its value or an Error, never both. An Error carries its text, a kind and (from a module with
// codes of its own) a detail set where the failure was made, and, when it reports another error
// in its own words, that error as its cause.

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

// What went wrong, in the few words that decisions across modules read. A module says more in
// an ErrorDetail of its own codes (http::Fault, client::Fault, ...), which only whoever knows
// that module reads. Decisions read kinds and details, never the text: a text may quote
// whatever a server sent. A kind is here because base makes it, or because a decision made in
// one module reads it from errors made in several others.
enum class ErrorKind {
  // Nothing that a decision across modules tells apart: the detail, when there is one, says
  // what. Whoever reads the error decides by its detail or not at all (an event that failed so
  // waits for the next run).
  Other,
  // A text not in the form its reader accepts (a number, an option value, a spool entry, a
  // record): made by base's integer reader and every reader above it. The caller refuses the
  // input and words its own text from the kind.
  Syntax,
  // A number in the right form but beyond the range its reader accepts: made by base's integer
  // reader. A Retry-After beyond it is clamped instead of ignored.
  OutOfRange,
  // A call to the operating system failed (a pipe, a process, a file, memory): base's errno
  // conversion (system_error.h). Nothing a decision mends: the failure is reported.
  System,
  // A connection that could not be made or was lost (refused, reset, unreachable, a broken
  // pipe, a server that hung up): base's errno conversion and the HTTP client. The client
  // sends a request once more on a new connection when a kept-alive one failed so before a
  // byte went out.
  Connection,
  // The process or the system has no descriptor left for a file, socket or pipe (EMFILE,
  // ENFILE): base's errno conversion and the HTTP client's socket. A fault of the machine the
  // program runs on, never of the server: the delivery rule makes it a local fault, and the
  // flusher stops with status 1 instead of counting its entries as waiting for the server.
  OutOfFiles,
  // A setting only the operator can mend: a missing secret, a spool directory or token script
  // that cannot be trusted, a token script that is not there. Made by the spool, the token
  // script, the client and the flusher; read by the delivery rule, for which an event that
  // failed so waits on the operator (status 78 for the flusher) instead of being tried again.
  // (A refused login or event is the client's detail on Other, read by its status.)
  Configuration,
};

// A module's own codes: one static object per module (its ErrorCodes), told apart from
// another's by its address. The name is the module's, for whoever shows a detail.
struct ErrorDomain {
  std::string_view name;
};

// What the module that made an error says of it beyond the kind: its code in its domain. No
// domain: the kind says all.
struct ErrorDetail {
  const ErrorDomain* domain = nullptr;
  int code = 0;

  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  // The code of the module that made it; it goes with the kind: a wrapping that keeps the kind
  // keeps it, one that names a kind of its own names its own detail (none).
  ErrorDetail detail;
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
  Error(ErrorKind errorKind, ErrorDetail errorDetail, std::string message)
      : text(std::move(message)), kind(errorKind), detail(errorDetail) {}
  // `message` is expected to hold the text of `wrapped` already. The wrapping error takes the
  // kind and detail of what it wraps: decisions made further up see the failure that happened.
  Error(std::string message, Error wrapped)
      : text(std::move(message)),
        kind(wrapped.kind),
        detail(wrapped.detail),
        httpStatus(wrapped.httpStatus),
        cause(std::make_shared<const Error>(std::move(wrapped))) {}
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

// A module's codes, the enum `Code`: `make` gives an error its kind and a code of this domain,
// `of` reads the code back from an error this domain made (nullopt for any other). A module
// defines one, as a constant of its own, behind its `error` maker and `faultOf` accessor.
template <class Code>
class ErrorCodes {
 public:
  explicit constexpr ErrorCodes(std::string_view name) : domain_{name} {}

  Error make(ErrorKind kind, Code code, std::string text) const {
    return Error(kind, ErrorDetail{&domain_, static_cast<int>(code)}, std::move(text));
  }
  std::optional<Code> of(const Error& error) const {
    if (error.detail.domain != &domain_) return std::nullopt;
    return static_cast<Code>(error.detail.code);
  }

 private:
  ErrorDomain domain_;
};

// `cause` in the words "<context>: <its text>", its kind and detail kept and itself kept as the cause.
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
