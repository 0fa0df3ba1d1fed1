// Fuzz target of the tape label-group reader: the input is a tape, a list
// of records (a 2-byte big-endian length and the bytes; length 0 is a tape
// mark), played by a device on the platform device seam as the operating
// system's tape driver would (one record a read, 0 bytes at a tape mark,
// ENOMEM for a record longer than the read). The reader rewinds, reads the
// header group and names the volume; every outcome must be one of its
// return codes, and a name read is at most 32 characters.
#include <sys/mtio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr_tape.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::string> gRecords;
size_t gAt = 0;

PsDevHandler Tape() {
  PsDevHandler h{};
  h.open = [](void*, const char*, int, int) { return 0; };
  h.close = [](void*, int) { return 0; };
  h.read = [](void*, int, void* buffer, size_t count) -> ssize_t {
    if (gAt >= gRecords.size()) {
      errno = EIO;
      return -1;
    }
    const std::string& r = gRecords[gAt++];
    if (r.size() > count) {
      errno = ENOMEM;
      return -1;
    }
    std::memcpy(buffer, r.data(), r.size());
    return static_cast<ssize_t>(r.size());
  };
  h.ioctl = [](void*, int, unsigned long request, void* argument) -> int {
    if (request == MTIOCTOP && static_cast<mtop*>(argument)->mt_op == MTREW) {
      gAt = 0;
      return 0;
    }
    if (request == MTIOCGET) {
      std::memset(argument, 0, sizeof(mtget));
      return 0;
    }
    errno = EIO;
    return -1;
  };
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready) std::abort();
  static PsDevHandler handler = Tape();
  static const int registered = psDevSetHandlerForTest("/dev/fuzz-tape", &handler);
  (void)registered;
  gRecords.clear();
  gAt = 0;
  size_t at = 0;
  while (at + 2 <= size && gRecords.size() < 16) {
    size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    gRecords.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  MmsDriveDesc drive{};
  std::strcpy(drive.device, "/dev/fuzz-tape");
  drive.model = pvr::kGenericTapeModel;
  drive.fd = psDevOpen(drive.device, 2);
  if (drive.fd < 0) std::abort();
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  int fourth = 0, count = 0;
  const uint32_t dbs = size > 0 && (data[0] & 1) != 0 ? 1024 : 0;
  int rc = pvr::ReadLabelBlocks(&drive, dbs, vol1, hdr1, hdr2, uhl1, &fourth, &count);
  if (rc == 0) {
    char name[33];
    pvr::CopyVolId(vol1, uhl1, name);
    if (std::strlen(name) > 32 || count < 1 || count > 5) std::abort();
  }
  psDevClose(drive.fd);
  return 0;
}
