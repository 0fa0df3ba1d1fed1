// rvx: disaster-recovery planning. The recovery plan file, machines, recovery
// media and their movement off site. Each part keeps its declarations in a
// section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"
#include "library/mm_offsite.h"

// The tables of disaster-recovery planning with their column counts, for the
// database's column registry: the number of tables (8), with the list in
// *list.
int rvxGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;
struct AuditControl;  // contract/admstart.h

// Creates the eight disaster-recovery tables and, unless `noRows` (the
// LOADFORMAT install, whose rows a later load brings), the fifteen rows of
// "RVX.Attributes": 0; -1 when a table cannot be created or opened; 7, 6
// or 4 (RC_NODB, RC_NOLOG, RC_ERROR) when a row cannot be inserted.
int rvxInstall(tmTxnDesc* transaction, int noRows);
// Audits the disaster-recovery tables against each other and the node
// table (`reserved` 0): 0 done or cancelled; 4 internal failure; 6 no log
// space; 7 no database space.
int rvxAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Called by REMOVE NODE
// ===========================================================================

#include <cstdint>

// Deletes the machine association of the node (a node has at most one) in
// the caller's transaction: 0 (also when there is none); 4 failure; 6 out
// of log space; 17 lock conflict.
int rvxDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* nodeName);

// ===========================================================================
// The component record and its settings (recovery/rvx_tables.cpp)
// ===========================================================================

#include "kernel/pk.h"
#include "kernel/strutil.h"

struct OutputStream;
struct TableHandle;

// The in-memory copy of the settings, read and written under the
// component mutex. A null value of the table is an empty text here.
struct rvxOptionsDesc {
  char planPrefix[251];
  char instrPrefix[251];
  char volPostfix[2];
  slist primPools;  // null when empty
  slist copyPools;
  char notMountName[256];
  char courierName[256];
  char vaultName[256];
  int32_t dbBkExpDays;
  int16_t checkLabel;
  int16_t fileProcess;
  char cmdFileName[4356];
  int32_t rpfExpDays;
};

// The component record (anchor slot 21, server role only).
struct rvxVars {
  MutexHandle mutex;
  int32_t lastMachId;  // the last id handed out
  int32_t hwmMachId;   // the first id the stored mark does not yet cover
  XLatch machIdLatch;
  int32_t lastRecovMediaId;
  int32_t hwmRecovMediaId;
  XLatch recovMediaIdLatch;
  int32_t prepareRunning;
  rvxOptionsDesc* options;
};

// Server-role start-up: the record into slot 21 and the settings from
// "RVX.Attributes" (the tables created when they do not exist, the rows of
// later levels added): 0 or -1.
int rvxInit();
// The record in slot 21; null where rvxInit never ran (the storage agent).
rvxVars* rvxGetVars();
// The cached plan-file expiration days; 60 where the record is absent.
int32_t rvxGetRPFexpDays();
// The day of the year (1 for January 1) of a date, month 1 to 12.
int rvxDayOfYear(int year, int month, int day);

// ===========================================================================
// Settings (recovery/rvx_settings.cpp)
// ===========================================================================

// Each SET writes its row in the caller's transaction; the cached setting
// changes when that transaction commits. 0; 1 no log space; 2 no database
// space; 5 lock refused; 7 failure already reported; 30 no memory; 14
// where the component record is absent.
int rvxSetRVXplanPrefix(tmTxnDesc* transaction, const char* text);
int rvxSetRVXinstrPrefix(tmTxnDesc* transaction, const char* text);
int rvxSetRVXcmdFileName(tmTxnDesc* transaction, const char* text);
int rvxSetRVXplanVolPostfix(tmTxnDesc* transaction, const char* text);
int rvxSetRVXnotMountName(tmTxnDesc* transaction, const char* text);
int rvxSetRVXcourierName(tmTxnDesc* transaction, const char* text);
int rvxSetRVXvaultName(tmTxnDesc* transaction, const char* text);
int rvxSetRVXdbBkExpDays(tmTxnDesc* transaction, int32_t days);
int rvxSetRVXrpfExpDays(tmTxnDesc* transaction, int32_t days);
int rvxSetRVXcheckLabel(tmTxnDesc* transaction, int setting);
int rvxSetRVXfileProcess(tmTxnDesc* transaction, int setting);
int rvxSetRVXprimStgPool(tmTxnDesc* transaction, const char* list);
int rvxSetRVXcopyStgPool(tmTxnDesc* transaction, const char* list);
// The status table of the cached settings: 0.
int rvxQueryRVXstatus(void* unused, OutputStream* stream, int detailed);

// ===========================================================================
// Machines and recovery media (recovery/rvx_machines.cpp, rvx_media.cpp)
// ===========================================================================

constexpr int16_t RVX_NOT_GIVEN = -999;

int rvxDefineMachine(tmTxnDesc* transaction, const char* name, const char* description, const char* recInst,
                     const char* characteristics, int16_t priority, const char* building, const char* floor,
                     const char* room, int32_t* machId, int16_t server);
int rvxUpdateMachine(tmTxnDesc* transaction, const char* name, const char* description, const char* recInst,
                     const char* characteristics, int16_t priority, const char* building, const char* floor,
                     const char* room, int32_t* machId, int16_t server);
int rvxDeleteMachine(tmTxnDesc* transaction, const char* name, int checkOnly, int kind);
int rvxQueryMachine(tmTxnDesc* transaction, OutputStream* stream, const char* pattern, const char* building,
                    const char* floor, const char* room, int16_t priority, int format, int16_t server);
int rvxDefineMachNodeAssoc(tmTxnDesc* transaction, const char* machine, const char* nodes, int unused,
                           OutputStream* stream);
int rvxDeleteMachNodeAssoc(tmTxnDesc* transaction, const char* machine, const char* nodes, OutputStream* stream,
                           int checkOnly);
int rvxDelMachNodeAssoc(tmTxnDesc* transaction, const char* machine, int32_t machId);
// Writes the characteristics (kind 6) or recovery-instruction (kind 5)
// line `line` of a machine: 0, 8 no such machine, 5, 1, 2, 7.
int rvxInsertMachLine(tmTxnDesc* transaction, const char* machine, int kind, int32_t line, const char* text);

// The machine iterator of the plan and the machine views.
struct rvxMdQueryDesc {
  const char* pattern;  // filters, set before the open (null: any)
  const char* building;
  const char* floor;
  const char* room;
  int16_t priority;  // RVX_NOT_GIVEN: any
  int16_t server;
  int32_t machId;    // the current machine
  char name[65];
  char building_[17];
  char floor_[17];
  char room_[17];
  int16_t priority_;
  int32_t server_;
  char description[256];
  slist nodes;
  slist recovMedia;
  int32_t charsExist;
  int32_t recInstExist;
  tmTxnDesc* transaction;
  TableHandle* scan;
  char* encoded;  // the encoded name pattern
};
int rvxOpenQueryMachDef(tmTxnDesc* transaction, rvxMdQueryDesc* query);
int rvxGetNextMachDef(rvxMdQueryDesc* query);
void rvxCloseQueryMachDef(rvxMdQueryDesc* query);

struct rvxMachLineDesc {
  int32_t machId;
  int32_t kind;  // 6 characteristics, 5 recovery instructions
  char line[1025];
  tmTxnDesc* transaction;
  TableHandle* scan;
};
int rvxOpenQueryMachCharOrInstr(tmTxnDesc* transaction, rvxMachLineDesc* query, int noLock);
int rvxGetNextMachCharOrInstr(rvxMachLineDesc* query);
void rvxCloseQueryMachCharOrInstrs(rvxMachLineDesc* query);

int rvxDefineRecoveryMedia(tmTxnDesc* transaction, const char* name, const char* description, const char* volumes,
                           const char* location, int16_t mediaFlag, const char* product, const char* productInfo,
                           int16_t type);
int rvxUpdateRecoveryMedia(tmTxnDesc* transaction, const char* name, const char* description, const char* volumes,
                           const char* location, int16_t mediaFlag, const char* product, const char* productInfo,
                           int16_t type);
int rvxDeleteRecoveryMedia(tmTxnDesc* transaction, const char* name, int checkOnly);
int rvxQueryRecoveryMedia(tmTxnDesc* transaction, OutputStream* stream, const char* pattern, int16_t mediaFlag,
                          const char* location, int16_t type, int format);
int rvxDefineRmMachAssoc(tmTxnDesc* transaction, const char* media, const char* machines, int unused,
                         OutputStream* stream);
int rvxDeleteRmMachAssoc(tmTxnDesc* transaction, const char* media, const char* machines, OutputStream* stream,
                         int checkOnly);
int rvxDelRmMachAssoc(tmTxnDesc* transaction, const char* machine, int32_t machId);
int rvxDelRmMachAssocForRm(tmTxnDesc* transaction, const char* media, int32_t mediaId);

// The recovery-media record of the plan, filled by name.
struct rvxRecMediaDef {
  char name[31];
  char description[256];
  char location[256];
  char product[17];
  char productInfo[256];
  int16_t type;
  int16_t mediaFlag;
  char volumes[256];
  slist machines;
};
int rvxOpenRecMediaTable(tmTxnDesc* transaction, TableHandle** handle, int noLock);
int rvxGetOneRecMediaDef(tmTxnDesc* transaction, rvxRecMediaDef* media, TableHandle* handle);
void rvxCloseRecMediaTable(rvxRecMediaDef* media);

// ===========================================================================
// SQL view callbacks (declared with the disaster-recovery views)
// ===========================================================================

#include "kernel/sqltab.h"

SQL_TABLE_CALLBACKS(rvxRVXSTATUS)
SQL_TABLE_CALLBACKS(rvxRVXPSTGPOOLS)
SQL_TABLE_CALLBACKS(rvxRVXCSTGPOOLS)
SQL_TABLE_CALLBACKS(rvxRVXMACHINE)
SQL_TABLE_CALLBACKS(rvxRVXMACHINENODE)
SQL_TABLE_CALLBACKS(rvxRVXMACHINERECMEDIA)
SQL_TABLE_CALLBACKS(rvxRVXMACHINECHARS)
SQL_TABLE_CALLBACKS(rvxRVXMACHINERECINST)
SQL_TABLE_CALLBACKS(rvxRVXRECOVERYMEDIA)
SQL_TABLE_CALLBACKS(rvxRVXSRPF)
SQL_TABLE_CALLBACKS(rvxRVXTRPF)
SQL_TABLE_CALLBACKS(rvxRVXSTANZA)

// ===========================================================================
// Command handlers (server role; the storage agent answers 3604)
// ===========================================================================

struct admCmdDesc;

int rvxCmdSetPlanPrefix(admCmdDesc* command);
int rvxCmdSetInstrPrefix(admCmdDesc* command);
int rvxCmdSetPlanVPostfix(admCmdDesc* command);
int rvxCmdSetPrimStgPool(admCmdDesc* command);
int rvxCmdSetCopyStgPool(admCmdDesc* command);
int rvxCmdSetNotMountableName(admCmdDesc* command);
int rvxCmdSetCourierName(admCmdDesc* command);
int rvxCmdSetVaultName(admCmdDesc* command);
int rvxCmdSetDbBackupExpireDays(admCmdDesc* command);
int rvxCmdSetRpfExpireDays(admCmdDesc* command);
int rvxCmdSetFileProcess(admCmdDesc* command);
int rvxCmdSetCmdFileName(admCmdDesc* command);
int rvxCmdQueryStatus(admCmdDesc* command);
int rvxCmdDefineMachine(admCmdDesc* command);
int rvxCmdUpdateMachine(admCmdDesc* command);
int rvxCmdDeleteMachine(admCmdDesc* command);
int rvxCmdQueryMachine(admCmdDesc* command);
int rvxCmdInsertMachine(admCmdDesc* command);
int rvxCmdDefineMachNodeAssoc(admCmdDesc* command);
int rvxCmdDeleteMachNodeAssoc(admCmdDesc* command);
int rvxCmdDefineRecoveryMedia(admCmdDesc* command);
int rvxCmdUpdateRecoveryMedia(admCmdDesc* command);
int rvxCmdDeleteRecoveryMedia(admCmdDesc* command);
int rvxCmdQueryRecoveryMedia(admCmdDesc* command);
int rvxCmdDefineRmMachAssoc(admCmdDesc* command);
int rvxCmdDeleteRmMachAssoc(admCmdDesc* command);

// ===========================================================================
// SQL tables (called by the device layer's SQL start-up)
// ===========================================================================

// Declares the disaster-recovery tables: 0, or the SQL engine's code.
int RvxInitSQL();

// The RVXEDIA view (recovery/orm_query.cpp): its columns (the count in
// *degree) and its callbacks.
struct SqlColumnDesc;
struct SqlValue;
const SqlColumnDesc* ormRVXEDIA_Columns(int* degree);
int rvxRVXEDIA_Open(void* userData, void* context, void** cursor);
int rvxRVXEDIA_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int rvxRVXEDIA_Fetch(void* cursor, void* context, SqlValue** row);
void rvxRVXEDIA_Close(void* cursor, void* context);

// MOVE RVXEDIA and QUERY RVXEDIA (recovery/orm_commands.cpp).
int rvxCmdMoveRvxedia(admCmdDesc* command);
int rvxCmdQueryRvxedia(admCmdDesc* command);

// ===========================================================================
// Plan file formatting
// ===========================================================================

// `value` with `decimals` decimals (0 to 9), rounded half up, into
// `buffer` (at least 64 bytes).
void rvxPrFormatFloat(double value, char* buffer, int decimals);

// ===========================================================================
// Offsite movement of recovery media: names, states, volume lists and
// command files (recovery/orm_*.cpp). The media commands use the name
// tests, the volume query, the copy-pool-volume state and the command files.
// ===========================================================================

// *full 1 when `pattern` holds no wildcard ("*", "?", or either encoded),
// else 0: 0.
int ormChkFullNameSpec(const char* pattern, int* full);
// Non-zero when `text` holds only white space (an empty text included).
int ormIsAllBlanks(const char* text);

struct VolumeQuery;     // storage/ss.h
struct PvrDevLibDesc;   // library/mm_offsite.h
struct PvrExtLibEntry;  // library/mm_offsite.h
struct PackedDate;      // kernel/date.h

// Offsite states, stored with storage volumes and volume-history entries.
enum OrmState : int16_t {
  ORM_STATE_NONE = 0,
  ORM_MOUNTABLE = 1,
  ORM_NOTMOUNTABLE = 2,
  ORM_COURIER = 3,
  ORM_VAULT = 4,
  ORM_VAULTRETRIEVE = 5,
  ORM_COURIERRETRIEVE = 6,
  ORM_ONSITERETRIEVE = 7,
  ORM_REMOTE = 10,
};
// "MOUNTABLE" ... "REMOTE"; "" for 0 and unknown codes.
const char* ormStateName(int state);
// The code of a state name (upper case, abbreviations not accepted), -1
// for none.
int ormStateCode(const char* name);


// Opens the query of the storage-pool volumes that match the two patterns
// (each may be null or empty: any): 0, 5 when the lock is refused, 7.
int ormOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                       const char* poolPattern);
// The offsite state of a copy-pool volume from its status, access and
// stored state, and the date to show with it (may be null). The in-library
// test is made where the state needs it (`devLib` then tells the result
// and that the test was made): 0, or the test's 5, 7, 30, 37, 71.
int ormGetCurCpVolState(tmTxnDesc* transaction, const VolumeQuery* volume, PvrDevLibDesc* devLib,
                        PvrExtLibEntry** batchList, int* state, PackedDate* date);
// Whether the volume is in the library of `devLib`'s class (sets its
// in-library flag and marks the test made): 0, 5, 7, 30, 37, 71.
int OrmChkIfVolInLib(tmTxnDesc* transaction, const char* volName, PvrDevLibDesc* devLib,
                     PvrExtLibEntry** batchList);

// Appends a volume: 0, or 30 after message 132.
int ormAddVolToSingleStgVolList(OrmStgVolList* list, const char* volName);
int ormAddVolToMultiStgVolList(OrmStgVolList* list, const VolumeQuery* volume, const char* library);
void ormFreeSingleStgVolList(OrmStgVolList* list);
void ormFreeMultiStgVolList(OrmStgVolList* list);

// A descriptor with no file open (tracked memory, PK_FREE), or null after
// message 132; ormInitCmdInfo sets one up in place.
CommandFileDescriptor* ormInitCmdInfoDescriptor();
void ormInitCmdInfo(CommandFileDescriptor* info, int maxLineLen, int append);
// Where a command file may be written: `name` made fully qualified
// (GetDirVarAndBuildFullFn), its directory resolved without links, must lie
// under the server directory or the directory of the plan prefix setting;
// the final name goes to `resolved` (ORM_CMDFILE_NAME_SIZE bytes). 0, or 60
// after message 9583 (to `stream`, the console when null).
int ormChkCmdFileName(const char* name, char* resolved, const char* command, OutputStream* stream);
// The name given, else the default file name setting, else `defaultName`
// under the generated prefix; checked, locked and opened (a regular file,
// never through a link, created 0600): 0, 7, 30, 48 (lock refused), 51
// (cannot open), 60 (may not lie there).
int ormOpenCmdFile(const char* defaultSetting, const char* given, CommandFileDescriptor* info,
                   const char* defaultName, const char* command);
// Closes the file and releases the lock.
void ormCloseCmdFile(CommandFileDescriptor* info);
// The default name under the fully qualified prefix (the server directory):
// 0 or 7.
int GenerateCmdFileName(char* buffer, const char* defaultName, const char* command);
// Lock 73007 on the descriptor's file name in its own transaction, without
// waiting: 0, 30, 48.
int LockCmdFileName(CommandFileDescriptor* info, int mode);
// The template expanded for one volume into `result` (1501 bytes): &VOLDSN,
// &VOL, &LOC and &NL (kept, *lineBreak set): 0 or 81.
int BuildCmd(char* result, const char* templateText, const char* volume, const char* location,
             const PvrDevLibDesc* devLib, const char* suffix, int* lineBreak);
// Writes the volume's command lines to the open file, else to `output`: 0;
// 52 short write, 80 a line longer than the limit, 81 command too long, 67
// a control character in the expanded command.
int ormWriteCmd(const char* templateText, const char* volume, const char* location, CommandFileDescriptor* info,
                const PvrDevLibDesc* devLib, const char* suffix, OutputStream* output);

// ===========================================================================
// File names of the recovery plan and the media commands' files
// (recovery/rvx_plan_names.cpp)
// ===========================================================================

// Joins `first` (a directory or a file-name prefix) and `name` into
// `buffer` (`size` bytes): no joiner after a final "/", else ".". 0, or 59
// after message 9582 when the result does not fit.
int psRvxPrBuildFullFn(const char* first, const char* name, char* buffer, int size, const char* command);
// The absolute form of `name` (a name not beginning with "." or "/" under
// the ZOZUZAR_DIR directory; ".", ".." and repeated "/" resolved; trailing
// white space removed): 0, or 60 after message 9583 when it cannot be
// formed or still holds white space.
int GetDirVarAndBuildFullFn(const char* name, char* buffer, int size, const char* command);
// The absolute form of a prefix; an empty prefix, ".", or one ending in
// "/" names a directory and ends in "/": 0, or 60 after message 9583.
int psRvxPrBuildFqPrefix(const char* prefix, char* buffer, int size, const char* command);

// ===========================================================================
// PREPARE (recovery/rvx_prepare.cpp)
// ===========================================================================

int rvxCmdPrepare(admCmdDesc* command);
// QUERY RPFILE and QUERY RPFCONTENT.
int rvxCmdQueryRPFile(admCmdDesc* command);
int rvxCmdQueryRPFcontent(admCmdDesc* command);
