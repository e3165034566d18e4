#include "base/integer.h"

#include <limits>

#include "base/text.h"

namespace quillo::text {
namespace {

Error syntaxError() { return Error(ErrorKind::Syntax, "parse error"); }
Error rangeError() { return Error(ErrorKind::OutOfRange, "value out of range"); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c) || (hex && asciiLower(c) >= 'a' && asciiLower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The base a prefix names, the prefix taken off `s`; 10 without one.
unsigned takeBasePrefix(std::string_view& s) {
  if (s.empty() || s[0] != '0') return 10;
  if (s.size() >= 3) {
    const char letter = asciiLower(s[1]);
    const unsigned base = letter == 'b' ? 2 : letter == 'o' ? 8 : letter == 'x' ? 16 : 0;
    if (base != 0) {
      s.remove_prefix(2);
      return base;
    }
  }
  s.remove_prefix(1);
  return 8;
}

// A sign and a magnitude read from the whole of a text, before any range is applied.
struct Magnitude {
  bool negative = false;
  std::uint64_t value = 0;
};

// Reads `text` in the form `syntax` describes: a byte outside the form is a Syntax error, a
// magnitude passing 2^64 - 1 an OutOfRange one, whichever comes first from the left.
Result<Magnitude> readMagnitude(std::string_view text, IntegerSyntax syntax) {
  std::string_view s = text;
  Magnitude read;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool allowed = syntax.sign == IntegerSyntax::Sign::Either ||
                         (syntax.sign == IntegerSyntax::Sign::MinusOnly && s[0] == '-');
    if (!allowed) return syntaxError();
    read.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError();
  const unsigned base = syntax.basePrefixes ? takeBasePrefix(s) : 10;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool underscores = false;
  for (const char c : s) {
    unsigned digit;
    if (c == '_' && syntax.basePrefixes) {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
      digit = static_cast<unsigned>(asciiLower(c) - 'a' + 10);
    } else {
      return syntaxError();
    }
    if (digit >= base) return syntaxError();
    if (read.value > (kMax - digit) / base) return rangeError();
    read.value = read.value * base + digit;
  }
  if (underscores && !underscoresWellPlaced(text)) return syntaxError();
  return read;
}

}  // namespace

Result<std::int64_t> parseInteger(std::string_view text, IntegerSyntax syntax, std::int64_t min, std::int64_t max) {
  const Result<Magnitude> read = readMagnitude(text, syntax);
  if (!read) return read.error();
  const std::uint64_t magnitude = read->value;

  // Compared as magnitudes, so that neither end of the int64 range overflows.
  std::int64_t value = 0;
  if (read->negative && magnitude != 0) {
    if (min >= 0 || magnitude > std::uint64_t{0} - static_cast<std::uint64_t>(min)) return rangeError();
    value = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);  // modular, as C++20 defines it
  } else {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return rangeError();
    value = static_cast<std::int64_t>(magnitude);
  }
  if (value < min || value > max) return rangeError();
  return value;
}

Result<std::uint64_t> parseUnsignedInteger(std::string_view text, IntegerSyntax syntax, std::uint64_t min,
                                           std::uint64_t max) {
  const Result<Magnitude> read = readMagnitude(text, syntax);
  if (!read) return read.error();
  const std::uint64_t value = read->value;
  if ((read->negative && value != 0) || value < min || value > max) return rangeError();
  return value;
}

}  // namespace quillo::text
