// The walks of the inventory audit: one per inventory table, each row put
// through its checks, each finding reported by its message pair and, with
// FIX=YES, repaired. A walk reads its table in batches of 64 rows, each in a
// scan transaction of its own that resumes after the key of the last row
// read, and makes its repairs in a repair transaction committed every 64
// rows; what committed stays committed when the audit is cancelled or a
// later batch fails. See invmaint/README.md ("Inventory audit").
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "identity/ident.h"
#include "inventory/im_backup.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "invmaint/im_audit_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace imaudit {
namespace {

using Row = tb::CopiedRow;

// One constant sizes two things: the rows a scan transaction reads at a time and the counted rows
// a repair transaction may hold before Run commits it. The two drift apart when rows are skipped
// or not counted, so a commit can fall in the middle of a read batch.
constexpr int kBatch = 64;
// The file space id under which backup sets are kept. It is treated apart in three places:
// FindOrAddFilespace asks for no Filespaces row for it, the file-space high-water mark leaves it
// out, and the archive walk expects its expiration rows to carry copy type 5 instead of 2.
constexpr int32_t kBackupSetFs = IM_BACKUPSET_FS_ID;

// An object id is one 64-bit number here but two 32-bit halves in the column, bitfile and message
// calls. Id 0x0000000100000005 gives Hi 1 and Lo 5, which the diagnostics print as 1.5.
unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }

// Id64 and Id are each other's inverse: one reads a 64-bit column of a row as a number, the other
// turns a number into such a column.
uint64_t Id64(const Row& r, int i) { return im::GetInt64(r.cols[static_cast<size_t>(i)]); }
ColumnVector Id(uint64_t id) { return tbInt64Column(Hi(id), Lo(id)); }

// The walk's own state.
struct Walk : Repair {
  AuditControl* control;
  State* state;
  bool fix;
  bool detail;
  bool online;
  // Rows counted since the last commit; CommitRepair sets it back to 0.
  int counted = 0;
  bool havePrev = false;  // the node and file space of the previous row
  int32_t prevNode = 0;
  int32_t prevFs = 0;
  // Set by RunPrimary. With it on, a successful commit hands `ids` to the seen-object state, which
  // the Object.Ids and Expiring.Objects walks consult to pass over objects already checked.
  bool recordIds = false;
  // Ids of the objects whose checks ended without failure in the current repair transaction. They
  // stay here until the commit, so that an object whose repairs were rolled back does not count as
  // seen.
  std::vector<uint64_t> ids;

  // The three switches are copied once, so they hold for the whole walk. The stop flag is not
  // copied: Cancelled reads it through `control` after a row, so a cancel from another thread
  // takes effect.
  Walk(const char* n, AuditControl* c, State* s)
      : Repair(n), control(c), state(s), fix(c->fix != 0), detail(c->detail != 0), online(c->online != 0) {}
};

bool Cancelled(const Walk& w) { return w.control->stop.load() != 0; }
void Examined(Walk& w) { w.control->recordsProcessed.fetch_add(1); }

int BeginRepair(Walk& w) {
  if (tmBeginNamed(__FILE__, __LINE__, &w.repair) != 0) {
    w.repair = nullptr;
    OUT_DIAG("Error beginning an audit transaction.\n");
    return kFailed;
  }
  // Handles opened in an earlier transaction must not be used in this one. Clearing havePrev makes
  // the next row look like a change of file space, so that its lock is taken again in the new
  // transaction.
  w.handles.clear();
  w.havePrev = false;
  return 0;
}

// Ends the walk's transaction without keeping its repairs. A null transaction is accepted, since a
// failed BeginRepair leaves one. `ids` is not emptied, but Run returns right after an abort, so
// those ids do not reach the seen-object state.
void AbortRepair(Walk& w) {
  if (w.repair != nullptr) tmAbort(w.repair);
  w.repair = nullptr;
  w.handles.clear();
}


// Detaches the transaction from the walk before committing it. Whatever CommitTxn answers,
// w.repair is null afterwards, so Run can return a commit failure without an abort. After a
// successful commit BeginRepair must run before the next repair.
int CommitRepair(Walk& w) {
  tmTxnDesc* t = w.repair;
  w.repair = nullptr;
  w.handles.clear();
  w.havePrev = false;
  w.counted = 0;
  int rc = t != nullptr ? CommitTxn(t, w.name) : 0;
  // The order matters: ids are recorded once the commit has succeeded, and are dropped when it
  // failed. Recorded earlier, an object whose repairs were lost would be skipped by the later
  // walks.
  if (rc == 0 && w.recordIds) InsertObjIds(w.state, w.ids);
  w.ids.clear();
  return rc;
}

// Replaces a stored row by deleting it and inserting the new content under the same key; inserted
// first, it would collide with the old row. Both steps run in the repair transaction, so when the
// insert fails the caller's failure leads Run to abort and the deletion is undone. `row` is a
// copy, so the caller's row stays as it was.
int Rewrite(Walk& w, const char* table, Row row) {
  int rc = DeleteRow(w, table, row);
  return rc != 0 ? rc : InsertRow(w, table, &row);
}

// The next batch of rows of `table` after the key of `after` (null: from
// the start), read in a scan transaction of its own.
int ReadBatch(Walk&, const char* table, Row* after, std::vector<Row>* out) {
  // The read does not use the repair transaction, so a commit or abort of repairs between two
  // batches does not disturb the scan position, which is just the key in `after`. Whatever failure
  // the read gives comes back as kFailed.
  return tb::ReadRowsAfter(table, after, kBatch, out) == 0 ? 0 : kFailed;
}

// A row's checks: 0 or the walk's failure; *count false when the row does
// not count toward the commit.
using Check = std::function<int(Walk&, Row&, bool*)>;

// Walks the table: 0 (also when cancelled), or a check's failure.
int Run(Walk& w, const char* table, const Check& check, bool batched = true) {
  // Drives a whole walk. With 130 counted rows the reads return 64, 64, 2 and then 0 rows, and the
  // repairs are committed after row 64, after row 128 and once more at the end. A check's nonzero
  // answer aborts the open repair transaction and ends the walk with that answer; findings that
  // were merely reported or repaired must therefore answer 0.
  if (BeginRepair(w) != 0) return kFailed;
  std::optional<Row> after;
  for (;;) {
    std::vector<Row> batch;
    int rc = ReadBatch(w, table, after ? &*after : nullptr, &batch);
    if (rc != 0) {
      AbortRepair(w);
      return rc;
    }
    // An empty read is the end of the table. The loop leaves to the final commit, which also
    // closes the transaction of a walk over an empty table.
    if (batch.empty()) break;
    for (Row& row : batch) {
      Examined(w);
      bool count = true;
      // The check works on a copy and may change it freely. The scanned row keeps its key, which
      // the next read needs from the last row of the batch even if that row has been deleted by
      // then.
      Row copy = row;
      // A row that an earlier repair of this walk removed is passed over.
      rc = FetchRow(w, table, &copy);
      // The batch was read in another transaction, so it can be behind what the repair transaction
      // sees. A row passed over here is neither counted nor followed by the cancel test.
      if (rc == TB_NOT_FOUND) continue;
      if (rc == 0) rc = check(w, copy, &count);
      if (rc != 0) {
        AbortRepair(w);
        return rc;
      }
      // The counter moves when the walk is batched and the check left `count` true. Rows a check
      // skipped unexamined thus do not bring the commit nearer, and an unbatched walk keeps one
      // transaction to the end.
      if (batched && count && ++w.counted >= kBatch) {
        if ((rc = CommitRepair(w)) != 0) return rc;
        if (BeginRepair(w) != 0) return kFailed;
      }
      // A cancel gives up the repairs made since the last commit and still answers 0. Stopped at
      // counted row 100, a walk keeps the repairs of rows 1 to 64 and loses those of 65 to 100.
      // Callers with work left after Run must ask Cancelled themselves, as the answer does not
      // tell a cancel from a finished walk.
      if (Cancelled(w)) {
        AbortRepair(w);
        return 0;
      }
    }
    after = batch.back();
  }
  return CommitRepair(w);
}

// Online: on a change of node or file space, the file space's lock (X
// under fix, else S) in the repair transaction, and the row read again: 0,
// 1 when the row is gone, 4.
int LockAndReread(Walk& w, const char* table, Row* row, int32_t node, int32_t fs, bool everyRow = false) {
  // Offline there is no lock to wait for and Run has just fetched the row in this transaction, so
  // the row is taken as it is.
  if (!w.online) return 0;
  // The lock is skipped while rows stay in the file space last locked in this transaction.
  // `everyRow` is for walks that do not keep prevNode and prevFs up to date.
  if (everyRow || !w.havePrev || node != w.prevNode || fs != w.prevFs) {
    int rc = ImLockFileSpace(w.repair, node, fs, w.fix ? xLock : sLock);
    if (rc != 0) {
      OUT_DIAG("%s: Failure in locking Inventory Information (%d)~", w.name, rc);
      return kFailed;
    }
  }
  // The row was fetched before the lock was granted and may have been changed or deleted in the
  // meantime, so it is read again under the lock. This happens online even when no new lock was
  // needed.
  int rc = FetchRow(w, table, row);
  if (rc == TB_NOT_FOUND) return 1;
  return rc;
}

// Inventory and node locks of the rule and node walks (online only).
int LockNode(Walk& w, int32_t node) {
  if (!w.online) return 0;
  // The locks go from coarse to fine: an intent lock on the inventory, then the real lock on the
  // node. The modes must match, IX above X under fix and IS above S otherwise.
  int rc = ImLockInventory(w.repair, w.fix ? ixLock : isLock);
  if (rc == 0) rc = ImLockNodeId(w.repair, node, w.fix ? xLock : sLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure in locking Inventory Information (%d)~", w.name, rc);
    return kFailed;
  }
  return 0;
}

// Two column numbers, because the same name stands in different columns of the compared tables:
// column 4 of a backup row is column 5 of its Object.Ids row.
bool SameText(const Row& a, int i, const Row& b, int j) { return a.Text(i) == b.Text(j); }

// A date column: a valid date, or (with `allowNull`) null; the zero date
// of a version marked for expiration counts as set.
bool DateOk(const Row& r, int i, bool allowNull) {
  const ColumnVector& c = r.cols[static_cast<size_t>(i)];
  if (c.type == TB_COL_NULL) return allowNull;
  // A column that is no string, or a string that does not have exactly the packed length, is a bad
  // date. The length test must come before the bytes are read.
  if (c.type != TB_COL_STRING || r.texts[static_cast<size_t>(i)].size() != PACKED_DATE_LENGTH) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(r.texts[static_cast<size_t>(i)].data());
  // A first byte of 0 is the mark for expiration. It is accepted before IsValidDateTime sees it,
  // so the other bytes of a marked date are not looked at.
  if (b[0] == 0) return true;
  return IsValidDateTime(b, PACKED_DATE_LENGTH, allowNull ? 1 : 0, 0) != 0;
}
bool Marked(const Row& r, int i) {
  // Tells a date marked for expiration by its first byte being 0. A null date is not marked, so an
  // inactive backup version with a null deactivation date is still expected to have an expiration
  // row.
  const ColumnVector& c = r.cols[static_cast<size_t>(i)];
  return c.type == TB_COL_STRING && r.texts[static_cast<size_t>(i)].size() == PACKED_DATE_LENGTH &&
         r.texts[static_cast<size_t>(i)][0] == 0;
}

// Stores the current local time as packed bytes, from the year down to the second. The string is
// built with its length given, since a byte can be 0: at midnight the last three are, and a
// zero-terminated copy would stop there.
void SetDateNow(Row* r, int i) {
  PackedDate now{};
  LocalDate(&now);
  const unsigned char bytes[PACKED_DATE_LENGTH] = {now.year, now.mon, now.day, now.hour, now.min, now.sec};
  r->SetText(i, std::string(reinterpret_cast<const char*>(bytes), PACKED_DATE_LENGTH));
}

// ---------------------------------------------------------------------------
// Shared checks
// ---------------------------------------------------------------------------

// The object's "Object.Ids" row: 0 with it, 2 when missing, 4.
int FetchIds(Walk& w, uint64_t objId, Row* ids) {
  *ids = Row(im::kObjIdsCols);
  // A fresh row with just the key set is handed to FetchRow, so nothing from the caller's earlier
  // use of `ids` can take part in the search.
  ids->Set(0, Id(objId));
  return FetchRow(w, im::kObjectIds, ids);
}

// Builds an Object.Ids row: 0 object id, 1 copy type, 2 node, 3 file space, 4 object type, 5 and 6
// names, 7 copy group, 8 stored size, and -1 in column 9. The repairs that rewrite such a row from
// its primary row put the same -1 in column 9.
Row NewIds(uint64_t objId, int copyType, int32_t node, int32_t fs, int objType, const std::string& hl,
           const std::string& ll, int32_t cg, uint64_t size) {
  Row r(im::kObjIdsCols);
  r.Set(0, Id(objId));
  r.SetShort(1, copyType);
  r.SetInt(2, node);
  r.SetInt(3, fs);
  r.Set(4, tbInt8Column(objType));
  r.SetText(5, hl);
  r.SetText(6, ll);
  r.SetInt(7, cg);
  r.Set(8, Id(size));
  r.SetShort(9, -1);
  return r;
}

// The stored size of the object's data: 0 or the failure after its
// diagnostic.
int StoredSize(Walk& w, uint64_t objId, uint64_t* size) {
  *size = 0;
  // The existence test also hands back the size. A size of 0 is no failure here: the new row then
  // says that no data is held, and later checks do not look for any.
  int rc = bfExistsBitfile(w.repair, w.name, nullptr, Lo(objId), Hi(objId), size);
  if (rc != 0) OUT_DIAG("Error in determining object size: %d.~", rc);
  return rc == 0 ? 0 : kFailed;
}

// A missing Object.Ids row: under FIX it is made by `build` from the stored
// size and inserted after `fixed`, else `missing` reports it.
template <typename Build>
int AddMissingIds(Walk& w, uint64_t objId, int fixed, int missing, Build build) {
  // Without fix the finding is reported before the size is looked up, as the size serves just the
  // new row. Under fix the size comes first, so a failed lookup ends the walk without a message
  // claiming a repair.
  if (!w.fix) {
    outMsgf(missing, w.name, Hi(objId), Lo(objId));
    return 0;
  }
  uint64_t size = 0;
  if (int rc = StoredSize(w, objId, &size); rc != 0) return rc;
  outMsgf(fixed, w.name, Hi(objId), Lo(objId));
  Row r = build(size);
  return InsertRow(w, im::kObjectIds, &r);
}

// The Expiring.Objects row of an object: the date comes from column
// `dateColumn` of `from` (null when it is).
Row ExpiringRow(int32_t node, int32_t fs, int copyType, int32_t copyGroup, int32_t mgmtClass, const Row& from,
                int dateColumn, uint64_t objId) {
  // The walks search for an expiration row with exactly the values built here, and under fix
  // insert the same row. Copy type is 1 for a backup, 2 for an archive copy and 5 for a backup
  // set. Column 7, the flag, is not set.
  Row exp(im::kExpiringCols);
  exp.SetInt(0, node);
  exp.SetInt(1, fs);
  exp.SetShort(2, copyType);
  exp.SetInt(3, copyGroup);
  exp.SetInt(4, mgmtClass);
  // A null date is carried over as null, not as an empty text, so that the row agrees with its
  // primary row.
  if (from.Null(dateColumn)) exp.SetNull(5);
  else exp.SetText(5, from.Text(dateColumn));
  exp.Set(6, Id(objId));
  return exp;
}

// A row that must be in `table`: under FIX inserted after `fixed`, else
// `missing` reports it.
int EnsureRow(Walk& w, const char* table, Row* row, uint64_t objId, int fixed, int missing) {
  // The search runs on a copy because FetchRow gets a row it may fill; `row` must still hold the
  // wanted values for the insert. A row that is found ends the check, without comparing its
  // contents.
  Row probe = *row;
  int rc = FetchRow(w, table, &probe);
  if (rc != TB_NOT_FOUND) return rc;
  if (!w.fix) {
    outMsgf(missing, w.name, Hi(objId), Lo(objId));
    return 0;
  }
  outMsgf(fixed, w.name, Hi(objId), Lo(objId));
  return InsertRow(w, table, row);
}

// Whether the object's data is held; an object whose data is gone is
// deleted under fix (*deleted). 0 or the test's failure.
int VerifyObjects(Walk& w, uint64_t objId, bool* deleted) {
  *deleted = false;
  // Asks the storage side whether the object still has data; the size handed back stands for
  // existence, so 0 means it is gone. A failed test ends the walk, whereas a deletion that fails
  // is reported and answered with 0, leaving *deleted false so that the caller goes on with the
  // row.
  uint64_t value = 0;
  int rc = bfExistsBitfile(w.repair, w.name, nullptr, Lo(objId), Hi(objId), &value);
  if (rc != 0) {
    OUT_DIAG("Unable to verify object (%d %d).~", static_cast<int>(Hi(objId)), static_cast<int>(Lo(objId)));
    return rc;
  }
  if (value != 0) return 0;
  if (!w.fix) {
    OUT_DIAG("Inventory object (%d %d) missing storage entry.~", static_cast<int>(Hi(objId)),
             static_cast<int>(Lo(objId)));
    return 0;
  }
  int count = 0;
  // The transaction is passed by address, so the callee can change which transaction the walk
  // holds. Code after such a call must use w.repair and not an earlier copy of the pointer.
  rc = imDeleteObject(&w.repair, objId, 1, 1, &count, 0, nullptr);
  if (rc == 0) {
    OUT_DIAG("Inventory object (%d %d) deleted.~", static_cast<int>(Hi(objId)), static_cast<int>(Lo(objId)));
    *deleted = true;
  } else {
    OUT_DIAG("Error (%d) deleting inventory object(%d %d).~", rc, static_cast<int>(Hi(objId)),
             static_cast<int>(Lo(objId)));
  }
  return 0;
}

// The "Object.Ids" row of a primary object into `ids`, checked before the
// object's details: a missing one is added as AddMissingIds does (*present
// false), a present one whose object holds data has that data verified
// (*deleted when the object went for the lack of it). 0 or the failure.
template <typename Build>
int PrimaryIds(Walk& w, uint64_t objId, int fixed, int missing, Build build, Row* ids, bool* present, bool* deleted) {
  *present = false;
  *deleted = false;
  int rc = FetchIds(w, objId, ids);
  // After an addition *present stays false. The new row was just built from the primary row, or is
  // still missing without fix, so callers skip the comparison in both cases.
  if (rc == TB_NOT_FOUND) return AddMissingIds(w, objId, fixed, missing, build);
  if (rc != 0) return rc;
  *present = true;
  // Column 8 is the recorded size. With 0 the object is not supposed to have data, and looking for
  // it would turn a sound empty object into a finding, and under fix into a deletion.
  return Id64(*ids, 8) != 0 ? VerifyObjects(w, objId, deleted) : 0;
}

// Deletes an object under fix with the texts of the group checks: 0 or 4.
int DeleteGroupObject(Walk& w, uint64_t objId) {
  // A failed deletion is reported and answered with 0 like a successful one, so one stubborn
  // object does not end the walk.
  int count = 0;
  int rc = imDeleteObject(&w.repair, objId, 1, 1, &count, 0, nullptr);
  if (rc == 0) OUT_DIAG("Inventory object %u.%u deleted.~", Hi(objId), Lo(objId));
  else OUT_DIAG("Error %d deleting inventory object %u.%u.~", rc, Hi(objId), Lo(objId));
  return 0;
}

// The name of a node, empty when it has none: 0 or 4.
int NodeName(Walk& w, int32_t node, std::string* name) {
  // The buffer starts zeroed, so a lookup that succeeds without writing a name gives the empty
  // string. The rule and assignment walks take that as the sign that the node does not exist.
  char text[ADM_NODE_NAME_MAX + 1] = {};
  if (admAuditNodeNameForId(w.repair, node, text) != 0) {
    OUT_DIAG("%s: Error in obtaining Node Information,~", w.name);
    return kFailed;
  }
  *name = text;
  return 0;
}

int FetchAssignment(Walk& w, int32_t node, Row* row);

// The next candidate name of a re-created file space: the base shortened
// by the counter's digits, then the counter.
std::string Candidate(int counter) {
  // Keeps the name at seven characters for counters up to 99999: counter 0 gives UNKNOW0, 12 gives
  // UNKNO12 and 10000 gives UN10000. The digits overwrite the end of the base, so different
  // counters give different names.
  std::string base = "UNKNOWN";
  size_t digits = counter <= 9 ? 1 : counter <= 99 ? 2 : counter <= 999 ? 3 : counter <= 9999 ? 4 : 5;
  size_t keep = base.size() > digits ? base.size() - digits : 1;
  return base.substr(0, keep) + std::to_string(counter);
}

// Makes sure that the file space of an object exists, and its node before it. Without fix a
// missing file space is reported; under fix it is re-created with its old id, since the object
// rows already point at that id, and with a placeholder name that is free within the node.
int FindOrAddFilespace(Walk& w, int32_t node, int32_t fs) {
  if (fs == kBackupSetFs) return 0;
  int rc = admFindOrCreateNode(w.repair, w.name, node, 0, w.control);
  if (rc != 0) return rc;
  std::string nodeName;
  if ((rc = NodeName(w, node, &nodeName)) != 0) return rc;
  Row fsRow(im::kFilespaceCols);
  fsRow.SetInt(0, node);
  fsRow.SetInt(1, fs);
  rc = FetchRow(w, im::kFilespaces, &fsRow);
  if (rc == 0) return 0;
  if (rc != TB_NOT_FOUND) return rc;
  if (!w.fix) {
    outMsgf(4197, w.name, fs, nodeName.c_str());
    return 0;
  }
  // The names the node's file spaces have.
  std::set<std::string> names;
  TableHandle* h = Open(w, im::kFilespaces);
  if (h == nullptr) return kFailed;
  // The same one-column bound serves as start and stop, which confines the scan to the rows of
  // this node.
  ColumnVector bound[1] = {tbInt32Column(node)};
  if (tbSearchBounds(h, bound, 1, 0, bound, 1, 0) != 0) {
    OUT_DIAG("Filespace query failed (%d) for node %d.~", 19, node);
    return kFailed;
  }
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  ColumnVector cols[im::kFilespaceCols];
  while ((rc = tbFetchNext(h, cols, buffer.data(), static_cast<int>(buffer.size()))) == 0) {
    char text[IM_FS_NAME_MAX + 1];
    tbTextColumn(cols[2], text, sizeof text);
    names.insert(text);
  }
  // TB_NOT_FOUND is the normal end of the scan. Any other answer means the list of names may be
  // incomplete, and a name chosen from it could already be taken.
  if (rc != TB_NOT_FOUND) {
    OUT_DIAG("Filespace query failed (%d) for node %d.~", rc, node);
    return kFailed;
  }
  std::string name = "UNKNOWN";
  // Tries UNKNOWN itself first, then the numbered names. If the node has UNKNOWN and UNKNOW0,
  // counter 0 gives a taken name and counter 1 gives UNKNOW1, which is used.
  for (int counter = 0; names.count(name) != 0; ++counter) name = Candidate(counter);
  Row row(im::kFilespaceCols);
  row.SetInt(0, node);
  row.SetInt(1, fs);
  row.SetText(2, name);
  row.SetText(3, " ");
  row.SetText(4, " ");
  row.Set(5, tbInt8Column('\\'));
  row.SetShort(6, 0);
  row.Set(7, Id(0));
  row.Set(8, Id(0));
  SetDateNow(&row, 9);
  SetDateNow(&row, 10);
  row.SetShort(11, 1);
  row.SetShort(13, 1);
  TableHandle* ins = Open(w, im::kFilespaces);
  if (ins == nullptr) return kFailed;
  // The insert is done directly here because a duplicate needs its own answer: it is reported with
  // message 4199 and the walk goes on, while another failure ends it.
  rc = tbInsert(ins, row.Cols());
  if (rc == 0) {
    outMsgf(4198, w.name, fs, nodeName.c_str());
    // The node's next file-space id goes above the re-created one, so that
    // no new file space is given its id.
    Row a;
    rc = FetchAssignment(w, node, &a);
    // Column 1 is the next id to give out. With file space 7 re-created, a stored 5 becomes 8,
    // while a stored 9 is left alone. A node without an assignment row is passed over here;
    // CheckFilespaceHWM adds such rows.
    if (rc == 0 && a.Int(1) <= fs) {
      TableHandle* n = Open(w, im::kNodeIdAssignment);
      if (n == nullptr) return kFailed;
      ColumnVector up[4] = {tbInt32Column(node), tbInt32Column(fs + 1), {}, {}};
      int u = tbUpdate(n, up, 1);
      if (u != 0) return Refused(w.name, u, 102, im::kNodeIdAssignment, __FILE__, __LINE__);
      outMsgf(4167, w.name, node);
    } else if (rc != 0 && rc != TB_NOT_FOUND) {
      return rc;
    }
    return 0;
  }
  if (rc == TB_DUPLICATE) {
    outMsgf(4199, w.name, fs, node);
    return 0;
  }
  outMsgf(102, __FILE__, __LINE__, rc, im::kFilespaces);
  return kFailed;
}

// On a new node or file space of an object walk: the online lock with the
// row read again, and the file space's check. 0, 1 (row gone), 4.
int NewFilespace(Walk& w, const char* table, Row* row, int32_t node, int32_t fs) {
  // Worked out before the call below, so that one test decides both the lock and the file-space
  // check. Offline it still matters: no lock is taken, but the file space is checked.
  bool changed = !w.havePrev || node != w.prevNode || fs != w.prevFs;
  int rc = LockAndReread(w, table, row, node, fs);
  if (rc != 0) return rc;
  if (changed) {
    if ((rc = FindOrAddFilespace(w, node, fs)) != 0) return rc;
    // Remembered after the check has succeeded. If the row was gone after the lock, the old values
    // stay and the next row of that file space is treated as a change again. BeginRepair clears
    // havePrev, so the check is also repeated after a commit.
    w.havePrev = true;
    w.prevNode = node;
    w.prevFs = fs;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Backup.Objects
// ---------------------------------------------------------------------------

// Backup.Objects: 0 node, 1 file space, 2 state, 3 type, 4 and 5 names, 6
// copy group, 7 object id (the key), 8 insert date, 9 deactivation date, 12
// management class, 16 group type, 17 group id.
int FindAndDeleteInactiveBackup(Walk& w, const Row& active) {
  // Looks for an inactive version that has the same key as the active one apart from the state. It
  // uses a transaction of its own, so that the deletion can be tried and taken back without
  // touching the walk's other repairs. Once committed, it stays even if the walk's current batch
  // is aborted later.
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("Error beginning an audit transaction.\n");
    return kLookup;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, im::kBackupObjects, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, im::kBackupObjects);
    tmAbort(t);
    return kLookup;
  }
  Row key = active;
  // State 2 is inactive. The other key columns, the object id among them, stay those of the active
  // row, so an ordinary older version with its own object id does not match.
  key.Set(2, tbInt8Column(2));
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  std::vector<ColumnVector> cols(im::kBackupCols);
  ColumnVector* k = key.Cols();
  for (int i = 0; i < im::kBackupCols; ++i) cols[static_cast<size_t>(i)] = k[i];
  // The deletion doubles as the search: `cols` goes in with the key and comes back with the
  // deleted row, from which the expiration key is built below. TB_NOT_FOUND is the expected answer
  // for a sound object.
  rc = tbDelete(h, cols.data(), buffer.data(), static_cast<int>(buffer.size()));
  if (rc == TB_NOT_FOUND) {
    tmAbort(t);
    return 0;
  }
  if (rc != 0) {
    tmAbort(t);
    if (rc == TB_DB_FULL) outMsgf(2028, w.name);
    else if (rc == TB_LOG_FULL) outMsgf(2027, w.name);
    else outMsgf(104, __FILE__, __LINE__, rc, im::kBackupObjects);
    return kLookup;
  }
  uint64_t objId = Id64(active, 7);
  // Without fix the trial deletion has proved that the duplicate exists; the abort puts it back.
  if (!w.fix) {
    outMsgf(4330, w.name, Hi(objId), Lo(objId));
    tmAbort(t);
    return 0;
  }
  // The duplicate's expiration row goes with it: left behind, expiration
  // would delete the object of the active version.
  Row gone(im::kBackupCols);
  gone.Take(cols.data());
  TableHandle* e = nullptr;
  if (!gone.Null(9) && tbOpen(t, im::kExpiringObjects, &e) == 0) {
    ColumnVector exp[im::kExpiringCols] = {};
    exp[0] = tbInt32Column(gone.Int(0));
    exp[1] = tbInt32Column(gone.Int(1));
    exp[2] = tbInt16Column(1);
    exp[3] = tbInt32Column(gone.Int(6));
    exp[4] = tbInt32Column(gone.Int(12));
    Row dateHolder = gone;
    exp[5] = dateHolder.Cols()[9];
    exp[6] = Id(objId);
    unsigned char scratch[64];
    // A duplicate without an expiration row is fine. Another failure aborts the transaction, so
    // that the version is not deleted while its expiration row stays behind.
    int d = tbDelete(e, exp, scratch, sizeof scratch);
    if (d != 0 && d != TB_NOT_FOUND) {
      tmAbort(t);
      outMsgf(104, __FILE__, __LINE__, d, im::kExpiringObjects);
      return kLookup;
    }
  }
  outMsgf(4329, w.name, Hi(objId), Lo(objId));
  return CommitTxn(t, w.name) == 0 ? 0 : kLookup;
}

// The backup row of `objId` (its group columns): 0, 8 when it has none, 4.
int LeaderRow(Walk& w, uint64_t objId, int* groupType, uint64_t* groupId) {
  // Fetches a backup row by object id alone and takes its two group columns, null reading as 0.
  // The group walk uses it for members as well as leaders. IM_NOT_FOUND is kept apart from
  // kFailed, because a missing leader is a finding and a failed read ends the walk.
  std::vector<ColumnVector> cols(im::kBackupCols);
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  int rc = ImGetBackupRow(w.repair, objId, cols.data(), buffer.data(), static_cast<int>(buffer.size()), nullptr,
                          nullptr);
  if (rc == IM_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) return kFailed;
  *groupType = cols[16].type == TB_COL_NULL ? 0 : tbIntColumn(cols[16], 0);
  *groupId = cols[17].type == TB_COL_NULL ? 0 : im::GetInt64(cols[17]);
  return 0;
}

// Type 0 stands for no group at all, and 255 is handled before this test where an object's own
// type is checked.
bool ValidGroupType(int type) { return type >= 1 && type <= 3; }

int DeleteDependents(Walk& w, int32_t node, int32_t fs, uint64_t leader, int* count) {
  *count = 0;
  return im::ImDeleteDependents(&w.repair, node, fs, leader, 1, count, nullptr, nullptr, 0, nullptr, nullptr);
}

// The group columns of a backup row: 0, or 4 (*ended when the object was
// deleted and nothing more is checked).
int CheckBackupGroupAttr(Walk& w, Row& row) {
  // A group type with group id 0 marks a leader, a type with an id marks a member of that leader's
  // group, and neither means the object is not grouped. The branches below sort out the mixed
  // cases. Those that correct the row in place set `rewrite` and share the rewrite at the end; the
  // others return directly.
  int type = row.Null(16) ? 0 : row.Int(16);
  uint64_t groupId = row.Null(17) ? 0 : Id64(row, 17);
  uint64_t objId = Id64(row, 7);
  int32_t node = row.Int(0), fs = row.Int(1);
  if (type == 0 && groupId == 0) return 0;
  bool rewrite = false;
  // A member that lost its type can take it from its leader. With group id 1.5 and a null type, a
  // leader row 1.5 of type 2 and no group of its own makes this object type 2. If the leader is
  // missing, has no valid type or is itself a member, the type cannot be recovered and the object
  // is deleted.
  if (groupId != 0 && type == 0) {
    if (!w.fix) {
      OUT_DIAG("Missing group type for inventory object %u.%u.~", Hi(objId), Lo(objId));
      return 0;
    }
    int leaderType = 0;
    uint64_t leaderGroup = 0;
    int rc = LeaderRow(w, groupId, &leaderType, &leaderGroup);
    if (rc == kFailed) return rc;
    if (rc == 0 && ValidGroupType(leaderType) && leaderGroup == 0) {
      row.Set(16, tbInt8Column(leaderType));
      rewrite = true;
    } else {
      return DeleteGroupObject(w, objId);
    }
  } else if (type == 255) {
    if (w.fix) return DeleteGroupObject(w, objId);
    OUT_DIAG("Inventory object %u.%u has unresolved group type.~", Hi(objId), Lo(objId));
    return 0;
  } else if (!ValidGroupType(type)) {
    if (groupId == 0) {
      if (!w.fix) {
        OUT_DIAG("Invalid group type for group leader %u.%u.~", Hi(objId), Lo(objId));
        return 0;
      }
      // The type of a leader cannot be derived from its members, so the group is dissolved: the
      // dependents are deleted, then the leader's type is cleared and it lives on as an ungrouped
      // object. The order matters, as a failed deletion returns before the leader is changed.
      int count = 0;
      int rc = DeleteDependents(w, node, fs, objId, &count);
      if (rc != 0) {
        OUT_DIAG("Error %d deleting dependent objects for group %u %u.~", rc, Hi(objId), Lo(objId));
        return kFailed;
      }
      if (count > 0)
        OUT_DIAG("Invalid group type for group leader %u.%u.  %d dependent object(s) deleted.~", Hi(objId), Lo(objId),
                 count);
      row.SetNull(16);
      rewrite = true;
    } else {
      if (w.fix) return DeleteGroupObject(w, objId);
      OUT_DIAG("Inventory object %u.%u has invalid group type.~", Hi(objId), Lo(objId));
      return 0;
    }
  } else if (groupId != 0) {
    int leaderType = 0;
    uint64_t leaderGroup = 0;
    int rc = LeaderRow(w, groupId, &leaderType, &leaderGroup);
    if (rc == kFailed) return rc;
    // The leader exists and agrees on the type. What remains is the link between them, the
    // Backup.Groups row under node, file space, leader id and member id.
    if (rc == 0 && leaderType == type) {
      Row member(im::kGroupsCols);
      member.SetInt(0, node);
      member.SetInt(1, fs);
      member.Set(2, Id(groupId));
      member.Set(3, Id(objId));
      rc = FetchRow(w, im::kBackupGroups, &member);
      if (rc == 0) return 0;
      if (rc != TB_NOT_FOUND) return rc;
      if (!w.fix) {
        outMsgf(4369, w.name, Hi(groupId), Lo(groupId), Hi(objId), Lo(objId));
        TRACE(TR_AUDIT, "Missing group member entry for object %u.%u.\n", Hi(objId), Lo(objId));
        return 0;
      }
      // The row is built afresh for the insert, because the search above was given the first one
      // to fill.
      member = Row(im::kGroupsCols);
      member.SetInt(0, node);
      member.SetInt(1, fs);
      member.Set(2, Id(groupId));
      member.Set(3, Id(objId));
      if ((rc = InsertRow(w, im::kBackupGroups, &member)) != 0) return rc;
      outMsgf(4368, w.name, Hi(groupId), Lo(groupId), Hi(objId), Lo(objId));
      TRACE(TR_AUDIT, "Entry inserted for groupId %u.%u, memberId %u.%u.\n", Hi(groupId), Lo(groupId), Hi(objId),
            Lo(objId));
      return 0;
    }
    if (!w.fix) {
      OUT_DIAG("Expected group leader not found for object %u.%u.~", Hi(objId), Lo(objId));
      return 0;
    }
    // The leader is missing or of another type, so the member cannot be used and goes. For type 2
    // the rest of the group goes with it: DeleteDependents is called with the group's id, not the
    // object's.
    DeleteGroupObject(w, objId);
    if (type == 2) {
      int count = 0;
      rc = DeleteDependents(w, node, fs, groupId, &count);
      if (rc != 0) {
        OUT_DIAG("Error %d deleting dependent objects for group %u %u.~", rc, Hi(groupId), Lo(groupId));
        return kFailed;
      }
      TRACE(TR_AUDIT, "Inventory group %u.%u deleted - %d group members removed.\n", Hi(groupId), Lo(groupId),
            count);
    }
    return 0;
  } else {
    // A leader: its group has at least one member row.
    TableHandle* h = Open(w, im::kBackupGroups);
    if (h == nullptr) return kFailed;
    // Three of the four key columns are given, so the search succeeds on a row for any member of
    // this leader.
    ColumnVector key[im::kGroupsCols] = {tbInt32Column(node), tbInt32Column(fs), Id(objId), {}};
    int rc = tbAbbrev(h, key, 3, nullptr, 0);
    if (rc == 0) return 0;
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, im::kBackupGroups);
      return kFailed;
    }
    if (!w.fix) {
      OUT_DIAG("Group %u.%u has no members.~", Hi(objId), Lo(objId));
      return 0;
    }
    // A leader without members is no leader. Clearing the type leaves type 0 and group id 0, which
    // the next audit accepts at once as an ungrouped object.
    row.SetNull(16);
    rewrite = true;
  }
  if (!rewrite) return 0;
  int rc = Rewrite(w, im::kBackupObjects, row);
  if (rc == 0) OUT_DIAG("Group attributes corrected for object %u.%u.~", Hi(objId), Lo(objId));
  return rc;
}

int CheckBackupAttributes(Walk& w, Row& row) {
  // Runs the checks of one backup row in a fixed order: its Object.Ids row and stored data, then
  // the dates and a duplicate inactive version, then the expiration row, and last the group
  // columns. The group check comes last because it may rewrite or delete the row that the other
  // steps read.
  uint64_t objId = Id64(row, 7);
  int32_t node = row.Int(0), fs = row.Int(1);
  Row ids;
  bool present = false, deleted = false;
  int rc = PrimaryIds(
      w, objId, 4185, 4186,
      [&](uint64_t size) {
        Row r = NewIds(objId, 1, node, fs, row.Int(3), row.Text(4), row.Text(5), row.Int(6), size);
        // Column 11 is set for object types 13 and 15 when the row is created. The detail
        // comparison below does not look at this column.
        if (row.Int(3) == 13 || row.Int(3) == 15) r.Set(11, tbInt8Column(1));
        return r;
      },
      &ids, &present, &deleted);
  if (rc != 0 || deleted) return rc;
  if (present) {
    bool differs = false;
    if (w.detail) {
      // `want` starts as the stored row and has just the columns known from the backup row
      // overwritten, so the recorded size and the other columns survive the rewrite.
      Row want = ids;
      want.SetShort(1, 1);
      want.SetInt(2, node);
      want.SetInt(3, fs);
      want.Set(4, tbInt8Column(row.Int(3)));
      want.SetInt(7, row.Int(6));
      want.SetText(5, row.Text(4));
      want.SetText(6, row.Text(5));
      differs = ids.Int(1) != 1 || ids.Int(2) != node || ids.Int(3) != fs || ids.Int(4) != row.Int(3) ||
                ids.Int(7) != row.Int(6) || !SameText(ids, 5, row, 4) || !SameText(ids, 6, row, 5);
      ids = want;
    }
    bool active = row.Int(2) == 1;
    // The insert date must be set and valid. An active version must have no deactivation date; an
    // inactive one may have a valid one, a marked one or null. A bad date is reported and not
    // repaired, with or without fix.
    bool dateBad = !DateOk(row, 8, false) || (active ? !row.Null(9) : !DateOk(row, 9, true));
    if (active && (rc = FindAndDeleteInactiveBackup(w, row)) != 0) {
      OUT_DIAG("Error (%d) reported from FindAndDeleteInactive.~", rc);
      return kFailed;
    }
    if (dateBad) outMsgf(4204, w.name, Hi(objId), Lo(objId));
    if (differs) {
      if (w.fix) {
        outMsgf(4187, w.name, Hi(objId), Lo(objId));
        ids.SetShort(9, -1);
        if ((rc = Rewrite(w, im::kObjectIds, ids)) != 0) return rc;
      } else {
        outMsgf(4188, w.name, Hi(objId), Lo(objId));
      }
    }
  }
  int type = row.Null(16) ? 0 : row.Int(16);
  uint64_t groupId = row.Null(17) ? 0 : Id64(row, 17);
  // An inactive version needs an expiration row, unless it is marked for expiration or is a type 2
  // member, which does not expire by itself. An inactive type 2 object with group id 1.5 thus
  // needs none, while the inactive leader 1.5 does.
  bool needsExpiring = row.Int(2) == 2 && !Marked(row, 9) &&
                       (type == 0 || type == 1 || type == 3 || (type == 2 && groupId == 0));
  if (needsExpiring) {
    Row exp = ExpiringRow(node, fs, 1, row.Int(6), row.Int(12), row, 9, objId);
    if ((rc = EnsureRow(w, im::kExpiringObjects, &exp, objId, 4189, 4190)) != 0) return rc;
  }
  return CheckBackupGroupAttr(w, row);
}

// The first row of each node that is a member of a delta group: the
// node's delta-stored flag.
int CheckDeltaStored(Walk& w, const Row& row, std::set<int32_t>* nodesDone) {
  int32_t node = row.Int(0);
  if (row.Null(16) || row.Int(16) != 1 || row.Null(17) || Id64(row, 17) == 0) return 0;
  // insert answers false for a node already in the set, so its attributes are looked up once per
  // walk however many members it has. The set belongs to AuditBackups and outlives the commits.
  if (!nodesDone->insert(node).second) return 0;
  char name[ADM_NODE_NAME_MAX + 1] = {};
  int rc = admNodeNameForId(w.repair, node, name);
  if (rc != 0) {
    OUT_DIAG("Error %d getting name for node id %d.\n", rc, node);
    return kFailed;
  }
  NodeAttributes attributes{};
  rc = admGetNodeAttrs(w.repair, name, &attributes);
  if (rc == ADM_NODE_NOT_REGISTERED) return 0;
  // Answers 0 and 1 of the administration calls both let the check go on; a larger one ends the
  // walk. The same limit is used for setting the flag below.
  if (rc > 1) {
    OUT_DIAG("Error %d getting attributes for node %s.\n", rc, name);
    return kFailed;
  }
  if (attributes.deltaStored != 0) return 0;
  if (!w.fix) {
    OUT_DIAG("Delta-stored flag not set for node %s.~", name);
    return 0;
  }
  rc = admSetDeltaStored(w.repair, name);
  if (rc > 1) {
    OUT_DIAG("Error %d setting delta-stored flag for node %s (%d).~", rc, name, node);
    return kFailed;
  }
  OUT_DIAG("Delta-stored flag has been set for node %s.~", name);
  return 0;
}

// ---------------------------------------------------------------------------
// Archive.Objects
// ---------------------------------------------------------------------------

// Archive.Objects: 0 node, 1 file space, 2 type, 3 and 4 names, 5 copy
// group, 6 object id (the key), 7 insert date, 11 management class.
int CheckArchiveAttributes(Walk& w, Row& row) {
  // Checks an archive row against its Object.Ids row and its expiration row. The row itself is not
  // changed; repairs go to those two tables, or delete the object when its data is gone.
  uint64_t objId = Id64(row, 6);
  int32_t node = row.Int(0), fs = row.Int(1);
  Row ids;
  bool present = false, deleted = false;
  int rc = PrimaryIds(
      w, objId, 4191, 4192,
      [&](uint64_t size) { return NewIds(objId, 2, node, fs, row.Int(2), row.Text(3), row.Text(4), row.Int(5), size); },
      &ids, &present, &deleted);
  if (rc != 0 || deleted) return rc;
  if (present) {
    if (w.detail) {
      // In the backup-set file space the stored copy type is kept if it is 5; elsewhere the target
      // is 2. So a differing row with type 5 stays 5 in the backup-set file space and becomes 2 in
      // an ordinary one, and type 1 becomes 2 in both.
      int copyType = fs == kBackupSetFs ? ids.Int(1) : 2;
      bool differs = (ids.Int(1) != 2 && ids.Int(1) != 5) || ids.Int(2) != node || ids.Int(3) != fs ||
                     ids.Int(4) != row.Int(2) || ids.Int(7) != row.Int(5) || !SameText(ids, 5, row, 3) ||
                     !SameText(ids, 6, row, 4);
      if (differs) {
        if (w.fix) {
          outMsgf(4193, w.name, Hi(objId), Lo(objId));
          ids.SetShort(1, copyType == 5 ? 5 : 2);
          ids.SetInt(2, node);
          ids.SetInt(3, fs);
          ids.Set(4, tbInt8Column(row.Int(2)));
          ids.SetText(5, row.Text(3));
          ids.SetText(6, row.Text(4));
          ids.SetInt(7, row.Int(5));
          ids.SetShort(9, -1);
          if ((rc = Rewrite(w, im::kObjectIds, ids)) != 0) return rc;
        } else {
          outMsgf(4194, w.name, Hi(objId), Lo(objId));
        }
      }
    }
  }
  // A bad insert date is reported even under fix and not corrected. A null date passes.
  if (!DateOk(row, 7, true)) outMsgf(4205, w.name, Hi(objId), Lo(objId));
  Row exp = ExpiringRow(node, fs, fs == kBackupSetFs ? 5 : 2, row.Int(5), row.Int(11), row, 7, objId);
  return EnsureRow(w, im::kExpiringObjects, &exp, objId, 4195, 4196);
}

// ---------------------------------------------------------------------------
// SpaceMan.Objects and SpaceManExt.Objects
// ---------------------------------------------------------------------------

// SpaceMan.Objects: 0 node, 1 file space, 2 state, 3 external id (the key),
// 4 object id, 5 insert date, 8 file name. SpaceManExt.Objects: 0 external
// id (the key), 1 node, 2 file space, 3 and 4 empty.
int CheckSpaceManAttributes(Walk& w, Row& row, bool* deleted) {
  uint64_t objId = Id64(row, 4);
  int32_t node = row.Int(0), fs = row.Int(1);
  Row ids;
  bool present = false;
  int rc = PrimaryIds(
      w, objId, 4311, 4312,
      [&](uint64_t size) { return NewIds(objId, 4, node, fs, 2, row.Text(3), row.Text(8), 0, size); }, &ids,
      &present, deleted);
  // A row just added needs no comparison, and after a deletion there is nothing left to compare.
  // The caller reads *deleted to skip the external table too.
  if (rc != 0 || !present || *deleted) return rc;
  if (!w.detail) return 0;
  bool differs = ids.Int(1) != 4 || ids.Int(2) != node || ids.Int(3) != fs || ids.Int(4) != 2 ||
                 ids.Int(7) != 0 || !SameText(ids, 5, row, 3) || !SameText(ids, 6, row, 8);
  if (!differs) return 0;
  if (!w.fix) {
    outMsgf(4314, w.name, Hi(objId), Lo(objId), node, fs);
    return 0;
  }
  outMsgf(4313, w.name, Hi(objId), Lo(objId), node, fs);
  ids.SetShort(1, 4);
  ids.SetInt(2, node);
  ids.SetInt(3, fs);
  ids.Set(4, tbInt8Column(2));
  ids.SetText(5, row.Text(3));
  ids.SetText(6, row.Text(8));
  ids.SetInt(7, 0);
  ids.SetShort(9, -1);
  return Rewrite(w, im::kObjectIds, ids);
}

int FindOrAddSpaceManExternal(Walk& w, const Row& row) {
  uint64_t objId = Id64(row, 4);
  int32_t node = row.Int(0), fs = row.Int(1);
  Row ext(5);
  // The search copy is taken while `ext` holds just the key, the external id. Node and file space
  // are filled in afterwards, so `ext` ends as the row that should be stored, ready for an insert
  // or a rewrite.
  ext.SetText(0, row.Text(3));
  Row probe = ext;
  int rc = FetchRow(w, im::kSpaceManExtObjects, &probe);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  ext.SetInt(1, node);
  ext.SetInt(2, fs);
  if (rc == TB_NOT_FOUND) {
    if (!w.fix) {
      outMsgf(4316, w.name, Hi(objId), Lo(objId), node, fs);
      return 0;
    }
    outMsgf(4315, w.name, Hi(objId), Lo(objId), node, fs);
    return InsertRow(w, im::kSpaceManExtObjects, &ext);
  }
  if (!w.detail) return 0;
  // Node and file space must agree with the space-managed row and the two last columns must be
  // empty. This comparison is made with detail on; without it the row's existence is enough.
  if (probe.Int(1) == node && probe.Int(2) == fs && probe.Length(3) == 0 && probe.Length(4) == 0) return 0;
  if (!w.fix) {
    outMsgf(4318, w.name, Hi(objId), Lo(objId), node, fs);
    return 0;
  }
  outMsgf(4317, w.name, Hi(objId), Lo(objId), node, fs);
  return Rewrite(w, im::kSpaceManExtObjects, ext);
}

// ---------------------------------------------------------------------------
// Object.Ids
// ---------------------------------------------------------------------------

// The key of the "Archive.Objects" row that an "Object.Ids" row names.
Row ArchiveKey(const Row& ids, uint64_t objId) {
  // Maps the Object.Ids columns to their places in an archive row. CheckObjPrimary also uses the
  // result as the start of a re-created archive row, so what is set here is stored as well as
  // searched for.
  Row a(15);
  a.SetInt(0, ids.Int(2));
  a.SetInt(1, ids.Int(3));
  a.Set(2, tbInt8Column(ids.Int(4)));
  a.SetText(3, ids.Text(5));
  a.SetText(4, ids.Text(6));
  a.SetInt(5, ids.Int(7));
  a.Set(6, Id(objId));
  return a;
}

// The primary row of an "Object.Ids" row by its copy type (1, 2, 4): 0
// found, 8 missing, 4.
int OiFindPrimaryRow(Walk& w, const Row& ids, int copyType) {
  uint64_t objId = Id64(ids, 0);
  int rc = 0;
  if (copyType == 1) {
    // The state is part of the backup key but is not kept in Object.Ids, so both are tried, active
    // first. An answer other than TB_NOT_FOUND, found or failed, ends the search.
    for (int state : {1, 2}) {
      Row b(im::kBackupCols);
      b.SetInt(0, ids.Int(2));
      b.SetInt(1, ids.Int(3));
      b.Set(2, tbInt8Column(state));
      b.Set(3, tbInt8Column(ids.Int(4)));
      b.SetText(4, ids.Text(5));
      b.SetText(5, ids.Text(6));
      b.SetInt(6, ids.Int(7));
      b.Set(7, Id(objId));
      rc = FetchRow(w, im::kBackupObjects, &b);
      if (rc != TB_NOT_FOUND) return rc;
    }
    return IM_NOT_FOUND;
  }
  if (copyType == 2) {
    Row a = ArchiveKey(ids, objId);
    rc = FetchRow(w, im::kArchiveObjects, &a);
    return rc == TB_NOT_FOUND ? IM_NOT_FOUND : rc;
  }
  Row s(12);
  s.SetInt(0, ids.Int(2));
  s.SetInt(1, ids.Int(3));
  s.Set(2, tbInt8Column(1));
  s.SetText(3, ids.Text(5));
  rc = FetchRow(w, im::kSpaceManObjects, &s);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  // The object id is not part of this key. The external id can belong to a row for a different
  // object, and then this object has no primary row.
  if (rc == 0 && Id64(s, 4) != objId) return IM_NOT_FOUND;
  return rc;
}

int CheckObjPrimary(Walk& w, Row& ids) {
  uint64_t objId = Id64(ids, 0);
  int rc = 0;
  // The data is looked at first: when it is gone and the object is deleted under fix, there is no
  // primary row left to search for.
  if (Id64(ids, 8) != 0) {
    bool deleted = false;
    if ((rc = VerifyObjects(w, objId, &deleted)) != 0) return rc;
    if (deleted) return 0;
  }
  int copyType = ids.Int(1);
  if (copyType == 1 || copyType == 2 || copyType == 4) {
    rc = OiFindPrimaryRow(w, ids, copyType);
    if (rc != IM_NOT_FOUND) return rc;
    // The messages come in pairs, the repair's number followed by the finding's: 4177 says a
    // backup object without a primary row is deleted, 4178 that it was found.
    int fixed = copyType == 1 ? 4177 : copyType == 2 ? 4179 : 4319;
    if (!w.fix) {
      outMsgf(fixed + 1, w.name, Hi(objId), Lo(objId));
      return 0;
    }
    outMsgf(fixed, w.name, Hi(objId), Lo(objId));
    int count = 0;
    rc = imDeleteObject(&w.repair, objId, 1, 1, &count, 0, nullptr);
    if (rc != 0)
      OUT_DIAG("Error (%d) deleting inventory object(%d %d).~", rc, static_cast<int>(Hi(objId)),
               static_cast<int>(Lo(objId)));
    return 0;
  }
  if (copyType == 5) return 0;  // an object of a backup set: its primary row is its archive row
  // The copy type is none of the known ones, so the object is looked for in the three primary
  // tables in turn, and the first one that has it decides the type. `messages` runs parallel to
  // `types`.
  const int types[] = {1, 2, 4};
  const int messages[] = {4181, 4182, 4321};
  for (int i = 0; i < 3; ++i) {
    rc = OiFindPrimaryRow(w, ids, types[i]);
    if (rc == IM_NOT_FOUND) continue;
    if (rc != 0) return rc;
    if (!w.fix) return 0;
    outMsgf(messages[i], w.name, Hi(objId), Lo(objId));
    TableHandle* h = Open(w, im::kObjectIds);
    if (h == nullptr) return kFailed;
    ColumnVector up[im::kObjIdsCols] = {};
    up[0] = Id(objId);
    up[1] = tbInt16Column(types[i]);
    int u = tbUpdate(h, up, 1);
    return u == 0 ? 0 : Refused(w.name, u, 102, im::kObjectIds, __FILE__, __LINE__);
  }
  if (!w.fix) {
    outMsgf(4184, w.name, Hi(objId), Lo(objId));
    return 0;
  }
  // No primary table knows the object, yet its id row still exists. Under fix it is entered as an
  // archive copy dated now, with the names, node and file space of the id row. This takes three
  // writes in the one repair transaction, so a failure in a later one leads to the earlier ones
  // being rolled back.
  outMsgf(4183, w.name, Hi(objId), Lo(objId));
  Row a = ArchiveKey(ids, objId);
  SetDateNow(&a, 7);
  a.SetText(8, "");
  a.SetText(9, "");
  a.SetText(10, "");
  a.SetInt(11, 15);
  int rc2 = InsertRow(w, im::kArchiveObjects, &a);
  if (rc2 != 0) return rc2;
  // The re-created copy is whole at once: its id row names it an archive
  // copy and it has its expiration row, so the next audit finds it sound.
  TableHandle* h = Open(w, im::kObjectIds);
  if (h == nullptr) return kFailed;
  ColumnVector up[im::kObjIdsCols] = {};
  up[0] = Id(objId);
  up[1] = tbInt16Column(2);
  int u = tbUpdate(h, up, 1);
  if (u != 0) return Refused(w.name, u, 102, im::kObjectIds, __FILE__, __LINE__);
  Row exp(im::kExpiringCols);
  exp.SetInt(0, ids.Int(2));
  exp.SetInt(1, ids.Int(3));
  exp.SetShort(2, 2);
  exp.SetInt(3, ids.Int(7));
  exp.SetInt(4, 15);
  // The date is taken from the new archive row and not from the clock again, and the management
  // class above repeats that row's 15. CheckArchiveAttributes derives the expected expiration row
  // from these archive columns.
  exp.SetText(5, a.Text(7));
  exp.Set(6, Id(objId));
  int duplicate = 0;
  return InsertRow(w, im::kExpiringObjects, &exp, &duplicate);
}

// ---------------------------------------------------------------------------
// Expiring.Objects
// ---------------------------------------------------------------------------

// Expiring.Objects: 0 node, 1 file space, 2 copy type, 3 copy group, 4
// management class, 5 base date, 6 object id (the key), 7 flag.
int ExFindPrimaryRow(Walk& w, const Row& exp, const Row& ids) {
  // The names and object type come from the Object.Ids row, since an expiration row does not have
  // them. The answer is 0 for an inactive version, 50 when just an active one exists, and
  // IM_NOT_FOUND when there is neither.
  Row b(im::kBackupCols);
  b.SetInt(0, exp.Int(0));
  b.SetInt(1, exp.Int(1));
  b.Set(2, tbInt8Column(2));
  b.Set(3, tbInt8Column(ids.Int(4)));
  b.SetText(4, ids.Text(5));
  b.SetText(5, ids.Text(6));
  b.SetInt(6, exp.Int(3));
  b.Set(7, Id(Id64(exp, 6)));
  // The copy leaves `b` as a pure key, so that after a miss the state alone has to be changed for
  // the second search.
  Row probe = b;
  int rc = FetchRow(w, im::kBackupObjects, &probe);
  if (rc != TB_NOT_FOUND) return rc;
  b.Set(2, tbInt8Column(1));
  rc = FetchRow(w, im::kBackupObjects, &b);
  if (rc == 0) return 50;
  return rc == TB_NOT_FOUND ? IM_NOT_FOUND : rc;
}

int CheckExpPrimary(Walk& w, Row& exp) {
  uint64_t objId = Id64(exp, 6);
  Row ids;
  int rc = FetchIds(w, objId, &ids);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  bool finding = false;
  // Picks the message of a pair: under fix 4171, without it 4172. It also notes that the row is
  // bad, so that several findings on one row still lead to a single deletion at the end.
  auto report = [&](int fixed) {
    outMsgf(w.fix ? fixed : fixed + 1, w.name, Hi(objId), Lo(objId));
    finding = true;
  };
  if (rc == TB_NOT_FOUND) {
    report(4206);
  } else {
    // This finding names the row's node and file space as well as the object, so it cannot go
    // through `report`.
    if (exp.Int(0) != ids.Int(2) || exp.Int(1) != ids.Int(3)) {
      outMsgf(w.fix ? 4200 : 4201, w.name, exp.Int(0), exp.Int(1), Hi(objId), Lo(objId));
      finding = true;
    }
    if (!DateOk(exp, 5, true)) report(4202);
    int copyType = exp.Int(2);
    if (copyType == 1) {
      rc = ExFindPrimaryRow(w, exp, ids);
      // Both answers are findings. An expiration row is meant for an inactive version; one that
      // points at an active version (50) must go, as it could lead to the loss of the current
      // copy.
      if (rc == IM_NOT_FOUND || rc == 50) report(4171);
      else if (rc != 0) return rc;
    } else if (copyType == 2 || copyType == 5) {
      rc = OiFindPrimaryRow(w, ids, 2);
      if (rc == IM_NOT_FOUND) report(4173);
      else if (rc != 0) return rc;
    } else {
      report(4175);
    }
  }
  // The repair removes the expiration row and leaves the object and its id row alone.
  if (finding && w.fix) return DeleteRow(w, im::kExpiringObjects, exp);
  return 0;
}

// ---------------------------------------------------------------------------
// Backup.Groups
// ---------------------------------------------------------------------------

struct GroupMemory {
  // What is known of the leader last looked up. Rows of one group that follow each other share one
  // lookup: for a leader with 200 members it is read once, not 200 times.
  uint64_t leader = 0;
  int type = 0;
  bool bad = false;  // the remembered leader is missing or has no group type
};

void GroupTrace(bool deleted, int32_t node, int32_t fs, uint64_t group, uint64_t member) {
  if (deleted)
    TRACE(TR_AUDIT, "Invalid group member entry deleted - nodeId %d, fsId %d groupId %u %u, memberId %u %u.\n",
          node, fs, Hi(group), Lo(group), Hi(member), Lo(member));
  else
    TRACE(TR_AUDIT, "Invalid group member entry - nodeId %d, fsId %d groupId %u %u, memberId %u %u.\n", node, fs,
          Hi(group), Lo(group), Hi(member), Lo(member));
}

// The row is an invalid entry: reported, or deleted under fix.
int InvalidEntry(Walk& w, const Row& row) {
  int32_t node = row.Int(0), fs = row.Int(1);
  uint64_t group = Id64(row, 2), member = Id64(row, 3);
  if (!w.fix) {
    outMsgf(4479);
    GroupTrace(false, node, fs, group, member);
    return 0;
  }
  // The entry is deleted before the message, so message 4480 is not given for a deletion that
  // failed.
  int rc = DeleteRow(w, im::kBackupGroups, row);
  if (rc != 0) return rc;
  outMsgf(4480);
  GroupTrace(true, node, fs, group, member);
  return 0;
}

int CheckGroupMember(Walk& w, Row& row, GroupMemory* m) {
  int32_t node = row.Int(0), fs = row.Int(1);
  uint64_t group = Id64(row, 2), member = Id64(row, 3);
  if (node == 0 && fs == 0) {
    int rc = InvalidEntry(w, row);
    if (rc != 0) return rc;
  }
  // A new leader id starts the memory afresh. The object must have a backup row with a group type,
  // or the group is marked bad and under fix its dependents are deleted. An error in that deletion
  // does not end the walk; the entries themselves are still handled below.
  if (group != m->leader) {
    m->leader = group;
    m->type = 0;
    m->bad = false;
    int type = 0;
    uint64_t leaderGroup = 0;
    int rc = LeaderRow(w, group, &type, &leaderGroup);
    if (rc == kFailed) return rc;
    if (rc == 0 && type != 0) {
      m->type = type;
    } else {
      m->bad = true;
      if (w.fix) {
        int count = 0;
        if (DeleteDependents(w, node, fs, group, &count) == 0 && count > 0)
          OUT_DIAG("Missing or invalid group leader %u.%u.  %d dependent object(s) deleted.~", Hi(group), Lo(group),
                   count);
      }
    }
  }
  if (m->bad) return InvalidEntry(w, row);
  // An entry that names the leader as its own member needs no second lookup, since the leader has
  // just been found good.
  if (member == group) return 0;
  int type = 0;
  uint64_t memberGroup = 0;
  int rc = LeaderRow(w, member, &type, &memberGroup);
  if (rc == kFailed) return rc;
  // The member's own row must agree on both counts: it names this group and has the leader's type.
  // A member row of type 3 in a group whose leader is type 1 makes the entry invalid even if the
  // ids agree.
  if (rc == 0 && type == m->type && memberGroup == group) return 0;
  // A member of another group or type keeps its object; only this stale
  // entry goes, as for a member that is missing.
  return InvalidEntry(w, row);
}

// ---------------------------------------------------------------------------
// Filespaces, NodeId.Assignment, Authorization.Rules
// ---------------------------------------------------------------------------

// The node's counters row: 0 with it, 2 when missing, 4.
int FetchAssignment(Walk& w, int32_t node, Row* row) {
  *row = Row(4);
  // The row has four columns: 0 node, 1 next file-space id, 2 next rule id, and a third counter
  // that a new row starts at 1.
  row->SetInt(0, node);
  return FetchRow(w, im::kNodeIdAssignment, row);
}

// Keeps the node's next file-space id above the highest one in use. With `highest` 5, a stored 4
// or 5 becomes 6 under fix, and a stored 6 or 9 is left alone. Left too low, the counter would
// give out an id that is already taken.
int CheckFilespaceHWM(Walk& w, int32_t node, int32_t highest) {
  Row a;
  int rc = FetchAssignment(w, node, &a);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  if (rc == TB_NOT_FOUND) {
    if (!w.fix) {
      outMsgf(4166, w.name, node);
      return 0;
    }
    outMsgf(4165, w.name, node);
    Row n(4);
    n.SetInt(0, node);
    // The file-space counter starts above what the walk has met. The rule counter starts at 1 and
    // is raised by the rule check if the node has rules, so the file-space walk should come before
    // the rule walk.
    n.SetInt(1, highest + 1);
    n.SetInt(2, 1);
    n.SetInt(3, 1);
    return InsertRow(w, im::kNodeIdAssignment, &n);
  }
  if (a.Int(1) > highest) return 0;
  if (!w.fix) {
    outMsgf(4168, w.name, node);
    return 0;
  }
  outMsgf(4167, w.name, node);
  TableHandle* h = Open(w, im::kNodeIdAssignment);
  if (h == nullptr) return kFailed;
  ColumnVector up[4] = {tbInt32Column(node), tbInt32Column(highest + 1), {}, {}};
  int u = tbUpdate(h, up, 1);
  return u == 0 ? 0 : Refused(w.name, u, 102, im::kNodeIdAssignment, __FILE__, __LINE__);
}

int CheckAuthRuleHWM(Walk& w, int32_t node, int32_t highest) {
  Row a;
  int rc = FetchAssignment(w, node, &a);
  if (rc == TB_NOT_FOUND) return 0;  // the file-space walk reported the missing row
  if (rc != 0) return rc;
  if (a.Int(2) > highest) return 0;
  if (!w.fix) {
    outMsgf(4170, w.name, node);
    return 0;
  }
  outMsgf(4169, w.name, node);
  TableHandle* h = Open(w, im::kNodeIdAssignment);
  if (h == nullptr) return kFailed;
  // Column 2 is the one to change and the last argument of tbUpdate names it; the file-space
  // counter is updated with column 1 and argument 1. The two must be changed together.
  ColumnVector up[4] = {tbInt32Column(node), {}, tbInt32Column(highest + 1), {}};
  int u = tbUpdate(h, up, 2);
  return u == 0 ? 0 : Refused(w.name, u, 102, im::kNodeIdAssignment, __FILE__, __LINE__);
}

// A walk's start: its message (0: none) and its trace line.
void Start(const char* name, int message, const char* trace) {
  if (message != 0) outMsgf(message, name);
  TRACE(TR_AUDIT, "%s", trace);
}

// A walk over a primary object table: each row's file space checked when it
// is met, then `check`, then the object id in column `idColumn` kept for the
// seen-object table.
int RunPrimary(Walk& w, const char* table, int idColumn, const std::function<int(Walk&, Row&)>& check) {
  // Switches on the recording of ids for Object.Ids and Expiring.Objects, whose walks skip what
  // was checked here.
  w.recordIds = true;
  return Run(w, table, [&](Walk& w, Row& row, bool*) {
    int rc = NewFilespace(w, table, &row, row.Int(0), row.Int(1));
    // The row vanished while the lock was awaited. Its id is not recorded, so rows that still
    // point at the object are examined by the later walks.
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    if ((rc = check(w, row)) != 0) return rc;
    // Recorded after the check, also when findings were reported and left as they are. The later
    // walks then do not go through the same object again.
    w.ids.push_back(Id64(row, idColumn));
    return 0;
  });
}

// Locks and rereads a row of a table that points at the primary tables,
// whose node and file space stand in columns `nodeColumn` and the next; the
// row's node and file space become the previous ones. LockAndReread's
// answer.
int RereadPointer(Walk& w, const char* table, Row* row, int nodeColumn) {
  int32_t node = row->Int(nodeColumn), fs = row->Int(nodeColumn + 1);
  int rc = LockAndReread(w, table, row, node, fs);
  if (rc != 0) return rc;
  // Unlike NewFilespace, this does not check that the file space exists; the remembered values
  // serve just to save locks.
  w.havePrev = true;
  w.prevNode = row->Int(nodeColumn);
  w.prevFs = row->Int(nodeColumn + 1);
  return 0;
}

// The last node's high-water mark, checked after the walk in a repair
// transaction of its own.
int LastHighWater(Walk& w, int (*check)(Walk&, int32_t, int32_t), int32_t node, int32_t highest) {
  // A high-water mark is checked when the next node is met, so the last node is still open when
  // Run ends. Run has committed its transaction by then, hence a new one.
  if (BeginRepair(w) != 0) return kFailed;
  int rc = check(w, node, highest);
  if (rc != 0) {
    AbortRepair(w);
    return rc;
  }
  return CommitRepair(w);
}

}  // namespace

// ---------------------------------------------------------------------------
// The walks
// ---------------------------------------------------------------------------

int AuditBackups(int32_t, int32_t, const char* name, AuditControl* control, State* state) {
  Start(name, 4138, "Auditing ALL Backups\n");
  Walk w(name, control, state);
  // Kept outside the check so that it lasts over the batches and commits of the whole walk.
  std::set<int32_t> deltaNodes;
  return RunPrimary(w, im::kBackupObjects, 7, [&](Walk& w, Row& row) {
    int rc = CheckBackupAttributes(w, row);
    return rc != 0 ? rc : CheckDeltaStored(w, row, &deltaNodes);
  });
}

int AuditArchives(int32_t, int32_t, const char* name, AuditControl* control, State* state) {
  Start(name, 4139, "Auditing ALL Archives\n");
  Walk w(name, control, state);
  return RunPrimary(w, im::kArchiveObjects, 6, CheckArchiveAttributes);
}

int AuditSpaceManObjects(int32_t, int32_t, const char* name, AuditControl* control, State* state) {
  Start(name, 4310, "Auditing ALL Space managed objects\n");
  Walk w(name, control, state);
  return RunPrimary(w, im::kSpaceManObjects, 4, [](Walk& w, Row& row) {
    bool deleted = false;
    int rc = CheckSpaceManAttributes(w, row, &deleted);
    // After a deletion the external row is not looked for; otherwise it could be added again for
    // an object that is gone.
    return rc != 0 || deleted ? rc : FindOrAddSpaceManExternal(w, row);
  });
}

int imAuditExtSpaceMan(const char* name, AuditControl* control) {
  Start(name, 4307, "Auditing External Space Managed Objects\n");
  Walk w(name, control, nullptr);
  return Run(w, im::kSpaceManExtObjects, [](Walk& w, Row& ext, bool*) {
    int32_t node = ext.Int(1), fs = ext.Int(2);
    // This walk does not keep the previous file space, so it asks for the lock on each row it
    // checks.
    int rc = LockAndReread(w, im::kSpaceManExtObjects, &ext, node, fs, true);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    // The external row holds the external id, and with node, file space and state 1 that gives the
    // key of the space-managed row. An external row without such a partner has nothing to point to
    // and is deleted under fix.
    Row s(12);
    s.SetInt(0, node);
    s.SetInt(1, fs);
    s.Set(2, tbInt8Column(1));
    s.SetText(3, ext.Text(0));
    rc = FetchRow(w, im::kSpaceManObjects, &s);
    if (rc == 0) return 0;
    if (rc != TB_NOT_FOUND) return rc;
    if (!w.fix) {
      outMsgf(4309, w.name, node, fs);
      return 0;
    }
    outMsgf(4308, w.name, node, fs);
    return DeleteRow(w, im::kSpaceManExtObjects, ext);
  });
}

int AuditObjectIds(int32_t node, int32_t fs, const char* name, AuditControl* control, State* state) {
  Start(name, 0, "Auditing Object IDs\n");
  Walk w(name, control, state);
  return Run(w, im::kObjectIds, [&](Walk& w, Row& ids, bool* count) {
    // Passes over objects recorded by the primary walks that share this State, and rows outside
    // the asked node or file space, where 0 means no restriction. These rows are not counted, so
    // long stretches of them cause no empty commits. If the primary walks did not run first,
    // nothing is recorded and the objects are examined here in full.
    if (Seen(w.state, Id64(ids, 0)) || (node != 0 && ids.Int(2) != node) || (fs != 0 && ids.Int(3) != fs)) {
      *count = false;
      return 0;
    }
    int rc = RereadPointer(w, im::kObjectIds, &ids, 2);
    if (rc == 1) return 0;
    return rc != 0 ? rc : CheckObjPrimary(w, ids);
  });
}

int AuditExpiringObjects(int32_t, int32_t, const char* name, AuditControl* control, State* state) {
  Start(name, 0, "Auditing Expired Objects\n");
  Walk w(name, control, state);
  return Run(w, im::kExpiringObjects, [](Walk& w, Row& exp, bool* count) {
    // The primary walks have already compared the recorded objects with their expiration rows, so
    // what is left here is mainly rows whose object was not met there.
    if (Seen(w.state, Id64(exp, 6))) {
      *count = false;
      return 0;
    }
    int rc = RereadPointer(w, im::kExpiringObjects, &exp, 0);
    if (rc == 1) return 0;
    return rc != 0 ? rc : CheckExpPrimary(w, exp);
  });
}

int AuditGroupMembers(const char* name, AuditControl* control) {
  Start(name, 0, "Auditing Group Members\n");
  TRACE(TR_AUDIT, "Scaning Group Members Table \n");
  Walk w(name, control, nullptr);
  w.online = false;  // the group walk takes no locks
  // Lives for the whole walk, so a group that spans two batches or a commit does not cause a
  // second lookup of its leader.
  GroupMemory memory;
  return Run(w, im::kBackupGroups, [&](Walk& w, Row& row, bool*) { return CheckGroupMember(w, row, &memory); });
}

int imAuditFilespace(int32_t, int32_t, const char* name, AuditControl* control) {
  Start(name, 4137, "Auditing ALL FIlespaces\n");
  Walk w(name, control, nullptr);
  bool haveNode = false;
  int32_t node = 0, highest = 0;
  int rc = Run(w, im::kFilespaces, [&](Walk& w, Row& row, bool*) {
    int32_t rowNode = row.Int(0), fs = row.Int(1);
    int r = LockAndReread(w, im::kFilespaces, &row, rowNode, fs, true);
    if (r == 1) return 0;
    if (r != 0) return r;
    // Works on the order of the table: rows of one node follow each other, so a new node number
    // means the previous node is complete. Its mark is checked with the final `highest`, then the
    // new node is looked up and the count starts again at 0.
    if (!haveNode || rowNode != node) {
      if (haveNode && (r = CheckFilespaceHWM(w, node, highest)) != 0) return r;
      if ((r = admFindOrCreateNode(w.repair, w.name, rowNode, 0, w.control)) != 0) return r;
      haveNode = true;
      node = rowNode;
      highest = 0;
    }
    // The backup-set id is not one handed out by the node's counter; counted here, it would push
    // the counter far off.
    if (fs != kBackupSetFs && fs > highest) highest = fs;
    return 0;
  });
  // After a cancel, `highest` covers part of the node's file spaces at best, so the last check is
  // left out.
  if (rc != 0 || !haveNode || Cancelled(w)) return rc;
  return LastHighWater(w, CheckFilespaceHWM, node, highest);
}

int imAuditAuthRules(int32_t, const char* name, AuditControl* control) {
  Start(name, 0, "Auditing ALL Authorization Rules\n");
  Walk w(name, control, nullptr);
  bool haveNode = false, haveValid = false;
  int32_t node = 0, validNode = 0, highest = 0;
  std::string nodeName;
  int rc = Run(w, im::kAuthRules, [&](Walk& w, Row& rule, bool*) {
    int32_t ruleNode = rule.Int(0);
    int r = 0;
    // The locks belong to the repair transaction, so they are taken for a new node and again after
    // a commit, when havePrev is false. Here havePrev stands for the node lock; prevNode and
    // prevFs are not used.
    if (!haveNode || ruleNode != node || !w.havePrev) {
      if ((r = LockNode(w, ruleNode)) != 0) return r;
      w.havePrev = true;
      if (w.online) {
        r = FetchRow(w, im::kAuthRules, &rule);
        if (r == TB_NOT_FOUND) return 0;
        if (r != 0) return r;
      }
      if (!haveNode || ruleNode != node) {
        if ((r = NodeName(w, ruleNode, &nodeName)) != 0) return r;
        haveNode = true;
        node = ruleNode;
      }
    }
    int32_t fs = rule.Int(4);
    // A rule holds if its node has a name and its file space is defined; file space 0 ties the
    // rule to no particular one and needs no lookup.
    bool valid = !nodeName.empty() && (fs == 0 || ImIsFsDefined(w.repair, ruleNode, fs) == 1);
    if (valid) {
      // `node` follows the rules met, `validNode` the last node with a valid rule. A node whose
      // rules are all invalid therefore does not get its counter checked.
      if (haveValid && validNode != ruleNode) {
        if ((r = CheckAuthRuleHWM(w, validNode, highest)) != 0) return r;
        highest = 0;
      }
      if (!haveValid || validNode != ruleNode) highest = 0;
      haveValid = true;
      validNode = ruleNode;
      // Invalid rules do not raise the mark. With rules 3 and 4 valid and rule 9 invalid,
      // `highest` is 4 and the counter has to be at least 5.
      if (rule.Int(2) > highest) highest = rule.Int(2);
      return 0;
    }
    if (!w.fix) {
      outMsgf(4160, w.name, ruleNode, fs);
      return 0;
    }
    outMsgf(4159, w.name, ruleNode, fs);
    return DeleteRow(w, im::kAuthRules, rule);
  });
  if (rc != 0 || !haveValid || Cancelled(w)) return rc;
  return LastHighWater(w, CheckAuthRuleHWM, validNode, highest);
}

int imAuditNodeAssignments(int32_t, const char* name, AuditControl* control) {
  Start(name, 0, "Auditing ALL node assignment entries\n");
  Walk w(name, control, nullptr);
  return Run(
      w, im::kNodeIdAssignment,
      [](Walk& w, Row& row, bool*) {
        // An assignment row is valid as long as its node has a name. This walk is run unbatched:
        // its deletions share one repair transaction that is committed at the end of the table, so
        // a cancel or a failure on the way undoes them all.
        int32_t node = row.Int(0);
        int rc = LockNode(w, node);
        if (rc != 0) return rc;
        std::string nodeName;
        if ((rc = NodeName(w, node, &nodeName)) != 0) return rc;
        if (!nodeName.empty()) return 0;
        if (!w.fix) {
          OUT_DIAG("Node assignment for %d is not valid.~", node);
          return 0;
        }
        OUT_DIAG("Deleteing node assignment for %d.~", node);
        return DeleteRow(w, im::kNodeIdAssignment, row);
      },
      false);
}

}  // namespace imaudit
