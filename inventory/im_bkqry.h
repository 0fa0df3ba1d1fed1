// im_bkqry: backup queries, the retrieve check and point-in-time
// reconciliation, for the client node sessions.
#pragma once

#include <cstdint>
#include <cstdio>

#include "inventory/im_access.h"
#include "kernel/date.h"
#include "kernel/pk.h"

struct SessionDescriptor;
struct TableHandle;
struct admCmdDesc;
struct tmTxnDesc;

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
  // 1: rtrvOrder is left to the caller (a query of orderLater), zeros here.
  int32_t orderPending;
};

// The backup query. The caller clears the record, sets the request fields
// (up to orderLater) and owns it from open to close.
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
  // 1: a row's own restore order is not looked up as the row is read but
  // marked orderPending, and the caller asks for the orders of many rows
  // at once (imGetRestoreOrders); the row of a sub-file base, whose order
  // its deltas reuse, is looked up as it is read.
  int32_t orderLater;
  // Filled and used by the query.
  char sessNodeName[65];
  int32_t empty;
  uint32_t domain;
  // 1: the domain's open at the query's open failed; the first inactive
  // version answered reports it (message 882) instead of opening it again.
  int32_t domainRefused;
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
  RestoreOrder keptOrder;  // imGetRestoreOrders's record, from call to call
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
  // Rows of the scan read at once (tbFetchRowsInPlace), taking turns
  // between two areas, so that the row fetched last and the one before it
  // keep their columns where they were read (their texts stay in the
  // batch's texts, or through the storage agent in the table handle's
  // copy of the answers they came in). Each row's columns after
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
// The restore orders of `count` rows of a query of orderLater, given by
// their object ids in the order the query answered them: each as the query
// would have looked it up as the row was read, the rows' aggregates read
// together. 0, or 19 after a diagnostic with *failed the first row whose
// order could not be told (the orders before it are filled). With `read`
// (not null), the first-aggregate rows read for the rows whose data are
// their own (not another object's) are added to it (bfGetRtrvOrders).
struct BfFirstAggregates;
int imGetRestoreOrders(BackupQuery* query, const uint64_t* objIds, int count, RestoreOrder* orders, int* failed,
                       BfFirstAggregates* read = nullptr);
int imCloseBackupQuery(BackupQuery* query);
// The members of the group `leaderId` (0: the leader of every group of the
// node and file space, when given), in the caller's transaction: open 0,
// 17, 19; next 0 with query->response, 1 at the end, 19; close 0.
int imOpenGroupMemberQuery(tmTxnDesc* transaction, BackupQuery* query);
int imGetNextGroupMember(BackupQuery* query);
int imCloseGroupMemberQuery(BackupQuery* query);
// 0 when the node (and owner; length 0 for any) may restore the version
// and it has data; 8 unknown or marked for expiration; 10 no data; 13
// access denied; 17; 19. On 0, *sizeOut and *headerOut (when given) are the
// object's stored size and header size, as imGetObjectSize reads them.
int imRetrieveBackup(tmTxnDesc* transaction, uint64_t objId, int32_t nodeId, const char* nodeName,
                     int32_t nodeNameLength, const char* owner, int32_t ownerLength, AccessRuleCache** cache,
                     HiLo64* sizeOut = nullptr, int32_t* headerOut = nullptr);
// imRetrieveBackup for the objects of one restore list at once: the rows
// of many objects read together (ImGetBackupRows) and their access tested
// under one share lock of their file space for the objects of it that
// follow one another, where imRetrieveBackup takes and releases the lock
// for each. codes[i], sizes[i] and headers[i] are imRetrieveBackup's for
// objIds[i]; an object that is not read on that way (no row, another copy
// type, shared data) is answered by imRetrieveBackup itself. `space`, when
// given, is the work space the caller keeps from window to window (else one
// of the call's own).
struct ImRowsSpace;
void imRetrieveBackups(tmTxnDesc* transaction, const uint64_t* objIds, int count, int32_t nodeId,
                       const char* nodeName, int32_t nodeNameLength, const char* owner, int32_t ownerLength,
                       AccessRuleCache** cache, int* codes, HiLo64* sizes, int32_t* headers,
                       ImRowsSpace* space = nullptr);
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
