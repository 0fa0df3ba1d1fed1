// The SHARED library type: a library whose drives and volume ownership
// belong to a library manager on another server. Each operation asks the
// manager over a library-sharing session (library/mms_share_client.cpp) and
// opens the drive it assigns through this server's own path; the polling
// thread keeps the drives confirmed. See library/README.md, "SHARED
// libraries".
#include <cstring>
#include <map>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "sequential/as.h"
#include "contract/sm.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "storage/ss.h"

// The saved library attributes of a sequential volume: 0 with the number of
// entries and their bytes (`attrs` PVR_VOLATTR_SIZE bytes).

namespace {

// The library attributes sequential storage saved for the volume: 0 with
// *entries 1 when there are some, 0 when none.
int SavedVolAttribs(int32_t volId, unsigned char* attrs, int* entries) {
  // Goes in as the size of the buffer and comes back as the number of bytes found. A length of 0
  // with return code 0 means that nothing was saved for the volume.
  int length = PVR_VOLATTR_SIZE;
  HiLo64 written{0, 0};
  *entries = 0;
  int rc = asGetVolAttribs(volId, attrs, &length, &written);
  if (rc == 0 && length > 0) *entries = 1;
  return rc;
}


// Five minutes. SharedLibraryPoll multiplies its missed confirmations by 300 to report seconds, so
// the two numbers must change together.
constexpr int POLL_INTERVAL_MS = 300000;
constexpr int OPEN_RETRY_MS = 5000;
// Bounds both the retries of a drive open and, for most device types, the wait for the drive to
// become ready.
constexpr int OPEN_LIMIT_S = 360;

// ---------------------------------------------------------------------------
// Sessions to the library manager
// ---------------------------------------------------------------------------

// An open session, closed when the holder goes; `server` the manager it
// reaches.
struct ManagerSession {
  // Owned by this holder while not null. Copying is forbidden because two holders would close the
  // same session twice; to hand a session on, take the pointer and set this one to null, as
  // ShareOpenLibraryManagerSession does.
  SmServSess* s = nullptr;
  std::string server;
  ManagerSession() = default;
  ManagerSession(const ManagerSession&) = delete;
  ManagerSession& operator=(const ManagerSession&) = delete;
  ~ManagerSession() { Close(); }
  // Can be called again at no cost, because the pointer is cleared. Callers use it to end the
  // session early, before slow or locked work, and the destructor then finds nothing to do.
  void Close() {
    if (s != nullptr) mm::Neighbours().servClose(s);
    s = nullptr;
    server.clear();
  }
};

void ManagerNames(MmsLibDesc* lib, std::string* primary, std::string* secondary) {
  // The names are copied under the mutex, so that the session can then be opened without holding
  // it.
  MmsLockMutex();
  *primary = lib->primaryLibManager;
  *secondary = lib->secondaryLibManager;
  MmsUnlockMutex();
}

// The tries of a session to one manager whose connection was closed before
// its sign-on (8), and the first pause. A manager takes only so many
// connections that have not signed on from one address, and an agent under
// load opens many at once: such a refusal passes within moments, and one
// refused open must not fail the mount it serves (nor make the library be
// initialised again under the other mounts).
constexpr int kOpenAttempts = 6;
// The pause is this times the number of the attempt. Six attempts have five pauses between them:
// 100, 200, 300, 400 and 500 ms.
constexpr int kOpenRetryMs = 100;
constexpr int kConnectionFailed = 8;

// Opens a session to the named manager, trying a refused connection again
// after short, growing pauses (1.5 s in all): true when it answered.
bool OpenNamed(ManagerSession* session, const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    session->s = nullptr;
    const int rc = mm::Neighbours().libraryServOpen(&session->s, name.c_str());
    if (rc == 0 && session->s != nullptr) {
      session->server = name;
      return true;
    }
    session->s = nullptr;
    // Only a refused connection (8) is worth another try. A different failure, the last attempt or
    // a server that is halting gives up at once.
    if (attempt >= kOpenAttempts || rc != kConnectionFailed || pkConsoleHalting()) return false;
    pkDelayThread(kOpenRetryMs * attempt);
  }
}

// Opens a session to `preferred` (the manager that assigned the drive of a
// mount) when one is given, else or when it does not answer to the primary
// manager, then to the secondary when one is named: true when one answered.
bool OpenManager(MmsLibDesc* lib, ManagerSession* session, const std::string& preferred = std::string()) {
  std::string primary, secondary;
  ManagerNames(lib, &primary, &secondary);
  // A holder that already has a session would lose it when the new one is stored, so it is closed
  // first.
  session->Close();
  const std::string* const names[] = {&preferred, &primary, &secondary};
  for (const std::string* name : names) {
    if (name->empty()) continue;
    // The address tells the place in the list apart from an equal text, so no manager is tried
    // twice. With preferred B, primary A and secondary B the order is B, then A.
    if (name != &preferred && *name == preferred) continue;  // tried first
    if (name == &secondary && *name == primary) continue;
    if (OpenNamed(session, *name)) return true;
  }
  return false;
}

// The manager that assigned the drive to the volume in it ("" none).
std::string MountManager(MmsDriveDesc* drive) {
  MmsLockMutex();
  std::string name = drive->mountManager;
  MmsUnlockMutex();
  return name;
}

std::string OwnName() {
  char buffer[65] = {};
  admup::admGetServerName(buffer);
  return buffer;
}

// The flag is shared by the polling thread and the library operations, so it is written under the
// mutex. The caller must not hold the mutex already.
void SetInitialized(MmsLibDesc* lib, int value) {
  MmsLockMutex();
  lib->initialized = value;
  MmsUnlockMutex();
}

bool IsInitialized(MmsLibDesc* lib) {
  MmsLockMutex();
  bool yes = lib->initialized != 0;
  MmsUnlockMutex();
  return yes;
}

// Opens a session or says that no manager answered (9778 in the mount class
// for the operations that run for a mount or a command on a volume).
bool OpenOrUninit(MmsLibDesc* lib, ManagerSession* session, bool mountClass,
                  const std::string& preferred = std::string()) {
  if (OpenManager(lib, session, preferred)) return true;
  if (mountClass) outMountMsgf(9778, lib->name);
  else outMsgf(9778, lib->name);
  // Clearing the flag makes the next operation that calls EnsureInitialized, or the next poll, go
  // through the initialisation with the manager again.
  SetInitialized(lib, 0);
  return false;
}

// The in-use mark of the path a drive used.
void ResetPath(MmsDriveDesc* drive) {
  std::string src = drive->pathSrcName;
  // An empty source or the local marker stands for this server, and the path is looked up by the
  // real server name. Call this before EmptyDrive, which wipes the source name and type it needs.
  if (src.empty() || src == MMS_LOCAL_SERVER) src = OwnName();
  mm::Neighbours().resetInUse(src.c_str(), drive->name, drive->library != nullptr ? drive->library->name : "",
                              drive->pathSrcType, 1, drive->device);
}

// Under the mutex: the drive is empty and reached by no path.
void EmptyDrive(MmsDriveDesc* drive, bool clearOwner) {
  MmsLockMutex();
  drive->state = MMS_DRIVE_EMPTY;
  drive->ownerVolume[0] = '\0';
  drive->pathSrcName[0] = '\0';
  drive->pathSrcType = 0;
  // The name of the assigning manager is lost here, so a caller that still has to talk to that
  // manager must read it with MountManager first.
  drive->mountManager[0] = '\0';
  if (clearOwner) drive->allocatedTo[0] = '\0';
  MmsUnlockMutex();
}

// A drive that came with a mount leaves the library's list and is freed.
void DropManagerDrive(MmsLibDesc* lib, MmsDriveDesc* drive) {
  // The drive leaves the list before it is freed, so a later walk of the list cannot reach it.
  // Closing the device may take time and is done outside the mutex. The pointer is dead after this
  // call.
  MmsLockMutex();
  MmsRemoveFromDriveList(lib, drive);
  MmsUnlockMutex();
  PvrCloseDrive(drive);
  MmsDestroyDriveDesc(drive);
}

bool DrivesFromManager(MmsLibDesc* lib) {
  MmsLockMutex();
  bool yes = lib->drivesFromManager != 0;
  MmsUnlockMutex();
  return yes;
}

// ---------------------------------------------------------------------------
// Initialisation with the manager
// ---------------------------------------------------------------------------

void InitializeSharedLibrary(MmsLibDesc* lib) {
  MmsLockMutex();
  while (lib->initializing != 0) pkWaitCondition(&lib->initDone, &MmsGetGlobals()->mutex);
  // Tested again after the wait: a thread that waited for another's initialisation finds it done
  // and leaves. If that one failed, the waiter goes on and tries for itself.
  if (lib->initialized != 0) {
    MmsUnlockMutex();
    return;
  }
  // From here the flag, and not the mutex, keeps other threads out, so the talk with the manager
  // does not block the rest of media management.
  lib->initializing = 1;
  MmsUnlockMutex();

  bool initialized = false;
  ManagerSession session;
  if (OpenManager(lib, &session)) {
    MmsLockMutex();
    // The drive list is held for the whole walk, because the mutex is dropped around each question
    // to the manager.
    const bool listed = MmsAcquireDriveList(lib->name) == 0;
    bool confirmed = true;
    for (MmsDriveDesc* d = listed ? lib->driveHead : nullptr; d != nullptr && confirmed; d = d->next) {
      if (d->state != MMS_DRIVE_LOADED && d->state != MMS_DRIVE_UNLOADED) continue;
      // Copied while the mutex is held, since the name is used after it is dropped.
      std::string name = d->name;
      MmsUnlockMutex();
      confirmed = smConfirmDrive(session.s, lib->name, name.c_str()) == 0;
      MmsLockMutex();
    }
    MmsUnlockMutex();
    // The order matters: the drives in use are confirmed first, and the request to release this
    // server's drives is made only when none of them failed. If either step fails the library
    // stays uninitialised.
    if (confirmed && smReleaseAllDrives(session.s, lib->name) == 0) initialized = true;
    session.Close();
    MmsLockMutex();
    if (listed) MmsReleaseDriveList(lib->name);
    MmsUnlockMutex();
  }
  if (initialized) outMountMsgf(8920, lib->name);
  else outMountMsgf(8938, lib->name, 5);
  MmsLockMutex();
  // Both flags change under one lock, so a woken waiter sees the result together with the end of
  // the work. Failure comes this way too; without the broadcast its waiters would sleep on.
  lib->initialized = initialized ? 1 : 0;
  lib->initializing = 0;
  pkBroadcastCondition(&lib->initDone);
  MmsUnlockMutex();
}

// Initialises a library not initialised yet: true when it is initialised.
bool EnsureInitialized(MmsLibDesc* lib) {
  if (!IsInitialized(lib)) InitializeSharedLibrary(lib);
  // InitializeSharedLibrary returns nothing, so the flag is read again to learn how it went.
  return IsInitialized(lib);
}

// ---------------------------------------------------------------------------
// Drive open and ready waits
// ---------------------------------------------------------------------------

int OpenDriveWithWait(MmsDriveDesc* drive, int mode) {
  const int64_t start = pkMonotonicMs();
  int rc = 0;
  for (;;) {
    rc = PvrOpenDrive(drive, mode, 0);
    if (rc == 0) return 0;
    // Code 188 is final and is not retried, while other failures are tried again until the limit
    // has passed. The callers add their own message for it.
    if (rc == 188) {
      drive->fd = -1;
      return 188;
    }
    // The limit is tested after a failed try and before the pause, so at least one open is made. A
    // try that itself takes long can run past the six minutes.
    if (pkMonotonicMs() - start > OPEN_LIMIT_S * 1000LL) break;
    pkDelayThread(OPEN_RETRY_MS);
  }
  // The message shows the descriptor, so it must come before the field is set to -1.
  outMountMsgf(8779, drive->device, drive->fd);
  int result = 154;
  // Of the failures that lasted to the limit, only 60 takes the drive offline, with the date, and
  // keeps its code. The rest are returned as 154.
  if (rc == 60) {
    outMountMsgf(8792, MmsGetDriveString(drive));
    MmsLockMutex();
    drive->online = 0;
    LocalDate(&drive->offlineDate);
    MmsUnlockMutex();
    result = 60;
  }
  drive->fd = -1;
  return result;
}

// Waits until the drive reports ready: 6 minutes as a rule, 25 for DEVTYPE_WORM and 150 for the
// two larger WORM types. It returns 0 or 4, and the callers turn the 4 into 154.
int ShareWaitUntilReady(MmsDriveDesc* drive, int devType, pvrMountDesc* mp) {
  int limit = OPEN_LIMIT_S;
  if (devType == DEVTYPE_WORM) limit = 1500;
  if (devType == DEVTYPE_WORM12 || devType == DEVTYPE_WORM14) limit = 9000;
  const int64_t start = pkMonotonicMs();
  MmsGlobals* g = MmsGetGlobals();
  // The configured interval is in seconds: 3 gives 3000 ms. A missing or non-positive setting
  // gives 8 seconds.
  const int pause = g != nullptr && g->pollInterval > 0 ? g->pollInterval * 1000 : 8000;
  while (PvrTestReady(drive, mp) == 0) {
    if (pkMonotonicMs() - start > limit * 1000LL) {
      // One last test after the limit, for a drive that became ready in the meantime.
      if (PvrTestReady(drive, mp) != 0) return 0;
      outMountMsgf(8304, MmsGetDriveString(drive), drive->library != nullptr ? drive->library->name : "");
      return 4;
    }
    pkDelayThread(pause);
  }
  return 0;
}

bool DevTypesAgree(int expected, int path) {
  // Types that differ only by an open format count as equal. The pairs below work in one direction
  // only: an expected WORM accepts an optical path, but an expected optical type does not accept a
  // WORM path.
  if (PvrConvertIfOpenFormat(expected) == PvrConvertIfOpenFormat(path)) return true;
  if (expected == DEVTYPE_WORM && path == DEVTYPE_OPTICAL) return true;
  if (expected == DEVTYPE_LTO && (path == DEVTYPE_LTO_NATIVE || path == DEVTYPE_LTO_OTHER)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Completing a mount the manager granted
// ---------------------------------------------------------------------------

int CompleteMountWithList(pvrMountDesc* mp, int mode, int devType, const char* volume, MmsLibDesc* lib,
                          const char* assigned, MmsDriveDesc** out) {
  MmsLockMutex();
  if (MmsAcquireDriveList(lib->name) != 0) {
    MmsUnlockMutex();
    return 4;
  }
  MmsDriveDesc* drive = nullptr;
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
    if (std::strncmp(d->name, assigned, std::strlen(assigned)) == 0) {
      drive = d;
      break;
    }
  }
  MmsUnlockMutex();
  int sourceType = 2;
  int pathDevType = 0;
  std::string own = OwnName();
  // Success reserves the path for this server, so the failures further down have to call
  // ResetPath. A drive that was not found skips the call and fails in the same branch.
  if (drive == nullptr || MmsAcquireDrivePath(nullptr, drive, own.c_str(), &sourceType, &pathDevType, 1, 1) != 0) {
    OUT_DIAG("Library manager assigned a drive that is not defined on this server~");
    MmsLockMutex();
    MmsReleaseDriveList(lib->name);
    MmsUnlockMutex();
    return 4;
  }
  // A path type of 0 says nothing about the device, so it is not compared.
  if (pathDevType != 0 && !DevTypesAgree(devType, pathDevType)) {
    MmsLockMutex();
    MmsReleaseDriveList(lib->name);
    MmsUnlockMutex();
    ResetPath(drive);
    outMsgf(8477, PvrDevTypeString(pathDevType), MmsGetDriveString(drive));
    return 4;
  }
  // The drive is marked as loaded and tied to the mount point before the list is given up, so
  // others see it taken during the open, which can last minutes.
  MmsLockMutex();
  std::snprintf(drive->ownerVolume, sizeof(drive->ownerVolume), "%s", volume);
  drive->state = MMS_DRIVE_LOADED;
  std::snprintf(drive->pathSrcName, sizeof(drive->pathSrcName), "%s", MMS_LOCAL_SERVER);
  drive->pathSrcType = sourceType;
  mp->drive = drive;
  std::snprintf(mp->volName, sizeof(mp->volName), "%s", volume);
  MmsReleaseDriveList(lib->name);
  MmsUnlockMutex();
  int rc = OpenDriveWithWait(drive, mode);
  if (rc == 0 && ShareWaitUntilReady(drive, devType, mp) != 0) {
    // The open had succeeded, so the device is closed before the shared clean-up below, which only
    // undoes the bookkeeping.
    PvrCloseDrive(drive);
    rc = 154;
  }
  if (rc == 0) {
    *out = drive;
    return 0;
  }
  if (rc == 188) outMountMsgf(8463, PvrDevTypeString(devType), volume);
  // The drive is defined on this server and stays in the list, so a failure empties it and does
  // not destroy it. The path is reset first, while its source is still recorded.
  ResetPath(drive);
  EmptyDrive(drive, false);
  mp->drive = nullptr;
  mp->volName[0] = '\0';
  return rc;
}

int CompleteMountWOList(pvrMountDesc* mp, int mode, int devType, const char* volume, MmsLibDesc* lib,
                        const char* assigned, const char* deviceFile, MmsDriveDesc** out) {
  MmsDriveAttrs attrs{};
  attrs.present = MMS_DA_DEVICE | MMS_DA_ONLINE;
  // A FILE device has no special file to open: the device gets the fixed name "FILE", and the name
  // the manager sent goes into the mapping directory.
  if (devType == DEVTYPE_FILE) {
    std::snprintf(attrs.device, sizeof(attrs.device), "FILE");
    std::snprintf(attrs.mappingDir, sizeof(attrs.mappingDir), "%s", deviceFile);
    attrs.present |= MMS_DA_MAPPINGDIR;
    TRACE(TR_MMSLIB, "File device type detected, using device name %s and direct name %s.\n", attrs.device,
          deviceFile);
  } else {
    std::snprintf(attrs.device, sizeof(attrs.device), "%s", deviceFile);
  }
  attrs.devType = devType;
  attrs.online = 1;
  MmsDriveDesc* drive = nullptr;
  MmsLockMutex();
  // Builds the drive from what the manager sent. It enters the library's list only at the end, so
  // the failures before that can destroy it without unlinking it.
  int rc = MmsCreateDriveDesc(lib->name, static_cast<int>(std::strlen(lib->name)), assigned,
                              static_cast<int>(std::strlen(assigned)), &attrs, &drive, 1);
  MmsUnlockMutex();
  if (rc != 0 || drive == nullptr) {
    TRACE(TR_MMSLIB, "Not able to create drive for special device file is (%s)\n", deviceFile);
    return rc != 0 ? rc : 4;
  }
  rc = OpenDriveWithWait(drive, mode);
  if (rc != 0) {
    if (rc == 188) outMountMsgf(8463, PvrDevTypeString(devType), volume);
    MmsDestroyDriveDesc(drive);
    return rc;
  }
  PvrModelQuery model{};
  // The model query works on the open descriptor, so it has to follow the open. Its answer
  // replaces the type of the device class with that of the real drive and supplies the formats.
  model.device = drive->device;
  model.fd = drive->fd;
  model.devType = devType;
  rc = PvrGetModel(&model);
  if (rc != 0) {
    PvrCloseDrive(drive);
    MmsDestroyDriveDesc(drive);
    OUT_DIAG("Unable to obtain model type for '%s', rc = %d\n", deviceFile, rc);
    return 4;
  }
  MmsLockMutex();
  drive->devType = model.devType;
  drive->model = model.model;
  drive->readFormats = model.readFormats;
  drive->writeFormats = model.writeFormats;
  std::snprintf(drive->ownerVolume, sizeof(drive->ownerVolume), "%s", volume);
  drive->state = MMS_DRIVE_LOADED;
  std::snprintf(drive->pathSrcName, sizeof(drive->pathSrcName), "%s", MMS_LOCAL_SERVER);
  drive->pathSrcType = 2;
  mp->drive = drive;
  std::snprintf(mp->volName, sizeof(mp->volName), "%s", volume);
  MmsUnlockMutex();
  if (ShareWaitUntilReady(drive, devType, mp) != 0) {
    PvrCloseDrive(drive);
    MmsDestroyDriveDesc(drive);
    mp->drive = nullptr;
    mp->volName[0] = '\0';
    return 154;
  }
  // The drive is inserted only once it is ready, so a walk of the list does not meet a half-made
  // one. If the list cannot be had, the mount is undone as a whole.
  MmsLockMutex();
  rc = MmsAcquireDriveList(lib->name);
  if (rc == 0) {
    MmsInsertIntoDriveList(lib, drive);
    MmsReleaseDriveList(lib->name);
  }
  MmsUnlockMutex();
  if (rc != 0) {
    PvrCloseDrive(drive);
    MmsDestroyDriveDesc(drive);
    mp->drive = nullptr;
    mp->volName[0] = '\0';
    return rc;
  }
  *out = drive;
  return 0;
}

MmsLibDesc* FindLibrary(const char* name) {
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(name, 1);
  MmsUnlockMutex();
  return lib;
}

// ---------------------------------------------------------------------------
// Row 8 of the library operation vector
// ---------------------------------------------------------------------------

// Called by the start-up's initialisation of the libraries, which holds the
// media-management mutex across it.
int ShareInitialize(MmsLibDesc* lib) {
  // Contacts no manager. That is left to the first operation or poll that finds the flag at 0, so
  // a manager that is down does not hold up the start.
  lib->initialized = 0;
  lib->basicCfgBuilt = 1;
  lib->libInfoBuild = 1;
  return 0;
}

int ShareMountVolume(char* volumeName, const char*, MmsMountReq* request, pvrMountDesc* mp) {
  // All four are needed: the device class supplies the library, the device type and the mount wait
  // used below.
  if (volumeName == nullptr || request == nullptr || mp == nullptr || mp->devClass == nullptr) return 21;
  const std::string libraryName = mp->devClass->library;
  const int devType = mp->devClass->devType;
  const int32_t classAttr = mp->devClass->format;
  const std::string className = mp->devClass->name != nullptr ? mp->devClass->name : "";
  const int32_t mountWait = mp->devClass->mountWait;
  MmsLibDesc* lib = FindLibrary(libraryName.c_str());
  if (lib == nullptr) {
    OUT_DIAG("Library %s is not defined!~", libraryName.c_str());
    return 145;
  }
  if (!EnsureInitialized(lib)) return 173;
  // An empty name means a scratch mount even without the flag. The name is blanked, and the
  // manager chooses the volume.
  const bool scratch = request->scratch != 0 || volumeName[0] == '\0';
  if (scratch) volumeName[0] = '\0';
  const std::string requested = volumeName;
  bool reserved = false;
  if (!scratch) {
    if (MmsReserveLibVolume(lib->name, requested.c_str(), 4) != 0) return 4;
    reserved = true;
  }
  // Gives the reservation back on each of the many returns below. It refers to `requested`, which
  // is declared before it and so outlives it. A scratch mount has no name to reserve and holds
  // nothing.
  struct Reservation {
    MmsLibDesc* lib;
    const std::string& volume;
    bool held;
    ~Reservation() {
      if (held) MmsReleaseLibVolume(lib->name, volume.c_str());
    }
  } reservation{lib, requested, reserved};

  MmsLockMutex();
  // A library without drives of its own works with those the manager describes. The choice is
  // stored and not worked out anew, because the list is no longer empty once a manager's drive has
  // been inserted.
  if (lib->driveHead == nullptr) lib->drivesFromManager = 1;
  const bool fromManager = lib->drivesFromManager != 0;
  std::string driveList;
  // Offers the manager the drives that are online here. With D1 and D3 online and D2 offline the
  // text is "D1,D3", from which the manager's side builds its list again.
  if (!fromManager && MmsAcquireDriveList(lib->name) == 0) {
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
      if (d->online == 0) continue;
      if (!driveList.empty()) driveList += ",";
      driveList += d->name;
    }
    MmsReleaseDriveList(lib->name);
  }
  MmsUnlockMutex();

  uint32_t lowWord = static_cast<uint32_t>(request->empty);
  uint32_t savedWord = 0;
  // For a named volume of these two usages the words come from the attributes saved with it: bytes
  // 4 to 7 replace the low word and bytes 8 to 11 fill the saved word. If nothing was saved, the
  // low word stays at the request's `empty` value.
  if (!scratch && (request->usage == MPUSE_BITFILE || request->usage == MPUSE_BITFILE_NBH)) {
    tmTxnDesc* transaction = nullptr;
    if (tmBegin(&transaction) != 0) {
      OUT_DIAG("Error beginning transaction.~");
      return 21;
    }
    int32_t volId = 0;
    unsigned char attrs[PVR_VOLATTR_SIZE] = {};
    int entries = 0;
    int rc = ssGetVolId(transaction, requested.c_str(), &volId);
    if (rc != 0) OUT_DIAG("Unable to find volume id for volume %s.~", requested.c_str());
    else if ((rc = SavedVolAttribs(volId, attrs, &entries)) != 0)
      OUT_DIAG("Unable to find pvr attribs for volume %s.~", requested.c_str());
    // The transaction was only for the lookups, so it is aborted on success as well.
    tmAbort(transaction);
    if (rc != 0) return 21;
    if (entries > 0) {
      lowWord = GetFour(attrs + 4);
      savedWord = GetFour(attrs + 8);
    }
  }

  ManagerSession session;
  if (!OpenOrUninit(lib, &session, true)) return 4;
  char mounted[MMS_VOLNAME_SIZE];
  // Goes in as the requested name, empty for scratch, and comes back as the volume the manager
  // mounted.
  std::snprintf(mounted, sizeof(mounted), "%s", requested.c_str());
  char drive[31] = {};
  char deviceFile[PVR_FULL_NAME_SIZE] = {};
  // The manager answers a mount once its drive holds the volume, which may
  // wait for an operator up to the class's mount wait: the answer is waited
  // for that long beyond the communication time-out, and no longer.
  const int64_t commTimeoutMs = sm::CommTimeoutMs();
  // The class gives the wait in minutes: 60 becomes 3,600,000 ms, and a negative value counts as
  // none. The sum is kept in 64 bits and cut to the 32-bit limit when it is handed on, so a very
  // long wait does not turn negative.
  const int64_t mountWaitMs = static_cast<int64_t>(mountWait > 0 ? mountWait : 0) * 60000;
  const int64_t boundMs = commTimeoutMs + mountWaitMs;
  sm::BoundAnswers(session.s, boundMs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(boundMs));
  int rc = smMountSharedLibVol(session.s, lib->name, mounted, 0, request->side != 0 ? 1 : 0,
                               request->mode != 0 ? 1 : 0, classAttr, request->usage,
                               fromManager ? nullptr : driveList.c_str(), lowWord, 0, savedWord, drive, mp->mpId,
                               devType, deviceFile, className.c_str());
  // Set back at once, because the same session carries the dismount and release requests below,
  // and those should not wait as long as an operator may take.
  sm::BoundAnswers(session.s, static_cast<int32_t>(commTimeoutMs));
  if (rc != 0) {
    outMountMsgf(9779, scratch ? "*SCRATCH*" : requested.c_str());
    if (rc == 8) SetInitialized(lib, 0);
    return 4;
  }
  // Without a device file there is nothing to build the drive from, so the mount is given back to
  // the manager.
  if (fromManager && deviceFile[0] == '\0') {
    outMsgf(9786, mounted, lib->name);
    smDismountSharedLibVol(session.s, lib->name, mounted, drive, scratch ? 1 : 0);
    // A scratch volume came to this server with the mount, so it is released as well. A named one
    // was this server's before and is kept.
    if (scratch) smReleaseSharedLibVol(session.s, lib->name, mounted);
    return 4;
  }
  MmsDriveDesc* assigned = nullptr;
  rc = fromManager ? CompleteMountWOList(mp, request->mode, devType, mounted, lib, drive, deviceFile, &assigned)
                   : CompleteMountWithList(mp, request->mode, devType, mounted, lib, drive, &assigned);
  // The completing function has already undone its own side, so only the manager is left to tell.
  // `drive` is a local copy of the name and does not depend on the drive description.
  if (rc != 0) {
    smDismountSharedLibVol(session.s, lib->name, mounted, drive, scratch ? 1 : 0);
    if (scratch) smReleaseSharedLibVol(session.s, lib->name, mounted);
    return 4;
  }

  int check = 0;
  // FILE volumes skip the label check. For the others the label must be readable, carry the
  // mounted name and, on two-sided optical media, show the requested side.
  if (assigned->devType != DEVTYPE_FILE) {
    char label[MMS_VOLNAME_SIZE] = {};
    int side = 0;
    if (PvrReadLabel(assigned, mp, label, &side) != 0) {
      outMountMsgf(8355, mounted, MmsGetDriveString(assigned));
      check = 4;
    } else if (std::strcmp(label, mounted) != 0) {
      OUT_DIAG("Mount volume name (%s) does not match expected volume name (%s).\n",
               label[0] != '\0' ? label : "NULL!", mounted[0] != '\0' ? mounted : "NULL!");
      check = 4;
    } else if (PvrIsTwoSidedOptical(assigned) && side != (request->side != 0 ? 1 : 0)) {
      outMountMsgf(8368, 0, side == 0 ? 65 : 66, mounted, MmsGetDriveString(assigned));
      check = 4;
    }
  }
  // The label agreed with what the manager said, but that is not the volume asked for. This gives
  // 3, where a bad label gives 4.
  if (check == 0 && !scratch && requested != mounted) {
    outMountMsgf(8356, mounted, requested.c_str(), lib->name);
    check = 3;
  }
  if (check != 0) {
    // The device is closed before the manager is asked to dismount, so the volume is not taken
    // from a drive that is still open here.
    PvrCloseDrive(assigned);
    smDismountSharedLibVol(session.s, lib->name, mounted, drive, scratch ? 1 : 0);
    if (fromManager) {
      DropManagerDrive(lib, assigned);
    } else {
      ResetPath(assigned);
      EmptyDrive(assigned, false);
    }
    MmsLockMutex();
    // `assigned` may have been freed just above, so the mount point must not keep pointing to it.
    mp->volName[0] = '\0';
    mp->drive = nullptr;
    MmsUnlockMutex();
    if (scratch) smReleaseSharedLibVol(session.s, lib->name, mounted);
    return check;
  }
  // The dismount, release and status changes of this mount go back to the
  // manager that made it, which holds the drive.
  MmsLockMutex();
  mp->drive = assigned;
  // Records the manager that really answered, which can be the secondary. MountManager reads it
  // back as the preferred partner for later requests.
  std::snprintf(assigned->mountManager, sizeof assigned->mountManager, "%s", session.server.c_str());
  MmsUnlockMutex();
  outMountMsgf(8337, PvrDevTypeString(devType), mounted, MmsGetDriveString(assigned));
  // The caller's buffer must hold MMS_VOLNAME_SIZE bytes. For a scratch mount this is how the
  // caller learns the volume's name.
  std::snprintf(volumeName, MMS_VOLNAME_SIZE, "%s", mounted);
  return 0;
}

int DismountWithManager(MmsLibDesc* lib, MmsDriveDesc* drive, const char* volume, const std::string& manager) {
  ManagerSession session;
  // The manager that assigned the drive is tried first, and the primary and secondary follow only
  // when it does not answer.
  if (!OpenOrUninit(lib, &session, false, manager)) return 132;
  int rc = smDismountSharedLibVol(session.s, lib->name, volume, drive->name, 0);
  if (rc == 0) return 0;
  // The client's codes become the library layer's: 3 gives 131, 4 gives 179 and the rest 132. Only
  // 8 also marks the library as uninitialised, so that it is set up with the manager again.
  if (rc == 3) return 131;
  if (rc == 4) {
    outMsgf(9781, volume);
    return 179;
  }
  if (rc == 8) {
    outMountMsgf(9780, volume, MmsGetDriveString(drive));
    SetInitialized(lib, 0);
  }
  return 132;
}

int ShareDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mp) {
  if (drive == nullptr || drive->library == nullptr) return 0;
  MmsLibDesc* lib = drive->library;
  const bool fromManager = DrivesFromManager(lib);
  const std::string volume = volumeName != nullptr ? volumeName : "";
  // For a mount point with this mark, the manager is told of a status change instead of being
  // asked to dismount. ShareChangeMpStatus closes the drive, so it is not closed again here.
  if (mp != nullptr && mp->sharedLibDrive != 0) {
    ShareChangeMpStatus(4, mp);
    mp->sharedLibDrive = 0;
    if (fromManager) {
      DropManagerDrive(lib, drive);
    } else {
      ResetPath(drive);
      EmptyDrive(drive, false);
    }
  } else {
    PvrCloseDrive(drive);
    if (!fromManager) ResetPath(drive);
    // Must be read before EmptyDrive, which clears it. Otherwise the dismount could go to a
    // manager that does not hold the drive.
    const std::string manager = MountManager(drive);
    EmptyDrive(drive, false);
    const std::string devTypeName = PvrDevTypeString(drive->devType);
    const std::string driveName = MmsGetDriveString(drive);
    int rc = DismountWithManager(lib, drive, volume.c_str(), manager);
    outMountMsgf(rc == 0 ? 8468 : 8469, devTypeName.c_str(), volume.c_str(), driveName.c_str(), lib->name);
    // Comes last because it frees the drive, and DismountWithManager still reads the drive's name.
    if (fromManager) DropManagerDrive(lib, drive);
  }
  MmsLockMutex();
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
  // The result is 0 whatever the manager answered. A dismount that failed there shows only in
  // message 8469, and this server has let go of the drive by then.
  return 0;
}

// Gives the volume back to the manager. It has no result, so the slot function below reports 0 in
// all cases, and a library that cannot be reached shows only in the messages.
void ShareDeleteVolume(const char* libraryName, const char* volumeName) {
  MmsLibDesc* lib = FindLibrary(libraryName);
  if (lib == nullptr) {
    OUT_DIAG("Invalid library name specified = '%s'\n", libraryName != nullptr ? libraryName : "");
    return;
  }
  if (!EnsureInitialized(lib)) return;
  ManagerSession session;
  if (!OpenOrUninit(lib, &session, true)) return;
  if (smReleaseSharedLibVol(session.s, lib->name, volumeName) == 8) outMsgf(9786, volumeName, lib->name);
}

int ShareDeleteVolumeSlot(const char* libraryName, const char* volumeName) {
  ShareDeleteVolume(libraryName, volumeName);
  return 0;
}

int ShareValidateLibAttribs(MmsLibAttribs* oldAttribs, MmsLibAttribs* newAttribs, void* result, int* offending) {
  auto* out = static_cast<MmsLibAttribs*>(result);
  if (out == nullptr || newAttribs == nullptr) return 162;
  // The result starts as the old definition, or as zeros for a new one, and the given attributes
  // are laid over it.
  if (oldAttribs != nullptr) *out = *oldAttribs;
  else std::memset(out, 0, sizeof(*out));
  for (int bit = 0; bit < 32; ++bit) {
    // Takes the attribute bits one at a time, lowest first. Only the library type and the primary
    // manager may be set; the first other bit stops the walk with 162 and is handed back as a
    // mask, so bit 5 is reported as 32.
    const uint32_t mask = 1u << bit;
    if ((newAttribs->present & mask) == 0) continue;
    if (mask == MMS_LA_LIBTYPE) {
      out->libType = newAttribs->libType;
    } else if (mask == MMS_LA_PRIMARY) {
      std::memcpy(out->primaryLibManager, newAttribs->primaryLibManager, sizeof(out->primaryLibManager));
    } else {
      if (offending != nullptr) *offending = static_cast<int>(mask);
      return 162;
    }
    out->present |= mask;
  }
  return 0;
}

int ShareValidateDriveAttribs(MmsLibDesc*, MmsDriveDesc* oldDrive, MmsDriveAttrs* newAttribs, void* result,
                              int* offending) {
  auto* out = static_cast<MmsDriveAttrs*>(result);
  if (out == nullptr || newAttribs == nullptr) return 166;
  // Starts the result from the old drive. The walk below follows ShareValidateLibAttribs, except
  // that it accepts the device and the online state, and a refusal is 166.
  mm::drive::StartAttribs(oldDrive, newAttribs, out);
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((newAttribs->present & mask) == 0) continue;
    if (mask == MMS_DA_DEVICE) {
      std::memcpy(out->device, newAttribs->device, sizeof(out->device));
    } else if (mask == MMS_DA_ONLINE) {
      out->online = newAttribs->online;
    } else {
      if (offending != nullptr) *offending = static_cast<int>(mask);
      return 166;
    }
    out->present |= mask;
  }
  return 0;
}

int ShareBeginDefineLib(tmTxnDesc*, MmsLibDesc* lib) {
  if (lib == nullptr) return 132;
  if (lib->primaryLibManager[0] == '\0') {
    outMsgf(9783, lib->name);
    return 232;
  }
  // Opens a server definition and turns the failure into a message and a result. Codes 11, 12 and
  // 13 mean the same for both managers; the rest take the result and message passed in, 232 with
  // 9782 for the primary and 233 with 9784 for the secondary.
  auto openDefinition = [](const char* name, int otherCode, int otherMessage) {
    int rc = admOpenServer(name, nullptr, nullptr, nullptr, nullptr);
    if (rc == 0) return 0;
    if (rc == 11) {
      outMsgf(130);
      return 140;
    }
    if (rc == 12) {
      outMsgf(131);
      return 141;
    }
    if (rc == 13) {
      OUT_DIAG("Out of Memory!~");
      return 131;
    }
    outMsgf(otherMessage, name);
    return otherCode;
  };
  int rc = openDefinition(lib->primaryLibManager, 232, 9782);
  if (rc != 0) return rc;
  const bool secondary = lib->secondaryLibManager[0] != '\0';
  if (secondary) {
    rc = openDefinition(lib->secondaryLibManager, 233, 9784);
    if (rc != 0) {
      // The primary's definition is already open at this point and would stay so without this
      // call.
      admCloseServer(lib->primaryLibManager);
      return rc;
    }
  }
  // Each successful open needs its close, and the secondary was opened only when it is named. Both
  // exits below call this before they report.
  auto closeDefinitions = [&] {
    if (secondary) admCloseServer(lib->secondaryLibManager);
    admCloseServer(lib->primaryLibManager);
  };
  ManagerSession session;
  if (!OpenManager(lib, &session)) {
    closeDefinitions();
    outMsgf(9778, lib->name);
    return 132;
  }
  SmLibDesc* description = nullptr;
  // Asks only whether the manager knows a library of this name. The description itself is not used
  // and is freed at once.
  rc = smQuerySharedLibrary(session.s, lib->name, &description);
  smFreeLibDesc(description);
  session.Close();
  closeDefinitions();
  if (rc == 4) {
    outMsgf(9792, lib->name, lib->primaryLibManager);
    return 145;
  }
  if (rc != 0) return 132;
  MmsLockMutex();
  lib->basicCfgBuilt = 1;
  lib->libInfoBuild = 1;
  MmsUnlockMutex();
  return 0;
}

void ShareEndDefineLib(MmsLibDesc* lib, int commit) {
  // The manager is contacted only when the definition was committed. InitializeSharedLibrary takes
  // the mutex itself, so the caller must not hold it.
  if (lib != nullptr && commit != 0) InitializeSharedLibrary(lib);
}

int ShareBeginDefineDrive(tmTxnDesc*, MmsDriveDesc*) { return 0; }
void ShareEndDefineDrive(MmsDriveDesc*, int) {}

int ShareQueryVolume(const char* libraryName, const char* volumeName, void*, int* found) {
  if (found != nullptr) *found = 0;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(libraryName, 1);
  // Counted under the same lock as the search, so the library is marked as in use while this query
  // waits for the manager. All paths after it run to the single decrement at the end.
  if (lib != nullptr) lib->referenceCount += 1;
  MmsUnlockMutex();
  if (lib == nullptr) {
    OUT_DIAG("Invalid library name specified = '%s'~", libraryName != nullptr ? libraryName : "");
    return 145;
  }
  int result = 0;
  if (!EnsureInitialized(lib)) {
    result = 173;
  } else {
    ManagerSession session;
    if (!OpenOrUninit(lib, &session, true)) {
      result = 132;
    } else {
      slist list = nullptr;
      int rc = smQuerySharedLibVols(session.s, lib->name, volumeName, &list);
      if (rc == 0) {
        // The volume exists for the manager when the list has at least one entry. An empty or null
        // list with code 0 is a valid "not found" and not an error.
        if (found != nullptr) *found = list != nullptr && list[0] != nullptr ? 1 : 0;
      } else if (rc == 3) {
        result = 131;
      } else {
        if (rc == 8) {
          outMountMsgf(9786, volumeName, lib->name);
          SetInitialized(lib, 0);
        }
        result = 132;
      }
      if (list != nullptr) PK_FREE(list);
    }
  }
  MmsLockMutex();
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
  return result;
}

// ---------------------------------------------------------------------------
// The client's poll
// ---------------------------------------------------------------------------

}  // namespace

void mm::SharedLibraryPoll(MmsLibDesc* lib) {
  if (!IsInitialized(lib)) {
    InitializeSharedLibrary(lib);
    return;
  }
  // A drive is confirmed at the manager that assigned it (the one holding
  // it); one session per manager serves the whole walk, opened once.
  std::map<std::string, ManagerSession> sessions;
  // Noted during the walk and applied after it, so the remaining drives are still confirmed in
  // this round.
  bool uninit = false;
  MmsLockMutex();
  if (MmsAcquireDriveList(lib->name) != 0) {
    MmsUnlockMutex();
    return;
  }
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
    // Reserved drives are confirmed too, which InitializeSharedLibrary does not do.
    if (d->state != MMS_DRIVE_LOADED && d->state != MMS_DRIVE_UNLOADED && d->state != MMS_DRIVE_RESERVED) continue;
    const std::string name = d->name;
    const std::string manager = d->mountManager;
    MmsUnlockMutex();
    // Built in place, because a ManagerSession cannot be copied or moved. A manager that did not
    // answer stays in the map with a null session, so its other drives count as missed without
    // another round of tries.
    auto [it, fresh] = sessions.try_emplace(manager);
    if (fresh) OpenManager(lib, &it->second, manager);
    ManagerSession& session = it->second;
    const bool confirmed = session.s != nullptr && smConfirmDrive(session.s, lib->name, name.c_str()) == 0;
    MmsLockMutex();
    if (confirmed) {
      d->missedConfirms = 0;
      // Leaves with the mutex held, as the step to the next drive expects. The failing path takes
      // it again at its end for the same reason.
      continue;
    }
    d->missedConfirms += 1;
    const int misses = d->missedConfirms;
    // The first miss in a row only gives message 8926. The second also reports 2 * 300 = 600
    // seconds, starts the count again at 0 and has the library initialised anew. A confirmation in
    // between clears the count.
    if (misses > 1) d->missedConfirms = 0;
    MmsUnlockMutex();
    outMountMsgf(8926, name.c_str(), lib->name);
    if (misses > 1) {
      outMountMsgf(8927, misses * 300, lib->name);
      uninit = true;
    }
    MmsLockMutex();
  }
  MmsReleaseDriveList(lib->name);
  if (uninit) lib->initialized = 0;
  MmsUnlockMutex();
}

int ShareChangeMpStatus(int status, pvrMountDesc* mp) {
  if (mp == nullptr || mp->drive == nullptr || mp->drive->library == nullptr) return 132;
  MmsDriveDesc* drive = mp->drive;
  MmsLibDesc* lib = drive->library;
  const bool fromManager = DrivesFromManager(lib);
  // Fetched before the work below, so the status goes to the manager that assigned this drive.
  const std::string manager = MountManager(drive);
  uint8_t statusByte = 0;
  if (status == 4) {
    PvrCloseDrive(drive);
    if (!fromManager) ResetPath(drive);
    MmsLockMutex();
    // Set to empty before the manager is asked, so an initialisation started by EnsureInitialized
    // does not try to confirm this drive. The volume and the manager's name stay until the answer
    // has come.
    drive->state = MMS_DRIVE_EMPTY;
    drive->allocatedTo[0] = '\0';
    MmsUnlockMutex();
  } else if (status == 7) {
    // Status 7 leaves the drive open and loaded, and only the byte sent to the manager differs.
    // Values other than 4 and 7 are refused before a session is opened.
    statusByte = 1;
  } else {
    OUT_DIAG("Invalid mountpoint status (%d) indicated in ShareChangeMpStatus.~", status);
    return 132;
  }
  const std::string volume = mp->volName;
  const std::string driveName = drive->name;
  const std::string driveText = MmsGetDriveString(drive);
  const std::string devTypeName = PvrDevTypeString(drive->devType);
  if (!EnsureInitialized(lib)) return 173;
  ManagerSession session;
  if (!OpenOrUninit(lib, &session, false, manager)) return 132;
  const int32_t retention = mp->devClass != nullptr ? mp->devClass->mountRetention : 0;
  int rc = smChangeSharedMpStatus(session.s, lib->name, driveName.c_str(), volume.c_str(), retention, mp->reuse,
                                  statusByte);
  int result = 0;
  if (rc == 3) {
    result = 131;
  } else if (rc == 4) {
    outMsgf(9781, volume.c_str());
    result = 132;
  } else if (rc == 8) {
    outMountMsgf(9780, volume.c_str(), driveText.c_str());
    SetInitialized(lib, 0);
    result = 132;
  } else if (rc != 0) {
    result = 132;
  }
  session.Close();
  if (status == 4) {
    // Only now is the drive free of its volume and manager. This also happens when the manager
    // reported a failure; message 8469 then takes the place of 8468.
    MmsLockMutex();
    drive->ownerVolume[0] = '\0';
    drive->mountManager[0] = '\0';
    MmsUnlockMutex();
    outMountMsgf(result == 0 ? 8468 : 8469, devTypeName.c_str(), volume.c_str(), driveText.c_str(), lib->name);
  }
  return result;
}

int ShareOpenLibraryManagerSession(SmServSess** out, const char* libraryName) {
  if (out == nullptr) return 132;
  *out = nullptr;
  MmsLibDesc* lib = FindLibrary(libraryName);
  if (lib == nullptr) return 132;
  ManagerSession session;
  if (!OpenManager(lib, &session)) {
    outMsgf(9778, lib->name);
    return 132;
  }
  *out = session.s;
  // The caller now owns the session and has to close it. Without this line the destructor would
  // close it on return.
  session.s = nullptr;
  return 0;
}

int MmsAskManagerForPath(const char* server, const char* source, const char* library, int* found) {
  if (found != nullptr) *found = 0;
  if (server == nullptr || *server == '\0') return 1;
  ManagerSession session;
  // Only the named server is asked, because the question is what that server knows. There is no
  // step to a primary or secondary manager.
  if (!OpenNamed(&session, server)) return 1;
  int32_t exists = 0;
  // An empty source is passed as null. `found` is set only when the question itself succeeded, so
  // with a failure it stays at the 0 given above.
  const int rc = mm::Neighbours().queryLibraryPath(session.s, library != nullptr ? library : "", &exists,
                                                   source != nullptr && *source != '\0' ? source : nullptr);
  session.Close();
  if (rc == 0 && found != nullptr) *found = exists != 0 ? 1 : 0;
  // 1 says no session opened; a question that failed with 1 says so as 2.
  return rc == 1 ? 2 : rc;
}

int MmsLibraryPollingThread(void*) {
  if (smWaitForInitialization() != 0) {
    OUT_DIAG("Timed out waiting for session manager initialization.~");
    return -1;
  }
  MmsGlobals* g = MmsGetGlobals();
  for (;;) {
    if (g == nullptr) return 0;
    MmsLockMutex();
    for (MmsLibDesc* lib = g->libHead; lib != nullptr;) {
      // The count marks the library as in use while the mutex is dropped for the poll. The next
      // library is read only after the mutex is held again and before the count goes down.
      lib->referenceCount += 1;
      const int type = lib->libType;
      MmsUnlockMutex();
      if (type == MMS_LIBTYPE_SHARED) mm::SharedLibraryPoll(lib);
      MmsLockMutex();
      MmsLibDesc* next = lib->next;
      if (lib->referenceCount > 0) lib->referenceCount -= 1;
      lib = next;
    }
    MmsUnlockMutex();
    // The pause starts after the walk, so the time between two polls of a library is the five
    // minutes plus the length of the walk.
    pkDelayThread(POLL_INTERVAL_MS);
  }
}

const MmsLibCallVector* MmsSharedLibRow() {
  // Built once at the first call and shared from then on. Operations not set here stay null
  // through the value-initialisation.
  static const MmsLibCallVector row = [] {
    MmsLibCallVector r{};
    r.Initialize = ShareInitialize;
    r.MountVolume = ShareMountVolume;
    r.DismountVolume = ShareDismountVolume;
    r.DeleteVolume = ShareDeleteVolumeSlot;
    r.ValidateLibAttribs = ShareValidateLibAttribs;
    r.ValidateDriveAttribs = ShareValidateDriveAttribs;
    r.BeginDefineLib = ShareBeginDefineLib;
    r.EndDefineLib = ShareEndDefineLib;
    r.BeginDefineDrive = ShareBeginDefineDrive;
    r.EndDefineDrive = ShareEndDefineDrive;
    r.QueryVolume = ShareQueryVolume;
    return r;
  }();
  return &row;
}
