// The agent transaction cache on the server role's own transactions (the
// kernel transaction manager), and the storage agent's watch.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/pk_int.h"
#include "contract/sm_desc.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/kernel/tm_test_support.h"

namespace {

using namespace tb;

constexpr char kAgentA[] = "AGENTA";
constexpr char kAgentB[] = "AGENTB";

// The session manager's record of these tests: its mutex and the cache list.
class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<tmtest::Manager>(1);
    ASSERT_TRUE(manager_->ok());
    pkCreateMutex(&anchor_.mutex);
    saved_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, &anchor_);
  }
  void TearDown() override {
    smStaCacheHalt();
    EXPECT_EQ(anchor_.staCaches, nullptr);
    pkSetAnchor(ANCHOR_SESSION, saved_);
    pkDestroyMutex(&anchor_.mutex);
    manager_.reset();
  }

  tmTxnDesc* Begin() { return manager_->Begin(); }
  tmidx Add(const char* agent, tmTxnDesc* t) {
    tmidx index{};
    EXPECT_EQ(SmStaCacheAddTxn(agent, t, &index), 0);
    return index;
  }
  staTxnCache* Cache(const char* agent) {
    for (staTxnCache* c = anchor_.staCaches; c != nullptr; c = c->next)
      if (std::strcmp(c->agentName, agent) == 0) return c;
    return nullptr;
  }
  static int Length(const txnCache* e) {
    int n = 0;
    for (; e != nullptr; e = e->next) ++n;
    return n;
  }
  bool Live(tmTxnDesc* t, tmidx index) { return tmGetTransId(0, index.word1, index.word0) == t; }
  std::string Show() { return manager_->Show([](OutputStream* s) { smStaCacheShow(s); }); }

  std::unique_ptr<tmtest::Manager> manager_;
  SmAnchor anchor_{};
  void* saved_ = nullptr;
};

// Runs `body` on a thread of the thread package; a thread that does not end
// within the bound fails the test (and ends the process: it would never be
// joined).
class Worker {
 public:
  explicit Worker(std::function<void()> body) : thread_(std::move(body)) {}
  void Finish(const char* what) {
    if (!outtest::PollUntil([&] { return thread_.done(); }, 20000)) {
      ADD_FAILURE() << what << " did not finish";
      std::fflush(nullptr);
      _exit(1);
    }
    thread_.join();
  }

 private:
  outtest::Thread thread_;
};

TEST_F(CacheTest, FirstTransactionMakesThePoolAndIndexesFollowTheSequenceNumber) {
  std::vector<tmTxnDesc*> txns;
  std::vector<tmidx> indexes;
  for (int i = 0; i < 16; ++i) {
    txns.push_back(Begin());
    indexes.push_back(Add(kAgentA, txns.back()));
    Tsn tsn = tmGetTsn(txns.back());
    EXPECT_EQ(indexes.back().word1, tsn.high);
    EXPECT_EQ(indexes.back().word0, tsn.low);
    if (i == 0) {
      ASSERT_NE(Cache(kAgentA), nullptr);
      EXPECT_EQ(std::string(Cache(kAgentA)->eyeCatcher, 8), "STATXNCH");
      EXPECT_EQ(Length(Cache(kAgentA)->freeList), 14);
    }
  }
  staTxnCache* cache = Cache(kAgentA);
  EXPECT_EQ(Length(cache->freeList), 0);
  EXPECT_EQ(Length(cache->inUseList), 16);
  // The sixteenth came from no pool: it carries the entry's eye-catcher.
  EXPECT_EQ(std::string(cache->inUseList->eyeCatcher, 8), "SMTXNCSH");
  EXPECT_EQ(cache->inUseList->next->eyeCatcher[0], '\0');

  char agent[STA_AGENT_NAME_MAX + 1] = {};
  Tsn found{};
  EXPECT_EQ(smStaCacheFind(txns[3], agent, &found), 1);
  EXPECT_STREQ(agent, kAgentA);
  EXPECT_EQ(found.high, indexes[3].word1);
  EXPECT_EQ(found.low, indexes[3].word0);
  EXPECT_EQ(SmStaCacheGetTxn(kAgentA, indexes[3].word0, indexes[3].word1, 0), txns[3]);
  EXPECT_EQ(SmStaCacheGetTxn(kAgentB, indexes[3].word0, indexes[3].word1, 0), nullptr);
  for (size_t i = 0; i < txns.size(); ++i) {
    SmStaCacheDeleteTxn(kAgentA, indexes[i].word0, indexes[i].word1);
    EXPECT_EQ(tmEnd(txns[i]), 0);
  }
  EXPECT_EQ(Length(cache->freeList), 16);
  EXPECT_EQ(smStaCacheFind(txns[3], agent, &found), 0);
}

TEST_F(CacheTest, StaleIndexAndRefusedNames) {
  tmTxnDesc* t = Begin();
  tmidx index = Add(kAgentA, t);
  // The transaction ends and its descriptor serves another one.
  ASSERT_EQ(tmEnd(t), 0);
  tmTxnDesc* next = Begin();
  EXPECT_EQ(SmStaCacheGetTxn(kAgentA, index.word0, index.word1, 1), nullptr);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, index.word0, index.word1), 0);

  std::string longName(65, 'N');
  tmidx refused{1, 1};
  EXPECT_EQ(SmStaCacheAddTxn(longName.c_str(), next, &refused), STA_NO_MEMORY);
  EXPECT_EQ(refused.word0, 0u);
  EXPECT_EQ(refused.word1, 0u);
  std::string longest(64, 'M');
  tmidx kept = Add(longest.c_str(), next);
  EXPECT_EQ(SmStaCacheGetTxn(longest.c_str(), kept.word0, kept.word1, 0), next);
  SmStaCacheDeleteTxn(longest.c_str(), kept.word0, kept.word1);
  SmStaCacheDeleteTxn(kAgentA, index.word0, index.word1);
  EXPECT_EQ(tmEnd(next), 0);
}

TEST_F(CacheTest, TwoUsersAtMostAndTheirTrail) {
  tmTxnDesc* t = Begin();
  tmidx x = Add(kAgentA, t);
  EXPECT_EQ(SmStaCacheGetTxnFL(kAgentA, x.word0, x.word1, 1, "first.cpp", 10), t);
  EXPECT_EQ(SmStaSetTxnUseFL(kAgentA, x.word0, x.word1, 1, "second.cpp", 20), 0);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 2);
  txnCache* e = Cache(kAgentA)->inUseList;
  std::string thread = std::to_string(pkGetThreadId());
  EXPECT_EQ(std::string(e->trail), "[first.cpp(10)<" + thread + ">][second.cpp(20)<" + thread + ">]");
  // A third user is refused with the diagnostic; the count stays at 2.
  EXPECT_EQ(SmStaCacheGetTxnFL(kAgentA, x.word0, x.word1, 1, "third.cpp", 30), nullptr);
  EXPECT_EQ(SmStaSetTxnUseFL(kAgentA, x.word0, x.word1, 1, "third.cpp", 31), STA_NOT_FOUND);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 2);
  EXPECT_NE(manager_->console().find("Inuse counter has gone over the limit for txn " + std::to_string(x.word1) + " " +
                                     std::to_string(x.word0) + " for agent AGENTA, who is [first.cpp(10)"),
            std::string::npos);
  EXPECT_EQ(SmStaSetTxnUse(kAgentA, x.word0, x.word1, 0), 0);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 1);
  EXPECT_EQ(SmStaSetTxnUse(kAgentA, x.word0, x.word1, 0), 0);
  EXPECT_EQ(SmStaSetTxnUse(kAgentA, x.word0, x.word1, 0), 0);  // releasing at 0 stays at 0
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 0);
  EXPECT_EQ(e->trail[0], '\0');
  // A mark that does not fit the 1,024 characters is dropped.
  std::string longFile(600, 'f');
  EXPECT_EQ(SmStaSetTxnUseFL(kAgentA, x.word0, x.word1, 1, longFile.c_str(), 1), 0);
  EXPECT_EQ(SmStaSetTxnUseFL(kAgentA, x.word0, x.word1, 1, longFile.c_str(), 2), 0);
  EXPECT_EQ(std::string(e->trail), "[" + longFile + "(1)<" + thread + ">]");
  EXPECT_EQ(smStaIsTxnInUse(kAgentB, x.word0, x.word1), 1);  // no such cache
  EXPECT_EQ(SmStaSetTxnUse(kAgentA, x.word0 + 1, x.word1, 1), STA_NOT_FOUND);
  SmStaCacheDeleteTxn(kAgentA, x.word0, x.word1);
  EXPECT_EQ(tmEnd(t), 0);
}

TEST_F(CacheTest, MustAbortAndHandles) {
  tmTxnDesc* t = Begin();
  tmidx x = Add(kAgentA, t);
  EXPECT_EQ(SmStaMustAbortTxn(kAgentA, x.word0, x.word1), 0);
  EXPECT_EQ(SmStaSetTxnAbort(kAgentA, x.word0, x.word1), 0);
  EXPECT_EQ(SmStaSetTxnAbort(kAgentA, x.word0, x.word1), STA_ALREADY_MARKED);
  EXPECT_EQ(SmStaMustAbortTxn(kAgentA, x.word0, x.word1), 1);
  EXPECT_EQ(SmStaSetTxnAbort(kAgentA, x.word0 + 7, x.word1), STA_NO_ENTRY);
  EXPECT_EQ(SmStaSetTxnAbort(kAgentB, x.word0, x.word1), STA_NO_ENTRY);
  EXPECT_EQ(SmStaMustAbortTxn(kAgentB, x.word0, x.word1), 0);

  int handles[7];
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(SmStaCacheAddHandle(kAgentA, x.word0, x.word1, reinterpret_cast<TableHandle*>(&handles[i]), nullptr), 0);
  }
  txnCache* e = Cache(kAgentA)->inUseList;
  EXPECT_EQ(e->handleCapacity, 10);  // 5, grown by 5 at the sixth
  for (int n = 1; n <= 7; ++n)
    EXPECT_EQ(SmStaCacheGetHandle(kAgentA, x.word0, x.word1, n), reinterpret_cast<TableHandle*>(&handles[n - 1]));
  EXPECT_EQ(SmStaCacheGetHandle(kAgentA, x.word0, x.word1, 0), nullptr);
  EXPECT_EQ(SmStaCacheGetHandle(kAgentA, x.word0, x.word1, 8), nullptr);
  EXPECT_EQ(SmStaCacheGetHandle(kAgentA, x.word0, x.word1, -1), nullptr);
  int number = 0;
  EXPECT_EQ(SmStaCacheAddHandle(kAgentA, x.word0, x.word1, nullptr, &number), 0);
  EXPECT_EQ(number, 8);
  EXPECT_EQ(SmStaCacheAddHandle(kAgentA, x.word0 + 1, x.word1, nullptr, &number), -1);

  // Deleted and reused: the entry starts over with 5 slots, no handles and
  // the must-abort flag cleared.
  SmStaCacheDeleteTxn(kAgentA, x.word0, x.word1);
  EXPECT_EQ(SmStaCacheGetHandle(kAgentA, x.word0, x.word1, 1), nullptr);
  EXPECT_EQ(tmEnd(t), 0);
  tmTxnDesc* u = Begin();
  tmidx y = Add(kAgentA, u);
  txnCache* reused = Cache(kAgentA)->inUseList;
  EXPECT_EQ(reused->handleCapacity, 5);
  EXPECT_EQ(SmStaMustAbortTxn(kAgentA, y.word0, y.word1), 0);
  ASSERT_EQ(SmStaCacheAddHandle(kAgentA, y.word0, y.word1, reinterpret_cast<TableHandle*>(&handles[0]), &number), 0);
  EXPECT_EQ(number, 1);
  SmStaCacheDeleteTxn(kAgentA, y.word0, y.word1);
  EXPECT_EQ(tmEnd(u), 0);
}

// The serving loop's one-look-up calls answer as the calls they stand for:
// the transaction with its use marked and the handle by number, and the
// use given back unless the transaction must abort.
TEST_F(CacheTest, TransactionWithHandleAndGiveBackInOneLookUp) {
  tmTxnDesc* t = Begin();
  tmidx x = Add(kAgentA, t);
  int handles[2];
  for (int& h : handles)
    ASSERT_EQ(SmStaCacheAddHandle(kAgentA, x.word0, x.word1, reinterpret_cast<TableHandle*>(&h), nullptr), 0);
  struct Case {
    const char* agent;
    uint32_t low;
    int number;
    bool txn;
    TableHandle* handle;
  } cases[] = {
      {kAgentA, x.word0, 1, true, reinterpret_cast<TableHandle*>(&handles[0])},
      {kAgentA, x.word0, 2, true, reinterpret_cast<TableHandle*>(&handles[1])},
      {kAgentA, x.word0, 3, true, nullptr},       // no such handle: the transaction all the same
      {kAgentA, x.word0, 0, true, nullptr},
      {kAgentA, x.word0 + 1, 1, false, nullptr},  // no such transaction
      {kAgentB, x.word0, 1, false, nullptr},      // another agent's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    int other = 0;
    TableHandle* handle = reinterpret_cast<TableHandle*>(&other);  // overwritten
    EXPECT_EQ(SmStaCacheGetTxnAndHandle(c.agent, c.low, x.word1, c.number, &handle), c.txn ? t : nullptr);
    EXPECT_EQ(handle, c.handle);
    EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), c.txn ? 1 : 0);
    EXPECT_EQ(SmStaGiveBackTxnUse(c.agent, c.low, x.word1), c.txn ? STA_OK : STA_NOT_FOUND);
    EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 0);
  }
  // Two users at most, as SmStaCacheGetTxn counts them.
  TableHandle* handle = nullptr;
  EXPECT_EQ(SmStaCacheGetTxnAndHandle(kAgentA, x.word0, x.word1, 1, &handle), t);
  EXPECT_EQ(SmStaCacheGetTxnAndHandle(kAgentA, x.word0, x.word1, 1, &handle), t);
  EXPECT_EQ(SmStaCacheGetTxnAndHandle(kAgentA, x.word0, x.word1, 1, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 2);
  EXPECT_EQ(SmStaGiveBackTxnUse(kAgentA, x.word0, x.word1), STA_OK);
  // The serving loop of a session that ends gives nothing back (the use
  // stays for the abort that follows); one that serves on gives it back.
  EXPECT_EQ(SmStaSetTxnUse(kAgentA, x.word0, x.word1, 1), 0);
  auto session = std::make_unique<SessionDescriptor>();
  session->termReason = SESS_TERM_COMM_FAILURE;
  EXPECT_EQ(SmStaGiveBackSessionUse(session.get(), kAgentA, x.word0, x.word1), STA_MUST_ABORT_USE);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 2);
  session->termReason = SESS_TERM_NONE;
  EXPECT_EQ(SmStaGiveBackSessionUse(session.get(), kAgentA, x.word0 + 1, x.word1), STA_NOT_FOUND);
  EXPECT_EQ(SmStaGiveBackSessionUse(session.get(), kAgentA, x.word0, x.word1), STA_OK);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 1);
  // Marked must-abort: the use stays for the abort that follows.
  EXPECT_EQ(SmStaSetTxnAbort(kAgentA, x.word0, x.word1), 0);
  EXPECT_EQ(SmStaGiveBackTxnUse(kAgentA, x.word0, x.word1), STA_MUST_ABORT_USE);
  EXPECT_EQ(smStaIsTxnInUse(kAgentA, x.word0, x.word1), 1);
  EXPECT_EQ(SmStaSetTxnUse(kAgentA, x.word0, x.word1, 0), 0);
  SmStaCacheDeleteTxn(kAgentA, x.word0, x.word1);
  EXPECT_EQ(tmEnd(t), 0);
}

TEST_F(CacheTest, ShowStaCache) {
  EXPECT_EQ(Show(), "Storage Agent Cache is currently empty.\n");
  tmTxnDesc* t = Begin();
  tmidx x = Add(kAgentA, t);
  SmStaCacheDeleteTxn(kAgentA, x.word0, x.word1);
  const std::string rule = "==========================================================\n";
  EXPECT_EQ(Show(), rule + "The following txns are inflight:\n\tNone.\n" + rule);
  x = Add(kAgentA, t);
  txnCache* e = Cache(kAgentA)->inUseList;
  char date[DATE_TEXT_SIZE];
  char time[DATE_TEXT_SIZE];
  EXPECT_EQ(Show(), rule + "The following txns are inflight:\n\tIndex=" + std::to_string(x.word0) + " Date Added is " +
                        FmtDate(e->dateAdded, date) + " Time Added is " + FmtTime(e->dateAdded, time) + "\n" + rule);
  SmStaCacheDeleteTxn(kAgentA, x.word0, x.word1);
  EXPECT_EQ(tmEnd(t), 0);
}

TEST_F(CacheTest, ResetAbortsTheAgentsOlderTransactionsOnly) {
  tmTxnDesc* a1 = Begin();
  tmTxnDesc* a2 = Begin();
  tmTxnDesc* b1 = Begin();
  tmidx xa1 = Add(kAgentA, a1);
  tmidx xa2 = Add(kAgentA, a2);
  tmidx xb1 = Add(kAgentB, b1);
  PackedDate now;
  LocalDate(&now);
  // A time earlier than every entry changes nothing.
  SmStaCacheReset(kAgentA, DecrMins(now, 5));
  EXPECT_TRUE(Live(a1, xa1));
  EXPECT_EQ(Length(Cache(kAgentA)->inUseList), 2);
  // A serving thread uses a2: it is only marked; a1 is aborted.
  ASSERT_EQ(SmStaCacheGetTxn(kAgentA, xa2.word0, xa2.word1, 1), a2);
  SmStaCacheReset(kAgentA, IncrMins(now, 1));
  EXPECT_FALSE(Live(a1, xa1));
  EXPECT_EQ(SmStaCacheGetTxn(kAgentA, xa1.word0, xa1.word1, 0), nullptr);
  EXPECT_TRUE(Live(a2, xa2));
  EXPECT_EQ(SmStaMustAbortTxn(kAgentA, xa2.word0, xa2.word1), 1);
  EXPECT_TRUE(Live(b1, xb1));
  EXPECT_EQ(SmStaCacheGetTxn(kAgentB, xb1.word0, xb1.word1, 0), b1);
  // The serving thread aborts a2 after its verb, as the serving loop does.
  tmAbort(a2);
  SmStaCacheDeleteTxn(kAgentA, xa2.word0, xa2.word1);
  EXPECT_EQ(Length(Cache(kAgentA)->inUseList), 0);
  EXPECT_EQ(Length(Cache(kAgentA)->freeList), STA_POOL_ENTRIES);
  SmStaCacheDeleteTxn(kAgentB, xb1.word0, xb1.word1);
  EXPECT_EQ(tmEnd(b1), 0);
}

// Dates have whole seconds: a reset to the second an entry was added in
// takes that entry as older (an agent restarted within the second of its
// killed life's last transaction gets it aborted).
TEST_F(CacheTest, ResetToTheSecondOfAnEntryAbortsIt) {
  tmTxnDesc* a1 = Begin();
  tmidx xa1 = Add(kAgentA, a1);
  PackedDate added = Cache(kAgentA)->inUseList->dateAdded;
  SmStaCacheReset(kAgentA, added);
  EXPECT_FALSE(Live(a1, xa1));
  EXPECT_EQ(Length(Cache(kAgentA)->inUseList), 0);
}

// A batch holds work on an agent transaction (tmIncreaseProcessCount) and
// then needs the cache; a reset or a removal of that agent meanwhile must
// finish: it aborts the transaction outside the cache's mutexes, and the
// abort waits for the batch to end its work.
class BatchAgainstCache : public CacheTest {
 protected:
  void Run(const std::function<void()>& removeOrReset, bool expectCacheGone) {
    tmTxnDesc* t = Begin();
    tmidx x = Add(kAgentA, t);
    tmIncreaseProcessCount(t);
    std::atomic<bool> go{false};
    std::atomic<int> batchResult{-99};
    Worker batch([&] {
      outtest::PollUntil([&] { return go.load(); }, 20000);
      // The batch's next step needs the cache.
      batchResult = SmStaSetTxnAbort(kAgentA, x.word0, x.word1);
      tmDecreaseProcessCount(t);
    });
    Worker remover(removeOrReset);
    // The abort has begun (and waits for the batch's work).
    EXPECT_TRUE(outtest::PollUntil([&] { return manager_->Read([&](TMV*) { return t->endInFlight != 0; }); }));
    go = true;
    batch.Finish("the batch");
    remover.Finish("the reset or removal");
    EXPECT_EQ(batchResult.load(), STA_NO_ENTRY);  // its entry was gone when it asked
    EXPECT_FALSE(Live(t, x));
    EXPECT_EQ(Cache(kAgentA) == nullptr, expectCacheGone);
  }
};

TEST_F(BatchAgainstCache, ResetFinishes) {
  PackedDate later;
  LocalDate(&later);
  later = IncrMins(later, 1);
  Run([&] { SmStaCacheReset(kAgentA, later); }, false);
}

TEST_F(BatchAgainstCache, RemovalFinishes) {
  std::atomic<int> result{-1};
  Run([&] { result = RemoveStaTxnCache(kAgentA); }, true);
  EXPECT_EQ(result.load(), 0);
}

TEST_F(CacheTest, RemovalLeavesATransactionInUseToItsThread) {
  tmTxnDesc* busy = Begin();
  tmTxnDesc* idle = Begin();
  tmidx xb = Add(kAgentA, busy);
  tmidx xi = Add(kAgentA, idle);
  tmTxnDesc* other = Begin();
  tmidx xo = Add(kAgentB, other);
  ASSERT_EQ(SmStaCacheGetTxn(kAgentA, xb.word0, xb.word1, 1), busy);
  EXPECT_EQ(RemoveStaTxnCache(kAgentA), 0);
  EXPECT_FALSE(Live(idle, xi));
  EXPECT_TRUE(Live(busy, xb));
  // Its serving thread still finds the entry, marked to abort.
  EXPECT_EQ(SmStaMustAbortTxn(kAgentA, xb.word0, xb.word1), 1);
  staTxnCache* removed = Cache(kAgentA);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->removed, 1);
  // A new transaction of the agent goes to a new cache; a second removal
  // finds only that one.
  tmTxnDesc* fresh = Begin();
  tmidx xf = Add(kAgentA, fresh);
  EXPECT_NE(Cache(kAgentA), removed);
  EXPECT_EQ(RemoveStaTxnCache(kAgentA), 0);
  EXPECT_FALSE(Live(fresh, xf));
  EXPECT_EQ(RemoveStaTxnCache(kAgentA), STA_NOT_FOUND);
  // The thread aborts after its verb; the removed cache goes with its last entry.
  EXPECT_EQ(SmStaSetTxnUse(kAgentA, xb.word0, xb.word1, 0), 0);
  tmAbort(busy);
  SmStaCacheDeleteTxn(kAgentA, xb.word0, xb.word1);
  EXPECT_EQ(Cache(kAgentA), nullptr);
  EXPECT_TRUE(Live(other, xo));
  smStaCacheHalt();
  EXPECT_FALSE(Live(other, xo));
  EXPECT_EQ(anchor_.staCaches, nullptr);
}

int LiveBlocksOf(const char* file) {
  static pk::AllocGroup groups[pk::PK_ALLOC_TABLE_ENTRIES];
  bool ranOut = false;
  int n = pk::CollectAllocGroups(groups, pk::PK_ALLOC_TABLE_ENTRIES, &ranOut);
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (groups[i].file != nullptr && std::strstr(groups[i].file, file) != nullptr) count += groups[i].count;
  return count;
}

TEST_F(CacheTest, AgentWatchFreesHandleBlocksAtTheEnd) {
  SmStaCacheAddTxnWatch(100, 7);
  SmStaCacheAddTxnWatch(101, 7);
  staTxnCache* cache = Cache("STA");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(Length(cache->freeList), 0);  // no pool on the agent side
  EXPECT_EQ(Length(cache->inUseList), 2);
  int before = LiveBlocksOf("sta_cache_test.cpp");
  EXPECT_EQ(SmStaCacheAddHandleWatch(nullptr, 100, 7, PK_ALLOC(64), 1), 0);
  EXPECT_EQ(SmStaCacheAddHandleWatch(nullptr, 100, 7, PK_ALLOC(64), 7), 0);  // grows to 10 slots
  EXPECT_EQ(SmStaCacheAddHandleWatch(nullptr, 101, 7, PK_ALLOC(64), 2), 0);
  void* orphan = PK_ALLOC(64);
  EXPECT_EQ(SmStaCacheAddHandleWatch(nullptr, 999, 7, orphan, 1), -1);
  PK_FREE(orphan);
  EXPECT_EQ(LiveBlocksOf("sta_cache_test.cpp"), before + 3);
  EXPECT_EQ(cache->inUseList->next->handleCapacity, 10);
  SmStaCacheDeleteTxnWatch(100, 7);
  EXPECT_EQ(LiveBlocksOf("sta_cache_test.cpp"), before + 1);
  SmStaCacheDeleteTxnWatch(101, 7);
  EXPECT_EQ(LiveBlocksOf("sta_cache_test.cpp"), before);
  SmStaCacheDeleteTxnWatch(101, 7);  // already gone: nothing
  EXPECT_EQ(Length(cache->inUseList), 0);
}

// An ended transaction's entry is kept and taken by the next begin, as it
// was at its first: nothing of the transaction before (its index, handles,
// abort mark) comes with it, and no new entry is made while one is kept.
TEST_F(CacheTest, AgentWatchEntriesAreTakenAgainCleared) {
  SmStaCacheAddTxnWatch(100, 7);
  staTxnCache* cache = Cache("STA");
  ASSERT_NE(cache, nullptr);
  txnCache* first = cache->inUseList;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SmStaCacheAddHandleWatch(nullptr, 100, 7, PK_ALLOC(64), 6), 0);  // grows to 10 slots
  first->mustAbort = 1;
  int before = LiveBlocksOf("sta_cache_test.cpp");
  SmStaCacheDeleteTxnWatch(100, 7);
  EXPECT_EQ(LiveBlocksOf("sta_cache_test.cpp"), before - 1);  // the handle block is freed
  EXPECT_EQ(Length(cache->inUseList), 0);
  EXPECT_EQ(Length(cache->freeList), 1);

  SmStaCacheAddTxnWatch(200, 8);
  EXPECT_EQ(Length(cache->freeList), 0);
  ASSERT_EQ(cache->inUseList, first);
  EXPECT_EQ(first->indexLow, 200u);
  EXPECT_EQ(first->indexHigh, 8u);
  EXPECT_EQ(first->handleCount, 0);
  EXPECT_EQ(first->mustAbort, 0);
  EXPECT_EQ(first->handleCapacity, 10);
  for (int i = 0; i < first->handleCapacity; ++i) EXPECT_EQ(first->handles[i], nullptr) << i;
  EXPECT_EQ(SmStaCacheGetHandle(nullptr, 100, 7, 6), nullptr);
  EXPECT_EQ(SmStaCacheGetHandle(nullptr, 200, 8, 6), nullptr);
  // A second transaction at once gets an entry of its own.
  SmStaCacheAddTxnWatch(201, 8);
  EXPECT_EQ(Length(cache->inUseList), 2);
  EXPECT_NE(cache->inUseList, first);
  SmStaCacheDeleteTxnWatch(200, 8);
  SmStaCacheDeleteTxnWatch(201, 8);
  EXPECT_EQ(Length(cache->freeList), 2);
}

}  // namespace
