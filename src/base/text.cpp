/*
 * Decodes, checks, repairs and escapes UTF-8, and compares and classifies ASCII without a locale.
 * The UTF-8 side rests on decodeRune: isValidUtf8, repairedUtf8 and quote walk a text by dropping
 * the bytes it reports as consumed, at least one each time, so their loops end. They tell a bad
 * byte from a genuine U+FFFD by that size, 1 against 3. For quote, decoded runes go on to
 * appendEscapedRune, which consults isPrintable before it picks an escape.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quillo::text {
namespace {

struct Range {
  char32_t first, last;
};

// The ranges must be in ascending order and must not overlap, because isPrintable searches them by
// halving.
constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

// Writes exactly `digits` digits, highest first, with leading zeros; bits above them are dropped.
// For 0x1B and 2 digits the shifts are 4 and 0, giving "1b".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHexDigits[(value >> shift) & 0xF];
}

}  // namespace

// A failure at any point consumes only the first byte, so the caller resumes at the next one,
// which may itself start a valid sequence.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, value = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which has a shorter
    // form; 0xF0 with a second byte below 0x90 is the same case for values under 0x10000.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    // 0xF4 0x8F is the start of the last valid block; a second byte of 0x90 would already give
    // 0x110000.
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kInvalidRune, 1};
  }
  if (s.size() < size) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {kInvalidRune, 1};
    // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, size};
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

void lowerFirstLetter(std::string& s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
}

bool isTokenChar(int c) {
  if (isLetter(c) || isDigit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

std::string_view trimBlanks(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Some byte outside `blanks` exists here, so the search from the end cannot fail and the length
  // is at least 1.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const Rune rune = decodeRune(s);
    if (rune.value == kInvalidRune && rune.size == 1) return false;
    s.remove_prefix(rune.size);
  }
  return true;
}

std::string repairedUtf8(std::string_view s) {
  std::string out;
  // Only a guess to save reallocations: an invalid byte grows to three, so a badly damaged text
  // can still exceed it.
  out.reserve(s.size() + s.size() / 2);
  while (!s.empty()) {
    const Rune rune = decodeRune(s);
    if (rune.value == kInvalidRune && rune.size == 1) {
      appendUtf8(out, kInvalidRune);
    } else {
      out.append(s.substr(0, rune.size));
    }
    s.remove_prefix(rune.size);
  }
  return out;
}

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after `r`; the one before it is the only range that can
  // contain `r`, and there is none when the search stops at the beginning.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Comes before the printable test, since a quote and a backslash are printable and would
  // otherwise go out bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

std::string systemErrorText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r returns a pointer to the text, which need not be `buffer`.
  std::string out = strerror_r(errorNumber, buffer, sizeof buffer);
  lowerFirstLetter(out);
  return out;
}

std::string octalMode(unsigned mode) {
  char text[8];
  // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 gives
  // "0644". At most four digits remain, so the buffer suffices.
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune rune = decodeRune(s);
    if (rune.value == kInvalidRune && rune.size == 1) {
      out += "\\x";
      // The byte itself is shown, not the U+FFFD that stands for it in `rune`, so the original
      // input stays readable from the quoted text.
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, rune.value, '"');
    }
    s.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

}  // namespace quillo::text
