// Storage pools: define, update, rename and delete with the rules that keep
// the pool chains sound, pool ids across their marks, the end functions
// that apply the changes to the descriptors, the look-ups and queries, the
// pool information served to storage agents and the path tests. See
// storage/README.md ("Storage pools").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

// Keeps storage pools in two places at once: rows in two tables, one keyed by name and one giving
// the name for an id, and descriptors in the slots of the shared anchor, guarded by its mutex.
// Define, delete, update and rename lock, check, write the rows under the caller's transaction and
// attach an action to it. PoolActionEnd later runs that action with the outcome, and there the
// descriptors take on the change or the preparations are undone. Look-ups answer from the
// descriptors or from the rows, and queries walk the rows. The sign of an id tells the kind:
// positive is primary, negative is copy.
constexpr int kPoolCols = 33;
constexpr int kRowBuffer = 8192;
constexpr int kNameMax = 30;
constexpr int kTextMax = 255;
// Bounds the walk in CycleExists. A chain such as 5 to 3 to 4 to 3 never comes back to 5, so the
// comparison with the start alone would not end the loop.
constexpr int kChainLimit = SS_POOL_SLOTS + 1;

// An attribute value counts only when its bit is set; the value fields of attributes not given
// must not be relied on.
bool Given(const PoolAttribs& a, uint32_t bit) { return (a.givenMask & bit) != 0; }
// Null and the empty string are the same here: no name. Updates use an empty name to clear a
// setting.
bool Named(const char* name) { return name != nullptr && name[0] != '\0'; }
// Formats 0 and 2 pass. The remaining formats 1 and 3 are those CheckDefinition ties to a NAS
// device class.
bool NativeFormat(int32_t format) { return format == 0 || format == 2; }

// Notes which attribute caused the refusal in the caller's structure and hands the code back, so a
// check can end in one return statement.
int Refuse(PoolAttribs& a, int rc, uint32_t detail) {
  a.errorDetail = detail;
  return rc;
}

// The payload of the pool actions (kinds 1, 2, 3 and 10).
struct PoolAction {
  // Stays 0 until the operation has something for its end to work on; EndDeletePool takes 0 as
  // nothing to do.
  int32_t poolId;
  ssPoolDesc* desc;      // kind 1: the new descriptor
  // Set after the store's create call succeeded, so that an abort does not tear down an extension
  // that was never made.
  int32_t extension;     // kind 1: the strategy's extension was created
  // Decides which fields of `values` mean anything; the others are copied in unchecked and must be
  // ignored.
  uint32_t mask;         // kind 3: the given-mask
  ssPoolDesc values;     // kind 3: the new values
  char newName[SS_POOL_NAME_SIZE];  // kind 10
};

// Allocates the payload and hangs it on an action of the transaction; PoolActionEnd frees it. If
// the allocation fails the action stays behind without this payload, and the caller gives up with
// a memory error.
PoolAction* NewPoolAction(ssTxnDesc* d, int kind) {
  ssAction* a = SsGetAction(d, kind);
  if (a == nullptr) return nullptr;
  auto* p = static_cast<PoolAction*>(PK_ALLOC(sizeof(PoolAction)));
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssAction", static_cast<int>(sizeof(PoolAction)));
    return nullptr;
  }
  // The end functions read zero as not reached: a null desc, a poolId of 0 and a clear extension
  // flag all mean there is nothing to undo.
  std::memset(p, 0, sizeof *p);
  a->payload = p;
  return p;
}

// One SS.Pools row by name: 0, 321 when there is none, 267.
int FetchPool(tmTxnDesc* txn, const char* name, tb::CopiedRow* out) {
  // A null `out` turns this into a test for existence, as definition and rename use it. Not found
  // is an ordinary answer and gives no message; other table errors are reported here, so callers
  // just pass 267 on.
  TableHandle* h = nullptr;
  if (ss::OpenTable(txn, kSsPools, &h) != 0) return SS_INTERNAL;
  ColumnVector row[kPoolCols]{};
  unsigned char buffer[kRowBuffer];
  row[0] = tbStringColumn(name);
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SS_POOL_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSsPools);
    return SS_INTERNAL;
  }
  // The fetched columns belong to this function's locals, so the row is taken over before they go
  // out of scope.
  if (out != nullptr) out->Take(row);
  return 0;
}

// The name of a pool id from SS.Pool.Ids: 0, 321, 267.
int PoolNameOfId(tmTxnDesc* txn, int32_t id, char* name) {
  // The first half of going from an id to a row: the main table is keyed by name, so callers that
  // hold an id come here first and then call FetchPool. The buffer must hold SS_POOL_NAME_SIZE
  // bytes and is not written on failure.
  TableHandle* h = nullptr;
  if (ss::OpenTable(txn, kSsPoolIds, &h) != 0) return SS_INTERNAL;
  ColumnVector row[2]{};
  unsigned char buffer[kRowBuffer];
  row[0] = tbInt32Column(id);
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SS_POOL_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSsPoolIds);
    return SS_INTERNAL;
  }
  tbTextColumn(row[1], name, SS_POOL_NAME_SIZE);
  return 0;
}

// A null format column reads as 0, which is a native format.
int32_t FormatOf(const tb::CopiedRow& row) { return row.Null(22) ? 0 : row.Int(22); }

// Column 23 holds a four-byte count followed by that many four-byte ids. A null or malformed value
// gives an empty list and no error.
std::vector<int32_t> CopyList(const tb::CopiedRow& row) {
  std::vector<int32_t> ids;
  if (row.Null(23)) return ids;
  std::string bytes = row.Text(23);
  if (bytes.size() < 4) return ids;
  uint32_t count = GetFour(reinterpret_cast<const unsigned char*>(bytes.data()));
  // The count comes from stored bytes, so it is checked before it is used. With a count of 2 the
  // column must have at least 4 + 8 = 12 bytes; 8 bytes give an empty list.
  if (count > SS_MAX_COPY_POOLS || bytes.size() < 4 + 4 * static_cast<size_t>(count)) return ids;
  for (uint32_t i = 0; i < count; ++i)
    ids.push_back(static_cast<int32_t>(GetFour(reinterpret_cast<const unsigned char*>(bytes.data()) + 4 + 4 * i)));
  return ids;
}

// The counterpart of CopyList: two ids make 12 bytes, the count at 0 and the ids at 4 and 8. No
// ids still make 4 bytes, so callers store such a list as no column value at all.
std::string EncodeCopyList(const int32_t* ids, int count) {
  std::string bytes(4 + 4 * static_cast<size_t>(count), '\0');
  auto* b = reinterpret_cast<unsigned char*>(bytes.data());
  SetFour(b, static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) SetFour(b + 4 + 4 * i, static_cast<uint32_t>(ids[i]));
  return bytes;
}

// Whether the chain from `start` comes back to it: 0 no, 323 yes, 267.
int CycleExists(tmTxnDesc* txn, int32_t start) {
  // Follows the next-pool ids through the tables and not through the descriptors, which do not
  // show an uncommitted update. It must therefore run after the changed row is written in the same
  // transaction. Example: pool 5 has next pool 3, and 3 is being given next pool 5. The walk
  // starts at 3, reads 5, then finds 3 as the next of 5 and reports the cycle.
  int32_t id = start;
  for (int step = 0; step < kChainLimit; ++step) {
    char name[SS_POOL_NAME_SIZE];
    if (PoolNameOfId(txn, id, name) != 0) {
      OUT_DIAG("Error locating row for pool id %d.~", id);
      return SS_INTERNAL;
    }
    tb::CopiedRow row(kPoolCols);
    if (FetchPool(txn, name, &row) != 0) {
      OUT_DIAG("Error locating row for pool name %.*s.~", static_cast<int>(std::strlen(name)), name);
      return SS_INTERNAL;
    }
    int32_t next = row.Int(4);
    // 0 stands for no next pool and ends the chain.
    if (next == 0) return 0;
    if (next == start) return SS_NEXT_CYCLE;
    id = next;
  }
  OUT_DIAG("The storage pool chain from pool id %d does not end.~", start);
  return SS_INTERNAL;
}

// Whether some pool names the pool as next, reclamation or copy pool.
int ReferenceExists(tmTxnDesc* txn, int32_t poolId, bool* referenced) {
  *referenced = false;
  // References are stored inside the rows of the other pools, so finding one takes a scan of the
  // whole table, which stops at the first hit.
  TableHandle* h = nullptr;
  if (ss::OpenTable(txn, kSsPools, &h) != 0) return SS_INTERNAL;
  if (ss::ScanWholeTable(h, kSsPools) != 0) return SS_INTERNAL;
  std::vector<unsigned char> buffer(kRowBuffer);
  for (;;) {
    ColumnVector row[kPoolCols]{};
    int rc = tbFetchNext(h, row, buffer.data(), kRowBuffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsPools);
      return SS_INTERNAL;
    }
    tb::CopiedRow r(kPoolCols);
    r.Take(row);
    // The next pool is in column 4 and the reclamation pool in column 19, which may be null and is
    // tested for that first. A single match in either column or in the copy list is enough to
    // block a deletion.
    bool named = r.Int(4) == poolId || (!r.Null(19) && r.Int(19) == poolId);
    for (int32_t c : CopyList(r)) named = named || c == poolId;
    if (named) {
      *referenced = true;
      return 0;
    }
  }
}

// The checks of a named next pool and reclamation pool, as definitions and
// updates make them. `strategy` is the pool's own.
int CheckNext(tmTxnDesc* txn, PoolAttribs& a, const char* self, int32_t strategy, int32_t* nextId) {
  *nextId = 0;
  // Not given and given but empty both leave the id at 0. For an update the given bit then makes
  // the difference: with it, the 0 is stored and the link is cleared.
  if (!Given(a, SS_PA_NEXTSTGPOOL) || !Named(a.nextPool)) return 0;
  // Compared by name before the table is read, because a pool being defined has no row yet and
  // would otherwise be reported as unknown.
  if (std::strcmp(a.nextPool, self) == 0) return Refuse(a, SS_NEXT_CYCLE, SS_PA_NEXTSTGPOOL);
  tb::CopiedRow row(kPoolCols);
  int rc = FetchPool(txn, a.nextPool, &row);
  if (rc == SS_POOL_NOT_FOUND) return Refuse(a, SS_NO_NEXT_POOL, SS_PA_NEXTSTGPOOL);
  if (rc != 0) return rc;
  if (!NativeFormat(FormatOf(row))) return Refuse(a, SS_NEXT_NAS_FORMAT, SS_PA_NEXTSTGPOOL);
  // Copy pools have negative ids, so this refuses them as a next pool.
  if (row.Int(1) < 1) return Refuse(a, SS_NEXT_IS_COPY, SS_PA_NEXTSTGPOOL);
  // A sequential pool may pass data on to sequential pools only; a disk pool may name either kind.
  if (strategy == SS_STRATEGY_SEQ && row.Int(2) != SS_STRATEGY_SEQ)
    return Refuse(a, SS_NEXT_NOT_SEQ, SS_PA_NEXTSTGPOOL);
  *nextId = row.Int(1);
  return 0;
}

// Works like CheckNext, but the target must be sequential whatever the pool's own strategy is.
// Disk pools do not get this far with the attribute given, as both callers refuse it for them
// earlier.
int CheckReclaim(tmTxnDesc* txn, PoolAttribs& a, const char* self, int32_t* reclaimId) {
  *reclaimId = 0;
  if (!Given(a, SS_PA_RECLAIMSTGPOOL) || !Named(a.reclaimPool)) return 0;
  if (std::strcmp(a.reclaimPool, self) == 0) return Refuse(a, SS_RECLAIM_IS_SELF, SS_PA_RECLAIMSTGPOOL);
  tb::CopiedRow row(kPoolCols);
  int rc = FetchPool(txn, a.reclaimPool, &row);
  if (rc == SS_POOL_NOT_FOUND) return Refuse(a, SS_NO_RECLAIM_POOL, SS_PA_RECLAIMSTGPOOL);
  if (rc != 0) return rc;
  if (!NativeFormat(FormatOf(row))) return Refuse(a, SS_RECLAIM_NAS_FORMAT, SS_PA_RECLAIMSTGPOOL);
  if (row.Int(1) < 1) return Refuse(a, SS_RECLAIM_IS_COPY, SS_PA_RECLAIMSTGPOOL);
  if (row.Int(2) != SS_STRATEGY_SEQ) return Refuse(a, SS_RECLAIM_NOT_SEQ, SS_PA_RECLAIMSTGPOOL);
  *reclaimId = row.Int(1);
  return 0;
}

// The copy-pool names, in order, into ids: 0 or the refusal.
int CheckCopyPools(tmTxnDesc* txn, PoolAttribs& a, const char* self, int32_t* ids, int32_t* count, bool emptyOk) {
  *count = 0;
  // The list is an array of names ended by a null pointer or an empty string. Where the first
  // entry already ends it, `emptyOk` decides: an update accepts that and clears the list, a
  // definition refuses it.
  const char* const* list = a.copyPools;
  if (list == nullptr || !Named(list[0])) {
    if (emptyOk) return 0;
    a.errorName[0] = '\0';
    return Refuse(a, SS_COPY_LIST_UNKNOWN, SS_PA_COPYSTGPOOLS);
  }
  for (int i = 0; Named(list[i]); ++i) {
    // Keeps the offending name for the caller's message, since the attribute bit alone does not
    // tell which entry of the list was refused.
    auto name = [&] { std::snprintf(a.errorName, sizeof a.errorName, "%s", list[i]); };
    // Tested before the name is looked up, so `ids`, which has room for SS_MAX_COPY_POOLS entries,
    // is not written past its end. A list that is too long gets the same code as an unknown pool.
    if (i >= SS_MAX_COPY_POOLS) {
      name();
      return Refuse(a, SS_COPY_LIST_UNKNOWN, SS_PA_COPYSTGPOOLS);
    }
    if (std::strcmp(list[i], self) == 0) {
      name();
      return Refuse(a, SS_COPY_LIST_SELF, SS_PA_COPYSTGPOOLS);
    }
    tb::CopiedRow row(kPoolCols);
    int rc = FetchPool(txn, list[i], &row);
    if (rc == SS_POOL_NOT_FOUND) {
      name();
      return Refuse(a, SS_COPY_LIST_UNKNOWN, SS_PA_COPYSTGPOOLS);
    }
    if (rc != 0) return rc;
    // A positive id is a primary pool, and only copy pools may be in the list.
    if (row.Int(1) > 0) {
      name();
      return Refuse(a, SS_COPY_LIST_PRIMARY, SS_PA_COPYSTGPOOLS);
    }
    ids[(*count)++] = row.Int(1);
  }
  return 0;
}

// A text attribute of at most 255 characters: 0, or 267 after a diagnostic.
int CheckText(const char* text, const char* what) {
  // A text of 255 characters passes and one of 256 is refused. Null passes as no text.
  if (text != nullptr && std::strlen(text) > static_cast<size_t>(kTextMax)) {
    OUT_DIAG("The %s of a storage pool is longer than %d characters.~", what, kTextMax);
    return SS_INTERNAL;
  }
  return 0;
}

// Moves a pool-id mark by one in a transaction of its own, the latch held.
int AssignPoolId(bool copy, int32_t* id) {
  // Primary ids count up and copy ids count down. The stored mark is kept beyond the last id
  // handed out, so a restart does not give out an id twice. Example: with LastPoolId 7 and
  // HwmPoolId 9 the next id is 8 and nothing is written. After that the next id 9 reaches the
  // mark, which is raised to 10 before 9 is handed out. An id whose definition later fails is not
  // returned.
  ssVars* v = SsAnchor();
  if (v == nullptr) {
    OUT_DIAG("Storage services are not initialised; no storage pool id can be assigned.~");
    return SS_INTERNAL;
  }
  pkAcquireMutex(&v->mutex);
  // The latch is held to the end of the function, while the mutex is let go during the table write
  // below. Without the latch a second caller could compute the same next id in that gap.
  AcquireXLatch(&v->poolIdLatch, &v->mutex);
  int rc = 0;
  int32_t next = copy ? v->LastCopyPoolId - 1 : v->LastPoolId + 1;
  // The sign tells primary from copy throughout, so an id that is zero or on the wrong side of it
  // must not be handed out.
  if ((copy && next >= 0) || (!copy && next <= 0)) {
    OUT_DIAG("The storage pool ids are exhausted.~");
    rc = SS_INTERNAL;
  } else if (copy ? next <= v->LwmCopyPoolId : next >= v->HwmPoolId) {
    int32_t mark = copy ? v->LwmCopyPoolId - 1 : v->HwmPoolId + 1;
    // The mutex is dropped for the table work and taken again before the anchor is touched.
    pkReleaseMutex(&v->mutex);
    rc = ss::RaiseMark(copy ? 4 : 2, mark, "sspool.c", __LINE__);
    pkAcquireMutex(&v->mutex);
    // The mark in memory follows the stored one only when the write succeeded, so it does not run
    // ahead of the table.
    if (rc == 0) (copy ? v->LwmCopyPoolId : v->HwmPoolId) = mark;
  }
  if (rc == 0) {
    (copy ? v->LastCopyPoolId : v->LastPoolId) = next;
    *id = next;
  }
  ReleaseXLatch(&v->poolIdLatch);
  pkReleaseMutex(&v->mutex);
  return rc;
}

// The descriptor of a pool id in the slots (pending ones too), under the
// mutex held by the caller.
ssPoolDesc* SlotOf(ssVars* v, int32_t poolId) {
  // Looks at the raw slots, so it also finds descriptors whose definition has not committed or
  // which are marked for deletion.
  for (ssPoolDesc* p : v->pools)
    if (p != nullptr && p->poolId == poolId) return p;
  return nullptr;
}

// The descriptor of `poolId` with the anchor's mutex held, or null (the
// mutex released) after the diagnostic.
ssPoolDesc* LockedSlotOf(ssVars* v, int32_t poolId) {
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* d = SlotOf(v, poolId);
  if (d == nullptr) {
    pkReleaseMutex(&v->mutex);
    OUT_DIAG("Error locating storage pool %d.~", poolId);
  }
  return d;
}

// Passes the changed descriptor to the store that owns the pool. Both callers release the mutex
// first. A strategy other than disk or sequential has no store to tell.
void TellStore(ssPoolDesc* p) {
  const SsNeighbourVector& n = ss::Neighbours();
  if (p->strategy == SS_STRATEGY_DISK) n.dsUpdatePool(p);
  else if (p->strategy == SS_STRATEGY_SEQ) n.asUpdatePool(p);
}

// The store is called first, while its extension is still attached. What it leaves in asExt is
// then freed and the pointer cleared, so a second pass finds nothing to free.
void RemoveExtension(ssPoolDesc* p) {
  const SsNeighbourVector& n = ss::Neighbours();
  if (p->strategy == SS_STRATEGY_DISK) n.dsDeletePool(p);
  else if (p->strategy == SS_STRATEGY_SEQ) n.asDeletePool(p);
  if (p->asExt != nullptr) {
    PK_FREE(p->asExt);
    p->asExt = nullptr;
  }
}

// On commit the descriptor, in its slot since the definition, just loses its pending mark. On any
// other outcome it is unlinked and freed with what the store made for it. A null desc means the
// definition failed before it had one.
void EndDefinePool(PoolAction* p, int outcome) {
  ssPoolDesc* desc = p->desc;
  if (desc == nullptr) return;
  ssVars* v = SsAnchor();
  if (outcome == TM_OUTCOME_COMMIT) {
    pkAcquireMutex(&v->mutex);
    desc->pending = 0;
    pkReleaseMutex(&v->mutex);
    return;
  }
  pkAcquireMutex(&v->mutex);
  // The slot is -1 if no free one was found, and it is cleared only if it still holds this
  // descriptor. It is emptied before the memory is freed, so that a search of the slots does not
  // meet a dead pointer.
  if (desc->slot >= 0 && desc->slot < SS_POOL_SLOTS && v->pools[desc->slot] == desc) v->pools[desc->slot] = nullptr;
  pkReleaseMutex(&v->mutex);
  if (p->extension != 0) RemoveExtension(desc);
  PK_FREE(desc);
}

// The deletion only marked the descriptor, so an abort takes the mark off and the pool goes on as
// before. The commit takes it out of its slot under the mutex and frees it after that.
void EndDeletePool(PoolAction* p, int outcome) {
  if (p->poolId == 0) return;
  ssVars* v = SsAnchor();
  ssPoolDesc* desc = LockedSlotOf(v, p->poolId);
  if (desc == nullptr) return;
  if (outcome != TM_OUTCOME_COMMIT) {
    desc->deleting = 0;
    pkReleaseMutex(&v->mutex);
    return;
  }
  if (desc->slot >= 0 && desc->slot < SS_POOL_SLOTS) v->pools[desc->slot] = nullptr;
  pkReleaseMutex(&v->mutex);
  RemoveExtension(desc);
  PK_FREE(desc);
}

// Nothing has to be undone on an abort, because the update wrote its new values into the action
// and left the descriptor alone.
void EndUpdatePool(PoolAction* p, int outcome) {
  if (outcome != TM_OUTCOME_COMMIT) return;
  ssVars* v = SsAnchor();
  ssPoolDesc* d = LockedSlotOf(v, p->poolId);
  if (d == nullptr) return;
  const ssPoolDesc& n = p->values;
  uint32_t m = p->mask;
  // The mask protects the settings that were not given: their fields in `n` hold whatever the
  // caller's structure contained.
  if (m & SS_PA_NEXTSTGPOOL) d->nextPoolId = n.nextPoolId;
  if (m & SS_PA_RECLAIMSTGPOOL) d->reclaimPoolId = n.reclaimPoolId;
  if (m & SS_PA_HIGHMIG) d->highMig = n.highMig;
  if (m & SS_PA_LOWMIG) d->lowMig = n.lowMig;
  if (m & SS_PA_MIGPROCESS) d->migProcess = n.migProcess;
  if (m & SS_PA_ACCESS) d->access = n.access;
  if (m & SS_PA_MAXSIZE) d->maxSize = n.maxSize;
  if (m & SS_PA_CACHE) d->cache = n.cache;
  if (m & SS_PA_COLLOCATE) d->collocate = n.collocate;
  if (m & SS_PA_RECLAIM) d->reclaim = n.reclaim;
  if (m & SS_PA_MAXSCRATCH) d->maxScratch = n.maxScratch;
  if (m & SS_PA_REUSEDELAY) d->reuseDelay = n.reuseDelay;
  if (m & SS_PA_MIGDELAY) d->migDelay = n.migDelay;
  if (m & SS_PA_MIGCONTINUE) d->migContinue = n.migContinue;
  // The list and its count change together under the mutex, so a reader does not see a count that
  // belongs to the other list.
  if (m & SS_PA_COPYSTGPOOLS) {
    std::memcpy(d->copyPoolIds, n.copyPoolIds, sizeof d->copyPoolIds);
    d->numCopyPools = n.numCopyPools;
  }
  if (m & SS_PA_COPYCONTINUE) d->copyContinue = n.copyContinue;
  if (m & SS_PA_CRCDATA) d->crcData = n.crcData;
  if (m & SS_PA_VERIFYDATA) d->verifyData = n.verifyData;
  pkReleaseMutex(&v->mutex);
  TellStore(d);
}

// The new name shows in the descriptor from the commit on; until then look-ups by descriptor
// answer with the old one.
void EndRenamePool(PoolAction* p, int outcome) {
  if (outcome != TM_OUTCOME_COMMIT) return;
  ssVars* v = SsAnchor();
  ssPoolDesc* d = LockedSlotOf(v, p->poolId);
  if (d == nullptr) return;
  std::memcpy(d->name, p->newName, sizeof d->name);
  pkReleaseMutex(&v->mutex);
  TellStore(d);
}

// The columns of a new SS.Pools row from a filled descriptor.
void PoolRowFrom(const ssPoolDesc& d, const char* description, const char* ovfLocation, const unsigned char* date,
                 const char* admin, const std::string& copyBytes, ColumnVector* row) {
  // The positions are the table's layout, and the same numbers are used by FormatOf, CopyList,
  // ssUpdatePool and ssGetNextPool. A change here has to be made in all of them. Columns after 26
  // are left as the caller initialised them.
  row[0] = tbStringColumn(d.name);
  row[1] = tbInt32Column(d.poolId);
  row[2] = tbInt16Column(d.strategy);
  row[3] = tbInt32Column(d.classId);
  row[4] = tbInt32Column(d.nextPoolId);
  row[5] = tbInt16Column(d.highMig);
  row[6] = tbInt16Column(d.lowMig);
  row[7] = tbInt16Column(d.access);
  // An empty text leaves the column as the caller initialised it; the overflow location and an
  // empty copy list are treated in the same way.
  if (Named(description)) row[8] = tbStringColumn(description);
  row[9] = tbInt64Column(d.maxSize.hi, d.maxSize.lo);
  row[10] = tbInt16Column(d.cache);
  row[11] = tbInt16Column(d.collocate);
  row[12] = tbInt16Column(d.reclaim);
  row[13] = tbInt32Column(d.maxScratch);
  row[14] = tbBytesColumn(date, PACKED_DATE_LENGTH);
  row[15] = tbStringColumn(admin != nullptr ? admin : "");
  row[16] = tbInt32Column(d.migProcess);
  row[17] = tbInt32Column(d.reuseDelay);
  if (Named(ovfLocation)) row[18] = tbStringColumn(ovfLocation);
  row[19] = tbInt32Column(d.reclaimPoolId);
  row[20] = tbInt32Column(d.migDelay);
  row[21] = tbInt16Column(d.migContinue);
  row[22] = tbInt16Column(d.dataFormat);
  if (d.numCopyPools > 0) row[23] = tbBytesColumn(copyBytes.data(), copyBytes.size());
  row[24] = tbInt16Column(d.copyContinue);
  row[25] = tbInt16Column(d.crcData);
  row[26] = tbInt16Column(d.verifyData);
}

// The checks of a definition before anything is written (steps 3 to 10).
int CheckDefinition(tmTxnDesc* txn, PoolAttribs& a, const char* poolName, const char* className, int copy,
                    int32_t strategy, int32_t* nextId, int32_t* reclaimId, int32_t* copyIds, int32_t* copyCount) {
  // The checks split three ways, by copy pool, disk pool and primary sequential pool. Within a
  // branch the order matters to the user, because the first attribute found wrong is the one
  // reported. Nothing is written to the tables here, but the attributes can be changed for NAS
  // formats.
  if (copy) {
    if (strategy == SS_STRATEGY_DISK) return SS_COPY_OF_DISK;
    for (uint32_t bit : {SS_PA_NEXTSTGPOOL, SS_PA_RECLAIMSTGPOOL, SS_PA_HIGHMIG, SS_PA_LOWMIG, SS_PA_MIGPROCESS,
                         SS_PA_MAXSIZE, SS_PA_CACHE, SS_PA_MIGDELAY, SS_PA_MIGCONTINUE})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_COPY, bit);
    // A sequential pool, copy or primary, has no default for the scratch limit: leaving it out is
    // refused, while giving 0 is accepted.
    if (!Given(a, SS_PA_MAXSCRATCH)) return Refuse(a, SS_NO_MAXSCRATCH, SS_PA_MAXSCRATCH);
    if (Given(a, SS_PA_DATAFORMAT) && !NativeFormat(a.dataFormat))
      return Refuse(a, SS_BAD_FOR_COPY, SS_PA_DATAFORMAT);
    for (uint32_t bit : {SS_PA_COPYSTGPOOLS, SS_PA_COPYCONTINUE})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_COPY, bit);
  } else if (strategy == SS_STRATEGY_DISK) {
    for (uint32_t bit : {SS_PA_COLLOCATE, SS_PA_RECLAIM, SS_PA_MAXSCRATCH, SS_PA_REUSEDELAY, SS_PA_RECLAIMSTGPOOL})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_STRATEGY, bit);
    // A disk pool may name format 0 explicitly, which is also what it gets without the attribute.
    if (Given(a, SS_PA_DATAFORMAT) && a.dataFormat != 0) return Refuse(a, SS_BAD_FOR_FORMAT, SS_PA_FORMAT_CLASS);
  } else {
    for (uint32_t bit : {SS_PA_CACHE, SS_PA_MIGPROCESS})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_STRATEGY, bit);
    if (!Given(a, SS_PA_MAXSCRATCH)) return Refuse(a, SS_NO_MAXSCRATCH, SS_PA_MAXSCRATCH);
  }
  int32_t format = Given(a, SS_PA_DATAFORMAT) ? a.dataFormat : 0;
  if (!NativeFormat(format)) {
    // Checking and forcing take turns for a reason. The given bit is tested while it is still the
    // caller's, and then the value is fixed at 100 and the bit set, so that ssDefinePool takes 100
    // and not its default. Setting the bits before the tests would refuse each such definition.
    for (uint32_t bit : {SS_PA_NEXTSTGPOOL, SS_PA_RECLAIM})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_FORMAT, bit);
    a.reclaim = 100;
    a.givenMask |= SS_PA_RECLAIM;
    for (uint32_t bit : {SS_PA_RECLAIMSTGPOOL, SS_PA_HIGHMIG})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_FORMAT, bit);
    a.highMig = 100;
    a.givenMask |= SS_PA_HIGHMIG;
    for (uint32_t bit : {SS_PA_LOWMIG, SS_PA_MAXSIZE, SS_PA_MIGDELAY, SS_PA_MIGCONTINUE, SS_PA_OVFLOCATION,
                         SS_PA_COPYSTGPOOLS, SS_PA_COPYCONTINUE, SS_PA_CRCDATA, SS_PA_VERIFYDATA})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_FORMAT, bit);
  }
  bool nas = ss::Neighbours().pvrTestNasDevType(className) != 0;
  // The two must agree in both directions: format 1 or 3 needs a NAS device class, and a NAS class
  // needs one of these formats. Format 0 with a NAS class is refused just as format 1 without one.
  if (nas != (format == 1 || format == 3)) {
    TRACE(TR_SSPOOL, "Mismatch between device class (%s) and data format (%u)\n", className,
          static_cast<unsigned>(format));
    return Refuse(a, SS_BAD_FOR_FORMAT, SS_PA_FORMAT_CLASS);
  }
  // The defaults 90 and 70 must match those ssDefinePool stores. Giving just a high mark of 60
  // fails against the default low of 70 and names the high mark; giving just a low mark of 95
  // fails against 90 and names the low one. Equal values pass.
  int32_t high = Given(a, SS_PA_HIGHMIG) ? a.highMig : 90;
  int32_t low = Given(a, SS_PA_LOWMIG) ? a.lowMig : 70;
  if (high < low) return Refuse(a, SS_HIGH_BELOW_LOW, Given(a, SS_PA_HIGHMIG) ? SS_PA_HIGHMIG : SS_PA_LOWMIG);
  int rc = CheckNext(txn, a, poolName, strategy, nextId);
  if (rc == 0) rc = CheckReclaim(txn, a, poolName, reclaimId);
  // Skipped when the attribute is not given, since an empty list would be refused here; the count
  // then stays 0.
  if (rc == 0 && Given(a, SS_PA_COPYSTGPOOLS)) rc = CheckCopyPools(txn, a, poolName, copyIds, copyCount, false);
  if (rc == 0) rc = CheckText(a.description, "description");
  if (rc == 0) rc = CheckText(a.ovfLocation, "overflow location");
  return rc;
}

}  // namespace

namespace ss {

// Runs once the transaction's outcome is known and hands the payload to the end function of its
// kind. The payload is freed here, and the descriptor it points to is the end function's business:
// after a committed definition it lives on in its slot. A null payload is an action that never got
// one.
void PoolActionEnd(ssAction* action, int outcome) {
  auto* p = static_cast<PoolAction*>(action->payload);
  if (p == nullptr) return;
  switch (action->kind) {
    case SS_ACT_DEFINE_POOL: EndDefinePool(p, outcome); break;
    case SS_ACT_DELETE_POOL: EndDeletePool(p, outcome); break;
    case SS_ACT_UPDATE_POOL: EndUpdatePool(p, outcome); break;
    case SS_ACT_RENAME_POOL: EndRenamePool(p, outcome); break;
    default: break;
  }
  PK_FREE(p);
}

}  // namespace ss

// ---------------------------------------------------------------------------
// Define, delete, update, rename
// ---------------------------------------------------------------------------

int ssDefinePool(tmTxnDesc* transaction, const char* administrator, const char* poolName, const char* deviceClass,
                 int poolType, PoolAttribs* attributes) {
  // The order is: lock and check, take an id, attach the action, build the descriptor and put it
  // in a slot, let the store create its part, write both rows, then look for a cycle. A failure
  // part way returns without cleaning up, because the action's end does that when the transaction
  // is aborted. Without attributes an empty structure stands in, so each setting counts as not
  // given.
  PoolAttribs defaults{};
  PoolAttribs& a = attributes != nullptr ? *attributes : defaults;
  a.errorDetail = 0;
  a.errorName[0] = '\0';
  if (!Named(poolName) || std::strlen(poolName) > static_cast<size_t>(kNameMax) || deviceClass == nullptr) {
    OUT_DIAG("Invalid storage pool definition request.~");
    return SS_INTERNAL;
  }
  // Taken before the name is looked up. SIX conflicts with itself and with the IX an update takes,
  // so two definitions of one name cannot both pass the check at the same time.
  if (SsLockUniverse(transaction, sixLock) != 0) return SS_LOCK_REFUSED;
  int rc = FetchPool(transaction, poolName, nullptr);
  if (rc == 0) return SS_POOL_EXISTS;
  if (rc != SS_POOL_NOT_FOUND) return rc;
  int32_t found = 0, strategy = 0, classId = 0, reclaimable = 1;
  if (SsTestClass(transaction, deviceClass, &found, &strategy, &classId, &reclaimable) != 0) return SS_INTERNAL;
  if (found == 0) return SS_NOT_FOUND;
  // Exactly 1 asks for a copy pool; any other value makes a primary pool.
  int copy = poolType == 1 ? 1 : 0;
  int32_t nextId = 0, reclaimId = 0, copyIds[SS_MAX_COPY_POOLS] = {}, copyCount = 0;
  rc = CheckDefinition(transaction, a, poolName, deviceClass, copy, strategy, &nextId, &reclaimId, copyIds,
                       &copyCount);
  if (rc != 0) return rc;
  int32_t poolId = 0;
  // Comes after the checks because the id is used up in a transaction of its own and does not come
  // back if this one aborts.
  rc = AssignPoolId(copy != 0, &poolId);
  if (rc != 0) return rc;
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  PoolAction* action = NewPoolAction(d, SS_ACT_DEFINE_POOL);
  if (action == nullptr) return SS_MEMORY;
  auto* p = static_cast<ssPoolDesc*>(PK_ALLOC(sizeof(ssPoolDesc)));
  // Returning here is clean for the end function: the action exists, but its desc is still null.
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssPoolDesc", static_cast<int>(sizeof(ssPoolDesc)));
    return SS_MEMORY;
  }
  std::memset(p, 0, sizeof *p);
  std::snprintf(p->name, sizeof p->name, "%s", poolName);
  p->poolId = poolId;
  p->strategy = strategy;
  p->classId = classId;
  std::snprintf(p->className, sizeof p->className, "%s", deviceClass);
  p->dataFormat = Given(a, SS_PA_DATAFORMAT) ? a.dataFormat : 0;
  p->nextPoolId = nextId;
  p->reclaimPoolId = reclaimId;
  p->highMig = Given(a, SS_PA_HIGHMIG) ? a.highMig : 90;
  p->lowMig = Given(a, SS_PA_LOWMIG) ? a.lowMig : 70;
  p->migProcess = Given(a, SS_PA_MIGPROCESS) ? a.migProcess : 1;
  p->access = Given(a, SS_PA_ACCESS) ? a.access : 0;
  p->maxSize = Given(a, SS_PA_MAXSIZE) ? a.maxSize : HiLo64{0, 0};
  p->cache = Given(a, SS_PA_CACHE) ? a.cache : 0;
  p->collocate = Given(a, SS_PA_COLLOCATE) ? a.collocate : 0;
  // The default depends on the pool and its class: a primary pool on a reclaimable class gets 60,
  // while a copy pool or one on a class that cannot be reclaimed gets 100.
  p->reclaim = Given(a, SS_PA_RECLAIM) ? a.reclaim : (copy == 0 && reclaimable != 0 ? 60 : 100);
  p->maxScratch = Given(a, SS_PA_MAXSCRATCH) ? a.maxScratch : 0;
  p->reuseDelay = Given(a, SS_PA_REUSEDELAY) ? a.reuseDelay : 0;
  p->migDelay = Given(a, SS_PA_MIGDELAY) ? a.migDelay : 0;
  p->migContinue = Given(a, SS_PA_MIGCONTINUE) ? a.migContinue : 1;
  std::memcpy(p->copyPoolIds, copyIds, sizeof copyIds);
  p->numCopyPools = copyCount;
  p->copyContinue = Given(a, SS_PA_COPYCONTINUE) ? a.copyContinue : 1;
  p->crcData = Given(a, SS_PA_CRCDATA) ? a.crcData : 0;
  p->verifyData = Given(a, SS_PA_VERIFYDATA) ? a.verifyData : 1;
  p->slot = -1;
  // Marks the descriptor as uncommitted while it already takes up a slot, so the place is
  // reserved; EndDefinePool clears the mark.
  p->pending = 1;
  action->poolId = poolId;
  // From here the action owns the descriptor, so the returns below need not free it. It must be
  // set before the descriptor goes into a slot, or an abort would leave it there.
  action->desc = p;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  // Takes the first empty slot under the mutex and stops as soon as p->slot is no longer -1. If it
  // is still -1 afterwards, the server holds as many pools as it can.
  for (int i = 0; i < SS_POOL_SLOTS && p->slot < 0; ++i) {
    if (v->pools[i] == nullptr) {
      v->pools[i] = p;
      p->slot = i;
    }
  }
  pkReleaseMutex(&v->mutex);
  if (p->slot < 0) {
    OUT_DIAG("Maximum pools per server (%d) exceeded.~", SS_POOL_SLOTS);
    return SS_INTERNAL;
  }
  const SsNeighbourVector& n = ss::Neighbours();
  rc = strategy == SS_STRATEGY_DISK ? n.dsCreatePool(p) : strategy == SS_STRATEGY_SEQ ? n.asCreatePool(p) : 0;
  if (rc != 0) return SS_MEMORY;
  // Also set for a strategy without a store, which is harmless, as RemoveExtension then makes no
  // store call.
  action->extension = 1;
  unsigned char date[PACKED_DATE_LENGTH];
  ss::Today(date);
  std::string copyBytes = EncodeCopyList(p->copyPoolIds, p->numCopyPools);
  ColumnVector row[kPoolCols]{};
  PoolRowFrom(*p, Given(a, SS_PA_DESCRIPTION) ? a.description : nullptr,
              Given(a, SS_PA_OVFLOCATION) ? a.ovfLocation : nullptr, date, administrator, copyBytes, row);
  TableHandle *pools = nullptr, *ids = nullptr;
  // Two rows make a pool: one by name with the settings and one from the id to the name. Both must
  // be there, since each way from an id to the settings uses the second to find the first.
  if (ss::OpenTable(transaction, kSsPools, &pools) != 0 || ss::OpenTable(transaction, kSsPoolIds, &ids) != 0)
    return SS_INTERNAL;
  rc = tbInsert(pools, row);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsPools);
  ColumnVector idRow[2] = {tbInt32Column(poolId), tbStringColumn(p->name)};
  rc = tbInsert(ids, idRow);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsPoolIds);
  // The new row has to be in the table for this walk, which starts from the new pool's own id. A
  // refusal leaves the rows to the abort of the transaction.
  if (nextId != 0) {
    rc = CycleExists(transaction, poolId);
    if (rc == SS_NEXT_CYCLE) return Refuse(a, rc, SS_PA_NEXTSTGPOOL);
    if (rc != 0) return rc;
  }
  // The class keeps a count of its pools; ssDeletePool takes the same one off again.
  return ss::ChangeClassPoolCount(transaction, classId, 1);
}

// Deletion is refused while another pool names this one, while it has volumes or while its
// descriptor is open. After that the descriptor is only marked, and the rows are deleted in the
// transaction; EndDeletePool removes the descriptor on commit.
int ssDeletePool(tmTxnDesc* transaction, const char* poolName) {
  if (!Named(poolName)) return SS_POOL_NOT_FOUND;
  if (SsLockUniverse(transaction, sixLock) != 0) return SS_LOCK_REFUSED;
  tb::CopiedRow row(kPoolCols);
  int rc = FetchPool(transaction, poolName, &row);
  if (rc != 0) return rc;
  int32_t poolId = row.Int(1);
  int32_t classId = row.Int(3);
  bool referenced = false;
  rc = ReferenceExists(transaction, poolId, &referenced);
  if (rc != 0) return rc;
  // The sign of the id picks the code, so the user is told whether a primary or a copy pool is
  // still named elsewhere.
  if (referenced) return poolId > 0 ? SS_PRIMARY_REFERENCED : SS_COPY_REFERENCED;
  TableHandle* contents = nullptr;
  if (ss::OpenTable(transaction, kSsPoolContents, &contents) != 0) return SS_INTERNAL;
  ColumnVector c[2]{};
  c[0] = tbInt32Column(poolId);
  // Searches on the pool id alone, the first key column, so any row of the pool counts. Finding
  // one is the refusal, and not found is the result wanted here.
  rc = tbAbbrev(contents, c, 1, nullptr, 0);
  if (rc == 0) return SS_POOL_HAS_VOLS;
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kSsPoolContents);
    return SS_INTERNAL;
  }
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  PoolAction* action = NewPoolAction(d, SS_ACT_DELETE_POOL);
  if (action == nullptr) return SS_MEMORY;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* desc = SlotOf(v, poolId);
  // The open count is tested and the deleting mark set within one hold of the mutex, so no opener
  // that takes the mutex can come in between. On refusal the action keeps poolId 0 and its end
  // leaves the descriptor alone.
  if (desc != nullptr && desc->openCount > 0) {
    pkReleaseMutex(&v->mutex);
    return SS_POOL_IN_USE;
  }
  // A pool without a descriptor can still be deleted from the tables; the action then has nothing
  // to do at the end.
  if (desc != nullptr) {
    desc->deleting = 1;
    action->poolId = poolId;
  }
  pkReleaseMutex(&v->mutex);
  TableHandle *pools = nullptr, *ids = nullptr;
  if (ss::OpenTable(transaction, kSsPools, &pools) != 0 || ss::OpenTable(transaction, kSsPoolIds, &ids) != 0)
    return SS_INTERNAL;
  ColumnVector key[kPoolCols]{};
  key[0] = tbStringColumn(poolName);
  rc = tbDelete(pools, key, nullptr, 0);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 104, rc, kSsPools);
  ColumnVector idKey[2]{};
  idKey[0] = tbInt32Column(poolId);
  rc = tbDelete(ids, idKey, nullptr, 0);
  // A pool without an id row is accepted, as the wanted state is already reached. The main row was
  // read above and must be there.
  if (rc != 0 && rc != TB_NOT_FOUND) return ss::TableFailure(__FILE__, __LINE__, 104, rc, kSsPoolIds);
  return ss::ChangeClassPoolCount(transaction, classId, -1);
}

// The new values go two ways: into the row now and into the action for the descriptor at commit,
// with the given mask deciding for both which settings change. The pool type and class name are
// handed back early, so the caller has them for its message even when the update is refused later.
int ssUpdatePool(tmTxnDesc* transaction, const char* administrator, const char* poolName, PoolAttribs* attributes,
                 int32_t* poolType, char* className) {
  if (attributes == nullptr || !Named(poolName)) return SS_POOL_NOT_FOUND;
  PoolAttribs& a = *attributes;
  a.errorDetail = 0;
  a.errorName[0] = '\0';
  // The universe is locked only with intent, so updates of different pools need not wait for each
  // other. The pool itself gets the exclusive lock if its next pool is to change, and SIX
  // otherwise.
  if (SsLockUniverse(transaction, ixLock) != 0 ||
      SsLockPool(transaction, poolName, Given(a, SS_PA_NEXTSTGPOOL) ? xLock : sixLock) != 0)
    return SS_LOCK_REFUSED;
  tb::CopiedRow row(kPoolCols);
  int rc = FetchPool(transaction, poolName, &row);
  if (rc != 0) return rc;
  int32_t poolId = row.Int(1);
  int32_t strategy = row.Int(2);
  bool copy = poolId < 0;
  if (poolType != nullptr) *poolType = copy ? 1 : 0;
  // If the class name cannot be found, the id takes its place, for example "(12)", and the update
  // goes on.
  if (className != nullptr && SsGetClassName(transaction, row.Int(3), className) != 0)
    std::snprintf(className, SS_CLASS_NAME_SIZE, "(%d)", row.Int(3));
  int32_t format = 0;
  rc = SsGetPoolAttr(transaction, poolId, nullptr, nullptr, nullptr, nullptr, &format);
  if (rc != 0) {
    TRACE(TR_SSPOOL, "SsGetPoolAttr failed. poolId=%d, rc=%d\n", poolId, rc);
    return rc;
  }
  // The same three branches as in CheckDefinition, but the scratch limit is not required, since
  // the row already has one.
  if (copy) {
    for (uint32_t bit : {SS_PA_NEXTSTGPOOL, SS_PA_RECLAIMSTGPOOL, SS_PA_HIGHMIG, SS_PA_LOWMIG, SS_PA_MAXSIZE,
                         SS_PA_CACHE, SS_PA_MIGPROCESS, SS_PA_MIGDELAY, SS_PA_MIGCONTINUE, SS_PA_COPYSTGPOOLS,
                         SS_PA_COPYCONTINUE})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_COPY, bit);
  } else if (strategy == SS_STRATEGY_DISK) {
    for (uint32_t bit : {SS_PA_COLLOCATE, SS_PA_RECLAIM, SS_PA_MAXSCRATCH, SS_PA_REUSEDELAY, SS_PA_RECLAIMSTGPOOL})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_STRATEGY, bit);
  } else {
    for (uint32_t bit : {SS_PA_CACHE, SS_PA_MIGPROCESS})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_STRATEGY, bit);
  }
  if (!NativeFormat(format)) {
    if (strategy == SS_STRATEGY_DISK) return SS_COPY_OF_DISK;
    // The reclamation threshold and high mark were fixed at 100 when such a pool was defined, so
    // they are refused here along with the links and the rest.
    for (uint32_t bit : {SS_PA_NEXTSTGPOOL, SS_PA_RECLAIM, SS_PA_RECLAIMSTGPOOL, SS_PA_HIGHMIG, SS_PA_LOWMIG,
                         SS_PA_MAXSIZE, SS_PA_MIGDELAY, SS_PA_MIGCONTINUE, SS_PA_OVFLOCATION, SS_PA_COPYSTGPOOLS,
                         SS_PA_COPYCONTINUE, SS_PA_CRCDATA, SS_PA_VERIFYDATA})
      if (Given(a, bit)) return Refuse(a, SS_BAD_FOR_FORMAT, bit);
  }
  rc = CheckText(Given(a, SS_PA_DESCRIPTION) ? a.description : nullptr, "description");
  if (rc == 0) rc = CheckText(Given(a, SS_PA_OVFLOCATION) ? a.ovfLocation : nullptr, "overflow location");
  if (rc != 0) return rc;
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  PoolAction* action = NewPoolAction(d, SS_ACT_UPDATE_POOL);
  if (action == nullptr) return SS_MEMORY;
  ssPoolDesc& n = action->values;
  // The ids go straight into the action's values. A name given as empty gives 0, which removes the
  // link when the mask is applied.
  rc = CheckNext(transaction, a, poolName, strategy, &n.nextPoolId);
  if (rc == 0) rc = CheckReclaim(transaction, a, poolName, &n.reclaimPoolId);
  // Here an empty list is allowed and means that the pool is to have no copy pools any more.
  if (rc == 0 && Given(a, SS_PA_COPYSTGPOOLS))
    rc = CheckCopyPools(transaction, a, poolName, n.copyPoolIds, &n.numCopyPools, true);
  if (rc != 0) return rc;
  TableHandle* pools = nullptr;
  if (ss::OpenTable(transaction, kSsPools, &pools) != 0) return SS_INTERNAL;
  ColumnVector key[kPoolCols]{};
  key[0] = tbStringColumn(poolName);
  // The update is a delete followed by an insert, with `row` carrying the unchanged columns
  // across. A refusal from here on leaves the row deleted in this transaction, so the caller must
  // abort and not commit.
  rc = tbDelete(pools, key, nullptr, 0);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 104, rc, kSsPools);
  // A mark that was not given is taken from the stored row. With 90 and 70 stored, setting only
  // the high mark to 60 is refused because 60 is below 70. With neither given the stored pair is
  // not looked at again.
  if (Given(a, SS_PA_HIGHMIG) || Given(a, SS_PA_LOWMIG)) {
    int32_t high = Given(a, SS_PA_HIGHMIG) ? a.highMig : row.Int(5);
    int32_t low = Given(a, SS_PA_LOWMIG) ? a.lowMig : row.Int(6);
    if (high < low) return Refuse(a, SS_HIGH_BELOW_LOW, Given(a, SS_PA_HIGHMIG) ? SS_PA_HIGHMIG : SS_PA_LOWMIG);
  }
  // The copy-continue setting needs a list of copy pools, either given in the same update or
  // already stored in the row.
  if (Given(a, SS_PA_COPYCONTINUE) && !Given(a, SS_PA_COPYSTGPOOLS) && CopyList(row).empty())
    return Refuse(a, SS_COPYCONTINUE_ALONE, SS_PA_COPYCONTINUE);
  // The new values into the row and the action.
  n.highMig = a.highMig;
  // All values are copied whether given or not. That does no harm, because the lines below and
  // EndUpdatePool both look at the mask before they use one.
  n.lowMig = a.lowMig;
  n.migProcess = a.migProcess;
  n.access = a.access;
  n.maxSize = a.maxSize;
  n.cache = a.cache;
  n.collocate = a.collocate;
  n.reclaim = a.reclaim;
  n.maxScratch = a.maxScratch;
  n.reuseDelay = a.reuseDelay;
  n.migDelay = a.migDelay;
  n.migContinue = a.migContinue;
  n.copyContinue = a.copyContinue;
  n.crcData = a.crcData;
  n.verifyData = a.verifyData;
  if (Given(a, SS_PA_NEXTSTGPOOL)) row.SetInt(4, n.nextPoolId);
  if (Given(a, SS_PA_HIGHMIG)) row.SetShort(5, n.highMig);
  if (Given(a, SS_PA_LOWMIG)) row.SetShort(6, n.lowMig);
  if (Given(a, SS_PA_ACCESS)) row.SetShort(7, n.access);
  // Given but empty clears the description to null; not given leaves the stored text as it is.
  if (Given(a, SS_PA_DESCRIPTION)) {
    if (Named(a.description)) row.SetText(8, a.description);
    else row.SetNull(8);
  }
  if (Given(a, SS_PA_MAXSIZE)) row.Set(9, tbInt64Column(n.maxSize.hi, n.maxSize.lo));
  if (Given(a, SS_PA_CACHE)) row.SetShort(10, n.cache);
  if (Given(a, SS_PA_COLLOCATE)) row.SetShort(11, n.collocate);
  if (Given(a, SS_PA_RECLAIM)) row.SetShort(12, n.reclaim);
  if (Given(a, SS_PA_MAXSCRATCH)) row.SetInt(13, n.maxScratch);
  if (Given(a, SS_PA_MIGPROCESS)) row.SetInt(16, n.migProcess);
  if (Given(a, SS_PA_REUSEDELAY)) row.SetInt(17, n.reuseDelay);
  if (Given(a, SS_PA_OVFLOCATION)) {
    if (Named(a.ovfLocation)) row.SetText(18, a.ovfLocation);
    else row.SetNull(18);
  }
  if (Given(a, SS_PA_RECLAIMSTGPOOL)) row.SetInt(19, n.reclaimPoolId);
  if (Given(a, SS_PA_MIGDELAY)) row.SetInt(20, n.migDelay);
  if (Given(a, SS_PA_MIGCONTINUE)) row.SetShort(21, n.migContinue);
  if (Given(a, SS_PA_COPYSTGPOOLS)) {
    // An empty list is stored as null, which CopyList reads back as no copy pools.
    if (n.numCopyPools > 0) row.SetText(23, EncodeCopyList(n.copyPoolIds, n.numCopyPools));
    else row.SetNull(23);
  }
  if (Given(a, SS_PA_COPYCONTINUE)) row.SetShort(24, n.copyContinue);
  if (Given(a, SS_PA_CRCDATA)) row.SetShort(25, n.crcData);
  if (Given(a, SS_PA_VERIFYDATA)) row.SetShort(26, n.verifyData);
  unsigned char date[PACKED_DATE_LENGTH];
  ss::Today(date);
  // The date is binary, so the string is built with an explicit length; a zero byte in it would
  // otherwise cut it short.
  row.SetText(14, std::string(reinterpret_cast<const char*>(date), sizeof date));
  row.SetText(15, administrator != nullptr ? administrator : "");
  action->poolId = poolId;
  // Without the mask the end function would change nothing in the descriptor although the row had
  // changed.
  action->mask = a.givenMask;
  rc = tbInsert(pools, row.Cols());
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsPools);
  // Only a new link can close a cycle, so clearing the next pool needs no walk. The check comes
  // after the insert because it reads the changed row.
  if (Given(a, SS_PA_NEXTSTGPOOL) && Named(a.nextPool)) {
    rc = CycleExists(transaction, poolId);
    if (rc == SS_NEXT_CYCLE) return Refuse(a, rc, SS_PA_NEXTSTGPOOL);
    if (rc != 0) return rc;
  }
  return 0;
}

// Other pools refer to this one by id, so their rows and descriptors need no change: only the
// pool's own two rows and its descriptor carry the name.
int ssRenamePool(tmTxnDesc* transaction, const char* administrator, const char* oldName, const char* newName) {
  if (!Named(oldName) || !Named(newName)) return SS_POOL_NOT_FOUND;
  if (std::strlen(newName) > static_cast<size_t>(kNameMax)) {
    OUT_DIAG("Invalid storage pool name %.40s.~", newName);
    return SS_INTERNAL;
  }
  if (SsLockUniverse(transaction, xLock) != 0) return SS_LOCK_REFUSED;
  tb::CopiedRow row(kPoolCols);
  int rc = FetchPool(transaction, oldName, &row);
  if (rc != 0) return rc;
  // The old row is still there at this point, so renaming a pool to its present name is refused as
  // already existing.
  rc = FetchPool(transaction, newName, nullptr);
  if (rc == 0) return SS_POOL_EXISTS;
  if (rc != SS_POOL_NOT_FOUND) return rc;
  int32_t poolId = row.Int(1);
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  PoolAction* action = NewPoolAction(d, SS_ACT_RENAME_POOL);
  if (action == nullptr) return SS_MEMORY;
  TableHandle *pools = nullptr, *ids = nullptr;
  if (ss::OpenTable(transaction, kSsPools, &pools) != 0 || ss::OpenTable(transaction, kSsPoolIds, &ids) != 0)
    return SS_INTERNAL;
  ColumnVector key[kPoolCols]{};
  key[0] = tbStringColumn(oldName);
  // The name is the key of this table, so the row cannot be changed in place: it is deleted under
  // the old name and inserted under the new one, with the other columns carried over.
  rc = tbDelete(pools, key, nullptr, 0);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 104, rc, kSsPools);
  row.SetText(0, newName);
  unsigned char date[PACKED_DATE_LENGTH];
  ss::Today(date);
  row.SetText(14, std::string(reinterpret_cast<const char*>(date), sizeof date));
  row.SetText(15, administrator != nullptr ? administrator : "");
  rc = tbInsert(pools, row.Cols());
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsPools);
  ColumnVector idRow[2] = {tbInt32Column(poolId), tbStringColumn(newName)};
  // This table is keyed by the id, which stays the same, so here an update in place is enough.
  rc = tbUpdate(ids, idRow, 1);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 103, rc, kSsPoolIds);
  action->poolId = poolId;
  // Kept in the action for EndRenamePool, so an abort leaves the descriptor with its old name.
  std::snprintf(action->newName, sizeof action->newName, "%s", newName);
  return 0;
}

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

// Reads a named pool's row under a shared lock on the pool, given back at once.
static int ReadPoolLocked(tmTxnDesc* transaction, const char* name, tb::CopiedRow* row) {
  if (!Named(name)) return SS_POOL_NOT_FOUND;
  if (SsLockPool(transaction, name, sLock) != 0) return SS_LOCK_REFUSED;
  int rc = FetchPool(transaction, name, row);
  // Released on success and on failure alike. The lock covers just the fetch, so the pool may
  // change before the caller uses the row.
  SsUnlockPool(transaction, name);
  return rc;
}

// On failure the id reads 0, which is no pool's id.
int ssGetPoolId(tmTxnDesc* transaction, const char* name, int32_t* id) {
  if (id != nullptr) *id = 0;
  tb::CopiedRow row(kPoolCols);
  int rc = ReadPoolLocked(transaction, name, &row);
  if (rc != 0) return rc;
  if (id != nullptr) *id = row.Int(1);
  return 0;
}

// The id and strategy are stored before the format is asked for, so they can be set even when the
// call returns an error.
int ssGetPoolInfo(tmTxnDesc* transaction, const char* name, int32_t* id, int32_t* strategy, int32_t* dataFormat) {
  int32_t poolId = 0;
  tb::CopiedRow row(kPoolCols);
  int rc = ReadPoolLocked(transaction, name, &row);
  if (rc != 0) return rc;
  poolId = row.Int(1);
  if (id != nullptr) *id = poolId;
  if (strategy != nullptr) *strategy = row.Int(2);
  if (dataFormat != nullptr) {
    rc = SsGetPoolAttr(transaction, poolId, nullptr, nullptr, nullptr, nullptr, dataFormat);
    if (rc != 0) {
      TRACE(TR_SSPOOL, "SsGetPoolAttr failed, rc=%d\n", rc);
      return rc;
    }
  }
  return 0;
}

// Cannot fail, so it can be used while building a message. It takes the name from the descriptor,
// and where none is found it writes the id in brackets, such as "(5)". The buffer must hold
// SS_POOL_NAME_SIZE bytes.
int ssGetPoolName(tmTxnDesc*, int32_t id, char* buffer) {
  if (buffer == nullptr) return 0;
  ssVars* v = SsAnchor();
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    ssPoolDesc* p = SsFindPool(id);
    if (p != nullptr) {
      std::memcpy(buffer, p->name, SS_POOL_NAME_SIZE);
      pkReleaseMutex(&v->mutex);
      return 0;
    }
    pkReleaseMutex(&v->mutex);
  }
  std::snprintf(buffer, SS_POOL_NAME_SIZE, "(%d)", id);
  return 0;
}

// Brings in a sequential pool that this process does not know yet: read the rows in a transaction
// of its own, build the descriptor, let sequential storage add its part, then put it into a free
// slot. The mutex is not held during the reading, so the slots are looked at before and again
// after it.
int SsLoadPool(int32_t poolId) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_INTERNAL;
  // The server role holds every pool from its definition on.
  if (pkIsServerRole()) return SS_POOL_NOT_FOUND;
  // A descriptor in its slot that the look-up did not find is one the
  // server no longer knows: it is not read again.
  pkAcquireMutex(&v->mutex);
  bool held = SlotOf(v, poolId) != nullptr;
  pkReleaseMutex(&v->mutex);
  if (held) return SS_POOL_NOT_FOUND;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    TrPrintf(__FILE__, __LINE__, "Error beginning SS pool load transaction.\n");
    return SS_INTERNAL;
  }
  char name[SS_POOL_NAME_SIZE] = {};
  tb::CopiedRow row(kPoolCols);
  int rc = PoolNameOfId(txn, poolId, name);
  if (rc == 0) rc = FetchPool(txn, name, &row);
  // The descriptor as the start makes it.
  ssPoolDesc* p = nullptr;
  if (rc == 0 && ss::ReadPool(txn, row.Cols(), &p) != 0) rc = SS_INTERNAL;
  // The id is compared as well as the strategy, so the descriptor cannot end up answering for a
  // different pool than the one asked for.
  if (p != nullptr && (p->poolId != poolId || p->strategy != SS_STRATEGY_SEQ)) {
    // Only sequential pools are loaded so: a disk pool's store keeps
    // volumes of its own that are read at start.
    OUT_DIAG("Storage pool %s(%d) cannot be loaded (strategy %d).~", p->name, poolId, p->strategy);
    rc = SS_INTERNAL;
  }
  // The transaction is ended on each path, also after an error, and an earlier error code is not
  // overwritten by a failure here.
  if (tmEnd(txn) != 0 && rc == 0) {
    TrPrintf(__FILE__, __LINE__, "Error ending SS pool load transaction.\n");
    rc = SS_INTERNAL;
  }
  const SsNeighbourVector& n = ss::Neighbours();
  if (rc == 0 && n.asCreatePool(p) != 0) rc = SS_MEMORY;
  if (rc != 0) {
    if (p != nullptr) {
      // The extension may be absent, if the failure came before it was made, so the store is
      // called only when there is one.
      if (p->asExt != nullptr) n.asDeletePool(p);
      PK_FREE(p);
    }
    // The caller can tell an unknown pool from a failure; all other codes, the memory error
    // included, become 267.
    return rc == SS_POOL_NOT_FOUND ? rc : SS_INTERNAL;
  }
  // Another session may have loaded it meanwhile: the first descriptor in
  // the slots stays.
  pkAcquireMutex(&v->mutex);
  bool known = SlotOf(v, poolId) != nullptr;
  p->slot = -1;
  // The loop does not run at all when the pool is already known, so p->slot stays -1 and the copy
  // just made is discarded below.
  for (int i = 0; i < SS_POOL_SLOTS && p->slot < 0 && !known; ++i) {
    if (v->pools[i] == nullptr) {
      v->pools[i] = p;
      p->slot = i;
    }
  }
  pkReleaseMutex(&v->mutex);
  if (p->slot >= 0) {
    TRACE(TR_SSPOOL, "Storage pool %s(%d) loaded from the database server.\n", p->name, poolId);
    return 0;
  }
  n.asDeletePool(p);
  PK_FREE(p);
  // Losing the race is a success, since the pool is now there. Otherwise -1 means that no slot was
  // free.
  if (known) return 0;
  OUT_DIAG("Maximum pools per server (%d) exceeded.~", SS_POOL_SLOTS);
  return SS_INTERNAL;
}

namespace {

// Runs `use` on the descriptor of the pool under the mutex: 0, or 267 after
// the diagnostic of an unknown pool.
template <typename F>
int WithPool(int32_t id, F use) {
  // `use` runs with the mutex held, so it must not take the mutex itself and should do no more
  // than copy values out. Its return value becomes the result. The message for an unknown pool is
  // put out after the mutex is released.
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_INTERNAL;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPool(id);
  int rc = p != nullptr ? use(p) : SS_INTERNAL;
  pkReleaseMutex(&v->mutex);
  if (p == nullptr) OUT_DIAG("Pool id %d not found.~", id);
  return rc;
}

// The same by name. A null name is printed as an empty string in the message.
template <typename F>
int WithPoolNamed(const char* name, F use) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_INTERNAL;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPoolByName(name);
  int rc = p != nullptr ? use(p) : SS_INTERNAL;
  pkReleaseMutex(&v->mutex);
  if (p == nullptr) OUT_DIAG("Pool id %s not found.~", name != nullptr ? name : "");
  return rc;
}

}  // namespace

int ssGetPoolStrategy(const char* name, int32_t* strategy) {
  return WithPoolNamed(name, [&](ssPoolDesc* p) {
    if (strategy != nullptr) *strategy = p->strategy;
    return 0;
  });
}

// The whole fixed-size field is copied, so the buffer must hold SS_CLASS_NAME_SIZE bytes.
int ssGetDevClassForPool(int32_t id, char* buffer) {
  return WithPool(id, [&](ssPoolDesc* p) {
    if (buffer != nullptr) std::memcpy(buffer, p->className, SS_CLASS_NAME_SIZE);
    return 0;
  });
}

int ssGetPoolCollocation(int32_t id, int32_t* value) {
  return WithPool(id, [&](ssPoolDesc* p) {
    if (value != nullptr) *value = p->collocate;
    return 0;
  });
}

int ssGetPoolAccess(int32_t id, int32_t* access, int32_t expectedStrategy) {
  return WithPool(id, [&](ssPoolDesc* p) {
    // A caller that expects one strategy gets an error for a pool of the other, with its access
    // value left unset.
    if (p->strategy != expectedStrategy) {
      OUT_DIAG("Pool id %d(%d) not requested strategy of %d.~", id, p->strategy, expectedStrategy);
      // The cast makes both returns of the lambda an int, since a lambda without a stated return
      // type needs the same type in each.
      return static_cast<int>(SS_INTERNAL);
    }
    if (access != nullptr) *access = p->access;
    return 0;
  });
}

// An unknown pool gives 0, the same answer as a pool without copy pools, and no message.
int ssPoolHasMultiDest(const char* name) {
  int has = 0;
  ssVars* v = SsAnchor();
  if (v == nullptr) return 0;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPoolByName(name);
  if (p != nullptr) has = p->numCopyPools > 0 ? 1 : 0;
  pkReleaseMutex(&v->mutex);
  return has;
}

// An unknown pool gives 0, so a caller treats it as one that does not allow continuing.
int ssPoolAllowCopyContinue(int32_t id) {
  int allow = 0;
  ssVars* v = SsAnchor();
  if (v == nullptr) return 0;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPool(id);
  if (p != nullptr) allow = p->copyContinue;
  pkReleaseMutex(&v->mutex);
  return allow;
}

int ssPoolGetCpStgList(const char* name, int32_t* ids, int32_t* count) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_POOL_NOT_FOUND;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPoolByName(name);
  if (p == nullptr) {
    pkReleaseMutex(&v->mutex);
    return SS_POOL_NOT_FOUND;
  }
  // The count is held between 0 and the size of the array before it is used as a copy length: -1
  // copies nothing, and a value over the limit copies the full array. The caller's `ids` needs
  // room for SS_MAX_COPY_POOLS entries.
  int32_t n = p->numCopyPools < 0 ? 0 : p->numCopyPools > SS_MAX_COPY_POOLS ? SS_MAX_COPY_POOLS : p->numCopyPools;
  if (ids != nullptr) std::memcpy(ids, p->copyPoolIds, sizeof(int32_t) * static_cast<size_t>(n));
  if (count != nullptr) *count = n;
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Collects the names of the pools that match at least one pattern. On success the list belongs to
// the caller, who frees it in one piece, as the PK_FREE calls here do.
int ssMatchPools(tmTxnDesc* transaction, const char* pattern, char*** pools) {
  if (pools != nullptr) *pools = nullptr;
  if (SsLockUniverse(transaction, sLock) != 0) return SS_LOCK_REFUSED;
  // The comma-separated patterns, upper-cased.
  std::vector<std::string> patterns;
  std::string all = pattern != nullptr ? pattern : "";
  // Splits at the commas and skips empty parts: "a*,,b" gives "A*" and "B". A null or empty
  // pattern gives no patterns, so nothing matches and the result is 321.
  for (size_t at = 0; at <= all.size();) {
    size_t comma = all.find(',', at);
    std::string one = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    for (char& ch : one) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!one.empty()) patterns.push_back(one);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsPools, &h) != 0) return SS_INTERNAL;
  if (ss::ScanWholeTable(h, kSsPools) != 0) return SS_INTERNAL;
  slist list = nullptr;
  std::vector<unsigned char> buffer(kRowBuffer);
  for (;;) {
    ColumnVector row[kPoolCols]{};
    int rc = tbFetchNext(h, row, buffer.data(), kRowBuffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsPools);
      if (list != nullptr) PK_FREE(list);
      return SS_INTERNAL;
    }
    char name[SS_POOL_NAME_SIZE];
    tbTextColumn(row[0], name, sizeof name);
    for (const std::string& p : patterns) {
      if (ss::NameMatches(name, p.c_str())) {
        // The list pointer may change with each name added, so the returned one must be kept. The
        // break below stops at the first matching pattern, so a pool that fits two is listed once.
        list = AddString(name, list);
        if (list == nullptr) return SS_MEMORY;
        break;
      }
    }
  }
  if (list == nullptr) return SS_POOL_NOT_FOUND;
  if (pools != nullptr) *pools = list;
  else PK_FREE(list);
  return 0;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

int ssOpenQueryPool(tmTxnDesc* transaction, PoolQuery* query) {
  if (query == nullptr) return SS_INTERNAL;
  query->transaction = transaction;
  // Cleared before the lock is asked for, so that after a refusal ssGetNextPool sees no handle and
  // reports the end of the query.
  query->handle = nullptr;
  // A caller that already holds the universe lock sets lockHeld, and no second one is taken.
  if (query->lockHeld == 0 && SsLockUniverse(transaction, sLock) != 0) return SS_LOCK_REFUSED;
  if (ss::OpenTable(transaction, kSsPools, &query->handle) != 0) return SS_INTERNAL;
  if (ss::ScanWholeTable(query->handle, kSsPools) != 0) return SS_INTERNAL;
  return 0;
}

namespace {

// Id 0 gives an empty name and an id without a row gives the number in brackets, so a query shows
// a broken reference instead of failing. `out` must hold at least 32 bytes.
void NameOfPoolId(tmTxnDesc* txn, int32_t id, char* out) {
  out[0] = '\0';
  if (id == 0) return;
  if (PoolNameOfId(txn, id, out) != 0) std::snprintf(out, 32, "(%d)", id);
}

}  // namespace

// Returns one matching pool for each call, passing over the rows whose name does not fit the
// pattern. The query structure is filled in place, so a caller has to copy what it wants to keep
// before the next call.
int ssGetNextPool(PoolQuery* query) {
  if (query == nullptr || query->handle == nullptr) return SS_END_OF_QUERY;
  std::vector<unsigned char> buffer(kRowBuffer);
  for (;;) {
    ColumnVector cols[kPoolCols]{};
    int rc = tbFetchNext(query->handle, cols, buffer.data(), kRowBuffer);
    if (rc == TB_NOT_FOUND) return SS_END_OF_QUERY;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsPools);
      return SS_INTERNAL;
    }
    tb::CopiedRow row(kPoolCols);
    row.Take(cols);
    char name[SS_QUERY_NAME_SIZE];
    tbTextColumn(cols[0], name, sizeof name);
    if (!ss::NameMatches(name, query->pattern)) continue;
    tmTxnDesc* t = query->transaction;
    std::memcpy(query->poolName, name, sizeof name);
    query->poolId = row.Int(1);
    query->strategy = row.Int(2);
    query->poolType = query->poolId < 0 ? 1 : 0;
    if (SsGetClassName(t, row.Int(3), query->className) != 0)
      std::snprintf(query->className, sizeof query->className, "(%d)", row.Int(3));
    // Without detail the fields below are not touched and still hold what was in the structure
    // before.
    if (query->detail == 0) return 0;
    NameOfPoolId(t, row.Int(4), query->nextPool);
    NameOfPoolId(t, row.Null(19) ? 0 : row.Int(19), query->reclaimPool);
    query->highMig = row.Int(5);
    query->lowMig = row.Int(6);
    // A null column shows the same value a definition would store by default: delay 0 and continue
    // 1 here, and further down copy-continue 1, CRC 0 and verify 1.
    query->migDelay = row.Null(20) ? 0 : row.Int(20);
    query->migContinue = row.Null(21) ? 1 : row.Int(21);
    query->migProcess = row.Int(16);
    query->access = row.Int(7);
    std::snprintf(query->description, sizeof query->description, "%s", row.Text(8).c_str());
    query->status[0] = query->status[1] = query->status[2] = 0.0;
    query->maxSize = cols[9].type == TB_COL_INT64 ? HiLo64{cols[9].value, cols[9].high} : HiLo64{0, 0};
    std::snprintf(query->admin, sizeof query->admin, "%s", row.Text(15).c_str());
    std::memset(query->date, 0, sizeof query->date);
    std::string date = row.Text(14);
    // Copies the shorter of the two lengths, so a short or empty column leaves zeros behind and a
    // long one does not overrun the field.
    std::memcpy(query->date, date.data(), date.size() < sizeof query->date ? date.size() : sizeof query->date);
    query->dataFormat = row.Null(22) ? 0 : row.Int(22);
    std::vector<int32_t> copies = CopyList(row);
    query->numCopyPools = static_cast<int32_t>(copies.size());
    // CopyList gives at most SS_MAX_COPY_POOLS ids, which bounds the index.
    for (size_t i = 0; i < copies.size(); ++i) NameOfPoolId(t, copies[i], query->copyPools[i]);
    query->copyContinue = row.Null(24) ? 1 : row.Int(24);
    // Settings that do not apply to the pool's strategy are shown as 0 even if the row has a
    // value: cache is for disk, and collocation, reclamation and scratch are for sequential pools.
    query->cache = query->strategy == SS_STRATEGY_DISK ? row.Int(10) : 0;
    bool seq = query->strategy == SS_STRATEGY_SEQ;
    query->collocate = seq ? row.Int(11) : 0;
    query->reclaim = seq ? row.Int(12) : 0;
    query->maxScratch = seq ? row.Int(13) : 0;
    query->reuseDelay = row.Int(17);
    query->crcData = row.Null(25) ? 0 : row.Int(25);
    query->verifyData = row.Null(26) ? 1 : row.Int(26);
    std::snprintf(query->ovfLocation, sizeof query->ovfLocation, "%s", row.Text(18).c_str());
    return 0;
  }
}

// Only forgets the handle, after which ssGetNextPool reports the end. No lock is released here.
void ssCloseQueryPool(PoolQuery* query) {
  if (query != nullptr) query->handle = nullptr;
}

// ---------------------------------------------------------------------------
// Storage agents' pool information and the path tests
// ---------------------------------------------------------------------------

int ssNetGetStgPoolInfo(int32_t poolId, int32_t* collocation, int32_t* maxScratch, int32_t* definedVolumes,
                        int32_t* emptyVolumes, int32_t* scratchVolumes, int32_t* reservedScratch,
                        int32_t* devClassId, uint16_t* access, uint16_t* dataFormat) {
  // All values are read within one hold of the mutex, so the counts belong together. Each output
  // may be null if it is not wanted.
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_INTERNAL;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPool(poolId);
  if (p == nullptr) {
    pkReleaseMutex(&v->mutex);
    OUT_DIAG("Pool id %d not found.~", poolId);
    return SS_POOL_NOT_FOUND;
  }
  if (p->strategy != SS_STRATEGY_SEQ) {
    pkReleaseMutex(&v->mutex);
    OUT_DIAG("Pool id %d not sequential-archival strategy.~", poolId);
    return SS_INTERNAL;
  }
  // The volume counts are in the sequential extension; without one they are reported as 0.
  const asPoolDesc* e = p->asExt;
  if (collocation != nullptr) *collocation = p->collocate;
  if (maxScratch != nullptr) *maxScratch = p->maxScratch;
  if (definedVolumes != nullptr) *definedVolumes = e != nullptr ? e->definedVols : 0;
  if (emptyVolumes != nullptr) *emptyVolumes = e != nullptr ? e->emptyVols : 0;
  if (scratchVolumes != nullptr) *scratchVolumes = e != nullptr ? e->scratchVols : 0;
  if (reservedScratch != nullptr) *reservedScratch = e != nullptr ? e->reservedScratchVols : 0;
  if (devClassId != nullptr) *devClassId = p->classId;
  if (access != nullptr) *access = static_cast<uint16_t>(p->access);
  if (dataFormat != nullptr) *dataFormat = static_cast<uint16_t>(p->dataFormat);
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Lets a storage agent report a change to a volume count of a pool. One number codes both the
// counter and the direction, and the extension must exist because the counters are in it.
int ssNetUpdateStgPoolInfo(int32_t poolId, uint32_t action) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_INTERNAL;
  if (action > 7) {
    OUT_DIAG("Unknown update stgpool info action %d~.", static_cast<int>(action));
    return SS_INTERNAL;
  }
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPool(poolId);
  if (p == nullptr || p->strategy != SS_STRATEGY_SEQ || p->asExt == nullptr) {
    pkReleaseMutex(&v->mutex);
    if (p == nullptr) OUT_DIAG("Pool id %d not found.~", poolId);
    else OUT_DIAG("Pool id %d not sequential-archival strategy.~", poolId);
    return SS_INTERNAL;
  }
  asPoolDesc* e = p->asExt;
  // The order of this array is part of the action's meaning. Actions 0 to 3 add one and 4 to 7
  // take one off, with the remainder by 4 picking the counter: action 6 gives 6 % 4 = 2, so
  // scratchVols goes down by one.
  int32_t* counters[4] = {&e->definedVols, &e->emptyVols, &e->scratchVols, &e->reservedScratchVols};
  *counters[action % 4] += action < 4 ? 1 : -1;
  pkReleaseMutex(&v->mutex);
  // The agent's volume filled or emptied: migration and reclamation look at
  // the pool again, as they do after the server's own stores.
  asNotifyPool(poolId);
  return 0;
}

// No agent name means no path and is not an error. The flag is cleared first, so it reads 0
// whenever the call returns 267.
int ssLANFreePathtoPool(const char* agentName, int32_t poolId, int* hasPath) {
  if (hasPath != nullptr) *hasPath = 0;
  if (agentName == nullptr || agentName[0] == '\0') return 0;
  char className[SS_CLASS_NAME_SIZE];
  if (ssGetDevClassForPool(poolId, className) != 0) return SS_INTERNAL;
  int flag = 0;
  if (ss::Neighbours().pvrTestLanFreePath(agentName, className, &flag) != 0) return SS_INTERNAL;
  if (hasPath != nullptr) *hasPath = flag;
  return 0;
}

int ssSrvFreePathtoPool(tmTxnDesc* transaction, const char* poolName, int* hasPath, int32_t poolId) {
  if (hasPath != nullptr) *hasPath = 0;
  const SsNeighbourVector& n = ss::Neighbours();
  // Without this service the answer is no path, returned as a success before any pool is looked
  // up.
  if (n.spiAvailable(3) == 0) return 0;
  int32_t id = poolId;
  // A given name wins over the id passed in, which is used when the name is null or empty.
  if (Named(poolName)) {
    int rc = ssGetPoolInfo(transaction, poolName, &id, nullptr, nullptr);
    if (rc != 0) return rc;
  }
  int32_t format = 0;
  char className[SS_CLASS_NAME_SIZE];
  if (SsGetPoolAttr(transaction, id, nullptr, nullptr, nullptr, nullptr, &format) != 0) return SS_INTERNAL;
  // Only data format 2 can have such a path; for the other formats the answer stays 0 and the
  // device class is not asked.
  if (format != 2) return 0;
  if (ssGetDevClassForPool(id, className) != 0) return SS_INTERNAL;
  int flag = 0;
  if (n.pvrTestSrvFreePath(className, &flag) != 0) return SS_INTERNAL;
  if (hasPath != nullptr) *hasPath = flag;
  return 0;
}
