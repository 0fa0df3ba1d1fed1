// Space triggers of the database and the recovery log: the trigger record
// SPCV (off DBV), the registration and removal of the administrative side,
// the agent "SpcTriggerAgent" that the checkpoint thread wakes, and the
// expansion thread "SpcTriggerThread", which extends onto defined space and,
// when that is not enough, creates, formats and defines a new volume with
// as many copies as the existing volumes have. See database/README.md
// ("Space triggers").
#include <cstdio>
#include <cstring>

#include "database/bd.h"
#include "database/db_int.h"
#include "database/dbvec_int.h"
#include "database/log.h"
#include "database/lvm.h"
#include "database/icbits.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

namespace {

// Volume kinds. Registration, removal and spcIsTriggerEnabled accept the first two. GenerateName
// takes all four, so that a copy gets the prefix and extension of its own kind but a different
// letter in its name.
constexpr int kDb = 1;
constexpr int kLog = 2;
constexpr int kDbCopy = 3;
constexpr int kLogCopy = 4;
// Counts the terminating zero, so a registered prefix has at most 259 characters.
constexpr int kPrefixSize = 260;
constexpr int32_t kDbHardLimit = 131072000;  // pages: 500 GiB
constexpr int32_t kLogHardLimit = 3145728;   // pages: 12 GiB
// Pause of the agent between two attempts to start the expansion thread.
constexpr int kStallRetryMs = 30000;
// Pause before the second and later copies of a volume. Copy names differ in nothing but digits
// taken from the clock, so time must pass between two of them.
constexpr int kCopyWaitMs = 2000;

// State shared by the registration functions, the agent and the expansion thread. The first
// spcRegisterTrigger creates it, and its fields are read and changed with the mutex held. Control
// passes from a registration or spcSignalTriggerAgent through triggercheck to the agent, and from
// there to the expansion thread, which evaluates once more before it calls SpcExpand. An
// evaluation copies the settings out and lets the mutex go while it queries the volumes, so a
// setting may change while it runs.
struct SpcVars {
  MutexHandle mutex;
  // Serves several kinds of waiters: the agent waits for triggercheck, the test functions for the
  // end of threads. It is therefore broadcast, and a waiter must test its own condition again
  // after waking.
  ConditionHandle triggerCond;
  // Nonzero while the agent is meant to live. The agent ends itself when it finds 0 here.
  int32_t triggerDefined;
  // Set by Signal and cleared by the agent before it checks. It keeps a signal that comes while
  // the agent isn't waiting.
  int32_t triggercheck;
  // Keeps a second expansion thread from working beside the first. It is set by the thread itself,
  // not by the one that begins it.
  int32_t expansionRunning;
  int32_t agentRunning;
  int32_t threadsBegun;  // agent and expansion threads begun and not yet ended
  // Set by EvaluateKind when the kind is due to grow, and cleared by TryToExtend or ExpandKind
  // when enough has been done. SpcExpand reads it between its steps to decide whether the next one
  // is needed.
  int32_t expandLog;
  int32_t expandDb;
  // Set when ExpandKind finds that the growth would pass the hard limit. While it stands,
  // EvaluateKind starts no new request for the kind. It goes when utilisation drops below the
  // trigger or the growth would fit again.
  int32_t logMaxMaxReached;
  int32_t dbMaxMaxReached;
  // Utilisation in percent from which the trigger fires; 0 turns the kind off.
  int32_t dbFullPct;
  int32_t logFullPct;
  // Growth in percent of the available pages, not of the assigned ones; 0 means that nothing is
  // expanded.
  int32_t dbExpansionPct;
  int32_t logExpansionPct;
  // In MB, compared with the assigned space. Zero and negative values both mean no maximum.
  int32_t dbMaxSize;
  int32_t logMaxSize;
  // Highest number of copies found by the last successful DetermineMaxCopies for the kind.
  int32_t logMaxCopies;
  int32_t dbMaxCopies;
  char dbPrefix[kPrefixSize];
  char logPrefix[kPrefixSize];
};

// Null before the database anchor exists and before the first registration. Apart from
// registration, which creates the record, the callers take null to mean that there is nothing to
// do.
SpcVars* Spcv() {
  DbVars* dbv = DbAnchor();
  return dbv != nullptr ? static_cast<SpcVars*>(dbv->SPCV) : nullptr;
}

// Mutex held. A thread is counted from before it is begun, so that the
// record is never released between its start and its first look at it.
int BeginCounted(SpcVars* s, int (*body)(void*), const char* name) {
  int thread = 0;
  ++s->threadsBegun;
  // The new thread needs the mutex for its first step, so it can't lower the count before this
  // function has finished with it. When the start fails no thread is there to lower the count, and
  // it is taken back here.
  if (pkBeginNamedThread(body, nullptr, nullptr, &thread, name) != 0) {
    --s->threadsBegun;
    return -1;
  }
  // Nobody joins these threads; threadsBegun is the way to learn that they have ended.
  pkDetachThread(thread);
  return 0;
}

// Mutex held: the last step of a counted thread.
void EndCounted(SpcVars* s) {
  --s->threadsBegun;
  pkBroadcastCondition(&s->triggerCond);
}

const char* TF(int flag) { return flag != 0 ? "True" : "False"; }

// The figures of a kind, in pages.
struct Figures {
  // Pages in the defined volumes, whether or not the database or log has been extended onto them.
  // Available less assigned is what an extension can take without a new volume.
  int32_t available;
  int32_t assigned;
  int32_t neededPages;
  // The amount handed to the extension and format calls, which work in whole MB.
  int32_t neededMb;
  double neededPct;
};

// Works out how much a kind should grow. With 100000 pages available and 20 percent, 20000 pages
// are needed, which is 78 MB at 256 pages per MB, rounded down. With 5000 pages and 10 percent it
// is 500 pages, which is under 1024 and so becomes the minimum of 4 MB. A percentage of 0 also
// gives 4 MB, so MaxMaxWouldBeExceeded and ExpandKind test for 0 before they come here.
Figures Gather(bool db, int32_t expansionPct) {
  Figures f{};
  int lv = db ? LVM_DB : LVM_LOG;
  f.available = lvmQueryAvailable(lv);
  f.assigned = lvmQueryAssigned(lv);
  f.neededPct = expansionPct;
  f.neededPages = static_cast<int32_t>(static_cast<double>(f.available) * expansionPct / 100.0);
  f.neededMb = f.neededPages >= 1024 ? f.neededPages / 256 : 4;
  return f;
}

// A figure for the trace alone. Offset 99 gives 100 divided by the assigned MB, rounded up, and
// offset 199 gives the same for 200. With 7680 pages, or 30 MB, the results are 129 / 30 = 4 and
// 229 / 30 = 7. Below 1 MB it is 0, which avoids a division by zero.
int32_t MinFigure(int32_t assigned, int offset) {
  int32_t a = assigned / 256;
  return a > 0 ? (a + offset) / a : 0;
}

// The utilisation in percent, with the figures of its trace.
double Utilisation(bool db, int32_t* usable, int32_t* inUse) {
  if (db) {
    int32_t used = 0, maxUsed = 0, reducible = 0;
    uint32_t frames = 0, requests = 0;
    double hit = 0, wait = 0;
    dbQueryUsage(&used, &maxUsed, &reducible, &frames, &requests, &hit, &wait);
    *usable = lvmQueryAssigned(LVM_DB);
    *inUse = used;
  } else {
    int32_t maxUsed = 0, reducible = 0, pool = 0;
    double util = 0, wait = 0, consumed = 0;
    uint32_t reset = 0;
    logQueryUsage(usable, inUse, &maxUsed, &reducible, &pool, &util, &wait, &consumed, &reset);
  }
  // Multiplying by 100.0 first keeps the division in floating point: 768 of 1024 pages give 75.
  // With nothing assigned the result is 0, so the trigger doesn't fire.
  return *usable > 0 ? *inUse * 100.0 / *usable : 0;
}

// Utilisation at or above the full percentage (mutex not held).
bool FullPctExceeded(bool db, int32_t fullPct) {
  int32_t usable = 0, inUse = 0;
  double util = Utilisation(db, &usable, &inUse);
  int32_t assigned = lvmQueryAssigned(db ? LVM_DB : LVM_LOG);
  if (db) {
    TRACE(TR_FORMAT, "DbGetPercentages: UsablePages=%d, pagesInUse=%d, dbFullPct=%6.3f, min=%d, trigger=%d.\n",
          usable, inUse, util, MinFigure(assigned, 99), fullPct);
    TRACE(TR_FORMAT, "DbFullPctExceeded: UsablePages=%d, pagesInUse=%d, logFullPct=%6.3f, min=%d, trigger=%d.\n",
          usable, inUse, util, MinFigure(assigned, 99), fullPct);
  } else {
    TRACE(TR_FORMAT, "LogGetPercentages: UsablePages=%d, pagesInUse=%d, logFullPct=%6.3f, min=%d, trigger=%d.\n",
          usable, inUse, util, MinFigure(assigned, 199), fullPct);
    TRACE(TR_FORMAT, "LogFullPctExceeded: UsablePages=%d, pagesInUse=%d, logFullPct=%6.3f, min=%d, trigger=%d.\n",
          usable, inUse, util, MinFigure(assigned, 199), fullPct);
  }
  // The bound is inclusive: with a trigger of 80, a utilisation of 80.0 fires and 79.9 does not.
  // Without the first test a percentage of 0 would fire on any utilisation.
  return fullPct > 0 && util >= fullPct;
}

// Compares whole MB, rounded down. With a maximum of 1000, 255999 assigned pages count as 999 MB
// and may still grow, while 256000 pages reach the maximum. It looks at the present size and not
// at the size after the growth, so one expansion can go past the maximum.
bool MaxSizeExceeded(bool db, int32_t maxSize) {
  if (maxSize == 0) return false;
  int32_t assigned = lvmQueryAssigned(db ? LVM_DB : LVM_LOG);
  const char* who = db ? "DbMaxSizeExceeded" : "LogMaxSizeExceeded";
  TRACE(TR_FORMAT, "%s: assignedPages=%d, maxSize=%d\n", who, assigned, maxSize);
  if (maxSize < 0) {
    TRACE(TR_FORMAT, "%s: Reporting False - no maxsize\n", who);
    return false;
  }
  if (assigned / 256 >= maxSize) {
    TRACE(TR_FORMAT, "%s: Reporting True\n", who);
    return true;
  }
  TRACE(TR_FORMAT, "%s: Reporting False in compare\n", who);
  return false;
}

// Whether the expansion of a kind would pass its hard limit.
bool MaxMaxWouldBeExceeded(SpcVars* s, bool db) {
  const char* who = db ? "DbMaxMaxWouldBeExceeded" : "LogMaxMaxWouldBeExceeded";
  pkAcquireMutex(&s->mutex);
  int32_t pct = db ? s->dbExpansionPct : s->logExpansionPct;
  pkReleaseMutex(&s->mutex);
  // Without growth no limit can be passed, and Gather would still report 4 MB.
  if (pct == 0) {
    TRACE(TR_FORMAT, "%s: expansion percent is 0, returning\n", who);
    return false;
  }
  Figures f = Gather(db, pct);
  TRACE(TR_FORMAT, "%s: availablePages=%d, assignedPages=%d, inUseMB=%d, neededPct=%6.3f, neededPages=%d, neededMB=%d\n",
        who, f.available, f.assigned, f.assigned / 256, f.neededPct, f.neededPages, f.neededMb);
  // The sum is formed in 64 bits so that two large page counts can't overflow. For the database,
  // 120000000 pages both available and assigned with 10 percent give 132000000, which is above
  // 131072000. Reaching the limit exactly is still allowed.
  if (static_cast<int64_t>(f.neededPages) + f.assigned > (db ? kDbHardLimit : kLogHardLimit)) {
    TRACE(TR_FORMAT, db ? "DbMaxMaxWouldBeExceeded: Db would be > 500GB after expansion\n"
                        : "LogMaxMaxWouldBeExceeded: Log would be > 5GB after expansion\n");
    return true;
  }
  return false;
}

// Reports the MB that the kind needs, from figures taken afresh, so they can differ slightly from
// those used later for the extension itself.
void IssueTriggerMsg(bool db, int32_t pct) {
  Figures f = Gather(db, pct);
  TRACE(TR_FORMAT, "IssueTriggerMsg: available=%d, assigned=%d, neededPct=%6.3f, needeMB=%d\n", f.available,
        f.assigned, f.neededPct, f.neededMb);
  outMsgf(db ? 4414 : 4413, f.neededMb);
}

// One kind's steps 3 and 4 of the evaluation (mutex not held).
void EvaluateKind(SpcVars* s, bool db, bool messages) {
  // These point into the shared record, so they are dereferenced only in the short stretches below
  // where the mutex is held.
  int32_t* maxMax = db ? &s->dbMaxMaxReached : &s->logMaxMaxReached;
  int32_t* expand = db ? &s->expandDb : &s->expandLog;
  // The settings are taken in one hold so that they belong to the same registration. The rest
  // works on these copies, because the queries below must run without the mutex.
  pkAcquireMutex(&s->mutex);
  int32_t fullPct = db ? s->dbFullPct : s->logFullPct;
  int32_t expPct = db ? s->dbExpansionPct : s->logExpansionPct;
  int32_t maxSize = db ? s->dbMaxSize : s->logMaxSize;
  bool reached = *maxMax != 0;
  pkReleaseMutex(&s->mutex);
  // The kind was stopped at its hard limit earlier. It is let go when it is no longer full, or
  // when the growth now fits, for example after a smaller expansion percentage was registered. The
  // cheaper test comes first.
  if (reached) {
    bool clear = false;
    if (!FullPctExceeded(db, fullPct)) {
      TRACE(TR_FORMAT, db ? "TriggerExpansion: dbFullPctExceeded is False - allowing db expansion\n"
                          : "TriggerExpansion: LogFullPctExceeded is False - allowing log expansion\n");
      clear = true;
    } else if (!MaxMaxWouldBeExceeded(s, db)) {
      TRACE(TR_FORMAT, db ? "TriggerExpansion: DbMaxMaxWouldBeExceeded is False - allowing db expansion\n"
                          : "TriggerExpansion: LogMaxMaxWouldBeExceeded is False - allowing log expansion\n");
      clear = true;
    }
    if (!clear) return;  // the expand flag keeps its value
    pkAcquireMutex(&s->mutex);
    *maxMax = 0;
    pkReleaseMutex(&s->mutex);
    outMsgf(db ? 4433 : 4431);
  }
  int32_t value = 0;
  if (fullPct > 0 && FullPctExceeded(db, fullPct)) {
    if (messages) IssueTriggerMsg(db, expPct);
    TRACE(TR_FORMAT, db ? "TriggerExpansion: DbFullPctExceeded returned True\n"
                        : "TriggerExpansion: LogFullPctExceeded returned True\n");
    // At the maximum size the kind is reported but not expanded: value stays 0 and so clears a
    // request left from before.
    if (MaxSizeExceeded(db, maxSize)) {
      outMsgf(db ? 4424 : 4425);
    } else {
      TRACE(TR_FORMAT, db ? "TriggerExpansion: DbMaxSizeExceeded returned False\n"
                          : "TriggerExpansion: LogMaxSizeExceeded returned False\n");
      // A kind without an expansion percentage is never marked for growth, however full it is.
      value = expPct > 0 ? 1 : 0;
    }
  } else {
    TRACE(TR_FORMAT, db ? "TriggerExpansion: DbFullPctExceeded returned False\n"
                        : "TriggerExpansion: LogFullPctExceeded returned False\n");
  }
  pkAcquireMutex(&s->mutex);
  *expand = value;
  pkReleaseMutex(&s->mutex);
}

// Entered and left with the mutex held: 1 when an expansion is due.
int TriggerExpansion(SpcVars* s, bool messages) {
  // After the last trigger is removed this gives 0 at once, which also lets the agent out of its
  // retry loop.
  if (s->triggerDefined == 0) return 0;
  TRACE(TR_FORMAT, "TriggerExpansion: logFullPct=%d, dbFullPct=%d\n", s->logFullPct, s->dbFullPct);
  // The evaluation takes the mutex itself, several times, and would block on it here. Callers must
  // expect the shared state to have changed when this function returns, although they hold the
  // mutex before and after.
  pkReleaseMutex(&s->mutex);
  EvaluateKind(s, false, messages);
  EvaluateKind(s, true, messages);
  pkAcquireMutex(&s->mutex);
  // The flags are read again under the mutex instead of being passed back, so a flag that
  // EvaluateKind left standing counts as well.
  if (s->expandDb == 0 && s->expandLog == 0) return 0;
  if (s->expandDb != 0) TRACE(TR_FORMAT, "TriggerExpansion: Turning on expandDb\n");
  if (s->expandLog != 0) TRACE(TR_FORMAT, "TriggerExpansion: Turning on expandLog\n");
  return 1;
}

// ---------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------

void GenerateName(SpcVars* s, int kind, FormatVolumeRequest* request) {
  // Held so that a registration can't change the prefix while the name is being built from it.
  pkAcquireMutex(&s->mutex);
  const char* prefix = kind == kDb || kind == kDbCopy ? s->dbPrefix : s->logPrefix;
  char digits[32];
  std::snprintf(digits, sizeof(digits), "%lld", static_cast<long long>(pkNow()));
  int n = static_cast<int>(std::strlen(digits));
  // Takes the last seven digits of the time, last digit first, so the fastest changing digit
  // leads. A time of 1700000123 gives 3210000, and a database volume is then named prefix,
  // D3210000 and .DBV. The eighth byte stays zero and ends the string.
  char reversed[8] = {};
  int k = 0;
  for (int i = n - 1; i >= 0 && k < 7; --i) reversed[k++] = digits[i];
  const char* letter = kind == kDb ? "D" : (kind == kLog ? "L" : "C");
  const char* ext = kind == kDb || kind == kDbCopy ? ".DBV" : ".LOG";
  std::snprintf(request->volumeName, sizeof(request->volumeName), "%s%s%s%s", prefix, letter, reversed, ext);
  pkReleaseMutex(&s->mutex);
}

// Finds how many copies a new volume should get: the highest number that an existing volume of the
// kind has, or 0 when there are no volumes. Each failure path gives back what was obtained so far,
// and the count stays 0.
int DetermineMaxCopies(SpcVars* s, bool db, int32_t* count) {
  *count = 0;
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) {
    OUT_DIAG("Unable to create transaction~");
    return -1;
  }
  TRACE(TR_FORMAT, db ? "DetermineMaxCopies: opening query to determine if copy volumes exist for DB volumes\n"
                      : "DetermineMaxCopies: opening query to determine if copy volumes exist for LOG volumes\n");
  auto* q = static_cast<ssLvmQueryDesc*>(PK_ALLOC(sizeof(ssLvmQueryDesc)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssLvmQueryDesc", static_cast<int>(sizeof(ssLvmQueryDesc)));
    tmAbort(tid);
    return 3;
  }
  std::memset(q, 0, sizeof(*q));
  int rc = db ? db::Storage().openQueryDbVolume(tid, q) : db::Storage().openQueryLogVolume(tid, q);
  if (rc != 0) {
    OUT_DIAG(db ? "Could not query DB Volumes, rc =%d.~" : "Could not query LOG Volumes, rc =%d.~", rc);
    PK_FREE(q);
    tmAbort(tid);
    return rc;
  }
  int highest = 0, lowest = 0, volumes = 0;
  bool warned = false;
  while ((db ? db::Storage().getNextDbVolume(q) : db::Storage().getNextLogVolume(q)) == 0) {
    // The first name is the volume itself and the next two are its possible copies, so the result
    // lies between 0 and 2.
    int copies = (q->names[1][0] != '\0' ? 1 : 0) + (q->names[2][0] != '\0' ? 1 : 0);
    TRACE(TR_FORMAT, db ? "DetermineMaxCopies: DB volume %s has %d copies\n"
                        : "DetermineMaxCopies: LOG volume %s has %d copies\n",
          q->names[0], copies);
    // Volumes with differing numbers of copies are reported once per call. With 1, 2 and 1 copies
    // the second volume raises the message, the third stays silent, and the result is 2.
    if (volumes > 0 && copies != highest && !warned) {
      outMsgf(db ? 4428 : 4427);
      warned = true;
    }
    if (volumes == 0 || copies > highest) highest = copies;
    if (volumes == 0 || copies < lowest) lowest = copies;
    ++volumes;
  }
  if (db)
    db::Storage().closeQueryDbVolume(q);
  else
    db::Storage().closeQueryLogVolume(q);
  // The descriptor can go only after the query that uses it has been closed.
  PK_FREE(q);
  pkAcquireMutex(&s->mutex);
  if (db)
    s->dbMaxCopies = highest;
  else
    s->logMaxCopies = highest;
  pkReleaseMutex(&s->mutex);
  TRACE(TR_FORMAT, "DetermineMaxCopies: maxcopies = %d, mincopies=%d\n", highest, lowest);
  tmEnd(tid);
  *count = highest;
  return 0;
}

// Extends the kind onto defined space: 0, or -1 without a transaction.
int TryToExtend(SpcVars* s, bool db) {
  pkAcquireMutex(&s->mutex);
  int32_t pct = db ? s->dbExpansionPct : s->logExpansionPct;
  pkReleaseMutex(&s->mutex);
  Figures f = Gather(db, pct);
  // Space that is defined but not yet in use. With 100000 pages available and 70000 assigned it is
  // 30000 pages or 117 MB, which covers a need of 78 MB. With 95000 assigned it is 19 MB, which
  // does not.
  int32_t maxExtendPages = f.available - f.assigned;
  int32_t maxExtendMb = maxExtendPages / 256;
  bool sufficient = maxExtendMb >= f.neededMb;
  TRACE(TR_FORMAT,
        "%s: availablePages=%d, assignedPages=%d, maxExtendPages=%d, maxExtendMB=%d\ninUseMB=%d, neededPct=%6.3f, "
        "neededPages=%d, neededMB=%d extensionsufficient = %s\n",
        db ? "SpcTryToExtendDb" : "SpcTryToExtendLog", f.available, f.assigned, maxExtendPages, maxExtendMb,
        f.assigned / 256, f.neededPct, f.neededPages, f.neededMb, TF(sufficient));
  // Less than 1 MB can't be requested. The expand flag stays set, which sends SpcExpand on to
  // create a volume.
  if (maxExtendPages < 256) return 0;
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) {
    OUT_DIAG("Unable to create transaction~");
    return -1;
  }
  // Takes what is there when it isn't enough. The 19 MB of the example are used, and the flag
  // stays on for the rest.
  int32_t mb = maxExtendMb < f.neededMb ? maxExtendMb : f.neededMb;
  int32_t value = 0;
  int rc = 0;
  if (db) {
    TRACE(TR_FORMAT, "SpcTryToExtendDb: calling ssExtendDb to extend Db by %d MB\n", mb);
    rc = db::Storage().extendDb(tid, mb, &value);
    TRACE(TR_FORMAT, "SpcTryToExtendDb: return from ssExtendDB is %d\n", rc);
  } else {
    TRACE(TR_FORMAT, "SpcTryToExtendLog: calling ssExtendLog to extend Log by %d MB\n", mb);
    rc = db::Storage().extendLog(tid, mb, &value, nullptr);
    TRACE(TR_FORMAT, "SpcTryToExtendLog: return from ssExtendLog is %d\n", rc);
    // Without a stream the extension runs as a process of its own, which
    // reports its end (2268): the trigger waits for it before it goes on,
    // so that what follows sees the log extended.
    if (rc == 0 && value > 0)
      while (procIsActive(value) != 0) pkDelayThread(100);
  }
  // A failed extension is not passed on as an error. The flag is left on, so SpcExpand still tries
  // with a new volume.
  if (rc != 0) {
    tmAbort(tid);
    return 0;
  }
  tmEnd(tid);
  // The message for the log is left out when the extension ran as its own process, because that
  // process has reported its end already.
  if (db)
    outMsgf(2248, "SPACE TRIGGER");
  else if (value == 0)
    outMsgf(2268, lvmQueryAssigned(LVM_LOG) / 256);
  // Clearing the flag is what tells SpcExpand that no new volume is needed. It happens only after
  // the extension has succeeded.
  if (sufficient) {
    TRACE(TR_FORMAT, db ? "SpcTryToExtendDb: Turning Off expandDb since extend was sufficient.\n"
                        : "SpcTryToExtendLog: Turning Off expandLog since extend was sufficient.\n");
    pkAcquireMutex(&s->mutex);
    (db ? s->expandDb : s->expandLog) = 0;
    pkReleaseMutex(&s->mutex);
  }
  return 0;
}

// Creates, formats and defines a new volume of the kind with its copies and
// extends onto it.
int ExpandKind(SpcVars* s, bool db) {
  const char* who = db ? "SpcExpandDb" : "SpcExpandLog";
  pkAcquireMutex(&s->mutex);
  int32_t pct = db ? s->dbExpansionPct : s->logExpansionPct;
  pkReleaseMutex(&s->mutex);
  // The percentage may have been set to 0 by a removal since the evaluation, and Gather would
  // still ask for 4 MB.
  if (pct == 0) {
    TRACE(TR_FORMAT, db ? "SpcEpanddDb: expansion percent is 0, returning\n"
                        : "SpcEpandLog: expansion percent is 0, returning\n");
    return 0;
  }
  int32_t copies = 0;
  int rc = DetermineMaxCopies(s, db, &copies);
  // Not knowing the number of copies doesn't stop the expansion: the failure is reported and the
  // volume is created without copies.
  if (rc != 0) {
    outMsgf(db ? 4416 : 4419, rc);
    copies = 0;
  }
  Figures f = Gather(db, pct);
  TRACE(TR_FORMAT, "%s: availablePages=%d, assignedPages=%d, inUseMB=%d, neededPct=%6.3f, neededPages=%d, neededMB=%d\n",
        db ? "SpcEpanddDb" : "SpcEpanddLog", f.available, f.assigned, f.assigned / 256, f.neededPct, f.neededPages,
        f.neededMb);
  // The same test as in MaxMaxWouldBeExceeded, made before anything is created on disk.
  if (static_cast<int64_t>(f.neededPages) + f.assigned > (db ? kDbHardLimit : kLogHardLimit)) {
    TRACE(TR_FORMAT, db ? "SpcEpanddDb: Db would be > 500GB after expansion\n"
                        : "SpcEpanddLog: Log would be > 5GB after expansion\n");
    // Both flags change in one hold. The request is withdrawn and the kind is marked, so later
    // evaluations don't come back here while it stays full and the growth still doesn't fit.
    pkAcquireMutex(&s->mutex);
    (db ? s->expandDb : s->expandLog) = 0;
    (db ? s->dbMaxMaxReached : s->logMaxMaxReached) = 1;
    pkReleaseMutex(&s->mutex);
    outMsgf(db ? 4432 : 4426);
    return db ? 194 : 195;
  }
  auto* request = static_cast<FormatVolumeRequest*>(PK_ALLOC(sizeof(FormatVolumeRequest)));
  auto* copy = static_cast<FormatVolumeRequest*>(PK_ALLOC(sizeof(FormatVolumeRequest)));
  // Either allocation may have failed alone, so the one that succeeded is released before leaving.
  if (request == nullptr || copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "FormatVolumeRequest", static_cast<int>(sizeof(FormatVolumeRequest)));
    if (request != nullptr) PK_FREE(request);
    if (copy != nullptr) PK_FREE(copy);
    return 3;
  }
  std::memset(request, 0, sizeof(*request));
  GenerateName(s, db ? kDb : kLog, request);
  request->state = PS_FMT_CREATED;
  request->stream = nullptr;
  request->fileType = db ? PS_FILE_DBVOL : PS_FILE_LOGVOL;
  request->background = 0;
  std::snprintf(request->commandName, sizeof(request->commandName), "%s",
                db ? "DB SPACE TRIGGER" : "LOG SPACE TRIGGER");
  HiLo64 size{};
  // A 32-bit MB count fits the low half, and the high half stays zero from the initialisation. The
  // request takes the size as decimal text.
  size.lo = static_cast<uint32_t>(f.neededMb);
  I64toCh(size, request->formatSize, 10);
  rc = psFormatVolumeThread(request);
  TRACE(TR_FORMAT, "%s: return code %d from psFormatVolumeThread for %s\n", who, rc, request->volumeName);
  // Without the volume itself there is nothing to copy or extend onto. The expand flag stays set,
  // and the next evaluation decides afresh.
  if (rc != 0) {
    outMsgf(db ? 4430 : 4429, request->volumeName);
    PK_FREE(copy);
    PK_FREE(request);
    return rc;
  }
  outMsgf(db ? 2240 : 2260, request->volumeName);
  // A copy that fails to format or to be defined costs just that copy; the loop goes on with the
  // next and the new volume is kept.
  for (int c = 0; c < copies; ++c) {
    // The first copy needs no wait, since its letter C already sets its name apart from the
    // volume's D or L.
    if (c > 0) pkDelayThread(kCopyWaitMs);
    // Takes over size, command name and the other settings of the volume. The fields that differ,
    // and those the first format may have changed, are set again below.
    std::memcpy(copy, request, sizeof(*copy));
    GenerateName(s, db ? kDbCopy : kLogCopy, copy);
    copy->state = PS_FMT_CREATED;
    copy->formatResult = 0;
    copy->fileType = db ? PS_FILE_DB : PS_FILE_LOG;
    int frc = psFormatVolumeThread(copy);
    TRACE(TR_FORMAT, "%s: return code %d from psFormatVolumeThread for %s\n", who, frc, copy->volumeName);
    if (frc != 0) {
      outMsgf(db ? 4417 : 4420, copy->volumeName, request->volumeName);
      continue;
    }
    tmTxnDesc* tid = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) {
      OUT_DIAG("Error beginning define copy transaction.~");
      // The remaining copies are given up, but the extension onto the new volume still follows.
      break;
    }
    // Room for two names, one after the other. The message below takes the second.
    char names[2 * SS_LVM_NAME_SIZE] = {};
    int32_t codes[2] = {0, 0};
    int drc = db ? db::Storage().defineDbCopy(tid, request->volumeName, copy->volumeName, 1, names, codes)
                 : db::Storage().defineLogCopy(tid, request->volumeName, copy->volumeName, 1, names, codes);
    TRACE(TR_FORMAT, db ? "SpcExpandDb: return code %d from ssDefineDbCopy for %s\n"
                        : "SpcExpandLog: return code %d from ssDefineLogCopy for %s\n",
          drc, copy->volumeName);
    if (drc != 0) {
      outMsgf(db ? 4418 : 4421, request->volumeName, copy->volumeName);
      tmAbort(tid);
      continue;
    }
    outMsgf(db ? 2241 : 2261, names + SS_LVM_NAME_SIZE);
    tmEnd(tid);
  }
  PK_FREE(copy);
  PK_FREE(request);
  // TryToExtend gathers its figures anew, so the space of the new volume enters into both the
  // available pages and the need computed from them.
  rc = TryToExtend(s, db);
  TRACE(TR_FORMAT, db ? "SpcExpandDb: return code %d from SpcTryToExtendDb.\n"
                      : "SpcExpandLog: return code %d from SpcTryToExtendLog.\n",
        rc);
  if (rc != 0) return rc;
  TRACE(TR_FORMAT, db ? "SpcExpandDb: Turning Off expandDb after expand.\n"
                      : "SpcExpandLog: Turning Off expandLog after expand.\n");
  // The request counts as served even if less than the need could be added. If the kind is still
  // full, the next evaluation sets the flag again.
  pkAcquireMutex(&s->mutex);
  (db ? s->expandDb : s->expandLog) = 0;
  pkReleaseMutex(&s->mutex);
  return 0;
}

// Serves the log first and then the database, each in two stages: defined space, then a new volume
// if the flag is still on. The return codes of both stages are not looked at, so trouble with one
// kind doesn't keep the other from its turn, and the result is 0 in every case.
int SpcExpand(SpcVars* s) {
  outMsgf(4412);
  for (bool db : {false, true}) {
    pkAcquireMutex(&s->mutex);
    bool expand = (db ? s->expandDb : s->expandLog) != 0;
    pkReleaseMutex(&s->mutex);
    if (!expand) continue;
    TRACE(TR_FORMAT, db ? "SpcExpand: TryToExtendDb\n" : "SpcExpand: TryToExtendLog\n");
    TryToExtend(s, db);
    pkAcquireMutex(&s->mutex);
    expand = (db ? s->expandDb : s->expandLog) != 0;
    pkReleaseMutex(&s->mutex);
    if (!expand) continue;
    TRACE(TR_FORMAT, db ? "SpcExpand: TryToExpandDb\n" : "SpcExpand: TryToExpandLog\n");
    // Where creating volumes is not allowed, the expansion ends with the defined space and the
    // flag stays set.
    if (psFmtVolCreateAllowed() != 0)
      ExpandKind(s, db);
    else
      TRACE(TR_FORMAT, db ? "SpcExpand: psFmtVolCreateAllowed is False, no Db Expansion allowed\n"
                          : "SpcExpand: psFmtVolCreateAllowed is False, no Log Expansion allowed\n");
  }
  outMsgf(4415);
  return 0;
}

// Runs one expansion and ends. It evaluates again instead of relying on the agent's result,
// because the mutex was free between the two and the space, the settings or a backup may have
// changed. This second evaluation is also the one that issues the trigger message.
int SpcTriggerThread(void*) {
  SpcVars* s = Spcv();
  if (s == nullptr) return 0;
  pkAcquireMutex(&s->mutex);
  // The agent may begin a thread while another is about to set its flag, since TriggerExpansion
  // lets the mutex go in between. The later one leaves here without touching the flag of the
  // first.
  if (s->expansionRunning != 0) {
    EndCounted(s);
    pkReleaseMutex(&s->mutex);
    return 0;
  }
  s->expansionRunning = 1;
  pkReleaseMutex(&s->mutex);
  TRACE(TR_FORMAT, "SpcTriggerThread: Checking Criteria\n");
  TRACE(TR_FORMAT, "SpcTriggerThread: Acquiring SPCV\n");
  pkAcquireMutex(&s->mutex);
  if (TriggerExpansion(s, true) == 0) {
    pkReleaseMutex(&s->mutex);
    TRACE(TR_FORMAT, "SpcTriggerThread: Exiting because criteria no longer true\n");
  } else if (db::Backup().isBackupRunning() != 0) {
    TRACE(TR_FORMAT, "SpcTriggerThread: Backup is running - exiting \n");
    TRACE(TR_FORMAT, "SpcTriggerThread: Releasing SPCV\n");
    pkReleaseMutex(&s->mutex);
  } else {
    TRACE(TR_FORMAT, "SpcTriggerThread: Releasing SPCV\n");
    // The expansion formats volumes and can take long, so it must run without the mutex. Signals,
    // registrations and queries go on meanwhile, and expansionRunning keeps other expansions out.
    pkReleaseMutex(&s->mutex);
    int rc = SpcExpand(s);
    TRACE(TR_FORMAT, "SpcTriggerThread: Return code from SpcExpand is %d\n", rc);
  }
  TRACE(TR_FORMAT, "SpcTriggerThread: Reacquiring SPCV\n");
  pkAcquireMutex(&s->mutex);
  // The flag is cleared before the broadcast in EndCounted, so a waiter for either the flag or the
  // count finds both up to date. After the mutex is released the record may be freed, and only
  // traces follow.
  s->expansionRunning = 0;
  EndCounted(s);
  TRACE(TR_FORMAT, "SpcTriggerThread: Releasing SPCV\n");
  pkReleaseMutex(&s->mutex);
  TRACE(TR_FORMAT, "SpcTriggerThread: ExitThread.\n");
  return 0;
}

// Mutex held: 0, or 4 when the expansion thread cannot be started.
int CheckTrigger(SpcVars* s) {
  // The cheap tests come first, so nothing is queried during a backup or a running expansion.
  // Messages are off here because the thread begun below evaluates again and issues them.
  if (db::Backup().isBackupRunning() == 0 && s->expansionRunning == 0 && TriggerExpansion(s, false) != 0) {
    TRACE(TR_FORMAT, "CheckTrigger: Starting SpcTriggerThread\n");
    if (BeginCounted(s, SpcTriggerThread, "SpcTriggerThread") != 0) {
      OUT_DIAG("Error creating space expansion thread.~");
      return 4;
    }
    return 0;
  }
  TRACE(TR_FORMAT, "CheckTrigger: expansion not triggered.\n");
  return 0;
}

// Waits for signals and has the triggers checked after each. It holds the mutex except inside the
// evaluation, the wait and the retry pause. It doesn't wait for an expansion it has begun.
int SpcTriggerAgent(void*) {
  SpcVars* s = Spcv();
  if (s == nullptr) return 0;
  TRACE(TR_FORMAT, "SpcTriggerAgent: Space Trigger Agent starting.\n");
  pkAcquireMutex(&s->mutex);
  // Two agents can meet when the last trigger is removed and a new one registered before the first
  // agent has run: agentRunning is still 0 then, and registration begins another.
  if (s->agentRunning != 0) {
    EndCounted(s);
    pkReleaseMutex(&s->mutex);
    TRACE(TR_FORMAT, "SpcTriggerAgent: Terminating. Another agent is running\n");
    return 0;
  }
  s->agentRunning = 1;
  TRACE(TR_FORMAT, "SpcTriggerAgent: About to loop for check  and signal wait.\n");
  for (;;) {
    // Must come before the check. CheckTrigger lets the mutex go, and a signal arriving then sets
    // this to 1 again, so the wait below is skipped. Clearing it after the check would lose that
    // signal.
    s->triggercheck = 0;
    TRACE(TR_FORMAT, "SpcTriggerAgent 1: triggercheck is %s\n", TF(s->triggercheck));
    if (s->triggerDefined == 0) break;
    while (CheckTrigger(s) != 0) {
      // Released for the pause so that registration and removal aren't held up for 30 seconds. If
      // the last trigger is removed meanwhile, the next CheckTrigger gives 0 and the loop ends.
      pkReleaseMutex(&s->mutex);
      OUT_DIAG("Space trigger agent stalled - retry in 30 seconds.~");
      pkDelayThread(kStallRetryMs);
      pkAcquireMutex(&s->mutex);
    }
    TRACE(TR_FORMAT, "SpcTriggerAgent 2: triggercheck is %s\n", TF(s->triggercheck));
    // Wakeups for other reasons, such as the end of an expansion thread, leave triggercheck at 0
    // and lead back to the wait.
    while (s->triggercheck == 0) {
      TRACE(TR_FORMAT, "SpcTriggerAgent: waiting on triggerCond\n");
      pkWaitCondition(&s->triggerCond, &s->mutex);
    }
    TRACE(TR_FORMAT, "SpcTriggerAgent: trigger checking.\n");
  }
  TRACE(TR_FORMAT, "SpcTriggerAgent: trigger no longer defined. Exiting.\n");
  // Cleared in the same hold in which triggerDefined was found to be 0. A registration therefore
  // either sees a running agent that will still look at its trigger, or none and begins a new one.
  s->agentRunning = 0;
  EndCounted(s);
  pkReleaseMutex(&s->mutex);
  TRACE(TR_FORMAT, "SpcTriggerAgent: Trigger Agent ending.\n");
  return 0;
}

// The caller holds the mutex. The flag is what counts; the broadcast only wakes an agent that is
// already waiting.
void Signal(SpcVars* s) {
  s->triggercheck = 1;
  pkBroadcastCondition(&s->triggerCond);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration, removal, signalling
// ---------------------------------------------------------------------------

int spcRegisterTrigger(int kind, int32_t fullPct, int32_t expansionPct, const char* prefix, int prefixLength,
                       int32_t maxSize) {
  DbVars* dbv = DbAnchor();
  PK_ASSERT(dbv != nullptr, "SPCTRIG001");
  if (kind != kDb && kind != kLog) {
    OUT_DIAG("trigger type is neither DB nor LOG.~");
    return 4581;
  }
  // Room for the terminating zero is kept, so lengths 0 to 259 pass. An empty prefix may come with
  // a null pointer.
  if (prefixLength < 0 || prefixLength >= kPrefixSize || (prefixLength > 0 && prefix == nullptr)) {
    OUT_DIAG("The space trigger prefix is longer than %d characters.~", kPrefixSize - 1);
    return 4581;
  }
  if (dbv->SPCV == nullptr) {
    TRACE(TR_FORMAT, "spcRegisterTrigger: allocating %d bytes for spcVars\n", 616);
    pkAcquireMutex(&dbv->mutex);
    // Looked at again under the mutex of the anchor: two registrations can both find no record at
    // first, and the second must not replace the one the first has made.
    if (dbv->SPCV == nullptr) {
      auto* s = static_cast<SpcVars*>(PK_ALLOC(sizeof(SpcVars)));
      if (s == nullptr) {
        pkReleaseMutex(&dbv->mutex);
        outMsgf(132, __FILE__, __LINE__, "SPCV", 616);
        return 3;
      }
      // Zero means no trigger, no thread and no request, so the new record is valid before any
      // setting is stored.
      std::memset(s, 0, sizeof(*s));
      pkCreateMutex(&s->mutex);
      pkCreateCondition(&s->triggerCond);
      // Set last, when the mutex and the condition exist, since the other functions take any
      // record they find here as ready for use.
      dbv->SPCV = s;
    }
    pkReleaseMutex(&dbv->mutex);
  }
  SpcVars* s = Spcv();
  TRACE(TR_FORMAT, "spcRegisterTrigger: acquiring trigger mutex\n");
  pkAcquireMutex(&s->mutex);
  char* target = kind == kDb ? s->dbPrefix : s->logPrefix;
  if (kind == kDb) {
    s->dbFullPct = fullPct;
    s->dbExpansionPct = expansionPct;
    s->dbMaxSize = maxSize;
  } else {
    s->logFullPct = fullPct;
    s->logExpansionPct = expansionPct;
    s->logMaxSize = maxSize;
  }
  if (prefixLength > 0) std::memcpy(target, prefix, static_cast<size_t>(prefixLength));
  // The caller's prefix need not end in a zero. With length 0 this empties a prefix left from
  // before.
  target[prefixLength] = '\0';
  TRACE(TR_FORMAT, "spcRegisterTrigger: signalling trigger agent - have >0 full pct\n");
  int rc = 0;
  // Three cases: an agent follows the trigger already and is only woken, an agent is on its way
  // out and is kept, or none is there and one is begun.
  if (s->triggerDefined != 0) {
    if (s->dbFullPct > 0 || s->logFullPct > 0) {
      TRACE(TR_FORMAT, "spcRegisterTrigger: signalling triggercond\n");
      Signal(s);
    }
  } else if (s->agentRunning != 0) {
    // An agent that is about to see the removal of the last trigger takes
    // the new one instead of ending without an agent to follow it.
    s->triggerDefined = 1;
    Signal(s);
  } else {
    // Set before the thread starts, because the agent ends at once when it finds no trigger
    // defined.
    s->triggerDefined = 1;
    TRACE(TR_FORMAT, "spcRegisterTrigger: starting SpcTriggerAgent\n");
    if (BeginCounted(s, SpcTriggerAgent, "SpcTriggerAgent") != 0) {
      OUT_DIAG("Unable to begin SpcTriggerAgent.~");
      rc = 4;
    }
  }
  pkReleaseMutex(&s->mutex);
  return rc;
}

// Clears the settings of one kind and leaves the other alone. Without a record it reports success,
// so removing twice does no harm. It doesn't wait for the agent or a running expansion to end.
int spcRemoveTrigger(int kind) {
  if (kind != kDb && kind != kLog) {
    OUT_DIAG("trigger type is neither DB nor LOG.~");
    return -1;
  }
  SpcVars* s = Spcv();
  if (s == nullptr) {
    TRACE(TR_FORMAT, "spcRemoveTrigger: No trigger structure on entrance.\n");
    return 0;
  }
  pkAcquireMutex(&s->mutex);
  if (kind == kDb) {
    TRACE(TR_FORMAT, "spcRemoveTrigger: removing db  trigger\n");
    s->dbFullPct = s->dbExpansionPct = s->dbMaxSize = 0;
    s->dbPrefix[0] = '\0';
  } else {
    TRACE(TR_FORMAT, "spcRemoveTrigger: removing log trigger\n");
    s->logFullPct = s->logExpansionPct = s->logMaxSize = 0;
    s->logPrefix[0] = '\0';
  }
  if (s->dbExpansionPct == 0 && s->logExpansionPct == 0) {
    TRACE(TR_FORMAT, "spcRemoveTrigger: Both db and log space triggers are disabled\n");
    s->triggerDefined = 0;
  }
  TRACE(TR_FORMAT, "spcRemoveTrigger: signalling triggerCond\n");
  // Signalled in either case: the agent sleeps until triggercheck is set, and would not notice
  // otherwise that it should end.
  Signal(s);
  pkReleaseMutex(&s->mutex);
  return 0;
}

// Returns without waiting for the check. Several calls before the agent gets to run merge into one
// check, since triggercheck is a flag and not a count.
void spcSignalTriggerAgent() {
  SpcVars* s = Spcv();
  if (s == nullptr) return;
  pkAcquireMutex(&s->mutex);
  if (s->triggerDefined != 0) {
    Signal(s);
    TRACE(TR_FORMAT, "SpcSignalTriggerAgent : Signalling-triggercheck is %s\n", TF(s->triggercheck));
  }
  pkReleaseMutex(&s->mutex);
}

int SpcIsTriggerDefined() {
  SpcVars* s = Spcv();
  if (s == nullptr) return 0;
  pkAcquireMutex(&s->mutex);
  int defined = s->triggerDefined != 0 ? 1 : 0;
  pkReleaseMutex(&s->mutex);
  return defined;
}

int spcIsTriggerEnabled(int kind) {
  SpcVars* s = Spcv();
  if (s == nullptr) return 0;
  if (kind != kDb && kind != kLog) {
    OUT_DIAG("trigger type is neither DB nor LOG.~");
    return 0;
  }
  pkAcquireMutex(&s->mutex);
  int32_t full = kind == kDb ? s->dbFullPct : s->logFullPct;
  int32_t exp = kind == kDb ? s->dbExpansionPct : s->logExpansionPct;
  pkReleaseMutex(&s->mutex);
  // Where volumes may be created, a trigger needs an expansion percentage as well to count as
  // enabled; elsewhere the full percentage is enough. With 80 and 0 the result is 0 in the first
  // case and 1 in the second.
  if (psFmtVolCreateAllowed() != 0) return full >= 1 && exp > 0 ? 1 : 0;
  return full > 0 ? 1 : 0;
}

// Gives 0 when no expansion is running and -1 when one still is after the timeout. Every wakeup
// counts as 100 ms, so early wakeups can make the real wait shorter than timeoutMs.
int SpcWaitIdleForTest(int timeoutMs) {
  SpcVars* s = Spcv();
  if (s == nullptr) return 0;
  pkAcquireMutex(&s->mutex);
  for (int waited = 0; s->expansionRunning != 0 && waited < timeoutMs; waited += 100)
    pkTimedWaitCondition(&s->triggerCond, &s->mutex, 100);
  int busy = s->expansionRunning;
  pkReleaseMutex(&s->mutex);
  return busy != 0 ? -1 : 0;
}

// Any kind other than kDb is answered with the flag of the log.
int SpcMaxMaxReachedForTest(int kind) {
  SpcVars* s = Spcv();
  if (s == nullptr) return 0;
  pkAcquireMutex(&s->mutex);
  int v = kind == kDb ? s->dbMaxMaxReached : s->logMaxMaxReached;
  pkReleaseMutex(&s->mutex);
  return v;
}

void SpcReleaseForTest() {
  DbVars* dbv = DbAnchor();
  SpcVars* s = Spcv();
  if (s == nullptr) return;
  // With both kinds removed triggerDefined is 0, and the signal makes the agent end, which the
  // count below waits for.
  spcRemoveTrigger(kDb);
  spcRemoveTrigger(kLog);
  pkAcquireMutex(&s->mutex);
  // A thread begun but not yet running has not set its flag: the count
  // covers it.
  for (int waited = 0; s->threadsBegun != 0 && waited < 60000; waited += 100)
    pkTimedWaitCondition(&s->triggerCond, &s->mutex, 100);
  bool running = s->threadsBegun != 0;
  pkReleaseMutex(&s->mutex);
  if (running) return;  // a thread still uses it: kept
  // Taken off the anchor before it is destroyed, so that Spcv no longer hands it out and a later
  // registration creates a new one.
  dbv->SPCV = nullptr;
  pkDestroyCondition(&s->triggerCond);
  pkDestroyMutex(&s->mutex);
  PK_FREE(s);
}
