#pragma once
// The run's levelled key/value logger: one record per call, written to a file descriptor
// in a single write under the logger's lock. Records look like
//   2026-12-15T03:20:51.123+0100 [DEBUG] quillo-create-remote: performing request: method=POST url=http://h/x

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace logging {

enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5, Off = 6 };

// The logger's level from the configured number: its low 32 bits as signed, 0 meaning Info.
int levelFromSetting(std::int64_t setting);

// A value as the logger prints it. Lists keep their own form and are never quoted;
// everything else is rendered to text first and then written plain, quoted or multi-line.
class LogValue {
 public:
  LogValue(std::string_view text);
  LogValue(const std::string& text) : LogValue(std::string_view(text)) {}
  LogValue(const char* text) : LogValue(std::string_view(text)) {}
  LogValue(std::int64_t number);
  LogValue(int number) : LogValue(static_cast<std::int64_t>(number)) {}
  LogValue(const Error& error);
  LogValue(std::chrono::nanoseconds duration);        // 1s, 30s, 2m0s, 1.5s, 0s
  LogValue(const std::vector<std::string>& texts);    // ["a=1", "b"]
  LogValue(const json::Event& event);                 // map[a:1 b:map[c:x]]

  const std::string& text() const { return text_; }
  bool isList() const { return isList_; }

 private:
  std::string text_;
  bool isList_ = false;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // `setting` is the configured level number (see levelFromSetting).
  Logger(std::string name, std::int64_t setting, int fd = 2, Clock clock = std::chrono::system_clock::now);

  // `args` alternate keys and values; a trailing value without a key is written under
  // the key EXTRA_VALUE_AT_END.
  void debug(std::string_view message, std::initializer_list<LogValue> args = {});
  void error(std::string_view message, std::initializer_list<LogValue> args = {});
  void log(Level level, std::string_view message, std::initializer_list<LogValue> args);

  bool enabled(Level level) const;

 private:
  std::string name_;
  int level_;
  int fd_;
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace logging
