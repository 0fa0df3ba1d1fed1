// tb: the table interface. Every component reads and writes catalogue tables
// through these calls: open a table by its dotted name within a transaction,
// then fetch, insert, update, delete and scan rows given as a ColumnVector.
// In the storage agent every call on a catalogue table goes to the database
// server; in the server role to the local database engine. Each component of
// the table interface keeps its declarations in a section of its own; only
// the calls that the components built so far use are declared yet.
#pragma once

#include <cstddef>
#include <cstring>

#include <cstdint>

#include "database/tbcol.h"
#include "contract/sm_desc.h"
#include "kernel/tm.h"

struct tmTxnDesc;
struct HiLo64;
struct TmLockAsk;
struct PackedDate;

// ===========================================================================
// Table calls
// ===========================================================================
//
// Order of use: begin a transaction, tbOpen (or tbOpenScan for the scans of
// a view), the operations on the handle (a scan: tbSearchBounds, then
// tbFetchNext or tbFetchPrev until 2), tbCloseScan for a scan, end the
// transaction. A handle belongs to the transaction that opened it and is
// freed when that transaction ends. Row buffers are normally
// TB_ROW_BUFFER_SIZE bytes; a null buffer or a size of 0 asks only whether
// the row exists (the row is not decoded).

// Opens a catalogue table within the transaction: 0 and the handle, 6 for a
// name over 29 characters, 11 when no such table exists, another code.
int tbOpen(tmTxnDesc* transaction, const char* name, TableHandle** handle);
// Takes locks of the transaction (tmLockInOrder, kernel/tm.h) and, when all
// are granted, opens the table: the locks' answer, the open's code in
// *opened (TB_NOT_AVAILABLE when it was not opened). Through the storage
// agent the open goes behind the locks and all are answered in one round
// trip; as after tmLockInOrder, a caller ends the transaction when a lock
// is refused.
int tbLockAndOpen(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused, const char* name,
                  TableHandle** handle, int* opened);
// Says that the calling thread begins a transaction after its next
// tbLockAndOpen (1), or no longer (0): through the storage agent that
// begin goes behind those locks and their open, in their round trip
// (smBeginBehindNextLocks); the thread's next tmBegin takes it. A caller
// that will not begin says 0. Nothing elsewhere.
void tbBeginBehindNextLocks(int on);
// A keyed fetch of the transaction, as tbFetch (its code in *fetchCode),
// then the unlocks `names` (in their order, at most four), then the locks
// with the open, as tbLockAndOpen (the locks' answer): through the storage
// agent, where the fetch would send nothing before itself and the locks go
// with their open, all go back to back on one session and are answered in
// one round trip; else, and elsewhere, one after the other. The server
// receives the same requests in the same order either way. A fetch whose
// answer did not come fails (3602) and nothing is asked after it (the
// locks' answer is then a failure with *refused 0).
int tbFetchUnlockThenLockAndOpen(TableHandle* fetched, ColumnVector* row, void* buffer, int size, int* fetchCode,
                                 const TmLockAsk* names, int nameCount, tmTxnDesc* transaction,
                                 const TmLockAsk* asks, int count, int wait, int* refused, const char* name,
                                 TableHandle** handle, int* opened);
// Offers the first bounds of `handle`'s scan (as tbSearchBounds takes them)
// to go behind the calling thread's next tbLockAndOpen, of another
// transaction: through the storage agent, where the handle's direction is
// set (tbScanDirection) and nothing of its scan went yet, the bounds and
// the request for their first rows are sent behind that call's locks and
// open (and the begin behind them), their answers read after theirs in the
// same round trip and kept with the handle; the caller's tbSearchBounds
// with the very same bounds then takes them and sends nothing. Whatever
// the locks answer, the bounds were set in the handle's own transaction.
// Where those first rows end the range and the handle's next bounds are
// named (tbNextBounds) before that call, the next bounds with the requests
// for their first rows go behind the thread's next lock with its
// transaction's end (tbLockAndEnd) while the offer stands, and the
// caller's tbSearchBounds with them takes their answers.
// A null handle withdraws an offer not taken; a caller withdraws it after
// the call it was meant for. Nothing elsewhere.
void tbScanBehindNextLocks(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                           int highCount, int highFlag);
// Offers the first bounds (as tbSearchBounds takes them) of the scan of
// the table that the calling thread's next tbLockAndOpen opens, read in
// direction `step` (1 next, -1 previous; as tbScanDirection says) and, with
// `whole` 1, to the end of each range (as tbScanWholeRange says): through
// the storage agent, where that open is its transaction's first (the
// server numbers a transaction's handles 1, 2, ... in the order it opens
// them, so the handle is known before the open is answered), the table was
// opened before in this process (the counts its bounds carry are known)
// and nothing else rides behind those locks, the bounds and the requests
// for their first rows go behind the locks and the open, in their round
// trip. They are used only where every lock was granted at once and the
// open answered the handle named: the caller's tbSearchBounds with the
// very same bounds, its next request on the handle, then sends nothing;
// else they are read and dropped before the call returns (no row read
// behind a lock refused or waited for reaches the caller). The vectors
// stay the caller's until that call. The offer serves one call; `step` 0
// withdraws it. Nothing elsewhere.
void tbScanOpenedBehindLocks(int step, int whole, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                             int highCount, int highFlag);
// Takes a lock of the transaction as tmLock takes it, as the transaction's
// last request: through the storage agent its commit goes right behind the
// lock and is answered in the same round trip (smTmLockAndEnd), 1 in
// *ended; the caller's tmEnd (tmAbort where the lock was refused) then
// sends nothing. Elsewhere 0 in *ended, and the transaction goes on as
// after tmLock. Only for a transaction that changed nothing.
int tbLockAndEnd(tmTxnDesc* transaction, const TmLockAsk* ask, int wait, int* ended);
// Offers the unlocks `names` (in their order) of the transaction to go
// behind its next keyed fetch (tbFetch) of the calling thread: through the
// storage agent, when the unlocks are this client's, they are sent right
// behind the fetch's request and answered in its round trip. tbUnlocksRode
// ends the offer: 1 when they went (the caller does not send them again),
// 0 when the caller unlocks as before. A caller offers them only where
// that fetch is the last request before its unlocks, whatever its answer.
void tbUnlockBehindNextFetch(tmTxnDesc* transaction, const TmLockAsk* names, int count);
// The same for the calling thread's next keyed reads of several keys of the
// transaction (tbFetchKeys, tbAbbrevKeys, tbCloseAndFetchKeys): the unlocks
// (at most 66) go behind the requests of their last round trip when they
// fit the bytes a trip may send. tbUnlocksRode ends this offer too.
void tbUnlockBehindNextKeys(tmTxnDesc* transaction, const TmLockAsk* names, int count);
int tbUnlocksRode();
// Opens `n` catalogue tables of the transaction, each as tbOpen opens it, in
// their order up to the first that fails: handles[i] and codes[i] (0, or
// tbOpen's code; TB_NOT_AVAILABLE for those after a failure, which are not
// the caller's). Through the storage agent, where an open would send nothing
// before itself, the opens go back to back and are answered in one round
// trip (at most 8; an open after a failed one may then have been opened on
// the server, unused to the transaction's end). 0, or 8 for n outside 1..8.
int tbOpenMany(tmTxnDesc* transaction, const char* const* names, int n, TableHandle** handles, int* codes);
// As tbOpen, for the scans of an SQL view.
int tbOpenScan(tmTxnDesc* transaction, const char* name, TableHandle** handle);
// Closes a handle from tbOpenScan (the handle itself lives until the
// transaction ends).
int tbCloseScan(tmTxnDesc* transaction, TableHandle* handle);
// tbCloseScan for a caller whose next request of the transaction is new
// bounds of the same handle (tbSearchBounds): through the storage agent,
// where nothing of the transaction is queued, the close goes in front of
// those bounds on their session and is answered in their round trip; a
// request of the handle other than its bounds sends it first. Else, and on
// the local backend, the close goes now. What the database server receives
// is the same: the close, then the bounds.
int tbCloseScanBeforeBounds(tmTxnDesc* transaction, TableHandle* handle);
// The counts of an open table (each output may be null): 0.
int tbGetAttr(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns);
// Inserts a row of all columns: 0, 1 when the key exists, another code.
int tbInsert(TableHandle* handle, ColumnVector* row);
// Changes the one non-key column `column` of the row that the key names.
int tbUpdate(TableHandle* handle, ColumnVector* row, int column);
// Deletes the row that the key columns name and gives its columns back in
// `row` (texts in `buffer`, which may be null with size 0): 0, 2, another code.
int tbDelete(TableHandle* handle, ColumnVector* row, void* buffer, int size);
// Fills `row` from the row whose key columns are set (texts in `buffer`; a
// null buffer or size 0 asks only whether the row exists): 0, 2, another code.
int tbFetch(TableHandle* handle, ColumnVector* row, void* buffer, int size);
// Several rows by their keys, each fetched as tbFetch fetches it: row i at
// rows + i * rowColumns (its key columns set, rowColumns at least the
// table's columns), its texts in buffers + i * size, its code (0, 2,
// another) in codes[i]. The storage agent sends the fetches back to back
// on one database-server session and then reads their answers, in one
// round trip (at most TB_FETCH_KEYS_BATCH a trip). 0, or 8 (no rows, no
// codes): nothing fetched.
constexpr int TB_FETCH_KEYS_BATCH = 128;
int tbFetchKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int count, void* buffers, int size,
                int* codes);
// Deletes every row whose leading key columns lie between the two key
// prefixes, both sides included (a bound of 0 columns leaves that side open),
// at most `maxRows` of them (0: no limit), in key order: 0 with their number
// in *deleted, 8 for bounds that are not key prefixes, or the code of the
// failing change. The local backend walks each leaf once and deletes its rows
// of the range together, inside a savepoint: on a failure nothing is
// deleted. A backend without the slot (the storage agent's database-server
// client) scans the range and deletes its rows one by one through its own
// calls; there a failure leaves the rows deleted before it to the
// transaction.
int tbDeleteRange(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                  int32_t maxRows, int32_t* deleted);
// The first row (in key order) whose `keyCount` leading key columns equal
// the vector's, returned as tbFetch returns it: 0, or 2 when none.
int tbAbbrev(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
// The last row whose key is at or below the key prefix of `keyCount`
// columns: 0 with the row, or the table's code when there is none.
int tbFloor(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
// The first row whose key is at or above the key prefix.
int tbCeil(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
// Sets the handle's scan to the rows whose leading key columns lie between
// the bounds; a bound of 0 columns leaves that side open; flag 0 includes
// rows equal to the bound, 1 excludes them: 0 or a code.
// Says which way (1 next, -1 previous) the handle's scan will read after
// its first bounds. Nothing a call answers changes; through the storage
// agent the first rows go behind those bounds in the same round trip (a
// scan that reads the other way first has the bounds sent again).
void tbScanDirection(TableHandle* handle, int step);
// Says that every scan of the handle reads the range of its bounds to its
// end (until the scan answers 2), as a query that sets its bounds once a
// pass does; a scan that sets bounds per object to read a few rows of each
// does not say so. Nothing a call answers changes; through the storage
// agent the bounds of a handle whose direction is known (tbScanDirection,
// or the rows it read before) go with three requests for 255 rows each,
// and up to four requests for the next rows are in flight, two
// more sent each time two remain (table/README.md, "Read-ahead of remote
// scans"): a scan that stops early leaves the server more rows read for
// nothing.
void tbScanWholeRange(TableHandle* handle);
// Names the bounds the caller sets (tbSearchBounds) once the rows of the
// handle's current bounds have ended: nothing a call answers changes;
// through the storage agent they go to the server, with the request for
// their first rows, as soon as the answer of the current scan's last rows
// arrives, and the call of tbSearchBounds with the very same bounds takes
// their answers. Any other bounds drop them. Named again after each
// tbSearchBounds.
void tbNextBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high, int highCount,
                  int highFlag);
// Says that the handle's transaction commits once the handle's scan has
// read the range of its bounds to the end, and that nothing but the rows
// held, the close and the transaction's tmEnd (or tmAbort) follows then
// in it. Only for a transaction that changed nothing. Through the storage
// agent the commit's TmEnd goes as soon as the answer of the scan's last
// rows arrives (no next bounds named, nothing of the transaction queued,
// failed, changed since the call or in flight on another scan); `on` 2:
// the caller has read the range to its end already, and the end goes now.
// Its result is kept, and the transaction's tmEnd reads it and sends
// nothing. `on` 0 withdraws an offer whose end did not go; a thread has
// one offer, and its next one replaces it. Before the end goes the
// transaction serves as always (a change withdraws the offer); a table
// request or lock of it made after the end went fails without being sent.
// The end may go with the first rows of a short range: a caller that asks
// more of the transaction between its rows offers with 2. Nothing
// elsewhere.
void tbEndOnceRead(TableHandle* handle, int on);
int tbSearchBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                   int highCount, int highFlag);
// Fills `row` from the next row of the scan: 0, 2 at the end, another code.
int tbFetchNext(TableHandle* handle, ColumnVector* row, void* buffer, int size);
// As tbFetchNext in descending key order; after open bounds the first call
// gives the last row of the table.
int tbFetchPrev(TableHandle* handle, ColumnVector* row, void* buffer, int size);
// Reads on in the scan as tbFetchNext (`step` 1) or tbFetchPrev (-1) would,
// several rows in one call: up to `maxRows` rows in their order into
// `rows` (row i at rows + i * rowColumns; rowColumns at least the table's
// columns), the columns whose bit is set in `wanted` (bit c for column c,
// ~0 for all) decoded with their texts in `buffer` (`size` bytes, at least
// TB_ROW_BUFFER_SIZE), the others null or, where the backend reads whole
// rows, filled. 0 with *count rows (1 or more), 2 at the end with none,
// another code as tbFetchNext gives it (10: the first row did not fit; the
// scan passed it). The rows are as they were at the call: a change of the
// table after it is seen by the next call. The storage agent's client gives
// the rows it holds of the server's last answer, each whole; a backend with
// no such read gives one row a call through tbFetchNext or tbFetchPrev.
int tbFetchRows(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted, int maxRows,
                void* buffer, int size, int* count);
// New bounds (both sides included, as tbSearchBounds with flags 0) and the
// first rows after them, as tbFetchRows (step 1, every column) gives them:
// up to `maxRows` (1 to 255) rows whose texts fit `buffer` (`size` bytes, at
// least TB_ROW_BUFFER_SIZE), with *count. The bounds' code when they fail,
// else tbFetchRows' code (0 with rows, 2 at the end with none). Through the
// storage agent the request for the rows, asking for `maxRows`, goes right
// behind the bounds on one session and both are answered in one round
// trip; the rows sent that do not fit stay with the handle for the scan's
// next call, as a read-ahead's. On another backend the bounds and then
// tbFetchRows calls, each given the space after the texts of the rows
// before, until `maxRows`, the end, or too little space.
int tbBoundsAndRows(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                    int maxRows, ColumnVector* rows, int rowColumns, void* buffer, int size, int* count);
// One scan of tbBoundsAndRowsTogether: its handle, its bounds with their
// flags (as tbSearchBounds takes them), and its rows as tbBoundsAndRows
// takes them; `bounded`, `code` and `count` are its answer: `bounded` 0 and
// the bounds' code when they failed, else 1 and the rows' code (0 with
// `count` rows, 2 at the end with none).
struct TbScanAsk {
  TableHandle* handle;
  ColumnVector* low;
  int lowCount, lowFlag;
  ColumnVector* high;
  int highCount, highFlag;
  int maxRows;  // 1 to 255
  ColumnVector* rows;
  int rowColumns;
  void* buffer;
  int size;
  int bounded;
  int code;
  int count;
};
// Several scans of one transaction (on different handles, at most
// TB_SCANS_TOGETHER) bounded and their first rows read, each as
// tbBoundsAndRows does it with its flags. Through the storage agent every
// scan's bounds and request for rows go back to back on one session and
// all are answered in one round trip; the rows sent that do not fit stay
// with their handle, as tbBoundsAndRows leaves them. On another backend one
// scan after the other. 0 with each scan's answer in its ask, or 8 (no
// scan bounded) for a count outside 1..TB_SCANS_TOGETHER or an ask that
// tbBoundsAndRows would refuse.
constexpr int TB_SCANS_TOGETHER = 4;
int tbBoundsAndRowsTogether(TbScanAsk* asks, int n);
// What a call of tbFetchRowsInTwo left to decode of a row: its stored key
// and columns after it, kept in that call's buffer. Both null: nothing is
// left (the row came whole). In the storage agent they are the key
// columns and the others of the row as it travelled (`network`).
struct TbRowRest {
  const unsigned char* key;
  const unsigned char* data;  // null: no column after the key is left
  int keyLength, dataLength;
  int keyColumns;  // the table's key columns (the data begins with the next)
  int columns;     // the table's columns
  // 0: key and data in the record form; else in the network form, and the
  // columns already decoded into the row at the call (the agent's check of
  // the row walks them anyway), column i at bit i + 1, which tbDecodeRest
  // passes (1, `true`: none).
  uint64_t network;
  // In the network form: the row (`key`, of keyLength + dataLength bytes)
  // was checked at the call only as far as its key columns, so that a row
  // passed over by its stored key costs no walk of its other columns; each
  // tbDecodeRest that decodes a column of it checks it whole first.
  bool unchecked;
};
// As tbFetchRows, the rows decoded in two steps: the columns of `wanted`
// at the call, those of `later` only when the caller asks for them by
// tbDecodeRest with rests[i], for a row it keeps after a look at the
// first ones or at its stored key (until then they are not set on the
// local engine). A row's texts stay in the call's buffer in both steps.
// The storage agent's database-server client gives the rows it holds from
// the server's last answer, the first one as tbFetchNext (tbFetchPrev)
// would; its rows that do not fit the buffer as they travelled come whole,
// their rest empty; the others have the columns of `later` decoded too, in
// the pass that checks the row, and marked so in their rest, unless
// `wanted` is empty: then a row is checked at the call as far as its key
// columns, its rest `unchecked`, and whole by each tbDecodeRest of it.
int tbFetchRowsInTwo(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                     uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count);
// As tbFetchRowsInTwo, for a scan whose caller needs a call's rows only
// while it reads the next call's: through the storage agent the rows are
// not copied into `buffer` but checked and decoded where the handle keeps
// the server's answer they came in, so that their texts and rests stay
// valid until two more answers with rows reach the handle (each call of
// this, tbFetchNext, tbFetchPrev or a bounds call takes at most one) and
// never after the handle is closed. `buffer` still takes a row that came
// alone. On another backend exactly tbFetchRowsInTwo.
int tbFetchRowsInPlace(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                       uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count);
// The second step of a row of tbFetchRowsInTwo: its columns of `later`
// decoded into `row`, the others left as they are; texts stay in the
// call's buffer, and only a packed decimal is copied into `buffer` (`size`
// bytes; may be null with 0 where the table has none): 0 (also for an
// empty rest), or 10 for a malformed column or a packed decimal that does
// not fit. A row of the storage agent checked only as far as its key
// (`unchecked`) is checked whole first: 17 with message 3602 where it is
// malformed, as its fetch would have failed.
int tbDecodeRest(const TbRowRest* rest, uint64_t later, ColumnVector* row, void* buffer, int size);
// The stored form of the first `columns` key columns of a row of
// tbFetchRowsInTwo, with its length in bytes; null when the rest is empty
// or the key is malformed. Two keys whose stored forms of those columns
// are the same bytes hold the same values in them (the converse need not
// hold: an integer may be stored in another width).
const unsigned char* tbRestKey(const TbRowRest* rest, int columns, int* length);
// Widens the table by `added` trailing columns (older rows read them as
// null): 0, 5, another code; 16 in the storage agent.
int tbExtend(TableHandle* handle, int added);
// The database page of the scan's current position; 16 in the storage agent.
int32_t tbGetScanPage(TableHandle* handle);

// The forwarded calls above go through this vector, which the table
// interface fills with its backend when it starts (the database-server
// client in the storage agent, the local engine in the server role) and a
// test may fill with a backend of its own. An empty slot answers as for a
// component that is not there: 16 for tbCreate, tbGetAttr, tbExtend and
// tbGetScanPage (no local engine, no handle), 7 for every call that would go
// to the database server (no session).
struct TbBackendVector {
  int (*create)(tmTxnDesc* transaction, const char* name, int columns, int keyColumns, int partitionColumns);
  int (*open)(tmTxnDesc* transaction, const char* name, TableHandle** handle);
  int (*getAttr)(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns);
  int (*insert)(TableHandle* handle, ColumnVector* row);
  int (*update)(TableHandle* handle, ColumnVector* row, int column);
  int (*remove)(TableHandle* handle, ColumnVector* row, void* buffer, int size);
  int (*fetch)(TableHandle* handle, ColumnVector* row, void* buffer, int size);
  int (*searchBounds)(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                      int highCount, int highFlag);
  int (*fetchNext)(TableHandle* handle, ColumnVector* row, void* buffer, int size);
  int (*openScan)(tmTxnDesc* transaction, const char* name, TableHandle** handle);
  int (*closeScan)(tmTxnDesc* transaction, TableHandle* handle);
  int (*abbrev)(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
  int (*floor)(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
  int (*ceil)(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
  int (*fetchPrev)(TableHandle* handle, ColumnVector* row, void* buffer, int size);
  int (*extend)(TableHandle* handle, int added);
  int32_t (*getScanPage)(TableHandle* handle);
  // Several rows of a scan (tbFetchRows); empty: one row per call through
  // fetchNext and fetchPrev.
  int (*fetchRows)(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted, int maxRows,
                   void* buffer, int size, int* count);
  // Several rows decoded in two steps (tbFetchRowsInTwo); empty: every row
  // whole through fetchRows (or one a call).
  int (*fetchRowsInTwo)(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                        uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count);
  // As fetchRowsInTwo, the rows left where the backend holds them
  // (tbFetchRowsInPlace); empty: fetchRowsInTwo.
  int (*fetchRowsInPlace)(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                          uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count);
  // Several rows by their keys (tbFetchKeys); empty: one fetch a row.
  int (*fetchKeys)(TableHandle* handle, ColumnVector* rows, int rowColumns, int count, void* buffers, int size,
                   int* codes);
  // The rows of a key range deleted in one call (tbDeleteRange); empty:
  // scanned and deleted one by one.
  int (*deleteRange)(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                     int32_t maxRows, int32_t* deleted);
};
// Installs `vector` (copied; null empties every slot) and returns the one in
// force before.
TbBackendVector tbSetBackendVector(const TbBackendVector* vector);

// ===========================================================================
// Local-engine table calls (server role only; 16 in the storage agent)
// ===========================================================================
//
// Used by the installation routines, the load utility, the audits and
// temporary sorting. A temporary table is private to its creator; its handle
// takes the row calls above (insert, fetch, scans) like any other.

// Creates a table (the format and install paths): 0, 6, 8, 15, 3, 4, 5.
int tbCreate(tmTxnDesc* transaction, const char* name, int columns, int keyColumns, int partitionColumns);
// Destroys an empty table: 0, 6, 3, 16 (in a nested top action), 13 (rows
// left), 5, or the engine's 11 and 12.
int tbDestroy(tmTxnDesc* transaction, const char* name);
// Creates and opens a temporary table of 1 to 100 columns; `sortOrder` has
// one entry per key column, nonzero descending: 0, 3, 8.
int tbCreateTemp(int columns, int keyColumns, int partitionColumns, const int* sortOrder, TableHandle** handle);
// Destroys a temporary table and frees its handle: 0.
int tbDestroyTemp(TableHandle* handle);
// A temporary table's root page and record count (either may be null): 0.
int tbGetTempAttr(TableHandle* handle, uint32_t* rootPage, int32_t* recordCount);
// Marks a temporary table as filled before it is read.
void tbFreezeTemp(TableHandle* handle);
// Removes every row of a temporary table, which can be filled again: 0.
int tbMakeEmptyTemp(TableHandle* handle);
// Inserts an encoded key and data without decoding them: 0, 1, 10 (over
// 2,000 bytes), 16 (a permanent table in a nested top action), 100 (a
// negative length), another code.
int tbInsertDirect(TableHandle* handle, const unsigned char* key, int keyLength, const unsigned char* data,
                   int dataLength);
// Deletes the row of an encoded key: 0, 2, 16, 5, another code.
int tbDeleteDirect(TableHandle* handle, const unsigned char* key, int keyLength);

namespace tb {
// Installs the local engine as the backend of the table calls (the server
// role's database start-up calls it once the engine's objects are mounted).
void TbInstallLocalBackend();
}  // namespace tb

// ===========================================================================
// Agent transaction cache (table/stacache.cpp; see table/README.md, "Agent
// transaction cache")
// ===========================================================================

struct Tsn;

// The in-use count of an agent transaction; 1 when the cache or the entry is
// not found.
int smStaIsTxnInUse(const char* agentName, uint32_t low, uint32_t high);
// Removes every agent cache (their transactions aborted), one after the
// other.
void smStaCacheHalt();
// Whether an agent cache holds the local transaction: 1 with the agent's
// name (65 bytes) and the index (high and low words of `index`), else 0.
int smStaCacheFind(tmTxnDesc* transaction, char* agentName, Tsn* index);
// SHOW STACACHE: every cache and its in-flight transactions.
void smStaCacheShow(OutputStream* stream);

// ===========================================================================
// Database-server client: the session pool (called by the session cancel)
// ===========================================================================

struct SessionDescriptor;

// Aborts a pooled session to the database server (its connection and its
// place in the pool): 0, or non-zero when it is no pool session.
int SmTbAbortSession(SessionDescriptor* session);
// The cancel of a pool session by number: aborts it only while it is idle
// in the pool (0), else nothing (1).
int SmTbAbortIdleSession(SessionDescriptor* session);
// A signed-on session to the database server (SERVERNAME) marked in use: an
// idle one of the pool (pinged first after 600 s of idleness) or a new one;
// null while the server halts or when none can be opened.
SessionDescriptor* SmTbAcquireSession();
// Gives a session back after a complete exchange; closes it when the pool is
// over STAMAXPOOLEDSESSIONS or the session failed.
void SmTbReleaseSession(SessionDescriptor* session);
// Pings every idle pool session and drops those that do not answer.
void SmTbCheckSessionPool();
// Halt: closes every idle pool session.
void smHaltTbSessPool();
// 1 when the database server announced big-endian byte order.
int smIsServerBigEndian();
// 1 when this agent and the database server agree on byte order.
int smCanOurEndianGetAlong();

// Single requests of the storage agent (table/dbclient.cpp). Ids: key type 0
// object ids, 1 volume ids; `ids` holds `wanted` ids: 0 (ids received and
// the server's code), or 8.
int smIdVerbReq(uint32_t keyType, uint32_t wanted, tmTxnDesc* transaction, HiLo64* ids, uint32_t* received,
                int32_t* serverCode);
// The same for a transaction begun for this request alone: its TmEnd (a
// commit) goes out right behind the request and both answers are read in
// one round trip; the transaction's tmEnd then answers what the server said
// and sends nothing. Falls back to smIdVerbReq when the end would have to
// flush the operation queue first or the transaction calls are not this
// client's.
int smIdVerbReqAndEnd(uint32_t keyType, uint32_t wanted, tmTxnDesc* transaction, HiLo64* ids, uint32_t* received,
                      int32_t* serverCode);
// A transaction's last request, a lock (TmLock, `wait` as tmLock takes
// it), with the transaction's commit right behind it on the same session:
// both answers read in one round trip. The lock's answer as smTmLock gives
// it; the commit's result is kept by the transaction's index, and the
// transaction's own tmEnd (or tmAbort) then answers what the server said
// and sends nothing. The commit goes whatever the lock answers (a caller
// asks so only where the transaction has nothing to undo, and ends it at
// once). 1 in *ended when the end went; 0 (the lock asked alone, as
// smTmLock) where the end would have to flush the operation queue first or
// the transaction calls are not this client's.
int smTmLockAndEnd(tmTxnDesc* transaction, const TmLockAsk* ask, int wait, int* ended);
// A run of transactions of the calling thread, each begun as the last ends
// (the retrieves of a list, one transaction an object): with `on` 1 each
// commit of the thread sends the next transaction's BeginTxn right behind
// its TmEnd, both answers read in one round trip, and the thread's next
// begin takes the transaction so begun. `on` 0 ends the run (a transaction
// begun and not taken is ended); `on` 2 says that the retrieve to come is
// the run's last: its commit begins none behind it, and the transactions
// kept are ended by the 0 that closes the run. Within a run three
// transactions are kept begun after a commit, so that the locks and the
// open of the retrieve after the next (smLockAheadOfNextRetrieve) go behind
// a commit in one kept for it, and the next one's first rows
// (smScanAheadOfNextRetrieve) in the one kept for it. Only where the
// transaction calls are this client's.
void smBeginAhead(int on);
// The retrieve of object `objId` that follows the calling thread's current
// one, in a run of smBeginAhead: the locks `asks` (in their order, `count`
// of them, at most two, each key at most 32 bytes) and the open of table
// `name` that its tbLockAndOpen will ask for go behind the current one's
// commit, in a transaction kept for that retrieve, and are answered in the
// commit's round trip; that retrieve's begin (smBeginForRetrieve) takes
// the transaction and its tbLockAndOpen the answers. Asked for one commit
// only: the thread's next smTmEnd takes the request or drops it.
void smLockAheadOfNextRetrieve(uint64_t objId, const TmLockAsk* asks, int count, const char* name);
// The first scan of that retrieve, when its locks and open went ahead and
// were answered (behind an earlier commit): its bounds (as tbSearchBounds
// takes them) and the request for its first rows go behind the current
// one's commit on the handle its open answered, and the answers are kept
// with it. The retrieve's own tbSearchBounds takes them when it sends the
// same bytes; else its bounds go as always. Asked for one commit only.
void smScanAheadOfNextRetrieve(uint64_t objId, const ColumnVector* low, int lowCount, int lowFlag,
                               const ColumnVector* high, int highCount, int highFlag);
// The thread's next begin is the retrieve of `objId`: a transaction whose
// locks went ahead for it is taken.
void smBeginForRetrieve(uint64_t objId);
// With `on` 1: the calling thread's next locks with an open
// (smTableLockAndOpen, where they go together) send a BeginTxn behind the
// open, its answer read after the open's in the same round trip, and the
// transaction so begun is kept for the thread's next begin, which takes it
// and sends nothing. The offer serves that one call (or the thread's next
// begin, whichever comes first). `on` 0 withdraws an offer not taken and
// ends a transaction so begun that no begin took. Only where the
// transaction calls are this client's.
void smBeginBehindNextLocks(int on);
// The storage agent's side of tbFetchUnlockThenLockAndOpen.
int smTableFetchUnlockThenLockAndOpen(TableHandle* fetched, ColumnVector* row, void* buffer, int size,
                                      int* fetchCode, const TmLockAsk* names, int nameCount,
                                      tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait,
                                      int* refused, const char* name, TableHandle** handle, int* opened);
// The storage agent's side of tbScanBehindNextLocks.
void smScanBehindNextLocks(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                           int highCount, int highFlag);
// The storage agent's side of tbScanOpenedBehindLocks.
void smScanOpenedBehindLocks(int step, int whole, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                             int highCount, int highFlag);
// A storage pool's attributes and volume counts: 0, the server's code, or 8.
int smGetStgPoolInfo(tmTxnDesc* transaction, int32_t poolId, int32_t* collocation, int32_t* maxScratch,
                     int32_t* definedVolumes, int32_t* emptyVolumes, int32_t* scratchVolumes,
                     int32_t* reservedScratch, int32_t* devClassId, uint16_t* access, uint16_t* dataFormat);
// Volume accounting of a sequential pool (action 0 to 7): 0 or 8.
int smUpdateStgPoolInfo(int32_t poolId, uint32_t action);
// Loads a policy domain from the database server into `domain`: 0, a
// definition handler's code, 5 or 8. A session whose stream was not read to
// its end is never pooled again.
int smLoadDomain(uint32_t word0, uint32_t word1, void* domain, int32_t domainId);
// The server rewrites its volume history files: 0 or 8.
int smSendRefreshVolumeHistory();

// The storage agent's backend of the table calls (table/dbclient_tables.cpp):
// each call one TbOp to the database server, or an entry of the process-wide
// operation queue (inserts, updates and deletes). Same arguments and codes
// as the table calls; 7 when no session can be had or the queue ahead of the
// call could not be sent, 17 for a failed exchange or a wrong answer.
int smTableOpen(tmTxnDesc* transaction, const char* name, TableHandle** handle);
int smTableOpenScan(tmTxnDesc* transaction, const char* name, TableHandle** handle);
int smTableOpenMany(tmTxnDesc* transaction, const char* const* names, int n, TableHandle** handles, int* codes);
int smTableLockAndOpen(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused,
                       const char* name, TableHandle** handle, int* opened);
int smTableCloseScan(tmTxnDesc* transaction, TableHandle* handle);
int smTableCloseScanBeforeBounds(tmTxnDesc* transaction, TableHandle* handle);
int smTableGetAttr(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns);
int smTableInsert(TableHandle* handle, ColumnVector* row);
int smTableUpdate(TableHandle* handle, ColumnVector* row, int column);
int smTableDelete(TableHandle* handle, ColumnVector* row, void* buffer, int size);
int smTableFetch(TableHandle* handle, ColumnVector* row, void* buffer, int size);
// The storage agent's side of tbUnlockBehindNextFetch and tbUnlocksRode.
void smUnlockBehindNextFetch(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count);
void smUnlockBehindNextKeys(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count);
int smUnlocksRode();
int smTableAbbrev(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
int smTableFloor(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
int smTableCeil(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size);
void smTableScanDirection(TableHandle* handle, int step);
void smTableScanWholeRange(TableHandle* handle);
// tbEndOnceRead through the database server.
void smTableEndOnceRead(TableHandle* handle, int on);
void smTableNextBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                       int highCount, int highFlag);
int smTableSearchBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                        int highCount, int highFlag);
int smTableFetchNext(TableHandle* handle, ColumnVector* row, void* buffer, int size);
int smTableFetchPrev(TableHandle* handle, ColumnVector* row, void* buffer, int size);
int smTableFetchRowsInTwo(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                          uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count);
int smTableFetchRowsInPlace(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                            uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count);
int smTableFetchKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int count, void* buffers, int size,
                     int* codes);
int smTableBoundsAndRows(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                         int maxRows, ColumnVector* rows, int rowColumns, void* buffer, int size, int* count);
int smTableBoundsAndRowsTogether(TbScanAsk* asks, int n);
// A client session's inventory batch: appends one inventory verb (0, or 18
// when refused), sends the batch in the transaction (the server's summary
// code, 0 with nothing to send, 15 when not sent: an odd count is never
// sent), frees it.
int smQueueInBatch(const unsigned char* verb, SessionDescriptor* session);
int smFlushSessQueue(SessionDescriptor* session, uint32_t word0, uint32_t word1);
void smDestroySessQueue(SessionDescriptor* session);

namespace tb {
// Fills the empty slots of SmTmClientVector and SmDbStartupVector with the
// client (the storage agent's session manager start calls it).
void SmDbClientInit();
// One clock sample on a database-server session: 0 or 2.
int GetTimeAdjust(SessionDescriptor* session, int32_t* local, int32_t* utc);
}  // namespace tb

// ===========================================================================
// The database server's inbound session (the session-type handlers call it)
// ===========================================================================

struct SessionDescriptor;

// The loop of an inbound session from the database server (type 18) until
// the session ends.
void SmDatabaseServerSession(SessionDescriptor* session);

// ===========================================================================
// Table utilities (called by the server definitions)
// ===========================================================================

typedef char** slist;

// Scans the whole table `table` and returns in `*list` (a string list of
// kernel/strutil.h) the values of text column `column` (0 the first) that
// match any pattern of the comma-separated wildcard list `patterns`: 0, or a
// TbResult code.
int tuMatchStrCol(tmTxnDesc* transaction, const char* patterns, const char* table, int column, slist* list);
// As tuMatchStrCol for Unicode values: only values ending with the Unicode
// tag are listed, each pattern converted to UTF-8 first (a lone match-any
// pattern matches every Unicode value).
int tuMatchUniStrCol(tmTxnDesc* transaction, const char* patterns, const char* table, int column, slist* list);
// Gives the row that the key columns of `after` name the non-key columns of
// `after` that differ from `before` (the row as it was read; `columns` the
// table's columns), each with tbUpdate: the row is never missing from the
// table, as it is between a tbDelete and a tbInsert of it, so a scan that
// takes no lock still finds it. 0, or the first failing update's code.
int tuUpdateChanged(TableHandle* handle, const ColumnVector* before, ColumnVector* after, int columns);

// ===========================================================================
// Inventory changes in a batch of table operations (table/tbverb.cpp)
// ===========================================================================

namespace tb {

// --- InvOpEntry (0x19100): one inventory change inside a batch of type 1.
constexpr int TB_INVOP_FIXED = 112;
constexpr int TB_INVOP_MAX = 334;
constexpr int TB_INVOP_FORMAT = 2;
// Presence flags A (offset 30) and B (offset 31).
enum TbInvOpPresence : uint8_t {
  TB_INVOP_A_DOMAIN = 0x40,
  TB_INVOP_A_OBJECT_ID = 0x20,
  TB_INVOP_A_GROUP = 0x10,
  TB_INVOP_A_VALUE64 = 0x08,
  TB_INVOP_A_VALUE2 = 0x04,
  TB_INVOP_A_VALUE4 = 0x02,
  TB_INVOP_A_OPTIONAL4 = 0x01,
  TB_INVOP_B_STRING1 = 0x80,
  TB_INVOP_B_STRING2 = 0x40,
  TB_INVOP_B_OWNER = 0x20,
  TB_INVOP_B_MERGE = 0x10,
  TB_INVOP_B_ARCHIVE_FLAG = 0x08,
};
struct InvOpEntryFields {
  uint16_t format = TB_INVOP_FORMAT;
  uint32_t operation = 0;
  uint32_t nodeId = 0;
  tmidx index{};
  uint8_t flagsA = 0;
  uint8_t flagsB = 0;
  const unsigned char* domain = nullptr;  // not terminated
  uint16_t domainLength = 0;
  uint32_t objectHigh = 0;
  uint32_t objectLow = 0;
  uint8_t groupType = 0;
  uint32_t group1 = 0;
  uint32_t group2 = 0;
  uint32_t value64First = 0;
  uint32_t value64Second = 0;
  uint16_t value2 = 0;
  uint32_t value4 = 0;
  uint32_t optional4 = 0;
  const unsigned char* string1 = nullptr;
  uint16_t string1Length = 0;
  const unsigned char* string2 = nullptr;
  uint16_t string2Length = 0;
  const unsigned char* owner = nullptr;
  uint16_t ownerLength = 0;
  uint8_t merge = 0;
  uint8_t archiveFlag = 0;
  uint8_t backupFlag = 0;
};
// The strings are packed in the variable area in the order domain, first
// byte string, second byte string, owner; the whole verb is at most 334 bytes.
int BuildInvOpEntry(const InvOpEntryFields& fields, unsigned char* out, int outSize);
int ReadInvOpEntry(const unsigned char* verb, int length, InvOpEntryFields* fields);

}  // namespace tb

// ===========================================================================
// The agent transaction cache as the engine and the start-up reach it
// (table/stacache.cpp)
// ===========================================================================

namespace tb {

// Results of the cache calls.
enum StaCacheResult {
  STA_OK = 0,
  STA_NOT_FOUND = 2,        // SmStaSetTxnUseFL, RemoveStaTxnCache
  STA_NO_MEMORY = 3,
  STA_ALREADY_MARKED = 20,  // SmStaSetTxnAbort
  STA_NO_ENTRY = 21,        // SmStaSetTxnAbort
  STA_MUST_ABORT_USE = 22,  // SmStaGiveBackTxnUse
};
// Marks the agent's cached transaction to be aborted: STA_OK,
// STA_ALREADY_MARKED, STA_NO_ENTRY.
int SmStaSetTxnAbort(const char* agentName, uint32_t low, uint32_t high);

}  // namespace tb

// ===========================================================================
// The components above the table layer (table/tb_upper.cpp)
// ===========================================================================
//
// The database-server client of the storage agent and the database-server
// session of the server role serve other components: the agent loads a
// policy domain and reads objects through its server; the server assigns
// ids, answers pool queries, opens domains, retrieves objects and holds an
// agent on a no-query restore for it. They reach those components only
// through this vector, which the start-up fills with the components' own
// functions when the program is loaded (startup/component_links.cpp). Each
// slot bears the name of the function it stands for. An empty slot answers
// as a component that is not there: TB_NO_COMPONENT, or as each caller says.
struct TbUpperCalls {
  // The agent's load of a policy domain (smLoadDomain): the readers of the
  // definition verbs and the server's handle of the entry.
  int (*SmDoDomainDef)(SessionDescriptor* session, unsigned char* verb, void* domain);
  int (*SmDoPolicySetDefEx)(SessionDescriptor* session, unsigned char* verb, void* domain);
  int (*SmDoMgmtClassDefEx)(SessionDescriptor* session, unsigned char* verb, void* domain);
  int (*SmDoCopyGroupDefEx)(SessionDescriptor* session, unsigned char* verb, void* domain);
  void (*pmSetLoadServerHandle)(void* domain, uint32_t serverHandle);
  // The server's services to an agent: ids, pool figures, the volume
  // history.
  int (*imAssignObjId)(uint64_t* objId);
  int (*ssNetAssignVolId)(uint32_t* volumeId);
  int (*ssNetGetStgPoolInfo)(int32_t poolId, int32_t* collocation, int32_t* maxScratch, int32_t* definedVolumes,
                             int32_t* emptyVolumes, int32_t* scratchVolumes, int32_t* reservedScratch,
                             int32_t* devClassId, uint16_t* access, uint16_t* dataFormat);
  int (*ssNetUpdateStgPoolInfo)(int32_t poolId, uint32_t action);
  int (*icRefreshHistoryFiles)();
  // The policy domains the server opens for its agents.
  int (*pmOpenDomain)(int32_t nodeId, uint32_t* handle);
  void (*pmCloseDomain)(uint32_t handle);
  int (*pmIncrCount)(uint32_t handle, const char* serverName);
  int (*pmDecrCount)(uint32_t handle, const char* serverName, uint8_t mode);
  int (*pmGetDomainName)(uint32_t handle, char* name);
  int (*pmGetDomainIdForOpenDomain)(const char* name, uint32_t* handle);
  int (*smSendDomainStream)(SessionDescriptor* session, uint32_t handle);
  // Objects read through the database server: the agent's bitfile session
  // and its look-ups, the server's retrieve.
  int (*bfBeginSession)(int type, void** session);
  int (*bfEndSession)(void* session);
  int (*bfSetAggregateSize)(void* session, HiLo64 size);
  int (*bfSetKeepMP)(void* session, int keep);
  int (*bfRegisterEventFunc)(void* session, void (*callback)(void* owner, int type, void* record), void* owner);
  int (*bfGetRtrvOrder)(void* session, uint32_t objIdHigh, uint32_t objIdLow, int32_t* firstVolumeId);
  int (*bfGetRtrvOrderKept)(void* session, uint32_t objIdHigh, uint32_t objIdLow, uint8_t* order,
                            tmTxnDesc** transaction, int32_t* firstVolumeId);
  void (*bfEndRtrvOrderTxn)(tmTxnDesc** transaction);
  int (*ssGetVolPoolId)(int32_t volumeId, int32_t* poolId);
  int (*ssLANFreePathtoPool)(const char* agentName, int32_t poolId, int* hasPath);
  int (*NdDoObjRtrv)(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb, int checkAccess);
  // The server's hold of an agent on a no-query restore.
  int (*imServeNqrWait)(SessionDescriptor* agent, PackedDate restoreTs, int conditionType,
                        bool (*ending)(SessionDescriptor*));
  // The library manager's give-back of every drive a storage agent holds,
  // at the agent's announcement of a new start.
  int (*MmsFreeRestartedClientDrives)(const char* client);
  // The inventory's change of one entry of an agent's inventory batch.
  int (*imServeInventoryChange)(SessionDescriptor* session, tmTxnDesc* transaction, const tb::InvOpEntryFields& fields,
                                const unsigned char* clientVerb, int clientLength, uint32_t domainHandle,
                                PackedDate when);
};
// Puts the vector in force (copied).
void tbSetUpperCalls(const TbUpperCalls* calls);

namespace tb {

constexpr int TB_NO_COMPONENT = 16;  // the answer of an empty slot
// The values of the components above that the protocol carries; the start-up
// checks that they are the components' own.
constexpr int TB_RETRIEVE_SESSION = 6;  // the bitfile session type of a retrieve
constexpr int TB_DOMAIN_NAME_MAX = 30;  // a policy domain's name
constexpr int TB_DOMAIN_NO_MEMORY = 7;  // the policy cache's answer when an open cannot be counted
constexpr int TB_INVENTORY_ABSENT = 19;  // an inventory change with no inventory: its internal error

}  // namespace tb
