// Enterprise-configuration state on a local database: the tables and the
// CCGAKEY row of the first start, a row without interval or refresh time and
// a short table repaired at the next, the role queries before and after,
// and the settings, which reach the global record only when their
// transaction commits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/tm.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "table/tb.h"
#include "tests/table/local_db_fixture.h"

namespace {

// Drives the configuration state through ccInit and its setters, then checks both places it lives:
// the global record, seen through the query calls, and the database row, read by the helpers in
// transactions of their own. A setting is therefore confirmed only when both agree.
class CcState : public localdb::LocalDbFixture {
 protected:
  // The global record outlives a single test, so it is dropped here, before the fixture takes down
  // the database; otherwise the next test would start with this one's state.
  void TearDown() override {
    cc::TermGlobalsForTest();
    localdb::LocalDbFixture::TearDown();
  }

  // The CCGAKEY row's columns 1 to 3.
  struct Row {
    // The defaults are values no good row gives, so a failed open or fetch shows up as a mismatch
    // in the caller.
    int state = -1;
    int interval = -1;
    bool intervalPresent = false;
    std::string refresh;
  };
  static Row ReadRow() {
    Row r;
    // A failed ASSERT leaves only the lambda, not ReadRow, which then returns the defaults.
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Central.Config.Attributes", &h), 0);
      ColumnVector row[9]{};
      row[0] = localdb::Str("CCGAKEY");
      char buffer[256];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      r.state = tbIntColumn(row[1], -1);
      // Presence is kept apart from the value, since tbIntColumn would turn a null column into the
      // same -1 as a failed read.
      r.intervalPresent = row[2].type != TB_COL_NULL;
      r.interval = tbIntColumn(row[2], -1);
      if (row[3].type == TB_COL_STRING)
        r.refresh.assign(static_cast<const char*>(row[3].pointer), row[3].value);
    });
    return r;
  }
  // Returns -1 when the table cannot be opened, so a lower bound on the result also proves that
  // the table exists.
  static int Columns(const char* table) {
    int columns = -1;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      tbGetAttr(h, &columns, nullptr, nullptr);
    });
    return columns;
  }
  static int Rows(const char* table) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpenScan(t, table, &h), 0);
      // Null keys with zero counts set no bounds, so the scan covers the whole table.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[9]{};
      char buffer[512];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
      tbCloseScan(t, h);
    });
    return n;
  }
  // The server definitions the default profile lists.
  static void DefineServers(std::initializer_list<const char*> servers, std::initializer_list<const char*> groups) {
    CreateTable("Server.Connect.Info", 27, 1);
    CreateTable("Server.Group", 7, 1);
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* info = nullptr;
      TableHandle* group = nullptr;
      ASSERT_EQ(tbOpen(t, "Server.Connect.Info", &info), 0);
      ASSERT_EQ(tbOpen(t, "Server.Group", &group), 0);
      // Only the name column is filled; the other 26 stay zero-initialised, as the tests need
      // nothing but the names.
      for (const char* s : servers) {
        ColumnVector row[27]{};
        row[0] = localdb::Str(s);
        ASSERT_EQ(tbInsert(info, row), 0);
      }
      for (const char* g : groups) {
        ColumnVector row[7]{};
        row[0] = localdb::Str(g);
        ASSERT_EQ(tbInsert(group, row), 0);
      }
    });
  }
};

TEST_F(CcState, FirstStartCreatesTheTablesAndTheGlobalRow) {
  // Before the start-up every role query answers no.
  char name[65] = "x";
  EXPECT_EQ(ccIsConfigMgr(), 0);
  EXPECT_EQ(ccIsManagedServer(), 0);
  EXPECT_EQ(ccGetConfigMgr(name), -1);

  ASSERT_EQ(ccInit(), 0);
  for (const char* t : {"Central.Config.Attributes", "Profiles", "Profile.Associations", "Profile.Object.Names",
                        "Subscriptions"})
    EXPECT_GE(Columns(t), 4) << t;
  EXPECT_EQ(Columns("Profile.Associations"), 9);
  Row row = ReadRow();
  EXPECT_EQ(row.state, 0);
  EXPECT_EQ(row.interval, 60);
  EXPECT_EQ(row.refresh, std::string(6, '\0'));
  // The values start at -1 so that an expected 0 must have been written by the call. The null last
  // argument shows that a caller may leave out a result.
  int configMgr = -1, managed = -1;
  int32_t minutes = -1;
  ccGetStatusInfo(&configMgr, &managed, &minutes, nullptr);
  EXPECT_EQ(configMgr, 0);
  EXPECT_EQ(managed, 0);
  EXPECT_EQ(minutes, 60);
  EXPECT_EQ(ccGetConfigMgr(name), -1);

  // A second start finds everything and changes nothing.
  cc::TermGlobalsForTest();
  ASSERT_EQ(ccInit(), 0);
  // One row means the second ccInit found the key and did not insert it again.
  EXPECT_EQ(Rows("Central.Config.Attributes"), 1);
}

TEST_F(CcState, ARowWithoutIntervalOrRefreshAndAShortTableAreRepaired) {
  CreateTable("Central.Config.Attributes", 9, 1);
  CreateTable("Profiles", 5, 2);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Central.Config.Attributes", &h), 0);
    // Columns 2 and 3 stay unset: this is the row without interval and refresh time that ccInit
    // must complete.
    ColumnVector row[9]{};
    row[0] = localdb::Str("CCGAKEY");
    row[1] = tbInt16Column(1);
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  ASSERT_EQ(ccInit(), 0);
  Row row = ReadRow();
  // The repair fills only what is lacking: state 1 survives, and so the server still comes up as a
  // configuration manager.
  EXPECT_EQ(row.state, 1);
  EXPECT_TRUE(row.intervalPresent);
  EXPECT_EQ(row.interval, 60);
  EXPECT_EQ(row.refresh, std::string(6, '\0'));
  // The table was created with 5 columns and is widened to the 9 of a fresh one.
  EXPECT_EQ(Columns("Profiles"), 9);
  EXPECT_EQ(ccIsConfigMgr(), 1);
}

TEST_F(CcState, SettingsReachTheGlobalRecordOnlyAtCommit) {
  DefineServers({"SRV1", "SRV2", "SRV3"}, {"GRP1"});
  ASSERT_EQ(ccInit(), 0);

  // An aborted change leaves the row and the record as they were.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  // The call succeeds at once, but inside the open transaction the record still answers 60; the
  // new 30 shows only after a commit.
  ASSERT_EQ(ccSetConfigRefresh(t, 30), 0);
  int32_t minutes = 0;
  ccGetStatusInfo(nullptr, nullptr, &minutes, nullptr);
  EXPECT_EQ(minutes, 60) << "not before the commit";
  tmAbort(t);
  ccGetStatusInfo(nullptr, nullptr, &minutes, nullptr);
  EXPECT_EQ(minutes, 60);
  EXPECT_EQ(ReadRow().interval, 60);

  InTransaction([](tmTxnDesc* tid) { ASSERT_EQ(ccSetConfigRefresh(tid, 30), 0); });
  ccGetStatusInfo(nullptr, nullptr, &minutes, nullptr);
  EXPECT_EQ(minutes, 30);
  EXPECT_EQ(ReadRow().interval, 30);

  // On: the default profile with two match-all rows and four names.
  InTransaction([](tmTxnDesc* tid) { ASSERT_EQ(ccSetConfigManager(tid, 1), 0); });
  EXPECT_EQ(ccIsConfigMgr(), 1);
  // Two match-all rows plus SRV1, SRV2, SRV3 and GRP1 make 6, so the count depends on the lists
  // given to DefineServers above.
  EXPECT_EQ(Rows("Profile.Associations"), 6);
  EXPECT_EQ(Rows("Profile.Object.Names"), 6);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Profiles", &h), 0);
    ColumnVector row[9]{};
    row[0] = localdb::Str("$$LOCALSERVER$$");
    row[1] = localdb::Str("DEFAULT_PROFILE");
    char buffer[256];
    // The profile is looked up by its first two columns, and the fetch fills the rest of the row.
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
    EXPECT_EQ(row[3].type, static_cast<uint32_t>(TB_COL_INT64));
    EXPECT_EQ(row[3].value, 7u);
  });

  // Already on: 3; off while a local profile exists: 9; nothing changes.
  InTransaction([](tmTxnDesc* tid) {
    EXPECT_EQ(ccSetConfigManager(tid, 1), 3);
    // The local profile in the way is the default one, which switching the manager on created.
    EXPECT_EQ(ccSetConfigManager(tid, 0), 9);
  });
  EXPECT_EQ(ccIsConfigMgr(), 1);
  EXPECT_EQ(ReadRow().state, 1);
}

}  // namespace
