#pragma once
// Filling a closed standard output or error before a program opens anything.

namespace quillo::io {

// Started with standard output or standard error closed, the first descriptor a program opens
// (a socket, a lock file) would land on 1 or 2, and its output or a log record would be
// written into it. So a closed 1 or 2 is filled before anything else is opened, with /dev/null
// opened for reading only: a write to it fails (EBADF) just as it would have on the closed
// descriptor, and the failure is still seen. Descriptor 0 stays as it is: a closed standard
// input is reported where it is read.
void occupyClosedOutputs();

}  // namespace quillo::io
