// The scheduler's tables, start-up, locks, generated names and settings on
// a real database: the engine in this process on volumes in a temporary
// directory, the scheduler's tables created by its install routine inside an
// installation transaction, every row read back through the table calls.
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "dispatch/dispatch.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "table/tb.h"
#include "tests/command/authority_rows.h"
#include "tests/kernel/out_test_support.h"
#include "tests/schedule/command_runner.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/process.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

// The value passes through uint16_t so that a negative number fills only the low 16 bits: -1 is
// held as 65535, not as 0xFFFFFFFF. Read back through tbIntColumn, the -1 defaults of the row come
// out as -1 again.
ColumnVector Int16(int16_t v) {
  ColumnVector c{};
  c.type = TB_COL_INT16;
  c.value = static_cast<uint32_t>(static_cast<uint16_t>(v));
  return c;
}

// The CSGAKEY row as stored: the columns' types and integer values (a date
// as its year byte), or an empty vector when there is no row.
struct StoredRow {
  // While this is false the arrays below hold only zeros and say nothing about the table.
  bool found = false;
  uint32_t type[cs::kAttributesColumns] = {};
  // For a text column this is its first byte, or -1 when the text has no bytes. A column that is
  // neither text nor an integer reads as -1000, a value that none of the tests store.
  int32_t value[cs::kAttributesColumns] = {};
  // Set for text columns only; an integer or null column leaves 0.
  uint32_t length[cs::kAttributesColumns] = {};
};

// Shared base of the scheduler tests. The scheduler's anchor lives in this process and not in the
// database, so it is dropped on both sides of a test; otherwise one test would see the scheduler
// that another one started. Install must run before csInit, which reads its settings from the row
// that Install writes.
class SchedulerTables : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so the failure has to be
    // asked for here before anything builds on the engine.
    if (HasFatalFailure()) return;
    cs::DropAnchorForTest();
  }
  void TearDown() override {
    cs::DropAnchorForTest();
    localdb::LocalDbFixture::TearDown();
  }

  // The scheduler's part of the installation transaction.
  static void Install(int loadFormat = 0) {
    // -9 is no result the tests expect, so a transaction body that never ran cannot pass for
    // success.
    int rc = -9;
    InTransaction([&](tmTxnDesc* tid) { rc = csInstall(tid, loadFormat); });
    ASSERT_EQ(rc, 0);
  }

  // Reads the row in a transaction of its own. Everything wanted is copied into plain integers
  // inside the lambda, because the text columns point into a buffer that ends with it.
  static StoredRow Row() {
    StoredRow stored;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, cs::kAttributesTable, &h), 0);
      ColumnVector row[cs::kAttributesColumns] = {};
      // Only the key column is filled in; the fetch looks the row up by it and fills the other
      // columns of the same array.
      row[0] = Str(cs::kAttributesKey);
      char buffer[TB_ROW_BUFFER_SIZE];
      int rc = tbFetch(h, row, buffer, sizeof buffer);
      // A missing row is a valid answer, since a load-format install leaves the table empty. A
      // real error fails the test and leaves `found` false.
      ASSERT_TRUE(rc == 0 || rc == TB_NOT_FOUND) << rc;
      stored.found = rc == 0;
      for (int c = 0; c < cs::kAttributesColumns && stored.found; ++c) {
        stored.type[c] = row[c].type;
        stored.length[c] = row[c].type == TB_COL_STRING ? row[c].value : 0;
        // The unsigned cast keeps year bytes of 128 and above positive. The length is tested first
        // so that an empty text is not read at all.
        stored.value[c] = row[c].type == TB_COL_STRING
                              ? (row[c].value > 0 ? static_cast<const unsigned char*>(row[c].pointer)[0] : -1)
                              : tbIntColumn(row[c], -1000);
      }
    });
    return stored;
  }

  // Replaces the CSGAKEY row with `row` (13 columns).
  static void PutRow(ColumnVector* row) {
    // Delete and insert share one transaction, so the table is not committed without its row in
    // between. The row must exist beforehand, as the delete is expected to succeed. A new insert
    // lets a test store columns that are empty or of a type the install would not write.
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, cs::kAttributesTable, &h), 0);
      // The key has its own array so that the delete works apart from the caller's `row`, which is
      // still to be inserted.
      ColumnVector key[cs::kAttributesColumns] = {};
      key[0] = Str(cs::kAttributesKey);
      char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbDelete(h, key, buffer, sizeof buffer), 0);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }

  // A row as the install writes it, with the date bytes in `date`.
  static void DefaultRow(ColumnVector* row, unsigned char* date) {
    // Columns 11 and 12 are not set again below and stay empty, as they are after an install.
    for (int c = 0; c < cs::kAttributesColumns; ++c) row[c] = ColumnVector{};
    row[0] = Str(cs::kAttributesKey);
    // The array starts at column 1, because column 0 is the key; hence the index c - 1 below.
    const int16_t values[] = {50, 10, 25, -1, -1, -1};
    for (int c = 1; c <= 6; ++c) row[c] = Int16(values[c - 1]);
    row[7] = Int32(0);
    // The bytes after year, month and day stay zero, which makes the time midnight.
    std::memset(date, 0, PACKED_DATE_LENGTH);
    date[0] = 126;
    date[1] = 12;
    date[2] = 27;
    row[8].type = TB_COL_STRING;
    // The column points at the caller's array and holds no copy of it, so `date` must live until
    // the row has been inserted.
    row[8].pointer = date;
    row[8].value = PACKED_DATE_LENGTH;
    row[9] = Int32(1);
    row[10] = Int16(5);
  }

  static void SetCeiling(int32_t ceiling) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, cs::kAttributesTable, &h), 0);
      ColumnVector row[cs::kAttributesColumns] = {};
      row[0] = Str(cs::kAttributesKey);
      row[9] = Int32(ceiling);
      ASSERT_EQ(tbUpdate(h, row, 9), 0);
    });
  }

  // The engine stopped as a crash leaves it and started again from its
  // volumes; the scheduler's anchor goes with the process it belonged to.
  void Restart() {
    // The anchor is ordinary memory of this process and would outlive the engine's restart. With
    // it gone, the next csInit has to take everything from the table, so callers must start the
    // scheduler again before they ask for names.
    cs::DropAnchorForTest();
    CrashAndRestart();
  }

  // Uses EXPECT where other helpers use ASSERT, because ASSERT can only return from a function
  // without a result.
  static std::string Name() {
    char name[CS_GEN_NAME_SIZE];
    int rc = CsGenSchedName(name);
    EXPECT_EQ(rc, 0);
    return name;
  }
};

TEST_F(SchedulerTables, InstallCreatesTheTablesAndTheDefaultRow) {
  PackedDate before;
  // The install stamps the row with the current date, so the clock is read first to have a year to
  // compare with.
  LocalDate(&before);
  Install();
  // The order matters as well as the contents: the registry's list is compared with this array
  // index by index further down.
  struct {
    const char* name;
    int columns;
    int keys;
  } expected[] = {{"Scheduler.Attributes", 13, 1}, {"Schedules", 20, 2}, {"Schedule.Assocation", 9, 3},
                  {"Schedule.Pending", 10, 4},     {"Schedule.Event", 13, 4}, {"Schedule.Node.Addresses", 9, 1},
                  {"Schedule.Pending.Ends", 6, 5}};
  InTransaction([&](tmTxnDesc* tid) {
    for (const auto& t : expected) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, t.name, &h), 0) << t.name;
      int columns = 0, keys = 0;
      ASSERT_EQ(tbGetAttr(h, &columns, &keys, nullptr), 0);
      EXPECT_EQ(columns, t.columns) << t.name;
      EXPECT_EQ(keys, t.keys) << t.name;
    }
  });
  // The registry's list names the same tables with the same counts.
  const DbTableCols* list = nullptr;
  ASSERT_EQ(csGetColumnCounts(&list), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(list[i].tableName, expected[i].name);
    EXPECT_EQ(list[i].numCols, expected[i].columns);
  }

  StoredRow row = Row();
  ASSERT_TRUE(row.found);
  // Columns 1 to 7 in order, so column c is found at index c - 1.
  const int32_t values[] = {50, 10, 25, -1, -1, -1, 0};
  const uint32_t types[] = {TB_COL_INT16, TB_COL_INT16, TB_COL_INT16, TB_COL_INT16, TB_COL_INT16,
                            TB_COL_INT16, TB_COL_INT32};
  for (int c = 1; c <= 7; ++c) {
    EXPECT_EQ(row.value[c], values[c - 1]) << "column " << c;
    EXPECT_EQ(row.type[c], types[c - 1]) << "column " << c;
  }
  EXPECT_EQ(row.type[8], TB_COL_STRING);
  EXPECT_EQ(row.length[8], 6u);
  EXPECT_EQ(row.value[8], before.year);
  EXPECT_EQ(row.type[9], TB_COL_INT32);
  // A ceiling of 1 means that no name has been handed out, and the first one will be @1.
  EXPECT_EQ(row.value[9], 1);
  EXPECT_EQ(row.type[10], TB_COL_INT16);
  EXPECT_EQ(row.value[10], 5);
  EXPECT_EQ(row.type[11], TB_COL_NULL);
  EXPECT_EQ(row.type[12], TB_COL_NULL);
}

// In load format the install leaves out the CSGAKEY row. The tables alone are not enough for a
// start: csInit fails with its message and leaves no anchor, so the scheduler still counts as not
// started.
TEST_F(SchedulerTables, LoadFormatCreatesTheTablesWithoutTheRowAndAStartIsRefused) {
  Install(1);
  EXPECT_FALSE(Row().found);
  // The result is checked inside the lambda because ConsoleDuring itself returns the captured
  // text.
  std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(csInit(25, 1), -1); });
  EXPECT_NE(text.find("BQX2706E"), std::string::npos) << text;
  EXPECT_EQ(cs::Anchor(), nullptr);
  EXPECT_EQ(CsWaitForInitialization(), 4);
}

TEST_F(SchedulerTables, InstallIntoATableThatExistsFailsWithItsMessage) {
  Install();
  // Starts at 0 so that only a call that really failed can give the -1 expected below.
  int rc = 0;
  std::string text = dbtest::ConsoleDuring([&] {
    // The transaction is handled by hand here, since the second install is meant to fail and its
    // work must be aborted rather than committed. The Install helper would end the test on the
    // same result.
    tmTxnDesc* tid = nullptr;
    ASSERT_EQ(tmBegin(&tid), 0);
    rc = csInstall(tid, 0);
    tmAbort(tid);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_NE(text.find("BQX0100E"), std::string::npos) << text;
}

TEST_F(SchedulerTables, StartHaltStartKeepsTheSettingsAndNeverRepeatsAName) {
  Install();
  // 4 is the answer while there is no anchor; after a successful csInit the same call gives 0.
  EXPECT_EQ(CsWaitForInitialization(), 4);
  ASSERT_EQ(csInit(25, 1), 0);
  EXPECT_EQ(CsWaitForInitialization(), 0);
  csVars* a = cs::Anchor();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->maxSchedSessions, 50);
  // 50 % of 25 is 12.5, and the limit is rounded down.
  EXPECT_EQ(a->schedSessionLimit, 12);  // 25 sessions at 50 %
  EXPECT_EQ(a->randomize, 25);
  EXPECT_EQ(a->querySchedPeriod, -1);
  EXPECT_EQ(a->clientActDuration, 5);
  EXPECT_EQ(a->startThreads, 1);
  CsStatusVars status{};
  ASSERT_EQ(csGetVars(&status), 0);
  EXPECT_EQ(status.schedSessionLimit, 12);
  EXPECT_EQ(status.eventRetention, 10);
  EXPECT_EQ(status.schedModes, 0);

  // After formatting: @1, @2, ...; the first call commits a ceiling of 5.
  EXPECT_EQ(Name(), "@1");
  // The table holds a ceiling above the names already given out, so most calls need no write. From
  // 1 it goes to 5 with @1, which leaves @2 to @4 covered.
  EXPECT_EQ(Row().value[9], 5);
  EXPECT_EQ(Name(), "@2");
  EXPECT_EQ(Name(), "@3");
  EXPECT_EQ(Row().value[9], 5);
  EXPECT_EQ(Name(), "@4");
  // @4 uses the last number below 5, so that same call raises the ceiling by another 4, to 9. The
  // ceiling is thus moved before a name could reach it.
  EXPECT_EQ(Row().value[9], 9);

  Restart();
  ASSERT_EQ(csInit(25, 0), 0);
  EXPECT_EQ(cs::Anchor()->startThreads, 0);
  // A committed ceiling of 9: the next name is @9, and 13 is committed in
  // the same call.
  EXPECT_EQ(Name(), "@9");
  EXPECT_EQ(Row().value[9], 13);
  EXPECT_EQ(Row().value[1], 50);
}

TEST_F(SchedulerTables, ARowWithoutTheNewerColumnsIsRewrittenAtStart) {
  Install();
  ColumnVector row[cs::kAttributesColumns];
  unsigned char date[PACKED_DATE_LENGTH];
  DefaultRow(row, date);
  // 40 is not the default, so it shows whether the repair keeps the stored settings or writes a
  // whole default row.
  row[1] = Int16(40);
  // Columns 9 and 10 are emptied, the state of a row written without them. csInit fills in the
  // defaults 1 and 5 instead of refusing the row.
  row[9] = ColumnVector{};
  row[10] = ColumnVector{};
  PutRow(row);
  ASSERT_EQ(csInit(25, 1), 0);
  StoredRow stored = Row();
  EXPECT_EQ(stored.type[9], TB_COL_INT32);
  EXPECT_EQ(stored.value[9], 1);
  EXPECT_EQ(stored.type[10], TB_COL_INT16);
  EXPECT_EQ(stored.value[10], 5);
  EXPECT_EQ(stored.value[1], 40);  // the other columns stay
  EXPECT_EQ(cs::Anchor()->genNameCeiling, 1);
  EXPECT_EQ(cs::Anchor()->clientActDuration, 5);
  // 40 % of 25 sessions is 10, so the anchor was built from the kept value and not from the
  // default 50.
  EXPECT_EQ(cs::Anchor()->schedSessionLimit, 10);
  EXPECT_EQ(Name(), "@1");

  // A negative ceiling alone is rewritten too, CLIENTACTDURATION kept.
  cs::DropAnchorForTest();
  DefaultRow(row, date);
  row[9] = Int32(-3);
  // 7 differs from the default 5, so finding it again proves that only the ceiling was rewritten.
  row[10] = Int16(7);
  PutRow(row);
  ASSERT_EQ(csInit(25, 1), 0);
  EXPECT_EQ(Row().value[9], 1);
  EXPECT_EQ(Row().value[10], 7);
}

// The counterpart of the repair test: an empty ceiling or CLIENTACTDURATION is filled in, but the
// same columns with a wrong type stop the start, as does an empty or mistyped older column.
TEST_F(SchedulerTables, ARowWithColumnsMissingOrOfAnotherTypeIsRefusedAtStart) {
  Install();
  // Three bytes where PACKED_DATE_LENGTH is 6, for the case of a text column of the right type but
  // the wrong length.
  unsigned char shortDate[3] = {126, 1, 1};
  struct Case {
    const char* what;
    int column;
    ColumnVector value;
  } cases[] = {
      {"MAXSCHEDSESSIONS absent", 1, ColumnVector{}},
      {"RANDOMIZE as text", 3, Str("25")},
      {"RETRYPERIOD as 32-bit", 6, Int32(5)},
      {"SCHEDMODES as 16-bit", 7, Int16(0)},
      {"the date absent", 8, ColumnVector{}},
      {"the date as a number", 8, Int32(7)},
      {"the date cut short", 8, ColumnVector{TB_COL_STRING, 0, {shortDate}, 3, 0}},
      {"the ceiling as text", 9, Str("9")},
      {"CLIENTACTDURATION as 32-bit", 10, Int32(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnVector row[cs::kAttributesColumns];
    unsigned char date[PACKED_DATE_LENGTH];
    // Each case begins from a complete default row and spoils one column, so a refusal can only
    // come from that column and not from an earlier case.
    DefaultRow(row, date);
    row[c.column] = c.value;
    PutRow(row);
    int rc = 0;
    std::string text = dbtest::ConsoleDuring([&] { rc = csInit(25, 1); });
    EXPECT_EQ(rc, -1);
    // The message has to name the number of the spoiled column, which shows that the start was
    // refused for the intended reason.
    EXPECT_NE(text.find("Column " + std::to_string(c.column) + " of the CSGAKEY row"), std::string::npos) << text;
    // A refused start leaves nothing behind, which also lets the next case call csInit again.
    EXPECT_EQ(cs::Anchor(), nullptr);
  }
}

TEST_F(SchedulerTables, LockKeysAndClasses) {
  Install();
  // Two transactions are needed because locks of one owner do not conflict with each other. Both
  // belong to this thread, so a conflict must come back as TM_LOCK_BUSY at once; waiting would
  // never end.
  tmTxnDesc* first = nullptr;
  tmTxnDesc* second = nullptr;
  ASSERT_EQ(tmBegin(&first), 0);
  ASSERT_EQ(tmBegin(&second), 0);
  // The schedule lock's key is domain "." schedule: 2 + 1 + 7 characters.
  ASSERT_EQ(CsLockSchedule(first, "D1", "SCHED01", xLock), 0);
  EXPECT_EQ(tmLock(second, csLockSchedule, 0, "D1.SCHED01", 10, sLock, 0), TM_LOCK_BUSY);
  // One character less names another resource, so the lock covers the exact key and not everything
  // that begins alike.
  EXPECT_EQ(tmLock(second, csLockSchedule, 0, "D1.SCHED0", 9, sLock, 0), TM_LOCK_GRANTED);
  // Node locks are told apart by the number alone, with no text key: 42 is taken and 43 stays
  // free.
  ASSERT_EQ(CsLockNode(first, 42, xLock), 0);
  EXPECT_EQ(tmLock(second, csLockNode, 42, nullptr, 0, sLock, 0), TM_LOCK_BUSY);
  EXPECT_EQ(tmLock(second, csLockNode, 43, nullptr, 0, sLock, 0), TM_LOCK_GRANTED);
  // Intent exclusive does not go with shared, so the reader is turned away although no single
  // schedule is locked by this call.
  ASSERT_EQ(CsLockUniverse(first, ixLock), 0);
  EXPECT_EQ(tmLock(second, csLockUniverse, 0, nullptr, 0, sLock, 0), TM_LOCK_BUSY);
  // SIX lets other readers announce themselves with IS but keeps out a second writer, whose IX
  // would be needed for a change.
  ASSERT_EQ(CsLockGlobalAttr(first, sixLock), 0);
  EXPECT_EQ(tmLock(second, csLockGlobalAttr, 0, nullptr, 0, ixLock, 0), TM_LOCK_BUSY);
  EXPECT_EQ(tmLock(second, csLockGlobalAttr, 0, nullptr, 0, isLock, 0), TM_LOCK_GRANTED);
  tmAbort(first);
  tmAbort(second);
}

// ---------------------------------------------------------------------------
// A name generator killed after it handed out a name
// ---------------------------------------------------------------------------

// The child: the engine from the parent's volumes (restart recovery), the
// scheduler started, one name generated and sent to the parent, then it
// waits to be killed.
class SchedulerNameChild : public localdb::LocalDbFixture {
 protected:
  // Goes past the SetUp of LocalDbFixture to the one below it, because the test body brings up the
  // engine and mounts the tables itself, and only once it knows that it is the child.
  void SetUp() override { dbengine::DbEngineFixture::SetUp(); }
};

TEST_F(SchedulerNameChild, HandOutAndWait) {
  // An ordinary run of all tests reaches this one too and must not start an engine on volumes it
  // was not given.
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the generated-name test's child";
  const int fd = dbtest::CrashPipeFd();
  // The exit codes tell the steps apart for the parent: 3 the engine, 4 the scheduler, 5 a name, 6
  // the pipe. _exit ends the process without destructors or exit handlers, so no orderly shutdown
  // touches the volumes.
  if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0) _exit(3);
  if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  MountLocalTables();
  if (csInit(25, 1) != 0) _exit(4);
  const int count = static_cast<int>(dbtest::CrashSetting("ZOZ_CS_NAMES"));
  for (int i = 0; i < count; ++i) {
    char name[CS_GEN_NAME_SIZE];
    if (CsGenSchedName(name) != 0) _exit(5);
    // One byte more than the name's own buffer, for the newline that marks the end of a name to
    // the parent.
    char line[CS_GEN_NAME_SIZE + 1];
    int n = std::snprintf(line, sizeof line, "%s\n", name);
    // Written directly to the descriptor, without a stdio buffer, so a name counts as handed out
    // as soon as the call returns and a kill cannot hold it back.
    if (write(fd, line, static_cast<size_t>(n)) != n) _exit(6);
  }
  for (;;) pause();  // the parent kills it
}

TEST_F(SchedulerTables, NamesHandedOutBeforeAKillAreNeverHandedOutAgain) {
  Install();
  std::vector<int> seen;
  // One name stays inside the first reserved block, six run past a block of four. Round one gives
  // @1 and, after the restart, @5. The child of round two begins at the ceiling 9 and hands out @9
  // to @14, raising the ceiling to 13 and then to 17, so the parent's next name is @17.
  for (int names : {1, 6}) {
    SCOPED_TRACE("names " + std::to_string(names));
    // The parent lets go of the scheduler, the table calls and the engine before the child starts,
    // because both processes use the same volumes and only one engine may have them at a time.
    cs::DropAnchorForTest();
    tbSetBackendVector(nullptr);
    HaltEngine();
    DbObjTerm();
    dbtest::ChildPipe pipe;
    zoztest::ProcOptions options = dbtest::CrashChildOptions(dir_.path(), {{"ZOZ_CS_NAMES", std::to_string(names)}});
    pipe.passTo(&options);
    std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("SchedulerNameChild.HandOutAndWait", options);
    // Without this the parent would itself keep the pipe open for writing, and a child that died
    // early would show up only as a timeout instead of as end of file.
    pipe.closeWriteEnd();
    std::string got;
    char buffer[64];
    // A read can return part of a line or several lines, so complete names are counted by their
    // newlines and not by the number of reads.
    while (std::count(got.begin(), got.end(), '\n') < names) {
      int n = pipe.readWithin(buffer, sizeof buffer, 30000);
      // Timeout, end of file and error all end the loop; the count is checked after the child is
      // gone, where the failure can show its output.
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    child->signal(SIGKILL);
    zoztest::ProcResult result = child->wait(10000);
    // Any other ending means that the child left by itself, for example with one of its exit
    // codes, and was not killed in the middle of its work.
    ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
    ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), names) << got << zoztest::Describe(result);
    // Takes the text apart line by line. For "@9\n@10\n" the first newline is at 2, giving one
    // digit and 9; the next name begins at 3 and ends at 6, giving two digits and 10.
    for (size_t at = 0; at < got.size();) {
      size_t end = got.find('\n', at);
      ASSERT_EQ(got[at], '@');
      seen.push_back(std::stoi(got.substr(at + 1, end - at - 1)));
      at = end + 1;
    }
    // Restart recovery brings back the ceiling the child committed; csInit then continues from it.
    RestartEngine();
    MountLocalTables();
    ASSERT_EQ(csInit(25, 1), 0);
    std::string next = Name();
    int number = std::stoi(next.substr(1));
    // The new number must lie above every earlier one of both rounds, which is stricter than being
    // different and matches a counter that only goes up.
    for (int s : seen) EXPECT_GT(number, s) << next;
    // The parent's own name is remembered as well, so the second round is also checked against it.
    seen.push_back(number);
  }
}

// ---------------------------------------------------------------------------
// The SET commands through the command processor
// ---------------------------------------------------------------------------

class SchedulerSettings : public SchedulerTables {
 protected:
  // Adds to the tables what a command needs: registered administrators, a session manager and a
  // started scheduler. Two process-wide anchors are replaced for the length of the test, and their
  // old values are kept for TearDown.
  void SetUp() override {
    SchedulerTables::SetUp();
    if (HasFatalFailure()) return;
    // The console administrator with system authority; ADMIN1 without any.
    authrows::Register("SERVER_CONSOLE", 1, authrows::kSystem);
    authrows::Register("ADMIN1", 2, authrows::kNone);
    procInit();
    TrInitMem();
    TrInitThrd();
    Install();
    // A session manager with MAXSESSIONS 40 and no monitor.
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_.commTimeout = 0;
    options_.idleTimeout = 0;
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    // Cleared so that smInit builds its own session manager instead of meeting one that is already
    // there.
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(40, 0, 0), 0);
    // The same 40 sessions as in smInit; with the default 50 % the scheduler starts with a limit
    // of 20.
    ASSERT_EQ(csInit(40, 1), 0);
  }
  void TearDown() override {
    // Goes first, because a test that stopped early may have left a transaction open in
    // `command_`, and that has to end while the engine still runs. The anchors are put back only
    // after the session manager has been reset.
    admCleanupTxn(&command_);
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    SchedulerTables::TearDown();
  }

  using Outcome = schedtest::Outcome;
  // Runs one command line as `admin` with its messages.
  Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int impliedCommit = 1) {
    return schedtest::RunCommand(&command_, text, admin, impliedCommit, 0);
  }

  // The anchor points straight at this member, so it must stay valid until TearDown has restored
  // the old pointer.
  ServerOptions options_{};
  void* savedOptions_ = nullptr;
  void* savedSession_ = nullptr;
  admCmdDesc command_{};
};

TEST_F(SchedulerSettings, AcceptedValuesReachTheRowAndTheAnchorAtCommit) {
  struct Case {
    const char* command;
    int column;
    int32_t stored;
    const char* message;
    // A pointer to member lets each case name the anchor field that must follow its column.
    int16_t csVars::*field;
  } cases[] = {
      {"set randomize 0", 3, 0, "BQX2522I", &csVars::randomize},
      {"set randomize 50", 3, 50, "BQX2522I", &csVars::randomize},
      {"set eventretention 0", 2, 0, "BQX2521I", &csVars::eventRetention},
      {"set eventret 9999", 2, 9999, "BQX2521I", &csVars::eventRetention},
      {"set queryschedperiod 12", 4, 12, "BQX2523I", &csVars::querySchedPeriod},
      {"set queryschedperiod", 4, -1, "BQX2524I", &csVars::querySchedPeriod},
      {"set maxcmdretries 0", 5, 0, "BQX2525I", &csVars::maxCmdRetries},
      {"set maxcmdretries", 5, -1, "BQX2526I", &csVars::maxCmdRetries},
      {"set retryperiod 30", 6, 30, "BQX2527I", &csVars::retryPeriod},
      {"set retryperiod", 6, -1, "BQX2528I", &csVars::retryPeriod},
      {"set clientactduration 999", 10, 999, "BQX2533I", &csVars::clientActDuration},
      {"set clientactduration", 10, 5, "BQX2533I", &csVars::clientActDuration},
      {"set maxschedsessions 100", 1, 100, "BQX2520I", &csVars::maxSchedSessions},
  };
  // The order counts: a command without a value comes after one that set a value, so the reset has
  // something to undo. QUERYSCHEDPERIOD goes to 12 and then back to -1, for example, while
  // CLIENTACTDURATION returns to 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome out = Run(c.command);
    EXPECT_EQ(out.rc, RC_OK) << out.text;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
    EXPECT_EQ(Row().value[c.column], c.stored);
    EXPECT_EQ(cs::Anchor()->*c.field, c.stored);
  }
  // 25 % of the server's 40 sessions after the commit.
  EXPECT_EQ(Run("set maxschedsessions 25").rc, RC_OK);
  // 25 % of 40 is 10. The limit is derived, so it must be worked out again when the percentage
  // changes.
  EXPECT_EQ(cs::Anchor()->schedSessionLimit, 10);
  CsStatusVars status{};
  ASSERT_EQ(csGetVars(&status), 0);
  EXPECT_EQ(status.maxSchedSessions, 25);
  EXPECT_EQ(status.schedSessionLimit, 10);
  EXPECT_EQ(status.clientActDuration, 5);
}

TEST_F(SchedulerSettings, SchedModesAbbreviationsAndThePrompterWakeUp) {
  struct Case {
    const char* command;
    int32_t mode;
    const char* message;
  } cases[] = {
      {"set schedmodes po", 1, "BQX2529I"},
      {"set schedmodes PROMPTED", 2, "BQX2530I"},
      {"set schedmodes any", 0, "BQX2531I"},
      {"set schedmodes Pr", 2, "BQX2530I"},
  };
  // The stored mode is 1 for polling, 2 for prompted and 0 for any. "po" and "Pr" are enough to
  // tell the first two apart, in either case of letters; the single "p" is refused in the test
  // below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Set to the far future before each command, so that the value found afterwards can only come
    // from this command.
    cs::Anchor()->nextPromptTime = DATE_LATEST;
    Outcome out = Run(c.command);
    EXPECT_EQ(out.rc, RC_OK) << out.text;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
    EXPECT_EQ(Row().value[7], c.mode);
    EXPECT_EQ(cs::Anchor()->schedModes, c.mode);
    // The prompter looks again at once.
    EXPECT_EQ(cs::Anchor()->nextPromptTime.year, DATE_NONE_YEAR);
  }
}

TEST_F(SchedulerSettings, RefusedCommandsChangeNothing) {
  // Numbers sit just outside the accepted range, such as 51 against 50 or 10000 against 9999.
  // Others fail on their form: "00010" would be 10, which is in range, and "12a" only begins with
  // a number. A missing, an extra and an ambiguous word each have their own message.
  struct Case {
    const char* command;
    const char* admin;
    int rc;
    const char* message;
  } cases[] = {
      {"set randomize 51", "SERVER_CONSOLE", RC_SYNTAX, "BQX2642E"},
      {"set randomize -1", "SERVER_CONSOLE", RC_SYNTAX, "BQX2642E"},
      {"set randomize", "SERVER_CONSOLE", RC_SYNTAX, "BQX2022E"},
      {"set eventretention 10000", "SERVER_CONSOLE", RC_SYNTAX, "BQX2641E"},
      {"set eventretention 00010", "SERVER_CONSOLE", RC_SYNTAX, "BQX2641E"},
      {"set queryschedperiod 0", "SERVER_CONSOLE", RC_SYNTAX, "BQX2643E"},
      {"set maxcmdretries 12a", "SERVER_CONSOLE", RC_SYNTAX, "BQX2644E"},
      {"set retryperiod 0", "SERVER_CONSOLE", RC_SYNTAX, "BQX2645E"},
      {"set clientactduration 1000", "SERVER_CONSOLE", RC_SYNTAX, "BQX2655E"},
      {"set maxschedsessions 101", "SERVER_CONSOLE", RC_SYNTAX, "BQX2640E"},
      {"set maxschedsessions", "SERVER_CONSOLE", RC_SYNTAX, "BQX2022E"},
      {"set maxschedsessions 50 60", "SERVER_CONSOLE", RC_SYNTAX, "BQX2023E"},
      {"set schedmodes p", "SERVER_CONSOLE", RC_SYNTAX, "BQX2646E"},
      {"set schedmodes an", "SERVER_CONSOLE", RC_SYNTAX, "BQX2646E"},
      {"set schedmodes pollingx", "SERVER_CONSOLE", RC_SYNTAX, "BQX2646E"},
      {"set schedmodes", "SERVER_CONSOLE", RC_SYNTAX, "BQX2022E"},
      {"set randomize 5", "ADMIN1", RC_NOAUTH, "BQX2035E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome out = Run(c.command, c.admin);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
  }
  // Checked once after the whole list. The commands commit by themselves, so a value let through,
  // such as 51, would still be in the row here.
  StoredRow row = Row();
  const int32_t defaults[] = {50, 10, 25, -1, -1, -1, 0};
  for (int col = 1; col <= 7; ++col) EXPECT_EQ(row.value[col], defaults[col - 1]) << col;
  EXPECT_EQ(cs::Anchor()->randomize, 25);
  EXPECT_EQ(cs::Anchor()->maxSchedSessions, 50);
}

TEST_F(SchedulerSettings, AnAbortedSetLeavesTheAnchorAsItWas) {
  // The last argument keeps the transaction open, so this command and the next one belong together
  // until the rollback.
  Outcome out = Run("set randomize 7", "SERVER_CONSOLE", 0);
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(Run("set schedmodes polling", "SERVER_CONSOLE", 0).rc, RC_OK);
  // Written in the open transaction, not yet in the anchor.
  EXPECT_EQ(cs::Anchor()->randomize, 25);
  // The global attributes lock is held in SIX mode until the end.
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&other), 0);
  // IX is what another administrator's change would need, so a second change has to wait for the
  // end of this transaction.
  EXPECT_EQ(tmLock(other, csLockGlobalAttr, 0, nullptr, 0, ixLock, 0), TM_LOCK_BUSY);
  tmAbort(other);
  EXPECT_EQ(Run("rollback", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(cs::Anchor()->randomize, 25);
  EXPECT_EQ(cs::Anchor()->schedModes, 0);
  EXPECT_EQ(Row().value[3], 25);
  EXPECT_EQ(Row().value[7], 0);
  // Two changes in one committed transaction share one change record.
  EXPECT_EQ(Run("set randomize 7", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(Run("set eventretention 3", "SERVER_CONSOLE", 0).rc, RC_OK);
  EXPECT_EQ(Run("commit", "SERVER_CONSOLE", 0).rc, RC_OK);
  // Both fields are filled by the one commit, although they were set by separate commands.
  EXPECT_EQ(cs::Anchor()->randomize, 7);
  EXPECT_EQ(cs::Anchor()->eventRetention, 3);
}

TEST_F(SchedulerSettings, WithoutTheAnchorTheRowChangesAndNothingElse) {
  // A SET command needs only the table: it succeeds and stores its value, and the commit neither
  // fails for want of an anchor nor creates one.
  cs::DropAnchorForTest();
  EXPECT_EQ(Run("set randomize 9").rc, RC_OK);
  EXPECT_EQ(Row().value[3], 9);
  EXPECT_EQ(cs::Anchor(), nullptr);
  char name[CS_GEN_NAME_SIZE];
  // 4 stands for a scheduler that is not started, as opposed to a failure, and the three calls
  // here agree on it.
  EXPECT_EQ(CsGenSchedName(name), 4);
  CsStatusVars status{};
  EXPECT_EQ(csGetVars(&status), 4);
  EXPECT_EQ(CsWaitForInitialization(), 4);
}

// An administrative client session on a loopback TCP connection: the
// program's TCP/IP method on the session's side, the project's verb client
// on the other, the session loop and the real command processor between.
TEST_F(SchedulerSettings, SetCommandsOverAnAdministrativeSession) {
  int port = 0;
  int listener = commtest::Listen(&port);
  ASSERT_GE(listener, 0);
  CommMethodVector vector{};
  // The connection completes against the listening socket before it is accepted, so one thread can
  // open it here and take the other end afterwards.
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port).c_str(), &vector), 0);
  int fd = commtest::AcceptWithin(listener);
  // One connection is all the test needs, and closing the listener does not disturb it.
  close(listener);
  ASSERT_GE(fd, 0);
  zoztest::VerbClient client(fd);
  SessionDescriptor* session = BeginSession();
  ASSERT_NE(session, nullptr);
  session->sessType = SM_SESS_ADMIN;
  session->clientKind = SM_CLIENT_ADMIN;
  // The administrator that holds system authority while the authority
  // tables are not built.
  std::snprintf(session->nodeName, sizeof(session->nodeName), "SERVER_CONSOLE");
  std::snprintf(session->language, sizeof(session->language), "AMENG");
  session->comm = vector;
  // Static for two reasons: the thread function captures nothing and can still reach it, and it
  // stays valid if a failed ASSERT leaves the test while the thread is running. It is cleared
  // below because it keeps its value when the test is repeated in one process.
  static std::atomic<bool> ended;
  ended.store(false);
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(
                [](void* s) {
                  auto* d = static_cast<SessionDescriptor*>(s);
                  SmAdminSession(d);
                  // The session is closed before `ended` is set, so whoever sees the flag knows
                  // that the thread is done with the descriptor.
                  smCloseSession(d);
                  ended.store(true);
                  return 0;
                },
                session, nullptr, &thread, "SchedulerAdminSession"),
            0);
  // Nobody joins this thread; the flag takes the place of a join at the end of the test.
  pkDetachThread(thread);

  struct Case {
    const char* command;
    int rc;
    const char* text;
  } cases[] = {
      {"set randomize 51", RC_SYNTAX, "Invalid randomization percentage - 51"},
      {"set schedmodes p", RC_SYNTAX, "Invalid scheduling mode - p"},
      {"set queryschedperiod", RC_OK, "schedule query period is reset"},
      {"set randomize 10", RC_OK, "randomization percentage is set to 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(client.Send(admintest::AdmCmdVerb(c.command)));
    admintest::CommandOutput out = admintest::Collect(client);
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.rc, c.rc);
    EXPECT_NE(zoztest::Flat(out.Text()).find(c.text), std::string::npos) << out.Text();
  }
  // The change must be in place by the time the client has the answer, so nothing waits here.
  EXPECT_EQ(cs::Anchor()->randomize, 10);
  EXPECT_EQ(cs::Anchor()->querySchedPeriod, -1);
  EXPECT_EQ(Row().value[3], 10);
  // Closing the client's end is what makes the session loop finish. The wait that follows keeps
  // the fixture from taking the engine away under a running session thread.
  client.Close();
  EXPECT_TRUE(outtest::PollUntil([] { return ended.load(); }, 20000));
}

// ---------------------------------------------------------------------------
// The pending table
// ---------------------------------------------------------------------------

class PendingTable : public SchedulerTables {
 protected:
  void SetUp() override {
    SchedulerTables::SetUp();
    if (HasFatalFailure()) return;
    Install();
    // The clock is read once, so all windows of a test are worked out from the same moment.
    LocalDate(&now_);
  }

  struct Dates {
    unsigned char bytes[4][PACKED_DATE_LENGTH];
  };
  // Writes the date into `bytes` and returns a column that points there, so the caller's array has
  // to last until the insert and cannot serve two columns at once.
  static ColumnVector Date(unsigned char* bytes, PackedDate d) {
    DateToBytes(d, bytes);
    ColumnVector c{};
    c.type = TB_COL_STRING;
    c.pointer = bytes;
    c.value = PACKED_DATE_LENGTH;
    return c;
  }

  // A Schedules row; `durationUnits` 99 writes a unit no schedule can have.
  static void AddSchedule(const char* domain, const char* name, const ScheduleTimes& t) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedules", &h), 0);
      ColumnVector row[20] = {};
      // One array for each date column. With a shared one, all three columns would show the date
      // that was written last.
      unsigned char b[3][PACKED_DATE_LENGTH];
      row[0] = Str(domain);
      row[1] = Str(name);
      row[3] = Int16(t.priority);
      row[4] = Date(b[0], t.start);
      row[5] = Int32(t.dayOfWeek);
      row[6] = Date(b[1], t.expiration);
      row[7] = Int32(t.duration);
      row[8] = Int32(t.durationUnits);
      row[9] = Int32(t.period);
      row[10] = Int32(t.periodUnits);
      row[11] = Int32(0);
      row[14] = Date(b[2], t.start);
      row[15] = Str("SERVER_CONSOLE");
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  static void Associate(const char* domain, const char* name, int32_t node) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedule.Assocation", &h), 0);
      ColumnVector row[9] = {};
      unsigned char b[PACKED_DATE_LENGTH];
      row[0] = Str(domain);
      row[1] = Str(name);
      row[2] = Int32(node);
      row[3] = Date(b, DATE_NONE);
      row[4] = Str("SERVER_CONSOLE");
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  static void AddEvent(const char* domain, const char* name, int32_t node, PackedDate start, int32_t status) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedule.Event", &h), 0);
      ColumnVector row[13] = {};
      unsigned char b[PACKED_DATE_LENGTH];
      row[0] = Int32(node);
      row[1] = Str(domain);
      row[2] = Str(name);
      // The event is tied to one window by that window's start, so `start` must equal a window
      // start for the generation to take notice of it.
      row[3] = Date(b, start);
      row[7] = Int32(status);
      row[8] = Int32(-99);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // The pending rows: (node, start, domain, schedule, deadline) as text.
  static std::vector<std::string> Pending() {
    std::vector<std::string> rows;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedule.Pending", &h), 0);
      // No bounds on either side, so the scan covers the whole table.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      for (;;) {
        ColumnVector row[10] = {};
        char buffer[TB_ROW_BUFFER_SIZE];
        int rc = tbFetchNext(h, row, buffer, sizeof buffer);
        if (rc == TB_NOT_FOUND) break;
        ASSERT_EQ(rc, 0);
        // The text is built while `buffer` still holds this row, as the text and date columns
        // point into it.
        rows.push_back(std::to_string(tbIntColumn(row[0], -1)) + " " + Show(DateFromBytes(
            static_cast<const unsigned char*>(row[1].pointer))) + " " + localdb::Text(row[2]) + " " +
            localdb::Text(row[3]) + " " + std::to_string(tbIntColumn(row[4], -1)) + " " +
            Show(DateFromBytes(static_cast<const unsigned char*>(row[5].pointer))));
      }
    });
    return rows;
  }
  static std::string Show(PackedDate d) {
    char text[40];
    std::snprintf(text, sizeof text, "%d-%02d-%02d.%02d:%02d:%02d", d.year, d.mon, d.day, d.hour, d.min, d.sec);
    return text;
  }

  // A daily schedule of a one-hour window that opened 30 minutes ago.
  ScheduleTimes Daily() const {
    ScheduleTimes t{};
    // Ten days back gives the schedule earlier windows to step over. At 12:00 on the 20th it
    // starts on the 10th at 11:30, so today's window runs from 11:30 to 12:30 and is half over.
    t.start = DecrMins(DecrDate(now_, 10), 30);
    t.duration = 1;
    t.durationUnits = csTimeHours;
    t.period = 1;
    t.periodUnits = csTimeDays;
    t.dayOfWeek = csDayAny;
    t.priority = 5;
    t.expiration = DATE_LATEST;
    return t;
  }
  // `t` is both input and output: the call leaves the chosen window in its `nextStart` and
  // `deadline`. The function returns the call's result, and `made` receives the separate answer
  // whether the entry counts as made.
  int Generate(const char* name, ScheduleTimes* t, int32_t node = 7, int* made = nullptr) {
    int rc = -9, m = -9;
    InTransaction([&](tmTxnDesc* tid) { rc = CsGeneratePendingEntry(tid, "D1", name, node, t, &m); });
    if (made != nullptr) *made = m;
    return rc;
  }

  PackedDate now_{};
};

TEST_F(PendingTable, OneEntryPerWindowAsTheEventsSay) {
  const PackedDate open = DecrMins(now_, 30);
  const PackedDate close = IncrMins(open, 60);
  struct Case {
    const char* what;
    int kind;          // 0 daily, 1 expired daily, 2 one-time over, 3 one-time open
    int32_t status;    // the event of the current window; 0 none
    int made;
    PackedDate start;  // the row written; DATE_NONE: none
  } cases[] = {
      {"a daily window without an event", 0, 0, 1, open},
      {"a Completed window moves on a day", 0, CS_EVENT_COMPLETED, 1, IncrDate(open, 1)},
      {"a Failed window moves on a day", 0, CS_EVENT_FAILED, 1, IncrDate(open, 1)},
      {"a window in progress stays", 0, 2, 1, open},
      {"an expired schedule writes nothing", 1, 0, 0, DATE_NONE},
      {"an ended one-time window writes nothing but is done", 2, 0, 1, DATE_NONE},
      {"an open one-time window", 3, 0, 1, open},
      {"a Completed one-time window is not made", 3, CS_EVENT_COMPLETED, 0, DATE_NONE},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A name of its own for each case keeps its event and row apart from those of the other cases
    // in the same tables.
    std::string name = "S" + std::to_string(index++);
    ScheduleTimes t = Daily();
    // Expired one minute ago while the current window is still open, so the expiration alone must
    // prevent the entry.
    if (c.kind == 1) t.expiration = DecrMins(now_, 1);
    if (c.kind == 2 || c.kind == 3) {
      t.period = 0;
      t.periodUnits = csTimeOnce;
      // Kind 2 starts a day before `open`, so its one-hour window ended 23.5 hours ago and no
      // later one follows. Kind 3 uses the window that is open now.
      t.start = c.kind == 2 ? DecrDate(open, 1) : open;
    }
    if (c.status != 0) AddEvent("D1", name.c_str(), 7, open, c.status);
    int made = -1;
    ASSERT_EQ(Generate(name.c_str(), &t, 7, &made), 0);
    EXPECT_EQ(made, c.made);
    std::vector<std::string> rows = Pending();
    std::string mine;
    for (const std::string& r : rows)
      if (r.find(" D1 " + name + " ") != std::string::npos) mine = r;
    // The expected row decides here and not `made`, since an ended one-time window reports 1 and
    // yet writes nothing.
    if (c.start.year == DATE_NONE_YEAR) {
      EXPECT_EQ(mine, "");
      EXPECT_EQ(t.nextStart.year, DATE_NONE_YEAR);
    } else {
      // 5 is the priority from Daily, and the deadline lies one hour after the start, also when
      // the window has moved on a day.
      EXPECT_EQ(mine, "7 " + Show(c.start) + " D1 " + name + " 5 " + Show(IncrMins(c.start, 60)));
      EXPECT_EQ(Show(t.nextStart), Show(c.start));
    }
  }
  // A row that is there already counts as written.
  ScheduleTimes t = Daily();
  int made = -1;
  // S0 got its row in the first case, so this insert meets the same key. The call still succeeds,
  // reports 1 and fills in the deadline.
  ASSERT_EQ(Generate("S0", &t, 7, &made), 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Show(t.deadline), Show(close));
}

TEST_F(PendingTable, ClearEmptiesTheTable) {
  ScheduleTimes t = Daily();
  // The rows differ only in the node number, which is part of the key.
  for (int node = 1; node <= 40; ++node) ASSERT_EQ(Generate("S", &t, node), 0);
  ASSERT_EQ(Pending().size(), 40u);
  EXPECT_EQ(CsClearPendingTable(), 0);
  EXPECT_TRUE(Pending().empty());
  // Clearing a table that is already empty succeeds too.
  EXPECT_EQ(CsClearPendingTable(), 0);
}

TEST_F(PendingTable, TheGenerationRebuildsTheTableFromTheAssociations) {
  // The generation records its completion in the anchor, which is checked below, so the scheduler
  // has to be started first.
  ASSERT_EQ(csInit(25, 1), 0);
  ScheduleTimes daily = Daily();
  AddSchedule("D1", "DAILY", daily);
  ScheduleTimes weekly = Daily();
  // Ten days after the start, the windows of days 0 and 7 are over and the next one is four days
  // ahead. It still gets its row, so the table also holds windows that have not opened.
  weekly.period = 1;
  weekly.periodUnits = csTimeWeeks;
  AddSchedule("D2", "WEEKLY", weekly);
  ScheduleTimes expired = Daily();
  expired.expiration = DecrDate(now_, 1);
  AddSchedule("D1", "EXPIRED", expired);
  ScheduleTimes damaged = Daily();
  damaged.durationUnits = 99;
  AddSchedule("D1", "DAMAGED", damaged);
  ScheduleTimes early = Daily();
  // A start this early together with a fixed weekday makes the generation treat the row as
  // damaged, although every column has a valid type.
  early.start = PackedDate{50, 1, 1, 0, 0, 0};
  early.dayOfWeek = csDayFriday;
  AddSchedule("D1", "EARLY", early);
  for (int node = 1; node <= 20; ++node) {
    Associate("D1", "DAILY", node);
    Associate("D1", "EXPIRED", node);
    Associate("D1", "DAMAGED", node);
    Associate("D1", "EARLY", node);
  }
  for (int node = 1; node <= 3; ++node) Associate("D2", "WEEKLY", node);
  // A stale row of an earlier run goes.
  ScheduleTimes stale = Daily();
  // Neither a schedule nor an association stands behind this row, so it can only disappear if the
  // table is cleared before it is filled.
  ASSERT_EQ(Generate("GONE", &stale, 99), 0);

  int rc = -9;
  std::string text = dbtest::ConsoleDuring([&] { rc = CsGeneratePendingTable(nullptr); });
  // Damaged schedules are reported and skipped; they do not make the run fail or cost the other
  // schedules their rows.
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Schedule DAMAGED in domain D1 has a damaged row"), std::string::npos) << text;
  EXPECT_NE(text.find("Schedule EARLY in domain D1 has a damaged row"), std::string::npos) << text;
  std::vector<std::string> rows = Pending();
  // 20 nodes of DAILY and 3 of WEEKLY. EXPIRED, DAMAGED and EARLY have 20 associations each and
  // add nothing.
  EXPECT_EQ(rows.size(), 23u);
  for (const std::string& r : rows) {
    EXPECT_EQ(r.find("EXPIRED"), std::string::npos) << r;
    EXPECT_EQ(r.find("GONE"), std::string::npos) << r;
  }
  EXPECT_EQ(cs::Anchor()->pendingTableGenerated, 1);
  // A second run gives the same rows.
  cs::Anchor()->pendingTableGenerated = 0;
  EXPECT_EQ(CsGeneratePendingTable(nullptr), 0);
  // Order and contents must both match. The windows follow from the schedules' start times, so the
  // moments that passed between the runs change nothing.
  EXPECT_EQ(Pending(), rows);
}

TEST(SchedulerAgent, TheSetCommandsAreNotServedInTheStorageAgent) {
  // The role belongs to the whole process, so it is kept here and put back at the end for the
  // tests that follow.
  int saved = pkIsServerRole();
  pkSetServerRole(0);
  int rows = 0;
  for (const AdmCommandRow& row : CommandTable) {
    // Rows without an object are left out before the name comparison, which must not be given a
    // null pointer.
    if (std::strcmp(row.verb, "SET") != 0 || row.object == nullptr) continue;
    static const char* kScheduler[] = {"MAXSCHEDSESSIONS", "EVENTRETENTION", "RANDOMIZE",  "QUERYSCHEDPERIOD",
                                       "MAXCMDRETRIES",    "RETRYPERIOD",    "SCHEDMODES", "CLIENTACTDURATION"};
    for (const char* name : kScheduler) {
      if (std::strcmp(row.object, name) != 0) continue;
      ++rows;
      // The handler is looked up after the role was changed, so the same table row leads to the
      // refusal here and to the real command in the server.
      EXPECT_EQ(admRowHandler(row), AdmDBCUnsup) << name;
    }
  }
  // The loop only checks rows it finds. The count catches a command that is missing from the table
  // or listed twice, which would otherwise pass unnoticed.
  EXPECT_EQ(rows, 8);
  pkSetServerRole(saved);
}

}  // namespace
