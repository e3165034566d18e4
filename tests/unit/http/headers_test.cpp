#include "client/http/message.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace quillo::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(Headers, NamesCompareWithoutCase) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/html");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(*h.find("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.all("Set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.find("Set-Cookie2"), nullptr);
  EXPECT_TRUE(h.all("Location").empty());

  // set keeps the place of the first field of that name and drops the others.
  h.set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.fields, (Fields{{"SET-COOKIE", "c=3"}, {"Content-Type", "text/html"}}));
  h.set("Accept-Encoding", "gzip");
  h.remove("content-type");
  EXPECT_EQ(h.fields, (Fields{{"SET-COOKIE", "c=3"}, {"Accept-Encoding", "gzip"}}));
}

}  // namespace
}  // namespace quillo::http
