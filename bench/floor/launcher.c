/* Runs two commands in alternating pairs, each with the same event on its standard input (a pipe)
 * and its standard output on /dev/null, and prints per pair the CPU time (user + system, from
 * wait4) and wall time of each, in microseconds: "cpuA wallA cpuB wallB". Even pairs run A first,
 * odd pairs B first. Built static by floor.sh so that it adds as little as possible to either side.
 *
 *   launcher PAIRS EVENT_FILE A_PROGRAM [ARG ...] -- B_PROGRAM [ARG ...]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char event[1 << 16];
static size_t event_size;

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void run(char** argv, long long* cpu, long long* wall) {
  int in[2];
  if (pipe(in) != 0) exit(3);
  long long start = now_us();
  pid_t pid = fork();
  if (pid < 0) exit(3);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(null, 1);
    close(in[0]);
    close(in[1]);
    close(null);
    execv(argv[0], argv);
    _exit(127);
  }
  close(in[0]);
  if (write(in[1], event, event_size) != (ssize_t)event_size) exit(3);
  close(in[1]);
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) exit(3);
  *wall = now_us() - start;
  *cpu = (long long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "launcher: %s failed (status %d)\n", argv[0], status);
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  int pairs = atoi(argv[1]);
  FILE* f = fopen(argv[2], "rb");
  if (f == NULL) return 2;
  event_size = fread(event, 1, sizeof event, f);
  fclose(f);
  char** a = argv + 3;
  char** b = NULL;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      b = argv + i + 1;
      break;
    }
  }
  if (b == NULL || *b == NULL) return 2;
  for (int i = 0; i < pairs; ++i) {
    long long ca, wa, cb, wb;
    if (i % 2 == 0) {
      run(a, &ca, &wa);
      run(b, &cb, &wb);
    } else {
      run(b, &cb, &wb);
      run(a, &ca, &wa);
    }
    printf("%lld %lld %lld %lld\n", ca, wa, cb, wb);
  }
  return 0;
}
