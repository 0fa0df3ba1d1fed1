// The disk store's part of a bitfile transaction: the rows of new copies and
// the clusters' new occupancy written at prepare, the pool descriptors'
// occupancy changed at commit and the migration signal (bitfile/README.md,
// "Disk store").
#include <cstring>

#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

// Collects a transaction's disk store changes in memory, then applies them in two steps. While the
// transaction runs, DfUpdateCluster sums amounts in a sorted list of cluster entries, and new
// copies wait on the same descriptor. DfPrepareTxn writes the table rows, new copies first,
// because writing one may still add to the cluster list that is walked next. DfEndTxn carries the
// sums into the shared pool descriptors on outcome 0 only, and frees the transaction's descriptor
// on every outcome.
bfVars* Bf() { return BfAnchor(); }

// The order of cluster changes: pool, server, then the two keys.
bool Before(int32_t p1, int32_t s1, int32_t a1, int32_t b1, const dfCluster* c) {
  // A key decides only when the ones ahead of it are equal: pool 3, server 9 sorts before pool 4,
  // server 1. Equal keys give false, so DfUpdateCluster tests equality separately.
  if (p1 != c->pool->poolId) return p1 < c->pool->poolId;
  if (s1 != c->srvId) return s1 < c->srvId;
  if (a1 != c->ck1) return a1 < c->ck1;
  return b1 < c->ck2;
}

// The caller passes its own line, because __LINE__ in here would name this helper and not the
// insert that failed.
int InsertFailure(int line, int rc, const char* table) {
  return af::TableFailure(__FILE__, line, rc, 102, table);
}

// The rows of one new copy.
int WriteCopy(bfTxnDesc* bfTxn, dfBitfile* b, TableHandle* bitfiles, TableHandle* migr, TableHandle* segs,
              TableHandle* contents) {
  tmTxnDesc* t = bfTxn->txn;
  if (b->newData == 0) {
    // A copy or clone replaces a cached copy of any alias in the pool.
    uint64_t* aliases = nullptr;
    int32_t count = 0;
    int rc = BfGetAliases(t, b->srvId, b->bitfileId, sLock, &aliases, &count);
    uint64_t own = b->bitfileId;
    // On 1 the bitfile's own id serves as a list of one; it lives on the stack, so there is
    // nothing to free later.
    if (rc == 1) {
      aliases = nullptr;
      count = 1;
    } else if (rc != 0) {
      OUT_DIAG("Error %d getting alias information.~", rc);
      return BF_INTERNAL;
    }
    const uint64_t* list = aliases != nullptr ? aliases : &own;
    // rc may still be 1 from the alias look-up, hence the bound; the first pass replaces it with
    // the result of the delete.
    for (int32_t i = 0; i < count && rc <= 1; ++i) {
      if (DfLockBitfile(t, b->srvId, list[i], xLock) != 0) {
        rc = BF_LOCK_REFUSED;
        break;
      }
      rc = DfDeleteCached(t, b->poolId, b->srvId, list[i], 0, 0);
      // An alias need not have a cached copy in this pool.
      if (rc == BF_NOT_FOUND) rc = 0;
    }
    // Freed before rc is tested, so a refused lock or a failed delete does not leak the list.
    if (aliases != nullptr) PK_FREE(aliases);
    if (rc != 0) return rc;
  } else if (DfLockBitfile(t, b->srvId, b->bitfileId, xLock) != 0) {
    return BF_LOCK_REFUSED;
  }
  unsigned char date[PACKED_DATE_LENGTH];
  ColumnVector row[11] = {tbInt32Column(b->srvId),      I64(b->bitfileId),        tbInt32Column(b->poolId),
                          tbInt32Column(b->ck1),        tbInt32Column(b->ck2),    tbInt16Column(DF_KIND_PRIMARY),
                          tbInt16Column(b->dataFormat), I64(b->bytesStored),      I64(b->spaceUsed),
                          tbInt32Column(b->numNewSegs), df::DateCol(b->date, date)};
  int rc = tbInsert(bitfiles, row);
  if (rc != 0) return InsertFailure(__LINE__, rc, kDfBitfiles);
  // The copy's second row puts pool, server and cluster keys ahead of the bitfile id, the order
  // the cluster list uses too.
  ColumnVector m[5] = {tbInt32Column(b->poolId), tbInt32Column(b->srvId), tbInt32Column(b->ck1),
                       tbInt32Column(b->ck2), I64(b->bitfileId)};
  if ((rc = tbInsert(migr, m)) != 0) return af::TableFailure(__FILE__, __LINE__, rc, 104, kDfMigrBitfiles);
  const SegmentDesc* list = df::NewSegs(b);
  // Segments are numbered from 0 in list order. Each gets two rows, one led by the bitfile and one
  // by the volume and place on it; both carry n, so either leads to the other.
  for (int32_t n = 0; n < b->numNewSegs; ++n) {
    const SegmentDesc& s = list[n];
    ColumnVector sr[8] = {tbInt32Column(b->poolId), tbInt32Column(b->srvId), I64(b->bitfileId),
                          tbInt32Column(n),         tbInt32Column(s.volId),  tbInt32Column(s.start),
                          tbInt32Column(s.offset),  tbInt64Column(s.size.hi, s.size.lo)};
    if ((rc = tbInsert(segs, sr)) != 0) return InsertFailure(__LINE__, rc, kDfSegments);
    ColumnVector cr[7] = {tbInt32Column(s.volId),  tbInt32Column(s.start), tbInt32Column(s.offset),
                          tbInt32Column(b->poolId), tbInt32Column(b->srvId), I64(b->bitfileId), tbInt32Column(n)};
    if ((rc = tbInsert(contents, cr)) != 0) return InsertFailure(__LINE__, rc, kDfVolContents);
  }
  if (b->settleAtPrepare != 0) {
    uint64_t physical = 0, logical = 0;
    int32_t files = 0;
    rc = BfGetAggrAttributes(t, b->srvId, b->bitfileId, sLock, &physical, &logical, &files);
    if (rc != 0) {
      OUT_DIAG("Error %d getting aggregate attributes.~", rc);
      return BF_INTERNAL;
    }
    // Adds no physical space, only files and the logical share: with 100 used and an aggregate of
    // physical 90 and logical 70, 80 is added. The entry joins the list that DfPrepareTxn walks
    // after the new copies.
    rc = DfUpdateCluster(bfTxn, b->poolId, b->srvId, b->ck1, b->ck2, 0, 0, logical + b->spaceUsed - physical, files);
    if (rc != 0) return rc;
  }
  return 0;
}

int DfPrepareNew(bfTxnDesc* bfTxn, dfTxnDesc* d) {
  tmTxnDesc* t = bfTxn->txn;
  TableHandle *bitfiles = nullptr, *migr = nullptr, *segs = nullptr, *contents = nullptr;
  if (af::Open(t, kDfBitfiles, &bitfiles) != 0 || af::Open(t, kDfMigrBitfiles, &migr) != 0 ||
      af::Open(t, kDfSegments, &segs) != 0 || af::Open(t, kDfVolContents, &contents) != 0)
    return BF_INTERNAL;
  // The root is locked before WriteCopy locks single bitfiles.
  if (DfLockBfRoot(t, ixLock) != 0) return BF_LOCK_REFUSED;
  while (d->newCopies != nullptr) {
    dfBitfile* b = d->newCopies;
    int rc = WriteCopy(bfTxn, b, bitfiles, migr, segs, contents);
    if (rc != 0) return rc;
    // Unlinked only once its rows are written, and before it is freed. After a failure the list
    // still starts with the failed copy, and DfFreeTxnDesc can release the rest.
    d->newCopies = b->next;
    DfFreeBitfile(b);
  }
  return 0;
}

// Changes a cluster by deleting its row, applying the entry's sums to the old figures and
// inserting the result. The exclusive cluster lock is taken before the figures are read, so no
// other transaction can change them in between.
int PrepareCluster(tmTxnDesc* t, const dfCluster* c) {
  TableHandle *clusters = nullptr, *cand = nullptr;
  if (af::Open(t, kDfClusters, &clusters) != 0 || af::Open(t, kDfMigrCandidates, &cand) != 0) return BF_INTERNAL;
  int32_t poolId = c->pool->poolId;
  if (DfLockPool(t, poolId, ixLock) != 0 || DfLockCluster(t, poolId, c->srvId, c->ck1, c->ck2, xLock) != 0)
    return BF_LOCK_REFUSED;
  // Only the four keys are filled in; the delete hands back the old row in the same array, with
  // files, physical and logical in columns 4 to 6.
  ColumnVector row[7] = {tbInt32Column(poolId), tbInt32Column(c->srvId), tbInt32Column(c->ck1),
                         tbInt32Column(c->ck2)};
  int rc = tbDelete(clusters, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  // These stay 0 when the cluster has no row yet.
  int64_t files = 0;
  uint64_t physical = 0, logical = 0;
  if (rc == 0) {
    files = tbIntColumn(row[4], 0);
    physical = Get64(row[5]);
    // A row with no logical figure counts as fully occupied, logical equal to physical.
    logical = row[6].type == TB_COL_NULL ? physical : Get64(row[6]);
    // The candidate row includes the physical occupancy, so it must be deleted with the old value,
    // before the new one is worked out. A missing candidate row is accepted.
    ColumnVector old[5] = {tbInt32Column(poolId), I64(physical), tbInt32Column(c->srvId), tbInt32Column(c->ck1),
                           tbInt32Column(c->ck2)};
    int d = tbDelete(cand, old, nullptr, 0);
    if (d != 0 && d != TB_NOT_FOUND) return af::TableFailure(__FILE__, __LINE__, d, 104, kDfMigrCandidates);
  } else if (rc != TB_NOT_FOUND) {
    return af::TableFailure(__FILE__, __LINE__, rc, 104, kDfClusters);
  }
  // Signed, so that a shortfall shows: 2 files, 1 added and 4 removed give -1, which is traced and
  // taken as 0.
  int64_t newFiles = files + c->filesAdded - c->filesRemoved;
  if (newFiles < 0) {
    TRACE(TR_DFTXN,
          "File count went negative for Pool %d, Ck1=%d, Ck2=%d - numFiles %d with decrNumFiles %d. File count will be "
          "reset to zero.\n",
          poolId, c->ck1, c->ck2, static_cast<int>(files + c->filesAdded), c->filesRemoved);
    newFiles = 0;
  }
  // The sums are compared before subtracting, because an unsigned difference would wrap: 100 held,
  // 20 added and 130 removed stops here. Unlike a negative file count, this fails the prepare.
  if (c->physRemoved > physical + c->physAdded) {
    OUT_DIAG("Occupancy went negative for Pool %d, Ck1=%d, Ck2=%d.~", poolId, c->ck1, c->ck2);
    return BF_INTERNAL;
  }
  if (c->logRemoved > logical + c->logAdded) {
    OUT_DIAG("Logical occupancy went negative for Pool %d, Ck1=%d, Ck2=%d.~", poolId, c->ck1, c->ck2);
    return BF_INTERNAL;
  }
  uint64_t newPhysical = physical + c->physAdded - c->physRemoved;
  uint64_t newLogical = logical + c->logAdded - c->logRemoved;
  // A cluster without files keeps neither row: both were deleted above and are not written again.
  if (newFiles == 0) return 0;
  ColumnVector nc[5] = {tbInt32Column(poolId), I64(newPhysical), tbInt32Column(c->srvId), tbInt32Column(c->ck1),
                        tbInt32Column(c->ck2)};
  if ((rc = tbInsert(cand, nc)) != 0) return InsertFailure(__LINE__, rc, kDfMigrCandidates);
  ColumnVector nr[7] = {tbInt32Column(poolId), tbInt32Column(c->srvId),               tbInt32Column(c->ck1),
                        tbInt32Column(c->ck2), tbInt32Column(static_cast<int32_t>(newFiles)), I64(newPhysical),
                        I64(newLogical)};
  if ((rc = tbInsert(clusters, nr)) != 0) return InsertFailure(__LINE__, rc, kDfClusters);
  return 0;
}

}  // namespace

dfTxnDesc* DfAllocTxnDesc() {
  auto* d = static_cast<dfTxnDesc*>(PK_ALLOC(sizeof(dfTxnDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dfTxnDesc", static_cast<int>(sizeof(dfTxnDesc)));
    return nullptr;
  }
  // Zeroes mean empty lists and no open bitfile, a state DfFreeTxnDesc can release at once.
  std::memset(d, 0, sizeof *d);
  return d;
}

// Releases what the descriptor owns, including copies that were never written. The pool
// descriptors its clusters point to are left alone, as they outlive the transaction.
void DfFreeTxnDesc(dfTxnDesc* d) {
  if (d == nullptr) return;
  for (dfCluster* c = d->clusters; c != nullptr;) {
    dfCluster* next = c->next;
    PK_FREE(c);
    c = next;
  }
  for (dfBitfile* b = d->newCopies; b != nullptr;) {
    dfBitfile* next = b->next;
    DfFreeBitfile(b);
    b = next;
  }
  if (d->openBitfile != nullptr) DfFreeBitfile(d->openBitfile);
  PK_FREE(d);
}

// Adds to the entry of one cluster, making it if needed. Direction 0 feeds the added sums and any
// other value the removed ones, so amounts are passed without a sign. Neither tables nor pool
// descriptors change here.
int DfUpdateCluster(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int direction,
                    uint64_t physical, uint64_t logical, int32_t files) {
  dfTxnDesc* d = df::TxnPart(bfTxn);
  if (d == nullptr) return BF_NO_MEMORY;
  // Holds the address of a link, so inserting at the head, middle or end is the same store. With
  // pools 2 and 5 listed, pool 4 stops at the link to 5 and goes in there.
  dfCluster** at = &d->clusters;
  while (*at != nullptr && !Before(poolId, srvId, ck1, ck2, *at) &&
         !((*at)->pool->poolId == poolId && (*at)->srvId == srvId && (*at)->ck1 == ck1 && (*at)->ck2 == ck2))
    at = &(*at)->next;
  dfCluster* c = *at;
  if (c == nullptr || c->pool->poolId != poolId || c->srvId != srvId || c->ck1 != ck1 || c->ck2 != ck2) {
    auto* n = static_cast<dfCluster*>(PK_ALLOC(sizeof(dfCluster)));
    if (n == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "dfCluster", static_cast<int>(sizeof(dfCluster)));
      return BF_NO_MEMORY;
    }
    std::memset(n, 0, sizeof *n);
    // The entry is not linked yet, so on failure it can be freed without touching the list.
    int rc = DfGetPool(poolId, &n->pool);
    if (rc != 0) {
      PK_FREE(n);
      return rc;
    }
    n->srvId = srvId;
    n->ck1 = ck1;
    n->ck2 = ck2;
    n->next = *at;
    *at = n;
    c = n;
  }
  if (direction == 0) {
    c->filesAdded += files;
    c->physAdded += physical;
    c->logAdded += logical;
  } else {
    c->filesRemoved += files;
    c->physRemoved += physical;
    c->logRemoved += logical;
  }
  return 0;
}

// Takes logical space and files off the cluster of each copy found that is not a cached one;
// physical space is passed as 0 and stays as it was.
int DfUpdateLogOcc(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId, uint64_t logical, int32_t files) {
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  tmTxnDesc* t = bfTxn->txn;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfBitfiles, &h);
  if (rc != 0) return rc;
  if (df::BoundBitfile(h, srvId, bitfileId) != 0) return BF_NO_MEMORY;
  bool any = false;
  for (;;) {
    ColumnVector row[11]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    // Set before the cached copies are skipped, so a bitfile with nothing but cached copies still
    // counts as found.
    any = true;
    if (tbIntColumn(row[5], 0) == DF_KIND_CACHED) continue;
    rc = DfUpdateCluster(bfTxn, tbIntColumn(row[2], 0), srvId, tbIntColumn(row[3], 0), tbIntColumn(row[4], 0), 1, 0,
                         logical, files);
    if (rc != 0) return BF_NO_MEMORY;
  }
  return any ? 0 : BF_NOT_FOUND;
}

int DfPrepareTxn(bfTxnDesc* bfTxn) {
  auto* d = static_cast<dfTxnDesc*>(bfTxn != nullptr ? bfTxn->dfTxn : nullptr);
  // A transaction that never touched the disk store has nothing to prepare and succeeds.
  if (d == nullptr) return 0;
  // Whatever the cause, the caller gets 1, after a message naming the transaction.
  auto failed = [&] {
    char tid[TM_TSN_TEXT_SIZE] = "";
    tmPrtTid(bfTxn->txn, tid);
    outMsgf(1181, __FILE__, __LINE__, tid);
    return 1;
  };
  if (d->newCopies != nullptr && DfPrepareNew(bfTxn, d) != 0) return failed();
  for (dfCluster* c = d->clusters; c != nullptr; c = c->next)
    if (PrepareCluster(bfTxn->txn, c) != 0) return failed();
  return 0;
}

void DfEndTxn(bfTxnDesc* bfTxn, int outcome) {
  auto* d = static_cast<dfTxnDesc*>(bfTxn != nullptr ? bfTxn->dfTxn : nullptr);
  if (d == nullptr) return;
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (outcome == 0 && v != nullptr && a != nullptr) {
    // The pool descriptors are shared between transactions, so occupancy and the migration flag
    // change under this mutex.
    pkAcquireMutex(&v->mutex);
    for (dfCluster* c = d->clusters; c != nullptr; c = c->next) {
      dfPoolDesc* p = c->pool;
      if (c->filesAdded != 0) {
        p->occupancy += c->physAdded;
        p->logOccupancy += c->logAdded;
      }
      if (c->filesRemoved != 0) {
        // Stops at 0 where the subtraction would wrap: 50 held less 80 removed leaves 0.
        p->occupancy = p->occupancy > c->physRemoved ? p->occupancy - c->physRemoved : 0;
        p->logOccupancy = p->logOccupancy > c->logRemoved ? p->logOccupancy - c->logRemoved : 0;
      }
      // Tested after both changes, so removals in this entry count too. Migration is asked for
      // only while the pool may run more processes; the flag is set before the signal, so a woken
      // waiter finds it.
      if (p->migRunning < p->migProcesses && p->occupancy > p->highMigOcc) {
        a->migrationNeeded = 1;
        pkSignalCondition(&a->migrationCond);
      }
    }
    pkReleaseMutex(&v->mutex);
  }
  DfFreeTxnDesc(d);
  // Cleared so that a second call finds no descriptor and returns.
  bfTxn->dfTxn = nullptr;
}
