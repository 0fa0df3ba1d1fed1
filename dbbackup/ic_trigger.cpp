// The database backup trigger: the settings that DEFINE and UPDATE
// DBBACKUPTRIGGER hand over, the agent "IcTriggerAgent" that the checkpoint,
// the log mode change and the trigger commands wake, and the thread
// "IcTriggerThread" that starts the backup and retries it when it fails.
// See dbbackup/README.md ("Backup trigger").
#include <cstdio>
#include <cstring>
#include <ctime>

#include "database/db.h"
#include "database/icbits.h"
#include "database/log.h"
#include "database/lvm.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"

namespace {

// Longest class name in characters. The buffers below add one byte for the terminating zero, and
// registration rejects 31 characters or more.
constexpr int kClassMax = 30;
constexpr int kAgentStartMs = 1000;
constexpr int kStallRetryMs = 30000;
constexpr int kRetrySeconds = 60;
constexpr int32_t kTriggerBuffer = 262144;
// Upper bound on maxIncr when the next backup type is chosen, however large the registered value
// is.
constexpr int32_t kMostIncrementals = 32;

// State shared by the agent, the trigger thread and the callers. The mutex covers the flags and
// the thread count. The latch additionally keeps the settings stable across stretches where a
// reader has to give up the mutex.
struct TriggerVars {
  MutexHandle mutex = nullptr;
  ConditionHandle cond = nullptr;
  Latch latch{};
  int32_t triggerDefined = 0;
  // Set to request another look at the conditions. It is a flag and not a count, so several
  // signals before the agent wakes lead to one check.
  int32_t triggerCheck = 0;
  // Nonzero from just before the trigger thread is begun until it ends, which keeps a second one
  // from being started meanwhile.
  int32_t triggerRunning = 0;
  int32_t threads = 0;  // agent and trigger threads begun and not yet ended
  int32_t stopping = 0;
  int32_t logFullPct = 0;
  int32_t maxIncr = 0;
  int32_t byVol = 0;
  int32_t compress = 0;
  int32_t minInterval = 0;
  int32_t minLogFreePct = 0;
  char fullClass[kClassMax + 1] = {};
  char incrClass[kClassMax + 1] = {};
};

// Built on the first call; the initialization of a local static runs once even when threads race
// for it. Nothing here deletes the object, so detached threads can keep their pointer to it.
TriggerVars* Vars() {
  static TriggerVars* v = [] {
    auto* t = new TriggerVars;
    pkCreateMutex(&t->mutex);
    pkCreateCondition(&t->cond);
    CreateLatch(&t->latch);
    return t;
  }();
  return v;
}

const char* TF(bool flag) { return flag ? "True" : "False"; }

// Mutex held; the latch is taken and given up under it.
void LatchShared(TriggerVars* v) { AcquireLatchSpecific(&v->latch, LATCH_SHARED, &v->mutex, "IcTrigger"); }
void LatchExclusive(TriggerVars* v) { AcquireLatchSpecific(&v->latch, LATCH_EXCLUSIVE, &v->mutex, "IcTrigger"); }
void Unlatch(TriggerVars* v) {
  ReleaseLatchSpecific(&v->latch, "IcTrigger");
  // The same condition serves latch releases, signals, stops and thread ends, so a wakeup says
  // nothing about its cause and each wait loop has to test its own state again.
  pkBroadcastCondition(&v->cond);
}

// Mutex held: the last step of a counted thread.
void EndCounted(TriggerVars* v) {
  --v->threads;
  pkBroadcastCondition(&v->cond);
}

// Called with the mutex held. The new thread needs that mutex to end, so its count cannot be taken
// down before this function has returned to a caller that then releases it.
int BeginCounted(TriggerVars* v, int (*body)(void*), const char* name) {
  int thread = 0;
  ++v->threads;
  if (pkBeginNamedThread(body, v, nullptr, &thread, name) != 0) {
    --v->threads;
    return -1;
  }
  // Nobody joins these threads. IcStopTrigger learns of their end from the thread count instead.
  pkDetachThread(thread);
  return 0;
}

// The log's minimum threshold: a small log must fill further before a
// backup pays. A log under 256 pages gets 100.
int32_t MinThreshold(int32_t assigned) {
  // n counts whole units of 256 pages, and the result falls as the log grows: 1024 pages give n =
  // 4, a = 203 / 4 = 50 and b = 103 / 4 = 25, so the minimum is 50 percent.
  int32_t n = assigned / 256;
  if (n <= 0) return 100;
  int32_t a = (n + 199) / n;
  int32_t b = (n + 99) / n;
  return a > b ? a : b;
}

bool LogFullPctExceeded(int32_t logFullPct) {
  int32_t usable = 0, inUse = 0, maxUsed = 0, reducible = 0, pool = 0;
  double util = 0, wait = 0, consumed = 0;
  uint32_t reset = 0;
  logQueryUsage(&usable, &inUse, &maxUsed, &reducible, &pool, &util, &wait, &consumed, &reset);
  double fill = usable > 0 ? static_cast<double>(inUse) * 100.0 / usable : 0.0;
  int32_t min = MinThreshold(lvmQueryAssigned(LVM_LOG));
  // The configured percentage can only raise the threshold above the log's minimum: with a minimum
  // of 50, a setting of 30 still waits for 50 percent, while 70 waits for 70.
  int32_t threshold = min > logFullPct ? min : logFullPct;
  TRACE(TR_ICTRIGGER, "UsablePages=%d, pagesInUse=%d, logFullPct=%6.3f, min=%d, trigger=%d.\n", usable, inUse, fill,
        min, logFullPct);
  return usable > 0 && fill >= threshold;
}

void TraceStamp(const char* label, time_t t) {
  struct tm b {};
  pkLocalTime(&t, &b);
  TRACE(TR_ICTRIGGER, "  %s=%.2d-%.2d-%.4d %.2d:%.2d:%.2d\n", label, b.tm_mon + 1, b.tm_mday, b.tm_year + 1900,
        b.tm_hour, b.tm_min, b.tm_sec);
}

bool MinIntervalMet(int32_t minInterval) {
  int32_t last = icLastBackupDate();
  time_t now = pkNow();
  // Without an earlier backup date the age is -1, which counts as met. Otherwise whole minutes are
  // compared: with minInterval 60, an age of 3599 seconds gives 59 and fails, and 3600 seconds
  // passes.
  int64_t seconds = last > 0 ? static_cast<int64_t>(now) - last : -1;
  bool met = seconds < 0 || seconds / 60 >= minInterval;
  TRACE(TR_ICTRIGGER, "Checking minimum interval:\n");
  TraceStamp("lastBackup", static_cast<time_t>(last));
  TraceStamp("now       ", now);
  TRACE(TR_ICTRIGGER, "  interval=%d, minInterval=%d (minutes)\n", static_cast<int>(seconds < 0 ? -1 : seconds / 60),
        minInterval);
  TRACE(TR_ICTRIGGER, "  met=%s\n", TF(met));
  return met;
}

// Joins both halves into one number so that positions can be compared and subtracted across a
// change of the high half.
uint64_t Flat(Lsn l) { return (static_cast<uint64_t>(l.hi) << 32) | l.lo; }

bool MinLogFreePctMet(int32_t minLogFreePct) {
  Lsn commit{};
  dbFindCommitLsn(&commit);
  Lsn trunc = logGetTruncLsn();
  uint64_t c = Flat(commit), t = Flat(trunc);
  // The distance is divided by 4096 to get pages. A commit position at or behind the truncation
  // point gives 0, as the unsigned subtraction would otherwise wrap to a huge value.
  uint64_t pages = c > t ? (c - t) >> 12 : 0;
  int64_t assigned = lvmQueryAssigned(LVM_LOG);
  // No assigned pages: nothing can be freed.
  int64_t pct = assigned > 0 ? (assigned / 2 + static_cast<int64_t>(pages) * 100) / assigned : 0;
  // Half of the assigned pages was added above to round to the nearest percent: 15 pages of 200
  // give (100 + 1500) / 200 = 8.
  bool met = assigned > 0 && pct >= minLogFreePct;
  TRACE(TR_ICTRIGGER, "Checking log pages to be freed:\n");
  TRACE(TR_ICTRIGGER, "  commitLsn=%u:%u\n", commit.hi, commit.lo);
  TRACE(TR_ICTRIGGER, "  truncLsn=%u:%u\n", trunc.hi, trunc.lo);
  TRACE(TR_ICTRIGGER, "  pagesToBeFreed=%d, pagesTotal=%d\n", static_cast<int>(pages), static_cast<int>(assigned));
  TRACE(TR_ICTRIGGER, "  actLogFreePct=%d, minLogFreePct=%d\n", static_cast<int>(pct), minLogFreePct);
  TRACE(TR_ICTRIGGER, "  met=%s\n", TF(met));
  return met;
}

// Mutex and latch held; the mutex is given up while the log and the
// database are consulted (no backup may be running either).
bool TriggerBackup(TriggerVars* v) {
  if (v->triggerDefined == 0) return false;
  // Copied while the mutex is still held, since the tests below run without it.
  int32_t logFullPct = v->logFullPct, minInterval = v->minInterval, minLogFreePct = v->minLogFreePct;
  pkReleaseMutex(&v->mutex);
  bool wanted = false;
  if (icIsBackupRunning() == 0 && icGetLogMode() != 1) {
    // A required full backup skips the log, interval and freed-page tests. Otherwise the log must
    // be full enough and one of the other two must hold; the freed-page test is consulted only
    // when the interval is not met.
    if (IcIsFullBackupReq() != 0) wanted = true;
    else wanted = LogFullPctExceeded(logFullPct) && (MinIntervalMet(minInterval) || MinLogFreePctMet(minLogFreePct));
  }
  pkAcquireMutex(&v->mutex);
  return wanted;
}

// 1 full, 2 incremental.
int NextBackupType(int32_t maxIncr) {
  if (IcIsFullBackupReq() != 0) return 1;
  HiLo64 id{};
  IcGetBackupId(&id);
  int32_t most = maxIncr < kMostIncrementals ? maxIncr : kMostIncrementals;
  // With maxIncr 3, a low part of 0, 1 or 2 gives an incremental and 3 gives a full backup. With
  // maxIncr 0 even a low part of 0 gives a full one.
  return static_cast<int32_t>(id.lo) >= most ? 1 : 2;
}

// Waits `seconds` on the program's clock unless the trigger service stops.
void RetryPause(TriggerVars* v, int seconds) {
  // A fixed deadline, with the remainder recomputed after each wakeup, keeps unrelated broadcasts
  // from shortening or extending the pause.
  int64_t until = pkMonotonicMs() + seconds * 1000LL;
  while (v->stopping == 0) {
    int64_t left = until - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&v->cond, &v->mutex, left);
  }
}

// Ends the trigger thread (mutex held, latch not).
int EndTriggerThread(TriggerVars* v, bool failed) {
  if (failed) outMsgf(4562);
  // Cleared in the same mutex hold that lowers the thread count, so others see both changes
  // together. The agent may start a new trigger thread from here on.
  v->triggerRunning = 0;
  EndCounted(v);
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Each pass tests the conditions anew, then either ends, pauses after a failure, or starts a
// backup and waits for it. A successful backup ends the thread; a failed one is retried for as
// long as the conditions hold.
int IcTriggerThread(void* argument) {
  auto* v = static_cast<TriggerVars*>(argument);
  bool failed = false;     // an attempt has failed (4562 at the end)
  bool waitFirst = false;  // the last attempt failed: pause before the next
  for (;;) {
    pkAcquireMutex(&v->mutex);
    LatchShared(v);
    // Also reached after a failed attempt: if the conditions have lapsed by then, for instance
    // because another backup did the work, the thread gives up and reports 4562.
    if (v->stopping != 0 || !TriggerBackup(v)) {
      Unlatch(v);
      return EndTriggerThread(v, failed);
    }
    if (waitFirst) {
      Unlatch(v);
      pkReleaseMutex(&v->mutex);
      outMsgf(4560, kRetrySeconds);
      pkAcquireMutex(&v->mutex);
      RetryPause(v, kRetrySeconds);
      pkReleaseMutex(&v->mutex);
      outMsgf(4561);
      // The pause is done, so the next pass may start a backup, but only after testing the
      // conditions again, as they can change during the wait.
      waitFirst = false;
      continue;
    }
    // The latch stays held until the backup has started, so that an update
    // of the settings waits for it.
    int32_t maxIncr = v->maxIncr;
    char full[kClassMax + 1], incr[kClassMax + 1];
    // Local copies, because deviceClass below points at them and the shared settings may be
    // overwritten once the latch is released. The join below keeps them alive while the backup
    // thread runs.
    std::memcpy(full, v->fullClass, sizeof full);
    std::memcpy(incr, v->incrClass, sizeof incr);
    int byVol = v->byVol, compress = v->compress;
    pkReleaseMutex(&v->mutex);
    int type = NextBackupType(maxIncr);
    int32_t process = 0;
    int thread = 0;
    IcBackupRequest request;
    request.full = type == 1 ? 1 : 0;
    request.fromTrigger = 1;
    request.scratch = 1;
    // By-volume applies to full backups only; an incremental ignores the setting.
    request.byVol = byVol == 1 && type == 1 ? 1 : 0;
    request.compress = compress == 1 ? 1 : 0;
    request.doubleBuffer = 1;
    request.bufferSize = kTriggerBuffer;
    request.deviceClass = type == 1 ? full : incr;
    int rc = icStartBackup(request, &process, &thread);
    pkAcquireMutex(&v->mutex);
    Unlatch(v);
    pkReleaseMutex(&v->mutex);
    switch (rc) {
      case IC_BACKUP_STARTED: {
        outMsgf(type == 1 ? 4552 : 4553, process);
        // Waits for the backup itself, not just its start. A nonzero result from the join falls
        // through to the retry path, like a backup that could not be started.
        if (pkJoinThread(thread) == 0) {
          // EndTriggerThread expects the mutex to be held and releases it.
          pkAcquireMutex(&v->mutex);
          return EndTriggerThread(v, false);
        }
        break;
      }
      case IC_BACKUP_NO_MEMORY: outMsgf(4564); break;
      case IC_BACKUP_NO_THREAD: outMsgf(4565); break;
      case IC_BACKUP_OP_IN_PROGRESS: outMsgf(4563); break;
      default: outMsgf(4581); break;
    }
    failed = true;
    waitFirst = true;
  }
}

// Mutex held: 0, or 4 when the trigger thread cannot be started.
int CheckTrigger(TriggerVars* v) {
  LatchShared(v);
  bool start = v->triggerRunning == 0 && TriggerBackup(v);
  Unlatch(v);
  // TriggerBackup gives up the mutex for a while, so triggerRunning is tested again before this
  // call claims it.
  if (!start || v->triggerRunning != 0) return 0;
  v->triggerRunning = 1;
  if (BeginCounted(v, IcTriggerThread, "IcTriggerThread") != 0) {
    v->triggerRunning = 0;
    OUT_DIAG("Error creating backup trigger thread.~");
    return 4;
  }
  return 0;
}

// Checks once after the start delay, then once per wakeup, until the trigger is removed or
// stopped. The backup runs in its own thread, so the agent stays free to take signals.
int IcTriggerAgent(void* argument) {
  auto* v = static_cast<TriggerVars*>(argument);
  TRACE(TR_ICTRIGGER, "Trigger Agent starting.\n");
  pkAcquireMutex(&v->mutex);
  RetryPause(v, kAgentStartMs / 1000);
  v->triggerCheck = 0;
  for (;;) {
    if (v->stopping == 0 && CheckTrigger(v) != 0) {
      pkReleaseMutex(&v->mutex);
      OUT_DIAG("Backup trigger agent stalled - retry in 30 seconds.~");
      pkAcquireMutex(&v->mutex);
      RetryPause(v, kStallRetryMs / 1000);
      // Goes straight back to the check without waiting for a signal, since the condition that
      // called for a backup may still hold and no new signal need arrive.
      continue;
    }
    while (v->triggerCheck == 0 && v->stopping == 0) pkWaitCondition(&v->cond, &v->mutex);
    // Cleared before the next check and not after it, so a signal that arrives while that check
    // has given up the mutex stays set and causes another round.
    v->triggerCheck = 0;
    LatchShared(v);
    bool ending = v->triggerDefined == 0 || v->stopping != 0;
    Unlatch(v);
    if (ending) break;
  }
  TRACE(TR_ICTRIGGER, "Trigger Agent ending.\n");
  EndCounted(v);
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Copies a class name into its buffer: false when it does not fit.
bool StoreClass(char* target, const char* name, int length) {
  if (length < 0 || length > kClassMax) return false;
  // With length 0 the source is not touched, so an empty class needs no valid pointer.
  if (length > 0) std::memcpy(target, name, static_cast<size_t>(length));
  target[length] = '\0';
  return true;
}

}  // namespace

// Returns 0 on success, 3 when a class name is too long or its length is negative, and 4 when the
// agent cannot be started. Lengths are checked before anything is stored, so a rejected call
// leaves the current settings as they were.
int icRegisterTrigger(int32_t logFullPct, int32_t maxIncr, int32_t byVol, int32_t compress, const char* fullClass,
                      int fullClassLength, const char* incrClass, int incrClassLength, const char*, int, const char*,
                      int, int32_t minInterval, int32_t minLogFreePct) {
  TriggerVars* v = Vars();
  if (fullClassLength < 0 || fullClassLength > kClassMax) {
    outMsgf(132, __FILE__, __LINE__, "fullClassName", fullClassLength + 1);
    return 3;
  }
  if (incrClassLength < 0 || incrClassLength > kClassMax) {
    outMsgf(132, __FILE__, __LINE__, "incrClassName", incrClassLength + 1);
    return 3;
  }
  pkAcquireMutex(&v->mutex);
  // Waits for a trigger thread that is between its decision and the start of its backup, so one
  // backup never mixes old and new settings.
  LatchExclusive(v);
  StoreClass(v->fullClass, fullClass, fullClassLength);
  StoreClass(v->incrClass, incrClass, incrClassLength);
  v->logFullPct = logFullPct;
  v->maxIncr = maxIncr;
  v->byVol = byVol;
  v->compress = compress;
  v->minInterval = minInterval;
  v->minLogFreePct = minLogFreePct;
  int rc = 0;
  // An update keeps the existing agent and only wakes it, so that the new settings are tested at
  // once.
  if (v->triggerDefined != 0) {
    v->triggerCheck = 1;
    pkBroadcastCondition(&v->cond);
  } else {
    v->triggerDefined = 1;
    v->stopping = 0;
    // The agent blocks on the mutex until this function releases it, so it cannot see half-stored
    // settings.
    if (BeginCounted(v, IcTriggerAgent, "IcTriggerAgent") != 0) {
      v->triggerDefined = 0;
      OUT_DIAG("Unable to begin IcTriggerAgent.~");
      rc = 4;
    }
  }
  Unlatch(v);
  pkReleaseMutex(&v->mutex);
  return rc;
}

// A backup already running is not interrupted. Its thread sees the removal only if it has to test
// the conditions for another attempt.
void icRemoveTrigger() {
  TriggerVars* v = Vars();
  pkAcquireMutex(&v->mutex);
  LatchExclusive(v);
  v->logFullPct = v->maxIncr = v->byVol = v->compress = v->minInterval = v->minLogFreePct = 0;
  v->fullClass[0] = v->incrClass[0] = '\0';
  v->triggerDefined = 0;
  v->triggerCheck = 1;
  // The broadcast in here wakes the agent, which finds triggerCheck set and triggerDefined zero
  // and ends.
  Unlatch(v);
  pkReleaseMutex(&v->mutex);
}

// Only sets the flag and wakes the agent, so callers do not wait for the conditions to be
// evaluated. Without a defined trigger it does nothing.
void icSignalTriggerAgent() {
  TriggerVars* v = Vars();
  pkAcquireMutex(&v->mutex);
  if (v->triggerDefined != 0) {
    v->triggerCheck = 1;
    pkBroadcastCondition(&v->cond);
  }
  pkReleaseMutex(&v->mutex);
}

int icIsTriggerDefined() {
  TriggerVars* v = Vars();
  pkAcquireMutex(&v->mutex);
  int defined = v->triggerDefined != 0 ? 1 : 0;
  pkReleaseMutex(&v->mutex);
  return defined;
}

// Log mode 1 disables a defined trigger here, matching the test in TriggerBackup.
int icIsTriggerEnabled() { return icGetLogMode() == 1 ? 0 : icIsTriggerDefined(); }

void ic::IcGetTriggerView(IcTriggerView* view) {
  std::memset(view, 0, sizeof(*view));
  TriggerVars* v = Vars();
  LatchShared(v);
  view->defined = v->triggerDefined;
  view->logFullPct = v->logFullPct;
  view->maxIncr = v->maxIncr;
  view->byVol = v->byVol;
  view->compress = v->compress;
  view->check = v->triggerCheck;
  view->running = v->triggerRunning;
  std::snprintf(view->fullClass, sizeof(view->fullClass), "%s", v->fullClass);
  std::snprintf(view->incrClass, sizeof(view->incrClass), "%s", v->incrClass);
  Unlatch(v);
}

void ic::IcStopTrigger() {
  TriggerVars* v = Vars();
  pkAcquireMutex(&v->mutex);
  // Cuts short any RetryPause and makes both loops end at their next test. It has to be set before
  // the broadcast, or woken threads would go back to waiting.
  v->stopping = 1;
  v->triggerDefined = 0;
  pkBroadcastCondition(&v->cond);
  // A trigger thread waits for its backup to end; the bound keeps the stop
  // from hanging on one that does not.
  int64_t until = pkMonotonicMs() + 120000;
  while (v->threads > 0 && pkMonotonicMs() < until) pkTimedWaitCondition(&v->cond, &v->mutex, 1000);
  v->stopping = 0;
  v->triggerRunning = 0;
  pkReleaseMutex(&v->mutex);
}
