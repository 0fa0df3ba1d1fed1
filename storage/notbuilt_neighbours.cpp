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
#include "storage/ds.h"
#include "storage/ss_int.h"

namespace ds {
int DeleteVolCall(tmTxnDesc* transaction, int32_t volId, const char* name);
void EndVolumeCall(int kind, const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome);
int GetVolStatusCall(tmTxnDesc* transaction, int32_t volId, SsVolStatus* status);
int VaryOnCall(int32_t volId, OutputStream* stream);
}  // namespace ds

namespace {

ZOZ_NOT_BUILT int AsInitNotBuilt() { return 0; }
ZOZ_NOT_BUILT int AsInstallNotBuilt(tmTxnDesc*, PackedDate) { return pkInstallNotBuilt("Sequential storage"); }
// The pool gets a bare extension that holds only the four volume counters,
// which storage agents read and report through the database server.
ZOZ_NOT_BUILT int AsCreatePoolNotBuilt(ssPoolDesc* pool) {
  if (pool->asExt != nullptr) return 0;
  auto* e = static_cast<asPoolDesc*>(PK_ALLOC(sizeof(asPoolDesc)));
  if (e == nullptr) return 263;
  std::memset(e, 0, sizeof *e);
  e->pool = pool;
  pool->asExt = e;
  return 0;
}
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
ZOZ_NOT_BUILT void AsNotifyMPAgentNotBuilt() {}
ZOZ_NOT_BUILT void AsUpdateDevClassNotBuilt(int32_t) {}
ZOZ_NOT_BUILT void AsDeletePoolNotBuilt(ssPoolDesc* pool) {
  if (pool->asExt == nullptr) return;
  PK_FREE(pool->asExt);
  pool->asExt = nullptr;
}
ZOZ_NOT_BUILT void AsUpdatePoolNotBuilt(ssPoolDesc*) {}
// No storage plug-in of any type is available.
ZOZ_NOT_BUILT int SpiAvailableNotBuilt(int) { return 0; }
// The stores keep no volume records of their own: definitions, deletions,
// access changes and leases are accepted with nothing to record; a volume
// reports its access as read/write with no capacity.
ZOZ_NOT_BUILT int AsDefineVolNotBuilt(tmTxnDesc*, int32_t, int32_t, const char*, int32_t, const char*, const char*) {
  return 0;
}
ZOZ_NOT_BUILT int AsCloseVolForDeleteNotBuilt(int32_t, ssSession*) { return 0; }
ZOZ_NOT_BUILT int AsDeleteVolNotBuilt(tmTxnDesc*, int32_t, const char*) { return 0; }
ZOZ_NOT_BUILT int AsUpdateVolAccessNotBuilt(tmTxnDesc*, int32_t, int32_t, const char*, const char*, int32_t) {
  return 0;
}
ZOZ_NOT_BUILT void EndVolumeNotBuilt(int, const char*, int32_t, int32_t, int32_t, int) {}
ZOZ_NOT_BUILT int AsLeaseVolNotBuilt(ssSession*, ssLeasedVol*) { return 0; }
ZOZ_NOT_BUILT void AsUnleaseVolNotBuilt(ssSession*) {}
ZOZ_NOT_BUILT int GetVolStatusNotBuilt(tmTxnDesc*, int32_t, SsVolStatus* status) {
  if (status != nullptr) std::memset(status, 0, sizeof *status);
  return 0;
}
ZOZ_NOT_BUILT int IsVolReadAllowedNotBuilt(tmTxnDesc*, int32_t) { return 1; }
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
    .asInit = AsInitNotBuilt,
    .asInstall = AsInstallNotBuilt,
    .asCreatePool = AsCreatePoolNotBuilt,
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
    .dsCreatePool = DsCreatePool,
    .dsInstall = DsInstall,
    .dsPrepareTxn = DsPrepareTxn,
    .dsEndTxn = DsEndTxn,
    .dsDeallocSeg = DsDeallocSeg,
    .dsReserveSpace = DsReserveSpace,
    .pvrUpdateDevClass = pvrUpdateDevClass,
    .pvrEndUpdateDevClass = pvrEndUpdateDevClass,
    .pvrCommitDeleteDevClass = pvrCommitDeleteDevClass,
    .pvrGetMountLimit = pvrGetMountLimit,
    .pvrTestLanFreePath = pvrTestLanFreePath,
    .pvrTestSrvFreePath = pvrTestSrvFreePath,
    .pvrTestNasDevType = pvrTestNasDevType,
    .pvrResolveVolName = pvrResolveVolName,
    .pvrMatchVolName = pvrMatchVolName,
    .asNotifyMPAgent = AsNotifyMPAgentNotBuilt,
    .asUpdateDevClass = AsUpdateDevClassNotBuilt,
    .asDeletePool = AsDeletePoolNotBuilt,
    .asUpdatePool = AsUpdatePoolNotBuilt,
    .dsDeletePool = DsRemovePool,
    .dsUpdatePool = DsUpdatePool,
    .spiAvailable = SpiAvailableNotBuilt,
    .asDefineVol = AsDefineVolNotBuilt,
    .dsDefineVol = DsDefineVol,
    .asCloseVolForDelete = AsCloseVolForDeleteNotBuilt,
    .asDeleteVol = AsDeleteVolNotBuilt,
    .dsDeleteVol = ds::DeleteVolCall,
    .asUpdateVolAccess = AsUpdateVolAccessNotBuilt,
    .dsUpdateVolAccess = DsUpdateVolAccess,
    .asEndVolume = EndVolumeNotBuilt,
    .dsEndVolume = ds::EndVolumeCall,
    .asLeaseVol = AsLeaseVolNotBuilt,
    .asUnleaseVol = AsUnleaseVolNotBuilt,
    .dsLeaseVol = DsLeaseVol,
    .dsUnleaseVol = DsUnleaseVol,
    .asGetVolStatus = GetVolStatusNotBuilt,
    .dsGetVolStatus = ds::GetVolStatusCall,
    .asIsVolReadAllowed = IsVolReadAllowedNotBuilt,
    .dsIsVolReadAllowed = DsIsVolReadAllowed,
    .dsVaryOnDisk = ds::VaryOnCall,
    .dsVaryOffDisk = DsVaryOffDisk,
    .lvmVaryOn = lvmVaryOn,
    .lvmVaryOff = lvmVaryOff,
    .bfTestVolRestoreInProg = BfTestVolRestoreInProgNotBuilt,
    .asFindAcquiredVol = AsFindAcquiredVolNotBuilt,
    .asReleaseVol = AsReleaseVolNotBuilt,
    .asFindVolByNameRemote = AsFindVolByNameRemoteNotBuilt,
    .asShowSession = AsShowSessionNotBuilt,
    .asShowPool = ShowPoolNotBuilt,
    .dsShowPool = DsShowPool,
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
