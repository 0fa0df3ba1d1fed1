// The server start-up: the components brought up in their fixed order for
// each of the nine start types, the ready messages and the master thread's
// wait for the stop; the server monitor thread; the synchronisation of
// TXNGROUPMAX with the database server; and the check of the system date
// that guards date-driven deletions.
//
// Declared in contract/admstart.h (admStartServer, admCheckServerDate) and
// startup/server_start_int.h (the table of start-up calls, the monitor). The
// order and its reasons are in startup/README.md ("Server start-up sequence").
#include <atomic>
#include <cstring>

#include "dbbackup/ic.h"
#include "contract/adm.h"
#include "bitfile/bf.h"
#include "bitfile/df.h"
#include "database/db.h"
#include "device/pvr.h"
#include "inventory/im.h"
#include "contract/admstart.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/res.h"
#include "startup/server_role_int.h"
#include "startup/server_start_int.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "san/na.h"
#include "server/cc.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "storage/ds.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

constexpr int kMonitorPeriodMs = 60 * 1000;
constexpr int kStartTimeLeadMinutes = 2;
// How long the start-up waits for its TCP/IP port to be listened on.
constexpr int64_t kListenBoundMs = 10000;
constexpr int64_t kClockBackAllowedSeconds = 3600;
constexpr int64_t kClockAheadAllowedSeconds = 30LL * 24 * 3600;

// The administration table and its date row.
constexpr const char* kAdminAttributes = "Administrative.Attributes";
constexpr const char* kDateCheckKey = "DATE_CHECK";
constexpr int kAdminAttributesColumns = 24;
constexpr int kDateCheckColumn = 3;

// Product information items of the welcome message: the full name and the
// maker.
constexpr int kProductFullName = 4;
constexpr int kProductMaker = 2;

// Results of dbInit that have messages of their own.
constexpr int kDbDownLevel = 6;
constexpr int kDbServerDbDownLevel = 7;
constexpr int kDbUpLevel = 66;

std::atomic<int32_t> gServerRunning{0};
std::atomic<bool> gStopMonitor{false};
std::atomic<int> gMonitorRounds{0};

int BeginMonitorThread() {
  int number = 0;
  if (pkBeginNamedThread(adm::AdmServerMonitorThread, nullptr, nullptr, &number, "AdmServerMonitorThread") != 0)
    return -1;
  pkDetachThread(number);
  return 0;
}

adm::StartSteps& StepsInForce() {
  static adm::StartSteps steps = adm::DefaultStartSteps();
  return steps;
}

bool Runs(int type, std::initializer_list<int> types) {
  for (int t : types)
    if (t == type) return true;
  return false;
}

}  // namespace

namespace adm {

// The writer of the activity log, when the stored retention asks for it.
int StartActivityLog() {
  admVars* vars = admGetVars();
  if (vars == nullptr) return 0;
  pkAcquireMutex(&vars->mutex);
  int16_t days = vars->actLogRetention;
  pkReleaseMutex(&vars->mutex);
  return days >= 1 ? AdmActivityLogInit() : 0;
}

StartSteps DefaultStartSteps() {
  StartSteps s{};
  s.resInit = admResInit;
  s.procInit = procInit;
  s.tmInit = tmInit;
  s.dbInit = dbInit;
  s.smInit = smInit;
  s.psCommInit = psCommInit;
  s.psCommInitOutbound = psCommInitOutbound;
  s.commListening = [] { return psCommListening(kListenBoundMs); };
  s.csInit = csInit;
  s.admInitPart1 = admInitPart1;
  s.pvrInitPart1 = pvrInitPart1;
  s.naInit = naInit;
  s.ssProcessDevconfig = ssProcessDevconfig;
  s.smAdjustTime = smAdjustTime;
  s.smCancelOldSess = smCancelOldSess;
  s.admInitPart2 = admInitPart2;
  s.actLogInit = StartActivityLog;
  s.pvrInitPart2 = pvrInitPart2;
  s.syncOptions = SyncOptionsWithDBServer;
  s.ssInit = ssInit;
  s.dsInit = DsInit;
  s.dfInit = DfInit;
  s.dfStartMigration = DfStartMigration;
  s.bfInit = bfInit;
  s.icInit = icInit;
  s.icHalt = icHalt;
  s.pmInit = pmInit;
  s.imInit = imInit;
  s.ccInit = ccInit;
  s.csStartManager = CsStartScheduleManager;
  s.beginMonitor = BeginMonitorThread;
  s.smReleaseDomain = smReleaseDomain;
  s.smSetServerReady = smSetServerReady;
  s.waitShutdown = pkWaitShutdown;
  s.resCheckStatus = admResCheckStatus;
  return s;
}

StartSteps& Steps() { return StepsInForce(); }

int AdmServerMonitorThread(void*) {
  pkDelayThread(kMonitorPeriodMs);
  while (!gStopMonitor.load()) {
    const StartSteps& s = Steps();
    s.smAdjustTime();
    s.resCheckStatus();
    gMonitorRounds.fetch_add(1);
    pkDelayThread(kMonitorPeriodMs);
  }
  return 0;
}

void StopMonitorForTest(bool stop) { gStopMonitor.store(stop); }

int MonitorRoundsForTest() { return gMonitorRounds.load(); }

int SyncOptionsWithDBServer() {
  OptionValue value{};
  int rc = smQueryServerOption("TXNGROUPMAX", &value);
  if (rc != 0) {
    OUT_DIAG("Unable to obtain the server's TXNGROUPMAX value; rc=%d.~", rc);
    return -1;
  }
  rc = SetServerOption("TXNGROUPMAX", &value);
  if (value.kind == OPT_KIND_TEXT && value.text != nullptr) PK_FREE(value.text);
  if (rc != OPT_SET_OK) {
    OUT_DIAG("Unable to set the local verion of the option TXNGROUPMAX; rc=%d.~", rc);
    return -1;
  }
  return 0;
}

bool PortUnavailable(const StartSteps& s) {
  int port = s.commListening != nullptr ? s.commListening() : 0;
  if (port == 0) return false;
  outMsgf(8230, port);
  return true;
}

void MarkServerRunning(int running) { gServerRunning.store(running != 0 ? 1 : 0); }

void ResetFlagsForTest() {
  adm::gDateValid.store(1);
  gServerRunning.store(0);
}

}  // namespace adm

// ---------------------------------------------------------------------------
// The start-up
// ---------------------------------------------------------------------------

namespace {

int RunStartSteps(int startType, int upgrade) {
  const adm::StartSteps& s = adm::Steps();
  ServerOptions* options = optServerOptions();
  int32_t maxSessions = options != nullptr ? options->maxSessions : 0;

  // The start time, 2 minutes early: the sessions that this agent began on the
  // database server before it are those of an earlier run.
  PackedDate now;
  LocalDate(&now);
  if (options != nullptr) DateToBytes(DecrMins(now, kStartTimeLeadMinutes), options->startTime);

  if (startType < NormalStart || startType > NoConsoleNoExpireStart) {
    pkLogicAbort(
        "startUpMode == NormalStart || startUpMode == BackgroundStart || startUpMode == LVMOnlyStart || "
        "startUpMode == UtilityStart || startUpMode == LoadStart || startUpMode == NoInventoryExpireStart || "
        "startUpMode == NoConsoleStart || startUpMode == RunfileStart || startUpMode == NoConsoleNoExpireStart",
        __FILE__, __LINE__, "BADSTARTMODE");
    return -1;
  }
  // In the server role DUMPDB and UNLOADDB only read the local database:
  // their start is the utility start, which opens it and serves nothing; an
  // inventory that cannot be used (20) is no reason not to dump it.
  const bool dumpStart = pkIsServerRole() != 0 && startType == LVMOnlyStart;
  if (dumpStart) startType = UtilityStart;
  const bool utility = startType == UtilityStart || startType == LoadStart;
  // The server role serves its own database; its utility starts open that
  // database through dbInit below.
  if (pkIsServerRole() != 0 && !utility) return adm::StartServerRole(startType, upgrade);

  s.resInit();
  if (s.procInit() != 0) return -1;
  if (s.tmInit(maxSessions + 32, utility ? 0 : 1) != 0) return -1;

  int rc = s.dbInit(0, 0, 0, 0, 0, 0, upgrade, 0, startType == UtilityStart ? 1 : 0);
  if (rc != 0) {
    if (rc == kDbDownLevel) outMsgf(995);
    if (rc == kDbServerDbDownLevel) outMsgf(983);
    if (rc == kDbUpLevel) outMsgf(996);
    return -1;
  }

  const bool console = !Runs(startType, {BackgroundStart, NoConsoleStart, RunfileStart, NoConsoleNoExpireStart});
  if (s.smInit(maxSessions, console ? 1 : 0, 0) != 0) return -1;
  if (pkIsServerRole() && !utility && s.csInit(maxSessions, 1) != 0) return -1;
  // The utility starts open no port: a utility mode run beside a live
  // server leaves its ports alone.
  if (utility) {
    if (s.psCommInitOutbound() != 0) return -1;
  } else if (startType != BackgroundStart && startType != RunfileStart && s.psCommInit() != 0) {
    return -1;
  }
  if (!utility && startType != BackgroundStart && startType != RunfileStart && adm::PortUnavailable(s)) return -1;

  if (!utility) {
    if (s.admInitPart1(0, DATE_NONE) != 0) return -1;
    if (s.pvrInitPart1(1) != 0) {
      OUT_DIAG("PvrInitPart1 failed.~");
      return -1;
    }
    if (s.naInit(0) != 0) return -1;
    int32_t classId = 0;
    rc = s.ssProcessDevconfig("Storage Service", "", &classId);
    if (rc != 0) return rc;
    s.smAdjustTime();
    if (s.smCancelOldSess() != 0) {
      outMsgf(3602);
      return -1;
    }
    if (s.admInitPart2() != 0) return -1;
    if (pkIsServerRole() && s.actLogInit != nullptr) s.actLogInit();
    if (s.pvrInitPart2(1) != 0) return -1;
    if (s.syncOptions() != 0) OUT_DIAG("Unable to synconize options with the VEK server.");
    if (s.ssInit(0) != 0) return -1;
    if (s.bfInit() != 0) return -1;
    if (s.pmInit(options != nullptr ? options->pmCacheLimit : -1) != 0) return -1;
  }

  int32_t expInterval = options != nullptr ? options->expInterval : 0;
  int32_t expQuiet = options != nullptr ? options->expQuiet : 0;
  int32_t restoreInterval = options != nullptr ? options->restoreInterval : 0;
  if (Runs(startType, {BackgroundStart, UtilityStart, LoadStart, NoInventoryExpireStart, RunfileStart,
                       NoConsoleNoExpireStart})) {
    rc = s.imInit(maxSessions, 0, expInterval, expQuiet, restoreInterval, 0);
    if (utility) return rc == 0 ? 0 : (rc == 20 ? (dumpStart ? 0 : 20) : -1);
    if (rc != 0) return -1;
  }
  if (Runs(startType, {NormalStart, BackgroundStart, LVMOnlyStart, NoInventoryExpireStart, NoConsoleStart,
                       RunfileStart, NoConsoleNoExpireStart})) {
    if (s.imInit(maxSessions, 1, expInterval, expQuiet, restoreInterval, 0) != 0) return -1;
  }

  if (s.ccInit() != 0) return -1;
  if (pkIsServerRole() && s.csStartManager != nullptr) s.csStartManager();
  if (startType == NormalStart || startType == NoConsoleStart) s.beginMonitor();
  s.smReleaseDomain(0, 1);
  s.smSetServerReady();

  char fullName[PROD_INFO_SIZE];
  char maker[PROD_INFO_SIZE];
  if (prodGetInfo(fullName, kProductFullName) != 0) fullName[0] = '\0';
  if (prodGetInfo(maker, kProductMaker) != 0) maker[0] = '\0';
  // Running before the completion message: a stop signal sent as soon as
  // the message shows goes to the shutdown wait, not to the start-up's end.
  bool serving = startType != BackgroundStart && startType != RunfileStart;
  if (serving) gServerRunning.store(1);
  outMsgf(993);
  outMsgf(916, fullName, maker);
  if (!serving) return 0;

  s.waitShutdown();
  char agent[OUT_MAX_MESSAGE + 1];
  if (outFmtMsgf(agent, 25310) <= 0) agent[0] = '\0';
  outMsgf(991, agent);
  return 0;
}

}  // namespace

int admStartServer(int startType, int upgrade) {
  int rc = RunStartSteps(startType, upgrade);
  if (rc != 0) {
    // A start that cannot go on says so after its reason, and ends as a
    // stop does.
    char role[OUT_MAX_MESSAGE + 1];
    if (outFmtMsgf(role, pkIsServerRole() ? 25312 : 25310) <= 0) role[0] = '\0';
    outMsgf(29141, rc);
    outMsgf(991, role);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The date check
// ---------------------------------------------------------------------------

int admServerIsRunning() { return gServerRunning.load(); }

int startup::CheckServerDate(int* dateValid) {
  PackedDate now;
  LocalDate(&now);
  if (dateValid != nullptr) *dateValid = 0;
  admVars* vars = admGetVars();
  if (vars == nullptr) {
    OUT_DIAG("The server date cannot be checked: administration is not initialised.~");
    return -1;
  }

  pkAcquireMutex(&vars->mutex);
  PackedDate lastCheck = vars->lastNotedDate;
  PackedDate install = vars->installDate;
  pkReleaseMutex(&vars->mutex);

  bool suspect = false;
  if (lastCheck.year != DATE_NONE_YEAR) {
    int64_t seconds = SecondsBetween(now, lastCheck);
    int order = CmpDate(now, lastCheck);
    if (seconds < 0)
      suspect = true;  // the difference cannot be computed
    else if (order < 0 && seconds > kClockBackAllowedSeconds)
      suspect = true;
    else if (order > 0 && seconds > kClockAheadAllowedSeconds)
      suspect = true;
  } else if (CmpDate(now, install) < 0) {
    suspect = true;
  }
  if (suspect) {
    pkAcquireMutex(&vars->mutex);
    adm::gDateValid.store(0);
    pkReleaseMutex(&vars->mutex);
    return 0;
  }

  if (dateValid != nullptr) *dateValid = 1;
  tmTxnDesc* transaction = nullptr;
  int rc = tmBegin(&transaction);
  if (rc != 0) {
    OUT_DIAG("Unable to begin a transaction for the server date check; rc=%d.~", rc);
    return -1;
  }

  // One check at a time writes the row: the mutex is held over the update.
  pkAcquireMutex(&vars->mutex);
  TableHandle* table = nullptr;
  rc = tbOpen(transaction, kAdminAttributes, &table);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAdminAttributes);
    pkReleaseMutex(&vars->mutex);
    tmAbort(transaction);
    return 14;
  }
  ColumnVector row[kAdminAttributesColumns];
  std::memset(row, 0, sizeof(row));
  char key[16];
  std::memcpy(key, kDateCheckKey, std::strlen(kDateCheckKey));
  row[0].type = TB_COL_STRING;
  row[0].pointer = key;
  row[0].value = static_cast<uint32_t>(std::strlen(kDateCheckKey));
  // The date is sound; a full log or database only keeps its note from
  // being stored now (the next check stores it): no clock warning for that.
  auto fullOnly = [&](int result) {
    if (result != TB_LOG_FULL && result != TB_DB_FULL) return false;
    pkReleaseMutex(&vars->mutex);
    tmAbort(transaction);
    return true;
  };
  rc = tbDelete(table, row, nullptr, 0);
  if (fullOnly(rc)) return 0;
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(102, __FILE__, __LINE__, rc, kAdminAttributes);
    pkReleaseMutex(&vars->mutex);
    tmAbort(transaction);
    return 14;
  }

  std::memset(row, 0, sizeof(row));
  row[0].type = TB_COL_STRING;
  row[0].pointer = key;
  row[0].value = static_cast<uint32_t>(std::strlen(kDateCheckKey));
  unsigned char stamp[PACKED_DATE_LENGTH];
  DateToBytes(now, stamp);
  row[kDateCheckColumn].type = TB_COL_STRING;
  row[kDateCheckColumn].pointer = stamp;
  row[kDateCheckColumn].value = PACKED_DATE_LENGTH;
  rc = tbInsert(table, row);
  if (fullOnly(rc)) return 0;
  if (rc != TB_OK) {
    outMsgf(102, __FILE__, __LINE__, rc, kAdminAttributes);
    pkReleaseMutex(&vars->mutex);
    tmAbort(transaction);
    return 14;
  }
  vars->lastNotedDate = now;
  pkReleaseMutex(&vars->mutex);
  rc = tmEnd(transaction);
  if (rc != 0) OUT_DIAG("The date of the server date check was not committed; rc=%d.~", rc);
  return 0;
}
