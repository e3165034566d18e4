#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/encode.h"
#include "json/value.h"

using namespace quillo;

namespace quillo::json {
namespace {

std::vector<std::string> keysOf(const Map& map) {
  std::vector<std::string> keys;
  for (const Member& member : map) keys.emplace_back(member.first.view());
  return keys;
}

// Texts and keys on both sides of the length that still fits inside a value or key.
TEST(Value, TextsAndKeysOfEveryLengthKeepTheirBytes) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(i % 2 == 0 ? '\0' + i : 0xC0 + i);
    Value value(text);
    EXPECT_EQ(value.kind(), Kind::String);
    EXPECT_EQ(value.asString(), text) << n;
    Value copy = value;
    Value moved = std::move(value);
    EXPECT_EQ(copy.asString(), text) << n;
    EXPECT_EQ(moved.asString(), text) << n;
    EXPECT_TRUE(value.isNull());

    Key key(text);
    EXPECT_EQ(key.view(), text) << n;
    Key keyCopy = key;
    Key keyMoved = std::move(key);
    EXPECT_EQ(keyCopy.view(), text) << n;
    EXPECT_EQ(keyMoved.view(), text) << n;
    EXPECT_EQ(key.view(), "");
  }
}

TEST(Map, MembersStaySortedByBytesAndEachKeyOnce) {
  Map map;
  for (const char* key : {"m", "b", "zz-long-key", "a", "\xC3\xA9", "B", "b-longer-than-seven", "b"}) {
    map.insert_or_assign(key, Value(key));
  }
  EXPECT_EQ(keysOf(map), (std::vector<std::string>{"B", "a", "b", "b-longer-than-seven", "m", "zz-long-key", "\xC3\xA9"}));
  EXPECT_EQ(map.at("b").asString(), "b");

  EXPECT_FALSE(map.insert_or_assign("m", 1).second);  // replaced
  EXPECT_EQ(map.at("m"), Value(1));
  EXPECT_FALSE(map.emplace("m", 2).second);  // kept
  EXPECT_EQ(map.at("m"), Value(1));
  EXPECT_TRUE(map.emplace("c", 3).second);
  EXPECT_EQ(map.size(), 8u);
  EXPECT_EQ(map.find("nope"), nullptr);
  EXPECT_THROW((void)map.at("nope"), std::out_of_range);
}

// Keys order and compare as their bytes do, inline (up to 7 bytes) or not: NUL and high bytes,
// prefixes, and the lengths on both sides of the inline limit.
TEST(Key, OrderAndEqualityAreThoseOfTheBytes) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {""s,        "\0"s,      "\0\0"s,      "a"s,       "a\0"s,     "a\0b"s,
                                          "ab"s,      "b"s,       "\x7F"s,      "\x80"s,    "\xFF"s,    "\xFF\xFF"s,
                                          "abcdefg"s, "abcdefh"s, "abcdefg\0"s, "abcdefgh"s, "abcdef"s, "abcdeg"s,
                                          "\xC3\xA9"s, "zzzzzzzzzz"s};
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const Key a(x), b(y);
      EXPECT_EQ(a == b, x == y) << testing::PrintToString(x) << " " << testing::PrintToString(y);
      EXPECT_EQ(a <=> b, std::string_view(x) <=> std::string_view(y))
          << testing::PrintToString(x) << " " << testing::PrintToString(y);
    }
  }
}

TEST(Map, AdoptedMembersAreSortedAndTheLastOfARepeatedKeyWins) {
  for (std::size_t n : {3u, 40u}) {  // the short and the long sorting path
    std::vector<Member> members;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(Member{Key("k" + std::to_string((n - i) % 7)), Value(static_cast<int>(i))});
    }
    const Map map = Map::adopt(members.data(), members.size());
    std::map<std::string, int> expected;
    for (std::size_t i = 0; i < n; ++i) expected["k" + std::to_string((n - i) % 7)] = static_cast<int>(i);
    ASSERT_EQ(map.size(), expected.size()) << n;
    auto want = expected.begin();
    for (const Member& member : map) {
      EXPECT_EQ(member.first, want->first);
      EXPECT_EQ(member.second, Value(want->second)) << member.first.view();
      ++want;
    }
  }
}

TEST(Value, AssigningAPartOfItselfKeepsThatPart) {
  Value value = List{Map{{"inner", List{"deep text beyond fourteen bytes", 2}}}, 3};
  value = Value(value.asList()[0]);  // a copy of a part
  EXPECT_EQ(value, Value(Map{{"inner", List{"deep text beyond fourteen bytes", 2}}}));
  value = std::move(value.asMap().at("inner"));  // a part moved out of the value it replaces
  EXPECT_EQ(value, Value(List{"deep text beyond fourteen bytes", 2}));
}

TEST(Encode, ReleasingWriterWritesTheSameTextAndLeavesTheEventEmpty) {
  const Map record{{"b", List{1, Map{{"long key here", "a text longer than fourteen"}}, List{}}},
                   {"a", Map{}},
                   {"c", -0.0}};
  Event event = record;
  std::string out;
  ASSERT_TRUE(encodeReleasing(out, std::move(event)));
  EXPECT_EQ(out, encode(Event(record)).value());
  EXPECT_FALSE(event.has_value());

  // A failure part way leaves a text cut short and a value that is still safe to drop.
  Event bad = Map{{"a", List{1, "long enough to live on the heap"}}, {"b", List{std::numeric_limits<double>::infinity()}}};
  std::string partial;
  EXPECT_EQ(encodeReleasing(partial, std::move(bad)).error().text, "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace quillo::json
