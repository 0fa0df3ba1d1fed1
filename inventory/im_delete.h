// im_delete: the deletion of inventory objects by their ids (audits, file-space
// and volume deletion, DELETE OBJECT) and the clean-up of orphaned groups.
#pragma once

#include "inventory/im.h"

// ===========================================================================
// Deletion of one object by its id (audits, file-space and volume deletion,
// DELETE OBJECT)
// ===========================================================================

struct admCmdDesc;
struct ColumnVector;
struct TableHandle;

// Deletes the object with its rows and stored data; `force` also cleans up a
// damaged object; `withDependents` takes a group leader's members along;
// `*count` gets one more than the dependents deleted. With `expireMode` the
// deletion of many dependents commits on the way (*committed set; *txn is
// then a new transaction). 0, 8, 14, 15, 16, 17, 19, 30, 37.
int imDeleteObject(tmTxnDesc** txn, uint64_t objId, int force, int withDependents, int* count, int expireMode,
                   int* committed);
// The fast deletion of expiration and file-space deletion: no locks of its
// own (the caller holds the file space's). `skipDirs` keeps directories
// (29); `progress` (or null) hears of long deletions of dependents. 0, 8, 14,
// 15, 16, 19, 24, 29, 30, 37.
int ImDeleteObjectFast(tmTxnDesc** txn, uint64_t objId, int skipDirs, int removeIndexEntries,
                       int (*progress)(void*, int, int, int), void* progressArg, int expireMode, int* committed);
// As ImDeleteObjectFast, for an object that expiration found as an inactive
// backup version of node `nodeId` and file space `fsId`: such a version in
// no group has its id, version and expiration rows deleted by their keys,
// each read once; any other object (another copy type or file space, no
// inactive version, one in a group, or `skipDirs` set) is deleted as
// ImDeleteObjectFast deletes it. Its codes. With `expiringLeft` given, a
// version deleted the first way keeps its expiration row for the caller to
// delete and *expiringLeft is 1 (0 after the other way, or a failure).
int ImDeleteInactiveVersion(tmTxnDesc** txn, uint64_t objId, int32_t nodeId, int32_t fsId, int skipDirs,
                            int (*progress)(void*, int, int, int), void* progressArg, int expireMode,
                            int* committed, int* expiringLeft = nullptr);
// Whether an archived directory (the copy `objId`, or the "Archive.Objects"
// row given) is still needed by a live file copy of its owner below it, of
// its description too unless `ignoreDescr`: *unreferenced 1 when none is,
// *isDir 1 for a directory. `progress` (or null) hears of every 100 rows
// read; its 24 ends the check with 24. 0, 8, 14, 19, 24 or the progress code.
int ImIsArchDirReferenced(tmTxnDesc* txn, uint64_t objId, TableHandle* archive, ColumnVector* row, int ignoreDescr,
                          int* unreferenced, int* isDir, int (*progress)(void*, int, int, int), void* progressArg);
// DELETE OBJECT high low [FORCE=YES|NO]: a CommandRC code.
int imDeleteObjectCmd(admCmdDesc* command);
// CONVERT ARCHIVE node [WAIT=YES|NO] [REORG=YES|NO|IMAB]: a CommandRC code.
int imConvertArchiveCmd(admCmdDesc* command);
// The undo of a node's archive conversion (no command row names it): a
// CommandRC code; the undo runs as a background process.
int imDelArchConversion(admCmdDesc* command);
// CLEANUP BACKUPGROUPS (no command row names it): deletes the members of
// the backup groups whose leader is gone, as a background process that
// resumes after the last group a stopped run examined. A CommandRC code.
int imCleanOrphanGroups(admCmdDesc* command);
