#include "json/encode.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/huge_pages.h"
#include "base/text.h"
#include "json/number.h"
#include "json/scan.h"
#include "json/walk.h"

namespace quillo::json {
namespace {

Status checkFinite(double value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value)) return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return {};
}

// Writes each value as the walk meets it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool scalar(const Value& value) {
    switch (value.kind()) {
      case Kind::Null:
        out_ += "null";
        return true;
      case Kind::Bool:
        out_ += value.asBool() ? "true" : "false";
        return true;
      case Kind::Int:
        appendInteger(out_, value.asInt());
        return true;
      case Kind::Double: {
        const double number = value.asDouble();
        status_ = checkFinite(number);
        if (!status_) return false;
        appendDouble(out_, number);
        return true;
      }
      default:
        appendString(out_, value.asString());
        return true;
    }
  }
  void beginList(const List&) { out_ += '['; }
  void element(std::size_t index) {
    if (index > 0) out_ += ',';
  }
  void endList(const List&) { out_ += ']'; }
  void beginMap(const Map&) { out_ += '{'; }
  void member(const Key& key, std::size_t index) {
    if (index > 0) out_ += ',';
    appendString(out_, key);
    out_ += ':';
  }
  void endMap(const Map&) { out_ += '}'; }

  // Why the walk stopped.
  Error takeError() { return status_.takeError(); }

 private:
  std::string& out_;
  Status status_;
};

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // the start of the bytes that go out as they are
  const char* p = run;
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
      out.append(run, static_cast<std::size_t>(p - run));
      out += invalid ? "\\ufffd" : rune.value == 0x2028 ? "\\u2028" : "\\u2029";
      p += rune.size;
      run = p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // other control bytes, and < > &
        out += "\\u00";
        out += text::kLowerHexDigits[b >> 4];
        out += text::kLowerHexDigits[b & 0xF];
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(p - run));
  out += '"';
}

void appendDouble(std::string& out, double value) {
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // A whole number below 2^53 is its own shortest digits (no other number with fewer digits
  // reads back as it), so ids and counts skip the search for them.
  if (std::fabs(value) < 0x1p53 && value == std::trunc(value)) {
    appendInteger(out, static_cast<std::int64_t>(value));
    return;
  }
  const Decimal decimal = shortestDecimal(value);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    appendExponent(out, decimal, 1);
  } else {
    appendPlain(out, decimal);
  }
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
  return {};
}

Result<std::string> encode(const Value& value) {
  std::string out;
  Writer writer(out);
  if (!walk(value, writer)) return writer.takeError();
  return out;
}

Result<std::string> encode(const Event& event) {
  if (!event) return std::string("null");
  std::string out;
  Writer writer(out);
  if (!walk(*event, writer)) return writer.takeError();
  return out;
}

}  // namespace quillo::json
