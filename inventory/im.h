// im: the inventory. Backup, archive and space-managed objects, object ids,
// file spaces, access rules and the per-session update queue. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Start-up of the inventory
// ===========================================================================

// Sets up the inventory anchor (slot 13) and checks its tables, in `phase` 0
// or 1 of the start-up. The other arguments are MAXSESSIONS, EXPINTERVAL,
// EXPQUIET, RESTOREINTERVAL and 0. 0; 20 when the inventory cannot be used
// (the utility start-ups pass this on); another value on failure.
int imInit(int maxSessions, int phase, int expInterval, int expQuiet, int restoreInterval, int reserved);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include <cstddef>
#include <memory>
#include <vector>

#include "database/db.h"

// The tables of the inventory with their column counts, for the database's
// column registry: the number of tables (23), with the list in *list.
int imGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;

// Creates the inventory tables in the installation transaction: 0, or
// non-zero.
int imInstall(tmTxnDesc* transaction, PackedDate installDate);

// Cancels the no-query restore that `restoreCtl` runs: 0, or non-zero.
int imCancelRestore(void* restoreCtl);

// ===========================================================================
// Called by the data verbs of a session (restore from a backup set, audit)
// ===========================================================================

#include "kernel/pk.h"

struct SessionDescriptor;

// Whether object `objId` still has its "Object.Ids" row, read through the
// transaction's inventory descriptor (an audit asks this for every file it
// checks): 0 and *exists 1 or 0; 14 without memory for the descriptor; 19
// when the table cannot be opened or read.
int imAuditExistsObject(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists);

// The stored size and object-header size of object `objectId` ("Object.Ids"):
// 0, or 19 when the table cannot be opened.
int imGetObjectSize(SessionDescriptor* session, HiLo64 objectId, HiLo64* sizeOut, int32_t* headerSizeOut);
// The same read in the caller's transaction `txn`, on the handle of the
// table that the transaction's other reads of it keep: 0, or an IM_* code.
int imGetObjectSizeIn(tmTxnDesc* txn, HiLo64 objectId, HiLo64* sizeOut, int32_t* headerSizeOut);

// ===========================================================================
// A client transaction's inventory update queue (the client node sessions,
// the older-protocol sessions, import and the remote-store thread call these)
// ===========================================================================

struct SessionDescriptor;
struct tmTxnDesc;
namespace tb {
struct InvOpEntryFields;
}

// Names one backup or archive object. The strings are the caller's; a queue
// call copies them into its item.
struct InvObjDesc {
  int32_t nodeId;
  int32_t fsId;
  uint8_t objType;  // 9 (a sub-file delta) is stored as 2
  const char* hlName;
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
  int32_t cgId;
  uint8_t groupType;  // 0 none, 1 delta, 2 peer group, 3 image delta
  uint64_t groupId;   // the base (1, 3) or the leader (2)
  const unsigned char* recToken;
  int32_t recTokenLength;
  int32_t groupLeader;
  uint64_t exportGroupId;
  int32_t awaitLeader;
  int32_t resolveMembers;
  uint8_t hdrForm;
};

// A new queue, empty; null without memory. `session` null: a queue that
// imUpdateInventory applies to the local catalogue.
void* imCreateUpdateQueue(int32_t nodeId, const char* ownerName, tmTxnDesc* transaction, const PackedDate* date,
                          SessionDescriptor* session);
// 1 when `queue` is null or holds no change, else 0.
int imIsUpdateQueueEmpty(void* queue);
// Applies the queued changes at commit: with a session they go to the
// database server as one batch; without one they are applied here in
// `transaction` (the queue's own when null). 0 or an inventory code.
int imUpdateInventory(void* queue, SessionDescriptor* session, tmTxnDesc* transaction);
// Frees the queue (and its session's pending batch) and sets *queue to null.
void imDestroyUpdateQueue(void** queue);
// The database server's side of one entry of an agent's inventory batch
// (inventory/im_batch.cpp; the table layer calls it through TbUpperCalls):
// the change applied in `transaction` by the operation of the local apply,
// with its client verb, the domain's cache handle (0 when the entry names
// none) and the batch's date. 0 or an inventory code.
int imServeInventoryChange(SessionDescriptor* session, tmTxnDesc* transaction, const tb::InvOpEntryFields& fields,
                           const unsigned char* clientVerb, int clientLength, uint32_t domainHandle, PackedDate when);

// The changes. Each copies every string it is given; 0, 14 without memory,
// 19 for strings that cannot be carried (a diagnostic says which).
int imQueueBackupInsert(void* queue, const InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                        const char* owner, int32_t ownerLength, const char* objInfo, int32_t objInfoLength,
                        int32_t mcId, uint16_t hdrSize, uint32_t spare, const uint32_t* attr, const char* attrStr1,
                        int32_t attrStr1Length, const char* attrStr2, int32_t attrStr2Length);
// Archive actions: a new copy (archive date: the queue's), new names for a
// copy (the new descriptor's names; its type and file space must be the
// copy's), deletion by its owner and a new archive date.
int imQueueArchiveInsert(void* queue, const InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                         const char* owner, int32_t ownerLength, const char* objInfo, int32_t objInfoLength,
                         const char* description, int32_t descriptionLength, int32_t mcId, uint16_t hdrSize,
                         uint32_t spare, uint8_t archiveFlag);
int imQueueArchiveRename(void* queue, uint64_t objId, const InvObjDesc* newNames);
int imQueueArchiveObjectDelete(void* queue, uint64_t objId);
int imQueueArchiveUpdInsDate(void* queue, uint64_t objId);
int imQueueBackupRebind(void* queue, const InvObjDesc* object, uint32_t domain, int32_t mcId);
int imQueueBackupRename(void* queue, const InvObjDesc* object, uint32_t domain, const char* newHl, int32_t newHlLength,
                        const char* newLl, int32_t newLlLength);
// `mergeFlag` 1: the unconditional merge.
int imQueueBackupMerge(void* queue, const InvObjDesc* source, const InvObjDesc* target, uint32_t domain,
                       int mergeFlag);
int imQueueBackupObjectDelete(void* queue, uint64_t objId, uint32_t domain);
// Deactivation by name; object type 0 stands for the file and the directory.
int imQueueBackupDelete(void* queue, const InvObjDesc* object, uint32_t domain);
int imQueueBackupUpdOwner(void* queue, const InvObjDesc* object, const char* owner, int32_t ownerLength);
int imQueueBackupUpdObjInfo(void* queue, const InvObjDesc* object, const char* objInfo, int32_t objInfoLength);
// Each of the values may be absent (null pointer).
int imQueueBackupUpdAttr(void* queue, const InvObjDesc* object, const uint32_t* attr, const char* owner,
                         int32_t ownerLength, const char* objInfo, int32_t objInfoLength, const char* attrStr1,
                         int32_t attrStr1Length, const char* attrStr2, int32_t attrStr2Length);
// Group changes: the leader must exist (8 otherwise), which a read
// transaction of their own checks.
int imQueueBackupGroupAssign(void* queue, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                             uint64_t leaderId, int32_t memberCount, const uint64_t* members);
int imQueueBackupGroupRemove(void* queue, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                             uint64_t leaderId, int32_t memberCount, const uint64_t* members);
// Gives the queued inserts of `objId` their final recognition token: 0, 8
// when no insert of that id is queued, 19 when the token is larger than
// the room its insert reserved.
int imQueueBackupUpdRecToken(void* queue, uint64_t objId, const unsigned char* token, int32_t tokenLength);

// ===========================================================================
// Called by the session start (session/session_start.cpp)
// ===========================================================================

struct tmTxnDesc;
// 1 when the node has a file space in Unicode form, or when the search could
// not be made; else 0.
int imHasUnicodeFS(tmTxnDesc* transaction, int32_t nodeId);

// ===========================================================================
// Node inventory counters and file-space conversion (identity/ calls these)
// ===========================================================================

// Creates the inventory counters of a new node: 0; 3 already defined; 15
// log full; 16 database full; another code on failure.
int imAddNodeId(tmTxnDesc* transaction, int32_t nodeId);
// Removes a node from the inventory: 0; 26 it still owns backup sets; 5 it
// still owns file spaces; 4 its counters row is missing; 17 a lock was
// refused; 15 log full; 19 another failure.
int imDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId);
// 1 when the node still has a file space whose name a Unicode client may be
// offered to convert (also when that cannot be told), else 0.
int imFSToConvert(tmTxnDesc* transaction, int32_t nodeId);

// ===========================================================================
// Take-down
// ===========================================================================

// Frees the inventory anchor (slot 13 empty again); for the take-down and
// for tests that start the inventory again.
void imTerm();

// ===========================================================================
// No-query restores: control blocks, their chain and the restore rows
// (inventory/im_restore.h)
// ===========================================================================

#include "inventory/im_restore.h"

#include "kernel/tm.h"

// ===========================================================================
// The older client protocol: client-chosen file-space ids and 32-bit
// object ids (its sessions and the import of file spaces call these)
// ===========================================================================

// Adds a file space under `fsId` (1 to 0x3FFFFFFD): 0; 6 when the node has
// that id already; 15; 16; 17; 19.
int imAddFsZelt(tmTxnDesc* transaction, int32_t nodeId, const char* name, int32_t nameLength, const char* type,
                int32_t typeLength, const unsigned char* info, int32_t infoLength, int32_t fsId);
int imGetNextFsIdZelt(tmTxnDesc* transaction, int32_t nodeId, int32_t* fsId);
int imSetNextFsIdZelt(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId);
// The node's next id that the protocol can carry, the one after it stored.
int imGenerateNextFsIdZelt(tmTxnDesc* transaction, int32_t nodeId, int32_t* fsId);
// Moves an id forward past the byte values the protocol cannot carry.
void ResolveZeltFsId(int32_t* fsId);

// The name of a backup version or archive copy for the look-ups by its
// 32-bit client id.
struct ImZeltKey {
  int32_t nodeId;
  int32_t fsId;
  uint8_t objType;
  const char* hlName;
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
  int32_t cgId;
};
// The full id of the object of that name whose id has `clientId` as low
// word: 0; 8; 17; 19.
int imGetArchObjIdZelt(tmTxnDesc* transaction, const ImZeltKey* key, uint32_t clientId, uint64_t* objId);
int imGetBackObjIdZelt(tmTxnDesc* transaction, const ImZeltKey* key, uint32_t clientId, uint64_t* objId);

// ===========================================================================
// The inventory's anchor, transaction descriptor, tables, locks and file
// spaces as the inventory's maintenance, the client sessions and the
// administration reach them
// ===========================================================================

#include "bitfile/bf_objnames.h"
#include "table/tb.h"

struct tmTxnDesc;

constexpr int IM_ID_CACHE_SIZE = 32;
constexpr int IM_FS_CACHE_SLOTS = 128;
constexpr int IM_RESTORE_CLUSTER_ENTRIES = 10;
constexpr int32_t IM_MAX_FS_ID = 0x3FFFFFFD;
constexpr int32_t IM_BACKUPSET_FS_ID = 0x3FFFFFFF;
constexpr uint16_t IM_UNICODE_CODEPAGE = 0x7000;
constexpr int IM_FS_TYPE_MAX = 32;
constexpr int IM_FS_INFO_MAX = 512;
constexpr int IM_FS_COLS = 16;
constexpr int IM_LL_NAME_MAX = 512;

// Inventory return codes.
enum ImResult {
  IM_OK = 0,
  IM_NODE_EXISTS = 3,   // imAddNodeId: the node is defined already
  IM_NO_SUCH_NODE = 4,  // the named node does not exist
  IM_NODE_HAS_FS = 5,   // imDeleteNodeId: the node still owns file spaces
  IM_FS_EXISTS = 6,
  IM_FS_NOT_DEFINED = 7,
  IM_NOT_FOUND = 8,
  IM_NO_DATA = 10,
  IM_DUPLICATE_RULE = 12,
  IM_NO_RULE = 13,
  IM_NO_MEMORY = 14,
  IM_NO_DESTINATION = 2,
  IM_SM_EXISTS = 9,

  IM_LOG_FULL = 15,
  IM_DB_FULL = 16,
  IM_LOCK_REFUSED = 17,
  IM_INTERNAL = 19,
  IM_TXN_ABORTED = 21,
  IM_NODE_HAS_SETS = 26,  // imDeleteNodeId: the node still owns backup sets
  IM_UNICODE_MISMATCH = 32,
  IM_EMPTY_FS_NAME = 35,
};

// Further inventory codes of the backup, archive and migrated-copy operations.
enum ImBackupResult {
  IM_ALREADY_IN_GROUP = 9,
  IM_NO_ACTIVE = 11,
  IM_DUPLICATE = 22,
  IM_NOT_OWNER = 23,
  IM_WRONG_TYPE = 25,
  IM_NO_BASE = 27,
  IM_MERGE_REFUSED = 28,
  IM_STATS_ENDED = 24,
  IM_KEPT = 29,
  IM_SET_VOLUMES = 30,
  IM_GROUP_MEMBER = 33,
  IM_NO_NEW_TXN = 37,
};

struct imRestoreClusterEntry {
  uint32_t inUse;
  int32_t nodeId;
  int32_t fsId;
  PackedDate checked;
};

struct imFsPair {
  int32_t nodeId;
  int32_t fsId;
  imFsPair* next;
};

struct InventoryAnchor {
  MutexHandle imMutex;
  uint64_t lastObjId;
  uint64_t hwmObjId;
  uint64_t hwmCompressionObjId;
  XLatch idLatch;
  imFsPair* fsDefinedCache;  // 128 pairs, allocated on first use
  imFsPair* fsDeletionList;
  int32_t expInterval;
  int32_t restoreInterval;
  uint32_t sortDeleteActive;
  uint32_t unresolvedDeleteActive;
  uint32_t expRunning;
  void* expControl;
  int32_t expQuiet;
  uint32_t compressionKnown;
  uint32_t idCount;
  uint64_t idCache[IM_ID_CACHE_SIZE];
  PackedDate objRangeBegin;
  PackedDate objRangeEnd;
  uint64_t objRangeLow;
  uint64_t objRangeHigh;
  MutexHandle restMutex;
  RestoreCtl* restChain;  // main blocks through nextMain
  imRestoreClusterEntry restoreClusterCache[IM_RESTORE_CLUSTER_ENTRIES];
  // Skip the database-backup-series step of the next periodic expiration.
  uint32_t expSkipDbbk;
  // Server role: the ids of the block reserved last run from lastObjId + 1
  // up to (not including) hwmObjId.
};

// The inventory's descriptor of one transaction (participant 1).
struct imFsLock;
struct imTxnDesc {
  tmTxnDesc* transaction;
  int32_t lockedNode;
  int32_t lockedFs;
  TableHandle* backupHandle;
  TableHandle* expiringHandle;
  TableHandle* objIdsHandle;
  TableHandle* archiveHandle;
  TableHandle* descriptionsHandle;
  TableHandle* descrObjHandle;
  TableHandle* spaceManHandle;
  TableHandle* spaceManExtHandle;
  TableHandle* nodeIdHandle;
  TableHandle* groupsHandle;
  TableHandle* unresolvedHandle;
  TableHandle* filespacesHandle;
  TableHandle* backupScanHandle;  // the version counts' scans, beside backupHandle
  void* restoreCtl;
  uint8_t intentMode;
  uint8_t nodeMode;
  uint8_t fsMode;
  uint32_t archConverted;
  uint16_t codePage;
  TableHandle* descrTableHandle;
  uint8_t descrTableState;
  char descrTableName[31];
  int32_t indexNode;  // the node and file space indexed last (the table chosen and code page are theirs)
  int32_t indexFs;
  uint32_t markFsDeletes;
  imFsPair* fsToStamp;
  imFsLock* fsLocked;  // every file space locked here, so none is tested (and let go) again
  TableHandle* archiveScanHandle;  // the archive-directory check's scans, beside archiveHandle
  TableHandle* descrScanHandle;    // and its scans of the reorganised index
  uint8_t restSessionMode;         // the restore session lock as this transaction holds it (0: not held)
  // The key ranges of "Backup.Objects" that this transaction's look-ups
  // showed empty (im_bkins.cpp); used only while `gapsAllowed` is set.
  struct ImVersionGaps* versionGaps;
  uint8_t gapsAllowed;
};

namespace im {

// Table names.
constexpr const char* kAttributes = "Inventory.Attributes";
constexpr const char* kBackupObjects = "Backup.Objects";
constexpr const char* kArchiveObjects = "Archive.Objects";
constexpr const char* kDescriptions = "Archive.Descriptions";
constexpr const char* kObjsByDescription = "Arch.Objs.ByDescription";
constexpr const char* kGroupMembers = "Group.Members";
constexpr const char* kBackupGroups = "Backup.Groups";
constexpr const char* kSpaceManObjects = "SpaceMan.Objects";
constexpr const char* kSpaceManExtObjects = "SpaceManExt.Objects";
constexpr const char* kObjectIds = "Object.Ids";
constexpr const char* kExpiringObjects = "Expiring.Objects";
constexpr const char* kFilespaces = "Filespaces";
constexpr const char* kNodeIdAssignment = "NodeId.Assignment";
constexpr const char* kAuthRules = "Authorization.Rules";
constexpr const char* kSortedObjects = "Sorted.Objects";
constexpr const char* kRestoreSessions = "Restore.Sessions";
constexpr const char* kRestoreObjects = "Restore.Objects";
constexpr const char* kUnresolvedObjects = "Unresolved.Objects";
constexpr const char* kGaKey = "IMGAKEY";
constexpr const char* kObjRangeKey = "IMGA_OBJRANGE_KEY";

// Lock classes.
constexpr uint32_t LOCK_UNIVERSE = 19000;
constexpr uint32_t LOCK_NODE = 19001;
constexpr uint32_t LOCK_FILESPACE = 19002;
constexpr uint32_t LOCK_GLOBAL_ATTR = 19010;

// The anchor (null before imInit).
InventoryAnchor* Anchor();

// Column helpers.
void Text(ColumnVector& c, const void* text, int length);
void Text(ColumnVector& c, const char* text);
void Int8(ColumnVector& c, uint8_t value);
void Int16(ColumnVector& c, int16_t value);
void Int32(ColumnVector& c, int32_t value);
void Int64(ColumnVector& c, uint64_t value);
void Null(ColumnVector& c);
void Date(ColumnVector& c, unsigned char* bytes, PackedDate date);
uint64_t GetInt64(const ColumnVector& c);
bool IsNull(const ColumnVector& c);
PackedDate GetDate(const ColumnVector& c);

// A "Filespaces" row with its texts.
struct FsRow {
  ColumnVector col[IM_FS_COLS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
// Opens "Filespaces" (message 101 with `line` and 19 on failure).
int OpenFilespaces(tmTxnDesc* transaction, TableHandle** handle, int line);
// The row of a file space: 0, 7 when it has none, 19 after message 106.
int FetchFilespace(TableHandle* handle, int32_t nodeId, int32_t fsId, FsRow* row);

// A failed table call of a change: 4 gives 16, 5 gives 15, any other
// failure the table diagnostic `number` and 19.
int MapChange(const char* file, int line, int number, int code, const char* table);

// After a fetch by key, copies the key texts of `row` (the first
// `keyCount` columns) into `buffer` after the data texts: 0, or 19 when
// they do not fit (nothing is written past the buffer).
int KeepKeyTexts(ColumnVector* row, int keyCount, int columns, void* buffer, int size, const char* table);

}  // namespace im

// Locks and participation.
int ImLockGlobalAttr(tmTxnDesc* transaction, int mode);
int ImLockInventory(tmTxnDesc* transaction, int mode);
void ImUnlockInventory(tmTxnDesc* transaction);
int ImLockNodeId(tmTxnDesc* transaction, int32_t nodeId, int mode);
void ImUnlockNodeId(tmTxnDesc* transaction, int32_t nodeId);
// The node's lock and then the inventory's released together
// (tmUnlockInOrder: through the storage agent one round trip).
void ImUnlockNode(tmTxnDesc* transaction, int32_t nodeId);
// Offers ImUnlockNode's releases to go behind the calling thread's next
// keyed fetch of the transaction (tbUnlockBehindNextFetch): a caller whose
// next request is that fetch, its releases following it whatever it
// answers, then releases them itself only when tbUnlocksRode() is 0.
void ImUnlockNodeBehindNextFetch(tmTxnDesc* transaction, int32_t nodeId);
// The releases ImUnlockNode sends, in its order (`key` 16 bytes, held by
// the caller while `names` is used).
void ImNodeUnlocks(int32_t nodeId, char* key, TmLockAsk* names);
int ImLockFsId(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int mode);
int ImLockFileSpace(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int mode);
// The same three locks (`mode` sLock to xLock), then `table` opened in
// *handle, the open's code in *opened (tbLockAndOpen: through the storage
// agent one round trip): 0 when the locks are granted, -1 when one is
// refused (nothing opened). After a refusal the transaction may hold the
// file space's lock without the node's, so only a caller that ends the
// transaction when this fails, before it does anything else in it, uses it.
int ImLockFileSpaceAndOpen(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int mode, const char* table,
                           TableHandle** handle, int* opened);
void ImUnlockFileSpace(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId);
imTxnDesc* ImParticipate(tmTxnDesc* transaction);
imTxnDesc* imNoMarkFsDeletes(tmTxnDesc* transaction);

// Object ids.
int NetAssignObjId(uint64_t* objId, int32_t* serverCode);
int imAddNodeId(tmTxnDesc* transaction, int32_t nodeId);
int ImGetNodeAndFsId(imTxnDesc* descriptor, uint64_t objId, int32_t* nodeId, int32_t* fsId);

// Object range.
int imGetObjectRange(uint64_t* lowId, uint64_t* highId, PackedDate* beginDate, PackedDate* endDate);

// File spaces.
int imCheckFSDeletion(int32_t nodeId, int32_t fsId);
int ImIsFsDefined(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId);
int ImMarkFsDelete(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId);
int imUpdateFsName(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* name, int32_t length);
int imUpdateFsType(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* type, int32_t length);
int imUpdateFsRenameNoPrompt(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int16_t value);
int imUpdateFsBackupStart(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId);
int imUpdateFsBackupComplete(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId);
int imGetFsName(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, char* name);
int ImGetFsDirDelimiter(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint8_t* delimiter);
// The row's attributes without locks or the deletion check; every output
// may be null (name 1025 bytes, type 33, info 512): 0, 7, 19.
int ImGetFsAttr(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, char* name, char* type, uint8_t* delimiter,
                unsigned char* info, int32_t* infoLength, int* unicode);
// The code page through the caller's handle (opened on first use): 0, 7, 19.
int imGetCodePage(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, TableHandle** handle, uint16_t* codePage);
// Whether the file space's objects follow this server's policy (1) or the
// grace period of its information record: 0, 7, 19.
int ImIsLocalPolicyUsed(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int* local, int32_t* gracePeriod);
// The named node's file spaces as names with their ids attached: 0, 14, 19.
int ImGetFilespaceList(tmTxnDesc* transaction, const char* nodeName, slist* list);
// The distinct names of every node's file spaces matching a comma-separated
// pattern list (Unicode names only; ids instead of patterns): 0 or 19.
int imMatchFileSpaces(tmTxnDesc* transaction, const char* patterns, slist* list);
int imMatchUniFileSpaces(tmTxnDesc* transaction, const char* patterns, slist* list);
int imMatchFileSpaceIds(tmTxnDesc* transaction, const char* ids, slist* list);
// The names of the nodes owning a file space of exactly this name: their
// count (0 and no list on a failure).
int imGetFsNodeList(tmTxnDesc* transaction, const char* name, int32_t length, slist* list, int32_t* totalLength);
// 1 when any file space has the type "afs" or "dfs": 0 and the flag, or 19.
int imHaveOpenSystemFilespaces(tmTxnDesc* transaction, int* flag);

// One file space of imCheckFsData with the kinds of data it holds.
struct FsDataEntry {
  int32_t fsId;
  char name[1028];
  int32_t hasBackup;
  int32_t hasArchive;
  int32_t hasSpaceMg;
};
// The node's file spaces matching `pattern` (encoded, null for all) with
// the data asked for, in a transaction of its own; the array (PK_FREE) and
// its count, null and 0 when empty: 0, 14, 17, 19 or a data test's code.
int imCheckFsData(int32_t nodeId, const char* pattern, int32_t patternLength, int wantBackup, int wantArchive,
                  int wantSpaceMg, FsDataEntry** list, int32_t* count);

// Names of objects for messages and reports: the record ImResolvedObject
// stands in bitfile/bf_objnames.h, whose reports print it.
// The printable name of an object into `output` (IM_OBJ_NAME_SIZE bytes).
int imBuildObjName(int hlLength, int llLength, const char* hlName, const char* llName, char* output);
// Resolves an object id (node name 65 bytes, file space 1025, object name
// IM_OBJ_NAME_SIZE, copy-type text 2001; each may be null): 0, 8, 14, 19.
int imResolveObject(tmTxnDesc* transaction, uint64_t objId, int* copyType, char* nodeName, char* fsName,
                    char* objName, char* copyTypeText, int withNames, int32_t* fsId);
// For a restore: a delta's base in *baseId and the delta in *deltaId; any
// other object in *baseId with *deltaId 0. The codes of ImGetBackupRow.
int imResolveDeltaBasePair(tmTxnDesc* transaction, uint64_t objId, uint64_t* baseId, uint64_t* deltaId);
int imResolveObjectAll(tmTxnDesc* transaction, uint64_t objId, int versionsWanted, ImResolvedObject* result);
// Sets the header size of an object's id row (`*handle` opened when null):
// 0, 8, 15, 16, 19.
int imUpdateHeaderSize(tmTxnDesc* transaction, TableHandle** handle, uint64_t objId, int16_t hdrSize);

// Look-ups by object id: the primary row of the object's copy type into the
// caller's row and buffer (`size` bytes; a larger row is refused with 19 and
// nothing is written past the buffer), 8 for another copy type or no
// object, 14, 19.
int ImGetBackupRow(tmTxnDesc* transaction, uint64_t objId, ColumnVector* row, void* buffer, int size,
                   uint64_t* objSize, int16_t* hdrSize);
int ImGetArchiveRow(tmTxnDesc* transaction, uint64_t objId, ColumnVector* row, void* buffer, int size,
                    uint64_t* objSize, int16_t* hdrSize = nullptr);
// Bytes that windows of rows are read into one after the other: grown when
// a window needs more, never cleared (each row's texts are written before
// they are read) and given back with the record.
class ImRowBytes {
 public:
  unsigned char* Reserve(size_t size) {
    if (size > size_) {
      bytes_.reset(new unsigned char[size]);
      size_ = size;
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t size_ = 0;
};
// The work space of ImGetBackupRows and imRetrieveBackups, kept by a caller
// that reads many windows of rows (a restore list), so that each window
// reuses the memory of the one before instead of asking the system for
// megabytes and clearing them.
struct ImRowsSpace {
  std::vector<ColumnVector> ids, keys, rows;
  ImRowBytes idTexts, texts, buffers;
};
// ImGetBackupRow for `count` objects at once, the reads of many objects
// asked together (through the storage agent, a few round trips for all):
// row i at rows + i * 19 with its texts in buffers + i * size, its code in
// codes[i] (0, or a code for which the caller asks ImGetBackupRow alone,
// which gives that object's own code and messages), its sizes in
// objSizes[i] and hdrSizes[i]. 0, or a code when none was read.
// `space`, when given, is the caller's work space (else one of the call's
// own).
int ImGetBackupRows(tmTxnDesc* transaction, const uint64_t* objIds, int count, ColumnVector* rows,
                    unsigned char* buffers, int size, uint64_t* objSizes, int16_t* hdrSizes, int* codes,
                    ImRowsSpace* space = nullptr);
int ImGetSpaceMgRow(tmTxnDesc* transaction, uint64_t objId, ColumnVector* row, void* buffer, int size,
                    uint64_t* objSize);
// The active version of the object's name (node, file space, type, names,
// copy group) into the caller's row, through `handle` (null: the
// transaction's own): 0, 11 when there is none, 19.
constexpr int IM_NO_ACTIVE_VERSION = 11;
int ImGetActiveVersion(tmTxnDesc* transaction, const InvObjDesc* object, TableHandle* handle, ColumnVector* row,
                       void* buffer, int size);
// The message whose text is the display name of an object type.
int imObjTypeToMsg(int objType);

// SET OBJECTRANGE (no command row names it): a CommandRC code.
struct admCmdDesc;
int imSetObjectRange(admCmdDesc* command);

// Option setters and the SHOW output of the inventory's global values.
struct OutputStream;
int imSetRestoreInterval(const int32_t* minutes);
int imSetExpInterval(const int32_t* hours);
int imSetExpQuiet(const int32_t* flag);
int imShowGlobalVars(OutputStream* stream);
