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

// Forwards table calls to whichever backend is installed, and answers with a fixed code where a
// slot is empty. One vector of function pointers is shared by the whole process and guarded by
// this mutex. Each forwarding call takes its own copy of the vector, tests one slot and calls
// through that copy. The temporary-table and direct calls near the end do not consult the vector,
// so installing a backend leaves their answers unchanged.
std::mutex gVectorMutex;
// Value-initialised, so the slots are null and calls made before a backend is installed take the
// empty-slot path.
TbBackendVector gVector{};

// Returns a copy so that the lock is released before the backend runs. A backend function can then
// call back into this interface without deadlocking on the non-recursive mutex. A call that
// already holds its copy still enters the old backend after a swap, so the old functions must stay
// callable until such calls have returned.
TbBackendVector Current() {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  return gVector;
}

}  // namespace

TbBackendVector tbSetBackendVector(const TbBackendVector* vector) {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  TbBackendVector before = gVector;
  // Replaces the whole vector and merges nothing: installing one with only `open` set empties
  // `insert` too. Null empties every slot. Passing the returned vector back in restores the
  // earlier state.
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
  // With no backend the caller's handle is cleared, so a stale pointer is not mistaken for an open
  // table. With one, `handle` is passed on unchecked, null included.
  if (v.open == nullptr) {
    if (handle != nullptr) *handle = nullptr;
    return TB_NO_SESSION;
  }
  return v.open(transaction, name, handle);
}

ZOZ_NOT_BUILT int tbGetAttr(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns) {
  TbBackendVector v = Current();
  // An empty slot leaves the three outputs unwritten, so they mean nothing unless the return code
  // is checked first.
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

namespace {

// Lets tbOpenScan clear the handle and yield the code within one conditional expression, giving
// the same empty-slot result as tbOpen.
int NoHandle(TableHandle** handle) {
  if (handle != nullptr) *handle = nullptr;
  return TB_NO_SESSION;
}

}  // namespace

ZOZ_NOT_BUILT int tbOpenScan(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  TbBackendVector v = Current();
  return v.openScan != nullptr ? v.openScan(transaction, name, handle) : NoHandle(handle);
}

// The handle comes by value, so the caller's own pointer keeps its value after the close.
ZOZ_NOT_BUILT int tbCloseScan(tmTxnDesc* transaction, TableHandle* handle) {
  TbBackendVector v = Current();
  return v.closeScan != nullptr ? v.closeScan(transaction, handle) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbAbbrev(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  TbBackendVector v = Current();
  return v.abbrev != nullptr ? v.abbrev(handle, row, keyCount, buffer, size) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbFloor(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  TbBackendVector v = Current();
  return v.floor != nullptr ? v.floor(handle, row, keyCount, buffer, size) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbCeil(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  TbBackendVector v = Current();
  return v.ceil != nullptr ? v.ceil(handle, row, keyCount, buffer, size) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbFetchPrev(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  TbBackendVector v = Current();
  return v.fetchPrev != nullptr ? v.fetchPrev(handle, row, buffer, size) : TB_NO_SESSION;
}

ZOZ_NOT_BUILT int tbExtend(TableHandle* handle, int added) {
  TbBackendVector v = Current();
  return v.extend != nullptr ? v.extend(handle, added) : TB_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT int32_t tbGetScanPage(TableHandle* handle) {
  TbBackendVector v = Current();
  // The backend's result and the empty-slot code come back through the same return value; there is
  // no separate status.
  return v.getScanPage != nullptr ? v.getScanPage(handle) : TB_NOT_AVAILABLE;
}

// The local engine's calls: no local table engine yet.
ZOZ_NOT_BUILT int tbDestroy(tmTxnDesc*, const char*) { return TB_NOT_AVAILABLE; }

ZOZ_NOT_BUILT int tbCreateTemp(int, int, int, const int*, TableHandle** handle) {
  if (handle != nullptr) *handle = nullptr;
  return TB_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT int tbDestroyTemp(TableHandle*) { return TB_NOT_AVAILABLE; }

ZOZ_NOT_BUILT int tbGetTempAttr(TableHandle*, uint32_t* rootPage, int32_t* recordCount) {
  // Both outputs are optional and are zeroed even though the call fails, so a caller never reads
  // uninitialised values.
  if (rootPage != nullptr) *rootPage = 0;
  if (recordCount != nullptr) *recordCount = 0;
  return TB_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT void tbFreezeTemp(TableHandle*) {}

ZOZ_NOT_BUILT int tbMakeEmptyTemp(TableHandle*) { return TB_NOT_AVAILABLE; }

ZOZ_NOT_BUILT int tbInsertDirect(TableHandle*, const unsigned char*, int, const unsigned char*, int) {
  return TB_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT int tbDeleteDirect(TableHandle*, const unsigned char*, int) { return TB_NOT_AVAILABLE; }

// Leaves the vector as it stands, so a backend set through tbSetBackendVector stays installed
// after this call.
ZOZ_NOT_BUILT void tb::TbInstallLocalBackend() {}
