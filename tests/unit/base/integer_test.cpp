/*
 * Checks the signed and the unsigned integer parser against tables of input text, accepted form,
 * bounds and expected outcome. Each test builds its rows in its own integer type and hands them to
 * one shared routine with a lambda that calls the parser, so both parsers are held to the same
 * checks. A row expects either a value or one of two error kinds, and the kind also fixes the
 * message that must come back. The short constants for outcomes, bounds and forms only keep the
 * rows readable; nothing carries over from one row to the next.
 */
#include "base/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace quillo;

namespace {

using text::IntegerSyntax;
using Sign = IntegerSyntax::Sign;

// No row expects a failure of kind Other, which leaves it free to mark success. A row that wanted
// Other as a real error would be taken for an accepted one.
const ErrorKind ok = ErrorKind::Other;  // accepted
const ErrorKind syntax = ErrorKind::Syntax;
const ErrorKind range = ErrorKind::OutOfRange;

// Both bounds are inclusive: with 0 and 255, the text 255 is accepted and 256 is out of range. In
// refused rows the value is not compared and is written as 0.
template <class Int>
struct Case {
  const char* text;
  IntegerSyntax syntax;
  Int min, max;
  ErrorKind kind;
  Int value;
};

// Every row through `parse`: the value when accepted, else the kind and its one text.
template <class Int, std::size_t N, class Parse>
void expectRows(const Case<Int> (&cases)[N], Parse parse) {
  for (const Case<Int>& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Int> parsed = parse(c.text, c.syntax, c.min, c.max);
    if (c.kind == ok) {
      // ASSERT returns from this function, so a row with the wrong outcome ends its table. It also
      // has to come before value(), which stops the process when asked of a failure.
      ASSERT_TRUE(parsed.ok()) << parsed.error().text;
      EXPECT_EQ(parsed.value(), c.value);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().kind, c.kind);
      EXPECT_EQ(parsed.error().text, c.kind == syntax ? "parse error" : "value out of range");
    }
  }
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr IntegerSyntax kOptions{Sign::Either, true};  // the form option values take
// The defaults take digits alone: the rows refuse a sign, a base prefix and an underscore, and 007
// is a decimal 7, whereas the option form reads 010 as octal 8.
constexpr IntegerSyntax kDecimal{};
constexpr IntegerSyntax kMinus{Sign::MinusOnly, false};

TEST(ParseInteger, FormsRangesAndFaults) {
  // The edges are where sign and range meet: 9223372036854775808 is one past kMax and refused, but
  // after a minus it is exactly kMin and accepted. Form is judged apart from bounds: under kMinus
  // with 0 to 10, -0 is 0, and -1 is out of range, not a syntax error.
  const Case<std::int64_t> cases[] = {
      // The option form: signs, base prefixes, underscores.
      {"0", kOptions, kMin, kMax, ok, 0},
      {"42", kOptions, kMin, kMax, ok, 42},
      {"+7", kOptions, kMin, kMax, ok, 7},
      {"-7", kOptions, kMin, kMax, ok, -7},
      {"010", kOptions, kMin, kMax, ok, 8},
      {"0o17", kOptions, kMin, kMax, ok, 15},
      {"0O17", kOptions, kMin, kMax, ok, 15},
      {"0x1F", kOptions, kMin, kMax, ok, 31},
      {"-0X10", kOptions, kMin, kMax, ok, -16},
      {"0b101", kOptions, kMin, kMax, ok, 5},
      {"1_000", kOptions, kMin, kMax, ok, 1000},
      {"0x_1f", kOptions, kMin, kMax, ok, 31},
      {"0_7", kOptions, kMin, kMax, ok, 7},
      {"9223372036854775807", kOptions, kMin, kMax, ok, kMax},
      {"-9223372036854775808", kOptions, kMin, kMax, ok, kMin},
      {"", kOptions, kMin, kMax, syntax, 0},
      {"-", kOptions, kMin, kMax, syntax, 0},
      {"+", kOptions, kMin, kMax, syntax, 0},
      {"08", kOptions, kMin, kMax, syntax, 0},
      {"0x", kOptions, kMin, kMax, syntax, 0},
      {"0b2", kOptions, kMin, kMax, syntax, 0},
      {"1__0", kOptions, kMin, kMax, syntax, 0},
      {"_1", kOptions, kMin, kMax, syntax, 0},
      {"1_", kOptions, kMin, kMax, syntax, 0},
      {" 1", kOptions, kMin, kMax, syntax, 0},
      {"1.5", kOptions, kMin, kMax, syntax, 0},
      {"\xd9\xa3", kOptions, kMin, kMax, syntax, 0},  // ARABIC-INDIC DIGIT THREE
      {"9223372036854775808", kOptions, kMin, kMax, range, 0},
      {"-9223372036854775809", kOptions, kMin, kMax, range, 0},
      {"0xffffffffffffffffff", kOptions, kMin, kMax, range, 0},
      // The first fault from the left decides.
      {"99999999999999999999x", kOptions, kMin, kMax, range, 0},
      {"1x99999999999999999999", kOptions, kMin, kMax, syntax, 0},
      // Decimal only: no sign, no prefix, a leading zero is a decimal zero.
      {"007", kDecimal, 0, kMax, ok, 7},
      {"+1", kDecimal, 0, kMax, syntax, 0},
      {"-1", kDecimal, 0, kMax, syntax, 0},
      {"0x1", kDecimal, 0, kMax, syntax, 0},
      {"1_0", kDecimal, 0, kMax, syntax, 0},
      {"255", kDecimal, 0, 255, ok, 255},
      {"256", kDecimal, 0, 255, range, 0},
      // A minus sign only.
      {"-12", kMinus, kMin, kMax, ok, -12},
      {"-0", kMinus, 0, 10, ok, 0},
      {"+12", kMinus, kMin, kMax, syntax, 0},
      {"-1", kMinus, 0, 10, range, 0},
      {"5", kMinus, 6, 10, range, 0},
  };
  expectRows(cases, [](auto&&... args) { return text::parseInteger(args...); });
}

// The unsigned reading: the same forms and faults, over the whole of [0, 2^64 - 1].
TEST(ParseUnsignedInteger, FormsRangesAndFaults) {
  constexpr std::uint64_t kUnsignedMax = std::numeric_limits<std::uint64_t>::max();
  // 9223372036854775808 is the first value a signed 64-bit reading could not hold. Under kOptions
  // a minus is good form, so -0 gives 0 and -1 is out of range; under kDecimal the same -1 is a
  // syntax error.
  const Case<std::uint64_t> cases[] = {
      {"0", kDecimal, 0, kUnsignedMax, ok, 0},
      {"007", kDecimal, 0, kUnsignedMax, ok, 7},
      {"9223372036854775808", kDecimal, 0, kUnsignedMax, ok, 9223372036854775808u},
      {"18446744073709551615", kDecimal, 0, kUnsignedMax, ok, kUnsignedMax},
      {"0xffffffffffffffff", kOptions, 0, kUnsignedMax, ok, kUnsignedMax},
      {"+5", kOptions, 0, kUnsignedMax, ok, 5},
      {"-0", kOptions, 0, kUnsignedMax, ok, 0},
      {"18446744073709551616", kDecimal, 0, kUnsignedMax, range, 0},
      {"0x10000000000000000", kOptions, 0, kUnsignedMax, range, 0},
      {"-1", kOptions, 0, kUnsignedMax, range, 0},
      {"0", kDecimal, 1, kUnsignedMax, range, 0},
      {"11", kDecimal, 1, 10, range, 0},
      {"", kDecimal, 0, kUnsignedMax, syntax, 0},
      {"-1", kDecimal, 0, kUnsignedMax, syntax, 0},
      {"+1", kDecimal, 0, kUnsignedMax, syntax, 0},
      {"0x1", kDecimal, 0, kUnsignedMax, syntax, 0},
      {"1 ", kDecimal, 0, kUnsignedMax, syntax, 0},
      // The first fault from the left decides.
      {"99999999999999999999x", kDecimal, 0, kUnsignedMax, range, 0},
      {"x99999999999999999999", kDecimal, 0, kUnsignedMax, syntax, 0},
  };
  expectRows(cases, [](auto&&... args) { return text::parseUnsignedInteger(args...); });
}

}  // namespace
