// Starting programs without a shell, directly and through the runner that end-to-end tests
// use to start the real binary.

#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/cert_maker.h"
#include "support/process.h"

using namespace quillo;

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::runProcess;
using testsupport::StdinMode;

// cat sends the input back while it is still arriving, so the runner has to write and read by
// turns. If it sent all 300000 bytes first, it would block on a full input pipe while cat blocked
// on a full output pipe.
TEST(ProcessRunner, CapturesBothStreamsTheExitStatusAndFeedsStdin) {
  ProcessOptions options;
  options.args = {"-c", "printf 'out:'; cat; printf err >&2; exit 3"};
  options.stdinMode = StdinMode::Bytes;
  options.stdinBytes = std::string(300000, 'x');  // more than a pipe holds
  const auto r = runProcess("/bin/sh", options);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out:" + options.stdinBytes);
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.timedOut);
}

TEST(ProcessRunner, StandardInputKinds) {
  // The tests follow /dev/stdin to whatever descriptor 0 is. With it closed the name leads
  // nowhere, all three tests fail and the script prints none.
  const char* probe =
      "if [ -c /dev/stdin ]; then echo char; elif [ -p /dev/stdin ]; then echo pipe; "
      "elif [ -f /dev/stdin ]; then echo file; else echo none; fi";
  const std::pair<StdinMode, std::string> cases[] = {
      {StdinMode::DevNull, "char\n"},
      {StdinMode::Bytes, "pipe\n"},
      {StdinMode::File, "file\n"},
      {StdinMode::Closed, "none\n"},
  };
  for (const auto& [mode, expected] : cases) {
    ProcessOptions options;
    options.args = {"-c", probe};
    options.stdinMode = mode;
    // The probe looks at the kind of descriptor 0 and never reads it, so the same bytes can be set
    // for all four modes.
    options.stdinBytes = "{}";
    EXPECT_EQ(runProcess("/bin/sh", options).out, expected);
  }
}

TEST(ProcessRunner, EnvironmentChanges) {
  testsupport::ScopedEnv keep("QUILLO_TEST_KEEP", "kept");
  testsupport::ScopedEnv drop("QUILLO_TEST_DROP", "dropped");
  ProcessOptions options;
  // ${NAME-unset} gives the word unset only if the variable does not exist; an empty one would
  // print nothing. That tells removal from emptying.
  options.args = {"-c", "echo \"$QUILLO_TEST_KEEP|${QUILLO_TEST_DROP-unset}|$QUILLO_TEST_NEW\""};
  options.env = {{"QUILLO_TEST_NEW", "new value"}};
  options.unsetEnv = {"QUILLO_TEST_DROP"};
  EXPECT_EQ(runProcess("/bin/sh", options).out, "kept|unset|new value\n");

  // The same options again with clearEnv added: the inherited variable goes, the one listed in env
  // still arrives. echo is built into sh, so the script does not depend on PATH.
  options.clearEnv = true;
  EXPECT_EQ(runProcess("/bin/sh", options).out, "|unset|new value\n");
}

TEST(ProcessRunner, TimeLimitKillsAndMissingProgramIsReported) {
  ProcessOptions options;
  options.args = {"10"};
  options.timeout = 200ms;
  const auto slow = runProcess("/bin/sleep", options);
  EXPECT_TRUE(slow.timedOut);
  // A child killed by a signal has no exit status, so exitCode holds -1 and the signal is reported
  // in its own field.
  EXPECT_EQ(slow.signal, SIGKILL);
  EXPECT_EQ(slow.exitCode, -1);

  // A program that cannot be started is told by started and a reason, not by an exit code such as
  // the 127 a shell would give.
  const auto missing = runProcess("/nonexistent/program");
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.startError, "");
}

TEST(Subprocess, StartLeavesTheStreamsToTheCaller) {
  subprocess::Options options;
  options.program = "/bin/sh";
  // Here args is the whole argument vector, beginning with the program's own name; the args of
  // ProcessOptions above begin with the first real argument.
  options.args = {"sh", "-c", "read line; echo \"got $line\"; echo done >&2"};
  options.input = subprocess::Input::Bytes;
  subprocess::Child child;
  ASSERT_TRUE(subprocess::start(options, child).ok());
  ASSERT_TRUE(child.input);
  ASSERT_GT(child.output.get(), 2);
  ASSERT_GT(child.error.get(), 2);

  ASSERT_EQ(::write(child.input.get(), "ping\n", 5), 5);
  child.input.reset();
  auto readAll = [](const Fd& fd) {
    std::string text;
    char chunk[256];
    // Ends at end of file (0) or on an error (negative). End of file comes only once every writing
    // end of the pipe is closed. Reading output to its end before error works because the script
    // writes just a few bytes to error; a child that filled that pipe would block.
    for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  };
  EXPECT_EQ(readAll(child.output), "got ping\n");
  EXPECT_EQ(readAll(child.error), "done\n");
  int status = -1;
  // start() leaves the child to the caller, who has to wait for it; until then it would remain as
  // a zombie.
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Subprocess, DroppedErrorStreamAndFailedStart) {
  subprocess::Options options;
  options.program = "/bin/sh";
  options.args = {"sh", "-c", "printf out; printf err >&2; exit 4"};
  options.keepError = false;
  const Result<subprocess::Completion> done = subprocess::run(options);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->output, "out");
  EXPECT_EQ(done->error, "");
  EXPECT_TRUE(done->reading.ok());
  EXPECT_TRUE(WIFEXITED(done->waitStatus) && WEXITSTATUS(done->waitStatus) == 4);

  // Only the program changes. The script's exit status 4 was a successful run with a waitStatus to
  // look at, while a program that never started is an error.
  options.program = "/nonexistent/program";
  const Result<subprocess::Completion> missing = subprocess::run(options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "no such file or directory");
  EXPECT_EQ(missing.error().kind, ErrorKind::System);
}

// The tool may be started with standard streams closed; the pipes would then be made on the
// free descriptors 0 and 1, where wiring the child's standard streams could overwrite them.
TEST(Subprocess, WorksWhenThisProcessHasNoStandardStreams) {
  const int savedIn = ::dup(0);
  const int savedOut = ::dup(1);
  ASSERT_GE(savedIn, 0);
  ASSERT_GE(savedOut, 0);
  ::close(0);
  ::close(1);
  // From the two closes until the streams are put back there is no ASSERT: one that returned here
  // would leave the whole test process without standard input and output.
  subprocess::Options options;
  options.program = "/bin/sh";
  options.args = {"sh", "-c", "cat; printf ' and out'; printf err >&2"};
  options.input = subprocess::Input::Bytes;
  options.inputBytes = "in";
  const Result<subprocess::Completion> done = subprocess::run(options);
  ::dup2(savedIn, 0);
  ::dup2(savedOut, 1);
  ::close(savedIn);
  ::close(savedOut);

  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->output, "in and out");
  EXPECT_EQ(done->error, "err");
  EXPECT_TRUE(WIFEXITED(done->waitStatus) && WEXITSTATUS(done->waitStatus) == 0);
}

// A program run from a descriptor is the file that was opened, whatever its path names by the
// start; a script's interpreter reads it through the descriptor, which is the only one of this
// process that reaches it.
TEST(Subprocess, RunsTheFileOpenedNotWhatThePathNamesLater) {
  testsupport::TempDir dir;
  // The script prints its first argument, then the target of each descriptor it holds. The closing
  // exit 0 keeps a readlink that fails from deciding the status.
  const std::string path = dir.write("prog.sh", "#!/bin/sh\nprintf 'first %s\\n' \"$1\"\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0\n", true);
  const Fd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(opened);
  const std::string other = dir.write("other.sh", "#!/bin/sh\nprintf second\n", true);
  // From here the path leads to the second script, while the descriptor still holds the first.
  // Output that begins with "first arg" therefore shows which of the two was run.
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  const std::string marker = dir.write("marker", "");
  const Fd leaked(::open(marker.c_str(), O_RDONLY));  // deliberately without close-on-exec
  ASSERT_TRUE(leaked);

  subprocess::Options options;
  options.program = path;
  options.programFd = opened.get();
  // The first entry is the program's name, which the kernel replaces with a path when it starts a
  // script's interpreter; the script sees arg as $1.
  options.args = {"given-name", "arg"};
  const Result<subprocess::Completion> done = subprocess::run(options);
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_TRUE(WIFEXITED(done->waitStatus) && WEXITSTATUS(done->waitStatus) == 0);
  EXPECT_EQ(done->output.rfind("first arg\n", 0), 0u) << done->output;
  // The script's listing would contain the marker's path if the descriptor without close-on-exec
  // had reached the child.
  EXPECT_EQ(done->output.find("marker"), std::string::npos) << done->output;
}

TEST(Subprocess, ExecFailuresFromADescriptorAreTheSystemsWords) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string contents;
    bool executable;
    std::string expected;
  };
  // The second case fails for want of the interpreter, though the script itself exists. The third
  // has no #! line: a shell would run it as a script anyway, but exec refuses it.
  const Case cases[] = {
      {"no execute permission", "#!/bin/sh\n", false, "permission denied"},
      {"no interpreter", "#!/no/such/interpreter\n", true, "no such file or directory"},
      {"neither program nor script", "printf x\n", true, "exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("prog", c.contents, c.executable);
    const Fd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
    subprocess::Options options;
    options.program = path;
    options.programFd = opened.get();
    options.args = {"prog"};
    const Result<subprocess::Completion> done = subprocess::run(options);
    // The refusal comes at exec, yet run() has to return it as an error and not as the exit status
    // of a child.
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text, c.expected);
  }
}

// `script` run by sh in a process group of its own with 300 ms to go.
Result<subprocess::Completion> runGroupWithDeadline(const std::string& script) {
  subprocess::Options options;
  options.program = "/bin/sh";
  options.args = {"sh", "-c", script};
  // A group of its own lets a kill reach everything the script started without reaching the test
  // process, whose group the child would otherwise share.
  options.ownProcessGroup = true;
  options.deadline = std::chrono::steady_clock::now() + 300ms;
  return subprocess::run(options);
}

// At the deadline the child's whole process group is killed, a child it started included,
// and the child is reaped.
TEST(Subprocess, TheDeadlineKillsTheWholeProcessGroup) {
  // The script starts a sleep in the background, prints its process id and waits, so both the
  // shell and its child are alive at the deadline.
  const Result<subprocess::Completion> done = runGroupWithDeadline("(sleep 300 & echo $!; wait)");
  ASSERT_TRUE(done.ok()) << done.error().text;
  // Running out of time is not an error of run(): the result is ok, with timedOut set and the
  // signal in waitStatus.
  EXPECT_TRUE(done->timedOut);
  EXPECT_TRUE(WIFSIGNALED(done->waitStatus) && WTERMSIG(done->waitStatus) == SIGKILL);
  // The output is the sleep's process id and a newline, where stol stops. The sleep is not a child
  // of this process, so waitpid could not tell of its end.
  EXPECT_TRUE(testsupport::awaitProcessEnd(static_cast<pid_t>(std::stol(done->output))));
}

// A child that closes its output streams and goes on is still held to the deadline.
TEST(Subprocess, TheDeadlineHoldsAfterTheStreamsEnd) {
  // exec with redirections alone closes the shell's own output streams. Both pipes end at once,
  // and only the wait for the exit is left to be cut short.
  const Result<subprocess::Completion> done = runGroupWithDeadline("exec >&- 2>&-; sleep 30");
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_TRUE(done->timedOut);
  EXPECT_TRUE(WIFSIGNALED(done->waitStatus) && WTERMSIG(done->waitStatus) == SIGKILL);
}

}  // namespace
