// Changes to stored backup objects: deleting one version, rebinding, renaming
// and merging names, group membership, and the owner, object information
// and attributes of the active version.
#include <cstring>

#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"

using namespace im;

namespace {

// On success *d is the inventory descriptor of txn and its backupHandle is open for reads and
// changes. Callers that work by name pass 0 for objId, while imDeleteBackup passes the version and
// imBackupGroupRemove the leader. When the lock fails its own code is returned and the table is
// not opened.
int LockObject(tmTxnDesc* txn, imTxnDesc** d, int32_t nodeId, int32_t fsId, uint64_t objId, int mode) {
  int rc = ImLockCopyType(txn, d, 1, nodeId, fsId, objId, mode, __FILE__, __LINE__);
  if (rc != 0)
    TRACE(TR_IMLOCK, "Error %d locking node %d, filespace %d, object %d.%d.\n", rc, nodeId, fsId,
          static_cast<int>(objId >> 32), static_cast<int>(objId));
  if (rc == 0) ImForgetVersionGaps(*d);  // every change here may fill a range a backup insert found empty
  if (rc == 0 && OpenHandle(txn, &(*d)->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  return rc;
}

// For a string column, value holds the length. A column of another type, such as a null one,
// counts as length 0 and so equals an empty text. Lengths are compared first: "abc" against a
// stored "abcd" fails on 3 against 4 without memcmp. With both lengths 0 neither pointer is read.
bool SameText(const ColumnVector& c, const char* text, int32_t length) {
  int32_t have = c.type == TB_COL_STRING ? static_cast<int32_t>(c.value) : 0;
  return have == length && (length == 0 || std::memcmp(c.pointer, text, static_cast<size_t>(length)) == 0);
}

// A given owner (length above 0) must be the row's.
bool OwnerMatches(const BackupRow& row, const char* owner, int32_t ownerLength) {
  return ownerLength <= 0 || SameText(row.col[11], owner, ownerLength);
}

// The row of a member that a group change names: 0; IM_NOT_FOUND when it
// is gone; IM_NOT_OWNER, after the trace `mismatch` (the member's id, then
// the leader's), when it is not of the leader's node, file space and owner.
int LoadMember(tmTxnDesc* txn, uint64_t id, uint64_t leaderId, int32_t nodeId, int32_t fsId, const char* owner,
               int32_t ownerLength, const char* mismatch, BackupRow* m) {
  if (LoadBackupRow(txn, id, m) != 0) return IM_NOT_FOUND;
  if (tbIntColumn(m->col[0], 0) == nodeId && tbIntColumn(m->col[1], 0) == fsId && OwnerMatches(*m, owner, ownerLength))
    return 0;
  // mismatch is the format string here, so a caller's text must take exactly four ints: the high
  // and low halves of the member's id, then those of the leader's.
  TRACE(TR_GROUP, mismatch, static_cast<int>(id >> 32), static_cast<int>(id), static_cast<int>(leaderId >> 32),
        static_cast<int>(leaderId));
  return IM_NOT_OWNER;
}

// The copy is shallow: string columns keep pointing at the row's texts, which must outlive the
// key. Callers delete with the copy and change the row itself, so the delete sees the old values
// and the insert still has the other columns.
void KeyOf(const BackupRow& row, ColumnVector* key) { std::memcpy(key, row.col, sizeof(ColumnVector) * kBackupCols); }

// Moves one version's rows to the new names of `to`.
int RenameEntry(imTxnDesc* d, BackupRow* row, const InvObjDesc& to) {
  // The two names are among the leading columns by which imRenameBackup reads, so a rename is a
  // delete under the old key and an insert under the new one. The kObjectIds row repeats the names
  // and is rewritten the same way, which keeps both tables in step within the transaction.
  ColumnVector oldKey[kBackupCols];
  KeyOf(*row, oldKey);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(d->backupHandle, oldKey, scratch, sizeof scratch);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kBackupObjects);
  Text(row->col[4], to.hlName, to.hlLength);
  Text(row->col[5], to.llName, to.llLength);
  if ((rc = tbInsert(d->backupHandle, row->col)) != 0) return MapChange(__FILE__, __LINE__, 102, rc, kBackupObjects);
  if (OpenHandle(d->transaction, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  ColumnVector ids[kObjIdsCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // The id from column 7 is the one column set before the delete, which fills in the rest from the
  // removed row. Two names are then replaced and the other columns go back unchanged.
  ids[0] = row->col[7];
  if ((rc = tbDelete(d->objIdsHandle, ids, buffer, sizeof buffer)) != 0)
    return MapChange(__FILE__, __LINE__, 104, rc, kObjectIds);
  Text(ids[5], to.hlName, to.hlLength);
  Text(ids[6], to.llName, to.llLength);
  rc = tbInsert(d->objIdsHandle, ids);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 102, rc, kObjectIds);
}

// Rename and merge refuse other types with IM_WRONG_TYPE before they change a row.
bool RenamableType(int t) { return t == 1 || t == 2 || t == 5; }

}  // namespace

// The version's row is read first because it supplies the file space to lock. A row of another
// node or owner is refused, and so is one whose column 17 names a group: a member has to leave its
// group before it can be deleted.
int imDeleteBackup(tmTxnDesc* txn, uint64_t objId, uint32_t /*domain*/, PackedDate date, int32_t nodeId,
                   const char* owner, int32_t ownerLength) {
  BackupRow row;
  int rc = LoadBackupRow(txn, objId, &row);
  if (rc != 0) return rc;
  if (tbIntColumn(row.col[0], 0) != nodeId || !OwnerMatches(row, owner, ownerLength)) return IM_NOT_OWNER;
  if (GetInt64(row.col[17]) != 0) return IM_GROUP_MEMBER;
  imTxnDesc* d = nullptr;
  if ((rc = LockObject(txn, &d, nodeId, tbIntColumn(row.col[1], 0), objId, xixLock)) != 0) return rc;
  // Column 2 is 1 for the active version and 2 for an inactive one. For the active version
  // ActivateMostRecent runs first, because Deactivate takes its result in `activated`. An inactive
  // version goes straight to ExpireObject.
  if (tbIntColumn(row.col[2], 0) == 1) {
    int activated = 0;
    if ((rc = ActivateMostRecent(d, row, &activated)) != 0) return rc;
    if ((rc = Deactivate(d, &row, 0, date, activated)) != 0) return rc;
  }
  return ExpireObject(d, &row);
}

int imRebindBackup(tmTxnDesc* txn, InvObjDesc* o, uint32_t domain, int32_t mcId, PackedDate date) {
  imTxnDesc* d = nullptr;
  int rc = LockObject(txn, &d, o->nodeId, o->fsId, 0, xixLock);
  if (rc != 0) return rc;
  BackupRow active;
  rc = GetVersion(d, *o, 1, &active);
  // A name without an active version is no error: hadActive is then false and the inactive
  // versions are still processed.
  if (rc != 0 && rc != IM_NOT_FOUND) return rc;
  bool hadActive = rc == 0;
  if (hadActive) {
    // Class 2 is a case of its own: the active version is deactivated instead of updated, no
    // policy is read, and limit stays -1.
    rc = mcId == 2 ? Deactivate(d, &active, 2, date, 0) : UpdateMgmtClass(d, &active, 1, mcId);
    if (rc != 0) return rc;
  }
  int limit = -1;
  if (mcId != 2) {
    int16_t verExists = 0, verDeleted = 0;
    if (pmGetBackupVersions(domain, mcId, o->cgId, &verExists, &verDeleted) != 0) return 2;
    // The limit is for inactive versions, with -1 for none. The active version takes one of the
    // verExists places, so 3 leaves 2 and 1 leaves 0. Without an active version verDeleted applies
    // undiminished.
    limit = hadActive ? (Limit(verExists) < 0 ? -1 : verExists - 1) : Limit(verDeleted);
  }
  return ProcessInactive(d, *o, limit, mcId);
}

int imRenameBackup(tmTxnDesc* txn, InvObjDesc* o, const char* newHl, int32_t newHlLength, const char* newLl,
                   int32_t newLlLength, int32_t nodeId, const char* owner, int32_t ownerLength) {
  imTxnDesc* d = nullptr;
  int rc = LockObject(txn, &d, o->nodeId, o->fsId, 0, xixLock);
  if (rc != 0) return rc;
  // This changes the caller's descriptor, which keeps cgId 0 afterwards. `to` is copied from it
  // below, so both lookups run with the same 0.
  o->cgId = 0;
  BackupRow row;
  int active = 0, inactive = 0;
  if ((rc = VersionsExist(d, *o, &row, &active, &inactive)) != 0) return rc;
  if (!active && !inactive) return IM_NO_ACTIVE;
  if (nodeId != o->nodeId || !OwnerMatches(row, owner, ownerLength)) return IM_NOT_OWNER;
  if (!RenamableType(tbIntColumn(row.col[3], 0))) return IM_WRONG_TYPE;
  InvObjDesc to = *o;
  to.hlName = newHl;
  to.hlLength = newHlLength;
  to.llName = newLl;
  to.llLength = newLlLength;
  BackupRow there;
  int toActive = 0, toInactive = 0;
  if ((rc = VersionsExist(d, to, &there, &toActive, &toInactive)) != 0) return rc;
  // One version under the new names, active or not, stops the rename before a row is touched. This
  // also catches a rename to the same names; otherwise the loop below would keep finding the rows
  // it has just written.
  if (toActive || toInactive) return IM_DUPLICATE;
  if (active && (rc = RenameEntry(d, &row, to)) != 0) return rc;
  // Each inactive version of the old names in turn, until none is left.
  for (;;) {
    BackupRow next;
    // The key is built anew on each turn because the read fills next.col with the row found.
    // RenameEntry takes that row away from the old names, so the same read then finds the next
    // version, and TB_NOT_FOUND ends the loop.
    std::memset(next.col, 0, sizeof next.col);
    Int32(next.col[0], o->nodeId);
    Int32(next.col[1], o->fsId);
    Int8(next.col[2], 2);
    Int8(next.col[3], o->objType);
    Text(next.col[4], o->hlName, o->hlLength);
    Text(next.col[5], o->llName, o->llLength);
    rc = tbAbbrev(d->backupHandle, next.col, 6, next.buffer, sizeof next.buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
      return IM_INTERNAL;
    }
    if ((rc = RenameEntry(d, &next, to)) != 0) return rc;
  }
}

// Without `unconditional` the source must be a lone active version, inserted later than the
// target's, and it becomes the target's active version. With it the versions of both names are
// pooled and ActivateMostRecent picks the active one.
int imMergeBackup(tmTxnDesc* txn, InvObjDesc* source, InvObjDesc* target, uint32_t domain, int32_t nodeId,
                  const char* owner, int32_t ownerLength, int unconditional) {
  // Both names must belong to the requesting node.
  if (source->nodeId != nodeId || target->nodeId != nodeId) return IM_NOT_OWNER;
  imTxnDesc* d = nullptr;
  int rc = LockObject(txn, &d, source->nodeId, source->fsId, 0, xixLock);
  if (rc != 0) return rc;
  BackupRow src;
  int sActive = 0, sInactive = 0;
  if ((rc = VersionsExist(d, *source, &src, &sActive, &sInactive)) != 0) return rc;
  if (!unconditional) {
    if (!sActive) return IM_NO_ACTIVE;
    if (sInactive) return IM_MERGE_REFUSED;
  } else if (!sActive && !sInactive) {
    return IM_NOT_FOUND;
  }
  if (!OwnerMatches(src, owner, ownerLength)) return IM_NOT_OWNER;
  if (!RenamableType(tbIntColumn(src.col[3], 0))) return IM_WRONG_TYPE;
  // These values come from the stored source row and not from the request. They select the policy,
  // and insDate later serves as the date on which replaced versions are deactivated.
  int32_t cgId = tbIntColumn(src.col[6], 0), mcId = tbIntColumn(src.col[12], 0);
  PackedDate insDate = GetDate(src.col[8]);
  BackupRow tgt;
  int tActive = 0, tInactive = 0;
  if ((rc = VersionsExist(d, *target, &tgt, &tActive, &tInactive)) != 0) return rc;
  if (tActive || tInactive) {
    const ColumnVector& srcOwner = src.col[11];
    // An unconditional merge does not lift this check: versions under one name must agree in
    // column 6, class and owner.
    if (tbIntColumn(tgt.col[6], 0) != cgId || tbIntColumn(tgt.col[12], 0) != mcId ||
        !SameText(tgt.col[11], static_cast<const char*>(srcOwner.pointer),
                  srcOwner.type == TB_COL_STRING ? static_cast<int32_t>(srcOwner.value) : 0))
      return IM_MERGE_REFUSED;
    if (!unconditional && CmpDate(insDate, GetDate(tgt.col[8])) <= 0) return IM_MERGE_REFUSED;
  }
  int16_t verExists = 0, verDeleted = 0;
  if (pmGetBackupVersions(domain, mcId, cgId, &verExists, &verDeleted) != 0) return 2;
  int limit = Limit(verExists) < 0 ? -1 : verExists - 1;
  source->cgId = cgId;
  target->cgId = cgId;
  if (!unconditional) {
    if (tActive) {
      // The target's active version gives way before the source moves in, so the names do not hold
      // two active versions. If the target has inactive versions alone, the source simply joins
      // them.
      if ((rc = Deactivate(d, &tgt, mcId, insDate, 1)) != 0) return rc;
      if ((rc = ProcessInactive(d, *target, limit, mcId)) != 0) return rc;
    }
    return RenameEntry(d, &src, *target);
  }
  // Unconditional: every version of the source goes under the target.
  if (sActive && (rc = Deactivate(d, &src, mcId, insDate, 1)) != 0) return rc;
  if (tActive && (rc = Deactivate(d, &tgt, mcId, insDate, 1)) != 0) return rc;
  // The source's active version was made inactive above, so reading state 2 reaches whatever the
  // source has. Each RenameEntry takes the found row away from the source names, and IM_NOT_FOUND
  // ends the loop.
  for (;;) {
    BackupRow next;
    if ((rc = GetVersion(d, *source, 2, &next)) == IM_NOT_FOUND) break;
    if (rc != 0) return rc;
    if ((rc = RenameEntry(d, &next, *target)) != 0) return rc;
  }
  BackupRow like;
  // This is not a stored row: it names the target for ActivateMostRecent, and its other columns
  // stay zero.
  std::memset(like.col, 0, sizeof like.col);
  Int32(like.col[0], target->nodeId);
  Int32(like.col[1], target->fsId);
  Int8(like.col[3], target->objType);
  Text(like.col[4], target->hlName, target->hlLength);
  Text(like.col[5], target->llName, target->llLength);
  int activated = 0;
  if ((rc = ActivateMostRecent(d, like, &activated)) != 0) return rc;
  // The limit leaves out the active version, so it is applied after one has been activated. With
  // verExists 3 and four pooled versions, one becomes active and three stay inactive against a
  // limit of 2.
  return ProcessInactive(d, *target, limit, mcId);
}

namespace {

// The leader of a group change: its row, checked against the request.
int CheckLeader(tmTxnDesc* txn, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                uint64_t leaderId, BackupRow* leader, bool assign) {
  int rc = LoadBackupRow(txn, leaderId, leader);
  if (rc != 0) {
    TRACE(TR_GROUP, "Group %d.%d does not exist for the %s operation or cannot be found in the backup tables/\n",
          static_cast<int>(leaderId >> 32), static_cast<int>(leaderId), assign ? "ASSIGN" : "REMOVE");
    return IM_NOT_FOUND;
  }
  // The leader's own row must carry the group type in column 16. File space is not compared, as
  // both callers take it from this row; the trace therefore prints the same one on both sides.
  if (tbIntColumn(leader->col[0], 0) != nodeId || tbIntColumn(leader->col[16], 0) != groupType ||
      !OwnerMatches(*leader, owner, ownerLength)) {
    const ColumnVector& lo = leader->col[11];
    int loLength = lo.type == TB_COL_STRING ? static_cast<int>(lo.value) : 0;
    TrPrintf(__FILE__, __LINE__,
             "Objects cannot be %s group %d.%d because its attributes (%d %d %d %.*s) do not match those specified "
             "(%d %d %d %.*s).\n",
             assign ? "added to" : "removed from", static_cast<int>(leaderId >> 32), static_cast<int>(leaderId),
             tbIntColumn(leader->col[0], 0), tbIntColumn(leader->col[1], 0), tbIntColumn(leader->col[16], 0),
             loLength, static_cast<const char*>(lo.pointer), nodeId, tbIntColumn(leader->col[1], 0), groupType,
             ownerLength, owner);
    return IM_NOT_OWNER;
  }
  return 0;
}

// A groupId of 0 takes the member out of its group: type and leader id become null together, and a
// later assign finds no group in column 17.
int RewriteGroup(imTxnDesc* d, BackupRow* member, uint8_t groupType, uint64_t groupId) {
  ColumnVector key[kBackupCols];
  KeyOf(*member, key);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(d->backupHandle, key, scratch, sizeof scratch);
  if (rc != 0) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  if (groupId != 0) {
    Int8(member->col[16], groupType);
    Int64(member->col[17], groupId);
  } else {
    Null(member->col[16]);
    Null(member->col[17]);
  }
  rc = tbInsert(d->backupHandle, member->col);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 103, rc, kBackupObjects);
}

}  // namespace

int imBackupGroupAssign(tmTxnDesc* txn, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                        uint64_t leaderId, int32_t memberCount, const uint64_t* members) {
  BackupRow leader;
  int rc = CheckLeader(txn, nodeId, owner, ownerLength, groupType, leaderId, &leader, true);
  if (rc != 0) return rc;
  int32_t fsId = tbIntColumn(leader.col[1], 0);
  imTxnDesc* d = nullptr;
  if ((rc = LockObject(txn, &d, nodeId, fsId, 0, xLock)) != 0) return rc;
  // A failure returns at once, with the earlier members already changed in txn. Nothing here takes
  // those changes back, so undoing them is left to the transaction.
  for (int32_t i = 0; i < memberCount; ++i) {
    uint64_t id = members[i];
    BackupRow m;
    rc = LoadMember(txn, id, leaderId, nodeId, fsId, owner, ownerLength,
                    "Object %d.%d cannot be added to group %d.%d because its attributes do not match the leader.\n", &m);
    if (rc != 0) return rc;
    // Membership of this same group is refused too, so an id listed twice fails on its second
    // turn, after the first has filled column 17.
    if (GetInt64(m.col[17]) != 0) {
      TRACE(TR_GROUP, "Object %d.%d cannot be added to group %d.%d because it already belongs to another group.\n",
            static_cast<int>(id >> 32), static_cast<int>(id), static_cast<int>(leaderId >> 32),
            static_cast<int>(leaderId));
      return IM_ALREADY_IN_GROUP;
    }
    if ((rc = RewriteGroup(d, &m, groupType, leaderId)) != 0) return rc;
    if ((rc = ImSetGroupMembers(d, nodeId, fsId, id, leaderId)) != 0) return rc;
  }
  return 0;
}

int imBackupGroupRemove(tmTxnDesc* txn, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                        uint64_t leaderId, int32_t memberCount, const uint64_t* members) {
  BackupRow leader;
  // This first read supplies the file space for the lock. CheckLeader reads the row again once the
  // lock is held, so its checks rest on the state the change starts from.
  int rc = LoadBackupRow(txn, leaderId, &leader);
  if (rc != 0) {
    TRACE(TR_GROUP, "Group %d.%d does not exist for the REMOVE operation or cannot be found in the backup tables/\n",
          static_cast<int>(leaderId >> 32), static_cast<int>(leaderId));
    return IM_NOT_FOUND;
  }
  int32_t fsId = tbIntColumn(leader.col[1], 0);
  imTxnDesc* d = nullptr;
  if ((rc = LockObject(txn, &d, nodeId, fsId, leaderId, xLock)) != 0) return rc;
  if ((rc = CheckLeader(txn, nodeId, owner, ownerLength, groupType, leaderId, &leader, false)) != 0) return rc;
  for (int32_t i = 0; i < memberCount; ++i) {
    uint64_t id = members[i];
    if (id == leaderId) {
      TRACE(TR_GROUP, "Object %d.%d cannot be removed because it is the leader of the group.\n",
            static_cast<int>(id >> 32), static_cast<int>(id));
      return IM_DUPLICATE;
    }
    BackupRow m;
    rc = LoadMember(txn, id, leaderId, nodeId, fsId, owner, ownerLength,
                    "Object %d.%d cannot be REMOVED FROM group %d.%d because its attributes do not match.\n", &m);
    if (rc != 0) return rc;
    // A member of some other group answers IM_NOT_FOUND and stays where it is.
    if (IsNull(m.col[16]) || GetInt64(m.col[17]) != leaderId) {
      TRACE(TR_GROUP,
            "Object %d.%d cannot be removed from group %d.%d because it is not recorded as belonging to this "
            "group.\n",
            static_cast<int>(id >> 32), static_cast<int>(id), static_cast<int>(leaderId >> 32),
            static_cast<int>(leaderId));
      return IM_NOT_FOUND;
    }
    if ((rc = RewriteGroup(d, &m, 0, 0)) != 0) return rc;
    if ((rc = ImDeleteGroupMember(txn, nodeId, fsId, id, leaderId)) != 0) return rc;
  }
  return 0;
}

namespace {

// The active version of the object's name, its file space locked for the
// change: 0 with its row, IM_NO_ACTIVE, or the lock's or the read's code.
int LockedActive(tmTxnDesc* txn, InvObjDesc* o, imTxnDesc** d, BackupRow* row) {
  int rc = LockObject(txn, d, o->nodeId, o->fsId, 0, xixLock);
  if (rc != 0) return rc;
  rc = GetVersion(*d, *o, 1, row);
  return rc == IM_NOT_FOUND ? IM_NO_ACTIVE : rc;
}

int UpdateActiveColumn(tmTxnDesc* txn, InvObjDesc* o, int column, const char* text, int32_t length, bool dbFullIs16) {
  imTxnDesc* d = nullptr;
  BackupRow row;
  int rc = LockedActive(txn, o, &d, &row);
  if (rc != 0) return rc;
  Text(row.col[column], text, length);
  rc = tbUpdate(d->backupHandle, row.col, column);
  if (rc == 0) return 0;
  // The flag decides about a full database: when false it is reported with message 103 and becomes
  // IM_INTERNAL, when true MapChange chooses the code.
  if (rc == TB_DB_FULL && !dbFullIs16) {
    outMsgf(103, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  return MapChange(__FILE__, __LINE__, 103, rc, kBackupObjects);
}

}  // namespace

// Inactive versions keep the owner stored with them, and OwnerMatches goes on judging requests
// against that one.
int imUpdateBackupOwner(tmTxnDesc* txn, InvObjDesc* o, const char* owner, int32_t ownerLength) {
  return UpdateActiveColumn(txn, o, 11, owner, ownerLength, true);
}

int imUpdateBackupObjInfo(tmTxnDesc* txn, InvObjDesc* o, const char* objInfo, int32_t objInfoLength) {
  return UpdateActiveColumn(txn, o, 10, objInfo, objInfoLength, false);
}

// A null pointer leaves its column as it was, while a given pointer with length 0 stores an empty
// text. The row is deleted by a copy of its columns and inserted once with the changes made
// together.
int imUpdateBackupAttrs(tmTxnDesc* txn, InvObjDesc* o, const uint32_t* attr, const char* owner, int32_t ownerLength,
                        const char* objInfo, int32_t objInfoLength, const char* attrStr1, int32_t attrStr1Length,
                        const char* attrStr2, int32_t attrStr2Length) {
  imTxnDesc* d = nullptr;
  BackupRow row;
  int rc = LockedActive(txn, o, &d, &row);
  if (rc != 0) return rc;
  ColumnVector key[kBackupCols];
  KeyOf(row, key);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(d->backupHandle, key, scratch, sizeof scratch);
  if (rc != 0) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  if (objInfo != nullptr) Text(row.col[10], objInfo, objInfoLength);
  if (owner != nullptr) Text(row.col[11], owner, ownerLength);
  if (attr != nullptr) Int32(row.col[13], static_cast<int32_t>(*attr));
  // No null column may stand before a given one.
  static const char kEmpty[1] = {0};
  if (attrStr1 != nullptr || attrStr2 != nullptr) {
    // For example, attrStr2 given alone for a row whose columns 13 and 14 are null first sets 13
    // to 0 and 14 to an empty text, and then fills 15.
    if (IsNull(row.col[13])) Int32(row.col[13], 0);
  }
  if (attrStr1 != nullptr) Text(row.col[14], attrStr1, attrStr1Length);
  if (attrStr2 != nullptr) {
    if (IsNull(row.col[14])) Text(row.col[14], kEmpty, 0);
    Text(row.col[15], attrStr2, attrStr2Length);
  }
  rc = tbInsert(d->backupHandle, row.col);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 102, rc, kBackupObjects);
}
