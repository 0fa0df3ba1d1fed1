// Stand-ins for the creation paths not in this build: simultaneous write
// (a session never sets its flag here, so these answer as an internal
// failure), and remote operations (none runs).
#include "bitfile/bf_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int BfSwCreateBitfile(bfSession*, bfTxnDesc*, uint64_t) {
  OUT_DIAG("Simultaneous write is not available in this build.~");
  return BF_INTERNAL;
}
ZOZ_NOT_BUILT int BfSwCloseOpenAggr(bfSession*, bfTxnDesc*) {
  OUT_DIAG("Simultaneous write is not available in this build.~");
  return BF_INTERNAL;
}
ZOZ_NOT_BUILT int bfTestEndSessRemote(void*) { return 0; }

// Ending a group of retrieves asks nothing of the bitfile layer.
void bfEndRetrieveGroup(void*) {}
