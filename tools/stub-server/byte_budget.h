#pragma once
// The request bytes held across all of the stand-in's connections, against one limit.

#include <cstddef>

namespace quillo::stub {

// The request bytes held across all connections, against one limit. Serving runs on one
// thread, so this is a plain count.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  bool fits(std::size_t bytes) const { return bytes <= limit_ - used_; }
  // Takes `bytes` when they fit under the limit.
  bool take(std::size_t bytes) {
    if (!fits(bytes)) return false;
    used_ += bytes;
    return true;
  }
  void give(std::size_t bytes) { used_ -= bytes; }
  std::size_t used() const { return used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace quillo::stub
