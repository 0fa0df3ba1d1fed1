// The backup component's start-up in the server role (the volume history
// table, the last backup date, the conversion of the older table, the repair
// of an interrupted backup, the refresh thread), its control descriptors,
// and the recovery of the last backup ids from the volume history files
// (dbbackup/README.md, "Start-up").
#include <cstring>
#include <string>
#include <vector>

#include "dbbackup/ic_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"

using namespace ic;

namespace {

// The date of the newest database backup, set at start-up.
PackedDate gLastBackup{};

// The older table's rows have nine columns. Each conversion transaction moves at most eight of
// them, which bounds the log space a single transaction needs.
constexpr int kOldColumns = 9;
constexpr int kConvertBatch = 8;

// Newest first, the first full or incremental backup.
int FindLastBackup(tmTxnDesc* t, TableHandle* h) {
  // The date and time is the first key column, so a backward scan meets the newest row first and
  // can stop at the first match. With no match, gLastBackup keeps the zero date icInit gave it. A
  // failed search or fetch returns -1 and leaves the transaction for icInit to abort.
  tbScanDirection(h, -1);
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kVolHist);
    return -1;
  }
  for (;;) {
    ColumnVector c[kColumns]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchPrev(h, c, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kVolHist);
      tbCloseScan(t, h);
      return -1;
    }
    int type = tbIntColumn(c[kType], -1);
    if (type == ICVH_STORED_BACKUPFULL || type == ICVH_STORED_BACKUPINCR) {
      gLastBackup = ConvertFromTimeT(static_cast<time_t>(tbIntColumn(c[kDateTime], 0)));
      break;
    }
  }
  tbCloseScan(t, h);
  return 0;
}

// A missing table is created within the caller's transaction and then opened, so an abort in
// icInit also undoes the creation. On failure the caller still owns the transaction.
int OpenOrCreate(tmTxnDesc* t, TableHandle** h) {
  int rc = tbOpen(t, kVolHist, h);
  if (rc == TB_NO_TABLE) {
    if (icInstall(t) != 0) return -1;
    rc = tbOpen(t, kVolHist, h);
  }
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    return -1;
  }
  return 0;
}

// Whether the older table exists: 1, 0, or -1.
int OldTableExists() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    OUT_DIAG("Cannot start initialization txn for IC.~");
    return -1;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kOldVolHist, &h);
  // A missing table is an ordinary answer here: the transaction ends normally and the result is 0.
  // Only other open failures give -1.
  int exists = rc == 0 ? 1 : 0;
  if (rc != 0 && rc != TB_NO_TABLE) {
    outMsgf(101, __FILE__, __LINE__, rc, kOldVolHist);
    tmAbort(t);
    return -1;
  }
  if (EndTxn(t, __FILE__, __LINE__) != 0) return -1;
  return exists;
}

// One transaction of the conversion: up to 8 rows moved. 0 with *more set
// when rows are left, or the failure (after an abort).
int ConvertBatch(bool* more) {
  *more = false;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    OUT_DIAG("Unable to begin txn.~");
    return -1;
  }
  TableHandle* oldH = nullptr;
  TableHandle* newH = nullptr;
  int rc = tbOpen(t, kOldVolHist, &oldH);
  if (rc == 0) rc = tbOpen(t, kVolHist, &newH);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, oldH == nullptr ? kOldVolHist : kVolHist);
    tmAbort(t);
    return -1;
  }
  // The batch's rows are read first, then moved.
  struct OldRow {
    unsigned char date[6];
    std::string volume, devClass;
    int32_t type, seq;
  };
  // The rows own their texts because the fetch buffer lives for one pass of the loop only. Reading
  // them all first also means that the scan is closed before any row is deleted.
  std::vector<OldRow> rows;
  tbScanDirection(oldH, 1);
  if (tbSearchBounds(oldH, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kOldVolHist);
    tmAbort(t);
    return -1;
  }
  for (;;) {
    ColumnVector c[kOldColumns]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(oldH, c, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kOldVolHist);
      tmAbort(t);
      return -1;
    }
    // The limit is tested after a fetch succeeds, so a ninth row is read only to prove that more
    // remain and is left for the next transaction. With 20 rows the batches move 8, 8 and 4; with
    // exactly 8, the next fetch finds the end and *more stays false.
    if (rows.size() == static_cast<size_t>(kConvertBatch)) {
      *more = true;
      break;
    }
    OldRow r{};
    if (c[0].type == TB_COL_STRING && c[0].value == 6 && c[0].pointer != nullptr) std::memcpy(r.date, c[0].pointer, 6);
    if (c[1].type == TB_COL_STRING && c[1].pointer != nullptr)
      r.volume.assign(static_cast<const char*>(c[1].pointer), c[1].value);
    r.type = tbIntColumn(c[2], -1);
    r.seq = tbIntColumn(c[3], 0);
    if (c[4].type == TB_COL_STRING && c[4].pointer != nullptr)
      r.devClass.assign(static_cast<const char*>(c[4].pointer), c[4].value);
    rows.push_back(r);
  }
  tbCloseScan(t, oldH);
  // Closing the scan ended the use of the first handle, so the deletes below work through a newly
  // opened one.
  if ((rc = tbOpen(t, kOldVolHist, &oldH)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kOldVolHist);
    tmAbort(t);
    return -1;
  }
  // Table codes 4 and 5 as the insert of a new entry answers them.
  auto fail = [&](int code, int message) {
    // The caller gets 1 for a full database, 2 for a full log and 6 for anything else. The abort
    // puts back the rows this batch had already moved.
    int result = code == TB_DB_FULL ? 1 : code == TB_LOG_FULL ? 2 : 6;
    if (result == 1)
      outMsgf(4514);
    else if (result == 2)
      outMsgf(4515);
    else
      outMsgf(message, __FILE__, __LINE__, code, kVolHist);
    tmAbort(t);
    return result;
  };
  // Delete and insert share one transaction, so after a failure a row is in the old table or the
  // new one, not in both and not lost.
  for (const OldRow& r : rows) {
    ColumnVector key[kOldColumns]{};
    key[0] = tbBytesColumn(r.date, 6);
    key[1] = tbBytesColumn(r.volume.data(), r.volume.size());
    key[2] = tbInt16Column(r.type);
    key[3] = tbInt32Column(r.seq);
    key[4] = tbBytesColumn(r.devClass.data(), r.devClass.size());
    // The older table's key is its first five columns.
    rc = tbDelete(oldH, key, nullptr, 0);
    if (rc != 0) return fail(rc, 104);
    VhRow n;
    PackedDate d{r.date[0], r.date[1], r.date[2], r.date[3], r.date[4], r.date[5]};
    n.dateTime = static_cast<int32_t>(ConvertToTimeT(d));
    // A type outside 0 to 2 ends the conversion with 6, and the abort undoes the whole batch,
    // including its rows of known types.
    switch (r.type) {
      case 0: n.type = ICVH_STORED_DBDUMP; break;
      case 1: n.type = ICVH_STORED_STGREUSE; break;
      case 2: n.type = ICVH_STORED_STGDELETE; break;
      default: OUT_DIAG("Unknown volume type %d.~", r.type); tmAbort(t); return 6;
    }
    n.volumeSeq = r.seq;
    n.volume = r.volume;
    n.devClass = r.devClass;
    // A repeated key takes the next unique number, as an insert does.
    for (n.unique = 0; n.unique <= 32767; ++n.unique) {
      ColumnVector c[kColumns]{};
      BuildRow(n, c);
      rc = tbInsert(newH, c);
      if (rc != TB_DUPLICATE) break;
    }
    if (rc != 0) return fail(rc, 102);
  }
  // The transaction's text is taken while it is still open, because both messages after tmEnd
  // print it.
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  rc = tmEnd(t);
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return -1;
  }
  if (rc != TM_OK) {
    outMsgf(107, __FILE__, __LINE__, tid);
    return -1;
  }
  return 0;
}

}  // namespace

// Each batch commits by itself, so an interrupted conversion keeps what it moved and the next
// start carries on with the rest. The old table is destroyed only after a batch has found no
// further rows; until then its existence is what makes icInit call this again.
int IcConvertOldTable() {
  bool more = true;
  while (more) {
    int rc = ConvertBatch(&more);
    if (rc != 0) return rc;
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    OUT_DIAG("Unable to begin txn.~");
    return -1;
  }
  int rc = tbDestroy(t, kOldVolHist);
  if (rc != 0) {
    OUT_DIAG("Error %d deleting table %s.~", rc, kOldVolHist);
    tmAbort(t);
    return -1;
  }
  return EndTxn(t, __FILE__, __LINE__) == 0 ? 0 : -1;
}

int icInit() {
  // The order matters: the history table must exist before old rows are moved into it. Looking for
  // the last backup before the conversion misses nothing, since converted rows get only the dump,
  // reuse and delete types. Any failing step ends the start-up with -1, and the refresh thread
  // starts last, once all the others have succeeded.
  gLastBackup = PackedDate{};
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    OUT_DIAG("Cannot start initialization txn for IC.~");
    return -1;
  }
  TableHandle* h = nullptr;
  if (OpenOrCreate(t, &h) != 0 || FindLastBackup(t, h) != 0) {
    tmAbort(t);
    return -1;
  }
  if (EndTxn(t, __FILE__, __LINE__) != 0) return -1;
  int exists = OldTableExists();
  if (exists < 0) return -1;
  if (exists == 1 && IcConvertOldTable() != 0) return -1;
  // Only a negative result stops the start-up; a positive one counts as success.
  if (icRepairRestartRecord() < 0) return -1;
  return StartRefreshThread() == 0 ? 0 : -1;
}

void icHalt() {
  IcStopTrigger();
  StopRefreshThread();
}

// ===========================================================================
// Control descriptors
// ===========================================================================

icCtlDesc* IcAllocCtlDesc() {
  auto* d = static_cast<icCtlDesc*>(PK_ALLOC(sizeof(icCtlDesc)));
  if (d == nullptr) return nullptr;
  // The zeroed block lets IcFreeCtlDesc tell which pointers were ever set, so a partly filled
  // descriptor can be freed too.
  std::memset(d, 0, sizeof *d);
  d->doubleBuffer = 1;
  // The device class starts in the descriptor's own buffer. It may later point to an allocated
  // text, which is why the free compares the two pointers before releasing it.
  d->devClass = d->devClassBuf;
  return d;
}

void IcFreeCtlDesc(icCtlDesc* d) {
  if (d == nullptr) return;
  if (d->iocb != nullptr) PK_FREE(d->iocb);
  // The volume list and its names belong to the descriptor only when the operation is 0; for other
  // operations they are left alone.
  if (d->operation == 0 && d->volList != nullptr) {
    for (int s = 0; s < d->volList->numStreams && s < ICVH_MAX_STREAMS; ++s)
      if (d->volList->names[s] != nullptr) PK_FREE(d->volList->names[s]);
    PK_FREE(d->volList);
  }
  if (d->smpLsnList != nullptr) PK_FREE(d->smpLsnList);
  if (d->devClass != nullptr && d->devClass != d->devClassBuf) PK_FREE(d->devClass);
  for (void* table : d->txnTables)
    if (table != nullptr) PK_FREE(table);
  PK_FREE(d);
}

// ===========================================================================
// The last backup ids
// ===========================================================================

namespace {

// The series decides first and the operation only breaks a tie, both compared unsigned: series 5
// operation 2 is greater than series 4 operation 9. Equal ids are not greater.
bool Greater(int32_t series, int32_t operation, const HiLo64& best) {
  if (static_cast<uint32_t>(series) != best.hi) return static_cast<uint32_t>(series) > best.hi;
  return static_cast<uint32_t>(operation) > best.lo;
}

}  // namespace

int IcRecoverLastBackupIds(HiLo64* backupId, HiLo64* snapshotId) {
  HiLo64 best{}, bestSnap{};
  icvhFileQueryDesc q{};
  q.start = DATE_NONE;
  q.end = DATE_LATEST;
  q.requestCode = ICVH_ALL;
  // Each file of the list in turn until one reads to its end.
  while (IcvhOpenFileQuery(&q) == 0) {
    // The maxima are gathered per file and taken over only at that file's end, so a file that
    // fails halfway contributes nothing.
    HiLo64 fileBest{}, fileSnap{};
    int rc;
    while ((rc = IcvhGetNextVolume(&q)) == 0) {
      if ((q.type == ICVH_BACKUPFULL || q.type == ICVH_BACKUPINCR) && Greater(q.series, q.operation, fileBest))
        fileBest = HiLo64{static_cast<uint32_t>(q.operation), static_cast<uint32_t>(q.series)};
      // Snapshots are ranked by series alone, and the low half of their id stays 0.
      if (q.type == ICVH_DBSNAPSHOT && static_cast<uint32_t>(q.series) > fileSnap.hi)
        fileSnap = HiLo64{0, static_cast<uint32_t>(q.series)};
    }
    IcvhCloseFileQuery(&q);
    if (rc == ICVH_FILE_END) {
      best = fileBest;
      bestSnap = fileSnap;
      break;
    }
    q.fileName = nullptr;
  }
  // The ids from the database header are merged in last and win only when higher: a file's best of
  // series 7 against a header's 8 gives 8. If no file could be read, the header alone decides.
  // Either output pointer may be null.
  HiLo64 header{};
  uint32_t headerSnap = 0;
  icGetHeaderBackupIds(&header, &headerSnap);
  if (Greater(static_cast<int32_t>(header.hi), static_cast<int32_t>(header.lo), best)) best = header;
  if (headerSnap > bestSnap.hi) bestSnap = HiLo64{0, headerSnap};
  if (backupId != nullptr) *backupId = best;
  if (snapshotId != nullptr) *snapshotId = bestSnap;
  return 0;
}
