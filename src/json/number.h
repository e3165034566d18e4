#pragma once
// Doubles in their shortest decimal digits: the digits that read back as the same 64-bit
// value, placed in plain or exponent notation. The writer and the logger differ only in
// where they switch to the exponent and how they write it.

#include <cstdint>
#include <string>

namespace quillo::json {

// The decimal digits of a whole number, with "-" when it is negative.
void appendInteger(std::string& out, std::int64_t value);

struct Decimal {
  char digits[24];  // the significant digits, no leading or trailing zeros (0 is "0")
  int count;        // how many of them
  int exponent;     // the decimal exponent of the first digit: 1.5 is 0, 150 is 2, 0.015 is -2
  bool negative;
};

// The shortest digits of a finite double; zero has the single digit 0 and exponent 0.
Decimal shortestDecimal(double value);

// The digits placed around the decimal point, padded with zeros, without a point when the
// value is whole: 1500, 1.5, 0.0015, -0.
void appendPlain(std::string& out, const Decimal& decimal);

// First digit, "." and the other digits if any, "e", the exponent's sign and at least
// `exponentDigits` digits of it: 1.5e-7 and 1e+21 with 1, 1e+06 with 2.
void appendExponent(std::string& out, const Decimal& decimal, int exponentDigits);

}  // namespace quillo::json
