#pragma once
// A Reader over a text held in memory; it hands out as much as each read asks for.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "base/reader.h"

namespace quillo::testsupport {

class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace quillo::testsupport
