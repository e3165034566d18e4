/*
 * Checks the exact bytes the JSON writer produces for single values and whole events, and the
 * error texts for numbers it refuses. Tables pair inputs with expected text for string escapes and
 * number forms. Other tests send text through StringReader and decodeEvent and then back through
 * encode, so the reader shows that nothing was lost in writing. The last test does its work on a
 * thread with a small stack, where a recursion per nesting level would overflow.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/encode.h"
#include "json/number.h"
#include "support/string_reader.h"

using namespace quillo;

namespace quillo::json {
namespace {

using testsupport::StringReader;

// A failed encode is recorded without ending the test, and the empty text returned keeps value()
// from being called on an error. No expected text in the tables is empty, so the caller's
// comparison fails too.
std::string encoded(const Value& value) {
  Result<std::string> text = encode(value);
  EXPECT_TRUE(text) << text.error().text;
  return text ? text.value() : "";
}

TEST(Encode, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x1b\x01\x1f", R"("\u0008\u000c\u001b\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"x<y>z&", R"("x\u003cy\u003ez\u0026")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendString(out, c.text);
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(encoded(Value(c.text)), c.json);
  }
}

TEST(Encode, DoublesInShortestDigits) {
  struct Case {
    double value;
    std::string json;
  };
  // Rows sit on both sides of each switch to exponent form: 0.000001 is plain but
  // 9.999999999999997e-7 is not, and 999999999999999900000 is plain but 1e+21 is not.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-5.0, "-5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},  // shortest digits, then zeros
      {9.999999999999999e+20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {9.999999999999997e-07, "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(Value(c.value)), c.json) << c.json;
    // What is written reads back as the same double.
    StringReader in("{\"v\":" + c.json + "}");
    Result<Event> back = decodeEvent(in);
    ASSERT_TRUE(back) << c.json;
    const double read = back.value()->at("v").asDouble();
    EXPECT_EQ(read, c.value) << c.json;
    // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign.
    EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << c.json;
  }
}

// Whole numbers take a shorter way to their digits; it must end where the general one does,
// on both sides of 2^53 where doubles stop holding every whole number.
TEST(Encode, WholeDoublesAreWrittenAsTheirShortestDigits) {
  // Skips appendDouble's choice of form. Plain form suits all values compared here, since their
  // magnitudes lie between 1 and 1e20, below the switch to exponents.
  const auto general = [](double value) {
    std::string text;
    appendPlain(text, shortestDecimal(value));
    return text;
  };
  std::vector<double> values = {1, -1, 9, 10, 99, 100, 1e15, 123456789012345, 0x1p52, 0x1p53 - 1, 0x1p53,
                                0x1p53 + 2, 0x1p60, 1e20, -(0x1p53 - 1), -1e16};
  // A fixed start and unsigned wraparound give the same sequence on each run, so a failure
  // repeats.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Shifts run from 11 to 60, leaving 53 down to 4 bits. The widest still fits a double exactly;
    // the narrowest gives 0 to 15, hence the skip of zero below.
    const double whole = static_cast<double>(state >> (11 + i % 50));  // every magnitude below 2^53
    values.push_back(i % 2 == 0 ? whole : -whole);
  }
  for (double value : values) {
    if (value == 0) continue;
    std::string text;
    appendDouble(text, value);
    ASSERT_EQ(text, general(value)) << value;
  }
}

TEST(Encode, NumbersJsonCannotHoldAreErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(encode(Value(std::nan(""))).error().text, "json: unsupported value: NaN");
  EXPECT_EQ(encode(Value(inf)).error().text, "json: unsupported value: +Inf");
  EXPECT_EQ(encode(Value(-inf)).error().text, "json: unsupported value: -Inf");
  // Anywhere in the record; the first in writing order is reported.
  const Event event = Map{{"b", List{1, Map{{"x", -inf}}}}, {"c", inf}, {"a", "ok"}};
  // Members are written as a, b, c, so the -inf nested in b is met before the +inf in c.
  EXPECT_EQ(encode(event).error().text, "json: unsupported value: -Inf");
}

TEST(Encode, CompactWithMembersInByteOrder) {
  // An event without a record is null, while one holding an empty map is {}.
  EXPECT_EQ(encode(Event()).value(), "null");
  EXPECT_EQ(encode(Event(Map{})).value(), "{}");
  EXPECT_EQ(encode(Event(Map{{"b", 1}, {"a", "x<y"}})).value(), R"({"a":"x\u003cy","b":1})");
  const Event event = Map{
      {"z", List{}},
      {"\xc3\xa9", true},  // after every ASCII name
      {"B", Null{}},
      {"a", Map{{"y", List{Null{}, false, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 1.5}},
                {"x", Map{}}}},
      {"k\"\n", "v"},
  };
  EXPECT_EQ(encode(event).value(),
            "{\"B\":null,\"a\":{\"x\":{},\"y\":[null,false,-9223372036854775808,9223372036854775807,1.5]},"
            "\"k\\\"\\n\":\"v\",\"z\":[],\"\xc3\xa9\":true}");
}

TEST(Encode, ReadBackGivesTheSameText) {
  // Each text is already in the writer's own form (sorted names, no spaces, its escapes and
  // exponents), or it could not come back byte for byte.
  const std::string texts[] = {
      R"({})",
      R"({"":"","a":[1,2.5,-0,1e+21,1e-7,"\u003c\u2028�",null,true,false,{"n":{"m":[[]]}}],"é":"😀"})",
  };
  for (const std::string& text : texts) {
    StringReader in(text);
    Result<Event> event = decodeEvent(in);
    ASSERT_TRUE(event) << event.error().text;
    EXPECT_EQ(encode(event.value()).value(), text);
  }
}

// Runs `work` on a thread with a small stack: far less than a recursion per nesting level needs.
void onSmallStack(void (*work)()) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 524288 bytes is about 5 per level for the 100001 nested lists below, too little for any call
  // frame.
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, [](void* f) -> void* {
    reinterpret_cast<void (*)()>(f)();
    return nullptr;
  }, reinterpret_cast<void*>(work)), 0);
  // Waiting here keeps failures recorded by the thread inside the running test.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(Encode, DeepValuesAreWrittenAndDestroyedWithoutDeepRecursion) {
  onSmallStack([] {
    constexpr int kDepth = 10000;
    std::string objects;
    // 9999 objects around the innermost list make 10000 levels, as do one object and 9999 lists in
    // the other text.
    for (int i = 1; i < kDepth; ++i) objects += "{\"a\":";
    objects += "[]" + std::string(kDepth - 1, '}');
    for (const std::string& text : {"{\"a\":" + std::string(kDepth - 1, '[') + std::string(kDepth - 1, ']') + "}", objects}) {
      StringReader in(text);
      Result<Event> event = decodeEvent(in);
      ASSERT_TRUE(event) << event.error().text;
      EXPECT_EQ(encode(event.value()).value(), text);
    }
    // Deeper than the reader accepts, built by hand.
    Value deep = List{};
    for (int i = 0; i < 100000; ++i) {
      List outer;
      outer.push_back(std::move(deep));
      deep = Value(std::move(outer));
    }
    // 100000 wraps around the first list give 100001 bracket pairs and no commas, 200002 bytes.
    // The value is then destroyed as the lambda returns, still on the small stack.
    EXPECT_EQ(encode(deep).value().size(), 2u * 100001);
  });
}

}  // namespace
}  // namespace quillo::json
