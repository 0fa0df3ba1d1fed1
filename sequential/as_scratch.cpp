// Return of scratch volumes: the return of one volume inside a transaction
// (with the orphan check against the bitfile store's segments), the thread
// that returns the volumes other components name, and the error list that
// keeps a volume with too many errors out of the scratch supply. See
// sequential/README.md ("Scratch volumes").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

constexpr int kRowBuffer = 8192;
// The thread waits this long before its first pass, so names scheduled close together are taken as
// one list.
constexpr int kFirstWaitMs = 5 * 1000;
constexpr int kInUseWaitMs = 30 * 1000;
constexpr int kPassWaitMs = 60 * 1000;
// Three attempts with a 30-second wait between them, so a volume in use holds up the thread for
// about a minute before it is given up.
constexpr int kAttempts = 3;

// Without server options the limit is 0, which turns off both the noting and the checking of
// volume errors.
int ErrorLimit() {
  const ServerOptions* o = optServerOptions();
  return o != nullptr ? o->scratchVolError : 0;
}

// The names of a list (a block of pointers ended by a null one; each name a
// block of its own).
int Count(char** list) {
  int n = 0;
  while (list != nullptr && list[n] != nullptr) ++n;
  return n;
}

bool AddName(char*** list, const char* name) {
  int n = Count(*list);
  // Room for the old names, the new one and the closing null: with two names already there, four
  // pointers.
  auto** grown = static_cast<char**>(PK_ALLOC(sizeof(char*) * static_cast<size_t>(n + 2)));
  if (grown == nullptr) return false;
  size_t length = std::strlen(name);
  auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
  // Nothing in the old list has been touched yet, so after a failure the caller still has it
  // whole.
  if (copy == nullptr) {
    PK_FREE(grown);
    return false;
  }
  std::memcpy(copy, name, length + 1);
  for (int i = 0; i < n; ++i) grown[i] = (*list)[i];
  grown[n] = copy;
  grown[n + 1] = nullptr;
  // Only the old block of pointers is freed; the names themselves now belong to the new block.
  if (*list != nullptr) PK_FREE(*list);
  *list = grown;
  return true;
}

// Frees the names and then the block that holds them; a null list is accepted.
void FreeNames(char** list) {
  if (list == nullptr) return;
  for (int i = 0; list[i] != nullptr; ++i) PK_FREE(list[i]);
  PK_FREE(list);
}

// Waits `ms` on the program's clock (mutex held); true when the component
// is being stopped.
bool Sleep(asVars* v, MutexHandle* m, int ms) {
  // The deadline is fixed once and the rest is worked out on every turn. A broadcast on
  // threadsDone meant for someone else therefore neither ends the wait early nor prolongs it.
  int64_t deadline = pkMonotonicMs() + ms;
  while (v->agentHalt == 0) {
    int64_t left = deadline - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&v->threadsDone, m, left);
  }
  return v->agentHalt != 0;
}

// Must be called with the mutex held. Clearing the flag lets AsScheduleDeleteScratch start a new
// thread, and the broadcast wakes whoever waits for this one to end.
void ThreadEnds(asVars* v) {
  v->scratchDelActive = 0;
  pkBroadcastCondition(&v->threadsDone);
}

// Returns one name: false when the thread must end (a transaction failed).
bool ReturnOne(const char* name) {
  TRACE(TR_ASVOL, "Scratch deletion thread deleting volume %s\n", name);
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return false;
  }
  int32_t volId = 0;
  int rc = 0;
  // Only AS_VOL_IN_USE is tried again; any other result leaves the loop at once.
  for (int attempt = 1;; ++attempt) {
    rc = DeleteScratch(txn, name, &volId);
    if (rc != AS_VOL_IN_USE) break;
    if (attempt == kAttempts) {
      outMsgf(1343, name);
      break;
    }
    // The transaction is ended before the wait so that its locks are not held for 30 seconds, and
    // a new one is begun for the next attempt. That is also why nothing is aborted when the wait
    // ends in a halt.
    tmAbort(txn);
    pkAcquireMutex(m);
    bool halting = Sleep(v, m, kInUseWaitMs);
    pkReleaseMutex(m);
    if (halting) return false;
    if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
      OUT_DIAG("Error beginning transaction.~");
      return false;
    }
  }
  // This name is given up, including after the last attempt, but the thread carries on with the
  // others.
  if (rc != 0) {
    tmAbort(txn);
    return true;
  }
  // AsEndDeleteVol must learn how the transaction ended: 1 after a failed commit, 0 after a good
  // one. It is therefore called only after the end.
  if (as::EndOwnTxn(__FILE__, __LINE__, txn) != 0) {
    AsEndDeleteVol(volId, 1);
    return false;
  }
  AsEndDeleteVol(volId, 0);
  return true;
}

}  // namespace

void AsScheduleDeleteScratch(const char* volName) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr || volName == nullptr) return;
  // Done before the mutex is taken, since the check runs a transaction of its own and takes the
  // error list's mutex.
  if (asCheckVolError(volName, 0) == 1) {
    TRACE(TR_ASVOL, "Vol [%s] tested positive for volume errors.\n", volName);
    return;
  }
  pkAcquireMutex(m);
  if (!AddName(&v->scratchDelList, volName)) {
    pkReleaseMutex(m);
    outMsgf(132, __FILE__, __LINE__, "scratchDelList", static_cast<int>(std::strlen(volName) + 1));
    return;
  }
  // At most one thread runs at a time. If it is already active, it finds the new name when it next
  // looks at the list.
  if (v->scratchDelList != nullptr && v->scratchDelActive == 0 && v->agentHalt == 0) {
    int thread = 0;
    // Set before the thread starts and under the mutex, so another caller cannot start a second
    // one. If the start fails, the flag is taken back and the name stays listed for a thread
    // started by a later call.
    v->scratchDelActive = 1;
    if (pkBeginNamedThread(AsScratchDeleteThread, nullptr, nullptr, &thread, "AsScratchDeleteThread") != 0) {
      v->scratchDelActive = 0;
      outMsgf(1343, volName);
    } else {
      pkDetachThread(thread);
    }
  }
  pkReleaseMutex(m);
}

int AsScratchDeleteThread(void*) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr) return 0;
  TRACE(TR_ASVOL, "Scratch deletion thread started\n");
  pkAcquireMutex(m);
  if (Sleep(v, m, kFirstWaitMs)) {
    ThreadEnds(v);
    pkReleaseMutex(m);
    return 0;
  }
  // The thread takes the whole list and leaves an empty one behind, so other components can add
  // names while it works without the mutex.
  char** taken = v->scratchDelList;
  v->scratchDelList = nullptr;
  while (taken != nullptr) {
    // ReturnOne and DeleteScratch acquire this mutex themselves, so it must not be held during the
    // pass.
    pkReleaseMutex(m);
    bool goOn = true;
    for (int i = 0; goOn && taken[i] != nullptr; ++i) goOn = ReturnOne(taken[i]);
    FreeNames(taken);
    pkAcquireMutex(m);
    if (!goOn) {
      ThreadEnds(v);
      pkReleaseMutex(m);
      return 0;
    }
    TRACE(TR_ASVOL, "Scratch deletion thread sleeping\n");
    if (Sleep(v, m, kPassWaitMs)) {
      ThreadEnds(v);
      pkReleaseMutex(m);
      return 0;
    }
    // The mutex stays held from this look at the list until the flag is cleared in ThreadEnds. A
    // name added later therefore finds scratchDelActive at 0 and starts a new thread, so none is
    // stranded between the two.
    taken = v->scratchDelList;
    v->scratchDelList = nullptr;
    TRACE(TR_ASVOL, "Scratch deletion thread awakened: %s volumes remain to be deleted\n",
          taken != nullptr ? "MORE" : "NO");
  }
  TRACE(TR_ASVOL, "Scratch deletion thread terminating\n");
  ThreadEnds(v);
  pkReleaseMutex(m);
  return 0;
}

// Works wholly inside the caller's transaction. After any nonzero result the caller must abort,
// since rows may already be deleted; after 0 it must commit and then call AsEndDeleteVol. volId is
// filled as soon as the volume is found, so it can be nonzero after a failure.
int DeleteScratch(tmTxnDesc* transaction, const char* volName, int32_t* volId) {
  if (volId != nullptr) *volId = 0;
  if (AsStoreLockVolName(transaction, volName, AS_X) != 0) {
    TRACE(TR_ASVOL, "Can't lock volname: %s\n", volName);
    // A name lock that is refused counts as "in use", which ReturnOne tries again; a refused
    // volume lock further down gives AS_LOCK_REFUSED, which it does not.
    return AS_VOL_IN_USE;
  }
  int32_t id = 0, poolId = 0, strategy = 0;
  if (AsStoreTestVol(transaction, volName, &id, &poolId, &strategy) != 0 || id == 0) return AS_VOL_NOT_FOUND;
  if (volId != nullptr) *volId = id;
  char className[AS_CLASS_NAME_SIZE] = "";
  MutexHandle* m = as::Mutex();
  if (!as::PoolClassNameLocked(poolId, className)) {
    OUT_DIAG("Error locating pool id %d.~", poolId);
    return AS_INTERNAL;
  }
  if (AsLockVolRoot(transaction, AS_IX) != 0 || AsLockVolId(transaction, id, AS_X) != 0) {
    TRACE(TR_ASVOL, "Can't lock volId: %d\n", id);
    return AS_LOCK_REFUSED;
  }
  pkAcquireMutex(m);
  // The descriptors belong to shared lists, so under the mutex they are only reduced to yes or no
  // and no pointer is kept.
  bool acquired = AsFindVol(id) != nullptr;
  bool leased = AsStoreFindLeasedVol(id) != nullptr;
  pkReleaseMutex(m);
  if (acquired) {
    TRACE(TR_ASVOL, "Volid %d in use:\n", id);
    return AS_VOL_IN_USE;
  }
  if (leased) {
    TRACE(TR_ASVOL, "Volid %d leased\n", id);
    return AS_VOL_IN_USE;
  }
  int elsewhere = 0;
  // If the lookup itself fails, the volume is treated as in use elsewhere, the cautious reading.
  if (AsFindVolRemote(transaction, id, &elsewhere) != 0 || elsewhere != 0) return AS_VOL_IN_USE;

  // Orphan check: AS.Segments rows that the bitfile store does not hold go.
  TableHandle* segs = nullptr;
  TableHandle* af = nullptr;
  if (as::Open(transaction, kAsSegments, &segs) != 0) return AS_INTERNAL;
  ColumnVector low[1] = {tbInt32Column(id)};
  ColumnVector high[1] = {tbInt32Column(id)};
  if (tbSearchBounds(segs, low, 1, 0, high, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsSegments);
    return AS_INTERNAL;
  }
  // The keys are collected first, so the scan is finished before rows are deleted through the same
  // table handle.
  std::vector<std::pair<int32_t, int32_t>> rows;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[SEG_COLUMNS]{};
    int rc = tbFetchNext(segs, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAsSegments);
      return AS_INTERNAL;
    }
    rows.push_back({tbIntColumn(row[1], 0), tbIntColumn(row[2], 0)});
  }
  if (!rows.empty()) {
    TRACE(TR_ASVOL, "Found segment reference for Volume: %s Vol ID: %d\n", volName, id);
    if (as::Open(transaction, kAfVolSegs, &af) != 0) return AS_INTERNAL;
  }
  // If the first of two rows is an orphan and the second is still held by the bitfile store, the
  // first is deleted and then the call fails; the caller's abort brings it back.
  for (auto [start, offset] : rows) {
    ColumnVector key[7]{};
    key[0] = tbInt32Column(id);
    key[1] = tbInt32Column(start);
    key[2] = tbInt32Column(offset);
    int rc = tbFetch(af, key, buffer, sizeof buffer);
    if (rc == 0) {
      OUT_DIAG("Error while deleting volume %s.  Volume cannot be returned to SCRATCH.  It still has AF & AS "
               "Segment references. VolId=%d\n",
               volName, id);
      return AS_INTERNAL;
    }
    // Only a clear "not found" allows the delete; any other error could hide a live reference.
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kAsSegments);
      return AS_INTERNAL;
    }
    TRACE(TR_ASVOL, "Deleting AS segment reference. VolId: %d\n", id);
    ColumnVector seg[SEG_COLUMNS]{};
    seg[0] = tbInt32Column(id);
    seg[1] = tbInt32Column(start);
    seg[2] = tbInt32Column(offset);
    rc = tbDelete(segs, seg, buffer, sizeof buffer);
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, kAsSegments);
      return AS_INTERNAL;
    }
  }

  asDelVol* d = nullptr;
  // On success d belongs to this function: each error path below frees it until PushDeleted takes
  // it over.
  int rc = DeleteVolId(transaction, id, &d);
  switch (rc) {
    case 0: break;
    case AS_VOL_HAS_DATA: case AS_VOL_OFFSITE: case AS_VOL_DELETED: case AS_DELETE_REFUSED:
    case AS_LOCK_REFUSED: case AS_NO_MEMORY: case AS_NO_LOG_SPACE: case AS_NO_DB_SPACE: case AS_INTERNAL:
      return rc;
    default: OUT_DIAG("Unknown result code (%d) from DeleteVolId.~", rc); return AS_INTERNAL;
  }
  // Only a volume marked as scratch may go back this way. The deletion already made by DeleteVolId
  // is undone by the caller's abort.
  if (d->scratch == 0) {
    PK_FREE(d);
    return AS_INTERNAL;
  }
  if (AsStoreRemoveVolume(transaction, volName, id, poolId) != 0) {
    PK_FREE(d);
    return AS_INTERNAL;
  }
  PackedDate today{};
  LocalDate(&today);
  rc = AsRoadAddDeletedStgVol(transaction, volName, className, today);
  int mapped = as::MapHistory(rc, "icAddDeletedStgVol");
  if (mapped != 0) {
    PK_FREE(d);
    return mapped;
  }
  AsRoadRefreshHistoryFiles();
  as::PushDeleted(d);
  return 0;
}

void asNoteVolError(asVolDesc* volDesc, int error) {
  if (volDesc == nullptr) {
    TRACE(TR_ASVOL, "NULL vol descriptor received\n");
    return;
  }
  int limit = ErrorLimit();
  asVars* v = AsAnchor();
  if (limit == 0 || v == nullptr) return;
  TRACE(TR_ASVOL, "Noting volume name: %s id: %d for error: %d.  Max errors allowed: %d\n", volDesc->volName,
        volDesc->volId, error, limit);
  // The error list has a mutex of its own, separate from the one that guards the scratch deletion
  // list.
  pkAcquireMutex(&v->errListMutex);
  asVolErrList* e = v->scratchErrList;
  while (e != nullptr && e->volId != volDesc->volId) e = e->next;
  // Entries are matched by volume id, and a known volume only has its count raised, so the list
  // holds one entry per id.
  if (e != nullptr) {
    ++e->errors;
  } else {
    e = static_cast<asVolErrList*>(PK_ALLOC(sizeof(asVolErrList)));
    if (e == nullptr) {
      pkReleaseMutex(&v->errListMutex);
      outMsgf(132, __FILE__, __LINE__, "asVolErrList", static_cast<int>(sizeof(asVolErrList)));
      return;
    }
    std::memset(e, 0, sizeof *e);
    std::snprintf(e->volName, sizeof e->volName, "%s", volDesc->volName);
    e->volId = volDesc->volId;
    e->errors = 1;
    // New entries go to the end. For the first one, prev stays null from the memset, and
    // asCheckVolError recognises the head by that.
    asVolErrList* tail = v->scratchErrList;
    while (tail != nullptr && tail->next != nullptr) tail = tail->next;
    if (tail == nullptr) {
      v->scratchErrList = e;
    } else {
      tail->next = e;
      e->prev = tail;
    }
  }
  pkReleaseMutex(&v->errListMutex);
}

// Returns 1 only for a volume whose noted errors have reached the limit. A limit of 0, a failed
// transaction and an unknown volume all give 0, so doubt does not keep a volume back.
int asCheckVolError(const char* volName, int32_t volId) {
  int limit = ErrorLimit();
  asVars* v = AsAnchor();
  TRACE(TR_ASVOL, "Checking volume name: %s id: %d for errors.  Max errors allowed: %d\n",
        volName != nullptr ? volName : "", volId, limit);
  if (limit == 0 || v == nullptr) return 0;
  int32_t id = volId;
  // A name that is not empty takes precedence over volId, which is why AsScheduleDeleteScratch can
  // pass 0. The transaction serves only the lookup and is aborted straight after it.
  if (volName != nullptr && volName[0] != '\0') {
    tmTxnDesc* txn = nullptr;
    int rc = tmBeginNamed(__FILE__, __LINE__, &txn);
    if (rc != 0) {
      TRACE(TR_ASVOL, "Failed to start transaction. %d\n", rc);
      return 0;
    }
    int32_t poolId = 0, strategy = 0;
    id = 0;
    rc = AsStoreTestVol(txn, volName, &id, &poolId, &strategy);
    tmAbort(txn);
    if (rc != 0 || id == 0) {
      TRACE(TR_ASVOL, "Failed to get volId. %d\n", rc);
      return 0;
    }
  }
  pkAcquireMutex(&v->errListMutex);
  for (asVolErrList* e = v->scratchErrList; e != nullptr; e = e->next) {
    if (e->volId != id) continue;
    // With a limit of 3, counts of 1 and 2 give 0 and the entry stays; at 3 the answer is 1 and
    // the entry is removed, so counting starts afresh with the next error noted.
    if (e->errors >= limit) {
      TRACE(TR_ASVOL, "Found volume, too many errors: %d\n", e->errors);
      // Both neighbours, or the list head, must be relinked before the mutex is released; only
      // then is the entry out of reach of others and can be freed outside it.
      if (e->prev != nullptr) e->prev->next = e->next;
      else v->scratchErrList = e->next;
      if (e->next != nullptr) e->next->prev = e->prev;
      pkReleaseMutex(&v->errListMutex);
      PK_FREE(e);
      return 1;
    }
    TRACE(TR_ASVOL, "Found volume, not too many errors: %d\n", e->errors);
    pkReleaseMutex(&v->errListMutex);
    return 0;
  }
  TRACE(TR_ASVOL, "Did not find volume\n");
  pkReleaseMutex(&v->errListMutex);
  return 0;
}
