// Backup-set and volume-history commands: command return codes
// (CommandRCTable), except that UPDATE BACKUPSET and the deletion of one set
// end with -1 when their transaction cannot be begun.
#pragma once

#include <cstdint>

#include "kernel/date.h"

struct admCmdDesc;
struct OutputStream;
struct ObjectSetDesc;

// GENERATE BACKUPSET node prefix [file_spaces] DEVCLASS=class [SCRATCH=]
// [VOLUMES=] [RETENTION=] [DESCRIPTION=] [CODETYPE=] [NAMETYPE=] [WAIT=].
int AdmGenerateBkSet(admCmdDesc* command);
// DEFINE BACKUPSET node prefix DEVCLASS= VOLUMES= [RETENTION=] [DESCRIPTION=]:
// records a set that exists on volumes, after reading its header there.
int AdmDefineBkSet(admCmdDesc* command);
// The definition of a set rebuilt from the DEFINE or GENERATE BACKUPSET text
// its volume-history entry keeps: node (id 0 for a node removed since), set
// name "PREFIX.objId", description, into *out. 0; 13 without a descriptor;
// 14 when the text is no such command or a name in it is not valid.
int admResolveObjectSet(admCmdDesc* caller, PackedDate setDate, uint64_t objId, int32_t textLength, const char* text,
                        ObjectSetDesc* out);
// QUERY BACKUPSET [node_pattern [set_patterns]] [BEGINDATE= BEGINTIME=
// ENDDATE= ENDTIME= WHEREDESCRIPTION= WHEREDEVCLASS= WHERERETENTION=].
int AdmQueryBkSet(admCmdDesc* command);
// QUERY BACKUPSETCONTENTS node set: the set's objects read from its volumes.
int AdmQueryBkSetContents(admCmdDesc* command);
// UPDATE BACKUPSET node_pattern set_patterns RETENTION= [selection]
// [PREVIEW=].
int AdmUpdateBkSet(admCmdDesc* command);
// DELETE BACKUPSET node_pattern set_patterns [selection] [PREVIEW=].
int AdmDeleteBkSet(admCmdDesc* command);
// Deletes one set in a transaction of its own and reports it: RC_OK,
// RC_NOTFOUND for a set already gone, or the failure's code.
int DelBkSet(OutputStream* out, uint64_t objId, const char* setName, const char* nodeName);

// BACKUP VOLHISTORY and SAVE VOLHISTORY [FILENAMES=file[,file...]].
int AdmSaveVolumeHistory(admCmdDesc* command);
// DELETE VOLHISTORY TODATE= [TOTIME=] TYPE= [DELETELATEST=] [DEVCLASS=]
// [VOLUME=] [FORCE=].
int AdmDeleteVolumeHistory(admCmdDesc* command);
// UPDATE VOLHISTORY volume DEVCLASS= [LOCATION=] [ORMSTATE=] [ORMDATE=]
// [ORMTIME=] [UPDATEDEVCLASS=].
int AdmUpdateVolHistory(admCmdDesc* command);
// QUERY VOLHISTORY [BEGINDATE= BEGINTIME= ENDDATE= ENDTIME= TYPE=].
int AdmQueryVolHistory(admCmdDesc* command);
// Which of an entry's numbers mean something for its type (a request code),
// and the type's name (null for an unknown code).
bool VolHistHasSeries(int type);
bool VolHistHasOperation(int type);
bool VolHistHasSequence(int type);
const char* VolHistTypeName(int type);

// The VOLHISTORY view (stgadmin/adm_volhist_view.cpp).
#include "kernel/sqltab.h"
constexpr int ADM_VOLHISTORY_DEGREE = 10;
extern const SqlColumnDesc AdmVOLHISTORY_ColumnVect[ADM_VOLHISTORY_DEGREE];
extern const SqlIndexDesc AdmVOLHISTORY_IndexVect[2];
SQL_TABLE_CALLBACKS(AdmVOLHISTORY)
