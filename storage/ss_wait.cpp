// Wait events of a storage-service session for the event function its owner
// registered: mount-point waits, volume mount and access waits (each kept
// in its slot from its beginning to its end) and volumes taken into and out
// of use. See storage/README.md ("Wait events").
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

// The destination's pool id and name (index 0: destination 0 of a
// simultaneous-write session, else none), looked up without the session
// mutex.
void DestinationPool(ssSession* s, int destination, int32_t* poolId, char* name) {
  *poolId = 0;
  name[0] = '\0';
  pkAcquireMutex(&s->mutex);
  ssTxnDesc* d = SsCurTxn(s);
  int32_t id = 0;
  if (d != nullptr && d->numSinkAttrs > destination && destination < SS_MAX_SINKS &&
      (destination > 0 || (s->swEnabled != 0 && s->numSinkDescs > 0)))
    id = d->sinkAttrPoolIds[destination];
  pkReleaseMutex(&s->mutex);
  if (id == 0) return;
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  for (ssPoolDesc* p : v->pools)
    if (p != nullptr && p->poolId == id) {
      *poolId = id;
      std::memcpy(name, p->name, SS_EVENT_POOL_NAME - 1);
      name[SS_EVENT_POOL_NAME - 1] = '\0';
      break;
    }
  pkReleaseMutex(&v->mutex);
}

// The slot of a wait: the session's, or the destination's for the waits a
// destination has (mount point, output mount, output access). Null for an
// index that names no destination (traced). The mutex is held.
void** Slot(ssSession* s, int slot, int destination) {
  if (destination == 0) return &s->waitEvents[slot];
  if (destination < 0 || destination >= s->numSinkDescs || destination >= SS_MAX_SINKS ||
      s->sinkDescs[destination] == nullptr) {
    TRACE(TR_SSSESS, "Unexpected error; invalid index %d.~", destination);
    TRACE(TR_SSSWTHR, "Unexpected error; invalid index %d.~", destination);
    return nullptr;
  }
  switch (slot) {
    case SS_SLOT_MP: return &s->sinkWaitEvents[destination][0];
    case SS_SLOT_OUT_MOUNT: return &s->sinkWaitEvents[destination][1];
    case SS_SLOT_OUT_VOL: return &s->sinkWaitEvents[destination][2];
    default: return &s->waitEvents[slot];  // input waits are the session's
  }
}

bool ValidIndex(ssSession* s, int destination) {
  if (destination == 0) return true;
  if (destination < 0 || destination >= s->numSinkDescs || destination >= SS_MAX_SINKS ||
      s->sinkDescs[destination] == nullptr) {
    TRACE(TR_SSSESS, "Unexpected error; invalid index %d.~", destination);
    TRACE(TR_SSSWTHR, "Unexpected error; invalid index %d.~", destination);
    return false;
  }
  return true;
}

// Before an event to the destination's sink: its pool, then the session
// mutex; true with the mutex held when the session takes events and the
// destination is one of its sinks, else false with nothing held.
bool LockForEvent(ssSession* s, int destination, int32_t* poolId, char* poolName) {
  if (s == nullptr) return false;
  DestinationPool(s, destination, poolId, poolName);
  pkAcquireMutex(&s->mutex);
  if (s->eventsRegistered == 0 || s->eventFunc == nullptr || !ValidIndex(s, destination)) {
    pkReleaseMutex(&s->mutex);
    return false;
  }
  return true;
}

void* Allocate(size_t size, const char* tag) {
  void* record = PK_ALLOC(size);
  if (record == nullptr) {
    outMsgf(132, __FILE__, __LINE__, tag, static_cast<int>(size));
    return nullptr;
  }
  std::memset(record, 0, size);
  return record;
}

// A volume event (codes 3 to 10, 20 to 23) of `tag`.
void VolEvent(ssSession* s, int code, const char* volName, int destination, const char* tag) {
  int32_t poolId = 0;
  char poolName[SS_EVENT_POOL_NAME];
  if (!LockForEvent(s, destination, &poolId, poolName)) return;
  int slot = -1;
  bool begins = false;
  const char* already = nullptr;
  switch (code) {
    case 3: slot = SS_SLOT_IN_MOUNT; begins = true; already = "Input volume mount wait event already sent.~"; break;
    case 4: slot = SS_SLOT_IN_MOUNT; break;
    case 5: slot = SS_SLOT_OUT_MOUNT; begins = true; already = "Output volume mount wait event already sent.~"; break;
    case 6: slot = SS_SLOT_OUT_MOUNT; break;
    case 7: slot = SS_SLOT_IN_VOL; begins = true; already = "Input vol access wait event already sent.~"; break;
    case 8: slot = SS_SLOT_IN_VOL; break;
    case 9: slot = SS_SLOT_OUT_VOL; begins = true; already = "Output vol access wait event already sent.~"; break;
    case 10: slot = SS_SLOT_OUT_VOL; break;
    case 20:
    case 21:
    case 22:
    case 23: {
      auto* r = static_cast<ssVolEventRecord*>(Allocate(sizeof(ssVolEventRecord), "ssSetVolEvent"));
      if (r != nullptr) {
        r->poolId = poolId;
        StrCopyCut(r->poolName, sizeof r->poolName, poolName);
        StrCopyCut(r->volName, sizeof r->volName, code == 20 || code == 22 ? volName : "");
        s->eventFunc(s->eventUserData, code, r);
        PK_FREE(r);
      }
      pkReleaseMutex(&s->mutex);
      return;
    }
    default:
      OUT_DIAG("Unknown event type - %d.~", code);
      pkReleaseMutex(&s->mutex);
      return;
  }
  void** kept = Slot(s, slot, destination);
  if (begins) {
    if (*kept != nullptr) {
      OUT_DIAG("%s", already);
    } else if (auto* r = static_cast<ssVolEventRecord*>(Allocate(sizeof(ssVolEventRecord), tag))) {
      r->poolId = poolId;
      StrCopyCut(r->poolName, sizeof r->poolName, poolName);
      StrCopyCut(r->volName, sizeof r->volName, volName);
      s->eventFunc(s->eventUserData, code, r);
      *kept = r;
    }
  } else if (*kept != nullptr) {
    auto* r = static_cast<ssVolEventRecord*>(*kept);
    r->poolId = poolId;
    StrCopyCut(r->poolName, sizeof r->poolName, poolName);
    r->volName[0] = '\0';
    s->eventFunc(s->eventUserData, code, r);
    PK_FREE(r);
    *kept = nullptr;
  }
  pkReleaseMutex(&s->mutex);
}

}  // namespace

void SsSendMpEvent(ssSession* s, int code, int32_t waitKind, const char* inputName, const char* outputName,
                   int destination) {
  int32_t poolId = 0;
  char poolName[SS_EVENT_POOL_NAME];
  if (!LockForEvent(s, destination, &poolId, poolName)) return;
  void** kept = Slot(s, SS_SLOT_MP, destination);
  if (code == 1) {
    if (*kept != nullptr) {
      OUT_DIAG("Mount point wait event already sent.~");
    } else if (auto* r = static_cast<ssMpWaitEvent*>(Allocate(sizeof(ssMpWaitEvent), "ssMpWaitEvent"))) {
      r->waitKind = waitKind;
      r->poolId = poolId;
      StrCopyCut(r->poolName, sizeof r->poolName, poolName);
      StrCopyCut(r->inputName, sizeof r->inputName, inputName);
      StrCopyCut(r->outputName, sizeof r->outputName, outputName);
      s->eventFunc(s->eventUserData, code, r);
      *kept = r;
    }
  } else if (code == 2) {
    if (*kept != nullptr) {
      auto* r = static_cast<ssMpWaitEvent*>(*kept);
      r->poolId = poolId;
      r->waitKind = waitKind;
      r->poolName[0] = r->inputName[0] = r->outputName[0] = '\0';
      s->eventFunc(s->eventUserData, code, r);
      PK_FREE(r);
      *kept = nullptr;
    }
  } else {
    OUT_DIAG("Unknown event type - %d.~", code);
  }
  pkReleaseMutex(&s->mutex);
}

void SsSendMountEvent(ssSession* s, int code, const char* volName, int destination) {
  if (code < 3 || code > 6) {
    OUT_DIAG("Unknown event type - %d.~", code);
    return;
  }
  VolEvent(s, code, volName, destination, "ssMountWaitEvent");
}

void SsSendVolEvent(ssSession* s, int code, const char* volName, int destination) {
  if (!((code >= 7 && code <= 10) || (code >= 20 && code <= 23))) {
    OUT_DIAG("Unknown event type - %d.~", code);
    return;
  }
  VolEvent(s, code, volName, destination, code <= 10 ? "ssVolWaitEvent" : "ssSetVolEvent");
}
