// Sequential data streams: one long run of bytes written across whole
// sequential volumes of a device class, outside every storage pool, and
// read back. Named volumes first, then scratch volumes when allowed; each
// volume starts with the header of the stream's use (ss_stream_header.cpp).
// Export, database backups and dumps, recovery-plan files and backup sets
// travel this way.
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "storage/ss_stream.h"

// One open stream. OpenCommon allocates it zero-filled and hangs it on the session's asSession,
// and DeallocSdStream frees it. A null vol means no volume is open, and a null mp means no mount
// point is held. The cleanup paths rely on both.
struct asSdStream {
  int32_t output;          // 1 output, 0 input
  uint32_t timeStamp;      // output streams
  // Set by a failed device write, read, flush or flip, or when no next volume can be had. It is
  // never cleared, so later reads and writes are refused.
  int32_t failed;
  ssSession* session;
  int32_t classId;
  char className[32];
  int32_t scratchAllowed;
  slist named;             // the stream's own copy of the caller's names
  int32_t namedCount;
  slist volsUsed;
  // While a volume is open this is that volume's own sequence number. While the next one is being
  // acquired, the new number is volsProcessed + 1.
  int32_t volsProcessed;
  // Index into named. It also goes up for scratch and unspecified volumes, so it may run past
  // namedCount.
  int32_t nextNamed;
  slist scratchVols;
  pvrMountDesc* mp;
  asVolDesc* vol;
  int32_t side1;
  int32_t use;
  int32_t namedOnly;
  int32_t utility;
  int32_t keepCapacity;    // the volume's writes stay within its capacity
  // Headers count too, because they pass through WriteData like the data.
  uint64_t sideBytes;      // written to the current side
  unsigned char* header;   // output: the caller's stream header
  int32_t headerLength;
  ss::SdHeaderState in;    // input: what the volumes' headers said
};

namespace {

// Indexed by the stream use, so the order must follow the use numbers. Only an open in utility
// mode reads it.
const int kMpUse[SS_SD_USES] = {MPUSE_IMPORTEXPORT, MPUSE_DUMPLOADDB, MPUSE_DBBACKUP, 6,
                                MPUSE_RPF,          MPUSE_DBSNAPSHOT, MPUSE_RPFS,     MPUSE_OBJECTSET};

const ss::SsStreamDeviceVector kRealDevice = {pvrGetHomePos, pvrPos,        pvrRead,         pvrWrite,
                                              pvrFlush,      pvrAccessSide, pvrCheckAttribs, pvrGetVolCapacity};
// Device calls for positioning, reading, writing and flushing go through this table, so that
// SetStreamDeviceForTest can replace them all at once.
ss::SsStreamDeviceVector gDevice = kRealDevice;

const char* VolName(const asSdStream* s) { return s->vol != nullptr ? s->vol->volName : ""; }

// A device result as a stream result.
int MapDevice(int rc, bool output, const char* operation) {
  switch (rc) {
    case 0: return 0;
    case 20: return SS_MEMORY;
    case 21: return SS_INTERNAL;
    case 30:
    case 31:
    case 33: return output ? SS_SD_WRITE_ERROR : SS_SD_READ_ERROR;
    case 32: return SS_SD_DEVICE;
    case 60: return SS_SD_LIBRARY;
    default:
      OUT_DIAG("Unknown result code (%d) from %s.~", rc, operation);
      return SS_INTERNAL;
  }
}

// Without an anchor there is no mutex to take, and the callers go on without one. OpenCommon
// treats that state as utility mode.
MutexHandle* SsMutexOrNull() {
  ssVars* v = SsAnchor();
  return v != nullptr ? &v->mutex : nullptr;
}

void Attach(asSession* a, asSdStream* s) {
  MutexHandle* m = SsMutexOrNull();
  if (m != nullptr) pkAcquireMutex(m);
  a->sdStream = s;
  if (m != nullptr) pkReleaseMutex(m);
}

// Frees the stream and takes it off its session, under the mutex that
// ssCancelSdMediaWaits holds.
void DeallocSdStream(asSdStream* s) {
  MutexHandle* m = SsMutexOrNull();
  if (m != nullptr) pkAcquireMutex(m);
  // The stream leaves the session before any of its memory is freed, so a cancel that takes the
  // mutex afterwards finds no stream. The comparison matters when an open fails before Attach: the
  // session's slot is then left alone. The mount point is not given back here, so callers run
  // ReleaseMP first.
  asSession* a = AsSessionOf(s->session);
  if (a != nullptr && a->sdStream == s) a->sdStream = nullptr;
  if (m != nullptr) pkReleaseMutex(m);
  if (s->header != nullptr) PK_FREE(s->header);
  if (s->named != nullptr) PK_FREE(s->named);
  if (s->volsUsed != nullptr) PK_FREE(s->volsUsed);
  if (s->scratchVols != nullptr) PK_FREE(s->scratchVols);
  ss::FreeSdHeaderState(&s->in);
  PK_FREE(s);
}

// Gives the mount point back; outside utility mode the mount-point agent
// learns that one was freed.
void ReleaseMP(asSdStream* s) {
  if (s->mp == nullptr) return;
  asSession* a = AsSessionOf(s->session);
  // The session's record of the mount point is cleared before the release, so that FollowMP cannot
  // pick up a released one.
  if (a != nullptr && a->streamMP == s->mp) {
    a->streamMP = nullptr;
    a->streamClassId = -1;
  }
  pvrReleaseMountPoint(s->classId, s->mp);
  s->mp = nullptr;
  if (s->utility == 0) asNotifyMPAgent();
}

// The mount point may have changed while a volume was acquired (a retry on
// another drive).
void FollowMP(asSdStream* s) {
  asSession* a = AsSessionOf(s->session);
  // In utility mode OpenCommon leaves streamMP unset, and the stream then keeps the mount point it
  // acquired itself.
  if (a != nullptr && a->streamMP != nullptr) s->mp = a->streamMP;
}

// Keeps the mount point for the next volume. Once vol is null VolName gives an empty string, so
// callers that still need the name copy it first. A second call does nothing.
void CloseAndRelease(asSdStream* s) {
  if (s->vol == nullptr) return;
  AsCloseVol(s->vol);
  AsReleaseVol(s->vol, 0);
  s->vol = nullptr;
}

// Asks the device where home is and positions there. On entry length is the size of the buffer,
// and the value left in it by getHomePos goes on to pos. The trace adds 1 because the volume is
// not counted yet.
int PositionHome(asSdStream* s, bool output) {
  char position[256];
  int length = sizeof position;
  int rc = gDevice.getHomePos(s->classId, s->mp, position, &length);
  if (rc != 0) {
    if (!output) OUT_DIAG("Error %d obtaining home position from PVR for sequential data volume %s.~", rc, VolName(s));
    return MapDevice(rc, output, "pvrGetHomePos");
  }
  TRACE(TR_ASSD, "Positioning sequential data volume %s(%d) to home.\n", VolName(s), s->volsProcessed + 1);
  rc = gDevice.pos(s->classId, s->mp, position, length, nullptr);
  return MapDevice(rc, output, "pvrPos");
}

// Moves to the second side of a two-sided volume after the first came up short. No header is
// written or expected there: the data simply goes on.
int FlipVol(asSdStream* s) {
  const bool output = s->output != 0;
  int rc = gDevice.accessSide(s->classId, s->mp, 1);
  if (rc != 0) {
    OUT_DIAG("Error %d accessing volume %s(%d), side %d.~", rc, VolName(s), s->volsProcessed, 1);
    return output ? SS_SD_WRITE_ERROR : SS_SD_READ_ERROR;
  }
  char position[256];
  int length = sizeof position;
  rc = gDevice.getHomePos(s->classId, s->mp, position, &length);
  if (rc == 0) {
    TRACE(TR_ASSD, "Positioning sequential data volume %s(%d), side %d to home.\n", VolName(s), s->volsProcessed, 1);
    rc = gDevice.pos(s->classId, s->mp, position, length, nullptr);
  }
  if (rc == 30 || rc == 31 || rc == 33) return output ? SS_SD_WRITE_ERROR : SS_SD_READ_ERROR;
  rc = MapDevice(rc, output, "pvrPos");
  if (rc == 0) {
    // Changed only once the new side is positioned. With sideBytes back at 0, the capacity check
    // in WriteData starts afresh, so the capacity is applied to each side separately.
    s->side1 = 1;
    s->sideBytes = 0;
  }
  return rc;
}

// One write on the current side; *written may be less than asked at the
// end of the volume or side.
int WriteData(asSdStream* s, const unsigned char* data, int32_t length, int32_t* written) {
  *written = 0;
  int32_t n = length;
  bool flush = false;
  // A limit applies only if the capacity can be read and is not 0. Example: with a capacity of
  // 1000 and 900 bytes on the side, a request for 300 is cut to the 100 left, or to 0 if the
  // device reports no partial write. A request for exactly 100 goes through whole, and the next
  // one finds nothing left.
  if (s->keepCapacity != 0) {
    HiLo64 capacity{};
    int partial = 0;
    if (gDevice.getVolCapacity(s->mp, &capacity, &partial) == 0) {
      const uint64_t cap = (static_cast<uint64_t>(capacity.hi) << 32) | capacity.lo;
      if (cap != 0) {
        const uint64_t left = cap > s->sideBytes ? cap - s->sideBytes : 0;
        if (left < static_cast<uint64_t>(n)) {
          n = partial != 0 ? static_cast<int32_t>(left) : 0;
          flush = true;
        }
      }
      TRACE(TR_ASSD,
            "Writing %d bytes to volume with current occupancy of %.4x %.4x and a volume capacity of %.4x %.4x for "
            "volume %s(%d).\n",
            n, static_cast<unsigned>(s->sideBytes >> 32), static_cast<unsigned>(s->sideBytes), capacity.hi,
            capacity.lo, VolName(s), s->volsProcessed);
    }
  }
  int got = 0;
  // With n at 0 the device write is skipped and *written stays 0, which the caller takes as a full
  // side.
  if (n > 0) {
    int rc = gDevice.write(s->classId, s->mp, data, n, &got);
    if (rc != 0) {
      // The error is noted against the volume, and the failed flag also keeps
      // ssCloseOutputSdStream from flushing.
      asNoteVolError(s->vol, rc);
      s->failed = 1;
      return MapDevice(rc, true, "pvrWrite");
    }
  }
  // The side is finished: the caller flips or changes volume next, and the flush at close reaches
  // only the side that is current then.
  if (flush) {
    TRACE(TR_ASSD, "Flushing data to sequential data volume %s(%d).\n", VolName(s), s->volsProcessed);
    int rc = gDevice.flush(s->classId, s->mp);
    if (rc != 0) {
      s->failed = 1;
      return MapDevice(rc, true, "pvrFlush");
    }
    s->sideBytes = 0;
  }
  s->sideBytes += static_cast<uint64_t>(got);
  *written = got;
  return 0;
}

// Writes a whole header at the start of a volume: 0, or 267 when the
// volume took less.
int WriteWhole(asSdStream* s, const unsigned char* data, int32_t length, const char* what) {
  int32_t written = 0;
  int rc = WriteData(s, data, length, &written);
  if (rc != 0) return rc;
  // A header is never continued on another volume, so a short write is an error here, while
  // ssWriteSdData treats one as the end of the side.
  if (written != length) {
    OUT_DIAG("Unable to write complete %s.~", what);
    return SS_INTERNAL;
  }
  return 0;
}

// Opens the next volume, positions it and writes its headers. The loop repeats only when a named
// volume is in use or its lock is refused; any other failure ends it. Example: with names A and B
// and A in use, A is skipped but the sequence number stays 1, so B becomes volume 1.
int GetOutputVol(asSdStream* s) {
  for (;;) {
    const int32_t next = s->volsProcessed + 1;
    asVolDesc* v = nullptr;
    if (s->nextNamed < s->namedCount) {
      const char* name = s->named[s->nextNamed];
      TRACE(TR_ASSD, "Acquiring next sequential data volume %s(%d).\n", name, next);
      int rc = AsAcquireSdVol(s->session, s->classId, s->className, name, next, 1, s->mp, s->use, &v);
      if (rc == AS_VOL_IN_USE || rc == AS_LOCK_REFUSED) {
        outMsgf(1409, name);
        ++s->nextNamed;
        continue;
      }
      if (rc != 0) return rc;
    } else {
      if (s->scratchAllowed == 0) return SS_SD_NO_OUTPUT_VOL;
      TRACE(TR_ASSD, "Acquiring scratch sequential data volume.\n");
      int rc = AsAcquireSdVol(s->session, s->classId, s->className, nullptr, next, 1, s->mp, s->use, &v);
      if (rc != 0) return rc;
      // The name is kept so that an aborted close can delete the volume. If the list cannot grow,
      // the volume is given up at once.
      slist l = AddString(v->volName, s->scratchVols);
      if (l == nullptr) {
        // CloseAndRelease works on s->vol, so the volume is stored in the stream before it is
        // given up.
        s->vol = v;
        FollowMP(s);
        CloseAndRelease(s);
        return SS_MEMORY;
      }
      s->scratchVols = l;
    }
    s->vol = v;
    FollowMP(s);
    // Reset before the headers are written, because their bytes count towards the new side.
    s->side1 = 0;
    s->sideBytes = 0;
    int rc = PositionHome(s, true);
    if (rc == 0) {
      int fullAtClose = 0, serverA = 0, serverB = 0, serverC = 0, attrLen = 0;
      unsigned char attr[64];
      // Read before the headers, so that keepCapacity already holds for them and does not carry
      // over from the previous volume.
      int arc = gDevice.checkAttribs(s->mp, &fullAtClose, &serverA, &serverB, &serverC, attr, &attrLen);
      if (arc != 0) {
        TRACE(TR_ASSD, "Error %d checking attributes for %s(%d).\n", arc, VolName(s), next);
        rc = SS_MEMORY;
      } else {
        s->keepCapacity = serverA;
      }
    }
    if (rc == 0) {
      // Use 0 gets a 60-byte header with the time stamp and sequence number, and use 7 gets none.
      // The other uses get 8 bytes holding the sequence number and header length, then the
      // caller's header. With a 100-byte header the data thus starts after 108 bytes, on every
      // volume.
      if (s->use == 0) {
        unsigned char h[60];
        ss::BuildExportHeader(h, s->timeStamp, next);
        rc = WriteWhole(s, h, 60, "export header");
      } else if (s->use != 7) {
        TRACE(TR_ASSD, "Writing header: Sequence number %d, length %d.\n", next, s->headerLength);
        unsigned char fixed[8];
        ss::BuildSequenceHeader(fixed, next, nullptr, s->headerLength);
        rc = WriteWhole(s, fixed, 8, "sequential data header");
        if (rc == 0 && s->headerLength > 0) rc = WriteWhole(s, s->header, s->headerLength, "sequential data header");
      }
    }
    if (rc != 0) {
      CloseAndRelease(s);
      return rc;
    }
    outMsgf(1360, VolName(s), next);
    // Sent only for a volume that is fully set up. Event 23 answers it when that volume is full or
    // the stream closes.
    SsSendVolEvent(s->session, 22, VolName(s), 0);
    ++s->volsProcessed;
    ++s->nextNamed;
    return 0;
  }
}

// Carries the stream through the untyped context of the header check. It lives on GetInputVol's
// stack and is needed only during that call.
struct VolReader {
  asSdStream* stream;
};

int ReadVolume(void* context, void* buffer, int32_t length, int32_t* got) {
  asSdStream* s = static_cast<VolReader*>(context)->stream;
  int n = 0;
  int rc = gDevice.read(s->classId, s->mp, buffer, length, &n);
  *got = n;
  return MapDevice(rc, false, "pvrRead");
}

// Opens the next volume and has its header checked before any data is read. Named volumes come
// first. After them the result depends on namedOnly and the use: an error, -1 for uses 3 and 4, or
// a request without a name.
int GetInputVol(asSdStream* s) {
  for (;;) {
    const char* name = nullptr;
    if (s->nextNamed < s->namedCount) {
      name = s->named[s->nextNamed];
      TRACE(TR_ASSD, "Acquiring next sequential data volume %s(%d).\n", name, s->volsProcessed + 1);
    } else if (s->namedOnly != 0) {
      TRACE(TR_ASSD, "Out of specified sequential data volumes.\n");
      return SS_SD_NO_NAMED_VOL;
    } else if (s->use == 3 || s->use == 4) {
      // No more volumes. ssReadSdDataX turns this into a normal end of data, while ssReadSdData
      // hands the -1 to its caller.
      return -1;
    } else {
      TRACE(TR_ASSD, "Acquiring unspecified sequential data volume.\n");
    }
    asVolDesc* v = nullptr;
    int rc = AsAcquireSdVol(s->session, s->classId, s->className, name, s->volsProcessed + 1, 0, s->mp, s->use, &v);
    if (rc != 0) return rc;
    s->vol = v;
    FollowMP(s);
    s->side1 = 0;
    rc = PositionHome(s, false);
    if (rc != 0) {
      CloseAndRelease(s);
      return rc;
    }
    // The header check works from its own copy of the count, which must be current before the
    // call.
    s->in.volsProcessed = s->volsProcessed;
    VolReader reader{s};
    int always = 0;
    rc = ss::CheckSdVolumeHeader(&s->in, VolName(s), ReadVolume, &reader, &always);
    if (rc == SS_SD_BAD_HEADER || rc == SS_SD_OTHER_EXPORT || rc == SS_SD_OUT_OF_SEQUENCE) {
      CloseAndRelease(s);
      // A rejected header ends the search if the check demands it or if fewer volumes have been
      // read than were named. With two names and none read yet, 0 < 2 returns the error. With no
      // names, 0 < 0 is false and another volume is tried.
      if (always != 0 || s->volsProcessed < s->namedCount) return rc;
      ++s->nextNamed;
      continue;
    }
    if (rc != 0) {
      CloseAndRelease(s);
      return rc;
    }
    // For these uses the header decides the position. A volume with sequence number 3 sets the
    // count to 2, the message reports 3, and the increment below makes it 3.
    if (s->use != 0 && s->use != 3 && s->use != 7) s->volsProcessed = s->in.seqNum - 1;
    outMsgf(1363, VolName(s), s->volsProcessed + 1);
    SsSendVolEvent(s->session, 20, VolName(s), 0);
    ++s->volsProcessed;
    ++s->nextNamed;
    return 0;
  }
}

// The parts of an open common to both directions: the device class, the
// stream record and its mount point. 0 with the stream attached.
int OpenCommon(ssSession* session, const char* className, const char* const* volNames, int streamUse, int output,
               int priority, asSdStream** out) {
  *out = nullptr;
  if (session == nullptr || className == nullptr || streamUse < 0 || streamUse >= SS_SD_USES) {
    OUT_DIAG("Invalid sequential data stream request.~");
    return SS_INTERNAL;
  }
  // These waits come before anything is allocated, so a failure leaves nothing to undo.
  if (output != 0 && (streamUse == 2 || streamUse == 5) && SsWaitForInitialization() != 0) return SS_INTERNAL;
  asSession* a = AsSessionOf(session);
  if (a == nullptr) {
    a = AsAllocSession(session);
    if (a == nullptr) return SS_MEMORY;
    session->asSession = a;
  }
  // The session has a single slot for a stream and one for its mount point, so a second stream
  // must wait until the first is closed.
  if (a->sdStream != nullptr) {
    OUT_DIAG("Sequential data stream already open for session.~");
    return SS_INTERNAL;
  }
  ssVars* vars = SsAnchor();
  const bool utility = vars == nullptr || vars->utilityMode != 0;
  int32_t classId = 0;
  if (utility) {
    classId = pvrTestActiveDevClass(className);
    if (classId == 0) return SS_SD_NO_CLASS;
  } else {
    // The transaction serves only the class look-up. It ends before the results are examined, so
    // that no return leaves it open.
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning transaction.~");
      return SS_INTERNAL;
    }
    int32_t found = 0, strategy = 0, reclaimable = 0;
    int rc = SsTestClass(t, className, &found, &strategy, &classId, &reclaimable);
    tmEnd(t);
    if (rc != 0) return rc;
    if (found == 0) return SS_SD_NO_CLASS;
    // The class exists but has no device class id, so it cannot carry a sequential stream.
    if (classId == 0) return SS_SD_DISK_CLASS;
  }
  auto* s = static_cast<asSdStream*>(PK_ALLOC(sizeof(asSdStream)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asSdStream", static_cast<int>(sizeof(asSdStream)));
    return SS_MEMORY;
  }
  // Zero-filling lets DeallocSdStream run after a failure at any later step, since it frees only
  // pointers that are set.
  std::memset(s, 0, sizeof *s);
  s->output = output;
  s->session = session;
  s->classId = classId;
  std::snprintf(s->className, sizeof s->className, "%s", className);
  // The names are copied: the stream reads them again at each change of
  // volume, long after the caller's list (often a vector of the moment)
  // has gone.
  if (volNames != nullptr) {
    // A null pointer or an empty string ends the list, so names after an empty one are not used.
    for (int i = 0; volNames[i] != nullptr && volNames[i][0] != '\0'; ++i) {
      // The result goes into a local first: on failure s->named still points to the old list,
      // which DeallocSdStream then frees.
      slist grown = AddString(volNames[i], s->named);
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "slist", static_cast<int>(std::strlen(volNames[i]) + 1));
        DeallocSdStream(s);
        return SS_MEMORY;
      }
      s->named = grown;
      ++s->namedCount;
    }
  }
  s->use = streamUse;
  s->utility = utility ? 1 : 0;
  s->in.use = streamUse;
  // Attached before the wait for a mount point, because ssCancelSdMediaWaits does nothing for a
  // session without a stream.
  Attach(a, s);
  for (int i = 0; i < s->namedCount; ++i) {
    if (output != 0) TRACE(TR_ASSD, "Open Sequential data stream will use volume %s.\n", s->named[i]);
    else TRACE(TR_ASSD, "Open sequential data stream will use volume %s.\n", s->named[i]);
  }
  int rc = 0;
  if (utility) {
    pvrMountDesc* mp = nullptr;
    rc = pvrAcquireMountPoint(classId, 1, kMpUse[streamUse], &mp, nullptr);
    switch (rc) {
      case 0: s->mp = mp; break;
      case 14: rc = SS_SD_NO_MP_NOW; break;
      case 15: rc = SS_SD_NO_DRIVES; break;
      case 20: rc = SS_MEMORY; break;
      case 21: rc = SS_INTERNAL; break;
      case 60: rc = SS_SD_LIBRARY; break;
      default:
        OUT_DIAG("Unexpected result code (%d) from pvrAcquireMountPoint.~", rc);
        rc = SS_INTERNAL;
    }
  } else {
    // Output passes its class in the second pair of arguments and input in the first. The unused
    // pair is -1 and null.
    rc = output != 0 ? AsWaitMP(session, priority, -1, nullptr, nullptr, classId, s->className, 0, 0)
                     : AsWaitMP(session, priority, classId, s->className, nullptr, -1, nullptr, 0, 0);
    if (rc == 0) {
      // The mount point moves from the session's slot for this direction to the stream. The old
      // slot is emptied, so that the mount point has one owner and is given back once, by
      // ReleaseMP.
      pvrMountDesc*& slot = output != 0 ? a->outMP : a->inMP;
      int32_t& slotClass = output != 0 ? a->outClassId : a->inClassId;
      s->mp = slot;
      slot = nullptr;
      slotClass = -1;
      a->streamMP = s->mp;
      a->streamClassId = classId;
    }
  }
  // No mount point is held on this path, so freeing the record is enough.
  if (rc != 0) {
    DeallocSdStream(s);
    return rc;
  }
  *out = s;
  return 0;
}

}  // namespace

namespace ss {

const SsStreamDeviceVector& StreamDevice() { return gDevice; }

// Returns the table it replaces, so that the caller can put it back. Null restores the real
// device.
SsStreamDeviceVector SetStreamDeviceForTest(const SsStreamDeviceVector* vector) {
  SsStreamDeviceVector before = gDevice;
  gDevice = vector != nullptr ? *vector : kRealDevice;
  return before;
}

}  // namespace ss

int ssOpenOutputSdStream(ssSession* session, const char* className, const char* const* volNames, int scratch,
                         int streamUse, int priority, const unsigned char* header, int32_t headerLength,
                         asSdStream** stream) {
  if (stream == nullptr) return SS_INTERNAL;
  *stream = nullptr;
  // Checked before OpenCommon, while there is still nothing to release.
  if (headerLength < 0 || (headerLength > 0 && header == nullptr)) {
    OUT_DIAG("Invalid sequential data stream header.~");
    return SS_INTERNAL;
  }
  asSdStream* s = nullptr;
  int rc = OpenCommon(session, className, volNames, streamUse, 1, priority, &s);
  if (rc != 0) return rc;
  s->scratchAllowed = scratch != 0 ? 1 : 0;
  if (headerLength > 0) {
    // The stream needs its own copy, because the header is written again on each new volume, long
    // after this call.
    s->header = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(headerLength)));
    if (s->header == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "header", headerLength);
      ReleaseMP(s);
      DeallocSdStream(s);
      return SS_MEMORY;
    }
    std::memcpy(s->header, header, static_cast<size_t>(headerLength));
    s->headerLength = headerLength;
  }
  // The time is made positive, and 0 becomes 1, before it is cut to 32 bits. It must be set before
  // GetOutputVol, which writes it into the first export header. All volumes of one export carry
  // the same stamp.
  int64_t now = static_cast<int64_t>(pkNow());
  if (now < 0) now = -now;
  if (now == 0) now = 1;
  s->timeStamp = static_cast<uint32_t>(now);
  rc = GetOutputVol(s);
  if (rc != 0) {
    ReleaseMP(s);
    DeallocSdStream(s);
    return rc;
  }
  *stream = s;
  return 0;
}

// Writes all the bytes or returns an error, changing side or volume as often as needed. Example:
// of 500 bytes the volume takes 300; the other 200 go to the second side or the next volume. The
// cut may fall at any byte, and ReadSd joins the pieces again. A length of 0 writes nothing.
int ssWriteSdData(asSdStream* s, const void* data, int32_t length) {
  if (s == nullptr || s->output == 0 || length < 0 || (length > 0 && data == nullptr)) {
    OUT_DIAG("Invalid sequential data stream request.~");
    return SS_INTERNAL;
  }
  if (s->failed != 0) {
    OUT_DIAG("Write prohibited failed - sequential data stream failed.~");
    return SS_INTERNAL;
  }
  if (s->vol == nullptr) {
    OUT_DIAG("Missing sequential data output volume.~");
    return SS_INTERNAL;
  }
  auto* p = static_cast<const unsigned char*>(data);
  int32_t left = length;
  while (left > 0) {
    TRACE(TR_ASSD, "Writing %d bytes to sequential data volume %s(%d).\n", left, VolName(s), s->volsProcessed);
    int32_t written = 0;
    int rc = WriteData(s, p, left, &written);
    if (rc != 0) return rc;
    p += written;
    const bool shortWrite = written < left;
    left -= written;
    if (!shortWrite) break;
    // GetOutputVol clears side1, so each volume is flipped at most once.
    if (s->vol->twoSided != 0 && s->side1 == 0) {
      TRACE(TR_ASSD, "Flipping to side %d of sequential data volume %s(%d).\n", 1, VolName(s), s->volsProcessed);
      rc = FlipVol(s);
      if (rc != 0) {
        s->failed = 1;
        return rc;
      }
      continue;
    }
    TRACE(TR_ASSD, "Sequential data volume %s(%d) is now full.\n", VolName(s), s->volsProcessed);
    slist l = AddString(VolName(s), s->volsUsed);
    if (l != nullptr) s->volsUsed = l;
    outMsgf(1362, VolName(s));
    char name[AS_VOL_NAME_SIZE];
    // Copied because the event is sent after the volume is released, when VolName no longer knows
    // it.
    std::snprintf(name, sizeof name, "%s", VolName(s));
    CloseAndRelease(s);
    SsSendVolEvent(s->session, 23, name, 0);
    rc = GetOutputVol(s);
    if (rc != 0) {
      s->failed = 1;
      return rc;
    }
  }
  return 0;
}

// Always ends the stream, whatever the result. The result covers only the final flush: errors of
// earlier writes were returned by ssWriteSdData and are not repeated here.
int ssCloseOutputSdStream(asSdStream* s, int abort, slist* volumesUsed) {
  if (volumesUsed != nullptr) *volumesUsed = nullptr;
  if (s == nullptr) return 0;
  int rc = 0;
  bool flushFailed = false;
  if (s->failed == 0 && s->vol == nullptr) {
    OUT_DIAG("Missing sequential data output volume.~");
    s->failed = 1;
  }
  if (s->failed == 0 && s->sideBytes > 0) {
    TRACE(TR_ASSD, "Flushing data to sequential data volume %s(%d).\n", VolName(s), s->volsProcessed);
    int frc = gDevice.flush(s->classId, s->mp);
    if (frc != 0) {
      rc = frc == 30 || frc == 31 || frc == 33 ? SS_SD_WRITE_ERROR : MapDevice(frc, true, "pvrFlush");
      flushFailed = true;
      s->failed = 1;
    }
  }
  if (s->vol != nullptr) {
    char name[AS_VOL_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", VolName(s));
    // A volume whose final flush failed is not listed as used.
    if (rc == 0) {
      slist l = AddString(name, s->volsUsed);
      if (l != nullptr) s->volsUsed = l;
    }
    outMsgf(1361, name);
    CloseAndRelease(s);
    SsSendVolEvent(s->session, 23, name, 0);
  }
  // Runs after the volume is closed. An earlier write failure does not delete the scratch volumes
  // by itself; the caller asks for that with abort. A failed deletion is only traced.
  if (abort != 0 || flushFailed) {
    if (s->scratchVols != nullptr)
      for (int i = 0; s->scratchVols[i] != nullptr; ++i) {
        const char* name = s->scratchVols[i];
        int drc = pvrDelete(s->classId, name, static_cast<int32_t>(std::strlen(name)), 1);
        if (drc != 0) TRACE(TR_ASSD, "Error %d deleting scratch volume %s.\n", drc, name);
      }
  }
  if (volumesUsed != nullptr) {
    *volumesUsed = s->volsUsed;
    // The list now belongs to the caller. Without this line DeallocSdStream would free it as well.
    s->volsUsed = nullptr;
  }
  ReleaseMP(s);
  DeallocSdStream(s);
  return rc;
}

int ssOpenInputSdStream(ssSession* session, const char* className, const char* const* volNames, int streamUse,
                        int namedOnly, int priority, int seqCheck, asSdStream** stream) {
  if (stream == nullptr) return SS_INTERNAL;
  *stream = nullptr;
  asSdStream* s = nullptr;
  int rc = OpenCommon(session, className, volNames, streamUse, 0, priority, &s);
  if (rc != 0) return rc;
  // Both settings must be in place before GetInputVol, which uses them for the first volume
  // already.
  s->namedOnly = namedOnly != 0 ? 1 : 0;
  s->in.seqCheck = seqCheck != 0 ? 1 : 0;
  rc = GetInputVol(s);
  if (rc != 0) {
    ReleaseMP(s);
    DeallocSdStream(s);
    return rc;
  }
  *stream = s;
  return 0;
}

namespace {

// Fills the buffer across sides and volumes. A read that returns less than asked marks the end of
// a side. Example: of 1000 bytes the volume gives 600, so the next volume's data goes in at offset
// 600. If the buffer fills exactly at the end of a volume, the change waits for the next call.
int ReadSd(asSdStream* s, void* buffer, int32_t length, int32_t* count, bool toEnd) {
  if (count != nullptr) *count = 0;
  if (s == nullptr || s->output != 0 || length < 0 || (length > 0 && buffer == nullptr)) {
    OUT_DIAG("Invalid sequential data stream request.~");
    return SS_INTERNAL;
  }
  if (s->failed != 0) {
    OUT_DIAG("Read prohibited failed - sequential data stream failed.~");
    return SS_INTERNAL;
  }
  if (s->vol == nullptr) {
    OUT_DIAG("Missing sequential data input volume.~");
    return SS_INTERNAL;
  }
  auto* p = static_cast<unsigned char*>(buffer);
  int32_t have = 0;
  while (have < length) {
    TRACE(TR_ASSD, "Reading %d bytes from sequential data volume %s(%d).\n", length - have, VolName(s),
          s->volsProcessed);
    int got = 0;
    int rc = gDevice.read(s->classId, s->mp, p + have, length - have, &got);
    if (rc != 0) {
      s->failed = 1;
      return MapDevice(rc, false, "pvrRead");
    }
    if (got < 0) got = 0;
    have += got;
    // Updated after each read, so that the caller knows how much of the buffer is valid even if a
    // later step fails.
    if (count != nullptr) *count = have;
    if (have >= length) break;
    if (s->vol->twoSided != 0 && s->side1 == 0) {
      rc = FlipVol(s);
      if (rc != 0) {
        s->failed = 1;
        return rc;
      }
      continue;
    }
    TRACE(TR_ASSD, "End of Sequential data volume %s(%d) reached.\n", VolName(s), s->volsProcessed);
    outMsgf(1365, VolName(s));
    char name[AS_VOL_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", VolName(s));
    CloseAndRelease(s);
    SsSendVolEvent(s->session, 21, name, 0);
    rc = GetInputVol(s);
    if (rc != 0) {
      s->failed = 1;
      CloseAndRelease(s);
      // With toEnd, any failure to get another volume counts as the end of the data: the result is
      // 0 and the count is short. The stream is marked failed all the same, so a further read
      // returns SS_INTERNAL.
      if (toEnd) return 0;
      return rc;
    }
  }
  return 0;
}

}  // namespace

// For callers that know the length: running out of volumes before the buffer is full is an error.
int ssReadSdData(asSdStream* s, void* buffer, int32_t length) { return ReadSd(s, buffer, length, nullptr, false); }

// For callers that read until the data ends. They must compare *count with length, because the end
// itself returns 0.
int ssReadSdDataX(asSdStream* s, void* buffer, int32_t length, int32_t* count) {
  int32_t n = 0;
  int rc = ReadSd(s, buffer, length, &n, true);
  if (count != nullptr) *count = n;
  return rc;
}

int ssCloseInputSdStream(asSdStream* s) {
  if (s == nullptr) return 0;
  if (s->failed == 0 && s->vol == nullptr) {
    OUT_DIAG("Missing sequential data input volume.~");
    s->failed = 1;
  }
  // No volume is open if ReadSd ran out of them. It has then already sent event 21 for the last
  // one.
  if (s->vol != nullptr) {
    char name[AS_VOL_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", VolName(s));
    outMsgf(1364, name);
    CloseAndRelease(s);
    SsSendVolEvent(s->session, 21, name, 0);
  }
  ReleaseMP(s);
  DeallocSdStream(s);
  return 0;
}

int ssGetSdHeader(asSdStream* s, unsigned char** header, int32_t* headerLength, int32_t* volsProcessed) {
  if (s == nullptr || s->vol == nullptr) {
    OUT_DIAG("Missing sequential data volume.~");
    return SS_INTERNAL;
  }
  // The pointer is lent, not copied. The stream frees the header when it closes, so the caller
  // must neither free it nor keep it longer.
  if (header != nullptr) *header = s->output != 0 ? s->header : s->in.header;
  if (headerLength != nullptr) *headerLength = s->output != 0 ? s->headerLength : s->in.headerLength;
  if (volsProcessed != nullptr) *volsProcessed = s->volsProcessed;
  return 0;
}

void ssCancelSdMediaWaits(ssSession* session, const char* text) {
  if (session == nullptr) {
    TRACE(TR_ASSD, "NULL session pointer received.\n");
    return;
  }
  MutexHandle* m = SsMutexOrNull();
  if (m != nullptr) pkAcquireMutex(m);
  asSession* a = AsSessionOf(session);
  asSdStream* s = a != nullptr ? static_cast<asSdStream*>(a->sdStream) : nullptr;
  // The mount point is picked up under the mutex, which is released before the cancel calls. It is
  // null while the open still waits for one; then only the request for a mount point is cancelled.
  pvrMountDesc* mp = s != nullptr ? s->mp : nullptr;
  if (m != nullptr) pkReleaseMutex(m);
  if (s == nullptr) return;
  asCancelMPReq(session);
  if (mp != nullptr) pvrCancelMountWait(mp, text != nullptr ? text : "");
}

// Knows only finished output volumes. Names are added when a volume is full, so the volume now
// being written gives 0, and so does any input stream.
int ssSdStreamUsedVol(const asSdStream* s, const char* volName) {
  if (s == nullptr || volName == nullptr || s->volsUsed == nullptr) return 0;
  for (char** name = s->volsUsed; *name != nullptr; ++name)
    if (std::strcmp(*name, volName) == 0) return 1;
  return 0;
}
