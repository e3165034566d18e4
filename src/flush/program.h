#pragma once
// The whole flusher program: options, the environment's secrets, one flush, the exit status.

#include <string>
#include <vector>

namespace quillo::flush {

// `args` are the words after the program name. Returns the exit status: 0 nothing left to
// send, 75 entries remain, 78 entries wait on the operator, 1 a local fault, 2 a usage error;
// with --check the state (0 to 3, a usage error 3), with --list 0 or 1.
int runProgram(const std::vector<std::string>& args);

}  // namespace quillo::flush
