// The lines of --check and --list and the record of the last flush they read, as formats.
#include "flush/spool_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "spool/entry.h"
#include "support/cert_maker.h"

using namespace quillo;

namespace {

using namespace quillo::flush;
using namespace std::chrono_literals;

// The times in the two names are an hour apart, so kOld sorts before kNew. The tests pair these
// names with ages set by hand, so an age in a view need not agree with the time in its names.
const std::string kOld = "20261217T100000.000000000Z-1-00000001.json";
const std::string kNew = "20261217T110000.000000000Z-1-00000002.json";

// Builds the view in memory with two entries waiting. The age is handed in, not worked out from
// the names, so a case can sit exactly on a threshold, such as 299 s against 300 s, without a
// clock or a directory.
SpoolView waitingFor(std::chrono::seconds oldest) {
  SpoolView view;
  view.waiting = {kOld, kNew};
  view.oldest = oldest;
  return view;
}

// Counts the operator's entries from the list itself, so a record made here has a total that
// agrees with its lines. A later push_back to `waiting` does not update that total.
FlushRecord lastFlush(int status, std::vector<WaitingEntry> waiting) {
  FlushRecord record{"2026-12-17T16:10:45Z", status, std::move(waiting)};
  // The loop reads record.waiting because the parameter was moved from on the line above and can
  // no longer be relied on to hold the entries.
  for (const WaitingEntry& line : record.waiting) record.onOperator += line.onOperator ? 1 : 0;
  return record;
}

// A record as its reader finds one cut at its size limit: `leftOut` entries not listed, of
// which `operatorsLeftOut` were kept for the operator.
FlushRecord cutRecord(FlushRecord record, std::size_t leftOut, std::size_t operatorsLeftOut) {
  // The total of the operator's entries grows while the list stays as it is, so the difference
  // between the two is the number left out. With one server entry listed and cutRecord(..., 1, 1),
  // the total is 1 and no listed entry is the operator's.
  record.leftOut = leftOut;
  record.onOperator += operatorsLeftOut;
  return record;
}

// The state at each threshold's edge and past it, and what each part of the spool adds.
TEST(SpoolCheck, StatesAndLines) {
  // One row of the table: `what` names it in a failure, `view` and `options` go into checkSpool,
  // and `state` and `line` are compared with the outcome. The line is compared whole, its line end
  // included.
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
  // A warning age of 0 s is reached by any entry at all, even one kept this second. The empty
  // spool also has an oldest age of 0 s, and with the same options it must stay OK: a threshold
  // counts only while something waits.
  Options lowered;
  lowered.warning = 0s;
  lowered.critical = 10s;
  SpoolView empty;
  SpoolView one = waitingFor(5s);
  // A single entry, to pin the singular "1 event" against the plural used for 0 and 2.
  one.waiting = {kOld};
  SpoolView onOperator = waitingFor(20s);
  // Only kOld waits on the operator, yet that makes the check CRITICAL at 20 s, far below both
  // ages. The line counts that one entry and gives its reason, not the server entry's.
  onOperator.lastFlush = lastFlush(78, {{kOld, true, "the server refused the login (401): check the user name and the password"},
                                        {kNew, false, "connect: connection refused"}});
  SpoolView operatorsEntryGone = waitingFor(20s);
  // The record still lists kOld as the operator's, but the spool now holds kNew alone. Operator
  // entries count only while they still wait, so the state is OK although the line goes on
  // reporting exit 78.
  operatorsEntryGone.waiting = {kNew};
  operatorsEntryGone.lastFlush = onOperator.lastFlush;
  SpoolView localFault = waitingFor(20s);
  // Exit status 1 raises a warning by itself, with no entry listed and an age below the warning.
  localFault.lastFlush = lastFlush(1, {});
  SpoolView serverAway = waitingFor(20s);
  // Exit 75 with server entries only leaves the state to the age: a server that is away becomes a
  // problem once the entries grow old.
  serverAway.lastFlush = lastFlush(75, {{kOld, false, "connect: connection refused"}});
  SpoolView setAside;
  // Entries set aside give a warning even with nothing waiting. They are counted apart from the
  // waiting ones, so the line still says 0 events.
  setAside.rejected = 2;
  setAside.corrupt = 1;
  SpoolView untrusted = waitingFor(20s);
  // A record that could not be read makes the state UNKNOWN only while entries wait, since one of
  // them might be the operator's. The table reuses this view with its entries cleared and expects
  // OK, with the fault still in the text.
  untrusted.recordFault = "not a flush record: line 1: not its first line";
  SpoolView hostileReason = waitingFor(20s);
  // The reason holds the two characters that carry meaning in the output: `|`, which starts the
  // figures, and a line end, which would let the rest pass for a second status line. Both must
  // come out escaped, as \x7c and \n.
  hostileReason.lastFlush = lastFlush(78, {{kOld, true, "a|b\nSPOOL OK"}});
  // Past the critical age, nothing that asks for less lowers it.
  SpoolView criticalSetAside = waitingFor(3600s);
  criticalSetAside.rejected = 1;
  SpoolView criticalLocalFault = waitingFor(3600s);
  criticalLocalFault.lastFlush = lastFlush(1, {});
  SpoolView criticalUntrusted = waitingFor(3600s);
  criticalUntrusted.recordFault = untrusted.recordFault;
  // A local fault outranks 78 in the exit status: the entries it kept for the operator still count.
  SpoolView localFaultOnOperator = waitingFor(20s);
  localFaultOnOperator.lastFlush = lastFlush(1, {{kOld, true, "no password specified"}});
  // Records cut at their size limit: the operator's entries listed first, or some left out.
  SpoolView cutAfterOperator = waitingFor(20s);
  // One operator entry is listed and the total is 1, so the entry left out must be a server one.
  // The check can still give an exact count and stays CRITICAL, not UNKNOWN.
  cutAfterOperator.lastFlush = cutRecord(lastFlush(78, {{kOld, true, "no password specified"}}), 1, 0);
  SpoolView cutServerOnly = waitingFor(20s);
  // The total for the operator is 0, so the missing line cannot hide one of the operator's entries
  // and the state stays OK.
  cutServerOnly.lastFlush = cutRecord(lastFlush(75, {{kOld, false, "connect: connection refused"}}), 1, 0);
  SpoolView cutOperator = waitingFor(20s);
  // The total says 1 for the operator, but the only line listed is a server one. kNew waits and is
  // not listed, so it may be that entry: the check can neither clear it nor raise it, and answers
  // UNKNOWN.
  cutOperator.lastFlush = cutRecord(lastFlush(78, {{kOld, false, "connect: connection refused"}}), 1, 1);
  SpoolView cutOperatorAllListed = waitingFor(20s);
  // Three operator entries were left out, but both entries still waiting are listed as the
  // server's. None of the three can therefore be in the spool any more, and the state is OK.
  cutOperatorAllListed.lastFlush = cutRecord(
      lastFlush(78, {{kOld, false, "connect: connection refused"}, {kNew, false, "connect: connection refused"}}), 3, 3);
  SpoolView cutOperatorOld = waitingFor(3600s);
  // The age alone makes this CRITICAL, and the doubt about the unlisted entry does not weaken it
  // to UNKNOWN; the line carries both.
  cutOperatorOld.lastFlush = cutOperator.lastFlush;
  SpoolView cutOperatorWarning = waitingFor(300s);
  // Here the doubt wins: the age asks only for WARNING, and an unlisted entry that may need the
  // operator turns it into UNKNOWN. Together with the row before, this fixes the order CRITICAL,
  // UNKNOWN, WARNING, OK.
  cutOperatorWarning.lastFlush = cutOperator.lastFlush;
  SpoolView missing;
  missing.found = false;
  // The start of the figures for the rows with two entries waiting; each row adds its own age,
  // because the figures repeat the age given in the text.
  const std::string tail2 = " | waiting=2 oldest=";
  // Both thresholds are inclusive: 299 s is OK and 300 s a warning, 3599 s still a warning and
  // 3600 s critical. The text names the threshold that was reached, while the part after `|` keeps
  // the same four figures in the same order whenever the spool was found.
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
      {"a record not taken", untrusted, defaults, CheckState::Unknown,
       "SPOOL UNKNOWN - 2 events waiting, the oldest for 20s; the last flush's record is not taken: not a flush record: "
       "line 1: not its first line" + tail2 + "20s rejected=0 corrupt=0\n"},
      {"a record not taken, nothing waiting", [&] { SpoolView v = untrusted; v.waiting.clear(); v.oldest = 0s; return v; }(),
       defaults, CheckState::Ok,
       "SPOOL OK - 0 events waiting; the last flush's record is not taken: not a flush record: line 1: not its first "
       "line | waiting=0 oldest=0s rejected=0 corrupt=0\n"},
      {"critical, a record not taken", criticalUntrusted, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 3600s (critical at 3600s); the last flush's record is not "
       "taken: not a flush record: line 1: not its first line" + tail2 + "3600s rejected=0 corrupt=0\n"},
      {"critical, set aside", criticalSetAside, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 3600s (critical at 3600s); set aside: 1 in rejected/, 0 in "
       "corrupt/" + tail2 + "3600s rejected=1 corrupt=0\n"},
      {"critical, a local fault", criticalLocalFault, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 3600s (critical at 3600s); the last flush at "
       "2026-12-17T16:10:45Z exited 1 (a local fault)" + tail2 + "3600s rejected=0 corrupt=0\n"},
      {"a local fault, an entry on the operator", localFaultOnOperator, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 1 (a local "
       "fault): 1 entry waits on the operator: no password specified" + tail2 + "20s rejected=0 corrupt=0\n"},
      {"cut after the operator's entries", cutAfterOperator, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 78: 1 entry "
       "waits on the operator: no password specified; its record left out 1 entry" + tail2 + "20s rejected=0 corrupt=0\n"},
      {"cut, none for the operator", cutServerOnly, defaults, CheckState::Ok,
       "SPOOL OK - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 75; its record "
       "left out 1 entry" + tail2 + "20s rejected=0 corrupt=0\n"},
      {"cut before an operator's entry", cutOperator, defaults, CheckState::Unknown,
       "SPOOL UNKNOWN - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 78; its record "
       "left out 1 entry, some kept for the operator: unknown whether 1 entry not listed there waits on the operator" +
           tail2 + "20s rejected=0 corrupt=0\n"},
      {"cut, every entry still waiting listed", cutOperatorAllListed, defaults, CheckState::Ok,
       "SPOOL OK - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 78; its record "
       "left out 3 entries" + tail2 + "20s rejected=0 corrupt=0\n"},
      {"cut, critical by age", cutOperatorOld, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 3600s (critical at 3600s); the last flush at "
       "2026-12-17T16:10:45Z exited 78; its record left out 1 entry, some kept for the operator: unknown whether 1 entry "
       "not listed there waits on the operator" + tail2 + "3600s rejected=0 corrupt=0\n"},
      {"cut, warning by age", cutOperatorWarning, defaults, CheckState::Unknown,
       "SPOOL UNKNOWN - 2 events waiting, the oldest for 300s (warning at 300s); the last flush at 2026-12-17T16:10:45Z "
       "exited 78; its record left out 1 entry, some kept for the operator: unknown whether 1 entry not listed there "
       "waits on the operator" + tail2 + "300s rejected=0 corrupt=0\n"},
      {"no spool directory", missing, defaults, CheckState::Unknown, "SPOOL UNKNOWN - no spool directory: \n"},
      {"a reason cannot break the line", hostileReason, defaults, CheckState::Critical,
       "SPOOL CRITICAL - 2 events waiting, the oldest for 20s; the last flush at 2026-12-17T16:10:45Z exited 78: 1 entry "
       "waits on the operator: a\\x7cb\\nSPOOL OK" + tail2 + "20s rejected=0 corrupt=0\n"},
  };
  // EXPECT, not ASSERT, so a wrong state does not hide a wrong line and the later rows still run;
  // the trace names the row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckOutcome outcome = checkSpool(c.view, c.options);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.line, c.line);
  }
  // The line end and `|` inside the message are escaped, and the only real line end is the one
  // added at the close. The message may thus hold any fault text without splitting the output.
  EXPECT_EQ(unknownSpool("spool /s: a symbolic link\n|").line, "SPOOL UNKNOWN - spool /s: a symbolic link\\n\\x7c\n");
  EXPECT_EQ(unknownSpool("x").state, CheckState::Unknown);
}

// A field stays bare only if a reader splitting the line on spaces gets it back whole; otherwise
// it is quoted, with quotes and control characters escaped inside.
TEST(SpoolList, FieldsArePlainOnlyWhenNothingCanBreakTheLine) {
  EXPECT_EQ(shownField("rask"), "rask");
  // `=`, `?` and `:` do not force quotes. In the later "x\ny=1" it is the line end that does.
  EXPECT_EQ(shownField("http://127.0.0.1:1/zarn?a=b"), "http://127.0.0.1:1/zarn?a=b");
  EXPECT_EQ(shownField("a b"), "\"a b\"");
  // An empty value is shown as a pair of quotes, so that its place in the line does not vanish.
  EXPECT_EQ(shownField(""), "\"\"");
  EXPECT_EQ(shownField("x\ny=1"), "\"x\\ny=1\"");
  EXPECT_EQ(shownField("\"q\""), "\"\\\"q\\\"\"");
  // Bytes outside ASCII bring the quotes but are kept as they are, not turned into escapes.
  EXPECT_EQ(shownField("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

// A record reads back as written, with what could break its lines escaped and long reasons cut.
TEST(FlushRecordFormat, RoundTrip) {
  // The two entries cover both dangers at once: a reason with line ends that could pass for
  // another "exit" line, and a name with a tab, the separator between fields. The second reason is
  // 600 bytes, over the limit.
  const FlushRecord record = lastFlush(78, {{kOld, true, "refused\r\nexit 0"}, {"odd\tname.json", false,
                                                                               std::string(600, 'x')}});
  const std::string text = encodeFlushRecord(record);
  // The long reason keeps 509 bytes and gains "...", 512 in all, the longest the reader takes. The
  // head gives the totals before any entry line, so that a reader can check the lines against
  // them.
  EXPECT_EQ(text, "quillo-spool-flush last flush 2\nfinished 2026-12-17T16:10:45Z\nexit 78\nwaiting 2\noperator 1\n"
                  "left-out 0\nwaiting\toperator\t" + kOld + "\trefused\\r\\nexit 0\n"
                  "waiting\tserver\todd\\tname.json\t" + std::string(509, 'x') + "...\n");
  Result<FlushRecord> decoded = decodeFlushRecord(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded->finishedAt, "2026-12-17T16:10:45Z");
  EXPECT_EQ(decoded->exitStatus, 78);
  ASSERT_EQ(decoded->waiting.size(), 2u);
  EXPECT_TRUE(decoded->waiting[0].onOperator);
  // The reason comes back still escaped, ready to be shown on one line.
  EXPECT_EQ(decoded->waiting[0].reason, "refused\\r\\nexit 0");
  // The name, unlike the reason, is turned back to its original bytes, tab included, because it
  // has to match the name of a file in the spool. ASSERT is needed here since the next line
  // follows the pointer.
  ASSERT_NE(decoded->find("odd\tname.json"), nullptr);
  EXPECT_FALSE(decoded->find("odd\tname.json")->onOperator);
  EXPECT_EQ(decoded->find("other.json"), nullptr);
  EXPECT_EQ(decoded->onOperator, 1u);
  EXPECT_EQ(decoded->leftOut, 0u);
  EXPECT_FALSE(decoded->leavesOutOperatorEntries());
}

// The entries on the operator are listed first, each group in the order the flush kept them.
TEST(FlushRecordFormat, TheOperatorsEntriesFirst) {
  // Kept in the order a, b, c, d, written as b, d, a, c. The order matters when a record is cut:
  // lines are dropped from the end, so the server's entries go before the operator's.
  const std::string text = encodeFlushRecord(lastFlush(78, {{"a.json", false, "r"}, {"b.json", true, "o"},
                                                            {"c.json", false, "r"}, {"d.json", true, "o"}}));
  EXPECT_THAT(text, testing::EndsWith("waiting 4\noperator 2\nleft-out 0\nwaiting\toperator\tb.json\to\n"
                                      "waiting\toperator\td.json\to\nwaiting\tserver\ta.json\tr\n"
                                      "waiting\tserver\tc.json\tr\n"));
  EXPECT_TRUE(decodeFlushRecord(text).ok());
}

// A reason is cut on a character's boundary, however many bytes its characters take: the record
// reads back, and the entry still counts as the operator's.
TEST(FlushRecordFormat, ALongReasonIsCutBetweenCharacters) {
  // Characters of two, three and four bytes, each after 0 to 3 single bytes, so that the cut meets
  // every position inside a character. With 509 bytes to keep, two-byte characters and no lead,
  // the cut falls mid-character and only 508 can stay; with a lead of 1 it falls on a boundary.
  for (const std::string& character : {std::string("\xc3\xa9"), std::string("\xe2\x82\xac"), std::string("\xf0\x9f\x94\x91")}) {
    for (std::size_t lead = 0; lead < 4; ++lead) {
      // The loop below adds characters until the size passes the limit, so every reason built here
      // has to be cut.
      std::string reason(lead, 'x');
      while (reason.size() <= kReasonMaxSize) reason += character;
      SCOPED_TRACE(testing::PrintToString(reason));
      Result<FlushRecord> decoded = decodeFlushRecord(encodeFlushRecord(lastFlush(78, {{kOld, true, reason}})));
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      ASSERT_EQ(decoded->waiting.size(), 1u);
      EXPECT_TRUE(decoded->waiting[0].onOperator);
      // At most, not exactly, the limit: dropping a split character can leave the reason a few
      // bytes short.
      EXPECT_LE(decoded->waiting[0].reason.size(), kReasonMaxSize);
      EXPECT_TRUE(decoded->waiting[0].reason.ends_with("..."));
    }
  }
}

// A record holds at most kFlushRecordMaxSize bytes: the entries past it are left out, and its head
// counts them. The entry on the operator, kept last of 5001, is listed all the same.
TEST(FlushRecordFormat, BoundedInSize) {
  // The entries are added after lastFlush has counted, so record.onOperator stays 0. The encoded
  // head must still say 1, which shows that the writer counts from the entries and not from that
  // field.
  FlushRecord record = lastFlush(78, {});
  for (int i = 0; i < 5000; ++i) record.waiting.push_back({kOld + std::to_string(i), false, std::string(300, 'r')});
  record.waiting.push_back({kNew, true, "no password specified"});
  const std::string text = encodeFlushRecord(record);
  EXPECT_LE(text.size(), kFlushRecordMaxSize);
  // A server line here takes at most 363 bytes: 15 for its first two fields, up to 46 for the
  // name, a tab, 300 for the reason and the line end. Had 400 bytes been free, another entry would
  // have fitted, so this catches a writer that stops too early.
  EXPECT_GT(text.size(), kFlushRecordMaxSize - 400);
  Result<FlushRecord> decoded = decodeFlushRecord(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded->onOperator, 1u);
  EXPECT_GT(decoded->leftOut, 1000u);
  // Each entry is either listed or counted as left out; none may disappear unnoticed.
  EXPECT_EQ(decoded->waiting.size() + decoded->leftOut, 5001u);
  EXPECT_FALSE(decoded->leavesOutOperatorEntries());
  ASSERT_NE(decoded->find(kNew), nullptr);
  EXPECT_TRUE(decoded->find(kNew)->onOperator);
  // "waiting" in the head is the total of 5001, not the number of lines that follow. The count
  // left out is taken from the decoded record, as the test does not fix how many entries fit.
  EXPECT_THAT(text, testing::StartsWith("quillo-spool-flush last flush 2\nfinished 2026-12-17T16:10:45Z\nexit 78\n"
                                        "waiting 5001\noperator 1\nleft-out " + std::to_string(decoded->leftOut) +
                                        "\nwaiting\toperator\t" + kNew + "\t"));

  // More entries on the operator than fit: those left out are counted as the operator's.
  FlushRecord operators = lastFlush(78, {});
  for (int i = 0; i < 5000; ++i) operators.waiting.push_back({kOld + std::to_string(i), true, std::string(300, 'r')});
  Result<FlushRecord> cut = decodeFlushRecord(encodeFlushRecord(operators));
  ASSERT_TRUE(cut.ok()) << cut.error().text;
  // The total keeps all 5000 although fewer are listed; that gap is what leavesOutOperatorEntries
  // reports.
  EXPECT_EQ(cut->onOperator, 5000u);
  EXPECT_TRUE(cut->leavesOutOperatorEntries());
}

// Whatever does not have the record's shape is refused, with the line and the fault.
TEST(FlushRecordFormat, AnythingElseIsRefused) {
  const std::string head = "quillo-spool-flush last flush 2\nfinished 2026-12-17T16:10:45Z\n";
  const std::string counts = "waiting 1\noperator 0\nleft-out 0\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not a flush record: no line end at its end"},
      {head + "exit 0", "not a flush record: no line end at its end"},
      {head + "exit 0\n", "not a flush record: too short"},
      {head + "exit 0\nwaiting 0\noperator 0\n", "not a flush record: too short"},
      // The first format has no counts: it could have been cut before the operator's entries.
      {"quillo-spool-flush last flush 1\nfinished 2026-12-17T16:10:45Z\nexit 0\n",
       "not a flush record: line 1: not its first line"},
      {"quillo-spool-flush last flush 2\nfinished yesterday\nexit 0\n", "not a flush record: line 2: no time it finished"},
      {head + "exit 256\n", "not a flush record: line 3: not an exit status"},
      {head + "exit -1\n", "not a flush record: line 3: not an exit status"},
      {head + "exit 0\nwaiting\n", "not a flush record: line 4: not a count of entries waiting"},
      {head + "exit 0\nwaiting 1\noperator 2\n", "not a flush record: line 5: not a count of entries on the operator"},
      {head + "exit 0\nwaiting 1\noperator 1\nleft-out 2\n", "not a flush record: line 6: not a count of entries left out"},
      {head + "exit 0\nwaiting 1\noperator 0\nleft-out x\n", "not a flush record: line 6: not a count of entries left out"},
      {head + "exit 0\n" + counts + "waiting\toperator\t" + kOld + "\n", "not a flush record: line 7: not a waiting line"},
      {head + "exit 0\n" + counts + "waiting\tboss\t" + kOld + "\tr\n", "not a flush record: line 7: neither operator nor server"},
      {head + "exit 0\n" + counts + "waiting\tserver\t" + kOld + "\t\x1b[2Jr\n",
       "not a flush record: line 7: an empty or unprintable field"},
      {head + "exit 0\n" + counts + "waiting\tserver\t" + kOld + "\t\xff\n", "not a flush record: line 7: an empty or unprintable field"},
      {head + "exit 0\n" + counts + "waiting\tserver\t" + kOld + "\t" + std::string(513, 'r') + "\n",
       "not a flush record: line 7: a reason too long"},
      {head + "exit 0\n" + counts + "\n", "not a flush record: line 7: not a waiting line"},
      {head + "exit 78\nwaiting 2\noperator 1\nleft-out 0\nwaiting\tserver\ta.json\tr\nwaiting\toperator\tb.json\tr\n",
       "not a flush record: line 8: an entry on the operator after one on the server"},
      // Lines and counts that disagree: more or fewer lines, an operator's entry not counted or missing.
      {head + "exit 75\n" + counts, "not a flush record: its lines disagree with its counts"},
      {head + "exit 75\nwaiting 1\noperator 0\nleft-out 1\nwaiting\tserver\ta.json\tr\n",
       "not a flush record: its lines disagree with its counts"},
      {head + "exit 78\n" + counts + "waiting\toperator\ta.json\tr\n", "not a flush record: its lines disagree with its counts"},
      {head + "exit 78\nwaiting 1\noperator 1\nleft-out 0\nwaiting\tserver\ta.json\tr\n",
       "not a flush record: its lines disagree with its counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Result<FlushRecord> decoded = decodeFlushRecord(c.text);
    // ASSERT, because the next line reads the error, which a decoded record would not have. A
    // failure here also ends the test, so the rows after it do not run.
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

// The spool read from disk: an entry whose name says a time still to come (kept under a clock set
// wrong) is aged from its file's status change, not counted as just kept; one without a time in
// its name, from its last modification.
TEST(SpoolView, AgesFromTheFileWhenTheNameCannotTell) {
  testsupport::TempDir base;
  // A directory below the temporary one, so that a sibling path can serve as the spool that does
  // not exist.
  const std::string dir = base.path() + "/spool";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A time in the year 2200 lies ahead of the clock, so an age taken from the name would be
  // negative.
  const std::string future = "22001231T000000.000000000Z-1-00000001.json";
  { std::ofstream(dir + "/" + future) << "{}"; }
  // Sets the mode whatever the umask was. It is also the file's last status change, the moment
  // from which the age is expected to count.
  ASSERT_EQ(::chmod((dir + "/" + future).c_str(), 0600), 0);
  // Moving the check ahead makes the two outcomes easy to tell apart: about 1000 s when aged from
  // the file, 0 s when taken for just kept.
  const auto now = std::chrono::system_clock::now() + 1000s;  // the check runs 1000 s after it was kept
  Result<SpoolView> view = viewSpool(dir, now);
  ASSERT_TRUE(view.ok()) << view.error().text;
  ASSERT_EQ(view->waiting.size(), 1u);
  // The bounds leave 1 s below for rounding and 100 s above for a slow run between the file's last
  // change and the reading of the clock.
  EXPECT_GE(view->oldest, 999s);
  EXPECT_LE(view->oldest, 1100s);

  // A missing directory is not an error of the reading: the result is ok with `found` false, and
  // checkSpool turns that into UNKNOWN.
  Result<SpoolView> none = viewSpool(base.path() + "/not-there", now);
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_FALSE(none->found);
  Options options;
  // Set to the path just looked for, since the expected line names the directory from the options.
  options.dir = base.path() + "/not-there";
  const CheckOutcome outcome = checkSpool(*none, options);
  EXPECT_EQ(outcome.state, CheckState::Unknown);
  EXPECT_EQ(outcome.line, "SPOOL UNKNOWN - no spool directory: " + options.dir + "\n");
}

// An entry's age is counted from the time in its name.
TEST(EntryNames, TimeOfTheName) {
  const auto time = spool::timeOfEntryName("20261215T160102.123456789Z-42-0a1b2c3d.json");
  ASSERT_TRUE(time.has_value());
  // Compared in nanoseconds, so all nine digits of the fraction must survive: 16:01:02 on that day
  // is 1797350462 s since 1970, followed by 123456789.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count(),
            1797350462123456789);
  // In turn: no time at all, eight digits of fraction instead of nine, month 13, a letter in the
  // day, and hour 25. Each gives no value instead of a time close to it, which leaves the caller
  // to age the entry from its file.
  for (const char* name : {"x.json", "20261215T160102.12345678Z-1.json", "20261315T160102.123456789Z-1.json",
                           "2026121xT160102.123456789Z-1.json", "20261215T250102.123456789Z-1.json"}) {
    EXPECT_FALSE(spool::timeOfEntryName(name).has_value()) << name;
  }
}

}  // namespace
