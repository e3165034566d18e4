#include "base/error.h"

#include <gtest/gtest.h>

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

TEST(Error, WrappingKeepsTheKindUnlessOneIsGiven) {
  const Error cause(ErrorKind::RedirectLimit, "stopped after 10 redirects");
  const Error wrapped("Get \"http://a/\": stopped after 10 redirects", cause);
  EXPECT_EQ(wrapped.kind, ErrorKind::RedirectLimit);
  ASSERT_NE(wrapped.cause, nullptr);
  EXPECT_EQ(wrapped.cause->text, "stopped after 10 redirects");

  const Error twice("giving up: " + wrapped.text, wrapped);
  EXPECT_EQ(twice.kind, ErrorKind::RedirectLimit);
  EXPECT_EQ(twice.cause->cause->text, "stopped after 10 redirects");

  const Error renamed(ErrorKind::Tls, "tls: " + cause.text, cause);
  EXPECT_EQ(renamed.kind, ErrorKind::Tls);
  EXPECT_EQ(renamed.cause->kind, ErrorKind::RedirectLimit);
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

}  // namespace
