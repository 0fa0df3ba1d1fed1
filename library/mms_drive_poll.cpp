// Drive availability and the drive poll: a drive that its library reports
// unusable is set off line and watched by a "DrivePollThread" of its own
// until it can be used again; the kilobytes each drive has processed since
// its last cleaning, counted in its row. See library/README.md ("Drive
// polling and cleaning bookkeeping").
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "database/db.h"
#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

constexpr const char* kDrives = "MMS.Drives";
constexpr int kPollIntervalMs = 30 * 1000;
// Compared with a counter that starts at 0 and is raised after the test, so the first round gives
// up on the 21st unsuccessful poll: 21 waits of 30 seconds, about ten and a half minutes.
constexpr int kGiveUpPoll = 20;

// Atomic because poll threads lower it after releasing the MMS mutex. Lowering it is their last
// step, after the record has been freed.
std::atomic<int> gRunningPolls{0};

// The record handed to each poll thread.
struct PollRecord {
  // Names instead of a descriptor pointer: the drive can be deleted while the thread sleeps, and
  // it is looked up again after each wait.
  char drive[31];
  char library[31];
  int32_t timedWait;
  ConditionHandle sleep;  // the thread's own pause between polls
};


// Drives of other library types are not asked about and get no poll thread; DriveIsAvailable
// answers for them from the library's online flag.
bool PolledType(int libType) {
  return libType == MMS_LIBTYPE_SCSI || libType == MMS_LIBTYPE_661X || libType == MMS_LIBTYPE_ACSLS;
}

void FreeRecord(PollRecord* r) {
  if (r == nullptr) return;
  if (r->sleep != nullptr) pkDestroyCondition(&r->sleep);
  PK_FREE(r);
}

int TableCode(int rc) {
  if (rc == TB_DB_FULL) return MMS_RC_DB_FULL;
  if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
  return MMS_RC_INTERNAL;
}

}  // namespace

int DrivePollThread(void* argument);

// More than a question: when a drive of a polled type is not usable, it is set off line and a poll
// thread is started for it. Called with the mutex held, which may be given up on the way. Only 1
// means usable, and *timedWait is not written for library types that are not polled.
int mm::DriveIsAvailable(MmsDriveDesc* d, int allowNewSession, int* timedWait) {
  MmsLibDesc* lib = d->library;
  if (lib == nullptr) return 0;
  if (!PolledType(lib->libType)) return lib->online != 0 ? 1 : 0;
  // Read before the library is asked, so that the message below appears when the drive becomes
  // unavailable and not again while it stays so.
  const int before = d->state;
  // The starting values count as "not usable, limited wait" if the call fails without filling them
  // in.
  int32_t answer[4] = {0, 0, 0, 1};
  const int rc = MmsLtsSetLibDevice(lib->libType, d, answer);
  int timed = 1;
  if (lib->libType == MMS_LIBTYPE_661X) {
    timed = answer[3] != 0 ? 1 : 0;
    const PlatformOptions* options = psPlatformOptions();
    // With timed 0 the poll never gives up. For a 661X library with shared6614 set, the answer {0,
    // 1, 0, 1} first gives 1 from its last element and is then turned to 0 here.
    if (rc == 0 && answer[0] == 0 && answer[2] == 0 && options != nullptr && options->shared6614 != 0) timed = 0;
  }
  if (timedWait != nullptr) *timedWait = timed;
  if (rc == 0) {
    if (answer[0] != 0 && answer[1] != 0) return 1;
    if (answer[1] == 0 && before != MMS_DRIVE_UNAVAILABLE) outMountMsgf(8775, d->displayName);
  }
  // Keeps a drive to one poll thread. The poll thread's own calls return here as well, since
  // polled is set while it runs.
  if (d->polled != 0) return 0;
  d->online = 0;
  LocalDate(&d->offlineDate);
  auto* r = static_cast<PollRecord*>(PK_ALLOC(sizeof(PollRecord)));
  // The drive stays off line with polled still 0, so the next call that finds it unusable tries
  // again to start a poll.
  if (r == nullptr) return 0;
  std::memset(r, 0, sizeof *r);
  StrCopyCut(r->drive, sizeof r->drive, d->name);
  StrCopyCut(r->library, sizeof r->library, lib->name);
  r->timedWait = timed;
  pkCreateCondition(&r->sleep);
  void* oldSession = nullptr;
  bool newSession = false;
  if (allowNewSession != 0 && d->remoteDrive != 0 && d->remoteSession != nullptr) {
    oldSession = d->remoteSession;
    // The field is emptied so that StartRemoteSession creates a new descriptor instead of
    // restarting the present one. The old session is put back if either the new session or the
    // thread cannot be started.
    d->remoteSession = nullptr;
    if (mm::StartRemoteSession(nullptr, d, d->pathSrcName, NA_DM_NAS) != 0) {
      d->remoteSession = oldSession;
      FreeRecord(r);
      return 0;
    }
    newSession = true;
  }
  // Counted before the thread exists, because the thread lowers the count itself when it ends.
  gRunningPolls.fetch_add(1);
  if (mm::Neighbours().beginThread(DrivePollThread, r, "DrivePollThread") != 0) {
    gRunningPolls.fetch_sub(1);
    FreeRecord(r);
    if (newSession) {
      void* made = d->remoteSession;
      d->remoteSession = oldSession;
      MmsUnlockMutex();
      PvrRemoteEndSession(made);
      pvrRemoteFreeDesc(made);
      MmsLockMutex();
    }
    return 0;
  }
  // Set in time although the thread already exists: it needs the mutex held here before it can
  // look at the drive.
  d->polled = 1;
  d->pollTimedWait = timed;
  return 0;
}

int DrivePollThread(void* argument) {
  auto* r = static_cast<PollRecord*>(argument);
  const std::string drive = r->drive;
  const std::string library = r->library;
  outMountMsgf(8848, drive.c_str(), library.c_str());
  MutexHandle* mutex = &MmsGetGlobals()->mutex;
  MmsLockMutex();
  MmsDriveDesc* d = nullptr;
  bool available = false, gaveUp = false, stopped = false;
  int poll = 0;
  for (;;) {
    // Gives up the mutex while waiting, so nothing learned about the drive in the previous round
    // may be relied on afterwards.
    pkTimedWaitCondition(&r->sleep, mutex, kPollIntervalMs);
    d = MmsFindDriveDesc(library.c_str(), drive.c_str());
    // With the drive gone there is no path or session to release here; only the record and the
    // count remain to be settled.
    if (d == nullptr) {
      MmsUnlockMutex();
      TRACE(TR_MMSDRIVE, "DrivePollThread: drive %s of library %s is gone.\n", drive.c_str(), library.c_str());
      FreeRecord(r);
      gRunningPolls.fetch_sub(1);
      return 174;
    }
    if (d->stopPoll != 0) {
      stopped = true;
      break;
    }
    // Refreshes r->timedWait at each poll, so whether giving up is allowed depends on the latest
    // answer. Passing 0 keeps the poll from opening another session.
    if (mm::DriveIsAvailable(d, 0, &r->timedWait) == 1) {
      d->polled = 0;
      d->online = 1;
      outMountMsgf(8839, drive.c_str(), library.c_str());
      available = true;
    } else if (poll == kGiveUpPoll) {
      // Giving up puts the drive back on line, and the release below sets its path off line
      // instead. Without a time limit the counter restarts; it is raised to 1 in the same pass, so
      // later rounds take 20 polls.
      if (r->timedWait != 0) {
        outMountMsgf(8471, drive.c_str(), library.c_str(), d->device);
        d->polled = 0;
        d->online = 1;
        gaveUp = true;
      } else {
        poll = 0;
      }
    }
    // Sent after unsuccessful polls too, so that threads waiting for a drive look at the library's
    // state again.
    if (d->library != nullptr) pkBroadcastCondition(&d->library->driveAvailable);
    if (available || gaveUp) break;
    poll += 1;
  }
  // The library's reference keeps the drive while the path calls run
  // without the mutex.
  MmsLibDesc* lib = d->library;
  if (lib != nullptr) lib->referenceCount += 1;
  mm::MmsReleaseDrivePath(d, d->pathSrcName, d->pathSrcType, 1, 1, gaveUp ? 1 : 0);
  FreeRecord(r);
  // polled is cleared only after the path and session are released, so whoever waits on
  // pollCondition does not go on while they are still in use. The other two endings cleared it
  // inside the loop.
  if (stopped) {
    d->polled = 0;
    d->stopPoll = 0;
    pkBroadcastCondition(&d->pollCondition);
  }
  if (d->library != nullptr && d->library->libType == MMS_LIBTYPE_SCSI && d->online == 0 && d->polled == 0)
    ScsiClearDriveInfo(d);
  // Drops the reference taken above and wakes threads waiting on updateDone, which may have been
  // held up by it.
  if (lib != nullptr && lib->referenceCount > 0) {
    lib->referenceCount -= 1;
    pkBroadcastCondition(&lib->updateDone);
  }
  MmsUnlockMutex();
  if (available) ssNotifyMPAgent();
  gRunningPolls.fetch_sub(1);
  return 0;
}

int mm::RunningDrivePolls() { return gRunningPolls.load(); }

// ---------------------------------------------------------------------------
// Kilobytes processed since the last cleaning
// ---------------------------------------------------------------------------

int UpdateBytesProcessed(const char* drive, const char* library, int kilobytes, int* total) {
  // Returns 0 without writing *total when updates are not allowed, so a caller has to initialise
  // it.
  if (dbUpdatesAllowed() == 0) return 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    OUT_DIAG("Unable to log %d kbytes processed for drive %s in library %s.~", kilobytes, drive, library);
    return MMS_RC_INTERNAL;
  }
  if (mm::Neighbours().lockUniverse(t, 6) != 0) {
    tmAbort(t);
    OUT_DIAG("Unable to log %d kbytes processed for drive %s in library %s.~", kilobytes, drive, library);
    return MMS_RC_NO_UNIVERSE;
  }
  TableHandle* h = nullptr;
  ColumnVector key[MMS_DRIVE_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = mm::drive::TakeRow(t, library, drive, &h, key, buffer, sizeof buffer);
  if (rc < 0) {
    tmAbort(t);
    return MMS_RC_INTERNAL;
  }
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kDrives);
    tmAbort(t);
    return TableCode(rc);
  }
  tb::CopiedRow row(MMS_DRIVE_COLUMNS);
  row.Take(key);
  const int64_t before = row.Null(11) ? 0 : row.Int(11);
  // Zero kilobytes means "reset", not "add nothing". The sum is formed in 64 bits and capped:
  // 2147483000 plus 1000 is stored as 2147483647 instead of wrapping to a negative number.
  int64_t sum = kilobytes == 0 ? 0 : before + kilobytes;
  if (sum > INT32_MAX) sum = INT32_MAX;
  row.SetInt(11, static_cast<int32_t>(sum));
  rc = tbInsert(h, row.Cols());
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kDrives);
    tmAbort(t);
    return TableCode(rc);
  }
  rc = tmEnd(t);
  if (rc != TM_OK) return MMS_RC_INTERNAL;
  // Passed back only after the commit, so the caller never sees a total the row does not have.
  if (total != nullptr) *total = static_cast<int>(sum);
  return 0;
}

int MmsLogBytesProcessed(MmsDriveDesc* d, int kilobytes) {
  if (d == nullptr) {
    OUT_DIAG("Attempted to log bytes processed on NULL drive.~");
    return MMS_RC_INTERNAL;
  }
  MmsLockMutex();
  const int frequency = d->cleanFreq;
  const std::string drive = d->name;
  const std::string library = d->library != nullptr ? d->library->name : "";
  MmsUnlockMutex();
  // A frequency of 0 or -1 switches the bookkeeping off: nothing is added to the row or to
  // bytesProc.
  if (frequency == 0 || frequency == -1) return 0;
  int total = 0;
  int rc = UpdateBytesProcessed(drive.c_str(), library.c_str(), kilobytes, &total);
  if (rc != 0) return rc;
  // Kilobytes divided by 1048576 are whole gigabytes. With a frequency of 100, a total of
  // 104857600 gives 100 and asks for cleaning; 104857599 gives 99 and does not.
  if (static_cast<uint32_t>(total) / 1048576u >= static_cast<uint32_t>(frequency)) {
    PvrSetDismountMp(library.c_str(), drive.c_str());
    MmsLockMutex();
    d->needsClean = 1;
    outMountMsgf(8914, d->displayName, library.c_str());
    MmsUnlockMutex();
  }
  MmsLockMutex();
  d->bytesProc = total;
  MmsUnlockMutex();
  return 0;
}

void MmsClearCleaningReq(MmsDriveDesc* d) {
  if (d == nullptr) {
    OUT_DIAG("Attempted to clear bytes processed on NULL drive.~");
    return;
  }
  MmsLockMutex();
  d->needsClean = 0;
  d->bytesProc = 0;
  const int frequency = d->cleanFreq;
  const std::string drive = d->name;
  const std::string library = d->library != nullptr ? d->library->name : "";
  MmsUnlockMutex();
  // The zero makes UpdateBytesProcessed reset the row. Its result is not used: the fields in
  // memory are already cleared by then.
  if (frequency != 0 && frequency != -1) UpdateBytesProcessed(drive.c_str(), library.c_str(), 0, nullptr);
}

// ---------------------------------------------------------------------------
// CLEAN DRIVE: a background process that has the SCSI library clean a drive
// ---------------------------------------------------------------------------

namespace {

void FreeCleanRequest(MmsCleanReq* r) {
  if (r == nullptr) return;
  if (r->mutex != nullptr) pkDestroyMutex(&r->mutex);
  PK_FREE(r);
}

// Takes the mutex itself, so it must not be called with it held.
void LowerReference(MmsLibDesc* lib) {
  MmsLockMutex();
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
}

}  // namespace

// The cancel flag is guarded by the request's own mutex, not the MMS mutex. Reading r->library is
// possible because the request holds a reference on it until the process has ended.
int QueryCleanProc(int32_t, void* userData, char* status) {
  auto* r = static_cast<MmsCleanReq*>(userData);
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  pkReleaseMutex(&r->mutex);
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, cancelled ? 8909 : 8906, r->drive, r->library->name);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

// Only leaves a request: the process goes on until ScsiCleanDrive returns.
int CancelCleanProc(int32_t, void* userData, const char*) {
  auto* r = static_cast<MmsCleanReq*>(userData);
  pkAcquireMutex(&r->mutex);
  r->cancel = 1;
  pkReleaseMutex(&r->mutex);
  return 0;
}

int CleaningThread(void* argument) {
  auto* r = static_cast<MmsCleanReq*>(argument);
  const int rc = ScsiCleanDrive(r);
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  pkReleaseMutex(&r->mutex);
  // A cancelled cleaning ends as a success. The process is ended before the request is freed
  // because its query and cancel functions use the request, and the reference is lowered first
  // because r->library is read from it.
  procEndProcess(r->process, rc == 0 || cancelled ? 1 : 0);
  LowerReference(r->library);
  FreeCleanRequest(r);
  return 0;
}

// Returns 0 once the background process is running, not when the drive is clean. *libType is
// filled in even when the library's type is then refused.
int MmsCleanDrive(tmTxnDesc* t, const char* processName, const char* library, int* libType, const char* drive,
                  int32_t* process) {
  if (libType != nullptr) *libType = -1;
  if (process != nullptr) *process = 0;
  if (processName == nullptr || library == nullptr || drive == nullptr || MmsGetGlobals() == nullptr)
    return MMS_RC_INTERNAL;
  if (mm::Neighbours().lockUniverse(t, 6) != 0) return MMS_RC_NO_UNIVERSE;
  int exists = 0, type = -1;
  int rc = MmsTestLib(t, library, &exists, &type);
  if (rc != 0) return rc;
  if (exists == 0) return MMS_RC_NO_LIBRARY;
  if (libType != nullptr) *libType = type;
  if (type != MMS_LIBTYPE_SCSI) return MMS_RC_NOT_SUPPORTED;
  rc = MmsTestDrive(t, library, drive, &exists);
  if (rc != 0) return rc;
  if (exists == 0) return MMS_RC_NO_DRIVE;

  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
  if (d == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_INTERNAL;
  }
  auto* r = static_cast<MmsCleanReq*>(PK_ALLOC(sizeof(MmsCleanReq)));
  if (r == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_NO_MEMORY;
  }
  std::memset(r, 0, sizeof *r);
  r->library = d->library;
  StrCopyCut(r->drive, sizeof r->drive, d->name);
  r->element = d->element;
  pkCreateMutex(&r->mutex);
  // Raised before the mutex is released, so the library stays in place for the cleaning thread,
  // which lowers the count when it ends.
  r->library->referenceCount += 1;
  MmsUnlockMutex();
  PvrSetDismountMp(library, drive);

  std::string issuer = processName;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : issuer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int32_t number = 0;
  if (procBeginProcess(processName, r, QueryCleanProc, CancelCleanProc, nullptr, &number, issuer.c_str(), nullptr) !=
      0) {
    LowerReference(r->library);
    FreeCleanRequest(r);
    return MMS_RC_NO_MEMORY;
  }
  // Stored before the thread starts, since CleaningThread ends the process by this number.
  r->process = number;
  MmsLibDesc* lib = r->library;
  if (mm::Neighbours().beginThread(CleaningThread, r, "CleaningThread") != 0) {
    procEndProcess(number, 0);
    LowerReference(lib);
    FreeCleanRequest(r);
    return 177;
  }
  // From here on the request belongs to the thread and may already be freed, so the message uses
  // the parameters and the local number.
  outMsgf(8904, processName, drive, library, static_cast<int>(number));
  if (process != nullptr) *process = number;
  return 0;
}
