// The bitfile layer's part of a transaction (participant 2): joined by the
// first bitfile call of a transaction, it writes the aggregate rows and lets
// the stores vote at prepare, and passes the outcome on at the end
// (bitfile/README.md, "Transactions").
#include <cstring>

#include "bitfile/bf_memo_int.h"
#include "bitfile/af_int.h"
#include "bitfile/df_int.h"
#include "bitfile/bf_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

// Returns a zeroed descriptor tied to the transaction, or null after message 132. The session's
// txnDesc is set only when it is empty, so a session that already points at another transaction's
// descriptor keeps that one; FreeTxnDesc matches this by clearing the pointer only when it equals
// the descriptor being freed.
bfTxnDesc* AllocTxnDesc(tmTxnDesc* t, bfSession* session) {
  auto* d = static_cast<bfTxnDesc*>(PK_ALLOC(sizeof(bfTxnDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfTxnDesc", static_cast<int>(sizeof(bfTxnDesc)));
    return nullptr;
  }
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  d->txn = t;
  if (session != nullptr) {
    d->session = session;
    if (session->txnDesc == nullptr) session->txnDesc = d;
  }
  return d;
}

}  // namespace

// There is one descriptor for each transaction: the first call makes and registers it, later calls
// find it through the anchor. If the first call had no session, the first later call that brings
// one fills it in; a session once set is not replaced by another.
bfTxnDesc* BfParticipate(tmTxnDesc* t, bfSession* session) {
  if (t == nullptr) return nullptr;
  if (auto* d = static_cast<bfTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_BF, t))) {
    if (d->session == nullptr && session != nullptr) {
      d->session = session;
      if (session->txnDesc == nullptr) session->txnDesc = d;
    }
    return d;
  }
  bfTxnDesc* d = AllocTxnDesc(t, session);
  if (d == nullptr) return nullptr;
  // The descriptor is handed over as the data argument of bfPrepareTxn and bfEndTxn. When
  // registration fails it is freed here, which also takes back the session's pointer to it.
  if (tmParticipate(TM_PARTICIPANT_BF, t, d, bfPrepareTxn, bfEndTxn) != 0) {
    FreeTxnDesc(d);
    return nullptr;
  }
  return d;
}

namespace {

// The memo's entry of the lock, or null.
bfHeldLock* FindHeld(bfTxnDesc* d, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength) {
  for (int i = 0; i < d->heldCount; ++i) {
    bfHeldLock& h = d->heldLocks[i];
    // The lengths are compared before the bytes, so memcmp stays inside both keys. A lock without
    // a key has length 0 and may come with a null pointer, which memcmp must not be given.
    if (h.type == type && h.nameSpace == nameSpace && h.keyLength == keyLength &&
        (keyLength == 0 || std::memcmp(h.key, key, keyLength) == 0))
      return &h;
  }
  return nullptr;
}

// The bitfile part of the transaction whose locks the memo keeps: only in
// the storage agent, whose locks are the database server's.
bfTxnDesc* MemoOf(tmTxnDesc* t) {
  // In the server role the answer is null, and every caller then skips the memo and goes straight
  // to the lock or table call.
  if (pkIsServerRole() || t == nullptr) return nullptr;
  return static_cast<bfTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_BF, t));
}

// A lock granted: the server holds it at least as strongly as either mode,
// and the memo keeps one it knows for sure.
void Remember(bfTxnDesc* d, bfHeldLock* held, uint32_t type, uint32_t nameSpace, const void* key,
              uint16_t keyLength, int mode) {
  // An existing entry is only ever raised to xLock. If isLock is held and sLock is then granted,
  // the entry stays isLock; the next request for sLock goes to tmLock once more, but the memo does
  // not claim more than it knows.
  if (held != nullptr) {
    if (mode == xLock) held->mode = xLock;
  } else if (d->heldCount < BF_HELD_LOCKS) {
    bfHeldLock& h = d->heldLocks[d->heldCount++];
    h.type = type;
    h.nameSpace = nameSpace;
    h.keyLength = keyLength;
    // The copy has no length check of its own. Callers must pass keys of at most BF_HELD_KEY_SIZE
    // bytes, as both do.
    if (keyLength > 0) std::memcpy(h.key, key, keyLength);
    h.mode = mode;
  }
}

}  // namespace

// Answers from the memo when the held mode is the one asked for or xLock. With xLock held, a
// request for sLock is granted without a call; with sLock held, a request for xLock goes to tmLock
// and, once granted, raises the entry.
int BfTmLock(tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength, int mode,
             int wait) {
  // A key too long for the memo leaves d null, which switches off both the look-up and the
  // remembering.
  bfTxnDesc* d = keyLength <= BF_HELD_KEY_SIZE ? MemoOf(t) : nullptr;
  bfHeldLock* held = d != nullptr ? FindHeld(d, type, nameSpace, key, keyLength) : nullptr;
  if (held != nullptr && (held->mode == mode || held->mode == xLock)) return TM_LOCK_GRANTED;
  int rc = tmLock(t, type, nameSpace, key, keyLength, mode, wait);
  if (rc == TM_LOCK_GRANTED && d != nullptr) Remember(d, held, type, nameSpace, key, keyLength, mode);
  return rc;
}

// Two results come back: the return value tells only about the locks, *opened only about the
// table. A caller must test both, since TM_LOCK_GRANTED can come with a failed open.
int BfTmLockAndOpen(tmTxnDesc* t, const TmLockAsk* asks, int count, const char* table, TableHandle** handle,
                    int* opened) {
  *opened = TB_NOT_AVAILABLE;
  bfTxnDesc* d = MemoOf(t);
  // More requests than the array below can take are locked one by one. When one is refused, those
  // granted before it stay held and the table is not opened.
  if (count > BF_HELD_LOCKS) {
    for (int i = 0; i < count; ++i) {
      const TmLockAsk& a = asks[i];
      int rc = BfTmLock(t, a.type, a.nameSpace, a.key, a.keyLength, a.mode, 1);
      if (rc != TM_LOCK_GRANTED) return rc;
    }
    *opened = tbOpen(t, table, handle);
    return TM_LOCK_GRANTED;
  }
  // Only the locks the memo does not answer go to the server, in order.
  TmLockAsk left[BF_HELD_LOCKS];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const TmLockAsk& a = asks[i];
    bfHeldLock* held = d != nullptr && a.keyLength <= BF_HELD_KEY_SIZE
                           ? FindHeld(d, a.type, a.nameSpace, a.key, a.keyLength)
                           : nullptr;
    // With three requests of which the memo covers the second, left receives the first and the
    // third and n is 2.
    if (held == nullptr || (held->mode != a.mode && held->mode != xLock)) left[n++] = a;
  }
  if (n == 0) {
    *opened = tbOpen(t, table, handle);
    return TM_LOCK_GRANTED;
  }
  int refused = n;
  int rc = tbLockAndOpen(t, left, n, 1, &refused, table, handle, opened);
  // After a refusal nothing is noted, even if part of the list was granted. A missing entry costs
  // a repeated request, while a wrong one would pass for a lock that is not held.
  if (rc != TM_LOCK_GRANTED || d == nullptr) return rc;
  for (int i = 0; i < n; ++i) {
    const TmLockAsk& a = left[i];
    if (a.keyLength > BF_HELD_KEY_SIZE) continue;
    // The memo is searched again for each lock because this loop adds entries. A name that occurs
    // twice in left then updates its entry instead of getting a second, which a single unlock
    // would leave behind.
    Remember(d, FindHeld(d, a.type, a.nameSpace, a.key, a.keyLength), a.type, a.nameSpace, a.key, a.keyLength,
             a.mode);
  }
  return rc;
}

// Asks the memo alone and never the server. A 0 therefore means "not known to be held": it is also
// the answer in the server role, for a key that is too long and for a lock that found the memo
// full.
int BfMemoHolds(tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength, int mode) {
  bfTxnDesc* d = keyLength <= BF_HELD_KEY_SIZE ? MemoOf(t) : nullptr;
  bfHeldLock* held = d != nullptr ? FindHeld(d, type, nameSpace, key, keyLength) : nullptr;
  return held != nullptr && (held->mode == mode || held->mode == xLock) ? 1 : 0;
}

void BfTmUnlock(tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength) {
  bfTxnDesc* d = MemoOf(t);
  // The entry must go along with the lock, or BfTmLock would later report a released lock as
  // granted. The last entry fills the gap: with three entries, dropping the first moves the third
  // into its place and leaves a count of 2. The order carries no meaning, as FindHeld scans them
  // all.
  if (bfHeldLock* held = d != nullptr ? FindHeld(d, type, nameSpace, key, keyLength) : nullptr)
    *held = d->heldLocks[--d->heldCount];
  tmUnlock(t, type, nameSpace, key, keyLength);
}

void BfTmUnlockInOrder(tmTxnDesc* t, const TmLockAsk* names, int count) {
  bfTxnDesc* d = MemoOf(t);
  for (int i = 0; i < count && d != nullptr; ++i) {
    const TmLockAsk& a = names[i];
    if (bfHeldLock* held = FindHeld(d, a.type, a.nameSpace, a.key, a.keyLength)) *held = d->heldLocks[--d->heldCount];
  }
  tmUnlockInOrder(t, names, count);
}

void BfTmUnlockAfterRide(tmTxnDesc* t, const TmLockAsk* names, int count) {
  // A non-zero answer means no unlock call is made here, but the memo still has to forget the
  // names.
  if (tbUnlocksRode() == 0) {
    BfTmUnlockInOrder(t, names, count);
    return;
  }
  bfTxnDesc* d = MemoOf(t);
  for (int i = 0; i < count && d != nullptr; ++i) {
    const TmLockAsk& a = names[i];
    if (bfHeldLock* held = FindHeld(d, a.type, a.nameSpace, a.key, a.keyLength)) *held = d->heldLocks[--d->heldCount];
  }
}

void FreeTxnDesc(bfTxnDesc* d) {
  if (d == nullptr) return;
  BfSwFreeTxnParts(d);
  // BfIsSession is asked before the session is read, because the descriptor holds a plain pointer
  // that does not keep the session alive.
  if (d->session != nullptr && BfIsSession(d->session) && d->session->txnDesc == d) d->session->txnDesc = nullptr;
  BfFreeMembers(d);
  BfFreeReconList(d);
  if (d->shrinkAggrs != nullptr) PK_FREE(d->shrinkAggrs);
  if (d->deleted != nullptr) PK_FREE(d->deleted);
  if (d->afTxn != nullptr) AfFreeTxnDesc(d->afTxn);
  if (d->dfTxn != nullptr) DfFreeTxnDesc(static_cast<dfTxnDesc*>(d->dfTxn));
  PK_FREE(d);
}

// The vote starts as read-only and is only ever raised to commit, by new members, reconstruction
// entries, or a store with work of its own. A failing step returns abort at once and keeps the
// descriptor, which bfEndTxn frees.
int bfPrepareTxn(tmTxnDesc* t, void* data, int) {
  auto* d = static_cast<bfTxnDesc*>(data);
  char tid[TM_TSN_TEXT_SIZE] = "";
  int vote = tmVoteReadOnly;
  if (d->failed != 0) {
    OUT_DIAG("BF commit prohibited - transaction failed.~");
    outMsgf(1181, __FILE__, __LINE__, tmPrtTid(t, tid));
    return tmVoteAbort;
  }
  if (d->shrinkAggrs != nullptr && BfUpdateAggrAttributes(d) != 0) return tmVoteAbort;
  if (d->session != nullptr && BfIsSession(d->session) && d->aggrFiles > 1 &&
      d->aggrSize > d->session->largestAggrSize)
    d->session->largestAggrSize = d->aggrSize;
  if (d->members != nullptr) {
    if (BfPrepareNew(d) != 0) {
      outMsgf(1181, __FILE__, __LINE__, tmPrtTid(t, tid));
      return tmVoteAbort;
    }
    vote = tmVoteCommit;
  }
  if (d->reconList != nullptr) {
    if (BfPrepareRecon(d) != 0) {
      outMsgf(1181, __FILE__, __LINE__, tmPrtTid(t, tid));
      return tmVoteAbort;
    }
    vote = tmVoteCommit;
  }
  if (d->dfTxn != nullptr) {
    if (DfPrepareTxn(d) != 0) return tmVoteAbort;
    vote = tmVoteCommit;
  }
  if (d->afTxn != nullptr) {
    int v = AfPrepareTxn(d, nullptr);
    if (v == tmVoteAbort) return tmVoteAbort;
    // The archive part may itself vote read-only; the vote reached so far then stands.
    if (v == tmVoteCommit) vote = tmVoteCommit;
  }
  if (d->cpStoreList != nullptr) {
    if (BfSwPrepareCopies(d) == tmVoteAbort) return tmVoteAbort;
    vote = tmVoteCommit;
  }
  if (d->deletedCount > 0) {
    int rc = BfCleanupDeletedAggregates(d);
    // The list is freed before the result is looked at, so neither outcome leaves it behind for a
    // second clean-up.
    if (d->deleted != nullptr) PK_FREE(d->deleted);
    d->deleted = nullptr;
    d->deletedCount = d->deletedMax = 0;
    if (rc != 0) return tmVoteAbort;
  }
  // After a read-only vote the descriptor is gone, so bfEndTxn must not be given it any more.
  if (vote == tmVoteReadOnly) FreeTxnDesc(d);
  return vote;
}

int bfEndTxn(tmTxnDesc*, void* data, int outcome) {
  auto* d = static_cast<bfTxnDesc*>(data);
  if (outcome == TM_OUTCOME_ABORT) {
    // An aggregate still open: its storage-service session must not carry
    // the aggregate's frame sequence into the next transaction.
    bool open = d->aggrFiles > 0 || (d->afTxn != nullptr && d->afTxn->openCopy != nullptr);
    if (open && d->session != nullptr && BfIsSession(d->session)) ssResetSession(d->session->ssSess);
    if (d->shrinkAggrs != nullptr) PK_FREE(d->shrinkAggrs);
    d->shrinkAggrs = nullptr;
    d->shrinkCount = 0;
    BfFreeMembers(d);
    BfFreeReconList(d);
  } else if (d->session != nullptr && BfIsSession(d->session)) {
    // The session's totals grow only when the outcome is not an abort, so objects of a rolled-back
    // transaction are not counted.
    d->session->objectsStored += d->objectsCreated;
    d->session->bitfilesCreated += d->bitfilesCreated;
    d->session->bytesStored += d->bytesCreated;
  }
  // The disk store takes 1 for abort and 0 otherwise, the archive store the outcome itself. Both
  // must run before FreeTxnDesc, which frees their parts of the descriptor.
  if (d->dfTxn != nullptr) DfEndTxn(d, outcome == TM_OUTCOME_ABORT ? 1 : 0);
  if (d->afTxn != nullptr) AfEndTxn(d, outcome, nullptr);
  BfSwEndCopies(d, outcome);
  FreeTxnDesc(d);
  return 0;
}

int BfCommitOwnTxn(tmTxnDesc* t) {
  // The transaction's number is taken before its end gives the descriptor
  // back, and put in words only for a message.
  const Tsn tsn = tmGetTsn(t);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  char tid[TM_TSN_TEXT_SIZE] = "";
  // A number that is zero in all three parts is not put in words, and the message then carries an
  // empty text.
  if (tsn.node != 0 || tsn.high != 0 || tsn.low != 0) tmPrtTsn(tsn.node, tsn.high, tsn.low, tid);
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return BF_TXN_ABORTED;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return BF_INTERNAL;
}
