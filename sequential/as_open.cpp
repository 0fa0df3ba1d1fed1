// Opening and closing an acquired volume on its mount point: empty volumes
// (scratch or defined), active volumes and volumes of a sequential data
// stream, the definition of a scratch volume at its first mount, the
// acceptance of a stream's scratch cartridge, and the mapping of the device
// layer's open codes. Works with as_outvol.cpp and as_invol.cpp, which
// choose the volumes; see sequential/README.md ("Volume acquisition").
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

// Mounts a chosen volume on a mount point that is already held, and closes it again. AsOpenVol
// picks the path by the descriptor's use and emptiness; the paths share CallOpen, mark the
// descriptor open before the device call and closed after a failure. If the library picks the
// cartridge, the offered name is normally claimed in a transaction by AsTestScratchVol or
// AsTestSdVol, and a name already taken leads to a rejection and another mount. The claims run
// under the volume latch, while the open state changes under the sequential-storage mutex.
const char* YesNo(int v) { return v != 0 ? "Yes" : "No"; }

// Whether the volume's class has device type SERVER.
bool IsServerClass(int32_t classId) {
  int isServer = 0;
  char name[80] = "";
  // A failed query counts as not SERVER, so MapOpenFailure does not mark a volume unavailable on
  // the strength of it.
  if (as::Device().getServerName("", classId, &isServer, name) != 0) return false;
  return isServer != 0;
}

// The pvrOpen failure mapped to sequential storage's code, with messages.
// `scratchForm`: the volume has no name yet (messages 1403 to 1405).
int MapOpenFailure(asVolDesc* d, int rc, bool scratchForm, bool stream) {
  switch (rc) {
    case 2:
      if (scratchForm) outMsgf(1403);
      else outMsgf(1400, d->volName);
      return AS_CANCELLED;
    case 3:
      if (scratchForm) {
        outMsgf(1405);
      } else {
        outMsgf(1402, d->volName);
        // Stream volumes and volumes without an id are left out of the marking.
        if (!stream && d->volId != 0) asMakeVolUnavailable(d->volId);
      }
      return AS_VOL_UNUSABLE;
    case PVR_VOL_OPEN_FAILED:
      if (scratchForm) outMsgf(1404);
      else outMsgf(1401, d->volName);
      // A failed open marks the volume unavailable in a SERVER class alone; in other classes the
      // caller just gets AS_MOUNT_FAILED.
      if (!stream && d->volId != 0 && IsServerClass(d->classId)) asMakeVolUnavailable(d->volId);
      return AS_MOUNT_FAILED;
    case PVR_VOL_NO_MEMORY: return AS_NO_MEMORY;
    case PVR_VOL_INTERNAL: return AS_INTERNAL;
    case PVR_VOL_NO_DRIVE_FREED: return AS_RETRY_OTHER_DRIVE;
    case 60: return AS_LIB_UNAVAILABLE;
    default: OUT_DIAG("Unknown result code (%d) from pvrOpen.~", rc); return AS_INTERNAL;
  }
}

void MarkOpen(asVolDesc* d, pvrMountDesc* mp) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  // These are set before pvrOpen runs, so TestMpPreemption, which looks for an open descriptor
  // with this handle, can find the holder while the mount is still under way.
  d->openInProgress = 1;
  d->open = 1;
  d->mpHandle = mp;
  pkReleaseMutex(m);
}

// The open call has answered: the volume is no longer being opened.
void EndOpening(asVolDesc* d) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  d->openInProgress = 0;
  pkReleaseMutex(m);
}

void MarkClosed(asVolDesc* d) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  d->openInProgress = 0;
  d->open = 0;
  d->mpHandle = nullptr;
  pkReleaseMutex(m);
}

void CloseRemove(asVolDesc* d) {
  // Asks for the volume to be removed from the mount point, though AsCloseVol turns this back to 0
  // for a bitfile volume that others wait for.
  d->reuse = 1;
  AsCloseVol(d);
}

// pvrOpen with the descriptor's values; the name buffer is the descriptor's.
int CallOpen(asVolDesc* d, pvrMountDesc* mp, int side, int emptyFlag, int firstUse, const char* poolName,
             int32_t poolId, int32_t idOrSeq, int* twoSided, HiLo64* estCap) {
  int nameLen = static_cast<int>(std::strlen(d->volName));
  if (emptyFlag != 0) d->volAttrLen = 0;
  int attrLen = d->volAttrLen;
  // The device call works on a copy, so a failed open leaves the descriptor's attribute bytes
  // alone. They are replaced after a successful open of an empty volume, if the returned length
  // fits.
  char attr[AS_VOLATTR_SIZE];
  std::memcpy(attr, d->volAttr, sizeof attr);
  int rc = pvrOpen(d->classId, mp, d->volName, &nameLen, side, d->mountMode, d->use, emptyFlag, firstUse, twoSided,
                   estCap, attr, &attrLen, poolName, poolId, idOrSeq, 0, d->location);
  if (rc == 0) {
    // The device call writes an offered name straight into volName; a length below
    // AS_VOL_NAME_SIZE leaves room for this null.
    if (nameLen >= 0 && nameLen < AS_VOL_NAME_SIZE) d->volName[nameLen] = '\0';
    if (emptyFlag != 0 && attrLen >= 0 && attrLen <= AS_VOLATTR_SIZE) {
      std::memcpy(d->volAttr, attr, static_cast<size_t>(attrLen));
      d->volAttrLen = attrLen;
    }
  }
  return rc;
}

int HomePosFailure(asVolDesc* d, int rc) {
  switch (rc) {
    case PVR_VOL_NO_MEMORY: return AS_NO_MEMORY;
    case PVR_VOL_INTERNAL: return AS_INTERNAL;
    case 30:
    case 31:
    case 32:
    case 33: outMsgf(1401, d->volName); return AS_MOUNT_FAILED;
    case 60: outMsgf(1401, d->volName); return AS_LIB_UNAVAILABLE;
    default: OUT_DIAG("Unknown result code (%d) from pvrGetHomePos.~", rc); return AS_INTERNAL;
  }
}

std::string_view EstCapText(const HiLo64& cap, char* buffer, size_t size) {
  // hi holds the upper 32 bits, so hi 1 and lo 5 print as 4294967301. The view points into the
  // caller's null-ended buffer, which is why its data() can go to %s.
  std::snprintf(buffer, size, "%llu",
                static_cast<unsigned long long>((static_cast<uint64_t>(cap.hi) << 32) | cap.lo));
  return buffer;
}

int OpenEmptyVol(asVolDesc* d, pvrMountDesc* mp) {
  TRACE(TR_ASMOUNT, "Mounting empty volume %s(%d), side %d, pool %s(%d).\n", d->volName, d->volId, 0, d->poolName,
        d->poolId);
  // A new scratch volume must come without a name because the library supplies it, and a defined
  // volume must bring one. The two checks catch a descriptor whose flag and name disagree before
  // anything is mounted.
  if (d->isNewScratch != 0 && d->volName[0] != '\0') {
    OUT_DIAG("Scratch volume name is non-NULL.~");
    return AS_INTERNAL;
  }
  if (d->isNewScratch == 0 && d->volName[0] == '\0') {
    OUT_DIAG("Non-scratch volume name is NULL.~");
    return AS_INTERNAL;
  }
  if (d->mountMode != 1) {
    OUT_DIAG("Empty volume mount mode not R/W.~");
    return AS_INTERNAL;
  }
  int twoSided = 0;
  HiLo64 estCap{0, 0};
  // A library that keeps offering cartridges whose names are taken is asked
  // again each time; the mount itself can be cancelled.
  for (;;) {
    MarkOpen(d, mp);
    int rc = CallOpen(d, mp, 0, 1, d->isFirstMount, d->poolName, d->poolId, d->volId, &twoSided, &estCap);
    EndOpening(d);
    if (rc != 0) {
      MarkClosed(d);
      return MapOpenFailure(d, rc, d->isNewScratch != 0, false);
    }
    // A defined volume has its name and records already; the rest of the loop concerns a cartridge
    // chosen by the library.
    if (d->isNewScratch == 0) break;
    if (d->volName[0] == '\0') {
      OUT_DIAG("NULL scratch volume name returned by PVR.~");
      CloseRemove(d);
      return AS_INTERNAL;
    }
    if (pvrCheckVolMediaType(mp) != 0) {
      CloseRemove(d);
      return AS_INTERNAL;
    }
    TRACE(TR_ASMOUNT, "Scratch volume name %s submitted by PVR.\n", d->volName);
    char offered[AS_VOL_NAME_SIZE];
    std::snprintf(offered, sizeof offered, "%s", d->volName);
    rc = AsTestScratchVol(d, offered);
    if (rc == 0) break;
    // AS_NO_VOLUME means that the name is taken and another cartridge may do; other codes end the
    // open. The name is cleared after the close, whose trace still prints it.
    if (rc != AS_NO_VOLUME) {
      CloseRemove(d);
      d->volName[0] = '\0';
      return rc;
    }
    TRACE(TR_ASMOUNT, "Volume %s is already in use; scratch volume mount rejected.\n", offered);
    // The rejection takes the place of a close, so the descriptor is marked closed directly and
    // AsCloseVol is not involved.
    pvrReject(d->classId, mp);
    MarkClosed(d);
    // The next round hands this same buffer to pvrOpen, so the refused name must not remain in it.
    d->volName[0] = '\0';
    TRACE(TR_ASMOUNT, "Retrying scratch volume mount for storage pool %s(%d).\n", d->poolName, d->poolId);
  }
  // Comes after the loop because a scratch volume's records are first inserted by
  // AsTestScratchVol.
  int rc = AsUpdateMountCount(d->volId);
  if (rc != 0) {
    CloseRemove(d);
    return rc;
  }
  char pos[AS_POSITION_SIZE] = {};
  int posLen = 0;
  rc = pvrGetHomePos(d->classId, mp, pos, &posLen);
  if (rc != 0) {
    int mapped = HomePosFailure(d, rc);
    CloseRemove(d);
    return mapped;
  }
  // A length outside the buffer is taken as no position, which keeps the copy within bounds.
  if (posLen < 0 || posLen > AS_POSITION_SIZE) posLen = 0;
  // An empty volume is appended to from its home position, so that position is stored as the
  // append position.
  std::memcpy(d->appendPos, pos, static_cast<size_t>(posLen));
  d->appendPosLen = posLen;
  d->twoSided = twoSided;
  rc = AsUpdateEmptyVol(d->volId, d->appendPos, d->appendPosLen, reinterpret_cast<const unsigned char*>(d->volAttr),
                        d->volAttrLen, estCap.lo, estCap.hi, twoSided);
  if (rc != 0) {
    CloseRemove(d);
    return rc;
  }
  // Cleared after the records are updated, so a failure before this point leaves the volume marked
  // for its first mount.
  d->isFirstMount = 0;
  char capText[32];
  TRACE(TR_ASMOUNT, "Empty volume %s(%d), pool %s(%d) mounted; EstCap=%s, TwoSided=%s.\n", d->volName, d->volId,
        d->poolName, d->poolId, EstCapText(estCap, capText, sizeof capText).data(), YesNo(twoSided));
  return 0;
}

int OpenActiveVol(asVolDesc* d, pvrMountDesc* mp, int side) {
  TRACE(TR_ASMOUNT, "Mounting active volume %s(%d), side %d, pool %s(%d).\n", d->volName, d->volId, side, d->poolName,
        d->poolId);
  if (d->volName[0] == '\0') {
    OUT_DIAG("Active volume name is NULL.~");
    return AS_INTERNAL;
  }
  MarkOpen(d, mp);
  int twoSided = 0;
  HiLo64 estCap{0, 0};
  // With the empty flag at 0, CallOpen sends the stored attributes and does not overwrite them.
  int rc = CallOpen(d, mp, side, 0, 0, d->poolName, d->poolId, d->volId, &twoSided, &estCap);
  EndOpening(d);
  if (rc != 0) {
    MarkClosed(d);
    return MapOpenFailure(d, rc, false, false);
  }
  rc = AsUpdateMountCount(d->volId);
  if (rc != 0) {
    CloseRemove(d);
    return rc;
  }
  TRACE(TR_ASMOUNT, "Active volume %s(%d), side %d, pool %s(%d) mounted.\n", d->volName, d->volId, side, d->poolName,
        d->poolId);
  return 0;
}

int OpenSdVol(asVolDesc* d, pvrMountDesc* mp) {
  TRACE(TR_ASMOUNT, "Mounting sequential data volume \"%s\", side %d, sequence number %d.\n", d->volName, 0,
        d->volSeqNum);
  // Noted before the loop, because CallOpen writes the offered name into volName and a later test
  // would take it for a given one.
  const bool named = d->volName[0] != '\0';
  int twoSided = 0;
  HiLo64 estCap{0, 0};
  for (;;) {
    MarkOpen(d, mp);
    int rc = CallOpen(d, mp, 0, d->isEmpty, d->isFirstMount, "", 0, d->volSeqNum, &twoSided, &estCap);
    EndOpening(d);
    if (rc != 0) {
      MarkClosed(d);
      if (!named) d->volName[0] = '\0';
      return MapOpenFailure(d, rc, !named, true);
    }
    if (named) break;
    TRACE(TR_ASMOUNT, "Volume name %s submitted by PVR.\n", d->volName);
    char offered[AS_VOL_NAME_SIZE];
    std::snprintf(offered, sizeof offered, "%s", d->volName);
    ssVars* s = as::Ss();
    if (s != nullptr && s->utilityMode != 0) {
      // Without a database only the stream's own list of the volumes it
      // used already can refuse the name.
      asSession* a = AsSessionOf(d->session);
      rc = AsStoreSdStreamUsedVol(static_cast<const asSdStream*>(a != nullptr ? a->sdStream : nullptr), offered) != 0
               ? AS_NO_VOLUME
               : 0;
    } else {
      rc = AsTestSdVol(d, offered);
    }
    if (rc == 0) break;
    if (rc != AS_NO_VOLUME) {
      CloseRemove(d);
      d->volName[0] = '\0';
      return rc;
    }
    pvrReject(d->classId, mp);
    MarkClosed(d);
    d->volName[0] = '\0';
    TRACE(TR_ASMOUNT, "Volume %s is already in use; seqential data volume mount rejected.\n", offered);
    TRACE(TR_ASMOUNT, "Retrying sequential data volume mount.\n");
  }
  d->twoSided = twoSided;
  TRACE(TR_ASMOUNT, "Sequential data volume %s, sequence number %d, mounted. TwoSided=%s.\n", d->volName,
        d->volSeqNum, YesNo(twoSided));
  return 0;
}

// Whether the name is taken: a storage-pool volume, or used per the volume
// history. 0 with *taken, or 267.
int NameTaken(tmTxnDesc* t, const char* name, bool checkHistory, bool* taken) {
  *taken = false;
  int32_t volId = 0, poolId = 0, strategy = 0;
  int rc = AsStoreTestVol(t, name, &volId, &poolId, &strategy);
  if (rc == 0 && volId != 0) {
    *taken = true;
    return 0;
  }
  // Without the history check, a name that no storage-pool volume has counts as free.
  if (!checkHistory) return 0;
  int used = 0;
  rc = AsRoadIsVolumeUsed(t, name, &used);
  if (rc != 0) {
    OUT_DIAG("Error %d querying Volume History for volme name conflict.~", rc);
    return AS_INTERNAL;
  }
  *taken = used != 0;
  return 0;
}

// Whether the volume id or name is held here or by another server.
int HeldAnywhere(tmTxnDesc* t, const asVolDesc* d, const char* name, bool* held) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  // The descriptor being opened may already carry the offered name and does not count as a holder.
  // Other servers are asked only if no other descriptor here has the name.
  asVolDesc* here = AsFindVolByName(name);
  pkReleaseMutex(m);
  *held = here != nullptr && here != d;
  if (*held) return 0;
  int remote = 0;
  int rc = AsFindVolByNameRemote(t, name, &remote);
  if (rc != 0) return rc;
  *held = remote != 0;
  return 0;
}

// Ends a latched transaction that did not do its work: aborted, the latch
// given back; answers rc.
int AbortLatched(tmTxnDesc* t, int rc) {
  tmAbort(t);
  AsReleaseVolLatch();
  return rc;
}

// Begins a latched transaction that gives `name` to a volume: the name
// locked in the mode, and neither a storage-pool volume's nor one the volume
// history used. 0 with the transaction begun, or the refusal with nothing
// held.
int BeginNameClaim(const char* name, int lockMode, tmTxnDesc** t) {
  if (int rc = as::BeginLatchedTxn(t); rc != 0) return rc;
  // The name is locked before it is looked up, so the checks are made under the lock the caller
  // goes on to use. On success the caller has to end the transaction and give back the latch.
  if (AsStoreLockVolName(*t, name, lockMode) != 0) return AbortLatched(*t, AS_LOCK_REFUSED);
  bool taken = false;
  int rc = NameTaken(*t, name, true, &taken);
  if (rc != 0) return AbortLatched(*t, rc);
  if (taken) return AbortLatched(*t, AS_NO_VOLUME);
  return 0;
}

}  // namespace

int AsOpenVol(asVolDesc* volDesc, pvrMountDesc* mp, int side, int destIndex) {
  if (volDesc == nullptr || mp == nullptr) {
    OUT_DIAG("Invalid volume or mount point for open.~");
    return AS_INTERNAL;
  }
  // Set before the open is tried, so it stays 1 after a failed open too.
  volDesc->posUncertain = 1;
  const bool output = volDesc->mode == 1;
  AsStoreSendMountEvent(volDesc->session, output ? 5 : 3, volDesc->volName, destIndex);
  int rc;
  switch (volDesc->use) {
    case MPUSE_BITFILE:
    case MPUSE_BITFILE_NBH:
      // With reopenActive set, even an empty volume takes the active path, which leaves its
      // attributes and append position as they are.
      rc = volDesc->isEmpty != 0 && volDesc->reopenActive == 0 ? OpenEmptyVol(volDesc, mp)
                                                                : OpenActiveVol(volDesc, mp, side);
      break;
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10: rc = OpenSdVol(volDesc, mp); break;
    default: OUT_DIAG("Invalid volume use count - %d.~", volDesc->use); rc = AS_INTERNAL; break;
  }
  // Some failures come before MarkOpen and others have closed the descriptor already; repeating
  // the call changes nothing for those.
  if (rc != 0) MarkClosed(volDesc);
  // Sent after a failure too, so each start event gets its end: 5 is followed by 6 for output, 3
  // by 4 for input.
  AsStoreSendMountEvent(volDesc->session, output ? 6 : 4, nullptr, destIndex);
  return rc;
}

void AsCloseVol(asVolDesc* volDesc) {
  // Does nothing on a descriptor that is not open, so a second close has no effect.
  if (volDesc == nullptr || volDesc->open == 0) return;
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  // If others wait for the volume, it stays mounted for them, even when CloseRemove asked for
  // removal.
  if ((volDesc->use == MPUSE_BITFILE || volDesc->use == MPUSE_BITFILE_NBH) && volDesc->waiters > 0)
    volDesc->reuse = 0;
  // The handle is read under the mutex, but the device closes outside it. MarkClosed comes last,
  // so the descriptor shows its handle until the device is done.
  pvrMountDesc* mp = volDesc->mpHandle;
  pkReleaseMutex(m);
  TRACE(TR_ASMOUNT, "Closing volume %s(%d), reuse=%s.\n", volDesc->volName, volDesc->volId,
        volDesc->reuse == 0 ? "Keep" : "Remove");
  // A volume read for bitfiles stays mounted for the session's next
  // objects; the session's end dismounts what is still kept for it.
  const bool read = volDesc->mode == 0 && (volDesc->use == MPUSE_BITFILE || volDesc->use == MPUSE_BITFILE_NBH);
  if (mp != nullptr && read) pvrCloseInput(volDesc->classId, mp, volDesc->reuse, volDesc->session);
  else if (mp != nullptr) pvrClose(volDesc->classId, mp, volDesc->reuse);
  MarkClosed(volDesc);
}

// Claims the offered name for the new scratch volume. The three inserts and updates share one
// transaction, so a failure before its end undoes them together; AS_NO_VOLUME makes OpenEmptyVol
// reject the cartridge and ask for another.
int AsTestScratchVol(asVolDesc* volDesc, const char* name) {
  if (volDesc == nullptr || name == nullptr) return AS_INTERNAL;
  if (volDesc->isNewScratch == 0) {
    OUT_DIAG("Volume not scratch.~");
    return AS_INTERNAL;
  }
  tmTxnDesc* t = nullptr;
  if (int rc = BeginNameClaim(name, AS_X, &t); rc != 0) return rc;
  auto fail = [&](int rc) { return AbortLatched(t, rc); };
  if (AsLockVolRoot(t, AS_IX) != 0 || AsLockVolId(t, volDesc->volId, AS_X) != 0) return fail(AS_LOCK_REFUSED);
  bool held = false;
  int rc = HeldAnywhere(t, volDesc, name, &held);
  // Mapped to AS_INTERNAL so that a failed query is not mistaken for a name in use, which would
  // send OpenEmptyVol round again.
  if (rc != 0) return fail(AS_INTERNAL);
  if (held) return fail(AS_NO_VOLUME);
  rc = AsInsertVolId(t, volDesc->volId, name, volDesc->poolId, VOL_READWRITE, nullptr, 1);
  if (rc != 0) return fail(rc);
  rc = AsStoreInsertVolume(t, name, volDesc->volId, volDesc->poolId, SS_STRATEGY_SEQ, nullptr);
  if (rc != 0) return fail(AS_INTERNAL);
  rc = AsUpdateVolList(t, volDesc->volId, name, nullptr);
  if (rc != 0) return fail(rc);
  rc = as::EndOwnTxn(__FILE__, __LINE__, t);
  AsReleaseVolLatch();
  if (rc != 0) return rc;
  std::snprintf(volDesc->volName, sizeof volDesc->volName, "%s", name);
  outMsgf(1340, name, volDesc->poolName);
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = AsStoreFindPool(volDesc->poolId);
  if (pool == nullptr) {
    pkReleaseMutex(m);
    OUT_DIAG("Error locating storage pool id %d.~", volDesc->poolId);
    return AS_INTERNAL;
  }
  // A count that cannot be changed is reported but does not fail the claim, because the volume is
  // committed by then.
  for (uint32_t action : {7u, 0u, 1u, 2u})
    if (as::ChangePoolCount(pool, action) != 0) OUT_DIAG("Error updating storage pool %d info.~", volDesc->poolId);
  // From here on the volume is treated as a defined one, which OpenEmptyVol expects to have a
  // name.
  volDesc->isNewScratch = 0;
  pkReleaseMutex(m);
  as::NotifyPool(volDesc->poolId, 0);
  return 0;
}

int AsTestSdVol(asVolDesc* volDesc, const char* name) {
  if (volDesc == nullptr || name == nullptr) return AS_INTERNAL;
  tmTxnDesc* t = nullptr;
  if (int rc = BeginNameClaim(name, AS_S, &t); rc != 0) return rc;
  auto fail = [&](int rc) { return AbortLatched(t, rc); };
  uint32_t id = 0;
  if (AsStoreAssignVolId(&id) != 0) {
    OUT_DIAG("Error setting stream data volume id.~");
    return fail(AS_INTERNAL);
  }
  // Assigned after the name checks, so a name they refuse uses up no id.
  volDesc->volId = static_cast<int32_t>(id);
  // For MPUSE_DUMPLOADDB the root and id locks are skipped, while the name lock from
  // BeginNameClaim still applies.
  if (volDesc->use != MPUSE_DUMPLOADDB) {
    if (AsLockVolRoot(t, AS_SIX) != 0 || AsLockVolId(t, volDesc->volId, AS_X) != 0) {
      OUT_DIAG("Error locking volid.~");
      return fail(AS_LOCK_REFUSED);
    }
  }
  bool held = false;
  if (HeldAnywhere(t, volDesc, name, &held) != 0) return fail(AS_INTERNAL);
  if (held) return fail(AS_NO_VOLUME);
  // Set before AddVol, which receives the whole descriptor, and cleared again if that call fails.
  std::snprintf(volDesc->volName, sizeof volDesc->volName, "%s", name);
  int rc = AddVol(t, volDesc);
  if (rc != 0) {
    volDesc->volName[0] = '\0';
    return fail(AS_INTERNAL);
  }
  // The descriptor is on the lists now; a failed commit leaves it to the
  // caller's release.
  rc = tmEnd(t);
  AsReleaseVolLatch();
  return rc != 0 ? AS_INTERNAL : 0;
}
