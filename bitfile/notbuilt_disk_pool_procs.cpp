// The disk store's side of the storage-pool copy processes and the offsite
// moves' per-bitfile test, which are not in this build. A disk pool's
// backup answers as an internal failure before anything starts; a disk
// pool's restore finds nothing to queue and ends at once.
#include "bitfile/af_move.h"
#include "bitfile/bf_copyctl_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int DfBeginStgPoolBackup(bfCopyCtl*) {
  OUT_DIAG("Storage pool backup of a disk pool is not available.~");
  return BF_INTERNAL;
}
ZOZ_NOT_BUILT int DfBackupPool(bfCopyCtl* c, int32_t* processNumber) {
  *processNumber = 0;
  BfEndBackupThread(c, 1);
  return BF_INTERNAL;
}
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
ZOZ_NOT_BUILT void DfSaveStgPoolBackupStats(bfCopyCtl*) {}
ZOZ_NOT_BUILT int AfTestOffsiteMoveFile(tmTxnDesc*, int32_t, uint64_t, bfCopyCtl*, int* mustMove) {
  *mustMove = 0;
  return BF_INTERNAL;
}
ZOZ_NOT_BUILT int DfMoveData(void*, const char*, int32_t, int32_t, const char*, int32_t, const char*,
                             int32_t* processNumber, OutputStream*) {
  if (processNumber != nullptr) *processNumber = 0;
  OUT_DIAG("Move data of a disk volume is not available.~");
  return BF_INTERNAL;
}
