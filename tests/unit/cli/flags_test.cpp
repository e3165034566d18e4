/*
 * Checks integer flags by parsing one -n=text argument for each row of a table, then comparing
 * either the number stored through the registered pointer or the complete error message.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillo;

namespace {

using cli::FlagSet;

TEST(Flags, IntegerSyntax) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
    // The end of the expected message. It is null in accepted rows, which must not reach the
    // comparison that appends it, since a null pointer cannot be added to a string.
    const char* reason;
  };
  // A leading zero means octal, so 010 is 8 and 08 is a parse error; -0X10 is -16.
  const Case cases[] = {
      {"0", true, 0, nullptr},
      {"42", true, 42, nullptr},
      {"+7", true, 7, nullptr},
      {"-7", true, -7, nullptr},
      {"010", true, 8, nullptr},
      {"0o17", true, 15, nullptr},
      {"0O17", true, 15, nullptr},
      {"0x1F", true, 31, nullptr},
      {"-0X10", true, -16, nullptr},
      {"0b101", true, 5, nullptr},
      {"1_000", true, 1000, nullptr},
      {"0x_1f", true, 31, nullptr},
      {"0_7", true, 7, nullptr},
      {"9223372036854775807", true, INT64_MAX, nullptr},
      {"-9223372036854775808", true, INT64_MIN, nullptr},
      {"", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"+", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"0b2", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1.5", false, 0, "parse error"},
      {"٣", false, 0, "parse error"},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"0xffffffffffffffffff", false, 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t value = 0;
    FlagSet flags;
    flags.integer("n", &value, "a number");
    // Joining name and value with = keeps an empty text or one that starts with a minus, such as
    // -7, as the flag's value and not an argument of its own.
    const FlagSet::ParseResult parsed = flags.parse({std::string("-n=") + c.text});
    EXPECT_EQ(parsed.outcome == FlagSet::Outcome::Parsed, c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(parsed.error, "invalid value \"" + std::string(c.text) + "\" for flag -n: " + c.reason);
    }
  }
}

}  // namespace
