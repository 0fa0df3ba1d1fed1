// The EXTERNAL library type: its cartridges and drives are handled by an
// outside program, the external library manager, spoken to in one text line
// a request over the pipes of device/ps_ext.h. Row 3 of MmsLibCallVector.
// See library/README.md ("EXTERNAL libraries").
#pragma once

#include <cstddef>
#include <cstdint>

#include "library/mm.h"

// Internal codes of the exchange.
enum ExtResult {
  EXT_RC_INTERNAL_ERROR = 6757,
  EXT_RC_DRIVE_ERROR = 6758,
  EXT_RC_LIBRARY_ERROR = 6759,
  EXT_RC_VOLUME_UNKNOWN = 6760,
  EXT_RC_VOLUME_UNAVAILABLE = 3,
  EXT_RC_CANCELLED = 6762,
  EXT_RC_TIMED_OUT = 6763,
  EXT_RC_NOT_READY = 6764,
  EXT_RC_START_FAILED = 981,
  EXT_RC_CLOSE_FAILED = 983,
  EXT_RC_WRITE_FAILED = 986,
  EXT_RC_READ_FAILED = 987,
  EXT_RC_BAD_REPLY = 990,
};
// The operations of HandleExtRetcodes.
enum ExtOperation { EXT_OP_EJECT = 0, EXT_OP_DISMOUNT = 1, EXT_OP_MOUNT = 2, EXT_OP_QUERY = 3, EXT_OP_RELEASE = 4 };

// The longest reply taken, without its newline.
constexpr int EXT_REPLY_MAX = 1023;

// A batch of requests on one manager process (MOVE MEDIA).
struct ExtBatch {
  int32_t readFd;
  int32_t writeFd;
  int32_t pid;
};

// The library type's part of the drive of a mounted volume.
struct ExtDriveInfo {
  int32_t readFd;
  int32_t writeFd;
  int32_t pid;
  int32_t releaseOnDismount;   // the volume was deleted from the library while mounted
  char volume[MMS_VOLNAME_SIZE];
};

// The row of the EXTERNAL library type.
const MmsLibCallVector* MmsExtLibRow();

int ExtInitialize(MmsLibDesc* library);
int ExtMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint);
int ExtDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint);
int ExtDeleteVolume(const char* libraryName, const char* volumeName);
int ExtValidateLibAttribs(MmsLibAttribs* current, MmsLibAttribs* requested, void* merged, int* badMask);
int ExtValidateDriveAttribs(MmsLibDesc* library, MmsDriveDesc* current, MmsDriveAttrs* requested, void* merged,
                            int* badMask);
int ExtBeginDefineLib(tmTxnDesc* transaction, MmsLibDesc* library);
int ExtBeginUpdateLib(tmTxnDesc* transaction, MmsLibUpdate* update);
int ExtBeginDeleteLib(tmTxnDesc* transaction, MmsLibDesc* library);
int ExtBatchStart(const char* libraryName, void** batch);
int ExtBatchEnd(const char* libraryName, void* batch);
int ExtEjectVolume(const char* libraryName, const char* volumeName, char* location, void* batch);
int ExtQueryVolume(const char* libraryName, const char* volumeName, void* batch, int* inLibrary);
int ExtReleaseVolume(const char* libraryName, const char* volumeName, void* batch, void* unused);

// The exchange itself, one call per request: the internal code (0, a
// result code of the table, or 981 to 990). A library or volume name that
// holds a blank, a quote or a control character, or a location that holds
// a quote or a control character, is refused with 132 before anything is
// written.
int ExtSendInitialize(int readFd, int writeFd, const char* library);
int ExtSendBeginBatch(int readFd, int writeFd);
int ExtSendEndBatch(int readFd, int writeFd);
// `volume` null or "SCRTCH" asks for a scratch volume; `location` is sent
// quoted when not null. On an answer of the right form `*answered` is 1 and
// the reported volume and device are copied (at most their sizes - 1).
int ExtSendMount(int readFd, int writeFd, const char* library, const char* volume, int readWrite,
                 const char* deviceTypes, int mountWait, const char* user, int side, const char* location,
                 char* volumeOut, size_t volumeSize, char* deviceOut, size_t deviceSize, int* answered);
int ExtSendDismount(int readFd, int writeFd, const char* library, const char* volume);
int ExtSendEject(int readFd, int writeFd, const char* library, const char* volume, const char* location);
int ExtSendRelease(int readFd, int writeFd, const char* library, const char* volume);
int ExtSendQuery(int readFd, int writeFd, const char* library, const char* volume, int* inLibrary);

// A result text's internal code (990 after a diagnostic for any other text).
int ExtHandleTextResults(const char* text);
// An internal code as the caller of `operation` takes it (message 8769 for
// every code but 0).
int HandleExtRetcodes(int result, int operation);
// One reply, read up to its newline (at most EXT_REPLY_MAX bytes, the rest
// of a longer line is left), trailing white space removed: the byte count
// before the removal, or 987 when nothing came.
int ExtReadPipe(int readFd, char* buffer, size_t size, int* count);
// Removes trailing white space in place.
void eatWhiteTail(char* text);
// The device-type tokens of a MOUNT for the device type, format and mode.
void GeneratePriorityDeviceTypes(int devType, uint32_t format, int mode, char* list, size_t size);
// The drive of the library whose mounted volume is `volume`, or null.
MmsDriveDesc* ExtFindDriveDesc(MmsLibDesc* library, const char* volume);
