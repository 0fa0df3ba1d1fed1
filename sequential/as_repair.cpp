// Repair of orphan segments: the AS.Segments rows of a volume that no
// bitfile references any more are deleted in batches committed on their
// own, and the volume's status row is reset to an empty (or pending)
// volume. The repair thread and REPAIR VOLSEGMENT of storage services call
// it. See sequential/README.md ("Orphan-segment repair").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

// Size of the stack buffer that receives one fetched or deleted segment row; ScanSegments and
// DeleteSegments each have one of their own.
constexpr int kRowBuffer = 8192;
// With 300 keys, DeleteSegments commits after rows 129 and 258 and once more for the last 42. This
// bounds the work a single delete transaction holds.
constexpr int kDeletesPerCommit = 129;
// Returned when the repair is refused rather than failed: a segment is still referenced, or the
// volume is in use remotely. In both cases no row has been deleted yet.
constexpr int kNotPossible = 159;

// Sends the message to the caller's stream if there is one, otherwise through outMsgf. It fits
// only messages whose arguments are file, line, code and table.
void Message(OutputStream* out, int number, const char* file, int line, int rc, const char* table) {
  if (out != nullptr) outTextMsgf(out, number, file, line, rc, table);
  else outMsgf(number, file, line, rc, table);
}

// The volume id is not kept here because each list of keys belongs to one volume; DeleteSegments
// adds it again to form the full key.
struct SegKey {
  int32_t start;
  int32_t offset;
};

// The volume's segment keys, in key order.
int ScanSegments(OutputStream* out, tmTxnDesc* t, int32_t volId, std::vector<SegKey>* keys) {
  TableHandle* h = nullptr;
  if (tbOpen(t, kAsSegments, &h) != 0) {
    Message(out, 101, __FILE__, __LINE__, 0, kAsSegments);
    return AS_INTERNAL;
  }
  // Equal low and high bounds on the first key column limit the scan to the rows of this one
  // volume.
  ColumnVector low[1] = {tbInt32Column(volId)};
  ColumnVector high[1] = {tbInt32Column(volId)};
  if (tbSearchBounds(h, low, 1, 0, high, 1, 0) != 0) {
    if (out != nullptr) outTextMsgf(out, 105, __FILE__, __LINE__, kAsSegments);
    else outMsgf(105, __FILE__, __LINE__, kAsSegments);
    return AS_NO_MEMORY;
  }
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[SEG_COLUMNS]{};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      Message(out, 106, __FILE__, __LINE__, rc, kAsSegments);
      return AS_INTERNAL;
    }
    // Keys are appended and the vector is never cleared here, so a caller that reuses it must
    // empty it first.
    keys->push_back(SegKey{tbIntColumn(row[1], 0), tbIntColumn(row[2], 0)});
  }
}

// Deletes the rows in delete transactions of their own, committing every
// kDeletesPerCommit rows: 0 with *deleted, or 267.
int DeleteSegments(OutputStream* out, int32_t volId, const std::vector<SegKey>& keys, int* deleted) {
  *deleted = 0;
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int inBatch = 0;
  for (const SegKey& k : keys) {
    // A transaction is started only when there is a row to delete, so an empty key list begins
    // none. The table is opened again for each one, since the handle was opened under the
    // transaction that ended.
    if (t == nullptr) {
      if (tmBegin(&t) != 0) {
        TRACE(TR_ASVOL, "Failure starting delete transaction.\n");
        return AS_INTERNAL;
      }
      if (tbOpen(t, kAsSegments, &h) != 0) {
        Message(out, 101, __FILE__, __LINE__, 0, kAsSegments);
        tmAbort(t);
        return AS_INTERNAL;
      }
    }
    ColumnVector row[SEG_COLUMNS]{};
    row[0] = tbInt32Column(volId);
    row[1] = tbInt32Column(k.start);
    row[2] = tbInt32Column(k.offset);
    unsigned char buffer[kRowBuffer];
    int rc = tbDelete(h, row, buffer, sizeof buffer);
    if (rc != 0) {
      // Only the current batch is undone. If row 200 fails, rows 130 to 199 come back while the
      // first 129 stay deleted.
      tmAbort(t);
      Message(out, 104, __FILE__, __LINE__, rc, kAsSegments);
      return AS_INTERNAL;
    }
    ++*deleted;
    if (++inBatch == kDeletesPerCommit) {
      rc = tmEnd(t);
      // Clearing the pointer makes the next key start a new transaction, and keeps the code after
      // the loop from ending this one twice.
      t = nullptr;
      inBatch = 0;
      if (rc != 0) {
        TRACE(TR_ASVOL, "Error ending delete transaction.\n");
        return AS_INTERNAL;
      }
    }
  }
  if (t != nullptr) {
    if (inBatch > 0) {
      if (tmEnd(t) != 0) {
        TRACE(TR_ASVOL, "Error ending delete transaction.\n");
        return AS_INTERNAL;
      }
    } else {
      tmAbort(t);
    }
  }
  return 0;
}

// Resets the status and assignment rows in a transaction of its own.
int ResetStatus(OutputStream* out, const char* volName, int32_t volId) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    TRACE(TR_ASVOL, "Unable to update volume status information for %s(%d).\n", volName, volId);
    return AS_INTERNAL;
  }
  // Every failure after tmBegin and before tmEnd leaves through this, so the transaction is always
  // aborted and the rows removed below come back. The argument is evaluated first, so
  // ChangeFailure runs before the abort.
  auto fail = [&](int rc) {
    tmAbort(t);
    return rc;
  };
  TableHandle* hs = nullptr;
  TableHandle* ha = nullptr;
  if (tbOpen(t, kAsVolStatus, &hs) != 0) {
    Message(out, 101, __FILE__, __LINE__, 0, kAsVolStatus);
    return fail(AS_INTERNAL);
  }
  if (tbOpen(t, kAsVolAssign, &ha) != 0) {
    Message(out, 101, __FILE__, __LINE__, 0, kAsVolAssign);
    return fail(AS_INTERNAL);
  }
  as::StatusRow s;
  // The status row goes back through s.Insert below instead of being updated in place, and the
  // assignment row is likewise deleted and inserted. The steps must therefore stay in one
  // transaction, or a failure between them could leave the volume without its rows.
  int rc = s.Read(hs, volId, true);
  if (rc != 0) return fail(as::ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus));
  int32_t poolId = 0;
  rc = AsStoreGetVolPoolId(volId, &poolId);
  if (rc != 0) {
    OUT_DIAG("Error %d getting poolId for volume %s(%d).~", rc, volName, volId);
    return fail(AS_INTERNAL);
  }
  // Called while s still holds the old values; InsertAssignment gets it after the changes.
  rc = as::DeleteAssignment(ha, s);
  if (rc != 0) return fail(as::ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolAssign));
  int32_t reuseDelay = 0;
  char className[AS_CLASS_NAME_SIZE] = "";
  {
    // The pool descriptor is shared, so its values are copied under the mutex. After the release
    // the pointer is only compared with null, never followed.
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    ssPoolDesc* pool = AsStoreFindPool(poolId);
    if (pool != nullptr) {
      reuseDelay = pool->reuseDelay;
      std::snprintf(className, sizeof className, "%s", pool->className);
    }
    pkReleaseMutex(m);
    if (pool == nullptr) {
      OUT_DIAG("Error locating pool %d.~", poolId);
      return fail(AS_INTERNAL);
    }
  }
  const bool wasFull = s.Int(ST_FULLSTATE) == 1;
  s.row.Set(ST_BYTESWRITTEN, as::Put64(0));
  s.row.Set(ST_PHYSOCC, as::Put64(0));
  s.row.Set(ST_LOGOCC, as::Put64(0));
  s.row.SetInt(ST_NEXTSEQ, 1);
  s.row.SetInt(ST_SIDESEQ, -1);
  s.row.SetNull(ST_APPENDPOS);
  // A full volume whose class test gives 0 keeps its full state and only draws message 1344.
  // Otherwise a reuse delay of, say, 5 sets state -1 with today's date, and a delay of 0 sets
  // state 0 at once.
  if (wasFull && as::Device().testDevClassReclaim(className) == 0) {
    outMsgf(1344, volName);
  } else if (reuseDelay > 0) {
    s.row.SetShort(ST_FULLSTATE, -1);
    unsigned char today[6];
    as::Today(today);
    // The date is six raw bytes without a terminator, so the length is passed explicitly; a zero
    // byte inside must not cut it short.
    s.row.SetText(ST_PENDINGDATE, std::string(reinterpret_cast<char*>(today), sizeof today));
  } else {
    s.row.SetShort(ST_FULLSTATE, 0);
  }
  rc = s.Insert(hs);
  if (rc != 0) return fail(as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus));
  rc = as::InsertAssignment(ha, s);
  if (rc != 0) return fail(as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolAssign));
  if (tmEnd(t) != 0) {
    OUT_DIAG("Failure ending transaction for volume %s(%d).~", volName, volId);
    return AS_INTERNAL;
  }
  return 0;
}

}  // namespace

// Works under locks taken in the caller's transaction, which it neither commits nor aborts; the
// caller must keep that open until this returns and then end it. The deletes and the status reset
// run in transactions of their own, so an abort by the caller does not undo them.
int AsRepairOrphanSegments(OutputStream* output, tmTxnDesc* transaction, const char* volName, int32_t volId) {
  if (transaction == nullptr || volName == nullptr) return AS_INTERNAL;
  if (AsLockVolRoot(transaction, AS_IX) != 0 || AsLockVolId(transaction, volId, AS_X) != 0) {
    TRACE(TR_ASVOL, "Failure acquiring necessary locks for volume %s.\n", volName);
    return AS_LOCK_REFUSED;
  }
  std::vector<SegKey> keys;
  int rc = ScanSegments(output, transaction, volId, &keys);
  if (rc != 0) return rc;
  // Every key is checked before any is deleted, so a single segment still referenced refuses the
  // whole repair with the volume unchanged.
  for (const SegKey& k : keys) {
    int exists = 0;
    rc = AsRoadExistsSegment(transaction, "REPAIR VOLSEGMENT", SS_STRATEGY_SEQ, volId, k.start, k.offset, &exists,
                         nullptr);
    // exists starts at 0, so a failed lookup has to stop here; otherwise it would read as "no
    // reference" and the row would be deleted.
    if (rc != 0) {
      TRACE(TR_ASVOL, "Failure %d determining if segment exists for volume %s(start %d, offset %d).\n", rc, volName,
            k.start, k.offset);
      return AS_INTERNAL;
    }
    if (exists != 0) {
      if (output != nullptr) outTextMsgf(output, 199, volName);
      else outMsgf(199, volName);
      return kNotPossible;
    }
  }
  int remote = 0;
  if (AsFindVolRemote(transaction, volId, &remote) != 0) {
    OUT_DIAG("Error determining remote access for volume %s.~", volName);
    return AS_INTERNAL;
  }
  if (remote != 0) {
    OUT_DIAG("Volume %s being accessed remotely - ending repair attempt.~", volName);
    return kNotPossible;
  }
  // The rows are read again: nothing can have added one under the locks.
  keys.clear();
  rc = ScanSegments(output, transaction, volId, &keys);
  if (rc != 0) return rc;
  int deleted = 0;
  rc = DeleteSegments(output, volId, keys, &deleted);
  if (rc != 0) return rc;
  // If this fails, the segment deletes stay committed. A repeated repair then finds no keys,
  // passes the checks and comes straight back to this step.
  rc = ResetStatus(output, volName, volId);
  if (rc != 0) return rc;
  TRACE(TR_ASVOL, "Repair of orphan segments for volume %s removed %d orphan entries.\n", volName, deleted);
  return 0;
}
