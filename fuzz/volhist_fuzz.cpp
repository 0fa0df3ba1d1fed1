// Fuzz target of the volume history file reader: the input bytes are the
// contents of one volume history file, read entry by entry as the restore
// and the recovery of the last backup ids read it. Every read ends in a
// code of the reader (0 an entry, 3, 6, 23 the end, 25 a bad line), every
// entry names a single type and a volume, and nothing is left allocated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dbbackup/ic.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready) std::abort();
  if (size < 2) return 0;
  icvhFileQueryDesc q{};
  q.start = DATE_NONE;
  q.end = DATE_LATEST;
  // The first byte picks the filter (0 to 18), as the restore's callers do.
  q.requestCode = data[0] % 19;
  q.fileName = "fuzz.vh";
  q.volumeName = q.volumeBuf;
  q.devClass = q.devClassBuf;
  q.file = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
  if (q.file == nullptr) return 0;
  for (int entries = 0;; ++entries) {
    int rc = IcvhGetNextVolume(&q);
    if (rc == 0) {
      if (q.volumeName == nullptr || q.volumeName[0] == '\0' || q.devClass == nullptr) std::abort();
      if (IcvhStoredType(q.type) < 0 || q.stream != 1) std::abort();
      continue;
    }
    if (rc != 3 && rc != 6 && rc != 23 && rc != 25) std::abort();
    break;
  }
  IcvhCloseFileQuery(&q);
  return 0;
}
