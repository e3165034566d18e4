#pragma once
// Writing a whole text to a file descriptor (standard output, standard error, a file).

#include <string_view>

#include "base/error.h"

namespace quillo::io {

// Writes all of `bytes`, in as many write(2) calls as it takes: a partial write or an
// interruption by a signal is followed by the rest. Fails with the system's error of the
// write that failed ("broken pipe"; "input/output error" for a write that made no progress
// without an error), its kind from the error number.
Status writeAll(int fd, std::string_view bytes);

}  // namespace quillo::io
