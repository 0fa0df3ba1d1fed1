// The audit of sequential storage's tables: segment rows against the
// bitfile layer's segments and their volumes' occupancy, status rows
// against the storage service's catalogue, assignment rows against status
// rows, the emptiness of volumes without content, and the checks of one
// volume and one segment that the storage-service and bitfile audits call.
// Every fault is reported; with FIX it is repaired.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "sequential/as_admin.h"

namespace {

constexpr int kLockRefused = 262;
constexpr int kNoMemory = 263;
constexpr int kFailed = 267;
constexpr int kNotEmpty = 152;
constexpr int kCommitEvery = 16;
// These two values are compared with the result of AsRoadVolumeHoldsBitfiles in AuditVolumes: 80
// leads to the check for emptiness, 82 is reported as a lock failure.
constexpr int kQueryEnd = 80;
constexpr int kQueryLocked = 82;

// The state of one audit run. The control block may be null; then nothing is counted, a cancel
// cannot be seen, and neither repair nor concurrent mode is on. The transaction pointer is null
// whenever no repairing transaction is open.
struct Audit {
  const char* name;
  AuditControl* control;
  bool fix;
  bool concurrent;
  tmTxnDesc* t = nullptr;  // the repairing transaction
  // Rows checked since the current transaction began. BeginFix resets it, and Scan commits when it
  // reaches kCommitEvery.
  int rows = 0;

  bool Cancelled() const { return control != nullptr && control->stop.load() != 0; }
  void Count() const {
    if (control != nullptr) control->recordsProcessed.fetch_add(1);
  }
};

// Reads fix and online once, so these modes stay the same for the whole run even if the control
// block changes. The stop flag, by contrast, is read anew at each test.
Audit Make(const char* name, AuditControl* control) {
  Audit a{name != nullptr ? name : "", control, control != nullptr && control->fix != 0,
          control != nullptr && control->online != 0};
  return a;
}

// A failed change of a row: 4 gives 2028 and 265, 5 gives 2027 and 264,
// others message `number` naming the table and 267.
int ChangeFailed(const Audit& a, int rc, int number, const char* table, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(2028, a.name);
    return 265;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, a.name);
    return 264;
  }
  outMsgf(number, __FILE__, line, rc, table);
  return kFailed;
}

// Locks the root first and then the volume, with exclusive modes when repairing and shared ones
// otherwise. The locks are not released here if the second is refused; they stay with the
// transaction.
int LockPair(tmTxnDesc* t, bool fix, int32_t volId) {
  if (AsLockVolRoot(t, fix ? AS_IX : AS_IS) != 0 || AsLockVolId(t, volId, fix ? AS_X : AS_S) != 0) return -1;
  return 0;
}

int LockDiag(const Audit& a) {
  OUT_DIAG("%s: Failure in locking Data Storage information.~", a.name);
  return kLockRefused;
}

int BeginFix(Audit& a) {
  if (tmBeginNamed(__FILE__, __LINE__, &a.t) != 0) {
    a.t = nullptr;
    OUT_DIAG("%s: Error beginning audit transaction.~", a.name);
    return kFailed;
  }
  a.rows = 0;
  return 0;
}
void AbortFix(Audit& a) {
  if (a.t != nullptr) tmAbort(a.t);
  a.t = nullptr;
}
// Commits the repairs if a transaction is open. The pointer is cleared before the result is
// examined, so a later AbortFix cannot abort a transaction that tmEnd has already finished. An
// abort during commit gives 268 and other failures 267.
int EndFix(Audit& a) {
  if (a.t == nullptr) return 0;
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(a.t, tid);
  int rc = tmEnd(a.t);
  a.t = nullptr;
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2184, tid, a.name);
    return 268;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return kFailed;
}

// Every row of a table, read in a transaction that is aborted afterwards:
// 0 or 267.
int ReadAll(const Audit& a, const char* table, int columns, std::vector<tb::CopiedRow>* rows) {
  tmTxnDesc* rd = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &rd) != 0) {
    OUT_DIAG("%s: Error beginning audit transaction.~", a.name);
    return kFailed;
  }
  TableHandle* h = nullptr;
  int rc = as::Open(rd, table, &h);
  if (rc == 0 && tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    rc = kFailed;
  }
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  while (rc == 0) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    int got = tbFetchNext(h, row.data(), buffer.data(), TB_ROW_BUFFER_SIZE);
    if (got == TB_NOT_FOUND) break;
    if (got != 0) {
      outMsgf(106, __FILE__, __LINE__, got, table);
      rc = kFailed;
      break;
    }
    rows->emplace_back(columns);
    // Take copies the columns out before the next fetch reuses the same buffer.
    rows->back().Take(row.data());
  }
  tmAbort(rd);
  return rc;
}

// Runs `check` for each row in repairing transactions committed every 16
// rows; a cancel of a concurrent audit ends the scan with 0 after committing
// the repairs made.
template <typename Check>
int Scan(Audit& a, const char* table, int columns, Check check) {
  std::vector<tb::CopiedRow> rows;
  int rc = ReadAll(a, table, columns, &rows);
  if (rc != 0) return rc;
  if ((rc = BeginFix(a)) != 0) return rc;
  for (tb::CopiedRow& row : rows) {
    rc = check(row);
    if (rc != 0) {
      AbortFix(a);
      return rc;
    }
    // A cancel ends a concurrent audit after the row at hand; what was
    // repaired (and reported so) is kept.
    if (a.concurrent && a.Cancelled()) return EndFix(a);
    if (++a.rows >= kCommitEvery) {
      // A commit that fails ends the scan, and so does a new transaction that cannot be started.
      // In both cases a.t is null, so there is nothing left to abort.
      if ((rc = EndFix(a)) != 0 || (rc = BeginFix(a)) != 0) return rc;
    }
  }
  return EndFix(a);
}

int VolName(tmTxnDesc* t, int32_t volId, std::string* name) {
  TableHandle* h = nullptr;
  if (tbOpen(t, kAsVolStatus, &h) != 0) return kFailed;
  as::StatusRow st;
  if (st.Read(h, volId, false) != 0) return kFailed;
  *name = st.row.Text(ST_VOLNAME);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the checks
// ---------------------------------------------------------------------------

static int FindOrAddVolAssignment(tmTxnDesc* t, const char* auditName, int fix, int32_t poolId, int32_t status,
                           uint64_t bytesWritten, const char* volName, int32_t volId) {
  TableHandle* h = nullptr;
  if (as::Open(t, kAsVolAssign, &h) != 0) return kFailed;
  ColumnVector key[ASSIGN_COLUMNS] = {tbInt32Column(poolId), tbInt16Column(status), as::Put64(bytesWritten),
                                      tbStringColumn(volName), tbInt32Column(volId)};
  int rc = tbFetch(h, key, nullptr, 0);
  if (rc == 0) return 0;
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAsVolAssign);
    return kFailed;
  }
  outMsgf(fix != 0 ? 4249 : 4248, auditName, volName);
  if (fix == 0) return 0;
  // The columns are built anew for the insert, so it does not depend on what the failed fetch left
  // in key.
  ColumnVector row[ASSIGN_COLUMNS] = {tbInt32Column(poolId), tbInt16Column(status), as::Put64(bytesWritten),
                                      tbStringColumn(volName), tbInt32Column(volId)};
  rc = tbInsert(h, row);
  // A duplicate means that the wanted row exists after all, which is the aim of the repair.
  if (rc == 0 || rc == TB_DUPLICATE) return 0;
  Audit a = Make(auditName, nullptr);
  return ChangeFailed(a, rc, 102, kAsVolAssign, __LINE__);
}

// Finds the highest sequence number among a volume's segments by reading one row backwards from
// the end of its key range. Segments numbered 1, 2 and 5 give 5; a volume without segments gives
// 0. It relies on the table being ordered by volume and then by this number.
static int GetLastSeqNum(tmTxnDesc* t, AuditControl* control, int32_t volId, int32_t* last) {
  *last = 0;
  TableHandle* h = nullptr;
  if (as::Open(t, kAsSegments, &h) != 0) return kFailed;
  ColumnVector low[1] = {tbInt32Column(volId)};
  ColumnVector high[1] = {tbInt32Column(volId)};
  if (tbSearchBounds(h, low, 1, 0, high, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsSegments);
    return kFailed;
  }
  ColumnVector row[SEG_COLUMNS]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchPrev(h, row, buffer, sizeof buffer);
  if (control != nullptr) control->recordsProcessed.fetch_add(1);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAsSegments);
    return kFailed;
  }
  *last = tbIntColumn(row[1], 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Emptiness
// ---------------------------------------------------------------------------

int AsAuditEmptyVol(tmTxnDesc* t, int fix, int32_t volId) {
  if (LockPair(t, fix != 0, volId) != 0) {
    OUT_DIAG("Locking volume %d for its audit failed.~", static_cast<int>(volId));
    return kLockRefused;
  }
  TableHandle* status = nullptr;
  TableHandle* assign = nullptr;
  if (as::Open(t, kAsVolStatus, &status) != 0 || as::Open(t, kAsVolAssign, &assign) != 0) return kFailed;
  as::StatusRow st;
  if (st.Read(status, volId, false) != 0) {
    OUT_DIAG("Error fetching volume status information.~");
    return kFailed;
  }
  const int full = st.Int(ST_FULLSTATE);
  // Empty means no bytes written or occupied, the next sequence number at its start of 1, and a
  // full state of 0 or -1. A two-sided volume must also have its side sequence at -1; for the
  // others that column is not considered.
  const bool empty = st.U64(ST_BYTESWRITTEN) == 0 && st.U64(ST_PHYSOCC) == 0 && st.Int(ST_NEXTSEQ) == 1 &&
                     (full == 0 || full == -1) && (st.Int(ST_TWOSIDED) == 0 || st.Int(ST_SIDESEQ) == -1);
  if (empty) return 0;
  if (fix == 0) return kNotEmpty;
  // The assignment row goes first, while st still holds the old values that form its key. After
  // the reset below the same call would look for a different row.
  int rc = as::DeleteAssignment(assign, st);
  if (rc != 0 && rc != TB_NOT_FOUND) return as::ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolAssign);
  as::StatusRow gone;
  if ((rc = gone.Read(status, volId, true)) != 0) return as::ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus);
  st.row.Set(ST_BYTESWRITTEN, as::Put64(0));
  st.row.Set(ST_PHYSOCC, as::Put64(0));
  st.row.SetInt(ST_FULLSTATE, 0);
  st.row.SetNull(ST_APPENDPOS);
  st.row.SetInt(ST_NEXTSEQ, 1);
  st.row.SetInt(ST_SIDESEQ, -1);
  st.row.SetNull(ST_PENDINGDATE);
  if (st.row.Null(ST_MOVESTATE)) st.row.SetInt(ST_MOVESTATE, 0);
  if ((rc = st.Insert(status)) != 0) return as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);
  if ((rc = as::InsertAssignment(assign, st)) != 0 && rc != TB_DUPLICATE)
    return as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolAssign);
  return kNotEmpty;
}

// ---------------------------------------------------------------------------
// Segments and occupancy
// ---------------------------------------------------------------------------

static int CheckVolOcc(const char* auditName, TableHandle* status, tmTxnDesc* t, int32_t volId, uint64_t sum, int fix) {
  as::StatusRow st;
  int rc = st.Read(status, volId, false);
  if (rc != 0) {
    OUT_DIAG("Error %d retrieving %s entry while checking occupancy for volume id %d.  Audit processing continues.~",
             rc, kAsVolStatus, static_cast<int>(volId));
    if (fix == 0) OUT_DIAG("  Problem may be correctable by running the audit with FIX=YES.~");
    // A missing or unreadable status row does not stop the audit; the volume is passed over and
    // the scan goes on.
    return 0;
  }
  const uint64_t written = st.U64(ST_BYTESWRITTEN), physical = st.U64(ST_PHYSOCC);
  const bool hasLogical = !st.row.Null(ST_LOGOCC);
  // Without a logical figure the physical one is compared in its place, so a physical occupancy
  // above the sum then leads to a logical column being written with the sum.
  const uint64_t logical = hasLogical ? st.U64(ST_LOGOCC) : physical;
  TRACE(TR_AUDIT, "File Occupancy %x %x, maxOcc %x %x, actOcc %x %x, logLog %x %x for volume %x.\n",
        static_cast<unsigned>(sum >> 32), static_cast<unsigned>(sum), static_cast<unsigned>(written >> 32),
        static_cast<unsigned>(written), static_cast<unsigned>(physical >> 32), static_cast<unsigned>(physical),
        static_cast<unsigned>(logical >> 32), static_cast<unsigned>(logical), static_cast<unsigned>(volId));
  // Bytes written may exceed the sum of the segments but not fall below it, while the logical
  // figure may not exceed it. With a sum of 800, 500 written, and physical and logical 0, a repair
  // sets written and physical to 800 and leaves logical alone. A physical figure that differs from
  // the sum but is not 0 is accepted.
  const bool physFault = physical == 0 && sum != 0;
  const bool writtenFault = written < sum;
  const bool logicalFault = logical > sum;
  const std::string name = st.row.Text(ST_VOLNAME);
  Audit a = Make(auditName, nullptr);
  if (physFault || writtenFault || logicalFault) {
    outMsgf(fix != 0 ? 4249 : 4248, auditName, name.c_str());
    if (fix != 0) {
      TableHandle* assign = nullptr;
      if (as::Open(t, kAsVolAssign, &assign) != 0) return kFailed;
      rc = as::DeleteAssignment(assign, st);
      if (rc != 0 && rc != TB_NOT_FOUND) return ChangeFailed(a, rc, 104, kAsVolAssign, __LINE__);
      // The deleted row is received in a separate object, so st keeps the values to be corrected
      // and inserted again.
      as::StatusRow old;
      if ((rc = old.Read(status, volId, true)) != 0) return ChangeFailed(a, rc, 103, kAsVolStatus, __LINE__);
      if (physFault) st.row.Set(ST_PHYSOCC, as::Put64(sum));
      if (writtenFault) st.row.Set(ST_BYTESWRITTEN, as::Put64(sum));
      if (logicalFault) st.row.Set(ST_LOGOCC, as::Put64(sum));
      if ((rc = st.Insert(status)) != 0) return ChangeFailed(a, rc, 103, kAsVolStatus, __LINE__);
    }
  }
  // Runs whether or not a fault was found. After a repair it uses the corrected bytes written, and
  // so adds the assignment row that was deleted above under its new key.
  return FindOrAddVolAssignment(t, auditName, fix, st.Int(ST_POOLID), st.Int(ST_FULLSTATE), st.U64(ST_BYTESWRITTEN),
                                name.c_str(), volId);
}

namespace {

// Adds up the segment lengths of each volume and compares the sum when the volume id changes. This
// needs the rows of a volume to follow one another, as they do in key order. The running volume
// and sum live outside the transactions, so a commit between two rows of one volume does not
// disturb them.
int AuditSegments(Audit& a) {
  int32_t current = -1;
  uint64_t sum = 0;
  auto occupancy = [&]() -> int {
    // Before the first row there is no volume to compare yet.
    if (current < 0) return 0;
    TableHandle* status = nullptr;
    if (as::Open(a.t, kAsVolStatus, &status) != 0) return kFailed;
    int rc = CheckVolOcc(a.name, status, a.t, current, sum, a.fix ? 1 : 0);
    if (rc != 0) {
      OUT_DIAG("Error %d checking volume occupancy.~", rc);
      return kFailed;
    }
    return 0;
  };
  int rc = Scan(a, kAsSegments, SEG_COLUMNS, [&](tb::CopiedRow& row) -> int {
    a.Count();
    const int32_t volId = row.Int(0), start = row.Int(1), offset = row.Int(2);
    // The first row of another volume closes the previous one. Rows for volumes 3, 3, 4 with
    // lengths 100, 200, 50 compare 300 for volume 3 at the third row; the 50 for volume 4 is
    // compared after the scan.
    if (volId != current) {
      int occ = occupancy();
      if (occ != 0) return occ;
      current = volId;
      sum = 0;
    }
    int exists = 0;
    int rc = AsRoadExistsSegment(a.t, a.name, SS_STRATEGY_SEQ, volId, start, offset, &exists, nullptr);
    if (rc != 0) return rc;
    if (exists != 0) {
      sum += as::Get64(row.cols[4]);
      return 0;
    }
    std::string name;
    if (VolName(a.t, volId, &name) != 0) name = "UNKN";
    TRACE(TR_AUDIT, "Orphan segment on volume %s\n", name.c_str());
    outMsgf(a.fix ? 4251 : 4250, a.name);
    // An orphan that is just reported stays in the table, so its length still counts towards the
    // volume. A repaired one is deleted and left out of the sum, so the occupancy check sees what
    // remains.
    if (!a.fix) {
      sum += as::Get64(row.cols[4]);
      return 0;
    }
    TableHandle* h = nullptr;
    if (as::Open(a.t, kAsSegments, &h) != 0) return kFailed;
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(h, row.Cols(), buffer, sizeof buffer);
    if (rc != 0 && rc != TB_NOT_FOUND) return ChangeFailed(a, rc, 104, kAsSegments, __LINE__);
    return 0;
  });
  if (rc != 0) return rc;
  // The last volume's occupancy, in a repairing transaction of its own.
  if (current < 0 || a.Cancelled()) return 0;
  if ((rc = BeginFix(a)) != 0) return rc;
  rc = occupancy();
  if (rc != 0) {
    AbortFix(a);
    return rc;
  }
  return EndFix(a);
}

// Looks for volumes that hold no bitfiles although their status row says otherwise. The query's
// result 0 means there is content and nothing more to check; just the end-of-query value leads to
// the emptiness check, and other results stop the scan.
int AuditVolumes(Audit& a) {
  return Scan(a, kAsVolStatus, ST_COLUMNS, [&](tb::CopiedRow& row) -> int {
    a.Count();
    const int32_t volId = row.Int(ST_VOLID);
    int rc = AsRoadVolumeHoldsBitfiles(a.t, volId, AS_BITFILE_STRATEGY_SEQ);
    if (rc == 0) return 0;  // the volume holds data
    if (rc == kQueryLocked) return LockDiag(a);
    if (rc != kQueryEnd) {
      OUT_DIAG("%s: Unexpected return code %d from query contents.~", a.name, rc);
      return kFailed;
    }
    rc = AsAuditEmptyVol(a.t, a.fix ? 1 : 0, volId);
    if (rc == kNotEmpty) {
      outMsgf(a.fix ? 4249 : 4248, a.name, row.Text(ST_VOLNAME).c_str());
      return 0;
    }
    return rc;
  });
}

}  // namespace

int asAuditDB(const char* auditName, AuditControl* control) {
  Audit a = Make(auditName, control);
  outMsgf(4263, a.name);
  int rc = 0;
  // The segment check compares sums from a copy of the table with status rows read later. In a
  // concurrent audit, writes between the two reads could make them differ without a fault, so it
  // is skipped there.
  if (!a.concurrent) rc = AuditSegments(a);
  if (rc == 0 && !a.Cancelled()) rc = AuditVolumes(a);
  return rc;
}

// ---------------------------------------------------------------------------
// Status rows
// ---------------------------------------------------------------------------

namespace {

// The length is tested before the bytes are read, because the date check is told to expect
// PACKED_DATE_LENGTH bytes.
bool ValidPendingDate(const as::StatusRow& st) {
  if (st.row.Null(ST_PENDINGDATE) || st.row.Length(ST_PENDINGDATE) != PACKED_DATE_LENGTH) return false;
  const std::string& t = st.row.texts[ST_PENDINGDATE];
  return IsValidDateTime(reinterpret_cast<const unsigned char*>(t.data()), PACKED_DATE_LENGTH, 0, 0) != 0;
}

// Checks one status row against the catalogue, pool by pool and column by column. Corrections are
// collected in st, and the row is rewritten once at the end. Without repair the faults are
// reported and the stored values stay, so one row can give several messages.
int CheckVolStat(Audit& a, tb::CopiedRow& copied) {
  a.Count();
  as::StatusRow st;
  st.row = copied;
  const int32_t volId = st.Int(ST_VOLID);
  const std::string name = st.row.Text(ST_VOLNAME);
  TableHandle* status = nullptr;
  if (as::Open(a.t, kAsVolStatus, &status) != 0) return kFailed;
  // The row was copied in an earlier transaction and may be out of date when others are at work.
  // The lock holds off further changes, and the row is read again so that the checks use its
  // present values.
  if (a.concurrent) {
    if (AsLockVolId(a.t, volId, AS_X) != 0) {
      OUT_DIAG("%s: Failure to Lock Volume %s.~", a.name, name.c_str());
      return -1;
    }
    if (st.Read(status, volId, false) != 0) return 0;  // gone meanwhile
  }
  int32_t poolId = st.Int(ST_POOLID);
  int poolFound = 0;
  int32_t poolStrategy = 0, poolClass = -1;
  if (AsStoreTestPoolId(a.t, a.name, poolId, &poolFound, nullptr, &poolStrategy, &poolClass) != 0) return kFailed;
  int32_t ssVolId = 0, ssPoolId = 0, ssStrategy = 0;
  if (AsStoreTestVol(a.t, name.c_str(), &ssVolId, &ssPoolId, &ssStrategy) != 0) return kFailed;
  bool changed = false;
  int32_t newId = volId;
  // An id of 0 means that the catalogue does not know the volume. If its pool is unknown too, the
  // status row is an orphan and is removed with its assignment; if the pool exists, the catalogue
  // entry is created again under the same id.
  if (ssVolId == 0) {
    if (poolFound == 0) {
      outMsgf(a.fix ? 4251 : 4250, a.name);
      if (!a.fix) return 0;
      TableHandle* assign = nullptr;
      if (as::Open(a.t, kAsVolAssign, &assign) != 0) return kFailed;
      int rc = as::DeleteAssignment(assign, st);
      if (rc != 0 && rc != TB_NOT_FOUND) return ChangeFailed(a, rc, 104, kAsVolAssign, __LINE__);
      as::StatusRow gone;
      rc = gone.Read(status, volId, true);
      if (rc != 0 && rc != TB_NOT_FOUND) return ChangeFailed(a, rc, 104, kAsVolStatus, __LINE__);
      return 0;
    }
    outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
    if (a.fix) {
      unsigned char today[PACKED_DATE_LENGTH];
      as::Today(today);
      int rc =
          AsStoreReCreateVolume(a.t, a.name, name.c_str(), volId, poolId, SS_STRATEGY_SEQ, today, "SERVER_CONSOLE");
      if (rc != 0) return rc;
    }
  } else if (poolFound == 0 || poolId != ssPoolId) {
    outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
    if (a.fix) {
      poolId = ssPoolId;
      st.row.SetInt(ST_POOLID, poolId);
      changed = true;
      // The class check further down compares with the class of the volume's pool, so the pool's
      // data must be read again after the pool id has changed.
      if (AsStoreTestPoolId(a.t, a.name, poolId, &poolFound, nullptr, &poolStrategy, &poolClass) != 0) return kFailed;
    }
  }
  const int access = st.Int(ST_ACCESS);
  if (access < VOL_READWRITE || access > VOL_DESTROYED) {
    outMsgf(a.fix ? 4262 : 4261, a.name, name.c_str());
    if (a.fix) {
      st.row.SetInt(ST_ACCESS, VOL_READWRITE);
      changed = true;
    }
  }
  const int full = st.Int(ST_FULLSTATE);
  // The full state ranges from -1 to 1. The value -1 is accepted only with no physical occupancy
  // and a valid pending date; a volume at -1 that still has occupancy is set to 0.
  if (full < -1 || full > 1 || (full == -1 && (st.U64(ST_PHYSOCC) != 0 || !ValidPendingDate(st)))) {
    outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
    if (a.fix) {
      st.row.SetInt(ST_FULLSTATE, 0);
      changed = true;
    }
  }
  int classFound = 0;
  int32_t classStrategy = 0;
  int rc = AsStoreTestClassId(a.t, a.name, st.Int(ST_CLASSID), &classFound, &classStrategy);
  if (rc != 0) return rc;
  if (classFound == 0 || (poolFound != 0 && st.Int(ST_CLASSID) != poolClass)) {
    outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
    // The pool supplies the right class. Without a known pool there is nothing to take it from, so
    // the fault is reported but the column is left unchanged.
    if (a.fix && poolFound != 0) {
      st.row.SetInt(ST_CLASSID, poolClass);
      changed = true;
    }
  }
  // When the two ids differ, the catalogue's id is the one kept. The row is still deleted below
  // under volId, its present key, and inserted under the new id.
  if (ssVolId != 0 && ssVolId != volId) {
    outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
    if (a.fix) {
      newId = ssVolId;
      st.row.SetInt(ST_VOLID, newId);
      changed = true;
    }
  }
  if (!a.concurrent) {
    int32_t last = 0;
    if ((rc = GetLastSeqNum(a.t, a.control, volId, &last)) != 0) return rc;
    // The next number must lie above the highest one in use. With a last segment of 7 and a next
    // number of 5, the repair sets 8; otherwise a new segment could receive a number that already
    // exists.
    if (last >= st.Int(ST_NEXTSEQ)) {
      outMsgf(a.fix ? 4249 : 4248, a.name, name.c_str());
      if (a.fix) {
        st.row.SetInt(ST_NEXTSEQ, last + 1);
        changed = true;
      }
    }
  }
  // The row is removed under its old id and inserted with the collected corrections. An assignment
  // row with former key values is not deleted here; AsAuditVolAssignments treats it as an orphan
  // because it no longer matches the status row.
  if (changed) {
    as::StatusRow old;
    rc = old.Read(status, volId, true);
    if (rc != 0 && rc != TB_NOT_FOUND) return ChangeFailed(a, rc, 104, kAsVolStatus, __LINE__);
    rc = st.Insert(status);
    if (rc != 0 && rc != TB_DUPLICATE) return ChangeFailed(a, rc, 102, kAsVolStatus, __LINE__);
  }
  return FindOrAddVolAssignment(a.t, a.name, a.fix ? 1 : 0, st.Int(ST_POOLID), st.Int(ST_FULLSTATE),
                                st.U64(ST_BYTESWRITTEN), name.c_str(), st.Int(ST_VOLID));
}

// Whether the status row of the assignment's volume matches it in all five
// key values: 1, 0, or -1 when it cannot be read.
int ExistsVolStat(tmTxnDesc* t, const tb::CopiedRow& assign) {
  TableHandle* status = nullptr;
  if (as::Open(t, kAsVolStatus, &status) != 0) return -1;
  as::StatusRow st;
  int rc = st.Read(status, assign.Int(4), false);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) return -1;
  // The assignment's full state is cut to 16 bits with sign before the comparison, so a -1 that
  // was read back as 65535 still equals the -1 of the status row.
  return st.Int(ST_POOLID) == assign.Int(0) && st.Int(ST_FULLSTATE) == static_cast<int16_t>(assign.Int(1)) &&
                 st.U64(ST_BYTESWRITTEN) == as::Get64(assign.cols[2]) &&
                 st.row.Text(ST_VOLNAME) == assign.Text(3) && st.Int(ST_VOLID) == assign.Int(4)
             ? 1
             : 0;
}

}  // namespace

// Deletes one row by its key in the caller's transaction. A row that is already gone counts as
// success, which matters because the scan works on a copy made earlier.
static int DeleteRow(tmTxnDesc* t, const char* auditName, const char* table, ColumnVector* key) {
  TableHandle* h = nullptr;
  if (as::Open(t, table, &h) != 0) return kFailed;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, key, buffer, sizeof buffer);
  if (rc == 0 || rc == TB_NOT_FOUND) return 0;
  return ChangeFailed(Make(auditName, nullptr), rc, 104, table, __LINE__);
}

int AsAuditVolStat(const char* auditName, AuditControl* control) {
  Audit a = Make(auditName, control);
  return Scan(a, kAsVolStatus, ST_COLUMNS, [&](tb::CopiedRow& row) { return CheckVolStat(a, row); });
}

// Checks the opposite direction from FindOrAddVolAssignment: not whether a volume has its
// assignment row, but whether an assignment row still has a matching status row. Run after
// AsAuditVolStat, it also finds rows left behind by that audit's changes of key values.
int AsAuditVolAssignments(const char* auditName, AuditControl* control) {
  Audit a = Make(auditName, control);
  return Scan(a, kAsVolAssign, ASSIGN_COLUMNS, [&](tb::CopiedRow& row) -> int {
    a.Count();
    int match = ExistsVolStat(a.t, row);
    if (match < 0) return kFailed;
    if (match == 1) return 0;
    TRACE(TR_AUDIT, "Orphan volume assigments row.\n");
    outMsgf(a.fix ? 4251 : 4250, a.name);
    return a.fix ? DeleteRow(a.t, a.name, kAsVolAssign, row.Cols()) : 0;
  });
}

// Checks one volume that the caller knows by pool, name and id, within the caller's transaction,
// which it neither commits nor aborts. The caller's values are taken as right and the status row
// is made to agree with them. The device class is used for a new row but not compared on an
// existing one.
int AsAuditVolume(tmTxnDesc* t, const char* auditName, AuditControl* control, int32_t poolId, int32_t volId,
                  const char* volName, int32_t classId) {
  Audit a = Make(auditName, control);
  if (t == nullptr || volName == nullptr) return kFailed;
  if (LockPair(t, a.fix, volId) != 0) return LockDiag(a);
  TableHandle* status = nullptr;
  if (as::Open(t, kAsVolStatus, &status) != 0) return kFailed;
  as::StatusRow st;
  int rc = st.Read(status, volId, false);
  if (rc == TB_NOT_FOUND) {
    if (!a.fix) {
      outMsgf(4248, a.name, volName);
      return 0;
    }
    // A row that marks the volume for attention: FULL and UNAVAILABLE.
    for (int c = 0; c < ST_COLUMNS; ++c) st.row.SetNull(c);
    st.row.SetInt(ST_VOLID, volId);
    st.row.SetText(ST_VOLNAME, volName);
    st.row.SetInt(ST_POOLID, poolId);
    st.row.SetInt(ST_CLASSID, classId);
    // The figures are not zero, so AsAuditEmptyVol does not take this volume for an empty one, and
    // no amount is claimed that was actually measured.
    st.row.Set(ST_BYTESWRITTEN, as::Put64(1000));
    st.row.Set(ST_PHYSOCC, as::Put64(1000));
    st.row.Set(ST_LOGOCC, as::Put64(1000));
    st.row.SetInt(ST_FULLSTATE, 1);
    st.row.SetInt(ST_ACCESS, VOL_UNAVAILABLE);
    st.row.SetInt(ST_NEXTSEQ, 1);
    st.row.SetInt(ST_SIDESEQ, -1);
    st.row.Set(ST_ESTCAP, as::Put64(0));
    for (int c : {ST_ERRORSTATE, ST_SCRATCH, ST_TWOSIDED, ST_MOVESTATE, ST_WRITEPASS, ST_TIMESMOUNTED,
                  ST_WRITEERRORS, ST_READERRORS})
      st.row.SetInt(c, 0);
    rc = st.Insert(status);
    if (rc == TB_DB_FULL) return 265;
    if (rc == TB_LOG_FULL) return 264;
    if (rc != 0) {
      outMsgf(102, __FILE__, __LINE__, rc, kAsVolStatus);
      return kFailed;
    }
    outMsgf(4247, a.name, volName);
  } else if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAsVolStatus);
    return kFailed;
  } else if (st.Int(ST_POOLID) != poolId || st.row.Text(ST_VOLNAME) != volName) {
    outMsgf(a.fix ? 4249 : 4248, a.name, volName);
    if (a.fix) {
      TableHandle* assign = nullptr;
      if (as::Open(t, kAsVolAssign, &assign) != 0) return kFailed;
      // The old pool is part of the assignment's key, so this row is deleted before st receives
      // the new pool and name. The matching new one is added by the last call of the function.
      rc = as::DeleteAssignment(assign, st);
      if (rc != 0 && rc != TB_NOT_FOUND) return ChangeFailed(a, rc, 104, kAsVolAssign, __LINE__);
      as::StatusRow old;
      if ((rc = old.Read(status, volId, true)) != 0) return ChangeFailed(a, rc, 104, kAsVolStatus, __LINE__);
      st.row.SetInt(ST_POOLID, poolId);
      st.row.SetText(ST_VOLNAME, volName);
      if ((rc = st.Insert(status)) != 0) return ChangeFailed(a, rc, 102, kAsVolStatus, __LINE__);
    }
  }
  return FindOrAddVolAssignment(t, a.name, a.fix ? 1 : 0, st.Int(ST_POOLID), st.Int(ST_FULLSTATE),
                                st.U64(ST_BYTESWRITTEN), st.row.Text(ST_VOLNAME).c_str(), st.Int(ST_VOLID));
}

// ---------------------------------------------------------------------------
// One segment
// ---------------------------------------------------------------------------

static int UpdateSegment(tmTxnDesc* t, const char* auditName, int fix, TableHandle* h, tb::CopiedRow& row,
                  uint64_t expected) {
  const uint64_t recorded = as::Get64(row.cols[4]);
  if (recorded == expected) return 0;
  TRACE(TR_AUDIT, "Invalid segment size (%d.%d) detected (expected %d.%d)\n", static_cast<int>(recorded >> 32),
        static_cast<int>(recorded & 0xFFFFFFFFu), static_cast<int>(expected >> 32),
        static_cast<int>(expected & 0xFFFFFFFFu));
  outMsgf(fix != 0 ? 4260 : 4259, auditName);
  if (fix == 0) return 0;
  (void)t;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, row.Cols(), buffer, sizeof buffer);
  if (rc != 0) return kFailed;
  row.Set(4, as::Put64(expected));
  rc = tbInsert(h, row.Cols());
  return rc == 0 ? 0 : kFailed;
}

// Checks that one segment of a bitfile is recorded with the right length. A segment that is not
// found sets missing and still returns 0, so the caller must look at missing as well as at the
// result.
int asAuditSegment(tmTxnDesc* t, const char* auditName, AuditControl* control, const char* volName, int32_t volId,
                   int32_t start, int32_t offset, uint32_t lengthLow, uint32_t lengthHigh, int* missing) {
  Audit a = Make(auditName, control);
  if (missing != nullptr) *missing = 0;
  a.Count();
  // Locks are taken here only in a concurrent audit; in the other mode the segment is read without
  // a lock request from this function.
  if (a.concurrent && LockPair(t, a.fix, volId) != 0) return LockDiag(a);
  TableHandle* h = nullptr;
  if (as::Open(t, kAsSegments, &h) != 0) return kFailed;
  ColumnVector key[SEG_COLUMNS] = {tbInt32Column(volId), tbInt32Column(start), tbInt32Column(offset)};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, key, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    if (missing != nullptr) *missing = 1;
    TRACE(TR_AUDIT, "Segment integrity error for volume %s; Volid=%d, Start=%d, Offset=%d.\n",
          volName != nullptr ? volName : "", static_cast<int>(volId), static_cast<int>(start),
          static_cast<int>(offset));
    return 0;
  }
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAsSegments);
    return kFailed;
  }
  tb::CopiedRow row(SEG_COLUMNS);
  row.Take(key);
  // The expected length arrives in two halves: high 1 and low 0 make 4294967296. The widening
  // comes before the shift, since shifting a 32-bit value by 32 is undefined.
  const uint64_t expected = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  return UpdateSegment(t, a.name, a.fix ? 1 : 0, h, row, expected);
}
