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
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace quillo::logging {

enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5, Off = 6 };

// The logger's level from the configured number: its low 32 bits as signed, 0 meaning Info.
int levelFromSetting(std::int64_t setting);

// A value as the logger prints it. Lists keep their own form and are never quoted;
// everything else is rendered to text first and then written plain, quoted or multi-line.
// An empty text is written as a bare pair of double quotes.
class LogValue {
 public:
  LogValue(std::string_view text);
  LogValue(const std::string& text) : LogValue(std::string_view(text)) {}
  LogValue(const char* text) : LogValue(std::string_view(text)) {}
  // Whole numbers of any width, in decimal (not bool or characters).
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char>)
  LogValue(T number) {
    if constexpr (std::is_signed_v<T>) {
      setNumber(static_cast<std::int64_t>(number));
    } else {
      setNumber(static_cast<std::uint64_t>(number));
    }
  }
  LogValue(const Error& error);
  // 1s, 30s, 2m0s, 1h0m0s, 1.5s, 500ms, 0s, -5s; any duration type, truncated to nanoseconds.
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> duration)
      : LogValue(DurationTag{}, std::chrono::duration_cast<std::chrono::nanoseconds>(duration)) {}
  LogValue(const std::vector<std::string>& texts);    // ["a=1", "b"]
  LogValue(const json::Event& event);                 // map[a:1 b:map[c:x]], map[] when absent

  // The value's text before the choice of form (plain, quoted or multi-line).
  const std::string& text() const { return text_; }
  // Written as it is, never quoted: lists and the empty text.
  bool bare() const { return bare_; }
  // The text as a key: keys are written as they are.
  std::string_view keyText() const { return emptyText_ ? std::string_view() : std::string_view(text_); }

 private:
  struct DurationTag {};
  LogValue(DurationTag, std::chrono::nanoseconds duration);
  void setNumber(std::int64_t number);
  void setNumber(std::uint64_t number);

  std::string text_;
  bool bare_ = false;
  bool emptyText_ = false;
};

// The whole record line, line break included, as the logger writes it; `label` is the
// seven-character level label such as "[DEBUG]".
std::string formatRecord(std::chrono::system_clock::time_point time, std::string_view label,
                         std::string_view name, std::string_view message,
                         std::initializer_list<LogValue> args);

// Where the logger takes the time of each record (the system clock but in tests).
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// Whether `fd` is the journal's stream: systemd names the stream it connects to a service's
// standard output and error in JOURNAL_STREAM, as "<device>:<inode>" in decimal. A standard
// error that was redirected elsewhere (a file, a pipe, a terminal) no longer matches.
bool isJournalStream(int fd, const char* journalStream);

// The syslog priority the journal reads from the start of a line: "<3>" for errors, "<4>"
// warnings, "<6>" info, "<7>" debug and trace.
std::string_view priorityPrefix(Level level);

// `record` with every line starting with the priority of `level`: the journal takes each line
// as an entry of its own, and a record's continuation lines keep its priority.
std::string withPriority(Level level, const std::string& record);

class Logger {
 public:
  // `setting` is the configured level number (see levelFromSetting). When `fd` is the journal's
  // stream (decided here, once), every line of a record starts with its syslog priority, so that
  // `journalctl -p` sees the levels; anywhere else the records are written as they are.
  Logger(std::string name, std::int64_t setting, int fd = 2, TimeSource clock = std::chrono::system_clock::now);

  // `args` alternate keys and values; a trailing value without a key is written under
  // the key EXTRA_VALUE_AT_END.
  void debug(std::string_view message, std::initializer_list<LogValue> args = {});
  void error(std::string_view message, std::initializer_list<LogValue> args = {});
  void log(Level level, std::string_view message, std::initializer_list<LogValue> args);

  // Whether a record of this level is written; Off never is.
  bool enabled(Level level) const;

 private:
  std::string name_;
  int level_;
  int fd_;
  bool journal_;
  TimeSource clock_;
  std::mutex mutex_;
};

}  // namespace quillo::logging
