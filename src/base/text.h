#pragma once
// Text helpers shared by the option errors, the log quoting, the JSON reader's messages and the
// protocol code: the ASCII character classes every parser here uses, without any locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::text {

constexpr char32_t kInvalidRune = 0xFFFD;

struct Rune {
  char32_t value;    // kInvalidRune for a byte that starts no valid UTF-8 sequence
  std::size_t size;  // bytes consumed: 1 for an invalid byte
};

// Decodes the UTF-8 sequence at the start of `s` (which must not be empty), strictly:
// overlong forms, surrogates and values above U+10FFFF are invalid, one byte at a time.
Rune decodeRune(std::string_view s);

void appendUtf8(std::string& out, char32_t rune);

// ASCII letter case, as protocol names (header fields, schemes, hosts) compare.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLowered(std::string_view s);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// A message from the C library ("Connection refused") as error texts show it: first letter
// in lower case.
void lowerFirstLetter(std::string& s);

// ASCII character classes. They take an int so that a reader's "no more input" (-1) and a
// byte above 0x7F (negative as a char) both fall outside every class.
constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hexValue(int c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(int c) { return hexValue(c) >= 0; }
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The characters of an HTTP token (method names, header field names, cookie names): letters,
// digits and !#$%&'*+-.^_`|~.
bool isTokenChar(int c);
// One or more token characters.
bool isToken(std::string_view s);

// `s` without the bytes of `blanks` at either end; by default blanks and tabs, the optional
// white space around HTTP field values and list items.
std::string_view trimBlanks(std::string_view s, std::string_view blanks = " \t");

// Whether every byte of `s` is part of a valid UTF-8 sequence.
bool isValidUtf8(std::string_view s);
// The text with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t rune);

// Appends one rune in double-quote-literal escaping (no surrounding quotes):
// \a \b \f \n \r \t \v, \xNN for other control characters and DEL, \uNNNN or \UNNNNNNNN
// for other non-printable runes; `quote` and backslash get a backslash.
void appendEscapedRune(std::string& out, char32_t rune, char quote);

// The system's text for an errno value, as error texts show it: "connection refused",
// "permission denied", "bad file descriptor" (the C library's text, first letter lower case).
std::string systemErrorText(int errorNumber);

// A file's permission bits as ls and chmod write them, four octal digits: "0755", "1777".
std::string octalMode(unsigned mode);

// The text in double quotes with backslash escapes; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

}  // namespace quillo::text
