// im_spacemg: space-managed files: their rows, queries and reconciliation.
#pragma once

#include <cstdint>
#include <cstdio>

#include "inventory/im_bkqry.h"
#include "kernel/date.h"
#include "kernel/pk.h"

struct SessionDescriptor;
struct TableHandle;
struct admCmdDesc;
struct tmTxnDesc;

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
