// Inside the inventory: the anchor, the per-transaction descriptor, the
// table names and the helpers that several files of the component share.
#pragma once

#include <cstdint>

#include "inventory/im.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_views.h"
#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "table/tb.h"

struct tmTxnDesc;

constexpr int IM_ID_CACHE_SIZE = 32;
constexpr int IM_FS_CACHE_SLOTS = 128;
constexpr int IM_RESTORE_CLUSTER_ENTRIES = 10;
constexpr int32_t IM_MAX_FS_ID = 0x3FFFFFFD;
constexpr int32_t IM_BACKUPSET_FS_ID = 0x3FFFFFFF;
constexpr uint16_t IM_UNICODE_CODEPAGE = 0x7000;
constexpr int IM_FS_NAME_MAX = 1024;
constexpr int IM_FS_TYPE_MAX = 32;
constexpr int IM_FS_INFO_MAX = 512;
constexpr int IM_FS_COLS = 16;
constexpr int IM_LL_NAME_MAX = 512;
// A printable object name: a high-level name, a blank and a low-level name.
constexpr int IM_OBJ_NAME_SIZE = 1538;

// Inventory return codes.
enum ImResult {
  IM_OK = 0,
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
  IM_UNICODE_MISMATCH = 32,
  IM_EMPTY_FS_NAME = 35,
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

// A file-space lock that ImLockCopyType took in a transaction.
struct imFsLock {
  int32_t nodeId;
  int32_t fsId;
  int mode;
  imFsLock* next;
};

// The inventory's descriptor of one transaction (participant 1).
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

// Commits a transaction, its id read first for the messages: 0, 21 after
// message 2183 (rolled back) or 19 after 107 (inventory/im_txn.cpp).
int CommitTxn(tmTxnDesc* transaction);

// A command's answer to the code `rc` of an authority check: 0 when it
// passed, else RC_NOAUTH after message 2035 (15) or RC_ERROR after 2032
// (inventory/im_objrange.cpp).
int AuthorityAnswer(int rc, const char* command, const char* admin);

// The server role's object-id source (ids from blocks reserved in the
// "IMGAKEY" row): 0 and the id, or an inventory code.
int LocalAssignObjId(uint64_t* objId);

// After a fetch by key, copies the key texts of `row` (the first
// `keyCount` columns) into `buffer` after the data texts: 0, or 19 when
// they do not fit (nothing is written past the buffer).
int KeepKeyTexts(ColumnVector* row, int keyCount, int columns, void* buffer, int size, const char* table);

// Where an object's data lies (zeros while the bitfile layer places none);
// `shared` follows the shared data of the object when that is switched on:
// 0 or 19.
int RetrieveOrder(tmTxnDesc* transaction, uint64_t objId, RestoreOrder* order, bool shared);

// The compression mark.
int ImSetHWMCompression(uint64_t objId);
int ImSetUnknownHWMCompression();
// An imported object may carry any id: a set mark becomes unknown. 0, or 19
// after a diagnostic.
int ImForgetCompressionForImport();

}  // namespace im

// Locks and participation.
int ImLockGlobalAttr(tmTxnDesc* transaction, int mode);
int ImLockInventory(tmTxnDesc* transaction, int mode);
void ImUnlockInventory(tmTxnDesc* transaction);
int ImLockNodeId(tmTxnDesc* transaction, int32_t nodeId, int mode);
void ImUnlockNodeId(tmTxnDesc* transaction, int32_t nodeId);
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
int ImLockCopyType(tmTxnDesc* transaction, imTxnDesc** descriptor, int copyType, int32_t nodeId, int32_t fsId,
                   uint64_t objId, int mode, const char* file, int line);
imTxnDesc* ImParticipate(tmTxnDesc* transaction);
// The transaction's empty key ranges of "Backup.Objects" are forgotten (any
// change other than a plain backup insert may fill them); the free at the
// descriptor's end.
void ImForgetVersionGaps(imTxnDesc* descriptor);
void ImForgetVersionGaps(tmTxnDesc* transaction);
void ImFreeVersionGaps(imTxnDesc* descriptor);
imTxnDesc* imNoMarkFsDeletes(tmTxnDesc* transaction);
int imPrepareTxn(tmTxnDesc* transaction, void* descriptor, int distributed);
int imEndTxn(tmTxnDesc* transaction, void* descriptor, int outcome);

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

// Names of objects for messages and reports.
struct ImResolvedObject {
  int32_t versionsWanted;
  int32_t copyType;
  char nodeName[65];
  char fsName[IM_FS_NAME_MAX + 1];
  char objName[IM_OBJ_NAME_SIZE];
  char copyTypeText[2001];
  char fullName[IM_OBJ_NAME_SIZE + 2004];
  char versionText[2004];
  int32_t version;
  int32_t versions;
  int32_t fsId;
};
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
                    uint64_t* objSize);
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
