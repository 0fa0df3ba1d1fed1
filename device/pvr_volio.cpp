// The volume interface: open a volume on a mount point, ask for and set
// positions, read, write, flush, skip, switch sides, close, dismount, delete
// and reject. The calling thread never touches the device: each request is
// handed to the mount point's I/O agent (device/pvr_agent.cpp), and no
// device-layer lock is held while the caller waits for it.
// See device/README.md ("Volume interface").
#include <cstring>

#include "device/pvr_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"

namespace {

// The common checks of the operations: 0 when the request may go to the
// agent, else 30 after the trace.
int CheckMp(const pvrMountDesc* mp, bool pointersOk, const char* pointerText, bool abortCheck) {
  // The order matters: mp is tested before it is dereferenced, and the agent before Run hands it a
  // request. Callers work out pointersOk beforehand, so that expression must not touch mp
  // unguarded.
  if (mp == nullptr) {
    TRACE(TR_PVRVOL, "Invalid Mount Point Descriptor.\n");
    return PVR_VOL_INVALID;
  }
  // pvrOpen sets the agent and pvrDismount clears it, so a mount point without one has no volume
  // that could be worked on.
  if (mp->agent == nullptr) {
    TRACE(TR_PVRVOL, "Invalid I/O Agent Descriptor.\n");
    return PVR_VOL_INVALID;
  }
  if (!pointersOk) {
    TRACE(TR_PVRVOL, "%s\n", pointerText);
    return PVR_VOL_INVALID;
  }
  // Another thread may raise this flag at any time, so it is read atomically and without the
  // mutex. Close, dismount and set-position requests skip the test, so that an aborted mount point
  // can still be wound down.
  if (abortCheck && __atomic_load_n(&mp->forceDismount, __ATOMIC_ACQUIRE) != 0) {
    TRACE(TR_PVRVOL, "I/O abort condition on I/O Agent.\n");
    return PVR_VOL_INVALID;
  }
  return 0;
}

// The arguments and results of one request, passed through the agent's
// request area by the fill and take steps below.
struct Args {
  // Each operation makes a fresh Args on its stack and sets just the inputs it needs; the defaults
  // cover the rest. It has to outlive the request, because Take writes the results back into it.
  int32_t classId = 0;
  const char* volName = nullptr;
  int volNameLen = 0;
  int whichSide = 0, mountMode = 0, usageFlag = 0, emptyFlag = 0, firstUse = 0;
  const char* poolName = nullptr;
  int volId = 0, serverId = 0;
  // Set only for a volume that is not empty; an empty one gets its attributes as a result.
  const char* volAttrIn = nullptr;
  int volAttrInLen = 0;
  // results
  int twoSided = 0;
  HiLo64 estCapacity{0, 0};
  char volAttr[PVR_VOLATTR_SIZE] = {};
  int volAttrLen = 0;
  char volNameOut[PVR_MAX_VOLNAME + 1] = {};
  int volNameOutLen = 0;
  // positions and data
  const char* positionIn = nullptr;
  int positionInLen = 0;
  char position[PVR_POSITION_SIZE] = {};
  int positionLen = 0;
  HiLo64 bytesToSkip{0, 0};
  // Only the pointer goes to the agent, not the data. The caller's buffer must stay valid until
  // the request has ended.
  void* buffer = nullptr;
  int numBytes = 0;
  int bytesMoved = 0;
  HiLo64 amtWasted{0, 0};
  int action = 0;
  HiLo64 blocksWritten{0, 0};
};

// Sets or clears its fields whether or not the operation uses them. The request area serves one
// request after another, and a field passed over here would carry a value from the previous one.
void Fill(PvrAgentRequest* r, void* context) {
  auto* a = static_cast<Args*>(context);
  r->devClassId = a->classId;
  if (a->volName != nullptr) {
    // A name too long for the area becomes empty rather than cut short, since a shortened name
    // could denote a different volume.
    int n = a->volNameLen < static_cast<int>(sizeof r->volName) ? a->volNameLen : 0;
    std::memcpy(r->volName, a->volName, static_cast<size_t>(n));
    if (n < static_cast<int>(sizeof r->volName)) r->volName[n] = '\0';
    r->volNameLen = n;
  } else {
    r->volName[0] = '\0';
    r->volNameLen = 0;
  }
  r->whichSide = a->whichSide;
  r->mountMode = a->mountMode;
  r->usageFlag = a->usageFlag;
  r->emptyFlag = a->emptyFlag;
  r->firstUse = a->firstUse;
  std::memset(r->poolName, 0, sizeof r->poolName);
  // Copies at most one byte less than the field holds. With the clearing above, the pool name is
  // thus terminated at any length.
  if (a->poolName != nullptr) std::strncpy(r->poolName, a->poolName, sizeof r->poolName - 1);
  r->volId = a->volId;
  r->serverId = a->serverId;
  r->twoSided = 0;
  r->estCapacity = HiLo64{0, 0};
  std::memset(r->volAttr, 0, sizeof r->volAttr);
  r->volAttrLen = 0;
  if (a->volAttrIn != nullptr && a->volAttrInLen > 0) {
    // The length is limited to the size of the area and stored with the data, as the device type
    // checks it on a used volume.
    int n = a->volAttrInLen < PVR_VOLATTR_SIZE ? a->volAttrInLen : PVR_VOLATTR_SIZE;
    std::memcpy(r->volAttr, a->volAttrIn, static_cast<size_t>(n));
    r->volAttrLen = n;
  }
  std::memset(r->position, 0, sizeof r->position);
  r->positionLen = 0;
  if (a->positionIn != nullptr) {
    // The length is brought into the range 0 to PVR_POSITION_SIZE before the copy. The bytes
    // behind a shorter position stay zero.
    int n = a->positionInLen < PVR_POSITION_SIZE ? a->positionInLen : PVR_POSITION_SIZE;
    if (n < 0) n = 0;
    std::memcpy(r->position, a->positionIn, static_cast<size_t>(n));
    r->positionLen = n;
  }
  r->bytesToSkip = a->bytesToSkip;
  r->buffer = a->buffer;
  r->numBytes = a->numBytes;
  // Result fields start at zero, so an operation that moves nothing reports 0 bytes.
  r->bytesMoved = 0;
  r->amtWasted = HiLo64{0, 0};
  r->action = a->action;
  r->blocksWritten = a->blocksWritten;
}

// The counterpart of Fill: brings the results back into the caller's Args, from which each
// operation picks what it returns.
void Take(const PvrAgentRequest* r, void* context) {
  auto* a = static_cast<Args*>(context);
  a->twoSided = r->twoSided;
  a->estCapacity = r->estCapacity;
  std::memcpy(a->volAttr, r->volAttr, sizeof a->volAttr);
  a->volAttrLen = r->volAttrLen;
  // A length outside 1 to PVR_MAX_VOLNAME counts as no name. pvrOpen then takes the scratch
  // volume's name from the mount point.
  int n = r->volNameLen > 0 && r->volNameLen <= PVR_MAX_VOLNAME ? r->volNameLen : 0;
  if (n > 0) std::memcpy(a->volNameOut, r->volName, static_cast<size_t>(n));
  a->volNameOut[n] = '\0';
  a->volNameOutLen = n;
  std::memcpy(a->position, r->position, sizeof a->position);
  a->positionLen = r->positionLen;
  a->bytesToSkip = r->bytesToSkip;
  a->bytesMoved = r->bytesMoved;
  a->amtWasted = r->amtWasted;
}

// The single way to the agent. It uses mp->agent untested, so the caller must have passed CheckMp
// or, as pvrOpen does for a new mount, have set the agent itself.
int Run(pvrMountDesc* mp, int op, Args* a) { return PvrRunAgentRequest(mp->agent, op, mp, Fill, Take, a); }

// Ends a failed open: the mount point is Reserved again.
int EndOpen(pvrMountDesc* mp, int rc) {
  // The mutex is taken before the class latch, the order used throughout, and is released after it
  // when the lock goes out of scope. The code comes back unchanged, so a caller can return this
  // call directly.
  pvr::VarsLock lock;
  pvr::LatchExclusive(mp->devClass);
  PvrChangeMpStatus(mp, MP_RESERVED);
  pvr::Unlatch(mp->devClass);
  return rc;
}

// Reserves the library volume for a deletion or a rejection: 0, or the
// code to return (53, 20, or the library layer's own).
int ReserveLibVolume(const char* library, const char* volName, bool* reserved) {
  // The flag is set only on success, so DeleteOrReject later releases only a reservation it made
  // itself.
  int rc = pvrlib::MmsReserveLibVolume(library, volName, 2);
  if (rc == 0) {
    *reserved = true;
    return 0;
  }
  TRACE(TR_PVRVOL, "Could not reserve volume, rc = %d. \n", rc);
  // Two library codes are translated into codes of the volume interface; the others go up as they
  // are.
  if (rc == 180) return PVR_VOL_RESERVED;
  if (rc == MMS_RC_NO_MEMORY) return PVR_VOL_NO_MEMORY;
  return rc;
}

// Steps 3 to 6 of a deletion or rejection, entered with the PVRV mutex
// held. `reject` picks the RejectVolume slot; `reserve` makes the library
// volume reservation.
int DeleteOrReject(int32_t classId, const char* name, bool reserve, bool reject) {
  // Each path out of here gives up the mutex that the caller acquired. Callers must not release it
  // again after the call.
  pvrClassDesc* cls = PvrFindActiveDevClass(classId);
  if (cls == nullptr) {
    OUT_DIAG("Unable to find device class %d.", classId);
    pkReleaseMutex(&pvrVars()->mutex);
    return PVR_VOL_INTERNAL;
  }
  // The latch is taken under the mutex and released before it on each failure path below.
  pvr::LatchShared(cls);
  if (cls->devType < 0 || cls->devType >= DEVTYPE_END) {
    pvr::Unlatch(cls);
    pkReleaseMutex(&pvrVars()->mutex);
    OUT_DIAG("Unsupported device class %d.", classId);
    return PVR_VOL_UNSUPPORTED;
  }
  // Copied while the latch is held. The name is needed again for the release at the end, when
  // latch and mutex are gone and the class may have changed.
  char library[sizeof cls->library];
  std::memcpy(library, cls->library, sizeof library);
  bool reserved = false;
  if (reserve) {
    int rc = ReserveLibVolume(library, name, &reserved);
    if (rc != 0) {
      pvr::Unlatch(cls);
      pkReleaseMutex(&pvrVars()->mutex);
      return rc;
    }
  }
  // The slot releases the latch and the mutex.
  const PvrCallVectorGen* row = PvrGenRow(cls->devType);
  int (*slot)(pvrClassDesc*, const char*) =
      row == nullptr ? nullptr : reject ? row->RejectVolume : row->DeleteVolume;
  if (slot != nullptr) {
    // Called with the latch and the mutex held, and both are gone on return, so cls must not be
    // used after this. The other branch has no slot to do this and releases them itself.
    slot(cls, name);
  } else {
    TRACE(TR_PVRVOL, "%s not supported for device type %s.\n", reject ? "RejectVolume" : "DeleteVolume",
          PvrDevTypeString(cls->devType));
    pvr::Unlatch(cls);
    pkReleaseMutex(&pvrVars()->mutex);
  }
  // Done last, so that the library volume stays reserved for as long as the slot works on it.
  if (reserved) pvrlib::MmsReleaseLibVolume(library, name);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

int pvrOpen(int32_t classId, pvrMountDesc* mp, char* volName, int* volNameLen, int whichSide, int mountMode,
            int usageFlag, int emptyFlag, int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr,
            int* volAttrLen, const char* poolName, int /*poolId*/, int volId, int serverId, const char* location) {
  // The class is needed from the first lock onwards, so a mount point without one is refused along
  // with a null one.
  if (mp == nullptr || mp->devClass == nullptr) {
    TRACE(TR_PVRVOL, "Invalid Mount Point Descriptor.\n");
    return PVR_VOL_INTERNAL;
  }
  if (volName == nullptr || volNameLen == nullptr || twoSided == nullptr || estCapacity == nullptr ||
      volAttr == nullptr || volAttrLen == nullptr || location == nullptr) {
    TRACE(TR_PVRVOL, "Invalid input or output pointer.\n");
    return PVR_VOL_INTERNAL;
  }
  // Tested here directly because CheckMp also demands an agent, which a new mount does not have
  // yet.
  if (__atomic_load_n(&mp->forceDismount, __ATOMIC_ACQUIRE) != 0) {
    TRACE(TR_PVRVOL, "I/O abort condition on I/O Agent.\n");
    return PVR_VOL_OPEN_FAILED;
  }
  pvrClassDesc* cls = mp->devClass;
  int status = 0;
  {
    // The status is copied under the lock, and the lock is dropped before any request, so that no
    // wait for the agent happens with it held.
    pvr::VarsLock lock;
    pvr::LatchShared(cls);
    status = mp->status;
    pvr::Unlatch(cls);
  }
  // Only a Reserved mount point may be opened. EndOpen puts a failed open back into that state, so
  // a further attempt is possible; returns up to this point have changed nothing and do not need
  // it.
  if (status != MP_RESERVED) {
    OUT_DIAG("Attempt to open volume on unclean mount point.");
    TRACE(TR_PVRVOL, "Attempt to open volume on unclean mount point.\n");
    return PVR_VOL_INTERNAL;
  }
  if (*volNameLen > PVR_MAX_VOLNAME || *volNameLen < 0) {
    TRACE(TR_PVRVOL, "Illegal volume name length.\n");
    return PVR_VOL_INTERNAL;
  }
  const int nameLen = *volNameLen;
  Args a;
  a.classId = classId;
  a.volName = volName;
  a.volNameLen = nameLen;
  a.whichSide = whichSide;
  a.mountMode = mountMode;
  a.usageFlag = usageFlag;
  a.emptyFlag = emptyFlag;
  a.firstUse = firstUse;
  // volAttr works in two directions: it is input for a used volume and output for an empty one.
  if (emptyFlag == 0) {
    a.volAttrIn = volAttr;
    a.volAttrInLen = *volAttrLen;
  }

  if (nameLen > 0) {
    // If the named volume sits idle elsewhere, this may move it to our mount point. A non-null
    // mp->volume afterwards tells that it did, and a reopen then replaces a new mount.
    int rc = PvrFindIdleMp(cls, volName, nameLen, mountMode, mp);
    if (rc != 0) return EndOpen(mp, rc);
    if (mp->volume != nullptr) {
      // The idle volume passed to this mount point: reopen it.
      rc = Run(mp, AGENT_REOPEN, &a);
      if (rc == 0) {
        *twoSided = a.twoSided;
        *estCapacity = a.estCapacity;
        if (emptyFlag != 0) {
          std::memcpy(volAttr, a.volAttr, static_cast<size_t>(a.volAttrLen));
          *volAttrLen = a.volAttrLen;
        }
        // The idle volume may have been left on the other side. A failed switch counts as a failed
        // reopen and goes the same way below.
        if (whichSide != mp->side) rc = pvrAccessSide(classId, mp, whichSide);
      }
      if (rc == 0) {
        // Locked only now that the requests are over. Use and owner change on a reopen, and the
        // volume name is already in the mount point.
        pvr::VarsLock lock;
        pvr::LatchExclusive(cls);
        // The volume stays mounted in the mode of its mount.
        mp->useFlag = usageFlag;
        std::snprintf(mp->ownerText, sizeof mp->ownerText, "%s", location);
        pvr::Unlatch(cls);
        return 0;
      }
      TRACE(TR_PVRVOL, "Error reopening idle volume %s.\n", mp->volName);
      {
        pvr::VarsLock lock;
        pvr::LatchExclusive(cls);
        // Must be set before pvrClose, whose recycling step then finds the mount point marked. The
        // lock is dropped in between because pvrClose takes it too.
        mp->dismount = 1;
        pvr::Unlatch(cls);
      }
      pvrClose(classId, mp, 1);
      // The reason of the failed reopen is replaced by the general open failure, so the caller
      // sees one code for any such case.
      return EndOpen(mp, PVR_VOL_OPEN_FAILED);
    }
  } else if (mp->volume != nullptr) {
    // A request without a name finds a volume already in the mount point: nothing is opened, and
    // the output arguments stay as they were.
    return 0;
  }

  int rc = PvrStealIdleMp(mp);
  if (rc != 0) return EndOpen(mp, rc);
  // The library the volume is mounted from; a drive the device type puts
  // into the mount point names its own.
  mp->libType = pvr::ClassLibraryType(cls->library);
  PvrAgent* agent = nullptr;
  // Each new mount gets an agent of its own, which lives until pvrDismount or until the open
  // fails.
  rc = PvrCreateAgent(cls->devType, &agent);
  if (rc != 0) return EndOpen(mp, rc);
  TRACE(TR_PVRVOL, "Created PVR I/O agent (%d) for volume %s.\n", agent->threadId,
        nameLen > 0 ? volName : "SCRATCH");
  // Has to be set before the request, because Run takes the agent from the mount point.
  mp->agent = agent;
  std::snprintf(mp->ownerText, sizeof mp->ownerText, "%s", location);
  // Pool, volume number and server number are filled in only for a new mount; the reopen above
  // goes without them.
  a.poolName = poolName != nullptr ? poolName : "";
  a.volId = volId;
  a.serverId = serverId;
  rc = Run(mp, AGENT_OPEN, &a);
  if (rc != 0) {
    // A failed open must not leave the agent behind. The pointer is cleared as well, so that
    // CheckMp refuses later operations on this mount point.
    PvrDestroyAgent(agent);
    mp->agent = nullptr;
    return EndOpen(mp, rc);
  }
  *estCapacity = a.estCapacity;
  *twoSided = a.twoSided;
  // The device type has just laid down the attributes of the empty volume. The caller should keep
  // them, as they are the input for the next open of the volume once it holds data.
  if (emptyFlag != 0) {
    std::memcpy(volAttr, a.volAttr, static_cast<size_t>(a.volAttrLen));
    *volAttrLen = a.volAttrLen;
  }
  const char* finalName = volName;
  int finalLen = nameLen;
  if (nameLen == 0) {
    // The device type names the scratch volume it mounted in the request
    // or in the mount point.
    if (a.volNameOutLen > 0) {
      // The extra byte is the terminator set by Take. The caller's buffer must hold
      // PVR_MAX_VOLNAME + 1 bytes, since a scratch mount can return a name of full length.
      std::memcpy(volName, a.volNameOut, static_cast<size_t>(a.volNameOutLen) + 1);
      finalLen = a.volNameOutLen;
    } else {
      finalLen = mp->volNameLen > 0 && mp->volNameLen <= PVR_MAX_VOLNAME ? mp->volNameLen : 0;
      std::memcpy(volName, mp->volName, static_cast<size_t>(finalLen));
      volName[finalLen] = '\0';
    }
    *volNameLen = finalLen;
    finalName = volName;
  }
  // Held to the end of the function. Name, status, mode and side change together under the
  // exclusive latch, so no other holder of the latch sees an open mount point with an old name.
  pvr::VarsLock lock;
  pvr::LatchExclusive(cls);
  std::memcpy(mp->volName, finalName, static_cast<size_t>(finalLen));
  mp->volName[finalLen] = '\0';
  mp->volNameLen = finalLen;
  PvrChangeMpStatus(mp, MP_OPEN);
  mp->useFlag = usageFlag;
  mp->mountMode = mountMode;
  mp->side = whichSide;
  pvr::Unlatch(cls);
  return 0;
}

void pvrClose(int32_t classId, pvrMountDesc* mp, int reuse) {
  if (mp == nullptr) {
    TRACE(TR_PVRVOL, "Invalid Mount Point Descriptor.\n");
    return;
  }
  TestServerHalting();
  TRACE(TR_PVRVOL, "Closing volume \"%s\", mp=%d, reuse=%d, devClass=%d.\n", mp->volName, mp->mpId, reuse, classId);
  // Without a volume there is nothing to finish or recycle, so closing twice does no harm here.
  if (mp->volume == nullptr) return;
  // The two closing steps run in this order and before the recycling, because they still need the
  // volume and its agent. Their results are ignored, so an error on the device does not keep the
  // mount point from being recycled.
  if (mp->remoteAccess == 0) PvrPrepareClose(classId, mp);
  PvrForceEOD(classId, mp);
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(mp->devClass);
    // Decides under the exclusive latch what becomes of the mount point; reuse is the caller's
    // wish in the matter.
    PvrRecycleMp(mp, reuse);
    pvr::Unlatch(mp->devClass);
  }
  // Runs after the block above has released latch and mutex, as dismounts can wait on an agent and
  // no lock may be held meanwhile.
  pvr::RunPendingDismountWork();
}

void pvrCloseInput(int32_t classId, pvrMountDesc* mp, int reuse, void* keeper) {
  if (mp == nullptr) {
    TRACE(TR_PVRVOL, "Invalid Mount Point Descriptor.\n");
    return;
  }
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(mp->devClass);
    // Set before the close, so that the keeper is already in place when the mount point is
    // recycled. The lock ends with this block because pvrClose acquires it again.
    mp->inputKeeper = keeper;
    pvr::Unlatch(mp->devClass);
  }
  pvrClose(classId, mp, reuse);
  // A close that found no volume leaves nothing kept.
  pvr::VarsLock lock;
  pvr::LatchExclusive(mp->devClass);
  // A status of Reserved after the close shows that no volume was left in the mount point, so the
  // keeper would refer to nothing.
  if (mp->status == MP_RESERVED) mp->inputKeeper = nullptr;
  pvr::Unlatch(mp->devClass);
}

// ---------------------------------------------------------------------------
// The operations handed to the agent
// ---------------------------------------------------------------------------

int pvrGetHomePos(int32_t classId, pvrMountDesc* mp, char* position, int* positionLen) {
  // The outputs are written only on success. The whole PVR_POSITION_SIZE bytes are copied whatever
  // the length, so the caller's buffer must be that large.
  int rc = CheckMp(mp, position != nullptr && positionLen != nullptr,
                   "Invalid position or position length pointer.", true);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  rc = Run(mp, AGENT_GETHOMEPOS, &a);
  if (rc == 0) {
    std::memcpy(position, a.position, PVR_POSITION_SIZE);
    *positionLen = a.positionLen;
  }
  return rc;
}

int pvrGetPos(int32_t classId, pvrMountDesc* mp, char* position, int* positionLen) {
  int rc = CheckMp(mp, position != nullptr && positionLen != nullptr,
                   "Invalid position or position length pointer.", true);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  rc = Run(mp, AGENT_GETPOS, &a);
  // On failure the caller's position keeps its old contents, so a position saved earlier is not
  // lost.
  if (rc == 0) {
    std::memcpy(position, a.position, PVR_POSITION_SIZE);
    *positionLen = a.positionLen;
  }
  return rc;
}

// bytesToSkip goes both ways: the request starts with the caller's value and returns what the
// device type made of it. A null pointer stands for 0 and drops the result.
int pvrPos(int32_t classId, pvrMountDesc* mp, const char* position, int positionLen, HiLo64* bytesToSkip) {
  int rc = CheckMp(mp, position != nullptr, "Invalid position pointer.", true);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  a.positionIn = position;
  a.positionInLen = positionLen;
  a.bytesToSkip = bytesToSkip != nullptr ? *bytesToSkip : HiLo64{0, 0};
  rc = Run(mp, AGENT_POS, &a);
  if (rc == 0 && bytesToSkip != nullptr) *bytesToSkip = a.bytesToSkip;
  return rc;
}

// Splits a position into a block, to which the agent moves, and a byte offset within it, which
// goes back to the caller to deal with.
int pvrRemotePos(int32_t classId, pvrMountDesc* mp, const char* position, int positionLen, uint32_t* byteOffset) {
  int rc = CheckMp(mp, position != nullptr, "Invalid position pointer.", true);
  if (rc != 0) return rc;
  char copy[PVR_POSITION_SIZE] = {};
  // A short position is padded with zeros in the copy, so one of 12 bytes or fewer yields offset
  // 0.
  int n = positionLen < 0 ? 0 : positionLen > PVR_POSITION_SIZE ? PVR_POSITION_SIZE : positionLen;
  std::memcpy(copy, position, static_cast<size_t>(n));
  const auto* b = reinterpret_cast<const unsigned char*>(copy);
  // The offset is stored with the highest byte first, so it is put together by shifts and comes
  // out the same on any machine. Bytes 00 00 01 00 give 256.
  uint32_t offset = static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                    static_cast<uint32_t>(b[14]) << 8 | b[15];
  // Set before the agent is asked, so it is filled in even if the positioning then fails.
  if (byteOffset != nullptr) *byteOffset = offset;
  TRACE(TR_PVRVOL, "Returning byte offset of [%d] bytes.\n", static_cast<int>(offset));
  // With the offset cleared the agent positions to the block alone. This happens in the copy; the
  // caller's position keeps its offset.
  std::memset(copy + 12, 0, 4);
  Args a;
  a.classId = classId;
  a.positionIn = copy;
  a.positionInLen = n;
  return Run(mp, AGENT_POS, &a);
}

// bytesRead is set on failure too, unlike the outputs of the other operations, so a caller can see
// how much arrived. If the checks refuse the request, it is not touched.
int pvrRead(int32_t classId, pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead) {
  int rc = CheckMp(mp, buffer != nullptr && bytesRead != nullptr, "Invalid data buffer or bytes read pointer.", true);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  a.buffer = buffer;
  a.numBytes = numBytes;
  rc = Run(mp, AGENT_READ, &a);
  *bytesRead = a.bytesMoved;
  return rc;
}

int pvrWrite(int32_t classId, pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten) {
  // Evaluated before CheckMp has run, hence the separate null test. With remote access both
  // pointers may be null.
  bool remote = mp != nullptr && mp->remoteAccess != 0;
  int rc = CheckMp(mp, remote || (buffer != nullptr && bytesWritten != nullptr),
                   "Invalid data buffer or bytes written pointer.", true);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  // The request has one buffer field for reading and writing, so the const has to be cast away
  // here.
  a.buffer = const_cast<void*>(buffer);
  a.numBytes = numBytes;
  rc = Run(mp, AGENT_WRITE, &a);
  if (rc == 0 && bytesWritten != nullptr) *bytesWritten = a.bytesMoved;
  return rc;
}

namespace {
// Shared body for the operations whose only argument is the class. The last parameter says whether
// an abort condition stops the request.
int Simple(int32_t classId, pvrMountDesc* mp, int op, bool abortCheck) {
  int rc = CheckMp(mp, true, "", abortCheck);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  return Run(mp, op, &a);
}
}  // namespace

int pvrFlush(int32_t classId, pvrMountDesc* mp) { return Simple(classId, mp, AGENT_FLUSH, true); }
// This and the next run without the abort test, as pvrClose relies on them to finish a volume
// whose mount point is being forced off.
int PvrPrepareClose(int32_t classId, pvrMountDesc* mp) { return Simple(classId, mp, AGENT_PREPARECLOSE, false); }
int PvrForceEOD(int32_t classId, pvrMountDesc* mp) { return Simple(classId, mp, AGENT_FORCEEOD, false); }

int pvrDismount(int32_t classId, pvrMountDesc* mp) {
  int rc = Simple(classId, mp, AGENT_DISMOUNT, false);
  // The agent goes only after a successful dismount. After a failure it stays, so the mount point
  // can still take another dismount request.
  if (rc == 0) {
    PvrDestroyAgent(mp->agent);
    mp->agent = nullptr;
  }
  return rc;
}

// For 4MM, DLT and ECARTRIDGE the last operation on the volume must have been a positioning one,
// because their slot declares the current position to be the append point without moving the tape.
int pvrSeekAppendPos(int32_t classId, pvrMountDesc* mp, char* position, int* positionLen, HiLo64* amtWasted) {
  int rc = CheckMp(mp, position != nullptr && positionLen != nullptr,
                   "Invalid position or position length pointer.", true);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  rc = Run(mp, AGENT_SEEKAPPENDPOS, &a);
  if (rc == 0 && amtWasted != nullptr) {
    std::memcpy(position, a.position, PVR_POSITION_SIZE);
    *positionLen = a.positionLen;
    *amtWasted = a.amtWasted;
  }
  return rc;
}

// Hands a known position to the device type, which compares it with the volume's state. The waste
// is returned only on success and may be left out by passing null.
int pvrQueryWaste(int32_t classId, pvrMountDesc* mp, const char* position, int positionLen, HiLo64* amtWasted) {
  int rc = CheckMp(mp, position != nullptr, "Invalid position or position length pointer.", true);
  if (rc != 0) return rc;
  Args a;
  a.classId = classId;
  a.positionIn = position;
  a.positionInLen = positionLen;
  rc = Run(mp, AGENT_QUERYWASTE, &a);
  if (rc == 0 && amtWasted != nullptr) *amtWasted = a.amtWasted;
  return rc;
}

int pvrAccessSide(int32_t classId, pvrMountDesc* mp, int whichSide) {
  int rc = CheckMp(mp, true, "", true);
  if (rc != 0) return rc;
  // No request is made when the side already fits, so a device type without an AccessSide slot is
  // not troubled by it.
  if (whichSide == mp->side) return 0;
  Args a;
  a.classId = classId;
  a.whichSide = whichSide;
  rc = Run(mp, AGENT_ACCESSSIDE, &a);
  // Updated only on success, so that mp->side keeps telling which side is really in use and the
  // comparison in pvrOpen stays right.
  if (rc == 0) mp->side = whichSide;
  return rc;
}

// Skips through the device type's own slot if it has one, and otherwise by reading and dropping
// the data. In the second case the caller's buffer is overwritten.
int pvrSkipForward(int32_t classId, pvrMountDesc* mp, void* buffer, int bufferSize, HiLo64 bytesToSkip) {
  int rc = CheckMp(mp, buffer != nullptr, "Invalid data buffer pointer.", true);
  if (rc != 0) return rc;
  const PvrCallVectorIO* row = PvrIORow(mp->agent->devType);
  if (row != nullptr && row->SkipForward != nullptr) {
    Args a;
    a.classId = classId;
    a.bytesToSkip = bytesToSkip;
    return Run(mp, AGENT_SKIPFORWARD, &a);
  }
  uint64_t left = static_cast<uint64_t>(bytesToSkip.hi) << 32 | bytesToSkip.lo;
  // A size of 0 would keep the loop below running for ever, since left >= 0 is always true for an
  // unsigned value.
  if (bufferSize <= 0) return PVR_VOL_INTERNAL;
  const uint64_t size = static_cast<uint64_t>(bufferSize);
  rc = 0;
  // With 2500 bytes to skip and a buffer of 1000, the loop reads twice and leaves 500 for the last
  // read. The remainder needs its own request, because a full buffer would run past the target.
  while (left >= size) {
    int got = 0;
    rc = pvrRead(classId, mp, buffer, bufferSize, &got);
    // A successful read of 0 bytes would not shorten the distance and would repeat without end, so
    // it is treated as the end of the volume.
    if (rc == 0 && got == 0) {
      OUT_DIAG("End of volume encoutered for skip forward.");
      return PVR_VOL_INTERNAL;
    }
    if (rc != 0) return rc;
    // Counts what arrived, not what was asked for, so a short read merely costs another pass.
    left -= static_cast<uint64_t>(got);
  }
  if (left > 0) {
    int got = 0;
    // The cast cannot overflow: left is below the buffer size here, and that came in as an int.
    rc = pvrRead(classId, mp, buffer, static_cast<int>(left), &got);
    if (rc == 0 && got == 0) {
      OUT_DIAG("End of volume encoutered for skip forward.");
      return PVR_VOL_INTERNAL;
    }
  }
  return rc;
}

int pvrSetPos(int32_t classId, pvrMountDesc* mp, unsigned action, HiLo64 blocksWritten) {
  // No abort test, so the position can be set even while the mount point is being forced off.
  int rc = CheckMp(mp, true, "", false);
  if (rc != 0) return rc;
  // Actions 0 to 4 are accepted. As the parameter is unsigned, a negative value from a caller
  // turns into a large one and is refused as well.
  if (action > 4) {
    OUT_DIAG("Invalid pvr update action %d.", static_cast<int>(action));
    TRACE(TR_PVRVOL, "Invalid pvr update action %d.\n", static_cast<int>(action));
    return PVR_VOL_INVALID;
  }
  Args a;
  a.classId = classId;
  a.action = static_cast<int>(action);
  a.blocksWritten = blocksWritten;
  return Run(mp, AGENT_SETPOS, &a);
}

int pvrIntention(int32_t, pvrMountDesc*) { return 0; }

int pvrCancelMountWait(void* waiter, const char* text) {
  pvrlib::OpReqCancelMount(waiter, text);
  return 0;
}

// ---------------------------------------------------------------------------
// Delete, reject and the announcement of volumes
// ---------------------------------------------------------------------------

int pvrDelete(int32_t classId, const char* volName, int nameLen, void*, void*, void*, void*, void*, void*, void*,
              int doIt) {
  // With doIt at 0 the call succeeds without doing anything, even for a null name.
  if (doIt == 0) return 0;
  if (volName == nullptr) {
    TRACE(TR_PVRVOL, "Invalid volume name pointer.\n");
    return PVR_VOL_INTERNAL;
  }
  if (pvrVars() == nullptr) return PVR_VOL_INTERNAL;
  TestServerHalting();
  char name[PVR_MAX_VOLNAME + 1];
  // The length is limited to 0 to PVR_MAX_VOLNAME. The local copy is terminated, which the
  // caller's name need not be.
  int n = nameLen < 0 ? 0 : nameLen > PVR_MAX_VOLNAME ? PVR_MAX_VOLNAME : nameLen;
  std::memcpy(name, volName, static_cast<size_t>(n));
  name[n] = '\0';
  // Held since a stand-alone restore: the volume may be another server's,
  // so its medium stays as it is (the catalogue's own rows go).
  if (optRestoreHold()) {
    outMsgf(29058, name);
    return 0;
  }
  // A result of 10 means that the volume was not mounted, and only then does the deletion reserve
  // it in the library. The call comes before the mutex is acquired, because a dismount must not
  // run with it held.
  const bool notMounted = PvrDismountVolume(name, nullptr) == 10;
  // Acquired here but released inside DeleteOrReject, on each of its paths.
  pkAcquireMutex(&pvrVars()->mutex);
  return DeleteOrReject(classId, name, notMounted, false);
}

int pvrReject(int32_t classId, pvrMountDesc* mp) {
  if (mp == nullptr || mp->devClass == nullptr) {
    TRACE(TR_PVRVOL, "Invalid Mount Point Descriptor.\n");
    return PVR_VOL_INTERNAL;
  }
  TestServerHalting();
  char name[PVR_MAX_VOLNAME + 1];
  pkAcquireMutex(&pvrVars()->mutex);
  pvr::LatchExclusive(mp->devClass);
  // The name is taken before the mount point is closed, since it is needed for the rejection
  // afterwards and the mount point may not keep it.
  std::memcpy(name, mp->volName, sizeof name);
  name[PVR_MAX_VOLNAME] = '\0';
  PvrCloseMp(mp);
  // Only the latch is released. The mutex stays held from the close into DeleteOrReject, so no
  // other thread can step in between.
  pvr::Unlatch(mp->devClass);
  int rc = DeleteOrReject(classId, name, true, true);
  // Has to wait until DeleteOrReject has released the mutex.
  pvr::RunPendingDismountWork();
  return rc;
}

// Prepares volumes for a coming use: one that sits idle in another mode is dismounted now, so that
// the later open can mount it in mode 1.
void pvrExpectedUse(int32_t classId, int mountMode, int count, const char* const* volNames) {
  if (volNames == nullptr) {
    TRACE(TR_PVRVOL, "Invalid volume list pointer.\n");
    return;
  }
  if (pvrVars() == nullptr) return;
  TestServerHalting();
  pvr::VarsLock lock;
  pvrClassDesc* cls = PvrFindActiveDevClass(classId);
  if (cls == nullptr) {
    OUT_DIAG("Unable to find device class %d.", classId);
    return;
  }
  pvr::LatchShared(cls);
  for (int i = 0; i < count; ++i) {
    const char* name = volNames[i];
    if (name == nullptr) continue;
    pvrMountDesc* mp = PvrFindVolumeMp(cls, name, static_cast<int>(std::strlen(name)));
    // Only an announced mode of 1 leads to a dismount, and only for an idle volume mounted in a
    // different mode. Volumes in use or not mounted are passed over.
    if (mp == nullptr || mp->status != MP_IDLE || mountMode != 1 || mp->mountMode == mountMode) continue;
    TRACE(TR_PVRVOL, "Volume %s found idle, but wrong mode; dismounting.\n", name);
    outMsgf(8324, PvrDevTypeString(cls->devType), name, PvrMpModeString(mp->mountMode));
    // Latch and mutex are both given up for the dismount, which can wait on the agent. The message
    // above uses mp and so has to come first; mp may be stale afterwards.
    pvr::Unlatch(cls);
    pkReleaseMutex(&pvrVars()->mutex);
    PvrDismountVolume(name, nullptr);
    pkAcquireMutex(&pvrVars()->mutex);
    // The class may have gone while nothing was locked, so it is looked up again. The mutex is
    // re-acquired before that, also for the early return, because lock releases it at the end of
    // the function.
    cls = PvrFindActiveDevClass(classId);
    if (cls == nullptr) return;
    pvr::LatchShared(cls);
  }
  pvr::Unlatch(cls);
}
