// Backup versions: the insert of a new version, the deactivation when the
// client deleted the object, and the primitives every version change uses
// (deactivate, count and mark beyond the copy group's limit, rebind, make
// the most recent inactive version active again).
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"

using namespace im;

namespace im {

// Handles are opened at first use and kept by the caller, so a non-null handle returns at once. A
// failed open resets the handle to null, which lets a later call try again. Whatever code the open
// gave, callers get IM_INTERNAL.
int OpenHandle(tmTxnDesc* txn, TableHandle** handle, const char* table) {
  if (*handle != nullptr) return 0;
  int rc = tbOpen(txn, table, handle);
  if (rc != 0) {
    *handle = nullptr;
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return IM_INTERNAL;
  }
  return 0;
}

// Tests the deactivation date of a version. Marked versions stay in the table but are passed over
// by CountVersions and GetLatestInactive, and ActivateMostRecent won't bring one back. A null
// date, as an active row has, fails the type or pointer test and is not marked.
bool IsMarked(const ColumnVector& c) {
  return c.type == TB_COL_STRING && c.pointer != nullptr && c.value == PACKED_DATE_LENGTH &&
         static_cast<const unsigned char*>(c.pointer)[0] == DATE_NONE_YEAR;
}

// Both conditions matter: the leader of a peer group is stored with type 2 but without a group id,
// so it tests false here. Members get no "Expiring.Objects" row of their own, which is why the
// functions that change versions ask this before touching that table.
bool IsPeerMember(const BackupRow& row) {
  return tbIntColumn(row.col[16], 0) == 2 && GetInt64(row.col[17]) != 0;
}

// Turns the policy's value for no limit into -1, the form ProcessInactive tests with `limit < 0`.
// Other values pass through, so 3 stays 3.
int Limit(int value) { return value == 10000 ? -1 : value; }

// A nonzero code from the first read goes back unchanged, so a caller such as ResolveMembers can
// tell a missing object from a failure.
int LoadBackupRow(tmTxnDesc* txn, uint64_t objId, BackupRow* row) {
  int rc = ImGetBackupRow(txn, objId, row->col, row->buffer, sizeof row->buffer, nullptr, nullptr);
  if (rc != 0) return rc;
  // A fetch fills the columns after the key; the key's names are read again
  // from the object's id row into the row's own room.
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  ColumnVector ids[kObjIdsCols] = {};
  Int64(ids[0], objId);
  rc = tbFetch(d->objIdsHandle, ids, row->keyText, sizeof row->keyText);
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  // These two columns now refer to text in `keyText`, not in `buffer`. CopyRow has to move both
  // kinds of pointer for that reason.
  row->col[4] = ids[5];
  row->col[5] = ids[6];
  return 0;
}

}  // namespace im

namespace {

// The key of the object's versions: node, file space, state, type, names
// and, when `withCg`, the copy group (six or seven columns).
int ObjectKey(const InvObjDesc& o, int state, ColumnVector* key, bool withCg) {
  Int32(key[0], o.nodeId);
  Int32(key[1], o.fsId);
  Int8(key[2], static_cast<uint8_t>(state));
  Int8(key[3], o.objType);
  Text(key[4], o.hlName, o.hlLength);
  Text(key[5], o.llName, o.llLength);
  // The count returned is what callers give to a search as the number of leading key columns. With
  // six columns the search covers the object's versions under every copy group, with seven just
  // those of `o.cgId`.
  if (!withCg) return 6;
  Int32(key[6], o.cgId);
  return 7;
}

// The "Expiring.Objects" key of a backup row with `date` as its date.
void ExpiringKey(const BackupRow& row, int32_t mcId, ColumnVector* key, unsigned char* dateBytes, PackedDate date) {
  // The class comes as a parameter and not from column 12, because a rebind has to find the old
  // entry after the row in memory already carries the new class. The last column stays null unless
  // InsertExpiring sets it.
  key[0] = row.col[0];
  key[1] = row.col[1];
  Int16(key[2], 1);
  key[3] = row.col[6];
  Int32(key[4], mcId);
  Date(key[5], dateBytes, date);
  key[6] = row.col[7];
  Null(key[7]);
}

// Files the entry under the class now in column 12, so a caller that changes the class must do so
// before this call. `superseded` is stored as 1 when a newer version replaced this one, and is
// left null otherwise.
int InsertExpiring(imTxnDesc* d, const BackupRow& row, PackedDate date, int superseded) {
  if (OpenHandle(d->transaction, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
  ColumnVector key[kExpiringCols];
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  ExpiringKey(row, tbIntColumn(row.col[12], 0), key, dateBytes, date);
  if (superseded) Int8(key[7], 1);
  int rc = tbInsert(d->expiringHandle, key);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 102, rc, kExpiringObjects);
}

// Deletes the row's "Expiring.Objects" row filed under `mcId` and `date`;
// `superseded` (when given) tells whether the row said so.
int DeleteExpiring(imTxnDesc* d, const BackupRow& row, int32_t mcId, PackedDate date, int* superseded = nullptr) {
  if (OpenHandle(d->transaction, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
  ColumnVector key[kExpiringCols];
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  ExpiringKey(row, mcId, key, dateBytes, date);
  unsigned char scratch[64];
  // The delete also fills in the columns of the deleted row, so `key[7]` can be read afterwards
  // for the superseded flag although it went in as null.
  int rc = tbDelete(d->expiringHandle, key, scratch, sizeof scratch);
  if (rc == 0) {
    if (superseded != nullptr) *superseded = tbIntColumn(key[7], 0) == 1;
    return 0;
  }
  // A full log gets its own code and no message here, so callers can tell it from an internal
  // error.
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kExpiringObjects);
  return IM_INTERNAL;
}

// Deletes the row that the key columns of `row` name (the row itself stays
// as it is in memory).
int DeleteBackupRow(imTxnDesc* d, const BackupRow& row) {
  // The delete works on a copy because it writes the deleted row into the vector it is given. With
  // `row.col` itself, the caller's columns would end up referring to `scratch`, which is gone on
  // return. `d->backupHandle` must already be open.
  ColumnVector key[kBackupCols];
  std::memcpy(key, row.col, sizeof key);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(d->backupHandle, key, scratch, sizeof scratch);
  if (rc == 0) return 0;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kBackupObjects);
  return IM_INTERNAL;
}

// `message` is the number reported on failure: callers here pass 102 for a new or moved version
// and 103 when an existing row is written back changed. The handle must be open already.
int InsertBackupRow(imTxnDesc* d, BackupRow* row, int message) {
  int rc = tbInsert(d->backupHandle, row->col);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, message, rc, kBackupObjects);
}

// Copies a fetched row into `to`, its texts moved into `to`'s buffer.
void CopyRow(const BackupRow& from, BackupRow* to) {
  // Copying a row onto itself has nothing to move, and memcpy must not be given overlapping areas.
  if (&from == to) return;
  std::memcpy(to->buffer, from.buffer, sizeof to->buffer);
  std::memcpy(to->keyText, from.keyText, sizeof to->keyText);
  for (int i = 0; i < kBackupCols; ++i) {
    to->col[i] = from.col[i];
    const auto* p = static_cast<const unsigned char*>(from.col[i].pointer);
    // Pointers into the source's own storage are rebased by their offset: one at `from.buffer +
    // 40` becomes `to->buffer + 40`. Without this the copy would still refer to the source's
    // buffer, which the next fetch of a scan overwrites. Pointers to other storage are kept as
    // they are.
    if (p != nullptr && p >= from.buffer && p < from.buffer + sizeof from.buffer)
      to->col[i].pointer = to->buffer + (p - from.buffer);
    else if (p != nullptr && p >= from.keyText && p < from.keyText + sizeof from.keyText)
      to->col[i].pointer = to->keyText + (p - from.keyText);
  }
}

// One object type of the limit's count (see ProcessInactive).
int CountVersions(imTxnDesc* d, const InvObjDesc& o, uint8_t objType, int32_t mcId, int* count, PackedDate* oldest,
                  uint64_t* oldestId, BackupRow* last) {
  // The count and the oldest version are added to what the caller passes in, not reset, so
  // ProcessInactive can call this twice and get one result over a pair of object types.
  if (OpenHandle(d->transaction, &d->backupScanHandle, kBackupObjects) != 0) return IM_INTERNAL;
  InvObjDesc typed = o;
  typed.objType = objType;
  ColumnVector key[kBackupCols];
  int n = ObjectKey(typed, 2, key, true);
  // The same seven-column key as lower and upper bound limits the scan to the inactive versions of
  // this object in this copy group.
  int rc = tbSearchBounds(d->backupScanHandle, key, n, 0, key, n, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  BackupRow row;
  while ((rc = tbFetchPrev(d->backupScanHandle, row.col, row.buffer, sizeof row.buffer)) == 0) {
    // A marked version has already been given up. Counting it again would make ProcessInactive
    // mark more versions than the limit asks for.
    if (IsMarked(row.col[9])) continue;
    ++*count;
    PackedDate ins = GetDate(row.col[8]);
    // An `oldestId` of 0 means that no version has been met yet. The comparison is strict, so
    // among equal insert dates the first one met stays. The row is copied because the next fetch
    // reuses `row`.
    if (*oldestId == 0 || CmpDate(ins, *oldest) < 0) {
      *oldest = ins;
      *oldestId = GetInt64(row.col[7]);
      CopyRow(row, last);
    }
    // Versions bound to another class are rebound during the count. The update goes through
    // `backupHandle`, while the scan keeps its place on `backupScanHandle`.
    if (mcId != 0 && tbIntColumn(row.col[12], 0) != mcId) {
      int urc = UpdateMgmtClass(d, &row, 2, mcId);
      if (urc != 0) return urc;
      // The remembered copy was taken before the rebind. ExpireObject builds its
      // "Expiring.Objects" key from column 12 of that copy, and with the old class it would look
      // for an entry that UpdateMgmtClass has just moved.
      if (GetInt64(last->col[7]) == GetInt64(row.col[7])) Int32(last->col[12], mcId);
    }
  }
  // Running out of rows is the normal end of the scan; other codes are failures.
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  return 0;
}

}  // namespace

namespace im {

int GetVersion(imTxnDesc* d, const InvObjDesc& o, int state, BackupRow* row) {
  if (OpenHandle(d->transaction, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  std::memset(row->col, 0, sizeof row->col);
  // A copy group of 0 leaves that column out of the key, so a version under any copy group
  // answers.
  int n = ObjectKey(o, state, row->col, o.cgId != 0);
  if (state == 1) {
    int rc = tbAbbrev(d->backupHandle, row->col, n, row->buffer, sizeof row->buffer);
    if (rc == 0) return 0;
    if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  if (OpenHandle(d->transaction, &d->backupScanHandle, kBackupObjects) != 0) return IM_INTERNAL;
  ColumnVector key[kBackupCols];
  // The bounds get a copy of the key, since the fetch below overwrites `row->col`.
  std::memcpy(key, row->col, sizeof key);
  if (tbSearchBounds(d->backupScanHandle, key, n, 0, key, n, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  // Reading backwards from the upper bound gives the last row in key order, which within one copy
  // group is the one with the highest object id. Just this row is looked at; if it is marked, the
  // answer is IM_NOT_FOUND.
  int rc = tbFetchPrev(d->backupScanHandle, row->col, row->buffer, sizeof row->buffer);
  if (rc == TB_NOT_FOUND || (rc == 0 && IsMarked(row->col[9]))) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  return 0;
}

// `row` receives the active version if there is one, otherwise the inactive one. If both flags
// come back 0, its contents mean nothing. Finding no version is a normal result with code 0.
int VersionsExist(imTxnDesc* d, const InvObjDesc& o, BackupRow* row, int* active, int* inactive) {
  *active = 0;
  *inactive = 0;
  int rc = GetVersion(d, o, 1, row);
  if (rc != 0 && rc != IM_NOT_FOUND) return rc;
  *active = rc == 0;
  BackupRow scratch;
  // When an active version was found, the second look-up writes to `scratch` so that the active
  // row in `row` survives.
  rc = GetVersion(d, o, 2, *active ? &scratch : row);
  if (rc != 0 && rc != IM_NOT_FOUND) return rc;
  *inactive = rc == 0;
  return 0;
}

// Replaces a row whose key may have changed, by a delete under the old key and an insert of the
// new columns. `oldKey` must not be `row->col` itself, because the delete writes to the vector it
// gets.
int Rewrite(imTxnDesc* d, ColumnVector* oldKey, BackupRow* row, int insertMessage) {
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(d->backupHandle, oldKey, scratch, sizeof scratch);
  if (rc != 0) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  return InsertBackupRow(d, row, insertMessage);
}

// The state is part of the table's key, so the version moves by delete and insert instead of an
// update in place. The delete must come first, while `row` still names the active row. The steps
// are not undone on failure, so a nonzero code can leave the version deleted within the
// transaction.
int Deactivate(imTxnDesc* d, BackupRow* row, int32_t mcId, PackedDate date, int superseded) {
  int rc = DeleteBackupRow(d, *row);
  if (rc != 0) return rc;
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  Int8(row->col[2], 2);
  Date(row->col[9], dateBytes, date);
  // Must precede InsertExpiring, which takes the class from this column. A class of 0 keeps the
  // one the version has.
  if (mcId != 0) Int32(row->col[12], mcId);
  if ((rc = InsertBackupRow(d, row, 102)) != 0) return rc;
  // A peer member goes with its leader, so no expiration entry of its own is filed.
  if (IsPeerMember(*row)) return 0;
  return InsertExpiring(d, *row, date, superseded);
}

// Marks a version without removing it: its "Expiring.Objects" entry moves from the deactivation
// date to DATE_NONE, and the row is written back with a cleared date. The entry must be moved
// first, because the old date in column 9 is part of its key.
int ExpireObject(imTxnDesc* d, BackupRow* row) {
  int32_t mcId = tbIntColumn(row->col[12], 0);
  if (!IsPeerMember(*row)) {
    // A row without a deactivation date has no dated entry to remove, so just the new entry is
    // filed.
    if (!IsNull(row->col[9])) {
      int rc = DeleteExpiring(d, *row, mcId, GetDate(row->col[9]));
      if (rc != 0) return rc;
    }
    int rc = InsertExpiring(d, *row, DATE_NONE, 0);
    if (rc != 0) return rc;
  }
  int rc = DeleteBackupRow(d, *row);
  if (rc != 0) return rc;
  unsigned char zero[PACKED_DATE_LENGTH] = {};
  Text(row->col[9], zero, PACKED_DATE_LENGTH);
  return InsertBackupRow(d, row, 103);
}

// Changes the class of a version in "Backup.Objects" and, for an inactive one, in
// "Expiring.Objects" too. The class is part of the second table's key, so the entry is deleted and
// filed again there.
int UpdateMgmtClass(imTxnDesc* d, BackupRow* row, int state, int32_t mcId) {
  if (OpenHandle(d->transaction, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  // Saved before column 12 is overwritten, because the existing expiration entry is still filed
  // under this class.
  int32_t oldMc = tbIntColumn(row->col[12], 0);
  Int8(row->col[2], static_cast<uint8_t>(state));
  Int32(row->col[12], mcId);
  int rc = tbUpdate(d->backupHandle, row->col, 12);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 103, rc, kBackupObjects);
  // Active versions and peer members have no expiration entry to move.
  if (state == 1 || IsPeerMember(*row)) return 0;
  PackedDate date = GetDate(row->col[9]);
  int superseded = 0;
  // The superseded flag is read from the old entry and passed on to the new one, so a rebind does
  // not lose it.
  if ((rc = DeleteExpiring(d, *row, oldMc, date, &superseded)) != 0) return rc;
  return InsertExpiring(d, *row, date, superseded);
}

// Moves the last inactive version in key order back to the active state. Having nothing to
// activate is no error: the result is 0 with `*activated` left at 0. `like` supplies node, file
// space, type and names.
int ActivateMostRecent(imTxnDesc* d, const BackupRow& like, int* activated) {
  *activated = 0;
  if (OpenHandle(d->transaction, &d->backupScanHandle, kBackupObjects) != 0) return IM_INTERNAL;
  if (OpenHandle(d->transaction, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  ColumnVector key[kBackupCols];
  std::memcpy(key, like.col, sizeof key);
  Int8(key[2], 2);
  // Six columns leave out the copy group, so a version under another copy group than that of
  // `like` can be taken.
  if (tbSearchBounds(d->backupScanHandle, key, 6, 0, key, 6, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  BackupRow row;
  int rc = tbFetchPrev(d->backupScanHandle, row.col, row.buffer, sizeof row.buffer);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  if (IsMarked(row.col[9])) return 0;
  *activated = 1;
  // Kept before column 9 is set to null, since DeleteExpiring at the end needs it to find the
  // entry filed when the version was deactivated.
  PackedDate deact = GetDate(row.col[9]);
  if ((rc = DeleteBackupRow(d, row)) != 0) return rc;
  Int8(row.col[2], 1);
  Null(row.col[9]);
  if ((rc = InsertBackupRow(d, &row, 102)) != 0) return rc;
  if (IsPeerMember(row)) return 0;
  return DeleteExpiring(d, row, tbIntColumn(row.col[12], 0), deact);
}

// Works in passes: count, mark the oldest, count again. With limit 2 and four versions, the first
// pass counts 4 and marks one, the second counts 3 and marks one, and the third counts 2 and
// returns. The loop ends because a marked version drops out of the next count. A negative limit
// with a class makes a single pass, just to rebind.
int ProcessInactive(imTxnDesc* d, const InvObjDesc& o, int limit, int32_t mcId) {
  if (limit < 0 && mcId == 0) return 0;
  // Types 11 and 12 share one limit, so the versions of both are counted together and the oldest
  // of either is the one to go.
  uint8_t paired = o.objType == 11 ? 12 : o.objType == 12 ? 11 : 0;
  BackupRow oldestRow;
  for (;;) {
    int count = 0;
    PackedDate oldest = DATE_NONE;
    uint64_t oldestId = 0;
    int rc = CountVersions(d, o, o.objType, mcId, &count, &oldest, &oldestId, &oldestRow);
    // The second call continues with the count and the oldest version of the first one.
    if (rc == 0 && paired != 0) rc = CountVersions(d, o, paired, mcId, &count, &oldest, &oldestId, &oldestRow);
    if (rc != 0) {
      TRACE(TR_BACK, "CountVersions failed, objType=%u, rc=%d\n", o.objType, rc);
      return rc;
    }
    if (limit < 0 || count <= limit) return 0;
    // A member of a peer group goes with its leader, never alone.
    uint64_t groupId = GetInt64(oldestRow.col[17]);
    int groupType = tbIntColumn(oldestRow.col[16], 0);
    // Groups of type 1 and 3 may lose a single version. For other grouped rows the loop stops here
    // with 0, even though the count is still over the limit.
    if (groupId != 0 && groupType != 1 && groupType != 3) return 0;
    rc = ExpireObject(d, &oldestRow);
    if (rc != 0) {
      TRACE(TR_BACK, "ExpireObject failed, refId=%u:%u, rc=%d\n", static_cast<unsigned>(oldestId >> 32),
            static_cast<unsigned>(oldestId), rc);
      return rc;
    }
  }
}

}  // namespace im

namespace {

bool IsImage(uint8_t t) { return t == 5 || (t >= 11 && t <= 16); }

// The image dates of the file space's row. A file space without its row
// keeps none (the lock step has made sure it is defined).
int StampImageDates(imTxnDesc* d, const InvObjDesc& o) {
  if (OpenHandle(d->transaction, &d->filespacesHandle, kFilespaces) != 0) return IM_INTERNAL;
  PackedDate now{};
  LocalDate(&now);
  ColumnVector row[kFilespaceCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Int32(row[0], o.nodeId);
  Int32(row[1], o.fsId);
  // The row is changed by taking it out and putting it back. The delete fills `row` with the
  // current columns, so those not set below return to the table as they were.
  int rc = tbDelete(d->filespacesHandle, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kFilespaces);
    return IM_INTERNAL;
  }
  unsigned char end[PACKED_DATE_LENGTH], image[PACKED_DATE_LENGTH];
  // Type 11 sets both dates, and type 12 sets column 10 and leaves column 12 as it was. The
  // remaining image types clear column 12 and leave column 10 alone.
  if (o.objType == 11 || o.objType == 12) {
    Date(row[10], end, now);
    if (o.objType == 11) Date(row[12], image, now);
  } else {
    Null(row[12]);
  }
  rc = tbInsert(d->filespacesHandle, row);
  if (rc == 0) return 0;
  outMsgf(102, __FILE__, __LINE__, rc, kFilespaces);
  return IM_INTERNAL;
}

// The "Object.Ids" row of a backup version.
int InsertIdsRow(imTxnDesc* d, const InvObjDesc& o, uint64_t objId, uint64_t size, uint16_t hdrSize) {
  // LoadBackupRow later reads the names back from columns 5 and 6 of this row, so they must be
  // those of the backup row. `d->objIdsHandle` must be open.
  ColumnVector ids[kObjIdsCols] = {};
  Int64(ids[0], objId);
  Int16(ids[1], 1);
  Int32(ids[2], o.nodeId);
  Int32(ids[3], o.fsId);
  Int8(ids[4], o.objType);
  Text(ids[5], o.hlName, o.hlLength);
  Text(ids[6], o.llName, o.llLength);
  Int32(ids[7], o.cgId);
  Int64(ids[8], size);
  Int16(ids[9], static_cast<int16_t>(hdrSize));
  if (o.hdrForm != 0) Int8(ids[11], o.hdrForm);
  int rc = tbInsert(d->objIdsHandle, ids);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 102, rc, kObjectIds);
}

// Shows at most the first 64 bytes of the token; the arrays are sized for that many plus a
// terminator.
void TraceToken(const unsigned char* token, int length) {
  if (!TR_ENABLED(TR_BACK)) return;
  char hex[2 * 64 + 1] = {};
  char text[64 + 1] = {};
  int n = length > 64 ? 64 : length;
  for (int i = 0; i < n; ++i) {
    // Each byte takes two digits and a terminator that the next byte overwrites: byte 3 fills
    // positions 6 and 7 and ends at 8. The last terminator lands in the final place of `hex`.
    std::snprintf(hex + 2 * i, 3, "%02x", token[i]);
    text[i] = (token[i] >= 0x20 && token[i] < 0x7F) ? static_cast<char>(token[i]) : '.';
  }
  TRACE(TR_BACK, "Setting recognition token to:\n     (hex)  %s\n     (char) %s\n", hex, text);
}

}  // namespace


// ===========================================================================
// Empty key ranges of one transaction's backup inserts
// ===========================================================================
//
// A backup insert asks two questions of "Backup.Objects": is there an active
// version of the object (state 1), and are there inactive ones to count
// against the copy group's limit (state 2). A client's transaction sends its
// objects mostly in key order, most of them new. The first look-up of a run
// takes the first row at or after the object's key; when that row is another
// object's, no object between the two keys has a version in that state, and
// the next objects of the run that fall between the last object handled and
// that row are answered without a search. The answer stays exact because
//  - the file space is held with an exclusive-intent lock, which every
//    change of its backup rows takes, so no other transaction adds a row
//    there before this one ends;
//  - this transaction's own inserts go at the key of the object handled,
//    which becomes the range's low end (not included);
//  - the ranges are kept only across the plain inserts of a database
//    server's batch (no group, no image, a copy group and both names), and
//    forgotten at any other change, at any failure and at the end.

struct ImVersionGaps;

namespace {

// Holds the names as strings of its own, because a range outlives both the caller's object
// descriptor and the row buffer its end was read from.
struct VersionKey {
  int32_t node = 0, fs = 0, state = 0, type = 0;
  std::string hl, ll;
  int32_t cg = 0;
};

// The order of the table's key columns: numbers by value, names byte by
// byte and then the shorter first.
int CmpText(const std::string& a, const std::string& b) {
  // The common length is compared first, then the shorter text sorts lower: "ab" comes before
  // "abc", and "b" comes after both.
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int d = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (d != 0) return d < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Compares in the sequence of the table's columns, with the copy group after both names. A range
// is only right if this order agrees with that of the search in FindVersion; a difference would
// declare keys empty that do have rows.
int CmpKey(const VersionKey& a, const VersionKey& b) {
  const int32_t x[5] = {a.node, a.fs, a.state, a.type, 0}, y[5] = {b.node, b.fs, b.state, b.type, 0};
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  if (int d = CmpText(a.hl, b.hl); d != 0) return d;
  if (int d = CmpText(a.ll, b.ll); d != 0) return d;
  return a.cg == b.cg ? 0 : a.cg < b.cg ? -1 : 1;
}

// Both name pointers must be set, which InsertBackup ensures by building keys just for plain
// inserts.
VersionKey KeyOfObject(const InvObjDesc& o, int state) {
  VersionKey k;
  k.node = o.nodeId;
  k.fs = o.fsId;
  k.state = state;
  k.type = o.objType;
  k.hl.assign(o.hlName, static_cast<size_t>(o.hlLength));
  k.ll.assign(o.llName, static_cast<size_t>(o.llLength));
  k.cg = o.cgId;
  return k;
}

// The first seven columns of a fetched row; false when a name column holds
// no text (such a row is never used as a range's end).
bool KeyOfRow(const BackupRow& row, VersionKey* k) {
  // A zero-length name is accepted without a pointer, but a length without a pointer is not.
  for (int i : {4, 5})
    if (row.col[i].type != TB_COL_STRING || (row.col[i].value != 0 && row.col[i].pointer == nullptr)) return false;
  k->node = tbIntColumn(row.col[0], 0);
  k->fs = tbIntColumn(row.col[1], 0);
  k->state = tbIntColumn(row.col[2], 0);
  k->type = tbIntColumn(row.col[3], 0);
  for (int i : {4, 5}) {
    std::string& text = i == 4 ? k->hl : k->ll;
    if (row.col[i].value == 0) text.clear();
    else text.assign(static_cast<const char*>(row.col[i].pointer), row.col[i].value);
  }
  k->cg = tbIntColumn(row.col[6], 0);
  return true;
}

// No row of the state lies strictly after `low` and before `high` (none
// after `low` when `open`).
struct VersionGap {
  bool valid = false;
  VersionKey low;
  bool open = false;
  VersionKey high;

  // Both ends are excluded. With names standing for whole keys, a range from "b" to "f" holds "d",
  // but not "b" or "f", where a row may stand.
  bool Holds(const VersionKey& k) const {
    return valid && CmpKey(low, k) < 0 && (open || CmpKey(k, high) < 0);
  }
  // A row of this transaction now stands at `k`: the range goes on after it.
  void ChangedAt(const VersionKey& k) {
    // Inserting "d" into the range from "b" to "f" leaves "d" to "f". The part before "d" is given
    // up, which costs nothing when objects arrive in key order. A key outside the range changes
    // nothing.
    if (Holds(k)) low = k;
  }
};

}  // namespace

// Indexed by state minus one, so inactive versions, state 2, are at `state[1]`.
struct ImVersionGaps {
  VersionGap state[2];  // active (1) and inactive (2) versions
};

// Resets both ranges to invalid but keeps the allocation, so the next plain insert can use it
// again.
void ImForgetVersionGaps(imTxnDesc* d) {
  if (d != nullptr && d->versionGaps != nullptr) *d->versionGaps = ImVersionGaps{};
}

void ImForgetVersionGaps(tmTxnDesc* txn) {
  // The transaction may have no inventory descriptor yet; the other overload accepts that null.
  if (txn != nullptr) ImForgetVersionGaps(static_cast<imTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_IM, txn)));
}

// Clearing the pointer lets a later plain insert allocate the ranges anew.
void ImFreeVersionGaps(imTxnDesc* d) {
  delete d->versionGaps;
  d->versionGaps = nullptr;
}

namespace {

// Whether the object has a version in `state` (1 or 2), from the range
// known empty or from the first row at or after its key (then the range
// after the key is known): 0 with that row in `row`, IM_NOT_FOUND, or 19.
int FindVersion(imTxnDesc* d, const InvObjDesc& o, int state, const VersionKey& k, BackupRow* row) {
  VersionGap& g = d->versionGaps->state[state - 1];
  // Answered from the known range without reading the table; `row` is not filled.
  if (g.Holds(k)) return IM_NOT_FOUND;
  // Dropped before the search, so that a failure below leaves no range behind.
  g.valid = false;
  if (OpenHandle(d->transaction, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  std::memset(row->col, 0, sizeof row->col);
  int n = ObjectKey(o, state, row->col, true);
  int rc = tbCeil(d->backupHandle, row->col, n, row->buffer, sizeof row->buffer);
  // No row at or after the key means that nothing follows at all, so the range has no upper end.
  if (rc == TB_NOT_FOUND) {
    g.valid = true;
    g.low = k;
    g.open = true;
    return IM_NOT_FOUND;
  }
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  VersionKey next;
  bool known = KeyOfRow(*row, &next);
  int cmp = known ? CmpKey(next, k) : 0;
  if (known && cmp == 0) return 0;
  // For state 2 the 0 returned here does not promise a version in `row`. It just makes
  // InsertBackup go on to ProcessInactive, which does its own count.
  if (!known || cmp < 0) {
    // Not a row this order explains: the active version is looked up as
    // before, and inactive ones are counted as before.
    return state == 1 ? GetVersion(d, o, state, row) : 0;
  }
  // The row found belongs to a later key. If a look-up of "c" lands on "h", the range runs from
  // "c" to "h", and a following look-up of "e" needs no search.
  g.valid = true;
  g.low = k;
  g.open = false;
  g.high = std::move(next);
  return IM_NOT_FOUND;
}

}  // namespace

namespace {

// The lock of a new backup version of the object (its node, file space and
// id): 0 with the transaction's inventory descriptor, else the lock's code
// after its trace.
int LockBackupVersion(tmTxnDesc* txn, const InvObjDesc* o, uint64_t objId, imTxnDesc** d) {
  int rc = ImLockCopyType(txn, d, 1, o->nodeId, o->fsId, objId, xixLock, __FILE__, __LINE__);
  if (rc != 0)
    TRACE(TR_IMLOCK, "Error %d locking node %d, filespace %d, object %u.%u.\n", rc, o->nodeId, o->fsId,
          static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
  return rc;
}

// Stores a new version in this sequence: lock, group links, policy, deactivation of the version it
// replaces, the two table rows, and last the version limit. The old version must leave the active
// state before the new row goes in, and the limit is applied at the end so that the version just
// deactivated is counted.
int InsertBackup(tmTxnDesc* txn, InvObjDesc* o, uint64_t objId, uint32_t domain, uint64_t size, const char* owner,
                 int32_t ownerLength, const char* objInfo, int32_t objInfoLength, int32_t mcId, PackedDate insertDate,
                 uint16_t hdrSize, const uint32_t* attr, const char* attrStr1, int32_t attrStr1Length,
                 const char* attrStr2, int32_t attrStr2Length) {
  unsigned hi = static_cast<unsigned>(objId >> 32), lo = static_cast<unsigned>(objId);
  imTxnDesc* d = nullptr;
  int rc = LockBackupVersion(txn, o, objId, &d);
  if (rc != 0) return rc;
  if (OpenHandle(txn, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  // Only inserts that change nothing beyond the object's own versions may use the ranges. Both
  // names must be present because the keys are built from them.
  bool plain = d->gapsAllowed != 0 && o->groupType == 0 && !IsImage(o->objType) && o->cgId != 0 &&
               o->hlName != nullptr && o->hlLength > 0 && o->llName != nullptr && o->llLength > 0;
  if (plain && d->versionGaps == nullptr) d->versionGaps = new (std::nothrow) ImVersionGaps{};
  // Failing to allocate the ranges is no error: the insert just runs without them, as a grouped or
  // image insert does.
  if (!plain || d->versionGaps == nullptr) {
    plain = false;
    ImForgetVersionGaps(d);
  }
  // Built before the switch that may change `objType`. That is harmless, since a plain insert has
  // group type 0 and the switch leaves it alone.
  VersionKey k1 = plain ? KeyOfObject(*o, 1) : VersionKey{};
  if (IsImage(o->objType) && (rc = StampImageDates(d, *o)) != 0) return rc;

  switch (o->groupType) {
    case 0: break;
    case 1:
      // A delta is linked to its base and entered in the group first, then stored under type 2.
      // The type in `*o` changes for the caller as well.
      if (o->objType == 9) {
        TRACE(TR_DELTA, "Inserting delta object, objId=%u:%u.\n", hi, lo);
        if ((rc = ImLinkDeltaBasePair(d, o->groupId, 1)) != 0) return rc;
        if ((rc = ImSetGroupMembers(d, o->nodeId, o->fsId, objId, o->groupId)) != 0) return rc;
        o->objType = 2;
      }
      break;
    case 2:
      if (o->groupId != 0) {
        TRACE(TR_GROUP, "Inserting peer group member %u %u for group %u %u.\n", hi, lo,
              static_cast<unsigned>(o->groupId >> 32), static_cast<unsigned>(o->groupId));
        if (ImSetGroupMembers(d, o->nodeId, o->fsId, objId, o->groupId) != 0) return IM_INTERNAL;
      }
      break;
    case 3:
      if (o->objType == 12) {
        TRACE(TR_DELTA, "Inserting image delta object, objId=%u:%u.\n", hi, lo);
        if ((rc = ImLinkDeltaBasePair(d, o->groupId, 3)) != 0) return rc;
        if ((rc = ImSetGroupMembers(d, o->nodeId, o->fsId, objId, o->groupId)) != 0) return rc;
      }
      break;
    default: OUT_DIAG("Unknown group type %d~", o->groupType); return IM_INTERNAL;
  }

  int16_t verExists = 0, verDeleted = 0;
  // Without policy values no limit can be applied, so the insert stops before it changes any
  // version.
  if (pmGetBackupVersions(domain, mcId, o->cgId, &verExists, &verDeleted) != 0) return 2;

  BackupRow active;
  rc = plain ? FindVersion(d, *o, 1, k1, &active) : GetVersion(d, *o, 1, &active);
  // Types 11 and 12 replace each other: if there is no active version of the object's own type,
  // that of its partner is taken. Deactivate uses the type in the fetched row, so the partner's
  // row is the one changed.
  if (rc == IM_NOT_FOUND && (o->objType == 11 || o->objType == 12)) {
    InvObjDesc other = *o;
    other.objType = o->objType == 11 ? 12 : 11;
    rc = GetVersion(d, other, 1, &active);
  }
  if (rc != 0 && rc != IM_NOT_FOUND) return rc;
  const bool hadActive = rc == 0;

  // One reading of the clock for both the row's deactivation date and its
  // expiration row, so the two keys always agree.
  bool inactive = false;
  PackedDate deactDate = DATE_NONE;
  if (rc == 0) {
    // If the active version dates from 10:00, an object dated 09:00 is stored as inactive at once,
    // with the clock's time as deactivation date, and the active one stays. An object dated 10:00
    // or later becomes active, and the old version is deactivated with the new one's insert date.
    if (CmpDate(insertDate, GetDate(active.col[8])) < 0) {
      inactive = true;
      LocalDate(&deactDate);
      TRACE(TR_BACK, "Object Insertion Date is older than current active version:\n objId=%u:%u\n", hi, lo);
    } else if ((rc = Deactivate(d, &active, mcId, insertDate, 1)) != 0) {
      return rc;
    }
  }

  BackupRow row;
  std::memset(row.col, 0, sizeof row.col);
  ObjectKey(*o, inactive ? 2 : 1, row.col, true);
  Int64(row.col[7], objId);
  unsigned char insBytes[PACKED_DATE_LENGTH], deactBytes[PACKED_DATE_LENGTH];
  Date(row.col[8], insBytes, insertDate);
  if (inactive) Date(row.col[9], deactBytes, deactDate);
  Text(row.col[10], objInfo, objInfoLength);
  Text(row.col[11], owner, ownerLength);
  Int32(row.col[12], mcId);
  if (attr != nullptr) Int32(row.col[13], static_cast<int32_t>(*attr));
  if (attrStr1 != nullptr) Text(row.col[14], attrStr1, attrStr1Length);
  if (attrStr2 != nullptr) Text(row.col[15], attrStr2, attrStr2Length);
  uint64_t groupId = 0;
  if (o->groupType == 1 || o->groupType == 3) {
    groupId = o->groupId;
    Int8(row.col[16], o->groupType);
    Int64(row.col[17], groupId);
    TRACE(TR_GROUP, "Setting grouptype %d and groupid=%d:%d for objId=%u:%u.\n", o->groupType,
          static_cast<int>(groupId >> 32), static_cast<int>(groupId), hi, lo);
  } else if (o->groupType == 2) {
    Int8(row.col[16], 2);
    // A peer object whose group id is 0 or its own id is stored without an id. IsPeerMember then
    // tests false for it, so it takes part in expiration itself.
    if (o->groupId != 0 && o->groupId != objId) {
      groupId = o->groupId;
      Int64(row.col[17], groupId);
    }
    TRACE(TR_GROUP, "Setting grouptype %d and groupid= %u:%u for objId=%u:%u.\n", 2,
          static_cast<unsigned>(groupId >> 32), static_cast<unsigned>(groupId), hi, lo);
  } else {
    TRACE(TR_GROUP, "Setting grouptype and group id null for objId=%u:%u.\n", hi, lo);
  }
  // The token is stored just for rows without a group id in column 17.
  if (o->recToken != nullptr && o->recTokenLength > 0 && groupId == 0) {
    Text(row.col[18], o->recToken, o->recTokenLength);
    TraceToken(o->recToken, o->recTokenLength);
  }
  if ((rc = InsertBackupRow(d, &row, 102)) != 0) return rc;

  if ((rc = InsertIdsRow(d, *o, objId, size, hdrSize)) != 0) return rc;

  // A version born inactive needs its expiration entry right away, as Deactivate would have filed
  // it. Peer members have none.
  if (inactive && !(o->groupType == 2 && !o->groupLeader)) {
    if ((rc = InsertExpiring(d, row, deactDate, 0)) != 0) return rc;
  }
  // A peer group object goes on to the version limit only when its group id is its own object id.
  if (o->groupType == 2 && o->groupId != objId) return 0;
  // The policy value includes the active version, so the limit for inactive ones is one lower: 3
  // leaves room for 2, and 1 for none.
  const int limit = Limit(verExists) < 0 ? -1 : verExists - 1;
  if (!plain) return ProcessInactive(d, *o, limit, mcId);
  ImVersionGaps* gaps = d->versionGaps;
  // The active range must shrink now that a row stands at this key, or a second insert of the same
  // object would be told it has no active version.
  gaps->state[0].ChangedAt(k1);
  VersionKey k2 = KeyOfObject(*o, 2);
  // Without an active version this insert wrote no inactive one: when the
  // object has none either, none is over the limit and none to rebind.
  if (!hadActive && (limit >= 0 || mcId != 0)) {
    // With no limit and no class ProcessInactive has nothing to do, so the condition above spares
    // the look-up in that case.
    BackupRow probe;
    rc = FindVersion(d, *o, 2, k2, &probe);
    if (rc == IM_NOT_FOUND) return 0;
    if (rc != 0) return rc;
  }
  rc = ProcessInactive(d, *o, limit, mcId);
  // This object may now have inactive rows, for instance the version just deactivated, so its key
  // leaves the range.
  gaps->state[1].ChangedAt(k2);
  return rc;
}

}  // namespace

// Wraps the insert so that its many error exits pass one place where the known ranges are dropped.
int imInsertBackup(tmTxnDesc* txn, InvObjDesc* o, uint64_t objId, uint32_t domain, uint64_t size, const char* owner,
                   int32_t ownerLength, const char* objInfo, int32_t objInfoLength, int32_t mcId, PackedDate insertDate,
                   uint16_t hdrSize, uint32_t /*spare*/, const uint32_t* attr, const char* attrStr1,
                   int32_t attrStr1Length, const char* attrStr2, int32_t attrStr2Length) {
  int rc = InsertBackup(txn, o, objId, domain, size, owner, ownerLength, objInfo, objInfoLength, mcId, insertDate,
                        hdrSize, attr, attrStr1, attrStr1Length, attrStr2, attrStr2Length);
  // A failure may leave rows of its own anywhere: nothing known stays.
  if (rc != 0) ImForgetVersionGaps(txn);
  return rc;
}

// Takes the active version out of use because the client no longer has the object. IM_NO_ACTIVE
// tells the caller that there was no active version.
int imDeactivateBackup(tmTxnDesc* txn, InvObjDesc* o, uint32_t domain, PackedDate date) {
  imTxnDesc* d = nullptr;
  int rc = ImLockCopyType(txn, &d, 1, o->nodeId, o->fsId, 0, xLock, __FILE__, __LINE__);
  if (rc != 0) {
    TRACE(TR_IMLOCK, "Error %d locking node %d, filespace %d, object %d.%d.\n", rc, o->nodeId, o->fsId, 0, 0);
    return rc;
  }
  // The inactive row written below could lie inside a range that says there is none.
  ImForgetVersionGaps(d);
  BackupRow active;
  rc = GetVersion(d, *o, 1, &active);
  if (rc == IM_NOT_FOUND) return IM_NO_ACTIVE;
  if (rc != 0) return rc;
  // Class 0 keeps the version's binding, and the last 0 records that no newer version replaced it.
  if ((rc = Deactivate(d, &active, 0, date, 0)) != 0) return rc;
  int16_t verExists = 0, verDeleted = 0;
  // Missing policy values do not undo the deactivation; the version limit is just not applied.
  if (pmGetBackupVersions(domain, tbIntColumn(active.col[12], 0), o->cgId, &verExists, &verDeleted) != 0) return 0;
  // No active version remains, so the limit is used as it is, without taking one off. With 10000
  // it becomes -1, and as the class is 0 ProcessInactive returns at once.
  return ProcessInactive(d, *o, Limit(verDeleted), 0);
}

// ===========================================================================
// Imported backup versions
// ===========================================================================

namespace {

// The inactive version with the latest insert date (ties: the higher object
// id, met first): 0, 8 none, 19.
int GetLatestInactive(imTxnDesc* d, const InvObjDesc& o, BackupRow* latest) {
  // Reads through the object's inactive versions and compares insert dates. GetVersion's choice by
  // highest key would not do here, because an imported version can have a new id with an old date.
  if (OpenHandle(d->transaction, &d->backupScanHandle, kBackupObjects) != 0) return IM_INTERNAL;
  ColumnVector key[kBackupCols];
  int n = ObjectKey(o, 2, key, true);
  if (tbSearchBounds(d->backupScanHandle, key, n, 0, key, n, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return IM_INTERNAL;
  }
  BackupRow row;
  bool found = false;
  int rc;
  while ((rc = tbFetchPrev(d->backupScanHandle, row.col, row.buffer, sizeof row.buffer)) == 0) {
    if (IsMarked(row.col[9])) continue;
    if (!found || CmpDate(GetDate(row.col[8]), GetDate(latest->col[8])) > 0) {
      CopyRow(row, latest);
      found = true;
    }
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  return found ? 0 : IM_NOT_FOUND;
}

void TraceImportLine(const char* what, const InvObjDesc& o, uint64_t objId) {
  TRACE(TR_XIDETAIL, "%s  Node=%d, FS=%d, ObyType=%d, Hl=%.*s, ll=%.*s, Obj=%d.%d\n", what, o.nodeId, o.fsId,
        o.objType, o.hlLength, o.hlName != nullptr ? o.hlName : "", o.llLength, o.llName != nullptr ? o.llName : "",
        static_cast<int>(objId >> 32), static_cast<int>(objId));
}

void TraceDated(const char* label, uint64_t objId, PackedDate date) {
  // The year is kept as an offset from 1900, so 99 prints as 1999.
  TRACE(TR_XIDETAIL, "  %s(%d.%d) idate(%02d/%02d/%04d %02d:%02d:%02d)\n", label,
        static_cast<int>(objId >> 32), static_cast<int>(objId), date.mon, date.day, date.year + 1900, date.hour,
        date.min, date.sec);
}

// The version limit of an import: the larger of the two limits, none when
// either is unlimited.
int ImportLimit(int16_t verExists, int16_t verDeleted) {
  // The first value includes the active version and is lowered by one before the comparison: 3 and
  // 1 give 2, while 2 and 5 give 5. One unlimited value makes the whole limit -1.
  if (Limit(verExists) < 0 || Limit(verDeleted) < 0) return -1;
  return verExists - 1 > verDeleted ? verExists - 1 : verDeleted;
}

// The members imported before their leader take the leader's new id; their
// "Unresolved.Objects" rows go.
int ResolveMembers(imTxnDesc* d, TableHandle* unresolved, const InvObjDesc& o, uint64_t leaderId,
                   const ImportKey& key) {
  // Handles one waiting member per round and deletes its entry at the end, so the next search
  // meets the next member. The loop ends when no entry is left for this import key and export
  // group id.
  tmTxnDesc* txn = d->transaction;
  for (;;) {
    ColumnVector bound[3] = {};
    Text(bound[0], key.text, key.length);
    Int64(bound[1], o.exportGroupId);
    if (tbSearchBounds(unresolved, bound, 2, 0, bound, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kUnresolvedObjects);
      return IM_INTERNAL;
    }
    ColumnVector entry[3] = {};
    unsigned char entryBuffer[128];
    int rc = tbFetchNext(unresolved, entry, entryBuffer, sizeof entryBuffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kUnresolvedObjects);
      return IM_INTERNAL;
    }
    uint64_t memberId = GetInt64(entry[2]);
    BackupRow member;
    // A member that no longer exists is not an error; its waiting entry is still removed below.
    rc = LoadBackupRow(txn, memberId, &member);
    if (rc == 0) {
      unsigned char scratch[TB_ROW_BUFFER_SIZE];
      ColumnVector oldKey[kBackupCols];
      std::memcpy(oldKey, member.col, sizeof oldKey);
      rc = tbDelete(d->backupHandle, oldKey, scratch, sizeof scratch);
      if (rc != 0 && rc != TB_NOT_FOUND) {
        outMsgf(104, __FILE__, __LINE__, rc, kBackupObjects);
        return IM_INTERNAL;
      }
      Int8(member.col[16], o.groupType);
      // The id in column 17 is from before the leader was stored, so it is replaced by the
      // leader's. A member without one gets just the group type and is not entered in the group.
      bool grouped = GetInt64(member.col[17]) != 0;
      if (grouped) Int64(member.col[17], leaderId);
      if ((rc = InsertBackupRow(d, &member, 103)) != 0) return rc;
      if (grouped && (rc = ImSetGroupMembers(d, o.nodeId, o.fsId, memberId, leaderId)) != 0) return rc;
    } else if (rc != IM_NOT_FOUND) {
      return rc;
    }
    unsigned char scratch[128];
    rc = tbDelete(unresolved, entry, scratch, sizeof scratch);
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, kUnresolvedObjects);
      return IM_INTERNAL;
    }
  }
}

}  // namespace

// Decides from the server's versions whether the imported one goes in as active, as inactive or
// not at all, and only then writes rows. With `deactivateOnly` no row is inserted; the one
// possible change is to deactivate a server version with the same insert date.
int imImportBackup(tmTxnDesc* txn, InvObjDesc* o, uint64_t objId, uint32_t domain, uint64_t size, const char* owner,
                   int32_t ownerLength, const char* objInfo, int32_t objInfoLength, int32_t mcId, PackedDate insertDate,
                   PackedDate deactDate, uint16_t hdrSize, const ImportKey* key, int limits, int deactivateOnly) {
  unsigned hi = static_cast<unsigned>(objId >> 32), lo = static_cast<unsigned>(objId);
  imTxnDesc* d = nullptr;
  int rc = LockBackupVersion(txn, o, objId, &d);
  if (rc != 0) return rc;
  ImForgetVersionGaps(d);
  if (OpenHandle(txn, &d->backupHandle, kBackupObjects) != 0) return IM_INTERNAL;
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;

  if (o->objType == 9) {
    TRACE(TR_DELTA, "Inserting delta object, objId=%u:%u.\n", hi, lo);
    // While the leader is still to come, linking is put off; ResolveMembers enters the member in
    // the group once the leader's id is known.
    if (!o->awaitLeader) {
      rc = ImLinkDeltaBasePair(d, o->groupId, 1);
      // A delta whose base did not come along is left out.
      if (rc == IM_NO_BASE) return 0;
      if (rc != 0) return rc;
      if ((rc = ImSetGroupMembers(d, o->nodeId, o->fsId, objId, o->groupId)) != 0) return rc;
    }
    o->objType = 2;
  }
  if (o->groupType == 2 && o->groupId != 0 && ImSetGroupMembers(d, o->nodeId, o->fsId, objId, o->groupId) != 0)
    return IM_INTERNAL;

  int16_t verExists = 0, verDeleted = 0;
  if (pmGetBackupVersions(domain, mcId, o->cgId, &verExists, &verDeleted) != 0) return 2;
  BackupRow server;
  rc = GetVersion(d, *o, 1, &server);
  if (rc != 0 && rc != IM_NOT_FOUND) return rc;
  bool serverActive = rc == 0;
  // The import marks an active version by this year in its deactivation date, not by a flag.
  bool active = deactDate.year == DATE_LATEST_YEAR;
  PackedDate deact = deactDate;

  if (serverActive) {
    PackedDate serverDate = GetDate(server.col[8]);
    uint64_t serverId = GetInt64(server.col[7]);
    // Three cases follow: an older server version gives way, a newer one makes the import
    // inactive, and equal dates depend on whether the import is active.
    int cmp = CmpDate(serverDate, insertDate);
    if (cmp < 0) {
      TraceImportLine(active ? "Imported active backup file is newed than server's active version, server version "
                               "will be inactivated:\n"
                             : "Imported INACTIVE backup file is newed than server's active version, server "
                               "version will be inactivated:\n",
                      *o, objId);
      if (deactivateOnly) return 0;
      // The server's version ends at the moment the imported one was inserted, even if the
      // imported one is inactive itself.
      if ((rc = Deactivate(d, &server, mcId, insertDate, 1)) != 0) return rc;
    } else if (cmp > 0) {
      TraceImportLine(active ? "Newer active backup file found on server, Imported active version will be "
                               "inactivated:\n"
                             : "Newer active backup file found on server, Imported inactive version will be "
                               "inserted as an older version:\n",
                      *o, objId);
      if (deactivateOnly) return 0;
      LocalDate(&deact);
      active = false;
    } else if (active) {
      // One active version stays: the imported one is left out.
      TRACE(TR_XIDETAIL, "Duplicate Active Versions found during Import\n");
      TraceImportLine("", *o, objId);
      TraceDated("server obj", serverId, serverDate);
      TraceDated("import obj", objId, insertDate);
      OUT_DIAG("Two active versions of the same file with the same Insertion date found during import.~");
      return 0;
    } else if (deactivateOnly) {
      TRACE(TR_XIDETAIL, "Inactivating the current active file only on server\n");
      if ((rc = Deactivate(d, &server, mcId, deactDate, 1)) != 0) return rc;
      return ProcessInactive(d, *o, ImportLimit(verExists, verDeleted), mcId);
    } else {
      TraceImportLine("Duplicate active version of file found during import of inactive version:\n", *o, objId);
      TraceDated("Current active object", serverId, serverDate);
    }
  } else if (deactivateOnly) {
    return 0;
  } else if (active) {
    // There is no active version on the server, but a newer inactive one means the object was
    // later replaced or deleted. An older active import must not bring it back, so it is stored as
    // inactive.
    BackupRow latest;
    rc = GetLatestInactive(d, *o, &latest);
    if (rc != 0 && rc != IM_NOT_FOUND) return rc;
    if (rc == 0) {
      int cmp = CmpDate(GetDate(latest.col[8]), insertDate);
      if (cmp > 0) {
        TraceImportLine("Newer inactive backup file found on server, Imported active version will be "
                        "inactivated:\n",
                        *o, objId);
        LocalDate(&deact);
        active = false;
      } else if (cmp == 0) {
        TraceImportLine("Duplicate inactive version of file found during import of active version:\n", *o, objId);
      }
    }
  }

  bool member = o->groupType == 2 && !o->groupLeader;
  int importLimit = ImportLimit(verExists, verDeleted);
  // The limit is applied here to the versions already stored and again at the end, when the
  // imported one counts too. Peer members are left out both times.
  if (limits && !member && (rc = ProcessInactive(d, *o, importLimit, mcId)) != 0) return rc;
  if (ImForgetCompressionForImport() != 0) return IM_INTERNAL;

  BackupRow row;
  std::memset(row.col, 0, sizeof row.col);
  ObjectKey(*o, active ? 1 : 2, row.col, true);
  Int64(row.col[7], objId);
  unsigned char insBytes[PACKED_DATE_LENGTH], deactBytes[PACKED_DATE_LENGTH];
  Date(row.col[8], insBytes, insertDate);
  if (!active) Date(row.col[9], deactBytes, deact);
  Text(row.col[10], objInfo, objInfoLength);
  Text(row.col[11], owner, ownerLength);
  Int32(row.col[12], mcId);
  if (o->groupType != 0) {
    Int8(row.col[16], o->groupType);
    // A leader keeps its id column empty, so IsPeerMember tests false for it and expiration
    // applies to it directly.
    if (!o->groupLeader && o->groupId != 0) Int64(row.col[17], o->groupId);
  }
  // Inserted directly and not through InsertBackupRow, so that a duplicate key returns
  // IM_DUPLICATE without going through MapChange.
  rc = tbInsert(d->backupHandle, row.col);
  if (rc == TB_DUPLICATE) return IM_DUPLICATE;
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kBackupObjects);

  if ((rc = InsertIdsRow(d, *o, objId, size, hdrSize)) != 0) return rc;
  if (!active && !member && (rc = InsertExpiring(d, row, deact, 0)) != 0) return rc;

  if (o->awaitLeader || o->resolveMembers) {
    ImportKey none{};
    const ImportKey& k = key != nullptr ? *key : none;
    TableHandle* unresolved = nullptr;
    if (OpenHandle(txn, &unresolved, kUnresolvedObjects) != 0) return IM_INTERNAL;
    if (o->groupLeader) o->groupId = objId;
    if (o->resolveMembers && (rc = ResolveMembers(d, unresolved, *o, objId, k)) != 0) return rc;
    if (o->awaitLeader) {
      // ResolveMembers finds this entry by its first two columns and takes the member's id from
      // the third, so the leader must be imported with the same key and export group id.
      ColumnVector entry[3] = {};
      Text(entry[0], k.text, k.length);
      Int64(entry[1], o->exportGroupId);
      Int64(entry[2], objId);
      rc = tbInsert(unresolved, entry);
      if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kUnresolvedObjects);
    }
  }
  if (limits && !member) return ProcessInactive(d, *o, importLimit, mcId);
  return 0;
}

// Looks for a version with exactly the given insert date, the active one first. The three result
// pointers may be null, and those given are cleared before the first check.
int imIsDuplicateBackup(tmTxnDesc* txn, const ImImportObject* from, int* duplicate, int* active,
                        uint64_t* existingId) {
  if (duplicate != nullptr) *duplicate = 0;
  if (active != nullptr) *active = 0;
  if (existingId != nullptr) *existingId = 0;
  if (from == nullptr || from->insertDate == nullptr) return IM_INTERNAL;
  if (!ImIsFsDefined(txn, from->nodeId, from->fsId)) return IM_FS_NOT_DEFINED;
  // A failed lock, open or search returns 0 with no duplicate reported. Only missing input and an
  // undefined file space give an error code.
  if (ImLockFileSpace(txn, from->nodeId, from->fsId, sLock) != 0) return 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kBackupObjects, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kBackupObjects);
    return 0;
  }
  InvObjDesc o{};
  o.nodeId = from->nodeId;
  o.fsId = from->fsId;
  // A sub-file delta is stored as a file.
  o.objType = from->objType == 9 ? 2 : from->objType;
  o.hlName = from->hlName;
  o.hlLength = from->hlLength;
  o.llName = from->llName;
  o.llLength = from->llLength;
  unsigned char want[PACKED_DATE_LENGTH];
  ColumnVector wantDate;
  Date(wantDate, want, *from->insertDate);
  // Compares the packed bytes of the dates, so a date is equal only if it agrees in full.
  auto same = [&](const ColumnVector& c) {
    return c.type == TB_COL_STRING && c.pointer != nullptr && c.value == PACKED_DATE_LENGTH &&
           std::memcmp(c.pointer, want, PACKED_DATE_LENGTH) == 0;
  };
  auto answer = [&](const BackupRow& row, int isActive) {
    if (duplicate != nullptr) *duplicate = 1;
    if (active != nullptr) *active = isActive;
    if (existingId != nullptr) *existingId = GetInt64(row.col[7]);
  };
  BackupRow row;
  std::memset(row.col, 0, sizeof row.col);
  // Six key columns leave out the copy group, so a version counts as a duplicate whichever copy
  // group it is under.
  int n = ObjectKey(o, 1, row.col, false);
  rc = tbAbbrev(h, row.col, n, row.buffer, sizeof row.buffer);
  if (rc == 0 && same(row.col[8])) {
    answer(row, 1);
    return 0;
  }
  ColumnVector key[kBackupCols] = {};
  n = ObjectKey(o, 2, key, false);
  if (tbSearchBounds(h, key, n, 0, key, n, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupObjects);
    return 0;
  }
  // Marked versions are not skipped in this scan: an insert date that matches one still counts as
  // a duplicate.
  while (tbFetchNext(h, row.col, row.buffer, sizeof row.buffer) == 0) {
    if (same(row.col[8])) {
      answer(row, 0);
      return 0;
    }
  }
  return 0;
}
