#include "base/fd.h"

#include <unistd.h>

namespace quillo {

void Fd::reset() {
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quillo
