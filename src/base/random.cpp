#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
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
      failure = EIO;
    } else if (errno != EINTR) {
      failure = errno;
    }
  }
  ::close(fd);
  if (failure != 0) return systemError("read /dev/urandom", failure);
  return {};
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

Result<std::string> hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (Status filled = fill(raw.data(), raw.size()); !filled) return filled.takeError();
  return hexOf(raw.data(), raw.size());
}

std::string hexOf(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += text::kLowerHexDigits[data[i] >> 4];
    out += text::kLowerHexDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace quillo::random
