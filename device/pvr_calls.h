// The calls of the device layer up the floors. The device layer stands at
// the foot of the storage road, beneath the components whose services it
// uses; each such call goes through a vector of this header, which the
// start-up fills with the upper components' own functions when the program
// is loaded (startup/component_links.cpp). See device/README.md ("Calls up
// the floors").
#pragma once

#include <cstdint>

#include "kernel/pk.h"

struct tmTxnDesc;
struct SmServSess;

// Disaster recovery (device/pvr_recovery_calls.cpp): the number format of
// the recovery plan (a device class's estimated capacity in megabytes), the
// declaration of the disaster-recovery SQL tables at the end of the device
// layer's own and the recovery setting that SET RVXCHECKLABEL changes. An
// empty slot answers as a component that is not there: rvxPrFormatFloat
// leaves the buffer as it was, RvxInitSQL -1, rvxSetRVXcheckLabel 7 (a
// failure).
struct PvrRecoveryCalls {
  void (*rvxPrFormatFloat)(double value, char* buffer, int decimals);
  int (*RvxInitSQL)();
  int (*rvxSetRVXcheckLabel)(tmTxnDesc* transaction, int setting);
};
// Copies the vector (null: every slot empty).
void pvrSetRecoveryCalls(const PvrRecoveryCalls* calls);

// The virtual-volume sessions of the SERVER device type
// (device/pvr_server.cpp), kept by the server role. An empty slot answers
// as a server role that is not there: no session opens (a null session),
// a call on a session answers 7 (a lost session), a position or an object
// count is 0, and closing answers 0.
struct PvrServerCalls {
  SmServSess* (*smServOpenVolume)(const char* volName, const char* server, int openMode, uint32_t capLow,
                                  uint32_t capHigh, int32_t volId, const char* useWord, const char* className,
                                  const char* prefix, int retryPeriod, int retryInterval);
  int (*smServReopen)(SmServSess* s, int openMode, uint32_t capLow, uint32_t capHigh, const char* useWord,
                      const char* prefix);
  void (*smServGetPos)(SmServSess* s, HiLo64* object, HiLo64* offset);
  int (*smServSetPos)(SmServSess* s, HiLo64 object, HiLo64 offset, HiLo64* bytesToSkip);
  int (*smServRead)(SmServSess* s, void* buffer, int size, int* bytesRead);
  int (*smServWrite)(SmServSess* s, const void* data, int size, int* bytesTaken);
  int (*smServFlush)(SmServSess* s);
  void (*smServVolumeObjects)(SmServSess* s, HiLo64* count);
  int (*smServDeleteVolume)(const char* volName, const char* server, const char* prefix, int retryPeriod,
                            int retryInterval);
  int (*smServCancelRetry)(SmServSess* s);
  int (*smServClose)(SmServSess* s);
};
// Copies the vector (null: every slot empty).
void pvrSetServerCalls(const PvrServerCalls* calls);

// The library manager's media calls of the drive engines
// (device/pvr_library_calls.cpp): the mount, dismount, side, deletion and
// rejection of a library volume, the kilobytes counted against a drive's
// cleaning, the drive's name in messages and the rows of the Device Support
// Table. The drive engines reach the library manager only through the calls
// of namespace `pvrlib`, each named for the library manager's function it
// stands for (library/mm.h describes them). An empty slot answers as a
// library manager that is not there: a mount, a change of side or a
// dismount 21 (the library type cannot), a deletion or rejection 145 (the
// library cannot be used), the kilobytes 0 (nothing counted), an empty
// drive name, no row of the table (null) and no device type matched (0).
struct MmsDriveDesc;
struct MmsMountReq;
struct DevSupInfoTable;
struct pvrMountDesc;

struct PvrLibraryCalls {
  int (*MmsMountVolume)(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint);
  int (*MmsDismountVolume)(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint);
  int (*MmsAccessSide)(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                       pvrMountDesc* mountPoint);
  int (*MmsDeleteVolume)(const char* libraryName, const char* volumeName);
  int (*MmsRejectVolume)(const char* libraryName, const char* volumeName);
  int (*MmsLogBytesProcessed)(MmsDriveDesc* drive, int kilobytes);
  const char* (*MmsGetDriveString)(const MmsDriveDesc* drive);
  const DevSupInfoTable* (*MmsDevSupFindEntry)(int devType, const DevSupInfoTable* table);
};
// Copies the vector (null: every slot empty).
void pvrSetLibraryCalls(const PvrLibraryCalls* calls);

namespace pvrlib {
int MmsMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint);
int MmsDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint);
int MmsAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                  pvrMountDesc* mountPoint);
int MmsDeleteVolume(const char* libraryName, const char* volumeName);
int MmsRejectVolume(const char* libraryName, const char* volumeName);
int MmsLogBytesProcessed(MmsDriveDesc* drive, int kilobytes);
const char* MmsGetDriveString(const MmsDriveDesc* drive);
const DevSupInfoTable* MmsDevSupFindEntry(int devType, const DevSupInfoTable* table = nullptr);
}  // namespace pvrlib
