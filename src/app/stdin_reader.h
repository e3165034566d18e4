#pragma once
// Standard input as a byte stream for the JSON reader.

#include <cstddef>

#include "base/reader.h"

namespace quillo::app {

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

}  // namespace quillo::app
