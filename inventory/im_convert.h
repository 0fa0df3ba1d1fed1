// Inside the inventory: the conversion of a node's archive copies to the
// description index, its undo, and the record of one run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "inventory/im.h"
#include "kernel/date.h"

struct tmTxnDesc;
struct OutputStream;
struct ArchiveQuery;

namespace im {

// What a run's progress text shows: its phase and counts and the row it
// visited last, refreshed every 4096 rows (under the record's mutex).
struct ArchProgress {
  int32_t phase;
  const char* tableName;
  int32_t visited, descrCount, trashDescrs, totalDeleted;
  int32_t dfCount, setCount, trashObjs, trashSets, insertedDfs, insertedSets;
  int32_t fsId;
  int32_t objType;  // -1: an object of the object-id form (its type is not in the row)
  uint64_t objId;
  int32_t descrId;
  char fsName[IM_FS_NAME_MAX + 1];
  char hlName[1024 + 1];
  char llName[IM_LL_NAME_MAX + 1];
  char description[255 + 1];
  char owner[64 + 1];
};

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
  int32_t phaseVisited;  // rows visited in the current phase
  std::mutex recMutex;
  ArchProgress shown;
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
// The progress text of a conversion run (`undo` 0) or of an undo run.
void FillQryBuf(ArchRec* rec, int undo, char* text, size_t size);
// Records the row of `table` a run visits (for its progress text).
void FillTrace(ArchRec* rec, const char* table, const ColumnVector* row);

}  // namespace im

// Converts the node when it is not converted, waiting for the run; the
// query's locks are let go meanwhile and taken again: 0, 14, 17, 19 or the
// run's code.
int imConvertArchive(ArchiveQuery* query, int32_t nodeId, PackedDate date);

// The process callbacks of the conversion and of its undo: the progress
// text into `status` (PROC_STATUS_SIZE bytes), and the cancel.
int imQueryConvertArch(int32_t number, void* rec, char* status);
int imQueryDelConvertProc(int32_t number, void* rec, char* status);
int imCancelConvertArch(int32_t number, void* rec, const char* administrator);
int imCancelDelConvertProc(int32_t number, void* rec, const char* administrator);
