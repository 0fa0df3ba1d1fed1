// The calls of storage services up the road, to the bitfile layer, the
// database backup's volume history and the library manager, through the
// vector the start-up fills (storage/README.md, "Calls up the floors").
#include "kernel/op_vector.h"
#include "storage/ss.h"
#include "storage/ss_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<SsRoadCalls> gCalls;

}  // namespace

void ssSetRoadCalls(const SsRoadCalls* calls) { gCalls.Set(calls); }

int SsRoadAuditDB(const char* auditName, AuditControl* control) {
  const SsRoadCalls calls = gCalls.Get();
  if (calls.bfAuditDB == nullptr) return SS_ROAD_ABSENT;
  return calls.bfAuditDB(auditName, control);
}

int SsRoadExistsSegment(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                        int32_t offset, int* found, uint64_t* bitfileId) {
  const SsRoadCalls calls = gCalls.Get();
  if (calls.bfExistsSegment == nullptr) return SS_ROAD_ABSENT;
  return calls.bfExistsSegment(transaction, caller, strategy, volId, start, offset, found, bitfileId);
}

int SsRoadTestVolRestoreInProg(int32_t volId, int32_t poolId) {
  const SsRoadCalls calls = gCalls.Get();
  return calls.bfTestVolRestoreInProg != nullptr ? calls.bfTestVolRestoreInProg(volId, poolId) : 0;
}

int SsRoadIsVolumeUsed(tmTxnDesc* transaction, const char* volName, int* used) {
  const SsRoadCalls calls = gCalls.Get();
  if (calls.icIsVolumeUsed == nullptr) return SS_ROAD_ABSENT;
  return calls.icIsVolumeUsed(transaction, volName, used);
}

int SsRoadDevClassInVolHist(tmTxnDesc* transaction, const char* className, int* named) {
  const SsRoadCalls calls = gCalls.Get();
  if (calls.icDevClassInVolHist == nullptr) return SS_ROAD_ABSENT;
  return calls.icDevClassInVolHist(transaction, className, named);
}

int SsRoadWriteLibs(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const SsRoadCalls calls = gCalls.Get();
  if (calls.MmsWriteLibs == nullptr) return SS_ROAD_ABSENT;
  return calls.MmsWriteLibs(transaction, file, byteCount);
}

int SsRoadWriteDrives(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const SsRoadCalls calls = gCalls.Get();
  if (calls.MmsWriteDrives == nullptr) return SS_ROAD_ABSENT;
  return calls.MmsWriteDrives(transaction, file, byteCount);
}

int SsRoadWriteLibInventory(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount) {
  const SsRoadCalls calls = gCalls.Get();
  if (calls.MmsWriteLibInventory == nullptr) return SS_ROAD_ABSENT;
  return calls.MmsWriteLibInventory(transaction, file, byteCount);
}
