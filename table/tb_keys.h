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

// The row of `handle` fetched as tbFetch fetches it (the fetch's code is
// returned), then, where it answered 0, the `n` tables (at most 8) opened
// as tbOpenMany opens them (handles[i], codes[i]); where it did not, no
// handle and TB_NOT_AVAILABLE for each. Through the storage agent, where
// the fetch would send nothing before itself (nothing queued for the
// transaction, no unlocks offered to ride behind a fetch) and `handle` is
// of `transaction`, the fetch and the opens go back to back on one session
// and are answered in one round trip (the opens then reach the server
// whatever the fetch answers, and stay unused to the transaction's end
// where it did not answer 0); else, and on any other backend, the fetch,
// then the opens. 8 (bad counts or names) with nothing fetched or opened.
int tbFetchAndOpenMany(tmTxnDesc* transaction, TableHandle* handle, ColumnVector* row, void* buffer, int size,
                       const char* const* names, int n, TableHandle** handles, int* codes);
// The storage agent's side of tbFetchAndOpenMany.
int smTableFetchAndOpenMany(tmTxnDesc* transaction, TableHandle* handle, ColumnVector* row, void* buffer, int size,
                            const char* const* names, int n, TableHandle** handles, int* codes);
