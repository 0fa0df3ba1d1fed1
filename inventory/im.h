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

// ---------------------------------------------------------------------------
// Object sessions: what a client wants from a backup set (inventory/
// im_objsession.cpp; see inventory/README.md, "Object sessions").
// ---------------------------------------------------------------------------

#include "kernel/strutil.h"

constexpr int IM_OBJSESS_NAME_SIZE = 64;      // osNodeName, osOwner
constexpr int IM_OBJSESS_SET_NODE_SIZE = 65;  // setNodeNameCopy, terminator included
constexpr int IM_OBJSESS_SET_NAME_SIZE = 65;  // setNameCopy, terminator included

// One filter pattern: its entry in `filterStrings` (-1 until set) and length.
struct ObjFilterRef {
  int32_t index;
  int32_t length;
};

// "Inventory Object Session Descriptor": one per request, created by
// imInitObjSession and freed by imEndObjSession. The request's node text and
// owner pattern follow the block.
struct ObjSession {
  void* osRequest;  // the session layer's request record, kept, not read
  int32_t osKind;   // 3 object-set restore, 2 object-set file space query
  SessionDescriptor* osSession;
  int32_t osSessNum;
  int32_t osNodeId;
  char osNodeName[IM_OBJSESS_NAME_SIZE];  // not terminated
  int32_t osNodeNameLen;
  char osOwner[IM_OBJSESS_NAME_SIZE];  // not terminated; length 0: any owner
  int32_t osOwnerLen;
  char* reqNodeName;  // in the block
  int32_t reqNodeNameLen;
  char* ownerPattern;  // in the block
  int32_t ownerPatternLen;
  uint8_t osObjType;     // 1, 2 or 8; 255 any
  int32_t osSubdirMode;  // 0 none, 1 top directory, 2 every directory on the path
  ObjFilterRef fsFilter;
  ObjFilterRef hlFilter;
  ObjFilterRef llFilter;
  int32_t lastFilterIndex;  // -1 at creation
  slist filterStrings;
  int32_t setNodeId;
  const char* setNodeName;  // the copy below
  int32_t setNodeNameLen;
  int32_t setFsId;      // 0x3FFFFFFF
  const char* setName;  // the copy below
  int32_t setNameLen;
  PackedDate setDate;
  HiLo64 setObjId;
  uint8_t setType;
  uint8_t setFlag;
  uint8_t setVolCount;
  slist setVols;
  char setNodeNameCopy[IM_OBJSESS_SET_NODE_SIZE];
  char setNameCopy[IM_OBJSESS_SET_NAME_SIZE];
  char setDevClass[31];  // the device class of the set's volumes
};

// Creates the session of a request (*out cleared first). `objType` 1, 2 or
// 8, or 5 or 255 for every type; `subdirMode` 0, 1 or 2. 0; 25 for another
// object type; 19 with a diagnostic for a node name or owner longer than 64
// bytes, or a negative length; 14 after message 132.
int imInitObjSession(void* request, int32_t kind, SessionDescriptor* session, int32_t sessNum, int32_t nodeId,
                     const char* nodeName, int32_t nodeNameLen, const char* owner, int32_t ownerLen,
                     const char* reqNodeName, int32_t reqNodeNameLen, const char* ownerPattern,
                     int32_t ownerPatternLen, uint8_t objType, int32_t subdirMode, ObjSession** out);
// Binds the session to the backup set `setName` of node `setNodeName` (set
// type 7), in a read-only transaction of its own: its id, date, flag and
// volumes. 0; 25 for another set type; 14 when no transaction can begin; 4
// unknown node; 8 no such set; 19 after a diagnostic (a name that does not
// fit its copy among them) or a failed look-up.
int imInitObjectSet(void* request, ObjSession* os, const char* setNodeName, int32_t setNodeNameLen,
                    const char* setName, int32_t setNameLen, uint8_t setType);
// Adds a filter of three encoded patterns (file space, high-level and
// low-level name), which then select objects. 0; 14 without memory (the
// later patterns stay unset); 19 with a diagnostic for a negative length or a
// pattern holding a zero byte.
int imAddObjFilter(ObjSession* os, const char* fsPattern, int32_t fsLength, const char* hlPattern, int32_t hlLength,
                   const char* llPattern, int32_t llLength);
// 1 when the node name, set name and set type are the session's set, else 0.
int imObjSetQualifies(ObjSession* os, const char* setNodeName, int32_t setNodeNameLen, const char* setName,
                      int32_t setNameLen, uint8_t setType);
// Whether an object read from the set (node, owner, file space, the file
// space's delimiter, the record's object type, names) is selected: 0; 8
// filtered out (also for a session without a filter, or none at all); 23
// another node or owner.
int imObjectQualifies(ObjSession* os, const char* nodeName, int32_t nodeNameLen, const char* owner, int32_t ownerLen,
                      const char* fsName, int32_t fsNameLen, char delimiter, uint8_t objType, const char* hlName,
                      int32_t hlNameLen, const char* llName, int32_t llNameLen);
// Frees the session with its lists and clears *os (a null pointer or
// session is accepted).
void imEndObjSession(ObjSession** os);

// Whether object `objId` still has its "Object.Ids" row, read through the
// transaction's inventory descriptor (an audit asks this for every file it
// checks): 0 and *exists 1 or 0; 14 without memory for the descriptor; 19
// when the table cannot be opened or read.
int imAuditExistsObject(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists);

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
  // Backup versions only, 0 unless the import knows them: the stored
  // header's length; the import session's key (at most 20 bytes) and the
  // group id the version had on the exporting server, with the version
  // waiting for its leader (`awaitLeader`) or a leader whose members came
  // first (`resolveMembers`); `noLimits` imports without enforcing the copy
  // group's version limits.
  uint16_t hdrSize;
  const char* importKey;
  int32_t importKeyLength;
  uint64_t exportGroupId;
  int32_t awaitLeader;
  int32_t resolveMembers;
  int32_t noLimits;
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
  // The code page (0x7000: a Unicode file space) and the dates of the last
  // backup start, backup completion and image backup (year 0: none).
  uint16_t codePage;
  PackedDate backupStart;
  PackedDate backupEnd;
  PackedDate imageBackup;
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
int imUpdateFsInfo(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const unsigned char* clientInfo,
                   int32_t infoLength);
int imUpdateFsDirDelimiter(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint8_t delimiter);
int imUpdateFsCapacity(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint64_t capacity);
int imUpdateFsOccupancy(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, uint64_t occupancy);
// Imported objects. The duplicate checks set `*duplicate` (and for backups
// whether the existing version is active and its id). A backup version
// with the same insert date is a duplicate; the check answers 0, or 7 when
// the file space is not defined (a file space that cannot be locked or
// read answers 0 and no duplicate).
int imIsDuplicateArchive(tmTxnDesc* transaction, const ImImportObject* object, int* duplicate);
int imIsDuplicateBackup(tmTxnDesc* transaction, const ImImportObject* object, int* duplicate, int* active,
                        uint64_t* existingId);
// Queue an imported archive copy (texts: owner, description, object
// information), an imported backup version (texts: owner, object
// information; values: size high and low words), or, for an inactive
// imported version whose insert date is that of the server's active
// version, the deactivation of that version alone. 0, 14 without memory,
// 19 for an object that cannot be queued.
int imQueueImportArchive(void* queue, const ImImportObject* object);
int imQueueImportBackup(void* queue, const ImImportObject* object);
int imQueueImportBackDeactivate(void* queue, const ImImportObject* object);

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
// Client access rules (the client node sessions, import and export, and
// the queries and restore checks of the inventory call these)
// ===========================================================================

// A rule as its defining node gives it: file space 0 for all of them, the
// name patterns encoded (0x18 any run, 0x19 any one byte), flags 0 unless
// the client gives them.
struct ImAuthRuleDef {
  int32_t nodeId;
  int32_t fsId;
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  uint16_t flags;
};

// A stored rule; the texts point into the query record that returned it.
struct ImAuthRule {
  int32_t nodeId;
  const char* owner;
  int32_t ownerLength;
  int32_t ruleNum;
  int16_t ruleType;  // 1 backup versions, 2 archive copies
  int32_t fsId;
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  const char* nodePattern;
  int32_t nodePatternLength;
  const char* userPattern;
  int32_t userPatternLength;
  uint16_t flags;
};

struct TableHandle;

// The rules of (node, owner): the caller sets nodeId, owner and its length.
struct ImAuthQuery {
  int32_t nodeId;
  const char* owner;
  int32_t ownerLength;
  ImAuthRule rule;  // the last rule returned
  TableHandle* table;
  tmTxnDesc* transaction;
  alignas(8) unsigned char rowSpace[2304];  // a row of the rules table
};

// Every rule of a node for export: the caller sets nodeId, the file space
// (0: rules of every file space) and the rule type (0: either).
struct ImAuthExportQuery {
  int32_t nodeId;
  int32_t fsFilter;
  int16_t typeFilter;
  ImAuthRule rule;  // the rule number is not filled in
  TableHandle* table;
  alignas(8) unsigned char rowSpace[2304];  // a row of the rules table
};

// The object whose reading ImTestAuth decides.
struct ImAuthObject {
  int32_t nodeId;
  int32_t fsId;
  const char* hlName;
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
};

// The rule that last allowed an access, kept by the caller across calls
// (one thread at a time) together with the transaction that read it.
struct AccessRuleCache {
  int32_t nodeId;
  const char* owner;
  int32_t ownerLength;
  int16_t ruleType;
  int32_t fsId;
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  const char* nodePattern;
  int32_t nodePatternLength;
  const char* userPattern;
  int32_t userPatternLength;
  uint16_t flags;
  Tsn tsn;
  int32_t valid;
  char text[1950];
};

// 0; 7 when the named file space does not exist; 12 when the same rule
// exists; 15; 16; 17; 19 (also for a text longer than its column).
int imDefineAuth(tmTxnDesc* transaction, const ImAuthRuleDef* rule, const char* owner, int32_t ownerLength,
                 int ruleType, const char* nodePattern, int32_t nodePatternLength, const char* userPattern,
                 int32_t userPatternLength);
// 0; 13 when no rule has that key; 15; 17; 19.
int imDeleteAuth(tmTxnDesc* transaction, int32_t nodeId, const char* owner, int32_t ownerLength, int32_t ruleNum);
// Open: 0, 17, 19; next: 0 with the rule, 1 at the end, 19; close: 0.
int imOpenAuthQuery(tmTxnDesc* transaction, ImAuthQuery* query);
int imGetNextAuth(ImAuthQuery* query);
int imCloseAuthQuery(ImAuthQuery* query);
int imOpenExportAuthQry(tmTxnDesc* transaction, ImAuthExportQuery* query);
int imGetNextExportAuth(ImAuthExportQuery* query);
int imCloseExportAuthQry(ImAuthExportQuery* query);
// 0 when a rule lets the requesting node and user read the object of
// `objectOwner` of type `ruleType`; 13 when none does; 17; 19. `cache` (may
// be null) keeps the allowing rule.
int ImTestAuth(tmTxnDesc* transaction, const ImAuthObject* object, const char* objectOwner, int32_t ownerLength,
               int ruleType, const char* requestingNode, int32_t nodeLength, const char* requestingUser,
               int32_t userLength, AccessRuleCache** cache);
// 0 when a rule of node `nodeId` (of any owner and type) for the file
// space `fsId`, or for all of the node's file spaces, names the requesting
// node and user, so that the requester may see the file space; 13 when
// none does; 17; 19.
int ImTestFsAuth(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* requestingNode,
                 int32_t nodeLength, const char* requestingUser, int32_t userLength);
// Fills `cache`, or a new one when it is null: the cache, or null.
AccessRuleCache* ImCreateAuthCache(int32_t nodeId, const char* owner, int32_t ownerLength, int16_t ruleType,
                                   int32_t fsId, const char* hlPattern, int32_t hlLength, const char* llPattern,
                                   int32_t llLength, const char* nodePattern, int32_t nodeLength,
                                   const char* userPattern, int32_t userLength, uint16_t flags,
                                   AccessRuleCache* cache);
void ImDestroyAuthCache(AccessRuleCache** cache);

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
// Backup queries and the retrieve check (the client node sessions, the
// restore-list builder and expiration call these)
// ===========================================================================

#include "table/tb.h"

// Where an object's data lies, as the bitfile layer gives it; the inventory
// copies it and never looks inside.
struct RestoreOrder {
  unsigned char bytes[32];
};

// Every active version of one file space and object type. The caller sets
// the first four fields.
struct ActiveBackupQuery {
  int32_t nodeId;
  int32_t fsId;
  uint8_t objType;
  PackedDate upToDate;  // year byte 0: no bound
  int32_t empty;        // the file space is being deleted
  // The version last returned; the texts point into rowSpace.
  int32_t rNodeId, rFsId;
  uint8_t rObjType;
  const char* hlName;
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
  int32_t cgId, mcId;
  uint64_t objId;
  PackedDate insDate;
  const char* objInfo;
  int32_t objInfoLength;
  const char* owner;
  int32_t ownerLength;
  TableHandle* table;
  alignas(8) unsigned char rowSpace[19 * 24 + 1952];
};

// A version returned by the backup and group member queries.
struct BackupQueryResponse {
  int32_t nodeId, fsId;
  uint8_t objType;
  const char* hlName;
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
  int32_t cgId;
  uint64_t objId;
  uint8_t state;
  int32_t mcId;
  PackedDate insDate;
  PackedDate expiresOn;  // all zero: does not expire, or cannot be told
  const char* objInfo;
  int32_t objInfoLength;
  const char* owner;
  int32_t ownerLength;
  RestoreOrder rtrvOrder;
  int32_t isDelta;
  uint8_t groupType;
  uint64_t groupId;
  const char* baseObjInfo;
  int32_t baseObjInfoLength;
  RestoreOrder baseRtrvOrder;
};

// The backup query. The caller clears the record, sets the request fields
// (up to leaderId) and owns it from open to close.
struct BackupQuery {
  int32_t sessNodeId;
  const char* sessOwner;  // length 0: every owner of the node
  int32_t sessOwnerLength;
  int32_t restoreOrder;
  int32_t wantBase;
  int32_t nodeId, fsId;
  uint8_t objType;  // a type, 0 directories and files, 98 image bases and deltas, 99 all
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  int32_t cgId, mcId;
  uint8_t objState;  // 0 both, 1 active, 2 inactive
  const char* ownerPattern;
  int32_t ownerPatternLength;
  int32_t topDirMode;  // 0; 1 MatchTopDir; 2 MatchPath
  PackedDate pitDate;  // year byte 0: none
  int32_t backward;
  int32_t noQueryRestore;
  uint8_t dirDelim;
  uint64_t leaderId;
  // Filled and used by the query.
  char sessNodeName[65];
  int32_t empty;
  uint32_t domain;
  uint64_t lastLeader;
  int32_t groupColumns;
  int32_t secondPass;
  BackupQueryResponse response;
  uint8_t statePass, typePass;
  int32_t hlPrefixLength, llPrefixLength;
  char hlUpper[1024];
  char llUpper[512];
  int32_t boundCount;
  ColumnVector low[8], high[8];
  int32_t examinedDirs, examinedFiles;
  uint64_t cachedOrderId;
  RestoreOrder cachedOrder;
  TableHandle* groupsTable;
  TableHandle* idsTable;
  tmTxnDesc* transaction;
  tmTxnDesc* readTransaction;
  TableHandle* table;
  alignas(8) unsigned char rowSpace[19 * 24 + 1952];
  alignas(8) unsigned char baseSpace[19 * 24 + 1952];
  alignas(8) unsigned char groupRow[4 * 24 + 64];
  AccessRuleCache* accessCache;
  // The key (node, file space, state, type, names, copy group) of the row
  // fetched last in this pass, so that the versions of one name, adjacent
  // in the scan, are told apart without a keyed look-up: the rest of a
  // name is skipped in the scan, and an inactive version that follows
  // another of its key is not the only one.
  int32_t lastValid;
  int32_t skipLastName;
  int32_t lastNode, lastFs, lastCg;
  uint8_t lastState, lastType;
  int32_t lastHlLength, lastLlLength;
  char lastNames[1952];
  // The row after a version that is the first of its key in the scan,
  // fetched to see whether another version of the key follows; it is
  // taken by the next call (aheadCols and aheadRest say where it is among
  // the rows read at once).
  int32_t aheadHeld, aheadRc;
  // "Backup.Objects" in the read transaction, for the active-version test.
  TableHandle* readTable;
  // Rows of the scan read at once (tbFetchRowsInTwo), taking turns between
  // two areas, so that the row fetched last and the one before it keep
  // their columns and texts where they were read. Each row's columns after
  // the key are decoded (batchRests) only for a row the query looks at
  // beyond its key. Dropped whenever the scan is bounded anew.
  int32_t batchCount, batchAt, batchSide;
  alignas(8) unsigned char batchRows[2][32 * 19 * 24];
  alignas(8) unsigned char batchTexts[2][4 * 1952];
  TbRowRest batchRests[2][32];
  ColumnVector* aheadCols;
  TbRowRest* aheadRest;
  uint64_t aheadDecoded;  // its columns decoded so far
  // The stored form of the last row's key columns of lastNames (its
  // length 0: not known), so that a row with the same bytes there is told
  // to be of the same name and copy group without decoding it.
  int32_t lastKeyLength;
  unsigned char lastKey[1952];
};

// Open 0, 17, 19; next 0 with the result, 1 at the end; close 0.
int imOpenActiveBackupQuery(tmTxnDesc* transaction, ActiveBackupQuery* query);
int imGetNextActiveBackup(ActiveBackupQuery* query);
int imCloseActiveBackupQuery(ActiveBackupQuery* query);
// Open 0, 17, 19; next 0 with query->response, 1 at the end, 19 or another
// code; reset 0 or 19; close 0.
int imOpenBackupQuery(tmTxnDesc* transaction, BackupQuery* query);
int imGetNextBackup(BackupQuery* query);
int imResetNextBackup(BackupQuery* query, uint8_t statePass);
int imCloseBackupQuery(BackupQuery* query);
// The members of the group `leaderId` (0: the leader of every group of the
// node and file space, when given), in the caller's transaction: open 0,
// 17, 19; next 0 with query->response, 1 at the end, 19; close 0.
int imOpenGroupMemberQuery(tmTxnDesc* transaction, BackupQuery* query);
int imGetNextGroupMember(BackupQuery* query);
int imCloseGroupMemberQuery(BackupQuery* query);
// 0 when the node (and owner; length 0 for any) may restore the version
// and it has data; 8 unknown or marked for expiration; 10 no data; 13
// access denied; 17; 19.
int imRetrieveBackup(tmTxnDesc* transaction, uint64_t objId, int32_t nodeId, const char* nodeName,
                     int32_t nodeNameLength, const char* owner, int32_t ownerLength, AccessRuleCache** cache);
// 0 with the flag; 8 after message 874 for an unknown object; 19.
int ImIsOnlyBackupVersion(tmTxnDesc* transaction, uint64_t objId, int* only);
int ImIsLastBackupVersion(tmTxnDesc* transaction, uint64_t objId, int* last);
// The expiration date of an inactive version deactivated at `deactDate`
// that keeps `days` (10000: no limit, which gives six zero bytes).
PackedDate imBackupExpiresOn(PackedDate deactDate, int32_t days);
// The id of the object whose stored data the object shares, 0 for its own:
// 0, or 19.
int imGetSharedObjId(tmTxnDesc* transaction, uint64_t objId, uint64_t* sharedId);

// ===========================================================================
// Point-in-time reconciliation (the client node sessions call these)
// ===========================================================================

// A change between two dates: kind 1 an object deleted (its names only),
// kind 2 a version to restore.
struct PITReconResponse {
  uint8_t kind;
  uint8_t objType;
  const char* hlName;
  int32_t hlLength;
  const char* llName;
  int32_t llLength;
  uint64_t objId;
  const char* objInfo;
  int32_t objInfoLength;
  RestoreOrder rtrvOrder;
  int32_t isDelta;
  uint8_t groupType;
  uint64_t groupId;
  const char* baseObjInfo;
  int32_t baseObjInfoLength;
  RestoreOrder baseRtrvOrder;
};

// The caller clears the record and sets the request fields (up to toDate).
struct PITReconQuery {
  int32_t sessNodeId;
  const char* sessNodeName;
  int32_t sessNodeNameLength;
  const char* sessOwner;  // a non-empty owner is refused
  int32_t sessOwnerLength;
  int32_t wantBase;
  int32_t nodeId, fsId;
  uint8_t objType;
  int32_t reportDeleted;
  int32_t reportChanged;
  PackedDate fromDate, toDate;
  // Filled and used by the query.
  int32_t empty;
  PITReconResponse response;
  tmTxnDesc* transaction;
  uint8_t phase;      // 2 the inactive versions, 1 the active ones, 0 done
  int32_t held;       // heldRow holds a fetched row not yet looked at
  int32_t haveName;   // name holds the name being walked
  int32_t reported;   // a version of the name was returned
  int32_t currentAtFrom, currentAtTo;
  char nameHl[1024];
  int32_t nameHlLength;
  char nameLl[512];
  int32_t nameLlLength;
  uint8_t nameType;
  TableHandle* inactiveScan;
  TableHandle* activeScan;
  alignas(8) unsigned char heldRow[19 * 24 + 1952];
  alignas(8) unsigned char rowSpace[19 * 24 + 1952];
  alignas(8) unsigned char baseSpace[19 * 24 + 1952];
};

// Open 0, 13, 17, 19; next 0 with query->response, 1 at the end, 19;
// close 0.
int imOpenPITReconQuery(tmTxnDesc* transaction, PITReconQuery* query);
int imGetNextPITRecon(PITReconQuery* query);
int imClosePITReconQuery(PITReconQuery* query);

// ===========================================================================
// Space-managed files (the update queue's local apply, import, the
// client's recall and queries, the volume content listing)
// ===========================================================================

constexpr int IM_EXT_ID_MAX = 64;  // bytes of an external id

// A migrated file to insert (or import: the header size is not used).
struct ImSpaceMgInsert {
  tmTxnDesc* transaction;
  int32_t nodeId, fsId;
  const char* extId;
  int32_t extIdLength;
  uint64_t objId;
  uint32_t domain;
  uint64_t size;
  const char* objInfo;
  int32_t objInfoLength;
  const char* fileName;
  int32_t fileNameLength;
  int32_t mcId;
  PackedDate insDate;
  int16_t hdrSize;
};

// A migrated file found by its external id; the texts point into rowSpace.
struct SpaceMgRecord {
  int32_t nodeId, fsId;
  const char* extId;
  int32_t extIdLength;
  uint64_t objId;
  int32_t mcId;
  uint8_t state;
  PackedDate insDate;
  const char* objInfo;
  int32_t objInfoLength;
  const char* fileName;
  int32_t fileNameLength;
  RestoreOrder rtrvOrder;
  alignas(8) unsigned char rowSpace[12 * 24 + 1952];
};

// A node's migrated files in one file space (state 0: every state). The
// caller sets the first fields up to state.
struct SpaceMgQuery {
  int32_t wantOrder;
  int32_t empty;
  int32_t nodeId, fsId;
  uint8_t state;
  SpaceMgRecord result;
  tmTxnDesc* transaction;
  TableHandle* table;
};

// The external-id index from one external id on (the caller sets it).
struct SpaceMgExtQuery {
  const char* extId;
  int32_t extIdLength;
  int32_t nodeId, fsId;
  const char* rowExtId;
  int32_t rowExtIdLength;
  TableHandle* table;
  alignas(8) unsigned char rowSpace[5 * 24 + 160];
};

// Changes: 0; 2 the class has no migration destination; 7; 8; 9 the key
// exists; 15; 16; 17; 19 (also for an external id over 64 bytes, before
// anything is written); the import answers 22 for an external id in use.
int imInsertSpaceMg(const ImSpaceMgInsert* file);
int imImportSpaceMg(const ImSpaceMgInsert* file);
int imRebindSpaceMg(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                    uint32_t domain, int32_t mcId);
int imUpdateSpaceMgObjInfo(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* extId,
                           int32_t extIdLength, const char* objInfo, int32_t objInfoLength);
int imUpdateSpaceMgAlias(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* extId,
                         int32_t extIdLength, const char* fileName, int32_t fileNameLength);
// Removes the migrated file's rows and its stored data: 0; 8; 15; 17; 19
// (also when a row of the file is missing or its data cannot be deleted).
int imDeleteSpaceMg(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength);
// The space-management changes of a client transaction, applied at commit
// in the server role (a storage agent's commit refuses them: 19). Each
// copies its strings; 0, 14 without memory.
int imQueueSpaceMgInsert(void* queue, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                         uint64_t objId, uint32_t domain, uint64_t size, const char* objInfo, int32_t objInfoLength,
                         const char* fileName, int32_t fileNameLength, int32_t mcId, uint16_t hdrSize,
                         uint32_t spare);
int imQueueSpaceMgRebind(void* queue, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                         uint32_t domain, int32_t mcId);
int imQueueSpaceMgDelete(void* queue, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                         uint32_t domain);
int imQueueSpaceMgUpdObjInfo(void* queue, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                             const char* objInfo, int32_t objInfoLength);
int imQueueSpaceMgUpdAlias(void* queue, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                           const char* fileName, int32_t fileNameLength);
// The current migrated file of the external id: 0; 8; 17; 19; 23 when the
// id belongs to another node.
int imRetrieveSpaceMg(tmTxnDesc* transaction, const char* extId, int32_t extIdLength, int32_t nodeId,
                      SpaceMgRecord* record);
int imGetSpaceMgObjId(tmTxnDesc* transaction, const char* extId, int32_t extIdLength, int32_t nodeId,
                      int32_t fsId, uint64_t* objId);
// Open 0 or 19; next 0 with the result, 1 at the end, 17, 19; close 0.
int imOpenSpaceMgQuery(tmTxnDesc* transaction, SpaceMgQuery* query);
int imGetNextSpaceMg(SpaceMgQuery* query);
int imCloseSpaceMgQuery(SpaceMgQuery* query);
int imOpenSpaceMgExt(tmTxnDesc* transaction, SpaceMgExtQuery* query);
int imGetNextSpaceMgExt(SpaceMgExtQuery* query);
int imCloseSpaceMgExt(SpaceMgExtQuery* query);
// `*exists` 1 when any migrated file is stored: 0 or 19.
int imSmObjectsExist(tmTxnDesc* transaction, int* exists);

// ===========================================================================
// The SQL views of the inventory (inventory/im_views.cpp; server role):
// FILESPACES, BACKUPS, ARCHIVES, SPACEMGFILES and BACKUPSETS, each a walk of
// the nodes (and their file spaces) in name order in the query's
// transaction (the callbacks' context).
// ===========================================================================

#include "kernel/sqltab.h"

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

// ===========================================================================
// Import of backup groups (inventory/im_import.cpp)
// ===========================================================================

// The key of a session's rows of "Unresolved.Objects" (at most 20 bytes).
constexpr int IM_IMPORT_KEY_SIZE = 20;
struct ImImportCtl;
// Ends the session's import: its members still waiting for their leader are
// deleted with their data (message 595 counts them).
void imCloseImport(void* control);
// The key of the session's rows of "Unresolved.Objects": 0, or 19 without a
// control.
int imImportKey(void* control, const char** text, int32_t* length);
// Deletes the rows of "Unresolved.Objects" of one control (all rows when
// none is given) with their objects, 16 a transaction: 0 or a result code;
// *count objects deleted.
int ImDeleteUnresolved(const ImImportCtl* control, int* count);
// The clean-up of an earlier run's rows at server start: marks it running
// (imports that open meanwhile wait) and starts its thread: 0 or 1.
int imStartUnresolvedCleanup();
int ImDeleteUnresolvedThread(void* unused);

// ===========================================================================
// Export of client objects (inventory/im_export.cpp)
// ===========================================================================
//
// The objects of the nodes and file spaces named in an export, described
// one by one for the export's sender (smSendExportObject). Objects whose
// data lies on sequential media are described in retrieve order (volume,
// then position) through the rows of "Sorted.Objects", keyed by the
// exporting thread; the others at once, in inventory order; a preview
// describes every object at once.

struct ImExportSession;

// One described object. Its texts and dates live in `data`; each field is
// an (offset, length) pair into it. Dates are PACKED_DATE_LENGTH bytes; an
// active backup version's deactivation date is six 0xFF bytes.
struct imExportObject {
  imExportObject* next;
  uint16_t copyType;  // 1 backup, 2 archive, 4 space-managed
  int32_t nodeId;
  int32_t fsId;
  uint8_t objType;  // backups: 9 for the delta, 10 for the base of a delta group
  int32_t cgId;
  int32_t mcId;
  uint64_t objId;
  uint64_t bitfileId;  // 0 when no store holds its data
  uint16_t hdrLen;
  uint32_t zero;
  uint8_t groupType;  // 0 none, 1 delta and base, 2 peer group
  uint64_t groupLeader;
  uint32_t groupCount;    // on the leader of a peer group: its objects
  uint8_t storedHeader;   // 1: the data begins with the client's insert header
  uint8_t arFlag;         // archive flag byte
  uint32_t hlOffset, hlLen;
  uint32_t llOffset, llLen;
  uint32_t insDateOffset;    // backup insert, archive or space-managed insert date
  uint32_t deactDateOffset;  // backups only
  uint32_t objInfoOffset, objInfoLen;
  uint32_t ownerOffset, ownerLen;
  uint32_t descrOffset, descrLen;        // archives
  uint32_t extIdOffset, extIdLen;        // space-managed
  uint32_t fileNameOffset, fileNameLen;  // space-managed
  uint32_t fsNameOffset, fsNameLen;
  unsigned char* data;
  uint32_t dataLen;
};

constexpr int IM_EXPORT_NODE_NAME_SIZE = 65;
constexpr int IM_EXPORT_FS_NAME_SIZE = 1027;

// The descriptor of one export (imInitExportObjects).
struct ImExportSession {
  MutexHandle mutex;  // guards the pending list and the name lists
  int32_t selection;  // 1 all, 2 archive, 3 backup, 4 space-managed, 5 active backup, 6 all, active backup only
  int32_t preview;
  PackedDate filterDate;  // year 0: no filter
  SessionDescriptor* session;
  int32_t lastNodeId;  // the node whose name `nodeName` holds (the sender's)
  int32_t lastFsNodeId;
  int32_t lastFsId;
  char nodeName[IM_EXPORT_NODE_NAME_SIZE];
  char fsName[IM_EXPORT_FS_NAME_SIZE];
  int32_t nodeCount;
  int32_t fsNameCount;
  int32_t fsIdCount;
  char** nodeList;
  char** fsNameList;
  int32_t* fsIdList;
  int32_t fsIdRoom;  // entries of the id list
  imExportObject* pending;  // oldest first
  int32_t pendingCount;
  int32_t described;  // objects handed to the sender
};

// A new export descriptor, or null after message 132.
ImExportSession* imInitExportObjects(int selection, int preview, SessionDescriptor* session);
// Takes one name (the node names first, then the file-space names, then the
// file-space ids; each call with the three counts): 0, or 14.
int imSetKeyNames(ImExportSession* export_, int nodeCount, int fsNameCount, int fsIdCount, const char* nodeName,
                  const char* fsName, int nameSize, int32_t fsId);
// Selects, orders and sends every object: 0; 14, 15, 16, 17, 19, 21.
int imExportObjects(ImExportSession* export_);
// Deletes the thread's rows of "Sorted.Objects" and frees the descriptor: 0.
int imTerminateExportObjects(ImExportSession* export_);
// Deletes this thread's rows of "Sorted.Objects" (every row when `all`),
// 16 a transaction, the count in *count: 0, 15, 19, 21.
int imDelSortedObjects(int all, int32_t* count);
// Thread entry of the clean-up of "Sorted.Objects" at server start.
int ImDelSortedObjThread(void* unused);
// The names of the nodes owning a file space of exactly this name (for
// the message of an export's empty name): their count.
int imGetFsNodeList(tmTxnDesc* transaction, const char* name, int32_t length, slist* list, int32_t* totalLength);
// Sets the clean-up flag and starts ImDelSortedObjThread (server role): 0,
// or -1 when the thread could not start (the flag is then clear).
int imStartSortedObjectsCleanup();
