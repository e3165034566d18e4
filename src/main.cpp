// quillo-create-remote: creates one event on a remote quillo server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/run.h"

namespace {

// Started with standard output or standard error closed, the first descriptor the run opens
// (a socket, the event loop's own) would land on 1 or 2, and the identifier or a log record
// would be written into it. So a closed 1 or 2 is filled before anything else is opened, with
// /dev/null opened for reading only: a write to it fails (EBADF) just as it would have on the
// closed descriptor, and the failure is still seen. Descriptor 0 stays as it is: a closed
// standard input is reported when the event is read.
void occupyClosedOutputs() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor: 0 when it is closed
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  occupyClosedOutputs();
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return app::run(program, args);
}
