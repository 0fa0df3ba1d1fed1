// The list of a no-query restore (server role): the start of a client's
// request (its row made, restarted, replaced or joined, its main block
// chained) and the list builder, which runs the request as a backup query,
// writes one "Restore.Objects" row per sequential volume to read and one per
// object outside the sequential store, in the query's order, commits every
// TXNGROUPMAX rows and after each new volume row (checkpointing its query
// position in the restore's row), wakes the sinks after each commit, and
// resumes an interrupted list where its last commit left it.
#include <cstring>
#include <set>
#include <string>

#include "bitfile/bf.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_int.h"
#include "inventory/im_restore_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace im {

namespace {

int Commit(tmTxnDesc* txn) { return EndRestoreTxn(txn); }

// Turns a failed tbInsert into this module's codes, with the message already issued, so callers
// pass the result straight on. It has no success branch: call it only with a nonzero rc, as 0
// would come out as message 102 and IM_INTERNAL.
int InsertResult(int rc, const char* table) {
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return IM_DB_FULL;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return IM_LOG_FULL;
  }
  outMsgf(102, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

// Falls back to 40 when the options are absent or the value is not positive. A limit of 0 would
// make the row count test in Build true for every object and commit after each one.
int32_t TxnGroupMax() {
  const ServerOptions* o = optServerOptions();
  return o != nullptr && o->txnGroupMax > 0 ? o->txnGroupMax : 40;
}

// Polled by Build before it starts and again for each object the query returns, so a cancel or a
// sink's error ends the list at the next object, with code 24. Both fields are read under
// ctlMutex, which the caller must not hold.
bool Stop(RestoreCtl* b) {
  pkAcquireMutex(&b->ctlMutex);
  bool stop = b->sinkRc != 0 || b->cancelFlag != 0;
  pkReleaseMutex(&b->ctlMutex);
  return stop;
}

// The builder's state of one run.
struct Run {
  RestoreCtl* b;
  // The query has a transaction of its own, so that it stays open across the commits that end one
  // list transaction after another.
  tmTxnDesc* queryTxn = nullptr;
  tmTxnDesc* listTxn = nullptr;
  TableHandle* objects = nullptr;
  BackupQuery* query = nullptr;
  bool queryOpen = false;
  // Stays 1 unless a restart finds rows of an earlier list without an end row. At 0 the run also
  // reads the listed disk objects, resumes the query from its checkpoint and may list a volume a
  // second time.
  int freshList = 1;
  // It also grows for objects that needed no row of their own, and InsertRestoreObject sets it to
  // the group limit to force a commit.
  int rowCount = 0;     // rows since the last commit
  int rowsInRun = 0;    // rows inserted in this run
  // Set once the query has returned an object. Until then the query's response holds no position
  // reached by this run, so the final checkpoint is skipped.
  bool anything = false;
  uint16_t lanFree = 0, lanOnly = 0;  // volumes of this step
  // Objects outside the sequential store already listed and not yet sent
  // (a resumed query reads its checkpoint's name again).
  std::set<uint64_t> listedDisk;
  // These own the name bytes that the query's response points to after Resume, so they must stay
  // unchanged while the query may still read them.
  std::string ckptHl, ckptLl;
};

// Begins a list transaction with its locks and opens "Restore.Objects":
// 0 or the code to exit with.
int BeginList(Run& r) {
  // A failure after the begin leaves the transaction in r.listTxn, where Exit aborts it. The
  // session lock is taken before the objects lock.
  if (tmBeginNamed(__FILE__, __LINE__, &r.listTxn) != 0 || r.listTxn == nullptr) {
    r.listTxn = nullptr;
    OUT_DIAG("Error beginning restore sort transaction.~");
    return IM_INTERNAL;
  }
  int rc = LockSession(r.listTxn, xLock);
  if (rc == 0) rc = LockObjects(r.listTxn, r.b->nodeId, r.b->fsId, xLock);
  if (rc != 0) return rc;
  rc = tbOpen(r.listTxn, kRestoreObjects, &r.objects);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreObjects);
    return IM_INTERNAL;
  }
  return 0;
}

// The step's volume counts join the block's after a commit; the sinks are
// woken.
void AfterCommit(Run& r) {
  RestoreCtl* b = r.b;
  // The counts are added only after the commit, so sinks are not told of volume rows they cannot
  // read yet. The mutex is released before NotifySessions, and the step's counts are zeroed so
  // that the next commit does not add them twice.
  pkAcquireMutex(&b->ctlMutex);
  b->newLanFreeVols = static_cast<uint16_t>(b->newLanFreeVols + r.lanFree);
  b->newLanOnlyVols = static_cast<uint16_t>(b->newLanOnlyVols + r.lanOnly);
  b->totalLanFreeVols = static_cast<uint16_t>(b->totalLanFreeVols + r.lanFree);
  b->totalLanOnlyVols = static_cast<uint16_t>(b->totalLanOnlyVols + r.lanOnly);
  TRACE(TR_NQR,
        "ImBuildRestoreObjectsThread: %d LAN Free volumes and %d LAN Only volumes  client count for notification is "
        "%d LAN Free volumes and %d LAN Only volumes\n",
        r.lanFree, r.lanOnly, b->newLanFreeVols, b->newLanOnlyVols);
  pkReleaseMutex(&b->ctlMutex);
  r.lanFree = r.lanOnly = 0;
  NotifySessions(b);
}

// Checkpoints the query's position with the counts that commit with it.
int Checkpoint(Run& r) {
  const BackupQueryResponse& x = r.query->response;
  pkAcquireMutex(&r.b->ctlMutex);
  // The block's totals do not yet include this step, as AfterCommit adds it later. The row commits
  // together with the step's rows, so it needs the sum: with a total of 3 and 1 new volume in the
  // step, 4 is written.
  uint16_t lanFree = static_cast<uint16_t>(r.b->totalLanFreeVols + r.lanFree);
  uint16_t lanOnly = static_cast<uint16_t>(r.b->totalLanOnlyVols + r.lanOnly);
  pkReleaseMutex(&r.b->ctlMutex);
  return CheckPointRestore(r.listTxn, r.b, x.state, x.objType, x.hlName, x.hlLength, x.llName, x.llLength,
                           r.query->statePass, lanFree, lanOnly);
}

// Checkpoint, commit, count, wake and begin the next list transaction.
int Step(Run& r) {
  // The checkpoint goes into the same transaction as the rows it covers, so after an interruption
  // the saved position and the committed rows agree. A checkpoint committed ahead of its rows
  // would make a resumed query skip objects.
  int rc = Checkpoint(r);
  if (rc != 0) return rc;
  tmTxnDesc* txn = r.listTxn;
  // Cleared before the commit, whatever its result, so that Exit does not abort a transaction
  // already handed to Commit. The table handle was opened in that transaction and goes with it;
  // BeginList opens a new one.
  r.listTxn = nullptr;
  r.objects = nullptr;
  rc = Commit(txn);
  if (rc != 0) return rc;
  TRACE(TR_NQR, "ImBuildRestoreObjectsThread: list committed after %d rows.\n", r.rowsInRun);
  r.rowCount = 0;
  AfterCommit(r);
  return BeginList(r);
}

// The rows without a volume of an earlier list, not yet sent.
int ListedDisk(Run& r) {
  unsigned char ts[PACKED_DATE_LENGTH];
  // One key column, the restore's timestamp, serves as both lower and upper bound, which limits
  // the scan to the rows of this restore.
  ColumnVector bound[RO_KEYS]{};
  Date(bound[0], ts, r.b->restoreTs);
  if (tbSearchBounds(r.objects, bound, 1, 0, bound, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kRestoreObjects);
    return IM_INTERNAL;
  }
  ColumnVector row[RO_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while (tbFetchNext(r.objects, row, buffer, sizeof buffer) == 0)
    if (tbIntColumn(row[RO_VOL_ID], 0) == 0) r.listedDisk.insert(GetInt64(row[RO_ORIG_OBJ_ID]));
  return 0;
}

// The query's resume position from the restore's row.
int Resume(Run& r) {
  // Needs an open query, because it overwrites the response that OpenQuery's query holds and then
  // has imResetNextBackup continue from there. Build calls it only when freshList is 0.
  TableHandle* h = nullptr;
  int rc = tbOpen(r.listTxn, kRestoreSessions, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  ColumnVector row[RS_COLUMNS]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  SessionKeys(r.b, row);
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) {
    OUT_DIAG("Can't find Restore Session.~");
    return IM_INTERNAL;
  }
  if (IsNull(row[RS_CKPT_PHASE])) return 0;  // no checkpoint yet: from the start
  // Copies the column into a string, because the row's bytes lie in a buffer local to this method
  // while the response keeps pointers to the names. A null column becomes an empty name.
  auto text = [](const ColumnVector& c) {
    return c.type == TB_COL_STRING && c.pointer != nullptr
               ? std::string(static_cast<const char*>(c.pointer), c.value)
               : std::string();
  };
  r.ckptHl = text(row[RS_CKPT_HL]);
  r.ckptLl = text(row[RS_CKPT_LL]);
  BackupQueryResponse& x = r.query->response;
  x.nodeId = r.b->nodeId;
  x.fsId = r.b->fsId;
  x.state = static_cast<uint8_t>(tbIntColumn(row[RS_CKPT_STATE1], 0));
  x.objType = static_cast<uint8_t>(tbIntColumn(row[RS_CKPT_STATE2], 0));
  x.hlName = r.ckptHl.data();
  x.hlLength = static_cast<int32_t>(r.ckptHl.size());
  x.llName = r.ckptLl.data();
  x.llLength = static_cast<int32_t>(r.ckptLl.size());
  return imResetNextBackup(r.query, static_cast<uint8_t>(tbIntColumn(row[RS_CKPT_PHASE], 0)));
}

int OpenQuery(Run& r) {
  RestoreCtl* b = r.b;
  auto* q = static_cast<BackupQuery*>(PK_ALLOC(sizeof(BackupQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "BackupQuery", static_cast<int>(sizeof(BackupQuery)));
    return IM_NO_MEMORY;
  }
  std::memset(static_cast<void*>(q), 0, sizeof(BackupQuery));
  // Stored before the open is tried, so that Exit frees the memory when the open fails. queryOpen
  // is set only after a successful open, which keeps CloseQuery from closing a query that was not
  // opened.
  r.query = q;
  q->sessNodeId = b->sessNodeId;
  q->sessOwner = b->sessOwner != nullptr ? b->sessOwner : "";
  q->sessOwnerLength = static_cast<int32_t>(std::strlen(q->sessOwner));
  q->restoreOrder = 0;
  q->wantBase = 1;
  q->nodeId = b->nodeId;
  q->fsId = b->fsId;
  // Type 1 is passed on as it is, type 2 only when subdirMode is 0, and all else becomes 0. So
  // objType 2 with subdirMode 1 queries with 0.
  q->objType = static_cast<uint8_t>(b->objType == 1 ? 1 : (b->objType == 2 && b->subdirMode == 0 ? 2 : 0));
  q->hlPattern = b->hlPatterns[0].text;
  q->hlLength = b->hlPatterns[0].length;
  q->llPattern = b->llPatterns[0].text;
  q->llLength = b->llPatterns[0].length;
  // A pitDate with year 0 counts as not given and yields state 1; with a date the state is 0 and
  // the date itself is passed on below.
  q->objState = static_cast<uint8_t>(b->pitDate.year == 0 ? 1 : 0);
  // An empty owner asks for every owner's versions.
  q->ownerPattern = b->owner[0] != '\0' ? b->owner : nullptr;
  q->ownerPatternLength = static_cast<int32_t>(std::strlen(b->owner));
  q->topDirMode = b->subdirMode;
  q->pitDate = b->pitDate;
  q->noQueryRestore = 1;
  q->dirDelim = static_cast<uint8_t>(b->dirDelim);
  if (imOpenBackupQuery(r.queryTxn, q) != 0) return IM_NO_MEMORY;
  r.queryOpen = true;
  return 0;
}

// May be called twice: Build closes the query at the end of the list and Exit calls this again on
// every path, where the cleared flag makes it do nothing.
void CloseQuery(Run& r) {
  if (r.queryOpen) imCloseBackupQuery(r.query);
  r.queryOpen = false;
}

// The common exit: the transactions aborted, the query closed and freed,
// the result recorded and sourceActive cleared.
int Exit(Run& r, int code) {
  // The query is closed before the transaction it runs in is aborted. Aborting the list
  // transaction drops the rows since the last commit, and with them any checkpoint not yet
  // committed, so a restart continues from the last committed step.
  CloseQuery(r);
  if (r.query != nullptr) PK_FREE(r.query);
  r.query = nullptr;
  if (r.listTxn != nullptr) tmAbort(r.listTxn);
  if (r.queryTxn != nullptr) tmAbort(r.queryTxn);
  r.listTxn = r.queryTxn = nullptr;
  pkAcquireMutex(&r.b->ctlMutex);
  // The result must be in place before SetSourceFlag clears sourceActive and wakes the waiters, or
  // a waiter could see the builder ended without its code.
  r.b->sourceRc = code;
  pkReleaseMutex(&r.b->ctlMutex);
  SetSourceFlag(r.b, 0);
  return code;
}

int Build(Run& r) {
  RestoreCtl* b = r.b;
  // Every return from here on leaves open transactions and the query to Exit, so an error path
  // needs no cleanup of its own.
  if (Stop(b)) return 24;
  if (tmBeginNamed(__FILE__, __LINE__, &r.queryTxn) != 0 || r.queryTxn == nullptr) {
    r.queryTxn = nullptr;
    OUT_DIAG("Error beginning restore transaction.~");
    return IM_INTERNAL;
  }
  int rc = BeginList(r);
  if (rc != 0) return rc;
  if (b->restartFlag != 0) {
    // Besides its answer, this call restores nextSeqNum and the volume list from the rows present.
    // 9 means the end row exists and there is nothing left to build, 8 starts a fresh list, and 0
    // continues the earlier one.
    rc = IsSearchDone(r.listTxn, b);
    if (rc == 9) {
      pkAcquireMutex(&b->ctlMutex);
      // Raised by one although no volume row was added here. The total that Checkpoint writes to
      // the restore's row is left as it is.
      ++b->newLanFreeVols;
      pkReleaseMutex(&b->ctlMutex);
      tmAbort(r.listTxn);
      tmAbort(r.queryTxn);
      r.listTxn = r.queryTxn = nullptr;
      NotifySessions(b);
      return 0;
    }
    if (rc != 0 && rc != 8) return rc;
    r.freshList = rc == 8 ? 1 : 0;
    pkAcquireMutex(&b->ctlMutex);
    // As above, only the count for notification is raised; the sinks are woken later, by the first
    // AfterCommit.
    ++b->newLanFreeVols;
    pkReleaseMutex(&b->ctlMutex);
    if (r.freshList == 0 && (rc = ListedDisk(r)) != 0) return rc;
  }
  rc = OpenQuery(r);
  if (rc != 0) return rc;
  if (r.freshList == 0 && (rc = Resume(r)) != 0) return rc;

  const int32_t groupMax = TxnGroupMax();
  for (;;) {
    rc = imGetNextBackup(r.query);
    if (rc == 1) break;
    if (rc != 0) return rc;
    if (Stop(b)) return 24;
    r.anything = true;
    const BackupQueryResponse& x = r.query->response;
    // A member of a group brings its group's object into the list first. With groupId 500 and
    // objId 501, object 500 is inserted before 501; when the query returns 500 itself, the ids are
    // equal and it is inserted once, below.
    if ((x.groupType == 1 || x.groupType == 3) && x.groupId != 0 && x.groupId != x.objId) {
      rc = InsertRestoreObject(r.listTxn, b, x.groupId, r.objects, r.freshList, &r.rowCount, &r.lanFree, &r.lanOnly);
      if (rc != 0) return rc;
    }
    // The set is filled only on a resumed list. It keeps an object whose row still waits to be
    // sent from being listed again when the query repeats the checkpoint's name.
    if (r.listedDisk.count(x.objId) == 0) {
      rc = InsertRestoreObject(r.listTxn, b, x.objId, r.objects, r.freshList, &r.rowCount, &r.lanFree, &r.lanOnly);
      if (rc != 0) return rc;
      ++r.rowsInRun;
    }
    // Tested after both inserts, so a group's object and its member commit in the same step. The
    // count can pass the limit: with a limit of 40, a new volume row for the group sets it to 40
    // and the member on the same volume makes it 41, hence >= and not equality.
    if (r.rowCount >= groupMax && (rc = Step(r)) != 0) return rc;
  }

  // The end row.
  ColumnVector end[RO_COLUMNS]{};
  // Holds the packed timestamp for the row, so it must stay in scope until the insert.
  unsigned char ts[PACKED_DATE_LENGTH];
  Date(end[RO_RESTORE_TS], ts, b->restoreTs);
  // This number marks the list as complete. IsSearchDone expects it on the last row in key order,
  // so it must sort behind each number handed out from nextSeqNum.
  Int32(end[RO_SEQ_NUM], IM_REST_END_SEQ);
  Int32(end[RO_VOL_ID], 0);
  Int32(end[RO_VOL_OFFSET], 0);
  Int64(end[RO_ROW_OBJ_ID], 0);
  Int64(end[RO_ORIG_OBJ_ID], 0);
  Int8(end[RO_PROCESSED], 0);
  Int8(end[RO_LANFREE_PATH], 0);
  TRACE(TR_NQR, "Inserting volid=%d, seqNum=%d.\n", 0, IM_REST_END_SEQ);
  rc = tbInsert(r.objects, end);
  if (rc != 0) return InsertResult(rc, kRestoreObjects);
  // The last position commits together with the end row, so a list is not marked complete without
  // the rows before it.
  if (r.anything && (rc = Checkpoint(r)) != 0) return rc;
  CloseQuery(r);
  tmAbort(r.queryTxn);
  r.queryTxn = nullptr;
  tmTxnDesc* txn = r.listTxn;
  r.listTxn = nullptr;
  rc = Commit(txn);
  if (rc != 0) return rc;
  AfterCommit(r);
  // A restarted list may add no row because the earlier run had listed them all, so that is not
  // reported as not found. Only a first run in which no object was listed falls through to
  // IM_NOT_FOUND, with its end row already committed.
  if (r.rowsInRun > 0 || b->restartFlag != 0) {
    NotifySessions(b);
    TRACE(TR_NQR, "ImBuildRestoreObjects: Completed final notify session from build.\n");
    TRACE(TR_NQR, "Restore Source Build Thread Ending - done.\n");
    return 0;
  }
  TRACE(TR_NQR, "Restore Source Build Thread Ending - not found.\n");
  return IM_NOT_FOUND;
}

}  // namespace

// Scans the restore's rows from the last to the first. Returns 9 when the end row is there, 0 when
// rows exist without it, and IM_NOT_FOUND when there are none. On 9 it returns at once, before
// nextSeqNum and the volume list are set, so the caller must not insert rows after that.
int IsSearchDone(tmTxnDesc* txn, RestoreCtl* b) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreObjects, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreObjects);
    return IM_INTERNAL;
  }
  unsigned char ts[PACKED_DATE_LENGTH];
  ColumnVector bound[RO_KEYS]{};
  Date(bound[0], ts, b->restoreTs);
  if (tbSearchBounds(h, bound, 1, 0, bound, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kRestoreObjects);
    return IM_INTERNAL;
  }
  ColumnVector row[RO_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  bool first = true;
  while ((rc = tbFetchPrev(h, row, buffer, sizeof buffer)) == 0) {
    int32_t seq = tbIntColumn(row[RO_SEQ_NUM], 0);
    if (first) {
      if (seq == IM_REST_END_SEQ) return 9;
      // The first row read has the highest number, so new rows continue behind it: after 17 the
      // next is 18.
      b->nextSeqNum = seq + 1;
      first = false;
    }
    int32_t vol = tbIntColumn(row[RO_VOL_ID], 0);
    // Reading backwards meets a volume's newest row first. Older rows of the same volume are
    // skipped here, so the element keeps the newest offset and state. Rows with volume 0 stand for
    // objects outside the sequential store and belong to no element.
    if (vol == 0 || bfFindElement(vol, b->volList, 0) != nullptr) continue;
    auto* e = static_cast<bfVolElement*>(PK_ALLOC(sizeof(bfVolElement)));
    if (e == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bfVolElement", static_cast<int>(sizeof(bfVolElement)));
      return IM_NO_MEMORY;
    }
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->volId = vol;
    e->volOffset = tbIntColumn(row[RO_VOL_OFFSET], 0);
    // A sequence number of 0 marks a volume whose newest row is already processed.
    // InsertRestoreObject may then list it again, while a nonzero number says that an unprocessed
    // row will still cover further objects.
    e->seqNum = tbIntColumn(row[RO_PROCESSED], 0) == 1 ? 0 : seq;
    bfVolListAdd(e, b->volList);
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kRestoreObjects);
    return IM_INTERNAL;
  }
  return first ? IM_NOT_FOUND : 0;
}

// Adds what one object needs to the list: a row of its own when it has no volume to read, a volume
// row when its volume is not yet covered, or nothing. The volume list in the control block decides
// which, and the caller commits when *rowCount reaches the group limit.
int InsertRestoreObject(tmTxnDesc* txn, RestoreCtl* b, uint64_t objId, TableHandle* objects, int freshList,
                        int* rowCount, uint16_t* lanFree, uint16_t* lanOnly) {
  uint64_t aggId = 0, length = 0;
  int onDisk = 0;
  int rc = bfGetRtrvInfo(txn, 0, objId, 0, &aggId, &length, b->rtrvOrder, &onDisk);
  if (rc != 0) {
    OUT_DIAG("Error %d getting retrieve information for object %u.%u.~", rc, static_cast<unsigned>(objId >> 32),
             static_cast<unsigned>(objId));
    return IM_INTERNAL;
  }
  b->aggId.hi = static_cast<uint32_t>(aggId >> 32);
  b->aggId.lo = static_cast<uint32_t>(aggId);
  b->onDisk = onDisk;
  // An object inside an aggregate is listed under the aggregate's id, and its own id is kept in
  // the original id column. For object 901 in aggregate 900 the row holds 900 and 901.
  uint64_t sendId = aggId != 0 ? aggId : objId;
  const int32_t groupMax = TxnGroupMax();

  ColumnVector row[RO_COLUMNS]{};
  unsigned char ts[PACKED_DATE_LENGTH];
  Date(row[RO_RESTORE_TS], ts, b->restoreTs);
  Int32(row[RO_SEQ_NUM], b->nextSeqNum);
  Int8(row[RO_PROCESSED], 0);
  bfVolElement* element = nullptr;
  bool volumeRow = false;
  int32_t volId = 0, lanFreePath = 0;
  // An object of length 0 has no data to fetch from a volume, so it is listed like one on disk.
  if (onDisk != 0 || length == 0) {
    Int32(row[RO_VOL_ID], 0);
    Int32(row[RO_VOL_OFFSET], 0);
    Int64(row[RO_ROW_OBJ_ID], sendId);
    Int64(row[RO_ORIG_OBJ_ID], objId);
    Int8(row[RO_LANFREE_PATH], 0);
  } else {
    volId = bfOrderVolume(b->rtrvOrder);
    auto position = static_cast<int64_t>(bfOrderPosition(b->rtrvOrder));
    element = bfFindElement(volId, b->volList, 0);
    // A known volume needs no new row on a fresh list, while its row is unprocessed, or when its
    // offset already reaches the object. On a resumed list, a processed volume with offset 300
    // gets a second row for an object at position 450, but none for one at 250.
    if (element != nullptr &&
        (freshList != 0 || element->volOffset >= position || element->seqNum != 0)) {
      // Counted although no row is written, so that a long run of objects on one volume still
      // reaches the limit and the query's position is checkpointed.
      ++*rowCount;
      return 0;
    }
    volumeRow = true;
    Int32(row[RO_VOL_ID], volId);
    Int32(row[RO_VOL_OFFSET], element != nullptr ? element->volOffset : 0);
    // A volume row stands for the whole volume and names no object, so both ids are 0.
    Int64(row[RO_ROW_OBJ_ID], 0);
    Int64(row[RO_ORIG_OBJ_ID], 0);
    if (b->agentName[0] == '\0') {
      const ServerOptions* o = optServerOptions();
      lanFreePath = o != nullptr && o->additionalRestoreSessions != 0 ? 1 : 0;
    } else {
      int32_t pool = 0;
      int hasPath = 0;
      // The flag is 1 only if the volume's pool is found and the agent has a path to it. A failed
      // lookup is no error here and simply gives 0.
      lanFreePath =
          ssGetVolPoolId(volId, &pool) == 0 && ssLANFreePathtoPool(b->agentName, pool, &hasPath) == 0 && hasPath == 1
              ? 1
              : 0;
    }
    Int8(row[RO_LANFREE_PATH], static_cast<uint8_t>(lanFreePath));
  }
  rc = tbInsert(objects, row);
  if (rc != 0) return InsertResult(rc, kRestoreObjects);
  TRACE(TR_NQR, "InsertRestoreObject: Inserting volid=%d, seqNum=%d. lanfreepath=%d\n", volId, b->nextSeqNum,
        lanFreePath);
  // The number is used up only after a successful insert, so a failed one leaves no gap.
  int32_t seq = b->nextSeqNum++;
  if (!volumeRow) {
    ++*rowCount;
    return 0;
  }
  if (lanFreePath != 0)
    ++*lanFree;
  else
    ++*lanOnly;
  // A new volume row commits at once, so that sinks can start on it.
  *rowCount = groupMax;
  // The volume was processed and is now listed again. Its new nonzero number makes later objects
  // on it find it covered.
  if (element != nullptr) {
    element->seqNum = seq;
    return 0;
  }
  element = static_cast<bfVolElement*>(PK_ALLOC(sizeof(bfVolElement)));
  // The volume row is already inserted at this point. In the builder the error leads to Exit,
  // whose abort removes the row again.
  if (element == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfVolElement", static_cast<int>(sizeof(bfVolElement)));
    return IM_NO_MEMORY;
  }
  std::memset(static_cast<void*>(element), 0, sizeof *element);
  element->volId = volId;
  element->volOffset = 0;
  element->seqNum = seq;
  bfVolListAdd(element, b->volList);
  return 0;
}

int SetSourceFlag(RestoreCtl* b, int value) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return IM_INTERNAL;
  }
  TableHandle* h = nullptr;
  // On success restMutex is held from here, as the releases below show. ctlMutex is taken inside
  // it, so code that needs both must keep this order.
  int rc = LockAndOpenSessions(txn, &h);
  if (rc != 0) return rc;
  pkAcquireMutex(&b->ctlMutex);
  // The flag in memory changes and the waiters are woken before the table is touched, so a failed
  // update does not leave them waiting for a builder that has ended.
  b->sourceActive = value;
  if (value == 0) pkBroadcastCondition(&b->sourceEndCond);
  pkReleaseMutex(&b->ctlMutex);
  if (value == 0) NotifySourceTermination(b);
  ColumnVector upd[RS_COLUMNS]{};
  SessionKeys(b, upd);
  Int8(upd[RS_SOURCE_ACTIVE], static_cast<uint8_t>(value));
  rc = tbUpdate(h, upd, RS_SOURCE_ACTIVE);
  if (rc == 0) {
    rc = Commit(txn);
    pkReleaseMutex(&a->restMutex);
    return rc;
  }
  tmAbort(txn);
  pkReleaseMutex(&a->restMutex);
  // When the flag is cleared, a missing row means that the restore was deleted in the meantime,
  // and there is nothing left to record.
  if (rc == TB_NOT_FOUND && value == 0) return 0;
  TRACE(TR_NQR, "SetSourceFlag: Keys: nodeId=%d, fsId=%d, owner=%s, hl=%s, ll=%s, sessNodeId=%d, sessOwner=%s.\n",
        b->nodeId, b->fsId, b->owner, b->hlPatterns[0].text, b->llPatterns[0].text, b->sessNodeId,
        b->sessOwner != nullptr ? b->sessOwner : "");
  outMsgf(103, __FILE__, __LINE__, rc, kRestoreSessions);
  return IM_INTERNAL;
}

int CheckPointRestore(tmTxnDesc* txn, RestoreCtl* b, uint8_t state1, uint8_t state2, const char* hl, int32_t hlLen,
                      const char* ll, int32_t llLen, uint8_t phase, uint16_t lanFreeTotal, uint16_t lanOnlyTotal) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreSessions, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  ColumnVector row[RS_COLUMNS]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // The checkpoint is written by deleting the row and inserting it again, so the whole row is read
  // first to carry over the columns not set below. Its values may point into the buffer, which
  // must stay untouched until the insert.
  rc = FetchSession(h, b, row, buffer, sizeof buffer);
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kRestoreSessions);
    return IM_INTERNAL;
  }
  ColumnVector key[RS_COLUMNS]{};
  SessionKeys(b, key);
  rc = tbDelete(h, key, nullptr, 0);
  if (rc != 0) {
    if (rc == TB_LOG_FULL)
      outMsgf(130);
    else
      outMsgf(104, __FILE__, __LINE__, rc, kRestoreSessions);
    // Every failure comes back as IM_INTERNAL, also a full database or log, which only the message
    // tells apart. After a failed insert the row is already deleted in this transaction, so the
    // caller must abort and not commit.
    return IM_INTERNAL;
  }
  SessionKeys(b, row);
  Int8(row[RS_CKPT_STATE1], state1);
  Int8(row[RS_CKPT_STATE2], state2);
  Text(row[RS_CKPT_HL], hl, hlLen);
  Text(row[RS_CKPT_LL], ll, llLen);
  Int8(row[RS_CKPT_PHASE], phase);
  Int16(row[RS_LANFREE_VOLS], static_cast<int16_t>(lanFreeTotal));
  Int16(row[RS_LANONLY_VOLS], static_cast<int16_t>(lanOnlyTotal));
  rc = tbInsert(h, row);
  if (rc == 0) return 0;
  if (rc == TB_DB_FULL)
    outMsgf(131);
  else if (rc == TB_LOG_FULL)
    outMsgf(130);
  else
    outMsgf(102, __FILE__, __LINE__, rc, kRestoreSessions);
  return IM_INTERNAL;
}

int ImBuildRestoreObjectsThread(void* argument) {
  // The control block must outlive this thread's use of it, up to the end of SetSourceFlag. The
  // thread's own return value is 0 in each case; the real result is left in sourceRc by Exit.
  auto* b = static_cast<RestoreCtl*>(argument);
  TRACE(TR_NQR, "Restore Source Build Thread Starting.\n");
  Run r;
  r.b = b;
  int code = Build(r);
  Exit(r, code);
  return 0;
}

}  // namespace im

using namespace im;

int imBeginRestoreList(RestoreCtl* b, int* thread) {
  if (thread != nullptr) *thread = 0;
  InventoryAnchor* a = Anchor();
  if (a == nullptr || b == nullptr || b->nodeNames == nullptr) return IM_INTERNAL;
  tmTxnDesc* txn = nullptr;
  TableHandle* h = nullptr;
  // On success this hands back an open transaction with restMutex held, so each later return must
  // end the one and release the other.
  int rc = BeginWithSessions(b, &txn, &h);
  if (rc != 0) return rc;
  ColumnVector keys[RS_COLUMNS]{};
  SessionKeys(b, keys);
  rc = SetupNewRestore(txn, h, keys, b);
  // 1 says that the restore's row exists already; the second call then decides between restart,
  // replacement and joining. Any other nonzero code skips it and ends the request.
  if (rc == 1) {
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = HandleExistingRestore(txn, h, keys, buffer, sizeof buffer, b);
  }
  if (rc != 0) {
    tmAbort(txn);
    pkReleaseMutex(&a->restMutex);
    return rc;
  }
  // Committed before the thread starts, because the builder works in transactions of its own and
  // must find the restore's row.
  rc = Commit(txn);
  if (rc != 0) {
    pkReleaseMutex(&a->restMutex);
    return rc;
  }
  bool joined = b->isAdditional != 0;
  if (!joined) {
    // Registered while restMutex is still held, and only for the session that builds the list. A
    // joining session starts no builder and returns 0 with *thread left at 0.
    b->registered = 1;
    ImInsertRestCtlP(b, nullptr);
  }
  // Must be released before the thread is started, since both the builder's exit and the failure
  // path below go through SetSourceFlag, which takes restMutex again.
  pkReleaseMutex(&a->restMutex);
  if (joined) return 0;
  int number = 0;
  if (pkBeginNamedThread(ImBuildRestoreObjectsThread, b, nullptr, &number, "ImBuildRestoreObjectsThread") != 0) {
    OUT_DIAG("Unable to start the restore list thread.~");
    pkAcquireMutex(&b->ctlMutex);
    // No builder will run its Exit, so its last steps are done here in the same order: first the
    // result, then the flag that wakes the waiters.
    b->sourceRc = IM_INTERNAL;
    pkReleaseMutex(&b->ctlMutex);
    SetSourceFlag(b, 0);
    return IM_INTERNAL;
  }
  if (thread != nullptr) *thread = number;
  return 0;
}

namespace {

enum class ListState { kOpen, kFinished, kGone };

// The state of the list of the restore of `ts`: finished when its end row
// is there and every other row is processed (a row without a volume goes
// when it is sent), gone when no row is left at all (another session of the
// restore deleted the finished list, or it was cancelled), else open. 0
// with *state set, or 19 after the message.
int ListFinished(PackedDate ts, ListState* state) {
  *state = ListState::kOpen;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0 || txn == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return IM_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreObjects, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreObjects);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  unsigned char bytes[PACKED_DATE_LENGTH];
  ColumnVector bound[RO_KEYS]{};
  Date(bound[0], bytes, ts);
  if (tbSearchBounds(h, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kRestoreObjects);
    tmAbort(txn);
    return IM_INTERNAL;
  }
  // The three flags together give the state. Rows 1 and 2 processed but no end row still count as
  // open, because the builder may add more.
  bool end = false, open = false, any = false;
  ColumnVector row[RO_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // One unprocessed row settles the answer, so the scan stops there. The end row is exempt from
  // that test, as Build writes it with its processed column at 0.
  while (!open && (rc = tbFetchNext(h, row, buffer, sizeof buffer)) == TB_OK) {
    any = true;
    if (tbIntColumn(row[RO_SEQ_NUM], 0) == IM_REST_END_SEQ)
      end = true;
    else if (tbIntColumn(row[RO_PROCESSED], 0) != 1)
      open = true;
  }
  // The transaction only reads, so it is aborted on success too; rc still holds the result of the
  // last fetch.
  tmAbort(txn);
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kRestoreObjects);
    return IM_INTERNAL;
  }
  *state = open ? ListState::kOpen : end ? ListState::kFinished : any ? ListState::kOpen : ListState::kGone;
  return 0;
}

}  // namespace

// Returns 0 both when the restore was deleted and when it stays because its list is still open;
// only *deleted tells the two apart. It is also set to 1 when another session had already removed
// the list.
int imDeleteFinishedRestore(RestoreCtl* b, int* deleted) {
  if (deleted != nullptr) *deleted = 0;
  if (b == nullptr || b->nodeNames == nullptr) return 0;
  ListState state = ListState::kOpen;
  int rc = ListFinished(b->restoreTs, &state);
  if (rc != 0 || state == ListState::kOpen) {
    TRACE(TR_NQR, "imDeleteFinishedRestore: the list is %s; the restore stays.\n",
          rc != 0 ? "unreadable" : "not sent to its end");
    return rc;
  }
  // A list already gone leaves nothing to delete (its row went with it, and
  // the keys may name a newer restore by now).
  if (state == ListState::kGone) {
    if (deleted != nullptr) *deleted = 1;
    return 0;
  }
  // Gives the first pattern, the same one OpenQuery searches with, or an empty text of length 0
  // when there is none, so that no null name is passed on.
  auto first = [](const RestoreName* list, int32_t* length) {
    *length = list != nullptr && list[0].text != nullptr ? list[0].length : 0;
    return *length > 0 ? list[0].text : "";
  };
  int32_t hlLen = 0, llLen = 0;
  const char* hl = first(b->hlPatterns, &hlLen);
  const char* ll = first(b->llPatterns, &llLen);
  const char* sessOwner = b->sessOwner != nullptr ? b->sessOwner : "";
  // The timestamp goes along with the names because the same keys can belong to a newer restore.
  rc = DelRestoreObjects(b->nodeId, b->fsId, b->owner, static_cast<int32_t>(std::strlen(b->owner)), hl, hlLen, ll,
                         llLen, b->sessNodeId, sessOwner, static_cast<int32_t>(std::strlen(sessOwner)), b->restoreTs);
  if (rc == 0 && deleted != nullptr) *deleted = 1;
  return rc;
}
