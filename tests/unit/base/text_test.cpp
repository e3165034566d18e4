/*
 * Checks character classes, trimming and lower-casing of the first letter. The class tests work
 * out the expected answer for a whole range of byte values and compare it with the function's; the
 * others use small tables of input and output.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

using namespace quillo;

namespace {

TEST(TextClasses, TokenCharactersAreLettersDigitsAndFifteenMarks) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  // Covers a byte both ways it can arrive: -128 to -1 from a signed char, 128 to 255 from an
  // unsigned one.
  for (int c = -128; c < 256; ++c) {
    const bool expected = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          (c > 0 && c < 128 && marks.find(static_cast<char>(c)) != std::string_view::npos);
    EXPECT_EQ(text::isTokenChar(c), expected) << "byte " << c;
  }
  EXPECT_TRUE(text::isToken("X-Request-Id"));
  // The view with a NUL is given its length; from the literal alone it would end at the NUL and be
  // the valid token "a".
  for (std::string_view notToken : std::initializer_list<std::string_view>{"", "a b", "a:b", "caf\xc3\xa9", std::string_view("a\0b", 3), "(x)"}) {
    EXPECT_FALSE(text::isToken(notToken)) << notToken;
  }
}

TEST(TextClasses, HexValuesOfBothCasesAndNothingElse) {
  for (int c = -1; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(text::hexValue(c), expected) << "byte " << c;
    EXPECT_EQ(text::isHexDigit(c), expected >= 0) << "byte " << c;
  }
  // Without their top bit these bytes would pass: e6 becomes 66 ('f'), b9 becomes 39 ('9') and c1
  // becomes 41 ('A').
  EXPECT_EQ(text::hexValue(static_cast<char>('\xe6')), -1);  // a high byte as a signed char
  EXPECT_FALSE(text::isDigit(static_cast<char>('\xb9')));
  EXPECT_FALSE(text::isLetter(static_cast<char>('\xc1')));
}

TEST(TextTrim, BlanksAtEitherEndOnly) {
  struct Case {
    std::string_view in, blanks, out;
  } cases[] = {
      {" \t a b \t ", " \t", "a b"},
      {"   ", " \t", ""},
      {"", " \t", ""},
      {"\r\n v \n", " \t", "\r\n v \n"},
      {"\r\n v \n", " \t\r\n", "v"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trimBlanks(c.in, c.blanks), c.out) << c.in;
  EXPECT_EQ(text::trimBlanks("\t x\t"), "x");
}

TEST(TextCase, FirstLetterOfAMessageInLowerCase) {
  // auto copies each pair, which the in-place change below needs, as the list's elements are
  // const.
  for (auto [in, out] : {std::pair<std::string, std::string>{"Connection refused", "connection refused"},
                         {"already lower", "already lower"},
                         {"", ""},
                         {"%s", "%s"}}) {
    text::lowerFirstLetter(in);
    EXPECT_EQ(in, out);
  }
}

}  // namespace
