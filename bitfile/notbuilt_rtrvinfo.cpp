// Where a logical file is stored: until the disk and sequential stores place
// data, nothing is known (a test may install a hook that places objects).
#include <cstring>

#include "bitfile/bf.h"
#include "kernel/notbuilt.h"

namespace {
constexpr int kNotAvailable = 2;
BfRtrvInfoHook gHook = nullptr;
}  // namespace

int32_t bfOrderVolume(const uint8_t* order) {
  int32_t v;
  std::memcpy(&v, order, sizeof v);
  return v;
}
uint64_t bfOrderPosition(const uint8_t* order) {
  uint64_t v;
  std::memcpy(&v, order + 4, sizeof v);
  return v;
}
uint64_t bfOrderOffset(const uint8_t* order) {
  uint64_t v;
  std::memcpy(&v, order + 12, sizeof v);
  return v;
}
void bfSetOrder(uint8_t* order, int32_t volume, uint64_t position, uint64_t offset, uint64_t aggregate) {
  std::memset(order, 0, BF_RTRV_ORDER_SIZE);
  std::memcpy(order, &volume, sizeof volume);
  std::memcpy(order + 4, &position, sizeof position);
  std::memcpy(order + 12, &offset, sizeof offset);
  std::memcpy(order + 20, &aggregate, sizeof aggregate);
}

BfRtrvInfoHook bfSetRtrvInfoHook(BfRtrvInfoHook hook) {
  BfRtrvInfoHook old = gHook;
  gHook = hook;
  return old;
}

ZOZ_NOT_BUILT int bfGetRtrvInfo(tmTxnDesc* /*transaction*/, int32_t /*serverId*/, uint64_t objId, int /*lockFlag*/,
                                uint64_t* aggId, uint64_t* length, uint8_t* rtrvOrder, int* onDisk) {
  *aggId = 0;
  *length = 0;
  *onDisk = 0;
  bfSetOrder(rtrvOrder, 0, 0, 0, 0);
  if (gHook == nullptr) return kNotAvailable;
  return gHook(objId, aggId, length, rtrvOrder, onDisk);
}
