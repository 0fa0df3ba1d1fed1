// The lock manager. In the storage agent tmLock and tmUnlock go to the
// database server's lock manager. In the server role: the local lock table
// (descriptors in a hash table, holders, queued requests, grants strictly in
// queue order), the deadlock detector thread with its victim choice, the
// virtual-volume hang check, and the SHOW output. The table shares the
// transaction manager's mutex (kernel/txn_manager.cpp). See kernel/README.md
// ("Transactions and locks").
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm_int.h"
#include "kernel/res.h"
#include "kernel/tr.h"

// ===========================================================================
// Mode tables
// ===========================================================================

namespace txnmgr {

// Entry [a][b] is 1 when two transactions may hold the modes a and b on one lock together. The
// table is symmetric, so the order of the arguments doesn't matter, and the mode codes index it
// directly: ixLock with sLock is 0, ixLock with xixLock is 1. A change to one entry needs the same
// change in its mirror entry.
const int32_t LockCompatibleTable[7][7] = {
    //  no is ix  s xix six x
    {1, 1, 1, 1, 1, 1, 1},  // noLock
    {1, 1, 1, 1, 1, 1, 0},  // isLock
    {1, 1, 1, 0, 1, 0, 0},  // ixLock
    {1, 1, 0, 1, 0, 0, 0},  // sLock
    {1, 1, 1, 0, 0, 0, 0},  // xixLock
    {1, 1, 0, 0, 0, 0, 0},  // sixLock
    {1, 0, 0, 0, 0, 0, 0},  // xLock
};

// Folds one more holder's mode (column) into the summary so far (row), so a new request can be
// tested against one mode instead of against each holder. FindSummaryMode looks up only compatible
// pairs here, for example isLock with ixLock giving ixLock; ConversionMode answers the
// incompatible ones.
const uint8_t LockSummaryTable[7][7] = {
    {0, 1, 2, 3, 4, 5, 6},  // noLock
    {1, 1, 2, 3, 4, 5, 6},  // isLock
    {2, 2, 2, 5, 4, 5, 6},  // ixLock
    {3, 3, 5, 3, 3, 5, 6},  // sLock
    {4, 4, 4, 3, 4, 5, 6},  // xixLock
    {5, 5, 5, 5, 5, 5, 6},  // sixLock
    {6, 6, 6, 6, 6, 6, 6},  // xLock
};

// Entry [a][b] is 1 exactly when the code of a is not above the code of b. This ranks modes by
// number alone and says nothing about which modes conflict.
const uint8_t LockNotStrongerTable[7][7] = {
    {1, 1, 1, 1, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1},
    {0, 0, 1, 1, 1, 1, 1},
    {0, 0, 0, 1, 1, 1, 1},
    {0, 0, 0, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 1, 1},
    {0, 0, 0, 0, 0, 0, 1},
};

// Indexed by mode: 1 for isLock and sLock. GrantLock and ConvertHolder copy the entry into the
// holder's shared field, so it has to be refreshed whenever a holder's mode changes.
const int32_t IsSharedLockTable[7] = {0, 1, 0, 1, 0, 0, 0};

// A mode outside the table counts as conflicting with everything, so a bad code leads to a refusal
// and not to a read past the array.
int LockCompatible(int a, int b) {
  if (a < noLock || a > xLock || b < noLock || b > xLock) return 0;
  return LockCompatibleTable[a][b];
}

// The weakest mode at least as strong as both (by code) that conflicts with
// every mode either of them conflicts with. For two compatible modes this is
// the summary table's entry.
int ConversionMode(int held, int requested) {
  // Starting at the higher code keeps a conversion from ever lowering the mode. Held ixLock (2)
  // with requested sLock (3) starts at 3: sLock admits another sLock, which ixLock doesn't, and
  // xixLock admits ixLock, which sLock doesn't, so both fail. sixLock admits just noLock and
  // isLock, which both modes admit, and is returned.
  int floor = held > requested ? held : requested;
  for (int m = floor; m <= xLock; ++m) {
    bool covers = true;
    for (int other = noLock; other <= xLock && covers; ++other)
      if (LockCompatibleTable[m][other] && !(LockCompatibleTable[held][other] && LockCompatibleTable[requested][other]))
        covers = false;
    // xLock is compatible with noLock alone, so for modes in range the search ends here at xLock
    // at the latest.
    if (covers) return m;
  }
  return xLock;
}

}  // namespace txnmgr

// noLock is a table index and the starting value of a summary, but not something a caller may ask
// for, so it is refused here.
int tmIsValidLockMode(int mode) { return mode >= isLock && mode <= xLock ? 1 : 0; }

const char* tmLockMode(int mode) {
  // Only the low byte counts: 0x103 prints as sLock. The result is a string literal, so callers
  // neither free it nor need a buffer.
  switch (mode & 0xFF) {
    case noLock: return "noLock";
    case isLock: return "isLock";
    case ixLock: return "ixLock";
    case sLock: return "sLock";
    case xixLock: return "xixLock";
    case sixLock: return "sixLock";
    case xLock: return "xLock";
    default: return "Unknown";
  }
}

namespace {

using txnmgr::LockCompatible;

// These names tag the tracked allocations. Each block is freed under the same tag it was allocated
// with, so the two calls have to be changed together.
constexpr const char kTagInit[] = "tminit.c";
constexpr const char kLockDescName[] = "tmLockDesc";
constexpr const char kLockHolderName[] = "tmLockHolder";
constexpr const char kLockKeyName[] = "LockKey";
constexpr const char kLockRequestName[] = "tmLockRequest";
// A pass searches only when the oldest transaction is the same as at the pass before, so a
// standing deadlock usually needs two periods, up to about ten minutes, before it is broken.
constexpr int kDetectorPeriodSeconds = 300;
// The shorter pause after a resolved deadlock lets the next pass look soon for further cycles,
// since one pass breaks at most one.
constexpr int kDetectorPauseAfterDeadlockMs = 5000;
// How long one uninterrupted wait must show the virtual-volume pattern before
// FindAndResolveVvolDeadlock acts on it.
constexpr int kHangSeconds = 600;

void Lock(TMV* tmv) { pkAcquireMutex(&tmv->mutex); }
void Unlock(TMV* tmv) { pkReleaseMutex(&tmv->mutex); }

// A lock with an empty key has a null keyP; the empty string lets callers print it with the '%.*s'
// format all the same.
const char* KeyText(const TmLockDesc* lock) { return lock->keyP != nullptr ? reinterpret_cast<const char*>(lock->keyP) : ""; }

// One trace line about a lock ("Granted", "Ungranted", "Compatible",
// "Deadlock Fail").
void TraceLock(int traceClass, const char* what, const TmLockDesc* lock, const tmTxnDesc* t, int mode) {
  // Tested first so that the formatting of the transaction's text costs nothing while the trace
  // class is off.
  if (!TR_ENABLED(traceClass)) return;
  char tsn[TM_TSN_TEXT_SIZE];
  txnmgr::TxnText(t, tsn);
  bool fail = std::strcmp(what, "Deadlock Fail") == 0;
  if (lock->keyP != nullptr)
    TrPrintf(__FILE__, __LINE__, "%s lock: Tsn=%s, Type=%d, NameSpace=%d, Key='%.*s', Mode=%s, SummMode=%s\n", what,
             tsn, static_cast<int>(lock->type), static_cast<int>(lock->nameSpace), static_cast<int>(lock->keyLen),
             KeyText(lock), tmLockMode(mode), tmLockMode(lock->summMode));
  else if (fail)
    TrPrintf(__FILE__, __LINE__, "%s lock: Tsn=%s, Type=%d, NameSpace=%d, Key=(nil), Mode=%s, SummMode=%s\n", what,
             tsn, static_cast<int>(lock->type), static_cast<int>(lock->nameSpace), tmLockMode(mode),
             tmLockMode(lock->summMode));
  else
    TrPrintf(__FILE__, __LINE__, "%s lock: Tsn=%s, Type=%d, NameSpace=%d, Key=(nil) , Mode=%s, SummMode=%s\n", what,
             tsn, static_cast<int>(lock->type), static_cast<int>(lock->nameSpace), tmLockMode(mode),
             tmLockMode(lock->summMode));
}

// --- Lock hash table -----------------------------------------------------------

bool SameName(const TmLockDesc* lock, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLen) {
  if (lock->type != type || lock->nameSpace != nameSpace || lock->keyLen != keyLen) return false;
  // With equal lengths of zero there is no key to compare, and keyP is null, so memcmp must not be
  // reached.
  return keyLen == 0 || std::memcmp(lock->keyP, key, keyLen) == 0;
}

TmLockDesc** SlotOf(TMV* tmv, const TmLockDesc* lock) {
  // Hashes the descriptor's own name, so type, nameSpace, keyP and keyLen must be set before an
  // insert and stay unchanged until the delete. Otherwise the lock would be sought in another slot
  // than the one it is linked in.
  return &tmv->lockSlots[txnmgr::HashLock(lock->type, lock->nameSpace, lock->keyP, lock->keyLen, tmv->lockHashSlots)];
}

// Each slot points at the head of a circular, doubly linked ring, and a new lock becomes the head.
// A second descriptor of the same name would split holders and waiters between two locks, so a
// duplicate aborts the program.
void LockHashInsert(TMV* tmv, TmLockDesc* lock) {
  if (txnmgr::HashFind(tmv, lock->type, lock->nameSpace, lock->keyP, lock->keyLen) != nullptr)
    pkLogicAbort("HashFind( lockP ) == NULL", __FILE__, __LINE__, "LOC019");
  TmLockDesc** slot = SlotOf(tmv, lock);
  if (*slot == nullptr) {
    // A single lock is its own neighbour on both sides. LockHashDelete recognizes the last lock of
    // a slot by this.
    lock->next = lock->prev = lock;
  } else {
    TmLockDesc* head = *slot;
    lock->next = head;
    lock->prev = head->prev;
    head->prev->next = lock;
    head->prev = lock;
  }
  *slot = lock;
}

void LockHashDelete(TMV* tmv, TmLockDesc* lock) {
  // The lookup must yield this very descriptor, not just one of the same name; anything else means
  // the table is damaged.
  if (txnmgr::HashFind(tmv, lock->type, lock->nameSpace, lock->keyP, lock->keyLen) != lock)
    pkLogicAbort("HashFind( lockP ) == lockP", __FILE__, __LINE__, "LOC020");
  TmLockDesc** slot = SlotOf(tmv, lock);
  if (lock->next == lock) {
    *slot = nullptr;
  } else {
    lock->prev->next = lock->next;
    lock->next->prev = lock->prev;
    // The slot must not keep pointing at the removed head, so the next lock of the ring takes its
    // place.
    if (*slot == lock) *slot = lock->next;
  }
  lock->next = lock->prev = nullptr;
}

// --- Locks and holders -------------------------------------------------------------

TmLockDesc* CreateLock(TMV* tmv, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLen) {
  // Takes a descriptor from the free list, which is chained through next, or allocates one. The
  // mutex must be held and the name must not be in the table yet. The new lock has no holders, so
  // the caller has to grant it or it would stay in the table unused.
  TmLockDesc* lock = tmv->freeLockDescs;
  if (lock != nullptr) {
    tmv->freeLockDescs = lock->next;
  } else {
    lock = static_cast<TmLockDesc*>(pkAllocTracked(kLockDescName, __LINE__, sizeof(TmLockDesc)));
    if (lock == nullptr) pkMemoryAbort(kLockDescName, sizeof(TmLockDesc), __FILE__, __LINE__);
    // Counts the allocated descriptors, both those in use and those on the free list; taking one
    // from the free list therefore leaves it alone.
    tmv->lockDescCount += 1;
  }
  // A reused descriptor still carries its old contents. Clearing it gives empty holder and request
  // lists, zero counts and a null keyP, which an empty key relies on.
  std::memset(static_cast<void*>(lock), 0, sizeof(TmLockDesc));
  lock->type = type;
  lock->nameSpace = nameSpace;
  lock->keyLen = keyLen;
  lock->summMode = noLock;
  if (keyLen > 0) {
    // The comparison is strict because a zero byte is stored after the key: a key exactly as long
    // as keyBuffer already needs its own allocation of keyLen + 1 bytes.
    if (keyLen < sizeof(lock->keyBuffer)) {
      lock->keyP = lock->keyBuffer;
    } else {
      lock->keyP = static_cast<unsigned char*>(pkAllocTracked(kLockKeyName, __LINE__, keyLen + 1u));
      if (lock->keyP == nullptr) pkMemoryAbort(kLockKeyName, keyLen + 1u, __FILE__, __LINE__);
    }
    std::memcpy(lock->keyP, key, keyLen);
    lock->keyP[keyLen] = 0;
  }
  LockHashInsert(tmv, lock);
  return lock;
}

// The lock must have no holders and no waiters, since both point back at the descriptor.
void DestroyLock(TMV* tmv, TmLockDesc* lock) {
  if (lock->holderCount != 0 || lock->waiterCount != 0)
    pkLogicAbort("lockP->holderCount == 0 && lockP->waiterCount == 0", __FILE__, __LINE__, "TMLOCK007");
  // Must come before the key is released, because the delete hashes and compares the key to find
  // the lock.
  LockHashDelete(tmv, lock);
  // Only a long key has its own allocation; a short one lies inside the descriptor and goes with
  // it.
  if (lock->keyP != nullptr && lock->keyP != lock->keyBuffer) pkFreeTracked(kLockKeyName, __LINE__, lock->keyP);
  lock->keyP = nullptr;
  // The limit is compared with the number of all allocated descriptors, not with the length of the
  // free list. With a limit of 100 and 101 allocated, this one is freed and the count drops to
  // 100; the next one destroyed goes to the free list.
  if (tmv->lockDescMaxFree < tmv->lockDescCount) {
    pkFreeTracked(kLockDescName, __LINE__, lock);
    tmv->lockDescCount -= 1;
  } else {
    lock->next = tmv->freeLockDescs;
    tmv->freeLockDescs = lock;
  }
}

// Rebuilds the summary from the holder list, since removing or converting a holder can't be undone
// from the old summary. No holders gives noLock. Each holder must be compatible with the summary
// of those before it, so a wrong grant aborts here at once.
void FindSummaryMode(TmLockDesc* lock) {
  int mode = noLock;
  for (TmLockHolder* holdP = lock->holders; holdP != nullptr; holdP = holdP->lockNext) {
    if (!LockCompatible(mode, holdP->mode))
      pkLogicAbort("LockCompatible( mode, holdP->mode )", __FILE__, __LINE__, "TMLOCK014");
    mode = txnmgr::LockSummaryTable[mode][holdP->mode];
  }
  lock->summMode = static_cast<uint8_t>(mode);
}

// Adds a holder to two lists at once: the lock's (lockNext, lockPrev) and the transaction's
// (txnNext, txnPrev). The caller holds the mutex and has already settled that the mode fits. A
// transaction that already holds the lock must go through ConvertHolder, because lookups expect
// one holder per transaction and lock.
void GrantLock(TMV* tmv, TmLockDesc* lock, int mode, tmTxnDesc* t) {
  TmLockHolder* holder = tmv->freeLockHolders;
  if (holder != nullptr) {
    tmv->freeLockHolders = holder->lockNext;
  } else {
    holder = static_cast<TmLockHolder*>(pkAllocTracked(kLockHolderName, __LINE__, sizeof(TmLockHolder)));
    if (holder == nullptr) pkMemoryAbort(kLockHolderName, sizeof(TmLockHolder), __FILE__, __LINE__);
    tmv->lockHolderCount += 1;
  }
  // Also clears both back links; a null back link is how UngrantLock recognizes the head of a
  // list.
  std::memset(static_cast<void*>(holder), 0, sizeof(TmLockHolder));
  holder->lock = lock;
  holder->txnP = t;
  holder->mode = static_cast<uint8_t>(mode);
  holder->shared = static_cast<uint8_t>(txnmgr::IsSharedLockTable[mode]);
  lock->holderCount += 1;
  TmLockDesc* lockP = lock;
  // The summary is still the one from before this grant, while the count already includes it:
  // nobody may join a lock held in xLock.
  PK_ASSERT(lockP->summMode != xLock || lockP->holderCount == 1, "TMLOCK008");
  holder->lockNext = lock->holders;
  if (lock->holders != nullptr) lock->holders->lockPrev = holder;
  lock->holders = holder;
  holder->txnNext = t->holderList;
  if (t->holderList != nullptr) t->holderList->txnPrev = holder;
  t->holderList = holder;
  tmv->lockCount += 1;
  t->locksHeld += 1;
  FindSummaryMode(lock);
  TraceLock(TR_LOCK, "Granted", lock, t, mode);
}

// 1 when every holder of the lock but `holder` holds a mode compatible with
// `mode`.
int NoIncompatibleHolders(const TmLockDesc* lock, const TmLockHolder* holder, int mode) {
  // The converting holder is left out because the lock's summary includes its own mode. A sole
  // sLock holder asking for xLock would conflict with that summary, though no other transaction is
  // in its way.
  for (const TmLockHolder* h = lock->holders; h != nullptr; h = h->lockNext)
    if (h != holder && !LockCompatible(mode, h->mode)) return 0;
  return 1;
}

// Raises a holder's mode (a conversion granted).
void ConvertHolder(TmLockDesc* lock, TmLockHolder* holder, int mode) {
  holder->mode = static_cast<uint8_t>(mode);
  holder->shared = static_cast<uint8_t>(txnmgr::IsSharedLockTable[mode]);
  FindSummaryMode(lock);
  TraceLock(TR_LOCK, "Granted", lock, holder->txnP, mode);
}

// Unlinks the request only; waiterCount and the transaction's waitingForLock are left to the
// caller. A request that isn't queued changes nothing.
void Dequeue(TmLockDesc* lock, TmLockRequest* request) {
  for (TmLockRequest** link = &lock->requests; *link != nullptr; link = &(*link)->next) {
    if (*link == request) {
      *link = request->next;
      request->next = nullptr;
      return;
    }
  }
}

// Grants queued requests from the head while they fit the lock's holders:
// strictly in queue order, so a request behind one that must wait waits too.
void SignalCompatibleWaiters(TmLockDesc* lock) {
  // Each grant renews the summary, so the next request is tested against the holders including the
  // one just added. With no holders and the queue sLock, sLock, xLock, both sLock requests are
  // granted and xLock stays queued.
  while (lock->requests != nullptr) {
    TmLockRequest* r = lock->requests;
    if (r->convertHolder != nullptr) {
      // A conversion is tested against the other holders, a new request against the summary of
      // them all.
      if (!NoIncompatibleHolders(lock, r->convertHolder, r->mode)) break;
    } else if (!LockCompatible(r->mode, lock->summMode)) {
      break;
    }
    // Taken off the queue before the grant, so the loop moves on through the lock's new head and
    // doesn't need the request's own link.
    lock->requests = r->next;
    r->next = nullptr;
    lock->waiterCount -= 1;
    TraceLock(TR_LOCK, "Compatible", lock, r->txnP, r->mode);
    if (r->convertHolder != nullptr)
      ConvertHolder(lock, r->convertHolder, r->mode);
    else
      GrantLock(txnmgr::Tmv(), lock, r->mode, r->txnP);
    tmTxnDesc* txnP = r->txnP;
    TmLockDesc* lockP = lock;
    PK_ASSERT(txnP->waitingForLock == lockP, "TXNLOCK16");
    // Cleared by the granting thread, not by the woken one, so the detector can't take the
    // transaction for a waiter in between. The hang timer's flag goes with it, since it applies to
    // this one wait.
    txnP->waitingForLock = nullptr;
    txnP->hangFlag = 0;
    // The waiting thread tests this flag under the mutex, so it must be set before the signal.
    // That thread frees the request, but can't run on until the mutex is released.
    r->granted = 1;
    pkSignalCondition(&r->condition);
  }
}

// Takes a holder off both lists, recycles it and lets waiters in. The lock itself stays even when
// nobody uses it any more, so callers follow up with DestroyIfUnused. They must also have saved
// holder->lock beforehand, since the holder is gone on return.
void UngrantLock(TMV* tmv, TmLockHolder* holder) {
  TmLockDesc* lock = holder->lock;
  tmTxnDesc* t = holder->txnP;
  TmLockDesc* lockP = lock;
  PK_ASSERT(lockP->holderCount > 0, "TMLOCK009");
  if (holder->lockNext != nullptr) {
    PK_ASSERT(holder->lockNext->lockPrev == holder, "TMLOCK010");
    holder->lockNext->lockPrev = holder->lockPrev;
  }
  if (holder->lockPrev != nullptr) {
    PK_ASSERT(holder->lockPrev->lockNext == holder, "TMLOCK011");
    holder->lockPrev->lockNext = holder->lockNext;
  } else {
    // No predecessor means this holder was the head, so the lock's list has to start at the next
    // one.
    lock->holders = holder->lockNext;
  }
  if (holder->txnNext != nullptr) {
    PK_ASSERT(holder->txnNext->txnPrev == holder, "TMLOCK012");
    holder->txnNext->txnPrev = holder->txnPrev;
  }
  if (holder->txnPrev != nullptr) {
    PK_ASSERT(holder->txnPrev->txnNext == holder, "TMLOCK013");
    holder->txnPrev->txnNext = holder->txnNext;
  } else {
    t->holderList = holder->txnNext;
  }
  t->locksHeld -= 1;
  tmv->lockCount -= 1;
  lock->holderCount -= 1;
  // Must follow the unlinking, so that the waiters signalled below are tested against the
  // remaining holders only.
  FindSummaryMode(lock);
  // Traced before the holder is freed or cleared, since its mode is still needed.
  TraceLock(TR_LOCK, "Ungranted", lock, t, holder->mode);
  // Same rule as for descriptors: the limit applies to all allocated holders, and one above it
  // goes back to the allocator.
  if (tmv->lockHolderMaxFree < tmv->lockHolderCount) {
    pkFreeTracked(kLockHolderName, __LINE__, holder);
    tmv->lockHolderCount -= 1;
  } else {
    std::memset(static_cast<void*>(holder), 0, sizeof(TmLockHolder));
    holder->lockNext = tmv->freeLockHolders;
    tmv->freeLockHolders = holder;
  }
  // Last, because the grants may take a holder from the free list and need the new summary.
  if (lock->requests != nullptr) SignalCompatibleWaiters(lock);
}

void DestroyIfUnused(TMV* tmv, TmLockDesc* lock) {
  // Both counts matter: a lock without holders may still have a queue, and its waiters point at
  // it.
  if (lock->holderCount == 0 && lock->waiterCount == 0) DestroyLock(tmv, lock);
}

// Takes a queued request off its lock with `flag` (victim or aborted) set and
// wakes its thread, then the waiters now at the head of the queue.
void EndWait(TmLockRequest* request, int32_t TmLockRequest::*flag, const char* countAssert,
             const char* waitAssert) {
  TmLockDesc* lock = request->lock;
  // The request is out of the queue before its flag is set, so it can no longer be granted and
  // ends for one reason only.
  Dequeue(lock, request);
  if (lock->waiterCount <= 0) pkLogicAbort("lockP->waiterCount > 0", __FILE__, __LINE__, countAssert);
  lock->waiterCount -= 1;
  tmTxnDesc* txnP = request->txnP;
  if (txnP->waitingForLock != lock) pkLogicAbort("txnP->waitingForLock == lockP", __FILE__, __LINE__, waitAssert);
  txnP->waitingForLock = nullptr;
  txnP->hangFlag = 0;
  request->*flag = 1;
  // The request belongs to the waiting thread, which frees it once it has the mutex again. Until
  // the caller releases the mutex it can still be read.
  pkSignalCondition(&request->condition);
  // The ended request may have been all that held up those behind it. With a holder in sLock and
  // the queue xLock, sLock, ending the xLock request lets the sLock one in.
  SignalCompatibleWaiters(lock);
}

// Fails one queued request, so that its tmLock call returns TM_LOCK_DEADLOCK. The locks the
// transaction already holds stay; they go when it ends or unlocks them. The mutex must be held.
void TmFailDeadlockWaiter(TMV* tmv, TmLockRequest* request) {
  if (request == nullptr) {
    TRACE(TR_DEADLOCK, "NULL Waiter passed to TmFailDeadlockWaiter\n");
    return;
  }
  TmLockDesc* lockP = request->lock;
  PK_ASSERT(lockP->holderCount > 0, "TMLOCK009");
  TraceLock(TR_DEADLOCK, "Deadlock Fail", lockP, request->txnP, request->mode);
  EndWait(request, &TmLockRequest::deadlockVictim, "TMLOCK911", "TXNLOCK16");
  // Ending the wait can leave a lock without users, and the woken thread won't remove it.
  DestroyIfUnused(tmv, lockP);
}

// Queues a request and waits for its end (mutex held; released while
// waiting). A conversion goes ahead of the first requests, behind other
// conversions, since it waits only for the other holders.
int QueueAndWait(TMV* tmv, TmLockDesc* lock, tmTxnDesc* t, int mode, TmLockHolder* convert) {
  auto* r = static_cast<TmLockRequest*>(pkAllocTracked(kLockRequestName, __LINE__, sizeof(TmLockRequest)));
  // Nothing is queued yet at this point, so lock and transaction are left as they were.
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, kLockRequestName, static_cast<int>(sizeof(TmLockRequest)));
    return TM_LOCK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(r), 0, sizeof(TmLockRequest));
  pkCreateCondition(&r->condition);
  r->lock = lock;
  r->txnP = t;
  r->mode = static_cast<uint8_t>(mode);
  r->convertHolder = convert;
  // A pointer to the link, not to the request, lets one insertion serve for the head, the middle
  // and the end. With a queue of one conversion and one plain request, a new conversion goes
  // between them and a new plain request goes last.
  TmLockRequest** link = &lock->requests;
  if (convert != nullptr)
    while (*link != nullptr && (*link)->convertHolder != nullptr) link = &(*link)->next;
  else
    while (*link != nullptr) link = &(*link)->next;
  r->next = *link;
  *link = r;
  lock->waiterCount += 1;
  // The detector follows this pointer from a waiter to the holders in its way. There is one per
  // transaction, hence one wait at a time.
  t->waitingForLock = lock;
  while (r->granted == 0 && r->deadlockVictim == 0 && r->aborted == 0) pkWaitCondition(&r->condition, &tmv->mutex);
  // Whoever ended the wait has already unlinked the request and may have destroyed the lock as
  // well, so from here on only the request is used.
  int rc = r->granted != 0 ? TM_LOCK_GRANTED : r->deadlockVictim != 0 ? TM_LOCK_DEADLOCK : TM_LOCK_ABORTED;
  pkDestroyCondition(&r->condition);
  pkFreeTracked(kLockRequestName, __LINE__, r);
  return rc;
}

// The server role's lock request.
int LocalLock(TMV* tmv, tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLen, int mode,
              int wait) {
  Lock(tmv);
  // A second wait would overwrite waitingForLock and hide the first one from the detector and from
  // an abort.
  if (t->waitingForLock != nullptr) {
    Unlock(tmv);
    OUT_DIAG("tmLock: the transaction already waits for a lock.~");
    return TM_LOCK_BAD_REQUEST;
  }
  TmLockDesc* lock = txnmgr::HashFind(tmv, type, nameSpace, key, keyLen);
  // No descriptor means no holder and no waiter, so any mode can be granted at once.
  if (lock == nullptr) {
    lock = CreateLock(tmv, type, nameSpace, key, keyLen);
    GrantLock(tmv, lock, mode, t);
    Unlock(tmv);
    return TM_LOCK_GRANTED;
  }
  int rc;
  TmLockHolder* holder = txnmgr::TmFindTxnLock(lock, t);
  if (holder != nullptr) {
    // The mode to hold is computed from both: a holder of ixLock asking for sLock ends up with
    // sixLock, so it loses nothing it already had.
    int target = txnmgr::ConversionMode(holder->mode, mode);
    // Conversions stand at the front of the queue, so looking at the first request is enough. A
    // new conversion may pass plain requests, but not an earlier conversion.
    bool conversionQueued = lock->requests != nullptr && lock->requests->convertHolder != nullptr;
    // The held mode already covers the request, as sixLock covers sLock. No second holder is added
    // and requests aren't counted, so a single tmUnlock gives the lock up however often it was
    // asked for.
    if (target == holder->mode) {
      rc = TM_LOCK_GRANTED;
    } else if (!conversionQueued && NoIncompatibleHolders(lock, holder, target)) {
      ConvertHolder(lock, holder, target);
      rc = TM_LOCK_GRANTED;
    } else if (wait == 0) {
      rc = TM_LOCK_BUSY;
    } else {
      // Two sLock holders that both ask for xLock wait for each other here; the detector has to
      // break that.
      rc = QueueAndWait(tmv, lock, t, target, holder);
    }
  } else if (lock->requests == nullptr && LockCompatible(mode, lock->summMode)) {
    GrantLock(tmv, lock, mode, t);
    rc = TM_LOCK_GRANTED;
  } else if (wait == 0) {
    rc = TM_LOCK_BUSY;
  } else {
    rc = QueueAndWait(tmv, lock, t, mode, nullptr);
  }
  Unlock(tmv);
  return rc;
}

// The lock types on which the virtual-volume hang check looks for its pattern; locks of other
// types are passed over.
int IsHangLockType(uint32_t type) {
  return type == TM_LOCK_SEQ_BITFILE_ROOT || type == TM_LOCK_DISK_BITFILE_ROOT || type == TM_LOCK_SS_UNIVERSE;
}

int IsIntentMode(int mode) { return mode == isLock || mode == ixLock; }

// --- The wait-for pool -----------------------------------------------------------

TmWaitFor* AllocLockWaiter(TMV* tmv, tmTxnDesc* t) {
  TmWaitFor* entry = nullptr;
  // The pool in TMV serves first, the allocator once it is used up. The pooled flag records the
  // origin, since FreeWaiter must return the entry the same way.
  for (auto& e : tmv->waitForPool) {
    if (e.inUse == 0) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    entry = static_cast<TmWaitFor*>(pkAllocTracked(__FILE__, __LINE__, sizeof(TmWaitFor)));
    if (entry == nullptr) return nullptr;
    std::memset(static_cast<void*>(entry), 0, sizeof(TmWaitFor));
  } else {
    std::memset(static_cast<void*>(entry), 0, sizeof(TmWaitFor));
    // The clearing above also wiped this flag, so it has to be set again.
    entry->pooled = 1;
  }
  entry->inUse = 1;
  entry->txnP = t;
  return entry;
}

void FreeWaiter(TmWaitFor* entry) {
  if (entry->pooled != 0) {
    if (entry->inUse == 0) {
      OUT_DIAG("Invalid deadlock waiter free function called.~");
      return;
    }
    entry->inUse = 0;
  } else {
    pkFreeTracked(__FILE__, __LINE__, entry);
  }
}

// Marks every pool entry free, even one still linked in a list. Callers hold the mutex and have no
// list of their own yet.
void ClearWaitForPool(TMV* tmv) {
  for (auto& e : tmv->waitForPool) {
    std::memset(static_cast<void*>(&e), 0, sizeof(TmWaitFor));
    e.pooled = 1;
  }
}

// Checks the wait-for list (a path, each transaction waiting for a lock held
// by the next) for a cycle through the last entry's lock: 0 none, 6 a cycle
// (the list is then that cycle, made circular), 3 out of memory.
int CheckLockCycles(TMV* tmv, TmWaitFor** list) {
  if (*list == nullptr) pkLogicAbort("waitList != NULL", __FILE__, __LINE__, "LOCKCYCLE01");
  TmWaitFor* last = *list;
  while (last->next != nullptr) last = last->next;
  tmTxnDesc* t = last->txnP;
  TmLockDesc* lock = t->waitingForLock;
  // The path ends at a transaction that runs, so it can finish and release its locks: no cycle
  // this way.
  if (lock == nullptr) return 0;
  if (txnmgr::TmFindTxnLockWaiter(lock, t) == nullptr)
    pkLogicAbort("TmFindTxnLockWaiter( lockP, txnP ) != NULL", __FILE__, __LINE__, "LOCKCYCLE02");
  // Searches depth first: each waiting holder is appended to the path and followed by a recursive
  // call, then taken off again. When 0 is returned, the list is as it was on entry.
  for (TmLockHolder* h = lock->holders; h != nullptr; h = h->lockNext) {
    tmTxnDesc* u = h->txnP;
    // A conversion waits for the other holders, not for its own grant.
    if (u == t || u->waitingForLock == nullptr) continue;
    TmWaitFor* seen = nullptr;
    for (TmWaitFor* e = *list; e != nullptr; e = e->next)
      if (e->txnP == u) {
        seen = e;
        break;
      }
    if (seen != nullptr) {
      // The start may only lead into the cycle without being part of it. With the path A, B, C, D
      // and D waiting for a lock held by B, A is freed and B, C, D remain, closed into a ring.
      TmWaitFor* e = *list;
      while (e != seen) {
        TmWaitFor* next = e->next;
        FreeWaiter(e);
        e = next;
      }
      last->next = seen;
      seen->prev = last;
      *list = seen;
      return 6;
    }
    TmWaitFor* added = AllocLockWaiter(tmv, u);
    // The path stays linked when memory runs out; TmFindDeadlock frees it.
    if (added == nullptr) {
      OUT_DIAG("Out of Memory~");
      return 3;
    }
    last->next = added;
    added->prev = last;
    int rc = CheckLockCycles(tmv, list);
    if (rc == 0) {
      // Cut off before it is freed, so the path ends at `last` again for the next holder.
      last->next = nullptr;
      FreeWaiter(added);
      continue;
    }
    if (rc == 3 || rc == 6) return rc;
    pkLogicAbort("rc == 0 || rc == 3 || rc == 6", __FILE__, __LINE__, "BADRC");
  }
  return 0;
}

// The lines of a deadlock: for each transaction of the cycle, the lock it
// waits for and the next transaction, which holds it.
void ShowCycle(OutputStream* stream, TmWaitFor* cycle) {
  char tsn[TM_TSN_TEXT_SIZE];
  char holderTsn[TM_TSN_TEXT_SIZE];
  outPrintf(stream, "A Deadlock was found:~");
  TmWaitFor* e = cycle;
  do {
    tmTxnDesc* t = e->txnP;
    TmLockDesc* lock = t->waitingForLock;
    outPrintf(stream, "Transaction %s.~", txnmgr::TxnText(t, tsn));
    if (lock != nullptr) {
      TmLockRequest* r = txnmgr::TmFindTxnLockWaiter(lock, t);
      outPrintf(stream, "  Waiting for Lock mode %s on: Type=%d, NameSpace=%d, Key='%.*s'~",
                tmLockMode(r != nullptr ? static_cast<int>(r->mode) : static_cast<int>(noLock)), static_cast<int>(lock->type),
                static_cast<int>(lock->nameSpace), static_cast<int>(lock->keyLen), KeyText(lock));
      tmTxnDesc* next = e->next != nullptr ? e->next->txnP : nullptr;
      TmLockHolder* h = next != nullptr ? txnmgr::TmFindTxnLock(lock, next) : nullptr;
      if (next != nullptr)
        outPrintf(stream, "  Held by transaction %s in mode %s.~", txnmgr::TxnText(next, holderTsn),
                  tmLockMode(h != nullptr ? static_cast<int>(h->mode) : static_cast<int>(noLock)));
    }
    // The ring is left when it comes round to its start; a list that isn't closed would end at
    // null.
    e = e->next;
  } while (e != nullptr && e != cycle);
}

// Walks the rings with the mutex held by the caller, who keeps it for the whole output so that no
// lock disappears while it is printed.
void ShowLockTableLocked(TMV* tmv, OutputStream* stream) {
  outPrintf(stream, "~Lock hash table contents (slots=%d):~", tmv->lockHashSlots);
  int found = 0;
  for (int slot = 0; slot < tmv->lockHashSlots; ++slot) {
    TmLockDesc* head = tmv->lockSlots[slot];
    if (head == nullptr) continue;
    outPrintf(stream, "slot -> %d:~", slot);
    TmLockDesc* lock = head;
    do {
      found = 1;
      txnmgr::DispLockHolders(stream, lock);
      lock = lock->next;
    } while (lock != head);
  }
  if (found == 0) outPrintf(stream, "  *** no locks found ***~");
}

// --- The detector thread -------------------------------------------------------------

struct Detector {
  // Guards the stop flag and goes with the wake condition. It is separate from the transaction
  // manager's mutex, so the idle detector holds up no lock request.
  MutexHandle mutex = nullptr;
  ConditionHandle wake = nullptr;
  int stop = 0;
  int running = 0;
  // Needed for the join in StopDeadlockDetector; -1 while there is no thread.
  int threadNumber = -1;
  // The oldest TSN seen by the previous pass.
  Tsn previousOldest{0, 0, 0};
  // previousOldest means something only while this is 1. It is 0 at the start and after a pass
  // that saw no transaction.
  int previousValid = 0;
  // State of the random numbers; zero or less makes NextRandom choose a new starting value.
  int32_t seed = 0;
};

Detector gDetector;

// Waits `ms` of the program's clock or until a stop is asked: 1 when stopped.
// The wait is taken in slices so that a change of the clock's speed is seen.
int DetectorWait(int64_t ms) {
  if (gDetector.mutex == nullptr) return 0;
  int64_t deadline = pkMonotonicMs() + ms;
  pkAcquireMutex(&gDetector.mutex);
  for (;;) {
    // Checked under the mutex before each wait, so a stop asked for before the thread gets here
    // isn't missed.
    if (gDetector.stop != 0) break;
    int64_t left = deadline - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&gDetector.wake, &gDetector.mutex, left < 200 ? left : 200);
  }
  int stopped = gDetector.stop;
  pkReleaseMutex(&gDetector.mutex);
  return stopped;
}

int32_t NextRandom() {
  // The mask leaves an even number from 0 to 0x7FFFFFFE, and adding 1 makes it odd, from 1 to
  // 0x7FFFFFFF. The seed is thus positive and the addition can't overflow.
  if (gDetector.seed <= 0) gDetector.seed = static_cast<int32_t>((pkMonotonicMs() ^ pkNow()) & 0x7FFFFFFE) + 1;
  return RandInt(&gDetector.seed);
}

}  // namespace

// ===========================================================================
// Internals shared with the other files of the manager
// ===========================================================================

namespace txnmgr {

// Maps a lock's name to its slot. Keys of up to three bytes are read as signed bytes with the
// first one highest, so the bytes 1, 2 give 258; of longer keys only the last four bytes count.
// Names that differ elsewhere share a slot and are told apart by SameName.
uint32_t HashLock(uint32_t type, uint32_t nameSpace, const unsigned char* key, uint16_t keyLen, int slots) {
  if (slots <= 0) return 0;
  int32_t keyPart = 0;
  const auto* k = reinterpret_cast<const signed char*>(key);
  if (key == nullptr || keyLen == 0)
    keyPart = 0;
  else if (keyLen == 1)
    keyPart = k[0];
  else if (keyLen == 2)
    keyPart = k[0] * 256 + k[1];
  else if (keyLen == 3)
    keyPart = k[0] * 65536 + k[1] * 256 + k[2];
  else
    keyPart = static_cast<int32_t>(static_cast<uint32_t>(key[keyLen - 4]) | static_cast<uint32_t>(key[keyLen - 3]) << 8 |
                                   static_cast<uint32_t>(key[keyLen - 2]) << 16 |
                                   static_cast<uint32_t>(key[keyLen - 1]) << 24);
  uint32_t sum = type + nameSpace + static_cast<uint32_t>(keyPart);
  // Multiplies by the golden ratio's fraction and keeps what follows the decimal point, which
  // spreads neighbouring sums over the table. With 100 slots, sum 1 gives 0.618 and slot 61, and
  // sum 2 gives 1.236 and slot 23.
  double product = static_cast<double>(sum) * 0.618034;
  double fraction = product - std::floor(product);
  auto slot = static_cast<uint32_t>(fraction * slots);
  // Keeps the index inside the table should rounding bring the product up to `slots`.
  return slot < static_cast<uint32_t>(slots) ? slot : static_cast<uint32_t>(slots - 1);
}

TmLockDesc* HashFind(TMV* tmv, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLen) {
  // Without a table, as in the storage agent or after TmLockTerm, no lock is found.
  if (tmv->lockSlots == nullptr || tmv->lockHashSlots <= 0) return nullptr;
  TmLockDesc* head =
      tmv->lockSlots[HashLock(type, nameSpace, static_cast<const unsigned char*>(key), keyLen, tmv->lockHashSlots)];
  if (head == nullptr) return nullptr;
  TmLockDesc* lock = head;
  do {
    if (SameName(lock, type, nameSpace, key, keyLen)) return lock;
    lock = lock->next;
  } while (lock != head);
  return nullptr;
}

// The first match is the only one, since a repeated request raises the existing holder and adds
// none.
TmLockHolder* TmFindTxnLock(TmLockDesc* lock, tmTxnDesc* t) {
  for (TmLockHolder* h = lock->holders; h != nullptr; h = h->lockNext)
    if (h->txnP == t) return h;
  return nullptr;
}

// A transaction has at most one queued request, because LocalLock refuses another while one waits.
TmLockRequest* TmFindTxnLockWaiter(TmLockDesc* lock, tmTxnDesc* t) {
  for (TmLockRequest* r = lock->requests; r != nullptr; r = r->next)
    if (r->txnP == t) return r;
  return nullptr;
}

// Sets up the lock table and, when flag is 1, starts the detector thread. Returns 0 on success,
// also in the storage agent where nothing is set up, and -1 on failure.
int TmLockInit(int maxFree, int flag) {
  TMV* tmv = Tmv();
  if (tmv == nullptr) return -1;
  // The storage agent's locks live on the database server: no table here.
  if (!pkIsServerRole()) return 0;
  auto** slots = static_cast<TmLockDesc**>(pkAllocTracked(kTagInit, __LINE__, TM_LOCK_HASH_SLOTS * sizeof(TmLockDesc*)));
  if (slots == nullptr) {
    OUT_DIAG("Insufficient memory to init transaction service.~");
    return -1;
  }
  std::memset(static_cast<void*>(slots), 0, TM_LOCK_HASH_SLOTS * sizeof(TmLockDesc*));
  Lock(tmv);
  tmv->lockSlots = slots;
  tmv->lockHashSlots = TM_LOCK_HASH_SLOTS;
  // Zero or less keeps no spares: the count is at least 1 whenever something is released, so it is
  // always above the limit and the block is freed.
  tmv->lockDescMaxFree = maxFree > 0 ? maxFree : 0;
  tmv->lockHolderMaxFree = maxFree > 0 ? maxFree : 0;
  ClearWaitForPool(tmv);
  Unlock(tmv);
  gDetector.previousValid = 0;
  if (flag != 1) return 0;
  // Created once and then kept, so a later start after a stop uses the same mutex and condition.
  if (gDetector.mutex == nullptr) {
    pkCreateMutex(&gDetector.mutex);
    pkCreateCondition(&gDetector.wake);
  }
  // Cleared before the thread starts; a flag left from an earlier stop would end it at once.
  gDetector.stop = 0;
  int number = -1;
  if (pkBeginNamedThread(TmDeadlockDetector, nullptr, nullptr, &number, "TmDeadlockDetector") != 0) {
    OUT_DIAG("Unable to start the deadlock detector thread.~");
    return -1;
  }
  gDetector.threadNumber = number;
  gDetector.running = 1;
  return 0;
}

void StopDeadlockDetector() {
  if (gDetector.running == 0) return;
  // The flag changes under the mutex that DetectorWait holds while testing it, so the broadcast
  // can't fall between the test and the wait.
  pkAcquireMutex(&gDetector.mutex);
  gDetector.stop = 1;
  pkBroadcastCondition(&gDetector.wake);
  pkReleaseMutex(&gDetector.mutex);
  // Waits for a pass in progress to finish, including its delays. The caller must not hold the
  // transaction manager's mutex, since the pass needs it to get to its end.
  pkJoinThread(gDetector.threadNumber);
  gDetector.running = 0;
  gDetector.threadNumber = -1;
}

int DeadlockDetectorRunning() { return gDetector.running; }

// Frees the two free lists and the slot array. It doesn't walk the slots, so the transactions must
// have released their locks and the detector must have stopped before.
void TmLockTerm(TMV* tmv) {
  while (TmLockDesc* lock = tmv->freeLockDescs) {
    tmv->freeLockDescs = lock->next;
    pkFreeTracked(kLockDescName, __LINE__, lock);
    tmv->lockDescCount -= 1;
  }
  while (TmLockHolder* holder = tmv->freeLockHolders) {
    tmv->freeLockHolders = holder->lockNext;
    pkFreeTracked(kLockHolderName, __LINE__, holder);
    tmv->lockHolderCount -= 1;
  }
  if (tmv->lockSlots != nullptr) pkFreeTracked(kTagInit, __LINE__, tmv->lockSlots);
  tmv->lockSlots = nullptr;
  tmv->lockHashSlots = 0;
}

// Ends the transaction's wait, if it has one, and then gives up all its locks. It takes no mutex
// itself, so the caller must hold it.
void TmReleaseTxnLocks(TMV* tmv, tmTxnDesc* t) {
  // A request still queued for the transaction (its thread waits while
  // another thread ends the transaction) ends first, so nothing is granted to
  // a transaction that is gone.
  if (t->waitingForLock != nullptr) {
    TmLockRequest* r = TmFindTxnLockWaiter(t->waitingForLock, t);
    if (r != nullptr) {
      TmLockDesc* lock = r->lock;
      EndWait(r, &TmLockRequest::aborted, "TMLOCK911", "TXNLOCK16");
      DestroyIfUnused(tmv, lock);
    }
  }
  while (t->holderList != nullptr) {
    TmLockHolder* holder = t->holderList;
    tmTxnDesc* txnP = t;
    PK_ASSERT(holder->txnP == txnP, "TMLOCK006");
    // Saved first, because UngrantLock recycles the holder. Each round takes the head off
    // holderList, which is what ends the loop.
    TmLockDesc* lock = holder->lock;
    UngrantLock(tmv, holder);
    DestroyIfUnused(tmv, lock);
  }
}

// Tries each waiting transaction as the start of a path and stops at the first cycle: 0 none, 3
// out of memory, 6 found. The mutex is held on entry and on return. With 6 the caller owns the
// list and must keep the mutex until it has dealt with the cycle.
int TmFindDeadlock(TMV* tmv, TmWaitFor** list) {
  if (*list != nullptr) pkLogicAbort("*waitList == NULL", __FILE__, __LINE__, "LOCKPARMERR01");
  for (int slot = 0; slot < TM_TXN_HASH_SLOTS; ++slot) {
    tmTxnDesc* head = tmv->hashSlots[slot];
    if (head == nullptr) continue;
    tmTxnDesc* t = head;
    do {
      if (t->waitingForLock != nullptr) {
        TmWaitFor* start = AllocLockWaiter(tmv, t);
        if (start == nullptr) return 3;
        TmWaitFor* path = start;
        int rc = CheckLockCycles(tmv, &path);
        if (rc == 6) {
          *list = path;
          return 6;
        }
        // Covers both outcomes: after 0 the path is just its start entry, after 3 it can be
        // longer.
        FreeWaiterList(tmv, path);
        if (rc == 3) return 3;
      }
      t = t->next;
    } while (t != head);
    // Give others the table now and then while the search runs.
    Unlock(tmv);
    pkDelayThread(100);
    pkYieldThread();
    Lock(tmv);
  }
  return 0;
}

void FreeWaiterList(TMV* /*tmv*/, TmWaitFor* list) {
  TmWaitFor* e = list;
  while (e != nullptr) {
    // Read before the entry is freed. The comparison with the start ends the walk of a ring; a
    // straight list ends at null.
    TmWaitFor* next = e->next;
    FreeWaiter(e);
    e = next;
    if (e == list) break;
  }
}

void TmResolveDeadlock(TMV* tmv, TmWaitFor* cycle) {
  // The oldest transaction of the cycle (the smallest TSN) is the victim.
  tmTxnDesc* victim = nullptr;
  TmWaitFor* e = cycle;
  do {
    if (victim == nullptr || TsnCompare(e->txnP->tsn, victim->tsn) < 0) victim = e->txnP;
    e = e->next;
  } while (e != nullptr && e != cycle);
  // The mutex has been held since the cycle was found, so its members must all still be waiting.
  if (victim == nullptr || victim->waitingForLock == nullptr)
    pkLogicAbort("victimP != NULL", __FILE__, __LINE__, "TMLOCKNOKILL");
  char tsn[TM_TSN_TEXT_SIZE];
  outMsgf(390, TxnText(victim, tsn));
  TmFailDeadlockWaiter(tmv, TmFindTxnLockWaiter(victim->waitingForLock, victim));
}

// Looks for a hang that isn't a cycle: a virtual-volume transaction holds a lock in an intent
// mode, another transaction's sLock request waits for it, and a virtual-volume intent request is
// stuck behind that one by queue order. The first sighting only starts a timer; a later pass fails
// the waiter and cancels its session.
void FindAndResolveVvolDeadlock() {
  TMV* tmv = Tmv();
  if (tmv == nullptr || tmv->lockSlots == nullptr) return;
  Lock(tmv);
  TmLockDesc* found = nullptr;
  TmLockHolder* holder = nullptr;
  TmLockRequest* waiter = nullptr;
  for (int slot = 0; slot < tmv->lockHashSlots && found == nullptr; ++slot) {
    TmLockDesc* head = tmv->lockSlots[slot];
    if (head == nullptr) continue;
    TmLockDesc* lock = head;
    do {
      if (IsHangLockType(lock->type)) {
        TmLockHolder* h = lock->holders;
        while (h != nullptr && !(h->txnP->vvolFlag != 0 && IsIntentMode(h->mode))) h = h->lockNext;
        if (h != nullptr) {
          bool sharedAhead = false;
          for (TmLockRequest* r = lock->requests; r != nullptr; r = r->next) {
            // The order in the queue matters: an intent request counts only when such an sLock
            // request stands ahead of it.
            if (r->txnP->vvolFlag == 0 && r->mode == sLock) {
              sharedAhead = true;
            } else if (sharedAhead && r->txnP->vvolFlag != 0 && IsIntentMode(r->mode)) {
              found = lock;
              holder = h;
              waiter = r;
              break;
            }
          }
        }
      }
      lock = lock->next;
    } while (found == nullptr && lock != head);
  }
  if (found == nullptr) {
    Unlock(tmv);
    TRACE(TR_LOCK, "No virtual volume hang detected.\n");
    return;
  }
  tmTxnDesc* w = waiter->txnP;
  int64_t now = pkMonotonicMs();
  // The flag is cleared whenever the wait ends, so the time measured belongs to this wait alone.
  if (w->hangFlag == 0) {
    w->hangFlag = 1;
    LocalDate(&w->hangStart);
    w->hangStartMs = now;
    Unlock(tmv);
    return;
  }
  // Exactly 600 seconds is not enough yet: with the start at 1,000,000 ms, a pass at 1,600,000
  // still returns and one at 1,600,001 goes on.
  if (now - w->hangStartMs <= static_cast<int64_t>(kHangSeconds) * 1000) {
    TRACE(TR_LOCK, "Virtual Volume candidate hang waiter %lx - wait time remaining~",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w)));
    Unlock(tmv);
    return;
  }
  // Resolve: after a random delay, fail the waiter's request if it is still
  // queued, then cancel its session. The lock and the transaction may be gone
  // by then, so both are looked up again by name and sequence number.
  uint32_t type = found->type;
  uint32_t nameSpace = found->nameSpace;
  uint16_t keyLen = found->keyLen;
  // A copy, since the descriptor may be destroyed once the mutex is released. An empty key yields
  // an empty vector.
  std::vector<unsigned char> keyCopy(found->keyP != nullptr ? found->keyP : found->keyBuffer,
                                     (found->keyP != nullptr ? found->keyP : found->keyBuffer) + keyLen);
  Tsn waiterTsn = w->tsn;
  int32_t holderSession = holder->txnP->sessionNumber;
  int32_t waiterSession = w->sessionNumber;
  Unlock(tmv);

  int32_t delay = NextRandom();
  // Masking leaves an even number from 0 to 30: 45 becomes 12, and 32 becomes 0.
  if (delay < 1 || delay > 30) delay &= 30;
  TRACE(TR_LOCK,
        "Detected hung virtual volume sessions, lock holder session %d and lock waiter session %d - delaying %d "
        "seconds before trying to cancel session %d.\n",
        holderSession, waiterSession, delay, waiterSession);
  pkDelayThread(delay * 1000);

  Lock(tmv);
  int failed = 0;
  TmLockDesc* lock = HashFind(tmv, type, nameSpace, keyLen > 0 ? keyCopy.data() : nullptr, keyLen);
  tmTxnDesc* again = TmLookup(tmv, waiterTsn.high, waiterTsn.low);
  // All three must hold: the lock exists, the transaction still lives, and it waits for that lock
  // and no other.
  if (lock != nullptr && again != nullptr && again->waitingForLock == lock) {
    TmLockRequest* r = TmFindTxnLockWaiter(lock, again);
    if (r != nullptr) {
      TmFailDeadlockWaiter(tmv, r);
      failed = 1;
    }
  }
  Unlock(tmv);
  if (failed == 0) return;  // the wait ended meanwhile: nothing hangs any more
  // Runs without the mutex. A session number below 1 isn't tried at all.
  if (waiterSession < 1 || txnmgr::CancelSessionNumber(waiterSession) != 0)
    TRACE(TR_LOCK, "unable to cancel hung virtual volume session %d.\n", waiterSession);
  else
    TRACE(TR_LOCK, "Hung virtual volume session %d cancelled.\n", waiterSession);
}

// One round of the detector; returns 1 only when a deadlock was resolved, which shortens the next
// pause. It searches only if the oldest transaction hasn't changed since the previous pass. If TSN
// 7 is the oldest now and was not before, it is just remembered; if 7 is still the oldest next
// time, the search runs.
int DeadlockDetectorPass() {
  TMV* tmv = Tmv();
  if (tmv == nullptr) return 0;
  TRACE(TR_DEADLOCK, "Deadlock Detector Awake\n");
  Lock(tmv);
  Tsn oldest{0, 0, 0};
  int haveOldest = 0;
  for (int slot = 0; slot < TM_TXN_HASH_SLOTS; ++slot) {
    tmTxnDesc* head = tmv->hashSlots[slot];
    if (head == nullptr) continue;
    tmTxnDesc* t = head;
    do {
      if (haveOldest == 0 || TsnCompare(t->tsn, oldest) < 0) {
        oldest = t->tsn;
        haveOldest = 1;
      }
      t = t->next;
    } while (t != head);
  }
  Unlock(tmv);
  if (haveOldest == 0 || gDetector.previousValid == 0 || TsnCompare(oldest, gDetector.previousOldest) != 0) {
    char now[TM_TSN_TEXT_SIZE] = "NULL";
    char before[TM_TSN_TEXT_SIZE] = "NULL";
    if (haveOldest != 0) tmPrtTsn(oldest.node, oldest.high, oldest.low, now);
    if (gDetector.previousValid != 0)
      tmPrtTsn(gDetector.previousOldest.node, gDetector.previousOldest.high, gDetector.previousOldest.low, before);
    TRACE(TR_DEADLOCK,
          "Oldest TSN (%s) not equal to previous oldest TSN (%s), or either is NULL - DEADLOCK detector will "
          "stall.\n",
          now, before);
    gDetector.previousOldest = oldest;
    // With no transaction seen, the next pass has nothing to compare with and will stall as well.
    gDetector.previousValid = haveOldest;
    return 0;
  }
  gDetector.previousOldest = oldest;
  gDetector.previousValid = 1;

  Lock(tmv);
  // Without a granted lock nobody can be waiting for a holder, so the search with its pauses is
  // spared.
  if (tmv->lockCount == 0) {
    Unlock(tmv);
    TRACE(TR_DEADLOCK, "Deadlock Detector: No Locks Held\n");
    return 0;
  }
  ClearWaitForPool(tmv);
  TmWaitFor* cycle = nullptr;
  int rc = TmFindDeadlock(tmv, &cycle);
  if (rc == 0) {
    Unlock(tmv);
    TRACE(TR_DEADLOCK, "Deadlock Detector: No deadlocks found\n");
    // Called after the release because it takes the mutex itself. It runs only when no real cycle
    // was found.
    FindAndResolveVvolDeadlock();
    return 0;
  }
  if (rc == 3) {
    Unlock(tmv);
    outMsgf(132, "tmlock.c", __LINE__, "TM Deadlock Detector", 100);
    return 0;
  }
  if (rc != 6) {
    Unlock(tmv);
    OUT_DIAG("Internal Error %d encountered by Deadlock Detector, process will continue.~", rc);
    return 0;
  }
  if (TR_ENABLED(TR_DEADLOCK)) {
    TrPrintf(__FILE__, __LINE__, "Deadlock Detector: DEADLOCK FOUND\n");
    // Printed to the console, which never makes a writer wait, with the
    // mutex kept: the cycle's entries come from the pool that another search
    // would clear.
    ShowCycle(nullptr, cycle);
    ShowLockTableLocked(tmv, nullptr);
  }
  TmResolveDeadlock(tmv, cycle);
  // Still under the mutex, as the entries may belong to the shared pool.
  FreeWaiterList(tmv, cycle);
  Unlock(tmv);
  return 1;
}

}  // namespace txnmgr

// ===========================================================================
// Requests
// ===========================================================================

int tmLock(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength, int mode,
           int wait) {
  PK_ASSERT(noLock < mode, "TMLOCK001");
  PK_ASSERT(mode <= xLock, "TMLOCK002");
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || transaction == nullptr || (key == nullptr && keyLength > 0)) {
    OUT_DIAG("tmLock: invalid lock request (transaction %p, key length %u).~", static_cast<void*>(transaction),
             static_cast<unsigned>(keyLength));
    return TM_LOCK_BAD_REQUEST;
  }
  // The agent sends the transaction's index words in place of the pointer, and the database server
  // decides on the request.
  if (!pkIsServerRole()) {
    tmidx idx = tmGetTmidx(transaction);
    return txnmgr::ServerLock(idx.word0, idx.word1, type, nameSpace, key, keyLength, mode, wait);
  }
  return LocalLock(tmv, transaction, type, nameSpace, key, keyLength, mode, wait);
}

// Asks for the locks in the given order and stops at the first one not granted. With three asks
// and the second busy, it returns TM_LOCK_BUSY with *refused at 1; the first lock stays held and
// the third isn't asked for. *refused equals count when all were granted.
int tmLockInOrder(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused) {
  int at = count;
  // A caller that doesn't want the position passes null; the local variable then takes it.
  if (refused == nullptr) refused = &at;
  *refused = count;
  if (count <= 0) return TM_LOCK_GRANTED;
  if (asks == nullptr) {
    *refused = 0;
    return TM_LOCK_BAD_REQUEST;
  }
  bool valid = txnmgr::Tmv() != nullptr && transaction != nullptr;
  for (int i = 0; valid && i < count; ++i)
    valid = (asks[i].key != nullptr || asks[i].keyLength == 0) && tmIsValidLockMode(asks[i].mode);
  if (valid && !pkIsServerRole()) {
    tmidx idx = tmGetTmidx(transaction);
    int result = TM_LOCK_GRANTED;
    // A false return means the batch was not handled this way, and the loop below sends the
    // requests one by one.
    if (txnmgr::ServerLockInOrder(idx.word0, idx.word1, asks, count, wait, refused, &result)) return result;
  }
  // One at a time (also where a request is not valid: tmLock answers it).
  for (int i = 0; i < count; ++i) {
    const TmLockAsk& a = asks[i];
    int rc = tmLock(transaction, a.type, a.nameSpace, a.key, a.keyLength, a.mode, wait);
    if (rc != TM_LOCK_GRANTED) {
      *refused = i;
      return rc;
    }
  }
  return TM_LOCK_GRANTED;
}

void tmUnlockInOrder(tmTxnDesc* transaction, const TmLockAsk* names, int count) {
  if (count <= 0 || names == nullptr || transaction == nullptr || txnmgr::Tmv() == nullptr) return;
  bool valid = true;
  for (int i = 0; valid && i < count; ++i) valid = names[i].key != nullptr || names[i].keyLength == 0;
  if (valid && !pkIsServerRole()) {
    tmidx idx = tmGetTmidx(transaction);
    // As with locking, a batch that isn't taken falls back to single calls.
    if (txnmgr::ServerUnLockInOrder(idx.word0, idx.word1, names, count)) return;
  }
  for (int i = 0; i < count; ++i)
    tmUnlock(transaction, names[i].type, names[i].nameSpace, names[i].key, names[i].keyLength);
}

void tmUnlock(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || transaction == nullptr || (key == nullptr && keyLength > 0)) return;
  if (!pkIsServerRole()) {
    tmidx idx = tmGetTmidx(transaction);
    txnmgr::ServerUnLock(idx.word0, idx.word1, type, nameSpace, key, keyLength);
    return;
  }
  Lock(tmv);
  TmLockDesc* lock = txnmgr::HashFind(tmv, type, nameSpace, key, keyLength);
  TmLockHolder* holder = lock != nullptr ? txnmgr::TmFindTxnLock(lock, transaction) : nullptr;
  // Unlocking a name the transaction doesn't hold does nothing, so the call may be repeated.
  if (holder != nullptr) {
    UngrantLock(tmv, holder);
    DestroyIfUnused(tmv, lock);
  }
  Unlock(tmv);
}

// Ends the wait of the transaction named by the resource entry, whose tmLock call then returns
// TM_LOCK_ABORTED. Returns 0 when a wait was ended and 1 when there was none to end. Locks already
// held are not released.
int tmLockAbort(admResourceObject* entry) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || entry == nullptr) return 1;
  Tsn tsn = admResGetTxnSeqNo(entry);
  char text[TM_TSN_TEXT_SIZE];
  tmPrtTsn(tsn.node, tsn.high, tsn.low, text);
  TRACE(TR_LOCK, "tmLockAbort: Called to abort lock request for txnSeqNo %s.\n", text);
  Lock(tmv);
  tmTxnDesc* t = txnmgr::TmLookup(tmv, tsn.high, tsn.low);
  // The null test must come first, and the liveness test before the descriptor's fields are read.
  if (t == nullptr || !txnmgr::TmDescriptorIsLive(tmv, t) || t->tsn.high != tsn.high || t->tsn.low != tsn.low) {
    Unlock(tmv);
    TRACE(TR_LOCK, "tmLockAbort: TXN descriptor is invalid. Bail.\n");
    return 1;
  }
  TmLockDesc* lock = t->waitingForLock;
  TmLockRequest* r = lock != nullptr ? txnmgr::TmFindTxnLockWaiter(lock, t) : nullptr;
  if (r == nullptr) {
    Unlock(tmv);
    TRACE(TR_LOCK, "tmAbort: Unable to find holding lock for txnSeqNo %s.  Remove resulted in %d. \n", text, 1);
    return 1;
  }
  EndWait(r, &TmLockRequest::aborted, "RESLOCK911", "RESLOCK16");
  DestroyIfUnused(tmv, lock);
  Unlock(tmv);
  return 0;
}

int TmDeadlockDetector(void* /*argument*/) {
  int found = 0;
  for (;;) {
    // Waits before the first pass too, so nothing is searched in the first 300 seconds after the
    // start. A stop request ends the loop.
    if (DetectorWait(found != 0 ? kDetectorPauseAfterDeadlockMs : static_cast<int64_t>(kDetectorPeriodSeconds) * 1000))
      break;
    found = txnmgr::DeadlockDetectorPass();
  }
  return 0;
}

// ===========================================================================
// SHOW output
// ===========================================================================

namespace txnmgr {

// Prints the lock, then its holders, then the waiters in queue order, which is the order they will
// be granted in. The caller holds the mutex.
void DispLockHolders(OutputStream* stream, TmLockDesc* lock) {
  char tsn[TM_TSN_TEXT_SIZE];
  outPrintf(stream, "LockDesc: Type=%d, NameSpace=%d, SummMode=%s, Key='%.*s'~", static_cast<int>(lock->type),
            static_cast<int>(lock->nameSpace), tmLockMode(lock->summMode), static_cast<int>(lock->keyLen),
            KeyText(lock));
  for (TmLockHolder* h = lock->holders; h != nullptr; h = h->lockNext)
    outPrintf(stream, "  Holder: Tsn=%s, Mode=%s~", TxnText(h->txnP, tsn), tmLockMode(h->mode));
  for (TmLockRequest* r = lock->requests; r != nullptr; r = r->next)
    outPrintf(stream, "  Waiter: Tsn=%s, Mode=%s~", TxnText(r->txnP, tsn), tmLockMode(r->mode));
}

void DispTxnLocksLocked(OutputStream* stream, tmTxnDesc* t) {
  char tsn[TM_TSN_TEXT_SIZE];
  outPrintf(stream, "  Locks held by Tsn=%s :~", TxnText(t, tsn));
  for (TmLockHolder* h = t->holderList; h != nullptr; h = h->txnNext)
    outPrintf(stream, "    Type=%d, NameSpace=%d, SummMode=%s, Mode=%s, Key='%.*s'~", static_cast<int>(h->lock->type),
              static_cast<int>(h->lock->nameSpace), tmLockMode(h->lock->summMode), tmLockMode(h->mode),
              static_cast<int>(h->lock->keyLen), KeyText(h->lock));
}

}  // namespace txnmgr

void TmDispTxnLocks(OutputStream* stream, tmTxnDesc* transaction) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || transaction == nullptr) return;
  Lock(tmv);
  // The transaction may have ended before the mutex was taken, so its descriptor is checked before
  // its holder list is followed.
  if (txnmgr::TmDescriptorIsLive(tmv, transaction)) txnmgr::DispTxnLocksLocked(stream, transaction);
  Unlock(tmv);
}

void tmShowLockTable(OutputStream* stream) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !pkIsServerRole() || tmv->lockSlots == nullptr) return;
  Lock(tmv);
  ShowLockTableLocked(tmv, stream);
  Unlock(tmv);
}

// Runs the detector's search on request, without its test for an unchanged oldest transaction.
// With resolve at 0 the cycle is only shown and the transactions go on waiting.
void tmShowDeadlocks(OutputStream* stream, int resolve) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !pkIsServerRole() || tmv->lockSlots == nullptr) return;
  Lock(tmv);
  ClearWaitForPool(tmv);
  TmWaitFor* cycle = nullptr;
  int rc = txnmgr::TmFindDeadlock(tmv, &cycle);
  if (rc == 0) {
    outPrintf(stream, "No deadlocks found.~");
  } else if (rc == 3) {
    outPrintf(stream, "Server out of memory looking for deadlocks.~");
  } else if (rc == 6) {
    // Shown before it is resolved: resolving clears the victim's waitingForLock, and its lock
    // could no longer be printed.
    ShowCycle(stream, cycle);
    if (resolve != 0) txnmgr::TmResolveDeadlock(tmv, cycle);
    txnmgr::FreeWaiterList(tmv, cycle);
  } else {
    outPrintf(stream, "Internal server error encountered.~");
  }
  Unlock(tmv);
}

void tmShowVars(OutputStream* stream) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !pkIsServerRole()) return;
  char last[TM_TSN_TEXT_SIZE];
  char hwm[TM_TSN_TEXT_SIZE];
  // Held for the whole output, so the counts belong to one moment.
  Lock(tmv);
  outPrintf(stream, "~Transaction Manager Global Variables:~~");
  outPrintf(stream,
            "  localNodeId=%u, restartLatched=%d, lastTsn=%s~  txnDescCount=%d, txnDescMaxFree=%d, txnCount=%d, "
            "txnHashSlots=%d~~",
            tmv->localNodeId, tmv->restartLatched, tmPrtTsn(tmv->lastTsn.node, tmv->lastTsn.high, tmv->lastTsn.low, last),
            tmv->txnDescCount, tmv->txnDescMaxFree, tmv->txnCount, TM_TXN_HASH_SLOTS);
  outPrintf(stream,
            "  lockDescCount=%d, lockDescMaxFree=%d, lockHolderCount=%d~  lockHolderMaxFree=%d, lockCount=%d, "
            "lockHashSlots=%d~",
            tmv->lockDescCount, tmv->lockDescMaxFree, tmv->lockHolderCount, tmv->lockHolderMaxFree, tmv->lockCount,
            tmv->lockHashSlots);
  outPrintf(stream, "~Transaction Manager Restart Record:~~");
  outPrintf(stream, "  versId=%d, recLen=%d, hwmTsn=%s~~", tmv->versId, tmv->recLen,
            tmPrtTsn(tmv->hwmTsn.node, tmv->hwmTsn.high, tmv->hwmTsn.low, hwm));
  Unlock(tmv);
}
