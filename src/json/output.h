#pragma once
// The writer's output and its pieces, shared by the writer of values (encode.cpp) and the reader
// that writes the event's text as it reads it (decode.cpp): one way to write each kind.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quillo::json::detail {

// The writer's output. Small pieces (punctuation, names, numbers, short texts) gather in a
// buffer of its own that goes to the text in one append when it is full: each append to a
// std::string costs a call and a check of its capacity, whatever its size.
//
// What is put reaches the text only through text(): the destructor does not flush. Flushing
// grows the text and can run out of memory, and a destructor that throws ends the process,
// most surely while a bad_alloc from the writer is already unwinding past it.
class Output {
 public:
  explicit Output(std::string& text) : text_(text) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Where up to `n` bytes (at most kSize) may be written; `commit` keeps those written.
  char* room(std::size_t n) {
    if (kSize - used_ < n) flush();
    return buffer_ + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_); }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view bytes) {
    if (bytes.size() > kSize / 4) {
      flush();
      append(bytes.data(), bytes.size());
      return;
    }
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  // The length of the text with everything put so far.
  std::size_t size() const { return text_.size() + used_; }

  // The text with everything put so far, for what is appended to it or changed directly.
  std::string& text() {
    flush();
    return text_;
  }

 private:
  static constexpr std::size_t kSize = 8 * 1024;

  void flush() {
    if (used_ == 0) return;
    append(buffer_, used_);
    used_ = 0;
  }
  // A text that outgrows its room takes twice as much, with huge pages: it is written once.
  void append(const char* bytes, std::size_t n);

  std::string& text_;
  std::size_t used_ = 0;
  char buffer_[kSize];
};

// `text` as a JSON string, quotes included, as appendString (json/encode.h) describes it.
void writeString(Output& out, std::string_view text);
void writeInteger(Output& out, std::int64_t value);
// A finite double, as appendDouble (json/encode.h) describes it.
void writeDouble(Output& out, double value);

}  // namespace quillo::json::detail
