// Move node data of a sequential pool: the queue thread that keeps the
// volumes holding data of the chosen nodes, and the workers that lease and
// move them one after another through the move engine, which moves only
// the bitfiles of those nodes and file spaces (bitfile/README.md, "Move
// node data").
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af_move.h"
#include "bitfile/af_remote_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss.h"
#include "storage/ss_xfer.h"
#include "storage/ss_records.h"

namespace {

// The tag under which this move leases a volume. A lease refused because of a holder with tag 3
// ends the worker with result 51.
constexpr int kLeaseMoveData = 3;

// Gives a printable name in every case: when the lookup fails or yields an empty name, volume 17
// is shown as "(17)".
std::string VolName(tmTxnDesc* t, int32_t volId) {
  char name[SS_QUERY_VOL_NAME_SIZE] = "";
  if (ssGetVolName(t, volId, name) != 0 || name[0] == '\0') std::snprintf(name, sizeof name, "(%d)", volId);
  return name;
}

// Names the source volumes and passes the whole list on as expected use. It depends on the exclude
// list being complete, which AfMoveNodeData ensures by waiting for the queue thread before it
// starts the worker.
void ReportMoveNodeSourceVols(tmTxnDesc* t, bfCopyCtl* c) {
  for (int32_t i = 0; i < c->excludeCount; ++i)
    if (c->excludeVols[i] != 0) outRptf(c->stream, 1157, VolName(t, c->excludeVols[i]).c_str());
  if (c->excludeCount > 0) bf::Neighbours().asExpectedUse(t, c->excludeVols, c->excludeCount);
}

// The one end of a worker whose process has begun: it reports the result, ends process, session
// and transaction, adds the worker's totals to the copy control and frees m. The caller must not
// use m afterwards, while c is still valid.
void EndMoveNodeDataProc(afMoveCtl* m, int result) {
  auto* c = static_cast<bfCopyCtl*>(m->copyCtl);
  bool back = false;
  switch (result) {
    case 0: outRptf(m->report, 1288, m->processNumber, c->sourcePool); break;
    // Results that set back (7, 8, 16, 17 and 18) hand the current volume to AfPushProcessVolume
    // below, as its move was not finished.
    case 18: outRptf(m->report, 1289, m->processNumber, c->sourcePool); back = true; break;
    case 2:
    case 13:
    case 21: outRptf(m->report, 1149, m->srcVolName); break;
    case 5: outRptf(m->report, 1146, m->srcVolName); break;
    case 7: outRptf(m->report, 1147, m->srcVolName); back = true; break;
    case 8: outRptf(m->report, 1148, m->srcVolName); back = true; break;
    case 15: outRptf(m->report, 1144, m->srcVolName); break;
    case 16:
    case 17: outRptf(m->report, 1145, m->srcVolName); back = true; break;
    case 42:
      outRptf(m->report, 2401, c->command, m->srcVolName);
      outRptf(m->report, 1156, m->srcVolName);
      break;
    case 49: outRptf(m->report, 2412, c->command, m->srcVolName); break;
    case 50: outRptf(m->report, 2414, c->command, m->srcVolName); break;
    case 51: outRptf(m->report, 2416, c->command, m->srcVolName); break;
    case 52: outRptf(m->report, 2418, c->command, m->srcVolName); break;
    case 53: outRptf(m->report, 2420, c->command, m->srcVolName); break;
    case 82: outRptf(m->report, 1153, m->srcVolName); break;
    case 83: outRptf(m->report, 1155, m->srcVolName); break;
    case 84: outRptf(m->report, 1154, m->srcVolName); break;
    case 85: outRptf(m->report, 1151, m->srcVolName); break;
    case 86: outRptf(m->report, 1152, m->srcVolName); break;
    case 87: outRptf(m->report, 1156, m->srcVolName); break;
    case 88: outRptf(m->report, 1160, m->srcVolName); break;
    default:
      OUT_DIAG("Move node data terminated - unexpected result code (%d).~", result);
      outRptf(m->report, 1156, m->srcVolName);
      break;
  }
  // The worker sets srcVolId to 0 after each finished volume, so a cancel that comes between two
  // volumes does not push the finished one back.
  if (back && m->srcVolId != 0) AfPushProcessVolume(m);
  bf::EndCopyProcess(c, m->processNumber, result, &m->unreadFiles, false);
  if (m->session != nullptr) bfEndSession(m->session);
  m->session = nullptr;
  // Whatever is still open in the worker's transaction is rolled back, whatever the result was.
  if (m->transaction != nullptr) tmAbort(m->transaction);
  m->transaction = nullptr;
  // The totals are read from m, so this has to come before m is freed.
  bf::AddWorkerTotals(c, {m->logFiles, 0, bf::U64(m->logBytes), m->unreadFiles, bf::U64(m->unreadBytes), 0, 0, 0,
                          nullptr});
  PK_FREE(m);
}

// The worker takes one volume per turn: select it, test that it is accessible, lease it, move it,
// give the lease back. It stops at the first result other than 0 or when no volume is left, and
// both ways lead through EndMoveNodeDataProc.
int AfMoveNodeDataThread(void* argument) {
  auto* m = static_cast<afMoveCtl*>(argument);
  auto* c = static_cast<bfCopyCtl*>(m->copyCtl);
  TRACE(TR_AFMOVE, "Process(%d): Beginning move node thread for source pool %s(%d) to target pool %s(%d).\n",
        m->processNumber, c->sourcePool, c->sourcePoolId, c->targetPool, c->targetPoolId);
  int rc = AfGetPool(c->sourcePoolId, &m->pool);
  if (rc == 0) {
    TRACE(TR_AFMOVE, "Process(%d): Number of exclude volumes = (%d).\n", m->processNumber, c->excludeCount);
    auto* s = static_cast<bfSession*>(m->session);
    // The exclude list is given to the storage session before the first volume is moved, so it
    // holds for every move of this worker.
    ssSetExcludeVols(s->ssSess, c->excludeVols, c->excludeCount);
    ReportMoveNodeSourceVols(m->transaction, c);
  }
  while (rc == 0) {
    int found = 0;
    if ((rc = AfSelectProcessVol(m, &found)) != 0) break;
    if (found == 0) {
      TRACE(TR_AFMOVE, "Move node process %d ending for storage pool %s(%d) - no volumes available.\n",
            m->processNumber, c->sourcePool, c->sourcePoolId);
      break;
    }
    switch (asTestVolAccessible(m->transaction, m->srcVolId)) {
      case 0: break;
      case AS_VOL_UNAVAILABLE: rc = 47; break;
      case AS_VOL_OFFSITE: rc = 57; break;
      case AS_VOL_DESTROYED: rc = 56; break;
      case AS_LOCK_REFUSED: rc = BF_LOCK_REFUSED; break;
      default: rc = BF_INTERNAL; break;
    }
    if (rc != 0) break;
    auto* s = static_cast<bfSession*>(m->session);
    int32_t holder = 0;
    // The lease is taken after the accessibility test, so a volume that fails the test leaves no
    // lease to give back.
    int lrc = ssLeaseVolId(s->ssSess, m->transaction, m->srcVolId, 0, kLeaseMoveData, &holder);
    if (lrc != 0) {
      switch (lrc) {
        case 145: rc = 42; break;
        case 262: rc = BF_LOCK_REFUSED; break;
        case 263: rc = BF_NO_MEMORY; break;
        case 155:
          // The tag of the present holder becomes a result of its own, so that the final message
          // can tell who has the volume: holder 2 gives 49, holder 1 gives 50. An unknown tag is
          // logged and ends as an internal error.
          rc = holder == 1 ? 50 : holder == 2 ? 49 : holder == 3 ? 51 : holder == 4 ? 52 : holder == 5 ? 53 : -1;
          if (rc < 0) {
            OUT_DIAG("Unexpected lease tag (%d).~", holder);
            rc = BF_INTERNAL;
          }
          break;
        default: rc = BF_INTERNAL; break;
      }
      break;
    }
    rc = AfMoveVolume(m);
    // The lease goes back before the result is looked at, so a failed move does not keep the
    // volume leased.
    ssUnleaseVolId(s->ssSess, m->srcVolId);
    if (rc != 0) break;
    TRACE(TR_AFMOVE, "Process %d done moving files on storage pool volume %s(%d), storage pool %s(%d).\n",
          m->processNumber, m->srcVolName, m->srcVolId, c->sourcePool, c->sourcePoolId);
    m->srcVolId = 0;
  }
  EndMoveNodeDataProc(m, rc);
  // This comes last because EndMoveNodeDataProc still uses the copy control for its messages and
  // totals.
  BfEndMoveNodeDataThread(c, 1);
  return rc;
}

}  // namespace

int AfMoveNodeDataQueueThread(void* argument) {
  auto* c = static_cast<bfCopyCtl*>(argument);
  // The walk remembers the last volume id rather than a list element, since the mutex is released
  // between steps. INT_MIN lets the first search find the lowest ids too.
  int32_t last = INT_MIN;
  for (;;) {
    pkAcquireMutex(BfCopyMutex());
    // With no worker pending or active nobody would take the queued volumes, so the walk ends
    // early.
    const bool workers = c->procPending > 0 || c->procActive > 0;
    bfVolElement* e = workers ? bfFindElement(last, &c->checkVols, bfFindGreater) : nullptr;
    const int32_t volId = e != nullptr ? e->volId : 0;
    pkReleaseMutex(BfCopyMutex());
    if (e == nullptr) break;
    last = volId;
    int has = 0;
    int rc = BfTestVolForMoveNode(c->seekTxnId, volId, c->nodeList, &has);
    if (rc != 0) {
      OUT_DIAG("Error (%d) testing volume (%d) for move node data processing.~", rc, volId);
      break;
    }
    if (has == 0) continue;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    if ((rc = ssGetVolName(c->seekTxnId, volId, name)) != 0) {
      OUT_DIAG("Error %d getting volume name for volId %d~", rc, volId);
      break;
    }
    // The process list gets an element of its own; the one found above stays on the check list,
    // where the walk goes on from its id.
    bfVolElement* v = BfNewVolElement(volId, name, c->sourcePoolId, AF_STRATEGY, 0, 0);
    if (v == nullptr) break;
    pkAcquireMutex(BfCopyMutex());
    // The volume joins the process list and the exclude list under one hold of the mutex, so no
    // other holder sees it in just one of them.
    bfVolListAdd(v, &c->processVols);
    c->excludeVols[c->excludeCount++] = volId;
    pkReleaseMutex(BfCopyMutex());
  }
  // Reached after errors as well. Waiters test queueThread again when woken, so this broadcast
  // alone does not release AfMoveNodeData.
  pkAcquireMutex(BfCopyMutex());
  pkBroadcastCondition(&c->queueCond);
  pkReleaseMutex(BfCopyMutex());
  TRACE(TR_AFMOVE, "Queue thread ending for move data by node of storage pool %s(%d).\n", c->sourcePool,
        c->sourcePoolId);
  BfEndMoveNodeDataThread(c, 0);
  return 0;
}

// Sets up one worker and its process and starts its thread. Each way out gives up the worker's
// place in the copy control once, through BfEndMoveNodeDataThread: here on a failure, in the
// thread otherwise.
int AfMoveNodeData(bfCopyCtl* c, int32_t* processNumber) {
  *processNumber = 0;
  afMoveCtl* m = AfAllocMoveCtl();
  if (m == nullptr) {
    OUT_DIAG("Insuffient memory to begin move node data process.~");
    BfEndMoveNodeDataThread(c, 1);
    return BF_NO_MEMORY;
  }
  af::SetUpCopyWorker(m, c, AF_MOVE_CLASS_NODE, 6);
  m->reconstruct = c->reconstruct;
  m->srcPoolId = c->sourcePoolId;
  // For failures before a process exists: the move control is dropped without ending a process or
  // giving a final message.
  auto fail = [&](int rc) {
    af::DropCopyWorker(m);
    BfEndMoveNodeDataThread(c, 1);
    return rc;
  };
  if (af::BeginWorkerTxn(m) != 0) return fail(BF_NO_MEMORY);
  if (af::BeginWorkerSession(m, 12) != 0) return fail(BF_NO_MEMORY);
  // The exclude list is complete once the queue thread has ended.
  pkAcquireMutex(BfCopyMutex());
  while (c->queueThread != 0) pkWaitCondition(&c->queueCond, BfCopyMutex());
  pkReleaseMutex(BfCopyMutex());
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  bf::ProcessNames(1285, true, name, upper);
  int32_t number = 0;
  if (procBeginProcess(name, m, AfMoveDataQuery, AfMoveDataCancel, AfMoveDataQueryCounts, &number, upper,
                       m->report) != 0) {
    OUT_DIAG("Insuffient memory to begin move node data process.~");
    return fail(BF_NO_MEMORY);
  }
  // The number is stored before the thread starts, as the thread uses it in its traces and to end
  // the process. The caller gets 0 instead when the copy control has an output stream.
  m->processNumber = number;
  *processNumber = c->stream != nullptr ? 0 : number;
  outRptf(m->report, 1284, number);
  pkAcquireMutex(BfCopyMutex());
  c->procStarted = 1;
  c->procNum = number;
  pkReleaseMutex(BfCopyMutex());
  // The callback is in place before the thread starts, so even the worker's first media wait is
  // recorded.
  bfRegisterEventFunc(m->session, AfMoveEvent, m);
  int thread = 0;
  if (pkBeginNamedThread(AfMoveNodeDataThread, m, nullptr, &thread, "AfMoveNodeDataThread") != 0) {
    OUT_DIAG("Unable to create storage pool move node data thread.~");
    // The process has begun by now, so the full ending is needed here; it also frees m, and
    // DropCopyWorker must not follow.
    EndMoveNodeDataProc(m, BF_NO_MEMORY);
    BfEndMoveNodeDataThread(c, 1);
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}
