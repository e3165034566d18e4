#pragma once
// The token script: found by path (or in PATH for a bare name), started with the shared
// token and the user name as its two arguments, its standard output with every line feed
// removed taken as the token.

#include <string>

#include "base/error.h"

namespace quillo::auth {

// Runs the script at `path` as `path token user` with standard input from /dev/null and
// returns what it printed on standard output, line feeds removed. Standard error is read
// and thrown away. Errors: "cannot find generate_auth_token.pl in: <path>",
// `exec: "<name>": executable file not found in $PATH`, "fork/exec <program>: <reason>",
// "exit status N", "signal: <description>[ (core dumped)]"; a script that cannot be found has
// the kind ErrorKind::Configuration.
Result<std::string> GenerateCBCAuthToken(const std::string& path, const std::string& token,
                                         const std::string& user);

// False only when `path` (links followed) does not exist; any other failure of the
// status query, such as a permission denied on the way, counts as existing.
bool exists(const std::string& path);

}  // namespace quillo::auth
