#include "cli/event_args.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/integer.h"
#include "base/text.h"

namespace quillo::cli {
namespace {

bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), text::isDigit); }

// The digits as a base-10 int64; a value beyond the range is the largest int64.
std::int64_t toInt64(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Result<std::int64_t> value = text::parseInteger(digits, text::IntegerSyntax{}, 0, kMax);
  return value.ok() ? value.value() : kMax;  // digitCheck has passed: only the range can fail
}

// A text accepted by floatCheck as the nearest double: too large gives an infinity and too
// close to zero gives zero, both with the text's sign.
double toDouble(std::string_view number) {
  const bool negative = number[0] == '-';
  if (number[0] == '+' || number[0] == '-') number.remove_prefix(1);
  double value = 0;
  const std::errc ec = std::from_chars(number.data(), number.data() + number.size(), value).ec;
  if (ec == std::errc::result_out_of_range) {
    // With no exponent in the text, only a non-zero integer part can make it too large.
    const std::string_view integer = number.substr(0, number.find('.'));
    const bool large = integer.find_first_not_of('0') != std::string_view::npos;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

bool digitCheck(std::string_view value) { return !value.empty() && allDigits(value); }

bool floatCheck(std::string_view value) {
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) value.remove_prefix(1);
  const std::size_t point = value.find('.');
  if (point != std::string_view::npos) {
    if (!allDigits(value.substr(0, point))) return false;
    value.remove_prefix(point + 1);
  }
  return digitCheck(value);
}

void addEventArgs(json::Map& event, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    const std::size_t equals = arg.find('=');
    if (equals == std::string::npos || arg.find('=', equals + 1) != std::string::npos) continue;
    std::string key = arg.substr(0, equals);
    const std::string_view value = std::string_view(arg).substr(equals + 1);
    if (value.empty()) continue;
    if (digitCheck(value)) {
      event.insert_or_assign(std::move(key), json::Value(toInt64(value)));
    } else if (floatCheck(value)) {
      event.insert_or_assign(std::move(key), json::Value(toDouble(value)));
    } else {
      event.insert_or_assign(std::move(key), json::Value(std::string(value)));
    }
  }
}

}  // namespace quillo::cli
