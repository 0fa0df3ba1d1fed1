// Reading of objects stored in the older workstation format: the sinks of
// the framed (12-byte frame headers, an end-of-file frame) and the unframed
// layout, each checking the 32-byte file header at the start of the data,
// with the auxiliary thread as their source (storage/ss_aux.cpp). Only
// whole retrieves; no CRC. See storage/README.md ("Legacy format").
#include <cstring>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

// Reads one stored object on the calling thread while the auxiliary thread fills the buffers. Each
// retrieve starts that thread, takes the filled buffers one at a time, strips the headers and
// passes the remaining bytes to the caller's sink. The two threads meet on the session's mutex,
// the full and empty signals, and the fields wrCount, drainBuf, sinkRc and curTxnDesc. On every
// way out the auxiliary thread is idle and curTxnDesc is cleared before the retrieve returns.
constexpr uint32_t kDataMagic = 0xE2D8C6C4;
constexpr uint32_t kEofMagic = 0xE2D8C5C6;
constexpr uint32_t kFileMagic = 0xD9C6C9D3;
constexpr int kFrameHdr = 12;
constexpr int kFileHdr = 32;

using ss::Get32;

const char* IdText(uint32_t low, uint32_t high, char* buffer) { return I64toCh(HiLo64{low, high}, buffer, 10); }

// Sets the auxiliary thread reading the volumes as the transfer's source.
void StartSource(ssSession* s, const char* layout) {
  ss::GoAux(s, 0);
  TRACE(TR_SSTRANS, "Sink is starting RTRV transfer (ZELT %s).\n", layout);
}

// Waits for the next buffer: its count in *n and its bytes, or the source's
// result (after the source went idle).
int NextBuffer(ssSession* s, int32_t* n, const unsigned char** buf) {
  pkAcquireMutex(&s->mutex);
  TRACE(TR_SSTRANS, "Sink waiting for data.\n");
  int src = ss::WaitBufFull(s);
  if (src != 0) {
    // The source ended without handing over a buffer, so none is given back; the transaction is
    // detached only once the thread is idle.
    ss::WaitAuxIdle(s);
    s->curTxnDesc = nullptr;
    pkReleaseMutex(&s->mutex);
    return src;
  }
  *n = s->wrCount;
  *buf = s->drainBuf;
  // From here on the bytes are read without the mutex. They stay the sink's until SignalBufEmpty,
  // so the buffer must not be touched after BufferDone or Finish.
  pkReleaseMutex(&s->mutex);
  TRACE(TR_SSTRANS, "Sink received %d bytes of data.\n", *n);
  return 0;
}

// Ends the transfer from the sink's side. The two codes go to different places: sinkRc stays in
// the session, result goes back to the caller. When a sink returns 28, the session holds 28 and
// the retrieve returns SS_SINK_FAILED.
int Finish(ssSession* s, int sinkRc, int result, bool final) {
  pkAcquireMutex(&s->mutex);
  // Stored before the signal and under the same mutex, so that the code is in place when the
  // source learns that the buffer is empty.
  s->sinkRc = sinkRc;
  if (final) TRACE(TR_SSTRANS, "Sink signalling final wr buf empty.\n");
  ss::SignalBufEmpty(s);
  if (final) TRACE(TR_SSTRANS, "Sink waiting for source to go idle.\n");
  ss::WaitAuxIdle(s);
  s->curTxnDesc = nullptr;
  pkReleaseMutex(&s->mutex);
  return result;
}

// The source's last, empty buffer: the transfer ends, whole when `whole`,
// else with the data stopped early.
int EndOfData(ssSession* s, bool whole, const char* layout) {
  Finish(s, 0, 0, true);
  if (!whole) {
    OUT_DIAG("Premature end of segment group.~");
    return SS_FRAME_ERROR;
  }
  TRACE(TR_SSTRANS, "Sink has ended RTRV transfer (ZELT %s).\n", layout);
  return 0;
}

void BufferDone(ssSession* s) {
  pkAcquireMutex(&s->mutex);
  TRACE(TR_SSTRANS, "Sink signalling wr buf empty.\n");
  ss::SignalBufEmpty(s);
  pkReleaseMutex(&s->mutex);
}

}  // namespace

namespace ss {

// Returns 1 for a good header, 0 after reporting the fault. The three 4-byte words are the magic,
// the length of the data after the header, and the sequence number. One fault is reported, and the
// length is judged before the sequence: an empty data frame with a wrong number is called empty.
// The end-of-file frame is numbered too, so after data frames 1 to 3 it must carry 4.
int IsValidZeltFrame(const unsigned char* header, uint32_t expectedSeq) {
  uint32_t magic = Get32(header), length = Get32(header + 4), seq = Get32(header + 8);
  const char* fault = nullptr;
  if (magic == kDataMagic && length == 0) fault = "Empty ZELT data frame.~";
  else if (magic == kEofMagic && length != 0) fault = "Non-zero length in ZELT EOF frame.~";
  else if ((magic == kDataMagic || magic == kEofMagic) && seq != expectedSeq)
    fault = "Wrong sequence number found in frame header.~";
  else if (magic != kDataMagic && magic != kEofMagic) fault = "Invalid magic number found in frame header.~";
  if (fault == nullptr) return 1;
  OUT_DIAG("%s", fault);
  OUT_DIAG("Actual:   (ZELT) Magic=%.8X, Length=%d, SeqNum=%d.~", magic, static_cast<int>(length),
           static_cast<int>(seq));
  OUT_DIAG("Expected: (ZELT) Magic=%.8X, SeqNum=%d.~", kDataMagic, static_cast<int>(expectedSeq));
  return 0;
}

int IsValidZeltFile(const unsigned char* header, uint32_t low, uint32_t high) {
  uint32_t magic = Get32(header), idLow = Get32(header + 8), idHigh = Get32(header + 12);
  const char* fault = nullptr;
  if (magic != kFileMagic) fault = "Invalid magic number found in file header.~";
  else if (idLow != low || idHigh != high) fault = "Wrong segment group id found in file header.~";
  if (fault == nullptr) return 1;
  char actual[32], expected[32];
  OUT_DIAG("%s", fault);
  OUT_DIAG("Actual:   (ZELT) Magic=%.8X, SegGroupId=%s.~", magic, IdText(idLow, idHigh, actual));
  OUT_DIAG("Expected: (ZELT) Magic=%.8X, SegGroupId=%s.~", kFileMagic, IdText(low, high, expected));
  return 0;
}

// A frame or its header may be split between buffers, so frameLeft, header and have live outside
// the buffer loop. A frameLeft of 0 means that a frame header comes next.
int RtrvZeltFramed(ssSession* s, ssTxnDesc* d, SsDataSink sink, void* context) {
  StartSource(s, "framed");
  uint32_t expected = 1;
  uint32_t frameLeft = 0;
  bool eofSeen = false, first = true;
  unsigned char header[kFrameHdr];
  int32_t have = 0;
  for (;;) {
    int32_t n = 0;
    const unsigned char* buf = nullptr;
    int rc = NextBuffer(s, &n, &buf);
    if (rc != 0) return rc;
    if (n == 0) return EndOfData(s, eofSeen, "framed");
    // The end-of-file frame must come last: this catches bytes in a later buffer, the check
    // further down those in the same one.
    if (eofSeen) {
      OUT_DIAG("Extra data after end of segment group.~");
      return Finish(s, SS_FRAME_ERROR, SS_FRAME_ERROR, false);
    }
    int32_t pos = 0;
    while (pos < n) {
      if (frameLeft == 0) {
        if (have > 0) TRACE(TR_SSTRANS, "Sink finishing %d bytes of frame header.\n", kFrameHdr - have);
        // Takes what the header still lacks or what the buffer still has, whichever is less. With
        // 5 bytes left in a buffer, those 5 are kept and the loop breaks; the next buffer gives
        // the other 7, and its data starts at pos 7.
        int32_t take = kFrameHdr - have < n - pos ? kFrameHdr - have : n - pos;
        std::memcpy(header + have, buf + pos, static_cast<size_t>(take));
        have += take;
        pos += take;
        if (have < kFrameHdr) {
          TRACE(TR_SSTRANS, "Sink has partial frame header (%d bytes).\n", have);
          break;
        }
        have = 0;
        if (IsValidZeltFrame(header, expected) == 0) return Finish(s, SS_FRAME_ERROR, SS_FRAME_ERROR, false);
        ++expected;
        uint32_t length = Get32(header + 4);
        if (length == 0) {
          eofSeen = true;
          if (pos < n) {
            OUT_DIAG("Extra data after end of segment group.~");
            return Finish(s, SS_FRAME_ERROR, SS_FRAME_ERROR, false);
          }
          continue;
        }
        frameLeft = length;
        TRACE(TR_SSTRANS, "Sink new frame left = %d.\n", static_cast<int>(frameLeft));
        if (first) {
          first = false;
          // The file header lies in the first frame, in this buffer.
          if (n - pos < kFileHdr || frameLeft < static_cast<uint32_t>(kFileHdr)) {
            OUT_DIAG("Legacy file header of bitfile %u.%u does not fit its first frame and buffer.~",
                     d->segGroupId.hi, d->segGroupId.lo);
            return Finish(s, SS_FRAME_ERROR, SS_FRAME_ERROR, false);
          }
          if (IsValidZeltFile(buf + pos, d->segGroupId.lo, d->segGroupId.hi) == 0)
            return Finish(s, SS_FRAME_ERROR, SS_FRAME_ERROR, false);
          // The file header counts as frame data, so both values move: a first frame of 1000 bytes
          // leaves 968 for the sink.
          pos += kFileHdr;
          frameLeft -= kFileHdr;
        }
        continue;
      }
      uint32_t count = frameLeft < static_cast<uint32_t>(n - pos) ? frameLeft : static_cast<uint32_t>(n - pos);
      TRACE(TR_SSTRANS, "Sink sending %d bytes.\n", static_cast<int>(count));
      rc = sink(context, buf + pos, static_cast<int32_t>(count));
      if (rc != 0) return Finish(s, rc, SS_SINK_FAILED, false);
      pos += static_cast<int32_t>(count);
      frameLeft -= count;
    }
    BufferDone(s);
  }
}

int RtrvZeltUnframed(ssSession* s, ssTxnDesc* d, SsDataSink sink, void* context) {
  StartSource(s, "unframed");
  bool first = true;
  for (;;) {
    int32_t n = 0;
    const unsigned char* buf = nullptr;
    int rc = NextBuffer(s, &n, &buf);
    if (rc != 0) return rc;
    // Before the first buffer not even the file header was stored.
    if (n == 0) return EndOfData(s, !first, "unframed");
    int32_t pos = 0;
    if (first) {
      first = false;
      if (n < kFileHdr) {
        OUT_DIAG("Legacy file header of bitfile %u.%u does not fit its first buffer.~", d->segGroupId.hi,
                 d->segGroupId.lo);
        return Finish(s, SS_FRAME_ERROR, SS_FRAME_ERROR, false);
      }
      if (IsValidZeltFile(buf, d->segGroupId.lo, d->segGroupId.hi) == 0)
        return Finish(s, SS_FRAME_ERROR, SS_FRAME_ERROR, false);
      pos = kFileHdr;
    }
    // A first buffer of exactly 32 bytes holds only the file header; the sink is then not called
    // and the buffer just goes back.
    if (n > pos) {
      TRACE(TR_SSTRANS, "Sink sending %d bytes.\n", n - pos);
      rc = sink(context, buf + pos, n - pos);
      if (rc != 0) return Finish(s, rc, SS_SINK_FAILED, false);
    }
    BufferDone(s);
  }
}

}  // namespace ss
