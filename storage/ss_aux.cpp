// The auxiliary thread of a storage-service session and the two-buffer
// handshake by which it and the calling thread hand transfer buffers back
// and forth; the sink of a store, copy and clone and the source of a
// retrieve; the media-mount relay; the segment steps by strategy. The
// transfers that use them are in ss_store.cpp, ss_rtrv.cpp and ss_copy.cpp;
// the protocol is in storage/README.md ("Transfers").
#include <cstring>

#include "kernel/crc.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "contract/sm_desc.h"
#include "storage/ds.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

// The high word is widened before the shift; shifted as 32 bits it would be lost. hi 1, lo 5 gives
// 4294967301.
uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
// The low word comes first in the initializer: 4294967301 becomes lo 5, hi 1.
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

bool Traced() { return TR_ENABLED(TR_SSTRANS); }

// Arguments are evaluated only when the trace class is on, so they must not carry side effects the
// transfer needs. The do/while makes the macro one statement, usable under an unbraced if.
#define XFER_TRACE(...)                                        \
  do {                                                         \
    if (Traced()) TrPrintf(__FILE__, __LINE__, __VA_ARGS__);  \
  } while (0)

// Common last branch of the Do... steps below. The steps that return void drop its result, so
// there the diagnostic is the only sign.
int BadStrategy(int32_t strategy) {
  OUT_DIAG("Invalid strategy code - %d.~", strategy);
  return SS_INTERNAL;
}

// Sends the pending media-mount request on this (the calling) thread: the
// volume's name, then the client. The session mutex is held on entry and
// exit and released while the request is sent.
int SendMount(ssSession* s, int32_t volId, int32_t value, int32_t* reply) {
  // Both pointers are read before the mutex is dropped, because the session may change while the
  // request is out. Without a current transaction the name is looked up with a null one.
  tmTxnDesc* t = s->curTxnDesc != nullptr ? s->curTxnDesc->txn : nullptr;
  SessionDescriptor* client = s->clientSession;
  pkReleaseMutex(&s->mutex);
  char name[SS_VOL_NAME_SIZE];
  name[0] = '\0';
  int rc = ssGetVolName(t, volId, name);
  // An empty name counts as a failure even when the lookup returned 0, so the client is not asked
  // to mount a volume without a name.
  if (rc != 0 || name[0] == '\0') {
    OUT_DIAG("Unable to get volume name for volId %d.~", volId);
    rc = SS_INTERNAL;
  } else {
    *reply = 0;
    rc = SsCatalogueSendMediaMount(client, name, "", value, reply) == 0 ? 0 : SS_INTERNAL;
  }
  pkAcquireMutex(&s->mutex);
  return rc;
}

// Answers a pending media-mount request: sent when `serve`, else refused
// with 28 (the reading side has stopped). The mutex is held.
void AnswerMountRequest(ssSession* s, bool serve) {
  // Stays 0 when the request is refused or the volume has no name.
  int32_t reply = 0;
  int rc = serve ? SendMount(s, s->mountVolId, s->mountReq1, &reply) : SS_SINK_FAILED;
  s->mountRc = rc;
  s->mountReply = reply;
  // Cleared after the result and reply are stored. SendMount gives up the mutex while it sends,
  // and the flag, still set then, keeps the waiter in SsSendMediaMount from reading an unfinished
  // answer.
  s->mountReqPending = 0;
  pkBroadcastCondition(&s->mountReqCond);
}

// Fails the source of a retrieve: its result, then the end of data.
void SourceFails(ssSession* s, int rc) {
  // The result is set under the same hold as the signal, so WaitBufFull returns it and the count
  // of 0 is not taken for a normal end. There is no wait for an empty buffer first: a count not
  // yet taken is replaced, since the data is of no use after a failure.
  pkAcquireMutex(&s->mutex);
  s->sourceRc = rc;
  ss::SignalBufFull(s, 0);
  pkReleaseMutex(&s->mutex);
}

// The sink of a store, copy and clone: allocates segments and writes the
// drain buffers into them until the end of data.
void AuxAsSink(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  XFER_TRACE("Sink allocating initial segment.\n");
  ssTxnDesc* d = SsCurTxn(s);
  if (s->sourceRc != 0 || d == nullptr) {
    // Signalled on this early end too, because the calling thread may be waiting for the first
    // empty buffer.
    ss::SignalBufEmpty(s);
    pkReleaseMutex(&s->mutex);
    return;
  }
  // Segment steps run without the session mutex: the other thread needs it to fill and hand over
  // its buffer meanwhile, and SsSendMediaMount takes it itself.
  pkReleaseMutex(&s->mutex);
  int rc = ss::DoAllocSeg(d);
  pkAcquireMutex(&s->mutex);
  // The first buffer-empty signal also carries the result of the allocation: WaitBufEmpty returns
  // sinkRc, so a source learns here that no segment could be had.
  s->sinkRc = rc;
  ss::SignalBufEmpty(s);
  if (rc != 0) {
    pkReleaseMutex(&s->mutex);
    return;
  }
  bool taken = false;  // the next buffer was taken at the end of the last drain
  for (;;) {
    if (!taken) {
      XFER_TRACE("Sink waiting for data.\n");
      if (ss::WaitBufFull(s) != 0) {
        pkReleaseMutex(&s->mutex);
        return;  // the source failed: the segment is not applied
      }
    }
    taken = false;
    if (s->wrCount == 0) break;
    // Pointer and count are copied under the mutex. The drain buffer then belongs to this thread
    // until it signals empty or takes a hand-off, so the writes below need no lock.
    unsigned char* at = s->drainBuf;
    int32_t left = s->wrCount;
    pkReleaseMutex(&s->mutex);
    bool freshSegment = false;
    while (left > 0 && rc == 0) {
      XFER_TRACE("Sink writing %d bytes of data of %d.\n", left, s->transBufSize);
      int32_t written = 0;
      rc = ss::DoWriteSeg(d, at, left, &written);
      if (rc != 0) break;
      if (written < 0 || written > left) {
        OUT_DIAG("Segment write reported %d bytes written of %d.~", written, left);
        rc = SS_INTERNAL;
        break;
      }
      // A short write means the segment is full. With 100 bytes left and 60 written, the segment
      // is applied, a new one allocated, and the loop goes on with the other 40. A segment filled
      // exactly by the last bytes of a buffer is switched at the next buffer, when it takes 0.
      if (written < left) {
        if (written == 0 && freshSegment) {
          // A new segment that takes nothing would be switched for ever.
          OUT_DIAG("New segment accepted no data.~");
          rc = SS_INTERNAL;
          break;
        }
        XFER_TRACE("Sink switching segments.\n");
        // The full segment is applied before the next is allocated; if that fails, no new segment
        // is begun and the error leaves the loop.
        rc = ss::DoApplySeg(d);
        if (rc == 0) rc = ss::DoAllocSeg(d);
        freshSegment = true;
      } else {
        freshSegment = false;
      }
      at += written;
      left -= written;
    }
    pkAcquireMutex(&s->mutex);
    if (rc != 0) {
      // The result must be in place before the signal: a source waiting in HandOverFull or
      // WaitBufEmpty wakes on it and reads sinkRc to learn that it must stop. The segment being
      // written is not applied here.
      s->sinkRc = rc;
      ss::SignalBufEmpty(s);
      pkReleaseMutex(&s->mutex);
      return;
    }
    // A full buffer the source left while this one drained is taken at
    // once; otherwise the sink is ready for the next.
    taken = ss::TakeHandOff(s);
    // After a hand-off the drain buffer is full again. Signalling empty now would let the source
    // swap the buffers while this thread still writes from one of them.
    if (!taken) ss::SignalBufEmpty(s);
  }
  XFER_TRACE("Sink applying final segment.\n");
  pkReleaseMutex(&s->mutex);
  rc = ss::DoApplySeg(d);
  pkAcquireMutex(&s->mutex);
  // The result of the last apply travels with one more buffer-empty signal, so whoever waits for
  // it learns whether the whole transfer succeeded.
  s->sinkRc = rc;
  XFER_TRACE("Sink sending final ack.\n");
  ss::SignalBufEmpty(s);
  pkReleaseMutex(&s->mutex);
}

// The source of a retrieve: skips, opens, reads and closes the segments and
// hands full buffers to the calling thread.
void AuxAsSource(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  ssTxnDesc* d = SsCurTxn(s);
  // A local copy, valid until the buffers are swapped; it is read again after each hand-over.
  unsigned char* fill = s->fillBuf;
  int32_t size = s->transBufSize;
  pkReleaseMutex(&s->mutex);
  if (d == nullptr) {
    SourceFails(s, SS_INTERNAL);
    return;
  }
  // Bytes in the fill buffer, carried from one segment to the next so that short segments share a
  // buffer.
  int32_t used = 0;
  uint64_t skip = U64(d->bytesToSkip);
  int32_t count = d->srcNumSegs;
  for (int32_t i = 0; i < count; ++i) {
    const SegmentDesc& seg = d->srcSegs[i];
    uint64_t segSize = U64(seg.size);
    // Whole segments inside the skipped range are not opened. With sizes 100 and 200 and 150 to
    // skip, the first is passed over and the second opened with 50 left. A segment of size 0 is
    // passed over as well.
    if (segSize <= skip) {
      if (Traced()) {
        char text[32];
        TrPrintf(__FILE__, __LINE__, "Source skipping segment %d of %d (VolId=%d, Start=%d, Offset=%d Size=%s.\n", i + 1,
                 count, seg.volId, seg.start, seg.offset, I64toCh(seg.size, text, 10));
      }
      skip -= segSize;
      continue;
    }
    // Entered in the list before the open, so that a deallocation from then on can be marked on it
    // and seen by SegCancelled. Each exit below must remove the entry again.
    ssOpenSeg* o = SsInsertOpenSeg(s->SessId, seg.volId, seg.start, seg.offset);
    if (o == nullptr) {
      SourceFails(s, SS_MEMORY);
      return;
    }
    XFER_TRACE("Source opening segment %d of %d (VolId=%d, Start=%d, Offset=%d.\n", i + 1, count, seg.volId,
               seg.start, seg.offset);
    HiLo64 toSkip = H64(skip);
    int rc = ss::DoOpenSeg(d, seg, &toSkip);
    if (rc != 0) {
      SsRemoveOpenSeg(o);
      SourceFails(s, rc);
      return;
    }
    // What the open did not skip itself; the first pass of the read loop skips the rest.
    skip = U64(toSkip);
    for (;;) {
      // Tested before each read, so a segment deallocated in mid-transfer ends the retrieve
      // through the common failure exit below.
      if (ss::SegCancelled(o)) rc = SS_SEG_CANCELLED;
      if (rc == 0 && skip > 0) {
        if (Traced()) {
          char text[32];
          TrPrintf(__FILE__, __LINE__, "Source skipping %s bytes in segment %d.\n", I64toCh(H64(skip), text, 10),
                   i + 1);
        }
        rc = ss::DoSkipSeg(d, H64(skip), s);
        // Zeroed so that the skip happens once. Only the first segment opened can have bytes to
        // skip, so the fill buffer holds no data yet when DoSkipSeg uses it as scratch space.
        skip = 0;
      }
      int32_t got = 0;
      if (rc == 0) {
        XFER_TRACE("Source reading data from segment.\n");
        // The room is above 0 here, because a full buffer is handed over and `used` reset before
        // the next read. A result of 0 bytes can therefore stand for the end of the segment.
        rc = ss::DoReadSeg(d, fill + used, size - used, &got);
        if (rc == 0 && (got < 0 || got > size - used)) {
          OUT_DIAG("Segment read reported %d bytes read of %d.~", got, size - used);
          rc = SS_INTERNAL;
        }
        XFER_TRACE("Source read %d bytes from segment.\n", got);
      }
      if (rc != 0) {
        ss::DoCloseSeg(d);
        SsRemoveOpenSeg(o);
        SourceFails(s, rc);
        return;
      }
      used += got;
      // A part-filled buffer goes out only at the end of the last segment. With buffers of 100
      // bytes and segments of 60 and 70, the first hand-over has 60 + 40 bytes and the second the
      // remaining 30.
      if (used == size || (i == count - 1 && got == 0 && used > 0)) {
        pkAcquireMutex(&s->mutex);
        XFER_TRACE("Source waiting for wr buf empty.\n");
        bool wakeSink = false;
        if (ss::HandOverFull(s, used, &wakeSink) != 0) {
          pkReleaseMutex(&s->mutex);
          ss::DoCloseSeg(d);
          SsRemoveOpenSeg(o);
          return;  // the sink has what it wants, or failed
        }
        XFER_TRACE("Source has wr buf empty.\n");
        XFER_TRACE("Source signalled buf full (%d bytes).\n", used);
        // The buffers have been swapped, by HandOverFull or by the other thread taking the
        // hand-off, so the old pointer now belongs to the reader.
        fill = s->fillBuf;
        pkReleaseMutex(&s->mutex);
        // Woken after the mutex is released, so the reader does not wake just to block on it. The
        // flag stays false when the reader took the buffer itself and needs no wake.
        if (wakeSink) ss::WakeSink(s);
        used = 0;
      }
      if (got == 0) break;
    }
    XFER_TRACE("Source closing segment %d of %d.\n", i + 1, count);
    ss::DoCloseSeg(d);
    SsRemoveOpenSeg(o);
  }
  pkAcquireMutex(&s->mutex);
  XFER_TRACE("Source waiting for final wr buf empty.\n");
  if (ss::WaitBufEmpty(s) == 0) {
    // This happens, for example, when the last segment has size 0: it is passed over, so the test
    // in the read loop was not met for the bytes of the segment before it.
    if (used > 0) {
      // Data of segments all skipped or read without a last hand-over.
      ss::SwapBuffers(s);
      ss::SignalBufFull(s, used);
      pkReleaseMutex(&s->mutex);
      pkAcquireMutex(&s->mutex);
      if (ss::WaitBufEmpty(s) != 0) {
        pkReleaseMutex(&s->mutex);
        return;
      }
    }
    XFER_TRACE("Source has final wr buf empty.\n");
    // The end of data waits for the last buffer to be drained, since both use the one wrCount and
    // a 0 stored too soon would hide that buffer's count.
    ss::SignalBufFull(s, 0);
  }
  pkReleaseMutex(&s->mutex);
}

// Runs one transfer per GoAux until told to terminate. The mutex is held except during a transfer
// and inside the waits, so the idle, go and terminate flags change together for the other threads.
int SsAuxThread(void* argument) {
  auto* s = static_cast<ssSession*>(argument);
  XFER_TRACE("Auxiliary thread created.\n");
  pkAcquireMutex(&s->mutex);
  for (;;) {
    XFER_TRACE("Auxiliary thread entering idle state.\n");
    s->auxIdle = 1;
    pkBroadcastCondition(&s->auxIdleCond);
    while (s->auxGo == 0) pkWaitCondition(&s->auxGoCond, &s->mutex);
    // Both flags change under one hold. From GoAux until this point auxIdle is still 1 but auxGo
    // is 1 too, which is why every wait for an idle thread tests both.
    s->auxGo = 0;
    s->auxIdle = 0;
    if (s->auxTerminate != 0) {
      // Clearing the flag is the acknowledgement WaitAuxTerm waits for. The thread does not touch
      // the session after it releases the mutex.
      s->auxTerminate = 0;
      pkBroadcastCondition(&s->auxTerminateCond);
      pkReleaseMutex(&s->mutex);
      return 0;
    }
    bool sink = s->auxIsSink != 0;
    pkReleaseMutex(&s->mutex);
    XFER_TRACE("Auxiliary thread starting transfer as %s.\n", sink ? "SINK" : "SOURCE");
    if (sink) AuxAsSink(s);
    else AuxAsSource(s);
    pkAcquireMutex(&s->mutex);
  }
}

}  // namespace

namespace ss {

// The counters are cleared with the pointer, so a second call frees nothing and the next segment
// list starts from an empty state.
void ResetWrittenSegs(ssTxnDesc* d) {
  if (d->segs != nullptr) PK_FREE(d->segs);
  d->segs = nullptr;
  d->numSegs = d->maxSegs = 0;
  d->total1 = d->total2 = HiLo64{0, 0};
}

// Called with the session mutex held, and returns with it held. The new thread needs the mutex
// first, so it cannot report idle before the wait below releases it. After a failed start the
// session is unchanged.
int StartAuxThread(ssSession* s) {
  int number = -1;
  if (pkBeginNamedThread(SsAuxThread, s, nullptr, &number, "SsAuxThread") != 0) {
    OUT_DIAG("Error starting auxiliary data transfer thread.~");
    return SS_NO_THREAD;
  }
  s->auxThreadNumber = number;
  s->auxStarted = 1;
  while (s->auxIdle == 0 || s->auxGo != 0) pkWaitCondition(&s->auxIdleCond, &s->mutex);
  return 0;
}

// The mutex is held on entry and exit. A source that asks for a mount now would wait for ever, as
// nobody is in WaitBufFull to serve it; the request is refused instead so that the thread can
// finish.
void WaitAuxIdle(ssSession* s) {
  while (s->auxGo != 0 || s->auxIdle == 0) {
    if (s->mountReqPending != 0) {
      AnswerMountRequest(s, false);
      continue;
    }
    pkWaitCondition(&s->auxIdleCond, &s->mutex);
  }
}

// Takes the mutex itself, unlike WaitAuxIdle. The direction is set under the same hold as auxGo,
// so the thread cannot start with the one of the transfer before.
void GoAux(ssSession* s, int isSink) {
  pkAcquireMutex(&s->mutex);
  s->auxGo = 1;
  s->auxIsSink = isSink;
  s->auxTerminate = 0;
  pkBroadcastCondition(&s->auxGoCond);
  pkReleaseMutex(&s->mutex);
}

void ClearCurrentTxn(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
}

// Resets the frame sequence so that BeginSegmentGroup accepts a new group, and clears the current
// transaction only if it is still `d`. The failed mark makes JoinTransferTxn refuse further
// transfers in this transaction.
void DropRefusedStore(ssSession* s, ssTxnDesc* d) {
  pkAcquireMutex(&s->mutex);
  s->nextFrameSeq = 0;
  if (s->curTxnDesc == d) s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
  d->failed = 1;
}

// Ends a sink that is still running by playing the source's part: a count of 0 with `result` as
// the source's result. With a nonzero result the sink leaves without applying its segment; with 0
// it sees a normal end of data and applies it. A source is left alone.
void MakeAuxIdle(ssSession* s, int result) {
  pkAcquireMutex(&s->mutex);
  if (s->auxStarted != 0 && s->auxIsSink != 0 && (s->auxIdle == 0 || s->auxGo != 0)) {
    s->sourceRc = result;
    SignalBufFull(s, 0);
    WaitAuxIdle(s);
  }
  pkReleaseMutex(&s->mutex);
}

void WaitAuxTerm(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  if (s->auxStarted == 0) {
    pkReleaseMutex(&s->mutex);
    return;
  }
  // Only a warning: a busy thread finds auxGo and auxTerminate set when it next reaches its idle
  // wait, and the wait below lasts until then.
  if (s->auxIdle == 0 || s->auxGo != 0) OUT_DIAG("Warning - auxiliary thread not in idle state.~");
  s->auxGo = 1;
  s->auxTerminate = 1;
  pkBroadcastCondition(&s->auxGoCond);
  XFER_TRACE("Waiting for auxiliary thread to terminate.\n");
  while (s->auxTerminate != 0) pkWaitCondition(&s->auxTerminateCond, &s->mutex);
  XFER_TRACE("Auxiliary thread ack'd termination.\n");
  s->auxStarted = 0;
  int number = s->auxThreadNumber;
  s->auxThreadNumber = 0;
  pkReleaseMutex(&s->mutex);
  if (number > 0) pkJoinThread(number);
}

// The mutex must be held. A count of 0 means the end of data, or a failure if sourceRc is set.
void SignalBufFull(ssSession* s, int32_t count) {
  s->wrCount = count;
  s->wrBufIsFull = 1;
  pkBroadcastCondition(&s->wrBufIsFullCond);
}

// Called with the mutex held. Mount requests come first on each wake, because a source waiting for
// a mount cannot fill a buffer until it is answered. The flag is consumed, so each signal yields
// one buffer; on a nonzero result the count must not be used.
int WaitBufFull(ssSession* s) {
  for (;;) {
    if (s->mountReqPending != 0) {
      AnswerMountRequest(s, true);
      continue;
    }
    if (s->wrBufIsFull != 0) break;
    pkWaitCondition(&s->wrBufIsFullCond, &s->mutex);
  }
  s->wrBufIsFull = 0;
  return s->sourceRc;
}

void SignalBufEmpty(ssSession* s) {
  s->wrBufIsEmpty = 1;
  pkBroadcastCondition(&s->wrBufIsEmptyCond);
}

// Consumes the signal, so one empty buffer permits one hand-over. The mutex is held; a nonzero
// result means the sink has failed and no buffer may follow.
int WaitBufEmpty(ssSession* s) {
  while (s->wrBufIsEmpty == 0) pkWaitCondition(&s->wrBufIsEmptyCond, &s->mutex);
  s->wrBufIsEmpty = 0;
  return s->sinkRc;
}

// Exchanges the pointers without copying data. The mutex must be held and the drain buffer
// finished with.
void SwapBuffers(ssSession* s) {
  unsigned char* b = s->fillBuf;
  s->fillBuf = s->drainBuf;
  s->drainBuf = b;
}

// Passes `count` bytes of the fill buffer on, with the mutex held. If the other buffer is still
// being drained, the full one is offered as a hand-off and the drainer swaps; otherwise this
// thread swaps. With `wakeSink` set to true on return, the caller must call WakeSink, best after
// releasing the mutex.
int HandOverFull(ssSession* s, int32_t count, bool* wakeSink) {
  if (s->wrBufIsEmpty == 0) {
    // The sink still drains the other buffer: this one is left for it.
    s->handOffCount = count;
    s->handOffReady = 1;
    while (s->handOffReady != 0 && s->wrBufIsEmpty == 0) pkWaitCondition(&s->wrBufIsEmptyCond, &s->mutex);
    // The drainer took the buffer without setting wrBufIsEmpty, so there is no signal to consume
    // here.
    if (s->handOffReady == 0) return s->sinkRc;  // taken, and swapped by the sink
    // The sink signalled buffer-empty instead (it stopped, or failed): the
    // hand-over goes the usual way, which reads its result.
    s->handOffReady = 0;
  }
  int rc = WaitBufEmpty(s);
  if (rc == 0) {
    SwapBuffers(s);
    if (wakeSink != nullptr) {
      // The state is set under the mutex and only the broadcast is left out: a reader not yet
      // waiting sees the flag, one asleep needs WakeSink.
      s->wrCount = count;
      s->wrBufIsFull = 1;
      *wakeSink = true;
    } else {
      SignalBufFull(s, count);
    }
  }
  return rc;
}

void WakeSink(ssSession* s) { pkBroadcastCondition(&s->wrBufIsFullCond); }

// Called with the mutex held, once the drain buffer is finished. The source waits on the
// buffer-empty condition, which is therefore broadcast although wrBufIsEmpty stays 0: handOffReady
// going to 0 tells it that the buffer was taken.
bool TakeHandOff(ssSession* s) {
  if (s->handOffReady == 0) return false;
  s->handOffReady = 0;
  SwapBuffers(s);
  s->wrCount = s->handOffCount;
  pkBroadcastCondition(&s->wrBufIsEmptyCond);
  return true;
}

// Entered with the mutex held but returns with it released, unlike TakeHandOff. On true the drain
// buffer is full again with wrCount bytes; on false the next buffer has to be waited for.
bool TakeHandOffOrSignalEmpty(ssSession* s) {
  bool taken = s->handOffReady != 0;
  if (taken) {
    s->handOffReady = 0;
    SwapBuffers(s);
    s->wrCount = s->handOffCount;
  } else {
    s->wrBufIsEmpty = 1;
  }
  pkReleaseMutex(&s->mutex);
  // Both wake the source through the same condition; it reads the state
  // again under the mutex.
  pkBroadcastCondition(&s->wrBufIsEmptyCond);
  return taken;
}

int DoAllocSeg(ssTxnDesc* d) {
  if (d->sinkStrategy == SS_STRATEGY_SEQ) return AsAllocSeg(d, 0);
  if (d->sinkStrategy == SS_STRATEGY_DISK) return DsAllocSeg(d);
  return BadStrategy(d->sinkStrategy);
}

int DoWriteSeg(ssTxnDesc* d, unsigned char* buffer, int32_t length, int32_t* written) {
  *written = 0;
  if (d->sinkStrategy == SS_STRATEGY_SEQ) return AsWriteSeg(d, 0, buffer, length, written);
  if (d->sinkStrategy == SS_STRATEGY_DISK) return DsWriteSeg(d, buffer, length, written);
  return BadStrategy(d->sinkStrategy);
}

int DoApplySeg(ssTxnDesc* d) {
  if (d->sinkStrategy == SS_STRATEGY_SEQ) return AsApplySeg(d, 0);
  if (d->sinkStrategy == SS_STRATEGY_DISK) return DsApplySeg(d);
  return BadStrategy(d->sinkStrategy);
}

// Goes by the reservation's own strategy, as space may be released before the sink fields have
// been filled from it.
void DoReleaseSpace(ssTxnDesc* d) {
  if (d->reservation == nullptr) return;
  int32_t strategy = d->reservation->strategy;
  if (strategy == SS_STRATEGY_SEQ) AsReleaseSpace(d);
  else if (strategy == SS_STRATEGY_DISK) DsReleaseSpace(d);
  else BadStrategy(strategy);
}

// `bytesToSkip` goes in and comes out: the caller skips whatever is left in it after the open.
int DoOpenSeg(ssTxnDesc* d, const SegmentDesc& seg, HiLo64* bytesToSkip) {
  if (d->srcStrategy == SS_STRATEGY_SEQ) return AsOpenSeg(d, seg.volId, seg.start, seg.offset, seg.size, bytesToSkip);
  // A disk segment opens at its first block; the bytes to skip stay for
  // DsSkipSeg.
  if (d->srcStrategy == SS_STRATEGY_DISK) return DsOpenSeg(d, seg.volId, seg.start, seg.offset, seg.size);
  return BadStrategy(d->srcStrategy);
}

// Must be called without the session mutex, which it takes to read the buffer.
int DoSkipSeg(ssTxnDesc* d, HiLo64 bytes, ssSession* s) {
  if (d->srcStrategy == SS_STRATEGY_SEQ) {
    // The device layer may read and discard into the buffer: the rest of
    // the fill buffer, which holds nothing yet.
    pkAcquireMutex(&s->mutex);
    unsigned char* scratch = s->fillBuf;
    int32_t size = s->transBufSize;
    pkReleaseMutex(&s->mutex);
    return AsSkipSeg(d, bytes, scratch, size);
  }
  if (d->srcStrategy == SS_STRATEGY_DISK) return DsSkipSeg(d, bytes);
  return BadStrategy(d->srcStrategy);
}

int DoReadSeg(ssTxnDesc* d, unsigned char* buffer, int32_t room, int32_t* got) {
  *got = 0;
  if (d->srcStrategy == SS_STRATEGY_SEQ) return AsReadSeg(d, buffer, room, got);
  if (d->srcStrategy == SS_STRATEGY_DISK) return DsReadSeg(d, buffer, room, got);
  return BadStrategy(d->srcStrategy);
}

void DoCloseSeg(ssTxnDesc* d) {
  if (d->srcStrategy == SS_STRATEGY_SEQ) AsCloseSeg(d);
  else if (d->srcStrategy == SS_STRATEGY_DISK) DsCloseSeg(d);
  else BadStrategy(d->srcStrategy);
}

// The mark is guarded by the anchor's mutex, not the session's. The answer may be out of date at
// once, so the source asks again before each read.
bool SegCancelled(ssOpenSeg* o) {
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  bool cancelled = o->deallocated != 0;
  pkReleaseMutex(&v->mutex);
  return cancelled;
}

// Returns null if the transaction cannot be joined or has already failed. The session is linked
// before the failed test, so a refused descriptor points to it too.
ssTxnDesc* JoinTransferTxn(tmTxnDesc* transaction, ssSession* s) {
  ssTxnDesc* d = SsParticipate(transaction);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.\n");
    return nullptr;
  }
  d->session = s;
  if (d->failed != 0) {
    OUT_DIAG("Reserve prohibited - transaction failed.~");
    return nullptr;
  }
  return d;
}

// Needs both an open pool and a reservation in that same pool. Either failure marks the
// transaction failed, so later transfers in it are refused by JoinTransferTxn.
int CheckTargetReserved(ssTxnDesc* d, int32_t targetPoolId) {
  if (OpenPoolOfTxn(d, targetPoolId) == nullptr) {
    OUT_DIAG("Storage pool %d not open by txn.~", targetPoolId);
    d->failed = 1;
    return SS_INTERNAL;
  }
  if (d->reservation == nullptr || d->reservation->poolId != targetPoolId) {
    OUT_DIAG("Space not preallocated in pool %d.~", targetPoolId);
    d->failed = 1;
    return SS_INTERNAL;
  }
  return 0;
}

namespace {

// The reservation must exist; CheckTargetReserved establishes that.
void SinkOfReservation(ssTxnDesc* d) {
  d->sinkPoolId = d->reservation->poolId;
  d->sinkStrategy = d->reservation->strategy;
  std::memcpy(d->sinkPoolName, d->reservation->name, SS_POOL_NAME_SIZE);
}

}  // namespace

// The segment array is borrowed, not copied: AuxAsSource walks it during the transfer, so it must
// live until then. `srcName` must have SS_POOL_NAME_SIZE readable bytes, because the whole field
// is copied.
void SetTransferPools(ssTxnDesc* d, int32_t srcPoolId, int32_t srcStrategy, int32_t srcClass, const char* srcName,
                      const SegmentDesc* srcSegs, int32_t srcCount) {
  d->srcPoolId = srcPoolId;
  d->srcStrategy = srcStrategy;
  d->srcPoolValue = srcClass;
  std::memcpy(d->srcPoolName, srcName, SS_POOL_NAME_SIZE);
  d->srcSegs = const_cast<SegmentDesc*>(srcSegs);
  d->srcNumSegs = srcCount;
  SinkOfReservation(d);
}

// A store's data comes from the caller, so the source fields are emptied, and segments written
// earlier are dropped before the new list begins.
void SetStoreEnds(ssTxnDesc* d) {
  d->srcPoolId = -1;
  d->srcStrategy = -1;
  d->srcSegs = nullptr;
  d->srcNumSegs = 0;
  d->bytesToSkip = HiLo64{0, 0};
  d->bytesToSkipInFrame = 0;
  ResetWrittenSegs(d);
  SinkOfReservation(d);
}

int BeginSegmentGroup(ssSession* s, ssTxnDesc* d, int32_t serverId, HiLo64 segGroupId, int32_t priority,
                      int32_t mountWaitMode) {
  if (s->nextFrameSeq != 0) {
    OUT_DIAG("Unexpected next frame sequence number %d - aggregate may already be open.~", s->nextFrameSeq);
    return SS_INTERNAL;
  }
  // The first transfer fixes the type of the transaction: 0 becomes 1, and any other type already
  // set is refused.
  if (d->transferType == 0) d->transferType = 1;
  if (d->transferType != 1) {
    OUT_DIAG("Mixed transfer types not permitted within txn.~");
    return SS_INTERNAL;
  }
  d->serverId = serverId;
  d->segGroupId = segGroupId;
  d->mpPriority = priority;
  d->mountWaitMode = mountWaitMode;
  pkAcquireMutex(&s->mutex);
  if (s->srcVolCount > 1 && s->srcVolList != nullptr) PK_FREE(s->srcVolList);
  s->srcVolList = nullptr;
  s->srcVolCount = 0;
  pkReleaseMutex(&s->mutex);
  return 0;
}

ssPoolDesc* OpenPoolOfTxn(ssTxnDesc* d, int32_t poolId) {
  ssVars* v = SsAnchor();
  ssPoolDesc* found = nullptr;
  pkAcquireMutex(&v->mutex);
  for (ssOpenPool* e = d->openPools; e != nullptr; e = e->next)
    if (e->pool->poolId == poolId) {
      found = e->pool;
      break;
    }
  pkReleaseMutex(&v->mutex);
  return found;
}

// Up to one segment goes into `inlineSlot` and the array is freed; from two on the array itself
// goes to the caller, who then owns it. With one segment *segs is null and *numSegs is 1, so the
// count has to be read first.
void HandOverSegments(ssTxnDesc* d, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot) {
  if (numSegs != nullptr) *numSegs = d->numSegs;
  if (segs != nullptr) *segs = nullptr;
  if (d->numSegs < 2) {
    if (d->numSegs == 1 && inlineSlot != nullptr) *inlineSlot = d->segs[0];
    if (d->segs != nullptr) PK_FREE(d->segs);
  } else if (segs != nullptr) {
    *segs = d->segs;
  } else {
    PK_FREE(d->segs);
  }
  // The pointer is dropped without a free, as the array is either freed above or now the caller's;
  // otherwise ResetWrittenSegs would free it again.
  d->segs = nullptr;
  d->numSegs = 0;
  d->maxSegs = 0;
  d->total1 = HiLo64{0, 0};
  d->total2 = HiLo64{0, 0};
}

// A size not listed gives code 1, for which FrameLimitOfFormat allows the largest frame.
int32_t FormatCodeOfFrameSize(int32_t size) {
  switch (size) {
    case 4096: return 4;
    case 16384: return 5;
    case 32768: return 6;
    case 65536: return 7;
    case 262144: return 9;
    default: return 1;
  }
}

// The data length and the CRC start at 0; AddSourceBytes builds them up as data arrives.
void FormatHeader(unsigned char* at, uint16_t version, uint32_t seq, int32_t serverId, HiLo64 segGroup) {
  FrameHeader f{SS_FRAME_MAGIC, version, SS_FRAME_HDR_LEN, seq, 0, static_cast<uint32_t>(serverId),
                (static_cast<uint64_t>(segGroup.hi) << 32) | segGroup.lo, 0};
  ss_PutFrameHeader(f, at);
}

// Checks the source's count against the room before anyone advances by it. The buffer position
// does not move here; AddSourceBytes does that.
int ReadSource(ssSession* s, SsDataSource source, void* context, int32_t* got) {
  int rc = source(context, s->bufPtr, s->bufLeft, got);
  if (rc == 0 && (*got < 0 || *got > s->bufLeft)) {
    OUT_DIAG("Data source gave %d bytes for a room of %d.~", *got, s->bufLeft);
    rc = -1;
  }
  return rc;
}

// Updates the header in place, so it must still be writable. Length and CRC accumulate: reads of
// 1000 and 500 bytes leave a length of 1500 and one CRC over both.
void AddSourceBytes(ssSession* s, const ssTxnDesc* d, int32_t got) {
  constexpr int kVersion = 4, kSeq = 8, kDataLen = 12, kCrc = 28;
  unsigned char* header = s->curFrameHdr;
  if (Get16(header + kVersion) >= 3) {
    uint32_t crc = Get32(header + kCrc);
    if (vek_crc_32(s->bufPtr, got, &crc) != 0) {
      TRACE(TR_CRCDATA, "Error generating CRC for frame %u (segId %u %u) for bytes %u.\n", Get32(header + kSeq),
            d->segGroupId.hi, d->segGroupId.lo, static_cast<unsigned>(got));
      // Without a CRC the frame falls back to version 2, so later calls for it skip the CRC as
      // well.
      Put16(header + kVersion, 2);
      crc = 0;
    }
    Put32(header + kCrc, crc);
  }
  Put32(header + kDataLen, Get32(header + kDataLen) + static_cast<uint32_t>(got));
  s->bufPtr += got;
  s->bufLeft -= got;
  s->noDataYet = 0;
}

// A trailer that does not fit is split: with 10 bytes left, the first 10 go into the buffer and
// the rest into `residue`, whose length is returned for the caller to place in the next buffer.
// `residue` needs room for a whole header, as bufLeft may be 0.
int32_t PlaceTrailer(ssSession* s, unsigned char* trailer, unsigned char* residue) {
  Put32(trailer + 8, static_cast<uint32_t>(s->nextFrameSeq));
  if (s->bufLeft >= SS_FRAME_HDR_LEN) {
    std::memcpy(s->bufPtr, trailer, SS_FRAME_HDR_LEN);
    s->bufPtr += SS_FRAME_HDR_LEN;
    s->bufLeft -= SS_FRAME_HDR_LEN;
    return 0;
  }
  const int32_t first = s->bufLeft;
  std::memcpy(s->bufPtr, trailer, static_cast<size_t>(first));
  const int32_t pending = SS_FRAME_HDR_LEN - first;
  std::memcpy(residue, trailer + first, static_cast<size_t>(pending));
  s->bufPtr += first;
  s->bufLeft = 0;
  return pending;
}

bool PartlyReadableFormat(int32_t formatCode) {
  switch (formatCode) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 101:
    case 103: return true;
    default: return false;
  }
}

// The data a frame can hold: its size less the header, so code 4 gives 4096 - SS_FRAME_HDR_LEN. An
// unknown code gives 0, which callers must not use as a size.
int32_t FrameLimitOfFormat(int32_t formatCode) {
  switch (formatCode) {
    case 4: return 4096 - SS_FRAME_HDR_LEN;
    case 5: return 16384 - SS_FRAME_HDR_LEN;
    case 6:
    case 100: return 32768 - SS_FRAME_HDR_LEN;
    case 7:
    case 101: return 65536 - SS_FRAME_HDR_LEN;
    case 1:
    case 9:
    case 103: return 262144 - SS_FRAME_HDR_LEN;
    default: return 0;
  }
}

}  // namespace ss

// Asks for a mount from either thread; must be called without the session mutex. The two early
// returns leave *reply unwritten, while later failures write an answer too.
int SsSendMediaMount(ssSession* s, int32_t volId, int32_t request1, int32_t request2, int32_t* reply) {
  int32_t answer = 0;
  if (s == nullptr) return SS_INTERNAL;
  pkAcquireMutex(&s->mutex);
  if (s->sinkRc != 0) {
    pkReleaseMutex(&s->mutex);
    return SS_SINK_FAILED;
  }
  int rc = 0;
  if (s->auxIsSink != 0 || s->auxStarted == 0 || s->callerReads != 0) {
    // The calling thread reads the source itself (a copy, a clone, a held
    // retrieve): it asks the client directly.
    rc = SendMount(s, volId, request1, &answer);
  } else {
    s->mountVolId = volId;
    s->mountReq1 = request1;
    s->mountReq2 = request2;
    s->mountReqPending = 1;
    // The calling thread may be in either wait: WaitBufFull serves the request, WaitAuxIdle
    // refuses it. Waking only one could leave this thread waiting.
    pkBroadcastCondition(&s->wrBufIsFullCond);
    pkBroadcastCondition(&s->auxIdleCond);
    while (s->mountReqPending != 0) pkWaitCondition(&s->mountReqCond, &s->mutex);
    rc = s->mountRc;
    answer = s->mountReply;
  }
  pkReleaseMutex(&s->mutex);
  if (reply != nullptr) *reply = answer;
  // Kept apart from other errors, so the caller can tell a reading side that has stopped from a
  // mount that failed.
  if (rc == SS_SINK_FAILED) return rc;
  return rc == 0 ? 0 : SS_INTERNAL;
}
