// Migration of sequential pools down the pool chain: the restart scan, the
// agent that wakes on the store's pool notifications and starts one
// migration thread per pool whose volumes in use reach HIGHMIG, the choice
// and lease of the least recently read volume, and the migration of one
// volume as a background process through the move engine, until the
// volumes in use fall to LOWMIG (bitfile/README.md, "Sequential
// migration").
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af_move.h"
#include "bitfile/af_remote_int.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "sequential/as_admin.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "storage/ss_records.h"

namespace {

constexpr int kFirstDelayMs = 2000;
constexpr int kStallMs = 30000;
constexpr int kDelaySeconds = 60;
constexpr int kAttempts = 5;
constexpr int32_t kLeaseMigrate = 4;
constexpr int kClusterColumns = 9;
constexpr int kInUseWaitMs = 5000;
constexpr int kInUseWaits = 12;

std::atomic<int> gAgentStarted{0};


MutexHandle* Mutex() { return &BfAnchor()->mutex; }

void DelayMigration(const char* pool) {
  outMsgf(1002, pool, kDelaySeconds);
  pkDelayThread(kDelaySeconds * 1000);
  outMsgf(1003, pool);
}

void MigrInitError(const char* pool, int code, int delay) {
  outMsgf(code == BF_LOCK_REFUSED ? 1115 : code == BF_NO_MEMORY ? 1116 : 1117, pool);
  if (delay != 0) DelayMigration(pool);
}

// Whether the descriptor must be read again before use.
bool Stale(afPoolDesc* p) {
  pkAcquireMutex(Mutex());
  const bool stale = p->stale != 0;
  pkReleaseMutex(Mutex());
  return stale;
}

int MapStorageCode(int rc) { return rc == 262 ? BF_LOCK_REFUSED : rc == 263 ? BF_NO_MEMORY : BF_INTERNAL; }

// The least recently read volume of the pool that passes the migration
// delay in effect, leased to the session: 0 with or without a selection
// (srcVolId 0), 82, 83 or 87. A volume that is busy or leased elsewhere is
// passed over and the search repeated; a search that offers a volume it
// offered before in this call ends without a selection rather than asking
// again and again. A volume that a store is filling is never chosen (the
// search passes it over, and one that a store took between the search and
// the lease is given back): migration could not empty it while the store
// adds to it, its reads would wait on the store's writes while the store
// waits on the migration, and the repeated-selection guard would count
// every such choice against a volume that is sound. `*inUseSkipped` says
// whether a volume was passed over for that reason.
int LeaseMigrVol(afMoveCtl* m, int32_t migDelay, int* delayLimited, int* inUseSkipped) {
  int32_t refused[8] = {};
  int refusedCount = 0;
  *inUseSkipped = 0;
  for (;;) {
    m->srcVolId = 0;
    m->srcVolName[0] = '\0';
    int32_t volId = 0;
    char name[AS_VOL_NAME_SIZE] = "";
    int skipped = 0, inUse = 0;
    int rc = asGetLRRMigrVol(m->pool->poolId, migDelay, &volId, name, &skipped, &inUse);
    *delayLimited = skipped;
    if (inUse != 0) *inUseSkipped = 1;
    if (rc != 0) return MapStorageCode(rc);
    if (volId == 0) return 0;
    for (int i = 0; i < refusedCount; ++i)
      if (refused[i] == volId) return 0;
    auto* s = static_cast<bfSession*>(m->session);
    int32_t holder = 0;
    rc = ssLeaseVolId(s->ssSess, m->transaction, volId, 0, kLeaseMigrate, &holder);
    if (rc == 0) {
      // Leased, the volume takes no new store; one that a store took
      // before the lease is given back.
      rc = asTestVolInUseByStore(m->transaction, volId, &inUse);
      if (rc != 0) {
        ssUnleaseVolId(s->ssSess, volId);
        return MapStorageCode(rc);
      }
      if (inUse == 0) {
        m->srcVolId = volId;
        std::snprintf(m->srcVolName, sizeof m->srcVolName, "%s", name);
        return 0;
      }
      ssUnleaseVolId(s->ssSess, volId);
      *inUseSkipped = 1;
      TRACE(TR_AFMOVE, "Volume %s(%d) passed over for migration: a store is filling it.\n", name, volId);
    } else if (rc != 145 && rc != 155) {
      return MapStorageCode(rc);
    } else {
      TRACE(TR_AFMOVE, "Volume %s(%d) passed over for migration: busy or leased (%d).\n", name, volId, rc);
    }
    if (refusedCount == static_cast<int>(sizeof refused / sizeof refused[0])) return 0;
    refused[refusedCount++] = volId;
  }
}

// 1 (and the delay lifted) when the pool is still above its low count,
// MIGCONTINUE is YES and the last search passed volumes over only because
// of the delay; else 0.
int ContinueMigration(afPoolDesc* p, int32_t migContinue, int32_t* migDelay, int* delayLimited) {
  pkAcquireMutex(Mutex());
  const bool above = p->volsInUse > p->lowMigVols;
  pkReleaseMutex(Mutex());
  if (!above || migContinue != 1 || *delayLimited == 0) return 0;
  *migDelay = 0;
  *delayLimited = 0;
  return 1;
}

void ReportMigrVols(tmTxnDesc* t, int32_t volId) {
  int32_t* ids = nullptr;
  int32_t count = 0;
  if (AfGetVolList(t, volId, nullptr, &ids, &count) != 0) {
    if (ids != nullptr) PK_FREE(ids);
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] == 0) continue;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    if (ssGetVolName(t, ids[i], name) == 0) {
      outMsgf(1102, name);
    } else {
      char id[16];
      std::snprintf(id, sizeof id, "(%d)", ids[i]);
      outMsgf(1102, id);
    }
  }
  if (count > 0) bf::Neighbours().asExpectedUse(t, ids, count);
  if (ids != nullptr) PK_FREE(ids);
}

int ResultMessage(int result) {
  switch (result) {
    case 0: return 1101;
    case 18: return 1120;
    case 15: return 1121;
    case 16:
    case 17: return 1122;
    case 5: return 1123;
    case 7: return 1124;
    case 8: return 1125;
    case 2:
    case 13: return 1126;
    case 3: return 1127;
    case 85: return 1128;
    case 86: return 1129;
    case 82: return 1130;
    case 84: return 1131;
    case 83: return 1132;
    case 87: return 1133;
    case 88: return 1135;
    default: return -1;
  }
}

// Clears the per-volume fields of the pool's move control for a cycle.
void ClearCycle(afMoveCtl* m, afPoolDesc* p, void* session) {
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  m->pool = p;
  m->session = session;
  m->processClass = AF_MOVE_CLASS_MIGRATE;
  m->opCode = 9;
  LocalDate(&m->startDate);
  pkGetTime(&m->startClock);
}

int DoMigration(afMoveCtl* m) {
  afPoolDesc* p = m->pool;
  if (pkTestMemory() < -1) {
    outMsgf(1116, p->name);
    return BF_NO_MEMORY;
  }
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  bf::ProcessNames(1010, true, name, upper);
  int32_t number = 0;
  if (procBeginProcess(name, m, AfMigrQuery, AfMigrCancel, AfMigrQueryCounts, &number, upper, nullptr) != 0) {
    outMsgf(1116, p->name);
    return BF_NO_MEMORY;
  }
  m->processNumber = number;
  outMsgf(1100, m->srcVolName, p->name, number);
  bfRegisterEventFunc(m->session, AfMoveEvent, m);
  m->processClass = AF_MOVE_CLASS_MIGRATE;
  m->opCode = 9;
  pkAcquireMutex(Mutex());
  p->migBytes = HiLo64{0, 0};
  p->migStart = static_cast<int32_t>(pkNow());
  p->migElapsedMs = 0;
  std::snprintf(p->statusName, sizeof p->statusName, "%.64s", m->srcVolName);
  pkReleaseMutex(Mutex());
  ReportMigrVols(m->transaction, m->srcVolId);
  int rc = AfMoveVolume(m);
  int message = ResultMessage(rc);
  if (message < 0) {
    OUT_DIAG("Migration terminated for volume %s - unexpected result code (%d).~", m->srcVolName, rc);
    message = 1133;
  }
  outMsgf(message, m->srcVolName);
  pkAcquireMutex(Mutex());
  const bool failed = m->unreadFiles > 0;
  const int32_t files = m->logFiles, physical = m->physFiles, retryFailures = m->retryFailures;
  const HiLo64 bytes = m->logBytes;
  pkReleaseMutex(Mutex());
  procEndProcess(number, rc == 0 && !failed ? 1 : 0);
  m->processNumber = 0;
  PackedDate end{};
  LocalDate(&end);
  ActivitySummary summary{};
  summary.startTime = m->startDate;
  summary.endTime = end;
  summary.number = number;
  summary.activity = "MIGRATION";
  summary.entity = p->name;
  summary.examined = HiLo64{static_cast<uint32_t>(files), 0};
  summary.affected = HiLo64{static_cast<uint32_t>(files), 0};
  summary.failed = HiLo64{static_cast<uint32_t>(retryFailures), 0};
  summary.bytes = bytes;
  summary.mediaWait = static_cast<int32_t>(m->waitMs / 1000);
  summary.processes = 1;
  summary.successful = rc != 0 || failed ? 0 : 1;
  admup::admLogSummary(summary);
  PkTime now{};
  pkGetTime(&now);
  pkAcquireMutex(Mutex());
  p->migElapsedMs = pkSubTime(&now, &m->startClock);
  p->migBytes = bytes;
  if (physical > 0) {
    afRunStats& s = p->lastMig;
    std::snprintf(s.name, sizeof s.name, "%.64s", m->srcVolName);
    s.startDate = m->startDate;
    s.logFiles = files;
    s.physFiles = physical;
    s.bytes = bytes;
    s.txns = m->txnsCommitted;
    s.batchAborted = m->batchesRetried;
    s.elapsedMs = p->migElapsedMs;
    s.waitMs = static_cast<int32_t>(m->waitMs);
    s.fileTxnsStarted = m->retryTxns;
    s.fileTxnsAborted = m->retryFailures;
    s.processes = 1;
    s.processMs = p->migElapsedMs;
  }
  p->statusName[0] = '\0';
  pkReleaseMutex(Mutex());
  __atomic_store_n(&m->cancel, 0, __ATOMIC_RELEASE);
  return rc;
}

// The end of a migration thread: the transaction and the session end, the
// pool is free for the agents again.
void EndThread(afPoolDesc* p, void* session) {
  afMoveCtl* m = p->moveCtl;
  if (m->transaction != nullptr) tmAbort(m->transaction);
  m->transaction = nullptr;
  if (session != nullptr) bfEndSession(session);
  m->session = nullptr;
  pkAcquireMutex(Mutex());
  p->migInProgress = 0;
  p->statusName[0] = '\0';
  // Reclamation asked for while this thread ran waits for its end.
  afVars* a = AfAnchor();
  if (a != nullptr && a->reclaimRequest != 0) {
    a->poolChanged = 1;
    pkSignalCondition(&a->poolChangedCond);
  }
  pkReleaseMutex(Mutex());
}

int AfMigrationThread(void* argument) {
  auto* p = static_cast<afPoolDesc*>(argument);
  afMoveCtl* m = p->moveCtl;
  void* session = nullptr;
  if (Stale(p) && AfUpdatePool(p) != 0) {
    OUT_DIAG("Error obtaining attributes for pool %s(%d).~", p->name, p->poolId);
    MigrInitError(p->name, BF_INTERNAL, 0);
    EndThread(p, nullptr);
    return 0;
  }
  pkAcquireMutex(Mutex());
  const int32_t nextId = p->nextPoolId;
  pkReleaseMutex(Mutex());
  if (nextId == 0) {
    EndThread(p, nullptr);
    return 0;
  }
  afPoolDesc* next = nullptr;
  if (AfGetPool(nextId, &next) != 0 || next == nullptr) {
    OUT_DIAG("Error locating pool descriptor for pool id %d.~", nextId);
    MigrInitError(p->name, BF_INTERNAL, 0);
    EndThread(p, nullptr);
    return 0;
  }
  pkAcquireMutex(Mutex());
  const int32_t foundId = next->poolId, nextClass = next->classId, classId = p->classId;
  const bool needed = p->highMig < 100 && p->nextPoolId != 0 && p->volsInUse >= p->highMigVols;
  pkReleaseMutex(Mutex());
  if (foundId != nextId) {
    OUT_DIAG("Descriptor mismatch error for next pool id %d, %d.~", foundId, nextId);
    MigrInitError(p->name, BF_INTERNAL, 0);
    EndThread(p, nullptr);
    return 0;
  }
  int32_t mountLimit = 0;
  if (nextClass == classId && ssGetMountLimit(classId, &mountLimit, nullptr) == 0 && mountLimit <= 1) {
    TRACE(TR_AFMOVE, "Migr Thread exiting for pool %s(%d); ClassId=%d, MountLimit=%d.\n", p->name, p->poolId,
          classId, mountLimit);
    EndThread(p, nullptr);
    return 0;
  }
  if (!needed) {
    EndThread(p, nullptr);
    return 0;
  }
  if (bfBeginSession(2, &session) != 0) {
    MigrInitError(p->name, BF_NO_MEMORY, 0);
    EndThread(p, nullptr);
    return 0;
  }
  int attempts = kAttempts;
  int inUseWaits = 0;
  int32_t lastVol = 0, repeats = 0;
  int delayLimited = 0;
  pkAcquireMutex(Mutex());
  int32_t migDelay = p->migDelay;
  pkReleaseMutex(Mutex());
  // A failure that leaves attempts takes one and waits; 0 when none was left.
  auto retry = [&](int code) {
    if (attempts > 0) {
      --attempts;
      MigrInitError(p->name, code, 1);
      return true;
    }
    MigrInitError(p->name, code, 0);
    return false;
  };
  for (;;) {
    ClearCycle(m, p, session);
    if (Stale(p) && AfUpdatePool(p) != 0) {
      OUT_DIAG("Error obtaining attributes for pool %s(%d).~", p->name, p->poolId);
      if (retry(BF_INTERNAL)) continue;
      break;
    }
    pkAcquireMutex(Mutex());
    const bool stop = p->highMig >= 100 || p->nextPoolId == 0 || (p->lowMig > 0 && p->volsInUse <= p->lowMigVols);
    const int32_t target = p->nextPoolId, migContinue = p->migContinue;
    pkReleaseMutex(Mutex());
    if (stop) break;
    if (tmBegin(&m->transaction) != 0) {
      m->transaction = nullptr;
      OUT_DIAG("Error beginning transaction.~");
      if (retry(BF_INTERNAL)) continue;
      break;
    }
    int inUseSkipped = 0;
    int rc = LeaseMigrVol(m, migDelay, &delayLimited, &inUseSkipped);
    if (rc != 0) {
      tmAbort(m->transaction);
      m->transaction = nullptr;
      if (retry(rc)) continue;
      break;
    }
    if (m->srcVolId == 0) {
      tmAbort(m->transaction);
      m->transaction = nullptr;
      if (ContinueMigration(p, migContinue, &migDelay, &delayLimited) == 1) continue;
      // Only volumes that stores are filling are left to migrate: they are
      // looked at again once the stores have had time to let them go,
      // since their release wakes no one; for a minute at most, after which
      // the next pool notification starts the migration again.
      if (inUseSkipped != 0 && inUseWaits < kInUseWaits) {
        ++inUseWaits;
        TRACE(TR_AFMOVE, "Migr Thread for pool %s(%d) waits for volumes in use by stores.\n", p->name, p->poolId);
        pkDelayThread(kInUseWaitMs);
        continue;
      }
      break;
    }
    inUseWaits = 0;
    TRACE(TR_AFMOVE, "Volume %s(%d) selected for migration from storage pool %s(%d).\n", m->srcVolName,
          m->srcVolId, p->name, p->poolId);
    auto* s = static_cast<bfSession*>(session);
    if (AfRepeatCheck(m->srcVolId, m->srcVolName, &lastVol, &repeats) != 0) {
      ssUnleaseVolId(s->ssSess, m->srcVolId);
      tmAbort(m->transaction);
      m->transaction = nullptr;
      continue;
    }
    m->srcPoolId = p->poolId;
    m->targetPoolId = target;
    ssGetPoolName(m->transaction, target, m->targetPoolName);
    rc = DoMigration(m);
    ssUnleaseVolId(s->ssSess, m->srcVolId);
    if (m->transaction != nullptr) tmAbort(m->transaction);
    m->transaction = nullptr;
    if (rc == 18) break;
    if (rc == 0) continue;
    if (attempts <= 0) break;
    --attempts;
    DelayMigration(p->name);
    lastVol = 0;
    repeats = 0;
  }
  EndThread(p, session);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The repeated-selection guard
// ---------------------------------------------------------------------------

int AfRepeatCheck(int32_t volId, const char* volName, int32_t* lastVol, int32_t* count) {
  if (*lastVol == 0 || *lastVol != volId) {
    *lastVol = volId;
    *count = 1;
    return 0;
  }
  if (++*count <= 3) {
    pkDelayThread(5000);
    return -1;
  }
  if (asMakeVolUnavailable(volId) == 0) outMsgf(1180, volName);
  *lastVol = 0;
  *count = 0;
  return -1;
}

// ---------------------------------------------------------------------------
// What the migration and reclamation processes share
// ---------------------------------------------------------------------------

int AfMoveQueryCounts(afMoveCtl* m, int32_t* files, HiLo64* bytes) {
  *files = 0;
  *bytes = HiLo64{0, 0};
  if (m == nullptr) return 0;
  pkAcquireMutex(Mutex());
  *files = m->logFiles;
  *bytes = m->logBytes;
  pkReleaseMutex(Mutex());
  return 0;
}

// ---------------------------------------------------------------------------
// The restart scan, the agent and its pass
// ---------------------------------------------------------------------------

int AfMigrationRestart() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning search transaction.~");
    return BF_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfClusters, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfClusters);
    tmAbort(t);
    return BF_INTERNAL;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfClusters);
    tmAbort(t);
    return BF_NO_MEMORY;
  }
  int32_t last = 0;
  for (;;) {
    ColumnVector row[kClusterColumns]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    const int32_t poolId = tbIntColumn(row[0], 0);
    if (poolId == last) continue;
    last = poolId;
    afPoolDesc* d = nullptr;
    if (AfGetPool(poolId, &d) != 0 || d == nullptr) continue;  // a pool gone meanwhile
    pkAcquireMutex(Mutex());
    d->stale = 1;
    pkReleaseMutex(Mutex());
  }
  tmAbort(t);
  return 0;
}

int CheckMigration() {
  afVars* a = AfAnchor();
  // Reclamation asked for (by UPDATE STGPOOL, or at the start) may begin in
  // this pass unless a file-space deletion runs; the request then waits.
  pkReleaseMutex(Mutex());
  const bool deleting = procTypeIsActive("DELETE FILESPACE") != 0;
  pkAcquireMutex(Mutex());
  const bool mayReclaim = !deleting && a->reclaimRequest != 0;
  // A pool that reclamation was asked for while a migration thread still
  // refreshes it keeps the request: that thread's end looks again.
  bool reclaimWaits = false;
  for (afPoolDesc* p = a->pools; p != nullptr; p = p->next) {
    if (p->poolId == 0) continue;
    if (p->migInProgress != 0 || p->reclaimInProgress != 0) {
      TRACE(TR_AFMOVE, "Arch Migr Agent skipping pool %s(%d); MigExecuting=%d, RclmExecuting=%d.\n", p->name,
            p->poolId, p->migInProgress, p->reclaimInProgress);
      if (mayReclaim && p->migInProgress != 0 && (p->poolId < 0 || p->nextPoolId == 0)) reclaimWaits = true;
      continue;
    }
    // A pool without a next pool (copy pools never have one) is reclaimed
    // when reclamation was asked for. A descriptor to refresh that cannot
    // be reclaimed now gets the migration thread, which refreshes it and
    // migrates if an update gave the pool a next pool.
    if (p->poolId < 0 || p->nextPoolId == 0) {
      if (p->stale == 0 && p->reclaim >= 100) {
        TRACE(TR_AFMOVE, "Arch Migr Agent skipping pool %s(%d); Reclaim=%d\n", p->name, p->poolId, p->reclaim);
        continue;
      }
      if (mayReclaim) {
        TRACE(TR_AFMOVE, "Arch Migr Agent starting reclamation thread for pool %s(%d).\n", p->name, p->poolId);
        if (AfStartReclamation(p) != 0) return -1;
        continue;
      }
      if (deleting) TRACE(TR_AFMOVE, "Reclamation skipped, Delete Filespace active.\n");
      if (p->poolId < 0 || p->stale == 0) continue;
    } else if (p->stale == 0 && (p->highMig >= 100 || p->volsInUse < p->highMigVols)) {
      TRACE(TR_AFMOVE, "Arch Migr Agent skipping pool %s(%d); HighMig=%d, UsedVols=%d, HighMigVols=%d\n", p->name,
            p->poolId, p->highMig, p->volsInUse, p->highMigVols);
      continue;
    }
    TRACE(TR_AFMOVE, "Arch Migr Agent starting migration thread for pool %s(%d).\n", p->name, p->poolId);
    int thread = 0;
    if (pkBeginNamedThread(AfMigrationThread, p, nullptr, &thread, "AfMigrationThread") != 0) {
      OUT_DIAG("Error creating archival migration thread.~");
      return -1;
    }
    p->migInProgress = 1;
    pkDetachThread(thread);
  }
  if (mayReclaim && !reclaimWaits) a->reclaimRequest = 0;
  return 0;
}

// The descriptors of the pools that notifications named before this server
// had them (taken from the anchor's list under the mutex, made outside it).
static void MakeNewPools(afVars* a) {
  int32_t ids[sizeof a->newPools / sizeof a->newPools[0]];
  pkAcquireMutex(Mutex());
  const int32_t count = a->newPoolCount;
  const bool lost = a->newPoolsLost != 0;
  std::memcpy(ids, a->newPools, sizeof ids);
  a->newPoolCount = 0;
  a->newPoolsLost = 0;
  pkReleaseMutex(Mutex());
  for (int32_t i = 0; i < count; ++i) {
    afPoolDesc* d = nullptr;
    if (AfGetPool(ids[i], &d) != 0) TRACE(TR_AFMOVE, "Pool %d named by a notification not found.\n", ids[i]);
  }
  if (lost && AfMigrationRestart() != 0) OUT_DIAG("The pools holding data are looked at once they are used.~");
}

int AfMigrationAgent(void*) {
  afVars* a = AfAnchor();
  pkDelayThread(kFirstDelayMs);
  for (;;) {
    MakeNewPools(a);
    int valid = 0;
    if (admCheckServerDate(&valid) != 0 || valid == 0) {
      outMsgf(110);
    } else {
      pkAcquireMutex(Mutex());
      while (CheckMigration() != 0) {
        pkReleaseMutex(Mutex());
        OUT_DIAG("Arch migration agent stalled - retry in 30 seconds.~");
        pkDelayThread(kStallMs);
        pkAcquireMutex(Mutex());
      }
      pkReleaseMutex(Mutex());
    }
    pkAcquireMutex(Mutex());
    while (a->poolChanged == 0) pkWaitCondition(&a->poolChangedCond, Mutex());
    a->poolChanged = 0;
    pkReleaseMutex(Mutex());
  }
}

int AfStartMigration() {
  if (AfAnchor() == nullptr) return 0;
  int expected = 0;
  if (!gAgentStarted.compare_exchange_strong(expected, 1)) return 0;
  if (AfMigrationRestart() != 0) OUT_DIAG("The pools holding data are looked at once they are used.~");
  int thread = 0;
  if (pkBeginNamedThread(AfMigrationAgent, nullptr, nullptr, &thread, "AfMigrationAgent") != 0) {
    gAgentStarted = 0;
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}

// ---------------------------------------------------------------------------
// Process callbacks
// ---------------------------------------------------------------------------

// The migration's and the reclamation's queries differ in their messages.
int AfMigrQuery(int32_t, void* data, char* status) {
  auto* m = static_cast<afMoveCtl*>(data);
  if (m == nullptr || status == nullptr) return 0;
  const af::MoveFigures f = af::TakeMoveFigures(m);
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, 1105, m->srcVolName, m->pool != nullptr ? m->pool->name : "", f.files, f.bytes.c_str(), f.unread,
             f.unreadBytes.c_str(), f.current.c_str());
  af::MoveStatus(m, text, status);
  return 0;
}

int AfMigrQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  return AfMoveQueryCounts(static_cast<afMoveCtl*>(data), files, bytes);
}

int AfMigrCancel(int32_t, void* data, const char* administrator) {
  auto* m = static_cast<afMoveCtl*>(data);
  if (m == nullptr) return 0;
  return af::CancelMove(m, administrator);
}
