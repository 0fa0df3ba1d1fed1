// Migration of disk pools down their pool chain: an agent thread that waits
// on the disk store's migration condition and, for each disk pool whose
// occupancy of primary copies lies above its high threshold, starts one
// migration process (a thread of its own) that moves whole bitfiles,
// largest clusters first, into the pool's next pool until the occupancy
// is at or below the low threshold. In a pool with CACHE=YES the disk copy
// stays as a cached copy (bitfile/README.md, "Disk migration").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bitfile/df_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

constexpr int kCancelled = 18;
constexpr int kNothingLeft = 80;

std::string Text64(uint64_t v) { return std::to_string(v); }
HiLo64 H(uint64_t v) { return HiLo64{af::Lo(v), af::Hi(v)}; }

// One bitfile chosen for a batch, as its copy's attributes were read.
struct MigrFile {
  int32_t srvId;
  uint64_t bitfileId;
  int32_t ck1;
  int32_t ck2;
  uint64_t space;
  int32_t files;
};

// One migration process of one pool. The counters that the query and
// count callbacks read are written under the bitfile anchor's mutex.
struct dfMigrCtl {
  dfPoolDesc* pool = nullptr;
  int32_t poolId = 0;
  char poolName[BF_POOL_NAME_SIZE] = "";
  int32_t nextPoolId = 0;
  char nextPoolName[BF_POOL_NAME_SIZE] = "";
  int32_t cache = 0;
  int32_t processNumber = 0;
  void* session = nullptr;
  int32_t cancel = 0;
  // Totals (committed) and the bitfile being moved.
  int32_t logFiles = 0;
  int32_t physFiles = 0;
  uint64_t bytes = 0;
  int32_t failedFiles = 0;
  uint64_t failedBytes = 0;
  uint64_t currentBytes = 0;
  int32_t txnsEnded = 0;
  int32_t batchAborted = 0;
  int32_t fileTxnsStarted = 0;
  int32_t fileTxnsAborted = 0;
  PackedDate startDate{};
  PkTime startClock{};
  // Bitfiles given up in this run, and clusters with nothing left to move.
  std::set<std::pair<int32_t, uint64_t>> skipped;
  std::set<std::vector<int32_t>> doneClusters;
};

MutexHandle* Mutex() { return &BfAnchor()->mutex; }

bool Cancelled(const dfMigrCtl* m) { return __atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0; }

void SetCurrent(dfMigrCtl* m, uint64_t bytes) {
  pkAcquireMutex(Mutex());
  m->currentBytes = bytes;
  pkReleaseMutex(Mutex());
}

int Failure(int line, int rc, const char* table, int message) {
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return BF_LOG_FULL;
  }
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return BF_DB_FULL;
  }
  outMsgf(message, __FILE__, line, rc, table);
  return BF_INTERNAL;
}

// ---------------------------------------------------------------------------
// Choosing a batch
// ---------------------------------------------------------------------------

// The next batch of the pool: the primary copies of its largest cluster
// that has any left to move in this run, up to MOVEBATCHSIZE bitfiles and
// MOVESIZETHRESH megabytes, all of one cluster. 0 with at least one, 80
// when no cluster has any, or a failure.
int ChooseBatch(dfMigrCtl* m, std::vector<MigrFile>* batch) {
  batch->clear();
  const ServerOptions* o = optServerOptions();
  const size_t batchSize = static_cast<size_t>(o != nullptr && o->moveBatchSize > 0 ? o->moveBatchSize : 40);
  const uint64_t threshold =
      static_cast<uint64_t>(o != nullptr && o->moveSizeThresh > 0 ? o->moveSizeThresh : 500) * 1048576ULL;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return BF_INTERNAL;
  }
  auto done = [&](int rc) {
    tmAbort(t);
    return rc;
  };
  for (;;) {
    if (DfLockBfRoot(t, sLock) != 0) return done(BF_LOCK_REFUSED);
    TableHandle* cand = nullptr;
    int rc = af::Open(t, kDfMigrCandidates, &cand);
    if (rc != 0) return done(rc);
    ColumnVector key[5] = {tbInt32Column(m->poolId)};
    if (tbSearchBounds(cand, key, 1, 0, key, 1, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfMigrCandidates);
      return done(BF_INTERNAL);
    }
    std::vector<int32_t> cluster;
    for (;;) {
      ColumnVector row[5]{};
      rc = tbFetchPrev(cand, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) return done(Failure(__LINE__, rc, kDfMigrCandidates, 106));
      std::vector<int32_t> c = {tbIntColumn(row[2], 0), tbIntColumn(row[3], 0), tbIntColumn(row[4], 0)};
      if (m->doneClusters.count(c) == 0) {
        cluster = c;
        break;
      }
    }
    if (cluster.empty()) return done(kNothingLeft);
    TableHandle* migr = nullptr;
    if ((rc = af::Open(t, kDfMigrBitfiles, &migr)) != 0) return done(rc);
    ColumnVector k[5] = {tbInt32Column(m->poolId), tbInt32Column(cluster[0]), tbInt32Column(cluster[1]),
                         tbInt32Column(cluster[2])};
    if (tbSearchBounds(migr, k, 4, 0, k, 4, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfMigrBitfiles);
      return done(BF_INTERNAL);
    }
    std::vector<std::pair<int32_t, uint64_t>> ids;
    for (;;) {
      ColumnVector row[5]{};
      rc = tbFetchNext(migr, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) return done(Failure(__LINE__, rc, kDfMigrBitfiles, 106));
      std::pair<int32_t, uint64_t> id{tbIntColumn(row[1], 0), Get64(row[4])};
      if (m->skipped.count(id) == 0) ids.push_back(id);
      if (ids.size() >= batchSize) break;
    }
    DfUnlockBfRoot(t);
    uint64_t bytes = 0;
    for (const auto& id : ids) {
      if (batch->size() >= batchSize || (!batch->empty() && bytes >= threshold)) break;
      dfBitfile* b = nullptr;
      rc = DfGetBitfileAttr(t, m->poolId, id.first, id.second, &b);
      if (rc == BF_NOT_FOUND) continue;  // deleted meanwhile
      if (rc != 0) return done(rc);
      int32_t files = b->aggregate != 0 && b->aggrFiles > 0 ? b->aggrFiles : 1;
      if (b->cached == 0) batch->push_back({id.first, id.second, b->ck1, b->ck2, b->spaceUsed, files});
      bytes += b->spaceUsed;
      DfFreeBitfile(b);
    }
    if (!batch->empty()) return done(0);
    m->doneClusters.insert(cluster);
  }
}

// ---------------------------------------------------------------------------
// Moving a bitfile
// ---------------------------------------------------------------------------

// Keeps the disk copy of a migrated primary copy as a cached copy: its
// DF.Bitfiles row becomes kind 2, its DF.MigrBitfiles row goes, a
// DF.CachedBitfiles row comes, and its cluster's occupancy falls as for a
// deletion; the disk space stays taken until the cache is reclaimed.
int MakeCached(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  tmTxnDesc* t = bfTxn->txn;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfBitfiles, &h);
  if (rc != 0) return rc;
  ColumnVector row[11]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if ((rc = df::FetchBitfileRow(h, srvId, bitfileId, poolId, row, buffer, sizeof buffer)) != 0) return rc;
  if (tbIntColumn(row[5], 0) != DF_KIND_PRIMARY) return 81;
  const int32_t ck1 = tbIntColumn(row[3], 0), ck2 = tbIntColumn(row[4], 0);
  const uint64_t space = Get64(row[8]);
  const PackedDate date = df::GetDate(row[10]);
  ColumnVector update[11]{};
  update[0] = row[0];
  update[1] = row[1];
  update[2] = row[2];
  update[5] = tbInt16Column(DF_KIND_CACHED);
  if ((rc = tbUpdate(h, update, 5)) != 0) return Failure(__LINE__, rc, kDfBitfiles, 103);
  int failed = 0;
  if ((rc = df::DeleteMigratableRow(t, poolId, srvId, ck1, ck2, bitfileId, &failed)) != 0) return rc;
  if (failed != 0) return Failure(__LINE__, failed, kDfMigrBitfiles, 104);
  TableHandle* cached = nullptr;
  if ((rc = af::Open(t, kDfCachedBitfiles, &cached)) != 0) return rc;
  ColumnVector c[5] = {tbInt32Column(poolId), tbInt32Column(DfGetReclaimPriority(date, space)),
                       tbInt32Column(srvId), I64(bitfileId), I64(space)};
  if ((rc = tbInsert(cached, c)) != 0) return Failure(__LINE__, rc, kDfCachedBitfiles, 102);
  uint64_t logical = 0;
  int32_t files = 0;
  bool aggregate = false;
  if ((rc = df::ClusterShare(t, srvId, bitfileId, space, &logical, &files, &aggregate)) != 0) return rc;
  return DfUpdateCluster(bfTxn, poolId, srvId, ck1, ck2, 1, space, logical, files);
}

// Moves one bitfile in the transaction: its primary copy is copied into
// the next pool (or a pool after it) and the disk copy deleted or kept as
// a cached copy. 0, 1 when it is gone or no longer a primary copy here, or
// the copy's or the deletion's result.
int MoveOne(dfMigrCtl* m, tmTxnDesc* t, bfTxnDesc* d, const MigrFile& f) {
  if (BfLockAggregate(t, f.srvId, f.bitfileId, xLock) != 0 || DfLockBfRoot(t, ixLock) != 0 ||
      DfLockBitfile(t, f.srvId, f.bitfileId, xLock) != 0)
    return BF_LOCK_REFUSED;
  // The copy as it is now, under the locks.
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfBitfiles, &h);
  if (rc != 0) return rc;
  ColumnVector row[11]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = df::FetchBitfileRow(h, f.srvId, f.bitfileId, m->poolId, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  if (tbIntColumn(row[5], 0) != DF_KIND_PRIMARY) return BF_NOT_FOUND;
  const uint64_t stored = Get64(row[7]);
  const int32_t format = tbIntColumn(row[6], 0);
  const int32_t numSegs = tbIntColumn(row[9], 0);
  const PackedDate created = df::GetDate(row[10]);
  // Its segments in order.
  std::vector<SegmentDesc> segs;
  TableHandle* s = nullptr;
  if ((rc = af::Open(t, kDfSegments, &s)) != 0) return rc;
  ColumnVector key[8] = {tbInt32Column(m->poolId), tbInt32Column(f.srvId), I64(f.bitfileId)};
  if (tbSearchBounds(s, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfSegments);
    return BF_INTERNAL;
  }
  for (;;) {
    ColumnVector seg[8]{};
    rc = tbFetchNext(s, seg, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) return Failure(__LINE__, rc, kDfSegments, 106);
    segs.push_back(SegmentDesc{tbIntColumn(seg[4], 0), tbIntColumn(seg[5], 0), tbIntColumn(seg[6], 0),
                               HiLo64{seg[7].value, seg[7].high}});
  }
  if (static_cast<int32_t>(segs.size()) != numSegs || segs.empty()) {
    OUT_DIAG("Segment count mismatch for disk bitfile %u.%u (%d, %d).~", af::Hi(f.bitfileId), af::Lo(f.bitfileId),
             numSegs, static_cast<int>(segs.size()));
    return 6;  // unreadable: given up
  }
  uint64_t physical = 0, logical = 0;
  int32_t files = 0;
  const int aggregate = BfGetAggrAttributes(t, f.srvId, f.bitfileId, sLock, &physical, &logical, &files) == 0;
  SetCurrent(m, f.space);
  int32_t volId = 0;
  rc = bf::Neighbours().bfCopy(d, m->nextPoolId, f.srvId, H(f.bitfileId), f.ck1, f.ck2, H(stored), created,
                               m->poolId, segs.data(), numSegs, format, 0, aggregate, &volId);
  SetCurrent(m, 0);
  if (rc != 0) return rc;
  return m->cache != 0 ? MakeCached(d, m->poolId, f.srvId, f.bitfileId)
                       : DfDeletePrimary(d, m->poolId, f.srvId, f.bitfileId, 0, 0);
}

int BeginTxn(dfMigrCtl* m, tmTxnDesc** t, bfTxnDesc** d) {
  *t = nullptr;
  *d = nullptr;
  if (tmBegin(t) != 0) {
    OUT_DIAG("Error beginning migration transaction.~");
    return BF_INTERNAL;
  }
  *d = BfParticipate(*t, static_cast<bfSession*>(m->session));
  if (*d == nullptr || df::TxnPart(*d) == nullptr || AfGetTxnExtension(*d) == nullptr) {
    tmAbort(*t);
    return BF_NO_MEMORY;
  }
  return 0;
}

void Count(dfMigrCtl* m, const MigrFile& f) {
  pkAcquireMutex(Mutex());
  m->logFiles += f.files;
  m->physFiles += 1;
  m->bytes += f.space;
  if (m->pool != nullptr) m->pool->migBytes += f.space;
  pkReleaseMutex(Mutex());
}

void GiveUp(dfMigrCtl* m, const MigrFile& f) {
  m->skipped.insert({f.srvId, f.bitfileId});
  pkAcquireMutex(Mutex());
  m->failedFiles += f.files;
  m->failedBytes += f.space;
  pkReleaseMutex(Mutex());
}

// Results of a bitfile's move that give only that bitfile up: it is gone
// or no longer primary (1, 81), its data cannot be read (4, 6, 11, 15), or
// no pool of the chain takes it (2, 3, 20).
bool GivesUp(int rc) {
  return rc == 1 || rc == 81 || rc == 2 || rc == 3 || rc == 4 || rc == 6 || rc == 11 || rc == 15 || rc == 20;
}

// One bitfile alone in a transaction of its own: 0 (moved or given up),
// 18, or a failure that ends the process.
int MoveAlone(dfMigrCtl* m, const MigrFile& f) {
  for (int attempt = 1;; ++attempt) {
    if (Cancelled(m)) return kCancelled;
    tmTxnDesc* t = nullptr;
    bfTxnDesc* d = nullptr;
    int rc = BeginTxn(m, &t, &d);
    if (rc != 0) return rc;
    ++m->fileTxnsStarted;
    rc = MoveOne(m, t, d, f);
    if (rc == 0) {
      rc = BfCommitOwnTxn(t);
      if (rc == 0) {
        ++m->txnsEnded;
        Count(m, f);
        return 0;
      }
    } else {
      tmAbort(t);
    }
    ++m->fileTxnsAborted;
    if (GivesUp(rc)) {
      GiveUp(m, f);
      return 0;
    }
    // Media, lock and commit failures are tried again a few times.
    if ((rc == 7 || rc == 8 || rc == 16 || rc == BF_LOCK_REFUSED || rc == BF_TXN_ABORTED) && attempt < 3) continue;
    if (rc == 7 || rc == 8 || rc == 16 || rc == BF_LOCK_REFUSED || rc == BF_TXN_ABORTED) {
      GiveUp(m, f);
      return 0;
    }
    return rc == 21 ? 13 : rc;
  }
}

// A batch in one transaction; when it fails, its bitfiles one at a time.
int MoveBatch(dfMigrCtl* m, const std::vector<MigrFile>& batch) {
  tmTxnDesc* t = nullptr;
  bfTxnDesc* d = nullptr;
  int rc = BeginTxn(m, &t, &d);
  if (rc != 0) return rc;
  for (const MigrFile& f : batch) {
    if (Cancelled(m)) {
      tmAbort(t);
      return kCancelled;
    }
    rc = MoveOne(m, t, d, f);
    if (rc != 0) break;
  }
  if (rc == 0) rc = BfCommitOwnTxn(t);
  else tmAbort(t);
  if (rc == 0) {
    ++m->txnsEnded;
    for (const MigrFile& f : batch) Count(m, f);
    return 0;
  }
  ++m->batchAborted;
  TRACE(TR_DFCOPY, "Migration batch of pool %s(%d) failed (%d); moving its bitfiles one at a time.\n", m->poolName,
        m->poolId, rc);
  if (rc == 21) return 13;  // no space anywhere down the chain
  for (const MigrFile& f : batch)
    if ((rc = MoveAlone(m, f)) != 0) return rc;
  return 0;
}

// ---------------------------------------------------------------------------
// The process
// ---------------------------------------------------------------------------

int MigrQuery(int32_t, void* data, char* status) {
  auto* m = static_cast<dfMigrCtl*>(data);
  pkAcquireMutex(Mutex());
  const int32_t files = m->logFiles, failed = m->failedFiles;
  const uint64_t bytes = m->bytes, failedBytes = m->failedBytes, current = m->currentBytes;
  pkReleaseMutex(Mutex());
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, 1108, m->poolName, m->nextPoolName, files, Text64(bytes).c_str(), failed,
             Text64(failedBytes).c_str(), current != 0 ? Text64(current).c_str() : "None");
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

int MigrCancel(int32_t, void* data, const char*) {
  auto* m = static_cast<dfMigrCtl*>(data);
  __atomic_store_n(&m->cancel, 1, __ATOMIC_RELEASE);
  return 0;
}

int MigrQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  auto* m = static_cast<dfMigrCtl*>(data);
  pkAcquireMutex(Mutex());
  *files = m->logFiles;
  *bytes = H(m->bytes);
  pkReleaseMutex(Mutex());
  return 0;
}

// True while the pool's occupancy of primary copies lies above its low
// threshold and it still names a next pool.
bool AboveLow(dfMigrCtl* m) {
  dfPoolDesc* p = nullptr;
  if (DfGetPool(m->poolId, &p) != 0) return false;
  pkAcquireMutex(Mutex());
  bool above = p->nextPoolId > 0 && p->highMig < 100 && p->occupancy > p->lowMigOcc;
  m->nextPoolId = p->nextPoolId;
  m->cache = p->cache;
  pkReleaseMutex(Mutex());
  return above;
}

bool Stopping() {
  dfVars* a = DfAnchor();
  if (a == nullptr) return true;
  pkAcquireMutex(Mutex());
  bool stop = a->stop != 0;
  pkReleaseMutex(Mutex());
  return stop;
}

int RunMigration(dfMigrCtl* m) {
  std::vector<MigrFile> batch;
  for (;;) {
    if (Cancelled(m) || Stopping()) return kCancelled;
    if (!AboveLow(m)) return 0;
    int rc = ChooseBatch(m, &batch);
    if (rc == kNothingLeft) return 0;
    if (rc != 0) return rc;
    if ((rc = MoveBatch(m, batch)) != 0) return rc;
  }
}

void EndThread(dfMigrCtl* m) {
  dfVars* a = DfAnchor();
  pkAcquireMutex(Mutex());
  if (m->pool != nullptr) {
    m->pool->migRunning = 0;
    m->pool->migInProgress = 0;
  }
  if (a != nullptr) --a->migThreads;
  pkReleaseMutex(Mutex());
  if (m->session != nullptr) bfEndSession(m->session);
  m->~dfMigrCtl();
  PK_FREE(m);
}

int DfMigrationThread(void* argument) {
  auto* m = static_cast<dfMigrCtl*>(argument);
  TRACE(TR_DFCOPY, "Migration thread beginning for disk pool %s(%d) to pool %s(%d).\n", m->poolName, m->poolId,
        m->nextPoolName, m->nextPoolId);
  if (bfBeginSession(2, &m->session) != 0) {
    m->session = nullptr;
    outMsgf(1110, m->poolName, 0, BF_NO_MEMORY);
    EndThread(m);
    return 0;
  }
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  bf::ProcessNames(1010, false, name, upper);
  int32_t number = 0;
  if (procBeginProcess(name, m, MigrQuery, MigrCancel, MigrQueryCounts, &number, upper, nullptr) != 0) {
    outMsgf(1110, m->poolName, 0, BF_NO_MEMORY);
    EndThread(m);
    return 0;
  }
  m->processNumber = number;
  outMsgf(1106, m->poolName, m->nextPoolName, number);
  pkAcquireMutex(Mutex());
  m->pool->migInProgress = 1;
  m->pool->migBytes = 0;
  m->pool->migStart = m->startClock;
  m->pool->migElapsedMs = 0;
  pkReleaseMutex(Mutex());

  int rc = RunMigration(m);

  pkAcquireMutex(Mutex());
  const int32_t files = m->logFiles, failed = m->failedFiles;
  const uint64_t bytes = m->bytes, failedBytes = m->failedBytes;
  pkReleaseMutex(Mutex());
  if (rc == kCancelled) outMsgf(1109, m->poolName, number);
  else if (rc != 0) outMsgf(1110, m->poolName, number, rc);
  outMsgf(1107, m->poolName, number, files, Text64(bytes).c_str(), failed, Text64(failedBytes).c_str());
  procEndProcess(number, rc == 0 && failed == 0 ? 1 : 0);
  PkTime now{};
  pkGetTime(&now);
  pkAcquireMutex(Mutex());
  dfPoolDesc* p = m->pool;
  p->migElapsedMs = static_cast<uint32_t>(pkSubTime(&now, &m->startClock));
  if (m->physFiles > 0) {
    p->migStartDate = m->startDate;
    p->migLogFiles = static_cast<uint32_t>(m->logFiles);
    p->migPhysFiles = static_cast<uint32_t>(m->physFiles);
    p->migTxnsEnded = static_cast<uint32_t>(m->txnsEnded);
    p->migBatchAborted = static_cast<uint32_t>(m->batchAborted);
    p->migWaitMs = 0;
    p->migProcessCount = 1;
    p->migProcessMs = p->migElapsedMs;
    p->migFileTxnsStarted = static_cast<uint32_t>(m->fileTxnsStarted);
    p->migFileTxnsAborted = static_cast<uint32_t>(m->fileTxnsAborted);
  }
  pkReleaseMutex(Mutex());
  TRACE(TR_DFCOPY, "Migration thread ending for disk pool %s(%d), result %d.\n", m->poolName, m->poolId, rc);
  EndThread(m);
  return 0;
}

// Starts a pool's migration thread when the pool needs one: its occupancy
// above the high threshold, HIGHMIG below 100, a next pool, none running.
void ConsiderPool(int32_t poolId) {
  dfVars* a = DfAnchor();
  dfPoolDesc* p = nullptr;
  if (a == nullptr || DfGetPool(poolId, &p) != 0) return;
  // Held since a stand-alone restore: the next pool's volumes may be
  // another server's.
  if (optRestoreHold()) {
    TRACE(TR_DFCOPY, "Migration of disk pool %d held since the database was restored.\n", poolId);
    return;
  }
  pkAcquireMutex(Mutex());
  bool start = a->stop == 0 && p->nextPoolId > 0 && p->highMig < 100 && p->migRunning == 0 &&
               p->occupancy > p->highMigOcc;
  if (start) p->migRunning = 1;
  pkReleaseMutex(Mutex());
  if (!start) return;
  char next[BF_POOL_NAME_SIZE] = "";
  {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) == 0) {
      if (ssGetPoolName(t, p->nextPoolId, next) != 0) std::snprintf(next, sizeof next, "(%d)", p->nextPoolId);
      tmAbort(t);
    }
  }
  void* mem = PK_ALLOC(sizeof(dfMigrCtl));
  if (mem == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dfMigrCtl", static_cast<int>(sizeof(dfMigrCtl)));
    pkAcquireMutex(Mutex());
    p->migRunning = 0;
    pkReleaseMutex(Mutex());
    return;
  }
  auto* m = new (mem) dfMigrCtl();
  m->pool = p;
  m->poolId = poolId;
  pkAcquireMutex(Mutex());
  std::snprintf(m->poolName, sizeof m->poolName, "%s", p->name);
  m->nextPoolId = p->nextPoolId;
  m->cache = p->cache;
  ++a->migThreads;
  pkReleaseMutex(Mutex());
  std::snprintf(m->nextPoolName, sizeof m->nextPoolName, "%s", next);
  LocalDate(&m->startDate);
  pkGetTime(&m->startClock);
  int thread = -1;
  if (pkBeginNamedThread(DfMigrationThread, m, nullptr, &thread, "DfMigrationThread") == 0) {
    pkDetachThread(thread);
    return;
  }
  OUT_DIAG("Unable to create disk migration thread for pool %s.~", m->poolName);
  EndThread(m);
}

// The pools that have a descriptor.
std::vector<int32_t> KnownPools() {
  std::vector<int32_t> ids;
  dfVars* a = DfAnchor();
  pkAcquireMutex(Mutex());
  for (dfPoolDesc* p = a->pools; p != nullptr; p = p->next) ids.push_back(p->poolId);
  pkReleaseMutex(Mutex());
  return ids;
}

int DfMigrationAgent(void*) {
  dfVars* a = DfAnchor();
  // The first pass waits for the vary-ons that the disk store's start
  // began: a volume not online yet would count every file on it as one that
  // could not be moved, and nothing would ask for another pass.
  pkAcquireMutex(Mutex());
  while (a->stop == 0 && dsVaryThreadsRunning() > 0) pkTimedWaitCondition(&a->migrationCond, Mutex(), 100);
  pkReleaseMutex(Mutex());
  for (;;) {
    pkAcquireMutex(Mutex());
    while (a->migrationNeeded == 0 && a->stop == 0) pkTimedWaitCondition(&a->migrationCond, Mutex(), 1000);
    if (a->stop != 0) {
      a->migrAgentRunning = 0;
      pkReleaseMutex(Mutex());
      return 0;
    }
    a->migrationNeeded = 0;
    pkReleaseMutex(Mutex());
    for (int32_t id : KnownPools()) ConsiderPool(id);
  }
}

}  // namespace

int DfLoadOccupancy() {
  dfVars* a = DfAnchor();
  if (a == nullptr) return BF_INTERNAL;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return BF_INTERNAL;
  }
  struct Sum {
    uint64_t physical = 0, logical = 0;
  };
  std::vector<std::pair<int32_t, Sum>> sums;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfClusters, &h);
  if (rc == 0 && tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfClusters);
    rc = BF_INTERNAL;
  }
  while (rc == 0) {
    ColumnVector row[7]{};
    int f = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (f == TB_NOT_FOUND) break;
    if (f != 0) {
      rc = Failure(__LINE__, f, kDfClusters, 106);
      break;
    }
    int32_t poolId = tbIntColumn(row[0], 0);
    uint64_t physical = Get64(row[5]);
    uint64_t logical = row[6].type == TB_COL_NULL ? physical : Get64(row[6]);
    if (sums.empty() || sums.back().first != poolId) sums.push_back({poolId, Sum{}});
    sums.back().second.physical += physical;
    sums.back().second.logical += logical;
  }
  tmAbort(t);
  if (rc != 0) return rc;
  for (const auto& s : sums) {
    dfPoolDesc* p = nullptr;
    if (DfGetPool(s.first, &p) != 0) continue;
    pkAcquireMutex(Mutex());
    p->occupancy = s.second.physical;
    p->logOccupancy = s.second.logical;
    pkReleaseMutex(Mutex());
  }
  return 0;
}

int DfStartMigration() {
  dfVars* a = DfAnchor();
  if (a == nullptr) return 0;  // no disk store in this program
  if (DfLoadOccupancy() != 0) OUT_DIAG("Disk pool occupancy could not be read; migration starts from zero.~");
  pkAcquireMutex(Mutex());
  if (a->migrAgentRunning != 0) {
    pkReleaseMutex(Mutex());
    return 0;
  }
  a->migrAgentRunning = 1;
  // The first pass looks at every pool, as after a notification.
  a->migrationNeeded = 1;
  pkReleaseMutex(Mutex());
  int thread = -1;
  if (pkBeginNamedThread(DfMigrationAgent, nullptr, nullptr, &thread, "DfMigrationAgent") == 0) {
    pkDetachThread(thread);
    return 0;
  }
  pkAcquireMutex(Mutex());
  a->migrAgentRunning = 0;
  pkReleaseMutex(Mutex());
  OUT_DIAG("Error starting the disk migration agent.~");
  return -1;
}
