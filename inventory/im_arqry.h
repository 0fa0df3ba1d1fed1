// Archive queries: copies by name, by description and by date, the
// descriptions a node used, its backup sets, and the check made before a
// copy is retrieved.
#pragma once

#include <cstdint>

#include "inventory/im_access.h"
#include "inventory/im_bkqry.h"
#include "kernel/date.h"
#include "table/tb.h"

struct tmTxnDesc;
struct AccessRuleCache;

// The query record; the caller owns it from init to close. The caller
// sets `ordering`, `qryKind`, `fsId`, `objType`, the name patterns, the ids
// and the dates after imInitArchiveQuery.
struct ArchiveQuery {
  int32_t sessNodeId;
  const char* sessOwner;  // length 0: the session is the node itself
  int32_t sessOwnerLength;
  int32_t ordering;
  int32_t isConverted;
  int32_t qryByObject;
  int32_t qryKind;  // 0 copies, 1 one per description, 2 one per description and file space
  int (*nextFn)(ArchiveQuery* query);
  int32_t fsDeleting;
  char nodeName[65];  // the session's node name, read where it is needed
  int32_t nodeNameLen;
  int32_t nodeNameMissing;  // no node has the session's id: its name was not read
  uint32_t domain;
  int32_t nodeId, fsId;
  uint8_t objType;  // 0 directories and files, 99 every type, else one type
  const char* hlPattern;
  int32_t hlLength;
  const char* llPattern;
  int32_t llLength;
  const char* ownerPattern;
  int32_t ownerLength;
  const char* descrPattern;
  int32_t descrLength;
  int32_t cgId, mcId;
  PackedDate insLower, insUpper, expLower, expUpper;

  // The current result.
  int32_t curNodeId, curFsId;
  uint8_t curObjType;
  const char* curHlName;
  int32_t curHlLength;
  const char* curLlName;
  int32_t curLlLength;
  int32_t curCgId;
  uint64_t curObjId;
  int32_t curMcId;
  PackedDate curInsDate, curExpDate;
  const char* curObjInfo;
  int32_t curObjInfoLength;
  const char* curOwner;
  int32_t curOwnerLength;
  const char* curDescription;
  int32_t curDescriptionLength;
  RestoreOrder rtrvOrder;
  uint8_t curNoDirs;
  int32_t curRetention;  // days; 10000 no limit, -1 unknown
  uint8_t curArFlag;
  uint16_t curCodePage;

  // Search state.
  uint8_t curType;
  char hlUpper[1024];
  char llUpper[512];
  char descrUpper[255];
  char ownerUpper[64];
  ColumnVector low[8], high[8];
  int32_t boundCount;
  ColumnVector innerLow[8], innerHigh[8];
  int32_t innerCount;
  int32_t examinedDirs, examinedFiles, examinedDescrs;
  uint8_t kind;
  char indexName[31];
  int32_t innerFs;
  int32_t fsDone;
  int32_t innerActive;
  int32_t matchDescr, matchOwner;
  int32_t descrId;
  int32_t heldFsLock;
  tmTxnDesc* transaction;
  TableHandle* archive;
  TableHandle* descriptions;
  TableHandle* objIds;
  TableHandle* index;
  // The check of the node's index left to the open
  // (imInitArchiveQueryOpenedNext): its locks held, its table open.
  TableHandle* checkDescriptions;
  int32_t checkPending;
  alignas(8) unsigned char rowSpace[15 * 24 + 1952];
  alignas(8) unsigned char descrSpace[11 * 24 + 1952];
  AccessRuleCache* accessCache;

  // Kept from row to row (set at the open): how each pattern matches (and
  // its literal bytes), the retention and the expiration date worked out
  // last, and the rows of a scan by name read at once (texts in
  // batchTexts, valid until the next call).
  uint8_t hlMatch, llMatch, ownerMatch, descrMatch;
  int32_t hlFixed, llFixed, ownerFixed, descrFixed;
  int32_t keptMcId, keptCgId;
  int16_t keptRetention;
  uint8_t retentionKept, expKept;
  PackedDate keptIns, keptExp;
  int32_t keptDays;
  int32_t batchCount, batchAt;
  alignas(8) unsigned char batchRows[32 * 15 * 24];
  alignas(8) unsigned char batchTexts[4 * 1952];

  // The index rows of a description read ahead under the file space's
  // lock, with their copies' rows fetched together (aheadAt of
  // aheadCount; then aheadFinal, the scan's code after them, 0 for none):
  // per row its slot among the rows fetched (-1: none) and the codes of
  // its "Object.Ids" and "Archive.Objects" fetches. The rows a step reads
  // by a scan of a range (scanRows, their texts in scanIdsTexts and
  // scanTexts); aheadNoIdScan, aheadNoRowScan: a scan of the query served
  // too few of its rows, the later steps fetch by key. These arrays stay
  // last: the query's clearing stops before them.
  int32_t aheadCount, aheadAt, aheadFinal;
  int32_t aheadNoIdScan, aheadNoRowScan;
  // The walk's steps one round trip each: the index rows of the next step
  // are read with this step's (in the other bank, idxBank the one the
  // step's rows are in: 0 aheadIdx, 1 nextIdx; nextIdxCount rows and
  // their code, idxNext whether they were read), and a step's copies'
  // rows by a scan from the key of the last copy of the step before
  // (guessKey, its texts in guessKeyTexts, when guessKept) with its ids;
  // aheadNoGuess: such a scan served too few of its step's rows.
  int32_t idxBank, idxNext, nextIdxCount, nextIdxCode, idxKeyColumns;
  int32_t guessKept, aheadNoGuess;
  int16_t aheadSlot[256];
  int32_t aheadIdsCode[256], aheadCode[256];
  alignas(8) unsigned char aheadIdx[256 * 8 * 24];
  alignas(8) unsigned char aheadIdxTexts[256 * 1952];
  alignas(8) unsigned char aheadIds[256 * 12 * 24];
  alignas(8) unsigned char aheadIdsTexts[256 * 1952];
  alignas(8) unsigned char aheadRows[256 * 15 * 24];
  alignas(8) unsigned char aheadTexts[256 * 1952];
  alignas(8) unsigned char scanRows[256 * 15 * 24];
  alignas(8) unsigned char scanIdsTexts[40 * 1024];
  alignas(8) unsigned char scanTexts[40 * 1024];
  alignas(8) unsigned char nextIdx[256 * 8 * 24];
  alignas(8) unsigned char nextIdxTexts[64 * 1024];
  alignas(8) unsigned char guessRows[256 * 15 * 24];
  alignas(8) unsigned char guessKey[7 * 24];
  alignas(8) unsigned char guessKeyTexts[1952];
  alignas(8) unsigned char guessTexts[40 * 1024];
};

// Clears the query and sets who asks and which node, owner and
// description: 0, 4 (no such node), 17, 19.
int imInitArchiveQuery(tmTxnDesc* transaction, ArchiveQuery* query, int32_t sessNodeId, const char* sessNodeName,
                       int32_t sessNodeNameLength, const char* sessOwner, int32_t sessOwnerLength,
                       const char* nodeName, int32_t nodeNameLength, const char* ownerPattern, int32_t ownerLength,
                       const char* descrPattern, int32_t descrLength);
// imInitArchiveQuery for a caller that opens the query next and reads
// `isConverted` only after the open: the check whether the node's copies
// are indexed takes its locks here and reads the index's mark in the open,
// in front of the file space's locks (through the storage agent in their
// round trip); the mark's read failing fails the open. A query closed
// without its open reads it and releases the locks at the close.
int imInitArchiveQueryOpenedNext(tmTxnDesc* transaction, ArchiveQuery* query, int32_t sessNodeId,
                                 const char* sessNodeName, int32_t sessNodeNameLength, const char* sessOwner,
                                 int32_t sessOwnerLength, const char* nodeName, int32_t nodeNameLength,
                                 const char* ownerPattern, int32_t ownerLength, const char* descrPattern,
                                 int32_t descrLength);
// Opens the query: 0, 17, 19. Then `nextFn` until it answers non-zero
// (0 with the result, 1 at the end); a query of a file space being deleted
// has no `nextFn`.
int imOpenArchiveQuery(tmTxnDesc* transaction, ArchiveQuery* query);
int imGetNextArchive(ArchiveQuery* query);
int imGetNextArchConverted(ArchiveQuery* query);
int imCloseArchiveQuery(ArchiveQuery* query);
// May the copy be sent to the session: 0, 8 (none, or deleted by its
// owner), 10 (no data), 13, 17, 1. On 0, *sizeOut and *headerOut (when
// given) are the copy's stored size and header size, as imGetObjectSize
// reads them.
int imRetrieveArchive(tmTxnDesc* transaction, uint64_t objId, int32_t sessNodeId, const char* sessNodeName,
                      const char* sessOwner, int32_t sessOwnerLength, AccessRuleCache** cache,
                      HiLo64* sizeOut = nullptr, int32_t* headerOut = nullptr);
// The size of a copy as its client sent it, from its stored size, and the
// bitfile's further attribute word in *flags: 0 or 19.
int imComputeObjSize(tmTxnDesc* transaction, uint64_t objId, uint64_t* size, uint32_t* flags);
