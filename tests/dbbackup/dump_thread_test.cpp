// The server's background dump by page (dlDumpThread) on a real database in
// the test's process: it dumps the rows a fresh database then loads back,
// its status callback reports the counts, and a cancelled dump ends
// cancelled and leaves no stream that loads.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "database/tbtree.h"
#include "dbbackup/dl.h"
#include "dbbackup/dl_int.h"
#include "kernel/out.h"
#include "tests/support/process.h"
#include "tests/table/local_db_fixture.h"
#include "tests/dbbackup/dbb_dump_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

constexpr const char* kTable = "Test.DumpThread.Rows";

class DumpThreadTest : public dbbtest::DumpDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    TbSetTableCols(kTable, 2);
  }

  void Populate(int rows) {
    CreateTable(kTable, 2, 1);
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, kTable, &h), 0);
      for (int i = 0; i < rows; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "row%05d", i);
        std::vector<ColumnVector> r = {Str(key), Int32(i)};
        ASSERT_EQ(tbInsert(h, r.data()), 0);
      }
    }));
  }

  static int Count() {
    int n = 0;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      if (tbOpenScan(tid, kTable, &h) != 0) return;
      ColumnVector row[4] = {};
      unsigned char buffer[4096];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
      tbCloseScan(tid, h);
    });
    return n;
  }

  // A record for the file `file`, cancelled first with `cancel`; runs the
  // thread's entry and returns its result, the console text in *text.
  static int RunDump(const std::string& file, bool cancel, std::string* text) {
    DlDumpParm* parm = nullptr;
    EXPECT_EQ(dlCreateDumpParm(&parm), 0);
    if (parm == nullptr) return -99;
    dlSetDumpCommandName(parm, "DUMP DB", "ADMIN1");
    dlSetDumpVolumeList(parm, AddString(file.c_str(), nullptr), 1);
    if (cancel) {
      EXPECT_EQ(dlCancelDump(parm, "cancelled by test"), 0);
    }
    int rc = -99;
    *text = dbtest::ConsoleDuring([&] { rc = dlDumpThread(parm); });
    return rc;
  }

  void FreshDatabase() {
    RestartOnEmptyVolumes();
    TbSetTableCols(kTable, 2);
  }

  zoztest::TempDir out_;
};

TEST_F(DumpThreadTest, TheServersDumpByPageLoadsIntoAFreshDatabase) {
  Populate(1500);
  if (HasFatalFailure()) return;
  const std::string file = out_.file("online.dmp");
  std::string text;
  ASSERT_EQ(RunDump(file, false, &text), 0) << text;
  EXPECT_NE(text.find("4026I"), std::string::npos) << text;
  EXPECT_NE(text.find("ADMIN1"), std::string::npos) << text;

  FreshDatabase();
  ASSERT_EQ(Count(), 0);
  int32_t pending = -1;
  slist files = AddString(file.c_str(), nullptr);
  int rc = -99;
  text = dbtest::ConsoleDuring([&] { rc = dlLoad("LOADDB", 0, nullptr, files, "*", &pending); });
  PK_FREE(files);
  ASSERT_EQ(rc, 0) << text;
  EXPECT_EQ(Count(), 1500);
}

TEST_F(DumpThreadTest, ACancelledDumpEndsCancelledAndItsStreamDoesNotLoad) {
  Populate(1500);
  if (HasFatalFailure()) return;
  const std::string file = out_.file("cancelled.dmp");
  std::string text;
  // The writer sees the cancel at its first request: the dump ends before
  // any data.
  EXPECT_EQ(RunDump(file, true, &text), DL_CANCELLED) << text;
  EXPECT_EQ(text.find("4026I"), std::string::npos) << text;

  FreshDatabase();
  int32_t pending = -1;
  slist files = AddString(file.c_str(), nullptr);
  int rc = 0;
  text = dbtest::ConsoleDuring([&] { rc = dlLoad("LOADDB", 0, nullptr, files, "*", &pending); });
  PK_FREE(files);
  EXPECT_NE(rc, 0) << text;
  EXPECT_EQ(text.find("4004I"), std::string::npos) << text;
}

TEST_F(DumpThreadTest, TheStatusReportsTheCounts) {
  DlDumpParm* parm = nullptr;
  ASSERT_EQ(dlCreateDumpParm(&parm), 0);
  char status[OUT_MAX_MESSAGE + 1] = {};
  EXPECT_EQ(dlGetDumpStatus(parm, status), 0);
  EXPECT_NE(std::string(status).find("Table pages: 0, bit vector pages: 0, database rows: 0, damaged pages: 0"),
            std::string::npos)
      << status;
  dlDestroyDumpParm(parm);
  EXPECT_EQ(dlGetDumpStatus(nullptr, status), 0);
  EXPECT_EQ(dlCancelDump(nullptr, "x"), 0);
}

}  // namespace
