// Stand-ins until sequential storage sets up transfers and reads and writes
// segments: a test's double when one is installed, else "not available"
// with a diagnostic and 267 (sequential/as.h).
#include <atomic>

#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "sequential/as_int.h"

namespace {

std::atomic<const AsSegmentCalls*> installed{nullptr};

int NotAvailable(const char* call) {
  OUT_DIAG("Sequential storage cannot serve %s in this build.~", call);
  return 267;
}

}  // namespace

const AsSegmentCalls* asSetSegmentCallsForTest(const AsSegmentCalls* calls) { return installed.exchange(calls); }

// The set-ups are built (as_xfer.cpp) but still go to an installed double,
// whose segment calls need its own set-up.
const AsSegmentCalls* as::InstalledSegmentCalls() { return installed.load(); }

ZOZ_NOT_BUILT int AsAllocSeg(ssTxnDesc* d, int index) {
  if (const AsSegmentCalls* c = installed.load()) return c->allocSeg(d, index);
  return NotAvailable("AsAllocSeg");
}

ZOZ_NOT_BUILT int AsWriteSeg(ssTxnDesc* d, int index, unsigned char* buffer, int32_t length, int32_t* written) {
  if (const AsSegmentCalls* c = installed.load()) return c->writeSeg(d, index, buffer, length, written);
  if (written != nullptr) *written = 0;
  return NotAvailable("AsWriteSeg");
}

ZOZ_NOT_BUILT int AsApplySeg(ssTxnDesc* d, int index) {
  if (const AsSegmentCalls* c = installed.load()) return c->applySeg(d, index);
  return NotAvailable("AsApplySeg");
}

ZOZ_NOT_BUILT int AsDeallocSeg(ssTxnDesc* d, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                               HiLo64 logicalSize) {
  if (const AsSegmentCalls* c = installed.load()) return c->deallocSeg(d, volId, start, offset, size, logicalSize);
  return NotAvailable("AsDeallocSeg");
}

ZOZ_NOT_BUILT int AsOpenSeg(ssTxnDesc* d, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                            HiLo64* bytesToSkip) {
  if (const AsSegmentCalls* c = installed.load()) return c->openSeg(d, volId, start, offset, size, bytesToSkip);
  return NotAvailable("AsOpenSeg");
}

ZOZ_NOT_BUILT int AsSkipSeg(ssTxnDesc* d, HiLo64 bytes, unsigned char* buffer, int32_t bufferLength) {
  if (const AsSegmentCalls* c = installed.load()) return c->skipSeg(d, bytes, buffer, bufferLength);
  return NotAvailable("AsSkipSeg");
}

ZOZ_NOT_BUILT int AsReadSeg(ssTxnDesc* d, unsigned char* buffer, int32_t length, int32_t* size) {
  if (const AsSegmentCalls* c = installed.load()) return c->readSeg(d, buffer, length, size);
  if (size != nullptr) *size = 0;
  return NotAvailable("AsReadSeg");
}

ZOZ_NOT_BUILT void AsCloseSeg(ssTxnDesc* d) {
  if (const AsSegmentCalls* c = installed.load()) c->closeSeg(d);
}

// Nothing is reserved in this build, so nothing is given back.
ZOZ_NOT_BUILT void AsReleaseSpace(ssTxnDesc*) {}

// Nothing is written in this build, so no volume is allocated for output.
ZOZ_NOT_BUILT int asIsVolAllocated(ssTxnDesc* d, int32_t volId) {
  if (const AsSegmentCalls* c = installed.load()) return c->volAllocated != nullptr ? c->volAllocated(d, volId) : 0;
  return 0;
}
