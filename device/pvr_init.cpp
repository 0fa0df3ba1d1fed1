// The device layer's global block (anchor slot 122): the two start-up
// phases, the install hooks, the halt and the write-error volume list.
// See device/README.md ("Start and halt").
#include <cstring>

#include "device/pvr_int.h"
#include "kernel/out.h"
#include "kernel/tr.h"

PVRV* pvrVars() { return static_cast<PVRV*>(pkGetAnchor(ANCHOR_DEVICE)); }

namespace pvr {

VarsLock::VarsLock() { pkAcquireMutex(&pvrVars()->mutex); }
VarsLock::~VarsLock() { pkReleaseMutex(&pvrVars()->mutex); }

}  // namespace pvr

int pvrInitPart1(int startType) {
  if (pvrVars() == nullptr) {
    auto* v = static_cast<PVRV*>(pkAllocTracked("pvrinit", __LINE__, sizeof(PVRV)));
    if (v == nullptr) {
      OUT_DIAG("Insufficient memory to initialize PVR.");
      return 1;
    }
    std::memset(v, 0, sizeof *v);
    pkCreateMutex(&v->mutex);
    pkCreateCondition(&v->idleCond);
    pkSetAnchor(ANCHOR_DEVICE, v);
  }
  return pvrlib::MmsInitPart1(startType);
}

// `withoutCatalogue` 1 for the storage agent and the stand-alone modes that
// read no media-management table, 0 where they are read.
int pvrInitPart2(int withoutCatalogue) {
  int rc = pvrlib::MmsInitPart2(withoutCatalogue);
  if (rc != 0) return rc;
  if (pvr::StartIdleThread() != 0) {
    OUT_DIAG("Unable to start Idle Mount Thread.");
    return 1;
  }
  return 0;
}

int pvrInit(int startType) {
  int rc = pvrInitPart1(startType);
  if (rc != 0) return rc;
  return pvrInitPart2(startType);
}

int pvrInstall(tmTxnDesc* transaction, PackedDate /*installDate*/) {
  return pvrlib::MmsInstall(transaction) != 0 ? -1 : 0;
}

int pvrInstallDevClass(int first, int32_t* out, char*, DevClassAttrib*, int*) {
  if (first != 0 && out != nullptr) *out = 1;
  return 11;
}

void pvrHalt() {
  PVRV* v = pvrVars();
  if (v == nullptr) return;
  {
    pvr::VarsLock lock;
    v->halting = 1;
  }
  pvr::StopIdleThread();
}

int PvrHalting() {
  PVRV* v = pvrVars();
  return v != nullptr && __atomic_load_n(&v->halting, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

void TestServerHalting() {
  PVRV* v = pvrVars();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  if (v->halting == 0) {
    pkReleaseMutex(&v->mutex);
    return;
  }
  // No device work starts once the layer halts: this thread waits until the
  // process ends. Nothing signals the condition.
  ConditionHandle never = nullptr;
  pkCreateCondition(&never);
  for (;;) pkWaitCondition(&never, &v->mutex);
}

void pvrStandaloneHalt() {
  TRACE(TR_PVRVOL, "Stand Alone Halt.\n");
  PVRV* v = pvrVars();
  if (v == nullptr) return;
  pvr::VarsLock lock;
  for (pvrClassDesc* c = v->classList; c != nullptr; c = c->next) {
    pvr::LatchExclusive(c);
    c->mountRetention = 0;
    TRACE(TR_PVRVOL, "There are %d mount points allocated in device class %d.\n", c->mpCount, c->classId);
    pvr::DrainClass(c);
    pvr::Unlatch(c);
  }
}

int PvrCheckWriteErrVol(const char* volumeName) {
  PVRV* v = pvrVars();
  if (v == nullptr || volumeName == nullptr) return 0;
  TRACE(TR_PVRVOL, "Checking for volume %s in Write Error List.\n", volumeName);
  pvr::VarsLock lock;
  for (PvrWriteErrEntry* e = v->writeErrHead; e != nullptr; e = e->next)
    if (std::strcmp(e->volName, volumeName) == 0) return 1;
  return 0;
}

void PvrAddWriteErrVol(const char* volumeName) {
  PVRV* v = pvrVars();
  if (v == nullptr || volumeName == nullptr) return;
  TRACE(TR_PVRVOL, "Adding volume %s to Write Error List.\n", volumeName);
  pvr::VarsLock lock;
  for (PvrWriteErrEntry* e = v->writeErrHead; e != nullptr; e = e->next)
    if (std::strcmp(e->volName, volumeName) == 0) return;
  auto* e = static_cast<PvrWriteErrEntry*>(pkAllocTracked("pvr", __LINE__, sizeof(PvrWriteErrEntry)));
  if (e == nullptr) {
    OUT_DIAG("Insufficient memory to add volume to WriteErrList.");
    return;
  }
  std::memset(e, 0, sizeof *e);
  std::strncpy(e->volName, volumeName, sizeof e->volName - 1);
  e->prev = v->writeErrTail;
  if (v->writeErrTail != nullptr) v->writeErrTail->next = e;
  v->writeErrTail = e;
  if (v->writeErrHead == nullptr) v->writeErrHead = e;
}

void PvrDelWriteErrVol(const char* volumeName) {
  PVRV* v = pvrVars();
  if (v == nullptr || volumeName == nullptr) return;
  TRACE(TR_PVRVOL, "Deleting volume %s from Write Error List.\n", volumeName);
  pvr::VarsLock lock;
  for (PvrWriteErrEntry* e = v->writeErrHead; e != nullptr; e = e->next) {
    if (std::strcmp(e->volName, volumeName) != 0) continue;
    if (e->prev != nullptr) e->prev->next = e->next; else v->writeErrHead = e->next;
    if (e->next != nullptr) e->next->prev = e->prev; else v->writeErrTail = e->prev;
    pkFreeTracked("pvr", __LINE__, e);
    return;
  }
}
