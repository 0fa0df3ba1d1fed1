// The audit of the storage-service tables: classes, pools (names, then ids),
// volumes (names, then ids), pool contents and, in the offline audit, the
// global marks; each finding reported by its message and, with FIX,
// repaired. The tests by id and the re-creation of a lost volume that the
// stores' audits use. See storage/README.md ("Audit").
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/admstart.h"
#include "storage/ds.h"
#include "storage/ss.h"
#include "storage/ss_audit_int.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"
#include "table/tb.h"
#include "table/tb_row.h"
#include "sequential/as_admin.h"

namespace {

constexpr int kRowBuffer = 8192;
// This is 999,999 shifted left by 40 bits. The factor is below 2^20, so the result stays below
// 2^60 and fits in 64 bits.
constexpr uint64_t kMaxSizeLimit = 999999ull << 40;

using Row = tb::CopiedRow;

// State of one ssAuditDB run. The class, pool and volume checks gather the four id extremes, from
// which AuditGlobals derives the least acceptable marks. Copy pools have negative ids that run
// downwards, hence a lowest id for them. All four start at 0, which leads to the marks of empty
// tables.
struct Audit : ss::AuditPass {
  bool detail = false;
  int32_t highestClass = 0;
  int32_t highestPool = 0;
  int32_t lowestCopy = 0;
  int32_t highestVol = 0;
};

int Failure(Audit& a, int rc, int number, const char* table, int line) {
  return ss::AuditTableFailure(a.name, rc, number, table, __FILE__, line);
}

// Every row of a table, read in a scan transaction of its own.
int ReadAll(Audit& a, const char* table, int columns, std::vector<Row>* rows) {
  rows->clear();
  tmTxnDesc* scan = nullptr;
  if (tmBeginNamed("ssaudit.c", __LINE__, &scan) != 0) {
    OUT_DIAG("%s: Error beginning audit transaction.~", a.name);
    return SS_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(scan, table, &h);
  if (rc == 0) rc = ss::ScanWholeTable(h, table);
  if (rc == 0) rc = ss::AuditFetchAll(h, table, columns, rows);
  tmAbort(scan);
  return rc;
}

// Looks up one row by its first column in the fix transaction. TB_NOT_FOUND comes back unreported,
// since a missing row is a finding for the caller to judge; other errors have already been
// reported and mapped by Failure.
int Fetch(Audit& a, const char* table, int columns, ColumnVector key, Row* out) {
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != 0) return Failure(a, rc, 101, table, __LINE__);
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  row[0] = key;
  std::vector<unsigned char> buffer(kRowBuffer);
  rc = tbFetch(h, row.data(), buffer.data(), kRowBuffer);
  if (rc == TB_NOT_FOUND) return TB_NOT_FOUND;
  if (rc != 0) return Failure(a, rc, 106, table, __LINE__);
  if (out != nullptr) out->Take(row.data());
  return 0;
}

int Insert(Audit& a, const char* table, Row& row) {
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != 0) return Failure(a, rc, 101, table, __LINE__);
  rc = tbInsert(h, row.Cols());
  return rc == 0 ? 0 : Failure(a, rc, 102, table, __LINE__);
}

// The row is taken by value, so Rewrite still has its own one intact for the insert that follows.
int Delete(Audit& a, const char* table, Row row) {
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != 0) return Failure(a, rc, 101, table, __LINE__);
  rc = tbDelete(h, row.Cols(), nullptr, 0);
  if (rc == TB_NOT_FOUND) return 0;  // a row already gone counts as deleted
  return rc == 0 ? 0 : Failure(a, rc, 104, table, __LINE__);
}

// Replaces a row by a delete and an insert in the same fix transaction. The old row is found by
// its key, so callers change only other columns. If the old row is already gone, the insert still
// runs.
int Rewrite(Audit& a, const char* table, Row& row) {
  int rc = Delete(a, table, row);
  return rc == 0 ? Insert(a, table, row) : rc;
}

// Receives the result of a lock call made in its argument, so the lock has been requested before
// this runs. Any refusal becomes SS_INTERNAL.
int Lock(Audit& a, int rc) {
  if (rc == 0) return 0;
  OUT_DIAG("%s: Failure in locking Data Storage information.~", a.name);
  return SS_INTERNAL;
}

// Runs `check` over every row of the table in fix transactions of 16 rows.
template <typename Check>
int Step(Audit& a, const char* trace, const char* table, int columns, Check check) {
  TRACE(TR_AUDIT, "%s", trace);
  // The whole table is read before the first check runs, so repairs to it cannot disturb the scan.
  std::vector<Row> rows;
  int rc = ReadAll(a, table, columns, &rows);
  if (rc != 0) return rc;
  return ss::AuditEachRow(a, rows, check);
}

std::string Text(const Row& row, int i) { return row.Text(i); }

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

int CheckClass(Audit& a, Row& row) {
  if (a.online && Lock(a, SsLockUniverse(a.t, a.fix ? xLock : sLock)) != 0) return SS_INTERNAL;
  std::string name = Text(row, 0);
  int32_t id = row.Int(1);
  if (id > a.highestClass) a.highestClass = id;
  // Only the name DISK calls for the disk strategy; every other class name calls for the
  // sequential one.
  int want = name == "DISK" ? SS_STRATEGY_DISK : SS_STRATEGY_SEQ;
  int have = row.Int(2);
  if (have == want) return 0;
  // The number for a repair is one above that for a mere finding, 4232 against 4231. A finding
  // that is only reported returns 0, because a non-zero result stands for a failure of the audit
  // itself.
  outMsgf(a.fix ? 4232 : 4231, a.name, have, name.c_str());
  if (!a.fix) return 0;
  row.SetShort(2, want);
  return Rewrite(a, kSsClasses, row);
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

// The pool of an id: 0 with *found, or the failure.
int TestPoolId(Audit& a, int32_t poolId, int* found, std::string* name, int32_t* strategy, int32_t* classId) {
  *found = 0;
  if (classId != nullptr) *classId = -1;
  std::vector<Row> rows;
  // The pool table is keyed by name, so an id can only be found by going through the rows. Each
  // call reads the table afresh.
  int rc = ReadAll(a, kSsPools, 33, &rows);
  if (rc != 0) return rc;
  for (Row& r : rows) {
    if (r.Int(1) != poolId) continue;
    *found = 1;
    if (name != nullptr) *name = Text(r, 0);
    if (strategy != nullptr) *strategy = r.Int(2);
    if (classId != nullptr) *classId = r.Int(3);
    return 0;
  }
  // An unknown id is not a failure: the result is 0 with *found still 0, classId at -1 and the
  // name and strategy untouched.
  return 0;
}

// The class of an id: 0 with *found and its strategy, or the failure.
int TestClassId(Audit& a, int32_t classId, int* found, int32_t* strategy) {
  *found = 0;
  std::vector<Row> rows;
  int rc = ReadAll(a, kSsClasses, 44, &rows);
  if (rc != 0) return rc;
  for (Row& r : rows) {
    if (r.Int(1) != classId) continue;
    *found = 1;
    if (strategy != nullptr) *strategy = r.Int(2);
    return 0;
  }
  return 0;
}

bool ValidDate(const Row& row, int i) {
  if (row.Null(i)) return false;
  std::string t = row.Text(i);
  return IsValidDateTime(reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()), 0, 0) == 1;
}

bool ValidMaxSize(const Row& row, int32_t poolId) {
  const ColumnVector& c = row.cols[9];
  // A column that is not a 64-bit integer, such as a null, counts as 0, which means no limit and
  // is valid for every pool.
  uint64_t size = c.type == TB_COL_INT64 ? (static_cast<uint64_t>(c.high) << 32) | c.value : 0;
  if (size == 0) return true;
  return poolId >= 0 && size <= kMaxSizeLimit;
}

// Checks one pool row in four steps. The id table is repaired at once, while corrections to the
// pool row itself are collected in the row and written by a single Rewrite at the end, if anything
// changed.
int CheckPool(Audit& a, Row& row) {
  std::string name = Text(row, 0);
  int32_t poolId = row.Int(1);
  // An intent lock on the universe comes first, then the lock on the name, so an online audit
  // holds up work on this pool while leaving the others open.
  if (a.online && (Lock(a, SsLockUniverse(a.t, a.fix ? ixLock : isLock)) != 0 ||
                   Lock(a, SsLockPool(a.t, name.c_str(), a.fix ? xLock : sLock)) != 0))
    return SS_INTERNAL;
  if (poolId > 0 && poolId > a.highestPool) a.highestPool = poolId;
  if (poolId < 0 && poolId < a.lowestCopy) a.lowestCopy = poolId;
  bool changed = false;
  // 1. The SS.Pool.Ids row.
  Row ids(2);
  int rc = Fetch(a, kSsPoolIds, 2, tbInt32Column(poolId), &ids);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  if (rc == TB_NOT_FOUND || Text(ids, 1) != name) {
    if (rc == TB_NOT_FOUND)
      TRACE(TR_AUDIT, "Missing Pool Ids entry for Storage Pool %s (%d).\n", name.c_str(), poolId);
    else
      TRACE(TR_AUDIT,
            "Storage pool name %s in the Pool Ids table does not match the Storage Pool name %s found in the Storage "
            "Pool Names table.\n",
            Text(ids, 1).c_str(), name.c_str());
    outMsgf(a.fix ? 4234 : 4233, a.name, name.c_str());
    if (a.fix) {
      Row fixed(2);
      fixed.SetInt(0, poolId);
      fixed.SetText(1, name);
      // A missing row can only be inserted, whereas a row with the wrong name occupies the same
      // key and has to be replaced.
      int done = rc == TB_NOT_FOUND ? Insert(a, kSsPoolIds, fixed) : Rewrite(a, kSsPoolIds, fixed);
      if (done != 0) return done;
    }
  }
  // 2. The class and its strategy.
  int found = 0;
  int32_t classStrategy = 0;
  rc = TestClassId(a, row.Int(3), &found, &classStrategy);
  if (rc != 0) return rc;
  // A pool whose class does not exist is only reported, even with FIX, since there is no class to
  // take a strategy from.
  if (found == 0) {
    outMsgf(4235, a.name, name.c_str());
  } else if (row.Int(2) != classStrategy) {
    outMsgf(a.fix ? 4237 : 4236, a.name, name.c_str());
    if (a.fix) {
      row.SetShort(2, classStrategy);
      changed = true;
    }
  }
  // 3. The next pool.
  int32_t next = row.Int(4);
  // Zero means no next pool. A copy pool may not have one, so it is wrong without a lookup. For
  // other pools the id must belong to an existing pool; otherwise FIX cuts the link to 0.
  if (next != 0) {
    int nextFound = 0;
    if (poolId >= 0) {
      rc = TestPoolId(a, next, &nextFound, nullptr, nullptr, nullptr);
      if (rc != 0) return rc;
    }
    if (poolId < 0 || nextFound == 0) {
      int number = poolId < 0 ? (a.fix ? 4241 : 4240) : (a.fix ? 4239 : 4238);
      outMsgf(number, a.name, name.c_str());
      if (a.fix) {
        row.SetInt(4, 0);
        changed = true;
      }
    }
  }
  // 4. The attribute ranges, with DETAIL.
  if (a.detail) {
    bool bad = false;
    // Applies one range rule: the first argument is the violated condition, and the value is what
    // replaces the column, stored by SetInt when wide and by SetShort otherwise. Without FIX it
    // only notes the violation, and one message after the rules covers them all. A 120 in column 5
    // is noted and, with FIX, becomes 90.
    auto check = [&](bool wrong, int column, int value, bool wide) {
      if (!wrong) return;
      bad = true;
      if (!a.fix) return;
      if (wide) row.SetInt(column, value);
      else row.SetShort(column, value);
      changed = true;
    };
    check(row.Int(5) > 100, 5, 90, false);
    check(row.Int(6) >= 100, 6, 70, false);
    // A null passes this rule, whereas a stored 0 or 1000 is replaced by 1.
    check(!row.Null(16) && (row.Int(16) < 1 || row.Int(16) > 999), 16, 1, true);
    check(row.Int(7) > 2, 7, 0, false);
    if (!ValidMaxSize(row, poolId)) {
      bad = true;
      if (a.fix) {
        row.Set(9, tbInt64Column(0, 0));
        changed = true;
      }
    }
    check(row.Int(10) > 1, 10, 0, false);
    check(row.Int(11) > 2, 11, 0, false);
    // Zero is out of range here, unlike in the columns above that have only an upper bound. The
    // replacement is 100 for a copy pool and 60 for the others.
    check(row.Int(12) == 0 || row.Int(12) > 100, 12, poolId < 0 ? 100 : 60, false);
    check(row.Int(13) > 100000000, 13, 0, true);
    check(row.Int(17) > 9999, 17, 0, true);
    if (bad) outMsgf(a.fix ? 4241 : 4240, a.name, name.c_str());
    int32_t format = row.Null(22) ? 0 : row.Int(22);
    if (format < 0 || format > 3) {
      outMsgf(a.fix ? 4398 : 4397, a.name, name.c_str());
      if (a.fix) {
        row.SetShort(22, 0);
        changed = true;
      }
    }
    // The date and the name beside it are judged together: if either is unusable, both are
    // replaced, so that they describe the same change.
    if (row.Text(15).empty() || !ValidDate(row, 14)) {
      outMsgf(a.fix ? 4243 : 4242, a.name, name.c_str());
      if (a.fix) {
        unsigned char date[PACKED_DATE_LENGTH];
        ss::Today(date);
        // The packed date is raw bytes, so the string is built with an explicit length and would
        // not be cut at a zero byte.
        row.SetText(14, std::string(reinterpret_cast<const char*>(date), sizeof date));
        row.SetText(15, "SERVER_CONSOLE");
        changed = true;
      }
    }
  }
  return changed ? Rewrite(a, kSsPools, row) : 0;
}

// Checks the opposite direction to CheckPool, from the id row to the pool it names. CheckPool has
// run before and, with FIX, has given each pool a matching id row, so a row that still disagrees
// is a leftover and is deleted.
int CheckPoolId(Audit& a, Row& row) {
  int32_t poolId = row.Int(0);
  std::string name = Text(row, 1);
  if (a.online && (Lock(a, SsLockUniverse(a.t, a.fix ? ixLock : isLock)) != 0 ||
                   Lock(a, SsLockPool(a.t, name.c_str(), a.fix ? xLock : sLock)) != 0))
    return SS_INTERNAL;
  Row pool(33);
  int rc = Fetch(a, kSsPools, 33, tbStringColumn(name.c_str()), &pool);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  // The name must exist and lead back to the same id. A row for id 5 naming a pool whose own id is
  // 7 does not pass.
  if (rc == 0 && pool.Int(1) == poolId) return 0;
  outMsgf(a.fix ? 4251 : 4250, a.name);
  return a.fix ? Delete(a, kSsPoolIds, row) : 0;
}

// ---------------------------------------------------------------------------
// Volumes and pool contents
// ---------------------------------------------------------------------------

int CheckVolume(Audit& a, Row& row) {
  std::string name = Text(row, 0);
  int32_t volId = row.Int(1), poolId = row.Int(2);
  if (a.online && (Lock(a, SsLockUniverse(a.t, a.fix ? ixLock : isLock)) != 0 ||
                   Lock(a, SsLockVolName(a.t, name.c_str(), a.fix ? xLock : sLock)) != 0))
    return SS_INTERNAL;
  // Noted before the checks, so a volume with findings still counts towards the volume mark.
  if (volId > a.highestVol) a.highestVol = volId;
  // 1. The SS.Volume.Ids row.
  Row ids(2);
  int rc = Fetch(a, kSsVolumeIds, 2, tbInt32Column(volId), &ids);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  if (rc == TB_NOT_FOUND || Text(ids, 1) != name) {
    outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
    if (a.fix) {
      Row fixed(2);
      fixed.SetInt(0, volId);
      fixed.SetText(1, name);
      int done = rc == TB_NOT_FOUND ? Insert(a, kSsVolumeIds, fixed) : Rewrite(a, kSsVolumeIds, fixed);
      if (done != 0) return done;
    }
  }
  // 2. The pool and its strategy.
  int found = 0;
  int32_t strategy = 0, classId = -1;
  rc = TestPoolId(a, poolId, &found, nullptr, &strategy, &classId);
  if (rc != 0) return rc;
  bool changed = false;
  // Without a pool there is no strategy to compare or copy, so this is reported only, and the
  // store's own audit below is skipped.
  if (found == 0) {
    outMsgf(4244, a.name, name.c_str());
  } else if (row.Int(3) != strategy) {
    outMsgf(a.fix ? 4246 : 4245, a.name, name.c_str());
    if (a.fix) {
      row.SetShort(3, strategy);
      changed = true;
    }
  }
  // 3. The SS.Pool.Contents row.
  TableHandle* h = nullptr;
  rc = tbOpen(a.t, kSsPoolContents, &h);
  if (rc != 0) return Failure(a, rc, 101, kSsPoolContents, __LINE__);
  ColumnVector key[2] = {tbInt32Column(poolId), tbInt32Column(volId)};
  // Both columns form the key and no buffer is passed, so this fetch only tests whether the row
  // exists.
  rc = tbFetch(h, key, nullptr, 0);
  if (rc != 0 && rc != TB_NOT_FOUND) return Failure(a, rc, 106, kSsPoolContents, __LINE__);
  if (rc == TB_NOT_FOUND) {
    outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
    if (a.fix) {
      ColumnVector c[2] = {tbInt32Column(poolId), tbInt32Column(volId)};
      int done = tbInsert(h, c);
      if (done != 0) return Failure(a, done, 102, kSsPoolContents, __LINE__);
    }
  }
  // 4. The store of the pool audits its own record of the volume.
  if (found != 0 && strategy == SS_STRATEGY_DISK) {
    int missing = 0;
    rc = DsAuditVolume(a.t, a.name, a.control, poolId, volId, name.c_str(), &missing);
    if (rc != 0) return rc;
    if (missing != 0)
      OUT_DIAG("%s: Error detected for volume %s.  Audit cannot correct the problem but continues processing.~",
               a.name, name.c_str());
  } else if (found != 0) {
    rc = ss::Neighbours().asAuditVolume(a.t, a.name, a.control, poolId, volId, name.c_str(), classId);
    if (rc != 0) return rc;
  }
  return changed ? Rewrite(a, kSsVolumeNames, row) : 0;
}

// The counterpart of CheckPoolId for volumes: the name in the id row must lead to a volume row
// with the same id. With FIX, CheckVolume has already completed the id table, so a row that
// disagrees is a leftover.
int CheckVolId(Audit& a, Row& row) {
  int32_t volId = row.Int(0);
  std::string name = Text(row, 1);
  if (a.online && (Lock(a, SsLockUniverse(a.t, a.fix ? ixLock : isLock)) != 0 ||
                   Lock(a, SsLockVolName(a.t, name.c_str(), a.fix ? xLock : sLock)) != 0))
    return SS_INTERNAL;
  Row vol(6);
  int rc = Fetch(a, kSsVolumeNames, 6, tbStringColumn(name.c_str()), &vol);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  if (rc == 0 && vol.Int(1) == volId) return 0;
  outMsgf(4250, a.name);
  return a.fix ? Delete(a, kSsVolumeIds, row) : 0;
}

int CheckPoolContents(Audit& a, Row& row) {
  // The row holds two ids and no name, so there is no pool or volume name to lock and the whole
  // universe is locked instead.
  if (a.online && Lock(a, SsLockUniverse(a.t, a.fix ? xLock : sLock)) != 0) return SS_INTERNAL;
  int32_t poolId = row.Int(0), volId = row.Int(1);
  int found = 0;
  int rc = TestPoolId(a, poolId, &found, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  bool orphan = false;
  if (found == 0) {
    TRACE(TR_AUDIT, "Orphan Storage Pool contents row (poolId %d).\n", poolId);
    orphan = true;
  } else {
    Row ids(2);
    rc = Fetch(a, kSsVolumeIds, 2, tbInt32Column(volId), &ids);
    if (rc != 0 && rc != TB_NOT_FOUND) return rc;
    if (rc == TB_NOT_FOUND) {
      TRACE(TR_AUDIT, "Storage Volume ( %d ) found in the pool contents table does not exist.\n", volId);
      orphan = true;
    }
  }
  if (!orphan) return 0;
  outMsgf(a.fix ? 4251 : 4250, a.name);
  return a.fix ? Delete(a, kSsPoolContents, row) : 0;
}

// ---------------------------------------------------------------------------
// Global marks (offline audit)
// ---------------------------------------------------------------------------

int AuditGlobals(Audit& a) {
  if (tmBeginNamed("ssaudit.c", __LINE__, &a.t) != 0) {
    a.t = nullptr;
    OUT_DIAG("Error beginning SS transaction.~");
    return SS_INTERNAL;
  }
  if (Lock(a, SsLockGlobalAttr(a.t, sixLock)) != 0) {
    ss::AuditAbortFix(a);
    return SS_INTERNAL;
  }
  // Each mark is one past the furthest id seen: highest pool 7 gives 8, and lowest copy pool -3
  // gives -4. When no ids were seen, the marks are 1, 1, -1 and, for volumes, 2.
  int32_t classMark = std::max(1, a.highestClass + 1);
  int32_t poolMark = std::max(1, a.highestPool + 1);
  int32_t copyMark = std::min(-1, a.lowestCopy - 1);
  int32_t volMark = std::max(2, a.highestVol + 1);
  Row row(8);
  int rc = Fetch(a, kSsGlobals, 8, tbStringColumn(kSsGaKey), &row);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    ss::AuditAbortFix(a);
    return rc;
  }
  if (rc == TB_NOT_FOUND) {
    ss::AuditExamined(a);
    outMsgf(a.fix ? 4253 : 4252, a.name);
    if (a.fix) {
      Row fresh(8);
      fresh.SetText(0, kSsGaKey);
      fresh.SetInt(1, classMark);
      fresh.SetInt(2, poolMark);
      fresh.SetInt(3, volMark);
      fresh.SetInt(4, copyMark);
      rc = Insert(a, kSsGlobals, fresh);
    }
  } else {
    // A mark further ahead than needed is accepted, since deleted objects leave gaps. One that
    // lags behind could give out an id already in use.
    bool wrongClass = row.Int(1) < classMark, wrongPool = row.Int(2) < poolMark, wrongVol = row.Int(3) < volMark;
    // Copy ids run downwards, so the comparison is reversed. With a lowest id of -3, marks of -4
    // or -9 are accepted, while -3 or a null is wrong.
    bool wrongCopy = row.Null(4) || row.Int(4) > copyMark;
    if (wrongClass || wrongPool || wrongVol || wrongCopy) {
      outMsgf(a.fix ? 4255 : 4254, a.name);
      if (a.fix) {
        // Only the marks that lag behind are changed, so one that is further ahead is not pulled
        // back.
        if (wrongClass) row.SetInt(1, classMark);
        if (wrongPool) row.SetInt(2, poolMark);
        if (wrongVol) row.SetInt(3, volMark);
        if (wrongCopy) row.SetInt(4, copyMark);
        rc = Rewrite(a, kSsGlobals, row);
      }
    }
  }
  if (rc != 0) {
    ss::AuditAbortFix(a);
    return rc;
  }
  return ss::AuditEndFix(a);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared by the stores' audits
// ---------------------------------------------------------------------------

namespace ss {

// Opens a fix transaction and restarts its row count. On failure a.t is set to null, so that
// nothing later takes it for an open transaction.
int AuditBeginFix(AuditPass& a) {
  if (tmBeginNamed(a.txnName, __LINE__, &a.t) != 0) {
    a.t = nullptr;
    OUT_DIAG("%s: Error beginning audit transaction.~", a.name);
    return SS_INTERNAL;
  }
  a.rows = 0;
  return 0;
}

// Appends rows until the table is exhausted, without clearing the vector first. One buffer serves
// every fetch, so Take has to keep the row's data apart from it.
int AuditFetchAll(TableHandle* h, const char* table, int columns, std::vector<tb::CopiedRow>* rows) {
  std::vector<unsigned char> buffer(kAuditRowBuffer);
  for (;;) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    int got = tbFetchNext(h, row.data(), buffer.data(), kAuditRowBuffer);
    if (got == TB_NOT_FOUND) return 0;
    if (got != 0) {
      outMsgf(106, __FILE__, __LINE__, got, table);
      return SS_INTERNAL;
    }
    rows->emplace_back(columns);
    rows->back().Take(row.data());
  }
}

// A full database, a full log and a lack of memory get their own messages and codes, so the caller
// can tell them from table errors. Everything else gets the message number passed in and becomes
// SS_INTERNAL.
int AuditTableFailure(const char* auditName, int rc, int number, const char* table, const char* file, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(2028, auditName);
    return SS_DB_FULL;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, auditName);
    return SS_LOG_FULL;
  }
  if (rc == TB_NO_MEMORY) {
    outMsgf(2026, auditName);
    return SS_MEMORY;
  }
  outMsgf(number, file, line, rc, table);
  return SS_INTERNAL;
}

// The caller's pointer is cleared before the commit is tried, so the same transaction cannot be
// ended twice through it. A null transaction means nothing to commit and counts as success.
int AuditCommitFix(const char* auditName, tmTxnDesc** fix) {
  tmTxnDesc* t = *fix;
  *fix = nullptr;
  if (t == nullptr) return 0;
  char tid[TM_TSN_TEXT_SIZE] = "";
  // The id text is taken before tmEnd, because the descriptor should not be relied on once the
  // transaction has ended.
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2184, tid, auditName);
    return SS_TXN_ABORTED;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return SS_INTERNAL;
}

}  // namespace ss

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

int ssAuditDB(const char* auditName, AuditControl* control) {
  Audit a{};
  a.name = auditName != nullptr ? auditName : "";
  a.txnName = "ssaudit.c";
  a.control = control;
  // Without a control block the audit only reports, skips the attribute ranges and counts as
  // offline.
  a.fix = control != nullptr && control->fix != 0;
  a.detail = control != nullptr && control->detail != 0;
  a.online = control != nullptr && control->online != 0;
  outMsgf(4230, a.name);
  // The order matters. The name tables come before their id tables, because the id checks drop
  // whatever does not match the names. The pool contents come last, because they are judged by the
  // pools and the volume ids. The column count is the size of the row each fetch fills.
  struct {
    const char* trace;
    const char* table;
    int columns;
    int (*check)(Audit&, Row&);
  } const steps[] = {
      {"Auditing Device Classes\n", kSsClasses, 44, CheckClass},
      {"Auditing Storage Pools Names.\n", kSsPools, 33, CheckPool},
      {"Auditing Storage Pools Ids.\n", kSsPoolIds, 2, CheckPoolId},
      {"Auditing Storage Volumes Names.\n", kSsVolumeNames, 6, CheckVolume},
      {"Auditing Storage Volumes Ids.\n", kSsVolumeIds, 2, CheckVolId},
      {"Auditing Storage Pool Contents\n", kSsPoolContents, 2, CheckPoolContents},
  };
  for (const auto& s : steps) {
    // Cancellation is not an error: the run stops between steps and returns 0.
    if (ss::AuditCancelled(a)) return 0;
    int rc = Step(a, s.trace, s.table, s.columns, [&](Row& row) { return s.check(a, row); });
    if (rc != 0) return rc;
  }
  if (!ss::AuditCancelled(a)) {
    int rc = DsAuditVolStat(a.name, control);
    if (rc != 0) return rc;
  }
  if (!ss::AuditCancelled(a)) {
    int rc = ss::Neighbours().asAuditVolStat(a.name, control);
    if (rc != 0) return rc;
  }
  if (!ss::AuditCancelled(a)) {
    int rc = ss::Neighbours().asAuditVolAssignments(a.name, control);
    if (rc != 0) return rc;
  }
  TRACE(TR_AUDIT, "Highest Class Id Seen is %d.\n", a.highestClass);
  TRACE(TR_AUDIT, "Highest Primary Pool Id Seen is %d.\n", a.highestPool);
  TRACE(TR_AUDIT, "Lowest Copy Pool Id Seen is %d.\n", a.lowestCopy);
  TRACE(TR_AUDIT, "Highest Volume Id Seen is %d.\n", a.highestVol);
  // A cancelled run may not have seen the highest ids, so marks derived from it could be too low.
  if (!a.online && !ss::AuditCancelled(a)) return AuditGlobals(a);
  return 0;
}

// A failing part does not stop the later ones, and the first non-zero result is what the caller
// gets. Cancellation skips the remaining parts without setting an error of its own.
int ssAudit(const char* auditName, int, AuditControl* control) {
  auto cancelled = [&] { return control != nullptr && control->stop.load() != 0; };
  int first = ssAuditDB(auditName, control);
  if (!cancelled()) {
    int rc = SsRoadAuditDB(auditName, control);
    // The free maps are judged against the bitfile audit's marks only when
    // it went through every segment.
    dsAuditSegmentsMarked(rc == 0 && !cancelled() ? 1 : 0);
    if (first == 0) first = rc;
  }
  // Partition 4 is disk storage alone, 5 sequential storage alone; every
  // other audits both, disk storage first.
  int area = control != nullptr ? control->area : 0;
  if (area != 5 && !cancelled()) {
    int rc = dsAuditDB(auditName, control);
    if (first == 0) first = rc;
  }
  if (area != 4 && !cancelled()) {
    int rc = ss::Neighbours().asAuditDB(auditName, control);
    if (first == 0) first = rc;
  }
  return first;
}

// ---------------------------------------------------------------------------
// Tests by id and the re-creation of a volume, for the stores' audits
// ---------------------------------------------------------------------------

int IsValidMaxSize(uint32_t low, uint32_t high, int32_t poolId) {
  // The same rule as ValidMaxSize, for a size given in halves: high 1 and low 0 make
  // 4,294,967,296, which is valid for pool 3 but not for pool -3.
  uint64_t size = (static_cast<uint64_t>(high) << 32) | low;
  if (size == 0) return 1;
  return poolId >= 0 && size <= kMaxSizeLimit ? 1 : 0;
}

// Unlike TestPoolId, this works in the caller's transaction and takes only the name from the
// scanned row. The id, strategy and class are read again under a share lock on that name, so the
// answer does not rest on a row changed since the scan. The name buffer must hold
// SS_POOL_NAME_SIZE bytes.
int ssTestPoolId(tmTxnDesc* transaction, const char* auditName, int32_t poolId, int* found, char* poolName,
                 int32_t* strategy, int32_t* classId) {
  *found = 0;
  if (classId != nullptr) *classId = -1;
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsPools, &h) != 0 || ss::ScanWholeTable(h, kSsPools) != 0) return SS_INTERNAL;
  std::vector<unsigned char> buffer(kRowBuffer);
  for (;;) {
    ColumnVector row[33]{};
    int rc = tbFetchNext(h, row, buffer.data(), kRowBuffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsPools);
      return SS_INTERNAL;
    }
    char name[SS_POOL_NAME_SIZE];
    tbTextColumn(row[0], name, sizeof name);
    if (SsLockPool(transaction, name, sLock) != 0) {
      OUT_DIAG("%s: Failure in locking Data Storage information (%d).~", auditName, SS_LOCK_REFUSED);
      return SS_INTERNAL;
    }
    int32_t id = 0, strat = 0, cls = 0;
    rc = SsTestPool(transaction, name, &id, &strat, &cls);
    // The lock is given back before the next row, so the scan does not gather a lock on every pool
    // it passes.
    SsUnlockPool(transaction, name);
    if (rc != 0) return SS_INTERNAL;
    if (id != poolId) continue;
    *found = 1;
    if (poolName != nullptr) std::memcpy(poolName, name, sizeof name);
    if (strategy != nullptr) *strategy = strat;
    if (classId != nullptr) *classId = cls;
    return 0;
  }
}

// Goes from the id to a name through the id table, then looks that name up in the volume table.
// *found becomes 1 only when both rows exist. Until then the name buffer holds a printable
// placeholder.
int ssTestVolId(tmTxnDesc* transaction, const char*, int32_t volId, int* found, char* volName) {
  *found = 0;
  if (volName != nullptr) std::snprintf(volName, SS_VOL_NAME_SIZE, "Unknown Volume Name");
  TableHandle* ids = nullptr;
  if (ss::OpenTable(transaction, kSsVolumeIds, &ids) != 0) return SS_INTERNAL;
  ColumnVector row[2]{};
  std::vector<unsigned char> buffer(kRowBuffer);
  row[0] = tbInt32Column(volId);
  if (tbFetch(ids, row, buffer.data(), kRowBuffer) != 0) {
    TRACE(TR_AUDIT, "Volume %d not found in Volume Id table\n", volId);
    return 0;
  }
  char name[SS_VOL_NAME_SIZE];
  tbTextColumn(row[1], name, sizeof name);
  TableHandle* names = nullptr;
  int rc = tbOpen(transaction, kSsVolumeNames, &names);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kSsVolumeNames);
    return rc;
  }
  ColumnVector n[6]{};
  n[0] = tbStringColumn(name);
  rc = tbFetch(names, n, buffer.data(), kRowBuffer);
  if (rc != 0) return rc;
  *found = 1;
  if (volName != nullptr) std::memcpy(volName, name, sizeof name);
  return 0;
}

// Turns the id into a name and the name into a strategy, which picks the storage kind to ask. Any
// strategy other than disk goes to sequential storage.
int ssAuditEmptyVol(tmTxnDesc* transaction, int fix, int32_t volId) {
  int found = 0;
  char name[SS_VOL_NAME_SIZE];
  if (ssTestVolId(transaction, "AUDIT VOLUME", volId, &found, name) != 0) return SS_INTERNAL;
  if (found == 0) return SS_VOL_NOT_FOUND;
  int32_t id = 0, poolId = 0, strategy = 0;
  if (SsTestVol(transaction, name, &id, &poolId, &strategy) != 0) return SS_INTERNAL;
  const SsNeighbourVector& n = ss::Neighbours();
  return strategy == SS_STRATEGY_DISK ? n.dsAuditEmptyVol(transaction, fix, volId)
                                      : n.asAuditEmptyVol(transaction, fix, volId);
}

int SsTestClassId(tmTxnDesc* transaction, const char* auditName, int32_t classId, int* found, int32_t* strategy) {
  *found = 0;
  if (SsLockUniverse(transaction, sLock) != 0) {
    OUT_DIAG("%s: Failure in locking Data Storage information (%d).~", auditName, SS_LOCK_REFUSED);
    return SS_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsClasses, &h) != 0 || ss::ScanWholeTable(h, kSsClasses) != 0) return SS_INTERNAL;
  // Class rows are wide, so the buffer adds room for all SS_CLASS_ATTRIBS attributes, each with 16
  // bytes to spare, to the usual row buffer.
  std::vector<unsigned char> buffer(static_cast<size_t>(SS_CLASS_ATTRIBS) * (SS_CLASS_ATTRIB_BYTES + 16) + kRowBuffer);
  for (;;) {
    ColumnVector row[44]{};
    int rc = tbFetchNext(h, row, buffer.data(), static_cast<int>(buffer.size()));
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsClasses);
      return SS_INTERNAL;
    }
    if (tbIntColumn(row[1], -1) != classId) continue;
    *found = 1;
    if (strategy != nullptr) *strategy = tbIntColumn(row[2], 0);
    return 0;
  }
}

// Enters a volume again under a given id: first the volume mark, then the name and id rows, then
// the pool contents. All of it happens in the caller's transaction. A non-zero return undoes
// nothing, and the mark may already be raised by then, so the caller has to settle the
// transaction.
int SsReCreateVolume(tmTxnDesc* transaction, const char* auditName, const char* volName, int32_t volId,
                     int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator) {
  if (SsLockGlobalAttr(transaction, sixLock) != 0) {
    OUT_DIAG("%s: Failure in locking Data Storage information (%d).~", auditName, SS_LOCK_REFUSED);
    return SS_INTERNAL;
  }
  TableHandle* g = nullptr;
  if (ss::OpenTable(transaction, kSsGlobals, &g) != 0) return SS_INTERNAL;
  ColumnVector globals[8]{};
  unsigned char buffer[kRowBuffer];
  globals[0] = tbStringColumn(kSsGaKey);
  int rc = tbFetch(g, globals, buffer, sizeof buffer);
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSsGlobals);
    return SS_INTERNAL;
  }
  // Keeps the mark beyond every id in use. With a mark of 5, volume 9 raises it to 10, while
  // volume 3 leaves it as it is.
  if (volId >= tbIntColumn(globals[3], 2)) {
    ColumnVector mark[8]{};
    mark[0] = tbStringColumn(kSsGaKey);
    mark[3] = tbInt32Column(std::max(2, volId + 1));
    rc = tbUpdate(g, mark, 3);
    if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 103, rc, kSsGlobals);
  }
  int found = 0;
  char poolName[SS_POOL_NAME_SIZE] = {};
  rc = ssTestPoolId(transaction, auditName, poolId, &found, poolName, nullptr, nullptr);
  if (rc != 0 || found == 0) return SS_INTERNAL;
  // The locks go from universe to pool to volume, with the universe first as in the audit checks.
  // They are held before the tests for an existing volume, so another transaction cannot enter the
  // same name in between.
  if (SsLockUniverse(transaction, ixLock) != 0 || SsLockPool(transaction, poolName, xLock) != 0 ||
      SsLockVolName(transaction, volName, xLock) != 0) {
    OUT_DIAG("%s: Failure in locking Data Storage information.~", auditName);
    return SS_INTERNAL;
  }
  int32_t existing = 0;
  if (SsTestVol(transaction, volName, &existing, nullptr, nullptr) != 0) return SS_INTERNAL;
  TableHandle* ids = nullptr;
  if (ss::OpenTable(transaction, kSsVolumeIds, &ids) != 0) return SS_INTERNAL;
  ColumnVector idRow[2] = {tbInt32Column(volId), {}};
  // A name already in use and an id already in use each refuse the volume, before any of its rows
  // is written.
  if (existing != 0 || tbFetch(ids, idRow, nullptr, 0) == 0) return SS_VOL_EXISTS;
  TableHandle* names = nullptr;
  if (ss::OpenTable(transaction, kSsVolumeNames, &names) != 0) return SS_INTERNAL;
  rc = ss::InsertVolNameRows(names, ids, volName, volId, poolId, strategy, date, administrator);
  if (rc != 0) return rc;
  TableHandle* contents = nullptr;
  if (ss::OpenTable(transaction, kSsPoolContents, &contents) != 0) return SS_INTERNAL;
  ColumnVector c[2] = {tbInt32Column(poolId), tbInt32Column(volId)};
  // The contents row may have outlived the other rows of the volume. It is then kept, and only a
  // missing one is reported and added.
  rc = tbFetch(contents, c, nullptr, 0);
  if (rc == TB_NOT_FOUND) {
    outMsgf(4249, auditName, volName);
    ColumnVector add[2] = {tbInt32Column(poolId), tbInt32Column(volId)};
    rc = tbInsert(contents, add);
    if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsPoolContents);
  } else if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSsPoolContents);
    return SS_INTERNAL;
  }
  return 0;
}
