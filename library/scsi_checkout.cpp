// Check-out from a SCSI library: the choice of the removal mode (an
// entry/exit port, the cartridge's own slot, or the library's magazine),
// the label check on a borrowed drive, the way to a free port with the fall
// back to the slot when every port is full, the removal of the inventory
// row and the operator's request to take the cartridge out.
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"

using namespace mm::scsi;

namespace {

constexpr int kCheckoutIncomplete = 176;
constexpr int kPortsFull = 240;
constexpr int kAnyDevType = 998;
constexpr int kRequestFromSlot = 3;
constexpr int kRequestFromPort = 7;

enum RemovalMode { MODE_SLOT, MODE_MAGAZINE, MODE_PORT };

struct Removal {
  RemovalMode mode = MODE_SLOT;
  int requestType = kRequestFromSlot;
  uint16_t port = SCSI_NO_HOME;   // the port that took the cartridge
};

uint16_t FirstPort(MmsLibDesc* lib) {
  ScsiLibConfig* c = Config(lib);
  pkAcquireMutex(&c->mutex);
  const uint16_t port = c->portCount > 0 && c->ports != nullptr ? c->ports[0].elem : SCSI_NO_HOME;
  pkReleaseMutex(&c->mutex);
  return port;
}

// The port elements in port-table order.
std::basic_string<uint16_t> PortElements(MmsLibDesc* lib) {
  ScsiLibConfig* c = Config(lib);
  std::basic_string<uint16_t> ports;
  pkAcquireMutex(&c->mutex);
  for (int i = 0; c->ports != nullptr && i < c->portCount; ++i) ports.push_back(c->ports[i].elem);
  pkReleaseMutex(&c->mutex);
  return ports;
}

// A free entry/exit port must be there before anything moves: 0, 240, 153
// or 176, or the failure of the port refresh.
int CheckFreePort(MmsLibDesc* lib) {
  int rc = ValidateEEInfo(lib, 1);
  if (rc != 0) return rc;
  ScsiLibConfig* c = Config(lib);
  for (int i = 0;; ++i) {
    pkAcquireMutex(&c->mutex);
    if (c->ports == nullptr || i >= c->portCount) {
      pkReleaseMutex(&c->mutex);
      return kPortsFull;
    }
    const int useCode = c->ports[i].useCode;
    const uint16_t element = c->ports[i].elem;
    pkReleaseMutex(&c->mutex);
    if (useCode == USE_EMPTY) return 0;
    if (useCode != USE_UNKNOWN) continue;
    int full = 1;
    rc = TestSlotFull(lib, element, &full);
    if (rc != 0) return rc == SCSI_RC_DEVICE_ERROR ? SCSI_RC_DEVICE_ERROR : kCheckoutIncomplete;
    if (full == 0) return 0;
  }
}

// The removal mode of the request (and the port check of a MOVE MEDIA
// check-out): 0 or the check's failure.
int ChooseMode(MmsCheckoutReq* request, Removal* removal) {
  MmsLibDesc* lib = request->library;
  ScsiLibConfig* c = Config(lib);
  if (request->remove == 0) {
    removal->mode = MODE_SLOT;
  } else if (c->libInfo != nullptr && c->libInfo->magazine != 0) {
    removal->mode = MODE_MAGAZINE;
  } else if (FirstPort(lib) != SCSI_NO_HOME) {
    removal->mode = MODE_PORT;
  } else {
    removal->mode = MODE_SLOT;
  }
  removal->requestType = removal->mode == MODE_PORT ? kRequestFromPort : kRequestFromSlot;
  if (removal->mode == MODE_PORT && request->portCheck != 0) return CheckFreePort(lib);
  return 0;
}

void FallBackToSlot(Removal* removal) {
  removal->mode = MODE_SLOT;
  removal->requestType = kRequestFromSlot;
  removal->port = SCSI_NO_HOME;
}

// Puts the cartridge through the first port that takes it. `drive` is the
// drive it comes from, or null when it comes from `home`. A failed move
// gives 153 when a drive holds it; without a drive the result stays.
int ThroughPorts(MmsCheckoutReq* request, Removal* removal, MmsDriveDesc* drive, uint16_t home) {
  MmsLibDesc* lib = request->library;
  const uint16_t first = FirstPort(lib);
  const uint16_t source = drive != nullptr ? drive->element : home;
  int result = 0;
  const bool retracted = RetractPort(lib, first) == 0;
  bool moveFailed = false;
  if (retracted) {
    for (uint16_t port : PortElements(lib)) {
      int cc = -1;
      if (MoveVolume(lib, source, port, 0, &cc, 1, drive, nullptr) == 0) {
        removal->port = port;
        if (drive != nullptr) {
          (void)EndVolumeUse(lib, request->volume, 0);
          ClearDriveState(drive);
          drive->ownerVolume[0] = '\0';
        }
        break;
      }
      if (cc == CC_DESTINATION_FULL) continue;
      moveFailed = true;
      if (drive != nullptr) {
        HandleMoveErrorWithDrive(request->volume, lib->name, drive, source, port, cc);
        result = SCSI_RC_DEVICE_ERROR;
      } else {
        HandleMoveError(request->volume, home, port);
      }
      break;
    }
  }
  if (removal->port == SCSI_NO_HOME) {
    if (retracted && !moveFailed) outMountMsgf(8827, lib->name);
    if (result == 0) FallBackToSlot(removal);
  }
  (void)ExtendPort(lib, first);
  return result;
}

// The volume leaves the inventory and the operator is told to take the
// cartridge out.
int FinishCheckout(MmsCheckoutReq* request, Removal* removal, uint16_t home, int devType, MmsDriveDesc* drive) {
  MmsLibDesc* lib = request->library;
  if (MmsDeleteInvEntry(lib->name, request->volume) != 0) {
    if (removal->mode == MODE_PORT && removal->port != SCSI_NO_HOME) {
      if (RetractPort(lib, removal->port) == 0) {
        int cc = -1;
        if (MoveVolume(lib, removal->port, home, 0, &cc, 0, nullptr, nullptr) != 0)
          HandleMoveError(request->volume, removal->port, home);
        (void)ExtendPort(lib, removal->port);
      }
    }
    return kCheckoutIncomplete;
  }
  const uint16_t element = removal->mode == MODE_PORT ? removal->port : home;
  int result = 0;
  bool started = false;
  if (request->remove != 0 && request->removeBulk == 0) {
    MmsGlobals* g = MmsGetGlobals();
    MmsLockMutex();
    OpRequest* op = nullptr;
    result = OpReqStart(removal->requestType, devType, 0, request->volume,
                        static_cast<int>(std::strlen(request->volume)), 0, OPREQ_NO_LIMIT, element, drive, lib,
                        nullptr, &op);
    if (result == 0 && op != nullptr) {
      started = true;
      while (op->replied == 0) pkWaitCondition(&op->wakeCondition, &g->mutex);
      op->replied = 0;
      op->wakeUp = 0;
      OpReqStop(op);
    } else if (result == 0) {
      result = MMS_RC_INTERNAL;
    }
    MmsUnlockMutex();
  }
  if (!started) outMountMsgf(8829, request->volume, static_cast<int>(element), lib->name);
  if (removal->mode == MODE_MAGAZINE) result = LoadMagazine(lib);
  ReleaseSlot(lib, home, request->remove == 0 ? USE_FULL : USE_EMPTY);
  return result;
}

// The drive's way home: 0, or 153 after the move failure is reported.
int DriveToHome(MmsCheckoutReq* request, MmsDriveDesc* drive, uint16_t home) {
  MmsLibDesc* lib = request->library;
  int cc = -1;
  if (MoveVolume(lib, drive->element, home, 0, &cc, 0, drive, nullptr) != 0) {
    HandleMoveErrorWithDrive(request->volume, lib->name, drive, drive->element, home, cc);
    return SCSI_RC_DEVICE_ERROR;
  }
  (void)EndVolumeUse(lib, request->volume, 0);
  ClearDriveState(drive);
  drive->ownerVolume[0] = '\0';
  return 0;
}

}  // namespace

namespace mm::scsi {

int VerifyLabelCheckoutVolume(MmsCheckoutReq* request) {
  MmsLibDesc* lib = request->library;
  Removal removal;
  int rc = ChooseMode(request, &removal);
  if (rc != 0) return rc;
  MmsDriveDesc* drive = nullptr;
  if (MmsBorrowDrive(lib, 0, kAnyDevType, 0, 0, &drive) != 0 || drive == nullptr) {
    outMountMsgf(8447, lib->name);
    return kCheckoutIncomplete;
  }
  uint16_t home = SCSI_NO_HOME;
  if (BeginVolumeUse(lib, request->volume, request->status, request->lastUse, drive, 0, &home) != 0) {
    MmsReturnDrive(drive);
    return kCheckoutIncomplete;
  }
  int cc = -1;
  if (MoveVolume(lib, home, drive->element, 0, &cc, 0, drive, nullptr) != 0) {
    (void)EndVolumeUse(lib, request->volume, 0);
    HandleMoveErrorWithDrive(request->volume, lib->name, drive, home, drive->element, cc);
    MmsReturnDrive(drive);
    return SCSI_RC_DEVICE_ERROR;
  }
  std::snprintf(drive->ownerVolume, sizeof drive->ownerVolume, "%s", request->volume);
  if (ScsiDriveState* s = DriveState(drive)) {
    std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "%s", request->volume);
    s->loadedHome = home;
  }

  const int devType = drive->devType;
  bool unreadable = false;
  bool different = false;
  if (OpenDriveWithWait(drive, 0, nullptr) != 0) {
    outMountMsgf(8912, static_cast<int>(home), lib->name, MmsGetDriveString(drive));
    unreadable = true;
  } else {
    outMountMsgf(8336, PvrDevTypeString(drive->devType), request->volume, MmsGetDriveString(drive));
    char label[MMS_VOLNAME_SIZE] = "";
    int side = 0;
    if (PvrReadLabel(drive, nullptr, label, &side) != 0) {
      outMountMsgf(8355, request->volume, MmsGetDriveString(drive));
      unreadable = true;
    } else if (std::strcmp(label, request->volume) != 0) {
      outMountMsgf(8356, label, request->volume, lib->name);
      different = true;
    }
  }
  TRACE(TR_MMSSCSI, "Check-out of %s from library %s: label unreadable %d, different %d.\n", request->volume,
        lib->name, unreadable ? 1 : 0, different ? 1 : 0);

  // A label read wrongly never goes out; an unreadable one only with FORCE.
  if ((unreadable && request->force == 0) || different || request->remove == 0) {
    int result = DriveToHome(request, drive, home);
    if (result == 0 && ((unreadable && request->force == 0) || different)) result = kCheckoutIncomplete;
    MmsReturnDrive(drive);
    if (result != 0) return result;
  } else {
    int result = 0;
    if (removal.mode == MODE_PORT) result = ThroughPorts(request, &removal, drive, home);
    if (result == 0 && removal.mode != MODE_PORT) result = DriveToHome(request, drive, home);
    MmsReturnDrive(drive);
    if (result != 0) return result;
  }
  return FinishCheckout(request, &removal, home, devType, drive);
}

int SkipLabelCheckoutVolume(MmsCheckoutReq* request, uint16_t home) {
  MmsLibDesc* lib = request->library;
  Removal removal;
  int rc = ChooseMode(request, &removal);
  if (rc != 0) return rc;
  int devType = kAnyDevType;
  MmsLockMutex();
  if (lib->driveHead != nullptr && lib->driveHead->devType != 0xFFFF) devType = lib->driveHead->devType;
  MmsUnlockMutex();
  if (request->remove != 0 && removal.mode == MODE_PORT) (void)ThroughPorts(request, &removal, nullptr, home);
  return FinishCheckout(request, &removal, home, devType, nullptr);
}

}  // namespace mm::scsi
