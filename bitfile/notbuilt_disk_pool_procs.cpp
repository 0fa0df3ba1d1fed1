// The disk store's side of the restore processes and the offsite moves'
// per-bitfile test, which are not in this build: a disk pool's restore
// finds nothing to queue and ends at once.
#include "bitfile/bf_copyctl_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int DfRestorePoolQueueThread(void* c) {
  BfEndRestoreThread(static_cast<bfCopyCtl*>(c), 0);
  return 0;
}
ZOZ_NOT_BUILT int DfTestRestoreFile(tmTxnDesc*, int32_t, uint64_t, bfCopyCtl*, int* mustRestore) {
  *mustRestore = 0;
  return BF_NOT_FOUND;
}
ZOZ_NOT_BUILT int DfDeleteRestoredBitfile(bfTxnDesc*, int32_t, int32_t, uint64_t) { return 0; }
ZOZ_NOT_BUILT int DfDeleteEmptyRestoredVols(bfCopyCtl*) { return 0; }
ZOZ_NOT_BUILT int DfHandleUnrestDamagedBitfiles(bfCopyCtl*) { return 0; }
ZOZ_NOT_BUILT int AfTestOffsiteMoveFile(tmTxnDesc*, int32_t, uint64_t, bfCopyCtl*, int* mustMove) {
  *mustMove = 0;
  return BF_INTERNAL;
}
