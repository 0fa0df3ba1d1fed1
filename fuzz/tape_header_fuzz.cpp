// Fuzz target of the tape block-header check: the input's first byte picks
// the volume's header format (1, 2, 3 or another) and its use, the next
// four the expected block number, the rest is the block read. A header is
// accepted only when its data-byte count stays within the bytes read; a
// format settled by the check is 1 or 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/pvr_tape.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready) std::abort();
  if (size < 5) return 0;
  static const int formats[4] = {1, 2, 3, 7};
  GtsVolDesc volume{};
  volume.hdrFormat = formats[data[0] & 3];
  volume.logBlockSize = 32768;
  pvrClassDesc cls{};
  cls.devType = DEVTYPE_8MM;
  pvrMountDesc mp{};
  mp.devClass = &cls;
  mp.volume = &volume;
  mp.mpUse = (data[0] & 4) != 0 ? MPUSE_BITFILE_NBH : MPUSE_BITFILE;
  std::strcpy(mp.volName, "FUZZ");
  const uint32_t expected = PvrGetLong(data + 1);
  const uint8_t* block = data + 5;
  const uint32_t available = static_cast<uint32_t>(size - 5);
  // The header is read from a buffer of at least a header's length.
  uint8_t header[48] = {};
  std::memcpy(header, block, available < 48 ? available : 48);
  const int before = volume.hdrFormat;
  int valid = ValidateBlockHdr(&mp, header, expected, available, 32768, 0);
  if (valid != 0) {
    if (volume.hdrFormat != 1 && volume.hdrFormat != 2) std::abort();
    const uint32_t hdr = static_cast<uint32_t>(BlockHdrSize(&mp, DEVTYPE_8MM));
    if (available < hdr || DataBytesInBlockHdr(&mp, DEVTYPE_8MM, header) > available - hdr) std::abort();
  } else if (before == 3 && volume.hdrFormat != 3) {
    std::abort();
  }
  return 0;
}
