/*
 * Checks how log values become text, which form each pair takes in a record, which levels pass the
 * setting, and how records reach the descriptor. The form tests go through pairsOf, which formats
 * a record at a fixed time and cuts off its head; the logger tests pass a clock with the same time
 * and read the records back from a pipe. Stamps follow the local zone, so a test that compares
 * whole stamps sets a ZoneGuard before it logs. The journal tests set JOURNAL_STREAM in the same
 * way before their logger is made.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/zone_guard.h"

using namespace quillo;

namespace quillo::logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15T03:20:51.123999Z: the fraction must be truncated to .123.
const system_clock::time_point kTime = system_clock::time_point(1797304851s) + 123999us;

using testsupport::ZoneGuard;

// A pipe in packet mode: every write(2) arrives as a read of its own, so each captured
// record shows it left in exactly one write.
class PacketPipe {
 public:
  // O_NONBLOCK lets writes() stop at an empty pipe although the write end is still open. Packet
  // mode splits a write of more than PIPE_BUF bytes into several packets, so records sent through
  // this pipe have to stay shorter than that. A constructor cannot use ASSERT, hence ADD_FAILURE.
  PacketPipe() {
    if (pipe2(fds_, O_DIRECT | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2: " << errno;
  }
  ~PacketPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }

  // Drains the pipe and returns one string per packet, oldest first. A second call returns only
  // what was written since the first, which lets a test reuse one pipe for several rounds.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    // Larger than PIPE_BUF on Linux: a read with a buffer smaller than the packet would throw the
    // rest of it away.
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fds_[0], buffer, sizeof buffer);
      // An empty pipe gives -1 with EAGAIN here, which is the usual way out of the loop.
      if (n <= 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The part of a record after the message: the pairs and the line break.
std::string pairsOf(std::initializer_list<LogValue> args) {
  // In UTC the stamp ends in "Z", as the head below expects.
  ZoneGuard zone("UTC0");
  const std::string line = formatRecord(kTime, "[DEBUG]", "n", "m", args);
  const std::string head = "2026-12-15T03:20:51.123Z [DEBUG] n: m";
  EXPECT_EQ(line.substr(0, head.size()), head);
  // What is left is ":" and the pairs, or just the line break when there are none. A line shorter
  // than the head would make substr throw.
  return line.substr(head.size());
}

struct TextCase {
  // Being a LogValue, it makes each initializer in the table pick its conversion by its own C++
  // type.
  LogValue value;
  std::string expected;
};

TEST(LogValueTest, RendersTextsNumbersErrorsAndLists) {
  // An empty text renders as two quotes, but an empty error as nothing. List elements are each
  // quoted and escaped, even when plain. The smallest 64-bit integer is written as a subtraction
  // because its digits alone do not fit a signed literal.
  const std::vector<TextCase> cases = {
      {"abc", "abc"},
      {"", "\"\""},
      {std::string("a b"), "a b"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {42, "42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::size_t{7}, "7"},
      {Error(ErrorKind::Connection, "dial tcp: connection refused"), "dial tcp: connection refused"},
      {Error(ErrorKind::Other, ""), ""},
      {std::vector<std::string>{}, "[]"},
      {std::vector<std::string>{"a=1", "b"}, "[\"a=1\", \"b\"]"},
      {std::vector<std::string>{"say \"hi\"", "tab\there", ""}, "[\"say \\\"hi\\\"\", \"tab\\there\", \"\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.text(), c.expected);
}

TEST(LogValueTest, RendersDurationsLargestUnitFirst) {
  // From one second up, the units run down to seconds even when these are zero, as in 2m0s; below
  // that a single smaller unit carries the fraction, as in 1.5ms. The magnitude of min() is one
  // more than max() can hold, so it cannot be had by negating the count.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0s"},
      {1s, "1s"},
      {30s, "30s"},
      {120s, "2m0s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {3ns, "3ns"},
      {-5s, "-5s"},
      {-1500us, "-1.5ms"},
      {25h + 1min + 1s + 500ms, "25h1m1.5s"},
      {61s + 1ns, "1m1.000000001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& [duration, expected] : cases) {
    EXPECT_EQ(LogValue(duration).text(), expected) << duration.count() << "ns";
  }
}

TEST(LogValueTest, RendersFloatsInEvents) {
  // The cases lie on both sides of the change to exponent form: 999999 stays plain but 1e6 becomes
  // 1e+06, and 0.0001 stays plain but 1.5e-5 becomes 1.5e-05. Exponents have at least two digits,
  // and negative zero keeps its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {1e6, "1e+06"},
      {1.5e-5, "1.5e-05"},
      {-2.5e20, "-2.5e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1234567.0, "1.234567e+06"},
      {999999.0, "999999"},
      {123456.0, "123456"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.1, "0.1"},
      {3.0, "3"},
      {-1.25, "-1.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(LogValue(json::Event(json::Map{{"f", number}})).text(), "map[f:" + expected + "]") << number;
  }
}

TEST(LogValueTest, RendersEventsWithSortedKeysAndNesting) {
  // A default event and one made from an empty map render alike.
  EXPECT_EQ(LogValue(json::Event()).text(), "map[]");
  EXPECT_EQ(LogValue(json::Event(json::Map{})).text(), "map[]");

  const json::Map event = {
      {"b", 1},
      {"a", "x y"},
      {"c", true},
      {"d", json::Null{}},
      {"e", json::List{1, "s", json::List{}, json::Map{}, false, json::Null{}}},
      {"f", json::Map{{"h", json::List{json::Map{{"i", "j"}}}}, {"g", 1.5}}},
      {"\xC3\xA9", "accent"},  // sorts after ASCII by byte
      {"B", "upper"},          // sorts before lower case
  };
  // Nested maps are sorted too: "f" lists h before g above, yet g comes first here. Texts inside
  // an event are not quoted, so "x y" is told from two items only by its place.
  EXPECT_EQ(LogValue(json::Event(event)).text(),
            "map[B:upper a:x y b:1 c:true d:<nil> e:[1 s [] map[] false <nil>] f:map[g:1.5 h:[map[i:j]]] "
            "\xC3\xA9:accent]");
}

TEST(LogValueTest, DeeplyNestedEventDoesNotExhaustTheStack) {
  constexpr int kDepth = 10000;
  json::Value value = "x";
  // Builds from the inside out: even steps wrap the value in a list, odd ones in a map under "k".
  // The value is moved at each step, never copied.
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      json::List list;
      list.push_back(std::move(value));
      value = json::Value(std::move(list));
    } else {
      json::Map map;
      map.emplace("k", std::move(value));
      value = json::Value(std::move(map));
    }
  }
  // Built without an initializer list, whose elements would be copied: a copy of a value
  // this deep recurses once per level, more than an unoptimised sanitized build's stack holds.
  json::Event event = json::Map{};
  event->emplace("root", std::move(value));
  const std::string text = LogValue(event).text();
  std::string expected = "map[root:";
  // Runs from the outermost level inwards, the reverse of the building loop. The last step built,
  // 9999, is odd, so the text opens with "map[k:" right after the root.
  for (int i = kDepth - 1; i >= 0; --i) expected += i % 2 == 0 ? "[" : "map[k:";
  expected += "x";
  // Lists and maps both close with "]", so one bracket per level is enough, plus one for the root
  // map.
  expected.append(kDepth, ']');
  expected += "]";
  EXPECT_EQ(text, expected);
  // Taken apart level by level, so that freeing the test's own record does not recurse deeply.
  json::Value rest = std::move(event->begin()->second);
  event.reset();
  while (true) {
    if (rest.kind() == json::Kind::List) {
      // The child is moved out to a local first, because it lives inside the very value that the
      // next line overwrites. The container freed there then holds only a moved-from child.
      json::Value inner = std::move(rest.asList().front());
      rest = std::move(inner);
    } else if (rest.kind() == json::Kind::Map) {
      json::Value inner = std::move(rest.asMap().begin()->second);
      rest = std::move(inner);
    } else {
      break;
    }
  }
}

TEST(LogFormTest, ChoosesPlainQuotedOrMultiLine) {
  // A value with a line break takes the multi-line form, a block of lines led by "  | "; a final
  // break adds no empty line to it. Otherwise a text is left plain or quoted according to its
  // characters: 30s stays plain, while the micro sign puts 500µs in quotes. A list keeps its own
  // brackets and quotes and is not quoted again, and an empty error leaves nothing after "=".
  // Texts holding a zero byte need the explicit length.
  const std::vector<std::pair<LogValue, std::string>> cases = {
      {"abc-1.2_x/y~Z=9", " k=abc-1.2_x/y~Z=9\n"},
      {"a b", " k=\"a b\"\n"},
      {"a,b", " k=\"a,b\"\n"},
      {"say \"hi\" \\o/", " k=\"say \\\"hi\\\" \\\\o/\"\n"},
      {"tab\tcr\rbell\a", " k=\"tab\\tcr\\rbell\\a\"\n"},
      {std::string("nul\x01\x7f", 5), " k=\"nul\\x01\\x7f\"\n"},
      {"caf\xC3\xA9", " k=\"caf\xC3\xA9\"\n"},
      {"bad\xFF", " k=\"bad\\xff\"\n"},
      {"zero\xE2\x80\x8Bwidth", " k=\"zero\\u200bwidth\"\n"},
      {"", " k=\"\"\n"},
      {Error(ErrorKind::Other, ""), " k=\n"},
      {Error(ErrorKind::Connection, "Post \"http://h/x\": EOF"), " k=\"Post \\\"http://h/x\\\": EOF\"\n"},
      {LogValue(30s), " k=30s\n"},
      {LogValue(500us), " k=\"500\xC2\xB5s\"\n"},
      {std::vector<std::string>{"a b", "c"}, " k=[\"a b\", \"c\"]\n"},
      {json::Event(json::Map{{"a", 1}}), " k=map[a:1]\n"},
      {json::Event(json::Map{{"a", 1}, {"b", 2}}), " k=\"map[a:1 b:2]\"\n"},
      {"line1\nline2", "\n  k=\n  | line1\n  | line2\n  \n"},
      {"one line\n", "\n  k=\n  | one line\n  \n"},
      {"a\n\nb \"q\"", "\n  k=\n  | a\n  | \n  | b \"q\"\n  \n"},
      {json::Event(json::Map{{"t", "x\ny"}}), "\n  k=\n  | map[t:x\n  | y]\n  \n"},
      // In the multi-line form, the control characters but line feed and tab are escaped as the
      // quoted form writes them: no value moves the cursor, clears the screen or writes over a
      // line. Tabs, backslashes, quotes and printable or invalid bytes stay as they are.
      {"a\r\nb\x1b[2J\a", "\n  k=\n  | a\\r\n  | b\\x1b[2J\\a\n  \n"},
      {"done\rFAKE\n\tx", "\n  k=\n  | done\\rFAKE\n  | \tx\n  \n"},
      {std::string("\0\b\f\v\x7f\n\xc2\x9b\xc3\xa9\\\"\xff", 13),
       "\n  k=\n  | \\x00\\b\\f\\v\\x7f\n  | \\u009b\xc3\xa9\\\"\xff\n  \n"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(pairsOf({"k", value}), ":" + expected) << value.text();
  }
}

TEST(LogFormTest, WritesPairsInOrderAndAnUnpairedValueLast) {
  // Without pairs the colon after the message is left out as well.
  EXPECT_EQ(pairsOf({}), "\n");
  EXPECT_EQ(pairsOf({"method", "POST", "url", "http://h:1/zarn/quillo/login"}),
            ": method=POST url=http://h:1/zarn/quillo/login\n");
  // "*" lies below "-": a redacted password makes the URL quoted.
  EXPECT_EQ(pairsOf({"url", "http://u:***@h:1/zarn"}), ": url=\"http://u:***@h:1/zarn\"\n");
  // An odd number of arguments leaves the last one without a key, so it is written under
  // EXTRA_VALUE_AT_END, in the same forms as any other value.
  EXPECT_EQ(pairsOf({std::vector<std::string>{"a=1", "b"}}), ": EXTRA_VALUE_AT_END=[\"a=1\", \"b\"]\n");
  EXPECT_EQ(pairsOf({"a", 1, "lone value"}), ": a=1 EXTRA_VALUE_AT_END=\"lone value\"\n");
  EXPECT_EQ(pairsOf({"request", "POST http://h/x (status: 503)", "timeout", 2s, "remaining", std::int64_t{3}}),
            ": request=\"POST http://h/x (status: 503)\" timeout=2s remaining=3\n");
  // The multi-line block ends with two spaces, and the next pair adds its usual leading space,
  // which makes three before "after".
  EXPECT_EQ(pairsOf({"multi", "x\ny", "after", 2}), ":\n  multi=\n  | x\n  | y\n   after=2\n");
  // Keys are written as they are, never quoted.
  EXPECT_EQ(pairsOf({"odd key", "v", "", "w"}), ": odd key=v =w\n");
}

struct ZoneCase {
  // A POSIX TZ string, whose sign is the opposite of the one in the stamp: XYZ-14 is written as
  // +1400.
  const char* zone;
  std::string stamp;
};

TEST(LoggerTest, WritesWholeRecordsInTheLocalZone) {
  const std::vector<ZoneCase> cases = {
      {"UTC0", "2026-12-15T03:20:51.123Z"},
      {"IST-5:30", "2026-12-15T08:50:51.123+0530"},
      {"NST3:30", "2026-12-14T23:50:51.123-0330"},
      {"XYZ-14", "2026-12-15T17:20:51.123+1400"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    PacketPipe pipe;
    // Made after the pipe, so it is destroyed before the descriptor it writes to is closed.
    // Setting 1 lets even trace records through.
    Logger logger("quillo-create-remote", 1, pipe.writeEnd(), [] { return kTime; });
    logger.debug("performing request", {"method", "POST", "url", "http://h:8080/zarn/quillo/events"});
    logger.error("failed to login", {"error", Error(ErrorKind::Connection, "POST http://h/x giving up after 1 attempt(s)")});
    logger.log(Level::Trace, "plain message", {});
    logger.log(Level::Info, "info", {"n", 1});
    logger.log(Level::Warn, "warn", {});
    // One element per call, in call order. INFO and WARN are followed by an extra space, so the
    // names line up with those of the five-letter levels.
    EXPECT_THAT(pipe.writes(),
                testing::ElementsAre(
                    c.stamp + " [DEBUG] quillo-create-remote: performing request: method=POST "
                              "url=http://h:8080/zarn/quillo/events\n",
                    c.stamp + " [ERROR] quillo-create-remote: failed to login: "
                              "error=\"POST http://h/x giving up after 1 attempt(s)\"\n",
                    c.stamp + " [TRACE] quillo-create-remote: plain message\n",
                    c.stamp + " [INFO]  quillo-create-remote: info: n=1\n",
                    c.stamp + " [WARN]  quillo-create-remote: warn\n"))
        << c.zone;
  }
}

TEST(LoggerTest, MultiLineRecordLeavesInOneWrite) {
  ZoneGuard zone("UTC0");
  PacketPipe pipe;
  Logger logger("q", 2, pipe.writeEnd(), [] { return kTime; });
  logger.debug("event", {"event", json::Event(json::Map{{"description", "first\nsecond"}}), "n", 3});
  // The single element shows that the block and the pair after it left together in one packet.
  EXPECT_THAT(pipe.writes(), testing::ElementsAre("2026-12-15T03:20:51.123Z [DEBUG] q: event:\n"
                                                  "  event=\n"
                                                  "  | map[description:first\n"
                                                  "  | second]\n"
                                                  "   n=3\n"));
}

TEST(LoggerTest, FiltersByTheLowThirtyTwoBitsOfTheSetting) {
  struct Case {
    std::int64_t setting;
    int level;
    bool debugShown;
    bool errorShown;
  };
  // Only the low 32 bits count, read as a signed number, and zero stands for level 3. So
  // 0x1'0000'0002 gives 2, 0x1'0000'0000 gives 3 and 0xFFFF'FFFF gives -1. Debug records show up
  // to level 2 and error records up to level 5.
  const std::vector<Case> cases = {
      {1, 1, true, true},
      {2, 2, true, true},
      {-1, -1, true, true},
      {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(), true, true},
      {0, 3, false, true},
      {3, 3, false, true},
      {4, 4, false, true},
      {5, 5, false, true},
      {6, 6, false, false},
      {7, 7, false, false},
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), false, false},
      {0x1'0000'0002, 2, true, true},
      {0x1'0000'0000, 3, false, true},
      {0x7'0000'0006, 6, false, false},
      {0xFFFF'FFFF, -1, true, true},
      {0x8000'0005, std::numeric_limits<std::int32_t>::min() + 5, true, true},
      {std::numeric_limits<std::int64_t>::max(), -1, true, true},
      {std::numeric_limits<std::int64_t>::min(), 3, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levelFromSetting(c.setting), c.level) << c.setting;
    PacketPipe pipe;
    Logger logger("q", c.setting, pipe.writeEnd(), [] { return kTime; });
    EXPECT_EQ(logger.enabled(Level::Debug), c.debugShown) << c.setting;
    EXPECT_EQ(logger.enabled(Level::Error), c.errorShown) << c.setting;
    // Off is not a level to log at: it stays disabled even under the lowest setting, and the
    // record logged with it below must not add to the count.
    EXPECT_FALSE(logger.enabled(Level::Off)) << c.setting;
    logger.debug("d");
    logger.error("e");
    logger.log(Level::Off, "off", {});
    const std::size_t expected = (c.debugShown ? 1 : 0) + (c.errorShown ? 1 : 0);
    const auto writes = pipe.writes();
    // This has to be an ASSERT: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(writes.size(), expected) << c.setting;
    if (c.errorShown) {
      // The error was logged last and the debug record first, so they are at the two ends. No zone
      // is set here, hence a match without the stamp.
      EXPECT_THAT(writes.back(), testing::HasSubstr("[ERROR] q: e\n"));
    }
    if (c.debugShown) {
      EXPECT_THAT(writes.front(), testing::HasSubstr("[DEBUG] q: d\n"));
    }
  }
}

// JOURNAL_STREAM set for one test and restored after it.
class JournalStreamGuard {
 public:
  explicit JournalStreamGuard(const char* value) {
    // Copied before the variable changes, since setenv may invalidate the pointer that getenv
    // returned. A null value unsets the variable for the test.
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old;
    if (value != nullptr) {
      ::setenv("JOURNAL_STREAM", value, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  ~JournalStreamGuard() {
    if (old_) {
      ::setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  // Empty when the variable was not set at all, which is told apart from a variable set to an
  // empty text, so that each is restored as it was.
  std::optional<std::string> old_;
};

// The "device:inode" text by which JOURNAL_STREAM names the stream behind a descriptor.
std::string deviceAndInode(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Every level and a multi-line record, as one logger writes them to `fd`.
void logEveryLevel(int fd) {
  // Made here, after the caller has set JOURNAL_STREAM, so the logger sees the test's value
  // whether it looks at it when made or when writing.
  Logger logger("q", 1, fd, [] { return kTime; });
  logger.log(Level::Error, "failed", {"error", "refused"});
  logger.log(Level::Warn, "warn", {});
  logger.log(Level::Info, "info", {});
  logger.debug("debug", {"event", json::Event(json::Map{{"d", "first\nsecond"}})});
  logger.log(Level::Trace, "trace", {});
}

TEST(LoggerJournalTest, PrefixesEveryLineWithItsPriorityWhenStandardErrorIsTheJournal) {
  ZoneGuard zone("UTC0");
  PacketPipe pipe;
  // The temporary text lasts only until the end of this statement, which is enough because setenv
  // copies it.
  const JournalStreamGuard journal(deviceAndInode(pipe.writeEnd()).c_str());
  logEveryLevel(pipe.writeEnd());
  // Error, warn and info map to 3, 4 and 6, while debug and trace share 7. Continuation lines
  // carry the prefix too, even the last one with just two spaces, and the record still leaves in
  // one write.
  EXPECT_THAT(pipe.writes(), testing::ElementsAre("<3>2026-12-15T03:20:51.123Z [ERROR] q: failed: error=refused\n",
                                                  "<4>2026-12-15T03:20:51.123Z [WARN]  q: warn\n",
                                                  "<6>2026-12-15T03:20:51.123Z [INFO]  q: info\n",
                                                  "<7>2026-12-15T03:20:51.123Z [DEBUG] q: debug:\n"
                                                  "<7>  event=\n"
                                                  "<7>  | map[d:first\n"
                                                  "<7>  | second]\n"
                                                  "<7>  \n",
                                                  "<7>2026-12-15T03:20:51.123Z [TRACE] q: trace\n"));
}

TEST(LoggerJournalTest, WritesRecordsAsTheyAreAnywhereElse) {
  ZoneGuard zone("UTC0");
  PacketPipe pipe;
  // Kept open beside the first pipe, so the two cannot have the same inode.
  PacketPipe other;
  struct stat status {};
  ASSERT_EQ(::fstat(pipe.writeEnd(), &status), 0);
  // The parts are kept apart to build near misses of the right value: one part missing, a trailing
  // letter, a plus sign, a leading blank or a third field.
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  // Unset, another file's, and values that name no stream.
  const std::vector<std::optional<std::string>> values = {
      std::nullopt, deviceAndInode(other.writeEnd()), "", device, device + ":", ":" + inode, device + ":" + inode + "x",
      device + ":+" + inode, " " + device + ":" + inode, device + ":" + inode + ":0"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("unset"));
    const JournalStreamGuard journal(value ? value->c_str() : nullptr);
    logEveryLevel(pipe.writeEnd());
    const auto writes = pipe.writes();
    // writes() emptied the pipe in the round before, so the five records belong to this value
    // alone.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0], "2026-12-15T03:20:51.123Z [ERROR] q: failed: error=refused\n");
    for (const auto& write : writes) EXPECT_NE(write.find("Z ["), std::string::npos) << write;
    for (const auto& write : writes) EXPECT_NE(write[0], '<') << write;
  }
}

TEST(LoggerTest, RecordsFromSeveralThreadsAreNeverInterleaved) {
  int fds[2];
  // An ordinary pipe, since packet mode would cut records this long into pieces.
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 4;
  constexpr int kRecords = 50;
  // Records longer than the pipe's atomic write size, so only the logger's lock keeps them whole.
  const std::string payload(3 * PIPE_BUF, 'x');
  std::string captured;
  // Has to read while the writers run: 200 records of over 12 KB each, with 4 KB pages, do not fit
  // in the pipe, and the writers would block for good.
  std::jthread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) captured.append(buffer, static_cast<std::size_t>(n));
  });
  {
    Logger logger("q", 2, fds[1]);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing t.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) logger.debug("record", {"thread", t, "payload", payload});
      });
    }
    for (auto& w : writers) w.join();
  }
  // Closing the write end gives the reader its end of stream, so it must come before the join.
  // After the join, captured can be read here without a race.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int count = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = captured.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = captured.substr(start, end - start);
    EXPECT_THAT(line, testing::MatchesRegex(".* \\[DEBUG\\] q: record: thread=[0-3] payload=x+")) << count;
    // The pattern above accepts a run of x of any length; this check makes sure the payload is
    // complete.
    EXPECT_TRUE(line.ends_with(" payload=" + payload)) << count;
    ++count;
  }
  // Nothing may follow the last line break, so no record was left cut short.
  EXPECT_EQ(start, captured.size());
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace quillo::logging
