#pragma once
// Writing a whole text to a file descriptor (standard output, standard error).

#include <string_view>

namespace quillo::io {

// Writes all of `bytes`, in as many write(2) calls as it takes: a partial write or an
// interruption by a signal is followed by the rest. Returns 0, or the error number of the
// write that failed (EIO for a write that made no progress without an error).
int writeAll(int fd, std::string_view bytes);

}  // namespace quillo::io
