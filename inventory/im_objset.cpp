// Backup sets in the inventory: each set is one "Archive.Objects" row under
// the backup-set file space (object type 6), one "Object.Ids" row and one
// "Expiring.Objects" row of copy type 5, and an entry of the node's
// description index whether the node is converted or not. The writing,
// update, probes and partial deletion of those rows, and the verification
// that cuts file space lists stored too long.
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im_convert.h"
#include "inventory/im_objset_int.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

constexpr const char* kFixPrefix = "FIXBKSET ";

// A column that is not a string or has no data reads as an empty text. The view points at the
// column's data and copies nothing, so it must not outlive the row's buffer.
std::string_view View(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return {static_cast<const char*>(c.pointer), c.value};
}

unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }

// A positive given length is taken, otherwise the text is measured; either is cut to leave room
// for a terminator. With room 65, a given 80 yields 64.
int32_t Length(const char* text, int32_t given, int32_t room) {
  if (text == nullptr) return 0;
  int32_t n = given > 0 ? given : static_cast<int32_t>(strnlen(text, static_cast<size_t>(room)));
  return n < room ? n : room - 1;
}

// Copies a column's text into a terminated field of `size` bytes: its length.
int32_t CopyText(const ColumnVector& c, char* field, size_t size) {
  std::string_view v = View(c);
  size_t n = v.size() < size ? v.size() : size - 1;
  if (n > 0) std::memcpy(field, v.data(), n);
  field[n] = '\0';
  return static_cast<int32_t>(n);
}

// Replaces the descriptor's file space list by `list`: 0 or 14.
int SetFsList(ObjectSetDesc* d, std::string_view list) {
  // The copy is made before the old list is freed, so without memory the descriptor keeps its old
  // list.
  auto* copy = static_cast<char*>(PK_ALLOC(list.size() + 1));
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "fsList", static_cast<int>(list.size() + 1));
    return IM_NO_MEMORY;
  }
  std::memcpy(copy, list.data(), list.size());
  copy[list.size()] = '\0';
  if (d->fsList != nullptr) PK_FREE(d->fsList);
  d->fsList = copy;
  return 0;
}

// The key prefix (node, backup-set file space, type, set name) of a set's
// "Archive.Objects" row.
void ArchiveKey(ColumnVector* row, int32_t nodeId, int32_t fsId, uint8_t objType, const char* name, int32_t length) {
  // These four columns name one set, and tbAbbrev finds the row by them; the other columns stay
  // zero until then.
  std::memset(row, 0, sizeof(ColumnVector) * kArchiveCols);
  Int32(row[0], nodeId);
  Int32(row[1], fsId);
  Int8(row[2], objType);
  Text(row[3], name, length);
}

// The "Expiring.Objects" key of the set the descriptor describes.
void ExpiringKey(ColumnVector* row, const ObjectSetDesc* d, unsigned char* dateBytes) {
  // cgId, mcId, setDate and objId must be right in the descriptor before this key can find a row.
  // The date is encoded in the caller's dateBytes, which has to last as long as the row is in use.
  std::memset(row, 0, sizeof(ColumnVector) * kExpiringCols);
  Int32(row[0], d->nodeId);
  Int32(row[1], IM_BACKUPSET_FS_ID);
  Int16(row[2], IM_OBJSET_COPYTYPE);
  Int32(row[3], d->cgId);
  Int32(row[4], d->mcId);
  Date(row[5], dateBytes, d->setDate);
  Int64(row[6], d->objId);
}

void DescrKey(ColumnVector* row, const ObjectSetDesc* d) {
  std::memset(row, 0, sizeof(ColumnVector) * kDescrCols);
  Int32(row[0], d->nodeId);
  Text(row[1], d->description, d->descriptionLen);
  Text(row[2], d->owner, d->ownerLen);
}

// The set's index row in the table of `kind` (the reorganised form's first
// five columns name the set; the object-id form needs its whole key).
void IndexKey(ColumnVector* row, uint8_t kind, int32_t descrId, const ObjectSetDesc* d) {
  std::memset(row, 0, sizeof(ColumnVector) * kDescrObjCols);
  Int32(row[0], d->nodeId);
  Int32(row[1], descrId);
  Int32(row[2], IM_BACKUPSET_FS_ID);
  if (kind == IDX_REORGED) {
    Int8(row[3], d->objType);
    Text(row[4], d->setName, d->setNameLen);
  } else {
    Int64(row[3], d->objId);
  }
}

// The node's description-object table and the set's key in it.
struct SetIndex {
  TableHandle* handle = nullptr;
  uint8_t kind = 0;
  char tableName[32] = "";
  ColumnVector key[kDescrObjCols];
};

// The form of the node's index decides both table and key, so the key is built after
// ImGetDescrObjInfo has told the kind. On an error it is left unbuilt.
int OpenSetIndex(tmTxnDesc* txn, imTxnDesc* d, const ObjectSetDesc* o, int mode, int32_t descrId, SetIndex* ix) {
  int rc = ImGetDescrObjInfo(txn, o->nodeId, 1, mode, o->objType, nullptr, 0, &d->descriptionsHandle, &ix->handle,
                             &ix->kind, ix->tableName);
  if (rc == 0) IndexKey(ix->key, ix->kind, descrId, o);
  return rc;
}

// A full log keeps a code of its own, so the caller can tell it from other failures. The line is
// the caller's, and the message names the failing delete by it.
int DeleteFailed(int line, int rc, const char* table) {
  outMsgf(104, __FILE__, line, rc, table);
  return rc == TB_LOG_FULL ? IM_LOG_FULL : IM_INTERNAL;
}

// Reads the attributes of a set under shared locks of the inventory and
// node: 0 with the row, 8, 17, 19.
int FindSet(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint8_t objType, const char* setName, int32_t setNameLen,
            ColumnVector* row, unsigned char* buffer) {
  // The inventory is locked before the node. If the node lock is refused, the inventory lock just
  // taken is given back here.
  if (ImLockInventory(txn, isLock) != 0) return IM_LOCK_REFUSED;
  if (ImLockNodeId(txn, nodeId, sLock) != 0) {
    ImUnlockInventory(txn);
    return IM_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kArchiveObjects, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kArchiveObjects);
    rc = IM_INTERNAL;
  } else {
    ArchiveKey(row, nodeId, fsId, objType, setName, setNameLen);
    rc = tbAbbrev(h, row, 4, buffer, TB_ROW_BUFFER_SIZE);
    if (rc != 0)
      TRACE(TR_OBJSET, "tbAbbrev failed for backupset %.*s, nodeid %u, rc=%u\n", static_cast<int>(setNameLen),
            setName, static_cast<unsigned>(nodeId), static_cast<unsigned>(rc));
    if (rc == TB_NOT_FOUND) rc = IM_NOT_FOUND;
    else if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
      rc = IM_INTERNAL;
    }
  }
  // The row has been read into the caller's buffer by now, so the node lock can go, whether the
  // set was found or not.
  ImUnlockNode(txn, nodeId);
  return rc;
}

}  // namespace

// Zeroing leaves fsList null without freeing a former list, so a descriptor that owns one has to
// give it up first.
void imInitObjectSetDesc(ObjectSetDesc* d) {
  if (d == nullptr) return;
  std::memset(d, 0, sizeof *d);
  d->objType = IM_OBJSET_OBJTYPE;
  d->objId = 0;
  d->fsId = IM_BACKUPSET_FS_ID;
  d->owner[0] = 24;
  d->ownerLen = 1;
}

// Stores one set as three rows. The lengths are clamped, their sum is brought under the limit at
// the expense of the file space list, and the rows are built side by side and given to
// InsertTables together. The descriptor itself is not changed.
int imInsertObjset(tmTxnDesc* txn, ObjectSetDesc* d, uint32_t sizeLow, uint32_t sizeHigh) {
  if (d == nullptr) return IM_INTERNAL;
  if (ImLockArchive(txn, d->nodeId, IM_BACKUPSET_FS_ID, 1, xixLock) != 0) return IM_LOCK_REFUSED;
  int32_t setLen = Length(d->setName, d->setNameLen, IM_OBJSET_NAME_SIZE);
  int32_t descrLen = Length(d->description, d->descriptionLen, IM_OBJSET_DESCR_SIZE);
  int32_t ownerLen = Length(d->owner, d->ownerLen, IM_OBJSET_OWNER_SIZE);
  // The length of objInfo is taken as given and not measured; it may fill the whole field and
  // counts as 0 when it is not positive.
  int32_t infoLen = d->objInfoLen > 0 ? (d->objInfoLen < IM_OBJSET_OBJINFO_SIZE ? d->objInfoLen : IM_OBJSET_OBJINFO_SIZE)
                                      : 0;
  int32_t listLen = d->fsList != nullptr ? static_cast<int32_t>(std::strlen(d->fsList)) : 0;
  if (listLen > IM_OBJSET_FSLIST_MAX) listLen = IM_OBJSET_FSLIST_MAX;
  int32_t total = listLen + setLen + infoLen + ownerLen + descrLen;
  // The list alone gives way. If the texts are 30 bytes over the limit, a list of 200 bytes is
  // stored with 170, and a list of 20 is refused because dropping it whole would not be enough.
  if (total > IM_OBJSET_VARPART_MAX) {
    int32_t excess = total - IM_OBJSET_VARPART_MAX;
    if (listLen < excess) {
      outMsgf(914, __FILE__, __LINE__, "object set info", total, IM_OBJSET_VARPART_MAX);
      return IM_OBJSET_TOO_LONG;
    }
    listLen -= excess;
  }
  TRACE(TR_OBJSET, "storing object set: node<%d> setName<%s> fs<%.*s> descr<%.*s>\n", d->nodeId, d->setName,
        static_cast<int>(listLen), d->fsList != nullptr ? d->fsList : "", static_cast<int>(descrLen), d->description);

  // Other methods read these columns back by position: 4 the list, 6 the object id, 7 the date, 9
  // the owner, 10 the description, 12 the flag. A change here has to be made there too.
  ColumnVector arch[kArchiveCols] = {};
  unsigned char dateBytes[PACKED_DATE_LENGTH], expBytes[PACKED_DATE_LENGTH];
  Int32(arch[0], d->nodeId);
  Int32(arch[1], IM_BACKUPSET_FS_ID);
  Int8(arch[2], IM_OBJSET_OBJTYPE);
  Text(arch[3], d->setName, setLen);
  Text(arch[4], d->fsList, listLen);
  Int32(arch[5], d->cgId);
  Int64(arch[6], d->objId);
  Date(arch[7], dateBytes, d->setDate);
  Text(arch[8], d->objInfo, infoLen);
  Text(arch[9], d->owner, ownerLen);
  Text(arch[10], d->description, descrLen);
  Int32(arch[11], d->mcId);
  Int8(arch[12], d->setFlag);
  Int32(arch[13], d->retention);
  Int32(arch[14], d->setValue);

  ColumnVector ids[kObjIdsCols] = {};
  Int64(ids[0], d->objId);
  Int16(ids[1], IM_OBJSET_COPYTYPE);
  Int32(ids[2], d->nodeId);
  Int32(ids[3], IM_BACKUPSET_FS_ID);
  Int8(ids[4], IM_OBJSET_OBJTYPE);
  ids[5] = arch[3];
  ids[6] = arch[4];
  Int32(ids[7], d->cgId);
  // The high word is widened before the shift, which a 32-bit value would not survive. High 1 and
  // low 5 make 4294967301.
  Int64(ids[8], (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  Int16(ids[9], 0);

  ColumnVector exp[kExpiringCols];
  ExpiringKey(exp, d, expBytes);
  return InsertTables(txn, 1, d->setDate, nullptr, arch, ids, exp);
}

// Changes the retention of one set and, unless `flag` is 255, its flag. The columns are updated
// one after the other, so an error at the flag leaves the new retention in the caller's
// transaction.
int imUpdateObjectSet(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint8_t objType, const char* setName,
                      int32_t retention, uint8_t flag) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  // Locks held already for a change of this set's file space serve; any
  // other transaction takes them here.
  bool held = d->intentMode == ixLock && d->lockedNode == nodeId && d->lockedFs == fsId;
  if (!held && ImLockArchive(txn, nodeId, fsId, 0, xixLock) != 0) return IM_LOCK_REFUSED;
  if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
  ColumnVector row[kArchiveCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ArchiveKey(row, nodeId, fsId, objType, setName, setName != nullptr ? static_cast<int32_t>(std::strlen(setName)) : 0);
  // The four columns are just the beginning of the key; this read fills in the rest of the row
  // before tbUpdate is given it.
  int rc = tbAbbrev(d->archiveHandle, row, 4, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return IM_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
    return IM_INTERNAL;
  }
  Int32(row[13], retention);
  if ((rc = tbUpdate(d->archiveHandle, row, 13)) != 0) return MapChange(__FILE__, __LINE__, 103, rc, kArchiveObjects);
  if (flag != 255) {
    Int8(row[12], flag);
    if ((rc = tbUpdate(d->archiveHandle, row, 12)) != 0)
      return MapChange(__FILE__, __LINE__, 103, rc, kArchiveObjects);
  }
  return 0;
}

// The outputs are written after FindSet has succeeded, so on an error they keep what the caller
// had. A null output pointer is skipped.
int imGetObjectSetAttrs(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint8_t objType, const char* setName,
                        int32_t setNameLen, uint64_t* objId, PackedDate* date, uint8_t* flag) {
  ColumnVector row[kArchiveCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FindSet(txn, nodeId, fsId, objType, setName, setNameLen, row, buffer);
  if (rc != 0) return rc;
  if (objId != nullptr) *objId = GetInt64(row[6]);
  if (date != nullptr) *date = GetDate(row[7]);
  if (flag != nullptr) *flag = static_cast<uint8_t>(tbIntColumn(row[12], 0));
  return 0;
}

// A missing set is a success with *exists 0. On an error *exists is 0 as well, so the return code
// has to be tested first.
int imObjectSetExists(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint8_t objType, const char* setName,
                      int32_t setNameLen, int* exists) {
  *exists = 0;
  ColumnVector row[kArchiveCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FindSet(txn, nodeId, fsId, objType, setName, setNameLen, row, buffer);
  if (rc == IM_NOT_FOUND) return 0;
  if (rc == 0) *exists = 1;
  return rc;
}

// Finds out which rows of a set exist and sets a mask bit for those found; a missing row is no
// error. It starts from the object id and fills the descriptor as it goes, because later keys need
// values from rows read before. imDeleteObjectSetEntries takes such a mask and descriptor.
int imTestObjectSet(tmTxnDesc* txn, ObjectSetDesc* o, uint32_t* mask) {
  *mask = 0;
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Transaction Descriptor", static_cast<int>(sizeof(imTxnDesc)));
    return IM_NO_MEMORY;
  }
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
  ColumnVector ids[kObjIdsCols] = {};
  Int64(ids[0], o->objId);
  int rc = tbFetch(d->objIdsHandle, ids, buffer, sizeof buffer);
  bool listFromIds = false;
  if (rc == 0) {
    // The default -1 matches none of the expected values. A row that does not belong to a backup
    // set is reported and left out of the mask, and the probing goes on with the caller's values.
    int copyType = tbIntColumn(ids[1], -1), fsId = tbIntColumn(ids[3], -1), objType = tbIntColumn(ids[4], -1);
    if (copyType != IM_OBJSET_COPYTYPE)
      OUT_DIAG("Copy type (%d) not object set for object %d.%d\n", copyType, Hi(o->objId), Lo(o->objId));
    else if (fsId != IM_BACKUPSET_FS_ID)
      OUT_DIAG("Filespace (%d) not object set for object %d.%d\n", fsId, Hi(o->objId), Lo(o->objId));
    else if (objType != o->objType)
      OUT_DIAG("Object type (%d) not object set for object %d.%d\n", objType, Hi(o->objId), Lo(o->objId));
    else {
      *mask |= IM_OBJSET_HAS_OBJIDS;
      // Node and name from this row replace the caller's, and the archive look-up below searches
      // by them.
      o->nodeId = tbIntColumn(ids[2], 0);
      o->setNameLen = CopyText(ids[5], o->setName, sizeof o->setName);
      // A non-empty list from this row takes precedence; the archive row's list serves when this
      // one is empty or the row is missing.
      if (!View(ids[6]).empty()) {
        if ((rc = SetFsList(o, View(ids[6]))) != 0) return rc;
        listFromIds = true;
      }
      o->cgId = tbIntColumn(ids[7], 0);
    }
  } else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }

  if (ImLockInventory(txn, isLock) != 0) return IM_LOCK_REFUSED;
  // The node is locked as late as this because its id may have come from the row just read.
  if (ImLockNodeId(txn, o->nodeId, sLock) != 0) {
    ImUnlockInventory(txn);
    return IM_LOCK_REFUSED;
  }
  rc = [&]() -> int {
    if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
    ColumnVector arch[kArchiveCols];
    ArchiveKey(arch, o->nodeId, IM_BACKUPSET_FS_ID, o->objType, o->setName, o->setNameLen);
    int r = tbAbbrev(d->archiveHandle, arch, 4, buffer, sizeof buffer);
    if (r == 0) {
      *mask |= IM_OBJSET_HAS_ARCHIVE;
      if (!listFromIds && (r = SetFsList(o, View(arch[4]))) != 0) return r;
      o->cgId = tbIntColumn(arch[5], 0);
      // From here the archive row's object id counts: where it differs from the one asked for, the
      // expiring and index look-ups follow the archive row.
      o->objId = GetInt64(arch[6]);
      o->ownerLen = CopyText(arch[9], o->owner, sizeof o->owner);
      o->descriptionLen = CopyText(arch[10], o->description, sizeof o->description);
      o->mcId = tbIntColumn(arch[11], 0);
    } else if (r != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, r, kArchiveObjects);
      OUT_DIAG("Primary row for archive object %d.%d not found.\n", Hi(o->objId), Lo(o->objId));
      return IM_INTERNAL;
    }

    if (OpenHandle(txn, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
    ColumnVector exp[kExpiringCols];
    unsigned char dateBytes[PACKED_DATE_LENGTH];
    // setDate is not taken from the rows read above, so the caller must have set it for this key
    // to match.
    ExpiringKey(exp, o, dateBytes);
    r = tbFetch(d->expiringHandle, exp, nullptr, 0);
    if (r == 0) *mask |= IM_OBJSET_HAS_EXPIRING;
    else if (r != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, r, kExpiringObjects);
      return IM_INTERNAL;
    }

    if (OpenHandle(txn, &d->descriptionsHandle, kDescriptions) != 0) return IM_INTERNAL;
    ColumnVector descr[kDescrCols];
    DescrKey(descr, o);
    r = tbFetch(d->descriptionsHandle, descr, buffer, sizeof buffer);
    // Without the description row there is no description id to build the index key from, so the
    // probe ends with the bits found so far.
    if (r == TB_NOT_FOUND) return 0;
    if (r != 0) {
      outMsgf(106, __FILE__, __LINE__, r, kDescriptions);
      return IM_INTERNAL;
    }
    *mask |= IM_OBJSET_HAS_DESCR;
    int32_t descrId = tbIntColumn(descr[3], 0);
    SetIndex ix;
    if ((r = OpenSetIndex(txn, d, o, DESCR_LOOKUP, descrId, &ix)) != 0) return r;
    TableHandle* index = ix.handle;
    uint8_t kind = ix.kind;
    const char* tableName = ix.tableName;
    ColumnVector* key = ix.key;
    // The reorganised form's key is known in its first five columns, the object-id form's in full,
    // hence the two ways to read. The bit set records which form was found.
    r = kind == IDX_REORGED ? tbAbbrev(index, key, 5, buffer, sizeof buffer) : tbFetch(index, key, nullptr, 0);
    if (r == 0) *mask |= kind == IDX_REORGED ? IM_OBJSET_HAS_DESCROBJ : IM_OBJSET_HAS_BYDESCR;
    else if (r != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, r, tableName);
      return IM_INTERNAL;
    }
    return 0;
  }();
  ImUnlockNode(txn, o->nodeId);
  return rc;
}

// Removes the rows of an incomplete set by the mask and descriptor of imTestObjectSet, or counts
// them when `fix` is 0. A row's mask bit is cleared and the counter raised after its delete has
// succeeded. An error leaves the rows already deleted to the caller's transaction.
int imDeleteObjectSetEntries(tmTxnDesc* txn, int fix, ObjectSetDesc* o, uint32_t* mask, int32_t* counter) {
  constexpr uint32_t kRows = IM_OBJSET_HAS_OBJIDS | IM_OBJSET_HAS_ARCHIVE | IM_OBJSET_HAS_EXPIRING |
                             IM_OBJSET_HAS_DESCR;
  constexpr uint32_t kIndex = IM_OBJSET_HAS_BYDESCR | IM_OBJSET_HAS_DESCROBJ;
  if (*mask == 0) return 0;
  // A set is complete with the four row bits and either index bit; such a set is not touched.
  if ((*mask & kRows) == kRows && (*mask & kIndex) != 0) return IM_OBJSET_COMPLETE;
  // Counting takes no lock and leaves the mask as it is: a mask of two rows adds 2 to the counter.
  if (!fix) {
    *counter += std::popcount(*mask & (kRows | kIndex));
    return IM_OBJSET_COUNTED;
  }
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Transaction Descriptor", static_cast<int>(sizeof(imTxnDesc)));
    return IM_NO_MEMORY;
  }
  // These locks are not given back here, on success or on error: they stay with the transaction
  // that holds the deletes.
  if (ImLockInventory(txn, ixLock) != 0) return IM_LOCK_REFUSED;
  if (ImLockNodeId(txn, o->nodeId, xLock) != 0) return IM_LOCK_REFUSED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = 0;

  if (*mask & IM_OBJSET_HAS_OBJIDS) {
    if (OpenHandle(txn, &d->objIdsHandle, kObjectIds) != 0) return IM_INTERNAL;
    ColumnVector ids[kObjIdsCols] = {};
    Int64(ids[0], o->objId);
    if ((rc = tbDelete(d->objIdsHandle, ids, nullptr, 0)) != 0) return DeleteFailed(__LINE__, rc, kObjectIds);
    *mask &= ~IM_OBJSET_HAS_OBJIDS;
    ++*counter;
  }
  if (*mask & IM_OBJSET_HAS_ARCHIVE) {
    if (OpenHandle(txn, &d->archiveHandle, kArchiveObjects) != 0) return IM_INTERNAL;
    ColumnVector arch[kArchiveCols];
    ArchiveKey(arch, o->nodeId, IM_BACKUPSET_FS_ID, o->objType, o->setName, o->setNameLen);
    // The descriptor gives the first four columns, and this read completes the row for tbDelete.
    // The mask said that the row exists, so a miss is an error here.
    if ((rc = tbAbbrev(d->archiveHandle, arch, 4, buffer, sizeof buffer)) != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
      OUT_DIAG("Primary row for archive object %d.%d not found.\n", Hi(o->objId), Lo(o->objId));
      return IM_INTERNAL;
    }
    if ((rc = tbDelete(d->archiveHandle, arch, nullptr, 0)) != 0) return DeleteFailed(__LINE__, rc, kArchiveObjects);
    *mask &= ~IM_OBJSET_HAS_ARCHIVE;
    ++*counter;
  }
  if (*mask & IM_OBJSET_HAS_EXPIRING) {
    if (OpenHandle(txn, &d->expiringHandle, kExpiringObjects) != 0) return IM_INTERNAL;
    ColumnVector exp[kExpiringCols];
    unsigned char dateBytes[PACKED_DATE_LENGTH];
    ExpiringKey(exp, o, dateBytes);
    if ((rc = tbDelete(d->expiringHandle, exp, nullptr, 0)) != 0)
      return DeleteFailed(__LINE__, rc, kExpiringObjects);
    *mask &= ~IM_OBJSET_HAS_EXPIRING;
    ++*counter;
  }
  // Without an index row the description row is left as it is, counts included, even if its bit is
  // set.
  if ((*mask & kIndex) == 0) return 0;
  // The index key needs the description id, which is read from the description row.
  if ((*mask & IM_OBJSET_HAS_DESCR) == 0) {
    OUT_DIAG("Index row of backup set %d.%d without its description row.~", Hi(o->objId), Lo(o->objId));
    return IM_INTERNAL;
  }
  if (OpenHandle(txn, &d->descriptionsHandle, kDescriptions) != 0) return IM_INTERNAL;
  ColumnVector descr[kDescrCols];
  DescrKey(descr, o);
  // The delete returns the old row in descr, and its counts decide what follows. With an object
  // count of 3 and a set count of 1 the row is inserted again with 2 and a null; with an object
  // count of 1 it stays deleted.
  if ((rc = tbDelete(d->descriptionsHandle, descr, buffer, sizeof buffer)) != 0)
    return DeleteFailed(__LINE__, rc, kDescriptions);
  int32_t descrId = tbIntColumn(descr[3], 0);
  int32_t objCount = tbIntColumn(descr[4], 0) - 1;
  int32_t setCount = tbIntColumn(descr[7], 0) - 1;
  if (objCount > 0) {
    ColumnVector again[kDescrCols];
    DescrKey(again, o);
    for (int i = 3; i < kDescrCols; ++i) again[i] = descr[i];
    Int32(again[4], objCount);
    if (setCount >= 1) Int32(again[7], setCount);
    else Null(again[7]);
    if ((rc = tbInsert(d->descriptionsHandle, again)) != 0)
      return MapChange(__FILE__, __LINE__, 102, rc, kDescriptions);
  }
  *mask &= ~IM_OBJSET_HAS_DESCR;
  ++*counter;

  SetIndex ix;
  if ((rc = OpenSetIndex(txn, d, o, DESCR_DELETE, descrId, &ix)) != 0) return rc;
  TableHandle* index = ix.handle;
  uint8_t kind = ix.kind;
  const char* tableName = ix.tableName;
  ColumnVector* key = ix.key;
  // The five known columns are completed to the full row by this read before the delete; the
  // object-id form has its whole key already.
  if (kind == IDX_REORGED && (rc = tbAbbrev(index, key, 5, buffer, sizeof buffer)) != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, tableName);
    return IM_INTERNAL;
  }
  if ((rc = tbDelete(index, key, nullptr, 0)) != 0) return DeleteFailed(__LINE__, rc, tableName);
  *mask &= ~(kind == IDX_REORGED ? IM_OBJSET_HAS_DESCROBJ : IM_OBJSET_HAS_BYDESCR);
  ++*counter;
  return 0;
}

// ---------------------------------------------------------------------------
// Verification of the file space lists
// ---------------------------------------------------------------------------

namespace {

// The tables the repairs rewrite, in the run's update transaction.
struct BkSetTables {
  imTxnDesc* d = nullptr;
  TableHandle* archive = nullptr;
  TableHandle* objIds = nullptr;
  TableHandle* descrObjs = nullptr;
  TableHandle* descriptions = nullptr;  // only for a node indexed in the reorganised form
};

// Begins the update transaction and opens its tables. It runs at the first repair and again at the
// first one after a commit, because the handles are opened in that transaction. A node without a
// list to cut gets no update transaction.
int OpenBkSetTables(ArchRec* r, BkSetTables* t) {
  if (tmBegin(&r->updTxn) != 0) {
    r->updTxn = nullptr;
    OUT_DIAG("The update transaction of the backup-set verification cannot begin.~");
    return IM_INTERNAL;
  }
  *t = BkSetTables{};
  if ((t->d = ImParticipate(r->updTxn)) == nullptr) return IM_NO_MEMORY;
  struct {
    TableHandle** handle;
    const char* name;
  } opens[] = {{&t->archive, kArchiveObjects}, {&t->objIds, kObjectIds}};
  for (auto& o : opens) {
    int rc = tbOpen(r->updTxn, o.name, o.handle);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, o.name);
      return IM_INTERNAL;
    }
  }
  int rc = OpenIMDOTable(r->updTxn, &t->descrObjs);
  if (rc != 0) return rc;
  ColumnVector key[kDescrObjCols] = {};
  Int32(key[0], r->nodeId);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // A single row of the node in this table tells that it is indexed in the reorganised form.
  // Without one, descriptions stays null and the repair leaves the index alone.
  rc = tbAbbrev(t->descrObjs, key, 1, buffer, sizeof buffer);
  if (rc == 0) {
    if ((rc = tbOpen(r->updTxn, kDescriptions, &t->descriptions)) != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kDescriptions);
      return IM_INTERNAL;
    }
  } else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kDescrObjects);
    return IM_INTERNAL;
  }
  return 0;
}

int MapFix(int line, int number, int rc, const char* table) {
  if (rc == TB_DB_FULL) return IM_DB_FULL;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(number, __FILE__, line, rc, table);
  return IM_INTERNAL;
}

// Cuts the stored file space list of one set to 512 bytes in every row
// that holds it.
int FixBkSetFsLists(ArchRec* r, BkSetTables* t, const ColumnVector* found) {
  // The whole old list is kept in a copy because the index row is addressed by it further down;
  // `cut` is a view of this copy. A list of 600 bytes is cut to its first 512.
  std::string list(View(found[4]));
  if (r->updTxn == nullptr) {
    int rc = OpenBkSetTables(r, t);
    if (rc != 0) return rc;
  }
  uint64_t objId = GetInt64(found[6]);
  std::string_view cut = std::string_view(list).substr(0, IM_OBJSET_FSLIST_MAX);
  auto trace = [&](const char* table) {
    TRACE(TR_OBJSET, "Updating %s for node(%s) object(%d.%d) fsList(%d:%s)\n", table, r->nodeName, Hi(objId),
          Lo(objId), static_cast<int>(cut.size()), std::string(cut).c_str());
  };
  ColumnVector arch[kArchiveCols];
  std::memcpy(arch, found, sizeof arch);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  trace(kArchiveObjects);
  // The delete hands back the stored row, and the new one is made from it with column 4 alone
  // changed.
  int rc = tbDelete(t->archive, arch, buffer, sizeof buffer);
  if (rc != 0) return MapFix(__LINE__, 104, rc, kArchiveObjects);
  ColumnVector again[kArchiveCols];
  std::memcpy(again, arch, sizeof again);
  Text(again[4], cut.data(), static_cast<int>(cut.size()));
  if ((rc = tbInsert(t->archive, again)) != 0) return MapFix(__LINE__, 102, rc, kArchiveObjects);

  trace(kObjectIds);
  ColumnVector ids[kObjIdsCols] = {};
  Int64(ids[0], objId);
  Text(ids[6], cut.data(), static_cast<int>(cut.size()));
  if ((rc = tbUpdate(t->objIds, ids, 6)) != 0) return MapFix(__LINE__, 103, rc, kObjectIds);

  if (t->descriptions != nullptr) {
    ColumnVector descr[kDescrCols] = {};
    Int32(descr[0], r->nodeId);
    // The two tables hold these texts in opposite order: the archive row has the owner in 9 and
    // the description in 10, the description row has the description in 1 and the owner in 2.
    descr[1] = again[10];
    descr[2] = again[9];
    if (descr[1].type != TB_COL_STRING) Text(descr[1], "", 0);
    if (descr[2].type != TB_COL_STRING) Text(descr[2], "", 0);
    unsigned char descrBuffer[TB_ROW_BUFFER_SIZE];
    if ((rc = tbFetch(t->descriptions, descr, descrBuffer, sizeof descrBuffer)) != 0)
      return MapFix(__LINE__, 106, rc, kDescriptions);
    int32_t descrId = tbIntColumn(descr[3], 0);
    ColumnVector index[kDescrObjCols];
    // The list is part of the index row, so the row is built twice: with the old list to delete it
    // and with the cut one to insert it. The other columns are the same both times.
    auto fill = [&](std::string_view ll) {
      std::memset(index, 0, sizeof index);
      index[0] = again[0];
      Int32(index[1], descrId);
      index[2] = again[1];
      index[3] = again[2];
      index[4] = again[3];
      Text(index[5], ll.data(), static_cast<int>(ll.size()));
      index[6] = again[5];
      index[7] = again[6];
    };
    trace(kDescrObjects);
    fill(list);
    // An old row that is missing and a cut one that is already there are both accepted, since the
    // index holds the cut list afterwards either way.
    rc = tbDelete(t->descrObjs, index, nullptr, 0);
    if (rc != 0 && rc != TB_NOT_FOUND) return MapFix(__LINE__, 104, rc, kDescrObjects);
    fill(cut);
    if ((rc = tbInsert(t->descrObjs, index)) != 0 && rc != TB_DUPLICATE)
      return MapFix(__LINE__, 102, rc, kDescrObjects);
  }
  ++r->bkSetsFixed;
  // Repairs are committed in batches. updTxn is cleared before the commit, so EndVerify does not
  // end the same transaction again, and the next repair begins a new one.
  if (++r->pendingCount >= kConvertCommit) {
    tmTxnDesc* txn = r->updTxn;
    r->updTxn = nullptr;
    r->pendingCount = 0;
    if ((rc = CommitObjSetTxn(txn)) != 0) return rc;
  }
  return 0;
}

// Scans the node's sets in one transaction and repairs them in another, so that committing repairs
// does not end the scan. It can return with both still open; EndVerify ends them.
int VerifyRun(ArchRec* r) {
  if (tmBegin(&r->readTxn) != 0) {
    r->readTxn = nullptr;
    OUT_DIAG("The transaction of the backup-set verification cannot begin.~");
    return IM_INTERNAL;
  }
  // The exclusive lock is taken in the reading transaction, which outlasts the commits of the
  // repairs, so it holds for the whole run.
  if (ImLockFsId(r->readTxn, r->nodeId, IM_BACKUPSET_FS_ID, xLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* scan = nullptr;
  int rc = tbOpen(r->readTxn, kArchiveObjects, &scan);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kArchiveObjects);
    return IM_INTERNAL;
  }
  outPrintf(nullptr, "%sStarting to verify the filespace list length for backupsets for node (%s)\n", kFixPrefix,
              r->nodeName);
  ColumnVector key[kArchiveCols] = {};
  Int32(key[0], r->nodeId);
  Int32(key[1], IM_BACKUPSET_FS_ID);
  Int8(key[2], IM_OBJSET_OBJTYPE);
  // Both bounds use the same three columns, so the scan covers the backup sets of this one node.
  if (tbSearchBounds(scan, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kArchiveObjects);
    return IM_INTERNAL;
  }
  BkSetTables tables;
  ColumnVector row[kArchiveCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(scan, row, buffer, sizeof buffer)) == 0) {
    ++r->bkSetsFound;
    if (View(row[4]).size() > static_cast<size_t>(IM_OBJSET_FSLIST_MAX) &&
        (rc = FixBkSetFsLists(r, &tables, row)) != 0)
      return rc;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kArchiveObjects);
    return IM_INTERNAL;
  }
  return 0;
}

// Ends a verification run: the update transaction commits (or aborts after
// a failure), the reading one ends.
int EndVerify(ArchRec* r, int rc) {
  // On success this commits the last batch, which may be smaller than kConvertCommit, and a failed
  // commit becomes the result. After a failure the open batch is undone, while batches committed
  // earlier stay.
  if (r->updTxn != nullptr) {
    if (rc == 0) {
      rc = CommitObjSetTxn(r->updTxn);
    } else {
      tmAbort(r->updTxn);
    }
    r->updTxn = nullptr;
  }
  if (r->readTxn != nullptr) {
    // The reading transaction ends last, so its lock still covers the final commit. It has written
    // nothing, so an abort is enough.
    tmAbort(r->readTxn);
    r->readTxn = nullptr;
  }
  return rc;
}

// The thread owns its ArchRec and frees it last, after the messages have used its node name and
// counts.
int VerifyBkSetThread(void* argument) {
  auto* r = static_cast<ArchRec*>(argument);
  int rc = EndVerify(r, VerifyRun(r));
  if (rc == 0)
    outPrintf(nullptr, "%sCompleted backupset verification for node(%s). Found %d backupsets, fixed %d.\n", kFixPrefix,
                r->nodeName, r->bkSetsFound, r->bkSetsFixed);
  else
    outPrintf(nullptr, "%sBackupset verification for node(%s) failed (%d).\n", kFixPrefix, r->nodeName, rc);
  FreeArchRec(r);
  return rc;
}

}  // namespace

// With a hook set, the new thread is passed to it and not detached, so the hook has to see to the
// thread's end.
int (*im::VerifyBkSetThreadHook)(int threadNumber) = nullptr;

int im::CommitObjSetTxn(tmTxnDesc* txn) {
  char tid[TM_TSN_TEXT_SIZE] = {};
  // The id is taken as text before tmEnd, because the messages need it when the transaction is
  // already over.
  tmPrtTid(txn, tid);
  int rc = tmEnd(txn);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) outMsgf(2183, tid);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return IM_TXN_ABORTED;
}

// Checks the command in a short transaction, then starts the verification in a thread of its own.
// RC_OK tells that the thread was started; the outcome is printed by the thread.
int imVerifyBackupSet(admCmdDesc* cmd) {
  const char* name = cmd->commandName;
  if (cmd->positionalCount < 1) {
    outMsgf(2022, name);
    return RC_SYNTAX;
  }
  if (cmd->positionalCount > 1) {
    outMsgf(2023, name, cmd->tokens[1]);
    return RC_SYNTAX;
  }
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("A transaction for the backup-set verification cannot begin.~");
    return RC_ERROR;
  }
  char node[65];
  std::snprintf(node, sizeof node, "%s", cmd->tokens[0]);
  strUpper(node);
  int32_t nodeId = 0;
  int result = [&]() -> int {
    NodeAttributes attrs{};
    int rc = admGetNodeAttrs(txn, node, &attrs);
    if (rc != 0) {
      outMsgf(rc == ADM_NODE_NOT_REGISTERED ? 2143 : 2020, name, node);
      return rc == ADM_NODE_NOT_REGISTERED ? RC_NOTFOUND : RC_ERROR;
    }
    // Authority is tested against the node's policy domain, so the node's attributes have to be
    // read first.
    rc = admAuthPolicy(txn, cmd->adminName, attrs.domainName);
    if (rc != 0) return AuthorityAnswer(rc, name, cmd->adminName);
    rc = admGetNodeIdForNodeName(txn, node, &nodeId);
    if (rc != 0) {
      outMsgf(rc == ADM_NODE_NOT_REGISTERED ? 2143 : 2020, name, node);
      return rc == ADM_NODE_NOT_REGISTERED ? RC_NOTFOUND : RC_ERROR;
    }
    int isServer = 0;
    if (admNodeIsServer(txn, nodeId, &isServer) != 0 || isServer) {
      outMsgf(2020, name, node);
      return RC_SYNTAX;
    }
    return RC_OK;
  }();
  tmAbort(txn);
  if (result != RC_OK) return result;
  PackedDate now{};
  LocalDate(&now);
  ArchRec* r = AllocArchRec(nullptr, now, node, nodeId, 1, 0);
  if (r == nullptr) {
    outMsgf(2032, name);
    return RC_NOMEMORY;
  }
  int thread = 0;
  // Once started, the thread owns r and may already have freed it, so r is not used below. If the
  // start fails, it is freed here.
  if (pkBeginThread(VerifyBkSetThread, r, &thread) != 0) {
    FreeArchRec(r);
    outMsgf(2025, name);
    outMsgf(2032, name);
    return RC_ERROR;
  }
  if (VerifyBkSetThreadHook != nullptr) VerifyBkSetThreadHook(thread);
  else pkDetachThread(thread);
  return RC_OK;
}
