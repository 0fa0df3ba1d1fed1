// Tests of the lock manager: the mode tables, the storage agent's forwarding
// to the database server, and in the server role the local lock table with
// its first-in first-out grants, conversions, the deadlock search, victim
// choice and detector thread, the abort of a lock wait by the resource
// waiter, the virtual-volume hang check, and the SHOW output.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/res.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "tests/kernel/monitor_test_support.h"
#include "tests/kernel/tm_test_support.h"

namespace {

using tmtest::LockRequest;
using tmtest::Manager;

constexpr int kAgent = 0;
constexpr int kServer = 1;
// The number also stands as literal text in the recorded server calls and the expected SHOW
// output, so changing it here means changing those strings too.
constexpr uint32_t kType = 17001;

// ---------------------------------------------------------------------------
// Mode tables
// ---------------------------------------------------------------------------

TEST(LockModeTest, Names) {
  const char* names[] = {"noLock", "isLock", "ixLock", "sLock", "xixLock", "sixLock", "xLock"};
  for (int mode = 0; mode <= 6; ++mode) EXPECT_STREQ(tmLockMode(mode), names[mode]);
  EXPECT_STREQ(tmLockMode(7), "Unknown");
  EXPECT_STREQ(tmLockMode(0x103), "sLock");  // the low byte names the mode
  // Mode 0 has a name but cannot be requested, so naming and validity have different lower bounds.
  for (int mode : {0, 7, -1, 255}) EXPECT_EQ(tmIsValidLockMode(mode), 0) << mode;
  for (int mode = 1; mode <= 6; ++mode) EXPECT_EQ(tmIsValidLockMode(mode), 1) << mode;
}

TEST(LockModeTest, CompatibilityIsSymmetricWithTheKnownPairs) {
  // Covers all 49 ordered pairs including noLock, which is why the table of cases below needs each
  // pair in one order only.
  for (int a = 0; a <= 6; ++a)
    for (int b = 0; b <= 6; ++b)
      EXPECT_EQ(txnmgr::LockCompatible(a, b), txnmgr::LockCompatible(b, a)) << a << "," << b;
  // The pairs that are easy to get wrong: ixLock and xixLock go together, yet two xixLock holders
  // do not, and sixLock admits isLock but not ixLock.
  struct Case {
    int a, b, compatible;
  } cases[] = {
      {xLock, noLock, 1}, {xLock, isLock, 0}, {xLock, xLock, 0},   {ixLock, xixLock, 1},
      {ixLock, sLock, 0}, {xixLock, xixLock, 0}, {sLock, sLock, 1}, {sixLock, isLock, 1},
      {sixLock, ixLock, 0}, {isLock, ixLock, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(txnmgr::LockCompatible(c.a, c.b), c.compatible) << c.a << "," << c.b;
}

TEST(LockModeTest, ConversionMatchesTheSummaryForCompatibleModes) {
  // Starts at 1 because noLock is never requested. Incompatible pairs are skipped here: two
  // transactions cannot hold them together, so the conversions of such pairs are checked one by
  // one after the loop.
  for (int a = 1; a <= 6; ++a)
    for (int b = 1; b <= 6; ++b)
      if (txnmgr::LockCompatible(a, b)) {
        EXPECT_EQ(txnmgr::ConversionMode(a, b), txnmgr::LockSummaryTable[a][b]) << a << "," << b;
      }
  // Modes one transaction may hold but two may not share.
  EXPECT_EQ(txnmgr::ConversionMode(sLock, xixLock), sixLock);
  EXPECT_EQ(txnmgr::ConversionMode(sLock, xLock), xLock);
  EXPECT_EQ(txnmgr::ConversionMode(xixLock, xixLock), xixLock);
  // A weaker request never lowers the mode held, which is what lets a holder of xLock ask for
  // sLock again without losing anything.
  EXPECT_EQ(txnmgr::ConversionMode(xLock, isLock), xLock);
}

// The slot is the fraction of sum * 0.618034, scaled to the table size. For type 1, name space 2
// and key {1, 2} the sum is 1 + 2 + 258 = 261; 261 * 0.618034 = 161.3069, and 0.3069 * 512 gives
// slot 157.
TEST(LockModeTest, HashSlotFollowsTheGoldenRatioRule) {
  const unsigned char two[] = {1, 2};
  // The leading 9 lies outside the last four bytes, so it must not change the sum. In the two-byte
  // key above, the first byte counts 256 times: 1 * 256 + 2 = 258.
  const unsigned char five[] = {9, 1, 0, 0, 0};
  struct Case {
    uint32_t type, nameSpace;
    const unsigned char* key;
    uint16_t keyLen;
    uint32_t sum;
  } cases[] = {
      {1, 0, nullptr, 0, 1},
      {1, 2, two, 2, 1 + 2 + 258},
      {0, 0, five, 5, 1},  // the last four bytes, little-endian
  };
  for (const auto& c : cases) {
    double product = c.sum * 0.618034;
    auto expected = static_cast<uint32_t>((product - static_cast<uint64_t>(product)) * 512);
    EXPECT_EQ(txnmgr::HashLock(c.type, c.nameSpace, c.key, c.keyLen, 512), expected);
  }
  // A fixed number beside the computed ones, so that a mistake shared by the formula above and the
  // function still shows: 0.618034 * 512 = 316.4, cut to 316.
  EXPECT_EQ(txnmgr::HashLock(1, 0, nullptr, 0, 512), 316u);
}

// ---------------------------------------------------------------------------
// Storage agent: the database server holds the locks
// ---------------------------------------------------------------------------

TEST(LockAgentTest, RequestsGoToTheDatabaseServer) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  // The index the server hands out for the next transaction; it comes back as the "3 4" in each
  // recorded lock and unlock call.
  m.server().nextIndex = tmidx{3, 4};
  tmTxnDesc* t = m.Begin();
  // The agent must hand back the server's answer unchanged, including a value such as 7 that it
  // has no need to understand.
  for (int answer : {0, 1, 7}) {
    m.server().lockRc = answer;
    EXPECT_EQ(tmtest::Lock(t, kType, "NODE1", sLock, 1), answer);
  }
  tmUnlock(t, kType, 0, "NODE1", 5);
  // Taken before tmEnd, so nothing sent by the end is counted. The five are one call ahead of the
  // first lock, three locks and one unlock.
  auto calls = m.server().Calls();
  ASSERT_EQ(calls.size(), 5u);
  // Reads as transaction index, type, name space, key, mode 3 (sLock) and the wait flag 1. An
  // unlock carries neither mode nor wait flag.
  EXPECT_EQ(calls[1], "lock 3 4 17001 0 NODE1 3 1");
  EXPECT_EQ(calls[4], "unlock 3 4 17001 0 NODE1");
  // No local table in the agent, and nothing to show of it.
  EXPECT_EQ(m.tmv()->lockSlots, nullptr);
  EXPECT_EQ(m.Show(tmShowLockTable), "");
  EXPECT_EQ(m.Show([](OutputStream* s) { tmShowDeadlocks(s, 1); }), "");
  EXPECT_EQ(m.Show(tmShowVars), "");
  EXPECT_EQ(tmEnd(t), 0);
}

TEST(LockAgentTest, UnreachableServerRefusesTheLock) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  // Cleared after Begin, so the transaction exists and it is the lock request itself that finds no
  // server.
  smSetTmClientVector(nullptr);
  EXPECT_EQ(tmtest::Lock(t, kType, "N", xLock, 1), TM_LOCK_NO_SERVER);
  // A null transaction, or a null key with a nonzero length, is answered as a bad request even
  // though no server can be reached: the arguments are checked first.
  EXPECT_EQ(tmLock(nullptr, kType, 0, "N", 1, xLock, 1), TM_LOCK_BAD_REQUEST);
  EXPECT_EQ(tmLock(t, kType, 0, nullptr, 4, xLock, 1), TM_LOCK_BAD_REQUEST);
  tmAbort(t);
}

TEST(LockFatalTest, ModeOutsideOneToSixStopsTheServer) {
  struct Case {
    int mode;
    const char* identifier;
  } cases[] = {{0, "TMLOCK001"}, {7, "TMLOCK002"}};
  for (const auto& c : cases) {
    // The request ends the process, so it runs in a child. If it came back, the body would return
    // 0 and the status check below would fail.
    auto result = montest::RunInChild([&] {
      Manager m(kServer);
      tmTxnDesc* t = m.Begin();
      tmtest::Lock(t, kType, "K", c.mode, 0);
      return 0;
    });
    EXPECT_NE(result.status, 0) << c.mode;
    EXPECT_NE(result.output.find(c.identifier), std::string::npos) << result.output;
  }
}

// ---------------------------------------------------------------------------
// Server role: grants
// ---------------------------------------------------------------------------

TEST(LockTableTest, FirstRequestIsGrantedAndRepeatsAreHeld) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  EXPECT_EQ(tmtest::Lock(t, kType, "A", xLock), 0);
  EXPECT_EQ(tmtest::Lock(t, kType, "A", sLock), 0);  // covered by the xLock held
  EXPECT_EQ(tmtest::Lock(t, kType, "A", xLock), 0);
  EXPECT_EQ(tmtest::Lock(t, kType, "", sLock), 0);   // a lock without key
  // Counts locks, not requests: four requests were granted on two names, "A" and the empty key.
  // The transaction's own count follows the same rule.
  EXPECT_EQ(m.tmv()->lockCount, 2);
  EXPECT_EQ(t->locksHeld, 2);
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(m.tmv()->lockCount, 0);
  // Ending the last holder takes the lock out of the table altogether; an empty descriptor is not
  // left behind.
  EXPECT_EQ(m.Read([](TMV* tmv) { return txnmgr::HashFind(tmv, kType, 0, "A", 1); }), nullptr);
}

TEST(LockTableTest, ConflictWithoutWaitIsBusyAndLeavesNothingQueued) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* a = m.Begin();
  tmTxnDesc* b = m.Begin();
  ASSERT_EQ(tmtest::Lock(a, kType, "A", sLock), 0);
  // Had this refused request stayed in the queue, the compatible isLock that follows would have to
  // line up behind it and would be busy as well.
  EXPECT_EQ(tmtest::Lock(b, kType, "A", xLock), TM_LOCK_BUSY);
  EXPECT_EQ(tmtest::Lock(b, kType, "A", isLock), 0);  // compatible, nobody queued
  TmLockDesc* lock = m.Read([](TMV* tmv) { return txnmgr::HashFind(tmv, kType, 0, "A", 1); });
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->waiterCount, 0);
  EXPECT_EQ(lock->holderCount, 2);
  // sLock and isLock held together sum up to sLock, the stronger of the two.
  EXPECT_EQ(lock->summMode, sLock);
  EXPECT_EQ(tmEnd(a), 0);
  EXPECT_EQ(tmEnd(b), 0);
}

// Locks taken in order stop at the first one not granted: nothing after it
// is asked, in the server role and in an agent whose client asks one at a
// time.
TEST(LockTableTest, LocksInOrderStopAtTheFirstNotGranted) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* holder = m.Begin();
  ASSERT_EQ(tmtest::Lock(holder, kType, "B", xLock), 0);
  tmTxnDesc* t = m.Begin();
  const TmLockAsk asks[] = {{kType, 0, "A", 1, isLock}, {kType, 0, "B", 1, isLock}, {kType, 0, "C", 1, sLock}};
  // Starts at a value that is no index, so each check below proves that the call stored something.
  int refused = -1;
  // The result parameter receives the index of the ask that was not granted: "A" at 0 succeeds,
  // "B" at 1 is busy, "C" is never asked. The lock on "A" is kept, so the caller must still end or
  // abort the transaction to release it.
  EXPECT_EQ(tmLockInOrder(t, asks, 3, 0, &refused), TM_LOCK_BUSY);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(t->locksHeld, 1) << "only the lock before the busy one";
  EXPECT_EQ(m.Read([](TMV* tmv) { return txnmgr::HashFind(tmv, kType, 0, "C", 1); }), nullptr);
  EXPECT_EQ(tmEnd(holder), 0);
  // "A" is asked for again while still held and is not counted twice, so the count goes from 1 to
  // 3.
  EXPECT_EQ(tmLockInOrder(t, asks, 3, 0, &refused), 0);
  // When everything is granted the index equals the number of asks, one past the last; with zero
  // asks that is 0.
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(t->locksHeld, 3);
  EXPECT_EQ(tmLockInOrder(t, asks, 0, 0, &refused), 0);
  EXPECT_EQ(refused, 0);
  // A null array is refused when the count is not zero.
  EXPECT_EQ(tmLockInOrder(t, nullptr, 2, 0, &refused), TM_LOCK_BAD_REQUEST);
  EXPECT_EQ(tmEnd(t), 0);
}

TEST(LockAgentTest, LocksInOrderWithoutTheirSlotGoOneAtATime) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  m.server().nextIndex = tmidx{3, 4};
  tmTxnDesc* t = m.Begin();
  m.server().lockRc = 0;
  const TmLockAsk asks[] = {{kType, 0, "N1", 2, isLock}, {kType, 0, "N2", 2, sLock}};
  int refused = -1;
  // Without a combined call in the client, each ask becomes a server call of its own, so the log
  // has to show them in array order.
  EXPECT_EQ(tmLockInOrder(t, asks, 2, 1, &refused), 0);
  EXPECT_EQ(refused, 2);
  // From now on the server refuses: the first ask fails at index 0 and the second is not sent.
  // That makes four calls in all: one before the locks, two granted, one refused.
  m.server().lockRc = 1;
  EXPECT_EQ(tmLockInOrder(t, asks, 2, 1, &refused), 1);
  EXPECT_EQ(refused, 0);
  auto calls = m.server().Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], "lock 3 4 17001 0 N1 1 1");
  EXPECT_EQ(calls[2], "lock 3 4 17001 0 N2 3 1");
  EXPECT_EQ(calls[3], "lock 3 4 17001 0 N1 1 1");
  EXPECT_EQ(tmEnd(t), 0);
}

// With an sLock holder and xLock then sLock requests queued, releasing the
// holder grants only the xLock: the sLock request behind it keeps waiting.
TEST(LockTableTest, GrantsFollowTheQueueOrder) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* holder = m.Begin();
  tmTxnDesc* writer = m.Begin();
  tmTxnDesc* reader = m.Begin();
  ASSERT_EQ(tmtest::Lock(holder, kType, "A", sLock), 0);
  LockRequest x(writer, kType, "A", xLock);
  ASSERT_TRUE(x.started());
  // Without this wait the reader's request could reach the queue first and be granted next to the
  // holder's sLock, and the order under test would never arise.
  ASSERT_TRUE(outtest::PollUntil([&] { return x.Waiting(m); }));
  // A compatible request behind an incompatible one waits too.
  EXPECT_EQ(tmtest::Lock(reader, kType, "A", sLock, 0), TM_LOCK_BUSY);
  LockRequest s(reader, kType, "A", sLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return s.Waiting(m); }));

  // Releases the sLock; the grant pass takes the xLock at the head and stops there, because the
  // sLock behind it conflicts with the new holder.
  EXPECT_EQ(tmEnd(holder), 0);
  ASSERT_TRUE(x.WaitDone());
  EXPECT_EQ(x.rc(), 0);
  EXPECT_FALSE(s.done());
  EXPECT_TRUE(s.Waiting(m));
  // The writer must end before the reader's request can finish; waiting for the reader first would
  // run into the time limit.
  EXPECT_EQ(tmEnd(writer), 0);
  ASSERT_TRUE(s.WaitDone());
  EXPECT_EQ(s.rc(), 0);
  EXPECT_EQ(tmEnd(reader), 0);
  EXPECT_EQ(m.tmv()->lockCount, 0);
}

TEST(LockTableTest, ConversionWaitsForTheOtherHolders) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* a = m.Begin();
  tmTxnDesc* b = m.Begin();
  ASSERT_EQ(tmtest::Lock(a, kType, "A", sLock), 0);
  ASSERT_EQ(tmtest::Lock(b, kType, "A", sLock), 0);
  // A transaction's own sLock does not stand in its way; the sLock of b does. The refused attempt
  // leaves a with the sLock it had.
  EXPECT_EQ(tmtest::Lock(a, kType, "A", xLock), TM_LOCK_BUSY);
  LockRequest up(a, kType, "A", xLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return up.Waiting(m); }));
  tmUnlock(b, kType, 0, "A", 1);
  ASSERT_TRUE(up.WaitDone());
  EXPECT_EQ(up.rc(), 0);
  TmLockDesc* lock = m.Read([](TMV* tmv) { return txnmgr::HashFind(tmv, kType, 0, "A", 1); });
  ASSERT_NE(lock, nullptr);
  // The converted lock replaces the sLock of the same holder, so there is one holder in xLock and
  // not two entries for a.
  EXPECT_EQ(lock->holderCount, 1);
  EXPECT_EQ(lock->summMode, xLock);
  // A conversion alone on the lock is granted at once: sLock plus ixLock.
  EXPECT_EQ(tmtest::Lock(b, kType, "B", sLock), 0);
  EXPECT_EQ(tmtest::Lock(b, kType, "B", ixLock), 0);
  TmLockDesc* other = m.Read([](TMV* tmv) { return txnmgr::HashFind(tmv, kType, 0, "B", 1); });
  // The summary of a lock with one holder is that holder's mode, here the result of converting
  // sLock with ixLock.
  EXPECT_EQ(other->summMode, sixLock);
  EXPECT_EQ(tmEnd(a), 0);
  EXPECT_EQ(tmEnd(b), 0);
}

TEST(LockTableTest, LongKeysAreComparedWhole) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* a = m.Begin();
  tmTxnDesc* b = m.Begin();
  // Forty bytes, of which only the last four enter the hash, so telling these locks apart is left
  // to the full comparison of key and type.
  std::string key(40, 'K');
  std::string other = key;
  other[0] = 'L';  // same length and last four bytes: the same slot, another lock
  ASSERT_EQ(tmtest::Lock(a, kType, key, xLock), 0);
  EXPECT_EQ(tmtest::Lock(b, kType, key, sLock), TM_LOCK_BUSY);
  EXPECT_EQ(tmtest::Lock(b, kType, other, xLock), 0);
  EXPECT_EQ(tmtest::Lock(b, kType + 1, key, xLock), 0);
  // One lock held by a and two by b: the other key, and the same key under another type. The busy
  // request added none.
  EXPECT_EQ(m.tmv()->lockCount, 3);
  tmAbort(a);
  tmAbort(b);
  EXPECT_EQ(m.tmv()->lockCount, 0);
}

TEST(LockTableTest, AbortOfAWaitingTransactionEndsItsRequest) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* holder = m.Begin();
  tmTxnDesc* waiter = m.Begin();
  ASSERT_EQ(tmtest::Lock(holder, kType, "A", xLock), 0);
  LockRequest r(waiter, kType, "A", sLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return r.Waiting(m); }));
  tmAbort(waiter);  // from another thread than the one that waits
  ASSERT_TRUE(r.WaitDone());
  EXPECT_EQ(r.rc(), TM_LOCK_ABORTED);
  TmLockDesc* lock = m.Read([](TMV* tmv) { return txnmgr::HashFind(tmv, kType, 0, "A", 1); });
  // The lock itself stays, because the holder still has it; only the queue entry of the aborted
  // transaction is gone. That transaction is finished and must not be ended again.
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->waiterCount, 0);
  EXPECT_EQ(tmEnd(holder), 0);
}

// Differs from aborting the transaction: this ends the wait alone, so the transaction is still
// alive afterwards and needs its own tmEnd.
TEST(LockTableTest, ResourceWaiterAbortEndsTheWait) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* holder = m.Begin();
  tmTxnDesc* waiter = m.Begin();
  ASSERT_EQ(tmtest::Lock(holder, kType, "A", xLock), 0);
  // The transaction is looked up by its sequence number, the one field filled in here; the rest
  // stays zero.
  admResourceObject entry{};
  entry.txnSeqNo = tmGetTsn(waiter);
  EXPECT_EQ(tmLockAbort(&entry), 1);  // not waiting yet
  LockRequest r(waiter, kType, "A", xLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return r.Waiting(m); }));
  // 0 means a wait was ended; 1 means there was nothing to end, either because the transaction is
  // not waiting or because it does not exist.
  EXPECT_EQ(tmLockAbort(&entry), 0);
  ASSERT_TRUE(r.WaitDone());
  EXPECT_EQ(r.rc(), TM_LOCK_ABORTED);
  entry.txnSeqNo = Tsn{0, 77, 77};
  EXPECT_EQ(tmLockAbort(&entry), 1);  // no such transaction
  EXPECT_EQ(tmEnd(waiter), 0);
  EXPECT_EQ(tmEnd(holder), 0);
}

// ---------------------------------------------------------------------------
// Deadlocks
// ---------------------------------------------------------------------------

// Two transactions that wait for each other: `first` holds A and waits for
// B, `second` holds B and waits for A.
struct Deadlock {
  // The struct does not end these transactions. The test must abort the victim first and then end
  // the other, whose wait is over only once the victim's lock is released.
  tmTxnDesc* first;
  tmTxnDesc* second;
  // Held by pointer because the requests can start only after both transactions have their first
  // lock.
  std::unique_ptr<LockRequest> firstWaits;
  std::unique_ptr<LockRequest> secondWaits;

  // Takes the low part of each sequence number, so a test decides which transaction is older
  // regardless of the order in which they begin.
  Deadlock(Manager& m, uint32_t firstLow, uint32_t secondLow) {
    // Begin hands out the number after the last one: with 9 asked for, the last is set to 8 and
    // the new transaction becomes 0:9.
    m.tmv()->lastTsn.low = firstLow - 1;
    first = m.Begin();
    m.tmv()->lastTsn.low = secondLow - 1;
    second = m.Begin();
    // EXPECT is used throughout because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(tmtest::Lock(first, kType, "A", xLock), 0);
    EXPECT_EQ(tmtest::Lock(second, kType, "B", xLock), 0);
    firstWaits = std::make_unique<LockRequest>(first, kType, "B", xLock);
    EXPECT_TRUE(outtest::PollUntil([&] { return firstWaits->Waiting(m); }));
    // sLock here and xLock in the other request, so the report has to print the right waiting mode
    // for each transaction.
    secondWaits = std::make_unique<LockRequest>(second, kType, "A", sLock);
    EXPECT_TRUE(outtest::PollUntil([&] { return secondWaits->Waiting(m); }));
  }
};

TEST(DeadlockTest, ShowFindsTheCycleAndResolveFailsTheOldest) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  pkSetClockForTest(1000, 0);  // the search's pauses between slots are short
  // The victim is the smaller TSN even when it began second in the table.
  Deadlock d(m, 9, 5);
  // With 0 the search reports and leaves the cycle alone, as the two checks after the texts
  // confirm; with 1 it also fails a victim.
  std::string shown = m.Show([](OutputStream* s) { tmShowDeadlocks(s, 0); });
  EXPECT_NE(shown.find("A Deadlock was found:\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Transaction 0:9.\n  Waiting for Lock mode xLock on: Type=17001, NameSpace=0, Key='B'\n"
                       "  Held by transaction 0:5 in mode xLock.\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Transaction 0:5.\n  Waiting for Lock mode sLock on: Type=17001, NameSpace=0, Key='A'\n"
                       "  Held by transaction 0:9 in mode xLock.\n"),
            std::string::npos)
      << shown;
  EXPECT_FALSE(d.firstWaits->done());
  EXPECT_FALSE(d.secondWaits->done());

  m.Show([](OutputStream* s) { tmShowDeadlocks(s, 1); });
  ASSERT_TRUE(d.secondWaits->WaitDone());
  EXPECT_EQ(d.secondWaits->rc(), TM_LOCK_DEADLOCK);
  // Failing the victim's request does not release what it holds: 0:5 still has "B", so the other
  // transaction goes on waiting until the abort below.
  EXPECT_FALSE(d.firstWaits->done());
  EXPECT_NE(m.console().find("Deadlock victim 0:5."), std::string::npos) << m.console();

  tmAbort(d.second);  // the victim gives up: the other goes on
  ASSERT_TRUE(d.firstWaits->WaitDone());
  EXPECT_EQ(d.firstWaits->rc(), 0);
  EXPECT_EQ(m.Show([](OutputStream* s) { tmShowDeadlocks(s, 0); }), "No deadlocks found.\n");
  EXPECT_EQ(tmEnd(d.first), 0);
}

TEST(DeadlockTest, ConversionOfTwoSharedHoldersIsADeadlock) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  pkSetClockForTest(1000, 0);
  tmTxnDesc* a = m.Begin();
  tmTxnDesc* b = m.Begin();
  ASSERT_EQ(tmtest::Lock(a, kType, "A", sLock), 0);
  ASSERT_EQ(tmtest::Lock(b, kType, "A", sLock), 0);
  // Each side keeps its sLock while it waits for xLock, so each waits for the other's sLock and
  // the cycle lies within a single lock.
  LockRequest ua(a, kType, "A", xLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return ua.Waiting(m); }));
  // One conversion alone is no deadlock: it waits only for the other holder.
  EXPECT_EQ(m.Show([](OutputStream* s) { tmShowDeadlocks(s, 0); }), "No deadlocks found.\n");
  LockRequest ub(b, kType, "A", xLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return ub.Waiting(m); }));
  m.Show([](OutputStream* s) { tmShowDeadlocks(s, 1); });
  ASSERT_TRUE(ua.WaitDone());  // a is older
  EXPECT_EQ(ua.rc(), TM_LOCK_DEADLOCK);
  // Drops the sLock of a, which leaves b as the sole holder, and its conversion can go through.
  tmAbort(a);
  ASSERT_TRUE(ub.WaitDone());
  EXPECT_EQ(ub.rc(), 0);
  EXPECT_EQ(tmEnd(b), 0);
}

// A pass only searches when the same transaction has been the oldest since
// the pass before.
TEST(DeadlockTest, DetectorPassSearchesOnlyAfterTheOldestStayedOnePeriod) {
  // The passes are called directly, so the test decides when each one happens and does not depend
  // on a thread's timing.
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  pkSetClockForTest(1000, 0);
  Deadlock d(m, 5, 9);
  EXPECT_EQ(txnmgr::DeadlockDetectorPass(), 0);  // the oldest is new: no search
  EXPECT_FALSE(d.firstWaits->done());
  // Transaction 0:5 was the oldest in the pass before and still is, so this pass searches and
  // fails its request.
  EXPECT_EQ(txnmgr::DeadlockDetectorPass(), 1);
  ASSERT_TRUE(d.firstWaits->WaitDone());
  EXPECT_EQ(d.firstWaits->rc(), TM_LOCK_DEADLOCK);
  tmAbort(d.first);
  ASSERT_TRUE(d.secondWaits->WaitDone());
  EXPECT_EQ(d.secondWaits->rc(), 0);
  EXPECT_EQ(tmEnd(d.second), 0);
  EXPECT_EQ(txnmgr::DeadlockDetectorPass(), 0);  // nothing left
}

TEST(DeadlockTest, DetectorThreadBreaksADeadlockWithMessage390) {
  // Set before the Manager exists, because the detector thread it starts would otherwise begin its
  // first wait at normal speed.
  pkSetClockForTest(1000, 0);  // the detector's 300 seconds last 0.3 s
  // The lock flag starts the detector thread, confirmed by the check on the next lines; no test
  // code calls the search here.
  Manager m(kServer, 5, /*lockFlag=*/1);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(txnmgr::DeadlockDetectorRunning(), 1);
  Deadlock d(m, 5, 9);
  // The detector needs two passes with the same oldest transaction, so the victim may fail only in
  // the second period. The limit is far above that to allow for a slow machine.
  ASSERT_TRUE(d.firstWaits->WaitDone(60000));
  EXPECT_EQ(d.firstWaits->rc(), TM_LOCK_DEADLOCK);
  EXPECT_NE(m.console().find("Deadlock victim 0:5."), std::string::npos) << m.console();
  tmAbort(d.first);
  ASSERT_TRUE(d.secondWaits->WaitDone());
  EXPECT_EQ(tmEnd(d.second), 0);
  txnmgr::StopDeadlockDetector();
  EXPECT_EQ(txnmgr::DeadlockDetectorRunning(), 0);
}

// Several threads take shared and exclusive locks on a few names in changing
// order; the deadlocks that arise are broken by searches from the test's
// thread. Every transaction ends, nothing is granted twice, and the table is
// empty at the end.
TEST(DeadlockTest, ConcurrentTransactionsAllEndAndLeaveNoLocks) {
  Manager m(kServer, 2);
  ASSERT_TRUE(m.ok());
  pkSetClockForTest(1000, 0);
  constexpr int kWorkers = 4;
  constexpr int kRounds = 150;
  // Written by one worker thread and read by the test thread, hence the atomics. The index seeds
  // the random sequence, and the number identifies the thread for the join.
  struct Worker {
    int index = 0;
    std::atomic<int> finished{0};
    std::atomic<int> victims{0};
    std::atomic<int> conflicts{0};  // two exclusive holders seen at once
    int number = -1;
  } workers[kWorkers];
  // Static because the body captures nothing, so that it can be passed as a plain function
  // pointer. Statics outlive the test, so the counts are reset before each run.
  static std::atomic<int> exclusiveHolders[3];
  for (auto& e : exclusiveHolders) e.store(0);
  auto body = [](void* argument) {
    auto* w = static_cast<Worker*>(argument);
    uint32_t seed = 12345u + static_cast<uint32_t>(w->index);
    for (int round = 0; round < kRounds; ++round) {
      tmTxnDesc* t = nullptr;
      if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) break;
      int held[3] = {0, 0, 0};
      bool failed = false;
      for (int step = 0; step < 3 && !failed; ++step) {
        // A fixed generator per worker makes the requests repeatable, though not their
        // interleaving. Worker 0 starts at 12345, and the first step gives 3554416254: the upper
        // half 54236 modulo 3 is 2 and bit 8 is 0, so it asks for sLock on "C".
        seed = seed * 1103515245u + 12345u;
        int name = static_cast<int>((seed >> 16) % 3);
        int mode = ((seed >> 8) & 1) != 0 ? xLock : sLock;
        std::string key(1, static_cast<char>('A' + name));
        // Waits for the lock, so the worker may block here until a search from the test thread
        // fails it as a victim.
        int rc = tmtest::Lock(t, kType, key, mode, 1);
        if (rc == TM_LOCK_DEADLOCK) {
          w->victims.fetch_add(1);
          failed = true;
        } else if (rc == 0 && mode == xLock && held[name] != xLock) {
          // A nonzero count before the addition means another transaction still has this name
          // exclusively. The check on the mode already held keeps a repeated xLock grant from
          // being counted twice and reported as a conflict with itself.
          if (exclusiveHolders[name].fetch_add(1) != 0) w->conflicts.fetch_add(1);
          held[name] = xLock;
        }
      }
      // The counts go down before the transaction ends. Afterwards the locks are free, and the
      // next holder could raise a count not yet lowered, which would look like a double grant.
      for (int name = 0; name < 3; ++name)
        if (held[name] == xLock) exclusiveHolders[name].fetch_sub(1);
      if (failed)
        tmAbort(t);
      else
        tmEnd(t);
    }
    // Reached also when a begin fails, so the polling thread does not wait for a worker that has
    // stopped early.
    w->finished.store(1);
    return 0;
  };
  for (int i = 0; i < kWorkers; ++i) {
    workers[i].index = i;
    ASSERT_EQ(pkBeginNamedThread(body, &workers[i], nullptr, &workers[i].number, "TmTestWorker"), 0);
  }
  bool allDone = outtest::PollUntil(
      [&] {
        // Each poll searches and resolves, with no stream for the report. The workers depend on
        // it: two that block each other stay blocked until a poll picks a victim.
        tmShowDeadlocks(nullptr, 1);
        for (auto& w : workers)
          if (w.finished.load() == 0) return false;
        return true;
      },
      120000);
  ASSERT_TRUE(allDone);
  for (auto& w : workers) {
    // The threads use the array on this stack frame, so they must be gone before the test returns.
    pkJoinThread(w.number);
    EXPECT_EQ(w.conflicts.load(), 0);
  }
  EXPECT_EQ(m.tmv()->txnCount, 0);
  EXPECT_EQ(m.tmv()->lockCount, 0);
  EXPECT_EQ(m.Show(tmShowLockTable), "\nLock hash table contents (slots=512):\n  *** no locks found ***\n");
}

// ---------------------------------------------------------------------------
// Virtual-volume hang check
// ---------------------------------------------------------------------------

TEST(VVolHangTest, WaiterIsFailedOnlyAfterTenMinutes) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* holder = m.Begin();  // works for another server's volume
  tmTxnDesc* reader = m.Begin();  // an ordinary transaction
  tmTxnDesc* waiter = m.Begin();  // works for another server's volume
  tmRegisterVVolTxn(holder, 1, "SESSIN", 11);
  tmRegisterVVolTxn(waiter, 1, "SESSIN", 22);
  ASSERT_EQ(tmtest::Lock(holder, TM_LOCK_SEQ_BITFILE_ROOT, "", ixLock), 0);
  // Conflicts with the ixLock held, so it queues.
  LockRequest s(reader, TM_LOCK_SEQ_BITFILE_ROOT, "", sLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return s.Waiting(m); }));
  // isLock is compatible with the ixLock held and the sLock requested, yet it waits because the
  // sLock is ahead of it in the queue. It must therefore be queued last.
  LockRequest w(waiter, TM_LOCK_SEQ_BITFILE_ROOT, "", isLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return w.Waiting(m); }));

  // The first pass only marks the waiter; a request is failed by a later pass, once the time since
  // the mark is long enough.
  txnmgr::FindAndResolveVvolDeadlock();  // first seen
  EXPECT_EQ(waiter->hangFlag, 1);
  // One second short of the limit of 600. The clock runs at normal rate here, so the time the test
  // itself takes does not carry it over.
  pkSetClockForTest(1, 599 * 1000);
  txnmgr::FindAndResolveVvolDeadlock();  // not yet ten minutes
  EXPECT_TRUE(w.Waiting(m));
  pkSetClockForTest(1000, 2 * 1000);  // past ten minutes; the random delay passes quickly
  txnmgr::FindAndResolveVvolDeadlock();
  ASSERT_TRUE(w.WaitDone());
  EXPECT_EQ(w.rc(), TM_LOCK_DEADLOCK);
  EXPECT_TRUE(s.Waiting(m));  // the ordinary request still waits

  EXPECT_EQ(tmEnd(holder), 0);
  ASSERT_TRUE(s.WaitDone());
  EXPECT_EQ(s.rc(), 0);
  EXPECT_EQ(tmEnd(reader), 0);
  // The failed request ended the wait, not the transaction, so it is still ended normally.
  EXPECT_EQ(tmEnd(waiter), 0);
}

// Same queue as in the test above except for the lock type, so the type alone accounts for the
// different outcome.
TEST(VVolHangTest, OrdinaryLockTypesAreNotLookedAt) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* holder = m.Begin();
  tmTxnDesc* reader = m.Begin();
  tmTxnDesc* waiter = m.Begin();
  tmRegisterVVolTxn(holder, 1, "SESSIN", 11);
  tmRegisterVVolTxn(waiter, 1, "SESSIN", 22);
  ASSERT_EQ(tmtest::Lock(holder, kType, "", ixLock), 0);
  LockRequest s(reader, kType, "", sLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return s.Waiting(m); }));
  LockRequest w(waiter, kType, "", isLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return w.Waiting(m); }));
  txnmgr::FindAndResolveVvolDeadlock();
  // The flag is never set, so no time starts to run for this request; one pass is enough to show
  // that.
  EXPECT_EQ(waiter->hangFlag, 0);
  // Both queued requests are granted by this one release, since sLock and isLock are compatible.
  // Neither has to end before the other is served.
  EXPECT_EQ(tmEnd(holder), 0);
  ASSERT_TRUE(s.WaitDone());
  ASSERT_TRUE(w.WaitDone());
  EXPECT_EQ(tmEnd(reader), 0);
  EXPECT_EQ(tmEnd(waiter), 0);
}

// ---------------------------------------------------------------------------
// SHOW output
// ---------------------------------------------------------------------------

TEST(LockShowTest, LockTableTransactionLocksAndVariables) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.Show(tmShowLockTable), "\nLock hash table contents (slots=512):\n  *** no locks found ***\n");
  tmTxnDesc* a = m.Begin();
  tmTxnDesc* b = m.Begin();
  ASSERT_EQ(tmtest::Lock(a, kType, "NODE", sLock), 0);
  LockRequest r(b, kType, "NODE", xLock);
  ASSERT_TRUE(outtest::PollUntil([&] { return r.Waiting(m); }));
  std::string table = m.Show(tmShowLockTable);
  // Computed with the same hash and table size as the table itself, so the expected text does not
  // depend on a fixed slot number.
  uint32_t slot = txnmgr::HashLock(kType, 0, reinterpret_cast<const unsigned char*>("NODE"), 4, 512);
  EXPECT_NE(table.find("slot -> " + std::to_string(slot) +
                       ":\nLockDesc: Type=17001, NameSpace=0, SummMode=sLock, Key='NODE'\n"
                       "  Holder: Tsn=" + tmtest::TsnText(a) + ", Mode=sLock\n"
                       "  Waiter: Tsn=" + tmtest::TsnText(b) + ", Mode=xLock\n"),
            std::string::npos)
      << table;
  // The lock's summary and the transaction's own mode are printed separately; they agree here
  // because a is the sole holder. The waiting request of b has no place in this list.
  EXPECT_EQ(m.Show([&](OutputStream* s) { TmDispTxnLocks(s, a); }),
            "  Locks held by Tsn=" + tmtest::TsnText(a) +
                " :\n    Type=17001, NameSpace=0, SummMode=sLock, Mode=sLock, Key='NODE'\n");
  std::string vars = m.Show(tmShowVars);
  EXPECT_NE(vars.find("txnCount=2, txnHashSlots=256"), std::string::npos) << vars;
  // One lock, although two transactions are attached to it: the waiter shares the holder's
  // descriptor.
  EXPECT_NE(vars.find("lockCount=1, lockHashSlots=512"), std::string::npos) << vars;
  EXPECT_NE(vars.find("  versId=1, recLen=48, hwmTsn=0:0\n"), std::string::npos) << vars;
  EXPECT_EQ(tmEnd(a), 0);
  // The xLock is granted once a has ended; b is ended only after its request has returned on the
  // other thread.
  ASSERT_TRUE(r.WaitDone());
  EXPECT_EQ(tmEnd(b), 0);
}

}  // namespace
