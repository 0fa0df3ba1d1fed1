// Space-managed files: the row of each migrated file, the index from its
// external id to its owner, and its object id row; their inserts, imports
// and changes, the recall by external id and the listings.
#include <cstring>

#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "inventory/im_spacemg.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"

using namespace im;

namespace {

// Row arrays of this width start zeroed and a function fills in just the columns it has values
// for; columns 6, 10 and 11 are never set here. The column numbers used below (4 object id, 7
// object information, 8 file name, 9 management class) must agree between InsertRows, the updates
// and FillRecord.
constexpr int kSmCols = 12;
constexpr int kDuplicateExtId = 22;  // import: the external id is in use
// Answer of imRetrieveSpaceMg when the index row names another node than the caller's; the
// record's nodeId and fsId are already filled in by then.
constexpr int kNotOwner = 23;
constexpr int kExtCols = 5;
constexpr int kIdsCols = 12;

// A fetched row together with the buffer its fetch is given. String columns are pointers, so the
// two must live and move together.
struct SmRow {
  ColumnVector col[kSmCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};
// The queries lay an SmRow directly over rowSpace by a cast, so a row that outgrew it would write
// past the record; this stops the build instead.
static_assert(sizeof(SmRow) <= sizeof(SpaceMgRecord::rowSpace), "a record holds a space-managed row");

struct ExtRow {
  ColumnVector col[kExtCols];
  unsigned char buffer[128];
};
static_assert(sizeof(ExtRow) <= sizeof(SpaceMgExtQuery::rowSpace), "a query holds an index row");

// Gives a pointer into the column's own memory, not a copy. A null or non-string column becomes an
// empty string of length 0, so callers need no null test; the size to go by is the length, not a
// terminator.
const char* Bytes(const ColumnVector& c, int32_t* length) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    *length = 0;
    return "";
  }
  *length = static_cast<int32_t>(c.value);
  return static_cast<const char*>(c.pointer);
}

// An external id longer than its column is refused before anything is
// written (the index's key would not hold it).
bool ValidExtId(const char* extId, int32_t length) {
  if (extId != nullptr && length > 0 && length <= IM_EXT_ID_MAX) return true;
  OUT_DIAG("External object id of %d bytes refused (1 to %d).~", length, IM_EXT_ID_MAX);
  return false;
}

// A file name or object information of length 0 passes, unlike the external id, which needs at
// least one byte.
bool ValidTexts(const ImSpaceMgInsert* f) {
  if (!ValidExtId(f->extId, f->extIdLength)) return false;
  if (f->fileNameLength < 0 || f->fileNameLength > IM_FS_NAME_MAX || f->objInfoLength < 0) {
    OUT_DIAG("File name of %d bytes refused for a space-managed object.~", f->fileNameLength);
    return false;
  }
  return true;
}

int Open(tmTxnDesc* txn, const char* table, TableHandle** h) {
  // A handle that is already set is reused, so callers may pass a descriptor's handle again and
  // again within a transaction. This is also why local handles must start as nullptr.
  if (*h != nullptr) return 0;
  int rc = tbOpen(txn, table, h);
  if (rc != 0) {
    *h = nullptr;
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return IM_INTERNAL;
  }
  return 0;
}

// An insert's failure: `duplicate` for an existing key, 16 and 15 for a
// full database and log, 19 after message 102.
int Inserted(int rc, int duplicate, const char* table) {
  if (rc == 0) return 0;
  // The caller decides what an existing key means: InsertRows passes 22 for the index on import,
  // IM_SM_EXISTS for an ordinary conflict and IM_INTERNAL for an object id already present. It is
  // tested before MapChange so that a duplicate writes no message 102.
  if (rc == TB_DUPLICATE) return duplicate;
  return MapChange(__FILE__, __LINE__, 102, rc, table);
}

// Fills the four key columns that address one row. The third is the column FillRecord reads as the
// state and is fixed at 1 here, so keyed reads, updates and deletes reach rows of state 1; only
// the listing can ask for another state.
void SmKey(ColumnVector* row, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength) {
  Int32(row[0], nodeId);
  Int32(row[1], fsId);
  Int8(row[2], 1);
  Text(row[3], extId, extIdLength);
}

// The three rows of a migrated file, in the order given.
int InsertRows(const ImSpaceMgInsert* f, TableHandle* sm, TableHandle* ext, TableHandle* ids, bool extFirst,
               int16_t hdrSize) {
  ColumnVector smRow[kSmCols]{};
  SmKey(smRow, f->nodeId, f->fsId, f->extId, f->extIdLength);
  Int64(smRow[4], f->objId);
  unsigned char date[PACKED_DATE_LENGTH];
  Date(smRow[5], date, f->insDate);
  Text(smRow[7], f->objInfo, f->objInfoLength);
  Text(smRow[8], f->fileName, f->fileNameLength);
  Int32(smRow[9], f->mcId);
  ColumnVector extRow[kExtCols]{};
  Text(extRow[0], f->extId, f->extIdLength);
  Int32(extRow[1], f->nodeId);
  Int32(extRow[2], f->fsId);
  int rc;
  // The order decides which conflict is reported. The index is keyed by the external id alone, the
  // main table by node and filespace too. Say node 5 owns an id and it is added for node 7: the
  // main row goes in and the index refuses. Import tries the index first and answers 22 before
  // writing anything; an insert answers IM_SM_EXISTS whichever table refuses. A row already
  // written is not removed here, so the caller must not commit after a failure.
  if (extFirst) {
    rc = Inserted(tbInsert(ext, extRow), kDuplicateExtId, kSpaceManExtObjects);
    if (rc == 0) rc = Inserted(tbInsert(sm, smRow), IM_SM_EXISTS, kSpaceManObjects);
  } else {
    rc = Inserted(tbInsert(sm, smRow), IM_SM_EXISTS, kSpaceManObjects);
    if (rc == 0) rc = Inserted(tbInsert(ext, extRow), IM_SM_EXISTS, kSpaceManExtObjects);
  }
  if (rc != 0) return rc;
  // This row is keyed by the object id and repeats the owner, external id and file name, so a
  // change of name must reach it as well (imUpdateSpaceMgAlias).
  ColumnVector idsRow[kIdsCols]{};
  Int64(idsRow[0], f->objId);
  Int16(idsRow[1], 4);
  Int32(idsRow[2], f->nodeId);
  Int32(idsRow[3], f->fsId);
  Int8(idsRow[4], 2);
  Text(idsRow[5], f->extId, f->extIdLength);
  Text(idsRow[6], f->fileName, f->fileNameLength);
  Int32(idsRow[7], 0);
  Int64(idsRow[8], f->size);
  Int16(idsRow[9], hdrSize);
  return Inserted(tbInsert(ids, idsRow), IM_INTERNAL, kObjectIds);
}

// Takes the lock for a change and also yields the descriptor whose table handles the caller then
// uses, so it has to come before any Open on that descriptor. Callers that know only the external
// id pass 0 as the object id.
int LockChange(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t objId, int mode, imTxnDesc** d) {
  int rc = ImLockCopyType(txn, d, 4, nodeId, fsId, objId, mode, __FILE__, __LINE__);
  if (rc != 0)
    TRACE(TR_IMLOCK, "Error %d locking node %d, filespace %d, object %u.%u.\n", rc, nodeId, fsId,
          static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
  return rc;
}

// Updates one column of the current row of the external id: 0, 8, 15, 16,
// 19.
int UpdateColumn(tmTxnDesc* txn, imTxnDesc* d, int32_t nodeId, int32_t fsId, const char* extId,
                 int32_t extIdLength, int column, const ColumnVector& value) {
  if (Open(txn, kSpaceManObjects, &d->spaceManHandle) != 0) return IM_INTERNAL;
  ColumnVector row[kSmCols]{};
  SmKey(row, nodeId, fsId, extId, extIdLength);
  // The row carries just the key and the new value; the column number tells tbUpdate which one to
  // change. A rebind, for example, passes 9 and leaves the file name in column 8 as it was.
  row[column] = value;
  int rc = tbUpdate(d->spaceManHandle, row, column);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  return MapChange(__FILE__, __LINE__, 103, rc, kSpaceManObjects);
}

// The record's strings point into `row`, so they last only as long as that row is neither fetched
// into again nor released. That is why callers place the row in the record's own rowSpace.
void FillRecord(SpaceMgRecord* r, SmRow* row) {
  r->nodeId = tbIntColumn(row->col[0], 0);
  r->fsId = tbIntColumn(row->col[1], 0);
  r->state = static_cast<uint8_t>(tbIntColumn(row->col[2], 0));
  r->extId = Bytes(row->col[3], &r->extIdLength);
  r->objId = GetInt64(row->col[4]);
  r->insDate = GetDate(row->col[5]);
  r->objInfo = Bytes(row->col[7], &r->objInfoLength);
  r->fileName = Bytes(row->col[8], &r->fileNameLength);
  r->mcId = tbIntColumn(row->col[9], 0);
}

// The object's retrieve order, zeros when it cannot be had.
void Order(tmTxnDesc* txn, SpaceMgRecord* r) {
  // A failure here is not passed on: the row was read correctly, and the caller still gets it,
  // with a zeroed order.
  if (RetrieveOrder(txn, r->objId, &r->rtrvOrder, false) != 0) std::memset(&r->rtrvOrder, 0, sizeof r->rtrvOrder);
}

}  // namespace

// Refuses bad input before taking the lock, and a class without a destination before opening a
// table, so those refusals leave no row behind.
int imInsertSpaceMg(const ImSpaceMgInsert* f) {
  if (f->size == 0) {
    OUT_DIAG("Zero bitfile size for spacemg object.~");
    return IM_INTERNAL;
  }
  if (!ValidTexts(f)) return IM_INTERNAL;
  imTxnDesc* d = nullptr;
  int rc = LockChange(f->transaction, f->nodeId, f->fsId, f->objId, xixLock, &d);
  if (rc != 0) return rc;
  char pool[PM_NAME_SIZE];
  // The pool name is not used further; the call only proves that the management class has a
  // destination in this domain.
  if (pmGetSpaceMgDest(f->domain, f->mcId, pool) != 0) return IM_NO_DESTINATION;
  if (Open(f->transaction, kSpaceManObjects, &d->spaceManHandle) != 0 ||
      Open(f->transaction, kSpaceManExtObjects, &d->spaceManExtHandle) != 0 ||
      Open(f->transaction, kObjectIds, &d->objIdsHandle) != 0)
    return IM_INTERNAL;
  return InsertRows(f, d->spaceManHandle, d->spaceManExtHandle, d->objIdsHandle, false, f->hdrSize);
}

// Differs from imInsertSpaceMg in that the filespace must already be defined, the filespace itself
// is locked, the handles are local, the index is written first and the header size is stored as 0.
int imImportSpaceMg(const ImSpaceMgInsert* f) {
  if (f->size == 0) {
    OUT_DIAG("Zero bitfile size for spacemg object.~");
    return IM_INTERNAL;
  }
  if (!ValidTexts(f)) return IM_INTERNAL;
  tmTxnDesc* txn = f->transaction;
  if (!ImIsFsDefined(txn, f->nodeId, f->fsId)) return IM_FS_NOT_DEFINED;
  if (ImLockFileSpace(txn, f->nodeId, f->fsId, xixLock) != 0) return IM_LOCK_REFUSED;
  char pool[PM_NAME_SIZE];
  if (pmGetSpaceMgDest(f->domain, f->mcId, pool) != 0) return IM_NO_DESTINATION;
  // Must succeed before the rows are written; otherwise the import ends with none of them
  // inserted.
  if (ImForgetCompressionForImport() != 0) return IM_INTERNAL;
  TableHandle *sm = nullptr, *ext = nullptr, *ids = nullptr;
  if (Open(txn, kSpaceManObjects, &sm) != 0 || Open(txn, kSpaceManExtObjects, &ext) != 0 ||
      Open(txn, kObjectIds, &ids) != 0)
    return IM_INTERNAL;
  return InsertRows(f, sm, ext, ids, true, 0);
}

// Changes only the management class column. The domain is not stored; it serves to check that the
// new class has a destination, and a class without one leaves the row untouched.
int imRebindSpaceMg(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                    uint32_t domain, int32_t mcId) {
  if (!ValidExtId(extId, extIdLength)) return IM_INTERNAL;
  imTxnDesc* d = nullptr;
  int rc = LockChange(txn, nodeId, fsId, 0, xixLock, &d);
  if (rc != 0) return rc;
  char pool[PM_NAME_SIZE];
  if (pmGetSpaceMgDest(domain, mcId, pool) != 0) return IM_NO_DESTINATION;
  ColumnVector value;
  Int32(value, mcId);
  return UpdateColumn(txn, d, nodeId, fsId, extId, extIdLength, 9, value);
}

// The object information stands only in the main row, so one update is enough and the object id is
// never needed.
int imUpdateSpaceMgObjInfo(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                           const char* objInfo, int32_t objInfoLength) {
  if (!ValidExtId(extId, extIdLength)) return IM_INTERNAL;
  imTxnDesc* d = nullptr;
  int rc = LockChange(txn, nodeId, fsId, 0, xixLock, &d);
  if (rc != 0) return rc;
  ColumnVector value;
  Text(value, objInfo, objInfoLength);
  return UpdateColumn(txn, d, nodeId, fsId, extId, extIdLength, 7, value);
}

// The file name is held in two tables, so both rows must change in the same transaction. Unlike
// the other changes here, this one asks for xLock.
int imUpdateSpaceMgAlias(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                         const char* fileName, int32_t fileNameLength) {
  if (!ValidExtId(extId, extIdLength)) return IM_INTERNAL;
  if (fileNameLength < 0 || fileNameLength > IM_FS_NAME_MAX) {
    OUT_DIAG("File name of %d bytes refused for a space-managed object.~", fileNameLength);
    return IM_INTERNAL;
  }
  imTxnDesc* d = nullptr;
  int rc = LockChange(txn, nodeId, fsId, 0, xLock, &d);
  if (rc != 0) return rc;
  if (Open(txn, kSpaceManObjects, &d->spaceManHandle) != 0) return IM_INTERNAL;
  SmRow row;
  std::memset(row.col, 0, sizeof row.col);
  SmKey(row.col, nodeId, fsId, extId, extIdLength);
  // The second table is keyed by the object id, which the caller does not know; the row is fetched
  // first to get it.
  rc = tbFetch(d->spaceManHandle, row.col, row.buffer, sizeof row.buffer);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSpaceManObjects);
    return IM_INTERNAL;
  }
  uint64_t objId = GetInt64(row.col[4]);
  ColumnVector value;
  Text(value, fileName, fileNameLength);
  rc = UpdateColumn(txn, d, nodeId, fsId, extId, extIdLength, 8, value);
  if (rc != 0) return rc;
  if (Open(txn, kObjectIds, &d->objIdsHandle) != 0) return IM_INTERNAL;
  ColumnVector ids[kIdsCols]{};
  Int64(ids[0], objId);
  // The same value goes into column 6 here and column 8 of the main row.
  ids[6] = value;
  rc = tbUpdate(d->objIdsHandle, ids, 6);
  if (rc == 0) return 0;
  if (rc == TB_DB_FULL || rc == TB_LOG_FULL) return MapChange(__FILE__, __LINE__, 103, rc, kObjectIds);
  // A missing object id row ends here too, as message 103 and 19. IM_NOT_FOUND is kept for a file
  // with no main row.
  outMsgf(103, __FILE__, __LINE__, rc, kObjectIds);
  return IM_INTERNAL;
}

int imDeleteSpaceMg(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength) {
  if (!ValidExtId(extId, extIdLength)) return IM_INTERNAL;
  imTxnDesc* d = nullptr;
  int rc = LockChange(txn, nodeId, fsId, 0, xixLock, &d);
  if (rc != 0) return rc;
  // All three tables are opened before the first delete, so a table that cannot be opened fails
  // the call while every row is still in place.
  if (Open(txn, kSpaceManObjects, &d->spaceManHandle) != 0 ||
      Open(txn, kSpaceManExtObjects, &d->spaceManExtHandle) != 0 || Open(txn, kObjectIds, &d->objIdsHandle) != 0)
    return IM_INTERNAL;
  SmRow row;
  std::memset(row.col, 0, sizeof row.col);
  SmKey(row.col, nodeId, fsId, extId, extIdLength);
  // The delete also hands back the removed row. Its column 4 is the only source of the object id
  // needed for the remaining steps, so this table has to come first.
  rc = tbDelete(d->spaceManHandle, row.col, row.buffer, sizeof row.buffer);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kSpaceManObjects);
    return IM_INTERNAL;
  }
  uint64_t objId = GetInt64(row.col[4]);
  // The two halves are for the messages only: object id 0x0000000100000005 is shown as 1.5.
  unsigned hi = static_cast<unsigned>(objId >> 32), lo = static_cast<unsigned>(objId);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  ColumnVector ext[kExtCols]{};
  Text(ext[0], extId, extIdLength);
  rc = tbDelete(d->spaceManExtHandle, ext, scratch, sizeof scratch);
  // The main row was just found, so a missing index row means the tables disagree. It is reported
  // as 19, not as IM_NOT_FOUND, which would tell the caller that there was no such file.
  if (rc == TB_NOT_FOUND) {
    OUT_DIAG("External object id %.*s not found in %s (internal object id %d.%d).~", extIdLength, extId,
             kSpaceManExtObjects, static_cast<int>(hi), static_cast<int>(lo));
    return IM_INTERNAL;
  }
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kSpaceManExtObjects);
    return IM_INTERNAL;
  }
  ColumnVector ids[kIdsCols]{};
  Int64(ids[0], objId);
  rc = tbDelete(d->objIdsHandle, ids, scratch, sizeof scratch);
  if (rc == TB_NOT_FOUND) {
    OUT_DIAG("Object id %d.%d not found in %s.~", static_cast<int>(hi), static_cast<int>(lo), kObjectIds);
    return IM_INTERNAL;
  }
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  // The stored data goes last, once all three rows are deleted. An error here still fails the
  // call, so the caller must not commit the row deletes.
  rc = im::ImDeleteBitfile(txn, objId, 0);
  if (rc != 0) {
    OUT_DIAG("Error %d deleting bitfile %d.%d for space-managed object %.*s.~", rc, static_cast<int>(hi),
             static_cast<int>(lo), extIdLength, extId);
    return IM_INTERNAL;
  }
  return 0;
}

// Works in two steps: the index gives the external id's owner and filespace, and these complete
// the key of the main row.
int imRetrieveSpaceMg(tmTxnDesc* txn, const char* extId, int32_t extIdLength, int32_t nodeId,
                      SpaceMgRecord* record) {
  if (!ValidExtId(extId, extIdLength)) return IM_INTERNAL;
  TableHandle *ext = nullptr, *sm = nullptr;
  if (Open(txn, kSpaceManExtObjects, &ext) != 0) return IM_INTERNAL;
  ExtRow e;
  std::memset(e.col, 0, sizeof e.col);
  Text(e.col[0], extId, extIdLength);
  int rc = tbFetch(ext, e.col, e.buffer, sizeof e.buffer);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSpaceManExtObjects);
    return IM_INTERNAL;
  }
  int32_t owner = tbIntColumn(e.col[1], 0), fsId = tbIntColumn(e.col[2], 0);
  // Set before the owner is compared, so that a caller answered with 23 can see which node and
  // filespace hold the file.
  record->nodeId = owner;
  record->fsId = fsId;
  if (owner != nodeId) return kNotOwner;
  // The lock can only be taken now, because the filespace was unknown until the index was read.
  // From here on every path must reach the unlock at the end.
  if (ImLockFileSpace(txn, owner, fsId, sLock) != 0) return IM_LOCK_REFUSED;
  auto* row = reinterpret_cast<SmRow*>(record->rowSpace);
  std::memset(row->col, 0, sizeof row->col);
  SmKey(row->col, owner, fsId, extId, extIdLength);
  rc = Open(txn, kSpaceManObjects, &sm);
  if (rc == 0) rc = tbFetch(sm, row->col, row->buffer, sizeof row->buffer);
  // The key texts are the caller's: the record keeps its own.
  if (rc == 0) rc = KeepKeyTexts(row->col, 4, kSmCols, row->buffer, sizeof row->buffer, kSpaceManObjects);
  if (rc == 0) {
    FillRecord(record, row);
    Order(txn, record);
  } else if (rc == TB_NOT_FOUND) {
    rc = IM_NOT_FOUND;
  } else if (rc != IM_INTERNAL) {
    outMsgf(106, __FILE__, __LINE__, rc, kSpaceManObjects);
    rc = IM_INTERNAL;
  }
  ImUnlockFileSpace(txn, owner, fsId);
  return rc;
}

int imGetSpaceMgObjId(tmTxnDesc* txn, const char* extId, int32_t extIdLength, int32_t nodeId, int32_t fsId,
                      uint64_t* objId) {
  *objId = 0;
  if (!ValidExtId(extId, extIdLength)) return IM_INTERNAL;
  // A filespace being deleted answers as if the file were gone, even if its row can still be read.
  if (imCheckFSDeletion(nodeId, fsId)) return IM_NOT_FOUND;
  TableHandle* sm = nullptr;
  if (Open(txn, kSpaceManObjects, &sm) != 0) return IM_INTERNAL;
  SmRow row;
  std::memset(row.col, 0, sizeof row.col);
  SmKey(row.col, nodeId, fsId, extId, extIdLength);
  int rc = tbFetch(sm, row.col, row.buffer, sizeof row.buffer);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSpaceManObjects);
    return IM_INTERNAL;
  }
  *objId = GetInt64(row.col[4]);
  return 0;
}

// The caller sets nodeId, fsId, state and wantOrder beforehand. A filespace being deleted gives a
// successful open with an empty listing, so the first imGetNextSpaceMg returns 1.
int imOpenSpaceMgQuery(tmTxnDesc* txn, SpaceMgQuery* q) {
  q->transaction = txn;
  q->table = nullptr;
  q->empty = 0;
  if (imCheckFSDeletion(q->nodeId, q->fsId)) {
    q->empty = 1;
    return 0;
  }
  if (Open(txn, kSpaceManObjects, &q->table) != 0) return IM_INTERNAL;
  ColumnVector key[3];
  Int32(key[0], q->nodeId);
  Int32(key[1], q->fsId);
  Int8(key[2], q->state);
  // State 0 means every state. With state 1 the bounds use three columns; with state 0 they use
  // two, and the third key column, though filled, is ignored. Using the same key for both bounds
  // selects all rows that share it.
  int n = q->state != 0 ? 3 : 2;
  if (tbSearchBounds(q->table, key, n, 0, key, n, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kSpaceManObjects);
    return IM_INTERNAL;
  }
  return 0;
}

int imGetNextSpaceMg(SpaceMgQuery* q) {
  if (q->empty || q->table == nullptr) return 1;
  // The lock is held for one row at a time, not for the whole listing, so rows may change between
  // two calls.
  if (ImLockFileSpace(q->transaction, q->nodeId, q->fsId, sLock) != 0) return IM_LOCK_REFUSED;
  // Each call reuses the same space: the strings of the previous result are gone after the next
  // fetch, and a caller that needs them longer must copy them.
  auto* row = reinterpret_cast<SmRow*>(q->result.rowSpace);
  int rc = tbFetchNext(q->table, row->col, row->buffer, sizeof row->buffer);
  if (rc == 0) {
    FillRecord(&q->result, row);
    if (q->wantOrder)
      Order(q->transaction, &q->result);
    else
      std::memset(&q->result.rtrvOrder, 0, sizeof q->result.rtrvOrder);
  }
  // Released before the result is examined, so the end of the listing and a failed fetch leave no
  // lock behind either.
  ImUnlockFileSpace(q->transaction, q->nodeId, q->fsId);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND) return 1;
  outMsgf(106, __FILE__, __LINE__, rc, kSpaceManObjects);
  return IM_INTERNAL;
}

int imCloseSpaceMgQuery(SpaceMgQuery* /*query*/) { return 0; }

// Searches by external id alone, so neither owner nor filespace is needed, and no filespace is
// locked or checked for deletion.
int imOpenSpaceMgExt(tmTxnDesc* txn, SpaceMgExtQuery* q) {
  q->table = nullptr;
  if (!ValidExtId(q->extId, q->extIdLength)) return IM_INTERNAL;
  if (Open(txn, kSpaceManExtObjects, &q->table) != 0) return IM_INTERNAL;
  ColumnVector key[1];
  Text(key[0], q->extId, q->extIdLength);
  if (tbSearchBounds(q->table, key, 1, 0, key, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kSpaceManExtObjects);
    return IM_INTERNAL;
  }
  return 0;
}

// Returns 0 with a row, 1 at the end or when the open left no table, and IM_INTERNAL after message
// 106.
int imGetNextSpaceMgExt(SpaceMgExtQuery* q) {
  if (q->table == nullptr) return 1;
  auto* row = reinterpret_cast<ExtRow*>(q->rowSpace);
  int rc = tbFetchNext(q->table, row->col, row->buffer, sizeof row->buffer);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSpaceManExtObjects);
    return IM_INTERNAL;
  }
  // Points into rowSpace, so it holds until the next call on this query.
  q->rowExtId = Bytes(row->col[0], &q->rowExtIdLength);
  q->nodeId = tbIntColumn(row->col[1], 0);
  q->fsId = tbIntColumn(row->col[2], 0);
  return 0;
}

int imCloseSpaceMgExt(SpaceMgExtQuery* /*query*/) { return 0; }

int imSmObjectsExist(tmTxnDesc* txn, int* exists) {
  *exists = 0;
  TableHandle* sm = nullptr;
  if (Open(txn, kSpaceManObjects, &sm) != 0) return IM_INTERNAL;
  SmRow row;
  std::memset(row.col, 0, sizeof row.col);
  // With every key column zeroed the search starts at the low end of the table, so one fetch tells
  // whether there is any row at all, whatever its node or state.
  int rc = tbCeil(sm, row.col, 0, row.buffer, sizeof row.buffer);
  if (rc == 0) *exists = 1;
  else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kSpaceManObjects);
    return IM_INTERNAL;
  }
  return 0;
}
