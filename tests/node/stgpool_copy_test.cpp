// Storage-pool backup and restore with real processes: this test program
// started again as the program in the server role on loopback, node data
// backed up through the project's client node into a FILE pool of small
// volumes, then copied into a FILE copy pool with BACKUP STGPOOL on the
// server's console. Every bitfile gets exactly one copy-pool copy, a second
// run copies nothing, a preview lists the volumes and copies nothing; with
// the primary volumes DESTROYED, RESTORE VOLUME and RESTORE STGPOOL bring
// the files back from the copy pool, delete the emptied volumes, and the
// node reads every file back byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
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
#include "bitfile/bf_copyctl_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/bf_restore_queue_int.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "sequential/as_int.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "tests/session/admin_test_support.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/sim_scsi_target.h"
#include "tests/support/sim_tape_library.h"
#include "tests/support/terminal_program.h"
#include "tests/node/node_role_child.h"

namespace {

using nodetest::Obj;

// ---------------------------------------------------------------------------
// The child: the program in the server role. Its helper "count" (a pool's
// name) answers in "counted" with the pool's AF.Bitfiles rows, its
// AF.Segments rows, the sum of its bitfiles' sizes and the sum of the
// logical occupancy of its volumes.
// ---------------------------------------------------------------------------

void CountRows() {
  std::string pool = nodetest::TakeAskedWord("count");
  tmTxnDesc* txn = nullptr;
  int32_t poolId = 0;
  long rows = 0, segments = 0;
  uint64_t bytes = 0, occupancy = 0;
  int rc = nodetest::BeginForPool(pool, &txn, &poolId);
  TableHandle* h = nullptr;
  if (rc == 0) rc = tbOpen(txn, kAfBitfiles, &h);
  ColumnVector none[1]{};
  if (rc == 0) rc = tbSearchBounds(h, none, 0, 0, none, 0, 0);
  while (rc == 0) {
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
    if (tbIntColumn(row[2], 0) != poolId) continue;
    ++rows;
    bytes += af::Get64(row[6]);
  }
  TableHandle* s = nullptr;
  if (rc == 0) rc = tbOpen(txn, kAfSegments, &s);
  ColumnVector key[1] = {tbInt32Column(poolId)};
  if (rc == 0) rc = tbSearchBounds(s, key, 1, 0, key, 1, 0);
  while (rc == 0) {
    ColumnVector row[8]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(s, row, buffer, sizeof buffer) != 0) break;
    ++segments;
  }
  TableHandle* v = nullptr;
  if (rc == 0) rc = tbOpen(txn, kAsVolStatus, &v);
  if (rc == 0) rc = tbSearchBounds(v, none, 0, 0, none, 0, 0);
  while (rc == 0) {
    ColumnVector row[ST_COLUMNS]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(v, row, buffer, sizeof buffer) != 0) break;
    if (tbIntColumn(row[ST_POOLID], 0) == poolId) occupancy += as::Get64(row[ST_LOGOCC]);
  }
  if (txn != nullptr) tmAbort(txn);
  zoztest::TellFile("counted", rc != 0 ? "error " + std::to_string(rc) + "\n"
                                       : std::to_string(rows) + " " + std::to_string(segments) + " " +
                                             std::to_string(bytes) + " " + std::to_string(occupancy) + "\n");
}

// The fault helper "fault" ("<mode> <n>") puts a double in front of the
// copy engine's bitfile copy: "transient" fails the n-th copy once with an
// output error (8), "permanent" fails every copy of the n-th bitfile with
// an unreadable file (6), "hold" lets the n-th copy write its data and then
// holds it, before its transaction commits, while the file "hold" exists
// (the answer "holding" tells the test); "none" removes the double. The
// answer is in "faulted".
std::atomic<int> gFaultMode{0};
std::atomic<int> gFaultAt{0};
std::atomic<int> gCopies{0};
std::atomic<uint64_t> gVictim{0};

int FaultyCopy(bfTxnDesc* d, int32_t target, int32_t srvId, HiLo64 id, int32_t ck1, int32_t ck2, HiLo64 size,
               PackedDate created, int32_t srcPool, const SegmentDesc* segs, int32_t count, int32_t format,
               int32_t priority, int aggregate, int32_t* volId) {
  const int call = ++gCopies;
  const uint64_t bitfile = (static_cast<uint64_t>(id.hi) << 32) | id.lo;
  if (gFaultMode == 1 && call == gFaultAt) return 8;
  if (gFaultMode == 2) {
    uint64_t none = 0;
    if (call == gFaultAt) gVictim.compare_exchange_strong(none, bitfile);
    if (gVictim == bitfile) return 6;
  }
  int rc = BfCopy(d, target, srvId, id, ck1, ck2, size, created, srcPool, segs, count, format, priority, aggregate,
                  volId);
  if (gFaultMode == 3 && call == gFaultAt) {
    zoztest::TellFile("holding", "1\n");
    struct stat st;
    for (int i = 0; i < 30000 && stat("hold", &st) == 0; ++i) usleep(20000);
  }
  return rc;
}

// "holddelete": each emptied volume that a restore deletes is held, its
// deletion not yet committed, while the file "hold" exists.
void HoldAfterDelete(const char* volume) {
  zoztest::TellFile("holding", std::string(volume) + "\n");
  struct stat st;
  for (int i = 0; i < 30000 && stat("hold", &st) == 0; ++i) usleep(20000);
}

void SetFault() {
  std::string mode;
  int at = 0;
  {
    std::ifstream in("fault");
    in >> mode >> at;
  }
  std::remove("fault");
  gCopies = 0;
  gVictim = 0;
  gFaultAt = at;
  gFaultMode = mode == "transient" ? 1 : mode == "permanent" ? 2 : mode == "hold" ? 3 : 0;
  bfrq::SetVolumeDeletedCallForTest(mode == "holddelete" ? HoldAfterDelete : nullptr);
  BfNeighbourVector v = bf::Neighbours();
  v.bfCopy = gFaultMode != 0 ? FaultyCopy : BfCopy;
  bf::SetNeighboursForTest(&v);
  zoztest::TellFile("faulted", mode + "\n");
}

// The helper "copyctl" shows the copy controls begun by the threads that
// own the running operations (or, with none running, by the helper's own
// thread) on the console, and answers in "copyctl-shown" with the number
// of owner threads and the report's result.
void ShowCopyControls() {
  std::remove("copyctl");
  std::vector<int32_t> owners;
  pkAcquireMutex(BfCopyMutex());
  for (auto* c = static_cast<bfCopyCtl*>(BfAnchor()->copyCtlList); c != nullptr; c = c->next)
    owners.push_back(c->ownerThread);
  pkReleaseMutex(BfCopyMutex());
  const size_t found = owners.size();
  if (owners.empty()) owners.push_back(pkGetThreadId());
  int rc = 0;
  for (int32_t thread : owners) rc |= bfCopyCtlReportContext(&thread);
  zoztest::TellFile("copyctl-shown", std::to_string(found) + " " + std::to_string(rc) + "\n");
}

TEST(StgPoolCopyChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_STGPOOL_COPY") == nullptr) GTEST_SKIP();
  // The simulated changer and drives when the test asked for a tape pool.
  static std::unique_ptr<zoztest::SimScsiSeam> seam =
      std::getenv(zoztest::kSimScsiDirEnv) != nullptr ? zoztest::SimScsiSeam::FromEnvironment() : nullptr;
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"count", CountRows, "CountRows"},
                                     {"fault", SetFault, "SetFault"},
                                     {"copyctl", ShowCopyControls, "ShowCopyControls"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

class StgPoolCopy : public nodetest::NodeRoleTest {
 protected:
  bool Start() {
    zoztest::ServerRoleConfig config = RoleConfig("StgPoolCopyChild", "ZOZTEST_STGPOOL_COPY", "MOVEBATCHSIZE 3\n");
    if (tape_ != nullptr) zoztest::SimTapeEnvironment(*tape_, false, &config);
    return StartRole(config, dir_.path());
  }

  // A pool's bitfile rows and segment rows.
  std::pair<long, long> Rows(const std::string& pool) {
    std::istringstream in(Ask("count", pool, "counted"));
    long rows = -1, segments = -1;
    in >> rows >> segments;
    return {rows, segments};
  }
  // The sum of a pool's bitfile sizes and the sum of its volumes' logical
  // occupancy.
  std::pair<uint64_t, uint64_t> Occupancy(const std::string& pool) {
    std::istringstream in(Ask("count", pool, "counted"));
    long rows = -1, segments = -1;
    uint64_t bytes = 0, occupancy = 1;
    in >> rows >> segments >> bytes >> occupancy;
    return {bytes, occupancy};
  }

  // A FILE primary pool of 1 MiB volumes as the node's destination, a FILE
  // copy pool, and the node with its file space.
  bool DefineStorage() {
    return DefineFileClass(dir_.file("vols")) &&
           Type("define stgpool filepool fileclass maxscratch=40", "BQX2200I") &&
           Type("define stgpool copypool fileclass pooltype=copy maxscratch=40", "BQX2200I") && BindNode("filepool");
  }

  // A primary pool TAPEPOOL of cartridges in the simulated changer as the
  // node's destination, beside the FILE pools of DefineStorage.
  bool DefineTapePool() {
    const std::vector<std::pair<std::string, std::string>> setup = {
        {"define library lib1 libtype=scsi", "BQX8400I"},
        {"define path dbsrv1 lib1 srctype=server desttype=library device=/sim/lib0", "BQX1720I"},
        {"define drive lib1 drive0 element=500", "BQX8404I"},
        {"define path dbsrv1 drive0 srctype=server desttype=drive library=lib1 device=/sim/drv0", "BQX1720I"},
        {"define drive lib1 drive1 element=501", "BQX8404I"},
        {"define path dbsrv1 drive1 srctype=server desttype=drive library=lib1 device=/sim/drv1", "BQX1720I"},
        {"define devclass tapec devtype=lto library=lib1 mountretention=0", "BQX2203I"},
        {"define stgpool tapepool tapec maxscratch=4", "BQX2200I"},
        {"update copygroup standard standard standard standard type=backup destination=tapepool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"label libvolume lib1 search=yes labelsource=barcode checkin=scratch", "ended successfully"},
    };
    for (const auto& [command, answer] : setup)
      if (!Type(command, answer, 240000)) return false;
    return true;
  }

  // The node names of the files on a volume.
  std::set<std::string> NodesOn(const std::string& volume) {
    std::vector<std::string> values;
    std::istringstream in(Values("query content " + volume));
    for (std::string line; std::getline(in, line);) values.push_back(line);
    std::set<std::string> nodes;
    for (size_t i = 0; i + 5 <= values.size(); i += 5) nodes.insert(values[i]);
    return nodes;
  }

  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::SimScsiTarget> tape_;
};

const std::vector<Obj> kFirst = {{"/a", 1000}, {"/b", 70000}, {"/c", 300000}, {"/d", (1 << 20) + 4321},
                                 {"/e", 5},    {"/f", 600000}, {"/g", 20000}};
const std::vector<Obj> kSecond = {{"/h", 400000}, {"/i", 12345}};
// Seven bitfiles on one volume: batches of three, three and one.
const std::vector<Obj> kSmall = {{"/s1", 10000}, {"/s2", 20000}, {"/s3", 30000}, {"/s4", 40000},
                                 {"/s5", 50000}, {"/s6", 60000}, {"/s7", 70000}};

// Each bitfile of the primary pool gets one copy in the copy pool, in
// batches of MOVEBATCHSIZE; a second backup copies nothing; a preview after
// new data lists the volumes to read and copies nothing; the next backup
// copies only the new data.
TEST_F(StgPoolCopy, BackupCopiesEachBitfileOnceAndAgainNothing) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kFirst, 1);
  std::pair<long, long> primary = Rows("FILEPOOL");
  ASSERT_GT(primary.first, 0) << server_->output();
  EXPECT_EQ(Rows("COPYPOOL").first, 0);

  std::string first = Run("backup stgpool filepool copypool wait=yes", "BQX1214I");
  ASSERT_FALSE(first.empty()) << server_->output();
  EXPECT_NE(first.find("BQX1210I"), std::string::npos) << first;
  EXPECT_NE(first.find("BQX1212I"), std::string::npos) << first;
  EXPECT_NE(first.find(std::to_string(kFirst.size()) + " files"), std::string::npos) << first;
  EXPECT_NE(first.find(", 0 files (0 bytes) could not"), std::string::npos) << first;
  EXPECT_EQ(Rows("COPYPOOL").first, primary.first);

  // Everything has its copy: nothing is copied again.
  std::string second = Run("backup stgpool filepool copypool wait=yes", "BQX2017I");
  EXPECT_TRUE(second.find("BQX1266I") != std::string::npos ||
              second.find("0 files (0 bytes) backed up") != std::string::npos)
      << second;
  EXPECT_EQ(Rows("COPYPOOL").first, primary.first) << server_->output();

  Store("/two", kSecond, 40);
  std::pair<long, long> grown = Rows("FILEPOOL");
  ASSERT_GT(grown.first, primary.first);
  std::string preview = Run("backup stgpool filepool copypool preview=yes wait=yes", "BQX1215I");
  ASSERT_FALSE(preview.empty()) << server_->output();
  EXPECT_NE(preview.find("BQX1228I"), std::string::npos) << preview;
  EXPECT_NE(preview.find(": " + std::to_string(kSecond.size()) + " files"), std::string::npos) << preview;
  EXPECT_EQ(Rows("COPYPOOL").first, primary.first);

  std::string third = Run("backup stgpool filepool copypool maxprocess=2 wait=yes", "BQX1214I");
  EXPECT_NE(third.find(std::to_string(kSecond.size()) + " files"), std::string::npos) << third;
  EXPECT_EQ(Rows("COPYPOOL").first, grown.first);
}

// Commands that cannot start answer with a message and change nothing.
TEST_F(StgPoolCopy, CommandsRefuseWrongPoolsAndParameters) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const struct {
    const char* command;
    const char* message;
  } cases[] = {
      {"backup stgpool filepool", "BQX2022E"},
      {"backup stgpool filepool filepool", "BQX1263E"},
      {"backup stgpool copypool copypool", "BQX2387E"},
      {"backup stgpool nopool copypool", "BQX2380E"},
      {"backup stgpool filepool copypool preview=maybe", "BQX2020E"},
      {"backup stgpool filepool copypool maxprocess=0", "BQX2020E"},
      {"restore stgpool copypool", "BQX2387E"},
      {"restore stgpool filepool filepool", "BQX1263E"},
      {"restore volume /no/such/volume", "BQX1267E"},
      // An empty primary pool has nothing to back up.
      {"backup stgpool filepool copypool wait=yes", "BQX1266I"},
  };
  for (const auto& c : cases) EXPECT_TRUE(Type(c.command, c.message)) << c.command << "\n" << server_->output();
}

// With the primary volumes DESTROYED, RESTORE VOLUME restores the files of
// one volume and RESTORE STGPOOL the rest from the copy pool; the emptied
// volumes are deleted and every file reads back byte for byte.
TEST_F(StgPoolCopy, RestoreBringsDestroyedVolumesBackFromTheCopyPool) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kFirst, 1);
  std::pair<long, long> primary = Rows("FILEPOOL");
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  ASSERT_EQ(Rows("COPYPOOL").first, primary.first);

  std::string vols = admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW",
                                          "select volume_name from volumes where stgpool_name='FILEPOOL'");
  ASSERT_TRUE(Type("update volume * access=destroyed wherestgpool=filepool", "BQX2207I")) << server_->output();
  ASSERT_TRUE(Type("query volume * stgpool=filepool format=detailed", "Destroyed")) << server_->output();

  // The first volume alone.
  std::string first = vols.substr(0, vols.find('\n'));
  ASSERT_FALSE(first.empty()) << vols;
  std::string one = Run("restore volume " + first + " wait=yes", "BQX1240I");
  ASSERT_FALSE(one.empty()) << server_->output();
  EXPECT_NE(one.find("BQX1232I"), std::string::npos) << one;

  std::string all = Run("restore stgpool filepool wait=yes", "BQX1238I");
  ASSERT_FALSE(all.empty()) << server_->output();
  EXPECT_NE(all.find(", 0 files (0 bytes) could not"), std::string::npos) << all;
  EXPECT_GE(zoztest::Occurrences(server_->output(), "BQX2208I"), 2) << server_->output();
  EXPECT_EQ(zoztest::Occurrences(server_->output(), "BQX1256W"), 0) << server_->output();
  EXPECT_EQ(Rows("FILEPOOL").first, primary.first);
  EXPECT_EQ(Rows("COPYPOOL").first, primary.first);
  EXPECT_FALSE(std::filesystem::exists(first));

  ASSERT_TRUE(Type("update volume * access=unavailable wherestgpool=copypool", "BQX2207I")) << server_->output();
  ASSERT_TRUE(Type("query volume * stgpool=copypool format=detailed", "Unavailable")) << server_->output();
  auto node = Node();
  ExpectReadBack(*node, "/one", kFirst);
  node->SignOff();
}

}  // namespace

namespace {

// A copy that fails once costs only its batch's transaction: the batch is
// copied again one bitfile at a time and every bitfile gets its copy. A
// bitfile that cannot be read is given up alone: the others are copied,
// the end message counts it, the waiting command fails, and a run without
// the fault copies it.
TEST_F(StgPoolCopy, AFailedBatchIsRetriedOneBitfileAtATime) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(Type("define stgpool copy2 fileclass pooltype=copy maxscratch=40", "BQX2200I")) << server_->output();
  Store("/one", kSmall, 1, kApart);
  const long primary = Rows("FILEPOOL").first;
  const struct {
    const char* fault;
    const char* pool;
    long uncopied;
  } cases[] = {{"transient 2", "COPYPOOL", 0}, {"permanent 2", "COPY2", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(Ask("fault", c.fault, "faulted"), std::string(c.fault).substr(0, std::string(c.fault).find(' ')));
    std::string run = Run(std::string("backup stgpool filepool ") + c.pool + " wait=yes", "BQX1214I");
    ASSERT_FALSE(run.empty()) << server_->output();
    EXPECT_NE(run.find(", " + std::to_string(c.uncopied) + " files"), std::string::npos) << run;
    EXPECT_EQ(run.find("BQX1270E") != std::string::npos, c.uncopied != 0) << run;
    EXPECT_EQ(Rows(c.pool).first, primary - c.uncopied);
    std::string summary = admintest::AskValues(
        server_->port(), "SQLADMIN", "SQLPW",
        std::string("select failed from summary where activity='STGPOOL BACKUP' and entity='FILEPOOL -> ") +
            c.pool + "'");
    EXPECT_EQ(summary.substr(0, summary.find('\n')), "1") << summary;
  }
  ASSERT_EQ(Ask("fault", "none 0", "faulted"), "none");
  std::string rerun = Run("backup stgpool filepool copy2 wait=yes", "BQX1214I");
  EXPECT_NE(rerun.find("ended: 1 files"), std::string::npos) << rerun;
  EXPECT_EQ(Rows("COPY2").first, primary);
}

// CANCEL PROCESS ends a backup at a batch boundary: the batch in progress
// rolls back whole, and the same command run again copies every bitfile
// once.
TEST_F(StgPoolCopy, ACancelledBackupRollsItsBatchBackAndARerunFinishes) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  const long primary = Rows("FILEPOOL").first;
  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("fault", "hold 5", "faulted"), "hold");
  std::remove((server_->dir() + "/holding").c_str());
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(server_->process()->writeInput("backup stgpool filepool copypool\n"));
  const int number = zoztest::StartedProcess(*server_->process(), "BQX1210I", from);
  ASSERT_GT(number, 0) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  ASSERT_TRUE(Type("cancel process " + std::to_string(number), "VEK:")) << server_->output();
  std::remove((server_->dir() + "/hold").c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1214I", 120000)) << server_->output();
  EXPECT_NE(server_->output().find("BQX1213W"), std::string::npos) << server_->output();
  // The first batch of three committed; the second was rolled back.
  EXPECT_EQ(Rows("COPYPOOL").first, 3) << server_->output();

  ASSERT_EQ(Ask("fault", "none 0", "faulted"), "none");
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  EXPECT_EQ(Rows("COPYPOOL").first, primary);
}

// The server killed while a batch is copied but not committed: after the
// restart a rerun gives every bitfile exactly one copy, the primary pool is
// as it was, and every file reads back from the copy pool alone.
TEST_F(StgPoolCopy, AKillBeforeABatchCommitsLeavesARerunExactlyOneCopy) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  const std::pair<long, long> primary = Rows("FILEPOOL");
  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("fault", "hold 5", "faulted"), "hold");
  std::remove((server_->dir() + "/holding").c_str());
  ASSERT_FALSE(Run("backup stgpool filepool copypool", "BQX1210I").empty()) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  std::remove((dir_.path() + "/hold").c_str());

  ASSERT_TRUE(Start()) << server_->output();
  EXPECT_EQ(Rows("COPYPOOL").first, 3);
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  EXPECT_EQ(Rows("COPYPOOL").first, primary.first);
  EXPECT_EQ(Rows("FILEPOOL"), primary);
  ASSERT_TRUE(Type("update volume * access=unavailable wherestgpool=filepool", "BQX2207I")) << server_->output();
  ASSERT_TRUE(Type("query volume * stgpool=filepool format=detailed", "Unavailable")) << server_->output();
  auto node = Node();
  ExpectReadBack(*node, "/one", kSmall);
  node->SignOff();
}

// The server killed while a restore's batch is copied but not committed:
// after the restart the same restore finishes, every bitfile has one copy
// in the primary pool and one in the copy pool, the emptied volumes go, and
// every file reads back from the primary pool alone.
TEST_F(StgPoolCopy, AKillDuringARestoreLeavesARerunToFinishIt) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  const long primary = Rows("FILEPOOL").first;
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  ASSERT_TRUE(Type("update volume * access=destroyed wherestgpool=filepool", "BQX2207I")) << server_->output();
  ASSERT_TRUE(Type("query volume * stgpool=filepool format=detailed", "Destroyed")) << server_->output();
  std::ofstream(server_->dir() + "/hold") << "1\n";
  ASSERT_EQ(Ask("fault", "hold 5", "faulted"), "hold");
  std::remove((server_->dir() + "/holding").c_str());
  ASSERT_TRUE(Type("restore stgpool filepool", "BQX1230I")) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  std::remove((dir_.path() + "/hold").c_str());

  ASSERT_TRUE(Start()) << server_->output();
  std::string rerun = Run("restore stgpool filepool wait=yes", "BQX1238I");
  ASSERT_FALSE(rerun.empty()) << server_->output();
  EXPECT_NE(rerun.find("ended: 4 files"), std::string::npos) << rerun;
  EXPECT_NE(rerun.find("BQX2208I"), std::string::npos) << rerun;
  EXPECT_EQ(Rows("FILEPOOL").first, primary);
  EXPECT_EQ(Rows("COPYPOOL").first, primary);
  ASSERT_TRUE(Type("update volume * access=unavailable wherestgpool=copypool", "BQX2207I")) << server_->output();
  ASSERT_TRUE(Type("query volume * stgpool=copypool format=detailed", "Unavailable")) << server_->output();
  auto node = Node();
  ExpectReadBack(*node, "/one", kSmall);
  node->SignOff();
}

// While a backup of two pools runs, a second one of the same pools is
// refused and one into another copy pool runs beside it; while a restore
// of the pool runs, a second restore of it is refused and the access of a
// volume it restores cannot be changed.
TEST_F(StgPoolCopy, ConflictingOperationsAreRefused) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(Type("define stgpool copy2 fileclass pooltype=copy maxscratch=40", "BQX2200I")) << server_->output();
  Store("/one", kSmall, 1, kApart);
  const long primary = Rows("FILEPOOL").first;
  std::string vols = admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW",
                                          "select volume_name from volumes where stgpool_name='FILEPOOL'");
  const std::string volume = vols.substr(0, vols.find('\n'));
  ASSERT_FALSE(volume.empty()) << vols;

  auto hold = [&](const std::string& command, const std::string& started) {
    std::ofstream(server_->dir() + "/hold") << "1\n";
    std::remove((server_->dir() + "/holding").c_str());
    EXPECT_EQ(Ask("fault", "hold 1", "faulted"), "hold");
    EXPECT_TRUE(Type(command, started)) << server_->output();
    EXPECT_EQ(WaitFor("holding"), "1") << server_->output();
  };
  const struct {
    const char* command;
    const char* answer;
  } duringBackup[] = {{"backup stgpool filepool copypool", "BQX1264E"},
                      {"backup stgpool filepool copy2 preview=yes wait=yes", "BQX1215I"}},
    duringRestore[] = {{"restore stgpool filepool", "BQX1265E"},
                       {"restore volume ", "BQX1265E"},
                       {"update volume ", "BQX2459E"}};
  hold("backup stgpool filepool copypool", "BQX1210I");
  for (const auto& c : duringBackup) EXPECT_TRUE(Type(c.command, c.answer)) << c.command << server_->output();
  std::remove((server_->dir() + "/hold").c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1214I", 120000)) << server_->output();
  ASSERT_EQ(Rows("COPYPOOL").first, primary);

  ASSERT_TRUE(Type("update volume * access=destroyed wherestgpool=filepool", "BQX2207I")) << server_->output();
  ASSERT_TRUE(Type("query volume * stgpool=filepool format=detailed", "Destroyed")) << server_->output();
  hold("restore stgpool filepool", "BQX1230I");
  for (const auto& c : duringRestore) {
    std::string command = c.command;
    if (command.back() == ' ') command += volume + (command[0] == 'u' ? " access=readwrite" : "");
    EXPECT_TRUE(Type(command, c.answer)) << command << server_->output();
  }
  std::remove((server_->dir() + "/hold").c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1238I", 120000)) << server_->output();
  EXPECT_EQ(Rows("FILEPOOL").first, primary);
}

// A copy on a copy-pool volume that is not available cannot be restored:
// the volume is named, the destroyed volumes keep their files and are
// named as holding files that could not be restored, and none is deleted.
TEST_F(StgPoolCopy, FilesWhoseCopiesCannotBeReadStayAndTheirVolumesAreNamed) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1);
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  for (const char* command : {"update volume * access=destroyed wherestgpool=filepool",
                              "update volume * access=unavailable wherestgpool=copypool"})
    ASSERT_TRUE(Type(command, "BQX2207I")) << server_->output();
  ASSERT_TRUE(Type("query volume * stgpool=copypool format=detailed", "Unavailable")) << server_->output();
  std::string run = Run("restore stgpool filepool wait=yes", "BQX1238I");
  ASSERT_FALSE(run.empty()) << server_->output();
  EXPECT_NE(run.find("BQX1255W"), std::string::npos) << run;
  EXPECT_NE(run.find("BQX1256W"), std::string::npos) << run;
  EXPECT_NE(run.find("ended: 0 files"), std::string::npos) << run;
  EXPECT_EQ(run.find("BQX2208I"), std::string::npos) << run;
}

// The end of a backup is announced once the operation has left the list of
// running ones: the same backup typed the moment its end message shows is
// run, not refused as already running.
TEST_F(StgPoolCopy, TheSameBackupRunsTheMomentTheLastOneEnded) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Store("/r" + std::to_string(round), {{"/x", 5000u + static_cast<size_t>(round)}}, static_cast<uint8_t>(round));
    size_t from = server_->process()->out().size();
    ASSERT_TRUE(server_->process()->writeInput("backup stgpool filepool copypool\n"));
    ASSERT_TRUE(server_->process()->waitForOutput("BQX1214I", 120000, from)) << server_->output();
    // Nothing is left to copy: the rerun runs and says so.
    std::string again = Run("backup stgpool filepool copypool wait=yes", "BQX2017I");
    EXPECT_EQ(again.find("BQX1264E"), std::string::npos) << again;
    EXPECT_TRUE(again.find("BQX1266I") != std::string::npos ||
                again.find("0 files (0 bytes) backed up") != std::string::npos)
        << again;
  }
  EXPECT_EQ(Rows("COPYPOOL").first, Rows("FILEPOOL").first);
}

// The copy-control display of a running backup shows its pools, its
// process counts, its volume lists and its statistics; with nothing
// running it says there is no copy control.
TEST_F(StgPoolCopy, TheCopyControlDisplayShowsARunningBackup) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  std::ofstream(server_->dir() + "/hold") << "1\n";
  std::remove((server_->dir() + "/holding").c_str());
  ASSERT_EQ(Ask("fault", "hold 2", "faulted"), "hold");
  ASSERT_TRUE(Type("backup stgpool filepool copypool", "BQX1210I")) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  size_t from = server_->process()->out().size();
  ASSERT_EQ(Ask("copyctl", "1", "copyctl-shown"), "1 0") << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("procFailed", 60000, from)) << server_->output();
  // The console wraps long lines at a blank.
  std::string shown = server_->process()->out().substr(from);
  for (char& ch : shown)
    if (ch == '\n') ch = ' ';
  for (const char* line : {"Generating BF Copy Control Context Report", "global copy control blocks",
                           "cpyOpType 0, command BACKUP STGPOOL", "sourcePool FILEPOOL, targetPool COPYPOOL",
                           "procStarted True", "procActive 1", "Cluster to process", "VolListDesctor: checkVols",
                           "VolListDesctor: processVols", "VolListDesctor: damagedBfVols",
                           "Statistics for this operation", "totCopyFiles", "procFailed False"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  std::remove((server_->dir() + "/hold").c_str());
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1214I", 120000, from)) << server_->output();
  from = server_->process()->out().size();
  ASSERT_EQ(Ask("copyctl", "1", "copyctl-shown"), "0 0") << server_->output();
  EXPECT_TRUE(server_->process()->waitForOutput("No global copy control blocks", 60000, from)) << server_->output();
}

// The server killed after RESTORE VOLUME has emptied its volume and while
// the volume's deletion is not yet committed: after the restart and a rerun
// the volume is gone, every bitfile has one primary and one copy-pool copy,
// each pool's volumes hold exactly the bytes of its bitfiles, and every
// file reads back byte for byte.
TEST_F(StgPoolCopy, AKillDuringTheDeletionOfARestoredVolumeLeavesARerunToDeleteIt) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  Store("/two", kFirst, 20);
  const long primary = Rows("FILEPOOL").first;
  ASSERT_FALSE(Run("backup stgpool filepool copypool wait=yes", "BQX1214I").empty()) << server_->output();
  std::string vols = admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW",
                                          "select volume_name from volumes where stgpool_name='FILEPOOL'");
  const std::string volume = vols.substr(0, vols.find('\n'));
  ASSERT_FALSE(volume.empty()) << vols;
  ASSERT_TRUE(Type("update volume " + volume + " access=destroyed", "BQX2207I")) << server_->output();
  std::ofstream(server_->dir() + "/hold") << "1\n";
  std::remove((server_->dir() + "/holding").c_str());
  ASSERT_EQ(Ask("fault", "holddelete 0", "faulted"), "holddelete");
  ASSERT_TRUE(Type("restore volume " + volume, "BQX1232I")) << server_->output();
  ASSERT_EQ(WaitFor("holding"), volume) << server_->output();
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  std::remove((dir_.path() + "/hold").c_str());

  ASSERT_TRUE(Start()) << server_->output();
  // The uncommitted deletion was undone; the emptied scratch volume goes
  // with the restart's clean-up of empty scratch volumes or with the rerun.
  const bool atRestart = zoztest::ConsoleHas(server_->output(), "BQX1341I Scratch volume " + volume);
  std::string rerun = Run("restore stgpool filepool wait=yes", "BQX2017I");
  EXPECT_EQ(rerun.find("BQX1270"), std::string::npos) << rerun;
  EXPECT_EQ(zoztest::ConsoleHas(rerun, "BQX2208I Volume " + volume + " deleted"), !atRestart) << rerun;
  EXPECT_EQ(admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW",
                                 "select volume_name from volumes where volume_name='" + volume + "'"),
            "");
  EXPECT_EQ(Rows("FILEPOOL").first, primary);
  EXPECT_EQ(Rows("COPYPOOL").first, primary);
  for (const char* pool : {"FILEPOOL", "COPYPOOL"}) {
    const std::pair<uint64_t, uint64_t> occupancy = Occupancy(pool);
    EXPECT_GT(occupancy.first, 0u) << pool;
    EXPECT_EQ(occupancy.second, occupancy.first) << pool;
  }
  ASSERT_TRUE(Type("update volume * access=unavailable wherestgpool=copypool", "BQX2207I")) << server_->output();
  auto node = Node();
  ExpectReadBack(*node, "/one", kSmall);
  ExpectReadBack(*node, "/two", kFirst);
  node->SignOff();
}

// A primary pool on tape in the simulated changer with a FILE copy pool:
// each bitfile is copied once, a second backup copies nothing; a destroyed
// cartridge's files come back from the copy pool with RESTORE VOLUME, the
// cartridge leaves the pool, and the node reads every file back from tape.
TEST_F(StgPoolCopy, ATapePoolIsBackedUpAndItsDestroyedVolumeRestored) {
  tape_ = std::make_unique<zoztest::SimScsiTarget>(dir_.file("sim"));
  ASSERT_TRUE(zoztest::BuildSimTapeLibrary(*tape_, {"TAP000", "TAP001", "TAP002", "TAP003"}, 8ull << 20, false));
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(DefineTapePool()) << server_->output();
  Store("/one", kSmall, 1, kApart);
  Store("/two", kFirst, 20);
  const long primary = Rows("TAPEPOOL").first;
  ASSERT_GT(primary, 0) << server_->output();
  std::string first = Run("backup stgpool tapepool copypool wait=yes", "BQX1214I");
  EXPECT_NE(first.find("ended: " + std::to_string(kSmall.size() + kFirst.size()) + " files"), std::string::npos)
      << first;
  EXPECT_EQ(Rows("COPYPOOL").first, primary);
  std::string second = Run("backup stgpool tapepool copypool wait=yes", "BQX1214I");
  EXPECT_NE(second.find("ended: 0 files"), std::string::npos) << second;
  EXPECT_EQ(Rows("COPYPOOL").first, primary);

  std::string vols = admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW",
                                          "select volume_name from volumes where stgpool_name='TAPEPOOL'");
  const std::string volume = vols.substr(0, vols.find('\n'));
  ASSERT_FALSE(volume.empty()) << vols;
  ASSERT_TRUE(Type("update volume " + volume + " access=destroyed", "BQX2207I")) << server_->output();
  std::string restored = Run("restore volume " + volume + " wait=yes", "BQX1240I");
  ASSERT_FALSE(restored.empty()) << server_->output();
  EXPECT_NE(restored.find("could not be restored"), std::string::npos) << restored;
  EXPECT_NE(restored.find(", 0 files (0 bytes) could not"), std::string::npos) << restored;
  EXPECT_TRUE(zoztest::ConsoleHas(restored, "BQX2208I Volume " + volume + " deleted")) << restored;
  EXPECT_EQ(Rows("TAPEPOOL").first, primary);
  EXPECT_EQ(Rows("COPYPOOL").first, primary);
  ASSERT_TRUE(Type("update volume * access=unavailable wherestgpool=copypool", "BQX2207I")) << server_->output();
  auto node = Node();
  ExpectReadBack(*node, "/one", kSmall);
  ExpectReadBack(*node, "/two", kFirst);
  node->SignOff();
}

}  // namespace

namespace {

// A collocated copy pool: the primary volume holds the files of two nodes
// side by side, and BACKUP STGPOOL puts each node's copies on copy-pool
// volumes of that node alone.
TEST_F(StgPoolCopy, ACollocatedCopyPoolKeepsEachNodesCopiesOnItsOwnVolumes) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(Type("define stgpool colpool fileclass pooltype=copy maxscratch=40 collocate=yes", "BQX2200I"))
      << server_->output();
  ASSERT_TRUE(Type("register node NODE2 nodepw", "BQX2060I")) << server_->output();
  int fs2 = -1, mc = 0, cg = 0;
  {
    std::istringstream in(Ask("seed-fs", "NODE2", "fs-seeded"));
    ASSERT_TRUE(static_cast<bool>(in >> fs2 >> mc >> cg)) << server_->output();
  }
  const int fs1 = fsId_;
  // Interleaved on the primary volume: NODE1, NODE2, NODE1, NODE2.
  for (int part = 0; part < 4; ++part) {
    fsId_ = part % 2 == 0 ? fs1 : fs2;
    Store("/p" + std::to_string(part), {{"/x", 30000u + static_cast<size_t>(part)}, {"/y", 9000}},
          static_cast<uint8_t>(10 * part), kApart, part % 2 == 0 ? "NODE1" : "NODE2");
  }
  fsId_ = fs1;
  const std::vector<std::string> primary = Volumes("FILEPOOL");
  ASSERT_EQ(primary.size(), 1u);
  ASSERT_EQ(NodesOn(primary[0]), (std::set<std::string>{"NODE1", "NODE2"}));

  std::string run = Run("backup stgpool filepool colpool wait=yes", "BQX1214I");
  ASSERT_FALSE(run.empty()) << server_->output();
  EXPECT_NE(run.find("ended: 8 files"), std::string::npos) << run;
  EXPECT_EQ(Rows("COLPOOL").first, Rows("FILEPOOL").first);
  std::set<std::string> seen;
  for (const std::string& volume : Volumes("COLPOOL")) {
    const std::set<std::string> nodes = NodesOn(volume);
    EXPECT_EQ(nodes.size(), 1u) << volume;
    for (const std::string& n : nodes) EXPECT_TRUE(seen.insert(n).second) << n << " on a second volume " << volume;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"NODE1", "NODE2"}));
}

}  // namespace
