// FILE libraries of shared FILE device classes: after DEFINE DEVCLASS and
// UPDATE DEVCLASS of such a class the library is defined when it is missing
// and FILE drives are added or deleted until their number is the class's
// MOUNTLIMIT. The library manager's definitions come through the device
// layer's shared-library vector (device/pvr_sharedlib.h). See
// device/README.md ("FILE libraries of shared FILE classes").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "device/pvr_locks.h"
#include "device/pvr_sharedlib.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm.h"

namespace {

constexpr int kNameMax = 30;  // library and drive names


const char* AdministratorOf(admCmdDesc* cmd) { return cmd->adminName; }

// Drives of the library that are not being deleted; the library's presence,
// shared flag and type.
int DriveCount(const char* library, int* exists, int* shared, int* isFile) {
  *exists = *shared = *isFile = 0;
  int count = 0;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib != nullptr) {
    *exists = 1;
    *shared = lib->shared != 0 ? 1 : 0;
    *isFile = lib->libType == MMS_LIBTYPE_FILE ? 1 : 0;
    if (MmsAcquireDriveList(library) == 0) {
      for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next)
        if (d->descState != 2) ++count;
      MmsReleaseDriveList(library);
    }
  }
  MmsUnlockMutex();
  return count;
}

int CreateFileLibrary(tmTxnDesc* txn, admCmdDesc* cmd, const char* library, int* badAttribute) {
  if (pvr::SharedLib().fileLibrariesEnabled() == 0) {
    outTextf(cmd->outputStream, 8924, library);
    return 3;
  }
  MmsLibAttribs attribs{};
  attribs.libType = MMS_LIBTYPE_FILE;
  attribs.present = MMS_LA_LIBTYPE | MMS_LA_SHARED;
  attribs.shared = 1;
  return pvr::SharedLib().defineLib(txn, AdministratorOf(cmd), library, &attribs, 0, badAttribute);
}

int CreateFileDrive(tmTxnDesc* txn, admCmdDesc* cmd, const char* library, int number, char* nameOut) {
  PvrFileDriveName(library, number, nameOut);
  MmsDriveAttrs attribs{};
  attribs.present = MMS_DA_DEVICE | MMS_DA_ONLINE;
  std::snprintf(attribs.device, sizeof attribs.device, "FILE");
  attribs.devType = DEVTYPE_FILE;
  attribs.online = 1;
  attribs.inquiryDevType = 127;
  attribs.model = 999;  // what identifying a "FILE" device gives: a FILE drive needs no path
  int bad = 0, out = 0;
  return pvr::SharedLib().defineDrive(txn, AdministratorOf(cmd), library, nameOut, &attribs, 0, &bad, &out);
}

// Deletes up to `toDelete` of the library's drives, newest first; drives
// that cannot be deleted now are skipped.
int DeleteFileDrive(admCmdDesc* cmd, const char* library, int driveCount, int toDelete, int* deleted) {
  *deleted = 0;
  std::vector<std::string> names;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib == nullptr || MmsAcquireDriveList(library) != 0) {
    MmsUnlockMutex();
    return 0;
  }
  for (MmsDriveDesc* d = lib->driveTail; d != nullptr && static_cast<int>(names.size()) < driveCount; d = d->prev)
    names.emplace_back(d->name);
  MmsReleaseDriveList(library);
  MmsUnlockMutex();

  for (const std::string& name : names) {
    if (*deleted >= toDelete) break;
    tmTxnDesc* txn = nullptr;
    if (tmBegin(&txn) != 0 || txn == nullptr) break;
    int rc = pvr::SharedLib().deleteDrivePaths(txn, library, name.c_str());
    if (rc != 0 && rc != 251) {
      tmAbort(txn);
      pvr::SharedLib().translateResult(cmd, rc, library, name.c_str());
      break;
    }
    if (tmEnd(txn) != 0) break;
    txn = nullptr;
    if (tmBegin(&txn) != 0 || txn == nullptr) break;
    rc = pvr::SharedLib().deleteDrive(txn, library, name.c_str());
    if (rc == 0) {
      if (tmEnd(txn) != 0) break;
      ++*deleted;
      outTextf(cmd->outputStream, 8412, name.c_str(), library);
      continue;
    }
    tmAbort(txn);
    if (rc == 149 || rc == 238 || rc == 239) {
      TRACE(TR_PVRCLASS, "Drive %s of library %s cannot be deleted now (%d); skipped.\n", name.c_str(), library,
            rc);
      continue;
    }
    pvr::SharedLib().translateResult(cmd, rc, library, name.c_str());
    break;
  }
  return 0;
}

// Checks an existing library named by the class: 3 when it is not a FILE
// library (after 8929), else 0 (8928 when it is not shared).
int CheckNamedLibrary(admCmdDesc* cmd, const char* library, const char* className, int exists, int shared,
                      int isFile) {
  if (exists == 0) return 0;
  if (isFile == 0) {
    outTextf(cmd->outputStream, 8929, library, className);
    return 3;
  }
  if (shared == 0) outTextf(cmd->outputStream, 8928, library, className);
  return 0;
}

// Defines the library in the command's transaction and commits it: 0, or
// the command code after the library layer's message.
int DefineLibraryNow(admCmdDesc* cmd, const char* library) {
  int bad = 0;
  tmTxnDesc* txn = cmd->transaction;
  int rc = CreateFileLibrary(txn, cmd, library, &bad);
  if (rc == 3) return 3;
  if (rc != 0) return pvr::SharedLib().translateResult(cmd, rc, library, "");
  outTextf(cmd->outputStream, 8400, library);
  if (cmd->transaction != nullptr) {
    if (tmEnd(cmd->transaction) != 0 || tmBegin(&cmd->transaction) != 0) {
      cmd->transaction = nullptr;
      return pvr::SharedLib().translateResult(cmd, 132, library, "");
    }
  }
  return 0;
}

// What the additional defines and updates read of a class: its device
// type (-1: no class), SHARED, mount limit, and its library (the class's
// own name where it names none).
struct ClassFigures {
  int32_t devType = -1;
  int32_t shared = 0;
  int32_t mountLimit = 0;
  char library[kNameMax + 1] = "";
  bool namesLibrary = false;
};

// Reads the figures of a class under its shared latch (the PVRV mutex held).
void ReadFigures(pvrClassDesc* cls, ClassFigures* f) {
  pvr::LatchShared(cls);
  f->devType = cls->devType;
  f->shared = cls->shared;
  f->mountLimit = cls->mountLimit;
  f->namesLibrary = cls->library[0] != '\0';
  StrCopyCut(f->library, sizeof f->library, f->namesLibrary ? cls->library : cls->name);
  pvr::Unlatch(cls);
}

// The FILE library whose drives a shared FILE class uses: checked when the
// class names it, defined when it does not exist yet. 0 with the count of
// its drives, or the refusal.
int ReadyFileLibrary(admCmdDesc* cmd, const char* library, const char* className, bool named, int* drives) {
  int exists = 0, libShared = 0, isFile = 0;
  *drives = DriveCount(library, &exists, &libShared, &isFile);
  if (named) {
    int rc = CheckNamedLibrary(cmd, library, className, exists, libShared, isFile);
    if (rc != 0) return rc;
  }
  if (exists == 0) {
    int rc = DefineLibraryNow(cmd, library);
    if (rc != 0) return rc;
    *drives = 0;
  }
  return 0;
}

}  // namespace

int pvrDoAdditionalDefines(admCmdDesc* cmd, void*, const char* className, pvrClassDesc* given) {
  if (cmd == nullptr || className == nullptr || pvrVars() == nullptr) return 3;
  ClassFigures f;
  {
    pvr::VarsLock lock;
    pvrClassDesc* cls = given != nullptr ? given : pvr::FindDevClassByName(className);
    if (cls == nullptr)
      TRACE(TR_PVRCLASS, "pvrDoAdditionalDefines: Device Class structure for %s not found\n", className);
    else
      ReadFigures(cls, &f);
  }
  if (f.devType == -1) return pvr::SharedLib().translateResult(cmd, 147, className, "");
  if (f.devType != DEVTYPE_FILE || f.shared != 1) return 0;
  const char* library = f.library;
  const int32_t mountLimit = f.mountLimit;
  int drives = 0;
  if (int rc = ReadyFileLibrary(cmd, library, className, f.namesLibrary, &drives); rc != 0) return rc;
  if (drives < mountLimit) {
    int made = 0;
    for (int n = drives + 1; n <= mountLimit; ++n) {
      char name[kNameMax + 1];
      int rc = CreateFileDrive(cmd->transaction, cmd, library, n, name);
      if (rc == 0) {
        ++made;
        outTextf(cmd->outputStream, 8404, name, library);
      } else {
        pvr::SharedLib().translateResult(cmd, rc, library, name);
      }
    }
    if (made < mountLimit - drives) outTextf(cmd->outputStream, 8930, mountLimit - drives, library, mountLimit);
  }
  cmd->refreshDevconfig = 1;
  return 0;
}

int pvrDoAdditionalUpdates(admCmdDesc* cmd, int32_t classId, const char* className,
                           const DevClassAttrRecord* attrRecord) {
  if (cmd == nullptr || className == nullptr || pvrVars() == nullptr) return 3;
  const uint32_t mask = attrRecord != nullptr ? attrRecord->attrMask : 0;
  ClassFigures f;
  {
    pvr::VarsLock lock;
    pvrClassDesc* cls = PvrFindActiveDevClass(classId);
    if (cls == nullptr) cls = pvr::FindDevClassByName(className);
    if (cls == nullptr)
      TRACE(TR_PVRCLASS, "pvrDoAdditionalUpdates: Device Class structure for %s not found\n", className);
    else
      ReadFigures(cls, &f);
  }
  int32_t devType = f.devType, mountLimit = f.mountLimit;
  const int32_t shared = f.shared;
  char* library = f.library;
  bool hadLibrary = f.namesLibrary;
  if (devType == -1) return pvr::SharedLib().translateResult(cmd, 147, className, "");
  if ((mask & PvrAttrBit(PVR_ATTR_LIBRARY)) != 0 && attrRecord->library[0] != '\0') {
    StrCopyCut(f.library, sizeof f.library, attrRecord->library);
    hadLibrary = true;
  }
  if ((mask & PvrAttrBit(PVR_ATTR_MOUNTLIMIT)) != 0) mountLimit = attrRecord->mountLimit;
  if ((mask & PvrAttrBit(PVR_ATTR_DEVTYPE)) != 0) devType = attrRecord->devType;
  if (devType != DEVTYPE_FILE) return 0;
  const bool sharedGiven = (mask & PvrAttrBit(PVR_ATTR_SHARED)) != 0;
  if (!(sharedGiven ? attrRecord->shared == 1 : shared == 1)) return 0;

  int drives = 0;
  if (int rc = ReadyFileLibrary(cmd, library, className, hadLibrary, &drives); rc != 0) return rc;
  const int difference = drives > 0 ? mountLimit - drives : mountLimit;
  if (difference > 0) {
    int made = 0;
    int n = mountLimit - difference + 1;
    int number = n;
    while (n <= mountLimit) {
      char name[kNameMax + 1];
      int rc = CreateFileDrive(cmd->transaction, cmd, library, number, name);
      if (rc == 144) {  // the name is taken: the next number, for the same drive
        ++number;
        if (number > mountLimit + 9999) break;
        continue;
      }
      if (rc != 0) {
        pvr::SharedLib().translateResult(cmd, rc, library, name);
        break;
      }
      ++made;
      outTextf(cmd->outputStream, 8404, name, library);
      ++n;
      ++number;
    }
    if (made < difference) outTextf(cmd->outputStream, 8930, difference, library, mountLimit);
  } else if (difference < 0) {
    TRACE(TR_PVRCLASS,
          "pvrDoAdditionalUpdates: Deleting %d drives since number of drives is greater than the mountlimit of "
          "%d\n",
          -difference, mountLimit);
    int deleted = 0;
    DeleteFileDrive(cmd, library, -difference, -difference, &deleted);
    if (deleted < -difference) outTextf(cmd->outputStream, 8931, -difference, library, mountLimit);
  }
  cmd->refreshDevconfig = 1;
  return 0;
}
