// The library manager's mount points of shared libraries: a client's idle
// and dismount reports, placeholder mount points for volumes the drives
// still hold at start-up, and the look-ups of a library volume's mount
// point. Works with device/pvr_sharedlib.cpp (the client's mounts) and
// device/pvr_idle.cpp (the idle thread and the dismounts). See
// device/README.md ("Shared libraries").
#include <cstring>
#include <string>
#include <vector>

#include "device/pvr_int.h"
#include "device/pvr_road_calls.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"

namespace {

// A failed idle dismount counts here too, so a client's report cannot turn such a mount point back
// to idle.
bool BeingDismounted(int status) {
  return status == MP_DISMOUNTING || status == MP_IDLE_DISMOUNT_FAILED || status == MP_DISMOUNTED;
}

// The first mount point of a class of `library` whose volName is `volName`;
// the caller holds the PVRV mutex, and the class of the answer stays
// latched exclusively in *clsOut.
pvrMountDesc* FindLatched(const char* library, const char* volName, pvrClassDesc** clsOut) {
  // Several classes may name the same library, so the search goes on through the list until one
  // class's table has the volume. At most one class is latched at a time, and a miss leaves no
  // latch behind.
  for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) {
    if (std::strcmp(c->library, library) != 0) continue;
    pvr::LatchExclusive(c);
    for (int i = 0; i < c->mpTableSize; ++i) {
      pvrMountDesc* mp = c->mpTable[i];
      if (mp != nullptr && std::strcmp(mp->volName, volName) == 0) {
        *clsOut = c;
        return mp;
      }
    }
    pvr::Unlatch(c);
  }
  return nullptr;
}

// Changes only the descriptor in memory; the caller records the new owner afterwards. It takes the
// library layer's mutex itself, so call it with no class latch held: pvrInitSharedLibMP takes that
// mutex first and the latch second, and the opposite order could deadlock.
void ClearOwner(MmsDriveDesc* drive) {
  pvrlib::MmsLockMutex();
  drive->allocatedTo[0] = '\0';
  drive->ownerVolume[0] = '\0';
  drive->ownerFromCatalogue = 0;
  pvrlib::MmsUnlockMutex();
}

// A placeholder mount point of `cls` for a volume that `drive` holds (PVRV
// mutex and class latch held): 0, or the code of the mount point's
// creation (nothing is left behind then).
int CreatePlaceholder(pvrClassDesc* cls, const char* volName, MmsDriveDesc* drive) {
  pvrMountDesc* mp = nullptr;
  int rc = pvr::CreateMp(cls, &mp, MP_OPEN, 0, 1);
  // A creation that reports success but delivers no mount point becomes 21, so 0 always means that
  // a placeholder exists.
  if (rc != 0 || mp == nullptr) return rc != 0 ? rc : 21;
  std::snprintf(mp->srcName, sizeof mp->srcName, "%s", MMS_LOCAL_SERVER);
  mp->srcType = 2;
  // A name too long for the field is cut to leave room for the terminator, and volNameLen is the
  // length after the cut. The look-ups here compare volName with strcmp, so the terminator is
  // essential.
  const size_t n = strnlen(volName, sizeof mp->volName - 1);
  std::memcpy(mp->volName, volName, n);
  mp->volName[n] = '\0';
  mp->volNameLen = static_cast<int32_t>(n);
  mp->drive = drive;
  mp->forceDismount = 1;
  return 0;
}

}  // namespace

// Handles a client's report on a volume: status 0 asks for idle, 1 for dismounting. Returns 0 also
// when a dismount is already under way, 4 when the client does not own the drive, 21 for bad
// arguments or an unknown mount point, or else the code of the dismount or label read.
int pvrChangeSharedMpStatus(const char* library, const char* driveName, const char* volName, int retention,
                            int reuse, int statusCode, const char* client) {
  if (library == nullptr || driveName == nullptr || volName == nullptr || client == nullptr || pvrVars() == nullptr)
    return 21;
  int wanted = MP_IDLE;
  if (statusCode == 1) {
    wanted = MP_DISMOUNTING;
  } else if (statusCode != 0) {
    TRACE(TR_PVRSHARE, "Invalid mountpoint status (%d) indicated in pvrChangeSharedMpStatus.\n", statusCode);
    OUT_DIAG("Invalid mountpoint status (%d) indicated in pvrChangeSharedMpStatus.~", statusCode);
  }
  MmsDriveDesc* owned = nullptr;
  // Confirm is 0, so this checks the owner without stamping a confirmation. It comes before any
  // lock is taken or state is changed, so a client that lost the drive cannot affect the mount
  // point.
  if (pvr::SharedLib().checkSharedDriveOwner(library, driveName, client, 0, &owned) != 0) {
    outMountMsgf(8923, driveName, library, client);
    return 4;
  }
  PVRV* v = pvrVars();
  pkAcquireMutex(&v->mutex);
  pvrClassDesc* cls = nullptr;
  pvrMountDesc* mp = FindLatched(library, volName, &cls);
  if (mp == nullptr) {
    pkReleaseMutex(&v->mutex);
    TRACE(TR_PVRSHARE, "Mount point descriptor does not exist for volume %s.\n", volName);
    return 21;
  }
  TRACE(TR_PVRSHARE, "Mount point descriptor found for volume %s.\n", volName);
  int result = 0;
  if (wanted == MP_IDLE) {
    const bool being = BeingDismounted(mp->status);
    // Device types that cannot keep idle mount points are dismounted at once. Both locks are given
    // up before the call, as on the other path to pvrDismountSharedLibVol below.
    if (!being && PvrSupportsIdleMPs(cls->devType) == 0) {
      pvr::Unlatch(cls);
      pkReleaseMutex(&v->mutex);
      return pvrDismountSharedLibVol(library, volName, driveName, client);
    }
    mp->forClient = 1;
    // These values are copied under the latch because the ownership record, drive open and label
    // read below run with both locks released, so that slow device work does not hold up other
    // users of the class list.
    MmsDriveDesc* drive = mp->drive;
    const int mountMode = mp->mountMode;
    const bool hasVolume = mp->volume != nullptr;
    pvr::Unlatch(cls);
    pkReleaseMutex(&v->mutex);
    // Without a mounted volume or a drive there is nothing to open and verify, so the report leads
    // to a dismount instead of an idle mount point.
    if (!hasVolume || drive == nullptr) return pvrDismountSharedLibVol(library, volName, driveName, client);
    // Ownership is cleared in memory first, because the record call takes only the descriptor and
    // so works from what it holds.
    ClearOwner(drive);
    int rc = pvr::SharedLib().recordSharedDriveOwner(drive);
    if (rc != 0) {
      OUT_DIAG("Error %d recording new drive owner~", rc);
      return 21;
    }
    // The check comes after the ownership change, so the drive returns to this server even when a
    // dismount is under way. Only the open and the label check are skipped.
    if (being) {
      TRACE(TR_PVRSHARE, "Volume %s already being dismounted...Ignoring request.\n", volName);
      return 0;
    }
    // The drive comes back under this server's control: the volume in it
    // must be the one the client reports.
    bool dismountIt = false;
    if (PvrOpenDrive(drive, mountMode, 0) != 0) {
      OUT_DIAG("Unable to open device %s, forcing dismount.~", drive->name);
      dismountIt = true;
      result = 21;
    } else {
      const char* typeName = PvrDevTypeString(drive->devType);
      outMountMsgf(8336, typeName, volName, drive->name);
      std::vector<char> label(PVR_FULL_NAME_SIZE, '\0');
      rc = PvrReadLabel(drive, mp, label.data(), nullptr);
      if (rc != 0) {
        outMountMsgf(8355, volName, drive->name);
        result = rc;
      } else if (drive->devType != DEVTYPE_FILE && std::strcmp(label.data(), volName) != 0) {
        // A FILE drive has no label to read: its volume is the file named.
        outMountMsgf(8339, typeName, volName, drive->name, label.data());
        dismountIt = true;
        result = 21;
      }
    }
    pkAcquireMutex(&v->mutex);
    // The mount point may have gone while the locks were given up.
    mp = FindLatched(library, volName, &cls);
    // If the mount point is gone, there is nothing left to make idle or dismount. Only a failed
    // open or a wrong label is still reported to the caller.
    if (mp == nullptr) {
      pkReleaseMutex(&v->mutex);
      TRACE(TR_PVRSHARE, "Volume %s already being dismounted...Ignoring request.\n", volName);
      return dismountIt ? result : 0;
    }
    if (dismountIt) {
      // The dismount is started under the latch, unless another thread began one meanwhile. The
      // pending work runs only after both locks are released.
      if (!BeingDismounted(mp->status)) PerformAsyncDismount(mp);
      pvr::Unlatch(cls);
      pkReleaseMutex(&v->mutex);
      pvr::RunPendingDismountWork();
      return result;
    }
  }
  // Serves both requests. For idle it repeats the earlier test, since the status may have changed
  // while the locks were released; for dismounting it is the first test.
  if (BeingDismounted(mp->status)) {
    pvr::Unlatch(cls);
    pkReleaseMutex(&v->mutex);
    TRACE(TR_PVRSHARE, "Volume %s already being dismounted...Ignoring request.\n", volName);
    return 0;
  }
  PvrChangeMpStatus(mp, wanted);
  // The time stamp and the client's retention and reuse values are set before the signal and under
  // the same mutex, so the idle thread, once awake, sees a complete idle entry.
  pkGetTime(&mp->lastUsed);
  if (wanted == MP_IDLE) {
    mp->clientRetention = retention;
    mp->reuse = reuse;
    v->anyIdleMps = 1;
    pkSignalCondition(&v->idleCond);
  }
  pvr::Unlatch(cls);
  pkReleaseMutex(&v->mutex);
  PvrRoadNotifyMPAgent();
  // Non-zero here only after a failed label read; the other failures have returned earlier.
  return result;
}

// Always returns 0: a library that cannot be used, or a placeholder that cannot be created, is
// traced and passed over, so one bad entry does not stop the rest. The PVRV lock is held
// throughout; inside it come the library mutex, the class latch and the drive list, in that order.
int pvrInitSharedLibMP() {
  PVRV* v = pvrVars();
  if (v == nullptr) return 0;
  TRACE(TR_PVRSHARE, "pvrInitSharedLibMP: Performing init-create of place-holder shared mount points.\n");
  pvr::VarsLock lock;
  for (pvrClassDesc* cls = v->classList; cls != nullptr; cls = cls->next) {
    if (cls->library[0] == '\0') continue;
    pvrlib::MmsLockMutex();
    MmsLibDesc* lib = pvrlib::MmsFindLibDesc(cls->library, 1);
    if (lib == nullptr) {
      TRACE(TR_PVRSHARE, "pvrInitSharedLibMP: Failure getting libDesc for %s (devclass %d).\n", cls->library,
            cls->classId);
      pvrlib::MmsUnlockMutex();
      continue;
    }
    if (lib->shared == 0) {
      TRACE(TR_PVRSHARE, "pvrInitSharedLibMP: Skipping library %s (devclass %d) - not shared.\n", cls->library,
            cls->classId);
      pvrlib::MmsUnlockMutex();
      continue;
    }
    pvr::LatchExclusive(cls);
    if (pvrlib::MmsAcquireDriveList(cls->library) != 0) {
      pvr::Unlatch(cls);
      pvrlib::MmsUnlockMutex();
      continue;
    }
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
      // An empty ownerVolume means no volume is recorded for the drive, so it needs no
      // placeholder.
      if (d->ownerVolume[0] == '\0') continue;
      TRACE(TR_PVRSHARE, "pvrInitSharedLibMP: Checking volume %s for library %s in devclass %d.\n", d->ownerVolume,
            cls->library, cls->classId);
      pvrMountDesc* existing = nullptr;
      // All classes of the library are searched, not just the current one. If classes A and B
      // share a library and a drive holds VOL1, the pass for A creates the placeholder and the
      // pass for B finds it and creates no second one.
      for (pvrClassDesc* c = v->classList; c != nullptr && existing == nullptr; c = c->next) {
        if (std::strcmp(c->library, cls->library) != 0) continue;
        // The latch of `cls` is held already; the others are only read for
        // their tables under the PVRV mutex, which guards them at start-up.
        existing = PvrFindVolumeMp(c, d->ownerVolume);
      }
      if (existing != nullptr) {
        TRACE(TR_PVRSHARE, "pvrInitSharedLibMP: Mount point exists for mpP %p in lib %s for devclass %d.\n",
              static_cast<void*>(existing), cls->library, cls->classId);
        continue;
      }
      TRACE(TR_PVRSHARE, "pvrInitSharedLibMP: Creating placeholder mp for volume %s in library %s for devclass %d.\n",
            d->ownerVolume, cls->library, cls->classId);
      if (CreatePlaceholder(cls, d->ownerVolume, d) == 0)
        TRACE(TR_PVRSHARE,
              "pvrInitSharedLibMP: Placeholder mp for volume %s in library %s for devclass %d successfully "
              "created.\n",
              d->ownerVolume, cls->library, cls->classId);
      else
        TRACE(TR_PVRSHARE,
              "pvrInitSharedLibMP: Placeholder mp for volume %s in library %s for devclass %d NOT created.\n",
              d->ownerVolume, cls->library, cls->classId);
    }
    pvrlib::MmsReleaseDriveList(cls->library);
    pvrlib::MmsUnlockMutex();
    pvr::Unlatch(cls);
  }
  return 0;
}

namespace pvr {

// Unlike FindLatched, this takes the locks itself and returns with the latch released. The status
// is therefore a snapshot from the moment of the look-up. Both out parameters may be null, and
// they stay untouched when nothing is found.
pvrMountDesc* FindLibVolMp(PVRV* v, const char* library, const char* volName, pvrClassDesc** cls, int* status) {
  pvrMountDesc* found = nullptr;
  pvr::VarsLock lock;
  for (pvrClassDesc* c = v->classList; c != nullptr && found == nullptr; c = c->next) {
    if (std::strcmp(c->library, library) != 0) continue;
    pvr::LatchShared(c);
    for (int i = 0; i < c->mpTableSize && found == nullptr; ++i) {
      pvrMountDesc* mp = c->mpTable[i];
      if (mp != nullptr && std::strcmp(mp->volName, volName) == 0) {
        found = mp;
        if (cls != nullptr) *cls = c;
        if (status != nullptr) *status = mp->status;
      }
    }
    pvr::Unlatch(c);
  }
  return found;
}

}  // namespace pvr

pvrMountDesc* PvrFindLibVolMP(const char* library, const char* volName) {
  PVRV* v = pvrVars();
  if (v == nullptr || library == nullptr || volName == nullptr) return nullptr;
  pvrMountDesc* found = pvr::FindLibVolMp(v, library, volName, nullptr, nullptr);
  if (found != nullptr)
    TRACE(TR_PVRSHARE, "Mount point for volume (%s) in library (%s) was found.\n", volName, library);
  else
    TRACE(TR_PVRSHARE, "Mount point for volume (%s) in library (%s) was NOT found.\n", volName, library);
  return found;
}

namespace {
// A class of device type `classType` can hold a volume of a drive of
// `driveType`.
bool Fits(int classType, int driveType) {
  // Types are compared after conversion, so an open format matches its base type. The optical rule
  // works one way: a WORM12 class accepts an optical drive, but an optical class gets no such
  // exception for a WORM12 drive.
  const int c = PvrConvertIfOpenFormat(classType);
  const int d = PvrConvertIfOpenFormat(driveType);
  if (c == d) return true;
  return driveType == DEVTYPE_OPTICAL && (classType == DEVTYPE_WORM || classType == DEVTYPE_WORM12 ||
                                          classType == DEVTYPE_WORM14);
}
}  // namespace

int PvrCreateSharedMp(const char* library, const char* volName, const char* driveName) {
  if (library == nullptr || volName == nullptr || driveName == nullptr || pvrVars() == nullptr) return 21;
  TRACE(TR_PVRSHARE, "Creating a recovery mount point for volume (%s) in library (%s).\n", volName, library);
  // An existing mount point counts as success, so repeating the call for the same volume adds no
  // second one.
  if (PvrFindLibVolMP(library, volName) != nullptr) return 0;
  int count = 0;
  int32_t* ids = nullptr;
  if (pvrGetLibraryDevClasses(library, &count, &ids) != 0) {
    OUT_DIAG("Could not obtain any device class information for library %s.~", library);
    return 21;
  }
  if (count == 0) {
    if (ids != nullptr) PK_FREE(ids);
    OUT_DIAG("At least one device class must be defined for library %s.~", library);
    return 21;
  }
  pvrlib::MmsLockMutex();
  MmsDriveDesc* drive = pvrlib::MmsFindDriveDesc(library, driveName);
  // The type is copied under the library mutex. A drive that is not found gives -1, which then
  // appears in the diagnostic.
  const int driveType = drive != nullptr ? drive->devType : -1;
  pvrlib::MmsUnlockMutex();
  if (drive == nullptr) {
    PK_FREE(ids);
    OUT_DIAG("Unable to find device class with compatible device type to %d.~", driveType);
    return 21;
  }
  // Stays 21 unless a class is chosen, in which case the result of the creation replaces it.
  int rc = 21;
  {
    pvr::VarsLock lock;
    pvrClassDesc* chosen = nullptr;
    // The first fitting class in the order of the ids wins. An id without an active class ends the
    // search: with ids 5 and 7, if 5 is not active, 7 is not tried and the call fails.
    for (int i = 0; i < count; ++i) {
      pvrClassDesc* c = PvrFindActiveDevClass(ids[i]);
      if (c == nullptr) {
        OUT_DIAG("Unable to find device class with id %d.~", ids[i]);
        chosen = nullptr;
        break;
      }
      if (Fits(c->devType, driveType)) {
        chosen = c;
        break;
      }
    }
    if (chosen == nullptr) {
      OUT_DIAG("Unable to find device class with compatible device type to %d.~", driveType);
    } else {
      pvr::LatchExclusive(chosen);
      rc = CreatePlaceholder(chosen, volName, drive);
      pvr::Unlatch(chosen);
    }
  }
  // The id array belongs to this function once the query succeeds, so each later exit has to free
  // it.
  PK_FREE(ids);
  return rc;
}

// Answers 1 only for a mount point that is idle in the given class; one in another status, or in
// another class of the same library, does not count. An unknown class gives 0.
int pvrIsSharedVolInUse(int32_t classId, const char* volName) {
  PVRV* v = pvrVars();
  if (v == nullptr || volName == nullptr) return 0;
  pvr::VarsLock lock;
  pvrClassDesc* cls = PvrFindActiveDevClass(classId);
  if (cls == nullptr) {
    OUT_DIAG("Unable to find device class %d.~", classId);
    return 0;
  }
  pvr::LatchShared(cls);
  int inUse = 0;
  for (int i = 0; i < cls->mpTableSize && inUse == 0; ++i) {
    pvrMountDesc* mp = cls->mpTable[i];
    if (mp == nullptr || mp->status != MP_IDLE || std::strcmp(mp->volName, volName) != 0) continue;
    // In the server role a volume kept idle for its reader holds no row of
    // the shared in-use list: as library manager the server takes it over
    // for a library client's mount.
    if (mp->inputKeeper != nullptr && pkIsServerRole() != 0) continue;
    inUse = 1;
  }
  pvr::Unlatch(cls);
  return inUse;
}
