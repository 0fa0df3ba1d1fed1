// The buffer queue of a simultaneous-write store: a ring of slots in the
// storage-service session. The source deposits each filled buffer in the
// slot at the rear, every sink fetches the slots in order, and a slot is
// free again when the last sink has taken it. See storage/README.md
// ("Simultaneous write").
#include <cstring>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"

namespace {

ssBuffDesc* AllocSlotDesc(int32_t slotId) {
  auto* b = static_cast<ssBuffDesc*>(PK_ALLOC(sizeof(ssBuffDesc)));
  if (b == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssBuffDesc", 20);
    return nullptr;
  }
  std::memset(b, 0, sizeof *b);
  b->slotId = slotId;
  return b;
}

// The buffer place array of the session (SS_MAX_SINKS entries, at least as
// many as the slots): true when present.
bool EnsureSlotArray(ssSession* s) {
  if (s->bufQSlots != nullptr) return true;
  size_t bytes = sizeof(unsigned char*) * SS_MAX_SINKS;
  s->bufQSlots = static_cast<unsigned char**>(PK_ALLOC(bytes));
  if (s->bufQSlots == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssBuffDesc", static_cast<int>(bytes));
    return false;
  }
  std::memset(s->bufQSlots, 0, bytes);
  return true;
}

// Renumbers the slots 1, 2, ... in list order, clears their counts and
// puts their buffers back in bufQSlots in the same order; the count.
int Renumber(ssSession* s) {
  int n = 0;
  for (ssBuffDesc* b = s->bufQList; b != nullptr; b = b->next) {
    b->slotId = ++n;
    b->readers = 0;
    b->dataLen = 0;
  }
  if (s->bufQSlots != nullptr) {
    int i = 0;
    for (ssBuffDesc* b = s->bufQList; b != nullptr && i < SS_MAX_SINKS; b = b->next) s->bufQSlots[i++] = b->buffer;
    for (; i < SS_MAX_SINKS; ++i) s->bufQSlots[i] = nullptr;
  }
  return n;
}

// Frees the first n slot records (with their buffers when buffers are
// attached); the next becomes the head. 267 when the list is shorter.
int FreeNBufQSlots(ssSession* s, int n) {
  for (int i = 0; i < n; ++i) {
    ssBuffDesc* b = s->bufQList;
    if (b == nullptr) {
      OUT_DIAG("Unexpected error - pointer to slot descriptor is NULL.~");
      return SS_INTERNAL;
    }
    s->bufQList = b->next;
    if (b->buffer != nullptr) {
      // The buffer is the first of bufQSlots (the list and the array run in
      // the same order): freed by the buffer configuration's own routine.
      SsSWFreeNBuffs(s, 1);
      for (int k = 0; k + 1 < SS_MAX_SINKS; ++k) s->bufQSlots[k] = s->bufQSlots[k + 1];
      s->bufQSlots[SS_MAX_SINKS - 1] = nullptr;
    }
    PK_FREE(b);
  }
  return 0;
}

}  // namespace

int SsCreateBufferQueue(ssSession* s, int wanted) {
  if (s == nullptr) return SS_INTERNAL;
  int n = wanted < 2 ? 2 : wanted;
  if (n > SS_MAX_SINKS) n = SS_MAX_SINKS;
  if (!EnsureSlotArray(s)) return SS_MEMORY;
  s->bufQNumSlots = 0;
  s->BufQFront = s->BufQRear = 1;
  s->BufQNumUsedSlots = 0;
  s->SourceBufCounter = 0;
  s->bufQEodSignalled = 0;
  ssBuffDesc** tail = &s->bufQList;
  for (int id = 1; id <= n; ++id) {
    ssBuffDesc* b = AllocSlotDesc(id);
    if (b == nullptr) {
      SsFreeBufferQueue(s);
      return SS_MEMORY;
    }
    *tail = b;
    tail = &b->next;
    ++s->bufQNumSlots;
  }
  TRACE(TR_SSSWINIT, "Number of slots in bufQ:  %d.\n", s->bufQNumSlots);
  return 0;
}

void SsFreeBufferQueue(ssSession* s) {
  if (s == nullptr) return;
  if (s->swAllocConfig != 0) SsSWFreeBufConfig(s);
  while (ssBuffDesc* b = s->bufQList) {
    s->bufQList = b->next;
    PK_FREE(b);
  }
  if (s->bufQSlots != nullptr) {
    PK_FREE(s->bufQSlots);
    s->bufQSlots = nullptr;
  }
  s->bufQNumSlots = 0;
  s->BufQFront = s->BufQRear = 1;
  s->BufQNumUsedSlots = 0;
  s->SourceBufCounter = 0;
}

int SsUpdateBufferQueue(ssSession* s, int wanted) {
  if (s == nullptr) return SS_INTERNAL;
  s->BufQFront = s->BufQRear = 1;
  s->BufQNumUsedSlots = 0;
  s->SourceBufCounter = 0;
  s->bufQEodSignalled = 0;
  const int w = wanted < 1 ? 1 : wanted > SS_MAX_SINKS ? SS_MAX_SINKS : wanted;
  const int c = s->bufQNumSlots;
  if ((w == 1 && c == 2) || (w > 1 && w == c)) {
    Renumber(s);
    return 0;
  }
  if (w < c && c > 2) {
    const int target = w == 1 ? 2 : w;
    int rc = FreeNBufQSlots(s, c - target);
    if (rc != 0) return rc;
    s->bufQNumSlots = target;
    int counted = Renumber(s);
    if (counted != target) {
      OUT_DIAG("Number of slots in the buffer queue: %d;number of necessary slots: %d.~", counted, target);
      return SS_INTERNAL;
    }
    TRACE(TR_SSSWINIT, "Number of slots in bufQ:  %d.\n", s->bufQNumSlots);
    return 0;
  }
  if (w > c) {
    if (!EnsureSlotArray(s)) return SS_MEMORY;
    ssBuffDesc** tail = &s->bufQList;
    while (*tail != nullptr) tail = &(*tail)->next;
    for (int k = c; k < w; ++k) {
      ssBuffDesc* b = AllocSlotDesc(k + 1);
      if (b == nullptr) return SS_MEMORY;
      if (s->swAllocConfig != 0) {
        b->buffer = SsSWAllocOneBuff(s);
        if (b->buffer == nullptr) {
          PK_FREE(b);
          return SS_MEMORY;
        }
      }
      *tail = b;
      tail = &b->next;
      ++s->bufQNumSlots;
      Renumber(s);
    }
  }
  Renumber(s);
  TRACE(TR_SSSWINIT, "Number of slots in bufQ:  %d.\n", s->bufQNumSlots);
  return 0;
}

void SsAttachQueueBuffers(ssSession* s) {
  if (s == nullptr || s->bufQSlots == nullptr) return;
  int i = 0;
  for (ssBuffDesc* b = s->bufQList; b != nullptr && i < SS_MAX_SINKS; b = b->next) b->buffer = s->bufQSlots[i++];
}

ssBuffDesc* SsGetBuffForDepositOp(ssSession* s) {
  while (s->BufQNumUsedSlots >= s->bufQNumSlots && s->bufQNumSlots > 0)
    pkWaitCondition(&s->bufQSlotFreeCond, &s->mutex);
  for (ssBuffDesc* b = s->bufQList; b != nullptr; b = b->next)
    if (b->slotId == s->BufQRear) return b;
  TRACE(TR_SSBUFQ, "ERROR: Invalid slot Id: %d.\n", s->BufQRear);
  return nullptr;
}

void SsSignalDepositDone(ssSession* s) {
  s->BufQRear = s->BufQRear % s->bufQNumSlots + 1;
  ++s->BufQNumUsedSlots;
  pkBroadcastCondition(&s->bufQBufAvailCond);
}

ssBuffDesc* SsGetBuffForFetchOp(ssSession* s, int32_t slotId, int32_t taken) {
  TRACE(TR_SSBUFQ, "Waiting until a buffer is available.\n");
  while (taken == s->SourceBufCounter) pkWaitCondition(&s->bufQBufAvailCond, &s->mutex);
  TRACE(TR_SSBUFQ, "Received signal that a buffer is available.\n");
  for (ssBuffDesc* b = s->bufQList; b != nullptr; b = b->next)
    if (b->slotId == slotId) return b;
  TRACE(TR_SSBUFQ, "ERROR: Invalid slot ID: %d.\n", slotId);
  return nullptr;
}

void SsSignalFetchDone(ssSession* s) {
  s->BufQFront = s->BufQFront % s->bufQNumSlots + 1;
  if (s->BufQNumUsedSlots > 0) --s->BufQNumUsedSlots;
  pkSignalCondition(&s->bufQSlotFreeCond);
}

void SsSignalBuffAvailable(ssSession* s) { pkBroadcastCondition(&s->bufQBufAvailCond); }
