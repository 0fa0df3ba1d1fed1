// The store of one object, or one portion of an aggregate, as frames: the
// calling thread pulls the data from its source into the fill buffer behind
// the frame header and hands whole buffers to the session's auxiliary
// thread, which writes them into segments (storage/ss_aux.cpp). Also the
// session's exclude list of output volumes. See storage/README.md
// ("Transfers").
#include <cstring>

#include "kernel/crc.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

constexpr int kDataLen = 12, kVersion = 4, kCrc = 28;

using ss::Get16;
using ss::Get32;
using ss::Put16;
using ss::Put32;

using ss::FormatHeader;

// Formats the next header at the start of the fill buffer (the mutex is not
// needed: the fill buffer belongs to the source).
void NextHeader(ssSession* s, ssTxnDesc* d, uint16_t version) {
  FormatHeader(s->fillBuf, version, static_cast<uint32_t>(s->nextFrameSeq++), d->serverId, d->segGroupId);
  s->curFrameHdr = s->fillBuf;
  s->bufPtr = s->fillBuf + SS_FRAME_HDR_LEN;
  s->bufLeft = s->transBufSize - SS_FRAME_HDR_LEN;
}

// A failure once the sink runs: the failed flag, the sink stopped and idle,
// the segment group closed. The session mutex is held.
int FailRunning(ssSession* s, ssTxnDesc* d, int rc, bool stopSink) {
  d->failed = 1;
  if (stopSink) ss::SignalBufFull(s, 0);
  ss::WaitAuxIdle(s);
  s->curTxnDesc = nullptr;
  s->nextFrameSeq = 0;
  return rc;
}

// A store refused before the data moves: the auxiliary thread idle, the
// store dropped.
int Refuse(ssSession* s, ssTxnDesc* d, int rc) {
  ss::MakeAuxIdle(s, rc);
  ss::DropRefusedStore(s, d);
  return rc;
}

// The pool, its format, its open and its reservation; the frame version its
// CRCDATA asks for in *version.
int CheckStorePool(ssSession* s, ssTxnDesc* d, int32_t poolId, uint16_t* version) {
  char poolName[SS_POOL_NAME_SIZE] = "";
  int32_t format = 0, crcData = 0;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  // One look-up (in the storage agent the first of the transaction
  // refreshes the pool from the database server) gives the attributes and
  // CRCDATA.
  int rc = SS_INTERNAL;
  if (ssPoolDesc* p = SsFindPoolOfTxn(d, poolId)) {
    std::memcpy(poolName, p->name, SS_POOL_NAME_SIZE);
    format = p->dataFormat;
    crcData = p->crcData;
    rc = 0;
  }
  pkReleaseMutex(&v->mutex);
  if (rc != 0) {
    OUT_DIAG("Unable to get storage pool attributes for pool %d, rc: %d\n", poolId, rc);
    return Refuse(s, d, SS_INTERNAL);
  }
  if (format != 0 && format != 2) {
    outMsgf(1442, __FILE__, __LINE__, poolName);
    return Refuse(s, d, SS_BAD_FOR_FORMAT);
  }
  if (ss::CheckTargetReserved(d, poolId) != 0) return Refuse(s, d, SS_INTERNAL);
  *version = crcData != 0 ? 3 : 2;
  return 0;
}

// A later portion: the open aggregate goes on in the same transfer.
int ResumeStoreAggregate(ssSession* s, ssTxnDesc* d, int32_t serverId, HiLo64 segGroupId) {
  const char* broken = nullptr;
  if (d->transferType != 1) broken = "Unexpected transfer type for open aggregate.~";
  else if (d->serverId != serverId || d->segGroupId.lo != segGroupId.lo || d->segGroupId.hi != segGroupId.hi)
    broken = "Unexpected server id or segment group id for open aggregate.~";
  else if (s->auxStarted == 0) broken = "Aux thread not started for open aggregate.~";
  else if (s->nextFrameSeq == 0) broken = "Unexpected next frame sequence number for open aggregate.~";
  if (broken != nullptr) {
    OUT_DIAG("%s", broken);
    return Refuse(s, d, SS_INTERNAL);
  }
  return 0;
}

// A new segment group: the buffers, the auxiliary thread started or found
// idle, the handshake reset; then the output mount point, the first header
// and the sink started.
int BeginStoreGroup(ssSession* s, ssTxnDesc* d, int32_t serverId, HiLo64 segGroupId, int32_t priority,
                    int32_t mountWaitMode, HiLo64 estimatedSize, uint16_t version) {
  if (ss::BeginSegmentGroup(s, d, serverId, segGroupId, priority, mountWaitMode) != 0)
    return Refuse(s, d, SS_INTERNAL);
  if (SsSetTransferBuffers(s, SS_XFER_STORE, estimatedSize, 0) != 0) return Refuse(s, d, SS_MEMORY);
  pkAcquireMutex(&s->mutex);
  if (s->auxStarted == 0) {
    int rc = ss::StartAuxThread(s);
    if (rc != 0) {
      pkReleaseMutex(&s->mutex);
      return Refuse(s, d, rc);
    }
  } else if (s->auxIdle == 0 || s->auxGo != 0) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Auxiliary thread not in idle state.~");
    return Refuse(s, d, SS_INTERNAL);
  }
  s->wrCount = 0;
  s->wrBufIsFull = 0;
  s->wrBufIsEmpty = 0;
  s->handOffReady = 0;
  s->sourceRc = 0;
  s->sinkRc = 0;
  s->noDataYet = 1;
  s->bufPtr = s->fillBuf;
  s->bufLeft = s->transBufSize;
  s->curTxnDesc = d;
  d->lastByte = HiLo64{0, 0};
  d->lastByteVolId = 0;
  d->twoSidedSegs = 0;
  ss::SetStoreEnds(d);
  pkReleaseMutex(&s->mutex);
  int rc = AsSetupStore(d);
  if (rc != 0) return Refuse(s, d, rc);
  s->nextFrameSeq = 1;
  NextHeader(s, d, version);
  pkAcquireMutex(&s->mutex);
  s->auxGo = 1;
  s->auxIsSink = 1;
  s->auxTerminate = 0;
  pkBroadcastCondition(&s->auxGoCond);
  while (s->wrBufIsEmpty == 0) pkWaitCondition(&s->wrBufIsEmptyCond, &s->mutex);
  if (s->sinkRc != 0) {
    rc = s->sinkRc;
    FailRunning(s, d, rc, false);
    pkReleaseMutex(&s->mutex);
    return rc;
  }
  pkReleaseMutex(&s->mutex);
  return 0;
}

// The transfer loop: the source's data into frames handed to the sink until
// the source ends. True when the segment group closes here (its end still
// to wait for); false with what the call answers in *result otherwise.
bool StoreData(ssSession* s, ssTxnDesc* d, SsDataSource source, void* sourceContext, int transferType,
               uint16_t version, uint64_t* stored, int* result) {
  bool closing = transferType == SS_STORE_WHOLE || transferType == SS_STORE_CLOSE;
  unsigned char trailer[SS_FRAME_HDR_LEN];
  if (closing) FormatHeader(trailer, 2, 0, d->serverId, d->segGroupId);
  TRACE(TR_SSTRANS, "Source is starting STORE transfer.\n");
  for (;;) {
    int32_t got = 0;
    if (transferType != SS_STORE_CLOSE) {
      TRACE(TR_SSTRANS, "Source waiting for data.\n");
      int rc = ss::ReadSource(s, source, sourceContext, &got);
      if (rc != 0) {
        pkAcquireMutex(&s->mutex);
        s->sourceRc = rc;
        FailRunning(s, d, SS_SOURCE_FAILED, true);
        pkReleaseMutex(&s->mutex);
        *result = SS_SOURCE_FAILED;
        return false;
      }
      TRACE(TR_SSTRANS, "Source received %d bytes of data.\n", got);
    }
    unsigned char* header = s->curFrameHdr;
    int32_t pending = 0;
    unsigned char pendingBytes[SS_FRAME_HDR_LEN];
    if (got == 0) {
      if (!closing) {
        TRACE(TR_SSTRANS, "End of data for this portion of aggregate.\n");
        *result = 0;
        return false;
      }
      if (Get32(header + kDataLen) > 0) {
        pending = ss::PlaceTrailer(s, trailer, pendingBytes);
      }
    } else {
      ss::AddSourceBytes(s, d, got);
      *stored += static_cast<uint64_t>(got);
    }
    if (s->bufLeft == 0 || (got == 0 && s->noDataYet == 0)) {
      pkAcquireMutex(&s->mutex);
      TRACE(TR_SSTRANS, "Source waiting for wr buf empty.\n");
      int rc = ss::HandOverFull(s, s->transBufSize - s->bufLeft);
      if (rc == 0) {
        TRACE(TR_SSTRANS, "Source has wr buf empty.\n");
        if (pending > 0) {
          std::memcpy(s->fillBuf, pendingBytes, static_cast<size_t>(pending));
          rc = ss::HandOverFull(s, pending);
        }
      }
      if (rc != 0) {
        FailRunning(s, d, rc, false);
        pkReleaseMutex(&s->mutex);
        *result = rc;
        return false;
      }
      pkReleaseMutex(&s->mutex);
      TRACE(TR_CRCDATA, "CRC %u generated for frame %u (segId %u %u) for bytes %u.\n", Get32(header + kCrc),
            Get32(header + 8), d->segGroupId.hi, d->segGroupId.lo, Get32(header + kDataLen));
      NextHeader(s, d, version);
    }
    if (got == 0) return true;
  }
}

// The end of the segment group: the last buffer and the end of data handed
// over, their acknowledgements awaited and the sink idle; the frame size
// used in *frame.
int EndStoreGroup(ssSession* s, ssTxnDesc* d, int32_t* frame) {
  pkAcquireMutex(&s->mutex);
  if (s->noDataYet != 0) {
    s->sourceRc = SS_NO_DATA;
    FailRunning(s, d, SS_NO_DATA, true);
    pkReleaseMutex(&s->mutex);
    return SS_NO_DATA;
  }
  TRACE(TR_SSTRANS, "Source waiting for final wr buf empty.\n");
  int rc = ss::WaitBufEmpty(s);
  if (rc == 0) {
    TRACE(TR_SSTRANS, "Source has final wr buf empty.\n");
    ss::SignalBufFull(s, 0);
    TRACE(TR_SSTRANS, "Source waiting for final ack.\n");
    rc = ss::WaitBufEmpty(s);
    TRACE(TR_SSTRANS, "Source has final ack. Waiting for sink to go idle.\n");
  }
  if (rc != 0) {
    FailRunning(s, d, rc, false);
    pkReleaseMutex(&s->mutex);
    return rc;
  }
  ss::WaitAuxIdle(s);
  TRACE(TR_SSTRANS, "Source sees sink idle now.\n");
  s->curTxnDesc = nullptr;
  s->nextFrameSeq = 0;
  *frame = s->transBufSize;
  pkReleaseMutex(&s->mutex);
  return 0;
}

HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

}  // namespace

int ssStore(ssSession* s, tmTxnDesc* transaction, int32_t serverId, HiLo64 segGroupId, int32_t poolId,
            int32_t priority, int32_t mountWaitMode, HiLo64 estimatedSize, SsDataSource source, void* sourceContext,
            int transferType, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot, HiLo64* bytesStored,
            HiLo64* total1, HiLo64* total2, int32_t* dataFormat) {
  if (segs != nullptr) *segs = nullptr;
  if (numSegs != nullptr) *numSegs = 0;
  if (bytesStored != nullptr) *bytesStored = HiLo64{0, 0};
  if (total1 != nullptr) *total1 = HiLo64{0, 0};
  if (total2 != nullptr) *total2 = HiLo64{0, 0};
  if (s == nullptr || transferType < SS_STORE_WHOLE || transferType > SS_STORE_CLOSE ||
      (source == nullptr && transferType != SS_STORE_CLOSE)) {
    OUT_DIAG("Invalid store request (transfer type %d).~", transferType);
    return SS_INTERNAL;
  }
  // The transaction's part and its failed flag.
  ssTxnDesc* d = SsParticipate(transaction);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.\n");
    ss::MakeAuxIdle(s, SS_INTERNAL);
    return SS_INTERNAL;
  }
  d->session = s;
  if (d->failed != 0) {
    int rc = SS_INTERNAL;
    if (transferType == SS_STORE_CLOSE) rc = SS_TXN_ABORTED;
    else OUT_DIAG("Reserve prohibited - transaction failed.~");
    ss::MakeAuxIdle(s, rc);
    pkAcquireMutex(&s->mutex);
    s->nextFrameSeq = 0;
    pkReleaseMutex(&s->mutex);
    return rc;
  }
  uint16_t version = 2;
  int rc = CheckStorePool(s, d, poolId, &version);
  if (rc != 0) return rc;
  rc = transferType == SS_STORE_NEXT || transferType == SS_STORE_CLOSE
           ? ResumeStoreAggregate(s, d, serverId, segGroupId)
           : BeginStoreGroup(s, d, serverId, segGroupId, priority, mountWaitMode, estimatedSize, version);
  if (rc != 0) return rc;
  uint64_t stored = 0;
  int result = 0;
  if (!StoreData(s, d, source, sourceContext, transferType, version, &stored, &result)) {
    if (result == 0 && bytesStored != nullptr) *bytesStored = H64(stored);
    return result;
  }
  int32_t frame = 0;
  rc = EndStoreGroup(s, d, &frame);
  if (rc != 0) return rc;
  // Success.
  TRACE(TR_SSTRANS, "Source has ended STORE transfer.\n");
  ss::DoReleaseSpace(d);
  d->reservation = nullptr;
  if (dataFormat != nullptr) *dataFormat = ss::FormatCodeOfFrameSize(frame);
  if (bytesStored != nullptr) *bytesStored = H64(stored);
  if (total1 != nullptr) *total1 = d->total1;
  if (total2 != nullptr) *total2 = d->total2;
  ss::HandOverSegments(d, segs, numSegs, inlineSlot);
  return 0;
}

void ssSetExcludeVols(ssSession* s, const int32_t* volIds, int32_t count) {
  if (s == nullptr) return;
  int32_t* copy = nullptr;
  if (count > 0 && volIds != nullptr) {
    copy = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(count)));
    if (copy == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Volume Exclude List", static_cast<int>(sizeof(int32_t) * count));
      count = 0;
    } else {
      std::memcpy(copy, volIds, sizeof(int32_t) * static_cast<size_t>(count));
    }
  } else {
    count = 0;
  }
  pkAcquireMutex(&s->mutex);
  int32_t* old = s->excludeVols;
  s->excludeVols = copy;
  s->excludeVolCount = count;
  pkReleaseMutex(&s->mutex);
  if (old != nullptr) PK_FREE(old);
}
