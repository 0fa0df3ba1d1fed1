// Migration of a FILE pool into its next FILE pool with real processes:
// this test program started again as the program in the server role on
// loopback, node data backed up through the project's client node into a
// FILE pool of small volumes. Once the pool's volumes in use reach HIGHMIG
// the server migrates it by itself, volume by volume, down to LOWMIG;
// every object keeps exactly one primary copy and the node reads every
// file back byte for byte, after a cancel, a kill and a rerun too.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

using zoztest::Bytes;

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

// "hold-at" ("<n>") holds the n-th bitfile copy after its data is written,
// before its transaction commits, while the file "hold" exists (the answer
// "holding" tells the test); "0" removes the hold.
std::atomic<int> gHoldAt{0};
std::atomic<int> gCopies{0};

int HoldingCopy(bfTxnDesc* d, int32_t target, int32_t srvId, HiLo64 id, int32_t ck1, int32_t ck2, HiLo64 size,
                PackedDate created, int32_t srcPool, const SegmentDesc* segs, int32_t count, int32_t format,
                int32_t priority, int aggregate, int32_t* volId) {
  int rc = BfCopy(d, target, srvId, id, ck1, ck2, size, created, srcPool, segs, count, format, priority, aggregate,
                  volId);
  if (++gCopies == gHoldAt) {
    zoztest::TellFile("holding", "1\n");
    struct stat st;
    for (int i = 0; i < 30000 && stat("hold", &st) == 0; ++i) usleep(20000);
  }
  return rc;
}

void SetHold() {
  int at = 0;
  {
    std::ifstream in("hold-at");
    in >> at;
  }
  std::remove("hold-at");
  gCopies = 0;
  gHoldAt = at;
  BfNeighbourVector v = bf::Neighbours();
  v.bfCopy = at != 0 ? HoldingCopy : BfCopy;
  bf::SetNeighboursForTest(&v);
  zoztest::TellFile("held", std::to_string(at) + "\n");
}

TEST(SeqMigrationChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_SEQ_MIGRATION") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"count", CountRows, "CountRows"},
                                     {"damage", DamageOne, "DamageOne"},
                                     {"hold-at", SetHold, "SetHold"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

struct Obj {
  std::string ll;
  size_t size;
};

struct Counts {
  long first = -1, second = -1, notOne = -1;
  int migrating = -1, inUse = -1, low = -1;
};

class SeqMigration : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ != nullptr && server_->process() != nullptr) {
      zoztest::ProcResult r = server_->Halt();
      EXPECT_EQ(r.status, 0) << server_->output();
    }
    server_.reset();
  }

  bool Start() {
    server_ = std::make_unique<zoztest::ServerRole>(dir_->path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\nMOVEBATCHSIZE 2\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=SeqMigrationChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_SEQ_MIGRATION"] = "1";
    return server_->Start(config);
  }

  bool Type(const std::string& command, const std::string& expected, int timeoutMs = 120000) {
    size_t from = server_->process()->out().size();
    return server_->process()->writeInput(command + "\n") &&
           server_->process()->waitForOutput(expected, timeoutMs, from);
  }

  std::string Ask(const std::string& request, const std::string& text, const std::string& answer) {
    std::string dir = server_->dir();
    std::remove((dir + "/" + answer).c_str());
    std::ofstream(dir + "/" + request) << text << "\n";
    return WaitFor(answer);
  }
  std::string WaitFor(const std::string& answer) {
    std::string dir = server_->dir();
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/" + answer);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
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

  std::unique_ptr<zoztest::NodeClient> Node() {
    auto client = std::make_unique<zoztest::NodeClient>();
    EXPECT_TRUE(client->Connect(server_->port()));
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    EXPECT_TRUE(client->SignOn(o, &outcome)) << "result " << outcome.result << "\n" << server_->output();
    return client;
  }

  // Two FILE pools of 1 MiB volumes, the first (up to 10 scratch volumes,
  // HIGHMIG 100: no migration yet) in front of the second, the node's
  // destination.
  bool DefineStorage() {
    std::string volumes = dir_->file("vols");
    std::filesystem::create_directory(volumes);
    if (!Type("define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=1M mountlimit=8",
              "BQX2203I") ||
        !Type("define stgpool filepool2 fileclass maxscratch=40", "BQX2200I") ||
        !Type("define stgpool filepool1 fileclass maxscratch=10 nextstgpool=filepool2 highmig=100 lowmig=0",
              "BQX2200I") ||
        !Type("update copygroup standard standard standard standard type=backup destination=filepool1",
              "BQX1532I") ||
        !Type("activate policyset standard standard", "BQX1519I") || !Type("register node NODE1 nodepw", "BQX2060I"))
      return false;
    std::istringstream in(Ask("seed-fs", "NODE1", "fs-seeded"));
    return static_cast<bool>(in >> fsId_ >> mcId_ >> cgId_) && fsId_ > 0;
  }

  // Backs each object up in a transaction of its own (one bitfile each).
  void Store(const std::string& hl, const std::vector<Obj>& objects, uint8_t seed) {
    auto node = Node();
    for (const Obj& o : objects) {
      ASSERT_TRUE(node->BeginTxn());
      sent_[hl + o.ll] = zoztest::Pattern(o.size, seed++);
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fsId_);
      f.mcId = static_cast<uint32_t>(mcId_);
      f.cgId = static_cast<uint32_t>(cgId_);
      f.hl = hl;
      f.ll = o.ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      ASSERT_TRUE(node->BackIns(f, sent_[hl + o.ll], true, true));
      auto answer = node->EndTxn(1, false, 300000);
      ASSERT_TRUE(answer.has_value());
      ASSERT_EQ(answer->vote, 1) << server_->output();
    }
    node->SignOff();
    ASSERT_TRUE(node->WaitClosed());
  }

  void ExpectReadBack(const std::string& hl, const std::vector<Obj>& objects) {
    auto node = Node();
    zoztest::EndTxnAnswer end;
    std::map<std::string, uint64_t> ids;
    for (const zoztest::Verb& v :
         node->Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fsId_), 1, hl, "\x18"), &end))
      ids[zoztest::TextAt(v, 13, 66)] =
          (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
    ASSERT_EQ(ids.size(), objects.size()) << server_->output();
    for (const Obj& o : objects) {
      SCOPED_TRACE(hl + o.ll);
      std::vector<zoztest::RetrievedObject> got =
          node->Retrieve(zoztest::ObjRtrvVerb(11, {{ids[o.ll], 0, 0}}, false), &end, 300000);
      ASSERT_EQ(got.size(), 1u) << server_->output();
      EXPECT_EQ(got[0].status, 0) << server_->output();
      EXPECT_TRUE(got[0].data == sent_[hl + o.ll]) << got[0].data.size() << " bytes back of " << o.size;
    }
    node->SignOff();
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
  std::unique_ptr<zoztest::ServerRole> server_;
  int fsId_ = -1, mcId_ = 0, cgId_ = 0;
  std::map<std::string, Bytes> sent_;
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
  Store("/m", kObjects, 1);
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
  Store("/x", kObjects, 9);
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
  Store("/k", kObjects, 17);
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
  Store("/d", few, 21);
  ASSERT_EQ(Ask("damage", "FILEPOOL1", "damaged"), "0") << server_->output();
  ASSERT_TRUE(Type("update stgpool filepool1 highmig=20 lowmig=0", "BQX2202I")) << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1180W", 180000)) << server_->output();
  Counts n = Settled();
  EXPECT_EQ(n.first, 1);
  EXPECT_EQ(n.notOne, 0);
  EXPECT_EQ(n.first + n.second, static_cast<long>(few.size()));
}

}  // namespace
