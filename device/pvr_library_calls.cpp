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

int MmsDevSupMatchDevType(const char* value, int* devType, const DevSupInfoTable* table) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsDevSupMatchDevType != nullptr ? calls.MmsDevSupMatchDevType(value, devType, table) : 0;
}

int MmsInitPart1(int unused) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsInitPart1 != nullptr ? calls.MmsInitPart1(unused) : 0;
}

int MmsInitPart2(int withoutCatalogue) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsInitPart2 != nullptr ? calls.MmsInitPart2(withoutCatalogue) : 0;
}

int MmsInstall(tmTxnDesc* transaction) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsInstall != nullptr ? calls.MmsInstall(transaction) : 0;
}

int MmsWriteLibs(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsWriteLibs != nullptr ? calls.MmsWriteLibs(transaction, file, byteCount) : 0;
}

int MmsWriteDrives(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsWriteDrives != nullptr ? calls.MmsWriteDrives(transaction, file, byteCount) : 0;
}

int MmsWriteLibInventory(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsWriteLibInventory != nullptr ? calls.MmsWriteLibInventory(transaction, file, byteCount) : 0;
}

int MmsTestLibraryAutomated(const char* library) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsTestLibraryAutomated != nullptr ? calls.MmsTestLibraryAutomated(library) : 0;
}

int MmsServerInUse(const char* server) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsServerInUse != nullptr ? calls.MmsServerInUse(server) : 0;
}

int MmsReserveLibVolume(const char* libraryName, const char* volumeName, int activity) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsReserveLibVolume == nullptr) return kLibraryUnusable;
  return calls.MmsReserveLibVolume(libraryName, volumeName, activity);
}

void MmsReleaseLibVolume(const char* libraryName, const char* volumeName) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsReleaseLibVolume != nullptr) calls.MmsReleaseLibVolume(libraryName, volumeName);
}

int MmsRecordSharedDriveOwner(MmsDriveDesc* drive) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsRecordSharedDriveOwner != nullptr ? calls.MmsRecordSharedDriveOwner(drive) : 0;
}

int MmsTestLibtypeLanfree(const char* library, int* exists, int* libType, int* lanFree, int* cachedLanFree) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsTestLibtypeLanfree == nullptr) return kLibraryUnusable;
  return calls.MmsTestLibtypeLanfree(library, exists, libType, lanFree, cachedLanFree);
}

int MmsCheckDrivesForMP(const char* library, int devType, int* usable, int* polled,
                        const PvrRemoteSource* remoteSource) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsCheckDrivesForMP == nullptr) return kLibraryUnusable;
  return calls.MmsCheckDrivesForMP(library, devType, usable, polled, remoteSource);
}

int MmsCheckAvailableDrives(const char* library, int devType, int* count, int* second,
                            const PvrRemoteSource* remoteSource) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsCheckAvailableDrives == nullptr) return kLibraryUnusable;
  return calls.MmsCheckAvailableDrives(library, devType, count, second, remoteSource);
}

int MmsAcquireDrivePath(void* unused, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out, int a,
                        int b) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsAcquireDrivePath == nullptr) return kLibraryUnusable;
  return calls.MmsAcquireDrivePath(unused, drive, sourceName, sourceType, out, a, b);
}

int MmsTakeOverDrive(MmsDriveDesc* drive, const char* newSource, int newType, int newRemoteType,
                     const char* oldSource, int oldType) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsTakeOverDrive == nullptr) return kLibraryUnusable;
  return calls.MmsTakeOverDrive(drive, newSource, newType, newRemoteType, oldSource, oldType);
}

void MmsLockMutex() {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsLockMutex != nullptr) calls.MmsLockMutex();
}

void MmsUnlockMutex() {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsUnlockMutex != nullptr) calls.MmsUnlockMutex();
}

void MmsReleaseDriveList(const char* library) {
  const PvrLibraryCalls calls = gCalls.Get();
  if (calls.MmsReleaseDriveList != nullptr) calls.MmsReleaseDriveList(library);
}

int MmsStgVolumeExists(const char* volumeName, int* yes) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsStgVolumeExists != nullptr ? calls.MmsStgVolumeExists(volumeName, yes) : kLibraryUnusable;
}

int MmsVolumeHistoryExists(const char* volumeName, int* yes) {
  const PvrLibraryCalls calls = gCalls.Get();
  return calls.MmsVolumeHistoryExists != nullptr ? calls.MmsVolumeHistoryExists(volumeName, yes) : kLibraryUnusable;
}

}  // namespace pvrlib
