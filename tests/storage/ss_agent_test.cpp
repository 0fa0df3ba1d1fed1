// Storage services in the storage agent: this process is the agent, its
// database server is this test program started again in the server role on
// loopback. Classes and pools come from the server's tables, a sequential
// pool is refreshed from the server at every look-up by id (once a
// transaction for a transaction's store, retrieve or deallocation), and volume ids
// come from the server, distinct across a restart of both. A reply that
// grants no id, which the server never sends, is played by a scripted peer.
#include <atomic>
#include <set>
#include <string>

#include "contract/verb.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb_int.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/txn_support.h"

namespace {

using namespace sstest;

TEST(StorageDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  agentinv::ServeAsDatabaseServer();
}

class SsAgent : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "StorageDbServerChild.DISABLED_Serve"; }
  void SetUp() override {
    agentinv::AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    pkSetServerRole(0);
    ss::Term();
    InstallNeighboursDouble();
  }
  void TearDown() override {
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    agentinv::AgentFixture::TearDown();
  }
  static void InTxn(const std::function<void(tmTxnDesc*)>& body) { zoztest::InTxn(body); }
  // A FILE pool in the server's catalogue, loaded by the server at its
  // restart, and the agent's storage services started on it: the pool's
  // descriptor as the server's answer refreshed it.
  void StartOnTheServersPool(ssPoolDesc** pool) {
    InTxn([](tmTxnDesc* t) {
      ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
      ASSERT_EQ(SeedPool(t, Pool("SEQPOOL", 1, SS_STRATEGY_SEQ, 1)), 0);
    });
    if (HasFatalFailure()) return;
    Restart();
    ASSERT_EQ(ssInit(0), 0) << Console();
    *pool = SsFindPool(1);
    ASSERT_NE(*pool, nullptr) << "the server answers for its pool" << Console();
  }
};

TEST_F(SsAgent, ClassesAndPoolsComeFromTheDatabaseServer) {
  InTxn([](tmTxnDesc* t) {
    ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
    ASSERT_EQ(SeedPool(t, Pool("SEQPOOL", 1, SS_STRATEGY_SEQ, 1)), 0);
  });
  ASSERT_EQ(ssInit(0), 0) << Console();
  EXPECT_EQ(SsInitializationIsComplete(), 1);
  EXPECT_EQ(Log().classes, (std::vector<std::string>{"1:FILECLASS:1=" + DevTypeValue(DEVTYPE_FILE) + ";"}));
  EXPECT_EQ(Log().seqPools, (std::vector<std::string>{"SEQPOOL"}));
  ssPoolDesc* p = SsFindPoolByName("SEQPOOL");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->className, "FILECLASS");
  EXPECT_EQ(SsAnchor()->HwmVolId, 2);
  // The server does not know the pool's current attributes: a look-up by id
  // finds nothing, and the pool cannot be opened.
  EXPECT_EQ(SsFindPool(1), nullptr);
  EXPECT_EQ(SsFindPoolByName("SEQPOOL"), p) << "its descriptor stays in its slot";
  InTxn([](tmTxnDesc* t) {
    int32_t strategy = 0;
    EXPECT_EQ(ssOpenPoolById(t, 1, &strategy), SS_POOL_NOT_FOUND);
  });
}

TEST_F(SsAgent, PoolInformationAndCountersAreTheServersOwn) {
  // The server loads the pool it now has in its catalogue.
  ssPoolDesc* p = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartOnTheServersPool(&p));
  EXPECT_EQ(p->classId, 1);
  // The agent reports counter changes (action 1 adds an empty volume, 5
  // takes one away); the answers are the server's counters.
  for (uint32_t action : {1u, 1u, 0u, 5u}) ASSERT_EQ(smUpdateStgPoolInfo(1, action), 0);
  int32_t f[7] = {};
  uint16_t access = 9, format = 9;
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    ASSERT_EQ(smGetStgPoolInfo(nullptr, 1, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &access, &format), 0);
    seen = f[2] == 1 && f[3] == 1;
    if (!seen) pkDelayThread(50);
  }
  EXPECT_TRUE(seen) << "defined " << f[2] << ", empty " << f[3];
  EXPECT_EQ(f[6], 1);
  EXPECT_EQ(access, 0);
  EXPECT_EQ(smGetStgPoolInfo(nullptr, 99, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &access, &format), 321);
}

// A store's look-ups of its pool in one transaction ask the database server
// once (the refresh begins no transaction of its own: the server answers
// whatever the request names); the next transaction asks again and takes
// what the server has then.
std::atomic<int> g_begins{0};
SmTmClientVector g_realTm{};
int CountingBegin(tmidx* index) {
  ++g_begins;
  return (g_realTm.tmBegin)(index);  // the slot, not the macro
}

TEST_F(SsAgent, APoolIsRefreshedOnceATransactionAndTheNextTakesTheServersAttributes) {
  ssPoolDesc* p = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartOnTheServersPool(&p));
  const int32_t serverClass = p->classId;
  g_realTm = smSetTmClientVector(nullptr);
  SmTmClientVector counting = g_realTm;
  counting.tmBegin = CountingBegin;
  smSetTmClientVector(&counting);
  ssVars* v = SsAnchor();
  for (int txn = 0; txn < 2; ++txn) {
    SCOPED_TRACE("transaction " + std::to_string(txn + 1));
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    ssTxnDesc* d = SsParticipate(t);
    ASSERT_NE(d, nullptr);
    int before = g_begins.load();
    pkAcquireMutex(&v->mutex);
    ssPoolDesc* first = SsFindPoolOfTxn(d, 1);
    int32_t classSeen = first != nullptr ? first->classId : -1;
    // What the descriptor says in between (as a change made at the server
    // after the refresh would leave it) stays for the rest of the
    // transaction.
    if (first != nullptr) first->classId = 99;
    ssPoolDesc* second = SsFindPoolOfTxn(d, 1);
    ssPoolDesc* third = SsFindPoolOfTxn(d, 1);
    pkReleaseMutex(&v->mutex);
    EXPECT_EQ(first, p);
    EXPECT_EQ(classSeen, serverClass) << "the first look-up takes the server's attributes";
    EXPECT_EQ(second, p);
    EXPECT_EQ(third, p);
    EXPECT_EQ(p->classId, 99) << "later look-ups of the transaction ask nothing";
    EXPECT_EQ(g_begins.load() - before, 0) << "the refresh begins no transaction";
    EXPECT_EQ(tmEnd(t), 0);
  }
  smSetTmClientVector(&g_realTm);
  // A look-up outside a transaction refreshes every time.
  ASSERT_EQ(SsFindPool(1), p);
  EXPECT_EQ(p->classId, serverClass);
}

// A FILE class and its sequential pool without the pool's SS.Pool.Ids
// row, and a pool-contents row of a volume no pool holds: what both audits
// find and repair.
void SeedDamagedCatalogue(tmTxnDesc* t) {
  ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
  ASSERT_EQ(SeedPool(t, Pool("SEQPOOL", 1, SS_STRATEGY_SEQ, 1)), 0);  // without its SS.Pool.Ids row
  TableHandle* h = nullptr;
  ASSERT_EQ(tbOpen(t, kSsPoolContents, &h), 0);
  ColumnVector orphan[2] = {tbInt32Column(77), tbInt32Column(5)};
  ASSERT_EQ(tbInsert(h, orphan), 0);
}

// The AUDITDB mode's storage audit in the agent: every row it reads and
// repairs is the database server's.
TEST_F(SsAgent, TheAgentsAuditReportsAndRepairsTheServersRows) {
  InTxn(SeedDamagedCatalogue);
  auto audit = [&](int fix) {
    AuditControl control{};
    control.fix = fix;
    control.detail = 1;
    Console();  // what came before
    int rc = ssAuditDB("AUDITDB", &control);
    std::string text = Console();
    EXPECT_EQ(rc, 0) << text;
    EXPECT_GE(control.recordsProcessed.load(), 4u);
    return text;
  };
  std::string report = audit(0);
  for (const char* n : {"BQX4233W", "BQX4250W", "BQX4254W"}) EXPECT_NE(report.find(n), std::string::npos) << n << report;
  EXPECT_EQ(report.find("BQX4234W"), std::string::npos) << report;
  std::string fixed = audit(1);
  for (const char* n : {"BQX4234W", "BQX4251W", "BQX4255W"}) EXPECT_NE(fixed.find(n), std::string::npos) << n << fixed;
  std::string again = audit(0);
  for (const char* n : {"BQX4233W", "BQX4250W", "BQX4254W"}) EXPECT_EQ(again.find(n), std::string::npos) << n << again;
}

// The AUDITDB mode of the built program on the server's own database, once
// the server has halted: a catalogue damaged row by row is reported without
// FIX, repaired with it, and clean afterwards.
TEST_F(SsAgent, TheProgramsAuditdbModeReportsAndRepairsTheStorageTables) {
  InTxn(SeedDamagedCatalogue);
  if (HasFatalFailure()) return;
  imTerm();
  smHaltTbSessPool();
  ASSERT_EQ(server_->Halt().status, 0) << server_->output();

  zoztest::ProcOptions options;
  options.program = ZOZ_PROGRAM_PATH;  // the built program, not this test program
  options.dir = dir_.path();
  options.setEnv["ZOZUZAR_DIR"] = dir_.path();
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = 120000;
  auto audit = [&](const char* fix) {
    zoztest::ProcResult r =
        zoztest::RunProgram({"-serverrole", "auditdb", "storage", "detail=yes", fix}, options);
    EXPECT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_NE(r.out.find("BQX4140I"), std::string::npos) << r.out << r.err;
    return r.out;
  };
  std::string report = audit("fix=no");
  for (const char* n : {"BQX4233W", "BQX4250W", "BQX4254W"}) EXPECT_NE(report.find(n), std::string::npos) << n << report;
  EXPECT_EQ(report.find("BQX4234W"), std::string::npos) << report;
  std::string fixed = audit("fix=yes");
  for (const char* n : {"BQX4234W", "BQX4251W", "BQX4255W"}) EXPECT_NE(fixed.find(n), std::string::npos) << n << fixed;
  std::string again = audit("fix=no");
  for (const char* n : {"BQX4233W", "BQX4250W", "BQX4254W"}) EXPECT_EQ(again.find(n), std::string::npos) << n << again;
  // The server starts on the repaired database.
  server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
  ASSERT_TRUE(server_->Start(config_)) << server_->output();
}

TEST_F(SsAgent, VolumeIdsComeFromTheServerAndStayDistinctAcrossARestartOfBoth) {
  ASSERT_EQ(ssInit(0), 0) << Console();
  std::set<uint32_t> seen;
  uint32_t last = 0;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint32_t id = 0;
      ASSERT_EQ(SsAssignVolId(&id), 0) << Console();
      EXPECT_GT(id, last);
      EXPECT_TRUE(seen.insert(id).second);
      last = id;
    }
  };
  take(3);
  EXPECT_EQ(*seen.begin(), 2u) << "the first id of a new catalogue";
  // Both restart: the server killed and started again on its database, the
  // agent's storage services started anew.
  Restart();
  ss::Term();
  ASSERT_EQ(ssInit(0), 0) << Console();
  take(3);
}

// ---------------------------------------------------------------------------
// A database server that grants no id
// ---------------------------------------------------------------------------

using namespace outboundtest;

class SsAgentIds : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    pkSetServerRole(0);
    UseRealClient("PEER1");
    Define("PEER1", peer_.port());
    peer_.peer().SetAnswer(VERB_BeginTxn, [](const Verb&) {
      tb::BeginTxnRespFields f{};
      f.index.word0 = 11;
      return std::vector<Bytes>{Build([&](unsigned char* o, int n) { return tb::BuildBeginTxnResp(f, o, n); })};
    });
    peer_.peer().SetAnswer(VERB_TmEnd, [](const Verb&) {
      tb::EndTxnFields f{1, 0};
      return std::vector<Bytes>{Build([&](unsigned char* o, int n) { return tb::BuildEndTxn(f, o, n); })};
    });
  }
  void Answer(int32_t code, uint32_t count) {
    peer_.peer().SetAnswer(VERB_AssignIDRequest, [code, count](const Verb&) {
      std::vector<HiLo64> ids(count, HiLo64{77, 0});
      tb::AssignIdRespFields f{};
      f.returnCode = code;
      f.keyType = 1;
      f.count = count;
      return std::vector<Bytes>{
          Build([&](unsigned char* o, int n) { return tb::BuildAssignIdResp(f, ids.data(), o, n); })};
    });
  }
  OtherServer peer_;
};

TEST_F(SsAgentIds, AReplyGrantingNoIdIsAFailureAndAServerCodeIsPassedOn) {
  struct Case {
    int32_t code;
    uint32_t count;
    int rc;
    uint32_t id;
  };
  for (Case c : {Case{0, 1, 0, 77}, Case{0, 0, SS_INTERNAL, 0}, Case{5, 0, 5, 0}}) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.count));
    Answer(c.code, c.count);
    uint32_t id = 0;
    std::string text;
    int rc = -1;
    size_t mark = Console().size();
    rc = SsAssignVolId(&id);
    text = Console().substr(mark);
    EXPECT_EQ(rc, c.rc) << text;
    EXPECT_EQ(id, c.id);
    if (c.rc == SS_INTERNAL) {
      EXPECT_NE(text.find("granted no volume id"), std::string::npos) << text;
    }
  }
}

}  // namespace
