// The MANUAL library type: drives without a robot. Every mount is an
// operator request answered by putting the cartridge into the drive (a
// drive's cartridge loader may feed a scratch cartridge without one), every
// dismount leaves the cartridge unloaded for the operator, and labelling
// goes one cartridge at a time through an operator request. See
// library/README.md ("MANUAL libraries").
#include <cstdio>
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"

namespace {

// ManMountVolume tells this one MmsAcquireDrive code apart: 241 is returned as 50, and every other
// failure to get a drive as 4.
constexpr int kDriveSelectionTimedOut = 241;
constexpr int kNoDriveFreed = 50;
constexpr int kDriveFailed = 4;
constexpr int kUnloadFailed = 30;
// As an open result, this ends an operator request at once, where most other open failures lead
// back to waiting for the next nudge.
constexpr int kNoDevice = 60;
constexpr int kAccessDenied = 188;
constexpr int kLabelFailed = 194;
constexpr int kAnyDeviceType = 1000;
// The limit is tested only after a failed try. With the default 8-second poll, tries come at about
// 0, 8, 16, 24 and 32 seconds, and the fifth failure is the first one past 30000.
constexpr int kLoadReadyMs = 30000;

const char* TypeName(const MmsDriveDesc* drive) { return PvrDevTypeString(drive->devType); }

// Shows a text on the drive's display (kind 1 a volume to mount, kind 2
// without text clears it). A drive whose device is open already is shown
// on its open handle, which stays as it is.
int OpenAndDisplay(MmsDriveDesc* drive, const char* text, int kind) {
  // Only on this path does the caller get the display's own result. Below, a failed display is
  // ignored and only a failed open is reported.
  if (drive->fd >= 0) return PvrDisplayMessage(drive, text, kind);
  int fd = -1;
  int rc = PvrOpenDevice(drive->device, 1, 1, &fd);
  if (rc != 0) return rc;
  // The display and close calls take the drive and no handle, so the handle must be stored in the
  // drive first.
  drive->fd = fd;
  PvrDisplayMessage(drive, text, kind);
  PvrCloseDrive(drive);
  return 0;
}

// Unloads the cartridge through a non-waiting open, for a drive whose
// waiting open was refused.
void UnloadWithoutWaiting(MmsDriveDesc* drive, int mode) {
  int fd = -1;
  if (PvrOpenDevice(drive->device, mode, 1, &fd) != 0) return;
  drive->fd = fd;
  PvrEjectVolume(drive, nullptr);
  PvrCloseDrive(drive);
}

int PollSeconds() {
  MmsGlobals* g = MmsGetGlobals();
  // A missing globals block or an interval of zero or less gives 8, so the loop in AttemptAutoLoad
  // never polls without a pause.
  return g != nullptr && g->pollInterval > 0 ? g->pollInterval : 8;
}

// Waits for a nudge of the request (mutex held).
void WaitForNudge(OpRequest* request) {
  // The flag is tested in a loop because a condition wait can return without a nudge having been
  // given.
  MmsGlobals* g = MmsGetGlobals();
  while (request->wakeUp == 0) pkWaitCondition(&request->wakeCondition, &g->mutex);
  // The flag is cleared only after the wait. A nudge that arrives while the caller works on the
  // drive with the mutex released therefore stays set and makes the next wait return at once;
  // several such nudges count as one.
  request->wakeUp = 0;
}

// Falls back to 2 so that a cancelled request without a code of its own still gives a nonzero
// result. A 0 would make ManMountVolume take the drive as loaded.
int EndedResult(const OpRequest* request) { return request->rc != 0 ? request->rc : 2; }

// Feeds scratch cartridges from the drive's loader until one has a readable
// side-A label: 0 with its label, 30 when no loaded cartridge became ready,
// or the loader's failure (no loader, no more cartridges).
int AttemptAutoLoad(MmsDriveDesc* drive, const char* volumeName, char* labelOut, pvrMountDesc* mp) {
  int rc;
  // Each pass feeds one cartridge. A cartridge refused for its label is ejected and the next one
  // is tried, until the loader itself reports a failure, which becomes the result.
  while ((rc = PvrAutoLoadScratch(drive)) == 0) {
    PkTime start;
    pkGetTime(&start);
    for (;;) {
      int fd = -1;
      if (PvrOpenDevice(drive->device, 1, 0, &fd) == 0) {
        drive->fd = fd;
        // Leaving the loop here keeps the drive open for the label read below. A drive that is not
        // ready is closed, so each try starts with a fresh open.
        if (PvrTestReady(drive, mp) == 1) break;
        PvrCloseDrive(drive);
      }
      PkTime now;
      pkGetTime(&now);
      // A timeout gives up the loader altogether and does not try a further cartridge;
      // ManMountVolume then turns to the operator request.
      if (pkSubTime(&now, &start) > kLoadReadyMs) return kUnloadFailed;
      pkDelayThread(PollSeconds() * 1000);
    }
    int side = 0;
    int labelRc = PvrReadLabel(drive, mp, labelOut, &side);
    if (labelRc != 0 || side != 0) {
      outMountMsgf(8355, volumeName, MmsGetDriveString(drive));
      PvrEjectVolume(drive, mp);
      // The mount still holds the drive between cartridges. RESERVED is also the state that
      // MmsReleaseDrive turns into EMPTY if the mount fails later.
      drive->state = MMS_DRIVE_RESERVED;
      PvrCloseDrive(drive);
      continue;
    }
    outMountMsgf(8337, TypeName(drive), labelOut, MmsGetDriveString(drive));
    return 0;
  }
  return rc;
}

// The operator mount request, until the right cartridge is in the drive or
// the request ends: 0 with the label read, or the result.
int HandleManualMount(MmsDriveDesc* drive, const char* volumeName, char* labelOut, int side, int twoSided,
                      int scratch, int devType, int mode, int mountWait, pvrMountDesc* mp) {
  OpenAndDisplay(drive, volumeName, 1);
  MmsLockMutex();
  OpRequest* request = nullptr;
  // The mount point is passed as the waiter, which is the key OpReqCancelMount uses to find the
  // requests to cancel.
  if (OpReqStart(twoSided ? 1 : 0, devType, side, volumeName, static_cast<int>(std::strlen(volumeName)), mode,
                 mountWait, 0, drive, drive->library, mp, &request) != 0) {
    MmsUnlockMutex();
    OUT_DIAG("Insufficient memory for mount request.~");
    return kDriveFailed;
  }
  int result = 0;
  while (request->complete == 0 && result == 0) {
    request->inProgress = 0;
    WaitForNudge(request);
    // The cancel flag is copied while the mutex is still held; the device calls that follow run
    // without it, since they can take long.
    const bool ended = request->cancelled != 0;
    MmsUnlockMutex();
    bool opened = false, ready = false;
    int labelRc = -1, sideRead = 0, openResult = 0;
    if (!ended) {
      int fd = -1;
      int openRc = PvrOpenDevice(drive->device, mode, 0, &fd);
      // A refused cartridge is unloaded and the volume name shown again. As `opened` stays false,
      // the clean-up at the end of the pass is skipped and the request waits for another nudge.
      if (openRc == kAccessDenied) {
        outMountMsgf(8463, TypeName(drive), volumeName);
        UnloadWithoutWaiting(drive, mode);
        drive->state = MMS_DRIVE_RESERVED;
        OpenAndDisplay(drive, volumeName, 1);
      } else if (openRc == kNoDevice) {
        openResult = kNoDevice;
      } else if (openRc == 0) {
        drive->fd = fd;
        opened = true;
        if (PvrTestReady(drive, mp) == 1) {
          MmsLockMutex();
          // The request may have been cancelled during the open, so the flag is read again.
          // Testing it and setting inProgress under one hold of the mutex means a cancel is either
          // seen here or comes after the mark.
          ready = request->cancelled == 0;
          if (ready) request->inProgress = 1;
          const int number = request->reqNum;
          MmsUnlockMutex();
          if (ready) {
            if (!scratch) outMountMsgf(8335, number, TypeName(drive), volumeName, MmsGetDriveString(drive));
            labelOut[0] = '\0';
            labelRc = PvrReadLabel(drive, mp, labelOut, &sideRead);
          }
        }
      }
    }
    MmsLockMutex();
    bool rejected = false;
    // Cancellation is tested before the label. A cancel that arrives during the label read wins
    // even over the right cartridge, which is then ejected below.
    if (request->cancelled != 0) {
      result = EndedResult(request);
    } else if (openResult != 0) {
      result = openResult;
    } else if (ready) {
      const int n = request->reqNum;
      if (labelRc != 0) {
        outMountMsgf(8353, n, MmsGetDriveString(drive));
        // This code ends the request, and as the result is then nonzero no reminder is sent. Any
        // other label failure only rejects the cartridge.
        if (labelRc == kNoDevice) result = kNoDevice;
        rejected = true;
      } else if (!scratch && std::strcmp(labelOut, volumeName) != 0) {
        outMountMsgf(8354, n, labelOut, MmsGetDriveString(drive));
        rejected = true;
      } else if (twoSided && sideRead != side) {
        // With side 1 wanted and side 0 read, the cartridge is rejected and the message names A,
        // the side that was found.
        outMountMsgf(8368, n, sideRead == 0 ? 'A' : 'B', labelOut, MmsGetDriveString(drive));
        rejected = true;
      } else {
        outMountMsgf(8328, n, TypeName(drive), labelOut, MmsGetDriveString(drive));
        // Completion skips the eject and close below, so the drive goes back to the caller open
        // with the cartridge loaded.
        request->complete = 1;
      }
    }
    // A wrong cartridge is refused with a reminder; an empty drive waits
    // for the next nudge without one.
    if (result == 0 && request->complete == 0 && rejected) OpReqRemind(request);
    request->inProgress = 0;
    // Reached for a rejected cartridge, a drive that was not ready and a request that ended after
    // the open. Only a cartridge that became ready is ejected; in the other cases closing is
    // enough. The mutex is released for the device calls and taken again before the loop reads the
    // request.
    if (request->complete == 0 && opened) {
      MmsUnlockMutex();
      if (ready) PvrEjectVolume(drive, mp);
      PvrCloseDrive(drive);
      drive->state = MMS_DRIVE_RESERVED;
      OpenAndDisplay(drive, volumeName, 1);
      MmsLockMutex();
    }
  }
  // The request is freed here, under the mutex, which is why the outcome is kept in a local
  // variable.
  OpReqStop(request);
  MmsUnlockMutex();
  return result;
}

// Whether the drive needs its cartridge taken out by hand after an unload:
// QIC and DLT drives whose format masks are a pair of their Device Support
// Table entry's list.
bool RequiresManEject(const MmsDriveDesc* drive) {
  if (drive->devType != DEVTYPE_QIC && drive->devType != DEVTYPE_DLT) return false;
  const DevSupInfoTable* e = MmsDevSupFindEntry(PvrConvertIfOpenFormat(drive->devType));
  if (e == nullptr) {
    TRACE(TR_PVRVOL, "Could not find entry for %s in the Device Support Table.", TypeName(drive));
    return false;
  }
  // Both masks must match within the same pair. With the pairs (1,1) and (3,2), a drive reading 3
  // and writing 1 matches neither.
  for (int i = 0; i < e->ejectPairCount && e->ejectPairs != nullptr; ++i)
    if (e->ejectPairs[i].first == drive->readFormats && e->ejectPairs[i].second == drive->writeFormats) return true;
  return false;
}

int ManDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mp) {
  if (drive == nullptr || drive->library == nullptr) return kDriveFailed;
  // The library is kept in a local variable because the drive must not be read after
  // MmsReleaseDrive, while the library reference still has to be given back.
  MmsLibDesc* lib = drive->library;
  const char* volume = volumeName != nullptr ? volumeName : "";
  OpenAndDisplay(drive, nullptr, 2);
  int rc = 0;
  if (drive->fd < 0) {
    int fd = -1;
    if (PvrOpenDevice(drive->device, 1, 1, &fd) == 0) drive->fd = fd;
  }
  // A failed unload changes only the message and the return code. The steps after it run in either
  // case, so the drive and the library reference are always released.
  if (PvrEjectVolume(drive, mp) != 0) rc = kUnloadFailed;
  PvrCloseDrive(drive);
  drive->state = MMS_DRIVE_EMPTY;
  outMountMsgf(rc == 0 ? 8468 : 8469, TypeName(drive), volume, MmsGetDriveString(drive), lib->name);
  if (RequiresManEject(drive)) outMountMsgf(8317, TypeName(drive), MmsGetDriveString(drive));
  if (drive->needsClean != 0) {
    MmsClearCleaningReq(drive);
    outMountMsgf(8914, MmsGetDriveString(drive), lib->name);
  }
  MmsReleaseDrive(drive);
  // Gives back the reference that a successful mount leaves held until the dismount.
  MmsReleaseLibRef(lib);
  return rc;
}

int ManMountVolume(char* volumeName, const char*, MmsMountReq* request, pvrMountDesc* mp) {
  if (volumeName == nullptr || request == nullptr || mp == nullptr || mp->devClass == nullptr) return kDriveFailed;
  const int devType = mp->devClass->devType;
  const int mountWait = mp->devClass->mountWait;
  // A local drive left from an earlier mount is forgotten before the selection; a remote one stays
  // in the mount point for MmsAcquireDrive.
  if (mp->drive != nullptr && mp->drive->remoteDrive == 0) mp->drive = nullptr;
  const int mode = request->mode != 0 ? 1 : 0;
  MmsDriveDesc* drive = nullptr;
  int rc = MmsAcquireDrive(mp, request->format, mode, &drive, nullptr);
  if (rc != 0) return rc == kDriveSelectionTimedOut ? kNoDriveFreed : kDriveFailed;
  char label[MMS_VOLNAME_SIZE] = "";
  // Starting from a nonzero value sends every mount that does not qualify for the loader straight
  // to the operator request. A failed loader attempt gets there the same way, its code being
  // dropped.
  rc = -1;
  if (request->scratch != 0 && mode == 1 && devType != DEVTYPE_OPTICAL && devType != DEVTYPE_WORM)
    rc = AttemptAutoLoad(drive, volumeName, label, mp);
  if (rc != 0)
    rc = HandleManualMount(drive, volumeName, label, request->side, PvrIsTwoSidedOptical(drive),
                           request->scratch, devType, mode, mountWait, mp);
  if (rc == 0) {
    mp->drive = drive;
    drive->state = MMS_DRIVE_LOADED;
    // The name is also an output: after a scratch mount it tells the caller which cartridge was
    // taken. The buffer must hold MMS_VOLNAME_SIZE bytes and is left unchanged on failure.
    std::snprintf(volumeName, MMS_VOLNAME_SIZE, "%s", label);
    return 0;
  }
  OpenAndDisplay(drive, nullptr, 2);
  // Read before the release, because the drive is no longer this mount's afterwards.
  const bool remote = drive->remoteDrive != 0;
  MmsReleaseDrive(drive);
  if (!remote) mp->drive = nullptr;
  return rc;
}

// Reaches the other side by having the operator turn the cartridge: it is unloaded, then requested
// again as a two-sided, non-scratch mount, so the same volume must come back with the wanted side
// readable.
int ManAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mode, int mountWait,
                  pvrMountDesc* mp) {
  if (drive == nullptr || volumeName == nullptr) return kDriveFailed;
  if (PvrEjectVolume(drive, mp) != 0) return kUnloadFailed;
  PvrCloseDrive(drive);
  drive->state = MMS_DRIVE_RESERVED;
  char label[MMS_VOLNAME_SIZE] = "";
  return HandleManualMount(drive, volumeName, label, side, 1, 0, drive->devType, mode, mountWait, mp);
}

// Only tells the operator about the volume; no record is changed here and the result is always 0.
int ManDeleteVolume(const char* libraryName, const char* volumeName) {
  outMountMsgf(8360, volumeName != nullptr ? volumeName : "", libraryName != nullptr ? libraryName : "");
  return 0;
}

int ManValidateLibAttribs(MmsLibAttribs* current, MmsLibAttribs* requested, void* merged, int* badMask) {
  auto* out = static_cast<MmsLibAttribs*>(merged);
  if (requested == nullptr || out == nullptr) return 162;
  // The merge starts from the present attributes, or from zeroes for a new library, so whatever is
  // not requested keeps its value.
  if (current != nullptr) *out = *current;
  else std::memset(out, 0, sizeof *out);
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    // Bits are visited from the lowest up, so 0x6 is handled as 0x2 and then 0x4. The first one
    // that is not the library type is handed back in `badMask` and ends the check.
    if ((requested->present & mask) == 0) continue;
    if (mask != MMS_LA_LIBTYPE) {
      if (badMask != nullptr) *badMask = static_cast<int>(mask);
      return 162;
    }
    out->libType = requested->libType;
    out->present |= mask;
  }
  return 0;
}

int ManValidateDriveAttribs(MmsLibDesc*, MmsDriveDesc* current, MmsDriveAttrs* requested, void* merged,
                            int* badMask) {
  auto* out = static_cast<MmsDriveAttrs*>(merged);
  if (requested == nullptr || out == nullptr) return 166;
  mm::drive::StartAttribs(current, requested, out);
  // A new drive gets 0xFFFF in its element and ACS drive numbers. No case of the switch below
  // copies these fields, so a request for them is refused with 166.
  if (current == nullptr) {
    out->element = 0xFFFF;
    for (int& id : out->acsDriveId) id = 0xFFFF;
  }
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((requested->present & mask) == 0) continue;
    switch (mask) {
      case MMS_DA_DEVICE: std::memcpy(out->device, requested->device, sizeof out->device); break;
      case MMS_DA_ONLINE: out->online = requested->online; break;
      case MMS_DA_CLEANFREQ: out->cleanFreq = requested->cleanFreq; break;
      case MMS_DA_WWN: std::memcpy(out->wwn, requested->wwn, sizeof out->wwn); break;
      case MMS_DA_SERIAL: std::memcpy(out->serial, requested->serial, sizeof out->serial); break;
      case MMS_DA_INQUIRY:
        std::memcpy(out->inquiryString, requested->inquiryString, sizeof out->inquiryString);
        out->inquiryDevType = requested->inquiryDevType;
        break;
      default:
        if (badMask != nullptr) *badMask = static_cast<int>(mask);
        return 166;
    }
    // The bit is marked only once its value has been copied, so `present` never claims an
    // attribute that was refused.
    out->present |= mask;
  }
  return 0;
}

int ManBeginDefineLib(tmTxnDesc*, MmsLibDesc* lib) { return ManInitialize(lib); }

// The objection to writing over a label found: 0, or 194 after its message.
int LabelObjection(const MmsLabelReq* request, const MmsDriveDesc* drive, const char* found) {
  const char* lib = request->library->name;
  // Without overwrite any label found is an objection, whether or not the server knows the volume.
  if (request->overwrite == 0) {
    outMountMsgf(8807, request->volume, MmsGetDriveString(drive), lib, found);
    return kLabelFailed;
  }
  // With overwrite, a label is refused if a storage pool or the volume history knows it. The
  // history is asked only when no pool does, and a failed lookup counts as an objection, so a
  // volume whose use is unknown is not overwritten.
  int yes = 0;
  if (MmsStgVolumeExists(found, &yes) != 0) {
    TRACE(TR_MMSMAN, "Could not determine if volume %s in library %s is defined to a storage pool.\n", found, lib);
    OUT_DIAG("Could not determine if volume %s in library %s is defined to a storage pool.~", found, lib);
    return kLabelFailed;
  }
  if (yes == 0 && MmsVolumeHistoryExists(found, &yes) != 0) {
    TRACE(TR_MMSMAN, "Could not determine if volume %s in library %s is defined in volume history file.\n", found,
          lib);
    OUT_DIAG("Could not determine if volume %s in library %s is defined in volume history file.~", found, lib);
    return kLabelFailed;
  }
  if (yes != 0) {
    outMountMsgf(8808, request->volume, MmsGetDriveString(drive), lib, found);
    return kLabelFailed;
  }
  return 0;
}

int ManLabelVolume(MmsLabelReq* request) {
  if (request == nullptr || request->library == nullptr) return kLabelFailed;
  MmsLibDesc* lib = request->library;
  MmsDriveDesc* drive = nullptr;
  if (MmsBorrowDrive(lib, 0, kAnyDeviceType, 0, 0, &drive) != 0) {
    outMsgf(8447, lib->name);
    return kLabelFailed;
  }
  const int twoSided = PvrIsTwoSidedOptical(drive);
  MmsLockMutex();
  OpRequest* op = nullptr;
  if (OpReqStart(twoSided ? 1 : 0, drive->devType, 0, request->volume, static_cast<int>(std::strlen(request->volume)),
                 1, request->mountWait, 0, drive, lib, request, &op) != 0) {
    MmsUnlockMutex();
    MmsReturnDrive(drive);
    return kLabelFailed;
  }
  int result = 0;
  int sideFlag = 0;
  while (op->complete == 0 && result == 0) {
    op->inProgress = 0;
    WaitForNudge(op);
    if (op->cancelled != 0) {
      result = EndedResult(op);
      // Passes the operator's cancel on to the labelling process through its own request record.
      request->cancel = 1;
      // The mutex is still held here, as OpReqStop after the loop requires.
      break;
    }
    MmsUnlockMutex();
    int fd = -1;
    int openRc = PvrOpenDevice(drive->device, 1, 0, &fd);
    bool done = false;
    if (openRc == kNoDevice) {
      result = kNoDevice;
    } else if (openRc == kAccessDenied) {
      outMountMsgf(8463, TypeName(drive), request->volume);
      UnloadWithoutWaiting(drive, 1);
      drive->state = MMS_DRIVE_RESERVED;
      // Unlike a mount, labelling does not wait for another cartridge after a refused open; it
      // ends with 194.
      result = kLabelFailed;
    } else if (openRc == 0) {
      drive->fd = fd;
      if (PvrTestReady(drive, nullptr) == 1) {
        MmsLockMutex();
        op->inProgress = 1;
        const int number = op->reqNum;
        MmsUnlockMutex();
        drive->state = MMS_DRIVE_LOADED;
        // The label present is read without the drive's label checks.
        int saved[3];
        std::memcpy(saved, drive->diagSwitches, sizeof saved);
        std::memset(drive->diagSwitches, 0, sizeof drive->diagSwitches);
        char found[MMS_VOLNAME_SIZE] = "";
        int sideRead = 0;
        int labelRc = PvrReadLabel(drive, nullptr, found, &sideRead);
        // The switches are put back straight after the read, so the label write below runs with
        // the drive's own settings.
        std::memcpy(drive->diagSwitches, saved, sizeof saved);
        // A failed read or an empty name raises no objection, which lets a blank cartridge be
        // labelled.
        if (labelRc == 0 && found[0] != '\0') result = LabelObjection(request, drive, found);
        bool written = false;
        if (result == 0) {
          if (PvrWriteLabel(drive, request->volume, sideFlag) != 0) {
            result = kLabelFailed;
          } else {
            written = true;
            // A one-sided cartridge is done after its first write. A two-sided one is written with
            // flag 0, goes round the loop once more and is done after the write with flag 1.
            if (!twoSided || sideFlag != 0) done = true;
            else sideFlag = 1;
          }
        }
        // The cartridge is unloaded after every attempt, also after an objection or a failed
        // write.
        const int unload = PvrEjectVolume(drive, nullptr);
        if (unload == 0) drive->state = MMS_DRIVE_RESERVED;
        if (unload != 0 || done)
          outMountMsgf(8372, number, TypeName(drive), request->volume, MmsGetDriveString(drive), lib->name);
        if (written && !done) {
          // Side A is written: the operator turns the cartridge over.
          MmsLockMutex();
          op->turnOver = 1;
          OpReqRemind(op);
          MmsUnlockMutex();
        }
      }
      PvrCloseDrive(drive);
    }
    // Taken again before the request is touched, since the loop condition, the next wait and
    // OpReqStop all need the mutex.
    MmsLockMutex();
    op->inProgress = 0;
    if (done) op->complete = 1;
  }
  OpReqStop(op);
  MmsUnlockMutex();
  MmsReturnDrive(drive);
  return result;
}

}  // namespace

// Touches no device and only sets the library's flags. It lies outside the unnamed namespace
// because the ACSLS and RSM rows use it too.
int ManInitialize(MmsLibDesc* lib) {
  if (lib == nullptr) return 0;
  lib->initialized = 1;
  lib->basicCfgBuilt = 1;
  lib->libInfoBuild = 1;
  return 0;
}

const MmsLibCallVector* MmsManualLibRow() {
  static const MmsLibCallVector row = [] {
    // Value initialisation leaves every slot not assigned below null, which means that the type
    // lacks the operation, as with check-in, audit and remount here. A new operation takes effect
    // only once it is assigned in this list.
    MmsLibCallVector r{};
    r.Initialize = ManInitialize;
    r.MountVolume = ManMountVolume;
    r.DismountVolume = ManDismountVolume;
    r.AccessSide = ManAccessSide;
    r.DeleteVolume = ManDeleteVolume;
    r.ValidateLibAttribs = ManValidateLibAttribs;
    r.ValidateDriveAttribs = ManValidateDriveAttribs;
    r.BeginDefineLib = ManBeginDefineLib;
    r.LabelVolume = ManLabelVolume;
    return r;
  }();
  return &row;
}
