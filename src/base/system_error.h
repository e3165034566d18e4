#pragma once
// The one conversion from the operating system's error numbers (errno) to error kinds. The
// text is the system's own ("connection refused", "no such file or directory"); callers put
// what they were doing in front of it.

#include "base/error.h"

namespace quillo {

// Refused, reset, aborted or unreachable connections and broken pipes are Connection;
// every other number is System.
ErrorKind kindOfErrno(int errorNumber);

// The error for a failed system call that set `errorNumber`.
Error systemError(int errorNumber);

}  // namespace quillo
