// The initialisation of a SCSI library: the element configuration from the
// changer, the home slots of the checked-in volumes and the volumes the
// inventory finds in drives, the drives' state and paths; the thread that
// initialises a library at start-up and tries once more after two minutes;
// and the initialisation of a library used without the database, whose
// cartridges found in drives go back to slots.
#include <cstring>
#include <new>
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

namespace mm::scsi {

namespace {

constexpr const char* kInventory = "MMS.Lib.Inventory";
// Nonzero makes NoReadDb answer 1 even when the database's transaction anchor exists.
int g_noReadDbForTest = 0;

// A volume the inventory places in a drive, copied out of its row so that it outlives the
// transaction. PerformInit owns the finished list.
struct ActiveVolume {
  ActiveVolume* next;
  std::string volume;
  uint16_t home;
  uint16_t driveElement;
};

// The element starts zeroed because a row may fill it partly or not at all; a row without an
// element column therefore counts as not in a drive.
struct InvRecord {
  std::string volume;
  int status = 0;
  LibVolElementData element{};
};

// The library's rows of the inventory: 0, or 132 after message 101 or 105.
int ScanInventory(tmTxnDesc* t, const char* library, std::vector<InvRecord>* rows) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kInventory, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kInventory);
    return MMS_RC_INTERNAL;
  }
  return ForEachInvRow(h, library, [&](const ColumnVector* row) {
    InvRecord r;
    r.volume = InvText(row[1]);
    r.status = tbIntColumn(row[2], 0);
    if (row[4].type == TB_COL_STRING && row[4].pointer != nullptr) {
      // Copies no more than both sides hold. An 8-byte column of an earlier level fills
      // homeElement, driveElement and inDrive and leaves mediaKind 0; a longer one is cut at 12
      // bytes.
      const size_t n = row[4].value < sizeof r.element ? row[4].value : sizeof r.element;
      std::memcpy(&r.element, row[4].pointer, n);
    }
    rows->push_back(std::move(r));
    return true;
  });
}

// Marks the home slot of every inventory row as taken, also when the volume sits in a drive, so
// that its slot is not given away meanwhile. A home element that the slot table lacks is reported
// but does not fail the initialisation.
int FindActiveSlots(tmTxnDesc* t, MmsLibDesc* lib) {
  std::vector<InvRecord> rows;
  int rc = ScanInventory(t, lib->name, &rows);
  if (rc != 0) return rc;
  ScsiLibConfig* c = Config(lib);
  bool missing = false;
  for (const InvRecord& r : rows) {
    bool found = false;
    // Held for one row's search only, and released before the message is issued.
    pkAcquireMutex(&c->mutex);
    for (int i = 0; i < c->slotCount; ++i) {
      if (c->slotInfo[i].elem != r.element.homeElement) continue;
      // Status 2 is a cleaner cartridge; other volumes make the slot allocated.
      c->slotInfo[i].useCode = r.status == 2 ? USE_CLEANER : USE_ALLOCATED;
      found = true;
      break;
    }
    pkReleaseMutex(&c->mutex);
    if (!found) {
      outMsgf(8478, lib->name, r.volume.c_str(), static_cast<int>(r.element.homeElement));
      missing = true;
    }
  }
  if (missing) outMountMsgf(8358, lib->name);
  return 0;
}

void FreeActiveList(ActiveVolume* list) {
  while (list != nullptr) {
    ActiveVolume* next = list->next;
    delete list;
    list = next;
  }
}

// Keeps the rows that are in a drive, in scan order. On failure *out is null, which PerformInit
// relies on: its error path does not free the list.
int BuildActiveVolList(tmTxnDesc* t, MmsLibDesc* lib, ActiveVolume** out) {
  *out = nullptr;
  std::vector<InvRecord> rows;
  int rc = ScanInventory(t, lib->name, &rows);
  if (rc != 0) return rc;
  ActiveVolume* tail = nullptr;
  for (const InvRecord& r : rows) {
    if (r.element.inDrive == 0) continue;
    auto* v = new (std::nothrow) ActiveVolume{nullptr, r.volume, r.element.homeElement, r.element.driveElement};
    if (v == nullptr) {
      FreeActiveList(*out);
      *out = nullptr;
      return MMS_RC_NO_MEMORY;
    }
    if (tail != nullptr) tail->next = v;
    else *out = v;
    tail = v;
  }
  return 0;
}

// Obtains the drive's path from this server (kind 2) or a data mover (3).
int DrivePath(MmsDriveDesc* d, int kind, char* source, int* type) {
  if (kind == NA_SOURCE_SERVER) std::snprintf(source, MMS_SOURCE_NAME_SIZE, "%s", MMS_LOCAL_SERVER);
  else source[0] = '\0';
  *type = kind;
  int devType = 0;
  int rc = mm::MmsAcquireDrivePath(nullptr, d, source, type, &devType, 0, 0);
  // The acquisition answers through *type and may give another kind of source than asked. Such a
  // path is handed back and counts as a failure: asking for kind 2 and getting 3 releases the
  // path.
  if (rc == 0 && *type != kind) {
    mm::MmsReleaseDrivePath(d, source, *type, 0, 0, 0);
    return MMS_RC_INTERNAL;
  }
  return rc;
}

// Walks the drive chain without locking, so the caller must hold the drive list. The pointer is
// cleared so that DriveState creates a new record later.
void FreeDriveStates(MmsLibDesc* lib) {
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
    if (d->libTypeData != nullptr) PK_FREE(d->libTypeData);
    d->libTypeData = nullptr;
  }
}

// Called with the media-management mutex held.
int RestoreDriveState(MmsLibDesc* lib, ActiveVolume* list) {
  // The list stays acquired through both loops, including the times the mutex is dropped for work
  // on a drive.
  int rc = MmsAcquireDriveList(lib->name);
  if (rc != 0) return rc;
  ScsiLibConfig* c = Config(lib);
  char source[MMS_SOURCE_NAME_SIZE];
  int type = 0;
  if (c->libInfo != nullptr && c->libInfo->robotInitiate != 0) {
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
      // A drive the server cannot reach is passed over here; the second loop reports it if a data
      // mover has no path either.
      if (DrivePath(d, NA_SOURCE_SERVER, source, &type) != 0) continue;
      MmsUnlockMutex();
      PreventReserveDrive(d);
      MmsLockMutex();
      mm::MmsReleaseDrivePath(d, source, type, 0, 0, 0);
    }
  }
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr && rc == 0; d = d->next) {
    ScsiDriveState* s = DriveState(d);
    if (s == nullptr) {
      rc = MMS_RC_NO_MEMORY;
      break;
    }
    // There is no early exit: if two rows name the same drive element, the later one stays
    // recorded.
    for (ActiveVolume* v = list; v != nullptr; v = v->next) {
      if (v->driveElement != d->element) continue;
      std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "%s", v->volume.c_str());
      s->loadedHome = v->home;
    }
    int kind = NA_SOURCE_SERVER;
    int prc = DrivePath(d, kind, source, &type);
    // The server's own path is preferred; a data mover is tried only when that fails.
    if (prc != 0) {
      kind = NA_SOURCE_DATAMOVER;
      prc = DrivePath(d, kind, source, &type);
    }
    if (prc != 0) {
      if (s->loadedHome != SCSI_NO_HOME) {
        // A copy, because the name is still needed while the mutex is released and the drive state
        // could change.
        const std::string volume = s->loadedVolume;
        outMountMsgf(8872, MmsGetDriveString(d), volume.c_str());
        // Without the database there is no inventory row in which to end the volume's use.
        if (NoReadDb(lib) == 0) {
          MmsUnlockMutex();
          (void)EndVolumeUse(lib, volume.c_str(), 0);
          MmsLockMutex();
        }
        ClearDriveState(d);
        outMountMsgf(8358, lib->name);
      }
      outMountMsgf(8470, d->name, lib->name);
      // An unreachable drive does not fail the library; the remaining drives are still restored.
      continue;
    }
    int32_t result[4] = {0, 0, 0, 0};  // the SETLIBDEVICE result record
    const bool hasDevice = d->device[0] != '\0';
    if (ScsiSetLibDevice(d, result) == 0) {
      if (hasDevice) {
        std::snprintf(d->pathSrcName, sizeof d->pathSrcName, "%s", MMS_LOCAL_SERVER);
        d->pathSrcType = type;
      } else if (d->state == MMS_DRIVE_LOADED) {
        d->state = MMS_DRIVE_UNKNOWN;
      }
    }
    if (!hasDevice) mm::MmsReleaseDrivePath(d, source, type, 0, 0, 0);
  }
  // Drops the states already made for earlier drives, so no partial set remains. This must come
  // before the drive list is released.
  if (rc == MMS_RC_NO_MEMORY) FreeDriveStates(lib);
  MmsReleaseDriveList(lib->name);
  return rc;
}

}  // namespace

// The answer does not depend on the library: no transaction anchor means no database for any of
// them.
int NoReadDb(const MmsLibDesc*) { return g_noReadDbForTest != 0 || pkGetAnchor(ANCHOR_TXN) == nullptr ? 1 : 0; }
void SetNoReadDbForTest(int on) { g_noReadDbForTest = on; }

// Builds the configuration, then marks home slots and collects the volumes in drives under one
// transaction, and finally restores the drives. Only full success sets libInfoBuild; each later
// failure destroys the configuration, so a new attempt starts from nothing.
int PerformInit(MmsLibDesc* lib) {
  int rc = BuildConfig(lib);
  if (rc != 0) return rc;
  // Decided before tmBegin, since this mode has no transactions to use.
  if (NoReadDb(lib) != 0) {
    rc = NoReadDbInitLib(lib);
    if (rc != 0) DestroyConfig(lib);
    else lib->libInfoBuild = 1;
    return rc;
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    DestroyConfig(lib);
    return MMS_RC_INTERNAL;
  }
  if (MmsLockUniverse(t, 3) != 0) {
    DestroyConfig(lib);
    tmAbort(t);
    return MMS_RC_NO_UNIVERSE;
  }
  ActiveVolume* list = nullptr;
  rc = FindActiveSlots(t, lib);
  if (rc != 0) {
    OUT_DIAG("Unable to build active slot records for library %s.~", lib->name);
  } else {
    rc = BuildActiveVolList(t, lib, &list);
    if (rc != 0) OUT_DIAG("Unable to build active volume list for library %s.~", lib->name);
  }
  if (rc != 0) {
    DestroyConfig(lib);
    tmAbort(t);
    return rc;
  }
  // What the drives need is now in the list, so the transaction ends before the slow device work
  // starts.
  tmEnd(t);
  MmsLockMutex();
  rc = RestoreDriveState(lib, list);
  MmsUnlockMutex();
  if (rc != 0) {
    OUT_DIAG("Unable to restore library drive state for %s.~", lib->name);
    DestroyConfig(lib);
  } else {
    lib->libInfoBuild = 1;
  }
  // Needed after success and failure alike; the drive states hold their own copies of the names.
  FreeActiveList(list);
  return rc;
}

// Thread entry: the argument must be an MmsLibDesc pointer, as the cast checks nothing.
int InitThread(void* argument) {
  return InitLibraryWithRetry(ActivityGate(), static_cast<MmsLibDesc*>(argument));
}

// ---------------------------------------------------------------------------
// Libraries used without the database
// ---------------------------------------------------------------------------

const DevconfigInvEntry* FindDevconfigInv(const char* library, const char* volume) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return nullptr;
  // Both names must match exactly, including case. Appending does not check for duplicates, so the
  // oldest matching entry wins.
  for (auto* e = static_cast<DevconfigInvEntry*>(g->devconfigInvList.head); e != nullptr; e = e->next)
    if (std::strcmp(e->library, library) == 0 && std::strcmp(e->volume, volume) == 0) return e;
  return nullptr;
}

int AddDevconfigInv(const char* library, const char* volume, uint16_t home) {
  if (MmsGetGlobals() == nullptr) return MMS_RC_INTERNAL;
  auto* e = static_cast<DevconfigInvEntry*>(PK_ALLOC(sizeof(DevconfigInvEntry)));
  if (e == nullptr) return MMS_RC_NO_MEMORY;
  // Leaves next null, which the append needs, and mediaKind 0, meaning not given.
  std::memset(e, 0, sizeof *e);
  std::snprintf(e->library, sizeof e->library, "%s", library);
  std::snprintf(e->volume, sizeof e->volume, "%s", volume);
  e->home = home;
  // Ownership passes here even on failure, so the entry must not be freed again.
  return AppendDevconfigInv(e);
}

// Takes the mutex itself, unlike FindDevconfigInv. It does not set the entry's next, which must
// already be null or the list would not end at its tail.
int AppendDevconfigInv(DevconfigInvEntry* e) {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) {
    PK_FREE(e);
    return MMS_RC_INTERNAL;
  }
  MmsLockMutex();
  auto* tail = static_cast<DevconfigInvEntry*>(g->devconfigInvList.tail);
  if (tail != nullptr) tail->next = e;
  else g->devconfigInvList.head = e;
  g->devconfigInvList.tail = e;
  MmsUnlockMutex();
  return 0;
}

void ClearDevconfigInv() {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return;
  MmsLockMutex();
  auto* e = static_cast<DevconfigInvEntry*>(g->devconfigInvList.head);
  // The chain is detached under the mutex and freed outside it; entries found earlier are valid
  // only while the mutex stays held.
  g->devconfigInvList.head = g->devconfigInvList.tail = nullptr;
  MmsUnlockMutex();
  while (e != nullptr) {
    DevconfigInvEntry* next = e->next;
    PK_FREE(e);
    e = next;
  }
}

int NoReadDbInitLib(MmsLibDesc* lib) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr) return MMS_RC_INTERNAL;
  // PerformInit arrives with the configuration built; other callers may not.
  int rc = c->libInfo == nullptr ? BuildConfig(lib) : 0;
  // The slot table must be current before AllocateSlot picks free slots from it below.
  if (rc == 0) rc = ValidateSlotInfo(lib, 1, 0);
  if (rc != 0) return rc;
  MmsLockMutex();
  rc = MmsAcquireDriveList(lib->name);
  if (rc != 0) {
    MmsUnlockMutex();
    return rc;
  }
  int failure = 0;
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr && failure == 0; d = d->next) {
    char source[MMS_SOURCE_NAME_SIZE];
    int type = 0;
    if (DrivePath(d, NA_SOURCE_SERVER, source, &type) != 0) continue;
    // Opening, reading and moving run without the mutex; the acquired drive list covers the loop
    // meanwhile.
    MmsUnlockMutex();
    char label[MMS_VOLNAME_SIZE] = "";
    bool loaded = false;
    int otherSide = 0;
    uint16_t slot = 0;
    int descriptor = -1;
    if (PvrOpenTapeDrive(d, 0, 0, &descriptor) == 0) {
      d->fd = descriptor;
      // Nonzero means that a cartridge is in the drive.
      if (PvrTestReady(d, nullptr) != 0) {
        loaded = true;
        int side = 0;
        // An unreadable label becomes empty, and the cartridge is then treated like one with no
        // kept line.
        if (PvrReadLabel(d, nullptr, label, &side) != 0) label[0] = '\0';
        otherSide = side != 0 ? 1 : 0;
        MmsLockMutex();
        const DevconfigInvEntry* e = label[0] != '\0' ? FindDevconfigInv(lib->name, label) : nullptr;
        const bool known = e != nullptr;
        // The home is copied while the mutex is held, because the entry may be freed once it is
        // released.
        if (known) slot = e->home;
        MmsUnlockMutex();
        if (!known) {
          // No kept line names a home, so any free slot is reserved for the cartridge.
          int arc = AllocateSlot(lib, USE_FULL, &slot);
          if (arc != 0) {
            // With no free slot (171) the message is 8314; any other failure gives 8310.
            outMountMsgf(arc == SCSI_RC_NO_SLOT ? 8314 : 8310, lib->name);
            failure = arc;
          }
        }
      }
      // The drive is closed before the changer is asked to take the cartridge out.
      PvrCloseDrive(d);
    }
    if (loaded && failure == 0) {
      outMountMsgf(8772, label, MmsGetDriveString(d), static_cast<int>(slot), lib->name);
      int completion = -1;
      // A cartridge read on its second side is moved with inversion, so otherSide 1 turns it over
      // on the way to the slot.
      int mrc = MoveVolume(lib, d->element, slot, otherSide, &completion, 0, d, nullptr);
      if (mrc != 0) {
        HandleMoveErrorWithDrive(label[0] != '\0' ? label : nullptr, lib->name, d, d->element, slot, completion);
        failure = mrc;
      } else if (d->state == MMS_DRIVE_RESERVED) {
        d->state = MMS_DRIVE_EMPTY;
      }
    }
    // Also reached for drives that were empty or could not be opened, but not after a failed move
    // or slot allocation.
    if (failure == 0 && c->libInfo != nullptr && c->libInfo->robotInitiate != 0) PreventReserveDrive(d);
    // Taken again before the path is released and the loop steps to the next drive.
    MmsLockMutex();
    mm::MmsReleaseDrivePath(d, source, type, 0, 0, 0);
  }
  MmsReleaseDriveList(lib->name);
  lib->online = 1;
  MmsUnlockMutex();
  return failure;
}

}  // namespace mm::scsi
