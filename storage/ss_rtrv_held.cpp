// Partial retrieves from a sequential pool, read on the calling thread. A
// client that reads an object piece by piece (a source server reading its
// volume on this server, each piece a transaction of its own) asks for the
// piece that starts where the last ended: the session keeps its place (the
// object, the next byte, the frame read last with its check done) and
// sequential storage keeps the input segment open and positioned between the
// transactions, so such a piece reads on with no segment look-up, no
// positioning and no transfer set-up. Every frame is read whole into the
// session's frame buffer, its header and CRC checked once, and the piece's
// bytes go from there to the sink: one read, one hand-over, one thread. A
// retrieve of another object, of another place, any failure, and any change
// of the session's input volume drop what is held. See storage/README.md
// ("Held retrieves").
#include <cstring>

#include "kernel/crc.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

constexpr int kSeq = 8;

uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

bool SameSeg(const SegmentDesc& a, const SegmentDesc& b) {
  return a.volId == b.volId && a.start == b.start && a.offset == b.offset && U64(a.size) == U64(b.size);
}

// The bytes of the stored stream: its segments' sizes.
uint64_t StreamSize(const SegmentDesc* segs, int32_t numSegs) {
  uint64_t size = 0;
  for (int32_t i = 0; i < numSegs; ++i) size += U64(segs[i].size);
  return size;
}

// Whether the held place belongs to this object, read this way.
bool SameObject(const ssRtrvHold& h, const ssTxnDesc* d, const SegmentDesc* segs, int32_t numSegs, int32_t format,
                int32_t frameSize) {
  if (h.active == 0 || h.serverId != d->serverId || U64(h.bitfileId) != U64(d->segGroupId) ||
      h.poolId != d->srcPoolId || h.dataFormat != format || h.frameSize != frameSize || h.numSegs != numSegs)
    return false;
  for (int32_t i = 0; i < numSegs; ++i)
    if (!SameSeg(h.segs[i], segs[i])) return false;
  return true;
}

// The volume that holds byte `at` of the stored stream (for message 1447).
void VolumeAt(const SegmentDesc* segs, int32_t numSegs, tmTxnDesc* t, uint64_t at, char* name, size_t size) {
  name[0] = '\0';
  int32_t volId = 0;
  for (int32_t i = 0; i < numSegs; ++i) {
    volId = segs[i].volId;
    if (at < U64(segs[i].size)) break;
    at -= U64(segs[i].size);
  }
  if (volId == 0) return;
  char buffer[SS_QUERY_VOL_NAME_SIZE + 1] = "";
  if (t != nullptr && ssGetVolName(t, volId, buffer) == 0) std::snprintf(name, size, "%s", buffer);
  else std::snprintf(name, size, "(id %d)", volId);
}

// One piece: the session's place, the transaction's open segment and its
// cancel record.
class Piece {
 public:
  // `again`: the index of the segment sequential storage holds for another
  // place of this object, to be positioned again without its look-up, or -1.
  Piece(ssSession* s, ssTxnDesc* d, const SegmentDesc* segs, int32_t numSegs, int32_t format, int32_t again)
      : s_(s), d_(d), h_(s->rtrvHold), segs_(segs), numSegs_(numSegs), limit_(ss::FrameLimitOfFormat(format)),
        again_(again) {}

  // Drops the frame read last and reads and checks the next one at the
  // start of the frame buffer.
  int NextFrame() {
    if (h_.frameLen > 0) {
      const int32_t rest = h_.have - h_.frameLen;
      if (rest > 0) std::memmove(h_.frame, h_.frame + h_.frameLen, static_cast<size_t>(rest));
      h_.have = rest;
      h_.frameObjAt += static_cast<uint64_t>(h_.frameLen - SS_FRAME_HDR_LEN);
      h_.frameLen = 0;
    }
    const uint64_t frameAt = h_.readAt - static_cast<uint64_t>(h_.have);
    if (int rc = ReadUpTo(h_.frameSize); rc != 0) return rc;
    if (h_.have < SS_FRAME_HDR_LEN) return Premature();
    const HiLo64 id = d_->segGroupId;
    if (IsValidFrame(h_.frame, static_cast<uint32_t>(d_->serverId), id.lo, id.hi, h_.nextSeq, s_->lastFrameHdr) != 1)
      return SS_FRAME_ERROR;
    FrameHeader f = ss_GetFrameHeader(h_.frame);
    if (f.dataLen == 0) return Premature();
    const uint32_t room = static_cast<uint32_t>(h_.frameSize - SS_FRAME_HDR_LEN);
    if ((limit_ > 0 && f.dataLen > static_cast<uint32_t>(limit_)) || f.dataLen > room) {
      OUT_DIAG("Frame %u of %u.%u claims %u data bytes, more than its frame holds (%u).~", f.seqNum, id.hi, id.lo,
               f.dataLen, room);
      return SS_FRAME_ERROR;
    }
    const int32_t length = SS_FRAME_HDR_LEN + static_cast<int32_t>(f.dataLen);
    if (h_.have < length) return Premature();
    if (f.version >= 3 && f.seqNum != 0) {
      uint32_t crc = 0;
      if (vek_crc_32(h_.frame + SS_FRAME_HDR_LEN, static_cast<int>(f.dataLen), &crc) != 0)
        TRACE(TR_CRCDATA, "Error calculating crc on thread.\n");
      if (crc != f.crc) {
        TRACE(TR_CRCDATA,
              "CRC BAD (generated crc %u to saved crc %u generated for frame %u (segId %u %u) for numBytes %u "
              "(frameLen %u)).\n",
              crc, f.crc, f.seqNum, id.hi, id.lo, f.dataLen, f.dataLen);
        char volume[SS_QUERY_VOL_NAME_SIZE + 16];
        VolumeAt(segs_, numSegs_, d_->txn, frameAt + SS_FRAME_HDR_LEN, volume, sizeof volume);
        outMsgf(1447, volume, id.hi, id.lo, f.seqNum);
        return SS_FRAME_ERROR;
      }
      TRACE(TR_CRCDATA, "CRC GOOD (generated crc %u to saved crc %u generated for frame %u (segId %u %u)).\n", crc,
            f.crc, f.seqNum, id.hi, id.lo);
    }
    h_.frameLen = length;
    ++h_.nextSeq;
    return 0;
  }

  // Ends the piece: the segment held for the next one (0), or given up.
  void Hold() {
    if (open_) {
      h_.segIndex = AsHoldSeg(d_) == 0 ? openIndex_ : -1;
      open_ = false;
    }
    Unregister();
  }
  void Abandon() {
    if (open_) AsCloseSeg(d_);
    open_ = false;
    Unregister();
  }

 private:
  int Premature() {
    OUT_DIAG("Premature end of segment group.~");
    return SS_FRAME_ERROR;
  }
  void Unregister() {
    if (cancel_ != nullptr) SsRemoveOpenSeg(cancel_);
    cancel_ = nullptr;
  }

  // Opens the segment that holds stream byte `readAt`: the held one read
  // on, or positioned again at another place of it, else looked up and
  // positioned.
  int Open() {
    if (h_.segIndex >= 0 && h_.segIndex < numSegs_) {
      const SegmentDesc& seg = segs_[h_.segIndex];
      if (AsResumeSeg(d_, seg.volId, seg.start, seg.offset) == 0) return Opened(h_.segIndex);
    }
    h_.segIndex = -1;
    uint64_t at = h_.readAt;
    int32_t i = 0;
    while (i < numSegs_ && at >= U64(segs_[i].size)) at -= U64(segs_[i++].size);
    if (i == numSegs_) return 1;  // the stored stream ends here
    const SegmentDesc& seg = segs_[i];
    HiLo64 skip = H64(at);
    const int32_t again = again_;
    again_ = -1;
    int rc = 1;
    if (again == i) {
      TRACE(TR_SSTRANS, "Held retrieve positioning segment %d of %d (VolId=%d, Start=%d, Offset=%d) again at byte %llu.\n",
            i + 1, numSegs_, seg.volId, seg.start, seg.offset, static_cast<unsigned long long>(at));
      rc = AsRepositionHeldSeg(d_, seg.volId, seg.start, seg.offset, seg.size, &skip);
      if (rc != 0 && rc != 1) return rc;
      if (rc == 1) skip = H64(at);
    }
    if (rc != 0) {
      if (!setUp_) {
        if (rc = AsSetupRtrv(d_); rc != 0) return rc;
        setUp_ = true;
      }
      TRACE(TR_SSTRANS, "Held retrieve opening segment %d of %d (VolId=%d, Start=%d, Offset=%d) at byte %llu.\n", i + 1,
            numSegs_, seg.volId, seg.start, seg.offset, static_cast<unsigned long long>(at));
      if (rc = AsOpenSeg(d_, seg.volId, seg.start, seg.offset, seg.size, &skip); rc != 0) return rc;
    }
    if (rc = Opened(i); rc != 0) return rc;
    // The device layer may read and discard into the buffer: the part of
    // the frame buffer that holds nothing yet.
    if (U64(skip) != 0)
      return AsSkipSeg(d_, skip, h_.frame + h_.have, h_.frameSize - h_.have);
    return 0;
  }
  int Opened(int32_t index) {
    open_ = true;
    openIndex_ = index;
    h_.segIndex = -1;
    const SegmentDesc& seg = segs_[index];
    cancel_ = SsInsertOpenSeg(s_->SessId, seg.volId, seg.start, seg.offset);
    return cancel_ == nullptr ? SS_MEMORY : 0;
  }

  // Reads the stream into the frame buffer until it holds `want` bytes or
  // the stored stream ends.
  int ReadUpTo(int32_t want) {
    while (h_.have < want) {
      if (!open_) {
        int rc = Open();
        if (rc == 1) return 0;
        if (rc != 0) return rc;
      }
      if (ss::SegCancelled(cancel_)) return SS_SEG_CANCELLED;
      int32_t got = 0;
      const int32_t room = want - h_.have;
      int rc = AsReadSeg(d_, h_.frame + h_.have, room, &got);
      if (rc == 0 && (got < 0 || got > room)) {
        OUT_DIAG("Segment read reported %d bytes read of %d.~", got, room);
        rc = SS_INTERNAL;
      }
      if (rc != 0) return rc;
      if (got == 0) {
        // The end of this segment: the stream goes on in the next.
        Abandon();
        continue;
      }
      h_.have += got;
      h_.readAt += static_cast<uint64_t>(got);
    }
    return 0;
  }

  ssSession* s_;
  ssTxnDesc* d_;
  ssRtrvHold& h_;
  const SegmentDesc* segs_;
  int32_t numSegs_;
  int32_t limit_;
  bool open_ = false;
  bool setUp_ = false;
  int32_t openIndex_ = -1;
  int32_t again_ = -1;
  ssOpenSeg* cancel_ = nullptr;
};

}  // namespace

namespace ss {

bool RtrvHeldApplies(int32_t strategy, int32_t formatCode, int32_t numSegs) {
  if (strategy != SS_STRATEGY_SEQ || numSegs <= 0 || numSegs > SS_HOLD_SEGS) return false;
  return ss::PartlyReadableFormat(formatCode);
}

void DropRtrvHold(ssSession* s) {
  ssRtrvHold& h = s->rtrvHold;
  h.active = 0;
  h.segIndex = -1;
  h.have = 0;
  h.frameLen = 0;
  if (asSession* a = AsSessionOf(s)) AsForgetHeldSeg(a);
}

void FreeRtrvHold(ssSession* s) {
  ssRtrvHold& h = s->rtrvHold;
  if (h.frame != nullptr) PK_FREE(h.frame);
  std::memset(&h, 0, sizeof h);
}

int RtrvHeld(ssSession* s, ssTxnDesc* d, const SegmentDesc* segs, int32_t numSegs, int32_t format, int32_t frameSize,
             uint64_t offset, uint64_t length, SsDataSink sink, void* context) {
  ssRtrvHold& h = s->rtrvHold;
  const uint64_t dataPerFrame = static_cast<uint64_t>(frameSize - SS_FRAME_HDR_LEN);
  // The place is kept only while sequential storage still holds its
  // segment on the session's input volume: a volume given up or changed
  // meanwhile (a store, a preemption) starts afresh.
  // A place whose stored stream was read to its end needs no segment: the
  // rest of the stream, its last frame checked, is in the frame buffer (the
  // objects of an aggregate read one after another from its last frame
  // would each look up, position and read that frame again).
  const asSession* a = AsSessionOf(s);
  const bool segmentHeld = a != nullptr && a->heldSeg != 0 && a->heldVol != nullptr && a->heldVol == a->inVol &&
                           h.segIndex >= 0;
  const bool streamRead = h.segIndex < 0 && h.frameLen > 0 && h.readAt >= StreamSize(segs, numSegs);
  const bool sameObject = SameObject(h, d, segs, numSegs, format, frameSize);
  // A piece that starts in the frame read last (another member of the same
  // frame of an aggregate, asked for before one that lies ahead of it) is
  // handed from that frame, checked when it was read, as a piece that
  // starts where the last ended.
  const uint64_t heldData = h.frameLen > 0 ? static_cast<uint64_t>(h.frameLen - SS_FRAME_HDR_LEN) : 0;
  const bool inHeldFrame = heldData > 0 && offset >= h.frameObjAt && offset < h.frameObjAt + heldData;
  int32_t again = -1;
  if (sameObject && (offset == h.nextOffset || inHeldFrame) && (segmentHeld || streamRead)) {
    TRACE(TR_SSTRANS, "Held retrieve reading on at byte %llu of %u.%u.\n", static_cast<unsigned long long>(offset),
          d->segGroupId.hi, d->segGroupId.lo);
  } else {
    // Another place of the object whose segment sequential storage holds
    // (the members of an aggregate asked for in another order than they
    // lie in): that segment is positioned again with the row its open
    // read, as a read on uses it; the frame is read and checked anew.
    if (sameObject && segmentHeld) {
      again = h.segIndex;
      h.active = 0;
      h.segIndex = -1;
      h.have = 0;
      h.frameLen = 0;
    } else {
      DropRtrvHold(s);
    }
    if (h.frame != nullptr && h.frameSize != frameSize) {
      PK_FREE(h.frame);
      h.frame = nullptr;
    }
    if (h.frame == nullptr) {
      h.frame = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(frameSize)));
      if (h.frame == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "retrieve frame", frameSize);
        d->failed = 1;
        return SS_MEMORY;
      }
    }
    h.frameSize = frameSize;
    h.serverId = d->serverId;
    h.bitfileId = d->segGroupId;
    h.poolId = d->srcPoolId;
    h.dataFormat = format;
    h.numSegs = numSegs;
    for (int32_t i = 0; i < numSegs; ++i) h.segs[i] = segs[i];
    const uint64_t q = offset / dataPerFrame;
    h.readAt = q * static_cast<uint64_t>(frameSize);
    h.frameObjAt = q * dataPerFrame;
    h.nextSeq = static_cast<uint32_t>(q + 1);
    TRACE(TR_SSTRANS, "Held retrieve starting at byte %llu of %u.%u (frame %u).\n",
          static_cast<unsigned long long>(offset), d->segGroupId.hi, d->segGroupId.lo, h.nextSeq);
  }
  h.active = 0;
  pkAcquireMutex(&s->mutex);
  s->curTxnDesc = d;
  s->callerReads = 1;
  pkReleaseMutex(&s->mutex);
  Piece piece(s, d, segs, numSegs, format, again);
  uint64_t at = offset, left = length;
  int rc = 0;
  while (left > 0) {
    const uint64_t frameData = h.frameLen > 0 ? static_cast<uint64_t>(h.frameLen - SS_FRAME_HDR_LEN) : 0;
    if (h.frameLen == 0 || at >= h.frameObjAt + frameData) {
      rc = piece.NextFrame();
      if (rc != 0) break;
      continue;
    }
    if (at < h.frameObjAt) {
      OUT_DIAG("Held retrieve at byte %llu before its frame's first %llu.~", static_cast<unsigned long long>(at),
               static_cast<unsigned long long>(h.frameObjAt));
      rc = SS_INTERNAL;
      break;
    }
    const uint64_t inFrame = at - h.frameObjAt;
    uint64_t n = frameData - inFrame;
    if (n > left) n = left;
    int sent = sink(context, h.frame + SS_FRAME_HDR_LEN + inFrame, static_cast<int32_t>(n));
    if (sent != 0) {
      rc = sent == 13 ? static_cast<int>(SS_FRAME_ERROR) : static_cast<int>(SS_SINK_FAILED);
      break;
    }
    at += n;
    left -= n;
  }
  if (rc == 0) {
    piece.Hold();
    h.nextOffset = at;
    h.active = 1;
  } else {
    piece.Abandon();
    DropRtrvHold(s);
    // A volume that cannot be had (25) leaves the transaction sound, as
    // for every retrieve: the caller reads another copy in it.
    if (rc != SS_UNAVAILABLE) d->failed = 1;
    // No later retrieve resumes inside a frame this one could not read.
    std::memset(s->lastFrameHdr + kSeq, 0, 4);
  }
  pkAcquireMutex(&s->mutex);
  s->callerReads = 0;
  s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
  return rc;
}

}  // namespace ss
