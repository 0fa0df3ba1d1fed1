// Reading segments: an object's segment is looked up in AS.Segments, its
// volume made the session's input volume (kept when it already is) and
// positioned at the segment; then read or skipped buffer by buffer and
// closed. See sequential/README.md ("Segments").
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "san/spi.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

// Delivers the bytes of one stored segment at a time to a transfer. An open copies the segment's
// row into the rtrv fields of the transaction, gives the session an input volume and positions it;
// reads and skips then count rtrvLeft down. The state is split: the transaction says which segment
// is open and how much is left, while the session owns the volume, a held segment and the last row
// used. Closing or holding ends the segment but not the session's claim on the volume, so the next
// open, resume or reposition can work without another mount.
constexpr int kRowBuffer = 8192;

// Joins both halves for 64-bit arithmetic and comparison: hi 1 and lo 5 give 4294967301.
uint64_t U(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
// The low half is passed first, so H(4294967301) has lo 5 and hi 1.
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// Maps a read or positioning result of the device layer.
int MapRead(int rc, asVolDesc* v, const char* call) {
  switch (rc) {
    case 0: return 0;
    case 20: return AS_NO_MEMORY;
    case 21: return AS_INTERNAL;
    case 30: AsSetVolReadDate(v->volId, 1); return 29;
    case 31: AsSetVolReadDate(v->volId, 1); return 30;
    // Device results 32 and 33 both reach the caller as 32; only 33 also goes through
    // AsSetVolReadDate.
    case 32: return 32;
    case 33: AsSetVolReadDate(v->volId, 1); return 32;
    case 60: AsSetVolReadDate(v->volId, 0); return AS_LIB_UNAVAILABLE;
    // The name of the device call is passed in just for this message, since several calls share
    // the mapping.
    default: OUT_DIAG("Unknown result code (%d) from %s.~", rc, call); return AS_INTERNAL;
  }
}

// The segment's row: 0, 20 when there is none, 267.
int GetSegment(asXferDesc* d, asTxnDesc* t) {
  TableHandle* h = nullptr;
  if (as::Open(d->txn, kAsSegments, &h) != 0) return AS_INTERNAL;
  ColumnVector row[SEG_COLUMNS]{};
  // The first three columns are the key; the fetch supplies the position in row[3] and the size in
  // row[4].
  row[0] = tbInt32Column(t->rtrvVolId);
  row[1] = tbInt32Column(t->rtrvStart);
  row[2] = tbInt32Column(t->rtrvOffset);
  // Working storage of the fetch ends with this function, which is why the position is copied into
  // the transaction and not pointed to.
  unsigned char buffer[kRowBuffer];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 20;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAsSegments);
    return AS_INTERNAL;
  }
  // rtrvLeft still holds the size the caller of AsOpenSeg gave, and it must equal the stored one.
  // The check has to come before the lastByte step below, which may replace rtrvLeft with a
  // smaller amount.
  if (as::Get64(row[4]) != U(t->rtrvLeft)) {
    OUT_DIAG("Segment size mismatch.~");
    return AS_INTERNAL;
  }
  // On the volume with the last byte, less than the whole segment may be wanted. twoSidedSegs
  // works once: the first open on that volume clears it and keeps the full size, the next one
  // takes lastByte. With size 1000 and lastByte 300, the first open leaves 1000 to read and the
  // second 300. A lastByte of 0 sets no limit.
  if (t->rtrvVolId == d->lastByteVolId) {
    if (d->twoSidedSegs) {
      d->twoSidedSegs = 0;
      TRACE(TR_ASRTRV, "Skipping first segment of two sided media.\n");
    } else if (U(d->lastByte) != 0) {
      TRACE(TR_ASRTRV, "Resetting segment size from %u.%u to %u.%u for volid %d.\n", t->rtrvLeft.hi, t->rtrvLeft.lo,
            d->lastByte.hi, d->lastByte.lo, t->rtrvVolId);
      t->rtrvLeft = d->lastByte;
    }
  }
  // A stored position longer than the field is refused, never copied.
  const size_t len = row[3].type == TB_COL_NULL ? 0 : row[3].value;
  if (len > AS_POSITION_SIZE) {
    OUT_DIAG("Segment position of %u bytes is longer than %d.~", static_cast<unsigned>(len), AS_POSITION_SIZE);
    return AS_INTERNAL;
  }
  if (len > 0) std::memcpy(t->rtrvPos, row[3].pointer, len);
  // For a null or empty position rtrvPos keeps its earlier bytes, so only rtrvPosLen tells how
  // much of it counts.
  t->rtrvPosLen = static_cast<int32_t>(len);
  return 0;
}

// The checks of a read or a skip: 0 with the volume, or the result.
int ReadChecks(asXferDesc* d, asTxnDesc** txn, asVolDesc** vol) {
  // Both output pointers are written after the last check has passed, never before.
  asTxnDesc* t = as::TxnPart(d, false);
  if (t == nullptr) {
    OUT_DIAG("AS not participant in txn.~");
    return AS_INTERNAL;
  }
  if (!t->rtrvSegOpen) {
    OUT_DIAG("Segment not open for retrieval.~");
    return AS_INTERNAL;
  }
  asSession* a = d->session != nullptr ? AsSessionOf(d->session) : nullptr;
  asVolDesc* v = a != nullptr ? a->inVol : nullptr;
  if (v == nullptr) {
    OUT_DIAG("Input volume not assigned.~");
    return AS_INTERNAL;
  }
  // The input volume belongs to the session and not to the open segment, so the two are compared
  // again for each access; otherwise bytes of another volume could be delivered as this segment's.
  if (v->volId != t->rtrvVolId) {
    OUT_DIAG("Wrong input volume assigned.~");
    return AS_INTERNAL;
  }
  // Preemption is an expected event and gets no diagnostic. The caller sees the same 32 that
  // MapRead gives for device results 32 and 33.
  if (v->preemptAccess) return 32;
  *txn = t;
  *vol = v;
  return 0;
}

// Positions the session's input volume `v` at the transaction's open
// segment, with what of `bytesToSkip` the device skips by positioning taken
// off (the rest is left for AsSkipSeg), and opens it.
int PositionSeg(asVolDesc* v, asTxnDesc* t, HiLo64* bytesToSkip) {
  TRACE(TR_ASRTRV, "Positioning volume %s(%d) for retrieval.\n", v->volName, v->volId);
  // The device works on a copy of the count. The caller's count and rtrvLeft change only after
  // pvrPos has succeeded and brought the copy down to 0.
  const HiLo64 skipIn = bytesToSkip != nullptr ? *bytesToSkip : Make64(0);
  HiLo64 skip = skipIn;
  int rc = pvrPos(v->classId, v->mpHandle, t->rtrvPos, t->rtrvPosLen, &skip);
  if (rc != 0) return MapRead(rc, v, "pvrPos");
  if (bytesToSkip != nullptr && U(skip) == 0 && U(skipIn) != 0) {
    const uint64_t left = U(t->rtrvLeft), taken = U(skipIn);
    // With 1000 bytes left and 200 skipped by positioning, 800 remain and the caller has nothing
    // more to skip. A skip larger than the rest gives 0 instead of wrapping round.
    t->rtrvLeft = H(left > taken ? left - taken : 0);
    *bytesToSkip = Make64(0);
  }
  // Set last, so a failed positioning leaves no open segment behind.
  t->rtrvSegOpen = 1;
  return 0;
}

}  // namespace

// Works in the order row, volume, position. The segment counts as open only when PositionSeg
// succeeds, but a failure there leaves the newly acquired volume with the session, where the next
// open reuses or releases it.
int AsOpenSeg(asXferDesc* d, int32_t volId, int32_t start, int32_t offset, HiLo64 size, HiLo64* bytesToSkip) {
  // When a table of replacement calls is installed it takes over the whole operation, before any
  // state here is touched.
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->openSeg(d, volId, start, offset, size, bytesToSkip);
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  int rc = as::Destination(d, 0, &t, &a, true);
  if (rc != 0) return rc;
  if (t->rtrvSegOpen) {
    OUT_DIAG("Segment already open for retrieval.~");
    return AS_INTERNAL;
  }
  // Whatever the session held is positioned anew.
  AsForgetHeldSeg(a);
  // The remembered row is invalid from here until positioning has succeeded, so a failed open
  // cannot leave a row for AsRepositionHeldSeg.
  a->rowValid = 0;
  // GetSegment takes its key and the expected size from these fields, so they are filled before it
  // is called.
  t->rtrvVolId = volId;
  t->rtrvStart = start;
  t->rtrvOffset = offset;
  t->rtrvLeft = size;
  t->rtrvPosLen = 0;
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, U(size));
  const HiLo64 skipIn = bytesToSkip != nullptr ? *bytesToSkip : Make64(0);
  TRACE(TR_ASRTRV, "Opening archival segment for retrieval (VolId=%d, Start=%d, Offset=%d, Size=%s, BytesToSkip=<%d.%d>)\n ",
        volId, start, offset, text, skipIn.hi, skipIn.lo);
  if ((rc = GetSegment(d, t)) != 0) return rc;
  // Taken after GetSegment may have cut the amount to lastByte and before PositionSeg takes
  // skipped bytes off. A later reposition starts from this amount and applies its own skip.
  const HiLo64 rowLeft = t->rtrvLeft;
  ssSession* s = d->session;
  if (asVolDesc* in = a->inVol) {
    // The volume's name is still needed for the event after the close, so AsReleaseVol comes last.
    if (in->volId != volId) {
      TRACE(TR_ASRTRV, "Releasing session input volume %s(%d).\n", in->volName, in->volId);
      AsCloseVol(in);
      a->inVol = nullptr;
      AsStoreSendVolEvent(s, 21, in->volName, 0);
      AsReleaseVol(in, 0);
    } else if (in->twoSided) {
      // sideSeqNum is the last segment number on side A, and a negative value means that side B is
      // not in use. With sideSeqNum 5, start 5 is read from side 0 and start 6 from side 1.
      const int side = in->sideSeqNum >= 0 && t->rtrvStart > in->sideSeqNum ? 1 : 0;
      TRACE(TR_ASRTRV, "Reusing session input volume %s(%d), side %d.\n", in->volName, in->volId, side);
      int dev = pvrAccessSide(in->classId, in->mpHandle, side);
      if (dev != 0) {
        OUT_DIAG("Error %d accessing volume %s(%d), side %d.~", dev, in->volName, in->volId, side);
        return 29;
      }
    } else {
      TRACE(TR_ASRTRV, "Reusing session input volume %s(%d).\n", in->volName, in->volId);
    }
  }
  // Also reached after a different volume was released above.
  if (a->inVol == nullptr) {
    if (d->mediaMountAllowed != 0) {
      // The client is asked to mount the volume, unless it agreed to wait
      // for this very volume already.
      if (!(s->mediaMountState == 1 && s->mediaMountVolId == volId)) {
        // The prompt is 1 if the client agreed to wait earlier, for another volume, or if this is
        // the first question and the transfer has a wait mode. State 2, left by an unlisted reply,
        // gives 0.
        const int prompt = s->mediaMountState == 0 ? (d->mountWaitMode != 0 ? 1 : 0) : (s->mediaMountState == 1 ? 1 : 0);
        // If the call succeeds without setting a reply, -1 falls into the default branch and the
        // open goes on to acquire the volume.
        int32_t reply = -1;
        if ((rc = AsStoreSendMediaMount(s, volId, prompt, 0, &reply)) != 0) return rc;
        switch (reply) {
          case 0:
            s->mediaMountState = 1;
            s->mediaMountVolId = volId;
            break;
          case 1: return AS_CANCELLED;
          // The client will wait but not now: 26 ends this open. mediaMountVolId is not set, so
          // state 1 alone does not suppress the question for this volume next time.
          case 2: s->mediaMountState = 1; return 26;
          default: s->mediaMountState = 2; break;
        }
      }
    } else if (d->mountWaitMode != 0) {
      return 26;
    }
    TRACE(TR_ASRTRV, "Acquiring volume id %d for retrieval.\n", volId);
    asVolDesc* v = nullptr;
    rc = AsAcquireInputVol(s, volId, t->rtrvStart, d->mpPriority, &v);
    // A missing volume is reported like a missing segment row, with 20.
    if (rc == AS_VOL_NOT_FOUND) return 20;
    if (rc == 0 && v == nullptr) rc = AS_INTERNAL;
    if (rc != 0) return rc;
    a->inVol = v;
    AsStoreSendVolEvent(s, 20, v->volName, 0);
    AsSetVolReadDate(volId, 0);
  }
  if ((rc = PositionSeg(a->inVol, t, bytesToSkip)) != 0) return rc;
  // The row, for another place of this segment while the session holds it.
  a->rowValid = 1;
  a->rowVolId = volId;
  a->rowStart = start;
  a->rowOffset = offset;
  // rowSize is what the caller asked for and serves to recognize the segment; rowLeft is what may
  // be read. They differ when lastByte cut the segment, for example 1000 and 300.
  a->rowSize = size;
  a->rowLeft = rowLeft;
  std::memcpy(a->rowPos, t->rtrvPos, sizeof a->rowPos);
  a->rowPosLen = t->rtrvPosLen;
  return 0;
}

// Goes back to a chosen place in the held segment without fetching its row or acquiring the
// volume. A 1 from the checks here means that nothing was positioned and the segment needs an
// ordinary AsOpenSeg; past them the result is that of PositionSeg.
int AsRepositionHeldSeg(asXferDesc* d, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                        HiLo64* bytesToSkip) {
  if (as::SegmentDouble() != nullptr) return 1;
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  if (as::Destination(d, 0, &t, &a, true) != 0) return 1;
  // The hold's own conditions (AsResumeSeg), and the row of that very
  // segment, opened with this size: the segment lies where it lay when the
  // session opened it, as it does for a read on.
  asVolDesc* in = a->inVol;
  // Two-sided volumes are turned down here although AsResumeSeg accepts them: choosing the side
  // before positioning is done in AsOpenSeg only.
  const bool held = a->heldSeg != 0 && a->heldVol != nullptr && a->heldVol == in && in->open != 0 &&
                    !in->preemptAccess && !in->twoSided && a->heldVolId == volId && in->volId == volId &&
                    a->heldStart == start && a->heldOffset == offset && !t->rtrvSegOpen;
  const bool row = a->rowValid != 0 && a->rowVolId == volId && a->rowStart == start && a->rowOffset == offset &&
                   U(a->rowSize) == U(size) && a->rowPosLen >= 0 && a->rowPosLen <= AS_POSITION_SIZE;
  // The hold is used up whether it matched or not. Both conditions are worked out first because
  // this call clears heldSeg and heldVol; the remembered row survives it and is read below.
  AsForgetHeldSeg(a);
  if (!held || !row) return 1;
  TRACE(TR_ASRTRV, "Positioning again in held archival segment (VolId=%d, Start=%d, Offset=%d).\n", volId, start,
        offset);
  t->rtrvVolId = volId;
  t->rtrvStart = start;
  t->rtrvOffset = offset;
  // The count starts from the segment's beginning and not from heldLeft. If 600 of 1000 bytes were
  // read before the hold, 1000 are left again, and 800 once positioning has skipped 200.
  t->rtrvLeft = a->rowLeft;
  std::memcpy(t->rtrvPos, a->rowPos, sizeof t->rtrvPos);
  t->rtrvPosLen = a->rowPosLen;
  return PositionSeg(in, t, bytesToSkip);
}

// Opens the segment as AsOpenSeg does, then fills the record that the data mover works from. On a
// failure after the open the segment is closed again, while the input volume stays with the
// session.
int AsOpenSegRemote(asXferDesc* d, int32_t volId, int32_t start, int32_t offset, HiLo64 size, HiLo64* bytesToSkip) {
  // The data mover's record is looked for first, so that its absence
  // leaves no segment open.
  auto* record = static_cast<SfCurAttrib*>(AsNodeGetCurAttribP());
  if (record == nullptr) {
    TRACE(TR_SPI, "NULL pointer found for volume info.\n");
    OUT_DIAG("No server-free attributes for the data mover's segment.~");
    return AS_INTERNAL;
  }
  int rc = AsOpenSeg(d, volId, start, offset, size, bytesToSkip);
  if (rc != 0) return rc;
  asTxnDesc* t = static_cast<asTxnDesc*>(d->asTxn);
  asSession* a = AsSessionOf(d->session);
  asVolDesc* in = a != nullptr ? a->inVol : nullptr;
  if (t == nullptr || in == nullptr) {
    TRACE(TR_SPI, "NULL pointer found.\n");
    AsCloseSeg(d);
    return AS_INTERNAL;
  }
  const asVolDesc* v = in;
  // An output mount point takes precedence over an input one and sets direction 2. The position
  // recorded below is then that of the output volume if there is one, otherwise still that of the
  // input volume.
  if (a->outMP != nullptr) {
    record->mountPoint = a->outMP;
    record->direction = 2;
    if (a->outVol != nullptr) v = a->outVol;
  } else if (a->inMP != nullptr) {
    record->mountPoint = a->inMP;
    record->direction = 1;
  } else {
    TRACE(TR_SPI, "NULL pointer found for mount point info.\n");
    AsCloseSeg(d);
    return AS_INTERNAL;
  }
  const int32_t len = v->appendPosLen;
  // A negative length would become a huge count in the copy, so both ends of the range are
  // checked.
  if (len < 0 || len > static_cast<int32_t>(sizeof record->position)) {
    AsCloseSeg(d);
    return AS_INTERNAL;
  }
  if (len > 0) std::memcpy(record->position, v->appendPos, static_cast<size_t>(len));
  record->positionLen = len;
  record->byteOffset = 0;
  uint32_t byteOffset = 0;
  rc = pvrRemotePos(in->classId, in->mpHandle, t->rtrvPos, t->rtrvPosLen, &byteOffset);
  TRACE(TR_SPI, "PVR returned [%d] with byte offset of %u for block reset.\n", rc, byteOffset);
  if (rc != 0) {
    t->rtrvSegOpen = 0;
    return MapRead(rc, in, "pvrRemotePos");
  }
  record->byteOffset = byteOffset;
  return 0;
}

int AsReadSeg(asXferDesc* d, unsigned char* buffer, int32_t length, int32_t* size) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->readSeg(d, buffer, length, size);
  if (size != nullptr) *size = 0;
  asTxnDesc* t = nullptr;
  asVolDesc* v = nullptr;
  int rc = ReadChecks(d, &t, &v);
  if (rc != 0) return rc;
  if (size == nullptr || buffer == nullptr || length < 0) return AS_INTERNAL;
  // The end of the segment is a success with *size 0, and the device is not called.
  if (U(t->rtrvLeft) == 0) return 0;
  const uint64_t left = U(t->rtrvLeft);
  // The smaller of buffer and rest: with 100 left, a 256-byte buffer gets 100 and a 64-byte one
  // gets 64. The rest is narrowed to 32 bits only when it is no larger than length, so it fits.
  const int32_t want = static_cast<uint64_t>(length) < left ? length : static_cast<int32_t>(left);
  // The count falls by the amount requested before the device is called, so it stays lowered after
  // a failed or short read too.
  t->rtrvLeft = H(left - static_cast<uint64_t>(want));
  TRACE(TR_ASRTRV, "Reading %d bytes from volume %s(%d).\n", want, v->volName, v->volId);
  int got = 0;
  rc = pvrRead(v->classId, v->mpHandle, buffer, want, &got);
  if (rc != 0) return MapRead(rc, v, "pvrRead");
  *size = got;
  // With 22 the caller still learns from *size how many bytes did arrive.
  if (got < want) {
    OUT_DIAG("End reached prematurely on volume %s.~", v->volName);
    return 22;
  }
  return 0;
}

int AsReadSegRemote(asXferDesc* d, SpiWriter writer, void* context) {
  // A replacement table may lack this call; then the ordinary path below is taken.
  if (const AsSegmentCalls* c = as::SegmentDouble(); c != nullptr && c->readSegRemote != nullptr)
    return c->readSegRemote(d, writer, context);
  if (d == nullptr || d->session == nullptr || AsSessionOf(d->session) == nullptr) {
    OUT_DIAG("Missing AS session extension.~");
    return AS_INTERNAL;
  }
  asTxnDesc* t = nullptr;
  asVolDesc* v = nullptr;
  int rc = ReadChecks(d, &t, &v);
  if (rc != 0) return rc;
  ssSession* s = d->session;
  SpiFuncs* f = spiGetFuncs(s->spiType);
  if (f == nullptr || f->spiRtrvSeg == nullptr) {
    OUT_DIAG("Unable to get vector routines for type %d.~", s->spiType);
    return AS_INTERNAL;
  }
  TRACE(TR_ASRTRV, "Reading remote segment from data mover\n");
  uint64_t bytes = 0;
  rc = f->spiRtrvSeg(s->spiHandle, writer, context, &bytes);
  TRACE(TR_ASRTRV, "Done reading remote segment, rc: %d\n", rc);
  switch (rc) {
    case 0:
      // The transfer's totals are raised here because the data does not pass through AsReadSeg;
      // rtrvLeft is not changed.
      d->total1 = H(U(d->total1) + bytes);
      d->total2 = H(U(d->total2) + bytes);
      TRACE(TR_ASRTRV, "Read %d Kbytes from remote segment\n",
            static_cast<int>(bytes / 1024 != 0 || bytes == 0 ? bytes / 1024 : 1));
      return 0;
    case 2:
    case 28:
      AsSetVolReadDate(v->volId, 1);
      TRACE(TR_ASRTRV, "I/O retrieving remote segment\n");
      return 31;
    case 3: TRACE(TR_ASRTRV, "Retrieval of remote segment was cancelled\n"); return AS_CANCELLED;
    case 99: return AS_INTERNAL;
    default: OUT_DIAG("Unknown error %d from spiRtrvSeg, pluginType %d.~", rc, s->spiType); return AS_INTERNAL;
  }
}

int AsSkipSeg(asXferDesc* d, HiLo64 bytes, unsigned char* buffer, int32_t bufferLength) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->skipSeg(d, bytes, buffer, bufferLength);
  // Skipping nothing succeeds even when no segment is open, since the checks come later.
  if (U(bytes) == 0) return 0;
  asTxnDesc* t = nullptr;
  asVolDesc* v = nullptr;
  int rc = ReadChecks(d, &t, &v);
  if (rc != 0) return rc;
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, U(bytes));
  TRACE(TR_ASRTRV, "Skipping %s bytes from volume %s(%d).\n", text, v->volName, v->volId);
  rc = pvrSkipForward(v->classId, v->mpHandle, buffer, bufferLength, bytes);
  if (rc != 0) return MapRead(rc, v, "pvrSkipForward");
  const uint64_t left = U(t->rtrvLeft);
  // Lowered only after the device has skipped, unlike in AsReadSeg. Skipping 300 with 100 left
  // gives 0.
  t->rtrvLeft = H(left > U(bytes) ? left - U(bytes) : 0);
  return 0;
}

void AsCloseSeg(asXferDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) {
    c->closeSeg(d);
    return;
  }
  asTxnDesc* t = as::TxnPart(d, false);
  if (t == nullptr) {
    OUT_DIAG("AS not participant in txn.~");
    return;
  }
  if (!t->rtrvSegOpen) {
    OUT_DIAG("Segment not open for retrieval.~");
    return;
  }
  asSession* a = d->session != nullptr ? AsSessionOf(d->session) : nullptr;
  if (a == nullptr || a->inVol == nullptr) OUT_DIAG("Input volume not assigned.~");
  TRACE(TR_ASRTRV, "Closing archival segment.\n");
  // Closing touches neither the device nor a->inVol; the volume stays assigned for the next open.
  // The flag is cleared even if the volume was found missing above, so that the transaction can
  // open another segment.
  t->rtrvSegOpen = 0;
}

void AsAbortOpenSeg(asXferDesc* d) { AsCloseSeg(d); }

// Clearing these two fields is enough, as both users of a hold test them. The other held fields
// keep stale values, and the remembered row is left alone on purpose for AsRepositionHeldSeg.
void AsForgetHeldSeg(asSession* a) {
  if (a == nullptr) return;
  a->heldSeg = 0;
  a->heldVol = nullptr;
}

// Moves an open segment from the transaction to the session, so that a later transfer can read on
// where the device stands. 0 means held, 1 means there is no hold to resume.
int AsHoldSeg(asXferDesc* d) {
  if (as::SegmentDouble() != nullptr) {
    AsCloseSeg(d);
    return 1;
  }
  asTxnDesc* t = nullptr;
  asVolDesc* v = nullptr;
  if (ReadChecks(d, &t, &v) != 0) {
    if (t != nullptr && t->rtrvSegOpen) AsCloseSeg(d);
    return 1;
  }
  asSession* a = AsSessionOf(d->session);
  TRACE(TR_ASRTRV, "Holding archival segment (VolId=%d, Start=%d, Offset=%d) open on volume %s.\n", t->rtrvVolId,
        t->rtrvStart, t->rtrvOffset, v->volName);
  a->heldSeg = 1;
  a->heldVol = v;
  a->heldVolId = t->rtrvVolId;
  a->heldStart = t->rtrvStart;
  a->heldOffset = t->rtrvOffset;
  a->heldLeft = t->rtrvLeft;
  t->rtrvSegOpen = 0;
  return 0;
}

// Makes no device call: it relies on the volume standing where the hold left it, so whatever moves
// the volume must drop the hold first, as AsOpenSeg does. A segment of 1000 bytes held after 600
// comes back with 400 left. On 1 the caller has to open the segment normally.
int AsResumeSeg(asXferDesc* d, int32_t volId, int32_t start, int32_t offset) {
  if (as::SegmentDouble() != nullptr) return 1;
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  if (as::Destination(d, 0, &t, &a, true) != 0) return 1;
  const bool held = a->heldSeg != 0 && a->heldVol != nullptr && a->heldVol == a->inVol && a->inVol->open != 0 &&
                    !a->inVol->preemptAccess && a->heldVolId == volId && a->inVol->volId == volId &&
                    a->heldStart == start && a->heldOffset == offset && !t->rtrvSegOpen;
  const HiLo64 left = a->heldLeft;
  AsForgetHeldSeg(a);
  if (!held) return 1;
  TRACE(TR_ASRTRV, "Reading on in held archival segment (VolId=%d, Start=%d, Offset=%d).\n", volId, start, offset);
  t->rtrvVolId = volId;
  t->rtrvStart = start;
  t->rtrvOffset = offset;
  t->rtrvLeft = left;
  t->rtrvSegOpen = 1;
  return 0;
}
