#pragma once
// Random bytes from the kernel, for keys, names and passwords.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quillo::random {

// Fills `out` from getrandom, or from /dev/urandom where getrandom is missing or forbidden
// (an old kernel, a sandbox). Fails with the system's error when neither gives bytes.
Status fill(unsigned char* out, std::size_t size);

// `bytes` random bytes as 2 * `bytes` lowercase hex digits.
Result<std::string> hex(std::size_t bytes);

// `size` bytes as lowercase hex digits.
std::string hexOf(const unsigned char* data, std::size_t size);

}  // namespace quillo::random
