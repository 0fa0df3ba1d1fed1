// Inside the inventory: archive copies and the description index that
// finds a node's copies by description.
#pragma once

#include <cstdint>

#include "inventory/im.h"
#include "kernel/tm.h"

struct tmTxnDesc;
struct OutputStream;

namespace im {

constexpr int kArchiveCols = 15;
constexpr int kDescrCols = 11;
constexpr int kByDescrCols = 5;    // "Arch.Objs.ByDescription"
constexpr int kDescrObjCols = 8;   // "Arch.Description.Objects"
constexpr int kAssignCols = 4;     // "NodeId.Assignment"
constexpr const char* kDescrObjects = "Arch.Description.Objects";
constexpr int32_t kMaxDescrId = 0x7FFFFFFF;
constexpr uint16_t kCodePageUnknown = 0xF0F0;

// Index kinds: the reorganised form and the object-id form.
constexpr uint8_t IDX_REORGED = 1;
constexpr uint8_t IDX_BY_OBJID = 2;

// Modes of the choice of a node's description-object table.
constexpr int DESCR_INSERT = 1;
constexpr int DESCR_DELETE = 2;
constexpr int DESCR_LOOKUP = 3;

// One "Archive.Objects" row with the buffer its texts point into.
struct ArchiveRow {
  ColumnVector col[kArchiveCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};

// A date column of six zero bytes (a copy deleted by its owner).
bool IsZeroDate(const ColumnVector& c);

}  // namespace im

// A node's and a file space's locks as ImLockFileSpace (or, with `fsId`
// below 0, the inventory's and the node's as ImLockNodeId after
// ImLockInventory) names them: the inventory's intent, the node's intent
// or `mode`, the file space's `mode`.
struct ImLockAsks {
  char node[16];
  char fs[32];
  TmLockAsk asks[3];
  int count;
};
void ImFileSpaceAsks(int32_t nodeId, int32_t fsId, int mode, ImLockAsks* out);
void ImNodeAsks(int32_t nodeId, int intent, int mode, ImLockAsks* out);
// Takes the locks in their order, each waited for as ImLockFileSpace waits,
// and opens `table` behind them (through the storage agent all in one
// round trip): 0 with *handle, IM_LOCK_REFUSED with the index of the lock
// refused in *refused, or IM_INTERNAL (message 101) when the table does
// not open. The database server serves every lock of the chain, so one
// after a refused lock may have been granted: it is released here. A lock
// of the chain is only taken after those before it (inventory, node, file
// space), so a transaction refused one did not hold those after it: after
// a refusal the transaction holds what the same locks taken one at a time
// would leave (those before the refused one), and a caller may go on in it.
int ImLockChainAndOpen(tmTxnDesc* txn, const ImLockAsks& locks, const char* table, TableHandle** handle,
                       int* refused);

// Whether the node's archive copies are indexed (the conversion tombstone
// exists): 0 and the flag, 17, 19.
int ImIsArchConverted(tmTxnDesc* txn, int32_t nodeId, int noLock, TableHandle** descriptions, int* converted);
// ImIsArchConverted with its locks in two halves, for a caller that reads
// the flag later in the transaction: the inventory's and the node's locks
// with the descriptions opened (0 with *descriptions, IM_LOCK_REFUSED with
// nothing held, IM_INTERNAL), then the tombstone fetched and the node's
// and inventory's locks released (0 and the flag, IM_INTERNAL after
// message 106); ImConvertedFromFetch gives the flag from the fetch's code.
int ImLockForConvertedCheck(tmTxnDesc* txn, int32_t nodeId, TableHandle** descriptions);
int ImFinishConvertedCheck(tmTxnDesc* txn, int32_t nodeId, TableHandle* descriptions, int* converted);
int ImConvertedFromFetch(int fetchCode, int* converted);
// ImFinishConvertedCheck (its result in *checked), then the locks with the
// open as ImLockChainAndOpen takes them (its result): through the storage
// agent all in one round trip (tbFetchUnlockThenLockAndOpen), the server
// receiving the same requests in the same order.
int ImConvertedCheckThenLockChainAndOpen(tmTxnDesc* txn, int32_t nodeId, TableHandle* descriptions, int* converted,
                                         int* checked, const ImLockAsks& locks, const char* table,
                                         TableHandle** handle, int* refused);
// 1 when the node's index rows are in the reorganised form.
int NodeIsReorged(tmTxnDesc* txn, int32_t nodeId);
// The same, read from an open "Arch.Description.Objects".
int ImNodeIsReorgedIn(TableHandle* descrObjects, int32_t nodeId);
// Chooses and opens the node's description-object table: 0, 17, 19, or a
// table call's code.
int ImGetDescrObjInfo(tmTxnDesc* txn, int32_t nodeId, int noLock, int mode, int objType, const char* owner,
                      int32_t ownerLength, TableHandle** descriptions, TableHandle** index, uint8_t* kind,
                      char* tableName);
// Opens "Arch.Description.Objects", creating it when it does not exist yet.
int OpenIMDOTable(tmTxnDesc* txn, TableHandle** handle);
// Adds one object (its "Archive.Objects" row) to the index; `date` is the
// first date of a description new to the index.
int ImInsArchConverted(tmTxnDesc* txn, PackedDate date, ColumnVector* archRow, TableHandle** descriptions,
                       TableHandle** index, TableHandle** assignment);
// Removes one object from the index; `force` passes over missing rows.
int ImDelArchConverted(tmTxnDesc* txn, OutputStream* report, int reportFlag, int force, ColumnVector* archRow,
                       TableHandle** descriptions, TableHandle** index);
// Moves an indexed copy from the entry of `oldRow` to that of `newRow`
// (owner, description or names changed); the node stays converted.
int ImMoveArchConverted(tmTxnDesc* txn, ColumnVector* oldRow, ColumnVector* newRow, PackedDate date);
// The node's next description id: 0 and the id, 15, 16, 19.
int ImAssignDescrId(tmTxnDesc* txn, int32_t nodeId, TableHandle** assignment, int32_t* descrId);
// Removes the conversion tombstone (with `check`, only when no description
// still holds archive copies other than backup sets).
int ImNukeTombstone(tmTxnDesc* txn, int32_t nodeId, int check, TableHandle** descriptions);
// The tombstones of a conversion run (each begins `*txn` when null).
int InsertTombstone(tmTxnDesc** txn, int32_t nodeId);
int InsertReorgTombstone(tmTxnDesc** txn, int32_t nodeId);
int NukeReorgTombstone(tmTxnDesc** txn, int32_t nodeId);
// Whether a description of the node (owner matching `pattern`; the single
// byte 24 matches any) holds a backup set, in a transaction of its own.
int NodeHasObjectSet(int32_t nodeId, const char* pattern, int32_t patternLength, int* result);
// Writes the rows of one archive copy (each may be null) in the order
// "Archive.Objects", "Object.Ids", "Expiring.Objects", indexing the first
// when `indexed` is set.
int InsertTables(tmTxnDesc* txn, int indexed, PackedDate date, imTxnDesc* descriptor, ColumnVector* archive,
                 ColumnVector* objIds, ColumnVector* expiring);

// Finds, locks and checks an archive copy for a date change: 0 with the
// row and the descriptor, 7, 8, 14, 17, 19, 23.
int PrepareToUpdate(tmTxnDesc* txn, imTxnDesc** descriptor, uint64_t objId, im::ArchiveRow* row, int32_t nodeId,
                    const char* owner, int32_t ownerLength);

// Archive copies.
int imInsertArchive(tmTxnDesc* txn, InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                    const char* owner, int32_t ownerLength, const char* description, int32_t descriptionLength,
                    const char* objInfo, int32_t objInfoLength, int32_t mcId, PackedDate archiveDate,
                    uint16_t hdrSize, uint8_t flag);
int imImportArchive(tmTxnDesc* txn, InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                    const char* owner, int32_t ownerLength, const char* description, int32_t descriptionLength,
                    const char* objInfo, int32_t objInfoLength, int32_t mcId, PackedDate archiveDate, uint8_t flag);
int imDeleteArchive(tmTxnDesc* txn, uint64_t objId, int32_t nodeId, const char* owner, int32_t ownerLength);
int imRenameArchive(tmTxnDesc* txn, uint64_t objId, const InvObjDesc* newNames, int32_t nodeId, const char* owner,
                    int32_t ownerLength);
// The direct updates refuse a copy of another node, or of another owner
// when `owner` is given, with 23.
int imUpdateArchiveOwner(tmTxnDesc* txn, uint64_t objId, const char* text, int32_t length, int32_t nodeId,
                         const char* owner, int32_t ownerLength);
int imUpdateArchiveObjInfo(tmTxnDesc* txn, uint64_t objId, const char* text, int32_t length, int32_t nodeId,
                           const char* owner, int32_t ownerLength);
int imUpdateArchiveDescr(tmTxnDesc* txn, uint64_t objId, const char* text, int32_t length, int32_t nodeId,
                         const char* owner, int32_t ownerLength);
int imUpdateArchiveDate(tmTxnDesc* txn, uint64_t objId, PackedDate date, int32_t nodeId, const char* owner,
                        int32_t ownerLength);
