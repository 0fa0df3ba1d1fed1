// The life of a no-query restore's rows: the test whether a restore is
// pending on a file space (with its cache of negative answers), expiry after
// RESTOREINTERVAL minutes, the reset of running restores at the server's
// start, the deletion of a restore (its list 64 rows a transaction, then its
// row), and the new and existing rows of a request.
#include <cstring>
#include <string>
#include <vector>

#include "inventory/im_int.h"
#include "inventory/im_restore_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm.h"

namespace im {

namespace {

constexpr int kDeleteBatch = 64;
constexpr int64_t kClusterCacheSeconds = 29;

int Commit(tmTxnDesc* txn) { return EndRestoreTxn(txn); }

std::string TextOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

// The keys and restoreTs of a row, kept past the next fetch.
struct RowKeys {
  int32_t nodeId = 0, fsId = 0, sessNodeId = 0, sessNum = 0;
  std::string owner, hl, ll, sessOwner;
  PackedDate restoreTs{};

  explicit RowKeys(const ColumnVector* row)
      : nodeId(tbIntColumn(row[RS_NODE_ID], 0)),
        fsId(tbIntColumn(row[RS_FS_ID], 0)),
        sessNodeId(tbIntColumn(row[RS_SESS_NODE_ID], 0)),
        sessNum(tbIntColumn(row[RS_SESS_NUM], 0)),
        owner(TextOf(row[RS_OWNER])),
        hl(TextOf(row[RS_HL_PATTERN])),
        ll(TextOf(row[RS_LL_PATTERN])),
        sessOwner(TextOf(row[RS_SESS_OWNER])),
        restoreTs(GetDate(row[RS_RESTORE_TS])) {}

  int Delete() const {
    return DelRestoreObjects(nodeId, fsId, owner.data(), static_cast<int32_t>(owner.size()), hl.data(),
                             static_cast<int32_t>(hl.size()), ll.data(), static_cast<int32_t>(ll.size()), sessNodeId,
                             sessOwner.data(), static_cast<int32_t>(sessOwner.size()), restoreTs);
  }
};

bool Active(const ColumnVector* row, int32_t runningFrom) {
  return tbIntColumn(row[RS_SOURCE_ACTIVE], 0) == 1 || tbIntColumn(row[RS_SINK_COUNT], 0) > 0 ||
         tbIntColumn(row[RS_SESS_NUM], -1) >= runningFrom;
}

// Whole minutes since the restore began (its restoreTs), against `now`.
int64_t AgeMinutes(const ColumnVector* row, PackedDate now) {
  int64_t seconds = SecondsBetween(GetDate(row[RS_RESTORE_TS]), now);
  return seconds < 0 ? 0 : seconds / 60;
}

int32_t RestoreInterval() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return 1440;
  pkAcquireMutex(&a->imMutex);
  int32_t minutes = a->restoreInterval;
  pkReleaseMutex(&a->imMutex);
  return minutes;
}

bool ValidDate(PackedDate d) {
  unsigned char b[PACKED_DATE_LENGTH];
  DateToBytes(d, b);
  return d.year != 0 && IsValidDateTime(b, PACKED_DATE_LENGTH, 0, 0) != 0;
}

// A cached "no pending restore" of the file space not older than 29
// seconds: true. Entries with an invalid date are freed. imMutex held.
bool CachedFree(InventoryAnchor* a, int32_t nodeId, int32_t fsId, PackedDate now) {
  for (imRestoreClusterEntry& e : a->restoreClusterCache) {
    if (e.inUse == 0) continue;
    if (!ValidDate(e.checked)) {
      e.inUse = 0;
      continue;
    }
    if (e.nodeId == nodeId && e.fsId == fsId && CmpDate(e.checked, now) <= 0 &&
        SecondsBetween(e.checked, now) <= kClusterCacheSeconds)
      return true;
  }
  return false;
}

// Records that the file space has no pending restore. imMutex held.
void CacheFree(InventoryAnchor* a, int32_t nodeId, int32_t fsId, PackedDate now) {
  imRestoreClusterEntry* slot = nullptr;
  for (imRestoreClusterEntry& e : a->restoreClusterCache) {
    if (e.inUse == 0 || !ValidDate(e.checked)) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) {
    slot = &a->restoreClusterCache[0];
    PackedDate oldest = now;
    for (imRestoreClusterEntry& e : a->restoreClusterCache) {
      if (CmpDate(e.checked, oldest) < 0) {
        oldest = e.checked;
        slot = &e;
      }
    }
  }
  slot->inUse = 1;
  slot->nodeId = nodeId;
  slot->fsId = fsId;
  slot->checked = now;
}

int OpenSessions(tmTxnDesc* txn, TableHandle** h) {
  int rc = tbOpen(txn, kRestoreSessions, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Deleting a restore
// ---------------------------------------------------------------------------

int DelRestoreObjects(int32_t nodeId, int32_t fsId, const char* owner, int32_t ownerLen, const char* hl,
                      int32_t hlLen, const char* ll, int32_t llLen, int32_t sessNodeId, const char* sessOwner,
                      int32_t sessOwnerLen, PackedDate restoreTs) {
  unsigned char ts[PACKED_DATE_LENGTH];
  for (bool more = true; more;) {
    tmTxnDesc* txn = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
      OUT_DIAG("Error beginning transaction for deletion of sorted objects.~");
      return IM_INTERNAL;
    }
    if (LockObjects(txn, nodeId, fsId, xLock) != 0) {
      tmAbort(txn);
      return IM_LOCK_REFUSED;
    }
    TableHandle* h = nullptr;
    int rc = tbOpen(txn, kRestoreObjects, &h);
    if (rc != 0) {
      tmAbort(txn);
      outMsgf(101, __FILE__, __LINE__, rc, kRestoreObjects);
      return IM_INTERNAL;
    }
    ColumnVector bound[RO_KEYS]{};
    Date(bound[0], ts, restoreTs);
    if (tbSearchBounds(h, bound, 1, 0, bound, 1, 0) != 0) {
      tmAbort(txn);
      outMsgf(105, __FILE__, __LINE__, kRestoreObjects);
      return IM_INTERNAL;
    }
    // The keys of up to 64 rows first, then their deletion: the scan does
    // not walk rows taken from under it.
    struct Key {
      int32_t seqNum, volId;
    };
    std::vector<Key> keys;
    ColumnVector row[RO_COLUMNS];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (static_cast<int>(keys.size()) < kDeleteBatch) {
      rc = tbFetchNext(h, row, buffer, sizeof buffer);
      if (rc != 0) break;
      keys.push_back({tbIntColumn(row[RO_SEQ_NUM], 0), tbIntColumn(row[RO_VOL_ID], 0)});
    }
    if (rc != 0 && rc != TB_NOT_FOUND) {
      tmAbort(txn);
      outMsgf(106, __FILE__, __LINE__, rc, kRestoreObjects);
      return IM_INTERNAL;
    }
    more = rc == 0;
    for (const Key& k : keys) {
      ColumnVector key[RO_COLUMNS]{};
      Date(key[RO_RESTORE_TS], ts, restoreTs);
      Int32(key[RO_SEQ_NUM], k.seqNum);
      Int32(key[RO_VOL_ID], k.volId);
      rc = tbDelete(h, key, nullptr, 0);
      if (rc == 0 || rc == TB_NOT_FOUND) continue;
      // What was deleted so far stays deleted: a second call goes on.
      Commit(txn);
      if (rc == TB_LOG_FULL) {
        outMsgf(130);
        return IM_LOG_FULL;
      }
      outMsgf(104, __FILE__, __LINE__, rc, kRestoreObjects);
      return IM_INTERNAL;
    }
    rc = Commit(txn);
    if (rc != 0) return rc;
  }

  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction for deletion of sorted objects.~");
    return IM_INTERNAL;
  }
  TableHandle* h = nullptr;
  if (OpenSessions(txn, &h) != 0) {
    tmAbort(txn);
    return IM_INTERNAL;
  }
  ColumnVector key[RS_COLUMNS]{};
  Int32(key[RS_NODE_ID], nodeId);
  Int32(key[RS_FS_ID], fsId);
  Text(key[RS_OWNER], owner, ownerLen);
  Text(key[RS_HL_PATTERN], hl, hlLen);
  Text(key[RS_LL_PATTERN], ll, llLen);
  Int32(key[RS_SESS_NODE_ID], sessNodeId);
  Text(key[RS_SESS_OWNER], sessOwner, sessOwnerLen);
  int rc = tbDelete(h, key, nullptr, 0);
  if (rc == TB_NOT_FOUND)
    TRACE(TR_NQR, "DelRestoreObjects: restore.session row not deleted - key not found for nodeid %d fsid %d\n", nodeId,
          fsId);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    Commit(txn);
    if (rc == TB_LOG_FULL) {
      outMsgf(130);
      return IM_LOG_FULL;
    }
    outMsgf(104, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  return Commit(txn);
}

// ---------------------------------------------------------------------------
// New and existing rows
// ---------------------------------------------------------------------------

int GetLocalDate(tmTxnDesc* txn, PackedDate* date) {
  PackedDate d;
  LocalDate(&d);
  TableHandle *sessions = nullptr, *objects = nullptr;
  if (OpenSessions(txn, &sessions) != 0) return IM_INTERNAL;
  int rc = tbOpen(txn, kRestoreObjects, &objects);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreObjects);
    return IM_INTERNAL;
  }
  for (bool taken = true; taken;) {
    taken = false;
    if (tbSearchBounds(sessions, nullptr, 0, 0, nullptr, 0, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
      return IM_INTERNAL;
    }
    ColumnVector row[RS_COLUMNS];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (!taken && (rc = tbFetchNext(sessions, row, buffer, sizeof buffer)) == 0)
      taken = CmpDate(GetDate(row[RS_RESTORE_TS]), d) == 0;
    if (!taken && rc != TB_NOT_FOUND) {
      OUT_DIAG("Error %d checking Restore.Objects table.~", rc);
      return IM_INTERNAL;
    }
    if (!taken) {
      // List rows left by a deletion that stopped part way are under a
      // date no row names any more: a new restore must not take them over.
      ColumnVector probe[RO_COLUMNS]{};
      unsigned char ts[PACKED_DATE_LENGTH];
      Date(probe[RO_RESTORE_TS], ts, d);
      rc = tbAbbrev(objects, probe, 1, nullptr, 0);
      if (rc != 0 && rc != TB_NOT_FOUND) {
        OUT_DIAG("Error %d checking Restore.Objects table.~", rc);
        return IM_INTERNAL;
      }
      taken = rc == 0;
    }
    if (taken) d = IncrSecs(d, 1);
  }
  *date = d;
  return 0;
}

int SetupNewRestore(tmTxnDesc* txn, TableHandle* h, ColumnVector* keys, RestoreCtl* b) {
  // Every restore has a date of its own, also when additional sessions may
  // join (they find the restore by the keys of their request): restores that
  // shared one date would share list rows and volume locks.
  PackedDate ts;
  int rc = GetLocalDate(txn, &ts);
  if (rc != 0) {
    OUT_DIAG("Failure getting Local Date rc=%d~", rc);
    return IM_INTERNAL;
  }
  b->restoreTs = ts;
  ColumnVector row[RS_COLUMNS]{};
  for (int i = 0; i < RS_KEYS; ++i) row[i] = keys[i];
  unsigned char tsBytes[PACKED_DATE_LENGTH], pitBytes[PACKED_DATE_LENGTH];
  Int32(row[RS_SESS_NUM], b->sessNum);
  Date(row[RS_RESTORE_TS], tsBytes, ts);
  Int16(row[RS_FIXED_ONE], 1);
  Int8(row[RS_SOURCE_ACTIVE], 1);
  Int8(row[RS_SINK_COUNT], 1);
  Int8(row[RS_OBJ_TYPE], static_cast<uint8_t>(b->objType));
  if (b->pitDate.year != 0) Date(row[RS_PIT_DATE], pitBytes, b->pitDate);
  Int8(row[RS_SPACEMG_WANTED], static_cast<uint8_t>(b->spaceMgWanted));
  Int8(row[RS_REQ_OPT1], static_cast<uint8_t>(b->reqOpt1));
  Int8(row[RS_REQ_OPT2], static_cast<uint8_t>(b->reqOpt2));
  Int8(row[RS_REQ_OPT3], static_cast<uint8_t>(b->reqOpt3));
  Int8(row[RS_SUBDIR_MODE], static_cast<uint8_t>(b->subdirMode));
  Int32(row[RS_REQ_WORD1], b->reqWord1);
  Int32(row[RS_REQ_WORD2], b->reqWord2);
  Text(row[RS_CLIENT_OPTIONS], b->clientOptions, b->clientOptionsLen);
  Int16(row[RS_LANFREE_VOLS], 0);
  Int16(row[RS_LANONLY_VOLS], 0);
  rc = tbInsert(h, row);
  switch (rc) {
    case 0:
      b->restartFlag = 0;  // a new row has no list to resume
      pkAcquireMutex(&b->ctlMutex);
      b->sourceActive = 1;
      b->sinkCount = 1;
      pkReleaseMutex(&b->ctlMutex);
      return 0;
    case TB_DUPLICATE: return 1;
    case TB_DB_FULL: outMsgf(131); return IM_DB_FULL;
    case TB_LOG_FULL: outMsgf(130); return IM_LOG_FULL;
    default: outMsgf(102, __FILE__, __LINE__, rc, kRestoreSessions); return IM_INTERNAL;
  }
}

int HandleExistingRestore(tmTxnDesc* txn, TableHandle* h, ColumnVector* keys, void* buffer, int size,
                          RestoreCtl* b) {
  ColumnVector row[RS_COLUMNS]{};
  for (int i = 0; i < RS_KEYS; ++i) row[i] = keys[i];
  int rc = tbFetch(h, row, buffer, size);
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  RowKeys existing(row);
  // A row whose session runs here is joined; one that names a session but
  // has no control block here runs nowhere (its session ended without
  // giving the row up) and is restarted or replaced like a restartable one.
  if (existing.sessNum > 0 && imFindRestCtlP(existing.restoreTs, 0) != nullptr)
    return CheckAdditionalSessionStart(txn, existing.restoreTs, b);
  if (b->restartFlag != 0) {
    // The list rows are under the row's date: the restarted restore keeps it.
    b->restoreTs = existing.restoreTs;
    b->totalLanFreeVols = static_cast<uint16_t>(tbIntColumn(row[RS_LANFREE_VOLS], 0));
    b->totalLanOnlyVols = static_cast<uint16_t>(tbIntColumn(row[RS_LANONLY_VOLS], 0));
    ColumnVector key[RS_COLUMNS]{};
    for (int i = 0; i < RS_KEYS; ++i) key[i] = keys[i];
    rc = tbDelete(h, key, nullptr, 0);
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, kRestoreSessions);
      return IM_INTERNAL;
    }
    unsigned char tsBytes[PACKED_DATE_LENGTH];
    Int8(row[RS_SOURCE_ACTIVE], 1);
    Int8(row[RS_SINK_COUNT], 1);
    Int32(row[RS_SESS_NUM], b->sessNum);
    Date(row[RS_RESTORE_TS], tsBytes, b->restoreTs);
    rc = tbInsert(h, row);
    if (rc != 0) {
      outMsgf(102, __FILE__, __LINE__, rc, kRestoreSessions);
      return IM_INTERNAL;
    }
    pkAcquireMutex(&b->ctlMutex);
    b->sourceActive = 1;
    b->sinkCount = 1;
    pkReleaseMutex(&b->ctlMutex);
    return 0;
  }
  // A new request over a restartable restore replaces it: its list goes
  // (under the row's own date) and a new row is made.
  rc = existing.Delete();
  if (rc != 0) {
    OUT_DIAG("Error %d deleting restore objects.~", rc);
    return rc;
  }
  rc = SetupNewRestore(txn, h, keys, b);
  if (rc == 1) {
    OUT_DIAG("Key Still Exists~");
    return IM_INTERNAL;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Start-up reset
// ---------------------------------------------------------------------------

void ImResetRestore(tmTxnDesc* txn, TableHandle* h) {
  for (;;) {
    if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
      return;
    }
    ColumnVector row[RS_COLUMNS];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int rc;
    bool found = false;
    while ((rc = tbFetchNext(h, row, buffer, sizeof buffer)) == 0) {
      if (Active(row, 0)) {
        found = true;
        break;
      }
    }
    if (!found) return;
    int32_t sessNum = tbIntColumn(row[RS_SESS_NUM], 0);
    TRACE(TR_NQR, "Resetting Restore session %d.\n", sessNum);
    unsigned char keyBuffer[TB_ROW_BUFFER_SIZE];
    ColumnVector deleted[RS_COLUMNS]{};
    for (int i = 0; i < RS_KEYS; ++i) deleted[i] = row[i];
    rc = tbDelete(h, deleted, keyBuffer, sizeof keyBuffer);
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, kRestoreSessions);
      return;
    }
    Int8(deleted[RS_SOURCE_ACTIVE], 0);
    Int8(deleted[RS_SINK_COUNT], 0);
    if (sessNum >= 0) {
      int32_t number = 0;
      rc = GetSessionNum(txn, &number);
      if (rc != 0) {
        OUT_DIAG("Error %d getting session num.~", rc);
        return;
      }
      Int32(deleted[RS_SESS_NUM], number);
    }
    rc = tbInsert(h, deleted);
    if (rc != 0) {
      outMsgf(102, __FILE__, __LINE__, rc, kRestoreSessions);
      return;
    }
  }
}

}  // namespace im

using namespace im;

// ---------------------------------------------------------------------------
// The pending-restore test and expiry
// ---------------------------------------------------------------------------

int imTestRestoreCluster(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* hlName, int32_t hlLen,
                         const char* llName, int32_t llLen) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  // The session lock first (it may wait on the database server); imMutex
  // only around the cache. The caller's transaction joins the inventory
  // (its backup or archive insert does so anyway), so that the lock is
  // asked for once in it.
  if (txn != nullptr) (void)ImParticipate(txn);
  // A refused lock answers that a restore is pending; a lock that could
  // not be asked for (the database server lost) answers the failure.
  int locked = LockSession(txn, sLock);
  if (locked != 0) return locked == IM_INTERNAL ? IM_INTERNAL : IM_LOCK_REFUSED;
  PackedDate now;
  LocalDate(&now);
  pkAcquireMutex(&a->imMutex);
  bool cached = CachedFree(a, nodeId, fsId, now);
  pkReleaseMutex(&a->imMutex);
  if (cached) return 0;

  TableHandle* h = nullptr;
  if (OpenSessions(txn, &h) != 0) return IM_INTERNAL;
  ColumnVector low[2]{};
  Int32(low[0], nodeId);
  Int32(low[1], fsId);
  if (tbSearchBounds(h, low, 2, 0, low, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
    return IM_INTERNAL;
  }
  int32_t interval = RestoreInterval();
  bool names = hlName != nullptr && llName != nullptr;
  std::vector<RowKeys> expired;
  int answer = 0;
  ColumnVector row[RS_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc;
  while (answer == 0 && (rc = tbFetchNext(h, row, buffer, sizeof buffer)) == 0) {
    if (names) {
      const ColumnVector& hp = row[RS_HL_PATTERN];
      const ColumnVector& lp = row[RS_LL_PATTERN];
      if (llLen <= 0 ||
          Match(hlName, hlLen, static_cast<const char*>(hp.pointer), static_cast<int>(hp.value)) == 0 ||
          Match(llName, llLen, static_cast<const char*>(lp.pointer), static_cast<int>(lp.value)) == 0)
        continue;
    }
    if (Active(row, 1)) {
      answer = IM_LOCK_REFUSED;
    } else if (AgeMinutes(row, now) >= interval) {
      expired.emplace_back(row);
    } else {
      answer = IM_LOCK_REFUSED;
    }
  }
  if (answer == 0 && rc != TB_NOT_FOUND) {
    OUT_DIAG("Error %d fetching from Restore.Process.~", rc);
    return IM_INTERNAL;
  }
  for (const RowKeys& k : expired) {
    int del = k.Delete();
    if (del != 0) OUT_DIAG("Error %d deleting restore objects.~", del);
  }
  if (answer != 0) return answer;
  pkAcquireMutex(&a->imMutex);
  CacheFree(a, nodeId, fsId, now);
  pkReleaseMutex(&a->imMutex);
  return 0;
}

void imExpireRestore() {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return;
  }
  if (LockSession(txn, xLock) != 0) {
    tmAbort(txn);
    return;
  }
  TableHandle* h = nullptr;
  if (OpenSessions(txn, &h) != 0) {
    tmAbort(txn);
    return;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
    tmAbort(txn);
    return;
  }
  PackedDate now;
  LocalDate(&now);
  int32_t interval = RestoreInterval();
  std::vector<RowKeys> expired;
  ColumnVector row[RS_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
    if (tbIntColumn(row[RS_SOURCE_ACTIVE], 0) == 0 && tbIntColumn(row[RS_SINK_COUNT], 0) == 0 &&
        AgeMinutes(row, now) >= interval)
      expired.emplace_back(row);
  }
  for (const RowKeys& k : expired) {
    int rc = k.Delete();
    if (rc != 0) OUT_DIAG("Error %d deleting restore objects.~", rc);
  }
  Commit(txn);
}

int ImDeleteRestoreForFs(int32_t nodeId, int32_t fsId) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return IM_INTERNAL;
  }
  if (LockSession(txn, xLock) != 0) {
    tmAbort(txn);
    return IM_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  if (OpenSessions(txn, &h) != 0) {
    tmAbort(txn);
    return IM_INTERNAL;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kRestoreSessions);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  std::vector<RowKeys> rows;
  ColumnVector row[RS_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
    if (tbIntColumn(row[RS_NODE_ID], 0) == nodeId && tbIntColumn(row[RS_FS_ID], 0) == fsId) rows.emplace_back(row);
  for (const RowKeys& k : rows) {
    if (k.sessNum > 0) smCancelRestoreSess(txn, k.sessNum);
    int rc = k.Delete();
    if (rc != 0) {
      OUT_DIAG("Error %d deleting restore objects.~", rc);
      tmAbort(txn);
      return rc;
    }
  }
  return Commit(txn);
}
