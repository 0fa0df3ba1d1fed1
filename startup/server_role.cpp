// The server role's start-up: its database in the working directory (formatted
// through FORMAT on the first start, opened on every later one), its own
// administration start-up on the rows of that database, the session manager
// and the communication methods; then it serves storage agents until HALT or
// a stop signal, and halts the engine cleanly. See startup/README.md ("Server
// role start-up").
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bitfile/af.h"
#include "bitfile/bf.h"
#include "contract/adm.h"
#include "command/adm_sql.h"
#include "database/bd.h"
#include "database/buf.h"
#include "database/db.h"
#include "database/lvm.h"
#include "device/pvr.h"
#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "san/na.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "startup/server_role_int.h"
#include "startup/server_start_int.h"
#include "startup/utility_modes_int.h"
#include "stgadmin/stgadm.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "web/ht.h"
#include "web/id.h"

namespace {

// Results of dbInit that have messages of their own.
constexpr int kDbDownLevel = 6;
constexpr int kDbServerDbDownLevel = 7;
constexpr int kDbUpLevel = 66;

// A string list owned by the caller's scope.
struct ListGuard {
  slist list = nullptr;
  ~ListGuard() {
    if (list != nullptr) PK_FREE(list);
  }
};

bool NameExists(const char* name) {
  struct stat st {};
  return lstat(name, &st) == 0 || errno != ENOENT;
}

// The first start: both volume files created (never over an existing file),
// then the program's FORMAT. 0, or -1 after the message of the step that
// failed.
int FormatFirstStart() {
  // Both names are free, or nothing is created: a first start never leaves
  // one new volume beside a file that was in the way.
  for (const char* name : {adm::SERVER_ROLE_LOG_VOLUME, adm::SERVER_ROLE_DB_VOLUME}) {
    if (NameExists(name)) {
      OUT_DIAG("The volume list file %s does not exist, but %s does: the database is not formatted over it.~",
               LVM_VOLUME_LIST_FILE, name);
      return -1;
    }
  }
  char size[16];
  std::snprintf(size, sizeof size, "%d", adm::SERVER_ROLE_LOG_MB);
  int rc = psFormatFile(adm::SERVER_ROLE_LOG_VOLUME, size, PS_UNIT_MB, PS_KIND_LOG);
  if (rc != 0) {
    OUT_DIAG("Error %d creating the recovery log volume %s.~", rc, adm::SERVER_ROLE_LOG_VOLUME);
    return -1;
  }
  std::snprintf(size, sizeof size, "%d", adm::SERVER_ROLE_DB_MB);
  rc = psFormatFile(adm::SERVER_ROLE_DB_VOLUME, size, PS_UNIT_MB, PS_KIND_DB);
  if (rc != 0) {
    OUT_DIAG("Error %d creating the database volume %s.~", rc, adm::SERVER_ROLE_DB_VOLUME);
    unlink(adm::SERVER_ROLE_LOG_VOLUME);  // created just now, by this start
    return -1;
  }
  ListGuard logs, dbs;
  logs.list = AddString(adm::SERVER_ROLE_LOG_VOLUME, nullptr);
  dbs.list = AddString(adm::SERVER_ROLE_DB_VOLUME, nullptr);
  if (logs.list == nullptr || dbs.list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Volume List", 64);
    return -1;
  }
  return admInstallServer(logs.list, 1, dbs.list, 1, 0, 0) == 0 ? 0 : -1;
}

// The global attribute row of a database just formatted names its server
// "SERVER1"; in the server role that row's name wins over the device
// configuration's (command/README.md). The first start stores the name its
// file gave, so the server keeps the identity it was started with. 0, or -1
// after a diagnostic.
int StoreFileServerName() {
  constexpr const char* kAttributes = "Administrative.Attributes";
  constexpr int kColumns = 24;
  constexpr int kNameColumn = 9;
  char name[ADM_NAME_SIZE] = "";
  if (admGetServerName(name) == nullptr || name[0] == '\0') return 0;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK) {
    outMsgf(3602);
    return -1;
  }
  TableHandle* handle = nullptr;
  int rc = tbOpen(txn, kAttributes, &handle);
  char key[] = "ADGAKEY";
  ColumnVector row[kColumns];
  std::memset(row, 0, sizeof row);
  row[0].type = TB_COL_STRING;
  row[0].pointer = key;
  row[0].value = static_cast<uint32_t>(std::strlen(key));
  row[kNameColumn].type = TB_COL_STRING;
  row[kNameColumn].pointer = name;
  row[kNameColumn].value = static_cast<uint32_t>(std::strlen(name));
  if (rc == TB_OK) rc = tbUpdate(handle, row, kNameColumn);
  if (rc != TB_OK) {
    OUT_DIAG("Error %d updating table %s.~", rc, kAttributes);
    tmAbort(txn);
    return -1;
  }
  rc = tmEnd(txn);
  if (rc != TM_OK) {
    OUT_DIAG("Error %d storing the server name %s.~", rc, name);
    return -1;
  }
  return 0;
}

}  // namespace

namespace adm {

int StartLocalDatabase(int upgrade, int formatFirst, int* formatted) {
  *formatted = 0;
  if (formatFirst != 0 && !NameExists(LVM_VOLUME_LIST_FILE)) {
    if (FormatFirstStart() != 0) return -1;
    *formatted = 1;
  } else {
    int32_t txnDescLimit = 0, bufPoolPages = 0, ckptBytes = 0, logPoolPages = 0, twiceSessions = 0;
    GetRecoveryAttribs(&txnDescLimit, &bufPoolPages, &ckptBytes, &logPoolPages, &twiceSessions);
    int32_t dbReadNormal = 0, dbWriteSequential = 0, logReadNormal = 0, logWriteSequential = 0;
    GetLvmVolumeModes(&dbReadNormal, &dbWriteSequential, &logReadNormal, &logWriteSequential);
    int rc = Utility().lvmInit(0, 0, 0, 0);
    if (rc != 0) {
      if (rc == 70) outMsgf(996);
      else if (rc == 71) outMsgf(995);
      else OUT_DIAG("Error %d from lvmInit.~", rc);
      return -1;
    }
    // An install that never completed is no database to serve.
    InstallRecord record{};
    if (ReadInstallRecord(&record) != 0) return -1;
    // A format, restore or load that did not end leaves no database to
    // serve (run again, it completes); nor does a LOADFORMAT whose load
    // never completed (its tables are empty, without even the rows every
    // component starts from).
    if (record.magic == INSTALL_MAGIC &&
        (record.dbAccess == DB_ACCESS_IN_PROGRESS || record.dbAccess == DB_ACCESS_LOAD_EXPECTED)) {
      outMsgf(980);
      return -1;
    }
    if (!IsInstalled(record)) {
      outMsgf(994);
      return -1;
    }
    // After a stand-alone restore the catalogue may name the volumes of the
    // server whose backup was restored: the work that deletes or rewrites
    // volumes waits for the administrator.
    if (record.flags & INSTALL_FLAG_RESTORE_HOLD) {
      if (ServerOptions* options = optServerOptions(); options != nullptr) options->restoreHold = 1;
      outMsgf(29053);
    }
    rc = Utility().dbInit(0, bufPoolPages, ckptBytes, dbWriteSequential, dbReadNormal, 0, upgrade, 0, 0);
    if (rc != 0) {
      if (rc == kDbDownLevel) outMsgf(995);
      else if (rc == kDbServerDbDownLevel) outMsgf(983);
      else if (rc == kDbUpLevel) outMsgf(996);
      else if (rc != DB_START_PAGE_DAMAGED) OUT_DIAG("Error %d from dbInit.~", rc);
      return -1;
    }
    // The engine commands (CKPT, FLUSH, QUIESCE and RESTART TXNS) and a
    // quiesced HALT reach the engine now running.
    AdmDbVector engine{dbForceCkpt, dbForceFlush, dbQuiesceUpdateTxns, dbReleaseUpdateTxns};
    admSetDbVector(&engine);
  }
  return 0;
}

int StartServerRole(int startType, int upgrade) {
  const StartSteps& s = Steps();
  ServerOptions* options = optServerOptions();
  int32_t maxSessions = options != nullptr ? options->maxSessions : 0;

  s.resInit();
  if (s.procInit() != 0) return -1;
  if (s.tmInit(maxSessions + 32, 1) != 0) return -1;
  // Only a start that serves formats a database where there is none; the
  // modes' starts need one that exists.
  const bool serving = startType == NormalStart || startType == NoInventoryExpireStart ||
                       startType == NoConsoleStart || startType == NoConsoleNoExpireStart;
  int formatted = 0;
  // The start-up's own writes (restart recovery's, the id blocks, the rows
  // of the start) may take the log's reserve: a server whose log filled in
  // ROLLFORWARD mode still comes up, able to run BACKUP DB or EXTEND LOG.
  struct StartReserve {
    bool held = true;
    StartReserve() { dbUseLogReserve(1); }
    void End() {
      if (held) dbUseLogReserve(0);
      held = false;
    }
    ~StartReserve() { End(); }
  } startReserve;
  if (StartLocalDatabase(upgrade, serving ? 1 : 0, &formatted) != 0) return -1;

  // From here every way out halts the engine.
  int result = -1;
  const bool console = startType != BackgroundStart && startType != NoConsoleStart &&
                       startType != RunfileStart && startType != NoConsoleNoExpireStart;
  do {
    if (s.smInit(maxSessions, console ? 1 : 0, 0) != 0) break;
    // The central scheduler's anchor, from its attributes row, before any
    // session can ask for it.
    if (s.csInit(maxSessions, 1) != 0) break;
    // The disaster-recovery settings and id marks, before any command or
    // SQL query can reach them.
    if (rvxInit() != 0) break;
    if (s.admInitPart1(0, DATE_NONE) != 0) break;
    if (s.pvrInitPart1(1) != 0) {
      OUT_DIAG("PvrInitPart1 failed.~");
      break;
    }
    if (s.naInit(0) != 0) break;
    // The paths, data movers and disks of the catalogue become the lists.
    if (naLoadLists() != 0) break;
    int32_t classId = 0;
    // A new server's device configuration file does not exist until there
    // is something to write in it; its catalogue holds the definitions.
    int rc = 0;
    if (const char* notYet = ssDevconfigNotYetWritten(); notYet != nullptr)
      outMsgf(29142, notYet);
    else
      rc = s.ssProcessDevconfig("Storage Service", "", &classId);
    if (rc != 0) {
      result = rc;
      break;
    }
    if (formatted != 0 && StoreFileServerName() != 0) break;
    // The server definitions are the catalogue's rows: those of the file
    // without rows become rows, and the rows (with the validation keys that
    // sign-ons stored) become the definitions.
    if (admSyncServerRows() != 0) OUT_DIAG("The server definitions are kept in memory only.~");
    if (s.admInitPart2() != 0) break;
    if (serving && s.actLogInit != nullptr) s.actLogInit();
    // Without its catalogue the server goes on; SELECT then answers 2037.
    if (AdmInitSQL() != 0) OUT_DIAG("The server goes on without its SQL catalogue.~");
    // The libraries and drives of the catalogue (the device configuration
    // file's lines of them are read past).
    if (s.pvrInitPart2(0) != 0) break;
    if (s.ssInit(0) != 0) break;
    if (s.dsInit != nullptr && s.dsInit() != 0) break;
    if (s.bfInit() != 0) break;
    if (s.dfInit != nullptr && s.dfInit() != 0) break;
    // A start held after a restore starts no migration or reclamation.
    const bool held = options != nullptr && options->restoreHold != 0;
    if (serving && !held && s.dfStartMigration != nullptr && s.dfStartMigration() != 0)
      OUT_DIAG("The server goes on without disk migration.~");
    // The reclamation agent, once, in the starts that serve.
    if (serving && !held && AfStartReclamation() != 0)
      OUT_DIAG("The server goes on without its reclamation agent.~");
    // The migration agent of the sequential pools, once, in the starts that
    // serve.
    if (serving && !held && AfStartMigration() != 0) OUT_DIAG("The server goes on without sequential migration.~");
    // The backup component with its refresh thread in the starts that
    // serve, which halt it below.
    if (serving && s.icInit != nullptr && s.icInit() != 0) break;
    // The space triggers that DEFINE and UPDATE SPACETRIGGER stored.
    if (serving && AdmRegisterStoredSpaceTriggers() < 0) OUT_DIAG("The stored space triggers are not in force.~");
    if (serving && AdmRegisterStoredDbBackupTrigger() < 0) OUT_DIAG("The stored backup trigger is not in force.~");
    if (s.pmInit(options != nullptr ? options->pmCacheLimit : -1) != 0) break;
    if (s.imInit(0, 0, options != nullptr ? options->expInterval : 0, options != nullptr ? options->expQuiet : 0,
                 options != nullptr ? options->restoreInterval : 0, 0) != 0)
      break;
    // The periodic expiration, unless the start asks for none.
    if ((startType == NormalStart || startType == NoConsoleStart) && options != nullptr && options->expInterval > 0 &&
        !held)
      imStartExpirationThread();
    // Group members that an import interrupted by the last stop left
    // waiting for their leader, in the starts that serve.
    if (serving && imStartUnresolvedCleanup() != 0)
      OUT_DIAG("The members left by an interrupted import are not deleted.~");
    // Export sort rows that an interrupted export of an earlier run left.
    if (serving && imStartSortedObjectsCleanup() != 0) OUT_DIAG("The export sort rows of an earlier run stay.~");
    // File-space deletions that the end of an earlier run cut short.
    if (serving && imResumeFSDeletions() != 0) OUT_DIAG("The interrupted file-space deletions are not resumed.~");
    if (s.ccInit() != 0) break;
    // The web sign-on list of the browser sessions.
    if (htInit(0) != 0) break;
    // The interface definitions of the pages: missing tables created, older
    // ones widened. Without them the pages run against the tables there are.
    if (admSQLGetDbPointer() != nullptr && idInit() != 0) OUT_DIAG("The web pages go on without their interface definitions.~");
    // The scripted navigation tree, from the definitions there are.
    if (admSQLGetDbPointer() != nullptr) htInit(1);
    // The schedule manager and the threads it starts, for the starts that
    // serve until the stop; a failure to start it (2711) lets the start go
    // on. The background and RUNFILE starts hand the running engine back
    // to their mode, which ends the program without a halt, so no scheduler
    // thread runs there.
    if (startType != BackgroundStart && startType != RunfileStart && s.csStartManager != nullptr)
      s.csStartManager();
    // Sessions only once everything they reach is up.
    if (startType != BackgroundStart && startType != RunfileStart && s.psCommInit() != 0) break;
    if (startType != BackgroundStart && startType != RunfileStart && PortUnavailable(s)) break;
    s.smSetServerReady();
    // Running before the completion message: a stop signal sent as soon as
    // the message shows goes to the shutdown wait, not to the start-up's end.
    if (startType != BackgroundStart && startType != RunfileStart) MarkServerRunning(1);
    outMsgf(993);
    result = 0;
  } while (false);
  startReserve.End();
  // A log that only the reserve has room in says so, with the way out.
  if (result == 0) dbReportLogReserve();
  // A start that ended after reading a damaged page says which page of
  // which volume stopped it (the reads reported each with its check).
  uint32_t damagedPage = 0;
  if (result != 0 && bufFirstDamagedPage(&damagedPage) != 0) {
    char volume[256];
    bufVolumeOfPage(damagedPage, volume, sizeof volume);
    outMsgf(7871, damagedPage, volume);
  }
  // The background and RUNFILE starts go on with the engine running.
  if (result == 0 && (startType == BackgroundStart || startType == RunfileStart)) return 0;

  if (result == 0) {
    s.waitShutdown();
    MarkServerRunning(0);
  }
  // The scheduler's threads end before the sessions and the engine they
  // use (a HALT has stopped them already).
  csHalt(CS_HALT_WAIT_MS);
  // A periodic expiration ends (its run cancelled) before the engine stops;
  // a run that a HALT's stopped volume manager holds is not waited for
  // beyond a bound.
  imStopExpirationWithin(IM_STOP_WAIT_MS);
  psCommTerm();
  AdmActivityLogHalt();
  if (s.icHalt != nullptr) s.icHalt();
  dbHalt();
  if (result == 0) {
    char text[OUT_MAX_MESSAGE + 1];
    if (outFmtMsgf(text, 25312) <= 0) text[0] = '\0';
    outMsgf(991, text);
  }
  return result;
}

}  // namespace adm
