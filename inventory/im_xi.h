// im_xi: the inventory's side of export and import: objects inserted by an
// import, the import's backup groups, and the objects an export describes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

struct SessionDescriptor;
struct TableHandle;
struct admCmdDesc;
struct tmTxnDesc;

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
