// quillo-peak-memory REPORT PROGRAM ARG0 [ARGS...]
//
// Runs PROGRAM with the argument list ARG0 ARGS..., its standard streams and environment
// untouched, waits for it, writes its peak resident set in KiB to the file REPORT, and ends
// as it did (the same exit status, or the same signal).
//
// The end-to-end tests bound the tool's memory with it. The figure cannot come from the test
// process's own wait: a program started from a process counts that process's resident set in
// its peak (the kernel carries it over at exec), and a test holds large answers and events.
// Started from this small program by a fork of its own, the peak is the program's.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: quillo-peak-memory REPORT PROGRAM ARG0 [ARGS...]\n");
    return 125;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("quillo-peak-memory: fork");
    return 125;
  }
  if (pid == 0) {
    // Killed with this runner (at the test's time limit, say), the program goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    ::execv(argv[2], argv + 3);
    std::perror("quillo-peak-memory: exec");
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("quillo-peak-memory: wait4");
      return 125;
    }
  }
  if (FILE* report = std::fopen(argv[1], "w")) {
    std::fprintf(report, "%ld\n", usage.ru_maxrss);
    std::fclose(report);
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
