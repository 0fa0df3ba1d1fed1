// Reclamation of sequential volumes: the agent that wakes every hour and
// starts one reclamation thread per pool that may need it, the choice and
// lease of the volume with the most reclaimable space at or above the
// pool's RECLAIM, the reclamation of one volume as a background process
// through the move engine, and the deletion of a volume left empty
// (bitfile/README.md, "Reclamation").
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af_move.h"
#include "bitfile/af_remote_int.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "contract/admstart.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "sequential/as_admin.h"
#include "storage/ss.h"
#include "storage/ss_records.h"

namespace {

// An agent thread sleeps, checks the server date and then starts a detached thread for each
// sequential pool that may need reclamation. The pool's thread works in cycles: it clears the
// pool's move control, begins a transaction, picks either a copy pool's offsite volumes or one
// leased volume, and has DoReclamation move the data. It keeps choosing until nothing is selected,
// the pool no longer qualifies or the retries run out. The pool descriptor, its single move
// control and the reclaimInProgress flag are shared with the agent and the process callbacks,
// mostly under the anchor's mutex. That flag admits one reclamation thread to a pool at a time.
constexpr int kAgentPeriodMs = 3600000;
constexpr int kStallMs = 30000;
constexpr int kDelaySeconds = 60;
// Counts retries, not tries: with 5, the first five failures are each followed by a delay and
// another cycle, and the sixth ends the effort.
constexpr int kAttempts = 5;
constexpr int kLeaseReclaim = 5;

std::atomic<int> gAgentStarted{0};

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Example: hi
// 1 and lo 5 give 4294967301.
uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// Guards the pool descriptors and the move counters. The choice of volumes is serialized by a
// different mutex, the one in AfAnchor().
MutexHandle* Mutex() { return &BfAnchor()->mutex; }

// The migration has its own delay and start failures: other messages.
void DelayReclamation(const char* pool) {
  outMsgf(1042, pool, kDelaySeconds);
  pkDelayThread(kDelaySeconds * 1000);
  outMsgf(1043, pool);
}

// Refused lock, no memory and everything else have a message each. A nonzero delay means the
// caller will try again, so the wait happens here; callers that give up pass 0.
void RclmInitError(const char* pool, int code, int delay) {
  outMsgf(code == BF_LOCK_REFUSED ? 1060 : code == BF_NO_MEMORY ? 1061 : 1062, pool);
  if (delay != 0) DelayReclamation(pool);
}

// The next volume to reclaim, leased to the session: 0 with or without a
// selection (srcVolId 0), 82, 83 or 87.
int LeaseRclmVol(afMoveCtl* m) {
  // srcVolId is cleared before the choice and set only once the lease is held, so a nonzero id on
  // return means that this session holds the volume.
  for (;;) {
    m->srcVolId = 0;
    m->srcVolName[0] = '\0';
    int32_t volId = 0;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    pkAcquireMutex(&AfAnchor()->mutex);
    int rc = asGetReclaimableVol(m->pool->poolId, &volId, name);
    pkReleaseMutex(&AfAnchor()->mutex);
    if (rc == AS_LOCK_REFUSED) return BF_LOCK_REFUSED;
    if (rc == AS_NO_MEMORY) return BF_NO_MEMORY;
    if (rc != 0) return BF_INTERNAL;
    if (volId == 0 || m->otherVols != 0) return 0;
    auto* s = static_cast<bfSession*>(m->session);
    int32_t holder = 0;
    rc = ssLeaseVolId(s->ssSess, m->transaction, volId, 0, kLeaseReclaim, &holder);
    if (rc == 0) {
      m->srcVolId = volId;
      std::snprintf(m->srcVolName, sizeof m->srcVolName, "%s", name);
      return 0;
    }
    // A volume that vanished or was leased by another between the choice and the lease is no
    // error. The caller sees srcVolId 0 and ends its thread; the agent starts another on a later
    // pass.
    if (rc == SS_VOL_NOT_FOUND || rc == SS_VOL_LEASED) return 0;
    if (rc == SS_LOCK_REFUSED) return BF_LOCK_REFUSED;
    if (rc == SS_MEMORY) return BF_NO_MEMORY;
    return BF_INTERNAL;
  }
}

// The ids are the volumes that the source volume's files involve. The source itself and zero
// entries get no message, yet the whole list, source included, is passed on as expected use. A
// volume whose name can't be read is left out of the messages only.
void ReportRclmVols(tmTxnDesc* t, int32_t volId, const int32_t* ids, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] == volId || ids[i] == 0) continue;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    if (ssGetVolName(t, ids[i], name) == 0) outMsgf(1044, name);
  }
  if (count > 0) bf::Neighbours().asExpectedUse(t, ids, count);
}

// A code without a message of its own gives -1, upon which the caller logs the raw code and falls
// back to 1092.
int ResultMessage(int result) {
  switch (result) {
    case 18: return 1080;
    case 15: return 1081;
    case 16:
    case 17: return 1082;
    case 5: return 1083;
    case 7: return 1084;
    case 8: return 1085;
    case 2:
    case 13: return 1086;
    case 85: return 1087;
    case 86: return 1088;
    case 82: return 1089;
    case 84: return 1090;
    case 83: return 1091;
    case 87: return 1092;
    case 88: return 1093;
    default: return -1;
  }
}

// The offsite volumes of a copy pool whose reclaimable space reaches
// RECLAIM, into the move control's list (offsite mode when there are any):
// 0, 82, 83 or 87.
int GetOffsiteVols(afMoveCtl* m) {
  slist names = nullptr;
  int32_t count = 0;
  pkAcquireMutex(&AfAnchor()->mutex);
  int rc = asGetReclaimableOffsiteVols(m->pool->poolId, &names, &count);
  pkReleaseMutex(&AfAnchor()->mutex);
  switch (rc) {
    case 0:
      // The move control takes over the list. ClearCycle frees it at the start of the next cycle,
      // or the thread's finish step does.
      m->volList = names;
      m->volCount = count;
      if (count > 0) m->otherVols = 1;
      return 0;
    case 262: return BF_LOCK_REFUSED;
    case 263: return BF_NO_MEMORY;
    default:
      OUT_DIAG("Reclamation terminated for offsite volume(s) - unexpected result code (%d).~", rc);
      return BF_INTERNAL;
  }
}

// Clears the per-volume fields of the pool's move control for a cycle.
void ClearCycle(afMoveCtl* m, afPoolDesc* p) {
  // The list must be freed before the memset wipes the only pointer to it. Pool, session and
  // transaction are carried across the wipe; all other fields, counters and the cancel flag
  // included, start at zero.
  if (m->volList != nullptr) PK_FREE(m->volList);
  afPoolDesc* pool = p;
  void* session = m->session;
  tmTxnDesc* txn = m->transaction;
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  m->pool = pool;
  m->session = session;
  m->transaction = txn;
  m->processClass = AF_MOVE_CLASS_RECLAIM;
  m->opCode = 10;
  // The clock starts before the volume is chosen, so the elapsed time recorded later includes the
  // choice and the lease.
  LocalDate(&m->startDate);
  pkGetTime(&m->startClock);
}

// Expects an open transaction, and either a leased srcVolId or otherVols set with a volume list.
// Files that could not be read do not change the result: the return is still 0, but the process
// and the summary count as unsuccessful. Success ends the transaction here, while several failures
// leave it open, so the caller aborts whatever is left.
int DoReclamation(afMoveCtl* m) {
  afPoolDesc* p = m->pool;
  pkAcquireMutex(Mutex());
  // Only reported: reclamation goes on either way.
  const int safe = BfAnchor()->reconstructionSafe;
  pkReleaseMutex(Mutex());
  if (safe == 0)
    OUT_DIAG(
        "Reconstruction of aggregates is disabled. Run audit reclaim utilities to re-enable reconstruction of "
        "aggregates.~");
  int32_t* ids = nullptr;
  int32_t count = 0;
  int rc = 0;
  if (m->otherVols == 0) {
    rc = AfGetVolList(m->transaction, m->srcVolId, nullptr, &ids, &count);
    if (rc != 0) {
      if (ids != nullptr) PK_FREE(ids);
      tmAbort(m->transaction);
      m->transaction = nullptr;
      return rc;
    }
    // The first offsite volume found settles the mode and ends the loop. Example: for source 10
    // and ids 10, 0, 12, 14 with 12 offsite, 10 and 0 are skipped, 12 switches the mode and 14 is
    // not tested.
    for (int32_t i = 0; i < count && m->otherVols == 0; ++i)
      if (ids[i] != m->srcVolId && ids[i] != 0 && asTestVolAccessible(m->transaction, ids[i]) == AS_VOL_OFFSITE) {
        // Files on the volume span an offsite volume: its data is read from
        // onsite copies, as the offsite volumes' is.
        if (m->volList != nullptr) PK_FREE(m->volList);
        m->volList = AddString(m->srcVolName, nullptr);
        if (m->volList == nullptr) {
          PK_FREE(ids);
          return BF_NO_MEMORY;
        }
        m->volCount = 1;
        m->otherVols = 1;
      }
  }
  // Read after the loop above, which may have just switched an onsite volume to offsite mode. In
  // that case srcVolId still names a leased volume.
  const bool offsite = m->otherVols != 0;
  if (offsite) {
    if (ids != nullptr) PK_FREE(ids);
    ids = nullptr;
    count = 0;
    // The first name stands for the whole set in the status, the summary and the statistics. With
    // volumes A, B and C the summary shows A, though the completion message is issued for all
    // three.
    if (m->srcVolId == 0 && m->volList != nullptr && m->volList[0] != nullptr)
      std::snprintf(m->srcVolName, sizeof m->srcVolName, "%s", m->volList[0]);
  }
  pkAcquireMutex(Mutex());
  std::snprintf(p->statusName, sizeof p->statusName, "%.64s", m->srcVolName);
  pkReleaseMutex(Mutex());
  m->processClass = AF_MOVE_CLASS_RECLAIM;
  m->opCode = 10;
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  bf::ProcessNames(1050, true, name, upper);
  int32_t number = 0;
  // The volume leased for the cycle (none in offsite mode), which the
  // offsite move's walk of the onsite volumes does not keep.
  const int32_t leasedId = m->srcVolId;
  const std::string leasedName = m->srcVolName;
  if (offsite) {
    std::snprintf(m->poolName, sizeof m->poolName, "%s", p->name);
    std::snprintf(m->targetPoolName, sizeof m->targetPoolName, "%s", p->name);
    m->srcPoolId = p->poolId;
    m->targetPoolId = p->poolId;
    // The offsite move supplies its own process number through the move control, so this function
    // neither begins nor ends a process in that mode.
    rc = AfMoveOffsiteData(m, &number);
    number = m->processNumber;
    m->srcVolId = leasedId;
    std::snprintf(m->srcVolName, sizeof m->srcVolName, "%s", leasedName.c_str());
    m->pool = p;
  } else {
    // The callbacks receive the move control itself, so it must stay intact until procEndProcess;
    // the next ClearCycle comes only after that.
    if (procBeginProcess(name, m, AfRclmQuery, AfRclmCancel, AfRclmQueryCounts, &number, upper, nullptr) != 0) {
      outMsgf(1061, p->name);
      if (ids != nullptr) PK_FREE(ids);
      return BF_NO_MEMORY;
    }
    m->processNumber = number;
    outMsgf(1040, m->srcVolName, p->name, number);
    bfRegisterEventFunc(m->session, AfMoveEvent, m);
    ReportRclmVols(m->transaction, m->srcVolId, ids, count);
    if (ids != nullptr) PK_FREE(ids);
    rc = AfMoveVolume(m);
  }
  // The results are copied in one hold of the mutex so that they belong together, and the copies
  // serve the summary and the statistics below.
  pkAcquireMutex(Mutex());
  const bool failed = m->unreadFiles > 0;
  const int32_t files = m->logFiles, physical = m->physFiles, retryFailures = m->retryFailures;
  const uint64_t bytes = U64(m->logBytes);
  pkReleaseMutex(Mutex());
  if (!offsite) procEndProcess(number, rc == 0 && !failed ? 1 : 0);
  PackedDate end{};
  LocalDate(&end);
  const std::string entity = std::string(p->name) + " (" + m->srcVolName + ")";
  ActivitySummary summary{};
  summary.startTime = m->startDate;
  summary.endTime = end;
  summary.number = number;
  summary.activity = "RECLAMATION";
  summary.entity = entity.c_str();
  summary.examined = HiLo64{static_cast<uint32_t>(files), 0};
  summary.affected = HiLo64{static_cast<uint32_t>(files), 0};
  summary.failed = HiLo64{static_cast<uint32_t>(retryFailures), 0};
  // The low word comes first in HiLo64. Example: 5368709120 bytes, which is 0x140000000, becomes
  // low 0x40000000 and high 1.
  summary.bytes = HiLo64{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)};
  summary.mediaWait = static_cast<int32_t>(m->waitMs / 1000);
  summary.processes = 1;
  summary.successful = rc != 0 || failed ? 0 : 1;
  admup::admLogSummary(summary);
  m->processNumber = 0;
  if (rc == 0 && offsite) {
    tmAbort(m->transaction);
    m->transaction = nullptr;
    for (int32_t k = 0; m->volList != nullptr && m->volList[k] != nullptr; ++k) outMsgf(1041, m->volList[k]);
  } else if (rc == 0) {
    // The batches committed on their own; the volume's state is read anew.
    tmAbort(m->transaction);
    m->transaction = nullptr;
    // Unread files are still on the volume, so it is made unavailable and the deletion is not
    // attempted.
    if (failed) {
      outMsgf(1175, m->srcVolName);
      asMakeVolUnavailable(m->srcVolId);
    } else {
      // The lease is given back first: a leased volume is not deleted.
      ssUnleaseVolId(static_cast<bfSession*>(m->session)->ssSess, m->srcVolId);
      AfDeleteEmptyVolume(m->srcVolId, m->srcVolName, "reclamation");
    }
    outMsgf(1041, m->srcVolName);
  } else {
    int message = ResultMessage(rc);
    if (message < 0) {
      OUT_DIAG("Space reclamation terminated for volume %s - unexpected result code (%d).~", m->srcVolName, rc);
      message = 1092;
    }
    outMsgf(message, m->srcVolName);
  }
  PkTime now{};
  pkGetTime(&now);
  pkAcquireMutex(Mutex());
  // A run that moved no physical file leaves the figures of the last productive run in place.
  if (physical > 0) {
    afRunStats& s = p->lastReclaim;
    std::snprintf(s.name, sizeof s.name, "%.64s", m->srcVolName);
    s.startDate = m->startDate;
    s.logFiles = files;
    s.physFiles = physical;
    s.bytes = m->logBytes;
    s.txns = m->txnsCommitted;
    s.batchAborted = m->batchesRetried;
    s.elapsedMs = pkSubTime(&now, &m->startClock);
    s.waitMs = static_cast<int32_t>(m->waitMs);
    s.reconLogFiles = m->reconFiles;
    s.reconCount = m->reconAggregates;
    s.reconBytes = m->reconBytesBefore;
    s.postReconBytes = m->reconBytesAfter;
    s.reconRegions = m->reconCount;
    s.fileTxnsStarted = m->retryTxns;
    s.fileTxnsAborted = m->retryFailures;
  }
  // An empty name marks that no volume is being reclaimed; it was set before the move began.
  p->statusName[0] = '\0';
  pkReleaseMutex(Mutex());
  // A cancel request applies to this run only and must not stop the next volume's move.
  __atomic_store_n(&m->cancel, 0, __ATOMIC_RELEASE);
  return rc;
}

}  // namespace

// Runs one pool until there is nothing more to do. Each pass of the loop is a full cycle with its
// own transaction, and every exit goes through finish, which is what lets the agent start the pool
// again.
int AfReclamationThread(void* argument) {
  auto* p = static_cast<afPoolDesc*>(argument);
  afMoveCtl* m = p->moveCtl;
  void* session = nullptr;
  // The order matters: the transaction is aborted while its session still exists, and
  // reclaimInProgress is cleared last. Once the flag is 0 a new thread may take over the same move
  // control, so nothing in it may be touched after that.
  auto finish = [&]() {
    if (m->volList != nullptr) PK_FREE(m->volList);
    m->volList = nullptr;
    if (m->transaction != nullptr) tmAbort(m->transaction);
    m->transaction = nullptr;
    if (session != nullptr) bfEndSession(session);
    m->session = nullptr;
    pkAcquireMutex(Mutex());
    p->reclaimInProgress = 0;
    // The migration agent passed the pool over while it was reclaimed: a
    // pool that has a next pool (an update may just have given it one) is
    // looked at again.
    afVars* a = AfAnchor();
    if (p->nextPoolId != 0 && a != nullptr) {
      a->poolChanged = 1;
      pkSignalCondition(&a->poolChangedCond);
    }
    pkReleaseMutex(Mutex());
    return 0;
  };
  if (bfBeginSession(2, &session) != 0) {
    RclmInitError(p->name, BF_NO_MEMORY, 0);
    session = nullptr;
    return finish();
  }
  // One budget for all kinds of failure in the thread. A successful volume does not refill it;
  // only giving up on the offsite volumes does.
  int attempts = kAttempts;
  int32_t lastVol = 0, repeats = 0;
  bool offsiteDone = false;
  // A volume choice that failed with `rc`: its transaction ended and the
  // failure reported; true when the thread tries again (after the delay).
  auto choiceFailed = [&](int rc) {
    // The transaction must end before RclmInitError, which may sleep for a minute; otherwise it
    // would stay open for the whole delay.
    tmAbort(m->transaction);
    m->transaction = nullptr;
    if (attempts-- > 0) {
      RclmInitError(p->name, rc, 1);
      return true;
    }
    RclmInitError(p->name, rc, 0);
    return false;
  };
  for (;;) {
    m->session = session;
    m->transaction = nullptr;
    ClearCycle(m, p);
    // The attributes are refreshed before RECLAIM is read below. The agent also starts threads for
    // stale pools whose old value is 100, so the decision has to rest on the new one.
    if (p->stale != 0 && AfUpdatePool(p) != 0) {
      OUT_DIAG("Error obtaining attributes for pool %s(%d).~", p->name, p->poolId);
      if (attempts-- > 0) {
        RclmInitError(p->name, BF_INTERNAL, 1);
        continue;
      }
      RclmInitError(p->name, BF_INTERNAL, 0);
      return finish();
    }
    pkAcquireMutex(Mutex());
    const int reclaim = p->reclaim;
    pkReleaseMutex(Mutex());
    if (reclaim >= 100) return finish();
    int32_t mountLimit = 0;
    // An unreadable limit does not stop the thread; the test further down applies only when the
    // limit was read.
    const bool limitRead = ssGetMountLimit(p->classId, &mountLimit, nullptr) == 0;
    if (tmBegin(&m->transaction) != 0) {
      m->transaction = nullptr;
      OUT_DIAG("Error beginning transaction.~");
      if (attempts-- > 0) {
        RclmInitError(p->name, BF_INTERNAL, 1);
        continue;
      }
      RclmInitError(p->name, BF_INTERNAL, 0);
      return finish();
    }
    bool offsite = false;
    // Copy pools have negative ids. The flag makes the offsite volumes a single step: once they
    // are done, or there are none, later cycles choose among the leased volumes.
    if (p->poolId < 0 && !offsiteDone) {
      // A copy pool first reclaims its offsite volumes from onsite copies.
      int rc = GetOffsiteVols(m);
      if (rc != 0) {
        if (choiceFailed(rc)) continue;
        // The retries are used up for the offsite choice only. The thread goes on to the other
        // volumes with a fresh budget.
        offsiteDone = true;
        attempts = kAttempts;
        continue;
      }
      offsiteDone = true;
      if (m->volCount == 0) {
        tmAbort(m->transaction);
        m->transaction = nullptr;
        continue;
      }
      offsite = true;
    }
    if (offsite) {
      TRACE(TR_AFMOVE, "Offsite volumes (%d) selected for reclamation for storage pool %s(%d).\n", m->volCount,
            p->name, p->poolId);
      m->srcPoolId = p->poolId;
      m->targetPoolId = p->poolId;
      std::snprintf(m->targetPoolName, sizeof m->targetPoolName, "%s", p->name);
      int rc = DoReclamation(m);
      if (m->transaction != nullptr) tmAbort(m->transaction);
      m->transaction = nullptr;
      // Result 18 ends the thread at once, even with retries left.
      if (rc == 18) return finish();
      if (rc == 0) continue;
      if (attempts-- <= 0) return finish();
      DelayReclamation(p->name);
      // A failed offsite run is repeated from the start: the next cycle builds the list anew, so
      // volumes that no longer qualify drop out.
      offsiteDone = false;
      lastVol = 0;
      repeats = 0;
      continue;
    }
    // With one mount at most and no separate reclaim pool, source and target volumes would compete
    // for the same mount. The offsite step comes earlier and is not held back by this.
    if (limitRead && mountLimit <= 1 && p->reclaimPoolId == 0) {
      TRACE(TR_AFMOVE, "Reclm Thread exiting for pool %s(%d); ClassId=%d, MountLimit=%d.\n", p->name, p->poolId,
            p->classId, mountLimit);
      return finish();
    }
    int rc = LeaseRclmVol(m);
    if (rc != 0) {
      if (choiceFailed(rc)) continue;
      return finish();
    }
    if (m->srcVolId == 0) return finish();
    TRACE(TR_AFMOVE, "Volume %s(%d) selected for reclamation for storage pool %s(%d).\n", m->srcVolName,
          m->srcVolId, p->name, p->poolId);
    // lastVol and repeats persist across cycles so that a volume chosen again and again is
    // noticed. When the check objects, lease and transaction are given back before the next
    // choice.
    if (AfRepeatCheck(m->srcVolId, m->srcVolName, &lastVol, &repeats) != 0) {
      auto* s = static_cast<bfSession*>(session);
      ssUnleaseVolId(s->ssSess, m->srcVolId);
      tmAbort(m->transaction);
      m->transaction = nullptr;
      continue;
    }
    m->srcPoolId = p->poolId;
    // Without a reclaim pool the data stays in its own pool. Example: pool 7 with reclaimPoolId 0
    // targets 7, and with reclaimPoolId 12 it targets 12.
    m->targetPoolId = p->reclaimPoolId != 0 ? p->reclaimPoolId : p->poolId;
    ssGetPoolName(m->transaction, m->targetPoolId, m->targetPoolName);
    rc = DoReclamation(m);
    auto* s = static_cast<bfSession*>(session);
    // DoReclamation gives the lease back only ahead of a deletion. After a failure, unread files
    // or a switch to offsite mode it is still held here.
    ssUnleaseVolId(s->ssSess, m->srcVolId);
    if (m->transaction != nullptr) tmAbort(m->transaction);
    m->transaction = nullptr;
    if (rc == 18) return finish();
    if (rc == 0) continue;
    if (attempts-- <= 0) return finish();
    DelayReclamation(p->name);
    // The same volume may well be chosen again after a failure; clearing the history keeps that
    // retry from counting as a repeat.
    lastVol = 0;
    repeats = 0;
  }
}

// ---------------------------------------------------------------------------
// The agent and its pass
// ---------------------------------------------------------------------------

int CheckReclamation() {
  // Called with the mutex held and returns with it held on every path. It is let go only for the
  // process query, so the pool list is read after it has been taken again.
  pkReleaseMutex(Mutex());
  if (procTypeIsActive("DELETE FILESPACE") != 0) {
    TRACE(TR_AFMOVE, "Reclamation skipped, Delete Filespace active.\n");
    pkAcquireMutex(Mutex());
    return 0;
  }
  pkAcquireMutex(Mutex());
  for (afPoolDesc* p = AfAnchor()->pools; p != nullptr; p = p->next) {
    // A stale pool is not skipped for a RECLAIM of 100, since the stored value may be out of date;
    // the thread refreshes it and decides.
    if (p->poolId == 0 || p->migInProgress != 0 || p->reclaimInProgress != 0 || (p->stale == 0 && p->reclaim >= 100)) {
      TRACE(TR_AFMOVE, "Arch Rclm Agent skipping pool %s(%d); MigExecuting=%d, RclmExecuting=%d, Reclaim=%d.\n",
            p->name, p->poolId, p->migInProgress, p->reclaimInProgress, p->reclaim);
      continue;
    }
    TRACE(TR_AFMOVE, "Arch Rclm Agent starting reclamation thread for pool %s(%d).\n", p->name, p->poolId);
    // A failed start ends the pass with -1. The agent repeats the pass from the first pool, and
    // those already started are skipped by their reclaimInProgress.
    if (AfStartReclamation(p) != 0) return -1;
  }
  return 0;
}

int AfStartReclamation(afPoolDesc* p) {
  // Held since a stand-alone restore: the pool's volumes may be another
  // server's.
  if (optRestoreHold()) {
    // Returns 0, not an error: the agent would otherwise stall and retry every 30 seconds for as
    // long as the hold lasts.
    TRACE(TR_AFMOVE, "Reclamation of pool %s(%d) held since the database was restored.\n", p->name, p->poolId);
    return 0;
  }
  int thread = 0;
  if (pkBeginNamedThread(AfReclamationThread, p, nullptr, &thread, "AfReclamationThread") != 0) {
    OUT_DIAG("Error creating archival reclamation thread.~");
    return -1;
  }
  // Set after the thread exists, which works because the caller holds the mutex. The new thread
  // needs that mutex to clear the flag, so even one that finishes at once cannot clear it before
  // it is set.
  p->reclaimInProgress = 1;
  pkDetachThread(thread);
  return 0;
}

int AfReclamationAgent(void*) {
  for (;;) {
    // The wait comes first, so the first pass is an hour after the agent starts. An invalid server
    // date costs a whole period, as the loop returns to this wait.
    pkDelayThread(kAgentPeriodMs);
    int valid = 0;
    if (admCheckServerDate(&valid) != 0 || valid == 0) {
      outMsgf(110);
      continue;
    }
    if (asCheckPendingVols() != 0)
      OUT_DIAG("Error checking pending volumes for completion of reuse delay period.~");
    pkAcquireMutex(Mutex());
    while (CheckReclamation() != 0) {
      // The mutex is released for the stall so that other threads can work, and taken again
      // because CheckReclamation expects it.
      pkReleaseMutex(Mutex());
      OUT_DIAG("Arch reclamation agent stalled - retry in 30 seconds.~");
      pkDelayThread(kStallMs);
      pkAcquireMutex(Mutex());
    }
    pkReleaseMutex(Mutex());
  }
}

int AfStartReclamation() {
  int expected = 0;
  // The exchange lets one caller through; later calls return 0 without a second agent. If the
  // thread can't be created the flag goes back to 0, so a later call may try again.
  if (!gAgentStarted.compare_exchange_strong(expected, 1)) return 0;
  int thread = 0;
  if (pkBeginNamedThread(AfReclamationAgent, nullptr, nullptr, &thread, "AfReclamationAgent") != 0) {
    gAgentStarted = 0;
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}

// ---------------------------------------------------------------------------
// Process callbacks
// ---------------------------------------------------------------------------

int AfRclmQuery(int32_t, void* data, char* status) {
  auto* m = static_cast<afMoveCtl*>(data);
  // With no move control or no buffer the answer is still 0 and the status is left untouched.
  if (m == nullptr || status == nullptr) return 0;
  const af::MoveFigures f = af::TakeMoveFigures(m);
  char text[OUT_MAX_MESSAGE + 1] = "";
  // Offsite mode covers several volumes, so its text names the pool; otherwise it names the source
  // volume and its pool.
  if (m->otherVols != 0)
    outFmtMsgf(text, 1052, m->poolName, f.files, f.bytes.c_str(), f.unread, f.unreadBytes.c_str(), f.current.c_str());
  else
    outFmtMsgf(text, 1051, m->srcVolName, m->pool != nullptr ? m->pool->name : "", f.files, f.bytes.c_str(), f.unread,
               f.unreadBytes.c_str(), f.current.c_str());
  af::MoveStatus(m, text, status);
  return 0;
}

int AfRclmQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  return AfMoveQueryCounts(static_cast<afMoveCtl*>(data), files, bytes);
}

// Unlike a migration's cancel, a reclamation's answers 0 whatever the media
// waits' cancel gave.
int AfRclmCancel(int32_t, void* data, const char* administrator) {
  auto* m = static_cast<afMoveCtl*>(data);
  if (m == nullptr) return 0;
  af::CancelMove(m, administrator);
  return 0;
}
