#include "client/auth/token_script.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"

using namespace quillo;

namespace fs = std::filesystem;

namespace {

// When this test binary is started as a token program (the variable below set), it prints
// its own argument list, each entry in brackets, and ends before any test runs: the only
// way to see argv[0] exactly as the child received it.
constexpr const char* kEchoVariable = "PERL_TOKEN_TEST_ECHO_ARGV";

[[maybe_unused]] const bool echoArgv = [] {
  if (std::getenv(kEchoVariable) == nullptr) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    out += "[" + all.substr(start, end - start) + "]";
    start = end + 1;
  }
  if (::write(1, out.data(), out.size()) < 0) ::_exit(1);
  ::_exit(0);
}();

std::string outcome(const Result<std::string>& result) {
  return result.ok() ? "token:" + result.value() : "error:" + result.error().text;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TokenScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/token-script-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    oldCwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes a file under the temporary directory and returns its path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0755) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  std::string script(const std::string& name, const std::string& body) {
    return write(name, "#!/bin/sh\n" + body + "\n");
  }

  fs::path dir_;
  fs::path oldCwd_;
};

TEST_F(TokenScriptTest, TakesStandardOutputWithLineFeedsRemoved) {
  struct Case {
    const char* name;
    const char* body;
    std::string expected;
  };
  const Case cases[] = {
      {"line feed dropped", "printf 'abc\\n'", "token:abc"},
      {"lines joined", "printf 'ab\\ncd\\n\\nef'", "token:abcdef"},
      {"carriage return kept", "printf 'abc\\r\\n'", "token:abc\r"},
      {"blanks kept", "printf '  a b  \\n'", "token:  a b  "},
      {"no output", "exit 0", "token:"},
      {"exit status", "printf tok; exit 3", "error:exit status 3"},
      {"stdin at end of file", "cat; printf done", "token:done"},
      {"stdin is the null device", "readlink /proc/$$/fd/0", "token:/dev/null"},
      {"background keeps the pipe", "(sleep 0.2; printf late) & printf early", "token:earlylate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = script("case.sh", c.body);
    EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(path, "shared", "user")), c.expected);
  }
}

TEST_F(TokenScriptTest, ReportsTheSignalThatEndedTheScript) {
  struct Case {
    const char* signal;
    const char* expected;
  };
  const Case cases[] = {
      {"KILL", "signal: killed"},        {"TERM", "signal: terminated"},
      {"INT", "signal: interrupt"},      {"HUP", "signal: hangup"},
      {"ABRT", "signal: aborted"},       {"SEGV", "signal: segmentation fault"},
      {"PIPE", "signal: broken pipe"},
  };
  // Even when this process ignores SIGPIPE, the script starts with the default action.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string path = script("sig.sh", std::string("ulimit -c 0\nprintf tok\nkill -") + c.signal + " $$\nexit 0");
    EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(path, "shared", "user")), std::string("error:") + c.expected);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(TokenScriptTest, StartFailures) {
  const std::string missing = (dir_ / "missing.pl").string();
  const std::string dangling = (dir_ / "dangling.pl").string();
  fs::create_symlink(dir_ / "nowhere", dangling);
  const std::string notExecutable = write("plain.sh", "#!/bin/sh\nprintf tok\n", 0644);
  const std::string noInterpreter = write("interp.sh", "#!/no/such/interpreter\nprint 1\n");
  const std::string noFormat = write("garbage", "printf tok\n");
  const std::string directory = (dir_ / "adir").string();
  fs::create_directory(directory);

  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(missing, "t", "u")),
            "error:cannot find generate_auth_token.pl in: " + missing);
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(dangling, "t", "u")),
            "error:cannot find generate_auth_token.pl in: " + dangling);
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(notExecutable, "t", "u")),
            "error:fork/exec " + notExecutable + ": permission denied");
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(noInterpreter, "t", "u")),
            "error:fork/exec " + noInterpreter + ": no such file or directory");
  // No shell takes over a file that is neither a program nor has an interpreter line.
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(noFormat, "t", "u")),
            "error:fork/exec " + noFormat + ": exec format error");
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(directory, "t", "u")),
            "error:fork/exec " + directory + ": permission denied");
}

TEST_F(TokenScriptTest, ExistsIsFalseOnlyForAMissingFile) {
  EXPECT_TRUE(auth::exists(write("f", "x", 0644)));
  EXPECT_FALSE(auth::exists((dir_ / "missing").string()));
  EXPECT_FALSE(auth::exists(""));
  // A path through a regular file fails with "not a directory": that is not "missing".
  EXPECT_TRUE(auth::exists((dir_ / "f" / "below").string()));
}

TEST_F(TokenScriptTest, PassesArgumentsUnchangedAndKeepsTheEnvironment) {
  const std::string echo = (dir_ / "bin" / "argv-echo").string();
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), echo);
  ScopedEnv marker(kEchoVariable, "1");

  const std::string token = "a b \"c\" 'd' $HOME `x` \\n *";
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(echo, token, "")), "token:[" + echo + "][" + token + "][]");

  // A bare name found in PATH is started from there, but argv[0] stays the name as given.
  fs::current_path(dir_ / "bin");
  ScopedEnv path("PATH", (dir_ / "bin").c_str());
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken("argv-echo", "t", "u")), "token:[argv-echo][t][u]");
}

TEST_F(TokenScriptTest, LooksUpABareNameInPath) {
  // The name must exist in the working directory (the existence test looks there) and
  // is then searched for in PATH.
  script("cwd/tok.sh", "printf cwd");
  script("bin/tok.sh", "printf bin");
  script("skip/tok.sh/keep", "");           // a directory of that name is skipped
  write("noexec/tok.sh", "#!/bin/sh\nprintf noexec\n", 0644);  // so is a file without execute bits
  fs::create_directory(dir_ / "empty");
  fs::current_path(dir_ / "cwd");
  const std::string d = dir_.string();

  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string expected;
  };
  const std::string notFound = "error:exec: \"tok.sh\": executable file not found in $PATH";
  const Case cases[] = {
      {"first qualifying element", d + "/empty:" + d + "/skip:" + d + "/noexec:" + d + "//./bin/", "token:bin"},
      {"not in PATH", d + "/empty", notFound},
      {"empty element is the working directory", d + "/empty::" + d + "/bin", "token:cwd"},
      {"trailing empty element", d + "/empty:", "token:cwd"},
      {"empty PATH", std::string(), notFound},
      {"unset PATH", std::nullopt, notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path ? c.path->c_str() : nullptr);
    EXPECT_EQ(outcome(auth::GenerateCBCAuthToken("tok.sh", "t", "u")), c.expected);
  }

  // Found in PATH but absent from the working directory: the existence test fails first.
  fs::current_path(dir_ / "empty");
  ScopedEnv path("PATH", (dir_ / "bin").c_str());
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken("tok.sh", "t", "u")),
            "error:cannot find generate_auth_token.pl in: tok.sh");
  // A name that needs quoting is quoted in the not-found text.
  write("empty/we\"ird\x01", "", 0644);
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken("we\"ird\x01", "t", "u")),
            "error:exec: \"we\\\"ird\\x01\": executable file not found in $PATH");
}

TEST_F(TokenScriptTest, StandardErrorIsDiscardedAndLargeStreamsDoNotBlock) {
  // 5 MB on standard error before, between and after 5 MB on standard output: reading one
  // stream to its end before the other would leave the script blocked on a full pipe.
  const std::string path = script("big.sh",
                                  "echo secret-on-stderr >&2\n"
                                  "head -c 5242880 /dev/zero >&2\n"
                                  "head -c 5242880 /dev/zero | tr '\\0' a\n"
                                  "head -c 5242880 /dev/zero >&2\n"
                                  "printf end");

  // Catch anything that would reach this process's own standard error.
  char capturePath[] = "/tmp/token-script-stderr-XXXXXX";
  const int capture = ::mkstemp(capturePath);
  ASSERT_GE(capture, 0);
  const int savedStderr = ::dup(2);
  ::dup2(capture, 2);
  const Result<std::string> result = auth::GenerateCBCAuthToken(path, "t", "u");
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  struct stat st {};
  ::fstat(capture, &st);
  ::close(capture);
  ::unlink(capturePath);

  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value().size(), 5242880u + 3);
  EXPECT_EQ(result.value().substr(5242880), "end");
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(TokenScriptTest, NoDescriptorOfTheCallerLeaksIntoTheScript) {
  const std::string marker = write("marker-file", "");
  const int fd = ::open(marker.c_str(), O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  const std::string path = script("fds.sh", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0");
  const Result<std::string> result = auth::GenerateCBCAuthToken(path, "t", "u");
  ::close(fd);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value().find("marker-file"), std::string::npos) << result.value();
}

// A script that does not end by its limit is killed with what it started, and its run is a
// failure of its own: not the script's exit status, and not a setting to mend.
TEST_F(TokenScriptTest, AScriptPastItsLimitIsKilledWithWhatItStarted) {
  const std::string pidFile = (dir_ / "child.pid").string();
  const std::string path = script("slow.sh", "printf tok\n(sleep 300 & echo $! > " + pidFile + "; wait)");
  const Result<std::string> result = auth::GenerateCBCAuthToken(path, "t", "u", std::chrono::seconds(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "token script timed out after 1s: killed with the processes it started");
  EXPECT_EQ(auth::faultOf(result.error()), auth::Fault::TimedOut);
  EXPECT_EQ(result.error().kind, ErrorKind::Other);

  std::ifstream in(pidFile);
  pid_t started = 0;
  ASSERT_TRUE(in >> started);
  EXPECT_TRUE(testsupport::awaitProcessEnd(started));
}

// The program is opened once: each run executes that file, whatever its path names by then.
TEST_F(TokenScriptTest, RunsTheFileFoundWhateverThePathNamesLater) {
  const std::string path = script("tok.sh", "printf first");
  Result<auth::TokenProgram> program = auth::TokenProgram::find(path);
  ASSERT_TRUE(program.ok()) << program.error().text;
  const std::string other = script("other.sh", "printf second");
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(outcome(program->run("t", "u", auth::kTimeLimit)), "token:first");
  EXPECT_EQ(outcome(auth::GenerateCBCAuthToken(path, "t", "u")), "token:second");
}

// Root's own programs are trusted; a refusal is a setting for the operator to mend, whatever
// the reason: a missing script, a relative path, a folder others can write.
TEST(TrustedProgram, RootsProgramsPassAndRefusalsAreConfiguration) {
  EXPECT_TRUE(auth::TokenProgram::openTrusted("/bin/sh").ok());
  for (const std::string& path : {std::string("/nonexistent/token.sh"), std::string("bin/sh"), std::string("/tmp")}) {
    const Result<auth::TokenProgram> checked = auth::TokenProgram::openTrusted(path);
    ASSERT_FALSE(checked.ok()) << path;
    EXPECT_EQ(checked.error().kind, ErrorKind::Configuration) << path;
    EXPECT_EQ(checked.error().text.rfind("token script " + path + ": ", 0), 0u) << checked.error().text;
  }
}

}  // namespace
