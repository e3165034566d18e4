#pragma once
// The run sequence: options, client, event source, login, submission, exit status.

#include <string>
#include <string_view>
#include <vector>

namespace quillo::app {

// Returns the exit status: 0 success, version or help; 1 a failure after the options were
// read; 2 an option error; 75 the event was not delivered and is kept in the spool. The fatal-error line ends the process itself with status 1.
int run(std::string_view program, const std::vector<std::string>& args);

}  // namespace quillo::app
