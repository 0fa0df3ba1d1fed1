// im_views: the SQL views of the inventory (FILESPACES, BACKUPS, ARCHIVES,
// SPACEMGFILES and BACKUPSETS) in the server role.
#pragma once

#include <cstdint>
#include <cstdio>

struct SessionDescriptor;
struct TableHandle;
struct admCmdDesc;
struct tmTxnDesc;

// ===========================================================================
// The SQL views of the inventory (inventory/im_views.cpp; server role):
// FILESPACES, BACKUPS, ARCHIVES, SPACEMGFILES and BACKUPSETS, each a walk of
// the nodes (and their file spaces) in name order in the query's
// transaction (the callbacks' context).
// ===========================================================================

#include "kernel/sqltab.h"
#include "contract/sm_desc.h"

constexpr int IM_FILESPACES_DEGREE = 11;
constexpr int IM_BACKUPS_DEGREE = 12;
constexpr int IM_ARCHIVES_DEGREE = 11;
constexpr int IM_SPACEMG_DEGREE = 9;
constexpr int IM_BACKUPSETS_DEGREE = 7;

SQL_TABLE_CALLBACKS(imFILESPACES)
SQL_TABLE_CALLBACKS(imBACKUPS)
SQL_TABLE_CALLBACKS(imARCHIVES)
SQL_TABLE_CALLBACKS(imSPACEMG)
SQL_TABLE_CALLBACKS(imBACKUPSETS)

extern const SqlColumnDesc imFILESPACES_ColumnVect[IM_FILESPACES_DEGREE];
extern const SqlIndexDesc imFILESPACES_IndexVect[3];
extern const SqlColumnDesc imBACKUPS_ColumnVect[IM_BACKUPS_DEGREE];
extern const SqlIndexDesc imBACKUPS_IndexVect[5];
extern const SqlColumnDesc imARCHIVES_ColumnVect[IM_ARCHIVES_DEGREE];
extern const SqlIndexDesc imARCHIVES_IndexVect[4];
extern const SqlColumnDesc imSPACEMG_ColumnVect[IM_SPACEMG_DEGREE];
extern const SqlIndexDesc imSPACEMG_IndexVect[4];
extern const SqlColumnDesc imBACKUPSETS_ColumnVect[IM_BACKUPSETS_DEGREE];
extern const SqlIndexDesc imBACKUPSETS_IndexVect[2];
// Lets the engine hand BACKUPS, ARCHIVES and SPACEMGFILES of `schema` its
// conditions on their name and owner columns, which their scans test on the
// stored texts: 0, or the engine's code.
int imSetViewConditions(SqlDatabase* database, const char* schema);

// The distinct file space names of every node matching a comma-separated
// pattern list (Unicode names only; ids in place of patterns): 0 or 19.
int imMatchFileSpaces(tmTxnDesc* transaction, const char* patterns, slist* list);
int imMatchUniFileSpaces(tmTxnDesc* transaction, const char* patterns, slist* list);
int imMatchFileSpaceIds(tmTxnDesc* transaction, const char* ids, slist* list);

// SET OBJECTRANGE: the range of object ids that GENERATE VOLUMELIST looks
// for; a CommandRC code.
struct admCmdDesc;
int imSetObjectRange(admCmdDesc* command);
