// The inventory's side of an export: the objects of the named nodes and
// file spaces, selected by copy type, described one at a time for the
// export's sender. An object whose data lies on sequential media is first
// recorded in "Sorted.Objects" under the exporting thread's identity and is
// described later in retrieve order (volume, then position); an object on
// disk, one without stored data, and every object of a preview is described
// at once. At most one description waits to be sent at a time.
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "bitfile/bf.h"
#include "exportimport/ex.h"
#include "identity/ident.h"
#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

using namespace im;

namespace {

// Columns of the inventory tables read here.
constexpr int kBkNode = 0;
constexpr int kBkFs = 1;
constexpr int kBkState = 2;
constexpr int kBkType = 3;
constexpr int kBkHl = 4;
constexpr int kBkLl = 5;
constexpr int kBkCg = 6;
constexpr int kBkObjId = 7;
constexpr int kBkInsDate = 8;
constexpr int kBkDeactDate = 9;
constexpr int kBkObjInfo = 10;
constexpr int kBkOwner = 11;
constexpr int kBkMc = 12;
constexpr int kBkGroupType = 16;
constexpr int kBkGroupId = 17;
constexpr int kArNode = 0;
constexpr int kArFs = 1;
constexpr int kArType = 2;
constexpr int kArHl = 3;
constexpr int kArLl = 4;
constexpr int kArCg = 5;
constexpr int kArObjId = 6;
constexpr int kArDate = 7;
constexpr int kArObjInfo = 8;
constexpr int kArOwner = 9;
constexpr int kArDescr = 10;
constexpr int kArMc = 11;
constexpr int kArFlag = 12;
constexpr int kSmNode = 0;
constexpr int kSmFs = 1;
constexpr int kSmState = 2;
constexpr int kSmExtId = 3;
constexpr int kSmObjId = 4;
constexpr int kSmInsDate = 5;
constexpr int kSmObjInfo = 7;
constexpr int kSmFileName = 8;
constexpr int kSmMc = 9;
constexpr int kSpaceMgCols = 12;
// Columns of "Object.Ids" that are read ahead of the copy's own row.
constexpr int kIdsHdrSize = 9;
constexpr int kIdsHdrForm = 11;

// Columns of "Sorted.Objects".
constexpr int kSortCols = 6;

constexpr int kCopyBackup = 1;
constexpr int kCopyArchive = 2;
constexpr int kCopySpaceMg = 4;
constexpr int kTypeDirectory = 1;
constexpr int kStateActive = 1;
constexpr int kGroupDelta = 1;
constexpr int kGroupPeer = 2;
// Rows with this group type are passed over by the scan and by BackupRow_.
constexpr int kGroupUnresolved = 255;
// These two types do not come from the inventory row: ProcessObject puts them in place of the
// stored type to tell a delta from its base.
constexpr uint8_t kTypeDeltaMember = 9;
constexpr uint8_t kTypeDeltaBase = 10;
// Counts the repeats after the first try: 8 tries with 7 waits of 100 ms, thus about 0.7 seconds
// of waiting before the lock is given up.
constexpr int kLockRetries = 7;
constexpr int kLockRetryMs = 100;
constexpr int kCleanupPollSeconds = 30;
constexpr int kDeleteBatch = 16;
constexpr const char* kExportedTable = "Exported Objects (temporary table)";

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }

struct Text_ {
  const char* text;
  uint32_t length;
};
// Points into the row's buffer without copying, so the texts are usable until that buffer is freed
// or filled again.
Text_ TextOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return Text_{"", 0};
  return Text_{static_cast<const char*>(c.pointer), c.value};
}

// The thread's identity is the first key column of "Sorted.Objects". It keeps exports on different
// threads apart, and it means that one export has to run on one thread throughout.
void ThreadText(char* text) { pkPrtThreadId(pkGetThreadId(), text); }

// Selection 1 takes all three copy types, 2 archives, 3 backups and 4 space-managed files; 5 takes
// active backups, and 6 all three types with the backups limited to active ones.
bool SelectsBackups(int s) { return s == 1 || s == 3 || s == 5 || s == 6; }
bool SelectsArchives(int s) { return s == 1 || s == 2 || s == 6; }
bool SelectsSpaceMg(int s) { return s == 1 || s == 4 || s == 6; }

// Waits while the clean-up of an earlier run's sorted objects is under way.
void WaitForCleanup() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  for (;;) {
    // The mutex is held just for reading the flag; holding it through the delay would keep the
    // clean-up from clearing the flag.
    pkAcquireMutex(&a->imMutex);
    bool active = a->sortDeleteActive != 0;
    pkReleaseMutex(&a->imMutex);
    if (!active) return;
    TRACE(TR_IMSORT, "Wait %d seconds for deletion of sorted objects\n", kCleanupPollSeconds);
    pkDelayThread(kCleanupPollSeconds * 1000);
  }
}

// Releases a descriptor with its data block. The names in it are offsets into that one block, so
// there is nothing else to free.
void FreeObject(imExportObject* d) {
  if (d == nullptr) return;
  if (d->copyType == kCopyBackup || d->copyType == kCopyArchive || d->copyType == kCopySpaceMg) {
    if (d->data != nullptr) PK_FREE(d->data);
  } else {
    OUT_DIAG("Invalid object Copy Type: %d~", static_cast<int>(d->copyType));
  }
  PK_FREE(d);
}

// Frees the lists and sets the pointers to null, so a second call does no harm; an export and its
// termination both make it. The callers hold the session's mutex.
void CleanUpNames(ImExportSession* s) {
  if (s->nodeList != nullptr) {
    for (int i = 0; i < s->nodeCount; ++i)
      if (s->nodeList[i] != nullptr) PK_FREE(s->nodeList[i]);
    PK_FREE(s->nodeList);
    s->nodeList = nullptr;
  }
  if (s->fsNameList != nullptr) {
    for (int i = 0; i < s->fsNameCount; ++i)
      if (s->fsNameList[i] != nullptr) PK_FREE(s->fsNameList[i]);
    PK_FREE(s->fsNameList);
    s->fsNameList = nullptr;
  }
  if (s->fsIdList != nullptr) {
    PK_FREE(s->fsIdList);
    s->fsIdList = nullptr;
  }
  s->nodeCount = s->fsNameCount = s->fsIdCount = 0;
}

// Sends the pending descriptors, oldest first, in a transaction of their
// own; after a failed send the rest are only freed: 0, or 19.
int ProcessBatch(ImExportSession* s) {
  // The list is taken off the session under the mutex and sent without it, so a slow send does not
  // block the session.
  pkAcquireMutex(&s->mutex);
  imExportObject* list = s->pending;
  int count = s->pendingCount;
  s->pending = nullptr;
  s->pendingCount = 0;
  pkReleaseMutex(&s->mutex);
  if (list == nullptr) {
    OUT_DIAG("Attempting to process NULL batch with count %d.~", count);
    return IM_INTERNAL;
  }
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK || txn == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    while (list != nullptr) {
      imExportObject* next = list->next;
      FreeObject(list);
      list = next;
    }
    return IM_INTERNAL;
  }
  bool failed = false;
  while (list != nullptr) {
    imExportObject* next = list->next;
    // Unlinked first, so the sender sees a single object and not the rest of the list.
    list->next = nullptr;
    if (!failed) {
      if (smSendExportObject(list, txn, s->session, s) != 0)
        failed = true;
      else
        ++s->described;
    }
    FreeObject(list);
    list = next;
  }
  // The transaction is never committed, so changes made under it by a send are not kept.
  tmAbort(txn);
  return failed ? IM_INTERNAL : 0;
}

// Called between the steps of a scan to pass on a description that has just been made. The mutex
// is released before ProcessBatch, which takes it itself.
int SendIfOnePending(ImExportSession* s) {
  pkAcquireMutex(&s->mutex);
  bool one = s->pendingCount == 1;
  pkReleaseMutex(&s->mutex);
  return one ? ProcessBatch(s) : 0;
}

// Sends whatever is left at the end of a scan. The test for an empty list comes first because
// ProcessBatch treats one as an error.
int SendPending(ImExportSession* s) {
  pkAcquireMutex(&s->mutex);
  bool any = s->pendingCount > 0;
  pkReleaseMutex(&s->mutex);
  return any ? ProcessBatch(s) : 0;
}

// A read transaction of its own over the rows of `table` whose first
// `count` key columns are `key` (0: every row): 0 with both. Otherwise
// nothing is left open: `noBegin` after the diagnostic `beginText`, 19 after
// message 101 (the open's code in *opened) or after message 105.
int ScanKey(const char* beginText, int noBegin, const char* table, ColumnVector* key, int count, tmTxnDesc** txn,
            TableHandle** h, int* opened = nullptr) {
  *txn = nullptr;
  // On success the caller owns the transaction and has to abort or commit it; the failures after
  // this point abort it here.
  if (tmBegin(txn) != TM_OK || *txn == nullptr) {
    OUT_DIAG("%s", beginText);
    return noBegin;
  }
  int rc = tbOpen(*txn, table, h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    tmAbort(*txn);
    // Hands the open's own code out, since the return value is the same 19 for a failed open and
    // for failed bounds.
    if (opened != nullptr) *opened = rc;
    return IM_INTERNAL;
  }
  if (tbSearchBounds(*h, key, count, 0, key, count, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    tmAbort(*txn);
    return IM_INTERNAL;
  }
  return 0;
}

// The number of objects of a peer group: its members in "Backup.Groups"
// and the leader: 0, 14, 19.
int CountMembers(int32_t nodeId, int32_t fsId, uint64_t leaderId, uint32_t* count) {
  *count = 0;
  // The key of node, file space and leader selects the rows of exactly one group.
  ColumnVector low[3] = {};
  Int32(low[0], nodeId);
  Int32(low[1], fsId);
  Int64(low[2], leaderId);
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  int rc = ScanKey("Error beginning transaction.~", IM_NO_MEMORY, kBackupGroups, low, 3, &txn, &h);
  if (rc != 0) return rc;
  uint32_t n = 0;
  for (;;) {
    ColumnVector row[kGroupsCols] = {};
    unsigned char buffer[64];
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupGroups);
      tmAbort(txn);
      return IM_INTERNAL;
    }
    // The leader may have a row of its own in the group, so it is left out here and added once
    // below: rows for the leader and two members give 2 + 1 = 3.
    if (GetInt64(row[3]) != leaderId) ++n;
  }
  tmAbort(txn);
  *count = n + 1;
  return 0;
}

// Appends `length` bytes to the data block at *at and records their place.
void Pack(unsigned char* data, uint32_t* at, const void* bytes, uint32_t length, uint32_t* offset, uint32_t* len) {
  *offset = *at;
  if (len != nullptr) *len = length;
  if (length > 0) std::memcpy(data + *at, bytes, length);
  *at += length;
}

// Describes one object and appends it to the pending list: 0 (also when the
// object or its file space is gone), 14, 19, or a look-up's code.
int ProcessObject(tmTxnDesc* txn, ImExportSession* s, uint64_t objId, int copyType, uint64_t bitfileId) {
  TableHandle* ids = nullptr;
  int rc = tbOpen(txn, kObjectIds, &ids);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  ColumnVector idRow[kObjIdsCols] = {};
  unsigned char idBuffer[TB_ROW_BUFFER_SIZE];
  Int64(idRow[0], objId);
  rc = tbFetch(ids, idRow, idBuffer, sizeof idBuffer);
  // The object was deleted since it was selected; it is passed over and the export goes on.
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return IM_INTERNAL;
  }
  uint16_t hdrLen = IsNull(idRow[kIdsHdrSize]) ? 0 : static_cast<uint16_t>(tbIntColumn(idRow[kIdsHdrSize], 0));
  uint8_t storedHeader = IsNull(idRow[kIdsHdrForm]) ? 0 : (tbIntColumn(idRow[kIdsHdrForm], 0) != 0 ? 1 : 0);

  ColumnVector row[kBackupCols] = {};
  // The columns of `row` point into this buffer, so it has to live until the texts are packed
  // below. Freer releases it on each return that follows.
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(2 * TB_ROW_BUFFER_SIZE));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objectDescriptor", 2 * TB_ROW_BUFFER_SIZE);
    return IM_NO_MEMORY;
  }
  struct Freer {
    unsigned char* b;
    ~Freer() { PK_FREE(b); }
  } freer{buffer};
  uint64_t size = 0;
  int16_t hdr = 0;
  if (copyType == kCopyBackup)
    rc = ImGetBackupRow(txn, objId, row, buffer, 2 * TB_ROW_BUFFER_SIZE, &size, &hdr);
  else if (copyType == kCopyArchive)
    rc = ImGetArchiveRow(txn, objId, row, buffer, 2 * TB_ROW_BUFFER_SIZE, &size);
  else if (copyType == kCopySpaceMg)
    rc = ImGetSpaceMgRow(txn, objId, row, buffer, 2 * TB_ROW_BUFFER_SIZE, &size);
  else {
    OUT_DIAG("Invalid copytype %d~", copyType);
    return IM_INTERNAL;
  }
  // As with the id row, a copy that has vanished in the meantime is no error.
  if (rc == IM_NOT_FOUND) return 0;
  if (rc != 0) {
    const char* kind = copyType == kCopyBackup ? "backup" : copyType == kCopyArchive ? "archive" : "space managed";
    OUT_DIAG("Error %d getting %s information for object (%d %d).~", rc, kind, static_cast<int>(Hi(objId)),
             static_cast<int>(Lo(objId)));
    return rc;
  }

  auto* d = static_cast<imExportObject*>(PK_ALLOC(sizeof(imExportObject)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objectDescriptor", static_cast<int>(sizeof(imExportObject)));
    return IM_NO_MEMORY;
  }
  // Offsets, lengths and group fields that do not apply to the copy type stay 0.
  std::memset(d, 0, sizeof(imExportObject));
  d->copyType = static_cast<uint16_t>(copyType);
  d->objId = objId;
  d->bitfileId = bitfileId;
  d->hdrLen = hdrLen;
  Text_ hl{"", 0}, ll{"", 0}, info{"", 0}, owner{"", 0}, descr{"", 0}, extId{"", 0}, fileName{"", 0};
  unsigned char insBytes[PACKED_DATE_LENGTH] = {}, deactBytes[PACKED_DATE_LENGTH] = {};
  if (copyType == kCopyBackup) {
    d->nodeId = tbIntColumn(row[kBkNode], 0);
    d->fsId = tbIntColumn(row[kBkFs], 0);
    d->objType = static_cast<uint8_t>(tbIntColumn(row[kBkType], 0));
    d->cgId = tbIntColumn(row[kBkCg], 0);
    d->mcId = tbIntColumn(row[kBkMc], 0);
    d->storedHeader = storedHeader;
    hl = TextOf(row[kBkHl]);
    ll = TextOf(row[kBkLl]);
    info = TextOf(row[kBkObjInfo]);
    owner = TextOf(row[kBkOwner]);
    DateToBytes(GetDate(row[kBkInsDate]), insBytes);
    // An active version has no end date: it is sent as all 0xFF bytes, whatever the column holds.
    if (tbIntColumn(row[kBkState], 0) == kStateActive || IsNull(row[kBkDeactDate]))
      std::memset(deactBytes, 0xFF, sizeof deactBytes);
    else
      DateToBytes(GetDate(row[kBkDeactDate]), deactBytes);
    int groupType = IsNull(row[kBkGroupType]) ? 0 : tbIntColumn(row[kBkGroupType], 0);
    bool hasLeader = !IsNull(row[kBkGroupId]);
    // A delta names its base as leader. A base has no group id and is its own leader, so base and
    // deltas end up with the same leader id.
    if (groupType == kGroupDelta) {
      d->groupType = kGroupDelta;
      if (hasLeader) {
        d->objType = kTypeDeltaMember;
        d->groupLeader = GetInt64(row[kBkGroupId]);
      } else {
        d->objType = kTypeDeltaBase;
        d->groupLeader = objId;
      }
    } else if (groupType == kGroupPeer) {
      d->groupType = kGroupPeer;
      if (hasLeader) {
        d->groupLeader = GetInt64(row[kBkGroupId]);
      } else {
        // The leader of a peer group carries the number of objects in it, itself included; the
        // members are sent without a count.
        d->groupLeader = objId;
        rc = CountMembers(d->nodeId, d->fsId, objId, &d->groupCount);
        if (rc != 0) {
          OUT_DIAG("Error %d counting members of PEER group leader %u.%u\n", rc, Hi(objId), Lo(objId));
          PK_FREE(d);
          return IM_INTERNAL;
        }
      }
    }
  } else if (copyType == kCopyArchive) {
    d->nodeId = tbIntColumn(row[kArNode], 0);
    d->fsId = tbIntColumn(row[kArFs], 0);
    d->objType = static_cast<uint8_t>(tbIntColumn(row[kArType], 0));
    d->cgId = tbIntColumn(row[kArCg], 0);
    d->mcId = tbIntColumn(row[kArMc], 0);
    d->arFlag = IsNull(row[kArFlag]) ? 0 : static_cast<uint8_t>(tbIntColumn(row[kArFlag], 0));
    hl = TextOf(row[kArHl]);
    ll = TextOf(row[kArLl]);
    info = TextOf(row[kArObjInfo]);
    owner = TextOf(row[kArOwner]);
    descr = TextOf(row[kArDescr]);
    DateToBytes(GetDate(row[kArDate]), insBytes);
  } else {
    d->nodeId = tbIntColumn(row[kSmNode], 0);
    d->fsId = tbIntColumn(row[kSmFs], 0);
    d->mcId = tbIntColumn(row[kSmMc], 0);
    extId = TextOf(row[kSmExtId]);
    info = TextOf(row[kSmObjInfo]);
    fileName = TextOf(row[kSmFileName]);
    DateToBytes(GetDate(row[kSmInsDate]), insBytes);
  }

  // The file-space name, read once per run of one node and file space.
  if (d->nodeId != s->lastFsNodeId || d->fsId != s->lastFsId) {
    char name[IM_FS_NAME_MAX + 8] = "";
    rc = imGetFsName(txn, d->nodeId, d->fsId, name);
    // The file space was deleted meanwhile, so its object is passed over like a deleted one.
    if (rc == IM_FS_NOT_DEFINED) {
      PK_FREE(d);
      return 0;
    }
    if (rc != 0) {
      OUT_DIAG("Error determining filespace name for nodeId %u fsId %u.~", static_cast<unsigned>(d->nodeId),
               static_cast<unsigned>(d->fsId));
      PK_FREE(d);
      return IM_INTERNAL;
    }
    // Name and ids are replaced together and only after a good look-up, so a failure leaves the
    // former pair valid.
    std::snprintf(s->fsName, sizeof s->fsName, "%s", name);
    s->lastFsNodeId = d->nodeId;
    s->lastFsId = d->fsId;
  }
  Text_ fsName{s->fsName, static_cast<uint32_t>(std::strlen(s->fsName))};

  // A backup has two dates and the other copy types one. The sum below has to cover each Pack call
  // that follows, because Pack does not check for room.
  uint32_t dates = copyType == kCopyBackup ? 2 * PACKED_DATE_LENGTH : PACKED_DATE_LENGTH;
  uint32_t total = hl.length + ll.length + info.length + owner.length + descr.length + extId.length +
                   fileName.length + fsName.length + dates;
  d->data = static_cast<unsigned char*>(PK_ALLOC(total > 0 ? total : 1));
  if (d->data == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objectDescriptor data storage", static_cast<int>(total));
    PK_FREE(d);
    return IM_NO_MEMORY;
  }
  d->dataLen = total;
  uint32_t at = 0;
  // The texts are copied one behind another and found again by offset and length, without end
  // bytes. High and low names of 5 and 8 bytes lie at offsets 0 and 5, and the next text starts at
  // 13.
  Pack(d->data, &at, hl.text, hl.length, &d->hlOffset, &d->hlLen);
  Pack(d->data, &at, ll.text, ll.length, &d->llOffset, &d->llLen);
  Pack(d->data, &at, extId.text, extId.length, &d->extIdOffset, &d->extIdLen);
  Pack(d->data, &at, fileName.text, fileName.length, &d->fileNameOffset, &d->fileNameLen);
  Pack(d->data, &at, insBytes, PACKED_DATE_LENGTH, &d->insDateOffset, nullptr);
  if (copyType == kCopyBackup) Pack(d->data, &at, deactBytes, PACKED_DATE_LENGTH, &d->deactDateOffset, nullptr);
  Pack(d->data, &at, info.text, info.length, &d->objInfoOffset, &d->objInfoLen);
  Pack(d->data, &at, owner.text, owner.length, &d->ownerOffset, &d->ownerLen);
  Pack(d->data, &at, descr.text, descr.length, &d->descrOffset, &d->descrLen);
  Pack(d->data, &at, fsName.text, fsName.length, &d->fsNameOffset, &d->fsNameLen);

  pkAcquireMutex(&s->mutex);
  // Appended at the end, so the descriptions are sent in the order they were made.
  imExportObject** tail = &s->pending;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = d;
  ++s->pendingCount;
  pkReleaseMutex(&s->mutex);
  return 0;
}

// The state of the scans of one file space.
struct FsScan {
  ImExportSession* s;
  int32_t nodeId;
  int32_t fsId;
  // Kept open through the whole file space, apart from `write`, so that commits of the inserts
  // break neither the scan nor the lock.
  tmTxnDesc* read;   // holds the file-space lock; the look-ups
  tmTxnDesc* write;  // the inserts into "Sorted.Objects"
  // Belongs to `write` and changes with it.
  TableHandle* sorted;
  // One of this and `exportedHere` is set during a scan of backups, depending on the role of the
  // process.
  TableHandle* exported;  // the bases already described (server role)
  std::set<uint64_t>* exportedHere;  // the same in the storage agent's own process
  // Inserts since the last commit, compared with `txnSize`.
  int inserts;
  int txnSize;
  // Made once per file space and written as the first column of each sort row.
  char thread[32];
};

// Commits the writing transaction after `txnSize` inserts and begins the
// next one: 0, 19, 21.
int NextWriteTxn(FsScan* f, const char* beginFailure) {
  int rc = CommitTxn(f->write);
  // Forgotten before the result is looked at: the transaction has ended either way, and
  // SortProcessKeys aborts whatever is still set here after a failure.
  f->write = nullptr;
  f->sorted = nullptr;
  if (rc != 0) return rc;
  if (tmBegin(&f->write) != TM_OK || f->write == nullptr) {
    f->write = nullptr;
    OUT_DIAG("%s", beginFailure);
    return IM_INTERNAL;
  }
  rc = tbOpen(f->write, kSortedObjects, &f->sorted);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSortedObjects);
    return IM_INTERNAL;
  }
  f->inserts = 0;
  return 0;
}

// Records an object in retrieve order, or describes it at once when its
// data is on disk, it has none, or the export is a preview: 0, or a code.
int Describe(FsScan* f, uint64_t objId, int copyType, const char* beginFailure) {
  uint64_t aggId = 0, length = 0;
  uint8_t order[BF_RTRV_ORDER_SIZE] = {};
  int onDisk = 0;
  // Asks where the data lies: the aggregate that holds the object, its length, its place in
  // retrieve order, and whether it is on disk.
  int rc = bfGetRtrvInfo(f->read, 0, objId, 0, &aggId, &length, order, &onDisk);
  if (rc != 0) {
    OUT_DIAG("Error %d getting retrieve information for object %u.%u.~", rc, Hi(objId), Lo(objId));
    return IM_INTERNAL;
  }
  // Names the stored file to read. Object 70 inside aggregate 50 gives 50, the same object stored
  // alone gives 70, and an object of length 0 gives 0, meaning no stored data.
  uint64_t bitfileId = length == 0 ? 0 : (aggId != 0 ? aggId : objId);
  if (onDisk != 0 || bitfileId == 0 || f->s->preview != 0) {
    rc = ProcessObject(f->read, f->s, objId, copyType, bitfileId);
    if (rc == 0) return 0;
    if (rc != IM_NOT_FOUND) {
      OUT_DIAG("Error (%d) setting query results for object (%d %d).~", rc, static_cast<int>(Hi(objId)),
               static_cast<int>(Lo(objId)));
      return IM_INTERNAL;
    }
  }
  // Tested before the insert, so the limit is kept exactly: with 256, the 257th row goes into a
  // new transaction.
  if (f->inserts >= f->txnSize) {
    if ((rc = NextWriteTxn(f, beginFailure)) != 0) return rc;
  }
  // Volume and position stand ahead of the object id in the key, so reading the thread's rows in
  // key order follows the media from volume to volume.
  ColumnVector row[kSortCols] = {};
  Text(row[0], f->thread);
  Int32(row[1], bfOrderVolume(order));
  Int32(row[2], static_cast<int32_t>(Lo(bfOrderPosition(order))));
  Int64(row[3], objId);
  Int16(row[4], static_cast<int16_t>(copyType));
  Int64(row[5], bitfileId);
  rc = tbInsert(f->sorted, row);
  ++f->inserts;
  switch (rc) {
    case TB_OK:
    case 1: return 0;
    case 4: outMsgf(131); return IM_DB_FULL;
    case 5: outMsgf(130); return IM_LOG_FULL;
    default: outMsgf(102, __FILE__, __LINE__, rc, kSortedObjects); return IM_INTERNAL;
  }
}

// Whether the base `objId` was described already; records it when not:
// 0 and *seen, 16, or the insert's code.
int SeenBase(FsScan* f, uint64_t objId, bool* seen) {
  // Many deltas can share one base, which must be sent once. The scan may also meet the base
  // itself, and that path asks here too.
  if (f->exportedHere != nullptr) {
    *seen = f->exportedHere->count(objId) != 0;
    if (*seen) return 0;
    try {
      f->exportedHere->insert(objId);
    } catch (const std::bad_alloc&) {
      outMsgf(2966, "Export");
      // Running out of memory for the set is answered like a full temporary table, so the caller
      // sees the same code in both roles.
      return IM_DB_FULL;
    }
    return 0;
  }
  ColumnVector row[1] = {};
  Int64(row[0], objId);
  unsigned char buffer[16];
  *seen = tbFetch(f->exported, row, buffer, sizeof buffer) == TB_OK;
  if (*seen) return 0;
  int rc = tbInsert(f->exported, row);
  if (rc == TB_OK) return 0;
  if (rc == 4) {
    outMsgf(2966, "Export");
    return IM_DB_FULL;
  }
  outMsgf(102, __FILE__, __LINE__, rc, kExportedTable);
  return rc;
}

const char* kBackupBegin = "Error beginning backup sort transaction.~";

// Steps 5, 7 and 8 of a row read by id (a group member or a delta's base),
// and of a row of the main scan: passes over what is not exported, starts
// the chain of a delta to its base. `chain` is set to the base's id.
int BackupRow_(FsScan* f, const ColumnVector* row, bool inGroup, uint64_t* chain) {
  *chain = 0;
  uint64_t objId = GetInt64(row[kBkObjId]);
  int groupType = IsNull(row[kBkGroupType]) ? 0 : tbIntColumn(row[kBkGroupType], 0);
  // Tested again here, since rows read by id do not pass through the tests of the main scan.
  if (groupType == kGroupUnresolved) return 0;
  if (groupType == kGroupDelta) {
    // A delta group's row without a group id is the base itself.
    if (IsNull(row[kBkGroupId])) {
      bool seen = false;
      int rc = SeenBase(f, objId, &seen);
      if (rc != 0) return rc;
      if (seen) return 0;
      return Describe(f, objId, kCopyBackup, kBackupBegin);
    }
    // The delta is described ahead of its base. The base's id goes back to the caller, which reads
    // that row by id.
    int rc = Describe(f, objId, kCopyBackup, kBackupBegin);
    if (rc != 0) return rc;
    *chain = GetInt64(row[kBkGroupId]);
    return 0;
  }
  (void)inGroup;
  return Describe(f, objId, kCopyBackup, kBackupBegin);
}

// A delta's base, read by id, through the same steps.
int FollowChain(FsScan* f, uint64_t baseId, const ColumnVector* delta) {
  auto* row = static_cast<BackupRow*>(PK_ALLOC(sizeof(BackupRow)));
  if (row == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "BackupRow", static_cast<int>(sizeof(BackupRow)));
    return IM_NO_MEMORY;
  }
  // A missing base ends the export, unlike a missing group member, because the delta cannot be
  // restored without it.
  int rc = LoadBackupRow(f->read, baseId, row);
  if (rc != 0) {
    // The message names the delta, whose row is at hand, since the base's row could not be read.
    Text_ hl = TextOf(delta[kBkHl]), ll = TextOf(delta[kBkLl]);
    char name[IM_OBJ_NAME_SIZE] = "";
    imBuildObjName(static_cast<int>(hl.length), static_cast<int>(ll.length), hl.text, ll.text, name);
    char node[IM_EXPORT_NODE_NAME_SIZE] = "";
    admNodeNameForId(f->read, f->nodeId, node);
    uint64_t deltaId = GetInt64(delta[kBkObjId]);
    char baseText[32], deltaText[32];
    std::snprintf(baseText, sizeof baseText, "%u.%u", Hi(baseId), Lo(baseId));
    std::snprintf(deltaText, sizeof deltaText, "%u.%u", Hi(deltaId), Lo(deltaId));
    char typeText[OUT_MAX_MESSAGE + 1];
    typeText[0] = '\0';
    outFmtMsgf(typeText, imObjTypeToMsg(tbIntColumn(delta[kBkType], 0)));
    outMsgf(939, rc, baseText, deltaText, node, f->s->fsName, typeText, name);
    PK_FREE(row);
    return rc;
  }
  // A base starts no further chain, so this value is not followed.
  uint64_t next = 0;
  rc = BackupRow_(f, row->col, false, &next);
  PK_FREE(row);
  return rc;
}

// Opens `table` in the scan's read transaction: 0, or 19 after message 101.
int OpenRead(FsScan* f, const char* table, TableHandle** h) {
  int rc = tbOpen(f->read, table, h);
  if (rc == TB_OK) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

// Bounds a read scan of `table` to the rows whose first `count` key columns
// are `key`: 0, or 19 after message 105.
int BoundRead(TableHandle* h, const char* table, ColumnVector* key, int count) {
  if (tbSearchBounds(h, key, count, 0, key, count, 0) == TB_OK) return 0;
  outMsgf(105, __FILE__, __LINE__, table);
  return IM_INTERNAL;
}

// The next row of a read scan, the pending descriptions sent first when one
// waits: 0 with the row or with *end at the end of the scan, else the
// failure (19 after message 106).
int NextRead(FsScan* f, TableHandle* h, const char* table, ColumnVector* row, unsigned char* buffer, int size,
             bool* end) {
  *end = false;
  // Sending comes before the fetch, so a description made for the previous row goes out while the
  // scan moves on.
  int rc = SendIfOnePending(f->s);
  if (rc != 0) return rc;
  rc = tbFetchNext(h, row, buffer, size);
  if (rc == TB_NOT_FOUND) {
    *end = true;
    return 0;
  }
  if (rc == TB_OK) return 0;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

// The members of the peer group led by the row, leader first.
int EnumerateGroup(FsScan* f, const ColumnVector* leader) {
  uint64_t leaderId = GetInt64(leader[kBkObjId]);
  // The leader goes first: its description carries the group's count, ahead of the members that
  // refer to it.
  int rc = Describe(f, leaderId, kCopyBackup, kBackupBegin);
  if (rc != 0) return rc;
  TableHandle* groups = nullptr;
  if ((rc = OpenRead(f, kBackupGroups, &groups)) != 0) return rc;
  ColumnVector low[3] = {};
  Int32(low[0], f->nodeId);
  Int32(low[1], f->fsId);
  Int64(low[2], leaderId);
  if ((rc = BoundRead(groups, kBackupGroups, low, 3)) != 0) return rc;
  // BackupRow holds the columns together with their buffer, and is taken from the heap once for
  // all members.
  auto* row = static_cast<BackupRow*>(PK_ALLOC(sizeof(BackupRow)));
  if (row == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "BackupRow", static_cast<int>(sizeof(BackupRow)));
    return IM_NO_MEMORY;
  }
  for (;;) {
    ColumnVector member[kGroupsCols] = {};
    unsigned char buffer[64];
    bool end = false;
    if ((rc = NextRead(f, groups, kBackupGroups, member, buffer, sizeof buffer, &end)) != 0 || end) break;
    uint64_t memberId = GetInt64(member[3]);
    // The group may list its leader too, which has been described above.
    if (memberId == leaderId) continue;
    rc = LoadBackupRow(f->read, memberId, row);
    // A member deleted since is passed over. The next read sets `rc` again, so the code does not
    // reach the caller.
    if (rc == IM_NOT_FOUND) continue;
    if (rc != 0) {
      OUT_DIAG("Error %d from ImGetBackupRow.~", rc);
      break;
    }
    uint64_t chain = 0;
    if ((rc = BackupRow_(f, row->col, true, &chain)) != 0) break;
  }
  PK_FREE(row);
  return rc;
}

// Strictly earlier: an object dated exactly at the filter date is still exported. A null date is
// compared as DATE_NONE.
bool EarlierThanFilter(const ImExportSession* s, const ColumnVector& date) {
  PackedDate d = IsNull(date) ? DATE_NONE : GetDate(date);
  return CmpDate(d, s->filterDate) < 0;
}

int ScanBackups(FsScan* f) {
  ImExportSession* s = f->s;
  TableHandle* objects = nullptr;
  int rc = OpenRead(f, kBackupObjects, &objects);
  if (rc != 0) return rc;
  // The storage agent's table calls go to its database server, which keeps
  // no temporary table of the agent's: the agent keeps the bases itself.
  if (!pkIsServerRole()) {
    // Freed by SortProcessKeys, like the temporary table, so the returns below need not release
    // either of them.
    f->exportedHere = new (std::nothrow) std::set<uint64_t>();
    if (f->exportedHere == nullptr) {
      OUT_DIAG("No memory for temporary table.~");
      return IM_NO_MEMORY;
    }
  } else {
    int sortOrder[1] = {0};
    rc = tbCreateTemp(1, 1, 0, sortOrder, &f->exported);
    if (rc != 0) {
      f->exported = nullptr;
      if (rc == 3) {
        OUT_DIAG("No memory for temporary table.~");
        return IM_NO_MEMORY;
      }
      OUT_DIAG("Error %d creating temporary table.~", rc);
      return IM_INTERNAL;
    }
  }
  bool activeOnly = s->selection == 5 || s->selection == 6;
  ColumnVector low[3] = {};
  Int32(low[0], f->nodeId);
  Int32(low[1], f->fsId);
  Int8(low[2], kStateActive);
  // The third key column is the state. Bounding by it reads active versions alone; with two
  // columns the scan covers all states.
  if ((rc = BoundRead(objects, kBackupObjects, low, activeOnly ? 3 : 2)) != 0) return rc;
  auto* row = static_cast<BackupRow*>(PK_ALLOC(sizeof(BackupRow)));
  if (row == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "BackupRow", static_cast<int>(sizeof(BackupRow)));
    return IM_NO_MEMORY;
  }
  bool filter = s->filterDate.year != DATE_NONE_YEAR;
  for (;;) {
    // Cleared for each row, so no column of the previous one can be taken for this row's.
    std::memset(row->col, 0, sizeof row->col);
    bool end = false;
    if ((rc = NextRead(f, objects, kBackupObjects, row->col, row->buffer, sizeof row->buffer, &end)) != 0 || end)
      break;
    const ColumnVector* col = row->col;
    uint64_t objId = GetInt64(col[kBkObjId]);
    TRACE(TR_IMSORT, "Mainline processing of object %u.%u\n", Hi(objId), Lo(objId));
    // With a filter, a version is left out when both its dates lie before it. One backed up
    // earlier but deactivated on or after the filter date is kept, and directories are kept
    // whatever their dates.
    if (filter && tbIntColumn(col[kBkType], 0) != kTypeDirectory && EarlierThanFilter(s, col[kBkInsDate]) &&
        EarlierThanFilter(s, col[kBkDeactDate]))
      continue;
    // Versions whose deactivation date carries a mark are not exported.
    if (!IsNull(col[kBkDeactDate]) && IsMarked(col[kBkDeactDate])) continue;
    int groupType = IsNull(col[kBkGroupType]) ? 0 : tbIntColumn(col[kBkGroupType], 0);
    if (groupType == kGroupUnresolved) continue;
    if (groupType == kGroupPeer) {
      if (!IsNull(col[kBkGroupId])) continue;  // described with its leader
      // Answers 1 or 0 for a leader with or without a group; other values are failures and become
      // the scan's code.
      int exists = imGroupExists(f->read, f->nodeId, f->fsId, objId);
      if (exists < 0 || exists > 1) {
        rc = exists;
        break;
      }
      // Without a group there are no members to describe, and the leader is left out with them.
      if (exists == 0) continue;
      if ((rc = EnumerateGroup(f, col)) != 0) break;
      continue;
    }
    uint64_t chain = 0;
    if ((rc = BackupRow_(f, col, false, &chain)) != 0) break;
    // The base is looked up right after its delta, while `col` still holds the delta's row for the
    // message.
    if (chain != 0 && (rc = FollowChain(f, chain, col)) != 0) break;
  }
  PK_FREE(row);
  return rc;
}

// Archive copies (`copyType` 2) or space-managed files (4) of the file space.
int ScanOthers(FsScan* f, int copyType) {
  ImExportSession* s = f->s;
  const char* table = copyType == kCopyArchive ? kArchiveObjects : kSpaceManObjects;
  const char* beginFailure =
      copyType == kCopyArchive ? kBackupBegin : "Error beginning archive sort transaction.~";
  TableHandle* objects = nullptr;
  int rc = OpenRead(f, table, &objects);
  if (rc != 0) return rc;
  ColumnVector low[2] = {};
  Int32(low[0], f->nodeId);
  Int32(low[1], f->fsId);
  if ((rc = BoundRead(objects, table, low, 2)) != 0) return rc;
  // One row type serves both tables, as the assertion below makes sure that the space-managed
  // columns fit.
  auto* row = static_cast<ArchiveRow*>(PK_ALLOC(sizeof(ArchiveRow)));
  if (row == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ArchiveRow", static_cast<int>(sizeof(ArchiveRow)));
    return IM_NO_MEMORY;
  }
  static_assert(kArchiveCols >= kSpaceMgCols, "the row holds both tables");
  bool filter = s->filterDate.year != DATE_NONE_YEAR;
  for (;;) {
    std::memset(row->col, 0, sizeof row->col);
    bool end = false;
    if ((rc = NextRead(f, objects, table, row->col, row->buffer, sizeof row->buffer, &end)) != 0 || end) break;
    // The two tables keep date and object id in different columns, so each is chosen by copy type.
    const ColumnVector& date = row->col[copyType == kCopyArchive ? kArDate : kSmInsDate];
    // Archive rows in the file space reserved for backup sets are read but not exported.
    if (copyType == kCopyArchive && f->fsId == IM_BACKUPSET_FS_ID) continue;
    // Archive copies without a real date are left out, with or without a filter.
    if (copyType == kCopyArchive && (IsNull(date) || GetDate(date).year == DATE_NONE_YEAR)) continue;
    // There is one date to test here, and directories are not exempt as they are for backups.
    if (filter && EarlierThanFilter(s, date)) continue;
    uint64_t objId = GetInt64(row->col[copyType == kCopyArchive ? kArObjId : kSmObjId]);
    if ((rc = Describe(f, objId, copyType, beginFailure)) != 0) break;
  }
  PK_FREE(row);
  return rc;
}

// The selected objects of one node and file space: 0, 14, 15, 16, 17, 19, 21.
int SortProcessKeys(int32_t nodeId, int32_t fsId, ImExportSession* s, int txnSize) {
  // Zeroed as a whole: the clean-up below relies on null for parts that a selection without
  // backups never sets up.
  FsScan f{};
  f.s = s;
  f.nodeId = nodeId;
  f.fsId = fsId;
  f.txnSize = txnSize > 0 ? txnSize : 1;
  for (int attempt = 0;; ++attempt) {
    if (tmBegin(&f.read) != TM_OK || f.read == nullptr || tmBegin(&f.write) != TM_OK || f.write == nullptr) {
      if (f.read != nullptr) tmAbort(f.read);
      if (f.write != nullptr) tmAbort(f.write);
      OUT_DIAG("Error beginning backup sort transaction.~");
      return IM_INTERNAL;
    }
    if (ImLockFileSpace(f.read, nodeId, fsId, 3) == 0) break;
    // Both transactions are given up before waiting, so nothing is held while another user
    // finishes with the file space.
    tmAbort(f.read);
    tmAbort(f.write);
    f.read = f.write = nullptr;
    if (attempt == kLockRetries) return IM_LOCK_REFUSED;
    pkDelayThread(kLockRetryMs);
  }
  int rc = tbOpen(f.write, kSortedObjects, &f.sorted);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSortedObjects);
    rc = IM_INTERNAL;
  }
  ThreadText(f.thread);
  if (rc == TB_OK) {
    // The clean-up deletes the rows of all threads. Inserts made while it runs could be deleted
    // with the old ones and their objects would be missing from the export.
    WaitForCleanup();
    char name[IM_FS_NAME_MAX + 8] = "";
    if (imGetFsName(f.read, nodeId, fsId, name) != 0) rc = IM_INTERNAL;
  }
  if (rc == 0 && SelectsBackups(s->selection)) rc = ScanBackups(&f);
  // Done whether or not the scan succeeded, and before the other scans, which do not need the
  // record of bases.
  if (f.exported != nullptr) {
    tbDestroyTemp(f.exported);
    f.exported = nullptr;
  }
  delete f.exportedHere;
  f.exportedHere = nullptr;
  if (rc == 0 && SelectsArchives(s->selection)) rc = ScanOthers(&f, kCopyArchive);
  if (rc == 0 && SelectsSpaceMg(s->selection)) rc = ScanOthers(&f, kCopySpaceMg);
  // Released explicitly on success and failure alike, ahead of the end of the transactions.
  ImUnlockFileSpace(f.read, nodeId, fsId);
  if (rc != 0) {
    tmAbort(f.read);
    // Null when a commit on the way failed. Rows committed earlier stay in the table until
    // imDelSortedObjects removes them.
    if (f.write != nullptr) tmAbort(f.write);
    return rc;
  }
  tmAbort(f.read);  // read only
  // The sort rows have to be committed here, because imExportObjects reads them in another
  // transaction.
  if (int end = CommitTxn(f.write); end != 0) return end;
  // Descriptions of the last rows may still wait, as NextRead sends only ahead of a further read.
  return SendPending(s);
}

// Sorts (or, in a preview, describes) the objects of every named node and
// file space: 0, or a code.
int BuildSortTable(ImExportSession* s, int selection) {
  s->selection = selection;
  PackedDate start{};
  LocalDate(&start);
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK || txn == nullptr) {
    OUT_DIAG("Error beginning filespace query EXPORT transaction.\n");
    return IM_INTERNAL;
  }
  const ServerOptions* options = optServerOptions();
  // Without a usable option the inserts are committed in groups of 256.
  int txnSize = options != nullptr && options->txnGroupMax > 0 ? options->txnGroupMax : 256;
  int rc = 0;
  for (int n = 0; rc == 0 && n < s->nodeCount; ++n) {
    const char* node = s->nodeList != nullptr ? s->nodeList[n] : nullptr;
    if (node == nullptr) continue;
    int32_t nodeId = 0;
    int nrc = admGetNodeId(node, &nodeId);
    // The names are taken as checked before, so an unknown node ends the whole export.
    if (nrc == ADM_NODE_NOT_REGISTERED) {
      OUT_DIAG("Node %s not defined?.~", node);
      rc = IM_INTERNAL;
      break;
    }
    if (nrc != 0) {
      OUT_DIAG("Error %d for Node %s.?~", nrc, node);
      rc = IM_INTERNAL;
      break;
    }
    for (int i = 0; rc == 0 && i < s->fsNameCount; ++i) {
      const char* fs = s->fsNameList != nullptr ? s->fsNameList[i] : nullptr;
      if (fs == nullptr) continue;
      int32_t fsId = 0;
      int frc = imGetFsId(txn, nodeId, fs, static_cast<int32_t>(std::strlen(fs)), &fsId);
      // The same names are tried for each node, and a node need not have all of them.
      if (frc == IM_FS_NOT_DEFINED) continue;
      if (frc != 0) {
        rc = IM_INTERNAL;
        break;
      }
      bool alsoById = false;
      // A file space given both by name and by id is left to the loop over the ids; processed
      // twice, it would be sent twice in a preview or from disk.
      for (int k = 0; k < s->fsIdCount; ++k)
        if (s->fsIdList[k] == fsId) alsoById = true;
      if (alsoById) continue;
      if (SortProcessKeys(nodeId, fsId, s, txnSize) != 0) rc = IM_INTERNAL;
    }
    for (int k = 0; rc == 0 && k < s->fsIdCount; ++k) {
      if (SortProcessKeys(nodeId, s->fsIdList[k], s, txnSize) != 0) rc = IM_INTERNAL;
    }
  }
  tmAbort(txn);
  pkAcquireMutex(&s->mutex);
  // The names are used up, so another run of the same session needs them set again.
  CleanUpNames(s);
  pkReleaseMutex(&s->mutex);
  PackedDate end{};
  LocalDate(&end);
  TRACE(TR_XI, "Time required for building sort table: %d.\n", static_cast<int>(SecondsBetween(end, start)));
  return rc;
}

}  // namespace

ImExportSession* imInitExportObjects(int selection, int preview, SessionDescriptor* session) {
  auto* s = static_cast<ImExportSession*>(PK_ALLOC(sizeof(ImExportSession)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Inventory Search Session Descriptor", static_cast<int>(sizeof(ImExportSession)));
    return nullptr;
  }
  // Must come before the mutex is created. The zeros also mean that no list exists yet, which
  // imSetKeyNames tests for.
  std::memset(s, 0, sizeof(ImExportSession));
  pkCreateMutex(&s->mutex);
  s->selection = selection;
  s->preview = preview;
  s->session = session;
  TRACE(TR_XI, "Inventory export session descriptor allocated %x.\n",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)));
  return s;
}

// Takes one node name, file-space name or file-space id per call, in that order of preference. The
// caller repeats the call for each entry, and the first positive count of a kind fixes the size of
// its list.
int imSetKeyNames(ImExportSession* s, int nodeCount, int fsNameCount, int fsIdCount, const char* nodeName,
                  const char* fsName, int nameSize, int32_t fsId) {
  if (s == nullptr) return IM_INTERNAL;
  pkAcquireMutex(&s->mutex);
  // Releases the mutex on each return, the failures included.
  struct Releaser {
    ImExportSession* s;
    ~Releaser() { pkReleaseMutex(&s->mutex); }
  } releaser{s};
  auto makeList = [](void** list, int count, size_t entry, const char* name) -> int {
    // A list that exists is kept, so later calls add to it.
    if (count <= 0 || *list != nullptr) return 0;
    size_t bytes = static_cast<size_t>(count) * entry;
    *list = PK_ALLOC(bytes);
    if (*list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, name, static_cast<int>(bytes));
      return IM_NO_MEMORY;
    }
    std::memset(*list, 0, bytes);
    return 0;
  };
  // A list keeps the count it was made with: the names of a kind that
  // follow are bounded by it.
  if (s->nodeList == nullptr && nodeCount > 0) s->nodeCount = nodeCount;
  if (s->fsNameList == nullptr && fsNameCount > 0) s->fsNameCount = fsNameCount;
  if (makeList(reinterpret_cast<void**>(&s->nodeList), s->nodeCount, sizeof(char*), "Inventory Node List") != 0 ||
      makeList(reinterpret_cast<void**>(&s->fsNameList), s->fsNameCount, sizeof(char*), "Inventory Filespace List") !=
          0)
    return IM_NO_MEMORY;
  if (s->fsIdList == nullptr && fsIdCount > 0) {
    size_t bytes = static_cast<size_t>(fsIdCount) * sizeof(int32_t);
    s->fsIdList = static_cast<int32_t*>(PK_ALLOC(bytes));
    if (s->fsIdList == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Inventory Filespace Id List", static_cast<int>(bytes));
      return IM_NO_MEMORY;
    }
    // Names find a free place by a null entry. An id of 0 could not be told from an empty one, so
    // the ids are counted and their room is kept apart: a count of 3 gives room 3 with 0 used.
    s->fsIdCount = 0;
    s->fsIdRoom = fsIdCount;
  }
  auto store = [&](char** list, int count, const char* name, const char* block) -> int {
    for (int i = 0; i < count; ++i) {
      // The first empty entry takes the name, so the order of the calls is kept.
      if (list[i] != nullptr) continue;
      size_t size = nameSize > 0 ? static_cast<size_t>(nameSize) : std::strlen(name) + 1;
      // Longer names are cut to leave room for the end byte: with a size of 8, "ACCOUNTING" is
      // stored as "ACCOUNT".
      size_t length = strnlen(name, size - 1);
      list[i] = static_cast<char*>(PK_ALLOC(size));
      if (list[i] == nullptr) {
        outMsgf(132, __FILE__, __LINE__, block, static_cast<int>(size));
        return IM_NO_MEMORY;
      }
      std::memcpy(list[i], name, length);
      list[i][length] = '\0';
      return 0;
    }
    return 0;  // the list is full: the name is passed over
  };
  if (nodeName != nullptr && nodeName[0] != '\0') {
    if (s->nodeList == nullptr) return 0;
    return store(s->nodeList, s->nodeCount, nodeName, "NodeName");
  }
  if (fsName != nullptr && fsName[0] != '\0') {
    if (s->fsNameList == nullptr) return 0;
    return store(s->fsNameList, s->fsNameCount, fsName, "fsName");
  }
  // Reached when neither name is given. Ids beyond the room are passed over, like names for a full
  // list.
  if (s->fsIdList != nullptr && s->fsIdCount < s->fsIdRoom) s->fsIdList[s->fsIdCount++] = fsId;
  return 0;
}

// Runs in two passes: the scans send what needs no sorting and record the rest, then the recorded
// rows are read in key order and sent. Both passes have to run on the same thread.
int imExportObjects(ImExportSession* s) {
  if (s == nullptr) return IM_INTERNAL;
  // Rows an earlier export on this thread left behind are not this one's.
  int32_t stale = 0;
  int rc = imDelSortedObjects(0, &stale);
  if (rc != 0) return rc;
  s->described = 0;
  rc = BuildSortTable(s, s->selection);
  if (rc != 0) {
    TRACE(TR_XI, "Error (%d) building sort table.\n", rc);
    return rc;
  }
  // A preview sorts nothing, because each object was described during the scans.
  if (s->preview != 0) return 0;

  char thread[32];
  ThreadText(thread);
  // Bounded to this thread's rows, so an export running on another thread is not touched.
  ColumnVector key[1] = {};
  Text(key[0], thread);
  tmTxnDesc* txn = nullptr;
  TableHandle* sorted = nullptr;
  int opened = TB_OK;
  rc = ScanKey("Error beginning transaction.~", IM_INTERNAL, kSortedObjects, key, 1, &txn, &sorted, &opened);
  if (rc != 0) return opened != TB_OK ? opened : rc;  // a failed open answers with its own code
  for (;;) {
    ColumnVector row[kSortCols] = {};
    unsigned char buffer[256];
    rc = tbFetchNext(sorted, row, buffer, sizeof buffer);
    if (rc != TB_OK) break;
    int copyType = tbIntColumn(row[4], 0);
    if (copyType != kCopyBackup && copyType != kCopyArchive && copyType != kCopySpaceMg) {
      OUT_DIAG("Copytype determination error: rc = %d~", copyType);
      tmAbort(txn);
      return IM_INTERNAL;
    }
    uint64_t objId = GetInt64(row[3]);
    // The stored file's id comes from the sort row, which saves asking for the retrieve
    // information again.
    int prc = ProcessObject(txn, s, objId, copyType, GetInt64(row[5]));
    if (prc != 0 && prc != IM_NOT_FOUND) {
      OUT_DIAG("Error (%d) setting query results for object (%d %d).~", prc, static_cast<int>(Hi(objId)),
               static_cast<int>(Lo(objId)));
      tmAbort(txn);
      return IM_INTERNAL;
    }
    // Sent after each row, so the descriptions leave in the order of volume and position.
    if (SendIfOnePending(s) != 0) {
      tmAbort(txn);
      return IM_INTERNAL;
    }
  }
  // The loop ends on any code other than a row, and only the end of the table counts as complete.
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kSortedObjects);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  rc = SendPending(s) != 0 ? IM_INTERNAL : 0;
  // Reading needs no commit. The sort rows stay until imTerminateExportObjects or the next export
  // on this thread deletes them.
  tmAbort(txn);
  return rc;
}

// Ends the session and frees it; the pointer must not be used afterwards. It has to run on the
// exporting thread, whose rows it deletes.
int imTerminateExportObjects(ImExportSession* s) {
  if (s == nullptr) return 0;
  pkAcquireMutex(&s->mutex);
  CleanUpNames(s);
  int32_t count = 0;
  int rc = imDelSortedObjects(0, &count);
  // Reported but not returned, since the session has to be freed in either case; the next export
  // on the thread clears leftover rows first.
  if (rc != 0) OUT_DIAG("Error %d deleting sorted objects.~", rc);
  TRACE(TR_XI, "Deleted %d entries from export sort table.\n", static_cast<int>(count));
  // Descriptions still waiting after a failed export are freed without being sent.
  while (s->pending != nullptr) {
    imExportObject* next = s->pending->next;
    FreeObject(s->pending);
    s->pending = next;
  }
  s->pendingCount = 0;
  pkReleaseMutex(&s->mutex);
  // Released first and then destroyed, both before the memory that holds the mutex goes.
  pkDestroyMutex(&s->mutex);
  PK_FREE(s);
  return 0;
}

int imDelSortedObjects(int all, int32_t* count) {
  int32_t deleted = 0;
  if (count != nullptr) *count = 0;
  PackedDate start{};
  LocalDate(&start);
  char thread[32];
  ThreadText(thread);
  // Each round reads from the start of the key range in a new transaction. The rows of earlier
  // rounds are gone, so it finds the next ones, and no transaction holds more than 16 deletions.
  for (;;) {
    ColumnVector key[1] = {};
    Text(key[0], thread);
    tmTxnDesc* txn = nullptr;
    TableHandle* h = nullptr;
    int rc = ScanKey("Error beginning transaction for deletion of sorted objects.~", IM_INTERNAL, kSortedObjects,
                     all ? nullptr : key, all ? 0 : 1, &txn, &h);
    if (rc != 0) return rc;
    // The keys of up to 16 rows, then their deletion.
    ColumnVector rows[kDeleteBatch][kSortCols] = {};
    // One buffer per row, as the columns of all rows read have to stay valid until they are
    // deleted.
    unsigned char buffers[kDeleteBatch][256];
    int found = 0;
    for (; found < kDeleteBatch; ++found) {
      rc = tbFetchNext(h, rows[found], buffers[found], sizeof buffers[found]);
      if (rc != TB_OK) break;
    }
    // A short batch is normal at the end of the rows; with another code it is a failure, and the
    // rows read are not deleted.
    if (found < kDeleteBatch && rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kSortedObjects);
      tmAbort(txn);
      return IM_INTERNAL;
    }
    for (int i = 0; i < found; ++i) {
      rc = tbDelete(h, rows[i], nullptr, 0);
      if (rc == TB_OK) {
        ++deleted;
        continue;
      }
      // Someone else deleted the row in the meantime, which is the result wanted; it is not
      // counted.
      if (rc == TB_NOT_FOUND) continue;
      tmAbort(txn);
      if (rc == 5) {
        outMsgf(130);
        return IM_LOG_FULL;
      }
      outMsgf(104, __FILE__, __LINE__, rc, kSortedObjects);
      return IM_INTERNAL;
    }
    if (int end = CommitTxn(txn); end != 0) return end;
    // Set after the commit, so on a failure the caller sees the rows of the committed batches
    // alone.
    if (count != nullptr) *count = deleted;
    // A short batch was the last one: 40 rows take rounds of 16, 16 and 8. With exactly 32 rows a
    // third round finds none and ends the loop.
    if (found < kDeleteBatch) break;
  }
  PackedDate end{};
  LocalDate(&end);
  TRACE(TR_XI, "Deleted %d sorted objects in %.2f minutes\n", static_cast<int>(deleted),
        static_cast<double>(SecondsBetween(end, start)) / 60.0);
  return 0;
}

// The body of the clean-up thread: deletes the rows of all threads, which earlier runs may have
// left behind, and reports the number or the failure.
int ImDelSortedObjThread(void*) {
  int32_t count = 0;
  int rc = imDelSortedObjects(1, &count);
  if (rc != 0)
    outMsgf(884, rc, static_cast<int>(count));
  else if (count > 0)
    outMsgf(820, static_cast<int>(count));
  if (InventoryAnchor* a = Anchor()) {
    pkAcquireMutex(&a->imMutex);
    // Cleared after a failure too. Exports wait in WaitForCleanup without a time limit and would
    // otherwise hang.
    a->sortDeleteActive = 0;
    pkReleaseMutex(&a->imMutex);
  }
  return rc;
}

int imStartSortedObjectsCleanup() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return -1;
  pkAcquireMutex(&a->imMutex);
  // Set before the thread begins. Set later, an export could slip in ahead of the clean-up, or a
  // quick thread could clear the flag first and leave it set for good.
  a->sortDeleteActive = 1;
  pkReleaseMutex(&a->imMutex);
  int thread = -1;
  if (pkBeginNamedThread(ImDelSortedObjThread, nullptr, nullptr, &thread, "ImDelSortedObjThread") != 0) {
    pkAcquireMutex(&a->imMutex);
    // No thread will run to clear the flag, so it is taken back here.
    a->sortDeleteActive = 0;
    pkReleaseMutex(&a->imMutex);
    return -1;
  }
  // Nobody waits for the thread to end; its state is seen through the flag alone.
  pkDetachThread(thread);
  return 0;
}
