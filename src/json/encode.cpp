#include "json/encode.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
constexpr bool plainAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

std::optional<Error> checkFinite(double value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value)) return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return std::nullopt;
}

// Writes values without recursion: nested lists and maps are walked with a stack of their own,
// so the depth of a value costs no native stack.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  std::optional<Error> write(const Value& root) {
    if (auto error = open(root)) return error;
    return drain();
  }

  std::optional<Error> write(const Map& root) {
    openMap(root);
    return drain();
  }

 private:
  struct Frame {
    const List* list;  // the list being written, or null for a map
    std::size_t index;
    const Map* map;
    Map::const_iterator member;
  };

  // Writes the rest of every open container, innermost first.
  std::optional<Error> drain() {
    while (!stack_.empty()) {
      Frame& frame = stack_.back();  // not used after open(), which may grow the stack
      if (frame.list != nullptr) {
        if (frame.index == frame.list->size()) {
          out_ += ']';
          stack_.pop_back();
          continue;
        }
        if (frame.index > 0) out_ += ',';
        const Value& element = (*frame.list)[frame.index++];
        if (auto error = open(element)) return error;
      } else {
        if (frame.member == frame.map->end()) {
          out_ += '}';
          stack_.pop_back();
          continue;
        }
        if (frame.member != frame.map->begin()) out_ += ',';
        const auto& [name, member] = *frame.member++;
        appendString(out_, name);
        out_ += ':';
        if (auto error = open(member)) return error;
      }
    }
    return std::nullopt;
  }

  void openMap(const Map& map) {
    out_ += '{';
    stack_.push_back({nullptr, 0, &map, map.begin()});
  }

  // Writes a scalar whole, or the opening bracket of a container and remembers it.
  std::optional<Error> open(const Value& value) {
    switch (value.data.index()) {
      case 0:
        out_ += "null";
        return std::nullopt;
      case 1:
        out_ += std::get<bool>(value.data) ? "true" : "false";
        return std::nullopt;
      case 2: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(value.data)).ptr;
        out_.append(digits, end);
        return std::nullopt;
      }
      case 3: {
        const double number = std::get<double>(value.data);
        if (auto error = checkFinite(number)) return error;
        appendDouble(out_, number);
        return std::nullopt;
      }
      case 4:
        appendString(out_, std::get<std::string>(value.data));
        return std::nullopt;
      case 5: {
        const List& list = std::get<List>(value.data);
        out_ += '[';
        stack_.push_back({&list, 0, nullptr, {}});
        return std::nullopt;
      }
      default:
        openMap(std::get<Map>(value.data));
        return std::nullopt;
    }
  }

  std::string& out_;
  std::vector<Frame> stack_;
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
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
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
  // The shortest digits that read back as the same double, and the decimal exponent of the first.
  char buffer[40];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  if (scientific[0] == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  digits += scientific[0];
  if (e > 1) digits.append(scientific.substr(2, e - 2));  // skip the point
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);

  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out += digits;
    out.append(integerDigits - digits.size(), '0');
    return;
  }
  out.append(digits, 0, integerDigits);
  out += '.';
  out.append(digits, integerDigits);
}

Result<std::string> encode(const Value& value) {
  std::string out;
  Writer writer(out);
  if (auto error = writer.write(value)) return std::move(*error);
  return out;
}

Result<std::string> encode(const Event& event) {
  if (!event) return std::string("null");
  std::string out;
  Writer writer(out);
  if (auto error = writer.write(*event)) return std::move(*error);
  return out;
}

}  // namespace json
