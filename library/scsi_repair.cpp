// Two service repairs of a SCSI library: the second-side label of
// two-sided WORM volumes (SHOW FIXWORMLABELS) and the recording format of
// optical volumes as their disks report it.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/odsk.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "library/scsi_int.h"
#include "table/tb.h"
#include "sequential/as_admin.h"

using namespace mm::scsi;

namespace {

// Runs two repairs over the cartridges of a SCSI library: one writes missing second-side labels on
// WORM media, the other finds the format of optical disks. Both read the inventory in a
// transaction opened by OpenLibrary and end it before a cartridge moves. A Session then borrows
// one drive, and the volumes pass through it in turn: reserve, move in, open, work, SendHome,
// release. An error kept across the loop stops the run, while a volume that merely cannot be
// reserved is passed over.
constexpr const char* kInventory = "MMS.Lib.Inventory";
constexpr int kAnyDevType = 998;
constexpr int kLabelActivity = 3;

// Writes a line of the repair to the output and the trace.
void Say(OutputStream* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Say(OutputStream* out, const char* format, ...) {
  char line[MMS_VOLNAME_SIZE * 2 + 200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The texts end with the message end "~": a line end on the output.
  const size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '~') line[n - 1] = '\n';
  TRACE(TR_MMSSCSI, "%s", line);
  if (out != nullptr) outPrintf(out, "%s", line);
}

// The library in a transaction with the universe locked: 0 with the open
// inventory, or non-zero after the line saying why (transaction ended).
int OpenLibrary(OutputStream* out, const char* library, tmTxnDesc** t, TableHandle** h) {
  *t = nullptr;
  // A failed tmBegin leaves nothing to end, while each later failure aborts here. The caller owns
  // t and h only after a return of 0 and must then end t itself.
  if (tmBegin(t) != 0) {
    Say(out, "Unable to start transaction.~");
    return 1;
  }
  if (MmsLockUniverse(*t, 6) != 0) {
    Say(out, "Unable to lock MMS universe.~");
    tmAbort(*t);
    return 1;
  }
  int exists = 0, libType = -1;
  if (MmsTestLib(*t, library, &exists, &libType) != 0) {
    Say(out, "Unable to determine if library exists.~");
    tmAbort(*t);
    return 1;
  }
  if (exists == 0) {
    Say(out, "Library %s does not exist.~", library);
    tmAbort(*t);
    return 1;
  }
  if (libType != MMS_LIBTYPE_SCSI) {
    Say(out, "Library %s is not a supported library type.~", library);
    tmAbort(*t);
    return 1;
  }
  if (tbOpen(*t, kInventory, h) != 0) {
    Say(out, "Unable to open inventory table.~");
    tmAbort(*t);
    return 1;
  }
  return 0;
}

struct Listed {
  std::string volume;
  uint16_t home;
};

// The activity, a reference to the library and a borrowed drive: 0, or
// non-zero after the line saying why (everything given back).
struct Session {
  std::string library;
  MmsLibDesc* lib = nullptr;
  MmsDriveDesc* drive = nullptr;
  // A failing step gives back what the earlier ones took, so nothing is left to return after
  // false. After true the caller calls End once, since End finishes the activity each time it
  // runs.
  bool Begin(OutputStream* out, const char* name) {
    library = name;
    if (BeginActivity(name, ACT_AUTO_CHECKIN, nullptr) != 0) return false;
    int32_t libType = -1;
    if (FindLibType(name, &libType, &lib) != 0 || lib == nullptr) {
      Say(out, "Unable to find library descriptor.~");
      lib = nullptr;
      EndActivity(name, ACT_AUTO_CHECKIN);
      return false;
    }
    if (MmsBorrowDrive(lib, 0, kAnyDevType, 0, 0, &drive) != 0 || drive == nullptr) {
      Say(out, "Unable to borrow a drive in library %s.~", name);
      // Cleared so that End returns no drive but still releases the library and the activity.
      drive = nullptr;
      End();
      return false;
    }
    return true;
  }
  void End() {
    if (drive != nullptr) MmsReturnDrive(drive);
    drive = nullptr;
    if (lib != nullptr) MmsReleaseLibRef(lib);
    lib = nullptr;
    EndActivity(library.c_str(), ACT_AUTO_CHECKIN);
  }
};

// The cartridge from the drive to its home: 0, or 153 after the lines of a
// failed move (the drive off line for 317, else in state 0).
int SendHome(OutputStream* out, MmsLibDesc* lib, MmsDriveDesc* drive, const Listed& v) {
  PvrCloseDrive(drive);
  int cc = -1;
  if (MoveVolume(lib, drive->element, v.home, 0, &cc, 0, drive, nullptr) == 0) return 0;
  Say(out, "Could not move volume %s from slot %d to slot %d.~", v.volume.c_str(), static_cast<int>(drive->element),
      static_cast<int>(v.home));
  MmsLockMutex();
  // MoveVolume reports this code when the eject had failed and the move failed after it, so the
  // cartridge is probably still in the drive.
  if (cc == CC_DRIVE_UNLOAD) {
    Say(out, "Volume may still be in the drive %s.~", drive->name);
    outMountMsgf(8792, MmsGetDriveString(drive));
    drive->online = 0;
    LocalDate(&drive->offlineDate);
  } else {
    // Not MMS_DRIVE_UNLOADED, because MoveVolume skips the eject for a drive in that state and the
    // cartridge may still be loaded.
    drive->state = MMS_DRIVE_UNKNOWN;
  }
  MmsUnlockMutex();
  return SCSI_RC_DEVICE_ERROR;
}

// Clears the drive's diagnostic switches for the read, since a side without a label is an expected
// finding here, and restores them whatever the read returns. The result is 0 only with a non-empty
// label: a successful read of an empty one gives 1, a failing read its own code.
int ReadQuiet(MmsDriveDesc* drive, char* label) {
  int32_t saved[3];
  std::memcpy(saved, drive->diagSwitches, sizeof saved);
  std::memset(drive->diagSwitches, 0, sizeof drive->diagSwitches);
  label[0] = '\0';
  int side = 0;
  int rc = PvrReadLabel(drive, nullptr, label, &side);
  std::memcpy(drive->diagSwitches, saved, sizeof saved);
  return rc == 0 && label[0] != '\0' ? 0 : (rc != 0 ? rc : 1);
}

// Turns the cartridge over in the drive and opens it again: 0, 153 or 4.
// The drive stays open for the move, which unloads it first.
int TurnOver(OutputStream* out, MmsLibDesc* lib, MmsDriveDesc* drive, const Listed& v) {
  // With the drive as both source and destination, MoveVolume ejects without opening the drive
  // itself, so the drive has to be open here and is closed only afterwards.
  const int moved = MoveVolume(lib, drive->element, drive->element, 1, nullptr, 0, drive, nullptr);
  PvrCloseDrive(drive);
  if (moved != 0) {
    Say(out, "Could not flip volume  %s.~", v.volume.c_str());
    return SCSI_RC_DEVICE_ERROR;
  }
  // MoveVolume sets the state to unloaded after its eject and does not change it back for a turn.
  // Without this line SendHome would move the cartridge without ejecting it.
  drive->state = MMS_DRIVE_LOADED;  // put back into the drive, turned over
  return OpenDriveWithWait(drive, 1, nullptr) == 0 ? 0 : SCSI_RC_MOUNT_FAILED;
}

// One listed volume, already in the drive and the drive open: 0, or the
// code that ends the run.
int FixOne(OutputStream* out, MmsLibDesc* lib, MmsDriveDesc* drive, const Listed& v, int* side) {
  char label[MMS_VOLNAME_SIZE];
  *side = 0;
  // A first side without a label may just mean that the cartridge lies the other way up, so it is
  // turned once. When neither side gives a label, nothing confirms which volume this is, and it is
  // skipped with 0.
  if (ReadQuiet(drive, label) != 0) {
    int rc = TurnOver(out, lib, drive, v);
    if (rc != 0) return rc;
    *side = 1;
    if (ReadQuiet(drive, label) != 0) {
      Say(out, "Cannot read signature of volume %s -- skipping volume.~", v.volume.c_str());
      return 0;
    }
  }
  // The label has to name the expected volume before anything is written; otherwise a wrong
  // cartridge in the slot would get this volume's name on its other side.
  if (v.volume != label) {
    Say(out, "Signature %s does not match expected volume name %s -- skipping volume.~", label, v.volume.c_str());
    return 0;
  }
  int rc = TurnOver(out, lib, drive, v);
  if (rc != 0) return rc;
  // With the label found on side 0, the cartridge now shows side 1. If it had to be turned once
  // before, side was 1, and this second turn makes side 0 the one to label.
  const int other = *side == 0 ? 1 : 0;
  *side = other;
  // A label is written just where none could be read; a side carrying another name is reported and
  // left alone. A failed write still returns 0, so the run goes on with the next volume.
  if (ReadQuiet(drive, label) != 0) {
    if (PvrWriteLabel(drive, v.volume.c_str(), other) == 0)
      Say(out, "Labeled side %d of volume %s.~", other, v.volume.c_str());
    else
      Say(out, "Could not label side %d of volume %s.~", other, v.volume.c_str());
  } else if (v.volume == label) {
    Say(out, "Signature %s matches expected volume name %s on both sides -- skipping volume.~", label,
        v.volume.c_str());
  } else {
    Say(out, "Signature %s does not match expected volume name %s -- skipping volume.~", label, v.volume.c_str());
  }
  return 0;
}

}  // namespace

void ScsiFixWormLabel(OutputStream* out, const char* library) {
  if (library == nullptr || library[0] == '\0') {
    Say(out, "Library name is required.~");
    return;
  }
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  if (OpenLibrary(out, library, &t, &h) != 0) return;
  std::vector<Listed> list;
  (void)ForEachInvRow(h, library, [&](const ColumnVector* row) {
    const std::string volume = InvText(row[1]);
    LibVolElementData e{};
    // A column that is not a string counts as length 0 and is skipped before its pointer is used.
    const size_t length = row[4].type == TB_COL_STRING ? row[4].value : 0;
    if (length <= 11) {
      Say(out, "Skipping volume %s -- wrong inv desc~", volume.c_str());
      return true;
    }
    std::memcpy(&e, row[4].pointer, sizeof e);
    if (e.mediaKind == MEDIA_NOT_OPTICAL) {
      Say(out, "Skipping volume %s -- tape cartridge~", volume.c_str());
      return true;
    }
    list.push_back(Listed{volume, e.homeElement});
    return true;
  });
  // The scan only read, so the abort loses nothing, and the transaction is not held during the
  // slow cartridge moves.
  tmAbort(t);
  if (list.empty()) {
    Say(out, "No volumes to check.~");
    return;
  }
  Session session;
  if (!session.Begin(out, library)) return;
  MmsLibDesc* lib = session.lib;
  MmsDriveDesc* drive = session.drive;
  int error = 0;
  for (const Listed& v : list) {
    if (error != 0) break;
    if (MmsReserveLibVolume(library, v.volume.c_str(), kLabelActivity) != 0) {
      Say(out, "Could not reserve volume %s from slot %d of library %s.  Continuing with next volume.~",
          v.volume.c_str(), static_cast<int>(v.home), library);
      continue;
    }
    if (MoveVolume(lib, v.home, drive->element, 0, nullptr, 0, drive, nullptr) != 0) {
      Say(out, "Could not move volume %s from slot %d to slot %d.~", v.volume.c_str(), static_cast<int>(v.home),
          static_cast<int>(drive->element));
      MmsReleaseLibVolume(library, v.volume.c_str());
      error = SCSI_RC_DEVICE_ERROR;
      break;
    }
    int rc = OpenDriveWithWait(drive, 1, nullptr);
    // A write-protected cartridge is no reason to stop: error becomes non-zero only if the way
    // home fails. Other open failures end the run even when the cartridge gets home.
    if (rc == SCSI_RC_WRITE_PROTECTED) {
      OUT_DIAG("Volume %s is write-protected -- skipping volume.~", v.volume.c_str());
      error = SendHome(out, lib, drive, v);
    } else if (rc != 0) {
      error = SendHome(out, lib, drive, v);
      if (error == 0) error = SCSI_RC_MOUNT_FAILED;
    } else {
      int side = 0;
      error = FixOne(out, lib, drive, v, &side);
      // The cartridge goes home even after a failed FixOne, and the first error is the one kept.
      int home = SendHome(out, lib, drive, v);
      if (error == 0) error = home;
    }
    MmsReleaseLibVolume(library, v.volume.c_str());
  }
  session.End();
}

void ScsiFixOpticalInfo(OutputStream* out, const char* deviceClass, ScsiOpticalFixEntry* list, int count) {
  if (list == nullptr || count <= 0) {
    Say(out, "No list of volumes passed in...Done.~");
    return;
  }
  int32_t classId = 0, devType = 0, twoSided = 0;
  char library[32] = "", prefix[16] = "", server[80] = "";
  if (pvrGetDevClassAttribs(deviceClass, &classId, &devType, library, prefix, server, &twoSided) != 0) {
    Say(out, "Unable to obtain attributes for device class %s.~", deviceClass != nullptr ? deviceClass : "");
    return;
  }
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  if (OpenLibrary(out, library, &t, &h) != 0) return;
  const std::string name = library;
  for (int i = 0; i < count; ++i) {
    ScsiOpticalFixEntry& entry = list[i];
    const std::string volume = entry.volume;
    ColumnVector key[MMS_INV_COLUMNS] = {};
    key[0] = tbBytesColumn(name.data(), name.size());
    key[1] = tbBytesColumn(volume.data(), volume.size());
    char buffer[TB_ROW_BUFFER_SIZE];
    // tbFetch puts the row it found into key, so column 4 is read from there, while buffer still
    // exists.
    if (tbFetch(h, key, buffer, sizeof buffer) != 0) continue;
    // Stays 1 even if the run stops before this volume is mounted, so the caller can see a volume
    // as found but not changed.
    entry.found = 1;
    if (key[4].type == TB_COL_STRING && key[4].value > 11) {
      LibVolElementData e{};
      std::memcpy(&e, key[4].pointer, sizeof e);
      entry.home = e.homeElement;
    } else {
      Say(out, "Skipping volume %s -- wrong inv desc~", volume.c_str());
      entry.found = 0;
    }
  }
  tmAbort(t);
  Session session;
  if (!session.Begin(out, library)) return;
  MmsLibDesc* lib = session.lib;
  MmsDriveDesc* drive = session.drive;
  int error = 0;
  for (int i = 0; i < count && error == 0; ++i) {
    ScsiOpticalFixEntry& entry = list[i];
    if (entry.found == 0) continue;
    const Listed v{entry.volume, entry.home};
    if (MmsReserveLibVolume(library, entry.volume, kLabelActivity) != 0) {
      Say(out, "Could not reserve volume %s from slot %d of library %s.  Continuing with next volume.~",
          entry.volume, static_cast<int>(entry.home), library);
      continue;
    }
    if (MoveVolume(lib, entry.home, drive->element, 0, nullptr, 0, drive, nullptr) != 0) {
      Say(out, "Could not move volume %s from slot %d to slot %d.~", entry.volume, static_cast<int>(entry.home),
          static_cast<int>(drive->element));
      MmsReleaseLibVolume(library, entry.volume);
      error = SCSI_RC_DEVICE_ERROR;
      break;
    }
    if (OpenDriveWithWait(drive, 0, nullptr) != 0) {
      error = SendHome(out, lib, drive, v);
      if (error == 0) error = SCSI_RC_MOUNT_FAILED;
    } else {
      ODskInfo info{};
      if (ODskGetInfo(drive, &info) == 0) {
        uint32_t format = 0;
        uint64_t capacity = 0;
        ODskDefaultCapacity(devType, &info, &format, &capacity);
        // A format still 0 after the call leaves the entry alone. A recorded 0 with a reported 5
        // gives format 5 and changed 1; a reported 5 against a recorded 5 changes nothing.
        if (format != 0 && format != entry.format) {
          entry.format = format;
          entry.changed = 1;
        }
      }
      error = SendHome(out, lib, drive, v);
    }
    MmsReleaseLibVolume(library, entry.volume);
  }
  session.End();
}
