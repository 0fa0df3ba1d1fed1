// Object ids in the storage agent: this process is the agent, its database
// server is this test program started again in the server role on loopback.
// The agent's ids come 32 at a time from the server's inventory, and a
// server killed with SIGKILL hands out only higher ids after its restart.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_queue.h"
#include "inventory/im_restore_int.h"
#include "inventory/im_spacemg.h"
#include "inventory/im_xi.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "table/tb_int.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/inventory/client_verbs.h"
#include "tests/support/pool_bytes.h"

namespace {

TEST(InventoryDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  agentinv::ServeAsDatabaseServer();
}

class AgentIds : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "InventoryDbServerChild.DISABLED_Serve"; }
};

TEST_F(AgentIds, ComeInBatchesOf32AndOnlyRiseAcrossAServerCrash) {
  // The anchor of the start-up (its table reads go to the server with the
  // agent's remote table calls; the ids do not need them).
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  InventoryAnchor* a = im::Anchor();
  ASSERT_NE(a, nullptr);
  a->idCount = 0;
  std::set<uint64_t> seen;
  uint64_t last = 0;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t id = 0;
      ASSERT_EQ(imAssignObjId(&id), 0) << Console();
      ASSERT_GT(id, last);
      ASSERT_TRUE(seen.insert(id).second);
      last = id;
    }
  };
  take(33);
  EXPECT_EQ(a->idCount, 31u) << "33 ids: two refills";

  // The server dies without a word; after its restart on the same database
  // it hands out only ids above those it gave before.
  Restart();
  a->idCount = 0;
  take(40);
}

using zoztest::PoolBytesSent;

// A refill's end travels behind its id request: the transaction's tmEnd
// answers what the server said of that end, and sends nothing more.
TEST_F(AgentIds, TheEndSentWithTheIdRequestIsWhatTheTransactionsEndAnswers) {
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  struct Case {
    const char* name;
    bool endedBefore;  // the server ended the transaction already: it cannot commit it now
  };
  for (const Case& c : {Case{"the server commits", false}, Case{"the server knows no such transaction", true}}) {
    SCOPED_TRACE(c.name);
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0) << Console();
    tmidx index = tmGetTmidx(t);
    if (c.endedBefore) {
      ASSERT_EQ(smTmEnd(index.word0, index.word1, 0), 0) << Console();
    }
    HiLo64 ids[4] = {};
    uint32_t received = 0;
    int32_t code = -1;
    EXPECT_EQ(smIdVerbReqAndEnd(0, 4, t, ids, &received, &code), 0) << Console();
    EXPECT_EQ(received, 4u) << "the ids come whatever becomes of the transaction";
    EXPECT_EQ(code, 0);
    EXPECT_NE(ids[3].lo, 0u);
    uint64_t sent = PoolBytesSent();
    int ended = tmEnd(t);
    EXPECT_EQ(PoolBytesSent(), sent) << "the end went with the request";
    if (c.endedBefore) {
      EXPECT_NE(ended, 0) << "a commit the server did not make is never a success";
    } else {
      EXPECT_EQ(ended, 0) << Console();
    }
  }
  // The pool session answers the next request in step.
  HiLo64 more[2] = {};
  uint32_t received = 0;
  int32_t code = -1;
  EXPECT_EQ(smIdVerbReq(0, 2, nullptr, more, &received, &code), 0) << Console();
  EXPECT_EQ(received, 2u);
}

}  // namespace

namespace {

SmTmClientVector g_real;
std::atomic<int> g_lockRequests{0};

int CountingLock(uint32_t w0, uint32_t w1, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
                 int mode, int wait) {
  ++g_lockRequests;
  return g_real.tmLock(w0, w1, type, nameSpace, key, keyLength, mode, wait);
}

TEST_F(AgentIds, TheLockMemoSendsOneSetOfRequestsPerFileSpace) {
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  InventoryAnchor* a = im::Anchor();
  // Both file spaces known (slots 1 and 2 of the cache), so the check of
  // their existence needs no table read.
  a->fsDefinedCache = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair) * IM_FS_CACHE_SLOTS));
  std::memset(a->fsDefinedCache, 0, sizeof(imFsPair) * IM_FS_CACHE_SLOTS);
  a->fsDefinedCache[1] = imFsPair{5, 2, nullptr};
  a->fsDefinedCache[2] = imFsPair{5, 3, nullptr};
  g_real = smSetTmClientVector(nullptr);
  SmTmClientVector counting = g_real;
  counting.tmLock = CountingLock;
  smSetTmClientVector(&counting);

  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0) << Console();
  imTxnDesc* d = nullptr;
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 2, 0, xixLock, __FILE__, __LINE__), 0) << Console();
  int first = g_lockRequests.load();
  EXPECT_GT(first, 0);
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 2, 0, xixLock, __FILE__, __LINE__), 0);
  EXPECT_EQ(g_lockRequests.load(), first) << "the same file space and mode: no request";
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 3, 0, xixLock, __FILE__, __LINE__), 0);
  EXPECT_EQ(g_lockRequests.load(), 2 * first) << "another file space: a new set";
  EXPECT_EQ(tmEnd(t), 0);
  smSetTmClientVector(&g_real);
}

// The pending-restore test of every backup insert takes the restore session
// lock from the database server once in a transaction; an unlock, or the
// next transaction, asks again.
TEST_F(AgentIds, ThePendingRestoreTestAsksForTheSessionLockOnceATransaction) {
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  g_real = smSetTmClientVector(nullptr);
  SmTmClientVector counting = g_real;
  counting.tmLock = CountingLock;
  smSetTmClientVector(&counting);
  for (int txn = 0; txn < 2; ++txn) {
    SCOPED_TRACE("transaction " + std::to_string(txn + 1));
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0) << Console();
    int before = g_lockRequests.load();
    for (int object = 0; object < 3; ++object)
      EXPECT_EQ(imTestRestoreCluster(t, 5, 2, "/hl", 3, "/ll", 3), 0) << Console();
    EXPECT_EQ(g_lockRequests.load() - before, 1) << "one request for three objects";
    im::UnlockSession(t);
    EXPECT_EQ(imTestRestoreCluster(t, 5, 2, "/hl", 3, "/ll", 3), 0) << Console();
    EXPECT_EQ(g_lockRequests.load() - before, 2) << "released: asked again";
    EXPECT_EQ(tmEnd(t), 0);
  }
  smSetTmClientVector(&g_real);
}

}  // namespace

// ---------------------------------------------------------------------------
// A client transaction's inventory changes sent as one batch
// ---------------------------------------------------------------------------

namespace {

class AgentBatch : public AgentIds {
 public:
  static constexpr int32_t kNodeA = 5;
  static constexpr int32_t kStandardMc = 15;
  static constexpr int32_t kStandardCg = 1;

  // The node in STANDARD with its inventory counters and two file spaces,
  // on the database server, and its domain opened.
  void Node() {
    ASSERT_EQ(pmInit(-1), 0) << Console();
    ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(pmAddNodeId(t, kNodeA, "STANDARD"), 0) << Console();
    ASSERT_EQ(imAddNodeId(t, kNodeA), 0) << Console();
    for (const char* fs : {"/sent", "/local"})
      ASSERT_EQ(imAddFs(t, kNodeA, fs, static_cast<int32_t>(std::strlen(fs)), "EXT", 3, nullptr, 0, '/', 0, 0, 0, 0,
                        0),
                0)
          << Console();
    ASSERT_EQ(tmEnd(t), 0) << Console();
    ASSERT_EQ(pmOpenDomain(kNodeA, &domain_), 0) << Console();
  }

 protected:
  void TearDown() override {
    if (domain_ != 0) pmCloseDomain(domain_);
    pmTerm();
    AgentIds::TearDown();
  }


 public:
  // The client verbs of node A's class and copy group.
  static std::vector<unsigned char> BackIns(int32_t fsId, const std::string& hl, const std::string& ll,
                                            const std::string& owner, const std::string& info, uint64_t size) {
    return clientverbs::BackIns(fsId, hl, ll, owner, info, size, kStandardCg, kStandardMc);
  }
  static std::vector<unsigned char> BackDel(int32_t fsId, const std::string& hl, const std::string& ll) {
    return clientverbs::BackDel(fsId, hl, ll, kStandardCg);
  }

 protected:
  static InvObjDesc Key(int32_t fsId, const char* hl, const char* ll) {
    InvObjDesc o{};
    o.nodeId = kNodeA;
    o.fsId = fsId;
    o.objType = 2;
    o.hlName = hl;
    o.hlLength = static_cast<int32_t>(std::strlen(hl));
    o.llName = ll;
    o.llLength = static_cast<int32_t>(std::strlen(ll));
    o.cgId = kStandardCg;
    return o;
  }

  // The rows of a file space as text, without the file space and the ids.
  static std::vector<std::string> Rows(int32_t fsId) {
    std::vector<std::string> out;
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(t, "Backup.Objects", &h), 0);
    ColumnVector low[8]{};
    im::Int32(low[0], kNodeA);
    im::Int32(low[1], fsId);
    EXPECT_EQ(tbSearchBounds(h, low, 2, 0, low, 2, 0), 0);
    ColumnVector row[19];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
      std::string s;
      for (int c = 2; c < 19; ++c) {
        if (c == 7) continue;
        const ColumnVector& v = row[c];
        // The database server dates a batch's changes by its own clock.
        if (c == 8 || c == 9) {
          s += std::to_string(v.type) + "|";
          continue;
        }
        s += std::to_string(v.type) + ":";
        if (v.type == TB_COL_STRING) {
          s.append(static_cast<const char*>(v.pointer), v.value);
        } else {
          s += std::to_string(im::GetInt64(v));
        }
        s += "|";
      }
      out.push_back(s);
    }
    tmEnd(t);
    return out;
  }

  uint32_t domain_ = 0;
};

TEST_F(AgentBatch, ATransactionsChangesTravelAsOneBatchAndLeaveTheRowsOfALocalApply) {
  Node();
  if (HasFatalFailure()) return;
  const PackedDate day1{126, 11, 1, 8, 0, 0}, day2{126, 11, 2, 8, 0, 0};
  uint32_t attr = 0x01020304;
  // Two transactions of the same changes: in file space 1 through a
  // session's batch, in file space 2 by the local apply (no session), whose
  // table calls go to the database server too.
  auto transaction = [&](int32_t fs, bool sent, PackedDate date, bool second, std::vector<unsigned char>* batch) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    SessionDescriptor client{};
    client.nodeId = kNodeA;
    std::strcpy(client.owner, "owner");
    void* q = imCreateUpdateQueue(kNodeA, "owner", t, &date, sent ? &client : nullptr);
    ASSERT_NE(q, nullptr);
    uint64_t id1 = 0, id2 = 0;
    ASSERT_EQ(imAssignObjId(&id1), 0);
    ASSERT_EQ(imAssignObjId(&id2), 0);
    InvObjDesc a = Key(fs, "/d/", "a");
    InvObjDesc b = Key(fs, "/d/", "b");
    std::vector<std::vector<unsigned char>> verbs;
    verbs.push_back(BackIns(fs, "/d/", "a", "owner", "info", 0));
    ASSERT_EQ(imQueueBackupInsert(q, &a, id1, domain_, 0, "owner", 5, "info", 4, kStandardMc, 0, 0, nullptr, nullptr,
                                  0, nullptr, 0),
              0);
    if (!second) {
      verbs.push_back(BackIns(fs, "/d/", "b", "owner", "", 4096));
      ASSERT_EQ(imQueueBackupInsert(q, &b, id2, domain_, 4096, "owner", 5, "", 0, kStandardMc, 80, 0, &attr, "s1",
                                    2, nullptr, 0),
                0);
    } else {
      verbs.push_back(BackDel(fs, "/d/", "b"));
      ASSERT_EQ(imQueueBackupDelete(q, &b, domain_), 0);
    }
    if (sent) {
      for (auto& v : verbs) ASSERT_EQ(smQueueInBatch(v.data(), &client), 0);
    }
    ASSERT_EQ(imUpdateInventory(q, sent ? &client : nullptr, t), 0) << "file space " << fs << Console();
    if (sent && batch != nullptr) {
      const unsigned char* b0 = client.invBatch;
      batch->assign(b0, b0 + SmGetVerbLength(b0));
    }
    imDestroyUpdateQueue(&q);
    EXPECT_EQ(client.invBatch, nullptr);
    ASSERT_EQ(tmEnd(t), 0) << Console();
  };
  std::vector<unsigned char> batch;
  transaction(1, true, day1, false, &batch);
  if (HasFatalFailure()) return;

  // The batch: type 1, four verbs, the two client verbs, then one entry
  // each. The first entry is the plain insert: domain, object id, header
  // size and spare value present (0x66), no flags B, "STANDARD" at offset
  // 0 of the variable area, 120 bytes in all.
  ASSERT_GE(batch.size(), static_cast<size_t>(tb::TB_BATCH_FIXED));
  EXPECT_EQ(GetTwo(batch.data() + 14), 4u);
  EXPECT_EQ(GetTwo(batch.data() + 16), 1u);
  tb::TbBatchFields fields;
  ASSERT_EQ(tb::ReadBatch(batch.data(), static_cast<int>(batch.size()), &fields), 0);
  tb::TbBatchCursor cursor = tb::FirstBatchEntry(fields);
  std::vector<std::pair<const unsigned char*, int>> entries;
  const unsigned char* e = nullptr;
  int n = 0;
  while (tb::NextBatchEntry(&cursor, &e, &n) != 0) entries.emplace_back(e, n);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(SmGetVerbCode(entries[0].first), 0x8Du);
  const unsigned char* first = entries[2].first;
  ASSERT_EQ(entries[2].second, 120);
  const unsigned char header[] = {0, 0, 8, 0xA5, 0x00, 0x01, 0x91, 0x00, 0, 0, 0, 120, 0, 2, 0, 0, 0, 1, 0, 0, 0, 5};
  EXPECT_EQ(std::memcmp(first, header, sizeof header), 0);
  EXPECT_EQ(first[30], 0x66);
  EXPECT_EQ(first[31], 0x00);
  EXPECT_EQ(GetTwo(first + 46), 0u);
  EXPECT_EQ(GetTwo(first + 48), 8u);
  EXPECT_EQ(std::memcmp(first + 112, "STANDARD", 8), 0);
  // The second: size (0x08) and attribute word (0x01) as well, attribute
  // string 1 packed right behind the domain name, the header size 80.
  const unsigned char* second = entries[3].first;
  ASSERT_EQ(entries[3].second, 122);
  EXPECT_EQ(second[30], 0x6F);
  EXPECT_EQ(second[31], 0x80);
  EXPECT_EQ(GetFour(second + 67), 0u);
  EXPECT_EQ(GetFour(second + 71), 4096u);
  EXPECT_EQ(GetTwo(second + 75), 80u);
  EXPECT_EQ(GetFour(second + 81), attr);
  EXPECT_EQ(GetTwo(second + 85), 8u);
  EXPECT_EQ(GetTwo(second + 87), 2u);
  EXPECT_EQ(std::memcmp(second + 120, "s1", 2), 0);
  // Both entries carry one transaction index and the node.
  EXPECT_EQ(std::memcmp(first + 18, second + 18, 12), 0);

  transaction(2, false, day1, false, nullptr);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Rows(1), Rows(2));
  EXPECT_EQ(Rows(1).size(), 2u);
  // A later transaction replaces a and deactivates b.
  transaction(1, true, day2, true, nullptr);
  transaction(2, false, day2, true, nullptr);
  if (HasFatalFailure()) return;
  std::vector<std::string> sent = Rows(1), local = Rows(2);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent, local);

  // The server dies after the commits it acknowledged: every row is there
  // after its restart.
  server_->Kill();
  smHaltTbSessPool();
  server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
  ASSERT_TRUE(server_->Start(config_)) << server_->output();
  OutboundFixture::Define(agentinv::kDbServer, server_->port());
  UseRealClient(agentinv::kDbServer);
  EXPECT_EQ(Rows(1), sent);
}

TEST_F(AgentBatch, ChangesThatCannotTravelFailTheCommitBeforeAnythingIsSent) {
  Node();
  if (HasFatalFailure()) return;
  PackedDate date{126, 11, 1, 8, 0, 0};
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  SessionDescriptor client{};
  client.nodeId = kNodeA;
  void* q = imCreateUpdateQueue(kNodeA, "owner", t, &date, &client);
  // Attribute strings that need more than the entry's 222 bytes.
  std::string big(200, 'x');
  InvObjDesc a = Key(1, "/d/", "a");
  ASSERT_EQ(imQueueBackupInsert(q, &a, 77, domain_, 0, "o", 1, "", 0, kStandardMc, 0, 0, nullptr, big.c_str(), 200,
                                big.c_str(), 200),
            0);
  std::vector<unsigned char> verb = BackIns(1, "/d/", "a", "o", "", 0);
  ASSERT_EQ(smQueueInBatch(verb.data(), &client), 0);
  EXPECT_EQ(imUpdateInventory(q, &client, t), 19);
  // Only the client verb is in the batch: no entry was appended.
  EXPECT_EQ(GetTwo(client.invBatch + 14), 1u);
  imDestroyUpdateQueue(&q);
  tmAbort(t);
  EXPECT_TRUE(Rows(1).empty());
}

}  // namespace

namespace {

// The agent killed between its applied batch and its commit: a child in
// the agent role sends a transaction's batch, reports and waits to be
// killed.
class AgentBatchChild : public dbclienttest::ClientFixture {};

TEST_F(AgentBatchChild, DISABLED_ApplyAndWait) {
  const char* port = std::getenv("ZOZTEST_DB_PORT");
  if (port == nullptr) GTEST_SKIP();
  tbSetBackendVector(nullptr);
  UseRealClient(agentinv::kDbServer);
  smSetServExchangeVector(nullptr);
  ccInitServExchanges();
  OutboundFixture::Define(agentinv::kDbServer, std::atoi(port));
  ASSERT_EQ(pmInit(-1), 0);
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0);
  uint32_t domain = 0;
  ASSERT_EQ(pmOpenDomain(5, &domain), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  SessionDescriptor client{};
  client.nodeId = 5;
  PackedDate date{126, 11, 1, 8, 0, 0};
  void* q = imCreateUpdateQueue(5, "owner", t, &date, &client);
  for (int i = 0; i < 3; ++i) {
    std::string ll = "killed" + std::to_string(i);
    uint64_t id = 0;
    ASSERT_EQ(imAssignObjId(&id), 0);
    InvObjDesc o{};
    o.nodeId = 5;
    o.fsId = 1;
    o.objType = 2;
    o.hlName = "/k/";
    o.hlLength = 3;
    o.llName = ll.c_str();
    o.llLength = static_cast<int32_t>(ll.size());
    o.cgId = 1;
    ASSERT_EQ(imQueueBackupInsert(q, &o, id, domain, 0, "owner", 5, "", 0, 15, 0, 0, nullptr, nullptr, 0, nullptr, 0),
              0);
    std::vector<unsigned char> verb = AgentBatch::BackIns(1, "/k/", ll, "owner", "", 0);
    ASSERT_EQ(smQueueInBatch(verb.data(), &client), 0);
  }
  ASSERT_EQ(imUpdateInventory(q, &client, t), 0);
  std::printf("APPLIED\n");
  std::fflush(stdout);
  pkDelayThread(120000);
  _exit(0);
}

TEST_F(AgentBatch, AnAgentKilledAfterItsBatchBeforeItsCommitLeavesNoneOfItsRows) {
  Node();
  if (HasFatalFailure()) return;
  zoztest::ProcOptions po;
  po.dir = dir_.path();
  po.setEnv["ZOZTEST_DB_PORT"] = std::to_string(server_->port());
  po.setEnv["TMPDIR"] = dir_.path();  // the killed child's scratch folders go with the test's
  po.timeoutMs = 60000;
  zoztest::Process agent({"--gtest_filter=AgentBatchChild.DISABLED_ApplyAndWait", "--gtest_also_run_disabled_tests"},
                         po);
  ASSERT_TRUE(agent.waitForOutput("APPLIED", 30000)) << agent.out() << agent.err();
  kill(agent.pid(), SIGKILL);
  agent.wait(10000);
  // The agent's restart announcement ends what its earlier run began.
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  PackedDate later{};
  LocalDate(&later);
  later = IncrDate(later, 1);
  DateToBytes(later, options->startTime);
  ASSERT_EQ(smCancelOldSess(), 0) << Console();
  int64_t end = pkMonotonicMs() + 20000;
  std::vector<std::string> rows = Rows(1);
  while (!rows.empty() && pkMonotonicMs() < end) {
    pkDelayThread(20);
    rows = Rows(1);
  }
  EXPECT_TRUE(rows.empty()) << rows.size();
  // Its locks went with it: the same file space takes a new version at once.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  PackedDate date{126, 11, 2, 8, 0, 0};
  void* q = imCreateUpdateQueue(kNodeA, "owner", t, &date, nullptr);
  uint64_t id = 0;
  ASSERT_EQ(imAssignObjId(&id), 0);
  InvObjDesc o = Key(1, "/k/", "killed0");
  ASSERT_EQ(imQueueBackupInsert(q, &o, id, domain_, 0, "owner", 5, "", 0, kStandardMc, 0, 0, nullptr, nullptr, 0,
                                nullptr, 0),
            0);
  EXPECT_EQ(imUpdateInventory(q, nullptr, t), 0) << Console();
  imDestroyUpdateQueue(&q);
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(Rows(1).size(), 1u);
}

}  // namespace

namespace {

// Space-managed changes and imports cannot travel in a batch: a client
// transaction with them fails its commit before anything is sent. A queue
// without a session is applied by the agent itself, every table call going
// to the database server, and leaves there the rows a sent change leaves.
TEST_F(AgentBatch, SpaceManagedChangesAndImportsAreAppliedOnlyByTheLocalPath) {
  Node();
  if (HasFatalFailure()) return;
  {
    // The default class migrates on request here.
    pmVars* v = pm::Vars();
    pkAcquireMutex(&v->mutex);
    PolicyDomain* d = nullptr;
    ASSERT_EQ(pm::PmGetDomain(domain_, &d), 0);
    for (pmMcDesc* mc = d->classList; mc != nullptr; mc = mc->next) mc->spaceMgTechnique = 2;
    pkReleaseMutex(&v->mutex);
  }
  const PackedDate day1{126, 11, 1, 8, 0, 0};
  ImImportObject imported{};
  imported.nodeId = kNodeA;
  imported.fsId = 2;
  imported.mcId = kStandardMc;
  imported.cgId = kStandardCg;
  imported.objType = 2;
  imported.hlName = "/i/";
  imported.hlLength = 3;
  imported.llName = "x";
  imported.llLength = 1;
  imported.texts[0] = "exporter";
  imported.textLengths[0] = 8;
  imported.texts[1] = "info";
  imported.textLengths[1] = 4;
  imported.insertDate = &day1;
  auto fill = [&](void* q, uint64_t smId, uint64_t importId) {
    ASSERT_EQ(imQueueSpaceMgInsert(q, kNodeA, 2, "EXT-AG", 6, smId, domain_, 4096, "info", 4, "/mig/a", 6,
                                   kStandardMc, 0, 0),
              0);
    imported.objId = importId;
    ASSERT_EQ(imQueueImportBackup(q, &imported), 0);
  };
  uint64_t ids[3] = {};
  for (uint64_t& id : ids) ASSERT_EQ(imAssignObjId(&id), 0);

  // With a session: refused, the batch keeps only its client verbs.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  SessionDescriptor client{};
  client.nodeId = kNodeA;
  void* q = imCreateUpdateQueue(kNodeA, "owner", t, &day1, &client);
  fill(q, ids[0], ids[1]);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i) {
    std::vector<unsigned char> verb = BackIns(2, "/i/", "x", "exporter", "info", 0);
    ASSERT_EQ(smQueueInBatch(verb.data(), &client), 0);
  }
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(imUpdateInventory(q, &client, t), 19); });
  EXPECT_NE(console.find("Unsupported operation type 16."), std::string::npos) << console;
  EXPECT_EQ(GetTwo(client.invBatch + 14), 2u);
  imDestroyUpdateQueue(&q);
  tmAbort(t);
  EXPECT_TRUE(Rows(2).empty());

  // Without one: applied here, the rows on the database server.
  ASSERT_EQ(tmBegin(&t), 0);
  q = imCreateUpdateQueue(kNodeA, "owner", t, &day1, nullptr);
  fill(q, ids[0], ids[1]);
  if (HasFatalFailure()) return;
  ASSERT_EQ(imUpdateInventory(q, nullptr, t), 0) << Console();
  imDestroyUpdateQueue(&q);
  ASSERT_EQ(tmEnd(t), 0) << Console();

  // The same version backed up through a session's batch into file space 1
  // leaves the row the import left.
  ASSERT_EQ(tmBegin(&t), 0);
  SessionDescriptor sender{};
  sender.nodeId = kNodeA;
  q = imCreateUpdateQueue(kNodeA, "owner", t, &day1, &sender);
  InvObjDesc o = Key(1, "/i/", "x");
  ASSERT_EQ(imQueueBackupInsert(q, &o, ids[2], domain_, 0, "exporter", 8, "info", 4, kStandardMc, 0, 0, nullptr,
                                nullptr, 0, nullptr, 0),
            0);
  std::vector<unsigned char> verb = BackIns(1, "/i/", "x", "exporter", "info", 0);
  ASSERT_EQ(smQueueInBatch(verb.data(), &sender), 0);
  ASSERT_EQ(imUpdateInventory(q, &sender, t), 0) << Console();
  imDestroyUpdateQueue(&q);
  ASSERT_EQ(tmEnd(t), 0) << Console();
  std::vector<std::string> sent = Rows(1), local = Rows(2);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(sent, local);

  ASSERT_EQ(tmBegin(&t), 0);
  SpaceMgRecord r{};
  ASSERT_EQ(imRetrieveSpaceMg(t, "EXT-AG", 6, kNodeA, &r), 0) << Console();
  EXPECT_EQ(r.objId, ids[0]);
  EXPECT_EQ(r.fsId, 2);
  EXPECT_EQ(r.mcId, kStandardMc);
  EXPECT_EQ(std::string(r.fileName, r.fileNameLength), "/mig/a");
  EXPECT_EQ(CmpDate(r.insDate, day1), 0);
  tmEnd(t);
}

}  // namespace
