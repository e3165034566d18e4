/*
 * Turns the outcome of a flush into text and back, with a strict reader that refuses what the
 * writer would not produce. Encoding puts the entries on the operator first, adds lines until the
 * size limit, then writes the head, since its left-out count is known only at that point. Decoding
 * walks the lines by number, reads the head's counts first and checks the entry lines against
 * them. Both directions share the labels below and the escaping, which keeps tabs and line ends
 * out of names and reasons so that they can separate fields and lines.
 */
#include "flush/flush_record.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/integer.h"
#include "base/text.h"

namespace quillo::flush {
namespace {

constexpr std::string_view kHeader = "quillo-spool-flush last flush 2";
// The head's lines after the exit status, each a count.
constexpr std::string_view kWaitingCount = "waiting ";
constexpr std::string_view kOperatorCount = "operator ";
constexpr std::string_view kLeftOutCount = "left-out ";
// Tied to the line order written by head() and to the numbered cases in decodeFlushRecord: a line
// added to the head changes all three.
constexpr std::size_t kHeadLines = 6;
constexpr std::string_view kOperator = "operator";
constexpr std::string_view kServer = "server";

// `text` cut to at most `size` bytes at a character's boundary, with "..." when cut.
std::string cut(std::string text, std::size_t size) {
  if (text.size() <= size) return text;
  // Room for the three dots, so `size` must be at least 3. The loop steps back while the first
  // byte to be dropped continues a character: with size 10 and a two-byte character at bytes 6 and
  // 7, end goes from 7 to 6 and the result is 9 bytes.
  std::size_t end = size - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

bool isRecordTime(std::string_view time) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (time.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < time.size(); ++i) {
    // A 'd' matches any digit and other characters match themselves; the shape alone is compared,
    // not the range of a month or an hour.
    if (kShape[i] == 'd' ? !text::isDigit(time[i]) : time[i] != kShape[i]) return false;
  }
  return true;
}

// A field of a waiting line: printable text, no tab.
bool isPrintableField(std::string_view field) {
  // Text that escaping leaves unchanged has nothing left to escape. Escaped text passes too, as
  // its backslashes are kept as they are.
  return !field.empty() && escapedText(field) == field;
}

// Empty fields are kept, so n tabs give n + 1 fields. The views point into the caller's text.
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

// The number after `label` on `line`: decimal digits, at most `largest`; else "not <what>".
Result<std::size_t> countLine(std::string_view line, std::string_view label, std::size_t largest, std::string_view what) {
  // Wrong label, bad digits and a number out of range all give this one error.
  const auto refused = [what] { return Error(ErrorKind::Syntax, "not " + std::string(what)); };
  if (!line.starts_with(label)) return refused();
  Result<std::uint64_t> number = text::parseUnsignedInteger(line.substr(label.size()), text::IntegerSyntax{}, 0, largest);
  if (!number) return refused();
  return static_cast<std::size_t>(*number);
}

// Takes the counts as arguments because a record being encoded need not have its own onOperator
// and leftOut filled in.
std::string head(const FlushRecord& record, std::size_t waiting, std::size_t onOperator, std::size_t leftOut) {
  return std::string(kHeader) + "\nfinished " + record.finishedAt + "\nexit " + std::to_string(record.exitStatus) + "\n" +
         std::string(kWaitingCount) + std::to_string(waiting) + "\n" + std::string(kOperatorCount) +
         std::to_string(onOperator) + "\n" + std::string(kLeftOutCount) + std::to_string(leftOut) + "\n";
}

std::string waitingLineOf(const WaitingEntry& waiting) {
  // Escaped before it is cut, so the limit holds for the bytes written: one control byte can
  // become four, as in \x01.
  return "waiting\t" + std::string(waiting.onOperator ? kOperator : kServer) + "\t" + escapedText(waiting.entry) + "\t" +
         cut(escapedText(waiting.reason), kReasonMaxSize) + "\n";
}

}  // namespace

bool FlushRecord::leavesOutOperatorEntries() const {
  const auto listed = static_cast<std::size_t>(
      std::count_if(waiting.begin(), waiting.end(), [](const WaitingEntry& line) { return line.onOperator; }));
  // With 5 on the operator by the head's count and 3 such lines listed, two were left out.
  return onOperator > listed;
}

const WaitingEntry* FlushRecord::find(std::string_view name) const {
  // Decoded entries hold escaped names, so the name sought is escaped the same way before
  // comparing.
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
    // The size tells a broken byte from a replacement character really present in the text, which
    // is valid UTF-8 of three bytes.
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
  // Pointers are reordered instead of entries, which leaves the caller's record untouched and
  // copies no strings.
  std::vector<const WaitingEntry*> order;
  order.reserve(record.waiting.size());
  for (const WaitingEntry& waiting : record.waiting) order.push_back(&waiting);
  const auto operatorsEnd = std::stable_partition(order.begin(), order.end(), [](const WaitingEntry* w) { return w->onOperator; });
  const auto onOperator = static_cast<std::size_t>(operatorsEnd - order.begin());
  // The head is counted at its widest, with every entry left out: a shorter count only frees room.
  const std::size_t room = kFlushRecordMaxSize - head(record, order.size(), onOperator, order.size()).size();
  std::string lines;
  std::size_t listed = 0;
  for (const WaitingEntry* waiting : order) {
    // The first line that does not fit ends the list: what is listed stays the operator's first.
    const std::string line = waitingLineOf(*waiting);
    // A line that fills the room exactly still fits.
    if (lines.size() + line.size() > room) break;
    lines += line;
    ++listed;
  }
  return head(record, order.size(), onOperator, order.size() - listed) + lines;
}

Result<FlushRecord> decodeFlushRecord(std::string_view text) {
  if (!text.ends_with('\n')) return Error(ErrorKind::Syntax, "not a flush record: no line end at its end");
  FlushRecord record;
  std::size_t waitingCount = 0;
  std::size_t operatorLines = 0;
  std::size_t number = 0;
  while (!text.empty()) {
    // Always found: the text ends in a line end, checked above, and whole lines are removed.
    // Otherwise end + 1 would wrap to 0 and the loop would not advance.
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    const auto fault = [number](std::string_view what) {
      return Error(ErrorKind::Syntax, "not a flush record: line " + std::to_string(number) + ": " + std::string(what));
    };
    // Starts as a success so that an entry line, which sets no count, passes the check after the
    // switch.
    Result<std::size_t> count = std::size_t{0};
    switch (number) {
      case 1:
        if (line != kHeader) return fault("not its first line");
        continue;
      case 2:
        if (!line.starts_with("finished ") || !isRecordTime(line.substr(9))) return fault("no time it finished");
        record.finishedAt = std::string(line.substr(9));
        continue;
      case 3:
        count = countLine(line, "exit ", 255, "an exit status");
        if (count) record.exitStatus = static_cast<int>(*count);
        break;
      case 4:
        count = countLine(line, kWaitingCount, 999'999'999, "a count of entries waiting");
        if (count) waitingCount = *count;
        break;
      case 5:
        count = countLine(line, kOperatorCount, waitingCount, "a count of entries on the operator");
        if (count) record.onOperator = *count;
        break;
      case 6:
        count = countLine(line, kLeftOutCount, waitingCount, "a count of entries left out");
        if (count) record.leftOut = *count;
        break;
      default: {
        Result<WaitingEntry> waiting = waitingLine(line);
        if (!waiting) return fault(waiting.error().text);
        if (waiting->onOperator) {
          // The two numbers are equal while only operator lines were stored. After operator,
          // operator, server they are 2 and 3, so a further operator line is refused.
          if (operatorLines++ < record.waiting.size()) return fault("an entry on the operator after one on the server");
        }
        record.waiting.push_back(std::move(waiting).value());
      }
    }
    if (!count) return fault(count.error().text);
  }
  // Needed apart from the count checks: a text ending after "waiting 0" would agree with the zero
  // defaults.
  if (number < kHeadLines) return Error(ErrorKind::Syntax, "not a flush record: too short");
  // The lines must agree with the counts before them: all but those left out, and every entry on
  // the operator unless some were left out.
  const bool allListed = record.waiting.size() + record.leftOut == waitingCount;
  // For waiting 5, operator 3, left-out 1, four lines must follow, at most three of them on the
  // operator; with left-out 0, exactly three of five.
  if (!allListed || operatorLines > record.onOperator || (record.leftOut == 0 && operatorLines != record.onOperator)) {
    return Error(ErrorKind::Syntax, "not a flush record: its lines disagree with its counts");
  }
  return record;
}

std::string recordTimeNow() {
  const std::time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  // Gives the shape isRecordTime demands, 20 characters for a four-digit year, which fits the
  // buffer with its terminator.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace quillo::flush
