#pragma once
// The one integer reader: every whole-number text of the tool (option values, event fields,
// JSON record numbers, cookie attributes and dates, addresses) goes through it. A caller
// chooses the form it accepts and the range, and words its own error texts from the kind.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quillo::text {

struct IntegerSyntax {
  enum class Sign { None, MinusOnly, Either };
  Sign sign = Sign::None;  // which leading sign may stand before the digits
  // 0x/0X, 0o/0O and 0b/0B prefixes, a lone leading 0 for octal, and single underscores
  // between digits (a prefix counting as a digit). Without it: decimal digits only.
  bool basePrefixes = false;
};

// The whole of `text` as an integer from `min` to `max`. The first fault from the left
// decides, as one reading digit by digit meets it: a byte outside the form is an error of
// kind Syntax, a magnitude passing 2^64 - 1 one of kind OutOfRange; a value in the form but
// outside [min, max] is OutOfRange too. The error texts are "parse error" and
// "value out of range".
Result<std::int64_t> parseInteger(std::string_view text, IntegerSyntax syntax, std::int64_t min, std::int64_t max);

// The same reading, for a count that may take the whole of [0, 2^64 - 1]: a value outside
// [min, max], a minus sign before anything but zero included, is OutOfRange.
Result<std::uint64_t> parseUnsignedInteger(std::string_view text, IntegerSyntax syntax, std::uint64_t min,
                                           std::uint64_t max);

}  // namespace quillo::text
