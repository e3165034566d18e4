#pragma once
// The token script: found by path (or in PATH for a bare name), started with the shared
// token and the user name as its two arguments, its standard output with every line feed
// removed taken as the token.

#include <optional>
#include <string>

#include "base/error.h"

namespace quillo::auth {

// What went wrong with the token script, beside the kind Other.
enum class Fault {
  ProgramFailed,  // the script ended in failure: an exit status other than 0, a signal
};
Error error(Fault fault, std::string text);
// The token script's code for `failure`, also through a wrapping that kept it; nullopt for any other.
std::optional<Fault> faultOf(const Error& failure);

// Runs the script at `path` as `path token user` with standard input from /dev/null and
// returns what it printed on standard output, line feeds removed. Standard error is read
// and thrown away. Errors: "cannot find generate_auth_token.pl in: <path>",
// `exec: "<name>": executable file not found in $PATH`, "fork/exec <program>: <reason>",
// "exit status N", "signal: <description>[ (core dumped)]" (Fault::ProgramFailed); a script
// that cannot be found has the kind ErrorKind::Configuration.
Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token,
                                         const std::string& user);

// The program GenerateCBCAuthToken would start for `path`, as an absolute path that means the
// same from any working directory and PATH: a relative path joined to the working directory, a
// bare name looked up in PATH. An Error when no program is found there.
Result<std::string> absoluteProgramPath(const std::string& path);

// Whether the program at `path` may be run for a flusher that holds the secrets of others: an
// absolute path whose real file and every directory above it (links resolved) are owned by root
// or by this process's effective user and writable by nobody else, as ssh asks of its command
// helpers. Refused with an ErrorKind::Configuration error naming the path and the reason:
// "token script <path>: <dir> is writable by group or others (mode 0777)".
Status checkTrustedProgram(const std::string& path);

// False only when `path` (links followed) does not exist; any other failure of the
// status query, such as a permission denied on the way, counts as existing.
bool exists(const std::string& path);

}  // namespace quillo::auth
