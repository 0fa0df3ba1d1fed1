// No-query restores: control blocks, their chain in the inventory anchor,
// the sink registration and counts of "Restore.Sessions" rows, session
// numbers, the restore locks, joining and the restore information sent to
// the client.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bitfile/bf.h"
#include "identity/ident.h"
#include "inventory/im_int.h"
#include "inventory/im_restore_int.h"
#include "inventory/im_xi.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "table/smbf.h"

namespace im {

namespace {

// Returns the lock manager's own code, so each wrapper picks its own mapping. A null key goes out
// with length 0, which is how the session lock, having no per-restore key, is requested.
int LockKeyed(tmTxnDesc* txn, uint32_t type, const char* key, int mode, int wait, const char* what) {
  TRACE(TR_IMLOCK, "Acquiring %s lock (%s).\n", what, tmLockMode(mode));
  int rc = tmLock(txn, type, 0, key, static_cast<uint16_t>(key != nullptr ? std::strlen(key) : 0), mode, wait);
  if (rc != TM_LOCK_GRANTED) TRACE(TR_IMLOCK, "Lock acquisition (%s) failed for %s.\n", tmLockMode(mode), what);
  return rc;
}

// Two 32-bit numbers need at most 11 characters each, so with the dot and the terminator the key
// takes 24 of the 32 bytes. Locking and unlocking must both build the key here, or the unlock
// would name another lock.
void ObjectsKey(char* key, int32_t nodeId, int32_t fsId) { std::snprintf(key, 32, "%d.%d", nodeId, fsId); }

void VolumeKey(char* key, int32_t volId, PackedDate ts) {
  unsigned char b[PACKED_DATE_LENGTH];
  DateToBytes(ts, b);
  std::snprintf(key, 48, "%d %x%x%x%x%x%x", volId, b[0], b[1], b[2], b[3], b[4], b[5]);
}

int Commit(tmTxnDesc* txn) { return EndRestoreTxn(txn); }

// A zero return guarantees a usable descriptor: a begin that reports success but leaves the
// pointer null counts as a failure too, so callers need no null test of their own.
int Begin(tmTxnDesc** txn) {
  if (tmBeginNamed(__FILE__, __LINE__, txn) != 0 || *txn == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return IM_INTERNAL;
  }
  return 0;
}

void TraceKeys(const char* who, const RestoreCtl* b) {
  TRACE(TR_NQR, "%s: Keys: nodeId=%d, fsId=%d, owner=%s, hl=%s, ll=%s, sessNodeId=%d, sessOwner=%s.\n", who,
        b->nodeId, b->fsId, b->owner, b->hlPatterns != nullptr ? b->hlPatterns[0].text : "",
        b->llPatterns != nullptr ? b->llPatterns[0].text : "", b->sessNodeId,
        b->sessOwner != nullptr ? b->sessOwner : "");
}

// A one-entry name list holding a copy of `text`: null when memory runs out
// (message 132 naming `listWhat` or `textWhat`).
RestoreName* OneName(const char* text, int32_t length, const char* listWhat, const char* textWhat) {
  auto* list = static_cast<RestoreName*>(PK_ALLOC(sizeof(RestoreName)));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, listWhat, static_cast<int>(sizeof(RestoreName)));
    return nullptr;
  }
  // A negative length counts as 0 and gives an empty string. With length 3, 4 bytes are allocated
  // and text[3] holds the terminator; with length 0 `text` is not read at all.
  int32_t n = std::max(length, 0);
  list->text = static_cast<char*>(PK_ALLOC(static_cast<size_t>(n) + 1));
  if (list->text == nullptr) {
    outMsgf(132, __FILE__, __LINE__, textWhat, n + 1);
    // The list was allocated first, so it has to go back here or the null return would leak it.
    PK_FREE(list);
    return nullptr;
  }
  if (n > 0) std::memcpy(list->text, text, static_cast<size_t>(n));
  list->text[n] = '\0';
  list->length = n;
  return list;
}

// Frees a list with its texts and clears the caller's pointer, so a second call does nothing.
void FreeNames(RestoreName** list, int32_t count) {
  if (*list == nullptr) return;
  // A list that exists has at least one entry, even while its count is still 0. The maximum makes
  // sure that entry's text is freed as well.
  for (int32_t i = 0; i < std::max(count, 1); ++i)
    if ((*list)[i].text != nullptr) PK_FREE((*list)[i].text);
  PK_FREE(*list);
  *list = nullptr;
}

// Both tests are needed: imInitRestoreObjects can set mainCtl before the block has joined. Until
// isAdditional is set, such a block counts as its own main block.
RestoreCtl* MainOf(RestoreCtl* block) {
  return block->isAdditional != 0 && block->mainCtl != nullptr ? block->mainCtl : block;
}

}  // namespace

// Ends the transaction and maps the outcome: 0 when it committed, IM_TXN_ABORTED when it ended as
// an abort, IM_INTERNAL for any other code. Both failures are reported here, so callers just pass
// the code on.
int EndRestoreTxn(tmTxnDesc* txn) {
  char text[TM_TSN_TEXT_SIZE + 8];
  int rc = tmEnd(txn);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tmPrtTid(txn, text));
    return IM_TXN_ABORTED;
  }
  outMsgf(107, __FILE__, __LINE__, tmPrtTid(txn, text));
  return IM_INTERNAL;
}

// On success the caller owns restMutex and must release it on every later path. On failure the
// mutex is already released and the transaction aborted, so the caller must do neither again.
int LockAndOpenSessions(tmTxnDesc* txn, TableHandle** h) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) {
    tmAbort(txn);
    return IM_INTERNAL;
  }
  // The chain mutex comes before the session lock, as in imDeRegisterRestore. Taking the two in
  // opposite orders could leave two threads waiting for each other.
  pkAcquireMutex(&a->restMutex);
  int rc = LockSession(txn, xLock);
  if (rc == 0) {
    rc = tbOpen(txn, kRestoreSessions, h);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
      rc = IM_INTERNAL;
    }
  }
  if (rc != 0) {
    pkReleaseMutex(&a->restMutex);
    tmAbort(txn);
  }
  return rc;
}

int BeginWithSessions(RestoreCtl* b, tmTxnDesc** txn, TableHandle** h) {
  *txn = nullptr;
  if (Begin(txn) != 0) return IM_INTERNAL;
  // The node and file space are looked up before the mutex and the session lock are taken, so a
  // failure here has just the transaction to undo, and the chain isn't held during the lookups.
  int rc = imAcquireRestoreInfo(*txn, b);
  if (rc != 0) {
    tmAbort(*txn);
    return rc;
  }
  return LockAndOpenSessions(*txn, h);
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

// A transaction whose inventory part holds the lock already in the mode
// asked, or in xLock, has it without another request (the lock manager would
// grant it at once; in the storage agent the request is a round trip to the
// database server).
int LockSession(tmTxnDesc* txn, int mode) {
  // The mode already held is remembered in the transaction's inventory part. Without a transaction
  // or that part nothing is remembered, and each call goes to the lock manager.
  auto* d = txn != nullptr ? static_cast<imTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_IM, txn)) : nullptr;
  if (d != nullptr && (d->restSessionMode == mode || d->restSessionMode == xLock)) return 0;
  int rc = LockKeyed(txn, IM_LOCK_REST_SESSION, nullptr, mode, 1, "Restore Session");
  // A lock that the storage agent's database server could not be asked for
  // was not refused: the caller cannot tell anything from it.
  if (rc == TM_LOCK_NO_SERVER) return IM_INTERNAL;
  if (rc != TM_LOCK_GRANTED) return IM_LOCK_REFUSED;
  // The record may rise to xLock, but a weaker grant never replaces a mode already noted.
  // Otherwise a later xLock request in the same transaction would be sent again although the lock
  // is held.
  if (d != nullptr && (mode == xLock || d->restSessionMode == 0)) d->restSessionMode = static_cast<uint8_t>(mode);
  return 0;
}
void UnlockSession(tmTxnDesc* txn) {
  // The remembered mode must be cleared along with the lock. If it stayed, the next LockSession in
  // this transaction would return 0 without holding anything.
  if (auto* d = txn != nullptr ? static_cast<imTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_IM, txn)) : nullptr)
    d->restSessionMode = 0;
  tmUnlock(txn, IM_LOCK_REST_SESSION, 0, nullptr, 0);
}

// Locks one file space of one node, waiting if needed. Any code but a grant becomes
// IM_LOCK_REFUSED, so unlike LockSession this does not tell an unreachable server from a refusal.
int LockObjects(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int mode) {
  char key[32];
  ObjectsKey(key, nodeId, fsId);
  return LockKeyed(txn, IM_LOCK_REST_OBJECTS, key, mode, 1, "Restore Objects") == TM_LOCK_GRANTED
             ? 0
             : IM_LOCK_REFUSED;
}
void UnLockObjects(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  char key[32];
  ObjectsKey(key, nodeId, fsId);
  tmUnlock(txn, IM_LOCK_REST_OBJECTS, 0, key, static_cast<uint16_t>(std::strlen(key)));
}

// Differs from the other two locks: the request is made with wait 0, and the lock manager's code
// is returned unmapped. Callers must compare the result with TM_LOCK_GRANTED.
int LockVolume(tmTxnDesc* txn, int32_t volId, PackedDate ts) {
  char key[48];
  VolumeKey(key, volId, ts);
  return LockKeyed(txn, IM_LOCK_REST_VOLUME, key, xLock, 0, "Restore Volume");
}
void UnLockVolume(tmTxnDesc* txn, int32_t volId, PackedDate ts) {
  char key[48];
  VolumeKey(key, volId, ts);
  tmUnlock(txn, IM_LOCK_REST_VOLUME, 0, key, static_cast<uint16_t>(std::strlen(key)));
}

// ---------------------------------------------------------------------------
// Control blocks
// ---------------------------------------------------------------------------

void SessionKeys(const RestoreCtl* b, ColumnVector* row) {
  Int32(row[RS_NODE_ID], b->nodeId);
  Int32(row[RS_FS_ID], b->fsId);
  Text(row[RS_OWNER], b->owner);
  // A missing pattern list is stored as null, which is distinct from a list whose pattern is an
  // empty string.
  if (b->hlPatterns != nullptr)
    Text(row[RS_HL_PATTERN], b->hlPatterns[0].text, b->hlPatterns[0].length);
  else
    Null(row[RS_HL_PATTERN]);
  if (b->llPatterns != nullptr)
    Text(row[RS_LL_PATTERN], b->llPatterns[0].text, b->llPatterns[0].length);
  else
    Null(row[RS_LL_PATTERN]);
  Int32(row[RS_SESS_NODE_ID], b->sessNodeId);
  Text(row[RS_SESS_OWNER], b->sessOwner != nullptr ? b->sessOwner : "");
}

// `row` carries the key in and the fetched columns out, so its contents before the call are
// overwritten by the key.
int FetchSession(TableHandle* h, const RestoreCtl* b, ColumnVector* row, unsigned char* buffer, int size) {
  SessionKeys(b, row);
  return tbFetch(h, row, buffer, size);
}

// Releases what the block owns but not the block itself. The client options are freed here, so the
// buffer given to imInitRestoreObjects belongs to the block; sessOwner and session are just
// borrowed and left alone.
void CleanUpNames(RestoreCtl* b) {
  FreeNames(&b->nodeNames, b->nodeNameCount);
  FreeNames(&b->fsNames, b->fsNameCount);
  FreeNames(&b->hlPatterns, b->patternCount);
  FreeNames(&b->llPatterns, b->patternCount);
  // The counts are cleared after the lists are freed, because FreeNames needs them to reach every
  // entry.
  b->nodeNameCount = b->fsNameCount = b->patternCount = 0;
  if (b->clientOptions != nullptr) PK_FREE(b->clientOptions);
  b->clientOptions = nullptr;
  b->clientOptionsLen = 0;
  if (b->volList != nullptr) {
    bfDestroyVolList(b->volList);
    PK_FREE(b->volList);
    b->volList = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The chain
// ---------------------------------------------------------------------------

void ImInsertRestCtlP(RestoreCtl* block, RestoreCtl* mainCtl) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  if (mainCtl != nullptr) {
    RestoreCtl** p = &mainCtl->nextAdditional;
    while (*p != nullptr) p = &(*p)->nextAdditional;
    *p = block;
    block->nextAdditional = nullptr;
    block->mainCtl = mainCtl;
    block->isAdditional = 1;
    block->inChain = 1;
    // A joining session starts from the progress its main block has reached; if the source has
    // already ended, it must not wait for an end that was announced earlier. The values pass
    // through locals so that two control block mutexes are never held together.
    pkAcquireMutex(&mainCtl->ctlMutex);
    int32_t sinkDone = mainCtl->sinkDone, sourceActive = mainCtl->sourceActive, sinkCount = mainCtl->sinkCount,
            sourceRc = mainCtl->sourceRc;
    pkReleaseMutex(&mainCtl->ctlMutex);
    pkAcquireMutex(&block->ctlMutex);
    block->sinkDone = sinkDone;
    block->sourceActive = sourceActive;
    block->sinkCount = sinkCount;
    block->sourceRc = sourceRc;
    pkReleaseMutex(&block->ctlMutex);
    return;
  }
  RestoreCtl** p = &a->restChain;
  while (*p != nullptr) p = &(*p)->nextMain;
  *p = block;
  block->nextMain = nullptr;
  block->inChain = 1;
}

// Returns 0 when the block was unlinked or was not chained, 1 when a main block still has
// additional sessions, and -1 when the walk did not find it. Pass lockFlag 1 only when restMutex
// is not already held.
int ImRemoveRestCtlP(RestoreCtl* block, RestoreCtl* mainCtl, int lockFlag) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr || block->inChain == 0) return 0;
  if (lockFlag == 1) pkAcquireMutex(&a->restMutex);
  int rc = -1;
  if (mainCtl != nullptr) {
    // `p` points at the link rather than the block, so the first entry needs no special case. With
    // main -> A -> B and A to be removed, main's own link is set to B.
    for (RestoreCtl** p = &mainCtl->nextAdditional; *p != nullptr; p = &(*p)->nextAdditional) {
      if (*p == block) {
        *p = block->nextAdditional;
        block->nextAdditional = nullptr;
        // mainCtl stays set after the removal, because imNotifyRestoreTermination needs it to find
        // whom to wake.
        block->inChain = 0;
        rc = 0;
        break;
      }
    }
  } else if (block->nextAdditional != nullptr) {
    // The additional sessions hang off this block and point back to it. Unlinking it now would
    // leave them unreachable from the anchor.
    TRACE(TR_NQR, "ImRemoveRestCtlP: structure at %p not removed due to additional session at %p\n",
          static_cast<void*>(block), static_cast<void*>(block->nextAdditional));
    rc = 1;
  } else {
    for (RestoreCtl** p = &a->restChain; *p != nullptr; p = &(*p)->nextMain) {
      if (*p == block) {
        *p = block->nextMain;
        block->nextMain = nullptr;
        block->inChain = 0;
        rc = 0;
        break;
      }
    }
  }
  if (lockFlag == 1) pkReleaseMutex(&a->restMutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Row counts and session numbers
// ---------------------------------------------------------------------------

int SetSinkCount(RestoreCtl* b, int increment, int lockFlag) {
  tmTxnDesc* txn = nullptr;
  if (Begin(&txn) != 0) return IM_INTERNAL;
  if (lockFlag != 0 && LockSession(txn, xLock) != 0) {
    tmAbort(txn);
    return IM_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreSessions, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  ColumnVector row[RS_COLUMNS]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = FetchSession(h, b, row, buffer, sizeof buffer);
  if (rc != 0) {
    tmAbort(txn);
    // Lowering the count of a row that no longer exists succeeds, since nothing is left to count
    // down. Raising it needs the row and gives IM_NOT_FOUND.
    return rc == TB_NOT_FOUND && increment == 0 ? 0 : IM_NOT_FOUND;
  }
  // The count stays within one byte: a count at 0 is not lowered (it would
  // read 255 and keep the row active for ever), one at 255 not raised.
  int32_t count = tbIntColumn(row[RS_SINK_COUNT], 0) & 0xFF;
  // A count of 2 becomes 3 or 1; 255 raised stays 255 and 0 lowered stays 0.
  count = increment != 0 ? std::min(count + 1, 255) : std::max(count - 1, 0);
  pkAcquireMutex(&b->ctlMutex);
  b->sinkCount = count;
  pkReleaseMutex(&b->ctlMutex);
  // A fresh vector is used so that just the keys and the new count are set, not the other columns
  // fetched above.
  ColumnVector upd[RS_COLUMNS]{};
  SessionKeys(b, upd);
  Int8(upd[RS_SINK_COUNT], static_cast<uint8_t>(count));
  rc = tbUpdate(h, upd, RS_SINK_COUNT);
  if (rc != 0) {
    tmAbort(txn);
    if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
    outMsgf(103, __FILE__, __LINE__, rc, kRestoreSessions);
    return rc;
  }
  return Commit(txn);
}

// Finds an unused number by scanning the whole table for the smallest one and going one below it.
// The caller should hold the session lock until its own row is updated, or two sessions could
// arrive at the same number.
int GetSessionNum(tmTxnDesc* txn, int32_t* number) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreSessions, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
    return IM_INTERNAL;
  }
  // Starting at 0 makes every result negative: an empty table gives -1, rows with 5 and 8 also
  // give -1, and rows with 5, -1 and -3 give -4.
  int32_t smallest = 0;
  ColumnVector row[RS_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(h, row, buffer, sizeof buffer)) == 0)
    smallest = std::min(smallest, tbIntColumn(row[RS_SESS_NUM], 0));
  // Running out of rows is the normal end of the scan. Any other code means that rows may have
  // gone unread, so the minimum can't be relied on.
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  *number = smallest - 1;
  return 0;
}

int SetSessionNum(RestoreCtl* b) {
  tmTxnDesc* txn = nullptr;
  if (Begin(&txn) != 0) return IM_INTERNAL;
  // The exclusive lock spans both the scan and the update, so no other session can pick the same
  // number in between.
  if (LockSession(txn, xLock) != 0) {
    tmAbort(txn);
    return IM_LOCK_REFUSED;
  }
  int32_t number = 0;
  if (GetSessionNum(txn, &number) != 0) {
    tmAbort(txn);
    return IM_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreSessions, &h);
  ColumnVector upd[RS_COLUMNS]{};
  SessionKeys(b, upd);
  Int32(upd[RS_SESS_NUM], number);
  if (rc == 0) rc = tbUpdate(h, upd, RS_SESS_NUM);
  if (rc != 0) {
    // A row left with its old number would count as running: the failure
    // is the caller's to know.
    TraceKeys("SetSessionNum", b);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  int end = Commit(txn);
  // The block takes the new number only after the commit, so it never shows one that the row does
  // not have.
  if (end == 0) {
    pkAcquireMutex(&b->ctlMutex);
    b->sessNum = number;
    pkReleaseMutex(&b->ctlMutex);
  }
  return end;
}

// ---------------------------------------------------------------------------
// Joining and the client's information
// ---------------------------------------------------------------------------

int CheckAdditionalSessionStart(tmTxnDesc* /*txn*/, PackedDate ts, RestoreCtl* b) {
  const ServerOptions* o = optServerOptions();
  bool allowed = b->clientInfo == 1 || (o != nullptr && o->additionalRestoreSessions != 0);
  RestoreCtl* mainCtl = allowed ? imFindRestCtlP(ts, 0) : nullptr;
  // Only a session of the node that asked for the restore joins it, and only
  // a restore that runs here (its main block is chained).
  if (!allowed || mainCtl == nullptr || mainCtl->sessNodeId != b->sessNodeId) {
    TRACE(TR_NQR, "CheckAdditionalSessionStart: Additional Session disallowed\n");
    return 9;
  }
  b->isAdditional = 1;
  b->restoreTs = ts;
  // The row is counted up before the block is chained, so a failure returns with no link to undo.
  int rc = SetSinkCount(b, 1, 0);
  if (rc != 0) return rc;
  ImInsertRestCtlP(b, mainCtl);
  return 0;
}

int SendRestoreObjectInfo(RestoreCtl* b, int cumulative) {
  if (b->clientInfo != 1) {
    TRACE(TR_NQR, "SendRestoreObjectInfo: skipping send of RestoreObjectInfo due to down level client\n");
    return 0;
  }
  pkAcquireMutex(&b->ctlMutex);
  uint16_t lanFree, lanOnly;
  if (cumulative != 0) {
    // The cumulative form reads the totals and leaves the new counts untouched.
    lanFree = b->totalLanFreeVols;
    lanOnly = b->totalLanOnlyVols;
  } else {
    lanFree = b->newLanFreeVols;
    lanOnly = b->newLanOnlyVols;
    // Reported changes are cleared under the mutex that they were read under, so a volume counted
    // meanwhile is neither lost nor sent twice. With 2 new volumes this call sends 2, and the next
    // sends 0 unless more were added.
    b->newLanFreeVols = b->newLanOnlyVols = 0;
  }
  PackedDate ts = b->restoreTs;
  // The mutex is given up before the send, so a slow client does not hold up threads that need
  // this block.
  pkReleaseMutex(&b->ctlMutex);
  return smSendRestoreObjectInfo(b->session, ts, lanFree, lanOnly);
}

// ---------------------------------------------------------------------------
// Waking and waiting
// ---------------------------------------------------------------------------

namespace {
void Wake(RestoreCtl* b) {
  pkAcquireMutex(&b->ctlMutex);
  // The flag is set under the mutex before the broadcast. A thread not yet waiting misses the
  // broadcast but can still see the flag.
  b->wakeFlag = 1;
  pkBroadcastCondition(&b->progressCond);
  pkReleaseMutex(&b->ctlMutex);
}
int CountAdditional(RestoreCtl* mainCtl) {
  int n = 0;
  for (RestoreCtl* p = mainCtl->nextAdditional; p != nullptr; p = p->nextAdditional) ++n;
  return n;
}
}  // namespace

// May be called with any block of a restore: it goes to the main block first, then wakes it and
// every additional session. restMutex keeps the chain from changing during the walk.
void NotifySessions(RestoreCtl* block) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  pkAcquireMutex(&a->restMutex);
  RestoreCtl* m = MainOf(block);
  Wake(m);
  for (RestoreCtl* p = m->nextAdditional; p != nullptr; p = p->nextAdditional) Wake(p);
  pkReleaseMutex(&a->restMutex);
}

// Counts the additional sessions, not the main one, so 0 means that the main session is alone. It
// takes no mutex.
int DetermineActive(RestoreCtl* block) { return CountAdditional(MainOf(block)); }

// Blocks the main session until its last additional session has left the chain. The caller must
// not hold restMutex, which is taken here.
void WaitTermination(RestoreCtl* mainCtl) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  pkAcquireMutex(&a->restMutex);
  mainCtl->activeAdditional = DetermineActive(mainCtl);
  while (mainCtl->activeAdditional > 0) {
    // ctlMutex is taken before restMutex is released. imNotifyRestoreTermination needs both to
    // broadcast, so no notice can slip in between the count and the wait.
    pkAcquireMutex(&mainCtl->ctlMutex);
    pkReleaseMutex(&a->restMutex);
    pkTimedWaitCondition(&mainCtl->additionalEndCond, &mainCtl->ctlMutex, 1000);
    // ctlMutex is dropped before restMutex is taken again, since elsewhere restMutex comes first.
    // The count is then redone from the chain, so a timeout or an early wake-up just leads to
    // another round.
    pkReleaseMutex(&mainCtl->ctlMutex);
    pkAcquireMutex(&a->restMutex);
    mainCtl->activeAdditional = DetermineActive(mainCtl);
  }
  pkReleaseMutex(&a->restMutex);
}

void NotifySourceTermination(RestoreCtl* block) {
  block->activeAdditional = DetermineActive(block);
  RestoreCtl* m = imFindRestCtlP(block->restoreTs, 0);
  if (m == nullptr) return;
  pkAcquireMutex(&m->ctlMutex);
  m->sourceActive = 0;
  pkReleaseMutex(&m->ctlMutex);
  for (RestoreCtl* p = m->nextAdditional; p != nullptr; p = p->nextAdditional) {
    pkAcquireMutex(&p->ctlMutex);
    // Cleared under the waiter's own mutex before the broadcast, so a woken session finds the
    // source already marked as ended.
    p->sourceActive = 0;
    pkBroadcastCondition(&p->sourceEndCond);
    pkReleaseMutex(&p->ctlMutex);
  }
}

}  // namespace im

using namespace im;

void imNotifyRestoreTermination(RestoreCtl* block) {
  InventoryAnchor* a = Anchor();
  // A block without mainCtl has no main session to tell, so the call does nothing for it.
  if (a == nullptr || block == nullptr || block->mainCtl == nullptr) return;
  pkAcquireMutex(&a->restMutex);
  RestoreCtl* m = imFindRestCtlP(block->restoreTs, 0);
  // The main block is looked up in the chain rather than reached through the stored pointer, which
  // might outlast it. The pointers are just compared, and the mutex is touched only if that block
  // is still chained.
  if (m == block->mainCtl) {
    pkAcquireMutex(&m->ctlMutex);
    pkBroadcastCondition(&m->additionalEndCond);
    pkReleaseMutex(&m->ctlMutex);
  }
  pkReleaseMutex(&a->restMutex);
}

// Builds a zeroed control block for one session and returns null on failure. The caller must then
// still free clientOptions, which passes to the block only on success. sessOwner and session are
// stored as pointers and must outlive the block.
RestoreCtl* imInitRestoreObjects(tmTxnDesc* /*transaction*/, SessionDescriptor* session, int32_t objType,
                                 int32_t subdirMode, int32_t spaceMgWanted, int32_t reqOpt1, int32_t reqOpt2,
                                 int32_t reqOpt3, int32_t reqWord1, int32_t reqWord2, unsigned char* clientOptions,
                                 int32_t clientOptionsLen, int32_t sessNodeId, const char* sessOwner,
                                 const unsigned char* pitDate, int32_t sessNum, int32_t txnGroupMax, int additional,
                                 int32_t clientInfo, int32_t reqValue, RestoreCtl* mainCtl, const char* agentName) {
  size_t agentLength = agentName != nullptr ? std::strlen(agentName) : 0;
  // A name of exactly IM_REST_AGENT_SIZE characters is refused as well, because the terminator
  // needs the last byte.
  if (agentLength >= IM_REST_AGENT_SIZE) {
    // A longer name is refused, never cut: a cut name names another agent.
    OUT_DIAG("Storage agent name of %d characters refused for a no-query restore.~", static_cast<int>(agentLength));
    return nullptr;
  }
  auto* b = static_cast<RestoreCtl*>(PK_ALLOC(sizeof(RestoreCtl)));
  if (b == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Inventory Search Session Descriptor", static_cast<int>(sizeof(RestoreCtl)));
    return nullptr;
  }
  std::memset(static_cast<void*>(b), 0, sizeof(RestoreCtl));
  b->session = session;
  b->objType = objType;
  b->subdirMode = subdirMode;
  b->spaceMgWanted = spaceMgWanted;
  b->reqOpt1 = reqOpt1;
  b->reqOpt2 = reqOpt2;
  b->reqOpt3 = reqOpt3;
  b->reqWord1 = reqWord1;
  b->reqWord2 = reqWord2;
  b->clientOptions = clientOptions;
  b->clientOptionsLen = clientOptions != nullptr ? clientOptionsLen : 0;
  b->sessNodeId = sessNodeId;
  b->sessOwner = sessOwner;
  if (pitDate != nullptr) b->pitDate = DateFromBytes(pitDate);
  b->sessNum = sessNum;
  b->txnGroupMax = txnGroupMax;
  b->clientInfo = clientInfo;
  b->reqValue = reqValue;
  // This only notes the main block. The session becomes an additional one when it is chained,
  // where isAdditional is set.
  if (additional != 0) b->mainCtl = mainCtl;
  if (agentLength > 0) std::memcpy(b->agentName, agentName, agentLength + 1);
  b->dirDelim = ' ';
  b->nextSeqNum = 1;
  b->volList = static_cast<bfVolList*>(PK_ALLOC(sizeof(bfVolList)));
  if (b->volList == nullptr || bfVolListInit(b->volList) != 0) {
    if (b->volList == nullptr) outMsgf(132, __FILE__, __LINE__, "bfVolList", static_cast<int>(sizeof(bfVolList)));
    if (b->volList != nullptr) PK_FREE(b->volList);
    PK_FREE(b);
    return nullptr;
  }
  // The mutex and conditions are created after the last step that can fail, so the error paths
  // above have only memory to give back.
  pkCreateMutex(&b->ctlMutex);
  pkCreateCondition(&b->progressCond);
  pkCreateCondition(&b->sourceEndCond);
  pkCreateCondition(&b->additionalEndCond);
  TRACE(TR_NQR, "imInitRestoreObjects: Inventory restore session descriptor allocated %p.\n", static_cast<void*>(b));
  return b;
}

// Replaces the block's names and owner with copies. It must run before imAcquireRestoreInfo, which
// reads the node and file space names.
int imSetRestoreKeyNames(RestoreCtl* b, const char* nodeName, int32_t nodeNameLen, const char* fsName,
                         int32_t fsNameLen, const char* owner, int32_t ownerLen, const char* hl, int32_t hlLen,
                         const char* ll, int32_t llLen) {
  // Checked before anything is freed, so a refused owner leaves the previous names intact. The
  // longest owner accepted is IM_REST_OWNER_SIZE - 1 characters.
  if (ownerLen < 0 || ownerLen >= IM_REST_OWNER_SIZE) {
    // The owner is a key of the restore's row: cut, it would name another.
    OUT_DIAG("Owner of %d characters refused for a no-query restore.~", ownerLen);
    return IM_INTERNAL;
  }
  FreeNames(&b->nodeNames, b->nodeNameCount);
  FreeNames(&b->fsNames, b->fsNameCount);
  FreeNames(&b->hlPatterns, b->patternCount);
  FreeNames(&b->llPatterns, b->patternCount);
  b->nodeNames = OneName(nodeName, nodeNameLen, "Inventory Node List", "NodeName");
  // Each list is built only if the one before it succeeded. A null llPatterns at the end therefore
  // stands for a failure at any of the four steps.
  if (b->nodeNames != nullptr) b->fsNames = OneName(fsName, fsNameLen, "Inventory Filespace List", "fsName");
  if (b->fsNames != nullptr) b->hlPatterns = OneName(hl, hlLen, "Qualifier List", "hl");
  if (b->hlPatterns != nullptr) b->llPatterns = OneName(ll, llLen, "Qualifier List", "ll");
  if (b->llPatterns == nullptr) {
    FreeNames(&b->nodeNames, 1);
    FreeNames(&b->fsNames, 1);
    FreeNames(&b->hlPatterns, 1);
    return IM_NO_MEMORY;
  }
  if (ownerLen > 0) std::memcpy(b->owner, owner, static_cast<size_t>(ownerLen));
  b->owner[ownerLen] = '\0';
  b->nodeNameCount = b->fsNameCount = b->patternCount = 1;
  return 0;
}

// Turns the names into the nodeId and fsId that key the restore's row, so it has to succeed before
// any of the row functions use the block.
int imAcquireRestoreInfo(tmTxnDesc* txn, RestoreCtl* b) {
  if (b->nodeNames == nullptr || b->fsNames == nullptr) return IM_INTERNAL;
  int32_t nodeId = 0;
  int rc = admGetNodeId(b->nodeNames[0].text, &nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) {
    OUT_DIAG("Node %s not defined?.~", b->nodeNames[0].text);
    return IM_INTERNAL;
  }
  if (rc != 0) {
    OUT_DIAG("Error %d for Node %s.?~", rc, b->nodeNames[0].text);
    return IM_INTERNAL;
  }
  b->nodeId = nodeId;
  if (imGetFsId(txn, nodeId, b->fsNames[0].text, b->fsNames[0].length, &b->fsId) != 0) return IM_INTERNAL;
  // The delimiter is looked up for this mode alone; in other modes dirDelim keeps the blank set
  // when the block was created.
  if (b->subdirMode == 2) {
    uint8_t delimiter = 0;
    if (ImGetFsDirDelimiter(txn, nodeId, b->fsId, &delimiter) != 0) {
      OUT_DIAG("Error getting Dir Delimiter.~");
      return IM_INTERNAL;
    }
    b->dirDelim = static_cast<char>(delimiter);
  }
  return 0;
}

// Searches main blocks only, since additional sessions hang off their main block and not the
// anchor. Callers that already hold restMutex pass 0. With lockFlag 1 the mutex is released before
// the return, so it no longer protects the block found.
RestoreCtl* imFindRestCtlP(PackedDate ts, int lockFlag) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return nullptr;
  if (lockFlag == 1) pkAcquireMutex(&a->restMutex);
  RestoreCtl* p = a->restChain;
  while (p != nullptr && CmpDate(p->restoreTs, ts) != 0) p = p->nextMain;
  if (lockFlag == 1) pkReleaseMutex(&a->restMutex);
  return p;
}

int imRegisterRestore(RestoreCtl* b, void* /*ignored*/) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  int rc = BeginWithSessions(b, &txn, &h);
  if (rc != 0) return rc;
  // SetSinkCount works in a second transaction while `txn` keeps the session lock. lockFlag 0
  // stops it from requesting a lock that `txn` already holds.
  int result = SetSinkCount(b, 1, 0);
  int end = Commit(txn);
  if (end != 0) {
    pkReleaseMutex(&a->restMutex);
    return end;
  }
  // A block chained earlier, for example by CheckAdditionalSessionStart, must not be linked twice.
  // Otherwise the first block with a given timestamp becomes the main one, and later blocks join
  // behind it.
  if (b->inChain == 0) {
    RestoreCtl* m = imFindRestCtlP(b->restoreTs, 0);
    ImInsertRestCtlP(b, m != b ? m : nullptr);
  }
  pkReleaseMutex(&a->restMutex);
  return result;
}

// Takes restMutex itself, so it must be called without it. The block is unlinked only if mainCtl
// is still the chained main block for this timestamp; if not, nothing changes and IM_NOT_FOUND is
// returned.
int imDeRegisterRestore(RestoreCtl* b, RestoreCtl* mainCtl, int decrement) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  pkAcquireMutex(&a->restMutex);
  tmTxnDesc* txn = nullptr;
  if (Begin(&txn) != 0) {
    pkReleaseMutex(&a->restMutex);
    return IM_INTERNAL;
  }
  if (LockSession(txn, xLock) != 0) {
    tmAbort(txn);
    pkReleaseMutex(&a->restMutex);
    return IM_LOCK_REFUSED;
  }
  int removed = -1;
  RestoreCtl* m = imFindRestCtlP(b->restoreTs, 0);
  if (m != nullptr && m == mainCtl) {
    // The count is lowered through the main block's keys, and the session lock taken above covers
    // the change.
    if (decrement != 0) SetSinkCount(mainCtl, 0, 0);
    removed = ImRemoveRestCtlP(b, mainCtl, 0);
  } else {
    TRACE(TR_NQR, "imDeRegisterRestore: No match on deregister\n");
  }
  int end = Commit(txn);
  pkReleaseMutex(&a->restMutex);
  // A failed commit takes precedence over the result of the removal.
  if (end != 0) return end;
  return removed == 0 ? 0 : IM_NOT_FOUND;
}
