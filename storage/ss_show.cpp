// The storage services' displays: SHOW SSSESSION and SSVARS, the pool,
// leased-volume and open-segment displays, SHOW VOLINUSE, and the context
// report printed after an internal error. Each walks the shared lists under
// the storage services' mutex. See storage/README.md ("Displays").
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"

namespace {

const char* TF(int flag) { return flag != 0 ? "True" : "False"; }

// Prints one open segment on one line. The caller holds the storage services' mutex, which keeps
// the segment in the list meanwhile.
void ShowOneSeg(OutputStream* stream, const char* prefix, const ssOpenSeg* o) {
  outPrintf(stream, "%s  VolId=%d, Start=%d, Offset=%d, SessId=%d, Locked=%s, Deallocated=%s~", prefix, o->volId,
            o->start, o->offset, o->sessId, TF(o->locked), TF(o->deallocated));
}

}  // namespace

// Callers hold the storage services' mutex, which keeps the session in the list. The session's own
// mutex is not taken, so counters of a running transfer may come from slightly different moments.
void ShowSession(OutputStream* stream, ssSession* s, const char* prefix) {
  const char* p = prefix != nullptr ? prefix : "";
  const SsNeighbourVector& n = ss::Neighbours();
  // The two layouts follow the two transfer methods: one pair of buffers with an auxiliary thread,
  // or a queue of buffers feeding several sinks. Each reads its own configuration and size fields.
  if (s->swEnabled == 0) {
    // SplitBuf is derived, not stored: a first block without a second means one allocation used in
    // halves, as default buffers are. With no buffers at all it shows False.
    outPrintf(stream,
              "%sSession %d --> BufConfig=%s, TransBufSize=%d, SplitBuf=%s, WrCount=%d, WrBufIsEmpty=%s, "
              "WrBufIsFull=%s, SourceRc=%d, SinkRc=%d, AuxCreated=%s, AuxBegin=%s, AuxIsSink=%s, AuxIdle=%s, "
              "AuxTerminate=%s~~",
              p, s->SessId, WhichBufConfig(s->bufConfig), s->transBufSize,
              TF(s->buf1 != nullptr && s->buf2 == nullptr), s->wrCount, TF(s->wrBufIsEmpty), TF(s->wrBufIsFull),
              s->sourceRc, s->sinkRc, TF(s->auxStarted), TF(s->auxGo), TF(s->auxIsSink), TF(s->auxIdle),
              TF(s->auxTerminate));
  } else {
    // The full and empty flags are computed from the slot counts. With 8 slots and 8 used the
    // queue shows as full; with no slots it shows as empty and not full.
    outPrintf(stream,
              "%sSession %d --> SWEnabled= %s, BufConfig=%s, TransBufSize=%d, BufQNumSlots=%d, "
              "BufQNumUsedSlots=%d, BufQFront=%d, BufQRear=%d, SourceBufCounter=%d, SourceReachedEOD=%s, "
              "BufQIsFull=%s, BufQIsEmpty=%s, SourceRc=%d, SinksRc=%d.~~",
              p, s->SessId, "True", WhichBufConfig(s->swBufConfig), s->swBufSize, s->bufQNumSlots,
              s->BufQNumUsedSlots, s->BufQFront, s->BufQRear, s->SourceBufCounter, TF(s->bufQEodSignalled),
              TF(s->bufQNumSlots > 0 && s->BufQNumUsedSlots >= s->bufQNumSlots), TF(s->BufQNumUsedSlots == 0),
              s->sourceRc, s->sinkRc);
    outPrintf(stream, "%s   NumSinksCreated=%d, NumSinksNotDone=%d.~", p, s->numSinksStarted, s->swPendingAcks);
    // Bounded by SS_MAX_SINKS as well as by the number started, so an unexpected count cannot
    // carry the loop past the descriptor limit.
    for (int i = 0; i < s->numSinksStarted && i < SS_MAX_SINKS; ++i)
      outPrintf(stream, "%s   SinkControlCreated=%s, index=%d.~", p, TF(s->sinkDescs[i] != nullptr), i);
  }
  // Volumes of one session are chained through sessNext. The display of all leased volumes follows
  // next instead, so the two links must not be confused.
  outPrintf(stream, "%s   Leased Volumes:", p);
  if (s->leasedVols == nullptr) outPrintf(stream, "%s (none)~", p);
  else
    for (ssLeasedVol* l = s->leasedVols; l != nullptr; l = l->sessNext)
      outPrintf(stream, "%s%s(%d)(%s)~", p, l->volName, l->volId, l->mode == 1 ? "Delete" : "Access");
  outPrintf(stream, "%s   Excluded VolIds:", p);
  if (s->srcVolCount <= 0 || s->srcVolList == nullptr) {
    outPrintf(stream, "%s (none)~", p);
  } else {
    for (int i = 0; i < s->srcVolCount; ++i) outPrintf(stream, "%s %d", p, s->srcVolList[i]);
    outPrintf(stream, "~");
  }
  // The sequential part is added only when simultaneous write is off and a sequential session is
  // attached.
  if (s->swEnabled == 0 && s->asSession != nullptr) n.asShowSession(stream, s->asSession, p);
  outPrintf(stream, "~");
}

// Prints the pool's common attributes, then lets the neighbour that handles its strategy add its
// own part. The caller must hold the storage services' mutex.
void ShowPool(OutputStream* stream, ssPoolDesc* pool) {
  outPrintf(stream, "  -> Pool %s(%d): Strategy=%d, ClassId=%d, ClassName=%s,~", pool->name, pool->poolId,
            pool->strategy, pool->classId, pool->className);
  outPrintf(stream, "        Next=%d, ReclaimPool=%d, HighMig=%d, LowMig=%d, MigProcess=%d, Access=%d,~",
            pool->nextPoolId, pool->reclaimPoolId, pool->highMig, pool->lowMig, pool->migProcess, pool->access);
  // The limit is kept as two 32-bit halves. The cast before the shift is needed to keep the high
  // half: hi=1 and lo=0 give 4294967296.
  unsigned long long maxSize = (static_cast<unsigned long long>(pool->maxSize.hi) << 32) | pool->maxSize.lo;
  outPrintf(stream, "        MaxSize=%s, Cache=%d, Collocate=%d, Reclaim=%d, MaxScratch=%d,~",
            std::to_string(maxSize).c_str(), pool->cache, pool->collocate, pool->reclaim, pool->maxScratch);
  outPrintf(stream, "        ReuseDelay=%d, crcData=%s, verifyData=%s~", pool->reuseDelay, TF(pool->crcData),
            TF(pool->verifyData));
  outPrintf(stream, "        Index=%d, OpenCount=%d, CreatePending=%s, DeletePending=%s~", pool->slot,
            pool->openCount, TF(pool->pending), TF(pool->deleting));
  // Pools 3 and 7 give "(3),(7),", with the comma also after the last one. The list stops at
  // SS_MAX_COPY_POOLS, while the count printed beside it is the stored value.
  std::string ids;
  for (int i = 0; i < pool->numCopyPools && i < SS_MAX_COPY_POOLS; ++i)
    ids += "(" + std::to_string(pool->copyPoolIds[i]) + "),";
  outPrintf(stream, "        CopyPoolCount=%d, CopyPoolIdList=%s, CopyContinue=%s~ ", pool->numCopyPools,
            ids.c_str(), pool->copyContinue != 0 ? "Yes" : "No");
  const SsNeighbourVector& n = ss::Neighbours();
  // A pool with neither of these strategies ends after the common attributes.
  if (pool->strategy == SS_STRATEGY_DISK) n.dsShowPool(stream, pool);
  else if (pool->strategy == SS_STRATEGY_SEQ) n.asShowPool(stream, pool);
}

void ssShowSessions(OutputStream* stream) {
  ssVars* v = SsAnchor();
  // A missing anchor gives the same message as an empty list, so the two cases look alike to the
  // reader of the display.
  if (v == nullptr) {
    outPrintf(stream, "~No storage service sessions active.~~");
    return;
  }
  // Held for the whole walk. ssEndSession unlinks a session under this mutex before freeing it, so
  // a record reached here cannot disappear while it is printed.
  pkAcquireMutex(&v->mutex);
  if (v->sessions == nullptr) {
    outPrintf(stream, "~No storage service sessions active.~~");
  } else {
    outPrintf(stream, "~Storage Service Sessions:~~");
    for (ssSession* s = v->sessions; s != nullptr; s = s->next) ShowSession(stream, s, "");
  }
  pkReleaseMutex(&v->mutex);
}

void ssShowVars(OutputStream* stream) {
  outPrintf(stream, "~Storage Service Global Variables:~~");
  ssVars* v = SsAnchor();
  // The heading is already out at this point, so without an anchor the display consists of the
  // heading alone.
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  outPrintf(stream,
            "LastClassId=%d, HwmClassId=%d, LastPoolId=%d, HwmPoolId=%d, LastCopyPoolId=%d, LwmCopyPoolId=%d, "
            "LastVolId=%d, HwmVolId=%d~",
            v->LastClassId, v->HwmClassId, v->LastPoolId, v->HwmPoolId, v->LastCopyPoolId, v->LwmCopyPoolId,
            v->LastVolId, v->HwmVolId);
  pkReleaseMutex(&v->mutex);
}

void ssShowPools(OutputStream* stream) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  // The table may have empty slots between pools, so nulls are skipped and do not end the walk.
  for (ssPoolDesc* p : v->pools)
    if (p != nullptr) ShowPool(stream, p);
  pkReleaseMutex(&v->mutex);
}

void ssShowLeasedVols(OutputStream* stream) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  // Follows the global chain, which covers all sessions; SessId tells whose lease it is. Mode 1
  // prints as Delete and every other value as Access.
  for (ssLeasedVol* l = v->leasedVols; l != nullptr; l = l->next)
    outPrintf(stream, "  Volume %s(%d) --> Mode=%s, PoolId=%d, Strategy=%d, SessId=%d, Tag=%d~", l->volName,
              l->volId, l->mode == 1 ? "Delete" : "Access", l->poolId, l->strategy, l->sessId, l->tag);
  pkReleaseMutex(&v->mutex);
}

void ssShowOpenSegs(OutputStream* stream) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  for (ssOpenSeg* o = v->openSegs; o != nullptr; o = o->next) ShowOneSeg(stream, "", o);
  pkReleaseMutex(&v->mutex);
}

// Resolves the name, looks for the volume in the in-use list and, when remove is not 0, tries to
// take it out. The remote query is made only if the volume is not found here. A null name ends the
// call silently.
void ssShowVolumeInUse(OutputStream* stream, tmTxnDesc* transaction, const char* volName, int remove) {
  if (volName == nullptr) return;
  int rc = SsLockVolName(transaction, volName, xLock);
  if (rc != 0) OUT_DIAG("SsLockVolName failed, volName=%s, rc=%d\n", volName, SS_LOCK_REFUSED);
  // The strategy starts as sequential, and a volId left at 0 marks a name that was not found. Such
  // a name still goes through the in-use search below, because only a known volume of another
  // strategy is turned away.
  int32_t volId = 0, poolId = 0, strategy = SS_STRATEGY_SEQ;
  rc = SsTestVol(transaction, volName, &volId, &poolId, &strategy);
  if (rc != 0) OUT_DIAG("SsTestVol failed, rc=%d", rc);
  if (volId == 0) strategy = SS_STRATEGY_SEQ;  // a name not found counts as sequential
  if (strategy != SS_STRATEGY_SEQ) {
    outPrintf(stream, "Volume %s is not sequential.\n", volName);
    return;
  }
  outPrintf(stream, "Checking volume %s, volId=%d, poolId=%d, strategy=%d.\n", volName, volId, poolId, strategy);
  const SsNeighbourVector& n = ss::Neighbours();
  ssVars* v = SsAnchor();
  // The lookup fills this local record under the mutex, so the details can be printed after its
  // release without touching the list.
  SsAcquiredVol entry{};
  int found = 0;
  // Without an anchor found stays 0. The removal path below may therefore use v without a further
  // test.
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    found = n.asFindAcquiredVol(volName, &entry);
    pkReleaseMutex(&v->mutex);
  }
  if (found != 0) {
    outPrintf(stream, "Sequential volume %s is currently in use.\n", volName);
    outPrintf(stream, "  open=%s, mpHandle=%p, pvrIntendedUse=%d, asAcquireMode=%d\n", TF(entry.open),
              entry.mpHandle, entry.intendedUse, entry.acquireMode);
    if (entry.removalPending != 0)
      outPrintf(stream, "  *** Currently pending removal from the in-use list/table ***.\n");
    // With remove at 0 the call only displays; nothing is changed.
    if (remove == 0) return;
    outPrintf(stream, "Attempting to remove volume %s from the in-use list/table.\n", volName);
    n.asReleaseVol(volName);
    pkAcquireMutex(&v->mutex);
    // The release call gives no result that is used here, so a second lookup decides: the removal
    // counts as successful when the name is no longer found.
    found = n.asFindAcquiredVol(volName, &entry);
    pkReleaseMutex(&v->mutex);
    if (found == 0) {
      outPrintf(stream, "Removal successful.\n");
    } else {
      outPrintf(stream, "Removal failed.\n");
      outPrintf(stream, "Try enabling the ASVOL trace class to see what is causing the problem.\n");
      outPrintf(stream, "Alternatively, the server may be restarted to clear the volume in use table/list.\n");
    }
    return;
  }
  int remote = 0;
  rc = n.asFindVolByNameRemote(volName, &remote);
  if (rc != 0) outPrintf(stream, "Unable to determine if sequential volume %s is in use remotely, rc=%d\n", volName, rc);
  if (rc == 0 && remote != 0)
    outPrintf(stream, "Sequential volume %s may be in use remotely.  Try this command on remote systems.\n", volName);
  else
    outPrintf(stream, "Volume %s is not currently in use.\n", volName);
}

// Prints the sessions and open segments that belong to one thread, given by its identifier in
// context. Returns 0 after a report, even if nothing was found, and -1 if the anchor, the context
// or the mutex could not be had.
int ssReportContext(const int32_t* context) {
  ssVars* v = SsAnchor();
  if (v == nullptr || context == nullptr) return -1;
  char thread[32];
  pkPrtThreadId(*context, thread);
  int acquired = 0;
  // The mutex is tried, not waited for, since after an internal error its holder may never release
  // it, and the failing thread may itself be the holder. After five refusals the report is given
  // up, so it cannot hang.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (pkTryMutex(&v->mutex) != 0) {
      acquired = 1;
      break;
    }
    outPrintf(nullptr, "(%s) Failed attempt #%d to get SSV->mutex~", thread, attempt);
    pkDelayThread(500);
  }
  if (acquired == 0) return -1;
  char prefix[48];
  // The thread text takes at most 31 characters from its 32-byte buffer. With the brackets, two
  // blanks and the final zero that makes 36 bytes, which fit into 48.
  std::snprintf(prefix, sizeof prefix, "(%s)  ", thread);
  outPrintf(nullptr, "(%s) Generating ssSession Context Report: ~", thread);
  int found = 0;
  for (ssSession* s = v->sessions; s != nullptr; s = s->next) {
    // threadId is the thread that began the session, as recorded by ssBeginSession. A session
    // begun by another thread is not listed even if this one was working on it.
    if (s->threadId != *context) continue;
    // The increment inside the test prints the heading once, before the first match, and leaves a
    // count that tells afterwards whether anything was found.
    if (found++ == 0) outPrintf(nullptr, "(%s)  Storage Service Sessions:~", thread);
    ShowSession(nullptr, s, prefix);
  }
  if (found == 0) outPrintf(nullptr, "(%s)  No storage service sessions active.~", thread);
  outPrintf(nullptr, "(%s) Generating ssOpenSeg Context Report: ~", thread);
  // Reset so that the segments get their own heading and their own message when there are none.
  found = 0;
  for (ssOpenSeg* o = v->openSegs; o != nullptr; o = o->next) {
    if (o->threadId != *context) continue;
    if (found++ == 0) outPrintf(nullptr, "(%s)  Storage Service Segments:~", thread);
    char p[40];
    std::snprintf(p, sizeof p, "(%s)", thread);
    ShowOneSeg(nullptr, p, o);
  }
  if (found == 0) outPrintf(nullptr, "(%s)  No storage service segments found.~", thread);
  // Once the mutex has been obtained there is no return before this point. An exit added above
  // would have to release it too.
  pkReleaseMutex(&v->mutex);
  return 0;
}
