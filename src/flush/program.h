#pragma once
// The whole flusher program: options, the environment's secrets, one flush, the exit status.

#include <string>
#include <vector>

namespace quillo::flush {

// `args` are the words after the program name. Returns the exit status: 0 nothing left to
// send, 75 entries remain, 1 a local fault, 2 a usage error.
int runProgram(const std::vector<std::string>& args);

}  // namespace quillo::flush
