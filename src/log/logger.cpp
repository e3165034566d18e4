#include "log/logger.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "base/write_all.h"
#include "json/number.h"
#include "json/walk.h"
#include "log/output.h"

namespace quillo::logging {
namespace {

void appendUnsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

using json::appendInteger;

void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// Prepends the fraction of `value` with `precision` digits to `out` (written back to front),
// trailing zeros and then a bare decimal point left out; returns the whole part.
std::uint64_t prependFraction(std::string& reversed, std::uint64_t value, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(value % 10);
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    value /= 10;
  }
  if (print) reversed += '.';
  return value;
}

void prependUnsigned(std::string& reversed, std::uint64_t value) {
  do {
    reversed += static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

// A time span with unit letters, larger units first: 1h0m0s, 2m0s, 1.5s, 500ms, 1.5µs, 3ns.
std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Negating in unsigned arithmetic keeps the most negative span exact.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string reversed;  // built from the last character to the first
  if (u < 1'000'000'000) {
    int precision;
    if (u < 1'000) {
      reversed = "sn";
      precision = 0;
    } else if (u < 1'000'000) {
      reversed = "s\xB5\xC2";  // "µs", reversed byte by byte
      precision = 3;
    } else {
      reversed = "sm";
      precision = 6;
    }
    u = prependFraction(reversed, u, precision);
    prependUnsigned(reversed, u);
  } else {
    reversed = "s";
    u = prependFraction(reversed, u, 9);
    prependUnsigned(reversed, u % 60);
    u /= 60;
    if (u > 0) {
      reversed += 'm';
      prependUnsigned(reversed, u % 60);
      u /= 60;
      if (u > 0) {
        reversed += 'h';
        prependUnsigned(reversed, u);
      }
    }
  }
  if (negative) reversed += '-';
  return std::string(reversed.rbegin(), reversed.rend());
}

// The shortest digits that read back exactly; exponent form when the decimal exponent is
// below -4 or at least 6 (1e+06, 1.5e-05), plain otherwise (123456, 0.0001, -0).
void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  const json::Decimal decimal = json::shortestDecimal(value);
  if (decimal.exponent < -4 || decimal.exponent >= 6) {
    json::appendExponent(out, decimal, 2);
  } else {
    json::appendPlain(out, decimal);
  }
}

// The event record in its plain text form: map[key:value ...], lists as [a b], texts bare.
class EventPrinter {
 public:
  explicit EventPrinter(std::string& out) : out_(out) {}

  bool scalar(const json::Value& value) {
    switch (value.kind()) {
      case json::Kind::Null: out_ += "<nil>"; break;
      case json::Kind::Bool: out_ += value.asBool() ? "true" : "false"; break;
      case json::Kind::Int: appendInteger(out_, value.asInt()); break;
      case json::Kind::Double: appendFloat(out_, value.asDouble()); break;
      default: out_ += value.asString();
    }
    return true;
  }
  void beginList(const json::List&) { out_ += '['; }
  void element(std::size_t index) {
    if (index > 0) out_ += ' ';
  }
  void endList(const json::List&) { out_ += ']'; }
  void beginMap(const json::Map&) { out_ += "map["; }
  void member(const json::Key& key, std::size_t index) {
    if (index > 0) out_ += ' ';
    out_ += key.view();
    out_ += ':';
  }
  void endMap(const json::Map&) { out_ += ']'; }

 private:
  std::string& out_;
};

std::string formatEvent(const json::Event& event) {
  if (!event) return "map[]";
  std::string out;
  EventPrinter printer(out);
  json::walk(*event, printer);
  return out;
}

// A value is quoted when it holds any byte outside "-" (0x2D) to "~" (0x7E).
bool needsQuoting(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x2D || b > 0x7E) return true;
  }
  return false;
}

// One line of a multi-line value: as it is, but for the control characters other than the tab
// (CR, ESC, BEL, DEL, C1 controls), escaped as the quoted form writes them (\r, \x1b, \a,
// \u009b): a server's text or a file name must not move the cursor, clear the terminal or write
// over a line already shown.
void appendShownLine(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const text::Rune rune = text::decodeRune(text);
    const bool control = rune.value != '\t' && (rune.value < 0x20 || (rune.value >= 0x7F && rune.value <= 0x9F));
    if (control) {
      text::appendEscapedRune(out, rune.value, '"');  // a control is neither quote nor backslash
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
}

void appendPair(std::string& line, std::string_view key, const LogValue& value) {
  const std::string& text = value.text();
  if (text.find('\n') != std::string::npos) {
    line += "\n  ";
    line += key;
    line += "=\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      line += "  | ";
      appendShownLine(line, rest.substr(0, end));
      line += '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    line += "  ";
    return;
  }
  line += ' ';
  line += key;
  line += '=';
  if (!value.bare() && needsQuoting(text)) {
    line += text::quote(text);
  } else {
    line += text;
  }
}

const char* labelOf(Level level) {
  switch (level) {
    case Level::Trace: return "[TRACE]";
    case Level::Debug: return "[DEBUG]";
    case Level::Info: return "[INFO] ";
    case Level::Warn: return "[WARN] ";
    case Level::Error: return "[ERROR]";
    case Level::Off: break;
  }
  return nullptr;
}

// A whole decimal number, nothing before or after it.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view text = journalStream;
  const auto colon = text.find(':');
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (colon == std::string_view::npos || !parseDecimal(text.substr(0, colon), device) ||
      !parseDecimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == device && static_cast<std::uint64_t>(status.st_ino) == inode;
}

std::string withPriority(Level level, const std::string& record) {
  const std::string_view prefix = priorityPrefix(level);
  std::string out;
  out.reserve(record.size() + 8 * prefix.size());
  std::size_t start = 0;
  while (start < record.size()) {
    const std::size_t end = record.find('\n', start);
    const std::size_t stop = end == std::string::npos ? record.size() : end + 1;
    out += prefix;
    out.append(record, start, stop - start);
    start = stop;
  }
  return out;
}

std::string_view priorityPrefix(Level level) {
  switch (level) {
    case Level::Error: return "<3>";
    case Level::Warn: return "<4>";
    case Level::Info: return "<6>";
    case Level::Trace:
    case Level::Debug:
    case Level::Off: break;
  }
  return "<7>";
}

int levelFromSetting(std::int64_t setting) {
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(setting)));
  return low == 0 ? static_cast<int>(Level::Info) : low;
}

LogValue::LogValue(std::string_view text) {
  if (text.empty()) {
    text_ = "\"\"";
    bare_ = true;
    emptyText_ = true;
  } else {
    text_ = text;
  }
}

void LogValue::setNumber(std::int64_t number) { appendInteger(text_, number); }

void LogValue::setNumber(std::uint64_t number) { appendUnsigned(text_, number); }

LogValue::LogValue(const Error& error) : text_(error.text) {}

LogValue::LogValue(DurationTag, std::chrono::nanoseconds duration) : text_(formatDuration(duration)) {}

LogValue::LogValue(const std::vector<std::string>& texts) : bare_(true) {
  text_ += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text_ += ", ";
    text_ += text::quote(texts[i]);
  }
  text_ += ']';
}

LogValue::LogValue(const json::Event& event) : text_(formatEvent(event)) {}

std::string formatRecord(std::chrono::system_clock::time_point time, std::string_view label,
                         std::string_view name, std::string_view message,
                         std::initializer_list<LogValue> args) {
  const detail::LocalTime local = detail::localTime(time);
  const std::tm& tm = local.fields;
  std::string line;
  line.reserve(64 + name.size() + message.size());
  appendInteger(line, static_cast<std::int64_t>(tm.tm_year) + 1900);
  line += '-';
  appendTwoDigits(line, tm.tm_mon + 1);
  line += '-';
  appendTwoDigits(line, tm.tm_mday);
  line += 'T';
  appendTwoDigits(line, tm.tm_hour);
  line += ':';
  appendTwoDigits(line, tm.tm_min);
  line += ':';
  appendTwoDigits(line, tm.tm_sec);
  line += '.';
  line += static_cast<char>('0' + local.milliseconds / 100);
  appendTwoDigits(line, local.milliseconds % 100);
  if (tm.tm_gmtoff == 0) {
    line += 'Z';
  } else {
    // Whole minutes of the offset, seconds dropped.
    long minutes = tm.tm_gmtoff / 60;
    line += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    appendTwoDigits(line, static_cast<int>(minutes / 60 % 100));
    appendTwoDigits(line, static_cast<int>(minutes % 60));
  }
  line += ' ';
  line += label;
  line += ' ';
  line += name;
  line += ": ";
  line += message;
  if (args.size() > 0) {
    line += ':';
    const LogValue* arg = args.begin();
    std::size_t left = args.size();
    for (; left >= 2; arg += 2, left -= 2) appendPair(line, arg[0].keyText(), arg[1]);
    if (left == 1) appendPair(line, "EXTRA_VALUE_AT_END", arg[0]);
  }
  line += '\n';
  return line;
}

Logger::Logger(std::string name, std::int64_t setting, int fd, TimeSource clock)
    : name_(std::move(name)),
      level_(levelFromSetting(setting)),
      fd_(fd),
      journal_(isJournalStream(fd, std::getenv("JOURNAL_STREAM"))),
      clock_(std::move(clock)) {}

bool Logger::enabled(Level level) const { return level != Level::Off && static_cast<int>(level) >= level_; }

void Logger::debug(std::string_view message, std::initializer_list<LogValue> args) {
  log(Level::Debug, message, args);
}

void Logger::error(std::string_view message, std::initializer_list<LogValue> args) {
  log(Level::Error, message, args);
}

void Logger::log(Level level, std::string_view message, std::initializer_list<LogValue> args) {
  if (!enabled(level)) return;
  const char* label = labelOf(level);
  if (label == nullptr) return;
  // The whole record is built first, so that it leaves in one write.
  std::string line = formatRecord(clock_(), label, name_, message, args);
  if (journal_) line = withPriority(level, line);
  std::lock_guard<std::mutex> lock(mutex_);
  (void)io::writeAll(fd_, line);  // a failed write is dropped: there is nowhere to report it
}

}  // namespace quillo::logging
