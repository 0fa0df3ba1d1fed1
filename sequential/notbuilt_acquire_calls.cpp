// Stand-in for the record of freed segment sizes that segment writing keeps
// per transaction, until segment writing is in this build: the logical
// occupancy decrement of the volume services records its decrement here,
// as segment writing does for a freed segment.
#include <cstring>

#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "sequential/as_int.h"

namespace {
void Add(HiLo64* total, HiLo64 v) {
  uint64_t sum = ((static_cast<uint64_t>(total->hi) << 32) | total->lo) + ((static_cast<uint64_t>(v.hi) << 32) | v.lo);
  *total = HiLo64{static_cast<uint32_t>(sum), static_cast<uint32_t>(sum >> 32)};
}
}  // namespace

ZOZ_NOT_BUILT int AsUpdateDealloc(asTxnDesc* txn, int32_t volId, HiLo64 activeDecr, HiLo64 logicalDecr) {
  if (txn == nullptr) return AS_INTERNAL;
  for (asVolDealloc* d = txn->deallocList; d != nullptr; d = d->next)
    if (d->volId == volId) {
      Add(&d->activeDecr, activeDecr);
      Add(&d->logicalDecr, logicalDecr);
      return 0;
    }
  auto* d = static_cast<asVolDealloc*>(PK_ALLOC(sizeof(asVolDealloc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asVolDealloc", static_cast<int>(sizeof(asVolDealloc)));
    return AS_NO_MEMORY;
  }
  std::memset(d, 0, sizeof *d);
  d->volId = volId;
  d->activeDecr = activeDecr;
  d->logicalDecr = logicalDecr;
  d->moveState = 8;
  d->returnScratch = 1;
  d->next = txn->deallocList;
  txn->deallocList = d;
  return 0;
}

// Stand-in for the device layer's medium check of optical volumes, until
// optical device types are in this build: no other device type has a
// medium of the wrong kind.
ZOZ_NOT_BUILT int pvrCheckVolMediaType(pvrMountDesc*) { return 0; }
