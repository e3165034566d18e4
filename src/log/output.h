#pragma once
// Helpers shared by the record logger and the fatal-error line (not part of the interface).

#include <chrono>
#include <ctime>

namespace quillo::logging::detail {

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

}  // namespace quillo::logging::detail
