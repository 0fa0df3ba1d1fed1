// Migration of a FILE pool into its next FILE pool with real processes:
// this test program started again as the program in the server role on
// loopback, node data backed up through the project's client node into a
// FILE pool of small volumes. Once the pool's volumes in use reach HIGHMIG
// the server migrates it by itself, volume by volume, down to LOWMIG;
// every object keeps exactly one primary copy and the node reads every
// file back byte for byte, after a cancel, a kill and a rerun too.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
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
// The child: the program in the server role. "count" ("<pool> <next pool>")
// answers in "counted" with the two pools' AF.Bitfiles rows, the bitfiles
// with no or more than one primary copy among them, whether a migration
// thread of the first pool runs, and its volumes in use and low count as
// its descriptor has them once refreshed.
// ---------------------------------------------------------------------------

void CountRows() {
  std::string first, second;
  {
    std::ifstream in("count");
    in >> first >> second;
  }
  std::remove("count");
  tmTxnDesc* txn = nullptr;
  int32_t firstId = 0, secondId = 0;
  long inFirst = 0, inSecond = 0;
  std::map<uint64_t, int> primaries;
  int rc = tmBegin(&txn);
  if (rc == 0) rc = ssGetPoolId(txn, first.c_str(), &firstId);
  if (rc == 0) rc = ssGetPoolId(txn, second.c_str(), &secondId);
  TableHandle* h = nullptr;
  if (rc == 0) rc = tbOpen(txn, kAfBitfiles, &h);
  if (rc == 0) rc = tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
  while (rc == 0) {
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
    const int32_t pool = tbIntColumn(row[2], 0);
    if (pool != firstId && pool != secondId) continue;
    ++(pool == firstId ? inFirst : inSecond);
    ++primaries[af::Get64(row[1])];
  }
  if (txn != nullptr) tmAbort(txn);
  long notOne = 0;
  for (const auto& p : primaries)
    if (p.second != 1) ++notOne;
  int migrating = 0;
  int32_t inUse = -1, low = -1;
  afPoolDesc* d = nullptr;
  if (rc == 0 && AfGetPool(firstId, &d) == 0 && d != nullptr) {
    if (AfUpdatePool(d) != 0) rc = -1;
    pkAcquireMutex(&BfAnchor()->mutex);
    migrating = d->migInProgress;
    inUse = d->volsInUse;
    low = d->lowMigVols;
    pkReleaseMutex(&BfAnchor()->mutex);
  }
  zoztest::TellFile("counted", rc != 0 ? "error " + std::to_string(rc) + "\n"
                                       : std::to_string(inFirst) + " " + std::to_string(inSecond) + " " +
                                             std::to_string(notOne) + " " + std::to_string(migrating) + " " +
                                             std::to_string(inUse) + " " + std::to_string(low) + "\n");
}

// "damage" (a pool) marks the pool's first AF.Bitfiles row damaged and
// answers in "damaged" with 0 or the failure.
void DamageOne() {
  std::string pool;
  std::ifstream("damage") >> pool;
  std::remove("damage");
  tmTxnDesc* txn = nullptr;
  int32_t poolId = 0;
  int rc = tmBegin(&txn);
  if (rc == 0) rc = ssGetPoolId(txn, pool.c_str(), &poolId);
  TableHandle* h = nullptr;
  if (rc == 0) rc = tbOpen(txn, kAfBitfiles, &h);
  if (rc == 0) rc = tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
  bool done = false;
  while (rc == 0 && !done) {
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
    if (tbIntColumn(row[2], 0) != poolId) continue;
    rc = AfSetBitfileDamaged(txn, tbIntColumn(row[0], 0), af::Get64(row[1]), poolId);
    done = true;
  }
  if (rc == 0 && !done) rc = -1;
  if (rc == 0) rc = tmEnd(txn);
  else if (txn != nullptr) tmAbort(txn);
  zoztest::TellFile("damaged", std::to_string(rc) + "\n");
}

TEST(SeqMigrationChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_SEQ_MIGRATION") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"count", CountRows, "CountRows"},
                                     {"damage", DamageOne, "DamageOne"},
                                     {"hold-at", nodetest::HoldCopyAsked, "HoldCopyAsked"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

struct Counts {
  long first = -1, second = -1, notOne = -1;
  int migrating = -1, inUse = -1, low = -1;
};

class SeqMigration : public nodetest::NodeRoleTest {
 protected:
  bool Start() {
    return StartRole(RoleConfig("SeqMigrationChild", "ZOZTEST_SEQ_MIGRATION", "MOVEBATCHSIZE 2\n"), dir_->path());
  }

  Counts Count() {
    std::istringstream in(Ask("count", "FILEPOOL1 FILEPOOL2", "counted"));
    Counts c;
    in >> c.first >> c.second >> c.notOne >> c.migrating >> c.inUse >> c.low;
    return c;
  }
  // The counts once no migration thread of the first pool runs (bounded).
  Counts Settled() {
    Counts c;
    for (int i = 0; i < 600; ++i) {
      c = Count();
      if (c.migrating == 0) return c;
      server_->process()->waitForOutput(std::string(1, '\x01'), 200);
    }
    return c;
  }

  // The counts once the first pool is at or below its low count with no
  // migration thread running (bounded).
  Counts Finished() {
    Counts c;
    for (int i = 0; i < 900; ++i) {
      c = Count();
      if (c.migrating == 0 && c.inUse >= 0 && c.inUse <= c.low) return c;
      server_->process()->waitForOutput(std::string(1, '\x01'), 200);
    }
    return c;
  }

  // Two FILE pools of 1 MiB volumes, the first (up to 10 scratch volumes,
  // HIGHMIG 100: no migration yet) in front of the second, the node's
  // destination.
  bool DefineStorage() {
    std::string volumes = dir_->file("vols");
    std::filesystem::create_directory(volumes);
    return Type("define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=1M mountlimit=8",
                "BQX2203I") &&
           Type("define stgpool filepool2 fileclass maxscratch=40", "BQX2200I") &&
           Type("define stgpool filepool1 fileclass maxscratch=10 nextstgpool=filepool2 highmig=100 lowmig=0",
                "BQX2200I") &&
           BindNode("filepool1");
  }

  // The process number that message 1100 gave after `from`, or 0.
  int MigrationProcess(size_t from) {
    std::string out = server_->process()->out();
    size_t at = out.find("BQX1100I", from);
    if (at == std::string::npos) return 0;
    size_t number = out.find("process number ", at);
    return number == std::string::npos ? 0 : std::atoi(out.c_str() + number + 15);
  }

  std::unique_ptr<zoztest::TempDir> dir_ = std::make_unique<zoztest::TempDir>();
};

// Twelve objects of 300,000 bytes: three to a 1 MiB volume, four volumes
// in use of the ten the pool may take.
const std::vector<Obj> kObjects = {{"/o1", 300000},  {"/o2", 300000},  {"/o3", 300000}, {"/o4", 300000},
                                   {"/o5", 300000},  {"/o6", 300000},  {"/o7", 300000}, {"/o8", 300000},
                                   {"/o9", 300000},  {"/o10", 300000}, {"/o11", 300000}, {"/o12", 300000}};

// At HIGHMIG 100 nothing migrates; lowered to 30 (3 of the 10 volumes) it
// starts by itself and moves whole volumes until at most LOWMIG's one
// volume is in use; every object has one primary copy and reads back.
TEST_F(SeqMigration, MigratesVolumeByVolumeBetweenTheThresholds) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/m", kObjects, 1, kApart);
  Counts before = Count();
  ASSERT_GE(before.inUse, 3) << server_->output();
  EXPECT_EQ(before.first, static_cast<long>(kObjects.size()));
  EXPECT_EQ(server_->output().find("BQX1100I"), std::string::npos) << server_->output();
  ASSERT_TRUE(Type("update stgpool filepool1 highmig=30 lowmig=10", "BQX2202I")) << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1101I", 180000)) << server_->output();
  Counts n = Finished();
  ASSERT_EQ(n.migrating, 0) << server_->output();
  EXPECT_EQ(n.low, 1);
  EXPECT_LE(n.inUse, 1);
  EXPECT_GT(n.second, 0);
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.first + n.second, static_cast<long>(kObjects.size()));
  EXPECT_EQ(server_->output().find("BQX1133E"), std::string::npos) << server_->output();
  ExpectReadBack("/m", kObjects);
}

// CANCEL PROCESS ends the migration of a volume with its batch rolled back
// (1120) and the thread ends; the next pool notification migrates the rest.
// Every object has one primary copy and reads back.
TEST_F(SeqMigration, CancelRollsBackTheBatchAndARerunFinishes) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/x", kObjects, 9, kApart);
  ASSERT_EQ(Ask("hold-at", "2", "held"), "2");
  const std::string hold = server_->dir() + "/hold";
  std::ofstream(hold) << "1\n";
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("update stgpool filepool1 highmig=30 lowmig=10", "BQX2202I")) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  int process = MigrationProcess(from);
  ASSERT_GT(process, 0) << server_->process()->out().substr(from);
  ASSERT_EQ(Ask("hold-at", "0", "held"), "0");
  ASSERT_TRUE(Type("cancel process " + std::to_string(process), "BQX")) << server_->output();
  std::remove(hold.c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1120W", 120000, from)) << server_->output();
  Counts n = Settled();
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.first + n.second, static_cast<long>(kObjects.size()));
  ExpectReadBack("/x", kObjects);
  // The rerun: a change of the pool wakes the agent.
  ASSERT_TRUE(Type("update stgpool filepool1 highmig=30", "BQX2202I")) << server_->output();
  n = Finished();
  EXPECT_LE(n.inUse, n.low) << server_->output();
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.first + n.second, static_cast<long>(kObjects.size()));
  EXPECT_GT(n.second, 0);
  ExpectReadBack("/x", kObjects);
}

// The server killed between a batch's copy and its commit: once restarted
// it finds the pool above HIGHMIG by itself and migrates it down to LOWMIG,
// every object with one primary copy, every file read back.
TEST_F(SeqMigration, KilledBeforeACommitMigratesAgainAfterTheRestart) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/k", kObjects, 17, kApart);
  ASSERT_EQ(Ask("hold-at", "3", "held"), "3");
  const std::string hold = server_->dir() + "/hold";
  std::ofstream(hold) << "1\n";
  ASSERT_TRUE(Type("update stgpool filepool1 highmig=30 lowmig=10", "BQX2202I")) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  server_->Kill();
  std::remove(hold.c_str());
  ASSERT_TRUE(Start()) << server_->output();
  Counts n = Finished();
  EXPECT_LE(n.inUse, n.low) << server_->output();
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.first + n.second, static_cast<long>(kObjects.size()));
  EXPECT_GT(n.second, 0);
  ExpectReadBack("/k", kObjects);
}

// With LOWMIG 0 the pool empties but for the volume that keeps a damaged
// file: chosen again and again, it becomes UNAVAILABLE on its fourth
// selection running (1180) and migration ends.
TEST_F(SeqMigration, AVolumeThatIsNeverEmptiedBecomesUnavailable) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const std::vector<Obj> few(kObjects.begin(), kObjects.begin() + 7);
  Store("/d", few, 21, kApart);
  ASSERT_EQ(Ask("damage", "FILEPOOL1", "damaged"), "0") << server_->output();
  ASSERT_TRUE(Type("update stgpool filepool1 highmig=20 lowmig=0", "BQX2202I")) << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1180W", 180000)) << server_->output();
  Counts n = Settled();
  EXPECT_EQ(n.first, 1);
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.first + n.second, static_cast<long>(few.size()));
}


// HIGHMIG 0 and LOWMIG 0 while the node backs up into the pool, object by
// object, in one session and in a session an object (a client call a
// file), a pause between objects: migration takes only volumes that no
// store is filling, so no volume becomes UNAVAILABLE (1180, 1410); every
// migration process that began ends (1101), the pool empties once the
// backups are over, and every object reads back. The pool may take as
// many scratch volumes as the backups could ever fill: a session an object
// can begin a fresh volume each time migration took the last one, and a
// volume that migration emptied goes back only at the scratch deletion
// thread's next pass (5 s after the first, then a minute apart), so ten
// would run out on a slow machine (reason 29) before it returns any.
TEST_F(SeqMigration, ABackupBesideItsMigrationLosesNoVolume) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(Type("update stgpool filepool1 highmig=0 lowmig=0 maxscratch=100", "BQX2202I")) << server_->output();
  std::vector<Obj> objects;
  for (int i = 0; i < 24; ++i) objects.push_back({"/b" + std::to_string(i), 150000 + static_cast<size_t>(i) * 997});
  for (bool sessionEach : {false, true}) {
    SCOPED_TRACE(sessionEach ? "a session an object" : "one session");
    const std::string hl = sessionEach ? "/each" : "/one";
    std::unique_ptr<zoztest::NodeClient> node;
    uint8_t seed = sessionEach ? 101 : 1;
    for (const Obj& o : objects) {
      if (node == nullptr) node = Node();
      // A store waits on no migration: each is answered within a minute.
      ASSERT_EQ(Backup(*node, hl, {o}, seed++, 60000), 1) << "reason " << lastReason_ << "\n" << server_->output();
      if (sessionEach) {
        node->SignOff();
        ASSERT_TRUE(node->WaitClosed());
        node.reset();
      }
      // The client's pace: the next call a moment later.
      server_->process()->waitForOutput(std::string(1, '\x01'), 300);
    }
    if (node != nullptr) {
      node->SignOff();
      ASSERT_TRUE(node->WaitClosed());
    }
  }
  Counts n = Finished();
  const std::string out = server_->output();
  EXPECT_EQ(out.find("BQX1180W"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX1410W"), std::string::npos) << out;
  EXPECT_EQ(n.migrating, 0) << out;
  EXPECT_EQ(n.inUse, 0) << out;
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.first + n.second, static_cast<long>(2 * objects.size()));
  EXPECT_GT(zoztest::Occurrences(out, "BQX1100I"), 0) << out;
  EXPECT_EQ(zoztest::Occurrences(out, "BQX1100I"), zoztest::Occurrences(out, "BQX1101I")) << out;
  ExpectReadBack("/one", objects);
  ExpectReadBack("/each", objects);
}

}  // namespace
