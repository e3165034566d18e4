#include "flush/flush_record.h"

#include <ctime>
#include <optional>

#include "base/text.h"

namespace quillo::flush {
namespace {

constexpr std::string_view kHeader = "quillo-spool-flush last flush 1";
constexpr std::string_view kOperator = "operator";
constexpr std::string_view kServer = "server";

// `text` cut to at most `size` bytes at a character's boundary, with "..." when cut.
std::string cut(std::string text, std::size_t size) {
  if (text.size() <= size) return text;
  std::size_t end = size - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

bool isRecordTime(std::string_view time) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (time.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (kShape[i] == 'd' ? !text::isDigit(time[i]) : time[i] != kShape[i]) return false;
  }
  return true;
}

// A field of a waiting line: printable text, no tab.
bool isPrintableField(std::string_view field) {
  return !field.empty() && escapedText(field) == field;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

Result<WaitingEntry> waitingLine(std::string_view line) {
  const std::vector<std::string_view> fields = splitTabs(line);
  if (fields.size() != 4 || fields[0] != "waiting") return Error(ErrorKind::Syntax, "not a waiting line");
  if (fields[1] != kOperator && fields[1] != kServer) return Error(ErrorKind::Syntax, "neither operator nor server");
  if (!isPrintableField(fields[2]) || !isPrintableField(fields[3])) return Error(ErrorKind::Syntax, "an empty or unprintable field");
  if (fields[3].size() > kReasonMaxSize) return Error(ErrorKind::Syntax, "a reason too long");
  return WaitingEntry{std::string(fields[2]), fields[1] == kOperator, std::string(fields[3])};
}

Result<int> exitLine(std::string_view line) {
  if (!line.starts_with("exit ")) return Error(ErrorKind::Syntax, "no exit status");
  const std::string_view digits = line.substr(5);
  if (digits.empty() || digits.size() > 3) return Error(ErrorKind::Syntax, "not an exit status");
  int status = 0;
  for (char c : digits) {
    if (!text::isDigit(c)) return Error(ErrorKind::Syntax, "not an exit status");
    status = status * 10 + (c - '0');
  }
  if (status > 255) return Error(ErrorKind::Syntax, "not an exit status");
  return status;
}

}  // namespace

const WaitingEntry* FlushRecord::find(std::string_view name) const {
  const std::string shown = escapedText(name);
  for (const WaitingEntry& line : waiting) {
    if (line.entry == shown) return &line;
  }
  return nullptr;
}

std::string escapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const text::Rune rune = text::decodeRune(text.substr(at));
    if (rune.value == text::kInvalidRune && rune.size == 1) {
      out += "\\x";
      out += text::kLowerHexDigits[static_cast<unsigned char>(text[at]) >> 4];
      out += text::kLowerHexDigits[static_cast<unsigned char>(text[at]) & 0xF];
    } else if (text::isPrintable(rune.value)) {
      out.append(text.substr(at, rune.size));
    } else {
      text::appendEscapedRune(out, rune.value, '\0');
    }
    at += rune.size;
  }
  return out;
}

std::string encodeFlushRecord(const FlushRecord& record) {
  std::string out = std::string(kHeader) + "\nfinished " + record.finishedAt + "\nexit " +
                    std::to_string(record.exitStatus) + "\n";
  for (const WaitingEntry& waiting : record.waiting) {
    const std::string line = "waiting\t" + std::string(waiting.onOperator ? kOperator : kServer) + "\t" +
                             escapedText(waiting.entry) + "\t" + cut(escapedText(waiting.reason), kReasonMaxSize) + "\n";
    if (out.size() + line.size() > kFlushRecordMaxSize) break;
    out += line;
  }
  return out;
}

Result<FlushRecord> decodeFlushRecord(std::string_view text) {
  if (!text.ends_with('\n')) return Error(ErrorKind::Syntax, "not a flush record: no line end at its end");
  FlushRecord record;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    const auto fault = [number](std::string_view what) {
      return Error(ErrorKind::Syntax, "not a flush record: line " + std::to_string(number) + ": " + std::string(what));
    };
    if (number == 1) {
      if (line != kHeader) return fault("not its first line");
    } else if (number == 2) {
      if (!line.starts_with("finished ") || !isRecordTime(line.substr(9))) return fault("no time it finished");
      record.finishedAt = std::string(line.substr(9));
    } else if (number == 3) {
      Result<int> status = exitLine(line);
      if (!status) return fault(status.error().text);
      record.exitStatus = *status;
    } else {
      Result<WaitingEntry> waiting = waitingLine(line);
      if (!waiting) return fault(waiting.error().text);
      record.waiting.push_back(std::move(waiting).value());
    }
  }
  if (number < 3) return Error(ErrorKind::Syntax, "not a flush record: too short");
  return record;
}

std::string recordTimeNow() {
  const std::time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace quillo::flush
