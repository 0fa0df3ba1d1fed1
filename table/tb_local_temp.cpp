// Temporary tables of the local backend: private to their creator, pages
// from the engine's temporary segments, nothing logged, keys in the order
// the creator gives each key column (ascending or descending). Their handles
// take the row calls of every table.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/tbtree.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "table/tb_local_int.h"

namespace tb {

namespace {

// Creates, empties, freezes and destroys temporary tables, whose extra state hangs off a
// TbLocalTable through its temp member. Creation makes and opens the database object, allocates
// the state, then takes a root page from a chain of page blocks; emptying frees that chain and
// takes a new root. Calls that receive a handle go through TempOf first, which turns away tables
// without that state. The counter is atomic, so threads creating tables at once get different
// numbers.
std::atomic<uint32_t> gTempNumber{0};

// A fresh empty root for the temporary table in its first block (or a new
// block): 0 or 3.
int NewTempRoot(TbLocalTable* t, int columns, int keyColumns, int partitionColumns) {
  uint32_t first = 0;
  DbTempBlock* last = t->temp->blocks;
  while (last != nullptr && last->next != nullptr) last = last->next;
  DbTempBlock* block = last;
  // Only the last block of the chain is asked for a free page; a new block is allocated when there
  // is none or it is used up.
  if (block == nullptr || block->remaining <= 0) {
    if (dbAllocTemp(1, &first, &block) != 0) return TB_NO_MEMORY;
    if (t->temp->blocks == nullptr) t->temp->blocks = block;
  }
  // Pages are handed out from the front: with size 8 and remaining 5, three are taken and the root
  // is firstPage + 3.
  t->root = block->firstPage + static_cast<uint32_t>(block->size - block->remaining);
  block->remaining -= 1;
  void* p = bufLatch(t->root, BUF_LATCH_TEMP_NEW);
  TbInitNode(p, DB_TBROOT_PAGE, t->desc->name, 0, 1, 1);
  TbNodeSetCols(p, columns, keyColumns, partitionColumns);
  bufUnlatch(t->root, 1);
  return TB_OK;
}

TbLocalTable* TempOf(TableHandle* handle) {
  TbLocalTable* t = LocalOf(handle);
  return t != nullptr && t->temp != nullptr ? t : nullptr;
}

// The block chain and sort order are reached through temp, and the descriptor through t, so each
// holder is freed after what it holds.
void FreeTemp(TbLocalTable* t) {
  if (t->temp->blocks != nullptr) dbFreeTemp(t->temp->blocks);
  PK_FREE(t->temp->sortOrder);
  PK_FREE(t->temp);
  dbDestroyTempObject(t->desc);
  TbLocalFree(t);
}

}  // namespace

void TbLocalTempChanged(TbLocalTable* t, int rowsAdded) {
  t->temp->recordCount += rowsAdded;
  t->temp->changes += 1;
}

int TbLocalCreateTemp(int columns, int keyColumns, int partitionColumns, const int* sortOrder,
                      TableHandle** handle) {
  if (handle == nullptr) return TB_NO_MEMORY;
  *handle = nullptr;
  // At least one key column must stay outside the partition: with 2 key columns, partitionColumns
  // may be 0 or 1.
  if (columns < 1 || columns > 100 || keyColumns < 1 || keyColumns > columns || partitionColumns < 0 ||
      partitionColumns > keyColumns - 1)
    return TB_BAD_COUNTS;
  dbObjDesc* desc = nullptr;
  if (dbCreateTempObject(DB_OBJ_TABLE, &desc) != DB_OBJ_OK) return TB_NO_MEMORY;
  uint32_t number = ++gTempNumber;
  dbSetTempObjName(desc, &number);
  DbOpenInstance* instance = nullptr;
  if (dbOpenTempObject(desc, &instance) != DB_OBJ_OK) {
    dbDestroyTempObject(desc);
    return TB_NO_MEMORY;
  }
  TbLocalTable* t = TbLocalNew(instance, desc, nullptr, 0);
  auto* temp = static_cast<TbTempState*>(PK_ALLOC(sizeof(TbTempState)));
  auto* order = static_cast<int*>(PK_ALLOC(sizeof(int) * static_cast<size_t>(keyColumns)));
  // The state is not attached to t yet, so this branch releases the pieces itself instead of
  // calling FreeTemp.
  if (t == nullptr || temp == nullptr || order == nullptr) {
    if (order == nullptr) outMsgf(132, __FILE__, __LINE__, "sortCols", static_cast<int>(sizeof(int) * keyColumns));
    PK_FREE(order);
    PK_FREE(temp);
    if (t != nullptr) TbLocalFree(t);
    dbDestroyTempObject(desc);
    return TB_NO_MEMORY;
  }
  // Zeroing leaves blocks null, which NewTempRoot reads as an empty chain.
  std::memset(temp, 0, sizeof(*temp));
  // Flags are normalised: {0, 5} is stored as {0, 1}, and a null sortOrder gives all zeros.
  for (int i = 0; i < keyColumns; ++i) order[i] = sortOrder != nullptr && sortOrder[i] != 0 ? 1 : 0;
  temp->sortOrder = order;
  temp->number = number;
  t->temp = temp;
  // The table and the descriptor borrow this array; FreeTemp frees it once, through temp.
  t->sortOrder = order;
  desc->sortOrder = order;
  t->numCols = columns;
  t->keyCols = keyColumns;
  t->partCols = partitionColumns;
  t->handle.columns = static_cast<uint16_t>(columns);
  t->handle.keyColumns = static_cast<uint16_t>(keyColumns);
  t->handle.partitionColumns = static_cast<uint16_t>(partitionColumns);
  if (NewTempRoot(t, columns, keyColumns, partitionColumns) != TB_OK) {
    FreeTemp(t);
    return TB_NO_MEMORY;
  }
  desc->homePage = static_cast<int32_t>(t->root);
  TbLocalResetScan(t);
  *handle = &t->handle;
  return TB_OK;
}

// The handle is a member of the table freed here, so the caller must not use it afterwards.
int TbLocalDestroyTemp(TableHandle* handle) {
  TbLocalTable* t = TempOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  FreeTemp(t);
  return TB_OK;
}

int TbLocalGetTempAttr(TableHandle* handle, uint32_t* rootPage, int32_t* recordCount) {
  TbLocalTable* t = TempOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (rootPage != nullptr) *rootPage = t->root;
  if (recordCount != nullptr) *recordCount = t->temp->recordCount;
  return TB_OK;
}

void TbLocalFreezeTemp(TableHandle* handle) {
  TbLocalTable* t = TempOf(handle);
  if (t == nullptr) return;
  dbFreezeTempObject(t->desc);
  // Filled: the whole slots its blocks have not used yet go back.
  if (t->temp->blocks != nullptr) dbFreeFrozen(t->temp->blocks);
}

int TbLocalMakeEmptyTemp(TableHandle* handle) {
  TbLocalTable* t = TempOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (t->temp->blocks != nullptr) dbFreeTemp(t->temp->blocks);
  // Cleared before NewTempRoot runs, which would otherwise take a page from the freed chain.
  t->temp->blocks = nullptr;
  t->temp->recordCount = 0;
  t->temp->changes += 1;
  dbThawTempObject(t->desc);
  TbLocalResetScan(t);
  if (NewTempRoot(t, t->numCols, t->keyCols, t->partCols) != TB_OK) return TB_NO_MEMORY;
  // The root has moved, so the descriptor's home page must follow it.
  t->desc->homePage = static_cast<int32_t>(t->root);
  return TB_OK;
}

}  // namespace tb
