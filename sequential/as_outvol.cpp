// Output volumes of a store: the usability test, the descriptor filled from
// the status row, the selection over AS.Volume.Assignment (empty, emptiest,
// any writable), scratch reservations, the repair check of volumes that
// look empty, idle mounted volumes, and the four acquirers that open the
// chosen volume on the session's output mount point (as_open.cpp). See
// sequential/README.md ("Volume acquisition").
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

// Size in bytes of the stack buffer that ScanWritable passes to tbFetchNext for each row.
constexpr int kRowBuffer = 8192;
// Limits how many volumes AsAcquireAnyWritableVol selects after the idle mounted ones. Each pass
// whose volume proves unusable on open uses up one selection, so the third such volume ends the
// search with AS_NO_VOLUME.
constexpr int kMaxSelections = 3;

// Tells whether the session must not write to this volume, because it is in either the session's
// exclude list or its source volume list. Each list counts only when both its count and its
// pointer are set, and a null session excludes nothing.
bool Excluded(const ssSession* s, int32_t volId) {
  if (s == nullptr) return false;
  if (s->excludeVolCount > 0 && s->excludeVols != nullptr &&
      SsTestVolInList(volId, s->excludeVols, s->excludeVolCount) != 0)
    return true;
  return s->srcVolCount > 0 && s->srcVolList != nullptr && SsTestVolInList(volId, s->srcVolList, s->srcVolCount) != 0;
}

using as::EndSelection;

// One row of the assignment scan, held by value so that the list stays usable after the row buffer
// is overwritten by the next fetch.
struct Candidate {
  int32_t volId;
  uint64_t bytesWritten;
  std::string name;
};

// The pool's writable volumes, ascending by bytes written.
int ScanWritable(tmTxnDesc* t, int32_t poolId, std::vector<Candidate>* out) {
  // Both search bounds are the same two-column prefix, the pool id and 0, so the scan returns
  // exactly the rows that carry that prefix. The end of the range is the normal way out and
  // returns 0, even when no row was found; callers must expect an empty list.
  TableHandle* h = nullptr;
  if (as::Open(t, kAsVolAssign, &h) != 0) return AS_INTERNAL;
  ColumnVector low[2] = {tbInt32Column(poolId), tbInt16Column(0)};
  ColumnVector high[2] = {tbInt32Column(poolId), tbInt16Column(0)};
  if (tbSearchBounds(h, low, 2, 0, high, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolAssign);
    return AS_NO_MEMORY;
  }
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[ASSIGN_COLUMNS]{};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAsVolAssign);
      return AS_INTERNAL;
    }
    char name[AS_VOL_NAME_SIZE];
    tbTextColumn(row[3], name, sizeof name);
    out->push_back(Candidate{tbIntColumn(row[4], 0), as::Get64(row[2]), name});
  }
}

// Sets up the descriptor as a new scratch volume of its pool.
void SetUpScratch(asVolDesc* d, int32_t volId) {
  // The name is left empty because a new scratch volume is known only by its id at this point. A
  // sideSeqNum of -1 means no side is recorded, which together with twoSided 0 makes OutputSide
  // answer 0.
  d->volId = volId;
  d->volName[0] = '\0';
  d->isScratch = 1;
  d->nextSeqNum = 1;
  d->appendPosLen = 0;
  d->mountMode = 1;
  d->reuse = 0;
  d->isFirstMount = 1;
  d->isEmpty = 1;
  d->isNewScratch = 1;
  d->twoSided = 0;
  d->sideSeqNum = -1;
  d->bytesWritten = HiLo64{0, 0};
}

// Reserves a scratch slot in the pool, then assigns a volume id, locks it and adds the descriptor,
// all in a transaction of its own. The reservation comes first, so each failure from the id
// assignment up to AddVol must call ResetScratch, or the pool would lose a slot for good.
int TakeScratch(asVolDesc* d) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = AsStoreFindPool(d->poolId);
  if (pool == nullptr || pool->asExt == nullptr) {
    pkReleaseMutex(m);
    OUT_DIAG("Error locating storage pool %d.~", d->poolId);
    return AS_INTERNAL;
  }
  // Reserved and existing scratch volumes both count against the limit. With maxScratch 10, 7
  // existing and 3 reserved give 10 and the request is refused; with 2 reserved the sum is 9 and
  // one more may be taken. The test and the count change share one hold of the mutex, so two
  // sessions cannot both take the last slot.
  if (pool->asExt->reservedScratchVols + pool->asExt->scratchVols >= pool->maxScratch) {
    pkReleaseMutex(m);
    TRACE(TR_ASVOL, "No scratch volume may be taken in pool %d.\n", d->poolId);
    return AS_NO_VOLUME;
  }
  as::ChangePoolCount(pool, 3);
  pkReleaseMutex(m);
  uint32_t id = 0;
  int rc = AsStoreAssignVolId(&id);
  if (rc != 0) {
    as::ResetScratch(d->poolId);
    return rc;
  }
  // The latch is taken before the transaction begins. If tmBegin fails there is no transaction to
  // end, so the latch is released directly; later exits go through EndSelection.
  AsAcquireVolLatch();
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    AsReleaseVolLatch();
    as::ResetScratch(d->poolId);
    return AS_INTERNAL;
  }
  if (AsLockVolId(t, static_cast<int32_t>(id), AS_X) != 0) {
    EndSelection(t, false);
    as::ResetScratch(d->poolId);
    return AS_LOCK_REFUSED;
  }
  SetUpScratch(d, static_cast<int32_t>(id));
  rc = AddVol(t, d);
  if (rc != 0) {
    EndSelection(t, false);
    as::ResetScratch(d->poolId);
    return rc;
  }
  rc = EndSelection(t, true);
  // A failed commit leaves the descriptor on the lists: the caller's
  // release gives the reservation back.
  return rc;
}

// Releases an acquired volume of an acquirer, giving a scratch
// reservation back.
void ReleaseAcquired(asVolDesc* d) {
  // A null descriptor is ignored. The volume is closed before it is released, and the scratch flag
  // and pool id are copied out first because the descriptor must not be read once AsReleaseVol has
  // had it.
  if (d == nullptr) return;
  AsCloseVol(d);
  const bool scratch = d->isNewScratch != 0;
  const int32_t poolId = d->poolId;
  AsReleaseVol(d, 0);
  if (scratch) as::ResetScratch(poolId);
}

// The side to open a volume for output on.
int OutputSide(const asVolDesc* d) { return d->twoSided != 0 && d->sideSeqNum >= 0 ? 1 : 0; }

// A new descriptor of the pool for the session.
asVolDesc* NewOutputDesc(ssSession* session, int32_t poolId, int* rc) {
  // The caller owns the returned descriptor. While it has not been added to the volume lists it is
  // disposed of with FreeVolDesc; once a selection has succeeded, ReleaseAcquired is the way to
  // give it back. On a null return *rc holds the reason.
  asVolDesc* d = AllocVolDesc();
  if (d == nullptr) {
    *rc = AS_NO_MEMORY;
    return nullptr;
  }
  d->session = session;
  d->poolId = poolId;
  d->mode = 1;
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = AsStoreFindPool(poolId);
  if (pool == nullptr) {
    pkReleaseMutex(m);
    OUT_DIAG("Error locating pool id %d.~", poolId);
    FreeVolDesc(d);
    *rc = AS_INTERNAL;
    return nullptr;
  }
  // The pool's names are copied while the mutex is held, because the pool descriptor is shared and
  // is not used after the mutex is released.
  d->classId = pool->classId;
  std::snprintf(d->className, sizeof d->className, "%s", pool->className);
  std::snprintf(d->poolName, sizeof d->poolName, "%s", pool->name);
  pkReleaseMutex(m);
  *rc = as::SetIntendedUse(d);
  if (*rc != 0) {
    FreeVolDesc(d);
    return nullptr;
  }
  return d;
}

// Outcome of opening an acquired output volume.
enum class Opened { Done, Failed, Unusable };

// Opens on the destination's output mount point, retrying on a taken
// drive. On Failed *rc holds the code and the volume has been released
// when `releaseOnOther` (or for 43/280 and 41).
Opened OpenOutput(ssSession* session, asVolDesc* d, int destIndex, bool releaseOnOther, int* rc) {
  asSession* a = as::DestSession(session, destIndex);
  // Loops only while AsRetryMP returns 0 after a drive or library refusal. The output mount point
  // is read and tested again on each pass, since the retry runs between two opens.
  for (;;) {
    if (a == nullptr || a->outMP == nullptr) {
      OUT_DIAG("Output mount point handle is NULL.~");
      ReleaseAcquired(d);
      *rc = AS_INTERNAL;
      return Opened::Failed;
    }
    *rc = AsOpenVol(d, a->outMP, OutputSide(d), destIndex);
    switch (*rc) {
      // The descriptor becomes the destination's output volume only after a successful open, so a
      // failed attempt leaves outVol as it was.
      case 0: a->outVol = d; return Opened::Done;
      case AS_RETRY_OTHER_DRIVE:
      case AS_LIB_UNAVAILABLE:
        *rc = AsRetryMP(session, d, 0, destIndex);
        if (*rc == 0) continue;
        ReleaseAcquired(d);
        return Opened::Failed;
      case AS_MOUNT_FAILED:
        ReleaseAcquired(d);
        *rc = AS_VOL_NOT_USABLE;
        return Opened::Failed;
      // Unusable is the one outcome where the volume is still held and the caller is expected to
      // go on: it must call ReleaseAcquired before it selects another volume or returns.
      case AS_VOL_UNUSABLE: return Opened::Unusable;
      default:
        if (releaseOnOther) ReleaseAcquired(d);
        return Opened::Failed;
    }
  }
}

// Lets an acquirer fail before it selects and locks a volume that it would have no mount point to
// open on.
bool HasOutputMP(ssSession* session, int destIndex) {
  asSession* a = as::DestSession(session, destIndex);
  if (a == nullptr || a->outMP == nullptr) {
    OUT_DIAG("Output mount point handle is NULL.~");
    return false;
  }
  return true;
}

// Empty and emptiest acquisition (modes 0 and 1).
int AcquireByMode(int mode, ssSession* session, int32_t poolId, int destIndex, asVolDesc** vol) {
  *vol = nullptr;
  if (!HasOutputMP(session, destIndex)) return AS_INTERNAL;
  // Each pass starts with a fresh descriptor, because the one from an unusable volume has been
  // released. An existing volume that cannot be used leads to another selection, while an unusable
  // new scratch volume ends the call, so that one request does not go on consuming scratch
  // volumes.
  for (;;) {
    int rc = 0;
    asVolDesc* d = NewOutputDesc(session, poolId, &rc);
    if (d == nullptr) return rc;
    // The null third argument means this path does not learn of volumes held by other sessions,
    // and so never waits for one.
    rc = as::GetWritableVol(mode, d, nullptr);
    if (rc != 0) {
      FreeVolDesc(d);
      return rc;
    }
    const bool scratch = d->isNewScratch != 0;
    // A new scratch volume holds nothing yet: on any failure it is released
    // here, so that its reservation is given back.
    Opened o = OpenOutput(session, d, destIndex, scratch, &rc);
    if (o == Opened::Done) {
      *vol = d;
      return 0;
    }
    if (o == Opened::Failed) return rc;
    ReleaseAcquired(d);
    if (scratch) return AS_NO_VOLUME;
  }
}

}  // namespace

namespace as {

// Maps a destination index to its sequential session: 0 is the primary one, and higher indexes go
// straight into sinkAsSessions. With a DestCount of 3, indexes 1 and 2 are looked up and 3 is
// refused. A null result has already been reported here, except for index 0.
asSession* DestSession(ssSession* session, int destIndex) {
  if (destIndex == 0) return AsSessionOf(session);
  if (session == nullptr || destIndex < 0 || destIndex >= DestCount(session) ||
      session->sinkAsSessions[destIndex] == nullptr) {
    OUT_DIAG("Unexpected error - invalid index %d.~", destIndex);
    return nullptr;
  }
  return static_cast<asSession*>(session->sinkAsSessions[destIndex]);
}

// Answers 0 when the volume may be used. For writing, each reason against it becomes a silent
// AS_NO_VOLUME, which lets a selection pass on to its next candidate; for reading, the
// unavailable, destroyed and offsite states issue a message and fail, while a read-only volume
// passes.
int TestVol(tmTxnDesc* txn, int32_t volId, int forWrite) {
  // A leased volume is never an output candidate. The lease pointer is compared with null after
  // the mutex is released but not followed, so the lease may change by then without harm.
  if (forWrite != 0) {
    MutexHandle* m = Mutex();
    pkAcquireMutex(m);
    ssLeasedVol* lease = AsStoreFindLeasedVol(volId);
    pkReleaseMutex(m);
    if (lease != nullptr) return AS_NO_VOLUME;
  }
  TableHandle* h = nullptr;
  if (Open(txn, kAsVolStatus, &h) != 0) return AS_INTERNAL;
  StatusRow s;
  int rc = s.Read(h, volId, false);
  if (rc == TB_NOT_FOUND) return forWrite != 0 ? AS_NO_VOLUME : AS_VOL_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAsVolStatus);
    return AS_INTERNAL;
  }
  const int access = s.Int(ST_ACCESS);
  if (forWrite != 0)
    return access == VOL_READWRITE && s.Int(ST_FULLSTATE) == 0 && s.Int(ST_ERRORSTATE) == 0 ? 0 : AS_NO_VOLUME;
  std::string name = s.row.Text(ST_VOLNAME);
  switch (access) {
    case VOL_UNAVAILABLE: outMsgf(1420, name.c_str()); return AS_VOL_NOT_USABLE;
    case VOL_DESTROYED: outMsgf(1424, name.c_str()); return AS_VOL_NOT_USABLE;
    case VOL_OFFSITE: outMsgf(1422, name.c_str()); return AS_VOL_NOT_USABLE;
    default: return 0;
  }
}

// Fills the descriptor from the status row named by d->volId, which the caller must set first, and
// then adds the pool's names. The pool id and class id are overwritten from the row. On failure
// the descriptor may be partly filled, so callers drop it instead of adding it to the lists.
int FetchVolAttr(tmTxnDesc* txn, asVolDesc* d) {
  d->mountMode = 1;
  d->reuse = 0;
  TableHandle* h = nullptr;
  if (Open(txn, kAsVolStatus, &h) != 0) return AS_INTERNAL;
  StatusRow s;
  int rc = s.Read(h, d->volId, false);
  if (rc != 0) {
    OUT_DIAG("Missing row for volume id %d.~", d->volId);
    return AS_INTERNAL;
  }
  std::snprintf(d->volName, sizeof d->volName, "%s", s.row.Text(ST_VOLNAME).c_str());
  d->poolId = s.Int(ST_POOLID);
  d->classId = s.Int(ST_CLASSID);
  d->isScratch = s.Int(ST_SCRATCH);
  d->nextSeqNum = s.Int(ST_NEXTSEQ);
  // A position or attribute string longer than its field is refused, never
  // cut: the volume could not be positioned or opened by it.
  int posLen = s.row.Length(ST_APPENDPOS);
  int attrLen = s.row.Length(ST_VOLATTR);
  // Both lengths are checked before either copy, as memcpy would otherwise run past the fixed-size
  // fields. A string of exactly the field size is accepted; it then has no terminating zero, so
  // readers must go by appendPosLen and volAttrLen.
  if (posLen > AS_POSITION_SIZE || attrLen > AS_VOLATTR_SIZE) {
    OUT_DIAG("Volume %s(%d) has an append position of %d bytes or attributes of %d bytes (at most %d and %d).~",
             d->volName, d->volId, posLen, attrLen, AS_POSITION_SIZE, AS_VOLATTR_SIZE);
    return AS_INTERNAL;
  }
  std::memcpy(d->appendPos, s.row.Text(ST_APPENDPOS).data(), static_cast<size_t>(posLen));
  d->appendPosLen = posLen;
  // A null side column becomes -1, which keeps it distinct from side 0. OutputSide relies on this:
  // it returns 1 only for a two-sided volume whose number is 0 or higher.
  d->sideSeqNum = s.row.Null(ST_SIDESEQ) ? -1 : s.Int(ST_SIDESEQ);
  d->twoSided = s.Int(ST_TWOSIDED);
  const uint64_t written = s.U64(ST_BYTESWRITTEN);
  d->bytesWritten = HiLo64{static_cast<uint32_t>(written), static_cast<uint32_t>(written >> 32)};
  std::memcpy(d->volAttr, s.row.Text(ST_VOLATTR).data(), static_cast<size_t>(attrLen));
  d->volAttrLen = attrLen;
  d->isEmpty = written == 0 ? 1 : 0;
  d->isFirstMount = s.Int(ST_TIMESMOUNTED) == 0 ? 1 : 0;
  if (s.Int(ST_MOVESTATE) == 9) {
    std::string where = s.row.Text(ST_LOCATION);
    std::snprintf(d->location, sizeof d->location, "%s", where.empty() ? "*UNKNOWN*" : where.c_str());
  }
  // Overrides the writable defaults set at the top: a full, failed or read-only volume gets
  // mountMode 0 and reuse 1.
  if (s.Int(ST_FULLSTATE) == 1 || s.Int(ST_ERRORSTATE) != 0 || s.Int(ST_ACCESS) == VOL_READONLY) {
    d->mountMode = 0;
    d->reuse = 1;
  }
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = AsStoreFindPool(d->poolId);
  if (pool == nullptr) {
    pkReleaseMutex(m);
    OUT_DIAG("Error locating storage pool %d.~", d->poolId);
    return AS_INTERNAL;
  }
  std::snprintf(d->poolName, sizeof d->poolName, "%s", pool->name);
  std::snprintf(d->className, sizeof d->className, "%s", pool->className);
  pkReleaseMutex(m);
  return 0;
}

// Derives the descriptor's use from the data format of its pool. The format is copied under the
// mutex, and d->poolId must be set beforehand.
int SetIntendedUse(asVolDesc* d) {
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = AsStoreFindPool(d->poolId);
  int format = pool != nullptr ? pool->dataFormat : -1;
  pkReleaseMutex(m);
  if (pool == nullptr) {
    OUT_DIAG("Unable to get attributes for storage pool id %d.~", d->poolId);
    return AS_INTERNAL;
  }
  d->use = format == 2 ? MPUSE_BITFILE_NBH : MPUSE_BITFILE;
  return 0;
}

// Gives back one scratch reservation of the pool. It returns nothing, so a failure is only
// reported, and a count that is already 0 is left alone instead of being taken below zero. It
// acquires the mutex itself, so its callers in this code release theirs first.
void ResetScratch(int32_t poolId) {
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = AsStoreFindPool(poolId);
  if (pool == nullptr || pool->asExt == nullptr) {
    OUT_DIAG("Error locating storage pool %d.~", poolId);
  } else if (pool->asExt->reservedScratchVols <= 0) {
    OUT_DIAG("Reserved scratch count went negative for pool id %d.~", poolId);
  } else if (ChangePoolCount(pool, 7) != 0) {
    OUT_DIAG("Error updating storage pool %d info.~", poolId);
  }
  pkReleaseMutex(m);
}

// Decides whether a volume recorded with no bytes written may really be taken as empty. *skip
// starts at 1 and becomes 0 only when the occupancy check succeeds and finds nothing, so a return
// of 0 alone does not mean the volume may be used.
int CheckRepairVol(tmTxnDesc* txn, int32_t volId, const char* name, int* skip) {
  *skip = 1;
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  bool here = AsFindVol(volId) != nullptr;
  pkReleaseMutex(m);
  int remote = 0;
  if (!here) {
    // The remote lookup is needed only when the volume is not in use locally. A volume in use on
    // either side is left unchecked, since its holder may be writing to it.
    if (AsFindVolRemote(txn, volId, &remote) != 0) {
      OUT_DIAG("Error determining remote access for volume %s.~", name);
      return AS_INTERNAL;
    }
  }
  if (here || remote != 0) {
    TRACE(TR_ASVOL, "Volume %d inuse - don't check it.\n", volId);
    return 0;
  }
  char volName[AS_VOL_NAME_SIZE] = "";
  AsStoreGetVolName(txn, volId, volName);
  int exists = 0;
  int rc = AsCheckVolOcc(txn, volId, &exists);
  TRACE(TR_ASVOL, "CheckRepairVol: volid %d, rc=%d, exists %s\n", volId, rc, exists != 0 ? "True" : "False");
  // A failed occupancy check is not passed on as an error; the volume is merely skipped, and the
  // selection continues with the others.
  if (rc != 0) return 0;
  if (exists == 0) {
    *skip = 0;
    return 0;
  }
  TRACE(TR_ASVOL, "CheckRepairVol: Volid %d not empty on getWritableVol\n", volId);
  // Data was found although the byte count is zero. The repair is given to a separate thread so
  // that the selection need not wait for it, and *skip stays 1, so this volume is passed over
  // whether or not the thread starts.
  auto* ctl = static_cast<SsOrphanSegCtl*>(PK_ALLOC(sizeof(SsOrphanSegCtl)));
  if (ctl == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "SsOrphanSegCtl", static_cast<int>(sizeof(SsOrphanSegCtl)));
    return 0;
  }
  std::memset(ctl, 0, sizeof *ctl);
  // The stored name is preferred; the caller's name from the assignment scan serves when the
  // lookup left the buffer empty.
  std::snprintf(ctl->volName, sizeof ctl->volName, "%s", volName[0] != '\0' ? volName : name);
  int thread = 0;
  if (pkBeginNamedThread(AsStoreDoRepairSegmentsThread, ctl, nullptr, &thread, "SsDoRepairSegmentsThread") == 0) {
    TRACE(TR_ASVOL,
          "CheckRepairVol: Thread successfully started to perform orphan segment repair for volume %s(%d).\n",
          ctl->volName, volId);
  } else {
    OUT_DIAG("CheckRepairVol: Failure starting thread to perform orphan segment repair for volume %s(%d).~", name,
             volId);
    PK_FREE(ctl);
  }
  return 0;
}

// Picks a volume of the pool, locks it, fills the descriptor and adds it to the lists in one
// latched transaction. When no candidate passes, it falls back to a new scratch volume. If heldVol
// is given, it is reset to 0 and then receives the suitable volume held by another session with
// the fewest waiters, which the caller may choose to wait for.
int GetWritableVol(int mode, asVolDesc* d, int32_t* heldVol) {
  if (heldVol != nullptr) *heldVol = 0;
  tmTxnDesc* t = nullptr;
  if (int rc = as::BeginLatchedTxn(&t); rc != 0) return rc;
  if (AsLockVolRoot(t, AS_SIX) != 0) {
    EndSelection(t, false);
    return AS_LOCK_REFUSED;
  }
  std::vector<Candidate> all;
  int rc = ScanWritable(t, d->poolId, &all);
  if (rc != 0) {
    EndSelection(t, false);
    return rc;
  }
  // The order of the visit: mode 2 from the most written down, then the
  // empty volumes once more from the start; modes 0 and 1 upward (mode 0
  // stops at the first volume with data).
  std::vector<const Candidate*> order;
  // The scan is ascending, so volumes A, B and C with 0, 100 and 900 bytes are visited as A in
  // mode 0, as A, B, C in mode 1, and as C, B, A, A in mode 2. The list holds pointers into `all`,
  // which must not grow from here on.
  if (mode == 2) {
    for (auto it = all.rbegin(); it != all.rend(); ++it) order.push_back(&*it);
    for (const Candidate& c : all)
      if (c.bytesWritten == 0) order.push_back(&c);
  } else {
    for (const Candidate& c : all) {
      if (mode == 0 && c.bytesWritten != 0) break;
      order.push_back(&c);
    }
  }
  int32_t chosen = 0;
  int fewest = -1;
  // Ids that have been through the repair check. Mode 2 lists empty volumes twice, and this keeps
  // the check, with its possible repair thread, to one run for each volume.
  std::vector<int32_t> checked;
  for (const Candidate* c : order) {
    if ((mode == 0 || mode == 2) && c->bytesWritten == 0) {
      bool seen = false;
      for (int32_t id : checked) seen = seen || id == c->volId;
      if (seen) continue;
      checked.push_back(c->volId);
      int skip = 1;
      int crc = CheckRepairVol(t, c->volId, c->name.c_str(), &skip);
      if (crc != 0 && crc != AS_LOCK_REFUSED)
        OUT_DIAG("Error %d checking repair state for volume %d.~", crc, c->volId);
      if (crc != 0 || skip != 0) {
        // A volume held here is still a candidate to wait for.
        if (crc == 0 && heldVol != nullptr) {
          MutexHandle* m = Mutex();
          pkAcquireMutex(m);
          asVolDesc* held = AsFindVol(c->volId);
          // Keeps the lowest waiter count seen so far, with -1 standing for none yet. Held volumes
          // with 3, 1 and 1 waiters leave the second one recorded, because a tie does not replace
          // it.
          if (held != nullptr && held->session != d->session && (fewest < 0 || held->waiters < fewest)) {
            fewest = held->waiters;
            *heldVol = c->volId;
          }
          pkReleaseMutex(m);
        }
        continue;
      }
    }
    if (Excluded(d->session, c->volId)) continue;
    int trc = TestVol(t, c->volId, 1);
    // AS_NO_VOLUME rules out just this candidate; another code means the status table could not be
    // read, and the whole selection stops.
    if (trc == AS_NO_VOLUME) continue;
    if (trc != 0) {
      EndSelection(t, false);
      return trc;
    }
    MutexHandle* m = Mutex();
    pkAcquireMutex(m);
    asVolDesc* held = AsFindVol(c->volId);
    if (held != nullptr && heldVol != nullptr && held->session != d->session &&
        (fewest < 0 || held->waiters < fewest)) {
      fewest = held->waiters;
      *heldVol = c->volId;
    }
    pkReleaseMutex(m);
    // Only the null test is made outside the mutex. The holder's session and waiter count must be
    // read inside it, as another thread may change or free that descriptor.
    if (held != nullptr) continue;
    int remote = 0;
    if (AsFindVolRemote(t, c->volId, &remote) != 0) {
      EndSelection(t, false);
      return AS_INTERNAL;
    }
    if (remote != 0) continue;
    chosen = c->volId;
    break;
  }
  if (chosen != 0) {
    // The exclusive lock comes before the attributes are read, so the descriptor is filled from a
    // row that is already protected. The descriptor joins the lists before the commit, and a
    // failure at either step ends the transaction without committing.
    if (AsLockVolId(t, chosen, AS_X) != 0) {
      EndSelection(t, false);
      return AS_LOCK_REFUSED;
    }
    d->volId = chosen;
    rc = FetchVolAttr(t, d);
    if (rc == 0) rc = AddVol(t, d);
    if (rc != 0) {
      EndSelection(t, false);
      return rc;
    }
    TRACE(TR_ASVOL, "Volume %s(%d) selected for output in pool %d.\n", d->volName, d->volId, d->poolId);
    return EndSelection(t, true);
  }
  // This transaction must be ended before TakeScratch, which acquires the volume latch and begins
  // a transaction itself.
  EndSelection(t, false);
  return TakeScratch(d);
}

// Looks for an idle volume that is already mounted and fits the descriptor's pool, which saves a
// mount. The volume latch is held for the whole search, across one transaction per volume tried,
// so every return must release it.
int GetMountedVol(asVolDesc* d) {
  AsAcquireVolLatch();
  int cursor = 0;
  int restart = 1;
  for (;;) {
    char name[AS_VOL_NAME_SIZE] = "";
    int nameLen = 0, side = 0;
    // The restart flag is 1 only for the first call; after that the cursor carries the position,
    // so a rejected volume leads on to the next idle one. The loop ends when a volume is taken or
    // an error or end code comes back.
    int rc = pvrGetIdle(d->classId, &cursor, restart, 0, name, &nameLen, &side);
    restart = 0;
    if (rc != 0) {
      AsReleaseVolLatch();
      switch (rc) {
        case 10: TRACE(TR_ASVOL, "No usable idle volume found in pool %s(%d).\n", d->poolName, d->poolId); return 40;
        case 20: return AS_NO_MEMORY;
        case 21: return AS_INTERNAL;
        case 60: return AS_LIB_UNAVAILABLE;
        default: OUT_DIAG("Unknown result code (%d) from pvrGetIdle.~", rc); return AS_NO_VOLUME;
      }
    }
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      AsReleaseVolLatch();
      return AS_INTERNAL;
    }
    int32_t volId = 0, poolId = 0, strategy = 0;
    // Idle volumes are requested by device class, and several pools may share a class, so one that
    // belongs to another pool is passed over. A refused name lock also just moves on to the next
    // volume.
    if (AsStoreLockVolName(t, name, AS_S) != 0 || AsStoreTestVol(t, name, &volId, &poolId, &strategy) != 0 ||
        volId == 0 || poolId != d->poolId) {
      tmAbort(t);
      continue;
    }
    // A refusal here ends the search, unlike the name lock above.
    if (AsLockVolRoot(t, AS_SIX) != 0 || AsLockVolId(t, volId, AS_X) != 0) {
      tmAbort(t);
      AsReleaseVolLatch();
      return AS_LOCK_REFUSED;
    }
    MutexHandle* m = Mutex();
    pkAcquireMutex(m);
    bool here = AsFindVol(volId) != nullptr;
    pkReleaseMutex(m);
    int remote = 0;
    // The same conditions as in GetWritableVol, tested once the volume is locked: not in use
    // locally or remotely, not excluded, and writable. A failed remote lookup also rejects the
    // volume.
    if (here || AsFindVolRemote(t, volId, &remote) != 0 || remote != 0 || Excluded(d->session, volId) ||
        TestVol(t, volId, 1) != 0) {
      tmAbort(t);
      continue;
    }
    d->volId = volId;
    rc = FetchVolAttr(t, d);
    if (rc == 0) rc = AddVol(t, d);
    if (rc != 0) {
      tmAbort(t);
      AsReleaseVolLatch();
      return rc;
    }
    rc = tmEnd(t) != 0 ? AS_INTERNAL : 0;
    AsReleaseVolLatch();
    return rc;
  }
}

}  // namespace as

// Considers only volumes with no bytes written, then a new scratch volume; partly filled volumes
// are never used.
int AsAcquireEmptyVol(ssSession* session, int32_t poolId, int destIndex, asVolDesc** vol) {
  TRACE(TR_ASVOL, "Session %d acquiring empty volume in pool %d.\n", session != nullptr ? session->SessId : 0, poolId);
  return AcquireByMode(0, session, poolId, destIndex, vol);
}

// Tries volumes from the least written upward, so a partly filled one is accepted before a scratch
// volume is taken.
int AsAcquireEmptiestVol(ssSession* session, int32_t poolId, int destIndex, asVolDesc** vol) {
  TRACE(TR_ASVOL, "Session %d acquiring emptiest volume in pool %d.\n", session != nullptr ? session->SessId : 0,
        poolId);
  return AcquireByMode(1, session, poolId, destIndex, vol);
}

// Works from the cheapest choice to the dearest: an idle mounted volume, then up to kMaxSelections
// picks that prefer the fullest volume or take scratch, and finally a wait for a volume held by
// another session. The output mount point must already exist.
int AsAcquireAnyWritableVol(ssSession* session, int32_t poolId, int priority, int destIndex, asVolDesc** vol) {
  TRACE(TR_ASVOL, "Session %d acquiring any writable volume in pool %d.\n", session != nullptr ? session->SessId : 0,
        poolId);
  *vol = nullptr;
  if (!HasOutputMP(session, destIndex)) return AS_INTERNAL;
  int rc = 0;
  asVolDesc* d = NewOutputDesc(session, poolId, &rc);
  if (d == nullptr) return rc;
  rc = as::GetMountedVol(d);
  if (rc == 0) {
    Opened o = OpenOutput(session, d, destIndex, true, &rc);
    if (o == Opened::Done) {
      *vol = d;
      return 0;
    }
    if (o == Opened::Failed) return rc;
    ReleaseAcquired(d);
    d = NewOutputDesc(session, poolId, &rc);
    if (d == nullptr) return rc;
  } else if (rc != AS_NO_VOLUME) {
    FreeVolDesc(d);
    return rc;
  }
  int32_t held = 0;
  for (int selection = 0; selection < kMaxSelections; ++selection) {
    if (d == nullptr) {
      d = NewOutputDesc(session, poolId, &rc);
      if (d == nullptr) return rc;
    }
    rc = as::GetWritableVol(2, d, &held);
    if (rc != 0) {
      FreeVolDesc(d);
      d = nullptr;
      break;
    }
    Opened o = OpenOutput(session, d, destIndex, true, &rc);
    if (o == Opened::Done) {
      *vol = d;
      return 0;
    }
    // OpenOutput was told to release on other errors as well, so the volume is already gone and
    // must not be released a second time.
    if (o == Opened::Failed) return rc;
    ReleaseAcquired(d);
    d = nullptr;
    rc = AS_NO_VOLUME;
  }
  if (d != nullptr) FreeVolDesc(d);
  if (rc == AS_NO_VOLUME && held != 0) {
    asSession* a = AsSessionOf(session);
    // A session waits for a held volume only if it holds none itself. Otherwise two sessions could
    // each keep a volume while waiting for the other's.
    bool holdsNone = a != nullptr && a->vols == nullptr;
    if (holdsNone) return AsAcquireOutputVol(session, held, priority, destIndex, vol);
  }
  return rc;
}

// Acquires one given volume for output, waiting for its holder if need be. Unlike the other
// acquirers it accepts a destination without a mount point and tries to obtain one for the volume.
int AsAcquireOutputVol(ssSession* session, int32_t volId, int priority, int destIndex, asVolDesc** vol) {
  TRACE(TR_ASVOL, "Session %d acquiring specific output volume id %d.\n", session != nullptr ? session->SessId : 0,
        volId);
  *vol = nullptr;
  if (Excluded(session, volId)) return AS_NO_VOLUME;
  asSession* a = as::DestSession(session, destIndex);
  if (a == nullptr) return AS_INTERNAL;
  for (;;) {
    tmTxnDesc* t = nullptr;
    int rc = as::BeginSelection(volId, 1, &t);
    if (rc != 0) return rc;
    asVolDesc* d = nullptr;
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    asVolDesc* held = AsFindVol(volId);
    if (held != nullptr) {
      auto kind = [](const ssSession* s) { return s != nullptr ? s->kind : 0; };
      auto oneOf = [](int k) { return k == 2 || k == 4 || k == 8; };
      // Waiting is refused when the session itself holds the volume, as it would wait for itself,
      // and when both sessions are of kind 2, 4 or 8. For example, kinds 2 and 8 give
      // AS_NO_VOLUME, while kinds 2 and 1 queue.
      if (held->session == session || (oneOf(kind(session)) && oneOf(kind(held->session)))) {
        pkReleaseMutex(m);
        EndSelection(t, false);
        return AS_NO_VOLUME;
      }
      char name[AS_VOL_NAME_SIZE];
      // Called with the mutex held and the transaction open; QueueBehindHolder takes over both, so
      // neither is released here afterwards.
      asVolReq* w = as::QueueBehindHolder(session, a, t, held, 1, 0, destIndex, name);
      if (w == nullptr) return AS_NO_MEMORY;
      // The volume is this session's after the wait: it is checked again.
      rc = as::AwaitHeldVol(session, w, volId, 1, destIndex, &d);
      if (rc != 0) return rc;
    } else {
      pkReleaseMutex(m);
      rc = as::TakeFreeVol(session, t, volId, 1, &d);
      if (rc != 0) return rc;
    }
    if (a->outMP == nullptr) {
      as::MpWait mw;
      rc = as::TryVolMountPoint(a, d, 1, priority, &mw);
      if (rc == AS_NO_MP_NOW) {
        // The primary destination waits in the queue; a copy destination
        // never queues (its allocation tries again on its own).
        if (destIndex != 0) return mw.tryRc != 0 ? mw.tryRc : AS_NO_MP_NOW;
        rc = AsWaitMP(session, priority, -1, nullptr, nullptr, mw.classId, mw.className, 0, 0);
        if (rc != 0) return rc;
        // The selection starts again from the top, since the volume may have been taken or changed
        // state during the wait for a mount point.
        continue;
      }
      if (rc != 0) return rc;
    }
    rc = 0;
    Opened o = OpenOutput(session, d, destIndex, true, &rc);
    if (o == Opened::Done) {
      *vol = d;
      return 0;
    }
    if (o == Opened::Unusable) {
      ReleaseAcquired(d);
      return AS_NO_VOLUME;
    }
    return rc;
  }
}
