// Archive copies: insert and import, deletion by their owner, rename, the
// direct updates of owner, description and object information, and the
// archive-date change. Each copy is one row of "Archive.Objects", one of
// "Object.Ids" (copy type 2) and one of "Expiring.Objects", written in the
// caller's transaction; the description index follows a converted node.
#include <cstring>
#include <string_view>

#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"

using namespace im;

namespace {

// Stored in column 1 of the "Object.Ids" row and column 2 of the "Expiring.Objects" row. LockCopy
// locks under it, and PrepareToUpdate refuses an object whose "Object.Ids" row carries another
// type.
constexpr int kArchCopyType = 2;

// The view borrows the column's bytes, with `value` as their length. A column that is not text or
// has no pointer reads as empty, so an absent owner and an empty one compare equal.
std::string_view View(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return {static_cast<const char*>(c.pointer), c.value};
}

// Object ids are printed as two 32-bit halves, high then low: 4294967298 (0x100000002) prints as 1
// and 2.
unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }

// The copy must be the requester's: its node, and its owner when one is
// named (an empty owner accepts any owner of the node).
int CheckRequester(const ColumnVector* row, int32_t nodeId, const char* owner, int32_t ownerLength) {
  if (tbIntColumn(row[0], 0) != nodeId) return IM_NOT_OWNER;
  // The comparison is by exact bytes and full length: a requester naming "ann" does not match a
  // row owned by "anna", nor one with no owner.
  if (owner != nullptr && ownerLength > 0 &&
      View(row[9]) != std::string_view(owner, static_cast<size_t>(ownerLength)))
    return IM_NOT_OWNER;
  return 0;
}

// A copy of `from` whose texts point into its own buffer.
void CopyRow(const ArchiveRow& from, ArchiveRow* to) {
  *to = from;
  // The plain assignment leaves the text pointers in `from`'s buffer, so each is moved by its
  // offset: a text at from.buffer + 40 ends at to->buffer + 40. Texts outside that buffer, and
  // columns of other types, keep the source's pointer, so what they point at must outlive the
  // copy.
  for (ColumnVector& c : to->col) {
    if (c.type != TB_COL_STRING || c.pointer == nullptr) continue;
    auto* at = static_cast<const unsigned char*>(c.pointer);
    if (at >= from.buffer && at < from.buffer + sizeof from.buffer) c.pointer = to->buffer + (at - from.buffer);
  }
}

// The "Expiring.Objects" row of an archive copy dated `date`.
void ExpiringRow(ColumnVector* exp, const ColumnVector* arch, unsigned char* bytes, PackedDate date) {
  // `exp` needs no initialisation by the caller, since it is cleared here and can be rebuilt for
  // another date. Column 5 is set from `bytes`, so that buffer must live as long as the row is
  // used. The names are not among the columns, which is why a rename leaves this table alone.
  std::memset(exp, 0, sizeof(ColumnVector) * kExpiringCols);
  exp[0] = arch[0];
  exp[1] = arch[1];
  Int16(exp[2], kArchCopyType);
  exp[3] = arch[5];
  exp[4] = arch[11];
  Date(exp[5], bytes, date);
  exp[6] = arch[6];
}

// Moves the copy's expiration row from `from` to `to`.
int RekeyExpiring(imTxnDesc* d, const ColumnVector* arch, PackedDate from, PackedDate to) {
  // The date identifies the row together with the copy, so a new date means a delete and an insert
  // rather than an update. Both rows are built from the same `arch` columns (0, 1, 5, 6 and 11);
  // its date column is not read, so a caller may already have changed it.
  if (OpenHandle(d->transaction, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
  ColumnVector exp[kExpiringCols];
  unsigned char bytes[PACKED_DATE_LENGTH];
  ExpiringRow(exp, arch, bytes, from);
  int rc = tbDelete(d->expiringHandle, exp, nullptr, 0);
  if (rc != 0) {
    // A full log has its own return code and no message; other delete failures are reported with
    // message 104 and become IM_INTERNAL.
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kExpiringObjects);
    return IM_INTERNAL;
  }
  ExpiringRow(exp, arch, bytes, to);
  rc = tbInsert(d->expiringHandle, exp);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 102, rc, kExpiringObjects);
}

// On success the caller has the transaction's descriptor in `*d`, whose table handles and
// conversion flag the later steps use. A failure is traced and its code handed back unchanged.
int LockCopy(tmTxnDesc* txn, imTxnDesc** d, int32_t nodeId, int32_t fsId, uint64_t objId) {
  int rc = ImLockCopyType(txn, d, kArchCopyType, nodeId, fsId, objId, xixLock, __FILE__, __LINE__);
  if (rc != 0)
    TRACE(TR_IMLOCK, "Error %d locking node %d, filespace %d, object %u.%u.\n", rc, nodeId, fsId, Hi(objId),
          Lo(objId));
  return rc;
}

// The common part of insert and import.
int Insert(tmTxnDesc* txn, InvObjDesc* o, uint64_t objId, uint32_t domain, uint64_t size, const char* owner,
           int32_t ownerLength, const char* description, int32_t descriptionLength, const char* objInfo,
           int32_t objInfoLength, int32_t mcId, PackedDate date, uint16_t hdrSize, uint8_t flag, bool import) {
  // Type 6 objects are refused before any lock is taken. The diagnostic shows -1 when there is no
  // object at all.
  if (o == nullptr || o->objType == 6) {
    OUT_DIAG("Invalid object type %d for an archive insert.\n", o == nullptr ? -1 : o->objType);
    return IM_INTERNAL;
  }
  imTxnDesc* d = nullptr;
  int rc = LockCopy(txn, &d, o->nodeId, o->fsId, objId);
  if (rc != 0) return rc;
  int16_t retention = 0;
  // The retention value itself is not used: the call serves to confirm that the management class
  // `mcId` and copy group resolve in this domain, so no copy is written without a destination.
  if (pmGetArchiveRetention(domain, mcId, o->cgId, &retention) != 0) return IM_NO_DESTINATION;
  if (import) {
    InventoryAnchor* a = Anchor();
    if (a == nullptr) return IM_INTERNAL;
    pkAcquireMutex(&a->imMutex);
    // The mutex covers only the read of the mark and is released before the call that sets it to
    // unknown. When no mark is recorded (0) the import goes straight on.
    bool known = a->hwmCompressionObjId != 0;
    pkReleaseMutex(&a->imMutex);
    if (known && ImSetUnknownHWMCompression() != 0) {
      OUT_DIAG("Error setting HWM compression to UNKNOWN.~");
      return IM_INTERNAL;
    }
  }
  // Columns that are not set below, such as 12 when `flag` is 0, stay zeroed. The text columns
  // refer to the caller's strings, which must therefore stay valid until the inserts are done.
  ColumnVector arch[kArchiveCols] = {};
  unsigned char dateBytes[PACKED_DATE_LENGTH], expBytes[PACKED_DATE_LENGTH];
  Int32(arch[0], o->nodeId);
  Int32(arch[1], o->fsId);
  Int8(arch[2], o->objType);
  Text(arch[3], o->hlName, o->hlLength);
  Text(arch[4], o->llName, o->llLength);
  Int32(arch[5], o->cgId);
  Int64(arch[6], objId);
  Date(arch[7], dateBytes, date);
  Text(arch[8], objInfo, objInfoLength);
  Text(arch[9], owner, ownerLength);
  Text(arch[10], description, descriptionLength);
  Int32(arch[11], mcId);
  if (flag != 0) Int8(arch[12], flag);

  ColumnVector ids[kObjIdsCols] = {};
  Int64(ids[0], objId);
  Int16(ids[1], kArchCopyType);
  Int32(ids[2], o->nodeId);
  Int32(ids[3], o->fsId);
  Int8(ids[4], o->objType);
  // The names and their lengths are taken from the archive row, so the two tables agree on them.
  ids[5] = arch[3];
  ids[6] = arch[4];
  Int32(ids[7], o->cgId);
  Int64(ids[8], size);
  // An imported copy is recorded with header size 0.
  Int16(ids[9], static_cast<int16_t>(import ? 0 : hdrSize));

  ColumnVector exp[kExpiringCols];
  ExpiringRow(exp, arch, expBytes, date);
  // The conversion flag is read after LockCopy has supplied the descriptor. It decides whether the
  // new archive row is also entered in the description index.
  return InsertTables(txn, static_cast<int>(d->archConverted), date, d, arch, ids, exp);
}

// Fetches the copy for a change by its owner: the row, and 8, 23 or 25.
int FetchOwned(tmTxnDesc* txn, uint64_t objId, int32_t nodeId, const char* owner, int32_t ownerLength,
               ArchiveRow* row) {
  // Ownership is tested before the type, so a requester who does not own the copy gets
  // IM_NOT_OWNER whatever the object is. Only types 1 and 2 pass.
  int rc = ImGetArchiveRow(txn, objId, row->col, row->buffer, sizeof row->buffer, nullptr);
  if (rc != 0) return rc;
  if ((rc = CheckRequester(row->col, nodeId, owner, ownerLength)) != 0) return rc;
  int type = tbIntColumn(row->col[2], 0);
  if (type != 1 && type != 2) return IM_WRONG_TYPE;
  return 0;
}

}  // namespace

int InsertTables(tmTxnDesc* txn, int indexed, PackedDate date, imTxnDesc* d, ColumnVector* archive,
                 ColumnVector* objIds, ColumnVector* expiring) {
  // A caller without a descriptor may pass null; the transaction then joins the inventory here.
  if (d == nullptr) d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  struct Step {
    ColumnVector* row;
    TableHandle** handle;
    const char* table;
  } steps[] = {{archive, &d->archiveHandle, kArchiveObjects},
               {objIds, &d->objIdsHandle, kObjectIds},
               {expiring, &d->expiringHandle, kExpiringObjects}};
  for (const Step& s : steps) {
    // A null row skips its table, so a caller can write any subset. With a null `archive` nothing
    // is indexed, even when `indexed` is set.
    if (s.row == nullptr) continue;
    if (OpenHandle(txn, s.handle, s.table) != 0) return IM_INTERNAL;
    int rc = tbInsert(*s.handle, s.row);
    // The first failure ends the loop and leaves the rows already inserted in place, so the caller
    // must not commit the transaction after a nonzero result.
    if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, s.table);
    // Indexing comes directly after the archive row and before the other two tables.
    if (s.row == archive && indexed) {
      rc = ImInsArchConverted(txn, date, archive, &d->descriptionsHandle, nullptr, &d->nodeIdHandle);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int imInsertArchive(tmTxnDesc* txn, InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                    const char* owner, int32_t ownerLength, const char* description, int32_t descriptionLength,
                    const char* objInfo, int32_t objInfoLength, int32_t mcId, PackedDate archiveDate,
                    uint16_t hdrSize, uint8_t flag) {
  // The last argument marks an ordinary insert: the header size is stored as given and the
  // compression mark is left alone.
  return Insert(txn, object, objId, domain, size, owner, ownerLength, description, descriptionLength, objInfo,
                objInfoLength, mcId, archiveDate, hdrSize, flag, false);
}

int imImportArchive(tmTxnDesc* txn, InvObjDesc* object, uint64_t objId, uint32_t domain, uint64_t size,
                    const char* owner, int32_t ownerLength, const char* description, int32_t descriptionLength,
                    const char* objInfo, int32_t objInfoLength, int32_t mcId, PackedDate archiveDate, uint8_t flag) {
  return Insert(txn, object, objId, domain, size, owner, ownerLength, description, descriptionLength, objInfo,
                objInfoLength, mcId, archiveDate, 0, flag, true);
}

// Nothing is removed from "Archive.Objects" here: the row stays with its date set to DATE_NONE,
// and its expiration row is moved to that same date.
int imDeleteArchive(tmTxnDesc* txn, uint64_t objId, int32_t nodeId, const char* owner, int32_t ownerLength) {
  ArchiveRow row;
  int rc = FetchOwned(txn, objId, nodeId, owner, ownerLength, &row);
  if (rc != 0) return rc;
  imTxnDesc* d = nullptr;
  if ((rc = LockCopy(txn, &d, tbIntColumn(row.col[0], 0), tbIntColumn(row.col[1], 0), objId)) != 0) return rc;
  // The old date must be read before column 7 is overwritten, because the expiration row can only
  // be found under it.
  PackedDate old = GetDate(row.col[7]);
  unsigned char zero[PACKED_DATE_LENGTH];
  Date(row.col[7], zero, DATE_NONE);
  if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  // The last argument is the number of the changed column, here 7, the archive date.
  rc = tbUpdate(d->archiveHandle, row.col, 7);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 103, rc, kArchiveObjects);
  // The index keeps a deleted copy until expiration removes it.
  return RekeyExpiring(d, row.col, old, DATE_NONE);
}

int imRenameArchive(tmTxnDesc* txn, uint64_t objId, const InvObjDesc* n, int32_t nodeId, const char* owner,
                    int32_t ownerLength) {
  if (n == nullptr) return IM_INTERNAL;
  ArchiveRow row;
  int rc = FetchOwned(txn, objId, nodeId, owner, ownerLength, &row);
  if (rc != 0) return rc;
  // A rename may change only the two names: object type and file space must equal those of the
  // stored copy, and the node was checked by FetchOwned.
  if (tbIntColumn(row.col[2], 0) != n->objType || tbIntColumn(row.col[1], 0) != n->fsId) return IM_WRONG_TYPE;
  imTxnDesc* d = nullptr;
  if ((rc = LockCopy(txn, &d, tbIntColumn(row.col[0], 0), tbIntColumn(row.col[1], 0), objId)) != 0) return rc;
  // Both tables are opened before the first delete, so a failure to open leaves the rows as they
  // were.
  if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;

  // The index rows of the reorganised form carry the names in their key:
  // the copy leaves the index under its old names and comes back under the
  // new ones (its description and counts stay).
  ArchiveRow old;
  CopyRow(row, &old);
  ColumnVector key[kArchiveCols];
  std::memcpy(key, row.col, sizeof key);
  // The names belong to the key of "Archive.Objects", so the row is deleted and inserted again
  // instead of updated. The delete works on a copy of the columns, and `row` keeps the full
  // contents for the insert.
  rc = tbDelete(d->archiveHandle, key, nullptr, 0);
  if (rc != 0) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kArchiveObjects);
    return IM_INTERNAL;
  }
  Text(row.col[3], n->hlName, n->hlLength);
  Text(row.col[4], n->llName, n->llLength);
  rc = tbInsert(d->archiveHandle, row.col);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kArchiveObjects);

  ColumnVector ids[kObjIdsCols] = {};
  unsigned char idBuffer[TB_ROW_BUFFER_SIZE];
  Int64(ids[0], objId);
  // Unlike the delete above, this one passes a buffer: the deleted row comes back in `ids`, and
  // its type, size and other columns are carried into the new row. Only the id and the two names
  // are set again.
  rc = tbDelete(d->objIdsHandle, ids, idBuffer, sizeof idBuffer);
  if (rc != 0) {
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    outMsgf(104, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  Int64(ids[0], objId);
  ids[5] = row.col[3];
  ids[6] = row.col[4];
  rc = tbInsert(d->objIdsHandle, ids);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kObjectIds);

  if (d->archConverted) {
    // `old` still has the former names, while row.col now points at the new ones; the index needs
    // both to find the entry to leave and the one to join.
    if ((rc = ImMoveArchConverted(txn, old.col, row.col, DATE_NONE)) != 0) return rc;
  }
  return 0;
}

namespace {

// The values are the column positions in an "Archive.Objects" row, as Insert fills them, and are
// used directly as index and as the column number for tbUpdate.
enum class Column { Owner = 9, Description = 10, ObjInfo = 8 };

int UpdateText(tmTxnDesc* txn, uint64_t objId, const char* text, int32_t length, int32_t nodeId, const char* owner,
               int32_t ownerLength, Column which) {
  const char* what = which == Column::Owner ? "owner" : which == Column::Description ? "desc" : "objInfo";
  TRACE(TR_ARCHD, "Upd arch %s, objId=%u:%u\n", what, Hi(objId), Lo(objId));
  ArchiveRow row;
  int rc = ImGetArchiveRow(txn, objId, row.col, row.buffer, sizeof row.buffer, nullptr);
  if (rc != 0) {
    outMsgf(946, Hi(objId), Lo(objId));
    return rc;
  }
  if ((rc = CheckRequester(row.col, nodeId, owner, ownerLength)) != 0) return rc;
  // Locks and the file space check use the node and file space of the stored row, not values from
  // the caller.
  int32_t node = tbIntColumn(row.col[0], 0), fs = tbIntColumn(row.col[1], 0);
  if (!ImIsFsDefined(txn, node, fs)) return IM_FS_NOT_DEFINED;
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  int converted = 0;
  if (which == Column::ObjInfo) {
    // Object information is not part of the description index, so a file space lock is enough, and
    // `converted` stays 0 to skip the index step below.
    if (ImLockFileSpace(txn, node, fs, xLock) != 0) return IM_LOCK_REFUSED;
  } else {
    // The conversion flag must be known before locking, because ImLockArchive takes it as an
    // argument.
    if ((rc = ImIsArchConverted(txn, node, 1, &d->descriptionsHandle, &converted)) != 0) return rc;
    if (ImLockArchive(txn, node, fs, converted, xLock) != 0) return IM_LOCK_REFUSED;
  }
  ArchiveRow old;
  // The old values are kept before the column is replaced, since the index move needs the row both
  // before and after the change.
  CopyRow(row, &old);
  int column = static_cast<int>(which);
  Text(row.col[column], text, length);
  if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  rc = tbUpdate(d->archiveHandle, row.col, column);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 103, rc, kArchiveObjects);
  if (converted) {
    // Owner and description are part of the index key: the copy moves to
    // the description entry of its new values.
    PackedDate now{};
    LocalDate(&now);
    return ImMoveArchConverted(txn, old.col, row.col, now);
  }
  return 0;
}

}  // namespace

int imUpdateArchiveOwner(tmTxnDesc* txn, uint64_t objId, const char* text, int32_t length, int32_t nodeId,
                         const char* owner, int32_t ownerLength) {
  // `text` is the new owner and `owner` the one the copy must have now. Changing "ann" to "bob"
  // with owner "ann" succeeds only while the row says "ann"; an empty `owner` leaves just the node
  // check.
  return UpdateText(txn, objId, text, length, nodeId, owner, ownerLength, Column::Owner);
}
int imUpdateArchiveObjInfo(tmTxnDesc* txn, uint64_t objId, const char* text, int32_t length, int32_t nodeId,
                           const char* owner, int32_t ownerLength) {
  return UpdateText(txn, objId, text, length, nodeId, owner, ownerLength, Column::ObjInfo);
}
int imUpdateArchiveDescr(tmTxnDesc* txn, uint64_t objId, const char* text, int32_t length, int32_t nodeId,
                         const char* owner, int32_t ownerLength) {
  return UpdateText(txn, objId, text, length, nodeId, owner, ownerLength, Column::Description);
}

int PrepareToUpdate(tmTxnDesc* txn, imTxnDesc** descriptor, uint64_t objId, ArchiveRow* row, int32_t nodeId,
                    const char* owner, int32_t ownerLength) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  *descriptor = d;
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  ColumnVector ids[kObjIdsCols] = {};
  unsigned char idBuffer[TB_ROW_BUFFER_SIZE];
  Int64(ids[0], objId);
  int rc = tbFetch(d->objIdsHandle, ids, idBuffer, sizeof idBuffer);
  if (rc != 0) {
    // Another transaction may be inserting it: wait for the node once.
    if (ImLockArchive(txn, nodeId, 0, 1, sLock) != 0) return IM_LOCK_REFUSED;
    std::memset(ids, 0, sizeof ids);
    Int64(ids[0], objId);
    rc = tbFetch(d->objIdsHandle, ids, idBuffer, sizeof idBuffer);
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
      outMsgf(946, Hi(objId), Lo(objId));
      return IM_NOT_FOUND;
    }
    // The lock served only for waiting; the lock for the change itself is taken below.
    ImUnlockNode(txn, nodeId);
  }
  // A backup set's date is its own (its expiration row is not an archive
  // copy's), so only archive copies are changed here.
  if (tbIntColumn(ids[1], 0) != kArchCopyType) {
    OUT_DIAG("Copy type not archive for object %d.%d\n", static_cast<int>(Hi(objId)), static_cast<int>(Lo(objId)));
    return IM_NOT_FOUND;
  }
  int32_t node = tbIntColumn(ids[2], 0), fs = tbIntColumn(ids[3], 0);
  // The descriptor remembers the last node and file space locked, so a run of changes in one file
  // space locks once. With node 5, file space 1 remembered, a copy in 5/2 reuses the conversion
  // flag and takes a new lock; a copy in node 6 looks the flag up again.
  if (node != d->lockedNode || fs != d->lockedFs) {
    if (!ImIsFsDefined(txn, node, fs)) return IM_FS_NOT_DEFINED;
    int converted = static_cast<int>(d->archConverted);
    if (node != d->lockedNode) {
      if ((rc = ImIsArchConverted(txn, node, 1, &d->descriptionsHandle, &converted)) != 0) return rc;
      d->archConverted = static_cast<uint32_t>(converted);
    }
    if (ImLockArchive(txn, node, fs, converted, xLock) != 0) return IM_LOCK_REFUSED;
    // Recorded only after the lock is granted, so a refused lock is never taken for a held one.
    d->lockedNode = node;
    d->lockedFs = fs;
  }
  if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  // "Object.Ids" supplies everything needed for the archive key: columns 0 to 6 are node, file
  // space, type, the two names, copy group and object id.
  std::memset(row->col, 0, sizeof row->col);
  row->col[0] = ids[2];
  row->col[1] = ids[3];
  Int8(row->col[2], static_cast<uint8_t>(tbIntColumn(ids[4], 0)));
  row->col[3] = ids[5];
  row->col[4] = ids[6];
  row->col[5] = ids[7];
  Int64(row->col[6], objId);
  rc = tbFetch(d->archiveHandle, row->col, row->buffer, sizeof row->buffer);
  // The name columns were set from `idBuffer`, which ends with this function. The seven key
  // columns are therefore passed on with the row's own buffer, so that the caller receives usable
  // texts.
  if (rc == 0) rc = KeepKeyTexts(row->col, 7, kArchiveCols, row->buffer, sizeof row->buffer, kArchiveObjects);
  else if (rc == TB_NOT_FOUND) {
    OUT_DIAG("Primary row for archive object %d.%d not found.\n", static_cast<int>(Hi(objId)),
             static_cast<int>(Lo(objId)));
    return IM_INTERNAL;
  } else {
    outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
    return IM_INTERNAL;
  }
  if (rc != 0) return rc;
  // The requester is checked last, against the fetched row, so the locks and the descriptor stay
  // with the transaction even when the answer is IM_NOT_OWNER.
  return CheckRequester(row->col, nodeId, owner, ownerLength);
}

int imUpdateArchiveDate(tmTxnDesc* txn, uint64_t objId, PackedDate date, int32_t nodeId, const char* owner,
                        int32_t ownerLength) {
  TRACE(TR_ARCHD, "Upd arch date, objId=%u:%u\n", Hi(objId), Lo(objId));
  imTxnDesc* d = nullptr;
  ArchiveRow row;
  int rc = PrepareToUpdate(txn, &d, objId, &row, nodeId, owner, ownerLength);
  if (rc != 0) return rc;
  // The expiration row goes first, while column 7 still holds the old date needed to find it.
  // PrepareToUpdate has already opened the archive table for the update that follows.
  if ((rc = RekeyExpiring(d, row.col, GetDate(row.col[7]), date)) != 0) return rc;
  unsigned char bytes[PACKED_DATE_LENGTH];
  Date(row.col[7], bytes, date);
  rc = tbUpdate(d->archiveHandle, row.col, 7);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 103, rc, kArchiveObjects);
}
