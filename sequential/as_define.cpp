// Definition and deletion of sequential volumes: the status and assignment
// rows of a new volume, the two-phase deletion with its pending-deletion
// descriptor, the pool counts and the device layer's return of a scratch
// volume at commit. See sequential/README.md ("Definition and deletion").
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

constexpr int kRowBuffer = 8192;

using as::MapHistory;
using as::PushDeleted;

// Lowers one count of the pool unless it is already 0.
void Lower(ssPoolDesc* p, int32_t* count, uint32_t action, const char* what) {
  // The caller holds the storage-services mutex, because the test here and the change below must
  // see the same value. The pointer serves only this test; the change itself goes by action, so
  // count and action must name the same count of the pool. A count already at 0 is reported and
  // left alone.
  if (*count <= 0) {
    OUT_DIAG("%s went negative for pool %d.~", what, p->poolId);
    return;
  }
  if (as::ChangePoolCount(p, action) != 0) OUT_DIAG("Error updating storage pool %d info.~", p->poolId);
}

}  // namespace

// The root's intention lock is asked for before the exclusive lock on the volume. The last
// argument is not used, and the volume goes in with scratch 0.
int AsDefineVol(tmTxnDesc* transaction, int32_t volId, int32_t poolId, const char* volName, int32_t access,
                const char* location, const char*) {
  if (AsLockVolRoot(transaction, AS_IX) != 0 || AsLockVolId(transaction, volId, AS_X) != 0) return AS_LOCK_REFUSED;
  return AsInsertVolId(transaction, volId, volName, poolId, access, location, 0);
}

// Writes the status row, the assignment row and the history entry in the caller's transaction. It
// takes no volume locks itself; AsDefineVol holds them before calling. After any failure the rows
// already inserted stay in the transaction, so the caller must abort it.
int AsInsertVolId(tmTxnDesc* transaction, int32_t volId, const char* volName, int32_t poolId, int32_t access,
                  const char* location, int scratch) {
  char className[AS_CLASS_NAME_SIZE] = "";
  int32_t classId = 0;
  MutexHandle* m = as::Mutex();
  if (m == nullptr || volName == nullptr) return AS_INTERNAL;
  pkAcquireMutex(m);
  // The class name and id are copied into locals while the mutex is held, so nothing of the pool
  // descriptor is used after the release.
  bool found = as::PoolClassName(poolId, className, &classId, nullptr);
  pkReleaseMutex(m);
  if (!found) {
    OUT_DIAG("Error locating pool id %d.~", poolId);
    return AS_INTERNAL;
  }
  TableHandle* st = nullptr;
  TableHandle* assign = nullptr;
  if (as::Open(transaction, kAsVolStatus, &st) != 0 || as::Open(transaction, kAsVolAssign, &assign) != 0)
    return AS_INTERNAL;
  as::StatusRow s;
  // Starting from all nulls means that a column not set below, such as the append position, the
  // dates or an empty location, is stored as null and not as a leftover value.
  for (int c = 0; c < ST_COLUMNS; ++c) s.row.SetNull(c);
  s.row.SetInt(ST_VOLID, volId);
  s.row.SetText(ST_VOLNAME, volName);
  s.row.SetInt(ST_POOLID, poolId);
  s.row.SetInt(ST_CLASSID, classId);
  // With both occupancy counts and the full state at 0, a later DeleteVolId of a never written
  // volume skips the segment scan altogether.
  for (int c : {ST_BYTESWRITTEN, ST_PHYSOCC, ST_ESTCAP, ST_LOGOCC}) s.row.Set(c, as::Put64(0));
  for (int c : {ST_FULLSTATE, ST_ERRORSTATE, ST_TWOSIDED, ST_MOVESTATE}) s.row.SetShort(c, 0);
  s.row.SetShort(ST_ACCESS, access);
  s.row.SetInt(ST_NEXTSEQ, 1);
  s.row.SetInt(ST_SIDESEQ, -1);
  for (int c : {ST_WRITEPASS, ST_TIMESMOUNTED, ST_WRITEERRORS, ST_READERRORS}) s.row.SetInt(c, 0);
  s.row.SetShort(ST_SCRATCH, scratch != 0 ? 1 : 0);
  if (location != nullptr && location[0] != '\0') s.row.SetText(ST_LOCATION, location);
  int rc = s.Insert(st);
  if (rc != 0) return as::RecordFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);
  rc = as::InsertAssignment(assign, s);
  if (rc != 0) return as::RecordFailure(__FILE__, __LINE__, 102, rc, kAsVolAssign);
  PackedDate today{};
  LocalDate(&today);
  rc = MapHistory(AsRoadAddNewStgVol(transaction, volName, className, today), "icAddNewStgVol");
  if (rc != 0) return rc;
  AsRoadRefreshHistoryFiles();
  return 0;
}

// Raises the defined count (action 0) and the empty count (action 1) once the outcome of the
// transaction is known; an aborted definition changes nothing. If the first change fails, the
// second is not tried.
void AsEndDefineVol(const char*, int32_t, int32_t poolId, const char*, int aborted) {
  if (aborted != 0) return;
  MutexHandle* m = as::Mutex();
  if (m == nullptr) return;
  pkAcquireMutex(m);
  ssPoolDesc* p = AsStoreFindPool(poolId);
  if (p == nullptr || p->asExt == nullptr) {
    pkReleaseMutex(m);
    OUT_DIAG("Error locating descriptor for pool id %d.~", poolId);
    return;
  }
  if (as::ChangePoolCount(p, 0) != 0 || as::ChangePoolCount(p, 1) != 0)
    OUT_DIAG("Error updating storage pool %d info.~", poolId);
  pkReleaseMutex(m);
  as::NotifyPool(poolId, 0);
}

// First phase of a deletion: the rows go in the caller's transaction, while pool counts and the
// device are left to AsEndDeleteVol, which finds the descriptor by volume id on the
// pending-deletion list.
int AsDeleteVol(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId) {
  TRACE(TR_ASVOL, "Deleting volume %s(%d) pool id %d.\n", volName, volId, poolId);
  char className[AS_CLASS_NAME_SIZE] = "";
  if (as::Mutex() == nullptr) return AS_INTERNAL;
  if (!as::PoolClassNameLocked(poolId, className)) {
    OUT_DIAG("Error locating pool id %d.~", poolId);
    return AS_INTERNAL;
  }
  if (AsLockVolRoot(transaction, AS_IX) != 0 || AsLockVolId(transaction, volId, AS_X) != 0) return AS_LOCK_REFUSED;
  asDelVol* d = nullptr;
  int rc = DeleteVolId(transaction, volId, &d);
  // AS_VOL_DELETED means the status row was already gone. It counts as success here: the history
  // entry is still written, but d stays null and nothing is queued for the second phase.
  if (rc != 0 && rc != AS_VOL_DELETED) return rc;
  PackedDate today{};
  LocalDate(&today);
  rc = MapHistory(AsRoadAddDeletedStgVol(transaction, volName, className, today), "icAddDeletedStgVol");
  if (rc != 0) {
    // The descriptor is not on the list yet, so it still belongs to this function.
    if (d != nullptr) PK_FREE(d);
    return rc;
  }
  AsRoadRefreshHistoryFiles();
  // Queued last, so no failing path leaves a descriptor on the list. From here the list owns it
  // until AsEndDeleteVol takes it off and frees it.
  if (d != nullptr) PushDeleted(d);
  return 0;
}

// On success the caller owns *descriptor; on every failure it is null and the memory is freed
// through fail. Refusals can come after rows were removed, so any failure other than
// AS_VOL_DELETED requires the caller to abort the transaction.
int DeleteVolId(tmTxnDesc* transaction, int32_t volId, asDelVol** descriptor) {
  *descriptor = nullptr;
  auto* d = static_cast<asDelVol*>(PK_ALLOC(sizeof(asDelVol)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asDelVol", static_cast<int>(sizeof(asDelVol)));
    return AS_NO_MEMORY;
  }
  std::memset(d, 0, sizeof *d);
  d->volId = volId;
  d->classId = -1;
  auto fail = [&](int rc) {
    PK_FREE(d);
    return rc;
  };
  TableHandle* st = nullptr;
  TableHandle* assign = nullptr;
  if (as::Open(transaction, kAsVolStatus, &st) != 0 || as::Open(transaction, kAsVolAssign, &assign) != 0)
    return fail(AS_INTERNAL);
  as::StatusRow s;
  // This fetch also deletes the row, so everything needed later has to come from the copy in s.
  int rc = s.Read(st, volId, true);
  if (rc == TB_NOT_FOUND) return fail(AS_VOL_DELETED);
  if (rc != 0) return fail(as::RecordFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus));
  const uint64_t written = s.U64(ST_BYTESWRITTEN), phys = s.U64(ST_PHYSOCC);
  const int32_t poolId = s.Int(ST_POOLID);
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  bool found = as::PoolClassName(poolId, nullptr, nullptr, d->poolName);
  pkReleaseMutex(m);
  if (!found) {
    OUT_DIAG("Error locating pool %d.~", poolId);
    return fail(AS_INTERNAL);
  }
  // A volume is looked at for segments when either count is not 0, so that
  // inconsistent counts never let a volume go with its segments.
  if (written != 0 || phys != 0 || s.Int(ST_FULLSTATE) == 1) {
    HiLo64 occ{};
    // A failed check is answered as if the volume held data, so unknown occupancy refuses the
    // deletion.
    if (CheckVolOcc(transaction, volId, poolId, &occ, d) != 0) {
      OUT_DIAG("DeleteVolId: Failure checking volume occupancy for %d.~", volId);
      return fail(AS_VOL_HAS_DATA);
    }
    // The decision rests on the segment rows, not on the status counts: a row claiming 500 bytes
    // written with no segments gives 0 here and the deletion goes on.
    if (occ.lo != 0 || occ.hi != 0) {
      pkAcquireMutex(m);
      ssLeasedVol* lease = AsStoreFindLeasedVol(volId);
      // The mode is copied under the mutex; after the release the lease pointer is only compared
      // with null.
      int leaseType = lease != nullptr ? lease->mode : 0;
      pkReleaseMutex(m);
      if (lease == nullptr) {
        OUT_DIAG("Volume %d still has segments.~", volId);
        return fail(AS_INTERNAL);
      }
      // Only a leased volume of mode 2 may lose its segments with the deletion. Any other lease
      // mode refuses, and a volume without a lease was already turned away as an internal error.
      if (leaseType != 2) return fail(AS_VOL_HAS_DATA);
      rc = DeleteVolSegs(transaction, volId);
      if (rc != 0) {
        OUT_DIAG("DeleteVolId: Failure %d deleting orphaned segments for volume %d.~", rc, volId);
        return fail(AS_VOL_HAS_DATA);
      }
      // A volume that still held data (a deletion that discards it) was
      // never counted empty: its deletion leaves the empty count alone.
      d->emptyRaised = 1;
    }
  }
  // The second phase runs when the row no longer exists, so the name, class, scratch mark and pool
  // it needs are copied into the descriptor now.
  std::snprintf(d->volName, sizeof d->volName, "%s", s.row.Text(ST_VOLNAME).c_str());
  d->classId = s.Int(ST_CLASSID);
  d->scratch = s.Int(ST_SCRATCH) != 0 ? 1 : 0;
  d->poolId = poolId;
  if (!s.row.Null(ST_VOLATTR) && s.row.Length(ST_VOLATTR) > 0) {
    std::string attr = s.row.Text(ST_VOLATTR);
    // Attributes longer than the descriptor's array are cut to its size.
    size_t n = attr.size() < sizeof d->attribs ? attr.size() : sizeof d->attribs;
    std::memcpy(d->attribs, attr.data(), n);
    d->attribLen = static_cast<int32_t>(n);
  }
  if (d->scratch != 0 && s.Int(ST_ACCESS) == VOL_OFFSITE) {
    outMsgf(1423, d->volName);
    return fail(AS_VOL_OFFSITE);
  }
  if (d->scratch != 0 && s.Int(ST_MOVESTATE) == 9) {
    outMsgf(1425, d->volName);
    return fail(AS_DELETE_REFUSED);
  }
  rc = as::DeleteAssignment(assign, s);
  // A missing assignment row does not stop the deletion; any other failure does.
  if (rc != 0 && rc != TB_NOT_FOUND) return fail(as::RecordFailure(__FILE__, __LINE__, 104, rc, kAsVolAssign));
  if (poolId > 0) {
    rc = AsRoadResetBackupOptimization(transaction, volId, 0);
    // A full log keeps a code of its own, so the caller can tell it from other failures.
    if (rc == AS_BITFILE_LOG_FULL) return fail(AS_NO_LOG_SPACE);
    if (rc != 0) return fail(AS_INTERNAL);
  }
  *descriptor = d;
  return 0;
}

// Sums the sizes of the volume's segment rows. The occupancy starts at 1, so a caller that meets
// an early failure never reads the volume as empty. The descriptor may be null when only the sum
// is wanted. Takes the mutex for the class lookup, so the caller must not hold it.
int CheckVolOcc(tmTxnDesc* transaction, int32_t volId, int32_t poolId, HiLo64* occupancy, asDelVol* descriptor) {
  *occupancy = HiLo64{1, 0};
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsSegments, &h) != 0) return AS_INTERNAL;
  ColumnVector bound[1] = {tbInt32Column(volId)};
  ColumnVector top[1] = {tbInt32Column(volId)};
  if (tbSearchBounds(h, bound, 1, 0, top, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsSegments);
    return AS_NO_MEMORY;
  }
  uint64_t sum = 0;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[SEG_COLUMNS]{};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc != 0) break;
    // The 64-bit sum is split low half first: 4294967301 gives lo 5 and hi 1.
    sum += as::Get64(row[4]);
  }
  *occupancy = HiLo64{static_cast<uint32_t>(sum), static_cast<uint32_t>(sum >> 32)};
  // Only an empty volume needs its device class, which decides whether AsEndDeleteVol leaves the
  // empty count alone.
  if (sum != 0) return 0;
  char className[AS_CLASS_NAME_SIZE] = "";
  if (!as::PoolClassNameLocked(poolId, className)) {
    OUT_DIAG("Error locating descriptor for pool id %d.~", poolId);
    return AS_INTERNAL;
  }
  // The empty volume is counted with the deletion's end, at commit only.
  if (as::Device().testDevClassReclaim(className) != 0 && descriptor != nullptr) descriptor->emptyRaised = 1;
  return 0;
}

// Works in two passes: the keys are all read first and the rows deleted afterwards, so the deletes
// cannot disturb the scan running on the same handle. A failure partway leaves earlier deletes in
// the transaction for the caller to abort.
int DeleteVolSegs(tmTxnDesc* transaction, int32_t volId) {
  TRACE(TR_ASVOL, "Deleting orphaned segments for volume %d.\n", volId);
  TableHandle* h = nullptr;
  int rc = tbOpen(transaction, kAsSegments, &h);
  if (rc != 0) {
    TRACE(TR_ASVOL, "Error opening AS.Segments table.\n");
    outMsgf(101, __FILE__, __LINE__, rc, kAsSegments);
    return AS_INTERNAL;
  }
  ColumnVector bound[1] = {tbInt32Column(volId)};
  ColumnVector top[1] = {tbInt32Column(volId)};
  if (tbSearchBounds(h, bound, 1, 0, top, 1, 0) != 0) {
    TRACE(TR_ASVOL, "Error setting search bounds in AS.Segments table.\n");
    outMsgf(105, __FILE__, __LINE__, kAsSegments);
    return AS_NO_MEMORY;
  }
  std::vector<std::pair<int32_t, int32_t>> keys;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[SEG_COLUMNS]{};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    // Only TB_NOT_FOUND ends the scan normally; deleting from a partial key list would leave
    // segments behind.
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      TRACE(TR_ASVOL, "Error %d fetching volid %d segments.\n", rc, volId);
      outMsgf(106, __FILE__, __LINE__, rc, kAsSegments);
      return AS_INTERNAL;
    }
    keys.push_back({tbIntColumn(row[1], 0), tbIntColumn(row[2], 0)});
  }
  // DeleteVolId calls this only after finding a nonzero occupancy, so finding no rows is a
  // contradiction and not a success.
  if (keys.empty()) {
    TRACE(TR_ASVOL, "Orphaned segment for volid %d missing.\n", volId);
    return AS_INTERNAL;
  }
  for (auto [start, offset] : keys) {
    ColumnVector key[SEG_COLUMNS]{};
    // Volume id, start and offset together identify one segment row; the remaining columns stay
    // unset.
    key[0] = tbInt32Column(volId);
    key[1] = tbInt32Column(start);
    key[2] = tbInt32Column(offset);
    rc = tbDelete(h, key, buffer, sizeof buffer);
    if (rc != 0) {
      TRACE(TR_ASVOL, "Error %d deleting volid %d segments.\n", rc, volId);
      outMsgf(104, __FILE__, __LINE__, rc, kAsSegments);
      return AS_INTERNAL;
    }
  }
  TRACE(TR_ASVOL, "Deleted %d orphaned segments for volume %d.\n", static_cast<int>(keys.size()), volId);
  return 0;
}

// Second phase, run once the transaction has ended. Without a pending descriptor for the volume it
// does nothing.
void AsEndDeleteVol(int32_t volId, int aborted) {
  MutexHandle* m = as::Mutex();
  if (m == nullptr || AsAnchor() == nullptr) return;
  pkAcquireMutex(m);
  // Once unlinked, the descriptor belongs to this call alone. It can be used after the mutex is
  // released, and each path below must free it.
  asDelVol* d = as::TakeDeleted(volId);
  if (d == nullptr) {
    pkReleaseMutex(m);
    return;
  }
  // Counts and device were not touched in the first phase, so an abort only has to drop the
  // descriptor.
  if (aborted != 0) {
    pkReleaseMutex(m);
    PK_FREE(d);
    return;
  }
  ssPoolDesc* p = AsStoreFindPool(d->poolId);
  if (p == nullptr || p->asExt == nullptr) {
    pkReleaseMutex(m);
    OUT_DIAG("Error locating descriptor for pool id %d.~", d->poolId);
    PK_FREE(d);
    return;
  }
  asPoolDesc* e = p->asExt;
  // For a scratch volume in a pool with 5 defined, 2 empty and 1 scratch, the counts become 4, 1
  // and 0; with emptyRaised set they become 4, 2 and 0.
  Lower(p, &e->definedVols, 4, "NumDefVols");
  // An emptied volume found empty only by the occupancy check was never
  // counted empty: its net change of the empty count is none.
  if (d->emptyRaised == 0) Lower(p, &e->emptyVols, 5, "NumEmptyVols");
  if (d->scratch != 0) Lower(p, &e->scratchVols, 6, "NumScratchVols");
  pkReleaseMutex(m);
  // Reached only after a commit, so an aborted deletion never gives the volume back to the device
  // layer. The mutex is already released for this call and for the notification.
  as::Device().deleteVolume(d->classId, d->volName, static_cast<int32_t>(std::strlen(d->volName)), d->scratch);
  if (d->scratch != 0) outMsgf(1341, d->volName, d->poolName);
  as::NotifyPool(d->poolId, 0);
  PK_FREE(d);
}
