// The calls of sequential storage up the floors, to storage services,
// through the vector the start-up fills (sequential/README.md, "Calls up the
// floors").
#include "kernel/op_vector.h"
#include "sequential/as_calls.h"
#include "sequential/as_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<AsStorageCalls> gCalls;

}  // namespace

// Installs the vector that the functions below call through. Each of them takes a local copy,
// tests the one entry it needs and calls it, so the pointer tested is the pointer called even if
// the vector is set again in between. An entry left null yields a fallback value instead of a jump
// through null.
void asSetStorageCalls(const AsStorageCalls* calls) { gCalls.Set(calls); }

// A null result does not by itself tell an absent entry from a null handed back by the call.
ssPoolDesc* AsStoreFindPool(int32_t poolId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsFindPool != nullptr ? calls.SsFindPool(poolId) : nullptr;
}

// The descriptor is passed on without being examined, so its validity is a matter between the
// caller and the installed function.
ssPoolDesc* AsStoreFindPoolOfTxn(asXferDesc* descriptor, int32_t poolId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsFindPoolOfTxn != nullptr ? calls.SsFindPoolOfTxn(descriptor, poolId) : nullptr;
}

// The fallback here is AS_INTERNAL, unlike most status calls below, so a test for AS_ROAD_ABSENT
// does not catch an absent entry.
int AsStoreLoadPool(int32_t poolId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsLoadPool != nullptr ? calls.SsLoadPool(poolId) : AS_INTERNAL;
}

// Falls back to null, so the result must be tested before it is used as a pool.
ssPoolDesc* AsStoreSWGetAllocCpDesc(asXferDesc* descriptor, int32_t poolId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsSWGetAllocCpDesc != nullptr ? calls.SsSWGetAllocCpDesc(descriptor, poolId) : nullptr;
}

ssLeasedVol* AsStoreFindLeasedVol(int32_t volId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsFindLeasedVol != nullptr ? calls.SsFindLeasedVol(volId) : nullptr;
}

// Null when the entry is absent. Test it before handing it to calls such as AsStoreAddSegment,
// which forward the descriptor unchecked.
asXferDesc* AsStoreParticipateXfer(tmTxnDesc* transaction) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsParticipateXfer != nullptr ? calls.SsParticipateXfer(transaction) : nullptr;
}

// With AS_ROAD_ABSENT nothing is written to volId, poolId or strategy, so the caller must look at
// the return code before reading them. The same holds for the output parameters of the other
// status calls here.
int AsStoreTestVol(tmTxnDesc* transaction, const char* volName, int32_t* volId, int32_t* poolId, int32_t* strategy) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsTestVol != nullptr ? calls.SsTestVol(transaction, volName, volId, poolId, strategy) : AS_ROAD_ABSENT;
}

// AS_ROAD_ABSENT means that no lock was even requested, so the caller must not go on as if it held
// the name.
int AsStoreLockVolName(tmTxnDesc* transaction, const char* volName, int mode) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsLockVolName != nullptr ? calls.SsLockVolName(transaction, volName, mode) : AS_ROAD_ABSENT;
}

// No buffer length is passed, so the caller has to supply room for the longest class name the
// installed function can write.
int AsStoreGetClassName(tmTxnDesc* transaction, int32_t classId, char* name) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsGetClassName != nullptr ? calls.SsGetClassName(transaction, classId, name) : AS_ROAD_ABSENT;
}

// As with the class name, the buffer travels without its size and is left as it was when the entry
// is absent.
int AsStoreGetVolName(tmTxnDesc* transaction, int32_t volId, char* buffer) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssGetVolName != nullptr ? calls.ssGetVolName(transaction, volId, buffer) : AS_ROAD_ABSENT;
}

int AsStoreGetVolId(tmTxnDesc* transaction, const char* volName, int32_t* volId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssGetVolId != nullptr ? calls.ssGetVolId(transaction, volName, volId) : AS_ROAD_ABSENT;
}

// Takes no transaction, unlike the name and id lookups above, so the installed function gets none
// from here.
int AsStoreGetVolPoolId(int32_t volumeId, int32_t* poolId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssGetVolPoolId != nullptr ? calls.ssGetVolPoolId(volumeId, poolId) : AS_ROAD_ABSENT;
}

// The lockKind goes through unchanged. On the fallback path no lock has been asked for and classId
// keeps its old value.
int AsStoreGetClassId(tmTxnDesc* transaction, const char* deviceClass, int32_t* classId, int lockKind) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssGetClassId != nullptr ? calls.ssGetClassId(transaction, deviceClass, classId, lockKind)
                                       : AS_ROAD_ABSENT;
}

int AsStoreGetMountLimit(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssGetMountLimit != nullptr ? calls.ssGetMountLimit(classId, limit, remoteSource) : AS_ROAD_ABSENT;
}

// The list comes back through volNames, which stays untouched when the entry is absent. A caller
// whose cleanup runs on every path should set its pointer to null first.
int AsStoreGetVolListForDevClass(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssGetVolListForDevClass != nullptr
             ? calls.ssGetVolListForDevClass(transaction, classIds, count, volNames)
             : AS_ROAD_ABSENT;
}

// The id is unsigned here, while AsStoreInsertVolume and the other calls take it as int32_t, so
// the caller converts between the two.
int AsStoreAssignVolId(uint32_t* volumeId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsAssignVolId != nullptr ? calls.SsAssignVolId(volumeId) : AS_ROAD_ABSENT;
}

// The caller supplies the volId; this call passes it by value and cannot hand back another.
int AsStoreInsertVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId, int32_t strategy,
                        const char* administrator) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsInsertVolume != nullptr
             ? calls.SsInsertVolume(transaction, volName, volId, poolId, strategy, administrator)
             : AS_ROAD_ABSENT;
}

// Needs the name, id and pool together, whereas AsStoreDeleteVolume goes by name alone. The two
// use separate entries, so one can be present without the other.
int AsStoreRemoveVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsRemoveVolume != nullptr ? calls.SsRemoveVolume(transaction, volName, volId, poolId) : AS_ROAD_ABSENT;
}

int AsStoreDeleteVolume(tmTxnDesc* transaction, const char* volName) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssDeleteVolume != nullptr ? calls.ssDeleteVolume(transaction, volName) : AS_ROAD_ABSENT;
}

// Gives two answers: the return code tells whether the test ran, and found holds its outcome. Read
// found only after checking the code, since the fallback does not clear it.
int AsStoreTestPoolId(tmTxnDesc* transaction, const char* auditName, int32_t poolId, int* found, char* poolName,
                      int32_t* strategy, int32_t* classId) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssTestPoolId != nullptr
             ? calls.ssTestPoolId(transaction, auditName, poolId, found, poolName, strategy, classId)
             : AS_ROAD_ABSENT;
}

int AsStoreTestClassId(tmTxnDesc* transaction, const char* auditName, int32_t classId, int* found, int32_t* strategy) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsTestClassId != nullptr ? calls.SsTestClassId(transaction, auditName, classId, found, strategy)
                                        : AS_ROAD_ABSENT;
}

// Has its own entry apart from AsStoreInsertVolume and also carries an audit name and a date. The
// date is a bare byte pointer with no length, so both sides must agree on its layout.
int AsStoreReCreateVolume(tmTxnDesc* transaction, const char* auditName, const char* volName, int32_t volId,
                          int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsReCreateVolume != nullptr
             ? calls.SsReCreateVolume(transaction, auditName, volName, volId, poolId, strategy, date, administrator)
             : AS_ROAD_ABSENT;
}

// The size is passed by value as a HiLo64, while start and offset are plain 32-bit values.
int AsStoreAddSegment(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsAddSegment != nullptr ? calls.SsAddSegment(descriptor, volId, start, offset, size) : AS_ROAD_ABSENT;
}

// Differs from AsStoreAddSegment in the added destination, which is forwarded without a range
// check.
int AsStoreSWAddSegment(asXferDesc* descriptor, int destination, int32_t volId, int32_t start, int32_t offset,
                        HiLo64 size) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsSWAddSegment != nullptr ? calls.SsSWAddSegment(descriptor, destination, volId, start, offset, size)
                                         : AS_ROAD_ABSENT;
}

// The control block is untyped, so the compiler cannot check that the caller and the installed
// function mean the same structure.
int AsStoreDoRepairSegmentsThread(void* control) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsDoRepairSegmentsThread != nullptr ? calls.SsDoRepairSegmentsThread(control) : AS_ROAD_ABSENT;
}

// The fallback is 1 and not AS_ROAD_ABSENT, so a caller reading the result as yes or no takes an
// absent entry as yes.
int AsStoreSdStreamUsedVol(const asSdStream* stream, const char* volName) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.ssSdStreamUsedVol != nullptr ? calls.ssSdStreamUsedVol(stream, volName) : 1;
}

// The fallback is the literal 267, so a test for AS_ROAD_ABSENT does not match it. The reply is
// not written in that case.
int AsStoreSendMediaMount(ssSession* session, int32_t volId, int32_t request1, int32_t request2, int32_t* reply) {
  const AsStorageCalls calls = gCalls.Get();
  return calls.SsSendMediaMount != nullptr ? calls.SsSendMediaMount(session, volId, request1, request2, reply) : 267;
}

// Without an entry the event is dropped and, as nothing is returned, the caller cannot tell. The
// same goes for the mount and volume events below.
void AsStoreSendMpEvent(ssSession* session, int code, int32_t waitKind, const char* inputName, const char* outputName,
                        int destination) {
  const AsStorageCalls calls = gCalls.Get();
  if (calls.SsSendMpEvent != nullptr) calls.SsSendMpEvent(session, code, waitKind, inputName, outputName, destination);
}

void AsStoreSendMountEvent(ssSession* session, int code, const char* volName, int destination) {
  const AsStorageCalls calls = gCalls.Get();
  if (calls.SsSendMountEvent != nullptr) calls.SsSendMountEvent(session, code, volName, destination);
}

void AsStoreSendVolEvent(ssSession* session, int code, const char* volName, int destination) {
  const AsStorageCalls calls = gCalls.Get();
  if (calls.SsSendVolEvent != nullptr) calls.SsSendVolEvent(session, code, volName, destination);
}

// Does nothing when the entry is absent, so the session's state is then left as it was.
void AsStoreSWCleanupEnv(ssSession* session) {
  const AsStorageCalls calls = gCalls.Get();
  if (calls.SsSWCleanupEnv != nullptr) calls.SsSWCleanupEnv(session);
}
