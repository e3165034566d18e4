#pragma once
// Helpers shared by the record logger and the fatal-error line (not part of the interface).

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>

#include <unistd.h>

namespace logging::detail {

// Writes the whole text: one write(2) call normally takes it all; after a partial write or an
// interruption by a signal the loop writes the rest. Other failures are dropped: there is
// nowhere to report them.
inline void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct LocalTime {
  std::tm fields{};
  int milliseconds = 0;  // truncated, 0 to 999
};

// The time in the local zone (TZ as last read by tzset); tm_gmtoff holds the UTC offset.
inline LocalTime localTime(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  LocalTime out;
  out.milliseconds =
      static_cast<int>(std::chrono::floor<std::chrono::milliseconds>(time - seconds).count());
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  localtime_r(&t, &out.fields);
  return out;
}

}  // namespace logging::detail
