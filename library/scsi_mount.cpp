// The two halves of a SCSI library mount: a scratch mount, which chooses
// a scratch volume and mounts it (trying the next one when a volume turns
// out unusable), and a private mount of a named volume; both read the label
// and write one on the fly when the library's AUTOLABEL allows it, never
// over a known volume nor against the cartridge's barcode. Also the mount
// of a library used without the database.
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/dd.h"

namespace mm::scsi {

namespace {

constexpr int kStatusScratch = 0;
constexpr int kStatusPrivate = 1;
constexpr int kNoLabel = 77;
constexpr int kOtherStandard = 51;

// Overwrite permission alone is enough to allow labelling, so autoLabel 0 with autoLabelOverwrite
// 1 still yields true. The overwrite flag then decides separately whether a label already on the
// tape may be replaced.
bool LabellingAllowed(const MmsLibDesc* lib) { return lib->autoLabel != 0 || lib->autoLabelOverwrite != 0; }
bool OverwriteAllowed(const MmsLibDesc* lib) { return lib->autoLabelOverwrite != 0; }

// The label read with the drive's diagnostic messages off when `quiet`.
int ReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* label, int* side, bool quiet) {
  // The switches live in the drive descriptor, so they are saved before the read and put back
  // after it whatever the result. An early return added between the two copies would leave the
  // drive's messages off.
  int32_t saved[3];
  std::memcpy(saved, drive->diagSwitches, sizeof saved);
  if (quiet) std::memset(drive->diagSwitches, 0, sizeof drive->diagSwitches);
  // Label and side are cleared first, so a failed read leaves an empty string and side 0 for the
  // caller rather than uninitialised stack data.
  label[0] = '\0';
  *side = 0;
  int rc = PvrReadLabel(drive, mp, label, side);
  if (quiet) std::memcpy(drive->diagSwitches, saved, sizeof saved);
  return rc;
}

// Notes in the drive what was just loaded and where it came from, right after a successful move.
// The ownerVolume field is filled even when the drive has no SCSI state. ReturnToHome undoes both
// parts.
void RecordInDrive(MmsDriveDesc* drive, const char* volume, uint16_t home, int twoSided, int side) {
  ScsiDriveState* s = DriveState(drive);
  if (s != nullptr) {
    s->whichSide = side;
    s->isTwoSided = twoSided;
    s->loadedHome = home;
    std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "%s", volume);
  }
  std::snprintf(drive->ownerVolume, sizeof drive->ownerVolume, "%s", volume);
}

// The cartridge back to its home slot after a failed mount: 0, or 60 when
// the move failed (the drive state then stays as the changer left it).
int ReturnToHome(MmsLibDesc* lib, MmsDriveDesc* drive, const char* volume, uint16_t home, int flip,
                 pvrMountDesc* mp, bool endUse) {
  // The drive is closed before the changer is asked to take the cartridge out. The state is
  // cleared and the volume use ended only after the move has succeeded, because until then the
  // cartridge may still be in the drive.
  PvrCloseDrive(drive);
  int cc = -1;
  if (MoveVolume(lib, drive->element, home, flip, &cc, 0, drive, mp) != 0) {
    HandleMoveErrorWithDrive(volume, lib->name, drive, drive->element, home, cc);
    return SCSI_RC_DRIVE_FAILED;
  }
  ClearDriveState(drive);
  drive->ownerVolume[0] = '\0';
  // The flag endUse is true only for callers that went through BeginVolumeUse; the mount without
  // the database never did, so it passes false.
  if (endUse) (void)EndVolumeUse(lib, volume, 0);
  return 0;
}

}  // namespace

// Decides whether a failed label read still permits writing a label. A scratch volume accepts any
// result except 51 without overwrite permission. A private volume is stricter: 77 is accepted, 51
// only with overwrite, and anything else refused. So a read result of 5 gives 1 for scratch and 0
// for private.
int LabelRcOk(int readResult, int scratch, int overwriteAllowed) {
  if (scratch != 0) return readResult == kOtherStandard && overwriteAllowed == 0 ? 0 : 1;
  return readResult == kNoLabel || (readResult == kOtherStandard && overwriteAllowed != 0) ? 1 : 0;
}

// Finds the drive's record by element address and takes the barcode from it. The flag hasBarcode
// is only ever set to 1, so the caller must clear it first. A result of 0 with the flag still
// clear means there is no barcode to compare; a barcode that is flagged absent or fails validation
// gives MMS_RC_NO_MATCH instead.
int GetLoadedBarcode(MmsLibDesc* lib, MmsDriveDesc* drive, int* hasBarcode, char* barcode, size_t size) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr || c->driveCount <= 0) return MMS_RC_INTERNAL;
  const int count = c->driveCount;
  MmsAutoDesc* a = nullptr;
  unsigned char* records = nullptr;
  int rc = ReadDriveRecords(lib, count, &a, &records);
  if (rc != 0) return rc;
  for (int i = 0; i < count; ++i) {
    const unsigned char* rec = records + i * SCSI_DRIVE_RECORD;
    uint16_t address;
    // The fields are copied out with memcpy because the record is a plain byte buffer with no
    // alignment guarantee for wider types.
    std::memcpy(&address, rec, sizeof address);
    if (address != drive->element) continue;
    if (rec[19] == 0) break;
    int32_t length;
    std::memcpy(&length, rec + 20, sizeof length);
    // The length comes from the device data, so it is capped before the copy: a record claiming 40
    // characters is read as 36.
    if (length > 36) length = 36;
    if (rec[9] != 0 &&
        CopyValidBarcode(reinterpret_cast<const char*>(rec + 24), length, address, barcode, size) != 0) {
      *hasBarcode = 1;
    } else {
      rc = MMS_RC_NO_MATCH;
    }
    // Leaves the loop rather than the function, so the records and the device are released below
    // on this path too.
    break;
  }
  PK_FREE(records);
  MmsReleaseAuto(a, CloseAutoDevice);
  return rc;
}

// Guards a label write: returns 0 only when the name is in neither a storage pool nor the volume
// history. The history is consulted only if the pools don't know the name. A lookup that fails
// returns its own error, so callers treat "can't tell" as a refusal. The newLabel argument serves
// only the message.
int TestVolumeKnown(MmsLibDesc* lib, MmsDriveDesc* drive, const char* name, const char* newLabel) {
  int yes = 0;
  int rc = MmsStgVolumeExists(name, &yes);
  if (rc != 0) {
    OUT_DIAG("Can't determine if volume %s in library %s is defined to a storage pool.~", name, lib->name);
    return rc;
  }
  if (yes == 0) {
    rc = MmsVolumeHistoryExists(name, &yes);
    if (rc != 0) {
      OUT_DIAG("Can't determine if volume %s in library %s is defined in volume history file.~", name, lib->name);
      return rc;
    }
  }
  if (yes != 0) {
    outMountMsgf(8808, newLabel, MmsGetDriveString(drive), lib->name, name);
    return SCSI_RC_VOLUME_UNUSABLE;
  }
  return 0;
}

// Every check comes before the write, and each failure returns with the tape untouched. An error
// in reading the barcode also stops the write, while a cartridge simply without one goes on with
// the requested name.
int WriteVolumeLabel(MmsDriveDesc* drive, const char* newLabel, const char* labelFound, int side, int noLabelFound,
                     int scratch) {
  MmsLibDesc* lib = drive->library;
  int has = 0;
  std::string barcode(MMS_VOLNAME_SIZE, '\0');
  int rc = GetLoadedBarcode(lib, drive, &has, barcode.data(), barcode.size());
  if (rc != 0) return rc;
  std::string label = newLabel;
  if (has != 0) {
    // The buffer was created full of NULs, and std::string compares its whole length. Without
    // cutting it at the first NUL, a barcode "A00001" would never equal the label "A00001".
    barcode.resize(std::strlen(barcode.c_str()));
    if (barcode != newLabel) {
      outMountMsgf(8356, barcode.c_str(), newLabel, lib->name);
      return SCSI_RC_VOLUME_UNUSABLE;
    }
    label = barcode;
  }
  // Only a scratch mount checks the new name, since a private volume is expected to be known
  // already. The label found on the tape is checked for both kinds, so a tape that carries another
  // known volume's label is not overwritten.
  if (scratch != 0 && (rc = TestVolumeKnown(lib, drive, label.c_str(), newLabel)) != 0) return rc;
  if (noLabelFound == 0 && labelFound != nullptr && (rc = TestVolumeKnown(lib, drive, labelFound, newLabel)) != 0)
    return rc;
  rc = PvrWriteLabel(drive, label.c_str(), side);
  outMountMsgf(rc == 0 ? 8810 : 8806, newLabel, lib->name);
  return rc;
}

// Loops until a volume is mounted, no scratch volume can be prepared, or a failure not blamed on
// the volume occurs. An unusable volume is marked private, which takes it out of the scratch
// status before the next one is tried. On success the volume stays reserved and in use, and its
// name is left in `volume`.
int MountScratchVolume(MmsLibDesc* lib, MmsDriveDesc* drive, int devType, int mode, char* volume, int lastUse,
                       int twoSided, int side, int flip, pvrMountDesc* mp, int* mounted) {
  *mounted = 0;
  // Two-sided media are never labelled on the fly, whatever the library settings say.
  const bool labelling = LabellingAllowed(lib) && twoSided == 0;
  const bool overwrite = OverwriteAllowed(lib);
  for (;;) {
    int rc = PrepareScratchVolume(lib->name, devType, volume);
    if (rc != 0) return rc;
    // A copy of the chosen name, used for the release and for the label check below; comparing two
    // char arrays with == would compare addresses, not text.
    const std::string vol = volume;
    uint16_t home = SCSI_NO_HOME;
    // The use begins with private status, so each later failure that isn't the volume's own fault
    // must set it back to scratch.
    rc = BeginVolumeUse(lib, volume, kStatusPrivate, lastUse, drive, 1, &home);
    if (rc != 0) {
      outMountMsgf(8945, volume);
      MmsReleaseLibVolume(lib->name, volume);
      return SCSI_RC_MOUNT_FAILED;
    }
    int cc = -1;
    rc = MoveVolume(lib, home, drive->element, flip, &cc, 0, drive, mp);
    if (rc != 0) {
      // An outcome of 0 here means "try another volume". An empty source slot keeps it 0,
      // CC_DRIVE_UNLOAD ends the mount as a drive failure, and any other code ends it with the
      // volume returned to scratch.
      int outcome = 0;
      if (cc == CC_SOURCE_EMPTY) {
        outMountMsgf(8312, volume, lib->name);
        outMountMsgf(8358, lib->name);
      }
      if (cc == CC_SOURCE_EMPTY || cc == CC_DRIVE_UNLOAD) {
        outMountMsgf(8778, volume);
        (void)MmsUpdateInvEntry(lib->name, volume, kStatusPrivate, lastUse, nullptr, 0, 0);
        if (cc == CC_DRIVE_UNLOAD) {
          HandleMoveErrorWithDrive(volume, lib->name, drive, home, drive->element, cc);
          outcome = SCSI_RC_DRIVE_FAILED;
        }
      } else {
        outMountMsgf(8945, volume);
        (void)MmsUpdateInvEntry(lib->name, volume, kStatusScratch, lastUse, nullptr, 0, 0);
        outcome = SCSI_RC_MOUNT_FAILED;
      }
      (void)EndVolumeUse(lib, volume, 0);
      MmsReleaseLibVolume(lib->name, vol.c_str());
      if (outcome != 0) return outcome;
      continue;
    }
    RecordInDrive(drive, volume, home, twoSided, side);
    int outcome = OpenDriveWithWait(drive, mode, mp);
    bool labelWrite = false;
    // Write protection is a fault of the cartridge, so the loop may go on with another one. A
    // drive failure passes through unchanged, and other open errors become a failed mount.
    if (outcome == SCSI_RC_WRITE_PROTECTED) {
      outMountMsgf(8463, PvrDevTypeString(devType), volume);
      outcome = SCSI_RC_VOLUME_UNUSABLE;
    } else if (outcome != 0 && outcome != SCSI_RC_DRIVE_FAILED) {
      outMountMsgf(8945, volume);
      outcome = SCSI_RC_MOUNT_FAILED;
    }
    if (outcome == 0) {
      char label[MMS_VOLNAME_SIZE];
      int sideRead = 0;
      // A missing label is an expected result when the library may write one, so the read is quiet
      // in that case.
      const int read = ReadLabel(drive, mp, label, &sideRead, lib->autoLabel != 0 || overwrite);
      if (read == 0 && vol == label) {
        // Sides are compared as zero or non-zero. If side 0 was read and side 1 wanted, the
        // cartridge is flipped; values 1 and 2 count as the same side.
        if (twoSided != 0 && (sideRead != 0) != (side != 0) && FlipVolume(drive, volume, side, mp) != 0) {
          outMountMsgf(8945, volume);
          outcome = SCSI_RC_MOUNT_FAILED;
        }
      } else if (read == 0) {
        // The tape holds a readable label of a different volume, so ordinary labelling permission
        // isn't enough and overwrite is needed too. The label found is handed on so that it can be
        // checked against the known volumes.
        if (labelling && overwrite) {
          labelWrite = true;
          if (WriteVolumeLabel(drive, volume, label, side, 0, 1) != 0) outcome = SCSI_RC_VOLUME_UNUSABLE;
        } else {
          outMountMsgf(8356, label, volume, lib->name);
          outcome = SCSI_RC_VOLUME_UNUSABLE;
        }
      } else if (labelling && LabelRcOk(read, 1, overwrite ? 1 : 0) != 0) {
        labelWrite = true;
        if (WriteVolumeLabel(drive, volume, nullptr, side, 1, 1) != 0) outcome = SCSI_RC_VOLUME_UNUSABLE;
      } else {
        outMountMsgf(8355, volume, MmsGetDriveString(drive));
        outcome = read == SCSI_RC_DRIVE_FAILED ? SCSI_RC_DRIVE_FAILED : SCSI_RC_VOLUME_UNUSABLE;
      }
    }
    if (outcome == 0) {
      // The mount counts as done only once the count is updated; if that fails, the cartridge goes
      // back like after any other error.
      outcome = MmsIncrMountCount(lib->name, volume);
      if (outcome == 0) {
        *mounted = 1;
        return 0;
      }
    }
    // If the drive went offline during the label write, the volume isn't blamed: it returns to
    // scratch and the mount ends, instead of using up further volumes on the same drive.
    if (labelWrite && outcome == SCSI_RC_VOLUME_UNUSABLE && drive->online == 0) outcome = SCSI_RC_DRIVE_FAILED;
    const bool unusable = outcome == SCSI_RC_VOLUME_UNUSABLE;
    if (unusable) {
      outMountMsgf(8778, volume);
      (void)MmsUpdateInvEntry(lib->name, volume, kStatusPrivate, lastUse, nullptr, 0, 0);
      outcome = 0;
    } else {
      (void)MmsUpdateInvEntry(lib->name, volume, kStatusScratch, lastUse, nullptr, 0, 0);
    }
    const int back = ReturnToHome(lib, drive, volume, home, flip, mp, true);
    // A failed return move overrides even the retry, because the drive may still hold the
    // cartridge and can't take the next one.
    if (back != 0) outcome = back;
    MmsReleaseLibVolume(lib->name, vol.c_str());
    if (outcome != 0) return outcome;
  }
}

// Makes a single attempt, with no substitute volume. Each failure path releases the volume here,
// so the caller must not do it again; the drive is left to the caller. On success the volume stays
// reserved.
int MountPrivateVolume(MmsLibDesc* lib, MmsDriveDesc* drive, int devType, int mode, const char* volume,
                       int lastUse, int relabel, int twoSided, int side, int flip, pvrMountDesc* mp, int* mounted) {
  *mounted = 0;
  uint16_t home = SCSI_NO_HOME;
  int rc = BeginVolumeUse(lib, volume, kStatusPrivate, lastUse, drive, 0, &home);
  if (rc != 0) {
    MmsReleaseLibVolume(lib->name, volume);
    return SCSI_RC_MOUNT_FAILED;
  }
  int cc = -1;
  rc = MoveVolume(lib, home, drive->element, flip, &cc, 0, drive, mp);
  if (rc != 0) {
    int outcome = SCSI_RC_MOUNT_FAILED;
    if (cc == CC_SOURCE_EMPTY) {
      outMountMsgf(8312, volume, lib->name);
      outMountMsgf(8358, lib->name);
      outcome = SCSI_RC_VOLUME_UNUSABLE;
    } else if (cc == CC_DRIVE_UNLOAD) {
      outcome = SCSI_RC_VOLUME_UNUSABLE;
    }
    (void)EndVolumeUse(lib, volume, 0);
    MmsReleaseLibVolume(lib->name, volume);
    return outcome;
  }
  RecordInDrive(drive, volume, home, twoSided, side);
  int outcome = OpenDriveWithWait(drive, mode, mp);
  if (outcome == SCSI_RC_WRITE_PROTECTED) {
    outMountMsgf(8463, PvrDevTypeString(devType), volume);
    outcome = SCSI_RC_VOLUME_UNUSABLE;
  } else if (outcome != 0 && outcome != SCSI_RC_DRIVE_FAILED) {
    outcome = SCSI_RC_MOUNT_FAILED;
  }
  if (outcome == 0) {
    const bool base = LabellingAllowed(lib) && twoSided == 0 && mode != 0;
    const bool overwrite = OverwriteAllowed(lib);
    char label[MMS_VOLNAME_SIZE];
    int sideRead = 0;
    const int read = ReadLabel(drive, mp, label, &sideRead, base && relabel != 0);
    // A tape with no label (77) may be labelled without a relabel request, but replacing a label
    // needs relabel and overwrite together. In both cases the mode must be non-zero and the media
    // one-sided.
    const bool labelling = base && (read == kNoLabel || relabel != 0);
    if (read == 0 && std::strcmp(label, volume) == 0) {
      if (twoSided != 0 && (sideRead != 0) != (side != 0) && FlipVolume(drive, volume, side, mp) != 0)
        outcome = SCSI_RC_MOUNT_FAILED;
    } else if (read == 0) {
      if (labelling && overwrite) {
        // The result is passed on as it is, unlike in the scratch mount, which turns any failed
        // label write into an unusable volume.
        outcome = WriteVolumeLabel(drive, volume, label, side, 0, 0);
      } else {
        outMountMsgf(8356, label, volume, lib->name);
        outcome = SCSI_RC_VOLUME_UNUSABLE;
      }
    } else if (labelling && LabelRcOk(read, 0, overwrite ? 1 : 0) != 0) {
      outcome = WriteVolumeLabel(drive, volume, nullptr, side, 1, 0);
    } else {
      outMountMsgf(8355, volume, MmsGetDriveString(drive));
      outcome = read == SCSI_RC_DRIVE_FAILED ? SCSI_RC_DRIVE_FAILED : SCSI_RC_VOLUME_UNUSABLE;
    }
  }
  if (outcome == 0) {
    outcome = MmsIncrMountCount(lib->name, volume);
    if (outcome == 0) {
      *mounted = 1;
      return 0;
    }
  }
  const int back = ReturnToHome(lib, drive, volume, home, flip, mp, true);
  if (back != 0) outcome = back;
  MmsReleaseLibVolume(lib->name, volume);
  return outcome;
}

// Acquires the drive and reserves the volume itself, and takes the home slot from the device
// configuration's inventory. It never writes a label: an unreadable or different one makes the
// volume unusable. The drive is handed back through mp and driveOut only on success.
int NoReadDbMount(MmsLibDesc* lib, const char* volume, int side, int preference, int mode, pvrMountDesc* mp,
                  MmsDriveDesc** driveOut) {
  if (driveOut != nullptr) *driveOut = nullptr;
  const int devType = mp != nullptr && mp->devClass != nullptr ? mp->devClass->devType : 0;
  if (lib->online == 0 && NoReadDbInitLib(lib) != 0) return SCSI_RC_MOUNT_FAILED;
  MmsDriveDesc* drive = nullptr;
  int rc = MmsAcquireDrive(mp, preference, mode, &drive, nullptr);
  // Result 241 is reported as having no drive; any other error, or success without a drive, is a
  // failed mount.
  if (rc != 0 || drive == nullptr) return rc == 241 ? SCSI_RC_NO_DRIVE : SCSI_RC_MOUNT_FAILED;
  const int twoSided = PvrIsTwoSidedOptical(drive) != 0 ? 1 : 0;
  rc = PreparePrivateVolume(lib->name, volume);
  if (rc != 0) {
    MmsReleaseDrive(drive);
    return rc;
  }
  // From here on both the volume and the drive are held, so each failure return must go through
  // this helper. The earlier return gives back only the drive.
  auto release = [&](int code) {
    MmsReleaseLibVolume(lib->name, volume);
    MmsReleaseDrive(drive);
    return code;
  };
  MmsLockMutex();
  const DevconfigInvEntry* entry = FindDevconfigInv(lib->name, volume);
  // The home slot is copied while the mutex is held; after the unlock the entry pointer is only
  // compared with null and never followed.
  const uint16_t home = entry != nullptr ? entry->home : SCSI_NO_HOME;
  MmsUnlockMutex();
  if (entry == nullptr) {
    outMountMsgf(8312, volume, lib->name);
    return release(SCSI_RC_VOLUME_UNUSABLE);
  }
  // The cartridge is turned on its way in only for two-sided media with a non-zero side: side 1
  // gives 1, while side 0 or one-sided media give 0. The same value is passed again for the move
  // back.
  const int invert = twoSided != 0 && side != 0 ? 1 : 0;
  int cc = -1;
  if (MoveVolume(lib, home, drive->element, invert, &cc, 0, drive, mp) != 0) {
    if (cc == CC_SOURCE_EMPTY) outMountMsgf(8312, volume, lib->name);
    return release(cc == CC_SOURCE_EMPTY || cc == CC_DRIVE_UNLOAD ? SCSI_RC_VOLUME_UNUSABLE : SCSI_RC_MOUNT_FAILED);
  }
  RecordInDrive(drive, volume, home, twoSided, side);
  int outcome = OpenDriveWithWait(drive, mode, mp);
  if (outcome == SCSI_RC_WRITE_PROTECTED) {
    outMountMsgf(8463, PvrDevTypeString(devType), volume);
    outcome = SCSI_RC_VOLUME_UNUSABLE;
  } else if (outcome != 0 && outcome != SCSI_RC_DRIVE_FAILED) {
    outcome = SCSI_RC_MOUNT_FAILED;
  }
  if (outcome == 0) {
    char label[MMS_VOLNAME_SIZE];
    int sideRead = 0;
    if (ReadLabel(drive, mp, label, &sideRead, false) != 0) {
      outMountMsgf(8355, volume, MmsGetDriveString(drive));
      outcome = SCSI_RC_VOLUME_UNUSABLE;
    } else if (std::strcmp(label, volume) != 0) {
      outMountMsgf(8356, label, volume, lib->name);
      outcome = SCSI_RC_VOLUME_UNUSABLE;
    } else if (twoSided != 0 && (sideRead != 0) != (side != 0) && FlipVolume(drive, volume, side, mp) != 0) {
      outcome = SCSI_RC_MOUNT_FAILED;
    }
  }
  if (outcome != 0) {
    (void)ReturnToHome(lib, drive, volume, home, invert, mp, false);
    return release(outcome);
  }
  if (mp != nullptr) mp->drive = drive;
  ScsiLibConfig* c = Config(lib);
  // The mount count is shared library state, so it is raised under the library's own mutex, and
  // only after the label has been verified.
  pkAcquireMutex(&c->mutex);
  c->mountCount += 1;
  pkReleaseMutex(&c->mutex);
  outMountMsgf(8337, PvrDevTypeString(devType), volume, MmsGetDriveString(drive));
  if (driveOut != nullptr) *driveOut = drive;
  return 0;
}

}  // namespace mm::scsi
