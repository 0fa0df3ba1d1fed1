// The calls of sequential storage up the road, to the bitfile layer and the
// database backup's volume history, through the vector the start-up fills
// (sequential/README.md, "Calls up the floors").
#include "kernel/op_vector.h"
#include "sequential/as_calls.h"
#include "sequential/as_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<AsRoadCalls> gCalls;

}  // namespace

// Installs the whole vector at once. Until it has been called, the functions below take their
// "absent" branch.
void asSetRoadCalls(const AsRoadCalls* calls) { gCalls.Set(calls); }

// Tells through found whether a bitfile still uses the segment. The repair of orphan segments
// depends on it, so callers must look at the result before they trust found: when no function is
// installed, found is left as it was.
int AsRoadExistsSegment(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                        int32_t offset, int* found, uint64_t* bitfileId) {
  // A local copy of the vector is taken, so the pointer tested is the one called even if the
  // start-up sets the vector in between. The other calls do the same.
  const AsRoadCalls calls = gCalls.Get();
  if (calls.bfExistsSegment == nullptr) return AS_ROAD_ABSENT;
  return calls.bfExistsSegment(transaction, caller, strategy, volId, start, offset, found, bitfileId);
}

int AsRoadVolumeHoldsBitfiles(tmTxnDesc* transaction, int32_t volId, int32_t strategy) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.bfVolumeHoldsBitfiles == nullptr) return AS_ROAD_ABSENT;
  return calls.bfVolumeHoldsBitfiles(transaction, volId, strategy);
}

// Here the return value is the answer itself and not an error code, so a missing function gives 0
// instead of AS_ROAD_ABSENT.
int AsRoadTestPreemption(int request, int holder) {
  const AsRoadCalls calls = gCalls.Get();
  return calls.bfTestPreemption != nullptr ? calls.bfTestPreemption(request, holder) : 0;
}

// When the function is missing, both lists and their counts stay as the caller passed them.
int AsRoadExtendIncludeList(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t** altList,
                            int32_t* altCount, int32_t poolId) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.bfExtendIncludeList == nullptr) return AS_ROAD_ABSENT;
  return calls.bfExtendIncludeList(transaction, list, count, altList, altCount, poolId);
}

int AsRoadRefreshIncludeList(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t poolId) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.bfRefreshIncludeList == nullptr) return AS_ROAD_ABSENT;
  return calls.bfRefreshIncludeList(transaction, list, count, poolId);
}

int AsRoadResetBackupOptimization(tmTxnDesc* transaction, int32_t volId, int32_t copyPoolId) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.bfResetBackupOptimization == nullptr) return AS_ROAD_ABSENT;
  return calls.bfResetBackupOptimization(transaction, volId, copyPoolId);
}

int AsRoadAddNewStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.icAddNewStgVol == nullptr) return AS_ROAD_ABSENT;
  return calls.icAddNewStgVol(transaction, volName, className, date);
}

// DeleteScratch passes this result through MapHistory, so the absent code reaches that mapping
// like any other.
int AsRoadAddDeletedStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.icAddDeletedStgVol == nullptr) return AS_ROAD_ABSENT;
  return calls.icAddDeletedStgVol(transaction, volName, className, date);
}

int AsRoadAddReusedStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.icAddReusedStgVol == nullptr) return AS_ROAD_ABSENT;
  return calls.icAddReusedStgVol(transaction, volName, className, date);
}

// used is written only by the installed function; with AS_ROAD_ABSENT it keeps the caller's value.
int AsRoadIsVolumeUsed(tmTxnDesc* transaction, const char* volName, int* used) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.icIsVolumeUsed == nullptr) return AS_ROAD_ABSENT;
  return calls.icIsVolumeUsed(transaction, volName, used);
}

// Has no result to return, so a missing function makes this a silent no-op.
void AsRoadRefreshHistoryFiles() {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.icRefreshHistoryFiles != nullptr) calls.icRefreshHistoryFiles();
}

// asUpdateOpticalInfo ignores the result and goes by the marks in the list entries, so the outcome
// for a volume has to be recorded there.
int AsRoadFixOpticalInfo(OutputStream* output, const char* className, asOpticalVolEntry* list) {
  const AsRoadCalls calls = gCalls.Get();
  if (calls.ScsiFixOpticalInfo == nullptr) return AS_ROAD_ABSENT;
  return calls.ScsiFixOpticalInfo(output, className, list);
}
