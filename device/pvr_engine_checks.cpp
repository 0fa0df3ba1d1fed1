// The checks a sequential volume engine (tape, cartridge, Kltape, optical
// disk) makes of where it stands before it reads, writes or hands out its
// append position, and the diagnostics it gives when it stands elsewhere.
// Each engine keeps its own state; these take what it found. See
// device/README.md ("Volume engines").
#include "device/pvr_int.h"
#include "kernel/out.h"

namespace pvr {

int NextBlockUnknown(const char* volName) {
  OUT_DIAG("Next block is unknown for volume %s.~", volName);
  return 21;
}

int NotAfterOps(const char* volName, const char* operations) {
  OUT_DIAG("Last operation not a %s operation for volume %s.~", operations, volName);
  return 21;
}

int CheckPastHeader(const char* volName, bool headers, int32_t cursor, uint32_t hdr) {
  if (headers && cursor != static_cast<int32_t>(hdr)) {
    OUT_DIAG("Not positioned past block header for volume %s.~", volName);
    return 21;
  }
  if (!headers && cursor != 0) {
    OUT_DIAG("Not positioned at offset 0 for volume %s.~", volName);
    return 21;
  }
  return 0;
}

int CheckWasteOffset(bool headers, bool zeroWithout, uint32_t offset, uint32_t hdr) {
  if (headers && offset != hdr) {
    OUT_DIAG("Offset %u not expected value: expected = %d.~", offset, static_cast<int>(hdr));
    return 21;
  }
  if (!headers && zeroWithout && offset != 0) {
    OUT_DIAG("Offset %u not expected value: expected = 0.~", offset);
    return 21;
  }
  return 0;
}

int CheckWasteBlock(uint32_t block, int32_t nextBlock) {
  if (block > static_cast<uint32_t>(nextBlock)) {
    OUT_DIAG("Block %u greater than expected value %u.~", block, static_cast<unsigned>(nextBlock));
    return 21;
  }
  return 0;
}

}  // namespace pvr
