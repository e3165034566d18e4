#pragma once
// Errors are values: an operation that can fail returns Result<T>, holding either
// its value or an Error, never both. An Error may keep the error it wraps as its cause.

#include <memory>
#include <string>
#include <utility>
#include <variant>

struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;  // the wrapped reason, when the text was made with %w

  explicit Error(std::string message) : text(std::move(message)) {}
  // The text of `wrapped` is expected to be part of `message` already (as %w puts it).
  Error(std::string message, Error wrapped)
      : text(std::move(message)), cause(std::make_shared<const Error>(std::move(wrapped))) {}

  const std::string& message() const { return text; }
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
