// The recovery plan stored on a target server: once the local plan file is
// complete, PREPARE with a SERVER device class copies it through a
// sequential data stream onto volumes of that class (archive objects of this
// server's node on the target), records each volume in the volume history,
// and may read it back into "testrest".
//
// The volume history files are rewritten only after the transaction that
// records the volumes has committed. "testrest" holds the device
// configuration like the plan itself: it is created with mode 0600 and
// never written through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/bf.h"
#include "dbbackup/ic.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "recovery/rvx_plan_int.h"
#include "storage/ss.h"
#include "storage/ss_records.h"

namespace {

// The store and the read-back check both begin their bitfile session with this type; the meaning
// of the number belongs to bfBeginSession.
constexpr int kSessionType = 10;
// Bitfile results shared by every operation.
constexpr int kBfLockRefused = 82, kBfNoMemory = 83, kBfInternal = 87;
// The name is relative, so the read-back copy lands in the process's current directory.
constexpr const char* kReadBackFile = "testrest";

// Flag and name are reset together, so a reader of the record never finds a name left over from a
// wait that has ended. The caller adjusts the count.
void Clear(RvxMediaWaits* w, int kind) {
  w->flag[kind] = 0;
  w->name[kind][0] = '\0';
}
// Marks one wait and keeps the name, cut to fit the field with its NUL. strnlen stops at the
// field's size, so a longer name is truncated and not overrun; a null name is stored as an empty
// one.
void Set(RvxMediaWaits* w, int kind, const char* name) {
  w->flag[kind] = 1;
  const size_t n = name != nullptr ? strnlen(name, sizeof w->name[kind] - 1) : 0;
  if (n > 0) std::memcpy(w->name[kind], name, n);
  w->name[kind][n] = '\0';
}
// Keeps the number of waits in progress and stamps the time only when it leaves 0. Begin events of
// +2 and then +1 give count 3 with the time of the first. An end without its begin leaves the
// count at 0, so later waits are still counted correctly.
void Count(RvxMediaWaits* w, int delta) {
  const int before = w->count;
  w->count += delta;
  if (w->count < 0) w->count = 0;
  if (before == 0 && w->count > 0) w->startMs = pkMonotonicMs();
}

// Stream codes of the output stream as store codes.
enum Where { kOpen, kWrite, kClose };
// Translates a stream result into the RVXPR code that rvxPrProcessRPFError has a message for. Some
// results are expected only in certain calls: BF_SD_NO_VOLUMES gives RVXPR_NO_SPACE on open or
// write, but on close it leaves the switch, is logged as unexpected and becomes RVXPR_INTERNAL.
int MapOut(int rc, Where where) {
  switch (rc) {
    case 0: return 0;
    case BF_SD_NO_VOLUMES:
      if (where != kClose) return RVXPR_NO_SPACE;
      break;
    case BF_SD_WRITE_ERROR: return RVXPR_OUTPUT_ERROR;
    case BF_SD_DEVICE: return RVXPR_INTERRUPTED;
    case BF_SD_UNAVAILABLE: return RVXPR_MEDIA_UNAVAILABLE;
    case BF_SD_NO_MOUNT_POINT:
      if (where == kOpen) return RVXPR_NO_MOUNT_POINT;
      break;
    case BF_SD_CANCELLED:
      if (where == kOpen) return RVXPR_CANCELLED;
      break;
    case BF_SD_BAD_VOLNAME:
      if (where == kOpen) {
        OUT_DIAG("Error %d opening output stream - invalid volume name.~", rc);
        return RVXPR_INTERNAL;
      }
      break;
    case BF_SD_VOL_IN_USE: return RVXPR_VOLUME_IN_USE;
    case BF_SD_NO_CLASS:
      if (where == kOpen) return RVXPR_NO_CLASS;
      break;
    case BF_SD_DISK_CLASS:
      if (where == kOpen) {
        OUT_DIAG("Error %d opening output stream - disk volume specified.~", rc);
        return RVXPR_INTERNAL;
      }
      break;
    case kBfLockRefused: return RVXPR_LOCKED;
    case kBfNoMemory: return RVXPR_NO_MEMORY;
    case kBfInternal:
      OUT_DIAG("Internal error encountered in accessing data storage.~");
      return RVXPR_INTERNAL;
    default: break;
  }
  // Indexed by Where, so the texts must stay in the order kOpen, kWrite, kClose; a new enumerator
  // needs its own text here.
  static const char* const kText[] = {"Unexpected result code (%d) from bfOpenOutputSdStream.~",
                                      "Unexpected result code (%d) from bfWriteSdData.~",
                                      "Unexpected result code (%d) from bfCloseOutputSdData.~"};
  OUT_DIAG(kText[where], rc);
  return RVXPR_INTERNAL;
}

// Resetting the pointer makes a second call harmless and lets AllocIoBuffer tell that it must
// allocate again.
void FreeIoBuffer(rvxPrParms* p) {
  if (p->ioBuffer != nullptr) PK_FREE(p->ioBuffer);
  p->ioBuffer = nullptr;
}

// An existing buffer is reused. The extra byte beyond RVXPR_PIECE leaves room for a terminating
// zero after a full piece; the writer and the reader both clear that byte too.
int AllocIoBuffer(rvxPrParms* p, const char* what) {
  if (p->ioBuffer != nullptr) return 0;
  p->ioBuffer = static_cast<char*>(PK_ALLOC(RVXPR_PIECE + 1));
  if (p->ioBuffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, RVXPR_PIECE + 1);
    return RVXPR_NO_MEMORY;
  }
  std::memset(p->ioBuffer, 0, RVXPR_PIECE + 1);
  return 0;
}

// Begins the session for the output side and registers the media event function with the record
// itself as owner, which is how rvxPrSdMediaEvent finds the waits to update. On failure the
// session pointer is null, so a later EndSession has nothing to end.
int BeginSession(rvxPrParms* p) {
  int rc = bfBeginSession(kSessionType, &p->bfSession);
  if (rc != 0) {
    p->bfSession = nullptr;
    if (rc == kBfNoMemory) return RVXPR_NO_MEMORY;
    if (rc != kBfInternal) OUT_DIAG("Unexpected result code (%d) from  bfBeginSession.~", rc);
    return RVXPR_INTERNAL;
  }
  bfRegisterEventFunc(p->bfSession, rvxPrSdMediaEvent, p->processNumber, p);
  return 0;
}

// The pointer and the open mark are cleared under the mutex before the session ends.
// RvxPrCancelMediaWaits runs with the same mutex held, so it sees either a live session or none.
// bfEndSession is called after the release because the event function takes this mutex as well.
void EndSession(rvxPrParms* p) {
  pkAcquireMutex(&p->mutex);
  void* session = p->bfSession;
  p->bfSession = nullptr;
  p->outStreamOpen = 0;
  pkReleaseMutex(&p->mutex);
  if (session != nullptr) bfEndSession(session);
}

// The volume history entries of the volumes written, then the commit; the
// history files are rewritten only after a commit.
int RecordVolumes(rvxPrParms* p, const PackedDate& date, const char* localFile, int32_t series) {
  // One transaction covers the whole list, so the history gains either all the volumes of this
  // plan or none. This function reports its own failures through rvxPrProcessRPFError; the caller
  // must only pass the code on.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    rvxPrProcessRPFError(RVXPR_VOLHIST, p, localFile);
    return RVXPR_VOLHIST;
  }
  int result = 0;
  int seq = 0;
  for (int i = 0; p->volsWritten != nullptr && p->volsWritten[i] != nullptr; ++i) {
    ++seq;
    outRptf(p->stream, 4006, p->commandName, seq, p->volsWritten[i]);
    // Only the first volume's entry carries the target server's name; the entries with sequence 2
    // and up get an empty location.
    const char* location = seq == 1 ? p->targetServer : "";
    int rc = icAddRPFVolume(t, p->volsWritten[i], p->devClass, location, series, seq, p->source, date);
    // The loop goes on after a failure, so each volume that cannot be recorded is traced. The
    // error routine may then run several times for one plan, which it tolerates because an already
    // deleted local file counts as deleted.
    if (rc != 0) {
      TRACE(TR_RVXPRST, "Error %d recording volume %s in the volume history.\n", rc, p->volsWritten[i]);
      rvxPrProcessRPFError(RVXPR_VOLHIST, p, localFile);
      result = RVXPR_VOLHIST;
    }
  }
  if (result != 0) {
    tmAbort(t);
    return result;
  }
  char tid[TM_TSN_TEXT_SIZE];
  // The transaction's text form is taken before tmEnd, since the messages for a failed commit
  // still need it when the transaction is over.
  tmPrtTid(t, tid);
  const int end = tmEnd(t);
  if (end != TM_OK) {
    if (end == TM_ABORTED) outMsgf(2183, tid);
    else outMsgf(107, __FILE__, __LINE__, tid);
    rvxPrProcessRPFError(RVXPR_VOLHIST, p, localFile);
    return RVXPR_VOLHIST;
  }
  icRefreshHistoryFiles();
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The plan header and name
// ---------------------------------------------------------------------------

void RvxPrBuildHeader(unsigned char* h, HiLo64 planSize, const char* platform) {
  // Layout: the eye catcher at 0-4, a version character at 5, the size as decimal text in 32 bytes
  // at 10, the platform name in 16 bytes at 42. Clearing first leaves the gaps and the tails of
  // both texts zero; RvxPrParseHeader depends on the NUL after the digits.
  std::memset(h, 0, RVXPR_HEADER_SIZE);
  std::memcpy(h, "RPFID", 5);
  h[5] = '1';
  char size[32];
  I64toCh(planSize, size, 10);
  std::snprintf(reinterpret_cast<char*>(h + 10), 32, "%s", size);
  std::snprintf(reinterpret_cast<char*>(h + 42), 16, "%s", platform);
}

// Checks a header read back from the stream and extracts what RvxPrBuildHeader put in. *size is
// set only on success. platform may be null; otherwise it needs 16 bytes. The length test must
// come first, as the later reads use fixed offsets.
int RvxPrParseHeader(const unsigned char* h, int length, uint64_t* size, char* platform) {
  if (length != RVXPR_HEADER_SIZE) {
    OUT_DIAG("Invalid stream header, length=%d.~", length);
    return RVXPR_INTERNAL;
  }
  if (std::memcmp(h, "RPFID", 5) != 0) {
    char eye[6] = {};
    // Bytes that are not printable ASCII are shown as '?', so the diagnostic stays readable: R, P,
    // 01h, I, D appears as "RP?ID".
    for (int i = 0; i < 5; ++i) eye[i] = (h[i] >= 0x20 && h[i] < 0x7f) ? static_cast<char>(h[i]) : '?';
    OUT_DIAG("Invalid stream header, eye catcher: %s.~", eye);
    return RVXPR_INTERNAL;
  }
  // The size: decimal digits, NUL-ended within its 32 bytes.
  uint64_t value = 0;
  int digits = 0;
  for (; digits < 32 && h[10 + digits] != 0; ++digits) {
    const unsigned char c = h[10 + digits];
    // The limit is tested before multiplying, so the value cannot wrap. With 1844674407370955161
    // read so far, a next digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (c < '0' || c > '9' || value > (UINT64_MAX - (c - '0')) / 10) {
      OUT_DIAG("Invalid recovery plan file size in its header.~");
      return RVXPR_INTERNAL;
    }
    value = value * 10 + (c - '0');
  }
  // No digit means an empty field; 32 digits mean that no NUL was found inside it. The largest
  // 64-bit value has 20 digits, so a size written by RvxPrBuildHeader never fills the field.
  if (digits == 0 || digits == 32) {
    OUT_DIAG("Invalid recovery plan file size in its header.~");
    return RVXPR_INTERNAL;
  }
  if (platform != nullptr) {
    // Copies 15 of the 16 bytes and adds the NUL itself, so the result is terminated even when the
    // field is not.
    std::memcpy(platform, h + 42, 15);
    platform[15] = '\0';
  }
  *size = value;
  return 0;
}

// Joins the server name and the time stamp. The year counts from 1900 while the month is printed
// as it stands: server SRV2 with year 124, month 3, day 7, 14:05:09 gives "SRV2.20240307.140509".
std::string RvxPrPlanObjectName(const char* server, const PackedDate& d) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d%02d", d.year + 1900, d.mon, d.day, d.hour, d.min,
                d.sec);
  return std::string(server) + "." + stamp;
}

// ---------------------------------------------------------------------------
// Media waits
// ---------------------------------------------------------------------------

void RvxMediaEventUpdate(RvxMediaWaits* w, int type, const void* data, const char* what) {
  // The event type decides which of the two views of data is valid: types 1 and 2 carry a mount
  // point wait, the others a volume record. Null data reads as kind 0 or as an empty volume name.
  // The caller holds the record's mutex.
  const auto* mp = static_cast<const ssMpWaitEvent*>(data);
  const auto* vol = static_cast<const ssVolEventRecord*>(data);
  const char* volName = vol != nullptr ? vol->volName : "";
  switch (type) {
    case 1:
    case 2: {
      const int kind = mp != nullptr ? mp->waitKind : 0;
      const bool begin = type == 1;
      if (kind == 0) return;
      if (kind < 1 || kind > 3) {
        OUT_DIAG("Invalid mount point wait type %d encountered by %s.~", kind, what);
        return;
      }
      // This layer's kinds: 1 an input mount point, 2 an output one, 3 both.
      int n = 0;
      // The kind is tested bit by bit, so kind 3 sets both entries and counts 2. The end event
      // must name the same kind to take the same number off again.
      if (kind & 1) {
        ++n;
        if (begin) Set(w, RVXW_MP_IN, mp->inputName);
        else Clear(w, RVXW_MP_IN);
      }
      if (kind & 2) {
        ++n;
        if (begin) Set(w, RVXW_MP_OUT, mp->outputName);
        else Clear(w, RVXW_MP_OUT);
      }
      Count(w, begin ? n : -n);
      return;
    }
    case 3: Set(w, RVXW_MOUNT_IN, volName); Count(w, 1); return;
    case 4: Clear(w, RVXW_MOUNT_IN); Count(w, -1); return;
    case 5: Set(w, RVXW_MOUNT_OUT, volName); Count(w, 1); return;
    case 6: Clear(w, RVXW_MOUNT_OUT); Count(w, -1); return;
    case 7: Set(w, RVXW_VOL_IN, volName); Count(w, 1); return;
    case 8: Clear(w, RVXW_VOL_IN); Count(w, -1); return;
    case 9: Set(w, RVXW_VOL_OUT, volName); Count(w, 1); return;
    case 10: Clear(w, RVXW_VOL_OUT); Count(w, -1); return;
    // Types 20 to 23 only keep a volume name for display; they are not waits and leave the count
    // alone.
    case 20: Set(w, RVXW_NAME_IN, volName); return;
    case 21: Clear(w, RVXW_NAME_IN); return;
    case 22: Set(w, RVXW_NAME_OUT, volName); return;
    case 23: Clear(w, RVXW_NAME_OUT); return;
    default: OUT_DIAG("Unexpected Session Media event type - %d.~", type); return;
  }
}

// Called by the bitfile session with the owner given at registration. It takes the mutex itself,
// so no code may call into the session with the mutex held if that call can deliver an event on
// the same thread.
void rvxPrSdMediaEvent(void* owner, int type, void* data) {
  auto* p = static_cast<rvxPrParms*>(owner);
  if (p == nullptr) return;
  pkAcquireMutex(&p->mutex);
  RvxMediaEventUpdate(&p->waits, type, data, "PREPARE/RESTORE");
  pkReleaseMutex(&p->mutex);
}

void RvxPrCancelMediaWaits(rvxPrParms* p) {
  // Called with the record's mutex held: the session lives while the
  // output stream is marked open.
  if (p->outStreamOpen != 0 && p->bfSession != nullptr) bfCancelSdMediaWaits(p->bfSession, "PREPARE");
}

// ---------------------------------------------------------------------------
// The output stream
// ---------------------------------------------------------------------------

int RvxPrOpenOutputStream(rvxPrParms* p) {
  // Acquires the buffer, the session and the stream in that order and gives back what it holds
  // when a step fails, so the caller must not close after an error. p->planSize has to be final
  // here because it goes into the header ahead of the data.
  int rc = AllocIoBuffer(p, "Recovery plan file ioBuffer");
  if (rc != 0) return rc;
  if ((rc = BeginSession(p)) != 0) {
    FreeIoBuffer(p);
    return rc;
  }
  unsigned char header[RVXPR_HEADER_SIZE];
  RvxPrBuildHeader(header, p->planSize, "UNIX-SOL");
  // RvxPrOpenInputStream derives the same value from p->source; the two must change together.
  const int use = p->source == 1 ? 6 : 5;
  // The plan object's name first; a plan longer than a volume goes on in
  // volumes that the class names itself.
  rc = bfOpenOutputSdStream(p->bfSession, p->devClass, p->volNames, 1, use, header, RVXPR_HEADER_SIZE, &p->sdStream);
  if (rc != 0) {
    p->sdStream = nullptr;
    rc = MapOut(rc, kOpen);
    TRACE(TR_RVXPRST, "Error %d opening output stream .\n", rc);
    EndSession(p);
    FreeIoBuffer(p);
    return rc;
  }
  return 0;
}

// Sends one piece by way of the I/O buffer, so it needs a stream opened by RvxPrOpenOutputStream.
// The length test protects that buffer, which holds RVXPR_PIECE bytes and one more.
int RvxPrWriteOutputStream(rvxPrParms* p, const char* data, int length) {
  if (length < 0 || length > RVXPR_PIECE) {
    OUT_DIAG("Invalid output buffer length detected in PREPARE.~");
    return RVXPR_INTERNAL;
  }
  std::memset(p->ioBuffer, 0, RVXPR_PIECE + 1);
  std::memcpy(p->ioBuffer, data, static_cast<size_t>(length));
  int rc = bfWriteSdData(p->sdStream, p->ioBuffer, length);
  if (rc != 0) {
    rc = MapOut(rc, kWrite);
    TRACE(TR_RVXPRST, "Error %d writing output stream .\n", rc);
  }
  return rc;
}

// Ends the stream, then its session, and releases the buffer even when the close reports an error.
// A nonzero abort discards the stream instead of completing it; the volumes used are returned
// through the list.
int RvxPrCloseOutputStream(rvxPrParms* p, int abort, slist* volumes) {
  FreeIoBuffer(p);
  int rc = 0;
  if (p->sdStream != nullptr) {
    rc = bfCloseOutputSdStream(p->sdStream, abort, volumes);
    p->sdStream = nullptr;
    if (rc != 0) {
      rc = MapOut(rc, kClose);
      TRACE(TR_RVXPRST, "Error %d closing output stream.\n", rc);
    }
  }
  EndSession(p);
  return rc;
}

// ---------------------------------------------------------------------------
// The input stream
// ---------------------------------------------------------------------------

int RvxPrOpenInputStream(rvxPrParms* p, uint64_t* planSize) {
  int rc = AllocIoBuffer(p, "ioBuffer");
  if (rc != 0) return rc;
  rc = bfBeginSession(kSessionType, &p->bfSession);
  if (rc != 0) {
    p->bfSession = nullptr;
    OUT_DIAG("Rc = %d begining a bitfile session.~", rc);
    FreeIoBuffer(p);
    return RVXPR_FS_FAILED;
  }
  bfRegisterEventFunc(p->bfSession, rvxPrSdMediaEvent, p->processNumber, p);
  const int use = p->source == 1 ? 6 : 5;
  // After a store, the volumes really written are read, including continuation volumes that the
  // class named itself; without that list, the names that were asked for are used.
  const char* const* names = p->volsWritten != nullptr ? p->volsWritten : p->volNames;
  rc = bfOpenInputSdStream(p->bfSession, p->devClass, names, use, 1, 1, &p->sdStream);
  if (rc != 0) {
    p->sdStream = nullptr;
    OUT_DIAG("Rc = %d opening input stream.~", rc);
    EndSession(p);
    FreeIoBuffer(p);
    return RVXPR_FS_FAILED;
  }
  unsigned char* header = nullptr;
  int32_t length = 0, processed = 0;
  rc = bfGetSdHeader(p->sdStream, &header, &length, &processed);
  if (rc != 0 || header == nullptr) {
    RvxPrCloseInputStream(p);
    OUT_DIAG("Rc=%d getting stream header.~", rc);
    return RVXPR_FS_FAILED;
  }
  // The header is parsed while the stream is still open, and a bad one closes everything again, so
  // success means that the next read delivers plan data.
  char platform[16];
  rc = RvxPrParseHeader(header, length, planSize, platform);
  if (rc != 0) {
    RvxPrCloseInputStream(p);
    return rc;
  }
  TRACE(TR_RVXPRST, "RPF header:\n Plan file size: %llu\n Server platform name: %s\n",
        static_cast<unsigned long long>(*planSize), platform);
  return 0;
}

// The buffer needs length + 1 bytes, as the byte after the data is cleared too.
int RvxPrReadInputData(rvxPrParms* p, char* buffer, int length) {
  std::memset(buffer, 0, static_cast<size_t>(length) + 1);
  int rc = bfReadSdData(p->sdStream, buffer, length);
  if (rc != 0) {
    OUT_DIAG("Rc = %d reading input stream.~", rc);
    return RVXPR_FS_FAILED;
  }
  return 0;
}

// Also serves as the cleanup of a half-opened input side: it copes with a missing buffer, stream
// or session.
void RvxPrCloseInputStream(rvxPrParms* p) {
  FreeIoBuffer(p);
  if (p->sdStream != nullptr) {
    TRACE(TR_RVXPRST, "Before closing input stream.\n");
    bfCloseInputSdStream(p->sdStream);
    TRACE(TR_RVXPRST, "After closing input stream.\n");
  }
  p->sdStream = nullptr;
  EndSession(p);
}

// ---------------------------------------------------------------------------
// The read-back check
// ---------------------------------------------------------------------------

int RestRPFFromVirtualVol(rvxPrParms* p, const char* fileName) {
  // Copies the stored plan back into a local file, taking the length from the stream header and
  // not from p->planSize. Its failures are only logged and returned; they do not pass through
  // rvxPrProcessRPFError, which could delete the local plan.
  if (RvxPrProcessCancelled(p)) return RVXPR_CANCELLED;
  TRACE(TR_RVXPRST, "Begin restoring recovery plan file from target server.\n");
  uint64_t size = 0;
  int rc = RvxPrOpenInputStream(p, &size);
  if (rc != 0) {
    OUT_DIAG("Rc = %d opening input stream.~", rc);
    return RVXPR_FS_FAILED;
  }
  if (fileName == nullptr) fileName = kReadBackFile;
  // A link or another file of that name is never followed; an old regular
  // file is replaced.
  int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  // The mode given to open applies only when the file is created; a file left from an earlier run
  // would keep its old permissions without this call.
  if (fd >= 0) fchmod(fd, 0600);
  // Once fdopen succeeds, the FILE owns the descriptor and fclose closes it; if it fails, the
  // descriptor must be closed by hand.
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    if (fd >= 0) close(fd);
    OUT_DIAG("Cannot open %s file.~", fileName);
    RvxPrCloseInputStream(p);
    return RVXPR_FS_FAILED;
  }
  if (size > 4294967295ULL) {
    OUT_DIAG("Cannot restore RPF; size = %llu.~", static_cast<unsigned long long>(size));
    std::fclose(out);
    RvxPrCloseInputStream(p);
    return RVXPR_FS_FAILED;
  }
  uint64_t left = size;
  while (rc == 0 && left > 0) {
    // The last piece is the remainder: a size of 2 * RVXPR_PIECE + 10 is read as two full pieces
    // and one of 10 bytes. Size 0 skips the loop and leaves an empty file.
    const int piece = left > RVXPR_PIECE ? RVXPR_PIECE : static_cast<int>(left);
    TRACE(TR_RVXPRST, "Total %llu bytes; num %d.\n", static_cast<unsigned long long>(left), piece);
    rc = RvxPrReadInputData(p, p->ioBuffer, piece);
    if (rc == 0 && std::fwrite(p->ioBuffer, 1, static_cast<size_t>(piece), out) != static_cast<size_t>(piece))
      rc = RVXPR_WRITE_FAILED;
    left -= static_cast<uint64_t>(piece);
  }
  // Buffered data may reach the disk only here, so a full file system can first show up as a
  // failing fclose. An earlier error keeps its code.
  if (std::fclose(out) != 0 && rc == 0) rc = RVXPR_WRITE_FAILED;
  RvxPrCloseInputStream(p);
  return rc;
}

// ---------------------------------------------------------------------------
// Failures and the store
// ---------------------------------------------------------------------------

void rvxPrProcessRPFError(int code, rvxPrParms* p, const char* localFile) {
  // Writes the message for a failed store, then disposes of the local plan file unless it is to be
  // kept. Callers must therefore have finished with the local file. A code without a case is only
  // logged, but the file is still handled.
  const char* c = p->commandName;
  switch (code) {
    case RVXPR_BAD_LIST:
    case RVXPR_INTERNAL:
    case RVXPR_ERROR: outRptf(p->stream, 2032, c); break;
    case RVXPR_LOCKED: outRptf(p->stream, 2033, c); break;
    case RVXPR_NO_MEMORY: outRptf(p->stream, 2026, c); break;
    case RVXPR_CANCELLED: outRptf(p->stream, 619, c); break;
    case RVXPR_OUTPUT_ERROR: outRptf(p->stream, 662, c); break;
    case RVXPR_NO_CLASS: outRptf(p->stream, 778, c, p->devClass); break;
    case RVXPR_NO_MOUNT_POINT: outRptf(p->stream, 796, c); break;
    case RVXPR_INTERRUPTED: outRptf(p->stream, 663, c); break;
    case RVXPR_VOLUME_IN_USE: outRptf(p->stream, 6985, c); break;
    case RVXPR_MEDIA_UNAVAILABLE: outRptf(p->stream, 797, c); break;
    case RVXPR_NO_SPACE: {
      char capacity[32];
      outRptf(p->stream, 6984, c, p->devClass, I64toCh(p->maxCapacity, capacity, 10));
      break;
    }
    case RVXPR_LOCAL_OPEN: outRptf(p->stream, 6974, c, localFile); break;
    case RVXPR_LOCAL_READ: outRptf(p->stream, 6975, c, localFile); break;
    case RVXPR_VOLHIST: outRptf(p->stream, 4007, c); break;
    default: OUT_DIAG("PREPARE: Unknown error code.~"); break;
  }
  if (p->keepLocal != 0) {
    // A file that is already gone counts as deleted, which matters when the routine runs more than
    // once for the same plan.
    outRptf(p->stream, 6979, c, p->devClass);
  } else if (unlink(localFile) == 0 || errno == ENOENT) {
    outRptf(p->stream, 6979, c, p->devClass);
  } else {
    outRptf(p->stream, 6976, c, localFile);
  }
}

int RvxPrStoreRPFInVirtualVol(rvxPrParms* p, const PackedDate& date, const char* localFile, int32_t series) {
  // 1. The plan object's name.
  if (RvxPrProcessCancelled(p)) {
    rvxPrProcessRPFError(RVXPR_CANCELLED, p, localFile);
    return RVXPR_CANCELLED;
  }
  const std::string name = RvxPrPlanObjectName(p->targetServer, date);
  // The new list is stored only when AddString succeeded, so p->volNames keeps its old value when
  // memory runs out.
  slist names = AddString(name.c_str(), p->volNames);
  if (names == nullptr) {
    rvxPrProcessRPFError(RVXPR_NO_MEMORY, p, localFile);
    return RVXPR_NO_MEMORY;
  }
  p->volNames = names;
  char size[32];
  TRACE(TR_RVXPRST, "Begin sending recovery plan file %s to target server.\nPlan file size = %s.\n", localFile,
        I64toCh(p->planSize, size, 10));
  TRACE(TR_RVXPRST, "Device class: %s, server name: %s.\n", p->devClass, p->targetServer);
  // 2. The local plan, read as it is (never through a link).
  char* buffer = static_cast<char*>(PK_ALLOC(RVXPR_PIECE + 1));
  if (buffer == nullptr) {
    rvxPrProcessRPFError(RVXPR_NO_MEMORY, p, localFile);
    return RVXPR_NO_MEMORY;
  }
  // From here on each early exit has to release the copy buffer and close the local file before
  // the error routine, which may delete that file.
  const int fd = open(localFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE* in = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (in == nullptr) {
    if (fd >= 0) close(fd);
    PK_FREE(buffer);
    rvxPrProcessRPFError(RVXPR_LOCAL_OPEN, p, localFile);
    return RVXPR_LOCAL_OPEN;
  }
  // 3. The output stream; from here a cancel wakes its media waits.
  int rc = RvxPrOpenOutputStream(p);
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Cannot open output stream.\n");
    std::fclose(in);
    PK_FREE(buffer);
    rvxPrProcessRPFError(rc, p, localFile);
    return rc;
  }
  // The mark is set only once the stream exists. The cancel test is repeated afterwards because a
  // cancel that arrived earlier found the mark at 0 and could not wake any media wait.
  RvxPrSetOutStreamOpen(p);
  if (RvxPrProcessCancelled(p)) rc = RVXPR_CANCELLED;
  // 4. The copy.
  HiLo64 total = Make64(0);
  uint64_t copied = 0;
  while (rc == 0) {
    // A short read is normal at the end of the file. Data that came along with a read error is
    // still sent, then the error ends the loop; a write failure takes precedence over it. An empty
    // file ends at once with nothing sent.
    const size_t n = std::fread(buffer, 1, RVXPR_PIECE, in);
    if (n > 0) {
      rc = RvxPrWriteOutputStream(p, buffer, static_cast<int>(n));
      copied += n;
    }
    if (rc == 0 && std::ferror(in)) rc = RVXPR_LOCAL_READ;
    if (n == 0 || std::feof(in)) break;
  }
  std::fclose(in);
  PK_FREE(buffer);
  // Splits the byte count into the two-word form the check takes: 4294967301 bytes become hi 1, lo
  // 5. The check matters because the header already promised planSize bytes, and the local file
  // may have changed in length since.
  total.hi = static_cast<uint32_t>(copied >> 32);
  total.lo = static_cast<uint32_t>(copied);
  // 5. All of the plan was sent.
  if (rc == 0) rc = psRvxPrVerifyPlFileSize(total, p->planSize);
  // 6. The stream closed: aborted after a failure.
  if (rc != 0) {
    rvxPrProcessRPFError(rc, p, localFile);
    // The aborted stream's volumes go into a throwaway list, so p->volsWritten does not name
    // volumes without a valid plan.
    slist none = nullptr;
    RvxPrCloseOutputStream(p, 1, &none);
    if (none != nullptr) PK_FREE(none);
    return rc;
  }
  // Fills p->volsWritten, which both RecordVolumes and the read-back check use. A failing close
  // means that the plan is not stored, and nothing enters the volume history.
  rc = RvxPrCloseOutputStream(p, 0, &p->volsWritten);
  if (rc != 0) {
    rvxPrProcessRPFError(rc, p, localFile);
    return rc;
  }
  // 7. The volume history, committed before its files are rewritten.
  rc = RecordVolumes(p, date, localFile, series);
  if (rc != 0) return rc;
  // 8. The local copy goes unless kept.
  if (p->keepLocal == 0 && unlink(localFile) != 0)
    OUT_DIAG("Recovery plan file local copy %s cannot be deleted.~", localFile);
  // Reached only after the commit. A local copy that could not be deleted is just logged, since
  // the plan is already stored and recorded.
  outRptf(p->stream, 6905, p->commandName, name.c_str(), p->devClass);
  // 9. The read-back check; its result does not change the store's.
  if (p->readBack == 1) {
    // Opens a session of its own, as closing the output stream ended the first one.
    const int back = RestRPFFromVirtualVol(p, kReadBackFile);
    TRACE(TR_RVXPRST, "Rc = %d from RestRPFFromVirtualVol.\n", back);
  }
  return 0;
}
