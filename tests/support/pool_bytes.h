// What the storage agent's pool of database-server sessions has sent so far.
#pragma once

#include <cstdint>

#include "kernel/pk.h"
#include "contract/sm_desc.h"

namespace zoztest {

// Bytes sent on every pool session so far.
inline uint64_t PoolBytesSent() {
  SmAnchor* smv = smGetAnchor();
  uint64_t total = 0;
  pkAcquireMutex(&smv->tbPoolMutex);
  pkAcquireMutex(&smv->mutex);
  for (SessionDescriptor* s = smv->tbSessFirst; s != nullptr; s = s->nextTbSess) total += s->bytesSent.lo;
  pkReleaseMutex(&smv->mutex);
  pkReleaseMutex(&smv->tbPoolMutex);
  return total;
}

}  // namespace zoztest
