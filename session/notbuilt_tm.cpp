// Stand-ins for the database-server client's transaction, lock and queue
// calls, until the client is built.
//
// The transaction and lock managers reach the client through the kernel's
// operation vector SmTmClientVector (kernel/tm.h), which the client fills
// with these calls when it starts (the tests fill it with a scripted
// database server). Until then they answer as for a database server that
// cannot be reached.
#include "kernel/notbuilt.h"
#include "session/sm.h"

namespace {

constexpr int kServerUnreachable = 7;

}  // namespace

ZOZ_NOT_BUILT int smTmBegin(tmidx*) { return kServerUnreachable; }

ZOZ_NOT_BUILT int smTmEnd(uint32_t, uint32_t, int) { return kServerUnreachable; }

ZOZ_NOT_BUILT int smTmLock(uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint16_t, int, int) {
  return kServerUnreachable;
}

ZOZ_NOT_BUILT void smTmUnLock(uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint16_t) {}

ZOZ_NOT_BUILT int smFlushOpQueueImmediate(uint32_t, uint32_t) { return kServerUnreachable; }
