// The reader and writer scan and copy runs of plain bytes in bulk; the reference
// (tests/unit/json/reference/) is the same reader and writer as they were before, a byte at a
// time. Over generated inputs, valid and broken, fed whole, one byte and seven bytes at a time,
// both must give the same records, the same error texts, stop reading at the same byte, and
// write the same text. The event's text read straight from the input (decodeEventText) must be
// the reference's record written, or its error, read as far.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/encode.h"
#include "reference/reference.h"

using namespace quillo;

namespace quillo::json {
namespace {

// Hands out the text `step` bytes per read at most (0: as much as asked for), counting what it
// handed out and the reads made after the end.
class CountingReader : public Reader {
 public:
  CountingReader(std::string_view text, std::size_t step) : text_(text), step_(step) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (at_ == text_.size()) {
      ++readsAfterEnd_;
      return std::size_t{0};
    }
    std::size_t n = std::min(size, text_.size() - at_);
    if (step_ != 0) n = std::min(n, step_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

  std::size_t consumed() const { return at_; }
  int readsAfterEnd() const { return readsAfterEnd_; }

 private:
  std::string_view text_;
  std::size_t step_;
  std::size_t at_ = 0;
  int readsAfterEnd_ = 0;
};

// A record as one comparable text: the error, "absent", or the reference writer's text, which
// tells every double apart (-0 from 0 included).
std::string described(const Result<Event>& event) {
  if (!event) return "error: " + event.error().text;
  if (!event.value()) return "absent";
  Result<std::string> text = reference::encode(Value(*event.value()));
  return text ? "record: " + text.value() : "unwritable: " + text.error().text;
}

// Everything the reader and writer give for one input read in one way.
struct Seen {
  std::string event;
  std::size_t consumed = 0;
  int readsAfterEnd = 0;
  std::string written;  // the record as encode() and encodeReleasing() write it
  std::string record;   // decodeRecord's outcome and fields
  std::size_t recordConsumed = 0;
  std::string text;  // the event's text read straight from the input, or the error
  std::size_t textConsumed = 0;
  int textReadsAfterEnd = 0;
};

template <class Decode, class DecodeRecord, class Encode, class EncodeReleasing, class DecodeText>
Seen see(const std::string& input, std::size_t step, Decode decode, DecodeRecord decodeRecordFn, Encode encodeFn,
         EncodeReleasing encodeReleasingFn, DecodeText decodeText) {
  Seen seen;
  CountingReader in(input, step);
  Result<Event> event = decode(in);
  seen.event = described(event);
  seen.consumed = in.consumed();
  seen.readsAfterEnd = in.readsAfterEnd();
  if (event && event.value()) {
    Result<std::string> written = encodeFn(*event.value());
    seen.written = written ? written.value() : "error: " + written.error().text;
    std::string released = "prefix:";
    Status status = encodeReleasingFn(released, std::move(*event.value()));
    seen.written += "\n" + (status ? released : "error: " + status.error().text);
  }

  std::string id = "before", error;
  std::int64_t success = -7;
  const RecordField fields[] = {{"id", RecordField::Kind::Text, &id, nullptr},
                                {"success", RecordField::Kind::Int64, nullptr, &success},
                                {"error", RecordField::Kind::Text, &error, nullptr}};
  CountingReader again(input, step);
  const Status status = decodeRecordFn(again, "eventResponse", std::span<const RecordField>(fields));
  seen.record = (status ? "ok" : status.error().text) + "|" + id + "|" + std::to_string(success) + "|" + error;
  seen.recordConsumed = again.consumed();

  CountingReader third(input, step);
  std::string text = "prefix:";
  const Status read = decodeText(third, text);
  seen.text = read ? text : "error: " + read.error().text;
  seen.textConsumed = third.consumed();
  seen.textReadsAfterEnd = third.readsAfterEnd();
  return seen;
}

Seen seeCurrent(const std::string& input, std::size_t step) {
  return see(
      input, step, [](Reader& in) { return decodeEvent(in); },
      [](Reader& in, std::string_view name, std::span<const RecordField> f) { return decodeRecord(in, name, f); },
      [](const Map& map) { return encode(Event(map)); },
      [](std::string& out, Map&& map) { return encodeReleasing(out, Event(std::move(map))); },
      [](Reader& in, std::string& out) { return decodeEventText(in, out); });
}

Seen seeReference(const std::string& input, std::size_t step) {
  return see(
      input, step, [](Reader& in) { return reference::decodeEvent(in); },
      [](Reader& in, std::string_view name, std::span<const RecordField> f) {
        return reference::decodeRecord(in, name, f);
      },
      [](const Map& map) { return reference::encode(Event(map)); },
      [](std::string& out, Map&& map) { return reference::encodeReleasing(out, Event(std::move(map))); },
      [](Reader& in, std::string& out) -> Status {
        Result<Event> event = reference::decodeEvent(in);
        if (!event) return event.takeError();
        return reference::encodeReleasing(out, std::move(event.value()));
      });
}

// Reads `input` whole, one byte and seven bytes at a time with both; all must agree. Whole,
// the reader takes what it likes, so where it stopped is compared only in pieces.
void expectSame(const std::string& input) {
  for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const Seen now = seeCurrent(input, step);
    const Seen before = seeReference(input, step);
    const std::string where = "step " + std::to_string(step) + ", input (" + std::to_string(input.size()) +
                              " bytes): " + input.substr(0, 300);
    EXPECT_EQ(now.event, before.event) << where;
    EXPECT_EQ(now.written, before.written) << where;
    EXPECT_EQ(now.record, before.record) << where;
    EXPECT_EQ(now.readsAfterEnd, before.readsAfterEnd) << where;
    EXPECT_EQ(now.text, before.text) << where;
    EXPECT_EQ(now.textReadsAfterEnd, before.textReadsAfterEnd) << where;
    if (step != 0) {
      EXPECT_EQ(now.consumed, before.consumed) << where;
      EXPECT_EQ(now.recordConsumed, before.recordConsumed) << where;
      EXPECT_EQ(now.textConsumed, before.textConsumed) << where;
    }
  }
}

// Random JSON texts that lean on what the scans handle: runs of plain bytes of every length
// around a word, escapes, raw UTF-8 valid and not, control bytes, numbers of every shape.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Any value, as if `depth` levels deep.
  void anyValue(std::string& out, int depth) { value(out, depth); }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  std::string document() {
    std::string out;
    space(out);
    if (chance(85)) {
      object(out, 0);
    } else {
      value(out, 0);
    }
    space(out);
    return out;
  }

  // The bytes of a string's contents, escapes as written.
  std::string stringBody() {
    std::string out;
    const std::size_t pieces = below(6);
    for (std::size_t i = 0; i < pieces; ++i) {
      switch (below(9)) {
        case 0:
        case 1:
        case 2: plain(out, chance(5) ? 8 + below(300) : below(20)); break;
        case 3: escape(out); break;
        case 4: unicodeEscape(out); break;
        case 5: out += pick({"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbf\xbd"}); break;
        case 6: out += pick({"\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\xc3"}); break;
        case 7: out += pick({"<", ">", "&", "\x7f", "/", "'"}); break;
        default:
          if (chance(10)) out += static_cast<char>(below(0x20));  // a control byte: an error
          plain(out, below(9));
      }
    }
    return out;
  }

  std::string number() {
    std::string out;
    if (chance(30)) out += '-';
    if (chance(20)) {
      out += '0';
    } else {
      out += static_cast<char>('1' + below(9));
      digits(out, below(chance(10) ? 30 : 12));
    }
    if (chance(40)) {
      out += '.';
      digits(out, 1 + below(chance(10) ? 30 : 8));
    }
    if (chance(25)) {
      out += chance(50) ? 'e' : 'E';
      if (chance(60)) out += chance(50) ? '+' : '-';
      digits(out, 1 + below(chance(10) ? 5 : 3));
    }
    if (chance(3)) out = pick({"1e400", "-1e400", "1e-400", "-0", "0.0", "123456789012345678901234567890",
                               "9007199254740993", "2.2250738585072014e-308", "1.7976931348623157e308", "0e99999"});
    return out;
  }

 private:
  std::string pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + static_cast<std::ptrdiff_t>(below(choices.size())));
  }

  void space(std::string& out) {
    if (!chance(20)) return;
    const std::size_t n = 1 + below(4);
    for (std::size_t i = 0; i < n; ++i) out += " \t\r\n"[below(4)];
  }

  void plain(std::string& out, std::size_t n) {
    static constexpr char kPlain[] = "abcXYZ019 -_.:,;!?{}[]@#$%^*()=+~`|";
    for (std::size_t i = 0; i < n; ++i) out += kPlain[below(sizeof kPlain - 1)];
  }

  void digits(std::string& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + below(10));
  }

  void escape(std::string& out) { out += pick({"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"}); }

  void unicodeEscape(std::string& out) {
    static constexpr std::uint32_t kUnits[] = {0x0000, 0x001f, 0x0041, 0x00e9, 0x2028, 0x20ac, 0xd83d,
                                               0xdbff, 0xdc00, 0xde00, 0xdfff, 0xfffd, 0xffff};
    const std::uint32_t unit = chance(70) ? kUnits[below(std::size(kUnits))] : static_cast<std::uint32_t>(below(0x10000));
    const char* digits = chance(50) ? "0123456789abcdef" : "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
  }

  void string(std::string& out) {
    out += '"';
    out += stringBody();
    out += '"';
  }

  void key(std::string& out) {
    if (chance(40)) {
      // Names alike in their first eight bytes, and one that ends in a zero byte.
      out += pick({"\"id\"", "\"ID\"", "\"success\"", "\"error\"", "\"a\"", "\"b\"", "\"Success\"", "\"abcdefgh\"",
                   "\"abcdefghi\"", "\"abcdefgh\\u0000\"", "\"a\\u0000\"", "\"\""});
    } else {
      string(out);
    }
  }

  void object(std::string& out, int depth) {
    out += '{';
    space(out);
    const std::size_t n = depth > 4 ? below(2) : below(7);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      key(out);
      space(out);
      out += ':';
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    space(out);
    const std::size_t n = depth > 4 ? below(2) : below(6);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out += ']';
  }

  void value(std::string& out, int depth) {
    switch (below(depth > 5 ? 4 : 6)) {
      case 0: string(out); break;
      case 1: out += number(); break;
      case 2: out += pick({"true", "false", "null"}); break;
      case 3: out += chance(50) ? number() : pick({"0", "-0", "1.5", "\"\""}); break;
      case 4: object(out, depth); break;
      default: array(out, depth); break;
    }
  }

  std::mt19937_64 rng_;
};

// A broken copy of a valid text: cut short, a byte replaced, or a byte put in.
std::string broken(const std::string& text, Generator& g) {
  static constexpr char kBytes[] = "\"\\{}[]:,0-.eE+tfnu \x01\x1f\x80\xff";
  std::string out = text;
  const std::size_t at = out.empty() ? 0 : g.below(out.size());
  const char byte = g.chance(50) ? kBytes[g.below(sizeof kBytes - 1)] : static_cast<char>(g.below(256));
  switch (g.below(3)) {
    case 0: out.resize(at); break;
    case 1:
      if (!out.empty()) out[at] = byte;
      break;
    default: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), byte);
  }
  return out;
}

TEST(ScanDifferential, GeneratedDocumentsValidAndBroken) {
  Generator g(27);
  for (int i = 0; i < 1500; ++i) {
    const std::string text = g.document();
    expectSame(text);
    expectSame(broken(text, g));
    if (::testing::Test::HasFailure()) return;  // one input's report is enough
  }
}

TEST(ScanDifferential, TopLevelScalarsAndTheirEnds) {
  Generator g(2027);
  for (int i = 0; i < 800; ++i) {
    const std::string number = g.number();
    const std::string string = "\"" + g.stringBody() + "\"";
    for (const std::string& text : {number, number + " ", number + "x", string, string + "1", "{\"a\":" + number + "}",
                                    "[" + number + "]", "{\"success\":" + number + "}"}) {
      expectSame(text);
      expectSame(broken(text, g));
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (const char* text : {"true", "false", "null", "tru", "fals", "nul", "trux", "[true,false,null]", "nullx",
                           "{\"a\":tRue}", "{\"a\":nul}", ""}) {
    expectSame(text);
  }
}

// Numbers whose digits give their value at once and those just past that (more than 2^53, a
// power of ten beyond 10^±22), with every split between integer, fraction and exponent.
TEST(ScanDifferential, NumbersAroundTheExactConversion) {
  Generator g(53);
  std::string text = "{\"n\":[";
  for (int power = -30; power <= 30; ++power) {
    for (int i = 0; i < 60; ++i) {
      const std::size_t digits = 1 + g.below(i < 10 ? 19 : 17);
      std::string mantissa(1, static_cast<char>('1' + g.below(9)));
      for (std::size_t k = 1; k < digits; ++k) mantissa += static_cast<char>('0' + g.below(10));
      const std::size_t point = g.below(digits);  // fraction digits
      std::string number = g.chance(30) ? "-" : "";
      number += mantissa.substr(0, digits - point);
      if (point > 0) number += "." + mantissa.substr(digits - point);
      number += "e" + std::to_string(power + static_cast<int>(point));
      text += number + ",";
    }
  }
  text += "9007199254740993,9007199254740992,900719925474099.3,0.1,1e22,1e23,1e-22,1e-23]}";
  expectSame(text);
}

// Runs, escapes and numbers that straddle the end of the reader's buffer: the text before them
// is padded to put each of their bytes at the end of the first block it reads (64 KiB, the
// reference's every block) and of the second (256 KiB more).
TEST(ScanDifferential, ValuesAcrossTheReadBuffersEnd) {
  const std::vector<std::string> values = {
      "\"" + std::string(40, 'a') + "\"",
      "\"abc\\n\\u00e9\\ud83d\\ude00def\"",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xff end\"",
      "-1234567890.0987654321e-12",
      "123456789012345678901234567890",
      "true",
      "null",
  };
  for (const std::size_t boundary : {std::size_t{64} << 10, std::size_t{(64 + 256)} << 10}) {
    for (const std::string& value : values) {
      const std::string head = "{\"k\":[";
      for (std::size_t cut = 0; cut <= value.size(); ++cut) {
        std::string text = head + std::string(boundary - head.size() - cut, ' ') + value + "]}";
        const Seen now = seeCurrent(text, 0);
        const Seen before = seeReference(text, 0);
        EXPECT_EQ(now.event, before.event) << boundary << " " << value << " cut " << cut;
        EXPECT_EQ(now.written, before.written) << boundary << " " << value << " cut " << cut;
      }
    }
  }
}

// Maps read straight into their text are put in order when they close: many members (beyond
// those sorted by insertion), names given several times, and members of every length in every
// place, the longest moved once.
TEST(ScanDifferential, MembersPutInOrderAsTheRecordWouldBe) {
  Generator g(4);
  for (int i = 0; i < 300; ++i) {
    const std::size_t members = 1 + g.below(i % 3 == 0 ? 60 : 12);
    std::string text = "{";
    for (std::size_t m = 0; m < members; ++m) {
      if (m > 0) text += ",";
      text += "\"k" + std::to_string(g.below(members + 3)) + (g.chance(20) ? "\\u0000" : "") + "\":";
      if (g.chance(15)) {
        text += "[\"" + std::string(g.below(3000), 'x') + "\",{\"z\":1,\"y\":{\"b\":2,\"a\":3}}]";
      } else {
        g.anyValue(text, 2);
      }
    }
    text += "}";
    expectSame(g.chance(50) ? text : "{\"outer\":" + text + ",\"a\":[" + text + "]}");
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ScanDifferential, WriterEscapesArbitraryBytesAlike) {
  Generator g(72);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const std::size_t n = g.below(g.chance(10) ? 200 : 24);
    for (std::size_t k = 0; k < n; ++k) {
      text += g.chance(70) ? static_cast<char>(0x20 + g.below(0x60)) : static_cast<char>(g.below(256));
    }
    if (g.chance(30)) text += g.stringBody();
    std::string now = "x", before = "x";
    appendString(now, text);
    reference::appendString(before, text);
    ASSERT_EQ(now, before) << "text: " << text;
  }
}

}  // namespace
}  // namespace quillo::json
