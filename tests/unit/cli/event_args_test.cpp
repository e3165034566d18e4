/*
 * Checks how key=value arguments become typed entries of an event record. One table runs each
 * argument into an empty record and looks at the single entry left, or at none; a second test adds
 * several arguments to one record to see which entry remains. The last tests the two patterns that
 * choose between integer, floating-point number and text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/event_args.h"

using namespace quillo;

namespace quillo::cli {
namespace {

using json::Map;
using json::Value;

// The entry one argument leaves in an empty record, or nothing when it is dropped.
struct Case {
  std::string arg;
  std::string key;
  std::optional<Value> value;
};

TEST(EventArgs, TypesEachValueByTheTwoPatterns) {
  const double inf = std::numeric_limits<double>::infinity();
  // 310 nines exceed the largest double, about 1.8e308. Digits alone are held at the largest
  // 64-bit integer instead; with ".0" added the value is a double and becomes infinite.
  const std::string digits310(310, '9');
  // Digits alone give an integer, a sign or a fraction gives a double (-5 is -5.0), and what fits
  // neither pattern stays text, as 5. and 1e3 do. An argument needs exactly one = and a value
  // after it, but its key may be empty.
  const std::vector<Case> cases = {
      {"count=007", "count", Value(std::int64_t{7})},
      {"n=-5", "n", Value(-5.0)},
      {"x=+1.5", "x", Value(1.5)},
      {"x=.5", "x", Value(0.5)},
      {"x=-.5", "x", Value(-0.5)},
      {"x=5.", "x", Value("5.")},
      {"x=1e3", "x", Value("1e3")},
      {"x=1,5", "x", Value("1,5")},
      {"x=0x1F", "x", Value("0x1F")},
      {"x=true", "x", Value("true")},
      {"x=3.0", "x", Value(3.0)},
      {"x=-0", "x", Value(-0.0)},
      {"x=0.0000001", "x", Value(1e-7)},
      {"x=" + std::string(20, '9'), "x", Value(std::int64_t{9223372036854775807})},
      {"x=9223372036854775807", "x", Value(std::int64_t{9223372036854775807})},
      {"x=9223372036854775808", "x", Value(std::int64_t{9223372036854775807})},
      {"x=-9223372036854775809", "x", Value(-9223372036854775809.0)},
      {"x=" + digits310, "x", Value(std::int64_t{9223372036854775807})},
      {"x=" + digits310 + ".0", "x", Value(inf)},
      {"x=-" + digits310 + ".0", "x", Value(-inf)},
      {"x=0." + std::string(400, '0') + "1", "x", Value(0.0)},
      {"x=-0." + std::string(400, '0') + "1", "x", Value(-0.0)},
      {"x=1\n", "x", Value("1\n")},
      {"x= 1", "x", Value(" 1")},
      {"x=+", "x", Value("+")},
      {"x=1.2.3", "x", Value("1.2.3")},
      {"x=\xd9\xa3", "x", Value("\xd9\xa3")},  // an Arabic-Indic digit is no digit
      {"=x", "", Value("x")},
      {"-q=false", "-q", Value("false")},
      {"a=b=c", "", std::nullopt},
      {"a=", "", std::nullopt},
      {"abc", "", std::nullopt},
      {"", "", std::nullopt},
      {"=", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Map event;
    addEventArgs(event, {c.arg});
    if (!c.value) {
      EXPECT_TRUE(event.empty()) << c.arg;
      continue;
    }
    ASSERT_EQ(event.size(), 1u) << c.arg;
    ASSERT_EQ(event.begin()->first, c.key) << c.arg;
    const Value& got = event.begin()->second;
    EXPECT_EQ(got, *c.value) << c.arg;
    // -0.0 compares equal to 0.0, so the equality above cannot see a lost sign; the sign bit is
    // compared on its own.
    if (got.kind() == json::Kind::Double) {
      EXPECT_EQ(std::signbit(got.asDouble()), std::signbit(c.value->asDouble())) << c.arg;
    }
  }
}

TEST(EventArgs, LaterKeysReplaceEarlierOnesOfAnyKind) {
  Map event;
  // a goes from integer to text and b from text to integer. "skip" has no = and "c=" no value, so
  // both are dropped and c keeps 2.5.
  addEventArgs(event, {"a=1", "a=x", "b=x", "b=1", "c=2.5", "skip", "c="});
  EXPECT_EQ(event, (Map{{"a", "x"}, {"b", std::int64_t{1}}, {"c", 2.5}}));
}

TEST(EventArgs, PatternsAreAnchoredAtBothEnds) {
  for (const char* yes : {"0", "007", "123456789"}) EXPECT_TRUE(digitCheck(yes)) << yes;
  for (const char* no : {"", "+1", "-1", "1 ", " 1", "1\n", "1a", "\xd9\xa3"}) EXPECT_FALSE(digitCheck(no)) << no;
  // "1" fits both patterns; the digit pattern wins, which is why count=007 above is an integer and
  // not a double.
  for (const char* yes : {"1", "+1", "-1", ".5", "-.5", "0.5", "00.50"}) EXPECT_TRUE(floatCheck(yes)) << yes;
  for (const char* no : {"", "+", "-", ".", "5.", "+-1", "1e3", "1.5\n", "1..5", " 1", "1,5"})
    EXPECT_FALSE(floatCheck(no)) << no;
}

}  // namespace
}  // namespace quillo::cli
