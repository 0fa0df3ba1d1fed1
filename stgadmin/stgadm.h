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

struct admCmdDesc;          // command/adm.h
struct AdmRecoveryAttribs;  // startup/admstart.h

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

struct admCmdDesc;  // command/adm.h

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
