// Locks asked together and a table opened behind them in the storage agent:
// this process is the agent, its database server is this test program in
// the server role on loopback. The answers are those of the locks asked
// one at a time against a holder in another transaction, a refused lock
// leaves the transaction to its end with nothing held after it, and a
// table that does not open answers as its own open does.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "inventory/im_int.h"
#include "kernel/tm.h"
#include "tests/inventory/agent_fixture.h"

namespace {

class AgentLocks : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "InventoryDbServerChild.DISABLED_Serve"; }
};

// The file space locks of node 5, file space 2, as the backup query asks them.
struct FsLocks {
  TmLockAsk asks[3] = {{im::LOCK_UNIVERSE, 0, nullptr, 0, isLock},
                       {im::LOCK_NODE, 0, "5", 1, isLock},
                       {im::LOCK_FILESPACE, 0, "5.2", 3, sLock}};
};

// Whether another transaction holds the lock of `ask` in a mode that an
// exclusive request conflicts with (asked without waiting, then released).
bool Held(const TmLockAsk& ask) {
  tmTxnDesc* probe = nullptr;
  if (tmBegin(&probe) != 0) return false;
  int rc = tmLock(probe, ask.type, 0, ask.key, ask.keyLength, xLock, 0);
  tmAbort(probe);
  return rc == TM_LOCK_BUSY;
}

TEST_F(AgentLocks, AskedTogetherTheyAnswerAsOneAtATimeAgainstAHolder) {
  FsLocks f;
  struct Case {
    const char* what;
    int held;         // the lock another transaction holds exclusively, -1 none
    int result;       // of the locks, asked without waiting
    int refused;      // the first lock not granted
  };
  const Case cases[] = {
      {"nothing held", -1, TM_LOCK_GRANTED, 3},
      {"the inventory held", 0, TM_LOCK_BUSY, 0},
      {"the node held", 1, TM_LOCK_BUSY, 1},
      {"the file space held", 2, TM_LOCK_BUSY, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmTxnDesc* other = nullptr;
    ASSERT_EQ(tmBegin(&other), 0) << Console();
    if (c.held >= 0) {
      const TmLockAsk& a = f.asks[c.held];
      ASSERT_EQ(tmLock(other, a.type, 0, a.key, a.keyLength, xLock, 0), TM_LOCK_GRANTED) << Console();
    }
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0) << Console();
    int refused = -1;
    EXPECT_EQ(tmLockInOrder(t, f.asks, 3, 0, &refused), c.result) << Console();
    EXPECT_EQ(refused, c.refused);
    // Every lock before the first refused one is the transaction's.
    tmAbort(other);
    for (int i = 0; i < c.refused && i < 3; ++i) EXPECT_TRUE(Held(f.asks[i])) << "lock " << i;
    // Its end releases every lock, one taken after the refusal too.
    EXPECT_EQ(tmEnd(t), 0) << Console();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Held(f.asks[i])) << "lock " << i << " after the end";
  }
}

TEST_F(AgentLocks, AFileSpacesLocksTakenAndReleasedTogetherAreHeldExactlyBetween) {
  // ImLockFileSpace asks its three locks together and ImUnlockFileSpace
  // releases them together: in between the transaction holds all three,
  // after it none, and the session serves its next request.
  FsLocks f;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ImLockFileSpace(t, 5, 2, sLock), 0) << Console();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Held(f.asks[i])) << "lock " << i;
    ImUnlockFileSpace(t, 5, 2);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Held(f.asks[i])) << "lock " << i << " after the release";
  }
  EXPECT_EQ(tmEnd(t), 0) << Console();
}

TEST_F(AgentLocks, TheLastLockHeldElsewhereIsWaitedFor) {
  FsLocks f;
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&other), 0) << Console();
  ASSERT_EQ(tmLock(other, im::LOCK_FILESPACE, 0, "5.2", 3, xLock, 0), TM_LOCK_GRANTED) << Console();
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  std::atomic<int> result{-1};
  int refused = -1;
  std::thread waiter([&] { result = tmLockInOrder(t, f.asks, 3, 1, &refused); });
  // The node's lock is the waiter's once its locks are in (the file space's
  // is then asked again, waiting); only then does the holder end.
  bool nodeTaken = false;
  for (int i = 0; i < 20000 && !nodeTaken; ++i) nodeTaken = Held(f.asks[1]);
  EXPECT_TRUE(nodeTaken);
  EXPECT_EQ(result.load(), -1) << "granted while the holder holds the file space";
  tmAbort(other);
  waiter.join();
  EXPECT_EQ(result.load(), TM_LOCK_GRANTED) << Console();
  EXPECT_EQ(refused, 3);
  EXPECT_TRUE(Held(f.asks[2]));
  EXPECT_EQ(tmEnd(t), 0) << Console();
}

TEST_F(AgentLocks, ATableOpenedBehindTheLocksAnswersAsItsOwnOpen) {
  FsLocks f;
  // Granted: the handle reads as one opened alone.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  TableHandle* handle = nullptr;
  int opened = -1, refused = -1;
  EXPECT_EQ(tbLockAndOpen(t, f.asks, 3, 1, &refused, im::kBackupObjects, &handle, &opened), 0) << Console();
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(opened, 0) << Console();
  ASSERT_NE(handle, nullptr);
  int columns = 0, keys = 0;
  EXPECT_EQ(tbGetAttr(handle, &columns, &keys, nullptr), 0);
  EXPECT_GT(columns, 0);
  EXPECT_EQ(tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0), 0) << Console();
  ColumnVector row[TB_MAX_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  EXPECT_EQ(tbFetchNext(handle, row, buffer, sizeof buffer), TB_NOT_FOUND) << Console();
  EXPECT_TRUE(Held(f.asks[2]));
  // A table that does not open: the code of its own open, no handle.
  TableHandle* alone = nullptr;
  int own = tbOpen(t, "No.Such.Table", &alone);
  EXPECT_NE(own, 0);
  handle = reinterpret_cast<TableHandle*>(&opened);
  EXPECT_EQ(tbLockAndOpen(t, f.asks, 3, 1, &refused, "No.Such.Table", &handle, &opened), 0) << Console();
  EXPECT_EQ(opened, own);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(tmEnd(t), 0) << Console();

  // A lock refused: nothing opened, and the transaction ends.
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&other), 0) << Console();
  ASSERT_EQ(tmLock(other, im::LOCK_NODE, 0, "5", 1, xLock, 0), TM_LOCK_GRANTED) << Console();
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  handle = reinterpret_cast<TableHandle*>(&opened);
  EXPECT_EQ(tbLockAndOpen(t, f.asks, 3, 0, &refused, im::kBackupObjects, &handle, &opened), TM_LOCK_BUSY)
      << Console();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(opened, TB_NOT_AVAILABLE);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(tmEnd(t), 0) << Console();
  tmAbort(other);
  // The pool is in step: the next transaction opens and reads.
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  EXPECT_EQ(tbLockAndOpen(t, f.asks, 3, 1, &refused, im::kBackupObjects, &handle, &opened), 0) << Console();
  EXPECT_EQ(opened, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0), 0) << Console();
  EXPECT_EQ(tbFetchNext(handle, row, buffer, sizeof buffer), TB_NOT_FOUND) << Console();
  EXPECT_EQ(tmEnd(t), 0) << Console();
}

}  // namespace
