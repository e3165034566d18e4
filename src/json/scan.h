#pragma once
// Runs of bytes that the reader and writer pass over as they are, found eight bytes at a time:
// each word is tested for the bytes that end a run with a few integer operations, and only the
// word that holds one is looked at byte by byte. Texts are mostly such runs, so most bytes
// cost an eighth of a test.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace quillo::json::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080u;

inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of each byte of `word` below `n` (n at most 0x80) is set. A borrow may mark a
// byte after a marked one as well, never one before the first: the first mark is exact.
constexpr std::uint64_t anyBelow(std::uint64_t word, unsigned n) { return (word - kOnes * n) & ~word & kHighBits; }
constexpr std::uint64_t anyEqual(std::uint64_t word, unsigned char c) { return anyBelow(word ^ (kOnes * c), 1); }

// The position in its word of the first marked byte; 0 where the byte order does not tell it
// from the mask, and the caller looks at the word's bytes one by one.
inline std::size_t firstMarked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return 0;
  }
}

// The bytes that end a run in a JSON string as read: the quote, the backslash and the control
// bytes.
constexpr bool endsReadRun(unsigned char b) { return b == '"' || b == '\\' || b < 0x20; }
constexpr std::uint64_t readRunEnds(std::uint64_t w) { return anyEqual(w, '"') | anyEqual(w, '\\') | anyBelow(w, 0x20); }

// How many of the `n` bytes at `p` stand in a JSON string as they are: up to a quote, a
// backslash or a control byte. `high` is set when any of them is 0x80 or above.
inline std::size_t readRun(const char* p, std::size_t n, bool& high) {
  std::size_t i = 0;
  std::uint64_t highBits = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load(p + i);
    const std::uint64_t ends = readRunEnds(w);
    if (ends != 0) {
      const std::size_t k = firstMarked(ends);
      // The bytes before the end, for their high bits (the others are shifted out).
      if (k > 0) highBits |= w << (64 - 8 * k);
      i += k;
      break;
    }
    highBits |= w;
  }
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (endsReadRun(b)) break;
    highBits |= b;
  }
  high = high || (highBits & kHighBits) != 0;
  return i;
}

// Bytes the writer copies as they are: printable ASCII other than the quote, the backslash
// and < > &, which it escapes for embedding in HTML. Looked up in a table byte by byte: most
// texts are shorter than a word.
inline constexpr auto kWrittenAsIs = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 0x80; ++b) table[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return table;
}();

// How many of the `n` bytes at `p` the writer copies as they are.
inline std::size_t writeRun(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load(p + i);
    const std::uint64_t special = anyEqual(w, '"') | anyEqual(w, '\\') | anyEqual(w, '<') | anyEqual(w, '>') |
                                  anyEqual(w, '&') | anyBelow(w, 0x20) | (w & kHighBits);
    if (special != 0) {
      i += firstMarked(special);
      break;
    }
  }
  while (i < n && kWrittenAsIs[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// How many of the `n` bytes at `p` are ASCII.
inline std::size_t asciiRun(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i + 8 <= n && (load(p + i) & kHighBits) == 0) i += 8;
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// Whether the text is valid UTF-8: ASCII runs are passed over a word at a time, each other
// sequence decoded.
inline bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    i += asciiRun(s.data() + i, s.size() - i);
    if (i == s.size()) return true;
    const text::Rune rune = text::decodeRune(s.substr(i));
    if (rune.value == text::kInvalidRune && rune.size == 1) return false;
    i += rune.size;
  }
}

}  // namespace quillo::json::scan
