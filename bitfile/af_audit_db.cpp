// The audit of the sequential store's bitfile tables (AfAuditDB): the
// bitfile rows with their segments and volume entries, the occupancy of
// every cluster per volume recomputed into the temporary table
// "AF.Audit.Clusters" and checked against "AF.Vol.Clusters" and
// "AF.Clusters", the derived tables against their bitfile rows, and the
// backup-optimisation marks against their volumes and copy pools. It runs
// on the bitfile audit's sequential thread beside the disk store's audit
// (bitfile/README.md, "Table audit").
#include <cstring>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_audit_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_audit_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "sequential/as_admin.h"
#include "storage/ss.h"

using namespace bfaudit;
using namespace dfaudit;

namespace {

// A row of the temporary table holds pool, srv, ck1, ck2 and vol, which are its five key columns,
// then the file count, the physical bytes and the logical bytes. AddToVolume writes the rows and
// AuditVolCluster and AuditClusters read them back by position, so a change of layout has to reach
// these three together with both counts below.
constexpr const char* kTemp = "AF.Audit.Clusters";
constexpr int kTempCols = 8;
constexpr int kTempKeys = 5;

// AF.Bitfiles columns.
enum { kSrv, kBfId, kPool, kCk1, kCk2, kFormat, kSize, kSegs };

// Offline passes take no locks here. Online, the intent lock on the root comes before the lock on
// the bitfile itself, and its mode announces the one that follows: ixLock before xLock when
// fixing, isLock before sLock when just reporting. Either failure comes back as kLockFailed, with
// the original code left in the diagnostic.
int LockBitfileRow(Pass& p, int32_t srv, uint64_t bfId) {
  if (!p.online) return 0;
  int rc = AfLockBfRoot(p.update, p.fix ? ixLock : isLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure in locking Bitfile Root Information (%d)~", p.name, rc);
    return kLockFailed;
  }
  rc = AfLockBitfile(p.update, srv, bfId, p.fix ? xLock : sLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure in locking Bitfile Information (%d)~", p.name, rc);
    return kLockFailed;
  }
  return 0;
}

// Unlike LockBitfileRow, this and LockCluster do not test p.online, so the caller must. The pool
// gets an intent lock because the real lock is taken a level below, on the cluster.
int LockPool(Pass& p, int32_t pool) {
  if (AfLockPool(p.update, pool, p.fix ? ixLock : isLock) != 0) {
    OUT_DIAG("%s: Failure (%d) in locking storage pool~", p.name, kLockFailed);
    return kLockFailed;
  }
  return 0;
}

int LockCluster(Pass& p, int32_t pool, int32_t srv, int32_t ck1, int32_t ck2) {
  if (AfLockCluster(p.update, pool, srv, ck1, ck2, p.fix ? xLock : sLock) != 0) {
    OUT_DIAG("%s: Failure (%d) in locking Cluster Information.~", p.name, kLockFailed);
    return kLockFailed;
  }
  return 0;
}

// Callers trace the details of the row first, while its columns are at hand. Without fix the
// orphan is reported and 0 is returned, so the walk goes on to the next row.
int Orphan(Pass& p, const char* table, Row& row) {
  outMsgf(p.fix ? 4270 : 4269, p.name);
  return p.fix ? dfaudit::DeleteRow(p, table, row, false) : 0;
}

// A volume entry of a segment (AF.Vol.Segments or AF.Vol.Partial.Bitfiles),
// checked against the segment and, when fixing, made so.
int CheckVolumeEntry(Pass& p, const char* table, int32_t vol, int32_t start, int32_t offset, int32_t pool,
                     int32_t srv, uint64_t bfId, int32_t seg, bool partial) {
  // The entry as it should be, built from the segment row. It serves both as the standard for the
  // comparison and as the row to insert.
  Row want = Key({tbInt32Column(vol), tbInt32Column(start), tbInt32Column(offset), tbInt32Column(pool),
                  tbInt32Column(srv), I64(bfId), tbInt32Column(seg)},
                 7);
  // Volume, start and offset are the columns searched by; the other four are filled by the fetch.
  // An entry that sits at the right place but names another bitfile is therefore found and
  // compared, not taken for missing.
  Row got = Key({tbInt32Column(vol), tbInt32Column(start), tbInt32Column(offset)}, 7);
  int rc = Fetch(p, table, &got);
  if (rc == TB_NOT_FOUND) {
    outMsgf(p.fix ? 4275 : 4274, p.name);
    if (!partial)
      TRACE(TR_AUDIT, "%s: Missing segment information for bitfile %d.%d. Poolid: %d; Volid: %d; Start: %d; Segnum: %d.\n",
            p.name, Hi(bfId), Lo(bfId), pool, vol, start, seg);
    return p.fix ? InsertAnswer(p, table, want) : 0;
  }
  if (rc != 0) return rc;
  // The first three columns matched through the search, so the remaining four decide. An entry at
  // volume 5, start 10, offset 0 that names segment 2 where segment 3 is expected fails here and
  // is replaced when fixing.
  if (got.Int(3) == pool && got.Int(4) == srv && Get64(got.cols[5]) == bfId && got.Int(6) == seg) return 0;
  outMsgf(p.fix ? 4275 : 4274, p.name);
  if (partial)
    TRACE(TR_AUDIT, "%s: Segment data for bitfile %d.%d invalid in secondary volume partial bitfile segments table.\n",
          p.name, Hi(bfId), Lo(bfId));
  else
    TRACE(TR_AUDIT, "%s: Invalid segment information for bitfile %d.%d. Poolid: %d; Volid: %d; Start: %d; Segnum: %d.\n",
          p.name, Hi(bfId), Lo(bfId), pool, vol, start, seg);
  if (!p.fix) return 0;
  // The wrong entry occupies the same volume, start and offset as the right one, so it has to go
  // before the insert. If the delete fails, nothing is inserted.
  if ((rc = dfaudit::DeleteRow(p, table, got, true)) != 0) return rc;
  return InsertAnswer(p, table, want);
}

int FindOrAddVolumeSegments(Pass& p, int32_t vol, int32_t start, int32_t offset, int32_t pool, int32_t srv,
                            uint64_t bfId, int32_t seg, int32_t segments) {
  int rc = CheckVolumeEntry(p, kAfVolSegments, vol, start, offset, pool, srv, bfId, seg, false);
  if (rc != 0 || segments <= 1) return rc;
  return CheckVolumeEntry(p, kAfVolPartial, vol, start, offset, pool, srv, bfId, seg, true);
}

// A segment's share of its volume's row in the temporary table.
int AddToVolume(Pass& p, TableHandle* temp, int32_t pool, int32_t srv, int32_t ck1, int32_t ck2, int32_t vol,
                uint64_t length, bool first, uint64_t logical, int32_t files) {
  ColumnVector row[kTempCols] = {tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2),
                                 tbInt32Column(vol)};
  int32_t f = 0;
  uint64_t phys = 0, log = 0;
  // A missing row is the normal case for the first segment of a cluster on this volume, and the
  // totals then start from zero. Another code is a real failure and ends the step before anything
  // is written.
  int rc = TakeTempRow(p, temp, kTemp, row);
  if (rc == 0) {
    f = tbIntColumn(row[5], 0);
    phys = Get64(row[6]);
    log = Get64(row[7]);
  } else if (rc != TB_NOT_FOUND) {
    return rc;
  }
  // Physical bytes are charged to each volume that holds a segment, but files and logical bytes
  // just once per bitfile, with segment 0. With 100 bytes of segment 0 on volume 3 and 50 bytes of
  // segment 1 on volume 7, volume 3 gains 100 physical bytes, the files and the logical size,
  // while volume 7 gains 50 physical bytes. Summing over the volumes of a cluster thus counts no
  // bitfile twice.
  phys += length;
  if (first) {
    f += files;
    log += logical;
  }
  ColumnVector out[kTempCols] = {tbInt32Column(pool), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2),
                                 tbInt32Column(vol),  tbInt32Column(f),   I64(phys),         I64(log)};
  return PutTempRow(p, temp, out);
}

// The segments of a bitfile, last first: their sum and count, whether the
// bitfile is damaged, and each segment's share in the temporary table.
int CheckBitfileSegments(Pass& p, TableHandle* temp, Row& bitfile, const Aggr& a, uint64_t* sum, int32_t* count,
                         bool* damaged) {
  const int32_t srv = bitfile.Int(kSrv), pool = bitfile.Int(kPool), ck1 = bitfile.Int(kCk1),
                ck2 = bitfile.Int(kCk2), segments = bitfile.Int(kSegs);
  const uint64_t bfId = Get64(bitfile.cols[kBfId]);
  *sum = 0;
  *count = 0;
  *damaged = false;
  std::vector<Row> rows;
  // The order matters twice below: the check for gaps expects falling segment numbers, and the
  // logical size is complete when segment 0 comes up at the end.
  if (int rc = ReadSegments(p, kAfSegments, pool, srv, bfId, true, &rows); rc != 0) return rc;
  int32_t last = -1;
  for (Row& s : rows) {
    Segment g;
    if (CountSegment(p, s, sum, count, &g) != 0) return kFailed;
    const int32_t seg = g.seg, vol = g.vol, start = g.start, offset = g.offset;
    const uint64_t length = g.length;
    // A missing volume is a finding and not a failure, so the method returns 0 with damaged set.
    // The caller decides from that flag whether to delete the bitfile. The remaining segments are
    // not looked at.
    if (g.found == 0) {
      if (p.fix) {
        outMsgf(4268, p.name);
        OUT_DIAG(
            "%s: Storage volume with internal id %d does not exist, but bitfile %d.%d is stored on it - The volume "
            "cannot be re-created and the bitfile will be deleted.\n",
            p.name, vol, Hi(bfId), Lo(bfId));
      } else {
        outMsgf(4367, p.name);
        OUT_DIAG("%s: Storage volume with internal id %d does not exist, but bitfile %d.%d is stored on it.\n", p.name,
                 vol, Hi(bfId), Lo(bfId));
      }
      *damaged = true;
      return 0;
    }
    if (!p.online && temp != nullptr) {
      // The running sum covers the segments read so far, which is the whole bitfile once segment 0
      // is reached; AddToVolume ignores the value for other segments. For an aggregate, the
      // physical size is exchanged for the logical one: a sum of 210 with a.logical 190 and a.phys
      // 200 gives 200.
      uint64_t logical = *sum;
      if (a.aggregate) logical = logical + a.logical - a.phys;
      int rc = AddToVolume(p, temp, pool, srv, ck1, ck2, vol, length, seg == 0, logical, a.files);
      if (rc != 0) return rc;
    }
    // Each number must be one below its predecessor. After segment 5 a row for segment 3 reports
    // segment 4 as missing, naming the volume of segment 3, and a repeated 5 fails too. The first
    // row has no predecessor, so a gap above it does not show here; the count compared in
    // ValidateBitfileRow covers that side.
    if (last != -1 && seg != last - 1) {
      outMsgf(4273, p.name, g.volName);
      OUT_DIAG("%s: Missing segment %d for bitfile %d.%d found on volume %s.~", p.name, last - 1, Hi(bfId), Lo(bfId),
               g.volName);
      *damaged = true;
      return 0;
    }
    last = seg;
    // The volume's entries are put right before the sequential store is asked about the segment.
    if (int rc = FindOrAddVolumeSegments(p, vol, start, offset, pool, srv, bfId, seg, segments); rc != 0) return rc;
    int missing = 0;
    // Two results have to be kept apart: a nonzero return means the check itself could not be done
    // and ends the pass with kFailed, while missing reports a segment that is absent or invalid
    // and marks the bitfile as damaged.
    if (asAuditSegment(p.update, p.name, p.control, g.volName, vol, start, offset, Lo(length), Hi(length), &missing) !=
        0)
      return kFailed;
    if (missing != 0) {
      outMsgf(4273, p.name, g.volName);
      OUT_DIAG("%s: Missing or invalid segment %d for bitfile %d.%d found on volume %s.~", p.name, seg, Hi(bfId),
               Lo(bfId), g.volName);
      *damaged = true;
      return 0;
    }
    if ((p.online && p.control->stop.load() != 0) || Stopped(p)) return 0;
  }
  // Going down by one each time, a complete bitfile ends at 0. Any other value means that segment
  // 0 is absent, and this includes -1, left when the bitfile has no segment rows at all.
  if (last != 0) {
    outMsgf(4285, p.name, Hi(bfId), Lo(bfId));
    OUT_DIAG("%s: Missing segment %d for bitfile %d.%d.~", p.name, 0, Hi(bfId), Lo(bfId));
    *damaged = true;
  }
  return 0;
}

// An invalid format is reported and left as it is, since the segments do not tell the right one.
// Size and segment count can be derived from them, so both checks work on the row in memory and
// share one flag, and the row is rewritten at most once.
int ValidateBitfileRow(Pass& p, Row& row, uint64_t sum, int32_t count) {
  const uint64_t bfId = Get64(row.cols[kBfId]);
  const int format = row.Int(kFormat);
  bool changed = false;
  // The accepted formats are 1 to 9 and 100 to 103, so 10 and 99 are both reported.
  if (!((format >= 1 && format <= 9) || (format >= 100 && format <= 103))) {
    outMsgf(4276, p.name);
    OUT_DIAG("%s: Invalid storage format %d detected for bitfile %d.%d.~", p.name, format, Hi(bfId), Lo(bfId));
  }
  CheckSize(p, row, kSize, bfId, sum, &changed);
  CheckSegmentCount(p, row, kSegs, bfId, count, &changed);
  return changed ? Rewrite(p, kAfBitfiles, row) : 0;
}

// ---------------------------------------------------------------------------
// Pass 1: AF.Bitfiles
// ---------------------------------------------------------------------------

int AuditBitfiles(const char* name, AuditControl* control, TableHandle* temp) {
  TRACE(TR_AUDIT, "Auditing Archival Bitfile Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kAfBitfiles,
      [&](Row& row) {
        const int32_t srv = row.Int(kSrv), pool = row.Int(kPool);
        const uint64_t bfId = Get64(row.cols[kBfId]);
        Aggr a;
        bool done = false, unknown = false;
        int rc = BitfileRowFront(p, kAfBitfiles, LockBitfileRow, row, srv, bfId, pool, &a, &done, &unknown);
        if (rc != 0 || done) return rc;
        // Such a row is reported under the same number whether or not the audit fixes, and it is
        // left in place.
        if (unknown) {
          outMsgf(4269, name);
          return 0;
        }
        uint64_t sum = 0;
        int32_t count = 0;
        bool damaged = false;
        if ((rc = CheckBitfileSegments(p, temp, row, a, &sum, &count, &damaged)) != 0) return rc;
        if (!damaged && a.phys >= sum) {
          OUT_DIAG("Aggregate size %u.%u >= segment size %u.%u for bitfile %u.%u.~", Hi(a.phys), Lo(a.phys), Hi(sum),
                   Lo(sum), Hi(bfId), Lo(bfId));
          damaged = true;
        }
        // The row of a damaged bitfile is not validated, because sum and count may stop at the
        // segment where the damage was found and would put wrong values into the row.
        if (damaged) {
          if (p.fix) DeleteDamaged(p, srv, bfId, a);
          return 0;
        }
        p.uncounted = false;
        return ValidateBitfileRow(p, row, sum, count);
      },
      kInterval);
}

// ---------------------------------------------------------------------------
// Passes 2 and 3: the clusters against the temporary table
// ---------------------------------------------------------------------------

int AuditCompareClusters(const char* name, AuditControl* control, TableHandle* temp) {
  TRACE(TR_AUDIT, "Preparing Audit of Archival Cluster Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kAfClusters,
      [&](Row& row) {
        const int32_t ck1 = row.Int(2), ck2 = row.Int(3);
        ColumnVector key[kTempCols] = {row.cols[0], row.cols[1], row.cols[2], row.cols[3]};
        // Four of the five key columns are given and the volume is left out, so a row for the
        // cluster on whichever volume is enough to keep it.
        int rc = tbAbbrev(temp, key, 4, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
        int result = 0;
        if (!OrphanCluster(p, rc, kTemp, ck1, ck2, &result)) return result;
        if ((rc = dfaudit::DeleteRow(p, kAfClusters, row, false)) != 0) return rc;
        outMsgf(4304, name, kTemp, ck1, ck2);
        return 0;
      },
      kInterval);
}

// Compares one temporary row with its row in AF.Vol.Clusters. The pool is not among the columns
// searched by, so a row filed under the wrong pool is found and corrected rather than doubled. A
// missing row counts as wrong in both respects and is traced with zeros as its actual values.
int AuditVolCluster(Pass& p, Row& t) {
  p.control->recordsProcessed.fetch_add(1);
  const int32_t pool = t.Int(0), srv = t.Int(1), ck1 = t.Int(2), ck2 = t.Int(3), vol = t.Int(4);
  const uint64_t phys = Get64(t.cols[6]);
  Row stored = Key({tbInt32Column(vol), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2)}, 6);
  int rc = Fetch(p, kAfVolClusters, &stored);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  const bool missing = rc == TB_NOT_FOUND;
  const int32_t storedPool = missing ? 0 : stored.Int(4);
  const uint64_t storedPhys = missing ? 0 : Get64(stored.cols[5]);
  const bool poolWrong = missing || storedPool != pool;
  const bool physWrong = missing || storedPhys != phys;
  if (!poolWrong && !physWrong) return 0;
  outMsgf(p.fix ? 4272 : 4271, p.name);
  TRACE(TR_AUDIT, "%s: Invalid occupancy data found on volume %d for cluster <%d, %d>.\n", p.name, vol, ck1, ck2);
  if (physWrong)
    TRACE(TR_AUDIT, "%s: Occupancy expected: %d.%d; actual: %d.%d.\n", p.name, Hi(phys), Lo(phys), Hi(storedPhys),
          Lo(storedPhys));
  if (poolWrong) {
    if (p.fix)
      TRACE(TR_AUDIT, "%s: Poolid invlaid: expected: %d; actual: %d.\n", p.name, pool, storedPool);
    else
      TRACE(TR_AUDIT, "%s: Poolid invalid: expected: %d; actual: %d.\n", p.name, pool, storedPool);
  }
  if (!p.fix) return 0;
  // The replacement has the same volume, srv, ck1 and ck2, so the old row is deleted first. There
  // is nothing to delete if the row was missing.
  if (!missing && (rc = dfaudit::DeleteRow(p, kAfVolClusters, stored, true)) != 0) return rc;
  Row fixed = Key({tbInt32Column(vol), tbInt32Column(srv), tbInt32Column(ck1), tbInt32Column(ck2),
                   tbInt32Column(pool), I64(phys)},
                  6);
  return InsertAnswer(p, kAfVolClusters, fixed);
}

struct Totals {
  int32_t pool = 0, srv = 0, ck1 = 0, ck2 = 0;
  int32_t files = 0;
  uint64_t phys = 0, logical = 0;
};

// Compares a cluster's totals over its volumes with its row in AF.Clusters. It may be called just
// when the last volume of the cluster has been added, since partial totals would be reported as
// errors and, when fixing, stored.
int AuditPoolCluster(Pass& p, const Totals& c) {
  Row stored = Key({tbInt32Column(c.pool), tbInt32Column(c.srv), tbInt32Column(c.ck1), tbInt32Column(c.ck2)}, 8);
  int rc = Fetch(p, kAfClusters, &stored);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  const bool missing = rc == TB_NOT_FOUND;
  const int32_t storedFiles = missing ? 0 : stored.Int(4);
  const uint64_t storedPhys = missing ? 0 : Get64(stored.cols[5]);
  // A null logical size stands for one equal to the physical size. A stored row with 500 physical
  // bytes and null thus agrees with a computed logical size of 500 and is not reported.
  const uint64_t storedLog = missing ? 0 : stored.Null(7) ? storedPhys : Get64(stored.cols[7]);
  const bool filesWrong = missing || storedFiles != c.files;
  const bool physWrong = missing || storedPhys != c.phys;
  const bool logWrong = missing || storedLog != c.logical;
  if (!filesWrong && !physWrong && !logWrong) return 0;
  outMsgf(p.fix ? 4272 : 4271, p.name);
  TRACE(TR_AUDIT, "%s: Inavlid occupancy data found in storage pool %d for cluster <%d, %d>.\n", p.name, c.pool,
        c.ck1, c.ck2);
  if (physWrong)
    TRACE(TR_AUDIT, "%s: Occupancy expected: %d.%d; actual: %d.%d.\n", p.name, Hi(c.phys), Lo(c.phys),
          Hi(storedPhys), Lo(storedPhys));
  if (logWrong)
    TRACE(TR_AUDIT, "%s: Logical occupancy expected: %d.%d; actual: %d.%d.\n", p.name, Hi(c.logical), Lo(c.logical),
          Hi(storedLog), Lo(storedLog));
  if (filesWrong) TRACE(TR_AUDIT, "%s: Number files expected: %d; actual: %d.\n", p.name, c.files, storedFiles);
  if (!p.fix) return 0;
  // The audit computes nothing for column 6, so its value is carried over from the old row before
  // that row is deleted. A row created anew gets 0.
  const int32_t extra = missing ? 0 : stored.Int(6);
  if (!missing && (rc = dfaudit::DeleteRow(p, kAfClusters, stored, true)) != 0) return rc;
  Row fixed = Key({tbInt32Column(c.pool), tbInt32Column(c.srv), tbInt32Column(c.ck1), tbInt32Column(c.ck2),
                   tbInt32Column(c.files), I64(c.phys), tbInt32Column(extra), I64(c.logical)},
                  8);
  return InsertAnswer(p, kAfClusters, fixed);
}

// Totals are gathered by a control break: rows of one cluster must arrive together, which the key
// order of pool, srv, ck1, ck2, vol provides. Rows of (files 2, physical 100, logical 150) on
// volume 3 and (0, 50, 0) on volume 7 give 2, 150 and 150, which AuditPoolCluster checks when the
// next cluster begins.
int AuditClusters(const char* name, AuditControl* control, TableHandle* temp) {
  TRACE(TR_AUDIT, "Auditing Archival Cluster Information\n");
  Pass p = MakePass(name, control);
  p.examine = false;  // AuditVolCluster counts each row
  Totals t;
  bool any = false;
  int32_t lockedPool = -1;
  bool clusterLocked = false;
  tmTxnDesc* lockedIn = nullptr;
  int rc = WalkTemp(
      p, temp, kTempCols,
      [&](Row& row) {
        const int32_t pool = row.Int(0), srv = row.Int(1), ck1 = row.Int(2), ck2 = row.Int(3);
        const bool sameCluster = any && pool == t.pool && srv == t.srv && ck1 == t.ck1 && ck2 == t.ck2;
        if (p.online) {
          // Both locks again at the first row after each commit.
          if (lockedIn != p.update) {
            lockedIn = p.update;
            lockedPool = -1;
            clusterLocked = false;
          }
          if (pool != lockedPool) {
            if (int r = LockPool(p, pool); r != 0) return r;
            lockedPool = pool;
          }
          // The rows of a cluster need one lock between them, unless a commit fell in the middle
          // of the cluster; then clusterLocked is false and it is taken again. The pool's lock
          // comes first.
          if (!sameCluster || !clusterLocked) {
            if (int r = LockCluster(p, pool, srv, ck1, ck2); r != 0) return r;
            clusterLocked = true;
          }
        }
        if (int r = AuditVolCluster(p, row); r != 0) return r;
        // The first row of a new cluster closes the one before. The totals must be checked and
        // reset before this row's numbers are added, or they would run into the next cluster. On
        // the very first row there is nothing to close.
        if (any && !sameCluster) {
          if (int r = AuditPoolCluster(p, t); r != 0) return r;
          t = Totals{};
        }
        if (!sameCluster) t.pool = pool, t.srv = srv, t.ck1 = ck1, t.ck2 = ck2;
        any = true;
        t.files += row.Int(5);
        t.phys += Get64(row.cols[6]);
        t.logical += Get64(row.cols[7]);
        return 0;
      },
      kInterval);
  // The last cluster has no following row to close it, so that is done here. An empty table has no
  // cluster to check, and after a cancelled walk the totals may be incomplete and must not be
  // compared or stored.
  if (rc != 0 || !any || t.ck1 < 0 || t.ck2 < 0 || Cancelled(p)) return rc;
  // The last check runs outside the walk and needs a transaction of its own, with both locks taken
  // anew when online. Each failure after this point aborts it before returning.
  if (Begin(p) != 0) return kFailed;
  if (p.online && ((rc = LockPool(p, t.pool)) != 0 || (rc = LockCluster(p, t.pool, t.srv, t.ck1, t.ck2)) != 0)) {
    Abort(p);
    return rc;
  }
  if ((rc = AuditPoolCluster(p, t)) != 0) {
    Abort(p);
    return rc;
  }
  return Commit(p);
}

// ---------------------------------------------------------------------------
// Passes 4 to 8
// ---------------------------------------------------------------------------

int ExistsBitfile(Pass& p, uint64_t bfId, int32_t pool, int* found) {
  Row b = Key({tbInt32Column(0), I64(bfId), tbInt32Column(pool)}, 9);
  return Exists(p, kAfBitfiles, &b, found);
}

// Works from the segment towards the bitfile, where AuditBitfiles goes the other way. That pass
// starts from bitfile rows and so cannot meet a segment whose bitfile is gone.
int AuditArchSegments(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Archival Segment Information\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kAfSegments,
      [&](Row& row) {
        const int32_t pool = row.Int(0), srv = row.Int(1);
        const uint64_t bfId = Get64(row.cols[2]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        int found = 0;
        if (int rc = ExistsBitfile(p, bfId, pool, &found); rc != 0) return rc;
        if (found != 0) return 0;
        TRACE(TR_AUDIT,
              "%s: Orphan bitfile segment row detected - for bitfile %d.%d. Poolid: %d; Volid %d Start: %d; Segnum: "
              "%d.\n",
              name, Hi(bfId), Lo(bfId), pool, row.Int(4), row.Int(5), row.Int(3));
        return Orphan(p, kAfSegments, row);
      },
      kInterval);
}

// AF.Vol.Segments and AF.Vol.Partial.Bitfiles: an entry whose bitfile or
// segment is gone.
int AuditVolumeEntries(const char* name, AuditControl* control, const char* table, const char* title,
                       const char* what) {
  TRACE(TR_AUDIT, "%s", title);
  Pass p = MakePass(name, control);
  return Walk(
      p, table,
      [&](Row& row) {
        const int32_t vol = row.Int(0), start = row.Int(1), offset = row.Int(2), pool = row.Int(3),
                      srv = row.Int(4), seg = row.Int(6);
        const uint64_t bfId = Get64(row.cols[5]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        int found = 0;
        if (int rc = ExistsBitfile(p, bfId, pool, &found); rc != 0) return rc;
        bool orphan = found == 0;
        if (!orphan) {
          // The bitfile exists, so its segment is looked up next. Exists also fills the row, and
          // the columns after the key are read from it below.
          Row s = Key({tbInt32Column(pool), tbInt32Column(0), I64(bfId), tbInt32Column(seg)}, 8);
          if (int rc = Exists(p, kAfSegments, &s, &found); rc != 0) return rc;
          // It is not enough that the segment exists; it must also point back to this very place.
          // If the entry says volume 5 but the segment row says volume 6, the entry is an orphan
          // although bitfile and segment are both present.
          orphan = found == 0 || s.Int(4) != vol || s.Int(5) != start || s.Int(6) != offset;
        }
        if (!orphan) return 0;
        TRACE(TR_AUDIT,
              "%s: Orphan %s row detected - for bitfile %d.%d. Poolid: %d; Volid %d Start: %d; Offset: %d; Segnum: "
              "%d.\n",
              name, what, Hi(bfId), Lo(bfId), pool, vol, start, offset, seg);
        return Orphan(p, table, row);
      },
      kInterval);
}

int AuditVolumeSegments(const char* name, AuditControl* control) {
  return AuditVolumeEntries(name, control, kAfVolSegments, "Auditing Archival Volume Segment Information\n",
                            "volume segments");
}

int AuditVolPartialBitfiles(const char* name, AuditControl* control) {
  return AuditVolumeEntries(name, control, kAfVolPartial, "Auditing Archival Volume Partial Bitfile Information\n",
                            "volume partial segments");
}

// A damage mark has a purpose as long as its bitfile exists in that pool. An orphan mark and the
// records belonging to it are removed in the same transaction, and without fix both stay.
int AuditDamagedBitfiles(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Damaged Archival Bitfile Information.\n");
  Pass p = MakePass(name, control);
  return Walk(
      p, kAfDamaged,
      [&](Row& row) {
        const int32_t srv = row.Int(0), pool = row.Int(2);
        const uint64_t bfId = Get64(row.cols[1]);
        if (int rc = LockBitfileRow(p, srv, bfId); rc != 0) return rc;
        int found = 0;
        if (int rc = ExistsBitfile(p, bfId, pool, &found); rc != 0) return rc;
        if (found != 0) return 0;
        TRACE(TR_AUDIT, "%s: Orphan damaged bitfile row detected for bitfile %d.%d in poolid %d.\n", name, Hi(bfId),
              Lo(bfId), pool);
        int rc = Orphan(p, kAfDamaged, row);
        // The records of the copy's damaged files go with its mark.
        if (rc == 0 && p.fix) rc = AfClearDamagedFiles(p.update, srv, bfId, pool);
        return rc;
      },
      kInterval);
}

int AuditBackupOptimization(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Backup Optimization Information.\n");
  Pass p = MakePass(name, control);
  tmTxnDesc* lockedIn = nullptr;
  return Walk(
      p, kAfBackupOptim,
      [&](Row& row) {
        // One lock covers the whole table, so it is taken once per transaction and not per row; a
        // changed p.update shows that a new transaction has begun. It is exclusive even when the
        // audit just reports.
        if (p.online && lockedIn != p.update) {
          if (LockBackupOptimization(p.update, xLock) != 0) return kFailed;
          lockedIn = p.update;
        }
        const int32_t vol = row.Int(0), copyPool = row.Int(1);
        int found = 0;
        char text[SS_VOL_NAME_SIZE] = {};
        if (int rc = ssTestVolId(p.update, name, vol, &found, text); rc != 0) return rc;
        bool orphan = false;
        // A row needs both its volume and its copy pool. The volume is tested first, and when it
        // is gone the pool is not looked up.
        if (found == 0) {
          TRACE(TR_AUDIT, "Orphan Backup Optimization row (volId %d).\n", vol);
          orphan = true;
        } else {
          int32_t strategy = 0, classId = 0;
          char pool[SS_POOL_NAME_SIZE] = {};
          if (int rc = ssTestPoolId(p.update, name, copyPool, &found, pool, &strategy, &classId); rc != 0) return rc;
          // Copy pools have negative ids here. A row with copyPool 4 is an orphan even if pool 4
          // exists, while one with -3 is kept as long as that pool is found.
          if (found == 0 || copyPool >= 0) {
            TRACE(TR_AUDIT, "Orphan Backup Optimization row (copyPoolId %d).\n", copyPool);
            orphan = true;
          }
        }
        if (!orphan) return 0;
        outMsgf(p.fix ? 4251 : 4250, name);
        return p.fix ? dfaudit::DeleteRow(p, kAfBackupOptim, row, false) : 0;
      },
      kInterval);
}

}  // namespace

// These passes share a signature without the temporary table, which sets them apart from the three
// named separately below. The count is computed from the array, so a further pass needs just an
// entry here.
constexpr PassFn kPasses[] = {AuditArchSegments, AuditVolumeSegments, AuditVolPartialBitfiles, AuditDamagedBitfiles,
                              AuditBackupOptimization};
constexpr StoreAudit kSequentialAudit = {
    .startMessage = 4266, .tempName = kTemp, .tempColumns = kTempCols, .tempKeys = kTempKeys,
    .bitfiles = AuditBitfiles, .compareClusters = AuditCompareClusters, .clusters = AuditClusters,
    .freezeAlways = true, .passes = kPasses, .passCount = static_cast<int>(sizeof kPasses / sizeof kPasses[0]),
};

int AfAuditDB(const char* name, AuditControl* control) { return RunStoreAudit(kSequentialAudit, name, control); }
