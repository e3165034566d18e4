// The JSON writer as it stood before it scanned texts in bulk, a byte at a time through a
// table: kept only as the reference that json_scan_differential_test compares the writer with.
// Not built into the tool. Apart from this comment, the namespace, the includes, one call
// qualified with it and the maker of its errors, it is the writer of that time unchanged; do
// not improve it.

#include "reference/reference.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/huge_pages.h"
#include "base/text.h"
#include "json/encode.h"
#include "json/number.h"
#include "json/walk.h"

namespace quillo::json::reference {
namespace {

// Bytes below 0x80 that are written as they are.
constexpr bool isPlainAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

constexpr auto kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<std::size_t>(b)] = isPlainAscii(static_cast<unsigned char>(b));
  return table;
}();

bool plainAscii(unsigned char b) { return kPlainAscii[b]; }

Status checkFinite(double value) {
  if (std::isnan(value)) return json::error(json::Fault::Unencodable, "json: unsupported value: NaN");
  if (std::isinf(value)) return json::error(json::Fault::Unencodable, value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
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
    reference::appendString(out_, key);  // qualified: the Key would find json::appendString too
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
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plainAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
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
      ++i;
      continue;
    }
    const text::Rune rune = text::decodeRune(text.substr(i));
    if (rune.value == text::kInvalidRune && rune.size == 1) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028 || rune.value == 0x2029) {
      out += rune.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.data() + i, rune.size);
    }
    i += rune.size;
  }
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

}  // namespace quillo::json::reference
