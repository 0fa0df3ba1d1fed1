// The retrieve of a stored object or of a byte range of it: the checks and
// the positioning of a partial retrieve (whole frames skipped by the volume,
// resumption inside the frame where the session's last retrieve stopped,
// the last segment needed), and the framed sink on the calling thread that
// checks every header and CRC and hands the data to the caller's sink. The
// source is the auxiliary thread (storage/ss_aux.cpp). See
// storage/README.md ("Transfers").
#include <cstring>

#include "kernel/crc.h"
#include "kernel/tm.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

constexpr int kSeq = 8, kDataLen = 12, kSegGroup = 20;

uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

uint32_t LastSeq(const ssSession* s) {
  uint32_t v;
  std::memcpy(&v, s->lastFrameHdr + kSeq, 4);
  return v;
}
void ClearLastSeq(ssSession* s) { std::memset(s->lastFrameHdr + kSeq, 0, 4); }

// Ends the sink's side with `rc` in sinkRc: the source told, idle awaited.
int EndSink(ssSession* s, int sinkRc, int result) {
  pkAcquireMutex(&s->mutex);
  s->sinkRc = sinkRc;
  if (sinkRc != SS_STOP) TRACE(TR_SSTRANS, "Sink signalling final wr buf empty.\n");
  ss::SignalBufEmpty(s);
  TRACE(TR_SSTRANS, "Sink waiting for source to go idle.\n");
  ss::WaitAuxIdle(s);
  s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
  return result;
}

// The volume that holds byte `at` of the stored stream of the transfer's
// segments, in `name` (empty when it cannot be had).
void VolumeAt(const ssTxnDesc* d, uint64_t at, char* name, size_t size) {
  name[0] = '\0';
  int32_t volId = 0;
  for (int32_t i = 0; i < d->srcNumSegs && d->srcSegs != nullptr; ++i) {
    volId = d->srcSegs[i].volId;
    uint64_t length = U64(d->srcSegs[i].size);
    if (at < length) break;
    at -= length;
  }
  if (volId == 0) return;
  char buffer[SS_QUERY_VOL_NAME_SIZE + 1] = "";
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) return;
  if (ssGetVolName(t, volId, buffer) == 0) std::snprintf(name, size, "%s", buffer);
  else std::snprintf(name, size, "(id %d)", volId);
  tmEnd(t);
}

int RtrvFailed(ssTxnDesc* d, int rc) {
  d->failed = 1;
  return rc;
}

// The framed sink's state across the buffers of one retrieve: the frame
// being read, the range still to send and the CRC check of the frame.
struct FramedSink {
  // What a step answers: go on in this buffer, wait for the next one, or
  // the transfer is over with `result`.
  enum Step { kGoOn, kNextBuffer, kDone };

  ssSession* s;
  ssTxnDesc* d;
  SsDataSink sink;
  void* context;
  int partial;
  int32_t limit;
  uint32_t serverId;
  HiLo64 id;
  uint32_t expected;
  int32_t skipFirst;
  uint64_t remaining;
  bool firstData = true;
  bool trailerSeen = false;
  uint32_t frameLeft = 0;
  unsigned char header[SS_FRAME_HDR_LEN] = {};
  int32_t headerHave = 0;
  // The CRC check of the current frame: over every data byte of a frame
  // whose header was read, those skipped and those sent alike; a partial
  // retrieve that has sent its range reads on to the end of that frame
  // (draining) so that no byte it sent goes unchecked.
  bool crcOn = false;
  bool draining = false;
  uint32_t crcValue = 0, crcCount = 0, crcSaved = 0, crcLen = 0, crcSeq = 0;
  // Where the current buffer and the current frame's data begin in the
  // stored stream of the segments (for naming the volume of a bad frame).
  uint64_t streamAt = 0, frameDataAt = 0;
  int result = 0;

  Step Done(int sinkRc, int rc) {
    result = EndSink(s, sinkRc, rc);
    return kDone;
  }
  Step FrameError() { return Done(SS_FRAME_ERROR, SS_FRAME_ERROR); }

  // Feeds `count` data bytes of the frame to its check: false after the
  // messages when the frame is complete and its CRC differs.
  bool CheckCrc(const unsigned char* bytes, uint32_t count) {
    if (!crcOn || count == 0) return true;
    if (vek_crc_32(bytes, static_cast<int>(count), &crcValue) != 0)
      TRACE(TR_CRCDATA, "Error calculating crc on thread.\n");
    crcCount += count;
    if (crcCount < crcLen) return true;
    crcOn = false;
    if (crcValue != crcSaved) {
      TRACE(TR_CRCDATA,
            "CRC BAD (generated crc %u to saved crc %u generated for frame %u (segId %u %u) for numBytes %u "
            "(frameLen %u)).\n",
            crcValue, crcSaved, crcSeq, id.hi, id.lo, crcCount, crcLen);
      char volume[SS_QUERY_VOL_NAME_SIZE + 16];
      VolumeAt(d, frameDataAt, volume, sizeof volume);
      outMsgf(1447, volume, id.hi, id.lo, crcSeq);
      ClearLastSeq(s);
      return false;
    }
    TRACE(TR_CRCDATA, "CRC GOOD (generated crc %u to saved crc %u generated for frame %u (segId %u %u)).\n",
          crcValue, crcSaved, crcSeq, id.hi, id.lo);
    crcValue = crcCount = 0;
    return true;
  }

  // Resuming inside the frame where the last retrieve stopped, when it did.
  // A disk pool resumes at a block boundary of the stored frame: at its
  // start (-32, the frame's header is then read as bytes to skip) or at a
  // later block.
  Step ResumeInFrame() {
    firstData = false;
    if (LastSeq(s) == 0) return kGoOn;
    FrameHeader last = ss_GetFrameHeader(s->lastFrameHdr);
    int64_t inFrame = d->bytesToSkipInFrame;
    if (inFrame < -static_cast<int64_t>(SS_FRAME_HDR_LEN) || inFrame > static_cast<int64_t>(last.dataLen)) {
      OUT_DIAG("Resumption at byte %d of a frame of %u bytes.~", d->bytesToSkipInFrame, last.dataLen);
      ClearLastSeq(s);
      return FrameError();
    }
    frameLeft = static_cast<uint32_t>(static_cast<int64_t>(last.dataLen) - inFrame);
    ++expected;
    if (frameLeft == 0) ClearLastSeq(s);
    return kGoOn;
  }

  // The next frame header, gathered across buffers and checked; the
  // trailer ends the segment group.
  Step ReadHeader(const unsigned char* buf, int32_t n, int32_t& pos) {
    if (headerHave > 0)
      TRACE(TR_SSTRANS, "Sink finishing %d bytes of frame header.\n", SS_FRAME_HDR_LEN - headerHave);
    int32_t take = SS_FRAME_HDR_LEN - headerHave;
    if (take > n - pos) take = n - pos;
    std::memcpy(header + headerHave, buf + pos, static_cast<size_t>(take));
    headerHave += take;
    pos += take;
    if (headerHave < SS_FRAME_HDR_LEN) {
      TRACE(TR_SSTRANS, "Sink has partial frame header (%d bytes).\n", headerHave);
      return kNextBuffer;
    }
    headerHave = 0;
    bool valid = IsValidFrame(header, serverId, id.lo, id.hi, expected, s->lastFrameHdr) == 1;
    FrameHeader f = ss_GetFrameHeader(header);
    if (valid && limit > 0 && f.dataLen > static_cast<uint32_t>(limit)) {
      OUT_DIAG("Frame %u of %u.%u claims %u data bytes, more than its frame holds (%d).~", f.seqNum, id.hi, id.lo,
               f.dataLen, limit);
      ClearLastSeq(s);
      valid = false;
    }
    if (!valid) return FrameError();
    ++expected;
    if (f.dataLen == 0) {
      trailerSeen = true;
      ClearLastSeq(s);
      if (pos < n) {
        OUT_DIAG("Extra data after end of segment group.~");
        return FrameError();
      }
      return kGoOn;
    }
    frameLeft = f.dataLen;
    TRACE(TR_SSTRANS, "Sink new frame left = %d.\n", static_cast<int>(frameLeft));
    crcOn = f.version >= 3 && f.seqNum != 0;
    frameDataAt = streamAt + static_cast<uint64_t>(pos);
    crcValue = crcCount = 0;
    crcSaved = f.crc;
    crcLen = f.dataLen;
    crcSeq = f.seqNum;
    return kGoOn;
  }

  // The data bytes of the current frame in this buffer: checked, and
  // skipped, sent or (after the range) drained.
  Step TakeData(const unsigned char* buf, int32_t n, int32_t& pos) {
    uint32_t count = frameLeft;
    if (static_cast<uint32_t>(n - pos) < count) count = static_cast<uint32_t>(n - pos);
    if (draining) {
      // The rest of the last frame of the range, checked and not sent;
      // the session still resumes inside that frame.
      if (!CheckCrc(buf + pos, count)) return FrameError();
      pos += static_cast<int32_t>(count);
      frameLeft -= count;
      if (frameLeft == 0 || !crcOn) {
        TRACE(TR_SSTRANS, "Sink interrupting transfer, requested number of bytes sent.\n");
        return Done(SS_STOP, 0);
      }
      return kGoOn;
    }
    if (partial != 0 && skipFirst > 0) {
      uint32_t skip = static_cast<uint32_t>(skipFirst) < count ? static_cast<uint32_t>(skipFirst) : count;
      TRACE(TR_SSTRANS, "Sink skipping %d bytes in frame %d.\n", static_cast<int>(skip), static_cast<int>(expected - 1));
      if (!CheckCrc(buf + pos, skip)) return FrameError();
      pos += static_cast<int32_t>(skip);
      frameLeft -= skip;
      skipFirst -= static_cast<int32_t>(skip);
      if (frameLeft == 0) ClearLastSeq(s);
      return kGoOn;
    }
    if (partial != 0 && count > remaining) {
      count = static_cast<uint32_t>(remaining);
      TRACE(TR_SSTRANS, "Sink adjusting byte count to send only %d bytes from last data buffer.\n",
            static_cast<int>(count));
    }
    TRACE(TR_SSTRANS, "Sink sending %d bytes.\n", static_cast<int>(count));
    if (!CheckCrc(buf + pos, count)) return FrameError();
    if (count > 0) {
      int rc = sink(context, buf + pos, static_cast<int32_t>(count));
      if (rc != 0) return Done(rc, rc == 13 ? static_cast<int>(SS_FRAME_ERROR) : static_cast<int>(SS_SINK_FAILED));
    }
    pos += static_cast<int32_t>(count);
    frameLeft -= count;
    remaining -= count;
    if (frameLeft == 0) ClearLastSeq(s);
    if (partial != 0 && remaining == 0) {
      if (crcOn && frameLeft > 0) {
        draining = true;
        return kGoOn;
      }
      TRACE(TR_SSTRANS, "Sink interrupting transfer, requested number of bytes sent.\n");
      return Done(SS_STOP, 0);
    }
    return kGoOn;
  }

  // Every byte of one buffer from the source: false when the transfer is
  // over (its answer in `result`).
  bool TakeBuffer(const unsigned char* buf, int32_t n) {
    int32_t pos = 0;
    while (pos < n) {
      Step step = kGoOn;
      if (firstData) step = ResumeInFrame();
      if (step == kGoOn) step = frameLeft == 0 ? ReadHeader(buf, n, pos) : TakeData(buf, n, pos);
      if (step == kDone) return false;
      if (step == kNextBuffer) break;
    }
    return true;
  }

  // The source's end of data: sound after the trailer or the range sent.
  int AtEndOfData() {
    EndSink(s, 0, 0);
    // The range was sent; the source ended before the end of its frame.
    if (draining) return 0;
    if (trailerSeen) {
      TRACE(TR_SSTRANS, "Sink has ended RTRV transfer.\n");
      return 0;
    }
    OUT_DIAG("Premature end of segment group.~");
    return SS_FRAME_ERROR;
  }
};

}  // namespace

namespace ss {

int ValidatePartialRtrv(const SegmentDesc* segs, int32_t count, int32_t frameSize, HiLo64 offset, HiLo64 length,
                        HiLo64* objectSize) {
  uint64_t stored = 0;
  for (int32_t i = 0; i < count; ++i) stored += U64(segs[i].size);
  uint64_t f = static_cast<uint64_t>(frameSize);
  uint64_t frames = stored / f;
  if (stored % f > SS_FRAME_HDR_LEN) ++frames;
  uint64_t overhead = frames * SS_FRAME_HDR_LEN + SS_FRAME_HDR_LEN;
  uint64_t size = stored > overhead ? stored - overhead : 0;
  if (objectSize != nullptr) *objectSize = H64(size);
  uint64_t off = U64(offset), len = U64(length);
  if (off >= size) return SS_OFFSET_BEYOND;
  if (len > size || off + len > size) return SS_RANGE_BEYOND;
  return 0;
}

int RtrvFramed(ssSession* s, ssTxnDesc* d, SsDataSink sink, void* context, int partial, uint32_t startingFrame,
               int32_t bytesToSkipInFirstFrame, HiLo64 length, int32_t formatCode) {
  FramedSink k{s, d, sink, context, partial, FrameLimitOfFormat(formatCode), static_cast<uint32_t>(d->serverId),
               d->segGroupId, startingFrame, bytesToSkipInFirstFrame, U64(length)};
  k.streamAt = U64(d->bytesToSkip);
  ss::GoAux(s, 0);
  TRACE(TR_SSTRANS, "Sink is starting RTRV transfer.\n");
  bool taken = false;  // the next buffer was taken at the end of the last one
  for (;;) {
    pkAcquireMutex(&s->mutex);
    TRACE(TR_SSTRANS, "Sink waiting for data.\n");
    int src = taken ? 0 : WaitBufFull(s);
    taken = false;
    if (src != 0) {
      s->sinkRc = SS_SINK_FAILED;
      WaitAuxIdle(s);
      s->curTxnDesc = nullptr;
      pkReleaseMutex(&s->mutex);
      return src;
    }
    int32_t n = s->wrCount;
    const unsigned char* buf = s->drainBuf;
    pkReleaseMutex(&s->mutex);
    TRACE(TR_SSTRANS, "Sink received %d bytes of data.\n", n);
    if (n == 0) return k.AtEndOfData();
    if (k.trailerSeen) {
      OUT_DIAG("Extra data after end of segment group.~");
      return EndSink(s, SS_FRAME_ERROR, SS_FRAME_ERROR);
    }
    if (!k.TakeBuffer(buf, n)) return k.result;
    k.streamAt += static_cast<uint64_t>(n);
    pkAcquireMutex(&s->mutex);
    // A full buffer the source left meanwhile is taken at once (storage/
    // README.md, "Transfers"); the source is woken after the mutex is
    // released.
    taken = TakeHandOffOrSignalEmpty(s);
    if (!taken) TRACE(TR_SSTRANS, "Sink signalling wr buf empty.\n");
  }
}

}  // namespace ss

namespace {

// The source pool of a retrieve as the transaction holds it.
struct RtrvPool {
  char name[SS_POOL_NAME_SIZE] = "";
  int32_t strategy = 0;
  int32_t classId = 0;
};

// Where a framed retrieve starts and what it reads: the first frame, the
// bytes skipped in it, the bytes wanted, the segments read and the size of
// the transfer buffers.
struct RtrvPlan {
  uint32_t startingFrame = 1;
  int32_t skipFirst = 0;
  HiLo64 want{0, 0};
  int32_t count = 0;
  HiLo64 bufferSize{0, 0};
};

// The pool of the transaction, its access and its format; 25 (unavailable)
// for a pool whose access is unavailable when the caller does not allow it.
int FindRtrvPool(ssSession* s, ssTxnDesc* d, int32_t poolId, int allowUnavailable, RtrvPool* pool) {
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPoolOfTxn(d, poolId);
  if (p == nullptr) {
    pkReleaseMutex(&v->mutex);
    OUT_DIAG("Source pool id %d not found.~", poolId);
    return RtrvFailed(d, SS_INTERNAL);
  }
  pool->strategy = p->strategy;
  pool->classId = p->classId;
  std::memcpy(pool->name, p->name, SS_POOL_NAME_SIZE);
  if (allowUnavailable == 0 && p->access == 2) {
    pkReleaseMutex(&v->mutex);
    pkAcquireMutex(&s->mutex);
    bool issue = s->msg1430Issued == 0;
    s->msg1430Issued = 1;
    pkReleaseMutex(&s->mutex);
    if (issue) outMsgf(1430, __FILE__, __LINE__, pool->name);
    return SS_UNAVAILABLE;
  }
  // The attributes of the descriptor just found (a second look-up would ask
  // the database server again in the storage agent).
  int32_t format = p->dataFormat;
  pkReleaseMutex(&v->mutex);
  if (format != 0 && format != 2) {
    OUT_DIAG("Attempt to retrieve native data from non-native storage pool");
    return RtrvFailed(d, SS_INTERNAL);
  }
  return 0;
}

// True when a segment lies on a disk volume the session has excluded.
bool OnExcludedDisk(ssSession* s, const SegmentDesc* segs, int32_t numSegs) {
  pkAcquireMutex(&s->mutex);
  bool excluded = false;
  for (int32_t i = 0; i < numSegs && s->excludeDiskCount > 0 && !excluded; ++i)
    excluded = SsTestVolInList(segs[i].volId, s->excludeDiskVols, s->excludeDiskCount) != 0;
  pkReleaseMutex(&s->mutex);
  return excluded;
}

// The source's pool and segments in the transaction.
void SetRtrvSource(ssTxnDesc* d, int32_t poolId, const RtrvPool& pool, const SegmentDesc* segs, int32_t count) {
  d->srcPoolId = poolId;
  d->srcStrategy = pool.strategy;
  d->srcPoolValue = pool.classId;
  std::memcpy(d->srcPoolName, pool.name, SS_POOL_NAME_SIZE);
  d->srcSegs = const_cast<SegmentDesc*>(segs);
  d->srcNumSegs = count;
  ss::ResetWrittenSegs(d);
}

// The whole frames the volume skips before byte `off`, and where the sink
// starts: inside the frame where the session's last retrieve stopped when
// this one goes on from there.
uint64_t PositionAtOffset(ssSession* s, ssTxnDesc* d, int32_t strategy, HiLo64 bitfileId, uint64_t off,
                          uint64_t f, RtrvPlan* plan) {
  const uint64_t dlen = f - SS_FRAME_HDR_LEN;
  uint64_t q = off / dlen, r = off % dlen;
  uint64_t skip = q * f;
  plan->skipFirst = static_cast<int32_t>(r);
  plan->startingFrame = static_cast<uint32_t>(q + 1);
  if (TR_ENABLED(TR_SSTRANS)) {
    char text[32];
    TrPrintf(__FILE__, __LINE__,
             "Setting up for partial object retrieve: bytesToSkip=%s, bytesToSkipInFirstFrame=%d, "
             "startingFrame=%d.\n",
             I64toCh(H64(skip), text, 16), plan->skipFirst, static_cast<int>(plan->startingFrame));
  }
  uint64_t lastId;
  std::memcpy(&lastId, s->lastFrameHdr + kSegGroup, 8);
  const bool sameFrame = LastSeq(s) == plan->startingFrame && lastId == U64(bitfileId);
  if (sameFrame && strategy == SS_STRATEGY_SEQ) {
    skip = q * f + SS_FRAME_HDR_LEN + r;
    d->bytesToSkipInFrame = static_cast<int32_t>(r);
    plan->skipFirst = 0;
    TRACE(TR_SSTRANS,
          "Setting up to skip sequential frame validation: bytesToSkip=%u.%u, bytesToSkipInFirstFrame=%d, "
          "bytesToSkipInFrame=%d.\n",
          H64(skip).hi, H64(skip).lo, plan->skipFirst, d->bytesToSkipInFrame);
  } else if (sameFrame && strategy == SS_STRATEGY_DISK) {
    uint64_t b = r / 4096, m = r % 4096;
    skip = q * f + b * 4096;
    plan->skipFirst = static_cast<int32_t>(m + SS_FRAME_HDR_LEN);
    uint32_t lastLen;
    std::memcpy(&lastLen, s->lastFrameHdr + kDataLen, 4);
    d->bytesToSkipInFrame = b > 0 ? static_cast<int32_t>(b * 4096 - SS_FRAME_HDR_LEN)
                                  : (lastLen > dlen ? 0 : -SS_FRAME_HDR_LEN);
    TRACE(TR_SSTRANS,
          "Setting up to skip disk frame validation: bytesToSkip=%u.%u, bytesToSkipInFirstFrame=%d, "
          "bytesToSkipInFrame=%d,blocksToSkip=%u.%u, bytesToSkipPerBlock=%u.%u.\n",
          H64(skip).hi, H64(skip).lo, plan->skipFirst, d->bytesToSkipInFrame, H64(b).hi, H64(b).lo, H64(m).hi,
          H64(m).lo);
  } else {
    d->bytesToSkipInFrame = 0;
    ClearLastSeq(s);
  }
  return skip;
}

// The last sequential segment a range needs, read to the end of its last
// frame so that the sink can check that frame's CRC (the last frame of the
// object is shorter).
void FindLastSeqSegment(ssTxnDesc* d, const SegmentDesc* segs, int32_t numSegs, uint64_t end, uint64_t objectSize,
                        uint64_t f, int32_t* count) {
  const uint64_t dlen = f - SS_FRAME_HDR_LEN;
  const uint64_t frames = (end + dlen - 1) / dlen, all = (objectSize + dlen - 1) / dlen;
  uint64_t lastByte = frames >= all ? objectSize + SS_FRAME_HDR_LEN * all : frames * f;
  TRACE(TR_SSTRANS, "Looking for last sequential segment with lastByte=%u.%u\n", H64(lastByte).hi, H64(lastByte).lo);
  for (int32_t i = 0; i < numSegs; ++i) {
    uint64_t size = U64(segs[i].size);
    if (size <= lastByte) {
      lastByte -= size;
      continue;
    }
    *count = i + 1;
    d->lastByte = H64(lastByte);
    d->lastByteVolId = segs[i].volId;
    d->twoSidedSegs = i > 0 && segs[i - 1].volId == segs[i].volId ? 1 : 0;
    TRACE(TR_SSTRANS,
          "Found last sequential segment: lastByte=%u.%u, lastByteVolId=%d, numSegs=%d., twoSidedSegs=%c\n",
          d->lastByte.hi, d->lastByte.lo, d->lastByteVolId, *count, d->twoSidedSegs != 0 ? 'T' : 'F');
    break;
  }
}

// A partial framed retrieve through the auxiliary thread: where it starts,
// the range checked against the object, and the segments it reads.
int PlanPartialRtrv(ssSession* s, ssTxnDesc* d, int32_t strategy, HiLo64 bitfileId, const SegmentDesc* segs,
                    int32_t numSegs, int32_t frameSize, HiLo64 offset, HiLo64 length, RtrvPlan* plan) {
  const uint64_t f = static_cast<uint64_t>(frameSize);
  const uint64_t off = U64(offset);
  d->bytesToSkip = H64(PositionAtOffset(s, d, strategy, bitfileId, off, f, plan));
  HiLo64 objectSize{0, 0};
  int rc = ss::ValidatePartialRtrv(segs, numSegs, frameSize, offset, length, &objectSize);
  if (rc != 0) {
    ClearLastSeq(s);
    return RtrvFailed(d, rc);
  }
  if (U64(plan->want) == 0) plan->want = H64(U64(objectSize) - off);
  if (strategy == SS_STRATEGY_SEQ)
    FindLastSeqSegment(d, segs, numSegs, off + U64(plan->want), U64(objectSize), f, &plan->count);
  plan->bufferSize = plan->want;
  return 0;
}

// A partial retrieve read on the calling thread, on from the session's held
// place when the piece starts where the last one of the object ended.
int RtrvOnHold(ssSession* s, ssTxnDesc* d, int32_t poolId, const RtrvPool& pool, const SegmentDesc* segs,
               int32_t numSegs, int32_t dataFormat, int32_t frameSize, HiLo64 offset, HiLo64 length,
               SsDataSink sink, void* sinkContext) {
  HiLo64 objectSize{0, 0};
  int rc = ss::ValidatePartialRtrv(segs, numSegs, frameSize, offset, length, &objectSize);
  if (rc != 0) {
    ss::DropRtrvHold(s);
    ClearLastSeq(s);
    return RtrvFailed(d, rc);
  }
  HiLo64 want = length;
  if (U64(want) == 0) want = H64(U64(objectSize) - U64(offset));
  SetRtrvSource(d, poolId, pool, segs, numSegs);
  return ss::RtrvHeld(s, d, segs, numSegs, dataFormat, frameSize, U64(offset), U64(want), sink, sinkContext);
}

// The transfer buffers, the auxiliary thread started or found idle, the
// handshake reset and the source in the transaction.
int StartRtrvSource(ssSession* s, ssTxnDesc* d, int32_t poolId, const RtrvPool& pool, const SegmentDesc* segs,
                    const RtrvPlan& plan) {
  if (SsSetTransferBuffers(s, SS_XFER_RETRIEVE, plan.bufferSize, 0) != 0) return RtrvFailed(d, SS_MEMORY);
  pkAcquireMutex(&s->mutex);
  if (s->auxStarted == 0) {
    int rc = ss::StartAuxThread(s);
    if (rc != 0) {
      pkReleaseMutex(&s->mutex);
      return RtrvFailed(d, rc);
    }
  } else if (s->auxIdle == 0 || s->auxGo != 0) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Auxiliary thread not in idle state.~");
    return RtrvFailed(d, SS_INTERNAL);
  }
  s->wrCount = 0;
  s->wrBufIsFull = 0;
  s->wrBufIsEmpty = 1;
  s->handOffReady = 0;
  s->sourceRc = 0;
  s->sinkRc = 0;
  s->curTxnDesc = d;
  SetRtrvSource(d, poolId, pool, segs, plan.count);
  pkReleaseMutex(&s->mutex);
  return 0;
}

// The sink by data format.
int SinkByFormat(ssSession* s, ssTxnDesc* d, int32_t dataFormat, bool partial, const RtrvPlan& plan,
                 SsDataSink sink, void* sinkContext) {
  switch (dataFormat) {
    case 1: return partial ? SS_INTERNAL : ss::RtrvFramed(s, d, sink, sinkContext, 0, 1, 0, HiLo64{0, 0}, dataFormat);
    case 2: return ss::RtrvZeltUnframed(s, d, sink, sinkContext);
    case 3: return ss::RtrvZeltFramed(s, d, sink, sinkContext);
    default:
      if (ss::PartlyReadableFormat(dataFormat))
        return ss::RtrvFramed(s, d, sink, sinkContext, partial ? 1 : 0, plan.startingFrame, plan.skipFirst, plan.want,
                              dataFormat);
      OUT_DIAG("Unexpected data storage format code - %d.~", dataFormat);
      return SS_INTERNAL;
  }
}

}  // namespace

int ssRtrv(ssSession* s, tmTxnDesc* transaction, int32_t serverId, HiLo64 bitfileId, HiLo64 offset,
           HiLo64 length, int32_t poolId, const SegmentDesc* segs, int32_t numSegs, int32_t dataFormat,
           int32_t priority, int32_t mountWaitMode, int allowUnavailable, int32_t callerValue, HiLo64 estimatedSize,
           SsDataSink sink, void* sinkContext) {
  TRACE(TR_SSTRANS,
        "Retrieving bitfile %u.%u, offset=%u.%u, length=%u.%u, poolId=%d, numSegs=%d, format=%d, mountWaitMode=%d, "
        "estSize=%u.%u.\n",
        bitfileId.hi, bitfileId.lo, offset.hi, offset.lo, length.hi, length.lo, poolId, numSegs, dataFormat,
        mountWaitMode, estimatedSize.hi, estimatedSize.lo);
  if (s == nullptr || sink == nullptr || numSegs < 0 || (numSegs > 0 && segs == nullptr)) {
    OUT_DIAG("Invalid retrieve request for bitfile %u.%u.~", bitfileId.hi, bitfileId.lo);
    return SS_INTERNAL;
  }
  ssTxnDesc* d = ss::JoinTransferTxn(transaction, s);
  if (d == nullptr) return SS_INTERNAL;
  if (d->transferType == 0) d->transferType = 2;
  if (d->transferType != 2) {
    OUT_DIAG("Mixed transfer types not permitted within txn.~");
    return SS_INTERNAL;
  }
  d->serverId = serverId;
  d->segGroupId = bitfileId;
  d->mpPriority = priority;
  d->mountWaitMode = mountWaitMode;
  d->callerValue = callerValue;
  RtrvPool pool;
  int rc = FindRtrvPool(s, d, poolId, allowUnavailable, &pool);
  if (rc != 0) return rc;
  if (pool.strategy == SS_STRATEGY_DISK && OnExcludedDisk(s, segs, numSegs)) return SS_UNAVAILABLE;
  // Whole or partial.
  const bool partial = U64(offset) != 0 || U64(length) != 0;
  RtrvPlan plan;
  plan.want = length;
  plan.count = numSegs;
  plan.bufferSize = estimatedSize;
  d->bytesToSkip = HiLo64{0, 0};
  d->bytesToSkipInFrame = 0;
  d->lastByte = HiLo64{0, 0};
  d->lastByteVolId = 0;
  d->twoSidedSegs = 0;
  if (!partial) {
    ss::DropRtrvHold(s);
    ClearLastSeq(s);
  } else {
    int32_t frameSize = 0;
    if (SsFrameSizeOfFormat(dataFormat, &frameSize) != 0) return RtrvFailed(d, SS_INTERNAL);
    if (ss::RtrvHeldApplies(pool.strategy, dataFormat, numSegs))
      return RtrvOnHold(s, d, poolId, pool, segs, numSegs, dataFormat, frameSize, offset, length, sink, sinkContext);
    ss::DropRtrvHold(s);
    rc = PlanPartialRtrv(s, d, pool.strategy, bitfileId, segs, numSegs, frameSize, offset, length, &plan);
    if (rc != 0) return rc;
  }
  rc = StartRtrvSource(s, d, poolId, pool, segs, plan);
  if (rc != 0) return rc;
  // The input side. A volume that cannot be had (25) leaves the
  // transaction sound, as below.
  rc = AsSetupRtrv(d);
  if (rc != 0) {
    ss::ClearCurrentTxn(s);
    return rc == SS_UNAVAILABLE ? rc : RtrvFailed(d, rc);
  }
  rc = SinkByFormat(s, d, dataFormat, partial, plan, sink, sinkContext);
  // A source volume that cannot be had (25: a disk volume not online, now
  // on the session's offline list, or a sequential volume that could not
  // be mounted) leaves the transaction sound, so that the caller reads
  // another copy of the object in it.
  if (rc != 0) {
    ss::ClearCurrentTxn(s);
    if (rc != SS_UNAVAILABLE) d->failed = 1;
  }
  return rc;
}
