// The calls of storage services into sequential storage, the device layer
// and disk storage (storage/ss_int.h). The device layer's class calls are
// its own (device/pvr.h); for the components not in this build each entry
// answers as for a component that is not there, with the code its callers
// expect for that case (storage/README.md, "Neighbours").
#include <atomic>
#include <cstring>
#include <mutex>

#include "database/lvm.h"
#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "sequential/as.h"
#include "storage/ss_int.h"

namespace {

// Sequential storage's own start, install and pool extension.
int AsInstallEntry(tmTxnDesc* transaction, PackedDate) { return AsInstall(transaction); }
void AsUpdateDevClassEntry(int32_t) { AsUpdateDevClass(); }
ZOZ_NOT_BUILT int AsPrepareTxnNotBuilt(ssTxnDesc*) { return 2; }
ZOZ_NOT_BUILT int AsEndTxnNotBuilt(ssTxnDesc*, int) { return 0; }
ZOZ_NOT_BUILT int AsReserveSpaceNotBuilt(ssTxnDesc*, int, int, HiLo64, const int32_t*, int) { return 267; }
ZOZ_NOT_BUILT int AsDeallocSegNotBuilt(ssTxnDesc*, int32_t, int32_t, int32_t, HiLo64, HiLo64) { return 267; }
ZOZ_NOT_BUILT void AsEndSessionNotBuilt(ssSession*) {}
ZOZ_NOT_BUILT int AsRepairOrphanSegmentsNotBuilt(OutputStream*, tmTxnDesc*, const char*, int32_t) { return 267; }
ZOZ_NOT_BUILT int AsIsMPUsedNotBuilt(ssSession*, int32_t* out, int32_t* in) {
  *out = *in = 0;
  return 0;
}
ZOZ_NOT_BUILT int AsGetMountedDriveNotBuilt(void*, char*, char*) { return 267; }
ZOZ_NOT_BUILT int DsCreatePoolNotBuilt(ssPoolDesc*) { return 0; }
ZOZ_NOT_BUILT int DsInstallNotBuilt(tmTxnDesc*, PackedDate) { return pkInstallNotBuilt("Disk storage"); }
ZOZ_NOT_BUILT int DsPrepareTxnNotBuilt(ssTxnDesc*) { return 2; }
ZOZ_NOT_BUILT int DsEndTxnNotBuilt(ssTxnDesc*, int) { return 0; }
ZOZ_NOT_BUILT int DsDeallocSegNotBuilt(ssTxnDesc*, int32_t, int32_t, int32_t, HiLo64) { return 267; }
ZOZ_NOT_BUILT int DsReserveSpaceNotBuilt(ssTxnDesc*, int, HiLo64, const int32_t*, int) { return 267; }
ZOZ_NOT_BUILT void DsDeletePoolNotBuilt(ssPoolDesc*) {}
ZOZ_NOT_BUILT void DsUpdatePoolNotBuilt(ssPoolDesc*) {}
// No storage plug-in of any type is available.
ZOZ_NOT_BUILT int SpiAvailableNotBuilt(int) { return 0; }
// The stores keep no volume records of their own: definitions, deletions,
// access changes and leases are accepted with nothing to record; a volume
// reports its access as read/write with no capacity; a disk volume cannot be
// varied (no disk storage).
ZOZ_NOT_BUILT int AsDefineVolNotBuilt(tmTxnDesc*, int32_t, int32_t, const char*, int32_t, const char*, const char*) {
  return 0;
}
ZOZ_NOT_BUILT int DsDefineVolNotBuilt(tmTxnDesc*, int32_t, int32_t, const char*, int32_t, const char*) { return 0; }
ZOZ_NOT_BUILT int AsCloseVolForDeleteNotBuilt(int32_t, ssSession*) { return 0; }
ZOZ_NOT_BUILT int AsDeleteVolNotBuilt(tmTxnDesc*, int32_t, const char*) { return 0; }
ZOZ_NOT_BUILT int DsDeleteVolNotBuilt(tmTxnDesc*, int32_t, const char*) { return 0; }
ZOZ_NOT_BUILT int AsUpdateVolAccessNotBuilt(tmTxnDesc*, int32_t, int32_t, const char*, const char*, int32_t) {
  return 0;
}
ZOZ_NOT_BUILT int DsUpdateVolAccessNotBuilt(tmTxnDesc*, int32_t, int32_t) { return 0; }
ZOZ_NOT_BUILT void EndVolumeNotBuilt(int, const char*, int32_t, int32_t, int32_t, int) {}
ZOZ_NOT_BUILT int AsLeaseVolNotBuilt(ssSession*, ssLeasedVol*) { return 0; }
ZOZ_NOT_BUILT void AsUnleaseVolNotBuilt(ssSession*) {}
ZOZ_NOT_BUILT int DsLeaseVolNotBuilt(ssLeasedVol*) { return 0; }
ZOZ_NOT_BUILT void DsUnleaseVolNotBuilt(ssLeasedVol*) {}
ZOZ_NOT_BUILT int GetVolStatusNotBuilt(tmTxnDesc*, int32_t, SsVolStatus* status) {
  if (status != nullptr) std::memset(status, 0, sizeof *status);
  return 0;
}
ZOZ_NOT_BUILT int IsVolReadAllowedNotBuilt(tmTxnDesc*, int32_t) { return 1; }
ZOZ_NOT_BUILT int DsVaryDiskNotBuilt(int32_t, OutputStream*) { return 267; }
// Sequential storage holds no volume in use, here or elsewhere, and has
// nothing of its own to show.
ZOZ_NOT_BUILT int AsFindAcquiredVolNotBuilt(const char*, SsAcquiredVol*) { return 0; }
ZOZ_NOT_BUILT void AsReleaseVolNotBuilt(const char*) {}
ZOZ_NOT_BUILT int AsFindVolByNameRemoteNotBuilt(const char*, int* inUse) {
  if (inUse != nullptr) *inUse = 0;
  return 0;
}
ZOZ_NOT_BUILT void AsShowSessionNotBuilt(OutputStream*, void*, const char*) {}
ZOZ_NOT_BUILT void ShowPoolNotBuilt(OutputStream*, ssPoolDesc*) {}
// No storage-pool or volume restore runs in this build.
ZOZ_NOT_BUILT int BfTestVolRestoreInProgNotBuilt(tmTxnDesc*, int32_t) { return 0; }

const SsNeighbourVector kDefaults = {
    .asInit = AsInit,
    .asInstall = AsInstallEntry,
    .asCreatePool = AsCreatePool,
    .asPrepareTxn = AsPrepareTxnNotBuilt,
    .asEndTxn = AsEndTxnNotBuilt,
    .asReserveSpace = AsReserveSpaceNotBuilt,
    .asDeallocSeg = AsDeallocSegNotBuilt,
    .asEndSession = AsEndSessionNotBuilt,
    .asRepairOrphanSegments = AsRepairOrphanSegmentsNotBuilt,
    .asIsMPUsed = AsIsMPUsedNotBuilt,
    .asGetMountedDrive = AsGetMountedDriveNotBuilt,
    .pvrDefineDevClass = pvrDefineDevClass,
    .pvrEndDefineDevClass = pvrEndDefineDevClass,
    .pvrConvDevClassAttribs = pvrConvDevClassAttribs,
    .pvrInitSharedLibMP = pvrInitSharedLibMP,
    .pvrInstallDevClass = pvrInstallDevClass,
    .pvrTestDevClassReclaim = pvrTestDevClassReclaim,
    .dsCreatePool = DsCreatePoolNotBuilt,
    .dsInstall = DsInstallNotBuilt,
    .dsPrepareTxn = DsPrepareTxnNotBuilt,
    .dsEndTxn = DsEndTxnNotBuilt,
    .dsDeallocSeg = DsDeallocSegNotBuilt,
    .dsReserveSpace = DsReserveSpaceNotBuilt,
    .pvrUpdateDevClass = pvrUpdateDevClass,
    .pvrEndUpdateDevClass = pvrEndUpdateDevClass,
    .pvrCommitDeleteDevClass = pvrCommitDeleteDevClass,
    .pvrGetMountLimit = pvrGetMountLimit,
    .pvrTestLanFreePath = pvrTestLanFreePath,
    .pvrTestSrvFreePath = pvrTestSrvFreePath,
    .pvrTestNasDevType = pvrTestNasDevType,
    .pvrResolveVolName = pvrResolveVolName,
    .pvrMatchVolName = pvrMatchVolName,
    .asNotifyMPAgent = asNotifyMPAgent,
    .asUpdateDevClass = AsUpdateDevClassEntry,
    .asDeletePool = AsRemovePool,
    .asUpdatePool = AsUpdatePool,
    .dsDeletePool = DsDeletePoolNotBuilt,
    .dsUpdatePool = DsUpdatePoolNotBuilt,
    .spiAvailable = SpiAvailableNotBuilt,
    .asDefineVol = AsDefineVolNotBuilt,
    .dsDefineVol = DsDefineVolNotBuilt,
    .asCloseVolForDelete = AsCloseVolForDeleteNotBuilt,
    .asDeleteVol = AsDeleteVolNotBuilt,
    .dsDeleteVol = DsDeleteVolNotBuilt,
    .asUpdateVolAccess = AsUpdateVolAccessNotBuilt,
    .dsUpdateVolAccess = DsUpdateVolAccessNotBuilt,
    .asEndVolume = EndVolumeNotBuilt,
    .dsEndVolume = EndVolumeNotBuilt,
    .asLeaseVol = AsLeaseVolNotBuilt,
    .asUnleaseVol = AsUnleaseVolNotBuilt,
    .dsLeaseVol = DsLeaseVolNotBuilt,
    .dsUnleaseVol = DsUnleaseVolNotBuilt,
    .asGetVolStatus = GetVolStatusNotBuilt,
    .dsGetVolStatus = GetVolStatusNotBuilt,
    .asIsVolReadAllowed = IsVolReadAllowedNotBuilt,
    .dsIsVolReadAllowed = IsVolReadAllowedNotBuilt,
    .dsVaryOnDisk = DsVaryDiskNotBuilt,
    .dsVaryOffDisk = DsVaryDiskNotBuilt,
    .lvmVaryOn = lvmVaryOn,
    .lvmVaryOff = lvmVaryOff,
    .bfTestVolRestoreInProg = BfTestVolRestoreInProgNotBuilt,
    .asFindAcquiredVol = AsFindAcquiredVolNotBuilt,
    .asReleaseVol = AsReleaseVolNotBuilt,
    .asFindVolByNameRemote = AsFindVolByNameRemoteNotBuilt,
    .asShowSession = AsShowSessionNotBuilt,
    .asShowPool = ShowPoolNotBuilt,
    .dsShowPool = ShowPoolNotBuilt,
};

SsNeighbourVector gCurrent = kDefaults;
std::mutex gMutex;

}  // namespace

namespace ss {

const SsNeighbourVector& Neighbours() { return gCurrent; }

SsNeighbourVector SetNeighboursForTest(const SsNeighbourVector* vector) {
  std::lock_guard<std::mutex> g(gMutex);
  SsNeighbourVector before = gCurrent;
  gCurrent = vector != nullptr ? *vector : kDefaults;
  return before;
}

}  // namespace ss
