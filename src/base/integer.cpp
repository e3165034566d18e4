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

}  // namespace

Result<std::int64_t> parseInteger(std::string_view text, IntegerSyntax syntax, std::int64_t min, std::int64_t max) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool allowed = syntax.sign == IntegerSyntax::Sign::Either ||
                         (syntax.sign == IntegerSyntax::Sign::MinusOnly && s[0] == '-');
    if (!allowed) return syntaxError();
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError();
  const unsigned base = syntax.basePrefixes ? takeBasePrefix(s) : 10;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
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
    if (magnitude > (kMax - digit) / base) return rangeError();
    magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresWellPlaced(text)) return syntaxError();

  // Compared as magnitudes, so that neither end of the int64 range overflows.
  std::int64_t value = 0;
  if (negative && magnitude != 0) {
    if (min >= 0 || magnitude > std::uint64_t{0} - static_cast<std::uint64_t>(min)) return rangeError();
    value = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);  // modular, as C++20 defines it
  } else {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return rangeError();
    value = static_cast<std::int64_t>(magnitude);
  }
  if (value < min || value > max) return rangeError();
  return value;
}

}  // namespace quillo::text
