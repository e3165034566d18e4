/*
 * Fills buffers with random bytes from the kernel and turns bytes into hex digits. fill asks
 * getrandom first and, on a failure other than an interruption, hands the part still unfilled to
 * /dev/urandom. hex builds on fill; only when both sources fail does its caller's choice decide
 * between ending the process and bytes mixed from the clock. The one state kept between calls is
 * the counter of that clock path.
 */
#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/system_error.h"
#include "base/text.h"

namespace quillo::random {
namespace {

Status readUrandom(unsigned char* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open /dev/urandom", errno);
  std::size_t got = 0;
  int failure = 0;
  while (got < size && failure == 0) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of file sets no errno, so EIO ends the loop, which would otherwise spin.
      failure = EIO;
    } else if (errno != EINTR) {
      // Saved here because close may overwrite errno before the error is built.
      failure = errno;
    }
  }
  ::close(fd);
  if (failure != 0) return systemError("read /dev/urandom", failure);
  return {};
}

// The last resort of WithoutRandomness::UseClock.
void fillFromClock(unsigned char* out, std::size_t size) {
  // splitmix64's finaliser: a bijection, so a new counter value always gives a new state.
  const auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  static std::uint64_t counter = 0;
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const std::uint64_t nanoseconds =
      static_cast<std::uint64_t>(real.tv_sec) * 1000000000u + static_cast<std::uint64_t>(real.tv_nsec);
  // ++counter sets apart calls of one process that read the same nanosecond.
  std::uint64_t state = mix(mix(mix(nanoseconds) ^ static_cast<std::uint64_t>(getpid())) ^ ++counter);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = mix(state);
    state += 0x9E3779B97F4A7C15u;
    // Low byte first; with size 10 the second word gives only bytes 8 and 9.
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<unsigned char>(word >> (8 * b));
  }
}

}  // namespace

Status fill(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return readUrandom(out + got, size - got);  // never spin on a getrandom that fails
    }
  }
  return {};
}

std::string hex(std::size_t bytes, WithoutRandomness fallback) {
  std::vector<unsigned char> raw(bytes);
  if (!fill(raw.data(), raw.size())) {
    if (fallback == WithoutRandomness::Abort) std::abort();
    // Starts again at byte 0, replacing whatever a fill that failed midway left.
    fillFromClock(raw.data(), raw.size());
  }
  return hexOf(raw.data(), raw.size());
}

std::string hexOf(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so 0x3C becomes "3c".
    out += text::kLowerHexDigits[data[i] >> 4];
    out += text::kLowerHexDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace quillo::random
