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

// 0 when the stored object of a backup set (its file-space name, high- and
// low-level names, owner and object type) is selected by the query of the
// object session `objectSession`; else a reason (8 not selected, 23 another
// file space or node).
int imObjectQualifies(void* objectSession, const char* fsName, int fsNameLength, const char* hlName,
                      int hlNameLength, const char* llName, int llNameLength, const char* owner,
                      int ownerLength, int objType);
// The stored size and object-header size of object `objectId` ("Object.Ids"):
// 0, or 19 when the table cannot be opened.
int imGetObjectSize(SessionDescriptor* session, HiLo64 objectId, HiLo64* sizeOut, int32_t* headerSizeOut);

// ===========================================================================
// A client transaction's inventory update queue (the client node sessions,
// the older-protocol sessions, import and the remote-store thread call these)
// ===========================================================================

struct SessionDescriptor;
struct tmTxnDesc;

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

// The changes. Each copies every string it is given; 0, 14 without memory,
// 19 for strings that cannot be carried (a diagnostic says which).
int imQueueBackupInsert(void* queue, const InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                        const char* owner, int32_t ownerLength, const char* objInfo, int32_t objInfoLength,
                        int32_t mcId, uint16_t hdrSize, uint32_t spare, const uint32_t* attr, const char* attrStr1,
                        int32_t attrStr1Length, const char* attrStr2, int32_t attrStr2Length);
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
// Deletion of one object by its id (audits, file-space and volume deletion,
// DELETE OBJECT)
// ===========================================================================

struct admCmdDesc;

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
// DELETE OBJECT high low [FORCE=YES|NO]: a CommandRC code.
int imDeleteObjectCmd(admCmdDesc* command);

// ===========================================================================
// Called by the session start (session/session_start.cpp)
// ===========================================================================

struct tmTxnDesc;
// 1 when the node has a file space in Unicode form, or when the search could
// not be made; else 0.
int imHasUnicodeFS(tmTxnDesc* transaction, int32_t nodeId);

// ===========================================================================
// Called by the import verbs of an administrative session
// (session/import_verbs.cpp)
// ===========================================================================

struct PackedDate;

// One imported object as the import verbs hand it to the inventory.
struct ImImportObject {
  int32_t nodeId;
  int32_t fsId;
  int32_t mcId;
  int32_t cgId;
  uint64_t objId;
  uint8_t objType;
  const char* hlName;  // texts of the verb, each with its length
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
  const char* texts[3];
  int32_t textLengths[3];
  uint32_t values[2];
  const PackedDate* insertDate;
  const PackedDate* deactivateDate;  // null: active
  uint64_t groupMemberId;
  uint64_t groupId;
  uint32_t groupDataSize;
  uint8_t groupType;
  uint8_t flagByte;
  const char* destination;
};

// A file space as a file-space query returns it.
struct ImFsInfo {
  int32_t fsId;
  char name[1024 + 1];
  int32_t nameLength;
  char type[64 + 1];
  unsigned char clientInfo[512];
  int32_t clientInfoLength;
  uint8_t delimiter;
  uint64_t capacity;
  uint64_t occupancy;
};

// The next object id: 0, 15 log full, 16 database full, 21, other failures.
int imAssignObjId(uint64_t* objId);
// File spaces of a node.
int imGetFsId(tmTxnDesc* transaction, int32_t nodeId, const char* name, int32_t length, int32_t* fsId);
int imOpenFsQuery(tmTxnDesc* transaction, int32_t nodeId, const char* pattern, int32_t length, void** query);
int imGetNextFs(void* query, ImFsInfo* info);
void imCloseFsQuery(void* query);
int imAddFs(tmTxnDesc* transaction, int32_t nodeId, const char* name, int32_t nameLength, const char* type,
            int32_t typeLength, const unsigned char* clientInfo, int32_t infoLength, uint8_t delimiter,
            uint16_t value, uint64_t capacity, uint64_t occupancy, int serverNode, uint8_t flagByte);
int imGenerateNextFsIdZelt(tmTxnDesc* transaction, int32_t nodeId, int32_t* fsId);
int imAddFsZelt(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* name, int32_t nameLength,
                const char* type, int32_t typeLength);
int imUpdateFsInfo(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const unsigned char* clientInfo,
                   int32_t infoLength);
int imUpdateFsDirDelimiter(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint8_t delimiter);
int imUpdateFsCapacity(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint64_t capacity);
int imUpdateFsOccupancy(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint64_t occupancy);
// Imported objects. The duplicate checks set `*duplicate` (and for backups
// whether the existing version is active and its id).
int imIsDuplicateArchive(tmTxnDesc* transaction, const ImImportObject* object, int* duplicate);
int imIsDuplicateBackup(tmTxnDesc* transaction, const ImImportObject* object, int* duplicate, int* active,
                        uint64_t* existingId);
int imQueueImportArchive(void* queue, const ImImportObject* object);
int imQueueImportBackup(void* queue, const ImImportObject* object);
int imQueueImportBackDeactivate(void* queue, uint64_t existingId, const PackedDate* deactivateDate);
int imImportSpaceMg(tmTxnDesc* transaction, const ImImportObject* object);
// An access rule of a node's file space: the texts and their lengths.
int imDefineAuth(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* const texts[5],
                 const int32_t lengths[5], int type);
int imRetrieveSpaceMg(tmTxnDesc* transaction, int32_t nodeId, const char* name, int32_t length);

// ===========================================================================
// Node inventory counters and file-space conversion (identity/ calls these)
// ===========================================================================

// Creates the inventory counters of a new node: 0; 3 already defined; 15
// log full; 16 database full; another code on failure.
int imAddNodeId(tmTxnDesc* transaction, int32_t nodeId);
// Whether the node has file spaces left to convert to Unicode names: 0 and
// `*count`, or another code when it cannot be told.
int imFSToConvert(tmTxnDesc* transaction, int32_t nodeId, int32_t* count);

// ===========================================================================
// Take-down
// ===========================================================================

// Frees the inventory anchor (slot 13 empty again); for the take-down and
// for tests that start the inventory again.
void imTerm();

// ===========================================================================
// No-query restores: the senders a storage agent adds (table/smim.cpp)
// ===========================================================================

#include "kernel/date.h"
#include "kernel/pk.h"

// The fields of a no-query restore's control block that an additional
// sender's wait reads and the wait's abort changes. The restore itself
// keeps the rest of its control block behind `restore`.
struct imRestCtl {
  MutexHandle mutex;
  int32_t cancelled;         // the restore was cancelled
  int32_t failCode;          // non-zero once the restore failed
  int32_t waiting;           // the restore has not reached its conditions yet
  int32_t endingCode;        // the restore's ending code (condition 1)
  ConditionHandle condition[2];  // conditions 1 and 2 of a sender
  int32_t condEndCode[2];        // ending codes of conditions 1 and 2 of a sender
  int32_t condWaiting[2];        // a sender still waits for condition 1, 2
  void* restore;
};

// The control block of the running no-query restore begun at `timestamp`,
// or null.
imRestCtl* imFindRestCtlP(PackedDate timestamp);
// A control block for an additional sender of `restore`, from its
// parameters and a copy of its object list; null on failure (*noMemory 1
// when the copy found no memory).
imRestCtl* imInitRestoreObjects(imRestCtl* restore, int* noMemory);
// Copies the node name, file-space name, name patterns and qualifiers of
// `restore` into `sender`: 0 or a code.
int imSetRestoreKeyNames(imRestCtl* sender, const imRestCtl* restore);
// Registers `sender` as a sender of `restore` (under the mutex of the
// restore chain): 0 or a code.
int imRegisterRestore(imRestCtl* restore, imRestCtl* sender);
void imDeRegisterRestore(imRestCtl* restore, imRestCtl* sender);
void imTerminateRestoreObjects(imRestCtl* sender);
