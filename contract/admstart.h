// admstart: the server start-up and the stand-alone utility modes that the
// entry point (startup/kvoserv.cpp) hands control to. Each component of the
// start-up keeps its declarations in a section of its own. See
// startup/README.md.
#pragma once

#include "kernel/strutil.h"

// ===========================================================================
// Server start-up and the stand-alone utility modes
// ===========================================================================

// Start types of admStartServer.
enum StartUpMode {
  NormalStart = 0,
  BackgroundStart = 1,
  LVMOnlyStart = 2,
  UtilityStart = 3,
  LoadStart = 4,
  NoInventoryExpireStart = 5,
  NoConsoleStart = 6,
  RunfileStart = 7,
  NoConsoleNoExpireStart = 8,
};

// Brings the server's components up for a start type (0..8) and, for the
// types that run as a server, returns only after the server has stopped:
// 0, 20 (inventory not usable in a utility start), the device configuration
// result, or -1 on failure. `upgrade` is 1 only for UPGRADEDB.
int admStartServer(int startType, int upgrade);

// FORMAT and LOADFORMAT: formats the recovery log and database volumes of
// the two lists (counts given) and installs a new server; the fifth argument
// is not used. 0, 1 or -1.
int admInstallServer(slist logVolumes, int logCount, slist dbVolumes, int dbCount, int unused,
                     int loadFormat);
// EXTEND: adds a volume to the log (`logFlag` 1) or the database (0) and
// extends it by `increment` megabytes. 0 or -1.
int admEmergencyExtend(int logFlag, const char* volumeName, int increment);
// RESTORE: restores the database; `commandText` holds the words of the
// command line. The restore's result, 1 for a bad command text, -1 or 4.
int admRestoreDatabase(const char* commandText);
// DUMPDB: the dump's result or -1.
int admDumpServer(const char* deviceClass, slist volumes, int scratch, const char* tableName);
// UNLOADDB: 0, 1, 3, 4, 5, the dump's result, or -1.
int admUnloadServer(const char* deviceClass, slist volumes, int scratch, const char* tableName,
                    int consistent);
// LOADDB: the result of the load and its quiesce, or -1.
int admLoadServer(const char* deviceClass, slist volumes, const char* tableName);
// AUDITDB: area 0 ALL ... 7 ARCHD; log mode 0 unchanged, 1 NORMAL,
// 2 ROLLFORWARD; `fileName` null or the file that receives the output.
// 0 (or 20) on success, -1 on failure.
int admAuditServer(int fix, int detail, int area, int logMode, const char* fileName);
// DISPLAY: the command's result, or 1.
int admDisplayVol(const char* commandText);
// RUNFILE: runs the server commands of a file; the last command's result,
// 1 or -1.
int admRunFile(const char* fileName, int upgrade);

// The routines above are in startup/utility_modes.cpp (see startup/README.md,
// "Stand-alone utility modes"); so are the declarations below.

#include <atomic>
#include <cstdint>

// The audit control record that AUDITDB hands to every component audit. The
// audits raise `recordsProcessed` for every record they examine and stop when
// `stop` is set; the reporting thread reads the count.
struct AuditControl {
  std::atomic<int32_t> stop;
  std::atomic<int32_t> done;
  int32_t one;                    // always 1
  int32_t fix;                    // FIX=YES: repair
  int32_t detail;                 // DETAIL=YES
  int32_t online;                 // 0: the stand-alone audit
  int32_t area;                   // 0 ALL, 1 ADMIN, 2 INVENTORY, 3 STORAGE, 4 DISKSTORAGE,
                                  // 5 ARCHSTORAGE, 6 RVX, 7 ARCHD
  std::atomic<uint32_t> recordsProcessed;
};

// The engine settings taken from the server options for the recovery log and
// the database, and the mirror modes of their volumes (1 when MIRRORREAD is
// NORMAL, when MIRRORWRITE is SEQUENTIAL).
struct AdmRecoveryAttribs {
  int32_t txnDescLimit;    // MAXSESSIONS + 32
  int32_t bufPoolPages;    // BUFPOOLSIZE (kilobytes) / 4, rounded up
  int32_t ckptBytes;       // CKPTINTERVAL x 1,024
  int32_t logPoolPages;    // LOGPOOLSIZE / 4, rounded up
  int32_t twiceSessions;   // MAXSESSIONS x 2
  int32_t dbReadNormal;
  int32_t dbWriteSequential;
  int32_t logReadNormal;
  int32_t logWriteSequential;
};
void GetRecoveryAttribs(int32_t* txnDescLimit, int32_t* bufPoolPages, int32_t* ckptBytes, int32_t* logPoolPages,
                        int32_t* twiceSessions);
void GetLvmVolumeModes(int32_t* dbReadNormal, int32_t* dbWriteSequential, int32_t* logReadNormal,
                       int32_t* logWriteSequential);

// Sets the format/load-needed flag (value 4) of the server install record:
// 0, or -1 after a diagnostic. The database's page allocator calls it.
int admSetFormatLoadNeeded();

// A diagnosis of the database off line: `action` 0 maps the pages of a log
// sequence number (`lsnText`, null for all), 1 the checkpoints, 2 reads page
// `page` of logical volume `lvId` (shown with `display`), 3 reads `pages`
// pages of the activity log. Allocated with PK_ALLOC.
struct AdmDiagnoseRequest {
  int32_t action;
  const char* lsnText;
  int32_t lvId;
  uint32_t page;
  int32_t display;
  int32_t pages;
};
// Starts the server for the diagnosis and runs its action: the action's
// result, or 4. The request is freed. No mode calls it.
int admDiagnoseDB(AdmDiagnoseRequest* request);

// Thread entry "admAuditReportingThread": every 30 seconds message 4306 with
// the count of records processed, until `stop` or `done` is set; 0.
int admAuditReportingThread(void* control);

// Define the default disk storage pools BACKUPPOOL and ARCHIVEPOOL, or
// SPACEMGPOOL, in one transaction as SERVER_CONSOLE (a pool that exists
// already stays as it is): 0, or -1 after a message. No mode calls them.
int CreateDefaultStgPools();
int CreateDefaultSpaceMgPool();

// ===========================================================================
// Administration component initialisation (startup/adm_init.cpp)
// ===========================================================================

#include <atomic>
#include <cstdint>

#include "kernel/date.h"
#include "kernel/op_vector.h"
#include "kernel/pk.h"

struct tmTxnDesc;

constexpr int ADM_NAME_SIZE = 64 + 1;        // server and event-server names
constexpr int ADM_PORT_TEXT_SIZE = 32;
constexpr int ADM_LOCAL_MARKER_SIZE = 16;

// One id range: the last id handed out and the reserved limit (no id at or
// above it is handed out before the stored mark is raised).
struct AdmIdRange {
  int32_t last;
  int32_t limit;
  int32_t loaded;  // 1 once the range was set from its stored mark
};
struct AdmOpenNodeEntry;  // identity/node_signon.cpp
struct AdmOpenAdminEntry;  // identity/admin_records.cpp

// The administration variables: anchor slot 14, for the life of the process.
// Step 1 (admInitPart1) creates the record, its mutexes and condition; step 2
// (admInitPart2) loads the global attribute row ADGAKEY of
// "Administrative.Attributes" into it. The fields after `condition` belong to
// the administrative commands.
struct admVars {
  MutexHandle mutex;
  int32_t word;                      // 0
  PackedDate installDate;            // ADGAKEY column 3
  PackedDate startDate;              // when step 2 ran
  PackedDate callerDate;             // the date given to step 1
  PackedDate lastNotedDate;          // the DATE_CHECK row
  int32_t mode;                      // 0 server start, 1 stand-alone utility mode
  XLatch nodeIdLatch;                // serialise the assignment of new ids
  XLatch adminIdLatch;
  XLatch serverIdLatch;
  int16_t contextMessaging;          // ADGAKEY column 23
  MutexHandle contextMutex;          // the second mutex: context-thread lists
  int16_t actLogRetention;           // days, column 8
  int16_t summaryRetention;          // days, 30
  int16_t accounting;                // column 7
  int16_t authentication;            // column 4
  int16_t passExpiration;            // days, column 6
  int16_t registration;              // column 5
  int16_t invalidPwLimit;            // column 10, else 0
  int16_t minPwLength;               // column 11, else 0
  int16_t webAuthTimeout;            // minutes, column 13, else 10
  char eventServerName[ADM_NAME_SIZE];  // column 15, else empty
  char localServerMarker[ADM_LOCAL_MARKER_SIZE];  // "$$LOCALSERVER$$"
  char serverName[ADM_NAME_SIZE];    // the device configuration file; server role: column 9 when set
  char tcpPortText[ADM_PORT_TEXT_SIZE];  // the server's TCP port
  int16_t crossDefine;               // column 21
  int16_t subfile;                   // column 22
  int32_t attributesLoaded;          // 1 after step 2 loaded ADGAKEY
  XLatch optionSetIdLatch;
  ConditionHandle condition;
  PackedDate checkDate;              // cleared by step 2
  int32_t checkWord;                 // cleared by step 2
  int32_t sessionsEnabled;           // 1 from step 1 on
  // This server's identity besides its name, from the device configuration
  // file (command/server_identity.cpp): the password in clear text (never
  // logged; wiped when replaced) and the two addresses.
  char serverPassword[ADM_NAME_SIZE];
  int32_t serverPasswordLength;
  char serverHlAddress[ADM_NAME_SIZE];
  char serverLlAddress[32 + 1];
  // The id ranges of id assignment (command/admin_utility.cpp), under
  // `mutex`; each is loaded from its stored mark at its first assignment.
  AdmIdRange nodeIdRange;
  AdmIdRange adminIdRange;
  AdmIdRange serverIdRange;
  AdmIdRange optionSetIdRange;
  // The context-thread lists (command/admin_utility.cpp), under
  // `contextMutex`: threads producing a context report now, and the last
  // registrations.
  contextThread* registeredThreads;
  contextThread* threadHistory;
  char serverUrl[200 + 1];             // SET SERVERURL, empty when not set
  // The nodes that sessions have open (identity/node_signon.cpp), under `mutex`.
  AdmOpenNodeEntry* openNodes;
  // The administrators that sessions have open (identity/admin_records.cpp),
  // under `mutex`.
  AdmOpenAdminEntry* openAdmins;
  // The activity log's retention pass (command/activity_log.cpp), under
  // `mutex`: the cutoff of the last pass and whether one runs now.
  PackedDate lastLogDeletion;
  int32_t logDeletionRunning;
};

// Set once step 2 has loaded the global attributes; never cleared.
extern std::atomic<int32_t> initComplete;

// The record in anchor slot 14, or null before step 1.
inline admVars* admGetVars() { return static_cast<admVars*>(pkGetAnchor(ANCHOR_ADMIN)); }
// Copies this server's name (at most 64 characters) from the record, under
// its mutex, into `buffer` and returns it; empty before step 1.
inline char* admGetServerName(char* buffer) {
  buffer[0] = '\0';
  admVars* vars = admGetVars();
  if (vars == nullptr) return buffer;
  pkAcquireMutex(&vars->mutex);
  StrCopyCut(buffer, ADM_NAME_SIZE, vars->serverName);
  pkReleaseMutex(&vars->mutex);
  return buffer;
}
// Step 1, then step 2 unless step 1 failed or the mode is 1: the first
// non-zero result.
int admInit(int mode, PackedDate date);
// Step 1: 0, or -1 after message 132. Called again, it only records the mode
// and the date.
int admInitPart1(int mode, PackedDate date);
// Step 2, in a transaction of its own: 0 or -1 after its message or
// diagnostic (the transaction is aborted).
int admInitPart2();
// Creates the administration tables and, unless `tablesOnly`, their first
// rows and the console administrator: 0 or -1 after a diagnostic.
int admInstall(tmTxnDesc* transaction, PackedDate installDate, int tablesOnly);
// Returns once step 2 has loaded the attributes, looking every 500 ms.
void admWaitForInitComplete();

// The administration tables with their column and key-column counts, for the
// database's check of table definitions: the table and 25.
struct AdmTableColumns {
  const char* name;
  int32_t columns;
  int32_t keyColumns;
};
int admGetColumnCounts(const AdmTableColumns** table);

// Row helpers of "Administrative.Attributes" in the caller's transaction:
// 0 or -1 after a message or diagnostic. A missing row is made.
int CheckDateTime(tmTxnDesc* transaction, PackedDate* date);
int CheckHWMSrvId(tmTxnDesc* transaction);
int CheckSummaryRetention(tmTxnDesc* transaction, int* days);
// Moves the node-id and administrator-id high-water marks of an old ADGAKEY
// row (columns 1 and 2) into rows of their own.
int AdjustAdminGATable(tmTxnDesc* transaction);

// ===========================================================================
// Server start-up sequence and server monitor (startup/server_start.cpp)
// ===========================================================================

// Checks the system date before a date-driven deletion (activity log and
// event records, volume history, expiration, migration and reclamation): a
// clock more than an hour behind the last check, more than 30 days ahead of
// it, or (before any check) behind the install date is suspect. Suspect:
// *dateValid 0, the date-valid flag cleared, 0. Otherwise *dateValid 1 and
// the DATE_CHECK row of "Administrative.Attributes" records the date: 0; 14
// when the row cannot be written (message 101 or 102); -1 when no
// transaction can be begun or there is no administration record.
// The start-up hands the check to the components (startup/component_links.cpp
// fills the record when the program is loaded); without the start-up it
// answers as when there is no administration record.
struct AdmStartCalls {
  int (*admCheckServerDate)(int* dateValid);
};
namespace adm {
inline constinit pk::OpVector<AdmStartCalls> gStartCalls;
// The date-valid flag beside the administration record: the date check
// clears it, the start of the server sets it again.
inline std::atomic<int32_t> gDateValid{1};
}  // namespace adm
// Installs a copy of `calls` (null empties every slot) and returns the record
// in force before.
inline AdmStartCalls admSetStartCalls(const AdmStartCalls* calls) { return adm::gStartCalls.Set(calls); }
inline int admCheckServerDate(int* dateValid) {
  const auto check = adm::gStartCalls.Get().admCheckServerDate;
  if (check != nullptr) return check(dateValid);
  if (dateValid != nullptr) *dateValid = 0;
  return -1;
}
// The date-valid flag: 1 until a date check finds the clock suspect.
inline int admDateIsValid() { return adm::gDateValid.load(); }
// 1 once the start-up has brought the server up and waits for its stop.
int admServerIsRunning();
