// The local backend of the table calls (server role): catalogue tables are
// B-trees of the database engine named in its object directory, their rows
// records of an encoded key (the key columns) and encoded data (the other
// columns). This file opens, creates and destroys tables and changes rows;
// table/tb_local_scan.cpp positions and scans, table/tb_local_temp.cpp keeps
// the temporary tables. See table/README.md, "Local tables".
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/tbtree.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb_local_int.h"

namespace tb {

namespace {

// The open-table record hangs off the instance's type state after the scan
// position (bytes 0 to 7, TbSetScanPos).
constexpr int kHandleSlot = 8;

void SetInstanceHandle(DbOpenInstance* instance, TbLocalTable* t) {
  std::memcpy(instance->typeState + kHandleSlot, &t, sizeof(t));
}

TbLocalTable* InstanceHandle(DbOpenInstance* instance) {
  TbLocalTable* t = nullptr;
  std::memcpy(&t, instance->typeState + kHandleSlot, sizeof(t));
  return t;
}

// The engine's close action: the record of a handle goes with its instance.
void CloseInstance(DbOpenInstance* instance) {
  TbLocalTable* t = InstanceHandle(instance);
  if (t == nullptr) return;
  SetInstanceHandle(instance, nullptr);
  TbLocalFree(t);
}

int MapTreeCode(int rc) {
  switch (rc) {
    case TB_TREE_OK: return TB_OK;
    case TB_TREE_DUPLICATE: return TB_DUPLICATE;
    case TB_TREE_NOT_FOUND: return TB_NOT_FOUND;
    case TB_TREE_NO_PAGE: return TB_DB_FULL;
    case TB_TREE_NO_LOG: return TB_LOG_FULL;
    case TB_TREE_DAMAGED: return TB_DAMAGED;
    default: return rc;
  }
}

bool HasInfinity(const ColumnVector* row, int count) {
  for (int i = 0; i < count; ++i)
    if (row[i].type == TB_COL_PLUS_INFINITY || row[i].type == TB_COL_MINUS_INFINITY) return true;
  return false;
}

// The string and packed-decimal bytes of `count` columns.
long ContentBytes(const ColumnVector* row, int count) {
  long n = 0;
  for (int i = 0; i < count; ++i)
    if (row[i].type == TB_COL_STRING || (row[i].type == TB_COL_EXTENDED && row[i].subtype == TB_EXT_PACKED))
      n += row[i].value;
  return n;
}

// -1 from the encoder: a row too long (10) or a column no row may hold (8).
int EncodeRefusal(const ColumnVector* row, int count) {
  return ContentBytes(row, count) > TB_MAX_CONTENT ? TB_TOO_LONG : TB_BAD_COUNTS;
}

}  // namespace

// ===========================================================================
// Open-table records
// ===========================================================================

TbLocalTable* TbLocalNew(DbOpenInstance* instance, dbObjDesc* desc, tmTxnDesc* tid, uint32_t root) {
  auto* t = static_cast<TbLocalTable*>(PK_ALLOC(sizeof(TbLocalTable)));
  if (t == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "smTbHandle", static_cast<int>(sizeof(TbLocalTable)));
    return nullptr;
  }
  std::memset(static_cast<void*>(t), 0, offsetof(TbLocalTable, low));
  t->handle.local = t;
  std::snprintf(t->handle.name, sizeof(t->handle.name), "%s", desc->name);
  t->instance = instance;
  t->desc = desc;
  t->tid = tid;
  t->root = root;
  t->pos.page = -1;
  t->hintPage = -1;
  TbInsertHintReset(&t->insertHint);
  if (tid != nullptr) {
    tmidx index = tmGetTmidx(tid);
    t->handle.tmidx0 = index.word0;
    t->handle.tmidx1 = index.word1;
  }
  return t;
}

void TbLocalFree(TbLocalTable* t) { PK_FREE(t); }

void TbLocalLatch(TbLocalTable* t, bool exclusive) {
  if (exclusive)
    dbObjXLatch(t->instance);
  else
    dbObjSLatch(t->instance);
}

void TbLocalUnlatch(TbLocalTable* t) { dbObjUnlatch(t->instance); }

// A split or merge: under the table's exclusive latch, inside a savepoint
// of the transaction taken first. The engine lets one thread of a
// transaction at a time hold savepoints (a nested top action is one); a
// thread that waited for that while holding the exclusive latch would stop
// another thread of its transaction that holds a savepoint and waits for the
// latch.
void TbLocalStructureBegin(TbLocalTable* t) {
  if (t->temp == nullptr) dbBeginSavePoint(t->tid);
  TbLocalLatch(t, true);
}

void TbLocalStructureEnd(TbLocalTable* t) {
  TbLocalUnlatch(t);
  if (t->temp == nullptr) dbCommitSavePoint(t->tid);
}

int TbLocalReadMode(const TbLocalTable* t) { return t->temp != nullptr ? BUF_LATCH_TEMP_EXCLUSIVE : BUF_LATCH_SHARED; }

namespace {

// The counts of a table from its root page (they live there, so a table
// reopened after a restart or extended by another transaction has them).
void ReadCounts(TbLocalTable* t) {
  void* root = bufLatch(t->root, TbLocalReadMode(t));
  t->numCols = TbNodeNumCols(root);
  t->keyCols = TbNodeKeyCols(root);
  t->partCols = TbNodePartCols(root);
  bufUnlatch(t->root, 0);
  t->handle.columns = static_cast<uint16_t>(t->numCols);
  t->handle.keyColumns = static_cast<uint16_t>(t->keyCols);
  t->handle.partitionColumns = static_cast<uint16_t>(t->partCols);
}

}  // namespace

// ===========================================================================
// Rows and records
// ===========================================================================

int TbLocalEncodeRow(const TbLocalTable* t, const ColumnVector* row, unsigned char* key, int* keyLen,
                     unsigned char* data, int* dataLen) {
  int count = data != nullptr ? t->numCols : t->keyCols;
  if (row == nullptr || HasInfinity(row, count)) return TB_BAD_COUNTS;
  int kl = TbEncodeCols(row, t->keyCols, key, TB_LOCAL_KEY_MAX);
  if (kl < 0) return EncodeRefusal(row, t->keyCols);
  *keyLen = kl;
  if (data == nullptr) return TB_OK;
  int dl = TbEncodeCols(row + t->keyCols, t->numCols - t->keyCols, data, TB_LOCAL_KEY_MAX);
  if (dl < 0) return EncodeRefusal(row + t->keyCols, t->numCols - t->keyCols);
  if (kl + dl > TB_MAX_KEY_AND_DATA) return TB_TOO_LONG;
  *dataLen = dl;
  return TB_OK;
}

int TbLocalSearchKey(const TbLocalTable* t, const ColumnVector* row, int count, int pad, unsigned char* key,
                     int* keyLen, int* prefixLen) {
  if (count < 0 || count > t->keyCols || (count > 0 && row == nullptr)) return TB_BAD_COUNTS;
  int n = 0;
  if (count > 0) {
    if (HasInfinity(row, count)) return TB_BAD_COUNTS;
    n = TbEncodeCols(row, count, key, TB_LOCAL_KEY_MAX - TB_MAX_COLUMNS);
    if (n < 0) return EncodeRefusal(row, count);
  }
  if (prefixLen != nullptr) *prefixLen = n;
  int rest = t->keyCols - count;
  n += pad == TB_COL_PLUS_INFINITY ? TbMakePlusInfinite(key + n, rest) : TbMakeMinusInfinite(key + n, rest);
  *keyLen = n;
  return TB_OK;
}

int TbLocalDecodeRow(const TbLocalTable* t, const unsigned char* key, int keyLen, const unsigned char* data,
                     int dataLen, bool withKey, ColumnVector* row, void* buffer, int size) {
  auto* b = static_cast<unsigned char*>(buffer);
  int used = 0;
  if (withKey) {
    used = TbDecodeCols(key, keyLen, t->keyCols, b, size, row);
    if (used < 0) return TB_TOO_LONG;
  }
  int more = TbDecodeCols(data, dataLen, t->numCols - t->keyCols, b + used, size - used, row + t->keyCols);
  return more < 0 ? TB_TOO_LONG : TB_OK;
}

namespace {

// A change refused log room while it held its leaf (TB_TREE_NO_LOG) is
// tried once more with room reserved first, with no page latched: the
// reclamation that a full log asks for writes the dirty pages it can latch,
// and the leaf the change held may be the oldest of them, the one that kept
// the log from being truncated. True when the room was reserved (the caller
// releases it); false when the log is full all the same.
bool ReserveAfterRefusal(TbLocalTable* t, int rc, bool* reserved) {
  if (rc != TB_TREE_NO_LOG || t->temp != nullptr || *reserved) return false;
  if (dbLogReserve(t->tid) != 0) return false;
  *reserved = true;
  return true;
}

}  // namespace

int TbLocalInsertRecord(TbLocalTable* t, const unsigned char* key, int keyLen, const unsigned char* data,
                        int dataLen) {
  DbTempBlock** blocks = t->temp != nullptr ? &t->temp->blocks : nullptr;
  int mode = t->temp != nullptr ? TB_MODE_TEMP : TB_MODE_UPDATE;
  bool reserved = false;
  int rc = TB_TREE_OK;
  for (;;) {
    TbLocalLatch(t, false);
    rc = TbDirectInsert(t->tid, t->root, mode, Lsn{0, 0}, key, keyLen, data, dataLen, t->numCols, t->sortOrder,
                        t->temp == nullptr ? &t->insertHint : nullptr);
    TbLocalUnlatch(t);
    if (ReserveAfterRefusal(t, rc, &reserved)) continue;
    if (rc != TB_TREE_SPLIT) {
      if (rc == TB_TREE_OK && t->temp != nullptr) TbLocalTempChanged(t, 1);
      break;
    }
    TbLocalStructureBegin(t);
    rc = TbSplitTree(t->tid, blocks, t->root, key, keyLen, dataLen, t->sortOrder);
    TbLocalStructureEnd(t);
    if (t->temp != nullptr) TbLocalTempChanged(t, 0);
    if (ReserveAfterRefusal(t, rc, &reserved)) continue;
    if (rc != TB_TREE_OK) break;
  }
  if (reserved) dbLogRelease(t->tid);
  return MapTreeCode(rc);
}

namespace {

// A temporary table's delete: its own key order (the engine's delete knows
// only ascending keys), no log, never merged.
int DeleteTempRecord(TbLocalTable* t, const unsigned char* key, int keyLen, unsigned char* oldData, int* oldLen) {
  uint32_t page = 0;
  void* leaf = nullptr;
  TbLocalLatch(t, false);
  TbDescendTree(t->root, key, keyLen, t->sortOrder, BUF_LATCH_TEMP_EXCLUSIVE, &page, &leaf);
  if (leaf == nullptr) {
    TbLocalUnlatch(t);
    return TB_DAMAGED;
  }
  int index = 0;
  if (TbSearchInNode(leaf, key, keyLen, t->sortOrder, &index) != 1) {
    bufUnlatch(page, 0);
    TbLocalUnlatch(t);
    return TB_NOT_FOUND;
  }
  if (oldData != nullptr) {
    int dl = 0;
    const unsigned char* d = TbNodeData(leaf, index, &dl);
    std::memcpy(oldData, d, static_cast<size_t>(dl));
    if (oldLen != nullptr) *oldLen = dl;
  }
  TbDeleteFromNode(leaf, index);
  bufUnlatch(page, 1);
  TbLocalUnlatch(t);
  TbLocalTempChanged(t, -1);
  return TB_OK;
}

}  // namespace

int TbLocalDeleteRecord(TbLocalTable* t, const unsigned char* key, int keyLen, unsigned char* oldData, int* oldLen,
                        bool merge) {
  if (oldLen != nullptr) *oldLen = 0;
  if (t->temp != nullptr) return DeleteTempRecord(t, key, keyLen, oldData, oldLen);
  bool reserved = false;
  int rc = TB_TREE_OK;
  do {
    TbLocalLatch(t, false);
    rc = TbDirectDelete(t->tid, t->root, TB_MODE_UPDATE, Lsn{0, 0}, key, keyLen, oldData,
                        oldData != nullptr ? TB_LOCAL_KEY_MAX : 0, oldLen);
    TbLocalUnlatch(t);
  } while (ReserveAfterRefusal(t, rc, &reserved));
  if (reserved) dbLogRelease(t->tid);
  if (rc == TB_TREE_MERGE) {
    if (!merge) return TB_OK;
    TbLocalStructureBegin(t);
    rc = TbMergeTree(t->tid, t->root, key, keyLen);
    TbLocalStructureEnd(t);
    // A merge that finds no log space leaves the leaf under-full: the row
    // is gone all the same.
    return rc == TB_TREE_OK || rc == TB_TREE_NO_LOG ? TB_OK : MapTreeCode(rc);
  }
  return MapTreeCode(rc);
}

namespace {

// Look-ups between two hinted tries after a miss: 1, 3, 7, ... up to 63.
constexpr int kHintMaxMisses = 6;

// `key` against record `i` of leaf `n` (its partition key first), as the
// leaf's search compares them.
int CmpRecord(const TbLocalTable* t, const void* n, const unsigned char* key, int i) {
  int cols = t->keyCols;
  const int* order = t->sortOrder;
  if (t->partCols > 0) {
    int pkLen = 0;
    const unsigned char* pk = TbNodePartKey(n, &pkLen);
    int c = TbCmpKeyCols(key, pk, t->partCols, order);
    if (c != 0) return c;
    key += pkLen;
    cols -= t->partCols;
    if (order != nullptr) order += t->partCols;
  }
  int keyLen = 0, dataLen = 0;
  const unsigned char* data = nullptr;
  const unsigned char* record = TbNodeRecord(n, i, &keyLen, &data, &dataLen);
  return TbCmpKeyCols(key, record, cols, order);
}

// The handle's last look-up leaf, when it answers for `key`: the leaf
// latched, unchanged since (the same page Lsn: no change, split, merge or
// free has touched it, so it is still this tree's leaf with the same
// records), and `key` one of its records or lying between two of them, so
// that no other leaf can hold it. Then true with *page, *leaf, *index and
// *found as the descent and the leaf's search give them; else false with
// nothing latched. Under the table's shared latch.
bool HintedLeaf(TbLocalTable* t, const unsigned char* key, int keyLen, uint32_t* page, void** leaf, int* index,
                int* found) {
  if (t->temp != nullptr || t->hintPage < 0) return false;
  if (t->hintSkip > 0) {
    --t->hintSkip;
    return false;
  }
  uint32_t p = static_cast<uint32_t>(t->hintPage);
  // Latched without TbLatchNode's message: the page may since have been
  // freed and taken for something else, which the Lsn then tells.
  void* n = bufLatchChecked(p, TbLocalReadMode(t));
  if (n != nullptr) {
    Lsn lsn = DbPageGetPageLsn(n);
    int type = DbPageGetPageType(n);
    if (lsn.lo == t->hintLsn.lo && lsn.hi == t->hintLsn.hi && (type == DB_TBLEAF_PAGE || type == DB_TBROOT_PAGE) &&
        TbNodeIsLeaf(n)) {
      // The record after the last one found first: look-ups in key order
      // (an index's entries in turn) ask for it.
      int i = t->hintIndex + 1, f = 0;
      int numRecs = TbNodeNumRecs(n);
      if (i > 0 && i < numRecs && TbNodePartCols(n) == t->partCols && CmpRecord(t, n, key, i) == 0)
        f = 1;
      else
        f = TbSearchInNode(n, key, keyLen, t->sortOrder, &i);
      if (f == 1 || (i > 0 && i < numRecs)) {
        t->hintMisses = 0;
        t->hintIndex = i;
        *page = p;
        *leaf = n;
        *index = i;
        *found = f;
        return true;
      }
    }
    bufUnlatch(p, 0);
  }
  if (t->hintMisses < kHintMaxMisses) ++t->hintMisses;
  t->hintSkip = static_cast<uint8_t>((1 << t->hintMisses) - 1);
  return false;
}

}  // namespace

// Look-ups of neighbouring keys (an index's entries in turn, or the rows of
// a window of objects asked one after the other) mostly land in the leaf of
// the one before: tried first, without the descent.
int TbLocalFindLatched(TbLocalTable* t, const unsigned char* key, int keyLen, uint32_t* page, void** leaf,
                       int* index) {
  int found = 0;
  if (HintedLeaf(t, key, keyLen, page, leaf, index, &found)) return found;
  TbDescendTree(t->root, key, keyLen, t->sortOrder, TbLocalReadMode(t), page, leaf);
  if (*leaf == nullptr) return -1;
  found = TbSearchInNode(*leaf, key, keyLen, t->sortOrder, index);
  if (t->temp == nullptr) {
    t->hintPage = static_cast<int32_t>(*page);
    t->hintIndex = *index;
    t->hintLsn = DbPageGetPageLsn(*leaf);
  }
  return found;
}

namespace {

// The record of `key` in the table, shared-latched with its leaf while
// `use(data, dataLength)` reads its data: use's code, TB_NOT_FOUND, or
// TB_DAMAGED when the tree cannot be walked.
template <typename Use>
int WithRecordLatched(TbLocalTable* t, const unsigned char* key, int keyLen, Use use) {
  uint32_t page = 0;
  void* leaf = nullptr;
  int index = 0;
  TbLocalLatch(t, false);
  int found = TbLocalFindLatched(t, key, keyLen, &page, &leaf, &index);
  if (found < 0) {
    TbLocalUnlatch(t);
    return TB_DAMAGED;
  }
  int rc = TB_NOT_FOUND;
  if (found == 1) {
    int dl = 0;
    const unsigned char* d = TbNodeData(leaf, index, &dl);
    rc = use(d, dl);
  }
  bufUnlatch(page, 0);
  TbLocalUnlatch(t);
  return rc;
}

// The look-up of a record under the table's and the leaf's latches: with
// `row`, the record's data columns decoded straight from the leaf into `row`
// and `buffer` (no copy of the record in between: a point fetch); else its
// data copied to `dataOut` when that is not null.
int LookUp(TbLocalTable* t, const unsigned char* key, int keyLen, unsigned char* dataOut, int* dataLen,
           ColumnVector* row, void* buffer, int size) {
  return WithRecordLatched(t, key, keyLen, [&](const unsigned char* d, int dl) -> int {
    if (row != nullptr) return TbLocalDecodeRow(t, key, keyLen, d, dl, false, row, buffer, size);
    if (dataOut != nullptr) {
      std::memcpy(dataOut, d, static_cast<size_t>(dl));
      *dataLen = dl;
    }
    return TB_OK;
  });
}

}  // namespace

int TbLocalFindRecord(TbLocalTable* t, const unsigned char* key, int keyLen, unsigned char* dataOut, int* dataLen) {
  return LookUp(t, key, keyLen, dataOut, dataLen, nullptr, nullptr, 0);
}

// ===========================================================================
// The forwarded calls
// ===========================================================================

namespace {

int LocalCreate(tmTxnDesc* tid, const char* name, int columns, int keyColumns, int partitionColumns) {
  if (name == nullptr || std::strlen(name) > static_cast<size_t>(TB_MAX_TABLE_NAME)) return TB_BAD_NAME;
  if (columns < 1 || columns > TB_MAX_COLUMNS || keyColumns < 1 || keyColumns > columns || partitionColumns < 0 ||
      partitionColumns > keyColumns - 1)
    return TB_BAD_COUNTS;
  if (dbParticipate(tid) != 0) return TB_NO_MEMORY;
  dbBeginSavePoint(tid);
  uint32_t root = 0;
  int rc = dbAllocPage(tid, &root);
  if (rc != 0) {
    dbRollbackSavePoint(tid);
    return rc == 1 ? TB_DB_FULL : TB_LOG_FULL;
  }
  dbObjDesc* desc = nullptr;
  rc = dbCreateObject(tid, name, DB_OBJ_TABLE, static_cast<int32_t>(root), &desc);
  if (rc != DB_OBJ_OK) {
    dbRollbackSavePoint(tid);
    switch (rc) {
      case DB_OBJ_NO_DB_SPACE: return TB_DB_FULL;
      case DB_OBJ_NO_LOG_SPACE: return TB_LOG_FULL;
      case DB_OBJ_NO_MEMORY: return TB_NO_MEMORY;
      case DB_OBJ_NAME_IN_USE: return TB_EXISTS;
      default: pkLogicAbort("rc == DB_OBJ_OK", __FILE__, __LINE__, "TB044"); return TB_NO_MEMORY;
    }
  }
  if (dbLogReserve(tid) != 0) {
    dbRollbackSavePoint(tid);
    return TB_LOG_FULL;
  }
  void* page = bufLatch(root, BUF_LATCH_NEW);
  TbInitNode(page, DB_TBROOT_PAGE, name, 0, 1, 0);
  TbNodeSetCols(page, columns, keyColumns, partitionColumns);
  rc = dbInitPage(tid, root, page);
  bufUnlatch(root, rc == 0 ? 1 : 0);
  dbLogRelease(tid);
  if (rc != 0) {
    dbRollbackSavePoint(tid);
    return TB_LOG_FULL;
  }
  dbCommitSavePoint(tid);
  return TB_OK;
}

int OpenTable(tmTxnDesc* tid, const char* name, TableHandle** handle) {
  if (handle == nullptr) return TB_NO_MEMORY;
  *handle = nullptr;
  if (name == nullptr || std::strlen(name) > static_cast<size_t>(TB_MAX_TABLE_NAME)) return TB_BAD_NAME;
  if (tid == nullptr || dbParticipate(tid) != 0) return TB_NO_MEMORY;
  DbOpenInstance* instance = nullptr;
  int rc = dbOpenObject(tid, name, 1, &instance);
  if (rc == DB_OBJ_NOT_FOUND) return DB_OBJ_NOT_FOUND;
  if (rc != DB_OBJ_OK) return TB_NO_MEMORY;
  dbObjDesc* desc = instance->objP;
  if (desc->objType != DB_OBJ_TABLE || desc->homePage <= 0) {
    dbCloseObject(tid, instance);
    return DB_OBJ_NOT_FOUND;
  }
  // The root holds the table's counts: a root damaged on its volume fails
  // the open.
  void* root = TbLatchNode(static_cast<uint32_t>(desc->homePage), BUF_LATCH_SHARED);
  if (root == nullptr) {
    dbCloseObject(tid, instance);
    return TB_DAMAGED;
  }
  bufUnlatch(static_cast<uint32_t>(desc->homePage), 0);
  TbLocalTable* t = TbLocalNew(instance, desc, tid, static_cast<uint32_t>(desc->homePage));
  if (t == nullptr) {
    dbCloseObject(tid, instance);
    return TB_NO_MEMORY;
  }
  t->sortOrder = desc->sortOrder;
  ReadCounts(t);
  SetInstanceHandle(instance, t);
  *handle = &t->handle;
  return TB_OK;
}

int CloseScan(tmTxnDesc*, TableHandle* handle) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  TbLocalResetScan(t);
  return TB_OK;
}

int GetAttr(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (columns != nullptr) *columns = t->numCols;
  if (keyColumns != nullptr) *keyColumns = t->keyCols;
  if (partitionColumns != nullptr) *partitionColumns = t->partCols;
  return TB_OK;
}

// The record of a handle and the encoded key of the row's key columns: 0,
// or the code that refuses them.
int KeyOfRow(TableHandle* handle, const ColumnVector* row, TbLocalTable** table, unsigned char* key, int* keyLen) {
  *table = LocalOf(handle);
  if (*table == nullptr) return TB_NOT_AVAILABLE;
  return TbLocalEncodeRow(*table, row, key, keyLen, nullptr, nullptr);
}

int Insert(TableHandle* handle, ColumnVector* row) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  unsigned char key[TB_LOCAL_KEY_MAX], data[TB_LOCAL_KEY_MAX];
  int keyLen = 0, dataLen = 0;
  int rc = TbLocalEncodeRow(t, row, key, &keyLen, data, &dataLen);
  if (rc != TB_OK) return rc;
  return TbLocalInsertRecord(t, key, keyLen, data, dataLen);
}

// An insert that splits the leaf as often as it takes.
int InsertSplitting(TbLocalTable* t, const unsigned char* key, int keyLen, const unsigned char* data, int dataLen) {
  for (;;) {
    int rc = TbDirectInsert(t->tid, t->root, TB_MODE_UPDATE, Lsn{0, 0}, key, keyLen, data, dataLen, t->numCols,
                            t->sortOrder);
    if (rc != TB_TREE_SPLIT) return rc;
    rc = TbSplitTree(t->tid, nullptr, t->root, key, keyLen, dataLen, t->sortOrder);
    if (rc != TB_TREE_OK) return rc;
  }
}

// A new record too long for the old one's place: the delete, the split and
// the insert under the table's exclusive latch, so that nobody looks for
// the key between them. When the split cannot be made, the old record goes
// back in before the latch is given up (*restored), with log room reserved
// for it first.
int ReplaceWithSplit(TbLocalTable* t, const unsigned char* key, int keyLen, const unsigned char* data, int dataLen,
                     bool* restored) {
  *restored = false;
  if (dbLogReserve(t->tid) != 0) return TB_TREE_NO_LOG;
  unsigned char old[TB_LOCAL_KEY_MAX];
  int oldLen = 0;
  TbLocalStructureBegin(t);
  int rc = TbDirectDelete(t->tid, t->root, TB_MODE_UPDATE, Lsn{0, 0}, key, keyLen, old, sizeof old, &oldLen);
  // The leaf gets a record back at once: no merge.
  if (rc == TB_TREE_MERGE) rc = TB_TREE_OK;
  if (rc == TB_TREE_OK) {
    rc = InsertSplitting(t, key, keyLen, data, dataLen);
    if (rc != TB_TREE_OK) *restored = InsertSplitting(t, key, keyLen, old, oldLen) == TB_TREE_OK;
  }
  TbLocalStructureEnd(t);
  dbLogRelease(t->tid);
  return rc;
}

// A catalogue record given new data so that no other transaction finds the
// key without a record at any moment: one that did could insert a record of
// its own there, and this change could then be neither finished nor rolled
// back. In the record's leaf under the table's shared latch, or, when the
// new record takes a split, ReplaceWithSplit; inside a savepoint that a
// failure rolls back unless the old record is already back in its place.
int ReplaceRecord(TbLocalTable* t, const unsigned char* key, int keyLen, const unsigned char* data, int dataLen) {
  dbBeginSavePoint(t->tid);
  TbLocalLatch(t, false);
  int rc = TbDirectReplace(t->tid, t->root, key, keyLen, data, dataLen, t->numCols);
  TbLocalUnlatch(t);
  bool restored = false;
  if (rc == TB_TREE_SPLIT) rc = ReplaceWithSplit(t, key, keyLen, data, dataLen, &restored);
  if (rc == TB_TREE_OK || restored)
    dbCommitSavePoint(t->tid);
  else
    dbRollbackSavePoint(t->tid);
  return MapTreeCode(rc);
}

// One non-key column of a row: the stored record is given new data with
// that column replaced (ReplaceRecord). A temporary table's record, which no
// other transaction sees, is deleted and inserted again.
int Update(TableHandle* handle, ColumnVector* row, int column) {
  TbLocalTable* t = nullptr;
  unsigned char key[TB_LOCAL_KEY_MAX], data[TB_LOCAL_KEY_MAX], fresh[TB_LOCAL_KEY_MAX];
  int keyLen = 0, dataLen = 0;
  int rc = KeyOfRow(handle, row, &t, key, &keyLen);
  if (rc != TB_OK) return rc;
  if (column < t->keyCols || column >= t->numCols) return TB_BAD_COUNTS;
  if (HasInfinity(row + column, 1)) return TB_BAD_COUNTS;
  rc = TbLocalFindRecord(t, key, keyLen, data, &dataLen);
  if (rc != TB_OK) return rc;
  // The new data: the stored columns with the one column replaced.
  ColumnVector cols[TB_MAX_COLUMNS + 50];
  unsigned char strings[TB_LOCAL_KEY_MAX];
  int dataCols = t->numCols - t->keyCols;
  if (TbDecodeCols(data, dataLen, dataCols, strings, sizeof(strings), cols) < 0) return TB_TOO_LONG;
  cols[column - t->keyCols] = row[column];
  int freshLen = TbEncodeCols(cols, dataCols, fresh, TB_LOCAL_KEY_MAX);
  if (freshLen < 0) return EncodeRefusal(cols, dataCols);
  if (keyLen + freshLen > TB_MAX_KEY_AND_DATA) return TB_TOO_LONG;
  // Between the look-up and the change the table is free to others.
  DbKillPoint("update");
  if (t->temp == nullptr) return ReplaceRecord(t, key, keyLen, fresh, freshLen);
  rc = TbLocalDeleteRecord(t, key, keyLen, nullptr, nullptr, false);
  if (rc == TB_OK) rc = TbLocalInsertRecord(t, key, keyLen, fresh, freshLen);
  if (rc != TB_OK) TbLocalInsertRecord(t, key, keyLen, data, dataLen);
  return rc;
}

int Delete(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  TbLocalTable* t = nullptr;
  unsigned char key[TB_LOCAL_KEY_MAX], data[TB_LOCAL_KEY_MAX];
  int keyLen = 0, dataLen = 0;
  int rc = KeyOfRow(handle, row, &t, key, &keyLen);
  if (rc != TB_OK) return rc;
  // The texts of a row that decodes are at most TB_MAX_CONTENT bytes: a
  // buffer as large holds any of them, and the row is deleted without a
  // look-up first.
  bool holdsAny = buffer != nullptr && size >= TB_MAX_CONTENT;
  if (buffer != nullptr && size > 0 && !holdsAny) {
    // The old row must fit the caller's buffer before it is deleted.
    rc = TbLocalFindRecord(t, key, keyLen, data, &dataLen);
    if (rc != TB_OK) return rc;
    ColumnVector probe[TB_MAX_COLUMNS + 50];
    if (TbDecodeCols(data, dataLen, t->numCols - t->keyCols, buffer, size, probe) < 0) return TB_TOO_LONG;
  }
  rc = TbLocalDeleteRecord(t, key, keyLen, data, &dataLen, true);
  if (rc != TB_OK) return rc;
  if (buffer != nullptr && size > 0) {
    rc = TbLocalDecodeRow(t, key, keyLen, data, dataLen, false, row, buffer, size);
    // A stored row that does not decode stays, as with the look-up first.
    if (rc != TB_OK && holdsAny) TbLocalInsertRecord(t, key, keyLen, data, dataLen);
    return rc;
  }
  // No buffer: the columns without texts come back.
  ColumnVector probe[TB_MAX_COLUMNS + 50];
  if (TbDecodeCols(data, dataLen, t->numCols - t->keyCols, nullptr, 0, probe) >= 0)
    std::memcpy(row + t->keyCols, probe, sizeof(ColumnVector) * static_cast<size_t>(t->numCols - t->keyCols));
  return TB_OK;
}

// A temporary table's range: its rows found one by one in its own key order
// and deleted by their keys.
int DeleteTempRange(TableHandle* handle, TbLocalTable* t, ColumnVector* low, int lowCount, ColumnVector* high,
                    int highCount, int32_t maxRows, int32_t* deleted) {
  int rc = TbLocalSearchBounds(handle, low, lowCount, 0, high, highCount, 0);
  if (rc != TB_OK) return rc;
  ColumnVector row[TB_MAX_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE], key[TB_LOCAL_KEY_MAX];
  while (maxRows == 0 || *deleted < maxRows) {
    rc = TbLocalFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return TB_OK;
    int keyLen = 0;
    if (rc == TB_OK) rc = TbLocalEncodeRow(t, row, key, &keyLen, nullptr, nullptr);
    if (rc == TB_OK) rc = TbLocalDeleteRecord(t, key, keyLen, nullptr, nullptr, false);
    if (rc != TB_OK) return rc;
    ++*deleted;
  }
  return TB_OK;
}

// The rows of a key range, one leaf at a time under the table's shared
// latch (each leaf latched once for all its rows of the range), a merge
// after each leaf left under-occupied; all inside a savepoint, rolled back
// on a failure so that nothing is deleted then.
int DeleteRange(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                int32_t maxRows, int32_t* deleted) {
  *deleted = 0;
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (lowCount > t->keyCols || highCount > t->keyCols) return TB_BAD_COUNTS;
  if (t->temp != nullptr) return DeleteTempRange(handle, t, low, lowCount, high, highCount, maxRows, deleted);
  unsigned char from[TB_LOCAL_KEY_MAX], to[TB_LOCAL_KEY_MAX], last[TB_LOCAL_KEY_MAX];
  int fromLen = 0, toLen = 0;
  int rc = TbLocalSearchKey(t, low, lowCount, TB_COL_MINUS_INFINITY, from, &fromLen, nullptr);
  if (rc == TB_OK) rc = TbLocalSearchKey(t, high, highCount, TB_COL_PLUS_INFINITY, to, &toLen, nullptr);
  if (rc != TB_OK) return rc;
  dbBeginSavePoint(t->tid);
  int32_t total = 0;
  for (;;) {
    int n = 0, lastLen = 0, more = 0;
    int left = maxRows > 0 ? maxRows - total : 0;
    TbLocalLatch(t, false);
    rc = TbDeleteRangeInLeaf(t->tid, t->root, t->keyCols, from, fromLen, to, left, &n, last, &lastLen, &more);
    TbLocalUnlatch(t);
    total += n;
    if (rc == TB_TREE_MERGE) {
      TbLocalStructureBegin(t);
      rc = TbMergeTree(t->tid, t->root, last, lastLen);
      TbLocalStructureEnd(t);
      // A merge that finds no log space leaves the leaf under-full.
      if (rc == TB_TREE_NO_LOG) rc = TB_TREE_OK;
    }
    if (rc != TB_TREE_OK) break;
    if (n == 0 || !more || (maxRows > 0 && total >= maxRows)) break;
    // The last row deleted is gone: a search for its key finds the next.
    std::memcpy(from, last, static_cast<size_t>(lastLen));
    fromLen = lastLen;
  }
  if (rc != TB_TREE_OK) {
    dbRollbackSavePoint(t->tid);
    return MapTreeCode(rc);
  }
  dbCommitSavePoint(t->tid);
  *deleted = total;
  return TB_OK;
}

int Fetch(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  TbLocalTable* t = nullptr;
  unsigned char key[TB_LOCAL_KEY_MAX];
  int keyLen = 0;
  int rc = KeyOfRow(handle, row, &t, key, &keyLen);
  if (rc != TB_OK) return rc;
  // With no buffer, whether the row is there.
  bool existence = buffer == nullptr || size <= 0;
  return LookUp(t, key, keyLen, nullptr, nullptr, existence ? nullptr : row, buffer, size);
}

int Extend(TableHandle* handle, int added) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr || t->temp != nullptr) return TB_NOT_AVAILABLE;
  if (added < 0) return TB_BAD_COUNTS;
  if (added == 0) return TB_OK;
  TbLocalLatch(t, true);
  void* root = bufLatch(t->root, BUF_LATCH_EXCLUSIVE);
  int now = TbNodeNumCols(root);
  if (now + added > TB_MAX_COLUMNS) {
    bufUnlatch(t->root, 0);
    TbLocalUnlatch(t);
    return TB_BAD_COUNTS;
  }
  Lsn lsn{0, 0};
  if (TbLogExtendCols(t->tid, t->root, root, added, &lsn) != 0) {
    bufUnlatch(t->root, 0);
    TbLocalUnlatch(t);
    return TB_LOG_FULL;
  }
  TbNodeSetNumCols(root, now + added);
  DbPageSetPageLsn(root, lsn);
  bufUnlatch(t->root, 1);
  TbLocalUnlatch(t);
  t->numCols = now + added;
  t->handle.columns = static_cast<uint16_t>(t->numCols);
  return TB_OK;
}

}  // namespace

int TbLocalFetchNet(TableHandle* handle, const ColumnVector* row, unsigned char* out, int room, int* used) {
  *used = 0;
  TbLocalTable* t = nullptr;
  unsigned char key[TB_LOCAL_KEY_MAX];
  int keyLen = 0;
  int rc = KeyOfRow(handle, row, &t, key, &keyLen);
  if (rc != TB_OK) return rc;
  if (out == nullptr || room <= 0) return TB_NET_NOT_AS_IT_LIES;
  // The key as the row gave it, which the record's matches; the data as it
  // lies in the leaf.
  return WithRecordLatched(t, key, keyLen, [&](const unsigned char* d, int dl) -> int {
    int n = tbNetEncodeRecord(key, keyLen, t->keyCols, d, dl, t->numCols - t->keyCols, out, room);
    if (n < 0) return TB_NET_NOT_AS_IT_LIES;
    *used = n;
    return TB_OK;
  });
}

// ===========================================================================
// Local-engine calls
// ===========================================================================

namespace {

// Every page of the subtree at `page` onto the transaction's free list
// (none of them holds a row).
int FreeTree(tmTxnDesc* tid, uint32_t page) {
  void* node = bufLatch(page, BUF_LATCH_EXCLUSIVE);
  if (!TbNodeIsLeaf(node)) {
    int n = TbNodeNumRecs(node);
    for (int i = 0; i < n; ++i) {
      int rc = FreeTree(tid, static_cast<uint32_t>(TbNodeChild(node, i)));
      if (rc != 0) {
        bufUnlatch(page, 0);
        return rc;
      }
    }
  }
  int rc = dbFreePage(tid, page, node);
  bufUnlatch(page, rc == 0 ? 1 : 0);
  return rc;
}

// 1 when a leaf of the tree holds a row.
bool TreeHasRows(uint32_t root) {
  unsigned char low[TB_MAX_COLUMNS];
  void* node = TbLatchNode(root, BUF_LATCH_SHARED);
  // A damaged tree counts as holding rows: nothing is dropped on a guess.
  if (node == nullptr) return true;
  int keyCols = TbNodeKeyCols(node);
  bufUnlatch(root, 0);
  TbMakeMinusInfinite(low, keyCols);
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(root, low, keyCols, nullptr, BUF_LATCH_SHARED, &page, &leaf);
  if (leaf == nullptr) return true;
  for (;;) {
    if (TbNodeNumRecs(leaf) > 0) {
      bufUnlatch(page, 0);
      return true;
    }
    int32_t next = TbNodeRightSib(leaf);
    if (next == LVM_NULL_PAGE_ADDR) break;
    void* n = TbLatchNode(static_cast<uint32_t>(next), BUF_LATCH_SHARED);
    bufUnlatch(page, 0);
    if (n == nullptr) return true;
    page = static_cast<uint32_t>(next);
    leaf = n;
  }
  bufUnlatch(page, 0);
  return false;
}

}  // namespace

int TbLocalDestroy(tmTxnDesc* tid, const char* name) {
  if (name == nullptr || std::strlen(name) > static_cast<size_t>(TB_MAX_TABLE_NAME)) return TB_BAD_NAME;
  if (tid == nullptr || dbParticipate(tid) != 0) return TB_NO_MEMORY;
  if (dbNestedTopActionActive(tid)) return TB_NOT_AVAILABLE;
  dbBeginSavePoint(tid);
  dbObjDesc* desc = nullptr;
  int rc = dbDestroyObject(tid, name, &desc);
  if (rc != DB_OBJ_OK) {
    dbRollbackSavePoint(tid);
    return rc == DB_OBJ_NO_LOG_SPACE ? TB_LOG_FULL : rc;
  }
  uint32_t root = static_cast<uint32_t>(desc->homePage);
  DbObjDescXLatch(desc);
  bool rows = TreeHasRows(root);
  rc = rows ? TB_NOT_EMPTY : FreeTree(tid, root) == 0 ? TB_OK : TB_LOG_FULL;
  DbObjDescUnlatch(desc);
  if (rc != TB_OK) {
    dbRollbackSavePoint(tid);
    return rc;
  }
  dbCommitSavePoint(tid);
  return TB_OK;
}

int TbLocalInsertDirect(TableHandle* handle, const unsigned char* key, int keyLength, const unsigned char* data,
                        int dataLength) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (keyLength < 0 || dataLength < 0) {
    if (keyLength < 0) OUT_DIAG("Invalid Encoded Key Length~");
    if (dataLength < 0) OUT_DIAG("Invalid Encoded data Length~");
    return 100;
  }
  if (keyLength + dataLength > TB_MAX_KEY_AND_DATA) return TB_TOO_LONG;
  if (t->temp == nullptr && dbNestedTopActionActive(t->tid)) return TB_NOT_AVAILABLE;
  // The records must be what the table's rows are: its key columns, at
  // most its data columns, no infinity.
  if (key == nullptr || TbTestCols(key, keyLength) != t->keyCols) return TB_BAD_COUNTS;
  int dataCols = dataLength == 0 ? 0 : data != nullptr ? TbTestCols(data, dataLength) : -1;
  if (dataCols < 0 || dataCols > t->numCols - t->keyCols) return TB_BAD_COUNTS;
  for (const unsigned char* p = key; p < key + keyLength; p += TbPrefixLen(p, 1))
    if (*p == TB_COL_PLUS_INFINITY || *p == TB_COL_MINUS_INFINITY) return TB_BAD_COUNTS;
  return TbLocalInsertRecord(t, key, keyLength, data, dataLength);
}

int TbLocalDeleteDirect(TableHandle* handle, const unsigned char* key, int keyLength) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (t->root == 0) return TB_NOT_FOUND;
  if (key == nullptr || keyLength < 0 || TbTestCols(key, keyLength) != t->keyCols) return TB_BAD_COUNTS;
  if (t->temp != nullptr) return TbLocalDeleteRecord(t, key, keyLength, nullptr, nullptr, false);
  if (dbNestedTopActionActive(t->tid)) return TB_NOT_AVAILABLE;
  dbBeginSavePoint(t->tid);
  TbLocalLatch(t, false);
  int rc = TbDirectDelete(t->tid, t->root, TB_MODE_UPDATE, Lsn{0, 0}, key, keyLength, nullptr, 0, nullptr);
  TbLocalUnlatch(t);
  if (rc == TB_TREE_MERGE) {
    TbLocalStructureBegin(t);
    rc = TbMergeTree(t->tid, t->root, key, keyLength) == TB_TREE_OK ? TB_TREE_OK : TB_TREE_NO_LOG;
    TbLocalStructureEnd(t);
  }
  if (rc == TB_TREE_OK)
    dbCommitSavePoint(t->tid);
  else
    dbRollbackSavePoint(t->tid);
  return MapTreeCode(rc);
}

void TbInstallLocalBackend() {
  DbSetTableCloseAction(CloseInstance);
  TbBackendVector v{};
  v.create = LocalCreate;
  v.open = OpenTable;
  v.getAttr = GetAttr;
  v.insert = Insert;
  v.update = Update;
  v.remove = Delete;
  v.fetch = Fetch;
  v.searchBounds = TbLocalSearchBounds;
  v.fetchNext = TbLocalFetchNext;
  v.openScan = OpenTable;
  v.closeScan = CloseScan;
  v.abbrev = TbLocalAbbrev;
  v.floor = TbLocalFloor;
  v.ceil = TbLocalCeil;
  v.fetchPrev = TbLocalFetchPrev;
  v.extend = Extend;
  v.getScanPage = TbLocalGetScanPage;
  v.fetchRows = TbLocalFetchRows;
  v.fetchRowsInTwo = TbLocalFetchRowsInTwo;
  v.deleteRange = DeleteRange;
  tbSetBackendVector(&v);
}

}  // namespace tb
