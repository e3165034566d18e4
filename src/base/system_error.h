#pragma once
// The one conversion from the operating system's error numbers (errno) to error kinds. The
// text is the system's own ("connection refused", "no such file or directory"); callers put
// what they were doing in front of it.

#include <string_view>

#include "base/error.h"

namespace quillo {

// Refused, reset, aborted or unreachable connections and broken pipes are Connection; no
// descriptor left (EMFILE, ENFILE) is OutOfFiles; every other number is System.
ErrorKind kindOfErrno(int errorNumber);

// The error for a failed system call that set `errorNumber`: the system's words alone, or
// "<what>: <the system's words>", with the number's kind either way.
Error systemError(int errorNumber);
Error systemError(std::string_view what, int errorNumber);

}  // namespace quillo
