// The offsite moves' per-bitfile test, which is not in this build.
#include "bitfile/af_move.h"
#include "bitfile/bf_copyctl_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int AfTestOffsiteMoveFile(tmTxnDesc*, int32_t, uint64_t, bfCopyCtl*, int* mustMove) {
  *mustMove = 0;
  return BF_INTERNAL;
}
