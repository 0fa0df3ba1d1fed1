// The retrieve sinks over volume bytes: each input is one stored stream
// read through a storage-service session's auxiliary thread (the segment
// calls of sequential storage answered from the input) into the framed sink
// (whole, or a range), or one of the two legacy sinks. The first bytes
// choose the sink, the data format code and the range.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kernel/opt.h"
#include "sequential/as.h"
#include "sequential/as_xfer.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

// The stored stream of the current input.
const uint8_t* gData = nullptr;
// gPos is the next byte of the input to hand out and gLeft what remains of the open segment.
// openSeg sets both; skipSeg and readSeg move them by the same amount, so their sum stays at the
// segment's end.
uint64_t gSize = 0, gPos = 0, gLeft = 0;

int Zero(asXferDesc*) { return 0; }
int Refuse(asXferDesc*, int) { return 267; }

// The retrieve path needs only open, skip, read and close, and these work on the globals above.
// Allocating, writing or applying a segment fails with 267.
const AsSegmentCalls kCalls = {
    .setupStore = Zero,
    .setupRtrv = Zero,
    .setupCopy = Zero,
    .allocSeg = Refuse,
    .writeSeg = [](asXferDesc*, int, unsigned char*, int32_t, int32_t* w) {
      *w = 0;
      return 267;
    },
    .applySeg = Refuse,
    .deallocSeg = [](asXferDesc*, int32_t, int32_t, int32_t, HiLo64, HiLo64) { return 0; },
    .openSeg = [](asXferDesc*, int32_t, int32_t, int32_t offset, HiLo64 size, HiLo64* skip) {
      gPos = static_cast<uint64_t>(offset);
      gLeft = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
      // A skip asked for at open is taken here and then zeroed, which tells the caller that
      // nothing is left to skip. With 100 bytes and a skip of 30, gPos moves on by 30 and gLeft
      // becomes 70.
      if (skip != nullptr) {
        uint64_t n = (static_cast<uint64_t>(skip->hi) << 32) | skip->lo;
        if (n > gLeft) n = gLeft;
        gPos += n;
        gLeft -= n;
        *skip = HiLo64{0, 0};
      }
      return 0;
    },
    .skipSeg = [](asXferDesc*, HiLo64 bytes, unsigned char*, int32_t) {
      uint64_t n = (static_cast<uint64_t>(bytes.hi) << 32) | bytes.lo;
      // Cut to what is left, since gLeft is unsigned and would wrap to a huge count.
      if (n > gLeft) n = gLeft;
      gPos += n;
      gLeft -= n;
      return 0;
    },
    .readSeg = [](asXferDesc*, unsigned char* buffer, int32_t length, int32_t* got) {
      // A read at the segment's end is short, and once gLeft is 0 it succeeds with a count of 0.
      uint64_t n = gLeft < static_cast<uint64_t>(length) ? gLeft : static_cast<uint64_t>(length);
      if (gPos + n > gSize) return 22;
      std::memcpy(buffer, gData + gPos, static_cast<size_t>(n));
      gPos += n;
      gLeft -= n;
      *got = static_cast<int32_t>(n);
      return 0;
    },
    .closeSeg = [](asXferDesc*) {},
    .volAllocated = [](asXferDesc*, int32_t) { return 0; },
};

// The sink checks that it is never handed more than it may read.
uint64_t gSent = 0, gLimit = 0;
int Absorb(void*, const unsigned char* data, int32_t length) {
  // An empty piece may come with a null pointer; a piece with bytes may not.
  if (length < 0 || (length > 0 && data == nullptr)) std::abort();
  gSent += static_cast<uint64_t>(length);
  // A gLimit of 0 means no limit, so this check works for range retrieves alone.
  if (gLimit != 0 && gSent > gLimit) std::abort();
  // The volatile read forces a real load of the last byte, so a length reaching past the buffer
  // shows up in the sanitizer.
  volatile unsigned char touch = length > 0 ? data[length - 1] : 0;
  (void)touch;
  return 0;
}

// One session serves all inputs, so each run must reset the state the last one left in it.
ssSession* gSession = nullptr;

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  static ServerOptions options{};
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  if (ssInit(1) != 0) return false;
  asSetSegmentCallsForTest(&kCalls);
  return ssBeginSession(6, nullptr, &gSession) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) std::abort();
  if (size < 6) return 0;
  const int kind = data[0] % 4;  // 0 whole, 1 range, 2 legacy framed, 3 legacy unframed
  static const int32_t kFormats[] = {4, 5, 6, 7, 9, 1};
  const int32_t format = kFormats[data[1] % 6];
  uint32_t offset = 0, length = 0;
  // Two bytes go into the low half of a zeroed 32-bit value on a little-endian host, giving 0 to
  // 65,535.
  std::memcpy(&offset, data + 2, 2);
  std::memcpy(&length, data + 4, 2);
  gData = data + 6;
  gSize = size - 6;
  gSent = 0;
  gLimit = kind == 1 ? length : 0;
  ssSession* s = gSession;
  static ssTxnDesc d;
  std::memset(&d, 0, sizeof d);
  SegmentDesc seg{1, 1, 0, HiLo64{static_cast<uint32_t>(gSize), 0}};
  d.session = s;
  d.serverId = 0;
  d.segGroupId = HiLo64{17, 3};
  d.srcStrategy = SS_STRATEGY_SEQ;
  d.srcSegs = &seg;
  d.srcNumSegs = 1;
  int32_t frame = 0;
  uint32_t startingFrame = 1;
  int32_t skipFirst = 0;
  if (kind == 1) {
    // A length of 0 must stop here, because as gLimit it would switch the overrun check off.
    if (format == 1 || SsFrameSizeOfFormat(format, &frame) != 0 || length == 0) return 0;
    // Offsets count data bytes, but the stored stream also holds a header per frame. If dlen were
    // 1000, offset 2500 would give q = 2 and r = 500: two whole stored frames are skipped, reading
    // starts at frame 3, and its first 500 data bytes are dropped.
    uint64_t dlen = static_cast<uint64_t>(frame) - SS_FRAME_HDR_LEN;
    uint64_t q = offset / dlen, r = offset % dlen;
    d.bytesToSkip = HiLo64{static_cast<uint32_t>(q * static_cast<uint64_t>(frame)), 0};
    startingFrame = static_cast<uint32_t>(q + 1);
    skipFirst = static_cast<int32_t>(r);
  }
  std::memset(s->lastFrameHdr, 0, sizeof s->lastFrameHdr);
  if (SsSetTransferBuffers(s, SS_XFER_RETRIEVE, HiLo64{static_cast<uint32_t>(gSize), 0}, 0) != 0) return 0;
  // The fields shared with the auxiliary thread are reset under the mutex, including both return
  // codes, so a failure in one input does not carry into the next. The thread is started once and
  // then reused.
  pkAcquireMutex(&s->mutex);
  if (s->auxStarted == 0 && ss::StartAuxThread(s) != 0) std::abort();
  s->wrCount = 0;
  s->wrBufIsFull = 0;
  s->wrBufIsEmpty = 1;
  s->sourceRc = 0;
  s->sinkRc = 0;
  s->curTxnDesc = &d;
  pkReleaseMutex(&s->mutex);
  switch (kind) {
    case 0: ss::RtrvFramed(s, &d, Absorb, nullptr, 0, 1, 0, HiLo64{0, 0}, format); break;
    case 1: ss::RtrvFramed(s, &d, Absorb, nullptr, 1, startingFrame, skipFirst, HiLo64{length, 0}, format); break;
    case 2: ss::RtrvZeltFramed(s, &d, Absorb, nullptr); break;
    default: ss::RtrvZeltUnframed(s, &d, Absorb, nullptr); break;
  }
  // Both threads have met: the auxiliary thread is idle again.
  pkAcquireMutex(&s->mutex);
  // The next input replaces the data and the descriptor, so the auxiliary thread must be finished
  // with this one before returning.
  bool idle = s->auxIdle != 0 && s->auxGo == 0;
  pkReleaseMutex(&s->mutex);
  if (!idle) std::abort();
  // Retrieval removes framing and adds nothing, so the sink can't receive more than was stored.
  if (gSent > gSize) std::abort();
  return 0;
}
