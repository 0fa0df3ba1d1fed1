// The copy of a bitfile's stored segments byte for byte into another pool
// (frames checked under the source pool's VERIFYDATA) and the clone of a
// bitfile into new frames that carry a new server id and bitfile id. The
// calling thread reads the source segments; the auxiliary thread is the
// sink of the store (storage/ss_aux.cpp). See storage/README.md
// ("Transfers").
#include <cstring>

#include "kernel/crc.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

constexpr int kCloneBuffer = 262144;

uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

using ss::Put32;

}  // namespace

namespace ss {
// A frame handed to the sink of a pool that keeps CRCs: a data frame whose
// header (at the start of the buffer, in this writer's byte order) carries
// none gets its CRC over its data bytes there, so that data moved from a
// pool without CRCs is checked on every later read like data stored
// straight into this one. A frame with a CRC keeps it; a trailer has none.
void AddFrameCrc(unsigned char* buffer, int32_t used) {
  if (used <= SS_FRAME_HDR_LEN) return;
  FrameHeader f = ss_GetFrameHeader(buffer);
  if (f.magic != SS_FRAME_MAGIC || f.version != 2 || f.seqNum == 0 || f.dataLen == 0 ||
      f.dataLen > static_cast<uint32_t>(used - SS_FRAME_HDR_LEN))
    return;
  uint32_t crc = 0;
  if (vek_crc_32(buffer + SS_FRAME_HDR_LEN, static_cast<int>(f.dataLen), &crc) != 0) {
    TRACE(TR_CRCDATA, "Error generating CRC for moved frame %u.\n", f.seqNum);
    return;
  }
  f.version = 3;
  f.crc = crc;
  ss_PutFrameHeader(f, buffer);
  TRACE(TR_CRCDATA, "CRC %u generated for moved frame %u for bytes %u.\n", crc, f.seqNum, f.dataLen);
}

void FreeSrcVolList(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  if (s->srcVolCount > 1 && s->srcVolList != nullptr) PK_FREE(s->srcVolList);
  s->srcVolList = nullptr;
  s->srcVolCount = 0;
  pkReleaseMutex(&s->mutex);
}

int BuildExcludeList(ssTxnDesc* d, ssSession* s, const SegmentDesc* segs, int32_t count) {
  int32_t distinct = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (asIsVolAllocated(d, segs[i].volId) != 0) return SS_VOLUME_CONFLICT;
    bool seen = false;
    for (int32_t j = 0; j < i && !seen; ++j) seen = segs[j].volId == segs[i].volId;
    if (!seen) ++distinct;
  }
  int32_t* list = &s->srcVolInline;
  if (distinct > 1) {
    size_t bytes = sizeof(int32_t) * static_cast<size_t>(distinct);
    list = static_cast<int32_t*>(PK_ALLOC(bytes));
    if (list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Volume Exclude List", static_cast<int>(bytes));
      return SS_MEMORY;
    }
  }
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    bool seen = false;
    for (int32_t j = 0; j < n && !seen; ++j) seen = list[j] == segs[i].volId;
    if (!seen) list[n++] = segs[i].volId;
  }
  pkAcquireMutex(&s->mutex);
  s->srcVolList = n > 0 ? list : nullptr;
  s->srcVolCount = n;
  pkReleaseMutex(&s->mutex);
  return 0;
}

int PoolFormats(tmTxnDesc* transaction, int32_t srcPoolId, int32_t targetPoolId, char* targetName,
                int32_t* srcFormat, int32_t* targetFormat) {
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  int rc = SsGetPoolAttr(transaction, srcPoolId, nullptr, nullptr, nullptr, nullptr, srcFormat);
  int badPool = srcPoolId;
  if (rc == 0) {
    rc = SsGetPoolAttr(transaction, targetPoolId, targetName, nullptr, nullptr, nullptr, targetFormat);
    badPool = targetPoolId;
  }
  pkReleaseMutex(&v->mutex);
  if (rc != 0) {
    OUT_DIAG("Unable to get storage pool attributes for pool %d, rc: %d\n", badPool, rc);
    return SS_INTERNAL;
  }
  return 0;
}
}  // namespace ss

namespace {

struct Prologue {
  ssTxnDesc* d = nullptr;
  int32_t srcStrategy = 0;
  int32_t verifyData = 0;
  int32_t targetCrc = 0;  // the target pool keeps a CRC in every frame
};

// The steps common to the copy and the clone, up to the input and output
// set-up. 0, or the result (the failed flag set where it belongs).
int CommonPrologue(ssSession* s, tmTxnDesc* transaction, bool copy, int32_t srcPoolId, const SegmentDesc* srcSegs,
                   int32_t numSegs, int32_t targetPoolId, int32_t dataFormat, int32_t priority,
                   int32_t mountWaitMode, HiLo64 estimatedSize, int32_t srcServerId, HiLo64 srcBitfileId,
                   Prologue* out) {
  ssTxnDesc* d = ss::JoinTransferTxn(transaction, s);
  if (d == nullptr) return SS_INTERNAL;
  out->d = d;
  auto failed = [&](int rc) {
    d->failed = 1;
    return rc;
  };
  if (int reserved = ss::CheckTargetReserved(d, targetPoolId); reserved != 0) return reserved;
  char targetName[SS_POOL_NAME_SIZE] = "";
  int32_t srcFormat = 0, targetFormat = 0;
  int rc = ss::PoolFormats(transaction, srcPoolId, targetPoolId, targetName, &srcFormat, &targetFormat);
  if (rc != 0) return failed(rc);
  ssVars* v = SsAnchor();
  if (srcFormat != 0 && srcFormat != 2) {
    OUT_DIAG(copy ? "Attempt to copy native data from non-native storage pool"
                  : "Attempt to clone native data from non-native storage pool");
    return failed(SS_INTERNAL);
  }
  if (targetFormat != 0 && targetFormat != 2) {
    if (copy) {
      OUT_DIAG("Attempt to copy native data to non-native storage pool");
      return failed(SS_INTERNAL);
    }
    outMsgf(1442, __FILE__, __LINE__, targetName);
    return failed(SS_BAD_FOR_FORMAT);
  }
  if (d->transferType == 0 || (!copy && d->transferType == 1)) d->transferType = 3;
  if (d->transferType != 3) {
    OUT_DIAG("Mixed transfer types not permitted within txn.~");
    return SS_INTERNAL;
  }
  d->mpPriority = priority;
  if (copy) {
    d->mountWaitMode = 0;
  } else {
    d->serverId = srcServerId;
    d->segGroupId = srcBitfileId;
    d->mountWaitMode = mountWaitMode;
  }
  char srcName[SS_POOL_NAME_SIZE] = "";
  int32_t srcClass = 0;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* src = SsFindPool(srcPoolId);
  if (src != nullptr) {
    out->srcStrategy = src->strategy;
    out->verifyData = src->verifyData;
    srcClass = src->classId;
    std::memcpy(srcName, src->name, SS_POOL_NAME_SIZE);
  }
  if (ssPoolDesc* target = SsFindPool(targetPoolId)) out->targetCrc = target->crcData;
  pkReleaseMutex(&v->mutex);
  if (src == nullptr) {
    OUT_DIAG("Source pool id %d not found.~", srcPoolId);
    return failed(SS_INTERNAL);
  }
  if (copy && out->srcStrategy == SS_STRATEGY_DISK) {
    pkAcquireMutex(&s->mutex);
    bool excluded = false;
    for (int32_t i = 0; i < numSegs && s->excludeDiskCount > 0 && !excluded; ++i)
      excluded = SsTestVolInList(srcSegs[i].volId, s->excludeDiskVols, s->excludeDiskCount) != 0;
    pkReleaseMutex(&s->mutex);
    if (excluded) return SS_UNAVAILABLE;
  }
  if (copy) {
    int32_t config = 0;
    if (SsDoCalBufConfig(dataFormat, &config) != 0) return failed(SS_INTERNAL);
    if (SsSetTransferBuffers(s, SS_XFER_COPY, estimatedSize, config) != 0) {
      TRACE(TR_SSTRANS, "SsSetTransferBuffers failed in No Memory\n");
      return failed(SS_MEMORY);
    }
    TRACE(TR_SSTRANS, "SsSetTransferBuffers results in bufConfig %d \n", s->bufConfig);
  } else if (SsSetTransferBuffers(s, SS_XFER_COPY, estimatedSize, 0) != 0) {
    return failed(SS_MEMORY);
  }
  if (srcPoolId == targetPoolId) {
    ss::FreeSrcVolList(s);
    rc = ss::BuildExcludeList(d, s, srcSegs, numSegs);
    if (rc == SS_VOLUME_CONFLICT) {
      if (copy) TRACE(TR_SSTRANS, "BuildExcludeList results in SSRC_VOLUME_CONFLICT \n");
      return rc;
    }
    if (rc != 0) {
      if (copy) TRACE(TR_SSTRANS, "BuildExcludeList failed with rc %d\n", rc);
      return failed(SS_MEMORY);
    }
  }
  pkAcquireMutex(&s->mutex);
  if (s->auxStarted == 0) {
    rc = ss::StartAuxThread(s);
    if (rc != 0) {
      pkReleaseMutex(&s->mutex);
      if (copy) TRACE(TR_SSTRANS, "Can not create auxiliary thread\n");
      return failed(rc);
    }
  } else if (s->auxIdle == 0 || s->auxGo != 0) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Auxiliary thread not in idle state.~");
    return failed(SS_INTERNAL);
  }
  s->wrCount = 0;
  s->wrBufIsFull = 0;
  s->wrBufIsEmpty = 0;
  s->sourceRc = 0;
  s->sinkRc = 0;
  s->curTxnDesc = d;
  ss::SetTransferPools(d, srcPoolId, out->srcStrategy, srcClass, srcName, srcSegs, numSegs);
  ss::ResetWrittenSegs(d);
  pkReleaseMutex(&s->mutex);
  rc = AsSetupCopy(d);
  if (rc != 0) {
    ss::ClearCurrentTxn(s);
    return failed(rc);
  }
  return 0;
}

void StartSink(ssSession* s) { ss::GoAux(s, 1); }

// A source failure once the sink runs: its result, the end of data, the
// sink idle. Returns `rc`.
int SourceFails(ssSession* s, int rc) {
  pkAcquireMutex(&s->mutex);
  s->sourceRc = rc;
  ss::SignalBufFull(s, 0);
  ss::WaitAuxIdle(s);
  s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
  return rc;
}

// Hands the fill buffer over with `count` bytes: 0, or the sink's result
// (after it went idle). The mutex is not held.
int HandOver(ssSession* s, int32_t count) {
  pkAcquireMutex(&s->mutex);
  int rc = ss::WaitBufEmpty(s);
  if (rc != 0) {
    ss::WaitAuxIdle(s);
    s->curTxnDesc = nullptr;
    pkReleaseMutex(&s->mutex);
    return rc;
  }
  ss::SwapBuffers(s);
  ss::SignalBufFull(s, count);
  pkReleaseMutex(&s->mutex);
  return 0;
}

// The end of a copy or clone: the last buffer written, the end of data, the
// sink's final result, the sink idle.
int EndTransfer(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  int rc = ss::WaitBufEmpty(s);
  if (rc == 0) {
    ss::SignalBufFull(s, 0);
    rc = ss::WaitBufEmpty(s);
  }
  ss::WaitAuxIdle(s);
  s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
  return rc;
}

// Checks a frame header that a copy or clone reads (on a copy of it: the
// data moves as it lies). 1 valid, 0 invalid (after the diagnostics).
int CheckHeader(const unsigned char* at, uint32_t serverId, HiLo64 id, uint32_t seq, int32_t limit,
                uint32_t* dataLen) {
  unsigned char copy[SS_FRAME_HDR_LEN], last[SS_FRAME_HDR_LEN] = {};
  std::memcpy(copy, at, sizeof copy);
  if (IsValidFrame(copy, serverId, id.lo, id.hi, seq, last) != 1) return 0;
  FrameHeader f = ss_GetFrameHeader(copy);
  if (limit > 0 && f.dataLen > static_cast<uint32_t>(limit)) {
    OUT_DIAG("Frame %u of %u.%u claims %u data bytes, more than its frame holds (%d).~", f.seqNum, id.hi, id.lo,
             f.dataLen, limit);
    return 0;
  }
  if (dataLen != nullptr) *dataLen = f.dataLen;
  return 1;
}

int CloneFramed(ssSession* s, ssTxnDesc* d, int32_t srcFormat, int32_t newServerId, HiLo64 newBitfileId,
                bool crc) {
  const int32_t frame = s->transBufSize;
  if (frame > kCloneBuffer || frame <= SS_FRAME_HDR_LEN) {
    OUT_DIAG("Invalid transfer buffer size in clone function: %d.~", frame);
    ss::ClearCurrentTxn(s);
    return SS_INTERNAL;
  }
  auto* clone = static_cast<unsigned char*>(PK_ALLOC(kCloneBuffer));
  if (clone == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "clone buffer", kCloneBuffer);
    ss::ClearCurrentTxn(s);
    return SS_MEMORY;
  }
  struct Free {
    unsigned char* p;
    ~Free() { PK_FREE(p); }
  } freeClone{clone};
  const uint32_t oldServer = static_cast<uint32_t>(d->serverId);
  const HiLo64 oldId = d->segGroupId;
  const int32_t oldLimit = ss::FrameLimitOfFormat(srcFormat);
  FrameHeader next{SS_FRAME_MAGIC, 2, SS_FRAME_HDR_LEN, 1, 0, static_cast<uint32_t>(newServerId),
                   U64(newBitfileId), 0};
  pkAcquireMutex(&s->mutex);
  unsigned char* fill = s->fillBuf;
  pkReleaseMutex(&s->mutex);
  ss_PutFrameHeader(next, fill);
  TRACE(TR_SSTRANS, "Formatted next frame header into buffer, seq num = %d.\n", 1);
  int32_t used = SS_FRAME_HDR_LEN;
  uint32_t newLen = 0;
  StartSink(s);
  TRACE(TR_SSTRANS, "Source is starting CLONE transfer.\n");
  // Hands the current new frame over and formats the next one.
  auto switchFrame = [&]() {
    Put32(fill + 12, newLen);
    if (crc) ss::AddFrameCrc(fill, used);
    TRACE(TR_SSTRANS, "Switching buffers now.\n");
    TRACE(TR_SSTRANS, "Source signalling rd buf full, buffersize = %d.\n", used);
    int rc = HandOver(s, used);
    if (rc != 0) return rc;
    pkAcquireMutex(&s->mutex);
    fill = s->fillBuf;
    pkReleaseMutex(&s->mutex);
    ++next.seqNum;
    ss_PutFrameHeader(next, fill);
    TRACE(TR_SSTRANS, "Buffer state adjusted for frame header. \n");
    used = SS_FRAME_HDR_LEN;
    newLen = 0;
    return 0;
  };
  uint32_t oldExpected = 1, oldLeft = 0;
  unsigned char oldHeader[SS_FRAME_HDR_LEN];
  int32_t oldHave = 0;
  bool endSeen = false;
  const int32_t count = d->srcNumSegs;
  for (int32_t i = 0; i < count; ++i) {
    const SegmentDesc& seg = d->srcSegs[i];
    TRACE(TR_SSTRANS, "Source copying segment %d of %d: VolId=%d, Start=%d, Offset=%d\n", i + 1, count, seg.volId,
          seg.start, seg.offset);
    ssOpenSeg* o = SsInsertOpenSeg(s->SessId, seg.volId, seg.start, seg.offset);
    if (o == nullptr) return SourceFails(s, SS_MEMORY);
    int rc = ss::DoOpenSeg(d, seg, nullptr);
    if (rc != 0) {
      SsRemoveOpenSeg(o);
      return SourceFails(s, rc);
    }
    for (;;) {
      int32_t got = 0;
      rc = ss::SegCancelled(o) ? SS_SEG_CANCELLED : ss::DoReadSeg(d, clone, frame, &got);
      if (rc == 0 && (got < 0 || got > frame)) rc = SS_INTERNAL;
      if (rc != 0) {
        ss::DoCloseSeg(d);
        SsRemoveOpenSeg(o);
        return SourceFails(s, rc);
      }
      TRACE(TR_SSTRANS, "%d bytes were read into clone buffer with %d left at %p.\n", got, frame - got,
            static_cast<void*>(clone));
      if (got == 0) break;
      int32_t p = 0;
      while (p < got) {
        if (oldLeft == 0) {
          if (endSeen) {
            OUT_DIAG("Extra data after end of segment group.~");
            rc = SS_FRAME_ERROR;
            break;
          }
          if (oldHave > 0) TRACE(TR_SSTRANS, "Source finishing %d bytes of frame header.\n", SS_FRAME_HDR_LEN - oldHave);
          int32_t take = SS_FRAME_HDR_LEN - oldHave < got - p ? SS_FRAME_HDR_LEN - oldHave : got - p;
          std::memcpy(oldHeader + oldHave, clone + p, static_cast<size_t>(take));
          oldHave += take;
          p += take;
          if (oldHave < SS_FRAME_HDR_LEN) {
            TRACE(TR_SSTRANS, "Source has partial frame header (%d bytes).\n", oldHave);
            break;
          }
          oldHave = 0;
          uint32_t length = 0;
          if (CheckHeader(oldHeader, oldServer, oldId, oldExpected, oldLimit, &length) != 1) {
            rc = SS_FRAME_ERROR;
            break;
          }
          ++oldExpected;
          if (length == 0) endSeen = true;
          oldLeft = length;
          continue;
        }
        int32_t move = static_cast<int32_t>(oldLeft);
        if (move > got - p) move = got - p;
        if (move > frame - used) move = frame - used;
        std::memcpy(fill + used, clone + p, static_cast<size_t>(move));
        TRACE(TR_SSTRANS, "Moved %d bytes of data from %p to %p.\n", move, static_cast<void*>(clone + p),
              static_cast<void*>(fill + used));
        used += move;
        newLen += static_cast<uint32_t>(move);
        p += move;
        oldLeft -= static_cast<uint32_t>(move);
        if (used == frame) {
          rc = switchFrame();
          if (rc != 0) {
            ss::DoCloseSeg(d);
            SsRemoveOpenSeg(o);
            return rc;
          }
        }
      }
      if (rc != 0) {
        ss::DoCloseSeg(d);
        SsRemoveOpenSeg(o);
        return SourceFails(s, rc);
      }
    }
    ss::DoCloseSeg(d);
    SsRemoveOpenSeg(o);
  }
  if (!endSeen) {
    OUT_DIAG("Premature end of segment group.~");
    return SourceFails(s, SS_FRAME_ERROR);
  }
  // The trailer: the header at the start of an empty frame, else appended.
  if (newLen > 0) {
    Put32(fill + 12, newLen);
    if (crc) ss::AddFrameCrc(fill, used);
    FrameHeader trailer = next;
    trailer.seqNum = next.seqNum + 1;
    unsigned char bytes[SS_FRAME_HDR_LEN];
    ss_PutFrameHeader(trailer, bytes);
    TRACE(TR_SSTRANS, "Inserting trailing frame, seq num = %d.\n", static_cast<int>(trailer.seqNum));
    int32_t first = frame - used < SS_FRAME_HDR_LEN ? frame - used : SS_FRAME_HDR_LEN;
    std::memcpy(fill + used, bytes, static_cast<size_t>(first));
    used += first;
    int rc = HandOver(s, used);
    if (rc == 0 && first < SS_FRAME_HDR_LEN) {
      TRACE(TR_SSTRANS, "Leftover trailer to be processed %d bytes.\n", SS_FRAME_HDR_LEN - first);
      pkAcquireMutex(&s->mutex);
      fill = s->fillBuf;
      pkReleaseMutex(&s->mutex);
      std::memcpy(fill, bytes + first, static_cast<size_t>(SS_FRAME_HDR_LEN - first));
      TRACE(TR_SSTRANS, "Inserting residual trailer at start of buffer: trailerLeft = %d.\n", SS_FRAME_HDR_LEN - first);
      TRACE(TR_SSTRANS, "Signalling buf full with trailerLeft = %d \n", SS_FRAME_HDR_LEN - first);
      rc = HandOver(s, SS_FRAME_HDR_LEN - first);
    }
    if (rc != 0) return rc;
  } else {
    int rc = HandOver(s, SS_FRAME_HDR_LEN);
    if (rc != 0) return rc;
  }
  return EndTransfer(s);
}

// The frames of a copy into a pool that keeps CRCs. A hand-over of a copy
// is as many bytes as the buffer holds, which in a format of a variable
// frame size (or at the trailer of a fixed one) ends inside a frame; the
// copy then hands over only the whole frames at the start of the buffer,
// each given its CRC there, and carries the rest to the start of the next
// buffer. A header that is not this writer's (the other byte order, a
// damaged one) or a frame larger than the buffer ends the CRCs of this
// object: the rest moves as it lies, unchecked as in the source.
struct CrcFrames {
  bool on = false;
  // The bytes of whole frames at the start of `buffer` (`used` bytes), each
  // given its CRC; at the end of the data, or once off, all of them.
  int32_t Whole(unsigned char* buffer, int32_t used, int32_t size, bool atEnd, const HiLo64& id) {
    if (!on) return used;
    int32_t pos = 0;
    while (used - pos >= SS_FRAME_HDR_LEN) {
      FrameHeader f = ss_GetFrameHeader(buffer + pos);
      if (f.magic != SS_FRAME_MAGIC || f.hdrLen != SS_FRAME_HDR_LEN ||
          f.dataLen > static_cast<uint32_t>(size - SS_FRAME_HDR_LEN)) {
        TRACE(TR_CRCDATA, "No CRC for the rest of %u.%u: no frame header at byte %d of the buffer.\n", id.hi, id.lo,
              pos);
        on = false;
        return used;
      }
      const int32_t length = SS_FRAME_HDR_LEN + static_cast<int32_t>(f.dataLen);
      if (length > used - pos) break;
      ss::AddFrameCrc(buffer + pos, length);
      pos += length;
    }
    if (atEnd) return used;
    if (pos == 0 && used == size) {
      TRACE(TR_CRCDATA, "No CRC for the rest of %u.%u: a frame larger than the buffer.\n", id.hi, id.lo);
      on = false;
      return used;
    }
    return pos;
  }
};

}  // namespace

int ssCopy(ssSession* s, tmTxnDesc* transaction, int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t numSegs,
           int32_t targetPoolId, int32_t dataFormat, HiLo64 segGroupId, int32_t priority, HiLo64 bitfileSize,
           SegmentDesc** segs, int32_t* outNumSegs, SegmentDesc* inlineSlot, HiLo64* total, int32_t* volId) {
  (void)bitfileSize;
  if (segs != nullptr) *segs = nullptr;
  if (outNumSegs != nullptr) *outNumSegs = 0;
  if (total != nullptr) *total = HiLo64{0, 0};
  if (s == nullptr || numSegs < 0 || (numSegs > 0 && srcSegs == nullptr)) {
    OUT_DIAG("Invalid copy request for bitfile %u.%u.~", segGroupId.hi, segGroupId.lo);
    return SS_INTERNAL;
  }
  Prologue pro;
  int rc = CommonPrologue(s, transaction, true, srcPoolId, srcSegs, numSegs, targetPoolId, dataFormat, priority, 0,
                          bitfileSize, 0, HiLo64{0, 0}, &pro);
  if (rc != 0) return rc;
  ssTxnDesc* d = pro.d;
  auto fail = [&](int r) {
    d->failed = 1;
    return r;
  };
  const bool check = pro.verifyData != 0 && !(pro.srcStrategy == SS_STRATEGY_DISK && srcPoolId == targetPoolId) &&
                     dataFormat != 1 && dataFormat != 2 && dataFormat != 3 && dataFormat != 8;
  const int32_t limit = ss::FrameLimitOfFormat(dataFormat);
  // Every format of this writer's frames gets the CRC the target pool keeps;
  // the older workstation formats (2, 3) have frames of their own.
  CrcFrames crc;
  crc.on = pro.targetCrc != 0 && dataFormat != 2 && dataFormat != 3;
  bool sinkStarted = pro.srcStrategy != SS_STRATEGY_DISK;
  if (sinkStarted) StartSink(s);
  pkAcquireMutex(&s->mutex);
  unsigned char* fill = s->fillBuf;
  const int32_t size = s->transBufSize;
  pkReleaseMutex(&s->mutex);
  TRACE(TR_SSTRANS, "Source is starting COPY transfer with bufPtr: %p bufLeft: %d transBufSize: %d \n",
        static_cast<void*>(fill), size, size);
  uint32_t expected = 1;
  int32_t used = 0;
  for (int32_t i = 0; i < numSegs; ++i) {
    const SegmentDesc& seg = srcSegs[i];
    TRACE(TR_SSTRANS, "Source copying segment %d of %d: VolId=%d, Start=%d, Offset=%d\n", i + 1, numSegs, seg.volId,
          seg.start, seg.offset);
    ssOpenSeg* o = SsInsertOpenSeg(s->SessId, seg.volId, seg.start, seg.offset);
    rc = o == nullptr ? SS_MEMORY : ss::DoOpenSeg(d, seg, nullptr);
    if (rc != 0) {
      if (o != nullptr) SsRemoveOpenSeg(o);
      if (rc == SS_UNAVAILABLE && volId != nullptr) *volId = seg.volId;
      if (!sinkStarted) {
        ss::WaitAuxTerm(s);
        ss::ClearCurrentTxn(s);
        return fail(rc);
      }
      return fail(SourceFails(s, rc));
    }
    if (!sinkStarted) {
      StartSink(s);
      sinkStarted = true;
    }
    for (;;) {
      int32_t got = 0;
      rc = ss::SegCancelled(o) ? SS_SEG_CANCELLED : ss::DoReadSeg(d, fill + used, size - used, &got);
      if (rc == 0 && (got < 0 || got > size - used)) rc = SS_INTERNAL;
      if (rc == 0) {
        TRACE(TR_SSTRANS, "After DoReadSeg for segment %d we have bufPtr: %p  bufLeft: %d bytesRead: %d\n", i + 1,
              static_cast<void*>(fill + used + got), size - used - got, got);
        used += got;
        if (used == size || (i == numSegs - 1 && got == 0 && used > 0)) {
          if (check && used <= 8)
            TRACE(TR_SSTRANS,
                  "Trailer frame header spans buffer for   segmentNum: %d  bufleft: %d bytesRead: %d  transBufSize %d "
                  ":\n",
                  i + 1, size - used, got, size);
          if (check && used > SS_FRAME_HDR_LEN) {
            TRACE(TR_SSTRANS, "We will perform frame header checking  segmentNum: %d  bufleft: %d bytesRead: %d:\n",
                  i + 1, size - used, got);
            if (CheckHeader(fill, static_cast<uint32_t>(d->serverId), segGroupId, expected, limit, nullptr) != 1)
              rc = SS_FRAME_ERROR;
            ++expected;
          }
          if (rc == 0) {
            const bool atEnd = i == numSegs - 1 && got == 0;
            const int32_t whole = crc.Whole(fill, used, size, atEnd, segGroupId);
            const unsigned char* handed = fill;
            int sinkRc = HandOver(s, whole);
            if (sinkRc != 0) {
              ss::DoCloseSeg(d);
              SsRemoveOpenSeg(o);
              return fail(sinkRc);
            }
            pkAcquireMutex(&s->mutex);
            fill = s->fillBuf;
            pkReleaseMutex(&s->mutex);
            // The part of a frame that did not go: the sink only reads the
            // buffer it was handed, so its tail is still there to carry.
            used -= whole;
            if (used > 0) std::memmove(fill, handed + whole, static_cast<size_t>(used));
          }
        }
      }
      if (rc != 0) {
        ss::DoCloseSeg(d);
        SsRemoveOpenSeg(o);
        return fail(SourceFails(s, rc));
      }
      if (got == 0) break;
    }
    ss::DoCloseSeg(d);
    SsRemoveOpenSeg(o);
  }
  if (!sinkStarted) {
    // A disk source without segments: the sink never ran.
    ss::WaitAuxTerm(s);
    ss::ClearCurrentTxn(s);
    OUT_DIAG("Premature end of segment group.~");
    return fail(SS_FRAME_ERROR);
  }
  rc = EndTransfer(s);
  if (rc != 0) return fail(rc);
  TRACE(TR_SSTRANS, "Source has ended COPY transfer.\n");
  ss::DoReleaseSpace(d);
  d->reservation = nullptr;
  ss::FreeSrcVolList(s);
  if (total != nullptr) *total = d->total2;
  ss::HandOverSegments(d, segs, outNumSegs, inlineSlot);
  return 0;
}

int ssClone(ssSession* s, tmTxnDesc* transaction, int32_t srcServerId, HiLo64 srcBitfileId, int32_t srcPoolId,
            const SegmentDesc* srcSegs, int32_t numSegs, int32_t newServerId, HiLo64 newBitfileId,
            int32_t targetPoolId, int32_t priority, int32_t mountWaitMode, HiLo64 estimatedSize, SegmentDesc** segs,
            int32_t* outNumSegs, SegmentDesc* inlineSlot, HiLo64* total1, HiLo64* total2, int32_t* dataFormat) {
  if (segs != nullptr) *segs = nullptr;
  if (outNumSegs != nullptr) *outNumSegs = 0;
  if (total1 != nullptr) *total1 = HiLo64{0, 0};
  if (total2 != nullptr) *total2 = HiLo64{0, 0};
  if (s == nullptr || dataFormat == nullptr || numSegs < 0 || (numSegs > 0 && srcSegs == nullptr)) {
    OUT_DIAG("Invalid clone request for bitfile %u.%u.~", srcBitfileId.hi, srcBitfileId.lo);
    return SS_INTERNAL;
  }
  Prologue pro;
  int rc = CommonPrologue(s, transaction, false, srcPoolId, srcSegs, numSegs, targetPoolId, *dataFormat, priority,
                          mountWaitMode, estimatedSize, srcServerId, srcBitfileId, &pro);
  if (rc != 0) return rc;
  ssTxnDesc* d = pro.d;
  switch (*dataFormat) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9: rc = CloneFramed(s, d, *dataFormat, newServerId, newBitfileId, pro.targetCrc != 0); break;
    case 2:
    case 3:
      OUT_DIAG(*dataFormat == 3 ? "Clone of Zelt framed data is not yet supported..~"
                                : "Clone of Zelt unframed data is not yet supported..~");
      rc = SS_INTERNAL;
      break;
    default:
      OUT_DIAG("Unexpected data storage format code - %d.~", *dataFormat);
      rc = SS_INTERNAL;
  }
  if (rc != 0) {
    ss::ClearCurrentTxn(s);
    d->failed = 1;
    return rc;
  }
  ss::DoReleaseSpace(d);
  d->reservation = nullptr;
  ss::FreeSrcVolList(s);
  *dataFormat = 1;
  if (total1 != nullptr) *total1 = d->total1;
  if (total2 != nullptr) *total2 = d->total2;
  ss::HandOverSegments(d, segs, outNumSegs, inlineSlot);
  return 0;
}
