#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader.h"
#include "json/value.h"

namespace quillo::fuzz {

// Stops the run with a message; libFuzzer records the input that led here.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) fail(what, detail);
}

// The input cut at every `separator` byte (an empty input gives no words).
inline std::vector<std::string> split(std::string_view input, char separator) {
  std::vector<std::string> words;
  if (input.empty()) return words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find(separator, start);
    words.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return words;
}

// Hands out its bytes in chunks whose sizes repeat a given pattern, then ends with the end of
// the stream or with a read error.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(std::string_view data, std::vector<std::size_t> pattern, bool failAtEnd)
      : data_(data), pattern_(std::move(pattern)), failAtEnd_(failAtEnd) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    check(!finished_, "the reader was called again after its end or error");
    check(size > 0, "read with an empty buffer");
    if (data_.empty()) {
      finished_ = true;
      if (failAtEnd_) return Error(ErrorKind::System, "read /dev/stdin: input/output error");
      return std::size_t{0};
    }
    std::size_t n = pattern_.empty() ? data_.size() : pattern_[next_++ % pattern_.size()];
    if (n == 0 || n > data_.size()) n = data_.size();
    if (n > size) n = size;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = data_[i];
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::vector<std::size_t> pattern_;
  std::size_t next_ = 0;
  bool failAtEnd_;
  bool finished_ = false;
};

// The framing of the JSON targets' inputs: the first byte holds in its low three bits how
// many chunk-size bytes follow it, and in its top bit whether the stream ends with a read
// error; the rest is the JSON text. A first byte of 0 hands the text over in one piece.
struct ChunkedInput {
  std::string_view text;
  std::vector<std::size_t> pattern;
  bool failAtEnd = false;
};

inline ChunkedInput splitChunkedInput(std::string_view input) {
  ChunkedInput out;
  if (input.empty()) return out;
  const auto control = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  out.failAtEnd = (control & 0x80) != 0;
  const std::size_t count = std::min<std::size_t>(control & 0x07, input.size());
  for (std::size_t i = 0; i < count; ++i) out.pattern.push_back(static_cast<unsigned char>(input[i]));
  input.remove_prefix(count);
  out.text = input;
  return out;
}

// Equality of two JSON values without recursion (the values may nest ten thousand deep),
// doubles compared bit for bit so that 0 and -0 differ.
inline bool sameValue(const json::Value& first, const json::Value& second) {
  std::vector<std::pair<const json::Value*, const json::Value*>> pending{{&first, &second}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind() != b->kind()) return false;
    if (a->kind() == json::Kind::Double) {
      const double x = a->asDouble();
      const double y = b->asDouble();
      if (std::memcmp(&x, &y, sizeof y) != 0) return false;
    } else if (a->kind() == json::Kind::List) {
      const json::List& list = a->asList();
      const json::List& other = b->asList();
      if (list.size() != other.size()) return false;
      for (std::size_t i = 0; i < list.size(); ++i) pending.emplace_back(&list[i], &other[i]);
    } else if (a->kind() == json::Kind::Map) {
      const json::Map& map = a->asMap();
      const json::Map& other = b->asMap();
      if (map.size() != other.size()) return false;
      for (auto i = map.begin(), j = other.begin(); i != map.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        pending.emplace_back(&i->second, &j->second);
      }
    } else if (!(*a == *b)) {  // scalars only: no recursion
      return false;
    }
  }
  return true;
}

inline bool sameMap(const json::Map& a, const json::Map& b) {
  // Wrapping would copy both maps; compare the members directly instead.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !sameValue(i->second, j->second)) return false;
  }
  return true;
}

}  // namespace quillo::fuzz
