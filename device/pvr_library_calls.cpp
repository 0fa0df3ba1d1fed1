// The drive engines' calls of the library manager, through the vector the
// start-up fills (device/pvr_calls.h, device/README.md "Calls up the
// floors").
#include "device/pvr_calls.h"
#include "kernel/op_vector.h"

namespace {

// Constant-initialised, so the start-up may fill it from a load-time
// initialiser of its own.
constinit pk::OpVector<PvrLibraryCalls> gCalls;

// The answers of a library manager that is not there.
constexpr int kCannot = 21;
constexpr int kLibraryUnusable = 145;

}  // namespace

void pvrSetLibraryCalls(const PvrLibraryCalls* calls) { gCalls.Set(calls); }

namespace pvrlib {

int MmsMountVolume(char* volumeName, const char* poolName, MmsMountReq* request, pvrMountDesc* mountPoint) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsMountVolume != nullptr ? calls.MmsMountVolume(volumeName, poolName, request, mountPoint) : kCannot;
}

int MmsDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mountPoint) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDismountVolume != nullptr ? calls.MmsDismountVolume(drive, volumeName, mountPoint) : kCannot;
}

int MmsAccessSide(MmsDriveDesc* drive, const char* volumeName, int side, int mountMode, int mountWait,
                  pvrMountDesc* mountPoint) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsAccessSide == nullptr) return kCannot;
  return calls.MmsAccessSide(drive, volumeName, side, mountMode, mountWait, mountPoint);
}

int MmsDeleteVolume(const char* libraryName, const char* volumeName) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDeleteVolume != nullptr ? calls.MmsDeleteVolume(libraryName, volumeName) : kLibraryUnusable;
}

int MmsRejectVolume(const char* libraryName, const char* volumeName) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsRejectVolume != nullptr ? calls.MmsRejectVolume(libraryName, volumeName) : kLibraryUnusable;
}

int MmsLogBytesProcessed(MmsDriveDesc* drive, int kilobytes) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsLogBytesProcessed != nullptr ? calls.MmsLogBytesProcessed(drive, kilobytes) : 0;
}

const char* MmsGetDriveString(const MmsDriveDesc* drive) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsGetDriveString != nullptr ? calls.MmsGetDriveString(drive) : "";
}

const DevSupInfoTable* MmsDevSupFindEntry(int devType, const DevSupInfoTable* table) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDevSupFindEntry != nullptr ? calls.MmsDevSupFindEntry(devType, table) : nullptr;
}

}  // namespace pvrlib
