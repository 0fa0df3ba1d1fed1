// The 661X library type: initialisation of a library ("InitThread") and
// the examination of its drives, the drive preparation, the category
// bookkeeping (the queue of changes that could not be made at once), the
// deleted and rejected volumes, the attribute validations, the define,
// update and delete hooks and the library's device type; the row of
// MmsLibCallVector.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/ps_ext.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/flag_int.h"
#include "library/mm_int.h"
#include "san/na.h"
#include "table/tb.h"

// The mount, remount and dismount slots (library/flag_mount.cpp).
int FlagMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mp);
int FlagRemountVolume(const char* volumeName, int side, int twoSided, int format, int mode, pvrMountDesc* mp,
                      MmsDriveDesc** drive);
int FlagDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mp);
// The check-in, check-out, label and audit slots (library/flag_checkin.cpp).
int FlagCheckinVolume(MmsCheckinReq* request);
int FlagCheckoutVolume(MmsCheckoutReq* request);
int FlagLabelVolume(MmsLabelReq* request);
int FlagAudit(MmsAuditReq* request);

int FlagSetLibDevice(MmsDriveDesc* drive, int32_t* status);

namespace mm::flag {

namespace {

constexpr int kReadyPauseMs = 5 * 1000;

// Takes the drive's state back when it was one that examination replaces.
bool Replaceable(int state) {
  return state == MMS_DRIVE_EMPTY || state == MMS_DRIVE_UNKNOWN || state == MMS_DRIVE_UNAVAILABLE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

int PerformInit(MmsLibDesc* lib) {
  // Call it without the media-management mutex, which is taken here and given up around the device
  // check and the ready test. A failure of these first steps ends the call before a drive is
  // touched; after them each drive gets its part and is examined by FlagSetLibDevice.
  TRACE(TR_MMSFLAG, "Initializing library %s.\n", lib->name);
  MmsLockMutex();
  int rc = CreateConfig(lib);
  MmsUnlockMutex();
  if (rc == 0) rc = ValidateDevices(lib, nullptr);
  if (rc == 0) rc = TestLibReady(lib);
  if (rc != 0) return rc;
  MmsLockMutex();
  // The list is held for the whole walk because the mutex is not: FlagSetLibDevice drops it while
  // it examines a drive.
  rc = MmsAcquireDriveList(lib->name);
  if (rc != 0) {
    MmsUnlockMutex();
    return rc;
  }
  const std::string own = mm::OwnSourceName();
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr && rc == 0; d = d->next) {
    // A part made by the drive's definition or update keeps its device number.
    if (DrivePart(d) == nullptr && CreateDrivePart(d) != 0) {
      // Running out of memory for one drive takes the parts away from the whole list. The loop is
      // left with `break`, so the drive list and the mutex are still released below.
      for (MmsDriveDesc* x = lib->driveHead; x != nullptr; x = x->next) FreeDrivePart(x);
      rc = MMS_RC_NO_MEMORY;
      break;
    }
    char source[mm::MMS_SOURCE_NAME_SIZE];
    // A path from this server is tried first, then one from a data mover with an empty source
    // name. The source and type that succeeded are kept, as the release further down has to name
    // the same pair.
    StrCopyCut(source, sizeof source, MMS_LOCAL_SERVER);
    int type = NA_SOURCE_SERVER, devType = 0;
    bool path = mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 0, 0) == 0;
    if (!path) {
      source[0] = '\0';
      type = NA_SOURCE_DATAMOVER;
      path = mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 0, 0) == 0;
    }
    if (!path) outMsgf(8470, d->name, lib->name);
    const bool owned = d->allocatedTo[0] != '\0';
    // A drive that is allocated to someone is examined even without a path, because
    // FlagSetLibDevice does not query or open the device in that case.
    if (path || owned) {
      int32_t status[4] = {};
      if (FlagSetLibDevice(d, status) == 0) {
        if (owned) {
          // The path's source is recorded for an allocated drive, with this server's own name
          // replaced by the fixed name for the local server.
          const bool local = std::strcmp(source, own.c_str()) == 0;
          StrCopyCut(d->pathSrcName, sizeof d->pathSrcName, local ? MMS_LOCAL_SERVER : source);
          d->pathSrcType = type;
        } else if (d->state == MMS_DRIVE_LOADED) {
          // The examination left a cartridge in a drive nobody owns, for instance one of an
          // unknown category. Unlike MMS_DRIVE_LOADED, the unknown state is one that Replaceable
          // accepts, so a later examination can set it anew.
          d->state = MMS_DRIVE_UNKNOWN;
        }
      }
    }
    // An allocated drive keeps its path; for the others it was needed just for the examination.
    if (path && !owned) mm::MmsReleaseDrivePath(d, source, type, 0, 0, 0);
  }
  MmsReleaseDriveList(lib->name);
  MmsUnlockMutex();
  if (rc != 0) return rc;
  lib->basicCfgBuilt = 1;  // the devices were checked
  // The audit needs transactions, so it is left out when the transaction anchor is not set. Its
  // result is ignored: a failed audit does not fail the initialisation.
  if (pkGetAnchor(ANCHOR_TXN) != nullptr) (void)PerformAudit(lib);
  return 0;
}

}  // namespace mm::flag

using namespace mm::flag;

namespace {

int InitThread(void* argument) {
  return mm::InitLibraryWithRetry(ActivityGate(), static_cast<MmsLibDesc*>(argument));
}

}  // namespace

namespace mm::flag {
int RunInitThreadForTest(MmsLibDesc* lib) { return InitThread(lib); }
}  // namespace mm::flag

int FlagInitialize(MmsLibDesc* lib) {
  MmsLockMutex();
  int rc = CreateConfig(lib);
  // The reference is counted before the thread starts, since the thread works on the descriptor
  // after this function has returned. When the start succeeds the count is left raised.
  if (rc == 0) lib->referenceCount += 1;
  MmsUnlockMutex();
  if (rc != 0) return rc;
  if (mm::Neighbours().beginThread(InitThread, lib, "InitThread") != 0) {
    // No thread will use the descriptor, so the reference taken for it is given back.
    MmsLockMutex();
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
    return MMS_RC_INTERNAL;
  }
  return 0;
}

// Mutex held; released while the drive is examined.
int FlagSetLibDevice(MmsDriveDesc* drive, int32_t* status) {
  int32_t local[4];
  if (status == nullptr) status = local;
  status[0] = 1;  // empty
  status[1] = 1;  // available
  status[2] = 0;  // dismount failed
  status[3] = 1;  // library ready
  MmsLibDesc* lib = drive->library;
  // The state on entry decides at the end what may be written. A replaceable state is turned into
  // reserved for the time without the mutex, so that others do not see the drive as empty
  // meanwhile.
  const int remembered = drive->state;
  if (Replaceable(remembered)) drive->state = MMS_DRIVE_RESERVED;
  // Copied while the mutex is still held, as the comparisons below run without it.
  const uint16_t scratch = lib->scratchCategory, priv = lib->privateCategory;
  MmsUnlockMutex();
  // A library that is not ready is reported in the status alone; the examination goes on and the
  // return code is not affected.
  if (TestLibReady(lib) != 0) status[3] = 0;
  // An allocated drive is taken as loaded on the word of its descriptor. The volume is reserved
  // and counted as mounted, and the state becomes loaded whatever it was before.
  if (drive->allocatedTo[0] != '\0') {
    TRACE(TR_MMSFLAG, "FlagSetLibDevice: Drive %s is currently owned by %s, leaving drive alone.\n", drive->name,
          drive->allocatedTo);
    (void)MmsReserveLibVolume(lib->name, drive->ownerVolume, 4);
    MmsLockMutex();
    if (FlagConfig* c = Config(lib)) c->mountedVolumes += 1;
    drive->state = MMS_DRIVE_LOADED;
    status[0] = 0;
    return 0;
  }
  char volume[7] = "";
  uint8_t devStatus = 0;
  uint16_t category = 0;
  int rc = LibQueryDevData(drive, volume, &devStatus, &category);
  // These defaults stand when the query fails: the status then says empty but not available, and
  // the return code tells the caller not to rely on it.
  bool empty = true, available = false;
  if (rc == 0) {
    // Bit 0x40 of the device status means available. Without it a cartridge found in the drive is
    // left alone.
    available = (devStatus & 0x40) != 0;
    empty = volume[0] == '\0';
    if (!empty && available) {
      const FlagDrivePart* p = DrivePart(drive);
      // A cartridge the library manager still names counts as absent when it is the one last
      // dismounted from this drive, or when its category is one of those AbsentCategory knows.
      if ((p != nullptr && std::strcmp(p->lastDismounted, volume) == 0) || AbsentCategory(category)) {
        empty = true;
      } else if (category == scratch || category == priv) {
        TRACE(TR_MMSFLAG, "Emptying drive %s in library %s\n", drive->name, lib->name);
        // A cartridge of this library's own categories is sent back without a message. If that
        // fails, the function still returns 0, with the third status set and the drive not empty.
        if (LibDismount(drive, 0, volume, 1, nullptr) == 0) empty = true;
        else status[2] = 1;
      } else {
        TRACE(TR_MMSFLAG, "Unknown category (%d) found in drive %s.\n", category, drive->name);
      }
    }
    // An empty drive on this machine is opened once as a proof that its device works, and closed
    // at once. A failure becomes 8418 and keeps the drive from being marked empty.
    if (empty && available && drive->remoteDrive == 0) {
      int descriptor = -1;
      if (PvrOpenTapeDrive(drive, 0, 1, &descriptor) != 0) rc = FLAG_RC_DRIVE_OPEN;
      else PvrCloseDevice(descriptor);
    }
  }
  MmsLockMutex();
  status[0] = empty ? 1 : 0;
  status[1] = available ? 1 : 0;
  // After an error, a replaceable state is put back, which also removes the reservation made
  // above. An empty, available drive becomes empty from whatever state it had. Otherwise a
  // replaceable state becomes loaded or unavailable, and another one stays: a drive remembered as
  // loaded that still holds a cartridge remains loaded.
  if (rc != 0) {
    if (Replaceable(remembered)) drive->state = remembered;
  } else if (empty && available) {
    drive->state = MMS_DRIVE_EMPTY;
  } else if (Replaceable(remembered)) {
    drive->state = available ? MMS_DRIVE_LOADED : MMS_DRIVE_UNAVAILABLE;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Drive preparation
// ---------------------------------------------------------------------------

int FlagPrepareDrive(MmsDriveDesc* drive, int mode, pvrMountDesc* mp, const char* volume, int seconds) {
  // On success the drive stays open with its descriptor in `fd`, for the caller to use and close.
  // On a timeout it is closed here, and after a failed open there is nothing to close.
  MmsLibDesc* lib = drive->library;
  TRACE(TR_MMSFLAG, "Opening drive %s in library %s.\n", drive->name, lib->name);
  int descriptor = -1;
  int rc = PvrOpenTapeDrive(drive, mode, 0, &descriptor);
  if (rc != 0) {
    // When the open fails, the descriptor variable carries the error number instead.
    TRACE(TR_MMSFLAG, "Open failed for drive %s, errno = %d.\n", drive->name, descriptor);
    // Write protection keeps its own code, so that the caller can tell it from a volume that
    // cannot be used, which gives 3.
    if (rc == FLAG_RC_WRITE_PROTECTED) {
      outMountMsgf(8463, PvrDevTypeString(drive->devType), volume != nullptr ? volume : "");
      return FLAG_RC_WRITE_PROTECTED;
    }
    outMountMsgf(8779, drive->device, descriptor);
    return FLAG_RC_VOLUME_UNUSABLE;
  }
  drive->fd = descriptor;
  PkTime start{};
  pkGetTime(&start);
  for (;;) {
    if (PvrTestReady(drive, mp) != 0) return 0;
    PkTime now{};
    pkGetTime(&now);
    // Checked after a failed test, so a drive is tested at least once even with a limit of 0. With
    // a limit of 12 and prompt answers, the tests run at about 0, 5, 10 and 15 seconds; 15 is past
    // the limit, and one last test decides between ready and timeout. The casts keep the
    // difference signed, so a clock that was set back does not look like a long wait.
    if (static_cast<int64_t>(now.seconds) - static_cast<int64_t>(start.seconds) > seconds) {
      if (PvrTestReady(drive, mp) != 0) return 0;
      outMountMsgf(8304, drive->name, lib->name);
      TRACE(TR_MMSFLAG, "Drive %s in library %s timed out.\n", drive->name, lib->name);
      PvrCloseDrive(drive);
      return FLAG_RC_MOUNT_FAILED;
    }
    pkDelayThread(kReadyPauseMs);
  }
}

namespace mm::flag {

// ---------------------------------------------------------------------------
// Category changes
// ---------------------------------------------------------------------------

int QueueCatChange(MmsLibDesc* lib, const char* volume, uint16_t category) {
  TRACE(TR_MMSFLAG, "For library %s, queueing cat chg: vol=%s, cat=%d (%.4X).\n", lib->name, volume, category,
        category);
  FlagConfig* c = Config(lib);
  if (c == nullptr) return MMS_RC_INTERNAL;
  // The entry is filled in completely before it is linked, so `catMutex` is held just for the
  // pointers.
  auto* x = static_cast<FlagCatChange*>(PK_ALLOC(sizeof(FlagCatChange)));
  if (x == nullptr) return MMS_RC_NO_MEMORY;
  std::memset(x, 0, sizeof *x);
  x->category = category;
  StrCopyCut(x->volume, sizeof x->volume, volume);
  pkAcquireMutex(&c->catMutex);
  // New entries go to the tail, so changes for the same volume are carried out in the order they
  // were queued.
  x->prev = c->catTail;
  if (c->catTail != nullptr) c->catTail->next = x;
  else c->catHead = x;
  c->catTail = x;
  pkReleaseMutex(&c->catMutex);
  // The caller gets the result of the whole queue, so a failure may come from an older entry and
  // not from this volume.
  return AttemptCatChange(lib);
}

int AttemptCatChange(MmsLibDesc* lib) {
  FlagConfig* c = Config(lib);
  if (c == nullptr) return 0;
  pkAcquireMutex(&c->catMutex);
  // The whole queue is detached under the mutex and worked off without it, as library operations
  // can take long. From then on CancelCatChange and PurgeCatChange no longer find these entries.
  FlagCatChange* x = c->catHead;
  c->catHead = c->catTail = nullptr;
  pkReleaseMutex(&c->catMutex);
  if (x == nullptr) return 0;
  TRACE(TR_MMSFLAG, "For library %s, attempting cat chg.\n", lib->name);
  bool failed = false;
  while (x != nullptr) {
    FlagCatChange* next = x->next;
    uint16_t source = 0;
    int rc = 0;
    // A change to scratch first asks for the volume's present category and names it as the source;
    // other targets pass 0. If the query fails, the change itself is not tried.
    if (x->category == lib->scratchCategory) rc = LibQueryVolData(lib, x->volume, &source, nullptr);
    if (rc == 0) rc = LibSetVolCat(lib, x->volume, source, x->category);
    if (rc != 0) failed = true;
    // The entry is freed whether its change worked or not; it is not put back on the queue.
    PK_FREE(x);
    x = next;
  }
  // One message covers the whole run, however many changes failed.
  if (failed) outMountMsgf(8358, lib->name);
  return failed ? FLAG_RC_OPERATION : 0;
}

void CancelCatChange(MmsLibDesc* lib, const char* volume) {
  FlagConfig* c = Config(lib);
  if (c == nullptr) return;
  TRACE(TR_MMSFLAG, "For library %s, cancelling cat chg; vol=%s.\n", lib->name, volume);
  pkAcquireMutex(&c->catMutex);
  for (FlagCatChange* x = c->catHead; x != nullptr; x = x->next) {
    // The oldest entry with this name is removed. The loop must end after that, because stepping
    // on would read the freed entry.
    if (std::strcmp(x->volume, volume) != 0) continue;
    if (x->prev != nullptr) x->prev->next = x->next;
    else c->catHead = x->next;
    if (x->next != nullptr) x->next->prev = x->prev;
    else c->catTail = x->prev;
    PK_FREE(x);
    break;
  }
  pkReleaseMutex(&c->catMutex);
}

void PurgeCatChange(MmsLibDesc* lib) {
  FlagConfig* c = Config(lib);
  if (c == nullptr) return;
  TRACE(TR_MMSFLAG, "For library %s, purging cat chg queue.\n", lib->name);
  pkAcquireMutex(&c->catMutex);
  // Detached in the same way as in AttemptCatChange, but the entries are freed without a library
  // operation.
  FlagCatChange* x = c->catHead;
  c->catHead = c->catTail = nullptr;
  pkReleaseMutex(&c->catMutex);
  while (x != nullptr) {
    FlagCatChange* next = x->next;
    PK_FREE(x);
    x = next;
  }
}

// Giving a drive back is used as an occasion to try the waiting category changes. Their result is
// ignored, so the drive is returned in either case.
void ReturnDrive(MmsDriveDesc* drive) {
  (void)AttemptCatChange(drive->library);
  MmsReturnDrive(drive);
}

void ReleaseDrive(MmsDriveDesc* drive) {
  (void)AttemptCatChange(drive->library);
  MmsReleaseDrive(drive);
}

// Sets the category; a failure is queued and attempted once more.
void SetOrQueue(MmsLibDesc* lib, const char* volume, uint16_t category) {
  // The source category follows the same rule as in AttemptCatChange. A change that fails here is
  // tried a second time through the queue, together with whatever else waits there.
  uint16_t source = 0;
  int rc = 0;
  if (category == lib->scratchCategory) rc = LibQueryVolData(lib, volume, &source, nullptr);
  if (rc == 0) rc = LibSetVolCat(lib, volume, source, category);
  // The queued attempt reports its own failure (8358).
  if (rc != 0 && QueueCatChange(lib, volume, category) == MMS_RC_NO_MEMORY) outMountMsgf(8358, lib->name);
}

// ---------------------------------------------------------------------------
// The library's device type and a volume's inventory status
// ---------------------------------------------------------------------------

int GetLibDevType(MmsLibDesc* lib) {
  MmsLockMutex();
  FlagConfig* c = Config(lib);
  // A known type is answered from the configuration without looking at the drives.
  // FlagEndDeleteDrive resets it to 998 when a drive is gone.
  if (c != nullptr && c->devType != FLAG_DEVTYPE_UNKNOWN) {
    const int cached = c->devType;
    MmsUnlockMutex();
    return cached;
  }
  if (MmsAcquireDriveList(lib->name) != 0) {
    MmsUnlockMutex();
    OUT_DIAG("Unable to acquire drive list for library %s.~", lib->name);
    return FLAG_DEVTYPE_UNKNOWN;
  }
  int value = FLAG_DEVTYPE_UNKNOWN;
  if (lib->driveHead == nullptr) TRACE(TR_MMSFLAG, "Unable to acquire a drive of library %s.\n", lib->name);
  // Type 3 is kept but does not end the search, so a later drive can give a more specific one:
  // drives of types 3 and 25 give 25, and drives of type 3 alone give 3.
  for (MmsDriveDesc* d = lib->driveHead;
       d != nullptr && (value == FLAG_DEVTYPE_UNKNOWN || value == FLAG_DEVTYPE_CARTRIDGE); d = d->next) {
    // A drive of type 0xFFFF has none recorded. If a path to it can be had, it counts as type 8;
    // if not, it leaves the value as it is.
    if (d->devType != 0xFFFF) {
      value = d->devType;
    } else {
      char source[mm::MMS_SOURCE_NAME_SIZE] = "";
      int type = NA_SOURCE_DATAMOVER, devType = 0;
      if (mm::MmsAcquireDrivePath(nullptr, d, source, &type, &devType, 0, 0) == 0) {
        mm::MmsReleaseDrivePath(d, source, type, 0, 0, 0);
        value = FLAG_DEVTYPE_6720;
      }
    }
  }
  MmsReleaseDriveList(lib->name);
  c = Config(lib);
  // An unknown result is not stored, so the next call searches again.
  if (value != FLAG_DEVTYPE_UNKNOWN && c != nullptr) {
    c->devType = value;
    TRACE(TR_MMSFLAG, "The devType of library %s is %d.\n", lib->name, value);
  }
  MmsUnlockMutex();
  return value;
}

int FetchVolumeStatus(const char* library, const char* volume, int* present, int* status) {
  *present = 0;
  *status = -1;
  // Both outputs already hold their defaults, absent and -1, so they are defined on each early
  // return as well.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return MMS_RC_INTERNAL;
  if (MmsLockUniverse(t, 3) != 0) {
    tmAbort(t);
    return MMS_RC_NO_UNIVERSE;
  }
  // The code of the lookup is returned after the universe and the transaction have been released
  // in turn.
  int rc = MmsTestLibVolume(t, library, volume, present, status, nullptr);
  MmsUnlockUniverse(t);
  tmEnd(t);
  return rc;
}

}  // namespace mm::flag

// ---------------------------------------------------------------------------
// Deleted and rejected volumes, status changes
// ---------------------------------------------------------------------------

namespace {

// Finds the library and raises its count under one hold of the mutex, so the descriptor cannot go
// in between. A library without a configuration is treated like an unknown one. Each success has
// to be paired with Unreference.
MmsLibDesc* Reference(const char* library) {
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib != nullptr && Config(lib) != nullptr) lib->referenceCount += 1;
  else lib = nullptr;
  MmsUnlockMutex();
  return lib;
}

void Unreference(MmsLibDesc* lib) {
  MmsLockMutex();
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
}

}  // namespace

int FlagDeleteVolume(const char* library, const char* volume) {
  MmsLibDesc* lib = Reference(library);
  if (lib == nullptr) return MMS_RC_NO_LIBRARY;
  // The cartridge goes to scratch after the inventory was updated and not otherwise. A failure of
  // either step does not show in the result, which reports just an unknown library.
  if (MmsUpdateInvEntry(library, volume, 0, 0, nullptr, 0, 1) == 0) SetOrQueue(lib, volume, lib->scratchCategory);
  Unreference(lib);
  return 0;
}

// Unlike a deletion, this leaves the cartridge's category alone.
int FlagRejectVolume(const char* library, const char* volume) {
  MmsLibDesc* lib = Reference(library);
  if (lib == nullptr) return MMS_RC_NO_LIBRARY;
  (void)MmsUpdateInvEntry(library, volume, 1, 0, nullptr, 0, 0);
  Unreference(lib);
  return 0;
}

// The dispatcher passes (volume, old status, new status, commit) as values.
void FlagEndUpdateLibVol(MmsLibDesc* lib, void* volume, void* oldStatus, void* newStatus, void* commit) {
  // The category follows the recorded status, so nothing is done for an update that was not
  // committed or that kept the status.
  if (lib == nullptr || volume == nullptr || commit == nullptr || Config(lib) == nullptr) return;
  const int before = static_cast<int>(reinterpret_cast<intptr_t>(oldStatus));
  const int after = static_cast<int>(reinterpret_cast<intptr_t>(newStatus));
  if (before == after) return;
  // Status 1 means private and any other new status scratch: with the default categories, a change
  // from 0 to 1 moves the volume to 300.
  SetOrQueue(lib, static_cast<const char*>(volume), after == 1 ? lib->privateCategory : lib->scratchCategory);
}

// ---------------------------------------------------------------------------
// Attribute validation
// ---------------------------------------------------------------------------

int FlagValidateLibAttribs(MmsLibAttribs* current, MmsLibAttribs* requested, void* result, int* bad) {
  // The result starts as a copy of the current attributes, or as zeros for a new library, and the
  // requested ones are laid over it. After a failure it may be partly merged and must not be used.
  auto* merged = static_cast<MmsLibAttribs*>(result);
  if (requested == nullptr || merged == nullptr) return MMS_RC_INTERNAL;
  if (bad != nullptr) *bad = 0;
  if (current != nullptr) *merged = *current;
  else std::memset(merged, 0, sizeof *merged);
  const uint32_t allowed = MMS_LA_LIBTYPE | MMS_LA_DEVICES | MMS_LA_SCRATCHCAT | MMS_LA_PRIVATECAT | MMS_LA_SHARED |
                           MMS_LA_PATHSOURCE | MMS_LA_OLDCATEGORY;
  const uint32_t p = requested->present;
  // The categories of an existing library are fixed: naming the present value is accepted, another
  // one gives 163. The old category can still be set as long as none is present.
  if (current != nullptr) {
    if ((p & MMS_LA_SCRATCHCAT) != 0 && requested->scratchCategory != current->scratchCategory) {
      if (bad != nullptr) *bad = MMS_LA_SCRATCHCAT;
      return 163;
    }
    if ((p & MMS_LA_PRIVATECAT) != 0 && requested->privateCategory != current->privateCategory) {
      if (bad != nullptr) *bad = MMS_LA_PRIVATECAT;
      return 163;
    }
    if ((p & MMS_LA_OLDCATEGORY) != 0 && (current->present & MMS_LA_OLDCATEGORY) != 0 &&
        requested->oldCategory != current->oldCategory) {
      OUT_DIAG("The old scratch category has changed: %d~", requested->oldCategory);
      if (bad != nullptr) *bad = MMS_LA_OLDCATEGORY;
      return 163;
    }
  }
  // Walks the bits from the lowest up until the shift leaves 0. The first one that this library
  // type does not allow is reported in `*bad` with 162.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((p & bit) == 0) continue;
    if ((allowed & bit) == 0) {
      if (bad != nullptr) *bad = static_cast<int>(bit);
      return 162;
    }
    switch (bit) {
      case MMS_LA_LIBTYPE: merged->libType = requested->libType; break;
      case MMS_LA_DEVICES:
        merged->deviceCount = requested->deviceCount;
        std::memcpy(merged->devices, requested->devices, sizeof merged->devices);
        break;
      case MMS_LA_SCRATCHCAT: merged->scratchCategory = requested->scratchCategory; break;
      case MMS_LA_PRIVATECAT: merged->privateCategory = requested->privateCategory; break;
      case MMS_LA_SHARED: merged->shared = requested->shared; break;
      case MMS_LA_PATHSOURCE:
        merged->sourceName = requested->sourceName;
        merged->sourceType = requested->sourceType;
        merged->dmType = requested->dmType;
        break;
      case MMS_LA_OLDCATEGORY: merged->oldCategory = requested->oldCategory; break;
      default: break;
    }
    merged->present |= bit;
  }
  // A category of 0 counts as not given, and the default is marked as present like a requested
  // one.
  if ((merged->present & MMS_LA_SCRATCHCAT) == 0 || merged->scratchCategory == 0) {
    merged->scratchCategory = FLAG_CAT_DEFAULT_SCRATCH;
    merged->present |= MMS_LA_SCRATCHCAT;
  }
  if ((merged->present & MMS_LA_PRIVATECAT) == 0 || merged->privateCategory == 0) {
    merged->privateCategory = FLAG_CAT_DEFAULT_PRIVATE;
    merged->present |= MMS_LA_PRIVATECAT;
  }
  // Compared after the defaults are filled in, so a single given value can clash: a scratch
  // category of 300 without a private one meets the default 300 and is refused, with the scratch
  // category reported.
  if (merged->scratchCategory == merged->privateCategory) {
    // Both 301: the private category is the one that moved off its default.
    const bool bothScratch = merged->scratchCategory == FLAG_CAT_DEFAULT_SCRATCH;
    if (bad != nullptr) *bad = bothScratch ? MMS_LA_PRIVATECAT : MMS_LA_SCRATCHCAT;
    return 162;
  }
  return 0;
}

int FlagValidateDriveAttribs(MmsLibDesc*, MmsDriveDesc* current, MmsDriveAttrs* requested, void* result, int* bad) {
  // Merges in the way of FlagValidateLibAttribs, with 166 for an attribute that is not allowed.
  auto* merged = static_cast<MmsDriveAttrs*>(result);
  if (requested == nullptr || merged == nullptr) return MMS_RC_INTERNAL;
  if (bad != nullptr) *bad = 0;
  if (current != nullptr) {
    mm::drive::RetrieveAttribs(current, merged);
  } else {
    std::memset(merged, 0, sizeof *merged);
    // For a new drive these values are taken over without their presence bits, so the check of the
    // bits below does not see them.
    merged->devType = requested->devType;
    merged->readFormats = requested->readFormats;
    merged->writeFormats = requested->writeFormats;
    merged->online = requested->online;
    merged->model = requested->model;
    merged->element = requested->element;
    merged->inquiryDevType = requested->inquiryDevType;
  }
  const uint32_t allowed = MMS_DA_DEVICE | MMS_DA_ONLINE | MMS_DA_INQUIRY;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((requested->present & bit) == 0) continue;
    if ((allowed & bit) == 0) {
      if (bad != nullptr) *bad = static_cast<int>(bit);
      return 166;
    }
    if (bit == MMS_DA_DEVICE) StrCopyCut(merged->device, sizeof merged->device, requested->device);
    if (bit == MMS_DA_ONLINE) merged->online = requested->online;
    if (bit == MMS_DA_INQUIRY) {
      StrCopyCut(merged->inquiryString, sizeof merged->inquiryString, requested->inquiryString);
      merged->inquiryDevType = requested->inquiryDevType;
    }
    merged->present |= bit;
  }
  // A type of 0xFFFF is not known yet and passes; a known one must be supported by the drive
  // layer, or the result is 182.
  if (merged->devType != 0xFFFF && PvrLibrarySupportsDevType(merged->devType, 2) == 0) return FLAG_RC_DEVTYPE;
  return 0;
}

// ---------------------------------------------------------------------------
// Define, update and delete hooks
// ---------------------------------------------------------------------------

int FlagBeginDefineLib(tmTxnDesc*, MmsLibDesc* lib) {
  bool checked = false;
  // Without a named device there is nothing to talk to: the check and the inventory are left out
  // and `basicCfgBuilt` is not set here.
  if (lib->autoHead != nullptr && lib->autoHead->dev[0] != '\0') {
    if (ValidateDevices(lib, lib->autoHead) != 0) return FLAG_RC_OPERATION;
    checked = true;
  }
  MmsLockMutex();
  int rc = CreateConfig(lib);
  MmsUnlockMutex();
  if (rc != 0) return rc;
  if (checked && pkGetAnchor(ANCHOR_TXN) != nullptr) {
    PurgeCatChange(lib);
    FlagInvList list{};
    rc = BuildInvList(lib, 0, 1, &list);
    // BuildInvList has already emptied the list. The configuration stays behind for
    // FlagEndDefineLib, which destroys it when the definition is not committed.
    if (rc != 0) return rc;
    for (FlagInvItem* x = list.head; x != nullptr; x = x->next) {
      // Cartridges found in the scratch category are moved to private, so that the new library
      // does not start with scratch volumes it has no record of. Failures are ignored, and the
      // message names the category found.
      if (x->category == lib->scratchCategory) (void)LibSetVolCat(lib, x->volume, x->category, lib->privateCategory);
      outMountMsgf(8774, x->volume, lib->name, static_cast<int>(x->category));
    }
    DestroyInvList(&list);
  }
  if (checked) lib->basicCfgBuilt = 1;
  return 0;
}

void FlagEndDefineLib(MmsLibDesc* lib, int commit) {
  TRACE(TR_MMSFLAG, "DEFINE LIBRARY ended for 661X library %s; outcome=%s.\n", lib->name, commit ? "COMMIT" : "ABORT");
  if (commit == 0) {
    MmsLockMutex();
    DestroyConfig(lib);
    MmsUnlockMutex();
  }
}

int FlagBeginUpdateLib(tmTxnDesc*, MmsLibUpdate* update) {
  if (update == nullptr || update->library == nullptr) return MMS_RC_INTERNAL;
  // An update without new devices leaves nothing to check.
  if (update->autoHead == nullptr) return 0;
  return ValidateDevices(update->library, update->autoHead);
}

void FlagEndUpdateLib(MmsLibUpdate*, int) {}

int FlagBeginDeleteLib(tmTxnDesc* t, MmsLibDesc* lib) {
  TRACE(TR_MMSFLAG, "Beginning deletion of 661X library %s.\n", lib->name);
  MmsLockMutex();
  FlagConfig* c = Config(lib);
  // The residual list lives in the configuration, so one is made for a library that was never
  // initialised.
  if (c == nullptr && CreateConfig(lib) == 0) c = Config(lib);
  MmsUnlockMutex();
  if (c == nullptr) return MMS_RC_NO_MEMORY;
  auto freeResidual = [&] {
    while (FlagResidual* r = c->residual) {
      c->residual = r->next;
      PK_FREE(r);
    }
  };
  // Drops names left from an earlier deletion attempt, before new ones are collected.
  freeResidual();
  // The transaction belongs to the caller. The error returns from here on neither end nor abort
  // it, and the row deletions take effect with its commit.
  if (MmsLockUniverse(t, 6) != 0) return MMS_RC_NO_UNIVERSE;
  TableHandle* table = nullptr;
  int rc = tbOpen(t, "MMS.Lib.Inventory", &table);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, "MMS.Lib.Inventory");
    return MMS_RC_INTERNAL;
  }
  ColumnVector low[MMS_INV_COLUMNS] = {}, high[MMS_INV_COLUMNS] = {};
  low[0] = tbStringColumn(lib->name);
  high[0] = low[0];
  if (tbSearchBounds(table, low, 1, 0, high, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, "MMS.Lib.Inventory");
    return MMS_RC_INTERNAL;
  }
  // The names first, then the deletions, so that no scan runs over rows
  // that are being deleted.
  std::vector<std::string> volumes;
  for (;;) {
    ColumnVector row[MMS_INV_COLUMNS] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    const int fetched = tbFetchNext(table, row, buffer, sizeof buffer);
    if (fetched == TB_NOT_FOUND) break;
    if (fetched != 0) {
      outMsgf(105, __FILE__, __LINE__, "MMS.Lib.Inventory");
      return MMS_RC_INTERNAL;
    }
    char library[32], volume[MMS_VOLNAME_SIZE];
    tbTextColumn(row[0], library, sizeof library);
    tbTextColumn(row[1], volume, sizeof volume);
    if (std::strcmp(library, lib->name) == 0) volumes.emplace_back(volume);
  }
  for (const std::string& volume : volumes) {
    auto* r = static_cast<FlagResidual*>(PK_ALLOC(sizeof(FlagResidual)));
    if (r == nullptr) {
      rc = MMS_RC_NO_MEMORY;
      break;
    }
    StrCopyCut(r->volume, sizeof r->volume, volume.c_str());
    // The name is put on the residual list before its row is deleted; the key below points into
    // this entry, so the entry has to outlive the call.
    r->next = c->residual;
    c->residual = r;
    ColumnVector key[MMS_INV_COLUMNS] = {};
    key[0] = tbStringColumn(lib->name);
    key[1] = tbStringColumn(r->volume);
    if (tbDelete(table, key, nullptr, 0) != 0) {
      OUT_DIAG("Unable to delete LBI row; lib=%s, vol=%.*s.~", lib->name, static_cast<int>(volume.size()),
               volume.c_str());
      rc = MMS_RC_INTERNAL;
      break;
    }
  }
  // After a failure the list is emptied, while the rows deleted so far are left to the outcome of
  // the caller's transaction.
  if (rc != 0) freeResidual();
  return rc;
}

void FlagEndDeleteLib(MmsLibDesc* lib, int commit) {
  FlagConfig* c = Config(lib);
  if (c == nullptr) return;
  // The names are freed with either outcome but traced just for a commit. The configuration goes
  // with a committed deletion and stays when the library does.
  while (FlagResidual* r = c->residual) {
    c->residual = r->next;
    if (commit != 0) TRACE(TR_MMSFLAG, "Residual volume %s in library %s.\n", r->volume, lib->name);
    PK_FREE(r);
  }
  if (commit != 0) {
    MmsLockMutex();
    DestroyConfig(lib);
    MmsUnlockMutex();
  }
}

int FlagBeginDefineDrive(tmTxnDesc*, MmsDriveDesc* drive) {
  // A part left from before is freed first, so that the new one does not replace a pointer still
  // owning memory.
  FreeDrivePart(drive);
  return CreateDrivePart(drive);
}

void FlagEndDefineDrive(MmsDriveDesc* drive, int commit) {
  if (commit == 0) FreeDrivePart(drive);
}

int FlagBeginUpdateDrive(tmTxnDesc*, MmsDriveUpdate* update) {
  MmsDriveDesc* drive = update->drive;
  TRACE(TR_MMSFLAG, "Beginning updating drive %s.\n", drive->name);
  drive->remoteDrive = 0;
  int32_t number = -1, second = 0;
  if ((update->attribs.present & MMS_DA_DEVICE) != 0) {
    // FindDevNo takes the device name from the drive, so the new name is put there for the call
    // and the old one restored before the result is looked at. The drive keeps its present name
    // while the update can still fail.
    char saved[sizeof drive->device];
    std::memcpy(saved, drive->device, sizeof saved);
    StrCopyCut(drive->device, sizeof drive->device, update->attribs.device);
    const int rc = FindDevNo(drive, &number, &second, -1);
    std::memcpy(drive->device, saved, sizeof saved);
    if (rc != 0) return FLAG_RC_DEVICE_NUMBER;
  }
  // The old part is set aside in the update, not freed, because FlagEndUpdateDrive needs it if the
  // update is not committed. Without a new device name, the new part starts with device number -1.
  void* old = drive->libTypeData;
  drive->libTypeData = nullptr;
  if (CreateDrivePart(drive) != 0) {
    drive->libTypeData = old;
    return MMS_RC_NO_MEMORY;
  }
  DrivePart(drive)->deviceNumber = number;
  DrivePart(drive)->second = second;
  update->libTypeData = old;
  return 0;
}

void FlagEndUpdateDrive(MmsDriveUpdate* update, int commit) {
  MmsDriveDesc* drive = update->drive;
  // An abort frees the new part and puts the old one back; a commit frees the old one. The
  // update's pointer is then cleared, so the part has one owner.
  if (commit == 0) {
    FreeDrivePart(drive);
    drive->libTypeData = update->libTypeData;
  } else if (update->libTypeData != nullptr) {
    PK_FREE(update->libTypeData);
  }
  update->libTypeData = nullptr;
}

int FlagBeginDeleteDrive(tmTxnDesc*, MmsDriveDesc*) { return 0; }

void FlagEndDeleteDrive(MmsDriveDesc* drive, int commit) {
  MmsLibDesc* lib = drive->library;
  if (commit != 0) {
    MmsLockMutex();
    // The type may have come from the deleted drive, so GetLibDevType has to work it out again
    // from those that remain.
    if (FlagConfig* c = Config(lib)) c->devType = FLAG_DEVTYPE_UNKNOWN;
    MmsUnlockMutex();
    FreeDrivePart(drive);
    return;
  }
  MmsLockMutex();
  FlagConfig* c = Config(lib);
  // The deletion was not committed and the drive stays. If it has no part while the library is
  // online or being initialised, it is put offline and the date is recorded.
  if (DrivePart(drive) == nullptr && c != nullptr && (lib->online != 0 || c->activityCount[FLAG_ACT_INIT] > 0)) {
    OUT_DIAG("Drive %s in library %s being marked offline.~", drive->name, lib->name);
    drive->online = 0;
    LocalDate(&drive->offlineDate);
  }
  MmsUnlockMutex();
}

// ---------------------------------------------------------------------------
// The row
// ---------------------------------------------------------------------------

const MmsLibCallVector* MmsFlagLibRow() {
  // Built once, at the first call, and shared by later ones; C++ makes this initialisation safe
  // between threads. Slots not named here stay zero.
  static const MmsLibCallVector row = [] {
    MmsLibCallVector r{};
    r.Initialize = FlagInitialize;
    r.MountVolume = FlagMountVolume;
    r.DismountVolume = FlagDismountVolume;
    r.DeleteVolume = FlagDeleteVolume;
    r.RejectVolume = FlagRejectVolume;
    r.ValidateLibAttribs = FlagValidateLibAttribs;
    r.ValidateDriveAttribs = FlagValidateDriveAttribs;
    r.BeginDefineLib = FlagBeginDefineLib;
    r.EndDefineLib = FlagEndDefineLib;
    r.BeginUpdateLib = FlagBeginUpdateLib;
    r.EndUpdateLib = FlagEndUpdateLib;
    r.BeginDeleteLib = FlagBeginDeleteLib;
    r.EndDeleteLib = FlagEndDeleteLib;
    r.BeginDefineDrive = FlagBeginDefineDrive;
    r.EndDefineDrive = FlagEndDefineDrive;
    r.BeginUpdateDrive = FlagBeginUpdateDrive;
    r.EndUpdateDrive = FlagEndUpdateDrive;
    r.BeginDeleteDrive = FlagBeginDeleteDrive;
    r.EndDeleteDrive = FlagEndDeleteDrive;
    r.CheckinVolume = FlagCheckinVolume;
    r.CheckoutVolume = FlagCheckoutVolume;
    r.LabelVolume = FlagLabelVolume;
    // Nothing happens at the beginning of a volume update; the category change waits for
    // FlagEndUpdateLibVol, where the outcome is known.
    r.BeginUpdateLibVol = [](void*, void*) -> int { return 0; };
    r.EndUpdateLibVol = FlagEndUpdateLibVol;
    r.Audit = FlagAudit;
    r.SetLibDevice = FlagSetLibDevice;
    r.RemountVolume = FlagRemountVolume;
    return r;
  }();
  return &row;
}
