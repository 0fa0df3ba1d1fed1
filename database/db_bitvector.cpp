// Persistent bit vectors: the data pages, the in-memory free list of a
// vector and the reservations, allocations and deallocations of its open
// instances, the SetRange and ResetRange log records with their redo and
// undo, and the displays. The object latch guards a vector's state; page
// latches are taken inside it, one page at a time. See database/README.md
// ("Bit vectors").
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "database/buf.h"
#include "database/bv.h"
#include "database/db_int.h"
#include "database/icbits.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

namespace {

// Data page fields.
constexpr int kNextAddr = 40;
// A data page holds these fields from offset 40 up to its bitmap. The next and previous page
// numbers chain the pages of one vector, and -1 ends the chain in both directions.
constexpr int kPrevAddr = 44;
// The capacity of the whole vector, repeated on every page; Load takes it from the home page.
constexpr int kCapacity = 52;
// The vector-wide number of the page's first bit: page k starts at k * BV_BITS_PER_PAGE, which
// Load checks to make sure that the chain led to the right page.
constexpr int kLow = 60;
// How many bits of the bitmap belong to the vector; less than BV_BITS_PER_PAGE only on a last page
// that the capacity does not fill.
constexpr int kBits = 64;
constexpr int kBitmap = 72;
constexpr int kBitmapBytes = 4016;
static_assert(kBitmapBytes * 8 == BV_BITS_PER_PAGE, "bitmap bytes");

// Log record body: the first bit as an offset within the page, the count.
constexpr int kRecordSize = DB_LOGREC_HDR_SIZE + 8;
// How many free ranges in a row may prove too small before the first pass of bvReserve gives up
// and leaves the rest to its second pass.
constexpr int kTooSmallLimit = 30;

// A run of bits from start up to, not including, start + count. A node belongs to one list at a
// time, or is an instance's current range, and whoever unlinks it must link it elsewhere or free
// it.
struct bvRange {
  bvRange* next;
  int32_t start;
  int32_t count;
};

// The vector's state in the descriptor's object-type state.
struct BvObj {
  // Set once Load has read the pages. While it is 0 the other fields mean nothing, and bvClose
  // takes 0 as the sign that the vector was destroyed.
  uint8_t loaded;
  int32_t capacity;
  // Bits counted as set by Load and by committed closes since. Bits that an open instance has
  // allocated are not in here yet.
  int32_t allocated;
  // Bits that open instances have taken out of the free list. Those already set on a page by
  // bvAlloc stay in this count until bvClose settles them.
  int32_t reserved;
  // Sorted by start, without overlaps; InsertFree merges ranges that touch, so neighbours in the
  // list have at least one bit in use between them.
  bvRange* freeList;
  bvRange* lastInserted;  // where the next insertion's search may begin
  int32_t numDataPages;
  // The page number of each data page, indexed by bit number / BV_BITS_PER_PAGE, so that a bit is
  // found without following the chain. DiscardLoaded frees it.
  int32_t* pageList;
};
static_assert(sizeof(BvObj) <= DB_OBJ_TYPE_STATE, "vector state");

// The instance's state in the open instance's object-type state.
struct BvRangeList {
  bvRange* first;
  bvRange* last;
};
struct BvInst {
  // Sum of the counts in reservedRanges; bvAlloc lowers it as the bits are used.
  int32_t reservedBits;
  // The run bvAlloc is extending while it eats into the first reserved range. It is in none of the
  // lists, so every path that ends the instance must deal with it separately.
  bvRange* current;
  BvRangeList reservedRanges;
  BvRangeList allocatedRanges;
  // Ranges already cleared on the pages but withheld from the free list until a committing
  // bvClose.
  BvRangeList deallocatedRanges;
};
// The state is laid over a byte array inside the open instance, so it must fit there and, as the
// asserts below check, start at an aligned offset.
static_assert(sizeof(BvInst) <= DB_OPEN_TYPE_STATE, "instance state");
static_assert(offsetof(dbObjDesc, typeState) % alignof(BvObj) == 0, "state alignment");
static_assert(offsetof(DbOpenInstance, typeState) % alignof(BvInst) == 0, "state alignment");

BvObj* Obj(dbObjDesc* d) { return std::launder(reinterpret_cast<BvObj*>(d->typeState)); }
BvObj* Obj(DbOpenInstance* i) { return Obj(i->objP); }
BvInst* Inst(DbOpenInstance* i) { return std::launder(reinterpret_cast<BvInst*>(i->typeState)); }

unsigned char* Bytes(void* p) { return static_cast<unsigned char*>(p); }
int32_t Get(const unsigned char* p, int off) { return static_cast<int32_t>(DbGet32(p + off)); }
void Put(unsigned char* p, int off, int32_t v) { DbPut32(p + off, static_cast<uint32_t>(v)); }

// Bits are numbered from the most significant end of each byte: bit 10 is in byte 1 under mask
// 0x80 >> 2 = 0x20.
bool BitSet(const unsigned char* page, int j) { return (page[kBitmap + j / 8] & (0x80 >> (j % 8))) != 0; }

// Forces the range to one state whatever it held before, so applying the same log record twice
// gives the same page. There is no bounds check: the callers confine the range to the page and
// hold it exclusively.
void SetBits(unsigned char* page, int first, int count, bool set) {
  for (int j = first; j < first + count; ++j) {
    auto mask = static_cast<unsigned char>(0x80 >> (j % 8));
    if (set)
      page[kBitmap + j / 8] |= mask;
    else
      page[kBitmap + j / 8] &= static_cast<unsigned char>(~mask);
  }
}

bool ValidName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strlen(name) <= DB_MAX_OBJ_NAME_LEN;
}

// The caller owns the new node. A failed allocation has already been reported when null comes
// back.
bvRange* NewRange(int32_t start, int32_t count) {
  auto* r = static_cast<bvRange*>(PK_ALLOC(sizeof(bvRange)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bvRange", 16);
    return nullptr;
  }
  r->next = nullptr;
  r->start = start;
  r->count = count;
  return r;
}

void FreeRanges(bvRange* r) {
  while (r != nullptr) {
    bvRange* next = r->next;
    PK_FREE(r);
    r = next;
  }
}

// The node must be out of its former list first, because its next pointer is overwritten. A null
// last is what marks the list as empty, so PopFirst has to clear it along with the final node.
void Append(BvRangeList* list, bvRange* r) {
  r->next = nullptr;
  if (list->last == nullptr)
    list->first = r;
  else
    list->last->next = r;
  list->last = r;
}

bvRange* PopFirst(BvRangeList* list) {
  bvRange* r = list->first;
  if (r == nullptr) return nullptr;
  list->first = r->next;
  if (list->first == nullptr) list->last = nullptr;
  r->next = nullptr;
  return r;
}

// A range that ends beyond the vector is a broken invariant.
void CheckRange(const char* name, const BvObj* v, const bvRange* r) {
  // The sum is formed in 64 bits, so that a large start plus count cannot wrap to a small or
  // negative value and pass.
  if (static_cast<int64_t>(r->start) + r->count <= v->capacity && r->start >= 0) return;
  OUT_DIAG("Invalid range for bv %s: capacity=%d, start=%d, count=%d, allocated=%d, reserved=%d.~", name, v->capacity,
           r->start, r->count, v->allocated, v->reserved);
  pkLogicAbort("rangeP->start + rangeP->count <= bvObjP->capacity", __FILE__, __LINE__, "BV086");
}

// Inserts a free range in start order, merged with the neighbours it
// touches (the range is freed when it is merged).
void InsertFree(const char* name, BvObj* v, bvRange* r) {
  CheckRange(name, v, r);
  bvRange* prev = nullptr;
  bvRange* cur = v->freeList;
  // The search begins at the last insertion when that lies at or before the new range, otherwise
  // at the head. Load inserts in ascending order, so each of its insertions finds its place at
  // once instead of walking the whole list.
  if (v->lastInserted != nullptr && v->lastInserted->start <= r->start) {
    prev = v->lastInserted;
    cur = prev->next;
  }
  while (cur != nullptr && cur->start < r->start) {
    prev = cur;
    cur = cur->next;
  }
  // Joins the range to its predecessor, and then the successor too if the gap has closed. With
  // {10,5} and {20,4} in the list, inserting {15,5} gives {10,10}, which touches 20 and becomes
  // {10,14}; both the inserted node and the successor are freed.
  if (prev != nullptr && prev->start + prev->count == r->start) {
    prev->count += r->count;
    PK_FREE(r);
    if (cur != nullptr && prev->start + prev->count == cur->start) {
      prev->count += cur->count;
      prev->next = cur->next;
      if (v->lastInserted == cur) v->lastInserted = prev;
      PK_FREE(cur);
    }
    v->lastInserted = prev;
    return;
  }
  // The successor grows downwards in place. Its node keeps its position in the list, so no link
  // has to change.
  if (cur != nullptr && r->start + r->count == cur->start) {
    cur->start = r->start;
    cur->count += r->count;
    PK_FREE(r);
    v->lastInserted = cur;
    return;
  }
  r->next = cur;
  if (prev == nullptr)
    v->freeList = r;
  else
    prev->next = r;
  v->lastInserted = r;
}

// Unlinks `r` (whose predecessor is `prev`) from the free list.
void UnlinkFree(BvObj* v, bvRange* prev, bvRange* r) {
  if (prev == nullptr)
    v->freeList = r->next;
  else
    prev->next = r->next;
  // The search hint must not point to a node that leaves the list. A null predecessor is fine
  // here: the next insertion then starts at the head.
  if (v->lastInserted == r) v->lastInserted = prev;
  r->next = nullptr;
}

// Drops the free list and the page list but not the counts, which Load resets. With loaded at 0,
// the next opening of the vector reads the pages again.
void DiscardLoaded(BvObj* v) {
  FreeRanges(v->freeList);
  v->freeList = nullptr;
  v->lastInserted = nullptr;
  if (v->pageList != nullptr) PK_FREE(v->pageList);
  v->pageList = nullptr;
  v->loaded = 0;
}

// Reads the vector's pages into the free list and counts (object latch
// held exclusively): 0 or 4.
int Load(dbObjDesc* d) {
  BvObj* v = Obj(d);
  auto home = static_cast<uint32_t>(d->homePage);
  // The home page is read once ahead of the loop, because the capacity decides how many pages
  // there are; the loop latches it again as data page 0.
  unsigned char* p = Bytes(bufLatch(home, BUF_LATCH_SHARED));
  v->capacity = Get(p, kCapacity);
  bufUnlatch(home, 0);
  v->allocated = 0;
  v->reserved = 0;
  v->freeList = nullptr;
  v->lastInserted = nullptr;
  if (v->capacity <= 0 || v->capacity > BV_MAX_CAPACITY) {
    OUT_DIAG("Invalid capacity %d in bit vector %s.~", v->capacity, d->name);
    return BV_NO_MEMORY;
  }
  // Rounds up: at 32128 bits a page, a capacity of 40000 gives (40000 + 32127) / 32128 = 2 pages.
  v->numDataPages = (v->capacity + BV_BITS_PER_PAGE - 1) / BV_BITS_PER_PAGE;
  size_t size = static_cast<size_t>(v->numDataPages) * sizeof(int32_t);
  v->pageList = static_cast<int32_t*>(PK_ALLOC(size));
  if (v->pageList == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "data page list", static_cast<int>(size));
    return BV_NO_MEMORY;
  }
  // Only the home page is known at this point. Each further entry is filled from the next address
  // of the page before it, as the loop reaches that page.
  for (int i = 0; i < v->numDataPages; ++i) v->pageList[i] = -1;
  v->pageList[0] = d->homePage;
  // The free run being collected. It is kept across page boundaries, so free bits at the end of
  // one page and the start of the next make a single range.
  bvRange* run = nullptr;
  for (int k = 0; k < v->numDataPages; ++k) {
    auto addr = static_cast<uint32_t>(v->pageList[k]);
    p = Bytes(bufLatch(addr, BUF_LATCH_SHARED));
    int32_t low = Get(p, kLow);
    int32_t bits = Get(p, kBits);
    // Type, first bit and bit count must all fit page k before its bitmap is read, so a chain that
    // leads astray is refused and the bit loop stays inside the bitmap.
    if (DbPageGetPageType(p) != DB_BITVECTOR_PAGE || low != k * BV_BITS_PER_PAGE || bits < 0 ||
        bits > BV_BITS_PER_PAGE || static_cast<int64_t>(low) + bits > v->capacity) {
      bufUnlatch(addr, 0);
      OUT_DIAG("Page %u of bit vector %s is not its data page %d.~", addr, d->name, k);
      // The run still being collected is in no list yet, so DiscardLoaded would not reach it.
      FreeRanges(run);
      DiscardLoaded(v);
      return BV_NO_MEMORY;
    }
    for (int j = 0; j < bits; ++j) {
      if (BitSet(p, j)) {
        v->allocated += 1;
        if (run != nullptr) {
          InsertFree(d->name, v, run);
          run = nullptr;
        }
      } else if (run != nullptr) {
        run->count += 1;
      } else {
        run = NewRange(low + j, 1);
        if (run == nullptr) {
          bufUnlatch(addr, 0);
          DiscardLoaded(v);
          return BV_NO_MEMORY;
        }
      }
    }
    int32_t next = Get(p, kNextAddr);
    bufUnlatch(addr, 0);
    if (k + 1 < v->numDataPages) v->pageList[k + 1] = next;
  }
  // A run that reaches the end of the vector has no set bit after it to close it in the loop.
  if (run != nullptr) InsertFree(d->name, v, run);
  // Set last, so that a load that failed halfway never counts as usable.
  v->loaded = 1;
  return BV_OK;
}

// The page index and in-page offset of bit `n`.
int PageIndex(int32_t n) { return n / BV_BITS_PER_PAGE; }

// Logs and applies a set (32) or reset (33) of `count` bits from `start`,
// page by page, in a savepoint (object latch held exclusively): 0, 6 or 10.
int LogRange(DbOpenInstance* i, int action, int32_t start, int32_t count) {
  // Works through the pages the range touches, with one log record for each. Only page bits change
  // here: the free list, the counts and the instance's lists are the caller's business.
  BvObj* v = Obj(i);
  if (start < 0 || count <= 0 || static_cast<int64_t>(start) + count > v->capacity) {
    OUT_DIAG("Invalid request to set/reset bit range for bv %s (action=%d, start=%d, count=%d).~", i->objP->name,
             action, start, count);
    return BV_BAD_ARGUMENT;
  }
  tmTxnDesc* tid = i->tid;
  // A range can span several pages and the log can run out between them; the savepoint makes the
  // whole range take effect or none of it.
  dbBeginSavePoint(tid);
  int k = PageIndex(start);
  int offset = start - k * BV_BITS_PER_PAGE;
  int32_t left = count;
  while (left > 0) {
    PK_ASSERT(k < v->numDataPages, "BV087");
    auto addr = static_cast<uint32_t>(v->pageList[k]);
    unsigned char* p = Bytes(bufLatch(addr, BUF_LATCH_EXCLUSIVE));
    int32_t bits = Get(p, kBits);
    // The part of the range on this page. For start 32000 and count 300 on full pages, page 0 gets
    // offset 32000 with 128 bits, and page 1 gets offset 0 with the remaining 172.
    int32_t n = bits - offset < left ? bits - offset : left;
    PK_ASSERT(n > 0, "BV087");
    icSetBit(tid, addr, p);
    unsigned char rec[kRecordSize];
    DbBuildLogRecHdr(rec, DBLOGREC_UPDATE, DBLOGREC_REDO | DBLOGREC_UNDO, action, static_cast<int32_t>(addr),
                     DbPageGetPageLsn(p), Lsn{0, 0}, 0);
    // The record stores only the offset and the count, not the old bits. Undo sets or clears the
    // whole range, so it restores the former state only if all the bits were in the opposite state
    // before.
    Put(rec, DB_LOGREC_HDR_SIZE, offset);
    Put(rec, DB_LOGREC_HDR_SIZE + 4, n);
    Lsn lsn{0, 0};
    // The page is changed only after its record is in the log, so a refused write leaves this page
    // as it was. Its latch is released before the rollback, because bvUndoRange latches the pages
    // it undoes itself.
    if (dbLogWrite(tid, rec, kRecordSize, &lsn) != 0) {
      bufUnlatch(addr, 0);
      dbRollbackSavePoint(tid);
      return BV_NO_LOG_SPACE;
    }
    SetBits(p, offset, n, action == BV_ACTION_SETRANGE);
    DbPageSetPageLsn(p, lsn);
    bufUnlatch(addr, 1);
    left -= n;
    // Only the first page can start in the middle; the range continues at bit 0 of each page after
    // it.
    offset = 0;
    ++k;
  }
  dbCommitSavePoint(tid);
  return BV_OK;
}

int Enlist(tmTxnDesc* tid) { return dbParticipate(tid) == 0 ? BV_OK : BV_NO_MEMORY; }

// Moves `list`'s ranges into the free list; their bits leave the count
// `counter` is (reserved or allocated).
void ReturnRanges(const char* name, BvObj* v, BvRangeList* list, int32_t* counter) {
  for (bvRange* r = PopFirst(list); r != nullptr; r = PopFirst(list)) {
    // The count is read before the insertion, because InsertFree may merge the node away and free
    // it.
    if (counter != nullptr) *counter -= r->count;
    InsertFree(name, v, r);
  }
}

// Counts `list`'s ranges as allocated (committed) and frees them.
void CommitRanges(BvObj* v, BvRangeList* list) {
  // Moves the bits from one count to the other and frees only the nodes. The bits themselves were
  // set and logged on their pages by bvAlloc.
  for (bvRange* r = PopFirst(list); r != nullptr; r = PopFirst(list)) {
    v->allocated += r->count;
    v->reserved -= r->count;
    PK_FREE(r);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Create, destroy, open
// ---------------------------------------------------------------------------

int bvCreate(tmTxnDesc* tid, const char* name, int32_t capacity) {
  if (!ValidName(name)) return BV_BAD_NAME;
  if (capacity > BV_MAX_CAPACITY) return BV_TOO_LARGE;
  if (capacity <= 0) return BV_BAD_ARGUMENT;
  int pages = (capacity + BV_BITS_PER_PAGE - 1) / BV_BITS_PER_PAGE;
  auto* addrs = static_cast<uint32_t*>(PK_ALLOC(static_cast<size_t>(pages) * sizeof(uint32_t)));
  if (addrs == nullptr) return BV_NO_MEMORY;
  if (Enlist(tid) != BV_OK) {
    PK_FREE(addrs);
    return BV_NO_MEMORY;
  }
  dbBeginSavePoint(tid);
  // Undoes the page allocations and the directory entry made since the savepoint, and frees the
  // address list, which must not outlive any return.
  auto fail = [&](int rc) {
    dbRollbackSavePoint(tid);
    PK_FREE(addrs);
    return rc;
  };
  // The first page comes before the object, because dbCreateObject records it as the home page.
  int rc = dbAllocPage(tid, &addrs[0]);
  if (rc == 1) return fail(BV_NO_DB_SPACE);
  if (rc == 2) return fail(BV_NO_LOG_SPACE);
  if (rc != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "BV052");
  dbObjDesc* d = nullptr;
  rc = dbCreateObject(tid, name, DB_OBJ_BIT_VECTOR, static_cast<int32_t>(addrs[0]), &d);
  switch (rc) {
    case DB_OBJ_OK: break;
    case DB_OBJ_NO_DB_SPACE: return fail(BV_NO_DB_SPACE);
    case DB_OBJ_NO_LOG_SPACE: return fail(BV_NO_LOG_SPACE);
    case DB_OBJ_NO_MEMORY: return fail(BV_NO_MEMORY);
    case DB_OBJ_NAME_IN_USE: return fail(BV_NAME_IN_USE);
    default: pkLogicAbort("rc == 0", __FILE__, __LINE__, "BV044");
  }
  for (int j = 1; j < pages; ++j) {
    rc = dbAllocPage(tid, &addrs[j]);
    if (rc == 1) return fail(BV_NO_DB_SPACE);
    if (rc == 2) return fail(BV_NO_LOG_SPACE);
    if (rc != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "BV032");
  }
  // Log space for the formatting is reserved while the creation can still fail cleanly: in the
  // loop below an error from dbInitPage ends in pkLogicAbort, not in a rollback.
  if (dbLogReserve(tid) != 0) return fail(BV_NO_LOG_SPACE);
  for (int j = 0; j < pages; ++j) {
    unsigned char* p = Bytes(bufLatch(addrs[j], BUF_LATCH_NEW));
    // Zeroing the area up to the trailer also clears the bitmap, so every bit of a new vector
    // starts out free.
    std::memset(p + DB_PAGE_INFO_OFFSET, 0, DB_PAGE_TRAILER_OFFSET - DB_PAGE_INFO_OFFSET);
    DbPageSetObjType(p, DB_OBJ_BIT_VECTOR);
    DbPageSetPageType(p, DB_BITVECTOR_PAGE);
    DbPageSetObjName(p, name);
    Put(p, kNextAddr, j + 1 < pages ? static_cast<int32_t>(addrs[j + 1]) : -1);
    Put(p, kPrevAddr, j > 0 ? static_cast<int32_t>(addrs[j - 1]) : -1);
    Put(p, kCapacity, capacity);
    int32_t low = j * BV_BITS_PER_PAGE;
    Put(p, kLow, low);
    // With a capacity of 40000, page 0 gets 32128 bits and page 1 the remaining 7872.
    Put(p, kBits, capacity - low < BV_BITS_PER_PAGE ? capacity - low : BV_BITS_PER_PAGE);
    if (dbInitPage(tid, addrs[j], p) != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "BV031");
    bufUnlatch(addrs[j], 1);
  }
  dbLogRelease(tid);
  BvObj* v = Obj(d);
  // Leaves loaded at 0: the free list is not built here, but by Load when the vector is first
  // opened.
  std::memset(d->typeState, 0, sizeof(d->typeState));
  v->numDataPages = pages;
  dbCommitSavePoint(tid);
  PK_FREE(addrs);
  return BV_OK;
}

int bvDestroy(tmTxnDesc* tid, const char* name) {
  if (!ValidName(name)) return BV_BAD_NAME;
  if (Enlist(tid) != BV_OK) return BV_NO_MEMORY;
  dbBeginSavePoint(tid);
  dbObjDesc* d = nullptr;
  int rc = dbDestroyObject(tid, name, &d);
  int result = BV_OK;
  switch (rc) {
    case DB_OBJ_OK: break;
    case DB_OBJ_NO_LOG_SPACE: result = BV_NO_LOG_SPACE; break;
    case DB_OBJ_NO_MEMORY: result = BV_NO_MEMORY; break;
    case DB_OBJ_NOT_FOUND: result = BV_NOT_FOUND; break;
    case DB_OBJ_IN_USE: result = BV_IN_USE; break;
    default: pkLogicAbort("rc == 0", __FILE__, __LINE__, "BV033");
  }
  // dbDestroyObject goes by name alone, so an object of another type is noticed only afterwards;
  // the rollback below brings it back, and the caller is told that no such vector exists.
  if (result == BV_OK && d->objType != DB_OBJ_BIT_VECTOR) result = BV_NOT_FOUND;
  if (result != BV_OK) {
    dbRollbackSavePoint(tid);
    return result;
  }
  BvObj* v = Obj(d);
  DbObjDescXLatch(d);
  // An instance this transaction still has open finds loaded at 0 when it is closed, and bvClose
  // then frees its lists without touching the counts.
  if (v->loaded != 0) DiscardLoaded(v);
  DbObjDescUnlatch(d);
  int32_t addr = d->homePage;
  while (addr != -1) {
    auto page = static_cast<uint32_t>(addr);
    unsigned char* p = Bytes(bufLatch(page, BUF_LATCH_EXCLUSIVE));
    // The link is read before the page is freed, as the page's content cannot be relied on after
    // that.
    int32_t next = Get(p, kNextAddr);
    if (DbPageGetPageType(p) != DB_BITVECTOR_PAGE) next = -1;  // never free beyond the chain
    if (dbFreePage(tid, page, p) != 0) {
      bufUnlatch(page, 0);
      dbRollbackSavePoint(tid);
      return BV_NO_LOG_SPACE;
    }
    bufUnlatch(page, 1);
    addr = next;
  }
  dbCommitSavePoint(tid);
  return BV_OK;
}

int bvOpen(tmTxnDesc* tid, const char* name, DbOpenInstance** out) {
  if (!ValidName(name)) return BV_BAD_NAME;
  if (Enlist(tid) != BV_OK) return BV_NO_MEMORY;
  DbOpenInstance* i = nullptr;
  int rc = dbOpenObject(tid, name, 0, &i);
  // An instance that is already open may hold reservations and allocations, so this return must
  // come before its state is zeroed below.
  if (rc == DB_OBJ_ALREADY_OPEN) {
    *out = i;
    return BV_OK;
  }
  if (rc == DB_OBJ_NOT_FOUND) return BV_NOT_FOUND;
  if (rc == DB_OBJ_NO_MEMORY) return BV_NO_MEMORY;
  if (rc != DB_OBJ_OK) pkLogicAbort("rc == 0", __FILE__, __LINE__, "BV051");
  if (i->objP->objType != DB_OBJ_BIT_VECTOR) {
    dbCloseObject(tid, i);
    return BV_NOT_FOUND;
  }
  std::memset(i->typeState, 0, sizeof(i->typeState));
  BvObj* v = Obj(i);
  // A look without the latch spares the usual open an exclusive latch. The test is repeated under
  // the latch, because another thread may have loaded the vector in between, and a second Load
  // would overwrite its free list and counts.
  if (v->loaded == 0) {
    dbObjXLatch(i);
    int load = v->loaded == 0 ? Load(i->objP) : BV_OK;
    dbObjUnlatch(i);
    if (load != BV_OK) return BV_NO_MEMORY;
  }
  *out = i;
  return BV_OK;
}

// Only resets the state; with loaded at 0, the pages are read when the vector is first opened and
// not at the mount.
void bvMount(dbObjDesc* d) { std::memset(d->typeState, 0, sizeof(d->typeState)); }

// ---------------------------------------------------------------------------
// Reservations and allocations
// ---------------------------------------------------------------------------

int bvReserve(DbOpenInstance* i, int32_t wanted, int32_t nominal, int32_t* reserved) {
  // Reserves in two passes. The first takes pieces of at least the nominal size, the second fills
  // up with whatever is free. BV_OK does not mean that the request was met in full: the caller
  // must look at the reserved count, which can be below the wanted one, even 0.
  const char* name = i->objP->name;
  if (wanted <= 0 || nominal <= 0) {
    OUT_DIAG("Invalid reservation request for bv %s (wanted=%d, nominal=%d).~", name, wanted, nominal);
    return BV_BAD_ARGUMENT;
  }
  TRACE(TR_BITVECTOR, "Reserving %d bits with nominal value %d\n", wanted, nominal);
  // For 32 bits and more the caller's nominal size is replaced, and the first pass then takes only
  // pieces that begin at a bit number of 31 modulo 32.
  if (wanted > 31) {
    TRACE(TR_BITVECTOR, "Adjusting nominal size from %d to 32\n", nominal);
    nominal = 32;
  }
  BvObj* v = Obj(i);
  BvInst* s = Inst(i);
  dbObjXLatch(i);
  if (s->reservedBits >= wanted) {
    *reserved = wanted;
    dbObjUnlatch(i);
    return BV_OK;
  }
  // Earlier reservations count towards the request. An instance holding 20 bits that asks for 50
  // needs 30 more; as that is below the nominal 32, the first pass is skipped and the second one
  // finds them.
  int32_t needed = wanted - s->reservedBits;
  TRACE(TR_BITVECTOR, "Number of bits needed revised to %d\n", needed);
  // Books a range to the instance and the vector. The node must be a new one or already unlinked
  // from the free list, since Append overwrites its next pointer.
  auto take = [&](bvRange* r, int32_t count) {
    s->reservedBits += count;
    v->reserved += count;
    needed -= count;
    Append(&s->reservedRanges, r);
  };
  int tooSmall = 0;
  bvRange* prev = nullptr;
  for (bvRange* r = v->freeList; r != nullptr && needed >= nominal && tooSmall < kTooSmallLimit;) {
    TRACE(TR_BITVECTOR, "Examining range of size %d at offset %d\n", r->count, r->start);
    bvRange* next = r->next;
    if (r->count < nominal) {
      ++tooSmall;
      prev = r;
      r = next;
      continue;
    }
    int32_t from = r->start;
    int32_t bits = 0;
    if (nominal == 32) {
      // Distance to the next bit that is 31 modulo 32: start 40 gives (31 - 8 + 32) % 32 = 23, so
      // 63; start 31 gives 0 and stays where it is.
      int32_t aligned = r->start + ((31 - r->start % 32) + 32) % 32;  // first bit that is 31 mod 32
      int32_t remain = r->start + r->count - aligned;
      if (remain <= 31) {
        ++tooSmall;
        prev = r;
        r = next;
        continue;
      }
      from = aligned;
      // Takes all that is needed if the range has it, otherwise whole multiples of 32. For a range
      // {40,100} the aligned start is 63 and 77 bits remain: a need of 200 takes 64 of them and
      // leaves {40,23} and {127,13} free, while a need of 50 takes exactly 50.
      bits = remain >= needed ? needed : remain / 32 * 32;
      TRACE(TR_BITVECTOR, "For aligned request, needed is %d, numBits is %d\n", needed, bits);
    } else {
      bits = needed < r->count ? needed : r->count;
    }
    // Only failures in a row count towards the limit; a range that fits starts the count anew.
    tooSmall = 0;
    // The range is used up entirely, so its own node moves to the reserved list and none has to be
    // allocated. The predecessor stays the same, because the node after it is gone.
    if (from == r->start && bits == r->count) {
      UnlinkFree(v, prev, r);
      take(r, bits);
      r = next;
      continue;
    }
    TRACE(TR_BITVECTOR, "Validating range of %d bits starting at bit %d\n", bits, from);
    bvRange* cut = NewRange(from, bits);
    if (cut == nullptr) {
      // What was reserved up to here stays with the instance, for bvRelease or bvClose to return;
      // the caller's reserved count is not written.
      dbObjUnlatch(i);
      return BV_NO_MEMORY;
    }
    CheckRange(name, v, cut);
    TRACE(TR_BITVECTOR, "Adding range with size %d at offset %d to reserved list\n", bits, from);
    int32_t tailStart = from + bits;
    int32_t tailCount = r->start + r->count - tailStart;
    if (from > r->start) {
      // The bits before the aligned bit stay free in this run; the bits
      // after the part taken become a run of their own.
      r->count = from - r->start;
      if (tailCount > 0) {
        bvRange* tail = NewRange(tailStart, tailCount);
        if (tail == nullptr) {
          // Gives the range back the bits cut off above: (from - start) + bits + tailCount is its
          // old count. Nothing has been booked for this piece yet, so no counter needs correcting.
          r->count += bits + tailCount;
          PK_FREE(cut);
          dbObjUnlatch(i);
          return BV_NO_MEMORY;
        }
        tail->next = r->next;
        r->next = tail;
        // The tail is visited next, as it may still hold an aligned piece.
        next = tail;
      }
      prev = r;
    } else {
      // The start only moves up within the old range, so the list stays sorted without relinking.
      r->start = tailStart;
      r->count = tailCount;
      prev = r;
    }
    take(cut, bits);
    r = next;
  }
  // The second pass begins at the head again and ignores the nominal size and the alignment, so it
  // also uses the ranges that the first one passed over or never reached.
  prev = nullptr;
  for (bvRange* r = v->freeList; r != nullptr && needed > 0;) {
    TRACE(TR_BITVECTOR, "Examining range at offset %d for %d bits\n", r->start, needed);
    bvRange* next = r->next;
    if (r->count <= needed) {
      UnlinkFree(v, prev, r);
      take(r, r->count);
    } else {
      bvRange* cut = NewRange(r->start, needed);
      if (cut == nullptr) {
        dbObjUnlatch(i);
        return BV_NO_MEMORY;
      }
      // The piece is cut from the front, and the node keeps its place in the free list with the
      // rest.
      r->start += needed;
      r->count -= needed;
      take(cut, cut->count);
      prev = r;
    }
    r = next;
  }
  *reserved = s->reservedBits < wanted ? s->reservedBits : wanted;
  TRACE(TR_BITVECTOR, "Reserved %d bits\n", *reserved);
  dbObjUnlatch(i);
  return BV_OK;
}

void bvRelease(DbOpenInstance* i) {
  BvObj* v = Obj(i);
  BvInst* s = Inst(i);
  dbObjXLatch(i);
  // Only bits that are reserved but not yet allocated go back. Those bvAlloc has set stay with the
  // instance, and its current run is closed below and kept among them until bvClose.
  ReturnRanges(i->objP->name, v, &s->reservedRanges, &v->reserved);
  s->reservedBits = 0;
  if (s->current != nullptr) {
    Append(&s->allocatedRanges, s->current);
    s->current = nullptr;
  }
  dbObjUnlatch(i);
}

int bvAlloc(DbOpenInstance* i, int32_t wanted, int32_t* bits) {
  if (wanted <= 0) {
    OUT_DIAG("Invalid allocation request for bv %s (wanted=%d).~", i->objP->name, wanted);
    return BV_BAD_ARGUMENT;
  }
  // Turns reserved bits into set bits, from the front of the reserved list, and writes their
  // numbers to the caller's array, which must have room for the wanted count. The vector's own
  // counts do not change before bvClose.
  BvInst* s = Inst(i);
  dbObjXLatch(i);
  // Nothing is reserved on demand: the instance must hold enough bits from bvReserve beforehand,
  // otherwise no bit is set.
  if (s->reservedBits < wanted) {
    dbObjUnlatch(i);
    return BV_NOT_FOUND;
  }
  int32_t left = wanted;
  int32_t out = 0;
  while (left > 0 && s->reservedRanges.first != nullptr) {
    bvRange* head = s->reservedRanges.first;
    int32_t n = left < head->count ? left : head->count;
    // The bits are logged and set before the lists are touched, so on failure this piece is still
    // reserved. Pieces finished earlier in the loop remain allocated.
    int rc = LogRange(i, BV_ACTION_SETRANGE, head->start, n);
    if (rc != BV_OK) {
      dbObjUnlatch(i);
      return rc;
    }
    for (int32_t k = 0; k < n; ++k) bits[out++] = head->start + k;
    // Successive small allocations grow one node. From a reserved {100,10}, taking 3 leaves
    // current {100,3} and head {103,7}; taking 4 more gives {100,7} and {107,3}; the last 3 empty
    // the head, and current joins the allocated list as {100,10}.
    if (s->current != nullptr && s->current->start + s->current->count == head->start) {
      s->current->count += n;
      head->start += n;
      head->count -= n;
      if (head->count == 0) {
        PK_FREE(PopFirst(&s->reservedRanges));
        Append(&s->allocatedRanges, s->current);
        s->current = nullptr;
      }
    } else {
      if (s->current != nullptr) {
        Append(&s->allocatedRanges, s->current);
        s->current = nullptr;
      }
      if (n == head->count) {
        // The whole reserved range is used in one go, so its node just changes lists.
        Append(&s->allocatedRanges, PopFirst(&s->reservedRanges));
      } else {
        bvRange* part = NewRange(head->start, n);
        if (part == nullptr) {
          dbObjUnlatch(i);
          return BV_NO_MEMORY;
        }
        head->start += n;
        head->count -= n;
        s->current = part;
      }
    }
    s->reservedBits -= n;
    left -= n;
  }
  dbObjUnlatch(i);
  if (left > 0) {
    OUT_DIAG("Too few vector bits for allocation (wanted=%d).~", left);
    return BV_NOT_FOUND;
  }
  return BV_OK;
}

int bvDealloc(DbOpenInstance* i, int32_t start, int32_t count) {
  BvObj* v = Obj(i);
  // A range past the capacity, or whose end overflows, is refused like the
  // other bad ranges.
  if (start < 0 || count <= 0 || static_cast<int64_t>(start) + count > v->capacity) {
    OUT_DIAG("Invalid deallocation request for bv %s (start=%d, count=%d).~", i->objP->name, start, count);
    return BV_BAD_ARGUMENT;
  }
  bvRange* r = NewRange(start, count);
  if (r == nullptr) return BV_NO_MEMORY;
  BvInst* s = Inst(i);
  // The bits are cleared on the pages at once, but the range waits here instead of joining the
  // free list. Nobody can thus reserve bits whose clearing may still be undone; a committing
  // bvClose hands them over.
  Append(&s->deallocatedRanges, r);
  dbObjXLatch(i);
  int rc = LogRange(i, BV_ACTION_RESETRANGE, start, count);
  if (rc != BV_OK) {
    // Nothing was cleared: the range does not join the free list.
    bvRange** link = &s->deallocatedRanges.first;
    // The walk keeps the link that leads to the node, so that unlinking works for the first one
    // too, and the node before it, which becomes the list's last when the removed one was at the
    // end.
    bvRange* before = nullptr;
    while (*link != r) {
      before = *link;
      link = &(*link)->next;
    }
    *link = r->next;
    if (s->deallocatedRanges.last == r) s->deallocatedRanges.last = before;
    PK_FREE(r);
  }
  dbObjUnlatch(i);
  return rc;
}

namespace {

int SetOrClear(DbOpenInstance* i, int32_t start, int32_t count, int action) {
  BvObj* v = Obj(i);
  if (start < 0 || count <= 0 || static_cast<int64_t>(start) + count > v->capacity) {
    OUT_DIAG("Invalid request to set bits for bv %s (start=%d, count=%d).~", i->objP->name, start, count);
    return BV_BAD_ARGUMENT;
  }
  dbObjXLatch(i);
  // Changes the pages only. Unlike with bvAlloc and bvDealloc, neither the free list nor the
  // counts follow; they reflect such a change when the vector is next loaded.
  int rc = LogRange(i, action, start, count);
  dbObjUnlatch(i);
  return rc;
}

}  // namespace

int bvSet(DbOpenInstance* i, int32_t start, int32_t count) {
  return SetOrClear(i, start, count, BV_ACTION_SETRANGE);
}
int bvClear(DbOpenInstance* i, int32_t start, int32_t count) {
  return SetOrClear(i, start, count, BV_ACTION_RESETRANGE);
}

// Yields 1 if every bit of the range is set, 0 as soon as one is clear, and BV_BAD_ARGUMENT for a
// bad range, so callers must not treat the result as a plain truth value.
int bvTest(DbOpenInstance* i, int32_t start, int32_t count) {
  BvObj* v = Obj(i);
  if (start < 0 || count < 1 || static_cast<int64_t>(start) + count > v->capacity) {
    OUT_DIAG("Invalid request to test bits for bv %s (start=%d, count=%d).~", i->objP->name, start, count);
    return BV_BAD_ARGUMENT;
  }
  dbObjSLatch(i);
  int k = PageIndex(start);
  int offset = start - k * BV_BITS_PER_PAGE;
  int32_t left = count;
  int result = 1;
  while (left > 0 && result == 1) {
    PK_ASSERT(k < v->numDataPages, "BV069");
    auto addr = static_cast<uint32_t>(v->pageList[k]);
    const unsigned char* p = Bytes(bufLatch(addr, BUF_LATCH_SHARED));
    int32_t bits = Get(p, kBits);
    int32_t n = bits - offset < left ? bits - offset : left;
    for (int j = offset; j < offset + n; ++j)
      if (!BitSet(p, j)) {
        result = 0;
        break;
      }
    bufUnlatch(addr, 0);
    if (n <= 0) break;
    left -= n;
    offset = 0;
    ++k;
  }
  dbObjUnlatch(i);
  return result;
}

void bvGetStatus(DbOpenInstance* i, int32_t* capacity, int32_t* allocated, int32_t* reserved) {
  BvObj* v = Obj(i);
  // The latch makes the three values belong together; without it a reservation could fall between
  // two of them.
  dbObjXLatch(i);
  *capacity = v->capacity;
  *allocated = v->allocated;
  *reserved = v->reserved;
  dbObjUnlatch(i);
}

void bvClose(DbOpenInstance* i, int abort) {
  // Instances of other object types, or without an object, have no vector state to settle.
  if (i->objP == nullptr || i->objP->objType != DB_OBJ_BIT_VECTOR) return;
  BvObj* v = Obj(i);
  BvInst* s = Inst(i);
  const char* name = i->objP->name;
  dbObjXLatch(i);
  if (v->loaded == 0) {
    // A vector destroyed by this transaction: its state is gone.
    FreeRanges(s->reservedRanges.first);
    FreeRanges(s->allocatedRanges.first);
    FreeRanges(s->deallocatedRanges.first);
    if (s->current != nullptr) PK_FREE(s->current);
  } else if (abort == 0) {
    // At a commit, unused reservations return to the free list, allocations become permanent and
    // deallocated bits become free. With 100 allocated and 10 reserved, an instance holding 4
    // reserved, 6 allocated and 3 deallocated bits leaves 100 + 6 - 3 = 103 allocated and 0
    // reserved.
    ReturnRanges(name, v, &s->reservedRanges, &v->reserved);
    if (s->current != nullptr) Append(&s->allocatedRanges, s->current);
    s->current = nullptr;
    CommitRanges(v, &s->allocatedRanges);
    for (bvRange* r = PopFirst(&s->deallocatedRanges); r != nullptr; r = PopFirst(&s->deallocatedRanges)) {
      v->allocated -= r->count;
      InsertFree(name, v, r);
    }
  } else {
    if (s->current != nullptr) Append(&s->allocatedRanges, s->current);
    s->current = nullptr;
    // At an abort the allocated bits become free again as well; they are still in the reserved
    // count, so that is the one lowered. The page bits are not touched here: bvUndoRange reverses
    // them.
    ReturnRanges(name, v, &s->allocatedRanges, &v->reserved);
    ReturnRanges(name, v, &s->reservedRanges, &v->reserved);
    // The deallocated bits were never taken out of the allocated count and are in use again after
    // the undo, so only the nodes go.
    FreeRanges(s->deallocatedRanges.first);
  }
  // The lists now point to nodes that were freed or handed on; zeroing keeps them from being used
  // a second time.
  std::memset(i->typeState, 0, sizeof(i->typeState));
  dbObjUnlatch(i);
}

int bvClearBitVector(DbOpenInstance* i) {
  BvObj* v = Obj(i);
  // The set runs are first collected under the shared latch and deallocated only after it is
  // released, because bvDealloc takes the same object latch exclusively.
  BvRangeList runs{nullptr, nullptr};
  int rc = BV_OK;
  dbObjSLatch(i);
  bvRange* run = nullptr;
  for (int k = 0; k < v->numDataPages && rc == BV_OK; ++k) {
    auto addr = static_cast<uint32_t>(v->pageList[k]);
    const unsigned char* p = Bytes(bufLatch(addr, BUF_LATCH_SHARED));
    int32_t low = Get(p, kLow);
    int32_t bits = Get(p, kBits);
    for (int j = 0; j < bits; ++j) {
      if (!BitSet(p, j)) {
        if (run != nullptr) Append(&runs, run);
        run = nullptr;
      } else if (run != nullptr) {
        // As in Load, a run continues over a page boundary; here it consists of set bits.
        run->count += 1;
      } else if ((run = NewRange(low + j, 1)) == nullptr) {
        rc = BV_NO_MEMORY;
        break;
      }
    }
    bufUnlatch(addr, 0);
  }
  if (run != nullptr) Append(&runs, run);
  dbObjUnlatch(i);
  // Stops at the first failure, with the earlier runs already deallocated in this instance.
  // bvDealloc makes nodes of its own, so the collected ones are freed here in either case.
  for (bvRange* r = runs.first; r != nullptr && rc == BV_OK; r = r->next) rc = bvDealloc(i, r->start, r->count);
  FreeRanges(runs.first);
  return rc;
}

// ---------------------------------------------------------------------------
// Displays
// ---------------------------------------------------------------------------

void bvDump(DbOpenInstance* i, OutputStream* out) {
  BvObj* v = Obj(i);
  dbObjXLatch(i);
  if (v->freeList == nullptr) outPrintf(out, "    --- free list empty ---~");
  for (bvRange* r = v->freeList; r != nullptr; r = r->next)
    outPrintf(out, "    Free Range Start = %d, Count = %d~", r->start, r->count);
  dbObjUnlatch(i);
}

void bvShowDataPage(OutputStream* out, uint32_t page, int, int brief) {
  const unsigned char* p = Bytes(bufLatch(page, BUF_LATCH_SHARED));
  if (DbPageGetPageType(p) != DB_BITVECTOR_PAGE || DbPageGetObjType(p) != DB_OBJ_BIT_VECTOR) {
    // The latch is given back before the message is printed; on the normal path it is held to the
    // end, as the bitmap is read while printing.
    bufUnlatch(page, 0);
    outPrintf(out, "Page %d doesn't appear to be a bit vector data page.~", static_cast<int>(page));
    return;
  }
  char a[32];
  outPrintf(out, "Dump of Bit Vector data page %d, Lsn=%s:~", static_cast<int>(page),
            logPrtLsn(DbPageGetPageLsn(p), a));
  int32_t low = Get(p, kLow);
  int32_t bits = Get(p, kBits);
  outPrintf(out, "PrevAddr=%d, NextAddr=%d~", Get(p, kPrevAddr), Get(p, kNextAddr));
  outPrintf(out, "Capacity=%d, Low=%d, Bits=%d~", Get(p, kCapacity), low, bits);
  if (brief == 0) {
    outPrintf(out, "  Allocation information:~");
    // A damaged count on the page must not lead the display past the bitmap.
    if (bits > BV_BITS_PER_PAGE) bits = BV_BITS_PER_PAGE;
    int j = 0;
    while (j < bits) {
      bool set = BitSet(p, j);
      int from = j;
      while (j < bits && BitSet(p, j) == set) ++j;
      outPrintf(out, "    %s %d for %d~", set ? "Allocated" : "Free     ", low + from, j - from);
    }
  }
  bufUnlatch(page, 0);
}

// ---------------------------------------------------------------------------
// Redo, undo and trace of the range records
// ---------------------------------------------------------------------------

namespace {

// The record's offset and count when they lie inside the page's bits.
bool RecordRange(const unsigned char* record, int length, const unsigned char* page, int32_t* offset,
                 int32_t* count) {
  // The length is checked before the body is read. The offset is relative to the page, not to the
  // vector, and the end is computed in 64 bits and held against both the page's own bit count and
  // the size of the bitmap.
  if (length < kRecordSize) return false;
  *offset = Get(record, DB_LOGREC_HDR_SIZE);
  *count = Get(record, DB_LOGREC_HDR_SIZE + 4);
  int32_t bits = Get(page, kBits);
  if (bits > BV_BITS_PER_PAGE) bits = BV_BITS_PER_PAGE;
  return *offset >= 0 && *count >= 0 && static_cast<int64_t>(*offset) + *count <= bits;
}

}  // namespace

void bvRedoRange(const unsigned char* record, int length, unsigned char* page) {
  int32_t offset = 0, count = 0;
  if (!RecordRange(record, length, page, &offset, &count)) {
    OUT_DIAG("Bit vector range record of page %d is not valid.~", static_cast<int>(DbRecPage(record)));
    // A record that does not fit its page stops the engine here, before SetBits could write
    // outside the bitmap.
    pkLogicAbort("range inside the page", __FILE__, __LINE__, "BV080");
  }
  // Only the bits change; the page's latch and LSN are left to the caller.
  SetBits(page, offset, count, DbRecAction(record) == BV_ACTION_SETRANGE);
}

void bvUndoRange(tmTxnDesc* tid, Lsn, const unsigned char* record, int length) {
  auto addr = static_cast<uint32_t>(DbRecPage(record));
  unsigned char* p = Bytes(bufLatch(addr, BUF_LATCH_EXCLUSIVE));
  int32_t offset = 0, count = 0;
  if (!RecordRange(record, length, p, &offset, &count)) {
    bufUnlatch(addr, 0);
    OUT_DIAG("Bit vector range record of page %u is not valid.~", addr);
    pkLogicAbort("range inside the page", __FILE__, __LINE__, "BV080");
  }
  // Undoing a set is a reset of the same bits and the other way round, so the compensation record
  // below is an ordinary range record with the action turned.
  int inverse = DbRecAction(record) == BV_ACTION_SETRANGE ? BV_ACTION_RESETRANGE : BV_ACTION_SETRANGE;
  SetBits(p, offset, count, inverse == BV_ACTION_SETRANGE);
  icSetBit(tid, addr, p);
  unsigned char rec[kRecordSize];
  // The compensation can be redone but not undone, and it carries the previous LSN of the undone
  // record, so a rollback that is interrupted goes on with the record before it instead of undoing
  // this one again.
  DbBuildLogRecHdr(rec, DBLOGREC_COMPENSATION, DBLOGREC_REDO, inverse, static_cast<int32_t>(addr),
                   DbPageGetPageLsn(p), DbRecPrevLsn(record), 0);
  Put(rec, DB_LOGREC_HDR_SIZE, offset);
  Put(rec, DB_LOGREC_HDR_SIZE + 4, count);
  Lsn lsn{0, 0};
  // Here the bits change before the record is written, unlike in LogRange. The exclusive latch
  // hides that until the new LSN is on the page, and since an undo cannot itself be rolled back, a
  // refused log write ends in pkLogicAbort.
  if (dbLogWrite(tid, rec, kRecordSize, &lsn) != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "BV081");
  DbPageSetPageLsn(p, lsn);
  bufUnlatch(addr, 1);
}

int bvFmtRange(const unsigned char* record, int length, char* text, int room) {
  if (length < kRecordSize || room <= 0) return 0;
  int n = std::snprintf(text, static_cast<size_t>(room), "Start=%ld, Count=%ld",
                        static_cast<long>(Get(record, DB_LOGREC_HDR_SIZE)),
                        static_cast<long>(Get(record, DB_LOGREC_HDR_SIZE + 4)));
  // snprintf reports the full length even when it cut the text off, so the result is limited to
  // what is in the buffer: the 16 characters of "Start=5, Count=3" with room for 10 give 9.
  return n < 0 ? 0 : (n < room ? n : room - 1);
}
