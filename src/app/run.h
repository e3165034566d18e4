#pragma once
// The run sequence: options, client, event source, login, submission, exit status.

#include <string>
#include <string_view>
#include <vector>

namespace app {

constexpr const char* kVersion = "1.0.1";
constexpr const char* kDefaultServerAddr = "http://localhost:8042/zarn";
constexpr const char* kDefaultTokenScript = "/usr/local/zarn/bin/generate_auth_token.pl";

// Returns the exit status: 0 success, version or help; 1 a failure after the options were
// read; 2 an option error. The fatal-error line ends the process itself with status 1.
int run(std::string_view program, const std::vector<std::string>& args);

}  // namespace app
