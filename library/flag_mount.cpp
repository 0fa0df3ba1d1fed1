// Mounts, remounts and dismounts of a 661X library: a scratch volume taken
// from the library's scratch category, a private volume by name, the move
// of a mounted volume to another drive after a drive failure, and the
// dismount with its retry count.
#include <cstdio>
#include <cstring>
#include <string>

#include "device/ps_ext.h"
#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "library/flag_int.h"
#include "library/mm_int.h"

using namespace mm::flag;

namespace {

constexpr int kPrepareSeconds = 60;
constexpr int kLabelNotFound = 47;

bool StandAlone() { return pkGetAnchor(ANCHOR_TXN) == nullptr; }

bool AllowDdr() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr && p->allowDdr != 0;
}

bool AutoLabelScratch() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr && p->autoLabelScratchTapes != 0;
}

void SetState(MmsDriveDesc* drive, int state) {
  MmsLockMutex();
  drive->state = state;
  MmsUnlockMutex();
}

// A dismount of the recovery paths: a failure leaves the drive's state
// unknown, so that it is not used blindly.
void DismountOrForget(MmsDriveDesc* drive, uint16_t category, const char* volume, int quiet) {
  if (LibDismount(drive, category, volume, quiet, nullptr) != 0) SetState(drive, MMS_DRIVE_UNKNOWN);
}

void MountedCount(MmsLibDesc* lib, int delta) {
  MmsLockMutex();
  if (FlagConfig* c = Config(lib)) {
    c->mountedVolumes += delta;
    if (c->mountedVolumes < 0) c->mountedVolumes = 0;
  }
  MmsUnlockMutex();
}

int MountScratchVolume(MmsDriveDesc* drive, char* volume) {
  MmsLibDesc* lib = drive->library;
  TRACE(TR_MMSFLAG, "Mounting scratch volume; drive=%s, lib=%s.\n", drive->name, lib->name);
  std::string first;
  int rc = 0;
  volume[0] = '\0';
  for (;;) {
    rc = LibMount(drive, nullptr, lib->scratchCategory);
    if (rc != 0) {
      DismountOrForget(drive, 0, nullptr, 1);
      volume[0] = '\0';
      return rc == FLAG_RC_CANNOT_MOUNT ? FLAG_RC_VOLUME_UNUSABLE : FLAG_RC_MOUNT_FAILED;
    }
    char mounted[7] = "";
    rc = LibQueryDevData(drive, mounted, nullptr, nullptr);
    if (rc != 0 || mounted[0] == '\0') {
      DismountOrForget(drive, 0, nullptr, 1);
      return FLAG_RC_MOUNT_FAILED;
    }
    StrCopyCut(volume, MMS_VOLNAME_SIZE, mounted);
    if (first.empty()) {
      first = mounted;
      TRACE(TR_MMSFLAG, "First scratch volume mounted %s.\n", mounted);
    } else if (first == mounted) {
      TRACE(TR_MMSFLAG, "First scratch volume mounted again...Cannot find scratch mount.\n");
      DismountOrForget(drive, 0, mounted, 0);
      return FLAG_RC_MOUNT_FAILED;
    }
    bool taken = false;
    if (MmsReserveLibVolume(lib->name, mounted, 4) == 0) {
      if (StandAlone()) {
        taken = true;
      } else {
        int present = 0, status = -1;
        if (FetchVolumeStatus(lib->name, mounted, &present, &status) != 0) {
          MmsReleaseLibVolume(lib->name, mounted);
          DismountOrForget(drive, 0, mounted, 0);
          return FLAG_RC_MOUNT_FAILED;
        }
        taken = present != 0 && status == 0;
        if (!taken) MmsReleaseLibVolume(lib->name, mounted);
      }
    }
    if (taken) {
      rc = LibSetVolCat(lib, mounted, 0, lib->privateCategory);
      if (rc == 0) break;
      MmsReleaseLibVolume(lib->name, mounted);
    }
    DismountOrForget(drive, 0, mounted, 0);
    if (rc != 0) return rc;
  }
  TRACE(TR_MMSFLAG, "Mounted scratch volume; drive=%s, lib=%s, vol=%s.\n", drive->name, lib->name, volume);
  MmsLockMutex();
  StrCopyCut(drive->ownerVolume, sizeof drive->ownerVolume, volume);
  MmsUnlockMutex();
  return 0;
}

int MountPrivateVolume(MmsDriveDesc* drive, const char* volume, bool standAlone) {
  MmsLibDesc* lib = drive->library;
  TRACE(TR_MMSFLAG, "Mounting a private volume; drive=%s, lib=%s, vol=%s.\n", drive->name, lib->name, volume);
  if (standAlone && MmsReserveLibVolume(lib->name, volume, 4) != 0) return FLAG_RC_MOUNT_FAILED;
  if (!standAlone) {
    int present = 0, status = -1;
    const int rc = FetchVolumeStatus(lib->name, volume, &present, &status);
    if (rc != 0 || present == 0) {
      MmsReleaseLibVolume(lib->name, volume);
      return rc != 0 ? FLAG_RC_MOUNT_FAILED : FLAG_RC_VOLUME_UNUSABLE;
    }
  }
  CancelCatChange(lib, volume);
  uint16_t category = 0;
  int rc = LibQueryVolData(lib, volume, &category, nullptr);
  if (rc == FLAG_RC_NOT_IN_LIBRARY) {
    outMountMsgf(8313, volume, lib->name);
    MmsReleaseLibVolume(lib->name, volume);
    return FLAG_RC_VOLUME_UNUSABLE;
  }
  if (rc != 0) {
    TRACE(TR_MMSFLAG, "Error trying to obtain volume data (rc = %d).\n", rc);
    MmsReleaseLibVolume(lib->name, volume);
    return FLAG_RC_MOUNT_FAILED;
  }
  if (category != FLAG_CAT_INSERT && category != lib->privateCategory && category != lib->scratchCategory) {
    outMountMsgf(8313, volume, lib->name);
    MmsReleaseLibVolume(lib->name, volume);
    return FLAG_RC_VOLUME_UNUSABLE;
  }
  rc = LibMount(drive, volume, category);
  if (rc != 0) {
    if (rc == FLAG_RC_CANNOT_MOUNT) outMountMsgf(8782, volume, lib->name);
    DismountOrForget(drive, 0, nullptr, 1);
    MmsReleaseLibVolume(lib->name, volume);
    return rc == FLAG_RC_CANNOT_MOUNT ? FLAG_RC_VOLUME_UNUSABLE : FLAG_RC_MOUNT_FAILED;
  }
  MmsLockMutex();
  StrCopyCut(drive->ownerVolume, sizeof drive->ownerVolume, volume);
  MmsUnlockMutex();
  return 0;
}

// One mount of a volume into a drive the request acquired: each attempt
// puts the volume in, makes the drive ready and checks its label (with the
// dynamic drive recovery where it is allowed); a scratch request whose
// volume cannot be used tries another.
struct FlagMount {
  // What an attempt's step answers: go on, try another scratch volume,
  // stop with `rc`, or the volume is mounted.
  enum Step { kGoOn, kRetry, kStop, kMounted };

  MmsLibDesc* lib;
  MmsDriveDesc* drive;
  MmsMountReq* request;
  pvrMountDesc* mp;
  const char* classType;
  bool scratch;
  bool standAlone;
  char* volume;  // MMS_VOLNAME_SIZE bytes
  int rc = 0;
  bool retryScratch = false;
  // Whether the volume counts among the library's mounted volumes: from
  // the dynamic drive recovery on, whose remount keeps that count.
  bool counted = false;

  // The failure handling after the volume is in: it goes back to the
  // private category and leaves no trace; for a scratch request another
  // volume is tried.
  int Undo(int result) {
    DismountOrForget(drive, lib->privateCategory, volume, 0);
    if (counted) MountedCount(lib, -1);
    counted = false;
    if (scratch && result == FLAG_RC_VOLUME_UNUSABLE) {
      outMountMsgf(8778, volume);
      result = 0;
      retryScratch = true;
    }
    if (!standAlone) (void)MmsUpdateInvEntry(lib->name, volume, 1, 0, nullptr, 0, 0);
    MmsReleaseLibVolume(lib->name, volume);
    PvrCloseDrive(drive);
    return result;
  }
  Step Undone(int result) {
    rc = Undo(result);
    if (!retryScratch) return kStop;
    volume[0] = '\0';
    return kRetry;
  }

  Step PlaceVolume();
  Step PrepareDrive(bool* recover);
  Step CheckReadLabel(char* label, bool* compare, bool* recover);
  Step RecoverDrive(char* label);
  Step HandOver(const char* label, bool compare);
  Step Attempt();
};

// The volume into the drive; the name actually mounted is the drive's
// volume and the inventory's key.
FlagMount::Step FlagMount::PlaceVolume() {
  rc = scratch ? MountScratchVolume(drive, volume) : MountPrivateVolume(drive, volume, standAlone);
  if (rc != 0) {
    if (scratch) outMountMsgf(8945, volume);
    return kStop;
  }
  MmsLockMutex();
  StrCopyCut(drive->ownerVolume, sizeof drive->ownerVolume, volume);
  MmsUnlockMutex();
  if (!standAlone && MmsUpdateInvEntry(lib->name, volume, 1, request->usage, nullptr, 0, 0) != 0) {
    DismountOrForget(drive, scratch ? lib->scratchCategory : lib->privateCategory, volume, 0);
    if (scratch) outMountMsgf(8945, volume);
    MmsReleaseLibVolume(lib->name, volume);
    rc = FLAG_RC_MOUNT_FAILED;
    return kStop;
  }
  return kGoOn;
}

// The drive made ready; a drive that is not is recovered where that is
// allowed, and a write-protected scratch volume gives way to another.
FlagMount::Step FlagMount::PrepareDrive(bool* recover) {
  rc = FlagPrepareDrive(drive, request->mode, mp, volume, kPrepareSeconds);
  if (rc == 0) return kGoOn;
  if (!standAlone) (void)MmsUpdateInvEntry(lib->name, volume, 1, 0, nullptr, 0, 0);
  if (rc != FLAG_RC_WRITE_PROTECTED && AllowDdr()) {
    *recover = true;
    return kGoOn;
  }
  DismountOrForget(drive, lib->privateCategory, volume, 0);
  MmsReleaseLibVolume(lib->name, volume);
  if (rc == FLAG_RC_WRITE_PROTECTED && scratch) {
    outMountMsgf(8778, volume);
    volume[0] = '\0';
    rc = 0;
    return kRetry;
  }
  if (rc == FLAG_RC_WRITE_PROTECTED) rc = FLAG_RC_VOLUME_UNUSABLE;
  return kStop;
}

// The label read; an unlabelled scratch volume that is labelled on its
// first use is not compared.
FlagMount::Step FlagMount::CheckReadLabel(char* label, bool* compare, bool* recover) {
  const int read = PvrReadLabel(drive, mp, label, nullptr);
  if (read == 0) return kGoOn;
  if (scratch && read != kLabelNotFound && AutoLabelScratch()) {
    *compare = false;
    return kGoOn;
  }
  outMountMsgf(8355, volume, drive->name);
  rc = FLAG_RC_VOLUME_UNUSABLE;
  if (AllowDdr() && read != kLabelNotFound) {
    *recover = true;
    return kGoOn;
  }
  return Undone(rc);
}

// The dynamic drive recovery, then the label read again.
FlagMount::Step FlagMount::RecoverDrive(char* label) {
  const int twoSided = PvrIsTwoSidedOptical(drive);
  MmsDriveDesc* moved = drive;
  MountedCount(lib, 1);
  counted = true;
  int ddr = PvrDynamicDriveRecovery(volume, request->side, request->mode, mp, twoSided, request->format, 0, &moved);
  if (moved != nullptr) drive = moved;
  int read = ddr;
  if (ddr == 0) {
    read = PvrReadLabel(drive, mp, label, nullptr);
    if (read != 0) outMountMsgf(8355, volume, drive->name);
    else outMountMsgf(8795, "READ-LABEL", classType, volume);
  }
  if (ddr != 0) {
    // A remount that failed may have left the volume in no drive.
    char held[7] = "";
    counted = LibQueryDevData(drive, held, nullptr, nullptr) == 0 && std::strcmp(held, volume) == 0;
  }
  if (ddr != 0 || read != 0) {
    outMountMsgf(8794, "READ-LABEL", classType, volume);
    return Undone(FLAG_RC_VOLUME_UNUSABLE);
  }
  rc = 0;
  return kGoOn;
}

// The label checked, the mount counted and the drive handed over.
FlagMount::Step FlagMount::HandOver(const char* label, bool compare) {
  if (compare && std::strcmp(label, volume) != 0) {
    outMountMsgf(8356, label, volume, lib->name);
    return Undone(FLAG_RC_VOLUME_UNUSABLE);
  }
  if (!standAlone && MmsIncrMountCount(lib->name, volume) != 0) return Undone(FLAG_RC_VOLUME_UNUSABLE);
  mp->drive = drive;
  if (!counted) MountedCount(lib, 1);
  outMountMsgf(8337, classType, volume, drive->name);
  rc = 0;
  return kMounted;
}

FlagMount::Step FlagMount::Attempt() {
  retryScratch = false;
  counted = false;
  Step s = PlaceVolume();
  if (s != kGoOn) return s;
  bool recover = false;
  if ((s = PrepareDrive(&recover)) != kGoOn) return s;
  char label[MMS_VOLNAME_SIZE] = "";
  bool compare = true;
  if (!recover && (s = CheckReadLabel(label, &compare, &recover)) != kGoOn) return s;
  if (recover && (s = RecoverDrive(label)) != kGoOn) return s;
  return HandOver(label, compare);
}

// The volume of a private request present in the library and reserved
// (not for a stand-alone library): 0, or the request's result.
int ReservePrivateVolume(MmsLibDesc* lib, const char* volume, const pvrClassDesc* cls, pvrMountDesc* mp) {
  int rc = MmsEnsureVolPresent(lib->name, volume, cls != nullptr ? cls->devType : 0, MmsMpMountWait(mp), mp);
  if (rc == 0) rc = MmsReserveLibVolume(lib->name, volume, 4) == 0 ? 0 : FLAG_RC_MOUNT_FAILED;
  if (rc == 0) return 0;
  TRACE(TR_MMSFLAG, "Problem verifying/reserving volume %s is in library %s; rc = %d.\n", volume, lib->name, rc);
  if (rc == FLAG_RC_NOT_IN_LIBRARY) {
    outMountMsgf(8313, volume, lib->name);
    return FLAG_RC_VOLUME_UNUSABLE;
  }
  return FLAG_RC_MOUNT_FAILED;
}

}  // namespace

int FlagMountVolume(char* volumeName, const char*, MmsMountReq* request, pvrMountDesc* mp) {
  mp->drive = nullptr;
  const pvrClassDesc* cls = mp->devClass;
  const std::string libName = MmsMpLibraryName(mp);
  const char* classType = PvrDevTypeString(cls != nullptr ? cls->devType : 0);
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(libName.c_str(), 1);
  MmsUnlockMutex();
  if (lib == nullptr || Config(lib) == nullptr) {
    TRACE(TR_MMSFLAG, "Could not find the descriptor for library %s.\n", libName.c_str());
    return FLAG_RC_MOUNT_FAILED;
  }
  const bool standAlone = StandAlone();
  if (standAlone && lib->online == 0) {
    if (PerformInit(lib) == 0) {
      MmsLockMutex();
      lib->online = 1;
      MmsUnlockMutex();
      outMountMsgf(8451, lib->name);
    } else {
      outMountMsgf(8453, lib->name);
    }
  }
  const bool scratch = request->scratch != 0;
  if (scratch && request->mode == 0) {
    TRACE(TR_MMSFLAG, "Cannot request scratch mounts in read-only mode.\n");
    return FLAG_RC_MOUNT_FAILED;
  }
  // The volume of a private request; a scratch request learns its name
  // from the library.
  char volume[MMS_VOLNAME_SIZE] = "";
  if (!scratch) StrCopyCut(volume, sizeof volume, volumeName);
  const bool reserved = !scratch && !standAlone;
  if (reserved) {
    if (int rc = ReservePrivateVolume(lib, volume, cls, mp); rc != 0) return rc;
  }
  auto release = [&] {
    if (reserved) MmsReleaseLibVolume(lib->name, volume);
  };
  if (BeginActivity(lib->name, FLAG_ACT_MOUNT, nullptr) != 0) {
    release();
    return FLAG_RC_MOUNT_FAILED;
  }
  MmsDriveDesc* drive = nullptr;
  if (int rc = MmsAcquireDrive(mp, request->format, request->mode, &drive, nullptr); rc != 0 || drive == nullptr) {
    release();
    EndActivity(lib->name, FLAG_ACT_MOUNT);
    return rc == FLAG_RC_NO_DRIVE_IN_TIME ? FLAG_RC_NO_DRIVE : FLAG_RC_MOUNT_FAILED;
  }
  FlagMount m{lib, drive, request, mp, classType, scratch, standAlone, volume};
  FlagMount::Step s = FlagMount::kRetry;
  while (s == FlagMount::kRetry) s = m.Attempt();
  drive = m.drive;
  int rc = m.rc;
  if (s == FlagMount::kMounted) {
    StrCopyCut(volumeName, MMS_VOLNAME_SIZE, volume);
  } else {
    ReleaseDrive(drive);
    if (volume[0] != '\0') outMountMsgf(8381, classType, volume, drive->name);
    if (drive->remoteDrive == 0) mp->drive = nullptr;
    if (rc == 0) rc = FLAG_RC_MOUNT_FAILED;
  }
  EndActivity(lib->name, FLAG_ACT_MOUNT);
  return rc;
}

int FlagRemountVolume(const char* volumeName, int, int twoSided, int format, int mode, pvrMountDesc* mp,
                      MmsDriveDesc** driveInOut) {
  MmsDriveDesc* old = *driveInOut;
  MmsLibDesc* lib = old->library;
  const char* classType = PvrDevTypeString(mp->devClass != nullptr ? mp->devClass->devType : 0);
  TRACE(TR_MMSFLAG, "Now performing a DDR-Remount for volume %s in library %s.\n", volumeName, lib->name);
  PvrDisplayMessage(old, nullptr, 2);
  if (LibDismount(old, 0, volumeName, 0, mp) != 0) {
    SetState(old, MMS_DRIVE_UNKNOWN);
    return FLAG_RC_VOLUME_UNUSABLE;
  }
  outMountMsgf(8468, PvrDevTypeString(old->devType), volumeName, old->name, lib->name);
  MountedCount(lib, -1);
  PvrCloseDrive(old);
  ReleaseDrive(old);
  MmsDriveDesc* fresh = nullptr;
  if (MmsAcquireDrive(mp, format, mode, &fresh, old) != 0 || fresh == nullptr) {
    *driveInOut = nullptr;
    return FLAG_RC_MOUNT_FAILED;
  }
  if ((PvrIsTwoSidedOptical(fresh) != 0) != (twoSided != 0)) {
    TRACE(TR_MMSFLAG, "Failed to obtain a two-sided remount.\n");
    // The drive that does not fit goes back; the old one is released
    // already, so the caller is left holding none.
    ReleaseDrive(fresh);
    *driveInOut = nullptr;
    return FLAG_RC_MOUNT_FAILED;
  }
  *driveInOut = fresh;
  if (int rc = LibMount(fresh, volumeName, 0); rc != 0) return rc;
  MountedCount(lib, 1);
  const int rc = FlagPrepareDrive(fresh, mode, mp, volumeName, kPrepareSeconds);
  if (rc != 0) {
    if (rc == FLAG_RC_VOLUME_UNUSABLE) outMountMsgf(8782, volumeName, lib->name);
    outMountMsgf(8791, classType, volumeName);
  } else {
    outMountMsgf(8790, classType, volumeName, fresh->name);
  }
  return rc;
}

int FlagDismountVolume(MmsDriveDesc* drive, const char* volume, pvrMountDesc* mp) {
  MmsLibDesc* lib = drive->library;
  const std::string libName = lib->name;
  TRACE(TR_MMSFLAG, "Dismounting volume %s from drive %s in library %s.\n", volume, drive->name, lib->name);
  if (BeginActivity(libName.c_str(), FLAG_ACT_DISMOUNT, nullptr) != 0) {
    outMountMsgf(8469, PvrDevTypeString(drive->devType), volume, drive->name, lib->name);
    return FLAG_RC_DISMOUNT_BUSY;
  }
  PvrDisplayMessage(drive, nullptr, 2);
  const int rc = LibDismount(drive, 0, volume, 0, mp);
  if (rc != 0 && mp != nullptr) {
    mp->dismountRetries += 1;
    if (mp->dismountRetries < 5) {
      EndActivity(libName.c_str(), FLAG_ACT_DISMOUNT);
      return rc;
    }
  }
  MmsReleaseLibVolume(lib->name, volume);
  if (rc != 0) SetState(drive, MMS_DRIVE_UNKNOWN);
  else outMountMsgf(8468, PvrDevTypeString(drive->devType), volume, drive->name, lib->name);
  PvrCloseDrive(drive);
  const bool remote = drive->remoteDrive != 0;
  ReleaseDrive(drive);
  if (!remote && mp != nullptr) mp->drive = nullptr;
  MmsLockMutex();
  if (FlagConfig* c = Config(lib); c != nullptr && c->mountedVolumes > 0) c->mountedVolumes -= 1;
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
  EndActivity(libName.c_str(), FLAG_ACT_DISMOUNT);
  return rc;
}
