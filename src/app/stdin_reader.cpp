/*
 * Hands the results of read(2) through unbuffered: a short count stands, and 0 means the end of
 * input.
 */
#include "app/stdin_reader.h"

#include <cerrno>
#include <unistd.h>

#include "base/system_error.h"

namespace quillo::app {

Result<std::size_t> FdReader::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR came before any byte was read, so the call is repeated.
    if (errno != EINTR) return systemError("read /dev/stdin", errno);
  }
}

}  // namespace quillo::app
