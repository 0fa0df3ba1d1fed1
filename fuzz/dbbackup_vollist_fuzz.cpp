// Fuzz target of the roll-forward's reader of the recovery log's backup
// records: the input is a restore page range selector (4 bytes: first and
// last page as two 16-bit numbers) and one record, a volume-list record
// (type 13: the head, the device class name, the volume entries or a list
// record's LSNs) or a series record (type 12). The record is checked and
// read as the roll-forward reads it and formatted as the SHOW output does.
#include <cstddef>
#include <cstdint>

#include "dbbackup/ic_int.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready || size < 4) return 0;
  const uint32_t first = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  const uint32_t last = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8;
  int32_t volumes = 0;
  ic::IcParseVolumeListForTest(data + 4, size - 4, first, last, &volumes);
  return 0;
}
