// Writing segments: each buffer of an object goes to the open segment's
// volume; a volume that fills ends the segment short (or moves an empty
// segment whole to a new volume); side A of a two-sided volume that fills
// or fails switches to side B; an object's end applies its segment row; a
// deletion frees segments for the transaction's prepare. See
// sequential/README.md ("Segments").
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/spi.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

// Puts an object's buffers on output volumes segment by segment, and takes segment rows away
// again. A write asks how much the volume can still take, writes that, and books the bytes in the
// running counts on which later decisions rest. If the buffer does not fit, a segment with data
// ends short and an empty one is moved to side B or to a new volume. Segment rows are inserted and
// deleted in the transfer's transaction, whereas the status changes of a side switch or a forced
// full go through as::OwnStatusChange, which is not given that transaction.
constexpr int kRowBuffer = 8192;

uint64_t U(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// Adding in 64 bits carries from lo into hi: lo 0xFFFFFFFF plus 1 gives hi 1 and lo 0.
void Add(HiLo64* to, uint64_t bytes) { *to = H(U(*to) + bytes); }

// Adds written bytes to every count a write keeps: the transfer's totals
// for the primary destination, a copy destination's own otherwise.
void Account(asXferDesc* d, asTxnDesc* t, asVolAlloc* r, uint64_t bytes) {
  // The search starts at index 1 because 0 is the primary destination. A copy destination without
  // a matching attribute entry is counted in the transfer's totals.
  HiLo64* total1 = &d->total1;
  HiLo64* total2 = &d->total2;
  if (t != d->asTxn)
    for (int i = 1; i < SS_MAX_SINKS && i < d->numSinkAttrs; ++i)
      if (d->sinkAttrAsTxn[i] == t && d->sinkAttrs[i] != nullptr) {
        total1 = &static_cast<SsSegList*>(d->sinkAttrs[i])->total1;
        total2 = &static_cast<SsSegList*>(d->sinkAttrs[i])->total2;
      }
  Add(total1, bytes);
  Add(total2, bytes);
  // segSize being 0 is the test for an empty segment, and bytesWritten is the occupancy that
  // SizeToWrite compares with the capacity, so bytes that belong to no segment must not be booked
  // here.
  Add(&t->segSize, bytes);
  Add(&r->activeIncr, bytes);
  Add(&r->vol->bytesWritten, bytes);
}

// How much of a buffer may go to the volume: *maxReached set when the
// volume's capacity is reached by it.
int SizeToWrite(asVolDesc* v, int32_t length, bool* maxReached, HiLo64* capacity) {
  *maxReached = false;
  int enforced = 0;
  *capacity = Make64(0);
  // If the capacity is unknown or 0, the whole buffer is offered and a short write by the device
  // shows the end of the volume.
  if (pvrGetVolCapacity(v->mpHandle, capacity, &enforced) != 0 || U(*capacity) == 0) return length;
  const uint64_t cap = U(*capacity), used = U(v->bytesWritten);
  if (used >= cap) {
    *maxReached = true;
    return 0;
  }
  if (cap - used >= static_cast<uint64_t>(length)) return length;
  *maxReached = true;
  // With capacity 1000, 900 used and a buffer of 256, an enforced capacity lets 100 bytes through
  // and any other lets none. The difference is smaller than length here, so it fits an int.
  return enforced ? static_cast<int>(cap - used) : 0;
}

// Maps a write error of a volume that is not on side A of a two-sided one.
int MapWriteError(asXferDesc* d, int index, asVolDesc* v, int rc) {
  // Results 20 and 21 leave the current volume in place; the others give it up through
  // as::KillCurrentVol. Of these, 30 and 33 also call AsSetVolWriteError, which must come while v
  // is still the current volume.
  switch (rc) {
    case 20: return AS_NO_MEMORY;
    case 21: return AS_INTERNAL;
    case 30:
      AsSetVolWriteError(v->volId);
      as::KillCurrentVol(d, index);
      return 31;
    case 31: as::KillCurrentVol(d, index); return 31;
    case 32: as::KillCurrentVol(d, index); return 32;
    case 33:
      AsSetVolWriteError(v->volId);
      as::KillCurrentVol(d, index);
      return 32;
    case 60: as::KillCurrentVol(d, index); return AS_LIB_UNAVAILABLE;
    default:
      OUT_DIAG("Unknown result code (%d) from pvrWrite.~", rc);
      as::KillCurrentVol(d, index);
      return AS_INTERNAL;
  }
}

// Maps a result of the side switch's device calls.
int MapFlip(asXferDesc* d, int index, asVolDesc* v, int rc, const char* call, bool kills) {
  // The kills flag matters only for 20 and 21; after other results the volume is given up in any
  // case.
  if (rc == 20 || rc == 21) {
    if (kills) as::KillCurrentVol(d, index);
    return rc == 20 ? AS_NO_MEMORY : AS_INTERNAL;
  }
  if (rc == 30 || rc == 33) AsSetVolWriteError(v->volId);
  as::KillCurrentVol(d, index);
  switch (rc) {
    case 30: case 31: return 31;
    case 32: case 33: return 32;
    case 60: return AS_LIB_UNAVAILABLE;
    default: OUT_DIAG("Unknown result code (%d) from %s.~", rc, call); return AS_INTERNAL;
  }
}

// Switches a two-sided volume to side B and positions at its append point.
int FlipVol(asXferDesc* d, int index, asVolDesc* v, char* appendPos, int32_t* appendPosLen) {
  TRACE(TR_ASALLOC, "Side %d of volume %s(%d) is now full. Accessing side %d for write.\n", 0, v->volName, v->volId,
        1);
  int rc = pvrAccessSide(v->classId, v->mpHandle, 1);
  if (rc != 0) {
    OUT_DIAG("Error %d accessing volume %s(%d), side %d.~", rc, v->volName, v->volId, 1);
    AsSetVolWriteError(v->volId);
    as::KillCurrentVol(d, index);
    return 31;
  }
  // The position is built up in a local array and copied out only once the append point is known
  // and its length checked, so a device failure leaves the caller's append position as it was.
  char pos[AS_POSITION_SIZE] = {};
  int len = 0;
  rc = pvrGetHomePos(v->classId, v->mpHandle, pos, &len);
  if (rc != 0) return MapFlip(d, index, v, rc, "pvrGetHomePos", false);
  // An impossible length is passed on as result 21, which gives up the volume and returns
  // AS_INTERNAL.
  if (len < 0 || len > AS_POSITION_SIZE) return MapFlip(d, index, v, 21, "pvrGetHomePos", true);
  TRACE(TR_ASALLOC, "Positioning volume %s(%d) to side %d.\n", v->volName, v->volId, 1);
  // The device must stand at side B's home position before it can look for the append point from
  // there.
  rc = pvrPos(v->classId, v->mpHandle, pos, len, nullptr);
  if (rc != 0) return MapFlip(d, index, v, rc, "pvrPos", true);
  HiLo64 wasted = Make64(0);
  rc = pvrSeekAppendPos(v->classId, v->mpHandle, pos, &len, &wasted);
  if (rc != 0) return MapFlip(d, index, v, rc, "pvrSeekAppendPos", true);
  if (len < 0 || len > AS_POSITION_SIZE) return MapFlip(d, index, v, 21, "pvrSeekAppendPos", true);
  std::memcpy(appendPos, pos, static_cast<size_t>(len));
  *appendPosLen = len;
  if (U(wasted) != 0) {
    TRACE(TR_ASALLOC, "Recording wasted space for volume %s(%d) - %u bytes wasted.\n", v->volName, v->volId,
          wasted.lo);
    // Recorded together with the new append position; if that fails, the volume is not used
    // further.
    if (AsRecordWastedSpace(v, wasted, appendPos, len) != 0) {
      OUT_DIAG("Unable to record wasted space for volume %s(%d).~", v->volName, v->volId);
      as::KillCurrentVol(d, index);
      return AS_INTERNAL;
    }
  }
  return 0;
}

// The status callback captures nothing, so its input travels through a void pointer to this struct
// on the caller's stack.
struct SideACtx {
  asVolAlloc* record;
  int countError;
};

// A write error on side A: the volume goes on on side B, the side change
// and the error recorded in its status row.
int HandleErrSideA(asXferDesc* d, int index, asVolDesc* v, asVolAlloc* r, int countError) {
  // A result of 0 means that the volume can go on with side B, not that the buffer was written;
  // the callers still return an error for the write.
  if (r == nullptr) {
    OUT_DIAG("Output volume not assigned.~");
    return AS_INTERNAL;
  }
  int rc = FlipVol(d, index, v, r->appendPos, &r->appendPosLen);
  if (rc != 0) return rc;
  // The failed segment is the last one counted to side A. With nextSeqNum 6 this gives 5, and
  // AsOpenSeg then looks for segment 5 on side A and for 6 and later on side B.
  r->sideSeqNum = r->nextSeqNum - 1;
  v->sideSeqNum = r->sideSeqNum;
  // The number of the failed segment stays spent, even when the transfer's
  // transaction aborts: a later segment numbered like it would be looked for
  // on side A.
  v->nextSeqNum = r->nextSeqNum;
  // The volume descriptor gets the same side, number and position as the allocation record, so
  // that later segments on this volume start from side B.
  std::memcpy(v->appendPos, r->appendPos, static_cast<size_t>(r->appendPosLen));
  v->appendPosLen = r->appendPosLen;
  SideACtx ctx{r, countError};
  rc = as::OwnStatusChange(
      v->volId,
      [](as::StatusRow& s, void* p) {
        auto* c = static_cast<SideACtx*>(p);
        s.row.SetInt(ST_SIDESEQ, c->record->sideSeqNum);
        // The stored number is only ever raised, so a higher one already in the row is kept.
        if (s.Int(ST_NEXTSEQ) < c->record->nextSeqNum) s.row.SetInt(ST_NEXTSEQ, c->record->nextSeqNum);
        if (c->record->appendPosLen > 0)
          s.row.SetText(ST_APPENDPOS, std::string(c->record->appendPos, static_cast<size_t>(c->record->appendPosLen)));
        else s.row.SetNull(ST_APPENDPOS);
        // Both callers set countError for device result 30 alone.
        if (c->countError) s.row.SetInt(ST_WRITEERRORS, s.Int(ST_WRITEERRORS) + 1);
        return 0;
      },
      &ctx, false);
  if (rc != 0) return rc;
  outMsgf(1431, v->volName);
  return 0;
}

// A volume of a device type that cannot append later is FULL at once.
int PrepareFull(asVolAlloc* r) {
  asVolDesc* v = r->vol;
  TRACE(TR_ASALLOC, "Preparing to force volume %s(%d) full.\n", v->volName, v->volId);
  return as::OwnStatusChange(
      v->volId,
      [](as::StatusRow& s, void*) {
        s.row.SetShort(ST_FULLSTATE, 1);
        // The date is six raw bytes, so it is stored with an explicit length and not as a
        // zero-terminated string.
        unsigned char today[6];
        as::Today(today);
        s.row.SetText(ST_LASTWRITE, std::string(reinterpret_cast<char*>(today), 6));
        // Filled in only when the volume has no last read date, so that an existing one is kept.
        if (s.row.Null(ST_LASTREAD)) s.row.SetText(ST_LASTREAD, std::string(reinterpret_cast<char*>(today), 6));
        return 0;
      },
      nullptr, true);
}

// The first write of a volume's first segment records a reused volume.
int AddToReuseList(asXferDesc*, asTxnDesc* t, asVolDesc* v) {
  // Called before each write, but it goes on only for the first buffer of segment 1 or lower; once
  // segSize has grown, later buffers leave here at once. The call must therefore come before the
  // bytes are booked.
  if (t->segStart > 1 || U(t->segSize) != 0) return 0;
  tmTxnDesc* txn = nullptr;
  // Uses a transaction of its own, so the entry is not tied to the outcome of the transfer. Each
  // failure below has to abort it before returning.
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return AS_INTERNAL;
  }
  if (AsLockVolRoot(txn, AS_IS) != 0 || AsLockVolId(txn, v->volId, AS_S) != 0) {
    tmAbort(txn);
    return AS_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  as::StatusRow s;
  if (as::Open(txn, kAsVolStatus, &h) != 0 || s.Read(h, v->volId, false) != 0) {
    OUT_DIAG("Error fetching volume status information.~");
    tmAbort(txn);
    return AS_INTERNAL;
  }
  // The locks are needed only while the status row is read, and are given back in the reverse
  // order of taking them.
  AsUnlockVolId(txn, v->volId);
  AsUnlockVolRoot(txn);
  // A volume that has been through a write pass and yet holds no bytes is one being reused.
  if (s.Int(ST_WRITEPASS) > 0 && s.U64(ST_BYTESWRITTEN) == 0) {
    PackedDate now{};
    LocalDate(&now);
    int rc = AsRoadAddReusedStgVol(txn, v->volName, v->className, now);
    int result = 0;
    switch (rc) {
      case 0: AsRoadRefreshHistoryFiles(); break;
      case 1: result = AS_NO_DB_SPACE; break;
      case 2: result = AS_NO_LOG_SPACE; break;
      case 5: result = AS_LOCK_REFUSED; break;
      case 6: result = AS_INTERNAL; break;
      default:
        OUT_DIAG("Unknown result code (%d) from icAddReusedStgVol.~", rc);
        result = AS_INTERNAL;
    }
    if (result != 0) {
      tmAbort(txn);
      return result;
    }
  }
  // The transaction is ended here also when the volume was not a reused one and nothing was added.
  return as::EndOwnTxn(__FILE__, __LINE__, txn) == 0 ? 0 : AS_INTERNAL;
}

// The segment moves whole to a new volume when its volume filled before
// any byte of it was written.
int MoveEmptySegment(asXferDesc* d, int index, asTxnDesc* t, asSession* a, unsigned char* buffer, int32_t length,
                     int32_t* written) {
  // Goes from volume to volume until one takes the whole buffer. It ends with success, with an
  // error, or when even a volume without written bytes was too small.
  for (;;) {
    // The record is allocated before the volume, so that running out of memory costs no volume. It
    // is freed here only while it is not yet on the transaction's list.
    asVolAlloc* r = as::AllocVolAlloc();
    if (r == nullptr) return AS_NO_MEMORY;
    asVolDesc* v = nullptr;
    int rc = as::AllocNewVol(d, index, &v);
    if (rc == 0 && v == nullptr) rc = AS_INTERNAL;
    if (rc != 0) {
      PK_FREE(r);
      return rc;
    }
    t->lastSegFull = 0;
    as::AddAllocList(t, r, v);
    // curAlloc and outVol must name the new volume before as::InitSeg, which is given only the
    // transfer and the index.
    t->curAlloc = r;
    a->outVol = v;
    AsStoreSendVolEvent(d->session, 22, v->volName, index);
    if ((rc = as::InitSeg(d, index)) != 0) return rc;
    if ((rc = AddToReuseList(d, t, v)) != 0) return rc;
    bool maxReached = false;
    HiLo64 cap{};
    const int size = SizeToWrite(v, length, &maxReached, &cap);
    TRACE(TR_ASALLOC,
          "Rewriting %d bytes to volume with current occupancy of %.4x %.4x and a volume capacity of %.4x %.4x for "
          "volume %s(%d).\n",
          length, v->bytesWritten.hi, v->bytesWritten.lo, cap.hi, cap.lo, v->volName, v->volId);
    int got = 0;
    // With size 0 the device is not called; rc and got stay 0 and the volume is treated as out of
    // space.
    rc = size > 0 ? pvrWrite(v->classId, v->mpHandle, buffer, size, &got) : 0;
    if (rc != 0) {
      if (v->isScratch && v->isEmpty) asNoteVolError(v, rc);
      if (v->twoSided && r->sideSeqNum == -1) {
        int e = HandleErrSideA(d, index, v, r, rc == 30 ? 1 : 0);
        if (e != 0) return e;
        return rc == 30 || rc == 31 ? 31 : rc == 60 ? AS_LIB_UNAVAILABLE : rc == 20 ? AS_NO_MEMORY : rc == 21 ? AS_INTERNAL : 32;
      }
      return MapWriteError(d, index, v, rc);
    }
    // Only a complete write counts. After a partial one the whole buffer is written again on the
    // next volume, and nothing is booked for this one.
    if (got == length) {
      Account(d, t, r, static_cast<uint64_t>(length));
      *written = length;
      return 0;
    }
    TRACE(TR_ASALLOC, "Unable to rewrite %d bytes; out of space on volume %s(%d).\n", length, v->volName, v->volId);
    // What reached this volume counts nowhere; when the volume was empty
    // before and could not take the buffer, no other volume will either.
    const bool wasEmptyVol = U(v->bytesWritten) == 0;
    // The emptiness test and the full mark come before the volume is given up; neither v nor r is
    // used in this round afterwards.
    r->full = 1;
    as::KillCurrentVol(d, index);
    if (wasEmptyVol) return 31;
  }
}

}  // namespace

// A result of 0 does not mean that the whole buffer was written. If *written is below length, the
// volume or its side A is full, the segment ends there, and the rest of the buffer belongs in a
// new segment.
int AsWriteSeg(asXferDesc* d, int index, unsigned char* buffer, int32_t length, int32_t* written) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->writeSeg(d, index, buffer, length, written);
  if (written != nullptr) *written = 0;
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  int rc = as::Destination(d, index, &t, &a, false);
  if (rc != 0) return rc;
  if (t == nullptr) {
    OUT_DIAG("Missing AS txn extension for storage pool %d.~", d->sinkPoolId);
    return AS_INTERNAL;
  }
  if (a == nullptr) {
    OUT_DIAG("Missing AS session extension for storage pool %d.~", d->sinkPoolId);
    return AS_INTERNAL;
  }
  if (!t->allocSegOpen) {
    OUT_DIAG("Segment not open for allocation.~");
    return AS_INTERNAL;
  }
  if (length <= 0 || buffer == nullptr || written == nullptr) {
    OUT_DIAG("Attempt to write zero bytes.~");
    return AS_INTERNAL;
  }
  asVolAlloc* r = t->curAlloc;
  if (r == nullptr) {
    OUT_DIAG("Output volume not assigned.~");
    return AS_INTERNAL;
  }
  asVolDesc* v = r->vol;
  if (v->preemptAccess) {
    as::KillCurrentVol(d, index);
    return 32;
  }
  // Has to come before the write, as it recognizes the first buffer by the segment still being
  // empty.
  if ((rc = AddToReuseList(d, t, v)) != 0) return rc;
  bool maxReached = false;
  HiLo64 cap{};
  int size = SizeToWrite(v, length, &maxReached, &cap);
  TRACE(TR_ASALLOC,
        "Writing %d bytes to volume with current occupancy of %.4x %.4x and a volume capacity of %.4x %.4x for "
        "volume %s(%d).\n",
        length, v->bytesWritten.hi, v->bytesWritten.lo, cap.hi, cap.lo, v->volName, v->volId);
  int got = 0;
  rc = size > 0 ? pvrWrite(v->classId, v->mpHandle, buffer, size, &got) : 0;
  // A sideSeqNum of -1 means that the volume is still on side A; it becomes a segment number when
  // the side is switched.
  const bool sideA = v->twoSided && r->sideSeqNum == -1;
  if (rc != 0) {
    if (v->isScratch && v->isEmpty) asNoteVolError(v, rc);
    if (!sideA) return MapWriteError(d, index, v, rc);
    // Lack of memory and internal errors say nothing about side A, so no side switch is made for
    // them.
    if (rc == 20) return AS_NO_MEMORY;
    if (rc == 21) return AS_INTERNAL;
    if (rc != 30 && rc != 31 && rc != 32 && rc != 33 && rc != 60) {
      OUT_DIAG("Unknown result code (%d) from pvrWrite.~", rc);
      as::KillCurrentVol(d, index);
      return AS_INTERNAL;
    }
    // Even when the switch to side B works, this buffer was not written, so the caller still gets
    // 31, 32 or AS_LIB_UNAVAILABLE. Writing can then go on with a new segment on side B.
    int e = HandleErrSideA(d, index, v, r, rc == 30 ? 1 : 0);
    if (e != 0) return e;
    return rc == 30 || rc == 31 ? 31 : rc == 60 ? AS_LIB_UNAVAILABLE : 32;
  }
  if (got == length) {
    Account(d, t, r, static_cast<uint64_t>(length));
    *written = length;
    return 0;
  }
  if (sideA) {
    // Nothing of the segment is on side A, so the segment itself moves to side B under its own
    // number. For segment 6, sideSeqNum becomes 5, which makes AsOpenSeg look for 6 on side B.
    if (got == 0 && U(t->segSize) == 0) {
      r->sideSeqNum = t->segStart - 1;
      if ((rc = FlipVol(d, index, v, r->appendPos, &r->appendPosLen)) != 0) return rc;
      v->posUncertain = 0;
      // The segment starts again at side B's append point.
      r->nextSeqNum = t->segStart;
      t->curAlloc = r;
      if ((rc = as::InitSeg(d, index)) != 0) return rc;
      // AsApplySeg stores segPos in the segment's row, so it must be side B's append point or a
      // later read would be positioned wrongly.
      std::memcpy(t->segPos, r->appendPos, static_cast<size_t>(r->appendPosLen));
      t->segPosLen = r->appendPosLen;
      size = SizeToWrite(v, length, &maxReached, &cap);
      got = 0;
      rc = size > 0 ? pvrWrite(v->classId, v->mpHandle, buffer, size, &got) : 0;
      if (rc != 0) return MapWriteError(d, index, v, rc);
      // If side B does not take the whole buffer either, control falls through to the handling of
      // a full volume.
      if (got == length) {
        Account(d, t, r, static_cast<uint64_t>(length));
        *written = length;
        return 0;
      }
    } else {
      // Part of the segment lies on side A, so it ends there. For segment 6, sideSeqNum becomes 6
      // and segment 7 is the first on side B. *written is set before the switch, so it holds even
      // if FlipVol fails.
      Account(d, t, r, static_cast<uint64_t>(got));
      *written = got;
      r->sideSeqNum = t->segStart;
      return FlipVol(d, index, v, r->appendPos, &r->appendPosLen);
    }
  }
  // The volume is full.
  TRACE(TR_ASALLOC, "Volume %s(%d) is now full.\n", v->volName, v->volId);
  // Only a volume stopped by its capacity limit is flushed here; otherwise it was the device
  // itself that wrote short.
  if (maxReached) {
    TRACE(TR_ASALLOC, "Flushing volume %s(%d) - maximum capacity reached.\n", v->volName, v->volId);
    if ((rc = as::FlushVolume(v)) != 0) {
      TRACE(TR_ASALLOC, "Error (%d) for volume %s(%d) from flush volume.\n", rc, v->volName, v->volId);
      as::KillCurrentVol(d, index);
      return rc;
    }
  }
  // The bytes that did reach the volume belong to a segment that holds
  // data already; an empty segment moves whole and they count nowhere.
  const bool segHadData = U(t->segSize) != 0;
  // If the segment had 5000 bytes and 100 more were written, those 100 are booked and returned in
  // *written. If it was empty, they are ignored and the whole buffer goes to the next volume.
  if (segHadData && got > 0) Account(d, t, r, static_cast<uint64_t>(got));
  // A failed query does not stop the closing of the volume; it is recorded as a position of length
  // 0.
  if (as::GetPosition(v, r->appendPos, &r->appendPosLen) != 0) r->appendPosLen = 0;
  r->full = 1;
  t->lastSegFull = 1;
  int fullAtClose = 0;
  unsigned char attr[AS_VOLATTR_SIZE] = {};
  int attrLen = 0;
  if (as::Device().checkAttribs(v->mpHandle, &fullAtClose, &v->volAttr1, &v->volAttr2, &v->volAttr3, attr,
                                &attrLen) != 0) {
    TRACE(TR_ASALLOC, "Error %d checking attributes for %s(%d).\n", rc, v->volName, v->volId);
    return AS_NO_MEMORY;
  }
  // Attributes of an unusable length are passed over and the volume keeps those it had.
  if (attrLen > 0 && attrLen <= AS_VOLATTR_SIZE) {
    std::memcpy(v->volAttr, attr, static_cast<size_t>(attrLen));
    v->volAttrLen = attrLen;
  }
  r->forceFull = fullAtClose;
  if (r->forceFull) PrepareFull(r);
  TRACE(TR_ASALLOC, "Closing full volume %s(%d).\n", v->volName, v->volId);
  // The reuse mark is set before AsCloseVol so that it is in place during the close. outVol and
  // curAlloc are then cleared, so the next segment has to get a volume first.
  v->reuse = AS_REUSE_REMOVE;
  AsCloseVol(v);
  a->outVol = nullptr;
  AsStoreSendVolEvent(d->session, 23, v->volName, index);
  t->curAlloc = nullptr;
  if (segHadData) {
    *written = got;
    return 0;
  }
  return MoveEmptySegment(d, index, t, a, buffer, length, written);
}

// The data mover writes the segment itself, so no buffer passes through here; this side makes the
// checks before it and books the reported bytes after it. It works on the primary destination
// only, hence index 0 in the calls below.
int AsWriteSegRemote(asXferDesc* d, SpiReader reader, void* context, void* moverArg) {
  if (const AsSegmentCalls* c = as::SegmentDouble(); c != nullptr && c->writeSegRemote != nullptr)
    return c->writeSegRemote(d, reader, context, moverArg);
  asTxnDesc* t = as::TxnPart(d, false);
  if (t == nullptr) {
    OUT_DIAG("AS not participant in txn.~");
    return AS_INTERNAL;
  }
  asSession* a = d->session != nullptr ? AsSessionOf(d->session) : nullptr;
  if (a == nullptr) {
    OUT_DIAG("Missing AS session extension.~");
    return AS_INTERNAL;
  }
  if (!t->allocSegOpen) {
    OUT_DIAG("Segment not open for allocation.~");
    return AS_INTERNAL;
  }
  asVolAlloc* r = t->curAlloc;
  if (r == nullptr) {
    OUT_DIAG("Output volume not assigned.~");
    return AS_INTERNAL;
  }
  ssSession* s = d->session;
  SpiFuncs* f = spiGetFuncs(s->spiType);
  if (f == nullptr || f->spiStoreSeg == nullptr) {
    OUT_DIAG("Unable to get vector routines for type %d.~", s->spiType);
    return AS_INTERNAL;
  }
  asVolDesc* v = r->vol;
  int rc = AddToReuseList(d, t, v);
  if (rc != 0) return rc;
  uint64_t bytes = 0;
  rc = f->spiStoreSeg(s->spiHandle, reader, context, &bytes, moverArg);
  switch (rc) {
    case 0:
    case 1: {
      // Result 1 means that the volume filled, but the bytes reported with it are on the volume
      // and count just as for 0.
      Account(d, t, r, bytes);
      if (rc == 0) {
        if (s->spiType == SPI_TYPE_NAS) {
          // The device layer learns the amount the data mover wrote.
          const uint64_t kb = bytes / 1024 != 0 || bytes == 0 ? bytes / 1024 : 1;
          int ignored = 0;
          pvrWrite(v->classId, v->mpHandle, nullptr, static_cast<int>(kb), &ignored);
        }
        return 0;
      }
      TRACE(TR_ASALLOC, "Volume %s(%d) is now full.\n", v->volName, v->volId);
      r->full = 1;
      t->lastSegFull = 1;
      int fullAtClose = 0;
      unsigned char attr[AS_VOLATTR_SIZE] = {};
      int attrLen = 0;
      int crc = as::Device().checkAttribs(v->mpHandle, &fullAtClose, &v->volAttr1, &v->volAttr2, &v->volAttr3,
                                          attr, &attrLen);
      if (crc != 0) {
        TRACE(TR_ASALLOC, "Error %d checking attributes for %s(%d).\n", crc, v->volName, v->volId);
        return AS_NO_MEMORY;
      }
      if (attrLen > 0 && attrLen <= AS_VOLATTR_SIZE) {
        std::memcpy(v->volAttr, attr, static_cast<size_t>(attrLen));
        v->volAttrLen = attrLen;
      }
      r->forceFull = fullAtClose;
      PrepareFull(r);
      TRACE(TR_ASALLOC, "Closing full volume %s(%d).\n", v->volName, v->volId);
      v->reuse = AS_REUSE_REMOVE;
      AsCloseVol(v);
      a->outVol = nullptr;
      AsStoreSendVolEvent(s, 23, v->volName, 0);
      t->curAlloc = nullptr;
      // The volume is full and closed, while the segment keeps the bytes booked above and stays
      // open for AsApplySeg.
      return 33;
    }
    case 2:
    case 28:
    case 99: as::KillCurrentVol(d, 0); return 31;
    case 3: as::KillCurrentVol(d, 0); return AS_CANCELLED;
    default:
      OUT_DIAG("Unknown error %d from spiStoreSeg, pluginType %d.~", rc, s->spiType);
      as::KillCurrentVol(d, 0);
      return AS_INTERNAL;
  }
}

// Writes the segment's row, then enters the segment in the destination's list, and only then ends
// the allocation. After a failure allocSegOpen is still set.
int AsApplySeg(asXferDesc* d, int index) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->applySeg(d, index);
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  int rc = as::Destination(d, index, &t, &a, false);
  if (rc != 0) return rc;
  if (t == nullptr || !t->allocSegOpen) {
    OUT_DIAG("Segment not open for allocation.~");
    return AS_INTERNAL;
  }
  char size[24];
  std::snprintf(size, sizeof size, "%" PRIu64, U(t->segSize));
  // A segment without bytes must not get a row. Source, sink and session state are written out to
  // show how the transfer came to this.
  if (U(t->segSize) == 0) {
    OUT_DIAG("Attempt to apply zero-length archival segment.~");
    OUT_DIAG("transOp=%d, srcPoolId=%d, srcStrategy=%d, srcNumSegs=%d.~", d->transferType, d->srcPoolId,
             d->srcStrategy, d->srcNumSegs);
    for (int i = 0; i < d->srcNumSegs && d->srcSegs != nullptr; ++i)
      OUT_DIAG("Src %d: volId=%d, start=%d, offset=%d, size=%u.%u.~", i, d->srcSegs[i].volId, d->srcSegs[i].start,
               d->srcSegs[i].offset, d->srcSegs[i].size.hi, d->srcSegs[i].size.lo);
    OUT_DIAG("snkPoolId=%d, snkNumSegs=%d, totalSize=%u.%u.~", d->sinkPoolId, d->numSegs, d->total1.hi, d->total1.lo);
    for (int i = 0; i < d->numSegs && d->segs != nullptr; ++i)
      OUT_DIAG("Snk %d: volId=%d, start=%d, offset=%d, size=%u.%u.~", i, d->segs[i].volId, d->segs[i].start,
               d->segs[i].offset, d->segs[i].size.hi, d->segs[i].size.lo);
    ssSession* s = d->session;
    OUT_DIAG("procNum=%d, transBufSize=%d, wrCount=%d.~", s->procNum, s->transBufSize, s->wrCount);
    OUT_DIAG("wrBufIsEmpty=%d, wrBufIsFull=%d, bufLeft=%d.~", s->wrBufIsEmpty, s->wrBufIsFull, s->bufLeft);
    OUT_DIAG("lastSegFull=%d.~", t->lastSegFull);
    OUT_DIAG("Out: volId=%d, start=%d, offset=%d, size=%u.%u.~", t->segVolId, t->segStart, t->segOffset,
             t->segSize.hi, t->segSize.lo);
    return AS_INTERNAL;
  }
  TRACE(TR_ASALLOC, "Archival segment being applied (VolId=%d, Start=%d, Offset=%d, Size=%s).\n", t->segVolId,
        t->segStart, t->segOffset, size);
  TableHandle* h = nullptr;
  if (as::Open(d->txn, kAsSegments, &h) != 0) return AS_INTERNAL;
  // The column order is the one GetSegment reads back: volume, start and offset as key, then
  // position and size.
  ColumnVector row[SEG_COLUMNS] = {tbInt32Column(t->segVolId), tbInt32Column(t->segStart),
                                   tbInt32Column(t->segOffset),
                                   tbBytesColumn(t->segPos, static_cast<size_t>(t->segPosLen)), as::Put64(U(t->segSize))};
  rc = tbInsert(h, row);
  if (rc != 0) {
    // Running out of database or log space has its own result and no message; other insert errors
    // are reported as internal.
    if (rc == 4) return AS_NO_DB_SPACE;
    if (rc == 5) return AS_NO_LOG_SPACE;
    outMsgf(102, __FILE__, __LINE__, rc, kAsSegments);
    return AS_INTERNAL;
  }
  TRACE(TR_ASALLOC, "Archival segment applied (VolId=%d, Start=%d, Offset=%d, Size=%s).\n", t->segVolId,
        t->segStart, t->segOffset, size);
  // Index 0 is the primary destination's segment list; copy destinations have their own call.
  rc = index == 0 ? AsStoreAddSegment(d, t->segVolId, t->segStart, t->segOffset, t->segSize)
                  : AsStoreSWAddSegment(d, index, t->segVolId, t->segStart, t->segOffset, t->segSize);
  if (rc != 0) return rc;
  t->allocSegOpen = 0;
  return 0;
}

int AsDeallocSeg(asXferDesc* d, int32_t volId, int32_t start, int32_t offset, HiLo64 size, HiLo64 logicalSize) {
  char sz[24], lsz[24];
  std::snprintf(sz, sizeof sz, "%" PRIu64, U(size));
  std::snprintf(lsz, sizeof lsz, "%" PRIu64, U(logicalSize));
  TRACE(TR_ASDEALLOC, "Deallocating archival segment (VolId=%d, Start=%d, Offset=%d, Size=%s, LogSize=%s).\n",
        volId, start, offset, sz, lsz);
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->deallocSeg(d, volId, start, offset, size, logicalSize);
  asTxnDesc* t = as::TxnPart(d, true);
  if (t == nullptr) return AS_NO_MEMORY;
  TableHandle* h = nullptr;
  if (as::Open(d->txn, kAsSegments, &h) != 0) return AS_INTERNAL;
  ColumnVector row[SEG_COLUMNS]{};
  row[0] = tbInt32Column(volId);
  row[1] = tbInt32Column(start);
  row[2] = tbInt32Column(offset);
  unsigned char buffer[kRowBuffer];
  // Deletes by the key in the first three columns and hands the deleted row back, from which the
  // stored size is taken.
  int rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc != 0) {
    if (rc == TB_NOT_FOUND) return 275;
    if (rc == 5) return AS_NO_LOG_SPACE;
    outMsgf(104, __FILE__, __LINE__, rc, kAsSegments);
    return AS_INTERNAL;
  }
  const uint64_t stored = as::Get64(row[4]);
  // A difference is only traced. The stored size is what gets booked, so with 1000 in the row and
  // 900 from the caller, 1000 is taken off the volume.
  if (stored != U(size))
    TRACE(TR_ASDEALLOC, "Warning - segment size (%ld vs %ld) mismatch.\n", static_cast<long>(stored),
          static_cast<long>(U(size)));
  if ((rc = AsUpdateDealloc(t, volId, H(stored), logicalSize)) != 0) return rc;
  // Waiting reads are cancelled only after the deletion has been booked. They get 20, the result
  // GetSegment gives when there is no row.
  AsCancelVolRead(volId, start, 20);
  return 0;
}

// Keeps one record per volume in the transaction, so deletions on the same volume add up: segments
// of 1000 and 500 bytes on volume 7 give one record with activeDecr 1500.
int AsUpdateDealloc(asTxnDesc* t, int32_t volId, HiLo64 activeDecr, HiLo64 logicalDecr) {
  if (t == nullptr) return AS_INTERNAL;
  asVolDealloc* r = t->deallocList;
  while (r != nullptr && r->volId != volId) r = r->next;
  if (r == nullptr) {
    r = static_cast<asVolDealloc*>(PK_ALLOC(sizeof(asVolDealloc)));
    if (r == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "asVolDealloc", static_cast<int>(sizeof(asVolDealloc)));
      return AS_NO_MEMORY;
    }
    // Both counters must start at 0, as the additions below work on whatever they hold.
    std::memset(r, 0, sizeof *r);
    r->volId = volId;
    r->moveState = 8;
    r->returnScratch = 1;
    // The record is filled in before it is linked at the head of the list, so the list never holds
    // a half-made one.
    r->next = t->deallocList;
    t->deallocList = r;
  }
  Add(&r->activeDecr, U(activeDecr));
  Add(&r->logicalDecr, U(logicalDecr));
  return 0;
}
