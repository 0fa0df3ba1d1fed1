// The workers of a SCSI library audit: the audit extension that they share
// (one entry per storage slot, in slot-table order) and the worker thread,
// one per usable drive, that takes the slots still to be checked one at a
// time, reads the label of each cartridge in its borrowed drive and puts the
// cartridge back into its slot.
#include <cstring>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"

namespace mm::scsi {

namespace {

constexpr int kAnyDevType = 998;
constexpr int kLabelMissing = 51;
constexpr int kLabelBlank = 77;

bool AuditCancelled(MmsAuditReq* request) {
  pkAcquireMutex(&request->mutex);
  const bool cancelled = request->cancel != 0;
  pkReleaseMutex(&request->mutex);
  return cancelled;
}

// The next entry to check, marked as taken: its index, or -1 when none is
// left or a worker recorded an error. While none is left to check but
// another worker still holds one, the worker waits until it is settled: a
// worker whose drive fails hands its entry back, and only a worker still
// running can read it then.
int TakeEntry(AuditExt* ext, AuditEntry* copy) {
  pkAcquireMutex(&ext->mutex);
  int index = -1;
  while (ext->firstError == 0) {
    for (int i = ext->nextSlot > 0 ? ext->nextSlot : 0; i < ext->slotCount; ++i) {
      if (ext->entries[i].state != AUDIT_TO_CHECK) continue;
      ext->entries[i].state = AUDIT_TAKEN;
      ext->nextSlot = i + 1;
      index = i;
      break;
    }
    if (index >= 0) break;
    ext->nextSlot = ext->slotCount;
    bool held = false;
    for (int i = 0; i < ext->slotCount && !held; ++i) held = ext->entries[i].state == AUDIT_TAKEN;
    if (!held) break;
    ext->waiting += 1;
    pkWaitCondition(&ext->settled, &ext->mutex);
    ext->waiting -= 1;
  }
  if (index >= 0) {
    copy->elem = ext->entries[index].elem;
    copy->useCode = ext->entries[index].useCode;
  }
  pkReleaseMutex(&ext->mutex);
  return index;
}

// The entry's outcome. `handBack` returns it to the entries still to be
// checked, for another worker.
void SettleEntry(AuditExt* ext, int index, int useCode, const char* label, bool handBack) {
  pkAcquireMutex(&ext->mutex);
  AuditEntry& e = ext->entries[index];
  e.useCode = useCode;
  if (handBack) {
    e.state = AUDIT_TO_CHECK;
    if (ext->nextSlot > index) ext->nextSlot = index;
  } else {
    e.state = AUDIT_DONE;
    std::snprintf(e.volume, sizeof e.volume, "%s", label != nullptr ? label : "");
  }
  if (ext->waiting > 0) pkBroadcastCondition(&ext->settled);
  pkReleaseMutex(&ext->mutex);
}

// A slot whose cartridge was lost track of is Unknown in the slot table at
// once: a failed audit does not write its entries back.
void SlotUnknown(MmsLibDesc* lib, int index) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr) return;
  pkAcquireMutex(&c->mutex);
  if (c->slotInfo != nullptr && index >= 0 && index < c->slotCount) c->slotInfo[index].useCode = USE_UNKNOWN;
  pkReleaseMutex(&c->mutex);
}

// Audits the cartridge of one entry in the drive: 0, or the code that ends
// this worker (`finished` set when it hands the entry back after a drive
// failure).
int AuditOneSlot(MmsAuditReq* request, MmsDriveDesc* drive, AuditExt* ext, int index, const AuditEntry& entry,
                 bool* finished) {
  MmsLibDesc* lib = request->library;
  const int element = static_cast<int>(entry.elem);
  int cc = -1;
  if (MoveVolume(lib, entry.elem, drive->element, 0, &cc, 1, drive, nullptr) != 0) {
    if (cc == CC_SOURCE_EMPTY) {
      SettleEntry(ext, index, USE_EMPTY, nullptr, false);
      return 0;
    }
    if (MoveVolume(lib, entry.elem, drive->element, 0, &cc, 0, drive, nullptr) != 0) {
      HandleMoveErrorWithDrive(nullptr, lib->name, drive, entry.elem, drive->element, cc);
      SettleEntry(ext, index, USE_UNKNOWN, nullptr, false);
      SlotUnknown(lib, index);
      return SCSI_RC_DEVICE_ERROR;
    }
  }

  int result = 0;
  int useCode = entry.useCode;
  bool handBack = false;
  char label[MMS_VOLNAME_SIZE] = "";
  bool labelGood = false;
  int side = 0;
  const int opened = OpenDriveWithWait(drive, 0, nullptr);
  if (opened != 0) {
    outMountMsgf(8912, element, lib->name, MmsGetDriveString(drive));
    useCode = USE_FULL;
    result = opened;
  } else {
    char raw[MMS_VOLNAME_SIZE + 1];
    std::memset(raw, 0, sizeof raw);
    const int read = PvrReadLabel(drive, nullptr, raw, &side);
    switch (read) {
      case 0:
        if (BoundedLabel(raw, sizeof raw, label, sizeof label)) {
          labelGood = label[0] != '\0';
        } else {
          // A label that is no volume name names nothing of the inventory.
          outMountMsgf(8912, element, lib->name, MmsGetDriveString(drive));
          label[0] = '\0';
        }
        useCode = USE_FULL;
        break;
      case kLabelMissing:
        TRACE(TR_MMSSCSI, "No label on the cartridge from element %d of library %s.\n", element, lib->name);
        useCode = USE_FULL;
        break;
      case kLabelBlank:
        outMountMsgf(8941, element, lib->name, MmsGetDriveString(drive));
        useCode = USE_FULL;
        break;
      case SCSI_RC_DRIVE_FAILED:
        // The drive failed: the cartridge goes home and another worker
        // reads it.
        outMountMsgf(8912, element, lib->name, MmsGetDriveString(drive));
        handBack = true;
        *finished = true;
        break;
      default:
        outMountMsgf(8912, element, lib->name, MmsGetDriveString(drive));
        useCode = USE_FULL;
        result = read;
        break;
    }
  }

  cc = -1;
  const int moved = MoveVolume(lib, drive->element, entry.elem, side != 0 ? 1 : 0, &cc, 0, drive, nullptr);
  PvrCloseDrive(drive);
  if (moved != 0) {
    // Where the cartridge is now, nobody knows: the slot is Unknown and the
    // audit ends.
    HandleMoveErrorWithDrive(labelGood ? label : nullptr, lib->name, drive, drive->element, entry.elem, cc);
    SettleEntry(ext, index, USE_UNKNOWN, nullptr, false);
    SlotUnknown(lib, index);
    *finished = true;
    return SCSI_RC_DEVICE_ERROR;
  }
  SettleEntry(ext, index, useCode, labelGood ? label : nullptr, handBack);
  return result;
}

}  // namespace

bool BoundedLabel(const char* raw, size_t rawSize, char* label, size_t size) {
  if (label == nullptr || size == 0) return false;
  label[0] = '\0';
  if (raw == nullptr || rawSize == 0) return false;
  const void* end = std::memchr(raw, '\0', rawSize);
  if (end == nullptr) return false;
  const size_t length = static_cast<size_t>(static_cast<const char*>(end) - raw);
  if (length >= size || length >= static_cast<size_t>(MMS_VOLNAME_SIZE)) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  std::memcpy(label, raw, length);
  label[length] = '\0';
  return true;
}

int CreateAuditExt(MmsAuditReq* request) {
  ScsiLibConfig* c = Config(request->library);
  int slots = 0;
  if (c != nullptr) {
    pkAcquireMutex(&c->mutex);
    slots = c->slotCount > 0 ? c->slotCount : 0;
    pkReleaseMutex(&c->mutex);
  }
  auto* ext = static_cast<AuditExt*>(PK_ALLOC(sizeof(AuditExt)));
  const size_t bytes = sizeof(AuditEntry) * static_cast<size_t>(slots > 0 ? slots : 1);
  auto* entries = static_cast<AuditEntry*>(PK_ALLOC(bytes));
  if (ext == nullptr || entries == nullptr) {
    if (ext != nullptr) PK_FREE(ext);
    if (entries != nullptr) PK_FREE(entries);
    return MMS_RC_NO_MEMORY;
  }
  std::memset(ext, 0, sizeof *ext);
  std::memset(entries, 0, bytes);
  pkCreateMutex(&ext->mutex);
  pkCreateCondition(&ext->condition);
  pkCreateCondition(&ext->settled);
  ext->slotCount = slots;
  ext->entries = entries;
  request->kept = ext;
  return 0;
}

void DestroyAuditExt(MmsAuditReq* request) {
  AuditExt* ext = AuditExtOf(request);
  if (ext == nullptr) return;
  pkDestroyCondition(&ext->settled);
  pkDestroyCondition(&ext->condition);
  pkDestroyMutex(&ext->mutex);
  PK_FREE(ext->entries);
  PK_FREE(ext);
  request->kept = nullptr;
}

int AuditWorkerThread(void* argument) {
  auto* request = static_cast<MmsAuditReq*>(argument);
  AuditExt* ext = AuditExtOf(request);
  MmsLibDesc* lib = request->library;
  const bool barcodes = request->checkLabel == 0;
  int result = 0;
  MmsDriveDesc* drive = nullptr;
  if (MmsBorrowDrive(lib, 0, kAnyDevType, 0, 0, &drive) == 0 && drive != nullptr) {
    bool finished = false;
    while (result == 0 && !finished && !AuditCancelled(request)) {
      AuditEntry entry{};
      const int index = TakeEntry(ext, &entry);
      if (index < 0) break;
      if (barcodes) outMountMsgf(8788, static_cast<int>(entry.elem), lib->name);
      TRACE(TR_MMSSCSI, "Audit of library %s: element %d in drive %s.\n", lib->name, static_cast<int>(entry.elem),
            drive->name);
      result = AuditOneSlot(request, drive, ext, index, entry, &finished);
    }
    MmsReturnDrive(drive);
  }
  pkAcquireMutex(&ext->mutex);
  if (result != 0 && ext->firstError == 0) ext->firstError = result;
  ext->running -= 1;
  if (ext->running == 0) pkSignalCondition(&ext->condition);
  pkReleaseMutex(&ext->mutex);
  return 0;
}

}  // namespace mm::scsi
