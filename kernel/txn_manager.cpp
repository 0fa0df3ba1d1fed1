// The transaction manager: the manager record (anchor slot 8), sequence
// numbers, the descriptor pool and hash table, participants, vote collection,
// end and abort, and the SHOW output of transactions. The server role's log
// records and resurrection are in kernel/txn_log.cpp, the locks in
// kernel/lock_manager.cpp. See kernel/README.md ("Transactions and locks").
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tm_int.h"
#include "kernel/tr.h"

namespace {

constexpr const char kTagInit[] = "tminit.c";  // allocation tags of the manager's records
constexpr const char kTagUtil[] = "tmutil.c";
// Eight characters without a terminating zero, so the magic is copied and compared by length and
// never as a string.
constexpr char kMagic[8] = {'T', 'X', 'N', 'D', 'E', 'S', 'C', 'R'};

const char* TrueFalse(int flag) { return flag != 0 ? "True" : "False"; }

const char* VoteName(int vote) {
  switch (vote) {
    case tmVoteCommit: return "Commit";
    case tmVoteAbort: return "Abort";
    case tmVoteReadOnly: return "ReadOnly";
    default: return "??";
  }
}

const char* StateName(int state) {
  switch (state) {
    case TM_STATE_PREPARED: return "Prepared";
    case TM_STATE_UNPREPARED: return "Unprepared";
    default: return "??";
  }
}

void Lock(TMV* tmv) { pkAcquireMutex(&tmv->mutex); }
void Unlock(TMV* tmv) { pkReleaseMutex(&tmv->mutex); }

// The buffer is returned so that the call can stand as an argument of outPrintf. Two thread ids in
// use at the same time need two buffers.
char* ThreadText(int thread, char* buffer) {
  pkPrtThreadId(thread, buffer);
  return buffer;
}

// --- Hash table of transactions (slot = low part AND 255) -------------------

tmTxnDesc* HashLookup(TMV* tmv, uint32_t high, uint32_t low) {
  // Transactions whose low parts agree in the masked bits share a slot: with the mask 255, low 5
  // and low 261 both land in slot 5, so the loop compares both halves of the number.
  tmTxnDesc* head = tmv->hashSlots[low & tmv->hashMask];
  if (head == nullptr) return nullptr;
  tmTxnDesc* t = head;
  // The ring is circular and has no null end; the walk stops when it is back at the head. This
  // needs the mutex, since an insert or delete by another thread would change the links under it.
  do {
    if (t->tsn.high == high && t->tsn.low == low) return t;
    t = t->next;
  } while (t != head);
  return nullptr;
}

void HashInsert(TMV* tmv, tmTxnDesc* t) {
  // A duplicate would hide the older entry from lookups, which return the first match.
  PK_ASSERT(HashLookup(tmv, t->tsn.high, t->tsn.low) == nullptr, "TMUTIL003");
  tmTxnDesc** slot = &tmv->hashSlots[t->tsn.low & tmv->hashMask];
  if (*slot == nullptr) {
    t->next = t;
    t->prev = t;
  } else {
    // The new entry is linked between the tail and the old head, and the slot then points at it.
    // The newest transaction of a slot is therefore found first.
    tmTxnDesc* head = *slot;
    t->next = head;
    t->prev = head->prev;
    head->prev->next = t;
    head->prev = t;
  }
  *slot = t;
}

void HashDelete(TMV* tmv, tmTxnDesc* t) {
  // The TSN of t must be unchanged since the insert, because it selects the slot; the assertion
  // also catches a second delete.
  PK_ASSERT(HashLookup(tmv, t->tsn.high, t->tsn.low) == t, "TMUTIL004");
  tmTxnDesc** slot = &tmv->hashSlots[t->tsn.low & tmv->hashMask];
  if (t->next == t) {
    *slot = nullptr;
  } else {
    t->prev->next = t->next;
    t->next->prev = t->prev;
    // If the slot pointed at t, it moves on to the next entry, so the other transactions of the
    // ring stay reachable.
    if (*slot == t) *slot = t->next;
  }
  // The free ring uses the same two link fields, so a descriptor can be in a hash slot or on the
  // free ring but not on both. It has to leave one before it enters the other.
  t->next = t->prev = nullptr;
}

// --- Free ring ---------------------------------------------------------------

void RingPush(TMV* tmv, tmTxnDesc* t) {
  // The caller has already taken t out of the hash table. Pushing and popping both work at the
  // head, so the descriptor given back last is reused first.
  if (tmv->freeDescriptors == nullptr) {
    t->next = t->prev = t;
  } else {
    tmTxnDesc* head = tmv->freeDescriptors;
    t->next = head;
    t->prev = head->prev;
    head->prev->next = t;
    head->prev = t;
  }
  tmv->freeDescriptors = t;
}

// Returns null on an empty ring; TmGetTxnDesc then allocates and TmTerm ends its loop. The popped
// descriptor still has its old contents, among them the batch condition that TmGetTxnDesc keeps.
tmTxnDesc* RingPop(TMV* tmv) {
  tmTxnDesc* t = tmv->freeDescriptors;
  if (t == nullptr) return nullptr;
  if (t->next == t) {
    tmv->freeDescriptors = nullptr;
  } else {
    t->prev->next = t->next;
    t->next->prev = t->prev;
    tmv->freeDescriptors = t->next;
  }
  t->next = t->prev = nullptr;
  return t;
}

// Only addresses are compared and t itself is never read, so the question can be asked about a
// pointer whose descriptor may already be freed.
int OnRing(const tmTxnDesc* head, const tmTxnDesc* t) {
  if (head == nullptr) return 0;
  const tmTxnDesc* p = head;
  do {
    if (p == t) return 1;
    p = p->next;
  } while (p != head);
  return 0;
}

// The scan covers all slots instead of hashing, because picking the slot would mean reading the
// TSN through a pointer not yet known to be valid.
int IsLive(TMV* tmv, const tmTxnDesc* t) {
  for (int slot = 0; slot < TM_TXN_HASH_SLOTS; ++slot)
    if (OnRing(tmv->hashSlots[slot], t)) return 1;
  return 0;
}

// --- Sequence numbers ----------------------------------------------------------

void StoreRestartImage(TMV* tmv) {
  // The image has to follow every change of the mark, or a copy of it would carry a lower mark
  // than the one in use.
  txnmgr::EncodeRestartRecord(tmv->versId, tmv->recLen, tmv->hwmTsn, tmv->restartRecord);
}

// The next TSN (mutex held). The high-water mark stays 1024 ahead of the last
// TSN whenever the last TSN reaches it.
Tsn TmGetNewTsn(TMV* tmv) {
  while (tmv->restartLatched != 0) pkWaitCondition(&tmv->tsnCondition, &tmv->mutex);
  tmv->restartLatched = 1;
  uint32_t oldLow = tmv->lastTsn.low;
  tmv->lastTsn.low += 1;
  // When the low half was 4294967295 the increment has wrapped it to 0, and the carry goes into
  // the high half: 0.4294967295 is followed by 1.0.
  if (oldLow == 4294967295u) tmv->lastTsn.high += 1;
  tmv->lastTsn.node = tmv->localNodeId;
  if (tmv->lastTsn.high == tmv->hwmTsn.high && tmv->lastTsn.low == tmv->hwmTsn.low) {
    uint32_t oldMark = tmv->hwmTsn.low;
    tmv->hwmTsn.low += 1024;
    // The mark carries in the same way. From 4294966272 on, adding 1024 wraps the low half;
    // 4294966272 itself becomes 0 with high + 1.
    if (oldMark >= 4294967296u - 1024u) tmv->hwmTsn.high += 1;
    StoreRestartImage(tmv);
  }
  tmv->restartLatched = 0;
  pkSignalCondition(&tmv->tsnCondition);
  return tmv->lastTsn;
}

// --- Participants ----------------------------------------------------------------

int IsRemote(const TMV* tmv, const TxnParticipant& p) { return p.node != tmv->localNodeId; }

// A participant is remote when its node differs from the manager's own. Such a participant has no
// callback run here; its vote or acknowledgement is waited for instead.
int HasRemoteParticipant(const TMV* tmv, const tmTxnDesc* t) {
  for (const auto& p : t->participant)
    if (p.defined != 0 && IsRemote(tmv, p)) return 1;
  return 0;
}

// Asks the local participants for their votes: ids 1 to 10, then 0; the first
// Abort ends the asking (mutex held on entry and exit).
void CollectVotes(TMV* tmv, tmTxnDesc* t) {
  static const int kOrder[TM_MAX_PARTICIPANTS] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
  char tsn[TM_TSN_TEXT_SIZE];
  for (int id : kOrder) {
    TxnParticipant* p = &t->participant[id];
    if (p->defined == 0 || IsRemote(tmv, *p)) continue;
    if (p->prepare != nullptr) {
      // The callback, its data and the flag are copied before the mutex is released, because the
      // prepare routine runs without it and may call back into the manager, for instance
      // tmGetAnchor, which takes the same mutex.
      TmPrepareCallback prepare = p->prepare;
      void* data = p->data;
      int distributed = t->distributed;
      Unlock(tmv);
      int vote = prepare(t, data, distributed);
      Lock(tmv);
      if (vote != tmVoteCommit && vote != tmVoteAbort && vote != tmVoteReadOnly) {
        // A vote the manager does not know must not let the transaction commit.
        OUT_DIAG("Tsn=%s, Participant=%s returned the unknown vote %d; it counts as Abort.~",
                 txnmgr::TxnText(t, tsn), tmParticipantId(id), vote);
        vote = tmVoteAbort;
      }
      p->vote = vote;
    } else {
      // A participant without a prepare callback has nothing to decide and counts as ReadOnly.
      // AbortTxn then skips its end callback if a later one votes Abort.
      p->vote = tmVoteReadOnly;
    }
    p->voteReceived = 1;
    if (p->vote == tmVoteAbort) {
      TRACE(TR_TXN, "Tsn=%s, Participant=%s, Vote=Abort.\n", txnmgr::TxnText(t, tsn), tmParticipantId(id));
      t->summaryVote = tmVoteAbort;
      // The participants not yet asked keep voteReceived at 0, and AbortTxn uses that to tell them
      // from those that really voted ReadOnly.
      return;
    }
  }

  // Outside the server role the queued operations go to the database server before the outcome is
  // fixed. A failed flush turns the result into Abort even if all local votes were Commit.
  if (!pkIsServerRole()) {
    tmidx idx = t->idx;
    Unlock(tmv);
    int rc = txnmgr::ServerFlushOpQueue(idx.word0, idx.word1);
    Lock(tmv);
    if (rc != 0) {
      t->summaryVote = tmVoteAbort;
      return;
    }
  }

  if (HasRemoteParticipant(tmv, t)) {
    if (t->votesCondition == nullptr) pkCreateCondition(&t->votesCondition);
    for (;;) {
      // The Abort scan comes before the test of allVotesReceived, so one remote Abort ends the
      // waiting even while other votes are outstanding. It is repeated after each wake.
      for (int id = 0; id < TM_MAX_PARTICIPANTS; ++id) {
        TxnParticipant* p = &t->participant[id];
        if (p->defined != 0 && IsRemote(tmv, *p) && p->voteReceived != 0 && p->vote == tmVoteAbort) {
          TRACE(TR_TXN, "Tsn=%s, Participant=%s, Vote=Abort.\n", txnmgr::TxnText(t, tsn), tmParticipantId(id));
          t->summaryVote = tmVoteAbort;
          return;
        }
      }
      if (t->allVotesReceived != 0) break;
      pkWaitCondition(&t->votesCondition, &tmv->mutex);
    }
  }

  tmTxnDesc* txnP = t;  // the names the assertion reads
  // The flag is worked out anew from the votes: it ends as 1 only if a remote participant voted
  // Commit. Remote participants that are all ReadOnly leave it 0.
  txnP->distributed = 0;
  for (int p = 0; p < TM_MAX_PARTICIPANTS; ++p) {
    TxnParticipant* part = &txnP->participant[p];
    if (part->defined == 0) continue;
    // Each Abort has returned further up, so only Commit and ReadOnly can be left here.
    PK_ASSERT(txnP->participant[p].vote != tmVoteAbort, "TMTXN009");
    // The summary starts as ReadOnly in TmGetTxnDesc and a single Commit raises it: votes of
    // ReadOnly, Commit, ReadOnly give Commit.
    if (part->vote == tmVoteCommit) {
      txnP->summaryVote = tmVoteCommit;
      if (IsRemote(tmv, *part)) txnP->distributed = 1;
    }
    TRACE(TR_TXN, "Tsn=%s, Participant=%s, Vote=%s.\n", txnmgr::TxnText(t, tsn), tmParticipantId(p),
          part->vote == tmVoteCommit ? "Commit" : "ReadOnly");
  }
}

// The abort callbacks: every defined local participant with an end callback
// that was not asked, or voted anything but ReadOnly; then the locks go.
void AbortTxn(TMV* tmv, tmTxnDesc* t) {
  char tsn[TM_TSN_TEXT_SIZE];
  TRACE(TR_TXN, "Transaction %s is Aborting.\n", txnmgr::TxnText(t, tsn));
  for (int id = 0; id < TM_MAX_PARTICIPANTS; ++id) {
    TxnParticipant* p = &t->participant[id];
    if (p->defined == 0 || IsRemote(tmv, *p) || p->end == nullptr) continue;
    // Both tests are needed. The vote field starts as ReadOnly, so without voteReceived a
    // participant that was never asked would be skipped and its work not undone.
    if (p->voteReceived != 0 && p->vote == tmVoteReadOnly) continue;
    TmEndCallback end = p->end;
    void* data = p->data;
    Unlock(tmv);
    end(t, data, TM_OUTCOME_ABORT);
    Lock(tmv);
  }
  // The locks are released after the callbacks, so the undo still runs under them and other
  // transactions do not get at half-undone data.
  txnmgr::TmReleaseTxnLocks(tmv, t);
}

// Ends the transaction on the database server (mutex held, released around
// the call). The server role has no remote transaction.
int RemoteEnd(TMV* tmv, tmTxnDesc* t, int abort) {
  if (pkIsServerRole()) return 0;
  // The index pair is copied while the mutex is held, since the server call runs without it. A
  // nonzero result means the remote side could not be closed, and tmEnd reports that as TM_ERROR.
  tmidx idx = t->idx;
  Unlock(tmv);
  int rc = txnmgr::ServerEnd(idx.word0, idx.word1, abort);
  Lock(tmv);
  return rc;
}

// The magic marks a descriptor both while it is live and while it waits on the free ring; it is
// cleared only before the memory is freed. Whether a transaction is live is for TmDescriptorIsLive
// to tell.
int IsDescriptor(const tmTxnDesc* t) { return t != nullptr && std::memcmp(t->magic, kMagic, 8) == 0; }

void TraceEndInFlight(const tmTxnDesc* t) {
  if (TR_ENABLED(TR_TXN) || TR_ENABLED(TR_DBNETDB)) {
    char tsn[TM_TSN_TEXT_SIZE];
    TrPrintf(__FILE__, __LINE__, "Error ending tsn=%s - end processing already in flight.\n", txnmgr::TxnText(t, tsn));
  }
}

}  // namespace

// ===========================================================================
// Internals shared with the other files of the manager
// ===========================================================================

namespace txnmgr {

// The anchor is null before tmInit and again after TmTerm, so the public calls test the result
// before they touch the mutex.
TMV* Tmv() { return static_cast<TMV*>(pkGetAnchor(ANCHOR_TXN)); }

// The high half decides first, so 1.0 sorts after 0.4294967295. The node is not compared, and two
// numbers that differ only in it count as equal.
int TsnCompare(const Tsn& a, const Tsn& b) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  return 0;
}

char* TxnText(const tmTxnDesc* t, char* buffer) { return tmPrtTsn(t->tsn.node, t->tsn.high, t->tsn.low, buffer); }

// Legal covers live and pooled descriptors alike; TmDescriptorIsLive is the narrower test. The
// mutex must be held, because both walk rings that other threads change.
int TmDescriptorIsLegal(TMV* tmv, const tmTxnDesc* t) {
  if (t == nullptr) return 0;
  return OnRing(tmv->freeDescriptors, t) || IsLive(tmv, t);
}

int TmDescriptorIsLive(TMV* tmv, const tmTxnDesc* t) { return t != nullptr && IsLive(tmv, t); }

tmTxnDesc* TmLookup(TMV* tmv, uint32_t high, uint32_t low) { return HashLookup(tmv, high, low); }

tmTxnDesc* TmGetTxnDesc(TMV* tmv, Tsn tsn) {
  tmTxnDesc* t = RingPop(tmv);
  ConditionHandle batch = nullptr;
  if (t != nullptr) {
    // A pooled descriptor keeps its batch condition. The handle is saved here, outlives the memset
    // below and is put back, so only new descriptors create one.
    batch = t->batchCondition;
  } else {
    t = static_cast<tmTxnDesc*>(pkAllocTracked(kTagUtil, __LINE__, sizeof(tmTxnDesc)));
    if (t == nullptr) {
      OUT_DIAG("Insufficient memory to allocate tmTxnDesc.\n");
      return nullptr;
    }
    pkCreateCondition(&batch);
    // The count takes in live and pooled descriptors, so it rises only on allocation and not on
    // reuse. TmDiscardTxn compares it with the limit.
    tmv->txnDescCount += 1;
  }
  std::memset(static_cast<void*>(t), 0, sizeof(tmTxnDesc));
  std::memcpy(t->magic, kMagic, 8);
  t->batchCondition = batch;
  t->superior = tmv->localNodeId;
  t->tsn = tsn;
  t->txnInFlight = 1;
  t->state = TM_STATE_UNPREPARED;
  // ReadOnly as the starting summary lets a transaction without participants end on the read-only
  // path, because tmEnd collects no votes for it.
  t->summaryVote = tmVoteReadOnly;
  for (auto& p : t->participant) p.vote = tmVoteReadOnly;
  t->thread = pkGetThreadId();
  t->endThreadId = t->thread;
  // The insert needs the TSN set above, since it picks the slot. From here on lookups can find the
  // descriptor once the mutex is free.
  HashInsert(tmv, t);
  tmv->txnCount += 1;
  return t;
}

// The mutex is held and the locks of t are already released. Depending on the limit, t is freed or
// pooled, so no caller may use it afterwards.
void TmDiscardTxn(TMV* tmv, tmTxnDesc* t) {
  tmv->txnCount -= 1;
  PK_ASSERT(tmv->txnCount >= 0, "TMUTIL002");
  // The unlinking comes before freeing or pooling: it reads the TSN, and it clears the links that
  // the free ring needs.
  HashDelete(tmv, t);
  if (t->volumeName != nullptr) {
    pkFreeTracked(kTagUtil, __LINE__, t->volumeName);
    t->volumeName = nullptr;
  }
  if (t->votesCondition != nullptr) pkDestroyCondition(&t->votesCondition);
  if (t->acksCondition != nullptr) pkDestroyCondition(&t->acksCondition);
  // The limit is compared with all descriptors, not just the idle ones. With a limit of 2 and 3
  // descriptors in existence, the first discard frees its descriptor and the next one is pooled. A
  // limit of 0 frees each one.
  if (tmv->txnDescMaxFree < tmv->txnDescCount) {
    pkDestroyCondition(&t->batchCondition);
    // The magic is wiped before the memory goes back, so that IsDescriptor does not take its
    // leftover contents for a descriptor.
    std::memset(t->magic, 0, sizeof(t->magic));
    pkFreeTracked(kTagUtil, __LINE__, t);
    tmv->txnDescCount -= 1;
  } else {
    RingPush(tmv, t);
  }
}

void DoCommitCallbacks(TMV* tmv, tmTxnDesc* t) {
  for (int id = 0; id < TM_MAX_PARTICIPANTS; ++id) {
    TxnParticipant* p = &t->participant[id];
    // Only local participants that voted Commit are told. One that voted ReadOnly has nothing to
    // make permanent, and a remote one is not served by a callback here.
    if (p->defined == 0 || IsRemote(tmv, *p) || p->vote != tmVoteCommit || p->end == nullptr) continue;
    TmEndCallback end = p->end;
    void* data = p->data;
    Unlock(tmv);
    end(t, data, TM_OUTCOME_COMMIT);
    Lock(tmv);
  }
}

void TmTerm() {
  TMV* tmv = Tmv();
  if (tmv == nullptr) return;
  StopDeadlockDetector();
  Lock(tmv);
  for (int slot = 0; slot < TM_TXN_HASH_SLOTS; ++slot) {
    // TmDiscardTxn unlinks the head each time, which is what moves this loop on until the slot is
    // empty. The end callbacks are not run; transactions still open only lose their locks and
    // descriptors.
    while (tmv->hashSlots[slot] != nullptr) {
      tmTxnDesc* t = tmv->hashSlots[slot];
      TmReleaseTxnLocks(tmv, t);
      tmv->txnDescMaxFree = 0;  // everything is freed from now on
      TmDiscardTxn(tmv, t);
    }
  }
  tmv->txnDescMaxFree = 0;
  // With the live transactions gone, only pooled descriptors are left, and each still owns its
  // batch condition.
  while (tmTxnDesc* t = RingPop(tmv)) {
    pkDestroyCondition(&t->batchCondition);
    std::memset(t->magic, 0, sizeof(t->magic));
    pkFreeTracked(kTagUtil, __LINE__, t);
    tmv->txnDescCount -= 1;
  }
  TmLockTerm(tmv);
  Unlock(tmv);
  // The anchor is cleared before the mutex is destroyed, so a call that starts later finds no
  // manager instead of a dead mutex.
  pkSetAnchor(ANCHOR_TXN, nullptr);
  pkDestroyCondition(&tmv->tsnCondition);
  pkDestroyMutex(&tmv->mutex);
  // The slot array goes first because its pointer is stored in the TMV.
  pkFreeTracked(kTagInit, __LINE__, tmv->hashSlots);
  pkFreeTracked(kTagInit, __LINE__, tmv);
}

}  // namespace txnmgr

// ===========================================================================
// Life of the manager
// ===========================================================================

int tmInit(int maxFreeDescriptors, int lockFlag) {
  // A second call succeeds without doing anything; its arguments do not change the limit or the
  // locks of the running manager.
  if (txnmgr::Tmv() != nullptr) return 0;
  auto* tmv = static_cast<TMV*>(pkAllocTracked(kTagInit, __LINE__, sizeof(TMV)));
  auto** slots = static_cast<tmTxnDesc**>(pkAllocTracked(kTagInit, __LINE__, TM_TXN_HASH_SLOTS * sizeof(tmTxnDesc*)));
  // Both allocations are tried before the test, so either one may be the one that succeeded and
  // has to be given back.
  if (tmv == nullptr || slots == nullptr) {
    if (tmv != nullptr) pkFreeTracked(kTagInit, __LINE__, tmv);
    if (slots != nullptr) pkFreeTracked(kTagInit, __LINE__, slots);
    OUT_DIAG("Insufficient memory to init transaction service.~");
    return -1;
  }
  std::memset(static_cast<void*>(tmv), 0, sizeof(TMV));
  std::memset(static_cast<void*>(slots), 0, TM_TXN_HASH_SLOTS * sizeof(tmTxnDesc*));
  pkCreateMutex(&tmv->mutex);
  pkCreateCondition(&tmv->tsnCondition);
  tmv->localNodeId = static_cast<uint32_t>(cmGetLocalNodeId());
  tmv->restartLatched = 0;
  tmv->versId = 1;
  tmv->recLen = TM_RESTART_RECORD_LENGTH;
  tmv->hwmTsn = Tsn{tmv->localNodeId, 0, 0};
  tmv->lastTsn = Tsn{tmv->localNodeId, 0, 0};
  StoreRestartImage(tmv);
  tmv->txnDescMaxFree = maxFreeDescriptors > 0 ? maxFreeDescriptors : 0;
  // The mask picks a slot by the low bits, which reaches all slots only while their number is a
  // power of two.
  tmv->hashMask = TM_TXN_HASH_SLOTS - 1;
  tmv->hashSlots = slots;
  // The anchor is set once the record is filled in, so a thread that finds the manager also finds
  // its mutex, counters and hash slots ready.
  pkSetAnchor(ANCHOR_TXN, tmv);
  char tsn[TM_TSN_TEXT_SIZE];
  TRACE(TR_TXN, "Last high water mark transaction sequence number: Tsn=%s.\n",
        tmPrtTsn(tmv->hwmTsn.node, tmv->hwmTsn.high, tmv->hwmTsn.low, tsn));
  return txnmgr::TmLockInit(maxFreeDescriptors, lockFlag);
}

// ===========================================================================
// Transactions
// ===========================================================================

int tmBeginNamed(const char* file, int line, tmTxnDesc** transaction) {
  if (transaction == nullptr) return TM_NO_TXN;
  *transaction = nullptr;
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return TM_NO_TXN;
  tmidx idx{0, 0};
  // The database server's transaction is opened first and without the mutex. If that fails, no TSN
  // has been used and there is nothing to undo.
  if (!pkIsServerRole() && txnmgr::ServerBegin(&idx) != 0) return TM_NO_TXN;

  Lock(tmv);
  Tsn tsn = TmGetNewTsn(tmv);
  tmTxnDesc* t = txnmgr::TmGetTxnDesc(tmv, tsn);
  if (t == nullptr) {
    Unlock(tmv);
    // The database server's transaction would stay open with nobody to end it.
    if (!pkIsServerRole()) txnmgr::ServerEnd(idx.word0, idx.word1, 1);
    return TM_NO_TXN;
  }
  t->idx = idx;
  LocalDate(&t->startTime);
  t->startSeconds = pkNow();
  // Only the pointer is stored, so the file name must outlive the transaction, as a string literal
  // does. tmShowTxnTable prints it with the line.
  t->creatorFile = file;
  t->creatorLine = line;
  Unlock(tmv);
  *transaction = t;
  char text[TM_TSN_TEXT_SIZE];
  // The text comes from the local copy of the TSN, so t is not read once the mutex is released.
  TRACE(TR_TXN, "Transaction %s is starting.\n", tmPrtTsn(tsn.node, tsn.high, tsn.low, text));
  return TM_OK;
}

int tmEnd(tmTxnDesc* t) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !IsDescriptor(t)) {
    OUT_DIAG("tmEnd called without a transaction.~");
    return TM_ERROR;
  }
  char tsn[TM_TSN_TEXT_SIZE];
  Lock(tmv);
  if (t->endInFlight != 0) {
    TraceEndInFlight(t);
    Unlock(tmv);
    return TM_ERROR;
  }
  // Set before the first wait and the first callback, both of which let go of the mutex. A second
  // tmEnd or tmAbort in that gap turns back at the test above instead of ending the transaction
  // twice.
  t->endInFlight = 1;
  t->endThreadId = pkGetThreadId();
  if (t->txnInFlight == 0) {
    OUT_DIAG("Tsn=%s not recorded as \"in flight\".\n", txnmgr::TxnText(t, tsn));
    Unlock(tmv);
    return TM_ERROR;
  }
  t->txnInFlight = 0;
  while (t->processBatchCount > 0) pkWaitCondition(&t->batchCondition, &tmv->mutex);
  // Votes are collected only after the batch count has dropped to zero, so no participant is asked
  // while batch work is still counted.
  if (t->numParts > 0) CollectVotes(tmv, t);

  int result = TM_OK;
  switch (t->summaryVote) {
    case tmVoteAbort:
      // The server is told to abort before the local participants undo. If it cannot be closed the
      // result is TM_ERROR instead of TM_ABORTED, but the local undo runs in either case.
      if (RemoteEnd(tmv, t, 1) != 0) {
        OUT_DIAG("Tsn=%s remote cannot be closed.~", txnmgr::TxnText(t, tsn));
        result = TM_ERROR;
      } else {
        result = TM_ABORTED;
      }
      AbortTxn(tmv, t);
      break;
    case tmVoteReadOnly:
      TRACE(TR_TXN, "Transaction %s is ReadOnly.\n", txnmgr::TxnText(t, tsn));
      if (RemoteEnd(tmv, t, 0) != 0) {
        OUT_DIAG("Tsn=%s remote cannot be closed.~", txnmgr::TxnText(t, tsn));
        result = TM_ERROR;
      }
      // Participants that voted ReadOnly get no end callback, so only the locks are left to
      // release.
      txnmgr::TmReleaseTxnLocks(tmv, t);
      break;
    default:  // Commit
      // The server commits before any local commit callback has run, so a failure here can still
      // be turned into a local abort.
      if (RemoteEnd(tmv, t, 0) != 0) {
        // The database server did not commit: the local participants undo.
        OUT_DIAG("Tsn=%s remote cannot be closed.~", txnmgr::TxnText(t, tsn));
        result = TM_ERROR;
        AbortTxn(tmv, t);
      } else {
        txnmgr::DoCommitCallbacks(tmv, t);
        txnmgr::TmReleaseTxnLocks(tmv, t);
      }
      break;
  }
  // Whatever result the switch has set, the descriptor is given up here and the caller's pointer
  // must not be used again.
  txnmgr::TmDiscardTxn(tmv, t);
  Unlock(tmv);
  return result;
}

void tmAbort(tmTxnDesc* t) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !IsDescriptor(t)) {
    OUT_DIAG("tmAbort called without a transaction.~");
    return;
  }
  Lock(tmv);
  if (t->endInFlight != 0) {
    TraceEndInFlight(t);
    Unlock(tmv);
    return;
  }
  t->endInFlight = 1;
  t->endThreadId = pkGetThreadId();
  // The server is told before the wait for batch work, and the local undo follows whatever it
  // answers.
  RemoteEnd(tmv, t, 1);  // its result is not looked at
  if (t->processBatchCount > 0) {
    OUT_DIAG("Waiting on batch count %d.\n", t->processBatchCount);
    while (t->processBatchCount > 0) pkWaitCondition(&t->batchCondition, &tmv->mutex);
  }
  tmTxnDesc* txnP = t;
  PK_ASSERT(txnP->txnInFlight != 0, "TMTXN008");
  t->txnInFlight = 0;
  // No votes are collected on this path, so the local participants with an end callback are told
  // to abort without having been asked to prepare.
  AbortTxn(tmv, t);
  txnmgr::TmDiscardTxn(tmv, t);
  Unlock(tmv);
}

int tmParticipate(int id, tmTxnDesc* t, void* data, TmPrepareCallback prepare, TmEndCallback end) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !IsDescriptor(t)) {
    OUT_DIAG("tmParticipate called without a transaction.~");
    return TM_ERROR;
  }
  // The id is checked before it is used as an index into the participant array.
  if (id < 0 || id >= TM_MAX_PARTICIPANTS) {
    OUT_DIAG("partId=%d, defined=%d; numParts=%d, Max=%d\n", id, 0, t->numParts + 1, TM_MAX_PARTICIPANTS);
    return TM_ERROR;
  }
  char tsn[TM_TSN_TEXT_SIZE];
  Lock(tmv);
  tmTxnDesc* txnP = t;
  PK_ASSERT(txnP->resurrected == 0, "TMTXN5922");
  TRACE(TR_TXN, "Adding participant \"%s\" to transaction %s.\n", tmParticipantId(id), txnmgr::TxnText(t, tsn));
  TxnParticipant* p = &t->participant[id];
  // Each id can register once per transaction; a second attempt is refused and leaves the first
  // registration as it was.
  if (p->defined != 0 || t->numParts + 1 > TM_MAX_PARTICIPANTS) {
    OUT_DIAG("partId=%d, defined=%d; numParts=%d, Max=%d\n", id, p->defined, t->numParts + 1, TM_MAX_PARTICIPANTS);
    Unlock(tmv);
    return TM_ERROR;
  }
  t->numParts += 1;
  // The participant takes the node of the transaction's TSN, which is the local node for one
  // started by tmBeginNamed. It is therefore local and gets its callbacks from CollectVotes and
  // the end routines.
  p->node = t->tsn.node;
  p->prepare = prepare;
  p->end = end;
  p->data = data;
  p->vote = tmVoteReadOnly;
  p->voteReceived = 0;
  p->ackReceived = 0;
  p->defined = 1;
  Unlock(tmv);
  return TM_OK;
}

void* tmGetAnchor(int id, tmTxnDesc* t) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !IsDescriptor(t) || id < 0 || id >= TM_MAX_PARTICIPANTS) return nullptr;
  Lock(tmv);
  // A participant that registered null data gives the same answer as one that never registered.
  void* data = t->participant[id].defined != 0 ? t->participant[id].data : nullptr;
  Unlock(tmv);
  return data;
}

void tmIncreaseProcessCount(tmTxnDesc* t) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !IsDescriptor(t)) return;
  Lock(tmv);
  // Each increase needs its own decrease: tmEnd and tmAbort wait until the count is back at zero.
  t->processBatchCount += 1;
  Unlock(tmv);
}

void tmDecreaseProcessCount(tmTxnDesc* t) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || !IsDescriptor(t)) return;
  Lock(tmv);
  // The count stops at zero, so a surplus decrease cannot make it negative. At zero all waiters
  // are woken, and each tests the count again.
  if (t->processBatchCount > 0) t->processBatchCount -= 1;
  if (t->processBatchCount == 0) pkBroadcastCondition(&t->batchCondition);
  Unlock(tmv);
}

// ===========================================================================
// Queries and helpers
// ===========================================================================

Tsn tmGetTsn(tmTxnDesc* t) { return IsDescriptor(t) ? t->tsn : Tsn{0, 0, 0}; }

tmidx tmGetTmidx(tmTxnDesc* t) { return IsDescriptor(t) ? t->idx : tmidx{0, 0}; }

int tmGetThreadId(tmTxnDesc* t) { return IsDescriptor(t) ? t->thread : -1; }

// The node is ignored, so a TSN with another node but the same high and low parts finds the same
// transaction. The mutex covers only the search; the caller has to see to it that the transaction
// is not ended while it uses the pointer.
tmTxnDesc* tmGetTransId(uint32_t /*node*/, uint32_t high, uint32_t low) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return nullptr;
  Lock(tmv);
  tmTxnDesc* t = HashLookup(tmv, high, low);
  Unlock(tmv);
  return t;
}

void tmTestTsn() {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return;
  Lock(tmv);
  Unlock(tmv);
}

char* tmPrtTsn(uint32_t node, uint32_t high, uint32_t low, char* buffer) {
  if (buffer == nullptr) return nullptr;
  // The high part is shown only when it is not zero: node 1 and low 77 give 1:77, and with high 2
  // the text is 1:2.77. The buffer must hold TM_TSN_TEXT_SIZE bytes.
  if (high == 0)
    std::snprintf(buffer, TM_TSN_TEXT_SIZE, "%u:%u", node, low);
  else
    std::snprintf(buffer, TM_TSN_TEXT_SIZE, "%u:%u.%u", node, high, low);
  return buffer;
}

char* tmPrtTid(tmTxnDesc* t, char* buffer) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || t == nullptr) return buffer;
  Lock(tmv);
  // The pointer is looked up in the rings before it is read, so an unknown one yields an empty
  // text. A pooled descriptor counts as legal and prints the TSN it had last.
  if (txnmgr::TmDescriptorIsLegal(tmv, t)) txnmgr::TxnText(t, buffer);
  Unlock(tmv);
  return buffer;
}

const char* tmParticipantId(int id) {
  switch (id) {
    case TM_PARTICIPANT_DB: return "DB";
    case TM_PARTICIPANT_IM: return "IM";
    case TM_PARTICIPANT_BF: return "BF";
    case TM_PARTICIPANT_SS: return "SS";
    case TM_PARTICIPANT_ADM: return "ADM";
    case TM_PARTICIPANT_CS: return "CS";
    case TM_PARTICIPANT_MMS: return "MMS";
    case TM_PARTICIPANT_RVX: return "RVX";
    case TM_PARTICIPANT_NA: return "NA";
    default: return "Unknown";
  }
}

int tmNormalizeTxnId(tmTxnDesc* t, unsigned char* buffer, int length) {
  // One code covers a wrong length, a null buffer and a pointer that is not a descriptor. The wire
  // form is node, high and low, four bytes each, at offsets 0, 4 and 8.
  if (length != TM_TSN_WIRE_LENGTH || buffer == nullptr || !IsDescriptor(t)) return TM_BAD_LENGTH;
  SetFour(buffer, t->tsn.node);
  SetFour(buffer + 4, t->tsn.high);
  SetFour(buffer + 8, t->tsn.low);
  return TM_OK;
}

int tmDeNormalizeTxnId(const unsigned char* buffer, int length, tmTxnDesc** transaction) {
  if (transaction != nullptr) *transaction = nullptr;
  if (length != TM_TSN_WIRE_LENGTH || buffer == nullptr || transaction == nullptr) return TM_BAD_LENGTH;
  tmTxnDesc* t = tmGetTransId(GetFour(buffer), GetFour(buffer + 4), GetFour(buffer + 8));
  // A well-formed TSN whose transaction is not in the hash table gets the same code as a wrong
  // length, and the output stays null.
  if (t == nullptr) return TM_BAD_LENGTH;
  *transaction = t;
  return TM_OK;
}

namespace {

constexpr int kVolumeNameMax = 4096;

int SameVolume(const tmTxnDesc* t, const char* name) {
  return t->volumeName != nullptr && std::strcmp(t->volumeName, name) == 0;
}

// The transaction that holds, or else waits for, a lock and has the volume
// name registered (mutex held).
tmTxnDesc* FindByVolumeName(TMV* tmv, const char* name) {
  if (tmv->lockSlots == nullptr) return nullptr;
  // The first pass looks at the holders of every lock before the second looks at any waiter, so a
  // holder in the last slot still wins over a waiter in the first.
  for (int pass = 0; pass < 2; ++pass) {
    for (int slot = 0; slot < tmv->lockHashSlots; ++slot) {
      TmLockDesc* head = tmv->lockSlots[slot];
      if (head == nullptr) continue;
      TmLockDesc* lock = head;
      do {
        if (pass == 0) {
          for (TmLockHolder* h = lock->holders; h != nullptr; h = h->lockNext)
            if (SameVolume(h->txnP, name)) return h->txnP;
        } else {
          for (TmLockRequest* r = lock->requests; r != nullptr; r = r->next)
            if (SameVolume(r->txnP, name)) return r->txnP;
        }
        lock = lock->next;
      } while (lock != head);
    }
  }
  return nullptr;
}

}  // namespace

void tmRegisterVVolTxn(tmTxnDesc* transaction, int kind, const char* name, int32_t session) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return;
  Lock(tmv);
  tmTxnDesc* t = transaction;
  // Without a transaction the name alone selects one, which works only if that name was registered
  // earlier and its transaction now holds or waits for a lock. Otherwise the call does nothing.
  if (t == nullptr) {
    if (name != nullptr) t = FindByVolumeName(tmv, name);
    if (t == nullptr) {
      Unlock(tmv);
      return;
    }
  } else if (!IsDescriptor(t)) {
    Unlock(tmv);
    return;
  }
  t->vvolFlag = 1;
  t->vvolKind = kind;
  if (name != nullptr) {
    if (t->volumeName == nullptr) {
      // The buffer is allocated once at full size, so a later and longer name fits without a new
      // allocation. TmDiscardTxn frees it.
      t->volumeName = static_cast<char*>(pkAllocTracked(kTagUtil, __LINE__, kVolumeNameMax + 1));
      if (t->volumeName == nullptr) outMsgf(132, kTagUtil, __LINE__, "Volume Name", kVolumeNameMax + 1);
    }
    if (t->volumeName != nullptr) {
      std::strncpy(t->volumeName, name, kVolumeNameMax);
      // strncpy writes no terminator when the name has 4096 or more characters, so the last of the
      // 4097 bytes is set by hand and longer names are cut.
      t->volumeName[kVolumeNameMax] = '\0';
    }
  }
  // A session of 0 means none was given and keeps the number registered before.
  if (session != 0) t->sessionNumber = session;
  Unlock(tmv);
}

// ===========================================================================
// SHOW output
// ===========================================================================

namespace {

// The lines of one transaction in SHOW TXNTABLE; `prefix` leads every line
// of the context report.
void ShowParticipants(OutputStream* stream, const tmTxnDesc* t, const char* prefix) {
  for (int id = 0; id < TM_MAX_PARTICIPANTS; ++id) {
    const TxnParticipant& p = t->participant[id];
    if (p.defined == 0) continue;
    outPrintf(stream, "%s    Participant %s: voteReceived=%s, ackReceived=%s~", prefix, tmParticipantId(id),
              TrueFalse(p.voteReceived), TrueFalse(p.ackReceived));
  }
}

}  // namespace

void tmShowTxnStats(OutputStream* stream) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return;
  Lock(tmv);
  outPrintf(stream, "~Transaction manager statistics:~~");
  outPrintf(stream, "Local transaction duration (ms):~");
  PrintStats(stream, &tmv->localDuration);
  outPrintf(stream, "~~Distributed transaction duration (ms):~");
  PrintStats(stream, &tmv->distributedDuration);
  outPrintf(stream, "~~");
  Unlock(tmv);
}

void tmShowTxnTable(OutputStream* stream) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return;
  char tsn[TM_TSN_TEXT_SIZE];
  char thread[32];
  char endThread[32];
  char stamp[DATETIME_TEXT_SIZE];
  // The mutex is held for the whole listing, so the rings cannot change during the walk;
  // transactions that begin or end meanwhile wait until it is printed.
  Lock(tmv);
  outPrintf(stream, "~Transaction hash table contents (slots=%d):~", TM_TXN_HASH_SLOTS);
  int found = 0;
  for (int slot = 0; slot < TM_TXN_HASH_SLOTS; ++slot) {
    tmTxnDesc* head = tmv->hashSlots[slot];
    if (head == nullptr) continue;
    outPrintf(stream, "slot -> %d:~", slot);
    tmTxnDesc* t = head;
    do {
      found = 1;
      outPrintf(stream, "Tsn=%s, Resurrected=%s, InFlight=%s, Distributed=%s, Addr %lx~", txnmgr::TxnText(t, tsn),
                TrueFalse(t->resurrected), TrueFalse(t->txnInFlight), TrueFalse(t->distributed),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t)));
      FmtDateTime(t->startTime, stamp);
      outPrintf(stream, "  ThreadId=%s, Timestamp=%s, Creator=%s(%d)~", ThreadText(t->thread, thread), stamp,
                t->creatorFile != nullptr ? t->creatorFile : "", t->creatorLine);
      if (t->distributed != 0)
        outPrintf(stream, "  State=%s, allVotesReceived=%s, allAcksReceived=%s~", StateName(t->state),
                  TrueFalse(t->allVotesReceived), TrueFalse(t->allAcksReceived));
      outPrintf(stream, "  Participants=%d, summaryVote=%s~", t->numParts, VoteName(t->summaryVote));
      outPrintf(stream, "  EndInFlight %s, endThreadId %s, tmidx %u %u, processBatchCount %d.\n",
                TrueFalse(t->endInFlight), ThreadText(t->endThreadId, endThread), t->idx.word1, t->idx.word0,
                t->processBatchCount);
      ShowParticipants(stream, t, "");
      txnmgr::DispTxnLocksLocked(stream, t);
      t = t->next;
    } while (t != head);
  }
  if (found == 0) outPrintf(stream, "  *** no transactions found ***~");
  Unlock(tmv);
}

namespace {

// Calls visit(slot, t) for each transaction of `thread` in the hash table
// (its lock held by the caller): 1 when there was one, else 0.
template <class Visit>
int ForEachThreadTxn(TMV* tmv, int thread, Visit visit) {
  int found = 0;
  for (int slot = 0; slot < TM_TXN_HASH_SLOTS; ++slot) {
    tmTxnDesc* head = tmv->hashSlots[slot];
    if (head == nullptr) continue;
    tmTxnDesc* t = head;
    do {
      // The test uses the thread recorded when the descriptor was set up, not the one that is
      // ending the transaction.
      if (t->thread == thread) {
        found = 1;
        visit(slot, t);
      }
      // The link is read after visit has returned, so visit must not unlink or free t.
      t = t->next;
    } while (t != head);
  }
  return found;
}

}  // namespace

void tmShowThreadTxns(OutputStream* stream, int thread) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return;
  char tsn[TM_TSN_TEXT_SIZE];
  Lock(tmv);
  int found = ForEachThreadTxn(tmv, thread, [&](int, tmTxnDesc* t) {
    outPrintf(stream, "    Tsn=%s~", txnmgr::TxnText(t, tsn));
  });
  if (found == 0) outPrintf(stream, "    *** no transactions found ***~");
  Unlock(tmv);
}

int tmReportContext(const int32_t* context) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || context == nullptr) return -1;
  char thread[32];
  ThreadText(*context, thread);
  int acquired = 0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // The mutex is tried and not waited for, so the report gives up after five attempts with -1 if
    // another thread never lets go of it.
    if (pkTryMutex(&tmv->mutex) != 0) {
      acquired = 1;
      break;
    }
    outPrintf(nullptr, "(%s) Failed attempt #%d to get TMV->mutex~", thread, attempt);
    pkDelayThread(500);
  }
  if (acquired == 0) return -1;
  char tsn[TM_TSN_TEXT_SIZE];
  char prefix[48];
  // ShowParticipants puts this prefix on its lines, so they carry the thread id like the rest of
  // the report.
  std::snprintf(prefix, sizeof(prefix), "(%s)", thread);
  outPrintf(nullptr, "(%s) Generating TM Context Report: (struct=tmTxnDesc) (slots=%d)\n", thread,
            TM_TXN_HASH_SLOTS);
  int found = ForEachThreadTxn(tmv, *context, [&](int slot, tmTxnDesc* t) {
    outPrintf(nullptr, "(%s) slot -> %d:~", thread, slot);
    outPrintf(nullptr, "(%s) Tsn=%s, Resurrected=%s, InFlight=%s, Distributed=%s~", thread,
              txnmgr::TxnText(t, tsn), TrueFalse(t->resurrected), TrueFalse(t->txnInFlight),
              TrueFalse(t->distributed));
    if (t->distributed != 0)
      outPrintf(nullptr, "(%s)  State=%s, allVotesReceived=%s, allAcksReceived=%s~", thread,
                StateName(t->state), TrueFalse(t->allVotesReceived), TrueFalse(t->allAcksReceived));
    outPrintf(nullptr, "(%s)  Participants=%d, summaryVote=%s~", thread, t->numParts,
              VoteName(t->summaryVote));
    ShowParticipants(nullptr, t, prefix);
    txnmgr::DispTxnLocksLocked(nullptr, t);
  });
  if (found == 0) outPrintf(nullptr, "(%s)  *** no transactions found ***~", thread);
  Unlock(tmv);
  return 0;
}
