// Table handles given back after a look-up and handed out again within the
// same transaction (table/tb_reused.cpp; table/README.md, "Reused handles").
#pragma once

struct TableHandle;
struct TmLockAsk;
struct tmTxnDesc;

// As tbOpen, for a caller that gives the handle back with tbRelease when it
// is done with it: a handle given back is handed out again to the next such
// open of the same table in the same transaction by the same thread. Every
// handle is still closed by the engine at the transaction's end, as for
// tbOpen; a handle never given back is never handed out again.
int tbOpenReused(tmTxnDesc* transaction, const char* name, TableHandle** handle);
void tbRelease(tmTxnDesc* transaction, TableHandle* handle);
// tbLockAndOpen for a handle given back with tbRelease: a handle of the
// table given back in the transaction is taken once the locks are granted
// (only the locks are asked), else the open goes behind the locks as in
// tbLockAndOpen and its handle is handed out again as tbOpenReused's.
int tbLockAndOpenReused(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused,
                        const char* name, TableHandle** handle, int* opened);
// tbOpenReused for `n` tables (at most 8): each takes a handle given back
// if there is one, and those left are opened together (tbOpenMany), in
// their order: 0 with every handle, else the code of the first that failed
// (its place in *failedAt; -1 for n outside 1..8), the handles before it
// given back (handles all null).
int tbOpenReusedMany(tmTxnDesc* transaction, const char* const* names, int n, TableHandle** handles, int* failedAt);
