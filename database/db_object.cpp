// Objects of the database: the object directory "$Object_Directory$" (a
// B-tree whose root is page 2, rows of name, type and home page in the
// record form), the descriptors in a name hash of 257 buckets, the pending
// creations and destructions of transactions, the open instances, the object
// latch and temporary objects. The DBV mutex guards the hash, the
// descriptors' flags and links, the instance rings and the transactions'
// lists.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "database/buf.h"
#include "database/bv.h"
#include "database/db_int.h"
#include "database/hash_chain_int.h"
#include "database/tbcol.h"
#include "database/tbtree.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

constexpr int kBuckets = 257;
constexpr const char* kDirName = "$Object_Directory$";
constexpr int kRowBuffer = 2000;

struct ObjAnchor {
  dbObjDesc* hash[kBuckets];
  int32_t openObjCount;
  int32_t openObjMaxFree;
  int32_t freeCount;
  DbOpenInstance* freeList;
  dbObjDesc* directory;
};
ObjAnchor* gObj = nullptr;
DbObjCloseAction gTableCloseAction = nullptr;

// The table layer's close action for an instance about to be freed.
void CloseAction(DbOpenInstance* i) {
  if (gTableCloseAction != nullptr && i->objP != nullptr && i->objP->objType == DB_OBJ_TABLE) gTableCloseAction(i);
}

int Hash(const char* name) {
  int sum = 0;
  for (const char* p = name; *p != '\0'; ++p) sum += static_cast<signed char>(*p);
  int h = sum % kBuckets;
  return h < 0 ? h + kBuckets : h;
}

dbObjDesc* HashFind(const char* name) {
  dbObjDesc* head = gObj->hash[Hash(name)];
  for (dbObjDesc* d = head; d != nullptr;) {
    if (std::strcmp(d->name, name) == 0) return d;
    d = d->hashNext;
    if (d == head) break;
  }
  return nullptr;
}

void HashInsert(dbObjDesc* d) {
  PK_ASSERT(HashFind(d->name) == nullptr, "DBOBJ015");
  db::HashChainPush(gObj->hash[Hash(d->name)], d);
}

void HashRemove(dbObjDesc* d) {
  PK_ASSERT(HashFind(d->name) == d, "DBOBJ066");
  db::HashChainRemove(gObj->hash[Hash(d->name)], d);
}

// The object latch: shared or exclusive, exclusive requests preferred to new
// shared ones, as the kernel latch is. Its state is one word, so that a latch
// and a release that need not wait change the word and take no mutex; a
// request that must wait counts itself in the word and waits under the
// latch's own mutex, and a release that leaves the latch free with waiters
// counted wakes them under that mutex. A waiter counts itself and looks at
// the word with the mutex held, and a releaser changes the word before it
// takes the mutex, so no wake-up is lost.
struct ObjLatch {
  static constexpr uint64_t kSharedMask = 0xFFFFFFu;         // shared holders
  static constexpr uint64_t kExclusive = 1ull << 24;         // held exclusive
  static constexpr uint64_t kXWaiter = 1ull << 32;           // one exclusive waiter
  static constexpr uint64_t kXWaiterMask = 0xFFFFull << 32;  // exclusive waiters
  static constexpr uint64_t kSWaiter = 1ull << 48;           // one shared waiter
  static constexpr uint64_t kWaiterMask = 0xFFFFFFFFull << 32;
  std::atomic<uint64_t> state{0};
  MutexHandle mutex;
  ConditionHandle released;
};

bool TryShared(ObjLatch* l, uint64_t less) {
  uint64_t s = l->state.load(std::memory_order_relaxed);
  while ((s & (ObjLatch::kExclusive | ObjLatch::kXWaiterMask)) == 0) {
    if (l->state.compare_exchange_weak(s, s + 1 - less, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool TryExclusive(ObjLatch* l, uint64_t less) {
  uint64_t s = l->state.load(std::memory_order_relaxed);
  while ((s & (ObjLatch::kSharedMask | ObjLatch::kExclusive)) == 0) {
    if (l->state.compare_exchange_weak(s, (s - less) | ObjLatch::kExclusive, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return true;
  }
  return false;
}

void AcquireObjLatch(ObjLatch* l, bool exclusive) {
  if (exclusive ? TryExclusive(l, 0) : TryShared(l, 0)) return;
  uint64_t waiter = exclusive ? ObjLatch::kXWaiter : ObjLatch::kSWaiter;
  pkAcquireMutex(&l->mutex);
  l->state.fetch_add(waiter, std::memory_order_relaxed);
  while (!(exclusive ? TryExclusive(l, waiter) : TryShared(l, waiter))) pkWaitCondition(&l->released, &l->mutex);
  pkReleaseMutex(&l->mutex);
}

void ReleaseObjLatch(ObjLatch* l) {
  uint64_t s = l->state.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    if ((s & ObjLatch::kExclusive) != 0) {
      next = s & ~ObjLatch::kExclusive;
    } else if ((s & ObjLatch::kSharedMask) != 0) {
      next = s - 1;
    } else {
      pkLogicAbort("latchP->latchCount >= 0", __FILE__, __LINE__, "LATCH002");
      return;
    }
  } while (!l->state.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed));
  if ((next & (ObjLatch::kSharedMask | ObjLatch::kExclusive)) != 0 || (next & ObjLatch::kWaiterMask) == 0) return;
  pkAcquireMutex(&l->mutex);
  pkBroadcastCondition(&l->released);
  pkReleaseMutex(&l->mutex);
}

dbObjDesc* NewDesc(const char* name, int type, int32_t home) {
  auto* d = static_cast<dbObjDesc*>(PK_ALLOC(sizeof(dbObjDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dbObjDesc", 164);
    return nullptr;
  }
  std::memset(d, 0, sizeof(*d));
  auto* latch = new (std::nothrow) ObjLatch;
  if (latch == nullptr) {
    PK_FREE(d);
    outMsgf(132, __FILE__, __LINE__, "dbObjDesc", 164);
    return nullptr;
  }
  pkCreateMutex(&latch->mutex);
  pkCreateCondition(&latch->released);
  d->latch = latch;
  std::snprintf(d->name, sizeof(d->name), "%s", name);
  d->objType = static_cast<uint8_t>(type);
  d->homePage = home;
  return d;
}

void FreeDesc(dbObjDesc* d) {
  auto* latch = static_cast<ObjLatch*>(d->latch);
  pkDestroyCondition(&latch->released);
  pkDestroyMutex(&latch->mutex);
  delete latch;
  PK_FREE(d);
}

DbOpenInstance* NewInstance() {
  DbOpenInstance* i = gObj->freeList;
  if (i != nullptr) {
    gObj->freeList = i->txnNext;
    gObj->freeCount -= 1;
  } else {
    i = static_cast<DbOpenInstance*>(PK_ALLOC(sizeof(DbOpenInstance)));
    if (i == nullptr) return nullptr;
    gObj->openObjCount += 1;
  }
  std::memset(i, 0, sizeof(*i));
  std::memcpy(i->magic, "DBOPNOBJ", 8);
  TbSetScanPos(i, -1, -1);  // no scan yet
  return i;
}

// A new instance of `d` at the end of its ring (mutex held): null without
// memory.
DbOpenInstance* RingAppend(dbObjDesc* d, DbOpenInstance* i);
DbOpenInstance* NewInstanceOf(dbObjDesc* d, int savePoint) {
  DbOpenInstance* i = NewInstance();
  if (i == nullptr) return nullptr;
  i->objP = d;
  i->savePoint = static_cast<int16_t>(savePoint);
  return RingAppend(d, i);
}

void FreeInstance(DbOpenInstance* i) {
  if (gObj->freeCount >= gObj->openObjMaxFree) {
    gObj->openObjCount -= 1;
    PK_FREE(i);
    return;
  }
  i->txnNext = gObj->freeList;
  gObj->freeList = i;
  gObj->freeCount += 1;
}

DbOpenInstance* RingAppend(dbObjDesc* d, DbOpenInstance* i) {
  PK_ASSERT(i->objNext == nullptr, "DBOBJ042");
  if (d->openList == nullptr) {
    i->objNext = i->objPrev = i;
    d->openList = i;
  } else {
    DbOpenInstance* head = d->openList;
    i->objNext = head;
    i->objPrev = head->objPrev;
    head->objPrev->objNext = i;
    head->objPrev = i;
  }
  return i;
}

void RingRemove(DbOpenInstance* i) {
  dbObjDesc* d = i->objP;
  if (i->objNext == i) {
    d->openList = nullptr;
  } else {
    i->objPrev->objNext = i->objNext;
    i->objNext->objPrev = i->objPrev;
    if (d->openList == i) d->openList = i->objNext;
  }
  i->objNext = i->objPrev = nullptr;
}

// The directory row of a descriptor: key (the name) and data (type, home).
void EncodeRow(const char* name, int type, int32_t home, unsigned char* key, int* keyLen, unsigned char* data,
               int* dataLen) {
  ColumnVector v[3] = {};
  v[0].type = TB_COL_STRING;
  v[0].pointer = const_cast<char*>(name);
  v[0].value = static_cast<uint32_t>(std::strlen(name));
  v[1].type = TB_COL_INT8;
  v[1].value = static_cast<uint32_t>(type);
  v[2].type = TB_COL_INT32;
  v[2].value = static_cast<uint32_t>(home);
  *keyLen = TbEncodeCols(v, 1, key, kRowBuffer);
  *dataLen = TbEncodeCols(v + 1, 2, data, kRowBuffer);
}

void XLatchDesc(dbObjDesc* d) { AcquireObjLatch(static_cast<ObjLatch*>(d->latch), true); }
void SLatchDesc(dbObjDesc* d) { AcquireObjLatch(static_cast<ObjLatch*>(d->latch), false); }
void UnlatchDesc(dbObjDesc* d) { ReleaseObjLatch(static_cast<ObjLatch*>(d->latch)); }

// A row into the directory, as the table layer inserts: the direct insert
// under the object's shared latch, the split under its exclusive latch.
int DirInsert(tmTxnDesc* tid, const unsigned char* key, int keyLen, const unsigned char* data, int dataLen) {
  dbObjDesc* dir = gObj->directory;
  for (;;) {
    SLatchDesc(dir);
    int rc = TbDirectInsert(tid, DB_OBJ_DIRECTORY_ROOT, TB_MODE_UPDATE, Lsn{0, 0}, key, keyLen, data, dataLen, 3,
                            nullptr);
    UnlatchDesc(dir);
    if (rc != TB_TREE_SPLIT) return rc;
    XLatchDesc(dir);
    rc = TbSplitTree(tid, nullptr, DB_OBJ_DIRECTORY_ROOT, key, keyLen, dataLen, nullptr);
    UnlatchDesc(dir);
    if (rc != 0) return rc;
  }
}

int DirDelete(tmTxnDesc* tid, const unsigned char* key, int keyLen) {
  dbObjDesc* dir = gObj->directory;
  SLatchDesc(dir);
  int rc = TbDirectDelete(tid, DB_OBJ_DIRECTORY_ROOT, TB_MODE_UPDATE, Lsn{0, 0}, key, keyLen, nullptr, 0, nullptr);
  UnlatchDesc(dir);
  if (rc == TB_TREE_MERGE) {
    XLatchDesc(dir);
    rc = TbMergeTree(tid, DB_OBJ_DIRECTORY_ROOT, key, keyLen);
    UnlatchDesc(dir);
  }
  return rc;
}

void PushObj(dbTxnDesc* txn, dbObjDesc* d) {
  d->txnNext = static_cast<dbObjDesc*>(txn->objList);
  txn->objList = d;
}

}  // namespace

// ===========================================================================
// Start-up
// ===========================================================================

void DbFormatObjectDirectory(void* page) {
  TbInitNode(page, DB_TBROOT_PAGE, kDirName, 0, 1, 0);
  TbNodeSetCols(page, 3, 1, 0);
}

// The empty root leaf of the object directory that a database format writes
// on page 2.
int tbMakeDirectoryRoot(void* page) {
  DbFormatObjectDirectory(page);
  return 0;
}

int DbObjInit(int32_t openObjMaxFree) {
  if (gObj != nullptr) DbObjTerm();
  gObj = static_cast<ObjAnchor*>(PK_ALLOC(sizeof(ObjAnchor)));
  if (gObj == nullptr) {
    outPrintf(nullptr, "Insufficient memory to build object hash table.~");
    return -1;
  }
  std::memset(gObj, 0, sizeof(*gObj));
  dbObjDesc* dir = NewDesc(kDirName, DB_OBJ_TABLE, static_cast<int32_t>(DB_OBJ_DIRECTORY_ROOT));
  if (dir == nullptr) {
    PK_FREE(gObj);
    gObj = nullptr;
    outPrintf(nullptr, "Insufficient memory to initialize db object manager.~");
    return -1;
  }
  HashInsert(dir);
  gObj->directory = dir;
  gObj->openObjMaxFree = openObjMaxFree;
  return 0;
}

void DbSetTableCloseAction(DbObjCloseAction action) { gTableCloseAction = action; }

void DbObjTerm() {
  if (gObj == nullptr) return;
  for (auto& head : gObj->hash) {
    while (head != nullptr) {
      dbObjDesc* d = head;
      HashRemove(d);
      while (d->openList != nullptr) {
        DbOpenInstance* i = d->openList;
        CloseAction(i);
        RingRemove(i);
        PK_FREE(i);
      }
      FreeDesc(d);
    }
  }
  while (gObj->freeList != nullptr) {
    DbOpenInstance* i = gObj->freeList;
    gObj->freeList = i->txnNext;
    PK_FREE(i);
  }
  PK_FREE(gObj);
  gObj = nullptr;
}

namespace {

// The start-up cannot read the object directory: said in plain words.
void StartPageDamaged(uint32_t page) {
  char volume[256];
  bufVolumeOfPage(page, volume, sizeof volume);
  outMsgf(7871, page, volume);
}

}  // namespace

int DbMountObjects() {
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) return 3;
  if (dbParticipate(tid) != 0) {
    tmAbort(tid);
    return 3;
  }
  DbOpenInstance* inst = nullptr;
  if (dbOpenObject(tid, kDirName, 0, &inst) != 0) {
    tmAbort(tid);
    return 3;
  }
  dbObjSLatch(inst);
  unsigned char low[1];
  TbMakeMinusInfinite(low, 1);
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(DB_OBJ_DIRECTORY_ROOT, low, 1, nullptr, BUF_LATCH_SHARED, &page, &leaf);
  int rc = 0;
  if (leaf == nullptr) {
    StartPageDamaged(page);
    dbObjUnlatch(inst);
    tmAbort(tid);
    return DB_START_PAGE_DAMAGED;
  }
  for (;;) {
    for (int i = 0; i < TbNodeNumRecs(leaf) && rc == 0; ++i) {
      int kl = 0, dl = 0;
      const unsigned char* k = TbNodeKey(leaf, i, &kl);
      const unsigned char* d = TbNodeData(leaf, i, &dl);
      unsigned char buf[kRowBuffer];
      ColumnVector v[3] = {};
      if (TbDecodeCols(k, kl, 1, buf, sizeof(buf), v) < 0 ||
          TbDecodeCols(d, dl, 2, buf + 64, sizeof(buf) - 64, v + 1) < 0 || v[0].type != TB_COL_STRING) {
        OUT_DIAG("Object directory row %d of page %u is not readable.~", i, page);
        rc = 3;
        break;
      }
      char name[DB_MAX_OBJ_NAME_LEN + 1];
      tbTextColumn(v[0], name, sizeof(name));
      dbObjDesc* desc = NewDesc(name, tbIntColumn(v[1], 0), tbIntColumn(v[2], -1));
      if (desc == nullptr) {
        rc = 3;
        break;
      }
      DbVars* dbv = DbAnchor();
      pkAcquireMutex(&dbv->mutex);
      if (HashFind(name) != nullptr) {
        pkReleaseMutex(&dbv->mutex);
        FreeDesc(desc);
        continue;  // mounted again after a restore: the one loaded stays
      }
      HashInsert(desc);
      pkReleaseMutex(&dbv->mutex);
    }
    int32_t next = TbNodeRightSib(leaf);
    if (rc != 0 || next == LVM_NULL_PAGE_ADDR) break;
    void* n = TbLatchNode(static_cast<uint32_t>(next), BUF_LATCH_SHARED);
    bufUnlatch(page, 0);
    page = static_cast<uint32_t>(next);
    if (n == nullptr) {
      StartPageDamaged(page);
      dbObjUnlatch(inst);
      tmAbort(tid);
      return DB_START_PAGE_DAMAGED;
    }
    leaf = n;
  }
  bufUnlatch(page, 0);
  dbObjUnlatch(inst);
  if (rc != 0) {
    tmAbort(tid);
    return 3;
  }
  return tmEnd(tid) == 0 ? 0 : 3;
}

dbObjDesc* DbPendingDestroy(tmTxnDesc* tid, const char* name) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || gObj == nullptr) return nullptr;
  pkAcquireMutex(&dbv->mutex);
  dbObjDesc* d = HashFind(name);
  bool mine = d != nullptr && d->destroyed && d->tid != nullptr && DbSameTsn(tmGetTsn(d->tid), tmGetTsn(tid));
  pkReleaseMutex(&dbv->mutex);
  return mine ? d : nullptr;
}

void DbObjDescXLatch(dbObjDesc* d) { XLatchDesc(d); }
void DbObjDescUnlatch(dbObjDesc* d) { UnlatchDesc(d); }

dbObjDesc* DbFindObject(const char* name) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || gObj == nullptr) return nullptr;
  pkAcquireMutex(&dbv->mutex);
  dbObjDesc* d = HashFind(name);
  pkReleaseMutex(&dbv->mutex);
  return d;
}

// ===========================================================================
// Create, destroy, open, close
// ===========================================================================

namespace {

// The object's change becomes the transaction's: pushed on its list (the
// DBV mutex held, and released here) and put under a save point of its own,
// whose number the object keeps.
void TakeIntoSavePoint(DbVars* dbv, dbTxnDesc* txn, tmTxnDesc* tid, dbObjDesc* d) {
  PushObj(txn, d);
  pkReleaseMutex(&dbv->mutex);
  dbBeginSavePoint(tid);
  pkAcquireMutex(&dbv->mutex);
  d->savePoint = static_cast<int16_t>(txn->savePointNum);
  pkReleaseMutex(&dbv->mutex);
}

// The end of the directory change made under that save point (`rc` its
// result): true when it was made, the save point committed and *out set;
// false with the save point rolled back.
bool EndDirChange(tmTxnDesc* tid, int rc, dbObjDesc* d, dbObjDesc** out) {
  if (rc != 0) {
    dbRollbackSavePoint(tid);
    return false;
  }
  dbCommitSavePoint(tid);
  if (out != nullptr) *out = d;
  return true;
}

// The transaction's list of open instances, newest first, and its hash of
// shared instances; the DBV mutex held.
size_t SharedBucket(const dbObjDesc* d) {
  return (reinterpret_cast<uintptr_t>(d) >> 6) % static_cast<uintptr_t>(DB_TXN_SHARED_BUCKETS);
}

DbOpenInstance* FindShared(dbTxnDesc* txn, const dbObjDesc* d) {
  for (DbOpenInstance* i = txn->sharedOpen[SharedBucket(d)]; i != nullptr; i = i->sharedNext)
    if (i->objP == d) return i;
  return nullptr;
}

void LinkToTxn(dbTxnDesc* txn, DbOpenInstance* i) {
  auto* head = static_cast<DbOpenInstance*>(txn->openList);
  i->txnPrev = nullptr;
  i->txnNext = head;
  if (head != nullptr) head->txnPrev = i;
  txn->openList = i;
  if (!i->isPrivate) {
    DbOpenInstance*& bucket = txn->sharedOpen[SharedBucket(i->objP)];
    i->sharedNext = bucket;
    bucket = i;
  }
  if (i->savePoint > 0) txn->savePointPtr[i->savePoint].openCount += 1;
}

void UnlinkFromTxn(dbTxnDesc* txn, DbOpenInstance* i) {
  if (i->txnPrev != nullptr)
    i->txnPrev->txnNext = i->txnNext;
  else
    txn->openList = i->txnNext;
  if (i->txnNext != nullptr) i->txnNext->txnPrev = i->txnPrev;
  i->txnNext = i->txnPrev = nullptr;
  if (!i->isPrivate) {
    DbOpenInstance** link = &txn->sharedOpen[SharedBucket(i->objP)];
    while (*link != nullptr && *link != i) link = &(*link)->sharedNext;
    if (*link == i) *link = i->sharedNext;
    i->sharedNext = nullptr;
  }
  if (i->savePoint > 0 && i->savePoint <= txn->savePointNum) txn->savePointPtr[i->savePoint].openCount -= 1;
}

// The transaction's open instances of savepoint `from` and those above it.
int InstancesFrom(const dbTxnDesc* txn, int from) {
  int n = 0;
  for (int s = from; s <= txn->savePointNum; ++s) n += txn->savePointPtr[s].openCount;
  return n;
}

}  // namespace

int dbCreateObject(tmTxnDesc* tid, const char* name, int objType, int32_t homePage, dbObjDesc** out) {
  if (std::strlen(name) > static_cast<size_t>(DB_MAX_OBJ_NAME_LEN))
    pkLogicAbort("strlen( name ) <= DB_MAX_OBJ_NAME_LEN", __FILE__, __LINE__, "DBOBJ014");
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBOBJ067");
  if (HashFind(name) != nullptr) {
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_NAME_IN_USE;
  }
  dbObjDesc* d = NewDesc(name, objType, homePage);
  if (d == nullptr) {
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_NO_MEMORY;
  }
  d->created = 1;
  d->tid = tid;
  HashInsert(d);
  TakeIntoSavePoint(dbv, txn, tid, d);
  unsigned char key[kRowBuffer], data[kRowBuffer];
  int keyLen = 0, dataLen = 0;
  EncodeRow(name, objType, homePage, key, &keyLen, data, &dataLen);
  int rc = DirInsert(tid, key, keyLen, data, dataLen);
  if (EndDirChange(tid, rc, d, out)) return DB_OBJ_OK;
  if (rc == TB_TREE_NO_PAGE) return DB_OBJ_NO_DB_SPACE;
  if (rc == TB_TREE_NO_LOG) return DB_OBJ_NO_LOG_SPACE;
  pkLogicAbort("rc == 0", __FILE__, __LINE__, "DBOBJ041");
  return DB_OBJ_NO_MEMORY;
}

int dbDestroyObject(tmTxnDesc* tid, const char* name, dbObjDesc** out) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBOBJ017");
  dbObjDesc* d = HashFind(name);
  if (d == nullptr || d->created || d->destroyed) {
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_NOT_FOUND;
  }
  if (std::strcmp(name, kDirName) == 0) {
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_IN_USE;
  }
  if (d->openList != nullptr) {
    DbOpenInstance* i = d->openList;
    bool alone = i->objNext == i;
    if (!alone || i->tid == nullptr || !DbSameTsn(tmGetTsn(i->tid), tmGetTsn(tid))) {
      pkReleaseMutex(&dbv->mutex);
      return DB_OBJ_IN_USE;
    }
  }
  d->destroyed = 1;
  d->tid = tid;
  TakeIntoSavePoint(dbv, txn, tid, d);
  unsigned char key[kRowBuffer], data[kRowBuffer];
  int keyLen = 0, dataLen = 0;
  EncodeRow(name, d->objType, d->homePage, key, &keyLen, data, &dataLen);
  int rc = DirDelete(tid, key, keyLen);
  if (EndDirChange(tid, rc, d, out)) return DB_OBJ_OK;
  if (rc == TB_TREE_NO_LOG) return DB_OBJ_NO_LOG_SPACE;
  pkLogicAbort("rc == 0", __FILE__, __LINE__, "DBOBJ032");
  return DB_OBJ_NO_MEMORY;
}

int dbOpenObject(tmTxnDesc* tid, const char* name, int isPrivate, DbOpenInstance** out) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBOBJ027");
  dbObjDesc* d = HashFind(name);
  if (d == nullptr || d->destroyed || (d->created && (d->tid == nullptr || !DbSameTsn(tmGetTsn(d->tid), txn->tsn)))) {
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_NOT_FOUND;
  }
  if (!isPrivate) {
    if (DbOpenInstance* i = FindShared(txn, d)) {
      *out = i;
      pkReleaseMutex(&dbv->mutex);
      return DB_OBJ_ALREADY_OPEN;
    }
  }
  DbOpenInstance* i = NewInstanceOf(d, txn->savePointOwner == pkGetThreadId() ? txn->savePointNum : 0);
  if (i == nullptr) {
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_NO_MEMORY;
  }
  i->tid = tid;
  i->isPrivate = isPrivate ? 1 : 0;
  PK_ASSERT(i->txnNext == nullptr, "DBOBJ052");
  LinkToTxn(txn, i);
  *out = i;
  pkReleaseMutex(&dbv->mutex);
  return DB_OBJ_OK;
}

void dbCloseObject(tmTxnDesc* tid, DbOpenInstance* instance) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBOBJ028");
  if (txn->openList == nullptr) pkLogicAbort("txnP->openList != NULL", __FILE__, __LINE__, "DBOBJ036");
  if (instance->txnPrev == nullptr && txn->openList != instance)
    pkLogicAbort("openP == hintP", __FILE__, __LINE__, "DBOBJ037");
  UnlinkFromTxn(txn, instance);
  CloseAction(instance);
  RingRemove(instance);
  FreeInstance(instance);
  pkReleaseMutex(&dbv->mutex);
}

void dbObjXLatch(DbOpenInstance* i) { XLatchDesc(i->objP); }
void dbObjSLatch(DbOpenInstance* i) { SLatchDesc(i->objP); }
void dbObjUnlatch(DbOpenInstance* i) { UnlatchDesc(i->objP); }

// ===========================================================================
// Transaction hooks
// ===========================================================================

void DbCloseObjects(dbTxnDesc* txn, int commit, int savePoint) {
  if (gObj == nullptr) return;
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  if (savePoint > 0 && commit != 0) {
    // The savepoint's instances stand at the front of the list, among those
    // that other threads of the transaction opened meanwhile: the walk ends
    // with the last of them.
    DbSavePoint* sp = txn->savePointPtr;
    int left = sp[savePoint].openCount;
    for (auto* i = static_cast<DbOpenInstance*>(txn->openList); i != nullptr && left > 0; i = i->txnNext) {
      if (i->savePoint != savePoint) continue;
      i->savePoint = static_cast<int16_t>(savePoint - 1);
      --left;
    }
    if (savePoint > 1) sp[savePoint - 1].openCount += sp[savePoint].openCount;
    sp[savePoint].openCount = 0;
  } else {
    // Every instance of the savepoint (of the transaction at its end, any
    // savepoint an abort gave up) is closed, wherever it stands in the
    // list: another thread of the transaction puts the instances it opens
    // meanwhile, of no savepoint, in front of them. The walk starts again
    // at the front after each close, since a vector's close lets the mutex
    // go; it ends when the savepoint has none left.
    for (;;) {
      if (savePoint > 0 && InstancesFrom(txn, savePoint) == 0) break;
      auto* i = static_cast<DbOpenInstance*>(txn->openList);
      while (i != nullptr && i->savePoint < savePoint) i = i->txnNext;
      if (i == nullptr) break;
      UnlinkFromTxn(txn, i);
      CloseAction(i);
      RingRemove(i);
      if (i->objP != nullptr && i->objP->objType == DB_OBJ_BIT_VECTOR) {
        // The vector's close settles the instance's ranges under the object
        // latch, which is taken without the mutex held.
        pkReleaseMutex(&dbv->mutex);
        bvClose(i, commit == 0 ? 1 : 0);
        pkAcquireMutex(&dbv->mutex);
      }
      FreeInstance(i);
    }
  }
  pkReleaseMutex(&dbv->mutex);
}

int DbOpenObjectCount() { return gObj != nullptr ? gObj->openObjCount : 0; }
int DbOpenObjectMaxFree() { return gObj != nullptr ? gObj->openObjMaxFree : 0; }

void DbWalkObjects(void (*visit)(dbObjDesc* desc, void* arg), void* arg) {
  if (gObj == nullptr) return;
  for (dbObjDesc* head : gObj->hash) {
    for (dbObjDesc* d = head; d != nullptr;) {
      dbObjDesc* next = d->hashNext;
      visit(d, arg);
      d = next;
      if (d == head) break;
    }
  }
}

void DbCommitObjects(dbTxnDesc* txn, int savePoint) {
  if (gObj == nullptr) return;
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  if (savePoint > 0) {
    for (auto* d = static_cast<dbObjDesc*>(txn->objList); d != nullptr && d->savePoint == savePoint; d = d->txnNext)
      d->savePoint = static_cast<int16_t>(savePoint - 1);
  } else {
    for (;;) {
      auto* d = static_cast<dbObjDesc*>(txn->objList);
      if (d == nullptr || d->savePoint != 0) break;
      txn->objList = d->txnNext;
      d->txnNext = nullptr;
      if (d->destroyed) {
        HashRemove(d);
        FreeDesc(d);
      } else {
        d->created = 0;
        d->tid = nullptr;
      }
    }
  }
  pkReleaseMutex(&dbv->mutex);
}

void DbAbortObjects(dbTxnDesc* txn, int savePoint) {
  if (gObj == nullptr) return;
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  for (;;) {
    auto* d = static_cast<dbObjDesc*>(txn->objList);
    if (d == nullptr || d->savePoint != savePoint) break;
    txn->objList = d->txnNext;
    d->txnNext = nullptr;
    if (d->created) {
      HashRemove(d);
      FreeDesc(d);
    } else {
      d->destroyed = 0;
      d->tid = nullptr;
      d->savePoint = 0;
    }
  }
  pkReleaseMutex(&dbv->mutex);
}

// ===========================================================================
// Temporary objects
// ===========================================================================

int dbCreateTempObject(int objType, dbObjDesc** out) {
  if (objType != DB_OBJ_TABLE) pkLogicAbort("objType == DB_OBJ_TABLE", __FILE__, __LINE__, "DBOBJ049");
  dbObjDesc* d = NewDesc("NewTempTable", objType, -1);
  if (d == nullptr) return DB_OBJ_NO_MEMORY;
  d->temp = 1;
  *out = d;
  return DB_OBJ_OK;
}

int dbOpenTempObject(dbObjDesc* d, DbOpenInstance** out) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  if (d->openList != nullptr) {
    *out = d->openList;
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_ALREADY_OPEN;
  }
  DbOpenInstance* i = NewInstanceOf(d, d->savePoint);
  if (i == nullptr) {
    pkReleaseMutex(&dbv->mutex);
    return DB_OBJ_NO_MEMORY;
  }
  *out = i;
  pkReleaseMutex(&dbv->mutex);
  return DB_OBJ_OK;
}

void dbSetTempObjName(dbObjDesc* d, const uint32_t* number) {
  if (!d->temp) pkLogicAbort("objP->temp", __FILE__, __LINE__, "DBOBJ058");
  if (d->objType != DB_OBJ_TABLE) pkLogicAbort("objP->objType == DB_OBJ_TABLE", __FILE__, __LINE__, "DBOBJ050");
  std::snprintf(d->name, sizeof(d->name), "TempTable:%.8X", *number);
}

void dbFreezeTempObject(dbObjDesc* d) {
  if (!d->temp) pkLogicAbort("objP->temp", __FILE__, __LINE__, "DBOBJ056");
  d->frozen = 1;
}

void dbThawTempObject(dbObjDesc* d) {
  if (!d->temp) pkLogicAbort("objP->temp", __FILE__, __LINE__, "DBOBJ057");
  d->frozen = 0;
}

int dbDestroyTempObject(dbObjDesc* d) {
  if (!d->temp) pkLogicAbort("objP->temp", __FILE__, __LINE__, "DBOBJ062");
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  if (d->openList != nullptr) {
    DbOpenInstance* i = d->openList;
    RingRemove(i);
    FreeInstance(i);
  }
  pkReleaseMutex(&dbv->mutex);
  FreeDesc(d);
  return DB_OBJ_OK;
}
