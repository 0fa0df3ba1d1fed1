// The library manager's answers that the drive and path services of the
// device layer (device/pvr_drivepath.cpp) and the path and drive steps of
// its administration (devadmin/pvr_drivepath_admin.cpp) use. The defaults
// call the library manager through the device layer's vector
// (device/pvr_calls.h); unit tests put in doubles.
#pragma once

#include <cstdint>

#include "device/pvr.h"

struct SmServSess;

namespace pvr {

// The setter copies the vector (null: the defaults) and returns the one in
// force before.
struct DrivePathVector {
  int (*testLibtypeLanfree)(const char* library, int* exists, int* libType, int* lanFree, int* cached);
  int (*testAnyDriveMap)(tmTxnDesc* transaction, const char* agentName, const char* library, int* found);
  // The library manager of a SHARED library: a session, the count of the
  // agent's paths, the close.
  int (*openManagerSession)(SmServSess** session, const char* library);
  int (*queryLibraryPath)(SmServSess* session, const char* library, int32_t* count, const char* agentName);
  int (*closeSession)(SmServSess* session);
  int (*updateSharedCache)(const char* library);
  // 0 with the library's type; non-zero when it is not loaded.
  int (*libraryType)(const char* library, int* libType);
  int (*availableDrives)(const char* library, int devType, int* count, const PvrRemoteSource* remoteSource);
  int (*stealIdleMp)(pvrMountDesc* mp);
  int (*remountVolume)(const char* volumeName, int side, int twoSided, int format, int mode, pvrMountDesc* mp,
                       MmsDriveDesc** drive);
  // A change of the library's control devices; of the drive's device.
  int (*updateLib)(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                   const char* const* devices, int count, const PvrRemoteSource* source, int moverType);
  int (*updateDrive)(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                     const char* drive, const char* device, int devType);
  int (*translateResult)(admCmdDesc* command, int rc, const char* library, const char* drive, int libType);
};
DrivePathVector SetDrivePathVectorForTest(const DrivePathVector* vector);
DrivePathVector DefaultDrivePathVector();
// The vector in force.
const DrivePathVector& DrivePaths();

}  // namespace pvr
