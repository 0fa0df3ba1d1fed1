// Stand-ins for the calls of volume acquisition that segments use, until
// acquisition is in this build: a unit test's double when one is installed;
// else the extensions are allocated as acquisition allocates them, nothing
// can be acquired or opened ("not available" with a diagnostic and 267),
// and a close or release gives up what the session holds.
#include <atomic>
#include <cstring>

#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "sequential/as_int.h"

namespace {

std::atomic<const AsAcquireCalls*> installed{nullptr};

int NotAvailable(const char* call) {
  OUT_DIAG("Sequential storage cannot serve %s in this build.~", call);
  return AS_INTERNAL;
}

}  // namespace

const AsAcquireCalls* asSetAcquireCallsForTest(const AsAcquireCalls* calls) { return installed.exchange(calls); }

ZOZ_NOT_BUILT asSession* AsAllocSession(ssSession* session) {
  auto* a = static_cast<asSession*>(PK_ALLOC(sizeof(asSession)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asSession", static_cast<int>(sizeof(asSession)));
    return nullptr;
  }
  std::memset(a, 0, sizeof *a);
  a->owner = session;
  a->inClassId = a->outClassId = a->streamClassId = -1;
  return a;
}

ZOZ_NOT_BUILT asTxnDesc* AsAllocTxnDesc() {
  auto* t = static_cast<asTxnDesc*>(PK_ALLOC(sizeof(asTxnDesc)));
  if (t == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asTxnDesc", static_cast<int>(sizeof(asTxnDesc)));
    return nullptr;
  }
  std::memset(t, 0, sizeof *t);
  return t;
}

ZOZ_NOT_BUILT void AsFreeTxnDesc(asTxnDesc* descriptor) {
  if (descriptor != nullptr) PK_FREE(descriptor);
}

ZOZ_NOT_BUILT int AsAcquireEmptyVol(ssSession* session, int32_t poolId, int destIndex, asVolDesc** vol) {
  if (const AsAcquireCalls* c = installed.load()) return c->acquireEmpty(session, poolId, destIndex, vol);
  return NotAvailable("AsAcquireEmptyVol");
}

ZOZ_NOT_BUILT int AsAcquireEmptiestVol(ssSession* session, int32_t poolId, int destIndex, asVolDesc** vol) {
  if (const AsAcquireCalls* c = installed.load()) return c->acquireEmptiest(session, poolId, destIndex, vol);
  return NotAvailable("AsAcquireEmptiestVol");
}

ZOZ_NOT_BUILT int AsAcquireAnyWritableVol(ssSession* session, int32_t poolId, int priority, int destIndex,
                                          asVolDesc** vol) {
  if (const AsAcquireCalls* c = installed.load())
    return c->acquireAnyWritable(session, poolId, priority, destIndex, vol);
  return NotAvailable("AsAcquireAnyWritableVol");
}

ZOZ_NOT_BUILT int AsAcquireOutputVol(ssSession* session, int32_t volId, int priority, int destIndex,
                                     asVolDesc** vol) {
  if (const AsAcquireCalls* c = installed.load()) return c->acquireOutput(session, volId, priority, destIndex, vol);
  return NotAvailable("AsAcquireOutputVol");
}

ZOZ_NOT_BUILT int AsAcquireInputVol(ssSession* session, int32_t volId, int32_t seqKey, int priority,
                                    asVolDesc** vol) {
  if (const AsAcquireCalls* c = installed.load()) return c->acquireInput(session, volId, seqKey, priority, vol);
  return NotAvailable("AsAcquireInputVol");
}

ZOZ_NOT_BUILT int AsOpenVol(asVolDesc* volume, pvrMountDesc* mp, int side, int destIndex) {
  if (const AsAcquireCalls* c = installed.load()) return c->openVol(volume, mp, side, destIndex);
  return NotAvailable("AsOpenVol");
}

ZOZ_NOT_BUILT void AsCloseVol(asVolDesc* volume) {
  if (const AsAcquireCalls* c = installed.load()) {
    c->closeVol(volume);
    return;
  }
  if (volume == nullptr || !volume->open) return;
  pvrClose(volume->classId, volume->mpHandle, volume->reuse);
  volume->open = 0;
  volume->mpHandle = nullptr;
}

// Nobody waits for an acquired volume in this build.
ZOZ_NOT_BUILT void AsCancelVolWrite(int32_t) {}
ZOZ_NOT_BUILT void AsCancelVolRead(int32_t, int32_t, int) {}

ZOZ_NOT_BUILT void AsForceRelease(ssSession* session, asSession* part, int index, int noEvents, int latchHeld) {
  if (part == nullptr) return;
  if (asVolDesc* in = part->inVol) {
    AsCloseVol(in);
    part->inVol = nullptr;
    if (!noEvents) SsSendVolEvent(session, 21, in->volName, index);
    AsReleaseVol(in, latchHeld);
  }
  AsReleaseInputMP(part);
  if (asVolDesc* out = part->outVol) {
    AsCloseVol(out);
    part->outVol = nullptr;
    if (!noEvents) SsSendVolEvent(session, 23, out->volName, index);
    AsReleaseVol(out, latchHeld);
  }
  AsReleaseOutputMP(part);
  part->forceRelease = 0;
}
