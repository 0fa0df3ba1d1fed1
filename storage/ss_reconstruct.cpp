// The reconstruction of an aggregate: a new bitfile holding only some byte
// ranges (regions) of an existing one, in new frames that carry the new id.
// Three threads share the work: the session's auxiliary_1 thread
// ("SsAuxReconSrcThread") reads the regions from the source segments and
// strips their frames, the auxiliary_2 thread ("SsAuxReconSinkThread")
// packs the bytes into new frames and writes them to the target pool, and
// the calling thread passes the filled buffers from the one to the other
// through two spare buffers (storage/README.md, "Reconstruction").
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
// HiLo64 is initialised low word first, the reverse of how a pair is printed: H64(0x100000002)
// gives lo = 2, hi = 1, and U64 turns it back.
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// The arguments are evaluated only while the trace class is on, so they must have no side effects
// the transfer depends on. The do/while makes the macro one statement, usable after an if without
// braces.
#define RECON_TRACE(...)                                                    \
  do {                                                                      \
    if (TR_ENABLED(TR_SSTRANS)) TrPrintf(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

// What one reconstruction shares between its three threads, besides the
// session's own handshake fields. Guarded by the session mutex except the
// fields the prologue fixes before the threads start.
struct ReconCtl {
  // Fixed by the prologue.
  const HiLo64* offsets;
  const HiLo64* lengths;
  int32_t count;
  int32_t srcFormat;
  uint32_t serverId;
  HiLo64 oldId;
  HiLo64 newId;
  int32_t crc;  // the target pool keeps a CRC in every frame
  // The buffer slots besides the source's fill buffer (fillBuf, wrCount):
  // the first spare (drainBuf), the second spare (recFill1) and the sink's
  // drain buffer (recDrain1), each with its byte count; the sink writes
  // frames from recFill2 and the source reads frames into recDrain2.
  int32_t spare1Count;
  int32_t spare2Count;
  int32_t drainCount;
  // Set when the coordinator has given the sink recDrain1, cleared by the sink once it has copied
  // those bytes out. While it is 0 the coordinator may swap recDrain1.
  int32_t sinkHasBuf;  // the second side's full flag
  // A latch, not a counter: several signals before the coordinator wakes collapse into one, which
  // is why Coordinate looks at the whole state after each wait.
  int32_t attention;
  // Set together with sourceRc when the source returns, after its last partly filled buffer has
  // been taken over. Bytes may still sit in the spares at that moment.
  int32_t sourceDone;
  int32_t sinkDone;
};

// The control of each session's running reconstruction, set while the
// threads run; a session runs one transfer at a time.
ReconCtl* CtlOf(ssSession* s) { return static_cast<ReconCtl*>(s->reconCtl); }

// The handshakes, each called with the session mutex held.
void SignalAuxAttn(ssSession* s) {
  CtlOf(s)->attention = 1;
  pkBroadcastCondition(&s->wr2Conds[1]);
}

// Consumes the latch, so a signal given before the wait began is not lost. When both sides have
// failed, the source's code wins.
int WaitAuxAttn(ssSession* s) {
  ReconCtl* c = CtlOf(s);
  while (c->attention == 0) pkWaitCondition(&s->wr2Conds[1], &s->mutex);
  c->attention = 0;
  return s->sourceRc != 0 ? s->sourceRc : s->sinkRc;
}

// The source waits for an empty buffer in exchange for its full one.
int WaitBufEmpty(ssSession* s) {
  while (s->wrBufIsFull != 0 && s->sinkRc == 0) pkWaitCondition(&s->wrBufIsEmptyCond, &s->mutex);
  s->wrBufIsFull = 0;
  return s->sinkRc;
}

void SignalBufEmpty(ssSession* s) {
  s->wrBufIsFull = 0;
  pkBroadcastCondition(&s->wrBufIsEmptyCond);
}

// The sink waits for a drain buffer.
int WaitBufFull(ssSession* s) {
  ReconCtl* c = CtlOf(s);
  while (c->sinkHasBuf == 0 && s->sourceRc == 0) pkWaitCondition(&s->wr2Conds[0], &s->mutex);
  c->sinkHasBuf = 1;
  return s->sourceRc;
}

void SignalBufFull(ssSession* s) {
  CtlOf(s)->sinkHasBuf = 1;
  pkBroadcastCondition(&s->wr2Conds[0]);
}

// Testing idle alone is not enough: after Go the flag stays 1 until the thread has woken, and go
// still being 1 tells that state from a finished transfer.
void WaitIdle(ssSession* s, ssAuxHandshake& h) {
  while (h.idle == 0 || h.go != 0) pkWaitCondition(&h.idleCond, &s->mutex);
}

// Exchanges the buffers of two slots: B takes A's bytes, A is empty.
void DoSwitchBuffers(unsigned char** a, int32_t* countA, unsigned char** b, int32_t* countB) {
  unsigned char* t = *a;
  *a = *b;
  *b = t;
  *countB = *countA;
  *countA = 0;
}

// Returns 0 for a code that has no frame size here; ReconstructRtrv turns that into SS_INTERNAL
// before it divides by anything derived from the size.
int32_t FrameSizeOfCode(int32_t code) {
  switch (code) {
    case 4: return 4096;
    case 5: return 16384;
    case 6: return 32768;
    case 7: return 65536;
    case 9: return 262144;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// The sink: new frames into the target pool
// ---------------------------------------------------------------------------

// Writes `length` bytes, switching segments when the volume takes fewer.
int WriteAll(ssTxnDesc* d, unsigned char* at, int32_t length) {
  bool fresh = false;
  while (length > 0) {
    RECON_TRACE("Sink writing %d bytes of data.\n", length);
    int32_t written = 0;
    int rc = ss::DoWriteSeg(d, at, length, &written);
    if (rc != 0) return rc;
    RECON_TRACE("Sink wrote %d bytes of data.\n", written);
    if (written < 0 || written > length) {
      OUT_DIAG("Segment write reported %d bytes written of %d.~", written, length);
      return SS_INTERNAL;
    }
    if (written < length) {
      // An old segment that takes nothing is simply full. A newly allocated one that takes nothing
      // would make this loop allocate segments without end, so it is an error.
      if (written == 0 && fresh) {
        OUT_DIAG("New segment accepted no data.~");
        return SS_INTERNAL;
      }
      RECON_TRACE("Sink switching segments.\n");
      rc = ss::DoApplySeg(d);
      if (rc == 0) rc = ss::DoAllocSeg(d);
      if (rc != 0) return rc;
      fresh = true;
    } else {
      fresh = false;
    }
    at += written;
    length -= written;
  }
  return 0;
}

// Patches the data length at byte 12 of a header already placed in the buffer; the length is known
// only when the frame is full or the data end.
void PutLength(unsigned char* header, uint32_t length) { std::memcpy(header + 12, &length, 4); }

// Runs on the sink thread. It repeatedly takes recDrain1 from the coordinator, repacks its bytes
// behind new headers in recFill2, and writes a frame as soon as it is full. Input buffers carry
// bare data, so one full input buffer overflows a frame by the header's length and frame
// boundaries drift against buffer boundaries.
int ReconstructStore(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  ReconCtl* c = CtlOf(s);
  ssTxnDesc* d = SsCurTxn(s);
  // recFill2 takes no part in the coordinator's swaps, so this pointer stays valid for the whole
  // transfer and the buffer can be filled without the mutex.
  unsigned char* wbuf = s->recFill2;
  const int32_t frame = s->transBufSize;
  pkReleaseMutex(&s->mutex);
  // The first frame has sequence number 1 and a length of 0, which is replaced later by PutLength.
  // The copy in next keeps its 0, so a header built from it describes an empty frame.
  FrameHeader next{SS_FRAME_MAGIC, 2, SS_FRAME_HDR_LEN, 1, 0, c->serverId, U64(c->newId), 0};
  ss_PutFrameHeader(next, wbuf);
  s->nextFrameSeq = 2;
  int32_t used = SS_FRAME_HDR_LEN;
  uint32_t dataLen = 0;
  RECON_TRACE("Reconstruct sink thread allocating initial segment.\n");
  int rc = ss::DoAllocSeg(d);
  if (rc != 0) return rc;
  for (;;) {
    pkAcquireMutex(&s->mutex);
    RECON_TRACE("Reconstruct sink thread waiting for data.\n");
    if (WaitBufFull(s) != 0) {
      pkReleaseMutex(&s->mutex);
      return 0;  // the source's failure is the transfer's result
    }
    int32_t left = c->drainCount;
    const unsigned char* from = s->recDrain1;
    pkReleaseMutex(&s->mutex);
    // A zero count is the coordinator's end-of-data mark, given once the source is done and both
    // spares are empty.
    if (left == 0) break;
    while (left > 0) {
      int32_t take = frame - used < left ? frame - used : left;
      std::memcpy(wbuf + used, from, static_cast<size_t>(take));
      used += take;
      dataLen += static_cast<uint32_t>(take);
      from += take;
      left -= take;
      // Flushing at exactly full keeps used below frame at the top of each pass, so at the end
      // dataLen > 0 implies that there is room for at least one more byte.
      if (used == frame) {
        PutLength(wbuf, dataLen);
        // The CRC must come after PutLength, so that it is computed over the frame with its final
        // length.
        if (c->crc != 0) ss::AddFrameCrc(wbuf, used);
        rc = WriteAll(d, wbuf, frame);
        if (rc != 0) return rc;
        next.seqNum = static_cast<uint32_t>(s->nextFrameSeq++);
        ss_PutFrameHeader(next, wbuf);
        used = SS_FRAME_HDR_LEN;
        dataLen = 0;
      }
    }
    pkAcquireMutex(&s->mutex);
    // Gives recDrain1 back. The bytes have been copied by now, so the coordinator may swap the
    // buffer away as soon as the mutex is free.
    c->drainCount = 0;
    c->sinkHasBuf = 0;
    SignalAuxAttn(s);
    pkReleaseMutex(&s->mutex);
  }
  // The end of the data: the trailer after the last frame's data, or the
  // empty frame's own header.
  if (dataLen > 0) {
    PutLength(wbuf, dataLen);
    if (c->crc != 0) ss::AddFrameCrc(wbuf, used);
    FrameHeader trailer = next;
    trailer.seqNum = static_cast<uint32_t>(s->nextFrameSeq++);
    unsigned char bytes[SS_FRAME_HDR_LEN];
    ss_PutFrameHeader(trailer, bytes);
    // The trailer may not fit behind the data. With a 4096-byte frame and used = 4090, 6 bytes
    // fill up this buffer and the rest go out in a second write. That write reuses the start of
    // wbuf, which is possible only because the first has finished.
    int32_t first = frame - used < SS_FRAME_HDR_LEN ? frame - used : SS_FRAME_HDR_LEN;
    std::memcpy(wbuf + used, bytes, static_cast<size_t>(first));
    rc = WriteAll(d, wbuf, used + first);
    if (rc == 0 && first < SS_FRAME_HDR_LEN) {
      std::memcpy(wbuf, bytes + first, static_cast<size_t>(SS_FRAME_HDR_LEN - first));
      rc = WriteAll(d, wbuf, SS_FRAME_HDR_LEN - first);
    }
  } else {
    // The data ended exactly on a frame boundary, or there were none: wbuf already starts with the
    // next header, whose length of 0 makes it the trailer.
    rc = WriteAll(d, wbuf, SS_FRAME_HDR_LEN);
  }
  if (rc != 0) return rc;
  RECON_TRACE("Reconstruct sink thread applying final segment.\n");
  rc = ss::DoApplySeg(d);
  if (rc != 0) d->failed = 1;
  return rc;
}

// ---------------------------------------------------------------------------
// The source: the regions of the old frames
// ---------------------------------------------------------------------------

// Hands the full fill buffer over and takes the empty one received in
// exchange: 0, or the sink's failure.
int HandOverFill(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  RECON_TRACE("Source reconstruct thread signalling buffer full .\n");
  if (s->sinkRc == 0) s->wrBufIsFull = 1;
  SignalAuxAttn(s);
  int rc = WaitBufEmpty(s);
  // After an exchange the count is already 0; after a sink failure this discards the bytes that
  // were not taken.
  s->wrCount = 0;
  pkReleaseMutex(&s->mutex);
  return rc;
}

// Appends region bytes to the fill buffer, handing it over when full.
int FillBytes(ssSession* s, const unsigned char* from, int32_t n) {
  while (n > 0) {
    pkAcquireMutex(&s->mutex);
    unsigned char* fill = s->fillBuf;
    int32_t have = s->wrCount;
    pkReleaseMutex(&s->mutex);
    int32_t take = s->transBufSize - have < n ? s->transBufSize - have : n;
    std::memcpy(fill + have, from, static_cast<size_t>(take));
    from += take;
    n -= take;
    pkAcquireMutex(&s->mutex);
    s->wrCount = have + take;
    // Handing over at once when full means the buffer has free space whenever this function is
    // entered, so take is at least 1 and the loop advances.
    bool full = s->wrCount == s->transBufSize;
    pkReleaseMutex(&s->mutex);
    if (full) {
      int rc = HandOverFill(s);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

struct RegionPlan {
  // Counted in the stored stream, headers included, from the start of the first source segment.
  uint64_t bytesToSkip;
  // Data bytes, not counting the header, to throw away from the first frame read.
  int32_t skipInFirstFrame;
  uint32_t firstSeq;
  // Set when the region starts inside the frame whose header is still in lastFrameHdr; reading
  // then begins with data instead of a header.
  bool resumed;
  uint32_t resumedLeft;  // data bytes of the resumed frame still ahead
  uint64_t length;
};

// Reads one region (length 0: only hands over a partly filled buffer).
int RtrvRegion(ssSession* s, ssTxnDesc* d, unsigned char* rbuf, const RegionPlan& plan) {
  RECON_TRACE("Source retrieving region.\n");
  ReconCtl* c = CtlOf(s);
  // ReconstructRtrv makes this call after the last region to push out the final, partly filled
  // buffer. The buffer arguments are not used on this path, so they may be null.
  if (plan.length == 0) {
    pkAcquireMutex(&s->mutex);
    bool some = s->wrCount > 0;
    pkReleaseMutex(&s->mutex);
    return some ? HandOverFill(s) : 0;
  }
  const int32_t frame = s->transBufSize;
  const int32_t dataMax = frame - SS_FRAME_HDR_LEN;
  uint64_t remaining = plan.length;
  uint64_t skip = plan.bytesToSkip;
  unsigned char header[SS_FRAME_HDR_LEN];
  int32_t headerHave = 0;
  uint32_t frameLeft = plan.resumed ? plan.resumedLeft : 0;
  int32_t dropLeft = plan.resumed ? 0 : plan.skipInFirstFrame;
  // A resumed frame's header has been checked before, so the next header to arrive belongs to the
  // frame after it.
  uint32_t expected = plan.resumed ? plan.firstSeq + 1 : plan.firstSeq;
  const int32_t count = d->srcNumSegs;
  for (int32_t i = 0; i < count && remaining > 0; ++i) {
    const SegmentDesc& seg = d->srcSegs[i];
    uint64_t segSize = U64(seg.size);
    // A segment that lies wholly before the region is not opened. With segments of 1000 bytes and
    // skip = 2500, two are passed over and the third is entered with 500 left to skip.
    if (segSize <= skip) {
      if (TR_ENABLED(TR_SSTRANS)) {
        char text[32];
        TrPrintf(__FILE__, __LINE__, "Source skipping segment %d of %d (VolId=%d, Start=%d, Offset=%d Size=%s.\n",
                 i + 1, count, seg.volId, seg.start, seg.offset, I64toCh(seg.size, text, 10));
      }
      skip -= segSize;
      continue;
    }
    // The entry is what SegCancelled is asked about, so it is made before the segment is opened
    // and removed on each way out.
    ssOpenSeg* o = SsInsertOpenSeg(s->SessId, seg.volId, seg.start, seg.offset);
    if (o == nullptr) return SS_MEMORY;
    RECON_TRACE("Source opening segment %d of %d (VolId=%d, Start=%d, Offset=%d.\n", i + 1, count, seg.volId,
                seg.start, seg.offset);
    HiLo64 toSkip = H64(skip);
    int rc = ss::DoOpenSeg(d, seg, &toSkip);
    if (rc != 0) {
      SsRemoveOpenSeg(o);
      return rc;
    }
    // From here on the segment is open, and leaving in any way must go through this closure so
    // that the close and the removal of the entry both happen.
    auto closeWith = [&](int result) {
      RECON_TRACE("Source closing segment %d of %d.\n", i + 1, count);
      ss::DoCloseSeg(d);
      SsRemoveOpenSeg(o);
      return result;
    };
    if (ss::SegCancelled(o)) return closeWith(SS_SEG_CANCELLED);
    // DoOpenSeg gets the skip count by address; whatever it leaves there is skipped by DoSkipSeg
    // below.
    skip = U64(toSkip);
    if (skip > 0) {
      if (TR_ENABLED(TR_SSTRANS)) {
        char text[32];
        TrPrintf(__FILE__, __LINE__, "Source skipping %s bytes in segment %d.\n", I64toCh(H64(skip), text, 10),
                 i + 1);
      }
      rc = ss::DoSkipSeg(d, H64(skip), s);
      if (rc != 0) return closeWith(rc);
      skip = 0;
    }
    while (remaining > 0) {
      // frameLeft == 0 means a header is due, and just its outstanding bytes are requested.
      // Otherwise the rest of the frame's data is requested, capped at the size of rbuf.
      int32_t want = frameLeft == 0 ? SS_FRAME_HDR_LEN - headerHave : static_cast<int32_t>(frameLeft);
      if (want > frame) want = frame;
      RECON_TRACE("Source reading %d bytes from segment.\n", want);
      int32_t got = 0;
      // Cancellation is tested again before each read, so a long segment can be given up part way.
      rc = ss::SegCancelled(o) ? SS_SEG_CANCELLED : ss::DoReadSeg(d, rbuf, want, &got);
      if (rc == 0 && (got < 0 || got > want)) {
        OUT_DIAG("Segment read reported %d bytes read of %d.~", got, want);
        rc = SS_INTERNAL;
      }
      if (rc != 0) return closeWith(rc);
      RECON_TRACE("Source read %d bytes from segment.\n", got);
      if (got == 0) break;  // the segment's data are exhausted
      if (frameLeft == 0) {
        // A header, whole once all of its bytes are present.
        std::memcpy(header + headerHave, rbuf, static_cast<size_t>(got));
        headerHave += got;
        if (headerHave < SS_FRAME_HDR_LEN) continue;
        headerHave = 0;
        if (IsValidFrame(header, c->serverId, c->oldId.lo, c->oldId.hi, expected, s->lastFrameHdr) != 1)
          return closeWith(SS_FRAME_ERROR);
        uint32_t length = ss_GetFrameHeader(header).dataLen;
        // A length of 0 marks the trailer, which lies behind the last data byte, so it cannot
        // occur while region bytes are still due. A length above dataMax would run past the frame.
        if (length == 0 || length > static_cast<uint32_t>(dataMax)) {
          OUT_DIAG("Frame %u of %u.%u holds %u data bytes where region data were expected.~", expected,
                   c->oldId.hi, c->oldId.lo, length);
          // Clears the sequence number in the remembered header. Frames count from 1, so no later
          // region can match it and resume in this frame.
          std::memset(s->lastFrameHdr + 8, 0, 4);
          return closeWith(SS_FRAME_ERROR);
        }
        ++expected;
        frameLeft = length;
        continue;
      }
      frameLeft -= static_cast<uint32_t>(got);
      const unsigned char* at = rbuf;
      int32_t n = got;
      // Drops data in front of the region. This may consume the whole piece just read; n is then 0
      // and FillBytes does nothing.
      if (dropLeft > 0) {
        int32_t drop = dropLeft < n ? dropLeft : n;
        dropLeft -= drop;
        at += drop;
        n -= drop;
      }
      // The read went up to the end of the frame, but the region may end earlier; the surplus is
      // dropped.
      if (static_cast<uint64_t>(n) > remaining) n = static_cast<int32_t>(remaining);
      rc = FillBytes(s, at, n);
      if (rc != 0) return closeWith(rc);
      remaining -= static_cast<uint64_t>(n);
    }
    // Reached both when the region is complete and when the segment has run out; in the second
    // case the outer loop goes on with the next segment.
    closeWith(0);
  }
  if (remaining > 0) {
    OUT_DIAG("Premature end of segment group: %u.%u bytes of the region not found.~", H64(remaining).hi,
             H64(remaining).lo);
    return SS_FRAME_ERROR;
  }
  return 0;
}

// Runs on the source thread. For each region it translates the data offset into a position in the
// framed stream, narrows the segment list for sequential pools, and lets RtrvRegion do the
// reading.
int ReconstructRtrv(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  ReconCtl* c = CtlOf(s);
  ssTxnDesc* d = SsCurTxn(s);
  unsigned char* rbuf = s->recDrain2;
  pkReleaseMutex(&s->mutex);
  const int32_t frame = FrameSizeOfCode(c->srcFormat);
  // The transfer buffers and the old frames must have the same size, since the position arithmetic
  // and the buffer limits both use this one number.
  if (frame == 0 || frame != s->transBufSize) {
    OUT_DIAG("Unexpected data storage format code - %d.~", c->srcFormat);
    return SS_INTERNAL;
  }
  const uint64_t dataMax = static_cast<uint64_t>(frame - SS_FRAME_HDR_LEN);
  const int32_t fullCount = d->srcNumSegs;
  if (c->count <= 0) {
    OUT_DIAG("Never entered source reconstruction loop. srcNumBlocks = %d, bufPtr = %.8x, tranBufSize = %d, "
             "bytesToSkip = %d, bytesToSkipInFirstFrame = %d, writeBuffer = %.8x, writeCount = %d, region size = %d ~",
             fullCount, 0u, frame, 0, 0, 0u, 0, 0);
    d->failed = 1;
    return SS_INTERNAL;
  }
  int rc = 0;
  for (int32_t k = 0; k < c->count && rc == 0; ++k) {
    // The previous region may have shortened the list, so it is restored before the next one is
    // planned.
    d->srcNumSegs = fullCount;
    uint64_t off = U64(c->offsets[k]), len = U64(c->lengths[k]);
    RegionPlan plan{};
    // With D = dataMax, a region at data offset 2D + 100 gives q = 2 and r = 100: skip two whole
    // frames, expect frame 3 first, and drop 100 of its data bytes.
    uint64_t q = off / dataMax, r = off % dataMax;
    plan.bytesToSkip = q * static_cast<uint64_t>(frame);
    plan.skipInFirstFrame = static_cast<int32_t>(r);
    plan.firstSeq = static_cast<uint32_t>(q + 1);
    plan.length = len;
    FrameHeader last = ss_GetFrameHeader(s->lastFrameHdr);
    // On a sequential pool a region can begin in the frame reached last. The position then goes
    // past that frame's header too: for q = 2, r = 100 it is two frames plus the header plus 100,
    // and with dataLen 3000 there are 2900 bytes left in the frame.
    if (d->srcStrategy == SS_STRATEGY_SEQ && last.seqNum == q + 1 && last.segGroupId == U64(c->oldId) &&
        last.dataLen > r) {
      plan.resumed = true;
      plan.bytesToSkip = q * static_cast<uint64_t>(frame) + r + SS_FRAME_HDR_LEN;
      plan.skipInFirstFrame = 0;
      plan.resumedLeft = last.dataLen - static_cast<uint32_t>(r);
    } else {
      // No resume: the remembered sequence number is cleared, so the old header cannot be taken
      // for the current position.
      std::memset(s->lastFrameHdr + 8, 0, 4);
    }
    rc = ss::ValidatePartialRtrv(d->srcSegs, fullCount, frame, c->offsets[k], c->lengths[k], nullptr);
    if (rc != 0) break;
    if (d->srcStrategy == SS_STRATEGY_SEQ) {
      uint64_t end = off + len;
      // Converts the region's end to the framed stream by adding one header per frame begun. An
      // end at 2D + 100 touches three frames and so becomes 2D + 100 plus three header lengths.
      uint64_t lastByte = end + SS_FRAME_HDR_LEN * ((end + dataMax - 1) / dataMax);
      RECON_TRACE("Looking for last sequential segment with lastByte=%u.%u\n", H64(lastByte).hi, H64(lastByte).lo);
      for (int32_t i = 0; i < fullCount; ++i) {
        uint64_t size = U64(d->srcSegs[i].size);
        if (size <= lastByte) {
          lastByte -= size;
          continue;
        }
        // Limits RtrvRegion to the segments up to the one holding the region's end. With segments
        // of 10000 bytes and lastByte = 25000, the third is chosen, srcNumSegs becomes 3 and
        // lastByte becomes 5000 within it.
        d->srcNumSegs = i + 1;
        d->lastByte = H64(lastByte);
        d->lastByteVolId = d->srcSegs[i].volId;
        d->twoSidedSegs = i > 0 && d->srcSegs[i - 1].volId == d->srcSegs[i].volId ? 1 : 0;
        RECON_TRACE("Found last sequential segment: lastByte=%u.%u, lastByteVolId=%d, numSegs=%d., twoSidedSegs=%c\n",
                    d->lastByte.hi, d->lastByte.lo, d->lastByteVolId, d->srcNumSegs, d->twoSidedSegs != 0 ? 'T' : 'F');
        break;
      }
    } else {
      d->lastByte = HiLo64{0, 0};
      d->lastByteVolId = 0;
    }
    RECON_TRACE("Source retrieving region %d of %d, bytesToSkip = %d, bytesToSkipInFirstFrame = %d, region size = %d\n",
                k + 1, c->count, static_cast<int>(plan.bytesToSkip), plan.skipInFirstFrame, static_cast<int>(len));
    rc = RtrvRegion(s, d, rbuf, plan);
  }
  d->srcNumSegs = fullCount;
  d->lastByte = HiLo64{0, 0};
  d->lastByteVolId = 0;
  d->twoSidedSegs = 0;
  // Flushes what the last region left in the fill buffer. It must happen before this function
  // returns, because the coordinator takes sourceDone to mean that nothing more will come.
  if (rc == 0) rc = RtrvRegion(s, d, nullptr, RegionPlan{});
  if (rc != 0) d->failed = 1;
  return rc;
}

// ---------------------------------------------------------------------------
// The two auxiliary threads
// ---------------------------------------------------------------------------

int AuxReconLoop(ssSession* s, bool source) {
  ssAuxHandshake& h = source ? s->aux1 : s->aux2;
  const char* who = source ? "source" : "sink";
  RECON_TRACE("Auxiliary reconstruct %s thread created.\n", who);
  pkAcquireMutex(&s->mutex);
  for (;;) {
    RECON_TRACE("Auxiliary reconstruct %s thread entering idle state.\n", who);
    h.idle = 1;
    pkBroadcastCondition(&h.idleCond);
    while (h.go == 0) pkWaitCondition(&h.goCond, &s->mutex);
    h.go = 0;
    h.idle = 0;
    // Termination arrives through the same go signal, with terminate set beside it.
    if (h.terminate != 0) break;
    pkReleaseMutex(&s->mutex);
    RECON_TRACE("Auxiliary reconstruct %s thread starting transfer.\n", who);
    int rc = source ? ReconstructRtrv(s) : ReconstructStore(s);
    // The mutex is now held until the wait for the next go. When the coordinator sees the done
    // flag, the thread has therefore already marked itself idle and makes no more use of the
    // control block.
    pkAcquireMutex(&s->mutex);
    ReconCtl* c = CtlOf(s);
    if (source) {
      s->sourceRc = rc;
      if (c != nullptr) c->sourceDone = 1;
    } else {
      s->sinkRc = rc;
      if (c != nullptr) c->sinkDone = 1;
    }
    if (rc != 0) {
      // Wake the other side's waits too.
      pkBroadcastCondition(&s->wrBufIsEmptyCond);
      pkBroadcastCondition(&s->wr2Conds[0]);
    }
    if (c != nullptr) SignalAuxAttn(s);
  }
  h.terminate = 0;
  pkBroadcastCondition(&h.terminateCond);
  pkReleaseMutex(&s->mutex);
  return 0;
}

int SsAuxReconSrcThread(void* argument) { return AuxReconLoop(static_cast<ssSession*>(argument), true); }
int SsAuxReconSinkThread(void* argument) { return AuxReconLoop(static_cast<ssSession*>(argument), false); }

// Starts both threads and waits until each is idle: 0 or 266. The session
// mutex is held.
int StartAuxThreads(ssSession* s) {
  int number = 0;
  if (pkBeginNamedThread(SsAuxReconSrcThread, s, nullptr, &number, "SsAuxReconSrcThread") != 0) {
    OUT_DIAG("Error starting auxiliary reconstruct source thread.~");
    return SS_NO_THREAD;
  }
  s->aux1.started = 1;
  s->aux1.threadNumber = number;
  WaitIdle(s, s->aux1);
  if (pkBeginNamedThread(SsAuxReconSinkThread, s, nullptr, &number, "SsAuxReconSinkThread") != 0) {
    OUT_DIAG("Error starting auxiliary reconstruct sink thread.~");
    return SS_NO_THREAD;
  }
  s->aux2.started = 1;
  s->aux2.threadNumber = number;
  WaitIdle(s, s->aux2);
  return 0;
}

// Called with the session mutex held. Clearing terminate makes the thread run a transfer instead
// of ending.
void Go(ssAuxHandshake& h) {
  h.terminate = 0;
  h.go = 1;
  pkBroadcastCondition(&h.goCond);
}

// The coordination of one running reconstruction: moves the filled buffers
// toward the sink in order until both threads are done. The session mutex
// is held on entry and exit.
int Coordinate(ssSession* s, ssTxnDesc* d) {
  ReconCtl* c = CtlOf(s);
  for (;;) {
    int rc = WaitAuxAttn(s);
    if (rc != 0) {
      d->failed = 1;
      // Both threads must be idle before returning, because the control block lives on the
      // caller's stack. The source is released and awaited first, then the sink; each leaves its
      // wait on the other's failure code.
      SignalBufEmpty(s);
      WaitIdle(s, s->aux1);
      SignalBufFull(s);
      WaitIdle(s, s->aux2);
      return rc;
    }
    if (c->sourceDone != 0 && c->sinkDone != 0) return 0;
    const bool sourceWaits = s->wrBufIsFull != 0;
    const bool sinkWaits = c->sinkHasBuf == 0 && c->sinkDone == 0;
    // The direct way past the spares is open only while both are empty; otherwise newer bytes
    // would overtake older ones.
    if (sourceWaits && sinkWaits && c->spare1Count == 0 && c->spare2Count == 0) {
      DoSwitchBuffers(&s->fillBuf, &s->wrCount, &s->recDrain1, &c->drainCount);
      SignalBufFull(s);
      SignalBufEmpty(s);
      continue;
    }
    if (sinkWaits) {
      if (c->spare2Count > 0) {
        DoSwitchBuffers(&s->recFill1, &c->spare2Count, &s->recDrain1, &c->drainCount);
        // Moves the younger spare up, which keeps the order and frees drainBuf for the source's
        // buffer further down in the same pass.
        if (c->spare1Count > 0) DoSwitchBuffers(&s->drainBuf, &c->spare1Count, &s->recFill1, &c->spare2Count);
        SignalBufFull(s);
      } else if (c->spare1Count > 0) {
        DoSwitchBuffers(&s->drainBuf, &c->spare1Count, &s->recDrain1, &c->drainCount);
        SignalBufFull(s);
      } else if (c->sourceDone != 0 && !sourceWaits) {
        c->drainCount = 0;  // the sink's end of data
        SignalBufFull(s);
      }
    }
    // If both spares are occupied, none of the cases applies and the source stays blocked until
    // the sink's next signal. This limits how far reading can run ahead of writing.
    if (sourceWaits) {
      if (c->spare1Count == 0 && c->spare2Count == 0) {
        DoSwitchBuffers(&s->fillBuf, &s->wrCount, &s->recFill1, &c->spare2Count);
        SignalBufEmpty(s);
      } else if (c->spare2Count > 0 && c->spare1Count == 0) {
        DoSwitchBuffers(&s->fillBuf, &s->wrCount, &s->drainBuf, &c->spare1Count);
        SignalBufEmpty(s);
      } else if (c->spare1Count > 0 && c->spare2Count == 0) {
        DoSwitchBuffers(&s->drainBuf, &c->spare1Count, &s->recFill1, &c->spare2Count);
        DoSwitchBuffers(&s->fillBuf, &s->wrCount, &s->drainBuf, &c->spare1Count);
        SignalBufEmpty(s);
      }
    }
  }
}

}  // namespace

int ssReconstruct(ssSession* s, tmTxnDesc* transaction, int32_t serverId, HiLo64 oldAggrId, int32_t priority,
                  int32_t srcPoolId, int32_t srcFormat, const HiLo64* regionOffsets, const HiLo64* regionLengths,
                  int32_t regionCount, const SegmentDesc* srcSegs, int32_t srcCount, HiLo64 newAggrId,
                  int32_t targetPoolId, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot,
                  HiLo64* storedSize, HiLo64* occupiedSize, int32_t* dataFormat) {
  // The outputs are cleared before the first check, so a caller finds null and zero after any
  // failure.
  if (segs != nullptr) *segs = nullptr;
  if (numSegs != nullptr) *numSegs = 0;
  if (storedSize != nullptr) *storedSize = HiLo64{0, 0};
  if (occupiedSize != nullptr) *occupiedSize = HiLo64{0, 0};
  if (dataFormat != nullptr) *dataFormat = 0;
  if (s == nullptr || srcCount < 0 || (srcCount > 0 && srcSegs == nullptr) || regionCount < 0 ||
      (regionCount > 0 && (regionOffsets == nullptr || regionLengths == nullptr))) {
    OUT_DIAG("Invalid reconstruction request for aggregate %u.%u.~", oldAggrId.hi, oldAggrId.lo);
    return SS_INTERNAL;
  }
  // 1. The transaction and its transfer type.
  ssTxnDesc* d = ss::JoinTransferTxn(transaction, s);
  if (d == nullptr) return SS_INTERNAL;
  // Marks the transaction as failed along with returning the code. Returns that bypass it, such as
  // those for an unavailable pool or a volume conflict, leave the flag as it is here.
  auto failed = [&](int rc) {
    d->failed = 1;
    return rc;
  };
  // The first transfer fixes the type for the transaction; a later one of another type is refused.
  if (d->transferType == 0) d->transferType = 3;
  if (d->transferType != 3) {
    OUT_DIAG("Mixed transfer types not permitted within txn.~");
    return SS_INTERNAL;
  }
  // 2. Both pools hold native data.
  int32_t srcDataFormat = 0, targetDataFormat = 0;
  int rc = ss::PoolFormats(transaction, srcPoolId, targetPoolId, nullptr, &srcDataFormat, &targetDataFormat);
  if (rc != 0) return failed(rc);
  ssVars* v = SsAnchor();
  if (srcDataFormat != 0 && srcDataFormat != 2) {
    OUT_DIAG("Attempting to reconstruct data from non-native storage pool");
    return failed(SS_INTERNAL);
  }
  if (targetDataFormat != 0 && targetDataFormat != 2) {
    OUT_DIAG("Attempting to reconstruct data to non-native storage pool");
    return failed(SS_INTERNAL);
  }
  // 3. and 4. The source pool and its volumes are available.
  char srcName[SS_POOL_NAME_SIZE] = "";
  int32_t srcStrategy = 0, srcClass = 0, srcAccess = 0, targetCrc = 0;
  // The pool's values are copied while the anchor's mutex is held. After the release, src is only
  // compared with null and not followed.
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* src = SsFindPool(srcPoolId);
  if (src != nullptr) {
    srcStrategy = src->strategy;
    srcClass = src->classId;
    srcAccess = src->access;
    std::memcpy(srcName, src->name, SS_POOL_NAME_SIZE);
  }
  if (ssPoolDesc* target = SsFindPool(targetPoolId)) targetCrc = target->crcData;
  pkReleaseMutex(&v->mutex);
  if (src == nullptr) {
    OUT_DIAG("Source pool id %d not found.~", srcPoolId);
    return failed(SS_INTERNAL);
  }
  if (srcAccess == 2) {
    pkAcquireMutex(&s->mutex);
    // The message is issued once per session, though each attempt still returns SS_UNAVAILABLE.
    // The flag is tested and set under the mutex, so two callers cannot both be first.
    bool first = s->msg1430Issued == 0;
    s->msg1430Issued = 1;
    pkReleaseMutex(&s->mutex);
    if (first) outMsgf(1430, __FILE__, __LINE__, srcName);
    return SS_UNAVAILABLE;
  }
  if (srcStrategy == SS_STRATEGY_DISK) {
    pkAcquireMutex(&s->mutex);
    bool excluded = false;
    for (int32_t i = 0; i < srcCount && s->excludeDiskCount > 0 && !excluded; ++i)
      excluded = SsTestVolInList(srcSegs[i].volId, s->excludeDiskVols, s->excludeDiskCount) != 0;
    pkReleaseMutex(&s->mutex);
    if (excluded) return SS_UNAVAILABLE;
  }
  // 5. The target pool is open with space reserved in it.
  if (rc = ss::CheckTargetReserved(d, targetPoolId); rc != 0) return rc;
  // 6. and 7. The identity of the transfer and its buffers, every one a
  // source frame long.
  d->serverId = serverId;
  d->segGroupId = oldAggrId;
  d->mpPriority = priority;
  d->mountWaitMode = 0;
  int32_t config = 0;
  if (SsDoCalBufConfig(srcFormat, &config) != 0) return failed(SS_INTERNAL);
  // recFill2 and recDrain2 are tested as well: they are the frame buffers of the sink and the
  // source, without which neither thread can work.
  if (SsSetTransferBuffers(s, SS_XFER_RECON, HiLo64{0, 0}, config) != 0 || s->recFill2 == nullptr ||
      s->recDrain2 == nullptr) {
    TRACE(TR_SSTRANS, "SsSetTransferBuffers failed in No Memory\n");
    return failed(SS_MEMORY);
  }
  // 8. Within one pool the source volumes must not be written.
  if (srcPoolId == targetPoolId) {
    ss::FreeSrcVolList(s);
    rc = ss::BuildExcludeList(d, s, srcSegs, srcCount);
    if (rc == SS_VOLUME_CONFLICT) return rc;
    if (rc != 0) return failed(SS_MEMORY);
  }
  // 9. and 10. The threads, idle, and the shared state.
  ReconCtl ctl{};
  ctl.offsets = regionOffsets;
  ctl.lengths = regionLengths;
  ctl.count = regionCount;
  ctl.srcFormat = srcFormat;
  ctl.serverId = static_cast<uint32_t>(serverId);
  ctl.oldId = oldAggrId;
  ctl.newId = newAggrId;
  ctl.crc = targetCrc;
  pkAcquireMutex(&s->mutex);
  // Either both threads exist or neither does. Existing ones must be idle with no go pending, or
  // the new go would be mixed up with an earlier transfer.
  if (s->aux1.started == 0 && s->aux2.started == 0) {
    rc = StartAuxThreads(s);
    if (rc != 0) {
      pkReleaseMutex(&s->mutex);
      OUT_DIAG("Could not start auxiliary reconstruct threads.~");
      return failed(rc);
    }
  } else if (s->aux1.started == 0 || s->aux2.started == 0) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Auxiliary reconstruct threads in illegal state.~");
    return failed(SS_INTERNAL);
  } else if (s->aux1.idle == 0 || s->aux1.go != 0 || s->aux2.idle == 0 || s->aux2.go != 0) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Auxiliary reconstruct threads not in idle state.~");
    return failed(SS_INTERNAL);
  }
  // Remains of an earlier transfer must be gone before the threads start: a leftover sourceRc or
  // sinkRc would end the first waits at once as a failure.
  s->wrCount = 0;
  s->wrBufIsFull = 0;
  s->wrBufIsEmpty = 1;
  s->noDataYet = 1;
  s->bufLeft = s->transBufSize;
  s->sourceRc = 0;
  s->sinkRc = 0;
  s->curTxnDesc = d;
  s->reconCtl = &ctl;
  ss::SetTransferPools(d, srcPoolId, srcStrategy, srcClass, srcName, srcSegs, srcCount);
  ss::ResetWrittenSegs(d);
  pkReleaseMutex(&s->mutex);
  // For a failure before Go: the threads are still idle, so dropping the two pointers is enough
  // and nobody has to be awaited.
  auto detach = [&]() {
    pkAcquireMutex(&s->mutex);
    s->reconCtl = nullptr;
    s->curTxnDesc = nullptr;
    pkReleaseMutex(&s->mutex);
  };
  // 11. The mount points.
  rc = AsSetupCopy(d);
  if (rc != 0) {
    detach();
    return failed(rc);
  }
  // 12. Both threads begin.
  pkAcquireMutex(&s->mutex);
  // The mutex stays held from here into Coordinate, whose waits release it; the threads make their
  // first step during such a wait.
  Go(s->aux1);
  Go(s->aux2);
  RECON_TRACE("Reconstruct has begun transfer.\n");
  rc = Coordinate(s, d);
  s->reconCtl = nullptr;
  s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
  if (rc != 0) {
    // Resets the frame state in the session, so the next transfer neither continues this numbering
    // nor resumes in the last frame read. Coordinate has already marked the transaction as failed.
    s->nextFrameSeq = 0;
    std::memset(s->lastFrameHdr + 8, 0, 4);
    ss::ResetWrittenSegs(d);
    return rc;
  }
  RECON_TRACE("Reconstruct has ended transfer.\n");
  ss::DoReleaseSpace(d);
  d->reservation = nullptr;
  if (srcPoolId == targetPoolId) ss::FreeSrcVolList(s);
  const int32_t code = ss::FormatCodeOfFrameSize(s->transBufSize);
  // Even a transfer without data bytes writes a trailer, so a successful one has at least one
  // segment and totals above zero. Anything else is treated as corrupted state and goes to
  // pkAbort.
  if (d->numSegs <= 0 || d->segs == nullptr || U64(d->total1) == 0 || U64(d->total2) == 0) {
    OUT_DIAG("Invalid number of segments or size, snkNumSegs = %d, totalSize = %u.%u, totalPhysicalSize = %u.%u~",
             d->numSegs, d->total1.hi, d->total1.lo, d->total2.hi, d->total2.lo);
    pkAbort("SSRECONS001");
    return SS_INTERNAL;
  }
  // The results are filled in only here, after the sink has applied its final segment and the
  // totals have been checked.
  if (storedSize != nullptr) *storedSize = d->total1;
  if (occupiedSize != nullptr) *occupiedSize = d->total2;
  if (dataFormat != nullptr) *dataFormat = code;
  ss::HandOverSegments(d, segs, numSegs, inlineSlot);
  s->nextFrameSeq = 0;
  return 0;
}
