// Internals of the stand-alone utility modes (startup/utility_modes.cpp): the
// server install record, the command descriptors the modes build, the
// RUNFILE line reader, and the table of the calls the modes make into the
// other components. The modes reach every component through this table,
// filled with the components' own calls; tests swap entries to script the
// engines and to see the order and the arguments. See startup/README.md
// ("Stand-alone utility modes").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "contract/sm_console.h"
#include "contract/admstart.h"

struct tmTxnDesc;
struct DlDumpParm;
struct PoolAttribs;

namespace adm {

// ---------------------------------------------------------------------------
// Server install record: restart record 5 of the volume manager, 36 bytes,
// little-endian.
// ---------------------------------------------------------------------------

constexpr int INSTALL_RECORD_SLOT = 5;
constexpr int INSTALL_RECORD_LENGTH = 36;
constexpr uint32_t INSTALL_MAGIC = 0x4D535452;  // "MSTR"

// Flag values.
constexpr uint32_t INSTALL_FLAG_LOADED_1 = 1;   // set, with 2, after a whole-database load
constexpr uint32_t INSTALL_FLAG_LOADED_2 = 2;
constexpr uint32_t INSTALL_FLAG_FORMAT_LOAD_NEEDED = 4;
// Set by RESTORE DB: the catalogue may name another server's volumes, so the
// server's starts hold expiration, migration, reclamation and the deletion
// of volumes until RESTORE DB RESETDBACCESS clears it.
constexpr uint32_t INSTALL_FLAG_RESTORE_HOLD = 8;

// Database access states.
enum DbAccessState {
  DB_ACCESS_RESTORE_INCOMPLETE = 0,  // a restore ended without the database restored
  DB_ACCESS_LOADED = 1,              // a whole-database load with no pending work
  DB_ACCESS_IN_PROGRESS = 2,         // FORMAT, RESTORE or LOADDB under way (or interrupted)
  DB_ACCESS_FORMATTED = 3,           // after FORMAT
  DB_ACCESS_LOAD_EXPECTED = 4,       // after LOADFORMAT
  DB_ACCESS_USABLE = 5,              // after other loads, a restore, an audit with FIX=YES
};

struct InstallRecord {
  uint32_t magic;        // offset 0
  uint32_t complete;     // 4: 0 during the installation, INSTALL_MAGIC once complete
  uint16_t version;      // 8: 1
  PackedDate installed;  // 10
  uint32_t flags;        // 16
  uint16_t dbAccess;     // 20: DbAccessState
};

void EncodeInstallRecord(const InstallRecord& record, unsigned char bytes[INSTALL_RECORD_LENGTH]);
InstallRecord DecodeInstallRecord(const unsigned char bytes[INSTALL_RECORD_LENGTH]);
// Both words hold the magic.
bool IsInstalled(const InstallRecord& record);
// Reads or writes the record through the volume manager: 0, or -1 after the
// diagnostic "Error reading master restart record." or "Error writing master
// restart record.".
int ReadInstallRecord(InstallRecord* record);
int WriteInstallRecord(const InstallRecord& record);
// SetDbAccess: reads the record, stores the access state, writes it back.
int SetDbAccess(int state);
// Sets or clears INSTALL_FLAG_RESTORE_HOLD: 0 or -1 as SetDbAccess.
int SetRestoreHold(bool held);

// ---------------------------------------------------------------------------
// Command descriptors of the modes that take a command text
// ---------------------------------------------------------------------------

constexpr int MODE_COMMAND_NAME_SIZE = 32;

// A descriptor (contract/adm.h) with the token texts it points into and the
// counts the modes look at.
struct ModeCommand {
  admCmdDesc* descriptor;
  char commandName[MODE_COMMAND_NAME_SIZE];
  int32_t tokenCount;
  int32_t positionalCount;  // the tokens before the first one with a value
  char tokenBuffer[ADM_TOKEN_BUFFER_SIZE];
};

// CreateCmdDesc: builds the descriptor of a command text typed on the command
// line (output to the console, administrator SERVER_CONSOLE, language AMENG)
// and checks its tokens: 0, or 1 after message 2026, 2004, 2002, 2005 or
// 2003 (nothing is left allocated).
int CreateCmdDesc(const char* text, const char* commandName, ModeCommand** command);
void FreeCmdDesc(ModeCommand* command);

// ---------------------------------------------------------------------------
// RUNFILE
// ---------------------------------------------------------------------------

// The line reader's state across the lines of one file.
struct RunFileReader {
  bool inComment = false;  // a comment opened on an earlier line is still open
  std::string pending;     // the continued command built so far
  bool continued = false;  // `pending` holds a command still to be completed
};

// One physical line (line end already removed or not): the comment taken out
// and the blanks around it stripped, as the reader keeps it.
std::string CleanRunFileLine(RunFileReader* reader, const char* line);
// Feeds one line: true with the completed command in *command when the line
// completes one.
bool FeedRunFileLine(RunFileReader* reader, const char* line, std::string* command);

// ---------------------------------------------------------------------------
// The calls of the modes
// ---------------------------------------------------------------------------

struct UtilityCalls {
  // Kernel and start-up.
  int (*startServer)(int startType, int upgrade);
  int (*admInit)(int mode, PackedDate date);
  int (*procInit)();
  int (*tmInit)(int maxFreeDescriptors, int lockFlag);
  int (*tmFormat)();
  int (*tmBeginNamed)(const char* file, int line, tmTxnDesc** transaction);
  char* (*tmPrtTid)(tmTxnDesc* transaction, char* buffer);
  int (*tmEnd)(tmTxnDesc* transaction);
  void (*tmAbort)(tmTxnDesc* transaction);
  int (*waitShutdown)();
  int (*shutdown)(int code);
  void (*delay)(int milliseconds);
  FILE* (*openRunFile)(const char* name, const char* mode);
  int (*smExecuteStandAloneCommand)(const char* text, int impliedCommit);
  void (*admSetCommandRecording)(int on);
  // Components of the stand-alone start.
  int (*naInit)(int utility);
  int (*pvrInit)(int utility);
  int (*ssInit)(int utility);
  int (*smInit)(int maxSessions, int startConsole, int refuseSessions);
  // The utility modes open no port: the outbound part only.
  int (*psCommInitOutbound)();
  int (*pvrResolveVolName)(int32_t classId, const char* volumeName, char* fullName);
  void (*pvrStandaloneHalt)();
  int (*pvrTestNasDevType)(const char* deviceClass);
  int (*ssGetClassId)(tmTxnDesc* transaction, const char* deviceClass, int32_t* classId, int lockKind);
  int (*ssDefinePool)(tmTxnDesc* transaction, const char* administrator, const char* poolName,
                      const char* deviceClass, int reserved, PoolAttribs* attributes);
  // Volume manager, recovery log, database.
  int (*lvmInit)(int logMode, int log2Mode, int dbMode, int upgrade);
  int (*lvmInstall)(slist logNames, slist dbNames);
  int (*lvmAddVol)(int lvId, const char* volumeName);
  int (*lvmDelVol)(const char* volumeName, int32_t* processId);
  int (*lvmHalt)();
  int (*lvmReadRestartRecord)(int slot, void* buffer, int length);
  int (*lvmWriteRestartRecord)(int slot, const void* buffer, int length);
  int (*logInit)(int poolPages, int twiceSessions, int readNormal, int writeSequential);
  int (*logFormat)(void* reserved);
  int (*logExtend)(int reserved, int megabytes, int32_t* value, void* reservedOut);
  int (*dbInit)(int startType, int bufferPoolPages, int checkpointBytes, int mirrorWriteMode, int mirrorReadMode,
                int otherSetting, int skipColumnCheck, int reserved, int utilityStart);
  int (*dbFormat)();
  int (*dbExtend)(int megabytes, int32_t* processNumber);
  void (*dbForceFlush)();
  void (*dbForceWaitCkpt)();
  int (*dbQuiesceUpdateTxns)();
  int (*dbIndicateDumpActive)();
  void (*dbIndicateDumpComplete)();
  int (*dbIsStarted)();
  // Dump, load, log mode.
  int (*dlDump)(const char* commandName, int reserved, const char* deviceClass, slist volumes, int scratch,
                const char* tableName, int byKey);
  int (*dlLoad)(const char* commandName, int reserved, const char* deviceClass, slist volumes,
                const char* tableName, int32_t* pending);
  int (*dlCreateDumpParm)(DlDumpParm** parm);
  void (*dlDestroyDumpParm)(DlDumpParm* parm);
  void (*dlSetDumpCommandName)(DlDumpParm* parm, const char* commandName, const char* issuer);
  void (*dlSetDumpProcessId)(DlDumpParm* parm, int32_t processNumber);
  void (*dlSetDumpConsistency)(DlDumpParm* parm, int consistent);
  void (*dlSetDumpVolumeList)(DlDumpParm* parm, slist volumes, int scratch);
  void (*dlSetDumpDevClass)(DlDumpParm* parm, const char* deviceClass, int32_t classId);
  int (*dlUnloadThread)(void* parm);
  int (*icDatabaseLoaded)();
  int (*icGetLogMode)();
  int (*icSetLogMode)(int mode);
  // Installation of the components' tables, in the order FORMAT calls them.
  int (*ssInstall)(tmTxnDesc* transaction, PackedDate installDate, int loadFormat);
  int (*bfInstall)(tmTxnDesc* transaction, PackedDate installDate);
  int (*admInstall)(tmTxnDesc* transaction, PackedDate installDate, int tablesOnly);
  int (*pmInstall)(tmTxnDesc* transaction, PackedDate installDate, int loadFormat);
  int (*imInstall)(tmTxnDesc* transaction, PackedDate installDate);
  int (*csInstall)(tmTxnDesc* transaction, int loadFormat);
  int (*pvrInstall)(tmTxnDesc* transaction, PackedDate installDate);
  int (*naInstall)(tmTxnDesc* transaction, PackedDate installDate);
  int (*idInstall)(tmTxnDesc* transaction);
  int (*ccInstall)(tmTxnDesc* transaction);
  int (*rvxInstall)(tmTxnDesc* transaction, int loadFormat);
  int (*icInstall)(tmTxnDesc* transaction);
  // Audits.
  int (*pmAudit)(const char* auditName, int reserved, AuditControl* control);
  int (*admAudit)(const char* auditName, int reserved, AuditControl* control);
  int (*csAudit)(const char* auditName, int reserved, AuditControl* control);
  int (*ccAudit)(const char* auditName, int reserved, AuditControl* control);
  int (*imAudit)(const char* auditName, int reserved, AuditControl* control, int inventoryState);
  int (*ssAudit)(const char* auditName, int reserved, AuditControl* control);
  int (*rvxAudit)(const char* auditName, int reserved, AuditControl* control);
  int (*pvrAudit)(const char* auditName, AuditControl* control);
  int (*naAudit)(const char* auditName, int reserved, AuditControl* control);
  int (*imAuditArchConverted)(int reserved, const char* auditName, void* unused, AuditControl* control);
  // Restore and the diagnoses.
  int (*AdmRestoreDb)(admCmdDesc* command, int kind, const AdmRecoveryAttribs* attributes, int32_t* pointInTime,
                      int32_t* followUp);
  int (*lvmMapLsn)(const char* lsnText);
  int (*dbMapCkpts)();
  int (*lvmOfflineReadPage)(int lvId, uint32_t page, void* buffer, int display);
  int (*dbReadActlog)(int pages);
};

// The table in force; tests change entries and put DefaultUtilityCalls() back.
UtilityCalls& Utility();
UtilityCalls DefaultUtilityCalls();

// The extension request handed to the EXTEND thread (PK_ALLOC; the thread
// frees it).
struct ExtendRequest {
  int32_t increment;  // megabytes
  char volumeName[PVR_FULL_NAME_SIZE];
};
// The EXTEND threads' entries: "AdmExtendLogThread" and "AdmExtendDbThread".
int AdmExtendLogThread(void* request);
int AdmExtendDbThread(void* request);
// The extension threads still running (tests).
int ExtendThreadsRunning();

}  // namespace adm
