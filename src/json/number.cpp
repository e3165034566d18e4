/*
 * Formats integers and doubles as decimal text appended to a caller's string. A double first goes
 * through shortestDecimal, which splits it into digits, exponent and sign; the caller then hands
 * that Decimal to the plain or the exponent layout. Choosing the notation is left to the caller,
 * and no state is kept between calls.
 */
#include "json/number.h"

#include <charconv>

namespace quillo::json {

void appendInteger(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not looked at.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

Decimal shortestDecimal(double value) {
  char buffer[40];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  // -d.ddde±XX
  Decimal decimal{};
  const char* p = buffer;
  decimal.negative = *p == '-';
  if (decimal.negative) ++p;
  // -1.5e-07 leaves the digits "15", count 2 and exponent -7. An infinity or NaN has no 'e' to
  // stop at, so the value must be finite.
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.count++] = *p;
  }
  ++p;  // the 'e'
  // from_chars does not accept a leading '+', so the sign is taken off by hand.
  const bool negativeExponent = *p == '-';
  ++p;  // its sign
  int exponent = 0;
  std::from_chars(p, end, exponent);
  decimal.exponent = negativeExponent ? -exponent : exponent;
  return decimal;
}

void appendPlain(std::string& out, const Decimal& decimal) {
  if (decimal.negative) out += '-';
  const int point = decimal.exponent + 1;  // digits before the decimal point
  // 0.0015 has digits "15" and exponent -3, so point is -2: "0.", two zeros, then "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(decimal.digits, static_cast<std::size_t>(decimal.count));
  } else if (point >= decimal.count) {
    out.append(decimal.digits, static_cast<std::size_t>(decimal.count));
    // 1500 has digits "15" and point 4, so two zeros follow.
    out.append(static_cast<std::size_t>(point - decimal.count), '0');
  } else {
    out.append(decimal.digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(decimal.digits + point, static_cast<std::size_t>(decimal.count - point));
  }
}

void appendExponent(std::string& out, const Decimal& decimal, int exponentDigits) {
  if (decimal.negative) out += '-';
  out += decimal.digits[0];
  if (decimal.count > 1) {
    out += '.';
    out.append(decimal.digits + 1, static_cast<std::size_t>(decimal.count - 1));
  }
  out += decimal.exponent < 0 ? "e-" : "e+";
  char buffer[8];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, decimal.exponent < 0 ? -decimal.exponent : decimal.exponent).ptr;
  const auto written = static_cast<int>(end - buffer);
  // Exponent 6 with exponentDigits 2 gets one zero and becomes "06"; longer exponents are written
  // whole.
  if (written < exponentDigits) out.append(static_cast<std::size_t>(exponentDigits - written), '0');
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace quillo::json
