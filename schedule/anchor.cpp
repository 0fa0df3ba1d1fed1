// The scheduler anchor (csVars, anchor slot 17): made and published by the
// scheduler's start-up in the server role; never made in the storage agent.
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "schedule/cs_int.h"

namespace cs {

// Builds, finds and tears down the scheduler's shared record. NewAnchor returns the record without
// publishing it; its caller has to put it in the slot before Anchor can find it.
csVars* Anchor() { return static_cast<csVars*>(pkGetAnchor(ANCHOR_SCHEDULER)); }

csVars* NewAnchor(int startThreads) {
  auto* anchor = static_cast<csVars*>(PK_ALLOC(sizeof(csVars)));
  if (anchor == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "csVars", static_cast<int>(sizeof(csVars)));
    return nullptr;
  }
  // Must come before the mutex, conditions and latch are created, since it would wipe them.
  std::memset(static_cast<void*>(anchor), 0, sizeof(csVars));
  pkCreateMutex(&anchor->mutex);
  pkCreateCondition(&anchor->prompterCondition);
  pkCreateCondition(&anchor->managerCondition);
  pkCreateCondition(&anchor->clientActionCondition);
  CreateXLatch(&anchor->nameLatch);
  anchor->eventsDeletedThrough = DATE_NONE;
  anchor->nextPromptTime = DATE_NONE;
  anchor->nextDeadline = DATE_NONE;
  anchor->randomState = static_cast<int32_t>(pkNow());
  anchor->startThreads = startThreads;
  return anchor;
}

void FreeAnchor(csVars* anchor) {
  if (anchor == nullptr) return;
  // Undoes NewAnchor in reverse order; the memory goes last because the latch, conditions and
  // mutex lie inside it.
  DestroyXLatch(&anchor->nameLatch);
  pkDestroyCondition(&anchor->clientActionCondition);
  pkDestroyCondition(&anchor->managerCondition);
  pkDestroyCondition(&anchor->prompterCondition);
  pkDestroyMutex(&anchor->mutex);
  PK_FREE(anchor);
}

}  // namespace cs

namespace cs {

void DropAnchorForTest() {
  csVars* anchor = Anchor();
  // The slot is cleared before the record is freed, so Anchor cannot hand out freed memory.
  pkSetAnchor(ANCHOR_SCHEDULER, nullptr);
  FreeAnchor(anchor);
}

}  // namespace cs
