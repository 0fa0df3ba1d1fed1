// Several abbreviated fetches by key in one call: what tbFetchKeys is to
// tbFetch (table/README.md, "Several abbreviated fetches").
#pragma once

#include "table/tb.h"

// Several abbreviated fetches, each as tbAbbrev gives it with the first
// `keyCount` key columns of its row set: row i at rows + i * rowColumns,
// its texts in buffers + i * size, its code in codes[i]. Through the
// storage agent they travel as tbFetchKeys's fetches do (back to back, at
// most TB_FETCH_KEYS_BATCH a round trip); any other backend answers them
// one by one through its abbrev. 0, or 8 (no rows, no codes).
int tbAbbrevKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int keyCount, int count, void* buffers,
                 int size, int* codes);
// The storage agent's side of tbAbbrevKeys.
int smTableAbbrevKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int keyCount, int count, void* buffers,
                      int size, int* codes);

// One handle's rows of tbCloseAndFetchKeys, as tbFetchKeys takes them.
struct TbKeyFetches {
  TableHandle* handle;
  ColumnVector* rows;
  int rowColumns;
  int count;
  void* buffers;
  int size;
  int* codes;
};
// The scan of `closing` closed as tbCloseScan closes it (null: none), then
// the rows of each of the `n` sets (at most 4) fetched as tbFetchKeys
// fetches them, set after set. Through the storage agent, where nothing is
// queued for the transaction and every handle is of one transaction (the
// closing scan's, when there is one), the close and the fetches go back to
// back on one session and are answered in one round trip (the fetches at
// most TB_FETCH_KEYS_BATCH and 16 KB a trip, as tbFetchKeys sends them);
// else, and on any other backend, call after call. Unlocks offered with
// tbUnlockBehindNextKeys go behind the last set's fetches. 0, or 8 (a set
// with no rows or no codes, or more than 4 sets): nothing closed or
// fetched.
int tbCloseAndFetchKeys(tmTxnDesc* transaction, TableHandle* closing, const TbKeyFetches* sets, int n);
// The storage agent's side of tbCloseAndFetchKeys.
int smTableCloseAndFetchKeys(tmTxnDesc* transaction, TableHandle* closing, const TbKeyFetches* sets, int n);
