#pragma once
// Random bytes from the kernel, for keys, names and passwords.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quillo::random {

// Fills `out` from getrandom, or from /dev/urandom where getrandom is missing or forbidden
// (an old kernel, a sandbox). Fails with the system's error when neither gives bytes.
Status fill(unsigned char* out, std::size_t size);

// What hex() does when the kernel gives no random bytes at all.
enum class WithoutRandomness {
  // Ends the process: what the digits guard (a password, a session) cannot be safe without.
  Abort,
  // The time to the nanosecond, the process and a counter, mixed: digits distinct for every
  // call of every process, not secret. Enough for a name or a key, and never a reason to fail.
  UseClock,
};

// `bytes` random bytes as 2 * `bytes` lowercase hex digits; without randomness, as `fallback` says.
std::string hex(std::size_t bytes, WithoutRandomness fallback);

// `size` bytes as lowercase hex digits.
std::string hexOf(const unsigned char* data, std::size_t size);

}  // namespace quillo::random
