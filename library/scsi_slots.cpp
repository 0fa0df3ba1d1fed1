// The pieces every SCSI library operation is built from: taking and giving
// back storage slots, recording in the library inventory that a volume went
// into or came out of a drive, choosing a scratch volume, moving a
// cartridge between two elements (the drive unloaded first where the
// changer needs it, a cartridge stuck on its way into a drive fetched
// back), turning a two-sided medium over, the entry/exit port, and the
// mount of a library used without the database.
#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/dd.h"
#include "table/tb.h"

namespace mm::scsi {

namespace {

// Carries out the steps from which SCSI library operations are put together, in three groups. Slot
// use is kept in the library's slotInfo table under its mutex. Volume records are inventory rows,
// changed by deleting a row, editing the copy held in Row and inserting it again in the same
// transaction. Changer work takes the device through TakeAuto and gives it back after the
// operation; MoveVolume adds the eject, the drive state and the recovery of a cartridge that
// failed to enter a drive. The groups do not call each other, so callers combine slot, row and
// move themselves.
constexpr const char* kInventory = "MMS.Lib.Inventory";
constexpr int kShared = 3;
constexpr int kExclusive = 6;

// A row kept apart from the table's buffer. Columns writes columns 0, 1, 2, 4 and 7 from the
// separate members, so edits to raw or texts of those are lost; column 3 is changed through raw,
// as BeginVolumeUse does.
struct Row {
  std::string library, volume;
  int status = 0;
  ColumnVector raw[MMS_INV_COLUMNS] = {};
  std::vector<unsigned char> data, data2;
  bool hasData = false, hasData2 = false;
  std::string texts[MMS_INV_COLUMNS];
};

// Takes the length from value, not from a terminating zero, so the binary columns 4 and 7 pass
// through whole.
std::string Text(const ColumnVector& c) {
  return c.type == TB_COL_STRING && c.pointer != nullptr ? std::string(static_cast<const char*>(c.pointer), c.value)
                                                         : std::string();
}

// Copies a fetched or deleted row out of the table's buffer.
void Keep(const ColumnVector* row, Row* r) {
  for (int i = 0; i < MMS_INV_COLUMNS; ++i) {
    r->raw[i] = row[i];
    if (row[i].type == TB_COL_STRING) {
      r->texts[i] = Text(row[i]);
      // The pointer leads into the caller's row buffer, which may be gone by the time of the
      // insert; Columns sets it anew from texts.
      r->raw[i].pointer = nullptr;
    }
  }
  r->library = Text(row[0]);
  r->volume = Text(row[1]);
  r->status = tbIntColumn(row[2], 0);
  r->hasData = row[4].type == TB_COL_STRING;
  r->hasData2 = row[7].type == TB_COL_STRING;
  if (r->hasData) r->data.assign(r->texts[4].begin(), r->texts[4].end());
  if (r->hasData2) r->data2.assign(r->texts[7].begin(), r->texts[7].end());
}

// The columns of `r` for an insert (texts referenced: `r` outlives them).
void Columns(Row& r, ColumnVector* row) {
  for (int i = 0; i < MMS_INV_COLUMNS; ++i) {
    row[i] = r.raw[i];
    if (row[i].type == TB_COL_STRING) row[i] = tbBytesColumn(r.texts[i].data(), r.texts[i].size());
  }
  row[0] = tbBytesColumn(r.library.data(), r.library.size());
  row[1] = tbBytesColumn(r.volume.data(), r.volume.size());
  row[2] = tbInt32Column(r.status);
  row[4] = r.hasData ? tbBytesColumn(r.data.data(), r.data.size()) : ColumnVector{};
  row[7] = r.hasData2 ? tbBytesColumn(r.data2.data(), r.data2.size()) : ColumnVector{};
}

// The key points into the two strings, so they have to live until the table call is done. Callers
// therefore keep named copies and pass no temporaries.
void Key(const std::string& library, const std::string& volume, ColumnVector* row) {
  for (int i = 0; i < MMS_INV_COLUMNS; ++i) row[i] = ColumnVector{};
  row[0] = tbBytesColumn(library.data(), library.size());
  row[1] = tbBytesColumn(volume.data(), volume.size());
}

int Mapped(int rc) {
  if (rc == TB_DB_FULL) return MMS_RC_DB_FULL;
  if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
  return MMS_RC_INTERNAL;
}

// Bytes the row does not have stay zero. The length tells callers which form the row had: 8 stored
// bytes give 8, and the medium kind was not recorded.
LibVolElementData ElementOf(const Row& r, size_t* length) {
  LibVolElementData e{};
  *length = r.data.size() < sizeof e ? r.data.size() : sizeof e;
  std::memcpy(&e, r.data.data(), *length);
  return e;
}
LibVolUseData UseOf(const Row& r) {
  LibVolUseData u{};
  std::memcpy(&u, r.data2.data(), r.data2.size() < sizeof u ? r.data2.size() : sizeof u);
  return u;
}

// A medium kind for a row of the level before the kind was recorded: what
// check-in writes and the scratch choice reads for the drive's device type.
int MediaKindFor(int devType) {
  if (devType == DEVTYPE_OPTICAL) return MEDIA_OPTICAL;
  if (devType == DEVTYPE_WORM || devType == DEVTYPE_WORM12 || devType == DEVTYPE_WORM14) return MEDIA_WORM;
  return MEDIA_NOT_OPTICAL;
}

// Deletes the row and inserts it rewritten by `change` in a transaction of
// its own. `deleteFailure` and `insertFailure` are the codes of failures of
// the two steps (0: the mapped code).
template <typename Change>
int Rewrite(const char* library, const char* volume, int deleteFailure, int commitFailure, Change change) {
  // deleteFailure covers a failed insert as well, and commitFailure stands only for a failed
  // tmEnd. A failure to open the inventory returns its own code.
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int rc = MmsStartInvAccess(kExclusive, &t, &h);
  if (rc != 0) return rc;
  Row r;
  {
    ColumnVector key[MMS_INV_COLUMNS];
    const std::string lib = library, vol = volume;
    Key(lib, vol, key);
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(h, key, buffer, sizeof buffer);
    // tbDelete hands the deleted row back in key, so the copy is taken before buffer goes out of
    // scope with this block.
    if (rc == 0) Keep(key, &r);
  }
  if (rc != 0) {
    const int code = Mapped(rc);
    outMsgf(104, __FILE__, __LINE__, code, kInventory);
    tmAbort(t);
    return deleteFailure != 0 ? deleteFailure : code;
  }
  change(&r);
  ColumnVector row[MMS_INV_COLUMNS];
  Columns(r, row);
  rc = tbInsert(h, row);
  if (rc != 0) {
    const int code = Mapped(rc);
    outMsgf(102, __FILE__, __LINE__, code, kInventory);
    // The abort undoes the delete; without it a failed insert would cost the library its record of
    // the volume.
    tmAbort(t);
    return deleteFailure != 0 ? deleteFailure : code;
  }
  return tmEnd(t) == 0 ? 0 : commitFailure;
}

}  // namespace

std::string InvText(const ColumnVector& column) { return Text(column); }

int ForEachInvRow(TableHandle* h, const char* library, const std::function<bool(const ColumnVector* row)>& visit) {
  return mm::EachInvRow(h, library, visit);
}

// Works in the caller's transaction and does not end it. If the insert fails, the caller has to
// abort, or the volume's row stays deleted.
int ReplaceInvElement(TableHandle* h, const char* library, const char* volume, uint16_t home) {
  Row r;
  ColumnVector key[MMS_INV_COLUMNS];
  const std::string lib = library, vol = volume;
  Key(lib, vol, key);
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, key, buffer, sizeof buffer);
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kInventory);
    return Mapped(rc);
  }
  Keep(key, &r);
  size_t length = 0;
  LibVolElementData e = ElementOf(r, &length);
  e.homeElement = home;
  e.inDrive = 0;
  // A row of the 8-byte form stays in that form, because writing the whole structure would record
  // a medium kind that was never determined.
  const size_t keep = length > 8 ? sizeof e : 8;
  r.hasData = true;
  r.data.assign(reinterpret_cast<const unsigned char*>(&e), reinterpret_cast<const unsigned char*>(&e) + keep);
  ColumnVector row[MMS_INV_COLUMNS];
  Columns(r, row);
  rc = tbInsert(h, row);
  if (rc != 0) {
    outMsgf(103, __FILE__, __LINE__, rc, kInventory);
    return Mapped(rc);
  }
  return 0;
}

namespace {

MmsAutoDesc* TakeAuto(MmsLibDesc* lib, int* rc) {
  MmsAutoDesc* a = nullptr;
  *rc = MmsAcquireAuto(lib, 1, OpenAutoDevice, &a);
  if (*rc != 0) *rc = MMS_RC_INTERNAL;
  return a;
}

// Opens the drive when it is not open, ejects, and closes it again when it
// was opened here: 0 or the failing code.
int EjectFromDrive(MmsDriveDesc* drive, pvrMountDesc* mp) {
  // Remembers whether the drive was opened here, so that a drive the caller holds open stays open.
  bool opened = false;
  int rc = 0;
  if (drive->fd < 0) {
    TRACE(TR_MMSSCSI, "Need to open drive before ejecting cartridge.\n");
    int descriptor = -1;
    rc = PvrOpenTapeDrive(drive, 0, 1, &descriptor);
    if (rc == 0) {
      drive->fd = descriptor;
      opened = true;
    }
  }
  if (rc == 0) {
    TRACE(TR_MMSSCSI, "Ejecting volume from drive.\n");
    rc = PvrEjectVolume(drive, mp);
    // Set only after a successful eject, because MoveVolume takes this state to mean that no eject
    // is needed.
    if (rc == 0) drive->state = MMS_DRIVE_UNLOADED;
  }
  if (opened) {
    TRACE(TR_MMSSCSI, "Need to close drive again.\n");
    PvrCloseDrive(drive);
  }
  return rc;
}

// The completion code is set just when a failing move came back with an error record; otherwise it
// is -1. If no changer can be taken, cc is not touched, which is why callers preset it to -1. A
// non-zero quiet drops the diagnostic message but not the return code.
int IssueMove(MmsLibDesc* lib, uint16_t source, uint16_t destination, int invert, int* cc, int quiet) {
  int rc = 0;
  MmsAutoDesc* a = TakeAuto(lib, &rc);
  if (a == nullptr) return rc;
  DdMoveRecord move{0, GetChangerElement(Config(lib)), source, destination, 0, invert};
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  rc = ExecuteAutoOp(a, ORVA_LBIOC_MOVE_MEDIUM, &move, static_cast<int>(sizeof move), 1, error, &present);
  *cc = rc != 0 && present ? ErrorCompletion(error) : -1;
  if (rc != 0 && quiet == 0) ShowDiagMessage(a, ORVA_LBIOC_MOVE_MEDIUM, present ? error : nullptr);
  MmsReleaseAuto(a, CloseAutoDevice);
  return rc;
}

int PortOp(MmsLibDesc* lib, uint16_t port, int option) {
  int rc = 0;
  MmsAutoDesc* a = TakeAuto(lib, &rc);
  if (a == nullptr) return rc;
  DdExtendRetractRecord r{0, option, port, GetChangerElement(Config(lib))};
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  rc = ExecuteAutoOp(a, ORVA_LBIOC_EXTEND_RETRACT_IO_PT, &r, static_cast<int>(sizeof r), 1, error, &present);
  if (rc != 0) {
    TRACE(TR_MMSSCSI, option == 0 ? "EXTEND EE Port for library %s failed.\n" : "RETRACT EE Port for library %s failed.\n",
          lib->name);
    ShowDiagMessage(a, ORVA_LBIOC_EXTEND_RETRACT_IO_PT, present ? error : nullptr);
  }
  MmsReleaseAuto(a, CloseAutoDevice);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

int AllocateSlot(MmsLibDesc* lib, int useCode, uint16_t* element) {
  int rc = ValidateSlotInfo(lib, 0, 0);
  if (rc != 0) return rc;
  ScsiLibConfig* c = Config(lib);
  // An empty slot is found and marked under one hold of the mutex, so two callers cannot both find
  // it empty.
  pkAcquireMutex(&c->mutex);
  for (int i = 0; i < c->slotCount; ++i) {
    ScsiSlotInfo& s = c->slotInfo[i];
    if (s.useCode == USE_EMPTY) {
      s.useCode = useCode;
      *element = s.elem;
      pkReleaseMutex(&c->mutex);
      return 0;
    }
    if (s.useCode != USE_UNKNOWN) continue;
    // Copied because s refers into the table, which may be rebuilt while the mutex is free. The
    // mutex is let go so that others need not wait for the changer's answer.
    const uint16_t elem = s.elem;
    pkReleaseMutex(&c->mutex);
    int full = 0;
    rc = TestSlotFull(lib, elem, &full);
    pkAcquireMutex(&c->mutex);
    // A failed test ends the search with its own code, while the break for a rebuilt table leaves
    // rc at 0 and so ends in SCSI_RC_NO_SLOT.
    if (rc != 0) break;
    // The table may have been rebuilt meanwhile: find the slot again.
    if (i >= c->slotCount || c->slotInfo[i].elem != elem) break;
    if (full != 0) {
      c->slotInfo[i].useCode = USE_FULL;
      continue;
    }
    c->slotInfo[i].useCode = useCode;
    *element = elem;
    pkReleaseMutex(&c->mutex);
    return 0;
  }
  pkReleaseMutex(&c->mutex);
  return rc != 0 ? rc : SCSI_RC_NO_SLOT;
}

// The caller chooses the new use code, so this can mark a slot with a use other than empty. An
// element not in the table changes nothing and gives a diagnostic after the mutex is released.
void ReleaseSlot(MmsLibDesc* lib, uint16_t element, int useCode) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr) return;
  pkAcquireMutex(&c->mutex);
  for (int i = 0; i < c->slotCount; ++i) {
    if (c->slotInfo[i].elem != element) continue;
    c->slotInfo[i].useCode = useCode;
    pkReleaseMutex(&c->mutex);
    return;
  }
  pkReleaseMutex(&c->mutex);
  OUT_DIAG("Could not release slot in library %s -- Illegal slot element address (%d).~", lib->name, element);
}

// ---------------------------------------------------------------------------
// Volume use
// ---------------------------------------------------------------------------

int BeginVolumeUse(MmsLibDesc* lib, const char* volume, int status, int lastUse, MmsDriveDesc* drive, int count,
                   uint16_t* home) {
  uint16_t found = SCSI_NO_HOME;
  int rc = Rewrite(lib->name, volume, SCSI_RC_MOUNT_FAILED, SCSI_RC_MOUNT_FAILED, [&](Row* r) {
    size_t length = 0;
    LibVolElementData e = ElementOf(*r, &length);
    found = e.homeElement;
    e.driveElement = drive != nullptr ? drive->element : SCSI_NO_HOME;
    e.inDrive = 1;
    // A short row gets its kind from the drive's device type and is then written in full. An
    // 8-byte row mounted in a DEVTYPE_WORM12 drive becomes a full row with MEDIA_WORM, which
    // PrepareScratchVolume then accepts for WORM.
    if (length < sizeof e) e.mediaKind = static_cast<int16_t>(MediaKindFor(drive != nullptr ? drive->devType : 0));
    r->hasData = true;
    r->data.assign(reinterpret_cast<const unsigned char*>(&e), reinterpret_cast<const unsigned char*>(&e) + sizeof e);
    LibVolUseData u = UseOf(*r);
    // PrepareScratchVolume prefers the lowest counter, so a counted use moves the volume back in
    // that choice.
    if (count != 0) u.useCounter += 1;
    r->hasData2 = true;
    r->data2.assign(reinterpret_cast<const unsigned char*>(&u), reinterpret_cast<const unsigned char*>(&u) + sizeof u);
    r->status = status;
    r->raw[3] = tbInt32Column(lastUse);
  });
  if (rc == 0 && home != nullptr) *home = found;
  return rc;
}

int EndVolumeUse(MmsLibDesc* lib, const char* volume, int count) {
  return Rewrite(lib->name, volume, 0, MMS_RC_INTERNAL, [&](Row* r) {
    size_t length = 0;
    LibVolElementData e = ElementOf(*r, &length);
    e.inDrive = 0;
    const size_t keep = length > 8 ? sizeof e : 8;
    r->hasData = true;
    r->data.assign(reinterpret_cast<const unsigned char*>(&e), reinterpret_cast<const unsigned char*>(&e) + keep);
    LibVolUseData u = UseOf(*r);
    // Stops at 0: with 1 left, the first counted use gives 0 and further ones leave it there.
    if (count != 0 && u.cleaningsLeft > 0) u.cleaningsLeft -= 1;
    r->hasData2 = true;
    r->data2.assign(reinterpret_cast<const unsigned char*>(&u), reinterpret_cast<const unsigned char*>(&u) + sizeof u);
  });
}

// A failing fetch, whatever its code, counts as the volume not being in the library; home is then
// SCSI_NO_HOME and isCleaner is untouched.
int GetVolumeHomeSlot(MmsLibDesc* lib, const char* volume, uint16_t* home, int* isCleaner) {
  *home = SCSI_NO_HOME;
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int rc = MmsStartInvAccess(kShared, &t, &h);
  if (rc != 0) return rc;
  ColumnVector key[MMS_INV_COLUMNS];
  const std::string l = lib->name, v = volume;
  Key(l, v, key);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, key, buffer, sizeof buffer);
  if (rc != 0) {
    tmAbort(t);
    return SCSI_RC_VOLUME_NOT_IN_LIB;
  }
  Row r;
  Keep(key, &r);
  size_t length = 0;
  *home = ElementOf(r, &length).homeElement;
  if (isCleaner != nullptr) *isCleaner = r.status == 2 ? 1 : 0;
  return tmEnd(t) == 0 ? 0 : MMS_RC_INTERNAL;
}

// On success the returned volume is reserved with activity 4, the reservation PreparePrivateVolume
// checks for, and is left to the caller to release. On failure the name is empty and no
// reservation is kept.
int PrepareScratchVolume(const char* library, int devType, char* volume) {
  volume[0] = '\0';
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int rc = MmsStartInvAccess(kShared, &t, &h);
  if (rc != 0) return SCSI_RC_VOLUME_UNUSABLE;
  const std::string name = library;
  if (mm::InvLibraryBounds(h, name) != 0) {
    tmAbort(t);
    return SCSI_RC_VOLUME_UNUSABLE;
  }
  const bool worm = devType == DEVTYPE_WORM || devType == DEVTYPE_WORM12 || devType == DEVTYPE_WORM14;
  std::string chosen;
  int32_t chosenCounter = 0;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[MMS_INV_COLUMNS] = {};
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
    Row r;
    Keep(row, &r);
    if (r.library != name || r.status != 0) continue;
    size_t length = 0;
    const LibVolElementData e = ElementOf(r, &length);
    // A short row is accepted for optical but refused for WORM, where the kind has to be recorded.
    // Other device types are not filtered by medium.
    if (devType == DEVTYPE_OPTICAL && !(length <= 8 || e.mediaKind == MEDIA_OPTICAL)) continue;
    if (worm && !(length > 8 && e.mediaKind == MEDIA_WORM)) continue;
    const int32_t counter = UseOf(r).useCounter;
    // A tie keeps the volume found first. With counters 5, 3, 3 and 7 the search takes the first,
    // changes to the second and passes over the other two.
    if (!chosen.empty() && counter >= chosenCounter) continue;
    // The better volume is reserved before the earlier choice is released, so a refused
    // reservation leaves the earlier one in hand.
    if (MmsReserveLibVolume(library, r.volume.c_str(), 4) != 0) continue;
    if (!chosen.empty()) MmsReleaseLibVolume(library, chosen.c_str());
    chosen = r.volume;
    chosenCounter = counter;
  }
  tmEnd(t);
  if (chosen.empty()) return SCSI_RC_VOLUME_UNUSABLE;
  std::snprintf(volume, MMS_VOLNAME_SIZE, "%s", chosen.c_str());
  return 0;
}

int PreparePrivateVolume(const char* library, const char* volume) {
  return MmsReservedVolume(volume, library, 4) == 1 ? 0 : SCSI_RC_MOUNT_FAILED;
}

// ---------------------------------------------------------------------------
// Moves
// ---------------------------------------------------------------------------

int MoveVolume(MmsLibDesc* lib, uint16_t source, uint16_t destination, int invert, int* completion, int quiet,
               MmsDriveDesc* drive, pvrMountDesc* mp) {
  int localCc = -1;
  int* cc = completion != nullptr ? completion : &localCc;
  *cc = -1;
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr || c->libInfo == nullptr) return MMS_RC_INTERNAL;
  int rc = 0;
  if (c->libInfo->posToElem != 0) {
    MmsAutoDesc* a = TakeAuto(lib, &rc);
    if (a == nullptr) return rc;
    unsigned char error[SCSI_ERROR_RECORD];
    int present = 0;
    // The source comes last, so the transport stands there when the move begins. A failed
    // positioning is ignored and the move is still tried.
    for (uint16_t element : {destination, source}) {
      DdPositionRecord position{};
      position.transport = GetChangerElement(c);
      position.destination = element;
      (void)ExecuteAutoOp(a, ORVA_LBIOC_POSITION, &position, static_cast<int>(sizeof position), 1, error, &present);
    }
    MmsReleaseAuto(a, CloseAutoDevice);
  }
  int remembered = 0;
  if (drive != nullptr && c->libInfo->robotEject == 0 && drive->state != MMS_DRIVE_UNLOADED) {
    // The eject uses the drive as the caller opened it, so a turn needs an open drive. If the
    // eject fails, no move is issued.
    if (invert != 0 && source == destination) {
      rc = PvrEjectVolume(drive, mp);
      if (rc != 0) {
        *cc = CC_DRIVE_UNLOAD;
        return rc;
      }
      drive->state = MMS_DRIVE_UNLOADED;
    } else if (source == drive->element) {
      // A failed eject does not stop the move, since the cartridge may have come out after all. If
      // the move works, the eject's code is dropped; if not, that code is returned with
      // CC_DRIVE_UNLOAD.
      remembered = EjectFromDrive(drive, mp);
    }
  }
  int moveCc = -1;
  const int moveRc = IssueMove(lib, source, destination, invert, &moveCc, quiet != 0 || remembered != 0 ? 1 : 0);
  if (moveRc == 0) {
    // A turn leaves the state as it is, so TurnOver sets it to loaded itself.
    if (drive != nullptr && source != destination) {
      if (source == drive->element) {
        drive->state = MMS_DRIVE_RESERVED;
        drive->ownerVolume[0] = '\0';
      } else if (destination == drive->element) {
        drive->state = MMS_DRIVE_LOADED;
      }
    }
    return 0;
  }
  if (remembered != 0) {
    *cc = CC_DRIVE_UNLOAD;
    return remembered;
  }
  *cc = moveCc;
  // With an empty source nothing was picked up, and a full drive holds some other cartridge, so in
  // neither case is there one to fetch back.
  if (drive != nullptr && destination == drive->element && source != destination && moveCc != CC_SOURCE_EMPTY &&
      moveCc != CC_DESTINATION_FULL) {
    TRACE(TR_MMSSCSI, "Move Cmd to drive failed...Attempting to retrieve media.\n");
    int empty = 0;
    if (TestDriveFull(lib, drive, &empty) != 0 || empty == 0) return moveRc;
    if (EjectFromDrive(drive, mp) != 0) TRACE(TR_MMSSCSI, "Media may be ejected.\n");
    TRACE(TR_MMSSCSI, "Retrying only Move Cmd.\n");
    int backCc = -1;
    // IssueMove is called directly so that no second recovery starts. Even with the cartridge back
    // at its source the first move's code is returned, because the volume did not reach the drive;
    // CC_DRIVE_UNLOAD tells the caller that it may still be there.
    if (IssueMove(lib, drive->element, source, invert, &backCc, quiet) == 0) {
      TRACE(TR_MMSSCSI, "Media retrieved.\n");
    } else {
      *cc = CC_DRIVE_UNLOAD;
    }
  }
  return moveRc;
}

int FlipVolume(MmsDriveDesc* drive, const char* volume, int side, pvrMountDesc* mp) {
  MmsLibDesc* lib = drive->library;
  if (MoveVolume(lib, drive->element, drive->element, 1, nullptr, 0, drive, mp) != 0) return 30;
  if (ScsiWaitUntilReady(drive, mp) != 0) return 30;
  char label[MMS_VOLNAME_SIZE] = "";
  int sideRead = 0;
  int rc = PvrReadLabel(drive, mp, label, &sideRead);
  // Both side numbers are reduced to zero or non-zero before they are compared. The label is
  // checked too, so a readable side of another volume does not pass.
  if (rc != 0 || std::strcmp(label, volume) != 0 || (sideRead != 0) != (side != 0)) {
    outMountMsgf(8355, volume, MmsGetDriveString(drive));
    return SCSI_RC_VOLUME_UNUSABLE;
  }
  return 0;
}

void HandleMoveErrorWithDrive(const char* volume, const char*, MmsDriveDesc* drive, uint16_t source,
                              uint16_t destination, int) {
  outMountMsgf(8942, volume != nullptr ? volume : "NOT KNOWN", static_cast<int>(source), static_cast<int>(destination));
  MmsLockMutex();
  // Unknown rather than unloaded, so a later MoveVolume out of this drive does not skip the eject.
  if (drive != nullptr) drive->state = MMS_DRIVE_UNKNOWN;
  MmsUnlockMutex();
}

void HandleMoveError(const char* volume, uint16_t source, uint16_t destination) {
  outMountMsgf(8942, volume != nullptr ? volume : "NOT KNOWN", static_cast<int>(source), static_cast<int>(destination));
}

int ExtendPort(MmsLibDesc* lib, uint16_t port) { return PortOp(lib, port, 0); }
int RetractPort(MmsLibDesc* lib, uint16_t port) { return PortOp(lib, port, 1); }

int LoadMagazine(MmsLibDesc* lib) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr || c->portCount <= 0 || c->ports == nullptr) return MMS_RC_INTERNAL;
  int cc = -1;
  // The transport itself is the destination, so the magazine goes from the first port onto the
  // changer.
  int rc = IssueMove(lib, c->ports[0].elem, GetChangerElement(c), 0, &cc, 0);
  if (rc != 0) TRACE(TR_MMSSCSI, "LOAD MAGAZINE for library %s failed.\n", lib->name);
  return rc;
}

}  // namespace mm::scsi
