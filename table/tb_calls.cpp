// The table calls: each forwarded call goes through the backend vector
// TbBackendVector (table/tb.h), which the table interface fills with its
// backend when it starts (the local engine in the server role, the
// database-server client in the storage agent) and tests may fill with a
// backend of their own. While a slot is empty the call answers as for a
// component that is not there (no local engine, no database-server session).
// A name over 29 characters is refused (6) before any backend sees it. The
// local-engine calls go to the local backend (table/tb_local*.cpp) and
// answer 16 outside the server role.
#include <atomic>
#include <cstring>
#include <forward_list>
#include <mutex>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "table/tb_keys.h"
#include "table/tb_local_int.h"

namespace {

// Every vector ever installed is kept, unchanged, for the life of the
// process (an equal one is reused, so their number is that of the distinct
// vectors installed); the one in force is published through one atomic
// pointer. A table call reads that pointer without a lock and calls through
// the slot it needs; installing takes the mutex, which only installers share.
std::mutex gInstallMutex;
// Built on first use, so an installer that runs while other static objects are still being set up
// finds a usable list. A forward list never moves its nodes, so the addresses published from it
// stay valid as it grows.
std::forward_list<TbBackendVector>& Installed() {
  static std::forward_list<TbBackendVector> installed;
  return installed;
}
const TbBackendVector kEmptyVector{};
// It starts at the empty vector and is never null, so readers dereference it without a check.
std::atomic<const TbBackendVector*> gVector{&kEmptyVector};
// Goes up by one on each call of tbSetBackendVector, also when the same vector is installed again.
std::atomic<uint64_t> gGeneration{0};

// A null name is not long and goes on to the backend. A name of exactly 29 characters passes; one
// of 30 is refused.
bool LongName(const char* name) { return name != nullptr && std::strlen(name) > static_cast<size_t>(TB_MAX_TABLE_NAME); }

// The acquire load pairs with the release store in tbSetBackendVector, so the slots are read as
// the installer filled them. The reference stays good after another vector is installed, since
// entries are not removed: a call that keeps it works with one consistent set of slots to its end.
const TbBackendVector& Current() { return *gVector.load(std::memory_order_acquire); }

}  // namespace

// Returns the vector that was in force by value, so a caller can put it back later by passing the
// copy in again. A null pointer empties every slot.
TbBackendVector tbSetBackendVector(const TbBackendVector* vector) {
  std::lock_guard<std::mutex> guard(gInstallMutex);
  TbBackendVector before = *gVector.load(std::memory_order_acquire);
  const TbBackendVector* next = &kEmptyVector;
  // A null pointer and a vector with every slot empty both select kEmptyVector, so neither adds an
  // entry to the list.
  if (vector != nullptr && std::memcmp(vector, &kEmptyVector, sizeof(TbBackendVector)) != 0) {
    next = nullptr;
    // No early exit is needed: an entry is added only when no equal one exists, so at most one
    // matches.
    for (const TbBackendVector& kept : Installed())
      if (std::memcmp(&kept, vector, sizeof(TbBackendVector)) == 0) next = &kept;
    if (next == nullptr) next = &Installed().emplace_front(*vector);
  }
  // The vector is published before the count goes up. A reader that sees the new generation
  // therefore also sees this vector or a later one; in the other order it could note the new
  // number and still call the old backend.
  gVector.store(next, std::memory_order_release);
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
  return before;
}

// Two equal readings tell that no installation was completed between them, which lets a caller
// notice that something it took from a backend may belong to an earlier one.
uint64_t tb::TbBackendGeneration() { return gGeneration.load(std::memory_order_acquire); }

int tbCreate(tmTxnDesc* transaction, const char* name, int columns, int keyColumns,
                           int partitionColumns) {
  if (LongName(name)) return TB_BAD_NAME;
  const TbBackendVector& v = Current();
  return v.create != nullptr ? v.create(transaction, name, columns, keyColumns, partitionColumns) : TB_NOT_AVAILABLE;
}

// On both refusals made here the caller's handle is set to null, so a pointer left from an earlier
// open is not mistaken for an open table. Once the backend is called, the handle is the backend's
// to set.
int tbOpen(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  if (LongName(name)) {
    if (handle != nullptr) *handle = nullptr;
    return TB_BAD_NAME;
  }
  const TbBackendVector& v = Current();
  if (v.open == nullptr) {
    if (handle != nullptr) *handle = nullptr;
    return TB_NO_SESSION;
  }
  return v.open(transaction, name, handle);
}

// The result tells only whether the arguments were usable; how each open went is in codes[i]. The
// opens go in order and stop at the first failure, the rest keeping a null handle and 16. With
// three names of which the second has 30 characters and the first opens, the codes are 0, 6, 16.
int tbOpenMany(tmTxnDesc* transaction, const char* const* names, int n, TableHandle** handles, int* codes) {
  if (names == nullptr || handles == nullptr || codes == nullptr || n < 1 || n > 8) return TB_BAD_COUNTS;
  bool valid = true;
  // A long name does not refuse the whole call. It only rules out the joint request, so that the
  // loop below opens the names before it and reports 6 at its place.
  for (int i = 0; i < n; ++i) valid = valid && !LongName(names[i]);
  // The open slot holding smTableOpen is how the calls here recognise the storage agent's own
  // client. With another backend in the slot its joint requests are not used, and the same work is
  // done through separate calls.
  if (valid && Current().open == smTableOpen) return smTableOpenMany(transaction, names, n, handles, codes);
  for (int i = 0; i < n; ++i) {
    handles[i] = nullptr;
    codes[i] = TB_NOT_AVAILABLE;
  }
  for (int i = 0; i < n; ++i)
    if ((codes[i] = tbOpen(transaction, names[i], &handles[i])) != 0) break;
  return TB_OK;
}

// Two results: the return value is that of the locks, *opened that of the open. When the locks are
// not granted nothing is opened and *opened stays 16. When they are granted and the open fails,
// the separate calls leave the locks held, so the caller must look at both.
int tbLockAndOpen(tmTxnDesc* transaction, const TmLockAsk* asks, int count, int wait, int* refused, const char* name,
                  TableHandle** handle, int* opened) {
  if (Current().open == smTableOpen)
    return smTableLockAndOpen(transaction, asks, count, wait, refused, name, handle, opened);
  *opened = TB_NOT_AVAILABLE;
  if (handle != nullptr) *handle = nullptr;
  // The locks come before the open, so the table is opened only by a transaction that already
  // holds them.
  int rc = tmLockInOrder(transaction, asks, count, wait, refused);
  if (rc == TM_LOCK_GRANTED) *opened = tbOpen(transaction, name, handle);
  return rc;
}

// An offer to the agent's client, with no result: in the server role or with another backend it
// does nothing, and the transaction is then begun by its ordinary call.
void tbBeginBehindNextLocks(int on) {
  if (!pkIsServerRole() && Current().open == smTableOpen) smBeginBehindNextLocks(on);
}

// Three results: the fetch's code in *fetchCode, the locks' as the return value and the open's in
// *opened. With separate calls the steps do not depend on each other's success: a failed fetch
// still releases the named locks and goes on to the new locks and the open.
int tbFetchUnlockThenLockAndOpen(TableHandle* fetched, ColumnVector* row, void* buffer, int size, int* fetchCode,
                                 const TmLockAsk* names, int nameCount, tmTxnDesc* transaction,
                                 const TmLockAsk* asks, int count, int wait, int* refused, const char* name,
                                 TableHandle** handle, int* opened) {
  if (Current().open == smTableOpen)
    return smTableFetchUnlockThenLockAndOpen(fetched, row, buffer, size, fetchCode, names, nameCount, transaction,
                                             asks, count, wait, refused, name, handle, opened);
  *fetchCode = tbFetch(fetched, row, buffer, size);
  // The release comes after the fetch, so the row is read while the old locks are still held. A
  // null list or a count of 0 releases nothing.
  if (names != nullptr && nameCount > 0) tmUnlockInOrder(transaction, names, nameCount);
  return tbLockAndOpen(transaction, asks, count, wait, refused, name, handle, opened);
}

void tbScanBehindNextLocks(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                           int highCount, int highFlag) {
  if (!pkIsServerRole() && Current().open == smTableOpen)
    smScanBehindNextLocks(handle, low, lowCount, lowFlag, high, highCount, highFlag);
}

// Like tbScanBehindNextLocks, but it takes no handle: the scan meant here is that of the table
// opened behind the locks.
void tbScanOpenedBehindLocks(int step, int whole, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                             int highCount, int highFlag) {
  if (!pkIsServerRole() && Current().open == smTableOpen)
    smScanOpenedBehindLocks(step, whole, low, lowCount, lowFlag, high, highCount, highFlag);
}

// *ended stays 0 on the path with a plain tmLock, which takes the lock and leaves the transaction
// open: the caller then still has to end it. Only the agent's client can send the lock and the end
// together and report so.
int tbLockAndEnd(tmTxnDesc* transaction, const TmLockAsk* ask, int wait, int* ended) {
  *ended = 0;
  if (transaction != nullptr && ask != nullptr && !pkIsServerRole() && Current().open == smTableOpen)
    return smTmLockAndEnd(transaction, ask, wait, ended);
  if (ask == nullptr) return TM_LOCK_BAD_REQUEST;
  return tmLock(transaction, ask->type, ask->nameSpace, ask->key, ask->keyLength, ask->mode, wait);
}

// Where the agent's client is not in force this returns without releasing anything, so the locks
// are still held afterwards.
void tbUnlockBehindNextFetch(tmTxnDesc* transaction, const TmLockAsk* names, int count) {
  if (transaction == nullptr || pkIsServerRole() || Current().open != smTableOpen) return;
  // The client is given the two index words and not the descriptor, since the request on the wire
  // names the transaction by its index.
  const tmidx index = tmGetTmidx(transaction);
  smUnlockBehindNextFetch(index.word0, index.word1, names, count);
}

void tbUnlockBehindNextKeys(tmTxnDesc* transaction, const TmLockAsk* names, int count) {
  if (transaction == nullptr || pkIsServerRole() || Current().open != smTableOpen) return;
  const tmidx index = tmGetTmidx(transaction);
  smUnlockBehindNextKeys(index.word0, index.word1, names, count);
}

// Answers 0 with another backend, where the two calls above have done nothing.
int tbUnlocksRode() { return Current().open == smTableOpen ? smUnlocksRode() : 0; }

// This call and the three after it are hints to the agent's scan with no result. Other backends
// and null handles ignore them, so a caller can make them without asking which backend is in
// force, but must not count on an effect.
void tbScanDirection(TableHandle* handle, int step) {
  if (handle != nullptr && Current().open == smTableOpen) smTableScanDirection(handle, step);
}

void tbScanWholeRange(TableHandle* handle) {
  if (handle != nullptr && Current().open == smTableOpen) smTableScanWholeRange(handle);
}

void tbNextBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high, int highCount,
                  int highFlag) {
  if (handle != nullptr && Current().open == smTableOpen)
    smTableNextBounds(handle, low, lowCount, lowFlag, high, highCount, highFlag);
}

void tbEndOnceRead(TableHandle* handle, int on) {
  if (handle != nullptr && Current().open == smTableOpen) smTableEndOnceRead(handle, on);
}

int tbGetAttr(TableHandle* handle, int* columns, int* keyColumns, int* partitionColumns) {
  const TbBackendVector& v = Current();
  return v.getAttr != nullptr ? v.getAttr(handle, columns, keyColumns, partitionColumns) : TB_NOT_AVAILABLE;
}

int tbInsert(TableHandle* handle, ColumnVector* row) {
  const TbBackendVector& v = Current();
  return v.insert != nullptr ? v.insert(handle, row) : TB_NO_SESSION;
}

int tbUpdate(TableHandle* handle, ColumnVector* row, int column) {
  const TbBackendVector& v = Current();
  return v.update != nullptr ? v.update(handle, row, column) : TB_NO_SESSION;
}

// A null buffer with size 0 asks for no copy of the deleted row, as tbDeleteRange does.
int tbDelete(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  const TbBackendVector& v = Current();
  return v.remove != nullptr ? v.remove(handle, row, buffer, size) : TB_NO_SESSION;
}

int tbFetch(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  const TbBackendVector& v = Current();
  return v.fetch != nullptr ? v.fetch(handle, row, buffer, size) : TB_NO_SESSION;
}

int tbSearchBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag,
                                 ColumnVector* high, int highCount, int highFlag) {
  const TbBackendVector& v = Current();
  return v.searchBounds != nullptr ? v.searchBounds(handle, low, lowCount, lowFlag, high, highCount, highFlag)
                                   : TB_NO_SESSION;
}

int tbFetchNext(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  const TbBackendVector& v = Current();
  return v.fetchNext != nullptr ? v.fetchNext(handle, row, buffer, size) : TB_NO_SESSION;
}

namespace {

// Lets tbOpenScan clear the caller's handle and give the code for an empty slot in one expression.
int NoHandle(TableHandle** handle) {
  if (handle != nullptr) *handle = nullptr;
  return TB_NO_SESSION;
}

}  // namespace

int tbOpenScan(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  if (LongName(name)) {
    if (handle != nullptr) *handle = nullptr;
    return TB_BAD_NAME;
  }
  const TbBackendVector& v = Current();
  return v.openScan != nullptr ? v.openScan(transaction, name, handle) : NoHandle(handle);
}

int tbCloseScan(tmTxnDesc* transaction, TableHandle* handle) {
  const TbBackendVector& v = Current();
  return v.closeScan != nullptr ? v.closeScan(transaction, handle) : TB_NO_SESSION;
}

// The close may wait for the scan's next bounds only when open, close and bounds are all the
// agent's own. With any one of the three replaced, the close is made at once.
int tbCloseScanBeforeBounds(tmTxnDesc* transaction, TableHandle* handle) {
  const TbBackendVector& v = Current();
  if (v.open == smTableOpen && v.closeScan == smTableCloseScan && v.searchBounds == smTableSearchBounds)
    return smTableCloseScanBeforeBounds(transaction, handle);
  return tbCloseScan(transaction, handle);
}

int tbAbbrev(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  const TbBackendVector& v = Current();
  return v.abbrev != nullptr ? v.abbrev(handle, row, keyCount, buffer, size) : TB_NO_SESSION;
}

int tbFloor(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  const TbBackendVector& v = Current();
  return v.floor != nullptr ? v.floor(handle, row, keyCount, buffer, size) : TB_NO_SESSION;
}

int tbCeil(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  const TbBackendVector& v = Current();
  return v.ceil != nullptr ? v.ceil(handle, row, keyCount, buffer, size) : TB_NO_SESSION;
}

int tbFetchPrev(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  const TbBackendVector& v = Current();
  return v.fetchPrev != nullptr ? v.fetchPrev(handle, row, buffer, size) : TB_NO_SESSION;
}

int tbFetchRows(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted, int maxRows,
                void* buffer, int size, int* count) {
  *count = 0;
  const TbBackendVector& v = Current();
  // A backend that reads several rows at a time gets the whole request. The path below returns at
  // most one row a call, whatever maxRows is, and decodes all its columns, since the single-row
  // slots take no mask of wanted columns.
  if (v.fetchRows != nullptr) return v.fetchRows(handle, step, rows, rowColumns, wanted, maxRows, buffer, size, count);
  if (rows == nullptr || maxRows < 1) return TB_BAD_COUNTS;
  // A positive step reads forwards; zero or a negative one reads backwards.
  auto* one = step > 0 ? v.fetchNext : v.fetchPrev;
  if (one == nullptr) return TB_NO_SESSION;
  int rc = one(handle, rows, buffer, size);
  if (rc == TB_OK) *count = 1;
  return rc;
}

namespace {

// The rows after bounds just set, on a backend without the agent's single
// trip. The rows of a call take their texts from the space given; the next
// call gets the space after the last text of the rows before (a backend of
// several rows a call may stop at the end of a leaf). A packed decimal's
// length is not told by its column: after a row with one the call is the
// last.
int RowsAfterBounds(TableHandle* handle, int maxRows, ColumnVector* rows, int rowColumns, void* buffer, int size,
                    int* count) {
  int rc = TB_OK;
  auto* text = static_cast<unsigned char*>(buffer);
  int n = 0, used = 0;
  // A call is made only while a full row buffer is left, so a row of any size fits. Both callers
  // have checked that maxRows is at least 1 and size at least TB_ROW_BUFFER_SIZE, so at least one
  // fetch is made.
  while (n < maxRows && size - used >= TB_ROW_BUFFER_SIZE) {
    int got = 0;
    unsigned char* space = text + used;
    const int room = size - used;
    // The rows lie one after the other, rowColumns entries each: with 5 columns, row 3 begins at
    // entry 15.
    ColumnVector* first = rows + static_cast<size_t>(n) * rowColumns;
    rc = tbFetchRows(handle, 1, first, rowColumns, ~0ull, maxRows - n, space, room, &got);
    // A success without a row counts as the end of the range; otherwise the loop would ask again
    // without getting further.
    if (rc == TB_OK && got < 1) rc = TB_NOT_FOUND;
    if (rc != TB_OK) break;
    n += got;
    // Becomes the offset just past the last text byte that this call's rows use in their space.
    int end = 0;
    bool known = true;
    for (int r = 0; r < got; ++r) {
      for (int c = 0; c < rowColumns; ++c) {
        const ColumnVector& v = first[static_cast<size_t>(r) * rowColumns + c];
        if ((v.type != TB_COL_STRING && v.type != TB_COL_EXTENDED) || v.pointer == nullptr) continue;
        auto* at = static_cast<unsigned char*>(v.pointer);
        // A text that lies outside the space given to this call takes none of it and does not move
        // the end.
        if (at < space || at >= space + room) continue;
        if (v.type == TB_COL_EXTENDED) known = false;
        int stop = static_cast<int>(at - space) + static_cast<int>(v.value);
        if (stop > end) end = stop;
      }
    }
    // Without a sure end the next call could overwrite texts that the rows already returned still
    // point to, so reading stops with the rows got so far.
    if (!known || end > room) break;
    // Rounded up to a multiple of 8: texts ending at 13 move the next space on by 16, texts ending
    // at 16 also by 16.
    used += (end + 7) & ~7;
  }
  *count = n;
  // A code met after at least one row is not passed on: the answer is 0 with the rows read, and
  // fewer than maxRows does not by itself mean the end of the range. Only without any row does the
  // caller get the code.
  return n > 0 ? TB_OK : rc;
}

}  // namespace

int tbBoundsAndRows(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                    int maxRows, ColumnVector* rows, int rowColumns, void* buffer, int size, int* count) {
  if (count == nullptr) return TB_BAD_COUNTS;
  *count = 0;
  if (rows == nullptr || maxRows < 1 || maxRows > 255 || rowColumns < 1 || buffer == nullptr ||
      size < TB_ROW_BUFFER_SIZE || lowCount < 0 || highCount < 0 || (lowCount > 0 && low == nullptr) ||
      (highCount > 0 && high == nullptr))
    return TB_BAD_COUNTS;
  const TbBackendVector& v = Current();
  // The agent's client sends both together where the bounds and the scan
  // are its own.
  if (v.searchBounds == smTableSearchBounds && v.fetchNext == smTableFetchNext)
    return smTableBoundsAndRows(handle, low, lowCount, high, highCount, maxRows, rows, rowColumns, buffer, size,
                                count);
  // The bounds are set before any row is read, and when they fail no row is asked for and *count
  // stays 0.
  int rc = tbSearchBounds(handle, low, lowCount, 0, high, highCount, 0);
  if (rc != TB_OK) return rc;
  return RowsAfterBounds(handle, maxRows, rows, rowColumns, buffer, size, count);
}


int tbBoundsAndRowsTogether(TbScanAsk* asks, int n) {
  if (asks == nullptr || n < 1 || n > TB_SCANS_TOGETHER) return TB_BAD_COUNTS;
  // All the scans are checked before any is touched, so a refusal leaves the answer fields of
  // every entry as they were.
  for (int i = 0; i < n; ++i) {
    const TbScanAsk& a = asks[i];
    if (a.rows == nullptr || a.maxRows < 1 || a.maxRows > 255 || a.rowColumns < 1 || a.buffer == nullptr ||
        a.size < TB_ROW_BUFFER_SIZE || a.lowCount < 0 || a.highCount < 0 || (a.lowCount > 0 && a.low == nullptr) ||
        (a.highCount > 0 && a.high == nullptr))
      return TB_BAD_COUNTS;
  }
  // Each entry starts as not bounded, 16 and no rows, so that its answer fields hold a definite
  // value whatever happens to the others.
  for (int i = 0; i < n; ++i) {
    asks[i].bounded = 0;
    asks[i].code = TB_NOT_AVAILABLE;
    asks[i].count = 0;
  }
  const TbBackendVector& v = Current();
  if (v.searchBounds == smTableSearchBounds && v.fetchNext == smTableFetchNext)
    return smTableBoundsAndRowsTogether(asks, n);
  // The scans are independent: one that fails does not stop the next. `bounded` tells where `code`
  // comes from: 0 means the bounds failed, 1 that they were set and the code is that of reading
  // the rows. The call itself answers 0 either way.
  for (int i = 0; i < n; ++i) {
    TbScanAsk& a = asks[i];
    a.code = tbSearchBounds(a.handle, a.low, a.lowCount, a.lowFlag, a.high, a.highCount, a.highFlag);
    a.bounded = a.code == TB_OK ? 1 : 0;
    if (a.bounded) a.code = RowsAfterBounds(a.handle, a.maxRows, a.rows, a.rowColumns, a.buffer, a.size, &a.count);
  }
  return TB_OK;
}

int tbFetchKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int count, void* buffers, int size,
                int* codes) {
  if (rows == nullptr || codes == nullptr || count < 1 || rowColumns < 1 || size < 0 ||
      (buffers == nullptr && size != 0))
    return TB_BAD_COUNTS;
  const TbBackendVector& v = Current();
  if (v.fetchKeys != nullptr) return v.fetchKeys(handle, rows, rowColumns, count, buffers, size, codes);
  for (int i = 0; i < count; ++i) {
    // Each key has its own part of the one block, `size` bytes long: with size 100 the third row's
    // texts begin at byte 200. The block must hold count times size bytes. The widening comes
    // before the multiplication, so a large batch does not overflow an int.
    void* buffer = buffers != nullptr ? static_cast<unsigned char*>(buffers) + static_cast<size_t>(i) * size : nullptr;
    // Every key is tried even when one before it failed; the outcome is in codes[i] and the call
    // answers 0.
    codes[i] = v.fetch != nullptr ? v.fetch(handle, rows + static_cast<size_t>(i) * rowColumns, buffer, size)
                                  : TB_NO_SESSION;
  }
  return TB_OK;
}

int tbAbbrevKeys(TableHandle* handle, ColumnVector* rows, int rowColumns, int keyCount, int count, void* buffers,
                 int size, int* codes) {
  // keyCount may be 0 but not more than rowColumns, since the prefix is taken from the leading
  // columns of each row.
  if (rows == nullptr || codes == nullptr || count < 1 || rowColumns < 1 || keyCount < 0 || keyCount > rowColumns ||
      size < 0 || (buffers == nullptr && size != 0))
    return TB_BAD_COUNTS;
  const TbBackendVector& v = Current();
  // The agent's client sends them together; it fills the abbrev slot only
  // with its own call.
  if (v.abbrev == smTableAbbrev) return smTableAbbrevKeys(handle, rows, rowColumns, keyCount, count, buffers, size, codes);
  for (int i = 0; i < count; ++i) {
    void* buffer = buffers != nullptr ? static_cast<unsigned char*>(buffers) + static_cast<size_t>(i) * size : nullptr;
    codes[i] = v.abbrev != nullptr ? v.abbrev(handle, rows + static_cast<size_t>(i) * rowColumns, keyCount, buffer, size)
                                   : TB_NO_SESSION;
  }
  return TB_OK;
}

// Either half may be left out: a null `closing` only fetches, and n of 0 only closes. The separate
// calls drop the results of the close and of the sets and answer 0, so the caller reads the
// outcome of each fetch in its set's codes.
int tbCloseAndFetchKeys(tmTxnDesc* transaction, TableHandle* closing, const TbKeyFetches* sets, int n) {
  if (n < 0 || n > 4 || (n > 0 && sets == nullptr)) return TB_BAD_COUNTS;
  for (int k = 0; k < n; ++k) {
    const TbKeyFetches& f = sets[k];
    if (f.rows == nullptr || f.codes == nullptr || f.count < 1 || f.rowColumns < 1 || f.size < 0 ||
        (f.buffers == nullptr && f.size != 0))
      return TB_BAD_COUNTS;
  }
  const TbBackendVector& v = Current();
  // The agent's client sends them together where the close and the fetches
  // are its own.
  if (v.closeScan == smTableCloseScan && v.fetchKeys == smTableFetchKeys)
    return smTableCloseAndFetchKeys(transaction, closing, sets, n);
  // The scan is closed before the fetches, the order the joint request is named for.
  if (closing != nullptr) tbCloseScan(transaction, closing);
  for (int k = 0; k < n; ++k)
    tbFetchKeys(sets[k].handle, sets[k].rows, sets[k].rowColumns, sets[k].count, sets[k].buffers, sets[k].size,
                sets[k].codes);
  return TB_OK;
}

int tbFetchAndOpenMany(tmTxnDesc* transaction, TableHandle* handle, ColumnVector* row, void* buffer, int size,
                       const char* const* names, int n, TableHandle** handles, int* codes) {
  if (names == nullptr || handles == nullptr || codes == nullptr || n < 1 || n > 8) return TB_BAD_COUNTS;
  // Here a long name refuses the whole call as a bad argument, before the fetch, where tbOpenMany
  // would open the names before it and report 6 for that one.
  for (int i = 0; i < n; ++i)
    if (LongName(names[i])) return TB_BAD_COUNTS;
  const TbBackendVector& v = Current();
  // The agent's client sends them together where the fetch and the opens
  // are its own.
  if (v.fetch == smTableFetch && v.open == smTableOpen)
    return smTableFetchAndOpenMany(transaction, handle, row, buffer, size, names, n, handles, codes);
  // Set before the fetch, so that a failed fetch leaves null handles and 16 for every name, none
  // of which was opened.
  for (int i = 0; i < n; ++i) {
    handles[i] = nullptr;
    codes[i] = TB_NOT_AVAILABLE;
  }
  int rc = tbFetch(handle, row, buffer, size);
  // The return value is the fetch's alone; failures of the opens show only in codes.
  if (rc == 0) tbOpenMany(transaction, names, n, handles, codes);
  return rc;
}

// Deletes the rows between the bounds, at most maxRows of them, or all when maxRows is 0. On a
// failure part of the way *deleted still holds the number of rows already removed; they are not
// put back here.
int tbDeleteRange(TableHandle* handle, ColumnVector* low, int lowCount, ColumnVector* high, int highCount,
                  int32_t maxRows, int32_t* deleted) {
  if (deleted == nullptr || maxRows < 0 || lowCount < 0 || highCount < 0 || (lowCount > 0 && low == nullptr) ||
      (highCount > 0 && high == nullptr))
    return TB_BAD_COUNTS;
  *deleted = 0;
  const TbBackendVector& v = Current();
  if (v.deleteRange != nullptr) return v.deleteRange(handle, low, lowCount, high, highCount, maxRows, deleted);
  // All three slots are needed for the row-by-row way, and they are checked before the first
  // change so that it does not begin work it cannot finish.
  if (v.searchBounds == nullptr || v.fetchNext == nullptr || v.remove == nullptr) return TB_NO_SESSION;
  int rc = v.searchBounds(handle, low, lowCount, 0, high, highCount, 0);
  if (rc != TB_OK) return rc;
  // The row's texts may point into the buffer, which the next fetch fills again, so each row is
  // removed before the following one is read.
  ColumnVector row[TB_MAX_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while (maxRows == 0 || *deleted < maxRows) {
    rc = v.fetchNext(handle, row, buffer, sizeof buffer);
    // Running out of rows is the normal end and answers 0, also when no row was in the range.
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return rc;
    // The key columns name the row; no old row is asked back.
    if ((rc = v.remove(handle, row, nullptr, 0)) != TB_OK) return rc;
    ++*deleted;
  }
  return TB_OK;
}

int tbFetchRowsInTwo(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                     uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count) {
  *count = 0;
  const TbBackendVector& v = Current();
  if (rests == nullptr) return TB_BAD_COUNTS;
  if (v.fetchRowsInTwo != nullptr)
    return v.fetchRowsInTwo(handle, step, rows, rowColumns, wanted, later, maxRows, buffer, size, rests, count);
  // Without a backend that splits the decoding, both sets of columns are decoded now: wanted 0011
  // and later 1100 become 1111 in binary.
  int rc = tbFetchRows(handle, step, rows, rowColumns, wanted | later, maxRows, buffer, size, count);
  // An empty rest has a null key, for which tbDecodeRest answers 0 without doing anything. Callers
  // can therefore call it for each row whichever way the row was read.
  for (int i = 0; i < *count; ++i) rests[i] = TbRowRest{};
  return rc;
}

int tbFetchRowsInPlace(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                       uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count) {
  *count = 0;
  const TbBackendVector& v = Current();
  if (rests == nullptr) return TB_BAD_COUNTS;
  if (v.fetchRowsInPlace != nullptr)
    return v.fetchRowsInPlace(handle, step, rows, rowColumns, wanted, later, maxRows, buffer, size, rests, count);
  // Falls back in steps: tbFetchRowsInTwo, when its slot is empty too, goes on to tbFetchRows.
  return tbFetchRowsInTwo(handle, step, rows, rowColumns, wanted, later, maxRows, buffer, size, rests, count);
}

// Second half of a split fetch: decodes the columns in `later` into the `row` given. A rest holds
// the row either in the network form or as stored, and the two take different paths below.
int tbDecodeRest(const TbRowRest* rest, uint64_t later, ColumnVector* row, void* buffer, int size) {
  if (rest == nullptr || rest->key == nullptr) return TB_OK;
  // The key count must stay below 64, because shifting a 64-bit one by 64 places is undefined.
  if (row == nullptr || rest->keyColumns < 0 || rest->keyColumns >= 64 || rest->columns < rest->keyColumns)
    return TB_BAD_COUNTS;
  // The low bits stand for the key columns: with 3 key columns the mask is 7, and bit 3 is the
  // first data column.
  uint64_t keyMask = (1ull << rest->keyColumns) - 1;
  if (rest->network != 0) {
    // The bits above the lowest one of `network` name columns to leave out here: for binary 1101,
    // columns 1 and 2 are dropped from `later`.
    later &= ~(rest->network >> 1);
    if (later == 0) return TB_OK;
    // In this form the key and the data are passed as one run of keyLength + dataLength bytes, so
    // the data must directly follow the key.
    if (rest->unchecked) {
      // Only its key was checked when it was fetched: the whole row is
      // checked in the pass that decodes it, and a malformed one fails as
      // its fetch would have failed.
      if (tbNetTestDecodeAfterKey(rest->key, rest->keyLength + rest->dataLength, rest->columns, rest->keyColumns,
                                  rest->keyLength, later, row) != 0) {
        outMsgf(3602);
        return TB_COMM_FAILURE;
      }
      return TB_OK;
    }
    // The row as it travelled, checked when it was fetched: its texts are
    // read where they are, and it holds no packed decimal.
    bool ok = ((later & keyMask) == 0 ||
               tbNetDecodeColsInPlace(rest->key, rest->keyLength, rest->keyColumns, later, row) == 0) &&
              (rest->data == nullptr || (later >> rest->keyColumns) == 0 ||
               tbNetDecodeColsInPlace(rest->data, rest->dataLength, rest->columns - rest->keyColumns,
                                      later >> rest->keyColumns, row + rest->keyColumns) == 0);
    return ok ? TB_OK : TB_TOO_LONG;
  }
  // The stored form: n is the number of buffer bytes that the key's texts took, 0 when no key
  // column is asked for, and negative when they could not be decoded.
  int n = (later & keyMask) == 0
              ? 0
              : TbDecodeColsInPlace(rest->key, rest->keyLength, rest->key, rest->keyColumns, later, 0, buffer, size, row);
  // The data part numbers its columns from 0, so the mask is shifted down. With 2 key columns, a
  // `later` of binary 10100 becomes 101, and the values go to row[2] and row[4].
  if (n >= 0 && rest->data != nullptr && (later >> rest->keyColumns) != 0) {
    // The data's texts go behind the key's: after 40 bytes of key texts in a buffer of 100, the
    // data gets the 60 from byte 40 on. Starting again at 0 would overwrite the key's texts.
    int more = TbDecodeColsInPlace(rest->data, rest->dataLength, rest->data, rest->columns - rest->keyColumns,
                                   later >> rest->keyColumns, 0, static_cast<unsigned char*>(buffer) + n,
                                   size - n, row + rest->keyColumns);
    n = more < 0 ? -1 : n + more;
  }
  return n < 0 ? TB_TOO_LONG : TB_OK;
}

// Gives the part of the row's key that covers its first `columns` key columns, as a length and a
// pointer to the rest's own bytes. Nothing is copied, so it is good only as long as those bytes
// are. When there is no such prefix the answer is null with length 0.
const unsigned char* tbRestKey(const TbRowRest* rest, int columns, int* length) {
  *length = 0;
  if (rest == nullptr || rest->key == nullptr || columns < 0 || columns > rest->keyColumns) return nullptr;
  // The two forms encode columns differently, so the prefix must be measured by the form the rest
  // is in.
  int n = rest->network ? tbNetPrefixLength(rest->key, rest->keyLength, columns)
                        : TbKeyPrefixLength(rest->key, rest->keyLength, columns);
  if (n < 0) return nullptr;
  *length = n;
  return rest->key;
}

int tbExtend(TableHandle* handle, int added) {
  const TbBackendVector& v = Current();
  return v.extend != nullptr ? v.extend(handle, added) : TB_NOT_AVAILABLE;
}

int32_t tbGetScanPage(TableHandle* handle) {
  const TbBackendVector& v = Current();
  return v.getScanPage != nullptr ? v.getScanPage(handle) : TB_NOT_AVAILABLE;
}

// The local engine's calls: the server role only.

int tbDestroy(tmTxnDesc* transaction, const char* name) {
  // The name is checked before the role, so a long name answers 6 in the storage agent too, and a
  // usable one 16.
  if (LongName(name)) return TB_BAD_NAME;
  if (!pkIsServerRole()) return TB_NOT_AVAILABLE;
  return tb::TbLocalDestroy(transaction, name);
}

int tbCreateTemp(int columns, int keyColumns, int partitionColumns, const int* sortOrder, TableHandle** handle) {
  if (!pkIsServerRole()) {
    if (handle != nullptr) *handle = nullptr;
    return TB_NOT_AVAILABLE;
  }
  return tb::TbLocalCreateTemp(columns, keyColumns, partitionColumns, sortOrder, handle);
}

int tbDestroyTemp(TableHandle* handle) {
  return pkIsServerRole() ? tb::TbLocalDestroyTemp(handle) : TB_NOT_AVAILABLE;
}

int tbGetTempAttr(TableHandle* handle, uint32_t* rootPage, int32_t* recordCount) {
  // Cleared first, so that outside the server role the caller finds zeros beside the 16.
  if (rootPage != nullptr) *rootPage = 0;
  if (recordCount != nullptr) *recordCount = 0;
  return pkIsServerRole() ? tb::TbLocalGetTempAttr(handle, rootPage, recordCount) : TB_NOT_AVAILABLE;
}

// Has no result: outside the server role nothing happens and the caller is not told.
void tbFreezeTemp(TableHandle* handle) {
  if (pkIsServerRole()) tb::TbLocalFreezeTemp(handle);
}

int tbMakeEmptyTemp(TableHandle* handle) {
  return pkIsServerRole() ? tb::TbLocalMakeEmptyTemp(handle) : TB_NOT_AVAILABLE;
}

// Takes the key and the data as ready-made bytes with their lengths, not as columns, so the caller
// must have encoded them already.
int tbInsertDirect(TableHandle* handle, const unsigned char* key, int keyLength, const unsigned char* data,
                   int dataLength) {
  return pkIsServerRole() ? tb::TbLocalInsertDirect(handle, key, keyLength, data, dataLength) : TB_NOT_AVAILABLE;
}

int tbDeleteDirect(TableHandle* handle, const unsigned char* key, int keyLength) {
  return pkIsServerRole() ? tb::TbLocalDeleteDirect(handle, key, keyLength) : TB_NOT_AVAILABLE;
}
