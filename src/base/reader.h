#pragma once
// A pull stream of bytes: standard input, a response body.

#include <cstddef>

#include "base/error.h"

namespace quillo {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buffer`; returns the count, 0 only at the end of the stream.
  // Returns as soon as some bytes are available: a reader never waits to fill the buffer.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

}  // namespace quillo
