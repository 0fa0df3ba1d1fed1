// Drive cleaning in a SCSI library: the choice of a cleaner cartridge (the
// one with the fewest cleanings left), its load into the drive, the wait
// until the drive has ejected it, its way home, and what happens when the
// cartridge turns out to be a data volume.
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "sequential/as.h"
#include "storage/ss.h"
#include "table/tb.h"

using namespace mm::scsi;

namespace {

constexpr int kCleaningFailed = 212;
constexpr int kCleanerStatus = 2;
constexpr int kCleaningActivity = 5;
constexpr int kFewCleaningsLeft = 5;
constexpr int kFirstWaitMs = 15000;
constexpr int kRetryWaitMs = 10000;
constexpr int64_t kUnloadLimitMs = 300000;
constexpr int kAnyDevType = 998;

int64_t Now() {
  // The result is in milliseconds: 2 seconds and 345678 microseconds give 2345. The cast to 64
  // bits comes before the multiplication, so the product is formed in 64 bits.
  PkTime t{};
  pkGetTime(&t);
  return static_cast<int64_t>(t.seconds) * 1000 + t.microseconds / 1000;
}

// The cleaning cannot start: message 8907, the request cleared, 212.
int CannotClean(MmsDriveDesc* drive, const char* library) {
  outMountMsgf(8907, MmsGetDriveString(drive), library);
  MmsClearCleaningReq(drive);
  return kCleaningFailed;
}

// A data cartridge that was taken for a cleaner: out of the inventory, and
// an audit asked for when a volume of its label's name is known.
void RemoveFalseCleaner(MmsDriveDesc* drive, MmsLibDesc* lib, const char* cleaner, const char* label,
                        uint16_t home) {
  const std::string library = lib->name;
  {
    // The check-out gets a transaction of its own, finished before the label is looked at. A
    // failure here is rolled back but does not stop the checks below.
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) == 0) {
      int out1 = 0, out2 = 0;
      int rc = MmsCheckoutVolume(t, "CHECKOUT LIBVOL", library.c_str(), cleaner, 0, 0, 0, 0, &out1, &out2, nullptr,
                                 nullptr);
      if (rc == 0) tmEnd(t);
      else tmAbort(t);
    }
  }
  // Without a readable label there is no other volume to look for, so the work ends with the
  // check-out.
  if (label == nullptr || label[0] == '\0') return;
  int inLibrary = 0;
  bool known = false;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) == 0) {
    if (MmsLockUniverse(t, 3) == 0 && MmsTestLibVolume(t, library.c_str(), label, &inLibrary, nullptr, nullptr) == 0) {
      known = inLibrary != 0;
    } else {
      OUT_DIAG("Could not determine if volume %s already exists in library %s.~", label, library.c_str());
    }
    // This transaction only carries the lock and the lookup, so it is aborted on success as well
    // as on failure.
    tmAbort(t);
  }
  // Both counts start at 0, and a failed lookup is logged without ending the function.
  int inPool = 0, inHistory = 0;
  if (MmsStgVolumeExists(label, &inPool) != 0)
    OUT_DIAG("Could not determine if volume %s in library %s is defined to a storage pool.~", label, library.c_str());
  if (MmsVolumeHistoryExists(label, &inHistory) != 0)
    OUT_DIAG("Could not determine if volume %s in library %s is defined in volume history file.~", label,
             library.c_str());
  if (!known && inPool == 0 && inHistory == 0) return;
  outMountMsgf(8358, library.c_str());
  // Only a label that a storage pool knows but this library does not, found while the drive is not
  // online, gets past this point. For example, inPool 1 with known true stops after message 8358.
  if (drive->online != 0 || known || inPool == 0) return;
  t = nullptr;
  if (tmBegin(&t) != 0) return;
  int32_t volId = 0;
  // The commit needs both the volume's id and the change to unavailable. Message 8473 follows the
  // commit, so it is not issued for a change that was rolled back.
  if (ssGetVolId(t, label, &volId) == 0 && asMakeVolUnavailable(volId) == 0) {
    tmEnd(t);
    outMountMsgf(8473, label, static_cast<int>(home), library.c_str());
  } else {
    tmAbort(t);
  }
}

}  // namespace

namespace mm::scsi {

// Scans the library's inventory rows and holds a reservation on the best cleaner found so far. On
// 0 that reservation passes to the caller, who must release it. The buffer must have room for
// MMS_VOLNAME_SIZE bytes and is an empty string on failure.
int FindCleaningVolume(const char* library, char* cleaner) {
  cleaner[0] = '\0';
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  if (MmsStartInvAccess(6, &t, &h) != 0) return SCSI_RC_VOLUME_UNUSABLE;
  std::string chosen;
  int32_t chosenLeft = 0;
  if (ForEachInvRow(h, library, [&](const ColumnVector* row) {
        if (tbIntColumn(row[2], -1) != kCleanerStatus) return true;
        // The structure starts zeroed and the copy is cut to the shorter length. A row with no
        // usage data therefore shows 0 cleanings left and is passed over.
        LibVolUseData use{};
        if (row[7].type == TB_COL_STRING && row[7].pointer != nullptr)
          std::memcpy(&use, row[7].pointer, row[7].value < sizeof use ? row[7].value : sizeof use);
        if (use.cleaningsLeft <= 0) return true;
        // A tie keeps the earlier row. With 12, 5, 5 and 3 cleanings left, and each reservation
        // granted, the choice goes from 12 to the first 5 and then to 3.
        if (!chosen.empty() && use.cleaningsLeft >= chosenLeft) return true;
        const std::string volume = InvText(row[1]);
        // The new cartridge is reserved before the old one is given up, so a refused reservation
        // leaves the earlier choice in force.
        if (MmsReserveLibVolume(library, volume.c_str(), kCleaningActivity) != 0) return true;
        if (!chosen.empty()) MmsReleaseLibVolume(library, chosen.c_str());
        chosen = volume;
        chosenLeft = use.cleaningsLeft;
        return true;
      }) != 0) {
    // The caller gets no name on this path, so the reservation has to be given back here.
    if (!chosen.empty()) MmsReleaseLibVolume(library, chosen.c_str());
    tmAbort(t);
    return SCSI_RC_VOLUME_UNUSABLE;
  }
  tmEnd(t);
  if (chosen.empty()) {
    outMountMsgf(8910, library);
    return SCSI_RC_VOLUME_UNUSABLE;
  }
  std::snprintf(cleaner, MMS_VOLNAME_SIZE, "%s", chosen.c_str());
  // The count is the one read from the row, before this cleaning: 5 gives the message, 6 does not.
  if (chosenLeft <= kFewCleaningsLeft) outMountMsgf(8915, cleaner, library, static_cast<int>(chosenLeft));
  return 0;
}

// Works on a drive the caller has borrowed and leaves its return to the caller. A null request
// only skips the test for cancellation. Once a cleaner has been found, each way out must release
// its reservation exactly once.
int DoDriveCleaning(MmsDriveDesc* drive, MmsCleanReq* request) {
  MmsLibDesc* lib = drive->library;
  const std::string library = lib->name;
  if (drive->mode == 1) return kCleaningFailed;
  if (request != nullptr) {
    // The cancel flag is read once, before a cartridge is chosen; a later cancel does not stop the
    // loop below.
    pkAcquireMutex(&request->mutex);
    const bool cancelled = request->cancel != 0;
    pkReleaseMutex(&request->mutex);
    if (cancelled) {
      outMountMsgf(8905, drive->name, library.c_str());
      return kCleaningFailed;
    }
  }
  char cleaner[MMS_VOLNAME_SIZE];
  if (FindCleaningVolume(library.c_str(), cleaner) != 0) return CannotClean(drive, library.c_str());
  outMountMsgf(8906, MmsGetDriveString(drive), library.c_str());
  uint16_t home = SCSI_NO_HOME;
  if (BeginVolumeUse(lib, cleaner, kCleanerStatus, 0, drive, 0, &home) != 0) {
    MmsReleaseLibVolume(library.c_str(), cleaner);
    return CannotClean(drive, library.c_str());
  }
  if (MoveVolume(lib, home, drive->element, 0, nullptr, 0, drive, nullptr) != 0) {
    (void)EndVolumeUse(lib, cleaner, 0);
    MmsReleaseLibVolume(library.c_str(), cleaner);
    return CannotClean(drive, library.c_str());
  }
  if (ScsiDriveState* s = DriveState(drive)) {
    std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "%s", cleaner);
    s->loadedHome = home;
  }
  std::snprintf(drive->ownerVolume, sizeof drive->ownerVolume, "%s", cleaner);
  // The clock starts before the first wait, so those 15 seconds count towards the unload limit.
  const int64_t loaded = Now();
  pkDelayThread(kFirstWaitMs);

  int result = 0;
  bool notCleaner = false;
  for (;;) {
    int descriptor = -1;
    const int orc = PvrOpenTapeDrive(drive, 0, 1, &descriptor);
    if (orc == 0) drive->fd = descriptor;
    if (orc == 0 && PvrTestReady(drive, nullptr) != 0) {
      // A cartridge that loads like a data volume is no cleaner.
      notCleaner = true;
      outMountMsgf(8911, static_cast<int>(home), library.c_str());
      char label[MMS_VOLNAME_SIZE] = "";
      int side = 0;
      // An empty label makes RemoveFalseCleaner stop after the check-out.
      if (PvrReadLabel(drive, nullptr, label, &side) != 0) label[0] = '\0';
      result = kCleaningFailed;
      PvrCloseDrive(drive);
      int cc = -1;
      if (MoveVolume(lib, drive->element, home, 0, &cc, 0, drive, nullptr) != 0) {
        outMountMsgf(8469, "CLEANER", cleaner, MmsGetDriveString(drive), library.c_str());
        HandleMoveErrorWithDrive(cleaner, library.c_str(), drive, drive->element, home, cc);
      } else {
        (void)EndVolumeUse(lib, cleaner, 0);
        ClearDriveState(drive);
        drive->ownerVolume[0] = '\0';
      }
      // The reservation is released before the check-out of the same cartridge, which is why the
      // release after the loop is skipped for this case.
      MmsReleaseLibVolume(library.c_str(), cleaner);
      RemoveFalseCleaner(drive, lib, cleaner, label, home);
      break;
    }
    // The drive is closed again before the attempt to move the cartridge out.
    if (orc == 0) PvrCloseDrive(drive);
    int driveEmpty = 0;
    if (TestDriveFull(lib, drive, &driveEmpty) != 0) driveEmpty = 0;
    int cc = -1;
    if (driveEmpty != 0 || MoveVolume(lib, drive->element, home, 0, &cc, 1, nullptr, nullptr) == 0) {
      ClearDriveState(drive);
      drive->ownerVolume[0] = '\0';
      (void)EndVolumeUse(lib, cleaner, 1);
      MmsLockMutex();
      drive->state = MMS_DRIVE_RESERVED;
      MmsUnlockMutex();
      break;
    }
    // A failed move counts as not finished yet. Leaving out the time of the calls, tries fall at
    // 15, 25 and so on to 295 seconds; 295 is within the limit, so one last try comes at 305.
    if (Now() - loaded <= kUnloadLimitMs) {
      pkDelayThread(kRetryWaitMs);
      continue;
    }
    outMountMsgf(8469, "CLEANER", cleaner, MmsGetDriveString(drive), library.c_str());
    result = kCleaningFailed;
    // On this path the cartridge has not been moved, so the drive's volume fields stay set and its
    // state becomes unknown.
    MmsLockMutex();
    drive->state = MMS_DRIVE_UNKNOWN;
    MmsUnlockMutex();
    break;
  }
  if (!notCleaner) MmsReleaseLibVolume(library.c_str(), cleaner);
  outMountMsgf(result == 0 ? 8908 : 8907, MmsGetDriveString(drive), library.c_str());
  MmsClearCleaningReq(drive);
  return result;
}

}  // namespace mm::scsi

// Runs the cleaning inside a dismount activity, which must be ended on each path once it has
// begun. The drive is returned before the activity ends.
int ScsiCleanDrive(MmsCleanReq* request) {
  if (request == nullptr || request->library == nullptr) return MMS_RC_INTERNAL;
  MmsLibDesc* lib = request->library;
  const std::string library = lib->name;
  int rc = BeginActivity(library.c_str(), ACT_DISMOUNT, nullptr);
  if (rc != 0) return rc;
  MmsDriveDesc* drive = nullptr;
  rc = MmsBorrowDrive(lib, 0, kAnyDevType, 1, request->element, &drive);
  if (rc != 0 || drive == nullptr) {
    // When the drive cannot be borrowed, the need for cleaning is marked on the matching drive,
    // under the mutex that guards the walk through the list.
    MmsLockMutex();
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
      if (d->element != request->element) continue;
      d->needsClean = 1;
      outMountMsgf(8913, MmsGetDriveString(d), library.c_str());
    }
    MmsUnlockMutex();
    EndActivity(library.c_str(), ACT_DISMOUNT);
    // A null drive with a zero code still becomes an error, so the caller does not take it for a
    // finished cleaning.
    return rc != 0 ? rc : MMS_RC_INTERNAL;
  }
  rc = DoDriveCleaning(drive, request);
  MmsReturnDrive(drive);
  EndActivity(library.c_str(), ACT_DISMOUNT);
  return rc;
}
