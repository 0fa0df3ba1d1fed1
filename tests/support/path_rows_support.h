// The program's path layer started on a test's catalogue: path and data
// mover rows written by the test, the layer's lists read again after each
// change, and the layer's block freed at the end.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "kernel/pk.h"
#include "kernel/tm.h"
#include "san/na.h"
#include "san/na_int.h"
#include "table/tb.h"
#include "tests/support/txn_support.h"

namespace pathtest {

using zoztest::InTxn;

// Frees the listed paths and data movers.
inline void ClearLists(naVars* v) {
  while (narTargetInfo* p = v->paths) {
    v->paths = p->next;
    NaFreePath(p);
  }
  while (narEngineAdr* m = v->movers) {
    v->movers = m->next;
    if (m->capabilities != nullptr) PK_FREE(m->capabilities);
    PK_FREE(m);
  }
}

// The lists read again from the rows.
inline void Reload() {
  naVars* v = NaGetVars();
  ASSERT_NE(v, nullptr);
  pkAcquireMutex(&v->mutex);
  ClearLists(v);
  pkReleaseMutex(&v->mutex);
  ASSERT_EQ(naLoadLists(), 0);
}

// Starts the path layer (the anchor it replaces kept in `saved`).
inline void Start(void** saved) {
  *saved = pkGetAnchor(ANCHOR_SAN);
  pkSetAnchor(ANCHOR_SAN, nullptr);
  ASSERT_EQ(naInit(0), 0);
  InTxn([](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, DATE_NONE), 0); });
}
inline void Stop(void* saved) {
  if (naVars* v = NaGetVars()) {
    ClearLists(v);
    pkSetAnchor(ANCHOR_SAN, nullptr);
    PK_FREE(v);
  }
  pkSetAnchor(ANCHOR_SAN, saved);
}

// A path row, on line, from `source` (as the layer stores it) to `dest` (a
// full destination name).
inline void Row(const char* source, int sourceType, const char* dest, int destType, const char* library,
                const char* device, int handle) {
  InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, NA_TBL_PATH, &h), 0);
    ColumnVector row[NA_PATH_COLUMNS] = {};
    row[0] = tbStringColumn(source);
    row[1] = tbInt16Column(sourceType);
    row[2] = tbStringColumn(dest);
    row[3] = tbInt16Column(destType);
    row[4] = tbInt32Column(handle);
    row[5] = tbStringColumn(library);
    row[6] = tbStringColumn(device);
    row[11] = tbInt16Column(1);
    row[14] = tbInt16Column(0);
    ASSERT_EQ(tbInsert(h, row), 0);
  });
}

// A path row removed, the lists reloaded.
inline void Remove(const char* source, int sourceType, const char* dest, int destType, int handle) {
  InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, NA_TBL_PATH, &h), 0);
    ColumnVector row[NA_PATH_COLUMNS] = {tbStringColumn(source), tbInt16Column(sourceType), tbStringColumn(dest),
                                         tbInt16Column(destType), tbInt32Column(handle)};
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  });
  Reload();
}

}  // namespace pathtest
