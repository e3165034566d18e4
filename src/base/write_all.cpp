#include "base/write_all.h"

#include <cerrno>

#include <unistd.h>

#include "base/system_error.h"

namespace quillo::io {

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno);
    }
    if (n == 0) return systemError(EIO);  // no progress and no error: do not spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quillo::io
