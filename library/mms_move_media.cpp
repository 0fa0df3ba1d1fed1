// MOVE MEDIA: a background process that takes whole storage pools' volumes
// out of their automated libraries (checked out, recorded MOUNTABLENOTINLIB
// at a location) or releases volumes outside them for check-in again; and
// the check-out of library volumes it shares with the disaster-recovery
// media moves. See library/README.md ("MOVE MEDIA").
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "library/mms_media.h"
#include "storage/ss.h"

namespace {

// EndMoveMediaThread tests several of these numbers as plain literals (176, 200, 201, 202, 205),
// so a value changed here has to be changed in its switch too. Those its switch does not list,
// such as 204 or 7, end with the general message 2032.
constexpr int kCheckoutFailed = 176;
constexpr int kPortFull = 240;
constexpr int kIoError = 153;
constexpr int kCancelled = 200;
constexpr int kDeleted = 220;
constexpr int kOpenRefused = 201;
constexpr int kLockRefusedFile = 202;
constexpr int kCommitFailed = 204;
constexpr int kCommitAborted = 205;
constexpr int kBatchFailed = 7;
constexpr int kOrmLockRefused = 5;
constexpr int kStatusEmpty = 0;
constexpr int kShared = 3;

using mm::cmd::Upper;

// Encodes a name in place, its length unchanged, for use as a query pattern. The copy carries one
// extra NUL while EncodePattern works on it as a C buffer, and the resize drops it again. Null
// gives an empty pattern.
std::string Encoded(const char* text) {
  std::string buffer = text != nullptr ? text : "";
  std::string out(buffer);
  out.push_back('\0');
  EncodePattern(&out[0], static_cast<int>(buffer.size()));
  out.resize(buffer.size());
  return out;
}

// Read under the mutex because the cancel callback sets the flag from outside the process thread.
// The loops ask between volumes, so work already begun on a volume or a batch is finished first.
bool Cancelled(MmsMediaDesc* d) {
  pkAcquireMutex(&d->mutex);
  const bool cancelled = d->cancelled != 0;
  pkReleaseMutex(&d->mutex);
  return cancelled;
}

// Publishes what the status query shows. The batch form leaves currentVolume alone, which is why
// MoveMultiPoolVolume may pass a null volume.
void MarkCheckout(MmsMediaDesc* d, const char* volume, const char* library, int batch, int size) {
  pkAcquireMutex(&d->mutex);
  if (batch != 0) {
    d->batchInProgress = 1;
    d->batchSize = size;
  } else {
    d->checkoutInProgress = 1;
    StrCopyCut(d->currentVolume, sizeof d->currentVolume, volume);
  }
  StrCopyCut(d->currentLibrary, sizeof d->currentLibrary, library);
  pkReleaseMutex(&d->mutex);
}

// Resets the fields of both forms, so the same call ends a single check-out and a batch.
void ClearCheckout(MmsMediaDesc* d) {
  pkAcquireMutex(&d->mutex);
  d->checkoutInProgress = 0;
  d->batchInProgress = 0;
  d->batchSize = 0;
  d->currentVolume[0] = '\0';
  d->currentLibrary[0] = '\0';
  pkReleaseMutex(&d->mutex);
}

// The batch of an EXTERNAL or RSM library for this command: the one
// already open, else a new one added to the list. 0, 131 or 132.
int TakeBatch(int libType, const char* library, PvrExtLibEntry** batchList, void** batch) {
  const MmsLibCallVector* row = MmsLibRow(libType);
  *batch = nullptr;
  PvrExtLibEntry* entry = nullptr;
  // An open batch is looked up first so that the volumes of one library share it. Entries stay in
  // the list until the process ends them together in EndMoveMediaThread.
  if (batchList != nullptr && pvrIsExtBatchStartedForThisLib(*batchList, library, &entry) != 0 && entry != nullptr) {
    *batch = entry->batch;
    return 0;
  }
  // A library type without a BatchStart entry is no error: the null batch is listed and passed on
  // as it is.
  if (row != nullptr && row->BatchStart != nullptr && row->BatchStart(library, batch) != 0) {
    OUT_DIAG("Error starting external library batch processing for library %s.\n", library);
    return MMS_RC_INTERNAL;
  }
  // A batch that could not be listed is ended at once, because no one would hold its handle
  // afterwards.
  if (batchList == nullptr || pvrAddEntryToExtLibList(library, *batch, libType, batchList) != 0) {
    if (row != nullptr && row->BatchEnd != nullptr) row->BatchEnd(library, *batch);
    return MMS_RC_NO_MEMORY;
  }
  return 0;
}

// Ejects one volume and leaves the batch open in *batchList, whatever the result. Known refusals
// become 176, some after a message of their own, and an unexpected code becomes MMS_RC_INTERNAL.
int EjectThroughBatch(const char* command, const char* library, int libType, const char* volume,
                      PvrExtLibEntry** batchList, char* location) {
  void* batch = nullptr;
  if (int rc = TakeBatch(libType, library, batchList, &batch); rc != 0) return rc;
  const MmsLibCallVector* row = MmsLibRow(libType);
  if (row == nullptr || row->EjectVolume == nullptr) return MMS_RC_INTERNAL;
  // Stands in for a null location, so that EjectVolume gets a writable buffer either way.
  char none[256] = "";
  const int rc = row->EjectVolume(library, volume, location != nullptr ? location : none, batch);
  switch (rc) {
    case 0: return 0;
    case MMS_RC_NO_LIBRARY: outMsgf(8409, command, library); return kCheckoutFailed;
    case 155: case 156: case 187: return kCheckoutFailed;
    case 180: outMsgf(8442, command, volume, library); return kCheckoutFailed;
    case 198: outMsgf(8833, command, volume, library); return kCheckoutFailed;
    default: return MMS_RC_INTERNAL;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Check-out of library volumes
// ---------------------------------------------------------------------------

bool MmsHasControlChar(const char* text) {
  // The cast matters where char is signed: byte 0xE9 would read as -23 and count as a control
  // character, while as unsigned it is 233 and passes. Tab and newline count as control
  // characters, and null text has none.
  for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
  return false;
}

// Checks the library and reserves the volume under the universe lock, then runs the check-out
// without that lock. Only an ACSLS library takes the whole list of count names; for the others
// just volumes[0] is used. Apart from failures of the lookups and the batch, a failure comes back
// as 176, except a full log and 240, which keep their codes.
int MmsCheckoutLibVol(tmTxnDesc* t, const char* command, const char* library, char** volumes, void* statusArray,
                      int count, int, int checkLabel, int32_t remove, int32_t bulk, int32_t portCheck,
                      PvrExtLibEntry** batchList, char* location) {
  if (library == nullptr || volumes == nullptr || volumes[0] == nullptr) return MMS_RC_INTERNAL;
  const char* cmd = command != nullptr ? command : "";
  // Held for the lookups and the reservation only. Each return from here down to the check-out has
  // to unlock it first.
  if (MmsLockUniverse(t, kShared) != 0) return MMS_RC_NO_UNIVERSE;
  int exists = 0, type = -1;
  if (int rc = MmsTestLib(t, library, &exists, &type); rc != 0) {
    MmsUnlockUniverse(t);
    return rc;
  }
  if (exists == 0) {
    MmsUnlockUniverse(t);
    outMsgf(8409, cmd, library);
    return kCheckoutFailed;
  }
  if (type == MMS_LIBTYPE_MANUAL) {
    MmsUnlockUniverse(t);
    outMsgf(8403, cmd, MmsLibTypeString(type));
    return kCheckoutFailed;
  }
  if (type == MMS_LIBTYPE_661X || type == MMS_LIBTYPE_EXTERNAL || type == MMS_LIBTYPE_RSM) remove = 1;
  // These types go through their batch and need neither the reservation nor the library descriptor
  // used below.
  if (type == MMS_LIBTYPE_EXTERNAL || type == MMS_LIBTYPE_RSM) {
    MmsUnlockUniverse(t);
    return EjectThroughBatch(cmd, library, type, volumes[0], batchList, location);
  }
  const bool acsls = type == MMS_LIBTYPE_ACSLS;
  // ACSLS and shared libraries skip the volume lookup and the reservation, so status and use stay
  // 0 in their request. The same flag decides on the release later, so only a reservation made
  // here is given back.
  const bool reserve = !acsls && type != MMS_LIBTYPE_SHARED;
  const char* volume = volumes[0];
  int status = 0, use = 0;
  if (reserve) {
    int present = 0;
    if (MmsTestLibVolume(t, library, volume, &present, &status, &use) != 0) {
      MmsUnlockUniverse(t);
      return MMS_RC_INTERNAL;
    }
    if (present == 0) {
      MmsUnlockUniverse(t);
      outMsgf(8433, cmd, volume, library);
      return kCheckoutFailed;
    }
    // 180 and 198 get their message here and become 176; other codes go to the caller unchanged.
    const int rc = MmsReserveLibVolume(library, volume, 1);
    if (rc != 0) {
      MmsUnlockUniverse(t);
      if (rc == 180) outMsgf(8442, cmd, volume, library);
      else if (rc == 198) outMsgf(8833, cmd, volume, library);
      return rc == 180 || rc == 198 ? kCheckoutFailed : rc;
    }
  }
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  // Counted under the same mutex as the lookup, so there is no gap between finding the descriptor
  // and marking it in use. The count is taken back after the check-out.
  if (lib != nullptr) lib->referenceCount += 1;
  MmsUnlockMutex();
  if (lib == nullptr) {
    if (reserve) MmsReleaseLibVolume(library, volume);
    MmsUnlockUniverse(t);
    outMsgf(8409, cmd, library);
    return kCheckoutFailed;
  }
  MmsCheckoutReq r{};
  r.library = lib;
  r.status = status;
  r.lastUse = use;
  r.checkLabel = checkLabel;
  r.remove = remove != 0 ? 1 : 0;
  r.removeBulk = bulk;
  // Only a SCSI library gets the caller's port check; for other types it is switched off.
  r.portCheck = type == MMS_LIBTYPE_SCSI ? portCheck : 0;
  // The request points at the caller's own arrays, so a status stored through volumeStatus is what
  // MoveMultiPoolVolume reads afterwards. They must stay valid until the check-out returns.
  if (acsls) {
    r.volumeList = volumes;
    r.volumeStatus = static_cast<int32_t*>(statusArray);
    r.volumeCount = count;
  } else {
    StrCopyCut(r.volume, sizeof r.volume, volume);
  }
  pkCreateMutex(&r.mutex);
  // From here the reservation and the reference count stand in for the lock, which is not held
  // through the check-out itself.
  MmsUnlockUniverse(t);
  TRACE(TR_MMSLIB, "Check-out of %s (%d volumes) from library %s for %s.\n", volume, count, library, cmd);
  int rc = MmsLtsCheckoutVolume(&r);
  pkDestroyMutex(&r.mutex);
  // For example, 153 gives message 8418 and returns 176, 240 returns 240, and 180 returns 176 with
  // no message from here.
  if (rc == kIoError) {
    outMsgf(8418, cmd, library);
    rc = kCheckoutFailed;
  } else if (rc != 0 && rc != MMS_RC_LOG_FULL && rc != kPortFull) {
    rc = kCheckoutFailed;
  }
  MmsRefreshDevconfigFile();
  // Given back after success and failure alike; otherwise the volume would stay reserved.
  if (reserve) MmsReleaseLibVolume(library, volume);
  MmsLockMutex();
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
  return rc;
}

// ---------------------------------------------------------------------------
// MOVE MEDIA
// ---------------------------------------------------------------------------

int MmsTranslateRCfromSS(int rc) {
  // Brings storage results into the numbers this process uses. 164 becomes 220, which EndVolumeTxn
  // commits like a success, and 145, 152 and 166 become codes that end the process without a
  // closing message. An unknown code is logged and becomes MMS_RC_INTERNAL.
  switch (rc) {
    case 0: return 0;
    case 145: return 206;
    case 152: return 221;
    case 164: return kDeleted;
    case 166: return 222;
    case 262: return MMS_RC_NO_UNIVERSE;
    case 263: return MMS_RC_NO_MEMORY;
    case 264: return MMS_RC_LOG_FULL;
    case 265: return MMS_RC_DB_FULL;
    case 267: return MMS_RC_INTERNAL;
    default:
      OUT_DIAG("An unexpected error occurred.  The error code is %d.\n", rc);
      return MMS_RC_INTERNAL;
  }
}

namespace {

// Sets access, location, today's date and state in one call. The change belongs to the caller's
// transaction and lasts only if EndVolumeTxn commits it. The date buffer is one byte longer than
// the packed date and zeroed, so it ends in a NUL.
int UpdatePoolVolume(tmTxnDesc* t, MmsMediaDesc* d, const char* volume, const char* location, int state) {
  PackedDate today{};
  LocalDate(&today);
  unsigned char date[PACKED_DATE_LENGTH + 1] = {};
  DateToBytes(today, date);
  TRACE(TR_MMSLIB, "Volume %s: access %d, location \"%s\", State=%d.\n", volume, d->request->access, location, state);
  return MmsTranslateRCfromSS(ssUpdateVolAccess(t, d->request->admin, volume, d->request->access, location,
                                                reinterpret_cast<const char*>(date), state));
}

// The overflow location of the pool: 0, 142, 131 or 132.
int GetLocFromStgPool(tmTxnDesc* t, const char* pool, char* location, size_t size) {
  PoolQuery q{};
  const std::string pattern = Encoded(pool);
  q.pattern = pattern.c_str();
  q.detail = 1;
  int rc = ssOpenQueryPool(t, &q);
  if (rc == 0) {
    // Only the first pool returned is read. No row counts as a failure like any other error, and
    // location is then left as it was. A pool with an empty overflow location is a success with an
    // empty string.
    rc = ssGetNextPool(&q);
    if (rc == 0) StrCopyCut(location, size, q.ovfLocation);
    ssCloseQueryPool(&q);
  }
  if (rc == 0) return 0;
  OUT_DIAG("Could not find storage pool %s.\n", pool);
  if (rc == SS_LOCK_REFUSED) return MMS_RC_NO_UNIVERSE;
  if (rc == SS_MEMORY) return MMS_RC_NO_MEMORY;
  return MMS_RC_INTERNAL;
}

// Opens the command file on first use: 0, 201 or 202 (the end of the
// process gives the message).
int OpenCommandFile(MmsMediaDesc* d) {
  MoveMediaRequest* r = d->request;
  // A descriptor of 0 or more means the file is already open, so callers may call this before each
  // line.
  if (d->cmdInfo->fd >= 0) return 0;
  const int rc = MmsOrmOpenCmdFile(nullptr, r->cmdFile, d->cmdInfo, "exec.cmds.media", r->command);
  if (rc == 0) {
    // Copied back because later messages print the name from the request.
    std::snprintf(r->cmdFile, sizeof r->cmdFile, "%s", d->cmdInfo->fileName);
    return 0;
  }
  return rc == ORM_FILE_OPEN_FAILED ? kOpenRefused : kLockRefusedFile;
}

// The volume's command line: 0, or the write's failure after its message.
int WriteCommand(MmsMediaDesc* d, const char* volume, const char* location) {
  MoveMediaRequest* r = d->request;
  // Without a command template no lines are wanted, and the file is never opened.
  if (r->cmdTemplate[0] == '\0') return 0;
  if (int rc = OpenCommandFile(d); rc != 0) return rc;
  const int rc = MmsOrmWriteCmd(r->cmdTemplate, volume, location, d->cmdInfo, d->libAttribs, ".BFS", nullptr);
  if (rc == 0) return 0;
  return MmsIssueWriteErrorMsg(rc, r->command, r->cmdFile, volume, d->cmdInfo->maxLineLen, nullptr);
}

// The end of a volume's transaction: commit after 0 or 220 (and the
// command line), else abort. The volume's result.
int EndVolumeTxn(tmTxnDesc* t, MmsMediaDesc* d, int result, const char* volume, const char* location) {
  // The line is written before the commit, so that a failed write can still undo the volume's pool
  // update. 220 commits as well, since the deletion it reports must be kept. The transaction is
  // ended on each path, so the caller must not touch it afterwards.
  if (result == 0 || result == kDeleted) {
    const int wrc = WriteCommand(d, volume, location);
    if (wrc != 0) {
      tmAbort(t);
      return wrc;
    }
    const int rc = tmEnd(t);
    if (rc == TM_ABORTED) return kCommitAborted;
    if (rc != TM_OK) return kCommitFailed;
    return result;
  }
  tmAbort(t);
  return result;
}

// A volume name or location that cannot go into a command line: 186 after
// the message, else 0.
int RefuseForCommand(MmsMediaDesc* d, const char* volume, const char* location) {
  // Without a command template any text will do. In the single path this runs before the
  // check-out, so a refused volume is still in its library.
  if (d->request->cmdTemplate[0] == '\0') return 0;
  if (!MmsHasControlChar(volume) && !MmsHasControlChar(location)) return 0;
  outMsgf(6776, d->request->command, volume);
  return MMS_RC_WRITE_FAILED;
}

// One volume of the single list in state 8 or 9: 0, 220 or a failure.
int MoveSinglePoolVolume(tmTxnDesc* t, MmsMediaDesc* d, const VolumeQuery& q, int state, const char* location) {
  // A volume in its library is checked out first and then recorded at its location. One already
  // outside is only recorded as released, and is deleted from its pool when it is an empty scratch
  // volume.
  MoveMediaRequest* r = d->request;
  const char* library = d->libAttribs->libName;
  if (state == MMS_MEDIA_INLIB) {
    // The check-out takes writable strings and a list, while q and location are const, so it works
    // on local copies.
    char volume[MMS_VOLNAME_SIZE];
    StrCopyCut(volume, sizeof volume, q.volName);
    char* list[2] = {volume, nullptr};
    char where[256];
    StrCopyCut(where, sizeof where, location);
    MarkCheckout(d, volume, library, 0, 1);
    outMsgf(6696, r->command, "CHECKOUT LIBVOLUME", volume, library);
    // The single check-out asks for the port check (1); the ACSLS batch passes 0.
    const int rc = MmsCheckoutLibVol(t, r->command, library, list, nullptr, 1, 0, r->checkLabel, r->remove, r->bulk,
                                     1, &d->extBatches, where);
    ClearCheckout(d);
    if (rc != 0) {
      outMsgf(6698, r->command, "CHECKOUT LIBVOLUME", volume, library);
      return rc;
    }
    outMsgf(8766, r->command, "CHECKOUT LIBVOLUME", volume, library, location[0] != '\0' ? location : "*UNKNOWN*");
    // Recorded only after the check-out has succeeded, so a failed one leaves the pool record as
    // it was.
    return UpdatePoolVolume(t, d, volume, location, MMS_MEDIA_NOTINLIB);
  }
  // The empty string clears the location, as the volume is no longer kept anywhere outside.
  int rc = UpdatePoolVolume(t, d, q.volName, "", MMS_MEDIA_RELEASED);
  if (rc != 0) return rc;
  // Both conditions are needed: an empty volume that is not scratch stays in its pool and gives 0,
  // while an empty scratch volume is deleted and gives 220.
  if (q.status == kStatusEmpty && q.scratch != 0) {
    rc = MmsTranslateRCfromSS(ssDeleteVolume(t, q.volName));
    return rc == 0 ? kDeleted : rc;
  }
  return 0;
}

// The volume queried once more in the volume's own transaction: 0 with
// *found and its state, or the eligibility's failure.
int ReVerifyStgVol(tmTxnDesc* t, MmsMediaDesc* d, const char* volume, VolumeQuery* q, bool* found, int* state) {
  // The lists were built in an earlier transaction, so a volume may have changed or gone since. A
  // result of 0 with *found false means just that, and the callers pass over the volume.
  MoveMediaRequest* r = d->request;
  *found = false;
  const std::string pattern = Encoded(volume);
  int rc = MmsOrmOpenQueryVolume(t, q, pattern.c_str(), nullptr);
  if (rc != 0) return rc == kOrmLockRefused ? static_cast<int>(MMS_RC_NO_UNIVERSE) : static_cast<int>(MMS_RC_INTERNAL);
  int result = 0;
  // The name is compared again so that a pattern matching some other volume cannot put that one in
  // its place.
  if (ssGetNextVolume(q) == 0 && std::strcmp(q->volName, volume) == 0) {
    // The library facts belong to one volume. Without this reset the previous volume's would still
    // be there when this one is judged.
    std::memset(d->libAttribs, 0, sizeof(PvrDevLibDesc));
    d->inLibraryKnown = 0;
    int skip = 1;
    result = MmsChkEligibleVolume(t, q, &r->status, nullptr, r->whereState, r->access, r->days, d, r->command, &skip,
                                  state);
    *found = result == 0 && skip == 0;
  }
  ssCloseQueryVolume(q);
  return result;
}

// A volume's own transaction, begun, with the volume queried again: 131
// with *t null when none could be begun; else *t to end and the result.
int BeginVolume(MmsMediaDesc* d, const char* volume, VolumeQuery* q, tmTxnDesc** t, bool* found, int* state) {
  // Callers tell the cases apart by *t, not by the result: a non-null *t must be ended even when
  // the result is a failure.
  if (tmBeginNamed(__FILE__, __LINE__, t) != TM_OK || *t == nullptr) {
    *t = nullptr;
    OUT_DIAG("Error beginning a transaction.\n");
    return MMS_RC_NO_MEMORY;
  }
  return ReVerifyStgVol(*t, d, volume, q, found, state);
}

// Each volume of the single list in its own transaction: 0, 200 when
// cancelled, or the result that stopped the process.
int ProcessEligibleSingleStgVols(MmsMediaDesc* d) {
  MoveMediaRequest* r = d->request;
  // The command file is opened before anything moves: a volume checked out
  // whose line could not be written would stay out of its library with its
  // pool record unchanged.
  if (r->cmdTemplate[0] != '\0' && d->single.head != nullptr) {
    if (int rc = OpenCommandFile(d); rc != 0) return rc;
  }
  VolumeQuery q{};
  for (OrmStgVol* v = d->single.head; v != nullptr; v = v->next) {
    // Asked before the volume's transaction begins, so a cancel leaves nothing to undo.
    if (Cancelled(d)) return kCancelled;
    tmTxnDesc* t = nullptr;
    bool found = false;
    int state = 0;
    int result = BeginVolume(d, v->volName, &q, &t, &found, &state);
    if (t == nullptr) return result;
    // No longer eligible: the volume is passed over without being reported as a result.
    if (result == 0 && !found) {
      tmAbort(t);
      continue;
    }
    char location[256] = "";
    // A location given with the command wins over the pool's overflow location. A volume being
    // released keeps the empty one.
    if (result == 0 && state == MMS_MEDIA_INLIB) {
      if (r->location[0] != '\0') StrCopyCut(location, sizeof location, r->location);
      else result = GetLocFromStgPool(t, q.poolName, location, sizeof location);
    }
    if (result == 0) result = RefuseForCommand(d, q.volName, location);
    if (result == 0) result = MoveSinglePoolVolume(t, d, q, state, location);
    // Runs after earlier failures too, since it is what ends the transaction; a non-zero result
    // other than 220 makes it abort.
    result = EndVolumeTxn(t, d, result, q.volName, location);
    int stop = 0;
    MmsEndThisVol(result, d, v->volName, r->command, nullptr, q.className, &stop);
    // MmsEndThisVol decides whether a result ends the process. A final code already recorded is
    // preferred to this volume's own.
    if (stop != 0) return d->finalRc != 0 ? d->finalRc : result;
  }
  return 0;
}

// One batch of an ACSLS library: 0, or the result that stopped the process.
int MoveMultiPoolVolume(MmsMediaDesc* d, const char* library) {
  // The whole batch is checked out in one call; then each volume that left the library is recorded
  // in a transaction of its own, so a failed update does not undo the others.
  MoveMediaRequest* r = d->request;
  const int count = d->batchCount;
  if (count == 0) {
    OUT_DIAG("Volume list count is 0; no volumes to process.~");
    return kBatchFailed;
  }
  MarkCheckout(d, nullptr, library, 1, count);
  for (int i = 0; i < count; ++i) outMsgf(6696, r->command, "CHECKOUT LIBVOLUME", d->batchNames[i], library);
  // 0 stands for not checked out, 1 for checked out, and 2 marks the slots past the end. With a
  // count of 3 the array starts as 0, 0, 0, 2 and so on; the scan below stops at index 3 and so
  // agrees with the count. A full batch has no 2, and the scan stops at the array's end.
  for (int i = 0; i < MMS_MEDIA_BATCH; ++i) d->batchStatus[i] = i < count ? 0 : 2;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK || t == nullptr) {
    ClearCheckout(d);
    OUT_DIAG("Error beginning a transaction.\n");
    return MMS_RC_NO_MEMORY;
  }
  char where[256] = "";
  int rc = MmsCheckoutLibVol(t, r->command, library, d->batchNames, d->batchStatus, count, 0, r->checkLabel, r->remove,
                             r->bulk, 0, &d->extBatches, where);
  // This transaction served only the check-out's lock and lookup, so there is nothing to commit;
  // pool records are updated below.
  tmAbort(t);
  ClearCheckout(d);
  // Lets the caller fill the next batch from slot 0. The names stay in their slots, and the loop
  // below uses the local count.
  d->batchCount = 0;
  if (rc != 0) return rc;
  int statuses = 0;
  while (statuses < MMS_MEDIA_BATCH && d->batchStatus[statuses] != 2) ++statuses;
  if (statuses != count) {
    OUT_DIAG("Volume list count and volume status list count do not match.~");
    return kBatchFailed;
  }
  for (int i = 0; i < count; ++i) {
    const char* volume = d->batchNames[i];
    int result = 0;
    if (d->batchStatus[i] == 1) {
      // The batch holds names only; the location was stored in the list entry when the volume was
      // verified again.
      OrmStgVol* v = d->multi.head;
      while (v != nullptr && std::strcmp(v->volName, volume) != 0) v = v->next;
      if (v == nullptr) {
        OUT_DIAG("Volume name not found.~");
        return kBatchFailed;
      }
      outMsgf(8766, r->command, "CHECKOUT LIBVOLUME", volume, library,
              v->location[0] != '\0' ? v->location : "*UNKNOWN*");
      if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK || t == nullptr) {
        OUT_DIAG("Error beginning a transaction.\n");
        return MMS_RC_NO_MEMORY;
      }
      result = RefuseForCommand(d, volume, v->location);
      if (result == 0) result = UpdatePoolVolume(t, d, volume, v->location, MMS_MEDIA_NOTINLIB);
      result = EndVolumeTxn(t, d, result, volume, v->location);
    } else if (d->batchStatus[i] == 0) {
      // As a failed single check-out: reported, and the batch goes on, so
      // that the volumes after it that did leave the library are recorded.
      outMsgf(6698, r->command, "CHECKOUT LIBVOLUME", volume, library);
      result = kCheckoutFailed;
    } else {
      return kBatchFailed;
    }
    int stop = 0;
    // The library facts were last filled for whichever volume was verified last, so the batch's
    // library name is put back before the result is reported.
    StrCopyCut(d->libAttribs->libName, sizeof d->libAttribs->libName, library);
    MmsEndThisVol(result, d, volume, r->command, nullptr, "", &stop);
    if (stop != 0) return d->finalRc != 0 ? d->finalRc : result;
  }
  return 0;
}

// The multi list of one library, re-verified and checked out 42 at a time.
int ProcessEligibleMultiStgVols(MmsMediaDesc* d, const char* library) {
  MoveMediaRequest* r = d->request;
  // Allocated once and reused for each further library of the process.
  if (d->batchNames == nullptr) {
    d->batchNames = static_cast<char**>(PK_ALLOC(sizeof(char*) * MMS_MEDIA_BATCH));
    d->batchStatus = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * MMS_MEDIA_BATCH));
    if (d->batchNames == nullptr || d->batchStatus == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "volume status list", static_cast<int>(sizeof(int32_t) * MMS_MEDIA_BATCH));
      return MMS_RC_NO_MEMORY;
    }
    // A null slot means that no name buffer has been allocated for it yet, which the loop below
    // relies on.
    std::memset(d->batchNames, 0, sizeof(char*) * MMS_MEDIA_BATCH);
  }
  if (r->cmdTemplate[0] != '\0') {
    if (int rc = OpenCommandFile(d); rc != 0) return rc;
  }
  d->batchCount = 0;
  VolumeQuery q{};
  for (OrmStgVol* v = d->multi.head; v != nullptr; v = v->next) {
    // The list mixes the volumes of the ACSLS libraries found; this pass takes only those of its
    // own.
    if (std::strcmp(v->libName, library) != 0) continue;
    if (Cancelled(d)) return kCancelled;
    tmTxnDesc* t = nullptr;
    bool found = false;
    int state = 0;
    int result = BeginVolume(d, v->volName, &q, &t, &found, &state);
    if (t == nullptr) return result;
    if (result == 0 && found && state == MMS_MEDIA_INLIB) {
      if (r->location[0] != '\0') StrCopyCut(v->location, sizeof v->location, r->location);
      else result = GetLocFromStgPool(t, v->poolName, v->location, sizeof v->location);
    }
    // The transaction was only for checking and looking up the location. The move comes later, for
    // the batch as a whole.
    tmAbort(t);
    if (result != 0) {
      int stop = 0;
      MmsEndThisVol(result, d, v->volName, r->command, nullptr, v->className, &stop);
      if (stop != 0) return d->finalRc != 0 ? d->finalRc : result;
      continue;
    }
    // A volume that has left its library since the selection, or is no longer eligible, is dropped
    // without a message.
    if (!found || state != MMS_MEDIA_INLIB) continue;
    if (d->batchNames[d->batchCount] == nullptr) {
      d->batchNames[d->batchCount] = static_cast<char*>(PK_ALLOC(MMS_VOLNAME_SIZE));
      if (d->batchNames[d->batchCount] == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "volume name", MMS_VOLNAME_SIZE);
        return MMS_RC_NO_MEMORY;
      }
    }
    StrCopyCut(d->batchNames[d->batchCount], MMS_VOLNAME_SIZE, v->volName);
    d->batchCount += 1;
    // With 100 volumes still eligible, two batches of 42 go out from here and the remaining 16
    // after the loop.
    if (d->batchCount == MMS_MEDIA_BATCH) {
      if (int rc = MoveMultiPoolVolume(d, library); rc != 0) return rc;
    }
  }
  if (d->batchCount > 0) return MoveMultiPoolVolume(d, library);
  return 0;
}

// The selection pass in one transaction, then the moves: 0, 200 when
// cancelled, or the result that stopped the process.
int MoveStgPoolVolumes(MmsMediaDesc* d) {
  // Selects first and moves afterwards: the query only fills the two lists, and its transaction is
  // over before any volume moves. Each move then checks its volume again.
  MoveMediaRequest* r = d->request;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK || t == nullptr) {
    OUT_DIAG("Error beginning a transaction.~");
    return MMS_RC_NO_MEMORY;
  }
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "VolumeQuery", static_cast<int>(sizeof(VolumeQuery)));
    tmAbort(t);
    return MMS_RC_NO_MEMORY;
  }
  int rc = MmsOrmOpenQueryVolume(t, q, r->volPattern, r->poolPattern);
  if (rc != 0) {
    PK_FREE(q);
    tmAbort(t);
    return rc == kOrmLockRefused ? static_cast<int>(MMS_RC_NO_UNIVERSE) : static_cast<int>(MMS_RC_INTERNAL);
  }
  int result = 0;
  bool stopped = false;
  std::string libraries;  // ACSLS libraries, each followed by a NUL
  while (ssGetNextVolume(q) == 0) {
    if (Cancelled(d)) {
      result = kCancelled;
      break;
    }
    std::memset(d->libAttribs, 0, sizeof(PvrDevLibDesc));
    d->inLibraryKnown = 0;
    int skip = 1, state = 0;
    // A failure for one volume is reported through MmsEndThisVol and ends the selection only when
    // that asks for a stop.
    int vrc = MmsChkEligibleVolume(t, q, &r->status, nullptr, r->whereState, r->access, r->days, d, r->command, &skip,
                                   &state);
    if (vrc != 0) {
      int stop = 0;
      MmsEndThisVol(vrc, d, q->volName, r->command, nullptr, q->className, &stop);
      if (stop != 0) {
        result = d->finalRc != 0 ? d->finalRc : vrc;
        stopped = true;
        break;
      }
    } else if (skip == 0) {
      const char* library = d->libAttribs->libName;
      int add = 0;
      // Only ACSLS volumes still in their library are batched; those outside it join the single
      // list. Their library is noted all the same, and if it has no batched volumes its pass finds
      // none and returns 0.
      if (pvrIsACSLSLibType(d->libAttribs->libType) != 0) {
        const std::string entry = std::string(library) + '\0';
        bool listed = false;
        // The closing NUL is part of the comparison, so LIB1 is not taken for the start of LIB10.
        // With two four-letter names the entries start at 0 and 5, and the walk ends at 10.
        for (size_t at = 0; at < libraries.size(); at = libraries.find('\0', at) + 1)
          if (libraries.compare(at, entry.size(), entry) == 0) listed = true;
        if (!listed) libraries += entry;
        add = state == MMS_MEDIA_INLIB ? MmsOrmAddVolToMultiStgVolList(&d->multi, q, library)
                                       : MmsOrmAddVolToSingleStgVolList(&d->single, q->volName);
      } else {
        add = MmsOrmAddVolToSingleStgVolList(&d->single, q->volName);
      }
      if (add != 0) {
        result = MMS_RC_NO_MEMORY;
        stopped = true;
        break;
      }
      pkAcquireMutex(&d->mutex);
      d->eligible += 1;
      pkReleaseMutex(&d->mutex);
    }
    // A command for one full volume name looks at the first volume returned and no further,
    // eligible or not.
    if (r->single != 0) break;
  }
  ssCloseQueryVolume(q);
  PK_FREE(q);
  tmAbort(t);
  // A stop or a cancel during the selection means that nothing is moved. Otherwise the single
  // volumes go first, then one library after another until a result is not 0.
  if (!stopped && result == 0 && d->eligible > 0) {
    result = ProcessEligibleSingleStgVols(d);
    for (size_t at = 0; result == 0 && at < libraries.size(); at = libraries.find('\0', at) + 1)
      result = ProcessEligibleMultiStgVols(d, libraries.c_str() + at);
  }
  MmsOrmFreeSingleStgVolList(&d->single);
  MmsOrmFreeMultiStgVolList(&d->multi);
  return result;
}

// Last step of the process: settles the final code, gives its message, ends the external batches
// and the process entry, and frees the descriptor. The caller must not use d afterwards.
void EndMoveMediaThread(MmsMediaDesc* d, int result) {
  MoveMediaRequest* r = d->request;
  pkAcquireMutex(&d->mutex);
  // A code recorded earlier, while volumes were being handled, wins over the result passed in.
  if (d->finalRc == 0) d->finalRc = result;
  const int code = d->finalRc;
  pkReleaseMutex(&d->mutex);
  int reset = 0;
  switch (code) {
    // These codes get no closing message here, but those other than 0 still end the process as
    // failed.
    case 0: case 145: case 150: case 176: case 186: case 189: case 206: case 221: case 222: break;
    case 131: outMsgf(2026, r->command); break;
    case 140: outMsgf(2027, r->command); break;
    case 141: outMsgf(2028, r->command); break;
    case 142: outMsgf(2033, r->command); break;
    case 147: outMsgf(6691, r->command); reset = 1; break;
    case 200: outMsgf(6749, r->command, static_cast<int>(d->processNumber)); reset = 1; break;
    case 201: outMsgf(6773, r->command, r->cmdFile); break;
    case 202: outMsgf(6777, r->command, r->cmdFile); break;
    case 205: outMsgf(2187, r->command); break;
    default: outMsgf(2032, r->command); break;
  }
  pkAcquireMutex(&d->mutex);
  // 147 and 200 are reported and then cleared. A cancelled process gives message 6749 and ends
  // with 1 (success), while 176 gives no closing message and ends with 0 (failure).
  if (reset != 0) d->finalRc = 0;
  const int final = d->finalRc;
  pkReleaseMutex(&d->mutex);
  outMsgf(611, r->command, r->admin, static_cast<int>(d->processNumber));
  pvrEndExtBatchLib(d->extBatches);
  d->extBatches = nullptr;
  TRACE(TR_MMSLIB, "MOVE MEDIA process %d ended with %d.\n", static_cast<int>(d->processNumber), final);
  // The process entry goes before the descriptor, because its callbacks were registered with d as
  // their argument.
  procEndProcess(d->processNumber, final == 0 ? 1 : 0);
  MmsFreeMoveDescriptor(d);
}

int MmsMoveMediaThread(void* argument) {
  // The thread owns d from here on, and both ways out pass through EndMoveMediaThread, which frees
  // it.
  auto* d = static_cast<MmsMediaDesc*>(argument);
  MoveMediaRequest* r = d->request;
  d->libAttribs = pvrInitDevLibDescriptor();
  d->cmdInfo = static_cast<CommandFileDescriptor*>(PK_ALLOC(sizeof(CommandFileDescriptor)));
  if (d->libAttribs == nullptr || d->cmdInfo == nullptr) {
    if (d->cmdInfo == nullptr) outMsgf(132, __FILE__, __LINE__, "cmdInfo", static_cast<int>(sizeof(CommandFileDescriptor)));
    EndMoveMediaThread(d, MMS_RC_NO_MEMORY);
    return 0;
  }
  // Must come before anything tests fd, since the descriptor was just allocated and fd is what
  // tells whether the file is open.
  MmsOrmInitCmdInfo(d->cmdInfo, 255, r->append);
  outMsgf(610, r->command, r->admin, static_cast<int>(d->processNumber));
  int result = MoveStgPoolVolumes(d);
  pkAcquireMutex(&d->mutex);
  const int processed = d->processed;
  // No volume was eligible and no failure was recorded. Only then does a result of 0 become the
  // no-match code below.
  const bool none = d->finalRc == 0 && d->eligible == 0;
  pkReleaseMutex(&d->mutex);
  outMsgf(6682, r->command, processed);
  if (result == 0 && none) result = MMS_RC_NO_MATCH;
  if (d->cmdInfo->fd >= 0) {
    if (d->cmdInfo->writtenToFile != 0) outMsgf(6763, r->command, r->cmdFile);
    MmsOrmCloseCmdFile(d->cmdInfo);
  }
  EndMoveMediaThread(d, result);
  return 0;
}

// The first state that holds is shown: cancelled, batch, single check-out, else just the count.
// The mutex is held while formatting because the thread rewrites the volume and library names
// under it.
int MmsQueryMoveMediaProcess(int32_t, void* argument, char* status) {
  auto* d = static_cast<MmsMediaDesc*>(argument);
  char text[OUT_MAX_MESSAGE + 1] = "";
  pkAcquireMutex(&d->mutex);
  if (d->cancelled != 0) outFmtMsgf(text, 8760);
  else if (d->batchInProgress != 0) outFmtMsgf(text, 8767, static_cast<int>(d->processed), d->currentLibrary, static_cast<int>(d->batchSize));
  else if (d->checkoutInProgress != 0)
    outFmtMsgf(text, 8762, static_cast<int>(d->processed), d->currentVolume, d->currentLibrary);
  else outFmtMsgf(text, 8761, static_cast<int>(d->processed));
  pkReleaseMutex(&d->mutex);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

// Only sets the flag and returns; the thread stops at its next check.
int MmsCancelMoveMediaProcess(int32_t, void* argument, const char*) {
  auto* d = static_cast<MmsMediaDesc*>(argument);
  pkAcquireMutex(&d->mutex);
  d->cancelled = 1;
  pkReleaseMutex(&d->mutex);
  return 0;
}

// Only volumes are counted, so the byte count is always zero. Either output may be null.
int MmsQueryMoveMediaProcessCounts(int32_t, void* argument, int32_t* items, HiLo64* bytes) {
  auto* d = static_cast<MmsMediaDesc*>(argument);
  pkAcquireMutex(&d->mutex);
  if (items != nullptr) *items = d->processed;
  pkReleaseMutex(&d->mutex);
  if (bytes != nullptr) *bytes = HiLo64{0, 0};
  return 0;
}

}  // namespace

// Copies the request, registers the process and starts its thread. A return of 0 means that the
// process was started, not that media has moved; later results appear only in messages and in how
// the process ends.
int MmsMoveMedia(tmTxnDesc*, OutputStream* output, const char* command, const char* administrator,
                 const char* volumePattern, const char* poolPattern, int checkLabel, int, const MmsMediaStatus* status,
                 int remove, int bulk, const char* location, const char* commandText, const char* commandFile,
                 int fullName, int append, int state, int access, int days) {
  const std::string name = Upper(command);
  // A value that would put a control character into a command line.
  if (commandText != nullptr && commandText[0] != '\0') {
    // Checked only when a command text is given, since location goes into the command lines. If
    // both values are bad, CMD is the one named.
    const char* bad = MmsHasControlChar(commandText) ? "CMD" : MmsHasControlChar(location) ? "TOLOCATION" : nullptr;
    if (bad != nullptr) {
      if (output != nullptr) outTextf(output, 6779, name.c_str(), bad);
      else outMsgf(6779, name.c_str(), bad);
      return MMS_RC_WRITE_FAILED;
    }
  }
  MmsMediaDesc* d = MmsInitMoveDescriptor();
  if (d == nullptr) return MMS_RC_NO_MEMORY;
  d->request = static_cast<MoveMediaRequest*>(PK_ALLOC(sizeof(MoveMediaRequest)));
  if (d->request == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "MoveMediaRequest", static_cast<int>(sizeof(MoveMediaRequest)));
    MmsFreeMoveDescriptor(d);
    return MMS_RC_NO_MEMORY;
  }
  MoveMediaRequest* r = d->request;
  // Strings are copied because the thread outlives this call and the caller's buffers. With a null
  // status its three flags stay 0 from this clearing.
  std::memset(r, 0, sizeof *r);
  StrCopyCut(r->command, sizeof r->command, name.c_str());
  StrCopyCut(r->volPattern, sizeof r->volPattern, volumePattern);
  StrCopyCut(r->poolPattern, sizeof r->poolPattern, poolPattern);
  StrCopyCut(r->admin, sizeof r->admin, administrator);
  StrCopyCut(r->location, sizeof r->location, location);
  StrCopyCut(r->cmdTemplate, sizeof r->cmdTemplate, commandText);
  StrCopyCut(r->cmdFile, sizeof r->cmdFile, commandFile);
  r->checkLabel = checkLabel;
  if (status != nullptr) {
    r->status.empty = status->empty;
    r->status.filling = status->filling;
    r->status.full = status->full;
  }
  r->remove = remove;
  r->single = fullName;
  r->append = append;
  r->bulk = bulk;
  r->whereState = static_cast<int16_t>(state);
  r->access = access;
  r->days = days;
  d->whereState = state;
  int32_t number = 0;
  if (procBeginProcess(name.c_str(), d, MmsQueryMoveMediaProcess, MmsCancelMoveMediaProcess,
                       MmsQueryMoveMediaProcessCounts, &number, name.c_str(), nullptr) != 0) {
    OUT_DIAG("Could not register MOVE MEDIA process with process manager.~");
    MmsFreeMoveDescriptor(d);
    return MMS_RC_NO_MEMORY;
  }
  // Set before the thread starts, because the thread prints this number and ends the process by
  // it.
  d->processNumber = number;
  // If no thread starts, the process entry and the descriptor are cleaned up here. Once one has
  // started, d belongs to it and may already be freed, so the message below uses only the local
  // name and number.
  if (mm::Neighbours().beginThread(MmsMoveMediaThread, d, "MmsMoveMediaThread") != 0) {
    procEndProcess(number, 0);
    MmsFreeMoveDescriptor(d);
    return 177;
  }
  if (output != nullptr) outTextf(output, 609, name.c_str(), static_cast<int>(number));
  else outMsgf(609, name.c_str(), static_cast<int>(number));
  return 0;
}
