// The stand-alone utility modes: FORMAT and LOADFORMAT, EXTEND, RESTORE,
// DUMPDB, UNLOADDB, LOADDB, AUDITDB, DISPLAY and RUNFILE, with the server
// install record that carries the database's state from one mode to the
// next. The entry point (startup/kvoserv.cpp) checks the command-line words
// and calls these routines; each brings up the components it needs, calls
// the engine that does the work through the table of kernel/
// utility_modes_int.h and reports with its messages. See startup/README.md
// ("Stand-alone utility modes").
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "database/db.h"
#include "database/log.h"
#include "database/lvm.h"
#include "dbbackup/dl.h"
#include "dbbackup/ic.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "inventory/im.h"
#include "invmaint/im_maint.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "san/na.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/admstart.h"
#include "startup/utility_modes_int.h"
#include "stgadmin/stgadm.h"
#include "storage/ss.h"
#include "web/id.h"

namespace adm {

UtilityCalls DefaultUtilityCalls() {
  return UtilityCalls{
      .startServer = admStartServer,
      .admInit = admInit,
      .procInit = procInit,
      .tmInit = tmInit,
      .tmFormat = tmFormat,
      .tmBeginNamed = tmBeginNamed,
      .tmPrtTid = tmPrtTid,
      .tmEnd = tmEnd,
      .tmAbort = tmAbort,
      .waitShutdown = pkWaitShutdown,
      .shutdown = pkShutdown,
      .delay = pkDelayThread,
      .openRunFile = pkFopen,
      .smExecuteStandAloneCommand = smExecuteStandAloneCommand,
      .admSetCommandRecording = admSetCommandRecording,
      .naInit = naInit,
      .pvrInit = pvrInit,
      .ssInit = ssInit,
      .smInit = smInit,
      .psCommInitOutbound = psCommInitOutbound,
      .pvrResolveVolName = pvrResolveVolName,
      .pvrStandaloneHalt = pvrStandaloneHalt,
      .pvrTestNasDevType = pvrTestNasDevType,
      .ssGetClassId = ssGetClassId,
      .ssDefinePool = ssDefinePool,
      .lvmInit = lvmInit,
      .lvmInstall = lvmInstall,
      .lvmAddVol = lvmAddVol,
      .lvmDelVol = lvmDelVol,
      .lvmHalt = lvmHalt,
      .lvmReadRestartRecord = lvmReadRestartRecord,
      .lvmWriteRestartRecord = lvmWriteRestartRecord,
      .logInit = logInit,
      .logFormat = logFormat,
      .logExtend = logExtend,
      .dbInit = dbInit,
      .dbFormat = dbFormat,
      .dbExtend = dbExtend,
      .dbForceFlush = dbForceFlush,
      .dbForceWaitCkpt = dbForceWaitCkpt,
      .dbQuiesceUpdateTxns = dbQuiesceUpdateTxns,
      .dbIndicateDumpActive = dbIndicateDumpActive,
      .dbIndicateDumpComplete = dbIndicateDumpComplete,
      .dbIsStarted = dbIsStarted,
      .dlDump = dlDump,
      .dlLoad = dlLoad,
      .dlCreateDumpParm = dlCreateDumpParm,
      .dlDestroyDumpParm = dlDestroyDumpParm,
      .dlSetDumpCommandName = dlSetDumpCommandName,
      .dlSetDumpProcessId = dlSetDumpProcessId,
      .dlSetDumpConsistency = dlSetDumpConsistency,
      .dlSetDumpVolumeList = dlSetDumpVolumeList,
      .dlSetDumpDevClass = dlSetDumpDevClass,
      .dlUnloadThread = dlUnloadThread,
      .icDatabaseLoaded = icDatabaseLoaded,
      .icGetLogMode = icGetLogMode,
      .icSetLogMode = icSetLogMode,
      .ssInstall = ssInstall,
      .bfInstall = bfInstall,
      .admInstall = admInstall,
      .pmInstall = pmInstall,
      .imInstall = imInstall,
      .csInstall = csInstall,
      .pvrInstall = pvrInstall,
      .naInstall = naInstall,
      .idInstall = idInstall,
      .ccInstall = ccInstall,
      .rvxInstall = rvxInstall,
      .icInstall = icInstall,
      .pmAudit = pmAudit,
      .admAudit = admAudit,
      .csAudit = csAudit,
      .ccAudit = ccAudit,
      .imAudit = imAudit,
      .ssAudit = ssAudit,
      .rvxAudit = rvxAudit,
      .pvrAudit = pvrAudit,
      .naAudit = naAudit,
      .imAuditArchConverted = imAuditArchConverted,
      .AdmRestoreDb = AdmRestoreDb,
      .lvmMapLsn = lvmMapLsn,
      .dbMapCkpts = dbMapCkpts,
      .lvmOfflineReadPage = lvmOfflineReadPage,
      .dbReadActlog = dbReadActlog,
  };
}

UtilityCalls& Utility() {
  static UtilityCalls calls = DefaultUtilityCalls();
  return calls;
}

}  // namespace adm

namespace {

using adm::InstallRecord;
using adm::Utility;
using adm::UtilityCalls;

constexpr PackedDate kNoDate{};
constexpr const char kConsoleAdmin[] = "SERVER_CONSOLE";

// A string list owned by the caller's scope.
struct ListGuard {
  slist list = nullptr;
  ~ListGuard() {
    if (list != nullptr) PK_FREE(list);
  }
  slist release() {
    slist l = list;
    list = nullptr;
    return l;
  }
};

// The number of names of a list, at most `limit` (a negative limit: all).
int ListCount(slist list, int limit) {
  int n = 0;
  while (list != nullptr && list[n] != nullptr && (limit < 0 || n < limit)) ++n;
  return n;
}

void PutLE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t GetLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

AdmRecoveryAttribs RecoveryAttribs() {
  AdmRecoveryAttribs a{};
  GetRecoveryAttribs(&a.txnDescLimit, &a.bufPoolPages, &a.ckptBytes, &a.logPoolPages, &a.twiceSessions);
  GetLvmVolumeModes(&a.dbReadNormal, &a.dbWriteSequential, &a.logReadNormal, &a.logWriteSequential);
  return a;
}

// An open mode of the volume manager other than normal and format: it
// reads and never writes.
constexpr int kLvmReadOnly = 1;

// The volume manager's start in a mode: 0, or -1 after its message.
int StartVolumeManager(int mode) {
  int rc = Utility().lvmInit(mode, mode, mode, 0);
  if (rc == 0) return 0;
  if (rc == 70) outMsgf(996);
  else if (rc == 71) outMsgf(995);
  else OUT_DIAG("Error %d from lvmInit.~", rc);
  return -1;
}

// The install record of an installed server: 0, or -1 after the read's
// diagnostic or message 994.
int ReadInstalledRecord(InstallRecord* record) {
  if (adm::ReadInstallRecord(record) != 0) return -1;
  if (!adm::IsInstalled(*record)) {
    outMsgf(994);
    return -1;
  }
  return 0;
}

// The stand-alone start of the modes that work with volumes of device
// classes (RESTORE, DISPLAY DBBACKUPVOLUMES): 0, or the first failure.
int StartStandAloneServices() {
  UtilityCalls& u = Utility();
  int rc = u.admInit(1, kNoDate);
  if (rc == 0) rc = u.naInit(1);
  if (rc == 0) rc = u.pvrInit(1);
  if (rc == 0) rc = u.ssInit(1);
  if (rc == 0) rc = u.smInit(0, 0, 1);
  if (rc == 0) rc = u.psCommInitOutbound();
  if (rc != 0) OUT_DIAG("Error %d initializing the server components.~", rc);
  return rc;
}

// Resolves every name of `names` (at most `count`) for the class into a new
// list of full names: true, or false after `invalid` was called for the
// first name that does not resolve (or after message 132).
bool ResolveNames(slist names, int count, int32_t classId, ListGuard* resolved,
                  const std::function<void(const char*)>& invalid) {
  char full[PVR_FULL_NAME_SIZE];
  for (int i = 0; i < count; ++i) {
    if (Utility().pvrResolveVolName(classId, names[i], full) == 0) {
      invalid(names[i]);
      return false;
    }
    slist grown = AddString(full, resolved->list);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Volume List", static_cast<int>(std::strlen(full) + 1));
      return false;
    }
    resolved->list = grown;
  }
  return true;
}

}  // namespace

// ===========================================================================
// Install record and the settings the engines take
// ===========================================================================

namespace adm {

void EncodeInstallRecord(const InstallRecord& r, unsigned char bytes[INSTALL_RECORD_LENGTH]) {
  std::memset(bytes, 0, INSTALL_RECORD_LENGTH);
  PutLE32(bytes + 0, r.magic);
  PutLE32(bytes + 4, r.complete);
  PutLE16(bytes + 8, r.version);
  DateToBytes(r.installed, bytes + 10);
  PutLE32(bytes + 16, r.flags);
  PutLE16(bytes + 20, r.dbAccess);
}

InstallRecord DecodeInstallRecord(const unsigned char bytes[INSTALL_RECORD_LENGTH]) {
  InstallRecord r{};
  r.magic = GetLE32(bytes + 0);
  r.complete = GetLE32(bytes + 4);
  r.version = GetLE16(bytes + 8);
  r.installed = DateFromBytes(bytes + 10);
  r.flags = GetLE32(bytes + 16);
  r.dbAccess = GetLE16(bytes + 20);
  return r;
}

bool IsInstalled(const InstallRecord& r) { return r.magic == INSTALL_MAGIC && r.complete == INSTALL_MAGIC; }

int ReadInstallRecord(InstallRecord* record) {
  unsigned char bytes[INSTALL_RECORD_LENGTH];
  if (Utility().lvmReadRestartRecord(INSTALL_RECORD_SLOT, bytes, INSTALL_RECORD_LENGTH) != 0) {
    OUT_DIAG("Error reading master restart record.~");
    return -1;
  }
  *record = DecodeInstallRecord(bytes);
  return 0;
}

int WriteInstallRecord(const InstallRecord& record) {
  unsigned char bytes[INSTALL_RECORD_LENGTH];
  EncodeInstallRecord(record, bytes);
  if (Utility().lvmWriteRestartRecord(INSTALL_RECORD_SLOT, bytes, INSTALL_RECORD_LENGTH) != 0) {
    OUT_DIAG("Error writing master restart record.~");
    return -1;
  }
  return 0;
}

int SetDbAccess(int state) {
  InstallRecord r{};
  if (ReadInstallRecord(&r) != 0) return -1;
  r.dbAccess = static_cast<uint16_t>(state);
  return WriteInstallRecord(r);
}

int SetRestoreHold(bool held) {
  InstallRecord r{};
  if (ReadInstallRecord(&r) != 0) return -1;
  if (held) r.flags |= INSTALL_FLAG_RESTORE_HOLD;
  else r.flags &= ~INSTALL_FLAG_RESTORE_HOLD;
  return WriteInstallRecord(r);
}

}  // namespace adm

void GetRecoveryAttribs(int32_t* txnDescLimit, int32_t* bufPoolPages, int32_t* ckptBytes, int32_t* logPoolPages,
                        int32_t* twiceSessions) {
  const ServerOptions* o = optServerOptions();
  int32_t sessions = o != nullptr ? o->maxSessions : 0;
  *txnDescLimit = sessions + 32;
  *bufPoolPages = o != nullptr ? (o->bufPoolSize + 3) / 4 : 0;
  *ckptBytes = o != nullptr ? o->ckptInterval * 1024 : 0;
  *logPoolPages = o != nullptr ? (o->logPoolSize + 3) / 4 : 0;
  *twiceSessions = sessions * 2;
}

void GetLvmVolumeModes(int32_t* dbReadNormal, int32_t* dbWriteSequential, int32_t* logReadNormal,
                       int32_t* logWriteSequential) {
  const ServerOptions* o = optServerOptions();
  *dbReadNormal = o != nullptr && o->dbMirrorRead == 0 ? 1 : 0;
  *dbWriteSequential = o != nullptr && o->dbMirrorWrite == 0 ? 1 : 0;
  *logReadNormal = o != nullptr && o->logMirrorRead == 0 ? 1 : 0;
  *logWriteSequential = o != nullptr && o->logMirrorWrite == 0 ? 1 : 0;
}

int admSetFormatLoadNeeded() {
  InstallRecord r{};
  if (adm::ReadInstallRecord(&r) != 0) return -1;
  r.flags |= adm::INSTALL_FLAG_FORMAT_LOAD_NEEDED;
  return adm::WriteInstallRecord(r);
}

// ===========================================================================
// Command descriptors
// ===========================================================================

namespace adm {

void FreeCmdDesc(ModeCommand* command) {
  if (command == nullptr) return;
  if (command->descriptor != nullptr) admFreeCmdDesc(command->descriptor);
  PK_FREE(command);
}

int CreateCmdDesc(const char* text, const char* commandName, ModeCommand** out) {
  *out = nullptr;
  auto* m = static_cast<ModeCommand*>(PK_ALLOC(sizeof(ModeCommand)));
  if (m == nullptr) {
    outMsgf(2026, commandName);
    return 1;
  }
  std::memset(m, 0, sizeof(ModeCommand));
  m->descriptor = admAllocCmdDesc();
  if (m->descriptor == nullptr) {
    PK_FREE(m);
    outMsgf(2026, commandName);
    return 1;
  }
  admCmdDesc* d = m->descriptor;
  d->outputStream = nullptr;  // the console
  std::snprintf(d->adminName, sizeof(d->adminName), "%s", kConsoleAdmin);
  d->commandText = text;
  d->commandLength = static_cast<int32_t>(std::strlen(text));
  std::snprintf(d->language, sizeof(d->language), "%s", "AMENG");
  std::snprintf(m->commandName, sizeof(m->commandName), "%s", commandName);

  int rc = admParseCommand(text, d->commandLength, m->tokenBuffer, d->tokens, d->values, &m->tokenCount,
                           ADM_TOKEN_BUFFER_SIZE);
  if (rc == ADM_PARSE_MISSING_VALUE) {
    char keyword[ADM_TOKEN_BUFFER_SIZE] = "";
    if (m->tokenCount > 0 && d->tokens[m->tokenCount - 1] != nullptr)
      std::snprintf(keyword, sizeof(keyword), "%s", d->tokens[m->tokenCount - 1]);
    outMsgf(2004, StrUpper(keyword));
    FreeCmdDesc(m);
    return 1;
  }
  if (rc != 0) {
    outMsgf(2002);
    FreeCmdDesc(m);
    return 1;
  }
  int count = m->tokenCount < ADM_MAX_TOKENS ? m->tokenCount : ADM_MAX_TOKENS;
  m->positionalCount = 0;
  while (m->positionalCount < count && d->values[m->positionalCount] == nullptr) ++m->positionalCount;
  for (int i = 0; i < count; ++i) {
    const char* token = d->tokens[i] != nullptr ? d->tokens[i] : "";
    if (std::strcmp(token, "=") == 0) {
      outMsgf(2005);
      FreeCmdDesc(m);
      return 1;
    }
    if (token[0] == '=') {
      outMsgf(2003, token);
      FreeCmdDesc(m);
      return 1;
    }
  }
  *out = m;
  return 0;
}

}  // namespace adm

// ===========================================================================
// FORMAT and LOADFORMAT
// ===========================================================================

namespace {

// The install record of a database being formatted: not complete yet.
InstallRecord NewInstallRecord(int loadFormat) {
  InstallRecord record{};
  record.magic = adm::INSTALL_MAGIC;
  record.complete = 0;
  record.version = 1;
  LocalDate(&record.installed);
  record.flags = 0;
  record.dbAccess = static_cast<uint16_t>(loadFormat != 0 ? adm::DB_ACCESS_LOAD_EXPECTED : adm::DB_ACCESS_IN_PROGRESS);
  return record;
}

// Formats the recovery log and the database on the volumes of the volume
// manager that runs (in format mode), creates every component's tables in
// one transaction and marks `record` complete. 0 after message 992 (FORMAT)
// or 1004 (LOADFORMAT), else -1 or 1 after the diagnostic of the step.
int FormatOnVolumes(InstallRecord record, int loadFormat) {
  UtilityCalls& u = Utility();
  AdmRecoveryAttribs a = RecoveryAttribs();
  int rc = 0;
  if ((rc = u.logFormat(nullptr)) != 0) {
    OUT_DIAG("Error %d from logFormat.~", rc);
    return -1;
  }
  if ((rc = u.tmFormat()) != 0) {
    OUT_DIAG("Error %d from tmFormat.~", rc);
    return -1;
  }
  if ((rc = u.logInit(a.logPoolPages, a.twiceSessions, a.logReadNormal, a.logWriteSequential)) != 0) {
    OUT_DIAG("Error %d from logInit.~", rc);
    return -1;
  }
  if ((rc = u.tmInit(a.txnDescLimit, 1)) != 0) {
    OUT_DIAG("Error %d from tmInit.~", rc);
    return -1;
  }
  if ((rc = u.dbFormat()) != 0) {
    OUT_DIAG("Error %d from dbFormat.~", rc);
    return 1;
  }
  if ((rc = u.dbInit(0, a.bufPoolPages, a.ckptBytes, a.dbWriteSequential, a.dbReadNormal, 0, 0, 0, 0)) != 0) {
    if (rc != DB_START_PAGE_DAMAGED) OUT_DIAG("Error %d from dbInit.~", rc);
    return 1;
  }

  tmTxnDesc* txn = nullptr;
  if (u.tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning installation transaction.~");
    return -1;
  }
  const PackedDate date = record.installed;
  struct Step {
    const char* name;
    std::function<int()> run;
  };
  const Step steps[] = {
      {"ssInstall", [&] { return u.ssInstall(txn, date, loadFormat); }},
      {"bfInstall", [&] { return u.bfInstall(txn, date); }},
      {"admInstall", [&] { return u.admInstall(txn, date, loadFormat); }},
      {"pmInstall", [&] { return u.pmInstall(txn, date, loadFormat); }},
      {"imInstall", [&] { return u.imInstall(txn, date); }},
      {"csInstall", [&] { return u.csInstall(txn, loadFormat); }},
      {"pvrInstall", [&] { return u.pvrInstall(txn, date); }},
      {"naInstall", [&] { return u.naInstall(txn, date); }},
      {"idInstall", [&] { return u.idInstall(txn); }},
      {"ccInstall", [&] { return u.ccInstall(txn); }},
      {"rvxInstall", [&] { return u.rvxInstall(txn, loadFormat); }},
      {"icInstall", [&] { return u.icInstall(txn); }},
  };
  for (const Step& step : steps) {
    if ((rc = step.run()) != 0) {
      OUT_DIAG("Error %d from %s.~", rc, step.name);
      u.tmAbort(txn);
      return -1;
    }
  }

  // The descriptor is gone after the end: its id is taken first.
  char tid[TM_TSN_TEXT_SIZE] = "";
  u.tmPrtTid(txn, tid);
  rc = u.tmEnd(txn);
  if (rc == 2) {
    outMsgf(2183, tid);
    return -1;
  }
  if (rc != 0) {
    outMsgf(107, __FILE__, __LINE__, tid);
    OUT_DIAG("Error committing installation transaction.~");
    return -1;
  }

  record.complete = adm::INSTALL_MAGIC;
  record.dbAccess = static_cast<uint16_t>(loadFormat != 0 ? adm::DB_ACCESS_LOAD_EXPECTED : adm::DB_ACCESS_FORMATTED);
  if (adm::WriteInstallRecord(record) != 0) return -1;
  outMsgf(loadFormat != 0 ? 1004 : 992);
  return 0;
}

}  // namespace

int admInstallServer(slist logVolumes, int logCount, slist dbVolumes, int dbCount, int /*unused*/,
                     int loadFormat) {
  UtilityCalls& u = Utility();
  InstallRecord record = NewInstallRecord(loadFormat);
  int logs = ListCount(logVolumes, logCount);
  int dbs = ListCount(dbVolumes, dbCount);
  if (logCount < 1 || logs < 1) {
    OUT_DIAG("At least one recovery log volume name must be specified for install.~");
    return -1;
  }
  if (dbCount < 1 || dbs < 1) {
    OUT_DIAG("At least one database volume name must be specified for install.~");
    return -1;
  }
  ListGuard logNames, dbNames;
  if (!ResolveNames(logVolumes, logs, 0, &logNames, [](const char* name) {
        OUT_DIAG("Invalid recovery log volume name for install - %s.~", name);
      }))
    return -1;
  if (!ResolveNames(dbVolumes, dbs, 0, &dbNames,
                    [](const char* name) { OUT_DIAG("Invalid database volume name for install - %s.~", name); }))
    return -1;

  int rc = u.lvmInstall(logNames.list, dbNames.list);
  if (rc != 0) {
    OUT_DIAG("Error %d from lvmInstall.~", rc);
    return -1;
  }
  if (adm::WriteInstallRecord(record) != 0) return -1;
  return FormatOnVolumes(record, loadFormat);
}

// ===========================================================================
// EXTEND
// ===========================================================================

namespace {

std::atomic<int> gExtendThreads{0};

// The extension thread's work: resolve, add, extend, report; a volume that
// was added for a failed extension is removed again. The thread then halts
// the volume manager and asks for the stop that ends the mode.
int ExtendThread(adm::ExtendRequest* request, bool log) {
  gExtendThreads.fetch_add(1);
  UtilityCalls& u = Utility();
  const char* command = log ? "EXTEND LOG" : "EXTEND DB";
  char full[PVR_FULL_NAME_SIZE];
  int rc = 0;
  if (u.pvrResolveVolName(0, request->volumeName, full) == 0) {
    outMsgf(2345, log ? "DEFINE LOGVOLUME" : "DEFINE DBVOLUME", request->volumeName);
  } else if ((rc = u.lvmAddVol(log ? LVM_LOG : LVM_DB, full)) != 0) {
    OUT_DIAG("Error %d from lvmAddVol.~", rc);
  } else {
    bool extended = false;
    if (log) {
      int32_t value = 0;
      rc = u.logExtend(0, request->increment, &value, nullptr);
      switch (rc) {
        case 0: extended = true; break;
        case 10: outMsgf(2447, command); break;
        case 12: outMsgf(2444, command); break;
        case 20: outMsgf(2026, command); break;
        case 21: outMsgf(2025, command); break;
        case 22: outMsgf(2448, command); break;
        default: OUT_DIAG("Received error %d from logExtend.~", rc); break;
      }
    } else {
      int32_t count = 0;
      rc = u.dbExtend(request->increment, &count);
      switch (rc) {
        case 0:
          extended = true;
          if (count != 0) outMsgf(2249, command, static_cast<int>(count));
          else outMsgf(2248, command);
          break;
        case 3: outMsgf(2026, command); break;
        case 4: outMsgf(2025, command); break;
        case 30: outMsgf(2433, command); break;
        case 31: outMsgf(2436, command); break;
        case 33: outMsgf(2437, command); break;
        default: OUT_DIAG("Received error %d from dbExtend.~", rc); break;
      }
    }
    if (!extended) {
      int32_t process = 0;
      int removed = u.lvmDelVol(full, &process);
      if (removed != 0) OUT_DIAG("Error %d from lvmDelVol.~", removed);
    }
  }
  u.lvmHalt();
  PK_FREE(request);
  u.shutdown(0);
  gExtendThreads.fetch_sub(1);
  return 0;
}

}  // namespace

namespace adm {

int AdmExtendLogThread(void* request) { return ExtendThread(static_cast<ExtendRequest*>(request), true); }

int AdmExtendDbThread(void* request) { return ExtendThread(static_cast<ExtendRequest*>(request), false); }

int ExtendThreadsRunning() { return gExtendThreads.load(); }

}  // namespace adm

int admEmergencyExtend(int logFlag, const char* volumeName, int increment) {
  UtilityCalls& u = Utility();
  AdmRecoveryAttribs a = RecoveryAttribs();
  int rc = u.procInit();
  if (rc != 0) {
    OUT_DIAG("Error %d from procInit.~", rc);
    return -1;
  }
  if (StartVolumeManager(0) != 0) return -1;
  InstallRecord record{};
  if (ReadInstalledRecord(&record) != 0) {
    u.lvmHalt();
    return -1;
  }
  auto* request = static_cast<adm::ExtendRequest*>(PK_ALLOC(sizeof(adm::ExtendRequest)));
  if (request == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "extension request", static_cast<int>(sizeof(adm::ExtendRequest)));
    u.lvmHalt();
    return -1;
  }
  request->increment = increment;
  std::snprintf(request->volumeName, sizeof(request->volumeName), "%s", volumeName != nullptr ? volumeName : "");

  if (logFlag != 0) {
    rc = u.logInit(a.logPoolPages, a.twiceSessions, a.logReadNormal, a.logWriteSequential);
    if (rc != 0) OUT_DIAG("Error %d from logInit.~", rc);
  } else {
    rc = u.dbInit(1, a.bufPoolPages, a.ckptBytes, a.dbWriteSequential, a.dbReadNormal, 0, 0, 0, 0);
    if (rc == 6) outMsgf(995);
    else if (rc == 7) outMsgf(996);
    else if (rc != 0 && rc != DB_START_PAGE_DAMAGED) OUT_DIAG("Error %d from dbInit.~", rc);
  }
  if (rc != 0) {
    PK_FREE(request);
    u.lvmHalt();
    return -1;
  }
  int number = -1;
  rc = logFlag != 0 ? pkBeginNamedThread(adm::AdmExtendLogThread, request, nullptr, &number, "AdmExtendLogThread")
                    : pkBeginNamedThread(adm::AdmExtendDbThread, request, nullptr, &number, "AdmExtendDbThread");
  if (rc != 0) {
    OUT_DIAG("Unable to start the extension thread.~");
    PK_FREE(request);
    u.lvmHalt();
    return -1;
  }
  // The thread itself asks for the stop that ends the wait.
  pkDetachThread(number);
  u.waitShutdown();
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, pkIsServerRole() != 0 ? 25312 : 25310);
  outMsgf(991, text);
  return 0;
}

// ===========================================================================
// RESTORE
// ===========================================================================

namespace {

// What PREVIEW=YES asks of the mode: *preview when it is given, *readOnly
// when besides the volumes come from the volume history files (TODATE) or
// the command (DEVCLASS), so that no page of the database or the log is
// read and the volume manager can run without writing.
void PreviewOf(const adm::ModeCommand* command, bool* preview, bool* readOnly) {
  const admCmdDesc* d = command->descriptor;
  bool noLog = false;
  *preview = false;
  for (int i = 0; i < command->tokenCount && i < ADM_MAX_TOKENS; ++i) {
    if (d->tokens[i] == nullptr || d->values[i] == nullptr) continue;
    std::string keyword = d->tokens[i], value = d->values[i];
    StrUpper(keyword.data());
    StrUpper(value.data());
    if (Abbrev(keyword.c_str(), "PREVIEW", 1)) *preview = Abbrev(value.c_str(), "YES", 1) != 0;
    if (Abbrev(keyword.c_str(), "TODATE", 3) || Abbrev(keyword.c_str(), "DEVCLASS", 3)) noLog = true;
  }
  *readOnly = *preview && noLog;
}

}  // namespace

int admRestoreDatabase(const char* commandText) {
  UtilityCalls& u = Utility();
  adm::ModeCommand* command = nullptr;
  if (adm::CreateCmdDesc(commandText != nullptr ? commandText : "", "RESTORE DB", &command) != 0) return 1;
  struct Free {
    adm::ModeCommand* c;
    ~Free() { adm::FreeCmdDesc(c); }
  } freeCommand{command};

  if (StartStandAloneServices() != 0) return -1;
  // A preview changes nothing: not the access state, and where it needs no
  // log not a byte of the volumes. A preview of the latest state mounts the
  // recovery log as a start does (normal mode: the format mode of a restore
  // would drop mirror copies).
  bool preview = false, readOnly = false;
  PreviewOf(command, &preview, &readOnly);
  if (StartVolumeManager(readOnly ? kLvmReadOnly : preview ? LVM_OPEN_NORMAL : LVM_OPEN_FORMAT) != 0) return -1;
  InstallRecord record{};
  if (ReadInstalledRecord(&record) != 0) {
    u.lvmHalt();
    return -1;
  }
  AdmRecoveryAttribs a = RecoveryAttribs();
  const int before = record.dbAccess;
  const bool interrupted = before == adm::DB_ACCESS_IN_PROGRESS;
  // RESTORE DB RESETDBACCESS restores nothing; it is also what allows the
  // work that the starts after a restore hold.
  const admCmdDesc* typed = command->descriptor;
  const bool reset = command->tokenCount == 3 && command->positionalCount == 3 && typed->tokens[2] != nullptr &&
                     (std::strcmp(typed->tokens[2], "resetdbaccess") == 0 ||
                      std::strcmp(typed->tokens[2], "RESETDBACCESS") == 0);
  if (!preview && adm::SetDbAccess(adm::DB_ACCESS_IN_PROGRESS) != 0) {
    u.lvmHalt();
    return -1;
  }
  // Whatever a restore writes, the database it leaves may name the volumes
  // of the server whose backup it read: its starts hold the work that
  // deletes or rewrites volumes until the administrator allows it.
  if (!preview && !reset && adm::SetRestoreHold(true) != 0) {
    u.lvmHalt();
    return -1;
  }
  int kind = before == adm::DB_ACCESS_FORMATTED ? 2 : interrupted ? 0 : 1;
  int32_t pointInTime = 0;
  int32_t followUp = 0;
  int result = u.AdmRestoreDb(command->descriptor, kind, &a, &pointInTime, &followUp);
  // A preview writes no database: the hold stays as it was.
  if (!preview && !reset && pointInTime != 0 && !(record.flags & adm::INSTALL_FLAG_RESTORE_HOLD) &&
      adm::SetRestoreHold(false) != 0)
    result = 4;

  bool restored = false;
  bool update = false;
  switch (result) {
    case 0:
      restored = true;
      update = true;
      break;
    case 3:
    case 11:
      update = !interrupted;
      break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 15:
    case 19:
      break;
    case 13:
      result = 0;
      break;
    case 14:
      update = !interrupted;
      if (pointInTime != 0) result = 0;
      break;
    default:
      OUT_DIAG("Rc=%d~", result);
      result = 4;
      break;
  }
  if (update && !preview) {
    int state = restored && followUp == 0 ? adm::DB_ACCESS_USABLE : adm::DB_ACCESS_RESTORE_INCOMPLETE;
    if (adm::SetDbAccess(state) != 0) {
      OUT_DIAG("Error updating db access.~");
      result = 4;
    }
  }
  if (reset && result == 0) {
    if (record.flags & adm::INSTALL_FLAG_RESTORE_HOLD) {
      if (adm::SetRestoreHold(false) != 0) result = 4;
      else outMsgf(29055);
    }
  }
  u.lvmHalt();
  u.pvrStandaloneHalt();
  return result;
}

// ===========================================================================
// DISPLAY
// ===========================================================================

int admDisplayVol(const char* commandText) {
  UtilityCalls& u = Utility();
  adm::ModeCommand* command = nullptr;
  if (adm::CreateCmdDesc(commandText != nullptr ? commandText : "", "DISPLAY", &command) != 0) return 1;
  struct Free {
    adm::ModeCommand* c;
    ~Free() { adm::FreeCmdDesc(c); }
  } freeCommand{command};

  if (command->positionalCount > 2) {
    std::fputs("DISPLAY: too many parameters specified.\n", stderr);
    return 1;
  }
  if (command->positionalCount < 2) {
    std::fputs("DISPLAY: missing parameters.\n", stderr);
    return 1;
  }
  char what[ADM_TOKEN_BUFFER_SIZE];
  std::snprintf(what, sizeof(what), "%s", command->descriptor->tokens[1]);
  StrUpper(what);
  int result = 1;
  if (Abbrev(what, "DBVOLUMES", 3) || Abbrev(what, "LOGVOLUMES", 4)) {
    const char* query =
        Abbrev(what, "DBVOLUMES", 3) ? "QUERY DBVOLUME FORMAT=DETAIL" : "QUERY LOGVOLUME FORMAT=DETAIL";
    if (u.startServer(LVMOnlyStart, 0) != 0) return 1;
    result = u.smExecuteStandAloneCommand(query, 0);
  } else if (Abbrev(what, "DBBACKUPVOLUMES", 3)) {
    if (StartStandAloneServices() != 0) return 1;
    result = u.smExecuteStandAloneCommand(commandText, 0);
  } else {
    std::fprintf(stderr, "DISPLAY: Invalid parameter specified: %s\n", command->descriptor->tokens[1]);
    return 1;
  }
  u.lvmHalt();
  return result;
}

// ===========================================================================
// RUNFILE
// ===========================================================================

namespace {

constexpr int kRunFileLineMax = 1000;
constexpr long kRunFileMaxBytes = 64L * 1024 * 1024;  // more than any command file holds

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string Strip(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

}  // namespace

namespace adm {

std::string CleanRunFileLine(RunFileReader* reader, const char* raw) {
  std::string line = raw != nullptr ? raw : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  if (reader->inComment) {
    // The comment of an earlier line ends here, or the line is all comment.
    size_t end = line.find("*/");
    if (end == std::string::npos) return std::string();
    reader->inComment = false;
    return Strip(line.substr(end + 2));
  }
  size_t start = line.find("/*");
  if (start != std::string::npos) {
    size_t end = line.find("*/", start + 2);
    char before = start > 0 ? line[start - 1] : '\0';
    bool quoted = (before == '\'' || before == '"') && end != std::string::npos && end + 2 < line.size() &&
                  line[end + 2] == before;
    if (!quoted) {
      if (end == std::string::npos) {
        line.erase(start);
        reader->inComment = true;
      } else {
        line.erase(start, end + 2 - start);
      }
    }
  }
  return Strip(line);
}

bool FeedRunFileLine(RunFileReader* reader, const char* raw, std::string* command) {
  std::string line = CleanRunFileLine(reader, raw);
  if (line.empty()) return false;
  if (line.back() == '-') {
    line.pop_back();
    reader->pending += line;
    reader->continued = true;
    return false;
  }
  *command = reader->pending + line;
  reader->pending.clear();
  reader->continued = false;
  return true;
}

}  // namespace adm

int admRunFile(const char* fileName, int upgrade) {
  UtilityCalls& u = Utility();
  FILE* file = u.openRunFile(fileName, "r");
  if (file == nullptr) {
    OUT_DIAG("Cannot open File %s~", fileName);
    return -1;
  }
  if (ServerOptions* o = optServerOptions()) {
    o->expInterval = 0;
    o->migrReclAllowed = 0;
  }
  if (u.startServer(RunfileStart, upgrade) != 0) {
    pkFclose(file);
    return 1;
  }
  u.delay(3000);
  // The commands of the file are not recorded as issued commands.
  u.admSetCommandRecording(0);

  adm::RunFileReader reader;
  char line[kRunFileLineMax + 2];
  int result = 0;
  std::string command;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    // A bound on the whole read, should the file grow while it is read.
    if (std::ftell(file) > kRunFileMaxBytes) {
      outMsgf(7835, fileName, static_cast<int>(kRunFileMaxBytes));
      pkFclose(file);
      u.lvmHalt();
      return -1;
    }
    if (!adm::FeedRunFileLine(&reader, line, &command)) continue;
    result = u.smExecuteStandAloneCommand(command.c_str(), 1);
    if (result != 0) {
      pkFclose(file);
      std::printf("Command %s fails!! See above messages\n", command.c_str());
      std::fflush(stdout);
      u.lvmHalt();
      return -1;
    }
  }
  pkFclose(file);
  if (reader.continued) {
    // The file ended inside a continued command: it is not complete, so it
    // is not run.
    OUT_DIAG("The command file %s ends with a continuation line; the command \"%s\" is not complete and is "
             "not run.~",
             fileName, reader.pending.c_str());
    u.lvmHalt();
    return -1;
  }
  u.lvmHalt();
  return result;
}

// ===========================================================================
// DUMPDB and UNLOADDB
// ===========================================================================

int admDumpServer(const char* deviceClass, slist volumes, int scratch, const char* tableName) {
  UtilityCalls& u = Utility();
  // The dump by page saves what a damaged database still holds: its start
  // is a salvage start, whose recovery leaves a damaged page to the dump's
  // own checks (which skip it) instead of refusing the start.
  dbSetSalvageStart(1);
  int started = u.startServer(LVMOnlyStart, 0);
  dbSetSalvageStart(0);
  if (started != 0) return -1;
  if (u.admInit(1, kNoDate) != 0) return -1;
  return u.dlDump("DUMPDB", 0, deviceClass, volumes, scratch, tableName, 0);
}

namespace {

// A utility start-up (types 3 and 4) that reports the inventory as unusable
// (20) has still started.
bool UtilityStarted(int rc) { return rc == 0 || rc == 20; }

// The consistent unload once the dump mark is set; the caller clears the mark
// whatever this returns.
int ConsistentUnload(const char* deviceClass, slist volumes, int scratch) {
  UtilityCalls& u = Utility();
  DlDumpParm* parm = nullptr;
  if (u.dlCreateDumpParm(&parm) != 0 || parm == nullptr) {
    OUT_DIAG("Cannot create Dump Parm.~");
    outMsgf(2032, "UNLOADDB");
    return 4;
  }
  struct ParmGuard {
    DlDumpParm* parm;
    ~ParmGuard() {
      if (parm != nullptr) Utility().dlDestroyDumpParm(parm);
    }
  } guard{parm};

  tmTxnDesc* txn = nullptr;
  if (u.tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    outMsgf(2026, "UNLOADDB");
    return 5;
  }
  int32_t classId = 0;
  int rc = u.ssGetClassId(txn, deviceClass, &classId, 0);
  u.tmAbort(txn);
  if (rc == 101) {
    outMsgf(2351, "UNLOADDB", deviceClass);
    return 3;
  }
  if (rc != 0) {
    outMsgf(2032, "UNLOADDB");
    return 4;
  }
  if (u.pvrTestNasDevType(deviceClass) != 0) {
    outMsgf(2537, "UNLOADDB", deviceClass);
    return 3;
  }
  ListGuard resolved;
  bool ok = ResolveNames(volumes, ListCount(volumes, -1), classId, &resolved, [&](const char* name) {
    outMsgf(599, "UNLOADDB", name, deviceClass);
    outMsgf(4002, "UNLOADDB", 1);
  });
  if (!ok) return 1;

  u.dlSetDumpCommandName(parm, "UNLOADDB", "ADMINISTRATOR");
  u.dlSetDumpConsistency(parm, 1);
  u.dlSetDumpVolumeList(parm, resolved.release(), scratch);  // the record takes the list over
  u.dlSetDumpDevClass(parm, deviceClass, classId);
  u.dlSetDumpProcessId(parm, 0);
  int number = -1;
  if (pkBeginNamedThread(u.dlUnloadThread, parm, nullptr, &number, "dlUnloadThread") != 0) {
    outMsgf(710, "UNLOADDB");
    return -1;
  }
  guard.parm = nullptr;  // the thread frees the record
  rc = static_cast<int>(pkJoinThread(number));
  if (rc == 0) return 0;
  TRACE(TR_DBDUMP, "dlUnloadThread failed, rc=%d\n", rc);
  return 4;
}

}  // namespace

int admUnloadServer(const char* deviceClass, slist volumes, int scratch, const char* tableName, int consistent) {
  UtilityCalls& u = Utility();
  if (u.admInit(1, kNoDate) != 0) return -1;
  if (consistent == 0) {
    if (u.startServer(LVMOnlyStart, 0) != 0) return -1;
    return u.dlDump("UNLOADDB", 0, deviceClass, volumes, scratch, tableName, 1);
  }
  if (ServerOptions* o = optServerOptions()) {
    o->migrReclAllowed = 0;
    o->expInterval = 0;
    o->disableScheds = 1;
  }
  if (!UtilityStarted(u.startServer(UtilityStart, 0))) return -1;
  if (u.naInit(0) != 0 || u.pvrInit(0) != 0 || u.ssInit(0) != 0 || u.smInit(0, 0, 1) != 0) return -1;
  int marked = u.dbIndicateDumpActive();
  if (marked != 0 && u.dbIsStarted() == 0) {
    pkShowMsg(9999, 'D', 0, "The database is not available in this build.\n");
    return 4;
  }
  if (marked != 0) {
    outMsgf(2433, "UNLOADDB");
    return 3;
  }
  int result = ConsistentUnload(deviceClass, volumes, scratch);
  // The mark comes off on every way out, whatever the unload did.
  u.dbIndicateDumpComplete();
  return result;
}

// ===========================================================================
// LOADDB
// ===========================================================================

namespace {

// A format, restore or load began on the database and did not end: the
// access state says "under way", or the install never completed. Such a run
// leaves pages written without logging that it never finished (a load
// killed or failed part way), and space maps and directories that name
// pages never written.
bool LeftUnfinished(const InstallRecord& record) {
  return record.magic == adm::INSTALL_MAGIC &&
         (record.complete != adm::INSTALL_MAGIC || record.dbAccess == adm::DB_ACCESS_IN_PROGRESS);
}

// Before a whole load: a database that an unfinished run left is formatted
// again as LOADFORMAT formats one, on the same volumes (the volume manager's
// areas and the volume list stay), so that nothing a killed load wrote is
// ever read as a page. The record says "under way" until that format
// completes: a run killed in it formats again. 0 with the volume manager
// started (and, after a format, the engine), or -1 after the message of
// the step that failed.
int FormatWhatALoadLeft() {
  UtilityCalls& u = Utility();
  if (StartVolumeManager(LVM_OPEN_NORMAL) != 0) return -1;
  InstallRecord record{};
  if (adm::ReadInstallRecord(&record) != 0) {
    u.lvmHalt();
    return -1;
  }
  // The start that follows uses the volume manager as it is.
  if (!LeftUnfinished(record)) return 0;
  outMsgf(29107, "LOADDB");
  u.lvmHalt();
  if (StartVolumeManager(LVM_OPEN_FORMAT) != 0) return -1;
  InstallRecord fresh = NewInstallRecord(1);
  fresh.dbAccess = adm::DB_ACCESS_IN_PROGRESS;
  if (adm::WriteInstallRecord(fresh) != 0 || FormatOnVolumes(fresh, 1) != 0) {
    u.lvmHalt();
    return -1;
  }
  // The new tables on the volumes and a checkpoint after them, as LOADFORMAT
  // leaves them: the load writes without logging, and a start after it must
  // find none of the format's records to redo over the loaded pages.
  u.dbForceFlush();
  u.dbForceWaitCkpt();
  return 0;
}

}  // namespace

int admLoadServer(const char* deviceClass, slist volumes, const char* tableName) {
  UtilityCalls& u = Utility();
  const bool whole = tableName == nullptr || std::strcmp(tableName, "*") == 0;
  if (whole && FormatWhatALoadLeft() != 0) return -1;
  if (!UtilityStarted(u.startServer(LoadStart, 0))) return -1;
  if (u.admInit(1, kNoDate) != 0) return -1;
  InstallRecord record{};
  if (adm::ReadInstallRecord(&record) != 0) return -1;
  // A whole load goes into a LOADFORMAT database (one that a load left
  // unfinished was formatted again above).
  if (whole && record.dbAccess != adm::DB_ACCESS_LOAD_EXPECTED && record.dbAccess != adm::DB_ACCESS_IN_PROGRESS) {
    outMsgf(982);
    u.lvmHalt();
    return -1;
  }
  const uint16_t previous = record.dbAccess;
  record.dbAccess = adm::DB_ACCESS_IN_PROGRESS;
  if (adm::WriteInstallRecord(record) != 0) {
    u.lvmHalt();
    return -1;
  }
  int32_t pending = 0;
  int loadRc = u.dlLoad("LOADDB", 0, deviceClass, volumes, whole ? "*" : tableName, &pending);
  int failure = 0;
  if (loadRc == 0) {
    int rc = u.icDatabaseLoaded();
    if (rc != 0) {
      OUT_DIAG("Error resetting backup state indicators - load failed.~");
      failure = rc;
    } else {
      record.dbAccess = whole && pending == 0 ? adm::DB_ACCESS_LOADED : adm::DB_ACCESS_USABLE;
      // A whole load, like a restore, leaves a catalogue that names the
      // volumes of the server that dumped it: its starts hold the work that
      // deletes or rewrites volumes until the administrator allows it.
      if (whole)
        record.flags |= adm::INSTALL_FLAG_LOADED_1 | adm::INSTALL_FLAG_LOADED_2 | adm::INSTALL_FLAG_RESTORE_HOLD;
      if (adm::WriteInstallRecord(record) != 0) failure = -1;
    }
  } else {
    failure = loadRc;
    if (loadRc == -13) {
      // Nothing of the database was changed: the state before stands.
      record.dbAccess = previous;
      adm::WriteInstallRecord(record);
    }
  }

  outMsgf(2106);
  int quiesce = u.dbQuiesceUpdateTxns();
  for (int tries = 1; quiesce != 0 && tries < 10; ++tries) {
    outMsgf(2108);
    quiesce = u.dbQuiesceUpdateTxns();
  }
  u.dbForceFlush();
  outMsgf(2107);
  u.lvmHalt();
  u.pvrStandaloneHalt();
  // A load that failed is never reported as success.
  return failure != 0 ? failure : quiesce;
}

// ===========================================================================
// AUDITDB
// ===========================================================================

namespace {

bool AuditFlagsSet(const AuditControl* c) { return c->stop.load() != 0 || c->done.load() != 0; }

// Runs the audits of the control record's area in order, stopping at the
// first failure: 0 or that failure.
int RunAudits(AuditControl* control, int inventoryState) {
  UtilityCalls& u = Utility();
  const char* name = "AUDITDB";
  using Audit = std::function<int()>;
  const Audit pm = [&] { return u.pmAudit(name, 0, control); };
  const Audit admin = [&] { return u.admAudit(name, 0, control); };
  const Audit cs = [&] { return u.csAudit(name, 0, control); };
  const Audit cc = [&] { return u.ccAudit(name, 0, control); };
  const Audit im = [&] { return u.imAudit(name, 0, control, inventoryState); };
  const Audit ss = [&] { return u.ssAudit(name, 0, control); };
  const Audit rvx = [&] { return u.rvxAudit(name, 0, control); };
  const Audit pvr = [&] { return u.pvrAudit(name, control); };
  const Audit na = [&] { return u.naAudit(name, 0, control); };
  const Audit arch = [&] { return u.imAuditArchConverted(0, name, nullptr, control); };
  std::vector<Audit> audits;
  switch (control->area) {
    case 1: audits = {pm, admin, cs, cc}; break;
    case 2: audits = {im}; break;
    case 3:
    case 4:
    case 5: audits = {ss, pvr, na}; break;
    case 6: audits = {rvx}; break;
    case 7: audits = {arch}; break;
    default: audits = {pm, admin, cs, cc, im, ss, rvx, pvr, na}; break;
  }
  for (const Audit& audit : audits) {
    int rc = audit();
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int admAuditReportingThread(void* argument) {
  auto* control = static_cast<AuditControl*>(argument);
  int wakes = 0;
  for (;;) {
    // Ten seconds in slices, so that the end is seen within one of them.
    for (int slice = 0; slice < 10; ++slice) {
      if (AuditFlagsSet(control)) return 0;
      Utility().delay(1000);
    }
    if (AuditFlagsSet(control)) return 0;
    if (++wakes % 3 == 0) outMsgf(4306, static_cast<unsigned>(control->recordsProcessed.load()));
  }
}

int admAuditServer(int fix, int detail, int area, int logMode, const char* fileName) {
  UtilityCalls& u = Utility();
  AuditControl control{};
  control.one = 1;
  control.fix = fix;
  control.detail = detail;
  control.online = 0;
  control.area = area;

  int result = u.startServer(UtilityStart, 0);
  if (!UtilityStarted(result)) return -1;
  const int inventoryState = result;

  if (u.icGetLogMode() == 2) {
    if (logMode == 0) {
      outMsgf(2309);
      u.lvmHalt();
      return -1;
    }
    if (logMode == 1) {
      int rc = u.icSetLogMode(1);
      if (rc == 0) {
        outMsgf(2294, "NORMAL");
        outMsgf(2293);
        result = 0;
      } else {
        if (rc == 11) outMsgf(2433, "AUDITDB");
        else OUT_DIAG("Unexpected Rc=%d setting log mode.~", rc);
        u.lvmHalt();
        return -1;
      }
    } else if (logMode != 2) {
      OUT_DIAG("Unnexpected log mode value (%d) in admAuditServer.~", logMode);
      u.lvmHalt();
      return -1;
    }
  }

  FILE* file = nullptr;
  if (fileName != nullptr && fileName[0] != '\0') {
    file = psSysFopen(fileName, "w");
    if (file != nullptr) {
      outMsgf(2470, fileName);
      outChangeStdOut(file, fileName);
    } else {
      outMsgf(2471, fileName);
    }
  }
  auto closeFile = [&] {
    if (file == nullptr) return;
    outChangeStdOut(nullptr, nullptr);
    std::fclose(file);
    file = nullptr;
  };

  outMsgf(4140, "AUDITDB");
  int reporter = -1;
  if (pkBeginNamedThread(admAuditReportingThread, &control, nullptr, &reporter, "admAuditReportingThread") != 0) {
    OUT_DIAG("Could not start the reporting thread.~");
    u.lvmHalt();
    closeFile();
    return -1;
  }
  auto stopReporter = [&] {
    control.stop.store(1);
    pkJoinThread(reporter);
  };

  if (RunAudits(&control, inventoryState) != 0) {
    outMsgf(4142, "AUDITDB");
    stopReporter();
    u.lvmHalt();
    closeFile();
    return -1;
  }
  if (file != nullptr) {
    outMsgf(4141, "AUDITDB");
    closeFile();
  }
  outMsgf(4141, "AUDITDB");
  InstallRecord record{};
  if (adm::ReadInstallRecord(&record) != 0) {
    stopReporter();
    u.lvmHalt();
    return -1;
  }
  if (record.dbAccess == adm::DB_ACCESS_LOADED && fix != 0) result = adm::SetDbAccess(adm::DB_ACCESS_USABLE);
  stopReporter();
  u.lvmHalt();
  return result;
}

// ===========================================================================
// Diagnosis and the default storage pools
// ===========================================================================

int admDiagnoseDB(AdmDiagnoseRequest* request) {
  if (request == nullptr) return 4;
  UtilityCalls& u = Utility();
  int result = 4;
  if (!UtilityStarted(u.startServer(UtilityStart, 0))) {
    OUT_DIAG("Failure initializing server for diagnostics.~");
  } else {
    switch (request->action) {
      case 0: result = u.lvmMapLsn(request->lsnText); break;
      case 1: result = u.dbMapCkpts(); break;
      case 2: result = u.lvmOfflineReadPage(request->lvId, request->page, nullptr, request->display); break;
      case 3: result = u.dbReadActlog(request->pages); break;
      default: OUT_DIAG("Invalid action encountered %d.~", static_cast<int>(request->action)); break;
    }
  }
  PK_FREE(request);
  return result;
}

namespace {

int DefinePools(const char* const* pools, int count) {
  UtilityCalls& u = Utility();
  tmTxnDesc* txn = nullptr;
  if (u.tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning the transaction for the default storage pools.~");
    return -1;
  }
  bool defined[4] = {false, false, false, false};
  for (int i = 0; i < count; ++i) {
    int rc = u.ssDefinePool(txn, kConsoleAdmin, pools[i], "DISK", 0, nullptr);
    if (rc == 320) continue;  // the pool exists already and stays as it is
    if (rc != 0) {
      OUT_DIAG("Error %d defining default storage pool %s~", rc, pools[i]);
      u.tmAbort(txn);
      return -1;
    }
    defined[i] = true;
  }
  int rc = u.tmEnd(txn);
  if (rc != 0) {
    OUT_DIAG("Error %d committing the default storage pools.~", rc);
    return -1;
  }
  for (int i = 0; i < count; ++i)
    if (defined[i]) outMsgf(2200, pools[i], "DISK");
  return 0;
}

}  // namespace

int CreateDefaultStgPools() {
  static const char* const pools[] = {"BACKUPPOOL", "ARCHIVEPOOL"};
  return DefinePools(pools, 2);
}

int CreateDefaultSpaceMgPool() {
  static const char* const pools[] = {"SPACEMGPOOL"};
  return DefinePools(pools, 1);
}
