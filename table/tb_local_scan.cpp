// Positioning and scans of the local backend: the bounds of a scan, next and
// previous, abbreviation, floor and ceiling. A search works under the
// table's shared object latch (splits and merges, which change the tree's
// shape, wait for it) and holds one leaf latch at a time. Between calls a
// scan keeps the key of the row it returned last and where it found it (the
// leaf, the index, the leaf's page Lsn or a temporary table's change count).
// The next row of the same leaf, while that leaf is unchanged, is read with
// the leaf's latch alone; any other step (a neighbour leaf, a changed leaf)
// is taken under the table's latch, and a changed leaf makes it search the
// row after (or before) the kept key again, so inserts and deletes between
// calls, through any handle, never make it lose or repeat a row.
#include <cstdint>
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/tbtree.h"
#include "kernel/pk.h"
#include "table/tb_local_int.h"

namespace tb {

namespace {

struct Cursor {
  uint32_t page;
  void* node;
  int index;
  bool damaged;  // a page on the way failed its read check (nothing latched)
};

bool SameLsn(Lsn a, Lsn b) { return a.lo == b.lo && a.hi == b.hi; }

// Moves forward (`step` 1) or backward (-1) until the cursor names a row:
// true with its leaf latched, false (nothing latched) past the table's end.
bool Normalize(const TbLocalTable* t, Cursor& c, int step) {
  int mode = TbLocalReadMode(t);
  for (;;) {
    int n = TbNodeNumRecs(c.node);
    if (c.index >= 0 && c.index < n) return true;
    int32_t next = step > 0 ? TbNodeRightSib(c.node) : TbNodeLeftSib(c.node);
    bufUnlatch(c.page, 0);
    if (next == LVM_NULL_PAGE_ADDR) return false;
    c.page = static_cast<uint32_t>(next);
    c.node = TbLatchNode(c.page, mode);
    if (c.node == nullptr) {
      c.damaged = true;
      return false;
    }
    c.index = step > 0 ? 0 : TbNodeNumRecs(c.node) - 1;
  }
}

// The first row at or above `key` (above when `strict`), or with `step` -1
// the last row at or below it (below when `strict`).
// Placed from the leaf latched in `c` and the leaf's search of the key
// (`found`, `index`).
bool Place(const TbLocalTable* t, int found, int index, int step, bool strict, Cursor& c) {
  if (step > 0) {
    if (index < 0) index = 0;
    else if (found == 1 && strict) index += 1;
  } else {
    if (index < 0) index = -1;
    else if (!(found == 1 && !strict)) index -= 1;
  }
  c.index = index;
  return Normalize(t, c, step);
}

bool Locate(const TbLocalTable* t, const unsigned char* key, int keyLen, int step, bool strict, Cursor& c) {
  TbDescendTree(t->root, key, keyLen, t->sortOrder, TbLocalReadMode(t), &c.page, &c.node);
  if (c.node == nullptr) {
    c.damaged = true;
    return false;
  }
  int index = 0;
  int found = TbSearchInNode(c.node, key, keyLen, t->sortOrder, &index);
  return Place(t, found, index, step, strict, c);
}

// The full key of the cursor's row (a partitioned leaf keeps its partition
// key once, apart from its records), with its data in the leaf.
int FullKey(const Cursor& c, unsigned char* out, const unsigned char** data, int* dataLen) {
  int pkLen = 0, keyLen = 0;
  const unsigned char* pk = TbNodePartKey(c.node, &pkLen);
  const unsigned char* k = TbNodeRecord(c.node, c.index, &keyLen, data, dataLen);
  if (pkLen > 0) std::memcpy(out, pk, static_cast<size_t>(pkLen));
  std::memcpy(out + pkLen, k, static_cast<size_t>(keyLen));
  return pkLen + keyLen;
}

// Decodes the cursor's row (key `key`) into `row` unless only its existence
// is asked; releases the leaf.
int TakeRow(TbLocalTable* t, Cursor& c, const unsigned char* key, int keyLen, const unsigned char* data, int dataLen,
            ColumnVector* row, void* buffer, int size) {
  int rc = TB_OK;
  if (buffer != nullptr && size > 0 && row != nullptr)
    rc = TbLocalDecodeRow(t, key, keyLen, data, dataLen, true, row, buffer, size);
  bufUnlatch(c.page, 0);
  return rc;
}

// The scan's place after returning the cursor's row.
void Remember(TbLocalTable* t, const Cursor& c, const unsigned char* key, int keyLen) {
  std::memcpy(t->last, key, static_cast<size_t>(keyLen));
  t->lastLen = keyLen;
  t->pos.page = static_cast<int32_t>(c.page);
  t->pos.index = c.index;
  t->pos.pageLsn = DbPageGetPageLsn(c.node);
  t->pos.changes = t->temp != nullptr ? t->temp->changes : 0;
  TbSetScanPos(t->instance, t->pos.page, t->pos.index);
}

// Builds a bound of `count` columns: 0 or a code.
int SetBound(TbLocalTable* t, const ColumnVector* v, int count, int flag, unsigned char* out, int* len, int* cols,
             int* storedFlag) {
  *cols = 0;
  *len = 0;
  *storedFlag = flag != 0 ? 1 : 0;
  if (count == 0) return TB_OK;
  if (v == nullptr || count < 0 || count > t->keyCols) return TB_BAD_COUNTS;
  int prefix = 0, full = 0;
  int rc = TbLocalSearchKey(t, v, count, TB_COL_MINUS_INFINITY, out, &full, &prefix);
  if (rc != TB_OK) return rc;
  *len = prefix;
  *cols = count;
  return TB_OK;
}

// The key from which a scan starts: the low bound padded with minus
// infinity (plus when the bound excludes its equals), or the high bound
// padded the other way; an open side is all infinity.
int StartKey(const TbLocalTable* t, int step, unsigned char* key) {
  const unsigned char* bound = step > 0 ? t->low : t->high;
  int len = step > 0 ? t->lowLen : t->highLen;
  int cols = step > 0 ? t->lowCols : t->highCols;
  int flag = step > 0 ? t->lowFlag : t->highFlag;
  std::memcpy(key, bound, static_cast<size_t>(len));
  int rest = t->keyCols - cols;
  bool plus = step > 0 ? (cols > 0 && flag != 0) : !(cols > 0 && flag != 0);
  return len + (plus ? TbMakePlusInfinite(key + len, rest) : TbMakeMinusInfinite(key + len, rest));
}

// A bound over every key column that excludes its equals starts strictly
// after (before) it: no padding column does it then.
bool StartStrict(const TbLocalTable* t, int step) {
  int cols = step > 0 ? t->lowCols : t->highCols;
  int flag = step > 0 ? t->lowFlag : t->highFlag;
  return cols > 0 && flag != 0;
}

// A key against a bound of `cols` whole columns (`len` bytes): a key that
// begins with the bound's very bytes is equal to it over those columns
// (the comparison reads only the bytes), the common case inside a scan's
// bounds, without the comparison column by column.
int CmpBound(const TbLocalTable* t, const unsigned char* key, const unsigned char* bound, int len, int cols) {
  // A bound is a few bytes: compared here rather than through a call.
  int i = 0;
  while (i < len && key[i] == bound[i]) ++i;
  if (len > 0 && i == len) return 0;
  return TbCmpKeyCols(key, bound, cols, t->sortOrder);
}

// Whether a row's key lies beyond the bound on the scan's side.
bool PastBound(const TbLocalTable* t, const unsigned char* key, int step) {
  if (step > 0) {
    if (t->highCols == 0) return false;
    int c = CmpBound(t, key, t->high, t->highLen, t->highCols);
    return c > 0 || (c == 0 && t->highFlag != 0);
  }
  if (t->lowCols == 0) return false;
  int c = CmpBound(t, key, t->low, t->lowLen, t->lowCols);
  return c < 0 || (c == 0 && t->lowFlag != 0);
}

// The leaf a scan returned its last row from, latched again for the next
// step: null (nothing latched) when the page is no longer a leaf. Deletes
// between two calls, through any handle, may have emptied that leaf and
// merged it away, its page freed or taken since for another node; that is
// no damage: the page Lsn then differs and the step searches the kept key
// again from the root, which reports a page on its way that is not a node.
void* LatchRemembered(const TbLocalTable* t, uint32_t page) {
  void* n = bufLatchChecked(page, TbLocalReadMode(t));
  if (n == nullptr) return nullptr;
  int type = DbPageGetPageType(n);
  if ((type == DB_TBLEAF_PAGE || type == DB_TBROOT_PAGE) && TbNodeIsLeaf(n)) return n;
  bufUnlatch(page, 0);
  return nullptr;
}

// Whether the leaf latched in `c` is as the scan left it.
bool Unchanged(const TbLocalTable* t, const Cursor& c) {
  return t->temp != nullptr ? t->temp->changes == t->pos.changes
                            : SameLsn(DbPageGetPageLsn(c.node), t->pos.pageLsn) && TbNodeIsLeaf(c.node);
}

// The cursor's row as the scan's next one: 2 past the bound, else the row
// (the leaf released either way).
int Deliver(TbLocalTable* t, Cursor& c, int step, ColumnVector* row, void* buffer, int size) {
  unsigned char key[TB_LOCAL_KEY_MAX];
  const unsigned char* data = nullptr;
  int dataLen = 0;
  int keyLen = FullKey(c, key, &data, &dataLen);
  if (PastBound(t, key, step)) {
    bufUnlatch(c.page, 0);
    return TB_NOT_FOUND;
  }
  Remember(t, c, key, keyLen);
  return TakeRow(t, c, key, keyLen, data, dataLen, row, buffer, size);
}

// Where several rows of one call go (tbFetchRows, tbFetchRowsInTwo), or
// with `net` their network form (TbLocalFetchRowsNet).
struct RowsOut {
  ColumnVector* rows;
  int rowColumns;
  uint64_t wanted;
  uint64_t later;  // data columns kept to decode later (rests not null)
  TbRowRest* rests;
  int maxRows;
  int* count;
  unsigned char* net = nullptr;  // each row's length (two bytes), then its network form
  int netRoom = 0;
  int* netUsed = nullptr;
  int* netStop = nullptr;
};

// The initialised bytes readable after `part` (`length` bytes) up to
// `end`, the end of the leaf's records in its page (a page of the buffer
// pool is read whole, or cleared up to its trailer when new); 0 without
// an end, or for a part that does not lie in the page.
int Followed(const unsigned char* part, int length, const unsigned char* page, const unsigned char* end) {
  if (end == nullptr || part == nullptr) return 0;
  auto from = reinterpret_cast<uintptr_t>(part), first = reinterpret_cast<uintptr_t>(page),
       last = reinterpret_cast<uintptr_t>(end);
  if (from < first || from > last || static_cast<uintptr_t>(length) > last - from) return 0;
  return static_cast<int>(last - from - static_cast<uintptr_t>(length));
}

// One row of TbLocalFetchRowsNet written at `at` (`room` bytes) as its
// two-byte length and its network form, straight from its record in the
// leaf: the bytes it takes, or 0 when the room may not hold it (*stop
// TB_NET_STOP_FULL) or it has no network form as it lies (*stop
// TB_NET_STOP_REFUSED). `keyFollowed` and `dataFollowed`: the initialised
// bytes readable after the key and the data (tbNetEncodeRecordFollowed).
int NetOne(const TbLocalTable* t, const unsigned char* key, int keyLen, const TbRecordRef& rec, unsigned char* at,
           int room, int* stop, int keyFollowed, int dataFollowed) {
  // The widest network form of the row: a column grows by 8 bytes at most.
  if (room - 2 < keyLen + rec.dataLen + 8 * t->numCols) {
    *stop = TB_NET_STOP_FULL;
    return 0;
  }
  int n = tbNetEncodeRecordFollowed(key, keyLen, t->keyCols, keyFollowed, rec.data, rec.dataLen,
                                    t->numCols - t->keyCols, dataFollowed, at + 2, room - 2);
  if (n < 0) {
    *stop = TB_NET_STOP_REFUSED;
    return 0;
  }
  SetTwo(at, static_cast<uint32_t>(n));
  return 2 + n;
}

// TbDecodeColsInPlace, and where no column is asked for only the nulls
// it would set.
inline int Decode(const unsigned char* input, int length, const unsigned char* kept, int count, uint64_t wanted,
                  uint64_t cleared, unsigned char* buffer, int size, ColumnVector* row) {
  uint64_t mask = count >= 64 ? ~0ull : (1ull << count) - 1;
  if ((wanted & mask) != 0) return TbDecodeColsInPlace(input, length, kept, count, wanted, cleared, buffer, size, row);
  for (uint64_t c = cleared & mask; c != 0; c &= c - 1) row[__builtin_ctzll(c)] = ColumnVector{};
  return 0;
}

// One row of a call into `row` and the buffer from `at` (`room` bytes):
// the bytes it takes, or -1 when it does not fit. The key and the data
// are copied once and the columns decoded in place, their texts pointing
// into the copy, which the rest of a row read in two steps names; where
// the copy does not fit, the texts alone are copied, as a row is decoded
// for one row a call (so a row fits whenever its texts do), and the row is
// whole.
int TakeOne(const TbLocalTable* t, const unsigned char* key, int keyLen, const TbRecordRef& rec, const RowsOut& out,
            unsigned char* at, int room, ColumnVector* row, TbRowRest* rest) {
  int dataCols = t->numCols - t->keyCols;
  uint64_t later = rest != nullptr ? out.later & ~out.wanted : 0;
  uint64_t dataWanted = out.wanted >> t->keyCols, dataLater = later >> t->keyCols;
  bool copyData = (dataWanted | dataLater) != 0;
  int need = keyLen + (copyData ? rec.dataLen : 0);
  if (rest != nullptr) *rest = TbRowRest{};
  if (need <= room) {
    unsigned char* data = at + keyLen;
    if (copyData && rec.data == key + keyLen) {
      std::memcpy(at, key, static_cast<size_t>(need));  // the two lie together in the leaf
    } else {
      std::memcpy(at, key, static_cast<size_t>(keyLen));
      if (copyData && rec.dataLen > 0) std::memcpy(data, rec.data, static_cast<size_t>(rec.dataLen));
    }
    // Read where they lie in the leaf, the texts pointing into the copy.
    // The columns left for later are set by the second step alone.
    int k1 = Decode(key, keyLen, at, t->keyCols, out.wanted, ~later, at + need, room - need, row);
    int k2 = k1 < 0 ? -1
                    : Decode(rec.data, copyData ? rec.dataLen : 0, data, dataCols, dataWanted, ~dataLater,
                             at + need + k1, room - need - k1, row + t->keyCols);
    if (k2 >= 0) {
      if (rest != nullptr)
        *rest = TbRowRest{at, copyData ? data : nullptr, keyLen, rec.dataLen, t->keyCols, t->numCols, false, false};
      return need + k1 + k2;
    }
  }
  uint64_t all = out.wanted | later;
  int k1 = TbDecodeColsSelected(key, keyLen, t->keyCols, all, at, room, row);
  int k2 = k1 < 0 ? -1
                  : TbDecodeColsSelected(rec.data, rec.dataLen, dataCols, all >> t->keyCols, at + k1, room - k1,
                                         row + t->keyCols);
  return k2 < 0 ? -1 : k1 + k2;
}

// The cursor's row and those after it (before it) in the same leaf, while
// they lie within the bounds and fit: 0 with at least one row, 2 when the
// first is past the bound, 10 when the first does not fit (the scan moves
// past it, as for one row). The scan is placed at the last row given; the
// leaf is released.
int DeliverRows(TbLocalTable* t, Cursor& c, int step, void* buffer, int size, const RowsOut& out) {
  auto* b = static_cast<unsigned char*>(buffer);
  int used = 0, n = 0, rc = TB_OK;
  int pkLen = 0;
  const unsigned char* pk = TbNodePartKey(c.node, &pkLen);
  // A catalogue table's leaf is a page of the buffer pool: its records'
  // bytes are followed by initialised bytes up to the page's trailer.
  const auto* leaf = static_cast<const unsigned char*>(c.node);
  const unsigned char* leafEnd = t->temp == nullptr ? leaf + DB_PAGE_TRAILER_OFFSET : nullptr;
  unsigned char key[TB_LOCAL_KEY_MAX];
  if (pkLen > 0) std::memcpy(key, pk, static_cast<size_t>(pkLen));
  // A key put together with the leaf's partition key is read to its end
  // where it lies too: the rest of its buffer is cleared once a call, so
  // that whatever follows a key there is initialised.
  if (pkLen > 0 && out.net != nullptr && pkLen < TB_LOCAL_KEY_MAX)
    std::memset(key + pkLen, 0, static_cast<size_t>(TB_LOCAL_KEY_MAX - pkLen));
  // The leaf's records from the cursor on, located and checked in one pass.
  constexpr int kRun = 64;
  TbRecordRef run[kRun];
  int lastIndex = -1;
  int index = c.index;
  bool more = true;
  while (more) {
    int got = TbNodeRecordRun(c.node, index, step, out.maxRows - n < kRun ? out.maxRows - n : kRun, run);
    if (got == 0) break;
    // The leaf's keys are in the scan's order: when the run's last record
    // lies within the bound, every one before it does.
    bool inside;
    if (pkLen > 0) {
      unsigned char last[TB_LOCAL_KEY_MAX];
      std::memcpy(last, pk, static_cast<size_t>(pkLen));
      std::memcpy(last + pkLen, run[got - 1].key, static_cast<size_t>(run[got - 1].keyLen));
      inside = !PastBound(t, last, step);
    } else {
      inside = !PastBound(t, run[got - 1].key, step);
    }
    for (int r = 0; r < got; ++r, index += step) {
      // Without a partition key the record's key is the full key: it is read
      // in the latched leaf, not copied.
      const unsigned char* full = run[r].key;
      int keyLen = run[r].keyLen;
      if (pkLen > 0) {
        std::memcpy(key + pkLen, run[r].key, static_cast<size_t>(keyLen));
        full = key;
        keyLen += pkLen;
      }
      if (!inside && PastBound(t, full, step)) {
        if (n == 0) rc = TB_NOT_FOUND;
        more = false;
        break;
      }
      if (out.net != nullptr) {
        // The network form, straight from the leaf; a row that may not fit
        // or does not encode is left for the caller, the scan placed on the
        // row before it.
        int keyFollowed = pkLen > 0 ? TB_LOCAL_KEY_MAX - keyLen : Followed(full, keyLen, leaf, leafEnd);
        int took = NetOne(t, full, keyLen, run[r], out.net + *out.netUsed, out.netRoom - *out.netUsed, out.netStop,
                          keyFollowed, Followed(run[r].data, run[r].dataLen, leaf, leafEnd));
        if (took == 0) {
          more = false;
          break;
        }
        *out.netUsed += took;
        lastIndex = index;
        if (++n >= out.maxRows) {
          more = false;
          break;
        }
        continue;
      }
      ColumnVector* row = out.rows + static_cast<size_t>(n) * static_cast<size_t>(out.rowColumns);
      int took = TakeOne(t, full, keyLen, run[r], out, b + used, size - used, row,
                         out.rests != nullptr ? out.rests + n : nullptr);
      if (took < 0) {
        // A row that does not fit waits for the next call, unless it is the
        // first: then the scan passes it with 10, as a fetch of one row does.
        if (n == 0) {
          rc = TB_TOO_LONG;
          lastIndex = index;
        }
        more = false;
        break;
      }
      used += took;
      lastIndex = index;
      if (++n >= out.maxRows) {
        more = false;
        break;
      }
    }
  }
  if (lastIndex >= 0) {
    c.index = lastIndex;
    const unsigned char* data = nullptr;
    int dataLen = 0;
    int keyLen = FullKey(c, key, &data, &dataLen);
    Remember(t, c, key, keyLen);
  }
  bufUnlatch(c.page, 0);
  *out.count = n;
  return rc;
}

int FetchStep(TableHandle* handle, ColumnVector* row, void* buffer, int size, int step,
              const RowsOut* many = nullptr) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  auto deliver = [&](Cursor& at) {
    return many != nullptr ? DeliverRows(t, at, step, buffer, size, *many) : Deliver(t, at, step, row, buffer, size);
  };
  Cursor c{};
  // The next row in the same unchanged leaf needs only that leaf's latch:
  // nothing else of the tree is read.
  if (t->lastLen > 0 && t->pos.page >= 0) {
    c.page = static_cast<uint32_t>(t->pos.page);
    c.node = LatchRemembered(t, c.page);
    c.index = t->pos.index + step;
    if (c.node != nullptr) {
      if (Unchanged(t, c) && c.index >= 0 && c.index < TbNodeNumRecs(c.node)) return deliver(c);
      bufUnlatch(c.page, 0);
    }
  }
  // Else under the table's latch: on to the neighbour leaf, or a new search.
  unsigned char key[TB_LOCAL_KEY_MAX];
  bool have = false;
  TbLocalLatch(t, false);
  if (t->lastLen == 0) {
    int len = StartKey(t, step, key);
    have = Locate(t, key, len, step, StartStrict(t, step), c);
  } else {
    bool fast = false;
    if (t->pos.page >= 0) {
      c.page = static_cast<uint32_t>(t->pos.page);
      c.node = LatchRemembered(t, c.page);
      fast = c.node != nullptr && Unchanged(t, c);
      if (fast) {
        c.index = t->pos.index + step;
        have = Normalize(t, c, step);
      } else if (c.node != nullptr) {
        bufUnlatch(c.page, 0);
      }
    }
    if (!fast) have = Locate(t, t->last, t->lastLen, step, true, c);
  }
  int rc = have ? deliver(c) : c.damaged ? TB_DAMAGED : TB_NOT_FOUND;
  TbLocalUnlatch(t);
  return rc;
}

// The row a prefix look-up finds, handed to `take` (t, cursor, key, its
// length, data, its length) with its leaf latched, which take releases:
// take's code, TB_NOT_FOUND or TB_DAMAGED.
template <typename Take>
int WithPrefixRow(TableHandle* handle, ColumnVector* row, int keyCount, int step, bool samePrefix, Take take) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  unsigned char search[TB_LOCAL_KEY_MAX], key[TB_LOCAL_KEY_MAX];
  int searchLen = 0, prefixLen = 0;
  int rc = TbLocalSearchKey(t, row, keyCount, step > 0 ? TB_COL_MINUS_INFINITY : TB_COL_PLUS_INFINITY, search,
                            &searchLen, &prefixLen);
  if (rc != TB_OK) return rc;
  Cursor c{};
  TbLocalLatch(t, false);
  // The leaf of the handle's last look-up first: the keys of a window of
  // objects asked one after the other lie mostly in one leaf. The search
  // key's place there answers only when the leaf holds a row on either side
  // of it (or the key itself), as the descent would have found that leaf.
  int index = 0;
  int found = TbLocalFindLatched(t, search, searchLen, &c.page, &c.node, &index);
  if (found < 0) c.damaged = true;
  if (found < 0 || !Place(t, found, index, step, false, c)) {
    TbLocalUnlatch(t);
    return c.damaged ? TB_DAMAGED : TB_NOT_FOUND;
  }
  const unsigned char* data = nullptr;
  int dataLen = 0;
  int keyLen = FullKey(c, key, &data, &dataLen);
  if (samePrefix && keyCount > 0 && TbCmpKeyCols(key, search, keyCount, t->sortOrder) != 0) {
    bufUnlatch(c.page, 0);
    TbLocalUnlatch(t);
    return TB_NOT_FOUND;
  }
  rc = take(t, c, key, keyLen, data, dataLen);
  TbLocalUnlatch(t);
  return rc;
}

// Abbreviation, floor and ceiling: one row found from a key prefix.
int FindByPrefix(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size, int step,
                 bool samePrefix) {
  return WithPrefixRow(handle, row, keyCount, step, samePrefix,
                       [&](TbLocalTable* t, Cursor& c, const unsigned char* key, int keyLen, const unsigned char* data,
                           int dataLen) { return TakeRow(t, c, key, keyLen, data, dataLen, row, buffer, size); });
}

}  // namespace

void TbLocalResetScan(TbLocalTable* t) {
  t->scanSet = 0;
  t->lowCols = t->highCols = t->lowLen = t->highLen = 0;
  t->lowFlag = t->highFlag = 0;
  t->lastLen = 0;
  t->pos.page = -1;
  t->pos.index = -1;
  if (t->instance != nullptr) TbSetScanPos(t->instance, -1, -1);
}

int TbLocalSearchBounds(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                        int highCount, int highFlag) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  TbLocalResetScan(t);
  int rc = SetBound(t, low, lowCount, lowFlag, t->low, &t->lowLen, &t->lowCols, &t->lowFlag);
  if (rc == TB_OK) rc = SetBound(t, high, highCount, highFlag, t->high, &t->highLen, &t->highCols, &t->highFlag);
  if (rc != TB_OK) {
    TbLocalResetScan(t);
    return rc;
  }
  t->scanSet = 1;
  return TB_OK;
}

int TbLocalScanAfter(TableHandle* handle, const ColumnVector* key) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  unsigned char k[TB_LOCAL_KEY_MAX];
  int keyLen = 0, dataLen = 0;
  int rc = TbLocalEncodeRow(t, key, k, &keyLen, nullptr, &dataLen);
  if (rc != TB_OK) return rc;
  return TbLocalScanAfterKey(handle, k, keyLen);
}

int TbLocalScanAfterKey(TableHandle* handle, const unsigned char* key, int keyLength) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (key == nullptr || keyLength <= 0 || keyLength > TB_LOCAL_KEY_MAX) return TB_BAD_COUNTS;
  // As if that row had just been returned from a leaf since changed: the
  // next step searches the row after (before) the key.
  std::memcpy(t->last, key, static_cast<size_t>(keyLength));
  t->lastLen = keyLength;
  t->pos.page = -1;
  t->pos.index = -1;
  if (t->instance != nullptr) TbSetScanPos(t->instance, -1, -1);
  return TB_OK;
}

int TbLocalFetchNext(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  return FetchStep(handle, row, buffer, size, 1);
}

int TbLocalFetchPrev(TableHandle* handle, ColumnVector* row, void* buffer, int size) {
  return FetchStep(handle, row, buffer, size, -1);
}

int TbLocalFetchRows(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                     int maxRows, void* buffer, int size, int* count) {
  return TbLocalFetchRowsInTwo(handle, step, rows, rowColumns, wanted, 0, maxRows, buffer, size, nullptr, count);
}

int TbLocalFetchRowsInTwo(TableHandle* handle, int step, ColumnVector* rows, int rowColumns, uint64_t wanted,
                          uint64_t later, int maxRows, void* buffer, int size, TbRowRest* rests, int* count) {
  *count = 0;
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (rows == nullptr || rowColumns < t->numCols || maxRows < 1 || buffer == nullptr || size <= 0)
    return TB_BAD_COUNTS;
  RowsOut out{rows, rowColumns, wanted, later, rests, maxRows, count};
  return FetchStep(handle, nullptr, buffer, size, step > 0 ? 1 : -1, &out);
}

int TbLocalFetchRowsNet(TableHandle* handle, int step, int maxRows, unsigned char* area, int room, int* count,
                        int* used, int* stop) {
  *count = 0;
  *used = 0;
  *stop = TB_NET_STOP_NONE;
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  if (area == nullptr || room <= 0 || maxRows < 1) return TB_BAD_COUNTS;
  RowsOut out{nullptr, 0, 0, 0, nullptr, maxRows, count, area, room, used, stop};
  // The rows' texts go nowhere but the area: the buffer is not used.
  unsigned char none[1];
  return FetchStep(handle, nullptr, none, sizeof none, step > 0 ? 1 : -1, &out);
}

int TbLocalPrefixNet(TableHandle* handle, uint8_t operation, ColumnVector* row, int keyCount, unsigned char* out,
                     int room, int* used) {
  *used = 0;
  if (!IsPrefixLookUp(operation)) return TB_BAD_COUNTS;
  if (out == nullptr || room <= 0) return TB_NET_NOT_AS_IT_LIES;
  const int step = operation == TB_OP_FLOOR ? -1 : 1;
  return WithPrefixRow(handle, row, keyCount, step, operation == TB_OP_ABBREV,
                       [&](TbLocalTable* t, Cursor& c, const unsigned char* key, int keyLen, const unsigned char* data,
                           int dataLen) -> int {
                         int n = tbNetEncodeRecord(key, keyLen, t->keyCols, data, dataLen, t->numCols - t->keyCols,
                                                   out, room);
                         bufUnlatch(c.page, 0);
                         if (n < 0) return TB_NET_NOT_AS_IT_LIES;
                         *used = n;
                         return TB_OK;
                       });
}

int TbLocalAbbrev(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  return FindByPrefix(handle, row, keyCount, buffer, size, 1, true);
}

int TbLocalFloor(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  return FindByPrefix(handle, row, keyCount, buffer, size, -1, false);
}

int TbLocalCeil(TableHandle* handle, ColumnVector* row, int keyCount, void* buffer, int size) {
  return FindByPrefix(handle, row, keyCount, buffer, size, 1, false);
}

int32_t TbLocalGetScanPage(TableHandle* handle) {
  TbLocalTable* t = LocalOf(handle);
  if (t == nullptr) return TB_NOT_AVAILABLE;
  return t->pos.page;
}

}  // namespace tb
