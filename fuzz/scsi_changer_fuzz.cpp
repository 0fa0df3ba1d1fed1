// Fuzz target of the SCSI library type's reading of a changer's replies:
// each input is what the changer answers. A library descriptor's
// autochanger opens a device name on the platform device seam whose
// handler answers the element count, the library information, the
// inventory records (slots, ports, transports and drives) and the error
// record of a failed request from the input; the configuration is built
// and the slots, ports and drives are refreshed through the library type's
// own code.
//
// Input: bytes 0-15 the element counts (drives, slots, transports, ports,
// 32 bits each), byte 16 a mask of requests that fail (bit 0 inventory,
// bit 1 audit, bit 2 move, bit 3 library information), bytes 17-292 the
// error record, the rest the element records, reused in turn.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "fuzz/fuzz_support.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/dd.h"

namespace {

struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
Input g_input;
bool g_failed = false;

constexpr size_t kCounts = 16;
constexpr size_t kMask = 16;
constexpr size_t kError = 17;
constexpr size_t kRecords = kError + 276;

uint8_t Mask() { return g_input.size > kMask ? g_input.data[kMask] : 0; }

void FillRecords(void* entries, int count, size_t each) {
  if (entries == nullptr || count <= 0) return;
  auto* out = static_cast<uint8_t*>(entries);
  const size_t have = g_input.size > kRecords ? g_input.size - kRecords : 0;
  for (size_t i = 0; i < static_cast<size_t>(count) * each; ++i)
    out[i] = have > 0 ? g_input.data[kRecords + i % have] : 0;
}

int Open(void*, const char*, int, int) { return 0; }
int Close(void*, int) { return 0; }
int Ioctl(void*, int, unsigned long request, void* argument) {
  const auto code = static_cast<uint32_t>(request);
  if (code == ORVA_DDIOC_RETURN_ERR) {
    std::memset(argument, 0, 276);
    if (g_input.size > kError)
      std::memcpy(argument, g_input.data + kError, g_input.size - kError < 276 ? g_input.size - kError : 276);
    return 0;
  }
  const uint8_t mask = Mask();
  const int bit = code == ORVA_LBIOC_LIBRARY_INVENTORY_WIDE ? 1 : code == ORVA_LBIOC_LIBRARY_AUDIT ? 2
                  : code == ORVA_LBIOC_MOVE_MEDIUM       ? 4
                  : code == ORVA_LBIOC_LIBRARY_INFO      ? 8
                                                         : 0;
  if ((mask & bit) != 0 && !g_failed) {
    g_failed = true;  // once per input, so retries end
    errno = EIO;
    return -1;
  }
  if (code == ORVA_LBIOC_RETURN_ELEMENT_COUNT) {
    auto* r = static_cast<DdElementCountRecord*>(argument);
    r->compcode = 0;
    int32_t counts[4] = {};
    std::memcpy(counts, g_input.data, g_input.size < kCounts ? g_input.size : kCounts);
    // Counts large enough to be refused are kept; others stay small so
    // that one input does not allocate without bound.
    for (int32_t& n : counts)
      if (n > 0 && n < 65536) n %= 64;
    r->drives = counts[0];
    r->slots = counts[1];
    r->transports = counts[2];
    r->ieports = counts[3];
  } else if (code == ORVA_LBIOC_LIBRARY_INVENTORY_WIDE) {
    auto* r = static_cast<DdInventoryRecordWide*>(argument);
    FillRecords(r->driveEntries, r->drives, 60);
    FillRecords(r->slotEntries, r->slots, 56);
    FillRecords(r->ieEntries, r->ieports, 56);
    FillRecords(r->transportEntries, r->transports, 56);
  } else if (code == ORVA_LBIOC_LIBRARY_INFO) {
    FillRecords(argument, 1, 80);
  } else if (code == ORVA_DDIOC_INQUIRY) {
    FillRecords(argument, 1, 92);
  }
  return 0;
}

int TestPath(tmTxnDesc*, const char*, char* source, const char*, int* sourceType, int*, int, int* online) {
  if (source != nullptr && source[0] == '\0') std::strcpy(source, "$$LOCALSERVER$$");
  if (sourceType != nullptr) *sourceType = 2;
  if (online != nullptr) *online = 1;
  return 0;
}
int GetDevice(tmTxnDesc*, const char*, const char*, const char*, int, int, char* device, size_t size, int) {
  std::snprintf(device, size, "/fuzz/changer");
  return 0;
}

MmsLibDesc* g_lib = nullptr;

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  pkSetClockForTest(1000000, 0);
  if (MmsInitPart1(1) != 0) return false;
  mm::MmsNeighbourVector v = mm::DefaultNeighbours();
  v.testPath = TestPath;
  v.getDevice = GetDevice;
  v.resetInUse = [](const char*, const char*, const char*, int, int, const char*) -> int { return 0; };
  mm::SetNeighboursForTest(&v);
  PsDevHandler h{};
  h.open = Open;
  h.close = Close;
  h.ioctl = Ioctl;
  psDevSetHandlerForTest("/fuzz/changer", &h);
  MmsLibAttribs attribs{};
  attribs.libType = MMS_LIBTYPE_SCSI;
  if (MmsCreateLibDesc("FUZZLIB", 7, &attribs, 1, &g_lib) != 0) return false;
  g_lib->libType = MMS_LIBTYPE_SCSI;
  if (mm::scsi::CreateConfigRecord(g_lib) != 0) return false;
  MmsLockMutex();
  MmsInsertIntoLibList(g_lib);
  MmsUnlockMutex();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) return 0;
  g_input = Input{data, size};
  g_failed = false;
  using namespace mm::scsi;
  if (BuildConfig(g_lib) == 0) {
    g_failed = false;
    (void)RefreshSlotInfo(g_lib);
    g_failed = false;
    (void)RefreshEEInfo(g_lib);
    g_failed = false;
    (void)RefreshDriveInfo(g_lib);
    g_failed = false;
    uint16_t slot = 0;
    (void)AllocateSlot(g_lib, USE_ALLOCATED, &slot);
    DestroyConfig(g_lib);
  }
  return 0;
}
