#pragma once
// The token script: found by path (or in PATH for a bare name), or checked for a flusher;
// opened once and started from that descriptor with the shared token and the user name as its
// two arguments, under a time limit; its standard output with every line feed removed taken as
// the token.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace quillo::auth {

// What went wrong with the token script, beside the kind Other.
enum class Fault {
  ProgramFailed,  // the script ended in failure: an exit status other than 0, a signal
  TimedOut,       // the script ran past its time limit and was killed with what it started
};
Error error(Fault fault, std::string text);
// The token script's code for `failure`, also through a wrapping that kept it; nullopt for any other.
std::optional<Fault> faultOf(const Error& failure);

// The longest a token script runs: at the limit it is killed with every process it started.
inline constexpr std::chrono::milliseconds kTimeLimit{std::chrono::seconds(10)};

// A token script opened once: each run executes this very file, whatever its path names by
// then, so that nothing can be swapped in between finding (or checking) it and running it.
class TokenProgram {
 public:
  // The program for `path` as the tool finds it: a path with "/" as it is (a relative one in
  // the working directory), a bare name looked up in PATH; opened, links followed. Errors:
  // "cannot find generate_auth_token.pl in: <path>" and `exec: "<name>": executable file not
  // found in $PATH` (ErrorKind::Configuration), "fork/exec <program>: <reason>".
  static Result<TokenProgram> find(const std::string& path);

  // The program at `path` for a flusher that holds the secrets of others: an absolute path
  // whose every directory, as written and in every link it goes through, and the file it
  // ends at are owned by root or by this process's effective user and writable by nobody else,
  // as ssh asks of its command helpers. It is walked one name at a time through descriptors,
  // without following a link unchecked, and the file is checked as it was opened. Refused
  // with an ErrorKind::Configuration error naming the path and the reason:
  // "token script <path>: <dir> is writable by group or others (mode 0777)".
  static Result<TokenProgram> openTrusted(const std::string& path);

  // Runs the program as `path token user` (the path as given) with standard input from
  // /dev/null, in a process group of its own, and returns what it printed on standard output,
  // line feeds removed. Standard error is read and thrown away. When `limit` passes first, the
  // group is killed: "token script timed out after 10s: killed with the processes it started"
  // (Fault::TimedOut). Errors besides: "fork/exec <program>: <reason>", "exit status N",
  // "signal: <description>[ (core dumped)]" (Fault::ProgramFailed).
  Result<std::string> run(const std::string& token, const std::string& user, std::chrono::milliseconds limit) const;

 private:
  TokenProgram(std::string path, std::string program, Fd file)
      : path_(std::move(path)), program_(std::move(program)), file_(std::move(file)) {}

  std::string path_;     // as given: the script's argv[0]
  std::string program_;  // the file found for it, as errors name it
  Fd file_;              // opened with O_PATH: executed, never read
};

// The program `path` names, found and run at once under `limit` (TokenProgram::find, run).
Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token, const std::string& user,
                                         std::chrono::milliseconds limit = kTimeLimit);

// The program GenerateCBCAuthToken would start for `path`, as an absolute path that means the
// same from any working directory and PATH: a relative path joined to the working directory, a
// bare name looked up in PATH. An Error when no program is found there.
Result<std::string> absoluteProgramPath(const std::string& path);

// False only when `path` (links followed) does not exist; any other failure of the
// status query, such as a permission denied on the way, counts as existing.
bool exists(const std::string& path);

}  // namespace quillo::auth
