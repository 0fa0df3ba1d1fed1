// Check-in into a SCSI library: the search of the storage slots (SEARCH=YES),
// the bulk check-in through the entry/exit ports (SEARCH=BULK) and the
// check-in of one named volume (SEARCH=NO) with its swap of a volume out of
// a full library; the label check on a borrowed drive; the inventory row of
// a checked-in volume; and the operator requests that the check-in and label
// workers share. See library/README.md, "SCSI check-in".
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"

using namespace mm::scsi;

namespace {

constexpr int kCheckinIncomplete = 175;
constexpr int kNotScratch = 181;
constexpr int kAnyDevType = 998;
// It goes into every MmsReservedVolume call of this code, where a return of 0 means that the
// volume was not reserved and must be left alone.
constexpr int kReserveCheckin = 0;
constexpr int kRequestSlot = 2;
constexpr int kRequestPort = 10;
constexpr int kRequestLabel = 11;
constexpr int kRequestBulk = 12;
constexpr int kLabelPromptMinutes = 60;
constexpr int kSwapPollMs = 360 * 1000;
constexpr int kStatusScratch = 0;
constexpr int kStatusCleaner = 2;

// The flag is read under the request's mutex because other threads may set it while the check-in
// runs. The loops call this before each slot, port or attempt, so a cancel takes effect between
// cartridges and not in the middle of a move.
bool Cancelled(MmsCheckinReq* r) {
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  pkReleaseMutex(&r->mutex);
  return cancelled;
}

void SetCancelled(MmsCheckinReq* r) {
  pkAcquireMutex(&r->mutex);
  r->cancel = 1;
  pkReleaseMutex(&r->mutex);
}

void SetCount(MmsCheckinReq* r, int count) {
  pkAcquireMutex(&r->mutex);
  r->checkedIn = count;
  pkReleaseMutex(&r->mutex);
}

// Called once for each CheckInVolume that succeeds. ManualCheckinVolume compares the count before
// and after to learn whether its slot is in use, so a success path that skipped this would have
// its slot released.
void CountOne(MmsCheckinReq* r) {
  pkAcquireMutex(&r->mutex);
  r->checkedIn += 1;
  pkReleaseMutex(&r->mutex);
}

// The use code for a slot that this check-in fills. Port and single-volume check-ins hand it to
// AllocateSlot; the slot search sets the same code in CheckInVolume, because its cartridge already
// has a slot.
int SlotUseFor(const MmsCheckinReq* r) { return r->status == kStatusCleaner ? USE_CLEANER : USE_ALLOCATED; }

// A copy of one slot or port taken under the configuration mutex.
struct Element {
  // Stays false when the table is absent or the index is past its end. The loops over slots and
  // ports have no other end test, so they stop at the first element that is not present.
  bool present = false;
  int useCode = USE_EMPTY;
  uint16_t elem = 0;
  bool hasBarcode = false;
  char barcode[SCSI_BARCODE_SIZE] = "";
  // Only PortAt fills this from the table; for a slot it keeps the default.
  bool accessible = true;
};

// The fields slots and ports share.
template <typename Info>
void CopyElement(const Info& info, Element* e) {
  e->present = true;
  e->useCode = info.useCode;
  e->elem = info.elem;
  // A barcode counts only when the state is nonzero and the text is not empty; either one alone
  // leaves the element to be treated as unlabelled.
  e->hasBarcode = info.barcodeState != 0 && info.barcode[0] != '\0';
  std::memcpy(e->barcode, info.barcode, sizeof e->barcode);
  // The copy takes the full size of the field, so the last byte is set to NUL in case the source
  // used all of it.
  e->barcode[sizeof e->barcode - 1] = '\0';
}

// Working on a copy keeps the configuration mutex out of the long robot moves and label reads that
// follow. The copy can be out of date by then, which is why callers still handle CC_SOURCE_EMPTY
// from a move.
Element SlotAt(ScsiLibConfig* c, int index) {
  Element e;
  pkAcquireMutex(&c->mutex);
  if (c->slotInfo != nullptr && index < c->slotCount) CopyElement(c->slotInfo[index], &e);
  pkReleaseMutex(&c->mutex);
  return e;
}

Element PortAt(ScsiLibConfig* c, int index) {
  Element e;
  pkAcquireMutex(&c->mutex);
  if (c->ports != nullptr && index < c->portCount) {
    CopyElement(c->ports[index], &e);
    e.accessible = c->ports[index].accessible != 0;
  }
  pkReleaseMutex(&c->mutex);
  return e;
}

// An absent port table counts as no ports, whatever portCount says.
int PortCount(ScsiLibConfig* c) {
  pkAcquireMutex(&c->mutex);
  const int n = c->ports != nullptr ? c->portCount : 0;
  pkReleaseMutex(&c->mutex);
  return n;
}

// A drive of any type, without waiting; null after message 8447.
MmsDriveDesc* BorrowAnyDrive(MmsLibDesc* lib) {
  MmsDriveDesc* drive = nullptr;
  if (MmsBorrowDrive(lib, 0, kAnyDevType, 0, 0, &drive) != 0 || drive == nullptr) {
    outMountMsgf(8447, lib->name);
    return nullptr;
  }
  return drive;
}

// CHECKLABEL=BARCODE in a library that reported no barcodes: message 8787;
// a cleaner check-in then ends with 175, others read labels.
int CheckBarcodes(MmsCheckinReq* r) {
  // Without CHECKLABEL=BARCODE there is nothing to verify. Otherwise a library without barcodes
  // gives message 8787 and then 175 for a cleaner, which has no label to fall back on, or 0 for
  // other volumes, whose labels are read in a drive.
  if (r->barcode == 0) return 0;
  ScsiLibConfig* c = Config(r->library);
  pkAcquireMutex(&c->mutex);
  const bool barcodes = c->barcodePresent != 0;
  pkReleaseMutex(&c->mutex);
  if (barcodes) return 0;
  outMountMsgf(8787, r->library->name);
  return r->status == kStatusCleaner ? kCheckinIncomplete : 0;
}

// The drive holds the cartridge of `home` (`volume` when known).
void NoteLoaded(MmsDriveDesc* drive, const char* volume, uint16_t home) {
  // A drive without SCSI state is passed over silently. The record is made right after a move into
  // the drive and stays in place if the move out fails, so the drive still shows which cartridge
  // it holds and where that belongs.
  if (ScsiDriveState* s = DriveState(drive)) {
    std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "%s", volume != nullptr ? volume : "");
    s->loadedHome = home;
  }
}

// Call it only once the move out of the drive has succeeded; before that the cartridge may still
// be inside.
void NoteEmpty(MmsDriveDesc* drive) {
  ClearDriveState(drive);
  drive->ownerVolume[0] = '\0';
}

// Pass -1 as slotIndex when the slot came from AllocateSlot. CheckInVolume uses the index only in
// a slot search, to mark the slot as in use.
CheckInArgs ArgsFor(MmsCheckinReq* r, const char* volume, uint16_t home, int mediaKind, int slotIndex) {
  CheckInArgs a{};
  a.kind = 0;
  a.volume = volume;
  a.homeElement = home;
  a.mediaKind = static_cast<int16_t>(mediaKind);
  a.library = r->library->name;
  a.owner = r->owner;
  a.cleanings = r->cleanings;
  a.status = r->status;
  a.search = r->search;
  a.bulk = r->bulk;
  a.slotIndex = slotIndex;
  a.config = Config(r->library);
  return a;
}

// Opens the drive and reads the label of the cartridge from `element` with
// the medium kind: 0; 1 the drive could not be opened (message 8912); 2 the
// label or the medium kind could not be read.
int ReadCartridgeLabel(MmsLibDesc* lib, MmsDriveDesc* drive, uint16_t element, char* label, int* side,
                       int* mediaKind) {
  // The outputs get defaults first, so a caller that goes on after a failure finds an empty label,
  // side 0 and no optical kind.
  label[0] = '\0';
  *side = 0;
  *mediaKind = MEDIA_NOT_OPTICAL;
  if (OpenDriveWithWait(drive, 0, nullptr) != 0) {
    outMountMsgf(8912, static_cast<int>(element), lib->name, MmsGetDriveString(drive));
    return 1;
  }
  // The label is emptied again because a failed read may have left part of one in the buffer.
  if (PvrReadLabel(drive, nullptr, label, side) != 0) {
    label[0] = '\0';
    outMountMsgf(8357, static_cast<int>(element), MmsGetDriveString(drive), lib->name);
    return 2;
  }
  label[MMS_VOLNAME_SIZE - 1] = '\0';
  // When this fails, the label is already filled in although 2 is returned. Callers must therefore
  // test the return code and not only the label.
  if (ObtainMediaType(drive, mediaKind) != 0) {
    OUT_DIAG("Could not determine the media type of optical disk %s in library %s.  Continuing with next volume.~",
             label, lib->name);
    return 2;
  }
  return 0;
}

// A label read from a cartridge names a volume only when it is not empty.
bool UsableLabel(const char* label) { return label[0] != '\0'; }

// ---------------------------------------------------------------------------
// Slot search
// ---------------------------------------------------------------------------

// Reserves the volume and checks it in at the slot of `index`: 0, or 175
// when it was reserved and not checked in. A volume that cannot be reserved
// is passed over.
int ReserveAndCheckIn(MmsCheckinReq* r, const char* volume, uint16_t home, int mediaKind, int index) {
  MmsLibDesc* lib = r->library;
  // The reservation is held until the inventory row has been tried and is released on both
  // outcomes. A volume that could not be reserved returns 0, so the search goes on with the next
  // slot.
  if (MmsReservedVolume(volume, lib->name, kReserveCheckin) == 0) {
    TRACE(TR_MMSSCSI, "Volume %s could not be reserved for check-in into library %s.\n", volume, lib->name);
    return 0;
  }
  CheckInArgs a = ArgsFor(r, volume, home, mediaKind, index);
  int result = 0;
  if (CheckInVolume(&a) != 0) CountOne(r);
  else result = kCheckinIncomplete;
  MmsReleaseLibVolume(lib->name, volume);
  return result;
}

// Whether a scratch check-in takes the volume.
bool ScratchAccepted(MmsCheckinReq* r, const char* volume) {
  // Only a scratch check-in asks MmsSkipVolume, and 0 from it means that the volume may be taken.
  // Private and cleaner check-ins pass without the call.
  return r->status != kStatusScratch || MmsSkipVolume(volume, r->library->name, 0) == 0;
}

// Steps 8 to 10 for one slot: the label read on the drive, the way back,
// the check-in. `incomplete` is set by a label that could not be read.
int ReadSlotLabel(MmsCheckinReq* r, MmsDriveDesc* drive, const Element& slot, int index, bool* incomplete,
                  bool* wentToDrive) {
  MmsLibDesc* lib = r->library;
  int cc = -1;
  // The first attempt is made so that an empty source can be told apart: the slot is then skipped
  // with 0 and wentToDrive stays false. After any other failure the move is tried once more, and
  // only that second failure is reported and ends the search with 153.
  if (MoveVolume(lib, slot.elem, drive->element, 0, &cc, 1, drive, nullptr) != 0) {
    if (cc == CC_SOURCE_EMPTY) return 0;
    if (MoveVolume(lib, slot.elem, drive->element, 0, &cc, 0, drive, nullptr) != 0) {
      HandleMoveErrorWithDrive(slot.hasBarcode ? slot.barcode : nullptr, lib->name, drive, slot.elem, drive->element,
                               cc);
      return SCSI_RC_DEVICE_ERROR;
    }
  }
  *wentToDrive = true;
  // Until the label is read, the barcode is the best name known for the cartridge. A usable label
  // replaces it below, before the move home, so an error on the way back finds the better name.
  NoteLoaded(drive, slot.hasBarcode ? slot.barcode : "", slot.elem);
  // A slot of unknown use may have been empty, so message 8788 waits until the move has proved
  // that a cartridge is there. SearchSlots gives it beforehand for slots known to be full.
  if (r->barcode != 0 && !slot.hasBarcode && slot.useCode == USE_UNKNOWN)
    outMountMsgf(8788, static_cast<int>(slot.elem), lib->name);
  char label[MMS_VOLNAME_SIZE];
  int side = 0, mediaKind = MEDIA_NOT_OPTICAL;
  const int read = ReadCartridgeLabel(lib, drive, slot.elem, label, &side, &mediaKind);
  // Only an unreadable label or medium kind is remembered here. The search carries on and turns a
  // final 0 into 175 at its end.
  if (read == 2) *incomplete = true;
  const bool known = read == 0 && UsableLabel(label);
  if (known) NoteLoaded(drive, label, slot.elem);
  if (MoveVolume(lib, drive->element, slot.elem, side != 0 ? 1 : 0, &cc, 0, drive, nullptr) != 0) {
    HandleMoveErrorWithDrive(known ? label : nullptr, lib->name, drive, drive->element, slot.elem, cc);
    PvrCloseDrive(drive);
    return SCSI_RC_DEVICE_ERROR;
  }
  // From here on the cartridge is back in its slot, so rejecting the volume below needs no further
  // move.
  NoteEmpty(drive);
  PvrCloseDrive(drive);
  // Without a usable label the slot is passed over, unless the drive has gone offline: then 175
  // ends the search.
  if (!known) return drive->online == 0 ? kCheckinIncomplete : 0;
  // Range and scratch status can be tested only now, because the volume's name was not known
  // before the label was read.
  if (!MmsIsValidVolumeRange(label, r->range) || !ScratchAccepted(r, label)) return 0;
  return ReserveAndCheckIn(r, label, slot.elem, mediaKind, index);
}

int SearchSlots(MmsCheckinReq* r) {
  MmsLibDesc* lib = r->library;
  ScsiLibConfig* c = Config(lib);
  // The slot table is brought up to date before CheckBarcodes and the loop look at it. A request
  // that is already cancelled skips this and returns 0 a little later.
  if (!Cancelled(r)) {
    const int rc = ValidateSlotInfo(lib, 1, r->barcode);
    if (rc != 0) return rc;
  }
  if (int rc = CheckBarcodes(r); rc != 0) return rc;
  if (Cancelled(r)) return 0;
  // The drive is borrowed even if barcodes turn out to settle every slot, so a slot search ends
  // with 175 when no drive is free.
  MmsDriveDesc* drive = BorrowAnyDrive(lib);
  if (drive == nullptr) return kCheckinIncomplete;
  int result = 0;
  bool incomplete = false;
  for (int i = 0; result == 0 && !Cancelled(r); ++i) {
    const Element slot = SlotAt(c, i);
    if (!slot.present) break;
    // Slots with any other use code, such as empty, allocated or cleaner, are left alone. Unknown
    // ones are tried because they may hold a cartridge.
    if (slot.useCode != USE_FULL && slot.useCode != USE_UNKNOWN) continue;
    // A barcode stands in for the label: the volume is checked in where it lies, without a trip to
    // the drive, and its medium kind is recorded as not optical.
    if (r->barcode != 0 && slot.hasBarcode) {
      if (!MmsIsValidVolumeRange(slot.barcode, r->range) || !ScratchAccepted(r, slot.barcode)) continue;
      result = ReserveAndCheckIn(r, slot.barcode, slot.elem, MEDIA_NOT_OPTICAL, i);
      continue;
    }
    // Reached in barcode mode by a slot without a barcode. A cleaner cannot be identified then,
    // and with a volume range the slot is skipped with message 8813. Only a check-in of other
    // volumes without a range goes on to read the label.
    if (r->barcode != 0) {
      if (r->status == kStatusCleaner) {
        outMountMsgf(8902, static_cast<int>(slot.elem), lib->name);
        continue;
      }
      if (r->range != nullptr) {
        outMountMsgf(8813, static_cast<int>(slot.elem), lib->name);
        continue;
      }
      if (slot.useCode == USE_FULL) outMountMsgf(8788, static_cast<int>(slot.elem), lib->name);
    }
    bool wentToDrive = false;
    if (r->status != kStatusCleaner) {
      result = ReadSlotLabel(r, drive, slot, i, &incomplete, &wentToDrive);
      // After an error the loop condition ends the search. A slot that proved empty did not use
      // the drive, so the same one is kept.
      if (result != 0 || !wentToDrive) continue;
    }
    // The next slot's label is read on another drive when one is free.
    MmsDriveDesc* next = nullptr;
    // The current drive is given back only after another of the same device type has been
    // obtained, so the search never loses its last drive to another user. If none is free, it
    // keeps the old one, unless that is offline, which ends the search with 175.
    if (MmsBorrowDrive(lib, 0, drive->devType, 0, 0, &next) == 0 && next != nullptr) {
      MmsReturnDrive(drive);
      drive = next;
    } else if (drive->online == 0) {
      result = kCheckinIncomplete;
    }
  }
  MmsReturnDrive(drive);
  // An error that ended the search outranks the remembered unreadable label.
  if (result == 0 && incomplete) result = kCheckinIncomplete;
  return result;
}

// ---------------------------------------------------------------------------
// Bulk check-in through the ports
// ---------------------------------------------------------------------------

// The cartridge in the drive goes back to the port: 0 after message 8841,
// or 153.
int DriveBackToPort(MmsLibDesc* lib, MmsDriveDesc* drive, uint16_t port, const char* volume) {
  int cc = -1;
  // If the move fails, the drive's record of the cartridge is deliberately not cleared, since the
  // cartridge was not delivered to the port.
  if (MoveVolume(lib, drive->element, port, 0, &cc, 0, drive, nullptr) != 0) {
    HandleMoveErrorWithDrive(volume, lib->name, drive, drive->element, port, cc);
    return SCSI_RC_DEVICE_ERROR;
  }
  NoteEmpty(drive);
  outMountMsgf(8841, static_cast<int>(port), lib->name);
  return 0;
}

// The checked-in cartridge's slot gives it back to the port: 175 after
// message 8841, or 153.
int SlotBackToPort(MmsLibDesc* lib, uint16_t slot, uint16_t port, const char* volume) {
  int cc = -1;
  if (MoveVolume(lib, slot, port, 0, &cc, 0, nullptr, nullptr) != 0) {
    HandleMoveError(volume, slot, port);
    return SCSI_RC_DEVICE_ERROR;
  }
  outMountMsgf(8841, static_cast<int>(port), lib->name);
  // A successful return still gives 175, because the volume was in the library but got no
  // inventory row. In a bulk run this ends the pass, unlike a cartridge refused for its range,
  // which gives 0.
  return kCheckinIncomplete;
}

// A port whose cartridge has a barcode: step 6 of the bulk check-in.
int BarcodePort(MmsCheckinReq* r, const Element& port, uint16_t slot, bool* checkedIn) {
  MmsLibDesc* lib = r->library;
  const char* volume = port.barcode;
  // A refused cartridge has not left the port, so message 8841 is all that is needed and the pass
  // goes on with the next port.
  if (!MmsIsValidVolumeRange(volume, r->range) || !ScratchAccepted(r, volume)) {
    outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
    return 0;
  }
  if (MmsReservedVolume(volume, lib->name, kReserveCheckin) == 0) {
    TRACE(TR_MMSSCSI, "Volume %s could not be reserved for check-in into library %s.\n", volume, lib->name);
    outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
    return 0;
  }
  int result = 0;
  int cc = -1;
  // The barcode is trusted as the name, so the cartridge goes straight from port to slot and no
  // drive is involved.
  if (MoveVolume(lib, port.elem, slot, 0, &cc, 0, nullptr, nullptr) != 0) {
    HandleMoveError(volume, port.elem, slot);
    outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
    result = SCSI_RC_DEVICE_ERROR;
  } else {
    CheckInArgs a = ArgsFor(r, volume, slot, MEDIA_NOT_OPTICAL, -1);
    // The row is created only once the cartridge lies in its slot, so the inventory does not name
    // a home that the volume has not reached. If it cannot be created, the cartridge goes back to
    // the port.
    if (CheckInVolume(&a) != 0) {
      CountOne(r);
      *checkedIn = true;
    } else {
      result = SlotBackToPort(lib, slot, port.elem, volume);
    }
  }
  MmsReleaseLibVolume(lib->name, volume);
  return result;
}

}  // namespace

namespace mm::scsi {

// The caller allocates the slot and releases it unless checkedIn becomes 1. checkedIn and
// labelError are only set, never cleared, so they must start at 0, while found is a running total
// over the ports.
int VerifyLabelEECheckin(MmsCheckinReq* r, int portIndex, uint16_t slot, int* checkedIn, int* found,
                         int* labelError) {
  MmsLibDesc* lib = r->library;
  const Element port = PortAt(Config(lib), portIndex);
  if (!port.present) return MMS_RC_INTERNAL;
  MmsDriveDesc* drive = BorrowAnyDrive(lib);
  if (drive == nullptr) return kCheckinIncomplete;
  int cc = -1;
  if (MoveVolume(lib, port.elem, drive->element, 0, &cc, 1, drive, nullptr) != 0) {
    // An unknown port that turns out to be empty is no error and is not counted in found; the
    // drive goes back unused.
    if (cc == CC_SOURCE_EMPTY) {
      MmsReturnDrive(drive);
      return 0;
    }
    *found += 1;
    if (MoveVolume(lib, port.elem, drive->element, 0, &cc, 0, drive, nullptr) != 0) {
      HandleMoveErrorWithDrive(port.hasBarcode ? port.barcode : nullptr, lib->name, drive, port.elem, drive->element,
                               cc);
      outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
      MmsReturnDrive(drive);
      return SCSI_RC_DEVICE_ERROR;
    }
  } else {
    *found += 1;
  }
  // The home recorded is the slot set aside for the cartridge, not the port it came from.
  NoteLoaded(drive, port.hasBarcode ? port.barcode : "", slot);
  if (r->barcode != 0 && !port.hasBarcode && port.useCode == USE_UNKNOWN)
    outMountMsgf(8788, static_cast<int>(port.elem), lib->name);

  char label[MMS_VOLNAME_SIZE];
  int side = 0, mediaKind = MEDIA_NOT_OPTICAL;
  const int read = ReadCartridgeLabel(lib, drive, port.elem, label, &side, &mediaKind);
  int result = 0;
  // A cartridge without a usable label goes back to the port, and the pass continues if that move
  // succeeds. The flag makes BulkRun end with 175 even if every other volume was checked in.
  if (read != 0 || !UsableLabel(label)) {
    *labelError = 1;
    result = DriveBackToPort(lib, drive, port.elem, nullptr);
  } else if (!MmsIsValidVolumeRange(label, r->range) || !ScratchAccepted(r, label)) {
    result = DriveBackToPort(lib, drive, port.elem, label);
  } else if (MmsReservedVolume(label, lib->name, kReserveCheckin) == 0) {
    TRACE(TR_MMSSCSI, "Volume %s could not be reserved for check-in into library %s.\n", label, lib->name);
    result = DriveBackToPort(lib, drive, port.elem, label);
  } else {
    // The label replaces the barcode in the drive's record before the move, so a failed move
    // leaves the verified name there.
    NoteLoaded(drive, label, slot);
    if (MoveVolume(lib, drive->element, slot, side != 0 ? 1 : 0, &cc, 0, drive, nullptr) != 0) {
      HandleMoveErrorWithDrive(label, lib->name, drive, drive->element, slot, cc);
      result = SCSI_RC_DEVICE_ERROR;
    } else {
      NoteEmpty(drive);
      CheckInArgs a = ArgsFor(r, label, slot, mediaKind, -1);
      if (CheckInVolume(&a) != 0) {
        CountOne(r);
        *checkedIn = 1;
      } else {
        result = SlotBackToPort(lib, slot, port.elem, label);
      }
    }
    MmsReleaseLibVolume(lib->name, label);
  }
  PvrCloseDrive(drive);
  MmsReturnDrive(drive);
  return result;
}

}  // namespace mm::scsi

namespace {

// One pass over the ports: 0 or the code that ends the run.
int PortPass(MmsCheckinReq* r, int* found, bool* productive, bool* labelError) {
  MmsLibDesc* lib = r->library;
  ScsiLibConfig* c = Config(lib);
  // The ports are validated again on every pass, since the next magazine load may have changed
  // what they hold.
  int result = ValidateEEInfo(lib, r->barcode);
  if (result != 0) return result;
  if (int rc = CheckBarcodes(r); rc != 0) return rc;
  for (int i = 0; result == 0 && !Cancelled(r); ++i) {
    const Element port = PortAt(c, i);
    if (!port.present) break;
    // An inaccessible port ends the whole pass, not just this port. It is tested before a slot is
    // allocated, so there is nothing to release.
    if (!port.accessible) {
      outMountMsgf(8828, static_cast<int>(port.elem), lib->name);
      return kCheckinIncomplete;
    }
    if (port.useCode != USE_FULL && port.useCode != USE_UNKNOWN) continue;
    uint16_t slot = 0;
    // The slot is set aside before the cartridge is looked at, because a bulk cartridge needs its
    // destination known when it is moved. A slot that is not used is released at the bottom of the
    // loop.
    int rc = AllocateSlot(lib, SlotUseFor(r), &slot);
    if (rc != 0) {
      // The port at hand is not yet in found, so the message depends on earlier cartridges: 8382
      // if there were some, 8314 if the library had no slot from the start.
      if (rc == SCSI_RC_NO_SLOT) outMountMsgf(*found > 0 ? 8382 : 8314, lib->name);
      else outMountMsgf(8310, lib->name);
      return rc;
    }
    bool checkedIn = false;
    if (r->barcode != 0 && port.hasBarcode) {
      *found += 1;
      result = BarcodePort(r, port, slot, &checkedIn);
    } else if (r->status == kStatusCleaner) {
      // A cleaner is checked in by its barcode only.
      if (r->barcode != 0) outMountMsgf(8902, static_cast<int>(port.elem), lib->name);
    } else {
      if (r->barcode != 0 && port.useCode == USE_FULL) outMountMsgf(8788, static_cast<int>(port.elem), lib->name);
      int in = 0, error = 0;
      result = VerifyLabelEECheckin(r, i, slot, &in, found, &error);
      checkedIn = in != 0;
      if (error != 0) *labelError = true;
    }
    if (checkedIn) *productive = true;
    else ReleaseSlot(lib, slot, USE_EMPTY);
  }
  return result;
}

int BulkRun(MmsCheckinReq* r, uint16_t firstPort) {
  MmsLibDesc* lib = r->library;
  ScsiLibConfig* c = Config(lib);
  int result = 0;
  if (!Cancelled(r)) {
    // One request, made for the first port, covers the whole batch. A cancelled reply sets the
    // request's cancel flag, so the loop below is not entered.
    UserActionArgs a{r, 0, kRequestBulk, firstPort, 0};
    result = StartEERequest(&a);
  }
  int found = 0;
  bool labelError = false;
  // A further pass is made only for a stackable magazine, and only if the last pass checked
  // something in. Without the second condition, cartridges that are refused each time would keep
  // the loop running.
  while (result == 0 && !Cancelled(r)) {
    bool productive = false;
    result = PortPass(r, &found, &productive, &labelError);
    const bool cancelled = Cancelled(r);
    // Since found adds up over the passes, an empty pass after a successful one gives no message.
    if (result == 0 && !cancelled && found == 0) outMountMsgf(9756, lib->name);
    const bool stackable = c->libInfo != nullptr && c->libInfo->stackableMagazine != 0;
    if (!(result == 0 && !cancelled && stackable && productive)) break;
  }
  // Running out of slots is a normal end once cartridges were found. With two slots and three
  // cartridges, found is 2 when the third allocation fails, and the result becomes 0; with no free
  // slot at all, found is 0 and the code stays.
  if (result == SCSI_RC_NO_SLOT && found > 0) result = 0;
  if (result == 0 && labelError) result = kCheckinIncomplete;
  // The port is extended after errors and cancels too, so that the operator can take out what was
  // left there. Its own code is reported only if the run had none.
  const int rc = ExtendPort(lib, firstPort);
  if (result == 0) result = rc;
  return result;
}

// ---------------------------------------------------------------------------
// One named volume
// ---------------------------------------------------------------------------

// A full library with SWAP=YES: a volume is checked out first, then the
// activity is begun again and a slot taken. 0 with the slot; 0 with
// `gaveUp` when the check-in was cancelled meanwhile; or a failure, the
// activity ended.
int SwapOut(MmsCheckinReq* r, uint16_t* slot, bool* gaveUp) {
  // Enter it with the activity already ended. On success the activity is running again and the
  // caller must end it; on failure or when gaveUp is set it is not running and must not be ended.
  MmsLibDesc* lib = r->library;
  const std::string library = lib->name;
  char victim[MMS_VOLNAME_SIZE] = "";
  int rc = MmsFindSwapVolume(library.c_str(), victim);
  if (rc != 0) return rc;
  if (victim[0] == '\0') return SCSI_RC_NO_SLOT;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return MMS_RC_INTERNAL;
  outMountMsgf(8316, library.c_str());
  int libType = -1, process = 0;
  rc = MmsCheckoutVolume(t, "CHECKOUT LIBVOL", library.c_str(), victim, 0, r->checkLabel, 1, 0, &libType, &process,
                         nullptr, nullptr);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  // The transaction ends before the wait, so none is held open while the check-out process runs.
  if (tmEnd(t) != 0) return MMS_RC_INTERNAL;
  TRACE(TR_MMSSCSI, "Check-in into library %s waits for check-out process %d of volume %s.\n", library.c_str(),
        process, victim);
  while (procIsActive(process) != 0) {
    // The flag is looked at once per delay, so a cancel is noticed only after the current delay.
    // The check-out process itself is not stopped.
    if (Cancelled(r)) {
      *gaveUp = true;
      return 0;
    }
    pkDelayThread(kSwapPollMs);
  }
  // The library was not held by this activity during the wait, so beginning it again can fail, and
  // the slot that was freed can be gone; both are returned as failures.
  rc = BeginActivity(library.c_str(), ACT_MANUAL_CHECKIN, nullptr);
  if (rc != 0) return rc;
  rc = AllocateSlot(lib, SlotUseFor(r), slot);
  if (rc != 0) {
    outMountMsgf(rc == SCSI_RC_NO_SLOT ? 8314 : 8310, library.c_str());
    EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
  }
  return rc;
}

}  // namespace

namespace mm::scsi {

int SkipLabelCheckin(MmsCheckinReq* r, int fromPort, int portIndex, uint16_t slot) {
  MmsLibDesc* lib = r->library;
  // Without a port the operator has put the cartridge directly into the slot, so no move is needed
  // and a later failure leaves it there.
  const Element port = fromPort != 0 ? PortAt(Config(lib), portIndex) : Element{};
  if (fromPort != 0) {
    int cc = -1;
    if (MoveVolume(lib, port.elem, slot, 0, &cc, 0, nullptr, nullptr) != 0) {
      HandleMoveError(r->volume, port.elem, slot);
      outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
      return SCSI_RC_DEVICE_ERROR;
    }
  }
  CheckInArgs a = ArgsFor(r, r->volume, slot, MEDIA_NOT_OPTICAL, -1);
  if (CheckInVolume(&a) != 0) {
    CountOne(r);
    return 0;
  }
  return fromPort != 0 ? SlotBackToPort(lib, slot, port.elem, r->volume) : kCheckinIncomplete;
}

// Each round moves the cartridge into a drive, compares its label with the volume asked for and
// moves it to its slot. A wrong or unreadable label sends it back and asks the operator again;
// other failures end the check-in. The caller keeps ownership of the slot.
int VerifyLabelCheckin(MmsCheckinReq* r, int fromPort, int portIndex, uint16_t slot, int requestNumber) {
  MmsLibDesc* lib = r->library;
  const Element port = fromPort != 0 ? PortAt(Config(lib), portIndex) : Element{};
  // Where the cartridge is fetched from and returned to: the port, or the slot itself when the
  // operator filled it directly.
  const uint16_t source = fromPort != 0 ? port.elem : slot;
  while (!Cancelled(r)) {
    MmsDriveDesc* drive = BorrowAnyDrive(lib);
    if (drive == nullptr) return kCheckinIncomplete;
    int cc = -1;
    if (MoveVolume(lib, source, drive->element, 0, &cc, 0, drive, nullptr) != 0) {
      HandleMoveErrorWithDrive(r->volume, lib->name, drive, source, drive->element, cc);
      if (fromPort != 0) outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
      MmsReturnDrive(drive);
      return SCSI_RC_DEVICE_ERROR;
    }
    NoteLoaded(drive, r->volume, slot);
    const char* devTypeName = PvrDevTypeString(drive->devType);
    int failure = 0;
    bool wrong = false;
    int side = 0, mediaKind = MEDIA_NOT_OPTICAL;
    char label[MMS_VOLNAME_SIZE] = "";
    if (OpenDriveWithWait(drive, 0, nullptr) != 0) {
      outMountMsgf(8912, static_cast<int>(source), lib->name, MmsGetDriveString(drive));
      failure = kCheckinIncomplete;
    } else {
      outMountMsgf(8335, requestNumber, devTypeName, r->volume, MmsGetDriveString(drive));
      const int read = PvrReadLabel(drive, nullptr, label, &side);
      label[MMS_VOLNAME_SIZE - 1] = '\0';
      if (read != 0) {
        outMountMsgf(8353, requestNumber, MmsGetDriveString(drive));
        wrong = true;
      } else if (std::strcmp(label, r->volume) != 0) {
        outMountMsgf(8354, requestNumber, label, MmsGetDriveString(drive));
        wrong = true;
      } else if (ObtainMediaType(drive, &mediaKind) != 0) {
        OUT_DIAG("Could not determine the media type of optical disk %s in library %s.~", r->volume, lib->name);
        failure = kCheckinIncomplete;
      } else if (!ScratchAccepted(r, r->volume)) {
        // The right cartridge that a scratch check-in may not take ends with 181; asking again
        // would bring the same volume.
        failure = kNotScratch;
      }
    }
    if (failure != 0 || wrong) {
      if (MoveVolume(lib, drive->element, source, 0, &cc, 0, drive, nullptr) != 0) {
        HandleMoveErrorWithDrive(r->volume, lib->name, drive, drive->element, source, cc);
        MmsReturnDrive(drive);
        return SCSI_RC_DEVICE_ERROR;
      }
      NoteEmpty(drive);
      MmsReturnDrive(drive);
      // Only a wrong cartridge is worth another request. For the other failures the operator is
      // told about the port and the code is returned.
      if (!wrong) {
        if (fromPort != 0) outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
        return failure;
      }
      // The operator is asked again for the right cartridge; a port is
      // opened for it as for the first request.
      UserActionArgs a{r, 0, fromPort != 0 ? kRequestPort : kRequestSlot, source, 0};
      int rc = 0;
      if (fromPort != 0) {
        // StartEERequest sets the request's cancel flag itself, while RequestUserAction only
        // reports a cancel, so the slot branch has to set it. Either way the loop condition then
        // ends the check-in.
        rc = StartEERequest(&a);
      } else {
        int cancelled = 0;
        rc = RequestUserAction(&a, &cancelled);
        if (cancelled != 0) SetCancelled(r);
      }
      if (rc != 0) return rc;
      // Later messages must quote the number of the newest request.
      requestNumber = a.requestNumber;
      continue;
    }
    if (MoveVolume(lib, drive->element, slot, side != 0 ? 1 : 0, &cc, 0, drive, nullptr) != 0) {
      HandleMoveErrorWithDrive(r->volume, lib->name, drive, drive->element, slot, cc);
      MmsReturnDrive(drive);
      return SCSI_RC_DEVICE_ERROR;
    }
    NoteEmpty(drive);
    PvrCloseDrive(drive);
    outMountMsgf(8328, requestNumber, devTypeName, r->volume, MmsGetDriveString(drive));
    MmsReturnDrive(drive);
    CheckInArgs args = ArgsFor(r, r->volume, slot, mediaKind, -1);
    if (CheckInVolume(&args) != 0) {
      CountOne(r);
      return 0;
    }
    return fromPort != 0 ? SlotBackToPort(lib, slot, port.elem, r->volume) : kCheckinIncomplete;
  }
  // Reached only by a cancel. The 0 looks like success, but the count has not grown, and by that
  // ManualCheckinVolume knows to release the slot.
  return 0;
}

int AutoCheckinVolume(MmsCheckinReq* r) {
  if (r == nullptr || r->library == nullptr || Config(r->library) == nullptr) return MMS_RC_INTERNAL;
  // The name is copied so that the activity can be ended under the same name whatever happens to
  // the descriptor during the search.
  const std::string library = r->library->name;
  SetCount(r, 0);
  const int rc = BeginActivity(library.c_str(), ACT_AUTO_CHECKIN, nullptr);
  if (rc != 0) return rc;
  const int result = SearchSlots(r);
  EndActivity(library.c_str(), ACT_AUTO_CHECKIN);
  TRACE(TR_MMSSCSI, "Slot search check-in of library %s ended with %d.\n", library.c_str(), result);
  return result;
}

int EECheckinVolume(MmsCheckinReq* r) {
  if (r == nullptr || r->library == nullptr || Config(r->library) == nullptr) return MMS_RC_INTERNAL;
  MmsLibDesc* lib = r->library;
  const std::string library = lib->name;
  SetCount(r, 0);
  ScsiLibConfig* c = Config(lib);
  // Tested before the activity begins, so this exit has nothing to end.
  if (PortCount(c) == 0) {
    outMountMsgf(8826, library.c_str());
    return kCheckinIncomplete;
  }
  if (Cancelled(r)) return 0;
  const int rc = BeginActivity(library.c_str(), ACT_MANUAL_CHECKIN, nullptr);
  if (rc != 0) return rc;
  const int result = BulkRun(r, PortAt(c, 0).elem);
  EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
  TRACE(TR_MMSSCSI, "Bulk check-in of library %s ended with %d.\n", library.c_str(), result);
  return result;
}

int ManualCheckinVolume(MmsCheckinReq* r) {
  if (r == nullptr || r->library == nullptr || Config(r->library) == nullptr) return MMS_RC_INTERNAL;
  MmsLibDesc* lib = r->library;
  const std::string library = lib->name;
  ScsiLibConfig* c = Config(lib);
  SetCount(r, 0);
  int rc = BeginActivity(library.c_str(), ACT_MANUAL_CHECKIN, nullptr);
  if (rc != 0) return rc;
  if (Cancelled(r)) {
    EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
    return 0;
  }
  uint16_t slot = 0;
  rc = AllocateSlot(lib, SlotUseFor(r), &slot);
  if (rc != 0) {
    outMountMsgf(rc == SCSI_RC_NO_SLOT ? 8314 : 8310, library.c_str());
    // The activity is ended before a swap, since SwapOut begins it again once the check-out is
    // done. The returns up to SwapOut's own therefore leave no activity behind.
    EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
    // Only a lack of slots can be cured by checking a volume out; other allocation failures are
    // returned even with SWAP=YES.
    if (r->swap == 0 || rc != SCSI_RC_NO_SLOT || Cancelled(r)) return rc;
    bool gaveUp = false;
    rc = SwapOut(r, &slot, &gaveUp);
    if (rc != 0 || gaveUp) return rc;
  }
  // From here on the activity is running and a slot is held. Each exit must go through this and
  // release the slot unless the volume was checked in.
  auto finish = [&](int code) {
    EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
    return code;
  };
  if (Cancelled(r)) {
    ReleaseSlot(lib, slot, USE_EMPTY);
    return finish(0);
  }

  const bool magazine = c->libInfo != nullptr && c->libInfo->magazine != 0;
  // A magazine library is treated as having no port: the default element is not present, so the
  // operator is asked to fill the slot and the magazine is loaded afterwards.
  const Element port = magazine ? Element{} : PortAt(c, 0);
  const bool fromPort = port.present;
  UserActionArgs a{r, 0, fromPort ? kRequestPort : kRequestSlot, fromPort ? port.elem : slot, 0};
  if (fromPort) {
    rc = StartEERequest(&a);
    if (rc == 0 && !Cancelled(r)) {
      // The port table is refreshed after the operator's reply, because the copy taken above dates
      // from before the cartridge was inserted.
      rc = RefreshEEInfo(lib);
      if (rc == 0 && !PortAt(c, 0).accessible) {
        outMountMsgf(8828, static_cast<int>(port.elem), library.c_str());
        rc = kCheckinIncomplete;
      }
    }
  } else {
    int cancelled = 0;
    rc = RequestUserAction(&a, &cancelled);
    if (cancelled != 0) SetCancelled(r);
    if (rc == 0 && cancelled == 0 && magazine) rc = LoadMagazine(lib);
  }
  if (rc != 0 || Cancelled(r)) {
    ReleaseSlot(lib, slot, USE_EMPTY);
    return finish(rc);
  }

  pkAcquireMutex(&r->mutex);
  // The count decides below whether the slot stays in use. The return code cannot, because a
  // check-in cancelled while waiting for another cartridge also returns 0.
  const int before = r->checkedIn;
  pkReleaseMutex(&r->mutex);
  const int result = r->checkLabel != 0 ? VerifyLabelCheckin(r, fromPort ? 1 : 0, 0, slot, a.requestNumber)
                                        : SkipLabelCheckin(r, fromPort ? 1 : 0, 0, slot);
  const int extended = fromPort ? ExtendPort(lib, port.elem) : 0;
  pkAcquireMutex(&r->mutex);
  const bool checkedIn = r->checkedIn > before;
  pkReleaseMutex(&r->mutex);
  // A slot that holds the checked-in volume keeps it.
  if (!checkedIn) ReleaseSlot(lib, slot, USE_EMPTY);
  // A check-in error outranks a failure to extend the port, which is reported only after a
  // check-in that returned 0.
  return finish(result != 0 ? result : extended);
}

// ---------------------------------------------------------------------------
// The inventory row and the operator requests
// ---------------------------------------------------------------------------

int CheckInVolume(CheckInArgs* a) {
  // Returns 1 when the row was created and 0 when not, the reverse of the return codes used around
  // it.
  LibVolElementData element{a->homeElement, 0, 0, a->mediaKind, 0};
  LibVolUseData use{};
  use.cleaningsLeft = a->cleanings;
  // An empty owner name is passed on as null, the same as no owner.
  const char* owner = a->owner != nullptr && a->owner[0] != '\0' ? a->owner : nullptr;
  const int rc = MmsCreateInvEntry(a->library, a->volume, a->status, &element, static_cast<int>(sizeof element), &use,
                                   static_cast<int>(sizeof use), owner);
  const bool slotSearch = a->search != 0 && a->bulk == 0;
  if (rc == 0) {
    // A slot search finds its cartridge in a slot that was never allocated, so the slot is marked
    // as in use here. The index is checked again under the mutex because the table may have
    // changed since it was read.
    if (slotSearch && a->config != nullptr) {
      pkAcquireMutex(&a->config->mutex);
      if (a->config->slotInfo != nullptr && a->slotIndex >= 0 && a->slotIndex < a->config->slotCount)
        a->config->slotInfo[a->slotIndex].useCode = a->status == kStatusCleaner ? USE_CLEANER : USE_ALLOCATED;
      pkReleaseMutex(&a->config->mutex);
    }
    outMountMsgf(a->search != 0 ? 8430 : 8427, a->volume, a->library);
    return 1;
  }
  // This code alone gets a message to the user, worded for the command that kind stands for; other
  // failures show up only in the trace and in the caller's result.
  if (rc == 178) {
    outMountMsgf(8432, a->kind == 3 ? "LABEL LIBVOLUME" : "CHECKIN LIBVOLUME", a->volume, a->library);
    if (slotSearch) outMountMsgf(8358, a->library);
  }
  TRACE(TR_MMSSCSI, "Volume %s not checked into library %s: %d.\n", a->volume, a->library, rc);
  return 0;
}

namespace {

// The common part of label and check-in requests, so that the operator requests need not know
// which they serve. The pointers lead into the request itself, so a view must not outlive it.
struct RequestView {
  MmsLibDesc* library;
  int devType;
  const char* volume;
  int mountWait;
  MutexHandle* mutex;
  int32_t* cancel;
};

RequestView ViewOf(const UserActionArgs* a) {
  // The kind alone decides how the untyped request is read: 3 is a label request and any other
  // value a check-in request. A wrong kind would read the fields of the wrong structure.
  if (a->kind == 3) {
    auto* r = static_cast<MmsLabelReq*>(a->request);
    // A bulk request names no single volume, so an empty string is used, which also lets the
    // caller take its length.
    return {r->library, r->devType, r->bulk != 0 ? "" : r->volume, r->mountWait, &r->mutex, &r->cancel};
  }
  auto* r = static_cast<MmsCheckinReq*>(a->request);
  return {r->library, r->devType, r->bulk != 0 ? "" : r->volume, r->mountWait, &r->mutex, &r->cancel};
}

}  // namespace

// Blocks until the operator replies or the request is cancelled. A cancel still returns 0 and is
// told only through cancelled, so callers have to test both.
int RequestUserAction(UserActionArgs* a, int* cancelled) {
  if (cancelled != nullptr) *cancelled = 0;
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || a == nullptr || a->request == nullptr) return MMS_RC_INTERNAL;
  const RequestView v = ViewOf(a);
  // The wait below uses the globals' mutex, so it must be held from the start of the request;
  // otherwise a reply could arrive unseen between the test and the wait.
  MmsLockMutex();
  OpRequest* op = nullptr;
  int rc = OpReqStart(a->type, v.devType, 0, v.volume, static_cast<int>(std::strlen(v.volume)), 1, v.mountWait,
                      a->element, nullptr, v.library, a->request, &op);
  if (rc == 0 && op != nullptr) {
    while (op->replied == 0 && op->cancelled == 0) pkWaitCondition(&op->wakeCondition, &g->mutex);
    op->complete = 1;
    op->replied = 0;
    if (op->cancelled != 0) {
      TRACE(TR_MMSSCSI, "User cancelled the request.\n");
      if (cancelled != nullptr) *cancelled = 1;
    }
    // The number is saved before OpReqStop, after which the request must no longer be used.
    a->requestNumber = op->reqNum;
    OpReqStop(op);
  } else if (rc == 0) {
    rc = MMS_RC_INTERNAL;
  }
  MmsUnlockMutex();
  return rc;
}

int StartEERequest(UserActionArgs* a) {
  if (a == nullptr || a->request == nullptr) return MMS_RC_INTERNAL;
  const RequestView v = ViewOf(a);
  // The port is extended first so that the operator can reach it, and retracted after the reply
  // even if that was a cancel, so it is not left open. Only then is the cancel flag set.
  int rc = ExtendPort(v.library, a->element);
  if (rc != 0) return rc;
  int cancelled = 0;
  rc = RequestUserAction(a, &cancelled);
  if (rc != 0) return rc;
  rc = RetractPort(v.library, a->element);
  if (rc != 0) return rc;
  if (cancelled != 0) {
    pkAcquireMutex(v.mutex);
    *v.cancel = 1;
    pkReleaseMutex(v.mutex);
  }
  return 0;
}

int ObtainMediaType(MmsDriveDesc* drive, int* mediaKind) {
  *mediaKind = MEDIA_NOT_OPTICAL;
  const int devType = drive->devType;
  // Drives of other types return 0 at once with the kind left as not optical, so callers can use
  // this for any drive.
  if (devType != DEVTYPE_OPTICAL && devType != DEVTYPE_WORM && devType != DEVTYPE_WORM12 &&
      devType != DEVTYPE_WORM14)
    return 0;
  int32_t type = 0, worm = 0;
  if (PvrTapeGetMediaType(drive, &type, &worm) != 0) return kCheckinIncomplete;
  *mediaKind = worm != 0 ? MEDIA_WORM : MEDIA_OPTICAL;
  return 0;
}

// The label buffer must hold MMS_VOLNAME_SIZE bytes. A cancelled prompt returns 0 with an empty
// label and sets the request's cancel flag, so callers must look at the label or the flag as well.
int PromptForLabel(char* label, MmsLabelReq* request, uint16_t slot) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr || label == nullptr || request == nullptr) return MMS_RC_INTERNAL;
  label[0] = '\0';
  MmsLockMutex();
  OpRequest* op = nullptr;
  int rc = OpReqStart(kRequestLabel, kAnyDevType, 0, nullptr, 0, 1, kLabelPromptMinutes, slot, nullptr,
                      request->library, request, &op);
  if (rc != 0 || op == nullptr) {
    MmsUnlockMutex();
    return rc != 0 ? rc : MMS_RC_INTERNAL;
  }
  op->labelPrompt[0] = '\0';
  for (;;) {
    while (op->replied == 0 && op->cancelled == 0) pkWaitCondition(&op->wakeCondition, &g->mutex);
    // Tested before the reply, so a cancel wins when both have arrived. The request's mutex is
    // taken while the global one is held; code that takes both must keep this order to avoid a
    // deadlock.
    if (op->cancelled != 0) {
      pkAcquireMutex(&request->mutex);
      request->cancel = 1;
      pkReleaseMutex(&request->mutex);
      break;
    }
    // Cleared before the label is examined: after a reply without a label the loop must wait for a
    // new one, and a flag left set would make it repeat message 2022 without pause.
    op->replied = 0;
    if (op->labelPrompt[0] == '\0') {
      outMsgf(2022, "REPLY");
      continue;
    }
    // A longer reply is cut to MMS_VOLNAME_SIZE - 1 characters, which leaves room for the NUL.
    const size_t n = strnlen(op->labelPrompt, MMS_VOLNAME_SIZE - 1);
    std::memcpy(label, op->labelPrompt, n);
    label[n] = '\0';
    break;
  }
  op->complete = 1;
  OpReqStop(op);
  MmsUnlockMutex();
  return 0;
}

}  // namespace mm::scsi
