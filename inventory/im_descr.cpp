// The archive description index: one "Archive.Descriptions" row per
// (node, description, owner) with its id and counts, one index row per
// indexed object in the node's description-object table, and the two
// tombstones that tell whether a node is converted and reorganised.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

int Open(tmTxnDesc* txn, TableHandle** place, const char* table) { return OpenHandle(txn, place, table); }

// The view points into the row's buffer and holds good no longer than that buffer does. A column
// that is no string gives an empty view with a null data pointer, so its size has to be respected.
std::string_view View(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return {static_cast<const char*>(c.pointer), c.value};
}

// The key of a description row: node, description and owner of `arch`.
void DescrKey(ColumnVector* key, const ColumnVector* arch) {
  // The columns behind the key are cleared as well, so a vector that is used twice carries no
  // counts or dates over from its first use.
  std::memset(key, 0, sizeof(ColumnVector) * kDescrCols);
  key[0] = arch[0];
  key[1] = arch[10];
  key[2] = arch[9];
  // A copy without a description or an owner is filed under the empty string. Insert and delete
  // both build their key here and so meet at the same row.
  if (key[1].type != TB_COL_STRING) Text(key[1], "", 0);
  if (key[2].type != TB_COL_STRING) Text(key[2], "", 0);
}

// The conversion mark lives among the descriptions under the negated node id: node 12 has its
// tombstone at -12, so a scan bounded to node 12 does not meet it as a description.
void TombstoneKey(ColumnVector* key, int32_t nodeId) {
  std::memset(key, 0, sizeof(ColumnVector) * kDescrCols);
  Int32(key[0], -nodeId);
  Text(key[1], "", 0);
  Text(key[2], "", 0);
}

// All eight columns get a value, so the same vector serves as the row to insert and as the key to
// fetch or delete.
void ReorgTombstone(ColumnVector* row, int32_t nodeId) {
  Int32(row[0], -nodeId);
  Int32(row[1], 0);
  Int32(row[2], 0);
  Int8(row[3], 0);
  Text(row[4], "", 0);
  Text(row[5], "", 0);
  Int32(row[6], 0);
  Int64(row[7], 0);
}

// The index row of `arch` under `descrId` in the table of `kind`.
void IndexRow(ColumnVector* row, uint8_t kind, int32_t descrId, const ColumnVector* arch) {
  // Both forms begin with node, description id and file space; what follows depends on the table.
  std::memset(row, 0, sizeof(ColumnVector) * kDescrObjCols);
  row[0] = arch[0];
  Int32(row[1], descrId);
  row[2] = arch[1];
  // The reorganised form carries the type, both name parts and the copy group ahead of the object
  // id.
  if (kind == IDX_REORGED) {
    row[3] = arch[2];
    row[4] = arch[3];
    row[5] = arch[4];
    row[6] = arch[5];
    row[7] = arch[6];
  } else {
    // The other form has the object id directly behind the file space, and a type for backup sets
    // (6) alone.
    row[3] = arch[6];
    if (tbIntColumn(arch[2], 0) == 6) Int8(row[4], 6);
  }
}

// Keeps the descriptor's index state for the node and file space indexed
// now: another node forgets the table chosen, another file space its code
// page.
void Follow(imTxnDesc* d, int32_t nodeId, int32_t fsId) {
  // The name and state have to go together with the handle: ImGetDescrObjInfo takes a state and
  // name that are set as its answer, and would index the new node's objects in the former node's
  // table.
  if (d->indexNode != nodeId) {
    d->descrTableState = 0;
    d->descrTableHandle = nullptr;
    d->descrTableName[0] = '\0';
    d->codePage = kCodePageUnknown;
  } else if (d->indexFs != fsId) {
    // The table choice holds for the whole node and stays; the code page is looked up by file
    // space and is read again at the next insert that needs it.
    d->codePage = kCodePageUnknown;
  }
  d->indexNode = nodeId;
  d->indexFs = fsId;
}

}  // namespace

// A date of another length, or a column that is no string, is not a zero date; the length test
// also keeps the comparison inside the column's bytes.
bool im::IsZeroDate(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value != PACKED_DATE_LENGTH) return false;
  static const unsigned char zero[PACKED_DATE_LENGTH] = {};
  return std::memcmp(c.pointer, zero, PACKED_DATE_LENGTH) == 0;
}

// Builds the chain from the top down: universe, node, file space. For node 5 and file space 2 the
// last key is "5.2".
void ImFileSpaceAsks(int32_t nodeId, int32_t fsId, int mode, ImLockAsks* out) {
  // The levels above take an intent that fits the lock below: shared modes ask for isLock, the
  // other modes for ixLock.
  int intent = (mode == isLock || mode == sLock) ? isLock : ixLock;
  // This call has to come first, because it empties the file-space key and sets the count to 2.
  ImNodeAsks(nodeId, intent, intent, out);
  std::snprintf(out->fs, sizeof out->fs, "%d.%d", nodeId, fsId);
  // The ask points at the key text inside `out` itself. A copied ImLockAsks would still point into
  // the one it was copied from, so it is filled in place and passed by reference.
  out->asks[2] = {LOCK_FILESPACE, 0, out->fs, static_cast<uint16_t>(std::strlen(out->fs)), mode};
  out->count = 3;
}

// `intent` goes to the universe and `mode` to the node, so a caller can lock the node itself or
// merely pass through it to a file space.
void ImNodeAsks(int32_t nodeId, int intent, int mode, ImLockAsks* out) {
  std::snprintf(out->node, sizeof out->node, "%d", nodeId);
  out->fs[0] = '\0';
  out->asks[0] = {LOCK_UNIVERSE, 0, nullptr, 0, intent};
  out->asks[1] = {LOCK_NODE, 0, out->node, static_cast<uint16_t>(std::strlen(out->node)), mode};
  out->count = 2;
}

namespace {

// ImLockChainAndOpen after its locks with the open were asked (`locked`
// their answer, `h` and `opened` the open's).
int FinishChain(tmTxnDesc* txn, const ImLockAsks& locks, const char* table, int locked, TableHandle* h, int opened,
                TableHandle** handle, int* refused) {
  if (locked != TM_LOCK_GRANTED) {
    // An index outside 0 to count is read as 0, which keeps the release loop below within the
    // asks.
    if (*refused < 0 || *refused > locks.count) *refused = 0;
    TRACE(TR_IMLOCK, "Lock acquisition failed for lock %d of %d.\n", *refused, locks.count);
    // Locks behind the refused one are given back here, while those ahead of it stay with the
    // caller. With three asks and *refused 1, the file space is unlocked and the universe is left
    // for the caller to release.
    for (int i = *refused + 1; i < locks.count; ++i) {
      const TmLockAsk& a = locks.asks[i];
      tmUnlock(txn, a.type, a.nameSpace, a.key, a.keyLength);
    }
    return IM_LOCK_REFUSED;
  }
  // The locks are granted at this point and stay held when the open fails; releasing them is the
  // caller's task, as at the end of ImIsArchConverted.
  if (opened != 0 || h == nullptr) {
    outMsgf(101, __FILE__, __LINE__, opened, table);
    return IM_INTERNAL;
  }
  *handle = h;
  return 0;
}

void TraceChain(const ImLockAsks& locks) {
  for (int i = 0; i < locks.count; ++i)
    TRACE(TR_IMLOCK, "Acquiring lock %u (%s).\n", locks.asks[i].type, tmLockMode(locks.asks[i].mode));
}

}  // namespace

int ImLockChainAndOpen(tmTxnDesc* txn, const ImLockAsks& locks, const char* table, TableHandle** handle,
                       int* refused) {
  *refused = locks.count;
  // These starting values make an open that was not reached look like a failed one, so FinishChain
  // never hands out a handle that was not set.
  int opened = TB_NOT_AVAILABLE;
  TableHandle* h = nullptr;
  TraceChain(locks);
  int locked = tbLockAndOpen(txn, locks.asks, locks.count, 1, refused, table, &h, &opened);
  return FinishChain(txn, locks, table, locked, h, opened, handle, refused);
}

int ImLockForConvertedCheck(tmTxnDesc* txn, int32_t nodeId, TableHandle** descriptions) {
  // The inventory's and the node's locks with the open: one round trip
  // through the storage agent.
  ImLockAsks locks;
  // The node is locked shared and the universe with the matching intent, which is enough for
  // reading the tombstone.
  ImNodeAsks(nodeId, isLock, sLock, &locks);
  int refused = 0;
  int rc = ImLockChainAndOpen(txn, locks, kDescriptions, descriptions, &refused);
  // Index 1 is the node's ask, so the inventory's lock ahead of it was granted and has to be given
  // back. After a refusal at index 0 there is nothing to undo.
  if (rc == IM_LOCK_REFUSED && refused == 1) ImUnlockInventory(txn);
  return rc;
}

// Both a found tombstone and a missing one are good answers. Another code returns IM_INTERNAL with
// *converted 0, so the return code has to be looked at before the flag.
int ImConvertedFromFetch(int fetchCode, int* converted) {
  *converted = fetchCode == 0 ? 1 : 0;
  if (fetchCode == 0 || fetchCode == TB_NOT_FOUND) return 0;
  outMsgf(106, __FILE__, __LINE__, fetchCode, kDescriptions);
  return IM_INTERNAL;
}

// The second half of the check that ImLockForConvertedCheck begins: it expects that call's locks
// and open table, and leaves the node unlocked whatever the fetch answers.
int ImFinishConvertedCheck(tmTxnDesc* txn, int32_t nodeId, TableHandle* descriptions, int* converted) {
  ColumnVector key[kDescrCols];
  TombstoneKey(key, nodeId);
  // The node's releases follow the fetch whatever it answers: through the
  // storage agent they go behind its request, in its round trip.
  ImUnlockNodeBehindNextFetch(txn, nodeId);
  int f = tbFetch(descriptions, key, nullptr, 0);
  // When the releases did not travel with the fetch they are made here; otherwise the locks would
  // stay with the transaction.
  if (tbUnlocksRode() == 0) ImUnlockNode(txn, nodeId);
  return ImConvertedFromFetch(f, converted);
}

// Joins the end of one check and the start of the next piece of work in one call. There are two
// results: *checked says whether *converted can be used, and the return value is that of the new
// lock chain and open.
int ImConvertedCheckThenLockChainAndOpen(tmTxnDesc* txn, int32_t nodeId, TableHandle* descriptions, int* converted,
                                         int* checked, const ImLockAsks& locks, const char* table,
                                         TableHandle** handle, int* refused) {
  ColumnVector key[kDescrCols];
  TombstoneKey(key, nodeId);
  char nodeKey[16];
  TmLockAsk releases[2];
  ImNodeUnlocks(nodeId, nodeKey, releases);
  *refused = locks.count;
  int opened = TB_NOT_AVAILABLE, fetched = TB_NOT_AVAILABLE;
  TableHandle* h = nullptr;
  TraceChain(locks);
  int locked = tbFetchUnlockThenLockAndOpen(descriptions, key, nullptr, 0, &fetched, releases, 2, txn, locks.asks,
                                            locks.count, 1, refused, table, &h, &opened);
  *checked = ImConvertedFromFetch(fetched, converted);
  return FinishChain(txn, locks, table, locked, h, opened, handle, refused);
}

// A handle the caller passes in is used when it is open already and is otherwise filled for later
// calls; without a place for one, a local handle serves this check alone.
int ImIsArchConverted(tmTxnDesc* txn, int32_t nodeId, int noLock, TableHandle** descriptions, int* converted) {
  *converted = 0;
  TableHandle* local = nullptr;
  TableHandle** place = descriptions != nullptr ? descriptions : &local;
  int rc = 0;
  // With the table still closed, locks and open go out in one call. With an open handle, or
  // without locking, the steps below are taken one by one.
  if (!noLock && *place == nullptr) {
    rc = ImLockForConvertedCheck(txn, nodeId, place);
    // After a refusal ImLockForConvertedCheck has already undone its part, so the release at the
    // end must not run. Its other failures leave the locks held and go on to that release.
    if (rc == IM_LOCK_REFUSED) return rc;
  } else {
    if (!noLock) {
      if (ImLockInventory(txn, isLock) != 0) return IM_LOCK_REFUSED;
      if (ImLockNodeId(txn, nodeId, sLock) != 0) {
        // The inventory's lock was granted just before and would otherwise outlive this refused
        // check.
        ImUnlockInventory(txn);
        return IM_LOCK_REFUSED;
      }
    }
    rc = Open(txn, place, kDescriptions);
  }
  bool released = false;
  if (rc == 0) {
    ColumnVector key[kDescrCols];
    TombstoneKey(key, nodeId);
    // The node's releases follow the fetch whatever it answers: through the
    // storage agent they go behind its request, in its round trip.
    if (!noLock) ImUnlockNodeBehindNextFetch(txn, nodeId);
    int f = tbFetch(*place, key, nullptr, 0);
    // Remembers whether the releases went along with the fetch, so that the end of the method does
    // not unlock a second time.
    released = !noLock && tbUnlocksRode() != 0;
    if (f == 0) {
      *converted = 1;
    } else if (f != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, f, kDescriptions);
      rc = IM_INTERNAL;
    }
  }
  // Also reached when the open failed, in which case no fetch has carried the releases.
  if (!noLock && !released) {
    ImUnlockNode(txn, nodeId);
  }
  return rc;
}

// A table that cannot be opened answers 0. A server on which the description-object table was
// never created therefore has no reorganised nodes.
int NodeIsReorged(tmTxnDesc* txn, int32_t nodeId) {
  TableHandle* h = nullptr;
  if (tbOpen(txn, kDescrObjects, &h) != 0) return 0;
  return ImNodeIsReorgedIn(h, nodeId);
}

// The tombstone is looked up by its first column alone; the negated node id keeps the node's real
// index rows from matching.
int ImNodeIsReorgedIn(TableHandle* descrObjects, int32_t nodeId) {
  ColumnVector key[kDescrObjCols] = {};
  Int32(key[0], -nodeId);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  return tbAbbrev(descrObjects, key, 1, buffer, sizeof buffer) == 0 ? 1 : 0;
}

// Opens the description-object table and creates it on first use. A handle that is already set is
// left as it is.
int OpenIMDOTable(tmTxnDesc* txn, TableHandle** handle) {
  if (*handle != nullptr) return 0;
  int rc = tbOpen(txn, kDescrObjects, handle);
  if (rc == 11) {
    // The table is created in a transaction of its own, so it stays even when the caller's
    // transaction is aborted later.
    tmTxnDesc* own = nullptr;
    if (tmBegin(&own) != 0) {
      OUT_DIAG("A transaction for table %s cannot begin.~", kDescrObjects);
      return IM_INTERNAL;
    }
    rc = tbCreate(own, kDescrObjects, kDescrObjCols, kDescrObjCols, 0);
    // TB_DUPLICATE means that someone else created the table in the meantime, which serves as
    // well.
    if (rc != 0 && rc != TB_DUPLICATE) {
      OUT_DIAG("Error %d creating table %s.~", rc, kDescrObjects);
      tmAbort(own);
      return IM_INTERNAL;
    }
    if (tmEnd(own) != 0) {
      OUT_DIAG("Error %d creating table %s.~", -1, kDescrObjects);
      return IM_INTERNAL;
    }
    // The second open runs in the caller's transaction, which the handle has to belong to.
    rc = tbOpen(txn, kDescrObjects, handle);
  }
  if (rc != 0) {
    *handle = nullptr;
    outMsgf(101, __FILE__, __LINE__, rc, kDescrObjects);
    return IM_INTERNAL;
  }
  return 0;
}

// Looks for a description row of the node that counts at least one backup set and whose owner
// equals `pattern`. It reads in a transaction of its own, which is ended on each way out.
int NodeHasObjectSet(int32_t nodeId, const char* pattern, int32_t patternLength, int* result) {
  *result = 0;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("A transaction for table %s cannot begin.~", kDescriptions);
    return IM_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kDescriptions, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDescriptions);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  ColumnVector key[kDescrCols] = {};
  Int32(key[0], nodeId);
  // The same one-column key is the lower and the upper bound, so the scan covers exactly the rows
  // of this node.
  if ((rc = tbSearchBounds(h, key, 1, 0, key, 1, 0)) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDescriptions);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  // A pattern of the single byte 24 accepts all owners; other patterns are compared whole, without
  // wildcards.
  bool any = patternLength == 1 && pattern != nullptr && pattern[0] == 24;
  ColumnVector row[kDescrCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
    if (!any && View(row[2]) != std::string_view(pattern != nullptr ? pattern : "",
                                                  static_cast<size_t>(patternLength > 0 ? patternLength : 0)))
      continue;
    // The set count is left out of rows without backup sets and then reads as 0.
    if (tbIntColumn(row[7], 0) >= 1) {
      *result = 1;
      break;
    }
  }
  tmEnd(txn);
  return 0;
}

// Chooses the index table for a node and opens it. A choice already held in `kind` and `tableName`
// is kept, and then the table is opened if need be, with no lock taken.
int ImGetDescrObjInfo(tmTxnDesc* txn, int32_t nodeId, int noLock, int mode, int objType, const char* owner,
                      int32_t ownerLength, TableHandle** descriptions, TableHandle** index, uint8_t* kind,
                      char* tableName) {
  if (*kind != 0 && tableName[0] != '\0') {
    if (*index == nullptr) {
      int rc = tbOpen(txn, tableName, index);
      if (rc != 0) {
        *index = nullptr;
        outMsgf(101, __FILE__, __LINE__, rc, tableName);
        return IM_INTERNAL;
      }
    }
    return 0;
  }
  if (!noLock) {
    int rc = ImLockArchive(txn, nodeId, 0, 1, sLock);
    if (rc != 0) return rc;
  }
  int rc = 0;
  *index = nullptr;
  if (NodeIsReorged(txn, nodeId)) {
    rc = OpenIMDOTable(txn, index);
    *kind = IDX_REORGED;
  } else if (mode != DESCR_INSERT || objType != 6) {
    // Deletes, and inserts of objects other than backup sets, do not change a node's form, so the
    // table by object id is used as it stands.
    rc = Open(txn, index, kObjsByDescription);
    *kind = IDX_BY_OBJID;
  } else {
    int converted = 0, hasSet = 0;
    // Asked without locking, because the node is locked above or by the caller.
    rc = ImIsArchConverted(txn, nodeId, 1, descriptions, &converted);
    if (rc == 0 && !converted) rc = NodeHasObjectSet(nodeId, owner, ownerLength, &hasSet);
    if (rc == 0 && (converted || hasSet)) {
      rc = Open(txn, index, kObjsByDescription);
      *kind = IDX_BY_OBJID;
    } else if (rc == 0) {
      // The node's first backup set: the node takes the reorganised form.
      rc = OpenIMDOTable(txn, index);
      if (rc == 0) {
        ColumnVector tomb[kDescrObjCols];
        ReorgTombstone(tomb, nodeId);
        int irc = tbInsert(*index, tomb);
        // A tombstone that is there already is as good as a new one, so a duplicate is no failure.
        if (irc != 0 && irc != TB_DUPLICATE) rc = MapChange(__FILE__, __LINE__, 102, irc, kDescrObjects);
      }
      *kind = IDX_REORGED;
    }
  }
  // Name and kind are set as a pair. On a failure the kind goes back to 0, which makes the next
  // call choose again instead of trusting half an answer.
  if (rc == 0) std::strcpy(tableName, *kind == IDX_REORGED ? kDescrObjects : kObjsByDescription);
  else *kind = 0;
  if (!noLock) {
    ImUnlockNode(txn, nodeId);
  }
  return rc;
}

// Takes the node's next description id from its assignment row by deleting the row and inserting
// it again with the number raised. When column 3 holds 7, the caller gets 7 and the row goes back
// with 8.
int ImAssignDescrId(tmTxnDesc* txn, int32_t nodeId, TableHandle** assignment, int32_t* descrId) {
  TableHandle* local = nullptr;
  TableHandle** place = assignment != nullptr ? assignment : &local;
  if (Open(txn, place, kNodeIdAssignment) != 0) return IM_INTERNAL;
  ColumnVector row[kAssignCols] = {};
  unsigned char buffer[256];
  Int32(row[0], nodeId);
  // The delete also returns the row's columns. They may point into `buffer`, which therefore has
  // to last until the insert below.
  int rc = tbDelete(*place, row, buffer, sizeof buffer);
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  // A row without a number yet starts at 1.
  int32_t id = tbIntColumn(row[3], 1);
  // Checked after the row was deleted, so the caller must abort its transaction on this failure,
  // or the assignment row is lost.
  if (id < 1 || id >= kMaxDescrId) {
    OUT_DIAG("Maximum archive description id exceeded.\n");
    return IM_INTERNAL;
  }
  Int32(row[0], nodeId);
  Int32(row[3], id + 1);
  rc = tbInsert(*place, row);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kNodeIdAssignment);
  *descrId = id;
  return 0;
}

// Adds one archive copy: the description's counts first, then the index row under its id. Both
// belong to the caller's transaction, which has to be aborted on a failure because the description
// row may already be deleted.
int ImInsArchConverted(tmTxnDesc* txn, PackedDate date, ColumnVector* arch, TableHandle** descriptions,
                       TableHandle** index, TableHandle** assignment) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  int32_t nodeId = tbIntColumn(arch[0], 0), fsId = tbIntColumn(arch[1], 0);
  int objType = tbIntColumn(arch[2], 0);
  // Has to run before the index table is chosen, since the descriptor may still hold the choice
  // made for another node.
  Follow(d, nodeId, fsId);
  // Without places of the caller's, the handles are kept in the transaction's descriptor and serve
  // its later inserts.
  if (descriptions == nullptr) descriptions = &d->descriptionsHandle;
  if (assignment == nullptr) assignment = &d->nodeIdHandle;
  std::string_view owner = View(arch[9]);
  int rc = ImGetDescrObjInfo(txn, nodeId, 1, DESCR_INSERT, objType, owner.data(), static_cast<int32_t>(owner.size()),
                             descriptions, &d->descrTableHandle, &d->descrTableState, d->descrTableName);
  if (rc != 0) return rc;
  if (index != nullptr) *index = d->descrTableHandle;
  // Read once for a run of copies from the same file space; Follow resets it when the file space
  // or node changes.
  if (objType != 6 && d->codePage == kCodePageUnknown) {
    uint16_t codePage = 0;
    if ((rc = imGetCodePage(txn, nodeId, fsId, &d->filespacesHandle, &codePage)) != 0) return rc;
    d->codePage = codePage;
  }
  if (Open(txn, descriptions, kDescriptions) != 0) return IM_INTERNAL;

  ColumnVector descr[kDescrCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  DescrKey(descr, arch);
  int32_t descrId = 0, objCount = 0, noDirCount = 0, setCount = 0;
  PackedDate firstDate = date;
  // The row is changed by delete and insert. The delete tells at the same time whether the
  // description exists and what its counts are.
  rc = tbDelete(*descriptions, descr, buffer, sizeof buffer);
  if (rc == 0) {
    descrId = tbIntColumn(descr[3], 0);
    objCount = tbIntColumn(descr[4], 0);
    noDirCount = tbIntColumn(descr[5], 0);
    // An existing description keeps its own date; the date passed in is used for a new one.
    firstDate = GetDate(descr[6]);
    setCount = tbIntColumn(descr[7], 0);
  } else if (rc == TB_NOT_FOUND) {
    // Only a new combination of node, description and owner uses up an id.
    if ((rc = ImAssignDescrId(txn, nodeId, assignment, &descrId)) != 0) return rc;
  } else {
    return MapChange(__FILE__, __LINE__, 104, rc, kDescriptions);
  }
  // Example: a row with 4 objects, 3 of them without a flag in column 12, and no set becomes 5, 4
  // and 1 when a backup set without that flag is added. DelEntry takes back the same three steps.
  if (objType == 6) ++setCount;
  if (IsNull(arch[12])) ++noDirCount;
  ++objCount;

  unsigned char dateBytes[PACKED_DATE_LENGTH];
  // The key is built anew because the delete has written the old row into the vector.
  DescrKey(descr, arch);
  Int32(descr[3], descrId);
  Int32(descr[4], objCount);
  Int32(descr[5], noDirCount);
  Date(descr[6], dateBytes, firstDate);
  // Without backup sets the column stays unset; ImNukeTombstone reads that as archive copies
  // alone.
  if (setCount > 0) Int32(descr[7], setCount);
  Int16(descr[8], static_cast<int16_t>(d->codePage));
  rc = tbInsert(*descriptions, descr);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kDescriptions);

  ColumnVector row[kDescrObjCols];
  IndexRow(row, d->descrTableState, descrId, arch);
  rc = tbInsert(d->descrTableHandle, row);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, d->descrTableName);
  return 0;
}

// Takes the node out of the converted state. With `check` set, the tombstone stays as long as some
// description still counts an object that is no backup set.
int ImNukeTombstone(tmTxnDesc* txn, int32_t nodeId, int check, TableHandle** descriptions) {
  TableHandle* local = nullptr;
  TableHandle** place = descriptions != nullptr ? descriptions : &local;
  if (Open(txn, place, kDescriptions) != 0) return IM_INTERNAL;
  if (check) {
    // The check scans through a handle of its own, so the bounds it sets do not disturb the handle
    // shared with the caller.
    TableHandle* scan = nullptr;
    int rc = tbOpen(txn, kDescriptions, &scan);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kDescriptions);
      return IM_INTERNAL;
    }
    ColumnVector key[kDescrCols] = {};
    Int32(key[0], nodeId);
    if ((rc = tbSearchBounds(scan, key, 1, 0, key, 1, 0)) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDescriptions);
      return IM_INTERNAL;
    }
    ColumnVector row[kDescrCols];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while ((rc = tbFetchNext(scan, row, buffer, sizeof buffer)) == 0) {
      int32_t objs = tbIntColumn(row[4], 0);
      // Objects beyond the backup sets are archive copies. With 3 objects and 2 sets one copy is
      // left and the tombstone stays; with 3 and 3 the scan goes on to the next description.
      if (objs >= 1 && (IsNull(row[7]) || objs > tbIntColumn(row[7], 0))) return 0;
    }
    // A scan that broke off has not seen all rows, so the tombstone may not be deleted on its
    // word.
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kDescriptions);
      return IM_INTERNAL;
    }
  }
  // Only a tombstone that is there is deleted (a failed delete would doom
  // the transaction of a storage agent).
  ColumnVector key[kDescrCols];
  TombstoneKey(key, nodeId);
  int rc = tbFetch(*place, key, nullptr, 0);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc == 0) {
    // The fetch may have written into the vector, so the key is built again for the delete.
    TombstoneKey(key, nodeId);
    rc = tbDelete(*place, key, nullptr, 0);
  }
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kDescriptions);
    return rc == TB_LOG_FULL ? IM_LOG_FULL : IM_INTERNAL;
  }
  TRACE(TR_ARCHD, "Node %d is no longer converted.\n", nodeId);
  return 0;
}

namespace {

// Removes one object from the index; the conversion tombstone goes with
// the node's last indexed archive copy unless `keepTombstone` is set (the
// copy comes back at once under new values).
int DelEntry(tmTxnDesc* txn, OutputStream* report, int reportFlag, int force, ColumnVector* arch,
             TableHandle** descriptions, TableHandle** index, bool keepTombstone) {
  // Failures go to the caller's report stream when it asks for them.
  auto fail = [&](int number, int line, int code, const char* table) {
    if (reportFlag && report != nullptr) outRptf(report, number, __FILE__, line, code, table);
    else outMsgf(number, __FILE__, line, code, table);
  };
  int32_t nodeId = tbIntColumn(arch[0], 0), fsId = tbIntColumn(arch[1], 0);
  int objType = tbIntColumn(arch[2], 0);
  std::string_view hl = View(arch[3]), ll = View(arch[4]), description = View(arch[10]);
  TRACE(TR_ARCHD, "deleting arch description entries: node<%d> filespace<%d> type<%d> hl<%.*s> ll<%.*s> descr<%.*s>\n",
        nodeId, fsId, objType, static_cast<int>(hl.size()), hl.data(), static_cast<int>(ll.size()), ll.data(),
        static_cast<int>(description.size()), description.data());
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  if (descriptions == nullptr) descriptions = &d->descriptionsHandle;
  if (Open(txn, descriptions, kDescriptions) != 0) return IM_INTERNAL;

  ColumnVector descr[kDescrCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  DescrKey(descr, arch);
  int32_t descrId = 0, objCount = 0, setCount = 0;
  // The row is deleted first and put back below with lower counts, unless this was its last
  // object.
  int rc = tbDelete(*descriptions, descr, buffer, sizeof buffer);
  if (rc == 0) {
    descrId = tbIntColumn(descr[3], 0);
    objCount = tbIntColumn(descr[4], 0) - 1;
    int32_t noDirs = tbIntColumn(descr[5], 0);
    setCount = tbIntColumn(descr[7], 0);
    // The counts are those of the insert: a backup set's null flag counted
    // too, or the count would drift from its objects.
    if (objType == 6) --setCount;
    if (IsNull(arch[12]) && noDirs > 0) --noDirs;
    if (objCount >= 1) {
      ColumnVector again[kDescrCols];
      DescrKey(again, arch);
      // Id, date and code page are taken over; the date may point into `buffer`, which is not used
      // again before the insert.
      for (int i = 3; i < kDescrCols; ++i) again[i] = descr[i];
      Int32(again[4], objCount);
      Int32(again[5], noDirs);
      if (setCount >= 1) Int32(again[7], setCount);
      else Null(again[7]);
      int irc = tbInsert(*descriptions, again);
      if (irc != 0) {
        fail(102, __LINE__, irc, kDescriptions);
        // A full database or log ends the deletion even under `force`, since carrying on could not
        // succeed. Other failures are passed over when forced.
        if (irc == TB_DB_FULL) return IM_DB_FULL;
        if (irc == TB_LOG_FULL) return IM_LOG_FULL;
        if (!force) return IM_INTERNAL;
      }
    }
  } else {
    fail(104, __LINE__, rc, kDescriptions);
    if (rc == TB_DB_FULL) return IM_DB_FULL;
    if (rc == TB_LOG_FULL) return IM_LOG_FULL;
    if (!force) return rc == TB_NOT_FOUND ? IM_NOT_FOUND : IM_INTERNAL;
  }

  Follow(d, nodeId, fsId);
  if ((rc = ImGetDescrObjInfo(txn, nodeId, 1, DESCR_DELETE, objType, nullptr, 0, descriptions,
                              &d->descrTableHandle, &d->descrTableState, d->descrTableName)) != 0)
    return rc;
  if (index != nullptr) *index = d->descrTableHandle;
  // Under `force` the description may not have been found. Without its id the index row's key is
  // unknown, so that delete is left out.
  if (descrId != 0 || !force) {
    ColumnVector row[kDescrObjCols];
    IndexRow(row, d->descrTableState, descrId, arch);
    // The type set for a backup set is cleared again, so the row is addressed by node, description
    // id, file space and object id.
    if (d->descrTableState == IDX_BY_OBJID) Null(row[4]);
    rc = tbDelete(d->descrTableHandle, row, buffer, sizeof buffer);
    if (rc != 0) {
      fail(104, __LINE__, rc, d->descrTableName);
      if (rc == TB_DB_FULL) return IM_DB_FULL;
      if (rc == TB_LOG_FULL) return IM_LOG_FULL;
      if (!force) return rc == TB_NOT_FOUND ? IM_NOT_FOUND : IM_INTERNAL;
    }
  }
  // The scan for remaining copies is made only when this description has none left: it is gone or
  // holds nothing but backup sets. When no description row was found, the tombstone is deleted
  // without that scan.
  if (!keepTombstone && (descrId == 0 || objCount < 1 || objCount == setCount))
    (void)ImNukeTombstone(txn, nodeId, descrId != 0 ? 1 : 0, descriptions);
  return 0;
}

}  // namespace

int ImDelArchConverted(tmTxnDesc* txn, OutputStream* report, int reportFlag, int force, ColumnVector* arch,
                       TableHandle** descriptions, TableHandle** index) {
  return DelEntry(txn, report, reportFlag, force, arch, descriptions, index, false);
}

// Re-files a copy whose node, names, owner or description changes: the old entry goes and the new
// one is added in the same transaction. If the insert fails, the old entry is already deleted, so
// the caller has to abort.
int ImMoveArchConverted(tmTxnDesc* txn, ColumnVector* oldRow, ColumnVector* newRow, PackedDate date) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  // Keeping the tombstone matters when this is the node's only archive copy; otherwise the node
  // would lose its converted state between the two steps.
  int rc = DelEntry(txn, nullptr, 0, 0, oldRow, &d->descriptionsHandle, nullptr, true);
  if (rc != 0) return rc;
  return ImInsArchConverted(txn, date, newRow, &d->descriptionsHandle, nullptr, &d->nodeIdHandle);
}

namespace {

// Begins a transaction if the caller has none. It is handed back through `txn` and is the caller's
// to end, also when a later step fails.
int TombstoneTxn(tmTxnDesc** txn, const char* table) {
  if (*txn != nullptr) return 0;
  if (tmBegin(txn) != 0) {
    *txn = nullptr;
    OUT_DIAG("A transaction for table %s cannot begin.~", table);
    return IM_INTERNAL;
  }
  return 0;
}

}  // namespace

// Marks the node converted. Calling it again changes nothing, because a tombstone that is found
// ends the method with 0.
int InsertTombstone(tmTxnDesc** txn, int32_t nodeId) {
  if (TombstoneTxn(txn, kDescriptions) != 0) return IM_INTERNAL;
  TableHandle* h = nullptr;
  if (Open(*txn, &h, kDescriptions) != 0) return IM_INTERNAL;
  ColumnVector row[kDescrCols];
  TombstoneKey(row, nodeId);
  if (tbFetch(h, row, nullptr, 0) == 0) return 0;
  TombstoneKey(row, nodeId);
  int rc = tbInsert(h, row);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 102, rc, kDescriptions);
}

int InsertReorgTombstone(tmTxnDesc** txn, int32_t nodeId) {
  if (TombstoneTxn(txn, kDescrObjects) != 0) return IM_INTERNAL;
  TableHandle* h = nullptr;
  // The open creates the table when this is the first node to be reorganised.
  if (OpenIMDOTable(*txn, &h) != 0) return IM_INTERNAL;
  ColumnVector row[kDescrObjCols];
  ReorgTombstone(row, nodeId);
  if (tbFetch(h, row, nullptr, 0) == 0) return 0;
  ReorgTombstone(row, nodeId);
  int rc = tbInsert(h, row);
  return rc == 0 ? 0 : MapChange(__FILE__, __LINE__, 102, rc, kDescrObjects);
}

// A missing tombstone counts as success, so the removal can be repeated after a run that broke
// off.
int NukeReorgTombstone(tmTxnDesc** txn, int32_t nodeId) {
  if (TombstoneTxn(txn, kDescrObjects) != 0) return IM_INTERNAL;
  TableHandle* h = nullptr;
  if (OpenIMDOTable(*txn, &h) != 0) return IM_INTERNAL;
  ColumnVector row[kDescrObjCols];
  ReorgTombstone(row, nodeId);
  int rc = tbFetch(h, row, nullptr, 0);
  if (rc == 0) {
    ReorgTombstone(row, nodeId);
    rc = tbDelete(h, row, nullptr, 0);
  }
  if (rc == 0 || rc == TB_NOT_FOUND) return 0;
  if (rc == TB_LOG_FULL) return IM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kDescrObjects);
  return IM_INTERNAL;
}
