// The media streams of the dump and load: the sequential data stream on
// volumes of a device class (through the bitfile layer's self-describing
// streams) and the file stream on plain files, with the mapping of their
// results to the dump's codes and messages, the byte count and the
// media-wait state of the control record.
#include <cstring>
#include <vector>

#include "bitfile/bf.h"
#include "dbbackup/dl_int.h"
#include "device/pvr.h"
#include "device/pvr_stream.h"
#include "kernel/out.h"

namespace {

// The volume list as the stream layer takes it: a null-terminated vector.
std::vector<const char*> Names(slist list) {
  // The vector holds the caller's own pointers, so the strings of the list must outlive it. A list
  // of "A" and "B" gives "A", "B", null; a null list gives the terminator alone.
  std::vector<const char*> names;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) names.push_back(list[i]);
  names.push_back(nullptr);
  return names;
}

// A null list and a list that starts with its terminator both count as unnamed, and the opens then
// pass null instead of an empty vector.
bool HasNames(slist list) { return list != nullptr && list[0] != nullptr; }

// Outside online mode the session stays in the control record, and the next open picks it up again
// through BeginSession. The pointer is cleared because BeginSession takes any non-null value for a
// live session.
void EndSessionIfOnline(DlDumpParm* parm) {
  if (parm->online && parm->bfSession != nullptr) {
    bfEndSession(parm->bfSession);
    parm->bfSession = nullptr;
  }
}

// Can be called before each open, since a session that exists is reused. A zero return code with a
// null session also counts as failure. The message is written here, so callers only pass the
// failure on.
int BeginSession(DlDumpParm* parm) {
  if (parm->bfSession != nullptr) return 0;
  if (bfBeginSession(1, &parm->bfSession) != 0 || parm->bfSession == nullptr) {
    parm->bfSession = nullptr;
    outMsgf(660, parm->commandName);
    return DL_FAILED;
  }
  return 0;
}

// The total changes under the same mutex that DlMediaEvent holds for the wait fields. The length
// must not be negative: the cast would turn -1 into a huge unsigned value.
void AddBytes(DlDumpParm* parm, int length) {
  pkAcquireMutex(&parm->mutex);
  parm->bytes += static_cast<uint64_t>(length);
  pkReleaseMutex(&parm->mutex);
}

// Walks the list from its start, so that an index beyond the terminator is caught and not read.
// With two names, index 5 stops at slot 2 and gives null, which DlReadInputData takes as the end
// of the list.
const char* FileName(DlDumpParm* parm, int index) {
  if (parm->volumes == nullptr) return nullptr;
  for (int i = 0; i <= index; ++i)
    if (parm->volumes[i] == nullptr) return nullptr;
  return parm->volumes[index];
}

// Meant for failed opens only: a zero code would fall through to the unexpected-error diagnostic
// and come back as DL_FAILED.
int MapFileOpen(DlDumpParm* parm, int rc) {
  if (rc == PS_STREAM_NO_MEMORY) {
    outMsgf(4010, "");
    return DL_NO_MEMORY;
  }
  if (rc == PS_STREAM_OPEN_FAILED) {
    outMsgf(4021, parm->commandName, rc);
    return DL_DEVICE;
  }
  OUT_DIAG("An unexpected error (%d) occurred during an open operation.~", rc);
  return DL_FAILED;
}

// The messages that a failed open of the sequential data stream gives in
// either direction: true when `rc` is one of them and its message was
// written (BF_SD_NO_CLASS names the device class too).
bool SayStreamFailure(const DlDumpParm* parm, int rc) {
  // Codes whose message takes just the command name. BF_SD_NO_CLASS stays out of the table because
  // its message needs a second argument.
  static const struct {
    int rc;
    int message;
  } kRows[] = {{BF_SD_DEVICE, 663},      {BF_SD_UNAVAILABLE, 797}, {BF_SD_NO_MOUNT_POINT, 796},
               {BF_SD_CANCELLED, 619},   {BF_SD_BAD_VOLNAME, 795}, {BF_SD_VOL_IN_USE, 799},
               {BF_SD_DISK_CLASS, 779},  {BF_NO_MEMORY, 660}};
  if (rc == BF_SD_NO_CLASS) {
    outMsgf(778, parm->commandName, parm->devClass);
    return true;
  }
  for (const auto& row : kRows)
    if (row.rc == rc) {
      outMsgf(row.message, parm->commandName);
      return true;
    }
  return false;
}

}  // namespace

// ===========================================================================
// Sequential data stream
// ===========================================================================

int DlOpenOutputSdStream(DlDumpParm* parm) {
  // On failure a message has been written and no stream is left in the control record. Once the
  // session exists, each failed open returns DL_DEVICE, unknown codes included; DL_FAILED here
  // means that no session could be had.
  if (BeginSession(parm) != 0) return DL_FAILED;
  std::vector<const char*> names = Names(parm->volumes);
  int rc = bfOpenOutputSdStream(parm->bfSession, parm->devClass, HasNames(parm->volumes) ? names.data() : nullptr,
                                parm->scratch, 1, nullptr, 0, &parm->sd);
  if (rc == 0) return 0;
  parm->sd = nullptr;
  const char* c = parm->commandName;
  switch (rc) {
    case BF_SD_NO_VOLUMES: outMsgf(692, c); break;
    case BF_SD_WRITE_ERROR: outMsgf(662, c); break;
    case BF_INTERNAL: outMsgf(661, c); break;
    default:
      // The shared table is tried before the diagnostic, so that only codes unknown to both this
      // switch and the table are reported as unexpected.
      if (SayStreamFailure(parm, rc)) break;
      OUT_DIAG("Return code %d encountered in opening dump stream.~", rc);
      outMsgf(661, c);
      break;
  }
  EndSessionIfOnline(parm);
  return DL_DEVICE;
}

int DlWriteSdData(DlDumpParm* parm, const void* buffer, int length) {
  // An oversized block is refused before the stream is touched, with a diagnostic but no user
  // message.
  if (length > DL_BLOCK_SIZE) {
    OUT_DIAG("Invalid output buffer Length Detected in Dump Db.~");
    return DL_FAILED;
  }
  int rc = bfWriteSdData(parm->sd, buffer, length);
  const char* c = parm->commandName;
  switch (rc) {
    // Bytes count only once the write has succeeded. After a failure the stream and the session
    // stay in place, and DlCloseOutputSdStream is what lets go of them.
    case 0: AddBytes(parm, length); return 0;
    case BF_SD_NO_VOLUMES: outMsgf(692, c); return DL_DEVICE;
    case BF_SD_WRITE_ERROR: outMsgf(662, c); return DL_DEVICE;
    case BF_SD_DEVICE: outMsgf(663, c); return DL_DEVICE;
    case BF_SD_UNAVAILABLE: outMsgf(797, c); return DL_DEVICE;
    case BF_SD_VOL_IN_USE: outMsgf(799, c); return DL_DEVICE;
    case BF_NO_MEMORY: outMsgf(660, c); return DL_DEVICE;
    default:
      OUT_DIAG("Return code %d encountered in writing to sequential data stream.~", rc);
      outMsgf(661, c);
      return DL_FAILED;
  }
}

int DlCloseOutputSdStream(DlDumpParm* parm, int abort, slist* volumesUsed) {
  // The stream pointer is dropped and the session released whatever the result, so a failed close
  // can't be repeated. A write error may first show up here, which is why the result matters even
  // when all writes succeeded.
  int rc = bfCloseOutputSdStream(parm->sd, abort, volumesUsed);
  parm->sd = nullptr;
  const char* c = parm->commandName;
  int result = 0;
  switch (rc) {
    case 0: break;
    case BF_SD_WRITE_ERROR: outMsgf(662, c); result = DL_DEVICE; break;
    case BF_SD_DEVICE: outMsgf(663, c); result = DL_DEVICE; break;
    case BF_SD_UNAVAILABLE: outMsgf(797, c); result = DL_DEVICE; break;
    case BF_SD_VOL_IN_USE: outMsgf(799, c); result = DL_DEVICE; break;
    // Lack of memory has its own result at close, while DlWriteSdData returns DL_DEVICE for the
    // same code.
    case BF_NO_MEMORY: outMsgf(660, c); result = DL_NO_MEMORY; break;
    default:
      OUT_DIAG("Error %d encountered in closing sequential data stream.~", rc);
      outMsgf(661, c);
      result = DL_FAILED;
      break;
  }
  EndSessionIfOnline(parm);
  return result;
}

int DlOpenInputSdStream(DlDumpParm* parm) {
  if (BeginSession(parm) != 0) return DL_FAILED;
  std::vector<const char*> names = Names(parm->volumes);
  // Decides two arguments of the open that must agree: the name vector and the flag that follows
  // the mount argument.
  const bool named = HasNames(parm->volumes);
  int rc = bfOpenInputSdStream(parm->bfSession, parm->devClass, named ? names.data() : nullptr, 1, named ? 1 : 0, 1,
                               &parm->sd);
  if (rc == 0) return 0;
  parm->sd = nullptr;
  const char* c = parm->commandName;
  int result = DL_DEVICE;
  switch (rc) {
    // Returned as end of data without a message, so the caller can tell this case from a device
    // failure.
    case BF_SD_NO_NAMED_VOL: result = DL_END_OF_DATA; break;
    // The flag is the only trace of this case besides DL_DEVICE, as no message is written.
    case BF_SD_BAD_HEADER: parm->inputUnreadable = 1; break;
    // These codes also end in DL_DEVICE without a message or diagnostic from here.
    case BF_SD_READ_ERROR:
    case BF_SD_OTHER_EXPORT:
    case BF_SD_OUT_OF_SEQUENCE:
    case BF_LOCK_REFUSED:
    case BF_INTERNAL:
      break;
    default:
      if (SayStreamFailure(parm, rc)) break;
      OUT_DIAG("Error %d encountered in opening sequential data stream.~", rc);
      outMsgf(661, c);
      break;
  }
  EndSessionIfOnline(parm);
  return result;
}

// The count is valid together with DL_END_OF_DATA too, so a caller must use those bytes before it
// stops.
int DlReadSdData(DlDumpParm* parm, void* buffer, int length, int* count) {
  *count = 0;
  if (length == 0) return 0;
  int32_t got = 0;
  int rc = bfReadSdDataX(parm->sd, buffer, length, &got);
  const char* c = parm->commandName;
  switch (rc) {
    // With a length of 1000 and 400 bytes read, the count is 400 and the result DL_END_OF_DATA. A
    // reported size outside 0 to length is taken as a full read.
    case 0:
      // A read that came back short has met the end of the stream.
      *count = got >= 0 && got <= length ? got : length;
      AddBytes(parm, *count);
      return *count < length ? DL_END_OF_DATA : 0;
    // The write path treats this code as an error with message 797; in a read it marks the end. A
    // size out of range counts as 0 here, not as a full read.
    case BF_SD_UNAVAILABLE:
      // The data ended inside this request: what came before the end counts.
      *count = got >= 0 && got <= length ? got : 0;
      AddBytes(parm, length);
      return DL_END_OF_DATA;
    case BF_SD_NO_NAMED_VOL: return DL_END_OF_DATA;
    case BF_SD_READ_ERROR: case 6: outMsgf(664, c); return DL_DEVICE;
    case BF_SD_DEVICE: outMsgf(663, c); return DL_DEVICE;
    case BF_SD_VOL_IN_USE: outMsgf(799, c); return DL_DEVICE;
    case BF_SD_BAD_HEADER: case BF_SD_OTHER_EXPORT: case BF_SD_OUT_OF_SEQUENCE: outMsgf(798, c); return DL_DEVICE;
    case BF_NO_MEMORY: outMsgf(660, c); return DL_DEVICE;
    default:
      OUT_DIAG("Error %d encountered in reading sequential data.~", rc);
      outMsgf(661, c);
      return DL_FAILED;
  }
}

// Can follow a failed open, since a null stream is skipped and the session is still released.
int DlCloseInputSdStream(DlDumpParm* parm) {
  if (parm->sd != nullptr) bfCloseInputSdStream(parm->sd);
  parm->sd = nullptr;
  EndSessionIfOnline(parm);
  return 0;
}

void DlCancelMediaWaits(DlDumpParm* parm, const char* text) {
  // The mutex is held across the session test and the cancel call. Without a session there is
  // nothing to cancel.
  pkAcquireMutex(&parm->mutex);
  if (parm->bfSession != nullptr) bfCancelSdMediaWaits(parm->bfSession, text);
  pkReleaseMutex(&parm->mutex);
}

// ===========================================================================
// File stream
// ===========================================================================

int DlOpenOutputStream(DlDumpParm* parm) {
  // Output goes to the first name only. A missing name gives the same message and result as an
  // open that failed.
  const char* name = FileName(parm, 0);
  if (name == nullptr) {
    outMsgf(4021, parm->commandName, PS_STREAM_OPEN_FAILED);
    return DL_DEVICE;
  }
  int rc = psOpenOutputStream(parm->devClass, name, parm->scratch, &parm->ps);
  if (rc == 0) return 0;
  parm->ps = nullptr;
  return MapFileOpen(parm, rc);
}

int DlWriteOutputData(DlDumpParm* parm, const void* buffer, int length) {
  // Unlike DlWriteSdData, this sets no upper limit on the length.
  int rc = psWriteOutputData(parm->ps, buffer, length);
  if (rc == 0) {
    AddBytes(parm, length);
    return 0;
  }
  if (rc == PS_STREAM_NOT_OPEN || rc == PS_STREAM_WRITE_FAILED) {
    outMsgf(4022, parm->commandName, rc);
    return DL_DEVICE;
  }
  OUT_DIAG("An unexpected error (%d) occurred during a write operation.~", rc);
  return DL_FAILED;
}

int DlCloseOutputStream(DlDumpParm* parm) {
  int rc = psCloseOutputStream(parm->ps);
  parm->ps = nullptr;
  if (rc == 0) return 0;
  // A write failure can surface as late as the close, so output isn't complete until this returns
  // 0.
  if (rc == PS_STREAM_WRITE_FAILED) {
    outMsgf(4022, parm->commandName, rc);
    return DL_DEVICE;
  }
  OUT_DIAG("An unexpected error (%d) occurred during a close operation.~", rc);
  return DL_FAILED;
}

int DlOpenInputStream(DlDumpParm* parm) {
  // Reading starts at the first file again. DlReadInputData advances this index and DlInputName
  // reads it.
  parm->psIndex = 0;
  const char* name = FileName(parm, 0);
  if (name == nullptr) {
    outMsgf(4021, parm->commandName, PS_STREAM_OPEN_FAILED);
    return DL_DEVICE;
  }
  int rc = psOpenInputStream(parm->devClass, name, &parm->ps);
  if (rc == 0) return 0;
  parm->ps = nullptr;
  return MapFileOpen(parm, rc);
}

int DlReadInputData(DlDumpParm* parm, void* buffer, int length, int* count) {
  *count = 0;
  auto* to = static_cast<unsigned char*>(buffer);
  // One request may span several files. If 600 bytes are asked for and the first file ends after
  // 300, the next one is opened and asked for the other 300 at offset 300.
  while (*count < length) {
    int got = 0;
    int rc = psReadInputDataCount(parm->ps, to + *count, length - *count, &got);
    *count += got;
    // A zero code ends the request; only PS_STREAM_END leads on to another file.
    if (rc == 0) break;
    if (rc == PS_STREAM_END) {
      // This file is used up: the stream goes on in the next one of the list.
      const char* next = FileName(parm, parm->psIndex + 1);
      // No file is left. The count may still be above 0, and those bytes are added to the total
      // before the end is reported.
      if (next == nullptr) {
        AddBytes(parm, *count);
        return DL_END_OF_DATA;
      }
      // The control record holds one stream, so the used-up file is closed before its pointer is
      // overwritten by the next open.
      psCloseInputStream(parm->ps);
      parm->ps = nullptr;
      // Advanced before the open, so that DlInputName gives the name of the new file even if
      // opening it fails.
      parm->psIndex += 1;
      int open = psOpenInputStream(parm->devClass, next, &parm->ps);
      if (open != 0) {
        parm->ps = nullptr;
        return MapFileOpen(parm, open);
      }
      continue;
    }
    if (rc == PS_STREAM_NOT_OPEN || rc == PS_STREAM_READ_FAILED) {
      outMsgf(4023, parm->commandName, rc);
      return DL_DEVICE;
    }
    OUT_DIAG("An unexpected error (%d) occurred during a read operation.~", rc);
    return DL_FAILED;
  }
  AddBytes(parm, *count);
  return 0;
}

const char* DlInputName(DlDumpParm* parm) {
  // With a device, the name is the volume last reported by event 20, or the first listed name
  // before any such event. The result is an empty string, not null, when there is no name.
  if (parm->device != 0) return parm->readVolume[0] != '\0' ? parm->readVolume : FileName(parm, 0) != nullptr ? FileName(parm, 0) : "";
  const char* name = FileName(parm, parm->psIndex);
  return name != nullptr ? name : "";
}

int DlCloseInputStream(DlDumpParm* parm) {
  // The pointer is cleared before the result is checked, so a failed close leaves no stream behind
  // either.
  int rc = psCloseInputStream(parm->ps);
  parm->ps = nullptr;
  if (rc != 0) {
    OUT_DIAG("An unexpected error (%d) occurred during a close operation.~", rc);
    return DL_FAILED;
  }
  return 0;
}

// ===========================================================================
// Media-wait state
// ===========================================================================

namespace {

void BeginWait(DlDumpParm* parm, int amount) {
  // The start time is taken only when the count leaves 0, so overlapping waits share the start of
  // the first. The caller holds the mutex.
  if (parm->waits == 0) pkGetTime(&parm->waitStart);
  parm->waits += amount;
}

// An end without its begin never drives the count below 0.
void EndWait(DlDumpParm* parm, int amount) { parm->waits = parm->waits > amount ? parm->waits - amount : 0; }

void CopyName(char* to, size_t size, const char* from) {
  if (from == nullptr) from = "";
  // strncpy writes no terminator when the source fills the space, hence the explicit one at the
  // end. The size must be at least 1.
  std::strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

// One volume's begin or end: its flag, its name and, for a wait, the count.
void MarkVolume(DlDumpParm* parm, int* flag, char* name, size_t size, bool begin, const char* volume, bool counted) {
  *flag = begin ? 1 : 0;
  // The end of an event blanks the name, whatever volume the event carries.
  CopyName(name, size, begin ? volume : "");
  // In-use events set the flag and name but aren't waits, so they leave the count and start time
  // alone.
  if (!counted) return;
  if (begin)
    BeginWait(parm, 1);
  else
    EndWait(parm, 1);
}

}  // namespace

void DlMediaEvent(DlDumpParm* parm, int event, const void* eventData) {
  const auto* d = static_cast<const DlMediaEventData*>(eventData);
  // Stands in for missing event data: its wait kind is 0, so events 1 and 2 then change nothing,
  // and the volume events still set their flags.
  DlMediaEventData none{};
  if (d == nullptr) d = &none;
  pkAcquireMutex(&parm->mutex);
  switch (event) {
    case 1:
    case 2: {
      // Each pair of events shares its code, the lower number being the begin and the higher the
      // end.
      const bool begin = event == 1;
      const int kind = d->waitKind;
      if (kind < 0 || kind > 3) {
        OUT_DIAG("Invalid mount point wait type %d encountered by Dump DB.~", kind);
        break;
      }
      if (kind == 0) break;
      // Kind 3 waits on both sides and counts twice: a begin takes the count from 0 to 2, and an
      // end of kind 3 brings it back to 0, while an end of kind 1 would leave 1.
      const int amount = kind == 3 ? 2 : 1;
      if (kind == 1 || kind == 3) {
        parm->inMountPointWait = begin ? 1 : 0;
        CopyName(parm->inClass, sizeof parm->inClass, begin ? d->inClass : "");
      }
      if (kind == 2 || kind == 3) {
        parm->outMountPointWait = begin ? 1 : 0;
        CopyName(parm->outClass, sizeof parm->outClass, begin ? d->outClass : "");
      }
      if (begin)
        BeginWait(parm, amount);
      else
        EndWait(parm, amount);
      break;
    }
    case 3:
    case 4:
      MarkVolume(parm, &parm->inVolumeMountWait, parm->inVolume, sizeof parm->inVolume, event == 3, d->volume, true);
      break;
    case 5:
    case 6:
      MarkVolume(parm, &parm->outVolumeMountWait, parm->outVolume, sizeof parm->outVolume, event == 5, d->volume,
                 true);
      break;
    case 7:
    case 8:
      MarkVolume(parm, &parm->inAccessWait, parm->inAccessVolume, sizeof parm->inAccessVolume, event == 7, d->volume,
                 true);
      break;
    case 9:
    case 10:
      MarkVolume(parm, &parm->outAccessWait, parm->outAccessVolume, sizeof parm->outAccessVolume, event == 9,
                 d->volume, true);
      break;
    case 20:
    case 21:
      // Kept apart from inVolume because event 21 blanks that one, while DlInputName still needs
      // the last volume read.
      if (event == 20) CopyName(parm->readVolume, sizeof parm->readVolume, d->volume);
      // Shares inVolume with events 3 and 4, so the latest of these events decides the name it
      // holds.
      MarkVolume(parm, &parm->inVolumeInUse, parm->inVolume, sizeof parm->inVolume, event == 20, d->volume, false);
      break;
    case 22:
    case 23:
      MarkVolume(parm, &parm->outVolumeInUse, parm->outVolume, sizeof parm->outVolume, event == 22, d->volume, false);
      break;
    default:
      OUT_DIAG("Unexpected Session Media event type - %d.~", event);
      break;
  }
  // Every case leaves the switch by break to reach this release; a return inside it would keep the
  // mutex locked.
  pkReleaseMutex(&parm->mutex);
}
