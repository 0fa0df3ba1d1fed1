// adm (storage and database administration): the commands that define and
// manage storage pools, device classes, volumes, the database and the
// recovery log. Each part of these commands keeps its declarations in a
// section of its own.
#pragma once

struct FormatVolumeRequest;  // database/bd.h

// ===========================================================================
// Volume definition after a volume file was formatted
// ===========================================================================

// Define the formatted file of the request as a database volume, a recovery
// log volume or a volume of the request's storage pool, in a transaction of
// their own, and report the outcome to the request's output stream: 0 or a
// command return code.
int AdmDoDefineDbVolume(FormatVolumeRequest* request);
int AdmDoDefineLogVolume(FormatVolumeRequest* request);
int AdmDoDefineVolume(FormatVolumeRequest* request);

// ===========================================================================
// Database restore (the RESTORE mode)
// ===========================================================================

#include <cstdint>

#include "kernel/strutil.h"

struct admCmdDesc;          // contract/adm.h
struct AdmRecoveryAttribs;  // contract/admstart.h

// Restores the database as the command of `command` asks ("RESTORE DB ...");
// `kind` 0 after an interrupted restore or load, 1 a restore of an installed
// database, 2 a restore into a freshly formatted one. *pointInTime is set
// when the point in time was reached, *followUp when more is to be done.
// 0 when the database was restored; 3, 4, 5, 6, 7, 11, 13, 14, 15 or 19 for
// the outcomes the RESTORE mode tells apart; other values on failure.
int AdmRestoreDb(admCmdDesc* command, int kind, const AdmRecoveryAttribs* attributes, int32_t* pointInTime,
                 int32_t* followUp);

// ===========================================================================
// SHOW VOLINUSE (stgadmin/adm_show_volinuse.cpp)
// ===========================================================================

struct admCmdDesc;  // contract/adm.h

// SHOW VOLINUSE volume_name [REMOVE=YES]: a command return code.
int AdmShowVolumeInUse(admCmdDesc* command);

// ===========================================================================
// Device class commands, BACKUP DEVCONFIG and VARY
// (stgadmin/stg_devclass_cmds.cpp)
// ===========================================================================

// DEFINE, UPDATE, DELETE and QUERY DEVCLASS, BACKUP DEVCONFIG, VARY ONLINE
// and VARY OFFLINE: command return codes.
int AdmDefineDevClass(admCmdDesc* command);
int AdmUpdateDevClass(admCmdDesc* command);
int AdmDeleteDevClass(admCmdDesc* command);
int AdmQueryDevClass(admCmdDesc* command);
int AdmBackupDevconfig(admCmdDesc* command);
// BACKUP DB DEVCLASS=class [TYPE=INCREMENTAL|FULL|DBSNAPSHOT]
// [VOLUMENAMES=list|FILE:name] [SCRATCH=YES|NO] [WAIT=NO|YES]
// [BUFSIZE=bytes] [BUFMODE=DOUBLE|SINGLE].
int AdmBackupDb(admCmdDesc* command);
// DISPLAY DBBACKUPVOLUMES DEVCLASS=class [VOLUMENAMES=list]
// [SOURCE=DBBACKUP|DBSNAPSHOT]: the header of each backup volume.
int AdmDisplayDbBackupVol(admCmdDesc* command);
// The volume names of a file, one first token a line (empty lines and
// tokens that begin with "*" passed over), appended to *list: RC_OK (also
// after message 2475 when the file cannot be opened) or RC_NOMEMORY.
int GetFileList(const char* fileName, slist* list, admCmdDesc* command);
int AdmVaryOn(admCmdDesc* command);
int AdmVaryOff(admCmdDesc* command);

// ===========================================================================
// Storage pool commands (stgadmin/stg_pool_cmds.cpp)
// ===========================================================================

#include "kernel/pk.h"

// DEFINE, UPDATE, DELETE and RENAME STGPOOL: command return codes.
int AdmDefineStgPool(admCmdDesc* command);
int AdmUpdateStgPool(admCmdDesc* command);
int AdmDeleteStgPool(admCmdDesc* command);
int AdmRenameStgPool(admCmdDesc* command);
// 1 when the upper-cased `text` is a MAXSIZE value (NOLIMIT, or 1 to 19
// digits with an optional unit K, M, G or T, at most 999999 T), with the
// size in bytes (0 for NOLIMIT) in *size; 0 otherwise.
int IsValidMaxSize(const char* text, HiLo64* size);

// ===========================================================================
// Storage pool query and the STGPOOLS view (stgadmin/stg_pool_query.cpp)
// ===========================================================================

#include "kernel/sqltab.h"

// QUERY STGPOOL: a command return code.
int AdmQueryStgPool(admCmdDesc* command);
// The byte comparison of two texts, given pointers to their pointers (a
// comparator of the standard sort).
int cmpStrPtrs(const void* first, const void* second);
// A MAXSIZE in bytes as it is shown: the number and the count of divisions
// by 1024 (0 bytes, 1 K, 2 M, 3 G, 4 T).
void AdmMaxSizeDisplay(HiLo64 bytes, uint64_t* value, int* divisions);

constexpr int ADM_STGPOOLS_DEGREE = 34;
extern const SqlColumnDesc AdmSTGPOOLS_ColumnVect[ADM_STGPOOLS_DEGREE];
extern const SqlIndexDesc AdmSTGPOOLS_IndexVect[1];
SQL_TABLE_CALLBACKS(AdmSTGPOOLS)

// ===========================================================================
// Storage-pool backup and restore (stgadmin/stg_pool_copy_cmds.cpp)
// ===========================================================================

// BACKUP STGPOOL, RESTORE STGPOOL, RESTORE VOLUME: command return codes.
int AdmBackupStgPool(admCmdDesc* command);
int AdmRestoreStgPool(admCmdDesc* command);
int AdmRestoreVolume(admCmdDesc* command);

// ===========================================================================
// Storage pool volume commands and the VOLUMES view
// (stgadmin/stg_volume_cmds.cpp)
// ===========================================================================

// DEFINE, UPDATE and QUERY VOLUME: command return codes.
int AdmDefineVolume(admCmdDesc* command);
int AdmUpdateVolume(admCmdDesc* command);
int AdmQueryVolume(admCmdDesc* command);
// Starts the background process and the format thread of a request: 0,
// RC_NOMEMORY, RC_ERROR or RC_NOTAVAILABLE. A background request passes to
// the format process on success and is freed on failure; a foreground one
// stays the caller's, and the call returns once the thread has ended.
int AdmCreateVolume(FormatVolumeRequest* request);
// The process callbacks of a format process (`data` its request).
int AdmQueryFormatVolume(int32_t number, void* data, char* status);
int AdmCancelFormatVolume(int32_t number, void* data, const char* administrator);
int AdmQueryFormatVolumeCount(int32_t number, void* data, int32_t* items, HiLo64* bytes);
// *flag 1 when `pool` is a disk pool (0 also when there is no such pool):
// 0, or a command return code after the failure was reported.
int IsDiskStgPool(admCmdDesc* command, const char* pool, int* flag);

constexpr int ADM_VOLUMES_DEGREE = 21;
extern const SqlColumnDesc AdmVOLUMES_ColumnVect[ADM_VOLUMES_DEGREE];
extern const SqlIndexDesc AdmVOLUMES_IndexVect[1];
SQL_TABLE_CALLBACKS(AdmVOLUMES)

// ===========================================================================
// Database and recovery log commands and their views
// (stgadmin/adm_dblog_cmds.cpp, stgadmin/adm_dblog_views.cpp)
// ===========================================================================

// DEFINE DBVOLUME and LOGVOLUME, DEFINE DBCOPY and LOGCOPY, DELETE DBVOLUME
// and LOGVOLUME, QUERY DBVOLUME and LOGVOLUME, EXTEND DB and LOG, REDUCE DB
// and LOG, QUERY DB and LOG, RESET BUFPOOL, DBMAXUTILIZATION,
// LOGMAXUTILIZATION and LOGCONSUMPTION: command return codes (1 when DEFINE
// DBCOPY or LOGCOPY waits for confirmation).
int AdmDefineDbVolume(admCmdDesc* command);
int AdmDefineLogVolume(admCmdDesc* command);
int AdmDefineDbCopy(admCmdDesc* command);
int AdmDefineLogCopy(admCmdDesc* command);
int AdmDeleteDbVolume(admCmdDesc* command);
int AdmDeleteLogVolume(admCmdDesc* command);
int AdmQueryDbVolume(admCmdDesc* command);
int AdmQueryLogVolume(admCmdDesc* command);
int AdmExtendDb(admCmdDesc* command);
int AdmExtendLog(admCmdDesc* command);
int AdmReduceDb(admCmdDesc* command);
int AdmReduceLog(admCmdDesc* command);
int AdmQueryDb(admCmdDesc* command);
int AdmQueryLog(admCmdDesc* command);
int AdmResetBufPool(admCmdDesc* command);
int AdmResetDbMaxUtil(admCmdDesc* command);
int AdmResetLogMaxUtil(admCmdDesc* command);
int AdmResetLogConsumption(admCmdDesc* command);
// The text message of a copy status (`sql` 1: the views' text), and its
// number in the GUI format.
int WhichStatus(int status, int sql);
int WhichEnum(int status);

constexpr int ADM_DB_DEGREE = 20;
constexpr int ADM_LOG_DEGREE = 15;
constexpr int ADM_DBVOLUMES_DEGREE = 9;
extern const SqlColumnDesc AdmDB_ColumnVect[ADM_DB_DEGREE];
extern const SqlColumnDesc AdmLOG_ColumnVect[ADM_LOG_DEGREE];
extern const SqlColumnDesc AdmDBVOLUMES_ColumnVect[ADM_DBVOLUMES_DEGREE];
SQL_TABLE_CALLBACKS(AdmDB)
SQL_TABLE_CALLBACKS(AdmLOG)
SQL_TABLE_CALLBACKS(AdmDBVOLUMES)
SQL_TABLE_CALLBACKS(AdmLOGVOLUMES)

// ===========================================================================
// Database and recovery log space triggers (stgadmin/adm_spacetrig.cpp)
// ===========================================================================

// DEFINE, UPDATE, DELETE and QUERY SPACETRIGGER: command return codes (1
// when DELETE waits for confirmation).
int AdmDefineSpaceTrigger(admCmdDesc* command);
int AdmUpdateSpaceTrigger(admCmdDesc* command);
int AdmDeleteSpaceTrigger(admCmdDesc* command);
int AdmQuerySpaceTrigger(admCmdDesc* command);
// Hands the stored space triggers to the engine's space-trigger service
// (the server role's start), in a transaction of its own: the number
// registered, or -1 when the "Triggers" table cannot be read.
int AdmRegisterStoredSpaceTriggers();

constexpr int ADM_SPACETRIGGER_DEGREE = 6;
extern const SqlColumnDesc AdmDBSPACETRIGGER_ColumnVect[ADM_SPACETRIGGER_DEGREE];
extern const SqlColumnDesc AdmLOGSPACETRIGGER_ColumnVect[ADM_SPACETRIGGER_DEGREE];
SQL_TABLE_CALLBACKS(AdmDBSPACETRIGGER)
SQL_TABLE_CALLBACKS(AdmLOGSPACETRIGGER)

// ===========================================================================
// Database backup trigger (stgadmin/adm_dbbtrigger.cpp)
// ===========================================================================

// DEFINE, UPDATE, DELETE and QUERY DBBACKUPTRIGGER: command return codes (1
// when DELETE waits for confirmation).
int AdmDefineDbBackupTrigger(admCmdDesc* command);
int AdmUpdateDbBackupTrigger(admCmdDesc* command);
int AdmDeleteDbBackupTrigger(admCmdDesc* command);
int AdmQueryDbBackupTrigger(admCmdDesc* command);
// Hands the stored backup trigger to the backup's trigger service (the
// server role's start): 1 registered, 0 none stored, -1 when the "Triggers"
// table cannot be read.
int AdmRegisterStoredDbBackupTrigger();

constexpr int ADM_DBBACKUPTRIGGER_DEGREE = 8;
extern const SqlColumnDesc AdmDBBACKUPTRIGGER_ColumnVect[ADM_DBBACKUPTRIGGER_DEGREE];
SQL_TABLE_CALLBACKS(AdmDBBACKUPTRIGGER)

// ===========================================================================
// Service record commands and mapped SQL tables
// (stgadmin/adm_service_records.cpp, stgadmin/adm_sql_map.cpp)
// ===========================================================================

// SETRAWNODE, SETRECORD, DELRECORD and ADDRECORD: command return codes (1
// when the command waits for confirmation).
int AdmSetRawNode(admCmdDesc* command);
int AdmSetRecord(admCmdDesc* command);
int AdmDelRecord(admCmdDesc* command);
int AdmAddRecord(admCmdDesc* command);
// Maps the server table `tableName` to the SQL table `sqlName` (schema
// ORVA, columns C0, C1, ... and PAGE): 0; 13 the table could not be
// described (no memory or no row); 14 no transaction, or the SQL engine
// refused the declaration; 27 the table could not be opened.
int AdmCreateTableSQLIterator(const char* tableName, const char* sqlName);
// Drops the mapped SQL table `sqlName` (upper-cased): 0; -343 when no table
// of that name was mapped; another SQL code.
int AdmDropMappedTable(const char* sqlName);

// ===========================================================================
// File spaces, occupancy and volume usage (stgadmin/adm_filespace_cmds.cpp,
// stgadmin/adm_occupancy.cpp, stgadmin/adm_volusage.cpp); the server role only
// ===========================================================================

// RENAME FILESPACE's code for a Unicode name renamed to a name that is not
// one. It has no row of CommandRCTable (scripts test it by number); the
// command processor and the scheduler take it as an error.
constexpr int ADM_RC_UNICODE_RENAME = 29;

// DELETE FILESPACE (1 when it only prompted for confirmation), RENAME
// FILESPACE and QUERY FILESPACE.
int AdmDeleteFilespace(admCmdDesc* command);
int AdmRenameFilespace(admCmdDesc* command);
int AdmQueryFilespace(admCmdDesc* command);
// QUERY OCCUPANCY, and the rows of one cluster of it: 0, or 14 when the
// occupancy query fails (`passType` 0 backup, 1 archive, 2 space-managed;
// *shown counts the rows written).
int AdmQueryOccupancy(admCmdDesc* command);
struct bfOccupancyQuery;
int DoQryOccupancy(admCmdDesc* command, int32_t nodeId, int32_t clusterKey, const char* nodeName, int nodeNameLength,
                   const char* fsName, int fsNameLength, int passType, bfOccupancyQuery query, int32_t fsId,
                   int codeType, int* shown);
// SHOW VOLUMEUSAGE node_pattern [FILESPACE=pattern], QUERY VOLUMEUSAGE node
// EXTOBJID=hex and RESET BACKUPOPTIMIZATION volume [STGPOOL=copy_pool].
int AdmShowVolumeUsage(admCmdDesc* command);
int AdmShowVolThread(void* descriptor);
int AdmQueryVolumeUsage(admCmdDesc* command);
int AdmResetBackupOptimization(admCmdDesc* command);
// The byte of two upper-case hexadecimal digits: 0, or 1 when either is not
// one (the byte is then 0).
int Atox(const char* digits, unsigned char* byte);

constexpr int ADM_OCCUPANCY_DEGREE = 8;
extern const SqlColumnDesc AdmOCCUPANCY_ColumnVect[ADM_OCCUPANCY_DEGREE];
extern const SqlIndexDesc AdmOCCUPANCY_IndexVect[1];
SQL_TABLE_CALLBACKS(AdmOCCUPANCY)
constexpr int ADM_VOLUMEUSAGE_DEGREE = 6;
extern const SqlColumnDesc AdmVOLUSAGE_ColumnVect[ADM_VOLUMEUSAGE_DEGREE];
extern const SqlIndexDesc AdmVOLUSAGE_IndexVect[4];
SQL_TABLE_CALLBACKS(AdmVOLUSAGE)

// ===========================================================================
// MOVE DATA, QUERY CONTENT and the CONTENTS view
// (stgadmin/stg_move_data_cmds.cpp)
// ===========================================================================

int AdmMoveData(admCmdDesc* command);
// DELETE VOLUME volume [DISCARDDATA=NO|YES] (stgadmin/stg_delete_volume.cpp).
int AdmDeleteVolume(admCmdDesc* command);
// AUDIT VOLUME volume [FIX=NO|YES] (stgadmin/stg_audit_volume.cpp).
int AdmAuditVolume(admCmdDesc* command);
// REPAIR VOLSEG volume (stgadmin/stg_audit_volume.cpp).
int AdmRepairVolSeg(admCmdDesc* command);
int AdmQueryContents(admCmdDesc* command);
constexpr int ADM_CONTENTS_DEGREE = 12;
extern const SqlColumnDesc AdmCONTENTS_ColumnVect[ADM_CONTENTS_DEGREE];
extern const SqlIndexDesc AdmCONTENTS_IndexVect[1];
SQL_TABLE_CALLBACKS(AdmCONTENTS)

// GENERATE VOLUMELIST (stgadmin/stg_gen_vollist.cpp).
int AdmGenerateVolumeList(admCmdDesc* command);
// MOVE NODEDATA (stgadmin/stg_move_data_cmds.cpp).
int AdmMoveNodeData(admCmdDesc* command);
