// Fuzz target of the native tape drives' sense decoding and block-header
// checks: the input's first byte picks the drive's device type (LTO on
// Kltape or 6720) and which header is checked, the next four the expected
// block number, the rest is both the sense data and the block read. A
// decoded sense is one of the device layer's codes; a header is accepted
// only when its data-byte count stays within the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/pvr_kltape.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready) std::abort();
  if (size < 5) return 0;
  MmsDriveDesc drive{};
  drive.devType = (data[0] & 1) != 0 ? DEVTYPE_LTO_NATIVE : DEVTYPE_6720;
  const uint32_t expected = PvrGetLong(data + 1);
  // The bytes live in a buffer of exactly their length.
  const std::vector<uint8_t> rest(data + 5, data + size);
  const int length = static_cast<int>(rest.size());
  const int rc = NtpOpDecodeSense(&drive, rest.empty() ? nullptr : rest.data(), length);
  static const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 19};
  bool known = false;
  for (int c : codes) known = known || c == rc;
  if (!known) std::abort();
  char text[766];
  pvr::NtpBuildSenseString(rest.data(), static_cast<uint32_t>(rest.size()), text, sizeof text);
  if (std::strlen(text) >= sizeof text) std::abort();
  const uint32_t available = static_cast<uint32_t>(rest.size());
  uint8_t header[48] = {};
  if (available > 0) std::memcpy(header, rest.data(), available < 48 ? available : 48);
  if ((data[0] & 2) != 0) {
    if (NtpValidateBlockHdr("FUZZ", header, expected, available, 1) != 0 &&
        (available < 20 || PvrGetLong(header + 8) > available - 20))
      std::abort();
  } else if (NtpValidateComBlockHdr("FUZZ", header, expected, available, 1) != 0 &&
             (available < 48 || PvrGetLong(header + 16) > available - 48)) {
    std::abort();
  }
  return 0;
}
