// Migration of a disk pool into its next pool with real processes: this
// test program started again as the program in the server role on
// loopback, node data backed up through the project's client node into a
// DISK pool of one small volume whose next pool is a FILE pool. Once the
// disk pool's occupancy passes HIGHMIG the server migrates it by itself,
// down to LOWMIG; every object keeps exactly one primary copy, with
// CACHE=YES the disk copy stays as a cached copy, and the node reads every
// file back byte for byte.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "tests/node/node_role_child.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

using nodetest::Obj;

// ---------------------------------------------------------------------------
// The child: the program in the server role. Its helper "count" ("<disk
// pool> <next pool>") answers in "counted" with the disk pool's primary and
// cached DF.Bitfiles rows, the sum of its clusters' physical occupancy, the
// next pool's AF.Bitfiles rows, and the bitfiles with no or more than one
// primary copy among the two pools.
// ---------------------------------------------------------------------------

void CountRows() {
  std::string disk, next;
  {
    std::ifstream in("count");
    in >> disk >> next;
  }
  std::remove("count");
  tmTxnDesc* txn = nullptr;
  int32_t diskId = 0, nextId = 0;
  long primary = 0, cached = 0, sequential = 0;
  uint64_t occupancy = 0, live = 0;
  std::map<uint64_t, int> primaries;
  int rc = tmBegin(&txn);
  if (rc == 0) rc = ssGetPoolId(txn, disk.c_str(), &diskId);
  if (rc == 0) rc = ssGetPoolId(txn, next.c_str(), &nextId);
  nodetest::ScanRows(txn, &rc, kDfBitfiles, 11, [&](const std::vector<ColumnVector>& row) {
    if (tbIntColumn(row[2], 0) != diskId) return;
    if (tbIntColumn(row[5], 0) == DF_KIND_CACHED) {
      ++cached;
    } else {
      ++primary;
      ++primaries[af::Get64(row[1])];
      live += af::Get64(row[8]);
    }
  });
  nodetest::ScanRows(txn, &rc, kDfClusters, 7, [&](const std::vector<ColumnVector>& row) {
    if (tbIntColumn(row[0], 0) == diskId) occupancy += af::Get64(row[5]);
  });
  nodetest::ScanRows(txn, &rc, kAfBitfiles, 9, [&](const std::vector<ColumnVector>& row) {
    if (tbIntColumn(row[2], 0) != nextId) return;
    ++sequential;
    ++primaries[af::Get64(row[1])];
  });
  if (txn != nullptr) tmAbort(txn);
  long notOne = 0;
  for (const auto& p : primaries)
    if (p.second != 1) ++notOne;
  zoztest::TellFile("counted", rc != 0 ? "error " + std::to_string(rc) + "\n"
                                       : std::to_string(primary) + " " + std::to_string(cached) + " " +
                                             std::to_string(occupancy) + " " + std::to_string(sequential) + " " +
                                             std::to_string(notOne) + " " + std::to_string(live) + "\n");
}

TEST(DiskMigrationChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DISK_MIGRATION") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"count", CountRows, "CountRows"},
                                     {"hold-at", nodetest::HoldCopyAsked, "HoldCopyAsked"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

struct Counts {
  long primary = -1, cached = -1;
  uint64_t occupancy = 0;
  long sequential = -1, notOne = -1;
  uint64_t live = 0;  // space of the disk pool's primary copies
};

constexpr uint64_t kDiskBytes = 4ULL << 20;  // the disk volume's size

class DiskMigration : public nodetest::NodeRoleTest {
 protected:
  bool Start() {
    return StartRole(RoleConfig("DiskMigrationChild", "ZOZTEST_DISK_MIGRATION", "MOVEBATCHSIZE 3\n"), dir_->path());
  }

  Counts Count(const std::string& pools = "DISKPOOL FILEPOOL") {
    std::istringstream in(Ask("count", pools, "counted"));
    Counts c;
    in >> c.primary >> c.cached >> c.occupancy >> c.sequential >> c.notOne >> c.live;
    return c;
  }

  // A 4 MiB volume of the DISK pool, defined and varied online (by a
  // thread of its own once the definition commits).
  bool DefineDiskVolume(const std::string& name) {
    const size_t defined = server_->process()->out().size();
    return Type("define volume diskpool " + name + " formatsize=4", "BQX2206I") &&
           ConsoleHas(defined, name + " varied online", 120000);
  }

  // A FILE pool of 1 MiB volumes, in front of it a DISK pool of one 4 MiB
  // volume with the thresholds and cache given, the node's destination.
  bool DefineStorage(int high, int low, bool cache) {
    std::string volumes = dir_->file("vols");
    std::filesystem::create_directory(volumes);
    return Type("define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=1M mountlimit=8",
                "BQX2203I") &&
           Type("define stgpool filepool fileclass maxscratch=40", "BQX2200I") &&
           Type("define stgpool diskpool disk nextstgpool=filepool highmig=" + std::to_string(high) +
                    " lowmig=" + std::to_string(low) + (cache ? " cache=yes" : ""),
                "BQX2200I") &&
           DefineDiskVolume(dir_->file("disk1.dsm")) && BindNode("diskpool");
  }

  std::unique_ptr<zoztest::TempDir> dir_ = std::make_unique<zoztest::TempDir>();
};

// Ten objects of 300,000 bytes: 2.9 MB of the 4 MiB volume, above a HIGHMIG
// of 50 once the seventh is stored.
const std::vector<Obj> kObjects = {{"/o1", 300000}, {"/o2", 300000}, {"/o3", 300000}, {"/o4", 300000},
                                   {"/o5", 300000}, {"/o6", 300000}, {"/o7", 300000}, {"/o8", 300000},
                                   {"/o9", 300000}, {"/o10", 300000}};

// Migration starts by itself once the occupancy passes HIGHMIG and ends at
// LOWMIG; with and without CACHE=YES every object has exactly one primary
// copy in the chain and reads back byte for byte; a cached disk copy serves
// the restore while the FILE volumes cannot be read.
class DiskMigrationCache : public DiskMigration, public ::testing::WithParamInterface<bool> {};

TEST_P(DiskMigrationCache, MovesDownToLowThresholdAndEveryObjectReadsBack) {
  const bool cache = GetParam();
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(50, 20, cache)) << server_->output();
  Store("/m", kObjects, 1, kApart);
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1107I", 180000)) << server_->output();
  Counts n = Count();
  ASSERT_GE(n.primary, 0) << server_->output();
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.primary + n.sequential, static_cast<long>(kObjects.size()));
  EXPECT_GT(n.sequential, 0);
  EXPECT_LE(n.occupancy * 100, kDiskBytes * 20) << n.occupancy;
  EXPECT_EQ(n.cached, cache ? n.sequential : 0);
  EXPECT_NE(server_->output().find("BQX1106I"), std::string::npos);
  EXPECT_NE(server_->output().find(", 0 files (0 bytes) could not be moved"), std::string::npos)
      << server_->output();
  ExpectReadBack("/m", kObjects);
  if (cache) {
    ASSERT_TRUE(Type("update volume * access=unavailable wherestgpool=filepool", "BQX2207I")) << server_->output();
    ExpectReadBack("/m", kObjects);
  }
}

INSTANTIATE_TEST_SUITE_P(CacheOrNot, DiskMigrationCache, ::testing::Bool());

// A pool at HIGHMIG 100, or without a next pool, is never migrated however
// full it is; the migration of a restart reads the occupancy back from the
// catalogue, so lowering HIGHMIG after a restart still migrates.
TEST_F(DiskMigration, HighMigOfHundredNeverMigratesAndRestartKeepsOccupancy) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(100, 0, false)) << server_->output();
  Store("/h", kObjects, 7, kApart);
  ASSERT_TRUE(Type("update stgpool diskpool nextstgpool=\"\" highmig=10", "BQX2202I")) << server_->output();
  // The pool's update notifies the store; the agent's pass finds no next
  // pool. A restart and a second update then give it one.
  zoztest::ProcResult r = server_->Halt();
  ASSERT_EQ(r.status, 0) << server_->output();
  EXPECT_EQ(server_->output().find("BQX1106I"), std::string::npos) << server_->output();
  Counts before;
  {
    ASSERT_TRUE(Start()) << server_->output();
    before = Count();
    EXPECT_EQ(before.primary, static_cast<long>(kObjects.size())) << server_->output();
    EXPECT_EQ(before.sequential, 0);
    ASSERT_TRUE(Type("update stgpool diskpool nextstgpool=filepool lowmig=5", "BQX2202I")) << server_->output();
    ASSERT_TRUE(server_->process()->waitForOutput("BQX1107I", 180000)) << server_->output();
  }
  Counts after = Count();
  EXPECT_EQ(after.notOne, 0);
  EXPECT_GT(after.sequential, 0);
  EXPECT_LE(after.occupancy * 100, kDiskBytes * 5) << after.occupancy;
  ExpectReadBack("/h", kObjects);
}

// BACKUP STGPOOL of a disk pool gives each bitfile one copy in the copy
// pool, in batches of MOVEBATCHSIZE by two workers; a preview copies
// nothing and a second run copies nothing again; RESTORE VOLUME of the
// DESTROYED disk volume brings every file back from the copy pool.
TEST_F(DiskMigration, BackupStgPoolOfDiskPoolCopiesEachBitfileOnce) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(100, 0, false)) << server_->output();
  ASSERT_TRUE(Type("define stgpool copypool fileclass pooltype=copy maxscratch=40", "BQX2200I")) << server_->output();
  Store("/b", kObjects, 3, kApart);
  const std::string all = std::to_string(kObjects.size()) + " files";
  const struct {
    const char* command;
    const char* last;
    std::string expected;
  } runs[] = {
      {"backup stgpool diskpool copypool preview=yes wait=yes", "BQX1215I", ": " + all},
      {"backup stgpool diskpool copypool maxprocess=2 wait=yes", "BQX1214I", "ended: " + all},
      {"backup stgpool diskpool copypool wait=yes", "BQX1214I", "ended: 0 files"},
  };
  long copies[] = {0, static_cast<long>(kObjects.size()), static_cast<long>(kObjects.size())};
  for (size_t i = 0; i < sizeof runs / sizeof runs[0]; ++i) {
    SCOPED_TRACE(runs[i].command);
    std::string text = Run(runs[i].command, runs[i].last);
    if (i != 2 || text.find("BQX1266I") == std::string::npos) {
      EXPECT_NE(text.find(runs[i].expected), std::string::npos) << text;
    }
    EXPECT_EQ(Count("DISKPOOL COPYPOOL").sequential, copies[i]);
  }
  // The disk volume DESTROYED: RESTORE VOLUME writes its files again into
  // a second volume of the pool from the copy pool and deletes it.
  const std::string first = dir_->file("disk1.dsm");
  ASSERT_TRUE(DefineDiskVolume(dir_->file("disk2.dsm"))) << server_->output();
  ASSERT_TRUE(Type("vary offline " + first, "BQX1307I")) << server_->output();
  ASSERT_TRUE(Type("update volume " + first + " access=destroyed", "BQX2207I")) << server_->output();
  std::string restored = Run("restore volume " + first + " wait=yes", "BQX1240I");
  ASSERT_FALSE(restored.empty()) << server_->output();
  EXPECT_NE(restored.find("ended: " + all + " "), std::string::npos) << restored;
  EXPECT_NE(restored.find("BQX2208I"), std::string::npos) << restored;
  EXPECT_EQ(restored.find("BQX1256W"), std::string::npos) << restored;
  Counts n = Count("DISKPOOL COPYPOOL");
  EXPECT_EQ(n.primary, static_cast<long>(kObjects.size()));
  EXPECT_EQ(n.occupancy, n.live);
  ExpectReadBack("/b", kObjects);
}

// The server killed while it migrates (at its start, while it writes, and
// between a batch's copy and its commit): after the restart the migration
// goes on by itself, and every object has exactly one primary copy in the
// chain, the disk pool's occupancy equals its live primary copies, and
// every file reads back byte for byte.
TEST_F(DiskMigration, KilledDuringMigrationResumesWithOnePrimaryCopyEach) {
  const struct {
    const char* after;  // the text after which the kill comes
    int holdAt;         // the copy held before its commit (0 none)
  } points[] = {{"BQX1106I", 0}, {"BQX8340I", 0}, {"holding", 2}, {"holding", 5}};
  for (const auto& p : points) {
    SCOPED_TRACE(std::string(p.after) + " " + std::to_string(p.holdAt));
    dir_ = std::make_unique<zoztest::TempDir>();
    sent_.clear();
    ASSERT_TRUE(Start()) << server_->output();
    ASSERT_TRUE(DefineStorage(100, 20, false)) << server_->output();
    Store("/k", kObjects, 5, kApart);
    if (p.holdAt != 0) {
      ASSERT_EQ(Ask("hold-at", std::to_string(p.holdAt), "held"), std::to_string(p.holdAt));
      std::ofstream(server_->dir() + "/hold") << "1\n";
    }
    ASSERT_TRUE(Type("update stgpool diskpool highmig=50", "BQX2202I")) << server_->output();
    if (p.holdAt != 0) {
      ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
    } else {
      ASSERT_TRUE(server_->process()->waitForOutput(p.after, 180000)) << server_->output();
    }
    server_->Kill();
    std::remove((server_->dir() + "/hold").c_str());
    ASSERT_TRUE(Start()) << server_->output();
    Counts n = Count();
    if (n.occupancy * 100 > kDiskBytes * 50) {
      ASSERT_TRUE(server_->process()->waitForOutput("BQX1107I", 180000)) << server_->output();
      n = Count();
    }
    EXPECT_EQ(n.notOne, 0);
    EXPECT_EQ(n.primary + n.sequential, static_cast<long>(kObjects.size()));
    EXPECT_EQ(n.occupancy, n.live);
    EXPECT_LE(n.occupancy * 100, kDiskBytes * 50) << server_->output();
    ExpectReadBack("/k", kObjects);
    zoztest::ProcResult r = server_->Halt();
    EXPECT_EQ(r.status, 0) << server_->output();
    server_.reset();
  }
}

// The server killed while it backs the disk pool up: after the restart a
// second BACKUP STGPOOL leaves exactly one copy of each bitfile in the copy
// pool.
TEST_F(DiskMigration, KilledDuringBackupLeavesARerunExactlyOneCopyEach) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(100, 0, false)) << server_->output();
  ASSERT_TRUE(Type("define stgpool copypool fileclass pooltype=copy maxscratch=40", "BQX2200I")) << server_->output();
  Store("/c", kObjects, 11, kApart);
  ASSERT_TRUE(Type("backup stgpool diskpool copypool", "BQX1210I")) << server_->output();
  server_->Kill();
  ASSERT_TRUE(Start()) << server_->output();
  EXPECT_LE(Count("DISKPOOL COPYPOOL").sequential, static_cast<long>(kObjects.size()));
  ASSERT_FALSE(Run("backup stgpool diskpool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  Counts n = Count("DISKPOOL COPYPOOL");
  EXPECT_EQ(n.sequential, static_cast<long>(kObjects.size()));
  EXPECT_EQ(n.primary, static_cast<long>(kObjects.size()));
  ExpectReadBack("/c", kObjects);
}

// CANCEL PROCESS ends a running migration with its batch rolled back: it
// ends with 1109, the pool stays above LOWMIG, and every object keeps
// exactly one primary copy and reads back.
TEST_F(DiskMigration, CancelEndsTheMigrationWithNothingHalfMoved) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(100, 0, false)) << server_->output();
  Store("/x", kObjects, 13, kApart);
  ASSERT_EQ(Ask("hold-at", "2", "held"), "2");
  std::string hold = server_->dir() + "/hold";
  std::ofstream(hold) << "1\n";
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("update stgpool diskpool highmig=1 lowmig=0", "BQX2202I")) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  const int process = zoztest::StartedProcess(*server_->process(), "BQX1106I", from);
  ASSERT_GT(process, 0) << server_->output();
  ASSERT_TRUE(Type("cancel process " + std::to_string(process), "BQX")) << server_->output();
  std::remove(hold.c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1109W", 120000, from)) << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1107I", 120000, from)) << server_->output();
  Counts n = Count();
  EXPECT_EQ(n.notOne, 0);
  EXPECT_GT(n.primary, 0);
  EXPECT_EQ(n.primary + n.sequential, static_cast<long>(kObjects.size()));
  EXPECT_EQ(n.occupancy, n.live);
  ExpectReadBack("/x", kObjects);
}

}  // namespace
