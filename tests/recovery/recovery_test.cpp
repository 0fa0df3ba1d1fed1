// Disaster-recovery planning on a formatted scratch database in this
// process: the install and the id blocks, the settings and their commit,
// the machine and recovery media commands with their messages and codes,
// the query forms, the view callbacks, the node removal and the audit of a
// database seeded with faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity/ident.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"
#include "contract/admstart.h"
#include "tests/support/command_fixture.h"
#include "tests/recovery/rvx_command_fixture.h"
#include "tests/support/sql_row_value.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Each test gets a scratch database with the recovery tables installed and two nodes. The tests
// look at state from two sides: Rows and StoredMark read what is committed in the tables,
// rvxGetVars reads the cached copy in this process. Restart throws the cached side away and
// rebuilds it from the tables, so a difference between the two shows up.
class Recovery : public rvxtest::RecoveryCommandsFixture {
 protected:
  void SetUp() override {
    RecoveryCommandsFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the install would run on a half-built fixture.
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    ASSERT_NO_FATAL_FAILURE(InstallRecovery());
    // The ids 11 and 12 come back in the association rows the tests expect: "2|12" is machine id 2
    // with NODE2.
    AddNode("NODE1", 11);
    AddNode("NODE2", 12);
    // JOE is refused SET and DEFINE MACHINE in the tests below but may query, so this also proves
    // that the fresh install answers an administrator without that authority.
    ASSERT_EQ(Run("QUERY RVXSTATUS", "JOE").rc, RC_OK);
  }
  void TearDown() override {
    // Cleared first, because a test that stops at a failed assertion while the hook is set would
    // otherwise hand it on to the next test, whose id transactions would then abort.
    rvx::SetIdTxnHookForTest(nullptr);
    StopCommands();
    // The cached variables go after the commands have been stopped and before the base fixture
    // takes down what lies beneath them.
    rvx::DropVarsForTest();
    CommandFixture::TearDown();
  }
  // Writes the node row straight into the table instead of running REGISTER NODE. Columns other
  // than the three set here keep the default value of ColumnVector.
  static void AddNode(const char* name, int32_t id) {
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = Str(name);
    row[1] = Int32(id);
    row[28] = admtest::Int16(1);
    Insert("Nodes", row);
  }
  // The rows of a table as "column|column|..." texts, nulls as "-".
  static std::vector<std::string> Rows(const char* table, int columns) {
    std::vector<std::string> rows;
    // The assertions inside return from the lambda, not from Rows. When the open fails the caller
    // gets an empty vector together with the recorded failure.
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      // No bounds on either side means a scan of the whole table. The rows come in the table's own
      // order, and several tests compare the list in that order.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      // Room for every column of the table; the first `columns` are shown.
      std::vector<ColumnVector> row(TB_MAX_COLUMNS);
      char buffer[TB_ROW_BUFFER_SIZE];
      for (;;) {
        // The columns are cleared before each fetch so that nothing of the previous row can show
        // through in the next one.
        for (ColumnVector& c : row) c = ColumnVector{};
        if (tbFetchNext(h, row.data(), buffer, sizeof buffer) != 0) break;
        std::string text;
        for (int i = 0; i < columns; ++i) {
          const ColumnVector& c = row[static_cast<size_t>(i)];
          if (i > 0) text += "|";
          // The null check comes first, so a null column gives "-" whatever its declared type is;
          // an empty string would give an empty field instead.
          if (c.type == TB_COL_NULL) text += "-";
          else if (c.type == TB_COL_STRING) text += localdb::Text(c);
          else text += std::to_string(tbIntColumn(c, 0));
        }
        rows.push_back(text);
      }
    });
    return rows;
  }
  // Reads a high-water mark from the table, not from the cache. The row must start with the name
  // and sequence number 1; the number after the last bar is the mark, so a row ending in "|1|17"
  // gives 17. Without such a row the result is -1, which no expected mark equals.
  static int32_t StoredMark(const char* name) {
    for (const std::string& r : Rows(rvx::kAttributes, 3))
      if (r.rfind(std::string(name) + "|1|", 0) == 0) return std::stoi(r.substr(r.rfind('|') + 1));
    return -1;
  }
  schedtest::Outcome Ok(const std::string& text) {
    schedtest::Outcome out = Run(text);
    EXPECT_EQ(out.rc, RC_OK) << text << "\n" << out.text;
    return out;
  }
  // Stands in for a halt and a start: the cached settings and id counters are lost and rvxInit
  // reads them again from the tables. Ids that were reserved but not handed out are lost with
  // them.
  static void Restart() {
    rvx::DropVarsForTest();
    ASSERT_EQ(rvxInit(), 0);
  }
};

// A participant that votes the transaction down.
int VoteAbort(tmTxnDesc*, void*, int) { return tmVoteAbort; }
// The participant has nothing to undo, so its end callback just reports success.
int EndNothing(tmTxnDesc*, void*, int) { return 0; }
// Hook for the transaction that reserves an id block. It joins that transaction as a participant
// whose vote is to abort, so the commit fails although every table operation in it worked.
void AbortIdTxn(tmTxnDesc* t) { tmParticipate(TM_PARTICIPANT_CC, t, nullptr, VoteAbort, EndNothing); }

// A mark is the first id not yet reserved. Taking an id from an empty block raises the stored mark
// by 8 and commits it before the id is used; the next seven ids come from memory without a write.
TEST_F(Recovery, InstallWritesTheTablesAndAttributeRowsAndIdsComeInBlocksOfEight) {
  // Freshly installed, the table holds 15 attribute rows. The start-up test further down counts
  // from the same number.
  EXPECT_EQ(Rows(rvx::kAttributes, 3).size(), 15u);
  EXPECT_EQ(StoredMark(rvx::kHwmMachId), 1);
  std::vector<int32_t> ids;
  for (int i = 0; i < 9; ++i) {
    int32_t id = 0;
    ASSERT_EQ(rvx::RvxAssignMachId(&id), 0);
    ids.push_back(id);
    // The first id moves the mark from 1 to 9 and reserves 1 to 8. The eighth id is still in that
    // block, so the mark must not have moved.
    if (i == 0 || i == 7) {
      EXPECT_EQ(StoredMark(rvx::kHwmMachId), 9);
    }
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The ninth id, 9, needed a second block, so the mark went from 9 to 17.
  EXPECT_EQ(StoredMark(rvx::kHwmMachId), 17);
  // A restart with the stored mark 17 skips the rest of the block.
  Restart();
  int32_t id = 0;
  ASSERT_EQ(rvx::RvxAssignMachId(&id), 0);
  // Ids 10 to 16 were reserved but not handed out. They are given up, because after a start the
  // stored mark is the one thing known about what was used, and reusing an id would be worse than
  // a gap.
  EXPECT_EQ(id, 17);
  EXPECT_EQ(StoredMark(rvx::kHwmMachId), 25);
  // Recovery media ids have their own mark.
  ASSERT_EQ(rvx::RvxAssignRecovMediaId(&id), 0);
  EXPECT_EQ(id, 1);
}

TEST_F(Recovery, ARestartWithMarkNineHandsOutNineAndAFailedIdCommitChangesNothing) {
  int32_t id = 0;
  ASSERT_EQ(rvx::RvxAssignMachId(&id), 0);
  // Drops ids 2 to 8 of the first block, so the next call has to reserve a new block and so
  // reaches the hook.
  Restart();
  rvx::SetIdTxnHookForTest(AbortIdTxn);
  EXPECT_EQ(rvx::RvxAssignMachId(&id), 6);
  // The cache moves only after the commit. A mark of 9 with a last id of 8 says that the block is
  // used up; had the failed call raised the mark to 17, ids would be handed out that the table
  // does not show as reserved.
  EXPECT_EQ(rvxGetVars()->hwmMachId, 9);
  EXPECT_EQ(rvxGetVars()->lastMachId, 8);
  EXPECT_EQ(StoredMark(rvx::kHwmMachId), 9);
  rvx::SetIdTxnHookForTest(nullptr);
  // With the hook gone the same call succeeds and gives 9, so the failed attempt cost no ids.
  ASSERT_EQ(rvx::RvxAssignMachId(&id), 0);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(StoredMark(rvx::kHwmMachId), 17);
}

// Three of the 15 rows are deleted and one unknown row is added, which leaves 13. Start-up puts
// the three back with their defaults and reports the unknown row without deleting it, which makes
// 16.
TEST_F(Recovery, StartUpGivesAnOlderTableItsLaterRowsAndPassesOverAnUnknownRow) {
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, rvx::kAttributes, &h), 0);
    for (const char* name : {rvx::kCmdFile, rvx::kNotMount, rvx::kRpfExpDays}) {
      // A row's key is its name and a sequence number. Single settings use number 1; lists such as
      // the storage pools count on from there.
      ColumnVector key[7] = {Str(name), Int32(1)};
      ASSERT_EQ(tbDelete(h, key, nullptr, 0), 0) << name;
    }
    ColumnVector odd[7] = {Str("RVX.ODD"), Int32(1), Int32(3)};
    ASSERT_EQ(tbInsert(h, odd), 0);
  });
  rvx::DropVarsForTest();
  int rc = -1;
  // The steps of Restart are done by hand here, because both the return code and the console text
  // of rvxInit are needed.
  const std::string text = dbtest::ConsoleDuring([&] { rc = rvxInit(); });
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Invalid row in RVX Global Attribute Table encountered."), std::string::npos) << text;
  std::vector<std::string> rows = Rows(rvx::kAttributes, 3);
  EXPECT_EQ(rows.size(), 16u);
  for (const char* row : {"RVX.CMDFILE|1|-", "RVX.NOTMOUNT|1|NOTMOUNTABLE", "RVX.RPFEXPD|1|60"})
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
  // The defaults must reach the cache in the same start that writes the rows, not just the table.
  EXPECT_STREQ(rvxGetVars()->options->notMountName, "NOTMOUNTABLE");
  EXPECT_EQ(rvxGetRPFexpDays(), 60);
}

// Each thread defines 12 machines in transactions of its own. The 24 ids take three blocks of 8,
// so the threads meet both inside a block and where a new one is reserved.
TEST_F(Recovery, TwoThreadsDefiningMachinesNeverShareAnId) {
  std::vector<int32_t> ids[2];
  // Failures are counted and checked after the join, which keeps the assertions on the main
  // thread. Each thread writes to its own vector, so the vectors need no lock.
  std::atomic<int> failures{0};
  auto define = [&](int which) {
    for (int i = 0; i < 12; ++i) {
      tmTxnDesc* t = nullptr;
      if (tmBegin(&t) != 0) {
        ++failures;
        continue;
      }
      const std::string name = "T" + std::to_string(which) + "M" + std::to_string(i);
      int32_t id = 0;
      if (rvxDefineMachine(t, name.c_str(), nullptr, nullptr, nullptr, 50, "NONE", "NONE", "NONE", &id, 0) != 0) {
        ++failures;
        // A failed define leaves the transaction open, so it is ended here before the loop goes
        // on.
        tmAbort(t);
        continue;
      }
      // An id counts only once its transaction has committed, so the ids collected here belong to
      // rows that are really stored.
      if (tmEnd(t) != 0) ++failures;
      else ids[which].push_back(id);
    }
  };
  std::thread a(define, 0), b(define, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int32_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  // A set drops duplicates, so 24 entries out of 24 definitions mean that no id was given twice.
  EXPECT_EQ(all.size(), 24u);
  EXPECT_EQ(Rows(rvx::kMachName, 2).size(), 24u);
}

TEST_F(Recovery, SettingsChangeTheCacheOnlyWhenTheirTransactionCommits) {
  RunCases({
      {"SET RVXCOURIERNAME FASTCAR", RC_NOAUTH, "BQX2035E", "JOE"},
      {"SET RVXCOURIERNAME", RC_SYNTAX, "BQX2022E"},
      {"SET RVXCOURIERNAME A B", RC_SYNTAX, "BQX2023E"},
      {"SET RVXCOURIERNAME fastcar", RC_OK, "BQX6601I"},
      {"SET RVXDBBACKUPEXPIREDAYS 10000", RC_SYNTAX, "BQX2020E"},
      {"SET RVXDBBACKUPEXPIREDAYS 30", RC_OK, "BQX6601I"},
      {"SET RVXPLANVPOSTFIX ab", RC_SYNTAX, "BQX6603E"},
      {"SET RVXPLANVPOSTFIX x", RC_OK, "BQX6601I"},
      {"SET RVXPLANPREFIX /plans/rpf", RC_OK, "BQX6601I"},
      {"SET RVXPLANPREFIX ''", RC_OK, "BQX6602I"},
      {"SET RVXFILEPROCESS Y", RC_OK, "BQX6601I"},
      {"SET RVXFILEPROCESS MAYBE", RC_SYNTAX, "BQX2020E"},
      {"SET RVXPRIMSTGPOOL NOSUCHPOOL", RC_NOTFOUND, "BQX6604E"},
      {"SET RVXCMDFILENAME /tmp/cmds", RC_SYNTAX, "BQX9583E"},
      {"SET RVXCMDFILENAME offsite.cmds", RC_OK, "BQX6601I"},
      {"QUERY RVXSTATUS FORMAT=WIDE", RC_SYNTAX, "BQX2020E"},
  });
  // The text shows what was kept: the courier name in upper case, the command file name as typed.
  // Neither the refused path nor the cleared plan prefix may appear.
  schedtest::Outcome out = Run("QUERY RVXSTATUS FORMAT=DETAILED", "JOE");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("FASTCAR"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("X"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("offsite.cmds"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("/tmp/cmds"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("/plans/rpf"), std::string::npos) << out.text;
  // The cleared prefix is stored as no value.
  for (const std::string& r : Rows(rvx::kAttributes, 3)) {
    if (r.rfind("RVX.PLNPFX|", 0) == 0) {
      EXPECT_EQ(r, "RVX.PLNPFX|1|-");
    }
  }
  // A SET whose transaction aborts leaves the status as it was.
  std::string before = Run("QUERY RVXSTATUS").text;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  // The operations are called directly because a command would commit its own transaction; here
  // the caller aborts after both have reported success.
  ASSERT_EQ(rvxSetRVXcourierName(t, "SLOWBOAT"), 0);
  ASSERT_EQ(rvxSetRVXrpfExpDays(t, 5), 0);
  tmAbort(t);
  EXPECT_EQ(Run("QUERY RVXSTATUS").text, before);
  // The aborted SLOWBOAT must not have reached the cache either; FASTCAR is still the committed
  // value.
  EXPECT_STREQ(rvxGetVars()->options->courierName, "FASTCAR");
  // The label check (SET RVXCHECKLABEL's operation) follows its commit.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(rvxSetRVXcheckLabel(t, 0), 0); }));
  EXPECT_EQ(rvxGetVars()->options->checkLabel, 0);
  const std::string label = Run("QUERY RVXSTATUS FORMAT=DETAILED").text;
  EXPECT_NE(label.find("No"), std::string::npos) << label;
  // Committed settings survive a restart.
  before = Run("QUERY RVXSTATUS").text;
  // The status is now built from the stored rows alone. Equal text before and after shows that the
  // cache and the table had agreed.
  Restart();
  EXPECT_EQ(Run("QUERY RVXSTATUS").text, before);
}

// A list setting is stored as one row for each pool, numbered from 1. An empty list still keeps
// row 1, with a null value, so the attribute does not look like one missing from an older table.
TEST_F(Recovery, PoolListsAreRowsInTheirOrderAndAnEmptyListIsOneNullRow) {
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(rvxSetRVXprimStgPool(t, "P1, P2,P3"), 0); }));
  std::vector<std::string> pools;
  for (const std::string& r : Rows(rvx::kAttributes, 3))
    if (r.rfind("RVX.PSTGP|", 0) == 0) pools.push_back(r);
  // The blank after the first comma is not part of the name: the second row holds P2, not a blank
  // and P2.
  EXPECT_EQ(pools, (std::vector<std::string>{"RVX.PSTGP|1|P1", "RVX.PSTGP|2|P2", "RVX.PSTGP|3|P3"}));
  // The view gives them in that order.
  void* cursor = nullptr;
  ASSERT_EQ(rvxRVXPSTGPOOLS_Open(nullptr, nullptr, &cursor), 0);
  zoztest::SqlRowValue value;
  // A view row is an array of pointers, one for each column, and the fetch fills in the values
  // they point to.
  SqlValue* row[1] = {&value.value};
  std::vector<std::string> seen;
  while (rvxRVXPSTGPOOLS_Fetch(cursor, nullptr, row) == 0) seen.push_back(value.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"P1", "P2", "P3"}));
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(rvxSetRVXprimStgPool(t, ""), 0); }));
  pools.clear();
  for (const std::string& r : Rows(rvx::kAttributes, 3))
    if (r.rfind("RVX.PSTGP|", 0) == 0) pools.push_back(r);
  EXPECT_EQ(pools, (std::vector<std::string>{"RVX.PSTGP|1|-"}));
  // Reset puts the open cursor back to the start over the list as it now stands. The single null
  // row stands for no pools, so the first fetch already reports the end.
  ASSERT_EQ(rvxRVXPSTGPOOLS_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(rvxRVXPSTGPOOLS_Fetch(cursor, nullptr, row), SQL_NO_MORE_ROWS);
  rvxRVXPSTGPOOLS_Close(cursor, nullptr);
  Restart();
  // Read back from the null row, the empty list is a null pointer in the cache, so code that walks
  // the pools must allow for that.
  EXPECT_EQ(rvxGetVars()->options->primPools, nullptr);
  // The status view: INSTRPREFIX is never null, a second fetch ends it.
  ASSERT_EQ(rvxRVXSTATUS_Open(nullptr, nullptr, &cursor), 0);
  std::vector<zoztest::SqlRowValue> values(11);
  SqlValue* status[11];
  for (int i = 0; i < 11; ++i) status[i] = &values[static_cast<size_t>(i)].value;
  ASSERT_EQ(rvxRVXSTATUS_Fetch(cursor, nullptr, status), 0);
  EXPECT_TRUE(values[0].isNull);
  EXPECT_EQ(values[1].text, "?");
  EXPECT_EQ(values[4].text, "COURIER");
  EXPECT_EQ(values[6].integer, 60);
  EXPECT_EQ(rvxRVXSTATUS_Fetch(cursor, nullptr, status), SQL_NO_MORE_ROWS);
  ASSERT_EQ(rvxRVXSTATUS_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  // The status view has exactly one row, and Reset makes it available once more on the same
  // cursor.
  EXPECT_EQ(rvxRVXSTATUS_Fetch(cursor, nullptr, status), 0);
  rvxRVXSTATUS_Close(cursor, nullptr);
}

// The cases run in order and build on each other. M1 takes ORVASERVER, so M2 is refused it, both
// when defined and when updated, while M1 may be given it again. NODE1 belongs to M1, so
// associating it with M2 gives a warning: a node belongs to one machine at most.
TEST_F(Recovery, MachineCommandsAnswerWithTheirMessagesAndCodes) {
  RunCases({
      {"DEFINE MACHINE M1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"DEFINE MACHINE", RC_SYNTAX, "BQX2022E"},
      {"DEFINE MACHINE M1 EXTRA", RC_SYNTAX, "BQX2023E"},
      {"DEFINE MACHINE M1 COLOUR=RED", RC_SYNTAX, "BQX2020E"},
      {"DEFINE MACHINE M1 PRIORITY=100", RC_SYNTAX, "BQX2020E"},
      {"DEFINE MACHINE M1 BUILDING=b/1", RC_SYNTAX, "BQX2020E"},
      {"DEFINE MACHINE M1 PRIORITY=10 BUILDING=b1 ORVASERVER=YES DESCRIPTION=\"It's the one\"", RC_OK,
       "BQX6634I"},
      {"DEFINE MACHINE m1", RC_EXISTS, "BQX6612E"},
      {"DEFINE MACHINE M2 ORVASERVER=YES", RC_INUSE, "BQX6615E"},
      {"DEFINE MACHINE M2 PRIORITY=5 FLOOR=2", RC_OK, "BQX6634I"},
      {"UPDATE MACHINE M2 ORVASERVER=YES", RC_INUSE, "BQX6615E"},
      {"UPDATE MACHINE M1 ORVASERVER=YES", RC_OK, "BQX6635I"},
      {"UPDATE MACHINE M9 PRIORITY=3", RC_NOTFOUND, "BQX6613E"},
      {"UPDATE MACHINE M1", RC_SYNTAX, "BQX2031E"},
      {"UPDATE MACHINE M2 CHARACTERISTICS=''", RC_OK, "BQX6635I"},
      {"INSERT MACHINE M1 1 CHARACTERISTICS=\"2 CPUs, 'big' disks\"", RC_OK, "BQX6631I"},
      {"INSERT MACHINE M1 2 CHARACTERISTICS=\"64 GB\"", RC_OK, "BQX6631I"},
      {"INSERT MACHINE M1 1 RECINSTRUCTIONS=\"Boot from tape\"", RC_OK, "BQX6631I"},
      {"INSERT MACHINE M1 X CHARACTERISTICS=a", RC_SYNTAX, "BQX2020E"},
      {"INSERT MACHINE M1 3", RC_SYNTAX, "BQX2022E"},
      {"DELETE MACHINE M2 TYPE=RECOVERYINSTRUCTIONS", RC_NOTFOUND, "BQX6633E"},
      {"DEFINE MACHNODEASSOCIATION M1 NODE1", RC_OK, "BQX6619I"},
      {"DEFINE MACHNODEASSOCIATION M1 NODE1", RC_NOTFOUND, "BQX6630W"},
      {"DEFINE MACHNODEASSOCIATION M2 NODE1", RC_NOTFOUND, "BQX6645W"},
      {"DEFINE MACHNODEASSOCIATION M2 NOSUCH*", RC_NOTFOUND, "BQX6617E"},
      {"DEFINE MACHNODEASSOCIATION M2 NODE2", RC_OK, "BQX6619I"},
      {"DELETE MACHNODEASSOCIATION M2 NODE1", RC_NOTFOUND, "BQX2034E"},
      {"QUERY MACHINE NOSUCH*", RC_NOTFOUND, "BQX2034E"},
      {"QUERY MACHINE M2 FORMAT=CHARACTERISTICS", RC_NOTFOUND, "BQX2034E"},
      {"QUERY MACHINE FORMAT=WIDE", RC_SYNTAX, "BQX2020E"},
  });
  // Machines list in priority order; lines in line order.
  schedtest::Outcome out = Run("QUERY MACHINE", "JOE");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // M2 has priority 5 and M1 priority 10, so M2 comes first although its name sorts later.
  EXPECT_LT(out.text.find("M2"), out.text.find("M1")) << out.text;
  out = Run("QUERY MACHINE M1 FORMAT=CHARACTERISTICS", "JOE");
  EXPECT_EQ(out.text, "2 CPUs, 'big' disks\n64 GB\n");
  // Moving a machine in the key order by its priority.
  Ok("UPDATE MACHINE M1 PRIORITY=1");
  // Priority is the leading part of the definition's key, so the update has to move the row. With
  // priority 1 M1 now comes before M2 with 5.
  out = Run("QUERY MACHINE", "JOE");
  EXPECT_LT(out.text.find("M1"), out.text.find("M2")) << out.text;
  // Deleting by type takes just the characteristics. The recovery instruction line and the
  // association with NODE1 are still there when the whole machine is deleted, so the checks below
  // show that the machine's own deletion removes them.
  RunCases({
      {"DELETE MACHINE M1 TYPE=CHARACTERISTICS", RC_OK, "BQX6610I"},
      {"DELETE MACHINE M1 TYPE=CHARACTERISTICS", RC_NOTFOUND, "BQX6632E"},
      {"DELETE MACHINE M1", RC_OK, "BQX6608I"},
      {"DELETE MACHINE M1", RC_NOTFOUND, "BQX6613E"},
  });
  // Everything of M1 went with it.
  EXPECT_EQ(Rows(rvx::kMachNode, 2), (std::vector<std::string>{"2|12"}));
  EXPECT_TRUE(Rows(rvx::kRecInst, 3).empty());
  // M2 has id 2 although two definitions were refused before it, so a refused DEFINE uses up no
  // id.
  EXPECT_EQ(Rows(rvx::kMachName, 2), (std::vector<std::string>{"M2|2"}));
}

// Boot media must have volume names, and the rule holds from both sides: TYPE=BOOT is refused
// without volumes, on define and on update, and the volumes of boot media cannot be cleared. R2
// becomes BOOT once the same command names V3.
TEST_F(Recovery, RecoveryMediaCommandsKeepBootMediaWithVolumes) {
  Ok("DEFINE MACHINE M1");
  Ok("DEFINE MACHINE M2");
  RunCases({
      {"DEFINE RECOVERYMEDIA R1 TYPE=BOOT", RC_SYNTAX, "BQX6628E"},
      {"DEFINE RECOVERYMEDIA R1 TYPE=BOOT VOLUMENAMES=\"V1 V2\" LOCATION=Shelf PRODUCT=Kit", RC_OK, "BQX6620I"},
      {"DEFINE RECOVERYMEDIA r1", RC_EXISTS, "BQX6624E"},
      {"DEFINE RECOVERYMEDIA R2 PRODUCT=ABCDEFGHIJKLMNOPQ", RC_SYNTAX, "BQX6603E"},
      {"DEFINE RECOVERYMEDIA R2 DESCRIPTION=\"Other kit\"", RC_OK, "BQX6620I"},
      {"UPDATE RECOVERYMEDIA R1 VOLUMENAMES=''", RC_SYNTAX, "BQX6629E"},
      {"UPDATE RECOVERYMEDIA R2 TYPE=BOOT", RC_SYNTAX, "BQX6628E"},
      {"UPDATE RECOVERYMEDIA R2 TYPE=BOOT VOLUMENAMES=V3", RC_OK, "BQX6622I"},
      {"UPDATE RECOVERYMEDIA R9 LOCATION=X", RC_NOTFOUND, "BQX6626E"},
      {"DEFINE RECMEDMACHASSOCIATION R1 M*", RC_OK, "BQX6625I"},
      {"DEFINE RECMEDMACHASSOCIATION R1 M1", RC_NOTFOUND, "BQX6630W"},
      {"DEFINE RECMEDMACHASSOCIATION R1 X*", RC_NOTFOUND, "BQX6616E"},
      {"DELETE RECMEDMACHASSOCIATION R1 M2", RC_OK, "BQX6627I"},
      {"DELETE RECMEDMACHASSOCIATION R1 M2", RC_NOTFOUND, "BQX2034E"},
      {"QUERY RECOVERYMEDIA LOCATION=shelf", RC_NOTFOUND, "BQX2034E"},
      {"QUERY RECOVERYMEDIA LOCATION=SHELF TYPE=BOOT", RC_OK, "R1"},
      {"DELETE RECOVERYMEDIA R9", RC_NOTFOUND, "BQX6626E"},
  });
  schedtest::Outcome out = Run("QUERY RECOVERYMEDIA FORMAT=DETAILED", "JOE");
  // M* associated both machines and M2 was taken off again, so M1 is the one left to be shown.
  EXPECT_NE(out.text.find("M1"), std::string::npos) << out.text;
  // The view's rows in name order.
  tmTxnDesc* t = nullptr;
  // This view reads tables, so it needs a transaction. Nothing is written, so the transaction can
  // simply be aborted at the end.
  ASSERT_EQ(tmBegin(&t), 0);
  void* cursor = nullptr;
  ASSERT_EQ(rvxRVXRECOVERYMEDIA_Open(nullptr, t, &cursor), 0);
  std::vector<zoztest::SqlRowValue> values(7);
  SqlValue* row[7];
  for (int i = 0; i < 7; ++i) row[i] = &values[static_cast<size_t>(i)].value;
  std::vector<std::string> seen;
  while (rvxRVXRECOVERYMEDIA_Fetch(cursor, t, row) == 0)
    seen.push_back(values[0].text + "|" + values[1].text + "|" + (values[2].isNull ? "-" : values[2].text));
  rvxRVXRECOVERYMEDIA_Close(cursor, t);
  tmAbort(t);
  // R2 is BOOT through its update, and its location, which was not given, arrives as null and not
  // as empty text.
  EXPECT_EQ(seen, (std::vector<std::string>{"R1|BOOT|Shelf", "R2|BOOT|-"}));
  Ok("DELETE RECOVERYMEDIA R1");
  // The association with M1 goes with the medium, while the machine itself stays.
  EXPECT_TRUE(Rows(rvx::kRmMach, 2).empty());
}

TEST_F(Recovery, QueryMachineFormsGiveTheirGoldenOutput) {
  Ok("DEFINE MACHINE M1 PRIORITY=10 BUILDING=B1 ROOM=R2 ORVASERVER=YES DESCRIPTION=\"It's here\"");
  Ok("DEFINE MACHINE M2");
  Ok("INSERT MACHINE M1 1 RECINSTRUCTIONS=\"Boot it\"");
  // The nodes are named in reverse on purpose; the output below has to show NODE1 before NODE2.
  Ok("DEFINE MACHNODEASSOCIATION M1 NODE2,NODE1");
  Ok("DEFINE RECOVERYMEDIA BOOTKIT TYPE=BOOT VOLUMENAMES=V1");
  Ok("DEFINE RECMEDMACHASSOCIATION BOOTKIT M1");
  // The macro form leaves out values that are NONE, writes the default priority 50 for M2, and
  // doubles the quote in "It's here" so that the text can be run again as a command. Instruction
  // lines and associations are not part of it.
  EXPECT_EQ(Run("QUERY MACHINE FORMAT=MACRO").text,
            "DEFINE MACHINE M1 \\\n"
            "     ORVASERVER=YES \\\n"
            "     DESCRIPTION='It''s here' \\\n"
            "     BUILDING='B1' \\\n"
            "     ROOM='R2' \\\n"
            "     PRIORITY=10\n"
            "\n"
            "DEFINE MACHINE M2 \\\n"
            "     ORVASERVER=NO \\\n"
            "     PRIORITY=50\n"
            "\n");
  EXPECT_EQ(Run("QUERY MACHINE M1 FORMAT=RECOVERYINSTRUCTIONS").text, "Boot it\n");
  const std::string standard = Run("QUERY MACHINE M1").text;
  // The table forms: multi-line values (the names, sorted) shown side by
  // side, building, floor and room that are NONE empty, and the number
  // columns only in the GUI form.
  EXPECT_EQ(standard,
            "Machine Name              Machine     Building     Floor     Room      Node Name        Recovery\n"
            "                         Priority                                                       Media Name\n"
            "--------------------     --------     --------     -----     -----     ------------     ------------\n"
            "M1                             10     B1                     R2        NODE1 NODE2      BOOTKIT\n");
  EXPECT_EQ(Run("QUERY MACHINE FORMAT=DETAILED").text,
            "Machine Name                        Machine     Building            Floor               Room                Server?                  Description                        Node Name                          Recovery Media Name                Characteristics?              Recovery Instructions?\n"
            "                                   Priority\n"
            "------------------------------     --------     ---------------     ---------------     ---------------     --------------------     ------------------------------     ------------------------------     ------------------------------     -------------------------     ------------------------------\n"
            "M1                                       10     B1                                      R2                  Yes                      It's here                          NODE1 NODE2                        BOOTKIT                            No                            Yes\n"
            "M2                                       50                                                                 No                                                                                                                                No                            No\n");
  EXPECT_EQ(Run("QUERY MACHINE M1 FORMAT=GUI").text,
            "Machine Name                        Machine     Building            Floor               Room                Server?                  Server Code              Description                        Node Name                          Recovery Media Name                Characteristics?              Characteristics Code          Recovery Instructions?             Recovery Instructions Code\n"
            "                                   Priority\n"
            "------------------------------     --------     ---------------     ---------------     ---------------     --------------------     --------------------     ------------------------------     ------------------------------     ------------------------------     -------------------------     -------------------------     ------------------------------     ------------------------------\n"
            "M1                                       10     B1                                      R2                  Yes                      1                        It's here                          NODE1 NODE2                        BOOTKIT                            No                            0                             Yes                                1\n");
  EXPECT_EQ(Run("QUERY RECOVERYMEDIA FORMAT=DETAILED").text,
            "Recovery Media Name                Type             Volume Names             Location                 Description                        Product                            Product Information                Machine Name\n"
            "------------------------------     ------------     --------------------     --------------------     ------------------------------     ------------------------------     ------------------------------     ------------------------------\n"
            "BOOTKIT                            Boot             V1                                                                                                                                                         M1\n");
  EXPECT_EQ(Run("QUERY RECOVERYMEDIA FORMAT=MACRO").text,
            "DEFINE RECOVERYMEDIA BOOTKIT \\\n"
            "     VOLUMENAMES='V1' \\\n"
            "     TYPE=BOOT\n"
            "\n");
  // The machine views.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  // The four views below all have two text columns, so one loop can drive them through their
  // function pointers and compare the rows with the expected list.
  struct View {
    int (*open)(void*, void*, void**);
    int (*fetch)(void*, void*, SqlValue**);
    void (*close)(void*, void*);
    std::vector<std::string> rows;
  } views[] = {
      {rvxRVXMACHINENODE_Open, rvxRVXMACHINENODE_Fetch, rvxRVXMACHINENODE_Close, {"M1|NODE1", "M1|NODE2"}},
      {rvxRVXMACHINERECMEDIA_Open, rvxRVXMACHINERECMEDIA_Fetch, rvxRVXMACHINERECMEDIA_Close, {"M1|BOOTKIT"}},
      {rvxRVXMACHINERECINST_Open, rvxRVXMACHINERECINST_Fetch, rvxRVXMACHINERECINST_Close, {"M1|Boot it"}},
      {rvxRVXMACHINECHARS_Open, rvxRVXMACHINECHARS_Fetch, rvxRVXMACHINECHARS_Close, {}},
  };
  for (View& v : views) {
    void* cursor = nullptr;
    ASSERT_EQ(v.open(nullptr, t, &cursor), 0);
    zoztest::SqlRowValue a, b;
    SqlValue* row[2] = {&a.value, &b.value};
    std::vector<std::string> seen;
    while (v.fetch(cursor, t, row) == 0) seen.push_back(a.text + "|" + b.text);
    v.close(cursor, t);
    // M1 has no characteristics, so for that view the very first fetch must report the end and the
    // list stays empty.
    EXPECT_EQ(seen, v.rows);
  }
  void* cursor = nullptr;
  ASSERT_EQ(rvxRVXMACHINE_Open(nullptr, t, &cursor), 0);
  std::vector<zoztest::SqlRowValue> values(9);
  SqlValue* row[9];
  // Column 1 is passed as a null pointer, the way a column that is not wanted is passed. The fetch
  // has to skip it and still fill the columns after it.
  for (int i = 0; i < 9; ++i) row[i] = i == 1 ? nullptr : &values[static_cast<size_t>(i)].value;
  std::vector<std::string> seen;
  while (rvxRVXMACHINE_Fetch(cursor, t, row) == 0)
    seen.push_back(values[0].text + "|" + (values[2].isNull ? "-" : values[2].text) + "|" + values[5].text + "|" +
                   values[8].text);
  rvxRVXMACHINE_Close(cursor, t);
  tmAbort(t);
  // M2 has no building, which is stored as NONE; the view turns that into null, shown here as "-".
  EXPECT_EQ(seen, (std::vector<std::string>{"M1|B1|YES|Yes", "M2|-|NO|No"}));
}

TEST_F(Recovery, RemovingANodeDropsItsMachineAssociation) {
  Ok("DEFINE MACHINE M1");
  Ok("DEFINE MACHNODEASSOCIATION M1 NODE1,NODE2");
  // Node id 11 is what identifies the association. NODE2, id 12, is on the same machine and must
  // keep its row.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(rvxDeleteNodeId(t, 11, "NODE1"), 0); }));
  EXPECT_EQ(Rows(rvx::kMachNode, 2), (std::vector<std::string>{"1|12"}));
  // A node without an association changes nothing.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(rvxDeleteNodeId(t, 99, "NODE9"), 0); }));
  EXPECT_EQ(Rows(rvx::kMachNode, 2).size(), 1u);
}

// The faults are written straight into the tables, since the commands would refuse to create them.
// The audit then runs three times: without fix it reports, with fix it reports and repairs, and
// the last run must find nothing.
TEST_F(Recovery, TheAuditReportsSeededFaultsRepairsThemWithFixAndIsThenClean) {
  Ok("DEFINE MACHINE M1");
  Ok("DEFINE MACHINE M2");
  Ok("INSERT MACHINE M2 1 CHARACTERISTICS=a");
  Ok("DEFINE MACHNODEASSOCIATION M1 NODE1");
  // The faults: a missing name row, an association to a removed node, a
  // mark below an id, lines of a machine that is gone, an unknown row.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, rvx::kMachName, &h), 0);
    ColumnVector name[4] = {Str("M1")};
    ASSERT_EQ(tbDelete(h, name, nullptr, 0), 0);
    ASSERT_EQ(tbOpen(t, rvx::kMachNode, &h), 0);
    // Machine 2 exists, but no node has id 77, so just the node side of this pair is broken.
    ColumnVector pair[4] = {Int32(2), Int32(77)};
    ASSERT_EQ(tbInsert(h, pair), 0);
    ASSERT_EQ(tbOpen(t, rvx::kMachChar, &h), 0);
    // There is no machine 40. It gets two lines so that the check further down can show that it is
    // reported once and not once for each line.
    ColumnVector line[5] = {Int32(40), Int32(1), Str("x")};
    ASSERT_EQ(tbInsert(h, line), 0);
    line[1] = Int32(2);
    ASSERT_EQ(tbInsert(h, line), 0);
    ASSERT_EQ(tbOpen(t, rvx::kAttributes, &h), 0);
    // The mark must be above every id in use. M2 has id 2, so a stored mark of 2 would hand out
    // that id again after a restart. The cached mark still says 9.
    ColumnVector mark[7] = {Str(rvx::kHwmMachId), Int32(1), Int32(2)};
    ASSERT_EQ(tbUpdate(h, mark, 2), 0);
    ColumnVector odd[7] = {Str("RVX.ODD"), Int32(1)};
    ASSERT_EQ(tbInsert(h, odd), 0);
    ColumnVector days[7] = {Str(rvx::kRpfExpDays), Int32(1)};
    ASSERT_EQ(tbDelete(h, days, nullptr, 0), 0);
  });
  // Runs one audit and gives back its console text. The return code is 0 even when faults are
  // found; they show up in the messages alone.
  auto audit = [](int fix) {
    AuditControl control{};
    control.fix = fix;
    control.detail = 1;
    control.online = 1;
    int rc = -1;
    std::string text = dbtest::ConsoleDuring([&] { rc = rvxAudit("AUDITDB", 0, &control); });
    EXPECT_EQ(rc, 0) << text;
    return text;
  };
  std::string text = audit(0);
  for (const char* m : {"BQX6646I", "BQX6680W", "BQX6672W", "BQX6676W", "BQX6649W", "BQX6717W", "BQX6782W"})
    EXPECT_NE(text.find(m), std::string::npos) << m << "\n" << text;
  // The second search starts one character past the first hit, so it finds only a further
  // occurrence.
  EXPECT_EQ(text.find("BQX6676W", text.find("BQX6676W") + 1), std::string::npos) << "once per machine\n" << text;
  text = audit(1);
  // With fix each fault has a message of its own, numbered one above the one that merely reports
  // it: BQX6680W becomes BQX6681W.
  for (const char* m : {"BQX6681W", "BQX6673W", "BQX6677W", "BQX6650W", "BQX6718W", "BQX6783W"})
    EXPECT_NE(text.find(m), std::string::npos) << m << "\n" << text;
  // The stored mark is back at 9, above the highest id in use, and the cache agrees with it.
  EXPECT_EQ(StoredMark(rvx::kHwmMachId), 9);
  EXPECT_EQ(rvxGetVars()->hwmMachId, 9);
  EXPECT_EQ(rvxGetVars()->options->rpfExpDays, 60);
  // M1 had lost its name row, yet its association with node 11 is kept; just the pair with node 77
  // is gone.
  EXPECT_EQ(Rows(rvx::kMachNode, 2), (std::vector<std::string>{"1|11"}));
  EXPECT_EQ(Rows(rvx::kMachChar, 3), (std::vector<std::string>{"2|1|a"}));
  text = audit(0);
  // Warning numbers end in W and a blank follows, so this one search rules out every warning at
  // once.
  EXPECT_EQ(text.find("W "), std::string::npos) << text;
  EXPECT_NE(text.find("BQX6646I"), std::string::npos) << text;
}

TEST_F(Recovery, TheAuditChecksValuesOnlyWithDetailAndACancelEndsItWithZero) {
  Ok("DEFINE MACHINE M1 ORVASERVER=YES");
  Ok("DEFINE MACHINE M2");
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, rvx::kMachDef, &h), 0);
    // The first five columns are the key: priority, building, floor, room and name. The delete
    // also fills in the rest of the row, so the machine's id goes back in unchanged.
    ColumnVector key[14] = {admtest::Int16(50), Str("NONE"), Str("NONE"), Str("NONE"), Str("M2")};
    char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbDelete(h, key, buffer, sizeof buffer), 0);
    // Three faults in one row: a priority of 0, a building in lower case, and a second machine
    // marked as the server beside M1. Two of the values are in the key, so the row is deleted and
    // inserted again instead of updated.
    key[0] = admtest::Int16(0);
    key[1] = Str("b1");
    key[6] = admtest::Int16(1);
    ASSERT_EQ(tbInsert(h, key), 0);
  });
  AuditControl control{};
  control.fix = 1;
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(rvxAudit("AUDITDB", 0, &control), 0); });
  // Even with fix set, values are neither reported nor repaired without detail; the next run still
  // finds all three faults.
  EXPECT_EQ(text.find("BQX6652W"), std::string::npos) << text;
  control.detail = 1;
  text = dbtest::ConsoleDuring([&] { EXPECT_EQ(rvxAudit("AUDITDB", 0, &control), 0); });
  for (const char* m : {"BQX6652W", "BQX6654W", "BQX6661W"})
    EXPECT_NE(text.find(m), std::string::npos) << m << "\n" << text;
  EXPECT_EQ(text.find("BQX6661W", text.find("BQX6661W") + 1), std::string::npos) << text;
  std::vector<std::string> defs = Rows(rvx::kMachDef, 7);
  ASSERT_EQ(defs.size(), 2u);
  // The repair puts the defaults 50 and NONE in place of the bad values, which also moves the row
  // behind M1 in the key order. M2 keeps its server mark.
  EXPECT_EQ(defs[1], "50|NONE|NONE|NONE|M2|2|1");
  // The stop flag is set before the audit starts, so it ends early; being cancelled counts as
  // success, not as an error.
  control.stop.store(1);
  EXPECT_EQ(rvxAudit("AUDITDB", 0, &control), 0);
}

TEST(RecoveryDayOfYear, CountsLeapYears) {
  // 2000 is divisible by 400 and so a leap year: 31 + 29 + 1 = 61. 1900 is divisible by 100 but
  // not by 400, so the same date is day 60.
  EXPECT_EQ(rvxDayOfYear(2000, 3, 1), 61);
  EXPECT_EQ(rvxDayOfYear(1900, 3, 1), 60);
  EXPECT_EQ(rvxDayOfYear(2004, 12, 31), 366);
  EXPECT_EQ(rvxDayOfYear(2026, 1, 1), 1);
}

}  // namespace
