// File spaces: the "Filespaces" rows of each node, their ids from the node's
// counter, their attribute and date updates, the look-ups and queries, and
// the cache of known file spaces.
#include <cstdio>
#include <cstring>

#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"

using namespace im;

// The caller passes its own line, so message 101 points at the place that wanted the table and not
// at this helper. On failure *h is null, so a caller can keep the handle in a field and test it
// for null the next time.
int im::OpenFilespaces(tmTxnDesc* txn, TableHandle** h, int line) {
  int rc = tbOpen(txn, kFilespaces, h);
  if (rc != 0) {
    *h = nullptr;
    outMsgf(101, __FILE__, line, rc, kFilespaces);
    return IM_INTERNAL;
  }
  return 0;
}

// The key is the node id and the file space id; the other columns go in zeroed and are read from
// the same array afterwards. A missing row is an ordinary answer, IM_FS_NOT_DEFINED without a
// message, while other failures are reported as 106 and become IM_INTERNAL.
int im::FetchFilespace(TableHandle* h, int32_t nodeId, int32_t fsId, FsRow* row) {
  std::memset(row->col, 0, sizeof(row->col));
  Int32(row->col[0], nodeId);
  Int32(row->col[1], fsId);
  int rc = tbFetch(h, row->col, row->buffer, sizeof(row->buffer));
  if (rc == TB_NOT_FOUND) return IM_FS_NOT_DEFINED;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    return IM_INTERNAL;
  }
  return 0;
}

namespace {

// Columns by number, as the code below uses them: 0 node id, 1 file space id, 2 name, 3 type, 4
// client info, 5 directory delimiter, 6 code page, 7 capacity, 8 occupancy, 9 backup start, 10
// backup end, 11 local policy flag, 12 image backup, 13 rename flag, 14 deletion date. They appear
// as plain literals in reads and writes, so a changed layout must be followed through all of them.
constexpr int kFsCols = IM_FS_COLS;

// The node's name for a message; empty while node names cannot be looked up
// by id here.
void NodeName(int32_t /*nodeId*/, char* name) { name[0] = '\0'; }

bool HasTag(const void* name, int length) { return psHasUnicodeTag(static_cast<const char*>(name), length); }

// Writes one column of the file space's row.
int UpdateColumn(tmTxnDesc* txn, TableHandle* h, int32_t nodeId, int32_t fsId, int column, const ColumnVector& value) {
  // A null handle makes this call open the table for itself. The parameter is a copy of the
  // caller's pointer, so the caller's variable stays null and nothing is cached here.
  if (h == nullptr && OpenFilespaces(txn, &h, __LINE__) != 0) return IM_INTERNAL;
  ColumnVector row[kFsCols]{};
  Int32(row[0], nodeId);
  Int32(row[1], fsId);
  row[column] = value;
  int rc = tbUpdate(h, row, column);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND) return IM_FS_NOT_DEFINED;
  return MapChange(__FILE__, __LINE__, 103, rc, kFilespaces);
}

// The common steps of an update: the file space's lock and the deletion
// check.
int LockForUpdate(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  // The lock comes before the check, so the deletion list is read with the lock in hand. It is
  // still held on return and so covers the row write that follows.
  if (ImLockFileSpace(txn, nodeId, fsId, xixLock) != 0) return IM_LOCK_REFUSED;
  if (imCheckFSDeletion(nodeId, fsId)) return IM_FS_NOT_DEFINED;
  return 0;
}

// Serves the updates that replace a single column and need nothing from the old row. The null
// handle means that each call opens the table anew instead of using the one cached in the
// transaction.
int UpdateOne(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int column, const ColumnVector& value) {
  int rc = LockForUpdate(txn, nodeId, fsId);
  if (rc != 0) return rc;
  return UpdateColumn(txn, nullptr, nodeId, fsId, column, value);
}

// Writes the current date into a date column through the transaction's
// cached handle.
int StampDate(tmTxnDesc* txn, imTxnDesc* d, int32_t nodeId, int32_t fsId, int column) {
  // The first date update of a transaction opens the table and leaves the handle in the
  // descriptor; later ones find it there.
  if (d->filespacesHandle == nullptr && OpenFilespaces(txn, &d->filespacesHandle, __LINE__) != 0) {
    d->filespacesHandle = nullptr;
    return IM_INTERNAL;
  }
  PackedDate now{};
  LocalDate(&now);
  // Holds the packed form of the date and has to stay in scope until UpdateColumn has run.
  unsigned char bytes[PACKED_DATE_LENGTH];
  ColumnVector value;
  Date(value, bytes, now);
  return UpdateColumn(txn, d->filespacesHandle, nodeId, fsId, column, value);
}

// Join, lock and check: the first steps of the date updates.
int DateSteps(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, imTxnDesc** d) {
  *d = ImParticipate(txn);
  if (*d == nullptr) return IM_NO_MEMORY;
  // *d is already set when the lock or the deletion check fails, so callers go by the return code
  // and not by the pointer.
  return LockForUpdate(txn, nodeId, fsId);
}

// Takes the node's next id by deleting its counter row and inserting it again one higher. With a
// stored 5, *fsId becomes 5 and the new row holds 6. *fsId is written after the insert has worked,
// so a failed call leaves it alone.
int AssignFsId(tmTxnDesc* txn, int32_t nodeId, int32_t* fsId) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kNodeIdAssignment, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  ColumnVector row[4]{};
  unsigned char buffer[256];
  Int32(row[0], nodeId);
  rc = tbDelete(h, row, buffer, sizeof(buffer));
  // A full log keeps its own code and gets no message 104, so the caller can tell it from an
  // internal failure.
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  int32_t next = tbIntColumn(row[1], 1);
  // The key is set again because the array has meanwhile served as the output of the delete, from
  // which the counter was just read.
  Int32(row[0], nodeId);
  // IM_MAX_FS_ID itself can still be handed out: the row then holds IM_MAX_FS_ID + 1, and the
  // following call for that node ends here.
  if (next < 1 || next > IM_MAX_FS_ID) {
    // The counter is at its end: the row goes back unchanged.
    outMsgf(821, next < 1 ? next : next + 1);
    rc = tbInsert(h, row);
    if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  Int32(row[1], next + 1);
  rc = tbInsert(h, row);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kNodeIdAssignment);
  *fsId = next;
  return 0;
}

// The state kept between imOpenFsQuery and imGetNextFs, which callers see as a void pointer. The
// pattern is a copy, so the caller's text need not outlive the open; the transaction must, because
// every fetch locks through it.
struct FsQuery {
  tmTxnDesc* transaction;
  int32_t node;
  char pattern[IM_FS_NAME_MAX + 1];
  int32_t patternLength;
  // Kept apart from patternLength so that no pattern, which accepts every name, differs from an
  // empty one, which is still put to Match.
  bool hasPattern;
  TableHandle* table;
};

}  // namespace

// Tells whether the pair is on the list of file spaces being deleted. It takes imMutex itself, so
// the callers here call it without holding that mutex. Without an anchor there is no list, and the
// answer is 0.
int imCheckFSDeletion(int32_t nodeId, int32_t fsId) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return 0;
  int found = 0;
  pkAcquireMutex(&a->imMutex);
  for (imFsPair* p = a->fsDeletionList; p != nullptr; p = p->next) {
    if (p->nodeId == nodeId && p->fsId == fsId) {
      found = 1;
      break;
    }
  }
  pkReleaseMutex(&a->imMutex);
  return found;
}

// Answers 1 or 0, not a return code. The deletion list is asked first, because a pair may still
// sit in the cache when its deletion has begun. After that come the lock, the cache and finally
// the table. Only a found row enters the cache, so an undefined file space is looked up again each
// time.
int ImIsFsDefined(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  if (imCheckFSDeletion(nodeId, fsId)) return 0;
  // A refused lock leaves the question open, and the answer leans to "defined"; failures further
  // down answer 0 instead.
  if (ImLockFileSpace(txn, nodeId, fsId, sLock) != 0) {
    TRACE(TR_IMFS, "Can't lock fs for nodeId %d (%s), fsId %d (%s).  Assume it exists.\n", nodeId, "UNKNOWN", fsId,
          "UNKNOWN");
    return 1;
  }
  InventoryAnchor* a = Anchor();
  if (a == nullptr) {
    ImUnlockFileSpace(txn, nodeId, fsId);
    return 0;
  }
  // The slot comes from the file space id alone, 0 to 127: id 1 gives slot 0, id 128 slot 127, and
  // id 129 slot 0 again. Equal ids of different nodes share a slot, so both ids have to be
  // compared before a hit counts.
  int slot = (fsId - 1) & 0x7F;
  pkAcquireMutex(&a->imMutex);
  // The table is made on first use and under the mutex, so two threads cannot both allocate it. It
  // is zeroed before the mutex is released.
  if (a->fsDefinedCache == nullptr) {
    a->fsDefinedCache = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair) * IM_FS_CACHE_SLOTS));
    if (a->fsDefinedCache != nullptr) std::memset(a->fsDefinedCache, 0, sizeof(imFsPair) * IM_FS_CACHE_SLOTS);
  }
  if (a->fsDefinedCache == nullptr) {
    pkReleaseMutex(&a->imMutex);
    ImUnlockFileSpace(txn, nodeId, fsId);
    outMsgf(132, __FILE__, __LINE__, "Defined Filespace Hash Table", 1024);
    return 0;
  }
  bool cached = a->fsDefinedCache[slot].nodeId == nodeId && a->fsDefinedCache[slot].fsId == fsId;
  pkReleaseMutex(&a->imMutex);
  if (cached) {
    ImUnlockFileSpace(txn, nodeId, fsId);
    return 1;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kFilespaces, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kFilespaces);
    ImUnlockFileSpace(txn, nodeId, fsId);
    return 0;
  }
  ColumnVector row[kFsCols]{};
  Int32(row[0], nodeId);
  Int32(row[1], fsId);
  // No buffer is given, because it matters only whether the row exists.
  rc = tbFetch(h, row, nullptr, 0);
  int defined = 0;
  if (rc == 0) {
    // The mutex was free during the table read, so another thread may have filled the slot by now.
    // The newer pair simply replaces it, which costs the other one a table read later.
    pkAcquireMutex(&a->imMutex);
    a->fsDefinedCache[slot].nodeId = nodeId;
    a->fsDefinedCache[slot].fsId = fsId;
    pkReleaseMutex(&a->imMutex);
    defined = 1;
  } else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
  }
  ImUnlockFileSpace(txn, nodeId, fsId);
  return defined;
}

// Adds a row after checking lengths, locking the node and scanning its names. A name that the node
// already has gives 0 and changes nothing, so 0 does not prove that a row was added; the id is not
// returned either and has to be asked for with imGetFsId.
int imAddFs(tmTxnDesc* txn, int32_t nodeId, const char* name, int32_t nameLength, const char* type,
            int32_t typeLength, const unsigned char* clientInfo, int32_t infoLength, uint8_t delimiter,
            uint16_t codePage, uint64_t capacity, uint64_t occupancy, int serverNode, uint8_t /*flagByte*/) {
  // A negative name length passes this test on purpose of the next one: it is treated like an
  // empty name and gets message 919.
  if (nameLength > IM_FS_NAME_MAX || infoLength > IM_FS_INFO_MAX || typeLength > IM_FS_TYPE_MAX ||
      infoLength < 0 || typeLength < 0) {
    OUT_DIAG("Error adding filespace name (length %d - fsInfoLen %d - fsTypeLen %d) for nodeId %d.~", nameLength,
             infoLength, typeLength, nodeId);
    return IM_INTERNAL;
  }
  TRACE(TR_IMFS, "imAddFs: nodeId=%d, fsName=%.*s, fsType=%.*s\n", nodeId, nameLength > 0 ? nameLength : 0,
        name != nullptr ? name : "", typeLength, type != nullptr ? type : "");
  if (nameLength <= 0 || name == nullptr) {
    char node[65];
    NodeName(nodeId, node);
    outMsgf(919, "", nameLength, node);
    return IM_EMPTY_FS_NAME;
  }
  // The node's lock is taken before the scan and held through the insert, so the name check, the
  // counter and the new row all fall under it.
  if (ImLockInventory(txn, ixLock) != 0 || ImLockNodeId(txn, nodeId, xixLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0) return IM_INTERNAL;
  ColumnVector low[1];
  Int32(low[0], nodeId);
  // The same one-column key bounds the scan below and above, which leaves just the rows of this
  // node.
  int rc = tbSearchBounds(h, low, 1, 0, low, 1, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kFilespaces);
    return IM_INTERNAL;
  }
  FsRow row;
  while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
    // For a text column, value is the length and pointer the bytes. Names are equal when every
    // byte is, so "Home" and "home" are two file spaces.
    if (row.col[2].type == TB_COL_STRING && static_cast<int32_t>(row.col[2].value) == nameLength &&
        std::memcmp(row.col[2].pointer, name, static_cast<size_t>(nameLength)) == 0)
      return 0;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    return IM_INTERNAL;
  }
  int32_t fsId = 0;
  // An id is drawn only once the scan has shown the name to be new, so adding a known name again
  // does not use one up.
  rc = AssignFsId(txn, nodeId, &fsId);
  if (rc != 0) return rc;
  ColumnVector out[kFsCols]{};
  Int32(out[0], nodeId);
  Int32(out[1], fsId);
  Text(out[2], name, nameLength);
  Text(out[3], type, typeLength);
  Text(out[4], clientInfo, infoLength);
  Int8(out[5], delimiter);
  Int16(out[6], static_cast<int16_t>(codePage));
  Int64(out[7], capacity);
  Int64(out[8], occupancy);
  // Stored the other way round from the parameter: a server node gets 0, which ImIsLocalPolicyUsed
  // reads as not local, and others get 1.
  Int16(out[11], serverNode ? 0 : 1);
  // A name with the Unicode tag gets 0, others get 1, the value that imFSToConvert counts as a
  // name to convert.
  Int16(out[13], HasTag(name, nameLength) ? 0 : 1);
  rc = tbInsert(h, out);
  if (rc == 0) return 0;
  if (rc == TB_DUPLICATE) return IM_FS_EXISTS;
  return MapChange(__FILE__, __LINE__, 102, rc, kFilespaces);
}

// The key holds the id and not the name, so the node's rows are walked until the name matches. A
// match that is being deleted counts as not defined and ends the walk as well. *fsId is 0 unless
// the result is 0, and fsId may be null for a mere test.
int imGetFsId(tmTxnDesc* txn, int32_t nodeId, const char* name, int32_t length, int32_t* fsId) {
  if (fsId != nullptr) *fsId = 0;
  if (ImLockInventory(txn, isLock) != 0 || ImLockNodeId(txn, nodeId, isLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  int result = IM_FS_NOT_DEFINED;
  if (OpenFilespaces(txn, &h, __LINE__) != 0) {
    result = IM_INTERNAL;
  } else {
    ColumnVector low[1];
    Int32(low[0], nodeId);
    int rc = tbSearchBounds(h, low, 1, 0, low, 1, 0);
    FsRow row;
    // A failed bound skips the loop and is reported below together with failed fetches; the break
    // on a match leaves rc at 0, which is not.
    while (rc == 0 && (rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
      if (row.col[2].type == TB_COL_STRING && static_cast<int32_t>(row.col[2].value) == length &&
          (length == 0 || std::memcmp(row.col[2].pointer, name, static_cast<size_t>(length)) == 0)) {
        int32_t id = tbIntColumn(row.col[1], 0);
        if (!imCheckFSDeletion(nodeId, id)) {
          if (fsId != nullptr) *fsId = id;
          result = 0;
        }
        break;
      }
    }
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
      result = IM_INTERNAL;
    }
  }
  ImUnlockNodeId(txn, nodeId);
  return result;
}

// The caller's buffer needs IM_FS_NAME_MAX + 1 bytes. It is made empty first, so it holds a string
// even when the lock is refused or the row is missing.
int imGetFsName(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, char* name) {
  TRACE(TR_IMFS, "imGetFsName: nodeId=%d, fsId=%d\n", nodeId, fsId);
  name[0] = '\0';
  if (ImLockFileSpace(txn, nodeId, fsId, sLock) != 0) return IM_LOCK_REFUSED;
  int rc = IM_FS_NOT_DEFINED;
  TableHandle* h = nullptr;
  if (!imCheckFSDeletion(nodeId, fsId)) {
    rc = OpenFilespaces(txn, &h, __LINE__);
    FsRow row;
    if (rc == 0) rc = FetchFilespace(h, nodeId, fsId, &row);
    if (rc == 0) {
      tbTextColumn(row.col[2], name, IM_FS_NAME_MAX + 1);
      TRACE(TR_IMFS, "imGetFsName: fsName=%s\n", name);
    }
  }
  ImUnlockFileSpace(txn, nodeId, fsId);
  return rc;
}

// Starts a walk over one node's file spaces: open, call imGetNextFs until it returns something
// other than 0, then imCloseFsQuery. *query stays null on failure, and memory already taken is
// freed here. The length is checked even when the pattern is null.
int imOpenFsQuery(tmTxnDesc* txn, int32_t nodeId, const char* pattern, int32_t length, void** query) {
  *query = nullptr;
  if (length < 0 || length > IM_FS_NAME_MAX) return IM_INTERNAL;
  if (ImLockInventory(txn, isLock) != 0) return IM_LOCK_REFUSED;
  auto* q = static_cast<FsQuery*>(PK_ALLOC(sizeof(FsQuery)));
  if (q == nullptr) return IM_NO_MEMORY;
  std::memset(q, 0, sizeof(*q));
  q->transaction = txn;
  q->node = nodeId;
  q->hasPattern = pattern != nullptr;
  if (pattern != nullptr && length > 0) std::memcpy(q->pattern, pattern, static_cast<size_t>(length));
  q->patternLength = length;
  if (OpenFilespaces(txn, &q->table, __LINE__) != 0) {
    PK_FREE(q);
    return IM_INTERNAL;
  }
  ColumnVector low[1];
  Int32(low[0], nodeId);
  int rc = tbSearchBounds(q->table, low, 1, 0, low, 1, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kFilespaces);
    PK_FREE(q);
    return IM_INTERNAL;
  }
  *query = q;
  return 0;
}

// Returns 0 with the next match in *info, 1 at the end or for a null query, and an error code
// otherwise. The node is locked for each call and unlocked before the return, so the walk does not
// hold it between calls. *info is untouched unless a row is accepted.
int imGetNextFs(void* query, ImFsInfo* info) {
  auto* q = static_cast<FsQuery*>(query);
  if (q == nullptr) return 1;
  if (ImLockNodeId(q->transaction, q->node, sLock) != 0) return IM_LOCK_REFUSED;
  FsRow row;
  int rc;
  while ((rc = tbFetchNext(q->table, row.col, row.buffer, sizeof(row.buffer))) == 0) {
    int32_t id = tbIntColumn(row.col[1], 0);
    if (imCheckFSDeletion(q->node, id)) continue;
    const char* name = row.col[2].type == TB_COL_STRING && row.col[2].pointer != nullptr
                           ? static_cast<const char*>(row.col[2].pointer)
                           : "";
    int nameLength = row.col[2].type == TB_COL_STRING ? static_cast<int>(row.col[2].value) : 0;
    if (q->hasPattern && !Match(name, nameLength, q->pattern, q->patternLength)) continue;
    std::memset(info, 0, sizeof(*info));
    info->fsId = id;
    tbTextColumn(row.col[2], info->name, sizeof(info->name));
    info->nameLength = nameLength;
    tbTextColumn(row.col[3], info->type, sizeof(info->type));
    if (row.col[4].type == TB_COL_STRING && row.col[4].pointer != nullptr) {
      // Client info is plain bytes, cut to the size of the field. No terminator is added, so
      // readers must go by clientInfoLength.
      size_t n = row.col[4].value < sizeof(info->clientInfo) ? row.col[4].value : sizeof(info->clientInfo);
      std::memcpy(info->clientInfo, row.col[4].pointer, n);
      info->clientInfoLength = static_cast<int32_t>(n);
    }
    info->delimiter = static_cast<uint8_t>(tbIntColumn(row.col[5], 0));
    info->capacity = GetInt64(row.col[7]);
    info->occupancy = GetInt64(row.col[8]);
    info->codePage = static_cast<uint16_t>(tbIntColumn(row.col[6], 0));
    info->backupStart = GetDate(row.col[9]);
    info->backupEnd = GetDate(row.col[10]);
    info->imageBackup = GetDate(row.col[12]);
    ImUnlockNodeId(q->transaction, q->node);
    return 0;
  }
  ImUnlockNodeId(q->transaction, q->node);
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    return IM_INTERNAL;
  }
  return 1;
}

// Accepts null, which is what a failed imOpenFsQuery leaves behind.
void imCloseFsQuery(void* query) {
  if (query != nullptr) PK_FREE(query);
}

// Renames a file space within its kind. The old row is read first because the new name must match
// it in having or lacking the Unicode tag; the same open handle then serves the write.
int imUpdateFsName(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* name, int32_t length) {
  if (length > IM_FS_NAME_MAX) {
    OUT_DIAG("Error adding filespace name (fsNameLen %d) for nodeId %d.~", length, nodeId);
    return IM_INTERNAL;
  }
  if (length <= 0 || name == nullptr) {
    char node[65];
    NodeName(nodeId, node);
    outMsgf(919, "", length, node);
    return IM_EMPTY_FS_NAME;
  }
  int rc = LockForUpdate(txn, nodeId, fsId);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0) return IM_INTERNAL;
  FsRow row;
  rc = FetchFilespace(h, nodeId, fsId, &row);
  if (rc != 0) return rc;
  // A stored name that is not a text column counts as untagged.
  bool storedTag = row.col[2].type == TB_COL_STRING && HasTag(row.col[2].pointer, static_cast<int>(row.col[2].value));
  if (storedTag != HasTag(name, length)) return IM_UNICODE_MISMATCH;
  ColumnVector value;
  Text(value, name, length);
  rc = UpdateColumn(txn, h, nodeId, fsId, 2, value);
  if (rc != 0) return rc;
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  // With this mark set in the transaction, a rename also stamps the deletion date, which can keep
  // a running backup from being recorded as complete.
  if (d->markFsDeletes) return StampDate(txn, d, nodeId, fsId, 14);
  return 0;
}

// The length is checked before a lock is taken. Unlike a name, a type may be empty; the same holds
// for the client info below.
int imUpdateFsType(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const char* type, int32_t length) {
  if (length > IM_FS_TYPE_MAX || length < 0) {
    OUT_DIAG("Error adding filespace name (fsTypeLen %d) for nodeId %d.~", length, nodeId);
    return IM_INTERNAL;
  }
  ColumnVector value;
  Text(value, type, length);
  return UpdateOne(txn, nodeId, fsId, 3, value);
}

int imUpdateFsInfo(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, const unsigned char* info, int32_t length) {
  if (length > IM_FS_INFO_MAX || length < 0) {
    OUT_DIAG("Error adding filespace name (fsInfoLen %d) for nodeId %d.~", length, nodeId);
    return IM_INTERNAL;
  }
  ColumnVector value;
  Text(value, info, length);
  return UpdateOne(txn, nodeId, fsId, 4, value);
}

int imUpdateFsDirDelimiter(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint8_t delimiter) {
  ColumnVector value;
  Int8(value, delimiter);
  return UpdateOne(txn, nodeId, fsId, 5, value);
}

int imUpdateFsCapacity(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t capacity) {
  ColumnVector value;
  Int64(value, capacity);
  return UpdateOne(txn, nodeId, fsId, 7, value);
}

// The figure replaces the stored one, it is not added to it, so the caller passes the new total.
// Capacity works the same way.
int imUpdateFsOccupancy(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t occupancy) {
  ColumnVector value;
  Int64(value, occupancy);
  return UpdateOne(txn, nodeId, fsId, 8, value);
}

// The flag is stored as given. A 1 keeps the file space among those imFSToConvert counts, a 0
// takes it out.
int imUpdateFsRenameNoPrompt(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int16_t flag) {
  ColumnVector value;
  Int16(value, flag);
  return UpdateOne(txn, nodeId, fsId, 13, value);
}

int imUpdateFsBackupStart(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  imTxnDesc* d = nullptr;
  int rc = DateSteps(txn, nodeId, fsId, &d);
  return rc != 0 ? rc : StampDate(txn, d, nodeId, fsId, 9);
}

// Stamps the backup end, unless the row shows a deletion after the backup start. It returns 0 in
// both cases, so the caller learns of the difference from message 4724 alone, and column 10 then
// keeps its old date.
int imUpdateFsBackupComplete(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  imTxnDesc* d = nullptr;
  int rc = DateSteps(txn, nodeId, fsId, &d);
  if (rc != 0) return rc;
  // The handle is needed for the read already, so it is opened here; StampDate then finds it in
  // the descriptor.
  if (d->filespacesHandle == nullptr && OpenFilespaces(txn, &d->filespacesHandle, __LINE__) != 0) {
    d->filespacesHandle = nullptr;
    return IM_INTERNAL;
  }
  FsRow row;
  rc = FetchFilespace(d->filespacesHandle, nodeId, fsId, &row);
  if (rc != 0) return rc;
  PackedDate start = GetDate(row.col[9]);
  PackedDate deleted = GetDate(row.col[14]);
  // A year of 0 means that the date was never set. Start 10:00 and deletion 10:05 withhold the end
  // date; deletion at 09:00, or at exactly 10:00, lets it be written.
  if (start.year != 0 && deleted.year != 0 && CmpDate(start, deleted) < 0) {
    // Objects were deleted while the backup ran: it is not complete.
    char node[65];
    NodeName(nodeId, node);
    char name[IM_FS_NAME_MAX + 1];
    tbTextColumn(row.col[2], name, sizeof(name));
    outMsgf(4724, node, nodeId, name, fsId);
    return 0;
  }
  return StampDate(txn, d, nodeId, fsId, 10);
}

// Stamps column 14, the date that imUpdateFsBackupComplete compares with the backup start. It goes
// straight to StampDate without LockForUpdate, so a pair on the deletion list is stamped too.
int ImMarkFsDelete(tmTxnDesc* txn, int32_t nodeId, int32_t fsId) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  int rc = StampDate(txn, d, nodeId, fsId, 14);
  // A full database or log gets a message of its own, and the code still goes back to the caller.
  if (rc == IM_DB_FULL) outMsgf(131);
  if (rc == IM_LOG_FULL) outMsgf(130);
  return rc;
}

// Answers 1 when a file space of the node has the Unicode code page and also whenever that cannot
// be found out: a refused lock, a failed open or a broken scan. A 0 therefore means that all rows
// were read.
int imHasUnicodeFS(tmTxnDesc* txn, int32_t nodeId) {
  if (ImLockInventory(txn, isLock) != 0) {
    TRACE(TR_UNICODE, "Inventory lock failed processing nodeid %d\n", nodeId);
    return 1;
  }
  if (ImLockNodeId(txn, nodeId, sLock) != 0) {
    TRACE(TR_UNICODE, "NodeId lock failed processing nodeid %d\n", nodeId);
    return 1;
  }
  int result = 1;
  TableHandle* h = nullptr;
  if (tbOpen(txn, kFilespaces, &h) == 0) {
    ColumnVector low[1];
    Int32(low[0], nodeId);
    if (tbSearchBounds(h, low, 1, 0, low, 1, 0) == 0) {
      FsRow row;
      int rc;
      result = 0;
      while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
        if (static_cast<uint16_t>(tbIntColumn(row.col[6], 0)) == IM_UNICODE_CODEPAGE) {
          result = 1;
          break;
        }
      }
      if (rc != 0 && rc != TB_NOT_FOUND) result = 1;
    }
  }
  if (result == 1 && h == nullptr) TRACE(TR_UNICODE, "Search failed processing nodeid %d\n", nodeId);
  ImUnlockNode(txn, nodeId);
  return result;
}
