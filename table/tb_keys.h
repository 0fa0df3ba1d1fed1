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
