// The conversion of a node's archive copies to the description index and
// its undo. A run holds the whole node in exclusive mode through a
// transaction of its own and does its work in an update transaction
// committed every 48 changes; its scans read in batches from a resume key,
// so a commit never cuts a scan. The node is not converted while a run is
// under way (its tombstone goes first), so a run cut short by a cancel, a
// failure or a stopped server leaves a node that the next run completes.
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "identity/ident.h"
#include "inventory/im_archive.h"
#include "inventory/im_arqry.h"
#include "inventory/im_backup.h"
#include "inventory/im_convert.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

constexpr int kBatchRows = 64;
// These two names go into messages and progress texts. The tables themselves are opened under the
// names that IndexTable returns.
constexpr const char* kReorgedName = "Description.Objects";
constexpr const char* kByObjIdName = "Objs.ByDescription";

// String columns point into the row's own buffer. A plain copy therefore still points into the
// source's buffer until its pointers are moved, as ScanBatches does for its resume key.
struct Row {
  ColumnVector col[kArchiveCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};

const char* IndexTable(uint8_t kind) { return kind == IDX_REORGED ? kDescrObjects : kObjsByDescription; }
// In the reorganised index the whole row is the key. The other index has four key columns, and the
// column after them tells backup sets from other objects.
int KeyCols(uint8_t kind) { return kind == IDX_REORGED ? kDescrObjCols : 4; }
int Cols(uint8_t kind) { return kind == IDX_REORGED ? kDescrObjCols : kByDescrCols; }

constexpr int kTraceEvery = 4096;

// Copies the run's phase and counts into what its progress text shows
// (the caller holds the record's mutex).
void Snapshot(ArchRec* r) {
  // The querying side prints from `shown` and not from the running counters, so it sees counts
  // that belong together. What describes the current row is added by FillTrace.
  ArchProgress& p = r->shown;
  p.phase = r->phase;
  p.tableName = r->tableName;
  p.visited = r->visited;
  p.descrCount = r->descrCount;
  p.trashDescrs = r->trashDescrs;
  p.totalDeleted = r->totalDeleted;
  p.dfCount = r->dfCount;
  p.setCount = r->setCount;
  p.trashObjs = r->trashObjs;
  p.trashSets = r->trashSets;
  p.insertedDfs = r->insertedDfs;
  p.insertedSets = r->insertedSets;
}

// A phase begins: its counts show at once, without a visited row yet.
void Phase(ArchRec* r, int32_t phase) {
  // Setting phaseVisited to 0 makes ScanBatches trace the first row of the phase. The visited
  // count is left alone and runs on through the phases.
  r->phase = phase;
  r->phaseVisited = 0;
  std::lock_guard<std::mutex> hold(r->recMutex);
  Snapshot(r);
}

// The text is cut to fit and ends with a zero byte, so size must be at least 1. Ten characters
// into a buffer of 8 leave 7; a null column gives an empty text.
void Copied(const ColumnVector& c, char* out, size_t size) {
  size_t n = 0;
  if (c.type == TB_COL_STRING && c.pointer != nullptr) n = c.value < size - 1 ? c.value : size - 1;
  if (n != 0) std::memcpy(out, c.pointer, n);
  out[n] = '\0';
}

const char* TypeName(int32_t type) {
  switch (type) {
    case 1: return "directory";
    case 2: return "file";
    case 6: return "object set";
    default: return "object";
  }
}

// Ends the update transaction: a zero code becomes 24 when the run was
// cancelled; a non-zero code aborts.
int CommitUpdTxn(ArchRec* r, int rc) {
  // A cancel turns success into IM_STATS_ENDED and so into an abort, which drops the changes since
  // the last commit. Whatever the outcome, updTxn is null afterwards and StartIMTxn begins a new
  // one. Handles opened in the old transaction must not be used after this call.
  if (rc == 0 && r->cancel.load()) rc = IM_STATS_ENDED;
  if (r->updTxn != nullptr) {
    if (rc != 0) {
      tmAbort(r->updTxn);
    } else if (tmEnd(r->updTxn) != 0) {
      outMsgf(107, __FILE__, __LINE__, "archive conversion");
      rc = IM_INTERNAL;
    }
  }
  if (rc == 0) TRACE(TR_ARCHUTIL, "(%d)Committed %d changes for %s.\n", r->procNum, r->pendingCount, r->nodeName);
  r->updTxn = nullptr;
  r->pendingCount = 0;
  return rc;
}

// Begins the update transaction when there is none, with the index state
// of its descriptor set to the run's target table.
int StartIMTxn(ArchRec* r, uint8_t kind, imTxnDesc** descriptor) {
  // Callers go through here before they touch a table, because a commit may have ended the
  // transaction since their last step. An open transaction is simply kept.
  if (r->updTxn == nullptr) {
    if (tmBeginNamed(__FILE__, __LINE__, &r->updTxn) != 0) {
      r->updTxn = nullptr;
      OUT_DIAG("A transaction for the archive conversion of %s cannot begin.~", r->nodeName);
      return IM_INTERNAL;
    }
    r->pendingCount = 0;
  }
  imTxnDesc* d = ImParticipate(r->updTxn);
  if (d == nullptr) return IM_NO_MEMORY;
  // The index state belongs to the transaction's descriptor and has to be set again after a
  // commit, and also when the table kind or the node differs. A kind of 0 leaves it alone. The
  // state is cleared before the open, so a failed open does not leave a kind set without a table.
  if (kind != 0 && (d->descrTableState != kind || d->indexNode != r->nodeId)) {
    d->indexNode = r->nodeId;
    d->descrTableHandle = nullptr;
    d->descrTableState = 0;
    int rc = kind == IDX_REORGED ? OpenIMDOTable(r->updTxn, &d->descrTableHandle)
                                 : OpenHandle(r->updTxn, &d->descrTableHandle, kObjsByDescription);
    if (rc != 0) return rc;
    d->descrTableState = kind;
    std::strcpy(d->descrTableName, IndexTable(kind));
  }
  if (descriptor != nullptr) *descriptor = d;
  return 0;
}

// Counts one change; every 48 the update transaction commits.
int Changed(ArchRec* r) {
  // Once kConvertCommit changes are reached the transaction ends here. Visitors therefore make
  // this their last step and use no handle afterwards.
  if (++r->pendingCount < kConvertCommit) return 0;
  return CommitUpdTxn(r, 0);
}

// The conversion's update transaction (begun when none is open) with
// `table` opened in it: 0, the begin's failure, or 19 after message 101.
int OpenInUpdate(ArchRec* r, const char* table, TableHandle** h) {
  int rc = StartIMTxn(r, r->updKind, nullptr);
  if (rc != 0) return rc;
  if ((rc = tbOpen(r->updTxn, table, h)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return IM_INTERNAL;
  }
  return 0;
}

// Visits the rows of `table` between the bounds in batches read in the
// update transaction, resuming after the last key read; `visit` answers 0
// to go on. The run's cancel stops the scan with 24.
int ScanBatches(ArchRec* r, const char* table, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                int keyCols, int cols, const std::function<int(ColumnVector*)>& visit) {
  // Each call has a batch and a resume key of its own, so AuditDescriptions can run one scan
  // inside the visitor of another.
  std::vector<Row> rows(kBatchRows);
  Row resume{};
  bool resuming = false;
  for (;;) {
    if (r->cancel.load()) return IM_STATS_ENDED;
    TableHandle* h = nullptr;
    int rc = OpenInUpdate(r, table, &h);
    if (rc != 0) return rc;
    // The first batch starts at the low bound itself, later ones just past the last key read. The
    // table is opened again for each batch, since visitors may have committed in between.
    rc = resuming ? tbSearchBounds(h, resume.col, keyCols, 1, high, highCount, 0)
                  : tbSearchBounds(h, low, lowCount, 0, high, highCount, 0);
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, table);
      return IM_INTERNAL;
    }
    // The batch is read completely before a row is visited. Visitors can then delete from the same
    // table or end the transaction without disturbing a running read.
    int n = 0;
    while (n < kBatchRows && (rc = tbFetchNext(h, rows[static_cast<size_t>(n)].col, rows[static_cast<size_t>(n)].buffer,
                                               sizeof rows[0].buffer)) == 0)
      ++n;
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return IM_INTERNAL;
    }
    for (int i = 0; i < n; ++i) {
      if (r->cancel.load()) return IM_STATS_ENDED;
      // The count is taken before it is raised, so rows 1, 4097, 8193 and so on of a phase are
      // traced.
      if (r->phaseVisited++ % kTraceEvery == 0) FillTrace(r, table, rows[static_cast<size_t>(i)].col);
      ++r->visited;
      if ((rc = visit(rows[static_cast<size_t>(i)].col)) != 0) return rc;
    }
    // A short batch means the range is used up: 150 rows come as 64, 64 and 22. With exactly 128 a
    // third batch finds nothing and ends here too, so n - 1 below is not reached with n at 0.
    if (n < kBatchRows) return 0;
    // The resume key keeps its texts in its own buffer.
    resume = rows[static_cast<size_t>(n - 1)];
    for (int i = 0; i < cols; ++i) {
      ColumnVector& c = resume.col[i];
      // The copied pointers still lead into the batch, which the next fetches overwrite. Each is
      // moved to the same offset in resume's buffer: a text 40 bytes into the old buffer is found
      // 40 bytes into the new one.
      if (c.type == TB_COL_STRING && c.pointer != nullptr)
        c.pointer = resume.buffer + (static_cast<unsigned char*>(c.pointer) - rows[static_cast<size_t>(n - 1)].buffer);
    }
    resuming = true;
  }
}

int DeleteIn(ArchRec* r, const char* table, ColumnVector* row, bool isSet) {
  TableHandle* h = nullptr;
  int rc = OpenInUpdate(r, table, &h);
  if (rc != 0) return rc;
  // A row that is already gone is no error and is counted like a deleted one. A full log keeps its
  // own code so that the run's result can name it.
  rc = tbDelete(h, row, nullptr, 0);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, table);
    return IM_INTERNAL;
  }
  if (isSet) ++r->trashSets;
  else ++r->trashObjs;
  ++r->totalDeleted;
  return Changed(r);
}

// Type 6 marks a backup set. The type stands in column 3 of the reorganised index and in column 4
// of the other one.
bool IndexRowIsSet(uint8_t kind, const ColumnVector* idx) {
  return kind == IDX_REORGED ? tbIntColumn(idx[3], 0) == 6 : tbIntColumn(idx[4], 0) == 6;
}

// Deletes the node's rows of an index table, keeping the objects or the
// backup sets when asked (phase 1).
int CleanIndex(ArchRec* r, uint8_t kind, bool keepObjects, bool keepSets) {
  // Callers set updKind to the same kind beforehand, because the scan and the deletes open their
  // transaction with it.
  r->tableName = kind == IDX_REORGED ? kReorgedName : kByObjIdName;
  Phase(r, 1);
  const char* table = IndexTable(kind);
  if (kind == IDX_REORGED) {
    TableHandle* h = nullptr;
    int rc = StartIMTxn(r, 0, nullptr);
    if (rc != 0) return rc;
    if ((rc = OpenIMDOTable(r->updTxn, &h)) != 0) return rc;
  }
  ColumnVector key[1] = {};
  Int32(key[0], r->nodeId);
  return ScanBatches(r, table, key, 1, key, 1, KeyCols(kind), Cols(kind), [&](ColumnVector* idx) -> int {
    bool set = IndexRowIsSet(kind, idx);
    // Rows of the reorganised index with a type other than 1, 2 or 6 are left in place, whatever
    // the two keep flags say.
    if (kind == IDX_REORGED && !set && tbIntColumn(idx[3], 0) != 1 && tbIntColumn(idx[3], 0) != 2) return 0;
    if ((set && keepSets) || (!set && keepObjects)) return 0;
    return DeleteIn(r, table, idx, set);
  });
}

// The archive row an index row names: 0, 8, 19.
int IndexedRow(ArchRec* r, uint8_t kind, const ColumnVector* idx, Row* row) {
  int rc = StartIMTxn(r, r->updKind, nullptr);
  if (rc != 0) return rc;
  // The index by object id leads to the archive row through the id in column 3. The reorganised
  // index holds the archive key itself, one column further on because its column 1 is the
  // description's id: index columns 2 to 7 become archive columns 1 to 6.
  if (kind == IDX_BY_OBJID)
    return ImGetArchiveRow(r->updTxn, GetInt64(idx[3]), row->col, row->buffer, sizeof row->buffer, nullptr);
  TableHandle* h = nullptr;
  if (OpenHandle(r->updTxn, &h, kArchiveObjects) != 0) return IM_INTERNAL;
  std::memset(row->col, 0, sizeof row->col);
  row->col[0] = idx[0];
  for (int i = 1; i < 7; ++i) row->col[i] = idx[i + 1];
  rc = tbFetch(h, row->col, row->buffer, sizeof row->buffer);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  // The key texts still belong to the index row here. KeepKeyTexts handles these seven columns so
  // that the row can be used together with its own buffer.
  if (rc == 0) rc = KeepKeyTexts(row->col, 7, kArchiveCols, row->buffer, sizeof row->buffer, kArchiveObjects);
  else outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
  return rc == 0 ? 0 : IM_INTERNAL;
}

// The description row of an archive row: 0, 8, 19.
int DescriptionOf(ArchRec* r, const ColumnVector* arch, ColumnVector* descr, unsigned char* buffer, int size) {
  // The key is node, description and owner, which an archive row holds in columns 0, 10 and 9. A
  // missing text is looked up as an empty one. The caller must have the update transaction open,
  // as none is begun here.
  TableHandle* h = nullptr;
  if (OpenHandle(r->updTxn, &h, kDescriptions) != 0) return IM_INTERNAL;
  std::memset(descr, 0, sizeof(ColumnVector) * kDescrCols);
  descr[0] = arch[0];
  descr[1] = arch[10];
  descr[2] = arch[9];
  if (descr[1].type != TB_COL_STRING) Text(descr[1], "", 0);
  if (descr[2].type != TB_COL_STRING) Text(descr[2], "", 0);
  int rc = tbFetch(h, descr, buffer, size);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kDescriptions);
    return IM_INTERNAL;
  }
  return 0;
}

// Phase 2: every index row of the node must name a live archive row under
// its description's id; the rest go.
int AuditIndex(ArchRec* r, uint8_t kind) {
  // The counts of rows that pass are more than report figures: ScanArchives takes dfCount and
  // setCount as the number of index rows it may still meet.
  r->dfCount = r->setCount = r->noDirCount = r->trashObjs = r->trashSets = 0;
  Phase(r, 2);
  const char* table = IndexTable(kind);
  ColumnVector key[1] = {};
  Int32(key[0], r->nodeId);
  int rc = ScanBatches(r, table, key, 1, key, 1, KeyCols(kind), Cols(kind), [&](ColumnVector* idx) -> int {
    bool set = IndexRowIsSet(kind, idx);
    Row arch;
    int frc = IndexedRow(r, kind, idx, &arch);
    if (frc == IM_NOT_FOUND) return DeleteIn(r, table, idx, set);
    if (frc != 0) return frc;
    // The index and the archive must agree on whether the object is a backup set; otherwise the
    // row goes, even though its object exists.
    if ((tbIntColumn(arch.col[2], 0) == 6) != set) return DeleteIn(r, table, idx, set);
    ColumnVector descr[kDescrCols];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    frc = DescriptionOf(r, arch.col, descr, buffer, sizeof buffer);
    // An index row is also dropped when its description is missing or now has another id.
    // ScanArchives can insert the object again under the right one.
    if (frc == IM_NOT_FOUND || (frc == 0 && tbIntColumn(descr[3], 0) != tbIntColumn(idx[1], 0)))
      return DeleteIn(r, table, idx, set);
    if (frc != 0) return frc;
    if (set) ++r->setCount;
    else ++r->dfCount;
    if (IsNull(arch.col[12])) ++r->noDirCount;
    return 0;
  });
  // The last changes, fewer than a full commit's worth, are committed before the message. The
  // message is written for a failed phase too and carries the code.
  if (rc == 0) rc = CommitUpdTxn(r, 0);
  outMsgf(4392, r->tableName, r->nodeName, rc, r->dfCount, r->noDirCount, r->setCount, "Deleted", r->trashObjs,
          r->trashSets);
  return rc;
}

// Phase 3: each description's counts follow its index rows; a description
// without any goes.
int AuditDescriptions(ArchRec* r, uint8_t kind) {
  r->descrCount = r->trashDescrs = 0;
  Phase(r, 3);
  const char* table = IndexTable(kind);
  ColumnVector key[1] = {};
  Int32(key[0], r->nodeId);
  int rc = ScanBatches(r, kDescriptions, key, 1, key, 1, 3, kDescrCols, [&](ColumnVector* descr) -> int {
    ++r->descrCount;
    int32_t objs = 0, sets = 0, noDirs = 0;
    ColumnVector bound[2] = {};
    Int32(bound[0], r->nodeId);
    // Node and description id as both bounds limit the inner scan to the index rows of this
    // description. That scan changes nothing, so it does not commit.
    bound[1] = descr[3];
    int src = ScanBatches(r, table, bound, 2, bound, 2, KeyCols(kind), Cols(kind), [&](ColumnVector* idx) -> int {
      ++objs;
      if (IndexRowIsSet(kind, idx)) ++sets;
      Row arch;
      int frc = IndexedRow(r, kind, idx, &arch);
      if (frc == 0 && IsNull(arch.col[12])) ++noDirs;
      return frc == IM_NOT_FOUND ? 0 : frc;
    });
    if (src != 0) return src;
    int32_t setsHad = IsNull(descr[7]) ? 0 : tbIntColumn(descr[7], 0);
    // Column 4 counts index rows with backup sets included, column 5 those without a directory,
    // column 7 the sets. If 5, 0 and 1 are stored but 4, 0 and 1 are found, the row is rewritten.
    // A description with no index rows goes on to the delete even if its stored counts are 0.
    if (objs != 0 && tbIntColumn(descr[4], 0) == objs && setsHad == sets && tbIntColumn(descr[5], 0) == noDirs)
      return 0;
    int rc2 = StartIMTxn(r, r->updKind, nullptr);
    if (rc2 != 0) return rc2;
    TableHandle* h = nullptr;
    if (OpenHandle(r->updTxn, &h, kDescriptions) != 0) return IM_INTERNAL;
    ColumnVector row[kDescrCols];
    // The columns are copied before the delete, and the insert uses the copy with three counts
    // replaced. Its texts remain in the batch, which lasts until the visitor returns.
    std::memcpy(row, descr, sizeof row);
    rc2 = tbDelete(h, descr, nullptr, 0);
    if (rc2 != 0 && rc2 != TB_NOT_FOUND) return MapChange(__FILE__, __LINE__, 104, rc2, kDescriptions);
    if (objs == 0) {
      ++r->trashDescrs;
    } else {
      Int32(row[4], objs);
      Int32(row[5], noDirs);
      Int32(row[7], sets);
      rc2 = tbInsert(h, row);
      if (rc2 != 0) return MapChange(__FILE__, __LINE__, 102, rc2, kDescriptions);
    }
    return Changed(r);
  });
  if (rc == 0) rc = CommitUpdTxn(r, 0);
  outMsgf(4393, r->nodeName, rc, r->descrCount, r->dfCount, r->noDirCount, r->setCount, "Deleted", r->trashDescrs,
          r->trashObjs, r->trashSets);
  return rc;
}

// Phases 4 and 5: every archive row of the node (its backup sets only in
// the undo) gets its missing index rows.
int ScanArchives(ArchRec* r, uint8_t kind, bool convert) {
  // The audit's results are saved before the same counters start again from 0. They say how many
  // index rows are still to be matched with an archive row.
  r->expectedDfs = r->dfCount;
  r->expectedSets = r->setCount;
  r->insertedDfs = r->insertedSets = 0;
  r->dfCount = r->setCount = 0;
  Phase(r, convert ? 5 : 4);
  int32_t seenDfs = 0, seenSets = 0;
  ColumnVector low[3] = {}, high[3] = {};
  Int32(low[0], r->nodeId);
  high[0] = low[0];
  int bound = 1;
  // In the undo both bounds are narrowed to type 6 in the file space of backup sets, as other
  // objects lose their index rows there.
  if (!convert) {
    Int32(low[1], IM_BACKUPSET_FS_ID);
    Int8(low[2], 6);
    high[1] = low[1];
    high[2] = low[2];
    bound = 3;
  }
  int rc = ScanBatches(r, kArchiveObjects, low, bound, high, bound, 7, kArchiveCols, [&](ColumnVector* arch) -> int {
    bool set = tbIntColumn(arch[2], 0) == 6;
    if (set) r->setCount = ++seenSets;
    else r->dfCount = ++seenDfs;
    // Once as many index rows have been met as the audit counted, the remaining archive rows
    // cannot have one and are inserted without a lookup. With 3 expected files the lookups stop
    // after the third hit. Sets are counted separately, and the undo looks up each row.
    bool test = !convert || (set ? r->expectedSets > 0 : r->expectedDfs > 0);
    imTxnDesc* d = nullptr;
    int src = StartIMTxn(r, kind, &d);
    if (src != 0) return src;
    if (test) {
      ColumnVector descr[kDescrCols];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      src = DescriptionOf(r, arch, descr, buffer, sizeof buffer);
      if (src == 0) {
        ColumnVector idx[kDescrObjCols] = {};
        idx[0] = arch[0];
        idx[1] = descr[3];
        idx[2] = arch[1];
        if (kind == IDX_REORGED) {
          // This is the reverse of the shift in IndexedRow: archive columns 2 to 6 become index
          // columns 3 to 7.
          for (int i = 3; i < 8; ++i) idx[i] = arch[i - 1];
        } else {
          idx[3] = arch[6];
        }
        // No buffer is given, because the answer needed is just whether the row exists. A missing
        // row, like a missing description, leads on to the insert.
        int f = tbFetch(d->descrTableHandle, idx, nullptr, 0);
        if (f == 0) {
          if (set) --r->expectedSets;
          else --r->expectedDfs;
          return 0;
        }
        if (f != TB_NOT_FOUND) {
          outMsgf(106, __FILE__, __LINE__, f, IndexTable(kind));
          return IM_INTERNAL;
        }
      } else if (src != IM_NOT_FOUND) {
        return src;
      }
    }
    src = ImInsArchConverted(r->updTxn, r->runDate, arch, &d->descriptionsHandle, nullptr, &d->nodeIdHandle);
    if (src != 0) return src;
    if (set) ++r->insertedSets;
    else ++r->insertedDfs;
    return Changed(r);
  });
  // The node is marked converted after the scan has reached its end, in the transaction that holds
  // the last inserts. Both are committed together below, so a failure or a cancel leaves the node
  // unmarked. The reorganisation tombstone is first brought in line with the index form just
  // built.
  if (rc == 0 && convert) {
    if ((rc = StartIMTxn(r, 0, nullptr)) == 0) {
      if (kind == IDX_REORGED && !r->isReorged) rc = InsertReorgTombstone(&r->updTxn, r->nodeId);
      else if (kind == IDX_BY_OBJID && r->useObjIdForm && r->isReorged) rc = NukeReorgTombstone(&r->updTxn, r->nodeId);
      if (rc == 0) rc = InsertTombstone(&r->updTxn, r->nodeId);
    }
  }
  rc = CommitUpdTxn(r, rc);
  r->dfCount = seenDfs;
  r->setCount = seenSets;
  outMsgf(4394, r->nodeName, rc, seenDfs, seenSets, "Inserted", r->insertedDfs, r->insertedSets);
  return rc;
}

// The run's own transaction takes the whole node, and the node's state
// before the run is read; its conversion tombstone goes at once.
int BeginRun(ArchRec* r) {
  Phase(r, 0);
  if (tmBeginNamed(__FILE__, __LINE__, &r->readTxn) != 0) {
    r->readTxn = nullptr;
    return IM_INTERNAL;
  }
  // These locks belong to readTxn and thus outlast the many commits of the update transaction. A
  // refusal leaves readTxn open, and EndRun ends it.
  if (ImLockInventory(r->readTxn, ixLock) != 0 || ImLockNodeId(r->readTxn, r->nodeId, xLock) != 0)
    return IM_LOCK_REFUSED;
  // The run's own transaction reads no table (in the storage agent a read
  // there would hold rows the update transaction changes).
  int rc = StartIMTxn(r, 0, nullptr);
  if (rc != 0) return rc;
  int converted = 0;
  if ((rc = ImIsArchConverted(r->updTxn, r->nodeId, 1, nullptr, &converted)) != 0) return CommitUpdTxn(r, rc);
  r->isConverted = converted;
  // The state is kept in the record before the run changes it. DoDelConvert picks its index by it,
  // and ScanArchives decides by it whether the reorganisation tombstone must change.
  r->isReorged = NodeIsReorged(r->updTxn, r->nodeId);
  // The tombstone goes even when the run is cancelled at once.
  rc = ImNukeTombstone(r->updTxn, r->nodeId, 0, nullptr);
  // CommitUpdTxn would turn a cancel into an abort and bring the tombstone back, so the
  // transaction is ended directly here.
  if (rc == 0 && tmEnd(r->updTxn) != 0) rc = IM_INTERNAL;
  else if (rc != 0) tmAbort(r->updTxn);
  r->updTxn = nullptr;
  r->pendingCount = 0;
  return rc;
}

// The update transaction ends first, while the node is still locked. readTxn holds locks and no
// changes, so an abort is enough to release them.
int EndRun(ArchRec* r, int rc) {
  rc = CommitUpdTxn(r, rc);
  if (r->readTxn != nullptr) {
    tmAbort(r->readTxn);
    r->readTxn = nullptr;
  }
  return rc;
}

}  // namespace

namespace im {

// The record starts zeroed and the node name is cut to fit its field. The caller owns the result
// and gives it back through FreeArchRec; null means no memory, already reported.
ArchRec* AllocArchRec(OutputStream* stream, PackedDate date, const char* nodeName, int32_t nodeId, int isCommand,
                      int reorg) {
  auto* r = new (std::nothrow) ArchRec();
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Archive Utility Record", static_cast<int>(sizeof(ArchRec)));
    return nullptr;
  }
  r->outStream = stream;
  r->runDate = date;
  std::snprintf(r->nodeName, sizeof r->nodeName, "%s", nodeName != nullptr ? nodeName : "");
  r->nodeId = nodeId;
  r->isCommand = isCommand;
  r->reorg = reorg;
  r->fix = 1;
  r->cancel.store(0);
  return r;
}

void FreeArchRec(ArchRec* rec) { delete rec; }

void RCtoString(int rc, char* text, size_t size) {
  switch (rc) {
    case 0: std::snprintf(text, size, "successful"); break;
    case IM_LOG_FULL: std::snprintf(text, size, "(%d) no log space", rc); break;
    case IM_DB_FULL: std::snprintf(text, size, "(%d) no database space", rc); break;
    case IM_STATS_ENDED: std::snprintf(text, size, "(%d) process canceled", rc); break;
    default: std::snprintf(text, size, "(%d)", rc); break;
  }
}

void FillTrace(ArchRec* r, const char* table, const ColumnVector* row) {
  // The file space's name is read in the run's update transaction, before
  // the mutex is taken.
  int32_t nodeId = tbIntColumn(row[0], 0), fsId = 0;
  bool descriptions = std::strcmp(table, kDescriptions) == 0;
  // The file space stands in column 1 of an archive row and in column 2 of either index.
  // Description rows have none.
  if (!descriptions) fsId = tbIntColumn(row[std::strcmp(table, kArchiveObjects) == 0 ? 1 : 2], 0);
  char fsName[IM_FS_NAME_MAX + 1] = "";
  if (!descriptions) {
    TableHandle* h = nullptr;
    FsRow fs;
    // A failure here costs no more than the name: the text becomes "(unknown)" and the scan goes
    // on.
    if (fsId == IM_BACKUPSET_FS_ID) std::snprintf(fsName, sizeof fsName, "(special)");
    else if (StartIMTxn(r, r->updKind, nullptr) != 0 || OpenFilespaces(r->updTxn, &h, __LINE__) != 0 ||
             FetchFilespace(h, nodeId, fsId, &fs) != 0)
      std::snprintf(fsName, sizeof fsName, "(unknown)");
    else
      Copied(fs.col[2], fsName, sizeof fsName);
  }
  std::lock_guard<std::mutex> hold(r->recMutex);
  Snapshot(r);
  ArchProgress& p = r->shown;
  if (descriptions) {
    Copied(row[1], p.description, sizeof p.description);
    Copied(row[2], p.owner, sizeof p.owner);
    p.descrId = tbIntColumn(row[3], 0);
    return;
  }
  p.fsId = fsId;
  std::memcpy(p.fsName, fsName, sizeof fsName);
  if (std::strcmp(table, kArchiveObjects) == 0) {
    p.objType = tbIntColumn(row[2], 0);
    p.objId = GetInt64(row[6]);
    Copied(row[3], p.hlName, sizeof p.hlName);
    Copied(row[4], p.llName, sizeof p.llName);
    Copied(row[10], p.description, sizeof p.description);
    Copied(row[9], p.owner, sizeof p.owner);
  } else if (std::strcmp(table, kDescrObjects) == 0) {
    p.descrId = tbIntColumn(row[1], 0);
    p.objType = tbIntColumn(row[3], 0);
    p.objId = GetInt64(row[7]);
  } else {
    p.descrId = tbIntColumn(row[1], 0);
    // This index tells backup sets from the rest and no more, so other rows get -1, which TypeName
    // shows as "object".
    p.objType = tbIntColumn(row[4], 0) == 6 ? 6 : -1;
    p.objId = GetInt64(row[3]);
  }
}

void FillQryBuf(ArchRec* r, int undo, char* text, size_t size) {
  std::lock_guard<std::mutex> hold(r->recMutex);
  const ArchProgress& p = r->shown;
  if (r->cancel.load()) {
    std::snprintf(text, size, "cancel in progress.~");
    return;
  }
  if (p.phase == 0) {
    std::snprintf(text, size, undo ? "delete conversion %s is just starting.~" : "converting %s is just starting.~",
                  r->nodeName);
    return;
  }
  const char* table = p.tableName != nullptr ? p.tableName : "";
  unsigned hi = static_cast<unsigned>(p.objId >> 32), lo = static_cast<unsigned>(p.objId);
  int n = std::snprintf(text, size,
                        "Processing for node %s has visited %d descriptions, %d objects; deleted %d descriptions, %d "
                        "objects. It is currently ",
                        r->nodeName, p.descrCount, p.visited, p.trashDescrs, p.totalDeleted);
  // snprintf returns the length it needed. A result of size or more means the text was cut, and
  // there is no room left to append to.
  if (n < 0 || static_cast<size_t>(n) >= size) return;
  char* at = text + n;
  size_t room = size - static_cast<size_t>(n);
  switch (p.phase) {
    case 1:
      n = std::snprintf(at, room,
                        "Cleaning the %s table.  Deleted %d directories and files, %d object sets.  Visited: ", table,
                        p.trashObjs, p.trashSets);
      break;
    case 2:
      n = std::snprintf(at, room,
                        "Auditing the %s table.  Current counts: found %d directories and files, %d object sets; "
                        "deleted %d directories and files, %d object sets.  Visited: ",
                        table, p.dfCount, p.setCount, p.trashObjs, p.trashSets);
      break;
    case 3:
      n = std::snprintf(at, room,
                        "Auditing descriptions and the %s table.  Current counts: found %d descriptions, %d "
                        "directories and files, %d object sets; deleted %d descriptions.  Visited: "
                        "description(%s) owner(%s), ",
                        table, p.descrCount, p.dfCount, p.setCount, p.trashDescrs, p.description, p.owner);
      break;
    // Phases 4 and 5 share this text, where "%sing" makes "Auditing" or "Converting". They show
    // the archive row's names and return, while phases 1 to 3 go on to the common ending below.
    default:
      std::snprintf(at, room,
                    "%sing the archive and %s tables.  Current counts: found %d directories and files, %d object "
                    "sets; inserted %d directories and files, %d object sets.  Visited: object(%u.%u) (%s) "
                    "filespace(%s) name(%s)(%s) description(%s) owner(%s).\n",
                    p.phase == 4 ? "Audit" : "Convert", table, p.dfCount, p.setCount, p.insertedDfs, p.insertedSets,
                    hi, lo, TypeName(p.objType), p.fsName, p.hlName, p.llName, p.description, p.owner);
      return;
  }
  if (n < 0 || static_cast<size_t>(n) >= room) return;
  std::snprintf(at + n, room - static_cast<size_t>(n), "object(%u.%u) (%s) filespace(%s) description(%d).\n", hi, lo,
                TypeName(p.objType), p.fsName, p.descrId);
}

int DoConvert(ArchRec* r) {
  TRACE(TR_ARCHUTIL, "(%d)Starting to convert %s\n", r->procNum, r->nodeName);
  int rc = BeginRun(r);
  // The target index is audited first, then the descriptions are counted against it, and then the
  // missing rows are added. This order matters: the description counts rest on cleaned index rows,
  // and the last phase on the audit's counts.
  uint8_t target = r->useObjIdForm ? IDX_BY_OBJID : IDX_REORGED;
  uint8_t other = target == IDX_REORGED ? IDX_BY_OBJID : IDX_REORGED;
  r->updKind = target;
  r->tableName = target == IDX_REORGED ? kReorgedName : kByObjIdName;
  if (rc == 0) rc = AuditIndex(r, target);
  if (rc == 0) rc = AuditDescriptions(r, target);
  if (rc == 0) rc = ScanArchives(r, target, true);
  char text[64];
  RCtoString(rc, text, sizeof text);
  outMsgf(911, r->nodeName, text, r->dfCount, r->setCount, r->insertedDfs, r->insertedSets);
  if (rc == 0) {
    r->updKind = other;
    // The node has been marked converted and committed by now, so the rows of the index form it
    // does not use can go. Message 911 above reports the conversion without this step.
    rc = CleanIndex(r, other, false, false);
    rc = CommitUpdTxn(r, rc);
  }
  rc = EndRun(r, rc);
  TRACE(TR_ARCHUTIL, "(%d)Convert completed(%d) for %s.  Deleted %d descriptions, %d objects\n", r->procNum, rc,
        r->nodeName, r->trashDescrs, r->totalDeleted);
  return rc;
}

int DoDelConvert(ArchRec* r) {
  TRACE(TR_ARCHUTIL, "(%d)Starting to delete conversion for %s\n", r->procNum, r->nodeName);
  int rc = BeginRun(r);
  // The choice needs isReorged, which BeginRun fills in, so it cannot be made earlier.
  uint8_t target = r->isReorged ? IDX_REORGED : IDX_BY_OBJID;
  uint8_t other = target == IDX_REORGED ? IDX_BY_OBJID : IDX_REORGED;
  r->updKind = target;
  // The undo removes objects from the index but keeps backup sets. The audits then drop
  // descriptions left without index rows, and ScanArchives restores missing rows of sets. No
  // conversion tombstone is written, so the one removed by BeginRun stays away.
  if (rc == 0) rc = CleanIndex(r, target, false, true);
  if (rc == 0) rc = CommitUpdTxn(r, 0);
  if (rc == 0) rc = AuditIndex(r, target);
  if (rc == 0) rc = AuditDescriptions(r, target);
  if (rc == 0) rc = ScanArchives(r, target, false);
  if (rc == 0) {
    r->updKind = other;
    rc = CommitUpdTxn(r, CleanIndex(r, other, false, false));
  }
  rc = EndRun(r, rc);
  char text[64];
  RCtoString(rc, text, sizeof text);
  outMsgf(912, r->nodeName, text);
  return rc;
}

}  // namespace im

namespace {

// The result of DoConvert becomes the thread's return value, which imConvertArchive picks up from
// the join.
int ConvertThread(void* argument) { return DoConvert(static_cast<ArchRec*>(argument)); }

}  // namespace

int imConvertArchive(ArchiveQuery* query, int32_t nodeId, PackedDate date) {
  // The run locks the whole node: the query's locks go first.
  if (query != nullptr && query->transaction != nullptr && query->heldFsLock) {
    // The caller waits below for a thread that needs the whole node, so a lock kept here could not
    // be released in time. Clearing heldFsLock records that the query no longer holds it.
    ImUnlockFileSpace(query->transaction, query->nodeId, query->fsId);
    query->heldFsLock = 0;
  }
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return IM_INTERNAL;
  int converted = 0;
  int rc = ImIsArchConverted(txn, nodeId, 0, nullptr, &converted);
  // A node that is already converted needs no run: the query is told so and the answer is 0.
  if (rc != 0 || converted) {
    tmAbort(txn);
    if (rc == 0 && query != nullptr) query->isConverted = 1;
    return rc;
  }
  char name[65] = "";
  if (admNodeNameForId(txn, nodeId, name) != 0 || name[0] == '\0') {
    tmAbort(txn);
    outMsgf(883, nodeId);
    return IM_INTERNAL;
  }
  tmEnd(txn);
  ArchRec* r = AllocArchRec(nullptr, date, name, nodeId, 0, 0);
  if (r == nullptr) return IM_NO_MEMORY;
  // A process of its own, so that its progress can be queried and the run
  // cancelled.
  const char* process = "CONVERT ARCHIVE";
  // The record is handed to the process together with its query and cancel functions. It must
  // therefore stay alive until procEndProcess, and it is freed after that in the failure path of
  // the thread as well.
  if (procBeginProcess(process, r, imQueryConvertArch, imCancelConvertArch, nullptr, &r->procNum, process,
                       nullptr) != 0) {
    outMsgf(132, __FILE__, __LINE__, "BEGIN PROCESS", 0);
    FreeArchRec(r);
    return IM_NO_MEMORY;
  }
  // The run has a thread of its own (its transactions are its own, also
  // in the storage agent); the caller waits for it.
  int thread = 0;
  if (pkBeginNamedThread(ConvertThread, r, nullptr, &thread, "ConvertThread") != 0) {
    procEndProcess(r->procNum, 0);
    FreeArchRec(r);
    return IM_INTERNAL;
  }
  TRACE(TR_ARCHUTIL, "%s: waiting for join of process %d\n", process, r->procNum);
  rc = static_cast<int>(pkJoinThread(thread));
  // The join comes first, as the thread works on the record until it returns. Then the process
  // ends, with 1 for success, and last the record is freed.
  procEndProcess(r->procNum, rc == 0 ? 1 : 0);
  FreeArchRec(r);
  // After a failed or cancelled run the query's isConverted is left as it was.
  if (rc == 0 && query != nullptr) query->isConverted = 1;
  return rc;
}
