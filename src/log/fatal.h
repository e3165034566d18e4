#pragma once
// The fatal-error line: "2026/12/15 03:20:51 <text>\n" on standard error, independent of
// the log level, then the process ends at once with status 1 (_exit: nothing is flushed,
// no exit handler runs).

#include <chrono>
#include <string>
#include <string_view>

namespace quillo::logging {

// The line as written; a text that already ends in a line break gets no second one.
std::string fatalLine(std::string_view text, std::chrono::system_clock::time_point now);

[[noreturn]] void fatal(std::string_view text, int fd = 2);

}  // namespace quillo::logging
