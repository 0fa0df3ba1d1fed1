// Stand-ins for the parts of the device layer's neighbours that this build
// does not hold yet: the remote drives of data movers, the library layer's
// shared-library and ownership calls, the path from a library client to a
// drive, and the library-sharing session's end. They answer as a build that
// has no data mover, no library-sharing records and no paths, and whose
// identity requests go to the device as they stand.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/pvr_int.h"
#include "device/pvr_platform.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "library/mm.h"

// No drive is reached through a data-mover session.
ZOZ_NOT_BUILT int PvrRemoteOpenDrive(MmsDriveDesc*, int, int*) { return 21; }
ZOZ_NOT_BUILT int PvrRemoteCloseDrive(MmsDriveDesc*) { return 21; }
ZOZ_NOT_BUILT void* pvrRemoteInitDesc(void*, const char*, int) { return nullptr; }
ZOZ_NOT_BUILT void* pvrRemoteFreeDesc(void*) { return nullptr; }

// No library is described to library clients: every shared-library query
// finds no library (145).
ZOZ_NOT_BUILT int MmsQuerySharedLibrary(const char*, void** description) {
  if (description != nullptr) *description = nullptr;
  return 145;
}
ZOZ_NOT_BUILT int MmsQuerySharedLibDrives(const char*, void**) { return 145; }
ZOZ_NOT_BUILT void MmsFreeSharedLibDescription(void*) {}
ZOZ_NOT_BUILT int MmsQuerySharedLibVols(const char*, const char*, void** list) {
  if (list != nullptr) *list = nullptr;
  return 145;
}
// Library volumes have no owners recorded in this build: taking ownership
// is granted (as recording a drive owner is), and an ownership check finds
// no library.
ZOZ_NOT_BUILT int MmsAcquireSharedLibVol(const char*, const char*, const char*) { return 0; }
ZOZ_NOT_BUILT int MmsCheckSharedLibVolOwner(const char*, const char*, const char*) { return 145; }
// The owner of a drive is the one held in its descriptor.
ZOZ_NOT_BUILT int MmsCheckSharedDriveOwner(const char* library, const char* drive, const char* owner, int confirm,
                                           MmsDriveDesc** driveOut) {
  if (driveOut != nullptr) *driveOut = nullptr;
  if (library == nullptr || drive == nullptr || owner == nullptr || owner[0] == '\0') return 145;
  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
  int rc = d != nullptr && strcasecmp(d->allocatedTo, owner) == 0 ? 0 : 145;
  if (rc == 0) {
    if (confirm != 0) {
      LocalDate(&d->confirmDate);
      d->missedConfirms = 0;
    }
    if (driveOut != nullptr) *driveOut = d;
  }
  MmsUnlockMutex();
  return rc;
}
ZOZ_NOT_BUILT int MmsFreeSharedLibDrives(const char*, const char*) { return 145; }
ZOZ_NOT_BUILT int MmsCheckoutVolume(tmTxnDesc*, const char*, const char*, const char*, int, int, int, int, int*,
                                    int*, void*, void*) {
  return 145;
}
// The administrator's message for a library-layer code: the code in a
// diagnostic, and the command fails (3).
ZOZ_NOT_BUILT int PvrTranslateResult(admCmdDesc*, int rc, const char* library, const char* drive) {
  OUT_DIAG("Library %s drive %s: media management answered %d.", library != nullptr ? library : "",
           drive != nullptr ? drive : "", rc);
  return rc == 0 ? 0 : 3;
}
// No path from a library client to a drive exists yet (27), and so none is
// deleted.
ZOZ_NOT_BUILT int PvrObtainClientPath(const char*, const char*, const char*, char* device, size_t deviceSize,
                                      char* directory, size_t directorySize) {
  if (device != nullptr && deviceSize > 0) device[0] = '\0';
  if (directory != nullptr && directorySize > 0) directory[0] = '\0';
  return 27;
}
ZOZ_NOT_BUILT int PvrDeleteDrivePaths(tmTxnDesc*, const char*, const char*) { return 0; }
// The end of a library-sharing session is not known yet: a session lasts.
ZOZ_NOT_BUILT int PvrClientSessionEnded(void*) { return 0; }

// The tape primitives' identity requests until they are built: the request
// goes to the device as it stands; a driver that answers busy (EBUSY, or
// completion code 210 in the record's first word) asks for a retry.
namespace {
int IdentityRequest(int handle, unsigned long code, unsigned char* record, size_t length, bool hasCompcode) {
  std::memset(record, 0, length);
  errno = 0;
  if (PvrTapeIoctl(handle, code, record, length) == 0) return 0;
  const int error = errno;
  if (error == EBUSY) return 5;
  if (hasCompcode) {
    uint32_t compcode = 0;
    std::memcpy(&compcode, record, sizeof compcode);
    if (compcode == static_cast<uint32_t>(pvr::kDriverBusy)) return 5;
  }
  return 1;
}
}  // namespace
ZOZ_NOT_BUILT int PvrTapeIssueIOCINFO(PvrModelRecord* p) {
  return p == nullptr ? 1 : IdentityRequest(p->handle, pvr::IOCINFO, p->iocInfo, sizeof p->iocInfo, false);
}
ZOZ_NOT_BUILT int PvrTapeGetDevInfo(PvrModelRecord* p) {
  return p == nullptr ? 1
                      : IdentityRequest(p->handle, pvr::ORVA_DDIOC_GET_DEVICE_INFO, p->deviceInfo,
                                        sizeof p->deviceInfo, true);
}
ZOZ_NOT_BUILT int PvrTapeGetInquiryInfo(PvrModelRecord* p) {
  return p == nullptr ? 1 : IdentityRequest(p->handle, pvr::ORVA_DDIOC_INQUIRY, p->inquiry, sizeof p->inquiry, true);
}
