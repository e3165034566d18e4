#include "base/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quillo;

namespace {

TEST(Status, CopiesAreIndependent) {
  Status original = Error(ErrorKind::Connection, "connection reset by peer");
  Status copy = original;
  const Error taken = copy.takeError();
  EXPECT_EQ(taken.text, "connection reset by peer");
  ASSERT_FALSE(original.ok());
  EXPECT_EQ(original.error().text, "connection reset by peer");
  EXPECT_EQ(original.error().kind, ErrorKind::Connection);
}

// A module's codes, as a module would define them.
enum class Code { Refused, Lost };
constexpr ErrorCodes<Code> kCodes("test");
constexpr ErrorCodes<Code> kOtherCodes("other");

// The detail goes with the kind: kept by every wrapping that keeps the kind, dropped by one that
// names a kind of its own (its cause still holds it).
TEST(Error, WrappingKeepsTheKindAndDetailUnlessAKindIsGiven) {
  const Error cause = kCodes.make(ErrorKind::Connection, Code::Lost, "stopped after 10 redirects");
  const Error wrapped("Get \"http://a/\": stopped after 10 redirects", cause);
  EXPECT_EQ(wrapped.kind, ErrorKind::Connection);
  EXPECT_EQ(kCodes.of(wrapped), Code::Lost);
  ASSERT_NE(wrapped.cause, nullptr);
  EXPECT_EQ(wrapped.cause->text, "stopped after 10 redirects");

  const Error twice = wrapError("giving up", wrapped);
  EXPECT_EQ(twice.kind, ErrorKind::Connection);
  EXPECT_EQ(kCodes.of(twice), Code::Lost);
  EXPECT_EQ(twice.cause->cause->text, "stopped after 10 redirects");

  const Error renamed(ErrorKind::Syntax, "not an entry: " + cause.text, cause);
  EXPECT_EQ(renamed.kind, ErrorKind::Syntax);
  EXPECT_EQ(kCodes.of(renamed), std::nullopt);
  EXPECT_EQ(kCodes.of(*renamed.cause), Code::Lost);
}

// A domain reads back only its own codes: the same number from another domain, or no detail at
// all, is none of its.
TEST(ErrorCodes, ReadOnlyTheirOwnCodes) {
  const Error refused = kCodes.make(ErrorKind::Other, Code::Refused, "refused");
  EXPECT_EQ(refused.kind, ErrorKind::Other);
  EXPECT_EQ(refused.detail.domain->name, "test");
  EXPECT_EQ(kCodes.of(refused), Code::Refused);
  EXPECT_EQ(kOtherCodes.of(refused), std::nullopt);
  EXPECT_EQ(kCodes.of(kOtherCodes.make(ErrorKind::Other, Code::Refused, "refused")), std::nullopt);
  EXPECT_EQ(kCodes.of(Error(ErrorKind::Other, "plain")), std::nullopt);
}

// The status of the answer an error is about goes with every wrapping, whatever kind it is
// given, and stays with each copy.
TEST(Error, WrappingKeepsTheStatusOfTheAnswer) {
  const Error cause = kCodes.make(ErrorKind::Other, Code::Refused, "invalid character '<'").aboutAnswer(413);
  EXPECT_EQ(cause.httpStatus, 413);
  EXPECT_EQ(Error(ErrorKind::Other, "plain").httpStatus, 0);
  const Error wrapped = wrapError("POST x", cause);
  EXPECT_EQ(wrapped.httpStatus, 413);
  EXPECT_EQ(kCodes.of(wrapped), Code::Refused);
  const Error renamed(ErrorKind::Syntax, "tls: " + wrapped.text, wrapped);
  EXPECT_EQ(renamed.httpStatus, 413);
  Status held = renamed;
  Status copy = held;
  Error taken = copy.takeError();
  taken.httpStatus = 500;
  EXPECT_EQ(held.error().httpStatus, 413);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> value = std::string("token");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->size(), 5u);
  Result<std::string> failed = Error(ErrorKind::Syntax, "parse error");
  Result<std::string> copy = failed;
  EXPECT_EQ(copy.takeError().kind, ErrorKind::Syntax);
  EXPECT_EQ(failed.error().text, "parse error");
}

// Asking a result for what it does not hold is a fault in the caller: it stops the process
// with the reason, never reads the other alternative or throws.
TEST(ResultDeathTest, AskedForWhatItDoesNotHoldStops) {
  Result<std::string> value = std::string("token");
  Result<std::string> failed = Error(ErrorKind::Syntax, "parse error");
  Status fine;
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) on a failure");
  EXPECT_DEATH((void)std::move(failed).value(), "Result::value\\(\\) on a failure");
  EXPECT_DEATH((void)value.error(), "Result::error\\(\\) or takeError\\(\\) on a success");
  EXPECT_DEATH((void)value.takeError(), "Result::error\\(\\) or takeError\\(\\) on a success");
  EXPECT_DEATH((void)fine.error(), "Status::error\\(\\) on a success");
  EXPECT_DEATH((void)fine.takeError(), "Status::takeError\\(\\) on a success");
}

}  // namespace
