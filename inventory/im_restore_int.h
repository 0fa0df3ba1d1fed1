// Inside the inventory: the calls of the no-query restore that its files
// share (control blocks and chain, restore rows, the list builder).
#pragma once

#include <cstdint>

#include "inventory/im_restore.h"
#include "table/tb.h"

namespace im {

// ---------------------------------------------------------------------------
// Locks (inventory/im_restore.cpp). mode 3 sLock, 6 xLock.
// ---------------------------------------------------------------------------

// The restore session lock (19011, waits): 0, 17 when refused, or 19 when
// the storage agent's database server could not be asked for it.
int LockSession(tmTxnDesc* transaction, int mode);
void UnlockSession(tmTxnDesc* transaction);
// The restore objects lock of a file space (19012, waits): 0, or 17.
int LockObjects(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int mode);
void UnLockObjects(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId);
// The restore volume lock (19014, xLock without waiting): the lock call's
// result (0 granted).
int LockVolume(tmTxnDesc* transaction, int32_t volId, PackedDate restoreTs);
void UnLockVolume(tmTxnDesc* transaction, int32_t volId, PackedDate restoreTs);

// Ends a transaction of the restore calls: 0, 21 (message 2183) or 19
// (message 107).
int EndRestoreTxn(tmTxnDesc* transaction);
// Takes restMutex, then the session lock (xLock), and opens
// "Restore.Sessions": 0 with restMutex held, or (restMutex released and the
// transaction aborted) 17 or 19 after message 101.
int LockAndOpenSessions(tmTxnDesc* transaction, TableHandle** sessions);
// Begins a transaction, resolves the block's node and file space
// (imAcquireRestoreInfo) and takes restMutex, the session lock and
// "Restore.Sessions" (LockAndOpenSessions): 0 with all of them held, or the
// code with none.
int BeginWithSessions(RestoreCtl* block, tmTxnDesc** transaction, TableHandle** sessions);

// ---------------------------------------------------------------------------
// Control blocks and chain (inventory/im_restore.cpp)
// ---------------------------------------------------------------------------

// The seven key columns of the block's "Restore.Sessions" row into `row`.
void SessionKeys(const RestoreCtl* block, ColumnVector* row);
// Fetches the block's "Restore.Sessions" row into `row` (RS_COLUMNS
// columns, its texts in `buffer`): the fetch's code.
int FetchSession(TableHandle* handle, const RestoreCtl* block, ColumnVector* row, unsigned char* buffer, int size);
// Appends the block to the main block's additional sessions (copying the
// main block's sinkDone, sourceActive, sinkCount and sourceRc), or to the
// chain as a main block. restMutex held by the caller.
void ImInsertRestCtlP(RestoreCtl* block, RestoreCtl* mainCtl);
// 0 removed or not chained, 1 kept (a main block with additional
// sessions), -1 not found; `lockFlag` 1 takes restMutex.
int ImRemoveRestCtlP(RestoreCtl* block, RestoreCtl* mainCtl, int lockFlag);
// Raises (`increment` 1) or lowers the row's sink count (kept within 0 to
// 255) in a transaction of its own, under the session lock when `lockFlag`:
// 0, 8, 17, 19, 21, or the update's result.
int SetSinkCount(RestoreCtl* block, int increment, int lockFlag);
// Gives the block's row a new negative session number: 0, 17, 19 (the
// update failed), 21.
int SetSessionNum(RestoreCtl* block);
// One less than the smaller of 0 and the smallest sessNum: 0 or 19.
int GetSessionNum(tmTxnDesc* transaction, int32_t* number);
// Frees the names, options and volume list of the block.
void CleanUpNames(RestoreCtl* block);
// Joins the block to the running restore `restoreTs` of the same requesting
// node: 0, 9 (not allowed), or the SetSinkCount result.
int CheckAdditionalSessionStart(tmTxnDesc* transaction, PackedDate restoreTs, RestoreCtl* block);
// Tells the client the LAN-free and LAN-only volumes listed (the totals
// with `cumulative`, else those since the last report): 0 or the send's
// result.
int SendRestoreObjectInfo(RestoreCtl* block, int cumulative);

// Waking and waiting (restMutex taken inside unless said otherwise).
// Sets wakeFlag and signals progressCond of the block's main block and of
// each of its additional sessions.
void NotifySessions(RestoreCtl* block);
// Additional sessions chained to the block's main block.
int DetermineActive(RestoreCtl* block);
// Waits until the main block has no additional sessions.
void WaitTermination(RestoreCtl* mainCtl);
// With restMutex held, when the builder stops: clears sourceActive and
// signals sourceEndCond of each additional session of the main block.
void NotifySourceTermination(RestoreCtl* block);

// ---------------------------------------------------------------------------
// Restore rows (inventory/im_restrow.cpp)
// ---------------------------------------------------------------------------

// Server-role start: every active row of the open handle becomes
// restartable.
void ImResetRestore(tmTxnDesc* transaction, TableHandle* sessions);
// Deletes a restore's list (64 rows a transaction) and then its row: 0, 15,
// 17, 19, 21.
int DelRestoreObjects(int32_t nodeId, int32_t fsId, const char* owner, int32_t ownerLen, const char* hl,
                      int32_t hlLen, const char* ll, int32_t llLen, int32_t sessNodeId, const char* sessOwner,
                      int32_t sessOwnerLen, PackedDate restoreTs);
// A new row for the block (keys set in `keys`): 0, 1 (the row exists), 15,
// 16, 19.
int SetupNewRestore(tmTxnDesc* transaction, TableHandle* sessions, ColumnVector* keys, RestoreCtl* block);
// The request meets an existing row: join, restart or replace it: 0 or the
// step's result.
int HandleExistingRestore(tmTxnDesc* transaction, TableHandle* sessions, ColumnVector* keys, void* buffer,
                          int size, RestoreCtl* block);
// The current date, moved on by seconds until no row has it: 0 or 19.
int GetLocalDate(tmTxnDesc* transaction, PackedDate* date);

// ---------------------------------------------------------------------------
// The list builder (inventory/im_restlist.cpp)
// ---------------------------------------------------------------------------

int ImBuildRestoreObjectsThread(void* mainCtl);
// 0 a list to resume, 8 no rows, 9 the list is complete, 14, 19.
int IsSearchDone(tmTxnDesc* transaction, RestoreCtl* block);
int InsertRestoreObject(tmTxnDesc* transaction, RestoreCtl* block, uint64_t objId, TableHandle* objects,
                        int freshList, int* rowCount, uint16_t* lanFree, uint16_t* lanOnly);
// Sets the block's and the row's sourceActive: 0, 17, 19, 21.
int SetSourceFlag(RestoreCtl* block, int value);
int CheckPointRestore(tmTxnDesc* transaction, RestoreCtl* block, uint8_t state1, uint8_t state2, const char* hl,
                      int32_t hlLen, const char* ll, int32_t llLen, uint8_t phase, uint16_t lanFreeTotal,
                      uint16_t lanOnlyTotal);

}  // namespace im
