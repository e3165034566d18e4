// The JSON reader in one file, on purpose: the byte source, the grammar and its two sinks (event
// values, and the fields of a fixed record such as the server's answer) meet in a template that
// is instantiated here only. Kept together in an unnamed namespace, the per-byte calls between
// them inline, and nothing of the grammar leaks into a header.

#include "json/decode.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/huge_pages.h"
#include "base/integer.h"
#include "base/text.h"
#include "json/arena.h"
#include "json/output.h"
#include "json/scan.h"

namespace quillo::json {
namespace {

constexpr int kEnd = -1;     // the input has ended
constexpr int kFailed = -2;  // the reader failed; its error is kept by the Source

// The stream is read in blocks straight into the buffer that strings and numbers are taken
// from in place. The first block is small, from the heap, as most values (an answer, a small
// event) are; a stream that fills it whole is large, and is read on in large blocks: a large
// event then costs a read per 256 KiB, and few of its values straddle two blocks (those are
// gathered in a string of their own).
constexpr std::size_t kFirstBlock = 64 * 1024;
constexpr std::size_t kLargeBlock = 256 * 1024;

// The bytes of the stream, pulled only when the parser needs one more. After the end of the
// input or a read error the reader is never called again.
class Source {
 public:
  explicit Source(Reader& in) : in_(in) {}

  // Makes at least one byte available; false at the end of the input or on a read error.
  bool fill() {
    if (pos_ < end_) return true;
    if (ended_ || error_) return false;
    // Not zeroed: only the bytes that the reader stores are ever looked at. Every byte of the
    // buffer has been consumed here, so a larger one may take its place.
    if (!buffer_ || (end_ == kFirstBlock && size_ == kFirstBlock)) {
      size_ = buffer_ ? kLargeBlock : kFirstBlock;
      buffer_ = std::make_unique_for_overwrite<char[]>(size_);
    }
    Result<std::size_t> got = in_.read(buffer_.get(), size_);
    if (!got) {
      error_.emplace(got.takeError());
      return false;
    }
    if (*got == 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    end_ = *got;
    return true;
  }

  // The next byte without consuming it, or kEnd / kFailed.
  int peek() {
    if (!fill()) return error_ ? kFailed : kEnd;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  int next() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  void skip(std::size_t n = 1) { pos_ += n; }

  // Consumes blanks, tabs and line ends; then the next byte as next() gives it. The blanks are
  // skipped inside the buffer, without a call per byte: an answer may be mostly whitespace.
  int nextAfterSpaces() {
    for (;;) {
      if (!fill()) return error_ ? kFailed : kEnd;
      const char* p = buffer_.get() + pos_;
      const char* const end = buffer_.get() + end_;
      while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
      pos_ = static_cast<std::size_t>(p - buffer_.get());
      if (p != end) {
        ++pos_;
        return static_cast<unsigned char>(*p);
      }
    }
  }

  // The buffered bytes not yet consumed.
  const char* data() const { return buffer_.get() + pos_; }
  std::size_t available() const { return end_ - pos_; }

  Error takeError() { return std::move(*error_); }

 private:
  Reader& in_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;  // of the buffer
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
};

using text::hexValue;
using text::isDigit;

// A number as the reader hands it over: its text, and its value when the digits gave it exactly
// as they were read (otherwise the text is converted).
struct Number {
  std::string_view text;
  std::optional<double> value;
};

// The digits of a number as they are read: up to 19 significant digits as a whole number and
// the power of ten that scales it. When the whole number is below 2^53 and the power within
// 10^±22, both are exact doubles and one multiplication or division rounds once, as a correct
// conversion of the text does; anything else is left to the conversion of the text.
class Digits {
 public:
  void integer(int digit) { add(digit); }
  void fraction(int digit) {
    add(digit);
    if (count_ <= kMaxDigits) --scale_;
  }
  void exponent(int digit) {
    if (exponent_ < kExponentCap) exponent_ = exponent_ * 10 + digit;
  }
  void negativeExponent() { negativeExponent_ = true; }

  std::optional<double> value(bool negative) const {
#if FLT_EVAL_METHOD == 0
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (count_ > kMaxDigits || mantissa_ > (std::uint64_t{1} << 53)) return std::nullopt;
    const int power = scale_ + (negativeExponent_ ? -exponent_ : exponent_);
    if (power < -22 || power > 22) return std::nullopt;
    double value = static_cast<double>(mantissa_);
    value = power >= 0 ? value * kPowers[power] : value / kPowers[-power];
    return negative ? -value : value;
#else
    (void)negative;
    return std::nullopt;  // intermediate results in extended precision would round twice
#endif
  }

 private:
  static constexpr int kMaxDigits = 19;  // 10^19 - 1 still fits 64 bits
  static constexpr int kExponentCap = 100000;

  void add(int digit) {
    if (count_ == kMaxDigits + 1) return;
    if (++count_ <= kMaxDigits) mantissa_ = mantissa_ * 10 + static_cast<std::uint64_t>(digit);
  }

  std::uint64_t mantissa_ = 0;
  int count_ = 0;  // digits seen, leading zeros included; one more than kMaxDigits: too many
  int scale_ = 0;
  int exponent_ = 0;
  bool negativeExponent_ = false;
};


// The syntax of one JSON value, checked and reported to a Sink as it is read. The parser
// keeps its own stack of open containers, so nesting costs no native stack.
//
// A Sink offers beginObject, endObject, beginArray, endArray, key(std::string_view),
// string(std::string_view), number(const Number&), boolean(bool) and null(); the texts
// it is handed are valid only during the call.
template <class Sink>
class Parser {
 public:
  Parser(Reader& in, Sink& sink) : source_(in), sink_(sink) {}

  Status run() {
    int c = nextNonSpace();
    if (c == kEnd) return Error(ErrorKind::Syntax, "EOF");
    if (c == kFailed) return source_.takeError();
    if (!value(c)) return std::move(*error_);
    while (!open_.empty()) {
      c = nextNonSpace();
      if (c < 0) {
        lost(c);
        return std::move(*error_);
      }
      if (!step(c)) return std::move(*error_);
    }
    return {};
  }

 private:
  enum class State { Value, ValueOrEnd, KeyOrEnd, Key, Colon, CommaOrEnd };

  int nextNonSpace() { return source_.nextAfterSpaces(); }

  bool fail(Error error) {
    error_.emplace(std::move(error));
    return false;
  }

  // The input ended, or could not be read, inside the value.
  bool lost(int c) { return fail(c == kEnd ? Error(ErrorKind::Syntax, "unexpected EOF") : source_.takeError()); }

  bool invalid(int c, std::string_view context) {
    std::string message = "invalid character '";
    text::appendEscapedRune(message, static_cast<char32_t>(c), '\'');
    message += "' ";
    message += context;
    return fail(Error(ErrorKind::Syntax, std::move(message)));
  }

  // One byte (not white space) after a value has begun, with containers open.
  bool step(int c) {
    switch (state_) {
      case State::Value:
        return value(c);
      case State::ValueOrEnd:
        if (c == ']') return close();
        return value(c);
      case State::KeyOrEnd:
        if (c == '}') return close();
        [[fallthrough]];
      case State::Key:
        if (c != '"') return invalid(c, "looking for beginning of object key string");
        if (!string()) return false;
        sink_.key(string_);
        state_ = State::Colon;
        return true;
      case State::Colon:
        if (c != ':') return invalid(c, "after object key");
        state_ = State::Value;
        return true;
      case State::CommaOrEnd:
        if (open_.back() == '{') {
          if (c == ',') {
            state_ = State::Key;
            return true;
          }
          if (c == '}') return close();
          return invalid(c, "after object key:value pair");
        }
        if (c == ',') {
          state_ = State::Value;
          return true;
        }
        if (c == ']') return close();
        return invalid(c, "after array element");
    }
    return true;
  }

  bool open(char kind) {
    if (open_.size() >= kMaxDepth) return fail(Error(ErrorKind::Syntax, "json: nesting depth exceeds 10000"));
    open_.push_back(kind);
    return true;
  }

  bool close() {
    const char kind = open_.back();
    open_.pop_back();
    if (kind == '{') {
      sink_.endObject();
    } else {
      sink_.endArray();
    }
    state_ = State::CommaOrEnd;
    return true;
  }

  // A value whose first byte `c` has been consumed.
  bool value(int c) {
    state_ = State::CommaOrEnd;
    switch (c) {
      case '{':
        if (!open('{')) return false;
        sink_.beginObject();
        state_ = State::KeyOrEnd;
        return true;
      case '[':
        if (!open('[')) return false;
        sink_.beginArray();
        state_ = State::ValueOrEnd;
        return true;
      case '"':
        if (!string()) return false;
        sink_.string(string_);
        return true;
      case 't':
        if (!literal("true")) return false;
        sink_.boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        sink_.boolean(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        sink_.null();
        return true;
      default:
        if (c == '-' || isDigit(c)) {
          Digits digits;
          if (!number(c, digits)) return false;
          sink_.number(Number{number_, digits.value(c == '-')});
          return true;
        }
        return invalid(c, "looking for beginning of value");
    }
  }

  // The rest of a literal whose first letter has been consumed: compared in the buffer when it
  // is there whole, else byte by byte as the bytes arrive.
  bool literal(std::string_view word) {
    const std::string_view rest = word.substr(1);
    if (source_.available() >= rest.size() && std::memcmp(source_.data(), rest.data(), rest.size()) == 0) {
      source_.skip(rest.size());
      return true;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      const int c = source_.next();
      if (c < 0) return lost(c);
      if (c != word[i]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting '";
        context += word[i];
        context += "')";
        return invalid(c, context);
      }
    }
    return true;
  }

  // The parts of a number where a byte may be out of place, for the error's text.
  enum class Part { Sign, Point, Exponent };

  // A number whose first byte ('-' or a digit) has been consumed, its text left in number_ and
  // its digits in `digits`. The byte that ends it is left in the stream; at the top level that
  // byte, or the end of the input, is needed. When that byte is in the buffer already, the
  // number is read in place; otherwise it is gathered in text_ as the bytes arrive.
  bool number(int first, Digits& digits) {
    const char* const p = source_.data();
    const std::size_t n = source_.available();
    std::size_t stop = 0;
    while (stop < n && numberByte(p[stop])) ++stop;
    if (stop < n) {
      InPlace in{p};
      if (!numberRest(first, in, digits)) return false;
      // The first byte was taken from this same buffer, just before p.
      number_ = std::string_view(p - 1, in.taken + 1);
      source_.skip(in.taken);
      return true;
    }
    text_.clear();
    text_ += static_cast<char>(first);
    Gathered in{*this};
    if (!numberRest(first, in, digits)) return false;
    number_ = text_;
    return true;
  }

  // The bytes of a number that ends inside the buffer: never past its end, since the byte that
  // ends the number is there.
  struct InPlace {
    const char* p;
    std::size_t taken = 0;
    int peek() const { return static_cast<unsigned char>(p[taken]); }
    void take(int) { ++taken; }
  };

  // The bytes of a number that may run past the buffer, gathered in text_ as they arrive.
  struct Gathered {
    Parser& parser;
    int peek() { return parser.source_.peek(); }
    void take(int c) {
      parser.text_ += static_cast<char>(c);
      parser.source_.skip();
    }
  };

  // The number's grammar after its first byte, the digits noted as they pass. Each byte is
  // looked at (`peek`) before it is consumed (`take`): the byte that ends the number, or is
  // out of place in it, stays in the stream; a read error wins wherever it comes.
  template <class Bytes>
  bool numberRest(int first, Bytes& in, Digits& digits) {
    int c = first;
    if (first == '-') {
      c = in.peek();
      if (!isDigit(c)) return badNumber(Part::Sign, c);
      in.take(c);
    }
    digits.integer(c - '0');
    if (c == '0') {
      c = in.peek();
    } else {
      while (isDigit(c = in.peek())) {
        digits.integer(c - '0');
        in.take(c);
      }
    }
    if (c == '.') {
      in.take(c);
      c = in.peek();
      if (!isDigit(c)) return badNumber(Part::Point, c);
      do {
        digits.fraction(c - '0');
        in.take(c);
      } while (isDigit(c = in.peek()));
    }
    if (c == 'e' || c == 'E') {
      in.take(c);
      c = in.peek();
      if (c == '+' || c == '-') {
        if (c == '-') digits.negativeExponent();
        in.take(c);
        c = in.peek();
      }
      if (!isDigit(c)) return badNumber(Part::Exponent, c);
      do {
        digits.exponent(c - '0');
        in.take(c);
      } while (isDigit(c = in.peek()));
    }
    if (c == kFailed) return lost(c);
    return true;
  }

  // The error for `c` in the part of a number where it stands: a read error, the end of the
  // input, or a byte out of place.
  bool badNumber(Part part, int c) {
    if (c < 0) return lost(c);
    if (part == Part::Point) return invalid(c, "after decimal point in numeric literal");
    if (part == Part::Sign) return invalid(c, "in numeric literal");
    return invalid(c, "in exponent of numeric literal");
  }

  static bool numberByte(char c) { return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

  // A string whose opening quote has been consumed, escapes resolved; its text is left in
  // text_. A string that ends in the buffer, without escapes and in valid UTF-8, is left in
  // place instead.
  bool string() {
    if (source_.fill()) {
      const char* const p = source_.data();
      const std::size_t n = source_.available();
      bool high = false;
      const std::size_t i = scan::readRun(p, n, high);
      if (i < n && p[i] == '"' && (!high || scan::isValidUtf8({p, i}))) {
        string_ = std::string_view(p, i);
        source_.skip(i + 1);
        return true;
      }
    }
    if (!stringInto(text_)) return false;
    string_ = text_;
    return true;
  }

  // The string's contents, escapes decoded, into `out`: plain runs as they stand, each escape
  // through escapeInto.
  bool stringInto(std::string& out) {
    out.clear();
    bool rawHighBytes = false;  // bytes >= 0x80 as written, to be checked as UTF-8 at the end
    char32_t high = 0;          // a \u high surrogate waiting for its low partner
    for (;;) {
      if (!source_.fill()) return lost(source_.peek());
      const char* p = source_.data();
      const std::size_t n = source_.available();
      const std::size_t i = scan::readRun(p, n, rawHighBytes);
      if (i > 0) {
        flushHigh(out, high);
        out.append(p, i);
        source_.skip(i);
      }
      if (i == n) continue;
      const auto b = static_cast<unsigned char>(p[i]);
      source_.skip();
      if (b == '"') {
        flushHigh(out, high);
        if (rawHighBytes) out = text::repairedUtf8(out);
        return true;
      }
      if (b != '\\') return invalid(b, "in string literal");
      if (!escapeInto(out, high)) return false;
    }
  }

  // A high surrogate that waited in vain stands for U+FFFD.
  static void flushHigh(std::string& out, char32_t& high) {
    if (high != 0) text::appendUtf8(out, text::kInvalidRune);
    high = 0;
  }

  // One escape whose backslash has been consumed, decoded into `out`; `high` is the pending
  // high surrogate, which only a \u escape for a low one completes.
  bool escapeInto(std::string& out, char32_t& high) {
    const int e = source_.next();
    if (e < 0) return lost(e);
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': return unicodeEscapeInto(out, high);
      default: return invalid(e, "in string escape code");
    }
    flushHigh(out, high);
    out += simple;
    return true;
  }

  // The four hex digits of a \u escape and the UTF-16 code unit they give: the low half of a
  // pending pair completes it, a high half waits for its partner, a lone low half is U+FFFD.
  bool unicodeEscapeInto(std::string& out, char32_t& high) {
    char32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = source_.next();
      if (h < 0) return lost(h);
      const int digit = hexValue(h);
      if (digit < 0) return invalid(h, "in \\u hexadecimal character escape");
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    if (high != 0 && unit >= 0xDC00 && unit <= 0xDFFF) {
      text::appendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
      return true;
    }
    flushHigh(out, high);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      text::appendUtf8(out, text::kInvalidRune);  // a low surrogate on its own
    } else {
      text::appendUtf8(out, unit);
    }
    return true;
  }

  Source source_;
  Sink& sink_;
  std::vector<char> open_;  // '{' or '[' for each open container, innermost last
  State state_ = State::Value;
  std::string text_;         // a string or number gathered across reads
  std::string_view string_;  // the last string read: in the buffer or in text_
  std::string_view number_;  // the last number read: in the buffer or in text_
  std::optional<Error> error_;
};

// Whether a number that does not fit a double is too large (rather than too close to zero),
// judged by the position of its first significant digit.
bool tooLarge(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // decimal exponent of the first significant digit
  bool found = false;
  std::int64_t integerDigits = 0;
  for (; i < number.size() && isDigit(number[i]); ++i) {
    if (!found && number[i] != '0') {
      found = true;
      magnitude = -1;
    }
    if (found) ++magnitude;
    ++integerDigits;
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    std::int64_t position = 0;
    for (; i < number.size() && isDigit(number[i]); ++i) {
      --position;
      if (!found && number[i] != '0') {
        found = true;
        magnitude = position;
      }
    }
  }
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    for (; i < number.size(); ++i) {
      if (exponent < kCap) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent >= 0;
}

// A JSON number as a double: nullopt when it is too large; a value too close to zero is zero.
std::optional<double> toDouble(std::string_view number) {
  double value = 0;
  const std::errc ec = std::from_chars(number.data(), number.data() + number.size(), value).ec;
  if (ec == std::errc::result_out_of_range) {
    if (tooLarge(number)) return std::nullopt;
    return number[0] == '-' ? -0.0 : 0.0;
  }
  return value;
}

// The event record's rules, whatever is made of it: the top level must be an object or null (an
// absent record); any other kind, and a number too large for a double, is an error, the first
// one met, reported once the value has been read to its end. `Builder` makes the record's
// values (ValueBuilder) or writes their text (TextBuilder).
template <class Builder>
class EventSink {
 public:
  explicit EventSink(Builder& builder) : builder_(builder) {}

  void beginObject() {
    if (ignoring_) return;
    top();
    builder_.beginObject();
  }
  void beginArray() {
    if (ignoring_) return;
    if (top()) return refuse("array");
    builder_.beginArray();
  }
  void endObject() {
    if (!ignoring_) builder_.endObject();
  }
  void endArray() {
    if (!ignoring_) builder_.endArray();
  }
  void key(std::string_view key) {
    if (!ignoring_) builder_.key(key);
  }
  void string(std::string_view text) {
    if (ignoring_) return;
    if (top()) return refuse("string");
    builder_.string(text);
  }
  void number(const Number& number) {
    if (ignoring_) return;
    if (top()) return refuse("number");
    const std::optional<double> value = number.value ? number.value : toDouble(number.text);
    if (!value) {
      if (!error_) {
        error_.emplace(ErrorKind::OutOfRange,
                       "json: cannot unmarshal number " + std::string(number.text) + " into a 64-bit float");
      }
      builder_.null();  // stays null
      return;
    }
    builder_.number(*value);
  }
  void boolean(bool value) {
    if (ignoring_) return;
    if (top()) return refuse("bool");
    builder_.boolean(value);
  }
  void null() {
    if (ignoring_) return;
    if (top()) return builder_.absent();
    builder_.null();
  }

  Status take() {
    if (error_) return std::move(*error_);
    return {};
  }

 private:
  bool top() {
    if (started_) return false;
    started_ = true;
    return true;
  }

  void refuse(std::string_view kind) {
    error_.emplace(ErrorKind::Syntax, "json: cannot unmarshal " + std::string(kind) + " into a map of string to any value");
    ignoring_ = true;  // nothing after the top-level value is read
  }

  Builder& builder_;
  bool started_ = false;
  bool ignoring_ = false;
  std::optional<Error> error_;
};

// Makes the event record's values. The values of the open lists and the members of the open
// maps wait on two stacks; a list or map is made, in one allocation, when it closes.
class ValueBuilder {
 public:
  void beginObject() { open(true, members_.size()); }
  void beginArray() { open(false, values_.size()); }
  void endObject() {
    auto [map, key] = close<Map>(members_);
    if (stack_.empty()) {
      event_ = std::move(map);
    } else {
      place(Value(std::move(map)), std::move(key));
    }
  }
  void endArray() {
    auto [list, key] = close<List>(values_);
    place(Value(std::move(list)), std::move(key));  // never the top level, which is refused
  }
  void key(std::string_view key) { key_ = Key(key); }
  void string(std::string_view text) { place(Value(text)); }
  void number(double value) { place(Value(value)); }
  void boolean(bool value) { place(Value(value)); }
  void null() { place(Value()); }
  void absent() { event_.reset(); }

  Event take() { return std::move(event_); }

 private:
  struct Frame {
    bool map;
    std::size_t start;  // where its values or members begin on their stack
    Key key;            // its name in the map around it
  };

  void open(bool map, std::size_t start) {
    Key key;
    if (!stack_.empty() && stack_.back().map) key = std::move(key_);
    stack_.push_back({map, start, std::move(key)});
  }

  // The innermost open list or map, made of its items, which leave their stack, and its name in
  // the map around it.
  template <class Made, class Items>
  std::pair<Made, Key> close(Items& items) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Made made = Made::adopt(items.data() + frame.start, items.size() - frame.start);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(frame.start), items.end());
    return {std::move(made), std::move(frame.key)};
  }

  // The next value of the innermost open list or map.
  void place(Value value) { place(std::move(value), stack_.back().map ? std::move(key_) : Key()); }
  void place(Value value, Key key) {
    if (stack_.back().map) {
      members_.push_back(Member{std::move(key), std::move(value)});
    } else {
      values_.push_back(std::move(value));
    }
  }

  Event event_;
  std::vector<Frame> stack_;
  std::vector<Value, detail::Allocator<Value>> values_;
  std::vector<Member, detail::Allocator<Member>> members_;
  Key key_;  // the name of the member whose value comes next
};

// Writes the event record's text as encodeReleasing writes the record that ValueBuilder makes
// of the same input, without making it: each value is written as it is read, a member after
// its name. A map whose names were read in ascending order (no name twice) is then written
// already; any other is put in order when it closes: its members' texts are sorted by name, of
// a name given more than once the last kept, and take the place of what was written.
class TextBuilder {
 public:
  explicit TextBuilder(std::string& out) : out_(out) {}

  void beginObject() {
    beginValue();
    frames_.push_back({true, out_.size(), members_.size()});
    out_.put('{');
  }
  void beginArray() {
    beginValue();
    frames_.push_back({false, out_.size(), 0});
    out_.put('[');
  }
  void endObject() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.inOrder) {
      out_.put('}');
    } else {
      putInOrder(frame);
    }
    if (members_.size() > frame.firstMember) names_.resize(members_[frame.firstMember].name);
    members_.resize(frame.firstMember);
  }
  void endArray() {
    frames_.pop_back();
    out_.put(']');
  }
  void key(std::string_view name) {
    Frame& frame = frames_.back();
    const bool first = members_.size() == frame.firstMember;
    if (!first) out_.put(',');
    members_.push_back({names_.size(), name.size(), leadingBytes(name), out_.size()});
    names_.append(name);
    if (!first && !before(members_[members_.size() - 2], members_.back())) frame.inOrder = false;
    detail::writeString(out_, name);
    out_.put(':');
  }
  void string(std::string_view text) {
    beginValue();
    detail::writeString(out_, text);
  }
  void number(double value) {
    beginValue();
    detail::writeDouble(out_, value);  // finite: the reader makes no other
  }
  void boolean(bool value) {
    beginValue();
    out_.put(value ? "true" : "false");
  }
  void null() {
    beginValue();
    out_.put("null");
  }
  void absent() { out_.put("null"); }

  // Everything written so far is in the text.
  void finish() { out_.text(); }

 private:
  struct Frame {
    bool map;
    std::size_t start;        // where its text begins
    std::size_t firstMember;  // of a map: where its members begin in members_
    bool inOrder = true;      // of a map: its names so far ascending, none twice
    bool empty = true;        // of a list: no element yet
  };
  struct MemberText {
    std::size_t name;  // where its name is in names_, and its length
    std::size_t nameSize;
    std::uint64_t leading;  // the first eight bytes of its name, as leadingBytes gives them
    std::size_t start;  // where its text (name, colon, value) begins
    std::size_t size = 0;  // and its length, once the map is put in order
  };

  std::string_view nameOf(const MemberText& member) const {
    return std::string_view(names_).substr(member.name, member.nameSize);
  }

  // The first eight bytes of a name, zero-padded, as a number whose order is theirs: names
  // that differ there compare as these numbers, without a call.
  static std::uint64_t leadingBytes(std::string_view name) {
    if (name.size() >= 8) {
      std::uint64_t bytes;
      std::memcpy(&bytes, name.data(), 8);
      return std::endian::native == std::endian::little ? __builtin_bswap64(bytes) : bytes;
    }
    // A byte at a time: a short name copied into a word and read whole stalls the read on the
    // copy's smaller writes, once per member.
    std::uint64_t leading = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      leading |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    }
    return leading;
  }

  // Whether `a`'s name comes before `b`'s in byte order.
  bool before(const MemberText& a, const MemberText& b) const {
    if (a.leading != b.leading) return a.leading < b.leading;
    return nameOf(a) < nameOf(b);
  }

  // A list's elements are separated here; a map's members by key().
  void beginValue() {
    if (frames_.empty() || frames_.back().map) return;
    if (!frames_.back().empty) out_.put(',');
    frames_.back().empty = false;
  }

  // The members of the map that `frame` opened, sorted by name and of one name the last, in
  // place of their text as read. The longest stays where it is until it moves once to its
  // place; the others wait in a buffer of their own meanwhile: a large event's largest list
  // costs no second copy.
  void putInOrder(const Frame& frame) {
    std::string& text = out_.text();
    order_.clear();
    for (std::size_t member = frame.firstMember; member < members_.size(); ++member) {
      // Its text runs to the comma before the next, or to the end.
      const std::size_t end = member + 1 < members_.size() ? members_[member + 1].start - 1 : text.size();
      members_[member].size = end - members_[member].start;
      order_.push_back(member);
    }
    sortByName();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      // Of the members of one name, in the order read, the last.
      if (i + 1 < order_.size() && !before(members_[order_[i]], members_[order_[i + 1]])) continue;
      order_[kept++] = order_[i];
    }
    order_.resize(kept);

    std::size_t longest = order_.front();
    std::size_t length = 2 + order_.size() - 1;  // the braces and commas
    for (const std::size_t member : order_) {
      length += members_[member].size;
      if (members_[member].size > members_[longest].size) longest = member;
    }
    waiting_.clear();
    std::size_t longestAt = frame.start + 1;  // where the longest goes
    bool beforeLongest = true;
    for (const std::size_t member : order_) {
      if (member == longest) {
        beforeLongest = false;
        continue;
      }
      waiting_.append(text, members_[member].start, members_[member].size);
      if (beforeLongest) longestAt += members_[member].size + 1;
    }
    if (text.size() < frame.start + length) text.resize(frame.start + length);
    std::memmove(text.data() + longestAt, text.data() + members_[longest].start, members_[longest].size);
    char* at = text.data() + frame.start + 1;
    const char* waiting = waiting_.data();
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) *at++ = ',';
      const std::size_t size = members_[order_[i]].size;
      if (order_[i] != longest) {
        std::memcpy(at, waiting, size);
        waiting += size;
      }
      at += size;
    }
    *at++ = '}';
    text.resize(static_cast<std::size_t>(at - text.data()));
  }

  // Sorts order_ by name, members of one name in the order read. Most maps are small, and are
  // sorted by insertion, without the buffer of a merge.
  void sortByName() {
    const auto less = [&](std::size_t a, std::size_t b) { return before(members_[a], members_[b]); };
    if (order_.size() > 16) {
      std::stable_sort(order_.begin(), order_.end(), less);
      return;
    }
    for (std::size_t i = 1; i < order_.size(); ++i) {
      const std::size_t member = order_[i];
      std::size_t j = i;
      for (; j > 0 && less(member, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = member;
    }
  }

  detail::Output out_;
  std::vector<Frame> frames_;
  std::vector<MemberText> members_;  // of the open maps
  std::string names_;                 // their names, as read
  std::vector<std::size_t> order_;    // scratch of putInOrder: the members in their order
  std::string waiting_;               // and the texts of all but the longest
};

// Whether the rune `r` of a member name stands for the byte `k` of a field key without regard
// to case; besides the ASCII letters, the Kelvin sign folds to k and the long s to s.
bool foldEqual(char32_t r, char32_t k) {
  if (r == k) return true;
  const char32_t lower = (k >= 'A' && k <= 'Z') ? k + 32 : k;
  if (lower < 'a' || lower > 'z') return false;
  if (r == lower || r == lower - 32) return true;
  return (lower == 'k' && r == 0x212A) || (lower == 's' && r == 0x17F);
}

bool equalFold(std::string_view name, std::string_view key) {
  while (!name.empty() && !key.empty()) {
    const text::Rune r = text::decodeRune(name);
    const text::Rune k = text::decodeRune(key);
    if (!foldEqual(r.value, k.value)) return false;
    name.remove_prefix(r.size);
    key.remove_prefix(k.size);
  }
  return name.empty() && key.empty();
}

// Fills the fields of a flat record from the members of the top-level object.
class RecordSink {
 public:
  RecordSink(std::string_view record, std::span<const RecordField> fields) : record_(record), fields_(fields) {}

  void beginObject() {
    if (ignoring_) return;
    if (depth_ == 1) mismatch("object");
    ++depth_;
  }
  void beginArray() {
    if (ignoring_) return;
    if (depth_ == 0) return refuse("array");
    if (depth_ == 1) mismatch("array");
    ++depth_;
  }
  void endObject() { end(); }
  void endArray() { end(); }
  void key(std::string_view name) {
    if (ignoring_ || depth_ != 1) return;
    field_ = nullptr;
    for (const RecordField& field : fields_) {
      if (field.key == name) {
        field_ = &field;
        return;
      }
    }
    for (const RecordField& field : fields_) {
      if (equalFold(name, field.key)) {
        field_ = &field;
        return;
      }
    }
  }
  void string(std::string_view text) {
    if (ignoring_) return;
    if (depth_ == 0) return refuse("string");
    if (depth_ != 1 || field_ == nullptr) return;
    if (field_->kind == RecordField::Kind::Text) {
      field_->text->assign(text);
    } else {
      mismatch("string");
    }
  }
  void number(const Number& read) {
    const std::string_view number = read.text;
    if (ignoring_) return;
    if (depth_ == 0) return refuse("number");
    if (depth_ != 1 || field_ == nullptr) return;
    if (field_->kind == RecordField::Kind::Text) return mismatch("number");
    constexpr text::IntegerSyntax kWholeNumber{text::IntegerSyntax::Sign::MinusOnly, false};
    const Result<std::int64_t> value = text::parseInteger(number, kWholeNumber, std::numeric_limits<std::int64_t>::min(),
                                                          std::numeric_limits<std::int64_t>::max());
    if (!value) return mismatch("number " + std::string(number));
    *field_->number = value.value();
  }
  void boolean(bool) {
    if (ignoring_) return;
    if (depth_ == 0) return refuse("bool");
    if (depth_ == 1) mismatch("bool");
  }
  void null() {}  // leaves the field, or the whole record, unchanged

  Status result() {
    if (error_) return std::move(*error_);
    return {};
  }

 private:
  void refuse(std::string_view kind) {
    error_.emplace(ErrorKind::Syntax, "json: cannot unmarshal " + std::string(kind) + " into a record of type " + std::string(record_));
    ignoring_ = true;
  }

  void end() {
    if (!ignoring_) --depth_;
  }

  void mismatch(std::string_view kind) {
    if (error_ || field_ == nullptr) return;
    std::string message = "json: cannot unmarshal ";
    message += kind;
    message += " into field ";
    message += record_;
    message += '.';
    message += field_->key;
    message += field_->kind == RecordField::Kind::Text ? " of type string" : " of type int64";
    error_.emplace(ErrorKind::Syntax, std::move(message));
  }

  std::string_view record_;
  std::span<const RecordField> fields_;
  std::size_t depth_ = 0;
  const RecordField* field_ = nullptr;  // the field of the member being read
  bool ignoring_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<Event> decodeEvent(Reader& in) {
  ValueBuilder builder;
  EventSink<ValueBuilder> sink(builder);
  Parser<EventSink<ValueBuilder>> parser(in, sink);
  if (Status status = parser.run(); !status) return status.takeError();
  if (Status taken = sink.take(); !taken) return taken.takeError();
  return builder.take();
}

Status decodeEventText(Reader& in, std::string& out) {
  // The text of a large event is written in one pass: huge pages spare a fault every 4 KiB.
  memory::adviseHugePages(out.data() + out.size(), out.capacity() - out.size());
  TextBuilder builder(out);
  EventSink<TextBuilder> sink(builder);
  Parser<EventSink<TextBuilder>> parser(in, sink);
  Status status = parser.run();
  if (status) status = sink.take();
  builder.finish();
  return status;
}

Status decodeRecord(Reader& in, std::string_view recordName, std::span<const RecordField> fields) {
  RecordSink sink(recordName, fields);
  Parser<RecordSink> parser(in, sink);
  Status status = parser.run();
  if (!status) return status;
  return sink.result();
}

}  // namespace quillo::json
