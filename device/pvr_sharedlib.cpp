// The library manager's side of shared libraries: queries, ownership,
// mounts and dismounts of volumes for library clients, freeing a client's
// drives, confirmation and checkout. The services run on the thread of the
// client's library-sharing session and reach their neighbours through
// pvr::SharedLib(). See device/README.md ("Shared libraries").
#include <cstring>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr_file.h"
#include "device/pvr_int.h"
#include "device/pvr_road_calls.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"
#include "san/na.h"
#include "contract/sm_desc.h"

namespace {

// The answer for no usable class or library. It is also given when a volume is no file of the
// library, when a query yields no description, and when a drive owner is not confirmed.
constexpr int kNoClass = 46;

int AskWaitMountPoint(const char* volName, int priority, pvrMountDesc** inMp, int32_t inClassId,
                      pvrMountDesc** outMp, int32_t outClassId, const PvrRemoteSource* remote) {
  return PvrRoadWaitMountPoint(volName, priority, inMp, inClassId, outMp, outClassId, remote);
}
// Null options count as enabled; only options that exist and hold 0 give 0.
int AskFileLibrariesEnabled() {
  const ServerOptions* o = optServerOptions();
  return o == nullptr || o->enableFileLibraries != 0 ? 1 : 0;
}

// The services call their neighbours through this table, so a test can swap any entry. It stays
// constant so that a null argument to SetSharedLibVectorForTest can bring the real functions back.
const pvr::SharedLibVector kDefaults = {
    .querySharedLibrary = pvrlib::MmsQuerySharedLibrary,
    .querySharedLibDrives = pvrlib::MmsQuerySharedLibDrives,
    .freeDescription = pvrlib::MmsFreeSharedLibDescription,
    .querySharedLibVols = pvrlib::MmsQuerySharedLibVols,
    .acquireSharedLibVol = pvrlib::MmsAcquireSharedLibVol,
    .checkSharedLibVolOwner = pvrlib::MmsCheckSharedLibVolOwner,
    .checkSharedDriveOwner = pvrlib::MmsCheckSharedDriveOwner,
    .recordSharedDriveOwner = pvrlib::MmsRecordSharedDriveOwner,
    .dismountVolume = pvrlib::MmsDismountVolume,
    .freeSharedLibDrives = pvrlib::MmsFreeSharedLibDrives,
    .checkoutVolume =
        [](tmTxnDesc* t, const char* command, const char* library, const char* volName, int o1, int o2, int o3,
           int o4) {
          // The library layer wants two result slots. Their values are dropped here, because the
          // service returns nothing but the code.
          int out1 = 0, out2 = 0;
          return pvrlib::MmsCheckoutVolume(t, command, library, volName, o1, o2, o3, o4, &out1, &out2, nullptr, nullptr);
        },
    .clientPath = PvrObtainClientPath,
    .waitMountPoint = AskWaitMountPoint,
    .clientSessionEnded = PvrClientSessionEnded,
    .defineLib = pvrlib::MmsDefineLib,
    .defineDrive = pvrlib::MmsDefineDrive,
    .deleteDrive = pvrlib::MmsDeleteDrive,
    .deleteDrivePaths = PvrDeleteDrivePaths,
    .translateResult =
        [](admCmdDesc* command, int rc, const char* library, const char* drive) {
          return pvrlib::PvrTranslateResult(command, rc, library, drive, 0);
        },
    .fileLibrariesEnabled = AskFileLibrariesEnabled,
};
// The live copy, read without a lock through the reference from SharedLib(). Swap it only while no
// service is running.
pvr::SharedLibVector gVector = kDefaults;

// The library layer's answers by service (columns 0, 131, 140/141, 145,
// 179, 181, other).
struct Translation {
  // The tables below fill these columns by position, so a column inserted in the middle would
  // shift the values of each table after it.
  int ok, noMemory, otherOwner, noLibrary, refused179, refused181, other;
};
// One library code can mean different things to different services. For example, 140 becomes 22
// through kAcquire but 21 through kQueryLib, and a code without a column, such as 150, takes the
// last value.
int Translate(const Translation& t, int rc) {
  switch (rc) {
    case 0: return t.ok;
    case 131: return t.noMemory;
    case 140:
    case 141: return t.otherOwner;
    case 145: return t.noLibrary;
    case 179: return t.refused179;
    case 181: return t.refused181;
    default: return t.other;
  }
}
constexpr Translation kQueryLib{0, 20, 21, 46, 21, 21, 21};
// Differs from kQueryLib in one column: 145 gives 71 here, not 46.
constexpr Translation kQueryVols{0, 20, 21, 71, 21, 21, 21};
// Another owner gives 22, which sets it apart from the general 21. Both refusals, 179 and 181,
// count as 46 here, while kCheckOwner turns 181 into 21.
constexpr Translation kAcquire{0, 20, 22, 46, 46, 46, 21};
constexpr Translation kCheckOwner{0, 20, 22, 46, 46, 21, 21};
constexpr Translation kCheckout{0, 20, 21, 46, 21, 21, 21};

// The 56-byte attributes of a client's volume that holds data: big-endian
// words 5, format, block size, 0, 0, 0, 2, then seven zeros.
void BuildClientVolAttr(char* attr, int format, int blockSize) {
  // Clearing first supplies the trailing zeros: the loop fills only bytes 0 to 27, and bytes 28 to
  // 55 keep the 0 from here.
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  const uint32_t words[7] = {5, static_cast<uint32_t>(format), static_cast<uint32_t>(blockSize), 0, 0, 0, 2};
  for (int i = 0; i < 7; ++i) {
    // Shifting byte by byte gives the same layout on any host. A block size of 262144 (0x00040000)
    // is word 2 and lands in bytes 8 to 11 as 00 04 00 00.
    attr[i * 4] = static_cast<char>(words[i] >> 24);
    attr[i * 4 + 1] = static_cast<char>(words[i] >> 16);
    attr[i * 4 + 2] = static_cast<char>(words[i] >> 8);
    attr[i * 4 + 3] = static_cast<char>(words[i]);
  }
}

// For these two uses the mount service reads a block size of 0 as a volume without data, and for
// them alone it builds volume attributes.
bool IsBitFileUse(int use) { return use == MPUSE_BITFILE || use == MPUSE_BITFILE_NBH; }

// The class of the library for a volume with data when the client's class
// name found none: one of the same folded type with the default format,
// else any of that type. 0, 21 or 46.
int FallbackClass(const char* library, int folded, pvrClassDesc** out) {
  int count = 0;
  int32_t* ids = nullptr;
  if (pvrGetLibraryDevClasses(library, &count, &ids) != 0) return kNoClass;
  int rc = kNoClass;
  {
    // Held for the whole scan, so the classes are looked up and latched under one lock.
    pvr::VarsLock lock;
    pvrClassDesc* defaultFormat = nullptr;
    pvrClassDesc* anyFormat = nullptr;
    for (int i = 0; i < count; ++i) {
      pvrClassDesc* c = PvrFindActiveDevClass(ids[i]);
      // An id without an active class ends the search with 21, even if a fitting class was seen
      // before it. The test after the loop keeps such a candidate from being returned.
      if (c == nullptr) {
        OUT_DIAG("Unable to find device class %d.", ids[i]);
        rc = 21;
        break;
      }
      pvr::LatchShared(c);
      // The caller passes a type that is already folded, so the class's type must be folded too
      // before the two can match.
      if (PvrConvertIfOpenFormat(c->devType) == folded) {
        // The first match of each kind is kept. With fitting classes of formats 5, 0 and 0,
        // anyFormat is the first and defaultFormat the second, and the second is chosen.
        if (defaultFormat == nullptr && c->format == 0) defaultFormat = c;
        if (anyFormat == nullptr) anyFormat = c;
      }
      pvr::Unlatch(c);
    }
    if (rc != 21) {
      pvrClassDesc* chosen = defaultFormat != nullptr ? defaultFormat : anyFormat;
      if (chosen != nullptr) {
        *out = chosen;
        rc = 0;
      }
    }
  }
  if (ids != nullptr) PK_FREE(ids);
  return rc;
}

// The first class of the library, or null.
pvrClassDesc* FirstLibraryClass(const char* library) {
  int count = 0;
  int32_t* ids = nullptr;
  pvrClassDesc* first = nullptr;
  // The count test guards ids[0]. A failed lookup, an empty list and an id without an active class
  // all end in null.
  if (pvrGetLibraryDevClasses(library, &count, &ids) == 0 && count > 0) {
    pvr::VarsLock lock;
    first = PvrFindActiveDevClass(ids[0]);
  }
  if (ids != nullptr) PK_FREE(ids);
  return first;
}

// A client's FILE volume name must resolve, and inside one of the class's
// directories, before anything is opened for it.
bool FileNameInsideClass(pvrClassDesc* cls, const char* volName) {
  std::vector<char> full(PVR_FULL_NAME_SIZE);
  std::vector<char> base(PVR_FULL_NAME_SIZE);
  std::string dirs;
  {
    // The directory list is copied under the latch, so the path work below can run without holding
    // the lock.
    pvr::VarsLock lock;
    pvr::LatchShared(cls);
    dirs = cls->directory;
    pvr::Unlatch(cls);
  }
  if (FileResolveVolName(cls, volName, full.data(), PVR_FULL_NAME_SIZE) == 0) return false;
  size_t start = 0;
  // Walks the comma-separated list. For "/a,/b" (size 5) start goes 0, 3, 6, and 6 ends the loop.
  // Setting start to size + 1 after the last entry is what stops it.
  while (start <= dirs.size()) {
    size_t comma = dirs.find(',', start);
    std::string dir = dirs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? dirs.size() + 1 : comma + 1;
    // An empty entry, or one that does not expand, is skipped and the rest are still tried.
    if (dir.empty() || PvrExpandPath(dir.c_str(), base.data(), PVR_FULL_NAME_SIZE) != 1) continue;
    const size_t n = std::strlen(base.data());
    if (std::strncmp(full.data(), base.data(), n) != 0) continue;
    // A shared prefix is not enough; the name must go on below the directory. With base "/vols" (n
    // = 5), "/vols/x1" passes, "/vols2/x1" fails because full[5] is '2', and "/vols/" fails
    // because nothing follows the slash. A base of length 1 is the root, whose slash is already
    // the separator, so one more character is enough.
    if (n == 1 ? full[1] != '\0' : full[n] == '/' && full[n + 1] != '\0') return true;
  }
  return false;
}

// An existing file of the class, named inside its directories.
bool FileVolumeOfClass(pvrClassDesc* cls, const char* volName) {
  // This check comes first, so that the file system is not asked about a name outside the
  // directories.
  if (!FileNameInsideClass(cls, volName)) return false;
  std::vector<char> full(PVR_FULL_NAME_SIZE);
  std::vector<char> found(PVR_FULL_NAME_SIZE);
  {
    pvr::VarsLock lock;
    pvr::LatchShared(cls);
    const int resolved = FileResolveVolName(cls, volName, full.data(), PVR_FULL_NAME_SIZE);
    pvr::Unlatch(cls);
    if (resolved == 0) return false;
  }
  // The second buffer only receives what the lookup writes; the return value alone decides.
  return FileDoesVolExist(full.data(), found.data()) == 1;
}

// False only for a library of FILE classes of which none holds the file.
bool FileVolumeOfLibrary(const char* library, const char* volName) {
  int count = 0;
  int32_t* ids = nullptr;
  if (pvrGetLibraryDevClasses(library, &count, &ids) != 0 || pvrVars() == nullptr) count = 0;
  // The FILE classes are gathered under the lock and tested after it is released, because
  // FileVolumeOfClass takes the lock itself. Classes of other types play no part in the answer.
  std::vector<pvrClassDesc*> fileClasses;
  if (count > 0) {
    pvr::VarsLock lock;
    for (int i = 0; i < count; ++i) {
      pvrClassDesc* c = PvrFindActiveDevClass(ids[i]);
      if (c != nullptr && c->devType == DEVTYPE_FILE) fileClasses.push_back(c);
    }
  }
  if (ids != nullptr) PK_FREE(ids);
  if (fileClasses.empty()) return true;
  for (pvrClassDesc* c : fileClasses)
    if (FileVolumeOfClass(c, volName)) return true;
  return false;
}

// The owner fields of a drive, under the media-management mutex.
void SetDriveOwner(MmsDriveDesc* drive, const char* owner, const char* volName) {
  // All fields change in one hold of the mutex, so a reader that takes it sees owner and volume
  // that belong together. Empty strings clear the ownership. Only the descriptor in memory changes
  // here; callers use recordSharedDriveOwner as a separate step.
  pvrlib::MmsLockMutex();
  StrCopyCut(drive->allocatedTo, sizeof drive->allocatedTo, owner);
  StrCopyCut(drive->ownerVolume, sizeof drive->ownerVolume, volName);
  LocalDate(&drive->confirmDate);
  drive->missedConfirms = 0;
  drive->ownerFromCatalogue = 0;
  pvrlib::MmsUnlockMutex();
}

// Ends the mount service's retry loop. Without a session only a halt can end it.
bool StopRetrying(void* session) {
  return PvrHalting() != 0 || admup::admHalting() != 0 ||
         (session != nullptr && pvr::SharedLib().clientSessionEnded(session) != 0);
}

}  // namespace

namespace pvr {
const SharedLibVector& SharedLib() { return gVector; }
// Returns the previous table by value, so a test can hand it back afterwards. Null restores the
// defaults.
SharedLibVector SetSharedLibVectorForTest(const SharedLibVector* vector) {
  SharedLibVector before = gVector;
  gVector = vector != nullptr ? *vector : kDefaults;
  return before;
}
}  // namespace pvr

// For failures only: 0 has no case and would come out as 21.
int TranslateMmsRc(int rc) {
  switch (rc) {
    case 131: return 20;
    case 145: return 71;
    case 153: return 72;
    case 185: return 73;
    case 253: return 74;
    default: return 21;
  }
}

// Works in two steps on one description: the first call creates it, the second is given the same
// pointer for the drives. If the second fails, the description is freed and the caller's pointer
// set to null, so no half-filled one gets out.
int pvrQuerySharedLibrary(const char* library, void** description) {
  if (library == nullptr || description == nullptr) return 21;
  *description = nullptr;
  int rc = pvr::SharedLib().querySharedLibrary(library, description);
  if (rc != 0) return Translate(kQueryLib, rc);
  // Success without a description is reported as 46, and the drive query is not run on null.
  if (*description == nullptr) return kNoClass;
  rc = pvr::SharedLib().querySharedLibDrives(library, description);
  if (rc != 0) {
    pvr::SharedLib().freeDescription(*description);
    *description = nullptr;
    return Translate(kQueryLib, rc);
  }
  return 0;
}

int pvrQuerySharedLibVols(const char* library, const char* owner, void** list) {
  if (library == nullptr || owner == nullptr || list == nullptr) return 21;
  return Translate(kQueryVols, pvr::SharedLib().querySharedLibVols(library, owner, list));
}

int pvrAcquireSharedLibVol(const char* library, const char* volName, const char* owner) {
  if (library == nullptr || volName == nullptr || owner == nullptr) return 21;
  // A client's name of a FILE volume becomes a file path that a release
  // deletes: only an existing file inside the class's directories is one.
  if (!FileVolumeOfLibrary(library, volName)) {
    TRACE(TR_PVRSHARE, "Volume %s of %s is no file of library %s.\n", volName, owner, library);
    return kNoClass;
  }
  return Translate(kAcquire, pvr::SharedLib().acquireSharedLibVol(library, volName, owner));
}

int pvrCheckSharedLibVolOwner(const char* library, const char* volName, const char* owner) {
  if (library == nullptr || volName == nullptr || owner == nullptr) return 21;
  return Translate(kCheckOwner, pvr::SharedLib().checkSharedLibVolOwner(library, volName, owner));
}

// 1 once the library client's session has ended or is ending (a reason to
// end it is set: cancelled, timed out, its connection lost), else 0.
int PvrClientSessionEnded(void* session) {
  auto* s = static_cast<SessionDescriptor*>(session);
  // No session means not ended, so a request without one is not taken for cancelled.
  if (s == nullptr) return 0;
  SmAnchor* smv = smGetAnchor();
  // Reason and state are read under one hold of the session manager's mutex, so they belong to the
  // same moment. Without an anchor there is no mutex to take, and the fields are read directly.
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  const int ended = s->termReason != SESS_TERM_NONE || s->state == SESS_STATE_ENDING ? 1 : 0;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  return ended;
}

// The path from a library client (a server, such as a storage agent) to a
// drive of the library: its device name and its directory, or the path
// layer's code when the client has no such path.
int PvrObtainClientPath(const char* client, const char* library, const char* drive, char* device, size_t deviceSize,
                        char* directory, size_t directorySize) {
  // Cleared before any check, so each failure leaves empty strings. Either output may be null if
  // the caller does not want it.
  if (device != nullptr && deviceSize > 0) device[0] = '\0';
  if (directory != nullptr && directorySize > 0) directory[0] = '\0';
  if (client == nullptr || library == nullptr || drive == nullptr) return 21;
  NaPathAttr a{};
  int rc = naObtainPathAttr(nullptr, client, drive, library, NA_SOURCE_SERVER, NA_DEST_DRIVE, &a);
  if (rc != 0) return rc;
  if (a.sourceName[0] == '\0') return 27;  // no row: nothing was found
  if (device != nullptr && deviceSize > 0) std::snprintf(device, deviceSize, "%s", a.device);
  if (directory != nullptr && directorySize > 0) std::snprintf(directory, directorySize, "%s", a.directory);
  return 0;
}

// Picks a class, waits for a mount point, opens the volume, records drive and volume ownership,
// then finds the name by which the client reaches the drive. An empty volName asks for a scratch
// volume, whose name is written back, so the buffer must hold PVR_FULL_NAME_SIZE bytes. deviceOut
// needs the same size and driveOut at least 31 bytes.
int pvrMountSharedLibVol(const char* library, char* volName, const char* clientName, int, int whichSide,
                         int mountMode, int, int mpUse, const void* driveList, char* driveOut, const char* owner,
                         int format, int, int blockSize, int priority, int devType, void* clientSession,
                         char* deviceOut, const char* clientClassName) {
  if (driveOut != nullptr) driveOut[0] = '\0';
  if (deviceOut != nullptr) deviceOut[0] = '\0';
  if (library == nullptr || volName == nullptr || clientName == nullptr || owner == nullptr ||
      driveOut == nullptr || deviceOut == nullptr || pvrVars() == nullptr)
    return 21;
  // A name with no terminator within the limit is refused here, before strlen below would run past
  // the buffer.
  if (strnlen(volName, PVR_FULL_NAME_SIZE) >= static_cast<size_t>(PVR_FULL_NAME_SIZE)) return 21;
  const bool scratch = volName[0] == '\0';
  int nameLen = scratch ? 0 : static_cast<int>(std::strlen(volName));
  const int firstUse = scratch ? 1 : 0;
  // A named volume can be empty too: for a bit file use with block size 0, empty is 1 while
  // firstUse stays 0. With block size 262144, empty is 0 and attributes are built further down.
  int empty = scratch || (IsBitFileUse(mpUse) && blockSize == 0) ? 1 : 0;
  const char* shown = scratch ? "*SCRATCH*" : volName;

  int count = 0;
  int32_t* ids = nullptr;
  // Only the count matters here, so the ids are freed at once. A library without classes cannot
  // serve a mount.
  int rc = pvrGetLibraryDevClasses(library, &count, &ids);
  if (ids != nullptr) PK_FREE(ids);
  if (rc != 0 || count == 0) {
    outMountMsgf(8922, library);
    return 4;
  }

  // The class.
  const int folded = PvrConvertIfOpenFormat(devType);
  pvrClassDesc* cls = nullptr;
  rc = PvrShareFindDevClass(&cls, clientClassName, library, devType, format);
  if (rc == 0) {
    // Generic tape is opened as empty whatever the client said, which also keeps the attributes
    // from being built.
    if (PvrConvertIfOpenFormat(cls->devType) == DEVTYPE_GENERICTAPE) empty = 1;
  } else if (rc == kNoClass) {
    cls = nullptr;
    // The fallback is only for volumes with data. An empty or scratch volume without a matching
    // class ends in message 8935, unless the type is generic tape.
    if (empty == 0 && IsBitFileUse(mpUse)) {
      rc = FallbackClass(library, folded, &cls);
      if (rc == 21) return 21;
    }
  } else {
    cls = nullptr;
  }
  // Generic tape needs no match of format or name; the library's first class will do.
  if (cls == nullptr && folded == DEVTYPE_GENERICTAPE) cls = FirstLibraryClass(library);
  if (cls == nullptr) {
    outMountMsgf(8935, library, owner);
    return 4;
  }
  const int32_t classId = cls->classId;
  const bool fileClass = cls->devType == DEVTYPE_FILE;

  // A name from the client becomes a file path: it must stay inside the
  // class's directories.
  if (!scratch && fileClass && !FileNameInsideClass(cls, volName)) {
    TRACE(TR_PVRSHARE, "Volume %s of library client %s is not inside the directories of its class.\n", volName,
          clientName);
    outMountMsgf(9790, shown, clientName);
    return 4;
  }

  char attr[PVR_VOLATTR_SIZE] = {};
  int attrLen = 0;
  if (empty == 0 && IsBitFileUse(mpUse)) {
    BuildClientVolAttr(attr, format, blockSize);
    attrLen = PVR_VOLATTR_SIZE;
  }

  // Declared outside the loop because sourceP points to it on each pass. It is filled only when
  // the client sent no drive list, the same condition that later decides whether a path is looked
  // up and deviceOut filled.
  PvrRemoteSource source{};
  const PvrRemoteSource* sourceP = nullptr;
  if (driveList == nullptr) {
    source.sessionHandle = nullptr;
    StrCopyCut(source.sourceName, sizeof source.sourceName, clientName);
    source.kind = 2;  // a server
    sourceP = &source;
  }

  pvrMountDesc* mp = nullptr;
  for (;;) {
    mp = nullptr;
    pvrMountDesc* inMp = nullptr;
    pvrMountDesc* outMp = nullptr;
    // A scratch mount asks for an output mount point without a volume name, a named one for an
    // input mount point. The side not asked for gets null and class -1.
    rc = scratch ? pvr::SharedLib().waitMountPoint(nullptr, priority, nullptr, -1, &outMp, classId, sourceP)
                 : pvr::SharedLib().waitMountPoint(volName, priority, &inMp, classId, nullptr, -1, sourceP);
    mp = scratch ? outMp : inMp;
    if (rc != 0 || mp == nullptr) {
      TRACE(TR_PVRSHARE, "Unable to acquire a mount point for shared mount libclient %s request rc = %d.\n",
            clientName, rc);
      outMountMsgf(9790, shown, clientName);
      return 4;
    }
    // The session is tied to the mount point only for the length of the open. Both ways out below
    // clear it, so that the mount point does not keep a pointer to a session that may end first.
    mp->clientRequest = clientSession;
    mp->forClient = 1;
    TRACE(TR_PVRSHARE, "Attempting mount of volume %s for library client %s\n", shown, clientName);
    int twoSided = 0;
    HiLo64 estCapacity{};
    // Fresh copies on each pass: pvrOpen takes the lengths by address, and a failed try must not
    // alter what the next one starts with.
    int length = nameLen;
    int openAttrLen = attrLen;
    rc = pvrOpen(classId, mp, volName, &length, whichSide, mountMode, mpUse, empty, firstUse, &twoSided,
                 &estCapacity, attr, &openAttrLen, nullptr, 0, 0, 0, "");
    TRACE(TR_PVRSHARE, "Mount of volume %s for library client %s returned %d\n", shown, clientName, rc);
    if (rc == PVR_VOL_NO_DRIVE_FREED) {
      mp->clientRequest = nullptr;
      pvrReleaseMountPoint(classId, mp);
      // No drive could be freed: try again on a new mount point, until the
      // client or this server goes away.
      if (StopRetrying(clientSession)) {
        outMountMsgf(9790, shown, clientName);
        return 4;
      }
      continue;
    }
    mp->clientRequest = nullptr;
    if (rc != 0) {
      pvrReleaseMountPoint(classId, mp);
      outMountMsgf(9790, shown, clientName);
      return 4;
    }
    if (scratch) {
      // Hands the name of the chosen scratch volume back through the client's buffer.
      StrCopyCut(volName, PVR_FULL_NAME_SIZE, mp->volName);
      shown = "*SCRATCH*";
    }
    break;
  }

  // Ownership, then the device name by which the client reaches the drive.
  MmsDriveDesc* drive = mp->drive;
  // Holds the first failure. Each later step runs only while it is 0, and everything is undone in
  // one place below.
  int abortRc = 0;
  if (drive == nullptr) {
    OUT_DIAG("Error %d recording new drive owner", 21);
    abortRc = 21;
  } else {
    // The drive is recorded under clientName, while the volume below is acquired under owner; the
    // two arguments may differ.
    SetDriveOwner(drive, clientName, mp->volName);
    rc = pvr::SharedLib().recordSharedDriveOwner(drive);
    if (rc != 0) {
      OUT_DIAG("Error %d recording new drive owner", rc);
      abortRc = 21;
    }
  }
  if (abortRc == 0) {
    rc = pvrAcquireSharedLibVol(library, mp->volName, owner);
    if (rc != 0) abortRc = rc;
  }
  if (abortRc == 0 && driveList == nullptr) {
    std::vector<char> device(PVR_FULL_NAME_SIZE, '\0');
    std::vector<char> directory(PVR_FULL_NAME_SIZE, '\0');
    rc = pvr::SharedLib().clientPath(clientName, library, drive->name, device.data(), device.size(),
                                     directory.data(), directory.size());
    if (rc != 0) {
      abortRc = rc;
    } else if (drive->devType == DEVTYPE_FILE) {
      // A FILE drive is reached through a directory, so a path without one is of no use to the
      // client. Other drives are reached by device name.
      if (directory[0] == '\0') {
        outMountMsgf(8940, drive->name, library, clientName);
        abortRc = 21;
      } else {
        StrCopyCut(deviceOut, PVR_FULL_NAME_SIZE, directory.data());
      }
    } else {
      StrCopyCut(deviceOut, PVR_FULL_NAME_SIZE, device.data());
    }
  }
  if (abortRc != 0) {
    TRACE(TR_PVRSHARE, "Abort code for library client %s volume request %s is %d\n", clientName, shown, abortRc);
    // Takes back the ownership set above before the dismount. Without a drive there is none to
    // take back.
    if (drive != nullptr) SetDriveOwner(drive, "", "");
    // The dismount frees the mount point: its name is copied first.
    std::vector<char> mounted(mp->volName, mp->volName + std::strlen(mp->volName) + 1);
    PvrSyncDismountVolume(mounted.data());
    // A FILE scratch volume made for this mount is nobody's: it goes with
    // its file (and any record of its hand-out), or it stays for ever.
    if (scratch && fileClass)
      pvrDelete(classId, mounted.data(), static_cast<int>(std::strlen(mounted.data())), 1);
    deviceOut[0] = '\0';
    outMountMsgf(9790, shown, clientName);
    return abortRc;
  }
  // 30 characters of the name plus the terminator fill the 31 bytes.
  std::snprintf(driveOut, 31, "%.30s", drive->name);
  // Closes the drive on this server while the volume stays mounted for the client.
  // pvrDismountSharedLibVol opens it again before its dismount.
  PvrCloseDrive(drive);
  return 0;
}

// Gives up the drive's ownership first, then dismounts by mount point if there is one, else
// directly through the drive.
int pvrDismountSharedLibVol(const char* library, const char* volName, const char* driveName, const char* owner) {
  if (library == nullptr || volName == nullptr || driveName == nullptr || owner == nullptr) return 21;
  MmsDriveDesc* drive = nullptr;
  // A drive the client does not own is reported but answered with 0, so a repeated dismount
  // request does not fail at the client.
  if (pvr::SharedLib().checkSharedDriveOwner(library, driveName, owner, 0, &drive) != 0 || drive == nullptr) {
    outMountMsgf(8923, driveName, library, owner);
    return 0;
  }
  SetDriveOwner(drive, "", "");
  int rc = pvr::SharedLib().recordSharedDriveOwner(drive);
  // If the release cannot be recorded, the service stops here, before any dismount is tried.
  if (rc != 0) {
    OUT_DIAG("Error %d recording new drive owner", rc);
    return 21;
  }
  PVRV* v = pvrVars();
  if (v == nullptr) return 21;
  pvrClassDesc* foundClass = nullptr;
  int status = -1;
  pvrMountDesc* found = pvr::FindLibVolMp(v, library, volName, &foundClass, &status);
  // The drive may still hold the volume when no mount point knows of it, so the library layer is
  // asked to dismount it from the drive.
  if (found == nullptr) {
    TRACE(TR_PVRSHARE, "Mount point descriptor does not exist for volume %s.\nForcing Dismount....\n", volName);
    rc = pvr::SharedLib().dismountVolume(drive, volName, nullptr);
    if (rc != 0) {
      OUT_DIAG("Error %d encountered in dismounting volume %s.", rc, volName);
      return 21;
    }
    return 0;
  }
  TRACE(TR_PVRMP, "Mount point descriptor found for volume %s.\n", volName);
  // A dismount that has finished, or has failed and is waiting idle, is not started again; the
  // client gets 0.
  if (status == MP_IDLE_DISMOUNT_FAILED || status == MP_DISMOUNTED) {
    TRACE(TR_PVRSHARE, "Volume %s already being dismounted...Ignoring repeated request.\n", volName);
    return 0;
  }
  {
    // Lock first, then latch, the same order as in the rest of the code here; the reverse could
    // deadlock against it.
    pvr::VarsLock lock;
    pvr::LatchExclusive(foundClass);
    found->forClient = 1;
    pvr::Unlatch(foundClass);
  }
  // The mount closed the drive, so it is opened again here. A failure is only logged, and the
  // dismount goes ahead.
  if (found->drive != nullptr && PvrOpenDrive(found->drive, 0, 0) != 0)
    OUT_DIAG("Unable to open device %s. Forcing dismount.", found->drive->device);
  return PvrSyncDismountVolume(volName);
}

int pvrFreeSharedLibDrives(const char* library, const char* owner) {
  if (library == nullptr || owner == nullptr) return 21;
  // The library layer's code is passed back as it is, without a translation table.
  return pvr::SharedLib().freeSharedLibDrives(library, owner);
}

int pvrConfirmSharedDriveOwner(const char* library, const char* driveName, const char* owner) {
  if (library == nullptr || driveName == nullptr || owner == nullptr) return 21;
  MmsDriveDesc* drive = nullptr;
  // Passes 1 where the dismount passes 0. The drive found is not used, and any failure, whatever
  // its code, becomes 46.
  if (pvr::SharedLib().checkSharedDriveOwner(library, driveName, owner, 1, &drive) == 0) return 0;
  OUT_DIAG("Confirm Failure: Drive %s in library %s is not currently owned by %s.", driveName, library, owner);
  return kNoClass;
}

// Runs the checkout in a transaction of its own: a failed checkout aborts it, and success is
// reported only once it has ended without error.
int pvrCheckoutSharedLibVol(const char* library, const char* volName, int option1, int option2, int option3,
                            int option4) {
  if (library == nullptr || volName == nullptr) return 21;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0 || txn == nullptr) {
    OUT_DIAG("Unable to begin a transaction.");
    return 21;
  }
  int rc = pvr::SharedLib().checkoutVolume(txn, "SHARED CHECKOUT LIBVOL", library, volName, option1, option2,
                                           option3, option4);
  if (rc != 0) {
    tmAbort(txn);
    // Through kCheckout another owner gives 21, not the 22 that acquiring a volume would give.
    return Translate(kCheckout, rc);
  }
  if (tmEnd(txn) != 0) {
    OUT_DIAG("An error occured while ending a transaction.");
    return 21;
  }
  return 0;
}
