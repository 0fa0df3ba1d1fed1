// File-space deletion: the deletion list, the process record and its
// callbacks, and the two-pass thread that deletes a node's file spaces in
// batches of at most 512 objects, each batch one transaction.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bitfile/bf.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im_restore.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "invmaint/im_exp_int.h"
#include "database/db.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

constexpr const char* kFile = "imfsdel.c";
// The objects one transaction deletes: each commit forces the recovery
// log once, so batches of 64 spent the deletion's time in the log write.
constexpr int kBatch = 512;
// A batch commits without waiting for the force of its commit record (a
// crash that loses it leaves its objects to the deletion's next run, which
// the deletion list starts again), except the first of each walk and every
// kForcedEvery-th after it. The database still waits for a batch that freed
// disk-storage blocks.
constexpr int kForcedEvery = 64;
constexpr int kAttempts = 4;

// The pass the deletion thread is in, for the test's call.
thread_local int tPass = 0;
std::atomic<imx::FsBatchCommittedCall> gBatchCommitted{nullptr};
constexpr int kStepRetry = 21;

// Columns used here.
constexpr int kBkObjId = 7, kBkOwner = 11;
constexpr int kArObjId = 6, kArOwner = 9;
constexpr int kSmObjId = 3;
constexpr int kRuleType = 3, kRuleFs = 4;

int Cancelled(imFSDeletionParms* p) {
  pkAcquireMutex(&p->mutex);
  int c = p->cancel;
  pkReleaseMutex(&p->mutex);
  return c;
}

void AddDeleted(imFSDeletionParms* p, int n) {
  pkAcquireMutex(&p->mutex);
  p->deleted += n;
  pkReleaseMutex(&p->mutex);
}

int32_t Deleted(imFSDeletionParms* p) {
  pkAcquireMutex(&p->mutex);
  int32_t n = p->deleted;
  pkReleaseMutex(&p->mutex);
  return n;
}

// 1 when the object is to be deleted under the deletion percentage.
int testDelPct(imFSDeletionParms* p) {
  if (p->delPct >= 100) return 1;
  int32_t r = RandInt(&p->seed);
  return std::abs(r % 100) < p->delPct ? 1 : 0;
}

bool OwnerDiffers(imFSDeletionParms* p, const ColumnVector& c) {
  if (p->owner[0] == '\0') return false;
  size_t length = std::strlen(p->owner);
  size_t rowLength = c.type == TB_COL_STRING ? c.value : 0;
  return rowLength != length || (length > 0 && std::memcmp(c.pointer, p->owner, length) != 0);
}

// A table failure of a step: 4 gives 16, 5 gives 15, other codes 19.
int StepFailure(int rc) {
  if (rc == TB_DB_FULL) return IM_DB_FULL;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  return IM_INTERNAL;
}

int Begin(tmTxnDesc** t) {
  if (tmBegin(t) != 0) {
    outMsgf(853, kFile, __LINE__);
    return IM_INTERNAL;
  }
  return 0;
}

// Commits a batch: 0, 21 after message 2183, 19 after message 107.
int Commit(tmTxnDesc* t, OutputStream* report) {
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outTextf(report, 2183, tid);
    return IM_TXN_ABORTED;
  }
  outTextf(report, 107, kFile, __LINE__, tid);
  return IM_INTERNAL;
}

int LockFs(tmTxnDesc* t, int32_t nodeId, int32_t fsId) {
  if (ImLockFileSpace(t, nodeId, fsId, xLock) != 0) {
    OUT_DIAG("Lock failed for node %d, filespace %d.~", nodeId, fsId);
    return IM_INTERNAL;
  }
  return 0;
}

// The mark of a deletion under way in the server role: an
// "Inventory.Attributes" row keyed "IMGA_FSDELETE_<node id>.<file-space
// id>" whose column 4 holds what the run deletes there: a version byte (1),
// the node id and the file-space id (four bytes each, high first), the
// flags backup, archive, space-managed, files and images (a byte each), the
// owner's length (a byte) and the owner's bytes. It is written when a run
// that may remove the file space's row (DELPCT 100) first reaches the file
// space, goes in the transaction that removes the row (or finds it kept),
// and every other end of the run takes it away; only a run cut short by
// the end of the server leaves it, for the next start to resume.
constexpr const char* kMarkPrefix = "IMGA_FSDELETE_";
constexpr int kMarkVersion = 1;
constexpr int kMarkFixed = 15;
constexpr int kAttributeCols = 6;

void MarkKey(char* key, size_t size, int32_t nodeId, int32_t fsId) {
  std::snprintf(key, size, "%s%d.%d", kMarkPrefix, static_cast<int>(nodeId), static_cast<int>(fsId));
}

bool Marked(const imFSDeletionParms* p, int32_t fsId) {
  for (int i = 0; i < p->markedCount; ++i)
    if (p->marked[i] == fsId) return true;
  return false;
}

// Deletes the file space's mark in `t`: 0 (also when there is none), or a
// step failure after message 101 or 104.
int DropMark(tmTxnDesc* t, int32_t nodeId, int32_t fsId, OutputStream* report) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAttributes, &h);
  if (rc != 0) {
    outTextf(report, 101, kFile, __LINE__, rc, kAttributes);
    return StepFailure(rc);
  }
  char key[48];
  MarkKey(key, sizeof key, nodeId, fsId);
  ColumnVector row[TB_MAX_COLUMNS]{};
  Text(row[0], key);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(h, row, scratch, sizeof scratch);
  if (rc == 0 || rc == TB_NOT_FOUND) return 0;
  outTextf(report, 104, kFile, __LINE__, rc, kAttributes);
  return StepFailure(rc);
}

// Marks the file space as under this run's deletion, in a transaction of
// its own, when the run may remove its row. A mark that cannot be written
// leaves the deletion as it was without it (not resumed after a stop).
void WriteMark(imFSDeletionParms* p, int32_t fsId) {
  if (pkIsServerRole() == 0 || p->delPct < 100 || Marked(p, fsId)) return;
  if (p->markedCount == p->markedSize) {
    int32_t size = p->markedSize == 0 ? 8 : p->markedSize * 2;
    auto* more = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(size)));
    if (more == nullptr) {
      outMsgf(132, kFile, __LINE__, "fsDeletionMarks", static_cast<int>(sizeof(int32_t)) * size);
      return;
    }
    if (p->marked != nullptr) {
      std::memcpy(more, p->marked, sizeof(int32_t) * static_cast<size_t>(p->markedCount));
      PK_FREE(p->marked);
    }
    p->marked = more;
    p->markedSize = size;
  }
  unsigned char value[kMarkFixed + 64];
  size_t owner = std::strlen(p->owner);
  value[0] = kMarkVersion;
  SetFour(value + 1, static_cast<uint32_t>(p->nodeId));
  SetFour(value + 5, static_cast<uint32_t>(fsId));
  value[9] = p->delBackup != 0 ? 1 : 0;
  value[10] = p->delArchive != 0 ? 1 : 0;
  value[11] = p->delSpaceMg != 0 ? 1 : 0;
  value[12] = p->files != 0 ? 1 : 0;
  value[13] = p->images != 0 ? 1 : 0;
  value[14] = static_cast<unsigned char>(owner);
  std::memcpy(value + kMarkFixed, p->owner, owner);
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return;
  int rc = DropMark(t, p->nodeId, fsId, nullptr);
  TableHandle* h = nullptr;
  if (rc == 0 && (rc = tbOpen(t, kAttributes, &h)) == 0) {
    char key[48];
    MarkKey(key, sizeof key, p->nodeId, fsId);
    ColumnVector row[kAttributeCols]{};
    Text(row[0], key);
    row[4] = tbBytesColumn(value, kMarkFixed + owner);
    if ((rc = tbInsert(h, row)) != 0) outMsgf(102, kFile, __LINE__, rc, kAttributes);
  }
  if (rc != 0) {
    tmAbort(t);
    return;
  }
  if (Commit(t, nullptr) == 0) p->marked[p->markedCount++] = fsId;
}

// Takes away every mark of the run (an end other than the server's stop).
void ClearMarks(imFSDeletionParms* p) {
  if (p->markedCount == 0) return;
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return;
  for (int i = 0; i < p->markedCount; ++i) {
    if (DropMark(t, p->nodeId, p->marked[i], nullptr) != 0) {
      tmAbort(t);
      return;
    }
  }
  if (Commit(t, nullptr) == 0) p->markedCount = 0;
}

// The objects a batch deletes are gathered first and deleted after the
// scan has read them, each through the inventory's fast deletion (its rows,
// its expiration row, its group rows and its stored data).
int DeleteBatch(tmTxnDesc** t, imFSDeletionParms* p, const uint64_t* ids, int count, int* done, int* cancelled) {
  *done = 0;
  *cancelled = 0;
  for (int i = 0; i < count; ++i) {
    int committed = 0;
    int rc = ImDeleteObjectFast(t, ids[i], 0, 1, nullptr, nullptr, 0, &committed);
    if (rc == IM_NOT_FOUND) {
      // A group member deleted with its leader earlier in the batch.
      TRACE(TR_IMFS, "oiRow not found, objId=%u:%u\n", static_cast<unsigned>(ids[i] >> 32),
            static_cast<unsigned>(ids[i]));
      rc = 0;
    } else if (rc != 0) {
      outTextf(p->report, 859, kFile, __LINE__, rc, static_cast<unsigned>(ids[i] >> 32),
               static_cast<unsigned>(ids[i]));
      return rc == IM_LOG_FULL || rc == IM_DB_FULL ? rc : IM_INTERNAL;
    }
    if (Cancelled(p)) {
      *cancelled = 1;
      return 0;
    }
    ++*done;
    pkYieldThread();
  }
  return 0;
}

// What a batch keeps of a backup version for its deletion as one of a run:
// its id and what its expiration row's key needs.
struct FastRow {
  uint64_t id;
  int state;
  int32_t cg;
  int32_t mc;
  PackedDate date;  // the deactivation date
};

// A backup version that belongs to no group: its rows are its "Object.Ids"
// row, its own row and (inactive) its expiration row, and its stored data.
bool Ungrouped(const ColumnVector* row) {
  if (IsNull(row[16])) return true;
  int type = tbIntColumn(row[16], 0);
  return type == 0 || type == 255;
}

// One keyed delete of a run's batch: 0 when the row went, 1 when it was not
// there, else the step's failure after message 104 (naming `line`).
int DeleteByKey(imFSDeletionParms* p, TableHandle* h, ColumnVector* key, unsigned char* buffer, int size,
                const char* table, int line) {
  int rc = tbDelete(h, key, buffer, size);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc == 0) return 0;
  outTextf(p->report, 104, kFile, line, rc, table);
  return StepFailure(rc);
}

// A batch of ungrouped backup versions read in one run of the scan (every
// row from `first` to `last` of the file space, none passed over): their
// "Object.Ids" and expiration rows by their keys, their data, and their own
// rows by one range delete. 0 when done; 1 when something was not as the
// rows said (a missing or foreign id row, a missing expiration row, a range
// that held other rows): everything of the batch is then rolled back to
// where it began and the caller deletes it object by object, as before,
// with that path's reports; a step failure otherwise (the transaction is
// aborted by the caller).
int DeleteRun(tmTxnDesc* t, imFSDeletionParms* p, int32_t fsId, const FastRow* rows, int count, ColumnVector* first,
              ColumnVector* last) {
  TableHandle *ids = nullptr, *expiring = nullptr, *backups = nullptr;
  int rc = tbOpen(t, kObjectIds, &ids);
  if (rc == 0) rc = tbOpen(t, kExpiringObjects, &expiring);
  if (rc == 0) rc = tbOpen(t, kBackupObjects, &backups);
  if (rc != 0) return StepFailure(rc);
  dbBeginSavePoint(t);
  int result = 0;
  for (int i = 0; result == 0 && i < count; ++i) {
    const FastRow& r = rows[i];
    ColumnVector id[kObjIdsCols]{};
    Int64(id[0], r.id);
    // A buffer that holds any row: deleted without a look-up first.
    unsigned char idBuffer[TB_ROW_BUFFER_SIZE];
    if ((result = DeleteByKey(p, ids, id, idBuffer, sizeof idBuffer, kObjectIds, __LINE__)) != 0) break;
    if (tbIntColumn(id[1], 0) != 1 || tbIntColumn(id[2], 0) != p->nodeId || tbIntColumn(id[3], 0) != fsId) {
      result = 1;
      break;
    }
    if (r.state == 2) {
      ColumnVector e[kExpiringCols]{};
      Int32(e[0], p->nodeId);
      Int32(e[1], fsId);
      Int16(e[2], 1);
      Int32(e[3], r.cg);
      Int32(e[4], r.mc);
      unsigned char dateBytes[PACKED_DATE_LENGTH];
      Date(e[5], dateBytes, r.date);
      Int64(e[6], r.id);
      if ((result = DeleteByKey(p, expiring, e, nullptr, 0, kExpiringObjects, __LINE__)) != 0) break;
    }
    if (GetInt64(id[8]) != 0 && (rc = ImDeleteBitfile(t, r.id, 0)) != 0) {
      outTextf(p->report, 859, kFile, __LINE__, rc, static_cast<unsigned>(r.id >> 32), static_cast<unsigned>(r.id));
      result = rc == IM_LOG_FULL || rc == IM_DB_FULL ? rc : IM_INTERNAL;
    }
  }
  if (result == 0) {
    // One more than the run allows: a row that came in between is found
    // rather than deleted unseen.
    int32_t deleted = 0;
    rc = tbDeleteRange(backups, first, 8, last, 8, count + 1, &deleted);
    if (rc != 0) {
      outTextf(p->report, 104, kFile, __LINE__, rc, kBackupObjects);
      result = StepFailure(rc);
    } else if (deleted != count) {
      result = 1;
    }
  }
  if (result == 0) {
    dbCommitSavePoint(t);
    return 0;
  }
  dbRollbackSavePoint(t);
  return result;
}

// What one kind of object's deletion walks: the table and its key, the
// fixed part of the scan's bounds, where the object id and the owner are,
// and the lock each batch takes first.
struct Walk {
  const char* table;
  int keyCols;
  int cols;
  ColumnVector low[4];
  ColumnVector high[4];
  int lowCount;
  int highCount;
  int idColumn;
  int ownerColumn;  // -1: the rows have no owner
  bool participate;  // the inventory stamps the file space's deletion date
  int (*lock)(tmTxnDesc* t, imFSDeletionParms* p, int32_t fsId);
  bool fastRuns;  // backup versions: a batch read as one run goes by DeleteRun
};

int LockFsStep(tmTxnDesc* t, imFSDeletionParms* p, int32_t fsId) { return LockFs(t, p->nodeId, fsId); }

int LockArchiveStep(tmTxnDesc* t, imFSDeletionParms* p, int32_t fsId) {
  int converted = 0;
  TableHandle* descriptions = nullptr;
  int rc = ImIsArchConverted(t, p->nodeId, 1, &descriptions, &converted);
  if (rc != 0) return rc;
  if (ImLockArchive(t, p->nodeId, fsId, converted, xLock) != 0) {
    OUT_DIAG("Locking failed for node %d.", p->nodeId);
    return IM_INTERNAL;
  }
  return 0;
}

// Deletes what the walk selects in batches of at most 512 objects, each
// batch one transaction that resumes the scan after the key of the last
// row read: 0, or a step failure.
int DeleteInBatches(imFSDeletionParms* p, int32_t fsId, const Walk& w) {
  unsigned char lastBuffer[TB_ROW_BUFFER_SIZE];
  ColumnVector last[TB_MAX_COLUMNS]{};
  bool resume = false;
  for (int batches = 0;; ++batches) {
    tmTxnDesc* t = nullptr;
    if (Begin(&t) != 0) return IM_INTERNAL;
    int rc = w.lock(t, p, fsId);
    if (rc != 0) {
      tmAbort(t);
      return rc;
    }
    TableHandle* h = nullptr;
    if ((rc = tbOpen(t, w.table, &h)) != 0) {
      outTextf(p->report, 101, kFile, __LINE__, rc, w.table);
      tmAbort(t);
      return StepFailure(rc);
    }
    ColumnVector low[TB_MAX_COLUMNS]{}, high[4]{};
    for (int i = 0; i < w.lowCount; ++i) low[i] = w.low[i];
    for (int i = 0; i < w.highCount; ++i) high[i] = w.high[i];
    int lowCount = w.lowCount, lowFlag = 0;
    if (resume) {
      for (int i = 0; i < w.keyCols; ++i) low[i] = last[i];
      lowCount = w.keyCols;
      lowFlag = 1;
    }
    if (tbSearchBounds(h, low, lowCount, lowFlag, high, w.highCount, 0) != 0) {
      outTextf(p->report, 105, kFile, __LINE__, w.table);
      tmAbort(t);
      return IM_INTERNAL;
    }
    uint64_t ids[kBatch];
    int count = 0;
    bool ended = false;
    ColumnVector row[TB_MAX_COLUMNS];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    // A batch of backup versions that the scan read as one run, none passed
    // over and none in a group, goes by the run's deletion (it takes a
    // savepoint of the local engine: the server role only).
    bool run = w.fastRuns && pkIsServerRole() != 0;
    FastRow fast[kBatch];
    unsigned char firstBuffer[TB_ROW_BUFFER_SIZE];
    ColumnVector first[TB_MAX_COLUMNS]{};
    while (count < kBatch) {
      rc = tbFetchNext(h, row, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) {
        ended = true;
        break;
      }
      if (rc != 0) {
        outTextf(p->report, 106, kFile, __LINE__, rc, w.table);
        tmAbort(t);
        return StepFailure(rc);
      }
      if (KeepKeyTexts(row, w.keyCols, w.cols, lastBuffer, sizeof lastBuffer, w.table) != 0) {
        tmAbort(t);
        return IM_INTERNAL;
      }
      for (int i = 0; i < w.keyCols; ++i) last[i] = row[i];
      resume = true;
      if (w.ownerColumn >= 0 && OwnerDiffers(p, row[w.ownerColumn])) {
        run = false;
        continue;
      }
      if (!testDelPct(p)) {
        run = false;
        continue;
      }
      if (run && !Ungrouped(row)) run = false;
      if (run) {
        if (count == 0) {
          std::memcpy(firstBuffer, lastBuffer, sizeof firstBuffer);
          for (int i = 0; i < w.keyCols; ++i) {
            first[i] = last[i];
            if (first[i].type == TB_COL_STRING && first[i].pointer != nullptr)
              first[i].pointer = firstBuffer + (static_cast<const unsigned char*>(last[i].pointer) - lastBuffer);
          }
        }
        FastRow& f = fast[count];
        f.id = GetInt64(row[w.idColumn]);
        f.state = tbIntColumn(row[2], 0);
        f.cg = tbIntColumn(row[6], 0);
        f.mc = tbIntColumn(row[12], 0);
        f.date = GetDate(row[9]);
      }
      if (w.participate && ImParticipate(t) == nullptr) {
        OUT_DIAG("IM not able to participate in transaction.\n");
        tmAbort(t);
        return IM_NO_MEMORY;
      }
      ids[count++] = GetInt64(row[w.idColumn]);
    }
    int done = 0, cancelled = 0;
    rc = 1;
    if (run && count > 0) {
      rc = DeleteRun(t, p, fsId, fast, count, first, last);
      if (rc == 0) {
        done = count;
        cancelled = Cancelled(p);
      } else if (rc != 1) {
        tmAbort(t);
        return rc;
      }
    }
    if (rc == 1) rc = DeleteBatch(&t, p, ids, count, &done, &cancelled);
    if (rc != 0 || cancelled) {
      tmAbort(t);
      return rc;
    }
    if (batches % kForcedEvery != 0) dbCommitUnforced(t);
    if ((rc = Commit(t, p->report)) != 0) return rc;
    AddDeleted(p, done);
    if (imx::FsBatchCommittedCall call = gBatchCommitted.load(); call != nullptr) call(tPass, done);
    if (ended) return 0;
  }
}

// The backup objects of state `state` (2 inactive, 1 active).
int DeleteBackups(imFSDeletionParms* p, int32_t fsId, int state) {
  TRACE(TR_IMFS, "Deleting filespace backups for node(%s) fs(%d) state(%x)\n", p->nodeName, fsId, state);
  if (!p->files && !p->images) {
    OUT_DIAG("No object type specified for deletion.~");
    return IM_INTERNAL;
  }
  Walk w{kBackupObjects, 8, kBackupCols, {}, {}, 3, 3, kBkObjId, kBkOwner, state == 1, LockFsStep, true};
  w.low[0] = w.high[0] = tbInt32Column(p->nodeId);
  w.low[1] = w.high[1] = tbInt32Column(fsId);
  w.low[2] = w.high[2] = tbInt8Column(state);
  if (p->files != p->images) {
    w.low[3] = tbInt8Column(p->files ? 1 : 5);
    w.high[3] = tbInt8Column(p->files ? 2 : 16);
    w.lowCount = w.highCount = 4;
  }
  return DeleteInBatches(p, fsId, w);
}

int DeleteArchives(imFSDeletionParms* p, int32_t fsId) {
  TRACE(TR_IMFS, "Deleting filespace archives for node(%s) fs(%d)\n", p->nodeName, fsId);
  Walk w{kArchiveObjects, 7, 15, {}, {}, 2, 2, kArObjId, kArOwner, false, LockArchiveStep, false};
  w.low[0] = w.high[0] = tbInt32Column(p->nodeId);
  w.low[1] = w.high[1] = tbInt32Column(fsId);
  return DeleteInBatches(p, fsId, w);
}

int DeleteSpaceMg(imFSDeletionParms* p, int32_t fsId) {
  TRACE(TR_IMFS, "Deleting filespace space manage for node(%s) fs(%d)\n", p->nodeName, fsId);
  Walk w{kSpaceManObjects, 4, 12, {}, {}, 2, 2, kSmObjId, -1, false, LockFsStep, false};
  w.low[0] = w.high[0] = tbInt32Column(p->nodeId);
  w.low[1] = w.high[1] = tbInt32Column(fsId);
  return DeleteInBatches(p, fsId, w);
}

// 1 when `table` has a row of the file space, 0 when not, -1 on a failure.
int HasRow(tmTxnDesc* t, const char* table, int32_t nodeId, int32_t fsId) {
  TableHandle* h = nullptr;
  if (tbOpen(t, table, &h) != 0) return -1;
  ColumnVector key[TB_MAX_COLUMNS]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  key[0] = tbInt32Column(nodeId);
  key[1] = tbInt32Column(fsId);
  int rc = tbAbbrev(h, key, 2, buffer, sizeof buffer);
  if (rc == 0) return 1;
  return rc == TB_NOT_FOUND ? 0 : -1;
}

// The file space's rules not kept, and its row when nothing keeps it.
int DeleteFileSpace(imFSDeletionParms* p, int32_t fsId) {
  TRACE(TR_IMFS, "Deleting filespace for node(%s) fs(%d)\n", p->nodeName, fsId);
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return IM_INTERNAL;
  if (LockFs(t, p->nodeId, fsId) != 0) {
    tmAbort(t);
    return IM_INTERNAL;
  }
  bool keep = false;
  for (const char* table : {kBackupObjects, kArchiveObjects, kSpaceManObjects, kExpiringObjects}) {
    int has = HasRow(t, table, p->nodeId, fsId);
    if (has < 0) {
      outTextf(p->report, 101, kFile, __LINE__, -1, table);
      tmAbort(t);
      return IM_INTERNAL;
    }
    if (has) keep = true;
  }
  TableHandle* rules = nullptr;
  int rc = tbOpen(t, kAuthRules, &rules);
  if (rc != 0) {
    outTextf(p->report, 101, kFile, __LINE__, rc, kAuthRules);
    tmAbort(t);
    return StepFailure(rc);
  }
  ColumnVector bound[2]{};
  bound[0] = tbInt32Column(p->nodeId);
  int boundCount = 1;
  if (p->owner[0] != '\0') {
    bound[1] = tbStringColumn(p->owner);
    boundCount = 2;
  }
  if (tbSearchBounds(rules, bound, boundCount, 0, bound, boundCount, 0) != 0) {
    outTextf(p->report, 105, kFile, __LINE__, kAuthRules);
    tmAbort(t);
    return IM_INTERNAL;
  }
  // The rules to delete are gathered first (their keys: node, owner, number).
  struct RuleKey {
    char owner[65];
    int32_t number;
  };
  RuleKey* gone = nullptr;
  int goneCount = 0, goneSize = 0;
  ColumnVector row[TB_MAX_COLUMNS];  // every column of the row, however many the table has
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(rules, row, buffer, sizeof buffer)) == 0) {
    if (tbIntColumn(row[kRuleFs], 0) != fsId) continue;
    int type = tbIntColumn(row[kRuleType], 0);
    bool kept = (type == 1 && !p->delBackup) || (type == 2 && !p->delArchive) ||
                (type == 0 && !(p->delBackup && p->delArchive));
    if (kept) {
      keep = true;
      continue;
    }
    if (goneCount == goneSize) {
      int size = goneSize == 0 ? 16 : goneSize * 2;
      auto* more = static_cast<RuleKey*>(PK_ALLOC(sizeof(RuleKey) * static_cast<size_t>(size)));
      if (more == nullptr) {
        outMsgf(132, kFile, __LINE__, "ruleKeys", static_cast<int>(sizeof(RuleKey)) * size);
        if (gone != nullptr) PK_FREE(gone);
        tmAbort(t);
        return IM_NO_MEMORY;
      }
      if (gone != nullptr) {
        std::memcpy(more, gone, sizeof(RuleKey) * static_cast<size_t>(goneCount));
        PK_FREE(gone);
      }
      gone = more;
      goneSize = size;
    }
    tbTextColumn(row[1], gone[goneCount].owner, sizeof gone[goneCount].owner);
    gone[goneCount].number = tbIntColumn(row[2], 0);
    ++goneCount;
  }
  int result = 0;
  if (rc != TB_NOT_FOUND) {
    outTextf(p->report, 106, kFile, __LINE__, rc, kAuthRules);
    result = StepFailure(rc);
  }
  for (int i = 0; result == 0 && i < goneCount; ++i) {
    ColumnVector key[TB_MAX_COLUMNS]{};
    key[0] = tbInt32Column(p->nodeId);
    key[1] = tbStringColumn(gone[i].owner);
    key[2] = tbInt32Column(gone[i].number);
    rc = tbDelete(rules, key, buffer, sizeof buffer);
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outTextf(p->report, 104, kFile, __LINE__, rc, kAuthRules);
      result = StepFailure(rc);
    }
  }
  if (gone != nullptr) PK_FREE(gone);
  if (result == 0 && !keep) {
    TableHandle* fs = nullptr;
    if ((rc = tbOpen(t, kFilespaces, &fs)) != 0) {
      outTextf(p->report, 101, kFile, __LINE__, rc, kFilespaces);
      result = StepFailure(rc);
    } else {
      ColumnVector key[IM_FS_COLS]{};
      key[0] = tbInt32Column(p->nodeId);
      key[1] = tbInt32Column(fsId);
      rc = tbDelete(fs, key, buffer, sizeof buffer);
      if (rc != 0 && rc != TB_NOT_FOUND) {
        outTextf(p->report, 104, kFile, __LINE__, rc, kFilespaces);
        result = StepFailure(rc);
      }
    }
  }
  // The run's mark of the file space goes with the row (or with the
  // finding that something keeps it).
  if (result == 0 && Marked(p, fsId)) result = DropMark(t, p->nodeId, fsId, p->report);
  if (result != 0) {
    tmAbort(t);
    return result;
  }
  return Commit(t, p->report);
}

bool Selected(imFSDeletionParms* p, const ImFsInfo& fs) {
  bool tagged = fs.nameLength >= UNICODE_TAG_LENGTH && psHasUnicodeTag(fs.name, fs.nameLength);
  if (p->codeType == 2 && !tagged) return false;
  if (p->codeType == 3 && tagged) return false;
  return p->fsId == 0 || p->fsId == fs.fsId;
}

// The thread's result kept in its record for a starter that waits, else
// the record freed.
int Ended(imFSDeletionParms* p, int result) {
  ClearMarks(p);
  pkAcquireMutex(&p->mutex);
  p->result = result;
  bool keep = p->waiter != 0;
  pkReleaseMutex(&p->mutex);
  if (!keep) imFreeFSDeletionParms(p);
  return result;
}

// The end of a failed run: the process ends as failed, the record goes.
int Fail(imFSDeletionParms* p, tmTxnDesc* query, int result) {
  if (query != nullptr) tmAbort(query);
  procEndProcess(p->processId, 0);
  return Ended(p, result);
}

// A failed step: 15 and 16 report their space message; 21 asks for a retry
// (returned as is); others end the run with 19.
int StepEnd(imFSDeletionParms* p, tmTxnDesc* query, void* fsQuery, int rc) {
  imCloseFsQuery(fsQuery);
  if (rc == IM_LOG_FULL) {
    outTextf(p->report, 855, p->displayName, p->nodeName);
    return Fail(p, query, IM_LOG_FULL);
  }
  if (rc == IM_DB_FULL) {
    outTextf(p->report, 856, p->displayName, p->nodeName);
    return Fail(p, query, IM_DB_FULL);
  }
  return Fail(p, query, IM_INTERNAL);
}

// One pass (1 inactive backups, 2 the rest): 0, kStepRetry after message
// 826 (the query transaction then aborted), or the run's failure (the
// record is gone then, negative).
int Pass(imFSDeletionParms* p, tmTxnDesc** query, int pass) {
  void* q = nullptr;
  if (imOpenFsQuery(*query, p->nodeId, p->fsName[0] != '\0' ? p->fsName : nullptr, p->fsNameLength, &q) != 0) {
    outTextf(p->report, 854, p->displayName, p->nodeName);
    Fail(p, *query, IM_INTERNAL);
    return -IM_INTERNAL;
  }
  ImFsInfo fs{};
  int rc;
  tPass = pass;
  while ((rc = imGetNextFs(q, &fs)) == 0) {
    if (!Selected(p, fs)) continue;
    TRACE(TR_IMFS, pass == 1 ? "Delete inactive found node(%d) fs(%d:%s)\n" : "Delete active/archive found node(%d) fs(%d:%s)\n",
          p->nodeId, fs.fsId, fs.name);
    int cancelled = Cancelled(p);
    if (imRegisterFSDeletion(p->nodeId, fs.fsId) != 0) {
      OUT_DIAG("Unable to register filespace for deletion.~");
      imCloseFsQuery(q);
      Fail(p, *query, IM_INTERNAL);
      return -IM_INTERNAL;
    }
    WriteMark(p, fs.fsId);
    int step = 0;
    bool consoleRetry = false;
    if (pass == 1) {
      ImDeleteRestoreForFs(p->nodeId, fs.fsId);
      if (p->delBackup && !cancelled) step = DeleteBackups(p, fs.fsId, 2);
    } else {
      if (p->delBackup && !cancelled) {
        step = DeleteBackups(p, fs.fsId, 1);
        consoleRetry = true;
      }
      if (step == 0) {
        cancelled = Cancelled(p);
        if (p->delArchive && !cancelled) {
          step = DeleteArchives(p, fs.fsId);
          consoleRetry = true;
        }
        if (step == 0 && p->delSpaceMg && !cancelled) {
          step = DeleteSpaceMg(p, fs.fsId);
          consoleRetry = false;
        }
      }
      if (step == 0 && !Cancelled(p) && p->delPct >= 100) {
        step = DeleteFileSpace(p, fs.fsId);
        consoleRetry = false;
      }
    }
    imClearFSDeletion(p->nodeId, fs.fsId);
    if (step == kStepRetry) {
      if (consoleRetry) outMsgf(826, p->nodeName, fs.name);
      else outTextf(p->report, 826, p->nodeName, fs.name);
      imCloseFsQuery(q);
      tmAbort(*query);
      *query = nullptr;
      return kStepRetry;
    }
    if (step != 0) {
      int result = StepEnd(p, *query, q, step);
      return -result;
    }
  }
  imCloseFsQuery(q);
  if (rc != 1) {
    Fail(p, *query, IM_INTERNAL);
    return -IM_INTERNAL;
  }
  return 0;
}

int StartMessage(const imFSDeletionParms* p) {
  if (p->delBackup && p->delArchive) return 802;
  if (p->delBackup) return 803;
  if (p->delArchive) return 804;
  return 824;
}

}  // namespace

imx::FsBatchCommittedCall imx::SetFsBatchCommittedCallForTest(FsBatchCommittedCall call) {
  return gBatchCommitted.exchange(call);
}

imFSDeletionParms* imAllocFSDeletionParms() {
  auto* p = static_cast<imFSDeletionParms*>(PK_ALLOC(sizeof(imFSDeletionParms)));
  if (p == nullptr) {
    outMsgf(132, kFile, __LINE__, "imFSDeletionParms", static_cast<int>(sizeof(imFSDeletionParms)));
    return nullptr;
  }
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  pkCreateMutex(&p->mutex);
  p->codeType = 1;
  p->files = p->images = 1;
  p->delPct = 100;
  p->seed = static_cast<int32_t>(pkNow());
  return p;
}

void imFreeFSDeletionParms(imFSDeletionParms* p) {
  if (p == nullptr) return;
  if (p->marked != nullptr) PK_FREE(p->marked);
  pkDestroyMutex(&p->mutex);
  PK_FREE(p);
}

int imRegisterFSDeletion(int32_t nodeId, int32_t fsId) {
  if (imCheckFSDeletion(nodeId, fsId)) return 0;
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    outMsgf(853, kFile, __LINE__);
    return IM_INTERNAL;
  }
  if (ImLockFileSpace(t, nodeId, fsId, xLock) != 0) {
    OUT_DIAG("Unable to lock filespace %ld for node %ld in filespace deletion expiration.~", static_cast<long>(fsId),
             static_cast<long>(nodeId));
    tmAbort(t);
    return IM_LOCK_REFUSED;
  }
  pkAcquireMutex(&a->imMutex);
  bool present = false;
  for (imFsPair* e = a->fsDeletionList; e != nullptr; e = e->next) {
    if (e->nodeId == nodeId && e->fsId == fsId) present = true;
  }
  if (!present) {
    auto* e = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
    if (e == nullptr) {
      pkReleaseMutex(&a->imMutex);
      outMsgf(132, kFile, __LINE__, "fsDeletionRec", static_cast<int>(sizeof(imFsPair)));
      tmAbort(t);
      return IM_NO_MEMORY;
    }
    *e = imFsPair{nodeId, fsId, a->fsDeletionList};
    a->fsDeletionList = e;
    if (a->fsDefinedCache != nullptr) {
      uint32_t slot = (static_cast<uint32_t>(nodeId) * 65536u + static_cast<uint32_t>(fsId) - 1u) % IM_FS_CACHE_SLOTS;
      imFsPair& c = a->fsDefinedCache[slot];
      if (c.nodeId == nodeId && c.fsId == fsId) c.nodeId = c.fsId = 0;
    }
  }
  pkReleaseMutex(&a->imMutex);
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return IM_TXN_ABORTED;
  }
  if (rc != 0) {
    outMsgf(107, kFile, __LINE__, tid);
    return IM_INTERNAL;
  }
  return 0;
}

void imClearFSDeletion(int32_t nodeId, int32_t fsId) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  pkAcquireMutex(&a->imMutex);
  for (imFsPair** link = &a->fsDeletionList; *link != nullptr; link = &(*link)->next) {
    if ((*link)->nodeId == nodeId && (*link)->fsId == fsId) {
      imFsPair* gone = *link;
      *link = gone->next;
      PK_FREE(gone);
      break;
    }
  }
  pkReleaseMutex(&a->imMutex);
}

int imQueryFSDeletion(int32_t process, void* parms, char* status) {
  auto* p = static_cast<imFSDeletionParms*>(parms);
  pkAcquireMutex(&p->mutex);
  PK_ASSERT(process == p->processId, "IMFSDEL01");
  if (p->cancel) {
    outFmtMsgf(status, 810);
  } else {
    int number = p->delBackup && p->delArchive ? 807 : p->delBackup ? 808 : p->delArchive ? 809 : 825;
    outFmtMsgf(status, number, p->displayName, p->nodeName, static_cast<int>(p->deleted));
  }
  pkReleaseMutex(&p->mutex);
  return 0;
}

int imCancelFSDeletion(int32_t process, void* parms, const char*) {
  auto* p = static_cast<imFSDeletionParms*>(parms);
  pkAcquireMutex(&p->mutex);
  PK_ASSERT(process == p->processId, "IMFSDEL02");
  p->cancel = 1;
  pkReleaseMutex(&p->mutex);
  return 0;
}

int imQueryFSDeletionCounts(int32_t process, void* parms, int32_t* count, HiLo64* bytes) {
  auto* p = static_cast<imFSDeletionParms*>(parms);
  pkAcquireMutex(&p->mutex);
  PK_ASSERT(process == p->processId, "IMFSDEL01");
  *count = p->deleted;
  pkReleaseMutex(&p->mutex);
  if (bytes != nullptr) *bytes = HiLo64{};
  return 0;
}

int imFSDeletionThread(void* parms) {
  auto* p = static_cast<imFSDeletionParms*>(parms);
  TRACE(TR_IMFS, "Starting deletion for node(%d:%s) owner(%s) fs(%s) back(%x) arch(%x) space(%x) files(%x) image(%x)\n",
        p->nodeId, p->nodeName, p->owner, p->displayName, p->delBackup, p->delArchive, p->delSpaceMg, p->files,
        p->images);
  outTextf(p->report, StartMessage(p), p->displayName, p->nodeName);
  bool complete = false;
  for (int attempt = 0; attempt < kAttempts && !complete; ++attempt) {
    if (attempt > 0) outTextf(p->report, 827, p->displayName, p->nodeName);
    tmTxnDesc* query = nullptr;
    if (tmBegin(&query) != 0) {
      outTextf(p->report, 853, kFile, __LINE__);
      return Fail(p, nullptr, IM_INTERNAL);
    }
    int rc = Pass(p, &query, 1);
    if (rc < 0) return -rc;
    if (rc == kStepRetry) continue;
    rc = Pass(p, &query, 2);
    if (rc < 0) return -rc;
    if (rc == kStepRetry) continue;
    char tid[TM_TSN_TEXT_SIZE] = {};
    tmPrtTid(query, tid);
    rc = tmEnd(query);
    if (rc != 0) {
      if (rc == TM_ABORTED) outTextf(p->report, 2183, tid);
      else outTextf(p->report, 107, kFile, __LINE__, tid);
      outTextf(p->report, 828, p->displayName, p->nodeName, static_cast<int>(Deleted(p)));
      return Fail(p, nullptr, IM_INTERNAL);
    }
    complete = true;
  }
  // Most batches committed without waiting for the log: what the message
  // reports deleted is on the log before it is reported.
  dbForceCommitted();
  int32_t deleted = Deleted(p);
  if (Cancelled(p)) outTextf(p->report, 805, p->displayName, p->nodeName, static_cast<int>(deleted));
  else if (complete) outTextf(p->report, 806, p->displayName, p->nodeName, static_cast<int>(deleted));
  else outTextf(p->report, 828, p->displayName, p->nodeName, static_cast<int>(deleted));
  // Four aborted attempts leave the deletion incomplete: the process ends
  // as failed.
  bool success = complete || Cancelled(p);
  procEndProcess(p->processId, success ? 1 : 0);
  int result = success ? 0 : IM_INTERNAL;
  return Ended(p, result);
}

int imStartFSDeletion(imFSDeletionParms* p, const char* processName, int32_t* process, int* thread) {
  if (procBeginProcess(processName, p, imQueryFSDeletion, imCancelFSDeletion, imQueryFSDeletionCounts,
                       &p->processId, processName, nullptr) != 0)
    return 5;
  *process = p->processId;
  int number = 0;
  if (pkBeginNamedThread(imFSDeletionThread, p, nullptr, &number, "imFSDeletionThread") != 0) {
    procEndProcess(p->processId, 0);
    return IM_INTERNAL;
  }
  if (thread != nullptr) *thread = number;
  else pkDetachThread(number);
  return 0;
}

int imResumeFSDeletions() {
  // The marks first (the table holds a few rows), each started after.
  struct Mark {
    int32_t nodeId, fsId;
    int32_t flags[5];
    char owner[65];
    bool valid;
  };
  std::vector<Mark> marks;
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return IM_INTERNAL;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAttributes, &h);
  ColumnVector none[1]{};
  if (rc == 0) rc = tbSearchBounds(h, none, 0, 0, none, 0, 0);
  if (rc != 0) {
    outMsgf(101, kFile, __LINE__, rc, kAttributes);
    tmAbort(t);
    return IM_INTERNAL;
  }
  const size_t prefix = std::strlen(kMarkPrefix);
  for (;;) {
    ColumnVector row[TB_MAX_COLUMNS]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc != 0) break;
    if (row[0].type != TB_COL_STRING || row[0].value <= prefix || row[0].pointer == nullptr ||
        std::memcmp(row[0].pointer, kMarkPrefix, prefix) != 0)
      continue;
    Mark m{};
    char key[48] = {};
    tbTextColumn(row[0], key, sizeof key);
    const auto* v = static_cast<const unsigned char*>(row[4].pointer);
    const size_t length = row[4].type == TB_COL_STRING && v != nullptr ? row[4].value : 0;
    if (length >= static_cast<size_t>(kMarkFixed) && v[0] == kMarkVersion && length == static_cast<size_t>(kMarkFixed) + v[14] &&
        v[14] < sizeof m.owner) {
      m.nodeId = static_cast<int32_t>(GetFour(v + 1));
      m.fsId = static_cast<int32_t>(GetFour(v + 5));
      for (int i = 0; i < 5; ++i) m.flags[i] = v[9 + i];
      std::memcpy(m.owner, v + kMarkFixed, v[14]);
      char expected[48];
      MarkKey(expected, sizeof expected, m.nodeId, m.fsId);
      m.valid = std::strcmp(expected, key) == 0;
    }
    if (!m.valid) {
      // A row of that name not of this layout: left as it is.
      OUT_DIAG("The row %s of %s is not a file-space deletion mark; it is left.~", key, kAttributes);
      continue;
    }
    marks.push_back(m);
  }
  tmAbort(t);
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, kFile, __LINE__, rc, kAttributes);
    return IM_INTERNAL;
  }
  for (const Mark& m : marks) {
    // The node and the file space as they are now: a mark without them goes.
    if (Begin(&t) != 0) return IM_INTERNAL;
    char nodeName[65] = {};
    char name[1043 + 1] = {};
    TableHandle* fs = nullptr;
    ColumnVector row[TB_MAX_COLUMNS]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    row[0] = tbInt32Column(m.nodeId);
    row[1] = tbInt32Column(m.fsId);
    rc = tbOpen(t, kFilespaces, &fs);
    if (rc == 0) rc = tbFetch(fs, row, buffer, sizeof buffer);
    bool there = rc == 0 && admNodeNameForId(t, m.nodeId, nodeName) == 0;
    if (there) {
      int length = row[2].type == TB_COL_STRING && row[2].pointer != nullptr ? static_cast<int>(row[2].value) : 0;
      const char* bytes = static_cast<const char*>(row[2].pointer);
      if (length >= UNICODE_TAG_LENGTH && psHasUnicodeTag(bytes, length)) length -= UNICODE_TAG_LENGTH;
      if (length > static_cast<int>(sizeof name) - 1) length = static_cast<int>(sizeof name) - 1;
      if (length > 0) std::memcpy(name, bytes, static_cast<size_t>(length));
    } else if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(106, kFile, __LINE__, rc, kFilespaces);
      tmAbort(t);
      continue;
    }
    if (!there) {
      if (DropMark(t, m.nodeId, m.fsId, nullptr) != 0 || Commit(t, nullptr) != 0) tmAbort(t);
      continue;
    }
    tmAbort(t);
    imFSDeletionParms* p = imAllocFSDeletionParms();
    if (p == nullptr) return IM_NO_MEMORY;
    p->nodeId = m.nodeId;
    std::snprintf(p->nodeName, sizeof p->nodeName, "%s", nodeName);
    std::snprintf(p->displayName, sizeof p->displayName, "%s (fsId=%d)", name, static_cast<int>(m.fsId));
    std::snprintf(p->owner, sizeof p->owner, "%s", m.owner);
    p->fsId = m.fsId;
    p->delBackup = m.flags[0];
    p->delArchive = m.flags[1];
    p->delSpaceMg = m.flags[2];
    p->files = m.flags[3];
    p->images = m.flags[4];
    // The record is the thread's once it runs.
    char display[sizeof p->displayName];
    std::memcpy(display, p->displayName, sizeof display);
    int32_t process = 0;
    if (imStartFSDeletion(p, "DELETE FILESPACE", &process, nullptr) != 0) {
      imFreeFSDeletionParms(p);
      outMsgf(851, nodeName);
      continue;
    }
    outMsgf(29280, display, nodeName, static_cast<int>(process));
  }
  return 0;
}
