// Volume services for other components: access tests, the device layer's
// attribute bytes, advance notice of the volumes a process will mount,
// forced UNAVAILABLE and READONLY after media errors, the mount state,
// logical occupancy up and down, and the release of PENDING volumes whose
// reuse delay has passed. See sequential/README.md ("Volume services").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"
#include "table/tb_reused.h"

namespace {

constexpr int kRowBuffer = 8192;

// Share locks, the status row, the locks released again.
int ReadShared(tmTxnDesc* t, int32_t volId, as::StatusRow* s, bool* found) {
  *found = false;
  // The key bytes and release requests live in this frame because they are filled on locking and
  // used again at the end, either behind the fetch or by the explicit unlock.
  unsigned char keys[2][4];
  TmLockAsk releases[2];
  TableHandle* h = nullptr;
  int rc = as::LockVolSharedAndOpen(t, volId, kAsVolStatus, &h, keys, releases);
  // Returns without releasing anything, unlike other failures, which go on to the unlock below.
  if (rc == AS_LOCK_REFUSED) return rc;
  if (rc == 0) {
    // The row is the last request under the locks, whatever its answer:
    // their releases go right behind it.
    tbUnlockBehindNextFetch(t, releases, 2);
    int frc = s->Read(h, volId, false);
    tbRelease(t, h);
    if (frc == 0) *found = true;
    else if (frc != TB_NOT_FOUND) rc = as::RecordFailure(__FILE__, __LINE__, 106, frc, kAsVolStatus);
  }
  // If the releases did not travel with the fetch, they are sent here, so the locks do not stay
  // until the caller's transaction ends. A missing row is reported as 0 with found still false.
  if (tbUnlocksRode() == 0) tmUnlockInOrder(t, releases, 2);
  return rc;
}

std::string Amount(uint64_t v) { return std::to_string(v); }

// The day of a date, for the comparisons of the reuse delay.
int DayCompare(PackedDate a, PackedDate b) {
  // Both dates are passed by value, so clearing the time of day does not touch the caller's
  // copies.
  a.hour = a.min = a.sec = 0;
  b.hour = b.min = b.sec = 0;
  return CmpDate(a, b);
}

// Tells whether the reuse delay is over, counted in calendar days. Pending since the 10th at 18:00
// with a delay of 5, a volume passes on the 15th from midnight on, although five full days have
// not gone by; a delay of 0 passes on the same day. A missing or short date gives false, with
// hasDate telling it from a delay still running.
bool PendingPassed(const as::StatusRow& s, int32_t reuseDelayDays, bool* hasDate) {
  *hasDate = !s.row.Null(ST_PENDINGDATE) && s.row.Length(ST_PENDINGDATE) >= PACKED_DATE_LENGTH;
  if (!*hasDate) return false;
  std::string bytes = s.row.Text(ST_PENDINGDATE);
  PackedDate pending = DateFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()));
  PackedDate today{};
  LocalDate(&today);
  return DayCompare(IncrDate(pending, reuseDelayDays), today) <= 0;
}

// The scan transaction only finds candidates; each volume is then changed in a transaction of its
// own, so earlier releases stay committed if a later one fails. Volumes that turn out to be
// ineligible are skipped, while a refused lock or a table failure ends the pool's check.
int CheckPendingInPool(tmTxnDesc* scan, int32_t poolId, int32_t reuseDelayDays) {
  TRACE(TR_ASVOL, "Checking pending volumes in pool %d.\n", poolId);
  TableHandle* ha = nullptr;
  if (as::Open(scan, kAsVolAssign, &ha) != 0) return AS_INTERNAL;
  // Low and high bounds are equal, which selects just the assignment rows of this pool with full
  // state -1, the pending ones.
  ColumnVector low[2] = {tbInt32Column(poolId), tbInt16Column(-1)};
  ColumnVector high[2] = {tbInt32Column(poolId), tbInt16Column(-1)};
  if (tbSearchBounds(ha, low, 2, 0, high, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolAssign);
    return AS_INTERNAL;
  }
  // Ids are collected first because the loop below removes rows from the very range being scanned.
  std::vector<int32_t> ids;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[ASSIGN_COLUMNS]{};
    int rc = tbFetchNext(ha, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAsVolAssign);
      return AS_INTERNAL;
    }
    ids.push_back(tbIntColumn(row[4], 0));
  }
  int emptied = 0, scheduled = 0;
  for (int32_t volId : ids) {
    TableHandle* hs = nullptr;
    if (as::Open(scan, kAsVolStatus, &hs) != 0) return AS_INTERNAL;
    as::StatusRow look;
    bool hasDate = false;
    // A first look without volume locks, to spare volumes whose delay is still running an
    // exclusive lock and a transaction. Nothing is decided for good here; the row is read and
    // tested again under the lock.
    if (look.Read(hs, volId, false) != 0 || !PendingPassed(look, reuseDelayDays, &hasDate)) continue;
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning transaction.~");
      return AS_INTERNAL;
    }
    TableHandle* ts = nullptr;
    TableHandle* ta = nullptr;
    if (as::Open(t, kAsVolStatus, &ts) != 0 || as::Open(t, kAsVolAssign, &ta) != 0) {
      tmAbort(t);
      return AS_INTERNAL;
    }
    if (AsLockVolRoot(t, AS_IX) != 0 || AsLockVolId(t, volId, AS_X) != 0) {
      tmAbort(t);
      OUT_DIAG("Lock request failed for volume %d.~", volId);
      return AS_LOCK_REFUSED;
    }
    as::StatusRow s;
    int rc = s.Read(ts, volId, true);
    if (rc == TB_NOT_FOUND) {
      tmAbort(t);
      continue;
    }
    if (rc != 0) {
      tmAbort(t);
      return as::ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus);
    }
    std::string name = s.row.Text(ST_VOLNAME);
    // Between the first look and the lock the volume may have left the pending state, so the state
    // and then the date are checked afresh.
    bool skip = s.Int(ST_FULLSTATE) != -1;
    if (!skip) {
      bool passed = PendingPassed(s, reuseDelayDays, &hasDate);
      if (!hasDate) OUT_DIAG("Pending volume %s(%d) has invalid date.~", name.c_str(), volId);
      skip = !passed;
    }
    if (!skip) {
      MutexHandle* m = as::Mutex();
      pkAcquireMutex(m);
      // A volume in use is left pending for a later check. The remote question is asked only if
      // the volume is not held here, and after the mutex has been released.
      bool here = AsFindVol(volId) != nullptr;
      pkReleaseMutex(m);
      int remote = 0;
      if (!here) {
        rc = AsFindVolRemote(t, volId, &remote);
        if (rc != 0) {
          tmAbort(t);
          return rc;
        }
      }
      skip = here || remote != 0;
    }
    if (skip) {
      tmAbort(t);
      continue;
    }
    // Must happen while the row still has state -1, since the full state is part of the assignment
    // key. InsertAssignment below then files the volume under state 0; changing the row first
    // would leave the delete looking for the wrong key.
    rc = as::DeleteAssignment(ta, s);
    if (rc != 0) {
      tmAbort(t);
      return as::ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolAssign);
    }
    // Both are noted before the row is edited, because they also decide what happens after the
    // commit.
    const bool empty = s.U64(ST_PHYSOCC) == 0;
    const bool scratch = s.Int(ST_SCRATCH) != 0;
    s.row.SetShort(ST_FULLSTATE, 0);
    s.row.SetNull(ST_PENDINGDATE);
    // An empty scratch volume is about to be scheduled for deletion; read-only access rules out
    // output to it in the meantime. An offsite volume keeps its access, so the record of where it
    // is does not get lost.
    if (scratch && empty && s.Int(ST_ACCESS) != VOL_OFFSITE) s.row.SetShort(ST_ACCESS, VOL_READONLY);
    // With nothing left on it, the volume starts over: no bytes written, next sequence 1, no
    // append position. One that still holds data keeps all these values and goes back to filling
    // where it stopped.
    if (empty) {
      s.row.Set(ST_BYTESWRITTEN, as::Put64(0));
      s.row.SetInt(ST_NEXTSEQ, 1);
      s.row.SetInt(ST_SIDESEQ, -1);
      s.row.SetNull(ST_APPENDPOS);
    }
    rc = s.Insert(ts);
    if (rc == 0) rc = as::InsertAssignment(ta, s);
    if (rc != 0) {
      tmAbort(t);
      return as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);
    }
    rc = as::EndOwnTxn(__FILE__, __LINE__, t);
    if (rc != 0) return rc;
    if (empty) {
      ++emptied;
      if (scratch) {
        // Scheduled only once the commit has succeeded, so that no deletion is queued for a volume
        // whose release was rolled back.
        AsScheduleDeleteScratch(name.c_str());
        ++scheduled;
      }
    } else {
      TRACE(TR_ASVOL, "Volume %s set to filling, was not empty but was pending.\n", name.c_str());
      MutexHandle* m = as::Mutex();
      pkAcquireMutex(m);
      ssPoolDesc* pool = AsStoreFindPool(poolId);
      if (pool == nullptr || pool->asExt == nullptr) OUT_DIAG("Error locating desriptor for pool %d.~", poolId);
      else if (pool->asExt->emptyVols > 0) as::ChangePoolCount(pool, 5);
      pkReleaseMutex(m);
    }
  }
  TRACE(TR_ASVOL,
        "After checking pending volumes in pool %d, changed %d volumes to empty status and scheduled %d scratch "
        "volumes for deletion.\n",
        poolId, emptied, scheduled);
  return 0;
}

}  // namespace

// Gives 0 if the volume can at least be read. A volume without a row gets the same answer as an
// unavailable one, and so does any access value not listed.
int asTestVolAccessible(tmTxnDesc* transaction, int32_t volId) {
  as::StatusRow s;
  bool found = false;
  int rc = ReadShared(transaction, volId, &s, &found);
  if (rc != 0) return rc;
  if (!found) return AS_VOL_UNAVAILABLE;
  switch (s.Int(ST_ACCESS)) {
    case VOL_READWRITE:
    case VOL_READONLY: return 0;
    case VOL_OFFSITE: return AS_VOL_OFFSITE;
    case VOL_DESTROYED: return AS_VOL_DESTROYED;
    default: return AS_VOL_UNAVAILABLE;
  }
}

// The caller's buffer must have room for AS_VOLATTR_SIZE bytes, as length is only an output and no
// capacity is passed in. It is set to 0 at the start, so a failed call reports no bytes, and it
// also stays 0 when buffer is null.
int asGetVolAttribs(int32_t volId, unsigned char* buffer, int* length, HiLo64* bytesWritten) {
  if (length != nullptr) *length = 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return AS_INTERNAL;
  }
  as::StatusRow s;
  bool found = false;
  int rc = ReadShared(t, volId, &s, &found);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  // The transaction ends before the results are copied, because everything below comes from the
  // row held in memory.
  if (tmEnd(t) != 0) return AS_INTERNAL;
  if (!found) return AS_VOL_UNAVAILABLE;
  const uint64_t written = s.U64(ST_BYTESWRITTEN);
  if (bytesWritten != nullptr)
    *bytesWritten = HiLo64{static_cast<uint32_t>(written), static_cast<uint32_t>(written >> 32)};
  int n = s.row.Length(ST_VOLATTR);
  if (n > AS_VOLATTR_SIZE) n = AS_VOLATTR_SIZE;
  if (buffer != nullptr && n > 0) std::memcpy(buffer, s.row.Text(ST_VOLATTR).data(), static_cast<size_t>(n));
  if (length != nullptr) *length = buffer != nullptr ? n : 0;
  return 0;
}

// Only gives notice, so it has no result: a refused lock or a failed open ends it quietly, and
// volumes whose row cannot be read are skipped.
void asExpectedUse(tmTxnDesc* transaction, const int32_t* volIds, int count) {
  if (volIds == nullptr || count <= 0) return;
  // A full share lock on the root instead of the intent lock used elsewhere; it covers all volumes
  // at once, so the loop needs no lock for each.
  if (AsLockVolRoot(transaction, AS_S) != 0) return;
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolStatus, &h) == 0) {
    for (int i = 0; i < count; ++i) {
      as::StatusRow s;
      if (s.Read(h, volIds[i], false) != 0) continue;
      // Read/write use is expected only of a volume that is filling, free of errors and
      // read/write. A full volume is announced as read-only even if its access is read/write.
      const bool rw = s.Int(ST_FULLSTATE) == 0 && s.Int(ST_ERRORSTATE) == 0 && s.Int(ST_ACCESS) == VOL_READWRITE;
      std::string name = s.row.Text(ST_VOLNAME);
      const int32_t classId = s.Int(ST_CLASSID);
      TRACE(TR_ASVOL, "Expected use of volume %s(%d), class %d, mode %s\n", name.c_str(), volIds[i], classId,
            rw ? "R/W" : "R/O");
      const char* names[1] = {name.c_str()};
      // One call for each volume, since class and mode can differ from one to the next.
      pvrExpectedUse(classId, rw ? 1 : 0, 1, names);
    }
  }
  AsUnlockVolRoot(transaction);
}

namespace {

// Sets a volume's access under its exclusive lock in the caller's own
// transaction and ends that: 0 with *changed, else the refusal (the
// transaction aborted). A volume gone or deleted meanwhile is no failure: 0
// with nothing changed.
int SetAccessAndEnd(tmTxnDesc* t, int32_t volId, int32_t access, bool* changed) {
  *changed = false;
  // From here on this function owns the transaction and ends it on every path, so callers must not
  // touch it after the call.
  if (AsLockVolRoot(t, AS_IX) != 0 || AsLockVolId(t, volId, AS_X) != 0) {
    tmAbort(t);
    return AS_LOCK_REFUSED;
  }
  // The error flag of -1 leaves the error state and the write error count untouched; only the
  // access changes.
  int rc = AsSetVolAccess(t, volId, access, nullptr, -1, nullptr, -999);
  if (rc == AS_VOL_NOT_FOUND || rc == AS_VOL_DELETED) {
    tmAbort(t);
    return 0;
  }
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  rc = as::EndOwnTxn(__FILE__, __LINE__, t);
  if (rc != 0) return rc;
  *changed = true;
  return 0;
}

}  // namespace

// Forces the access without first asking whether the volume is in use, unlike AsUpdateVolAccess.
// Current users are dealt with afterwards by AsEndUpdateVolAccess, which marks the holder and ends
// waiting requests.
int asMakeVolUnavailable(int32_t volId) {
  if (AsAnchor() == nullptr) return AS_INTERNAL;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return AS_INTERNAL;
  char name[AS_VOL_NAME_SIZE] = "";
  // The name serves only the message, so failing to get it does not stop the change. It is fetched
  // now because SetAccessAndEnd ends the transaction.
  if (AsStoreGetVolName(t, volId, name) != 0) name[0] = '\0';
  bool changed = false;
  int rc = SetAccessAndEnd(t, volId, VOL_UNAVAILABLE, &changed);
  if (rc != 0 || !changed) return rc;
  if (name[0] != '\0') outMsgf(1410, name);
  AsEndUpdateVolAccess(volId, VOL_UNAVAILABLE, 0);
  return 0;
}

int asMakeVolReadOnly(const char* volName) {
  if (AsAnchor() == nullptr || volName == nullptr) return AS_INTERNAL;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return AS_INTERNAL;
  int32_t volId = 0;
  int rc = AsStoreGetVolId(t, volName, &volId);
  if (rc != 0) {
    TRACE(TR_ASVOL, "Could not obtain Volume ID for volume %s.\n", volName);
    tmAbort(t);
    return rc;
  }
  AsVolStatus status{};
  rc = AsGetVolStatus(t, volId, &status);
  // Only a read/write volume is changed. With any other access the result is 0, so that, for
  // example, an offsite or destroyed volume is not made readable again.
  if (rc != 0 || status.access != VOL_READWRITE) {
    TRACE(TR_ASVOL, "Volume access was not changed to readonly for volume %s.\n", volName);
    tmAbort(t);
    return 0;
  }
  bool changed = false;
  rc = SetAccessAndEnd(t, volId, VOL_READONLY, &changed);
  if (rc != 0 || !changed) return rc;
  // Follows the commit; for read-only access it ends output requests and lets readers carry on.
  AsEndUpdateVolAccess(volId, VOL_READONLY, 0);
  return 0;
}

// Each output pointer may be null, and then its question is not asked. The access is stored before
// the pool is checked, so it is filled even when the result is AS_STORAGE_POOL_NOT_FOUND.
int asGetVolInfo(tmTxnDesc* transaction, int32_t poolId, int32_t volId, int32_t* access, int32_t* mounted,
                 int32_t* automatic) {
  as::StatusRow s;
  bool found = false;
  int rc = ReadShared(transaction, volId, &s, &found);
  if (rc == AS_LOCK_REFUSED) {
    OUT_DIAG("Lock request failed for Volume %d.~", volId);
    return rc;
  }
  if (rc != 0) return rc;
  if (!found) return AS_VOL_NOT_FOUND;
  if (access != nullptr) *access = s.Int(ST_ACCESS);
  std::string name = s.row.Text(ST_VOLNAME);
  const int32_t classId = s.Int(ST_CLASSID);
  MutexHandle* m = as::Mutex();
  // The mutex is needed only for the pool lookup and is released before the device layer is
  // called.
  pkAcquireMutex(m);
  bool known = AsStoreFindPool(poolId) != nullptr;
  pkReleaseMutex(m);
  if (!known) {
    OUT_DIAG("Unable to get pool name for poolid %d.~", poolId);
    return AS_STORAGE_POOL_NOT_FOUND;
  }
  if (mounted != nullptr) *mounted = as::Device().testVolumeMounted(name.c_str(), nullptr, classId) != 0 ? 1 : 0;
  if (automatic != nullptr) *automatic = pvrGetMountMechanism(nullptr, nullptr, classId) == 1 ? 1 : 0;
  return 0;
}

// Works in one of two places. If this transaction has an allocation entry for the volume, the
// amount is added to that entry in memory; otherwise the status row is changed under exclusive
// locks. Either way logical occupancy may not exceed its physical counterpart. The transaction is
// left for the caller to end.
int asIncrementVolLogOcc(tmTxnDesc* transaction, int32_t volId, uint32_t amountLow, uint32_t amountHigh,
                         int32_t poolId) {
  const uint64_t amount = (static_cast<uint64_t>(amountHigh) << 32) | amountLow;
  TRACE(TR_ASVOL, "Incrementing logical occupancy: volId (%d), poolId = %d amount = (%u,%u).\n", volId, poolId,
        amountHigh, amountLow);
  asXferDesc* d = AsStoreParticipateXfer(transaction);
  if (d == nullptr) {
    TRACE(TR_ASVOL, "SS not a participant in transaction.\n");
    return AS_INTERNAL;
  }
  auto* at = static_cast<asTxnDesc*>(d->asTxn);
  if (at == nullptr) {
    OUT_DIAG("AS not a participant in transaction.~");
    return AS_INTERNAL;
  }
  for (asVolAlloc* a = at->allocList; a != nullptr; a = a->next) {
    if (a->vol == nullptr || a->vol->volId != volId) continue;
    uint64_t logical = ((static_cast<uint64_t>(a->logicalIncr.hi) << 32) | a->logicalIncr.lo) + amount;
    const uint64_t active = (static_cast<uint64_t>(a->activeIncr.hi) << 32) | a->activeIncr.lo;
    // The limit is what this transaction itself has added. With an active increment of 1000 and a
    // logical one of 700, adding 300 gives 1000 and is accepted, while 301 is refused and leaves
    // the entry unchanged.
    if (logical > active) {
      OUT_DIAG("Invalid logical occupancy increment (%u.%u > %u.%u) for volume %s(%d).~",
               static_cast<uint32_t>(logical >> 32), static_cast<uint32_t>(logical), a->activeIncr.hi,
               a->activeIncr.lo, a->vol->volName, volId);
      return AS_INTERNAL;
    }
    a->logicalIncr = HiLo64{static_cast<uint32_t>(logical), static_cast<uint32_t>(logical >> 32)};
    return 0;
  }
  if (AsLockVolRoot(transaction, AS_IX) != 0 || AsLockVolId(transaction, volId, AS_X) != 0) return AS_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (as::Open(transaction, kAsVolStatus, &h) != 0) return AS_INTERNAL;
  as::StatusRow s;
  int rc = s.Read(h, volId, true);
  if (rc == 5) {
    outMsgf(130);
    return AS_NO_LOG_SPACE;
  }
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kAsVolStatus);
    return AS_INTERNAL;
  }
  std::string name = s.row.Text(ST_VOLNAME);
  // Without a stored value there is nothing to add to, and reading null as 0 would record a total
  // that is far too small.
  if (s.row.Null(ST_LOGOCC)) {
    TRACE(TR_ASVOL, "Missing logical occupancy information for  volume %s(%d).\n", name.c_str(), volId);
    return AS_INTERNAL;
  }
  const uint64_t logical = s.U64(ST_LOGOCC) + amount;
  const uint64_t physical = s.U64(ST_PHYSOCC);
  if (logical > physical) {
    OUT_DIAG("Invalid logical occupancy increment (%u.%u > %u.%u) for volume %s(%d).~",
             static_cast<uint32_t>(logical >> 32), static_cast<uint32_t>(logical),
             static_cast<uint32_t>(physical >> 32), static_cast<uint32_t>(physical), name.c_str(), volId);
    return AS_INTERNAL;
  }
  s.row.Set(ST_LOGOCC, as::Put64(logical));
  rc = s.Insert(h);
  if (rc != 0) return as::ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);
  TRACE(TR_ASVOL, "Incrementing logical occupancy for volume %s(%d). amount=%s, LogOcc=%s.\n", name.c_str(), volId,
        Amount(amount).c_str(), Amount(logical).c_str());
  return 0;
}

// Writes no row here: the amount goes to AsUpdateDealloc together with the transaction's
// descriptor, with zero as the other amount. Unlike the increment, which treats a missing
// descriptor as an error, this creates one, since a decrement may be the transaction's first work
// on volumes.
int asDecrementVolLogOcc(tmTxnDesc* transaction, int32_t volId, uint32_t amountLow, uint32_t amountHigh) {
  asXferDesc* d = AsStoreParticipateXfer(transaction);
  if (d == nullptr) {
    TRACE(TR_ASVOL, "SS not able to participate in transaction.\n");
    return AS_NO_MEMORY;
  }
  if (d->asTxn == nullptr) {
    d->asTxn = AsAllocTxnDesc();
    if (d->asTxn == nullptr) return AS_NO_MEMORY;
  }
  int rc = AsUpdateDealloc(static_cast<asTxnDesc*>(d->asTxn), volId, HiLo64{0, 0}, HiLo64{amountLow, amountHigh});
  if (rc != 0) return rc;
  const uint64_t amount = (static_cast<uint64_t>(amountHigh) << 32) | amountLow;
  TRACE(TR_ASVOL, "Decrementing logical occupancy of volume %d by %s bytes.\n", volId, Amount(amount).c_str());
  return 0;
}

// Visits the sequential pools slot by slot and stops at the first failure, whose code it returns.
int asCheckPendingVols() {
  ssVars* ss = as::Ss();
  if (ss == nullptr || AsAnchor() == nullptr) return AS_INTERNAL;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return AS_INTERNAL;
  int rc = 0;
  MutexHandle* m = as::Mutex();
  for (int slot = 0; slot < SS_POOL_SLOTS && rc == 0; ++slot) {
    // Id and delay are copied under the mutex, and the descriptor is not used after its release.
    // It must be released before the check, which takes the same mutex itself.
    pkAcquireMutex(m);
    ssPoolDesc* pool = ss->pools[slot];
    const bool seq = pool != nullptr && pool->strategy == SS_STRATEGY_SEQ;
    const int32_t poolId = seq ? pool->poolId : 0;
    const int32_t delay = seq ? pool->reuseDelay : 0;
    pkReleaseMutex(m);
    if (seq) rc = CheckPendingInPool(t, poolId, delay);
  }
  // This transaction served only for scanning, so aborting it loses nothing; the released volumes
  // were committed in their own transactions.
  tmAbort(t);
  return rc;
}
