// The copy control of the storage-pool copy processes: the list of running
// operations under the bitfile anchor's mutex, the entry points of the
// storage-pool backup and of the storage-pool and volume restores with
// their conflicts, the ends of workers and queue threads with the final
// report and the summary row, the per-bitfile tests, the copy-control
// display and the dispatchers to the stores (bitfile/README.md,
// "Storage-pool processes").
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/bf_copyctl_int.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

// A bfCopyCtl carries one operation from its begin call to the end of its last thread. The begin
// functions allocate it, link it under the anchor's mutex unless a running operation conflicts,
// and gather volumes or hand over to a store. Process calls move a count from pending to active
// and the end functions lower it; the operation is over once the queue thread is gone and both
// counts are zero. The thread that brings this about reports, unlinks and frees the control, so
// callers must not touch it after their own end call. The per-bitfile tests share a thread-local
// alias list.
constexpr int32_t kDestroyed = 4;

// The size comes from the array itself, so the target must be a real array and not a pointer. Text
// that is too long is cut and still terminated, and null becomes the empty string.
template <size_t N>
void CopyText(char (&target)[N], const char* text) {
  std::snprintf(target, N, "%s", text != nullptr ? text : "");
}

// The temporary string lives until the end of the full expression, so its c_str() may be passed
// straight to a report call but must not be kept in a pointer.
std::string Text64(uint64_t v) { return std::to_string(v); }

// The anchor keeps the head as an untyped pointer. Read or change it only with BfCopyMutex held,
// since operations link and unlink from different threads.
bfCopyCtl* ListHead() { return static_cast<bfCopyCtl*>(BfAnchor()->copyCtlList); }
void SetListHead(bfCopyCtl* c) { BfAnchor()->copyCtlList = c; }

// The volume query of the pools `pattern` names, opened in the copy
// control's transaction: 0; otherwise the query and the copy control are
// freed and the answer is 82, or 87 after the diagnostic.
int OpenVolumeQuery(bfCopyCtl* c, VolumeQuery* q, const char* pattern) {
  // The query keeps the pattern's pointer. The callers pass a pool name stored in the copy
  // control, so the query must be closed before the control is freed.
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->poolPattern = pattern;
  int rc = ssOpenQueryVolume(c->seekTxnId, q);
  if (rc == 0) return 0;
  // Both blocks are gone when this function fails. The callers therefore return its result at
  // once; another free of either block would be a double free.
  PK_FREE(q);
  BfFreeCopyControl(c);
  if (rc == SS_LOCK_REFUSED) return BF_LOCK_REFUSED;
  OUT_DIAG("Error opening volume query.~");
  return BF_INTERNAL;
}

// A new copy control of `kind`, its transaction begun: null after the
// report (83 for the caller).
bfCopyCtl* AllocCopyCtl(int32_t kind, int32_t strategy, int32_t preview, int32_t processes, const char* command,
                        OutputStream* stream, bfCopyWait* wait) {
  auto* c = static_cast<bfCopyCtl*>(PK_ALLOC(sizeof(bfCopyCtl)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfCopyCtl", static_cast<int>(sizeof(bfCopyCtl)));
    return nullptr;
  }
  // Zeroing gives the later steps their starting state: not linked, no transaction, no counts, no
  // clusters or nodes. BfFreeCopyControl relies on those nulls to know what there is to release.
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  std::memcpy(c->eyeCatcher, "BFCOPYCT", 8);
  c->operation = kind;
  c->strategy = strategy;
  c->preview = preview;
  c->procPending = processes;
  c->stream = stream;
  c->waiter = wait;
  // The thread that begins the operation is recorded, not its workers. bfCopyCtlReportContext
  // selects operations by this id.
  c->ownerThread = pkGetThreadId();
  CopyText(c->command, command);
  LocalDate(&c->startDate);
  pkGetTime(&c->startClock);
  // On failure the lists have already been destroyed by the called function, so only the block
  // itself remains to be freed.
  if (!BfInitCopyCtlVolLists(c)) {
    PK_FREE(c);
    outMsgf(132, __FILE__, __LINE__, "bfVolElement", static_cast<int>(sizeof(bfVolElement)));
    return nullptr;
  }
  if (tmBegin(&c->seekTxnId) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    BfDestroyCopyCtlVolLists(c);
    PK_FREE(c);
    return nullptr;
  }
  // The condition is created last, so the failure paths above have none to destroy.
  // BfFreeCopyControl does destroy it, which is why a half-built control is released by hand here
  // and not through that function.
  pkCreateCondition(&c->queueCond);
  return c;
}

// Links `c` at the head of the list unless `conflict` finds a running
// operation it may not run beside: 0, or the conflict's result.
template <typename Conflict>
int LinkUnlessConflict(bfCopyCtl* c, Conflict conflict) {
  // The search and the linking happen under one hold of the mutex. If it were released between
  // them, two equal commands could both find no conflict and both start. The mutex also keeps the
  // operations that `conflict` looks at from being unlinked and freed meanwhile.
  pkAcquireMutex(BfCopyMutex());
  for (bfCopyCtl* o = ListHead(); o != nullptr; o = o->next) {
    int rc = conflict(o);
    if (rc != 0) {
      pkReleaseMutex(BfCopyMutex());
      return rc;
    }
  }
  // A new operation goes to the front, and the old head, if there is one, gets its back link
  // before the head is replaced.
  c->next = ListHead();
  if (c->next != nullptr) c->next->prev = c;
  c->prev = nullptr;
  SetListHead(c);
  c->linked = 1;
  pkReleaseMutex(BfCopyMutex());
  return 0;
}

// The last worker's report and the end of an operation, decided under the
// mutex and acted on after it.
struct EndDecision {
  // `last` marks the end of the final worker and `over` the end of the whole operation. They may
  // fall in different calls: with one active worker, none pending and the queue thread running,
  // the worker's end gives last without over, and the queue thread's later end gives over without
  // last.
  bool last = false;
  bool over = false;
};

// The caller must hold the mutex, because the decision rests on three fields that other threads
// change. A workerFlag of 1 ends a worker; another value ends the queue thread.
EndDecision DecideEnd(bfCopyCtl* c, int workerFlag) {
  EndDecision d;
  if (workerFlag == 1) {
    if (c->procActive > 0) --c->procActive;
    // With no process ever marked as started, the last pending one can end without giving a final
    // report.
    d.last = c->procStarted != 0 && c->procActive == 0 && c->procPending == 0;
  } else {
    c->queueThread = 0;
    // Wakes threads waiting on the queue condition so that they can see that the queue thread is
    // gone.
    pkBroadcastCondition(&c->queueCond);
  }
  // While a process is still pending the operation is not over, even with no thread running. That
  // process must either start or be given up through bfNotifyLastCopyProc, otherwise the control
  // is never freed.
  d.over = c->queueThread == 0 && c->procActive == 0 && c->procPending == 0;
  return d;
}

// Takes out and reports every volume of `list`, lowest volume id first,
// with `message`; the caller holds the mutex.
void ReportVolumes(bfCopyCtl* c, bfVolList* list, int message, bool remove) {
  // The lowest 32-bit value, written as a subtraction because 2147483648 does not fit an int. Each
  // search asks for an id greater than the last one reported, so the loop advances whether or not
  // the elements are removed.
  int32_t last = -2147483647 - 1;
  for (;;) {
    bfVolElement* e = bfFindElement(last, list, bfFindGreater);
    if (e == nullptr) break;
    last = e->volId;
    outRptf(c->stream, message, e->volName);
    if (remove) {
      bfVolListRemove(e, list);
      PK_FREE(e);
    }
  }
}

// Takes `c` off the list of running operations; the caller holds the mutex.
void UnlinkCopyControl(bfCopyCtl* c) {
  // Makes a second call harmless: the end functions unlink first and BfFreeCopyControl does so
  // again. It also protects the list from a control refused for a conflict. That one has null
  // links, so without this test the head would be set to null and the running operations would be
  // lost from the list.
  if (c->linked == 0) return;
  if (c->prev != nullptr) c->prev->next = c->next;
  else SetListHead(c->next);
  if (c->next != nullptr) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
  c->linked = 0;
}

void LogSummary(bfCopyCtl* c) {
  ActivitySummary s{};
  s.startTime = c->startDate;
  LocalDate(&s.endTime);
  s.number = c->procNum;
  s.activity = "STGPOOL BACKUP";
  // Room for two names of BF_COPY_NAME_SIZE, the four characters of the arrow and the terminator.
  char entity[2 * BF_COPY_NAME_SIZE + 8];
  std::snprintf(entity, sizeof entity, "%s -> %s", c->sourcePool, c->targetPool);
  s.entity = entity;
  // An operation without a schedule passes null here and not an empty name.
  s.scheduleName = c->schedName[0] != '\0' ? c->schedName : nullptr;
  s.examined = Make64(static_cast<uint32_t>(c->totCopyFiles));
  s.affected = Make64(static_cast<uint32_t>(c->totCopyFiles));
  s.failed = Make64(static_cast<uint32_t>(c->totAbortTxns));
  s.bytes = HiLo64{static_cast<uint32_t>(c->totCopyBytes), static_cast<uint32_t>(c->totCopyBytes >> 32)};
  // Integer division drops the remainder: 2999 becomes 2.
  s.mediaWait = c->totWaitTime / 1000;
  s.processes = c->totNumProcs;
  // One failed process is enough to record the operation as unsuccessful.
  s.successful = c->procFailed != 0 ? 0 : 1;
  admup::admLogSummary(s);
}

}  // namespace

MutexHandle* BfCopyMutex() { return &BfAnchor()->mutex; }

// If one list fails, the whole set is destroyed, including lists not yet reached. The control must
// therefore be zeroed before this call, as AllocCopyCtl does.
bool BfInitCopyCtlVolLists(bfCopyCtl* c) {
  bfVolList* lists[] = {&c->checkVols, &c->processVols, &c->previewVols,
                        &c->unrestVols, &c->inaccessVols, &c->damagedBfVols};
  for (bfVolList* l : lists) {
    if (bfVolListInit(l) != 0) {
      BfDestroyCopyCtlVolLists(c);
      return false;
    }
  }
  return true;
}

void BfDestroyCopyCtlVolLists(bfCopyCtl* c) {
  bfVolList* lists[] = {&c->checkVols, &c->processVols, &c->previewVols,
                        &c->unrestVols, &c->inaccessVols, &c->damagedBfVols};
  for (bfVolList* d : lists) bfDestroyVolList(d);
}

// Ends the transaction used for scanning volumes and begins a fresh one for what follows. Queries
// opened in the old transaction must be closed before the call.
int BfRestartSeekTxn(bfCopyCtl* c) {
  tmAbort(c->seekTxnId);
  c->seekTxnId = nullptr;
  if (tmBegin(&c->seekTxnId) != 0) {
    // Null tells BfFreeCopyControl that there is no transaction left to abort.
    c->seekTxnId = nullptr;
    OUT_DIAG("Error beginning transaction.~");
    return BF_NO_MEMORY;
  }
  return 0;
}

int BfAddCheckVolume(bfCopyCtl* c, int32_t volId, const char* volName, int32_t poolId) {
  // The element is allocated before the mutex is taken, which keeps the hold short. Once added, it
  // belongs to the list and is freed with it.
  bfVolElement* e = BfNewVolElement(volId, volName, poolId, AF_STRATEGY, 0, 0);
  if (e == nullptr) return BF_NO_MEMORY;
  pkAcquireMutex(BfCopyMutex());
  bfVolListAdd(e, &c->checkVols);
  pkReleaseMutex(BfCopyMutex());
  return 0;
}

// ---------------------------------------------------------------------------
// Completion waiter
// ---------------------------------------------------------------------------

void bfInitCopyWait(bfCopyWait* w) {
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  pkCreateMutex(&w->mutex);
  pkCreateCondition(&w->condition);
}

int bfWaitCopyDone(bfCopyWait* w) {
  // The done flag is tested in a loop, because a wait can return without the operation having
  // ended. An end that came before this call is not missed either, since the flag stays set.
  pkAcquireMutex(&w->mutex);
  while (w->done == 0) pkWaitCondition(&w->condition, &w->mutex);
  int failed = w->failed;
  pkReleaseMutex(&w->mutex);
  return failed;
}

// Call this only after bfWaitCopyDone has returned. Until then BfFreeCopyControl may still lock
// this mutex and signal this condition.
void bfDestroyCopyWait(bfCopyWait* w) {
  pkDestroyCondition(&w->condition);
  pkDestroyMutex(&w->mutex);
}

// The new element belongs to the caller until it is put in a list. A null name is stored as empty
// and a long one is cut to the field.
bfVolElement* BfNewVolElement(int32_t volId, const char* name, int32_t poolId, int32_t strategy, int32_t start,
                              int32_t offset) {
  auto* e = static_cast<bfVolElement*>(PK_ALLOC(sizeof(bfVolElement)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfVolElement", static_cast<int>(sizeof(bfVolElement)));
    return nullptr;
  }
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->volId = volId;
  e->poolId = poolId;
  e->strategy = strategy;
  e->start = start;
  e->offset = offset;
  std::snprintf(e->volName, sizeof e->volName, "%s", name != nullptr ? name : "");
  return e;
}

// ---------------------------------------------------------------------------
// Storage-pool backup
// ---------------------------------------------------------------------------

int bfBeginStgPoolBackup(int32_t strategy, int32_t sourcePoolId, int32_t targetPoolId, const char* sourcePool,
                         const char* targetPool, int32_t preview, int32_t processes, const char* command,
                         OutputStream* stream, const char* schedName, bfCopyCtl** control, bfCopyWait* wait) {
  *control = nullptr;
  bfCopyCtl* c = AllocCopyCtl(BF_COPY_KIND_BACKUP, strategy, preview, processes, command, stream, wait);
  if (c == nullptr) return BF_NO_MEMORY;
  c->sourcePoolId = sourcePoolId;
  c->targetPoolId = targetPoolId;
  CopyText(c->sourcePool, sourcePool);
  CopyText(c->targetPool, targetPool);
  if (schedName != nullptr && schedName[0] != '\0') CopyText(c->schedName, schedName);
  // Only a backup between the same two pools conflicts. A backup from the same source into another
  // target may run beside this one.
  int rc = LinkUnlessConflict(c, [&](bfCopyCtl* o) {
    return CopyKind(o) == BF_COPY_KIND_BACKUP && o->sourcePoolId == sourcePoolId && o->targetPoolId == targetPoolId
               ? BF_COPY_BACKUP_RUNNING
               : 0;
  });
  if (rc != 0) {
    BfFreeCopyControl(c);
    return rc;
  }
  *control = c;
  if (strategy == BF_STRATEGY_DISK) {
    // The control is already linked when the store takes over, so other threads can find it. A
    // store that fails must leave it allocated, because it is freed below.
    rc = DfBeginStgPoolBackup(c);
  } else if (strategy == BF_STRATEGY_SEQUENTIAL) {
    rc = AfBeginStgPoolBackup(c);
  } else {
    OUT_DIAG("Invalid strategy code - %d~", strategy);
    rc = BF_INTERNAL;
  }
  if (rc != 0) {
    *control = nullptr;
    BfFreeCopyControl(c);
  }
  return rc;
}

int bfBackupStgPool(bfCopyCtl* c, int32_t* processNumber) {
  pkAcquireMutex(BfCopyMutex());
  // Pending goes down and active goes up under one hold of the mutex. Between two separate holds
  // both counts could be zero, and an ending thread would take the operation as over and free it.
  --c->procPending;
  ++c->procActive;
  const int32_t strategy = c->strategy;
  pkReleaseMutex(BfCopyMutex());
  *processNumber = 0;
  if (strategy == BF_STRATEGY_DISK) return DfBackupPool(c, processNumber);
  if (strategy == BF_STRATEGY_SEQUENTIAL) return AfBackupPool(c, processNumber);
  OUT_DIAG("Invalid strategy code - %d~", strategy);
  // The process was already counted as active, so it has to be ended like a worker; otherwise the
  // operation could never be over. The control may be freed by this call.
  BfEndBackupThread(c, 1);
  return BF_INTERNAL;
}

// ---------------------------------------------------------------------------
// Storage-pool and volume restore
// ---------------------------------------------------------------------------

namespace {

int BeginRestore(int32_t kind, int32_t strategy, int32_t restorePoolId, int32_t sourcePoolId, int32_t targetPoolId,
                 const char* restorePool, const char* sourcePool, const char* targetPool, int32_t preview,
                 const int32_t* volIds, const char* const* volNames, int32_t volCount, int32_t processes,
                 const char* command, OutputStream* stream, bfCopyCtl** control, bfCopyWait* wait) {
  *control = nullptr;
  // The strategy is tested before anything is allocated, so this return has nothing to release and
  // does not signal the waiter. Failures after the allocation do, through BfFreeCopyControl.
  if (strategy != BF_STRATEGY_DISK && strategy != BF_STRATEGY_SEQUENTIAL) {
    OUT_DIAG("Invalid strategy code - %d~", strategy);
    return BF_INTERNAL;
  }
  bfCopyCtl* c = AllocCopyCtl(kind, strategy, preview, processes, command, stream, wait);
  if (c == nullptr) return BF_NO_MEMORY;
  c->restorePoolId = restorePoolId;
  c->sourcePoolId = sourcePoolId;
  c->targetPoolId = targetPoolId;
  CopyText(c->restorePool, restorePool);
  CopyText(c->sourcePool, sourcePool);
  CopyText(c->targetPool, targetPool);
  // One restore at a time per restored pool, whether of the pool or of single volumes. Two volume
  // restores conflict even when they name different volumes of the pool.
  int rc = LinkUnlessConflict(c, [&](bfCopyCtl* o) {
    return (CopyKind(o) == BF_COPY_KIND_RESTORE_VOL || CopyKind(o) == BF_COPY_KIND_RESTORE_POOL) &&
                   o->restorePoolId == restorePoolId
               ? BF_COPY_RESTORE_RUNNING
               : 0;
  });
  if (rc != 0) {
    BfFreeCopyControl(c);
    return rc;
  }
  auto add = [&](int32_t volId, const char* name) -> int {
    bfVolElement* e = BfNewVolElement(volId, name, restorePoolId, strategy, 0, 0);
    if (e == nullptr) return BF_NO_MEMORY;
    // The control is already in the list, so bfTestVolRestoreInProg may be searching checkVols on
    // another thread while it is being filled.
    pkAcquireMutex(BfCopyMutex());
    bfVolListAdd(e, &c->checkVols);
    pkReleaseMutex(BfCopyMutex());
    return 0;
  };
  if (kind == BF_COPY_KIND_RESTORE_POOL) {
    auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
    if (q == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "VolumeQuery", static_cast<int>(sizeof(VolumeQuery)));
      BfFreeCopyControl(c);
      return BF_NO_MEMORY;
    }
    if ((rc = OpenVolumeQuery(c, q, c->restorePool)) != 0) return rc;
    // Only volumes whose access is kDestroyed are taken. A failed add stops the scan, and its
    // result is kept for the test after the query has been closed.
    while (rc == 0 && ssGetNextVolume(q) == 0)
      if (q->access == kDestroyed) rc = add(q->volId, q->volName);
    ssCloseQueryVolume(q);
    PK_FREE(q);
  } else {
    // For a volume restore the caller names the volumes, and they are added whatever their access.
    for (int32_t i = 0; rc == 0 && i < volCount; ++i) rc = add(volIds[i], volNames[i]);
  }
  if (rc == 0) rc = BfRestartSeekTxn(c);
  if (rc != 0) {
    BfFreeCopyControl(c);
    return rc;
  }
  *control = c;
  pkAcquireMutex(BfCopyMutex());
  // Set before the thread exists. If the thread set it itself, a process ending early could find
  // no queue thread and free the control while the thread was starting.
  c->queueThread = 1;
  pkReleaseMutex(BfCopyMutex());
  int thread = 0;
  rc = strategy == BF_STRATEGY_DISK
           ? pkBeginNamedThread(DfRestorePoolQueueThread, c, nullptr, &thread, "DfRestorePoolQueueThread")
           : pkBeginNamedThread(AfRestorePoolQueueThread, c, nullptr, &thread, "AfRestorePoolQueueThread");
  if (rc != 0) {
    OUT_DIAG(kind == BF_COPY_KIND_RESTORE_POOL ? "Unable to create queue thread for storage pool restore.~"
                                               : "Unable to create queue thread for volume restore.~");
    *control = nullptr;
    BfFreeCopyControl(c);
    return BF_NO_THREAD;
  }
  // The queue thread is running by now and may already have ended the operation, so the control is
  // not touched again here.
  pkDetachThread(thread);
  return 0;
}

// Moves one process from pending to active, as bfBackupStgPool does, but does not look at the
// strategy: pool and volume restores of disk and sequential pools all go to AfRestorePool.
int RestoreProcess(bfCopyCtl* c, int32_t* processNumber) {
  pkAcquireMutex(BfCopyMutex());
  --c->procPending;
  ++c->procActive;
  pkReleaseMutex(BfCopyMutex());
  *processNumber = 0;
  return AfRestorePool(c, processNumber);
}

}  // namespace

int bfBeginStgPoolRestore(int32_t strategy, int32_t restorePoolId, int32_t sourcePoolId, int32_t targetPoolId,
                          const char* restorePool, const char* sourcePool, const char* targetPool, int32_t preview,
                          int32_t processes, const char* command, OutputStream* stream, bfCopyCtl** control,
                          bfCopyWait* wait) {
  return BeginRestore(BF_COPY_KIND_RESTORE_POOL, strategy, restorePoolId, sourcePoolId, targetPoolId, restorePool,
                      sourcePool, targetPool, preview, nullptr, nullptr, 0, processes, command, stream, control,
                      wait);
}

int bfBeginVolumeRestore(int32_t strategy, int32_t restorePoolId, int32_t sourcePoolId, int32_t targetPoolId,
                         const char* restorePool, const char* sourcePool, const char* targetPool, int32_t preview,
                         const int32_t* volIds, const char* const* volNames, int32_t volCount, int32_t processes,
                         const char* command, OutputStream* stream, bfCopyCtl** control, bfCopyWait* wait) {
  return BeginRestore(BF_COPY_KIND_RESTORE_VOL, strategy, restorePoolId, sourcePoolId, targetPoolId, restorePool,
                      sourcePool, targetPool, preview, volIds, volNames, volCount, processes, command, stream,
                      control, wait);
}

int bfRestoreStgPool(bfCopyCtl* c, int32_t* processNumber) { return RestoreProcess(c, processNumber); }
int bfRestoreVolume(bfCopyCtl* c, int32_t* processNumber) { return RestoreProcess(c, processNumber); }

// ---------------------------------------------------------------------------
// Ends
// ---------------------------------------------------------------------------

void bfNotifyLastCopyProc(bfCopyCtl* c) {
  pkAcquireMutex(BfCopyMutex());
  const int32_t pending = c->procPending;
  if (pending <= 0) {
    pkReleaseMutex(BfCopyMutex());
    OUT_DIAG("Unexpected number of pending processes (%d).~", pending);
    return;
  }
  // Gives up the processes that will not start and counts one active process in their place, which
  // the end function then takes off. With one worker running and two pending, active goes from 1
  // to 2 and back to 1, and the running worker remains to finish the operation. The extra count
  // also keeps the control from being freed between the two calls.
  c->procPending = 0;
  ++c->procActive;
  const int32_t kind = CopyKind(c);
  pkReleaseMutex(BfCopyMutex());
  switch (kind) {
    case BF_COPY_KIND_BACKUP: BfEndBackupThread(c, 1); break;
    case BF_COPY_KIND_RESTORE_VOL:
    case BF_COPY_KIND_RESTORE_POOL: BfEndRestoreThread(c, 1); break;
    case BF_COPY_KIND_MOVE_NODE: BfEndMoveNodeDataThread(c, 1); break;
    default: OUT_DIAG("Invalid copy operation type %d.~", kind); break;
  }
}

void BfEndBackupThread(bfCopyCtl* c, int workerFlag) {
  pkAcquireMutex(BfCopyMutex());
  EndDecision d = DecideEnd(c, workerFlag);
  // The last worker may end before the queue thread. The flag stays in the control, so whichever
  // thread finishes the operation knows that a final report is due.
  if (d.last) c->endDue = 1;
  // Statistics are saved only for a real run that reached its last worker and copied at least one
  // physical file. Previews and empty runs leave them as they were.
  const bool save = d.over && c->endDue != 0 && c->preview == BF_COPY_RUN && c->totPhysFiles >= 1;
  pkReleaseMutex(BfCopyMutex());
  // Other threads still use the control, and the last of them will do the rest. Past this point
  // the calling thread is the only one left to end the operation.
  if (!d.over) return;
  if (save) {
    if (c->strategy == BF_STRATEGY_DISK) DfSaveStgPoolBackupStats(c);
    else AfSaveStgPoolBackupStats(c);
  }
  // The summary row is written for previews too, and also when no final report is due.
  LogSummary(c);
  // The operation leaves the list before its end is announced: whoever
  // sees the end message and runs the same operation at once must not find
  // this one still running.
  pkAcquireMutex(BfCopyMutex());
  UnlinkCopyControl(c);
  if (c->endDue != 0) {
    if (c->preview == BF_COPY_PREVIEW) {
      ReportVolumes(c, &c->previewVols, 1228, true);
      outRptf(c->stream, 1215, c->sourcePool, c->targetPool, c->totCopyFiles, Text64(c->totCopyBytes).c_str());
    } else if (c->preview == BF_COPY_PREVIEW_VOLUMES) {
      // This kind of preview lists the volumes only, without the line of totals.
      ReportVolumes(c, &c->previewVols, 1228, true);
    } else {
      outRptf(c->stream, 1214, c->sourcePool, c->targetPool, c->totCopyFiles, Text64(c->totCopyBytes).c_str(),
              c->totErrFiles, Text64(c->totErrBytes).c_str());
    }
  }
  pkReleaseMutex(BfCopyMutex());
  BfFreeCopyControl(c);
}

void BfEndRestoreThread(bfCopyCtl* c, int workerFlag) {
  pkAcquireMutex(BfCopyMutex());
  EndDecision d = DecideEnd(c, workerFlag);
  const bool volume = CopyKind(c) == BF_COPY_KIND_RESTORE_VOL;
  if (d.last) c->endDue = 1;
  pkReleaseMutex(BfCopyMutex());
  if (!d.over) return;
  // A preview has restored nothing, so it skips both steps. Their failures are written as
  // diagnostics and do not hold back the final report or the freeing.
  if (c->preview == BF_COPY_RUN) {
    int rc = c->strategy == BF_STRATEGY_DISK ? DfDeleteEmptyRestoredVols(c) : AfDeleteEmptyRestoredVols(c);
    if (rc != 0) OUT_DIAG("Unexpected return code %d while attempting to delete empty, restored volumes.~", rc);
    // Only a pool restore looks for files that could not be restored; a volume restore skips this
    // step.
    if (!volume) {
      rc = c->strategy == BF_STRATEGY_DISK ? DfHandleUnrestDamagedBitfiles(c) : AfHandleUnrestDamagedBitfiles(c);
      if (rc != 0)
        OUT_DIAG("Unexpected return code %d while attempting to identify volumes with unrestorable files.~", rc);
    }
  }
  // As for a backup, the end is announced once the operation is off the
  // list (the emptied volumes are deleted while it still holds them).
  pkAcquireMutex(BfCopyMutex());
  UnlinkCopyControl(c);
  if (c->endDue != 0) {
    if (c->preview == BF_COPY_PREVIEW) {
      ReportVolumes(c, &c->previewVols, 1254, true);
      outRptf(c->stream, volume ? 1241 : 1239, c->restorePool, c->totCopyFiles, Text64(c->totCopyBytes).c_str());
    } else {
      outRptf(c->stream, volume ? 1240 : 1238, c->restorePool, c->totCopyFiles, Text64(c->totCopyBytes).c_str(),
              c->totErrFiles, Text64(c->totErrBytes).c_str());
    }
  }
  // These volumes are listed whether or not a final report is due. They are left in the list and
  // are freed with the control below.
  ReportVolumes(c, &c->unrestVols, 1256, false);
  pkReleaseMutex(BfCopyMutex());
  BfFreeCopyControl(c);
}

// Accepts null, and also controls that were never linked. Must be called without the mutex held,
// since it takes it itself.
void BfFreeCopyControl(bfCopyCtl* c) {
  if (c == nullptr) return;
  // The operation leaves the list before its waiter is told: a command that
  // waited for it and is followed by the same operation must not find it
  // still running.
  pkAcquireMutex(BfCopyMutex());
  UnlinkCopyControl(c);
  pkReleaseMutex(BfCopyMutex());
  // The waiter belongs to the caller, who may destroy it as soon as it has been told. It is
  // therefore not used again after its mutex is released, and nothing in the control points a
  // waiting command at the memory freed below.
  if (c->waiter != nullptr) {
    pkAcquireMutex(&c->waiter->mutex);
    c->waiter->done = 1;
    pkSignalCondition(&c->waiter->condition);
    pkReleaseMutex(&c->waiter->mutex);
  }
  if (c->seekTxnId != nullptr) tmAbort(c->seekTxnId);
  pkDestroyCondition(&c->queueCond);
  // The next pointer is read before the entry is freed; the node list below is released in the
  // same way.
  for (bfProcClusterEntry* e = c->clusters; e != nullptr;) {
    bfProcClusterEntry* next = e->next;
    PK_FREE(e);
    e = next;
  }
  bfVolList* lists[] = {&c->checkVols, &c->processVols, &c->previewVols,
                        &c->unrestVols, &c->inaccessVols, &c->damagedBfVols};
  for (bfVolList* l : lists) bfDestroyVolList(l);
  for (bfMoveNodeEntry* n = c->nodeList; n != nullptr;) {
    bfMoveNodeEntry* next = n->next;
    PK_FREE(n);
    n = next;
  }
  if (c->excludeVols != nullptr) PK_FREE(c->excludeVols);
  PK_FREE(c);
}

// ---------------------------------------------------------------------------
// Move node data
// ---------------------------------------------------------------------------

namespace {

// Compares each node of one list with each node of the other, by id only. Two moves sharing a node
// conflict even if they name different file spaces of it. An empty list shares nothing.
bool SharesNode(const bfMoveNodeEntry* a, const bfMoveNodeEntry* b) {
  for (; a != nullptr; a = a->next)
    for (const bfMoveNodeEntry* o = b; o != nullptr; o = o->next)
      if (a->nodeId == o->nodeId) return true;
  return false;
}

void FreeNodes(bfMoveNodeEntry* n) {
  while (n != nullptr) {
    bfMoveNodeEntry* next = n->next;
    PK_FREE(n);
    n = next;
  }
}

}  // namespace

int bfBeginMoveNodeData(int32_t strategy, int32_t sourcePoolId, int32_t targetPoolId, const char* sourcePool,
                        const char* targetPool, int32_t processes, int32_t reconstruct, bfMoveNodeEntry* nodes,
                        const char* command, OutputStream* stream, bfCopyCtl** control, bfCopyWait* wait) {
  *control = nullptr;
  TRACE(TR_AFMOVE, "Begin of Move Node Data.\n");
  bfCopyCtl* c = AllocCopyCtl(BF_COPY_KIND_MOVE_NODE, strategy, BF_COPY_RUN, processes, command, stream, wait);
  if (c == nullptr) {
    // The node list is taken over by this function, on failure as well. Here it is freed by hand
    // because no control holds it yet; later failures free it through BfFreeCopyControl. The
    // caller must not use it after the call.
    FreeNodes(nodes);
    return BF_NO_MEMORY;
  }
  c->nodeList = nodes;
  c->reconstruct = reconstruct;
  c->sourcePoolId = sourcePoolId;
  c->targetPoolId = targetPoolId;
  CopyText(c->sourcePool, sourcePool);
  CopyText(c->targetPool, targetPool);
  // Until the preparation is finished the control does not know its waiter, so a failing begin
  // reports through its result alone and BfFreeCopyControl does not mark the wait as done.
  c->waiter = nullptr;
  // Two kinds of operation stand in the way: a restore of the source pool, and another move from
  // the same pool that shares a node. Moves of different nodes from one pool may run together.
  int rc = LinkUnlessConflict(c, [&](bfCopyCtl* o) {
    if ((CopyKind(o) == BF_COPY_KIND_RESTORE_VOL || CopyKind(o) == BF_COPY_KIND_RESTORE_POOL) &&
        o->restorePoolId == sourcePoolId)
      return static_cast<int>(BF_COPY_RESTORE_RUNNING);
    if (CopyKind(o) == BF_COPY_KIND_MOVE_NODE && o->sourcePoolId == sourcePoolId && SharesNode(o->nodeList, nodes))
      return BF_MOVE_NODE_RUNNING;
    return 0;
  });
  if (rc != 0) {
    BfFreeCopyControl(c);
    return rc;
  }
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    BfFreeCopyControl(c);
    return BF_NO_MEMORY;
  }
  if ((rc = OpenVolumeQuery(c, q, c->sourcePool)) != 0) return rc;
  rc = 0;
  while (rc == 0 && ssGetNextVolume(q) == 0) {
    // The query selects by pool name pattern, so the id is compared as well before a volume is
    // taken.
    if (q->poolId != sourcePoolId) continue;
    // Access 0 and 1 put the volume on the list to process. With 2, 3 or 4 it is left out, and
    // reported only if it holds data of the nodes to be moved.
    if (q->access == 0 || q->access == 1) {
      if ((rc = BfAddCheckVolume(c, q->volId, q->volName, sourcePoolId)) != 0) break;
    } else if (q->access == 2 || q->access == 3 || q->access == 4) {
      int has = 0;
      if (BfTestVolForMoveNode(c->seekTxnId, q->volId, nodes, &has) != 0) {
        OUT_DIAG("Error testing volume (%d) for move node data processing.~", q->volId);
        rc = BF_INTERNAL;
        break;
      }
      if (has != 0) outRptf(stream, 1258, q->volName);
    }
  }
  ssCloseQueryVolume(q);
  PK_FREE(q);
  if (rc != 0) {
    BfFreeCopyControl(c);
    return rc;
  }
  // One slot for each volume to check, and at least one, so that an empty list does not ask for
  // zero bytes.
  const int32_t slots = c->checkVols.count > 0 ? c->checkVols.count : 1;
  c->excludeVols = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(slots)));
  if (c->excludeVols == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "exclude volume list", static_cast<int>(sizeof(int32_t) * slots));
    BfFreeCopyControl(c);
    return 18;
  }
  std::memset(c->excludeVols, 0, sizeof(int32_t) * static_cast<size_t>(slots));
  if (BfRestartSeekTxn(c) != 0) {
    BfFreeCopyControl(c);
    return BF_NO_MEMORY;
  }
  // From here the operation can end in the normal way, so the waiter is attached and will be told
  // by BfFreeCopyControl.
  c->waiter = wait;
  *control = c;
  if (c->checkVols.count == 0) {
    c->queueThread = 0;
    // With no volume to process, no queue thread is started and its end is announced at once. With
    // two processes still pending this does not yet finish the operation; the control stays until
    // they have ended or been given up.
    BfEndMoveNodeDataThread(c, 0);
    return 0;
  }
  if (strategy != BF_STRATEGY_SEQUENTIAL) {
    OUT_DIAG("Invalid strategy code - %d~", strategy);
    *control = nullptr;
    // The caller learns of this failure from the result, so the waiter is detached again before
    // the control is freed.
    c->waiter = nullptr;
    BfFreeCopyControl(c);
    return BF_INTERNAL;
  }
  pkAcquireMutex(BfCopyMutex());
  c->queueThread = 1;
  pkReleaseMutex(BfCopyMutex());
  int thread = 0;
  if (pkBeginNamedThread(AfMoveNodeDataQueueThread, c, nullptr, &thread, "AfMoveNodeDataQueueThread") != 0) {
    OUT_DIAG("Unable to create queue thread for move node data.~");
    pkAcquireMutex(BfCopyMutex());
    c->queueThread = 0;
    pkReleaseMutex(BfCopyMutex());
    *control = nullptr;
    c->waiter = nullptr;
    BfFreeCopyControl(c);
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}

int bfMoveNodeData(bfCopyCtl* c, int32_t* processNumber) {
  *processNumber = 0;
  pkAcquireMutex(BfCopyMutex());
  // The count is kept from going below zero, since a negative value would never satisfy the test
  // for zero in DecideEnd.
  if (c->procPending > 0) --c->procPending;
  ++c->procActive;
  pkReleaseMutex(BfCopyMutex());
  AfMoveNodeData(c, processNumber);
  return 0;
}

void BfEndMoveNodeDataThread(bfCopyCtl* c, int workerFlag) {
  pkAcquireMutex(BfCopyMutex());
  EndDecision d = DecideEnd(c, workerFlag);
  // The totals are reported as soon as the last worker ends, even if the queue thread is still
  // running. That is why this kind needs no endDue flag.
  if (d.last)
    outRptf(c->stream, 1290, c->sourcePool, c->targetPool, c->totCopyFiles, Text64(c->totCopyBytes).c_str(),
            c->totErrFiles, Text64(c->totErrBytes).c_str());
  pkReleaseMutex(BfCopyMutex());
  if (!d.over) return;
  BfFreeCopyControl(c);
}

// Tells whether the volume holds data of at least one of the nodes, and stops at the first hit.
// The table is only read, in the caller's transaction.
int BfTestVolForMoveNode(tmTxnDesc* t, int32_t volId, const bfMoveNodeEntry* nodes, int* flag) {
  *flag = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfVolClusters, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfVolClusters);
    return BF_INTERNAL;
  }
  for (const bfMoveNodeEntry* n = nodes; n != nullptr && *flag == 0; n = n->next) {
    if (n->allFs != 0) {
      // For a whole node, the same three-column key serves as lower and upper bound, so one
      // fetched row shows that some file space of the node is on the volume. With volume 5 and
      // node 12 the key is 5, 0, 12.
      ColumnVector key[3] = {tbInt32Column(volId), tbInt32Column(0), tbInt32Column(n->nodeId)};
      if (tbSearchBounds(h, key, 3, 0, key, 3, 0) != 0) return BF_INTERNAL;
      ColumnVector row[6]{};
      if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0) *flag = 1;
      continue;
    }
    for (int32_t i = 0; i < n->fsCount && *flag == 0; ++i) {
      // A named file space completes the key with a fourth column, so a direct fetch answers
      // without a scan.
      ColumnVector row[6] = {tbInt32Column(volId), tbInt32Column(0), tbInt32Column(n->nodeId),
                             tbInt32Column(n->fsIds[i])};
      if (tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0) *flag = 1;
    }
  }
  return 0;
}

// The search goes on after an entry for the node that does not match, so a node may appear in
// several entries with different file spaces. An entry with allFs matches whatever fsId is.
int BfTestClusterForMoveNode(int32_t nodeId, int32_t fsId, bfCopyCtl* c, int* flag) {
  *flag = 0;
  for (const bfMoveNodeEntry* n = c->nodeList; n != nullptr && *flag == 0; n = n->next) {
    if (n->nodeId != nodeId) continue;
    if (n->allFs != 0) *flag = 1;
    for (int32_t i = 0; i < n->fsCount && *flag == 0; ++i)
      if (n->fsIds[i] == fsId) *flag = 1;
  }
  return 0;
}

int BfTestFileForMoveNode(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, bfCopyCtl* c, int* flag,
                          uint64_t* outId) {
  *flag = 0;
  *outId = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfBitfiles, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfBitfiles);
    return BF_INTERNAL;
  }
  // The first three columns are the key, and the fetch fills in the others. A bitfile without a
  // row in this pool leaves the flag at 0 and is not an error.
  ColumnVector row[9] = {tbInt32Column(srvId), af::I64(bitfileId), tbInt32Column(poolId)};
  if (tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) return 0;
  // Columns 3 and 4 of the row hold the node and the file space, which the cluster test compares
  // with the operation's node list.
  BfTestClusterForMoveNode(tbIntColumn(row[3], 0), tbIntColumn(row[4], 0), c, flag);
  if (*flag != 0) *outId = bitfileId;
  return 0;
}

// Says whether the volume is on the check list of a running restore of its pool. The answer holds
// only for the moment of the call, since the mutex is released before it is returned. Without an
// anchor no operation can be running.
int bfTestVolRestoreInProg(int32_t volId, int32_t poolId) {
  bfVars* v = BfAnchor();
  if (v == nullptr) return 0;
  int found = 0;
  pkAcquireMutex(&v->mutex);
  for (bfCopyCtl* c = ListHead(); c != nullptr && found == 0; c = c->next)
    if ((CopyKind(c) == BF_COPY_KIND_RESTORE_VOL || CopyKind(c) == BF_COPY_KIND_RESTORE_POOL) &&
        c->restorePoolId == poolId && bfFindElement(volId, &c->checkVols, bfFindEqual) != nullptr)
      found = 1;
  pkReleaseMutex(&v->mutex);
  return found;
}

// ---------------------------------------------------------------------------
// Displays
// ---------------------------------------------------------------------------

void ShowbfCopyCtl(bfCopyCtl* c, const char* p) {
  auto tf = [](int32_t v) { return v != 0 ? "True" : "False"; };
  char tid[64] = "";
  if (c->seekTxnId != nullptr) tmPrtTid(c->seekTxnId, tid);
  outPrintf(nullptr,
            "%s seekTxnId: %s, procNum: %d, cpyOpType %d, command %s, strategy %d, restorePoolId %d, sourcePoolId "
            "%d, targetPoolId %d, restorePool %s, sourcePool %s, targetPool %s, schedName %s, preview %d, "
            "moveHandle 0x%p, queueThread %s, procStarted %s, procPending %d, procActive %d~~",
            p, tid, c->procNum, CopyKind(c), c->command, c->strategy, c->restorePoolId, c->sourcePoolId,
            c->targetPoolId, c->restorePool, c->sourcePool, c->targetPool, c->schedName, c->preview, c->moveHandle,
            tf(c->queueThread), tf(c->procStarted), c->procPending, c->procActive);
  outPrintf(nullptr, "%s Cluster to process: ~", p);
  BfShowClusterList(c->clusters, p);
  const struct {
    const char* name;
    bfVolList* list;
  } lists[] = {{"checkVols", &c->checkVols},     {"processVols", &c->processVols},
               {"previewVols", &c->previewVols}, {"unrestVols", &c->unrestVols},
               {"inaccessVols", &c->inaccessVols}, {"damagedBfVols", &c->damagedBfVols}};
  for (const auto& l : lists) {
    outPrintf(nullptr, "%s VolListDesctor: %s~", p, l.name);
    bfShowVolList(l.list, p);
  }
  char date[64] = "";
  FmtDate(c->startDate, date);
  outPrintf(nullptr,
            "%s Statistics for this operation~totCopyFiles %d, totPhysFiles %d, totCopyBytes %s, totErrFiles %d, "
            "totErrBytes %s, startDate %s, totEndTxns %d, totAbortTxns %d, totWaitTime %d, totNumProcs %d, "
            "totProcTime %d, procFailed %s~",
            p, c->totCopyFiles, c->totPhysFiles, Text64(c->totCopyBytes).c_str(), c->totErrFiles,
            Text64(c->totErrBytes).c_str(), date, c->totEndTxns, c->totAbortTxns, c->totWaitTime, c->totNumProcs,
            c->totProcTime, tf(c->procFailed));
}

int bfCopyCtlReportContext(void* context) {
  bfVars* v = BfAnchor();
  if (v == nullptr || context == nullptr) return -1;
  // The context points to a thread id, which is compared with the thread that began each
  // operation.
  const int32_t thread = *static_cast<const int32_t*>(context);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "(%d) ", thread);
  bool held = false;
  for (int attempt = 1; attempt <= 5 && !held; ++attempt) {
    // The mutex is only tried, so a report is not stuck behind a thread that holds it. After five
    // failed tries, each followed by a delay, the function gives up with -1.
    held = pkTryMutex(&v->mutex) == 1;
    if (!held) {
      pkDelayThread(500);
      outPrintf(nullptr, "%s Failed attempt #%d to get BFV->mutex~", prefix, attempt);
    }
  }
  if (!held) return -1;
  outPrintf(nullptr, "%s Generating BF Copy Control Context Report: ~", prefix);
  bool any = false;
  for (bfCopyCtl* c = ListHead(); c != nullptr; c = c->next) {
    if (c->ownerThread != thread) continue;
    if (!any) outPrintf(nullptr, "%s  global copy control blocks:~", prefix);
    any = true;
    ShowbfCopyCtl(c, prefix);
  }
  if (!any) outPrintf(nullptr, "%s  No global copy control blocks.~", prefix);
  pkReleaseMutex(&v->mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// Per-bitfile tests
// ---------------------------------------------------------------------------

namespace {

// The alias ids of the last walk on this thread, so that a test's alias
// index can be turned back into the 64-bit id of the copy it names.
thread_local uint64_t tAliasIds[64];
// Number of valid entries in tAliasIds. Each thread has its own pair, so workers do not disturb
// one another, but the next LoadAliases on the same thread overwrites the list.
thread_local int32_t tAliasCount = 0;

// Fills this thread's alias list for a bitfile. A bitfile without alias information counts as its
// own only alias: id 500 gives the list 500 with a count of 1, so the callers need no special
// case.
int LoadAliases(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  uint64_t* list = nullptr;
  int32_t count = 0;
  int rc = BfGetAliases(t, srvId, bitfileId, 0, &list, &count);
  // Cleared before the result is looked at, so an error leaves an empty list and not that of the
  // previous bitfile.
  tAliasCount = 0;
  if (rc == BF_NOT_FOUND) {
    tAliasIds[0] = bitfileId;
    tAliasCount = 1;
    return 0;
  }
  if (rc != 0) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    return rc;
  }
  // The second bound keeps the writes inside the fixed array.
  for (int32_t i = 0; i < count && i < 64; ++i) tAliasIds[tAliasCount++] = list[i];
  PK_FREE(list);
  return 0;
}

}  // namespace

// The first alias found in the target pool decides. If that copy is undamaged, no copy is needed;
// if damaged, a new one is needed and damagedId names the old. With aliases 7 and 9, where only 9
// is in the pool and intact, both results stay 0. If none is in the pool, mustCopy is 1 and
// damagedId stays 0.
int BfTestBackupFileEx(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustCopy,
                       uint64_t* damagedId) {
  *mustCopy = 0;
  *damagedId = 0;
  int rc = LoadAliases(t, srvId, bitfileId);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < tAliasCount; ++i) {
    int exists = 0;
    rc = AfExistsBitfileInPool(t, srvId, tAliasIds[i], c->targetPoolId, &exists);
    if (rc != 0) {
      OUT_DIAG("Error testing whether bitfile must be backed up.~");
      return rc;
    }
    if (exists == 0) continue;
    int damaged = 0;
    rc = AfIsBitfileDamaged(t, srvId, tAliasIds[i], c->targetPoolId, &damaged);
    if (rc != 0) {
      OUT_DIAG("Error testing whether bitfile must be backed up.~");
      return rc;
    }
    if (damaged != 0) {
      *mustCopy = 1;
      *damagedId = tAliasIds[i];
    }
    return 0;
  }
  *mustCopy = 1;
  return 0;
}

int BfTestRestoreFileEx(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustRestore,
                        uint64_t* aliasId) {
  *mustRestore = 0;
  *aliasId = 0;
  int rc = LoadAliases(t, srvId, bitfileId);
  if (rc != 0) return rc;
  // Only BF_NOT_FOUND leads on to the next alias. Success ends the walk too, even when the store
  // says that nothing needs restoring. If no alias is found at all, the result is 0 with nothing
  // to restore.
  for (int32_t i = 0; i < tAliasCount; ++i) {
    int flag = 0;
    rc = c->strategy == BF_STRATEGY_DISK ? DfTestRestoreFile(t, srvId, tAliasIds[i], c, &flag)
                                         : AfTestRestoreFile(t, srvId, tAliasIds[i], c, &flag);
    if (flag != 0) {
      *mustRestore = 1;
      *aliasId = tAliasIds[i];
    }
    if (rc != BF_NOT_FOUND) return rc;
  }
  return 0;
}

// The entries through the bitfile layer's neighbour vector, which carry
// the alias as an index into the walk's list.
int BfTestBackupFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed, int* alias) {
  // Stays 0 unless a damaged copy was found, so needed 1 with alias 0 means that the target pool
  // has no copy at all.
  uint64_t id = 0;
  int rc = BfTestBackupFileEx(t, srvId, bitfileId, static_cast<bfCopyCtl*>(copyCtl), needed, &id);
  *alias = id != 0 ? 1 : 0;
  return rc;
}

int BfTestRestoreFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed, int* alias) {
  uint64_t id = 0;
  int rc = BfTestRestoreFileEx(t, srvId, bitfileId, static_cast<bfCopyCtl*>(copyCtl), needed, &id);
  *alias = id != 0 ? 1 : 0;
  return rc;
}

int BfTestOffsiteMoveFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed, int* alias) {
  *needed = *alias = 0;
  int rc = LoadAliases(t, srvId, bitfileId);
  if (rc != 0) return rc;
  // The same walk as in BfTestRestoreFileEx, always asking the sequential store: the first alias
  // that store knows decides, and an error ends the walk.
  for (int32_t i = 0; i < tAliasCount; ++i) {
    int flag = 0;
    rc = AfTestOffsiteMoveFile(t, srvId, tAliasIds[i], static_cast<bfCopyCtl*>(copyCtl), &flag);
    if (flag != 0) {
      *needed = 1;
      *alias = 1;
    }
    if (rc != BF_NOT_FOUND) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Dispatchers
// ---------------------------------------------------------------------------

int BfGetBestCopyPoolVols(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t copyPoolId, int32_t* poolId,
                          int32_t** volIds, int32_t* count) {
  *volIds = nullptr;
  *count = 0;
  int rc = LoadAliases(t, srvId, bitfileId);
  if (rc != 0) return rc;
  // The ids are copied out of the thread's list, so the list may be loaded again during the call
  // without changing what was passed.
  uint64_t ids[64];
  int32_t n = tAliasCount;
  std::memcpy(ids, tAliasIds, sizeof(uint64_t) * static_cast<size_t>(n));
  return AfGetBestCopyPoolVols(t, srvId, ids, n, copyPoolId, poolId, volIds, count);
}

// A strategy other than these two deletes nothing and still answers 0.
int BfDeleteRestoredBitfile(bfTxnDesc* bfTxn, int32_t strategy, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  if (strategy == BF_STRATEGY_DISK) return DfDeleteRestoredBitfile(bfTxn, poolId, srvId, bitfileId);
  if (strategy == BF_STRATEGY_SEQUENTIAL) return AfDeleteRestoredBitfile(bfTxn, poolId, srvId, bitfileId);
  return 0;
}

int bfResetBackupOptimization(tmTxnDesc* t, int32_t volId, int32_t copyPoolId) {
  return AfResetBackupOptimization(t, volId, copyPoolId);
}
