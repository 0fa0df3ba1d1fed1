// Read-only questions about file spaces: their attributes and code page,
// whose policy their objects follow, the lists of a node's file spaces and
// of the nodes sharing a name, the matches over every node, the data a
// node's file spaces still hold and whether a node has names to convert.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "identity/ident.h"
#include "inventory/im_int.h"
#include "inventory/im_views.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm_outbound.h"

using namespace im;

namespace {

// A text column's bytes and length (an empty text for any other column).
const char* ColumnText(const ColumnVector& c, int* length) {
  // The pointer leads to the column's own bytes, not to a copy, so it is good only as long as the
  // row is. Callers work with the length and do not expect a terminator.
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    *length = 0;
    return "";
  }
  *length = static_cast<int>(c.value);
  return static_cast<const char*>(c.pointer);
}

// Compares byte for byte. A column without text has length 0 and so equals an empty name; the
// comparison is skipped then, and name may be null.
bool SameName(const ColumnVector& c, const char* name, int32_t length) {
  int n = 0;
  const char* text = ColumnText(c, &n);
  return n == length && (length == 0 || std::memcmp(text, name, static_cast<size_t>(length)) == 0);
}

// Bounds the scan of `h` to one node's rows (every row for a node of -1):
// 0, or 19 after message 105.
int BoundNode(TableHandle* h, int32_t nodeId) {
  ColumnVector key[1];
  Int32(key[0], nodeId);
  // One node is selected by using its key as lower and upper bound alike; without keys the scan is
  // open at both ends.
  int rc = nodeId < 0 ? tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) : tbSearchBounds(h, key, 1, 0, key, 1, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kFilespaces);
    return IM_INTERNAL;
  }
  return 0;
}

// Frees a string list (null is left alone).
void FreeList(slist list) {
  if (list != nullptr) PK_FREE(list);
}

// The first of equal names of `raw`, which is freed: the new list in *list
// (null when empty): 0, or 19 without memory.
int Distinct(slist raw, slist* list) {
  *list = nullptr;
  if (raw == nullptr) return 0;
  slist out = nullptr;
  // Keeps the order of first appearance: A, B, A becomes A, B. `raw` is freed on every path, so
  // the caller must not use it afterwards. Each name is searched in the list built so far, which
  // makes the cost grow with the square of the number of names.
  for (int i = 0; raw[i] != nullptr; ++i) {
    if (IsStringInList(raw[i], out) >= 0) continue;
    slist grown = AddString(raw[i], out);
    // A failed AddString leaves the old list in our hands, so it is freed here along with `raw`.
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "fsName", static_cast<int>(std::strlen(raw[i])));
      FreeList(out);
      FreeList(raw);
      return IM_INTERNAL;
    }
    out = grown;
  }
  FreeList(raw);
  *list = out;
  return 0;
}

// The locks of a scan of one node's rows: universe "isLock" and the node
// in "sLock": 0, or 17 with the trace text of the failed lock.
int LockNodeScan(tmTxnDesc* txn, int32_t nodeId) {
  // On success the node stays locked for the caller's scan: imFSToConvert unlocks it itself, while
  // imCheckFsData leaves that to the end of its transaction.
  if (ImLockInventory(txn, isLock) != 0) {
    TRACE(TR_UNICODE, "Inventory lock failed processing nodeid %d\n", nodeId);
    return IM_LOCK_REFUSED;
  }
  if (ImLockNodeId(txn, nodeId, sLock) != 0) {
    TRACE(TR_UNICODE, "NodeId lock failed processing nodeid %d\n", nodeId);
    return IM_LOCK_REFUSED;
  }
  return 0;
}

}  // namespace

// *delimiter is 0 unless the result is 0. All paths after the lock meet at the one unlock, so a
// new early return in between would leave the file space locked.
int ImGetFsDirDelimiter(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint8_t* delimiter) {
  *delimiter = 0;
  if (ImLockFileSpace(txn, nodeId, fsId, sLock) != 0) return IM_LOCK_REFUSED;
  int rc = IM_FS_NOT_DEFINED;
  if (!imCheckFSDeletion(nodeId, fsId)) {
    TableHandle* h = nullptr;
    FsRow row;
    rc = OpenFilespaces(txn, &h, __LINE__);
    if (rc == 0) rc = FetchFilespace(h, nodeId, fsId, &row);
    if (rc == 0) *delimiter = static_cast<uint8_t>(tbIntColumn(row.col[5], 0));
  }
  ImUnlockFileSpace(txn, nodeId, fsId);
  return rc;
}

// Reads several attributes with one fetch; any output may be null if it is not wanted. Buffers
// need IM_FS_NAME_MAX + 1 bytes for the name, IM_FS_TYPE_MAX + 1 for the type and IM_FS_INFO_MAX
// for the info. It neither locks the file space nor asks the deletion list, so a caller who cares
// must do so first.
int ImGetFsAttr(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, char* name, char* type, uint8_t* delimiter,
                unsigned char* info, int32_t* infoLength, int* unicode) {
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0) return IM_INTERNAL;
  FsRow row;
  int rc = FetchFilespace(h, nodeId, fsId, &row);
  if (rc != 0) return rc;
  if (name != nullptr) tbTextColumn(row.col[2], name, IM_FS_NAME_MAX + 1);
  if (type != nullptr) tbTextColumn(row.col[3], type, IM_FS_TYPE_MAX + 1);
  if (delimiter != nullptr) *delimiter = static_cast<uint8_t>(tbIntColumn(row.col[5], 0));
  if (info != nullptr || infoLength != nullptr) {
    int n = 0;
    const char* bytes = ColumnText(row.col[4], &n);
    // The length handed back is the cut one, so it always matches what was copied. The info is
    // bytes without a terminator.
    if (n > IM_FS_INFO_MAX) n = IM_FS_INFO_MAX;
    if (info != nullptr && n > 0) std::memcpy(info, bytes, static_cast<size_t>(n));
    if (infoLength != nullptr) *infoLength = n;
  }
  if (unicode != nullptr)
    *unicode = static_cast<uint16_t>(tbIntColumn(row.col[6], 0)) == IM_UNICODE_CODEPAGE ? 1 : 0;
  return 0;
}

// *handle goes in and out: a caller starts with null, gets the opened table back and passes it
// again for the next file space, which saves an open per call. The handle remains set even when
// the file space is not defined.
int imGetCodePage(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, TableHandle** handle, uint16_t* codePage) {
  *codePage = 0;
  if (*handle == nullptr && OpenFilespaces(txn, handle, __LINE__) != 0) return IM_INTERNAL;
  if (imCheckFSDeletion(nodeId, fsId)) return IM_FS_NOT_DEFINED;
  FsRow row;
  int rc = FetchFilespace(*handle, nodeId, fsId, &row);
  if (rc != 0) return rc;
  *codePage = static_cast<uint16_t>(tbIntColumn(row.col[6], 0));
  return 0;
}

// Tells whether the file space's objects follow this server's own policy; if not, *gracePeriod
// gets the period found in the client info. Both outputs are set to "local, 0" first, so the early
// returns need not touch them. They mean something only when the result is 0.
int ImIsLocalPolicyUsed(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int* local, int32_t* gracePeriod) {
  *local = 1;
  if (gracePeriod != nullptr) *gracePeriod = 0;
  // Backup sets have no row to read here and count as local.
  if (fsId == IM_BACKUPSET_FS_ID) return 0;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0) return IM_INTERNAL;
  FsRow row;
  int rc = FetchFilespace(h, nodeId, fsId, &row);
  if (rc == IM_FS_NOT_DEFINED) TRACE(TR_IMEXP, "Exiting on FS_NOT_DEFINED\n");
  if (rc != 0) return rc;
  // A row without the flag counts as local.
  if (IsNull(row.col[11])) {
    TRACE(TR_IMEXP, "ImIsLocalPolicyUsed: localPolicy TRUE for node %d and filespace %d.\n", nodeId, fsId);
    return 0;
  }
  int value = tbIntColumn(row.col[11], 1);
  int typeLength = 0;
  const char* type = ColumnText(row.col[3], &typeLength);
  // Even with a flag of 1, a file space of this type is not local when its node is a server. The
  // length is tested first, so the comparison stays within the column, and the node is looked up
  // for this type alone.
  if (value == 1 && typeLength == 7 && std::memcmp(type, "ORVA_FS", 7) == 0) {
    int server = 0;
    if (admNodeIsServer(txn, nodeId, &server) != 0) return IM_INTERNAL;
    if (server) {
      TRACE(TR_IMEXP, "ImIsLocalPolicyUsed: Overriding localPolicy to False for %d.\n", nodeId);
      value = 0;
    }
  }
  if (value == 1) {
    TRACE(TR_IMEXP, "ImIsLocalPolicyUsed: localPolicy TRUE for node %d and filespace %d.\n", nodeId, fsId);
    return 0;
  }
  *local = 0;
  int infoLength = 0;
  const char* info = ColumnText(row.col[4], &infoLength);
  uint32_t grace = 0;
  // The grace period matters only for objects under another policy, so the client info is parsed
  // just on this path. Info that cannot be parsed fails the whole call.
  rc = sm::ParseFsInfo(reinterpret_cast<const unsigned char*>(info), infoLength, &grace);
  if (rc != 0) {
    OUT_DIAG("Error %d getting grace deletion period for node %d and filespace %d.\n", rc, nodeId, fsId);
    return IM_INTERNAL;
  }
  if (gracePeriod != nullptr) *gracePeriod = static_cast<int32_t>(grace);
  TRACE(TR_IMEXP, "ImIsLocalPolicyUsed: GraceDelPerid %d for node %d and filespace %d.\n", static_cast<int>(grace),
        nodeId, fsId);
  return 0;
}

// Adds the node's file spaces, each name with its id, to whatever *list already holds; the list is
// not cleared first. After an error the entries added so far are still in *list and still belong
// to the caller.
int ImGetFilespaceList(tmTxnDesc* txn, const char* nodeName, slist* list) {
  int32_t nodeId = 0;
  if (admGetNodeIdForNodeName(txn, nodeName, &nodeId) != 0) return IM_INTERNAL;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0 || BoundNode(h, nodeId) != 0) return IM_INTERNAL;
  FsRow row;
  int rc;
  while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
    int length = 0;
    const char* name = ColumnText(row.col[2], &length);
    char text[TB_ROW_BUFFER_SIZE + 1];
    // Tagged names are converted to the local character set for display. Others are copied as they
    // are, cut to the buffer, and get the terminator that the column does not promise.
    if (psHasUnicodeTag(name, length)) {
      int converted = 0;
      outUTF8toLocal(name, length, text, sizeof text, &converted);
    } else {
      int n = length < TB_ROW_BUFFER_SIZE ? length : TB_ROW_BUFFER_SIZE;
      std::memcpy(text, name, static_cast<size_t>(n));
      text[n] = '\0';
    }
    slist grown = AddStringInt(text, tbIntColumn(row.col[1], 0), *list);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "fsName", length);
      return IM_NO_MEMORY;
    }
    *list = grown;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    return IM_INTERNAL;
  }
  return 0;
}

// Matches the patterns against the name column over all nodes. Several nodes may use the same
// name, so the raw result goes through Distinct, which also frees it. If the matching fails, a
// list begun by then is freed here.
int imMatchFileSpaces(tmTxnDesc* txn, const char* patterns, slist* list) {
  TRACE(TR_UNICODE, "In imMatchFileSpaces, namelist=%s\n", patterns != nullptr ? patterns : "");
  *list = nullptr;
  slist raw = nullptr;
  if (tuMatchStrCol(txn, patterns, kFilespaces, 2, &raw) != 0) {
    FreeList(raw);
    return IM_INTERNAL;
  }
  return Distinct(raw, list);
}

// The same path as imMatchFileSpaces, with the matcher for Unicode names in place of the plain
// one.
int imMatchUniFileSpaces(tmTxnDesc* txn, const char* patterns, slist* list) {
  TRACE(TR_UNICODE, "In imMatchUniFileSpaces, namelist=%s\n", patterns != nullptr ? patterns : "");
  *list = nullptr;
  slist raw = nullptr;
  if (tuMatchUniStrCol(txn, patterns, kFilespaces, 2, &raw) != 0) {
    FreeList(raw);
    return IM_INTERNAL;
  }
  return Distinct(raw, list);
}

// Finds the names behind a list of file space ids. Ids are counted per node, so one id can stand
// for different names on different nodes; the scan therefore covers every row, and equal names are
// merged at the end.
int imMatchFileSpaceIds(tmTxnDesc* txn, const char* ids, slist* list) {
  TRACE(TR_UNICODE, "In imMatchFileSpaceIds, idlist=%s\n", ids != nullptr ? ids : "");
  *list = nullptr;
  if (ids == nullptr) return IM_INTERNAL;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0 || BoundNode(h, -1) != 0) return IM_INTERNAL;
  size_t idsLength = std::strlen(ids);
  char* copy = static_cast<char*>(PK_ALLOC(idsLength + 1));
  // As large as the whole list, since a single item cannot be longer than that.
  char* item = static_cast<char*>(PK_ALLOC(idsLength + 1));
  if (copy == nullptr || item == nullptr) {
    if (copy != nullptr) PK_FREE(copy);
    if (item != nullptr) PK_FREE(item);
    outMsgf(132, __FILE__, __LINE__, "fsIdList", static_cast<int>(idsLength + 1));
    return IM_INTERNAL;
  }
  slist raw = nullptr;
  FsRow row;
  int rc;
  int result = 0;
  while (result == 0 && (rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
    int32_t fsId = tbIntColumn(row.col[1], 0);
    // Taking items apart moves the cursor and may alter the text, so every row starts from a new
    // copy.
    std::memcpy(copy, ids, idsLength + 1);
    char* cursor = copy;
    while (GetListItem(&cursor, item) != nullptr) {
      // Items that are not numbers are passed over. The comparison is made in 64 bits, so
      // 4294967297 does not match id 1, as it would after being cut to 32 bits.
      if (!IsNumericStr(item) || std::strtoll(item, nullptr, 10) != fsId) continue;
      char name[IM_FS_NAME_MAX + 1];
      tbTextColumn(row.col[2], name, sizeof name);
      slist grown = AddString(name, raw);
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "fsName", static_cast<int>(std::strlen(name)));
        result = IM_INTERNAL;
      } else {
        raw = grown;
      }
      // One hit is enough for a row: a list of "3,3" adds the name once.
      break;
    }
  }
  PK_FREE(copy);
  PK_FREE(item);
  // rc says how the scan ended only if the loop was not left for lack of memory, so result is
  // tested first.
  if (result == 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    result = IM_INTERNAL;
  }
  if (result != 0) {
    FreeList(raw);
    return result;
  }
  return Distinct(raw, list);
}

// Returns the number of nodes that have a file space of this name. *totalLength sums the bare node
// names, without separators or terminators: "AB" and "CDE" give 2 and 5. Errors also return 0 with
// a null list, so a caller cannot tell them from no match.
int imGetFsNodeList(tmTxnDesc* txn, const char* name, int32_t length, slist* list, int32_t* totalLength) {
  *list = nullptr;
  *totalLength = 0;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0 || BoundNode(h, -1) != 0) return 0;
  int count = 0;
  slist names = nullptr;
  int32_t total = 0;
  FsRow row;
  int rc;
  while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
    if (!SameName(row.col[2], name, length)) continue;
    int32_t nodeId = tbIntColumn(row.col[0], 0);
    char nodeName[65];
    slist grown = nullptr;
    // A node whose name cannot be found ends the search with 0; a partial list is not handed out.
    if (admNodeNameForId(txn, nodeId, nodeName) != 0 || nodeName[0] == '\0' ||
        (grown = AddString(nodeName, names)) == nullptr) {
      FreeList(names);
      return 0;
    }
    names = grown;
    total += static_cast<int32_t>(std::strlen(nodeName));
    ++count;
    // The node's other rows cannot hold the name again.
    ColumnVector past[1];
    Int32(past[0], nodeId);
    // The scan restarts just behind this node: the second 1 leaves the key itself out, and there
    // is no upper bound. This relies on rows coming in order of node id, and it changes the bounds
    // of the handle that the loop is reading.
    if (tbSearchBounds(h, past, 1, 1, nullptr, 0, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kFilespaces);
      FreeList(names);
      return 0;
    }
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    FreeList(names);
    return 0;
  }
  *list = names;
  *totalLength = total;
  return count;
}

// Looks at the file spaces of all nodes and stops at the first hit. The type must be exactly "afs"
// or "dfs" in lower case; a longer type that merely begins so does not count.
int imHaveOpenSystemFilespaces(tmTxnDesc* txn, int* flag) {
  *flag = 0;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0 || BoundNode(h, -1) != 0) return IM_INTERNAL;
  FsRow row;
  int rc;
  while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
    int n = 0;
    const char* type = ColumnText(row.col[3], &n);
    if (n == 3 && (std::memcmp(type, "afs", 3) == 0 || std::memcmp(type, "dfs", 3) == 0)) {
      *flag = 1;
      return 0;
    }
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    return IM_INTERNAL;
  }
  return 0;
}

// Answers 1 when the node has a name to convert, and also when a lock, the open or the scan fails,
// so 0 is given only after every row was read.
int imFSToConvert(tmTxnDesc* txn, int32_t nodeId) {
  if (LockNodeScan(txn, nodeId) != 0) return 1;
  int result = 1;
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) == 0 && BoundNode(h, nodeId) == 0) {
    FsRow row;
    int rc;
    result = 0;
    while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
      // A file space that already has the Unicode code page needs no conversion, whatever its
      // rename flag says.
      if (!IsNull(row.col[6]) && static_cast<uint16_t>(tbIntColumn(row.col[6], 0)) == IM_UNICODE_CODEPAGE)
        continue;
      // A missing flag counts like 1. A file space added with an untagged name starts with 1 and
      // counts until imUpdateFsRenameNoPrompt stores another value.
      if (IsNull(row.col[13]) || tbIntColumn(row.col[13], 1) == 1) {
        result = 1;
        break;
      }
    }
    // After a hit the break leaves rc at 0, which is not TB_NOT_FOUND either, so this test is for
    // scans that ended on their own.
    if (result == 0 && rc != TB_NOT_FOUND) result = 1;
  }
  ImUnlockNode(txn, nodeId);
  return result;
}

// Lists the node's file spaces that match the pattern, with flags for the kinds of data asked
// about. It runs in a transaction of its own, which it ends on every path. On success the array
// belongs to the caller, who frees it with PK_FREE; with no entries it is null and *count is 0.
int imCheckFsData(int32_t nodeId, const char* pattern, int32_t patternLength, int wantBackup, int wantArchive,
                  int wantSpaceMg, FsDataEntry** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning search transaction.~");
    return IM_INTERNAL;
  }
  FsDataEntry* entries = nullptr;
  int32_t used = 0, room = 0;
  // The exit for errors while the transaction is open: it frees the array, aborts and passes the
  // code through. *list and *count keep their empty values.
  auto fail = [&](int rc) {
    if (entries != nullptr) PK_FREE(entries);
    tmAbort(txn);
    return rc;
  };
  if (LockNodeScan(txn, nodeId) != 0) return fail(IM_LOCK_REFUSED);
  TableHandle* h = nullptr;
  if (OpenFilespaces(txn, &h, __LINE__) != 0 || BoundNode(h, nodeId) != 0) return fail(IM_INTERNAL);
  FsRow row;
  int rc;
  while ((rc = tbFetchNext(h, row.col, row.buffer, sizeof(row.buffer))) == 0) {
    int32_t fsId = tbIntColumn(row.col[1], 0);
    if (imCheckFSDeletion(nodeId, fsId)) continue;
    int nameLength = 0;
    const char* name = ColumnText(row.col[2], &nameLength);
    if (pattern != nullptr && !Match(name, nameLength, pattern, patternLength)) continue;
    // The array grows by eight entries at a time: the 1st, 9th and 17th entry each cause a new
    // block, into which the old entries are copied.
    if (used == room) {
      size_t bytes = sizeof(FsDataEntry) * static_cast<size_t>(room + 8);
      auto* grown = static_cast<FsDataEntry*>(PK_ALLOC(bytes));
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Filespace Data Descriptor", static_cast<int>(bytes));
        return fail(IM_NO_MEMORY);
      }
      if (used > 0) std::memcpy(grown, entries, sizeof(FsDataEntry) * static_cast<size_t>(used));
      if (entries != nullptr) PK_FREE(entries);
      entries = grown;
      room += 8;
    }
    // The entry is filled in place but counted only at the end of the loop body. If the file space
    // turns out to be gone, the next row reuses the slot, which is why it is cleared first.
    FsDataEntry& e = entries[used];
    std::memset(&e, 0, sizeof e);
    e.fsId = fsId;
    tbTextColumn(row.col[2], e.name, IM_FS_NAME_MAX + 1);
    // The three arrays run in step: test i fills flag i if wanted i is set. A kind that was not
    // asked for keeps 0, which then says nothing about its data.
    int (*const tests[3])(tmTxnDesc*, int32_t, int32_t, int*) = {imFsHasBackupData, imFsHasArchiveData,
                                                                 imFsHasSpaceMgData};
    int32_t* flags[3] = {&e.hasBackup, &e.hasArchive, &e.hasSpaceMg};
    const int wanted[3] = {wantBackup, wantArchive, wantSpaceMg};
    bool gone = false;
    for (int i = 0; i < 3 && !gone; ++i) {
      if (!wanted[i]) continue;
      int flag = 0;
      int test = tests[i](txn, nodeId, fsId, &flag);
      if (test == IM_FS_NOT_DEFINED) {
        gone = true;  // the file space went away meanwhile
      } else if (test != 0) {
        // Any other failure ends the whole call, since a list with unknown flags would mislead the
        // caller.
        return fail(test);
      }
      *flags[i] = flag;
    }
    if (!gone) ++used;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kFilespaces);
    return fail(IM_INTERNAL);
  }
  // The transaction has already been put to its end here, so the array is freed directly and
  // `fail`, which would abort as well, is not used.
  if (tmEnd(txn) != 0) {
    if (entries != nullptr) PK_FREE(entries);
    return IM_INTERNAL;
  }
  // Happens when space was taken for a file space that then vanished and no other was kept.
  if (used == 0 && entries != nullptr) {
    PK_FREE(entries);
    entries = nullptr;
  }
  *list = entries;
  *count = used;
  return 0;
}
