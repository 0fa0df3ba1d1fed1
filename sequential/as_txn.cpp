// The vote and end of sequential storage in a transaction: at prepare the
// output volume is flushed and the status and assignment rows of every
// volume written or freed are brought up to date; at the end the volume
// descriptors follow a commit, and an abort gives back the scratch volumes
// taken. See sequential/README.md ("Segments").
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

// Joins the two halves so that increments can be compared and added as one number: hi 1 with lo 5
// gives 4294967301. The cast comes before the shift so that the high half is moved within 64 bits.
uint64_t U(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }

// The length is given explicitly, so a zero byte inside the packed date does not end the string
// early.
std::string Dated(const unsigned char* bytes) { return std::string(reinterpret_cast<const char*>(bytes), PACKED_DATE_LENGTH); }

// A failed delete or insert of a status or assignment row at prepare: the
// message for it, -1.
int Failed(int number, int rc, const char* table) {
  // Result 5 has its own message whatever the step, result 4 only for an insert, for which the
  // callers pass 102. They pass 104 for reads and deletes, and those report the result and the
  // table name. All return -1, which the prepare functions hand straight on.
  if (rc == 5) outMsgf(130);
  else if (rc == 4 && number == 102) outMsgf(131);
  else outMsgf(number, __FILE__, __LINE__, rc, table);
  return -1;
}

// A volume of the SERVER device type: its attribute bytes, and as its
// location the server its device class points to. 0, or -1.
int ServerVolume(tmTxnDesc* txn, const asVolDesc* v, as::StatusRow* s) {
  // The attribute bytes are copied by length, not as a C string, so zeros among them survive. On a
  // later failure here the half-changed row does no harm: the caller returns before inserting it.
  if (v->volAttrLen > 0) s->row.SetText(ST_VOLATTR, std::string(v->volAttr, static_cast<size_t>(v->volAttrLen)));
  char className[SS_CLASS_NAME_SIZE] = "";
  int rc = AsStoreGetClassName(txn, v->classId, className);
  if (rc != 0) {
    TRACE(TR_ASTXN, "Error %d getting class name for %s(%d).\n", rc, v->volName, v->volId);
    return -1;
  }
  int isServer = 0;
  char server[sizeof(pvrClassDesc::serverName)] = "";
  rc = as::Device().getServerName(className, v->classId, &isServer, server);
  if (rc != 0) {
    TRACE(TR_ASTXN, "Error %d getting class attrs for %s(%s).\n", rc, v->volName, className);
    return -1;
  }
  // For a class that points to no server the row keeps the location it had.
  if (isServer) s->row.SetText(ST_LOCATION, server);
  return 0;
}

// Goes through the volumes written by one destination: locks each, settles its entry in the volume
// list, fetches its device attributes, adds the increments to its status row and replaces its
// assignment row. Results needed at the end (wasEmpty, forceFull) are left in the record. 0, or -1
// at the first failure; rows already changed are then left to the transaction's abort.
int PrepareAllocation(asXferDesc* d, asTxnDesc* t, asSession* a) {
  tmTxnDesc* txn = d->txn;
  TableHandle* status = nullptr;
  TableHandle* assign = nullptr;
  // The first volume's locks travel with the second open.
  const asVolAlloc* first = t->allocList;
  if (as::Open(txn, kAsVolStatus, &status) != 0 ||
      (first != nullptr ? as::LockVolAndOpen(txn, first->vol->volId, kAsVolAssign, &assign)
                        : as::Open(txn, kAsVolAssign, &assign)) != 0)
    return -1;
  for (asVolAlloc* r = t->allocList; r != nullptr; r = r->next) {
    asVolDesc* v = r->vol;
    // The root is locked before the volume, as in the other functions here that lock a volume. The
    // first record is skipped because LockVolAndOpen has locked its volume.
    if (r != first && (AsLockVolRoot(txn, AS_IX) != 0 || AsLockVolId(txn, v->volId, AS_X) != 0)) return -1;
    const bool current = a != nullptr && a->outVol == v;
    // Three cases: the session's current output volume is marked for a deletion check while it is
    // scratch and still empty; a volume no longer current has the mark cleared; a current volume
    // that is not scratch or not empty keeps its mark and its list entry.
    if (current && v->isScratch && v->isEmpty) {
      v->checkDelete = 1;
      if (AsUpdateVolList(txn, v->volId, v->volName, &v->checkDelete) != 0) return -1;
    } else if (!current) {
      v->checkDelete = 0;
      if (AsUpdateVolList(txn, v->volId, v->volName, &v->checkDelete) != 0) return -1;
    }
    // Only an open volume with a mount point can be asked for its attributes; for the others the
    // descriptor's earlier values are used below.
    if (v->open && v->mpHandle != nullptr) {
      unsigned char attr[AS_VOLATTR_SIZE] = {};
      int attrLen = 0, forceFull = 0;
      int rc = as::Device().checkAttribs(v->mpHandle, &forceFull, &v->volAttr1, &v->volAttr2, &v->volAttr3, attr,
                                         &attrLen);
      if (rc != 0) {
        TRACE(TR_ASTXN, "Error %d checking attributes for %s(%d).\n", rc, v->volName, v->volId);
        return -1;
      }
      // Kept in the record because both EndCommitted and EndAborted decide by it after this
      // function is done.
      r->forceFull = forceFull;
      // An empty or oversized answer leaves the descriptor's former attribute bytes in place.
      if (attrLen > 0 && attrLen <= AS_VOLATTR_SIZE) {
        std::memcpy(v->volAttr, attr, static_cast<size_t>(attrLen));
        v->volAttrLen = attrLen;
      }
    }
    // Logical occupancy may not grow by more than physical occupancy. The addition below relies on
    // this to keep the logical total within the physical one.
    if (U(r->logicalIncr) > U(r->activeIncr)) {
      OUT_DIAG("Invalid logical occupancy increment (%u.%u > %u.%u) for volume %s(%d).~", r->logicalIncr.hi,
               r->logicalIncr.lo, r->activeIncr.hi, r->activeIncr.lo, v->volName, v->volId);
      return -1;
    }
    as::StatusRow s;
    int rc = s.Read(status, v->volId, true);
    if (rc != 0) return Failed(104, rc, kAsVolStatus);
    // The copy is taken before any change: the old assignment row is deleted by these values, and
    // the old state and pool are read from it.
    as::StatusRow old = s;
    const uint64_t oldWritten = s.U64(ST_BYTESWRITTEN), oldPhys = s.U64(ST_PHYSOCC);
    // A row without a logical occupancy counts as wholly occupied, so the physical value stands in
    // for it.
    const uint64_t oldLog = s.row.Null(ST_LOGOCC) ? oldPhys : s.U64(ST_LOGOCC);
    s.row.Set(ST_PHYSOCC, as::Put64(oldPhys + U(r->activeIncr)));
    // This is the volume's first use since it was empty: a new write pass starts, and wasEmpty
    // tells EndCommitted to settle the pool's empty count. A volume that the device forced full
    // counts too while its physical occupancy is 0.
    if (oldWritten == 0 || (r->forceFull && oldPhys == 0)) {
      r->wasEmpty = 1;
      s.row.SetInt(ST_WRITEPASS, s.Int(ST_WRITEPASS) + 1);
    }
    s.row.Set(ST_BYTESWRITTEN, as::Put64(oldWritten + U(r->activeIncr)));
    // The old logical value is first cut to the old physical one. With physical 100, logical 120
    // and increments of 40 and 30, the row gets physical 140 and logical 100 + 30 = 130.
    s.row.Set(ST_LOGOCC, as::Put64((oldLog < oldPhys ? oldLog : oldPhys) + U(r->logicalIncr)));
    char act[24], actIncr[24], lg[24], lgIncr[24];
    std::snprintf(act, sizeof act, "%" PRIu64, oldPhys + U(r->activeIncr));
    std::snprintf(actIncr, sizeof actIncr, "%" PRIu64, U(r->activeIncr));
    std::snprintf(lg, sizeof lg, "%" PRIu64, s.U64(ST_LOGOCC));
    std::snprintf(lgIncr, sizeof lgIncr, "%" PRIu64, U(r->logicalIncr));
    TRACE(TR_ASTXN, "Incrementing occupancy for volume %s(%d). Active=%s(+%s), Logical=%s(+%s).\n", v->volName,
          v->volId, act, actIncr, lg, lgIncr);
    s.row.SetInt(ST_NEXTSEQ, r->nextSeqNum);
    if (r->appendPosLen > 0)
      s.row.SetText(ST_APPENDPOS, std::string(r->appendPos, static_cast<size_t>(r->appendPosLen)));
    else s.row.SetNull(ST_APPENDPOS);
    s.row.SetInt(ST_SIDESEQ, r->sideSeqNum);
    // The state is taken from the old copy, since the row itself gets its new state just below.
    // The pool is looked up and its count changed under one hold of the mutex.
    if (old.Int(ST_FULLSTATE) == -1) {
      TRACE(TR_ASVOL, "Volume %s changed from PENDING state to FULL or FILLING.\n", v->volName);
      MutexHandle* m = as::Mutex();
      pkAcquireMutex(m);
      ssPoolDesc* p = AsStoreFindPool(old.Int(ST_POOLID));
      if (p == nullptr) OUT_DIAG("Error locating desriptor for pool %d.~", old.Int(ST_POOLID));
      else if (as::ChangePoolCount(p, 5) != 0) OUT_DIAG("Error updating storage pool %d info.~", p->poolId);
      pkReleaseMutex(m);
    }
    // Full is 1 and filling is 0; a volume is full when the record says so or when the device set
    // volAttr1.
    s.row.SetShort(ST_FULLSTATE, r->full || v->volAttr1 ? 1 : 0);
    if (v->volAttr2 && ServerVolume(txn, v, &s) != 0) return -1;
    unsigned char today[PACKED_DATE_LENGTH];
    as::Today(today);
    s.row.SetText(ST_LASTWRITE, Dated(today));
    // A volume that was not read before gets today as its last read date; an existing date is
    // kept.
    if (s.row.Null(ST_LASTREAD)) s.row.SetText(ST_LASTREAD, Dated(today));
    if ((rc = s.Insert(status)) != 0) return Failed(102, rc, kAsVolStatus);
    // The old assignment row goes before the new one is inserted, because its values, among them
    // the state and bytes written, may have changed.
    if ((rc = as::DeleteAssignment(assign, old)) != 0) return Failed(104, rc, kAsVolAssign);
    if ((rc = as::InsertAssignment(assign, s)) != 0) return Failed(102, rc, kAsVolAssign);
  }
  return 0;
}

// Sets every exclude-list entry of the volume to 0.
void RemoveExcludeVol(ssSession* s, int32_t volId) {
  // Entries are zeroed in place under the session's mutex; the count and the positions of the
  // other entries stay as they are.
  if (s == nullptr) return;
  pkAcquireMutex(&s->mutex);
  for (int i = 0; i < s->excludeVolCount; ++i)
    if (s->excludeVols[i] == volId) s->excludeVols[i] = 0;
  pkReleaseMutex(&s->mutex);
}

// Takes the freed amounts off each volume's status row and, when nothing is left on the volume,
// decides whether it becomes empty or pending. The decision is kept in the record (nowEmpty,
// nowPending, returnScratch), and EndCommitted acts on it only after the commit.
int PrepareDeallocation(asXferDesc* d, asTxnDesc* t) {
  tmTxnDesc* txn = d->txn;
  TableHandle* status = nullptr;
  TableHandle* assign = nullptr;
  if (as::Open(txn, kAsVolStatus, &status) != 0 || as::Open(txn, kAsVolAssign, &assign) != 0) return -1;
  for (asVolDealloc* r = t->deallocList; r != nullptr; r = r->next) {
    if (AsLockVolRoot(txn, AS_IX) != 0 || AsLockVolId(txn, r->volId, AS_X) != 0) return -1;
    as::StatusRow s;
    int rc = s.Read(status, r->volId, true);
    // A volume whose row is gone has nothing to count; any other failure
    // votes abort so that segments are never freed with the occupancy kept.
    if (rc == TB_NOT_FOUND) continue;
    if (rc != 0) return Failed(104, rc, kAsVolStatus);
    as::StatusRow old = s;
    r->poolId = s.Int(ST_POOLID);
    const uint64_t oldPhys = s.U64(ST_PHYSOCC);
    const uint64_t decr = U(r->activeDecr);
    // The subtraction stops at 0, as an unsigned value would wrap: 100 less 120 gives 0, not a
    // huge occupancy.
    const uint64_t phys = oldPhys > decr ? oldPhys - decr : 0;
    uint64_t log = s.row.Null(ST_LOGOCC) ? oldPhys : s.U64(ST_LOGOCC);
    log = log > U(r->logicalDecr) ? log - U(r->logicalDecr) : 0;
    // Logical occupancy may not exceed physical: from 100 physical and 90 logical, freeing 40 and
    // 10 leaves 60 and 80, and the 80 is cut to 60.
    if (log > phys) log = phys;
    s.row.Set(ST_PHYSOCC, as::Put64(phys));
    s.row.Set(ST_LOGOCC, as::Put64(log));
    bool elsewhere = false;
    if (phys == 0) {
      int32_t reuseDelay = 0;
      char className[AS_CLASS_NAME_SIZE + 1] = {};
      MutexHandle* m = as::Mutex();
      // What is needed of the pool and of the volume descriptor is copied while the mutex is held.
      // Afterwards both pointers are only compared with null, not followed.
      pkAcquireMutex(m);
      ssPoolDesc* p = AsStoreFindPool(r->poolId);
      if (p != nullptr) {
        reuseDelay = p->reuseDelay;
        const size_t n = strnlen(p->name, sizeof r->poolName - 1);
        std::memcpy(r->poolName, p->name, n);
        r->poolName[n] = '\0';
        std::snprintf(className, sizeof className, "%s", p->className);
      }
      asVolDesc* here = AsFindVol(r->volId);
      const bool ours = here != nullptr && here->session == d->session;
      pkReleaseMutex(m);
      if (p == nullptr) {
        OUT_DIAG("Error locating pool %d.~", r->poolId);
        return -1;
      }
      std::snprintf(r->volName, sizeof r->volName, "%s", s.row.Text(ST_VOLNAME).c_str());
      // A full volume whose device class answers 0 here stays full: it counts as empty, but
      // clearing returnScratch keeps EndCommitted from scheduling its deletion as scratch.
      if (s.Int(ST_FULLSTATE) == 1 && as::Device().testDevClassReclaim(className) == 0) {
        r->returnScratch = 0;
        r->nowEmpty = 1;
        outMsgf(1344, r->volName);
      } else if (reuseDelay > 0) {
        // With a reuse delay the volume waits in state -1, with today as the start of its pending
        // time.
        r->nowPending = 1;
        s.row.SetShort(ST_FULLSTATE, -1);
        unsigned char today[PACKED_DATE_LENGTH];
        as::Today(today);
        s.row.SetText(ST_PENDINGDATE, Dated(today));
      } else {
        r->nowEmpty = 1;
        s.row.SetShort(ST_FULLSTATE, 0);
      }
      // Without a descriptor here the volume may be in use remotely, so that is asked; with one,
      // it is elsewhere when another session holds it. If the question fails, the vote is abort.
      if (here == nullptr) {
        int inUse = 0;
        if (AsFindVolRemote(txn, r->volId, &inUse) != 0) return -1;
        elsewhere = inUse != 0;
      } else {
        elsewhere = !ours;
      }
      // Use elsewhere overrides the choice made above: the volume becomes pending even without a
      // reuse delay, and its write position and bytes written stay as they were.
      if (elsewhere) {
        r->nowPending = 1;
        r->nowEmpty = 0;
        s.row.SetShort(ST_FULLSTATE, -1);
        unsigned char today[PACKED_DATE_LENGTH];
        as::Today(today);
        s.row.SetText(ST_PENDINGDATE, Dated(today));
      } else {
        // Nobody else uses the volume, so its write position goes back to the start. With bytes
        // written at 0, the next allocation takes it for empty and starts a new write pass.
        s.row.Set(ST_BYTESWRITTEN, as::Put64(0));
        s.row.SetInt(ST_NEXTSEQ, 1);
        s.row.SetInt(ST_SIDESEQ, -1);
        s.row.SetNull(ST_APPENDPOS);
      }
      s.row.Set(ST_LOGOCC, as::Put64(0));
    }
    // Read before the access may be set to read-only below, so that EndCommitted tests the access
    // the volume had before. A missing move state is recorded as 8.
    r->access = static_cast<int16_t>(s.Int(ST_ACCESS));
    r->moveState = static_cast<int16_t>(s.row.Null(ST_MOVESTATE) ? 8 : s.Int(ST_MOVESTATE));
    r->scratch = s.Int(ST_SCRATCH) != 0 ? 1 : 0;
    if (r->nowEmpty && (r->scratch || !r->returnScratch) && r->access != VOL_OFFSITE && r->moveState != 9 &&
        !elsewhere)
      s.row.SetShort(ST_ACCESS, VOL_READONLY);
    if ((rc = s.Insert(status)) != 0) return Failed(102, rc, kAsVolStatus);
    // The assignment row is replaced only when the volume changed to empty or pending; a mere drop
    // in occupancy leaves it alone.
    if (r->nowEmpty || r->nowPending) {
      if ((rc = as::DeleteAssignment(assign, old)) != 0) return Failed(104, rc, kAsVolAssign);
      as::StatusRow moved = s;
      // A volume that does not return to scratch keeps its former state in the assignment row.
      if (!r->returnScratch) moved.row.SetShort(ST_FULLSTATE, old.Int(ST_FULLSTATE));
      if (elsewhere) moved.row.Set(ST_BYTESWRITTEN, as::Put64(old.U64(ST_BYTESWRITTEN)));
      if ((rc = as::InsertAssignment(assign, moved)) != 0) return Failed(102, rc, kAsVolAssign);
    }
    if (r->nowEmpty && r->scratch && r->access != VOL_OFFSITE && r->moveState != 9 && elsewhere) {
      int flag = 1;
      if (AsUpdateVolList(txn, r->volId, r->volName, &flag) != 0) return -1;
    }
    // An emptied volume that can be used again must not stay barred by this session's exclude
    // list.
    if (r->nowEmpty && r->returnScratch) RemoveExcludeVol(d->session, r->volId);
  }
  return 0;
}

// Works in three passes: the new positions go into the descriptors, then the written volumes are
// closed or released, then the volumes emptied by the transaction are settled. The first pass
// needs the descriptors, so it is finished before any of them is released.
void EndCommitted(asXferDesc* d, asTxnDesc* t, asSession* a) {
  for (asVolAlloc* r = t->allocList; r != nullptr; r = r->next) {
    asVolDesc* v = r->vol;
    if (r->wasEmpty) {
      TRACE(TR_ASTXN, "Decrementing empty vol count in pool %d.\n", v->poolId);
      v->isEmpty = 0;
      MutexHandle* m = as::Mutex();
      pkAcquireMutex(m);
      // A volume that was forced full without a byte written leaves the empty count alone. The
      // test of emptyVols below keeps the count from falling under 0.
      if (U(r->activeIncr) != 0) {
        ssPoolDesc* p = AsStoreFindPool(v->poolId);
        if (p == nullptr) OUT_DIAG("Error locating desriptor for pool %d.~", v->poolId);
        else if (p->asExt != nullptr && p->asExt->emptyVols > 0 && as::ChangePoolCount(p, 5) != 0)
          OUT_DIAG("Error updating storage pool %d info.~", v->poolId);
      }
      pkReleaseMutex(m);
      as::NotifyPool(v->poolId, 0);
      if (r->full && r->forceFull && U(r->activeIncr) == 0) outMsgf(1344, v->volName);
    }
    // The positions reach the descriptor only here, after the commit; EndAborted does not copy
    // them.
    v->nextSeqNum = r->nextSeqNum;
    v->sideSeqNum = r->sideSeqNum;
    std::memcpy(v->appendPos, r->appendPos, static_cast<size_t>(r->appendPosLen));
    v->appendPosLen = r->appendPosLen;
    if (r->full) {
      v->reuse = AS_REUSE_REMOVE;
      AsCancelVolWrite(v->volId);
    }
  }
  for (asVolAlloc* r = t->allocList; r != nullptr; r = r->next) {
    asVolDesc* v = r->vol;
    // The session's current output volume stays open and held for its next write; only its
    // allocation mark is cleared.
    if (a != nullptr && a->outVol == v) {
      v->allocated = 0;
      continue;
    }
    if (v->open) AsCloseVol(v);
    // The volume is also the session's input volume, which still refers to the descriptor, so it
    // is closed but not released.
    if (a != nullptr && a->inVol == v) continue;
    AsReleaseVol(v, 1);
  }
  for (asVolDealloc* r = t->deallocList; r != nullptr; r = r->next) {
    // Volumes that still hold data change neither pool counts nor scratch volumes.
    if (!r->nowEmpty && !r->nowPending) continue;
    TRACE(TR_ASTXN, "Incrementing empty vol count in pool %d.\n", r->poolId);
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    ssPoolDesc* p = AsStoreFindPool(r->poolId);
    if (p == nullptr) OUT_DIAG("Error locating desriptor for pool %d.~", r->poolId);
    else if (as::ChangePoolCount(p, 1) != 0) OUT_DIAG("Error updating storage pool %d info.~", r->poolId);
    pkReleaseMutex(m);
    if (r->nowPending && r->scratch) {
      pkAcquireMutex(m);
      const ssLeasedVol* lease = AsStoreFindLeasedVol(r->volId);
      // The answer is kept as a flag so that the lease record is not touched once the mutex is
      // released. A lease in mode 1 or 2 suppresses the message.
      const bool leased = lease != nullptr && (lease->mode == 1 || lease->mode == 2);
      pkReleaseMutex(m);
      if (!leased) outMsgf(1342, r->volName, r->poolName);
    } else if (r->nowEmpty && r->scratch && r->access != VOL_OFFSITE && r->moveState != 9) {
      pkAcquireMutex(m);
      asVolDesc* here = AsFindVol(r->volId);
      const bool ours = here != nullptr && here->session == d->session;
      pkReleaseMutex(m);
      // When another session holds the volume by now, it is neither closed nor scheduled for
      // deletion here.
      if (here == nullptr || ours) {
        if (ours) {
          // The session's references to the volume are cleared, and its event sent, before the
          // release below, so that the session is not left pointing to a released descriptor.
          if (a != nullptr && a->inVol == here) {
            TRACE(TR_ASTXN, "Releasing session input volume %s(%d).\n", here->volName, here->volId);
            a->inVol = nullptr;
            AsForgetHeldSeg(a);
            AsStoreSendVolEvent(d->session, 21, here->volName, 0);
          }
          if (a != nullptr && a->outVol == here) a->outVol = nullptr;
          AsCloseVol(here);
          // The transaction committing here still holds the volume's lock:
          // the emptied volume is settled below, not by the release's
          // check for deletion, whose transaction would wait for that lock
          // for ever.
          as::ReleaseVol(here, 1, false);
        }
        // The name comes from the record, filled at prepare, because there may be no descriptor
        // here and one of our own has just been released.
        if (r->returnScratch) AsScheduleDeleteScratch(r->volName);
        else outMsgf(1344, r->volName);
      }
    }
    as::NotifyPool(r->poolId, 0);
  }
}

// Undoes the use of the written volumes. The deallocation list is not looked at: its changes were
// made only to table rows and to its own records.
void EndAborted(asXferDesc* d, asTxnDesc* t, asSession* a) {
  for (asVolAlloc* r = t->allocList; r != nullptr; r = r->next) {
    asVolDesc* v = r->vol;
    const bool current = a != nullptr && a->outVol == v;
    if (v->isScratch && v->isEmpty && !current) {
      char name[AS_VOL_NAME_SIZE];
      // The name is copied first because it is needed after the release, when the descriptor may
      // no longer be used.
      std::snprintf(name, sizeof name, "%s", v->volName);
      // A scratch volume that the device forced full is not scheduled for deletion but reported by
      // message 1344.
      const bool wormFull = r->full && r->forceFull;
      AsCloseVol(v);
      AsReleaseVol(v, 1);
      if (wormFull) outMsgf(1344, name);
      else AsScheduleDeleteScratch(name);
    } else if (current) {
      // The session keeps its current output volume, but the aborted data may have moved the
      // device beyond the last committed position, so the position is marked uncertain.
      v->allocated = 0;
      v->posUncertain = 1;
    } else {
      AsCloseVol(v);
      if (a == nullptr || a->inVol != v) AsReleaseVol(v, 1);
    }
  }
  if (a != nullptr && a->forceRelease) AsForceRelease(d->session, a, 0, 0, 1);
}

void FreeRecords(asTxnDesc* t) {
  // Each record is unlinked before it is freed, so the list head does not point to freed storage.
  while (asVolAlloc* r = t->allocList) {
    t->allocList = r->next;
    PK_FREE(r);
  }
  while (asVolDealloc* r = t->deallocList) {
    t->deallocList = r->next;
    PK_FREE(r);
  }
  // The list may be the single entry built into the descriptor, which is not a block of its own
  // and must not be freed.
  if (t->inclVolList != nullptr && t->inclVolList != &t->inclVolOne) PK_FREE(t->inclVolList);
  t->inclVolList = nullptr;
  t->inclVolCount = 0;
}

}  // namespace

namespace as {

// Changes one volume's status row in a transaction of its own. The volume is locked exclusively
// before the row is read, so `change` works on a row that others cannot alter meanwhile. Every
// failure before the final step aborts the transaction; a nonzero result of `change` does too and
// is returned unaltered.
int OwnStatusChange(int32_t volId, int (*change)(StatusRow& row, void* context), void* context,
                    bool moveAssignment) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return AS_NO_MEMORY;
  if (AsLockVolRoot(txn, AS_IX) != 0 || AsLockVolId(txn, volId, AS_X) != 0) {
    tmAbort(txn);
    return AS_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  TableHandle* assign = nullptr;
  if (Open(txn, kAsVolStatus, &h) != 0 || (moveAssignment && Open(txn, kAsVolAssign, &assign) != 0)) {
    tmAbort(txn);
    return AS_INTERNAL;
  }
  StatusRow s;
  int rc = s.Read(h, volId, true);
  if (rc != 0) {
    tmAbort(txn);
    return rc == TB_NOT_FOUND ? AS_VOL_NOT_FOUND : ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolStatus);
  }
  // Needed for DeleteAssignment, which finds the old row by the values from before the change.
  StatusRow old = s;
  if ((rc = change(s, context)) != 0) {
    tmAbort(txn);
    return rc;
  }
  if ((rc = s.Insert(h)) != 0) {
    tmAbort(txn);
    return ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolStatus);
  }
  if (moveAssignment) {
    // A missing assignment row is no failure here, unlike at prepare: the insert below then simply
    // creates it.
    if ((rc = DeleteAssignment(assign, old)) != 0 && rc != TB_NOT_FOUND) {
      tmAbort(txn);
      return ChangeFailure(__FILE__, __LINE__, 104, rc, kAsVolAssign);
    }
    if ((rc = InsertAssignment(assign, s)) != 0) {
      tmAbort(txn);
      return ChangeFailure(__FILE__, __LINE__, 102, rc, kAsVolAssign);
    }
  }
  return EndOwnTxn(__FILE__, __LINE__, txn);
}

}  // namespace as

namespace {

// The destinations of the transfer (the primary alone without
// simultaneous write) and the parts of destination i.
int Destinations(const asXferDesc* d) {
  // Only transfer types 1 and 3 can have several destinations. The result is at least 1, so the
  // callers' loops reach the primary part even without a session.
  if (d->session == nullptr || (d->transferType != 1 && d->transferType != 3)) return 1;
  const int n = as::DestCount(d->session);
  return n > 1 ? n : 1;
}
asTxnDesc*& TxnSlot(asXferDesc* d, int i) {
  // A reference to the slot itself is returned, so FreePart can set it to null. Index 0 is the
  // primary's field, the others lie in the array.
  return reinterpret_cast<asTxnDesc*&>(i == 0 ? d->asTxn : d->sinkAttrAsTxn[i]);
}
asSession* SessionPart(asXferDesc* d, int i) {
  if (d->session == nullptr) return nullptr;
  // The result may be null, which the functions given it test before each use.
  return i == 0 ? AsSessionOf(d->session) : static_cast<asSession*>(d->session->sinkAsSessions[i]);
}
void FreePart(asXferDesc* d, int i) {
  asTxnDesc*& t = TxnSlot(d, i);
  // An empty slot is accepted and a freed one is set to null, so a part may be passed here again.
  if (t == nullptr) return;
  FreeRecords(t);
  AsFreeTxnDesc(t);
  t = nullptr;
}
// Copy destinations' parts left beyond the destinations (a set-up of an
// earlier store of the transaction with more destinations).
void FreeStrayParts(asXferDesc* d, int from) {
  // Starts at 1 at the lowest, so the primary's part is not freed here whatever `from` is.
  for (int i = from < 1 ? 1 : from; i < SS_MAX_SINKS; ++i) FreePart(d, i);
}

}  // namespace

// Votes for all destinations together: read-only when no part has work, commit when every active
// part has been prepared, abort at the first failure.
int AsPrepareTxn(asXferDesc* d) {
  const int n = Destinations(d);
  FreeStrayParts(d, n);
  // Only reports and gives the vote. The parts and the latch stay as they are for AsEndTxn, which
  // frees and releases them.
  auto abort = [&]() {
    char tid[32] = {};
    tmPrtTid(d->txn, tid);
    outMsgf(1181, __FILE__, __LINE__, tid);
    return tmVoteAbort;
  };
  bool active = false;
  bool latch = false;
  for (int i = 0; i < n; ++i) {
    TRACE(TR_ASTXN, "Prepare for txn commit or abort; index %d.\n", i);
    asTxnDesc* t = TxnSlot(d, i);
    if (t == nullptr) continue;
    if (t->allocSegOpen) {
      OUT_DIAG("Segment still open for allocation.~");
      return abort();
    }
    if (t->rtrvSegOpen) {
      OUT_DIAG("Segment still open for retrieval.~");
      return abort();
    }
    // Deallocations are handled with the primary part alone, so a copy destination without
    // allocations is dropped even if its deallocation list has entries.
    if (t->allocList == nullptr && (i > 0 || t->deallocList == nullptr)) {
      FreePart(d, i);
      if (n == 1) TRACE(TR_ASTXN, "No allocation or deallocation activity: vote read_only.\n");
      else TRACE(TR_ASTXN, "No allocation or deallocation activity; index %d.\n", i);
      continue;
    }
    active = true;
    asSession* a = SessionPart(d, i);
    // No committed segment may lie beyond what the device has flushed.
    if (t->curAlloc != nullptr && AsPrepareOutput(d, i) != 0) return abort();
    // One volume latch for the transaction, whichever part holds it.
    if (!latch) {
      // Another part may hold the latch from an earlier step; it is acquired only when none does,
      // as a second request by the same transaction is not wanted.
      for (int j = 0; j < n; ++j)
        if (TxnSlot(d, j) != nullptr && TxnSlot(d, j)->latchHeld) latch = true;
      if (!latch) AsAcquireVolLatch();
      latch = true;
    }
    // Set before the rows are changed, so that AsEndTxn finds the latch held even when this part's
    // preparation fails.
    t->latchHeld = 1;
    if (t->allocList != nullptr && PrepareAllocation(d, t, a) != 0) return abort();
    if (i == 0 && t->deallocList != nullptr && PrepareDeallocation(d, t) != 0) return abort();
  }
  // Every part has then been freed or was null, and this function has not acquired the latch.
  if (!active) return tmVoteReadOnly;
  TRACE(TR_ASTXN, "Ending prepare for txn commit or abort.\n");
  return tmVoteCommit;
}

// Finishes each part by the outcome, 0 being a commit, and frees it. It also serves a transaction
// that ends without a completed prepare, so it cannot count on the latch being held.
void AsEndTxn(asXferDesc* d, int outcome) {
  TRACE(TR_ASTXN, "AS transaction ending.\n");
  const int n = Destinations(d);
  FreeStrayParts(d, n);
  bool latch = false;
  // All parts are searched before the first is freed, since the mark may be on a later one.
  for (int i = 0; i < n; ++i)
    if (TxnSlot(d, i) != nullptr && TxnSlot(d, i)->latchHeld) latch = true;
  for (int i = 0; i < n; ++i) {
    asTxnDesc* t = TxnSlot(d, i);
    if (t == nullptr) continue;
    TRACE(TR_ASTXN, "AS Ending; index %d; outcome %d.\n", i, outcome);
    // Reached when no part was marked: the latch is acquired once, at the first part that exists,
    // and covers the rest of the loop.
    if (!latch) {
      AsAcquireVolLatch();
      latch = true;
    }
    asSession* a = SessionPart(d, i);
    if (outcome == 0) EndCommitted(d, t, a);
    else EndAborted(d, t, a);
    FreePart(d, i);
  }
  // Released once, after the last destination, so the volume descriptors of all parts are settled
  // under the same latch.
  if (latch) AsReleaseVolLatch();
}
