// Stand-ins for the table calls until the table interface is built.
//
// The calls go through the backend vector TbBackendVector (table/tb.h): the
// table interface fills it when it starts, and tests fill it with a table of
// their own. While a slot is empty the call answers as for a component that
// is not there (no local engine, no database-server session).
#include <mutex>

#include "kernel/notbuilt.h"
#include "table/tb.h"

namespace {

std::mutex gVectorMutex;
TbBackendVector gVector{};

TbBackendVector Current() {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  return gVector;
}

}  // namespace

TbBackendVector tbSetBackendVector(const TbBackendVector* vector) {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  TbBackendVector before = gVector;
  gVector = vector != nullptr ? *vector : TbBackendVector{};
  return before;
}

ZOZ_NOT_BUILT int tbCreate(tmTxnDesc* transaction, const char* name, int columns, int keyColumns,
                           int partitionColumns) {
  TbBackendVector v = Current();
  return v.create != nullptr ? v.create(transaction, name, columns, keyColumns, partitionColumns) : TB_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT int tbOpen(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  TbBackendVector v = Current();
  if (v.open == nullptr) {
    if (handle != nullptr) *handle = nullptr;
    return TB_NO_SESSION;
  }
  return v.open(transaction, name, handle);
}

ZOZ_NOT_BUILT int tbGetAttr(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns) {
  TbBackendVector v = Current();
  return v.getAttr != nullptr ? v.getAttr(handle, columns, keyColumns, partitionColumns) : TB_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT int tbInsert(TableHandle* handle, ColumnVector* row) {
  TbBackendVector v = Current();
  return v.insert != nullptr ? v.insert(handle, row) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbUpdate(TableHandle* handle, ColumnVector* row, int column) {
  TbBackendVector v = Current();
  return v.update != nullptr ? v.update(handle, row, column) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbDelete(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  TbBackendVector v = Current();
  return v.remove != nullptr ? v.remove(handle, row, buffer, size) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbFetch(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  TbBackendVector v = Current();
  return v.fetch != nullptr ? v.fetch(handle, row, buffer, size) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbSearchBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag,
                                 ColumnVector* high, int highCount, int highFlag) {
  TbBackendVector v = Current();
  return v.searchBounds != nullptr ? v.searchBounds(handle, low, lowCount, lowFlag, high, highCount, highFlag)
                                   : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbFetchNext(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  TbBackendVector v = Current();
  return v.fetchNext != nullptr ? v.fetchNext(handle, row, buffer, size) : TB_NO_SESSION;
}
