// Fuzz target of the database load's stream reader: the input is a dump
// stream, its first byte choosing the block size the reader cuts it into (so
// records and their headers cross block boundaries at every position). Each
// record goes through the header checks and the checks of table and
// bit-vector records that come before the loader uses one.
#include <cstddef>
#include <cstdint>

#include "dbbackup/dl_int.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready || size < 1) return 0;
  const int blockSize = 1 + data[0] * 67;
  int records = 0;
  DlParseStreamForTest(data + 1, size - 1, blockSize, &records);
  return 0;
}
