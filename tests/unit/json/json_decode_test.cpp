/*
 * Checks the JSON decoder by feeding decodeEvent and decodeRecord from in-memory readers and
 * comparing the values, the error texts and, in places, the number of reads with fixed
 * expectations. The readers decide where the input is cut, and many inputs are decoded twice,
 * whole and one byte per read, so that a token split between two reads must not change the
 * outcome. A reader remembers its position, so each decode gets a fresh one. Errors are compared
 * as complete texts, which makes their exact wording part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/decode.h"

using namespace quillo;

namespace quillo::json {
namespace {

// Hands out `chunks` one per read (at most `step` bytes at a time), then reports the end. Once
// the last byte is out, a further read fails the test unless `endAllowed`: a reader that stops
// at the end of the value never asks again (the producer may keep its end open and send nothing).
class ChunkReader : public Reader {
 public:
  // With the default `step` of SIZE_MAX a read is limited only by the caller's buffer and the
  // current chunk. The chunks are held by value, so temporaries may be passed in.
  explicit ChunkReader(std::vector<std::string> chunks, bool endAllowed = true, std::size_t step = SIZE_MAX)
      : chunks_(std::move(chunks)), endAllowed_(endAllowed), step_(step) {}

  // The loop first steps over used-up and empty chunks, because a return of 0 means the end of
  // input and must not come from an empty chunk in the middle. With chunks "1" and "2" the reads
  // give 1 byte, 1 byte, then 0.
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    while (next_ < chunks_.size() && offset_ == chunks_[next_].size()) ++next_, offset_ = 0;
    // `next_` stays at the end from here on, so each further read lands here again and returns 0.
    if (next_ == chunks_.size()) {
      // ADD_FAILURE records the failure and carries on, so the decoder still gets an ordinary end
      // of input and the test finishes instead of hanging. A fatal assertion could not be used
      // here, as it needs a function returning void.
      if (!endAllowed_) ADD_FAILURE() << "read again after the value ended";
      ++readsAfterEnd_;
      return std::size_t{0};
    }
    const std::string& chunk = chunks_[next_];
    // At least one byte is left in the chunk after the loop above, so `n` is 0 only if the caller
    // asks for 0 bytes. A read never joins two chunks, even when the buffer has room for both.
    const std::size_t n = std::min({size, step_, chunk.size() - offset_});
    std::memcpy(buffer, chunk.data() + offset_, n);
    offset_ += n;
    return n;
  }

  // Counts the reads answered with 0, which lets a test tell whether the decoder had to see the
  // end of input to finish a value.
  int readsAfterEnd() const { return readsAfterEnd_; }

 private:
  std::vector<std::string> chunks_;
  // Index of the chunk being handed out; `offset_` counts the bytes already taken from that chunk
  // and goes back to 0 whenever this index moves.
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  bool endAllowed_;
  std::size_t step_;
  int readsAfterEnd_ = 0;
};

// Hands out one byte per read.
ChunkReader byteByByte(std::string text, bool endAllowed = true) { return ChunkReader({std::move(text)}, endAllowed, 1); }

// The outcome as one comparable text: the error, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  // Only the text of an error is kept, so two errors that differ in kind but not in text compare
  // as equal. The success value is not looked at either.
  return result ? "ok" : result.error().text;
}

// Reads `input` whole and one byte at a time; both must give the same outcome.
std::string eventOutcome(const std::string& input) {
  // Both readers allow reads at the end, since many of the inputs are cut short and the decoder
  // can only find that out by asking for more.
  ChunkReader whole({input});
  ChunkReader single = byteByByte(input);
  const std::string a = outcome(decodeEvent(whole));
  const std::string b = outcome(decodeEvent(single));
  // A difference is recorded without stopping, and the outcome of the whole read is what the
  // caller then compares with its expected text.
  EXPECT_EQ(a, b) << "one byte at a time differs for " << input;
  return a;
}

// Decodes input that is expected to hold an object. An error fails the test here and yields an
// empty map; a top-level null yields an empty map too but records no failure of its own.
Map decodeObject(const std::string& input) {
  ChunkReader in({input});
  Result<Event> event = decodeEvent(in);
  // The error is read only when there is one, hence the conditional in the message.
  EXPECT_TRUE(event) << input << ": " << (event ? "" : event.error().text);
  // Two separate checks: the first is for a failed decode, the second for a successful decode of
  // null, which holds no record to dereference.
  if (!event || !event.value()) return {};
  return *event.value();
}

// Inputs are std::string so that a case can contain a NUL byte; such a case has to pass its length
// explicitly, because a plain literal would be cut at the NUL.
struct ErrorCase {
  std::string input;
  std::string error;
};

// Input with nothing but white space gives "EOF", while input that ends inside a value gives
// "unexpected EOF". In "[01]" the number is complete after the 0, so the 1 is reported as a stray
// character after an array element and not as a bad number. A byte order mark is not skipped: its
// first byte is already refused.
TEST(DecodeEvent, ReadingErrorsNameTheCharacterAndItsContext) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {"  {\"a\":", "unexpected EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"{\"a\":1,", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"ab", "unexpected EOF"},
      {"\"abc\\", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"[1", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"<html><body>502</body></html>", "invalid character '<' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[truex]", "invalid character 'x' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {std::string("\"a\x01\""), "invalid character '\\x01' in string literal"},
      {"\"line\nbreak\"", "invalid character '\\n' in string literal"},
      {std::string("\"\0\"", 3), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nul ", "invalid character ' ' in literal null (expecting 'l')"},
      {"[nx]", "invalid character 'x' in literal null (expecting 'u')"},
      // The offending byte is shown as the code point of the same number.
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(eventOutcome(c.input), c.error) << "input: " << c.input;
}

// A value of the wrong kind is still read to its end, so a later syntax error replaces the type
// error. A top-level 1e400 is reported for its kind and not for its range. Among several numbers
// out of range the first one is named, spelled as in the input: -1E+400, not the later 1e999.
TEST(DecodeEvent, TypeErrorsComeAfterTheValueAndSyntaxErrorsWin) {
  const std::vector<ErrorCase> cases = {
      {"[1,2]", "json: cannot unmarshal array into a map of string to any value"},
      {"\"text\"", "json: cannot unmarshal string into a map of string to any value"},
      {"12", "json: cannot unmarshal number into a map of string to any value"},
      {"01", "json: cannot unmarshal number into a map of string to any value"},  // the value is 0
      {"1e400", "json: cannot unmarshal number into a map of string to any value"},
      {"true", "json: cannot unmarshal bool into a map of string to any value"},
      {"{\"a\":1e400}", "json: cannot unmarshal number 1e400 into a 64-bit float"},
      {"{\"a\":[{\"b\":-1E+400}],\"c\":1e999}", "json: cannot unmarshal number -1E+400 into a 64-bit float"},
      // The value must be well-formed to its end before a type error is reported.
      {"[1,2", "unexpected EOF"},
      {"[1 x]", "invalid character 'x' after array element"},
      {"{\"a\":1e400,\"b\":}", "invalid character '}' looking for beginning of value"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(eventOutcome(c.input), c.error) << "input: " << c.input;
}

// Numbers too large for a double are errors, but those too small become zero and keep their sign:
// -1e-400 gives -0.0. The 20-digit integer does not fit int64 and is expected as the nearest
// double.
TEST(DecodeEvent, ObjectBecomesTheRecordWithDoublesAndNulls) {
  const Map event = decodeObject(
      " \n{\"s\":\"x\",\"i\":12345678901234567890,\"f\":2.50,\"neg\":-0,\"t\":true,\"no\":false,\"n\":null,"
      "\"l\":[1,\"2\",[],{}],\"m\":{\"k\":{\"deep\":[null]}},\"tiny\":1e-400,\"ntiny\":-1e-400,\"tenth\":0.1}");
  const Map expected = {
      {"s", "x"},
      {"i", 12345678901234567890.0},
      {"f", 2.5},
      {"neg", -0.0},
      {"t", true},
      {"no", false},
      {"n", Null{}},
      {"l", List{1.0, "2", List{}, Map{}}},
      {"m", Map{{"k", Map{{"deep", List{Null{}}}}}}},
      {"tiny", 0.0},
      {"ntiny", -0.0},
      {"tenth", 0.1},
  };
  EXPECT_EQ(event, expected);
  // -0.0 and 0.0 compare equal as doubles, so the map comparison cannot be relied on to notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(event.at("neg").asDouble()));
  EXPECT_TRUE(std::signbit(event.at("ntiny").asDouble()));
  // Every number is a double, integral ones included.
  EXPECT_EQ(event.at("l").asList()[0].kind(), Kind::Double);
}

// A repeated name replaces the earlier value and does not merge with it: after {"x":1} and then
// {"y":2} only y is left. The new value may be of another kind, null included.
TEST(DecodeEvent, RepeatedNameKeepsTheLastValueWhole) {
  EXPECT_EQ(decodeObject("{\"a\":1,\"a\":{\"x\":1},\"b\":2}"), (Map{{"a", Map{{"x", 1.0}}}, {"b", 2.0}}));
  EXPECT_EQ(decodeObject("{\"a\":{\"x\":1},\"a\":{\"y\":2}}"), (Map{{"a", Map{{"y", 2.0}}}}));
  EXPECT_EQ(decodeObject("{\"a\":[1],\"a\":null}"), (Map{{"a", Null{}}}));
}

// Both inputs decode successfully; the difference lies in the optional inside the result, which is
// empty for null and holds an empty map for {}.
TEST(DecodeEvent, NullIsAnAbsentRecordAndEmptyObjectAnEmptyOne) {
  ChunkReader null({"  null"});
  Result<Event> absent = decodeEvent(null);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent.value().has_value());

  ChunkReader empty({"{}"});
  Result<Event> present = decodeEvent(empty);
  ASSERT_TRUE(present);
  ASSERT_TRUE(present.value().has_value());
  EXPECT_TRUE(present.value()->empty());
}

TEST(DecodeEvent, StringEscapesAndInvalidUtf8) {
  struct Case {
    std::string json;  // the string literal's content, between the quotes
    std::string text;
  };
  // Some literals are split, as in "a\xff" "b", because a hexadecimal escape takes in all the hex
  // digits that follow, and the b would otherwise become part of it.
  const std::vector<Case> cases = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},                      // a pair is combined
      {R"(\ud83dx)", "\xef\xbf\xbdx"},                              // a lone high surrogate
      {R"(\ud83d)", "\xef\xbf\xbd"},                                // ... at the end
      {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},              // low before high
      {R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},    // the second high pairs
      {R"(\ud83d\u0041)", "\xef\xbf\xbd" "A"},                      // the next escape stands alone
      {R"(\ud83d\n)", "\xef\xbf\xbd\n"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},     // valid UTF-8 as it is
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},                           // each bad byte replaced
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                     // a cut sequence
      {"\xe2\x82\\u00ac", "\xef\xbf\xbd\xef\xbf\xbd\xc2\xac"},      // an escape completes nothing
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},     // an encoded surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                     // an overlong form
  };
  for (const Case& c : cases) {
    // The same content is used as a value and as a member name, so both places must decode strings
    // alike. No expected text equals "k", so the object always has two members.
    const std::string input = "{\"k\":\"" + c.json + "\",\"" + c.json + "\":1}";
    const Map event = decodeObject(input);
    EXPECT_EQ(event, (Map{{"k", c.text}, {c.text, 1.0}})) << "input: " << input;
    // The same, one byte at a time (escapes and sequences cut across reads).
    ChunkReader single = byteByByte(input);
    Result<Event> again = decodeEvent(single);
    ASSERT_TRUE(again) << input;
    EXPECT_EQ(*again.value(), event) << input;
  }
}

// The results are dropped because only the number of reads matters; "[1]" or "true" end in a type
// error and still must not cause another read. Numbers are missing from the list because they have
// no closing character and need one more read to be complete. The "}" inside a string must not be
// taken for the end of the object.
TEST(DecodeEvent, StopsAtTheEndOfTheValueWithoutReadingOn) {
  // The producer keeps its end open after the value: any further read would block.
  for (const std::string input : {"{\"a\":[1,{\"b\":\"}\"}]}", "null", "{}", "[1]", "\"text\"", "true", "false"}) {
    ChunkReader whole({input}, /*endAllowed=*/false);
    (void)decodeEvent(whole);
    ChunkReader single = byteByByte(input, /*endAllowed=*/false);
    (void)decodeEvent(single);
  }
  // Whatever follows in the same read is ignored, valid JSON or not.
  for (const std::string rest : {"{\"b\":2}", " garbage", "}", "\"", "\xff"}) {
    // The rest sits in the same chunk as the object, so the decoder may already have it in its
    // buffer when the value ends.
    ChunkReader in({"{\"a\":1}" + rest}, /*endAllowed=*/false);
    Result<Event> event = decodeEvent(in);
    ASSERT_TRUE(event) << rest << ": " << event.error().text;
    EXPECT_EQ(*event.value(), (Map{{"a", 1.0}}));
  }
}

// The number 12 is split over two chunks, so the end of the first chunk must not end the number.
TEST(DecodeEvent, TopLevelNumberEndsAtTheEndOfInputOrAtTheNextByte) {
  ChunkReader atEnd({"1", "2"});
  EXPECT_EQ(outcome(decodeEvent(atEnd)), "json: cannot unmarshal number into a map of string to any value");
  EXPECT_EQ(atEnd.readsAfterEnd(), 1);  // the end of input completes the number
  // The blank arrives in a read of its own and completes the number, so the decoder must not ask
  // for anything after it.
  ChunkReader followed({"12", " "}, /*endAllowed=*/false);
  EXPECT_EQ(outcome(decodeEvent(followed)), "json: cannot unmarshal number into a map of string to any value");
}

// Hands out its text and then fails on each further read. It does not report an end of input, so
// the decoder cannot mistake the failure for one.
class FailingReader : public Reader {
 public:
  explicit FailingReader(std::string first) : first_(std::move(first)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (first_.empty()) return Error(ErrorKind::Other, "timeout awaiting response body");
    const std::size_t n = std::min(size, first_.size());
    std::memcpy(buffer, first_.data(), n);
    first_.erase(0, n);
    return n;
  }

 private:
  std::string first_;
};

// The starts stop before a value, between tokens, inside a string and after a number. In the "12"
// case the failure must not count as the end of the number, which would give a type error instead.
TEST(DecodeEvent, ReadErrorsAreReturnedUnchanged) {
  for (const std::string start : {"", "  ", "{\"a\":", "{\"a\":\"tex", "[1", "12"}) {
    FailingReader in(start);
    EXPECT_EQ(outcome(decodeEvent(in)), "timeout awaiting response body") << start;
  }
}

// The outer object counts as one level, so 9999 arrays inside it make exactly 10000 and 10000
// arrays make 10001. The last two inputs are never closed; expecting the depth error for them
// shows that the limit is applied on the way down, before the missing end is noticed.
TEST(DecodeEvent, NestingIsBoundedWithoutExhaustingTheStack) {
  constexpr std::size_t kDepth = 10000;
  // 10000 levels are accepted (the record itself is the first).
  const std::string deepest = "{\"a\":" + std::string(kDepth - 1, '[') + std::string(kDepth - 1, ']') + "}";
  EXPECT_EQ(eventOutcome(deepest), "ok");
  // One more is refused, and so is input far deeper than that.
  const std::string tooDeep = "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  EXPECT_EQ(eventOutcome(tooDeep), "json: nesting depth exceeds 10000");
  EXPECT_EQ(eventOutcome(std::string(100000, '[')), "json: nesting depth exceeds 10000");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(eventOutcome(objects), "json: nesting depth exceeds 10000");
}

// Each of the 100000 members ends with a comma, so "long" can follow directly and brings the count
// to 100001. Its value is 4 MiB of text, against 64 bytes for the others.
TEST(DecodeEvent, LargeObjectReadsWhole) {
  std::string input = "{";
  for (int i = 0; i < 100000; ++i) input += "\"member" + std::to_string(i) + "\":\"" + std::string(64, 'v') + "\",";
  input += "\"long\":\"" + std::string(4 << 20, 'x') + "\"}";
  ChunkReader in({input});
  Result<Event> event = decodeEvent(in);
  ASSERT_TRUE(event);
  EXPECT_EQ(event.value()->size(), 100001u);
  EXPECT_EQ(event.value()->at("long").asString().size(), std::size_t{4} << 20);
}

// The answer record of the event endpoint.
struct Answer {
  // The defaults here are what the cases below expect for members that the input does not mention.
  std::string id;
  std::int64_t success = 0;
  std::string error;
};

// Decodes the input twice, whole into `answer` and one byte at a time into a copy, and returns the
// status of the whole read. Each field entry carries a pointer for text and one for an integer,
// with the one that does not suit its kind left null.
Status decodeAnswer(const std::string& input, Answer& answer) {
  const RecordField fields[] = {
      {"id", RecordField::Kind::Text, &answer.id, nullptr},
      {"success", RecordField::Kind::Int64, nullptr, &answer.success},
      {"error", RecordField::Kind::Text, &answer.error, nullptr},
  };
  ChunkReader whole({input});
  // Copied before either decode runs, so both start from the caller's values; this matters where
  // the input leaves a field untouched.
  Answer copy = answer;
  // These entries point into `copy`, so the slow decode cannot write to the caller's answer and
  // hide a difference.
  const RecordField copyFields[] = {
      {"id", RecordField::Kind::Text, &copy.id, nullptr},
      {"success", RecordField::Kind::Int64, nullptr, &copy.success},
      {"error", RecordField::Kind::Text, &copy.error, nullptr},
  };
  ChunkReader single = byteByByte(input);
  const Status slow = decodeRecord(single, "eventResponse", copyFields);
  Status status = decodeRecord(whole, "eventResponse", fields);
  EXPECT_EQ(outcome(slow), outcome(status)) << input;
  EXPECT_EQ(copy.id, answer.id);
  EXPECT_EQ(copy.success, answer.success);
  return status;
}

// The last match wins even if an earlier name matched exactly: "id" followed by "iD" leaves the
// value of "iD". A null does not count as a value, so "a" followed by null stays "a". Names inside
// nested objects and lists are not matched, and "ids" is not taken for "id". The lowest int64
// value must be accepted.
TEST(DecodeRecord, FillsFieldsByExactOrCaseFreeNameLastOneWinning) {
  struct Case {
    std::string input;
    std::string id;
    std::int64_t success;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"id\":\"42\",\"success\":1}", "42", 1, ""},
      {"{\"ID\":\"7\"}", "7", 0, ""},
      {"{\"Id\":\"a\",\"id\":\"b\"}", "b", 0, ""},
      {"{\"id\":\"b\",\"iD\":\"a\"}", "a", 0, ""},
      {"{\"id\":\"a\",\"id\":null,\"success\":null}", "a", 0, ""},
      {"{\"SUCCESS\":-9223372036854775808,\"Error\":\"bad \\\"thing\\\"\"}", "", INT64_MIN, "bad \"thing\""},
      {"{\"success\":-0}", "", 0, ""},
      {"{\"\xc5\xbfuccess\":3}", "", 3, ""},  // the long s folds to s
      {"{\"ids\":\"x\",\"other\":{\"id\":\"inner\",\"success\":true},\"list\":[{\"id\":5}],\"id\":\"x\"}", "x", 0, ""},
      {"{\"id\":\"\\u00e9\\ud83d\\ude00\"}", "\xc3\xa9\xf0\x9f\x98\x80", 0, ""},
      {"{}", "", 0, ""},
      {"null", "", 0, ""},
      {"{\"id\":\"1\"} trailing <html>", "1", 0, ""},
  };
  for (const Case& c : cases) {
    Answer answer;
    const Status status = decodeAnswer(c.input, answer);
    EXPECT_TRUE(status) << c.input << ": " << status.error().text;
    EXPECT_EQ(answer.id, c.id) << c.input;
    EXPECT_EQ(answer.success, c.success) << c.input;
    EXPECT_EQ(answer.error, c.error) << c.input;
  }
}

// Starts from filled fields, because with default values an untouched field could not be told from
// one that had been reset.
TEST(DecodeRecord, NullLeavesEarlierValuesUnchanged) {
  Answer answer{"keep", 9, "also"};
  ASSERT_TRUE(decodeAnswer(" null ", answer));
  EXPECT_EQ(answer.id, "keep");
  EXPECT_EQ(answer.success, 9);
  EXPECT_EQ(answer.error, "also");
}

// An integer field refuses a number written with a fraction or an exponent, even 1e2, whose value
// is whole. 9223372036854775808 is one more than the largest int64. The message uses the name from
// the field table, so "ID" in the input is reported as eventResponse.id.
TEST(DecodeRecord, MismatchesNameKindRecordKeyAndType) {
  const std::vector<ErrorCase> cases = {
      {"{\"id\":\"42\",\"success\":true}", "json: cannot unmarshal bool into field eventResponse.success of type int64"},
      {"{\"id\":7}", "json: cannot unmarshal number into field eventResponse.id of type string"},
      {"{\"success\":1.5}", "json: cannot unmarshal number 1.5 into field eventResponse.success of type int64"},
      {"{\"success\":1e2}", "json: cannot unmarshal number 1e2 into field eventResponse.success of type int64"},
      {"{\"success\":9223372036854775808}",
       "json: cannot unmarshal number 9223372036854775808 into field eventResponse.success of type int64"},
      {"{\"success\":\"1\"}", "json: cannot unmarshal string into field eventResponse.success of type int64"},
      {"{\"ID\":{\"x\":1}}", "json: cannot unmarshal object into field eventResponse.id of type string"},
      {"{\"error\":[\"x\"]}", "json: cannot unmarshal array into field eventResponse.error of type string"},
      {"{\"error\":false}", "json: cannot unmarshal bool into field eventResponse.error of type string"},
      // The first mismatch is the one reported.
      {"{\"success\":true,\"id\":5}", "json: cannot unmarshal bool into field eventResponse.success of type int64"},
      {"[]", "json: cannot unmarshal array into a record of type eventResponse"},
      {"\"42\"", "json: cannot unmarshal string into a record of type eventResponse"},
      {"42", "json: cannot unmarshal number into a record of type eventResponse"},
      {"true", "json: cannot unmarshal bool into a record of type eventResponse"},
      // Reading errors win over mismatches.
      {"", "EOF"},
      {"{\"success\":true,", "unexpected EOF"},
      {"{\"success\":true,\"id\":5 x", "invalid character 'x' after object key:value pair"},
      {"<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const ErrorCase& c : cases) {
    Answer answer;
    EXPECT_EQ(outcome(decodeAnswer(c.input, answer)), c.error) << c.input;
  }
}

// The unknown member "x" is skipped together with its nested brackets, so the inner "}" must not
// end the record. With one byte per read the decoder holds nothing in reserve, and asking for more
// after the final brace fails the test.
TEST(DecodeRecord, StopsAtTheEndOfTheObject) {
  Answer answer;
  const RecordField fields[] = {{"id", RecordField::Kind::Text, &answer.id, nullptr}};
  ChunkReader in = byteByByte("{\"id\":\"9\",\"x\":[{}]}", /*endAllowed=*/false);
  ASSERT_TRUE(decodeRecord(in, "eventResponse", fields));
  EXPECT_EQ(answer.id, "9");
}

}  // namespace
}  // namespace quillo::json
