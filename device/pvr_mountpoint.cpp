// Mount points: the grant against the class's mount limit and the library's
// usable drives, the mount-point table of a class and its counters, the
// release, the priority and idle look-ups, and QUERY MOUNT.
// See device/README.md ("Mount points").
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "device/pvr_int.h"
#include "device/pvr_road_calls.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "kernel/tm.h"
#include "device/pvr_media.h"

namespace {

// ---------------------------------------------------------------------------
// The library layer's answers
// ---------------------------------------------------------------------------

int DefaultLibraryType(const char* library, int* libType) {
  int exists = 0, lanFree = 0, cached = 0;
  int rc = pvrlib::MmsTestLibtypeLanfree(library, &exists, libType, &lanFree, &cached);
  return rc == 0 && exists != 0 ? 0 : 1;
}
// The path is asked for the source's own type: a server's path is never
// taken for a data mover's.
int DefaultMountPointCounts(const pvrMountDesc* mp, const char* sourceName, int type) {
  if (mp->drive == nullptr) return 1;
  int sourceType = type, out = 0;
  return pvrlib::MmsAcquireDrivePath(nullptr, mp->drive, sourceName, &sourceType, &out, 0, 0) == 0 ? 1 : 0;
}
int DefaultTakeOverDrive(const pvrMountDesc* mp, const pvrMountDesc* idle) {
  if (idle->drive == nullptr) return 1;
  return pvrlib::MmsTakeOverDrive(idle->drive, mp->srcName, mp->srcType, mp->remoteType, idle->srcName, idle->srcType) == 0
             ? 1
             : 0;
}
int DefaultAvailableDrives(const char* library, int devType, int* count, const PvrRemoteSource* rs) {
  int second = 0;
  return pvrlib::MmsCheckAvailableDrives(library, devType, count, &second, rs);
}
// The drive-list mark that the drive check left is released under the
// media-management mutex, which the check does not keep.
void DefaultReleaseDriveList(const char* library) {
  if (pkGetAnchor(ANCHOR_MEDIA) == nullptr) return;
  pvrlib::MmsLockMutex();
  pvrlib::MmsReleaseDriveList(library);
  pvrlib::MmsUnlockMutex();
}
// The storage services' id of a volume, looked up in a transaction of its
// own.
int DefaultVolumeId(const char* volName, int32_t* volId) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) return 267;
  int rc = PvrRoadGetVolId(txn, volName, volId);
  if (rc == 0) rc = tmEnd(txn);
  else tmAbort(txn);
  return rc;
}
const pvr::LibraryVector kDefaultLibrary = {
    .libraryType = DefaultLibraryType,
    .checkDrives = pvrlib::MmsCheckDrivesForMP,
    .releaseDriveList = DefaultReleaseDriveList,
    .mountPointCounts = DefaultMountPointCounts,
    .takeOverDrive = DefaultTakeOverDrive,
    .availableDrives = DefaultAvailableDrives,
    .stgVolumeExists = pvrlib::MmsStgVolumeExists,
    .volumeHistoryExists = pvrlib::MmsVolumeHistoryExists,
    .volumeId = DefaultVolumeId,
    .changeMpStatus = pvrlib::ShareChangeMpStatus,
};
pvr::LibraryVector gLibrary = kDefaultLibrary;
std::mutex gLibraryMutex;

// ---------------------------------------------------------------------------
// Counters
// ---------------------------------------------------------------------------

struct MpCounts {
  int syncDismounts, reserved, waitingForDismount, open, opening, idle, idleDismountFailed, dismounting,
      dismounted;
};
int Held(const MpCounts& c) {
  return c.reserved + c.waitingForDismount + c.open + c.opening + c.idleDismountFailed + c.syncDismounts;
}

void AdjustCounter(pvrClassDesc* cls, int status, int syncDismount, int delta) {
  if (status >= 0 && status <= MP_IDLE_DISMOUNT_FAILED) cls->statusCount[status] += delta;
  else if (status == MP_DISMOUNTED) cls->dismountedCount += delta;
  else if (status == MP_DISMOUNTING) cls->dismountingCount += delta;
  if ((status == MP_DISMOUNTED || status == MP_DISMOUNTING) && syncDismount != 0) cls->syncDismounts += delta;
}

void AddClass(MpCounts* n, const pvrClassDesc* c) {
  n->syncDismounts += c->syncDismounts;
  n->reserved += c->statusCount[MP_RESERVED];
  n->waitingForDismount += c->statusCount[MP_WAITING_FOR_DISMOUNT];
  n->open += c->statusCount[MP_OPEN];
  n->opening += c->statusCount[MP_OPENING];
  n->idle += c->statusCount[MP_IDLE];
  n->idleDismountFailed += c->statusCount[MP_IDLE_DISMOUNT_FAILED];
  n->dismounting += c->dismountingCount;
  n->dismounted += c->dismountedCount;
}

// A mount point that does not count for the requester is taken out again.
void LeaveOut(MpCounts* n, const pvrMountDesc* mp) {
  switch (mp->status) {
    case MP_RESERVED: --n->reserved; break;
    case MP_WAITING_FOR_DISMOUNT: --n->waitingForDismount; break;
    case MP_OPEN: --n->open; break;
    case MP_OPENING: --n->opening; break;
    case MP_IDLE: --n->idle; break;
    case MP_IDLE_DISMOUNT_FAILED: --n->idleDismountFailed; break;
    case MP_DISMOUNTED: --n->dismounted; break;
    case MP_DISMOUNTING: --n->dismounting; break;
    default: break;
  }
  if ((mp->status == MP_DISMOUNTED || mp->status == MP_DISMOUNTING) && mp->syncDismount != 0) --n->syncDismounts;
}

struct Source {
  char name[65];
  int type;
};

Source RequesterSource(const PvrRemoteSource* rs) {
  Source s{};
  if (rs != nullptr) {
    std::snprintf(s.name, sizeof s.name, "%s", rs->sourceName);
    s.type = rs->kind == 1 || rs->kind == 3 ? 3 : 2;
  } else {
    std::strcpy(s.name, "$$LOCALSERVER$$");
    s.type = 2;
  }
  TRACE(TR_PVRMP, "Path source name is %s. Path source type is %d.\n", s.name, s.type);
  return s;
}

void CountClass(MpCounts* n, const pvrClassDesc* c, bool checked, const Source& s) {
  AddClass(n, c);
  if (!checked) return;
  for (int i = 0; i < c->mpTableSize; ++i) {
    const pvrMountDesc* mp = c->mpTable[i];
    if (mp != nullptr && pvr::Library().mountPointCounts(mp, s.name, s.type) == 0) LeaveOut(n, mp);
  }
}

MpCounts GetMpCounts(const pvrClassDesc* cls, bool checked, const Source& s) {
  MpCounts n{};
  const pvrClassDesc* c = cls->compatNext;
  for (;;) {
    CountClass(&n, c, checked, s);
    if (c == cls) break;
    c = c->compatNext;
  }
  return n;
}

MpCounts GetDcCounts(const pvrClassDesc* cls, bool checked, const Source& s) {
  MpCounts n{};
  CountClass(&n, cls, checked, s);
  return n;
}

void TraceCounts(const char* heading, const char* library, const MpCounts& n) {
  TRACE(TR_PVRMP, heading, library);
  TRACE(TR_PVRMP, "\t reserved = %d, open = %d, opening = %d, idle = %d \n", n.reserved, n.open, n.opening, n.idle);
  TRACE(TR_PVRMP, "\t idle with dismount failures = %d, dismounting = %d, dismounted = %d \n",
        n.idleDismountFailed, n.dismounting, n.dismounted);
  TRACE(TR_PVRMP, "\t waiting for idle dismount = %d, sync dismounts = %d.\n", n.waitingForDismount,
        n.syncDismounts);
}

// ---------------------------------------------------------------------------
// The table of a class
// ---------------------------------------------------------------------------

int CreateMp(pvrClassDesc* cls, pvrMountDesc** out, int status, int mpUse, int requested) {
  if (cls->mpCount == cls->mpTableSize) {
    const int newSize = cls->mpTableSize * 2;
    const size_t bytes = static_cast<size_t>(newSize) * sizeof(pvrMountDesc*);
    auto** table = static_cast<pvrMountDesc**>(pkAllocTracked("mount point table", __LINE__, bytes));
    if (table == nullptr) {
      TRACE(TR_PVRMP, "Cannot extend mount point table for devClass = %d.\n", cls->classId);
      return PVR_MP_NO_MEMORY;
    }
    std::memset(table, 0, bytes);
    std::memcpy(table, cls->mpTable, static_cast<size_t>(cls->mpTableSize) * sizeof(pvrMountDesc*));
    pkFreeTracked("mount point table", __LINE__, cls->mpTable);
    cls->mpTable = table;
    cls->mpTableSize = newSize;
  }
  int slot = 0;
  while (slot < cls->mpTableSize && cls->mpTable[slot] != nullptr) ++slot;
  if (slot == cls->mpTableSize) {
    OUT_DIAG("Unexpected error searching for table slot.~");
    return PVR_MP_INTERNAL;
  }
  auto* mp = static_cast<pvrMountDesc*>(pkAllocTracked("pvrMountDesc", __LINE__, sizeof(pvrMountDesc)));
  if (mp == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pvrMountDesc", static_cast<int>(sizeof(pvrMountDesc)));
    return PVR_MP_NO_MEMORY;
  }
  std::memset(mp, 0, sizeof *mp);
  mp->mpId = slot;
  pkGetTime(&mp->lastUsed);
  mp->devClass = cls;
  mp->status = status;
  mp->mpUse = mpUse;
  mp->requested = requested;
  mp->reuse = 1;
  mp->dismountPending = 1;
  mp->libType = -1;
  pkCreateCondition(&mp->dismountDone);
  cls->mpTable[slot] = mp;
  ++cls->mpCount;
  AdjustCounter(cls, status, 0, 1);
  TRACE(TR_PVRMP, "Mount point %d allocated for device class = %d\n", slot, cls->classId);
  if (status == MP_IDLE) pvrVars()->anyIdleMps = 1;
  *out = mp;
  return 0;
}

int UpdateMpDesc(pvrMountDesc* mp, const PvrRemoteSource* rs) {
  if (rs == nullptr) {
    std::strcpy(mp->srcName, "$$LOCALSERVER$$");
    mp->srcType = 2;
    mp->remoteType = 0;
    return 0;
  }
  std::snprintf(mp->srcName, sizeof mp->srcName, "%s", rs->sourceName);
  if (rs->kind == 1 || rs->kind == 3) {
    mp->srcType = 3;
    mp->remoteType = rs->kind;
  } else {
    mp->srcType = 2;
    mp->remoteType = 0;
  }
  if (rs->kind == 1) {
    // Volume I/O of a NAS data mover goes through a session to it.
    mp->remoteAccess = 1;
    mp->remoteDesc = pvrRemoteInitDesc(rs->sessionHandle, rs->sourceName, rs->kind);
    if (mp->remoteDesc == nullptr) return PVR_MP_NO_MEMORY;
  }
  return 0;
}

pvrClassDesc* ActiveClassOrDiag(int32_t classId) {
  pvrClassDesc* c = PvrFindActiveDevClass(classId);
  if (c == nullptr) OUT_DIAG("Unable to find device class %d.~", classId);
  return c;
}

}  // namespace

namespace pvr {

const LibraryVector& Library() { return gLibrary; }

int CreateMp(pvrClassDesc* cls, pvrMountDesc** out, int status, int mpUse, int requested) {
  return ::CreateMp(cls, out, status, mpUse, requested);
}

int BusyCount(const pvrClassDesc* cls, bool ring, bool checked, const char* sourceName, int sourceType) {
  Source s{};
  std::snprintf(s.name, sizeof s.name, "%s", sourceName != nullptr ? sourceName : "$$LOCALSERVER$$");
  s.type = sourceType;
  MpCounts n = ring ? GetMpCounts(cls, checked, s) : GetDcCounts(cls, checked, s);
  TraceCounts(ring ? "Total MPs in library %s are: \n" : "MPs in device class in library %s are: \n", cls->library,
              n);
  return n.waitingForDismount + n.open + n.opening + n.idle + n.idleDismountFailed + n.dismounting;
}

int ClassLibraryType(const char* library) {
  if (library == nullptr || library[0] == '\0') return -1;
  int libType = -1;
  return Library().libraryType(library, &libType) == 0 ? libType : -1;
}

LibraryVector SetLibraryVectorForTest(const LibraryVector* vector) {
  std::lock_guard<std::mutex> g(gLibraryMutex);
  LibraryVector before = gLibrary;
  gLibrary = vector != nullptr ? *vector : kDefaultLibrary;
  // A double that leaves a slot empty gets the default answer.
  if (gLibrary.libraryType == nullptr) gLibrary.libraryType = kDefaultLibrary.libraryType;
  if (gLibrary.checkDrives == nullptr) gLibrary.checkDrives = kDefaultLibrary.checkDrives;
  if (gLibrary.releaseDriveList == nullptr) gLibrary.releaseDriveList = kDefaultLibrary.releaseDriveList;
  if (gLibrary.mountPointCounts == nullptr) gLibrary.mountPointCounts = kDefaultLibrary.mountPointCounts;
  if (gLibrary.availableDrives == nullptr) gLibrary.availableDrives = kDefaultLibrary.availableDrives;
  if (gLibrary.stgVolumeExists == nullptr) gLibrary.stgVolumeExists = kDefaultLibrary.stgVolumeExists;
  if (gLibrary.volumeHistoryExists == nullptr) gLibrary.volumeHistoryExists = kDefaultLibrary.volumeHistoryExists;
  if (gLibrary.volumeId == nullptr) gLibrary.volumeId = kDefaultLibrary.volumeId;
  if (gLibrary.changeMpStatus == nullptr) gLibrary.changeMpStatus = kDefaultLibrary.changeMpStatus;
  return before;
}

void DestroyMp(pvrMountDesc* mp) {
  pvrClassDesc* cls = mp != nullptr ? mp->devClass : nullptr;
  if (mp == nullptr || cls == nullptr) {
    TRACE(TR_PVRMP, "Invalid mount point or device class descriptor.\n");
    return;
  }
  if (mp->mpId < 0 || mp->mpId >= cls->mpTableSize || cls->mpTable[mp->mpId] != mp) {
    TRACE(TR_PVRMP, "Invalid attempt to free a NULL mountpoint %d in device class %d.\n", mp->mpId, cls->classId);
    return;
  }
  cls->mpTable[mp->mpId] = nullptr;
  --cls->mpCount;
  AdjustCounter(cls, mp->status, mp->syncDismount, -1);
  cls->mpFreeWait = 0;
  pkBroadcastCondition(&cls->mpFreed);
  pkDestroyCondition(&mp->dismountDone);
  pvrRemoteFreeDesc(mp->remoteDesc);
  pkFreeTracked("pvrMountDesc", __LINE__, mp);
}

}  // namespace pvr

// ---------------------------------------------------------------------------
// Grant and release
// ---------------------------------------------------------------------------

int pvrAcquireMountPoint(int32_t classId, int count, int mpUse, pvrMountDesc** handles,
                         const PvrRemoteSource* remoteSource) {
  PVRV* v = pvrVars();
  if (v == nullptr || handles == nullptr || count < 1) return PVR_MP_INTERNAL;
  pkAcquireMutex(&v->mutex);
  pvrClassDesc* cls = ActiveClassOrDiag(classId);
  if (cls == nullptr) {
    pkReleaseMutex(&v->mutex);
    return PVR_MP_INTERNAL;
  }
  PvrGetDevClassLatches(cls, 0, 1, __FILE__, __LINE__);
  const int mountLimit = cls->mountLimit;
  const int devType = cls->devType;
  char library[31];
  std::strcpy(library, cls->library);
  pkReleaseMutex(&v->mutex);

  auto giveBack = [&](int rc) {
    pkAcquireMutex(&v->mutex);
    PvrReleaseDevClassLatches(cls, 0, __FILE__, __LINE__);
    pkReleaseMutex(&v->mutex);
    return rc;
  };

  int usable = PVR_MOUNTLIMIT_DRIVES, polled = 0, limit = mountLimit;
  bool checked = false;
  if (library[0] != '\0') {
    int libType = -1;
    if (pvr::Library().libraryType(library, &libType) == 0 && libType != MMS_LIBTYPE_EXTERNAL &&
        libType != MMS_LIBTYPE_RSM && libType != MMS_LIBTYPE_SHARED) {
      int rc = pvr::Library().checkDrives(library, devType, &usable, &polled, remoteSource);
      if (rc != 0) {
        pvr::Library().releaseDriveList(library);
        return giveBack(rc);
      }
      checked = true;
      limit = mountLimit == PVR_MOUNTLIMIT_DRIVES ? usable : std::min(mountLimit, usable);
    }
  }
  if (count > std::min(usable + polled, mountLimit)) {
    TRACE(TR_PVRMP, "Not enough drives available. Mount limit is %d.\n", mountLimit);
    if (checked) pvr::Library().releaseDriveList(library);
    return giveBack(PVR_MP_NEVER);
  }
  const Source source = RequesterSource(remoteSource);
  const MpCounts libraryCounts = GetMpCounts(cls, checked, source);
  const MpCounts classCounts = GetDcCounts(cls, checked, source);
  TraceCounts("Total MPs in library %s are: \n", library, libraryCounts);
  TraceCounts("MPs in device class library %s are: \n", library, classCounts);
  if (checked) pvr::Library().releaseDriveList(library);

  pkAcquireMutex(&v->mutex);
  int rc = 0;
  if (Held(libraryCounts) + count > usable || Held(classCounts) + count > limit) {
    TRACE(TR_PVRMP, "Mountlimit is exceeded - Mountpoint not granted.\n");
    rc = PVR_MP_LIMIT_NOW;
  } else {
    int made = 0;
    while (made < count) {
      rc = CreateMp(cls, &handles[made], MP_RESERVED, mpUse, count);
      if (rc != 0) break;
      ++made;
      rc = UpdateMpDesc(handles[made - 1], remoteSource);
      if (rc != 0) break;
    }
    if (rc != 0) {
      for (int i = 0; i < made; ++i) {
        pvr::DestroyMp(handles[i]);
        handles[i] = nullptr;
      }
    }
  }
  PvrReleaseDevClassLatches(cls, 0, __FILE__, __LINE__);
  pkReleaseMutex(&v->mutex);
  return rc;
}

namespace {
void ReleaseMountPoint(int32_t classId, pvrMountDesc* mp);
}

void pvrReleaseMountPoint(int32_t classId, pvrMountDesc* mp) {
  ReleaseMountPoint(classId, mp);
  pvr::RunPendingDismountWork();
}

namespace {
void ReleaseMountPoint(int32_t classId, pvrMountDesc* mp) {
  if (mp == nullptr) {
    TRACE(TR_PVRMP, "Done -- pointer is NULL.\n");
    return;
  }
  pvrClassDesc* cls = mp->devClass;
  if (pvrVars() == nullptr || cls == nullptr) return;
  pvr::VarsLock lock;
  PvrGetDevClassLatches(cls, 1, 1, __FILE__, __LINE__);
  if (cls->classId != classId) {
    OUT_DIAG("Devclass %d mismatch with mount point device class %d.~", classId, cls->classId);
  } else if (mp->status == MP_RESERVED || mp->volume == nullptr) {
    pvr::DestroyMp(mp);
  } else if (mp->status == MP_OPENING || mp->status == MP_WAITING_FOR_DISMOUNT || mp->status == MP_OPEN) {
    if (mp->status == MP_OPEN) OUT_DIAG("Releasing mount point with open volume \"%s\".~", mp->volName);
    else OUT_DIAG("Releasing mount point waiting for volume mount.~");
    pvr::RecycleVolume(mp, 1);
    pvr::DestroyMp(mp);
  } else {
    TRACE(TR_PVRMP, "Ignoring mount point %d (devClass = %d) because state is %d.\n", mp->mpId, cls->classId,
          mp->status);
  }
  PvrReleaseDevClassLatches(cls, 1, __FILE__, __LINE__);
}
}  // namespace

void PvrChangeMpStatus(pvrMountDesc* mp, int status) {
  if (mp == nullptr || mp->devClass == nullptr) return;
  AdjustCounter(mp->devClass, mp->status, mp->syncDismount, -1);
  AdjustCounter(mp->devClass, status, mp->syncDismount, 1);
  mp->status = status;
  if (status == MP_IDLE) {
    pvrVars()->anyIdleMps = 1;
    pkBroadcastCondition(&pvrVars()->idleCond);
  }
}

void PvrChangeMpRetry(pvrMountDesc* mp, int value) {
  if (mp == nullptr || mp->devClass == nullptr || pvrVars() == nullptr) return;
  pvr::VarsLock lock;
  pvr::LatchExclusive(mp->devClass);
  mp->retry = value;
  pvr::Unlatch(mp->devClass);
}

int pvrGetPriority(const pvrMountDesc* mp, int* priority) {
  if (mp == nullptr || priority == nullptr) return 21;
  *priority = mp->mpUse;
  return 0;
}

int pvrGetLowestPriorityMp(int32_t classId, int* priority, pvrMountDesc** out) {
  if (priority == nullptr || out == nullptr || pvrVars() == nullptr) return 21;
  pvr::VarsLock lock;
  pvrClassDesc* cls = ActiveClassOrDiag(classId);
  if (cls == nullptr) return 21;
  pvr::LatchShared(cls);
  pvrMountDesc* best = nullptr;
  for (int i = 0; i < cls->mpTableSize; ++i) {
    pvrMountDesc* mp = cls->mpTable[i];
    if (mp == nullptr || mp->status != MP_OPEN || mp->forClient != 0) continue;
    if (best == nullptr || mp->mpUse > best->mpUse) best = mp;
  }
  pvr::Unlatch(cls);
  if (best == nullptr) {
    TRACE(TR_PVRMP, "No mp found in mount list.\n");
    return 15;
  }
  *priority = best->mpUse;
  *out = best;
  return 0;
}

int pvrGetIdle(int32_t classId, int* cursor, int restart, int, char* nameOut, int* nameLen, int* side) {
  if (cursor == nullptr || nameOut == nullptr || nameLen == nullptr || side == nullptr || pvrVars() == nullptr)
    return 21;
  pvr::VarsLock lock;
  pvrClassDesc* cls = ActiveClassOrDiag(classId);
  if (cls == nullptr) return 21;
  pvr::LatchShared(cls);
  int rc = 10;
  if (restart != 0) *cursor = 0;
  if (PvrSupportsIdleMPs(cls->devType) == 0) {
    *cursor = cls->mpTableSize;
  } else {
    int i = std::max(*cursor, 0);
    for (; i < cls->mpTableSize; ++i) {
      const pvrMountDesc* mp = cls->mpTable[i];
      if (mp == nullptr || mp->status != MP_IDLE) continue;
      std::memcpy(nameOut, mp->volName, static_cast<size_t>(mp->volNameLen));
      nameOut[mp->volNameLen] = '\0';
      *nameLen = mp->volNameLen;
      *side = mp->side;
      rc = 0;
      ++i;
      break;
    }
    *cursor = i;
  }
  pvr::Unlatch(cls);
  return rc;
}

const char* PvrMpModeString(int mode) { return mode == 0 ? "R/O" : mode == 1 ? "R/W" : "?"; }

void AcquireCompatibleDCs(pvrClassDesc* cls, const char* file, int line) {
  PvrGetDevClassLatches(cls, 0, 1, file, line);
}
void ReleaseCompatibleDCs(pvrClassDesc* cls, const char* file, int line) {
  PvrReleaseDevClassLatches(cls, 0, file, line);
}

// ---------------------------------------------------------------------------
// QUERY MOUNT
// ---------------------------------------------------------------------------

namespace pvr {
int MatchVolName(pvrClassDesc* cls, const char* volName, const char* pattern);
}

int PvrQueryMp(OutputStream* stream, const char* pattern, int* count) {
  if (count != nullptr) *count = 0;
  if (pvrVars() == nullptr) return 0;
  int written = 0;
  pvr::VarsLock lock;
  for (pvrClassDesc* cls = pvrVars()->classList; cls != nullptr; cls = cls->next) {
    pvr::LatchShared(cls);
    for (int i = 0; i < cls->mpTableSize; ++i) {
      const pvrMountDesc* mp = cls->mpTable[i];
      if (mp == nullptr || mp->status == MP_DISMOUNTED) continue;
      if (pattern != nullptr && pattern[0] != '\0' && pvr::MatchVolName(cls, mp->volName, pattern) == 0) continue;
      char drive[65] = "";
      bool hasDrive = PvrGetDriveName(cls, drive) != 0 && drive[0] != '\0';
      const char* type = PvrDevTypeString(cls->devType);
      const char* mode = PvrMpModeString(mp->mountMode);
      switch (mp->status) {
        case MP_RESERVED:
          outTextf(stream, 8376, cls->name);
          break;
        case MP_WAITING_FOR_DISMOUNT:
        case MP_OPENING:
          outTextf(stream, 8379, cls->name);
          break;
        case MP_IDLE:
          if (hasDrive) outTextf(stream, 8329, type, mp->volName, mode, drive);
          else outTextf(stream, 8332, type, mp->volName, mode);
          break;
        case MP_OPEN:
          if (hasDrive) outTextf(stream, 8330, type, mp->volName, mode, drive);
          else outTextf(stream, mp->retry != 0 ? 8370 : 8333, type, mp->volName, mode);
          break;
        case MP_DISMOUNTING:
          if (hasDrive) outTextf(stream, 8331, type, mp->volName, mode, drive);
          else outTextf(stream, mp->retry != 0 ? 8370 : 8377, type, mp->volName, mode);
          break;
        case MP_IDLE_DISMOUNT_FAILED:
          if (hasDrive) outTextf(stream, 8380, type, mp->volName, mode, drive);
          else outTextf(stream, mp->retry != 0 ? 8370 : 8378, type, mp->volName, mode);
          break;
        default:
          continue;
      }
      ++written;
    }
    pvr::Unlatch(cls);
  }
  if (count != nullptr) *count = written;
  return 0;
}
