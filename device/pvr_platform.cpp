// The platform answers of the device layer and its device calls: device and
// library types offered here, file and directory names, and a device file's
// open, close, read, write and driver requests, which reach the system only
// through the platform device seam (psDevOpen and friends, device/pvr.h).
// See device/README.md ("Platform device access").
#include "device/pvr_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "device/pvr_calls.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"

int PvrPlatformSupportsDevClass(int devType) {
  const DevSupInfoTable* entry = pvrlib::MmsDevSupFindEntry(devType);
  if (entry == nullptr) {
    TRACE(TR_PVRVOL, "Could not find entry for %d in the Device Support Table.\n", devType);
    return 0;
  }
  int supported = (entry->platforms & DEVSUP_PLATFORM_HERE) != 0 ? 1 : 0;
  TRACE(TR_PVRVOL, "Platform support for %s = %d.\n", entry->name, supported);
  return supported;
}

int PvrPlatformSupportsLibType(int libType) {
  switch (libType) {
    case MMS_LIBTYPE_MANUAL:
    case MMS_LIBTYPE_SCSI:
    case MMS_LIBTYPE_661X:
    case MMS_LIBTYPE_FILE:
    case MMS_LIBTYPE_SHARED: return 1;
    default: return 0;
  }
}

int pvrNewDevicesEnabled() { return 1; }
int PvrShowDriveOnClassQuery() { return 0; }
int PvrShowTwoSidedOnClassQuery() { return 0; }
int MmsShowCategoriesOnLibQuery() { return 1; }
int MmsShowMediaTypeOnLibQuery() { return 0; }
int PvrIgnoreFileCase() { return 0; }
int PvrReturnErrorCode() { return errno; }

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

int PvrIsSimpleFileName(const char* name) { return name != nullptr && std::strchr(name, '/') == nullptr ? 1 : 0; }

int PvrIsValidDirName(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  if (std::strcmp(path, "/") == 0) return 1;
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return (st.st_mode & 0x4000) != 0 ? 1 : 0;
}

int PvrBuildPath(const char* directory, const char* fileName, char* buffer, size_t bufferLength) {
  if (directory == nullptr || fileName == nullptr || buffer == nullptr) return 0;
  const size_t dirLength = std::strlen(directory);
  const size_t fileLength = std::strlen(fileName);
  if (bufferLength < dirLength + fileLength + 2) return 0;
  std::memcpy(buffer, directory, dirLength);
  size_t at = dirLength;
  if (dirLength == 0 || directory[dirLength - 1] != '/') buffer[at++] = '/';
  std::memcpy(buffer + at, fileName, fileLength + 1);
  return 1;
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

int PvrOpenDevice(const char* deviceName, int readWrite, int nonBlocking, int* value) {
  const char* name = deviceName != nullptr ? deviceName : "";
  int flags = readWrite ? O_RDWR : O_RDONLY;
  if (nonBlocking) flags |= O_NONBLOCK;
  errno = 0;
  int fd = psDevOpen(name, flags);
  if (fd < 0) {
    int error = errno;
    if (value != nullptr) *value = error;
    if (error == EACCES) return PVR_DEV_ACCESS_DENIED;
    if (error == ENXIO) return PVR_DEV_NOT_CONFIGURED;
    return PVR_DEV_FAILED;
  }
  if (fd <= 2) {
    // A standard descriptor was closed and the device took its place.
    psDevClose(fd);
    static const char* const kStandard[] = {"STDIN", "STDOUT", "STDERR"};
    OUT_DIAG("Unable to open drive %s; attempted to assign %s's file handle to it.\n", name, kStandard[fd]);
    if (value != nullptr) *value = -1;
    return PVR_DEV_FAILED;
  }
  if (value != nullptr) *value = fd;
  return PVR_DEV_OK;
}

int PvrCloseDevice(int fd) { return psDevClose(fd); }

int PvrDevRead(MmsDriveDesc* drive, void* buffer, size_t count, size_t* done) {
  if (done != nullptr) *done = 0;
  if (drive == nullptr) return PVR_DEV_FAILED;
  errno = 0;
  ssize_t n = psDevRead(drive->fd, buffer, count);
  int error = errno;
  TRACE(TR_PVRTAPIBASE, "PvrDevRead:  handle = %d, read amt = %d, numBytes requested = %d, errno = %d\n", drive->fd,
        static_cast<int>(n), static_cast<int>(count), error);
  if (n < 0) {
    drive->lastErrno = error;
    return PVR_DEV_FAILED;
  }
  if (done != nullptr) *done = static_cast<size_t>(n);
  return PVR_DEV_OK;
}

int PvrDevWrite(MmsDriveDesc* drive, const void* data, size_t count, size_t* done) {
  if (done != nullptr) *done = 0;
  if (drive == nullptr) return PVR_DEV_FAILED;
  errno = 0;
  ssize_t n = psDevWrite(drive->fd, data, count);
  int error = errno;
  TRACE(TR_PVRTAPIBASE, "PvrDevWrite:  handle = %d, wrote amt = %d, numBytes requested= %d, errno = %d\n", drive->fd,
        static_cast<int>(n), static_cast<int>(count), error);
  if (n < 0) {
    drive->lastErrno = error;
    return PVR_DEV_FAILED;
  }
  if (n == 0 && count > 0) {
    // Nothing written: the medium is full.
    errno = ENOSPC;
    drive->lastErrno = ENOSPC;
    return PVR_DEV_FAILED;
  }
  if (done != nullptr) *done = static_cast<size_t>(n);
  return PVR_DEV_OK;
}

int PvrTapeIoctl(int fd, unsigned long request, void* record, size_t /*recordLength*/) {
  return psDevIoctl(fd, request, record) == -1 ? PVR_DEV_FAILED : PVR_DEV_OK;
}

int PvrAutoIoctl(int fd, unsigned long request, void* record) {
  return psDevIoctl(fd, request, record) == -1 ? PVR_DEV_FAILED : PVR_DEV_OK;
}

int PvrCommitFileData(FILE* stream) {
  if (stream == nullptr) return PVR_DEV_FAILED;
  if (std::fflush(stream) != 0) return PVR_DEV_FAILED;
  return fsync(fileno(stream)) == 0 ? PVR_DEV_OK : PVR_DEV_FAILED;
}
