// SHOW PVRV, DEVCLASS and MP with their lines, the mount-point name
// tables, and the SQL start-up of the device layer stopping at its first
// failing declaration.
#include <string>
#include <vector>

#include "devadmin/devadmin.h"
#include "device/pvr_int.h"
#include "tests/device/device_test_support.h"

namespace {

using pvrtest::DefineTest;

// Each test starts with the device layer up and ends with its device classes destroyed, so a class
// defined by one test does not show up in the SHOW output of the next.
class ShowSql : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
  }
  void TearDown() override {
    device_.Release();
    PvrDestroyDevClasses();
  }
  // Runs one SHOW command: the return value of pvrShow goes to result, the code it sets goes to
  // rc, and the text written for the command is handed back.
  std::string Show(const std::string& object, int* result, int* rc) {
    pvrtest::Command c("SHOW " + object);
    *result = pvrShow(c.get(), rc);
    return c.Output();
  }
  outtest::OutputService messages_{pvrtest::LayerMessages()};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
};

TEST_F(ShowSql, NameTables) {
  // Index 6 is a gap inside the table and 12 lies past its last name; both give "?" as 0 does, so
  // the loop runs one step beyond the names.
  const char* uses[] = {"?", "BitFile", "DbBackup", "LogArchive", "Import/Export", "DumpDb/LoadDb", "?", "RPF",
                        "DbSnapshot", "RPFS", "ObjectSet", "BitFile_NBH", "?"};
  for (int i = 0; i < 13; ++i) EXPECT_STREQ(MpUseString(i), uses[i]) << i;
  EXPECT_STREQ(MpReuseString(0), "Keep");
  EXPECT_STREQ(MpReuseString(1), "Remove");
  EXPECT_STREQ(MpReuseString(2), "?");
  const char* statuses[] = {"Reserved", "Waiting for volume dismount", "Open", "Opening", "Idle",
                            "Dismount Failure", "Dismounted", "Dismounting", "?"};
  for (int i = 0; i < 9; ++i) EXPECT_STREQ(MpStatusString(i), statuses[i]) << i;
}

TEST_F(ShowSql, ShowListsTheLayersRecords) {
  // -9 is none of the expected values, so a SHOW that left either variable untouched would fail
  // the checks.
  int result = -9, rc = -9;
  std::string text = Show("MP", &result, &rc);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("No mount points are allocated."), std::string::npos) << text;
  text = Show("PVRV", &result, &rc);
  EXPECT_NE(text.find("PVR Global Variables (address 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("    *NONE*"), std::string::npos) << text;
  PvrAddWriteErrVol("VOLW");
  text = Show("PVRV", &result, &rc);
  EXPECT_NE(text.find("    vol=VOLW"), std::string::npos) << text;
  // The list of volumes with write errors outlives a SHOW command, so the test takes its entry out
  // again.
  PvrDelWriteErrVol("VOLW");

  ASSERT_NE(DefineTest(3, "CLS1", "LIB1", 2), nullptr);
  text = Show("DEVCL", &result, &rc);
  EXPECT_EQ(result, 0);
  EXPECT_NE(text.find("Device Class CLS1 (3) at 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("format=DRIVE, library=<LIB1>"), std::string::npos) << text;
  // A class without mount points shows nothing under MP.
  text = Show("MP", &result, &rc);
  EXPECT_NE(text.find("No mount points are allocated."), std::string::npos) << text;
  pvrMountDesc* mp = nullptr;
  ASSERT_EQ(pvrAcquireMountPoint(3, 1, MPUSE_DBBACKUP, &mp, nullptr), 0);
  text = Show("MP", &result, &rc);
  pvrReleaseMountPoint(3, mp);
  EXPECT_NE(text.find("Device Class CLS1"), std::string::npos) << text;
  EXPECT_NE(text.find("status=Reserved, use=DbBackup"), std::string::npos) << text;
  EXPECT_EQ(text.find("volName"), std::string::npos) << "a Reserved mount point has no volume" << text;
  // Fewer than two tokens; an object of media management.
  pvrtest::Command alone("SHOW");
  EXPECT_EQ(pvrShow(alone.get(), &rc), -1);
  // The comparison just uses up the returned text; the call matters because it sets result, which
  // has to be non-zero for this object.
  EXPECT_NE(Show("LI", &result, &rc), "x");
  EXPECT_NE(result, 0);
}

TEST_F(ShowSql, AFailingDeclarationStopsTheSqlStartUp) {
  // The lambdas below capture nothing and can reach this list because it is static; clearing it
  // drops the entries of an earlier run in the same process.
  static std::vector<std::string> declared;
  declared.clear();
  pvr::SqlDeclareFunc before = pvr::SetSqlDeclareForTest(
      [](SqlDatabase*, const char* table, int degree, const SqlColumnDesc*, int, const SqlIndexDesc*, int, uint32_t,
         int, GcDate, GcTime, SqlTableOpen, SqlTableReset, SqlTableFetch, SqlTableClose) -> int {
        declared.push_back(std::string(table) + ":" + std::to_string(degree));
        // The -415 for DRIVES, the second table, reaches the caller of PvrInitSQL as -1, and the
        // recorded list ends there: nothing is declared after the failure.
        return std::string(table) == "DRIVES" ? -415 : 0;
      });
  EXPECT_EQ(PvrInitSQL(), -1);
  EXPECT_EQ(declared, (std::vector<std::string>{"MEDIA:9", "DRIVES:11"}));
  declared.clear();
  pvr::SetSqlDeclareForTest([](SqlDatabase*, const char* table, int degree, const SqlColumnDesc*, int,
                               const SqlIndexDesc*, int, uint32_t, int, GcDate, GcTime, SqlTableOpen, SqlTableReset,
                               SqlTableFetch, SqlTableClose) -> int {
    declared.push_back(std::string(table) + ":" + std::to_string(degree));
    return 0;
  });
  EXPECT_EQ(PvrInitSQL(), 0);
  // This is an ASSERT because the indexing below needs the entries to exist.
  ASSERT_EQ(declared.size(), 5u);
  EXPECT_EQ(declared[2], "LIBRARIES:13");
  EXPECT_EQ(declared[3], "LIBVOLUMES:7");
  pvr::SetSqlDeclareForTest(before);
}

}  // namespace
