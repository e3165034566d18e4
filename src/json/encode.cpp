#include "json/encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/huge_pages.h"
#include "base/text.h"
#include "json/number.h"
#include "json/output.h"
#include "json/scan.h"
#include "json/walk.h"

namespace quillo::json {
namespace detail {

void Output::append(const char* bytes, std::size_t n) {
  if (text_.capacity() - text_.size() < n) {
    // The larger text is advised before what is written so far moves into it, so that the move
    // fills huge pages too.
    std::string larger;
    larger.reserve(std::max(text_.capacity() * 2, text_.size() + n));
    memory::adviseHugePages(larger.data(), larger.capacity());
    larger.append(text_);
    text_.swap(larger);
  }
  text_.append(bytes, n);
}

constexpr std::size_t kShortText = 32;

// `text` as a JSON string, as appendString describes it. Runs that need no escape go out in one
// piece; valid UTF-8 stays in the run.
void writeString(Output& out, std::string_view text) {
  if (text.size() <= kShortText) {
    // Short texts, most names and values, are checked and copied in one pass; from a byte that
    // needs an escape on, the rest goes the long way.
    char* const at = out.room(text.size() + 2);
    char* p = at;
    *p++ = '"';
    std::size_t i = 0;
    for (; i < text.size() && scan::kWrittenAsIs[static_cast<unsigned char>(text[i])]; ++i) *p++ = text[i];
    if (i == text.size()) *p++ = '"';
    out.commit(p);
    if (i == text.size()) return;
    text.remove_prefix(i);
  } else {
    out.put('"');
  }
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // the start of the bytes that go out as they are
  const char* p = run;
  const auto flushRun = [&] { out.put(std::string_view(run, static_cast<std::size_t>(p - run))); };
  for (;;) {
    p += scan::writeRun(p, static_cast<std::size_t>(end - p));
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      // Valid UTF-8 other than U+2028 and U+2029 stays in the run.
      const text::Rune rune = text::decodeRune({p, static_cast<std::size_t>(end - p)});
      const bool invalid = rune.value == text::kInvalidRune && rune.size == 1;
      if (!invalid && rune.value != 0x2028 && rune.value != 0x2029) {
        p += rune.size;
        continue;
      }
      flushRun();
      out.put(invalid ? "\\ufffd" : rune.value == 0x2028 ? "\\u2028" : "\\u2029");
      p += rune.size;
      run = p;
      continue;
    }
    flushRun();
    switch (b) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {  // other control bytes, and < > &
        const char escaped[] = {'\\', 'u', '0', '0', text::kLowerHexDigits[b >> 4], text::kLowerHexDigits[b & 0xF]};
        out.put(std::string_view(escaped, sizeof escaped));
      }
    }
    run = ++p;
  }
  flushRun();
  out.put('"');
}

void writeInteger(Output& out, std::int64_t value) {
  char* const at = out.room(24);
  out.commit(std::to_chars(at, at + 24, value).ptr);
}

// A finite double as appendDouble describes it.
void writeDouble(Output& out, double value) {
  if (value == 0) {
    out.put(std::signbit(value) ? "-0" : "0");
    return;
  }
  // A whole number below 2^53 is its own shortest digits (no other number with fewer digits
  // reads back as it), so ids and counts skip the search for them.
  const double magnitude = std::fabs(value);
  if (magnitude < 0x1p53 && value == std::trunc(value)) {
    writeInteger(out, static_cast<std::int64_t>(value));
    return;
  }
  const bool plain = magnitude >= 1e-6 && magnitude < 1e21;
  if (plain && magnitude < 0x1p53) {
    // The library's shortest form keeps the same digits and is plain when that is no longer
    // than the exponent form: then it is the text wanted as it stands. (From 2^53 on, a whole
    // number's plain form may be its exact digits instead, which are no longer.)
    char* const at = out.room(32);
    char* const end = std::to_chars(at, at + 32, value).ptr;
    if (std::memchr(at, 'e', static_cast<std::size_t>(end - at)) == nullptr) {
      out.commit(end);
      return;
    }
  }
  const Decimal decimal = shortestDecimal(value);
  if (plain) {
    appendPlain(out.text(), decimal);
  } else {
    appendExponent(out.text(), decimal, 1);
  }
}

}  // namespace detail

namespace {

constexpr ErrorCodes<Fault> kFaults("json");

}  // namespace

Error error(Fault fault, std::string text) { return kFaults.make(ErrorKind::Other, fault, std::move(text)); }

std::optional<Fault> faultOf(const Error& failure) { return kFaults.of(failure); }

namespace {

using detail::Output;
using detail::writeDouble;
using detail::writeInteger;
using detail::writeString;

Status checkFinite(double value) {
  if (std::isnan(value)) return error(Fault::Unencodable, "json: unsupported value: NaN");
  if (std::isinf(value)) {
    return error(Fault::Unencodable, value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  return {};
}

// Writes each value as the walk meets it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool scalar(const Value& value) {
    switch (value.kind()) {
      case Kind::Null:
        out_.put("null");
        return true;
      case Kind::Bool:
        out_.put(value.asBool() ? "true" : "false");
        return true;
      case Kind::Int:
        writeInteger(out_, value.asInt());
        return true;
      case Kind::Double: {
        const double number = value.asDouble();
        status_ = checkFinite(number);
        if (!status_) return false;
        writeDouble(out_, number);
        return true;
      }
      default:
        writeString(out_, value.asString());
        return true;
    }
  }
  void beginList(const List&) { out_.put('['); }
  void element(std::size_t index) {
    if (index > 0) out_.put(',');
  }
  void endList(const List&) { out_.put(']'); }
  void beginMap(const Map&) { out_.put('{'); }
  void member(const Key& key, std::size_t index) {
    if (index > 0) out_.put(',');
    writeString(out_, key);
    out_.put(':');
  }
  void endMap(const Map&) { out_.put('}'); }

  // Everything written so far is in the text.
  void finish() { out_.text(); }

  // Why the walk stopped.
  Error takeError() {
    finish();
    return status_.takeError();
  }

 private:
  Output out_;
  Status status_;
};

}  // namespace

void appendString(std::string& out, std::string_view text) {
  Output output(out);
  writeString(output, text);
  output.text();
}

void appendDouble(std::string& out, double value) {
  Output output(out);
  writeDouble(output, value);
  output.text();
}

namespace {

// An upper estimate of the text's length, with each text counted without escapes: the text
// is then written into one allocation, whose unused end is never touched.
class SizeEstimate {
 public:
  bool scalar(const Value& value) {
    switch (value.kind()) {
      case Kind::String: size_ += value.asString().size() + 2; break;
      default: size_ += 24;  // the longest number
    }
    return true;
  }
  void beginList(const List&) { size_ += 2; }
  void element(std::size_t) { ++size_; }
  void endList(const List&) {}
  void beginMap(const Map&) { size_ += 2; }
  void member(const Key& key, std::size_t) { size_ += key.size() + 4; }
  void endMap(const Map&) {}

  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes like Writer and frees each part once it is written. The blocks of a large event
// live in chunks that go back to the system as soon as the writer has passed all of theirs,
// so that the event shrinks while its text grows.
class ReleasingWriter {
 public:
  explicit ReleasingWriter(std::string& out) : writer_(out) {}

  bool scalar(Value& value) {
    if (!writer_.scalar(value)) return false;
    return release_.scalar(value);
  }
  void beginList(List& list) { writer_.beginList(list); }
  void element(std::size_t index) { writer_.element(index); }
  void endList(List& list) {
    writer_.endList(list);
    release_.endList(list);
  }
  void beginMap(Map& map) { writer_.beginMap(map); }
  void member(Key& key, std::size_t index) {
    writer_.member(key, index);
    release_.member(key, index);
  }
  void endMap(Map& map) {
    writer_.endMap(map);
    release_.endMap(map);
  }

  void finish() { writer_.finish(); }
  Error takeError() { return writer_.takeError(); }

 private:
  Writer writer_;
  TakeApart release_;
};

}  // namespace

Status encodeReleasing(std::string& out, Event&& event) {
  if (!event) {
    out += "null";
    return {};
  }
  SizeEstimate estimate;
  walk(*event, estimate);
  out.reserve(out.size() + estimate.size());
  // The text of a large event is written in one pass: huge pages spare a fault every 4 KiB.
  memory::adviseHugePages(out.data() + out.size(), out.capacity() - out.size());
  ReleasingWriter writer(out);
  const bool written = Walker<Value, ReleasingWriter>(writer).walk(*event);
  event.reset();
  if (!written) return writer.takeError();
  writer.finish();
  return {};
}

Result<std::string> encode(const Value& value) {
  std::string out;
  Writer writer(out);
  if (!walk(value, writer)) return writer.takeError();
  writer.finish();
  return out;
}

Result<std::string> encode(const Event& event) {
  if (!event) return std::string("null");
  std::string out;
  Writer writer(out);
  if (!walk(*event, writer)) return writer.takeError();
  writer.finish();
  return out;
}

}  // namespace quillo::json
