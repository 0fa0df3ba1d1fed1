// The I/O agent of a mount point: one thread per open or idle volume that
// runs every volume operation of that mount point through the device type's
// row of PvrCallVectorIO, and the hand-over of a request from the caller's
// thread. The rows are filled by the device-type modules.
// See device/README.md ("I/O agents").
#include <cstring>

#include "device/pvr_cart.h"
#include "device/nas.h"
#include "device/odsk.h"
#include "device/pvr_int.h"
#include "device/pvr_kltape.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Rows by device type; a row is null while its type is not in this build.
const PvrCallVectorIO* gIORows[PVR_DEVTYPE_ROWS] = {
    &EmmVectorIO, nullptr, &FileVectorIO, &CartVectorIO, &ODskVectorIO, nullptr, &FmmVectorIO, nullptr,
    &NtpVectorIO, &DltVectorIO, &ODskVectorIO, &ODskVectorIO, &RfileVectorIO, nullptr, nullptr, &ODskVectorIO,
    &NtpVectorIO, &ServVectorIO, nullptr, &ECartVectorIO, &NtpVectorIO, &LtoVectorIO, &OLtoVectorIO, &NasVectorIO,
    nullptr, &NtpVectorIO};

const char* const kOpNames[] = {"OPEN",          "REOPEN",     "GETHOMEPOS", "GETPOS",      "POS",
                                "READ",          "WRITE",      "FLUSH",      "DISMOUNT",    "SEEKAPPENDPOS",
                                "QUERYWASTE",    "ACCESSSIDE", "SKIPFORWARD", "PREPARECLOSE", "FORCEEOD"};

// Calls the row's slot for the agent's request: the slot's code, or -1 when
// the slot is empty.
int CallSlot(const PvrCallVectorIO* row, PvrAgent* a) {
  PvrAgentRequest& r = a->req;
  pvrMountDesc* mp = a->mp;
  const char* name = AgentOpString(a->op);
  if (row == nullptr) return -1;
  switch (a->op) {
    case AGENT_OPEN:
      if (row->Open == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), volName(%s), whichSide(%d), mountMode(%d), usageFlag(%d)\n", name,
            a->devType, r.volName, r.whichSide, r.mountMode, r.usageFlag);
      return row->Open(mp, r.volName, r.volNameLen, r.whichSide, r.mountMode, r.usageFlag, r.emptyFlag, r.firstUse,
                       &r.twoSided, &r.estCapacity, r.volAttr, &r.volAttrLen, r.poolName, r.volId, r.serverId);
    case AGENT_REOPEN:
      if (row->Reopen == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), mountMode(%d), usageFlag(%d)\n", name, a->devType, r.mountMode,
            r.usageFlag);
      return row->Reopen(mp, r.mountMode, r.usageFlag, r.emptyFlag, r.firstUse, &r.twoSided, &r.estCapacity,
                         r.volAttr, &r.volAttrLen);
    case AGENT_GETHOMEPOS:
      if (row->GetHomePos == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d)\n", name, a->devType);
      return row->GetHomePos(mp, r.position, &r.positionLen);
    case AGENT_GETPOS:
      if (row->GetPos == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d)\n", name, a->devType);
      return row->GetPos(mp, r.position, &r.positionLen);
    case AGENT_POS:
      if (row->Pos == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), positionLen(%d)\n", name, a->devType, r.positionLen);
      return row->Pos(mp, r.position, r.positionLen, &r.bytesToSkip);
    case AGENT_READ:
      if (row->Read == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), numBytes(%d)\n", name, a->devType, r.numBytes);
      return row->Read(mp, r.buffer, r.numBytes, &r.bytesMoved);
    case AGENT_WRITE:
      if (row->Write == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), numBytes(%d)\n", name, a->devType, r.numBytes);
      return row->Write(mp, r.buffer, r.numBytes, &r.bytesMoved);
    case AGENT_FLUSH:
      if (row->Flush == nullptr) return -1;
      return row->Flush(mp);
    case AGENT_DISMOUNT:
      if (row->Dismount == nullptr) return -1;
      return row->Dismount(mp);
    case AGENT_SEEKAPPENDPOS:
      if (row->SeekAppendPos == nullptr) return -1;
      return row->SeekAppendPos(mp, r.position, &r.positionLen, &r.amtWasted);
    case AGENT_QUERYWASTE:
      if (row->QueryWaste == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), positionLen(%d)\n", name, a->devType, r.positionLen);
      return row->QueryWaste(mp, r.position, r.positionLen, &r.amtWasted);
    case AGENT_ACCESSSIDE:
      if (row->AccessSide == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), whichSide(%d)\n", name, a->devType, r.whichSide);
      return row->AccessSide(mp, r.whichSide);
    case AGENT_SKIPFORWARD:
      if (row->SkipForward == nullptr) return -1;
      return row->SkipForward(mp, r.bytesToSkip.lo, r.bytesToSkip.hi);
    case AGENT_PREPARECLOSE:
      if (row->PrepareClose == nullptr) return -1;
      return row->PrepareClose(mp);
    case AGENT_FORCEEOD:
      if (row->ForceEOD == nullptr) return -1;
      return row->ForceEOD(mp);
    case AGENT_SETPOS:
      if (row->SetPos == nullptr) return -1;
      TRACE(TR_EXTERNAL, "%s: devType(%d), action(%d)\n", name, a->devType, r.action);
      return row->SetPos(mp, r.action, r.blocksWritten.lo, r.blocksWritten.hi);
    default:
      return -1;
  }
}

int Dispatch(PvrAgent* a, int row) {
  const char* name = AgentOpString(a->op);
  if (row >= PVR_DEVTYPE_ROWS || row < 0) {
    TRACE(TR_PVRMP, "PVR I/O agent (%d) could not start %s request; invalid devtype - actual %d; max %d.\n",
          a->threadId, name, row, PVR_DEVTYPE_ROWS);
    return 21;
  }
  TRACE(TR_PVRMP, "PVR I/O agent (%d) processing %s request.\n", a->threadId, name);
  if (a->op < 0 || a->op > AGENT_SETPOS) return 21;
  int rc = CallSlot(gIORows[row], a);
  if (rc == -1) {
    if (a->op == AGENT_PREPARECLOSE || a->op == AGENT_FORCEEOD) {
      TRACE(TR_EXTERNAL, "%s: Not called for this device type...returning (%d)\n", name, 0);
      return 0;
    }
    OUT_DIAG("%s operation not supported by device type %s.", name, PvrDevTypeString(a->devType));
    return 21;
  }
  TRACE(TR_EXTERNAL, "%s: Return(%d)\n", name, rc);
  if ((a->op == AGENT_OPEN || a->op == AGENT_REOPEN) && rc == 173) rc = 4;
  return rc;
}

// A transfer's requests come one after the other, each over one buffer: the
// caller takes the results of one, readies the next buffer and posts again
// within microseconds, and a FILE volume's write or read of a buffer takes
// a few hundred. A sleep and wake-up on either side would put a wait for a
// processor (tens of microseconds on a loaded machine) between every two
// requests, so both sides look before they sleep: the agent for the next
// request for up to kNextRequestLookUs, the caller for its request's end
// for up to kDoneLookUs (only while the requests end within it: a mount or
// a slow disk is waited for asleep).
constexpr int64_t kNextRequestLookUs = 100;
constexpr int64_t kDoneLookUs = 250;

bool Flag(const int32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }

}  // namespace

const PvrCallVectorIO* PvrIORow(int row) { return row >= 0 && row < PVR_DEVTYPE_ROWS ? gIORows[row] : nullptr; }

const PvrCallVectorIO* PvrSetIORowForTest(int row, const PvrCallVectorIO* vector) {
  if (row < 0 || row >= PVR_DEVTYPE_ROWS) return nullptr;
  const PvrCallVectorIO* before = gIORows[row];
  gIORows[row] = vector;
  return before;
}

const char* AgentOpString(int op) { return op >= 0 && op <= AGENT_FORCEEOD ? kOpNames[op] : "UNKNOWN"; }

void WaitAgentReady(PvrAgent* a) {
  while (a->ready == 0) pkWaitCondition(&a->readyCond, &a->mutex);
  a->ready = 0;
}

void InvokeAgent(PvrAgent* a) {
  __atomic_store_n(&a->done, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&a->posted, 1, __ATOMIC_RELEASE);
  pkSignalCondition(&a->requestCond);
  if (a->terminate != 0) {
    while (!Flag(&a->done)) pkWaitCondition(&a->doneCond, &a->mutex);
    return;
  }
  // Another caller may take the mutex while this one looks: it waits for
  // `ready`, which only this caller gives back.
  const PkLook look = pkLookBeforeWait(&a->done, kDoneLookUs, a->quick != 0, &a->mutex);
  while (!Flag(&a->done)) pkWaitCondition(&a->doneCond, &a->mutex);
  a->quick = pkLookedQuickly(look, kDoneLookUs) ? 1 : 0;
}

void SignalAgentReady(PvrAgent* a) {
  a->ready = 1;
  pkSignalCondition(&a->readyCond);
}

int AgentThread(void* argument) {
  auto* a = static_cast<PvrAgent*>(argument);
  pkAcquireMutex(&a->mutex);
  const int row = PvrConvertIfOpenFormat(a->devType);
  for (;;) {
    TRACE(TR_PVRMP, "PVR I/O agent (%d) waiting for next request.\n", a->threadId);
    while (!Flag(&a->posted)) pkWaitCondition(&a->requestCond, &a->mutex);
    __atomic_store_n(&a->posted, 0, __ATOMIC_RELAXED);
    bool stop = false;
    if (a->terminate != 0) {
      TRACE(TR_PVRMP, "PVR I/O agent (%d) terminating.\n", a->threadId);
      stop = true;
      a->rc = 0;
    } else {
      a->rc = Dispatch(a, row);
      TRACE(TR_PVRMP, "PVR I/O agent (%d) finished %s request; rc=%d.\n", a->threadId, AgentOpString(a->op), a->rc);
    }
    __atomic_store_n(&a->done, 1, __ATOMIC_RELEASE);
    if (stop) {
      // The record may go as soon as the caller sees the request done: the
      // signal is given while it still waits for the mutex.
      pkSignalCondition(&a->doneCond);
      TRACE(TR_PVRMP, "PVR I/O agent (%d) is exiting.\n", a->threadId);
      pkReleaseMutex(&a->mutex);
      return 0;
    }
    // The caller is woken once the mutex is free: woken under it, it would
    // run only to wait for the mutex, and again when this thread waits for
    // the next request. The record stays while this thread runs (only a
    // terminating request, above, ends it).
    pkReleaseMutex(&a->mutex);
    pkSignalCondition(&a->doneCond);
    pkLookFor(&a->posted, kNextRequestLookUs);
    pkAcquireMutex(&a->mutex);
  }
}

int PvrCreateAgent(int devType, PvrAgent** out) {
  if (out == nullptr) return 21;
  *out = nullptr;
  auto* a = static_cast<PvrAgent*>(pkAllocTracked("pvr", __LINE__, sizeof(PvrAgent)));
  if (a == nullptr) return 20;
  std::memset(a, 0, sizeof *a);
  a->devType = devType;
  pkCreateMutex(&a->mutex);
  pkCreateCondition(&a->readyCond);
  pkCreateCondition(&a->requestCond);
  pkCreateCondition(&a->doneCond);
  int thread = 0;
  if (pkBeginNamedThread(AgentThread, a, nullptr, &thread, "AgentThread") != 0) {
    pkDestroyCondition(&a->doneCond);
    pkDestroyCondition(&a->requestCond);
    pkDestroyCondition(&a->readyCond);
    pkDestroyMutex(&a->mutex);
    pkFreeTracked("pvr", __LINE__, a);
    return 21;
  }
  pkAcquireMutex(&a->mutex);
  a->threadId = thread;
  TRACE(TR_PVRMP, "PVR I/O agent (%d) started.\n", thread);
  pkDetachThread(thread);
  SignalAgentReady(a);
  pkReleaseMutex(&a->mutex);
  *out = a;
  return 0;
}

void PvrDestroyAgent(PvrAgent* a) {
  if (a == nullptr) {
    OUT_DIAG("Someone is attempting to destory the agent that is already destroyed.");
    return;
  }
  pkAcquireMutex(&a->mutex);
  WaitAgentReady(a);
  a->terminate = 1;
  InvokeAgent(a);
  pkReleaseMutex(&a->mutex);
  pkDestroyCondition(&a->doneCond);
  pkDestroyCondition(&a->requestCond);
  pkDestroyCondition(&a->readyCond);
  pkDestroyMutex(&a->mutex);
  pkFreeTracked("pvr", __LINE__, a);
}

int PvrRunAgentRequest(PvrAgent* a, int op, pvrMountDesc* mp, void (*fill)(PvrAgentRequest*, void*),
                       void (*take)(const PvrAgentRequest*, void*), void* context) {
  if (a == nullptr) return 21;
  pkAcquireMutex(&a->mutex);
  WaitAgentReady(a);
  a->op = op;
  a->mp = mp;
  if (fill != nullptr) fill(&a->req, context);
  InvokeAgent(a);
  int rc = a->rc;
  if (take != nullptr) take(&a->req, context);
  SignalAgentReady(a);
  pkReleaseMutex(&a->mutex);
  return rc;
}
