// Acquired volumes: the volume descriptor and its waiters, the process-wide
// and per-session lists, the AS.VolList rows that tell the server and its
// storage agents who holds a volume, the release with its hand-over to the
// first waiter, and the deletion check of an emptied scratch volume. See
// sequential/README.md ("Acquired volumes").
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

// Keeps the in-memory descriptor lists and the AS.VolList rows in step while volumes are acquired,
// passed on and released. AddVol writes the row in the caller's transaction and then links the
// descriptor under the mutex; as::ReleaseVol either gives the descriptor to a waiter with its row
// untouched, or unlinks it, deletes the row and frees it. A check-delete mark set by
// MarkOrCloseForDelete travels through the row to that release, which then runs CheckForDelete.
// Where both locks are needed the volume latch is taken before the mutex, and the mutex is not
// held during table access.
constexpr int kRowBuffer = 8192;

// Returns the address of the list head rather than the head itself, so that the callers can
// replace the first entry. Null means that the descriptor has no session or the session has no AS
// extension; `inserting` only selects the trace text.
asVolDesc** SessionList(asVolDesc* d, bool inserting) {
  if (d->session == nullptr) {
    OUT_DIAG("Invalid volume or session pointer.~");
    TRACE(TR_ASVOL, inserting ? "Cannot insert a volume descriptor into the session's list.\n"
                              : "Cannot remove a volume descriptor from the session's list.\n");
    return nullptr;
  }
  asSession* a = AsSessionOf(d->session);
  if (a == nullptr) {
    TRACE(TR_ASVOL, inserting ? "Cannot insert a volume descriptor into the session's list - AS extension is NULL .\n"
                              : "Cannot remove a volume descriptor from the session's list - AS extension is NULL .\n");
    return nullptr;
  }
  return &a->vols;
}

// Handles the first, a middle and the last entry alike: with A-B-C, removing B joins A to C, and
// removing A makes B the head. A descriptor that was never linked has null links and is not the
// head, so the list stays as it is. The caller holds the mutex.
void UnlinkAcquired(asVars* v, asVolDesc* d) {
  if (d->acqPrev != nullptr) d->acqPrev->acqNext = d->acqNext;
  else if (v->acquiredVols == d) v->acquiredVols = d->acqNext;
  if (d->acqNext != nullptr) d->acqNext->acqPrev = d->acqPrev;
  d->acqNext = d->acqPrev = nullptr;
}

// The check-delete flag of the volume's row, read in a transaction of its
// own that changes nothing.
int ReadCheckDelete(int32_t volId) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return 0;
  TableHandle* h = nullptr;
  int flag = 0;
  if (tbOpen(txn, kAsVolList, &h) == 0) {
    ColumnVector row[VL_COLUMNS]{};
    row[0] = tbInt32Column(volId);
    unsigned char buffer[kRowBuffer];
    // Each failure leaves the flag at 0, so a row that is absent or cannot be read asks for no
    // deletion check.
    int rc = tbFetch(h, row, buffer, sizeof buffer);
    if (rc == 0) flag = tbIntColumn(row[3], 0);
    else if (rc == TB_NOT_FOUND) TRACE(TR_ASVOL, "volid %d not found in vollist table, rc=%d\n", volId, rc);
    else outMsgf(106, __FILE__, __LINE__, rc, kAsVolList);
  }
  tmAbort(txn);
  return flag;
}

void TraceRemoveFailure(int rc, const asVolDesc* d) {
  TRACE(TR_ASVOL, "RemoveVolRemote failed, rc=%d\n", rc);
  TRACE(TR_ASVOL, "    volId=%d, volName=%s\n", d->volId, d->volName);
  TRACE(TR_ASVOL, "    open=%s, mpHandle=%p, pvrIntendedUse=%d, asAcquireMode=%d\n", d->open ? "True" : "False",
        static_cast<void*>(d->mpHandle), d->use, d->mode);
}

}  // namespace

asSession* AsSessionOf(ssSession* session) {
  return session != nullptr ? static_cast<asSession*>(session->asSession) : nullptr;
}

// The memory is cleared first, so only the defaults other than zero are set below. The new
// descriptor has an empty name, no session and no links; AddVol puts it on the lists.
asVolDesc* AllocVolDesc() {
  auto* d = static_cast<asVolDesc*>(PK_ALLOC(sizeof(asVolDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asVolDesc", static_cast<int>(sizeof(asVolDesc)));
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  // Exactly eight characters are copied, without a terminating null, so this field is not to be
  // handled as a C string.
  std::memcpy(d->eyeCatcher, "AVOLDESC", 8);
  d->use = MPUSE_BITFILE;
  // Mode 1 is the one that the session release traces as Output.
  d->mode = 1;
  d->threadId = pkGetThreadId();
  d->sideSeqNum = -1;
  d->posUncertain = 1;
  d->mountMode = 1;
  return d;
}

// Gives back the memory only. The descriptor must already be off both lists, or they would keep
// pointing at freed storage.
void FreeVolDesc(asVolDesc* descriptor) {
  if (descriptor != nullptr) PK_FREE(descriptor);
}

asVolReq* AllocVolReq() {
  auto* r = static_cast<asVolReq*>(PK_ALLOC(sizeof(asVolReq)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asVolReq", static_cast<int>(sizeof(asVolReq)));
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  r->mode = 1;
  pkCreateCondition(&r->cond);
  return r;
}

// The condition is destroyed while its storage still exists, so no thread may be waiting on it any
// more.
void FreeVolReq(asVolReq* waiter) {
  if (waiter == nullptr) return;
  pkDestroyCondition(&waiter->cond);
  PK_FREE(waiter);
}

// Walks the list without taking the mutex; asRemoveVol and MarkOrCloseForDelete hold it around the
// call so that no entry is unlinked during the walk.
asVolDesc* AsFindVol(int32_t volId) {
  asVars* v = AsAnchor();
  if (v == nullptr) return nullptr;
  for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
    if (d->volId == volId) return d;
  return nullptr;
}

// An empty name matches nothing, on either side: a freshly allocated descriptor has an empty name
// and must not be found by it.
asVolDesc* AsFindVolByName(const char* name) {
  asVars* v = AsAnchor();
  if (v == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
    if (d->volName[0] != '\0' && std::strcmp(d->volName, name) == 0) return d;
  return nullptr;
}

// The return value tells only whether the lookup worked; the answer is in `inUseElsewhere`. It is
// 1 when the row names another holder, and 0 when the row carries our own name or there is no row.
int AsFindVolRemote(tmTxnDesc* transaction, int32_t volId, int* inUseElsewhere) {
  if (inUseElsewhere != nullptr) *inUseElsewhere = 0;
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolList, &h) != 0) return AS_INTERNAL;
  ColumnVector row[VL_COLUMNS]{};
  row[0] = tbInt32Column(volId);
  unsigned char buffer[kRowBuffer];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAsVolList);
    return AS_INTERNAL;
  }
  char holder[AS_VOL_NAME_SIZE];
  tbTextColumn(row[1], holder, sizeof holder);
  if (inUseElsewhere != nullptr) *inUseElsewhere = as::IsOwnName(holder) ? 0 : 1;
  return 0;
}

int AsFindVolByNameRemote(tmTxnDesc* transaction, const char* name, int* inUseElsewhere) {
  if (inUseElsewhere != nullptr) *inUseElsewhere = 0;
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolList, &h) != 0) return AS_INTERNAL;
  // The rows are fetched by volume id elsewhere, so a search by name opens unrestricted bounds and
  // reads row after row until the name matches or the table ends.
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolList);
    return AS_INTERNAL;
  }
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[VL_COLUMNS]{};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kAsVolList);
      return AS_INTERNAL;
    }
    char volName[AS_VOL_NAME_SIZE];
    tbTextColumn(row[2], volName, sizeof volName);
    if (name == nullptr || std::strcmp(volName, name) != 0) continue;
    char holder[AS_VOL_NAME_SIZE];
    tbTextColumn(row[1], holder, sizeof holder);
    if (inUseElsewhere != nullptr) *inUseElsewhere = as::IsOwnName(holder) ? 0 : 1;
    return 0;
  }
}

// The row goes in first, so a failed insert leaves the lists untouched. The transaction stays
// open, and ending it is up to the caller.
int AddVol(tmTxnDesc* transaction, asVolDesc* descriptor) {
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolList, &h) != 0) return AS_INTERNAL;
  char own[80];
  as::OwnName(own);
  ColumnVector row[VL_COLUMNS]{};
  row[0] = tbInt32Column(descriptor->volId);
  row[1] = tbStringColumn(own);
  row[2] = tbStringColumn(descriptor->volName);
  row[3] = tbInt16Column(descriptor->checkDelete);
  int rc = tbInsert(h, row);
  // An existing row for the volume is accepted and left as it is; the descriptor is still linked.
  if (rc != 0 && rc != TB_DUPLICATE) {
    as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolList);
    return AS_INTERNAL;
  }
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  descriptor->acqPrev = nullptr;
  descriptor->acqNext = v->acquiredVols;
  if (v->acquiredVols != nullptr) v->acquiredVols->acqPrev = descriptor;
  v->acquiredVols = descriptor;
  // The result is not passed on: a descriptor without a usable session stays on the process-wide
  // list alone.
  AddVolToSession(descriptor);
  pkReleaseMutex(m);
  return 0;
}

// Changes a row by deleting it and inserting it again with the new values. A null `name` or `flag`
// keeps the old value, and the holder in column 1 is carried over. Both steps run in the caller's
// transaction, so after a failed insert the caller must abort to get the old row back.
int AsUpdateVolList(tmTxnDesc* transaction, int32_t volId, const char* name, const int* flag) {
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolList, &h) != 0) return AS_INTERNAL;
  ColumnVector cols[VL_COLUMNS]{};
  cols[0] = tbInt32Column(volId);
  unsigned char buffer[kRowBuffer];
  // The delete also fills `cols` with the removed row, which is where the values to keep come
  // from.
  int rc = tbDelete(h, cols, buffer, sizeof buffer);
  if (rc != 0) {
    if (rc == TB_LOG_FULL) outMsgf(130);
    else outMsgf(104, __FILE__, __LINE__, rc, kAsVolList);
    return AS_INTERNAL;
  }
  tb::CopiedRow row(VL_COLUMNS);
  cols[0] = tbInt32Column(volId);
  row.Take(cols);
  if (name != nullptr) row.SetText(2, name);
  if (flag != nullptr) row.SetShort(3, *flag);
  rc = tbInsert(h, row.Cols());
  if (rc != 0) {
    as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolList);
    return AS_INTERNAL;
  }
  return 0;
}

// Puts the descriptor at the front of the list of the session it names, so `session` must be set
// before the call. AddVol and the hand-over call it with the mutex held.
int AddVolToSession(asVolDesc* descriptor) {
  asVolDesc** head = SessionList(descriptor, true);
  if (head == nullptr) return AS_INTERNAL;
  descriptor->sessPrev = nullptr;
  descriptor->sessNext = *head;
  if (*head != nullptr) (*head)->sessPrev = descriptor;
  *head = descriptor;
  return 0;
}

// Finds the list through the descriptor's own session, so it must run before `session` is changed
// or cleared.
int RemoveVolFromSession(asVolDesc* descriptor) {
  asVolDesc** head = SessionList(descriptor, false);
  if (head == nullptr) return AS_INTERNAL;
  if (descriptor->sessPrev != nullptr) descriptor->sessPrev->sessNext = descriptor->sessNext;
  else if (*head == descriptor) *head = descriptor->sessNext;
  if (descriptor->sessNext != nullptr) descriptor->sessNext->sessPrev = descriptor->sessPrev;
  descriptor->sessNext = descriptor->sessPrev = nullptr;
  return 0;
}

namespace {

// Unlinks the descriptor (caller holds the mutex, which this releases) and
// gives the row's check-delete flag.
int RemoveVol(asVolDesc* d) {
  asVars* v = AsAnchor();
  UnlinkAcquired(v, d);
  if (d->session != nullptr) RemoveVolFromSession(d);
  // The mutex goes before the table read that follows, so list users do not wait for the table.
  pkReleaseMutex(as::Mutex());
  return ReadCheckDelete(d->volId);
}

}  // namespace

// The ordinary release, with the deletion check. A nonzero `latchHeld` says that the caller
// already has the volume latch and will release it itself.
void AsReleaseVol(asVolDesc* descriptor, int latchHeld) { as::ReleaseVol(descriptor, latchHeld, true); }

void as::ReleaseVol(asVolDesc* descriptor, int latchHeld, bool check) {
  if (descriptor == nullptr) return;
  // This is only reported; the release goes on.
  if (descriptor->open != 0 || descriptor->mpHandle != nullptr) OUT_DIAG("Volume still open on release.~");
  ssVars* s = as::Ss();
  asVars* v = AsAnchor();
  // Without the anchors, or in utility mode, no list or row is touched and only the memory is
  // freed.
  if (s == nullptr || v == nullptr || s->utilityMode != 0) {
    FreeVolDesc(descriptor);
    return;
  }
  if (latchHeld == 0) AsAcquireVolLatch();
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  // With a waiter queued, the descriptor stays on the process-wide list and its row stays in the
  // table; only the owning session changes. No deletion check runs on this path, as the volume is
  // still held.
  if (descriptor->waitHead != nullptr) {
    asVolReq* w = descriptor->waitHead;
    descriptor->waitHead = w->next;
    // Taking the last waiter must clear the tail too, or a later append would follow a request
    // that has left the queue.
    if (descriptor->waitHead == nullptr) descriptor->waitTail = nullptr;
    --descriptor->waiters;
    w->next = nullptr;
    // State of the previous owner must not pass to the next one: the allocation and preempt marks
    // are cleared, and the position counts as uncertain again.
    descriptor->allocated = 0;
    descriptor->preemptAccess = 0;
    descriptor->posUncertain = 1;
    // Must come before the new session is stored, because the unlinking finds the old list through
    // `session`.
    if (descriptor->session != nullptr) RemoveVolFromSession(descriptor);
    descriptor->session = w->session;
    descriptor->mode = w->mode;
    AddVolToSession(descriptor);
    w->result = 0;
    // Result and `done` are set before the signal and under the mutex, so a waiter that wakes and
    // takes the mutex sees a finished hand-over.
    w->done = 1;
    pkSignalCondition(&w->cond);
    TRACE(TR_ASVOL, "Volume %s handed over to a waiting session.\n", descriptor->volName);
    pkReleaseMutex(m);
    if (latchHeld == 0) AsReleaseVolLatch();
    return;
  }
  // Returns with the mutex released. The latch still keeps out other latch holders until the row
  // is dealt with.
  int checkDelete = RemoveVol(descriptor);
  // While the device layer reports the shared volume in use, the row stays, and the flag just read
  // from it decides on the deletion check.
  if (as::Device().isSharedVolInUse(descriptor->classId, descriptor->volName) == 0) {
    int flag = 0;
    int rc = RemoveVolRemote(descriptor->volId, &flag);
    if (rc != 0) TraceRemoveFailure(rc, descriptor);
    else checkDelete = flag;
  }
  // The descriptor is off the lists by now, but its id and name are still needed for the check, so
  // it is freed last.
  if (latchHeld == 0) AsReleaseVolLatch();
  if (check && checkDelete != 0) CheckForDelete(descriptor->volId, descriptor->volName);
  FreeVolDesc(descriptor);
}

void AsReleaseVolByName(const char* name) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr) return;
  AsAcquireVolLatch();
  pkAcquireMutex(m);
  asVolDesc* d = AsFindVolByName(name);
  // Only an entry that nothing uses any more is released: a session that
  // owns the descriptor, a mount or a waiter still holds it, and releasing
  // it would free what they use.
  const bool unused = d != nullptr && d->session == nullptr && d->open == 0 && d->openInProgress == 0 &&
                      d->mpHandle == nullptr && d->waitHead == nullptr;
  if (d != nullptr && !unused)
    TRACE(TR_ASVOL, "Volume %s is still used (session=%p, open=%d, mpHandle=%p): not released.\n", name,
          static_cast<void*>(d->session), static_cast<int>(d->open), static_cast<void*>(d->mpHandle));
  pkReleaseMutex(m);
  // The latch taken above is still held, hence the 1; the release takes the mutex itself, so it
  // had to be given up first.
  if (unused) AsReleaseVol(d, 1);
  AsReleaseVolLatch();
}

// Deletes the row in a transaction of its own and hands back the check-delete flag the row
// carried. The flag is given only once the commit has succeeded; on every failure `checkDelete`
// stays 0.
int RemoveVolRemote(int32_t volId, int* checkDelete) {
  if (checkDelete != nullptr) *checkDelete = 0;
  tmTxnDesc* txn = nullptr;
  int rc = tmBeginNamed(__FILE__, __LINE__, &txn);
  if (rc != 0) {
    TRACE(TR_ASVOL, "tmBegin failed, rc=%d\n", rc);
    return rc == TM_NO_TXN ? AS_NO_MEMORY : AS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (as::Open(txn, kAsVolList, &h) != 0) {
    tmAbort(txn);
    return AS_INTERNAL;
  }
  ColumnVector row[VL_COLUMNS]{};
  row[0] = tbInt32Column(volId);
  unsigned char buffer[kRowBuffer];
  rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc != 0) {
    tmAbort(txn);
    if (rc == TB_LOG_FULL) {
      outMsgf(130);
      return AS_NO_LOG_SPACE;
    }
    outMsgf(104, __FILE__, __LINE__, rc, kAsVolList);
    return AS_INTERNAL;
  }
  int flag = tbIntColumn(row[3], 0);
  char tid[64] = "";
  // The transaction's id is taken before tmEnd, because the messages for a failed end need it when
  // the descriptor can no longer be used.
  tmPrtTid(txn, tid);
  rc = tmEnd(txn);
  if (rc != 0) {
    TRACE(TR_ASVOL, "txn for tbDelete failed, rc=%d\n", rc);
    if (rc == TM_ABORTED) {
      outMsgf(2183, tid);
      return AS_TXN_ABORTED;
    }
    outMsgf(107, __FILE__, __LINE__, tid);
    return AS_INTERNAL;
  }
  if (checkDelete != nullptr) *checkDelete = flag;
  return 0;
}

// Removes the row of a volume that this process holds no descriptor for, going by its name.
void asRemoveVol(const char* volName) {
  if (AsAnchor() == nullptr || volName == nullptr) return;
  AsAcquireVolLatch();
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    AsReleaseVolLatch();
    return;
  }
  int32_t volId = 0, poolId = 0, strategy = 0;
  bool remove = false;
  // The order matters: the name is locked before it is looked up, and the id found is then locked
  // under an intent lock on the root. An id of 0 counts as not found, and the first failing step
  // leaves `remove` false.
  if (AsStoreLockVolName(txn, volName, AS_X) == 0 && AsStoreTestVol(txn, volName, &volId, &poolId, &strategy) == 0 &&
      volId != 0 && AsLockVolRoot(txn, AS_IX) == 0 && AsLockVolId(txn, volId, AS_X) == 0) {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    // A descriptor on the list means that the volume is held here, and its own release will remove
    // the row.
    remove = AsFindVol(volId) == nullptr;
    pkReleaseMutex(m);
  }
  int checkDelete = 0;
  if (remove) {
    int rc = RemoveVolRemote(volId, &checkDelete);
    if (rc != 0) {
      TRACE(TR_ASVOL, "RemoveVolRemote failed, rc=%d\n", rc);
      TRACE(TR_ASVOL, "    volId=%d, volName=%s\n", volId, volName);
    }
  }
  // This transaction served for the lookup and the locks; the row was deleted in RemoveVolRemote's
  // own transaction, so the abort does not bring it back. It must end before CheckForDelete, which
  // asks for an exclusive lock on the same volume in another transaction.
  tmAbort(txn);
  AsReleaseVolLatch();
  if (remove && checkDelete != 0) CheckForDelete(volId, volName);
}

namespace {

// A volume that a session other than `current` holds is marked to be
// checked for deletion when released (AS_VOL_IN_USE); one that `current`
// holds, or none, is closed when `close` (0).
int MarkOrCloseForDelete(int32_t volId, ssSession* current, bool close) {
  MutexHandle* m = as::Mutex();
  if (AsAnchor() == nullptr || m == nullptr) return 0;
  // The latch keeps the holder's release out until the mark is in its row,
  // which is what the release reads.
  AsAcquireVolLatch();
  pkAcquireMutex(m);
  asVolDesc* d = AsFindVol(volId);
  if (d == nullptr) {
    pkReleaseMutex(m);
    AsReleaseVolLatch();
    return 0;
  }
  // With `current` null, as AsMarkHeldVolForDelete passes it, each session that holds the volume
  // counts as another one.
  if (d->session != nullptr && d->session != current) {
    d->checkDelete = 1;
    char volName[AS_VOL_NAME_SIZE];
    // The name is copied under the mutex, since it is used after the mutex has been released.
    std::snprintf(volName, sizeof volName, "%s", d->volName);
    pkReleaseMutex(m);
    TRACE(TR_ASVOL, "Volume %s(%d) is in use by another session; it is checked for deletion when released.\n",
          volName, volId);
    tmTxnDesc* txn = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &txn) == 0) {
      const int flag = 1;
      // The result is AS_VOL_IN_USE even when the row could not be updated; the abort then undoes
      // a delete whose insert failed.
      if (AsUpdateVolList(txn, volId, volName, &flag) == 0) as::EndOwnTxn(__FILE__, __LINE__, txn);
      else tmAbort(txn);
    }
    AsReleaseVolLatch();
    return AS_VOL_IN_USE;
  }
  pkReleaseMutex(m);
  AsReleaseVolLatch();
  // The volume is closed but not released, so its descriptor stays on the lists.
  if (close) AsCloseVol(d);
  return 0;
}

}  // namespace

int AsCloseVolForDelete(int32_t volId, ssSession* current) { return MarkOrCloseForDelete(volId, current, true); }

int AsMarkHeldVolForDelete(int32_t volId) { return MarkOrCloseForDelete(volId, nullptr, false); }

// Starts the return of an emptied scratch volume by making it READONLY and scheduling its
// deletion. A volume that still has occupancy, is not scratch, is offsite or cannot be read is
// left alone.
void CheckForDelete(int32_t volId, const char* volName) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return;
  TableHandle* h = nullptr;
  as::StatusRow s;
  if (as::Open(txn, kAsVolStatus, &h) != 0 || s.Read(h, volId, false) != 0 || s.U64(ST_PHYSOCC) != 0 ||
      s.Int(ST_SCRATCH) == 0 || s.Int(ST_ACCESS) == VOL_OFFSITE) {
    tmAbort(txn);
    return;
  }
  // A volume pending under its pool's reuse delay keeps its data for the
  // delay (a database restored to an earlier point may still name it): the
  // check of pending volumes returns it once the delay has passed.
  int32_t reuseDelay = 0;
  if (s.Int(ST_FULLSTATE) == -1 && as::PoolReuseDelayLocked(s.Int(ST_POOLID), &reuseDelay) && reuseDelay > 0) {
    TRACE(TR_ASVOL, "Emptied scratch volume %s stays pending for its pool's reuse delay.\n", volName);
    tmAbort(txn);
    return;
  }
  // The first read only decides whether there is anything to do; the locks are taken before the
  // row is changed. A conflict ends the check without a retry here.
  if (AsLockVolRoot(txn, AS_IX) != 0 || AsLockVolId(txn, volId, AS_X) != 0) {
    OUT_DIAG("Lock conflict on volume %s.~", volName);
    tmAbort(txn);
    return;
  }
  // This read takes the row out, so that the changed copy can be inserted in its place within the
  // same transaction.
  int rc = s.Read(h, volId, true);
  if (rc != 0) {
    as::ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus);
    tmAbort(txn);
    return;
  }
  s.row.SetShort(ST_ACCESS, VOL_READONLY);
  rc = s.Insert(h);
  if (rc != 0) {
    as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);
    tmAbort(txn);
    return;
  }
  // The deletion is scheduled only after the READONLY state is committed; if the commit fails,
  // nothing is scheduled.
  if (as::EndOwnTxn(__FILE__, __LINE__, txn) != 0) return;
  TRACE(TR_ASVOL, "Emptied scratch volume %s is now READONLY and waits for its return.\n", volName);
  AsScheduleDeleteScratch(volName);
}
