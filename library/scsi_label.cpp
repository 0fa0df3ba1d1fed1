// LABEL LIBVOLUME in a SCSI library: the search of the storage slots
// (SEARCH=YES), the cartridges put into the entry/exit ports (SEARCH=BULK)
// and the single cartridge the operator inserts (SEARCH=NO). Each cartridge
// is labelled in a borrowed drive by ReadWriteLabel, which never writes over
// a label without OVERWRITE=YES nor over a volume that is still defined.
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/na.h"

namespace mm::scsi {

namespace {

// Also the result of a run that reached its end but left a cartridge unlabelled, of a refused
// reply at the prompt, and of a run that found no drive to borrow.
constexpr int kLabelFailed = 194;
constexpr int kCheckinFailed = 175;
// Passed when the first drive is borrowed; the SEARCH=YES loop passes the held drive's own devType
// instead when it changes drives.
constexpr int kAnyType = 1000;
constexpr int kKindLabel = 3;
constexpr int kInsertIntoSlot = 2;
constexpr int kInsertIntoPort = 6;
constexpr int kInsertIntoBulk = 12;
constexpr const char* kCommand = "LABEL LIBVOLUME";

// Polled between steps, under the same mutex SetCancelled writes under. A cancel undoes nothing by
// itself: the worker that sees it must still put back a loaded cartridge, release what it holds
// and end its activity.
bool Cancelled(MmsLabelReq* r) {
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  pkReleaseMutex(&r->mutex);
  return cancelled;
}
// Needed where the operator request reports the cancel through its own output value: storing it in
// the request lets the later Cancelled tests see it.
void SetCancelled(MmsLabelReq* r) {
  pkAcquireMutex(&r->mutex);
  r->cancel = 1;
  pkReleaseMutex(&r->mutex);
}
// ReadWriteLabel raises labelled and CountCheckedIn raises handled, so both must start from zero
// for the counts to belong to this run.
void ResetCounts(MmsLabelReq* r) {
  pkAcquireMutex(&r->mutex);
  r->labelled = 0;
  r->handled = 0;
  pkReleaseMutex(&r->mutex);
}
// Reached only from CheckIn once the volume was accepted, so a volume that was labelled but not
// checked in raises labelled and not handled.
void CountCheckedIn(MmsLabelReq* r) {
  pkAcquireMutex(&r->mutex);
  r->handled += 1;
  pkReleaseMutex(&r->mutex);
}

// A copy of one port's record, taken under the configuration mutex so that the workers can move
// cartridges without holding it. The defaults describe an empty, inaccessible port, which the
// SEARCH=BULK loop passes over.
struct PortView {
  int32_t useCode = USE_EMPTY;
  uint16_t elem = SCSI_NO_HOME;
  bool accessible = false;
  std::string barcode;  // empty when none was read
};
// A library without a port array counts as having no ports, whatever portCount holds.
int PortCount(MmsLibDesc* lib) {
  ScsiLibConfig* c = Config(lib);
  pkAcquireMutex(&c->mutex);
  const int n = c->ports != nullptr ? c->portCount : 0;
  pkReleaseMutex(&c->mutex);
  return n;
}
// An index out of range gives the default view, not an error. With clearBarcode the shared record
// is changed too, before the copy is made, so this view and later ones carry no barcode until one
// is recorded again.
PortView Port(MmsLibDesc* lib, int index, bool clearBarcode) {
  ScsiLibConfig* c = Config(lib);
  PortView v;
  pkAcquireMutex(&c->mutex);
  if (c->ports != nullptr && index >= 0 && index < c->portCount) {
    ScsiPortInfo& p = c->ports[index];
    if (clearBarcode) {
      p.barcodeState = 0;
      p.barcode[0] = '\0';
    }
    v.useCode = p.useCode;
    v.elem = p.elem;
    v.accessible = p.accessible != 0;
    // strnlen keeps the copy inside the field when a barcode fills it without a terminating null.
    if (p.barcodeState != 0) v.barcode.assign(p.barcode, strnlen(p.barcode, sizeof p.barcode));
  }
  pkReleaseMutex(&c->mutex);
  return v;
}

// The cartridge is in the drive: the drive's record names it and its home.
void Loaded(MmsDriveDesc* drive, const char* volume, uint16_t home) {
  // A null volume is stored as an empty name: SEARCH=BULK loads the cartridge before its label is
  // known. The home stored here is where ScsiDismountVolume would send the cartridge.
  if (ScsiDriveState* s = DriveState(drive)) {
    std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "%s", volume != nullptr ? volume : "");
    s->loadedHome = home;
  }
}

// Moves the cartridge out of the drive: 0, or 153 after the report.
int FromDrive(MmsLibDesc* lib, MmsDriveDesc* drive, const char* volume, uint16_t destination, int flip) {
  int cc = -1;
  // The flip is the value ReadWriteLabel handed back: 1 after it turned a two-sided cartridge
  // over, so that the cartridge is turned again on its way out.
  if (MoveVolume(lib, drive->element, destination, flip, &cc, 0, drive, nullptr) != 0) {
    HandleMoveErrorWithDrive(volume, lib->name, drive, drive->element, destination, cc);
    return SCSI_RC_DEVICE_ERROR;
  }
  // Cleared only after the move succeeded; after a failure the record goes on naming the cartridge
  // and its home.
  ClearDriveState(drive);
  return 0;
}

// Moves a cartridge into the drive, once quietly and once more reporting:
// 0, 314 (the source is empty; only with `emptyAllowed`), or 153 after the
// report.
int IntoDrive(MmsLibDesc* lib, MmsDriveDesc* drive, const char* volume, uint16_t source, bool emptyAllowed) {
  int cc = -1;
  if (MoveVolume(lib, source, drive->element, 0, &cc, emptyAllowed ? 1 : 0, drive, nullptr) == 0) return 0;
  if (emptyAllowed && cc == CC_SOURCE_EMPTY) return CC_SOURCE_EMPTY;
  // Only the emptyAllowed case gets a second try, because its first one was quiet. Without
  // emptyAllowed the first try already ran in reporting mode, and its failure goes straight to the
  // report and 153.
  if (emptyAllowed && MoveVolume(lib, source, drive->element, 0, &cc, 0, drive, nullptr) == 0) return 0;
  HandleMoveErrorWithDrive(volume, lib->name, drive, source, drive->element, cc);
  return SCSI_RC_DEVICE_ERROR;
}

// Checks the labelled volume in at `slot`: 0, or 194 when it was not.
int CheckIn(MmsLabelReq* r, const char* volume, uint16_t slot, int mediaKind, int search, int slotIndex) {
  // The cartridge must already lie in `slot` when this is called, so the callers move it out of
  // the drive first.
  CheckInArgs a{};
  a.kind = kKindLabel;
  a.volume = volume;
  a.homeElement = slot;
  a.mediaKind = static_cast<int16_t>(mediaKind);
  a.library = r->library->name;
  a.owner = "";
  a.cleanings = 0;
  a.status = r->checkinStatus;
  // SEARCH=YES passes search 1 with the index of the slot in the inventory; the other two searches
  // pass 0 and -1, as they know the slot by its element only.
  a.search = search;
  a.bulk = r->bulk;
  a.slotIndex = slotIndex;
  a.config = Config(r->library);
  // CheckInVolume reports failure with 0, the reverse of the other calls here, so its result is
  // turned round into 0 for success and 194 for failure.
  if (CheckInVolume(&a) == 0) return kLabelFailed;
  CountCheckedIn(r);
  return 0;
}

// The first 64 characters of a text read from outside, each character
// that cannot be printed as "?".
void Printable(const char* raw, size_t rawSize, char* out, size_t size) {
  size_t n = 0;
  // The test n + 4 < size keeps room for three dots and the null: with a size of 10 the loop stops
  // at n = 6, the dots take 6 to 8 and the null 9. A blank (0x20) is shown as "?" too.
  for (; n < 64 && n < rawSize && n + 4 < size && raw[n] != '\0'; ++n) {
    const auto c = static_cast<unsigned char>(raw[n]);
    out[n] = c > 0x20 && c < 0x7F ? raw[n] : '?';
  }
  out[n] = '\0';
  // The dots appear only when text was cut off; a text that ended at its null within the limit
  // gets none.
  if (n < rawSize && raw[n] != '\0') std::snprintf(out + n, size - n, "...");
}

// The operator's label for the cartridge at `element`: 0 with a volume
// name, 194 for a reply that is none, or the prompt's failure.
int PromptedLabel(MmsLabelReq* r, uint16_t element, char* label) {
  char reply[MMS_VOLNAME_SIZE + 1];
  std::memset(reply, 0, sizeof reply);
  int rc = PromptForLabel(reply, r, element);
  if (rc != 0) return rc;
  // A cancel returns 0 with the label left empty, so a caller must test Cancelled before it uses
  // the label, as both callers do.
  if (Cancelled(r)) return 0;
  if (!BoundedLabel(reply, sizeof reply, label, MMS_VOLNAME_SIZE) || label[0] == '\0') {
    char shown[80];
    Printable(reply, sizeof reply, shown, sizeof shown);
    outMountMsgf(8822, shown);
    return kLabelFailed;
  }
  return 0;
}

// Labels from barcodes in a library that reads none: message 8819.
bool ReadsNoBarcodes(MmsLibDesc* lib) {
  // The flag is copied and the mutex released before the message goes out. True means the run must
  // end, since no slot or port could supply a label.
  ScsiLibConfig* c = Config(lib);
  pkAcquireMutex(&c->mutex);
  const bool none = c->barcodePresent == 0;
  pkReleaseMutex(&c->mutex);
  if (none) outMountMsgf(8819, lib->name);
  return none;
}

// A drive held that was set off line ends the search.
bool SetOffline(MmsDriveDesc* drive) {
  // Asked only when no other drive could be borrowed. The online flag belongs to the
  // media-management mutex, not to the request's or the configuration's.
  MmsLockMutex();
  const bool offline = drive->online == 0;
  MmsUnlockMutex();
  return offline;
}

}  // namespace

// Expects the cartridge in the drive and leaves it there, with the drive closed. A return of 0
// does not mean a label was written: a refused cartridge gives 0 with *written 0, so callers look
// at both. *flip tells them whether the cartridge now lies turned over, which the move out needs.
int ReadWriteLabel(MmsDriveDesc* drive, MmsLabelReq* r, const char* newLabel, int* flip, int* written,
                   int* mediaKind) {
  *flip = 0;
  *written = 0;
  MmsLibDesc* lib = r->library;
  int rc = OpenDriveWithWait(drive, 1, nullptr);
  if (rc != 0) return rc;

  // An unlabelled medium is expected: the drive's diagnostics are off for
  // the read.
  int32_t saved[3];
  std::memcpy(saved, drive->diagSwitches, sizeof saved);
  std::memset(drive->diagSwitches, 0, sizeof drive->diagSwitches);
  char raw[MMS_VOLNAME_SIZE + 1];
  std::memset(raw, 0, sizeof raw);
  int side = 0;
  const int readRc = PvrReadLabel(drive, nullptr, raw, &side);
  // Restored straight after the read, whatever it returned, so that the writes below run with the
  // drive's own diagnostics.
  std::memcpy(drive->diagSwitches, saved, sizeof saved);

  if (readRc == 0 && raw[0] != '\0') {
    char found[MMS_VOLNAME_SIZE];
    const bool isName = BoundedLabel(raw, sizeof raw, found, sizeof found);
    // A label that is no volume name is shown by what can be printed of it
    // and names nothing that could still be defined.
    if (!isName) Printable(raw, sizeof raw, found, sizeof found);
    // Without overwrite any label stops the work, even one that is no volume name, and the
    // database is not asked at all.
    if (r->overwrite == 0) {
      outMountMsgf(8807, newLabel, MmsGetDriveString(drive), lib->name, found);
      PvrCloseDrive(drive);
      return 0;
    }
    if (isName) {
      int yes = 0;
      // A lookup that fails counts as a refusal: if it cannot be told whether the volume is
      // defined, the label stays as it is.
      if (MmsStgVolumeExists(found, &yes) != 0) {
        OUT_DIAG("Could not determine if volume %s in library %s is defined to a storage pool.~", found, lib->name);
        PvrCloseDrive(drive);
        return 0;
      }
      // The volume history is asked only when no storage pool has the volume; a yes from either
      // one blocks the overwrite.
      if (yes == 0 && MmsVolumeHistoryExists(found, &yes) != 0) {
        OUT_DIAG("Could not determine if volume %s in library %s is defined in volume history file.~", found,
                 lib->name);
        PvrCloseDrive(drive);
        return 0;
      }
      if (yes != 0) {
        outMountMsgf(8808, newLabel, MmsGetDriveString(drive), lib->name, found);
        PvrCloseDrive(drive);
        return 0;
      }
    }
  }

  // Done before the write, so that a cartridge whose media type cannot be found out keeps its old
  // content and is not labelled.
  if (ObtainMediaType(drive, mediaKind) != 0) {
    PvrCloseDrive(drive);
    return kCheckinFailed;
  }
  rc = PvrWriteLabel(drive, newLabel, 0);
  // A two-sided cartridge gets the same label on both sides. The move has the drive as source and
  // destination with flip 1, which turns the cartridge over in place.
  if (rc == 0 && PvrIsTwoSidedOptical(drive) != 0) {
    int cc = -1;
    rc = MoveVolume(lib, drive->element, drive->element, 1, &cc, 0, drive, nullptr);
    if (rc == 0) {
      *flip = 1;
      drive->state = MMS_DRIVE_LOADED;
      // The drive has to become ready again after the turn before the second side can be written.
      rc = ScsiWaitUntilReady(drive, nullptr);
    }
    if (rc == 0) rc = PvrWriteLabel(drive, newLabel, 1);
  }
  // A failure on the second side counts for the whole cartridge: *written stays 0, while *flip
  // keeps telling that it was turned.
  if (rc != 0) {
    PvrCloseDrive(drive);
    outMountMsgf(8806, newLabel, lib->name);
    return rc;
  }
  outMountMsgf(8810, newLabel, lib->name);
  PvrCloseDrive(drive);
  pkAcquireMutex(&r->mutex);
  r->labelled += 1;
  pkReleaseMutex(&r->mutex);
  *written = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// SEARCH=YES
// ---------------------------------------------------------------------------

int AutoLabelVolume(MmsLabelReq* r) {
  // One drive is held from cartridge to cartridge, and each cartridge goes from its slot into the
  // drive and back to the same slot, so the library's layout does not change.
  MmsLibDesc* lib = r->library;
  const std::string library = lib->name;
  int rc = BeginActivity(library.c_str(), ACT_AUTO_CHECKIN, nullptr);
  if (rc != 0) return rc;
  ResetCounts(r);
  ScsiLibConfig* c = Config(lib);
  // A nonzero result stops the search. `incomplete` only notes that some cartridge was not
  // labelled; the search goes on and the final 0 becomes 194.
  int result = 0;
  bool incomplete = false;
  if (!Cancelled(r)) result = ValidateSlotInfo(lib, 1, r->barcode != 0 ? 1 : 0);
  if (result == 0 && r->barcode != 0 && ReadsNoBarcodes(lib)) result = kLabelFailed;
  MmsDriveDesc* drive = nullptr;
  if (result == 0 && (MmsBorrowDrive(lib, 0, kAnyType, 0, 0, &drive) != 0 || drive == nullptr)) {
    outMountMsgf(8447, library.c_str());
    drive = nullptr;
    result = kLabelFailed;
  }
  pkAcquireMutex(&c->mutex);
  const int slots = c->slotCount;
  pkReleaseMutex(&c->mutex);
  for (int i = 0; result == 0 && drive != nullptr && i < slots && !Cancelled(r); ++i) {
    // The slot's data is copied under the mutex, because the prompts and moves below run without
    // it.
    pkAcquireMutex(&c->mutex);
    const int useCode = c->slotInfo[i].useCode;
    const uint16_t element = c->slotInfo[i].elem;
    std::string barcode;
    if (c->slotInfo[i].barcodeState != 0)
      barcode.assign(c->slotInfo[i].barcode, strnlen(c->slotInfo[i].barcode, sizeof c->slotInfo[i].barcode));
    pkReleaseMutex(&c->mutex);
    if (useCode != USE_FULL && useCode != USE_UNKNOWN) continue;
    if (useCode == USE_UNKNOWN) {
      int full = 0;
      // An unknown slot is settled by asking the library, and the answer is stored for later
      // searches. A failed test ends the search.
      rc = TestSlotFull(lib, element, &full);
      if (rc != 0) {
        OUT_DIAG("In Library %s, TestSlotFull failed on Port %d.~", library.c_str(), static_cast<int>(element));
        result = rc;
        break;
      }
      pkAcquireMutex(&c->mutex);
      c->slotInfo[i].useCode = full != 0 ? USE_FULL : USE_EMPTY;
      // What was recorded for the slot before the test is not trusted for the cartridge found now.
      // The barcode is dropped here and in the local copy, so with labels from barcodes this slot
      // gets message 8813 and is passed over; with a prompt it is labelled.
      if (full != 0) {
        c->slotInfo[i].barcodeState = 0;
        c->slotInfo[i].barcode[0] = '\0';
      }
      pkReleaseMutex(&c->mutex);
      if (full == 0) continue;
      barcode.clear();
    }

    char label[MMS_VOLNAME_SIZE] = "";
    if (r->barcode == 0) {
      rc = PromptedLabel(r, element, label);
      if (rc != 0) {
        result = rc;
        break;
      }
      if (Cancelled(r)) break;
    } else if (barcode.empty()) {
      outMountMsgf(8813, static_cast<int>(element), library.c_str());
      continue;
    } else {
      std::snprintf(label, sizeof label, "%s", barcode.c_str());
      // The volume range limits labels taken from barcodes; a label the operator typed is not
      // compared with it.
      if (MmsIsValidVolumeRange(label, r->range) == 0) continue;
    }
    if (Cancelled(r)) break;
    // These tests come before the move, so a volume that is passed over costs no mount. The
    // reservation is last: a volume skipped by an earlier test has nothing to release, while each
    // way out after it releases the name.
    if (MmsSkipVolume(label, library.c_str(), kKindLabel) != 0) continue;
    if (r->checkinGiven != 0 && MmsLibVolumeExists(label, library.c_str(), kCommand) != 0) continue;
    if (MmsReservedVolume(label, library.c_str(), kKindLabel) != 1) continue;

    rc = IntoDrive(lib, drive, label, element, false);
    if (rc != 0) {
      MmsReleaseLibVolume(library.c_str(), label);
      result = rc;
      break;
    }
    Loaded(drive, label, element);
    int flip = 0, written = 0, mediaKind = MEDIA_NOT_OPTICAL;
    const int labelRc = ReadWriteLabel(drive, r, label, &flip, &written, &mediaKind);
    // A refused or failed label does not end the search: the cartridge goes back and the next slot
    // is tried with the same drive.
    if (labelRc != 0 || written == 0) incomplete = true;
    rc = FromDrive(lib, drive, label, element, flip);
    // With the cartridge possibly still in the drive, no other one can be loaded, so the search
    // ends.
    if (rc != 0) {
      MmsReleaseLibVolume(library.c_str(), label);
      result = rc;
      break;
    }
    if (written != 0 && r->checkinGiven != 0) result = CheckIn(r, label, element, mediaKind, 1, i);
    MmsReleaseLibVolume(library.c_str(), label);

    // The next cartridge goes to another drive of the same type, so that
    // the drives share the wear.
    if (labelRc == 0 && result == 0) {
      MmsDriveDesc* next = nullptr;
      // The next drive is borrowed before the held one is returned, so the search is never without
      // a drive.
      if (MmsBorrowDrive(lib, 0, drive->devType, 0, 0, &next) == 0 && next != nullptr) {
        const bool direct = drive->pathSrcType != NA_SOURCE_DATAMOVER;
        const bool nextThroughMover = next->pathSrcType == NA_SOURCE_DATAMOVER;
        // A drive reached directly is not given up for one reached through a data mover; the new
        // one is returned and the old one kept.
        if (direct && nextThroughMover) {
          MmsReturnDrive(next);
        } else {
          MmsReturnDrive(drive);
          drive = next;
        }
      } else if (SetOffline(drive)) {
        // No other drive could be borrowed. The held one serves the next cartridge too, unless it
        // was set off line meanwhile.
        result = kLabelFailed;
      }
    }
  }
  if (drive != nullptr) MmsReturnDrive(drive);
  EndActivity(library.c_str(), ACT_AUTO_CHECKIN);
  return result != 0 ? result : incomplete ? kLabelFailed : 0;
}

// ---------------------------------------------------------------------------
// SEARCH=BULK
// ---------------------------------------------------------------------------

int SingleEEVolumeLabel(MmsLabelReq* r, int portIndex, uint16_t slot, MmsDriveDesc* drive, int* written) {
  // Starts with the cartridge in the drive and its new label in r->volume. `slot` must be an
  // allocated slot when check-in was asked for; otherwise it is not used, and the cartridge goes
  // back to its port.
  MmsLibDesc* lib = r->library;
  const PortView port = Port(lib, portIndex, false);
  int flip = 0, mediaKind = MEDIA_NOT_OPTICAL;
  const int labelRc = ReadWriteLabel(drive, r, r->volume, &flip, written, &mediaKind);
  if (labelRc == 0 && *written != 0 && r->checkinGiven != 0) {
    int rc = FromDrive(lib, drive, r->volume, slot, flip);
    if (rc != 0) return rc;
    if (CheckIn(r, r->volume, slot, mediaKind, 0, -1) == 0) return 0;
    int cc = -1;
    // The check-in was refused after the cartridge had reached the slot, so it is carried from
    // there to its port without a drive. The 194 then lets the caller release the slot as empty.
    if (MoveVolume(lib, slot, port.elem, 0, &cc, 0, nullptr, nullptr) != 0) {
      HandleMoveError(r->volume, slot, port.elem);
      return SCSI_RC_DEVICE_ERROR;
    }
    outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
    return kLabelFailed;
  }
  // Here the label was refused, the labelling failed or no check-in was asked for. labelRc is
  // passed on, so a refusal reaches the caller as 0 with *written 0.
  int rc = FromDrive(lib, drive, r->volume, port.elem, flip);
  if (rc != 0) return rc;
  outMountMsgf(8841, static_cast<int>(port.elem), lib->name);
  return labelRc;
}

int EELabelVolume(MmsLabelReq* r) {
  MmsLibDesc* lib = r->library;
  const std::string library = lib->name;
  ResetCounts(r);
  const int ports = PortCount(lib);
  // Tested before the activity begins, so this way out has nothing to end.
  if (ports <= 0) {
    outMountMsgf(8826, library.c_str());
    return kLabelFailed;
  }
  int rc = BeginActivity(library.c_str(), ACT_MANUAL_CHECKIN, nullptr);
  if (rc != 0) return rc;
  ScsiLibConfig* c = Config(lib);
  const uint16_t first = Port(lib, 0, false).elem;
  int result = 0;
  bool incomplete = false;
  bool anyFound = false;
  if (!Cancelled(r)) {
    // The operator is asked once for the whole run; later rounds for a stackable magazine do not
    // ask again.
    UserActionArgs ask{};
    ask.request = r;
    ask.kind = kKindLabel;
    ask.type = kInsertIntoBulk;
    ask.element = first;
    result = StartEERequest(&ask);
  }
  bool again = true;
  while (result == 0 && again && !Cancelled(r)) {
    again = false;
    bool productive = false;
    result = ValidateEEInfo(lib, r->barcode != 0 ? 1 : 0);
    if (result != 0) break;
    if (r->barcode != 0 && ReadsNoBarcodes(lib)) {
      result = kLabelFailed;
      break;
    }
    for (int i = 0; i < ports && result == 0 && !Cancelled(r); ++i) {
      PortView port = Port(lib, i, false);
      if (port.useCode != USE_FULL && port.useCode != USE_UNKNOWN) continue;
      if (!port.accessible) {
        outMountMsgf(8828, static_cast<int>(port.elem), library.c_str());
        result = kLabelFailed;
        break;
      }
      // A barcode recorded for a port in unknown state is dropped. The port passes the barcode
      // test below, which looks at full ports only, and loading it shows whether a cartridge is
      // there; if so, it goes back with message 8813 when barcodes are the labels.
      if (port.useCode == USE_UNKNOWN) port = Port(lib, i, true);
      if (r->barcode != 0) {
        if (port.useCode == USE_FULL && port.barcode.empty()) {
          outMountMsgf(8813, static_cast<int>(port.elem), library.c_str());
          continue;
        }
        if (!port.barcode.empty() && MmsSkipVolume(port.barcode.c_str(), library.c_str(), kKindLabel) != 0) continue;
      }
      MmsDriveDesc* drive = nullptr;
      if (MmsBorrowDrive(lib, 0, kAnyType, 0, 0, &drive) != 0 || drive == nullptr) {
        outMountMsgf(8447, library.c_str());
        result = kLabelFailed;
        break;
      }
      // No volume name can be given yet. An empty port is no failure here: 314 returns the drive
      // and the loop takes the next port.
      rc = IntoDrive(lib, drive, nullptr, port.elem, true);
      if (rc == CC_SOURCE_EMPTY) {
        MmsReturnDrive(drive);
        continue;
      }
      if (rc != 0) {
        outMountMsgf(8841, static_cast<int>(port.elem), library.c_str());
        MmsReturnDrive(drive);
        result = rc;
        break;
      }
      anyFound = true;
      Loaded(drive, nullptr, port.elem);

      char label[MMS_VOLNAME_SIZE] = "";
      // Set by whichever test rejects the cartridge. It is already in the drive, so each rejection
      // has to pass through the common return to the port below.
      bool back = false;
      if (r->barcode != 0) {
        if (port.barcode.empty()) {
          outMountMsgf(8813, static_cast<int>(port.elem), library.c_str());
          back = true;
        } else {
          std::snprintf(label, sizeof label, "%s", port.barcode.c_str());
        }
      } else {
        rc = PromptedLabel(r, port.elem, label);
        if (rc != 0) result = rc;
        if (rc != 0 || Cancelled(r)) back = true;
      }
      uint16_t slot = SCSI_NO_HOME;
      bool reserved = false;
      if (!back && (MmsSkipVolume(label, library.c_str(), kKindLabel) != 0 ||
                    (r->checkinGiven != 0 && MmsLibVolumeExists(label, library.c_str(), kCommand) != 0)))
        back = true;
      if (!back && r->checkinGiven != 0) {
        rc = AllocateSlot(lib, USE_ALLOCATED, &slot);
        if (rc != 0) {
          outMountMsgf(rc == SCSI_RC_NO_SLOT ? 8314 : 8310, library.c_str());
          result = rc;
          // The slot is reset so that the return path does not release a slot that was never
          // allocated.
          slot = SCSI_NO_HOME;
          back = true;
        }
      }
      if (!back) {
        if (MmsReservedVolume(label, library.c_str(), kKindLabel) == 1) {
          reserved = true;
        } else {
          TRACE(TR_MMSSCSI, "Volume %s in library %s could not be reserved for labelling.\n", label,
                library.c_str());
          back = true;
        }
      }
      if (back) {
        if (slot != SCSI_NO_HOME) ReleaseSlot(lib, slot, USE_EMPTY);
        if (FromDrive(lib, drive, label[0] != '\0' ? label : nullptr, port.elem, 0) == 0)
          outMountMsgf(8841, static_cast<int>(port.elem), library.c_str());
        else
          result = SCSI_RC_DEVICE_ERROR;
      } else {
        std::snprintf(r->volume, sizeof r->volume, "%s", label);
        int written = 0;
        rc = SingleEEVolumeLabel(r, i, slot, drive, &written);
        if (rc != 0 || written == 0) {
          incomplete = true;
          // After 153 the slot is not released, since the cartridge may be lying in it; any other
          // failure has brought the cartridge back to its port.
          if (slot != SCSI_NO_HOME && rc != SCSI_RC_DEVICE_ERROR) ReleaseSlot(lib, slot, USE_EMPTY);
          if (rc == SCSI_RC_DEVICE_ERROR) result = rc;
        } else {
          productive = true;
        }
      }
      MmsReturnDrive(drive);
      if (reserved) MmsReleaseLibVolume(library.c_str(), label);
    }
    if (result == 0 && !Cancelled(r) && !anyFound) outMountMsgf(9756, library.c_str());
    // Another round needs a stackable magazine and at least one cartridge labelled in this round.
    // For example, a round that labels two cartridges is followed by another, and one that finds
    // its ports empty ends the run.
    again = result == 0 && productive && c->libInfo != nullptr && c->libInfo->stackableMagazine != 0;
  }
  // Done after failures and cancels too, so that the operator can reach the returned cartridges.
  // Its own failure shows only when nothing failed before.
  rc = ExtendPort(lib, first);
  if (result == 0 && rc != 0) result = rc;
  EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
  return result != 0 ? result : incomplete ? kLabelFailed : 0;
}

// ---------------------------------------------------------------------------
// SEARCH=NO
// ---------------------------------------------------------------------------

int SingleVolumeLabel(MmsLabelReq* r, int fromPort, int portIndex, uint16_t slot) {
  // Takes the cartridge from the port or, without one, from `slot`. `slot` must be allocated when
  // there is no port or when check-in was asked for.
  MmsLibDesc* lib = r->library;
  const std::string library = lib->name;
  MmsDriveDesc* drive = nullptr;
  if (MmsBorrowDrive(lib, 0, kAnyType, 0, 0, &drive) != 0 || drive == nullptr) {
    outMountMsgf(8447, library.c_str());
    return kLabelFailed;
  }
  const uint16_t port = fromPort != 0 ? Port(lib, portIndex, false).elem : SCSI_NO_HOME;
  const uint16_t source = fromPort != 0 ? port : slot;
  int rc = IntoDrive(lib, drive, r->volume, source, false);
  if (rc != 0) {
    if (fromPort != 0) outMountMsgf(8841, static_cast<int>(port), library.c_str());
    MmsReturnDrive(drive);
    return rc;
  }
  Loaded(drive, r->volume, source);
  int flip = 0, written = 0, mediaKind = MEDIA_NOT_OPTICAL;
  const int labelRc = ReadWriteLabel(drive, r, r->volume, &flip, &written, &mediaKind);
  int result = labelRc;
  if (labelRc == 0 && written != 0 && r->checkinGiven != 0) {
    rc = FromDrive(lib, drive, r->volume, slot, flip);
    if (rc == 0 && CheckIn(r, r->volume, slot, mediaKind, 0, -1) != 0) {
      rc = kLabelFailed;
      // A cartridge that came through the port goes back there after a refused check-in; one that
      // was put straight into the slot stays in it.
      if (fromPort != 0) {
        int cc = -1;
        if (MoveVolume(lib, slot, port, 0, &cc, 0, nullptr, nullptr) != 0) {
          HandleMoveError(r->volume, slot, port);
          rc = SCSI_RC_DEVICE_ERROR;
        } else {
          outMountMsgf(8841, static_cast<int>(port), library.c_str());
        }
      }
    }
    result = rc;
  } else {
    rc = FromDrive(lib, drive, r->volume, source, flip);
    if (rc != 0) {
      result = rc;
    } else if (fromPort != 0) {
      outMountMsgf(8841, static_cast<int>(port), library.c_str());
    } else {
      // Without a port the cartridge is back in its slot, and the message tells the operator which
      // slot to take it from.
      outMountMsgf(8814, r->volume, static_cast<int>(slot), library.c_str());
    }
  }
  MmsReturnDrive(drive);
  return result;
}

int ManualLabelVolume(MmsLabelReq* r) {
  MmsLibDesc* lib = r->library;
  const std::string library = lib->name;
  ResetCounts(r);
  if (Cancelled(r)) return 0;
  int rc = BeginActivity(library.c_str(), ACT_MANUAL_CHECKIN, nullptr);
  if (rc != 0) return rc;
  ScsiLibConfig* c = Config(lib);
  // A library with a magazine is handled like one without ports: the cartridge goes into a slot,
  // and LoadMagazine follows the operator's reply.
  const bool magazine = c->libInfo != nullptr && c->libInfo->magazine != 0;
  const bool throughPort = !magazine && PortCount(lib) > 0;
  const uint16_t port = throughPort ? Port(lib, 0, false).elem : SCSI_NO_HOME;

  uint16_t slot = SCSI_NO_HOME;
  // Through a port and without check-in no slot is needed, because the cartridge returns to the
  // port; `slot` then stays SCSI_NO_HOME.
  if (!throughPort || r->checkinGiven != 0) {
    rc = AllocateSlot(lib, USE_ALLOCATED, &slot);
    if (rc != 0) {
      outMountMsgf(rc == SCSI_RC_NO_SLOT ? 8314 : 8310, library.c_str());
      EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
      return rc;
    }
  }
  // For the ways out before a cartridge is handled: the slot can be released as empty. A cancel
  // passes through here with code 0.
  auto giveUp = [&](int code) {
    if (slot != SCSI_NO_HOME) ReleaseSlot(lib, slot, USE_EMPTY);
    EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
    return code;
  };

  UserActionArgs ask{};
  ask.request = r;
  ask.kind = kKindLabel;
  if (!throughPort) {
    ask.type = kInsertIntoSlot;
    ask.element = slot;
    int cancelled = 0;
    rc = RequestUserAction(&ask, &cancelled);
    if (cancelled != 0) SetCancelled(r);
    if (rc == 0 && !Cancelled(r) && magazine) rc = LoadMagazine(lib);
  } else {
    ask.type = kInsertIntoPort;
    ask.element = port;
    rc = StartEERequest(&ask);
    // The port's record is refreshed after the operator acted and before the access test, which
    // reads that record and would otherwise judge the port's earlier state.
    if (rc == 0 && !Cancelled(r)) rc = RefreshEEInfo(lib);
    if (rc == 0 && !Cancelled(r) && !Port(lib, 0, false).accessible) {
      outMountMsgf(8828, static_cast<int>(port), library.c_str());
      rc = kLabelFailed;
    }
  }
  if (rc != 0 || Cancelled(r)) return giveUp(rc);

  int result = SingleVolumeLabel(r, throughPort ? 1 : 0, 0, slot);
  if (throughPort) {
    rc = ExtendPort(lib, port);
    if (result == 0 && rc != 0) result = rc;
  }
  // A slot that holds no checked-in volume is released; a cartridge that
  // came in without a port is still in it (out of the inventory) until the
  // operator takes it out.
  if (slot != SCSI_NO_HOME && !(r->checkinGiven != 0 && result == 0))
    ReleaseSlot(lib, slot, throughPort ? USE_EMPTY : USE_FULL);
  EndActivity(library.c_str(), ACT_MANUAL_CHECKIN);
  return result;
}

}  // namespace mm::scsi
