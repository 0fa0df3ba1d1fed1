// The SCSI library type's row of the library-type vector: initialisation,
// mounts, dismounts and side access through the changer, the volume status
// changes, the validation and the two halves of library and drive
// definitions, the dispatch of check-in, check-out and labelling to the
// element model's workers, and the library-inventory lines of the device
// configuration file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/dd.h"
#include "table/tb.h"

using namespace mm::scsi;

namespace {

constexpr const char* kInventory = "MMS.Lib.Inventory";
constexpr int kAnyDevType = 998;
constexpr int kInquiryBytes = 252;
constexpr int kInquiryTries = 4;
// Failures that leave the volume mounted for another try. Counting from 0, the first four return
// early with dismountRetries 1 to 4; the fifth makes it 5 and the dismount is given up.
constexpr int kMaxDismountFailures = 4;

const char* NameOf(const MmsLibDesc* lib) { return lib != nullptr ? lib->name : ""; }

// The zeroed record gets SCSI_NO_HOME explicitly, so that a new drive does not seem to hold a
// cartridge from element 0. The drive owns the record through libTypeData; FreeDriveStateOf frees
// it.
ScsiDriveState* NewDriveState() {
  auto* s = static_cast<ScsiDriveState*>(PK_ALLOC(sizeof(ScsiDriveState)));
  if (s == nullptr) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->loadedHome = SCSI_NO_HOME;
  return s;
}

// Clearing the pointer makes a second call harmless and lets the define steps, which allocate only
// where it is null, build a new record.
void FreeDriveStateOf(MmsDriveDesc* drive) {
  if (drive->libTypeData != nullptr) PK_FREE(drive->libTypeData);
  drive->libTypeData = nullptr;
}

// The element configuration (when built), the mutex and the record.
void DropExtension(MmsLibDesc* lib) {
  // The elements are destroyed before the record that holds them, and only when they were built.
  // Both flags end at 0, so a later definition starts from the beginning.
  if (Config(lib) == nullptr) return;
  if (lib->libInfoBuild != 0) DestroyConfig(lib);
  lib->libInfoBuild = 0;
  FreeConfigRecord(lib);
  lib->basicCfgBuilt = 0;
}

// True for a library that has been defined but has no path to its changer yet.
bool NoDevice(const MmsLibDesc* lib) { return lib->autoHead == nullptr || lib->autoHead->dev[0] == '\0'; }

bool OpticalType(int devType) {
  return devType == DEVTYPE_OPTICAL || devType == DEVTYPE_WORM || devType == DEVTYPE_WORM12 ||
         devType == DEVTYPE_WORM14;
}

// The device type of the library's first drive (998 for none or unknown);
// the media-management mutex is taken.
int FirstDriveType(MmsLibDesc* lib) {
  MmsLockMutex();
  // A first drive whose type is still 0xFFFF gives the same answer as no drive at all.
  int devType = kAnyDevType;
  if (lib->driveHead != nullptr && lib->driveHead->devType != 0xFFFF) devType = lib->driveHead->devType;
  MmsUnlockMutex();
  return devType;
}

// Takes the mutex and the flag separately, so that it does not depend on one request type.
bool Cancelled(MutexHandle* mutex, const int32_t* flag) {
  pkAcquireMutex(mutex);
  const bool cancelled = *flag != 0;
  pkReleaseMutex(mutex);
  return cancelled;
}

}  // namespace

namespace mm::scsi {

void CountMounted(MmsLibDesc* lib, int delta) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr) return;
  pkAcquireMutex(&c->mutex);
  c->mountCount += delta;
  // The count does not go below zero: a dismount of a volume that was never counted, 0 with delta
  // -1, leaves 0.
  if (c->mountCount < 0) c->mountCount = 0;
  pkReleaseMutex(&c->mutex);
}

}  // namespace mm::scsi

// ---------------------------------------------------------------------------
// Initialisation, mounts, dismounts, sides, volume status
// ---------------------------------------------------------------------------

int ScsiInitialize(MmsLibDesc* lib) {
  // A return of 0 means that the initialisation thread was started, not that the library is ready;
  // the rest of the work goes on in InitThread.
  int rc = CreateConfigRecord(lib);
  if (rc != 0) return rc;
  // The reference is taken before the thread starts, so that the library is already held when the
  // thread runs. It is given back here only when no thread began.
  lib->referenceCount += 1;
  lib->basicCfgBuilt = 1;
  if (mm::Neighbours().beginThread(InitThread, lib, "InitThread") != 0) {
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    return MMS_RC_INTERNAL;
  }
  return 0;
}

int ScsiMountVolume(char* volumeName, const char*, MmsMountReq* request, pvrMountDesc* mp) {
  // The mount goes in fixed steps: read the device class, find the library, prepare a private
  // volume, begin the activity, acquire a drive, then move the cartridge. Each failure undoes the
  // steps before it as far as they belong to this routine.
  if (volumeName == nullptr || request == nullptr || mp == nullptr || mp->devClass == nullptr)
    return SCSI_RC_MOUNT_FAILED;
  std::string library;
  int devType = 0;
  int mountWait = 0;
  PVRV* v = pvrVars();
  if (v != nullptr) {
    // The device class is read under the mutex and a shared latch, and what is needed is copied,
    // so that neither is held during the mount itself.
    pkAcquireMutex(&v->mutex);
    AcquireLatchSpecific(&mp->devClass->latch, LATCH_SHARED, &v->mutex, "ScsiMountVolume");
  }
  library = mp->devClass->library;
  devType = mp->devClass->devType;
  mountWait = mp->devClass->mountWait;
  if (v != nullptr) {
    ReleaseLatchSpecific(&mp->devClass->latch, "ScsiMountVolume");
    pkReleaseMutex(&v->mutex);
  }
  // Cleared at the start, so that a mount that fails early leaves no drive from before in the
  // descriptor.
  mp->drive = nullptr;

  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library.c_str(), 1);
  MmsUnlockMutex();
  if (lib == nullptr) return MMS_RC_NO_LIBRARY;
  // This mode takes a separate mount path and skips the volume and drive steps below.
  if (lib->mode == 1) {
    MmsDriveDesc* drive = nullptr;
    return NoReadDbMount(lib, volumeName, request->side, request->format, request->mode, mp, &drive);
  }
  const bool scratch = request->scratch != 0;
  // A scratch volume is there to be written, so a read-only request for one is refused unless the
  // mount is made for a client.
  if (scratch && request->mode == 0 && mp->forClient == 0) {
    TRACE(TR_MMSSCSI, "Cannot request scratch mounts in read-only mode.\n");
    return SCSI_RC_MOUNT_FAILED;
  }
  char name[MMS_VOLNAME_SIZE];
  name[0] = '\0';
  if (!scratch) {
    int rc = MmsEnsureVolPresent(lib->name, volumeName, devType, mountWait, mp);
    // A volume that is not in the library gets its own message and return code; other failures of
    // this step become the general mount failure.
    if (rc == SCSI_RC_VOLUME_NOT_IN_LIB) {
      outMountMsgf(8313, volumeName, lib->name);
      return SCSI_RC_VOLUME_UNUSABLE;
    }
    if (rc != 0) return SCSI_RC_MOUNT_FAILED;
    std::snprintf(name, sizeof name, "%s", volumeName);
    rc = PreparePrivateVolume(lib->name, name);
    if (rc != 0) return rc;
  }
  // A scratch mount has no volume name at this point, so only a private volume is released.
  auto releaseVolume = [&] {
    if (!scratch) MmsReleaseLibVolume(lib->name, name);
  };
  if (BeginActivity(lib->name, ACT_MOUNT, nullptr) != 0) {
    releaseVolume();
    return SCSI_RC_MOUNT_FAILED;
  }
  MmsDriveDesc* drive = nullptr;
  int rc = MmsAcquireDrive(mp, request->format, request->mode, &drive, nullptr);
  if (rc != 0 || drive == nullptr) {
    releaseVolume();
    EndActivity(lib->name, ACT_MOUNT);
    // Only 241 is told apart as having no drive; any other failure, and a success without a drive,
    // becomes the general one.
    return rc == 241 ? SCSI_RC_NO_DRIVE : SCSI_RC_MOUNT_FAILED;
  }
  const int twoSided = PvrIsTwoSidedOptical(drive) != 0 ? 1 : 0;
  // The cartridge is turned on its way into the drive only when it is two-sided and a side other
  // than 0 is wanted.
  const int flip = twoSided != 0 && request->side != 0 ? 1 : 0;
  int mounted = 0;
  if (scratch) {
    // `name` is still empty here and receives the volume that is chosen. It is used for the
    // message and copied back to the caller below.
    rc = MountScratchVolume(lib, drive, devType, request->mode, name, request->usage, twoSided, request->side, flip,
                            mp, &mounted);
  } else {
    rc = MountPrivateVolume(lib, drive, devType, request->mode, name, request->usage, request->empty, twoSided,
                            request->side, flip, mp, &mounted);
  }
  if (rc == 0 && mounted != 0) {
    MmsLockMutex();
    mp->drive = drive;
    MmsUnlockMutex();
    CountMounted(lib, 1);
    outMountMsgf(8337, PvrDevTypeString(devType), name, MmsGetDriveString(drive));
    // The caller's buffer must hold MMS_VOLNAME_SIZE bytes, since a scratch mount returns the
    // chosen name in it.
    std::snprintf(volumeName, MMS_VOLNAME_SIZE, "%s", name);
    EndActivity(lib->name, ACT_MOUNT);
    return 0;
  }
  // A mount that reports success without a volume in the drive failed.
  if (rc == 0) rc = SCSI_RC_MOUNT_FAILED;
  MmsReleaseDrive(drive);
  // A scratch mount that failed before a volume was chosen has no name, so no message is given for
  // one.
  if (name[0] != '\0') outMountMsgf(8381, PvrDevTypeString(devType), name, MmsGetDriveString(drive));
  if (drive->remoteDrive == 0) mp->drive = nullptr;
  EndActivity(lib->name, ACT_MOUNT);
  return rc;
}

int ScsiDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mp) {
  // A dismount ends in one of three ways: done, failed but to be tried again, or given up. Only
  // the first and the last release the drive and the volume and lower the counts.
  if (drive == nullptr || drive->library == nullptr) return 30;
  MmsLibDesc* lib = drive->library;
  const std::string library = lib->name;
  const std::string volume = volumeName != nullptr ? volumeName : "";
  const char* typeName = PvrDevTypeString(drive->pathDevType);
  if (BeginActivity(library.c_str(), ACT_DISMOUNT, nullptr) != 0) {
    outMountMsgf(8469, typeName, volume.c_str(), MmsGetDriveString(drive), library.c_str());
    return 30;
  }
  PvrDisplayMessage(drive, nullptr, 2);
  ScsiDriveState* s = DriveState(drive);
  // The cartridge goes back to the element noted when it was loaded; without a drive record there
  // is no home to name.
  const uint16_t home = s != nullptr ? s->loadedHome : SCSI_NO_HOME;
  // A cartridge lying with its second side up is turned back on the way, so it reaches its slot
  // the way it left it.
  const int flip = s != nullptr && s->isTwoSided != 0 && s->whichSide != 0 ? 1 : 0;
  int cc = -1;
  int result = MoveVolume(lib, drive->element, home, flip, &cc, 0, drive, mp) == 0 ? 0 : 30;
  if (result == 0) {
    outMountMsgf(8468, typeName, volume.c_str(), MmsGetDriveString(drive), library.c_str());
  } else {
    outMountMsgf(8469, typeName, volume.c_str(), MmsGetDriveString(drive), library.c_str());
    if (mp != nullptr) {
      // For these three codes the retries are set past the limit at once, so the dismount is given
      // up on the first failure.
      if (cc == CC_DRIVE_UNLOAD || cc == CC_SOURCE_EMPTY || cc == CC_DESTINATION_FULL)
        mp->dismountRetries = kMaxDismountFailures + 1;
      else
        mp->dismountRetries += 1;
    }
  }
  // The drive, the volume's reservation and the mount count stay as they are, because the
  // cartridge still counts as mounted and the caller can dismount it again. Without a mount
  // descriptor there is no count, and the first failure is final.
  if (result != 0 && mp != nullptr && mp->dismountRetries <= kMaxDismountFailures) {
    EndActivity(library.c_str(), ACT_DISMOUNT);
    return result;
  }
  PvrCloseDrive(drive);
  if (result == 0) {
    ClearDriveState(drive);
    // Mode 1 mounts came through NoReadDbMount, so the end of the volume's use is not recorded for
    // them.
    if (lib->mode != 1) (void)EndVolumeUse(lib, volume.c_str(), 0);
  }
  MmsReleaseLibVolume(library.c_str(), volume.c_str());
  // Cleaning waits until the cartridge is out and comes before the release, while the drive is
  // still held.
  if (result == 0 && drive->needsClean != 0) (void)DoDriveCleaning(drive, nullptr);
  if (result != 0) {
    MmsLockMutex();
    // After giving up nobody knows what the drive holds, so its state says so before it is
    // released to others.
    drive->state = MMS_DRIVE_UNKNOWN;
    MmsUnlockMutex();
  }
  MmsReleaseDrive(drive);
  MmsLockMutex();
  if (mp != nullptr && drive->remoteDrive == 0) mp->drive = nullptr;
  // Lowered here and not on the early return, so that retries of the same dismount do not lower it
  // more than once.
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
  CountMounted(lib, -1);
  EndActivity(library.c_str(), ACT_DISMOUNT);
  return result;
}

int ScsiAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int, int, pvrMountDesc* mp) {
  if (drive == nullptr || drive->library == nullptr) return 30;
  ScsiDriveState* s = DriveState(drive);
  if (s == nullptr || s->isTwoSided == 0) return 30;
  // The wanted side is already up: success without an activity or a move.
  if (s->whichSide == side) return 0;
  const std::string library = drive->library->name;
  if (BeginActivity(library.c_str(), ACT_MOUNT, nullptr) != 0) return 30;
  int rc = FlipVolume(drive, volumeName, side, mp) == 0 ? 0 : 30;
  // Changed only after the turn succeeded, because the dismount works out from it whether to turn
  // the cartridge back.
  if (rc == 0) s->whichSide = side;
  EndActivity(library.c_str(), ACT_MOUNT);
  return rc;
}

int ScsiDeleteVolume(const char* library, const char* volume) {
  // Deletion and rejection use the same inventory update; they differ in which argument is 1, the
  // last one here and the third one for a rejection.
  return MmsUpdateInvEntry(library, volume, 0, 0, nullptr, 0, 1);
}

int ScsiRejectVolume(const char* library, const char* volume) {
  return MmsUpdateInvEntry(library, volume, 1, 0, nullptr, 0, 0);
}

// ---------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------

int ScsiValidateLibAttribs(MmsLibAttribs* oldAttribs, MmsLibAttribs* newAttribs, void* result, int* offending) {
  // The result starts as a copy of the old attributes, or zeroed for a new library, and each
  // attribute present in the new set replaces its field. What the command did not name keeps its
  // old value. After an error the result may be partly filled.
  auto* out = static_cast<MmsLibAttribs*>(result);
  if (newAttribs == nullptr || out == nullptr) return 162;
  if (oldAttribs != nullptr) *out = *oldAttribs;
  else std::memset(out, 0, sizeof *out);
  // The bits are taken from the lowest up, so when several attributes are wrong, `offending` names
  // the lowest one.
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((newAttribs->present & mask) == 0) continue;
    switch (mask) {
      case MMS_LA_LIBTYPE: out->libType = newAttribs->libType; break;
      case MMS_LA_DEVICES:
        // One control device: a SCSI library has one medium changer.
        if (newAttribs->deviceCount >= 2) {
          if (offending != nullptr) *offending = static_cast<int>(mask);
          return 161;
        }
        out->deviceCount = newAttribs->deviceCount;
        std::memcpy(out->devices, newAttribs->devices, sizeof out->devices);
        break;
      case MMS_LA_SHARED: out->shared = newAttribs->shared; break;
      case MMS_LA_WWN: std::memcpy(out->wwn, newAttribs->wwn, sizeof out->wwn); break;
      case MMS_LA_SERIAL: std::memcpy(out->serial, newAttribs->serial, sizeof out->serial); break;
      case MMS_LA_PATHSOURCE:
        out->sourceName = newAttribs->sourceName;
        out->sourceType = newAttribs->sourceType;
        out->dmType = newAttribs->dmType;
        break;
      case MMS_LA_AUTOLABEL: out->autoLabel = newAttribs->autoLabel; break;
      default:
        if (offending != nullptr) *offending = static_cast<int>(mask);
        return 162;
    }
    // The bits add up: the result's set covers the old attributes as well as the new ones.
    out->present |= mask;
  }
  return 0;
}

int ScsiValidateDriveAttribs(MmsLibDesc* lib, MmsDriveDesc* oldDrive, MmsDriveAttrs* newAttribs, void* result,
                             int* offending) {
  // The configuration record must exist even when no elements were built, because it is read
  // further down.
  if (lib == nullptr || Config(lib) == nullptr) return SCSI_RC_NOT_INITIALISED;
  auto* out = static_cast<MmsDriveAttrs*>(result);
  if (newAttribs == nullptr || out == nullptr) return 166;
  mm::drive::StartAttribs(oldDrive, newAttribs, out);
  if (oldDrive == nullptr) out->spare = newAttribs->spare;
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((newAttribs->present & mask) == 0) continue;
    switch (mask) {
      case MMS_DA_DEVICE: std::memcpy(out->device, newAttribs->device, sizeof out->device); break;
      case MMS_DA_ELEMENT: out->element = newAttribs->element; break;
      case MMS_DA_ONLINE: out->online = newAttribs->online; break;
      case MMS_DA_CLEANFREQ: out->cleanFreq = newAttribs->cleanFreq; break;
      case MMS_DA_BYTESPROC: out->bytesProc = newAttribs->bytesProc; break;
      case MMS_DA_WWN: std::memcpy(out->wwn, newAttribs->wwn, sizeof out->wwn); break;
      case MMS_DA_SERIAL: std::memcpy(out->serial, newAttribs->serial, sizeof out->serial); break;
      case MMS_DA_INQUIRY:
        std::memcpy(out->inquiryString, newAttribs->inquiryString, sizeof out->inquiryString);
        out->inquiryDevType = newAttribs->inquiryDevType;
        break;
      default:
        if (offending != nullptr) *offending = static_cast<int>(mask);
        return 166;
    }
    out->present |= mask;
  }
  // A type that is not known yet, 0xFFFF, passes; one that is known must be supported in a
  // library.
  if (out->devType != 0xFFFF && PvrLibrarySupportsDevType(out->devType, 1) == 0) return 182;
  ScsiLibConfig* c = Config(lib);
  if ((newAttribs->present & MMS_DA_ELEMENT) != 0) {
    // An unchanged element is accepted without a look at the configuration, so it passes even when
    // the elements were not built.
    if (oldDrive != nullptr && newAttribs->element == oldDrive->element) return 0;
    // A new element must be one of the drive elements the library reported. With drives at 256 and
    // 257, a request for 300 gives 165 and names the element attribute.
    if (lib->libInfoBuild != 0) {
      for (int i = 0; i < c->driveCount; ++i)
        if (c->drives[i].elem == newAttribs->element) return 0;
      if (offending != nullptr) *offending = static_cast<int>(MMS_DA_ELEMENT);
      return 165;
    }
  } else if (lib->libInfoBuild != 0) {
    // A drive defined before keeps its element (DEFINE PATH changes only
    // its device).
    if (oldDrive != nullptr && oldDrive->element != 0) return 0;
    // Without an element in the command, it can be filled in only when the library has exactly one
    // drive. With two or more the choice would be a guess, so 164 asks for it.
    if (c->driveCount == 1) {
      out->element = c->drives[0].elem;
      out->present |= MMS_DA_ELEMENT;
      return 0;
    }
    if (offending != nullptr) *offending = static_cast<int>(MMS_DA_ELEMENT);
    return 164;
  }
  // Reached when the elements have not been built, so neither a given element can be checked nor a
  // missing one filled in.
  outMountMsgf(8870, lib->name);
  return MMS_RC_NO_MATCH;
}

// ---------------------------------------------------------------------------
// Library and drive definitions
// ---------------------------------------------------------------------------

int ScsiBeginDefineLib(tmTxnDesc*, MmsLibDesc* lib) {
  // Works in two stages: the bare record is made for any library, the elements only once there is
  // a device to ask. A later definition that brings the device finds the record and goes on from
  // there.
  if (lib == nullptr) return MMS_RC_INTERNAL;
  if (lib->basicCfgBuilt == 0) {
    int rc = CreateConfigRecord(lib);
    if (rc != 0) return rc;
    lib->basicCfgBuilt = 1;
  }
  if (NoDevice(lib)) return 0;
  int rc = BuildConfig(lib);
  if (rc != 0) return rc;
  // The mutex and the drive list are held together, so that no drive joins or leaves the chain
  // while it is walked.
  MmsLockMutex();
  rc = MmsAcquireDriveList(lib->name);
  if (rc == 0) {
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr && rc == 0; d = d->next) {
      // A drive that already has a record keeps it, along with what it says about a loaded
      // cartridge.
      if (d->libTypeData != nullptr) continue;
      d->libTypeData = NewDriveState();
      if (d->libTypeData == nullptr) rc = MMS_RC_NO_MEMORY;
    }
    if (rc != 0)
      for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) FreeDriveStateOf(d);
    MmsReleaseDriveList(lib->name);
  }
  MmsUnlockMutex();
  if (rc != 0) return rc;
  lib->basicCfgBuilt = 1;
  // Set only after the elements and the drive records are in place, since other routines take this
  // flag as leave to read the element tables.
  lib->libInfoBuild = 1;
  return 0;
}

void ScsiEndDefineLib(MmsLibDesc* lib, int commit) {
  // A committed definition keeps what the begin step built; an aborted one drops the elements, the
  // mutex and the record.
  if (lib == nullptr || commit != 0) return;
  DropExtension(lib);
}

int ScsiBeginUpdateLib(tmTxnDesc*, MmsLibUpdate* update) {
  if (update == nullptr || update->library == nullptr) return MMS_RC_INTERNAL;
  // The device asked is the one from the update, not the library's current one, so a wrong path is
  // refused before it takes effect.
  MmsLibDesc* lib = update->library;
  MmsAutoDesc* a = update->autoHead;
  if (a == nullptr || a->dev[0] == '\0') return SCSI_RC_DEVICE_ERROR;
  if (OpenAutoDevice(a) != 0) return SCSI_RC_DEVICE_ERROR;
  unsigned char reply[kInquiryBytes];
  int rc = -1;
  // The inquiry is repeated up to four times, and the reply is cleared before each try so that
  // nothing from a failed one remains in it.
  for (int attempt = 0; attempt < kInquiryTries && rc != 0; ++attempt) {
    std::memset(reply, 0, sizeof reply);
    rc = PvrLibAutoIoctl(a, ORVA_DDIOC_INQUIRY, reply, static_cast<int>(DdRecordSize(ORVA_DDIOC_INQUIRY)));
  }
  if (rc != 0) {
    CloseAutoDevice(a);
    return SCSI_RC_DEVICE_ERROR;
  }
  ScsiLibConfig* c = Config(lib);
  // The product is compared only for an online library whose product is already known. Otherwise
  // any changer that answers is accepted; a different product gives 185.
  if (lib->online != 0 && c != nullptr && c->libInfo != nullptr && c->libInfo->product != nullptr &&
      std::memcmp(reply + 20, c->libInfo->product, 16) != 0) {
    rc = 185;
  }
  CloseAutoDevice(a);
  return rc;
}

int ScsiBeginDeleteLib(tmTxnDesc* transaction, MmsLibDesc* lib) {
  if (lib == nullptr) return MMS_RC_INTERNAL;
  // The lock comes before the table is opened, so that no row is read or deleted without it.
  if (MmsLockUniverse(transaction, 6) != 0) return MMS_RC_NO_UNIVERSE;
  TableHandle* h = nullptr;
  int rc = tbOpen(transaction, kInventory, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kInventory);
    return MMS_RC_INTERNAL;
  }
  const std::string name = lib->name;
  // The names first, then the deletions, so that no scan runs over the
  // rows being deleted.
  std::vector<std::string> volumes;
  if (ForEachInvRow(h, name.c_str(), [&](const ColumnVector* row) {
        volumes.push_back(InvText(row[1]));
        return true;
      }) != 0)
    return MMS_RC_INTERNAL;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (const std::string& volume : volumes) {
    // Only library and volume make up the key; the other columns stay zeroed.
    ColumnVector key[MMS_INV_COLUMNS] = {};
    key[0] = tbBytesColumn(name.data(), name.size());
    key[1] = tbBytesColumn(volume.data(), volume.size());
    // One failed deletion fails the whole step. The earlier deletions belong to the caller's
    // transaction, as the table was opened under it.
    if (tbDelete(h, key, buffer, sizeof buffer) != 0) {
      OUT_DIAG("Unable to delete LBI row; lib=%s, vol=%.*s.~", name.c_str(), static_cast<int>(volume.size()),
               volume.data());
      return MMS_RC_INTERNAL;
    }
  }
  return 0;
}

void ScsiEndDeleteLib(MmsLibDesc* lib, int commit) {
  // An aborted deletion leaves the configuration alone, so the library can go on working with it.
  if (lib == nullptr || commit == 0) return;
  if (Config(lib) == nullptr) {
    TRACE(TR_MMSSCSI, "Config descriptor missing for library %s.~\n", lib->name);
    return;
  }
  DropExtension(lib);
}

namespace {

int TestElement(tmTxnDesc* transaction, MmsDriveDesc* drive, uint16_t element) {
  // Mode 1 asks the variant that needs no database and so no transaction. Either way 152 means the
  // element is taken, while a failed test gives the internal error.
  int taken = 0;
  const char* library = NameOf(drive->library);
  int rc = drive->mode == 1 ? MmsTestDriveElementNoDb(library, drive->name, element, &taken)
                            : MmsTestDriveElement(transaction, library, drive->name, element, &taken);
  if (rc != 0) return MMS_RC_INTERNAL;
  return taken != 0 ? 152 : 0;
}

}  // namespace

int ScsiBeginDefineDrive(tmTxnDesc* transaction, MmsDriveDesc* drive) {
  if (drive == nullptr) return MMS_RC_INTERNAL;
  // Tested before anything is allocated, so a refused element leaves nothing behind to free.
  int rc = TestElement(transaction, drive, drive->element);
  if (rc != 0) return rc;
  if (drive->libTypeData == nullptr) {
    drive->libTypeData = NewDriveState();
    if (drive->libTypeData == nullptr) return MMS_RC_NO_MEMORY;
  }
  return 0;
}

void ScsiEndDefineDrive(MmsDriveDesc* drive, int commit) {
  // The record made by the begin step stays with a committed drive and is freed for an aborted
  // one.
  if (drive != nullptr && commit == 0) FreeDriveStateOf(drive);
}

int ScsiBeginUpdateDrive(tmTxnDesc* transaction, MmsDriveUpdate* update) {
  if (update == nullptr || update->drive == nullptr) return MMS_RC_INTERNAL;
  // An update that does not name an element is tested with the one the drive already has.
  const uint16_t element =
      (update->attribs.present & MMS_DA_ELEMENT) != 0 ? update->attribs.element : update->drive->element;
  return TestElement(transaction, update->drive, element);
}

void ScsiEndUpdateDrive(MmsDriveUpdate* update, int commit) {
  if (update == nullptr || update->drive == nullptr || commit == 0) return;
  MmsDriveDesc* drive = update->drive;
  // Needed only when the committed update brought a new device, and only for a library whose
  // elements were built.
  if ((update->attribs.present & MMS_DA_DEVICE) != 0 && drive->library != nullptr &&
      drive->library->libInfoBuild != 0)
    PreventReserveDrive(drive);
}

void ScsiEndDeleteDrive(MmsDriveDesc* drive, int commit) {
  if (drive == nullptr) return;
  if (commit != 0) {
    FreeDriveStateOf(drive);
    return;
  }
  MmsLockMutex();
  MmsLibDesc* lib = drive->library;
  ScsiLibConfig* c = lib != nullptr ? Config(lib) : nullptr;
  const bool initRunning = c != nullptr && c->activityCount[ACT_INIT] != 0;
  // After an aborted deletion the drive stays in use, so it must have a record again. One is made
  // only when the library is online or still initialising.
  if (drive->libTypeData == nullptr && lib != nullptr && (lib->online != 0 || initRunning)) {
    drive->libTypeData = NewDriveState();
    if (drive->libTypeData == nullptr) {
      OUT_DIAG("Drive %s in library %s being marked offline.~", drive->name, lib->name);
      // Without a record the drive cannot be used for mounts, so it is taken off line with the
      // date instead of failing the rollback.
      drive->online = 0;
      LocalDate(&drive->offlineDate);
    }
  }
  MmsUnlockMutex();
}

// ---------------------------------------------------------------------------
// Check-in, check-out, labelling
// ---------------------------------------------------------------------------

int ScsiCheckinVolume(MmsCheckinReq* request) {
  if (request == nullptr || request->library == nullptr) return MMS_RC_INTERNAL;
  const int devType = FirstDriveType(request->library);
  // Optical media must have their labels read at check-in; a request that waives this is refused
  // before any cartridge moves.
  if (OpticalType(devType) && request->checkLabel == 0) {
    outMountMsgf(8756, request->library->name);
    return 175;
  }
  request->devType = devType;
  // Bulk is tested before search, so a request with both set goes through the entry/exit ports.
  if (request->bulk != 0) return EECheckinVolume(request);
  if (request->search != 0) return AutoCheckinVolume(request);
  return ManualCheckinVolume(request);
}

int ScsiLabelVolume(MmsLabelReq* request) {
  if (request == nullptr || request->library == nullptr) return MMS_RC_INTERNAL;
  // The type is stored before the dispatch, so that each of the three workers finds it in the
  // request.
  request->devType = FirstDriveType(request->library);
  if (request->bulk != 0) return EELabelVolume(request);
  if (request->search != 0) return AutoLabelVolume(request);
  return ManualLabelVolume(request);
}

int ScsiCheckoutVolume(MmsCheckoutReq* request) {
  if (request == nullptr || request->library == nullptr) return MMS_RC_INTERNAL;
  MmsLibDesc* lib = request->library;
  const std::string library = lib->name;
  int rc = BeginActivity(library.c_str(), ACT_CHECKOUT, nullptr);
  if (rc != 0) return rc;
  // A cancel that came before the start ends the command with 0 and without touching the volume.
  if (Cancelled(&request->mutex, &request->cancel)) {
    EndActivity(library.c_str(), ACT_CHECKOUT);
    return 0;
  }
  uint16_t home = SCSI_NO_HOME;
  int cleaner = 0;
  // The home slot also shows that the library holds the volume; without one the result is 176.
  if (GetVolumeHomeSlot(lib, request->volume, &home, &cleaner) != 0) {
    EndActivity(library.c_str(), ACT_CHECKOUT);
    return 176;
  }
  // A cleaning cartridge has no label to verify, so the request is changed to go the way that
  // skips the drive.
  if (cleaner != 0) request->checkLabel = 0;
  rc = request->checkLabel != 0 ? VerifyLabelCheckoutVolume(request) : SkipLabelCheckoutVolume(request, home);
  EndActivity(library.c_str(), ACT_CHECKOUT);
  return rc;
}

// ---------------------------------------------------------------------------
// Library-inventory lines of the device configuration file
// ---------------------------------------------------------------------------

int ScsiWriteLibInventory(int libType, const char* library, void* transaction, void* file, void* byteCount) {
  auto* t = static_cast<tmTxnDesc*>(transaction);
  auto* out = static_cast<FILE*>(file);
  auto* bytes = static_cast<uint64_t*>(byteCount);
  if (library == nullptr || out == nullptr) return MMS_RC_INTERNAL;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kInventory, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kInventory);
    return MMS_RC_INTERNAL;
  }
  const std::string name = library;
  const char* typeName = MmsLibTypeString(libType);
  int result = 0;
  // One line is written per inventory row. Returning false ends the scan after a write error,
  // which is kept in `result` because the scan's own return code tells only of the scan.
  rc = ForEachInvRow(h, library, [&](const ColumnVector* row) {
    const std::string volume = InvText(row[1]);
    LibVolElementData e{};
    size_t length = 0;
    if (row[4].type == TB_COL_STRING && row[4].pointer != nullptr) {
      // The stored column may be shorter or longer than the structure; the copy takes the smaller
      // length, and fields that were not stored stay zero.
      length = row[4].value < sizeof e ? row[4].value : sizeof e;
      std::memcpy(&e, row[4].pointer, length);
    }
    // A row of fewer than 12 bytes is taken to hold no media kind: 8 bytes write 100, while 12 or
    // more write the stored kind.
    const int kind = length < 12 ? 100 : e.mediaKind;
    char line[MMS_VOLNAME_SIZE + 160];
    const int n = std::snprintf(line, sizeof line, "/* LIBRARYINVENTORY %s %s %s %d %d*/\n", typeName, name.c_str(),
                                volume.c_str(), static_cast<int>(e.homeElement), kind);
    // A line that did not fit its buffer counts as a write error too, so a cut-off line never
    // reaches the file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line ||
        std::fwrite(line, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      OUT_DIAG("Error Writing library %s inventory to Devconfig File.~", name.c_str());
      result = MMS_RC_WRITE_FAILED;
      return false;
    }
    // Raised only for lines written in full; the caller may pass null when it does not need the
    // count.
    if (bytes != nullptr) *bytes += static_cast<uint64_t>(n);
    return true;
  });
  return rc != 0 ? rc : result;
}

int ScsiReadLibInventory(const char* line, int libType) {
  if (line == nullptr) return MMS_RC_INTERNAL;
  // The entry is freed here when the line is refused; otherwise it is handed on to
  // AppendDevconfigInv.
  auto* e = static_cast<DevconfigInvEntry*>(PK_ALLOC(sizeof(DevconfigInvEntry)));
  if (e == nullptr) {
    OUT_DIAG("Insufficient memory to load devconfig inventory data.~");
    return MMS_RC_NO_MEMORY;
  }
  std::memset(e, 0, sizeof *e);
  // The fields are read with the widths of the entry's buffers; a longer
  // library or volume name is refused like a missing field.
  char format[160];
  // Doubled percent signs survive into the built format. A library buffer of 31 bytes would give
  // %30s, which leaves room for the null. The last number is read up to the asterisk that the
  // writer puts straight after it.
  std::snprintf(format, sizeof format, "/* LIBRARYINVENTORY %s %%%ds %%%ds %%hu %%hd %%n", MmsLibTypeString(libType),
                static_cast<int>(sizeof e->library) - 1, static_cast<int>(sizeof e->volume) - 1);
  int used = 0;
  // %n stores a position but is not counted by sscanf, so a complete line gives 4. A line for
  // another library type fails at the type name and gives fewer.
  const int fields = std::sscanf(line, format, e->library, e->volume, &e->home, &e->mediaKind, &used);
  const bool nameFits = std::strlen(e->library) <= 30;
  if (fields != 4 || !nameFits) {
    PK_FREE(e);
    return MMS_RC_INTERNAL;
  }
  e->libType = libType;
  return AppendDevconfigInv(e);
}

// ---------------------------------------------------------------------------
// The row
// ---------------------------------------------------------------------------

namespace {

// value1 must point to at least two pointer-sized words, because the second one is written.
int BeginUpdateLibVol(void* value1, void* value2) {
  // The request's second word takes the library type's value.
  if (value1 != nullptr) static_cast<void**>(value1)[1] = value2;
  return 0;
}
// This and the next two have nothing to do for a SCSI library, but they fill their places in the
// row so that those calls succeed.
void EndUpdateLibVol(MmsLibDesc*, void*, void*, void*, void*) {}
void EndUpdateLib(MmsLibUpdate*, int) {}
int BeginDeleteDrive(tmTxnDesc*, MmsDriveDesc*) { return 0; }

}  // namespace

const MmsLibCallVector* MmsScsiLibRow() {
  // Built once, on the first call, which the language makes safe between threads. The row lives
  // until the program ends, so callers may keep the pointer; a member that is not set below stays
  // null.
  static const MmsLibCallVector row = [] {
    MmsLibCallVector r{};
    r.Initialize = ScsiInitialize;
    r.MountVolume = ScsiMountVolume;
    r.DismountVolume = ScsiDismountVolume;
    r.AccessSide = ScsiAccessSide;
    r.DeleteVolume = ScsiDeleteVolume;
    r.RejectVolume = ScsiRejectVolume;
    r.ValidateLibAttribs = ScsiValidateLibAttribs;
    r.ValidateDriveAttribs = ScsiValidateDriveAttribs;
    r.BeginDefineLib = ScsiBeginDefineLib;
    r.EndDefineLib = ScsiEndDefineLib;
    r.BeginUpdateLib = ScsiBeginUpdateLib;
    r.EndUpdateLib = EndUpdateLib;
    r.BeginDeleteLib = ScsiBeginDeleteLib;
    r.EndDeleteLib = ScsiEndDeleteLib;
    r.BeginDefineDrive = ScsiBeginDefineDrive;
    r.EndDefineDrive = ScsiEndDefineDrive;
    r.BeginUpdateDrive = ScsiBeginUpdateDrive;
    r.EndUpdateDrive = ScsiEndUpdateDrive;
    r.BeginDeleteDrive = BeginDeleteDrive;
    r.EndDeleteDrive = ScsiEndDeleteDrive;
    r.CheckinVolume = ScsiCheckinVolume;
    r.CheckoutVolume = ScsiCheckoutVolume;
    r.LabelVolume = ScsiLabelVolume;
    r.BeginUpdateLibVol = BeginUpdateLibVol;
    r.EndUpdateLibVol = EndUpdateLibVol;
    r.Audit = ScsiAudit;
    r.WriteLibInventory = ScsiWriteLibInventory;
    r.ReadLibInventory = ScsiReadLibInventory;
    r.SetLibDevice = ScsiSetLibDevice;
    return r;
  }();
  return &row;
}
