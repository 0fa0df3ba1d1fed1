// Sequential storage's anchor and start-up, its tables at database
// formatting, the pool extensions and pool queries, the volume locks and the
// volume latch, and the helpers its other files share (sequential/as_int.h).
// See sequential/README.md ("Anchor and start-up").
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "sequential/as_int.h"
#include "table/tb.h"
#include "table/tb_reused.h"

namespace {

int IsSharedVolInUseDefault(int32_t classId, const char* volName) { return pvrIsSharedVolInUse(classId, volName); }
int DeleteVolumeDefault(int32_t classId, const char* volName, int32_t nameLength, int final) {
  return pvrDelete(classId, volName, nameLength, final);
}

// The built-in set of device calls. SetDeviceForTest copies it back into gDevice when it is passed
// null, so it stays constant while gDevice may be replaced.
const AsDeviceVector kDevice = {
    .acquireMountPoint = pvrAcquireMountPoint,
    .releaseMountPoint = pvrReleaseMountPoint,
    .testVolumeMounted = pvrTestVolumeMounted,
    .isSharedVolInUse = IsSharedVolInUseDefault,
    .getLowestPriorityMp = pvrGetLowestPriorityMp,
    .getServerName = pvrGetServerName,
    .testDevClassReclaim = pvrTestDevClassReclaim,
    .getMountedDrive = pvrGetMountedDrive,
    .deleteVolume = DeleteVolumeDefault,
    .cancelMountWait = pvrCancelMountWait,
    .checkAttribs = pvrCheckAttribs,
};
// The set of calls in use. Device() returns a reference to this object, so a reference that a
// caller keeps sees a later replacement by SetDeviceForTest.
AsDeviceVector gDevice = kDevice;
std::mutex gDeviceMutex;

constexpr int kRowBuffer = 8192;
constexpr int kNoSuchTable = 11;

// Turns an id into the four-byte name used for volume locks. Locking and unlocking must build the
// name the same way, or the unlock would name a different lock.
void KeyBytes(int32_t id, unsigned char* key) { SetFour(key, static_cast<uint32_t>(id)); }

// Rows of an older AS.Volume.Status without a move state get 0.
int UpgradeStatusTable(tmTxnDesc* txn, TableHandle* h, int count) {
  int rc = tbExtend(h, ST_COLUMNS - count);
  if (rc != 0) {
    outMsgf(103, __FILE__, __LINE__, rc, kAsVolStatus);
    return -1;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolStatus);
    return -1;
  }
  std::vector<int32_t> ids;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[ST_COLUMNS]{};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kAsVolStatus);
      return -1;
    }
    if (row[ST_MOVESTATE].type == TB_COL_NULL) ids.push_back(tbIntColumn(row[ST_VOLID], 0));
  }
  (void)txn;
  // The updates start after the scan has reached its end, because they go through the same handle
  // and would otherwise change the table under the running scan.
  for (int32_t id : ids) {
    ColumnVector row[ST_COLUMNS]{};
    row[ST_VOLID] = tbInt32Column(id);
    row[ST_MOVESTATE] = tbInt16Column(0);
    rc = tbUpdate(h, row, ST_MOVESTATE);
    if (rc != 0) {
      outMsgf(103, __FILE__, __LINE__, rc, kAsVolStatus);
      return -1;
    }
  }
  return 0;
}

// Deletes the AS.VolList rows that name this server: 0, 267.
int DeleteOwnVolListRows(TableHandle* h) {
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolList);
    return AS_INTERNAL;
  }
  std::vector<int32_t> own;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[VL_COLUMNS]{};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kAsVolList);
      return AS_INTERNAL;
    }
    char holder[AS_VOL_NAME_SIZE];
    tbTextColumn(row[1], holder, sizeof holder);
    if (as::IsOwnName(holder)) own.push_back(tbIntColumn(row[0], 0));
  }
  for (int32_t id : own) {
    ColumnVector key[VL_COLUMNS]{};
    key[0] = tbInt32Column(id);
    int rc = tbDelete(h, key, buffer, sizeof buffer);
    if (rc == TB_LOG_FULL) {
      outMsgf(130);
      return AS_INTERNAL;
    }
    // A row that has gone since the scan counts as deleted, since the aim is just that it no
    // longer exists.
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(104, __FILE__, __LINE__, rc, kAsVolList);
      return AS_INTERNAL;
    }
    TRACE(TR_ASVOL, "Removed volume id %d left in %s by an earlier run.\n", id, kAsVolList);
  }
  return 0;
}

// Releases the latch, conditions, mutex and the lists that hang off the anchor, then the anchor
// itself. It neither clears the pointer in the storage service's anchor nor frees acquiredVols.
// AsTerm does both before calling it, while AsInit calls it on failures before the anchor has been
// published.
void FreeAnchor(asVars* v) {
  DestroyXLatch(&v->volLatch);
  pkDestroyCondition(&v->agentCond);
  pkDestroyCondition(&v->threadsDone);
  pkDestroyMutex(&v->errListMutex);
  while (v->scratchErrList != nullptr) {
    asVolErrList* e = v->scratchErrList;
    // The link is read before the element is freed; afterwards the element's memory may not be
    // touched. The deletedVols loop below follows the same order.
    v->scratchErrList = e->next;
    PK_FREE(e);
  }
  while (v->deletedVols != nullptr) {
    asDelVol* d = v->deletedVols;
    v->deletedVols = d->next;
    PK_FREE(d);
  }
  if (v->scratchDelList != nullptr) PK_FREE(v->scratchDelList);
  PK_FREE(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace as {

const AsDeviceVector& Device() { return gDevice; }

// Swaps the whole set under gDeviceMutex and returns a copy of the former one, which the caller
// can pass back later to restore it. Null selects the built-in set.
AsDeviceVector SetDeviceForTest(const AsDeviceVector* vector) {
  std::lock_guard<std::mutex> g(gDeviceMutex);
  AsDeviceVector before = gDevice;
  gDevice = vector != nullptr ? *vector : kDevice;
  return before;
}

ssVars* Ss() { return SsAnchor(); }

MutexHandle* Mutex() {
  ssVars* s = SsAnchor();
  return s != nullptr ? &s->mutex : nullptr;
}

int Open(tmTxnDesc* txn, const char* table, TableHandle** handle) {
  int rc = tbOpen(txn, table, handle);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return AS_INTERNAL;
}

int OpenReused(tmTxnDesc* txn, const char* table, TableHandle** handle) {
  int rc = tbOpenReused(txn, table, handle);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return AS_INTERNAL;
}

// Maps a failed table change to a result code and issues the message for it. A full log or full
// database takes precedence over the caller's message number. Number 105 is handled apart because
// its message is given no return code; other numbers get rc between the line and the table name.
int ChangeFailure(const char* file, int line, int number, int rc, const char* table) {
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return AS_NO_LOG_SPACE;
  }
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return AS_NO_DB_SPACE;
  }
  if (number == 105) outMsgf(105, file, line, table);
  else outMsgf(number, file, line, rc, table);
  return AS_INTERNAL;
}

// Differs from ChangeFailure in the two full conditions: it returns their codes without issuing a
// message, so reporting them is left to the caller.
int RecordFailure(const char* file, int line, int number, int rc, const char* table) {
  if (rc == TB_LOG_FULL) return AS_NO_LOG_SPACE;
  if (rc == TB_DB_FULL) return AS_NO_DB_SPACE;
  if (number == 105) outMsgf(105, file, line, table);
  else outMsgf(number, file, line, rc, table);
  return AS_INTERNAL;
}

int EndOwnTxn(const char* file, int line, tmTxnDesc* txn) {
  char tid[64] = "";
  // The transaction's printable id is taken before tmEnd, because the descriptor may no longer be
  // usable afterwards and both failure messages need the id.
  tmPrtTid(txn, tid);
  int rc = tmEnd(txn);
  if (rc == 0) return 0;
  // An abort during the commit gets its own result, so that a caller can tell a transaction that
  // was rolled back from an internal failure.
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return AS_TXN_ABORTED;
  }
  outMsgf(107, file, line, tid);
  return AS_INTERNAL;
}

// The buffer is made an empty string first, so it holds a terminated string even if the call below
// writes nothing. The size is not passed, so the caller must supply enough room; IsOwnName uses 80
// bytes.
void OwnName(char* buffer) {
  buffer[0] = '\0';
  admup::admGetServerName(buffer);
}

// Compares through the wildcard matcher instead of strcmp: this server's name is encoded as a
// pattern and the holder is matched against it. The encoding is done in place, so it works on a
// copy. That copy has a terminating zero which the length passed on does not count.
bool IsOwnName(const char* holder) {
  char own[80];
  OwnName(own);
  std::string pattern(own);
  std::vector<char> encoded(pattern.begin(), pattern.end());
  encoded.push_back('\0');
  const int length = static_cast<int>(pattern.size());
  EncodePattern(encoded.data(), length);
  return Match(holder, static_cast<int>(std::strlen(holder)), encoded.data(), length) == 1;
}

void Today(unsigned char* bytes) {
  PackedDate d{};
  LocalDate(&d);
  DateToBytes(d, bytes);
}

// Adjusts one of four counters. The remainder of action by 4 picks the counter and action below 4
// adds one, otherwise one is taken off. For example, action 1 raises emptyVols, and action 5, with
// remainder 1, lowers it. An action above 7 is refused before it can affect anything.
int ChangePoolCount(ssPoolDesc* pool, uint32_t action) {
  if (pool == nullptr || pool->asExt == nullptr || action > 7) return AS_INTERNAL;
  asPoolDesc* e = pool->asExt;
  int32_t* counters[4] = {&e->definedVols, &e->emptyVols, &e->scratchVols, &e->reservedScratchVols};
  int rc = 0;
  // Outside the server role the change is also passed to smUpdateStgPoolInfo. The counter in
  // memory is changed whatever that call returns, and its result goes back to the caller.
  if (pkIsServerRole() == 0) rc = smUpdateStgPoolInfo(pool->poolId, action);
  *counters[action % 4] += action < 4 ? 1 : -1;
  return rc;
}

void NotifyPool(int32_t poolId, int what) {
  asVars* v = AsAnchor();
  if (v == nullptr) return;
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  // The callback pointer is copied while the mutex is held and called after its release, so the
  // callback may itself call functions that acquire this mutex. The second argument is 0 from
  // asNotifyPool and 1 from AsUpdatePool.
  AsPoolNotifyFunc f = v->poolNotifySet != 0 ? v->poolNotify : nullptr;
  pkReleaseMutex(m);
  if (f != nullptr) f(poolId, what);
}

// Joins the two halves of a 64-bit column; high 1 and value 5 give 4294967301. Null reads as 0, so
// a caller that must tell null from zero has to test the column itself. Narrower integers are
// widened without sign, so they cannot turn into huge values through sign extension.
uint64_t Get64(const ColumnVector& c) {
  if (c.type == TB_COL_INT64) return static_cast<uint64_t>(c.high) << 32 | c.value;
  if (c.type == TB_COL_NULL) return 0;
  return static_cast<uint32_t>(tbIntColumn(c, 0));
}

ColumnVector Put64(uint64_t value) {
  return tbInt64Column(static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value));
}

// Fetches the row of one volume or, with remove set, deletes it and keeps the deleted contents. On
// failure the table's own return code comes back without a message and the object keeps its former
// contents, so the caller has to report the error.
int StatusRow::Read(TableHandle* h, int32_t volId, bool remove) {
  ColumnVector cols[ST_COLUMNS]{};
  cols[ST_VOLID] = tbInt32Column(volId);
  std::vector<unsigned char> buffer(kRowBuffer);
  int rc = remove ? tbDelete(h, cols, buffer.data(), kRowBuffer) : tbFetch(h, cols, buffer.data(), kRowBuffer);
  if (rc != 0) return rc;
  // The volume id is set again so that the copied row carries its key whatever the call left in
  // that column. Take must run before buffer goes out of scope, since fetched columns may refer to
  // bytes in it.
  cols[ST_VOLID] = tbInt32Column(volId);
  row.Take(cols);
  return 0;
}

int StatusRow::Insert(TableHandle* h) { return tbInsert(h, row.Cols()); }

namespace {
// Builds the five-column key of an assignment row from a status row: pool, full state, bytes
// written, name and volume id. The name column is made from the caller's string, which must
// therefore live until the table call has finished.
void AssignmentKey(const StatusRow& s, ColumnVector* key, std::string* name) {
  *name = s.row.Text(ST_VOLNAME);
  key[0] = tbInt32Column(s.Int(ST_POOLID));
  key[1] = tbInt16Column(s.Int(ST_FULLSTATE));
  key[2] = Put64(s.U64(ST_BYTESWRITTEN));
  key[3] = tbBytesColumn(name->data(), name->size());
  key[4] = tbInt32Column(s.Int(ST_VOLID));
}
}  // namespace

// The key comes from values that also appear in the status row. A caller that changes the pool,
// full state, bytes written, name or id must call this with the old values first and
// InsertAssignment with the new ones afterwards; otherwise the old assignment row would not be
// found.
int DeleteAssignment(TableHandle* h, const StatusRow& status) {
  ColumnVector key[ASSIGN_COLUMNS]{};
  std::string name;
  AssignmentKey(status, key, &name);
  unsigned char buffer[kRowBuffer];
  return tbDelete(h, key, buffer, sizeof buffer);
}

int InsertAssignment(TableHandle* h, const StatusRow& status) {
  ColumnVector key[ASSIGN_COLUMNS]{};
  std::string name;
  AssignmentKey(status, key, &name);
  return tbInsert(h, key);
}

// Unlinks the entry of a volume and hands it to the caller, who then owns it; null means there is
// none. It acquires no mutex, while PushDeleted changes the same list under as::Mutex(), so the
// caller has to hold that mutex.
asDelVol* TakeDeleted(int32_t volId) {
  asVars* v = AsAnchor();
  if (v == nullptr) return nullptr;
  for (asDelVol* d = v->deletedVols; d != nullptr; d = d->next) {
    if (d->volId != volId) continue;
    // An entry without a predecessor is the head, so the anchor's pointer has to move on instead.
    // Both links are cleared below so that the entry no longer points into the list.
    if (d->prev != nullptr) d->prev->next = d->next;
    else v->deletedVols = d->next;
    if (d->next != nullptr) d->next->prev = d->prev;
    d->next = d->prev = nullptr;
    return d;
  }
  return nullptr;
}

// Puts the entry at the head of the list, which owns it from then on: FreeAnchor frees what is
// still there at the end. The anchor must exist, as it is used without a test.
void PushDeleted(asDelVol* d) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  d->prev = nullptr;
  d->next = v->deletedVols;
  if (v->deletedVols != nullptr) v->deletedVols->prev = d;
  v->deletedVols = d;
  pkReleaseMutex(m);
}

// Translates a result from the history calls into this component's codes. A value outside the
// known ones is reported with the name of the call and becomes an internal error, so it is not
// passed on as if it had a meaning here.
int MapHistory(int rc, const char* call) {
  switch (rc) {
    case 0: return 0;
    case 1: return AS_NO_DB_SPACE;
    case 2: return AS_NO_LOG_SPACE;
    case 5: return AS_LOCK_REFUSED;
    case 6: return AS_INTERNAL;
    default: OUT_DIAG("Unknown result code (%d) from %s.~", rc, call); return AS_INTERNAL;
  }
}

bool PoolClassNameLocked(int32_t poolId, char* className) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  bool found = PoolClassName(poolId, className, nullptr, nullptr);
  pkReleaseMutex(m);
  return found;
}

// Returns whether the pool exists and copies its delay while the mutex is held, so no pointer to
// the pool leaves the protected section. If the pool is not found, days keeps its former value.
bool PoolReuseDelayLocked(int32_t poolId, int32_t* days) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* p = AsStoreFindPool(poolId);
  if (p != nullptr && days != nullptr) *days = p->reuseDelay;
  pkReleaseMutex(m);
  return p != nullptr;
}

// Acquires no mutex, so that callers already holding it can use it; PoolClassNameLocked is the
// form for the others. Each output may be null, and none is written when the pool is not found.
// Names are cut to the fixed sizes, which the caller's buffers must have.
bool PoolClassName(int32_t poolId, char* className, int32_t* classId, char* poolName) {
  ssPoolDesc* p = AsStoreFindPool(poolId);
  if (p == nullptr) return false;
  if (className != nullptr) std::snprintf(className, AS_CLASS_NAME_SIZE, "%s", p->className);
  if (classId != nullptr) *classId = p->classId;
  if (poolName != nullptr) std::snprintf(poolName, AS_POOL_NAME_SIZE, "%s", p->name);
  return true;
}

}  // namespace as

// ---------------------------------------------------------------------------
// Start-up and tables
// ---------------------------------------------------------------------------

asVars* AsAnchor() {
  ssVars* s = SsAnchor();
  return s != nullptr ? static_cast<asVars*>(s->asAnchor) : nullptr;
}

// Builds the anchor privately, prepares the tables in one transaction, and publishes the anchor
// only after that transaction has committed. The volume restart and the mount point agent come
// last. A second call finds the anchor set and returns 0 at once.
int AsInit() {
  ssVars* s = SsAnchor();
  if (s == nullptr) return -1;
  if (s->asAnchor != nullptr) return 0;
  auto* v = static_cast<asVars*>(PK_ALLOC(sizeof(asVars)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asVars", static_cast<int>(sizeof(asVars)));
    return -1;
  }
  std::memset(v, 0, sizeof *v);
  CreateXLatch(&v->volLatch);
  pkCreateCondition(&v->agentCond);
  pkCreateCondition(&v->threadsDone);
  pkCreateMutex(&v->errListMutex);
  // Undoes a start-up that has not yet published the anchor. A null transaction means there is
  // nothing to abort, either because none began or because tmEnd has already been given it.
  auto fail = [&](tmTxnDesc* txn, int rc) {
    if (txn != nullptr) tmAbort(txn);
    FreeAnchor(v);
    return rc;
  };

  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return fail(nullptr, -1);
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAsVolStatus, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAsVolStatus);
    return fail(txn, -1);
  }
  int count = 0;
  if (tbGetAttr(h, &count, nullptr, nullptr) != 0 || count < 0) return fail(txn, -1);
  // A table with fewer columns than this code uses is brought up to the current layout before
  // other code reads its rows.
  if (count < ST_COLUMNS && UpgradeStatusTable(txn, h, count) != 0) return fail(txn, -1);
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAsVolStatus);
    return fail(txn, -1);
  }
  TableHandle* vl = nullptr;
  rc = tbOpen(txn, kAsVolList, &vl);
  // Only the server role creates the missing table. In other roles rc keeps the no-such-table
  // value and the branch below treats it as nothing to clean. After a successful create, rc is
  // replaced by the result of the second open.
  if (rc == kNoSuchTable && pkIsServerRole() != 0) {
    // A database formatted before the table was created by the install.
    rc = tbCreate(txn, kAsVolList, VL_COLUMNS, 1, 0);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, kAsVolList);
      return fail(txn, -1);
    }
    rc = tbOpen(txn, kAsVolList, &vl);
  }
  if (rc == kNoSuchTable) {
    TRACE(TR_ASVOL, "Table %s not found; nothing to clean.\n", kAsVolList);
  } else if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAsVolList);
    return fail(txn, AS_INTERNAL);
  } else if (DeleteOwnVolListRows(vl) != 0) {
    return fail(txn, AS_INTERNAL);
  }
  if (tmEnd(txn) != 0) return fail(nullptr, -1);

  // From here on AsAnchor() returns the new anchor. The pointer is set under the storage service's
  // mutex, and before AsVolRestart, so that the restart can reach the anchor.
  pkAcquireMutex(&s->mutex);
  s->asAnchor = v;
  pkReleaseMutex(&s->mutex);
  if (AsVolRestart() != 0) return -1;

  int thread = 0;
  pkAcquireMutex(&s->mutex);
  // Marked as running before the thread exists, so the flag is already set when the agent begins.
  // If the thread cannot be started, the flag is taken back.
  v->agentRunning = 1;
  pkReleaseMutex(&s->mutex);
  if (pkBeginNamedThread(AsMPAgent, nullptr, nullptr, &thread, "AsMPAgent") != 0) {
    pkAcquireMutex(&s->mutex);
    v->agentRunning = 0;
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Error starting mount point agent.~");
    return -1;
  }
  pkDetachThread(thread);
  v->agentThread = thread;
  return 0;
}

// Creates the four tables within the caller's transaction and stops at the first failure. It does
// not commit or abort, so after -1 the caller must see to the tables already created. The number
// of keys is the count of leading columns that form the key: three for segments, five for
// assignments.
int AsInstall(tmTxnDesc* transaction) {
  struct Def {
    const char* name;
    int columns, keys, partitions;
  } const defs[] = {
      {kAsSegments, SEG_COLUMNS, 3, 1},
      {kAsVolStatus, ST_COLUMNS, 1, 0},
      {kAsVolAssign, ASSIGN_COLUMNS, 5, 0},
      {kAsVolList, VL_COLUMNS, 1, 0},
  };
  for (const Def& d : defs) {
    int rc = tbCreate(transaction, d.name, d.columns, d.keys, d.partitions);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, d.name);
      return -1;
    }
  }
  return 0;
}

void AsTerm() {
  ssVars* s = SsAnchor();
  if (s == nullptr || s->asAnchor == nullptr) return;
  // The threads are stopped while the anchor is still in place, since they may use it until they
  // end. The pointer is then cleared before the memory goes, so AsAnchor() does not return a freed
  // anchor.
  as::StopThreads();
  auto* v = static_cast<asVars*>(s->asAnchor);
  pkAcquireMutex(&s->mutex);
  s->asAnchor = nullptr;
  pkReleaseMutex(&s->mutex);
  while (v->acquiredVols != nullptr) {
    asVolDesc* d = v->acquiredVols;
    v->acquiredVols = d->acqNext;
    FreeVolDesc(d);
  }
  FreeAnchor(v);
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

int asGetPoolAttr(int32_t poolId, char* name, int32_t* attr1, int32_t* attr2, int32_t* classId, int32_t* highMig,
                  int32_t* lowMig, int32_t* collocate, int32_t* attrAfter, int32_t* usedVols, int32_t* usableVols,
                  int32_t* endAttr1, int32_t* endAttr2) {
  MutexHandle* m = as::Mutex();
  if (m == nullptr) return AS_INTERNAL;
  pkAcquireMutex(m);
  ssPoolDesc* p = AsStoreFindPool(poolId);
  if (p == nullptr || p->strategy != SS_STRATEGY_SEQ || p->asExt == nullptr) {
    pkReleaseMutex(m);
    if (p == nullptr) OUT_DIAG("Pool id %d not found.~", poolId);
    else OUT_DIAG("Pool id %d not sequential-archival strategy.~", poolId);
    return AS_INTERNAL;
  }
  const asPoolDesc* e = p->asExt;
  if (name != nullptr) std::snprintf(name, AS_POOL_NAME_SIZE, "%s", p->name);
  if (attr1 != nullptr) *attr1 = p->nextPoolId;
  if (attr2 != nullptr) *attr2 = p->reclaimPoolId;
  if (classId != nullptr) *classId = p->classId;
  if (highMig != nullptr) *highMig = p->highMig;
  if (lowMig != nullptr) *lowMig = p->lowMig;
  if (collocate != nullptr) *collocate = p->collocate;
  if (attrAfter != nullptr) *attrAfter = p->reclaim;
  if (usedVols != nullptr) *usedVols = e->definedVols - e->emptyVols;
  // Usable volumes are the non-scratch ones plus the larger of the scratch limit and the scratch
  // volumes present. With 10 defined, 4 of them scratch, and a limit of 6, the result is 12. With
  // the limit lowered to 2 it is 10, as existing scratch volumes still count.
  if (usableVols != nullptr)
    *usableVols = e->definedVols - e->scratchVols + (p->maxScratch > e->scratchVols ? p->maxScratch : e->scratchVols);
  if (endAttr1 != nullptr) *endAttr1 = p->migDelay;
  if (endAttr2 != nullptr) *endAttr2 = p->migContinue;
  pkReleaseMutex(m);
  return 0;
}

int asGetPoolAccess(int32_t poolId, int32_t* access) {
  MutexHandle* m = as::Mutex();
  if (m == nullptr) return AS_INTERNAL;
  pkAcquireMutex(m);
  ssPoolDesc* p = AsStoreFindPool(poolId);
  if (p == nullptr && !pkIsServerRole()) {
    // A pool defined at the database server after this agent started: read
    // from the server once, outside the mutex, then looked up again.
    pkReleaseMutex(m);
    int loaded = AsStoreLoadPool(poolId);
    pkAcquireMutex(m);
    // The pool is looked up again instead of being taken from the load, because the mutex was free
    // meanwhile. A load that fails leaves p null and ends in the not-found branch below.
    if (loaded == 0) p = AsStoreFindPool(poolId);
  }
  if (p == nullptr) {
    pkReleaseMutex(m);
    outMsgf(1308);
    return AS_INTERNAL;
  }
  if (p->strategy != SS_STRATEGY_SEQ) {
    pkReleaseMutex(m);
    OUT_DIAG("Pool id %d not sequential-archival strategy.~", poolId);
    return AS_INTERNAL;
  }
  if (access != nullptr) *access = p->access;
  pkReleaseMutex(m);
  return 0;
}

void asRegisterPoolNotify(AsPoolNotifyFunc callback) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr) return;
  pkAcquireMutex(m);
  v->poolNotifySet = 1;
  v->poolNotify = callback;
  pkReleaseMutex(m);
}

void asNotifyPool(int32_t poolId) { as::NotifyPool(poolId, 0); }

// Attaches a zeroed extension to the pool, so its volume counters start at 0. A pool that already
// has one is left as it is, which makes a repeated call harmless to the counters.
int AsCreatePool(ssPoolDesc* pool) {
  if (pool == nullptr) return AS_INTERNAL;
  if (pool->asExt != nullptr) return 0;
  auto* e = static_cast<asPoolDesc*>(PK_ALLOC(sizeof(asPoolDesc)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asPoolDesc", static_cast<int>(sizeof(asPoolDesc)));
    return AS_NO_MEMORY;
  }
  std::memset(e, 0, sizeof *e);
  e->pool = pool;
  pool->asExt = e;
  return 0;
}

void AsRemovePool(ssPoolDesc* pool) {
  if (pool == nullptr || pool->asExt == nullptr) return;
  PK_FREE(pool->asExt);
  pool->asExt = nullptr;
}

void AsUpdatePool(ssPoolDesc* pool) {
  if (pool != nullptr) as::NotifyPool(pool->poolId, 1);
}

void AsUpdateDevClass() { asNotifyMPAgent(); }

// Estimates a pool's capacity and use from its volumes that hold data. The outputs start at 0, 0
// and 100, and the function returns 0 even when it cannot read the tables, so a caller sees those
// figures and not an error.
int AsGetPoolStatus(int32_t poolId, double* capacityMB, double* pctUtil, double* pctLogical) {
  if (capacityMB != nullptr) *capacityMB = 0;
  if (pctUtil != nullptr) *pctUtil = 0;
  if (pctLogical != nullptr) *pctLogical = 100;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return 0;
  TableHandle* st = nullptr;
  TableHandle* as = nullptr;
  if (tbOpen(txn, kAsVolStatus, &st) != 0 || tbOpen(txn, kAsVolAssign, &as) != 0) {
    tmAbort(txn);
    return 0;
  }
  // Equal lower and upper bounds on the first key column limit the scan to the assignment rows of
  // this pool. The volume id for the status lookup is taken from the fifth column.
  ColumnVector low[1] = {tbInt32Column(poolId)};
  ColumnVector high[1] = {tbInt32Column(poolId)};
  if (tbSearchBounds(as, low, 1, 0, high, 1, 0) != 0 || AsLockVolRoot(txn, AS_S) != 0) {
    tmAbort(txn);
    return 0;
  }
  uint64_t capacity = 0, occupancy = 0, logical = 0;
  int volumes = 0, errors = 0;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector a[ASSIGN_COLUMNS]{};
    if (tbFetchNext(as, a, buffer, sizeof buffer) != 0) break;
    as::StatusRow s;
    int rc = s.Read(st, tbIntColumn(a[4], 0), false);
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAsVolStatus);
      // A status row that cannot be read is skipped. The seventh such error ends the scan, and the
      // figures gathered so far are still used.
      if (++errors >= 7) break;
      continue;
    }
    uint64_t written = s.U64(ST_BYTESWRITTEN), phys = s.U64(ST_PHYSOCC);
    // Volumes without data are left out of the sums and of the count, so they do not pull down the
    // average capacity computed below.
    if (written == 0 || phys == 0) continue;
    uint64_t cap = written;
    // A full volume counts with what was written to it. Otherwise the estimate is used if it is
    // larger: 300 written and 1000 estimated count as 1000, but 1200 written and 1000 estimated
    // count as 1200.
    if (s.Int(ST_FULLSTATE) != 1 && s.U64(ST_ESTCAP) > cap) cap = s.U64(ST_ESTCAP);
    uint64_t share = phys;
    // Logical occupancy counts when it is present and not above the physical one. Otherwise the
    // physical figure stands in, so the logical sum cannot exceed the occupancy.
    if (!s.row.Null(ST_LOGOCC) && s.U64(ST_LOGOCC) <= phys) share = s.U64(ST_LOGOCC);
    capacity += cap;
    occupancy += phys;
    logical += share;
    ++volumes;
  }
  tmEnd(txn);
  if (volumes == 0) return 0;
  MutexHandle* m = as::Mutex();
  int32_t usable = 0;
  pkAcquireMutex(m);
  ssPoolDesc* p = AsStoreFindPool(poolId);
  if (p != nullptr && p->asExt != nullptr) {
    const asPoolDesc* e = p->asExt;
    usable = e->definedVols - e->scratchVols + (p->maxScratch > e->scratchVols ? p->maxScratch : e->scratchVols);
  }
  pkReleaseMutex(m);
  auto mb = [](uint64_t bytes) {
    return I64toMB(HiLo64{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)});
  };
  // The average capacity of the volumes with data is applied to all usable volumes. Three volumes
  // with 3000 MB together and 5 usable ones give 5000 MB; an occupancy of 2000 MB is then 40
  // percent. The percentage is held at 100 when the occupancy reaches or passes the estimate.
  double capMb = mb(capacity) / volumes * usable;
  double occMb = mb(occupancy);
  if (capacityMB != nullptr) *capacityMB = capMb;
  if (pctUtil != nullptr) *pctUtil = occMb >= capMb ? 100.0 : (capMb > 0 ? occMb * 100.0 / capMb : 0.0);
  if (pctLogical != nullptr)
    *pctLogical = (logical >= occupancy || occupancy == 0) ? 100.0
                                                           : static_cast<double>(logical) * 100.0 /
                                                                 static_cast<double>(occupancy);
  return 0;
}

// ---------------------------------------------------------------------------
// Locks and the volume latch
// ---------------------------------------------------------------------------

int AsLockVolRoot(tmTxnDesc* transaction, int mode) {
  TRACE(TR_SSLOCK, "Acquiring volume root lock (%s).\n", tmLockMode(mode));
  unsigned char key[4];
  KeyBytes(0, key);
  if (tmLock(transaction, AS_LOCK_VOL_ROOT, 0, key, sizeof key, mode, 1) == TM_LOCK_GRANTED) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for volume root.\n", tmLockMode(mode));
  return AS_LOCK_REFUSED;
}

void AsUnlockVolRoot(tmTxnDesc* transaction) {
  TRACE(TR_SSLOCK, "Releasing volume root lock.\n");
  unsigned char key[4];
  KeyBytes(0, key);
  tmUnlock(transaction, AS_LOCK_VOL_ROOT, 0, key, sizeof key);
}

int AsLockVolId(tmTxnDesc* transaction, int32_t volId, int mode) {
  TRACE(TR_SSLOCK, "Acquiring lock (%s) on volume id %d.\n", tmLockMode(mode), volId);
  unsigned char key[4];
  KeyBytes(volId, key);
  if (tmLock(transaction, AS_LOCK_VOL_ID, 0, key, sizeof key, mode, 1) == TM_LOCK_GRANTED) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for volume id %d.\n", tmLockMode(mode), volId);
  return AS_LOCK_REFUSED;
}

// Takes both locks and opens the table in one call. The root comes first in IX, then the volume in
// X; keeping the order of the separate functions prevents two transactions from waiting for each
// other over these two locks. A refused lock gives no message, just a trace and AS_LOCK_REFUSED,
// while a failed open is reported.
int as::LockVolAndOpen(tmTxnDesc* transaction, int32_t volId, const char* table, TableHandle** handle) {
  TRACE(TR_SSLOCK, "Acquiring volume root lock (IX) and lock (X) on volume id %d, opening %s.\n", volId, table);
  unsigned char root[4], vol[4];
  KeyBytes(0, root);
  KeyBytes(volId, vol);
  // The order of AsLockVolRoot and AsLockVolId.
  const TmLockAsk asks[2] = {{AS_LOCK_VOL_ROOT, 0, root, sizeof root, AS_IX}, {AS_LOCK_VOL_ID, 0, vol, sizeof vol, AS_X}};
  int refused = 2, opened = TB_NOT_AVAILABLE;
  if (tbLockAndOpen(transaction, asks, 2, 1, &refused, table, handle, &opened) != TM_LOCK_GRANTED) {
    TRACE(TR_SSLOCK, "Lock acquisition failed for volume id %d.\n", volId);
    return AS_LOCK_REFUSED;
  }
  if (opened == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, opened, table);
  return AS_INTERNAL;
}

// The shared form, which also fills names with the two locks for their later release. These
// entries point into keys, so the caller must keep both arrays until the locks have been released.
int as::LockVolSharedAndOpen(tmTxnDesc* transaction, int32_t volId, const char* table, TableHandle** handle,
                             unsigned char (*keys)[4], TmLockAsk* names) {
  TRACE(TR_SSLOCK, "Acquiring volume root lock (IS) and lock (S) on volume id %d, opening %s.\n", volId, table);
  KeyBytes(0, keys[0]);
  KeyBytes(volId, keys[1]);
  // The order of AsLockVolRoot and AsLockVolId.
  const TmLockAsk asks[2] = {{AS_LOCK_VOL_ROOT, 0, keys[0], 4, AS_IS}, {AS_LOCK_VOL_ID, 0, keys[1], 4, AS_S}};
  // Released as AsUnlockVolId and AsUnlockVolRoot release them.
  names[0] = asks[1];
  names[1] = asks[0];
  int refused = 2, opened = TB_NOT_AVAILABLE;
  if (tbLockAndOpenReused(transaction, asks, 2, 1, &refused, table, handle, &opened) != TM_LOCK_GRANTED) {
    TRACE(TR_SSLOCK, "Lock acquisition failed for %s.\n", refused == 0 ? "volume root" : "volume id");
    return AS_LOCK_REFUSED;
  }
  if (opened == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, opened, table);
  return AS_INTERNAL;
}

void AsUnlockVolId(tmTxnDesc* transaction, int32_t volId) {
  TRACE(TR_SSLOCK, "Releasing lock on volume id %d.\n", volId);
  unsigned char key[4];
  KeyBytes(volId, key);
  tmUnlock(transaction, AS_LOCK_VOL_ID, 0, key, sizeof key);
}

// The mutex is held just while the latch changes hands. On return the caller holds the latch and
// not the mutex, so it can do longer work and still acquire the mutex for short accesses. Without
// an anchor, both this and the release do nothing.
void AsAcquireVolLatchTracked(const char* file, int line) {
  asVars* v = AsAnchor();
  if (v == nullptr) return;
  TRACE(TR_ASVOL, "AsAcquireVolLatch called from %s(%d)\n", file, line);
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  AcquireXLatch(&v->volLatch, m);
  pkReleaseMutex(m);
}

void AsReleaseVolLatchTracked(const char* file, int line) {
  asVars* v = AsAnchor();
  if (v == nullptr) return;
  TRACE(TR_ASVOL, "AsReleaseVolLatch called from %s(%d)\n", file, line);
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ReleaseXLatch(&v->volLatch);
  pkReleaseMutex(m);
}

// Each count is 0 or 1, depending on whether the session has a mount point for that direction. A
// session without a sequential part gives 0 for both.
int AsIsMPUsed(ssSession* session, int32_t* outCount, int32_t* inCount) {
  int32_t out = 0, in = 0;
  asSession* a = AsSessionOf(session);
  if (a != nullptr) {
    if (a->outMP != nullptr) ++out;
    if (a->inMP != nullptr) ++in;
  }
  if (outCount != nullptr) *outCount = out;
  if (inCount != nullptr) *inCount = in;
  return 0;
}

int AsCheckVolOcc(tmTxnDesc* transaction, int32_t volId, int* exists) {
  if (exists != nullptr) *exists = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(transaction, kAsSegments, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAsSegments);
    return AS_INTERNAL;
  }
  ColumnVector row[SEG_COLUMNS]{};
  row[0] = tbInt32Column(volId);
  unsigned char buffer[kRowBuffer];
  // The lookup uses the first key column alone, so one segment row of the volume, whatever its
  // other key values, is enough to set exists.
  rc = tbAbbrev(h, row, 1, buffer, sizeof buffer);
  if (rc == 0 && exists != nullptr) *exists = 1;
  return 0;
}
