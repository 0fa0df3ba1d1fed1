// The calls of storage services into sequential storage, the device layer
// and disk storage (storage/ss_int.h). The device layer's class calls are
// its own (device/pvr.h); for the components not in this build each entry
// answers as for a component that is not there, with the code its callers
// expect for that case (storage/README.md, "Neighbours").
#include <atomic>
#include <mutex>

#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "storage/ss_int.h"

namespace {

ZOZ_NOT_BUILT int AsInitNotBuilt() { return 0; }
ZOZ_NOT_BUILT int AsInstallNotBuilt(tmTxnDesc*, PackedDate) { return pkInstallNotBuilt("Sequential storage"); }
// No sequential extension is attached; the storage services keep the
// descriptor without one.
ZOZ_NOT_BUILT int AsCreatePoolNotBuilt(ssPoolDesc*) { return 0; }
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
ZOZ_NOT_BUILT int PvrInitSharedLibMPNotBuilt() { return 0; }
ZOZ_NOT_BUILT int DsCreatePoolNotBuilt(ssPoolDesc*) { return 0; }
ZOZ_NOT_BUILT int DsInstallNotBuilt(tmTxnDesc*, PackedDate) { return pkInstallNotBuilt("Disk storage"); }
ZOZ_NOT_BUILT int DsPrepareTxnNotBuilt(ssTxnDesc*) { return 2; }
ZOZ_NOT_BUILT int DsEndTxnNotBuilt(ssTxnDesc*, int) { return 0; }
ZOZ_NOT_BUILT int DsDeallocSegNotBuilt(ssTxnDesc*, int32_t, int32_t, int32_t, HiLo64) { return 267; }
ZOZ_NOT_BUILT int DsReserveSpaceNotBuilt(ssTxnDesc*, int, HiLo64, const int32_t*, int) { return 267; }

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
    .pvrInitSharedLibMP = PvrInitSharedLibMPNotBuilt,
    .pvrInstallDevClass = pvrInstallDevClass,
    .pvrTestDevClassReclaim = pvrTestDevClassReclaim,
    .dsCreatePool = DsCreatePoolNotBuilt,
    .dsInstall = DsInstallNotBuilt,
    .dsPrepareTxn = DsPrepareTxnNotBuilt,
    .dsEndTxn = DsEndTxnNotBuilt,
    .dsDeallocSeg = DsDeallocSegNotBuilt,
    .dsReserveSpace = DsReserveSpaceNotBuilt,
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
