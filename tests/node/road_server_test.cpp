// The storage road in the server role with real processes: this test
// program started again as the program in the server role on loopback, its
// storage defined on its console, the test as the client node through the
// project's client node over TCP/IP. Objects backed up into a sequential
// pool of a FILE device class (one object spanning two volumes) read back
// byte for byte, again after HALT and a restart; a server killed with
// SIGKILL inside a backup transaction keeps what an earlier transaction
// committed and leaves nothing of the interrupted one; a backup set
// generated over stored objects is restored by the client byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_objset.h"
#include "inventory/im_xi.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "storage/ss.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/request_watch.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"
#include "tests/support/server_role_checks.h"

namespace {

using zoztest::Bytes;

// ---------------------------------------------------------------------------
// The child: the program in the server role, with helpers the test asks
// through files in its directory (there are no commands for these): a file
// space for a node ("seed-fs" with the node's name; the answer in
// "fs-seeded": the file space's id, the default management class's id and
// its backup copy group's id), and an object's size and header length as
// the inventory holds them ("ask-size" with the id; the answer in
// "size-told").
// ---------------------------------------------------------------------------

std::atomic<int> gBusy{0};

void Tell(const std::string& name, const std::string& text) {
  zoztest::TellFile(name, text + "\n");
  gBusy = 0;
}

int SeedFileSpace(void*) {
  zoztest::SeedFileSpaceAsked();
  gBusy = 0;
  return 0;
}

int TellSize(void*) {
  uint64_t id = 0;
  std::ifstream("ask-size") >> id;
  std::remove("ask-size");
  HiLo64 size{0, 0};
  int32_t header = -1;
  int rc = imGetObjectSize(nullptr, HiLo64{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)}, &size, &header);
  Tell("size-told", std::to_string(rc) + " " +
                        std::to_string((static_cast<uint64_t>(size.hi) << 32) | size.lo) + " " +
                        std::to_string(header));
  return 0;
}

// A backup set of a node's file space "/fs" generated as GENERATE
// BACKUPSET does once its arguments are read ("generate-set" with the node,
// the set's name and the device class; the answer in "set-generated": the
// generation's code), on scratch volumes, the run waited for.
int GenerateSet(void*) {
  std::string node, set, cls;
  {
    std::ifstream in("generate-set");
    in >> node >> set >> cls;
  }
  std::remove("generate-set");
  auto* d = static_cast<ObjectSetDesc*>(PK_ALLOC(sizeof(ObjectSetDesc)));
  imInitObjectSetDesc(d);
  NodeAttributes attrs{};
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc == 0) {
    rc = admGetNodeIdForNodeName(txn, node.c_str(), &d->nodeId);
    if (rc == 0) rc = admGetNodeAttrs(txn, node.c_str(), &attrs);
    tmAbort(txn);
  }
  uint32_t domain = 0;
  if (rc == 0 && (rc = pmOpenDomain(d->nodeId, &domain)) == 0) {
    rc = pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 2, &d->cgId);
    pmCloseDomain(domain);
  }
  if (rc == 0) rc = imAssignObjId(&d->objId);
  if (rc != 0) {
    PK_FREE(d);
    Tell("set-generated", std::to_string(1000 + rc));
    return 0;
  }
  d->mcId = PM_DEFAULT_MC_ID;
  d->nodeNameLen = std::snprintf(d->nodeName, sizeof d->nodeName, "%s", node.c_str());
  d->platformLen = std::snprintf(d->platform, sizeof d->platform, "%s", attrs.platformName);
  d->domainLen = std::snprintf(d->domain, sizeof d->domain, "%s", attrs.domainName);
  d->setNameLen = std::snprintf(d->setName, sizeof d->setName, "%s", set.c_str());
  std::snprintf(d->devClass, sizeof d->devClass, "%s", cls.c_str());
  d->cmdTextLen = std::snprintf(d->cmdText, sizeof d->cmdText, "generate backupset %s %s devclass=%s scratch=yes",
                                node.c_str(), set.c_str(), cls.c_str());
  d->codeType = IM_CODETYPE_ALL;
  d->fsNameList = AddString("/fs", nullptr);
  d->scratch = 1;
  d->wait = 1;
  d->retention = 365;
  d->setValue = 1;
  LocalDate(&d->setDate);
  Tell("set-generated", std::to_string(imGenerateObjectSet(d, nullptr)));
  return 0;
}

// A stored copy marked damaged, as an audit would ("damage" with the
// bitfile id and the pool's name; the answer in "damaged": the code).
int DamageCopy(void*) {
  uint64_t id = 0;
  std::string pool;
  {
    std::ifstream in("damage");
    in >> id >> pool;
  }
  std::remove("damage");
  int32_t poolId = 0;
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc == 0) {
    rc = ssGetPoolId(txn, pool.c_str(), &poolId);
    if (rc == 0) rc = AfSetBitfileDamaged(txn, 0, id, poolId);
    if (rc == 0) rc = tmEnd(txn);
    else tmAbort(txn);
  }
  Tell("damaged", std::to_string(rc));
  return 0;
}

// A copy of an object's stored data in a copy pool, as a storage-pool
// backup makes it, or from a copy pool into a primary pool, as a restore
// of a pool does ("copy" with the object id, the target pool's name and,
// for the second, the source pool's name; the answer in "copied": the
// code).
int CopyToPool(void*) {
  uint64_t id = 0;
  std::string pool, from;
  {
    std::ifstream in("copy");
    in >> id >> pool >> from;
  }
  std::remove("copy");
  void* session = nullptr;
  int rc = bfBeginSession(6, &session);
  tmTxnDesc* txn = nullptr;
  if (rc == 0) rc = tmBegin(&txn);
  if (rc != 0) {
    bfEndSession(session);
    Tell("copied", std::to_string(1000 + rc));
    return 0;
  }
  int32_t target = 0, srcPool = 0;
  uint64_t aggId = 0, length = 0;
  uint8_t order[BF_RTRV_ORDER_SIZE]{};
  int onDisk = 0;
  void* found = nullptr;
  rc = ssGetPoolId(txn, pool.c_str(), &target);
  if (rc == 0) rc = bfGetRtrvInfo(txn, 0, id, 0, &aggId, &length, order, &onDisk);
  const uint64_t key = aggId != 0 ? aggId : id;
  if (rc == 0 && !from.empty()) {
    rc = ssGetPoolId(txn, from.c_str(), &srcPool);
    afBitfile* b = nullptr;
    if (rc == 0) rc = AfGetBitfileAttr(txn, srcPool, 0, key, &b);
    found = b;
  } else if (rc == 0) {
    rc = AfQueryBitfile(txn, 0, key, &found, &srcPool);
  }
  if (rc == 0) {
    auto* b = static_cast<afBitfile*>(found);
    int32_t volId = 0;
    rc = BfCopy(BfParticipate(txn, static_cast<bfSession*>(session)), target, 0,
                HiLo64{static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32)}, b->ck1, b->ck2,
                HiLo64{static_cast<uint32_t>(b->size), static_cast<uint32_t>(b->size >> 32)}, b->insertDate, srcPool,
                AfCatSegs(b), b->numCatSegs, b->dataFormat, 0, b->aggregate, &volId);
  }
  if (found != nullptr) AfFreeBitfile(static_cast<afBitfile*>(found));
  if (rc == 0) rc = tmEnd(txn);
  else tmAbort(txn);
  bfEndSession(session);
  Tell("copied", std::to_string(rc));
  return 0;
}

// The files and logical bytes of a node's file space in a pool as the
// bitfile layer's occupancy query gives them (0 0 without any).
std::string Occupancy(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const std::string& pool) {
  bfOccupancyQuery q{};
  q.ck1 = nodeId;
  q.ck2 = fsId;
  int32_t files = 0;
  double logical = 0;
  if (bfOpenQueryOccupancy(txn, &q) == 0) {
    while (bfGetNextOccupancy(&q) == 0)
      if (pool == q.poolName) {
        files = q.files;
        logical = q.logicalMB;
      }
    bfCloseQueryOccupancy(&q);
  }
  return std::to_string(files) + " " + std::to_string(static_cast<int64_t>(logical * 1048576.0 + 0.5));
}

// An object marked for expiration deleted as expiration deletes it, with
// its rows and stored data ("expire" with the node, the file-space id, the
// object id and the pool's name; the answer in "expired": the deletion's
// code, the pool's files and logical bytes before and after, and whether
// the sequential store still holds the object's bitfile).
int ExpireVersion(void*) {
  std::string node, pool;
  int32_t fsId = 0;
  uint64_t id = 0;
  {
    std::ifstream in("expire");
    in >> node >> fsId >> id >> pool;
  }
  std::remove("expire");
  int32_t nodeId = 0;
  tmTxnDesc* txn = nullptr;
  std::string before, after;
  uint64_t aggId = 0, length = 0;
  uint8_t order[BF_RTRV_ORDER_SIZE]{};
  int onDisk = 0;
  int rc = tmBegin(&txn);
  if (rc == 0) {
    rc = admGetNodeIdForNodeName(txn, node.c_str(), &nodeId);
    before = Occupancy(txn, nodeId, fsId, pool);
    if (rc == 0) rc = bfGetRtrvInfo(txn, 0, id, 0, &aggId, &length, order, &onDisk);
    tmAbort(txn);
  }
  if (rc != 0) {
    Tell("expired", std::to_string(1000 + rc));
    return 0;
  }
  int committed = 0;
  if ((rc = tmBegin(&txn)) == 0) {
    rc = ImDeleteObjectFast(&txn, id, 1, 1, nullptr, nullptr, 1, &committed);
    if (rc == 0) rc = tmEnd(txn);
    else if (rc != 37) tmAbort(txn);
  }
  int stored = -1;
  if (tmBegin(&txn) == 0) {
    after = Occupancy(txn, nodeId, fsId, pool);
    void* found = nullptr;
    int32_t poolId = 0;
    stored = AfQueryBitfile(txn, 0, aggId != 0 ? aggId : id, &found, &poolId) == 0 ? 1 : 0;
    if (found != nullptr) AfFreeBitfile(static_cast<afBitfile*>(found));
    tmAbort(txn);
  }
  Tell("expired", std::to_string(rc) + " " + before + " " + after + " " + std::to_string(stored));
  return 0;
}

TEST(RoadServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_ROAD_SERVER") == nullptr) GTEST_SKIP();
  std::thread([] {
    zoztest::WatchRequests(std::chrono::minutes(20), [] {
      struct stat st;
      if (gBusy == 0 && smInitializationIsComplete()) {
        int number = 0;
        if (stat("seed-fs", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(SeedFileSpace, nullptr, nullptr, &number, "SeedFileSpace");
        } else if (stat("ask-size", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(TellSize, nullptr, nullptr, &number, "TellSize");
        } else if (stat("damage", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(DamageCopy, nullptr, nullptr, &number, "DamageCopy");
        } else if (stat("copy", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(CopyToPool, nullptr, nullptr, &number, "CopyToPool");
        } else if (stat("expire", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(ExpireVersion, nullptr, nullptr, &number, "ExpireVersion");
        } else if (stat("generate-set", &st) == 0) {
          gBusy = 1;
          pkBeginNamedThread(GenerateSet, nullptr, nullptr, &number, "GenerateSet");
        }
      }
    });
  }).detach();
  zoztest::RunServerRole();
}

// ---------------------------------------------------------------------------
// The fixture: a server of the test's own in a directory that outlives its
// restarts
// ---------------------------------------------------------------------------

struct Obj {
  std::string ll;
  size_t size;
  bool enhanced, extended;
};

class RoadServer : public ::testing::Test {
 protected:
  void TearDown() override {
    zoztest::ExpectCleanHalt(server_.get(), [&] { return server_->output(); });
    server_.reset();
  }

  bool Start() {
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=RoadServerChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_ROAD_SERVER"] = "1";
    if (!trace_.empty()) config.extraOptions += "TRACE ENABLE NQR\nTRACE BEGIN " + trace_ + "\n";
    if (port_ != 0) config.port = port_;
    if (!server_->Start(config)) return false;
    port_ = server_->port();
    return true;
  }

  bool Type(const std::string& command, const std::string& expected, int timeoutMs = 60000) {
    return zoztest::TypeAndWait(*server_, command, expected, timeoutMs);
  }
  // The console's output of `command` from `start` up to the next prompt,
  // or "" when `start` did not come.
  std::string Answer(const std::string& command, const std::string& start) {
    size_t from = server_->process()->out().size();
    if (!server_->process()->writeInput(command + "\n") || !server_->process()->waitForOutput(start, 60000, from))
      return "";
    size_t at = server_->process()->out().find(start, from);
    server_->process()->waitForOutput("VEK:", 60000, at);
    const std::string& out = server_->process()->out();
    size_t end = out.find("VEK:", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // The records of a SELECT run over an administrative session (SQL is not
  // issued from the console), as text.
  std::string Sql(const std::string& select) {
    return admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW", select);
  }

  // Asks the child: writes `request` with `text`, reads the answer file.
  std::string Ask(const std::string& request, const std::string& text, const std::string& answer) {
    std::string dir = server_->dir();
    std::remove((dir + "/" + answer).c_str());
    zoztest::TellFile(dir + "/" + request, text + "\n");
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/" + answer);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
  }
  bool SeedFs(const std::string& node) {
    std::istringstream in(Ask("seed-fs", node, "fs-seeded"));
    return static_cast<bool>(in >> fsId_ >> mcId_ >> cgId_) && fsId_ > 0;
  }
  std::pair<int64_t, int> SizeOf(uint64_t id) {
    std::istringstream in(Ask("ask-size", std::to_string(id), "size-told"));
    int rc = -1;
    uint64_t size = 0;
    int header = -1;
    if (!(in >> rc >> size >> header) || rc != 0) return {-1, -1};
    return {static_cast<int64_t>(size), header};
  }

  std::unique_ptr<zoztest::NodeClient> Node(std::vector<int> caps = {}) {
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    o.caps = std::move(caps);
    return zoztest::SignedOnNode(server_->port(), o, [&] { return server_->output(); });
  }

  zoztest::BackInsFields Fields(const std::string& hl, const std::string& ll) const {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsId_);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = hl;
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  }

  // One transaction of `objects` under `hl`: the EndTxn answer's vote.
  int Backup(zoztest::NodeClient& node, const std::string& hl, const std::vector<Obj>& objects, uint8_t seed) {
    if (!node.BeginTxn()) return -1;
    for (const Obj& o : objects) {
      sent_[hl + o.ll] = zoztest::Pattern(o.size, seed++);
      if (!node.BackIns(Fields(hl, o.ll), sent_[hl + o.ll], o.enhanced, o.extended)) return -1;
    }
    auto answer = node.EndTxn(1, false, 300000);
    if (!answer) return -1;
    EXPECT_EQ(answer->reason, 0) << server_->Console(2000);
    return answer->vote;
  }

  // The ids of the active versions under `hl`, by low-level name.
  std::map<std::string, uint64_t> Ids(zoztest::NodeClient& node, const std::string& hl) {
    zoztest::EndTxnAnswer end;
    std::map<std::string, uint64_t> ids;
    for (const zoztest::Verb& v :
         node.Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fsId_), 1, hl, "\x18"), &end))
      ids[zoztest::TextAt(v, 13, 66)] =
          (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
    return ids;
  }

  // Every object of `objects` under `hl` is listed and reads back byte for
  // byte (an object without data answers status 5).
  void ExpectReadBack(zoztest::NodeClient& node, const std::string& hl, const std::vector<Obj>& objects) {
    std::map<std::string, uint64_t> ids = Ids(node, hl);
    ASSERT_EQ(ids.size(), objects.size()) << server_->output();
    for (const Obj& o : objects) {
      SCOPED_TRACE(hl + o.ll);
      ASSERT_EQ(ids.count(o.ll), 1u);
      EXPECT_EQ(SizeOf(ids[o.ll]).first, static_cast<int64_t>(o.size));
      zoztest::EndTxnAnswer end;
      std::vector<zoztest::RetrievedObject> got =
          node.Retrieve(zoztest::ObjRtrvVerb(11, {{ids[o.ll], 0, 0}}, false), &end, 300000);
      ASSERT_EQ(got.size(), 1u) << server_->output();
      EXPECT_EQ(end.vote, 1);
      EXPECT_EQ(got[0].ends, 1);
      if (o.size == 0) {
        EXPECT_EQ(got[0].status, 5);
        continue;
      }
      EXPECT_EQ(got[0].status, 0) << server_->output();
      EXPECT_FALSE(got[0].header.empty());
      EXPECT_TRUE(got[0].data == sent_[hl + o.ll]) << got[0].data.size() << " bytes back of " << o.size;
    }
  }

  // The storage the node's copy group goes to: a disk pool of one volume,
  // or a FILE pool of 1 MiB volumes; the console's commands for it.
  bool DefineStorage(bool file) {
    if (!Type("register admin sqladmin sqlpw", "BQX2068I") ||
        !Type("grant authority sqladmin classes=system", "BQX2076I"))
      return false;
    if (file) {
      if (!FilePool()) return false;
    } else {
      if (!Type("define stgpool backuppool disk", "BQX2200I") ||
          !zoztest::DefineDiskVolume(
              *server_, "define volume backuppool " + dir_.file("backup1.dsm") + " formatsize=24", 60000, 120000))
        return false;
    }
    return Type("register node NODE1 nodepw", "BQX2060I") && SeedFs("NODE1");
  }

  // A FILE pool of 1 MiB volumes becomes the backup destination.
  bool FilePool() {
    volumes_ = dir_.file("vols");
    std::filesystem::create_directory(volumes_);
    return Type("define devclass fileclass devtype=file directory=" + volumes_ + " maxcapacity=1M mountlimit=4",
                "BQX2203I") &&
           Type("define stgpool filepool fileclass maxscratch=20", "BQX2200I") &&
           Type("update copygroup standard standard standard standard type=backup destination=filepool",
                "BQX1532I") &&
           Type("activate policyset standard standard", "BQX1519I");
  }

  std::string volumes_;
  std::string trace_;  // the server's trace of no-query restores, when set
  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::ServerRole> server_;
  int port_ = 0;
  int fsId_ = -1, mcId_ = 0, cgId_ = 0;
  std::map<std::string, Bytes> sent_;
};

// Objects of 0, 1, 4 KiB, 1 MiB + 13 and 2.5 MiB bytes go into a FILE pool
// whose volumes hold 1 MiB each, so the larger ones span volumes; they read
// back, and again after HALT and a restart.
TEST_F(RoadServer, FileVolumesHoldObjectsAcrossVolumesOverARestart) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(true)) << server_->output();
  const std::string& volumes = volumes_;

  const std::vector<Obj> objects = {
      {"/empty", 0, false, false},           {"/one", 1, false, false},
      {"/four-k", 4096, true, false},        {"/mib", (1 << 20) + 13, false, true},
      {"/mib-e", (1 << 20) + 13, true, true}, {"/two-half", (5 << 20) / 2, true, true},
  };
  {
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/f", objects, 1), 1) << server_->output();
    ExpectReadBack(*node, "/f", objects);
    // A range of the object that spans volumes, across a volume's end,
    // comes as that slice of the client's bytes, without the header.
    uint64_t id = Ids(*node, "/f")["/two-half"];
    const size_t offset = (1 << 20) - 4000, length = 300000;
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got =
        node->Retrieve(zoztest::ObjRtrvVerb(11, {{id, offset, length}}, true), &end, 300000);
    ASSERT_EQ(got.size(), 1u) << server_->output();
    EXPECT_EQ(got[0].status, 0) << server_->output();
    EXPECT_TRUE(got[0].header.empty());
    const Bytes& whole = sent_["/f/two-half"];
    EXPECT_TRUE(got[0].data == Bytes(whole.begin() + offset, whole.begin() + offset + length))
        << got[0].data.size() << " bytes back";
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  // The pool's volumes: every scratch file of the class's directory is a
  // volume of the pool, one at least filled by an object that went on to
  // the next.
  std::string vols = Answer("query volume * stgpool=filepool", "Volume Name");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(volumes))
    if (entry.is_regular_file()) ++files;
  size_t listed = 0;
  for (size_t at = vols.find("FILEPOOL     FILECLASS"); at != std::string::npos;
       at = vols.find("FILEPOOL     FILECLASS", at + 1))
    ++listed;
  EXPECT_GE(files, 3u) << vols;
  EXPECT_EQ(listed, files) << vols;
  EXPECT_NE(vols.find("Full"), std::string::npos) << vols;
  // The detailed form carries each volume's sequential counters and dates:
  // each was mounted and written once, and read.
  std::string detailed = Answer("query volume * stgpool=filepool format=detailed", "Volume Name");
  EXPECT_EQ(zoztest::Occurrences(detailed, "Scratch Volume?: Yes"), static_cast<int>(files)) << detailed;
  EXPECT_EQ(zoztest::Occurrences(detailed, "Write Pass Number: 1"), static_cast<int>(files)) << detailed;
  EXPECT_EQ(detailed.find("Times Mounted: 0"), std::string::npos) << detailed;
  EXPECT_EQ(zoztest::Occurrences(detailed, "Date Last Written: \n"), 0) << detailed;

  zoztest::ProcResult halted = server_->Halt();
  ASSERT_EQ(halted.status, 0) << server_->output();
  ASSERT_TRUE(Start()) << server_->output();
  auto node = Node();
  ExpectReadBack(*node, "/f", objects);
  node->SignOff();
}

// A no-query restore of the node's file space, whose objects lie on a disk
// pool and on a FILE pool of 1 MiB volumes, in transactions of at most
// 1 MiB that the client commits: every object comes once, byte for byte
// (one without data with status 5), and the restore ends with reason 0.
TEST_F(RoadServer, ANoQueryRestoreSendsEveryObjectByteForByte) {
  trace_ = dir_.file("nqr.trc");
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(false)) << server_->output();
  const std::vector<Obj> objects = {
      {"/empty", 0, false, false},
      {"/one", 1, false, false},
      {"/four-k", 4096, true, false},
      {"/mib", (1 << 20) + 13, true, true},
  };
  {
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/d", objects, 1), 1) << server_->output();
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  ASSERT_TRUE(FilePool()) << server_->output();
  {
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/f", objects, 11), 1) << server_->output();
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  // Capability 15: the client takes the restore's object information.
  auto node = Node({15});
  std::map<std::string, uint64_t> ids = Ids(*node, "/d"), onFile = Ids(*node, "/f");
  ASSERT_EQ(ids.size(), objects.size()) << server_->output();
  ASSERT_EQ(onFile.size(), objects.size()) << server_->output();
  std::map<uint64_t, std::string> names;
  for (const auto& [ll, id] : ids) names[id] = "/d" + ll;
  for (const auto& [ll, id] : onFile) names[id] = "/f" + ll;

  zoztest::NqrFields n;
  n.fsId = static_cast<uint32_t>(fsId_);
  n.byteLimit = 1 << 20;
  n.timestamp = Bytes{0x07, 0xEA, 6, 7, 8, 9, 10};
  std::vector<zoztest::Verb> verbs = node->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, 300000);
  ASSERT_FALSE(verbs.empty()) << server_->output();
  std::string codes;
  for (const zoztest::Verb& v : verbs) codes += std::to_string(v.code()) + " ";
  ASSERT_EQ(verbs.back().code(), 85u) << codes << server_->output();
  EXPECT_EQ(verbs.back().bytes[4], 0) << codes << server_->output();
  // The data verbs of an object come before its EndObjData, which names it.
  std::map<std::string, Bytes> restored;
  std::map<std::string, int> status;
  Bytes current;
  int begun = 0, ended = 0;
  for (const zoztest::Verb& v : verbs) {
    const Bytes& b = v.bytes;
    if (v.code() == 18) ++begun;
    if (v.code() == 19) ++ended;
    if (v.code() == 7 || v.code() == 0x100) {
      Bytes body = v.body();
      current.insert(current.end(), body.begin(), body.end());
    }
    if (v.code() == 81 && b.size() >= 13) {
      uint64_t id = (static_cast<uint64_t>(zoztest::FourAt(b, 4)) << 32) | zoztest::FourAt(b, 8);
      ASSERT_EQ(names.count(id), 1u) << id << " in " << codes;
      EXPECT_EQ(restored.count(names[id]), 0u) << names[id] << " came twice";
      restored[names[id]] = current;
      status[names[id]] = b[12];
      current.clear();
    }
  }
  // Two objects above the byte limit: at least two transactions.
  EXPECT_GE(begun, 2) << codes;
  EXPECT_EQ(begun, ended) << codes;
  ASSERT_EQ(restored.size(), 2 * objects.size()) << codes << server_->output();
  for (const std::string hl : {"/d", "/f"})
    for (const Obj& o : objects) {
      SCOPED_TRACE(hl + o.ll);
      ASSERT_EQ(restored.count(hl + o.ll), 1u);
      EXPECT_EQ(status[hl + o.ll], o.size == 0 ? 5 : 0);
      const Bytes& got = restored[hl + o.ll];
      EXPECT_TRUE(got == sent_[hl + o.ll]) << got.size() << " bytes back of " << o.size;
    }
  // Each object's stored header was taken with its own data: none is
  // reported as left over from the object before it.
  std::string trace = dir_.read("nqr.trc");
  EXPECT_NE(trace.find("smSendEndTxn"), std::string::npos) << "the restore was traced";
  EXPECT_EQ(trace.find("pending object header size"), std::string::npos) << trace;
  // The finished restore is not offered for restart.
  zoztest::EndTxnAnswer end;
  EXPECT_TRUE(node->Query(zoztest::RestoreQryVerb(""), &end).empty()) << server_->output();
  EXPECT_EQ(end.reason, 2);
  // A restore that matches nothing sends nothing and answers 2.
  zoztest::NqrFields none = n;
  none.hl = "/nothing";
  none.timestamp = Bytes{0x07, 0xEA, 6, 7, 8, 9, 11};
  verbs = node->Restore(zoztest::NoQueryRestoreVerb(none), 1, 1, 300000);
  ASSERT_FALSE(verbs.empty()) << server_->output();
  EXPECT_EQ(verbs.back().code(), 85u);
  EXPECT_EQ(verbs.back().bytes[4], 2) << server_->output();
  for (const zoztest::Verb& v : verbs) EXPECT_NE(v.code(), 81u);
  EXPECT_TRUE(node->Ping());
  node->SignOff();
}

// A no-query restore held part way (the client leaves the end of its first
// transaction unanswered): the node's other session finds it with
// RestoreQry, under the number of the session that runs it and with its
// timestamp, and cancels it with CancelRestore. The running session ends
// without sending the rest, nothing is left to restart, and a new restore
// of the same objects sends every one of them.
TEST_F(RoadServer, ARunningNoQueryRestoreIsListedAndCancelled) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(true)) << server_->output();
  const std::vector<Obj> objects = {
      {"/a", 300000, true, true}, {"/b", 300001, true, true}, {"/c", 300002, true, true}};
  {
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/h", objects, 21), 1) << server_->output();
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  zoztest::NqrFields n;
  n.fsId = static_cast<uint32_t>(fsId_);
  n.hl = "/h";
  n.byteLimit = 1;  // a transaction for every object
  n.timestamp = Bytes{0x07, 0xEA, 6, 7, 8, 9, 20};
  auto held = Node({15});
  ASSERT_TRUE(held->Send(zoztest::NoQueryRestoreVerb(n)));
  int ends = 0;
  for (bool first = false; !first;) {
    std::optional<zoztest::Verb> v = held->Receive(300000);
    ASSERT_TRUE(v.has_value()) << server_->output();
    ASSERT_NE(v->code(), 85u) << server_->output();
    if (v->code() == 87) {
      ASSERT_TRUE(held->Send(zoztest::ShortVerb(88, Bytes{1})));
    }
    ends += v->code() == 81;
    first = v->code() == 19;
  }
  EXPECT_EQ(ends, 1);

  auto other = Node({15});
  zoztest::EndTxnAnswer end;
  std::vector<zoztest::Verb> rows = other->Query(zoztest::RestoreQryVerb(""), &end);
  ASSERT_EQ(rows.size(), 1u) << server_->output();
  // The restore's own timestamp (the server's second when it began).
  const Bytes ts(rows[0].bytes.begin() + 17, rows[0].bytes.begin() + 24);
  const int32_t number = static_cast<int32_t>(zoztest::FourAt(rows[0].bytes, 53));
  EXPECT_GT(number, 0) << "the number of the session that runs it";
  // A wrong timestamp cancels nothing; the right one cancels it.
  Bytes wrong = ts;
  wrong[6] ^= 1;
  other->Query(zoztest::CancelRestoreVerb(static_cast<uint32_t>(number), wrong), &end);
  EXPECT_EQ(end.reason, 2);
  size_t from = server_->process()->out().size();
  other->Query(zoztest::CancelRestoreVerb(static_cast<uint32_t>(number), ts), &end);
  EXPECT_EQ(end.vote, 1) << server_->output();
  EXPECT_EQ(end.reason, 0) << server_->output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX0493I", 30000, from)) << server_->output();
  // The held session, answered now, sends nothing more of the restore.
  held->Send(zoztest::ShortVerb(84, Bytes{1, 0}));
  for (std::optional<zoztest::Verb> v = held->Receive(300000); v.has_value() && v->code() != 85;
       v = held->Receive(300000)) {
    ends += v->code() == 81;
    if (v->code() == 19) held->Send(zoztest::ShortVerb(84, Bytes{1, 0}));
    if (v->code() == 87) held->Send(zoztest::ShortVerb(88, Bytes{1}));
  }
  EXPECT_LT(ends, static_cast<int>(objects.size())) << server_->output();
  EXPECT_TRUE(other->Query(zoztest::RestoreQryVerb(""), &end).empty()) << server_->output();
  EXPECT_EQ(end.reason, 2);

  // A new restore of the same objects sends every one.
  n.byteLimit = 1 << 20;
  n.timestamp = Bytes{0x07, 0xEA, 6, 7, 8, 9, 21};
  std::vector<zoztest::Verb> verbs = other->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, 300000);
  ASSERT_FALSE(verbs.empty()) << server_->output();
  EXPECT_EQ(verbs.back().code(), 85u);
  EXPECT_EQ(verbs.back().bytes[4], 0) << server_->output();
  EXPECT_EQ(std::count_if(verbs.begin(), verbs.end(), [](const zoztest::Verb& v) { return v.code() == 81; }),
            static_cast<long>(objects.size()));
  other->SignOff();
}

// The server killed with SIGKILL inside a backup transaction, after some
// of its data: after the restart the earlier transaction's objects read
// back byte for byte, the interrupted one left no backup row, and the
// volumes show the same occupancy as before it (and a FILE pool's
// directory holds no file that is not one of its volumes); a store after
// the restart reads back too.
class RoadServerCrash : public RoadServer, public ::testing::WithParamInterface<bool> {};

TEST_P(RoadServerCrash, AKillInsideABackupTransactionKeepsTheCommittedAndLeavesNothingOfTheRest) {
  const bool file = GetParam();
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(file)) << server_->output();
  const std::vector<Obj> committed = {
      {"/empty", 0, false, false},
      {"/four-k", 4096, true, false},
      {"/mib", (1 << 20) + 13, false, true},
      {"/two-half", (5 << 20) / 2, true, true},
  };
  {
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/a", committed, 1), 1) << server_->output();
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  std::string before = Answer("query volume", "Volume Name");
  ASSERT_FALSE(before.empty()) << server_->output();

  // The interrupted transaction: a whole object of 3 MiB and the first
  // MiB of a second, then the kill once the server has taken them in.
  auto node = Node();
  ASSERT_TRUE(node->BeginTxn());
  Bytes big = zoztest::Pattern(3 << 20, 21), half = zoztest::Pattern(2 << 20, 22);
  ASSERT_TRUE(node->BackIns(Fields("/b", "/whole"), big, true, true));
  zoztest::BackInsFields partly = Fields("/b", "/partly");
  partly.size = half.size();
  ASSERT_TRUE(node->BackIns(partly, half, false, false, true, 1 << 20));
  const uint64_t taken = (3u << 20) + (1u << 20) - 65536;
  uint64_t received = 0;
  for (int i = 0; i < 1200 && received < taken; ++i) {
    std::string rows = Sql("select bytes_received from sessions where client_name='NODE1'");
    received = std::strtoull(rows.c_str(), nullptr, 10);
    if (received < taken) server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  ASSERT_GE(received, taken) << server_->output();
  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  node.reset();

  ASSERT_TRUE(Start()) << server_->output();
  node = Node();
  ExpectReadBack(*node, "/a", committed);
  EXPECT_TRUE(Ids(*node, "/b").empty()) << server_->output();
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
  std::string after = Answer("query volume", "Volume Name");
  EXPECT_EQ(after, before);
  if (file) {
    // Every file of the class's directory is a volume the server lists.
    std::vector<std::string> unlisted;
    for (const auto& entry : std::filesystem::directory_iterator(volumes_)) {
      std::string name = entry.path().filename().string();
      if (after.find(name.substr(0, name.size() > 4 ? name.size() - 4 : 0)) == std::string::npos) unlisted.push_back(name);
    }
    EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " files are no volume, the first " << unlisted[0] << "\n"
                                  << after;
  }

  // A store after the restart goes on where the committed data end.
  {
    auto again = Node();
    const std::vector<Obj> more = {{"/after", (1 << 20) + 7, true, true}};
    ASSERT_EQ(Backup(*again, "/c", more, 40), 1) << server_->output();
    ExpectReadBack(*again, "/a", committed);
    ExpectReadBack(*again, "/c", more);
    again->SignOff();
    EXPECT_TRUE(again->WaitClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(DiskAndFile, RoadServerCrash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("FilePool") : std::string("DiskPool");
                         });

}  // namespace

namespace {

// A backup set generated in the server role over objects backed up into a
// FILE pool: objects without data, of one byte under and over a data verb's
// 32,717 bytes, with and without the client's header, one spanning
// volumes, and one whose copy is damaged (reported and passed over); the
// volume history lists the set's volumes; the client restores the set
// through its session and gets every other object back byte for byte, and
// reads the set's file spaces. One object lies in a pool of its own whose
// volume is unavailable: it is read from its copy in a copy pool, so it is
// written in the residual pass, after every other object. Another on that
// volume has no copy: it is left out, named, and counted as failed.
TEST_F(RoadServer, ABackupSetOfStoredObjectsIsRestoredByteForByte) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(true)) << server_->output();
  ASSERT_TRUE(Type("define stgpool copypool fileclass pooltype=copy maxscratch=20", "BQX2200I")) << server_->output();
  ASSERT_TRUE(Type("define stgpool otherpool fileclass maxscratch=20", "BQX2200I")) << server_->output();
  const std::vector<Obj> objects = {
      {"/empty", 0, false, false},        {"/edge", 32717, false, false},     {"/edge-plus", 32718, true, false},
      {"/edge-e", 32717, true, true},      {"/small", 100, false, true},       {"/span", (3 << 20) / 2, true, true},
  };
  {
    // The session gives its volumes back when it ends.
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/b", objects, 7), 1) << server_->output();
    // An object of its own, whose copy is then marked damaged: the set
    // passes over it.
    ASSERT_EQ(Backup(*node, "/d", {{"/damaged", 5000, false, false}}, 40), 1) << server_->output();
    uint64_t damaged = Ids(*node, "/d")["/damaged"];
    ASSERT_NE(damaged, 0u);
    ASSERT_EQ(Ask("damage", std::to_string(damaged) + " FILEPOOL", "damaged"), "0") << server_->output();
    node->SignOff();
    ASSERT_TRUE(node->WaitClosed());
  }
  // The object read from its copy: backed up into OTHERPOOL (its name
  // comes first in the file space), copied into COPYPOOL, and its primary
  // volume made unavailable.
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=otherpool",
                   "BQX1532I"));
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I"));
  uint64_t copied = 0;
  {
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/a", {{"/copied", 70000, true, true}}, 50), 1) << server_->output();
    copied = Ids(*node, "/a")["/copied"];
    ASSERT_NE(copied, 0u);
    // And one in the same pool without a copy: no copy of it can be read.
    ASSERT_EQ(Backup(*node, "/l", {{"/lost", 3000, false, false}}, 51), 1) << server_->output();
    node->SignOff();
    ASSERT_TRUE(node->WaitClosed());
  }
  ASSERT_EQ(Ask("copy", std::to_string(copied) + " COPYPOOL", "copied"), "0") << server_->output();
  ASSERT_TRUE(Type("update volume * access=unavailable wherestgpool=otherpool", "BQX2207I")) << server_->output();
  // The console's next command starts once the update has committed.
  ASSERT_TRUE(Type("query volume * stgpool=otherpool format=detailed", "Unavailable")) << server_->output();
  size_t generation = server_->process()->out().size();
  ASSERT_EQ(Ask("generate-set", "NODE1 SET1 FILECLASS", "set-generated"), "0") << server_->output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX3529", 30000, generation)) << server_->output();
  // The object without a readable copy is named, and the generation does
  // not say it completed successfully.
  EXPECT_TRUE(server_->process()->waitForOutput("BQX3530", 30000, generation)) << server_->output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX3502", 30000, generation)) << server_->output();
  {
    const std::string out = server_->process()->out().substr(generation);
    const size_t at = out.find("BQX3530");
    ASSERT_NE(at, std::string::npos);
    // The console wraps long lines: the message runs to the next one.
    EXPECT_NE(out.substr(at, out.find("BQX", at + 7) - at).find("/lost"), std::string::npos) << out;
    EXPECT_NE(out.find("1 objects failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("BQX3501"), std::string::npos) << out;
  }
  auto node = Node();

  zoztest::ObjSetRestoreFields fields;
  fields.setNode = "NODE1";
  fields.setName = "SET1";
  fields.node = "NODE1";
  fields.owner = "\x18";
  std::vector<zoztest::Verb> verbs =
      node->Restore(zoztest::ObjectNoQueryRestoreVerb(fields), 1, 1, 300000, 5888);
  ASSERT_FALSE(verbs.empty()) << server_->output();
  std::string codes;
  for (const zoztest::Verb& v : verbs) codes += std::to_string(v.code()) + ":" + std::to_string(v.bytes.size()) + " ";
  // The set's header first, the end last with reason 0; between them each
  // object's verb (extended, its length in its header), its data verbs and
  // its end, the objects with data inside transactions the client commits.
  ASSERT_EQ(verbs.front().code(), 0x1100u) << codes;
  ASSERT_EQ(verbs.back().code(), 5888u) << codes;
  ASSERT_GE(verbs.back().bytes.size(), 13u);
  EXPECT_EQ(verbs.back().bytes[12], 0) << codes;
  std::map<std::string, Bytes> restored;
  std::vector<std::string> written;  // in the set's order
  std::string current;
  int begun = 0, ended = 0;
  for (size_t i = 1; i + 1 < verbs.size(); ++i) {
    const zoztest::Verb& v = verbs[i];
    switch (v.code()) {
      case 0x1000:
        ASSERT_GE(v.bytes.size(), 149u);
        EXPECT_EQ(v.bytes[2], 8);
        EXPECT_EQ(v.bytes[3], 0xA5);
        EXPECT_EQ(zoztest::FourAt(v.bytes, 8), v.bytes.size());
        current = zoztest::TextAt(v, 40, 149);
        EXPECT_EQ(restored.count(current), 0u) << current << " came twice";
        restored[current];
        written.push_back(current);
        break;
      case 7: {
        ASSERT_FALSE(current.empty()) << codes;
        Bytes body = v.body();
        restored[current].insert(restored[current].end(), body.begin(), body.end());
        break;
      }
      case 0x300: current.clear(); break;
      case 18: ++begun; break;
      case 19: ++ended; break;
      default: ADD_FAILURE() << "verb " << v.code() << " in " << codes;
    }
  }
  EXPECT_GE(begun, 1) << codes;
  EXPECT_EQ(begun, ended) << codes;
  // Every object comes back byte for byte (the set holds no client header:
  // the writer leaves it out).
  ASSERT_EQ(restored.size(), objects.size() + 1) << codes;
  for (const Obj& o : objects) {
    SCOPED_TRACE(o.ll);
    ASSERT_EQ(restored.count(o.ll), 1u) << codes;
    const Bytes& got = restored[o.ll];
    EXPECT_TRUE(got == sent_["/b" + o.ll]) << got.size() << " bytes back of " << o.size;
  }
  // The copy-pool copy came last, in the residual pass, whole.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), "/copied") << codes;
  EXPECT_TRUE(restored["/copied"] == sent_["/a/copied"]) << restored["/copied"].size() << " bytes back";
  // The set's file spaces, read from its volumes in the sender's other
  // mode: the one file space of the generation.
  zoztest::EndTxnAnswer end;
  std::vector<zoztest::Verb> spaces = node->Query(zoztest::FSObjectSetQryVerb("NODE1", "\x18", "SET1"), &end);
  ASSERT_EQ(spaces.size(), 1u) << server_->output();
  const Bytes& answer = spaces[0].bytes;
  EXPECT_NE(std::search(answer.begin(), answer.end(), std::begin("/fs"), std::end("/fs") - 1), answer.end());
  node->SignOff();
}

// Expiration's deletion of a version marked for expiration (the client
// deleted it) that holds stored data alone: the inventory's rows go, the
// bitfile and its segments go from the sequential store, and the pool's
// occupancy for the file space loses the file and its bytes; the other
// version stays and reads back.
// A copy in a copy pool is copied on into a second primary pool: with the
// volumes of the first primary pool and of the copy pool unavailable, the
// object comes back from the second, byte for byte.
TEST_F(RoadServer, ACopyPoolCopyIsCopiedOnIntoASecondPrimaryPool) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(true)) << server_->output();
  ASSERT_TRUE(Type("define stgpool copypool fileclass pooltype=copy maxscratch=20", "BQX2200I")) << server_->output();
  ASSERT_TRUE(Type("define stgpool secondpool fileclass maxscratch=20", "BQX2200I")) << server_->output();
  const std::vector<Obj> objects = {{"/moved", 150000, true, true}};
  uint64_t id = 0;
  {
    // The session gives its volumes back when it ends.
    auto node = Node();
    ASSERT_EQ(Backup(*node, "/m", objects, 70), 1) << server_->output();
    id = Ids(*node, "/m")["/moved"];
    ASSERT_NE(id, 0u);
    node->SignOff();
    ASSERT_TRUE(node->WaitClosed());
  }
  ASSERT_EQ(Ask("copy", std::to_string(id) + " COPYPOOL", "copied"), "0") << server_->output();
  ASSERT_EQ(Ask("copy", std::to_string(id) + " SECONDPOOL COPYPOOL", "copied"), "0") << server_->output();
  for (const char* pool : {"filepool", "copypool"}) {
    ASSERT_TRUE(Type(std::string("update volume * access=unavailable wherestgpool=") + pool, "BQX2207I"))
        << server_->output();
    // The console's next command starts once the update has committed.
    ASSERT_TRUE(Type(std::string("query volume * stgpool=") + pool + " format=detailed", "Unavailable"))
        << server_->output();
  }
  auto node = Node();
  ExpectReadBack(*node, "/m", objects);
  node->SignOff();
}

TEST_F(RoadServer, AnExpiredVersionLosesItsRowsItsSegmentsAndItsOccupancy) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage(true)) << server_->output();
  auto node = Node();
  const std::vector<Obj> kept = {{"/kept", 4096, true, false}};
  ASSERT_EQ(Backup(*node, "/e", kept, 60), 1) << server_->output();
  ASSERT_EQ(Backup(*node, "/e", {{"/gone", 300000, true, true}}, 61), 1) << server_->output();
  const uint64_t gone = Ids(*node, "/e")["/gone"];
  ASSERT_NE(gone, 0u);
  ASSERT_EQ(SizeOf(gone).first, 300000);
  // The client deletes it: deactivated and marked for expiration.
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->Send(zoztest::BackDelVerb(static_cast<uint32_t>(fsId_), 1, "/e", "/gone",
                                              static_cast<uint32_t>(cgId_))));
  auto deleted = node->EndTxn(1);
  ASSERT_TRUE(deleted.has_value());
  ASSERT_EQ(deleted->vote, 1) << server_->output();
  auto listed = [&](uint8_t state) {
    zoztest::EndTxnAnswer end;
    int n = 0;
    for (const zoztest::Verb& v :
         node->Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fsId_), 1, "/e", "\x18", state), &end))
      n += zoztest::TextAt(v, 13, 66) == "/gone" ? 1 : 0;
    return n;
  };
  EXPECT_EQ(listed(1), 0) << "still active";
  EXPECT_EQ(listed(2), 1) << "the inactive version";

  std::istringstream in(Ask("expire", "NODE1 " + std::to_string(fsId_) + " " + std::to_string(gone) + " FILEPOOL",
                            "expired"));
  int rc = -1, stored = -1;
  int64_t filesBefore = -1, bytesBefore = -1, filesAfter = -1, bytesAfter = -1;
  ASSERT_TRUE(in >> rc >> filesBefore >> bytesBefore >> filesAfter >> bytesAfter >> stored) << server_->output();
  EXPECT_EQ(rc, 0) << server_->output();
  EXPECT_EQ(stored, 0) << "the bitfile is still stored";
  EXPECT_EQ(filesBefore, 2);
  EXPECT_EQ(filesAfter, 1);
  EXPECT_GE(bytesBefore - bytesAfter, 300000 - 1024) << bytesBefore << " " << bytesAfter;
  EXPECT_EQ(SizeOf(gone).first, -1) << "the inventory still holds the version";
  EXPECT_EQ(listed(0), 0);
  ExpectReadBack(*node, "/e", kept);
  node->SignOff();
}

}  // namespace
