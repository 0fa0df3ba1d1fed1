// Inside the inventory: backup versions (insert, deactivation, the version
// limits and the object changes), backup groups, deletion by object id, and
// the update queue's items.
#pragma once

#include <cstdint>

#include "inventory/im.h"

struct tmTxnDesc;

namespace im {

constexpr int kBackupCols = 19;
constexpr int kObjIdsCols = 12;
constexpr int kExpiringCols = 8;
constexpr int kGroupsCols = 4;
constexpr int kFilespaceCols = 16;

// One "Object.Ids" row with the buffer its texts point into.
struct IdsRow {
  ColumnVector col[kObjIdsCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
// The object's "Object.Ids" row through the transaction's cached handle, the
// transaction's inventory descriptor in *descriptor: 0, 7 when there is
// none, 14, or 19 after message 101 or 106 (inventory/im_lookup.cpp).
int FetchObjIds(tmTxnDesc* txn, uint64_t objId, IdsRow* row, imTxnDesc** descriptor);
// The key of the "Archive.Objects" row that an "Object.Ids" row names, in
// the first seven columns of `row`.
void ArchiveKey(const IdsRow& ids, uint64_t objId, ColumnVector* row);

// One backup row with the buffer its texts point into.
struct BackupRow {
  ColumnVector col[kBackupCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  unsigned char keyText[TB_ROW_BUFFER_SIZE];  // the names of a row loaded by id
};

// The backup row of `objId` with every column, its names included, held in
// `row` itself: the codes of ImGetBackupRow.
int LoadBackupRow(tmTxnDesc* txn, uint64_t objId, BackupRow* row);

// The table handles of the transaction's descriptor, opened on first use:
// 0, or 19 after message 101.
int OpenHandle(tmTxnDesc* txn, TableHandle** handle, const char* table);

// The year byte of a date column is 0: the version is marked for expiration.
bool IsMarked(const ColumnVector& date);
// A peer-group member: group type 2 and a group id.
bool IsPeerMember(const BackupRow& row);

// The version primitives (the descriptor holds the open handles).
int GetVersion(imTxnDesc* d, const InvObjDesc& object, int state, BackupRow* row);
int VersionsExist(imTxnDesc* d, const InvObjDesc& object, BackupRow* row, int* active, int* inactive);
int Deactivate(imTxnDesc* d, BackupRow* row, int32_t mcId, PackedDate date, int superseded);
int ProcessInactive(imTxnDesc* d, const InvObjDesc& object, int limit, int32_t mcId);
int ExpireObject(imTxnDesc* d, BackupRow* row);
int UpdateMgmtClass(imTxnDesc* d, BackupRow* row, int state, int32_t mcId);
int ActivateMostRecent(imTxnDesc* d, const BackupRow& like, int* activated);
// The limit on inactive versions from a copy group's value (10000: none).
int Limit(int value);
// Writes `row` again under its (possibly changed) key: delete the old key
// `oldKey`, insert `row`. Codes as the changes map them.
int Rewrite(imTxnDesc* d, ColumnVector* oldKey, BackupRow* row, int insertMessage);

// Groups.
int ImSetGroupMembers(imTxnDesc* d, int32_t nodeId, int32_t fsId, uint64_t memberId, uint64_t leaderId);
int ImDeleteGroupMember(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t memberId, uint64_t leaderId);
int ImLinkDeltaBasePair(imTxnDesc* d, uint64_t baseId, int groupType);
int ImDeleteDependents(tmTxnDesc** txn, int32_t nodeId, int32_t fsId, uint64_t leaderId, int force, int* count,
                       int (*progress)(void*, int, int, int), void* progressArg, int expireMode, int* commitCounter,
                       int* committed);
int MarkObjectExpired(imTxnDesc* d, uint64_t leaderId, int* changed);

// Deletion by object id.
int ImDeleteBackupObject(imTxnDesc* d, uint64_t objId, int force, int updateLeader, int* hasData,
                         uint64_t* leaderId);
int ImDeleteBitfile(tmTxnDesc* txn, uint64_t objId, int force);
// The deleters of archive copies, backup sets and space-managed files.
int ImDeleteArchiveObject(imTxnDesc* d, uint64_t objId, int force, int* hasData);
int ImDeleteSpaceMgObject(imTxnDesc* d, uint64_t objId, int force, int* hasData);

// The import session's key as the queue carries it to the import of a
// backup version (the key of its "Unresolved.Objects" rows).
constexpr int kImportKeyMax = 20;
struct ImportKey {
  char text[kImportKeyMax];
  int32_t length;
};
// Destroys an object's stored data: 0, 1 none, 83 the bitfile layer cannot
// join the transaction, 85 log full, another code.
// Deletes the volumes of a backup set from the volume history: 0, 26 none,
// 1 database full, 2 log full, 19 device class not defined, another code.
int DelObjectSetVols(tmTxnDesc* transaction, PackedDate insDate, uint64_t objId);

}  // namespace im

int ImLockArchive(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int archConverted, int mode);

// The operations that apply a queued change (the local apply and the
// database server's batch handler call them).
int imInsertBackup(tmTxnDesc* txn, InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                   const char* owner, int32_t ownerLength, const char* objInfo, int32_t objInfoLength, int32_t mcId,
                   PackedDate insertDate, uint16_t hdrSize, uint32_t spare, const uint32_t* attr,
                   const char* attrStr1, int32_t attrStr1Length, const char* attrStr2, int32_t attrStr2Length);
int imDeactivateBackup(tmTxnDesc* txn, InvObjDesc* object, uint32_t domain, PackedDate date);
// A backup version read from an import stream (`deactDate` with year byte
// 255: an active version); with `deactivateOnly` only the server's active
// version of the same insert date is made inactive. `limits`: enforce the
// copy group's version limits.
int imImportBackup(tmTxnDesc* txn, InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                   const char* owner, int32_t ownerLength, const char* objInfo, int32_t objInfoLength, int32_t mcId,
                   PackedDate insertDate, PackedDate deactDate, uint16_t hdrSize, const im::ImportKey* key,
                   int limits, int deactivateOnly);
int imDeleteBackup(tmTxnDesc* txn, uint64_t objId, uint32_t domain, PackedDate date, int32_t nodeId,
                   const char* owner, int32_t ownerLength);
int imRebindBackup(tmTxnDesc* txn, InvObjDesc* object, uint32_t domain, int32_t mcId, PackedDate date);
int imRenameBackup(tmTxnDesc* txn, InvObjDesc* object, const char* newHl, int32_t newHlLength, const char* newLl,
                   int32_t newLlLength, int32_t nodeId, const char* owner, int32_t ownerLength);
int imMergeBackup(tmTxnDesc* txn, InvObjDesc* source, InvObjDesc* target, uint32_t domain, int32_t nodeId,
                  const char* owner, int32_t ownerLength, int unconditional);
int imBackupGroupAssign(tmTxnDesc* txn, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                        uint64_t leaderId, int32_t memberCount, const uint64_t* members);
int imBackupGroupRemove(tmTxnDesc* txn, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                        uint64_t leaderId, int32_t memberCount, const uint64_t* members);
int imUpdateBackupOwner(tmTxnDesc* txn, InvObjDesc* object, const char* owner, int32_t ownerLength);
int imUpdateBackupObjInfo(tmTxnDesc* txn, InvObjDesc* object, const char* objInfo, int32_t objInfoLength);
int imUpdateBackupAttrs(tmTxnDesc* txn, InvObjDesc* object, const uint32_t* attr, const char* owner,
                        int32_t ownerLength, const char* objInfo, int32_t objInfoLength, const char* attrStr1,
                        int32_t attrStr1Length, const char* attrStr2, int32_t attrStr2Length);
int imGroupExists(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t leaderId);
// imGroupExists for `count` objects at once (node ids, file-space ids and
// leader ids side by side): exists[i] as imGroupExists answers for the
// i-th. The look-ups go to the database together, a round trip for many
// (through the storage agent). 0, or IM_NO_MEMORY, IM_INTERNAL for a table
// that cannot be opened.
int imGroupsExist(tmTxnDesc* txn, const int32_t* nodeIds, const int32_t* fsIds, const uint64_t* leaderIds, int count,
                  int* exists);
int imGetBaseObjectId(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* hl, int32_t hlLength, const char* ll,
                      int32_t llLength, int32_t cgId, const unsigned char* token, int32_t tokenLength,
                      uint64_t* baseId);
// The active image of the names (inventory type `objType`) that an image
// delta builds on: 0 with its id and recognition token (at most *tokenLength
// bytes, the length found back in *tokenLength; 0 when it has none), 27 when
// there is none.
int imGetImageBaseObjectId(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* hl, int32_t hlLength,
                           const char* ll, int32_t llLength, int objType, int32_t cgId, uint64_t* baseId,
                           int32_t* tokenLength, unsigned char* token);
