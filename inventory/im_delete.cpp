// Deletion of one object by its id with everything that hangs on it, the
// deletion of a group's dependents, and the DELETE OBJECT command.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "bitfile/bf.h"
#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "inventory/im_delete.h"

using namespace im;

namespace {

// Reads the id row of `objId`, or deletes it when `remove` is set. Either way the row's columns
// are in `row` afterwards, so a caller can build the keys of the other tables from a row it has
// just deleted. The result is the table layer's code (TB_NOT_FOUND, TB_LOG_FULL and so on), apart
// from IM_INTERNAL when the table cannot be opened; callers map it themselves.
int FetchIds(imTxnDesc* d, uint64_t objId, IdsRow* row, bool remove) {
  if (OpenHandle(d->transaction, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  std::memset(row->col, 0, sizeof row->col);
  Int64(row->col[0], objId);
  int rc = remove ? tbDelete(d->objIdsHandle, row->col, row->buffer, sizeof row->buffer)
                  : tbFetch(d->objIdsHandle, row->col, row->buffer, sizeof row->buffer);
  return rc;
}

// Deletes an object's "Expiring.Objects" row, keyed from its id row, its
// copy type, management class and expiration date: 0, 16, or 19 after
// message 104.
int DeleteExpiringKey(imTxnDesc* d, const IdsRow& ids, int copyType, const ColumnVector& mgmtClass, PackedDate date,
                      uint64_t objId) {
  // The caller must have opened `d->expiringHandle`; this function does not. The first seven
  // columns name the row, and the last one is left null because it is no part of the key.
  ColumnVector exp[kExpiringCols];
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  exp[0] = ids.col[2];
  exp[1] = ids.col[3];
  Int16(exp[2], static_cast<int16_t>(copyType));
  exp[3] = ids.col[7];
  exp[4] = mgmtClass;
  Date(exp[5], dateBytes, date);
  Int64(exp[6], objId);
  Null(exp[7]);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(d->expiringHandle, exp, scratch, sizeof scratch);
  if (rc == 0) return 0;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kExpiringObjects);
  return IM_INTERNAL;
}

// Packs a file space into one 64-bit number, the node in the upper half and the file space in the
// lower. Node 3 and file space 5 give 0x0000000300000005. The casts through uint32_t keep a
// negative file-space id from spreading its sign bits over the node's half. "Backup.Groups" uses
// the number as a group id in rows of node 0 and file space 0.
uint64_t Marker(int32_t nodeId, int32_t fsId) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(nodeId)) << 32) | static_cast<uint32_t>(fsId);
}

// Deletes one "Backup.Groups" row; a missing row is accepted.
int DeleteGroupRow(imTxnDesc* d, int32_t nodeId, int32_t fsId, uint64_t groupId, uint64_t memberId) {
  if (OpenHandle(d->transaction, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
  ColumnVector key[kGroupsCols];
  Int32(key[0], nodeId);
  Int32(key[1], fsId);
  Int64(key[2], groupId);
  Int64(key[3], memberId);
  unsigned char scratch[64];
  int rc = tbDelete(d->groupsHandle, key, scratch, sizeof scratch);
  // The groups handle stays open in the descriptor after this call, and ImDeleteBackupObject
  // relies on that when it looks for further rows of the group.
  if (rc == 0 || rc == TB_NOT_FOUND) return 0;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kBackupGroups);
  return IM_INTERNAL;
}

// Does the work of DeleteExpiringKey for a caller that holds the backup row instead of the id row,
// and opens the table itself. The copy type in the key is fixed at 1, that of backup copies.
// `date` must be the one the expiring row was stored under, since it is part of the key.
// `missingOk` turns a missing row into success.
int DeleteExpiringRow(imTxnDesc* d, const BackupRow& row, PackedDate date, bool missingOk) {
  if (OpenHandle(d->transaction, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
  ColumnVector key[kExpiringCols];
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  key[0] = row.col[0];
  key[1] = row.col[1];
  Int16(key[2], 1);
  key[3] = row.col[6];
  key[4] = row.col[12];
  Date(key[5], dateBytes, date);
  key[6] = row.col[7];
  Null(key[7]);
  unsigned char scratch[64];
  int rc = tbDelete(d->expiringHandle, key, scratch, sizeof scratch);
  if (rc == 0 || (rc == TB_NOT_FOUND && missingOk)) return 0;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  // Split into two 32-bit halves for the message, high word first, which is also how DELETE OBJECT
  // takes an object id.
  uint64_t id = GetInt64(row.col[7]);
  if (rc == TB_NOT_FOUND) {
    OUT_DIAG("Bitfile id %u.%u not found in %s.~", static_cast<unsigned>(id >> 32), static_cast<unsigned>(id),
             kExpiringObjects);
  } else {
    outMsgf(104, __FILE__, __LINE__, rc, kExpiringObjects);
  }
  return IM_INTERNAL;
}

// Remembers a file space that lost an active backup version. The list hangs on the transaction's
// descriptor and holds each pair once, so deleting 500 objects of one file space adds one entry.
// New entries go to the front.
void AddFsToStamp(imTxnDesc* d, int32_t nodeId, int32_t fsId) {
  for (imFsPair* p = d->fsToStamp; p != nullptr; p = p->next)
    if (p->nodeId == nodeId && p->fsId == fsId) return;
  auto* p = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
  if (p == nullptr) return;
  *p = imFsPair{nodeId, fsId, d->fsToStamp};
  d->fsToStamp = p;
}

}  // namespace

namespace im {

// Deletes a backup object's id row, its "Backup.Objects" row, its expiring row and its group rows,
// in that order, each key being built from the row deleted before. The bitfile is left to the
// caller, who learns from `hasData` whether there is one. Nothing is put back on an error return:
// what was deleted up to then stays part of the transaction.
int ImDeleteBackupObject(imTxnDesc* d, uint64_t objId, int force, int updateLeader, int* hasData,
                         uint64_t* leaderId) {
  unsigned hi = static_cast<unsigned>(objId >> 32), lo = static_cast<unsigned>(objId);
  *hasData = 0;
  // Cleared before the first return, so on every path a caller can read 0 as "no group to follow
  // up".
  if (leaderId != nullptr) *leaderId = 0;
  IdsRow ids;
  int rc = FetchIds(d, objId, &ids, true);
  if (rc == TB_NOT_FOUND) {
    // With `force` a missing object is an expected answer and goes to the trace alone; without it
    // the caller had reason to count on the object, so a diagnostic is written and the result is
    // an internal error.
    if (force) {
      TRACE(TR_IMDEL, "Backup object %u:%u not found in %s.\n", hi, lo, kObjectIds);
      return IM_NOT_FOUND;
    }
    OUT_DIAG("Backup object %u:%u not found in %s.\n", hi, lo, kObjectIds);
    return IM_INTERNAL;
  }
  if (rc == TB_LOG_FULL) {
    OUT_DIAG("No log space?\n");
    return IM_LOG_FULL;
  }
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  if (OpenHandle(d->transaction, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  BackupRow row;
  // The version's state is part of the key but is not in the id row, so both values are tried,
  // first inactive (2), then active (1). The loop ends at the first answer other than "not found",
  // so a real error on state 2 is not hidden by a second try.
  for (int state : {2, 1}) {
    std::memset(row.col, 0, sizeof row.col);
    row.col[0] = ids.col[2];
    row.col[1] = ids.col[3];
    Int8(row.col[2], static_cast<uint8_t>(state));
    row.col[3] = ids.col[4];
    row.col[4] = ids.col[5];
    row.col[5] = ids.col[6];
    row.col[6] = ids.col[7];
    Int64(row.col[7], objId);
    rc = tbDelete(d->backupHandle, row.col, row.buffer, sizeof row.buffer);
    if (rc != TB_NOT_FOUND) break;
  }
  // The id row is already deleted here, so IM_NOT_FOUND does not mean that the transaction is
  // unchanged.
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  *hasData = GetInt64(ids.col[8]) != 0;
  int32_t nodeId = tbIntColumn(row.col[0], 0), fsId = tbIntColumn(row.col[1], 0);
  int groupType = IsNull(row.col[16]) ? 0 : tbIntColumn(row.col[16], 0);
  uint64_t groupId = GetInt64(row.col[17]);
  // Tells the caller whose dependents must go as well. A type 2 object names its group's leader,
  // or itself when it has no group id; an object of another group type counts as a leader only
  // when its group id is 0. For example, type 2 with group id 70 answers 70, while type 1 with
  // group id 70 leaves 0.
  if (leaderId != nullptr && groupType != 0) {
    if (groupType == 2) *leaderId = groupId != 0 ? groupId : objId;
    else if (groupId == 0) *leaderId = objId;
  }
  // A type 2 member that belongs to a leader has no expiring row under its own id, so none is
  // looked for below. ImDeleteObjectFast follows the same rule when it clears `expiring`.
  bool peerMember = groupType == 2 && groupId != 0;
  if (tbIntColumn(row.col[2], 0) == 2) {
    if (!peerMember) {
      // An inactive version is listed in "Expiring.Objects" under the date in column 9. Its
      // absence is an error unless the deletion is forced or the group type is 255.
      rc = DeleteExpiringRow(d, row, GetDate(row.col[9]), force || groupType == 255);
      if (rc != 0) return rc;
    }
  } else if (d->markFsDeletes == 1) {
    AddFsToStamp(d, nodeId, fsId);
  }
  if (groupType != 0 && groupId != 0) {
    // Two rows tie a member to its group: the membership itself, and a row under node 0 and file
    // space 0 that lists the group by the file space's marker. Both deletions accept a missing
    // row, so the second member of a group to be deleted does not fail on the marker row that the
    // first one removed.
    if ((rc = DeleteGroupRow(d, nodeId, fsId, groupId, objId)) != 0) return rc;
    if ((rc = DeleteGroupRow(d, 0, 0, Marker(nodeId, fsId), groupId)) != 0) return rc;
    if (updateLeader) {
      ColumnVector key[kGroupsCols];
      Int32(key[0], nodeId);
      Int32(key[1], fsId);
      Int64(key[2], groupId);
      Null(key[3]);
      unsigned char scratch[64];
      // The first three columns alone are matched, so this finds any member the group still has.
      // When there is none, the leader's group type is set to null and it becomes an ordinary
      // object again. ImDeleteDependents passes `updateLeader` as 0, because it takes the whole
      // group away and would repeat this search for each member.
      rc = tbAbbrev(d->groupsHandle, key, 3, scratch, sizeof scratch);
      if (rc == TB_NOT_FOUND) {
        BackupRow leader;
        rc = LoadBackupRow(d->transaction, groupId, &leader);
        // A leader that is already gone needs no update, so this counts as success.
        if (rc == IM_NOT_FOUND) return 0;
        if (rc != 0) return rc;
        Null(leader.col[16]);
        rc = tbUpdate(d->backupHandle, leader.col, 16);
        if (rc != 0) return MapChange(__FILE__, __LINE__, 103, rc, kBackupObjects);
      } else if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kBackupGroups);
        return IM_INTERNAL;
      }
    }
  }
  return 0;
}

// Turns a group leader into an inactive version with an all-zero expiration date and lists it so
// in "Expiring.Objects". ImDeleteDependents does this before it deletes the first member: if it
// then commits part way through, the leader is still listed for expiration with the members that
// are left. `changed` is set to 1 when a row of "Backup.Groups" was deleted on the way.
int MarkObjectExpired(imTxnDesc* d, uint64_t leaderId, int* changed) {
  unsigned hi = static_cast<unsigned>(leaderId >> 32), lo = static_cast<unsigned>(leaderId);
  *changed = 0;
  BackupRow row;
  int rc = LoadBackupRow(d->transaction, leaderId, &row);
  if (rc != 0) {
    TRACE(TR_IMEXP, "Error %d getting Backup Object row for object %u.%u.\n", rc, hi, lo);
    return rc;
  }
  // A leader that is already inactive has an expiring row under its old date. That row has to go
  // while the date is still at hand in column 9, which is overwritten further down; otherwise the
  // object would be listed twice.
  if (tbIntColumn(row.col[2], 0) == 2 && (rc = DeleteExpiringRow(d, row, GetDate(row.col[9]), true)) != 0)
    return rc;
  if (OpenHandle(d->transaction, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
  ColumnVector key[kExpiringCols];
  unsigned char zero[PACKED_DATE_LENGTH] = {};
  key[0] = row.col[0];
  key[1] = row.col[1];
  Int16(key[2], 1);
  key[3] = row.col[6];
  key[4] = row.col[12];
  Text(key[5], zero, PACKED_DATE_LENGTH);
  key[6] = row.col[7];
  Int8(key[7], 0);
  rc = tbInsert(d->expiringHandle, key);
  // The zero-date row exists, so the leader was marked before. The backup row is left as it is,
  // and ImDeleteDependents takes this code as a good result.
  if (rc == TB_DUPLICATE) {
    TRACE(TR_IMEXP, "Expiring.Object row already exists for object %u.%u\n", hi, lo);
    return IM_ALREADY_IN_GROUP;
  }
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kExpiringObjects);
  // The state, column 2, is part of the row's key and changes below, so the key is copied first:
  // Rewrite needs the old one to find the row that it replaces.
  ColumnVector oldKey[kBackupCols];
  std::memcpy(oldKey, row.col, sizeof oldKey);
  int32_t nodeId = tbIntColumn(row.col[0], 0), fsId = tbIntColumn(row.col[1], 0);
  uint64_t groupId = GetInt64(row.col[17]);
  // A leader may itself be a member of an outer group, as when object 20 leads a group and belongs
  // to that of object 10. The test against `leaderId` leaves out a peer leader that is listed in
  // its own group.
  if (tbIntColumn(row.col[16], 0) == 2 && groupId != 0 && groupId != leaderId) {
    TRACE(TR_GROUP, "Group leader %u.%u is also a member of another group %u.%u.\n", hi, lo,
          static_cast<unsigned>(groupId >> 32), static_cast<unsigned>(groupId));
    if (OpenHandle(d->transaction, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
    ColumnVector g[kGroupsCols];
    Int32(g[0], nodeId);
    Int32(g[1], fsId);
    Int64(g[2], groupId);
    Int64(g[3], leaderId);
    unsigned char scratch[64];
    rc = tbDelete(d->groupsHandle, g, scratch, sizeof scratch);
    if (rc == 0) *changed = 1;
    else if (rc != TB_NOT_FOUND) return MapChange(__FILE__, __LINE__, 104, rc, kBackupGroups);
    // Without its group id the leader no longer counts as a peer member, so a later
    // ImDeleteBackupObject does look for its expiring row and removes the zero-date one inserted
    // above.
    Null(row.col[17]);
  }
  Int8(row.col[2], 2);
  Text(row.col[9], zero, PACKED_DATE_LENGTH);
  return Rewrite(d, oldKey, &row, 102);
}

// Deletes the members of a group, depth first, and leaves the leader object itself to the caller.
// Each pass reads the first row that the group still has, so each pass must remove that row or the
// loop would meet the same member again. In expire mode the transaction may be committed and
// replaced on the way: `*txn` can differ after the call, it can be null after a failure, and
// handles or descriptors the caller obtained earlier have to be fetched again.
int ImDeleteDependents(tmTxnDesc** txn, int32_t nodeId, int32_t fsId, uint64_t leaderId, int force, int* count,
                       int (*progress)(void*, int, int, int), void* progressArg, int expireMode, int* commitCounter,
                       int* committed) {
  PK_ASSERT(txn != nullptr && *txn != nullptr, "NOTXN01");
  imTxnDesc* d = ImParticipate(*txn);
  if (d == nullptr) {
    OUT_DIAG("Error participating on transaction.\n");
    return IM_NO_MEMORY;
  }
  if (OpenHandle(*txn, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
  unsigned lh = static_cast<unsigned>(leaderId >> 32), ll = static_cast<unsigned>(leaderId);
  int batch = 0;
  bool first = true;
  uint64_t previous = 0;
  for (;;) {
    ColumnVector key[kGroupsCols];
    Int32(key[0], nodeId);
    Int32(key[1], fsId);
    Int64(key[2], leaderId);
    Null(key[3]);
    unsigned char buffer[64];
    // Matches node, file space and leader, and returns the member in the fourth column. An object
    // that leads no group ends the loop here on the first pass, before the marking below, which is
    // why the recursive call can be made for every member without checking first whether it is a
    // leader.
    int rc = tbAbbrev(d->groupsHandle, key, 3, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kBackupGroups);
      return IM_INTERNAL;
    }
    uint64_t member = GetInt64(key[3]);
    if (first && expireMode) {
      first = false;
      int changed = 0;
      rc = MarkObjectExpired(d, leaderId, &changed);
      // A leader without a backup row, or one that was marked earlier, does not stop the deletion
      // of its members.
      if (rc != 0 && rc != IM_NOT_FOUND && rc != IM_ALREADY_IN_GROUP) {
        TRACE(TR_GROUP, "Received rc %d from MarkObjectExpired\n", rc);
        return IM_INTERNAL;
      }
      // A group row was deleted since the read above, so the group is read again. `first` is
      // already false, and the marking is not repeated.
      if (changed) continue;
    }
    first = false;
    // Two cases in which deleting the object would not remove the row: the leader's own entry,
    // whose object belongs to the caller, and a member that the last pass dealt with but whose row
    // is still there, for instance because its backup row was missing. The row is deleted
    // directly; in the second case this takes `force`, and without it the call ends here instead
    // of looping for ever.
    if (member == leaderId || (previous != 0 && member == previous)) {
      // A peer leader's own row, or a row that outlived its member's
      // deletion (forced mode only).
      if (member != leaderId && !force) {
        OUT_DIAG("Failure deleting member %u %u for group %u %u encountered.~", static_cast<unsigned>(member >> 32),
                 static_cast<unsigned>(member), lh, ll);
        return IM_INTERNAL;
      }
      unsigned char scratch[64];
      rc = tbDelete(d->groupsHandle, key, scratch, sizeof scratch);
      if (rc != 0) {
        if (rc == TB_LOG_FULL) return IM_LOG_FULL;
        outMsgf(104, __FILE__, __LINE__, rc, kBackupGroups);
        return IM_INTERNAL;
      }
      previous = 0;
      continue;
    }
    // A member may lead a group of its own: that one goes first.
    if ((rc = ImDeleteDependents(txn, nodeId, fsId, member, force, count, progress, progressArg, expireMode,
                                 commitCounter, committed)) != 0)
      return rc;
    // The nested call may have committed, and then the descriptor and the handle held here belong
    // to a transaction that has ended. `committed` is not cleared again, so after a first commit
    // this is repeated for each later member, which costs little and changes nothing.
    if (expireMode && committed != nullptr && *committed) {
      if ((d = ImParticipate(*txn)) == nullptr) return IM_NO_MEMORY;
      if (OpenHandle(*txn, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
    }
    int hasData = 0;
    // Forced even when the caller's `force` is 0, so that a member already gone answers
    // IM_NOT_FOUND and not an error. No leader id is asked for, because the member's own group was
    // handled by the recursive call.
    rc = ImDeleteBackupObject(d, member, 1, 0, &hasData, nullptr);
    if (rc != 0 && rc != IM_NOT_FOUND) {
      OUT_DIAG("Error %d deleting dependent backup object %u.%u.~", rc, static_cast<unsigned>(member >> 32),
               static_cast<unsigned>(member));
      return rc;
    }
    if (count != nullptr) ++*count;
    ++batch;
    // In forced mode the bitfile is tried even when the size in the id row is 0 or the row was
    // missing, since a bitfile could otherwise be left without an object.
    if (hasData || force) {
      rc = ImDeleteBitfile(*txn, member, 1);
      if (rc != 0 && rc != IM_NOT_FOUND) {
        OUT_DIAG("Error %d deleting dependent bitfile %u.%u.~", rc, static_cast<unsigned>(member >> 32),
                 static_cast<unsigned>(member));
        return rc;
      }
    }
    previous = member;
    // The counter is shared with the nested calls, so it bounds the deletions of the whole tree
    // and not those of one level. It is raised before the test: 64 deletions pass, and the 65th
    // commits and sets it back to 0.
    if (expireMode && commitCounter != nullptr && ++*commitCounter > 64) {
      TRACE(TR_GROUP, "Committing transaction during group delete\n");
      if (tmEnd(*txn) != 0) {
        *txn = nullptr;
        OUT_DIAG("Error ending deletion transaction.\n");
        return IM_INTERNAL;
      }
      *txn = nullptr;
      if (tmBegin(txn) != 0) {
        OUT_DIAG("Error beginning Group Deletion transaction.\n");
        return IM_NO_NEW_TXN;
      }
      if ((d = ImParticipate(*txn)) == nullptr) {
        OUT_DIAG("Error participating in transaction.\n");
        return IM_NO_MEMORY;
      }
      // The commit ended the transaction under which the file space was locked, so the lock is
      // taken again for the new one before any further row is read.
      if (ImLockFileSpace(*txn, nodeId, fsId, xLock) != 0) return IM_LOCK_REFUSED;
      if (OpenHandle(*txn, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
      *commitCounter = 0;
      if (committed != nullptr) *committed = 1;
      previous = 0;
    }
    // Progress is reported at every 65th deletion of this level, and the remainder after the loop.
    // A nonzero answer from the callback stops the deletion and becomes the result; the members
    // deleted so far stay deleted in the current transaction.
    if (batch > 64) {
      if (progress != nullptr && progressArg != nullptr) {
        rc = progress(progressArg, 1, batch, batch);
        batch = 0;
        if (rc != 0) return rc;
      }
      batch = 0;
    }
  }
  if (batch > 0 && progress != nullptr && progressArg != nullptr) return progress(progressArg, 1, batch, batch);
  return 0;
}

}  // namespace im

// Deletes one object of any copy type. The id row is read to learn the type and the file space,
// the matching lock is taken, the type's deleter removes the rows, and then the bitfile and, on
// request, the group's dependents go. With `force` the steps run on after a failure so that as
// much as possible is removed. `count` receives the object itself plus its dependents.
int imDeleteObject(tmTxnDesc** txn, uint64_t objId, int force, int withDependents, int* count, int expireMode,
                   int* committed) {
  unsigned hi = static_cast<unsigned>(objId >> 32), lo = static_cast<unsigned>(objId);
  if (count != nullptr) *count = 0;
  if (txn == nullptr || *txn == nullptr) return IM_INTERNAL;
  imTxnDesc* d = ImParticipate(*txn);
  if (d == nullptr) return IM_NO_MEMORY;
  IdsRow ids;
  int rc = FetchIds(d, objId, &ids, false);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  int hasData = 0;
  uint64_t leaderId = 0;
  int copyType = rc == 0 ? tbIntColumn(ids.col[1], 0) : 0;
  // Copy type 1 is a backup copy, 2 and 5 are kept as archive copies, and 4 is a space-managed
  // file. Without an id row, or with another type, neither the lock nor the deleter can be chosen.
  if (rc == TB_NOT_FOUND || (copyType != 1 && copyType != 2 && copyType != 4 && copyType != 5)) {
    if (rc == TB_NOT_FOUND && !force) return IM_NOT_FOUND;
    if (rc == 0 && !force) {
      OUT_DIAG("Unknown copy type found (%d).~", copyType);
      return IM_INTERNAL;
    }
    // Forced: whatever is left of the object goes.
    int archRc = ImDeleteArchiveObject(d, objId, 1, &hasData);
    // This deleter removes the id row before it looks at anything else and does not check the copy
    // type, so an id row of an unknown type goes here. The archive deleter before it returns
    // without a change for such a type.
    int backRc = ImDeleteBackupObject(d, objId, 1, 1, &hasData, nullptr);
    int spmgRc = ImDeleteSpaceMgObject(d, objId, 1, &hasData);
    // The bitfile's result decides the answer: if it is deleted, the call succeeds whatever the
    // three deleters returned.
    int result = ImDeleteBitfile(*txn, objId, 1);
    if ((archRc != 0 || backRc != 0 || spmgRc != 0) && result != 0 && archRc != IM_SET_VOLUMES)
      OUT_DIAG("Error deleting object (%d %d), rc=%d, archRc=%d, backRc=%d, spmgRc=%d\n", hi, lo, result, archRc,
               backRc, spmgRc);
    if (count != nullptr && result == 0) *count = 1;
    return result;
  }
  // Copied out now because `ids` is read again in the forced check below, while the dependents
  // still need both numbers.
  int32_t nodeId = tbIntColumn(ids.col[2], 0), fsId = tbIntColumn(ids.col[3], 0);
  if (copyType == 1 || copyType == 4) {
    // Backup copies and space-managed files are guarded by the file space's lock, archive copies
    // by the archive lock. Both are exclusive and are taken before the first deletion.
    if (ImLockFileSpace(*txn, nodeId, fsId, xLock) != 0) return IM_LOCK_REFUSED;
  } else if (ImLockArchive(*txn, nodeId, fsId, 0, xLock) != 0) {
    return IM_LOCK_REFUSED;
  }
  // The backup deleter is the one that can set `leaderId`; for the other types it stays 0 and no
  // dependents are looked for.
  if (copyType == 1) rc = ImDeleteBackupObject(d, objId, force, 1, &hasData, &leaderId);
  else if (copyType == 4) rc = ImDeleteSpaceMgObject(d, objId, force, &hasData);
  else rc = ImDeleteArchiveObject(d, objId, force, &hasData);
  if (rc != 0) {
    if (rc != IM_SET_VOLUMES) TRACE(TR_IMDEL, "Error deleting object (%d %d)\n", hi, lo);
    if (!force) return rc;
  }
  if (hasData) {
    rc = ImDeleteBitfile(*txn, objId, force);
    if (rc != 0) {
      TRACE(TR_IMDEL, "Error deleting object (%d %d)\n", hi, lo);
      if (!force) return rc;
    }
  }
  // A deleter that gave up early in forced mode may have left the id row behind. It is looked for
  // once more and deleted; not finding it is the normal case.
  if (force) {
    int frc = FetchIds(d, objId, &ids, false);
    if (frc == 0) {
      frc = FetchIds(d, objId, &ids, true);
      if (frc != 0) {
        outMsgf(104, __FILE__, __LINE__, frc, kObjectIds);
        OUT_DIAG("Error %d deleting object %u %u.~", frc, hi, lo);
        return IM_INTERNAL;
      }
    } else if (frc != TB_NOT_FOUND) {
      OUT_DIAG("Error %d checking for deletion of %s table entry for %u %u.~", frc, kObjectIds, hi, lo);
      return IM_INTERNAL;
    }
  }
  int dependents = 0;
  if (withDependents && leaderId != 0) {
    int counter = 0;
    rc = ImDeleteDependents(txn, nodeId, fsId, leaderId, force, &dependents, nullptr, nullptr, expireMode, &counter,
                            committed);
    if (rc != 0) return rc;
  }
  // For a leader with three members this is 4, and the command takes the 1 off again for its
  // message.
  if (count != nullptr) *count = dependents + 1;
  return rc;
}

// ===========================================================================
// DELETE OBJECT
// ===========================================================================

namespace {

// Reads one half of an object id. The digit check comes first because strtoull by itself would
// accept leading blanks and a sign. 4294967295 is the largest value taken, and 4294967296 is
// refused. `*value` is written on success alone.
bool ParseWord(const char* text, uint32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Accepts any abbreviation down to one letter, in either case: "y" and "Ye" both match "YES". An
// empty value matches nothing. `word` must be given in upper case, since the letters of `value`
// alone are folded.
bool IsPrefixOf(const char* value, const char* word) {
  size_t n = std::strlen(value);
  if (n == 0 || n > std::strlen(word)) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(value[i])) != word[i]) return false;
  return true;
}

}  // namespace

int imDeleteObjectCmd(admCmdDesc* cmd) {
  int auth = admAuthSystem(cmd);
  if (auth != 0) return AuthorityAnswer(auth, cmd->commandName, cmd->adminName);
  // Tokens 0 and 1 are the command's own words, 2 and 3 the high and low halves of the object id,
  // so exactly four positional tokens are wanted.
  if (cmd->positionalCount < 4) {
    outMsgf(2022, cmd->commandName);
    return RC_SYNTAX;
  }
  if (cmd->positionalCount > 4) {
    outMsgf(2023, cmd->commandName, cmd->tokens[4]);
    return RC_SYNTAX;
  }
  uint32_t high = 0, low = 0;
  for (int i : {2, 3}) {
    if (!ParseWord(cmd->tokens[i], i == 2 ? &high : &low)) {
      outMsgf(2020, cmd->commandName, cmd->tokens[i]);
      return RC_SYNTAX;
    }
  }
  int force = 0;
  // FORCE has to be written in full, though its value may be abbreviated. If it is given more than
  // once, the last value holds.
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    const char* word = cmd->tokens[i];
    const char* value = cmd->values[i];
    bool isForce = word != nullptr && strcasecmp(word, "FORCE") == 0;
    if (!isForce || value == nullptr || *value == '\0') {
      outMsgf(2020, cmd->commandName, word != nullptr ? word : "");
      return RC_SYNTAX;
    }
    if (IsPrefixOf(value, "YES")) {
      force = 1;
    } else if (IsPrefixOf(value, "NO")) {
      force = 0;
    } else {
      outMsgf(2020, cmd->commandName, value);
      return RC_SYNTAX;
    }
  }
  // High 1 and low 2 make 4294967298. The cast before the shift matters, as a 32-bit value cannot
  // be shifted by 32.
  uint64_t objId = (static_cast<uint64_t>(high) << 32) | low;
  int count = 0;
  // Expire mode is off, so the dependents are deleted without commits in between, and the whole
  // command stays in the transaction it was given.
  int rc = imDeleteObject(&cmd->transaction, objId, force, 1, &count, 0, nullptr);
  switch (rc) {
    case 0:
      if (force)
        outPrintf(cmd->outputStream, "Any information for object %u.%u and %d dependent object(s) has been deleted.\n",
                  high, low, count - 1);
      else
        outPrintf(cmd->outputStream, "Object %u.%u and %d dependent object(s) deleted.\n", high, low, count - 1);
      return RC_OK;
    case IM_NOT_FOUND:
      outPrintf(cmd->outputStream, "Object %d.%d is not defined.\n", static_cast<int>(high), static_cast<int>(low));
      return RC_NOTFOUND;
    case IM_LOG_FULL:
      outMsgf(130);
      outMsgf(2027, cmd->commandName);
      return RC_NOLOG;
    case IM_DB_FULL:
      outMsgf(131);
      outMsgf(2028, cmd->commandName);
      return RC_NODB;
    case IM_LOCK_REFUSED: outMsgf(2033, cmd->commandName); return RC_NOLOCK;
    default:
      // Every other result is a failure the command reports as one.
      OUT_DIAG("Return code %d from imDeleteObject()~", rc);
      outMsgf(2032, cmd->commandName);
      return RC_ERROR;
  }
}

namespace im {

// Destroys the stored data of an object and turns the bitfile layer's code into one of this
// component. A missing bitfile is IM_NOT_FOUND with `force`, which forced callers tolerate;
// without it, a diagnostic and IM_INTERNAL, because the callers ask for this when the id row shows
// a size.
int ImDeleteBitfile(tmTxnDesc* txn, uint64_t objId, int force) {
  int rc = bfDestroy(txn, objId, force);
  switch (rc) {
    case 0: return 0;
    case BF_NOT_FOUND:
      if (force) return IM_NOT_FOUND;
      OUT_DIAG("Bitfile id %u.%u not found.~", static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
      return IM_INTERNAL;
    case BF_NO_MEMORY: return IM_NO_MEMORY;
    case BF_LOG_FULL: return IM_LOG_FULL;
    default: return IM_INTERNAL;
  }
}

}  // namespace im

// ===========================================================================
// The deleters of archive copies, backup sets and space-managed files
// ===========================================================================

namespace {

// Deletes one row named by `key`; a missing row is accepted with `force`,
// else the diagnostic names the object and the table.
int DeleteNamed(TableHandle* h, ColumnVector* key, const char* table, uint64_t objId, int force, bool dbFullIs16) {
  // The deleted row is returned through `key` and this buffer, so `key` must have room for all the
  // table's columns and not just those of the key. `dbFullIs16` chooses whether a full database is
  // passed on as IM_DB_FULL or reported with message 104 as an internal error.
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, key, scratch, sizeof scratch);
  if (rc == 0 || (rc == TB_NOT_FOUND && force)) return 0;
  if (rc == TB_NOT_FOUND) {
    OUT_DIAG("Bitfile id %u.%u not found in %s.~", static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId),
             table);
    return IM_INTERNAL;
  }
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  if (rc == TB_DB_FULL && dbFullIs16) return IM_DB_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

}  // namespace

namespace im {

// Deletes the volumes of a backup set, found by its date and its id, which is passed low word
// first. The device class and the count that come back are not used. Callers take 0 and 26 as
// done, 1 as a full database and 2 as a full log.
int DelObjectSetVols(tmTxnDesc* t, PackedDate insDate, uint64_t objId) {
  char devClass[32] = "";
  int32_t count = 0;
  return icDelObjectSetVols(t, insDate, static_cast<uint32_t>(objId), static_cast<uint32_t>(objId >> 32), devClass,
                            &count);
}

// Deletes an archive copy or a backup set: volumes, description index entries, expiring row, id
// row and archive row. Unlike the backup deleter it first reads the id row and removes it near the
// end, so a wrong copy type is answered with IM_NOT_FOUND before anything has changed.
int ImDeleteArchiveObject(imTxnDesc* d, uint64_t objId, int force, int* hasData) {
  *hasData = 0;
  IdsRow ids;
  int rc = FetchIds(d, objId, &ids, false);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    if (!force) return IM_INTERNAL;
  }
  int copyType = rc == 0 ? tbIntColumn(ids.col[1], 0) : 0;
  if (rc != 0 || (copyType != 2 && copyType != 5)) return IM_NOT_FOUND;
  if (OpenHandle(d->transaction, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  ColumnVector row[15] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ArchiveKey(ids, objId, row);
  rc = tbFetch(d->archiveHandle, row, buffer, sizeof buffer);
  // In forced mode a missing archive row does not end the call. `rc` keeps TB_NOT_FOUND, and the
  // index step below, which needs the row's contents, is skipped by its tests for 0.
  if (rc != 0 && !(force && rc == TB_NOT_FOUND)) {
    if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
    outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
    return IM_INTERNAL;
  }
  // A backup set's size is that of its own volumes: it has no bitfile.
  *hasData = GetInt64(ids.col[8]) != 0 && tbIntColumn(ids.col[4], 0) != 6;
  PackedDate insDate = GetDate(row[7]);
  if (tbIntColumn(ids.col[4], 0) == 6) {
    switch (DelObjectSetVols(d->transaction, insDate, objId)) {
      case 0:
      case 26: break;
      case 1: return IM_DB_FULL;
      case 2: return IM_LOG_FULL;
      default:
        OUT_DIAG("The volumes of backup set %u.%u cannot be deleted.~", static_cast<unsigned>(objId >> 32),
                 static_cast<unsigned>(objId));
        return IM_INTERNAL;
    }
  }
  // Backup sets are always indexed, archive copies when the node is
  // converted; a damaged index does not keep the object.
  int converted = 0;
  if (rc == 0 && tbIntColumn(ids.col[4], 0) != 6 &&
      ImIsArchConverted(d->transaction, tbIntColumn(ids.col[2], 0), 1, &d->descriptionsHandle, &converted) != 0 &&
      !force)
    return IM_INTERNAL;
  if (rc == 0 && (converted || tbIntColumn(ids.col[4], 0) == 6)) {
    // The index entries are found from the fetched archive row, so this step depends on the fetch
    // having succeeded. With `force` its failure is ignored and the remaining rows still go.
    int irc = ImDelArchConverted(d->transaction, nullptr, 0, force, row, &d->descriptionsHandle, nullptr);
    if (irc != 0 && !force) return irc;
  }
  if (OpenHandle(d->transaction, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
  ColumnVector exp[kExpiringCols];
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  exp[0] = ids.col[2];
  exp[1] = ids.col[3];
  Int16(exp[2], static_cast<int16_t>(copyType == 5 ? 5 : 2));
  exp[3] = ids.col[7];
  // The management class comes from the archive row, as the id row does not hold it; together with
  // the date from column 7 it completes the key of the expiring row.
  exp[4] = row[11];
  Date(exp[5], dateBytes, insDate);
  Int64(exp[6], objId);
  Null(exp[7]);
  if ((rc = DeleteNamed(d->expiringHandle, exp, kExpiringObjects, objId, force, false)) != 0) return rc;
  ColumnVector idKey[kObjIdsCols] = {};
  Int64(idKey[0], objId);
  if ((rc = DeleteNamed(d->objIdsHandle, idKey, kObjectIds, objId, force, false)) != 0) return rc;
  return DeleteNamed(d->archiveHandle, row, kArchiveObjects, objId, force, true);
}

// Deletes a space-managed file's id row, its external-id row and its own row. Both tables are
// opened before the first deletion, so a failure to open one leaves the rows untouched. The keys
// of the last two come from the id row read at the start, which stays usable in `ids` after its
// deletion.
int ImDeleteSpaceMgObject(imTxnDesc* d, uint64_t objId, int force, int* hasData) {
  *hasData = 0;
  IdsRow ids;
  int rc = FetchIds(d, objId, &ids, false);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    if (!force) return IM_INTERNAL;
  }
  if (rc != 0 || tbIntColumn(ids.col[1], 0) != 4) return IM_NOT_FOUND;
  *hasData = GetInt64(ids.col[8]) != 0;
  if (OpenHandle(d->transaction, &d->spaceManHandle, kSpaceManObjects) != 0) return IM_INTERNAL;
  if (OpenHandle(d->transaction, &d->spaceManExtHandle, kSpaceManExtObjects) != 0) return IM_INTERNAL;
  ColumnVector idKey[kObjIdsCols] = {};
  Int64(idKey[0], objId);
  if ((rc = DeleteNamed(d->objIdsHandle, idKey, kObjectIds, objId, force, false)) != 0) return rc;
  // The external id is the object's high-level name.
  ColumnVector ext[5] = {};
  ext[0] = ids.col[5];
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(d->spaceManExtHandle, ext, scratch, sizeof scratch);
  if (rc != 0 && !(rc == TB_NOT_FOUND && force)) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    if (rc == TB_NOT_FOUND) {
      const ColumnVector& e = ids.col[5];
      // The column holds a length and a pointer, so the text is printed by its length and needs no
      // terminating zero.
      OUT_DIAG("External object id %.*s not found in %s.~", static_cast<int>(e.value),
               static_cast<const char*>(e.pointer), kSpaceManExtObjects);
      return IM_INTERNAL;
    }
    outMsgf(104, __FILE__, __LINE__, rc, kSpaceManExtObjects);
    return IM_INTERNAL;
  }
  ColumnVector sm[12] = {};
  sm[0] = ids.col[2];
  sm[1] = ids.col[3];
  Int8(sm[2], 1);
  sm[3] = ids.col[5];
  return DeleteNamed(d->spaceManHandle, sm, kSpaceManObjects, objId, force, true);
}

}  // namespace im

// ===========================================================================
// The fast path of expiration and file-space deletion
// ===========================================================================

int ImDeleteObjectFast(tmTxnDesc** txn, uint64_t objId, int skipDirs, int removeIndexEntries,
                       int (*progress)(void*, int, int, int), void* progressArg, int expireMode, int* committed) {
  // Deletes one object with no forced mode and without taking a lock itself: the type's own row
  // goes first, then the id row, the expiring row and the bitfile. A missing row is a failure
  // here, apart from a missing id row at the start, which answers IM_NOT_FOUND. As with
  // ImDeleteDependents, `*txn` may be another transaction afterwards, and `committed` tells so.
  if (txn == nullptr || *txn == nullptr) return IM_INTERNAL;
  imTxnDesc* d = ImParticipate(*txn);
  if (d == nullptr) return IM_NO_MEMORY;
  IdsRow ids;
  int rc = FetchIds(d, objId, &ids, false);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  int objType = tbIntColumn(ids.col[4], 0);
  // Object type 1 is a directory. IM_KEPT is returned before anything is deleted, so the caller
  // can go on with the next object in the same transaction.
  if (skipDirs && objType == 1) return IM_KEPT;
  int copyType = tbIntColumn(ids.col[1], 0);
  int32_t nodeId = tbIntColumn(ids.col[2], 0), fsId = tbIntColumn(ids.col[3], 0);
  bool expiring = false;
  PackedDate expDate = DATE_NONE;
  int32_t mcId = 0;
  if (copyType == 2 || copyType == 5) {
    if (OpenHandle(*txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
    ColumnVector row[15] = {};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    row[0] = ids.col[2];
    row[1] = ids.col[3];
    Int8(row[2], static_cast<uint8_t>(objType));
    row[3] = ids.col[5];
    row[4] = ids.col[6];
    row[5] = ids.col[7];
    Int64(row[6], objId);
    rc = tbFetch(d->archiveHandle, row, buffer, sizeof buffer);
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
      return IM_INTERNAL;
    }
    expDate = GetDate(row[7]);
    // A live directory copy stays while a file copy below it needs it.
    if (copyType == 2 && expDate.year != 0) {
      int unreferenced = 1, isDir = 0;
      rc = ImIsArchDirReferenced(*txn, objId, d->archiveHandle, row, 0, &unreferenced, &isDir, progress,
                                 progressArg);
      // The progress callback is handed down into the reference check, and its request to stop
      // must reach the caller as it is; other failures become an internal error.
      if (rc == IM_STATS_ENDED) return rc;
      if (rc != 0) return IM_INTERNAL;
      if (!unreferenced) return IM_KEPT;
    }
    if (objType == 6) {
      switch (DelObjectSetVols(*txn, expDate, objId)) {
        case 0:
        case 26: break;
        case 1: return IM_DB_FULL;
        case 2: return IM_LOG_FULL;
        default: return IM_INTERNAL;
      }
    }
    unsigned char scratch[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(d->archiveHandle, row, scratch, sizeof scratch);
    if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kArchiveObjects);
    if (removeIndexEntries) {
      // Only an indexed copy has entries: a backup set, or any copy of a
      // converted node.
      int indexed = objType == 6 ? 1 : 0;
      if (!indexed && (rc = ImIsArchConverted(*txn, nodeId, 1, &d->descriptionsHandle, &indexed)) != 0) return rc;
      if (indexed && (rc = ImDelArchConverted(*txn, nullptr, 0, 0, row, nullptr, nullptr)) != 0) return rc;
    }
    mcId = tbIntColumn(row[11], 0);
    expiring = true;
  } else if (copyType == 1) {
    BackupRow row;
    if ((rc = LoadBackupRow(*txn, objId, &row)) != 0) return rc;
    // An inactive version has an expiring row, whose key needs the date and the management class.
    // They are saved because the backup row is deleted before the expiring row is.
    if (tbIntColumn(row.col[2], 0) == 2) {
      expiring = true;
      expDate = GetDate(row.col[9]);
      mcId = tbIntColumn(row.col[12], 0);
    }
    int groupType = IsNull(row.col[16]) ? 0 : tbIntColumn(row.col[16], 0);
    uint64_t groupId = GetInt64(row.col[17]);
    uint64_t leader = 0;
    if (groupType != 0 && groupType != 255) {
      if (groupType == 2 && groupId != 0) {
        leader = groupId;
        expiring = false;
        // The object leaves its group before the group's members are deleted. Otherwise
        // ImDeleteDependents would find it among them and delete it, and the LoadBackupRow after
        // that call would fail.
        if ((rc = DeleteGroupRow(d, nodeId, fsId, groupId, objId)) != 0) return rc;
        if ((rc = DeleteGroupRow(d, 0, 0, Marker(nodeId, fsId), groupId)) != 0) return rc;
      } else if (groupId == 0) {
        leader = objId;
      } else if ((rc = DeleteGroupRow(d, nodeId, fsId, groupId, objId)) != 0) {
        // An ordinary member of someone else's group gives up its own membership row; the rest of
        // the group is not touched.
        return rc;
      }
    }
    if (leader != 0) {
      int count = 0, counter = 0, done = 0;
      rc = ImDeleteDependents(txn, nodeId, fsId, leader, 0, &count, progress, progressArg, expireMode, &counter,
                              &done);
      if (rc != 0) return rc;
      if (done) {
        if (committed != nullptr) *committed = 1;
        // The old descriptor ended with the committed transaction, and every later step here works
        // through `d`.
        if ((d = ImParticipate(*txn)) == nullptr) return IM_NO_MEMORY;
        TRACE(TR_IMEXP, "The txn was committed by ImDeleteDependents.\n");
      }
      // In expire mode MarkObjectExpired may have rewritten this row with the inactive state, a
      // zero date and no group id. The row is read again so that the deletion uses the present key
      // and the expiring row is looked for under the present date.
      if ((rc = LoadBackupRow(*txn, objId, &row)) != 0) return rc;
      if (tbIntColumn(row.col[2], 0) == 2) {
        expDate = GetDate(row.col[9]);
        mcId = tbIntColumn(row.col[12], 0);
      }
    }
    if (OpenHandle(*txn, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
    unsigned char scratch[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(d->backupHandle, row.col, scratch, sizeof scratch);
    if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kBackupObjects);
  } else if (copyType == 4) {
    if (OpenHandle(*txn, &d->spaceManHandle, kSpaceManObjects) != 0) return IM_INTERNAL;
    if (OpenHandle(*txn, &d->spaceManExtHandle, kSpaceManExtObjects) != 0) return IM_INTERNAL;
    ColumnVector sm[12] = {};
    sm[0] = ids.col[2];
    sm[1] = ids.col[3];
    Int8(sm[2], 1);
    sm[3] = ids.col[5];
    unsigned char scratch[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(d->spaceManHandle, sm, scratch, sizeof scratch);
    if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kSpaceManObjects);
    ColumnVector ext[5] = {};
    ext[0] = ids.col[5];
    rc = tbDelete(d->spaceManExtHandle, ext, scratch, sizeof scratch);
    if (rc == TB_NOT_FOUND) return IM_INTERNAL;
    if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kSpaceManExtObjects);
  } else {
    OUT_DIAG("Unknown copy type found (%d).~", copyType);
    return IM_INTERNAL;
  }
  ColumnVector idKey[kObjIdsCols] = {};
  Int64(idKey[0], objId);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  // From here on `ids` is the one copy of the id row; the expiring key and the size test below
  // still read it.
  rc = tbDelete(d->objIdsHandle, idKey, scratch, sizeof scratch);
  if (rc == TB_NOT_FOUND) return IM_INTERNAL;
  if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kObjectIds);
  if (expiring) {
    if (OpenHandle(*txn, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
    ColumnVector mgmtClass;
    Int32(mgmtClass, mcId);
    if ((rc = DeleteExpiringKey(d, ids, copyType, mgmtClass, expDate, objId)) != 0) return rc;
  }
  // A size of 0 means that no bitfile was stored. For any other size the bitfile must exist, as
  // the deletion is not forced.
  return GetInt64(ids.col[8]) != 0 ? ImDeleteBitfile(*txn, objId, 0) : 0;
}

// Shortens ImDeleteObjectFast for the common case, an inactive backup version outside any group:
// rows are deleted by key without being read first. When the deleted rows show another case, they
// are inserted again and the general function takes over. A caller that passes `expiringLeft` and
// gets 1 back must delete the expiring row itself; with 0 that row was not left to it.
int ImDeleteInactiveVersion(tmTxnDesc** txn, uint64_t objId, int32_t nodeId, int32_t fsId, int skipDirs,
                            int (*progress)(void*, int, int, int), void* progressArg, int expireMode,
                            int* committed, int* expiringLeft) {
  if (expiringLeft != nullptr) *expiringLeft = 0;
  if (txn == nullptr || *txn == nullptr) return IM_INTERNAL;
  // Keeping directories needs the object's type before anything is deleted.
  if (skipDirs) return ImDeleteObjectFast(txn, objId, skipDirs, 0, progress, progressArg, expireMode, committed);
  imTxnDesc* d = ImParticipate(*txn);
  if (d == nullptr) return IM_NO_MEMORY;
  if (OpenHandle(*txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  if (OpenHandle(*txn, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  if (OpenHandle(*txn, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
  // Each row is deleted by its key with a buffer that holds any row, so it
  // is not looked up first, and the row comes back for the next key.
  IdsRow ids;
  std::memset(ids.col, 0, sizeof ids.col);
  Int64(ids.col[0], objId);
  int rc = tbDelete(d->objIdsHandle, ids.col, ids.buffer, sizeof ids.buffer);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kObjectIds);
  // Anything but a plain inactive version of the file space goes the
  // general way, with the rows read so far put back as they were.
  auto general = [&](BackupRow* deleted) {
    if (deleted != nullptr && (rc = tbInsert(d->backupHandle, deleted->col)) != 0)
      return MapChange(__FILE__, __LINE__, 102, rc, kBackupObjects);
    // The general function starts by reading the id row, so that row has to be back in its table
    // before the call, and so does the backup row if it was deleted.
    if ((rc = tbInsert(d->objIdsHandle, ids.col)) != 0) return MapChange(__FILE__, __LINE__, 102, rc, kObjectIds);
    return ImDeleteObjectFast(txn, objId, 0, 1, progress, progressArg, expireMode, committed);
  };
  if (tbIntColumn(ids.col[1], 0) != 1 || tbIntColumn(ids.col[2], 0) != nodeId || tbIntColumn(ids.col[3], 0) != fsId)
    return general(nullptr);
  BackupRow row;
  std::memset(row.col, 0, sizeof row.col);
  row.col[0] = ids.col[2];
  row.col[1] = ids.col[3];
  // State 2 is put into the key, so an active version is not found here. It falls to the general
  // way with just the id row to restore.
  Int8(row.col[2], 2);
  Int8(row.col[3], static_cast<uint8_t>(tbIntColumn(ids.col[4], 0)));
  row.col[4] = ids.col[5];
  row.col[5] = ids.col[6];
  row.col[6] = ids.col[7];
  Int64(row.col[7], objId);
  rc = tbDelete(d->backupHandle, row.col, row.buffer, sizeof row.buffer);
  if (rc == TB_NOT_FOUND) return general(nullptr);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 104, rc, kBackupObjects);
  if (!IsNull(row.col[16])) {
    int groupType = tbIntColumn(row.col[16], 0);
    // A leader or member needs its group rows and dependents handled, which the general way does.
    // Group type 255 is let through, as it is there.
    if (groupType != 0 && groupType != 255) return general(&row);
  }
  if (expiringLeft != nullptr) {
    *expiringLeft = 1;
    return GetInt64(ids.col[8]) != 0 ? ImDeleteBitfile(*txn, objId, 0) : 0;
  }
  // Reached when the caller did not offer to delete the expiring row. The date and the management
  // class come from the backup row that was just deleted.
  if ((rc = DeleteExpiringKey(d, ids, 1, row.col[12], GetDate(row.col[9]), objId)) != 0) return rc;
  return GetInt64(ids.col[8]) != 0 ? ImDeleteBitfile(*txn, objId, 0) : 0;
}
