// The aggregate tables of bitfile services (which aggregates hold a logical
// file, which files an aggregate holds, its sizes) and the transaction locks
// of logical files and aggregates; the pending shrink and the clean-up of
// deleted aggregates that the transaction applies at prepare. See
// bitfile/README.md for the lock order.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace {

// Holds the key text by value. The lock asks below point into it, so a Key must outlive the call
// that its text and length are passed to.
struct Key {
  char text[24];
  uint16_t length;
};

// Turns a 64-bit id into the text form used in lock names. The assertion ties the buffer size to
// what af::IdKey may write, so a longer id key stops the build instead of overrunning the buffer.
Key KeyOf(uint64_t id) {
  static_assert(sizeof(Key::text) >= af::kIdKeySize);
  Key k;
  k.length = static_cast<uint16_t>(af::IdKey(id, k.text));
  return k;
}

// Reports the table's own return code in message 101 and hands callers BF_INTERNAL, so they can
// pass the result straight up without reporting it again.
int Open(tmTxnDesc* t, const char* table, TableHandle** h) {
  int rc = tbOpen(t, table, h);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return BF_INTERNAL;
}

// A growing array of T, doubling from `initial`.
template <typename T>
struct Growing {
  // There is no destructor: whoever holds the array must call Free or hand items on to a caller,
  // who then releases it with PK_FREE. Elements are moved with memcpy, so T must be trivially
  // copyable.
  T* items = nullptr;
  int32_t count = 0;
  int32_t room = 0;
  // Appends a copy of v. With initial 8 the room goes 0, 8, 16, 32, so the ninth Add copies eight
  // elements into a new block of sixteen.
  int Add(const T& v, int32_t initial, const char* label) {
    if (count == room) {
      int32_t bigger = room == 0 ? initial : room * 2;
      auto* grown = static_cast<T*>(PK_ALLOC(sizeof(T) * static_cast<size_t>(bigger)));
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, label, static_cast<int>(sizeof(T) * static_cast<size_t>(bigger)));
        // A failed Add drops everything gathered so far. Callers therefore return without freeing
        // this array, but must still free any other array and release the locks they hold.
        Free();
        return BF_NO_MEMORY;
      }
      if (items != nullptr) {
        std::memcpy(grown, items, sizeof(T) * static_cast<size_t>(count));
        PK_FREE(items);
      }
      items = grown;
      room = bigger;
    }
    items[count++] = v;
    return 0;
  }
  void Free() {
    if (items != nullptr) PK_FREE(items);
    items = nullptr;
    count = room = 0;
  }
};

// Low and high bounds are equal on the first two columns, so the scan that follows returns just
// the rows with this server and id, whatever their third column. The second column is the
// aggregate id in kBfSuper and the logical file id in kBfAggregated.
int BoundTwo(TableHandle* h, const char* table, int32_t srvId, uint64_t id) {
  ColumnVector low[2] = {tbInt32Column(srvId), I64(id)};
  ColumnVector high[2] = {tbInt32Column(srvId), I64(id)};
  if (tbSearchBounds(h, low, 2, 0, high, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return BF_INTERNAL;
  }
  return 0;
}

// Keeps a full log apart from other delete errors, so the caller of the clean-up sees BF_LOG_FULL
// rather than a general internal error.
int DeleteFailure(int rc, const char* table) {
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return BF_LOG_FULL;
  }
  outMsgf(104, __FILE__, __LINE__, rc, table);
  return BF_INTERNAL;
}

// The buffer must hold 24 bytes; the largest 64-bit value takes 20 digits and the terminator. The
// result is the buffer itself, so two values in one trace call need two buffers.
const char* Text64(uint64_t v, char* buffer) {
  std::snprintf(buffer, 24, "%llu", static_cast<unsigned long long>(v));
  return buffer;
}

}  // namespace

// --- Locks -------------------------------------------------------------------

int BfLockObject(tmTxnDesc* t, int32_t srvId, uint64_t logBfId, int mode) {
  Key k = KeyOf(logBfId);
  TRACE(TR_BFLOCK, "Acquiring lock (%s) for object SrvId=%d, SubBfId=(%u,%u).\n", tmLockMode(mode), srvId,
        Hi(logBfId), Lo(logBfId));
  // A refusal comes back as -1, not as a BF_ code; callers translate it to BF_LOCK_REFUSED. A
  // granted lock stays with the transaction until it is unlocked or the transaction ends.
  if (BfTmLock(t, BF_LOCK_OBJECT, static_cast<uint32_t>(srvId), k.text, k.length, mode, 1) != TM_LOCK_GRANTED) {
    TRACE(TR_BFLOCK, "Lock acquisition (%s) failed for object SrvId=%u, SubBfId=(%u,%u).\n", tmLockMode(mode),
          static_cast<unsigned>(srvId), Hi(logBfId), Lo(logBfId));
    return -1;
  }
  return 0;
}

void BfUnlockObject(tmTxnDesc* t, int32_t srvId, uint64_t logBfId) {
  Key k = KeyOf(logBfId);
  TRACE(TR_BFLOCK, "Releasing shared lock on object SrvId=%d, SubBfId=(%u,%u).\n", srvId, Hi(logBfId), Lo(logBfId));
  BfTmUnlock(t, BF_LOCK_OBJECT, static_cast<uint32_t>(srvId), k.text, k.length);
}

// Same contract as BfLockObject, in a separate lock class, so a file and an aggregate with the
// same id do not share a lock.
int BfLockAggregate(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int mode) {
  Key k = KeyOf(aggrId);
  TRACE(TR_BFLOCK, "Acquiring lock (%s) for aggregate SrvId=%d, SuperBfId=(%u,%u).\n", tmLockMode(mode), srvId,
        Hi(aggrId), Lo(aggrId));
  if (BfTmLock(t, BF_LOCK_AGGREGATE, static_cast<uint32_t>(srvId), k.text, k.length, mode, 1) != TM_LOCK_GRANTED) {
    TRACE(TR_BFLOCK, "Lock acquisition (%s) failed for aggregate SrvId=%u, SuperBfId=(%u,%u).\n", tmLockMode(mode),
          static_cast<unsigned>(srvId), Hi(aggrId), Lo(aggrId));
    return -1;
  }
  return 0;
}

void BfUnlockAggregate(tmTxnDesc* t, int32_t srvId, uint64_t aggrId) {
  Key k = KeyOf(aggrId);
  TRACE(TR_BFLOCK, "Releasing shared lock on aggregate SrvId=%d, SuperBfId=(%d,%d).\n", srvId,
        static_cast<int>(Hi(aggrId)), static_cast<int>(Lo(aggrId)));
  BfTmUnlock(t, BF_LOCK_AGGREGATE, static_cast<uint32_t>(srvId), k.text, k.length);
}

// --- Look-ups ----------------------------------------------------------------

int bfResolveSuperBitfile(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, uint64_t** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  // No lock is taken here; a caller that needs a stable member list must already hold one. On
  // success the caller owns the list and frees it with PK_FREE; on any other result it stays null.
  TableHandle* h = nullptr;
  int rc = Open(t, kBfSuper, &h);
  if (rc == 0) rc = BoundTwo(h, kBfSuper, srvId, aggrId);
  if (rc != 0) return rc;
  Growing<uint64_t> ids;
  for (;;) {
    ColumnVector row[3]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      ids.Free();
      outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
      return BF_INTERNAL;
    }
    if (ids.Add(Get64(row[2]), 300, "Bitfile id list buffer") != 0) return BF_NO_MEMORY;
  }
  // An empty scan never allocated, so there is nothing to free on this path.
  if (ids.count == 0) return BF_NOT_FOUND;
  *list = ids.items;
  *count = ids.count;
  return 0;
}

// Without an expected aggregate, a locked look-up locks and fetches again each aggregate the scan
// finds.
int bfGetSubBitfileInfo(tmTxnDesc* t, int32_t srvId, uint64_t logBfId, int mode, SubBitfileInfo** list,
                        int32_t* count) {
  return BfGetSubBitfileInfoExpecting(t, srvId, logBfId, mode, 0, list, count);
}

// Finds the aggregates that hold a logical file. With mode 0 the scan alone gives the answer.
// Otherwise the object is locked, the scan yields aggregate ids, and each row is read again once
// its aggregate is locked, because it may have changed or gone before that. A row of expectAggr
// skips the second read. The locks are kept on return, and the caller frees the list with PK_FREE.
int BfGetSubBitfileInfoExpecting(tmTxnDesc* t, int32_t srvId, uint64_t logBfId, int mode, uint64_t expectAggr,
                                 SubBitfileInfo** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  if (mode == 0) expectAggr = 0;
  TableHandle* h = nullptr;
  int rc = 0;
  if (mode != 0) {
    // The object's lock (and the expected aggregate's, in that order, as
    // they are always taken) and the open go together: one round trip
    // through the storage agent.
    Key k = KeyOf(logBfId), a = KeyOf(expectAggr);
    // The second ask is always filled in, but the count passed below leaves it out when no
    // aggregate is expected.
    const TmLockAsk asks[2] = {{BF_LOCK_OBJECT, static_cast<uint32_t>(srvId), k.text, k.length, mode},
                               {BF_LOCK_AGGREGATE, static_cast<uint32_t>(srvId), a.text, a.length, mode}};
    TRACE(TR_BFLOCK, "Acquiring lock (%s) for object SrvId=%d, SubBfId=(%u,%u).\n", tmLockMode(mode), srvId,
          Hi(logBfId), Lo(logBfId));
    if (expectAggr != 0)
      TRACE(TR_BFLOCK, "Acquiring lock (%s) for aggregate SrvId=%d, SuperBfId=(%u,%u).\n", tmLockMode(mode), srvId,
            Hi(expectAggr), Lo(expectAggr));
    int opened = TB_NOT_AVAILABLE;
    // Lock and open report separately: the return value speaks for the locks, opened for the
    // table. A granted lock can thus still come with a failed open, which is handled after the
    // refusal.
    if (BfTmLockAndOpen(t, asks, expectAggr != 0 ? 2 : 1, kBfAggregated, &h, &opened) != TM_LOCK_GRANTED) {
      TRACE(TR_BFLOCK, "Lock acquisition (%s) failed for object SrvId=%u, SubBfId=(%u,%u).\n", tmLockMode(mode),
            static_cast<unsigned>(srvId), Hi(logBfId), Lo(logBfId));
      return BF_LOCK_REFUSED;
    }
    if (opened != 0) {
      outMsgf(101, __FILE__, __LINE__, opened, kBfAggregated);
      rc = BF_INTERNAL;
    }
  } else {
    // Unlocked look-ups follow one another in one transaction (a retrieve's,
    // object after object): each takes the handle the last gave back.
    rc = af::OpenReused(t, kBfAggregated, &h);
  }
  // Gives the reusable handle back on every return path below, errors included. It acts only for
  // an unlocked look-up whose open succeeded; a handle opened along with the locks is not passed
  // to af::Release.
  struct GiveBack {
    tmTxnDesc* t;
    TableHandle* const& h;
    bool reused;
    ~GiveBack() {
      if (reused && h != nullptr) af::Release(t, h);
    }
  } giveBack{t, h, mode == 0 && rc == 0};
  if (rc == 0) {
    tbScanDirection(h, 1);
    rc = BoundTwo(h, kBfAggregated, srvId, logBfId);
  }
  if (rc != 0) return rc;
  // The aggregate ids first: the locked re-fetches must not disturb the scan.
  // Unlocked, the rows scanned are the answer.
  Growing<uint64_t> aggrs;
  Growing<SubBitfileInfo> found;
  for (;;) {
    ColumnVector row[5]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      aggrs.Free();
      found.Free();
      outMsgf(106, __FILE__, __LINE__, rc, kBfAggregated);
      return BF_INTERNAL;
    }
    // Every id is collected, settled or not, because the number of rows seen is needed at the end.
    // On failure aggrs has already freed itself, so only found is left to release.
    if (aggrs.Add(Get64(row[2]), 8, "Sub-bitfile information list buffer") != 0) {
      found.Free();
      return BF_NO_MEMORY;
    }
    // A row scanned under its aggregate's lock (none asked, or the
    // expected aggregate's, held since before the scan) is the answer.
    bool settled = mode == 0 || (expectAggr != 0 && Get64(row[2]) == expectAggr);
    if (settled && found.Add(SubBitfileInfo{Get64(row[2]), Get64(row[3]), Get64(row[4])}, 8,
                             "Sub-bitfile information list buffer") != 0) {
      aggrs.Free();
      return BF_NO_MEMORY;
    }
  }
  // Rows read here go behind those settled during the scan, so the list is not in scan order. With
  // aggregates 5, 7 and 9 scanned and 7 expected, the result is 7, 5, 9.
  for (int32_t i = 0; mode != 0 && i < aggrs.count; ++i) {
    uint64_t aggrId = aggrs.items[i];
    if (expectAggr != 0 && aggrId == expectAggr) continue;  // taken as scanned
    if (BfLockAggregate(t, srvId, aggrId, mode) != 0) {
      found.Free();
      aggrs.Free();
      return BF_LOCK_REFUSED;
    }
    // The first three columns form the full key of the row; the fetch fills in the other two, now
    // read under the aggregate's lock.
    ColumnVector row[5] = {tbInt32Column(srvId), I64(logBfId), I64(aggrId)};
    rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    // The row disappeared between the scan and the lock, so the file is no longer in this
    // aggregate. That is an ordinary outcome, not an error.
    if (rc == TB_NOT_FOUND) continue;
    if (rc != 0) {
      found.Free();
      aggrs.Free();
      outMsgf(106, __FILE__, __LINE__, rc, kBfAggregated);
      return BF_INTERNAL;
    }
    SubBitfileInfo e{aggrId, Get64(row[3]), Get64(row[4])};
    if (found.Add(e, 8, "Sub-bitfile information list buffer") != 0) {
      aggrs.Free();
      return BF_NO_MEMORY;
    }
  }
  // The count must be saved first, since Free sets it to zero.
  int32_t rows = aggrs.count;
  aggrs.Free();
  // Both cases return BF_NOT_FOUND with a null list; the count tells them apart. It is 0 when the
  // scan saw no row, and -1 when it saw rows but none was left once its aggregate was locked.
  if (found.count == 0) {
    *count = rows > 0 ? -1 : 0;
    return BF_NOT_FOUND;
  }
  *list = found.items;
  *count = found.count;
  return 0;
}

// Hands over, for the next retrieve, the locks that BfGetSubBitfileInfoExpecting would ask for:
// object first, then the expected aggregate, with the same table and server 0. The two places must
// be kept in step. With mode 0 there is no lock to ask for.
void BfLockAheadOfRetrieve(uint64_t logBfId, int mode, uint64_t expectAggr) {
  if (mode == 0 || logBfId == 0) return;
  Key k = KeyOf(logBfId), a = KeyOf(expectAggr);
  const TmLockAsk asks[2] = {{BF_LOCK_OBJECT, 0, k.text, k.length, mode}, {BF_LOCK_AGGREGATE, 0, a.text, a.length, mode}};
  smLockAheadOfNextRetrieve(logBfId, asks, expectAggr != 0 ? 2 : 1, kBfAggregated);
}

// Companion of BfLockAheadOfRetrieve for the scan itself. If BoundTwo's bounds change, these must
// change with them.
void BfScanAheadOfRetrieve(uint64_t logBfId) {
  if (logBfId == 0) return;
  // The bounds BfGetSubBitfileInfoExpecting sets (BoundTwo, server 0).
  ColumnVector low[2] = {tbInt32Column(0), I64(logBfId)};
  ColumnVector high[2] = {tbInt32Column(0), I64(logBfId)};
  smScanAheadOfNextRetrieve(logBfId, low, 2, 0, high, 2, 0);
}

// Lists the files of an aggregate with their details. kBfSuper supplies the file ids, and for each
// one the matching kBfAggregated row supplies the other two values. The shared lock covers the
// whole walk, so both tables are read in one state, and every path after the lock releases it.
int bfGetSuperBitfileInfo(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, SubBitfileInfo** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  if (BfLockAggregate(t, srvId, aggrId, sLock) != 0) return BF_LOCK_REFUSED;
  TableHandle *super = nullptr, *aggregated = nullptr;
  int rc = Open(t, kBfSuper, &super);
  if (rc == 0) rc = Open(t, kBfAggregated, &aggregated);
  if (rc == 0) rc = BoundTwo(super, kBfSuper, srvId, aggrId);
  if (rc != 0) {
    BfUnlockAggregate(t, srvId, aggrId);
    return rc;
  }
  Growing<SubBitfileInfo> files;
  for (;;) {
    ColumnVector row[3]{};
    rc = tbFetchNext(super, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    uint64_t logBfId = Get64(row[2]);
    ColumnVector a[5] = {tbInt32Column(srvId), I64(logBfId), I64(aggrId)};
    // The fetch runs only if the scan step succeeded. Both failures share the clean-up, and rc
    // still being 0 shows that it was the kBfAggregated row that is missing. A file listed in one
    // table but not the other fails the whole call rather than being skipped.
    if (rc != 0 || tbFetch(aggregated, a, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) {
      if (rc == 0)
        OUT_DIAG("Missing information for logBfId %u.%u in srvId %d, superBfId %u.%u.~", Hi(logBfId), Lo(logBfId),
                 srvId, Hi(aggrId), Lo(aggrId));
      else
        outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
      files.Free();
      BfUnlockAggregate(t, srvId, aggrId);
      return BF_INTERNAL;
    }
    SubBitfileInfo e{logBfId, Get64(a[3]), Get64(a[4])};
    if (files.Add(e, 512, "ResultBuf") != 0) {
      BfUnlockAggregate(t, srvId, aggrId);
      return BF_NO_MEMORY;
    }
  }
  // The lock is dropped before the list is returned, so the list describes the aggregate as it was
  // during the call and may go out of date afterwards.
  BfUnlockAggregate(t, srvId, aggrId);
  if (files.count == 0) return BF_NOT_FOUND;
  *list = files.items;
  *count = files.count;
  return 0;
}

// Reads the sizes and file count of one aggregate. A nonzero mode takes the aggregate's lock and
// leaves it held, even if the row is not found; mode 0 is for callers that already hold it or need
// none. Outputs may be null and are written only on success.
int BfGetAggrAttributes(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int mode, uint64_t* aggrSize,
                        uint64_t* logSize, int32_t* numFiles) {
  if (mode != 0 && BfLockAggregate(t, srvId, aggrId, mode) != 0) return BF_LOCK_REFUSED;
  TableHandle* h = nullptr;
  int rc = Open(t, kBfAggrAttributes, &h);
  if (rc != 0) return rc;
  ColumnVector row[5] = {tbInt32Column(srvId), I64(aggrId)};
  rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBfAggrAttributes);
    return BF_INTERNAL;
  }
  if (aggrSize != nullptr) *aggrSize = Get64(row[2]);
  if (logSize != nullptr) *logSize = Get64(row[3]);
  if (numFiles != nullptr) *numFiles = tbIntColumn(row[4], 0);
  return 0;
}

int bfGetAggrNumFiles(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int32_t* count) {
  *count = 0;
  if (BfLockAggregate(t, srvId, aggrId, sLock) != 0) return BF_LOCK_REFUSED;
  // Mode 0, because the lock was just taken above. It is released below whatever the result, and
  // the count stays 0 unless the row is found.
  int rc = BfGetAggrAttributes(t, srvId, aggrId, 0, nullptr, nullptr, count);
  BfUnlockAggregate(t, srvId, aggrId);
  return rc;
}

// Returns one file of the aggregate, without promising which. The caller starts with a null handle
// and passes the same one again, so the table is opened once for a series of calls.
int bfGetOneSubBfId(tmTxnDesc* t, TableHandle** handle, int32_t srvId, uint64_t aggrId, uint64_t* id) {
  *id = 0;
  if (*handle == nullptr) {
    int rc = Open(t, kBfSuper, handle);
    if (rc != 0) return rc;
  }
  TRACE(TR_BFAGGR, "Getting one sub-bitfile id for the super bitfile id %u.%u\n", Hi(aggrId), Lo(aggrId));
  if (BfLockAggregate(t, srvId, aggrId, sLock) != 0) return BF_LOCK_REFUSED;
  ColumnVector row[3] = {tbInt32Column(srvId), I64(aggrId)};
  // Only two of the three columns are given, so a row of the aggregate matches on its leading
  // columns and its file id comes back in the third.
  int rc = tbAbbrev(*handle, row, 2, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  // Unlocking before looking at rc means that found, not found and failed all release the lock.
  BfUnlockAggregate(t, srvId, aggrId);
  if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
    return BF_INTERNAL;
  }
  *id = Get64(row[2]);
  TRACE(TR_BFAGGR, "The sub-bitfile id gotten is %u.%u\n", Hi(*id), Lo(*id));
  return 0;
}

// Finds the aggregates that share a file with this one. The first member file that still has a
// kBfAggregated row decides the answer; later files are not looked at. A list that is returned has
// at least two ids and may include aggrId itself, so callers must skip it. With a nonzero mode the
// locks on the aggregates found stay held.
int BfGetAliases(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int mode, uint64_t** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  TableHandle *super = nullptr, *aggregated = nullptr;
  int rc = Open(t, kBfSuper, &super);
  if (rc == 0) rc = Open(t, kBfAggregated, &aggregated);
  if (rc == 0) rc = BoundTwo(super, kBfSuper, srvId, aggrId);
  if (rc != 0) return rc;
  Growing<uint64_t> files;
  for (;;) {
    ColumnVector row[3]{};
    rc = tbFetchNext(super, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      files.Free();
      outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
      return BF_INTERNAL;
    }
    if (files.Add(Get64(row[2]), 8, "Alias id list buffer") != 0) return BF_NO_MEMORY;
  }
  for (int32_t f = 0; f < files.count; ++f) {
    uint64_t logBfId = files.items[f];
    // The object is locked before the aggregates its rows name, the same order as in
    // BfGetSubBitfileInfoExpecting. Reversing it here could deadlock the two.
    if (BfLockObject(t, srvId, logBfId, sLock) != 0) {
      files.Free();
      return BF_LOCK_REFUSED;
    }
    rc = BoundTwo(aggregated, kBfAggregated, srvId, logBfId);
    if (rc != 0) {
      files.Free();
      BfUnlockObject(t, srvId, logBfId);
      return rc;
    }
    Growing<uint64_t> aliases;
    uint64_t first = 0;
    int32_t seen = 0;
    for (;;) {
      ColumnVector row[5]{};
      rc = tbFetchNext(aggregated, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc == TB_NOT_FOUND) break;
      uint64_t id = Get64(row[2]);
      // The value -1 marks a refused lock, so that it shares the clean-up below with a failed
      // fetch. The lock manager's refusal was already traced, hence no message for it.
      if (rc == 0 && mode != 0 && BfLockAggregate(t, srvId, id, mode) != 0) rc = -1;
      if (rc != 0) {
        if (rc != -1) outMsgf(106, __FILE__, __LINE__, rc, kBfAggregated);
        aliases.Free();
        files.Free();
        BfUnlockObject(t, srvId, logBfId);
        return rc == -1 ? BF_LOCK_REFUSED : BF_INTERNAL;
      }
      // The first id is only remembered, since a file in a single aggregate has no aliases and
      // needs no list. For rows 5 and 9, the first sets first to 5, and the second adds 5 and then
      // 9.
      if (++seen == 1) {
        first = id;
        continue;
      }
      if (seen == 2 && aliases.Add(first, 8, "Alias id list buffer") != 0) {
        files.Free();
        BfUnlockObject(t, srvId, logBfId);
        return BF_NO_MEMORY;
      }
      if (aliases.Add(id, 8, "Alias id list buffer") != 0) {
        files.Free();
        BfUnlockObject(t, srvId, logBfId);
        return BF_NO_MEMORY;
      }
    }
    BfUnlockObject(t, srvId, logBfId);
    if (seen == 0) continue;  // the file has no row: try the next one
    files.Free();
    // With one row nothing was added to aliases, so there is no list to free. The search ends here
    // even though other member files remain.
    if (seen == 1) return BF_NOT_FOUND;
    *list = aliases.items;
    *count = aliases.count;
    return 0;
  }
  // Reached when the aggregate has no files or none of them has a row.
  files.Free();
  return BF_NOT_FOUND;
}

// --- The pending shrink and the deleted aggregates ------------------------------

int BfUpdateAggrAttributes(bfTxnDesc* d) {
  // The pending shrink is moved out of the descriptor before any work. A second call then finds a
  // count of zero and does nothing, and the array belongs to this function, which frees it at the
  // end on success and failure alike.
  int32_t srvId = d->shrinkSrvId;
  uint64_t* aggrs = d->shrinkAggrs;
  int32_t n = d->shrinkCount;
  int tolerant = d->shrinkTolerant;
  uint64_t logDecr = d->shrinkLogDecr;
  int32_t fileDecr = d->shrinkFileDecr;
  d->shrinkAggrs = nullptr;
  d->shrinkCount = 0;
  d->shrinkTolerant = 0;
  d->shrinkLogDecr = 0;
  d->shrinkFileDecr = 0;
  d->shrinkSrvId = 0;
  int result = 0;
  TableHandle* h = nullptr;
  if (n > 0) result = Open(d->txn, kBfAggrAttributes, &h);
  for (int32_t i = 0; i < n && result == 0; ++i) {
    uint64_t aggrId = aggrs[i];
    ColumnVector row[5] = {tbInt32Column(srvId), I64(aggrId)};
    // The update is a delete followed by an insert. The delete also returns the old column values,
    // which the new row is built from. If a later step fails, the row stays deleted within the
    // transaction, so callers must not ignore the error.
    int rc = tbDelete(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND && tolerant) continue;
    if (rc != 0) {
      OUT_DIAG("Unable to locate attributes for  bitfile %u.%u.~", Hi(aggrId), Lo(aggrId));
      result = BF_INTERNAL;
      break;
    }
    uint64_t aggrSize = Get64(row[2]), logSize = Get64(row[3]);
    int32_t numFiles = tbIntColumn(row[4], 0);
    // The test comes first because the sizes are unsigned and would wrap. With logSize 1000, a
    // decrease of 300 leaves 700. A decrease of 1200 is an error, or in tolerant mode leaves 1000
    // as it was.
    if (logDecr <= logSize) {
      logSize -= logDecr;
    } else if (!tolerant) {
      OUT_DIAG("Illegal update for logical size (%u.%u > %u.%u) of aggregated bitfile %u.%u.~", Hi(logDecr),
               Lo(logDecr), Hi(logSize), Lo(logSize), Hi(aggrId), Lo(aggrId));
      result = BF_INTERNAL;
      break;
    }
    // Strictly less, unlike the size test: the logical size may drop to 0 but the file count may
    // not. From 3 files a decrease of 2 leaves 1; a decrease of 3 is an error, or in tolerant mode
    // leaves 3.
    if (fileDecr < numFiles) {
      numFiles -= fileDecr;
    } else if (!tolerant) {
      OUT_DIAG("Unexpected update for number of files (%u >= %u) in aggregated bitfile %u.%u.~",
               static_cast<unsigned>(fileDecr), static_cast<unsigned>(numFiles), Hi(aggrId), Lo(aggrId));
      result = BF_INTERNAL;
      break;
    }
    // The aggregate's own size is written back unchanged; the shrink lowers only the logical size
    // and the file count.
    ColumnVector out[5] = {tbInt32Column(srvId), I64(aggrId), I64(aggrSize), I64(logSize), tbInt32Column(numFiles)};
    rc = tbInsert(h, out);
    if (rc != 0) {
      result = af::TableFailure(__FILE__, __LINE__, rc, 102, kBfAggrAttributes);
      break;
    }
    char a[24], b[24];
    TRACE(TR_BFAGGR,
          "Attributes updated for aggregate %u.%u, srvId %d. logSize=%s (decr=%s), numFiles=%d (decr=%d).\n",
          Hi(aggrId), Lo(aggrId), srvId, Text64(logSize, a), Text64(logDecr, b), numFiles, fileDecr);
    // Here 0 means the occupancy was updated and 1 that the aggregate was not found there;
    // anything else stops the loop. Tolerant mode skips this call and counts it as not found.
    int drc = tolerant ? 1 : DfUpdateLogOcc(d, srvId, aggrId, logDecr, fileDecr);
    if (drc != 0 && drc != 1) {
      result = drc;
      break;
    }
    int arc = AfUpdateLogOcc(d, srvId, aggrId, logDecr, fileDecr, tolerant);
    if (arc != 0 && arc != 1) {
      result = arc;
      break;
    }
    // An aggregate may be missing from one of the two kinds of storage. Missing from both is
    // reported, but the update still counts as done.
    if (drc == 1 && arc == 1) OUT_DIAG("Bitfile aggregate %u.%u not found in any storage pool.~", Hi(aggrId), Lo(aggrId));
  }
  if (aggrs != nullptr) PK_FREE(aggrs);
  return result;
}

// Notes an aggregate for BfCleanupDeletedAggregates. Room grows 50, 100, 200. Unlike Growing, a
// failed allocation leaves the existing list as it was. Duplicates are not filtered out.
int BfListDeletedAggregate(bfTxnDesc* d, int32_t srvId, uint64_t aggrId) {
  if (d->deletedCount == d->deletedMax) {
    int32_t bigger = d->deletedMax == 0 ? 50 : d->deletedMax * 2;
    auto* grown = static_cast<bfDeletedAggr*>(PK_ALLOC(sizeof(bfDeletedAggr) * static_cast<size_t>(bigger)));
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "List of deleted aggregates",
              static_cast<int>(sizeof(bfDeletedAggr) * static_cast<size_t>(bigger)));
      return BF_NO_MEMORY;
    }
    if (d->deleted != nullptr) {
      std::memcpy(grown, d->deleted, sizeof(bfDeletedAggr) * static_cast<size_t>(d->deletedCount));
      PK_FREE(d->deleted);
    }
    d->deleted = grown;
    d->deletedMax = bigger;
  }
  d->deleted[d->deletedCount++] = bfDeletedAggr{srvId, aggrId};
  return 0;
}

// Deletes the table rows of listed aggregates that no storage holds any more. Each entry is
// checked anew, since being listed does not prove that every copy is gone. The first error ends
// the walk, and the list itself is left in the descriptor.
int BfCleanupDeletedAggregates(bfTxnDesc* d) {
  if (d->deletedCount == 0) return 0;
  tmTxnDesc* t = d->txn;
  TableHandle *attrs = nullptr, *super = nullptr, *aggregated = nullptr;
  int rc = Open(t, kBfAggrAttributes, &attrs);
  if (rc == 0) rc = Open(t, kBfSuper, &super);
  if (rc == 0) rc = Open(t, kBfAggregated, &aggregated);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < d->deletedCount; ++i) {
    int32_t srvId = d->deleted[i].srvId;
    uint64_t aggrId = d->deleted[i].aggrId;
    ColumnVector key[5] = {tbInt32Column(srvId), I64(aggrId)};
    // An aggregate listed twice is passed over here the second time if the first entry already
    // deleted its attribute row.
    if (tbFetch(attrs, key, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) continue;
    int drc = DfTestBitfile(t, srvId, aggrId, 0);
    if (drc != 0 && drc != 1) return drc;
    int arc = AfTestBitfile(t, srvId, aggrId, 0);
    if (arc != 0 && arc != 1) return arc;
    // Each test gives 0 for present and 1 for absent. The rows go only when both say absent; a
    // copy left in either storage still needs them.
    if (drc != 1 || arc != 1) continue;
    uint64_t* files = nullptr;
    int32_t n = 0;
    // The ids are copied out before any row is deleted, so the deletes do not run under an open
    // scan. BF_NOT_FOUND is accepted: an aggregate without files must still lose its attribute
    // row.
    rc = bfResolveSuperBitfile(t, srvId, aggrId, &files, &n);
    if (rc != 0 && rc != BF_NOT_FOUND) return rc;
    int result = 0;
    for (int32_t f = 0; f < n && result == 0; ++f) {
      ColumnVector s[3] = {tbInt32Column(srvId), I64(aggrId), I64(files[f])};
      rc = tbDelete(super, s, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc != 0 && rc != TB_NOT_FOUND) {
        result = DeleteFailure(rc, kBfSuper);
        break;
      }
      ColumnVector a[5] = {tbInt32Column(srvId), I64(files[f]), I64(aggrId)};
      rc = tbDelete(aggregated, a, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      // A missing counterpart row is reported, but the clean-up goes on, as the aim was for the
      // row to be gone.
      if (rc == TB_NOT_FOUND)
        OUT_DIAG("Bitfile %u.%u in aggregate %u.%u not found for delete.~", Hi(files[f]), Lo(files[f]), Hi(aggrId),
                 Lo(aggrId));
      else if (rc != 0)
        result = DeleteFailure(rc, kBfAggregated);
    }
    // Freed ahead of the result check, so an error return does not leak the list.
    if (files != nullptr) PK_FREE(files);
    if (result != 0) return result;
    ColumnVector k[5] = {tbInt32Column(srvId), I64(aggrId)};
    // The attribute row goes last, after the member rows, because its presence is what the fetch
    // at the top of the loop uses to decide whether there is work left.
    rc = tbDelete(attrs, k, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND)
      OUT_DIAG("Bitfile aggregate %u.%u not found for delete.~", Hi(aggrId), Lo(aggrId));
    else if (rc != 0)
      return DeleteFailure(rc, kBfAggrAttributes);
    TRACE(TR_BFAGGR, "Aggregate %u.%u (srvId %d) deleted.\n", Hi(aggrId), Lo(aggrId), srvId);
  }
  return 0;
}

// --- SHOW AGGREGATE -----------------------------------------------------------------

namespace {

// Accepts a decimal number that fits in 32 bits and fills the whole token: 4294967295 passes,
// while 4294967296 and 12x are refused. The sign is tested because strtoull accepts a minus and
// wraps, so -18446744073709551615 would come out as 1.
bool ParseWord(const char* text, uint32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

namespace bf {
// Reads the tokens `first` and `first + 1` as the high and low words of a
// 64-bit id: 0, or the command code after message 2020.
int ParseId(admCmdDesc* c, int first, uint64_t* id) {
  uint32_t high = 0, low = 0;
  // The offending token itself goes into the message. The id is written only when both words
  // parse: tokens 1 and 5 give 4294967301.
  if (!ParseWord(c->tokens[first], &high)) return admup::InvalidArgument(c, c->tokens[first]);
  if (!ParseWord(c->tokens[first + 1], &low)) return admup::InvalidArgument(c, c->tokens[first + 1]);
  *id = (static_cast<uint64_t>(high) << 32) | low;
  return 0;
}
}  // namespace bf

// Takes exactly four tokens, the last two being the words of the id. It only reads, in a
// transaction of its own, and always on server 0.
int bfShowAggregate(admCmdDesc* c) {
  if (c->tokenCount < 4) return admup::MissingArgument(c);
  if (c->tokenCount > 4) return admup::ExtraArgument(c, c->tokens[4]);
  uint64_t aggrId = 0;
  int prc = bf::ParseId(c, 2, &aggrId);
  if (prc != 0) return prc;
  OutputStream* out = c->outputStream;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return RC_ERROR;
  }
  uint64_t size = 0, logSize = 0;
  int32_t files = 0;
  // Not being an aggregate is an answer to the command, not a failure, so the alias look-up below
  // still runs in that case.
  int rc = BfGetAggrAttributes(t, 0, aggrId, sLock, &size, &logSize, &files);
  if (rc == 0)
    outPrintf(out, "AggrId: %u.%u, AggrSize: %u.%u, LogSize: %u.%u, NumFiles: %d.~", Hi(aggrId), Lo(aggrId),
              Hi(size), Lo(size), Hi(logSize), Lo(logSize), files);
  else if (rc == BF_NOT_FOUND)
    outPrintf(out, "Bitfile %u.%u is not an aggregate.~", Hi(aggrId), Lo(aggrId));
  else {
    OUT_DIAG("Error %d getting aggregate attributes.~", rc);
    tmAbort(t);
    return RC_ERROR;
  }
  uint64_t* aliases = nullptr;
  int32_t n = 0;
  rc = BfGetAliases(t, 0, aggrId, sLock, &aliases, &n);
  if (rc == BF_NOT_FOUND) {
    outPrintf(out, "Aliases: None.~");
  } else if (rc != 0) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    tmAbort(t);
    return RC_ERROR;
  } else {
    outPrintf(out, "Aliases:~");
    for (int32_t i = 0; i < n; ++i) {
      // The alias list can contain the aggregate asked about, which was already printed above.
      if (aliases[i] == aggrId) continue;
      // Mode 0 suffices, since BfGetAliases left each listed aggregate under a shared lock. A
      // failure here costs only this line of output, not the command.
      if (BfGetAggrAttributes(t, 0, aliases[i], 0, &size, &logSize, &files) == 0)
        outPrintf(out, "  AggrId: %u.%u, AggrSize: %u.%u, LogSize: %u.%u, NumFiles: %d.~", Hi(aliases[i]),
                  Lo(aliases[i]), Hi(size), Lo(size), Hi(logSize), Lo(logSize), files);
      else
        outPrintf(out, "  AggrId: %u.%u (attributes not available ).~", Hi(aliases[i]), Lo(aliases[i]));
    }
    PK_FREE(aliases);
  }
  // Nothing was changed, so ending with an abort loses nothing and releases the locks taken by the
  // look-ups.
  tmAbort(t);
  return RC_OK;
}
