// The audit of the disk store's bitfile tables (DfAuditDB): the bitfile rows
// with their segments and derived rows, the occupancy of every cluster
// recomputed into the temporary table "DF.Audit.Clusters" and compared with
// "DF.Clusters", and the derived tables checked against the bitfile rows
// they derive from. It runs on the bitfile audit's disk thread beside the
// sequential store's audit (bitfile/README.md, "Table audit").
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_audit_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_audit_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds.h"
#include "storage/ss.h"

using namespace bfaudit;
using namespace dfaudit;

namespace {

constexpr const char* kTemp = "DF.Audit.Clusters";
// Each row holds pool, server, ck1, ck2, file count, physical occupancy and logical occupancy.
// AuditPoolCluster reads DF.Clusters rows by the same positions, so both layouts must change
// together.
constexpr int kTempCols = 7;
// The first four columns, pool to ck2, identify a cluster; the last three are its running totals.
constexpr int kTempKeys = 4;

// DF.Bitfiles columns.
enum { kSrv, kBfId, kPool, kCk1, kCk2, kType, kFormat, kSize, kPhys, kSegs, kDate };

PackedDate RowDate(Row& r, int i) { return df::GetDate(r.Cols()[i]); }

// The online locks of a bitfile row in the update transaction.
int LockBitfileRow(Pass& p, int32_t srv, uint64_t bfId) {
  // Offline passes take no row locks here. Online, a shared or exclusive lock is chosen by whether
  // the pass may change the row.
  if (!p.online) return 0;
  // The root gets an intent lock first, announcing the finer lock on the single bitfile that
  // follows. Keep this order, coarse before fine.
  int rc = DfLockBfRoot(p.update, p.fix ? ixLock : isLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure in locking Bitfile Root Information (%d)~", p.name, rc);
    return kLockFailed;
  }
  rc = DfLockBitfile(p.update, srv, bfId, p.fix ? xLock : sLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure in locking Bitfile Information (%d)~", p.name, rc);
    return kLockFailed;
  }
  return 0;
}

// The online locks of a cluster row.
int LockClusterRow(Pass& p, int32_t pool, int32_t srv, int32_t ck1, int32_t ck2) {
  // Same scheme as LockBitfileRow, with the storage pool as the coarse level and the cluster as
  // the fine one.
  if (!p.online) return 0;
  int rc = DfLockPool(p.update, pool, p.fix ? ixLock : isLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure (%d) in locking storage pool~", p.name, rc);
    return kLockFailed;
  }
  rc = DfLockCluster(p.update, pool, srv, ck1, ck2, p.fix ? xLock : sLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure (%d) in locking Cluster Information.~", p.name, rc);
    return kLockFailed;
  }
  return 0;
}

// An orphan row: reported, or deleted when fixing.
int Orphan(Pass& p, const char* table, Row& row) {
  // The message is issued in both modes, with its number telling a deletion from a mere finding. A
  // row that has vanished by the time of the delete counts as deleted.
  outMsgf(p.fix ? 4270 : 4269, p.name);
  return p.fix ? dfaudit::DeleteRow(p, table, row, true) : 0;
}

// ---------------------------------------------------------------------------
// The temporary table
// ---------------------------------------------------------------------------

int UpdateAuditCluster(Pass& p, TableHandle* temp, int32_t pool, int32_t srv, int32_t ck1, int32_t ck2,
                       uint64_t phys, const Aggr& a) {
  // CreateTempTable leaves the handle null for an online audit, so there are no totals to keep.
  if (temp == nullptr) return 0;
  ColumnVector row[kTempCols] = {tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2)};
  int32_t files = 0;
  uint64_t physical = 0, logical = 0;
  // Adds one bitfile to its cluster's totals by fetching the row, summing and storing it again.
  // Not found means this is the first bitfile seen for the cluster, and the totals start from
  // zero.
  int rc = TakeTempRow(p, temp, kTemp, row);
  if (rc == 0) {
    files = tbIntColumn(row[4], 0);
    physical = Get64(row[5]);
    logical = Get64(row[6]);
  } else if (rc != TB_NOT_FOUND) {
    return rc;
  }
  files += a.files;
  physical += phys;
  // For an aggregate, the difference between its logical and physical attributes is applied to the
  // bitfile's rounded size. With phys 8192, a.logical 5000 and a.phys 7000 the cluster gains 8192
  // + 5000 - 7000 = 6192 logical bytes. A plain bitfile adds the same amount to both totals.
  logical += a.aggregate ? phys + a.logical - a.phys : phys;
  ColumnVector out[kTempCols] = {tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2),
                                 tbInt32Column(files),  I64(physical),      I64(logical)};
  return PutTempRow(p, temp, out);
}

// ---------------------------------------------------------------------------
// Derived rows of a bitfile
// ---------------------------------------------------------------------------

int FindOrAddVolumeSegments(Pass& p, int32_t vol, int32_t start, int32_t offset, int32_t pool, int32_t srv,
                            uint64_t bfId, int32_t seg) {
  // The row as the segment table implies it. The lookup below gives just volume, start and offset,
  // so a row that names another owner for the same place is found and compared, not taken as
  // missing.
  Row want = Key({tbInt32Column(vol), tbInt32Column(start), tbInt32Column(offset), tbInt32Column(pool),
                  tbInt32Column(srv), I64(bfId), tbInt32Column(seg)},
                 7);
  Row got = Key({tbInt32Column(vol), tbInt32Column(start), tbInt32Column(offset)}, 7);
  int rc = Fetch(p, kDfVolContents, &got);
  if (rc == TB_NOT_FOUND) {
    outMsgf(p.fix ? 4275 : 4274, p.name);
    TRACE(TR_AUDIT,
          "%s: Missing segment information for bitfile %d.%d. Poolid: %d; Volid: %d; Start: %d; Offset: %d; "
          "Segnum: %d.\n",
          p.name, Hi(bfId), Lo(bfId), pool, vol, start, offset, seg);
    // Without fixing, a finding still returns 0: reporting a mismatch must not end the walk, and
    // nonzero is kept for real failures.
    return p.fix ? InsertAnswer(p, kDfVolContents, want) : 0;
  }
  if (rc != 0) return rc;
  // All four columns outside the key must agree; one difference makes the row invalid.
  if (got.Int(3) == pool && got.Int(4) == srv && Get64(got.cols[5]) == bfId && got.Int(6) == seg) return 0;
  outMsgf(p.fix ? 4275 : 4274, p.name);
  TRACE(TR_AUDIT, "%s: Invalid segment information for bitfile %d.%d. Poolid: %d; Volid: %d; Start: %d; Segnum: %d.\n",
        p.name, Hi(bfId), Lo(bfId), pool, vol, start, seg);
  if (!p.fix) return 0;
  // The wrong row has to go before the right one is inserted, as both have the same volume, start
  // and offset. It was fetched a moment ago in this transaction, so here its absence is an error.
  if ((rc = dfaudit::DeleteRow(p, kDfVolContents, got, false)) != 0) return rc;
  return InsertAnswer(p, kDfVolContents, want);
}

// The segments of a bitfile in segment order: their sum and count, and
// whether the bitfile is damaged.
int CheckBitfileSegments(Pass& p, int32_t pool, int32_t srv, uint64_t bfId, uint64_t* sum, int32_t* count,
                         bool* damaged) {
  *sum = 0;
  *count = 0;
  *damaged = false;
  // The segments are read first: the checks below use the same transaction.
  std::vector<Row> segments;
  if (int rc = ReadSegments(p, kDfSegments, pool, srv, bfId, false, &segments); rc != 0) return rc;
  // Segment numbers must run 0, 1, 2 and so on without a gap. For rows 0, 1, 3 the third row finds
  // expected at 2, and the bitfile is marked damaged without looking at later rows.
  int32_t expected = 0;
  for (Row& s : segments) {
    Segment g;
    if (CountSegment(p, s, sum, count, &g) != 0) return kFailed;
    const int32_t seg = g.seg, vol = g.vol, start = g.start, offset = g.offset;
    const uint64_t length = g.length;
    // An unknown volume is reported but does not by itself mark the bitfile damaged; the remaining
    // checks of this segment still run.
    if (g.found == 0) {
      outMsgf(4268, p.name);
      OUT_DIAG(
          "%s: Storage volume with internal id %d does not exist, but bitfile %d.%d is stored on it - The volume "
          "cannot be re-created.~",
          p.name, vol, Hi(bfId), Lo(bfId));
    }
    if (seg != expected) {
      outMsgf(4273, p.name, g.volName);
      OUT_DIAG("%s: Missing segment %d for bitfile %d.%d found on volume %s.~", p.name, expected, Hi(bfId),
               Lo(bfId), g.volName);
      *damaged = true;
      return 0;
    }
    // Runs after the sequence check, so a volume row is not added for a segment whose number is
    // already out of order.
    if (int rc = FindOrAddVolumeSegments(p, vol, start, offset, pool, srv, bfId, seg); rc != 0) return rc;
    // The storage itself is consulted only offline. Online, the check stays within the database
    // tables.
    if (!p.online) {
      int bad = 0;
      // Two outcomes are kept apart: a nonzero return is a failure of the check and ends with
      // kFailed, while `bad` condemns just this bitfile and lets the audit go on. The length is
      // passed low half first.
      if (dsAuditSegment(p.update, p.name, p.control, g.volName, vol, start, offset, Lo(length), Hi(length), &bad) !=
          0)
        return kFailed;
      if (bad != 0) {
        outMsgf(4273, p.name, g.volName);
        OUT_DIAG("%s: Missing or invalid segment %d for bitfile %d.%d found on volume %s.~", p.name, seg,
                 Hi(bfId), Lo(bfId), g.volName);
        *damaged = true;
        return 0;
      }
    } else if (p.control->stop.load() != 0) {
      return 0;
    }
    if (Stopped(p)) return 0;
    expected = seg + 1;
  }
  // The loop never ran, so no gap could be noticed there; a bitfile row without segments has to be
  // marked damaged separately.
  if (segments.empty()) {
    outMsgf(4285, p.name, Hi(bfId), Lo(bfId));
    OUT_DIAG("%s: Missing segment %d for bitfile %d.%d.~", p.name, 1, Hi(bfId), Lo(bfId));
    *damaged = true;
  }
  return 0;
}

// Ensures that a primary bitfile has its row in the migratable table. All five columns are given
// in the lookup, so finding the row is enough and there is nothing further to compare.
int FindOrAddMigrBitfile(Pass& p, int32_t pool, int32_t srv, int32_t ck1, int32_t ck2, uint64_t bfId) {
  Row m = Key({tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2), I64(bfId)}, 5);
  // The lookup works on a copy, which keeps `m` as the exact row to insert.
  Row probe = m;
  int rc = Fetch(p, kDfMigrBitfiles, &probe);
  // Covers both remaining results: 0 when the row exists, or the failure code to pass on.
  if (rc != TB_NOT_FOUND) return rc;
  outMsgf(p.fix ? 4275 : 4274, p.name);
  TRACE(TR_AUDIT, "%s: Missing disk migreatable row for bitfile %d.%d.\n", p.name, Hi(bfId), Lo(bfId));
  return p.fix ? InsertAnswer(p, kDfMigrBitfiles, m) : 0;
}

// Ensures that a cluster has a candidate row under its present occupancy. Occupancy is part of the
// lookup, so a row with an old value does not match and a second row is added; offline,
// AuditMigrCandidates then finds the old one to be an orphan.
int FindOrAddMigrCandidate(Pass& p, int32_t pool, uint64_t occupancy, int32_t srv, int32_t ck1, int32_t ck2) {
  Row m = Key({tbInt32Column(pool), I64(occupancy), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2)}, 5);
  Row probe = m;
  int rc = Fetch(p, kDfMigrCandidates, &probe);
  if (rc != TB_NOT_FOUND) return rc;
  outMsgf(p.fix ? 4275 : 4274, p.name);
  TRACE(TR_AUDIT, "%s: Missing migration candidates bitfile row for poolid %d; CK1: %d; CK2: %d\n", p.name, pool, ck1,
        ck2);
  return p.fix ? InsertAnswer(p, kDfMigrCandidates, m) : 0;
}

// Ensures that a cached bitfile has its row under the right reclaim priority and with the right
// size. A row filed under another priority is not seen here: a new one is added, and
// AuditCachedBitfiles treats the old one as an orphan.
int FindOrAddCachedBitfile(Pass& p, int32_t pool, int32_t priority, int32_t srv, uint64_t bfId, uint64_t phys) {
  Row c = Key({tbInt32Column(pool), tbInt32Column(priority), tbInt32Column(srv), I64(bfId), I64(phys)}, 5);
  // The size is left out of the lookup, so a row with a wrong size is still found and can be
  // corrected.
  Row probe = Key({tbInt32Column(pool), tbInt32Column(priority), tbInt32Column(srv), I64(bfId)}, 5);
  int rc = Fetch(p, kDfCachedBitfiles, &probe);
  if (rc == TB_NOT_FOUND) {
    outMsgf(p.fix ? 4275 : 4274, p.name);
    TRACE(TR_AUDIT, "%s: Missing disk cached bitfile row for bitfile %d.%d.\n", p.name, Hi(bfId), Lo(bfId));
    return p.fix ? InsertAnswer(p, kDfCachedBitfiles, c) : 0;
  }
  if (rc != 0) return rc;
  if (Get64(probe.cols[4]) == phys) return 0;
  outMsgf(p.fix ? 4275 : 4274, p.name);
  TRACE(TR_AUDIT, "%s: Invalid disk cached bitfile row detected for bitfile %d.%d.\n", p.name, Hi(bfId), Lo(bfId));
  if (!p.fix) return 0;
  TableHandle* h = Open(p, kDfCachedBitfiles);
  if (h == nullptr) return kFailed;
  // Only the size differs and the four lookup columns stay the same, so the row is updated in
  // place instead of being deleted and inserted.
  rc = tbUpdate(h, c.Cols(), 4);
  return rc == 0 ? 0 : Refused(p, rc, 103, kDfCachedBitfiles, __LINE__);
}

// Found (1) or not (0) in `table` by the key of `row`; a failure as Fetch.
// ---------------------------------------------------------------------------
// Pass 1: DF.Bitfiles
// ---------------------------------------------------------------------------

int ValidateBitfileRow(Pass& p, TableHandle* temp, Row& row, uint64_t sum, int32_t count, const Aggr& a) {
  // Checks one undamaged row against the sum and count of its segments, then makes sure the
  // matching derived row exists. Corrections collect in `row`, and `changed` decides whether the
  // row is written once at the end.
  const int32_t srv = row.Int(kSrv), pool = row.Int(kPool), ck1 = row.Int(kCk1), ck2 = row.Int(kCk2);
  const uint64_t bfId = Get64(row.cols[kBfId]);
  const int format = row.Int(kFormat);
  bool changed = false;
  const int report = p.fix ? 4278 : 4277;
  // Formats 1 to 7 and 9 are accepted. Another value is only reported, even when fixing, because
  // nothing in the segments tells the right one.
  if ((format < 1 || format > 7) && format != 9) {
    outMsgf(4276, p.name);
    OUT_DIAG("%s: Invalid storage format %d detected for bitfile %d.%d.~", p.name, format, Hi(bfId), Lo(bfId));
  }
  CheckSize(p, row, kSize, bfId, sum, &changed);
  // Physical size is the segment sum rounded up to a multiple of 4096: 10000 gives (10000 + 4095)
  // / 4096 = 3 blocks, or 12288, while 8192 stays 8192. The sum is above zero here, since
  // AuditBitfiles treats a zero sum as damage.
  const uint64_t expectedPhys = (sum + 4095) / 4096 * 4096;
  const uint64_t phys = Get64(row.cols[kPhys]);
  if (phys != expectedPhys) {
    outMsgf(report, p.name);
    TRACE(TR_AUDIT, "%s: Invalid bitfile physical size (%d.%d) detected for bitfile %d.%d (expected %d.%d).\n",
          p.name, Hi(phys), Lo(phys), Hi(bfId), Lo(bfId), Hi(expectedPhys), Lo(expectedPhys));
    // The comma expression puts both actions under the `if`, so `changed` is set only when the row
    // really was altered.
    if (p.fix) row.Set(kPhys, I64(expectedPhys)), changed = true;
  }
  CheckSegmentCount(p, row, kSegs, bfId, count, &changed);
  const PackedDate date = RowDate(row, kDate);
  int type = row.Int(kType);
  // An unreadable type is inferred from the derived tables: a row in the migratable table speaks
  // for primary, one in the cached table for cached.
  if (type != DF_KIND_PRIMARY && type != DF_KIND_CACHED) {
    Row m = Key({tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2), I64(bfId)}, 5);
    int primary = 0, cached = 0;
    if (int rc = Exists(p, kDfMigrBitfiles, &m, &primary); rc != 0) return rc;
    Row c = Key({tbInt32Column(pool), tbInt32Column(DfGetReclaimPriority(date, phys)), tbInt32Column(srv), I64(bfId)},
                5);
    if (int rc = Exists(p, kDfCachedBitfiles, &c, &cached); rc != 0) return rc;
    // The reclaim priority depends on the size, so the cached row may be filed under the stored or
    // the recomputed one. With 8192 stored and 12288 expected, both priorities are tried; with
    // equal sizes the second lookup would repeat the first.
    if (cached == 0 && phys != expectedPhys) {
      c = Key({tbInt32Column(pool), tbInt32Column(DfGetReclaimPriority(date, expectedPhys)), tbInt32Column(srv),
               I64(bfId)},
              5);
      if (int rc = Exists(p, kDfCachedBitfiles, &c, &cached); rc != 0) return rc;
    }
    // Exactly one of the two tables must know the bitfile. If both or neither do, the type stays
    // undecided.
    if ((primary != 0) != (cached != 0)) {
      // The inferred type is used below even when it is not stored, so a report-only pass still
      // checks the derived row.
      type = primary != 0 ? DF_KIND_PRIMARY : DF_KIND_CACHED;
      if (p.fix) {
        outMsgf(4275, p.name);
        row.SetShort(kType, type);
        changed = true;
      } else {
        outMsgf(4274, p.name);
        TRACE(TR_AUDIT, "Invalid type detected for bitfile %d.%d in bitfile row.\n", Hi(bfId), Lo(bfId));
      }
    } else {
      // With the type undecided neither branch below runs: no derived row is looked for, and the
      // bitfile adds nothing to its cluster's totals.
      outMsgf(4276, p.name);
      OUT_DIAG("Invalid type detected for bitfile %d.%d in bitfile row.~", Hi(bfId), Lo(bfId));
    }
  }
  if (type == DF_KIND_PRIMARY) {
    if (int rc = FindOrAddMigrBitfile(p, pool, srv, ck1, ck2, bfId); rc != 0) return rc;
    if (!p.online) {
      // The recomputed size is counted, not the stored one, so the cluster totals agree with the
      // row as Rewrite will leave it. Cached bitfiles are not counted on this path.
      if (int rc = UpdateAuditCluster(p, temp, pool, srv, ck1, ck2, expectedPhys, a); rc != 0) return rc;
    }
  } else if (type == DF_KIND_CACHED) {
    if (int rc = FindOrAddCachedBitfile(p, pool, DfGetReclaimPriority(date, expectedPhys), srv, bfId, expectedPhys);
        rc != 0)
      return rc;
  }
  // Written last, after the derived rows have been dealt with; an earlier failure returns with the
  // bitfile row untouched.
  return changed ? Rewrite(p, kDfBitfiles, row) : 0;
}

// Walks the bitfile rows, checks each against its segments and, offline, builds the cluster totals
// that the next two passes compare. It must therefore complete before AuditCompareClusters and
// AuditClusters run.
int AuditBitfiles(const char* name, AuditControl* control, TableHandle* temp) {
  TRACE(TR_AUDIT, " Auditing Disk Bitfile Information.\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfBitfiles,
      [&](Row& row) {
        const int32_t srv = row.Int(kSrv), pool = row.Int(kPool);
        const uint64_t bfId = Get64(row.cols[kBfId]);
        Aggr a;
        bool done = false, unknown = false;
        // Does the steps that come before the segment checks, including the locks through
        // LockBitfileRow, and fills in the aggregate attributes. `done` means that nothing is left
        // to do for this row.
        int rc = BitfileRowFront(p, kDfBitfiles, LockBitfileRow, row, srv, bfId, pool, &a, &done, &unknown);
        if (rc != 0 || done) return rc;
        const uint64_t storedPhys = Get64(row.cols[kPhys]);
        if (unknown) {
          if (p.online) return 0;
          outMsgf(4269, name);
          // The segments are not read for such a row, so its stored physical size is counted.
          // Leaving it out would make the cluster comparison see too little occupancy.
          return UpdateAuditCluster(p, temp, pool, srv, row.Int(kCk1), row.Int(kCk2), storedPhys, a);
        }
        uint64_t sum = 0;
        int32_t count = 0;
        bool damaged = false;
        if ((rc = CheckBitfileSegments(p, pool, srv, bfId, &sum, &count, &damaged)) != 0) return rc;
        // The aggregate's own size must be smaller than the space its segments occupy. Because the
        // values are unsigned, a segment sum of 0 always meets this condition too, whatever a.phys
        // holds.
        if (a.phys >= sum) {
          OUT_DIAG("Aggregate size %u.%u >= segment size %u.%u for bitfile %u.%u.~", Hi(a.phys), Lo(a.phys), Hi(sum),
                   Lo(sum), Hi(bfId), Lo(bfId));
          damaged = true;
        }
        if (damaged) {
          // When fixing, the bitfile's inventory objects are deleted and it is left out of the
          // totals. When only reporting, the row stays in place, so its stored size is still
          // counted below.
          if (p.fix) {
            DeleteDamaged(p, srv, bfId, a);
            return 0;
          }
          if (p.online) return 0;
          return UpdateAuditCluster(p, temp, pool, srv, row.Int(kCk1), row.Int(kCk2), storedPhys, a);
        }
        p.uncounted = false;
        return ValidateBitfileRow(p, temp, row, sum, count, a);
      },
      kInterval);
}

// ---------------------------------------------------------------------------
// Passes 2 and 3: the clusters against the temporary table
// ---------------------------------------------------------------------------

int AuditCompareClusters(const char* name, AuditControl* control, TableHandle* temp) {
  // Looks for clusters that are stored but were not recomputed, the opposite direction to
  // AuditClusters. A row of DF.Clusters without a counterpart in the temporary table has no
  // counted bitfile behind it.
  TRACE(TR_AUDIT, "Preparing Audit of Disk Cluster Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfClusters,
      [&](Row& row) {
        const int32_t pool = row.Int(0), srv = row.Int(1), ck1 = row.Int(2), ck2 = row.Int(3);
        ColumnVector key[kTempCols] = {tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1),
                                       tbInt32Column(ck2)};
        int rc = tbFetch(temp, key, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
        int result = 0;
        // Judges the fetch result. False means that the cluster is not to be deleted, and `result`
        // then carries what the walk should return.
        if (!OrphanCluster(p, rc, kTemp, ck1, ck2, &result)) return result;
        // The candidate row is found by the occupancy stored in the cluster row, so it has to be
        // built from that row and not from a recomputed value.
        Row m = Key({tbInt32Column(pool), row.cols[5], tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2)}, 5);
        if ((rc = dfaudit::DeleteRow(p, kDfMigrCandidates, m, true)) != 0) return rc;
        if ((rc = dfaudit::DeleteRow(p, kDfClusters, row, true)) != 0) return rc;
        outMsgf(4304, name, kTemp, ck1, ck2);
        return 0;
      },
      kInterval);
}

// Compares one recomputed cluster with its stored row and, when fixing, replaces the stored row as
// a whole.
int AuditPoolCluster(Pass& p, Row& computed) {
  const int32_t pool = computed.Int(0), ck1 = computed.Int(2), ck2 = computed.Int(3);
  const int32_t files = computed.Int(4);
  const uint64_t phys = Get64(computed.cols[5]), logical = Get64(computed.cols[6]);
  Row stored = Key({computed.cols[0], computed.cols[1], computed.cols[2], computed.cols[3]}, 7);
  int rc = Fetch(p, kDfClusters, &stored);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  const bool missing = rc == TB_NOT_FOUND;
  const int32_t storedFiles = missing ? 0 : stored.Int(4);
  const uint64_t storedPhys = missing ? 0 : Get64(stored.cols[5]);
  // A null logical occupancy stands for one equal to the physical. A stored physical size of 12288
  // with a null logical therefore matches a recomputed logical of 12288.
  const uint64_t storedLog = missing ? 0 : stored.Null(6) ? storedPhys : Get64(stored.cols[6]);
  // A missing row counts as wrong in all three values, so it cannot pass as correct even if the
  // recomputed totals are zero.
  const bool filesWrong = missing || storedFiles != files;
  const bool physWrong = missing || storedPhys != phys;
  const bool logWrong = missing || storedLog != logical;
  if (!filesWrong && !physWrong && !logWrong) return 0;
  outMsgf(p.fix ? 4272 : 4271, p.name);
  TRACE(TR_AUDIT, "%s: Inavlid occupancy data found in storage pool %d for cluster <%d, %d>.\n", p.name, pool, ck1,
        ck2);
  if (physWrong)
    TRACE(TR_AUDIT, "%s: Occupancy expected: %d.%d; actual: %d.%d.\n", p.name, Hi(phys), Lo(phys), Hi(storedPhys),
          Lo(storedPhys));
  if (logWrong)
    TRACE(TR_AUDIT, "%s: Logical occupancy expected: %d.%d; actual: %d.%d.\n", p.name, Hi(logical), Lo(logical),
          Hi(storedLog), Lo(storedLog));
  if (filesWrong) TRACE(TR_AUDIT, "%s: Number files expected: %d; actual: %d.\n", p.name, files, storedFiles);
  if (!p.fix) return 0;
  // The stored row must be removed before the insert below, which uses the same four key values. A
  // missing row goes straight to the insert.
  if (!missing && (rc = dfaudit::DeleteRow(p, kDfClusters, stored, true)) != 0) return rc;
  Row fixed = Key({computed.cols[0], computed.cols[1], computed.cols[2], computed.cols[3], tbInt32Column(files),
                   I64(phys), I64(logical)},
                  7);
  return InsertAnswer(p, kDfClusters, fixed);
}

// Walks the recomputed clusters, correcting DF.Clusters first and the migration candidates after
// it.
int AuditClusters(const char* name, AuditControl* control, TableHandle* temp) {
  TRACE(TR_AUDIT, "Auditing Disk Cluster Information\n");
  Pass p = MakePass(name, control);
  // The walk over the computed rows adds nothing to the examined count.
  p.examine = false;
  return WalkTemp(
      p, temp, kTempCols,
      [&](Row& row) {
        if (int rc = LockClusterRow(p, row.Int(0), row.Int(1), row.Int(2), row.Int(3)); rc != 0) return rc;
        if (int rc = AuditPoolCluster(p, row); rc != 0) return rc;
        // The candidate is looked up under the recomputed occupancy, which is also what the
        // cluster row holds once AuditPoolCluster has fixed it.
        return FindOrAddMigrCandidate(p, row.Int(0), Get64(row.cols[5]), row.Int(1), row.Int(2), row.Int(3));
      },
      kInterval);
}

// ---------------------------------------------------------------------------
// Passes 4 to 9: the derived tables
// ---------------------------------------------------------------------------

// The DF.Bitfiles row of (server id 0, bitfile id, pool id).
struct Owner {
  // Unless `found` is 1 the other fields hold only their defaults and must not be compared with
  // anything.
  int found = 0;
  int32_t ck1 = 0, ck2 = 0;
  bool cached = false;
  uint64_t phys = 0;
  PackedDate date = DATE_NONE;
};

// Fetches the bitfile row behind a derived row, for the passes that hunt orphans. A missing row is
// a normal answer, returned as 0 with `found` at 0; nonzero means that the lookup failed.
int ExistsBitfile(Pass& p, uint64_t bfId, int32_t pool, Owner* o) {
  *o = Owner{};
  Row b = Key({tbInt32Column(0), I64(bfId), tbInt32Column(pool)}, 11);
  int rc = Exists(p, kDfBitfiles, &b, &o->found);
  if (rc != 0 || o->found == 0) return rc;
  o->ck1 = b.Int(kCk1);
  o->ck2 = b.Int(kCk2);
  o->cached = b.Int(kType) == DF_KIND_CACHED;
  o->phys = Get64(b.cols[kPhys]);
  o->date = RowDate(b, kDate);
  return 0;
}

// Checks candidates against DF.Clusters and not against bitfile rows, and so takes the cluster
// locks.
int AuditMigrCandidates(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Migration Candidates Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfMigrCandidates,
      [&](Row& row) {
        const int32_t pool = row.Int(0), srv = row.Int(2), ck1 = row.Int(3), ck2 = row.Int(4);
        if (int rc = LockClusterRow(p, pool, srv, ck1, ck2); rc != 0) return rc;
        Row c = Key({tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2)}, 7);
        int found = 0;
        if (int rc = Exists(p, kDfClusters, &c, &found); rc != 0) return rc;
        // Online, the cluster's existence is enough. Offline the occupancy must match too: a
        // candidate at 8192 for a cluster now at 12288 is an orphan, while the one at 12288 is
        // kept.
        if (found != 0 && (p.online || Get64(c.cols[5]) == Get64(row.cols[1]))) return 0;
        if (p.fix)
          TRACE(TR_AUDIT, "%s: Orphan Migration Candidate row detected - for bitfile pool: %d; CK1 %d CK2: %d.\n",
                name, pool, ck1, ck2);
        else
          TRACE(TR_AUDIT, "%s: Orphan Migration Candidate row detected - for bitfile in pool %d; CK1 %d CK2: %d.\n",
                name, pool, ck1, ck2);
        return Orphan(p, kDfMigrCandidates, row);
      },
      kInterval);
}

// A migratable row is kept only if its bitfile exists, is not of the cached type and lies in the
// same cluster. This removes what FindOrAddMigrBitfile cannot see, as that function only adds
// rows.
int AuditMigrBitfiles(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Migratable Bitfile Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfMigrBitfiles,
      [&](Row& row) {
        const int32_t pool = row.Int(0), srv = row.Int(1);
        const uint64_t bfId = Get64(row.cols[4]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        Owner o;
        if (int rc = ExistsBitfile(p, bfId, pool, &o); rc != 0) return rc;
        bool orphan = o.found == 0;
        if (!orphan && o.cached) {
          TRACE(TR_AUDIT, "Migratable bitfile mismatch with primary (%u %u).\n", Hi(bfId), Lo(bfId));
          orphan = true;
        }
        if (!orphan && (o.ck1 != row.Int(2) || o.ck2 != row.Int(3))) orphan = true;
        if (!orphan) return 0;
        TRACE(TR_AUDIT, "%s: Orphan migratable bitfile row detected for bitfile %d.%d in pool %d.\n", name, Hi(bfId),
              Lo(bfId), pool);
        return Orphan(p, kDfMigrBitfiles, row);
      },
      kInterval);
}

// A cached row is kept only if its bitfile exists, has the cached type and agrees in size and
// reclaim priority.
int AuditCachedBitfiles(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Cached Bitfile Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfCachedBitfiles,
      [&](Row& row) {
        const int32_t pool = row.Int(0), priority = row.Int(1), srv = row.Int(2);
        const uint64_t bfId = Get64(row.cols[3]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        Owner o;
        if (int rc = ExistsBitfile(p, bfId, pool, &o); rc != 0) return rc;
        bool orphan = o.found == 0;
        if (!orphan && !o.cached) {
          TRACE(TR_AUDIT, "Cached bitfile mismatch with primary (%u %u).\n", Hi(bfId), Lo(bfId));
          orphan = true;
        }
        if (!orphan && o.phys != Get64(row.cols[4])) orphan = true;
        // The priority is recomputed from the bitfile row's date and size, the same way
        // ValidateBitfileRow derives it, so both passes agree on which row is the right one.
        if (!orphan && DfGetReclaimPriority(o.date, o.phys) != priority) orphan = true;
        if (!orphan) return 0;
        TRACE(TR_AUDIT,
              "%s: Orphan cached bitfile row detected - for bitfile %d.%d; Srvid: %d; Poolid: %d, Priority: %d.\n",
              name, Hi(bfId), Lo(bfId), srv, pool, priority);
        return Orphan(p, kDfCachedBitfiles, row);
      },
      kInterval);
}

// Only the existence of the bitfile row is checked here; the content of segments that have an
// owner was covered by CheckBitfileSegments.
int AuditDiskSegments(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Disk Segment Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfSegments,
      [&](Row& row) {
        const int32_t pool = row.Int(0), srv = row.Int(1);
        const uint64_t bfId = Get64(row.cols[2]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        Owner o;
        if (int rc = ExistsBitfile(p, bfId, pool, &o); rc != 0) return rc;
        if (o.found != 0) return 0;
        TRACE(TR_AUDIT,
              "%s: Orphan bitfile segment row detected - for bitfile %d.%d. Poolid: %d; Volid %d Start: %d; Segnum: "
              "%d.\n",
              name, Hi(bfId), Lo(bfId), pool, row.Int(4), row.Int(5), row.Int(3));
        return Orphan(p, kDfSegments, row);
      },
      kInterval);
}

// Follows the link from volume to segment, the reverse of FindOrAddVolumeSegments. The bitfile
// must exist, and its segment of that number must name the same volume, start and offset.
int AuditVolumeSegments(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Disk Volume Segment Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfVolContents,
      [&](Row& row) {
        const int32_t vol = row.Int(0), start = row.Int(1), offset = row.Int(2), pool = row.Int(3),
                      srv = row.Int(4), seg = row.Int(6);
        const uint64_t bfId = Get64(row.cols[5]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        Owner o;
        if (int rc = ExistsBitfile(p, bfId, pool, &o); rc != 0) return rc;
        bool orphan = o.found == 0;
        if (!orphan) {
          Row s = Key({tbInt32Column(pool), tbInt32Column(0), I64(bfId), tbInt32Column(seg)}, 8);
          int found = 0;
          if (int rc = Exists(p, kDfSegments, &s, &found); rc != 0) return rc;
          // The order of the tests matters: the columns of `s` are compared only once the segment
          // row has been found.
          orphan = found == 0 || s.Int(4) != vol || s.Int(5) != start || s.Int(6) != offset;
        }
        if (!orphan) return 0;
        TRACE(TR_AUDIT,
              "%s: Orphan volume segments row detected - for bitfile %d.%d. Poolid: %d; Volid %d Start: %d; Offset: "
              "%d; Segnum: %d.\n",
              name, Hi(bfId), Lo(bfId), pool, vol, start, offset, seg);
        return Orphan(p, kDfVolContents, row);
      },
      kInterval);
}

// A damage entry has meaning only while its bitfile row exists, so that is the single condition
// tested.
int AuditDamagedBitfiles(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Damaged Disk Bitfile Information.\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kDfDamaged,
      [&](Row& row) {
        const int32_t srv = row.Int(0), pool = row.Int(2);
        const uint64_t bfId = Get64(row.cols[1]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        Owner o;
        if (int rc = ExistsBitfile(p, bfId, pool, &o); rc != 0) return rc;
        if (o.found != 0) return 0;
        TRACE(TR_AUDIT, "%s: Orphan damaged bitfile row detected for bitfile %d.%d in poolid %d.\n", name, Hi(bfId),
              Lo(bfId), pool);
        return Orphan(p, kDfDamaged, row);
      },
      kInterval);
}

}  // namespace

namespace dfaudit {

// Builds a row `columns` wide and fills it from the left. The rest stays unset, which lets callers
// pass a partial key to Fetch and read the full row back; there must be no more values than
// columns.
Row Key(std::initializer_list<ColumnVector> cols, int columns) {
  Row r(columns);
  int i = 0;
  for (const ColumnVector& c : cols) r.Set(i++, c);
  return r;
}

int InsertAnswer(Pass& p, const char* table, Row row) {
  TableHandle* h = Open(p, table);
  if (h == nullptr) return kFailed;
  int rc = tbInsert(h, row.Cols());
  return rc == 0 ? 0 : Refused(p, rc, 102, table, __LINE__);
}

// Separates a missing row from a failed lookup: the first returns 0 with `found` at 0, the second
// the failure code. On success `row` holds the fetched row, which callers go on to read.
int Exists(Pass& p, const char* table, Row* row, int* found) {
  *found = 0;
  int rc = Fetch(p, table, row);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  *found = 1;
  return 0;
}

int BitfileBasics(Pass& p, int32_t srv, uint64_t bfId, int32_t pool, Aggr* a) {
  *a = Aggr{};
  int rc = BfGetAggrAttributes(p.update, srv, bfId, 0, &a->phys, &a->logical, &a->files);
  if (rc == 0) {
    a->aggregate = true;
  } else if (rc == BF_NOT_FOUND) {
    *a = Aggr{};
  } else {
    OUT_DIAG("%s: Error %d getting aggregate attributes.~", p.name, rc);
    return rc;
  }
  int found = 0;
  char poolName[SS_POOL_NAME_SIZE] = {};
  int32_t strategy = 0, classId = 0;
  // An unknown pool and a failed pool lookup are reported alike, and neither ends the check of the
  // bitfile.
  if (ssTestPoolId(p.update, p.name, pool, &found, poolName, &strategy, &classId) != 0 || found == 0) {
    outMsgf(4267, p.name);
    OUT_DIAG("Invalid poolid %d found in bitfile row for bitfile %d.%d.~", pool, Hi(bfId), Lo(bfId));
  }
  return 0;
}

// Failures are reported but not returned, so DeleteDamaged carries on with the next object.
void DeleteInventory(Pass& p, uint64_t objId, int message) {
  int count = 0;
  int rc = bf::Catalogue().imDeleteObject(&p.update, objId, 1, 1, &count, 0, nullptr);
  if (rc != 0)
    OUT_DIAG("Error (%d) deleting inventory object(%d %d).~", rc, Hi(objId), Lo(objId));
  else if (message == 4303)
    outMsgf(4303, p.name, Hi(objId), Lo(objId));
  else
    outMsgf(message, p.name);
}

void DeleteDamaged(Pass& p, int32_t srv, uint64_t bfId, const Aggr& a) {
  // A plain bitfile is its own inventory object. For an aggregate, the objects to delete are the
  // files stored in it, which must be resolved to a list first.
  if (!a.aggregate) {
    DeleteInventory(p, bfId, 4303);
    return;
  }
  uint64_t* list = nullptr;
  int32_t files = 0;
  if (bfResolveSuperBitfile(p.update, srv, bfId, &list, &files) != 0) return;
  for (int32_t i = 0; i < files; ++i) DeleteInventory(p, list[i], 4303);
  // The list belongs to this function once it has been resolved, and must be freed after the loop.
  PK_FREE(list);
}

// `goneIsSuccess` tells whether a missing row is acceptable. Pass true when the aim is merely that
// the row be gone, and false when the row was just read and its absence would mean that something
// is wrong.
int DeleteRow(Pass& p, const char* table, Row row, bool goneIsSuccess) {
  TableHandle* h = Open(p, table);
  if (h == nullptr) return kFailed;
  int rc = tbDelete(h, row.Cols(), af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND && goneIsSuccess) {
    TRACE(TR_AUDIT, "Skipping delete of row for table %s on row not found.\n", table);
    return 0;
  }
  if (rc == TB_NOT_FOUND) {
    outMsgf(104, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  return Refused(p, rc, 104, table, __LINE__);
}

// Creates the table for the cluster totals. An online audit gets success with a null handle, so
// callers must be ready for null.
int CreateTempTable(const char* name, AuditControl* control, const char* tempName, int columns, int keys,
                    TableHandle** handle) {
  *handle = nullptr;
  if (control->online != 0) return 0;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("%s: Error beginning audit transaction.~", name);
    return kFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, tempName, &h);
  // The transaction served only to learn whether the name is in use. It is ended before
  // DeleteTempTable, which begins transactions of its own.
  tmAbort(t);
  if (rc == 0) {
    // A permanent table of the name is left from an earlier run.
    if ((rc = DeleteTempTable(name, control, tempName, columns, -1)) != 0) {
      OUT_DIAG("%s: Error %d deleting residual temp table.~", name, rc);
      return rc;
    }
  } else if (rc != 11) {
    outMsgf(101, __FILE__, __LINE__, rc, tempName);
    return kFailed;
  }
  // One entry for each key column.
  std::vector<int> order(static_cast<size_t>(keys), 0);
  if (tbCreateTemp(columns, keys, 0, order.data(), handle) != 0) {
    *handle = nullptr;
    outMsgf(4423, name);
    return kDbFull;
  }
  return 0;
}

// Deletes the rows in batches of up to 17, each in its own transaction. With 40 rows the batches
// are 17, 17 and 6; with 34 rows a third, empty batch is needed to learn that none are left. A
// failure undoes only the current batch.
int EmptyTempTable(const char* name, const char* tempName, int columns) {
  for (;;) {
    Pass p = MakePass(name, nullptr);
    if (tmBeginNamed(__FILE__, __LINE__, &p.update) != 0) {
      OUT_DIAG("%s: Error beginning audit transaction.~", name);
      return kFailed;
    }
    TableHandle* h = Open(p, tempName);
    if (h == nullptr) {
      Abort(p);
      return kFailed;
    }
    if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, tempName);
      Abort(p);
      return kFailed;
    }
    std::vector<Row> rows;
    std::vector<ColumnVector> c(static_cast<size_t>(columns));
    while (rows.size() < 17) {
      // The columns are reset before each fetch so that nothing from the previous row carries
      // over.
      for (ColumnVector& v : c) v = ColumnVector{};
      int rc = tbFetchNext(h, c.data(), af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, tempName);
        Abort(p);
        return kFailed;
      }
      rows.emplace_back(columns);
      rows.back().Take(c.data());
    }
    // The scan is closed before the deletes begin. They use the same transaction and row buffer,
    // which is why the batch is gathered in `rows` first.
    tbCloseScan(p.update, h);
    for (Row& r : rows) {
      if (int rc = DeleteRow(p, tempName, r, true); rc != 0) {
        Abort(p);
        return rc;
      }
    }
    if (int rc = Commit(p); rc != 0) return rc;
    // A short batch means that the scan reached the end of the table; a full one may have stopped
    // before it.
    if (rows.size() < 17) return 0;
  }
}

// Empties the table and then destroys it. `beginFailure` is the caller's choice of return value
// for the case that the destroying transaction cannot begin.
int DeleteTempTable(const char* name, AuditControl* control, const char* tempName, int columns, int beginFailure) {
  if (control->online != 0) return 0;
  // Emptying commits as it goes, so if the destroy below fails the table remains, but without
  // rows.
  if (int rc = EmptyTempTable(name, tempName, columns); rc != 0) return rc;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("%s: Error beginning audit transaction.~", name);
    return beginFailure;
  }
  int rc = tbDestroy(t, tempName);
  if (rc == 0 || rc == 11) {
    Pass p = MakePass(name, nullptr);
    // Commit works on a Pass, so the open transaction is handed to one made just for this purpose.
    p.update = t;
    return Commit(p);
  }
  // The transaction is ended before the error is sorted out, so each return below leaves none
  // open. Shortage of memory, database space or log space gets its own return code.
  tmAbort(t);
  if (rc == 3) {
    outMsgf(2026, name);
    return kNoMemory;
  }
  if (rc == TB_DB_FULL) {
    outMsgf(2028, name);
    return kDbFull;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, name);
    return kLogFull;
  }
  OUT_DIAG("Error %d destroying table \"%s\".~", rc, tempName);
  return kFailed;
}

}  // namespace dfaudit

// These passes judge derived rows by DF.Bitfiles, DF.Segments and DF.Clusters, so they come after
// the passes that check the bitfiles and clusters themselves.
constexpr PassFn kPasses[] = {AuditMigrCandidates, AuditMigrBitfiles, AuditCachedBitfiles,
                              AuditDiskSegments,   AuditVolumeSegments, AuditDamagedBitfiles};
// Hands the disk store's passes and temporary table layout to the shared driver. The pass count is
// computed from the array, so a pass added to kPasses is counted without further change.
constexpr StoreAudit kDiskAudit = {
    .startMessage = 4265, .tempName = kTemp, .tempColumns = kTempCols, .tempKeys = kTempKeys,
    .bitfiles = AuditBitfiles, .compareClusters = AuditCompareClusters, .clusters = AuditClusters,
    .freezeAlways = false, .passes = kPasses, .passCount = static_cast<int>(sizeof kPasses / sizeof kPasses[0]),
};

int DfAuditDB(const char* name, AuditControl* control) { return RunStoreAudit(kDiskAudit, name, control); }
