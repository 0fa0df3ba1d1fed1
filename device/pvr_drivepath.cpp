// Drive and path services of the device layer: whether a storage agent has
// a LAN-free path, or a server-free path exists, to a class's library;
// drive handles, block size, reserve and release; the autochanger device;
// dynamic drive recovery. The steps of defining a path and the drive's
// identity are the administration's (devadmin/pvr_drivepath_admin.cpp).
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr_int.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"
#include "san/na.h"
#include "contract/sm_outbound.h"

namespace {

// Answers path, drive and autochanger questions by combining class attributes, the drive map, the
// library manager and the data mover calls. The path tests and drive recovery reach the library
// manager through the function vector gVector, read by V(), so a replaced vector changes their
// answers. Names and counts are copied out under a mutex or class latch, which is given up before
// the slower calls. The autochanger functions choose between local and remote access by the
// descriptor's source type. Recovery checks the drive count, steals an idle mount point and then
// remounts, in that order.
int LibraryTypeDefault(const char* library, int* libType) {
  if (pkGetAnchor(ANCHOR_MEDIA) == nullptr) return 1;
  pvrlib::MmsLockMutex();
  MmsLibDesc* d = pvrlib::MmsFindLibDesc(library, 0);
  // The type is copied while the mutex is held; after the unlock d is compared with null but no
  // longer followed.
  if (d != nullptr && libType != nullptr) *libType = d->libType;
  pvrlib::MmsUnlockMutex();
  return d != nullptr ? 0 : 1;
}

int AvailableDrivesDefault(const char* library, int devType, int* count, const PvrRemoteSource* source) {
  // The call fills a second count, which this entry of the vector drops.
  int second = 0;
  return pvrlib::MmsCheckAvailableDrives(library, devType, count, &second, source);
}

// The session to the library manager of a SHARED library.
int OpenManagerDefault(SmServSess** session, const char* library) {
  int shared = 0;
  char manager[65] = "";
  int rc = pvrlib::MmsIsLibraryTypeShared(library, &shared, manager);
  if (rc != 0) return rc;
  // A library that is not shared, or has no manager name, gives 26 and no session is opened.
  if (shared == 0 || manager[0] == '\0') return 26;
  return pvrlib::smLibraryServOpen(session, manager);
}

pvr::DrivePathVector gVector = pvr::DefaultDrivePathVector();

const pvr::DrivePathVector& V() { return gVector; }

}  // namespace

pvr::DrivePathVector pvr::DefaultDrivePathVector() {
  // Entries start as null, so a member added to the vector needs its default here, or a call
  // through it would jump to null.
  DrivePathVector v{};
  v.testLibtypeLanfree = pvrlib::MmsTestLibtypeLanfree;
  v.testAnyDriveMap = pvrlib::MmsTestAnyDriveMap;
  v.openManagerSession = OpenManagerDefault;
  v.queryLibraryPath = pvrlib::smQueryLibraryPath;
  v.closeSession = smServClose;
  v.updateSharedCache = pvrlib::MmsUpdateLibtypeSharedCache;
  v.libraryType = LibraryTypeDefault;
  v.availableDrives = AvailableDrivesDefault;
  v.stealIdleMp = PvrStealIdleMp;
  v.remountVolume = pvrlib::MmsRemountVolume;
  v.updateLib = pvrlib::MmsUpdateLib;
  v.updateDrive = pvrlib::MmsUpdateDrive;
  v.translateResult = pvrlib::PvrTranslateResult;
  return v;
}

const pvr::DrivePathVector& pvr::DrivePaths() { return gVector; }

pvr::DrivePathVector pvr::SetDrivePathVectorForTest(const DrivePathVector* vector) {
  // The vector is returned by value, so a test can pass the address of that copy back later to
  // restore it.
  DrivePathVector before = gVector;
  gVector = vector != nullptr ? *vector : DefaultDrivePathVector();
  return before;
}

// ---------------------------------------------------------------------------
// LAN-free and server-free paths
// ---------------------------------------------------------------------------

int pvrTestLanFreePath(const char* agentName, const char* className, int* exists) {
  // Asks the cheapest source first: the library's own description or cached answer, then the
  // agent's drive map, then the manager of a shared library. A return of 0 with *exists 0 means no
  // path was found, while 21 means the question could not be answered.
  if (exists == nullptr || agentName == nullptr || className == nullptr) return 21;
  *exists = 0;
  char library[65] = "";
  if (pvrGetDevClassAttribs(className, nullptr, nullptr, library, nullptr, nullptr, nullptr) != 0) return 21;
  int found = 0, libType = 0, lanFree = 0, cached = 0;
  int rc = V().testLibtypeLanfree(library, &found, &libType, &lanFree, &cached);
  // A failure here does not end the test: the drive map is still asked, and rc is kept so that the
  // manager step is skipped.
  if (rc != 0) {
    TRACE(TR_PVRMP, "testLibType rc = %d.", rc);
  } else if (found != 0 && libType == MMS_LIBTYPE_EXTERNAL && lanFree != 0) {
    TRACE(TR_PVRMP, "pvrTestLanFreePath: LAN-Free %d path exists for %s %s.", lanFree, agentName, library);
    *exists = 1;
    return 0;
  } else if (cached != 0) {
    TRACE(TR_PVRMP, "pvrTestLanFreePath: cached lanFreePathExists is True for %s %s", agentName, library);
    *exists = 1;
    return 0;
  } else {
    TRACE(TR_PVRMP, "pvrTestLanFreePath: %s is not External or does not exist.", library);
  }

  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    OUT_DIAG("Unable to begin a transaction.");
    return 21;
  }
  int any = 0;
  if (V().testAnyDriveMap(t, agentName, library, &any) != 0) {
    tmAbort(t);
    return 21;
  }
  // The transaction ends before the library manager is contacted, so it is not held open during
  // that exchange.
  if (tmEnd(t) != 0) {
    OUT_DIAG("An error occured while ending a transaction.");
    return 21;
  }
  if (any != 0) {
    *exists = 1;
    return 0;
  }
  // Here rc is still the result of testLibtypeLanfree, so libType is relied on only if that call
  // succeeded and found the library.
  if (rc != 0 || found == 0 || libType != MMS_LIBTYPE_SHARED) return 0;

  SmServSess* session = nullptr;
  rc = V().openManagerSession(&session, library);
  TRACE(TR_PVRMP, "pvrTestLanFreePath: rc %d opening a library manager session for manager of library %s", rc,
        library);
  if (rc != 0 || session == nullptr) {
    outMsgf(9778, library);
    return 21;
  }
  int32_t count = 0;
  rc = V().queryLibraryPath(session, library, &count, agentName);
  TRACE(TR_PVRMP, "pvrTestLanFreePath: rc %d from smQueryLibraryPath library %s pathExists is %d", rc, library,
        count > 0 ? 1 : 0);
  // The session is closed before rc is examined, so a failed query releases it too.
  V().closeSession(session);
  if (rc != 0) return 21;
  if (count > 0) {
    *exists = 1;
    // The cache is set only once the manager has confirmed a path.
    return V().updateSharedCache(library);
  }
  return 0;
}

int pvrTestSrvFreePath(const char* className, int* result) {
  if (result == nullptr || className == nullptr) return 21;
  *result = 0;
  char library[65] = "";
  if (pvrGetDevClassAttribs(className, nullptr, nullptr, library, nullptr, nullptr, nullptr) != 0) return 21;
  int libType = 0;
  // The type itself is not used further; the call makes an unloaded library end with 21 before the
  // path is looked up.
  if (V().libraryType(library, &libType) != 0) return 21;
  int found = 0;
  if (naTestSrvfreePath(library, &found) != 0) return 21;
  *result = found;
  return 0;
}

// ---------------------------------------------------------------------------
// Drives of a server-free copy
// ---------------------------------------------------------------------------

int pvrGetDriveHandle(pvrMountDesc* mp, uint32_t moverHandle) {
  // Returns 0 for a missing drive as well as for a failed look-up, so callers must take 0 as no
  // handle.
  if (mp == nullptr || mp->drive == nullptr) return 0;
  char drive[32] = "", library[32] = "";
  // Both names are copied under the mutex, so the handle look-up and the messages run without it
  // and do not touch the drive descriptor.
  pvrlib::MmsLockMutex();
  StrCopyCut(drive, sizeof drive, mp->drive->name);
  if (mp->drive->library != nullptr) StrCopyCut(library, sizeof library, mp->drive->library->name);
  pvrlib::MmsUnlockMutex();
  uint32_t handle = 0;
  int rc = naGetPathHandle(moverHandle, drive, library, NA_DEST_DRIVE, &handle);
  TRACE(TR_PVRMP, "Got drive handle %d for drive %s, rc=%d.", static_cast<int>(handle), drive, rc);
  if (rc != 0) {
    outMsgf(4797, drive);
    return 0;
  }
  return static_cast<int>(handle);
}

int pvrGetBlockSize(const unsigned char* volAttr) {
  if (volAttr == nullptr) return 0;
  // Bytes 8 to 11 hold the size, high byte first: 00 04 00 00 gives 262144. The casts come before
  // the shifts because a byte of 0x80 or more, promoted to int, would reach the sign bit when
  // shifted by 24.
  int size = static_cast<int>((static_cast<uint32_t>(volAttr[8]) << 24) | (static_cast<uint32_t>(volAttr[9]) << 16) |
                              (static_cast<uint32_t>(volAttr[10]) << 8) | volAttr[11]);
  TRACE(TR_PVRMP, "pvrGetBlockSize is returning block size %d", size);
  return size;
}

int pvrReleaseDrive(pvrMountDesc* mp) {
  if (mp == nullptr) {
    OUT_DIAG("NULL mount point pointer received.");
    return 21;
  }
  TRACE(TR_PVRMP, "Releasing reserve on drive %s\n.", mp->drive != nullptr ? mp->drive->name : "");
  return PvrCloseDrive(mp->drive);
}

int pvrReserveDrive(pvrMountDesc* mp) {
  if (mp == nullptr) {
    OUT_DIAG("NULL mount point pointer received.");
    return 21;
  }
  // The reserve is taken by opening the drive, and pvrReleaseDrive gives it back by closing it, so
  // the two belong in pairs.
  return PvrOpenDrive(mp->drive, 2, 0);
}

// ---------------------------------------------------------------------------
// The autochanger device
// ---------------------------------------------------------------------------

namespace {

// Open, close and ioctl share this test, so sourceType must stay the same while the device is
// open; otherwise a handle would go to the wrong side.
bool Remote(const MmsAutoDesc* a) { return a->sourceType == NA_SOURCE_DATAMOVER; }

}  // namespace

// The descriptor goes to the caller through the pointer; this function does not itself store it in
// a->handle, which the local close and ioctl use.
int PvrOpenAutoDevice(MmsAutoDesc* a, int accessMode, int flag, int* descriptor) {
  if (a == nullptr || descriptor == nullptr) return 21;
  if (Remote(a)) return PvrRemoteOpenAuto(a, accessMode, flag, descriptor);
  return PvrOpenDevice(a->dev, accessMode, flag, descriptor);
}

void PvrCloseAutoDevice(MmsAutoDesc* a) {
  // A negative handle means not open, which makes a second close do nothing.
  if (a == nullptr || a->handle < 0) return;
  if (Remote(a))
    PvrRemoteCloseAuto(a);
  else
    PvrCloseDevice(a->handle);
  a->handle = -1;
}

int PvrLibAutoIoctl(MmsAutoDesc* a, unsigned long request, void* record, int recordSize) {
  if (a == nullptr) return 21;
  if (Remote(a)) return PvrRemoteAutoIoctl(a, request, record, recordSize);
  return PvrAutoIoctl(a->handle, request, record);
}

// ---------------------------------------------------------------------------
// Dynamic drive recovery
// ---------------------------------------------------------------------------

int PvrDynamicDriveRecovery(const char* volume, int side, int mode, pvrMountDesc* mp, int twoSided, int format,
                            int countThisDrive, MmsDriveDesc** drive) {
  // Frees a drive by stealing an idle mount point and mounts the volume on it. It returns 15 when
  // the library does not qualify or too few drives are available.
  if (volume == nullptr || mp == nullptr || mp->devClass == nullptr) return 21;
  TRACE(TR_PVRMP, "Performing DDR for volume %s", volume);
  int devType = 0, requested = 0;
  char library[32] = "";
  {
    pvr::VarsLock lock;
    // The mutex is taken before the class latch, here and in the later blocks. The copies let the
    // library calls below run with neither held.
    pvr::LatchShared(mp->devClass);
    devType = mp->devClass->devType;
    StrCopyCut(library, sizeof library, mp->devClass->library);
    requested = mp->requested;
    pvr::Unlatch(mp->devClass);
  }
  int libType = -1;
  if (V().libraryType(library, &libType) != 0 || libType != MMS_LIBTYPE_661X) {
    TRACE(TR_PVRMP, "Either unable to find library descriptor or not a 6614 library.");
    return 15;
  }
  PvrRemoteSource source{};
  // A null source stands for the local server, which is also the case for an empty source name.
  const PvrRemoteSource* from = nullptr;
  if (mp->srcType == NA_SOURCE_DATAMOVER) {
    source.sessionHandle = mp->remoteDesc;
    StrCopyCut(source.sourceName, sizeof source.sourceName, mp->srcName);
    int type = 3;
    // The type stays 3 without a remote session, and is put back to 3 if the look-up fails, since
    // it may have been written to.
    if (mp->remoteDesc != nullptr && naGetDMType(mp->srcName, &type) != 0) type = 3;
    source.kind = type;
    from = &source;
  } else if (std::strcmp(mp->srcName, NA_LOCAL_SERVER) != 0 && mp->srcName[0] != '\0') {
    StrCopyCut(source.sourceName, sizeof source.sourceName, mp->srcName);
    source.kind = 0;
    from = &source;
  }
  const char* typeName = PvrDevTypeString(devType);
  int count = 0;
  int rc = V().availableDrives(library, devType, &count, from);
  if (rc != 0) {
    if (rc == 15) outMsgf(8793, typeName, volume);
    return rc;
  }
  if (countThisDrive != 0) ++count;
  // There must be more drives than requests. With 2 requested, a count of 2 is refused and 3 goes
  // on; countThisDrive can supply the third.
  if (count <= requested) {
    outMsgf(8793, typeName, volume);
    return 15;
  }
  outMsgf(8789, typeName, volume);
  // The steal takes the device layer's mutex and the class latches itself.
  rc = V().stealIdleMp(mp);
  if (rc != 0) return rc;
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(mp->devClass);
    // Raised for the length of the remount. No return may be added before the matching decrement,
    // or the class would keep counting a recovery that has ended.
    ++mp->devClass->recoveryCount;
    pvr::Unlatch(mp->devClass);
  }
  rc = V().remountVolume(volume, side, twoSided, format, mode, mp, drive);
  {
    pvr::VarsLock lock;
    pvr::LatchExclusive(mp->devClass);
    --mp->devClass->recoveryCount;
    // The mount point becomes open under the same latch that lowers the count, so latch holders do
    // not see one change without the other.
    if (rc == 0) PvrChangeMpStatus(mp, MP_OPEN);
    pvr::Unlatch(mp->devClass);
  }
  if (rc == 15) outMsgf(8793, typeName, volume);
  return rc;
}
