// Storage pool volumes: their three catalogue tables, define, delete and
// access changes with the strategy's store, leases to storage-service
// sessions, name resolution and look-ups, lists and queries, and VARY of
// database, recovery-log and disk volumes. See storage/README.md ("Storage
// pool volumes").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/lvm.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

// Room for one fetched row. The functions below place it on the stack or in a vector for each
// fetch and take what they need while it is still in scope.
constexpr int kRowBuffer = 8192;
// Columns of a kSsVolumeNames row in order: 0 name (the key), 1 volume id, 2 pool id, 3 strategy,
// 4 packed date, 5 administrator. The indexes passed to row.Int, row.Text and row.SetText rely on
// this order, so a change here must reach all of them and InsertVolNameRows.
constexpr int kNameCols = 6;

// The payload of the volume actions (kinds 4, 5 and 6).
struct VolAction {
  char name[SS_VOL_NAME_SIZE];
  int32_t volId;
  int32_t poolId;  // 0 until the store has taken the change
  int32_t strategy;
  // Set by define and access changes; a delete leaves it at 0 from the memset.
  int32_t access;
};

// Records a volume action and hangs a zeroed payload on it. SsGetAction has already linked the
// action when the payload is allocated, so a failed allocation leaves an action with a null
// payload in the descriptor's list; VolumeActionEnd skips such an action. The zeroed poolId marks
// a change the store has not yet taken.
VolAction* NewVolAction(ssTxnDesc* d, int kind) {
  ssAction* a = SsGetAction(d, kind);
  if (a == nullptr) return nullptr;
  auto* p = static_cast<VolAction*>(PK_ALLOC(sizeof(VolAction)));
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssAction", static_cast<int>(sizeof(VolAction)));
    return nullptr;
  }
  std::memset(p, 0, sizeof *p);
  a->payload = p;
  return p;
}

// The terminator has to fit as well: the longest name accepted has SS_VOL_NAME_SIZE - 1
// characters. strnlen stops at the limit, so an overlong string is not read to its end.
bool NameFits(const char* name) { return name != nullptr && name[0] != '\0' && strnlen(name, SS_VOL_NAME_SIZE) < SS_VOL_NAME_SIZE; }

// 1 database volume, 2 recovery-log volume, 0 neither (also where the
// volume manager has not been started).
int LvmKind(const char* name) {
  int32_t lvId = 0, number = 0;
  // A failed look-up counts as neither kind, so a caller cannot tell it from a name the volume
  // manager does not know.
  if (lvmDiskNumFromName(name, &lvId, &number) != 0) return 0;
  return lvId == 2 ? 2 : lvId == 1 ? 1 : 0;
}

// The SS.Volume.Names row of a name: 0, 145, 267.
int FetchVolRow(tmTxnDesc* txn, const char* name, tb::CopiedRow* out) {
  TableHandle* h = nullptr;
  if (ss::OpenTable(txn, kSsVolumeNames, &h) != 0) return SS_INTERNAL;
  ColumnVector row[kNameCols]{};
  unsigned char buffer[kRowBuffer];
  // Only the key column is filled in; the fetch supplies the others.
  row[0] = tbStringColumn(name);
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SS_VOL_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kSsVolumeNames);
    return SS_INTERNAL;
  }
  // The row is taken while the local buffer is still in scope, so that it stays usable after the
  // return. A caller that only asks whether the name exists may pass null.
  if (out != nullptr) out->Take(row);
  return 0;
}

// The row of a volume about to change, under an exclusive lock on its name:
// 0, 145 (also for a name too long to be one), 267, or the lock refused.
int FetchVolRowLocked(tmTxnDesc* txn, const char* name, tb::CopiedRow* out) {
  if (!NameFits(name)) return SS_VOL_NOT_FOUND;
  // The lock comes before the fetch, so the row read is the one the caller goes on to change. It
  // is not released here, and stays held when the caller returns.
  if (SsLockVolName(txn, name, xLock) != 0) return SS_LOCK_REFUSED;
  return FetchVolRow(txn, name, out);
}

// Takes the anchor's mutex itself, so the caller must not be holding it. The loop has no early
// exit: every cache entry of this id is marked unused.
void ForgetCachedVolume(int32_t volId) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  for (ssVolCacheEntry& e : v->volCache)
    if (e.inUse != 0 && e.volId == volId) e.inUse = 0;
  pkReleaseMutex(&v->mutex);
}

// Always leaves a printable name: when class 7 cannot be looked up, the text becomes "(7)". The
// buffer must hold SS_CLASS_NAME_SIZE bytes.
void ClassNameOf(tmTxnDesc* txn, int32_t classId, char* out) {
  if (SsGetClassName(txn, classId, out) != 0) std::snprintf(out, SS_CLASS_NAME_SIZE, "(%d)", classId);
}

// Puts the lease at the head of two doubly linked lists at once, the anchor's (next, prev) and the
// session's (sessNext, sessPrev). The caller holds the anchor's mutex, and RemoveLeasedVol undoes
// both links.
void Link(ssVars* v, ssSession* s, ssLeasedVol* l) {
  l->prev = nullptr;
  l->next = v->leasedVols;
  if (v->leasedVols != nullptr) v->leasedVols->prev = l;
  v->leasedVols = l;
  l->sessPrev = nullptr;
  l->sessNext = s->leasedVols;
  if (s->leasedVols != nullptr) s->leasedVols->sessPrev = l;
  s->leasedVols = l;
}

}  // namespace

namespace ss {

// Writes the two rows by which a volume is found, by name and by id. Both tables must already be
// open in the caller's transaction. A failure on the second insert does not take the first one
// back here; that is left to the end of the transaction.
int InsertVolNameRows(TableHandle* names, TableHandle* ids, const char* volName, int32_t volId, int32_t poolId,
                      int32_t strategy, const unsigned char* date, const char* administrator) {
  // A null date becomes a column of length 0 and a null administrator an empty string, so neither
  // stops the insert.
  ColumnVector n[kNameCols] = {tbStringColumn(volName),
                               tbInt32Column(volId),
                               tbInt32Column(poolId),
                               tbInt16Column(strategy),
                               tbBytesColumn(date, date != nullptr ? PACKED_DATE_LENGTH : 0),
                               tbStringColumn(administrator != nullptr ? administrator : "")};
  int rc = tbInsert(names, n);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsVolumeNames);
  ColumnVector i[2] = {tbInt32Column(volId), tbStringColumn(volName)};
  rc = tbInsert(ids, i);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsVolumeIds);
  return 0;
}

// End function of the volume actions, reached from DoActions through CatalogueEnd unless another
// has been set for the kind. It frees the payload, while DoActions frees the action itself. The
// store hears of the outcome only if poolId was filled in, so a change that it refused, or that
// was never passed to it, is not ended there.
void VolumeActionEnd(ssAction* action, int outcome) {
  auto* p = static_cast<VolAction*>(action->payload);
  if (p == nullptr) return;
  if (p->poolId != 0) {
    const SsNeighbourVector& n = ss::Neighbours();
    if (p->strategy == SS_STRATEGY_DISK) n.dsEndVolume(action->kind, p->name, p->volId, p->poolId, p->access, outcome);
    else n.asEndVolume(action->kind, p->name, p->volId, p->poolId, p->access, outcome);
    // A deleted volume's cached attributes go with it.
    if (action->kind == SS_ACT_DELETE_VOL && outcome == TM_OUTCOME_COMMIT) ForgetCachedVolume(p->volId);
  }
  PK_FREE(p);
}

}  // namespace ss

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

int SsInsertVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId, int32_t strategy,
                   const char* administrator) {
  // All three tables are opened before the first insert, so a table that cannot be opened leaves
  // no row behind. A volume then has one row in each: pool and volume id in the contents, and the
  // name and id rows.
  TableHandle *contents = nullptr, *names = nullptr, *ids = nullptr;
  if (ss::OpenTable(transaction, kSsPoolContents, &contents) != 0 ||
      ss::OpenTable(transaction, kSsVolumeNames, &names) != 0 || ss::OpenTable(transaction, kSsVolumeIds, &ids) != 0)
    return SS_INTERNAL;
  ColumnVector c[2] = {tbInt32Column(poolId), tbInt32Column(volId)};
  int rc = tbInsert(contents, c);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsPoolContents);
  unsigned char date[PACKED_DATE_LENGTH];
  // The date is that of the insertion; ssUpdateVolAccess later replaces it with the date of the
  // change.
  ss::Today(date);
  return ss::InsertVolNameRows(names, ids, volName, volId, poolId, strategy, date, administrator);
}

// Counterpart of SsInsertVolume, deleting in the same table order. The caller supplies name, id
// and pool id from one row, because each table has a different key and the three must describe the
// same volume.
int SsRemoveVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId) {
  TableHandle *contents = nullptr, *names = nullptr, *ids = nullptr;
  if (ss::OpenTable(transaction, kSsPoolContents, &contents) != 0 ||
      ss::OpenTable(transaction, kSsVolumeNames, &names) != 0 || ss::OpenTable(transaction, kSsVolumeIds, &ids) != 0)
    return SS_INTERNAL;
  // The contents row is identified by both columns, since a pool has one row for each of its
  // volumes.
  ColumnVector c[2] = {tbInt32Column(poolId), tbInt32Column(volId)};
  int rc = tbDelete(contents, c, nullptr, 0);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 104, rc, kSsPoolContents);
  // For this table and the next, only the key column is set; the rest stay empty.
  ColumnVector n[kNameCols]{};
  n[0] = tbStringColumn(volName);
  rc = tbDelete(names, n, nullptr, 0);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 104, rc, kSsVolumeNames);
  ColumnVector i[2]{};
  i[0] = tbInt32Column(volId);
  rc = tbDelete(ids, i, nullptr, 0);
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 104, rc, kSsVolumeIds);
  return 0;
}

// ---------------------------------------------------------------------------
// Define, delete, access
// ---------------------------------------------------------------------------

int ssDefineVolume(tmTxnDesc* transaction, const char* administrator, const char* poolName, const char* volName,
                   int32_t access, const char* storeText, char* fullName, char* className) {
  if (poolName == nullptr || poolName[0] == '\0') return SS_POOL_NOT_FOUND;
  // Under the usual lock modes, intent exclusive on the universe lets defines in different pools
  // run together but conflicts with the shared lock an open volume query takes. The exclusive pool
  // lock keeps the pool as it is read below until the volume is in it.
  if (SsLockUniverse(transaction, ixLock) != 0 || SsLockPool(transaction, poolName, xLock) != 0)
    return SS_LOCK_REFUSED;
  int32_t poolId = 0, strategy = 0, classId = 0;
  if (SsTestPool(transaction, poolName, &poolId, &strategy, &classId) != 0) return SS_INTERNAL;
  // SsTestPool reports an unknown pool as id 0 with a zero return, so both have to be tested.
  if (poolId == 0) return SS_POOL_NOT_FOUND;
  // The sign of the pool id tells primary pools (positive) from copy pools (negative). With access
  // 3, pool 5 is refused here and pool -5 goes on.
  if (poolId > 0 && access == 3) return SS_OFFSITE_PRIMARY;
  char cls[SS_CLASS_NAME_SIZE];
  ClassNameOf(transaction, classId, cls);
  // Handed out before the volume name is judged, so that the caller has the class name even when
  // one of the later checks refuses the define.
  if (className != nullptr) std::memcpy(className, cls, sizeof cls);
  if (!NameFits(volName)) return SS_BAD_VOL_NAME;
  char full[SS_VOL_NAME_SIZE] = {};
  const SsNeighbourVector& n = ss::Neighbours();
  // From here on the resolved name is used, not the one passed in: the lock, the duplicate check,
  // the history check and the rows must all agree on one spelling. A zero return means that the
  // class does not accept the name.
  if (n.pvrResolveVolName(classId, volName, full) == 0) return SS_BAD_VOL_NAME;
  full[SS_VOL_NAME_SIZE - 1] = '\0';
  if (fullName != nullptr) std::memcpy(fullName, full, sizeof full);
  // The name is locked before it is tested, so two transactions defining the same volume cannot
  // both find it absent.
  if (SsLockVolName(transaction, full, xLock) != 0) return SS_LOCK_REFUSED;
  int32_t existing = 0;
  if (SsTestVol(transaction, full, &existing, nullptr, nullptr) != 0) return SS_INTERNAL;
  if (existing != 0) return SS_VOL_EXISTS;
  // A name may be absent from the catalogue and still be recorded in the volume history; it is
  // then refused as existing too.
  int used = 0;
  int rc = SsRoadIsVolumeUsed(transaction, full, &used);
  if (rc != 0) {
    OUT_DIAG("Error %d querying Volume History for volme name conflict.~", rc);
    return SS_INTERNAL;
  }
  if (used != 0) return SS_VOL_EXISTS;
  // Keeps a pool volume from being laid over a file that the database or the recovery log already
  // uses.
  if (strategy == SS_STRATEGY_DISK || strategy == SS_STRATEGY_SEQ) {
    int kind = LvmKind(full);
    if (kind == 1) return SS_RC_IS_DB_VOLUME;
    if (kind == 2) return SS_RC_IS_LOG_VOLUME;
  }
  // The id is assigned after the checks above, so a define they refuse uses none up.
  uint32_t volId = 0;
  rc = SsAssignVolId(&volId);
  if (rc != 0) return rc;
  ssTxnDesc* d = SsParticipate(transaction);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.\n");
    return SS_MEMORY;
  }
  // The action is recorded before the store is called, but its poolId stays 0 until the store has
  // succeeded. If the store refuses, VolumeActionEnd finds 0 and just frees the payload.
  VolAction* action = NewVolAction(d, SS_ACT_DEFINE_VOL);
  if (action == nullptr) return SS_MEMORY;
  std::memcpy(action->name, full, sizeof full);
  action->volId = static_cast<int32_t>(volId);
  action->strategy = strategy;
  action->access = access;
  if (strategy == SS_STRATEGY_DISK)
    rc = n.dsDefineVol(transaction, static_cast<int32_t>(volId), poolId, full, access, administrator);
  else if (strategy == SS_STRATEGY_SEQ)
    rc = n.asDefineVol(transaction, static_cast<int32_t>(volId), poolId, full, access, administrator, storeText);
  if (rc != 0) return rc;
  // Set before the rows are inserted: should an insert fail, the store has already taken the
  // volume and must still be told when the transaction ends.
  action->poolId = poolId;
  return SsInsertVolume(transaction, full, static_cast<int32_t>(volId), poolId, strategy, administrator);
}

// Removes a volume from its store first and from the catalogue afterwards, under the exclusive
// name lock taken by FetchVolRowLocked. volName is used as given, without resolving it against a
// class, so it must be the full name as stored.
int ssDeleteVolume(tmTxnDesc* transaction, const char* volName) {
  tb::CopiedRow row(kNameCols);
  int rc = FetchVolRowLocked(transaction, volName, &row);
  if (rc != 0) return rc;
  int32_t volId = row.Int(1), poolId = row.Int(2), strategy = row.Int(3);
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  VolAction* action = NewVolAction(d, SS_ACT_DELETE_VOL);
  if (action == nullptr) return SS_MEMORY;
  std::snprintf(action->name, sizeof action->name, "%s", volName);
  action->volId = volId;
  action->strategy = strategy;
  const SsNeighbourVector& n = ss::Neighbours();
  if (strategy == SS_STRATEGY_DISK) {
    rc = n.dsDeleteVol(transaction, volId, volName);
    if (rc != 0) return rc;
  } else if (strategy == SS_STRATEGY_SEQ) {
    // Sequential storage looks the volume up under the anchor's mutex.
    rc = n.asCloseVolForDelete(volId, d->session);
    // Whatever the reason sequential storage gives for not closing the volume, the caller sees it
    // as in use, and nothing has been deleted yet.
    if (rc != 0) return SS_VOL_IN_USE;
    rc = n.asDeleteVol(transaction, volId, volName);
    if (rc != 0) return rc;
  }
  // The store has taken the delete, so its end function must run even if removing the rows fails.
  action->poolId = poolId;
  return SsRemoveVolume(transaction, volName, volId, poolId);
}

// The neighbour's function is optional: where it is not installed, the mark counts as done and 0
// is returned. Any nonzero answer becomes SS_VOL_IN_USE.
int ssMarkHeldVolForDelete(int32_t volId) {
  const SsNeighbourVector& n = ss::Neighbours();
  if (n.asMarkHeldVolForDelete == nullptr) return 0;
  return n.asMarkHeldVolForDelete(volId) != 0 ? SS_VOL_IN_USE : 0;
}

int ssUpdateVolAccess(tmTxnDesc* transaction, const char* administrator, const char* volName, int32_t access,
                      const char* location, const char* storeData, int32_t state) {
  // The row is judged before it is taken out, so that a refusal changes
  // nothing.
  tb::CopiedRow row(kNameCols);
  int rc = FetchVolRowLocked(transaction, volName, &row);
  if (rc != 0) return rc;
  int32_t volId = row.Int(1), poolId = row.Int(2), strategy = row.Int(3);
  const SsNeighbourVector& n = ss::Neighbours();
  // Access 3 is refused for primary pools (positive ids) and access 4 for copy pools (negative
  // ids). The restore test applies to primary pools only, so a copy pool volume skips it.
  if (poolId > 0 && access == 3) return SS_OFFSITE_PRIMARY;
  if (poolId < 0 && access == 4) return SS_DESTROYED_COPY;
  if (poolId > 0 && n.bfTestVolRestoreInProg(transaction, volId, poolId) != 0) return SS_VOL_RESTORING;
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsVolumeNames, &h) != 0) return SS_INTERNAL;
  // The row is replaced by a delete and an insert under the same key. The delete needs only the
  // name; the copy in row supplies the columns that stay the same.
  ColumnVector key[kNameCols]{};
  key[0] = tbStringColumn(volName);
  rc = tbDelete(h, key, nullptr, 0);
  if (rc == TB_NOT_FOUND) return SS_VOL_NOT_FOUND;
  // A full log keeps its own result so that the caller can tell it from an internal error.
  if (rc == TB_LOG_FULL) return SS_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kSsVolumeNames);
    return SS_INTERNAL;
  }
  unsigned char date[PACKED_DATE_LENGTH];
  ss::Today(date);
  // The string is built with an explicit length because a packed date is binary: a zero byte in it
  // would otherwise cut it short.
  row.SetText(4, std::string(reinterpret_cast<const char*>(date), sizeof date));
  row.SetText(5, administrator != nullptr ? administrator : "");
  rc = tbInsert(h, row.Cols());
  if (rc != 0) return ss::TableFailure(__FILE__, __LINE__, 102, rc, kSsVolumeNames);
  ssTxnDesc* d = ss::Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  VolAction* action = NewVolAction(d, SS_ACT_UPDATE_VOL_ACCESS);
  if (action == nullptr) return SS_MEMORY;
  std::snprintf(action->name, sizeof action->name, "%s", volName);
  action->volId = volId;
  action->strategy = strategy;
  action->access = access;
  if (strategy == SS_STRATEGY_DISK) rc = n.dsUpdateVolAccess(transaction, volId, access);
  else if (strategy == SS_STRATEGY_SEQ)
    rc = n.asUpdateVolAccess(transaction, volId, access, location, storeData, state);
  if (rc != 0) return rc;
  // As in the define, a poolId other than 0 lets VolumeActionEnd pass the outcome on to the store.
  action->poolId = poolId;
  return 0;
}

// ---------------------------------------------------------------------------
// Leases
// ---------------------------------------------------------------------------

void RemoveLeasedVol(ssSession* session, ssLeasedVol* lease) {
  // Unlinks the lease from the anchor's and the session's lists; both callers here hold the
  // anchor's mutex. A lease without a predecessor moves a list head only if that head really
  // points to it. The record is not freed, which stays with the caller.
  ssVars* v = SsAnchor();
  if (lease->prev != nullptr) lease->prev->next = lease->next;
  else if (v != nullptr && v->leasedVols == lease) v->leasedVols = lease->next;
  if (lease->next != nullptr) lease->next->prev = lease->prev;
  if (lease->sessPrev != nullptr) lease->sessPrev->sessNext = lease->sessNext;
  else if (session != nullptr && session->leasedVols == lease) session->leasedVols = lease->sessNext;
  if (lease->sessNext != nullptr) lease->sessNext->sessPrev = lease->sessPrev;
  // Cleared links keep the removed record from leading back into either list.
  lease->next = lease->prev = lease->sessNext = lease->sessPrev = nullptr;
}

// Leases a volume in two stages: the record is linked under the anchor's mutex, then the store is
// asked with the mutex released. A second request arriving in between finds the record and gets
// SS_VOL_LEASED. If the store refuses, the record is unlinked and freed again and the store's
// result returned.
int ssLeaseVolId(ssSession* session, tmTxnDesc* transaction, int32_t volId, int32_t mode, int32_t tag,
                 int32_t* holderTag) {
  if (session == nullptr) return SS_INTERNAL;
  char name[SS_VOL_NAME_SIZE];
  int32_t poolId = 0, strategy = 0;
  // The catalogue is read before the mutex is taken, so other users of the anchor do not wait for
  // table access.
  int rc = SsGetVolAttr(transaction, volId, name, &poolId, &strategy);
  if (rc != 0) return rc;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  // The search and the linking further down happen under one hold of the mutex; releasing it
  // between them would let two sessions lease the same volume. The holder's tag is copied while
  // the record cannot go away, and holderTag is written in this case only.
  if (ssLeasedVol* held = SsFindLeasedVol(volId)) {
    if (holderTag != nullptr) *holderTag = held->tag;
    pkReleaseMutex(&v->mutex);
    return SS_VOL_LEASED;
  }
  auto* l = static_cast<ssLeasedVol*>(PK_ALLOC(sizeof(ssLeasedVol)));
  if (l == nullptr) {
    pkReleaseMutex(&v->mutex);
    outMsgf(132, __FILE__, __LINE__, "ssLeasedVol", static_cast<int>(sizeof(ssLeasedVol)));
    return SS_MEMORY;
  }
  std::memset(l, 0, sizeof *l);
  l->mode = mode;
  std::memcpy(l->volName, name, sizeof name);
  l->volId = volId;
  l->poolId = poolId;
  l->strategy = strategy;
  l->sessId = session->SessId;
  l->tag = tag;
  Link(v, session, l);
  pkReleaseMutex(&v->mutex);
  const SsNeighbourVector& n = ss::Neighbours();
  rc = strategy == SS_STRATEGY_DISK ? n.dsLeaseVol(l) : n.asLeaseVol(session, l);
  if (rc == 0) return 0;
  pkAcquireMutex(&v->mutex);
  RemoveLeasedVol(session, l);
  pkReleaseMutex(&v->mutex);
  PK_FREE(l);
  return rc;
}

// Gives back one lease of the session, or all of them when volId is 0. The store is told first,
// while the record still exists and without the mutex; then the record is unlinked under the mutex
// and freed.
void ssUnleaseVolId(ssSession* session, int32_t volId) {
  ssVars* v = SsAnchor();
  if (session == nullptr || v == nullptr) return;
  const SsNeighbourVector& n = ss::Neighbours();
  ssLeasedVol* l = session->leasedVols;
  while (l != nullptr) {
    // Read in advance, because the current record may be freed before the loop moves on.
    ssLeasedVol* following = l->sessNext;
    if (volId == 0 || l->volId == volId) {
      if (l->strategy == SS_STRATEGY_DISK) n.dsUnleaseVol(l);
      else n.asUnleaseVol(session);
      pkAcquireMutex(&v->mutex);
      RemoveLeasedVol(session, l);
      pkReleaseMutex(&v->mutex);
      PK_FREE(l);
    }
    l = following;
  }
}

// The tag is copied under the mutex, since the lease may be freed once it is released. A tag of 0
// does not prove that there is no lease; the return value does.
int ssGetVolLeaseTag(int32_t volId, int32_t* tag) {
  if (tag != nullptr) *tag = 0;
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_VOL_NOT_LEASED;
  pkAcquireMutex(&v->mutex);
  ssLeasedVol* l = SsFindLeasedVol(volId);
  if (l != nullptr && tag != nullptr) *tag = l->tag;
  pkReleaseMutex(&v->mutex);
  // Only the pointer is compared with null here; the record is no longer touched.
  return l != nullptr ? 0 : SS_VOL_NOT_LEASED;
}

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

int ssResolveVolName(tmTxnDesc* transaction, const char* volName, char* fullName) {
  // Finds the one defined volume that a possibly short name can mean, by resolving it under every
  // device class and keeping the results that exist. If two classes both yield the same existing
  // name, that is one answer; if they yield two different existing names, the result is
  // SS_AMBIGUOUS_VOL.
  if (!NameFits(volName)) return SS_VOL_NOT_FOUND;
  TableHandle* h = nullptr;
  if (ss::OpenTable(transaction, kSsClasses, &h) != 0) return SS_INTERNAL;
  if (ss::ScanWholeTable(h, kSsClasses) != 0) return SS_INTERNAL;
  const SsNeighbourVector& n = ss::Neighbours();
  std::string answer;
  // A class row can carry up to SS_CLASS_ATTRIBS attributes, so the buffer is sized from them on
  // top of the ordinary row room, and lives on the heap.
  std::vector<unsigned char> buffer(static_cast<size_t>(SS_CLASS_ATTRIBS) * (SS_CLASS_ATTRIB_BYTES + 16) + kRowBuffer);
  for (;;) {
    ColumnVector row[44]{};
    int rc = tbFetchNext(h, row, buffer.data(), static_cast<int>(buffer.size()));
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsClasses);
      return SS_INTERNAL;
    }
    char candidate[SS_VOL_NAME_SIZE] = {};
    // A class that does not accept the name is no error; the search goes on with the next.
    if (n.pvrResolveVolName(tbIntColumn(row[1], 0), volName, candidate) == 0) continue;
    candidate[SS_VOL_NAME_SIZE - 1] = '\0';
    if (SsLockVolName(transaction, candidate, sLock) != 0) return SS_LOCK_REFUSED;
    int32_t volId = 0;
    rc = SsTestVol(transaction, candidate, &volId, nullptr, nullptr);
    // The shared lock covers just the test and is released before the result is judged, so no
    // early return leaves it held. The answer is therefore not protected from a later delete.
    SsUnlockVolName(transaction, candidate);
    if (rc != 0) return SS_INTERNAL;
    if (volId == 0) continue;
    if (answer.empty()) answer = candidate;
    else if (answer != candidate) return SS_AMBIGUOUS_VOL;
  }
  if (answer.empty()) return SS_VOL_NOT_FOUND;
  if (fullName != nullptr) std::snprintf(fullName, SS_VOL_NAME_SIZE, "%s", answer.c_str());
  return 0;
}

// Expects the full name, unlike ssResolveVolName. The shared lock is held for the look-up alone;
// *volId is 0 on every failure.
int ssGetVolId(tmTxnDesc* transaction, const char* volName, int32_t* volId) {
  if (volId != nullptr) *volId = 0;
  if (!NameFits(volName)) return SS_VOL_NOT_FOUND;
  if (SsLockVolName(transaction, volName, sLock) != 0) return SS_LOCK_REFUSED;
  int32_t id = 0;
  int rc = SsTestVol(transaction, volName, &id, nullptr, nullptr);
  SsUnlockVolName(transaction, volName);
  if (rc != 0) return SS_INTERNAL;
  if (id == 0) return SS_VOL_NOT_FOUND;
  if (volId != nullptr) *volId = id;
  return 0;
}

int ssGetVolPoolName(tmTxnDesc* transaction, const char* volName, char* buffer) {
  if (!NameFits(volName)) return SS_VOL_NOT_FOUND;
  if (SsLockVolName(transaction, volName, sLock) != 0) return SS_LOCK_REFUSED;
  int32_t id = 0, poolId = 0;
  int rc = SsTestVol(transaction, volName, &id, &poolId, nullptr);
  // The name lock goes before the pool name is fetched; the pool id is already in a local
  // variable.
  SsUnlockVolName(transaction, volName);
  if (rc != 0) return SS_INTERNAL;
  if (id == 0) return SS_VOL_NOT_FOUND;
  return ssGetPoolName(transaction, poolId, buffer);
}

int ssGetVolName(tmTxnDesc* transaction, int32_t volId, char* buffer) {
  return SsGetVolAttr(transaction, volId, buffer, nullptr, nullptr);
}

int ssGetVolStrategy(tmTxnDesc* transaction, int32_t volId, int32_t* strategy) {
  return SsGetVolAttr(transaction, volId, nullptr, nullptr, strategy);
}

// For callers without a transaction: it runs the look-up in one of its own, aborted when the
// look-up fails and ended otherwise. If ending it fails, the result is SS_INTERNAL although
// *poolId may have been written.
int ssGetVolPoolId(int32_t volumeId, int32_t* poolId) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction.\n");
    return SS_INTERNAL;
  }
  int rc = SsGetVolAttr(txn, volumeId, nullptr, poolId, nullptr);
  if (rc != 0) {
    tmAbort(txn);
    return rc;
  }
  return tmEnd(txn) == 0 ? 0 : SS_INTERNAL;
}

int ssGetVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t* access, int32_t* value, int32_t* status) {
  // The outputs get defaults first, so they are defined even when the status cannot be obtained.
  // value keeps its 1; access and status are replaced on success.
  if (access != nullptr) *access = 2;
  if (value != nullptr) *value = 1;
  if (status != nullptr) *status = 2;
  SsVolStatus s{};
  int rc = ss::Neighbours().asGetVolStatus(transaction, volId, &s);
  if (rc == 0) {
    if (access != nullptr) *access = s.access;
    if (status != nullptr) *status = s.status;
  }
  return rc;
}

// The strategy is copied under the mutex, because the pool descriptor must not be used after it is
// released. An unknown pool gives -1, which matches neither strategy and so means not allowed.
int ssIsVolReadAllowed(tmTxnDesc* transaction, int32_t poolId, int32_t volId) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return 0;
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPool(poolId);
  int32_t strategy = p != nullptr ? p->strategy : -1;
  pkReleaseMutex(&v->mutex);
  const SsNeighbourVector& n = ss::Neighbours();
  if (strategy == SS_STRATEGY_DISK) return n.dsIsVolReadAllowed(transaction, volId);
  if (strategy == SS_STRATEGY_SEQ) return n.asIsVolReadAllowed(transaction, volId);
  return 0;
}

// Collects the names of all volumes in pools of the given classes. On success the list belongs to
// the caller and may be null when nothing matched; on failure *volNames stays null.
int ssGetVolListForDevClass(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames) {
  if (volNames != nullptr) *volNames = nullptr;
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_INTERNAL;
  std::vector<int32_t> pools;
  // Only pool ids are gathered under the mutex; the table scans follow without it, so the anchor
  // is not blocked during them.
  pkAcquireMutex(&v->mutex);
  for (ssPoolDesc* p : v->pools) {
    if (p == nullptr) continue;
    for (int i = 0; i < count; ++i)
      if (classIds != nullptr && p->classId == classIds[i]) {
        pools.push_back(p->poolId);
        // Ends the search at the first match, so a class id given twice does not list the pool's
        // volumes twice.
        break;
      }
  }
  pkReleaseMutex(&v->mutex);
  slist list = nullptr;
  auto fail = [&](int rc) {
    if (list != nullptr) PK_FREE(list);
    return rc;
  };
  for (int32_t poolId : pools) {
    TableHandle *contents = nullptr, *ids = nullptr;
    if (ss::OpenTable(transaction, kSsPoolContents, &contents) != 0 ||
        ss::OpenTable(transaction, kSsVolumeIds, &ids) != 0)
      return fail(SS_INTERNAL);
    // The same pool id as lower and upper bound, with one key column counted, limits the scan to
    // this pool's rows whatever their volume id.
    ColumnVector low[2] = {tbInt32Column(poolId), {}};
    ColumnVector high[2] = {tbInt32Column(poolId), {}};
    if (tbSearchBounds(contents, low, 1, 0, high, 1, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kSsPoolContents);
      return fail(SS_INTERNAL);
    }
    unsigned char buffer[kRowBuffer];
    for (;;) {
      ColumnVector row[2]{};
      int rc = tbFetchNext(contents, row, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kSsPoolContents);
        return fail(SS_INTERNAL);
      }
      int32_t volId = tbIntColumn(row[1], 0);
      ColumnVector idRow[2]{};
      // A separate buffer, so that the nested fetch does not overwrite the row of the running
      // scan.
      unsigned char idBuffer[kRowBuffer];
      idRow[0] = tbInt32Column(volId);
      if (tbFetch(ids, idRow, idBuffer, sizeof idBuffer) != 0) {
        OUT_DIAG("Volume id %d does not exist in the volume table.~", volId);
        // A volume without an id row is reported and left out; the rest of the list is still
        // built.
        continue;
      }
      char name[SS_VOL_NAME_SIZE];
      tbTextColumn(idRow[1], name, sizeof name);
      // The list may move as it grows, so the returned pointer replaces the old one.
      list = AddString(name, list);
      if (list == nullptr) return SS_MEMORY;
    }
  }
  if (volNames != nullptr) *volNames = list;
  else if (list != nullptr) PK_FREE(list);
  return 0;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

int ssOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query) {
  // The handle is cleared first, so after a refused lock ssGetNextVolume answers SS_END_OF_QUERY
  // instead of using a stale one. The shared universe lock is not released by ssCloseQueryVolume,
  // and the transaction remains the caller's to end.
  if (query == nullptr) return SS_INTERNAL;
  query->transaction = transaction;
  query->handle = nullptr;
  if (SsLockUniverse(transaction, sLock) != 0) return SS_LOCK_REFUSED;
  if (ss::OpenTable(transaction, kSsVolumeNames, &query->handle) != 0) return SS_INTERNAL;
  if (ss::ScanWholeTable(query->handle, kSsVolumeNames) != 0) return SS_INTERNAL;
  return 0;
}

// Reads on through the names table until a row passes all three patterns, then fills the query
// from the row, the pool, the class and the store's status. One call yields one volume, and the
// position is kept in the query's handle.
int ssGetNextVolume(VolumeQuery* query) {
  if (query == nullptr || query->handle == nullptr) return SS_END_OF_QUERY;
  const SsNeighbourVector& n = ss::Neighbours();
  ssVars* v = SsAnchor();
  std::vector<unsigned char> buffer(kRowBuffer);
  for (;;) {
    ColumnVector cols[kNameCols]{};
    int rc = tbFetchNext(query->handle, cols, buffer.data(), kRowBuffer);
    if (rc == TB_NOT_FOUND) return SS_END_OF_QUERY;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kSsVolumeNames);
      return SS_INTERNAL;
    }
    tb::CopiedRow row(kNameCols);
    row.Take(cols);
    std::string name = row.Text(0);
    int32_t poolId = row.Int(2);
    int32_t classId = 0;
    char poolName[32];
    bool known = false;
    if (v != nullptr) {
      pkAcquireMutex(&v->mutex);
      // Name and class are copied out under the mutex, since the descriptor may change afterwards.
      if (ssPoolDesc* p = SsFindPool(poolId)) {
        classId = p->classId;
        std::memcpy(poolName, p->name, sizeof poolName);
        known = true;
      }
      pkReleaseMutex(&v->mutex);
    }
    // A pool missing from memory does not hide its volumes: pool 12 appears as "(12)" with class
    // id 0, and the pool pattern is matched against that text.
    if (!known) std::snprintf(poolName, sizeof poolName, "(%d)", poolId);
    // A null or empty volume pattern accepts every volume. Otherwise the device class decides on
    // the match, which is why the class id has to be known first.
    if (query->volPattern != nullptr && query->volPattern[0] != '\0' &&
        n.pvrMatchVolName(classId, name.c_str(), query->volPattern) == 0)
      continue;
    if (!ss::NameMatches(poolName, query->poolPattern)) continue;
    char cls[SS_CLASS_NAME_SIZE];
    // Looked up after the first two patterns, so rows they reject cost no class look-up.
    ClassNameOf(query->transaction, classId, cls);
    if (!ss::NameMatches(cls, query->classPattern)) continue;
    query->volId = row.Int(1);
    query->poolId = poolId;
    std::snprintf(query->volName, sizeof query->volName, "%s", name.c_str());
    std::memcpy(query->poolName, poolName, sizeof poolName);
    std::memcpy(query->className, cls, sizeof cls);
    query->strategy = row.Int(3);
    std::memset(query->date, 0, sizeof query->date);
    std::string date = row.Text(4);
    // Copies the shorter of the stored date and the field; the memset before it leaves any
    // remaining bytes zero.
    std::memcpy(query->date, date.data(), date.size() < sizeof query->date ? date.size() : sizeof query->date);
    std::snprintf(query->admin, sizeof query->admin, "%s", row.Text(5).c_str());
    // Starts out zeroed, and the status calls' results are not examined: a volume whose status
    // cannot be obtained is still listed, with whatever the store has filled in.
    SsVolStatus s{};
    if (query->strategy == SS_STRATEGY_DISK) n.dsGetVolStatus(query->transaction, query->volId, &s);
    else if (query->strategy == SS_STRATEGY_SEQ) n.asGetVolStatus(query->transaction, query->volId, &s);
    s.location[sizeof s.location - 1] = '\0';
    std::memcpy(query->location, s.location, sizeof query->location);
    query->capacity = s.capacity;
    query->pctUsed = s.pctUsed;
    query->access = s.access;
    query->status = s.status;
    query->pctReclaim = s.pctReclaim;
    query->dsValue = s.value;
    query->scratch = s.scratch;
    query->errorState = s.errorState;
    query->numSides = s.numSides;
    query->timesMounted = s.timesMounted;
    query->writePass = s.writePass;
    query->writeErrors = s.writeErrors;
    query->readErrors = s.readErrors;
    query->moveState = s.moveState;
    query->lastWriteDate = s.lastWriteDate;
    query->lastReadDate = s.lastReadDate;
    query->pendingDate = s.pendingDate;
    query->moveDate = s.moveDate;
    return 0;
  }
}

// Only drops the handle, after which ssGetNextVolume returns SS_END_OF_QUERY.
void ssCloseQueryVolume(VolumeQuery* query) {
  if (query != nullptr) query->handle = nullptr;
}

// ---------------------------------------------------------------------------
// VARY ONLINE and OFFLINE
// ---------------------------------------------------------------------------

namespace {

// The first three steps of a vary: the name as a DISK-class name, the
// transaction under the SS universe lock, the kind of the volume. 0 with the
// transaction begun, or the result (no transaction left open).
int BeginVary(const char* volName, char* full, int32_t* kind, tmTxnDesc** txn) {
  // Class id 0 is the DISK class. The name is judged before a transaction begins, so this failure
  // has nothing to undo.
  if (!NameFits(volName) || ss::Neighbours().pvrResolveVolName(0, volName, full) == 0) return SS_BAD_VOL_NAME;
  full[SS_VOL_NAME_SIZE - 1] = '\0';
  if (tmBeginNamed(__FILE__, __LINE__, txn) != 0) {
    OUT_DIAG("Error beginning transaction.\n");
    return SS_INTERNAL;
  }
  // Shared with intent exclusive is, under the usual lock modes, incompatible with both the shared
  // lock of a volume query and the intent exclusive lock of a define, so neither runs alongside a
  // vary.
  if (SsLockUniverse(*txn, sixLock) != 0) {
    tmAbort(*txn);
    return SS_LOCK_REFUSED;
  }
  if (SsTestDisk(*txn, full, kind) != 0) {
    tmAbort(*txn);
    return SS_VOL_NOT_FOUND;
  }
  return 0;
}

// Ends the transaction to suit the result: an error aborts it and is returned unchanged, while 0
// commits it and becomes SS_INTERNAL if that fails.
int EndVary(tmTxnDesc* txn, int rc) {
  if (rc != 0) {
    tmAbort(txn);
    return rc;
  }
  return tmEnd(txn) == 0 ? 0 : SS_INTERNAL;
}

// A vary under way: the full name, the kind, a disk volume's id (kind 0)
// and the transaction.
struct Vary {
  // Zeroed because StartVary copies it out even when BeginVary fails before resolving the name.
  char full[SS_VOL_NAME_SIZE] = {};
  int32_t kind = 0;
  int32_t diskVolId = 0;
  tmTxnDesc* txn = nullptr;
};

// BeginVary for an entry point: the full name copied out (also when it
// fails), the kind handed back, and for a disk volume its id. 0 with the
// transaction begun, or the result (no transaction left open).
int StartVary(const char* volName, char* fullName, int32_t* kind, Vary* v) {
  int rc = BeginVary(volName, v->full, &v->kind, &v->txn);
  if (fullName != nullptr) std::memcpy(fullName, v->full, sizeof v->full);
  if (rc != 0) return rc;
  if (kind != nullptr) *kind = v->kind;
  // Kind 0 means a storage pool volume, which must be in the catalogue. A failed look-up or an id
  // of 0 aborts the transaction here, after the kind has been handed back.
  if (v->kind == 0 && (SsTestVol(v->txn, v->full, &v->diskVolId, nullptr, nullptr) != 0 || v->diskVolId == 0))
    return EndVary(v->txn, SS_INTERNAL);
  return 0;
}

// Maps the volume manager's codes 41 to 46 by kind: 43 gives 192 for a recovery-log volume (kind
// 2) and 191 for a database volume. Any other code, such as 47, gives 0, which the callers take as
// not mapped.
int VolumeManagerRange(int rc, int32_t kind) { return rc >= 41 && rc <= 46 ? (kind == 2 ? 192 : 191) : 0; }

}  // namespace

// Brings a volume online through disk storage (kind 0) or the volume manager (kinds 1 and 2),
// inside the transaction StartVary began. flag is written only on the volume manager's path, and
// there also when the vary fails.
int ssVaryOnline(const char* volName, char* fullName, int32_t* kind, int32_t* flag, OutputStream* stream) {
  Vary v;
  int rc = StartVary(volName, fullName, kind, &v);
  if (rc != 0) return rc;
  const SsNeighbourVector& n = ss::Neighbours();
  if (v.kind == 0) {
    rc = n.dsVaryOnDisk(v.diskVolId, stream);
    // For a disk volume the transaction is ended whatever the vary returned; an error of the vary
    // takes precedence over one from ending it.
    if (tmEnd(v.txn) != 0 && rc == 0) rc = SS_INTERNAL;
    return rc;
  }
  int32_t process = 0;
  rc = n.lvmVaryOn(v.full, &process, stream);
  if (flag != nullptr) *flag = process;
  if (rc == 0) return EndVary(v.txn, 0);
  // The codes with a result of their own are tried first and the 41 to 46 range last. A code that
  // none of them covers is reported and becomes SS_INTERNAL.
  int mapped = rc == 29 ? 150 : rc == 31 ? 148 : rc == 60 ? SS_NO_THREAD : VolumeManagerRange(rc, v.kind);
  if (mapped == 0) {
    OUT_DIAG("Received error %d from lvmVaryOn.~", rc);
    mapped = SS_INTERNAL;
  }
  return EndVary(v.txn, mapped);
}

// Follows the same path as ssVaryOnline, with its own table of volume manager codes. For a disk
// volume the store's result decides through EndVary whether the transaction is committed or
// aborted.
int ssVaryOffline(const char* volName, char* fullName, int32_t* kind, OutputStream* stream) {
  Vary v;
  int rc = StartVary(volName, fullName, kind, &v);
  if (rc != 0) return rc;
  const SsNeighbourVector& n = ss::Neighbours();
  if (v.kind == 0) return EndVary(v.txn, n.dsVaryOffDisk(v.diskVolId, stream));
  rc = n.lvmVaryOff(v.full, stream);
  if (rc == 0) return EndVary(v.txn, 0);
  // For example, 30 becomes 189 for either kind, while 44 depends on the kind: 191 for the
  // database and 192 for the recovery log.
  int mapped = rc == 22 ? 190 : rc == 30 ? 189 : rc == 32 ? 151 : VolumeManagerRange(rc, v.kind);
  if (mapped == 0) {
    OUT_DIAG("lvmVaryOff failed - rc %d.~", rc);
    mapped = SS_INTERNAL;
  }
  return EndVary(v.txn, mapped);
}
