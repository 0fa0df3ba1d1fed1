// The database backup stream and its copy engine: the volume header and the
// records (a 276-byte header, then the data) on the bitfile layer's
// self-describing streams, the media events of the stream's session, and
// the packing of database pages and log records into records. With double
// buffering a stream thread does the media I/O on one buffer while the copy
// side fills or drains the other; they hand over by swapping the buffers
// under the block's mutex.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/bf.h"
#include "database/db.h"
#include "dbbackup/ic_copy.h"
#include "kernel/crc.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "storage/ss_records.h"
#include "database/lvm_io.h"

namespace ic {

namespace {

// Marks the page slots of a record header that carry no page: FlushStream writes it into each slot
// past the batch's count, and IcCopyBatchToStream puts it in the batch entries it does not use.
constexpr int kBfSessionBackup = 7;
constexpr int kBfNoMemory = 83;
constexpr uint32_t kUnusedPage = 0xFFFFFFFFu;

// A backup's record of 256 KB goes to a FILE volume in about 90 us here and
// its next batch of pages comes from the database volume in 20 to 100, so
// with double buffering each side is done within microseconds of the
// other: a sleep and a wake-up on both sides put two waits for a processor
// (tens of microseconds each on a busy machine) between every two records,
// and the stream thread stood idle for about 40 % of a backup. So the copy
// side looks for "done" for up to kDoneLookUs before it sleeps, and the
// stream thread for the next request for up to kPostLookUs, each as long
// as its last wait ended within that (a tape or a slow disk is waited for
// asleep).
constexpr int64_t kDoneLookUs = 250;
// Both times are upper bounds. WaitDone and the stream thread's loop hand them to pkLookBeforeWait
// together with the outcome of their previous wait, so a side whose last wait ran longer goes
// straight to its condition variable.
constexpr int64_t kPostLookUs = 250;

// Process-wide totals of the hand-overs. Each block counts for itself under its mutex, and
// IcCopyEnd adds its counts here, so a copy that is still running does not show in them yet.
std::atomic<int64_t> gPosts{0};
std::atomic<int64_t> gCopySleeps{0};
std::atomic<int64_t> gStreamSleeps{0};

// "done" set by the stream thread (mutex held): the copy side may be
// looking for it without the mutex.
void SetDone(Iocb* c) { __atomic_store_n(&c->done, 1, __ATOMIC_RELEASE); }

// Where a bitfile result comes from, for its mapping.
enum Where { kOpenOut, kWriteOut, kCloseOut, kOpenIn, kReadIn };

// Turns a bitfile result into this module's return code. The same result can mean different things
// by direction or step, so the cases test `where`; one that does not fit breaks out of the switch,
// is logged with its number and becomes 6. A write error, for example, gives 31 on an output
// stream, but on an input stream it falls to the general 6.
int MapBf(int rc, Where where) {
  if (rc == 0) return 0;
  bool input = where == kOpenIn || where == kReadIn;
  switch (rc) {
    case kBfNoMemory: return 3;
    case BF_SD_READ_ERROR:
    case 6:
      if (input) {
        if (where == kReadIn) outMsgf(4572);
        return 30;
      }
      break;
    case BF_SD_WRITE_ERROR:
      if (!input) return 31;
      break;
    case BF_SD_NO_CLASS:
      if (where == kOpenOut || where == kOpenIn) return 32;
      break;
    case BF_SD_NO_MOUNT_POINT:
      if (where == kOpenOut || where == kOpenIn) return 33;
      break;
    case BF_SD_DEVICE:
      if (where == kReadIn) outMsgf(4574);
      return 34;
    case BF_SD_VOL_IN_USE:
      if (where == kReadIn) outMsgf(4577);
      return 35;
    case BF_SD_BAD_HEADER:
      if (where == kOpenIn) return 39;
      // A bad header met while opening has returned 39 above. Met later, while reading on into
      // another volume, it is treated like a foreign or out-of-sequence volume: message 4582 and
      // code 36.
      [[fallthrough]];
    case BF_SD_OTHER_EXPORT:
    case BF_SD_OUT_OF_SEQUENCE:
      if (where == kOpenIn && rc == BF_SD_OUT_OF_SEQUENCE) return 38;
      if (where == kReadIn) {
        outMsgf(4582);
        return 36;
      }
      break;
    case BF_SD_UNAVAILABLE: return 37;
    case BF_SD_CANCELLED:
      if (where == kOpenOut || where == kOpenIn) return 37;
      break;
    case BF_SD_NO_VOLUMES:
      if (!input) return 40;
      break;
    case BF_SD_NO_NAMED_VOL:
      if (input) {
        outMsgf(4584);
        return 41;
      }
      break;
    default: break;
  }
  // Indexed by the Where value, so the texts must stay in the order of that enumeration.
  static const char* const kText[] = {"Error %d opening output stream.~", "Error %d writing sequential data stream.~",
                                      "Error %d closing sequential data stream.~", "Error %d opening input stream.~",
                                      "Error %d reading sequential data.~"};
  OUT_DIAG(kText[where], rc);
  return 6;
}

// Callback that BeginSession registers with the block as its owner. It keeps mediaState, waitVol
// and waitStartMs up to date, from which IcDisplayStreamStatus words the current wait, and on a
// restore it also collects the names of the volumes read. An event that starts a wait sets a
// state, and its counterpart puts the state back to 0.
void MediaEvent(void* owner, int event, void* record) {
  auto* c = static_cast<Iocb*>(owner);
  if (c == nullptr) return;
  switch (event) {
    case 1:
    case 2: {
      auto* r = static_cast<ssMpWaitEvent*>(record);
      int kind = r != nullptr ? r->waitKind : 0;
      // The wait for an output mount point on a backup, an input one on a
      // restore.
      int expected = c->streamOp == kWriteOp ? 2 : 1;
      // An event of the wrong direction is logged and leaves the media state as it was.
      if (kind != expected) {
        OUT_DIAG(event == 1 ? "Invalid mount point wait type %d." : "Invalid mount point wait type %d.~", kind);
        return;
      }
      if (event == 1) {
        c->mediaState = 1;
        c->waitStartMs = pkMonotonicMs();
      } else {
        c->mediaState = 0;
      }
      return;
    }
    case 5:
    case 9:
    case 22: {
      auto* r = static_cast<ssVolEventRecord*>(record);
      std::snprintf(c->waitVol, sizeof(c->waitVol), "%s", r != nullptr ? r->volName : "");
      // State 2 belongs to event 5, state 3 to event 9 and state 4 to event 22.
      // IcDisplayStreamStatus picks its message by these values, so both places must change
      // together.
      c->mediaState = event == 5 ? 2 : event == 9 ? 3 : 4;
      c->waitStartMs = pkMonotonicMs();
      return;
    }
    case 6:
    case 10:
    case 23:
      c->waitVol[0] = '\0';
      c->mediaState = 0;
      return;
    case 20: {
      auto* r = static_cast<ssVolEventRecord*>(record);
      if (r == nullptr) return;
      // A new input volume: its bytes are counted from its header on.
      std::snprintf(c->curVol, sizeof(c->curVol), "%s", r->volName);
      c->volBytes = 0;
      // The block's list is replaced only after the name was added. If memory runs out the list
      // collected so far stays in place and the restore goes on without this name.
      slist grown = AddString(r->volName, c->volsUsed);
      if (grown == nullptr)
        outMsgf(132, __FILE__, __LINE__, "volname", static_cast<int>(std::strlen(r->volName) + 1));
      else
        c->volsUsed = grown;
      return;
    }
    case 3:
    case 4:
    case 7:
    case 8:
    case 21: return;
    default: OUT_DIAG("Invalid event type - %d.~", event); return;
  }
}

// Starts the session before a stream is opened and hooks up the media events. On failure the
// pointer is cleared, so that a later EndSession has nothing to end.
int BeginSession(Iocb* c) {
  if (bfBeginSession(kBfSessionBackup, &c->bfSession) != 0) {
    c->bfSession = nullptr;
    outMsgf(4580);
    return 3;
  }
  bfRegisterEventFunc(c->bfSession, MediaEvent, c);
  return 0;
}

// May be called repeatedly: the pointer is cleared after the session ends and a null session is
// passed over. It has to follow the closing of the stream, which lives in this session.
void EndSession(Iocb* c) {
  if (c->bfSession != nullptr) bfEndSession(c->bfSession);
  c->bfSession = nullptr;
}

// Builds the volume header and opens the stream with it. The seven header fields are 32 bits each,
// lowest byte first, at offsets 0 to 24; the check value follows at kVolHdrSize and covers the
// bytes before it. OpenInputStream reads the same offsets, so a change of the layout needs a new
// version number and a matching branch there.
int OpenOutputStream(Iocb* c) {
  TRACE(TR_ICBACK, "Opening output stream.\n");
  if (c->backupType < 1 || c->backupType > 3) {
    OUT_DIAG("Invalid backup type %d.~", c->backupType);
    return 6;
  }
  int rc = BeginSession(c);
  if (rc != 0) return rc;
  unsigned char h[kVolHdrSizeChecked];
  Put32(h, kVolHdrMagic);
  Put32(h + 4, kVolHdrVersion);
  Put32(h + 8, c->date);
  Put32(h + 12, static_cast<uint32_t>(c->series));
  Put32(h + 16, static_cast<uint32_t>(c->incremental));
  Put32(h + 20, static_cast<uint32_t>(c->streamSeq));
  Put32(h + 24, static_cast<uint32_t>(c->backupType));
  Put32(h + kVolHdrSize, StreamCheck(h, kVolHdrSize));
  rc = bfOpenOutputSdStream(c->bfSession, c->devClass, c->volumes, c->scratch, c->backupType == 3 ? 3 : 2, h,
                            kVolHdrSizeChecked, &c->stream);
  if (rc != 0) {
    // The session is ended here because after a failed open nobody else does it: CloseStream runs
    // only for a stream marked as opened.
    c->stream = nullptr;
    EndSession(c);
    return MapBf(rc, kOpenOut);
  }
  return 0;
}

// Counts a record of the stream (its header in c->recHdr).
void CountRecord(Iocb* c) {
  // The type byte indexes the statistics arrays, hence the range test before it is used. The bytes
  // counted are the data and the record header; the check value behind the data is left out, while
  // bytesWritten includes it.
  const int type = c->recHdr[7];
  if (type < 1 || type > 7) {
    if (TR_ENABLED(TR_ICBACK) || TR_ENABLED(TR_ICREST)) OUT_DIAG("Unknown record type '%d'.~", type);
    return;
  }
  c->stats.records[type] += 1;
  c->stats.entries[type] += Get32(c->recHdr + 16);
  c->stats.bytes[type] += static_cast<int64_t>(Get32(c->recHdr + 8)) + kRecHdrSize;
}

// Counts the pages of a batch by their kind.
void CountPages(Iocb* c, int count) {
  // The kind is the byte at offset 9 of the page. An entry without a buffer counts as kind 0, an
  // unused page.
  for (int i = 0; i < count && i < kBatchPages; ++i) {
    const unsigned char kind = c->batch[i].buffer != nullptr ? static_cast<unsigned char*>(c->batch[i].buffer)[9] : 0;
    switch (kind) {
      case 0: c->stats.pages[kKindUnused] += 1; break;
      case 1: c->stats.pages[kKindSmp] += 1; break;
      case 2: c->stats.pages[kKindIcHdr] += 1; break;
      case 8: c->stats.pages[kKindLeaf] += 1; break;
      case 9: c->stats.pages[kKindNav] += 1; break;
      case 10: c->stats.pages[kKindRoot] += 1; break;
      case 16: c->stats.pages[kKindBv] += 1; break;
      default:
        c->stats.pages[kKindOther] += 1;
        if (TR_ENABLED(TR_ICBACK) || TR_ENABLED(TR_ICREST)) OUT_DIAG("Unknown page type '%.2X'.~", kind);
        break;
    }
  }
}

// Writes the record in three pieces: header, data and check value. It runs on the stream thread
// with the mutex released, or, without double buffering, in the caller's own thread from
// FlushStream. The counters move only when all three pieces went out.
int WriteOutputStream(Iocb* c) {
  const int64_t began = pkMonotonicMs();
  int rc = bfWriteSdData(c->stream, c->recHdr, kRecHdrSize);
  int32_t length = static_cast<int32_t>(Get32(c->recHdr + 8));
  if (rc == 0) rc = bfWriteSdData(c->stream, c->streamBuf, length);
  if (rc == 0) {
    // The record's check value follows its data.
    unsigned char check[kCheckSize];
    // The check runs over the header and then the data as if they were one block. ReadInputStream
    // repeats the same order, and a change on one side alone would make each record look damaged.
    uint32_t running = StreamCheckContinue(StreamCheckBegin(), c->recHdr, kRecHdrSize);
    Put32(check, StreamCheckEnd(StreamCheckContinue(running, c->streamBuf, length)));
    rc = bfWriteSdData(c->stream, check, kCheckSize);
  }
  if (rc != 0) return MapBf(rc, kWriteOut);
  c->stats.streamOps += 1;
  c->stats.streamMs += pkMonotonicMs() - began;
  CountRecord(c);
  c->recordsWritten += 1;
  c->bytesWritten += length + kRecHdrSize + kCheckSize;
  // After the next swap this buffer is the one the copy side fills, so it is cleared of the record
  // just written.
  std::memset(c->streamBuf, 0, static_cast<size_t>(c->bufSize));
  return 0;
}

// Closes the stream and its session. If the backup has failed or was cancelled, the bitfile layer
// is told to discard what was written. The list handed back through `written` belongs to the
// caller, which must free it or store it.
int CloseOutputStream(Iocb* c, slist* written) {
  TRACE(TR_ICBACK, "Closing output stream.\n");
  *written = nullptr;
  int rc = 0;
  if (c->stream != nullptr) {
    int discard = c->rc != 0 || c->cancelled != 0 ? 1 : 0;
    rc = bfCloseOutputSdStream(c->stream, discard, written);
    c->stream = nullptr;
    rc = MapBf(rc, kCloseOut);
  }
  EndSession(c);
  return rc;
}

// Drops the first `count` names of the caller's list.
void DropVolumes(Iocb* c, int count) {
  // Stops early when the list runs out, so a count larger than the number of names is harmless; a
  // stream that wrote to scratch volumes can report more volumes than the caller had named.
  for (int i = 0; i < count && c->volumes != nullptr && c->volumes[0] != nullptr; ++i) {
    // The name is copied because DelString gets the list that the name itself is stored in, and
    // the list changes during the call.
    std::string first = c->volumes[0];
    c->volumes = DelString(first.c_str(), c->volumes);
  }
}

// Ends the present output stream and starts the next one. The volumes just written leave the
// caller's list, so the next stream begins on a fresh one: with A, B and C named and A and B
// written, `used` is 2 and the new stream is opened with C alone.
int AdvanceOutputStream(Iocb* c) {
  TRACE(TR_ICBACK, "Advancing output stream.\n");
  slist written = nullptr;
  int rc = c->stream != nullptr ? bfCloseOutputSdStream(c->stream, 0, &written) : 0;
  c->stream = nullptr;
  EndSession(c);
  if (rc != 0) {
    OUT_DIAG("Error %d closing sequential data stream.~", rc);
    if (written != nullptr) PK_FREE(written);
    return 31;
  }
  int used = 0;
  for (char** p = written; p != nullptr && *p != nullptr; ++p) ++used;
  if (written != nullptr) {
    // A list the caller has not yet fetched with IcCopyGetVolsUsed is freed and replaced, so the
    // names of each stream must be fetched before the next advance.
    if (c->volsUsed != nullptr) PK_FREE(c->volsUsed);
    c->volsUsed = written;
  }
  DropVolumes(c, used);
  // The sequence number goes up before the open because OpenOutputStream writes it into the new
  // volume header.
  c->streamSeq += 1;
  return OpenOutputStream(c);
}

// Opens the input and checks the volume header before a single record is read. The block takes
// over date, series and the other header fields only when all checks have passed; in the other
// cases the stream and session are closed again and the fields keep their earlier values.
int OpenInputStream(Iocb* c) {
  TRACE(TR_ICREST, "Opening input stream.\n");
  int rc = BeginSession(c);
  if (rc != 0) return rc;
  bool named = c->volumes != nullptr && c->volumes[0] != nullptr;
  rc = bfOpenInputSdStream(c->bfSession, c->devClass, c->volumes, c->backupType == 3 ? 3 : 2, named ? 1 : 0, c->span,
                           &c->stream);
  if (rc != 0) {
    c->stream = nullptr;
    EndSession(c);
    return MapBf(rc, kOpenIn);
  }
  unsigned char* h = nullptr;
  int32_t length = 0, processed = 0;
  rc = bfGetSdHeader(c->stream, &h, &length, &processed);
  int result = 0;
  if (rc != 0 || h == nullptr) {
    OUT_DIAG("Rc=%d getting stream header.~", rc);
    result = 6;
  } else if (length < 8 || Get32(h) != kVolHdrMagic) {
    // The first word is printed only if the header has at least four bytes; for a shorter one 0 is
    // shown rather than reading past its end.
    OUT_DIAG("Invalid IC stream header, magic=%.8X.~", length >= 4 ? Get32(h) : 0u);
    result = 6;
  } else {
    uint32_t version = Get32(h + 4);
    // The version decides which length is right. Version 2 ends after the stream sequence at 24
    // bytes, version 3 adds the backup type, and the checked version adds the check value. A
    // version newer than that may be longer, since its known fields are expected at the same
    // offsets, but not shorter.
    if (version <= 1) {
      OUT_DIAG("Volume header on input media is down-level.~");
      result = 39;
    } else if ((version == 2 && length != 24) || (version == 3 && length != kVolHdrSize) ||
               (version == kVolHdrVersionChecked && length != kVolHdrSizeChecked) ||
               (version > kVolHdrVersionChecked && length < kVolHdrSizeChecked)) {
      OUT_DIAG("Invalid IC stream header, length=%d, version=%d.~", length, static_cast<int>(version));
      result = 6;
    } else if (version >= kVolHdrVersionChecked && Get32(h + kVolHdrSize) != StreamCheck(h, kVolHdrSize)) {
      // The header's own bytes do not match their check value.
      char at[32];
      std::snprintf(at, sizeof(at), "%d", 8);
      outMsgf(29100, c->curVol, at, 0, "the volume header does not match its check value");
      result = kDamaged;
    } else {
      // Remembered for the records: on a checked volume ReadInputStream refuses a record that
      // carries no check value.
      c->checked = version >= kVolHdrVersionChecked ? 1 : 0;
      // Start of the record data as shown in damage messages: the header bytes and 8 more ahead of
      // them. With a version 2 header of 24 bytes the first record is reported at 32.
      c->volHdrBytes = 8 + static_cast<int64_t>(length);
      c->date = Get32(h + 8);
      c->series = static_cast<int32_t>(Get32(h + 12));
      c->incremental = static_cast<int32_t>(Get32(h + 16));
      c->streamSeq = static_cast<int32_t>(Get32(h + 20));
      // A version 2 header has no backup type field, so the type is derived: incremental number 0
      // is type 1, other numbers are type 2. Reading offset 24 there would go past the header.
      c->backupType = version == 2 ? (c->incremental == 0 ? 1 : 2) : static_cast<int32_t>(Get32(h + 24));
      c->volsRead = processed;
    }
  }
  if (result != 0) {
    bfCloseInputSdStream(c->stream);
    c->stream = nullptr;
    EndSession(c);
  }
  return result;
}

// Reads `length` bytes, the push buffer first.
int ReadBytes(Iocb* c, unsigned char* to, int32_t length) {
  // One request can be served from two sources: the bytes pushed back by ReadInputStream come
  // first, and the rest comes from the memory image or the stream. If 192 bytes wait and 500 are
  // wanted, 192 are copied here and 308 are read.
  int32_t from = 0;
  if (c->pushPos < c->pushFill) {
    int32_t n = c->pushFill - c->pushPos < length ? c->pushFill - c->pushPos : length;
    TRACE(TR_ICREST, "Getting data from push buffer, amount=%d\n", n);
    std::memcpy(to, c->push + c->pushPos, static_cast<size_t>(n));
    c->pushPos += n;
    from = n;
    if (c->pushPos >= c->pushFill) {
      TRACE(TR_ICREST, "Done with push buffer\n");
      c->pushPos = c->pushFill = 0;
    }
  }
  if (from == length) return 0;
  if (c->memData != nullptr) {
    size_t want = static_cast<size_t>(length - from);
    // memPos never passes memSize, so the subtraction cannot wrap. A memory image that ends too
    // soon gives 30, the code MapBf gives for a read error.
    if (want > c->memSize - c->memPos) return 30;
    std::memcpy(to + from, c->memData + c->memPos, want);
    c->memPos += want;
    c->volBytes += static_cast<int64_t>(want);
    return 0;
  }
  int rc = bfReadSdData(c->stream, to + from, length - from);
  if (rc == BF_SD_NO_NAMED_VOL) {
    // The named volumes ended inside the stream: the volume read last is
    // cut short (or empty).
    char at[32];
    std::snprintf(at, sizeof(at), "%lld", static_cast<long long>(c->volHdrBytes + c->volBytes));
    outMsgf(29101, c->curVol, at);
    return kDamaged;
  }
  // Only bytes taken from the volume are counted. Those from the push buffer were counted when
  // they were first read.
  if (rc == 0) c->volBytes += length - from;
  return rc == 0 ? 0 : MapBf(rc, kReadIn);
}

// Reports damage in the record that begins at c->recStart: kDamaged.
int Damaged(Iocb* c, const char* why) {
  // Shows the volume, the record's start position and the sequence number from its header. If the
  // header itself is damaged, that number is whatever bytes stand there.
  char at[32];
  std::snprintf(at, sizeof(at), "%lld", static_cast<long long>(c->recStart));
  outMsgf(29100, c->curVol, at, static_cast<int>(Get32(c->recHdr + 12)), why);
  return kDamaged;
}

// Reads one record into the stream buffer and checks it in stages: header magic, version, length,
// then the check value. The length is tested before the data is read, as it decides how much goes
// into the buffer. Sequence, type and entry count are left to FetchStream.
int ReadInputStream(Iocb* c) {
  std::memset(c->streamBuf, 0, static_cast<size_t>(c->bufSize));
  int32_t hdrSize = c->oldFormat != 0 ? kOldRecHdrSize : kRecHdrSize;
  std::memset(c->recHdr, 0, sizeof(c->recHdr));
  // Bytes waiting in the push buffer were already counted in volBytes but belong to this record,
  // so they are subtracted to get its true start.
  c->recStart = c->volHdrBytes + c->volBytes - (c->pushFill - c->pushPos);
  int rc = ReadBytes(c, c->recHdr, hdrSize);
  if (rc != 0) return rc;
  // The format shows only in the first record. It is read with the newer, longer header size. In a
  // header record of the newer format the unused slots are zero, as FlushStream writes them;
  // nonzero bytes beyond the old header size mean that the header was a short one and data has
  // already been read.
  if (c->firstRecord != 0) {
    c->firstRecord = 0;
    bool old = false;
    if (c->oldFormat == 0 && c->recHdr[7] == kHeader)
      for (int i = kOldRecHdrSize; i < kRecHdrSize && !old; ++i) old = c->recHdr[i] != 0;
    if (old) {
      TRACE(TR_ICREST, "Handling pre-V5 backup format\n");
      c->oldFormat = 1;
      int extra = kRecHdrSize - kOldRecHdrSize;
      TRACE(TR_ICREST, "Copying data to push buffer, extra=%d\n", extra);
      // The surplus bytes are the start of the record's data. They are put aside for the next
      // ReadBytes and cleared from the header, where they would pass for slots.
      std::memcpy(c->push, c->recHdr + kOldRecHdrSize, static_cast<size_t>(extra));
      c->pushFill = extra;
      c->pushPos = 0;
      std::memset(c->recHdr + kOldRecHdrSize, 0, static_cast<size_t>(extra));
    }
  }
  if (Get32(c->recHdr) != kRecHdrMagic) {
    OUT_DIAG("Invalid record header found in input stream, magic=%.8X.~", Get32(c->recHdr));
    return c->checked != 0 ? Damaged(c, "the record header is not valid") : 6;
  }
  // A checked volume holds checked records only; an older one is read as
  // it was written.
  const bool recordChecked = c->oldFormat == 0 && Get16(c->recHdr + 4) == kRecVersionChecked;
  if (c->checked != 0 && !recordChecked) return Damaged(c, "the record header is not valid");
  int32_t length = static_cast<int32_t>(Get32(c->recHdr + 8));
  // A stored length with its top bit set becomes negative in the cast above and is refused here
  // along with zero. The upper bound keeps the data within the buffer.
  if (length < 1 || length > c->bufSize) {
    OUT_DIAG("Invalid record length %d in input stream, buffer size=%d.~", length, c->bufSize);
    return recordChecked ? Damaged(c, "the record length is not valid") : 6;
  }
  const int64_t began = pkMonotonicMs();
  rc = ReadBytes(c, c->streamBuf, length);
  if (rc != 0) return rc;
  if (recordChecked) {
    unsigned char check[kCheckSize];
    rc = ReadBytes(c, check, kCheckSize);
    if (rc != 0) return rc;
    // Computed over header and data in the order WriteOutputStream used.
    uint32_t running = StreamCheckContinue(StreamCheckBegin(), c->recHdr, kRecHdrSize);
    if (Get32(check) != StreamCheckEnd(StreamCheckContinue(running, c->streamBuf, length)))
      return Damaged(c, "the record does not match its check value");
  }
  c->stats.streamOps += 1;
  c->stats.streamMs += pkMonotonicMs() - began;
  CountRecord(c);
  return 0;
}

int CloseInputStream(Iocb* c) {
  TRACE(TR_ICREST, "Closing input stream.\n");
  if (c->stream != nullptr) bfCloseInputSdStream(c->stream);
  c->stream = nullptr;
  EndSession(c);
  return 0;
}

// Moves on to the next input stream. Without spanning, one volume is dropped from the caller's
// list; with it, as many as the stream's header reports as processed.
int AdvanceInputStream(Iocb* c) {
  TRACE(TR_ICREST, "Advancing input stream.\n");
  int drop = 1;
  if (c->span != 0 && c->stream != nullptr) {
    unsigned char* h = nullptr;
    int32_t length = 0, processed = 0;
    bfGetSdHeader(c->stream, &h, &length, &processed);
    if (h == nullptr || (length != kVolHdrSize && length != kVolHdrSizeChecked) || Get32(h) != kVolHdrMagic) {
      // A foreign or damaged volume: refused, never trusted.
      OUT_DIAG("Invalid IC stream header found advancing the input stream.~");
      return 6;
    }
    drop = processed;
  }
  CloseInputStream(c);
  DropVolumes(c, drop);
  // The next stream may have been written in another format, so the detection of the record layout
  // starts anew and pushed-back bytes of the old stream are forgotten.
  c->firstRecord = 1;
  c->oldFormat = 0;
  c->checked = 0;
  c->pushFill = c->pushPos = 0;
  return OpenInputStream(c);
}

int OpenStream(Iocb* c) { return c->streamOp == kWriteOp ? OpenOutputStream(c) : OpenInputStream(c); }

// Closes in the direction of the copy. For a backup this is also where the list of the written
// volumes arrives, so volsUsed is complete only after the close. An earlier error is kept in
// preference to an error of the close.
void CloseStream(Iocb* c) {
  if (c->streamOp == kWriteOp) {
    slist written = nullptr;
    int rc = CloseOutputStream(c, &written);
    if (written != nullptr) {
      if (c->volsUsed != nullptr) PK_FREE(c->volsUsed);
      c->volsUsed = written;
    }
    if (rc != 0 && c->rc == 0) c->rc = rc;
  } else {
    CloseInputStream(c);
  }
}

// The stream operation of a posted request (mutex released).
int PerformRequest(Iocb* c) {
  // While the advance flag is up, a posted request means the change of stream instead of a read or
  // write. IcCopyNewStream raises it only after the previous request has ended.
  if (c->advance != 0) return c->streamOp == kWriteOp ? AdvanceOutputStream(c) : AdvanceInputStream(c);
  return c->streamOp == kWriteOp ? WriteOutputStream(c) : ReadInputStream(c);
}

// Opens the stream, then serves one request at a time until `end` is set, and closes the stream.
// The first "done" reports the open, each later one a finished request. Between taking `posted`
// and setting "done" the thread owns the stream buffer and the record header; the copy side must
// leave both alone during that time.
int IcStreamThread(void* argument) {
  auto* c = static_cast<Iocb*>(argument);
  const char* role = c->streamOp == kWriteOp ? "writer" : "reader";
  TRACE(TR_ICSTREAM, " > > Starting stream %s thread.\n", role);
  // The writer works for a database backup, the one thing that frees a log
  // in ROLLFORWARD mode: the volumes it takes (their ids and rows) come out
  // of the log's reserve.
  const bool reserve = c->streamOp == kWriteOp;
  if (reserve) dbUseLogReserve(1);
  // The open may wait long for a mount, so it is done without the mutex; the result is stored only
  // after the mutex has been taken.
  int rc = OpenStream(c);
  pkAcquireMutex(&c->mutex);
  c->rc = rc;
  c->opened = rc == 0 ? 1 : 0;
  SetDone(c);
  pkBroadcastCondition(&c->doneCond);
  for (;;) {
    const PkLook look = pkLookBeforeWait(&c->posted, kPostLookUs, c->postQuick != 0 && c->end == 0, &c->mutex);
    // The condition is tested in a loop because a condition variable may wake without a signal.
    while (c->posted == 0 && c->end == 0) {
      ++c->streamSleeps;
      pkWaitCondition(&c->postedCond, &c->mutex);
    }
    c->postQuick = pkLookedQuickly(look, kPostLookUs) ? 1 : 0;
    if (c->end != 0) break;
    // Taken back before the mutex is released, so the next request is seen as a new one.
    c->posted = 0;
    pkReleaseMutex(&c->mutex);
    rc = PerformRequest(c);
    pkAcquireMutex(&c->mutex);
    if (rc != 0) {
      c->rc = rc;
      if (c->advance != 0) c->opened = 0;
    }
    SetDone(c);
    pkBroadcastCondition(&c->doneCond);
  }
  if (c->opened != 0) {
    // Closing does media I/O and is done without the mutex, like the requests. IcCopyEnd sets
    // `end` only after the last "done", so c->rc is settled when CloseOutputStream decides whether
    // to discard.
    pkReleaseMutex(&c->mutex);
    CloseStream(c);
    pkAcquireMutex(&c->mutex);
  }
  SetDone(c);
  // This is what IcCopyEnd waits for. It is set after the close, so that the close's error is in
  // c->rc when IcCopyEnd reads it.
  c->threadRunning = 0;
  pkBroadcastCondition(&c->doneCond);
  TRACE(TR_ICSTREAM, " > > Terminating stream %s thread.\n", role);
  pkReleaseMutex(&c->mutex);
  // Once the mutex is released the caller may free the block, so only the local copy of the flag
  // is used here.
  if (reserve) dbUseLogReserve(0);
  return 0;
}

// Waits for the stream thread's last request and takes back "done" (mutex
// held; released while it looks, as while it sleeps).
void WaitDone(Iocb* c) {
  // When this returns, the stream thread is idle and the caller owns both buffers and the record
  // header until the next Post. Having taken "done", the caller must either post a request or set
  // "done" again; otherwise the next WaitDone would sleep for good.
  const PkLook look = pkLookBeforeWait(&c->done, kDoneLookUs, c->doneQuick != 0, &c->mutex);
  while (c->done == 0) {
    ++c->copySleeps;
    pkWaitCondition(&c->doneCond, &c->mutex);
  }
  c->doneQuick = pkLookedQuickly(look, kDoneLookUs) ? 1 : 0;
  c->done = 0;
}

// The stream thread may be looking for the request without the mutex.
void Post(Iocb* c) {
  // Called with the mutex held and only after WaitDone, so there is at most one request
  // outstanding. Buffers, header and counts must be final by now.
  ++c->posts;
  __atomic_store_n(&c->posted, 1, __ATOMIC_RELEASE);
  pkSignalCondition(&c->postedCond);
}

// Sends the buffered record (mutex held).
int FlushStream(Iocb* c) {
  // Waits until the previous record is out, builds the new header, swaps the buffers and starts
  // the write. With double buffering a return of 0 means only that the record was handed over: its
  // write error appears at the next flush or in IcCopyEnd.
  if (c->doubleBuffer != 0) WaitDone(c);
  if (c->rc != 0) {
    // Nothing is posted on this path, so "done" is set again for the next wait to find.
    if (c->doubleBuffer != 0) c->done = 1;
    return c->rc;
  }
  int32_t length = c->fill;
  if (length <= 0 || length > c->bufSize) {
    OUT_DIAG("Invalid data length %d; buffer size=%d.~", length, c->bufSize);
    if (c->doubleBuffer != 0) c->done = 1;
    return 6;
  }
  // Header layout: magic at 0, version at 4, type at 7, data length at 8, sequence number at 12,
  // entry count at 16, slots from 20 on. The 256 bytes left of the 276 hold either 4-byte page
  // numbers or 2-byte entry lengths.
  std::memset(c->recHdr, 0, sizeof(c->recHdr));
  Put32(c->recHdr, kRecHdrMagic);
  Put16(c->recHdr + 4, kRecVersion);
  c->recHdr[6] = 0;
  c->recHdr[7] = static_cast<unsigned char>(c->recType);
  Put32(c->recHdr + 8, static_cast<uint32_t>(length));
  // Incremented before it is stored, so the first record of a stream is number 1; FetchStream
  // expects that, starting from prevSeq 0.
  Put32(c->recHdr + 12, ++c->recSeq);
  Put32(c->recHdr + 16, static_cast<uint32_t>(c->entryCount));
  if (c->recType == kDbData) {
    for (int i = 0; i < kBatchPages; ++i)
      Put32(c->recHdr + 20 + 4 * i, i < c->entryCount ? c->batch[i].page : kUnusedPage);
  } else {
    for (int i = 0; i < kMaxEntries; ++i) Put16(c->recHdr + 20 + 2 * i, i < c->entryCount ? c->lengths[i] : 0);
    std::memset(c->lengths, 0, sizeof(c->lengths));
  }
  if (TR_ENABLED(TR_ICSTREAM))
    TrPrintf(__FILE__, __LINE__, "Record Header: version=%d, recSeqNum=%d, recType=%s, recComp=%d, recLen=%d, count=%d\n",
             kRecVersion, static_cast<int>(c->recSeq), RecTypeName(c->recType), 0, length, c->entryCount);
  // Only the pointers change hands. Fill and entry count are reset because the copy side now holds
  // an empty buffer.
  unsigned char* swap = c->copyBuf;
  c->copyBuf = c->streamBuf;
  c->streamBuf = swap;
  c->fill = 0;
  c->entryCount = 0;
  if (c->doubleBuffer != 0) {
    Post(c);
    return 0;
  }
  c->rc = WriteOutputStream(c);
  return c->rc;
}

// Reads the next record into the copy buffer (mutex held).
int FetchStream(Iocb* c) {
  // Gets the next record that matters to the caller and, with double buffering, asks for the one
  // after it, so that the stream thread reads ahead while this record is used. There is just one
  // record header for both sides: batch, lengths and counts must be taken out of it before Post,
  // after which the stream thread overwrites it.
  if (c->doubleBuffer != 0 && c->firstFetch != 0) {
    // The first "done" of a stream reports its open or advance, not a record. It is taken here,
    // and only then is the first read requested.
    c->firstFetch = 0;
    WaitDone(c);
    if (c->rc != 0) {
      c->done = 1;
      return c->rc;
    }
    Post(c);
  }
  for (;;) {
    if (c->doubleBuffer != 0) {
      WaitDone(c);
    } else if (c->rc == 0) {
      c->rc = ReadInputStream(c);
    }
    if (c->rc != 0) {
      if (c->doubleBuffer != 0) c->done = 1;
      return c->rc;
    }
    uint32_t seq = Get32(c->recHdr + 12);
    // Records must follow each other without a gap or a repeat: after record 7 only 8 is accepted.
    // The count restarts with each new stream.
    if (seq != c->prevSeq + 1) {
      OUT_DIAG("Record out of sequence found in input stream, seqNum=%d, prevSeq=%d.~", static_cast<int>(seq),
               static_cast<int>(c->prevSeq));
      c->rc = 6;
      if (c->doubleBuffer != 0) c->done = 1;
      return 6;
    }
    int32_t length = static_cast<int32_t>(Get32(c->recHdr + 8));
    if (length <= 0 || length > c->bufSize) {
      OUT_DIAG("Invalid record length %d in input stream, buffer size=%d.~", length, c->bufSize);
      c->rc = 6;
      if (c->doubleBuffer != 0) c->done = 1;
      return 6;
    }
    c->prevSeq = seq;
    // The record moves to the copy side, and the stream thread gets the buffer whose contents the
    // caller has finished with. Pointers handed out for the previous record end their validity
    // here.
    unsigned char* swap = c->copyBuf;
    c->copyBuf = c->streamBuf;
    c->streamBuf = swap;
    c->recType = c->recHdr[7];
    c->entryCount = static_cast<int32_t>(Get32(c->recHdr + 16));
    c->recLen = length;
    c->readPos = 0;
    c->readEntry = 0;
    bool oldHdr = c->oldFormat != 0;
    // A short old header has room for 16 page numbers or 32 entry lengths.
    int maxSlots = oldHdr ? 16 : kBatchPages;
    // The record's count is checked against its slots and its length
    // before any entry is used.
    if (c->recType < kHeader || c->recType > kTrailer || c->entryCount < 0 ||
        c->entryCount > (c->recType == kDbData ? maxSlots : (oldHdr ? 32 : kMaxEntries)) ||
        (c->recType == kDbData && static_cast<int64_t>(c->entryCount) * kPageSize > length)) {
      OUT_DIAG("Invalid record in input stream: type=%d, count=%d, length=%d.~", c->recType,
               static_cast<int>(c->entryCount), static_cast<int>(length));
      c->rc = 6;
      if (c->doubleBuffer != 0) c->done = 1;
      return 6;
    }
    if (c->recType == kDbData) {
      int n = c->entryCount > maxSlots ? maxSlots : c->entryCount;
      uint32_t firstPage = n > 0 ? Get32(c->recHdr + 20) : 0;
      uint32_t lastPage = n > 0 ? Get32(c->recHdr + 20 + 4 * (n - 1)) : 0;
      // Only the first and last slots are compared, so the page numbers of a record have to
      // ascend. With a range of 100 to 199, a record of pages 10 to 73 is skipped because 73 lies
      // below 100.
      if (c->rangeSet != 0 && (firstPage > c->lastPage || lastPage < c->firstPage)) {
        TRACE(TR_ICREST, "Skipping record %d: not in range %ld-%ld.\n", static_cast<int>(seq),
              static_cast<long>(c->firstPage), static_cast<long>(c->lastPage));
        // The next round waits for "done" again, so the next read has to be requested before a
        // record is passed over.
        if (c->doubleBuffer != 0) Post(c);
        continue;
      }
      c->batchCount = 0;
      for (int i = 0; i < n; ++i) {
        uint32_t page = Get32(c->recHdr + 20 + 4 * i);
        if (c->rangeSet != 0 && (page < c->firstPage || page > c->lastPage)) continue;
        c->batch[c->batchCount].page = page;
        // The buffer address goes by the slot in the record, while the batch is packed without
        // gaps. With slots 98, 99, 100, 101 and a range from 100 on, batch entry 0 is page 100 and
        // points two pages into the buffer.
        c->batch[c->batchCount].buffer = c->copyBuf + static_cast<size_t>(i) * kPageSize;
        ++c->batchCount;
      }
      // A record that overlaps the range with no page inside it is passed
      // over like one outside it.
      if (c->batchCount <= 0) {
        if (c->doubleBuffer != 0) Post(c);
        continue;
      }
      if (c->doubleBuffer != 0) Post(c);
      return 0;
    }
    int slots = oldHdr ? 32 : kMaxEntries;
    for (int i = 0; i < kMaxEntries; ++i) c->lengths[i] = i < slots ? static_cast<uint16_t>(Get16(c->recHdr + 20 + 2 * i)) : 0;
    // Each entry takes its length plus 8 bytes for the LSN ahead of it, so entries of 100 and 50
    // bytes need 166. The sum may be smaller than the record but not larger, or an entry would
    // reach past the data read.
    int64_t total = 0;
    for (int i = 0; i < c->entryCount; ++i) total += c->lengths[i] + 8;
    if (total > length) {
      OUT_DIAG("Invalid record in input stream: entries of %lld bytes in a record of %d.~",
               static_cast<long long>(total), static_cast<int>(length));
      c->rc = 6;
      if (c->doubleBuffer != 0) c->done = 1;
      return 6;
    }
    bool control = c->recType == kHeader || c->recType == kDbDataEnd || c->recType == kLogRedoEnd ||
                   c->recType == kTrailer;
    if (c->recType == kTrailer) {
      // Nothing is read past the trailer. The code stays in c->rc, so a further fetch returns
      // kControl at once, and IcCopyEnd turns it into 0.
      c->rc = kControl;
      if (c->doubleBuffer != 0) c->done = 1;
    } else if (c->doubleBuffer != 0) {
      Post(c);
    }
    return control ? kControl : 0;
  }
}

}  // namespace

// Types outside 1 to 7 give "Unknown", so a type byte straight from a record may be passed.
const char* RecTypeName(int type) {
  static const char* const kNames[] = {"Unknown", "Header", "DbData", "DbDataEnd", "LogRedo", "LogRedoEnd", "LogUndo",
                                       "Trailer"};
  return type >= 1 && type <= 7 ? kNames[type] : kNames[0];
}

void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
// Numbers go byte by byte with the lowest first, so the stream reads the same whatever the
// machine's byte order or the alignment of `p`. 0x01020304 is stored as 04 03 02 01.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Takes 8 bytes, the low word first. It stands in front of the body of each packed entry, which is
// where the 8 in the length sums comes from.
void PutLsn(unsigned char* p, Lsn lsn) {
  Put32(p, lsn.lo);
  Put32(p + 4, lsn.hi);
}
Lsn GetLsn(const unsigned char* p) {
  Lsn lsn{};
  lsn.lo = Get32(p);
  lsn.hi = Get32(p + 4);
  return lsn;
}

// The check value is built in steps: begin, continue for each piece, end. The running value
// carries over, so header and data give the same result as one joined block would, with no need to
// copy them together.
uint32_t StreamCheckBegin() { return 0xFFFFFFFFu; }
uint32_t StreamCheckContinue(uint32_t running, const void* data, int size) {
  if (data != nullptr && size > 0) vek_crc_32(data, size, &running);
  return running;
}
uint32_t StreamCheckEnd(uint32_t running) { return ~running; }
uint32_t StreamCheck(const void* data, int size) {
  return StreamCheckEnd(StreamCheckContinue(StreamCheckBegin(), data, size));
}

// Builds the block, its two buffers and the stream. The block is handed out before the steps that
// can still fail, so after an error the caller may hold one and must free it with IcCopyFreeIocb;
// only if the block itself could not be allocated is it null.
int IcCopyInit(uint32_t date, int backupType, int32_t series, int32_t incremental, int32_t streamSequence,
               int32_t bufferSize, const char* deviceClass, const char* const* volumes, int scratch, int compress,
               int span, int streamOp, int doubleBuffer, Iocb** iocb) {
  *iocb = nullptr;
  const int32_t asked = bufferSize;
  if (streamOp != kReadOp && streamOp != kWriteOp)
    pkLogicAbort("streamOp == icReadOp || streamOp == icWriteOp", __FILE__, __LINE__, "ICCOPY02");
  auto* c = static_cast<Iocb*>(PK_ALLOC(sizeof(Iocb)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "copy control block", static_cast<int>(sizeof(Iocb)));
    return 3;
  }
  // The cleared block lets IcCopyFreeIocb work at each stage of the set-up, since what was not
  // allocated yet is null.
  std::memset(c, 0, sizeof(Iocb));
  pkCreateMutex(&c->mutex);
  pkCreateCondition(&c->postedCond);
  pkCreateCondition(&c->doneCond);
  *iocb = c;
  c->streamOp = streamOp;
  c->date = date;
  c->backupType = backupType;
  c->series = series;
  c->incremental = incremental;
  c->streamSeq = streamSequence;
  // The page batches keep the size asked for (maxEntries below, and the
  // backup's own batches); the buffers take the longest log entry.
  if (streamOp == kWriteOp && bufferSize < kLongestEntry) bufferSize = kLongestEntry;
  c->bufSize = bufferSize;
  std::snprintf(c->devClass, sizeof(c->devClass), "%s", deviceClass != nullptr ? deviceClass : "");
  c->scratch = scratch;
  c->compress = compress;
  c->span = span;
  c->doubleBuffer = doubleBuffer != 0 ? 1 : 0;
  c->firstRecord = 1;
  c->firstFetch = 1;
  c->doneQuick = 1;
  c->postQuick = 1;
  c->recType = kHeader;
  int pages = asked / kPageSize;
  // A record of log entries takes two per page of the size asked for, up to twice kBatchPages: a
  // buffer of 16 pages gives 32 entries.
  c->maxEntries = 2 * (pages > kBatchPages ? kBatchPages : pages);
  for (int i = 0; volumes != nullptr && volumes[i] != nullptr; ++i) {
    slist grown = AddString(volumes[i], c->volumes);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "copy control block", static_cast<int>(std::strlen(volumes[i]) + 1));
      return 3;
    }
    c->volumes = grown;
  }
  c->streamBuf = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(bufferSize)));
  if (c->streamBuf == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Stream buffer", bufferSize);
    return 3;
  }
  c->copyBuf = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(bufferSize)));
  if (c->copyBuf == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Disk buffer", bufferSize);
    return 3;
  }
  std::memset(c->streamBuf, 0, static_cast<size_t>(bufferSize));
  std::memset(c->copyBuf, 0, static_cast<size_t>(bufferSize));
  if (c->doubleBuffer != 0) {
    int thread = 0;
    // Set before the thread starts, because the thread clears it when it ends; set afterwards, it
    // could cover up an early end.
    c->threadRunning = 1;
    if (pkBeginThread(IcStreamThread, c, &thread) != 0) {
      c->threadRunning = 0;
      return kNoThread;
    }
    // The thread is never joined. Its end is known from threadRunning, which IcCopyEnd waits for.
    pkDetachThread(thread);
    // The stream is not necessarily open yet. A failed open shows up in IcCopyGetVolHeader or in
    // the first call that waits for "done".
    return 0;
  }
  c->rc = OpenStream(c);
  c->opened = c->rc == 0 ? 1 : 0;
  return c->rc;
}

// Reads a batch of database pages straight into the copy buffer and sends it as one record. The
// count must fit both kBatchPages and the buffer. Log entries packed earlier must have been
// flushed, since the batch takes the buffer from its start. A disk error is kept in diskRc, and
// each later call returns it without trying again.
int IcCopyBatchToStream(Iocb* c, const uint32_t* pages, int count) {
  pkAcquireMutex(&c->mutex);
  if (c->diskRc != 0) {
    pkReleaseMutex(&c->mutex);
    return c->diskRc;
  }
  c->recType = kDbData;
  c->entryCount = count;
  for (int i = 0; i < kBatchPages; ++i) {
    c->batch[i].page = i < count ? pages[i] : kUnusedPage;
    c->batch[i].buffer = c->copyBuf + static_cast<size_t>(i) * kPageSize;
  }
  const int64_t began = pkMonotonicMs();
  if (lvmBatchReadPages(LVM_DB, c->batch, count, 0) != 0) {
    OUT_DIAG("Unable to read from db volume.~");
    c->diskRc = 6;
    pkReleaseMutex(&c->mutex);
    return 6;
  }
  // The time ends before the flush, so the wait for the stream is not counted as disk time.
  c->stats.diskOps += 1;
  c->stats.diskMs += pkMonotonicMs() - began;
  CountPages(c, count);
  if (TR_ENABLED(TR_ICDISK)) {
    TrPrintf(__FILE__, __LINE__, "Disk Batch: count=%d\n", count);
    char a[32];
    for (int i = 0; i < count; ++i)
      TrPrintf(__FILE__, __LINE__, "  [%d]: Page=%ld, Lsn=%s\n", i, static_cast<long>(pages[i]),
               logPrtLsn(GetLsn(c->copyBuf + static_cast<size_t>(i) * kPageSize), a));
  }
  c->pagesMoved += count;
  c->fill = count * kPageSize;
  int rc = FlushStream(c);
  pkReleaseMutex(&c->mutex);
  return rc;
}

// Packs a log record or a control record into the copy buffer as an 8-byte LSN and the body. What
// is already buffered is sent first if the type changes, the entry limit is reached or the new
// entry does not fit. The entry is added only if that flush succeeded.
int IcCopyRecordToStream(Iocb* c, int recType, const void* body, int length, Lsn lsn, int flush) {
  pkAcquireMutex(&c->mutex);
  int rc = 0;
  // The upper limit comes from the 16-bit length slots of the record header.
  if (length < 0 || length + 8 > c->bufSize || length > 0xFFFF) {
    OUT_DIAG("Invalid data length %d; buffer size=%d.~", length + 8, c->bufSize);
    pkReleaseMutex(&c->mutex);
    return 6;
  }
  // These two types never push out buffered data, so the buffer has to be empty when they arrive.
  // It is so at the start of a stream and after page batches, which are flushed at once.
  bool fresh = recType == kHeader || recType == kDbDataEnd;
  // With 1000 bytes filled, a buffer of 1100 and a body of 100, the entry would end at 1108, so
  // the record goes out first and the entry starts a new one.
  if (!fresh && c->entryCount > 0 &&
      (c->entryCount >= c->maxEntries || c->recType != recType || c->fill + 8 + length > c->bufSize))
    rc = FlushStream(c);
  if (rc == 0) {
    PutLsn(c->copyBuf + c->fill, lsn);
    if (length > 0) std::memcpy(c->copyBuf + c->fill + 8, body, static_cast<size_t>(length));
    c->lengths[c->entryCount] = static_cast<uint16_t>(length);
    c->recType = recType;
    c->entryCount += 1;
    c->fill += length + 8;
    if (flush != 0) rc = FlushStream(c);
  }
  pkReleaseMutex(&c->mutex);
  return rc;
}

// Hands out the entries of the current record one by one and fetches a record when they are used
// up. For a page record only the type is returned, and the pages come from IcCopyCurrentPages or
// IcCopyStreamToBatch. The body points into the copy buffer and holds only until the next fetch.
int IcCopyStreamToRecord(Iocb* c, int* recType, const unsigned char** body, int* length, Lsn* lsn) {
  pkAcquireMutex(&c->mutex);
  int rc = 0;
  if (c->recType == kDbData || c->readEntry >= c->entryCount) {
    rc = FetchStream(c);
    if (rc != 0 && rc != kControl) {
      pkReleaseMutex(&c->mutex);
      return rc;
    }
    if (c->recType == kDbData) {
      *recType = kDbData;
      pkReleaseMutex(&c->mutex);
      return rc;
    }
  }
  *recType = c->recType;
  // The entry number is tested first, so that it does not index past the lengths in use. A record
  // with no entries at all also ends here with 6.
  if (c->readEntry >= c->entryCount || c->readPos + 8 + c->lengths[c->readEntry] > c->recLen) {
    OUT_DIAG("Invalid entry %d of a record of %d entries in input stream.~", static_cast<int>(c->readEntry),
             static_cast<int>(c->entryCount));
    pkReleaseMutex(&c->mutex);
    return 6;
  }
  *lsn = GetLsn(c->copyBuf + c->readPos);
  *length = c->lengths[c->readEntry];
  *body = c->copyBuf + c->readPos + 8;
  c->readPos += *length + 8;
  c->readEntry += 1;
  pkReleaseMutex(&c->mutex);
  return rc;
}

// Lends out the block's own batch array, valid until the next fetch. The list holds only the pages
// inside a set range.
int IcCopyCurrentPages(Iocb* c, const LvmBatchEntry** entries, int* count) {
  if (c->recType != kDbData) return 6;
  *entries = c->batch;
  *count = c->batchCount;
  return 0;
}

// Writes the page record now in the copy buffer to the database, then fetches the next record. The
// write must come first, as the fetch swaps the buffers. If the fetched record is no page record,
// its entries stay unread, and IcCopyStreamToRecord starts with the first of them.
int IcCopyStreamToBatch(Iocb* c, int* recType) {
  pkAcquireMutex(&c->mutex);
  if (c->diskRc != 0) {
    pkReleaseMutex(&c->mutex);
    return c->diskRc;
  }
  if (c->recType == kDbData && c->readEntry == 0) {
    // No page beyond the database is ever written.
    int32_t capacity = lvmQueryAssigned(LVM_DB);
    // The whole batch is checked before one page is written. With a capacity of 1000, page 999 is
    // the last one accepted.
    for (int i = 0; i < c->batchCount; ++i)
      if (capacity <= 0 || c->batch[i].page >= static_cast<uint32_t>(capacity)) {
        OUT_DIAG("Page %u of the input stream lies beyond the database of %d pages.~", c->batch[i].page,
                 static_cast<int>(capacity));
        c->diskRc = 6;
        pkReleaseMutex(&c->mutex);
        return 6;
      }
    const int64_t began = pkMonotonicMs();
    if (lvmBatchWrite(LVM_DB, c->batch, c->batchCount) != 0) {
      OUT_DIAG("Unable to write to db volume.~");
      c->diskRc = 6;
      pkReleaseMutex(&c->mutex);
      return 6;
    }
    c->stats.diskOps += 1;
    c->stats.diskMs += pkMonotonicMs() - began;
    CountPages(c, c->batchCount);
    c->pagesMoved += c->batchCount;
  }
  int rc = FetchStream(c);
  *recType = c->recType;
  pkReleaseMutex(&c->mutex);
  return rc;
}

// Ends the current stream and opens the next one on the same block and buffers. After an earlier
// error no advance is requested and that error is returned.
int IcCopyNewStream(Iocb* c) {
  pkAcquireMutex(&c->mutex);
  int rc = 0;
  if (c->doubleBuffer != 0) {
    // The request posted before (the stream's last write, or a read ahead)
    // ends first: the stream thread reads the advance flag when it takes a
    // request, so a flag raised before would turn that request into the
    // advance and lose its record.
    WaitDone(c);
    c->advance = 1;
    if (c->rc == 0) {
      Post(c);
      WaitDone(c);
    }
    rc = c->rc;
    // The "done" of the advance is given back. On a restore, FetchStream takes it as the sign that
    // the new stream is open; on a backup, the next FlushStream takes it.
    c->done = 1;
  } else {
    c->advance = 1;
    rc = c->streamOp == kWriteOp ? AdvanceOutputStream(c) : AdvanceInputStream(c);
    if (rc != 0) {
      c->rc = rc;
      c->opened = 0;
    }
  }
  // Each stream numbers its records from 1, and the reader checks them from there.
  c->recSeq = 0;
  c->prevSeq = 0;
  c->firstFetch = 1;
  c->recType = kHeader;
  c->entryCount = 0;
  c->fill = 0;
  if (rc == 0) c->advance = 0;
  pkReleaseMutex(&c->mutex);
  return rc;
}

// Limits a restore to the pages from `first` to `last`, both included. FetchStream applies the
// range as it takes over a record, so it has to be set before the first fetch.
void IcCopySetPageRange(Iocb* c, uint32_t first, uint32_t last) {
  c->firstPage = first;
  c->lastPage = last;
  c->rangeSet = 1;
  TRACE(TR_ICREST, "Page range set for restore: start=%ld, end=%ld.\n", static_cast<long>(first),
        static_cast<long>(last));
}

// Waits for the open, then returns what the volume header said. "Done" is only looked at, not
// taken, so the first fetch or flush still finds it. The output fields are filled even on an
// error, so check the return code before using them.
int IcCopyGetVolHeader(Iocb* c, uint32_t* date, int* backupType, int32_t* series, int32_t* incremental,
                       int32_t* streamSequence, int32_t* volumesRead) {
  pkAcquireMutex(&c->mutex);
  if (c->doubleBuffer != 0)
    while (c->done == 0 && c->threadRunning != 0) pkWaitCondition(&c->doneCond, &c->mutex);
  int rc = c->rc;
  *date = c->date;
  *backupType = c->backupType;
  *series = c->series;
  *incremental = c->incremental;
  *streamSequence = c->streamSeq;
  *volumesRead = c->volsRead;
  pkReleaseMutex(&c->mutex);
  return rc;
}

int32_t IcCopyGetDiskPages(Iocb* c) { return c != nullptr ? c->pagesMoved : 0; }

// Passes the list on to the caller, who has to free it; the block forgets it, and a second call
// gives null and 0. For a backup the list comes with the closing of the stream, so ask after
// IcCopyEnd or after an advance.
void IcCopyGetVolsUsed(Iocb* c, slist* list, int32_t* count) {
  pkAcquireMutex(&c->mutex);
  *list = c->volsUsed;
  c->volsUsed = nullptr;
  pkReleaseMutex(&c->mutex);
  *count = 0;
  for (char** p = *list; p != nullptr && *p != nullptr; ++p) ++*count;
}

// Works without the mutex: in a copy without double buffering the mutex is held during the media
// I/O, and waiting for it would mean waiting for the very mount that is to be cancelled. The flag
// also makes CloseOutputStream discard the output.
void IcCopyCancelMediaWait(Iocb* c, const char* text) {
  if (c == nullptr) return;
  c->cancelled = 1;
  if (c->bfSession != nullptr) bfCancelSdMediaWaits(c->bfSession, text);
}

// Ends the copy and returns its first lasting error, including that of the last write and of the
// close. Entries still packed in the copy buffer are not sent, so the last record must have been
// written with `flush` set. The block stays valid until IcCopyFreeIocb.
int IcCopyEnd(Iocb* c) {
  pkAcquireMutex(&c->mutex);
  if (c->doubleBuffer != 0) {
    if (c->threadRunning != 0) {
      while (c->done == 0 && c->threadRunning != 0) pkWaitCondition(&c->doneCond, &c->mutex);
      // The last request is over, so `end` cannot overtake a record still to be written.
      c->done = 0;
      c->end = 1;
      pkSignalCondition(&c->postedCond);
      while (c->threadRunning != 0) pkWaitCondition(&c->doneCond, &c->mutex);
    }
  } else if (c->opened != 0) {
    c->opened = 0;
    pkReleaseMutex(&c->mutex);
    // Without double buffering the stream is closed in this thread. `opened` was cleared before,
    // so a second call does not close again.
    CloseStream(c);
    pkAcquireMutex(&c->mutex);
  }
  int rc = c->rc == kControl ? 0 : c->rc;
  gPosts += c->posts;
  gCopySleeps += c->copySleeps;
  gStreamSleeps += c->streamSleeps;
  // Cleared after being added to the totals, so that a second call does not count them twice.
  c->posts = c->copySleeps = c->streamSleeps = 0;
  pkReleaseMutex(&c->mutex);
  if (TR_ENABLED(TR_ICSTREAM)) TrFlush(nullptr);
  return rc;
}

IcHandOvers IcStreamHandOvers() { return IcHandOvers{gPosts.load(), gCopySleeps.load(), gStreamSleeps.load()}; }

// Only releases memory and the synchronization objects. A copy with a stream thread must have gone
// through IcCopyEnd first, as the thread uses the mutex and buffers to its end. A volume list not
// fetched by the caller is freed here too.
void IcCopyFreeIocb(Iocb* c) {
  if (c == nullptr) return;
  pkDestroyMutex(&c->mutex);
  pkDestroyCondition(&c->postedCond);
  pkDestroyCondition(&c->doneCond);
  if (c->streamBuf != nullptr) PK_FREE(c->streamBuf);
  if (c->copyBuf != nullptr) PK_FREE(c->copyBuf);
  if (c->volumes != nullptr) PK_FREE(c->volumes);
  if (c->volsUsed != nullptr) PK_FREE(c->volsUsed);
  PK_FREE(c);
}

// Appends the current media wait to a status line that the caller already holds in `text`, in
// place of its closing newline or tilde. The seconds run from the event that began the wait.
void IcDisplayStreamStatus(Iocb* c, char* text, int room) {
  if (c == nullptr) return;
  size_t n = std::strlen(text);
  if (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '~')) text[n - 1] = ' ';
  int64_t seconds = (pkMonotonicMs() - c->waitStartMs) / 1000;
  char add[8192];
  add[0] = '\0';
  switch (c->mediaState) {
    case 0: return;
    case 4: outFmtMsgf(add, 979, c->waitVol); break;
    case 1: outFmtMsgf(add, 970, c->devClass, static_cast<int>(seconds)); break;
    case 2:
      if (c->waitVol[0] != '\0')
        outFmtMsgf(add, 974, c->waitVol, static_cast<int>(seconds));
      else
        outFmtMsgf(add, 975, static_cast<int>(seconds));
      break;
    case 3: outFmtMsgf(add, 977, c->waitVol, static_cast<int>(seconds)); break;
    default: OUT_DIAG("Unknown media state %d.~", c->mediaState); return;
  }
  size_t addLen = std::strlen(add);
  // Room is needed for the addition, a tilde and the ending zero, and the line is limited to 2000
  // characters besides. An addition that does not fit is left out whole: after 1990 characters, 9
  // more still fit but 10 do not.
  if (n + addLen + 1 < static_cast<size_t>(room) && n + addLen + 1 <= 2000) {
    std::memcpy(text + n, add, addLen);
    text[n + addLen] = '~';
    text[n + addLen + 1] = '\0';
  }
}

}  // namespace ic

// Runs the record parser over a memory image, with no session, thread or volume header. Memory
// stands in for the stream because ReadBytes looks at memData first, and the data must begin with
// a record. It returns 0 when the trailer is reached, otherwise the error that stopped it.
int ic::IcParseStreamForTest(const unsigned char* data, size_t size, uint32_t first, uint32_t last,
                             int32_t* records) {
  *records = 0;
  auto* c = static_cast<Iocb*>(PK_ALLOC(sizeof(Iocb)));
  if (c == nullptr) return 3;
  std::memset(c, 0, sizeof(Iocb));
  pkCreateMutex(&c->mutex);
  pkCreateCondition(&c->postedCond);
  pkCreateCondition(&c->doneCond);
  c->streamOp = kReadOp;
  c->backupType = 4;
  c->bufSize = kMaxBuffer;
  c->firstRecord = 1;
  c->firstFetch = 1;
  c->recType = kHeader;
  c->maxEntries = 2 * kBatchPages;
  c->streamBuf = static_cast<unsigned char*>(PK_ALLOC(kMaxBuffer));
  c->copyBuf = static_cast<unsigned char*>(PK_ALLOC(kMaxBuffer));
  if (c->streamBuf == nullptr || c->copyBuf == nullptr) {
    IcCopyFreeIocb(c);
    return 3;
  }
  int rc = 0;
  c->memData = data;
  c->memSize = size;
  c->memPos = 0;
  IcCopySetPageRange(c, first, last);
  uint32_t sum = 0;
  // The limit bounds the work for one input. Each round yields one entry or one page record, and
  // `records` counts these rounds.
  for (int i = 0; i < 100000; ++i) {
    int recType = 0, length = 0;
    const unsigned char* body = nullptr;
    Lsn lsn{};
    rc = IcCopyStreamToRecord(c, &recType, &body, &length, &lsn);
    if (rc != 0 && rc != kControl) break;
    ++*records;
    if (recType == kTrailer) {
      rc = 0;
      break;
    }
    if (recType == kDbData) {
      const LvmBatchEntry* entries = nullptr;
      int count = 0;
      if (IcCopyCurrentPages(c, &entries, &count) == 0)
        for (int k = 0; k < count; ++k) {
          // Touches the first and last byte of each page, so a buffer address outside the record's
          // memory would be noticed by a memory checker.
          const auto* page = static_cast<const unsigned char*>(entries[k].buffer);
          sum += page[0] + page[kPageSize - 1] + entries[k].page;
        }
    } else {
      for (int k = 0; k < length; ++k) sum += body[k];
    }
  }
  (void)sum;
  IcCopyFreeIocb(c);
  return rc;
}

namespace ic {

// Prints the counters of a copy to the trace. Operation 0 takes the backup wording and 1 to 3 that
// of a restore. It works on a copy of the counters, so the mutex is not held during the printing.
void IcCopyTraceStats(Iocb* c, int operation) {
  if (c == nullptr) return;
  if (operation < 0 || operation > 3) {
    TrPrintf(__FILE__, __LINE__, "Unknown operation %d.\n", operation);
    return;
  }
  const bool backup = operation == 0;
  pkAcquireMutex(&c->mutex);
  const IcCopyStats st = c->stats;
  pkReleaseMutex(&c->mutex);
  auto line = [](const char* label, int64_t n) {
    TrPrintf(__FILE__, __LINE__, "%-26s%9lld\n", label, static_cast<long long>(n));
  };
  int64_t total = 0;
  for (int64_t n : st.pages) total += n;
  TrPrintf(__FILE__, __LINE__, "Database statistics:\n");
  line("Space Map Pages:", st.pages[kKindSmp]);
  line("IC Header Page:", st.pages[kKindIcHdr]);
  line("B-Tree Root Pages:", st.pages[kKindRoot]);
  line("B-Tree Navigation Pages:", st.pages[kKindNav]);
  line("B-Tree Leaf Pages:", st.pages[kKindLeaf]);
  line("Bit Vector Data Pages:", st.pages[kKindBv]);
  // Pages of an unknown kind are included here, so that the lines add up to the total below.
  line("Unused Pages:", st.pages[kKindUnused] + st.pages[kKindOther]);
  TrPrintf(__FILE__, __LINE__, "%-26s%9s\n", "", "---------");
  TrPrintf(__FILE__, __LINE__, "%-26s%9lld (%lld bytes)\n", "Total Pages:", static_cast<long long>(total),
           static_cast<long long>(total * kPageSize));
  TrPrintf(__FILE__, __LINE__, backup ? "Backup page reads (%d) took %d milliseconds.\n"
                                      : "Restore page writes (%d) took %d milliseconds.\n",
           static_cast<int>(st.diskOps), static_cast<int>(st.diskMs));
  // The rates are left out when no measurable time passed, which avoids a division by zero. For
  // 100 operations in 2000 ms the output is 50.0 reads per second and a service time of 20.0 ms,
  // which is the time per batch, not per page.
  if (st.diskMs > 0) {
    const double seconds = static_cast<double>(st.diskMs) / 1000.0;
    TrPrintf(__FILE__, __LINE__, backup ? "  Read rate: %.1f reads/sec, %.1f pages/sec.\n"
                                        : "  Write rate: %.1f writes/sec, %.1f pages/sec.\n",
             static_cast<double>(st.diskOps) / seconds, static_cast<double>(total) / seconds);
    TrPrintf(__FILE__, __LINE__, "  Page service time: %7.1f  ms.\n",
             static_cast<double>(st.diskMs) / static_cast<double>(st.diskOps > 0 ? st.diskOps : 1));
  }
  TrPrintf(__FILE__, __LINE__, "Log statistics:\n");
  line("Redo Log Records:", st.entries[kLogRedo]);
  line("Undo Log Records:", st.entries[kLogUndo]);
  line("Total Log Records:", st.entries[kLogRedo] + st.entries[kLogUndo]);
  TrPrintf(__FILE__, __LINE__, "Stream statistics:\n");
  auto records = [](const char* label, int64_t n, int64_t bytes) {
    TrPrintf(__FILE__, __LINE__, "%-26s%9lld (%lld bytes)\n", label, static_cast<long long>(n),
             static_cast<long long>(bytes));
  };
  records("Header Records:", st.records[kHeader], st.bytes[kHeader]);
  records("DbData Records:", st.records[kDbData], st.bytes[kDbData]);
  records("Redo Records:", st.records[kLogRedo], st.bytes[kLogRedo]);
  records("Undo Records:", st.records[kLogUndo], st.bytes[kLogUndo]);
  // The line for trailers sums up the end records of pages and redo log as well as the trailer
  // itself.
  const int64_t ends = st.records[kDbDataEnd] + st.records[kLogRedoEnd] + st.records[kTrailer];
  const int64_t endBytes = st.bytes[kDbDataEnd] + st.bytes[kLogRedoEnd] + st.bytes[kTrailer];
  records("Trailer Records:", ends, endBytes);
  int64_t all = 0, allBytes = 0;
  // Starts at 1 because CountRecord never counts a type 0.
  for (int t = 1; t <= 7; ++t) {
    all += st.records[t];
    allBytes += st.bytes[t];
  }
  records("Total Records:", all, allBytes);
  TrPrintf(__FILE__, __LINE__, backup ? "Backup stream writes (%d) took %d milliseconds.\n"
                                      : "Restore stream reads (%d) took %d milliseconds.\n",
           static_cast<int>(st.streamOps), static_cast<int>(st.streamMs));
  if (st.streamMs > 0) {
    // The rate uses data and record headers in units of 1024 bytes: 10485760 bytes in 2000 ms give
    // 5120.0 KB/sec.
    const double seconds = static_cast<double>(st.streamMs) / 1000.0;
    TrPrintf(__FILE__, __LINE__, backup ? "  Write rate: %.1f KB/sec.\n" : "  Read rate: %.1f KB/sec.\n",
             static_cast<double>(allBytes) / 1024.0 / seconds);
    TrPrintf(__FILE__, __LINE__, backup ? "  Write service time: %7.1f  ms.\n" : "  Read service time:  %7.1f  ms.\n",
             static_cast<double>(st.streamMs) / static_cast<double>(st.streamOps > 0 ? st.streamOps : 1));
  }
}

}  // namespace ic
