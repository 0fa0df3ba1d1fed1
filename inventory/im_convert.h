// Inside the inventory: the conversion of a node's archive copies to the
// description index, its undo, and the record of one run.
#pragma once

#include <atomic>
#include <cstdint>

#include "inventory/im_int.h"
#include "kernel/date.h"

struct tmTxnDesc;
struct OutputStream;
struct ArchiveQuery;

namespace im {

// One conversion or undo run.
struct ArchRec {
  OutputStream* outStream;
  int32_t procNum;
  PackedDate runDate;
  int32_t isCommand;
  int32_t reorg;
  int32_t useObjIdForm;
  int32_t fix;
  tmTxnDesc* readTxn;
  char nodeName[65];
  int32_t nodeId;
  int32_t isConverted, isReorged;
  int32_t trashObjs, trashSets, trashDescrs, totalDeleted;
  int32_t dfCount, setCount, noDirCount, descrCount;
  int32_t expectedDfs, expectedSets;
  int32_t insertedDfs, insertedSets;
  int32_t visited;
  const char* tableName;
  int32_t phase;
  tmTxnDesc* updTxn;
  int32_t pendingCount;
  uint8_t updKind;
  std::atomic<int> cancel;
  int32_t bkSetsFound, bkSetsFixed;  // the backup-set verification's counts
};

// Commits of a run come every this many changes.
constexpr int kConvertCommit = 48;

ArchRec* AllocArchRec(OutputStream* stream, PackedDate date, const char* nodeName, int32_t nodeId, int isCommand,
                      int reorg);
void FreeArchRec(ArchRec* rec);
// The runs: 0, 15, 16, 17, 19, 21, 24 (cancelled).
int DoConvert(ArchRec* rec);
int DoDelConvert(ArchRec* rec);
// The result text of a run's code.
void RCtoString(int rc, char* text, size_t size);

}  // namespace im

// Converts the node when it is not converted, waiting for the run; the
// query's locks are let go meanwhile and taken again: 0, 14, 17, 19 or the
// run's code.
int imConvertArchive(ArchiveQuery* query, int32_t nodeId, PackedDate date);
