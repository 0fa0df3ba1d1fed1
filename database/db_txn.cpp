// Database transactions: the descriptor of participant 0 and the table of
// descriptors with its hash, joining a transaction of the transaction
// manager, the prepare and end callbacks, savepoints and nested top actions,
// the undo of a transaction's records, the oldest-transaction searches, the
// quiesce of update transactions and the services of restart and backup.
// See database/README.md ("Database transactions").
#include <cstring>

#include "database/buf.h"
#include "database/db_int.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Length of one pause in dbQuiesceUpdateTxns. A pause counts as failed when the number of update
// transactions is the same after it as before.
constexpr int kQuiesceWaitMs = 1000;
// Failed pauses add up over a whole call and are not reset by progress in between. With counts 4,
// 4, 2, 2, 2 the first, third and fourth pauses fail, and the call then returns -1.
constexpr int kQuiesceFailedWaits = 3;

char* TsnText(const Tsn& tsn, char* buffer) { return tmPrtTsn(tsn.node, tsn.high, tsn.low, buffer); }

char* ThreadText(int thread, char* buffer) {
  pkPrtThreadId(thread, buffer);
  return buffer;
}

// The low byte of the sequence number picks the bucket, so 0x1234 goes to bucket 0x34 (52). The
// hash table therefore needs an entry for each value from 0 to 255.
int Bucket(const Tsn& tsn) { return static_cast<int>(tsn.low & 0xFF); }

// Each bucket is a circular, doubly linked ring without a sentinel. A lone entry points to itself
// both ways, and a new entry goes in before the old head and becomes the head. The descriptor's
// tsn must be set first, because it chooses the bucket.
void HashInsert(DbVars* dbv, dbTxnDesc* txn) {
  dbTxnDesc*& head = dbv->txnHash[Bucket(txn->tsn)];
  if (head == nullptr) {
    txn->hashNext = txn;
    txn->hashPrev = txn;
  } else {
    txn->hashNext = head;
    txn->hashPrev = head->hashPrev;
    head->hashPrev->hashNext = txn;
    head->hashPrev = txn;
  }
  head = txn;
}

// The bucket is worked out again from the tsn, so the tsn must not have changed since HashInsert.
// An entry that is its own successor is the last of its ring and leaves the bucket null.
void HashRemove(DbVars* dbv, dbTxnDesc* txn) {
  dbTxnDesc*& head = dbv->txnHash[Bucket(txn->tsn)];
  if (txn->hashNext == txn) {
    head = nullptr;
  } else {
    txn->hashPrev->hashNext = txn->hashNext;
    txn->hashNext->hashPrev = txn->hashPrev;
    if (head == txn) head = txn->hashNext;
  }
  txn->hashNext = nullptr;
  txn->hashPrev = nullptr;
}

// For descriptors that leave the pool for good. Those on the free list keep their latch and
// conditions, which DbInsertTxn takes over instead of creating them again.
void FreeDescriptor(dbTxnDesc* txn) {
  DestroyXLatch(&txn->latch);
  pkDestroyCondition(&txn->latchCountCondition);
  pkDestroyCondition(&txn->savePointCondition);
  pkDestroyCondition(&txn->ntaCondition);
  PK_FREE(txn);
}

int PrepareCallback(tmTxnDesc* tid, void* data, int) { return dbPrepareTxn(tid, static_cast<dbTxnDesc*>(data)); }

// The data pointer is the descriptor that dbParticipate registered. Any outcome other than
// TM_OUTCOME_ABORT is handled as a commit.
int EndCallback(tmTxnDesc* tid, void* data, int outcome) {
  dbEndTxn(tid, static_cast<dbTxnDesc*>(data), outcome == TM_OUTCOME_ABORT ? 1 : 0);
  return 0;
}

// An End (4) or EndNTA (5) record of the latched transaction: 0 or 2.
int WriteEndRecord(dbTxnDesc* txn, int type, Lsn undoNext, Lsn* written = nullptr) {
  unsigned char hdr[DB_LOGREC_HDR_SIZE];
  // undoNext is where an undo that meets an EndNTA record goes on reading. Zero means that nothing
  // before the record is left to undo.
  DbBuildLogRecHdr(hdr, type, 0, 0, -1, Lsn{0, 0}, undoNext, 0);
  Lsn lsn{0, 0};
  int rc = DbWriteLogRecord(txn, hdr, DB_LOGREC_HDR_SIZE, &lsn);
  if (written != nullptr) *written = lsn;
  return rc;
}

// Savepoints; descriptor latched, mutex held.
void PushSavePoint(DbVars* dbv, dbTxnDesc* txn, int nta) {
  int self = pkGetThreadId();
  // Open savepoints belong to one thread at a time. The owner may nest further ones, while another
  // thread waits until the count is back at 0 and then becomes the owner.
  if (txn->savePointNum > 0 && txn->savePointOwner != self) {
    while (txn->savePointNum != 0) {
      // PopSavePoint clears this flag when it broadcasts, so it is set again before each wait.
      // Otherwise a thread that woke to find a new owner would get no further wakeup.
      txn->savePointWaiter = 1;
      // The owner needs the descriptor latch to finish its savepoints, so waiting with the latch
      // held would block the very thread waited for.
      DbUnlatchTxn(txn);
      pkWaitCondition(&txn->savePointCondition, &dbv->mutex);
      DbLatchTxn(txn);
    }
  }
  txn->savePointNum += 1;
  txn->savePointOwner = self;
  int n = txn->savePointNum;
  // Entry 0 stands for the whole transaction, so savepoint n uses index n. With N inline entries,
  // indexes up to N - 1 fit. The push to N allocates N + 1 entries and sets the capacity to N, the
  // highest usable index. Each deeper push allocates again, one entry larger.
  if (n > DB_INLINE_SAVEPOINTS - 1 && n > txn->savePointCapacity) {
    auto* bigger = static_cast<DbSavePoint*>(PK_ALLOC(sizeof(DbSavePoint) * static_cast<size_t>(n + 1)));
    if (bigger == nullptr) {
      pkLogicAbort("tempPtr != NULL", __FILE__, __LINE__, "DBTXN061");
      return;
    }
    // Only entries 0 to n - 1 hold data at this point; entry n is filled in below.
    std::memcpy(bigger, txn->savePointPtr, sizeof(DbSavePoint) * static_cast<size_t>(n));
    if (txn->savePointPtr != txn->savePointInline) PK_FREE(txn->savePointPtr);
    txn->savePointPtr = bigger;
    txn->savePointCapacity = n;
  }
  // The transaction's last record so far becomes the boundary of the savepoint: a rollback undoes
  // the records after it and leaves this one alone.
  txn->savePointPtr[n].lastLsn = txn->lastLsn;
  txn->savePointPtr[n].nestedTopAction = nta;
  txn->savePointPtr[n].openCount = 0;
}

// Drops the top savepoint; descriptor latched and mutex held. Entry 0 survives even when the count
// reaches 0, so a full undo can still read its boundary there.
void PopSavePoint(dbTxnDesc* txn) {
  int n = txn->savePointNum;
  // Once the remaining entries fit inline they are copied back and the heap array is freed. With N
  // inline entries this happens on the pop from N to N - 1: entries 0 to N - 1 are copied and the
  // top one is dropped.
  if (n - 1 <= DB_INLINE_SAVEPOINTS - 1 && txn->savePointPtr != txn->savePointInline) {
    std::memcpy(txn->savePointInline, txn->savePointPtr, sizeof(DbSavePoint) * static_cast<size_t>(n));
    PK_FREE(txn->savePointPtr);
    txn->savePointPtr = txn->savePointInline;
    txn->savePointCapacity = 0;
  }
  txn->savePointNum -= 1;
  // Waiters in PushSavePoint need the count to be 0, so pops of inner savepoints wake nobody.
  if (txn->savePointNum == 0 && txn->savePointWaiter != 0) {
    txn->savePointWaiter = 0;
    pkBroadcastCondition(&txn->savePointCondition);
  }
}

// The deallocation latch in shared mode for a latched transaction (mutex
// held); a wait gives up the descriptor latch meanwhile, so a checkpoint
// that holds the deallocation latch can record the transaction.
void TakeDeallocLatch(DbVars* dbv, dbTxnDesc* txn) {
  // A result of 1 means that the latch was granted at once, in which case the descriptor latch is
  // kept throughout.
  if (AcquireLatchSpecific(&dbv->deallocLatch, LATCH_SHARED_NOWAIT, &dbv->mutex, "unknown DbDeallocLatch") == 1)
    return;
  DbUnlatchTxn(txn);
  AcquireLatchSpecific(&dbv->deallocLatch, LATCH_SHARED, &dbv->mutex, "unknown DbDeallocLatch");
  DbLatchTxn(txn);
}

// An aborted transaction leaves no savepoint and no reservation behind:
// its work is undone whatever its callers still had open. Mutex held.
void AbandonOpenWork(DbVars* dbv, dbTxnDesc* txn) {
  while (txn->savePointNum > 0) PopSavePoint(txn);
  // The reservation is a count, and the undo account holds bytes. A count of 3 with 1000 bytes
  // each takes 3 off the database's logReserve and 3000 off undoLogBytes. DbDeleteTxn insists that
  // both of the transaction's reservations are 0.
  if (txn->logReserve > 0) {
    dbv->logReserve -= txn->logReserve;
    dbv->undoLogBytes -= dbv->logReservePerTxn * static_cast<uint64_t>(txn->logReserve);
    txn->logReserve = 0;
  }
  if (txn->pageReserve > 0) {
    dbv->pageReserve -= txn->pageReserve;
    txn->pageReserve = 0;
  }
  // Threads waiting in DbCheckNTA look at ntaActive. As the action will not reach
  // dbEndNestedTopAction any more, they have to be woken here.
  if (txn->ntaActive != 0) {
    txn->ntaActive = 0;
    txn->ntaOwnerSet = 0;
    pkBroadcastCondition(&txn->ntaCondition);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

int DbTxnInit(int32_t txnDescMaxFree) {
  // Sets the counters under the mutex, then allocates the slot table and the hash outside it, so
  // no transaction may join before this has returned 0. A failed allocation is reported and gives
  // -1, and a failure of the second one gives the first one back.
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbv->txnDescCount = 0;
  dbv->txnCount = 0;
  dbv->updateTxnCount = 0;
  dbv->txnDescMaxFree = txnDescMaxFree;
  dbv->txnTableSize = DB_TXN_TABLE_START;
  pkReleaseMutex(&dbv->mutex);
  size_t tableBytes = sizeof(dbTxnDesc*) * DB_TXN_TABLE_START;
  dbv->txnTable = static_cast<dbTxnDesc**>(PK_ALLOC(tableBytes));
  if (dbv->txnTable == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "TxnTable", 256);
    return -1;
  }
  // Null marks a free slot. DbInsertTxn looks for one, and the searches over the table skip it.
  std::memset(dbv->txnTable, 0, tableBytes);
  size_t hashBytes = sizeof(dbTxnDesc*) * DB_TXN_HASH_BUCKETS;
  dbv->txnHash = static_cast<dbTxnDesc**>(PK_ALLOC(hashBytes));
  if (dbv->txnHash == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "TxnHashTable", 1024);
    PK_FREE(dbv->txnTable);
    dbv->txnTable = nullptr;
    return -1;
  }
  std::memset(dbv->txnHash, 0, hashBytes);
  return 0;
}

// Walks the ring of one bucket until it is back at the head. Returns null when the bucket is empty
// or no entry has this tsn.
dbTxnDesc* DbFindTxn(const Tsn& tsn) {
  DbVars* dbv = DbAnchor();
  dbTxnDesc* head = dbv->txnHash[Bucket(tsn)];
  if (head == nullptr) return nullptr;
  dbTxnDesc* t = head;
  do {
    if (DbSameTsn(t->tsn, tsn)) return t;
    t = t->hashNext;
  } while (t != head);
  return nullptr;
}

// For callers whose transaction must already have joined: a tsn that is not in the hash ends in a
// logic abort with the caller's code.
dbTxnDesc* DbFindTxnOrAbort(tmTxnDesc* tid, const char* code) {
  dbTxnDesc* txn = DbFindTxn(tmGetTsn(tid));
  if (txn == nullptr) pkLogicAbort("txnP != NULL", __FILE__, __LINE__, code);
  return txn;
}

// Takes a free slot and a pooled or new descriptor and enters it in the hash; mutex held. The
// descriptor starts with valid at 0, so searches that test that field pass over it until its
// creator sets it.
dbTxnDesc* DbInsertTxn(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  // A full table grows by half, for example from 100 to 150 slots. Entries keep their index, which
  // matches the index stored in each descriptor, but the array itself moves, so a pointer to it
  // must not be kept across a release of the mutex.
  if (dbv->txnCount == dbv->txnTableSize) {
    int32_t size = dbv->txnTableSize + dbv->txnTableSize / 2;
    size_t bytes = sizeof(dbTxnDesc*) * static_cast<size_t>(size);
    auto* table = static_cast<dbTxnDesc**>(PK_ALLOC(bytes));
    if (table == nullptr) pkMemoryAbort("Grow Txn Table", bytes, __FILE__, __LINE__);
    std::memset(table, 0, bytes);
    std::memcpy(table, dbv->txnTable, sizeof(dbTxnDesc*) * static_cast<size_t>(dbv->txnTableSize));
    PK_FREE(dbv->txnTable);
    dbv->txnTable = table;
    dbv->txnTableSize = size;
  }
  // txnDescCount covers descriptors in use and on the free list alike, so reusing one changes
  // freeTxnCount only.
  dbTxnDesc* txn = dbv->freeTxnList;
  if (txn != nullptr) {
    dbv->freeTxnList = txn->freeNext;
    dbv->freeTxnCount -= 1;
  } else {
    txn = static_cast<dbTxnDesc*>(PK_ALLOC(sizeof(dbTxnDesc)));
    if (txn == nullptr) pkMemoryAbort("dbTxnDesc", sizeof(dbTxnDesc), __FILE__, __LINE__);
    std::memset(txn, 0, sizeof(dbTxnDesc));
    CreateXLatch(&txn->latch);
    pkCreateCondition(&txn->latchCountCondition);
    pkCreateCondition(&txn->savePointCondition);
    pkCreateCondition(&txn->ntaCondition);
    dbv->txnDescCount += 1;
  }
  // Every field but the latch and the conditions starts at zero.
  XLatch latch = txn->latch;
  ConditionHandle c1 = txn->latchCountCondition, c2 = txn->savePointCondition, c3 = txn->ntaCondition;
  std::memset(txn, 0, sizeof(dbTxnDesc));
  txn->latch = latch;
  txn->latchCountCondition = c1;
  txn->savePointCondition = c2;
  txn->ntaCondition = c3;
  std::memcpy(txn->eyeCatcher, "DBTXDESC", 8);
  txn->creatorThread = pkGetThreadId();
  // The lowest free slot is taken, so slot order says nothing about the age of transactions.
  int index = 0;
  while (index < dbv->txnTableSize && dbv->txnTable[index] != nullptr) ++index;
  if (index >= dbv->txnTableSize) pkLogicAbort("index < DBV->txnTableSize", __FILE__, __LINE__, "DBTXN034");
  dbv->txnTable[index] = txn;
  dbv->txnCount += 1;
  txn->tid = tid;
  txn->tsn = tmGetTsn(tid);
  LocalDate(&txn->startTime);
  txn->startSeconds = pkNow();
  txn->state = 2;
  txn->index = index;
  // The pointer leads into the descriptor itself. It has to be set after the clearing above, and a
  // descriptor cannot be moved by copying its bytes.
  txn->savePointPtr = txn->savePointInline;
  // Two descriptors with one tsn would make lookups ambiguous, so a duplicate aborts before it
  // gets into the hash.
  if (DbFindTxn(txn->tsn) != nullptr) pkLogicAbort("HashFind( txnP->tsn ) == NULL", __FILE__, __LINE__, "DBTXN003");
  HashInsert(dbv, txn);
  return txn;
}

// Takes the descriptor out of the table and the hash and pools or frees it; mutex held. The caller
// must first have closed objects, finished frees, dropped savepoints and reservations and waited
// with DbWaitTxnIdle, as the assertions demand. The pointer must not be used afterwards.
void DbDeleteTxn(dbTxnDesc* txn) {
  DbVars* dbv = DbAnchor();
  PK_ASSERT(dbv->txnCount > 0, "DBTXN067");
  PK_ASSERT(txn->index < dbv->txnTableSize, "DBTXN033");
  PK_ASSERT(txn->latchCount == 0, "DBTXN023");
  PK_ASSERT(dbv->txnTable[txn->index] == txn, "DBTXN081");
  PK_ASSERT(txn->savePointNum == 0, "DBTXN031");
  PK_ASSERT(txn->lsnMapList == nullptr, "DBTXN054");
  PK_ASSERT(txn->deallocList == nullptr, "DBTXN063");
  PK_ASSERT(txn->objList == nullptr, "DBTXN034");
  PK_ASSERT(txn->openList == nullptr, "DBTXN077");
  PK_ASSERT(txn->logReserve == 0, "DBTXN111");
  PK_ASSERT(txn->pageReserve == 0, "DBTXN112");
  // The transaction's share of the undo account goes back to the database totals before the
  // reserve is worked out again.
  if (txn->undoLogRecs > 0) {
    dbv->undoLogRecs -= txn->undoLogRecs;
    dbv->undoLogBytes -= static_cast<uint64_t>(txn->undoLogBytes);
    DbReserveUndoAccount(dbv);
  }
  if (DbFindTxn(txn->tsn) != txn) pkLogicAbort("HashFind( txnP->tsn ) != NULL", __FILE__, __LINE__, "DBTXN004");
  HashRemove(dbv, txn);
  dbv->txnCount -= 1;
  dbv->txnTable[txn->index] = nullptr;
  // A transaction that logged anything counts as an update transaction. dbQuiesceUpdateTxns waits
  // for this count to reach 0.
  if (txn->totLogRecs > 0) dbv->updateTxnCount -= 1;
  if (dbv->logFullTxn == txn) dbv->logFullTxn = nullptr;
  if (txn->savePointPtr != txn->savePointInline) PK_FREE(txn->savePointPtr);
  txn->savePointPtr = txn->savePointInline;
  std::memset(txn->eyeCatcher, 0, sizeof(txn->eyeCatcher));
  // With a limit of 10 and 11 descriptors in existence, this one is freed and 10 remain. At 10 or
  // fewer it goes to the free list. Descriptors in use count towards the limit too.
  if (dbv->txnDescMaxFree < dbv->txnDescCount) {
    FreeDescriptor(txn);
    dbv->txnDescCount -= 1;
  } else {
    txn->freeNext = dbv->freeTxnList;
    dbv->freeTxnList = txn;
    dbv->freeTxnCount += 1;
  }
}

// The count goes up before the wait for the latch, so it covers waiters as well as the holder, and
// DbWaitTxnIdle does not let a descriptor go while a thread still queues for it. Mutex held.
void DbLatchTxn(dbTxnDesc* txn) {
  DbVars* dbv = DbAnchor();
  txn->latchCount += 1;
  AcquireXLatch(&txn->latch, &dbv->mutex);
}

void DbUnlatchTxn(dbTxnDesc* txn) {
  PK_ASSERT(txn->latchCount > 0, "DBTXN076");
  ReleaseXLatch(&txn->latch);
  txn->latchCount -= 1;
  // Each release wakes the waiters, which check the count again for themselves.
  pkBroadcastCondition(&txn->latchCountCondition);
}

// Returns with the mutex still held and no holder or waiter left. The caller must have given up
// its own latch first, or it would wait for itself.
void DbWaitTxnIdle(dbTxnDesc* txn) {
  DbVars* dbv = DbAnchor();
  while (txn->latchCount != 0) pkWaitCondition(&txn->latchCountCondition, &dbv->mutex);
}

// ---------------------------------------------------------------------------
// Joining, prepare and end
// ---------------------------------------------------------------------------

int dbParticipate(tmTxnDesc* tid) {
  // Returns 0 when the transaction has joined, now or earlier, and -1 without a database, without
  // a transaction or when the transaction manager refuses.
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || tid == nullptr) return -1;
  // The anchor answers repeat calls without taking the mutex. The tsn check catches an anchor that
  // belongs to another transaction.
  auto* known = static_cast<dbTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_DB, tid));
  if (known != nullptr) {
    if (!DbSameTsn(tmGetTsn(known->tid), tmGetTsn(tid)))
      pkLogicAbort("tmCmpTsn( tmGetTsn( txnP->tid ), tmGetTsn( tid ) ) == EQUAL", __FILE__, __LINE__, "DBTXN6773");
    return 0;
  }
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* found = DbFindTxn(tmGetTsn(tid));
  if (found != nullptr) {
    pkReleaseMutex(&dbv->mutex);
    if (found != static_cast<dbTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_DB, tid)))
      pkLogicAbort("txnP == (dbTxnDesc *) tmGetAnchor( TM_PARTICIPANT_DB, tid )", __FILE__, __LINE__, "DBTXN009");
    return 0;
  }
  while (dbv->txnsBlocked != 0) pkWaitCondition(&dbv->txnsBlockedCondition, &dbv->mutex);
  // A new transaction gets here only while joining is not blocked. Those already known returned
  // above without that wait, so running transactions can go on and finish during a quiesce.
  dbTxnDesc* txn = DbInsertTxn(tid);
  // The latch stays held across the call to the transaction manager, which runs without the mutex.
  // The nonzero latch count keeps the descriptor from being deleted meanwhile.
  DbLatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  int rc = tmParticipate(TM_PARTICIPANT_DB, tid, txn, PrepareCallback, EndCallback);
  pkAcquireMutex(&dbv->mutex);
  if (rc != 0) {
    DbUnlatchTxn(txn);
    DbWaitTxnIdle(txn);
    DbDeleteTxn(txn);
    pkReleaseMutex(&dbv->mutex);
    return -1;
  }
  // From here on the searches and the snapshot take the transaction into account.
  txn->valid = 1;
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  return 0;
}

namespace {
// Bit-vector instances stay on the transaction's list until its end; they
// are shared instances (opened for the transaction), found in its hash.
bool HasOpenBitVector(const dbTxnDesc* txn) {
  for (const DbOpenInstance* head : txn->sharedOpen)
    for (const DbOpenInstance* i = head; i != nullptr; i = i->sharedNext)
      if (i->objP != nullptr && i->objP->objType == DB_OBJ_BIT_VECTOR) return true;
  return false;
}
}  // namespace

int dbPrepareTxn(tmTxnDesc*, dbTxnDesc* txn) {
  PK_ASSERT(txn != nullptr, "DBTXN065");
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  // A zero last LSN means that the transaction logged nothing. Its work here ends with the vote:
  // the descriptor is deleted, and the pointer registered with the transaction manager must not be
  // used again.
  if (DbLsnIsZero(txn->lastLsn)) {
    // DbCloseObjects is called without the mutex here and elsewhere in these functions.
    pkReleaseMutex(&dbv->mutex);
    DbCloseObjects(txn, 1, 0);
    pkAcquireMutex(&dbv->mutex);
    // Cleared before the wait, which gives up the mutex: a search that runs meanwhile passes over
    // the ending transaction.
    txn->valid = 0;
    DbWaitTxnIdle(txn);
    DbDeleteTxn(txn);
    pkReleaseMutex(&dbv->mutex);
    return tmVoteReadOnly;
  }
  // The other participants have voted and written their rows; the commit
  // record is not written yet.
  DbKillPoint("commit");
  DbLatchTxn(txn);
  // The listing of the pending frees, the commit record and the frees
  // (dbEndTxn) happen under the deallocation latch, so a checkpoint records
  // the transaction either before all of them or after.
  bool pending = txn->deallocList != nullptr;
  if (pending) {
    TakeDeallocLatch(dbv, txn);
    // Tells dbEndTxn to release the latch, which stays held from the vote until the frees are
    // done.
    txn->deallocLatchHeld = 1;
  }
  pkReleaseMutex(&dbv->mutex);
  DbPrepareDealloc(txn, 0);
  Lsn end{0, 0};
  // With frees pending the commit is an EndNTA whose undo pointer is zero, so an undo that starts
  // there finds nothing to take back. dbEndTxn writes the real End once the frees are done.
  int rc = WriteEndRecord(txn, pending ? DBLOGREC_ENDNTA : DBLOGREC_END, Lsn{0, 0}, &end);
  PK_ASSERT(rc == 0, "DBTXN044");
  // The transaction manager writes no commit record of its own for a
  // transaction of local participants: this record is the commit, and it is
  // on stable storage before the vote lets the commit be reported (unless
  // the caller asked for an unforced commit and no bit vector is open).
  if (!txn->commitUnforced || txn->objList != nullptr || HasOpenBitVector(txn)) logForce(end);
  pkAcquireMutex(&dbv->mutex);
  // With frees pending the transaction stays valid, and so visible to a checkpoint, until dbEndTxn
  // has written its End record.
  if (!pending) txn->valid = 0;
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  return tmVoteCommit;
}

namespace {
// A transaction's end is marked under the database mutex: the checkpoint
// and the transaction lists read `valid` under it.
void MarkEnded(DbVars* dbv, dbTxnDesc* txn) {
  pkAcquireMutex(&dbv->mutex);
  txn->valid = 0;
  pkReleaseMutex(&dbv->mutex);
}
}  // namespace

// Completes either outcome and deletes the descriptor. A commit closes objects, commits them and
// carries out the frees. An abort undoes the log records first and only then drops objects and
// frees.
void dbEndTxn(tmTxnDesc*, dbTxnDesc* txn, int abort) {
  PK_ASSERT(txn != nullptr, "DBTXN060");
  DbVars* dbv = DbAnchor();
  bool latched = false;
  if (abort == 0) {
    // Read before DbCommitDealloc works through the list. It repeats the test of dbPrepareTxn and
    // so tells whether the End record is still to be written.
    bool pending = txn->deallocList != nullptr;
    DbCloseObjects(txn, 1, 0);
    DbCommitObjects(txn, 0);
    pkAcquireMutex(&dbv->mutex);
    DbLatchTxn(txn);
    pkReleaseMutex(&dbv->mutex);
    latched = true;
    DbCommitDealloc(txn, 0);
    if (pending) {
      int rc = WriteEndRecord(txn, DBLOGREC_END, Lsn{0, 0});
      PK_ASSERT(rc == 0, "DBTXN019");
      MarkEnded(dbv, txn);
    }
  } else {
    pkAcquireMutex(&dbv->mutex);
    txn->inRollback = 1;
    // Has to come before the undo and the deletion: entry 0 remains as the boundary for
    // NormalUndo, and DbDeleteTxn accepts no open savepoint or reservation.
    AbandonOpenWork(dbv, txn);
    bool wrote = !DbLsnIsZero(txn->lastLsn);
    pkReleaseMutex(&dbv->mutex);
    // Without log records there is nothing to undo and no End record is needed.
    if (!wrote) {
      DbCloseObjects(txn, 0, 0);
      MarkEnded(dbv, txn);
    } else {
      // NormalUndo takes and releases the descriptor latch for each record, so this function
      // latches only after it.
      NormalUndo(txn, 0);
      DbCloseObjects(txn, 0, 0);
      DbAbortObjects(txn, 0);
      pkAcquireMutex(&dbv->mutex);
      DbLatchTxn(txn);
      pkReleaseMutex(&dbv->mutex);
      latched = true;
      DbAbortDealloc(txn, 0);
      int rc = WriteEndRecord(txn, DBLOGREC_END, Lsn{0, 0});
      PK_ASSERT(rc == 0, "DBTXN020");
      MarkEnded(dbv, txn);
    }
  }
  pkAcquireMutex(&dbv->mutex);
  // Decided now because DbDeleteTxn clears logFullTxn when it names this transaction. A checkpoint
  // is asked for if someone waits for log space and this transaction, or none in particular, is
  // marked as the cause.
  bool askCkpt = dbv->logFullWait != 0 && (dbv->logFullTxn == txn || dbv->logFullTxn == nullptr);
  if (TR_ENABLED(TR_INSTR)) {
    Sample(static_cast<double>(txn->totLogRecs), &dbv->txnLogRecs);
    Sample(static_cast<double>(txn->totLogBytes), &dbv->txnLogBytes);
    // The elapsed time is scaled by 1000, so a difference of 2.5 is sampled as 2500.
    Sample(static_cast<double>(pkNow() - txn->startSeconds) * 1000.0, &dbv->txnDuration);
  }
  if (txn->deallocLatchHeld != 0) {
    ReleaseLatchSpecific(&dbv->deallocLatch, "unknown dbEndTxn");
    txn->deallocLatchHeld = 0;
  }
  // An abort that had logged nothing never took the latch.
  if (latched) DbUnlatchTxn(txn);
  DbWaitTxnIdle(txn);
  // DbDeleteTxn asserts that the list of mapped LSNs is empty.
  DbDeleteMappedLsns(txn);
  dbTxnDesc* full = dbv->logFullTxn;
  // With the write delay on, the end of the transaction that held the log's
  // tail asks for a checkpoint, which frees the log behind it: the delayed
  // writers' own bytes would take a long time to reach the next interval.
  bool heldTail = false;
  if (!askCkpt && dbv->txnDelayTime > 0 && !DbLsnIsZero(txn->minLsn)) {
    // This transaction is no longer valid, so the search returns the oldest of the others. With
    // its minLsn at 100 and theirs at 250 it held the tail, as it did if there is no other. This
    // must be settled before the descriptor is deleted.
    dbTxnDesc* tail = DbTailTxn();
    heldTail = tail == nullptr || DbCmpLsn(txn->minLsn, tail->minLsn) < 0;
  }
  DbDeleteTxn(txn);
  if (heldTail && dbv->ckptEnabled != 0) {
    dbv->ckptWanted = 1;
    pkSignalCondition(&dbv->ckptWantedCondition);
  }
  if (askCkpt) {
    // The pages the transaction changed are written first (it holds no page
    // any more), so that the checkpoint can truncate the log past them and
    // the next transaction finds its space.
    pkReleaseMutex(&dbv->mutex);
    // The flush runs without the mutex. The descriptor is already gone by then, so nothing after
    // this point may use it; the saved pointer is only printed.
    dbForceFlush();
    pkAcquireMutex(&dbv->mutex);
    TRACE(TR_DBCKPT, "dbEndTxn signals a checkpoint : %p\n", static_cast<void*>(full));
    dbv->ckptWanted = 1;
    pkSignalCondition(&dbv->ckptWantedCondition);
    dbv->logFullWait = 0;
  }
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Savepoints and nested top actions
// ---------------------------------------------------------------------------

void dbBeginSavePoint(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBTXN071");
  DbLatchTxn(txn);
  // The 0 marks an ordinary savepoint, the kind that dbRollbackSavePoint accepts.
  PushSavePoint(dbv, txn, 0);
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
}

// Finishes the frees, opens and object changes of the top savepoint and then drops it. No End
// record is written here, so the log records of the savepoint can still be undone with an
// enclosing savepoint or the whole transaction.
void dbCommitSavePoint(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBTXN074");
  PK_ASSERT(txn->savePointNum > 0, "DBTXN075");
  // The latch is kept while the mutex is released, so no other thread can push or pop a savepoint
  // and n stays the top one.
  DbLatchTxn(txn);
  int n = txn->savePointNum;
  pkReleaseMutex(&dbv->mutex);
  DbCommitDealloc(txn, n);
  DbCloseObjects(txn, 1, n);
  DbCommitObjects(txn, n);
  pkAcquireMutex(&dbv->mutex);
  PopSavePoint(txn);
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
}

void dbRollbackSavePoint(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBTXN074");
  PK_ASSERT(txn->savePointNum > 0, "DBTXN075");
  int n = txn->savePointNum;
  // A nested top action is closed by dbEndNestedTopAction and cannot be rolled back as a
  // savepoint.
  if (txn->savePointPtr[n].nestedTopAction != 0)
    pkLogicAbort("!txnP->savePointPtr[txnP->savePointNum].nestedTopAction", __FILE__, __LINE__, "DBTXN076");
  txn->inRollback = 1;
  pkReleaseMutex(&dbv->mutex);
  // Runs before the latch is taken, since it latches for each record itself, and before the pop,
  // since it reads the boundary from entry n.
  NormalUndo(txn, n);
  pkAcquireMutex(&dbv->mutex);
  DbLatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  DbAbortDealloc(txn, n);
  DbCloseObjects(txn, 0, n);
  DbAbortObjects(txn, n);
  pkAcquireMutex(&dbv->mutex);
  PopSavePoint(txn);
  // The transaction carries on after a partial rollback, so the flag is cleared, unlike in
  // dbEndTxn, where the descriptor goes away.
  txn->inRollback = 0;
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
}

void dbBeginNestedTopAction(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBTXN072");
  DbLatchTxn(txn);
  // This may wait for another thread's savepoints, so the owner is recorded only after it returns.
  PushSavePoint(dbv, txn, 1);
  txn->ntaActive = 1;
  txn->ntaOwnerSet = 1;
  txn->ntaOwner = pkGetThreadId();
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
}

void dbEndNestedTopAction(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBTXN082");
  DbLatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  int sp = txn->savePointNum;
  PK_ASSERT(sp > 0, "DBTXN052");
  if (txn->savePointPtr[sp].nestedTopAction == 0)
    pkLogicAbort("txnP->savePointPtr[sp].nestedTopAction", __FILE__, __LINE__, "DBTXN053");
  Lsn begin = txn->savePointPtr[sp].lastLsn;
  // If the last LSN has not moved since the action began, it logged nothing and needs no EndNTA
  // record.
  if (DbCmpLsn(begin, txn->lastLsn) != 0) {
    // The action's frees are listed, ended and done under the deallocation
    // latch: a checkpoint that recorded the transaction in between would
    // leave a restart from it without the listing the EndNTA commits.
    bool latchTaken = false;
    pkAcquireMutex(&dbv->mutex);
    // Only the head of the list is examined, so this relies on frees of the current savepoint
    // standing in front.
    bool frees = txn->deallocList != nullptr && txn->deallocList->savePoint == sp;
    // If the transaction already holds the deallocation latch it is not taken twice, and
    // latchTaken makes sure that only a latch taken here is released here.
    if (frees && txn->deallocLatchHeld == 0) {
      TakeDeallocLatch(dbv, txn);
      latchTaken = true;
    }
    pkReleaseMutex(&dbv->mutex);
    DbPrepareDealloc(txn, sp);
    // Makes the action permanent. If the last record was at 100 and the action wrote 110 and 120,
    // the EndNTA at 130 points back to 100. A later undo reads 130, goes on at 100 and leaves 110
    // and 120 in place.
    int rc = WriteEndRecord(txn, DBLOGREC_ENDNTA, begin);
    PK_ASSERT(rc == 0, "DBTXN031");
    if (frees) DbKillPoint("nta-end");
    DbCommitDealloc(txn, sp);
    if (latchTaken) {
      pkAcquireMutex(&dbv->mutex);
      ReleaseLatchSpecific(&dbv->deallocLatch, "unknown dbEndNestedTopAction");
      pkReleaseMutex(&dbv->mutex);
    }
  }
  // What the action opened stays open for the enclosing savepoint.
  DbCloseObjects(txn, 1, sp);
  pkAcquireMutex(&dbv->mutex);
  PopSavePoint(txn);
  txn->ntaActive = 0;
  // The mutex is held until the end, so a woken thread sees the owner fields cleared as well.
  pkBroadcastCondition(&txn->ntaCondition);
  txn->ntaOwnerSet = 0;
  txn->ntaOwner = 0;
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
}

// Holds the calling thread back while another thread has a nested top action open in this
// transaction. Returns 0 once the way is clear, and -1 without a database or when the transaction
// has not joined.
int DbCheckNTA(tmTxnDesc* tid, const char* file, int line) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return -1;
  char tsnText[TM_TSN_TEXT_SIZE];
  char threadText[32];
  Tsn tsn = tmGetTsn(tid);
  int self = pkGetThreadId();
  TRACE(TR_DBTXN, "DbCheckNTA: Checking NTA from %s(%d) for tsn %s on thread %s.\n", file, line,
        TsnText(tsn, tsnText), ThreadText(self, threadText));
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxn(tsn);
  if (txn == nullptr) {
    pkReleaseMutex(&dbv->mutex);
    TRACE(TR_DBTXN, "DbCheckNTA: Tsn %s not found.\n", TsnText(tsn, tsnText));
    return -1;
  }
  // The owner passes straight through; waiting for its own action would block it for good.
  if (txn->ntaOwnerSet != 0 && txn->ntaOwner != self) {
    TRACE(TR_DBTXN, "DbCheckNTA: Waiting for NTA completion on tsn %s for thread %s.\n", TsnText(tsn, tsnText),
          ThreadText(self, threadText));
    while (txn->ntaActive != 0) pkWaitCondition(&txn->ntaCondition, &dbv->mutex);
  }
  pkReleaseMutex(&dbv->mutex);
  TRACE(TR_DBTXN, "DbCheckNTA: Exiting NTA check from %s(%d) for tsn %s on thread %s.\n", file, line,
        TsnText(tsn, tsnText), ThreadText(self, threadText));
  return 0;
}

// ---------------------------------------------------------------------------
// Undo
// ---------------------------------------------------------------------------

void NormalUndo(dbTxnDesc* txn, int savePoint) {
  // Walks the transaction's records backwards from the last one to the boundary of the savepoint.
  // Entry 0 has a zero LSN from the clearing in DbInsertTxn, so savepoint 0 undoes everything.
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  Lsn stop = txn->savePointPtr[savePoint].lastLsn;
  // Read once, before any undo. Records added to the log by the undo itself are therefore not
  // visited by this loop.
  Lsn cur = txn->lastLsn;
  pkReleaseMutex(&dbv->mutex);
  auto* record = static_cast<unsigned char*>(PK_ALLOC(DB_LOGREC_MAX));
  if (record == nullptr) pkMemoryAbort("undo record", DB_LOGREC_MAX, __FILE__, __LINE__);
  // The boundary record itself is kept. With stop at 100 and records at 110 and 120, the loop
  // handles 120, then 110, and ends on reaching 100.
  while (DbCmpLsn(cur, stop) > 0) {
    if (TR_ENABLED(TR_DBTXN)) {
      char lsnText[32];
      char tsnText[TM_TSN_TEXT_SIZE];
      TrPrintf(__FILE__, __LINE__, "Undoing Lsn=%s for transaction %s.\n", logPrtLsn(cur, lsnText),
               TsnText(txn->tsn, tsnText));
    }
    pkAcquireMutex(&dbv->mutex);
    // The latch covers just the read of the record. The undo routine below is called with neither
    // latch nor mutex held.
    DbLatchTxn(txn);
    pkReleaseMutex(&dbv->mutex);
    int length = DbReadLogRecord(txn, cur, record);
    pkAcquireMutex(&dbv->mutex);
    DbUnlatchTxn(txn);
    pkReleaseMutex(&dbv->mutex);
    Lsn next;
    int type = DbRecType(record);
    // An update without the undo flag has no undo action and is merely stepped over by its
    // previous LSN.
    if (type == DBLOGREC_UPDATE && (DbRecFlags(record) & DBLOGREC_UNDO) != 0) {
      const DbActionEntry* row = DbActionRow(DbRecAction(record));
      if (row == nullptr || row->undo == nullptr)
        pkLogicAbort("actionTable[ hdrP->action ].undo != NULL", __FILE__, __LINE__, "DBTXN088");
      row->undo(txn->tid, cur, record, length);
      next = DbRecPrevLsn(record);
    } else if (type == DBLOGREC_COMPENSATION || type == DBLOGREC_ENDNTA) {
      // These records jump over work that needs no further undo. A compensation at 130 with 110 as
      // its next LSN goes straight to 110, whatever lies between.
      next = DbRecUndoNextLsn(record);
    } else {
      next = DbRecPrevLsn(record);
    }
    cur = next;
  }
  PK_FREE(record);
}

// ---------------------------------------------------------------------------
// Oldest transactions (mutex held)
// ---------------------------------------------------------------------------

dbTxnDesc* DbTailTxn() {
  // Finds the valid transaction with the smallest minLsn among those that have logged something,
  // or null. On a tie the lower slot wins.
  DbVars* dbv = DbAnchor();
  dbTxnDesc* best = nullptr;
  for (int i = 0; i < dbv->txnTableSize; ++i) {
    dbTxnDesc* t = dbv->txnTable[i];
    if (t == nullptr || t->valid == 0 || DbLsnIsZero(t->lastLsn)) continue;
    if (best == nullptr || DbCmpLsn(t->minLsn, best->minLsn) < 0) best = t;
  }
  return best;
}

dbTxnDesc* DbCompressedTxn() {
  // Returns the first match in slot order, which need not be the oldest transaction.
  DbVars* dbv = DbAnchor();
  for (int i = 0; i < dbv->txnTableSize; ++i) {
    dbTxnDesc* t = dbv->txnTable[i];
    if (t != nullptr && t->valid != 0 && t->lsnMapList != nullptr) return t;
  }
  return nullptr;
}

dbTxnDesc* DbUpdateTxn() {
  DbVars* dbv = DbAnchor();
  for (int i = 0; i < dbv->txnTableSize; ++i) {
    dbTxnDesc* t = dbv->txnTable[i];
    if (t != nullptr && t->valid != 0 && t->logWriter != 0) return t;
  }
  return nullptr;
}

dbTxnDesc* DbMaxUndoTxn() {
  // Picks the transaction whose next record to undo has the highest LSN, so repeated calls can
  // lead an undo backwards through the log across all transactions. It does not test valid, so it
  // also finds transactions entered by dbInsertMediaRecTxn, which leaves that field 0.
  DbVars* dbv = DbAnchor();
  dbTxnDesc* best = nullptr;
  for (int i = 0; i < dbv->txnTableSize; ++i) {
    dbTxnDesc* t = dbv->txnTable[i];
    if (t == nullptr || t->state != 2 || DbLsnIsZero(t->undoNextLsn)) continue;
    if (best == nullptr || DbCmpLsn(t->undoNextLsn, best->undoNextLsn) > 0) best = t;
  }
  return best;
}

// Unlike the searches above, this takes the mutex itself. The restart latch keeps hold of the
// restart data while the buffer manager is asked without the mutex. With the oldest dirty page at
// 80 and the checkpoint at 120 the result is 80.
void DbMinScanLsn(Lsn* lsn) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->restartLatch, &dbv->mutex);
  pkReleaseMutex(&dbv->mutex);
  Lsn dirty = bufMinDirtyLsn();
  pkAcquireMutex(&dbv->mutex);
  *lsn = DbCmpLsn(dirty, dbv->restart.ckptLsn) < 0 ? dirty : dbv->restart.ckptLsn;
  ReleaseXLatch(&dbv->restartLatch);
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Restart services
// ---------------------------------------------------------------------------

void DbFinishNTA() {
  // Carries out the frees of transactions marked with endNTA. Such a transaction must have a list
  // of frees, and one without it fails the assertion.
  DbVars* dbv = DbAnchor();
  for (int i = 0; i < dbv->txnTableSize; ++i) {
    dbTxnDesc* t = dbv->txnTable[i];
    if (t == nullptr || t->endNTA == 0) continue;
    PK_ASSERT(t->deallocList != nullptr, "DBTXN086");
    DbCommitEndedDeallocs(t);
  }
}

void DbFinishTxns() {
  DbVars* dbv = DbAnchor();
  for (int i = 0; i < dbv->txnTableSize; ++i) {
    dbTxnDesc* t = dbv->txnTable[i];
    // Only transactions with nothing left to undo are ended; one whose undoNextLsn is still set
    // stays in the table.
    if (t == nullptr || t->state == 1 || !DbLsnIsZero(t->undoNextLsn)) continue;
    unsigned char hdr[DB_LOGREC_HDR_SIZE];
    DbBuildLogRecHdr(hdr, DBLOGREC_END, DBLOGREC_NEWHDR, 0, -1, Lsn{0, 0}, Lsn{0, 0}, 0);
    // The record goes straight to the log and not through DbWriteLogRecord, so version, tsn and
    // previous LSN are filled in by hand.
    DbPut16(hdr + DB_LOGREC_OFF_VERSION, 1);
    DbPutTsn(hdr + DB_LOGREC_OFF_TSN, t->tsn);
    DbPutLsn(hdr + DB_LOGREC_OFF_PREVLSN, t->lastLsn);
    Lsn lsn{0, 0};
    logWrite(LOG_OWNER_DB, hdr, DB_LOGREC_HDR_SIZE, &lsn);
    DbAbortDealloc(t, 0);
    DbDeleteMappedLsns(t);
    // Saved because DbDeleteTxn may free the descriptor, while tmEnd is called last and without
    // the mutex.
    tmTxnDesc* tid = t->tid;
    pkAcquireMutex(&dbv->mutex);
    // DbDeleteTxn requires all three to be 0.
    t->logReserve = 0;
    t->pageReserve = 0;
    t->savePointNum = 0;
    DbDeleteTxn(t);
    pkReleaseMutex(&dbv->mutex);
    if (tid != nullptr) tmEnd(tid);
  }
}

// Blocks only the joining of new transactions in dbParticipate; those already joined carry on.
void DbStopTxns() {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbv->txnsBlocked = 1;
  pkReleaseMutex(&dbv->mutex);
}

void DbReStartTxns() {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  // The block is a flag and not a count, so a single call lifts it however often DbStopTxns was
  // called.
  if (dbv->txnsBlocked != 0) {
    dbv->txnsBlocked = 0;
    pkBroadcastCondition(&dbv->txnsBlockedCondition);
  }
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Idle, quiesce, snapshot, backup and media recovery
// ---------------------------------------------------------------------------

int dbIsIdle() {
  DbVars* dbv = DbAnchor();
  // Without a database there are no transactions, which counts as idle.
  if (dbv == nullptr) return 1;
  pkAcquireMutex(&dbv->mutex);
  int idle = dbv->txnCount == 0 ? 1 : 0;
  pkReleaseMutex(&dbv->mutex);
  return idle;
}

int dbUpdatesAllowed() {
  // Without a database the catalogue is on the database server.
  if (DbAnchor() == nullptr) return 1;
  return bufUpdatesAllowed();
}

// Waits for the update transactions to finish and then stops updates in the buffer manager. On 0
// with a database, updates stay stopped until dbReleaseUpdateTxns. On -1 nothing stays blocked.
int dbQuiesceUpdateTxns() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 0;
  DbStopTxns();
  int failedWaits = 0;
  pkAcquireMutex(&dbv->mutex);
  for (;;) {
    while (dbv->updateTxnCount > 0) {
      if (failedWaits >= kQuiesceFailedWaits) {
        pkReleaseMutex(&dbv->mutex);
        DbReStartTxns();
        return -1;
      }
      int32_t before = dbv->updateTxnCount;
      pkReleaseMutex(&dbv->mutex);
      pkYieldThread();
      pkDelayThread(kQuiesceWaitMs);
      pkAcquireMutex(&dbv->mutex);
      // Nothing moved during the pause, so waiting transactions may join for a moment before
      // joining is blocked again. The mutex is released first, as both functions take it
      // themselves.
      if (dbv->updateTxnCount == before) {
        pkReleaseMutex(&dbv->mutex);
        TRACE(TR_DBTXN, "Retry %d in attempting to quiesce database update txns.\n", failedWaits + 1);
        DbReStartTxns();
        pkYieldThread();
        DbStopTxns();
        pkAcquireMutex(&dbv->mutex);
        failedWaits += 1;
      }
    }
    if (bufStopUpdates() == 0) {
      // An update transaction may have appeared between the test of the count and the stop, so the
      // count is tested again. If it is not 0, updates are let go and the waiting starts over.
      if (dbv->updateTxnCount == 0) break;
      bufReStartUpdates();
    }
  }
  pkReleaseMutex(&dbv->mutex);
  // New transactions may join again, but the stop on updates in the buffer manager remains in
  // force.
  DbReStartTxns();
  return 0;
}

void dbReleaseUpdateTxns() {
  if (DbAnchor() != nullptr) bufReStartUpdates();
}

// Copies the tsn and last LSN of each valid transaction that has logged something into two
// parallel arrays indexed by slot; other slots stay zero. On 0 the caller owns both arrays. On -1
// the outputs are null and the size is 0.
int dbSnapTxnTable(int32_t* size, Tsn** tsnTable, Lsn** lsnTable) {
  DbVars* dbv = DbAnchor();
  *size = 0;
  *tsnTable = nullptr;
  *lsnTable = nullptr;
  if (dbv == nullptr) return -1;
  for (;;) {
    pkAcquireMutex(&dbv->mutex);
    int32_t n = dbv->txnTableSize;
    pkReleaseMutex(&dbv->mutex);
    auto* tsns = static_cast<Tsn*>(PK_ALLOC(sizeof(Tsn) * static_cast<size_t>(n)));
    if (tsns == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "TsnTable", n * 12);
      return -1;
    }
    auto* lsns = static_cast<Lsn*>(PK_ALLOC(sizeof(Lsn) * static_cast<size_t>(n)));
    if (lsns == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "UndoLsnTable", n * 8);
      PK_FREE(tsns);
      return -1;
    }
    std::memset(tsns, 0, sizeof(Tsn) * static_cast<size_t>(n));
    std::memset(lsns, 0, sizeof(Lsn) * static_cast<size_t>(n));
    pkAcquireMutex(&dbv->mutex);
    // The arrays were allocated without the mutex. If the table grew meanwhile, say from 100 to
    // 150 slots, they are too small, and the attempt is repeated with the new size.
    if (n != dbv->txnTableSize) {
      pkReleaseMutex(&dbv->mutex);
      PK_FREE(tsns);
      PK_FREE(lsns);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      dbTxnDesc* t = dbv->txnTable[i];
      if (t == nullptr || t->valid == 0 || DbLsnIsZero(t->lastLsn)) continue;
      DbLatchTxn(t);
      tsns[i] = t->tsn;
      lsns[i] = t->lastLsn;
      DbUnlatchTxn(t);
    }
    // Waiting for a descriptor latch can give up the mutex, so the table may have grown during the
    // loop as well. Such a copy is thrown away.
    bool changed = n != dbv->txnTableSize;
    pkReleaseMutex(&dbv->mutex);
    if (changed) {
      PK_FREE(tsns);
      PK_FREE(lsns);
      continue;
    }
    *size = n;
    *tsnTable = tsns;
    *lsnTable = lsns;
    return 0;
  }
}

// Must be called before the prepare, which reads the flag when it decides whether to force the
// log. A transaction that has not joined is left alone.
void dbCommitUnforced(tmTxnDesc* tid) {
  auto* txn = static_cast<dbTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_DB, tid));
  if (txn == nullptr) return;
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  txn->commitUnforced = 1;
  pkReleaseMutex(&dbv->mutex);
}

void dbForceCommitted() {
  if (DbAnchor() == nullptr || pkGetAnchor(ANCHOR_LOG) == nullptr) return;
  // Forces the log up to its head, which puts earlier unforced commits on stable storage too.
  logForce(logHeadLsn());
}

void dbRegisterBackupTxn(tmTxnDesc* tid) {
  auto* txn = static_cast<dbTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_DB, tid));
  // The transaction must have joined already, since the mark is kept in its descriptor.
  PK_ASSERT(txn != nullptr, "DBTXN054");
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  txn->backupTxn = 1;
  pkReleaseMutex(&dbv->mutex);
}

// Enters the transaction of an update record in the table when it is not there yet. Later records
// of the same tsn change nothing, so the LSNs come from the first record passed in.
void dbInsertMediaRecTxn(Lsn lsn, const void* record) {
  const auto* r = static_cast<const unsigned char*>(record);
  if (DbRecType(r) != DBLOGREC_UPDATE)
    pkLogicAbort("logRecP->type == DBLOGREC_UPDATE", __FILE__, __LINE__, "DBTXN065");
  DbVars* dbv = DbAnchor();
  Tsn tsn = DbRecTsn(r);
  pkAcquireMutex(&dbv->mutex);
  bool known = DbFindTxn(tsn) != nullptr;
  pkReleaseMutex(&dbv->mutex);
  if (known) return;
  tmTxnDesc* tid = nullptr;
  // Gives the transaction manager a transaction with the tsn from the log, which DbInsertTxn then
  // reads back from tid.
  if (tmResurrect(tsn.node, tsn.high, tsn.low, &tid) != 0) {
    OUT_DIAG("Insufficient memory to resurrect transaction during media recovery.~");
    pkAbort("DBTXN6689");
    return;
  }
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbInsertTxn(tid);
  txn->inRollback = 1;
  txn->minLsn = lsn;
  txn->maxLsn = lsn;
  txn->lastLsn = lsn;
  // Undo is to go on before this record: for a record at 500 whose previous LSN is 420 it
  // continues at 420. A zero previous LSN leaves nothing to undo, so DbMaxUndoTxn skips the
  // transaction and DbFinishTxns can end it.
  txn->undoNextLsn = DbRecPrevLsn(r);
  pkReleaseMutex(&dbv->mutex);
  char tsnText[TM_TSN_TEXT_SIZE];
  TRACE(TR_DBTXN, "Tsn %s inserted in txn table during media recovery undo pass.\n", TsnText(tsn, tsnText));
}
