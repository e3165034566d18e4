// The lines of --check and --list and the record of the last flush they read, as formats.
#include "flush/spool_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spool/entry.h"

using namespace quillo;

namespace {

using namespace quillo::flush;
using namespace std::chrono_literals;

const std::string kOld = "20261217T100000.000000000Z-1-00000001.json";
const std::string kNew = "20261217T110000.000000000Z-1-00000002.json";

SpoolView waitingFor(std::chrono::seconds oldest) {
  SpoolView view;
  view.waiting = {kOld, kNew};
  view.oldest = oldest;
  return view;
}

FlushRecord lastFlush(int status, std::vector<WaitingEntry> waiting) {
  return FlushRecord{"2026-12-17T16:10:45Z", status, std::move(waiting)};
}

// The state at each threshold's edge and past it, and what each part of the spool adds.
TEST(SpoolCheck, StatesAndLines) {
  struct Case {
    std::string what;
    SpoolView view;
    Options options;
    CheckState state;
    std::string line;
  };
  // Named, not written {} in the table: GCC 12 at -O3 takes a braced Options there for one
  // whose string may be used uninitialised.
  const Options defaults;
  Options lowered;
  lowered.warning = 0s;
  lowered.critical = 10s;
  SpoolView empty;
  SpoolView one = waitingFor(5s);
  one.waiting = {kOld};
  SpoolView onOperator = waitingFor(20s);
  onOperator.lastFlush = lastFlush(78, {{kOld, true, "the server refused the login (401): check the user name and the password"},
                                        {kNew, false, "connect: connection refused"}});
  SpoolView operatorsEntryGone = waitingFor(20s);
  operatorsEntryGone.waiting = {kNew};
  operatorsEntryGone.lastFlush = onOperator.lastFlush;
  SpoolView localFault = waitingFor(20s);
  localFault.lastFlush = lastFlush(1, {});
  SpoolView serverAway = waitingFor(20s);
  serverAway.lastFlush = lastFlush(75, {{kOld, false, "connect: connection refused"}});
  SpoolView setAside;
  setAside.rejected = 2;
  setAside.corrupt = 1;
  SpoolView untrusted = waitingFor(20s);
  untrusted.recordFault = "not a flush record: line 1: not its first line";
  SpoolView hostileReason = waitingFor(20s);
  hostileReason.lastFlush = lastFlush(78, {{kOld, true, "a|b\nSPOOL OK"}});
  const std::string tail2 = " | waiting=2 oldest=";
  const std::vector<Case> cases = {
      {"empty", empty, defaults, CheckState::Ok, "SPOOL OK - 0 events waiting | waiting=0 oldest=0s rejected=0 corrupt=0\n"},
      {"empty, warning at 0", empty, lowered, CheckState::Ok,
       "SPOOL OK - 0 events waiting | waiting=0 oldest=0s rejected=0 corrupt=0\n"},
      {"one", one, defaults, CheckState::Ok,
       "SPOOL OK - 1 event waiting, the oldest for 5s | waiting=1 oldest=5s rejected=0 corrupt=0\n"},
      {"below the warning", waitingFor(299s), defaults, CheckState::Ok,
       "SPOOL OK - 2 events waiting, the oldest for 299s" + tail2 + "299s rejected=0 corrupt=0\n"},
      {"at the warning", waitingFor(300s), defaults, CheckState::Warning,
       "SPOOL WARNING - 2 events waiting, the oldest for 300s (warning at 300s)" + tail2 + "300s rejected=0 corrupt=0\n"},
      {"below the critical", waitingFor(3599s), defaults, CheckState::Warning,
       "SPOOL WARNING - 2 events waiting, the oldest for 3599s (warning at 300s)" + tail2 + "3599s rejected=0 corrupt=0\n"},
      {"at the critical", waitingFor(3600s), defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 3600s (critical at 3600s)" + tail2 + "3600s rejected=0 corrupt=0\n"},
      {"warning at 0", waitingFor(0s), lowered, CheckState::Warning,
       "SPOOL WARNING - 2 events waiting, the oldest for 0s (warning at 0s)" + tail2 + "0s rejected=0 corrupt=0\n"},
      {"lowered critical", waitingFor(10s), lowered, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 10s (critical at 10s)" + tail2 + "10s rejected=0 corrupt=0\n"},
      {"waiting on the operator", onOperator, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 78: 1 entry "
       "waits on the operator: the server refused the login (401): check the user name and the password" +
           tail2 + "20s rejected=0 corrupt=0\n"},
      {"the operator's entry went meanwhile", operatorsEntryGone, defaults, CheckState::Ok,
       "SPOOL OK - 1 event waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 78 | waiting=1 "
       "oldest=20s rejected=0 corrupt=0\n"},
      {"a local fault", localFault, defaults, CheckState::Warning,
       "SPOOL WARNING - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 1 (a local "
       "fault)" + tail2 + "20s rejected=0 corrupt=0\n"},
      {"the server away", serverAway, defaults, CheckState::Ok,
       "SPOOL OK - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 75" + tail2 +
           "20s rejected=0 corrupt=0\n"},
      {"set aside", setAside, defaults, CheckState::Warning,
       "SPOOL WARNING - 0 events waiting; set aside: 2 in rejected/, 1 in corrupt/ | waiting=0 oldest=0s rejected=2 "
       "corrupt=1\n"},
      {"a record not taken", untrusted, defaults, CheckState::Ok,
       "SPOOL OK - 2 events waiting, the oldest for 20s; the last flush's record is not taken: not a flush record: line "
       "1: not its first line" + tail2 + "20s rejected=0 corrupt=0\n"},
      {"a reason cannot break the line", hostileReason, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 78: 1 entry "
       "waits on the operator: a\\x7cb\\nSPOOL OK" + tail2 + "20s rejected=0 corrupt=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckOutcome outcome = checkSpool(c.view, c.options);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.line, c.line);
  }
  EXPECT_EQ(unknownSpool("spool /s: a symbolic link\n|").line, "SPOOL UNKNOWN - cannot read the spool: spool /s: a symbolic link\\n\\x7c\n");
  EXPECT_EQ(unknownSpool("x").state, CheckState::Unknown);
}

TEST(SpoolList, FieldsArePlainOnlyWhenNothingCanBreakTheLine) {
  EXPECT_EQ(shownField("rask"), "rask");
  EXPECT_EQ(shownField("http://127.0.0.1:1/zarn?a=b"), "http://127.0.0.1:1/zarn?a=b");
  EXPECT_EQ(shownField("a b"), "\"a b\"");
  EXPECT_EQ(shownField(""), "\"\"");
  EXPECT_EQ(shownField("x\ny=1"), "\"x\\ny=1\"");
  EXPECT_EQ(shownField("\"q\""), "\"\\\"q\\\"\"");
  EXPECT_EQ(shownField("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

// A record reads back as written, with what could break its lines escaped and long reasons cut.
TEST(FlushRecordFormat, RoundTrip) {
  const FlushRecord record = lastFlush(78, {{kOld, true, "refused\r\nexit 0"}, {"odd\tname.json", false,
                                                                               std::string(600, 'x')}});
  const std::string text = encodeFlushRecord(record);
  EXPECT_EQ(text, "quillo-spool-flush last flush 1\nfinished 2026-12-17T16:10:45Z\nexit 78\n"
                  "waiting\toperator\t" + kOld + "\trefused\\r\\nexit 0\n"
                  "waiting\tserver\todd\\tname.json\t" + std::string(509, 'x') + "...\n");
  Result<FlushRecord> decoded = decodeFlushRecord(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded->finishedAt, "2026-12-17T16:10:45Z");
  EXPECT_EQ(decoded->exitStatus, 78);
  ASSERT_EQ(decoded->waiting.size(), 2u);
  EXPECT_TRUE(decoded->waiting[0].onOperator);
  EXPECT_EQ(decoded->waiting[0].reason, "refused\\r\\nexit 0");
  ASSERT_NE(decoded->find("odd\tname.json"), nullptr);
  EXPECT_FALSE(decoded->find("odd\tname.json")->onOperator);
  EXPECT_EQ(decoded->find("other.json"), nullptr);
}

// A record holds at most kFlushRecordMaxSize bytes: the entries past it are left out.
TEST(FlushRecordFormat, BoundedInSize) {
  FlushRecord record = lastFlush(75, {});
  for (int i = 0; i < 5000; ++i) record.waiting.push_back({kOld + std::to_string(i), false, std::string(300, 'r')});
  const std::string text = encodeFlushRecord(record);
  EXPECT_LE(text.size(), kFlushRecordMaxSize);
  EXPECT_GT(text.size(), kFlushRecordMaxSize - 400);
  EXPECT_TRUE(decodeFlushRecord(text).ok());
}

// Whatever does not have the record's shape is refused, with the line and the fault.
TEST(FlushRecordFormat, AnythingElseIsRefused) {
  const std::string head = "quillo-spool-flush last flush 1\nfinished 2026-12-17T16:10:45Z\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not a flush record: no line end at its end"},
      {head + "exit 0", "not a flush record: no line end at its end"},
      {head, "not a flush record: too short"},
      {"quillo-spool-flush last flush 2\n", "not a flush record: line 1: not its first line"},
      {"quillo-spool-flush last flush 1\nfinished yesterday\nexit 0\n", "not a flush record: line 2: no time it finished"},
      {head + "exit 256\n", "not a flush record: line 3: not an exit status"},
      {head + "exit -1\n", "not a flush record: line 3: not an exit status"},
      {head + "exit 0\nwaiting\toperator\t" + kOld + "\n", "not a flush record: line 4: not a waiting line"},
      {head + "exit 0\nwaiting\tboss\t" + kOld + "\tr\n", "not a flush record: line 4: neither operator nor server"},
      {head + "exit 0\nwaiting\tserver\t" + kOld + "\t\x1b[2Jr\n",
       "not a flush record: line 4: an empty or unprintable field"},
      {head + "exit 0\nwaiting\tserver\t" + kOld + "\t\xff\n", "not a flush record: line 4: an empty or unprintable field"},
      {head + "exit 0\nwaiting\tserver\t" + kOld + "\t" + std::string(513, 'r') + "\n",
       "not a flush record: line 4: a reason too long"},
      {head + "exit 0\n\n", "not a flush record: line 4: not a waiting line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Result<FlushRecord> decoded = decodeFlushRecord(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

// An entry's age is counted from the time in its name.
TEST(EntryNames, TimeOfTheName) {
  const auto time = spool::timeOfEntryName("20261215T160102.123456789Z-42-0a1b2c3d.json");
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count(),
            1797350462123456789);
  for (const char* name : {"x.json", "20261215T160102.12345678Z-1.json", "20261315T160102.123456789Z-1.json",
                           "2026121xT160102.123456789Z-1.json", "20261215T250102.123456789Z-1.json"}) {
    EXPECT_FALSE(spool::timeOfEntryName(name).has_value()) << name;
  }
}

}  // namespace
