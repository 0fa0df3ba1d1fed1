// Stand-in until the bitfile look-up of the storage-pool processes is
// built: it goes to the vector a test installed, or answers that it is not
// available (a failure, never "no data").
#include "bitfile/bf_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int bfExistsBitfile(tmTxnDesc* transaction, const char* caller, OutputStream* stream,
                                  uint32_t objIdLow, uint32_t objIdHigh, uint64_t* value) {
  if (value != nullptr) *value = 0;
  if (bf::ObjSetVector().existsBitfile != nullptr)
    return bf::ObjSetVector().existsBitfile(transaction, caller, stream, objIdLow, objIdHigh, value);
  OUT_DIAG("%s is not available in this build.~", "The bitfile look-up");
  return 2;
}
