// Database backup: full, incremental and snapshot backups as the background
// process "Database Backup" on a thread of its own. The backup transaction
// writes, for every group of 1024 pages, a space-map record that fixes which
// pages are copied (a full or incremental backup clears the changed-page
// bits in the same change), flushes the buffer pool, copies the pages into
// the backup stream, and at a consistency point adds the log records that
// make the copy consistent; the volumes written, the backup id and the
// header page's changes commit with it. See dbbackup/README.md ("Database
// backup").
#include <cstdio>
#include <cstring>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "database/db.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_backup_int.h"
#include "dbbackup/ic_copy.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

namespace {

constexpr int kSmpPages = 1024;
// Incrementals that one full backup can carry: once the low half of the backup id reaches 32,
// icStartBackup refuses a further one or, for a trigger, makes it a full backup. kSeriesSlots
// follows from it, being the full backup plus 32 incrementals.
constexpr int kMaxIncrementals = 32;
// 24 bytes of fixed fields and 33 log positions of 8 bytes each: 24 + 33 * 8 = 288. A change to
// kSeriesSlots must change this size as well.
constexpr int kSeriesRecordSize = 288;
constexpr int kSeriesSlots = 33;

// Guards gRunning. The pointer is set before the process is announced and cleared before the
// control block is freed, so whoever holds the mutex sees either a live block or null.
MutexHandle gMutex = nullptr;
ic::BackupCtl* gRunning = nullptr;

// The function-local static makes the mutex on the first call alone, even when several threads
// arrive together, so each user of gMutex calls this first.
void EnsureMutex() {
  static int once = [] {
    pkCreateMutex(&gMutex);
    return 0;
  }();
  (void)once;
}

// Bits count from the high end of each byte: for i = 10 the byte is map[1] and the mask is 0x80 >>
// 2 = 0x20.
bool TestBit(const unsigned char* map, int i) { return (map[i / 8] & (0x80 >> (i % 8))) != 0; }

uint32_t Seconds(PackedDate date) { return static_cast<uint32_t>(ConvertToTimeT(date)); }

// Works on a partly filled block, because icStartBackup zeroes it and each pointer is tested.
// CopyAndEnd stores volsUsed in the name list too, so the loop skips that entry and the list is
// freed once, below it.
void FreeCtl(ic::BackupCtl* c) {
  if (c == nullptr) return;
  if (c->iocb != nullptr) ic::IcCopyFreeIocb(c->iocb);
  if (c->volumes != nullptr) PK_FREE(c->volumes);
  // The streams a backup by volume finished before its last one.
  for (int32_t i = 0; i < c->volList.numStreams && i < ICVH_MAX_STREAMS; ++i)
    if (c->volList.names[i] != nullptr && c->volList.names[i] != c->volsUsed) PK_FREE(c->volList.names[i]);
  if (c->volsUsed != nullptr) PK_FREE(c->volsUsed);
  if (c->smpLsns != nullptr) PK_FREE(c->smpLsns);
  if (c->tsns != nullptr) PK_FREE(c->tsns);
  if (c->undoLsns != nullptr) PK_FREE(c->undoLsns);
  PK_FREE(c);
}

// Writes a control record (Header, DbDataEnd, LogRedoEnd or Trailer).
int WriteControlRec(ic::BackupCtl* c, int type) {
  TRACE(TR_ICBACK, "Writing control record type %d.\n", type);
  unsigned char e[ic::kHeaderEntrySize];
  std::memset(e, 0, sizeof(e));
  int length = ic::kEndEntrySize;
  if (type == ic::kHeader) {
    length = ic::kHeaderEntrySize;
    ic::Put32(e, Seconds(c->date));
    ic::Put32(e + 4, 1);
    ic::Put32(e + 8, static_cast<uint32_t>(c->series));
    ic::Put32(e + 12, static_cast<uint32_t>(c->incremental));
    ic::Put32(e + 16, static_cast<uint32_t>(c->backupType));
    ic::Put32(e + 20, static_cast<uint32_t>(c->logMode));
    ic::Put32(e + 24, logGetEpoch());
    ic::Put32(e + 28, static_cast<uint32_t>(c->logCapacity));
    ic::PutLsn(e + 32, c->icrfLsn);
    ic::PutLsn(e + 40, c->dumpTailLsn);
    ic::Put32(e + 48, static_cast<uint32_t>(c->dbCapacity));
    ic::Put32(e + 52, static_cast<uint32_t>(c->numPages));
    ic::Put32(e + 56, c->pageStart);
    ic::Put32(e + 60, c->pageEnd);
  } else if (type == ic::kDbDataEnd || type == ic::kLogRedoEnd || type == ic::kTrailer) {
    // In a backup by volume the DbDataEnd of each stream but the last carries a zero position,
    // since MakeBackupConsistent sets consistencyLsn only after BackupDbData has returned.
    ic::Put32(e, static_cast<uint32_t>(pkNow()));
    ic::Put32(e + 4, 1);
    if (type == ic::kDbDataEnd) ic::PutLsn(e + 8, c->consistencyLsn);
  } else {
    OUT_DIAG("Unknown record type %d.~", type);
    return 6;
  }
  int rc = ic::IcCopyRecordToStream(c->iocb, type, e, length, Lsn{}, type == ic::kHeader || type == ic::kTrailer);
  if (rc != 0) return rc;
  // The cancel flag is looked at after the record has gone to the stream, so 12 here means that
  // the record was written but the backup must stop.
  return c->cancel != 0 ? 12 : 0;
}

int RedoSink(void* context, Lsn lsn, const unsigned char* record, int length) {
  auto* c = static_cast<ic::BackupCtl*>(context);
  c->redoRecords += 1;
  return ic::IcCopyRecordToStream(c->iocb, ic::kLogRedo, record, length, lsn, 0);
}

int UndoSink(void* context, Lsn lsn, const unsigned char* record, int length) {
  auto* c = static_cast<ic::BackupCtl*>(context);
  c->undoRecords += 1;
  return ic::IcCopyRecordToStream(c->iocb, ic::kLogUndo, record, length, lsn, 0);
}

// The page range of database volume `number` as the current stream's.
int SetVolumeRange(ic::BackupCtl* c, int32_t number) {
  // Database volumes are numbered from 1, and the range includes both its ends. On failure the
  // fields of the previous volume stay as they were.
  int32_t first = 0, last = 0;
  int rc = lvmPageRangeForDisk(LVM_DB, number, &first, &last);
  if (rc != 0 || first < 0 || last < first) {
    OUT_DIAG("Rc=%d from lvm.~", rc);
    return 6;
  }
  c->currentVolume = number;
  c->pageStart = static_cast<uint32_t>(first);
  c->pageEnd = static_cast<uint32_t>(last);
  return 0;
}

// A backup by volume ends the stream of one database volume (its DbDataEnd
// carries no consistency position: the log records go to the last stream
// alone), keeps that stream's volumes and begins the next volume's stream.
int NextVolumeStream(ic::BackupCtl* c) {
  int rc = WriteControlRec(c, ic::kDbDataEnd);
  if (rc == 0) rc = WriteControlRec(c, ic::kLogRedoEnd);
  if (rc == 0) rc = WriteControlRec(c, ic::kTrailer);
  if (rc == 0) rc = ic::IcCopyNewStream(c->iocb);
  if (rc != 0) return rc;
  // numStreams counts the stream being written, so the one just ended has index numStreams - 1:
  // the first volume's list goes to slot 0. The index stays inside the arrays because
  // icStartBackup refuses more than ICVH_MAX_STREAMS database volumes.
  int32_t stream = c->volList.numStreams - 1;
  int32_t count = 0;
  ic::IcCopyGetVolsUsed(c->iocb, &c->volList.names[stream], &count);
  c->volList.count[stream] = count;
  c->volList.total += count;
  if (count == 0) {
    OUT_DIAG("The backup stream of database volume %d reported no volume written.~", c->currentVolume);
    return 6;
  }
  // Raised only once the ended stream is known to have volumes. CopyAndEnd relies on it to find
  // the slot of the last stream.
  c->volList.numStreams += 1;
  TRACE(TR_ICBACK, "Stream %d of the backup ended on %d volume(s).\n", stream + 1, count);
  // The range must be set before the header is written, as the header carries pageStart and
  // pageEnd of the volume that follows.
  rc = SetVolumeRange(c, c->currentVolume + 1);
  if (rc == 0) rc = WriteControlRec(c, ic::kHeader);
  return rc;
}

// The page copy: every page the space-map records name, in ascending order.
// A backup by volume writes one stream per database volume, each over that
// volume's page range.
int BackupDbData(ic::BackupCtl* c) {
  // A batch is what fits the stream buffer, but no more than the batch array below can hold.
  int perBatch = c->bufferSize / ic::kPageSize;
  if (perBatch > ic::kBatchPages) perBatch = ic::kBatchPages;
  c->volList.numStreams = 1;
  int rc = 0;
  if (c->byVol != 0) {
    rc = SetVolumeRange(c, 1);
    if (rc != 0) return rc;
  } else {
    c->pageStart = 0;
    // pageEnd is the last page itself, not one past it; an empty database gets 0 instead of an
    // unsigned wrap from -1.
    c->pageEnd = c->dbCapacity > 0 ? static_cast<uint32_t>(c->dbCapacity - 1) : 0;
  }
  rc = WriteControlRec(c, ic::kHeader);
  if (rc != 0) return rc;
  TRACE(TR_ICBACK, "Copying database pages.\n");
  // Counted in full batches, not pages: 12800 pages to copy give a progress message every 100
  // batches, and 1024 pages or fewer every 32. A message also goes out when more than 30 seconds
  // have passed since the last one, tested after a full batch.
  int reportEvery = c->numPages > 1024 ? c->numPages / 128 : 32;
  if (reportEvery < 1) reportEvery = 1;
  int sinceReport = 0;
  int64_t lastReport = pkMonotonicMs();
  uint32_t batch[ic::kBatchPages];
  int count = 0;
  // Sends the collected pages and empties the batch. Cancel is tested before each send, and
  // pagesCopied grows only after a successful one, so the progress shown does not count pages that
  // failed.
  auto send = [&]() -> int {
    if (c->cancel != 0) return 12;
    int sent = ic::IcCopyBatchToStream(c->iocb, batch, count);
    if (sent != 0) return sent;
    c->pagesCopied += count;
    count = 0;
    return 0;
  };
  unsigned char changed[128], alloc[128];
  for (int32_t group = 0; group < c->smpCount; ++group) {
    // The bitmaps come from the records LogSpaceMaps logged, not from the space maps as they are
    // now: pages changed since then do not alter the set, and their changes reach the backup
    // through the redo records.
    if (ic::IcReadSpaceMapRecordOf(c, group, changed, alloc) != 0) return 6;
    int32_t first = group * kSmpPages;
    // The last group may be partial: with 2500 pages, group 2 starts at page 2048 and has 452
    // pages, and the bits beyond them are ignored.
    int pages = c->dbCapacity - first < kSmpPages ? c->dbCapacity - first : kSmpPages;
    for (int i = 0; i < pages; ++i) {
      const uint32_t page = static_cast<uint32_t>(first + i);
      // An incremental backup (type 2) takes only pages with the changed bit; a full or snapshot
      // backup takes pages with either bit set.
      if (TestBit(changed, i) || (c->backupType != 2 && TestBit(alloc, i))) {
        batch[count++] = page;
        if (count >= perBatch) {
          rc = send();
          if (rc != 0) return rc;
          ++sinceReport;
          if (sinceReport >= reportEvery || pkMonotonicMs() - lastReport > 30000) {
            outMsgf(4554, c->pagesCopied, c->numPages);
            sinceReport = 0;
            lastReport = pkMonotonicMs();
          }
        }
      }
      // This stands outside the copy test so that the stream also changes when the volume's last
      // page is not itself copied. The partial batch has to go out first, or its pages would land
      // in the next volume's stream. The last volume is not ended here: MakeBackupConsistent and
      // CopyAndEnd finish its stream.
      if (c->byVol != 0 && page >= c->pageEnd && c->currentVolume < c->dbVolumes) {
        if (count > 0) {
          rc = send();
          if (rc != 0) return rc;
        }
        rc = NextVolumeStream(c);
        if (rc != 0) return rc;
      }
    }
  }
  if (count > 0) return send();
  return 0;
}

// Runs after the last page is copied. The redo records from the log head at the start up to the
// consistency point cover what changed while pages were being read, and the undo records cover the
// transactions that IcConsistencyPoint reported. The stream order is DbDataEnd, redo records,
// LogRedoEnd, undo records, Trailer.
int MakeBackupConsistent(ic::BackupCtl* c) {
  TRACE(TR_ICBACK, "Locating consistency point.\n");
  // Must precede the DbDataEnd record, which carries consistencyLsn. The two arrays it hands back
  // belong to the control block and are released by FreeCtl.
  int rc = IcConsistencyPoint(&c->consistencyLsn, &c->txnCount, &c->tsns, &c->undoLsns);
  if (rc != 0) return rc;
  TRACE(TR_ICBACK, "Collecting consistency information.\n");
  if (c->cancel != 0) return 12;
  rc = WriteControlRec(c, ic::kDbDataEnd);
  if (rc == 0) rc = IcCopyRedoLog(c->icrfLsn, c->consistencyLsn, &c->cancel, RedoSink, c);
  if (rc == 0) rc = WriteControlRec(c, ic::kLogRedoEnd);
  if (rc == 0)
    rc = IcCopyUndoLog(c->txnCount, c->tsns, c->undoLsns, tmGetTsn(c->transaction), &c->cancel, UndoSink, c);
  if (rc == 0) rc = WriteControlRec(c, ic::kTrailer);
  return rc;
}

// The space-map records of every group, the pages to copy counted.
int LogSpaceMaps(ic::BackupCtl* c) {
  // Rounds up, so that a partial last group gets a record: 2500 pages give (2500 + 1023) / 1024 =
  // 3 groups. The allocation below asks for at least one element, so an empty database does not
  // request zero bytes.
  c->smpCount = (c->dbCapacity + kSmpPages - 1) / kSmpPages;
  c->smpLsns = static_cast<Lsn*>(PK_ALLOC(sizeof(Lsn) * static_cast<size_t>(c->smpCount > 0 ? c->smpCount : 1)));
  if (c->smpLsns == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Smp rec list", static_cast<int>(sizeof(Lsn)) * c->smpCount);
    return 3;
  }
  c->numPages = 0;
  for (int32_t group = 0; group < c->smpCount; ++group) {
    int32_t toCopy = 0;
    int rc = IcLogSpaceMap(c->transaction, group, c->backupType, &c->smpLsns[group], &toCopy);
    if (rc != 0) {
      outMsgf(130);
      return 2;
    }
    // The total is complete before BackupDbData starts, which needs it for the header record and
    // for the progress interval.
    c->numPages += toCopy;
    if (c->cancel != 0) return 12;
  }
  return 0;
}

// Copies the pages and the log, ends the stream and keeps the volumes.
int CopyAndEnd(ic::BackupCtl* c) {
  int rc = 0;
  // The read mode is put back only if it could be set, and before rc is looked at, so a failed or
  // cancelled copy does not leave the volumes in mode 2. The log gets the same treatment below.
  int modeSet = lvmSetReadMode(LVM_DB, 2) == 0;
  rc = BackupDbData(c);
  if (modeSet) lvmSetReadMode(LVM_DB, 3);
  if (rc == 0) {
    int logModeSet = lvmSetReadMode(LVM_LOG, 2) == 0;
    rc = MakeBackupConsistent(c);
    if (logModeSet) lvmSetReadMode(LVM_LOG, 3);
  }
  if (rc != 0) return rc;
  rc = ic::IcCopyEnd(c->iocb);
  if (rc != 0) {
    // Released and cleared here because the stream has already been through IcCopyEnd; AbortBackup
    // would otherwise see a live iocb and end it a second time.
    ic::IcCopyFreeIocb(c->iocb);
    c->iocb = nullptr;
    return rc;
  }
  int32_t count = 0;
  // The volume list has to be fetched while the iocb still exists. From here volsUsed and the last
  // entry of volList name the same list, which is why FreeCtl compares the two pointers.
  ic::IcCopyGetVolsUsed(c->iocb, &c->volsUsed, &count);
  const int32_t last = c->volList.numStreams - 1;
  c->volList.count[last] = count;
  c->volList.names[last] = c->volsUsed;
  c->volList.total += count;
  if (TR_ENABLED(TR_ICBACK)) {
    TrPrintf(__FILE__, __LINE__, "Backup copied %d pages, %lld stream bytes, %d redo and %d undo records.\n",
             c->pagesCopied, static_cast<long long>(c->iocb->bytesWritten), c->redoRecords, c->undoRecords);
    ic::IcCopyTraceStats(c->iocb, 0);
  }
  ic::IcCopyFreeIocb(c->iocb);
  c->iocb = nullptr;
  if (count == 0) {
    OUT_DIAG("The backup stream reported no volume written.~");
    return 6;
  }
  return 0;
}

// Rewrites a volume-list record (and the records a list record names) at
// the head of the log.
int MoveLogRecord(Lsn lsn, Lsn* newLsn) {
  // Accepts only a record with owner 2 and type 13 that is long enough for its 24 fixed bytes. The
  // buffer is on the heap and belongs to this call, so the recursion below does not overwrite the
  // record being edited.
  std::vector<unsigned char> r(8192);
  int owner = 0, length = 0;
  if (logRead(lsn, r.data(), static_cast<int>(r.size()), &owner, &length) != 0) {
    OUT_DIAG("Error reading IC volume history log record.~");
    return 6;
  }
  if (owner != 2 || length < 24 || r[0] != 13) {
    OUT_DIAG("Invalid log record: owner=%d, type=%.2X.~", owner, length > 0 ? r[0] : 0);
    return 6;
  }
  // This flag marks a list record, whose entries are positions of further records. They are moved
  // first, so that the list is written with their new positions.
  if ((r[1] & 2) != 0) {
    uint32_t classLen = ic::Get32(&r[12]);
    uint32_t entries = ic::Get32(&r[20]);
    size_t at = 24 + classLen;
    // The entries must lie inside the record before any is followed: a class name length of 10 and
    // 3 entries put them at byte 34 and need a length of at least 34 + 24 = 58.
    if (at + 8 * static_cast<size_t>(entries) > static_cast<size_t>(length)) {
      OUT_DIAG("Invalid log record: owner=%d, type=%.2X.~", owner, r[0]);
      return 6;
    }
    for (uint32_t i = 0; i < entries; ++i) {
      Lsn moved{};
      int rc = MoveLogRecord(ic::GetLsn(&r[at + 8 * i]), &moved);
      if (rc != 0) return rc;
      ic::PutLsn(&r[at + 8 * i], moved);
    }
  }
  return logWrite(2, r.data(), length, newLsn) == 0 ? 0 : 6;
}

// The roll-forward series record with this backup's volume list.
int UpdateRFVolumeList(ic::BackupCtl* c) {
  IcRestartState restart{};
  IcReadRestartState(&restart);
  unsigned char s[kSeriesRecordSize];
  std::memset(s, 0, sizeof(s));
  // A full backup starts a new series record, as does an incremental one when the restart state
  // names none. Otherwise the existing record is read, checked and extended by one slot.
  bool fresh = c->backupType == 1 || (restart.volHistLsn.lo == 0 && restart.volHistLsn.hi == 0);
  if (!fresh) {
    int owner = 0, length = 0;
    if (logRead(restart.volHistLsn, s, sizeof(s), &owner, &length) != 0) {
      OUT_DIAG("Error reading IC volume history log record.~");
      return 6;
    }
    if (owner != 2 || s[0] != 12 || length != kSeriesRecordSize) {
      OUT_DIAG("Invalid log record: owner=%d, type=%.2X, length=%d, read=%d.~", owner, s[0], kSeriesRecordSize,
               length);
      return 6;
    }
  } else {
    s[0] = 12;
    ic::Put32(s + 4, 1);
  }
  int32_t backups = static_cast<int32_t>(ic::Get32(s + 16));
  if (backups >= kSeriesSlots) {
    // Every slot holds a backup of the series: a further one has no room.
    OUT_DIAG("The backup series record holds %d backups already.~", backups);
    return 6;
  }
  // The lists of the earlier backups in the series are rewritten first, and each slot takes the
  // new position, so the record written below refers only to the moved copies.
  for (int32_t i = 0; i < backups; ++i) {
    Lsn moved{};
    int rc = MoveLogRecord(ic::GetLsn(s + 24 + 8 * i), &moved);
    if (rc != 0) return rc;
    ic::PutLsn(s + 24 + 8 * i, moved);
  }
  Lsn listLsn{};
  int rc = IcWriteVolHistLogRec(&c->volList, c->devClass, &listLsn);
  if (rc != 0) return 6;
  // With no earlier backups the list goes to byte 24 and the count becomes 1; the first
  // incremental then uses byte 32 and makes it 2. The slot test above keeps the last one at 24 + 8
  // * 32 = 280, within the 288 bytes.
  ic::PutLsn(s + 24 + 8 * backups, listLsn);
  ic::Put32(s + 16, static_cast<uint32_t>(backups + 1));
  ic::Put32(s + 20, ic::Get32(s + 20) + static_cast<uint32_t>(c->volList.total));
  ic::Put32(s + 8, static_cast<uint32_t>(c->series));
  ic::Put32(s + 12, static_cast<uint32_t>(c->incremental));
  // The position of the new record is kept in the control block: DoBackup logs it in the
  // transaction, and the thread puts it into the restart state after the commit.
  return logWrite(2, s, kSeriesRecordSize, &c->volHistLsn) == 0 ? 0 : 6;
}

// A failed write of the restart state is not returned to the caller but goes to pkAbort, with an
// id naming the place of the call.
void WriteRestartOrStop(IcRestartState* restart, const char* id) {
  if (IcWriteRestartState(restart) != 0) {
    OUT_DIAG("Unable to write image copy restart record.~");
    pkAbort(id);
  }
}

// Where a backup starts: the tail it keeps, the head of the log, the log
// mode and the sizes of the database and the log.
void TakeStartPoint(ic::BackupCtl* c) {
  IcFixBackupTail(&c->dumpTailLsn);
  // Taken before the space maps are logged and the first page is read, because the redo copy
  // starts here: a later start would miss changes made to pages already copied.
  c->icrfLsn = logHeadLsn();
  c->logMode = icGetLogMode();
  // The capacity is fixed once for the whole backup; the number of groups, the page ranges and the
  // header all derive from this value.
  c->dbCapacity = IcDatabaseCapacity();
  c->logCapacity = lvmQueryAssigned(LVM_LOG);
  char a[32], b[32];
  TRACE(TR_ICBACK, "DumpTailLsn=%s, IcrfLsn=%s\n", logPrtLsn(c->dumpTailLsn, a), logPrtLsn(c->icrfLsn, b));
}

// The date of the last complete backup set to this one's: 0, or 2 after
// message 130.
int UpdateBackupDate(ic::BackupCtl* c) {
  if (IcUpdateBackupDate(c->transaction, static_cast<int32_t>(Seconds(c->date))) != 0) {
    outMsgf(130);
    return 2;
  }
  return 0;
}

int DoBackup(ic::BackupCtl* c) {
  TakeStartPoint(c);
  HiLo64 id{};
  IcGetBackupId(&id);
  // A full backup opens the next series and an incremental one continues the current series: from
  // id 7/3, a full backup becomes 8/0 and an incremental 7/4.
  if (c->backupType == 1) {
    c->series = static_cast<int32_t>(id.hi) + 1;
    c->incremental = 0;
  } else {
    c->series = static_cast<int32_t>(id.hi);
    c->incremental = static_cast<int32_t>(id.lo) + 1;
  }
  HiLo64 next{};
  next.hi = static_cast<uint32_t>(c->series);
  next.lo = static_cast<uint32_t>(c->incremental);
  if (IcUpdateBackupId(c->transaction, next) != 0 ||
      (c->backupType == 1 && IcUpdateFullBackupReq(c->transaction, 0) != 0)) {
    outMsgf(130);
    return 2;
  }
  // The stream is opened before LogSpaceMaps, so a request that fails here has not yet touched the
  // changed-page bits.
  int rc = ic::IcCopyInit(Seconds(c->date), c->backupType, c->series, c->incremental, 1, c->bufferSize, c->devClass,
                          c->volumes, c->scratch, c->compress, 1, ic::kWriteOp, c->doubleBuffer, &c->iocb);
  if (rc != 0) return rc;
  rc = LogSpaceMaps(c);
  if (rc != 0) return rc;
  Lsn allOnes{};
  allOnes.lo = allOnes.hi = 0xFFFFFFFFu;
  IcSetAnchorIcbuLsn(allOnes);
  TRACE(TR_ICBACK, "Flushing buffer pool.\n");
  // Redo is copied only from icrfLsn on, so changes older than that have to be in the pages on
  // disk before the copy reads them.
  dbForceFlush();
  if (IcSetIcbuLsn(c->transaction, logHeadLsn()) != 0) {
    outMsgf(130);
    return 2;
  }
  rc = CopyAndEnd(c);
  if (rc != 0) return rc;
  rc = IcUpdateVolumeHistory(c->transaction, &c->volList, c->backupType == 1 ? ICVH_BACKUPFULL : ICVH_BACKUPINCR,
                             c->devClass, 0, c->series, c->incremental, c->date);
  // Codes 1 and 2 have messages of their own in FailureMessage; other failures are reported as 6.
  if (rc != 0) return rc == 1 || rc == 2 ? rc : 6;
  if (c->logMode == 2) {
    IcRestartState restart{};
    IcReadRestartState(&restart);
    // The phase is written straight to the restart state, not through the transaction, so aborting
    // does not undo it. It is set before the log records are moved; AbortBackup puts it back to 0
    // on failure, and the thread does so after the commit.
    restart.backupPhase = 1;
    WriteRestartOrStop(&restart, "ICBACK043");
    rc = UpdateRFVolumeList(c);
    if (rc != 0) return rc;
    // The consistency point becomes the new dump tail. This comes after UpdateRFVolumeList, which
    // has by then rewritten the series' older volume lists at the head of the log.
    if (IcUpdateDumpTailLsn(c->transaction, c->consistencyLsn) != 0 ||
        IcUpdateVolHistLsn(c->transaction, c->volHistLsn) != 0) {
      outMsgf(130);
      return 2;
    }
  }
  TRACE(TR_ICBACK, "Setting last complete backup date to %.2d-%.2d-%.4d %.2d:%.2d:%.2d\n", c->date.mon, c->date.day,
        c->date.year + 1900, c->date.hour, c->date.min, c->date.sec);
  return UpdateBackupDate(c);
}

// Follows the path of DoBackup but numbers itself from the snapshot id. It does not change the
// backup id, the full-backup request or the roll-forward series record, so the next incremental
// still builds on the last full backup's series.
int DoSnapshotBackup(ic::BackupCtl* c) {
  TakeStartPoint(c);
  c->series = static_cast<int32_t>(IcGetSnapshotId()) + 1;
  c->incremental = 0;
  if (IcUpdateSnapshotId(c->transaction, static_cast<uint32_t>(c->series)) != 0) {
    outMsgf(130);
    return 2;
  }
  int rc = ic::IcCopyInit(Seconds(c->date), 3, c->series, 0, 1, c->bufferSize, c->devClass, c->volumes, c->scratch,
                          c->compress, 1, ic::kWriteOp, c->doubleBuffer, &c->iocb);
  if (rc != 0) return rc;
  rc = LogSpaceMaps(c);
  if (rc != 0) return rc;
  TRACE(TR_ICBACK, "Flushing buffer pool.\n");
  dbForceFlush();
  rc = CopyAndEnd(c);
  if (rc != 0) return rc;
  rc = IcUpdateVolumeHistory(c->transaction, &c->volList, ICVH_DBSNAPSHOT, c->devClass, 0, c->series, 0, c->date);
  if (rc != 0) return rc == 1 || rc == 2 ? rc : 6;
  return UpdateBackupDate(c);
}

void ClearRunning(ic::BackupCtl* c) {
  EnsureMutex();
  pkAcquireMutex(&gMutex);
  // Clears the pointer only if it still names this backup. Callers do this before FreeCtl, so
  // IcWithRunningBackup cannot pass on a freed block.
  if (gRunning == c) gRunning = nullptr;
  pkReleaseMutex(&gMutex);
}

// Ends a failed backup and releases everything it holds. The stream is marked cancelled before it
// is ended, and the process entry goes before the control block, because the query and cancel
// callbacks are given that block as their data.
void AbortBackup(ic::BackupCtl* c) {
  if (c->txnOpen != 0) {
    tmAbort(c->transaction);
    c->txnOpen = 0;
  }
  if (c->iocb != nullptr) {
    c->iocb->cancelled = 1;
    ic::IcCopyEnd(c->iocb);
  }
  IcRestartState restart{};
  if (IcReadRestartState(&restart) == 0 && restart.backupPhase == 1) {
    restart.backupPhase = 0;
    WriteRestartOrStop(&restart, "ICBACK044");
  }
  ClearRunning(c);
  IcEndDatabaseOp();
  procEndProcess(c->processNumber, 0);
  FreeCtl(c);
}

// Code 12 is a cancelled backup, and 3 is what the code here returns when memory runs out. A code
// without a case, such as the 6 used for internal errors, gets the general message and a
// diagnostic line with its number.
void FailureMessage(ic::BackupCtl* c, int rc) {
  OutputStream* out = c->outputStream;
  switch (rc) {
    case 1: outTextf(out, 4576); break;
    case 2: outTextf(out, 4575); break;
    case 3: outTextf(out, 4580); break;
    case 12: outTextf(out, 4555, c->processNumber); break;
    case 31: outTextf(out, 4573); break;
    case 32: outTextf(out, 4570, c->devClass); break;
    case 33: outTextf(out, 4571); break;
    case 34: outTextf(out, 4574); break;
    case 35: outTextf(out, 4577); break;
    case 37: outTextf(out, 4578); break;
    case 40: outTextf(out, 4583); break;
    default:
      OUT_DIAG("Backup rc=%d.~", rc);
      outTextf(out, 4581);
      break;
  }
}

// The thread owns the control block from its start and frees it on both outcomes, through
// AbortBackup or at the end.
int IcBackupThread(void* argument) {
  auto* c = static_cast<ic::BackupCtl*>(argument);
  // The backup frees a log in ROLLFORWARD mode: what it writes comes out of
  // the log's reserve, which ordinary work leaves to it.
  DbLogReserveUse reserve;
  TRACE(TR_ICBACK, "Backup thread: full=%d, scratch=%d, byVol=%d, compress=%d, class=%s,  bufSize=%d, dblBuf=%d.\n",
        c->backupType != 2 ? 1 : 0, c->scratch, c->byVol, c->compress, c->devClass, c->bufferSize, c->doubleBuffer);
  PackedDate started{};
  LocalDate(&started);
  int rc = 0;
  if (tmBegin(&c->transaction) != 0) {
    OUT_DIAG("Insufficient memory to begin full db copy.~");
    rc = 3;
  } else {
    // Set before dbParticipate, so that a failure there still makes AbortBackup abort the
    // transaction that was begun.
    c->txnOpen = 1;
    if (dbParticipate(c->transaction) != 0) {
      OUT_DIAG("Db backup unable to participate in txn.~");
      rc = 6;
    } else {
      dbRegisterBackupTxn(c->transaction);
    }
  }
  if (rc == 0) rc = c->backupType == 3 ? DoSnapshotBackup(c) : DoBackup(c);
  if (rc != 0) {
    FailureMessage(c, rc);
    AbortBackup(c);
    return rc;
  }
  // Cleared before tmEnd: if the commit fails, AbortBackup must not abort a transaction that has
  // already been through its end.
  c->txnOpen = 0;
  int end = tmEnd(c->transaction);
  if (end != 0) {
    if (end == TM_ABORTED) {
      OUT_DIAG("Unable to commit Image Copy transaction.~");
      if (c->outputStream != nullptr) outPrintf(c->outputStream, "Unable to commit Image Copy transaction.~");
    } else {
      outMsgf(107, __FILE__, __LINE__, "backup");
    }
    AbortBackup(c);
    return 6;
  }
  icRefreshHistoryFiles();
  // Done only after the commit, with the same two positions DoBackup logged in the transaction. A
  // failed commit therefore leaves the old tail and volume history position in the restart state.
  if (c->backupType != 3 && c->logMode == 2) {
    IcRestartState restart{};
    IcReadRestartState(&restart);
    restart.dumpTailLsn = c->consistencyLsn;
    restart.volHistLsn = c->volHistLsn;
    restart.backupPhase = 0;
    WriteRestartOrStop(&restart, "ICBACK043");
  }
  IcSetBackupCompleting();
  dbForceWaitCkpt();
  outTextf(c->outputStream, c->backupType == 2 ? 4551 : 4550, c->processNumber, c->numPages);
  ActivitySummary summary{};
  summary.startTime = started;
  LocalDate(&summary.endTime);
  summary.number = c->processNumber;
  summary.activity = c->backupType == 2 ? "INCR_DBBACKUP" : "FULL_DBBACKUP";
  summary.entity = c->issuerName[0] != '\0' ? c->issuerName : nullptr;
  summary.examined.lo = static_cast<uint32_t>(c->numPages);
  summary.affected.lo = static_cast<uint32_t>(c->numPages);
  // Widened to 64 bits before multiplying, then split: 2,000,000 pages are 8,192,000,000 bytes,
  // giving hi = 1 and lo = 3,897,032,704.
  uint64_t bytes = static_cast<uint64_t>(c->numPages) * 4096u;
  summary.bytes.lo = static_cast<uint32_t>(bytes);
  summary.bytes.hi = static_cast<uint32_t>(bytes >> 32);
  summary.successful = 1;
  admup::admLogSummary(summary);
  // The operation mark goes before the process's end message, so that a
  // backup asked for once that message is out finds the database free.
  ClearRunning(c);
  IcEndDatabaseOp();
  procEndProcess(c->processNumber, 1);
  FreeCtl(c);
  return 0;
}

// A process number that does not match the handle is logged and leaves the status text untouched,
// yet still returns 0. A snapshot is shown as "Full", since only type 2 is told apart.
int icQueryBackup(int32_t number, void* data, char* status) {
  auto* c = static_cast<ic::BackupCtl*>(data);
  if (c == nullptr || c->processNumber != number) {
    OUT_DIAG("Querying process %d; process id from handle=%d", number, c != nullptr ? c->processNumber : 0);
    return 0;
  }
  if (c->cancel != 0) {
    outFmtMsgf(status, 4567);
  } else {
    outFmtMsgf(status, 4568, c->backupType == 2 ? "Incremental" : "Full", c->pagesCopied, c->numPages);
    ic::IcDisplayStreamStatus(c->iocb, status, PROC_STATUS_SIZE);
  }
  return 0;
}

int icCancelBackup(int32_t number, void* data, const char* text) {
  auto* c = static_cast<ic::BackupCtl*>(data);
  if (c == nullptr || c->processNumber != number) {
    OUT_DIAG("Cancelling process %d; process id from handle=%d", number, c != nullptr ? c->processNumber : 0);
    return 0;
  }
  // Only raises a flag: the backup thread notices it at its next test, such as before a batch,
  // after a control record or after a space-map group, and then ends with code 12. The call below
  // is for a thread that is waiting for a volume and would not reach such a test.
  c->cancel = 1;
  ic::IcCopyCancelMediaWait(c->iocb, text);
  return 0;
}

int icQueryBackupCounts(int32_t number, void* data, int32_t* items, HiLo64* bytes) {
  auto* c = static_cast<ic::BackupCtl*>(data);
  if (c == nullptr || c->processNumber != number) return 0;
  *items = c->pagesCopied;
  // Based on the pages copied so far, whereas the activity summary at the end uses the planned
  // total.
  uint64_t b = static_cast<uint64_t>(c->pagesCopied) * 4096u;
  bytes->lo = static_cast<uint32_t>(b);
  bytes->hi = static_cast<uint32_t>(b >> 32);
  return 0;
}

}  // namespace

namespace ic {

int IcReadSpaceMapRecordOf(BackupCtl* c, int32_t group, unsigned char* changed, unsigned char* alloc) {
  // Valid only after LogSpaceMaps has filled the position of this group, with group from 0 to
  // smpCount - 1.
  return IcReadSpaceMapRecord(c->smpLsns[group], changed, alloc);
}

// Calls show with null when no backup is running. The mutex is held during the call, which keeps
// the block from being freed meanwhile but also holds up the start and end of a backup, so show
// should be brief and must not come back here.
void IcWithRunningBackup(const std::function<void(BackupCtl*)>& show) {
  EnsureMutex();
  pkAcquireMutex(&gMutex);
  show(gRunning);
  pkReleaseMutex(&gMutex);
}

}  // namespace ic

int icStartBackup(const IcBackupRequest& request, int32_t* processNumber, int* threadId) {
  const int full = request.full, fromTrigger = request.fromTrigger, snapshot = request.snapshot;
  const int byVol = request.byVol;
  const char* const* volumes = request.volumes;
  OutputStream* outputStream = request.outputStream;
  *processNumber = 0;
  if (threadId != nullptr) *threadId = 0;
  int rc = IcCheckSpaceMaps();
  if (rc != 0) return rc;
  // A backup by volume writes one stream per database volume, and a backup
  // has at most 16 streams.
  int32_t dbVolumes = 0;
  // Counts volumes until the first number without a page range, but stops at one more than the
  // limit, which is enough to refuse: with 20 volumes the count ends at 17.
  if (byVol != 0) {
    int32_t first = 0, last = 0;
    while (dbVolumes <= ICVH_MAX_STREAMS && lvmPageRangeForDisk(LVM_DB, dbVolumes + 1, &first, &last) == 0)
      ++dbVolumes;
    if (dbVolumes > ICVH_MAX_STREAMS) {
      OUT_DIAG("A backup by volume of more than %d database volumes is not possible.~", ICVH_MAX_STREAMS);
      return IC_BACKUP_BYVOL_REFUSED;
    }
    if (dbVolumes == 0) {
      OUT_DIAG("Rc=%d from lvm.~", lvmPageRangeForDisk(LVM_DB, 1, &first, &last));
      return IC_BACKUP_BYVOL_REFUSED;
    }
  }
  int type = snapshot != 0 ? 3 : full != 0 ? 1 : 2;
  // Claims the database for one operation. From here on, each return without a running thread has
  // to call IcEndDatabaseOp, or later requests would still find an operation in progress.
  if (IcBeginDatabaseOp(type) != 0) return IC_BACKUP_OP_IN_PROGRESS;
  if (fromTrigger == 0) {
    HiLo64 id{};
    IcGetBackupId(&id);
    // A requested incremental is refused when a full backup is due or the series already has 32
    // incrementals, so that the caller can decide; one from the trigger is turned into a full
    // backup below instead.
    if (type == 2 && (IcIsFullBackupReq() != 0 || id.lo >= static_cast<uint32_t>(kMaxIncrementals))) {
      IcEndDatabaseOp();
      return IC_BACKUP_FULL_REQUIRED;
    }
    if (dbLogRecordsMoved() != 0) {
      IcEndDatabaseOp();
      return IC_BACKUP_LOG_MOVED;
    }
  } else if (type == 2) {
    HiLo64 id{};
    IcGetBackupId(&id);
    // The trigger's incremental becomes a full backup where none can follow.
    if (IcIsFullBackupReq() != 0 || id.lo >= static_cast<uint32_t>(kMaxIncrementals)) type = 1;
  }
  auto* c = static_cast<ic::BackupCtl*>(PK_ALLOC(sizeof(ic::BackupCtl)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "icCtlDesc", static_cast<int>(sizeof(ic::BackupCtl)));
    IcEndDatabaseOp();
    return IC_BACKUP_NO_MEMORY;
  }
  std::memset(c, 0, sizeof(ic::BackupCtl));
  c->backupType = type;
  // Only a full backup is split by volume; for an incremental or a snapshot the option is dropped
  // and one stream covers the whole database.
  c->byVol = byVol != 0 && type == 1 ? 1 : 0;
  c->dbVolumes = dbVolumes;
  c->scratch = request.scratch;
  c->compress = request.compress;
  c->doubleBuffer = request.doubleBuffer;
  c->bufferSize = request.bufferSize;
  std::snprintf(c->devClass, sizeof(c->devClass), "%s", request.deviceClass != nullptr ? request.deviceClass : "");
  std::snprintf(c->issuerName, sizeof(c->issuerName), "%s", request.issuerName != nullptr ? request.issuerName : "");
  c->outputStream = outputStream;
  LocalDate(&c->date);
  for (int i = 0; volumes != nullptr && volumes[i] != nullptr; ++i) {
    // The result is held apart from c->volumes so that, when it is null, the list built so far is
    // still there for FreeCtl to release.
    slist grown = AddString(volumes[i], c->volumes);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Volume List", static_cast<int>(std::strlen(volumes[i]) + 1));
      FreeCtl(c);
      IcEndDatabaseOp();
      return IC_BACKUP_NO_MEMORY;
    }
    c->volumes = grown;
  }
  EnsureMutex();
  pkAcquireMutex(&gMutex);
  gRunning = c;
  pkReleaseMutex(&gMutex);
  if (procBeginProcess("Database Backup", c, icQueryBackup, icCancelBackup, icQueryBackupCounts, &c->processNumber,
                       "DATABASE BACKUP", outputStream) != 0) {
    ClearRunning(c);
    FreeCtl(c);
    IcEndDatabaseOp();
    return IC_BACKUP_NO_MEMORY;
  }
  *processNumber = c->processNumber;
  int thread = 0;
  // Once the thread has started, the control block is the thread's and may already be freed, so
  // nothing below reads c; the process number was copied out above for that reason.
  if (pkBeginThread(IcBackupThread, c, &thread) != 0) {
    procEndProcess(c->processNumber, 0);
    ClearRunning(c);
    FreeCtl(c);
    IcEndDatabaseOp();
    OUT_DIAG("Unable to begin BACKUP DB thread.~");
    return IC_BACKUP_NO_THREAD;
  }
  // A caller that asks for the thread id receives a thread that is not detached and is left to
  // deal with it; otherwise it is detached here.
  if (threadId != nullptr)
    *threadId = thread;
  else
    pkDetachThread(thread);
  return IC_BACKUP_STARTED;
}

int icDisplayDbBackupVol(const char* deviceClass, char* volumeName, int* backupType, int32_t* series,
                         int32_t* incremental, int32_t* streamSequence, int32_t* volumesRead, PackedDate* date) {
  pkYieldThread();
  // Without a name the volume is left to IcCopyInit, and the name of the first one used is handed
  // back through volumeName. The caller's buffer must then hold 4097 bytes.
  bool named = volumeName != nullptr && volumeName[0] != '\0';
  const char* list[2] = {volumeName, nullptr};
  ic::Iocb* c = nullptr;
  int rc = ic::IcCopyInit(0, *backupType, 0, 0, 0, ic::kMaxBuffer, deviceClass, named ? list : nullptr, 1, 0, 0,
                          ic::kReadOp, 0, &c);
  if (rc == 0) {
    TRACE(TR_ICREST, "Getting header information.\n");
    uint32_t seconds = 0;
    rc = ic::IcCopyGetVolHeader(c, &seconds, backupType, series, incremental, streamSequence, volumesRead);
    *date = ConvertFromTimeT(static_cast<time_t>(seconds));
    TRACE(TR_ICREST, "Backup type: %d; series Number: %d.\n", *backupType, *series);
    if (rc == 0 && !named && volumeName != nullptr && c->volsUsed != nullptr && c->volsUsed[0] != nullptr)
      std::snprintf(volumeName, 4097, "%s", c->volsUsed[0]);
  }
  // Tests the iocb and not rc, so that a stream which was opened but whose header could not be
  // read is also ended and freed.
  if (c != nullptr) {
    ic::IcCopyEnd(c);
    ic::IcCopyFreeIocb(c);
  }
  return rc;
}
