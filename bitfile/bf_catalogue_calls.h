// The calls of bitfile services into the catalogue and administration above
// the storage road: the inventory, its maintenance and the node records.
// Bitfile services reach them only through this vector, which the start-up
// fills with those components' functions when the program is loaded
// (startup/component_links.cpp; bitfile/README.md, "Calls up the floors").
#pragma once

#include <cstdint>

#include "bitfile/bf_objnames.h"
#include "kernel/pk.h"

struct SessionDescriptor;
struct tmTxnDesc;

// "No such object", as the inventory's calls below give it.
constexpr int BF_CATALOGUE_NOT_FOUND = 8;
// What a slot left empty answers: the inventory's internal failure, which
// every caller of these calls already treats as a failed call.
constexpr int BF_CATALOGUE_ABSENT = 19;

// Each slot has the name and the arguments of the call it stands for, and
// its results. A slot left empty answers as for a catalogue that is not
// there: BF_CATALOGUE_ABSENT; the two calls without a result do nothing
// (imDestroyUpdateQueue still sets *queue to null).
struct BfCatalogueCalls {
  // The inventory: the names of an object, of a file space, a pending
  // restore on a file space (17), an object's stored size and whether it
  // exists, its deletion, a new object id.
  int (*imResolveObject)(tmTxnDesc* transaction, uint64_t objId, int* copyType, char* nodeName, char* fsName,
                         char* objName, char* copyTypeText, int withNames, int32_t* fsId);
  int (*imResolveObjectAll)(tmTxnDesc* transaction, uint64_t objId, int versionsWanted, ImResolvedObject* result);
  int (*imGetFsName)(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, char* name);
  int (*imTestRestoreCluster)(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* hlName,
                              int32_t hlLen, const char* llName, int32_t llLen);
  int (*imGetObjectSize)(SessionDescriptor* session, HiLo64 objectId, HiLo64* sizeOut, int32_t* headerSizeOut);
  int (*imAuditExistsObject)(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists);
  int (*imDeleteObject)(tmTxnDesc** txn, uint64_t objId, int force, int withDependents, int* count, int expireMode,
                        int* committed);
  int (*imAssignObjId)(uint64_t* objId);
  // The inventory's update queue of a remote operation: applied at its
  // commit, a recognition token given to a queued insert, the queue freed.
  int (*imUpdateInventory)(void* queue, SessionDescriptor* session, tmTxnDesc* transaction);
  int (*imQueueBackupUpdRecToken)(void* queue, uint64_t objId, const unsigned char* token, int32_t tokenLength);
  void (*imDestroyUpdateQueue)(void** queue);
  // The inventory's callbacks of a backup-set generation.
  int (*imIncludeObjInSet)(void* record, uint32_t objIdLow, uint32_t objIdHigh, unsigned char* verbBuf,
                           int32_t* verbLength, int* include);
  int (*imRecordObjInTOC)(void* record, const unsigned char* verb, int32_t verbLength, uint32_t bytesLow,
                          uint32_t bytesHigh);
  // Inventory maintenance: the table of the reclamation analysis and its
  // suspects (BF_CATALOGUE_NOT_FOUND when the object no longer exists).
  int (*imPrepareReclaimTables)(int deleteOld, int* cancel);
  int (*imInsertReclaimSuspect)(uint32_t objIdLow, uint32_t objIdHigh, int category, int auditState);
  // The node records: a node's name for its id, the end of a node's use.
  int (*admNodeNameForId)(tmTxnDesc* transaction, int32_t nodeId, char* name);
  void (*admCloseNode)(const char* nodeName);
};

// Puts `calls` in force (a copy; null: every slot empty).
void bfSetCatalogueCalls(const BfCatalogueCalls* calls);
