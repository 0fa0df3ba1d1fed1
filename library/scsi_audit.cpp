// The SCSI library audit (the changer's slots against the library
// inventory), the emptying of a drive into a known state (SETLIBDEVICE),
// the wait until a drive answers, and the clearing of a drive's volume
// information by the drive poll.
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
#include "san/na.h"
#include "table/tb.h"

using namespace mm::scsi;

namespace {

// Key columns of this table are the library name and the volume name, in that order; the deletion
// in Reconcile builds its key the same way.
constexpr const char* kInventory = "MMS.Lib.Inventory";
constexpr int kBatch = 10;
constexpr int kReadyLimitSeconds = 360;
constexpr int kWormLimitSeconds = 1500;
constexpr int kWorm12LimitSeconds = 9000;

// ScsiSetLibDevice may reserve a drive in one of these states and rewrite its state afterwards. A
// drive already reserved, loaded or unloaded keeps its state unless the emptying succeeds.
bool Idle(int state) { return state == MMS_DRIVE_UNKNOWN || state == MMS_DRIVE_EMPTY || state == MMS_DRIVE_UNAVAILABLE; }

struct InvRow {
  // The name is copied out of the row, so the list can still be used once the scan has moved on
  // and while other transactions change the table.
  std::string volume;
  int status = 0;
  LibVolElementData element{};
};

// The library's rows from the open table: 0, or 132 after message 105.
int ScanRows(TableHandle* h, const std::string& library, std::vector<InvRow>* rows, bool firstOnly) {
  return ForEachInvRow(h, library.c_str(), [&](const ColumnVector* row) {
    InvRow r;
    r.volume = InvText(row[1]);
    r.status = tbIntColumn(row[2], 0);
    // At most the size of the structure is copied. A shorter column leaves the remaining bytes
    // zero, and a column that is no string leaves the whole element zero.
    if (row[4].type == TB_COL_STRING && row[4].pointer != nullptr)
      std::memcpy(&r.element, row[4].pointer, row[4].value < sizeof r.element ? row[4].value : sizeof r.element);
    rows->push_back(std::move(r));
    return !firstOnly;
  });
}

// Whether the inventory holds any row of the library; true when that
// cannot be told.
bool AnyInventoryRow(const std::string& library) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return true;
  // Starts as true, so a failure to lock, open or scan lets the audit go on; only a completed scan
  // that found no row yields false.
  bool any = true;
  TableHandle* h = nullptr;
  if (MmsLockUniverse(t, 3) == 0 && tbOpen(t, kInventory, &h) == 0) {
    std::vector<InvRow> rows;
    if (ScanRows(h, library, &rows, true) == 0) any = !rows.empty();
  }
  tmAbort(t);
  return any;
}

// The change transaction of the reconciliation, committed every ten
// changes.
struct ChangeTxn {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  int changes = 0;
  // After a failure no transaction is left open, so a later Abort has nothing to do and does no
  // harm.
  int Begin() {
    changes = 0;
    if (tmBegin(&t) != 0) {
      TRACE(TR_MMSSCSI, "Could not begin new transaction.\n");
      t = nullptr;
      return SCSI_RC_AUDIT_INCOMPLETE;
    }
    int rc = tbOpen(t, kInventory, &h);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kInventory);
      Abort();
      return SCSI_RC_AUDIT_INCOMPLETE;
    }
    return 0;
  }
  void Abort() {
    if (t != nullptr) tmAbort(t);
    t = nullptr;
  }
  int Commit() {
    // The handle is cleared before the commit, so that the Abort which Reconcile runs after a
    // failed commit does not touch a transaction already ended.
    tmTxnDesc* ending = t;
    t = nullptr;
    if (tmEnd(ending) != 0) {
      TRACE(TR_MMSSCSI, "Could not commit changes.\n");
      return SCSI_RC_AUDIT_INCOMPLETE;
    }
    return 0;
  }
  // One more change: the batch ends when it holds ten.
  int Counted() {
    // The ninth change only raises the count to 9; the tenth commits, and Begin opens a new
    // transaction and table handle with the count back at 0. Callers must therefore read the
    // handle anew for each change.
    if (++changes < kBatch) return 0;
    int rc = Commit();
    return rc != 0 ? rc : Begin();
  }
};

// Matches the inventory rows with the audit entries and rewrites or
// deletes the rows: 0 or 183.
int Reconcile(MmsLibDesc* lib, AuditExt* ext) {
  tmTxnDesc* scan = nullptr;
  TableHandle* table = nullptr;
  if (MmsStartInvAccess(6, &scan, &table) != 0) return SCSI_RC_AUDIT_INCOMPLETE;
  std::vector<InvRow> rows;
  const std::string library = lib->name;
  // All rows are read before the first change, so the loop below works on the copy and not on a
  // table that is being rewritten under it.
  if (ScanRows(table, library, &rows, false) != 0) {
    tmAbort(scan);
    return SCSI_RC_AUDIT_INCOMPLETE;
  }
  ChangeTxn change;
  // If this fails, the loop does not run and the common ending below still closes the scan.
  int rc = change.Begin();
  for (size_t i = 0; rc == 0 && i < rows.size(); ++i) {
    const InvRow& r = rows[i];
    const bool cleaner = r.status == 2;
    AuditEntry* match = nullptr;
    // Match by volume name first. Entries without a name are passed over, and a matched entry is
    // not offered again, so one slot accounts for at most one row.
    for (int k = 0; k < ext->slotCount && match == nullptr; ++k) {
      AuditEntry& e = ext->entries[k];
      if (e.state != AUDIT_MATCHED && e.volume[0] != '\0' && r.volume == e.volume) match = &e;
    }
    // A cleaner cartridge may have no name in its entry, so it is also recognised by a cleaner
    // slot at the row's home element.
    if (match == nullptr && cleaner) {
      for (int k = 0; k < ext->slotCount && match == nullptr; ++k) {
        AuditEntry& e = ext->entries[k];
        if (e.state != AUDIT_MATCHED && e.useCode == USE_CLEANER && e.elem == r.element.homeElement) match = &e;
      }
    }
    if (match != nullptr) {
      match->state = AUDIT_MATCHED;
      // ScsiAudit later copies this use code into the slot table, so a slot with a matching row
      // ends as allocated or as a cleaner.
      match->useCode = cleaner ? USE_CLEANER : USE_ALLOCATED;
      // The row is already right: nothing is written and nothing is counted towards the batch.
      if (r.element.homeElement == match->elem && r.element.inDrive == 0) continue;
      if (ReplaceInvElement(change.h, library.c_str(), r.volume.c_str(), match->elem) != 0) {
        rc = SCSI_RC_AUDIT_INCOMPLETE;
        break;
      }
    } else {
      // No slot accounts for this volume, so its row goes. This is only sound when every slot has
      // been examined, which is why ScsiAudit does not come here after a worker error.
      outMountMsgf(8455, r.volume.c_str(), library.c_str());
      ColumnVector key[MMS_INV_COLUMNS] = {};
      key[0] = tbBytesColumn(library.data(), library.size());
      key[1] = tbBytesColumn(r.volume.data(), r.volume.size());
      char buffer[TB_ROW_BUFFER_SIZE];
      int drc = tbDelete(change.h, key, buffer, sizeof buffer);
      if (drc != 0) {
        // The code only makes the message more exact; the audit ends with 183 whatever the cause.
        int code = MMS_RC_INTERNAL;
        if (drc == TB_DB_FULL) code = MMS_RC_DB_FULL;
        else if (drc == TB_LOG_FULL) code = MMS_RC_LOG_FULL;
        outMsgf(104, __FILE__, __LINE__, code, kInventory);
        rc = SCSI_RC_AUDIT_INCOMPLETE;
        break;
      }
    }
    rc = change.Counted();
  }
  tmAbort(scan);
  if (rc != 0) {
    // Only the changes since the last commit are undone; earlier batches of ten stay in the
    // inventory.
    change.Abort();
    return rc;
  }
  // With 23 changes, two batches are already committed and the last 3 are committed here. With 20,
  // the transaction just opened is still empty and is dropped.
  if (change.changes > 0) return change.Commit();
  change.Abort();
  return 0;
}

// Starts one worker per checked drive and waits until all ended: 0, 177
// when none started, a worker's code, or 183 when slots were left.
int RunWorkers(MmsAuditReq* request, int workers) {
  AuditExt* ext = AuditExtOf(request);
  int started = 0;
  for (int i = 0; i < workers; ++i) {
    pkAcquireMutex(&ext->mutex);
    // Counted before the thread starts, because the worker lowers the count itself and could end
    // before this thread runs on. If the start fails, the count is taken back below.
    ext->running += 1;
    pkReleaseMutex(&ext->mutex);
    if (mm::Neighbours().beginThread(AuditWorkerThread, request, "AuditWorkerThread") == 0) {
      ++started;
      continue;
    }
    pkAcquireMutex(&ext->mutex);
    ext->running -= 1;
    pkReleaseMutex(&ext->mutex);
  }
  // The count is tested under the mutex before waiting, so a signal sent while workers were still
  // being started is not missed.
  pkAcquireMutex(&ext->mutex);
  while (ext->running > 0) pkWaitCondition(&ext->condition, &ext->mutex);
  const int firstError = ext->firstError;
  const bool allSlots = ext->nextSlot >= ext->slotCount;
  pkReleaseMutex(&ext->mutex);
  if (started == 0) return 177;
  if (firstError != 0) return firstError;
  if (!allSlots) {
    TRACE(TR_MMSSCSI, "Could not audit all the slots.\n");
    return SCSI_RC_AUDIT_INCOMPLETE;
  }
  return 0;
}

}  // namespace

int ScsiAudit(MmsAuditReq* request) {
  if (request == nullptr || request->library == nullptr) return MMS_RC_INTERNAL;
  MmsLibDesc* lib = request->library;
  const std::string library = lib->name;
  const int barcode = request->checkLabel == 0 ? 1 : 0;
  int rc = BeginActivity(library.c_str(), ACT_AUDIT, &request->wait);
  if (rc != 0) return rc;
  // Once BeginActivity has succeeded, each return must pass through here, or the audit would stay
  // entered at the gate and hold up other activities.
  auto end = [&](int code) {
    EndActivity(library.c_str(), ACT_AUDIT);
    return code;
  };
  if (!AnyInventoryRow(library)) return end(0);

  MmsLockMutex();
  // The drive list is acquired because the mutex alone does not cover the walk: ScsiSetLibDevice
  // releases it while it works on a drive.
  if (MmsAcquireDriveList(library.c_str()) != 0) {
    MmsUnlockMutex();
    OUT_DIAG("Unable to acquire drive list for library %s.~", library.c_str());
    return end(MMS_RC_INTERNAL);
  }
  int result = 0, checked = 0, usable = 0;
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
    if (d->state == MMS_DRIVE_RESERVED || d->state == MMS_DRIVE_LOADED || d->state == MMS_DRIVE_UNLOADED) {
      // One busy drive already settles the result, but the walk goes on so that the remaining
      // drives are examined and reported too.
      result = SCSI_RC_AUDIT_INCOMPLETE;
      continue;
    }
    char source[mm::MMS_SOURCE_NAME_SIZE];
    std::snprintf(source, sizeof source, "%s", MMS_LOCAL_SERVER);
    int type = NA_SOURCE_SERVER;
    int devType = 0;
    if (mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 0, 0) != 0) continue;
    int32_t r[4] = {0, 0, 0, 0};
    (void)ScsiSetLibDevice(d, r);
    mm::MmsReleaseDrivePath(d, source, type, 0, 0, 0);
    ++checked;
    // The first value is 0 when the drive still holds a volume. The message names it only if the
    // drive's state remembers one.
    if (r[0] == 0 || r[1] == 0) {
      const auto* s = static_cast<const ScsiDriveState*>(d->libTypeData);
      const char* volume =
          s != nullptr && s->loadedHome != SCSI_NO_HOME && s->loadedVolume[0] != '\0' ? s->loadedVolume : "**UNKNOWN**";
      outMountMsgf(8834, volume, library.c_str(), MmsGetDriveString(d));
      result = SCSI_RC_AUDIT_INCOMPLETE;
    } else if (d->online != 0) {
      // An offline drive is emptied and counts as checked, but at least one online drive is needed
      // for the audit to go on.
      ++usable;
    }
  }
  MmsReleaseDriveList(library.c_str());
  MmsUnlockMutex();
  if (result != 0) return end(result);
  if (checked == 0 || usable == 0) return end(208);

  if (ValidateSlotInfo(lib, 1, barcode) != 0) return end(SCSI_RC_AUDIT_INCOMPLETE);
  rc = CreateAuditExt(request);
  if (rc != 0) return end(rc);
  AuditExt* ext = AuditExtOf(request);
  ScsiLibConfig* c = Config(lib);
  bool workLeft = false;
  pkAcquireMutex(&c->mutex);
  ext->nextSlot = -1;
  // Bounded by both counts, as the entries were sized when the extension was made and the slot
  // table has its own count.
  for (int i = 0; i < ext->slotCount && i < c->slotCount; ++i) {
    const ScsiSlotInfo& slot = c->slotInfo[i];
    AuditEntry& e = ext->entries[i];
    e.useCode = slot.useCode;
    e.elem = slot.elem;
    e.volume[0] = '\0';
    if (slot.useCode == USE_EMPTY || slot.useCode == USE_UNAVAILABLE) {
      e.state = AUDIT_DONE;
      continue;
    }
    const bool byBarcode = barcode != 0 && slot.barcodeState != 0 && slot.barcode[0] != '\0';
    if (byBarcode) std::snprintf(e.volume, sizeof e.volume, "%s", slot.barcode);
    // These slots need no drive: the name is known from the barcode, or the slot holds a cleaner,
    // which Reconcile can find by its element.
    if (slot.useCode == USE_CLEANER || byBarcode) {
      e.state = AUDIT_DONE;
      continue;
    }
    e.state = AUDIT_TO_CHECK;
    // Workers begin at the first slot left to check: if slots 0 and 1 are done and 2 is not, this
    // is 2. When none is left, it becomes the slot count, which RunWorkers reads as finished.
    if (!workLeft) ext->nextSlot = i;
    workLeft = true;
  }
  if (!workLeft) ext->nextSlot = ext->slotCount;
  pkReleaseMutex(&c->mutex);

  rc = workLeft ? RunWorkers(request, checked) : 0;
  if (rc == 0) rc = Reconcile(lib, ext);
  if (rc == 0) {
    pkAcquireMutex(&c->mutex);
    for (int i = 0; i < ext->slotCount && i < c->slotCount; ++i) {
      const AuditEntry& e = ext->entries[i];
      // An entry still in the done state matched no row, so a slot formerly taken as allocated
      // becomes merely full. Matched entries carry the code set by Reconcile.
      c->slotInfo[i].useCode = e.state == AUDIT_DONE && e.useCode == USE_ALLOCATED ? USE_FULL : e.useCode;
    }
    pkReleaseMutex(&c->mutex);
  }
  DestroyAuditExt(request);
  if (rc == 0 && lib->shared != 0) rc = MmsSyncThisServerOwnership(library.c_str());
  return end(rc);
}

// ---------------------------------------------------------------------------
// SETLIBDEVICE
// ---------------------------------------------------------------------------

int ScsiSetLibDevice(MmsDriveDesc* drive, int32_t* result) {
  // The caller holds the media-management mutex; it is released below and held again on return. A
  // given result must have room for four values: the first tells whether the drive is empty, the
  // third whether a volume left in it has a known home.
  int32_t local[4];
  int32_t* out = result != nullptr ? result : local;
  out[0] = 1;
  out[1] = 1;
  out[2] = 0;
  out[3] = 1;
  MmsLibDesc* lib = drive->library;
  const int remembered = drive->state;
  // Reserved before the mutex is released, so that others do not see the drive as idle while it is
  // being emptied.
  if (Idle(remembered)) drive->state = MMS_DRIVE_RESERVED;
  MmsUnlockMutex();

  if (drive->allocatedTo[0] != '\0') {
    TRACE(TR_MMSSCSI, "ScsiSetLibDevice: Drive %s is currently owned by %s, leaving drive alone.\n", drive->name,
          drive->allocatedTo);
    (void)PreparePrivateVolume(lib->name, drive->ownerVolume);
    CountMounted(lib, 1);
    // The drive holds the library client's volume.
    out[0] = 0;
    MmsLockMutex();
    drive->state = MMS_DRIVE_LOADED;
    return 0;
  }
  ScsiDriveState* s = DriveState(drive);
  bool empty = true;
  bool homeKnown = false;
  bool namedVolume = false;
  uint16_t home = SCSI_NO_HOME;
  int reason = 0;
  int rc = 0;
  // Only a drive with no remembered volume is opened and tested; otherwise the remembered home is
  // enough to move the volume back.
  if (s == nullptr || s->loadedHome == SCSI_NO_HOME) {
    int descriptor = -1;
    int orc = PvrOpenTapeDrive(drive, 0, 0, &descriptor);
    if (orc == 0) {
      drive->fd = descriptor;
      if (PvrTestReady(drive, nullptr) != 0) {
        empty = false;
        reason = 2;
        if (lib->mode != 1) {
          char label[MMS_VOLNAME_SIZE] = "";
          int side = 0;
          if (PvrReadLabel(drive, nullptr, label, &side) == 0 && label[0] != '\0' &&
              GetVolumeHomeSlot(lib, label, &home, nullptr) == 0 && home != SCSI_NO_HOME)
            homeKnown = true;
        }
      }
    } else if (orc == SCSI_RC_DRIVE_FAILED) {
      rc = SCSI_RC_DRIVE_FAILED;
    }
  } else {
    empty = false;
    reason = 1;
    home = s->loadedHome;
    homeKnown = true;
    namedVolume = true;
  }
  if (empty && rc == 0) {
    int driveEmpty = 1;
    // A medium may sit in a drive that does not answer as ready, so the library is asked too. If
    // it cannot tell, the drive still counts as empty.
    if (TestDriveFull(lib, drive, &driveEmpty) == 0 && driveEmpty == 0) {
      empty = false;
      reason = 3;
    }
  }
  if (empty && rc == 0 && (remembered == MMS_DRIVE_LOADED || remembered == MMS_DRIVE_UNLOADED)) {
    // The drive was last known to hold a medium, so a move is tried anyway; if nothing is there,
    // the source-empty answer below settles it.
    empty = false;
    reason = 4;
  }
  bool auditWanted = false;
  bool allocated = false;
  while (!empty && rc == 0) {
    TRACE(TR_MMSSCSI, "SetLibDevice: Emptying drive %s in library %s for reason = %d.\n", drive->name, lib->name,
          reason);
    if (!homeKnown) {
      // The volume goes to a slot the inventory does not know of, hence the wish for an audit.
      rc = AllocateSlot(lib, USE_FULL, &home);
      if (rc != 0) break;
      allocated = true;
      homeKnown = true;
      auditWanted = true;
    }
    int cc = -1;
    if (MoveVolume(lib, drive->element, home, 0, &cc, 1, drive, nullptr) == 0) {
      empty = true;
      break;
    }
    if (cc == CC_DRIVE_UNLOAD) {
      // The medium may have been ejected already: once more as unloaded.
      const int saved = drive->state;
      drive->state = MMS_DRIVE_UNLOADED;
      if (MoveVolume(lib, drive->element, home, 0, &cc, 1, drive, nullptr) == 0) {
        empty = true;
        break;
      }
      drive->state = saved;
    } else if (cc == CC_SOURCE_EMPTY) {
      if (allocated) ReleaseSlot(lib, home, USE_EMPTY);
      allocated = false;
      empty = true;
      auditWanted = true;
      break;
    } else if (cc == CC_DESTINATION_FULL) {
      // The slot turned out to be occupied, so it is not released. The next pass allocates
      // another, and the loop ends at the latest when no slot can be allocated.
      auditWanted = true;
      homeKnown = false;
      allocated = false;
      continue;
    }
    // Any other failure (and a second 317): once more with error reporting.
    if (MoveVolume(lib, drive->element, home, 0, &cc, 0, drive, nullptr) == 0) {
      empty = true;
      break;
    }
    if (allocated) ReleaseSlot(lib, home, USE_EMPTY);
    allocated = false;
    // Starts as not empty, so a failed query ends in a device error rather than in a drive wrongly
    // reported empty.
    int driveEmpty = 0;
    if (TestDriveFull(lib, drive, &driveEmpty) == 0 && driveEmpty != 0) empty = true;
    else rc = SCSI_RC_DEVICE_ERROR;
    break;
  }
  PvrCloseDrive(drive);
  out[0] = empty ? 1 : 0;
  out[1] = 1;
  out[2] = !empty && homeKnown ? 1 : 0;
  if (empty && namedVolume && s != nullptr) {
    const std::string volume = s->loadedVolume;
    if (lib->mode != 1) (void)EndVolumeUse(lib, volume.c_str(), 0);
    ClearDriveState(drive);
  }
  if (auditWanted) outMountMsgf(8358, lib->name);
  MmsLockMutex();
  if (rc != 0) {
    if (Idle(remembered)) drive->state = remembered;
  } else if (empty) {
    drive->state = MMS_DRIVE_EMPTY;
  } else if (Idle(remembered)) {
    drive->state = MMS_DRIVE_LOADED;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The ready wait and the drive poll's clearing
// ---------------------------------------------------------------------------

int ScsiWaitUntilReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  int limit = kReadyLimitSeconds;
  if (mp != nullptr && mp->devClass != nullptr) {
    PVRV* v = pvrVars();
    if (v != nullptr) {
      pkAcquireMutex(&v->mutex);
      AcquireLatchSpecific(&mp->devClass->latch, LATCH_SHARED, &v->mutex, "ScsiWaitUntilReady");
    }
    const int devType = mp->devClass->devType;
    if (v != nullptr) {
      ReleaseLatchSpecific(&mp->devClass->latch, "ScsiWaitUntilReady");
      pkReleaseMutex(&v->mutex);
    }
    if (devType == DEVTYPE_WORM) limit = kWormLimitSeconds;
    else if (devType == DEVTYPE_WORM12 || devType == DEVTYPE_WORM14) limit = kWorm12LimitSeconds;
  }
  MmsGlobals* g = MmsGetGlobals();
  // The interval is in seconds, 8 when none is set.
  const int pollMs = (g != nullptr && g->pollInterval > 0 ? g->pollInterval : 8) * 1000;
  PkTime start{};
  pkGetTime(&start);
  for (;;) {
    if (PvrTestReady(drive, mp) != 0) return 0;
    PkTime now{};
    pkGetTime(&now);
    // Tested after a failed poll: with 8 seconds between polls and a limit of 360, the poll at 360
    // does not exceed it and the one at 368 ends the loop, if the polls themselves take no time.
    if (pkSubTime(&now, &start) > static_cast<int64_t>(limit) * 1000) break;
    pkDelayThread(pollMs);
  }
  // Once more with the drive's diagnostics on, so that the device type
  // reports why.
  int32_t saved[3];
  std::memcpy(saved, drive->diagSwitches, sizeof saved);
  for (int32_t& d : drive->diagSwitches) d = 1;
  const int ready = PvrTestReady(drive, mp);
  // Restored before the result is judged, so the switches are back on both ways out.
  std::memcpy(drive->diagSwitches, saved, sizeof saved);
  if (ready != 0) return 0;
  outMountMsgf(8304, MmsGetDriveString(drive), drive->library != nullptr ? drive->library->name : "");
  return SCSI_RC_NOT_READY;
}

void ScsiClearDriveInfo(MmsDriveDesc* drive) {
  if (drive == nullptr || drive->libTypeData == nullptr) return;
  auto* s = static_cast<ScsiDriveState*>(drive->libTypeData);
  if (s->loadedHome == SCSI_NO_HOME) return;
  // The name is copied because the state is cleared before EndVolumeUse needs it. The caller must
  // hold the media-management mutex, which is released only around that call.
  const std::string volume = s->loadedVolume;
  ClearDriveState(drive);
  MmsLibDesc* lib = drive->library;
  if (lib == nullptr || lib->mode == 1) return;
  MmsUnlockMutex();
  (void)EndVolumeUse(lib, volume.c_str(), 0);
  MmsLockMutex();
}
