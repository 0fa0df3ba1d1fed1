// The calls of the device layer up the storage road, to sequential storage,
// storage services and the volume history, through the vector the start-up
// fills (device/README.md, "Calls up the floors").
#include "device/pvr_road_calls.h"

#include "kernel/op_vector.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<PvrRoadCalls> gCalls;

}  // namespace

void pvrSetRoadCalls(const PvrRoadCalls* calls) { gCalls.Set(calls); }

int PvrRoadMakeVolReadOnly(const char* volName) {
  const PvrRoadCalls calls = gCalls.Get();
  return calls.asMakeVolReadOnly != nullptr ? calls.asMakeVolReadOnly(volName) : PVR_ROAD_ABSENT;
}

int PvrRoadMakeVolUnavailable(int32_t volId) {
  const PvrRoadCalls calls = gCalls.Get();
  return calls.asMakeVolUnavailable != nullptr ? calls.asMakeVolUnavailable(volId) : PVR_ROAD_ABSENT;
}

void PvrRoadRemoveVol(const char* volName) {
  const PvrRoadCalls calls = gCalls.Get();
  if (calls.asRemoveVol != nullptr) calls.asRemoveVol(volName);
}

void PvrRoadNotifyMPAgent() {
  const PvrRoadCalls calls = gCalls.Get();
  if (calls.asNotifyMPAgent != nullptr) calls.asNotifyMPAgent();
}

int PvrRoadGetVolId(tmTxnDesc* transaction, const char* volName, int32_t* volId) {
  const PvrRoadCalls calls = gCalls.Get();
  return calls.ssGetVolId != nullptr ? calls.ssGetVolId(transaction, volName, volId) : PVR_ROAD_ABSENT;
}

int PvrRoadGetVolListForDevClass(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames) {
  const PvrRoadCalls calls = gCalls.Get();
  if (calls.ssGetVolListForDevClass == nullptr) return PVR_ROAD_ABSENT;
  return calls.ssGetVolListForDevClass(transaction, classIds, count, volNames);
}

int PvrRoadGetHistoryVolListForDevClass(tmTxnDesc* transaction, char** classNames, int count, char*** list) {
  const PvrRoadCalls calls = gCalls.Get();
  if (calls.icGetVolListForDevClass == nullptr) return PVR_ROAD_ABSENT;
  return calls.icGetVolListForDevClass(transaction, classNames, count, list);
}

int PvrRoadIsVolumeUsed(tmTxnDesc* transaction, const char* volName, int* used) {
  const PvrRoadCalls calls = gCalls.Get();
  if (calls.icIsVolumeUsed != nullptr) return calls.icIsVolumeUsed(transaction, volName, used);
  if (used != nullptr) *used = 1;
  return PVR_ROAD_ABSENT;
}

int PvrRoadWaitMountPoint(const char* volName, int priority, pvrMountDesc** inMp, int32_t inClassId,
                          pvrMountDesc** outMp, int32_t outClassId, const PvrRemoteSource* remote) {
  const PvrRoadCalls calls = gCalls.Get();
  if (calls.asWaitMountPoint == nullptr) return PVR_ROAD_ABSENT;
  return calls.asWaitMountPoint(volName, priority, inMp, inClassId, outMp, outClassId, remote);
}
