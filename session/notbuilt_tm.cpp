// Stand-ins for the database-server client's transaction, lock and queue
// calls, and for the session cancel, until those components are built.
//
// The client calls go through the operation vector SmTmClientVector
// (session/sm.h): the database-server client fills it when it starts, and the
// transaction manager's tests fill it with a scripted database server. While a
// slot is empty the call answers as for a database server that cannot be
// reached.
#include <mutex>

#include "kernel/notbuilt.h"
#include "session/sm.h"

namespace {

std::mutex gVectorMutex;
SmTmClientVector gVector{};

SmTmClientVector Current() {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  return gVector;
}

constexpr int kServerUnreachable = 7;

}  // namespace

SmTmClientVector smSetTmClientVector(const SmTmClientVector* vector) {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  SmTmClientVector before = gVector;
  gVector = vector != nullptr ? *vector : SmTmClientVector{};
  return before;
}

ZOZ_NOT_BUILT int smTmBegin(tmidx* index) {
  SmTmClientVector v = Current();
  return v.tmBegin != nullptr ? v.tmBegin(index) : kServerUnreachable;
}

ZOZ_NOT_BUILT int smTmEnd(uint32_t word0, uint32_t word1, int abort) {
  SmTmClientVector v = Current();
  return v.tmEnd != nullptr ? v.tmEnd(word0, word1, abort) : kServerUnreachable;
}

ZOZ_NOT_BUILT int smTmLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                           uint16_t keyLength, int mode, int wait) {
  SmTmClientVector v = Current();
  return v.tmLock != nullptr ? v.tmLock(word0, word1, type, nameSpace, key, keyLength, mode, wait)
                             : kServerUnreachable;
}

ZOZ_NOT_BUILT void smTmUnLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                              uint16_t keyLength) {
  SmTmClientVector v = Current();
  if (v.tmUnLock != nullptr) v.tmUnLock(word0, word1, type, nameSpace, key, keyLength);
}

ZOZ_NOT_BUILT int smFlushOpQueueImmediate(uint32_t word0, uint32_t word1) {
  SmTmClientVector v = Current();
  return v.flushOpQueueImmediate != nullptr ? v.flushOpQueueImmediate(word0, word1) : kServerUnreachable;
}

