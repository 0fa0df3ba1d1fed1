// Fuzz target of the restore's reader of a database backup stream: the
// input is a restore page range selector (4 bytes: first and last page as
// two 16-bit numbers) and the records that follow a volume header. Every
// record goes through the checks a restore makes before it uses one (its
// magic, sequence, length, type and count, the page slots against the
// record's length, the entry lengths against the record) and then through
// the entry and page walk, without a page written.
#include <cstddef>
#include <cstdint>

#include "dbbackup/ic_copy.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready || size < 4) return 0;
  const uint32_t first = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
  const uint32_t last = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8;
  int32_t records = 0;
  ic::IcParseStreamForTest(data + 4, size - 4, first, last, &records);
  return 0;
}
