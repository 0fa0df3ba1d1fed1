// The local backend of the table calls (server role): the open-table record
// behind a TableHandle, shared by table/tb_local.cpp (open, create, destroy,
// row changes), table/tb_local_scan.cpp (positioning and scans) and
// table/tb_local_temp.cpp (temporary tables). See table/README.md, "Local
// tables".
#pragma once

#include <cstdint>

#include "database/log.h"
#include "database/tbtree.h"
#include "table/tb.h"
#include "table/tb_int.h"

struct DbOpenInstance;
struct dbObjDesc;
struct DbTempBlock;

namespace tb {

// Bytes of an encoded key, or of a key and its data, that a record may have.
constexpr int TB_LOCAL_KEY_MAX = TB_MAX_KEY_AND_DATA;

// A temporary table's own state (its object descriptor has no transaction).
struct TbTempState {
  DbTempBlock* blocks;     // its page blocks, first one first
  int32_t recordCount;     // rows in the table
  uint64_t changes;        // bumped by every change (scans re-position)
  int* sortOrder;          // one entry per key column, nonzero descending
  uint32_t number;         // in its name "TempTable:%.8X"
};

// A scan's place: the leaf and index of the row last returned, with the
// leaf's page Lsn (or the temporary table's change count) when it was read.
struct TbScanPos {
  int32_t page;  // -1: none
  int32_t index;
  Lsn pageLsn;
  uint64_t changes;
};

struct TbLocalTable {
  TableHandle handle;         // what the caller holds; handle.local is this record
  DbOpenInstance* instance;   // the engine's open instance (private to this handle)
  dbObjDesc* desc;
  tmTxnDesc* tid;             // null for a temporary table
  uint32_t root;
  int numCols;
  int keyCols;
  int partCols;
  const int* sortOrder;       // null: every key column ascending
  TbTempState* temp;          // null for a catalogue table
  // The scan set by tbSearchBounds.
  int scanSet;
  int lowCols, lowFlag, lowLen;
  int highCols, highFlag, highLen;
  int lastLen;                // 0: no row returned yet
  TbScanPos pos;
  // The leaf of the last point look-up (TbLocalFindRecord), with its page
  // Lsn then, tried first by the next one (a catalogue table's only), and
  // the look-ups to go before the next try after misses.
  int32_t hintPage;  // -1: none
  int32_t hintIndex;  // the record found there (or the place of the key not found)
  Lsn hintLsn;
  uint8_t hintMisses, hintSkip;
  unsigned char low[TB_LOCAL_KEY_MAX];
  unsigned char high[TB_LOCAL_KEY_MAX];
  unsigned char last[TB_LOCAL_KEY_MAX];
  // The leaf of the last insert (a catalogue table's only), tried first by
  // the next one: rows mostly come in key order.
  TbInsertHint insertHint;
};

// The record of a handle of this backend, or null (a handle of another
// backend, or none).
inline TbLocalTable* LocalOf(TableHandle* handle) { return handle != nullptr ? handle->local : nullptr; }

// Counts the backend vectors installed (tbSetBackendVector) in the process:
// a handle opened before the last installation belongs to a backend that
// has since been taken down or replaced.
uint64_t TbBackendGeneration();

// A new record for an open instance (counts from the root page): null
// without memory.
TbLocalTable* TbLocalNew(DbOpenInstance* instance, dbObjDesc* desc, tmTxnDesc* tid, uint32_t root);
void TbLocalFree(TbLocalTable* table);

// Latches of the table's object (shared for changes and reads, exclusive for
// splits, merges and extends), and the page latch modes of its pages.
void TbLocalLatch(TbLocalTable* t, bool exclusive);
void TbLocalUnlatch(TbLocalTable* t);
void TbLocalStructureBegin(TbLocalTable* t);
void TbLocalStructureEnd(TbLocalTable* t);
int TbLocalReadMode(const TbLocalTable* t);

// Encodes the key columns of `row` (the whole row when `data` is not null):
// 0, or the code that refuses the row (8 a column that no row may hold, 10
// too long).
int TbLocalEncodeRow(const TbLocalTable* t, const ColumnVector* row, unsigned char* key, int* keyLen,
                     unsigned char* data, int* dataLen);
// Encodes `count` leading key columns of `row` as a search key padded to
// every key column with minus (`pad` 6) or plus (5) infinity: 0 or 8.
int TbLocalSearchKey(const TbLocalTable* t, const ColumnVector* row, int count, int pad, unsigned char* key,
                     int* keyLen, int* prefixLen);
// Decodes a stored row into `row` (key columns only when `withKey`): 0, or
// 10 when `buffer` is too small.
int TbLocalDecodeRow(const TbLocalTable* t, const unsigned char* key, int keyLen, const unsigned char* data,
                     int dataLen, bool withKey, ColumnVector* row, void* buffer, int size);

// Inserts and deletes of encoded records, splits and merges included (the
// engine's codes mapped to the table calls' codes).
int TbLocalInsertRecord(TbLocalTable* t, const unsigned char* key, int keyLen, const unsigned char* data,
                        int dataLen);
int TbLocalDeleteRecord(TbLocalTable* t, const unsigned char* key, int keyLen, unsigned char* oldData,
                        int* oldLen, bool merge);

// The row with exactly this key: 0 with its data copied (dataOut may be
// null), or 2.
int TbLocalFindRecord(TbLocalTable* t, const unsigned char* key, int keyLen, unsigned char* dataOut,
                      int* dataLen);

// Under the table's shared latch: the leaf that holds `key` or would hold
// it, latched, with the record's index (or the key's place, the index of
// the first record above it): 1 the record is there, 0 it is not, -1 the
// tree is damaged (nothing latched). The leaf of the handle's last look-up
// is tried first (a catalogue table's only), and the leaf found is kept
// for the next.
int TbLocalFindLatched(TbLocalTable* t, const unsigned char* key, int keyLen, uint32_t* page, void** leaf,
                       int* index);

// Temporary tables that end their life with the program's engine.
void TbLocalTempChanged(TbLocalTable* t, int rowsAdded);

// The backend's scan calls (table/tb_local_scan.cpp).
int TbLocalSearchBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                        int highCount, int highFlag);
int TbLocalFetchNext(TableHandle* handle, ColumnVector* row, void* buffer, int size);
int TbLocalFetchPrev(TableHandle* handle, ColumnVector* row, void* buffer, int size);
int TbLocalFetchRows(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                     int maxRows, void* buffer, int size, int* count);
int TbLocalFetchRowsInTwo(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                          uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count);
int TbLocalAbbrev(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
int TbLocalFloor(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
int TbLocalCeil(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
int32_t TbLocalGetScanPage(TableHandle* handle);
void TbLocalResetScan(TbLocalTable* t);

// Local-engine calls with no slot in the backend vector (table/tb_calls.cpp
// answers 16 for them outside the server role).
int TbLocalDestroy(tmTxnDesc* transaction, const char* name);
int TbLocalCreateTemp(int columns, int keyColumns, int partitionColumns, const int* sortOrder,
                      TableHandle** handle);
int TbLocalDestroyTemp(TableHandle* handle);
int TbLocalGetTempAttr(TableHandle* handle, uint32_t* rootPage, int32_t* recordCount);
void TbLocalFreezeTemp(TableHandle* handle);
int TbLocalMakeEmptyTemp(TableHandle* handle);
int TbLocalInsertDirect(TableHandle* handle, const unsigned char* key, int keyLength, const unsigned char* data,
                        int dataLength);
int TbLocalDeleteDirect(TableHandle* handle, const unsigned char* key, int keyLength);

}  // namespace tb
