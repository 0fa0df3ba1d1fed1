// The FILE library type: volumes of a FILE device class handed out like
// tape volumes through access slots without hardware. A scratch mount
// creates an empty file under a name made from the mount's use; the FILE
// device type reads and writes it. See library/README.md, "FILE libraries".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "device/pvr_file.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "library/mm_int.h"
#include "table/tb.h"

namespace {

// Table whose rows are keyed by library name in column 0 and volume name in column 1, as the
// deletes in ForgetHandedOutVolume and DeleteLibInventory fill them.
constexpr const char* kInventory = "MMS.Lib.Inventory";

// The library type's part of a FILE library.
struct FileLibExt {
  MutexHandle mutex;  // scratch-name generation and file creation, one step
};

// Returns 0 with lib->libraryExtension set, or 131 with it null. The null matters: FreeExtension,
// FileBeginDefineLib and CreateScratchVolume all test that pointer to tell whether the mutex
// exists.
int MakeExtension(MmsLibDesc* lib) {
  TRACE(TR_MMSLIB, "FileInitialize: Creating library extentions for library %s", lib->name);
  auto* ext = static_cast<FileLibExt*>(PK_ALLOC(sizeof(FileLibExt)));
  if (ext == nullptr) {
    TRACE(TR_MMSLIB,
          "FileInitialize: Memory Allocation Error occured while creating library extentions for library %s",
          lib->name);
    lib->libraryExtension = nullptr;
    return 131;
  }
  // The record comes from a raw allocation and no constructor runs, so it is zeroed before the
  // mutex inside it is created.
  std::memset(ext, 0, sizeof(*ext));
  pkCreateMutex(&ext->mutex);
  lib->libraryExtension = ext;
  return 0;
}

// Without a transaction service the program runs stand-alone.
bool StandAlone() { return pkGetAnchor(ANCHOR_TXN) == nullptr; }

// The extension is built first, since without its mutex no scratch volume can be created. The
// inventory rows of the library are then removed in a transaction of their own, which only happens
// when a transaction service exists.
int FileInitialize(MmsLibDesc* lib) {
  int rc = MakeExtension(lib);
  if (rc != 0) return rc;
  lib->basicCfgBuilt = 1;
  lib->libInfoBuild = 1;
  lib->online = 1;  // a FILE library needs nothing more to be on line
  if (StandAlone()) return 0;
  tmTxnDesc* transaction = nullptr;
  TableHandle* table = nullptr;
  rc = MmsStartInvAccess(6, &transaction, &table);
  TRACE(TR_MMSLIB, "FileInitialize: rc %d from MmsStartInvAccess", rc);
  if (rc != 0) return rc;
  // The library's own name serves as the pattern here, so only the rows whose library name matches
  // it go. The table handle belongs to the transaction that MmsStartInvAccess started, so one of
  // the two calls below must end it.
  rc = DeleteLibInventory(lib->name, table);
  TRACE(TR_MMSLIB, "FileInitialize: rc %d from DeleteLibInventroy", rc);
  // A failed clean-up undoes the partial deletes but does not fail the initialization: the library
  // is already marked on line and 0 is returned either way.
  if (rc != 0) tmAbort(transaction);
  else tmEnd(transaction);
  return 0;
}

// A FILE volume needs no work to bring a side into reach, so the call vector's entry just reports
// success.
int FileAccessSide(MmsDriveDesc*, const char*, int, int, int, pvrMountDesc*) { return 0; }

// Creates the new scratch volume's file, never over an existing one: a name
// taken between its choice and the creation is passed over for the next.
int CreateScratch(pvrClassDesc* cls, const char* extension, std::string* name) {
  // The number is handed to the name generator and rises by one for each name found taken. If the
  // first two names exist, the third try runs with start 2. After 1000 tries the function gives up
  // with 4 instead of looping on.
  uint32_t start = 0;
  for (int tries = 0; tries < 1000; ++tries) {
    char generated[PVR_FULL_NAME_SIZE] = {};
    int length = 0;
    int rc = FileGenerateScratchName(cls, extension, start, generated, &length);
    TRACE(TR_MMSLIB, "FileMountVolume: rc %d from FileGenerateScratchName", rc);
    if (rc != 0) {
      OUT_DIAG("Error generating a scratch volume name.~");
      return 4;
    }
    char path[PVR_FULL_NAME_SIZE] = {};
    // The look-up also fills in path, the form of the name that is opened below; the caller gets
    // the generated name and not the path.
    if (FileDoesVolExist(generated, path) != 0) {
      start += 1;
      continue;
    }
    TRACE(TR_MMSLIB, "FileMountVolume: Using lowercase volume name %s for open and stat.", path);
    // O_EXCL makes the existence test and the creation one step in the file system. The
    // extension's mutex only orders threads of this process, so another process could still take
    // the name after the look-up; open then fails with EEXIST instead of opening that file.
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    TRACE(TR_MMSLIB, "FileMountVolume: rc %d from PvrFioOpen fhandle=%d", fd < 0 ? 30 : 0, fd);
    if (fd >= 0) {
      ::close(fd);
      *name = generated;
      return 0;
    }
    // Only a name collision is worth another try. A missing directory, lack of permission or a
    // full disk would most likely fail for the next name too, so the mount ends here with 4.
    if (errno != EEXIST) {
      OUT_DIAG("Unable to open volume %s.", generated);
      return 4;
    }
    // Another process made the file meanwhile: the next name.
    TRACE(TR_MMSLIB, "FileMountVolume: %s exists already; trying the next name.", path);
    start += 1;
  }
  OUT_DIAG("Error generating a scratch volume name.~");
  return 4;
}

// The mount point's drive is read by the device layer's mount-point counts
// (the class latch held) and its volume look-ups (the PVRV mutex and the
// class latch): it changes under both. The media-management mutex is not
// held meanwhile: the counts take it while they hold the latch.
void SetMountPointDrive(pvrMountDesc* mp, MmsDriveDesc* drive) {
  PVRV* vars = pvrVars();
  // Without the device layer's variables there is no mutex to pair with the latch, so the pointer
  // is set directly.
  if (vars == nullptr) {
    mp->drive = drive;
    return;
  }
  pvrClassDesc* cls = mp->devClass;
  // The PVRV mutex comes first and the class latch second, the same order as in PvrFindDevClassP,
  // and they are released in reverse. Taking them the other way round could deadlock against a
  // class look-up.
  pkAcquireMutex(&vars->mutex);
  AcquireLatchSpecific(&cls->latch, LATCH_EXCLUSIVE, &vars->mutex, "FileMountPointDrive");
  mp->drive = drive;
  ReleaseLatchSpecific(&cls->latch, "FileMountPointDrive");
  pkReleaseMutex(&vars->mutex);
}

// Checks the request, creates a scratch file if one is needed, acquires a drive and only then
// publishes the drive in the mount point. On success volumeName holds the mounted volume; for a
// scratch request with an empty name it is written here, so the caller's buffer must hold
// MMS_VOLNAME_SIZE bytes.
int FileMountVolume(char* volumeName, const char*, MmsMountReq* request, pvrMountDesc* mp) {
  if (volumeName == nullptr || request == nullptr || mp == nullptr || mp->devClass == nullptr) return 4;
  // A drive left in the mount point from before is cleared first, so that a mount failing further
  // down does not leave it pointing at that drive.
  if (mp->drive != nullptr) SetMountPointDrive(mp, nullptr);
  const std::string libraryName = mp->devClass->library;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(libraryName.c_str(), 1);
  MmsUnlockMutex();
  if (lib == nullptr) {
    TRACE(TR_MMSLIB, "FileMountVolume: Library %s not found, returning", libraryName.c_str());
    return 145;
  }
  // Mode 0 is read-only, and a scratch volume has nothing to read, so this combination is refused
  // before a file is made or a drive taken.
  if (request->scratch != 0 && request->mode == 0) {
    TRACE(TR_MMSLIB, "FileMountVolume: Request for scratch volume on Input, Failing request");
    return 4;
  }
  bool created = false;
  if (request->scratch != 0) {
    if (StandAlone()) {
      TRACE(TR_MMSLIB, "FileMountVolume: pvrNoReadDb and isScratch, Failing request");
      OUT_DIAG("Input scratch is not supported in stand-alone mode.~");
      return 155;
    }
    // A scratch request that already carries a name keeps it and creates nothing. The created flag
    // stays false then, so the failure path below does not delete a file this call did not make.
    if (volumeName[0] == '\0') {
      int rc = mm::file::CreateScratchVolume(lib, request->usage, volumeName);
      if (rc != 0) return rc;
      created = true;
    }
  }
  MmsDriveDesc* drive = nullptr;
  int rc = MmsAcquireDrive(mp, 0, request->mode, &drive, nullptr);
  TRACE(TR_MMSLIB, "FileMountVolume: rc %d from MmsAcquireDrive", rc);
  if (rc != 0 || drive == nullptr) {
    // The new scratch volume is nobody's: its empty file goes, or it would
    // stay for ever (its name is never chosen again).
    if (created) {
      // The file is looked up again because CreateScratchVolume returns only the name. Clearing
      // volumeName afterwards keeps the caller from using a volume that is gone.
      char path[PVR_FULL_NAME_SIZE] = {};
      if (FileDoesVolExist(volumeName, path) == 1 && ::unlink(path) != 0)
        OUT_DIAG("Unable to delete FILE volume %s.", volumeName);
      volumeName[0] = '\0';
    }
    return 4;
  }
  if (!StandAlone()) MmsIncrMountCount(lib->name, volumeName);
  TRACE(TR_MMSLIB, "FileMountVolume: Volume %s mounted %s on drive %s in library %s", volumeName,
        request->mode != 0 ? "R/W" : "R/O", drive->name, lib->name);
  outMountMsgf(8493, PvrDevTypeString(drive->devType), volumeName, MmsGetDriveString(drive), lib->name);
  // The drive's state and owner change together under the media-management mutex, so a reader
  // holding it does not see a loaded drive with the old volume name. The mutex is given up before
  // SetMountPointDrive, which takes the class latch.
  MmsLockMutex();
  drive->state = MMS_DRIVE_LOADED;
  std::snprintf(drive->ownerVolume, sizeof(drive->ownerVolume), "%s", volumeName);
  MmsUnlockMutex();
  SetMountPointDrive(mp, drive);
  return 0;
}

// Undoes FileMountVolume: the mount point lets go of the drive, the drive is marked empty and
// released, and the library's reference count drops. It returns 0 on every path; a volume file
// that no longer exists only yields message 8933, and the drive is freed all the same.
int FileDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mp) {
  if (drive == nullptr) return 0;
  // The name is copied because a caller may pass the drive's own ownerVolume, which is blanked
  // further down while the text is still wanted for messages before that.
  const std::string volume = volumeName != nullptr ? volumeName : "";
  // The library is remembered now so that the drive need not be read again once MmsReleaseDrive
  // has given it to others.
  MmsLibDesc* lib = drive->library;
  const std::string library = lib != nullptr ? lib->name : "";
  char path[PVR_FULL_NAME_SIZE] = {};
  int exists = FileDoesVolExist(volume.c_str(), path);
  TRACE(TR_MMSLIB, "FileDisMountVolume: rc %d from FileDoesVolExist for %s", exists, volume.c_str());
  if (exists == 0) outMsgf(8933, volume.c_str(), library.c_str());
  TRACE(TR_MMSLIB, "FileDisMountVolume: Calling AutoDisMount");
  outMountMsgf(8468, PvrDevTypeString(drive->devType), volume.c_str(), MmsGetDriveString(drive), library.c_str());
  TRACE(TR_MMSLIB, "FileDisMountVolume: Volume %s dismounted %s from drive %s in library %s", volume.c_str(), "",
        drive->name, library.c_str());
  // With a device class the pointer is cleared under the device layer's locks. Without one there
  // is no latch to take, so it is cleared directly.
  if (mp != nullptr && mp->devClass != nullptr) SetMountPointDrive(mp, nullptr);
  else if (mp != nullptr) mp->drive = nullptr;
  MmsLockMutex();
  drive->state = MMS_DRIVE_EMPTY;
  drive->ownerVolume[0] = '\0';
  MmsUnlockMutex();
  TRACE(TR_MMSLIB, "FileMountVolume: Calling MmsReleaseDrive to release drive %s", drive->name);
  MmsReleaseDrive(drive);
  if (lib != nullptr) {
    MmsLockMutex();
    // MmsDeleteLib refuses a library while this count is above zero, so the reference is given
    // back last, after the drive is free. The test keeps the count from falling below zero.
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
  }
  return 0;
}

namespace {

// The inventory row of a volume handed to a library client goes with the
// volume (its owner is recorded there, see MmsAcquireSharedLibVol); most
// FILE volumes have none.
void ForgetHandedOutVolume(const char* library, const char* volume) {
  // The row is deleted in a transaction begun here, apart from any of the caller's. Each early
  // return after tmBegin has to abort it; failures are not reported to the caller, which goes on
  // with the volume deletion.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return;
  if (MmsLockUniverse(t, 3) != 0) {
    tmAbort(t);
    return;
  }
  char resolved[MMS_VOLNAME_SIZE] = {};
  // The table may hold the volume under a resolved form of its name. If MmsResolveFileName finds
  // none, the name is used as it was passed.
  const std::string name = MmsResolveFileName(t, library, volume, resolved) != nullptr ? resolved : volume;
  TableHandle* table = nullptr;
  int rc = tbOpen(t, kInventory, &table);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kInventory);
    tmAbort(t);
    return;
  }
  ColumnVector row[MMS_INV_COLUMNS] = {};
  row[0] = tbStringColumn(library);
  row[1] = tbBytesColumn(name.data(), name.size());
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(table, row, buffer, sizeof buffer);
  if (rc != 0) {
    // A volume without a row is the ordinary case, so TB_NOT_FOUND ends the transaction without a
    // message.
    if (rc != TB_NOT_FOUND) outMsgf(104, __FILE__, __LINE__, rc, kInventory);
    tmAbort(t);
    return;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error ending transaction.~");
    return;
  }
  TRACE(TR_MMSLIB, "FileDeleteLibVolume: Removed volume %s of library %s from the inventory.", name.c_str(),
        library);
}

}  // namespace

// Removes the inventory row, if there is one, and then waits for the configured mount delay. It
// does not touch the volume's file, and it returns 0 whatever became of the row.
int FileDeleteLibVolume(const char* library, const char* volume) {
  if (!StandAlone() && library != nullptr && volume != nullptr && volume[0] != '\0')
    ForgetHandedOutVolume(library, volume);
  const ServerOptions* options = optServerOptions();
  const int delay = options != nullptr ? options->fileMountDelay : 0;
  if (delay > 0) {
    MmsLockMutex();
    pkDelayThread(delay * 1000);
    MmsUnlockMutex();
  }
  return 0;
}

// Starts from the current attributes, or from zeros for a new library, and lays the requested ones
// over them. Only the library type and the shared flag are accepted; another bit in present gives
// 162 with that bit in badMask. Bits are walked from the lowest, so with several wrong ones the
// lowest is reported.
int FileValidateLibAttribs(MmsLibAttribs* current, MmsLibAttribs* requested, void* merged, int* badMask) {
  auto* out = static_cast<MmsLibAttribs*>(merged);
  if (requested == nullptr || out == nullptr) return 162;
  if (current != nullptr) *out = *current;
  else std::memset(out, 0, sizeof(*out));
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((requested->present & mask) == 0) continue;
    if (mask == MMS_LA_LIBTYPE) out->libType = requested->libType;
    else if (mask == MMS_LA_SHARED) out->shared = requested->shared;
    else {
      if (badMask != nullptr) *badMask = static_cast<int>(mask);
      return 162;
    }
    // Marking the bit as present in the merged record keeps the bits already set there from the
    // current attributes.
    out->present |= mask;
  }
  return 0;
}

// Works like FileValidateLibAttribs, but accepts only the device name and the online state. For an
// existing drive the base is read from its descriptor; for a new one it comes from the request,
// and its online state, type and model are taken over whether or not their bits are set.
int FileValidateDriveAttribs(MmsLibDesc*, MmsDriveDesc* current, MmsDriveAttrs* requested, void* merged,
                             int* badMask) {
  auto* out = static_cast<MmsDriveAttrs*>(merged);
  if (requested == nullptr || out == nullptr) return 166;
  std::memset(out, 0, sizeof(*out));
  if (current != nullptr) {
    mm::drive::RetrieveAttribs(current, out);
  } else {
    out->online = requested->online;
    out->devType = requested->devType;
    out->model = requested->model;
  }
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if ((requested->present & mask) == 0) continue;
    if (mask == MMS_DA_DEVICE) std::memcpy(out->device, requested->device, sizeof(out->device));
    else if (mask == MMS_DA_ONLINE) out->online = requested->online;
    else {
      if (badMask != nullptr) *badMask = static_cast<int>(mask);
      return 166;
    }
    out->present |= mask;
  }
  return 0;
}

int FileBeginDefineLib(tmTxnDesc*, MmsLibDesc* lib) {
  if (lib == nullptr) return 132;
  // Also reached when an offline library is given a device list by MmsUpdateLib. An extension that
  // exists is kept then, as a second one would leak the first and its mutex.
  if (lib->libraryExtension == nullptr) {
    int rc = MakeExtension(lib);
    if (rc != 0) return rc;
  }
  lib->basicCfgBuilt = 1;
  lib->libInfoBuild = 1;
  lib->online = 1;  // a FILE library needs nothing more to be on line
  return 0;
}

// An aborted definition gives its record back; the descriptor goes next.
void FileEndDefineLib(MmsLibDesc* lib, int commit) {
  if (commit != 0) {
    TRACE(TR_MMSLIB, "FileEndDefineLib: No work to do");
    return;
  }
  mm::file::FreeExtension(lib);
}

// Deletes the library's inventory rows within the caller's transaction, so an abort brings them
// back. The extension stays until FileEndDeleteLib, because until the commit the library may still
// go on living.
int FileBeginDeleteLib(tmTxnDesc* transaction, MmsLibDesc* lib) {
  if (lib == nullptr) return 132;
  TRACE(TR_MMSLIB, "FileBeginDeleteLib: Beginning deletion of SCSI library %s.", lib->name);
  int rc = MmsLockUniverse(transaction, 6);
  TRACE(TR_MMSLIB, "FileBeginDeleteLib: rc %d from MmsLockUniverse xLock", rc);
  if (rc != 0) return 142;
  TableHandle* table = nullptr;
  rc = tbOpen(transaction, kInventory, &table);
  TRACE(TR_MMSLIB, "FileBeginDeleteLib: rc %d from tbOpen of MMSLBI_OBJNAME", rc);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kInventory);
    return 132;
  }
  rc = DeleteLibInventory(lib->name, table);
  TRACE(TR_MMSLIB, "FileBeginDeleteLib: Returning with rc %d", rc);
  return rc;
}

// Acts only on commit; after an abort the library remains in use and still needs its mutex for
// scratch mounts.
void FileEndDeleteLib(MmsLibDesc* lib, int commit) {
  if (lib == nullptr || commit == 0 || lib->libraryExtension == nullptr) return;
  TRACE(TR_MMSLIB, "FileEndDeleteLib: Removing library extention from library %s.", lib->name);
  mm::file::FreeExtension(lib);
}

}  // namespace

// May be called twice or for a library that has no extension, since the pointer is tested first
// and cleared last. No thread may hold or wait for the mutex at that moment.
void mm::file::FreeExtension(MmsLibDesc* lib) {
  if (lib == nullptr || lib->libraryExtension == nullptr) return;
  auto* ext = static_cast<FileLibExt*>(lib->libraryExtension);
  pkDestroyMutex(&ext->mutex);
  PK_FREE(ext);
  lib->libraryExtension = nullptr;
}

// Finds the library's device class, creates an empty file under a fresh name and copies that name
// to volumeName, which must have room for MMS_VOLNAME_SIZE bytes. Returns 155 if no class uses the
// library and 4 if no file could be made; volumeName is untouched in both cases.
int mm::file::CreateScratchVolume(MmsLibDesc* lib, int use, char* volumeName) {
  pvrClassDesc* cls = PvrFindDevClassP(lib->name);
  if (cls == nullptr) {
    TRACE(TR_MMSLIB, "FileMountVolume: No device class found for library %s", lib->name);
    OUT_DIAG("No device class found for library %s.~", lib->name);
    return 155;
  }
  const char* extension = FileScratchExtension(use);
  TRACE(TR_MMSLIB, "FileMountVolume: Using device class %s for library %s for scratch name resolution",
        cls->name != nullptr ? cls->name : "", lib->name);
  TRACE(TR_MMSLIB, "FileMountVolume: Intended Usage is %s", extension);
  std::string name;
  // Preset to failure, so a library without an extension ends with 4 rather than creating a file
  // outside the mutex.
  int rc = 4;
  auto* ext = static_cast<FileLibExt*>(lib->libraryExtension);
  if (ext != nullptr) {
    pkAcquireMutex(&ext->mutex);
    rc = CreateScratch(cls, extension, &name);
    pkReleaseMutex(&ext->mutex);
  }
  // PvrFindDevClassP returned the class latched. The release stands before the result is tested,
  // so that success and failure both let go of the latch.
  PvrReleaseDevClassP(cls, "FileMountVolume");
  if (rc != 0) return 4;
  std::snprintf(volumeName, MMS_VOLNAME_SIZE, "%s", name.c_str());
  return 0;
}

// Deletes the inventory rows whose library name matches the pattern, or every row if the pattern
// is null. It neither commits nor aborts: after a non-zero result some rows may already be
// deleted, and the owner of the transaction decides what becomes of them.
int DeleteLibInventory(const char* pattern, TableHandle* table) {
  if (tbSearchBounds(table, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kInventory);
    return 132;
  }
  // The rows are read first and deleted after the scan.
  struct Key {
    std::string library, volume;
  };
  // The keys are copied into strings because the same buffer is filled again by the next fetch and
  // by the deletes.
  std::vector<Key> keys;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[MMS_INV_COLUMNS] = {};
    int rc = tbFetchNext(table, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kInventory);
      return 132;
    }
    auto text = [](const ColumnVector& c) {
      // For a string column, value holds the length and pointer the text. A column of another
      // type, or without text, becomes an empty string.
      return c.type == TB_COL_STRING && c.pointer != nullptr
                 ? std::string(static_cast<const char*>(c.pointer), c.value)
                 : std::string();
    };
    Key k{text(row[0]), text(row[1])};
    if (pattern == nullptr ||
        Match(k.library.data(), static_cast<int>(k.library.size()), pattern, static_cast<int>(std::strlen(pattern))))
      keys.push_back(k);
  }
  int result = 0;
  for (Key& k : keys) {
    ColumnVector row[MMS_INV_COLUMNS] = {};
    row[0].type = TB_COL_STRING;
    row[0].pointer = k.library.data();
    row[0].value = static_cast<uint32_t>(k.library.size());
    row[1].type = TB_COL_STRING;
    row[1].pointer = k.volume.data();
    row[1].value = static_cast<uint32_t>(k.volume.size());
    int rc = tbDelete(table, row, buffer, sizeof buffer);
    if (rc != 0) {
      TRACE(TR_MMSLIB, "DeleteLibInventory: Removed volume %s from library %s from the inventory failed; rc=%d.",
            k.volume.c_str(), k.library.c_str(), rc);
      outMsgf(104, __FILE__, __LINE__, rc, kInventory);
      // The two table codes singled out here get their own results and everything else becomes
      // 132. The loop stops at the first failure.
      result = rc == 4 ? 141 : rc == 5 ? 140 : 132;
      break;
    }
    TRACE(TR_MMSLIB, "DeleteLibInventory: Removed volume %s from library from the inventory.", k.volume.c_str());
  }
  TRACE(TR_MMSLIB, "CreateLibInventory: Returning rc=%d ", result);
  return result;
}

// Returns the first class whose library name equals the argument exactly, or null. The class comes
// back with its latch held shared, so the caller must pass it to PvrReleaseDevClassP; otherwise
// SetMountPointDrive, which wants the latch exclusively, would wait on it.
pvrClassDesc* PvrFindDevClassP(const char* library) {
  PVRV* vars = pvrVars();
  if (vars == nullptr || library == nullptr) return nullptr;
  pkAcquireMutex(&vars->mutex);
  pvrClassDesc* found = nullptr;
  // The loop ends as soon as found is set, before the next class is latched, so just the matching
  // class stays latched. The mutex guards the walk along the list.
  for (pvrClassDesc* c = vars->classList; c != nullptr && found == nullptr; c = c->next) {
    AcquireLatchSpecific(&c->latch, LATCH_SHARED, &vars->mutex, "PvrFindDevClassP");
    if (std::strcmp(c->library, library) == 0) found = c;
    else ReleaseLatchSpecific(&c->latch, "PvrFindDevClassP");
  }
  pkReleaseMutex(&vars->mutex);
  return found;
}

// The latch's count is changed under the mutex its takers hold: a release
// without it could lose a concurrent taker's change and leave the class
// latched for ever (or unlatched while held).
void PvrReleaseDevClassP(pvrClassDesc* cls, const char* requestor) {
  PVRV* vars = pvrVars();
  if (cls == nullptr || vars == nullptr) return;
  pkAcquireMutex(&vars->mutex);
  ReleaseLatchSpecific(&cls->latch, requestor);
  pkReleaseMutex(&vars->mutex);
}

// The vector is built once, on the first call, and C++ guarantees that concurrent first calls see
// it complete. Entries not assigned here stay null because r is value-initialized.
const MmsLibCallVector* MmsFileLibRow() {
  static const MmsLibCallVector row = [] {
    MmsLibCallVector r{};
    r.Initialize = FileInitialize;
    r.MountVolume = FileMountVolume;
    r.DismountVolume = FileDismountVolume;
    r.AccessSide = FileAccessSide;
    r.DeleteVolume = FileDeleteLibVolume;
    r.ValidateLibAttribs = FileValidateLibAttribs;
    r.ValidateDriveAttribs = FileValidateDriveAttribs;
    r.BeginDefineLib = FileBeginDefineLib;
    r.EndDefineLib = FileEndDefineLib;
    r.BeginDeleteLib = FileBeginDeleteLib;
    r.EndDeleteLib = FileEndDeleteLib;
    return r;
  }();
  return &row;
}
