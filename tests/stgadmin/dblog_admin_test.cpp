// The space-trigger commands, the service record commands and CREATE
// SQLTABLE through the command processor, on a formatted scratch database
// with the administration installed: the trigger rows and their limits,
// the space-trigger service told only at a commit, rows patched, deleted
// and added by page and record as a mapped SQL table shows them, and each
// patch written as a server message.
#include <string>
#include <vector>

#include "command/adm.h"
#include "command/adm_sql.h"
#include "database/db.h"
#include "session/sm_srvdef.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/support/command_fixture.h"

namespace {

class DbLogAdmin : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
  }
  void TearDown() override {
    spcRemoveTrigger(1);
    spcRemoveTrigger(2);
    StopCommands();
    AdmDbFixture::TearDown();
  }
  // Runs a line in the open transaction of the descriptor (no commit).
  schedtest::Outcome RunOpen(const std::string& text) {
    return schedtest::RunCommand(&command_, text, "SERVER_CONSOLE", 0, 0);
  }
  static std::string Row(const char* key) {
    std::string shown;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Triggers", &h), 0);
      ColumnVector row[15]{};
      row[0] = tbStringColumn(key);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      char prefix[260];
      tbTextColumn(row[7], prefix, sizeof prefix);
      shown = std::to_string(tbIntColumn(row[1], -1)) + "," + std::to_string(tbIntColumn(row[2], -1)) + "," +
              std::to_string(tbIntColumn(row[3], -1)) + "," + prefix;
    });
    return shown;
  }
  // A scratch table of two rows: key text, a number, a text, a date.
  static void MakeScratch() {
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(tbCreate(t, "Scratch.Rows", 4, 1, 0), 0);
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Scratch.Rows", &h), 0);
      unsigned char date[6] = {126, 6, 15, 10, 20, 30};
      for (const char* key : {"alpha", "beta"}) {
        ColumnVector row[4] = {tbStringColumn(key), tbInt32Column(7), tbStringColumn("text"), tbBytesColumn(date, 6)};
        ASSERT_EQ(tbInsert(h, row), 0);
      }
    });
  }

  static std::string Scratch(const char* key, int column) {
    std::string shown = "missing";
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Scratch.Rows", &h), 0);
      ColumnVector row[4]{};
      row[0] = tbStringColumn(key);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      const ColumnVector& c = row[column];
      if (c.type == TB_COL_STRING) {
        const auto* b = static_cast<const unsigned char*>(c.pointer);
        shown.clear();
        if (column == 3)
          for (uint32_t i = 0; i < c.value; ++i) shown += std::to_string(b[i]) + (i + 1 < c.value ? "." : "");
        else
          shown.assign(reinterpret_cast<const char*>(b), c.value);
      } else {
        shown = std::to_string(tbIntColumn(c, -1));
      }
    });
    return shown;
  }

  // The PAGE of the mapped table's row with key `key`.
  // A SELECT in an SQL session of its own.
  static schedtest::Outcome Select(const std::string& text) {
    admCmdDesc command{};
    command.sqlSession = admCreateSQLSession(1);
    schedtest::Outcome out = schedtest::RunCommand(&command, text, "SERVER_CONSOLE", 1, 0);
    admCleanupTxn(&command);
    admDestroySQLSession(command.sqlSession);
    return out;
  }
  static int PageOf(const std::string& table, const char* key, schedtest::Outcome* out) {
    *out = Select("select page from " + table + " where c0='" + key + "'");
    size_t at = out->text.find_first_of("0123456789", out->text.find("PAGE"));
    return at == std::string::npos ? -1 : std::stoi(out->text.substr(at));
  }

};

TEST_F(DbLogAdmin, SpaceTriggerRowsKeepTheirLimitsDefaultsAndStoredValues) {
  RunCases({
      {"define spacetrigger", RC_SYNTAX, "BQX2022E"},
      {"define spacetrigger db log", RC_SYNTAX, "BQX2023E"},
      {"define spacetrigger dbx", RC_SYNTAX, "BQX2020E DEFINE SPACETRIGGER: Invalid parameter - DBX"},
      {"define spacetrigger db=1", RC_SYNTAX, "BQX2020E"},
      {"define spacetrigger db maximumsize=530001", RC_SYNTAX, "Invalid parameter - 530001"},
      {"define spacetrigger log maximumsize=13001", RC_SYNTAX, "Invalid parameter - 13001"},
      {"define spacetrigger db fullpct=100", RC_SYNTAX, "Invalid parameter - 100"},
      {"define spacetrigger db spaceexpansion=201", RC_SYNTAX, "Invalid parameter - 201"},
      {"define spacetrigger db fullpct=8a", RC_SYNTAX, "Invalid parameter - 8A"},
      {"define spacetrigger db fullpct", RC_SYNTAX, "BQX2023E"},
      {"define spacetrigger db colour=red", RC_SYNTAX, "Invalid parameter - COLOUR"},
      {"define spacetrigger db expansionprefix=" + std::string(251, 'p'), RC_SYNTAX, "BQX2020E"},
      {"define spacetrigger db", RC_NOAUTH, "BQX2035E", "JOE"},
      {"update spacetrigger db fullpct=90", RC_NOTFOUND, "BQX2373E"},
      {"delete spacetrigger log", RC_NOTFOUND, "BQX2375E"},
      {"query spacetrigger db", RC_NOTFOUND, "BQX2373E"},
      {"define spacetrigger db", RC_OK, "BQX2274I"},
      {"define spacetrigger db", RC_EXISTS, "BQX2372E"},
      {"define spacetrigger log fullpct=0 maximumsize=13000 expansionprefix=/Srv/Log/", RC_OK, "BQX2376I"},
      {"define spacetrigger log", RC_EXISTS, "BQX2374E"},
      {"update spacetrigger db fullpct=99 spaceexpansion=200 maximumsize=530000", RC_OK, "BQX2276I"},
      {"update spacetrigger log fullpct=70", RC_OK, "BQX2377I"},
      {"update spacetrigger db fullpct=101", RC_SYNTAX, "BQX2020E"},
      {"query spacetrigger db format=detailed", RC_OK, "SERVER_CONSOLE"},
      {"query spacetrigger log format=colour", RC_SYNTAX, "BQX2020E"},
      {"delete spacetrigger db fullpct=1", RC_SYNTAX, "Invalid parameter - FULLPCT"},
  });
  // Defaults, the stored prefix in its case, and updates that keep what
  // they do not name (also after a refused update).
  EXPECT_EQ(Row("DBSPACE"), "99,200,530000,");
  EXPECT_EQ(Row("LOGSPACE"), "70,20,13000,/Srv/Log/");
  EXPECT_EQ(spcIsTriggerEnabled(2), 1);
  // DELETE asks first and changes nothing then.
  schedtest::Outcome out = Run("delete spacetrigger db", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, 1) << out.text;
  EXPECT_EQ(Row("DBSPACE"), "99,200,530000,");
  RunCases({{"delete spacetrigger db", RC_OK, "BQX2278I"}, {"delete spacetrigger log", RC_OK, "BQX2379I"}});
  EXPECT_EQ(Row("DBSPACE"), "");
  EXPECT_EQ(SpcIsTriggerDefined(), 0);
}

TEST_F(DbLogAdmin, TheTriggerServiceLearnsOfAChangeOnlyWhenItCommits) {
  schedtest::Outcome out = RunOpen("define spacetrigger db fullpct=95");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(SpcIsTriggerDefined(), 0);  // not yet: the transaction is open
  out = RunOpen("rollback");
  EXPECT_EQ(SpcIsTriggerDefined(), 0);
  EXPECT_EQ(Row("DBSPACE"), "");
  ASSERT_EQ(Run("define spacetrigger db fullpct=95").rc, RC_OK);
  EXPECT_EQ(spcIsTriggerEnabled(1), 1);
  // A rolled-back DELETE leaves both the row and the service.
  ASSERT_EQ(RunOpen("delete spacetrigger db").rc, RC_OK);
  RunOpen("rollback");
  EXPECT_EQ(spcIsTriggerEnabled(1), 1);
  EXPECT_EQ(Row("DBSPACE"), "95,20,0,");
  // The stored rows are registered again as the server starts.
  spcRemoveTrigger(1);
  EXPECT_EQ(AdmRegisterStoredSpaceTriggers(), 1);
  EXPECT_EQ(spcIsTriggerEnabled(1), 1);
}

TEST_F(DbLogAdmin, ViewsShowTheTriggerRows) {
  ASSERT_EQ(AdmInitSQL(), 0);
  ASSERT_EQ(Run("define spacetrigger log fullpct=60 expansionprefix=/tmp/x maximumsize=500").rc, RC_OK);
  schedtest::Outcome out = Select("select fullpct, expansionpct, expansion_prefix, maximum_log_size, chg_admin from logspacetrigger");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  for (const char* shown : {"60", "20", "/tmp/x", "500", "SERVER_CONSOLE"})
    EXPECT_NE(out.text.find(shown), std::string::npos) << shown << "\n" << out.text;
  out = Select("select * from dbspacetrigger");
  EXPECT_EQ(out.rc, RC_NOTFOUND) << out.text;
}

TEST_F(DbLogAdmin, MappedTablesAreReadBySelectAndServiceCommandsPatchTheirRows) {
  ASSERT_EQ(AdmInitSQL(), 0);
  MakeScratch();
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(tbCreate(t, "Scratch.Empty", 2, 1, 0), 0); }));
  RunCases({
      {"create sqltable Scratch.Rows scratch_rows", RC_OK, "SQL table scratch_rows created to map base table"},
      {"create sqltable Scratch.Empty scratch_empty", RC_ERROR, "must currently contain data"},
      {"create sqltable No.Such.Table x", RC_SYNTAX, "could not be found"},
      {"create sqltable Administrators admins_t", RC_NOAUTH, "passwords or keys"},
      {"create sqltable Scratch.Rows again_rows", RC_NOAUTH, "BQX2035E", "JOE"},
  });
  schedtest::Outcome out = Select("select c0, c1, c2, c3, page from scratch_rows");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  for (const char* shown : {"alpha", "beta", "7", "text", "2026-06-15"})
    EXPECT_NE(out.text.find(shown), std::string::npos) << shown << "\n" << out.text;
  int page = PageOf("scratch_rows", "alpha", &out);
  ASSERT_GT(page, 0) << out.text;
  const std::string at = std::to_string(page) + " 0 ";  // alpha is the leaf's first record

  // Only the console and the service administrator know the commands.
  RunCases({
      {"setrecord " + at + "1 9", RC_SYNTAX, "BQX2000E", "JOE"},
      {"setrawnode 10 FFD 00000000 00000001", RC_SYNTAX, "Not a word in 0-FFC"},
      {"setrawnode 10 1000 00000000 00000001", RC_SYNTAX, "Not 1-3 hex characters"},
      {"setrawnode 10 FFC 0000000 00000001", RC_SYNTAX, "Not 8 hex characters"},
      {"setrawnode 10 FFC 00000000", RC_SYNTAX, "BQX2022E"},
      {"setrecord " + at + "4 9", RC_SYNTAX, ""},
      {"setrecord " + at + "2 ABC HEX", RC_SYNTAX, "Invalid hex string entered"},  // the row unchanged
      {"setrecord " + at + "1 42 WHEN", RC_SYNTAX, "BQX2020E"},
      {"setrecord " + std::to_string(page) + " 99 1 9", RC_SYNTAX, ""},
  });
  EXPECT_EQ(Scratch("alpha", 2), "text");
  std::string console = dbtest::ConsoleDuring([&] {
    RunCases({
        {"setrecord " + at + "1 42", RC_OK, "Int32 value (7) changed to (42)"},
        {"setrecord " + at + "2 6869 HEX", RC_OK, "String value (74657874) changed to (6869)"},
        {"setrecord " + at + "3 1/2/99 DATE", RC_OK, "Date value"},
    });
  });
  EXPECT_EQ(Scratch("alpha", 1), "42");
  EXPECT_EQ(Scratch("alpha", 2), "hi");
  EXPECT_EQ(Scratch("alpha", 3), "99.1.2.10.20.30");  // 1999, the old time kept
  EXPECT_NE(console.find("SERVER_CONSOLE issued SETRECORD"), std::string::npos) << console;
  EXPECT_NE(console.find("field 1"), std::string::npos) << console;
  // A field past the last is refused naming the last.
  out = Run("setrecord " + at + "4 1");
  EXPECT_EQ(out.rc, RC_SYNTAX);
  // ADDRECORD copies the first row with a blank key; DELRECORD removes it.
  out = Run("addrecord Scratch.Rows", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, 1) << out.text;
  EXPECT_EQ(Scratch(" ", 1), "missing");
  RunCases({{"addrecord Scratch.Rows", RC_OK, "Row Added to table Scratch.Rows"},
            {"addrecord Scratch.Empty", RC_ERROR, "No records found in Scratch.Empty"}});
  EXPECT_EQ(Scratch(" ", 1), "42");
  page = PageOf("scratch_rows", " ", &out);
  ASSERT_GT(page, 0) << out.text;
  console = dbtest::ConsoleDuring([&] {
    RunCases({{"delrecord " + std::to_string(page) + " 0", RC_OK, "has been deleted"}});
  });
  EXPECT_EQ(Scratch(" ", 1), "missing");
  EXPECT_NE(console.find("DELRECORD"), std::string::npos) << console;
  // DROP SQLTABLE drops the mapped table and nothing that was declared.
  RunCases({{"drop sqltable scratch_rows", RC_OK, "dropped"},
            {"drop sqltable scratch_rows", RC_ERROR, "Error -343"},
            {"drop sqltable nodes", RC_ERROR, "Error -343"}});
  EXPECT_NE(Select("select c0 from scratch_rows").rc, RC_OK);
}

TEST(HexConversions, PairsOfDigitsAndBack) {
  using stg::ConvertFromHex;
  using stg::ConvertToHex;
  unsigned char bytes[4];
  int count = 4;
  ConvertFromHex("0aFf7", bytes, &count);
  EXPECT_EQ(count, 0);  // odd
  count = 2;
  ConvertFromHex("0aFf7c", bytes, &count);  // two bytes asked for
  ASSERT_EQ(count, 2);
  EXPECT_EQ(bytes[0], 0x0a);
  EXPECT_EQ(bytes[1], 0xff);
  count = 4;
  ConvertFromHex("zz", bytes, &count);
  EXPECT_EQ(count, 0);
  char text[6];
  int size = sizeof text;
  const unsigned char in[3] = {0xab, 0x01, 0xff};
  ConvertToHex(in, 3, text, &size);  // room for two bytes only
  EXPECT_STREQ(text, "ab01");
  EXPECT_EQ(size, 4);
}

}  // namespace
