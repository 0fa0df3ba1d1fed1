// The services that the library manager's side of shared libraries in the
// device layer (device/pvr_sharedlib.cpp, device/pvr_sharedmp.cpp) and the
// FILE libraries of shared FILE classes in its administration
// (devadmin/pvr_filelib_admin.cpp) reach through one vector, so that unit
// tests may put in doubles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/pvr.h"

struct admCmdDesc;
struct tmTxnDesc;

// What the library manager's side of shared libraries asks of its
// neighbours: the library layer's shared-library, ownership and definition
// calls, the path from a client to a drive, and the mount-point queue. The
// defaults call those components; unit tests put in doubles. The setter
// copies the vector (null: the defaults) and returns the one before.
struct MmsLibAttribs;
struct MmsDriveAttrs;
namespace pvr {
struct SharedLibVector {
  int (*querySharedLibrary)(const char* library, void** description);
  int (*querySharedLibDrives)(const char* library, void** description);
  void (*freeDescription)(void* description);
  int (*querySharedLibVols)(const char* library, const char* owner, void** list);
  int (*acquireSharedLibVol)(const char* library, const char* volName, const char* owner);
  int (*checkSharedLibVolOwner)(const char* library, const char* volName, const char* owner);
  // 0 when `owner` holds the drive (with `confirm` the confirmation is
  // stamped), with the drive's descriptor; non-zero otherwise.
  int (*checkSharedDriveOwner)(const char* library, const char* drive, const char* owner, int confirm,
                               MmsDriveDesc** driveOut);
  int (*recordSharedDriveOwner)(MmsDriveDesc* drive);
  int (*dismountVolume)(MmsDriveDesc* drive, const char* volName, pvrMountDesc* mp);
  int (*freeSharedLibDrives)(const char* library, const char* owner);
  int (*checkoutVolume)(tmTxnDesc* txn, const char* command, const char* library, const char* volName, int o1,
                        int o2, int o3, int o4);
  // The path from library client `client` to the drive: 0 with its device
  // name and, for a FILE drive, its directory; or the path layer's code.
  int (*clientPath)(const char* client, const char* library, const char* drive, char* device, size_t deviceSize,
                    char* directory, size_t directorySize);
  // The mount-point queue of sequential storage.
  int (*waitMountPoint)(const char* volName, int priority, pvrMountDesc** inMp, int32_t inClassId,
                        pvrMountDesc** outMp, int32_t outClassId, const PvrRemoteSource* remote);
  // 1 once the library client's session has ended.
  int (*clientSessionEnded)(void* session);
  // The FILE libraries of shared FILE classes.
  int (*defineLib)(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                   int flag, int* badAttribute);
  int (*defineDrive)(tmTxnDesc* txn, const char* administrator, const char* library, const char* drive,
                     const MmsDriveAttrs* attribs, int flag, int* badAttribute, int* out);
  int (*deleteDrive)(tmTxnDesc* txn, const char* library, const char* drive);
  // Deletes every path to the drive: 0, or the path layer's code.
  int (*deleteDrivePaths)(tmTxnDesc* txn, const char* library, const char* drive);
  // Issues the administrator's message for a library-layer code of a FILE
  // library or drive definition: the command return code.
  int (*translateResult)(admCmdDesc* cmd, int rc, const char* library, const char* drive);
  // The server option ENABLEFILELIBRARIES: 1 YES, 0 NO.
  int (*fileLibrariesEnabled)();
};
const SharedLibVector& SharedLib();
SharedLibVector SetSharedLibVectorForTest(const SharedLibVector* vector);
}  // namespace pvr
