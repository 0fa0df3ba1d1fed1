// The media-management core: the block of MmsInitPart1, the two start-up
// phases of the storage agent and of the server role, the library lookup,
// and, on the server role's local database, the install of the tables, the
// conversion of old drive-mapping rows and the catalogue load that keeps
// every row when a load fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "san/na.h"
#include "san/na_int.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/path_rows_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using mmstest::Log;

// ---------------------------------------------------------------------------
// Without a database (the storage agent)
// ---------------------------------------------------------------------------

class MmsCore : public mmstest::MmsFixture {};

// The open callback in the agent start test captures nothing, so it counts through this variable
// instead of a local one. The test sets it to zero right before the start it measures.
int gTableOpens = 0;

TEST_F(MmsCore, InitPart1BuildsTheBlockAndSetsTheSlotLast) {
  platform_->msgInterval = 5;
  MmsGlobals* g = InitPart1();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->remInterval, 300);
  EXPECT_EQ(g->pollInterval, 8);
  EXPECT_EQ(g->nextReqNum, 0);
  EXPECT_EQ(g->libHead, nullptr);
  EXPECT_EQ(g->opReqHead, nullptr);
  EXPECT_NE(g->devSupInfoTable, nullptr);
  EXPECT_NE(g->extLibInfoTable, nullptr);
  // The end mark sits at index 19, behind entries 0 to 18. Adding or removing a device entry moves
  // the mark and this index with it.
  EXPECT_EQ(g->devSupInfoTable[19].devType, DEVSUP_END);
  MmsHalt();
  // The block is still read through g after MmsHalt, so these checks rely on the block outliving
  // the halt with its two table pointers set to null.
  EXPECT_EQ(g->devSupInfoTable, nullptr);
  EXPECT_EQ(g->extLibInfoTable, nullptr);
}

TEST_F(MmsCore, InitPart1WithoutMemoryForATableLeavesTheSlotEmpty) {
  // The slot is emptied first, so a block left there earlier cannot be mistaken for one that the
  // failed start published.
  pkSetAnchor(ANCHOR_MEDIA, nullptr);
  pk::SetAllocFailAfterForTest(1);  // the block, then nothing
  int rc = MmsInitPart1(1);
  // The limit is lifted right after the call, before the checks, because it would otherwise also
  // hit allocations made in teardown and by later tests.
  pk::SetAllocFailAfterForTest(-1);
  EXPECT_EQ(rc, 130);
  EXPECT_EQ(MmsGetGlobals(), nullptr);
}

TEST_F(MmsCore, AgentStartOpensNoTableAndStartsTheAgentsAndThePoll) {
  InitPart1();
  TbBackendVector backend{};
  // An open during the start would show up twice: the counter would rise, and the open would fail
  // with 11.
  backend.open = [](tmTxnDesc*, const char*, TableHandle**) {
    ++gTableOpens;
    return 11;
  };
  // The vector in force until now comes back by value and is reinstalled right after the start, so
  // the counting callback covers that one call.
  TbBackendVector before = tbSetBackendVector(&backend);
  gTableOpens = 0;
  EXPECT_EQ(MmsInitPart2(1), 0);
  tbSetBackendVector(&before);
  EXPECT_EQ(gTableOpens, 0);
  // The vectors are compared whole, so the order counts as well as the names: the polling thread
  // comes last, and both loads come before initLibs.
  EXPECT_EQ(Log().threads, std::vector<std::string>({"RemAgent", "PollAgent", "MmsLibraryPollingThread"}));
  EXPECT_EQ(Log().calls, std::vector<std::string>({"loadDriveMaps", "loadSharedLibrary", "initLibs"}));
}

// A stand-alone start without a transaction service (no database, no
// database server) loads nothing from paths or the database server, and
// still starts the agents, initialises the libraries and polls.
TEST_F(MmsCore, AStartWithoutTransactionServiceLoadsNothing) {
  InitPart1();
  void* tm = pkGetAnchor(ANCHOR_TXN);
  pkSetAnchor(ANCHOR_TXN, nullptr);
  int rc = MmsInitPart2(1);
  // The transaction anchor is put back before the checks, so that teardown finds it again whatever
  // their outcome.
  pkSetAnchor(ANCHOR_TXN, tm);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Log().threads, std::vector<std::string>({"RemAgent", "PollAgent", "MmsLibraryPollingThread"}));
  EXPECT_EQ(Log().calls, std::vector<std::string>({"initLibs"}));
}

TEST_F(MmsCore, AThreadThatCannotStartFailsTheStart) {
  InitPart1();
  mm::MmsNeighbourVector v = mmstest::NeighboursDoubleForTest();
  // The double fails one thread by name and reports success for the others. The return code tells
  // which thread failed: 131 for the library polling thread, 130 for PollAgent.
  v.beginThread = [](PkThreadEntry, void*, const char* name) -> int {
    return std::string(name) == "MmsLibraryPollingThread" ? -1 : 0;
  };
  mm::SetNeighboursForTest(&v);
  EXPECT_EQ(MmsInitPart2(1), 131);
  v.beginThread = [](PkThreadEntry, void*, const char* name) -> int { return std::string(name) == "PollAgent" ? -1 : 0; };
  mm::SetNeighboursForTest(&v);
  // This second start runs on the same block as the failed one, with no halt in between, so a
  // start that failed late must not block another attempt.
  EXPECT_EQ(MmsInitPart2(1), 130);
}

TEST_F(MmsCore, FindLibTypeTakesAReferenceOnlyWhenFound) {
  InitPart1();
  MmsLibDesc* lib = AddLibrary("LIB1", MMS_LIBTYPE_SHARED);
  MmsLibDesc* gone = AddLibrary("GONE", MMS_LIBTYPE_SCSI);
  gone->changeState = MMS_LIB_BEING_DELETED;
  // Both outputs begin with values that no failed lookup returns, 77 and a valid pointer. Finding
  // -1 and null afterwards proves that FindLibType overwrote them, and they are set again before
  // the second failing lookup.
  int32_t type = 77;
  MmsLibDesc* found = lib;
  EXPECT_EQ(FindLibType("NOSUCH", &type, &found), 145);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(found, nullptr);
  type = 77;
  found = lib;
  EXPECT_EQ(FindLibType("GONE", &type, &found), 242);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(gone->referenceCount, 0);
  EXPECT_EQ(FindLibType("LIB1", &type, &found), 0);
  EXPECT_EQ(type, MMS_LIBTYPE_SHARED);
  EXPECT_EQ(found, lib);
  EXPECT_EQ(lib->referenceCount, 1);
  // A successful lookup leaves the caller owning one reference, to be given back with
  // MmsReleaseLibRef. Here the count goes from 0 to 1 and back to 0.
  MmsReleaseLibRef(found);
  EXPECT_EQ(lib->referenceCount, 0);
}

// ---------------------------------------------------------------------------
// The server role's local database
// ---------------------------------------------------------------------------

class MmsCatalogue : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be tested
    // here before the steps that need the database.
    if (HasFatalFailure()) return;
    {
      // The lock covers this inner block alone. The beginThread double below locks the same mutex,
      // which is not recursive, so holding it through the start calls could hang the test.
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().threads.clear();
      Log().calls.clear();
      Log().loadLibsResult = 0;
      Log().loadDrivesResult = 0;
      Log().duringLoadLibs = nullptr;
    }
    mm::MmsNeighbourVector v = mmstest::NeighboursDoubleForTest();
    // Records the name and reports success without running the entry function, so the tests see
    // which threads would start while none touches the database.
    v.beginThread = [](PkThreadEntry, void*, const char* name) -> int {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().threads.push_back(name);
      return 0;
    };
    // Old drive-mapping rows become paths of the program's own path layer.
    v.definePath = MmsDefineConvertedPath;
    mm::SetNeighboursForTest(&v);
    ASSERT_EQ(MmsInitPart1(1), 0);
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(MmsInstall(t), 0); }));
    ASSERT_EQ(admInitPart1(1, PackedDate{}), 0);
    // The conversion tests depend on this name: mapped rows for SRV1, in any letter case, become
    // paths of the local server, while a row for SRV2 makes the conversion fail.
    std::snprintf(admGetVars()->serverName, sizeof admGetVars()->serverName, "%s", "SRV1");
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    // The anchor is emptied so that naInit sets up path state for this test alone. The earlier
    // pointer waits in savedSan_ until TearDown.
    pkSetAnchor(ANCHOR_SAN, nullptr);
    ASSERT_EQ(naInit(0), 0);
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, DATE_NONE), 0); }));
  }
  void TearDown() override {
    mm::SetNeighboursForTest(nullptr);
    if (naVars* v = NaGetVars()) {
      // The lists are reached through v, so they go first. The anchor is then emptied before the
      // block is freed, so that it never points to freed memory.
      pathtest::ClearLists(v);
      pkSetAnchor(ANCHOR_SAN, nullptr);
      PK_FREE(v);
    }
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    adm::DropVarsForTest();
    localdb::LocalDbFixture::TearDown();
  }
  // The rows of the path table: "source>destination library device
  // directory initiator".
  static std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, NA_TBL_PATH, &h), 0);
      // Null bounds with zero counts put no limit on the scan, so the loop below walks the whole
      // table.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      char buffer[TB_ROW_BUFFER_SIZE];
      for (;;) {
        ColumnVector row[NA_PATH_COLUMNS]{};
        if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
        // The text is built into a new string before the next fetch reuses the buffer. A column
        // without a value gives empty text, which is why a path with no directory shows two spaces
        // before its initiator, as in "/dev/rmt2  0".
        paths.push_back(localdb::Text(row[0]) + ">" + localdb::Text(row[2]) + " " + localdb::Text(row[5]) + " " +
                        localdb::Text(row[6]) + " " + localdb::Text(row[10]) + " " +
                        std::to_string(tbIntColumn(row[9], 0)));
      }
    });
    return paths;
  }
  void* savedSan_ = nullptr;

  // The attr numbers count from 1 and the row indexes from 0, so attr4 goes to row[3] and attr7 to
  // row[6]. After conversion they appear as the directory and the initiator of the path. A null
  // library or attr4 leaves its column zeroed.
  static void AddMappedRow(const char* server, const char* library, const char* drive, const char* device,
                           const char* attr4, int32_t attr7) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Drives.Mapped", &h), 0);
      ColumnVector row[13]{};
      row[0] = localdb::Str(server);
      if (library != nullptr) row[1] = localdb::Str(library);
      row[2] = localdb::Str(drive);
      if (attr4 != nullptr) row[3] = localdb::Str(attr4);
      row[6] = localdb::Int32(attr7);
      row[8] = localdb::Str(device);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // Returns one column of every row, in scan order, and serves other tables than the drive ones
  // too. The columns argument must match the table's column count, since it sizes the row that
  // each fetch fills.
  static std::vector<std::string> Drives(const char* table, int columns, int column) {
    std::vector<std::string> names;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      char buffer[TB_ROW_BUFFER_SIZE];
      for (;;) {
        std::vector<ColumnVector> row(columns);
        if (tbFetchNext(h, row.data(), buffer, sizeof buffer) != 0) break;
        names.push_back(localdb::Text(row[column]));
      }
    });
    return names;
  }
};

TEST_F(MmsCatalogue, InstallCreatesTheThreeTablesWithTheirShapes) {
  struct Shape {
    const char* name;
    int columns, keys;
  };
  for (const Shape& s : {Shape{"MMS.Libraries", 23, 1}, Shape{"MMS.Drives", 25, 2}, Shape{"MMS.Lib.Inventory", 12, 2}}) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, s.name, &h), 0) << s.name;
      // Starting partitions at -1 makes the expected 0 proof that tbGetAttr wrote it.
      int columns = 0, keys = 0, partitions = -1;
      ASSERT_EQ(tbGetAttr(h, &columns, &keys, &partitions), 0);
      EXPECT_EQ(columns, s.columns) << s.name;
      EXPECT_EQ(keys, s.keys) << s.name;
      EXPECT_EQ(partitions, 0) << s.name;
    });
  }
  // A second install fails at the first table and creates nothing more.
  tmTxnDesc* t = nullptr;
  // The transaction is begun by hand because it has to end in an abort after the failed install.
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  EXPECT_EQ(MmsInstall(t), -1);
  tmAbort(t);
}

TEST_F(MmsCatalogue, ServerStartWithoutTheOldTableLoadsAndStartsTheAgeing) {
  // The first four logged calls are the ones a successful LoadConfiguration logs on its own. The
  // second initLibs belongs to the start itself, which also logs it when nothing is loaded.
  EXPECT_EQ(MmsInitPart2(0), 0);
  EXPECT_EQ(Log().threads,
            std::vector<std::string>({"RemAgent", "PollAgent", "MmsAgeSwapPriorityThread", "MmsLibraryPollingThread"}));
  // The loads from paths and SHARED rows are the storage agent's alone.
  EXPECT_EQ(Log().calls,
            std::vector<std::string>({"lockUniverse", "loadLibs", "loadDrives", "initLibs", "initLibs"}));
}

TEST_F(MmsCatalogue, OldDriveMapRowsBecomePathsAndTheTableIsEmptied) {
  CreateTable("MMS.Drives.Mapped", 13, 1);
  AddMappedRow("srv1", "lib1", "dr1", "/dev/rmt1", "/mnt/dr1", 5);
  AddMappedRow("SRV1", "LIB1", "DR2", "/dev/rmt2", nullptr, 0);
  // A path that exists already counts as converted.
  AddMappedRow("Srv1", "LIB1", "DR2", "/dev/rmt2", nullptr, 0);
  EXPECT_EQ(MmsInitPart2(0), 0);
  EXPECT_EQ(Paths(), std::vector<std::string>({std::string(NA_LOCAL_SERVER) + ">LIB1:DR1 LIB1 /dev/rmt1 /mnt/dr1 5",
                                               std::string(NA_LOCAL_SERVER) + ">LIB1:DR2 LIB1 /dev/rmt2  0"}));
  EXPECT_TRUE(Drives("MMS.Drives.Mapped", 13, 2).empty());
}

TEST_F(MmsCatalogue, AFailedPathDefinitionStopsTheStartAndKeepsEveryRow) {
  CreateTable("MMS.Drives.Mapped", 13, 1);
  AddMappedRow("SRV1", "LIB1", "DR1", "/dev/rmt1", nullptr, 0);
  // A server that is not defined here has no path.
  AddMappedRow("SRV2", "LIB1", "DR2", "/dev/rmt2", nullptr, 0);
  EXPECT_EQ(MmsInitPart2(0), -1);
  // The transaction of the conversion is aborted: both rows stay for the
  // next start, the one converted before the failure too.
  EXPECT_EQ(Drives("MMS.Drives.Mapped", 13, 2), std::vector<std::string>({"DR1", "DR2"}));
  // The conversion comes before the first thread is begun, so its failure ends the start with
  // nothing running.
  EXPECT_TRUE(Log().threads.empty());
}

TEST_F(MmsCatalogue, AFailedLoadCommitsNothingOfWhatItChanged) {
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
    ColumnVector row[23]{};
    row[0] = localdb::Str("LIB1");
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  // The load converts a row: deletes it, then fails to insert it again.
  Log().duringLoadLibs = [](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
    ColumnVector row[23]{};
    row[0] = localdb::Str("LIB1");
    char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbDelete(h, row, buffer, sizeof buffer), 0);
  };
  Log().loadLibsResult = 132;
  EXPECT_EQ(LoadConfiguration(), 132);
  EXPECT_EQ(Drives("MMS.Libraries", 23, 0), std::vector<std::string>({"LIB1"}));
  // The failed library load ends the sequence: neither loadDrives nor initLibs follows it, and its
  // code 132 is returned unchanged.
  EXPECT_EQ(Log().calls, std::vector<std::string>({"lockUniverse", "loadLibs"}));

  // A load that succeeds is committed.
  Log().calls.clear();
  // The duringLoadLibs hook is still set, so this load deletes LIB1 again. This time the
  // transaction commits, and the table is empty afterwards.
  Log().loadLibsResult = 0;
  EXPECT_EQ(LoadConfiguration(), 0);
  EXPECT_TRUE(Drives("MMS.Libraries", 23, 0).empty());
  EXPECT_EQ(Log().calls, std::vector<std::string>({"lockUniverse", "loadLibs", "loadDrives", "initLibs"}));
}

}  // namespace
