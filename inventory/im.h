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
// A session's inventory update queue (the session utilities call these)
// ===========================================================================

struct SessionDescriptor;

// Applies the queued inventory changes of `queue` within `transaction`
// (`session` may be null): 0 or an inventory return code.
int imUpdateInventory(void* queue, SessionDescriptor* session, tmTxnDesc* transaction);
// Frees the queue that *queue points to and sets the pointer to null; a null
// pointer is left alone.
void imDestroyUpdateQueue(void** queue);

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

// The session's update queue, sent to the database server at commit; null
// without memory.
void* imCreateUpdateQueue(int32_t nodeId, const char* nodeName, tmTxnDesc* transaction, const PackedDate* date,
                          SessionDescriptor* session);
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

#define IM_VIEW_CALLBACKS(view)                                                                      \
  int im##view##_Open(void* userData, void* context, void** cursor);                                 \
  int im##view##_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,       \
                       int startInclusive);                                                          \
  int im##view##_Fetch(void* cursor, void* context, SqlValue** row);                                 \
  void im##view##_Close(void* cursor, void* context);
IM_VIEW_CALLBACKS(FILESPACES)
IM_VIEW_CALLBACKS(BACKUPS)
IM_VIEW_CALLBACKS(ARCHIVES)
IM_VIEW_CALLBACKS(SPACEMG)
IM_VIEW_CALLBACKS(BACKUPSETS)
#undef IM_VIEW_CALLBACKS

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
