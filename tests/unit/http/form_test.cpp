#include "client/http/form.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace quillo::http {
namespace {

TEST(FormEncoding, LoginFields) {
  EXPECT_EQ(encodeForm({{"username", {"rask"}}, {"password", {"p w&d=1+2"}}}),
            "password=p+w%26d%3D1%2B2&username=rask");
  EXPECT_EQ(encodeForm({{"username", {""}}, {"password", {"x"}}}), "password=x&username=");
  // Non-ASCII text goes as the percent-encoded bytes of its UTF-8 form.
  EXPECT_EQ(encodeForm({{"password", {"\xc3\xa9\xe2\x82\xac"}}}), "password=%C3%A9%E2%82%AC");
}

TEST(FormEncoding, BytesNamesAndOrder) {
  EXPECT_EQ(encodeForm({{"k", {"AZaz09-_.~ !*'()/?#%\t\n\x7f\xff"}}}),
            "k=AZaz09-_.~+%21%2A%27%28%29%2F%3F%23%25%09%0A%7F%FF");
  // Names in ascending byte order, every value of a name in list order, names encoded too.
  EXPECT_EQ(encodeForm({{"b", {"2", "1"}}, {"a b", {"x"}}, {"B", {}}, {"c", {""}}}), "a+b=x&b=2&b=1&c=");
  EXPECT_EQ(encodeForm({}), "");
}

}  // namespace
}  // namespace quillo::http
