// The disk-storage audit: the DS.Volume.Status rows against the storage
// services' catalogue, each disk segment of a bitfile against the volume's
// free map, orphan segment and overflow rows, and the free maps against the
// blocks the segments claim (two audit bit vectors per volume, "AUD1..."
// every claimed block, "AUD2..." every block claimed twice). Each finding is
// reported by its message and, with FIX, repaired. See storage/README.md
// ("Disk storage audit").
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/admstart.h"
#include "storage/ds_int.h"
#include "storage/ss_audit_int.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

using ds::DsAuditCalls;
using ds::kOverflow;
using ds::kSegments;
using ds::kVolumeStatus;
using Row = tb::CopiedRow;

// Size of the work buffer handed to each tbFetch and tbDelete in FetchRow and DeleteRow.
constexpr int kRowBuffer = 8192;
// Bytes in one logical block, held as a 64-bit value so that block counts multiplied by it in
// dsAuditSegment are computed in 64 bits.
constexpr int64_t kBlockBytes = 4096;

// DS.Volume.Status columns.
enum { kVolId = 0, kVolName = 1, kPoolId = 2, kAccess = 3, kCapacity = 4 };
// DS.Segments columns.
enum { kSegStart = 1, kSegOffset = 2, kSegPrimary = 3, kSegNumOverflow = 4, kSegSize = 5 };
// DS.Overflow columns.
enum { kOvfStart = 1, kOvfSeq = 2, kOvfRangeStart = 3, kOvfRangeCount = 4 };

// Plain pass-through to SsRoadExistsSegment, here so that the lookup can sit in the gCalls table
// and be exchanged by SetAuditCallsForTest.
int BitfileExistsSegment(tmTxnDesc* t, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                         int32_t offset, int* found, uint64_t* bitfileId) {
  return SsRoadExistsSegment(t, caller, strategy, volId, start, offset, found, bitfileId);
}

// Deletes one inventory object. The transaction goes by address because SsCatalogueDeleteObject
// takes it that way; the count and the committed flag it reports are dropped, so the caller learns
// no more than the return code.
int InventoryDeleteObject(tmTxnDesc** t, uint64_t objId) {
  int count = 0, committed = 0;
  return SsCatalogueDeleteObject(t, objId, 1, 0, &count, 0, &committed);
}

const DsAuditCalls kDefaultCalls = {BitfileExistsSegment, InventoryDeleteObject};
// The audit reaches the bitfile layer through this table for segment lookups and object deletion.
// SetAuditCallsForTest swaps the whole table; code here must call through gCalls and not the two
// functions directly, or a test's replacements are bypassed.
DsAuditCalls gCalls = kDefaultCalls;

// Whether the bitfile audit marked every disk segment in the audit vectors
// since the last table audit; the free maps are judged only then.
bool gSegmentsMarked = false;

using Audit = ss::AuditPass;

// Builds the state of one audit pass. A null control gives neither FIX nor online mode, so such a
// pass reports and changes nothing unless the caller sets a.fix itself, as DsAuditEmptyVol does.
// The remaining members start zeroed, so a.t is null until something sets it.
Audit Make(const char* processName, AuditControl* control) {
  Audit a{};
  a.name = processName != nullptr ? processName : "";
  a.control = control;
  a.txnName = "dsaudit.c";
  a.fix = control != nullptr && control->fix != 0;
  a.online = control != nullptr && control->online != 0;
  return a;
}

// A failed change of a catalogue row.
int TableFailure(const Audit& a, int rc, int number, const char* table, int line) {
  return ss::AuditTableFailure(a.name, rc, number, table, __FILE__, line);
}

// Builds a vector's name from a four-letter prefix and the volume id padded to ten digits: DSKV
// and volume 7 give DSKV0000000007. The longest case, a negative id of ten digits, takes 15
// characters and the end byte, which just fills the buffer; a longer prefix would be cut short.
std::string VectorName(const char* prefix, int32_t volId) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%.10ld", prefix, static_cast<long>(volId));
  return name;
}

int OpenVector(const Audit& a, tmTxnDesc* t, const std::string& name, DbOpenInstance** bv) {
  int rc = bvOpen(t, name.c_str(), bv);
  if (rc == 0) return 0;
  // A full log gets its own message and its own result, so that callers can tell a shortage of
  // space from an internal error.
  if (rc == BV_NO_LOG_SPACE) {
    outMsgf(2027, a.name);
    return DS_LOG_FULL;
  }
  OUT_DIAG("%s: Error %d opening bit vector object %s.~", a.name, rc, name.c_str());
  return DS_INTERNAL;
}

// The three vectors of a volume: its free map and the two audit vectors.
struct Vectors {
  // The handles are opened in the transaction given to OpenVectors and belong to that
  // transaction's work. The free map says which blocks are allocated, aud1 which are claimed by a
  // segment, aud2 which are claimed more than once.
  DbOpenInstance* free = nullptr;
  DbOpenInstance* aud1 = nullptr;
  DbOpenInstance* aud2 = nullptr;
  // Number of bits in the free map as bvGetStatus reports it, not the capacity column of the
  // status row. RangeInside measures ranges against it.
  int32_t capacity = 0;
};

// Opens the three vectors in turn and stops at the first failure. The audit vectors must exist by
// then: DsAuditVolume creates them in stand-alone mode, so it has to run for a volume before
// dsAuditSegment or CheckBitVector does.
int OpenVectors(const Audit& a, tmTxnDesc* t, int32_t volId, Vectors* v) {
  int rc = OpenVector(a, t, VectorName("DSKV", volId), &v->free);
  if (rc == 0) rc = OpenVector(a, t, VectorName("AUD1", volId), &v->aud1);
  if (rc == 0) rc = OpenVector(a, t, VectorName("AUD2", volId), &v->aud2);
  if (rc != 0) return rc;
  int32_t allocated = 0, reserved = 0;
  bvGetStatus(v->free, &v->capacity, &allocated, &reserved);
  return 0;
}

// The rows of a table (those of one volume, or of one volume and start,
// when `keys` gives them), read in transaction `in`, or in a scan
// transaction of their own when `in` is null.
int ReadRows(const Audit& a, tmTxnDesc* in, const char* table, int columns, const std::vector<int32_t>& keys,
             std::vector<Row>* rows) {
  // The old contents go first, so on failure the caller does not see rows of an earlier read.
  rows->clear();
  tmTxnDesc* scan = in;
  if (scan == nullptr && tmBeginNamed("dsaudit.c", __LINE__, &scan) != 0) {
    OUT_DIAG("%s: Error beginning audit transaction.~", a.name);
    return DS_INTERNAL;
  }
  // Ends the scan transaction if this function began it; a transaction passed in is left to its
  // owner. Since nothing is changed here, aborting loses nothing, and the rows stay usable
  // afterwards because they are copies.
  auto done = [&] {
    if (in == nullptr) tmAbort(scan);
  };
  TableHandle* h = nullptr;
  int rc = tbOpen(scan, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    done();
    return DS_INTERNAL;
  }
  std::vector<ColumnVector> bound(static_cast<size_t>(columns));
  // The keys fill the leading columns, and the same values serve as lower and upper bound, which
  // makes the search an equality on that prefix. Keys {7, 100} select the rows of volume 7 with
  // start 100, {7} all rows of volume 7, and no keys the whole table.
  for (size_t i = 0; i < keys.size(); ++i) bound[i] = tbInt32Column(keys[i]);
  int count = static_cast<int>(keys.size());
  if ((rc = tbSearchBounds(h, bound.data(), count, 0, bound.data(), count, 0)) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    done();
    return DS_INTERNAL;
  }
  rc = ss::AuditFetchAll(h, table, columns, rows);
  done();
  return rc;
}

// The row of `key` (its leading columns) in transaction `t`: 0 with the
// row, TB_NOT_FOUND, or a failure.
int FetchRow(const Audit& a, tmTxnDesc* t, const char* table, int columns, const std::vector<int32_t>& key,
             Row* out) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != 0) return TableFailure(a, rc, 101, table, __LINE__);
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  for (size_t i = 0; i < key.size(); ++i) row[i] = tbInt32Column(key[i]);
  std::vector<unsigned char> buffer(kRowBuffer);
  rc = tbFetch(h, row.data(), buffer.data(), kRowBuffer);
  // Returned without a message, because for several callers an absent row is an ordinary finding:
  // an orphan overflow range, a volume without status row or a bad segment.
  if (rc == TB_NOT_FOUND) return TB_NOT_FOUND;
  if (rc != 0) return TableFailure(a, rc, 106, table, __LINE__);
  // The columns are taken over while the local buffer that received the row still exists; after
  // the return it is gone.
  if (out != nullptr) out->Take(row.data());
  return 0;
}

// Deletes the row of `old` (a row already gone counts as deleted).
int DeleteRow(const Audit& a, tmTxnDesc* t, const char* table, Row old) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != 0) return TableFailure(a, rc, 101, table, __LINE__);
  std::vector<unsigned char> buffer(kRowBuffer);
  rc = tbDelete(h, old.Cols(), buffer.data(), kRowBuffer);
  // Accepting an absent row makes deletion repeatable. DeleteSegment relies on it: it goes on to
  // the overflow rows even if the segment row was removed before.
  if (rc == 0 || rc == TB_NOT_FOUND) return 0;
  return TableFailure(a, rc, 104, table, __LINE__);
}

// Replaces the row of `old`'s key by `row` (delete, then insert).
int RewriteRow(const Audit& a, tmTxnDesc* t, const char* table, const Row& old, Row& row) {
  // The delete uses the old key and the insert the new one, so a correction may change key columns
  // too, as CheckVolStat does with the volume id. Both steps run in the same transaction; a failed
  // insert is returned so that the caller does not treat the row as repaired.
  int rc = DeleteRow(a, t, table, old);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  if ((rc = tbOpen(t, table, &h)) != 0) return TableFailure(a, rc, 101, table, __LINE__);
  rc = tbInsert(h, row.Cols());
  return rc == 0 ? 0 : TableFailure(a, rc, 102, table, __LINE__);
}

// Locks the root first and then the volume, with intent and shared modes for a reporting run and
// intent and exclusive modes for FIX. Other code must take the two in the same order to avoid a
// deadlock.
int LockVolume(const Audit& a, tmTxnDesc* t, int32_t volId) {
  if (DsLockVolRoot(t, a.fix ? ixLock : isLock) != 0 || DsLockVolId(t, volId, a.fix ? xLock : sLock) != 0)
    return DS_LOCK;
  return 0;
}

// The name of a disk volume ("UNKN" when it has no status row).
std::string VolumeName(const Audit& a, int32_t volId) {
  Row r(7);
  // The name serves trace output, so a failed read is no error here. The test of a.t allows a call
  // outside a row's transaction.
  if (a.t != nullptr && FetchRow(a, a.t, kVolumeStatus, 7, {volId}, &r) == 0) return r.Text(kVolName);
  return "UNKN";
}

// ---------------------------------------------------------------------------
// Volume status rows
// ---------------------------------------------------------------------------

int CheckVolStat(Audit& a, Row& row) {
  // Copy made before any correction. RewriteRow and DeleteRow need the key as it is stored, and
  // step 6 may change the volume id in the row.
  const Row original = row;
  std::string volName = row.Text(kVolName);
  int32_t volId = row.Int(kVolId), poolId = row.Int(kPoolId);
  if (a.online && (DsLockVolRoot(a.t, ixLock) != 0 || DsLockVolId(a.t, volId, xLock) != 0)) {
    OUT_DIAG("%s: Failure to Lock Volume %s.~", a.name, volName.c_str());
    return -1;
  }
  // 1. The pool and the volume in the storage services' catalogue.
  int poolFound = 0;
  if (ssTestPoolId(a.t, a.name, poolId, &poolFound, nullptr, nullptr, nullptr) != 0) return DS_INTERNAL;
  int32_t ssVolId = 0, ssPoolId = 0, ssStrategy = 0;
  if (SsTestVol(a.t, volName.c_str(), &ssVolId, &ssPoolId, &ssStrategy) != 0) return DS_INTERNAL;
  // An id of 0 from SsTestVol means that the storage services do not know the name. Together with
  // poolFound this picks one of three courses: correct the pool, recreate the volume there, or
  // drop the row here.
  bool volKnown = ssVolId != 0;
  bool changed = false;
  if (volKnown) {
    // 2. The pool the storage services give the volume.
    if (poolFound == 0 || ssPoolId != poolId) {
      outMsgf(a.fix ? 4249 : 4248, a.name, volName.c_str());
      if (a.fix) {
        // The storage services' catalogue wins over this row. If the row says pool 3 and the
        // catalogue says pool 5, the row becomes pool 5; the change is collected and written once
        // in step 7.
        row.SetInt(kPoolId, ssPoolId);
        changed = true;
      }
    }
  } else if (poolFound != 0) {
    // 3. Known here only: the storage services get the volume back.
    outMsgf(a.fix ? 4249 : 4248, a.name, volName.c_str());
    if (a.fix) {
      unsigned char today[PACKED_DATE_LENGTH];
      ss::Today(today);
      // The repair goes the other way here: the row's own name, id and pool are entered in the
      // storage services' catalogue. The row itself is unchanged by this, but its access code is
      // still checked below.
      int rc = SsReCreateVolume(a.t, a.name, volName.c_str(), volId, poolId, SS_STRATEGY_DISK, today,
                                "SERVER_CONSOLE");
      if (rc != 0) return rc;
    }
  } else {
    // 4. Neither the volume nor its pool is known: an orphan row.
    outMsgf(a.fix ? 4251 : 4250, a.name);
    // Returns at once, since a deleted row must not reach the corrections below, where RewriteRow
    // would insert it again.
    return a.fix ? DeleteRow(a, a.t, kVolumeStatus, original) : 0;
  }
  // 5. The access code.
  int32_t access = row.Int(kAccess);
  // OFFSITE is left out on purpose of the test: a disk row with access 3 is reported like an
  // unknown code and, with FIX, set to READWRITE.
  if (access != DS_ACCESS_READWRITE && access != DS_ACCESS_READONLY && access != DS_ACCESS_UNAVAILABLE &&
      access != DS_ACCESS_DESTROYED) {
    outMsgf(a.fix ? 4262 : 4261, a.name, volName.c_str());
    if (a.fix) {
      row.SetShort(kAccess, DS_ACCESS_READWRITE);
      changed = true;
    }
  }
  // 6. The volume id the storage services know the volume by.
  if (volKnown && ssVolId != volId) {
    outMsgf(a.fix ? 4249 : 4248, a.name, volName.c_str());
    if (a.fix) {
      // Changes the key of the row, so step 7 deletes the row under the old id and inserts it
      // under the new one.
      row.SetInt(kVolId, ssVolId);
      changed = true;
    }
  }
  // 7. The row with its corrections.
  return changed ? RewriteRow(a, a.t, kVolumeStatus, original, row) : 0;
}

// ---------------------------------------------------------------------------
// Audit bit vectors
// ---------------------------------------------------------------------------

// Marks each block of the range in the audit vectors: a block marked once
// already gets its second mark.
int UpdateAuditBitVector(const Vectors& v, int32_t start, int32_t count) {
  for (int32_t b = start; b < start + count; ++b) {
    // Works block by block because blocks of one range can have different histories. If one
    // segment claims 10 to 14 and a later one 13 to 16, the second call sets 15 and 16 in aud1 and
    // 13 and 14 in aud2. A third claim sets the aud2 bit again and changes nothing.
    int rc = bvTest(v.aud1, b, 1) == 1 ? bvSet(v.aud2, b, 1) : bvSet(v.aud1, b, 1);
    if (rc != 0) return rc;
  }
  return 0;
}

// Marks the range and checks it against the free map (4257, with FIX 4258
// and the range set there).
int MarkAndCheckRange(const Audit& a, const Vectors& v, const std::string& volName, int32_t volId, int32_t start,
                      int32_t count) {
  if (count == 0) return 0;
  // The marks come before the comparison with the free map, so a range counts as claimed even when
  // it turns out not to be allocated there. The caller must have passed the range through
  // RangeInside.
  int rc = UpdateAuditBitVector(v, start, count);
  if (rc != 0) {
    OUT_DIAG("%s: Error %d setting range in bit vector object for volume %s (volId %d).~", a.name, rc,
             volName.c_str(), volId);
    return DS_INTERNAL;
  }
  // One test covers the whole range: a single block not allocated is enough to report it, and FIX
  // then sets the full range, which leaves bits already set as they were.
  if (bvTest(v.free, start, count) == 1) return 0;
  outMsgf(a.fix ? 4258 : 4257, a.name, volName.c_str());
  if (!a.fix) return 0;
  if ((rc = bvSet(v.free, start, count)) != 0) {
    OUT_DIAG("%s: Error %d setting range in bit vector object for volume %s (volId %d).~", a.name, rc,
             volName.c_str(), volId);
    return DS_INTERNAL;
  }
  return 0;
}

bool RangeInside(const Vectors& v, int32_t start, int32_t count) {
  // The sum is formed in 64 bits, since a damaged row may hold values whose 32-bit sum would
  // overflow. With a capacity of 100, start 98 and count 2 end at 100 and pass; start 99 and count
  // 2 end at 101 and fail.
  return start >= 0 && count >= 0 && static_cast<int64_t>(start) + count <= v.capacity;
}

// Destroys an audit vector in transaction `t` (it may not exist): 0 or the
// vector's code.
int DestroyVector(tmTxnDesc* t, const std::string& name) {
  int rc = bvDestroy(t, name.c_str());
  return rc == BV_NOT_FOUND ? 0 : rc;
}

// Destroys an audit vector left from an earlier run in a transaction of
// its own.
int DestroyLeftVector(const Audit& a, const std::string& name) {
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed("dsaudit.c", __LINE__, &t) != 0) {
    OUT_DIAG("%s: Error beginning audit transaction.~", a.name);
    return DS_INTERNAL;
  }
  // Shares the not-found rule of DestroyVector, so destroying a vector that does not exist ends
  // normally and commits an empty transaction.
  int rc = DestroyVector(t, name);
  if (rc != 0) {
    tmAbort(t);
    OUT_DIAG("%s: Error %d destroying bit vector object %s.~", a.name, rc, name.c_str());
    return DS_INTERNAL;
  }
  return tmEnd(t) == 0 ? 0 : DS_INTERNAL;
}

int CreateBitVector(const Audit& a, tmTxnDesc* t, const std::string& name, int32_t bits) {
  int rc = bvCreate(t, name.c_str(), bits);
  // A name in use means that an earlier audit left its vector behind. Its marks would count as
  // claims of this run, so it is destroyed and the vector created anew rather than reused. This is
  // tried once; a second failure goes to the handling below.
  if (rc == BV_NAME_IN_USE) {
    if ((rc = DestroyLeftVector(a, name)) != 0) return rc;
    rc = bvCreate(t, name.c_str(), bits);
  }
  if (rc == 0) return 0;
  if (rc == BV_NO_LOG_SPACE) {
    outMsgf(2027, a.name);
    return DS_LOG_FULL;
  }
  if (rc == BV_NO_DB_SPACE) {
    outMsgf(2028, a.name);
    return DS_DB_FULL;
  }
  OUT_DIAG("%s: Error %d creating bit vector object %s.~", a.name, rc, name.c_str());
  return DS_INTERNAL;
}

// ---------------------------------------------------------------------------
// Segments and overflow rows
// ---------------------------------------------------------------------------

// Deletes a segment's row with every overflow row of its volume and start.
int DeleteSegment(const Audit& a, tmTxnDesc* t, int32_t volId, int32_t start, int32_t offset) {
  // A row with just the three key columns filled is enough, as tbDelete finds the row by its key.
  Row seg(6);
  seg.SetInt(0, volId);
  seg.SetInt(kSegStart, start);
  seg.SetInt(kSegOffset, offset);
  int rc = DeleteRow(a, t, kSegments, seg);
  if (rc != 0) return rc;
  std::vector<Row> overflow;
  // Read in the caller's transaction, so that the segment row and its overflow rows disappear
  // together or not at all.
  if ((rc = ReadRows(a, t, kOverflow, 5, {volId, start}, &overflow)) != 0) return rc;
  for (Row& r : overflow)
    if ((rc = DeleteRow(a, t, kOverflow, r)) != 0) return rc;
  return 0;
}

int AuditSegments(Audit& a) {
  TRACE(TR_AUDIT, "Auditing Disk Segments\n");
  std::vector<Row> rows;
  // The rows are collected before the first one is judged, and the scan transaction has ended by
  // then. Deleting rows in the callback therefore does not disturb a running scan.
  int rc = ReadRows(a, nullptr, kSegments, 6, {}, &rows);
  if (rc != 0) return rc;
  return ss::AuditEachRow(a, rows, [&](Row& row) -> int {
    int32_t volId = row.Int(0), start = row.Int(kSegStart), offset = row.Int(kSegOffset);
    int found = 0;
    // The bitfile id is not asked for, because an orphan is by definition a segment that no
    // bitfile refers to. A failed lookup must not be taken for an orphan, hence the separate test
    // of the return code below.
    int got = gCalls.existsSegment(a.t, a.name, SS_STRATEGY_DISK, volId, start, offset, &found, nullptr);
    if (got != 0) {
      OUT_DIAG("%s: Error %d looking up the bitfile of a disk segment.~", a.name, got);
      return DS_INTERNAL;
    }
    if (found != 0) return 0;
    TRACE(TR_AUDIT, "Orphan segment on volume %s (volId=%d, start=%d, offset=%d).\n",
          VolumeName(a, volId).c_str(), volId, start, offset);
    outMsgf(a.fix ? 4251 : 4250, a.name);
    return a.fix ? DeleteSegment(a, a.t, volId, start, offset) : 0;
  });
}

int AuditOverflow(Audit& a) {
  TRACE(TR_AUDIT, "Auditing Disk Overflow Ranges\n");
  std::vector<Row> rows;
  int rc = ReadRows(a, nullptr, kOverflow, 5, {}, &rows);
  if (rc != 0) return rc;
  // The overflow rows of one segment are judged (and deleted) together.
  std::set<std::pair<int32_t, int32_t>> judged;
  return ss::AuditEachRow(a, rows, [&](Row& row) -> int {
    int32_t volId = row.Int(0), start = row.Int(kOvfStart);
    // A segment with ten overflow rows appears ten times in the list; the first occurrence decides
    // and the other nine are skipped. Without the set one orphan would be reported ten times, and
    // rows already deleted would be handled again.
    if (!judged.insert({volId, start}).second) return 0;
    // Overflow rows carry volume and start but no offset, so the segment row at offset 0 is looked
    // up as their owner.
    int got = FetchRow(a, a.t, kSegments, 6, {volId, start, 0}, nullptr);
    if (got == 0) return 0;
    if (got != TB_NOT_FOUND) return got;
    TRACE(TR_AUDIT, "Primary range not found for overflow segment Volid=%d, Start=%d.\n", volId, start);
    outMsgf(a.fix ? 4251 : 4250, a.name);
    if (!a.fix) return 0;
    std::vector<Row> all;
    int r = ReadRows(a, a.t, kOverflow, 5, {volId, start}, &all);
    for (size_t i = 0; r == 0 && i < all.size(); ++i) r = DeleteRow(a, a.t, kOverflow, all[i]);
    return r;
  });
}

// Removes every segment of the volume that claims `block`, with its
// inventory object when the bitfile layer knows one.
int FindAndDeleteFiles(Audit& a, int32_t volId, int32_t block) {
  std::vector<Row> segs;
  int rc = ReadRows(a, a.t, kSegments, 6, {volId}, &segs);
  if (rc != 0) return rc;
  for (Row& seg : segs) {
    int32_t start = seg.Int(kSegStart), offset = seg.Int(kSegOffset);
    // The stored count may be negative, and its magnitude is the number of blocks. Start 100 with
    // a stored count of -8 covers blocks 100 to 107, so block 107 is claimed and 108 is not.
    int32_t primary = std::abs(seg.Int(kSegPrimary));
    bool claims = block >= start && block < start + primary;
    // The overflow table is read just for segments whose primary range does not hold the block and
    // whose row says that they have overflow ranges.
    if (!claims && seg.Int(kSegNumOverflow) > 0) {
      std::vector<Row> overflow;
      if ((rc = ReadRows(a, a.t, kOverflow, 5, {volId, start}, &overflow)) != 0) return rc;
      for (const Row& r : overflow) {
        int32_t s = r.Int(kOvfRangeStart), n = r.Int(kOvfRangeCount);
        if (block >= s && block < s + n) claims = true;
      }
    }
    if (!claims) continue;
    int found = 0;
    uint64_t bitfileId = 0;
    int got = gCalls.existsSegment(a.t, a.name, SS_STRATEGY_DISK, volId, start, offset, &found, &bitfileId);
    if (got != 0) {
      OUT_DIAG("Error (%d) from bfExistsBitfile.~", got);
      // With the owner unknown, the segment's rows stay and the search goes on with the next
      // segment.
      continue;
    }
    if (found != 0) {
      // The messages show the 64-bit id as two halves: id 4294967301 prints as 1 and 5.
      uint32_t high = static_cast<uint32_t>(bitfileId >> 32), low = static_cast<uint32_t>(bitfileId);
      // The call receives the address of a.t, so DeleteSegment below works in whatever transaction
      // a.t names afterwards. A failed deletion is reported but does not keep the segment's rows.
      int deleted = gCalls.deleteObject(&a.t, bitfileId);
      if (deleted == 0)
        OUT_DIAG("Object (%u %u) deleted.~", high, low);
      else
        OUT_DIAG("Error (%d) deleting inventory object(%u %u).~", deleted, high, low);
    }
    if ((rc = DeleteSegment(a, a.t, volId, start, offset)) != 0) return rc;
  }
  return 0;
}

// Judges one volume from the marks that dsAuditSegment left: first the blocks claimed twice, then
// the allocated blocks that nobody claimed. It then destroys both audit vectors. It must run after
// the segments of all bitfiles were marked, which dsAuditDB checks.
int CheckBitVector(Audit& a, int32_t volId, int32_t capacity, const std::string& volName) {
  Vectors v;
  int rc = OpenVectors(a, a.t, volId, &v);
  if (rc != 0) return rc;
  // DsAuditVolume gives the audit vectors capacity - 1 bits, and the scan must not pass that end
  // nor the end of the free map. With a capacity of 100 and a map of 99 bits, blocks 0 to 98 are
  // examined.
  int32_t last = std::min(capacity - 1, v.capacity);
  for (int32_t block = 0; block < last; ++block) {
    if (bvTest(v.aud2, block, 1) != 1) continue;
    OUT_DIAG("%s: Error - Multiple segments allocated the same disk block (%d).~", a.name, block);
    outMsgf(a.fix ? 4289 : 4288, a.name, volName.c_str());
    if (a.fix && (rc = FindAndDeleteFiles(a, volId, block)) != 0) return rc;
  }
  // Runs of blocks allocated in the free map that no segment claims.
  for (int32_t block = 0; block < last;) {
    // A block is of interest when it is allocated and has no claim. Neighbouring ones are joined,
    // so a leak of many blocks gives one report and one clear: with 4 to 9 allocated and 4 to 6
    // claimed, first is 7 and length is 3.
    if (bvTest(v.free, block, 1) != 1 || bvTest(v.aud1, block, 1) == 1) {
      ++block;
      continue;
    }
    int32_t first = block;
    while (block < last && bvTest(v.free, block, 1) == 1 && bvTest(v.aud1, block, 1) != 1) ++block;
    int32_t length = block - first;
    OUT_DIAG("%s: Error - Block(s) %d for %d marked allocated but not being used.~", a.name, first, length);
    outMsgf(a.fix ? 4287 : 4286, a.name, volName.c_str());
    if (a.fix && (rc = bvClear(v.free, first, length)) != 0) {
      OUT_DIAG("%s: Error %d clearing range in bit vector.~", a.name, rc);
      return DS_INTERNAL;
    }
  }
  // The two audit vectors are closed before they are destroyed by name below; the free map stays
  // open.
  dbCloseObject(a.t, v.aud1);
  dbCloseObject(a.t, v.aud2);
  for (const char* prefix : {"AUD1", "AUD2"})
    if ((rc = DestroyVector(a.t, VectorName(prefix, volId))) != 0) {
      OUT_DIAG("%s: Error %d destroying bit vector object %s.~", a.name, rc, VectorName(prefix, volId).c_str());
      return DS_INTERNAL;
    }
  return 0;
}

int AuditBitVector(Audit& a) {
  TRACE(TR_AUDIT, "Auditing Bit Vector data\n");
  std::vector<Row> rows;
  int rc = ReadRows(a, nullptr, kVolumeStatus, 7, {}, &rows);
  if (rc != 0) return rc;
  return ss::AuditEachRow(a, rows, [&](Row& row) -> int {
    return CheckBitVector(a, row.Int(kVolId), row.Int(kCapacity), row.Text(kVolName));
  });
}

// Destroys the audit vectors of every volume (a run whose segments were not
// all marked leaves none behind).
void DestroyAuditVectors(Audit& a) {
  std::vector<Row> rows;
  // Cleaning up is a best effort: if the volumes cannot be listed or a vector cannot be destroyed,
  // the audit's result does not change, and CreateBitVector replaces a leftover at the next audit.
  if (ReadRows(a, nullptr, kVolumeStatus, 7, {}, &rows) != 0) return;
  for (const Row& row : rows)
    for (const char* prefix : {"AUD1", "AUD2"}) DestroyLeftVector(a, VectorName(prefix, row.Int(kVolId)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

int DsAuditVolStat(const char* processName, AuditControl* control) {
  if (!pkIsServerRole()) return 0;  // the storage agent has no disk volumes
  Audit a = Make(processName, control);
  TRACE(TR_AUDIT, "Auditing Disk Volume Status\n");
  std::vector<Row> rows;
  int rc = ReadRows(a, nullptr, kVolumeStatus, 7, {}, &rows);
  if (rc != 0) return rc;
  return ss::AuditEachRow(a, rows, [&](Row& row) -> int {
    if (a.online) {
      if (LockVolume(a, a.t, row.Int(kVolId)) != 0) {
        OUT_DIAG("%s: Failure in locking Data Storage information.~", a.name);
        return DS_LOCK;
      }
      // The list was read before the lock was held, so the row may have changed or gone since. It
      // is read again under the lock, and a row that has gone is no finding.
      int got = FetchRow(a, a.t, kVolumeStatus, 7, {row.Int(kVolId)}, &row);
      if (got == TB_NOT_FOUND) return 0;
      if (got != 0) return got;
    }
    return CheckVolStat(a, row);
  });
}

int DsAuditVolume(tmTxnDesc* transaction, const char* processName, AuditControl* control, int32_t poolId,
                  int32_t volId, const char* volName, int* missing) {
  *missing = 0;
  // An absent status row is reported to the caller through *missing with a return of 0, so both
  // have to be looked at.
  Audit a = Make(processName, control);
  if (a.online && LockVolume(a, transaction, volId) != 0) {
    OUT_DIAG("%s: Failure in locking Data Storage information (%d).~", a.name, DS_LOCK);
    return DS_LOCK;
  }
  Row row(7);
  int rc = FetchRow(a, transaction, kVolumeStatus, 7, {volId}, &row);
  if (rc == TB_NOT_FOUND) {
    TRACE(TR_AUDIT, "Missing disk volume (internal id %d).\n", volId);
    *missing = 1;
    return 0;
  }
  if (rc != 0) return rc;
  const char* name = volName != nullptr ? volName : "";
  if (row.Int(kPoolId) != poolId || row.Text(kVolName) != name) {
    outMsgf(a.fix ? 4249 : 4248, a.name, name);
    if (a.fix) {
      // Works on a copy, because RewriteRow needs the unchanged row for the delete. The caller's
      // pool and name are taken as the right ones.
      Row fixed = row;
      fixed.SetInt(kPoolId, poolId);
      fixed.SetText(kVolName, name);
      if ((rc = RewriteRow(a, transaction, kVolumeStatus, row, fixed)) != 0) return rc;
    }
  }
  int32_t capacity = row.Int(kCapacity);
  if (capacity < 0) {
    OUT_DIAG("%s: Invalid capacity %d found for volume %s.~", a.name, capacity, name);
    return DS_INTERNAL;
  }
  // Online the audit ends with the row: no vectors are created, and dsAuditSegment accordingly
  // does nothing in that mode.
  if (a.online) return 0;
  // The audit vectors the bitfile audit marks, one bit per logical block.
  std::string aud1 = VectorName("AUD1", volId), aud2 = VectorName("AUD2", volId);
  if ((rc = CreateBitVector(a, transaction, aud1, capacity - 1)) != 0) return rc;
  if ((rc = CreateBitVector(a, transaction, aud2, capacity - 1)) != 0) {
    // The caller's transaction may go on after this failure, so the first vector is not left
    // without its partner.
    DestroyVector(transaction, aud1);
    return rc;
  }
  return 0;
}

int dsAuditSegment(tmTxnDesc* transaction, const char* processName, AuditControl* control, const char* volName,
                   int32_t volId, int32_t start, int32_t offset, uint32_t sizeLow, uint32_t sizeHigh, int* bad) {
  *bad = 0;
  Audit a = Make(processName, control);
  if (a.online) return 0;
  ss::AuditExamined(a);
  std::string name = volName != nullptr ? volName : "";
  Vectors v;
  int rc = OpenVectors(a, transaction, volId, &v);
  if (rc != 0) return rc;
  Row seg(6);
  rc = FetchRow(a, transaction, kSegments, 6, {volId, start, offset}, &seg);
  // A bad segment is a finding, not a failure of the audit: it sets *bad and returns 0. A nonzero
  // return means that the check itself could not be done.
  auto integrity = [&] {
    TRACE(TR_AUDIT, "Segment integrity error for volume %s; Volid=%d, Start=%d, Offset=%d.\n", name.c_str(), volId,
          start, offset);
    *bad = 1;
    return 0;
  };
  // The vectors are opened before this point, but nothing is marked for a segment without a row.
  if (rc == TB_NOT_FOUND) return integrity();
  if (rc != 0) return rc;
  int32_t primary = std::abs(seg.Int(kSegPrimary));
  // A range outside the volume's map cannot be marked: the segment is bad.
  if (!RangeInside(v, start, primary)) return integrity();
  if ((rc = MarkAndCheckRange(a, v, name, volId, start, primary)) != 0) return rc;
  // The overflow ranges, in sequence from 0.
  std::vector<Row> overflow;
  if ((rc = ReadRows(a, transaction, kOverflow, 5, {volId, start}, &overflow)) != 0) return rc;
  int64_t overflowBlocks = 0;
  int32_t expected = 0;
  for (const Row& r : overflow) {
    int32_t rangeStart = r.Int(kOvfRangeStart), rangeCount = r.Int(kOvfRangeCount);
    // The sequence numbers must run 0, 1, 2 without a gap; rows 0, 1 and 3 make the segment bad at
    // the third. The range is tested before it is marked, while ranges accepted earlier keep their
    // marks.
    if (r.Int(kOvfSeq) != expected++ || !RangeInside(v, rangeStart, rangeCount)) return integrity();
    overflowBlocks += rangeCount;
    if ((rc = MarkAndCheckRange(a, v, name, volId, rangeStart, rangeCount)) != 0) return rc;
  }
  // The bytes the blocks can hold against the size the bitfile claims.
  uint64_t claimed = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  int64_t held = 0;
  // Damaged counts could exceed 64 bits when multiplied, and a wrapped product could then pass the
  // comparison below, so an overflow makes the segment bad.
  if (__builtin_mul_overflow(static_cast<int64_t>(primary) + overflowBlocks, kBlockBytes, &held)) {
    TRACE(TR_AUDIT, "Segment size overflow for volume %s, Volid=%d, Start=%d, Offset=%d.\n", name.c_str(), volId,
          start, offset);
    *bad = 1;
    return 0;
  }
  // The blocks may hold more than the bitfile claims, but not less. Three blocks hold 12288 bytes:
  // a claim of 10000 passes, a claim of 12289 makes the segment bad.
  if (static_cast<uint64_t>(held) < claimed) {
    TRACE(TR_AUDIT, "Segment size integrity error for volume %s, Volid=%d, Start=%d, Offset=%d.\n", name.c_str(),
          volId, start, offset);
    *bad = 1;
    return 0;
  }
  // The row's overflow count and size.
  uint32_t rowHigh = seg.cols[kSegSize].high, rowLow = seg.cols[kSegSize].value;
  // From here on the ranges are sound, and what is left are errors in the segment row's own
  // bookkeeping. They can be corrected from the rows counted and the size the caller gave, so *bad
  // stays 0.
  bool wrongCount = seg.Int(kSegNumOverflow) != static_cast<int32_t>(overflow.size());
  bool wrongSize = rowHigh != sizeHigh || rowLow != sizeLow;
  if (!wrongCount && !wrongSize) return 0;
  if (wrongCount) TRACE(TR_AUDIT, "Invalid number of overflow ranges detected\n");
  if (wrongSize)
    TRACE(TR_AUDIT, "Invalid segment size (%d.%d) detected (expected %d.%d)\n", rowHigh, rowLow, sizeHigh, sizeLow);
  outMsgf(a.fix ? 4260 : 4259, a.name);
  if (!a.fix) return 0;
  Row fixed = seg;
  fixed.SetInt(kSegNumOverflow, static_cast<int32_t>(overflow.size()));
  fixed.Set(kSegSize, tbInt64Column(sizeHigh, sizeLow));
  return RewriteRow(a, transaction, kSegments, seg, fixed);
}

// Called with the outcome of the bitfile audit before dsAuditDB runs; the value holds for one
// table audit.
void dsAuditSegmentsMarked(int complete) { gSegmentsMarked = complete != 0; }

int dsAuditDB(const char* processName, AuditControl* control) {
  if (!pkIsServerRole()) return 0;
  Audit a = Make(processName, control);
  outMsgf(4256, a.name);
  bool marked = gSegmentsMarked;
  // The flag is used up before any early return, so a cancelled or online run cannot pass its
  // marks on to a later audit whose segments were not marked.
  gSegmentsMarked = false;
  if (a.online || ss::AuditCancelled(a)) return 0;
  // Segments come before overflow rows: deleting an orphan segment takes its overflow rows with
  // it, and the second pass then finds those left without an owner. The free maps come last.
  int rc = AuditSegments(a);
  if (rc == 0 && !ss::AuditCancelled(a)) rc = AuditOverflow(a);
  if (rc != 0 || ss::AuditCancelled(a)) return rc;
  if (!marked) {
    // Without every segment's marks each block in use would look unused:
    // the free maps are left as they are.
    OUT_DIAG("%s: The disk free maps were not audited: the bitfile audit did not complete.~", a.name);
    DestroyAuditVectors(a);
    return 0;
  }
  return AuditBitVector(a);
}

int DsAuditEmptyVol(tmTxnDesc* transaction, int fix, int32_t volId) {
  Audit a = Make("AUDIT VOLUME", nullptr);
  // Make received no control, so FIX is set here from the parameter. It has to be set before
  // LockVolume, which picks its lock modes by it.
  a.fix = fix != 0;
  if (LockVolume(a, transaction, volId) != 0) {
    OUT_DIAG("%s: Failure in locking Data Storage information.~", a.name);
    return DS_LOCK;
  }
  Row status(7);
  if (FetchRow(a, transaction, kVolumeStatus, 7, {volId}, &status) != 0) {
    OUT_DIAG("Error fetching volume status information.~");
    return DS_INTERNAL;
  }
  std::string name = status.Text(kVolName);
  std::vector<Row> segs, overflow;
  int rc = ReadRows(a, transaction, kSegments, 6, {volId}, &segs);
  if (rc == 0) rc = ReadRows(a, transaction, kOverflow, 5, {volId}, &overflow);
  if (rc != 0) return rc;
  std::string bvName = VectorName("DSKV", volId);
  DbOpenInstance* bv = nullptr;
  rc = bvOpen(transaction, bvName.c_str(), &bv);
  if (rc == BV_NO_LOG_SPACE) {
    outMsgf(2027, "AUDIT VOLUME");
    return DS_LOG_FULL;
  }
  if (rc != 0) {
    OUT_DIAG("Error %d opening bit vector object %s.~", rc, bvName.c_str());
    return DS_INTERNAL;
  }
  int32_t capacity = 0, allocated = 0, reserved = 0;
  bvGetStatus(bv, &capacity, &allocated, &reserved);
  // Rows and free map are judged together: a map with reserved blocks is enough to make the volume
  // not empty, even when both tables have no rows for it.
  if (segs.empty() && overflow.empty() && allocated == 0 && reserved == 0) return 0;
  // The repair asks for both FIX and READONLY access; in any other case the data stays as found
  // and the message tells how to run it again.
  if (!a.fix || status.Int(kAccess) != DS_ACCESS_READONLY) {
    OUT_DIAG("Erroreous data found for empty volume %.*s. Re-run the AUDIT VOLUME with FIX=YES after setting the "
             "volume to READ_ONLY to correct the database information.~",
             static_cast<int>(name.size()), name.c_str());
    return DS_IN_USE_DATA;
  }
  for (Row& r : segs)
    if ((rc = DeleteRow(a, transaction, kSegments, r)) != 0) return rc;
  for (Row& r : overflow)
    if ((rc = DeleteRow(a, transaction, kOverflow, r)) != 0) return rc;
  // Clears the whole map after the rows are gone, in the same transaction, so that rows and map
  // agree again.
  if ((rc = bvClearBitVector(bv)) != 0) {
    OUT_DIAG("Error %d clearing bit vector object %s.~", rc, bvName.c_str());
    return DS_INTERNAL;
  }
  OUT_DIAG("Erroneous information for volume %.*s was removed from the database.~", static_cast<int>(name.size()),
           name.c_str());
  // The same result as without the repair, so the caller still learns that the volume had data; a
  // further run can then return 0.
  return DS_IN_USE_DATA;
}

namespace ds {

// Returns the table in force before, so that a test can put it back; null brings back the default
// calls. The table is copied, and the caller's structure need not outlive the call.
DsAuditCalls SetAuditCallsForTest(const DsAuditCalls* calls) {
  DsAuditCalls before = gCalls;
  gCalls = calls != nullptr ? *calls : kDefaultCalls;
  return before;
}

}  // namespace ds
