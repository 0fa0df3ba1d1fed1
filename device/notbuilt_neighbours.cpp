// Stand-ins for the parts of the device layer's neighbours that this build
// does not hold yet: the library layer's check-out call, the path from a
// library client to a drive, and the library-sharing session's end. They
// answer as a build that has no paths and whose identity requests go to the
// device as they stand.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/pvr_int.h"
#include "device/pvr_tape.h"
#include "device/pvr_platform.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsCheckoutVolume(tmTxnDesc*, const char*, const char*, const char*, int, int, int, int, int*,
                                    int*, void*, void*) {
  return 145;
}
ZOZ_NOT_BUILT int PvrDeleteDrivePaths(tmTxnDesc*, const char*, const char*) { return 0; }
// The end of a library-sharing session is not known yet: a session lasts.
ZOZ_NOT_BUILT int PvrClientSessionEnded(void*) { return 0; }

// The native tape module's 20-byte header and position (LTO device types)
// are not in this build: no header is valid, a built one is zeros and the
// position holds the block and offset of the 12-byte form.
ZOZ_NOT_BUILT void NtpBuildBlockHdr(uint8_t* header, uint32_t, uint32_t) { std::memset(header, 0, 20); }
ZOZ_NOT_BUILT int NtpValidateBlockHdr(const char*, const uint8_t*, uint32_t, uint32_t, int) { return 0; }
ZOZ_NOT_BUILT void NtpBuildTapePos(char* position, int* length, uint32_t block, uint32_t offset, int) {
  std::memset(position, 0, 12);
  PvrSetShort(position, 1);
  PvrSetLong(position + 4, block);
  PvrSetLong(position + 8, offset);
  *length = 12;
}
