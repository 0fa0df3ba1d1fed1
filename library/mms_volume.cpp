// The volume operations the device types call: mount, remount, dismount,
// access side, delete and reject. Each finds the library type and runs its
// slot of MmsLibCallVector; this file adds the library reference, the mount
// stamps of the drive and the activity summary of a finished tape mount.
// See library/README.md ("Volume operations").
#include <cstring>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "library/mm_int.h"

namespace {

const char* UsageName(int32_t use) {
  switch (use) {
    case 2:
    case 8: return "DbBackup";
    case 4: return "Export";
    case 5: return "DbDump";
    case 10: return "Backupset";
    default: return "Data";
  }
}

}  // namespace

// The library of a mount, held, and its library type's row (null: none):
// false after 8369 when the library is not known.
static bool MountLibrary(const char* libraryName, MmsLibDesc** library, const MmsLibCallVector** row) {
  int32_t libType = -1;
  if (FindLibType(libraryName, &libType, library) != 0) {
    outMsgf(8369, libraryName);
    return false;
  }
  *row = MmsLibRow(libType);
  return true;
}

int MmsMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint) {
  if (volumeName == nullptr || request == nullptr) return 21;
  const char* libraryName = MmsMpLibraryName(mountPoint);
  TRACE(TR_MMSBASE,
        "Mounting volume %s in library %s;\npool=%s, side=%c, scratch=%d,\nusage=%d, mode=%d, mountwait=%d.\n",
        volumeName, libraryName, poolName != nullptr ? poolName : "*NONE*", request->side == 0 ? 'A' : 'B',
        request->scratch, request->usage, request->mode, MmsMpMountWait(mountPoint));
  MmsLibDesc* library = nullptr;
  const MmsLibCallVector* row = nullptr;
  if (!MountLibrary(libraryName, &library, &row)) return 4;
  int rc = row != nullptr && row->MountVolume != nullptr ? row->MountVolume(volumeName, poolName, request, mountPoint)
                                                         : 21;
  // A drive the library type put into the mount point is stamped whatever the
  // result; a library type that fails leaves no drive there or a valid one.
  if (MmsDriveDesc* drive = MmsMpDrive(mountPoint)) {
    LocalDate(&drive->mountDate);
    drive->mountUse = request->usage;
  }
  if (rc != 0) MmsReleaseLibRef(library);
  return rc;
}

int MmsRemountVolume(const char* volumeName, int side, int twoSided, int format, int mode, pvrMountDesc* mountPoint,
                     MmsDriveDesc** drive) {
  const char* libraryName = MmsMpLibraryName(mountPoint);
  TRACE(TR_MMSBASE, "Remounting volume %s in library %s;\nside=%c, mode=%d, from drive %s.\n",
        volumeName != nullptr ? volumeName : "", libraryName, side == 0 ? 'A' : 'B', mode,
        drive != nullptr && *drive != nullptr ? (*drive)->displayName : "");
  MmsLibDesc* library = nullptr;
  const MmsLibCallVector* row = nullptr;
  if (!MountLibrary(libraryName, &library, &row)) return 4;
  int rc = row != nullptr && row->RemountVolume != nullptr
               ? row->RemountVolume(volumeName, side, twoSided, format, mode, mountPoint, drive)
               : MMS_RC_NOT_SUPPORTED;
  // The reference held since the first mount stays; this one goes back.
  MmsReleaseLibRef(library);
  return rc;
}

int MmsDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint) {
  if (drive == nullptr) return 21;
  // Everything needed later is taken now: the library type's dismount may
  // free the drive descriptor (one made for a single mount).
  MmsLibDesc* library = drive->library;
  int32_t libType = library != nullptr ? library->libType : -1;
  int32_t mountUse = drive->mountUse;
  PackedDate mountDate = drive->mountDate;
  int32_t driveMode = drive->mode;
  char driveName[sizeof drive->displayName];
  std::memcpy(driveName, drive->displayName, sizeof driveName);
  driveName[sizeof driveName - 1] = '\0';
  char libraryName[sizeof library->name] = "";
  if (library != nullptr) std::memcpy(libraryName, library->name, sizeof libraryName);
  libraryName[sizeof libraryName - 1] = '\0';

  TRACE(TR_MMSBASE, "Dismounting volume %s from drive %s in library %s.\n", volumeName != nullptr ? volumeName : "",
        driveName, libraryName);
  const MmsLibCallVector* row = MmsLibRow(libType);
  if (row == nullptr || row->DismountVolume == nullptr) return 21;
  int rc = row->DismountVolume(drive, volumeName, mountPoint);
  if (rc == 0 && driveMode == 0) {
    ActivitySummary summary{};
    summary.startTime = mountDate;
    LocalDate(&summary.endTime);
    summary.activity = "TAPE MOUNT";
    summary.entity = "";
    summary.commMethod = "";
    summary.address = "";
    summary.scheduleName = "";
    summary.volumeName = volumeName != nullptr ? volumeName : "";
    summary.lastUse = UsageName(mountUse);
    summary.libraryName = libraryName;
    summary.driveName = driveName;
    mm::Neighbours().logSummary(summary);
  }
  return rc;
}

int MmsAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                  pvrMountDesc* mountPoint) {
  if (drive == nullptr) return 21;
  TRACE(TR_MMSBASE, "Accessing side %c, drive %s, library %s.\n", side == 0 ? 'A' : 'B', drive->displayName,
        drive->library != nullptr ? drive->library->name : "");
  const MmsLibCallVector* row = MmsLibRow(drive->library != nullptr ? drive->library->libType : -1);
  if (row == nullptr || row->AccessSide == nullptr) return 21;
  return row->AccessSide(drive, volumeName, side, mountMode, mountWait, mountPoint);
}

// Hands the volume to the library type's `slot` (an empty slot: nothing to
// do), the library held meanwhile: 0, or the look-up's failure.
static int CallVolumeSlot(const char* libraryName, const char* volumeName,
                          int (*MmsLibCallVector::*slot)(const char* libraryName, const char* volumeName)) {
  int32_t libType = -1;
  MmsLibDesc* library = nullptr;
  int rc = FindLibType(libraryName, &libType, &library);
  if (rc != 0) return rc;
  const MmsLibCallVector* row = MmsLibRow(libType);
  if (row != nullptr && row->*slot != nullptr) (row->*slot)(libraryName, volumeName);
  MmsReleaseLibRef(library);
  return 0;
}

int MmsDeleteVolume(const char* libraryName, const char* volumeName) {
  TRACE(TR_MMSBASE, "Deleting volume %s from library %s.\n", volumeName != nullptr ? volumeName : "",
        libraryName != nullptr ? libraryName : "");
  return CallVolumeSlot(libraryName, volumeName, &MmsLibCallVector::DeleteVolume);
}

int MmsRejectVolume(const char* libraryName, const char* volumeName) {
  const char* volume = volumeName != nullptr ? volumeName : "";
  const char* name = libraryName != nullptr ? libraryName : "";
  TRACE(TR_MMSBASE, "Rejecting scratch volume %s in library %s.\n", volume, name);
  outMsgf(8448, volume, name);
  return CallVolumeSlot(libraryName, volumeName, &MmsLibCallVector::RejectVolume);
}
