// The database restore: the pages of one backup, or of a full backup and
// its incrementals, read from the backup streams and written to the
// database volumes; then the point in time of the last backup established
// on a new recovery log (the backup's redo and undo records applied) and
// the backup state of the database reset, so that the server starts on it
// and takes further backups. A restore to the latest state keeps the
// current recovery log and rolls the restored pages forward through it.
// See dbbackup/README.md ("Database restore").
#include <cstdio>
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/log.h"
#include "database/lvm.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_copy.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace ic;

namespace {

// Restart record 7 (80 bytes, little-endian fields).
constexpr int kRestartSlot = 7;
constexpr int kRestartLength = 80;
constexpr int kRrLogMode = 4;
constexpr int kRrPrevEpoch = 8;
constexpr int kRrPrevSeries = 12;
constexpr int kRrPrevOperation = 16;
constexpr int kRrPrevTail = 20;
constexpr int kRrBackupPhase = 28;
constexpr int kRrVolHistLsn = 32;
constexpr int kRrDumpTailLsn = 40;
constexpr int kRrLogFormatStatus = 48;
constexpr int kPagesPerMb = 256;
constexpr int kPartition = 1024;

bool IsNull(Lsn l) { return l.lo == 0 && l.hi == 0; }
int CmpLsn(Lsn a, Lsn b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}
PackedDate FromSeconds(uint32_t s) { return ConvertFromTimeT(static_cast<time_t>(s)); }

int ReadRestart(unsigned char* r) { return lvmReadRestartRecord(kRestartSlot, r, kRestartLength); }
int WriteRestart(const unsigned char* r) { return lvmWriteRestartRecord(kRestartSlot, r, kRestartLength); }

// The same for a restore, which ends with 6 when either fails: 0, or 6 after
// the diagnostic.
int LoadRestart(unsigned char* r) {
  if (ReadRestart(r) == 0) return 0;
  OUT_DIAG("Unable to read restart record.~");
  return 6;
}
int StoreRestart(const unsigned char* r) {
  if (WriteRestart(r) == 0) return 0;
  OUT_DIAG("Unable to write restart record.~");
  return 6;
}

// One restore's state: the backup's values from its Header and DbDataEnd.
struct RestoreCtl {
  int mode;  // 1 one backup, 2 to a date, 3 roll-forward
  int snapshot;
  int establish;
  char devClass[32];
  const char* const* volumes;
  Iocb* iocb;
  LogFormatDesc* logHandle;
  uint32_t date;
  int32_t full;
  int32_t backupType;
  int32_t series;
  int32_t incremental;
  int32_t logMode;
  uint32_t logEpoch;
  int32_t logCapacity;
  int32_t dbCapacity;
  int32_t numPages;
  uint32_t pageStart;
  uint32_t pageEnd;
  Lsn icrfLsn;
  Lsn consistencyLsn;
  Lsn logHead;
  int32_t pagesRestored;
  int singleVolume;  // roll-forward of one database volume
  const IcEngineSettings* settings;
  slist volsRead;  // mode 1: the volumes read, for the volume history
};

void EndCopy(RestoreCtl* c) {
  if (c->iocb == nullptr) return;
  IcCopyEnd(c->iocb);
  if (TR_ENABLED(TR_ICREST)) {
    TrPrintf(__FILE__, __LINE__, "Restore statistics: %d pages restored.\n", IcCopyGetDiskPages(c->iocb));
    IcCopyTraceStats(c->iocb, 1);
  }
  IcCopyFreeIocb(c->iocb);
  c->iocb = nullptr;
}

// The log format before the pages: with the point in time to establish,
// a new recovery log is formatted in the background; without it the
// request is remembered for the restore that will establish it.
int FormatLog(RestoreCtl* c, int request) {
  unsigned char r[kRestartLength];
  if (ReadRestart(r) != 0) {
    OUT_DIAG("Unable to read Image Copy restart record.~");
    pkAbort("IC040");
  }
  int status = static_cast<int>(Get16(r + kRrLogFormatStatus));
  if (c->establish != 0) {
    if (request == 1 || status == 1 || (request == 0 && status == 0)) {
      c->logHandle = logFormatGetHandle();
      if (c->logHandle == nullptr) {
        OUT_DIAG("Unable to allocate the log format handle.~");
        return 3;
      }
      if (logFormatStart(c->logHandle) != 0) {
        logFormatSync(c->logHandle);
        c->logHandle = nullptr;
        return 4;
      }
    }
    return 0;
  }
  if (request == 1) status = 1;
  else if (request == 2 && status != 1) status = 2;
  Put16(r + kRrLogFormatStatus, static_cast<uint32_t>(status));
  if (WriteRestart(r) != 0) {
    OUT_DIAG("Unable to write Image Copy restart record.~");
    pkAbort("IC043");
  }
  return 0;
}

void CancelLogFormat(RestoreCtl* c) {
  if (c->logHandle != nullptr) logFormatCancel(c->logHandle);
  c->logHandle = nullptr;
}

int CheckRestoreSequence(int32_t series, int32_t incremental, uint32_t epoch) {
  unsigned char r[kRestartLength];
  if (LoadRestart(r) != 0) return 6;
  int32_t prevSeries = static_cast<int32_t>(Get32(r + kRrPrevSeries));
  int32_t prevOp = static_cast<int32_t>(Get32(r + kRrPrevOperation));
  if (prevSeries != series || (prevOp != incremental - 1 && prevOp != incremental)) {
    outMsgf(4650, series, incremental, prevSeries, prevOp);
    return 38;
  }
  uint32_t prevEpoch = Get32(r + kRrPrevEpoch);
  if (prevEpoch != epoch) {
    TRACE(TR_ICREST, "Previous epoch was %.8X; epoch for backup %d.%d is %.8X.\n", prevEpoch, series, incremental,
          epoch);
    outMsgf(4651, series, incremental);
    return 38;
  }
  return 0;
}

int CheckDbCapacity(int32_t backupPages) {
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  int32_t available = lvmQueryAvailable(LVM_DB);
  TRACE(TR_ICREST, "LvmAssignedPages=%d, LvmAvailablePages=%d, BackupDbPages=%d.\n", assigned, available,
        backupPages);
  outMsgf(4646, backupPages / kPagesPerMb);
  if (assigned < backupPages) {
    outMsgf(4647, available / kPagesPerMb);
    if (available < backupPages) return 1;
    outMsgf(4648);
    int rc = lvmBeginExtend(LVM_DB, backupPages / kPartition);
    if (rc == 0) rc = lvmCommitExtend(LVM_DB);
    if (rc != 0) {
      OUT_DIAG("Rc=%d extending db.~", rc);
      return rc == 36 ? 1 : 6;
    }
  } else if (assigned > backupPages) {
    outMsgf(4649);
    int rc = lvmBeginReduce(LVM_DB, backupPages / kPartition);
    if (rc == 0) rc = lvmCommitReduce(LVM_DB, backupPages / kPartition);
    if (rc != 0) {
      OUT_DIAG("Rc=%d reducing db.~", rc);
      return 6;
    }
  }
  return 0;
}

// The next entry must be the control record `type` of `size` bytes.
int ReadControlEntry(RestoreCtl* c, int type, int size, const unsigned char** body, const char* what) {
  TRACE(TR_ICREST, "Reading %s record.\n", what);
  int recType = 0, length = 0;
  Lsn lsn{};
  int rc = IcCopyStreamToRecord(c->iocb, &recType, body, &length, &lsn);
  if (rc != 0 && rc != kControl) {
    if (rc >= 37 && rc <= 39) return rc;
    OUT_DIAG("Rc=%d reading %s record.~", rc, what);
    return 6;
  }
  if (recType != type) {
    OUT_DIAG("Unexpected record type %d read; expecting type %d.~", recType, type);
    return 6;
  }
  if (length != size) {
    OUT_DIAG("Invalid record length %d for control record; expecting %d.~", length, size);
    return 6;
  }
  return 0;
}

int ReadHeader(RestoreCtl* c) {
  const unsigned char* e = nullptr;
  int rc = ReadControlEntry(c, kHeader, kHeaderEntrySize, &e, "header");
  if (rc != 0) return rc;
  uint32_t date = Get32(e);
  int32_t series = static_cast<int32_t>(Get32(e + 8));
  int32_t incremental = static_cast<int32_t>(Get32(e + 12));
  int32_t type = static_cast<int32_t>(Get32(e + 16));
  int32_t dbCapacity = static_cast<int32_t>(Get32(e + 48));
  if (type < 1 || type > 3 || dbCapacity <= 0 || dbCapacity % kPartition != 0 || incremental < 0 ||
      incremental > 32 || (type != 2 && incremental != 0)) {
    OUT_DIAG("Invalid header record: backupType=%d, backupId=%d.%d, dbCapacity=%d.~", type, series, incremental,
             dbCapacity);
    return 6;
  }
  char a[32], b[32];
  TRACE(TR_ICREST,
        "Header Record: backupId=%d.%d, backupType=%d, icrfLsn=%s, dumpTailLsn=%s, logMode=%d, logCapacity=%d, "
        "dbCapacity=%d, numPages=%d\n",
        series, incremental, type, logPrtLsn(GetLsn(e + 32), a), logPrtLsn(GetLsn(e + 40), b),
        static_cast<int>(Get32(e + 20)), static_cast<int>(Get32(e + 28)), dbCapacity, static_cast<int>(Get32(e + 52)));
  uint32_t epoch = Get32(e + 24);
  if (c->mode != 3) {
    rc = type == 2 ? CheckRestoreSequence(series, incremental, epoch) : CheckDbCapacity(dbCapacity);
    if (rc != 0) return rc;
    c->pageStart = 0;
    c->pageEnd = static_cast<uint32_t>(dbCapacity - 1);
  }
  c->date = date;
  c->full = type != 2;
  c->snapshot = type == 3;
  c->backupType = type;
  c->series = series;
  c->incremental = incremental;
  c->icrfLsn = GetLsn(e + 32);
  c->logMode = static_cast<int32_t>(Get32(e + 20));
  c->logEpoch = epoch;
  c->logCapacity = static_cast<int32_t>(Get32(e + 28));
  c->dbCapacity = dbCapacity;
  c->numPages = static_cast<int32_t>(Get32(e + 52));
  return 0;
}

int UpdateRestoreStatus(RestoreCtl* c) {
  unsigned char r[kRestartLength];
  if (LoadRestart(r) != 0) return 6;
  Put32(r + kRrPrevSeries, static_cast<uint32_t>(c->series));
  Put32(r + kRrPrevOperation, static_cast<uint32_t>(c->incremental));
  Put32(r + kRrPrevEpoch, c->logEpoch);
  if (StoreRestart(r) != 0) return 6;
  return 0;
}

int ReadControlRec(RestoreCtl* c) {
  const unsigned char* e = nullptr;
  int rc = ReadControlEntry(c, kDbDataEnd, kEndEntrySize, &e, "control");
  if (rc != 0) return rc;
  c->consistencyLsn = GetLsn(e + 8);
  char a[32];
  TRACE(TR_ICREST, "End of DB Data: endLsn=%s\n", logPrtLsn(c->consistencyLsn, a));
  if (!IsNull(c->consistencyLsn)) return UpdateRestoreStatus(c);
  return 0;
}

// The pages of one backup; the stream stays open with `keepOpen`.
int IcRestoreDbData(RestoreCtl* c, int keepOpen) {
  TRACE(TR_ICREST, "Initializing parallel I/O, class=%s.\n", c->devClass);
  int rc = IcCopyInit(0, c->snapshot != 0 ? 3 : 4, 0, 0, 1, kMaxBuffer, c->devClass, c->volumes, 0, 0, 1, kReadOp, 1,
                      &c->iocb);
  if (rc != 0) {
    if (c->iocb != nullptr) {
      IcCopyEnd(c->iocb);
      IcCopyFreeIocb(c->iocb);
      c->iocb = nullptr;
    }
    return rc;
  }
  for (;;) {
    rc = ReadHeader(c);
    if (rc != 0) break;
    IcCopySetPageRange(c->iocb, c->pageStart, c->pageEnd);
    outMsgf(4638, c->series, c->incremental);
    int reportEvery = c->numPages > 1024 ? c->numPages / 128 : 32;
    if (reportEvery < 1) reportEvery = 1;
    int batches = 0;
    int64_t last = pkMonotonicMs();
    int recType = 0;
    rc = IcCopyStreamToBatch(c->iocb, &recType);
    while (rc == 0 && recType == kDbData) {
      rc = IcCopyStreamToBatch(c->iocb, &recType);
      if (++batches % reportEvery == 0 || pkMonotonicMs() - last > 30000) {
        outMsgf(4639, IcCopyGetDiskPages(c->iocb), c->numPages);
        last = pkMonotonicMs();
      }
    }
    if (rc != 0 && rc != kControl) break;
    if (recType != kDbDataEnd) {
      OUT_DIAG("Unexpected record type %d encountered; expecting type %d.~", recType, kDbData);
      rc = 6;
      break;
    }
    rc = ReadControlRec(c);
    if (rc != 0) break;
    c->pagesRestored = IcCopyGetDiskPages(c->iocb);
    if (!IsNull(c->consistencyLsn) || c->singleVolume != 0) {
      if (keepOpen == 0) EndCopy(c);
      outMsgf(4640, c->pagesRestored, c->series, c->incremental);
      return 0;
    }
    rc = IcCopyNewStream(c->iocb);
    if (rc != 0) break;
  }
  EndCopy(c);
  return rc;
}

// The next log record of the stream: 0 with *atEnd at the control record
// `endType`, 0 for a record of `entryType`, or the code of the read (6 after
// the diagnostic for a record of another type).
int NextLogRecord(RestoreCtl* c, int entryType, int endType, const unsigned char** body, int* length, Lsn* lsn,
                  bool* atEnd) {
  int recType = 0;
  int rc = IcCopyStreamToRecord(c->iocb, &recType, body, length, lsn);
  if (rc != 0 && rc != kControl) return rc;
  if (recType == endType) {
    *atEnd = true;
    return 0;
  }
  if (recType != entryType) {
    OUT_DIAG("Unexpected record type %d encountered; expecting type %d.~", recType, entryType);
    return 6;
  }
  return 0;
}

// The log records of the backup after its DbDataEnd: `entryType` entries
// until the control record `endType`.
int ApplyLog(RestoreCtl* c, int entryType, int endType, tmTxnDesc* t) {
  int count = 0;
  bool first = true;
  Lsn lastLsn{};
  for (;;) {
    const unsigned char* body = nullptr;
    int length = 0;
    Lsn lsn{};
    bool atEnd = false;
    int rc = NextLogRecord(c, entryType, endType, &body, &length, &lsn, &atEnd);
    if (rc != 0) return rc;
    if (atEnd) break;
    if (entryType == kLogRedo) {
      if (first && CmpLsn(lsn, c->icrfLsn) < 0) {
        char a[32], b[32];
        OUT_DIAG("First redo record Lsn=%s lies before the backup's start Lsn=%s.~", logPrtLsn(lsn, a),
                 logPrtLsn(c->icrfLsn, b));
        return 6;
      }
      rc = dbMediaRedoRecord(lsn, body, length);
    } else {
      rc = dbMediaUndoRecord(t, lsn, body, length);
    }
    if (rc != 0) return rc;
    first = false;
    lastLsn = lsn;
    ++count;
    if (count % (entryType == kLogRedo ? 4096 : 1024) == 0) outMsgf(4643, count);
  }
  char a[32];
  TRACE(TR_ICREST, "Last sequential %s record Lsn=%s.\n", entryType == kLogRedo ? "REDO" : "UNDO",
        logPrtLsn(lastLsn, a));
  return 0;
}

// Reads the rest of the stream to its trailer without applying it, so that
// every record's check is made: 0, or the code of the read.
int SkipToTrailer(RestoreCtl* c) {
  for (;;) {
    const unsigned char* body = nullptr;
    int length = 0;
    Lsn lsn{};
    bool atEnd = false;
    int rc = NextLogRecord(c, kLogUndo, kTrailer, &body, &length, &lsn, &atEnd);
    if (rc != 0 || atEnd) return rc;
  }
}

// Rebuilds the roll-forward series record from the volume history: not
// done here (a restored database in ROLLFORWARD mode starts a new series
// with its next full backup).
int ResetHeaderPage(RestoreCtl* c) {
  unsigned char r[kRestartLength];
  if (LoadRestart(r) != 0) return 6;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return 3;
  if (dbParticipate(t) != 0) {
    OUT_DIAG("Db backup unable to participate in txn.~");
    tmAbort(t);
    return 6;
  }
  outMsgf(4644);
  HiLo64 backupId{}, snapshotId{};
  IcRecoverLastBackupIds(&backupId, &snapshotId);
  int rc = 0;
  if (c->snapshot != 0) {
    if (snapshotId.hi < static_cast<uint32_t>(c->series)) snapshotId.hi = static_cast<uint32_t>(c->series);
  } else if (backupId.hi < static_cast<uint32_t>(c->series) ||
             (backupId.hi == static_cast<uint32_t>(c->series) &&
              backupId.lo < static_cast<uint32_t>(c->incremental))) {
    backupId.hi = static_cast<uint32_t>(c->series);
    backupId.lo = static_cast<uint32_t>(c->incremental);
  }
  Lsn null{};
  if (IcUpdateDumpTailLsn(t, null) != 0 || IcUpdateVolHistLsn(t, null) != 0 || IcUpdateFullBackupReq(t, 1) != 0 ||
      IcUpdateBackupId(t, backupId) != 0 || IcUpdateSnapshotId(t, snapshotId.hi) != 0) {
    OUT_DIAG("Unable to set backup series id, Rc=%d.~", 6);
    tmAbort(t);
    return 6;
  }
  if (c->mode == 1 && c->volsRead != nullptr) {
    opVolList list{};
    list.numStreams = 1;
    for (int i = 0; c->volsRead[i] != nullptr; ++i) ++list.count[0];
    list.names[0] = c->volsRead;
    list.total = list.count[0];
    int code = c->snapshot != 0 ? ICVH_DBSNAPSHOT : c->full != 0 ? ICVH_BACKUPFULL : ICVH_BACKUPINCR;
    rc = IcUpdateVolumeHistory(t, &list, code, c->devClass, 0, c->series, c->incremental, FromSeconds(c->date));
    if (rc != 0) {
      OUT_DIAG("Rc=%d recording the restored volumes in the volume history.~", rc);
      tmAbort(t);
      return rc;
    }
  }
  Put32(r + kRrPrevEpoch, 0);
  Put32(r + kRrPrevSeries, 0);
  Put32(r + kRrPrevOperation, 0);
  Put32(r + kRrBackupPhase, 0);
  PutLsn(r + kRrVolHistLsn, null);
  PutLsn(r + kRrDumpTailLsn, null);
  PutLsn(r + kRrPrevTail, null);
  Put16(r + kRrLogFormatStatus, 0);
  // The restored database keeps the log mode of its backup; in ROLLFORWARD
  // mode the next backup must be full (required above), which begins the
  // series that a roll-forward restore reads.
  Put32(r + kRrLogMode, static_cast<uint32_t>(c->logMode == 2 ? 2 : 1));
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(t, tid);
  rc = tmEnd(t);
  if (rc != 0) {
    outMsgf(107, __FILE__, __LINE__, tid);
    return 6;
  }
  if (StoreRestart(r) != 0) return 6;
  return 0;
}

// A restore answers success only for a database that starts: the volume
// manager's area of every volume is read back as the next start reads it.
// 0, or 6 after message 29105.
int CheckStartable() {
  char volume[4100];
  if (lvmCheckFixedAreas(volume, sizeof(volume)) == 0) return 0;
  char why[4200];
  std::snprintf(why, sizeof(why), "the volume manager's area of volume %s cannot be read",
                volume[0] != '\0' ? volume : "?");
  outMsgf(29105, why);
  return 6;
}

// The point in time of the last backup read: the new log begins after its
// consistency point, the engine starts on it, the backup's redo and undo
// records are applied and the backup state is reset.
int IcEstablishPointInTime(RestoreCtl* c) {
  const IcEngineSettings* s = c->settings;
  int rc = 0;
  if (c->logHandle != nullptr) {
    rc = logFormatSync(c->logHandle);
    c->logHandle = nullptr;
    if (rc != 0) {
      OUT_DIAG("Unable to format the recovery log, rc=%d.~", rc);
      EndCopy(c);
      return 6;
    }
  } else if ((rc = logFormat(nullptr)) != 0) {
    OUT_DIAG("Unable to format the recovery log, rc=%d.~", rc);
    EndCopy(c);
    return 6;
  }
  if (logFormatFirstPage(c->consistencyLsn) != 0 || logFormatTruncLsn(c->consistencyLsn) != 0 ||
      logInit(s->logPoolPages, s->twiceSessions, s->logReadNormal, s->logWriteSequential) != 0) {
    OUT_DIAG("Unable to initialize log.~");
    EndCopy(c);
    return 6;
  }
  c->logHead = logHeadLsn();
  if (tmFormat() != 0 || tmInit(s->txnDescLimit, 1) != 0) {
    OUT_DIAG("Unable to initialize TM.~");
    EndCopy(c);
    return 6;
  }
  Lsn ckpt{};
  if (lvmSyncVolume(LVM_DB) != 0 || dbFormatRecoveryLsn(&ckpt) != 0) {
    OUT_DIAG("Unable to initialize database.~");
    EndCopy(c);
    return 6;
  }
  logForce(ckpt);
  if (dbFormatRestartRecord(c->dbCapacity, ckpt) != 0 ||
      dbInit(2, s->bufPoolPages, s->ckptBytes, s->dbWriteSequential, s->dbReadNormal, 0, 0, 0, 1) != 0) {
    OUT_DIAG("Unable to initialize database.~");
    EndCopy(c);
    return 6;
  }
  outMsgf(4641);
  rc = ApplyLog(c, kLogRedo, kLogRedoEnd, nullptr);
  if (rc == 0) {
    outMsgf(4642);
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      rc = 3;
    } else if (dbParticipate(t) != 0) {
      OUT_DIAG("Db backup unable to participate in txn.~");
      tmAbort(t);
      rc = 6;
    } else {
      rc = ApplyLog(c, kLogUndo, kTrailer, t);
      if (rc == 0) {
        char tid[TM_TSN_TEXT_SIZE] = "";
        tmPrtTid(t, tid);
        if (tmEnd(t) != 0) {
          outMsgf(107, __FILE__, __LINE__, tid);
          rc = 6;
        }
      } else {
        tmAbort(t);
      }
    }
  }
  EndCopy(c);
  if (rc != 0) return rc >= 30 && rc <= 41 ? rc : 6;
  dbSetRecoveryLsn();
  dbForceFlush();
  logForce(logHeadLsn());
  rc = ResetHeaderPage(c);
  return rc == 0 ? CheckStartable() : rc;
}

// The roll-forward: the engine started without restart recovery, the redo
// records of the last backup applied, then every record of the current
// recovery log from the backup's consistency point on. Restart recovery at
// the next start of the server undoes what was not committed.
void RedoProgress(int32_t count) { outMsgf(4643, static_cast<int>(count)); }

int IcRollForward(RestoreCtl* c) {
  if (dbMediaRecoveryInit(c->settings != nullptr ? c->settings->bufPoolPages : 0) != 0) {
    OUT_DIAG("Unable to initialize database.~");
    EndCopy(c);
    return 6;
  }
  outMsgf(4641);
  int rc = ApplyLog(c, kLogRedo, kLogRedoEnd, nullptr);
  // The undo records are not applied, but read to the trailer all the
  // same: damage anywhere in the backup ends the restore.
  if (rc == 0) rc = SkipToTrailer(c);
  EndCopy(c);
  if (rc != 0) return rc >= 30 && rc <= 41 ? rc : 6;
  Lsn from = c->consistencyLsn;
  if (logGetEpoch() != c->logEpoch) {
    // The log was formatted after the backup: the redo starts where the
    // restore that formatted it left the old log.
    unsigned char r[kRestartLength];
    if (LoadRestart(r) != 0) return 6;
    from = GetLsn(r + kRrPrevTail);
    if (Get32(r + kRrPrevEpoch) != c->logEpoch || IsNull(from)) {
      OUT_DIAG("The recovery log (epoch %.8X) does not continue backup %d.%d (epoch %.8X).~", logGetEpoch(),
               c->series, c->incremental, c->logEpoch);
      return 6;
    }
  }
  char a[32];
  TRACE(TR_ICREST, "Media Redo Lsn=%s.\n", logPrtLsn(from, a));
  outMsgf(354);
  int32_t applied = 0;
  rc = dbMediaRedoLog(from, RedoProgress, &applied);
  if (rc != 0) return rc == 3 ? 3 : 6;
  TRACE(TR_ICREST, "Online media REDO applied %d records.\n", static_cast<int>(applied));
  dbForceFlush();
  logForce(logHeadLsn());
  return CheckStartable();
}

// Messages 4620 and 4622 or 4623: the backups of a list and their volumes.
void ListBackups(int32_t series, const icRestVolList* list) {
  for (int op = 0; op < list->count; ++op) {
    const icRestVolEntry& e = list->ops[op];
    outMsgf(4620, series, op, e.devClass);
    for (int s = 0; s < e.volList.numStreams; ++s)
      for (int v = 0; v < e.volList.count[s]; ++v) {
        if (e.volList.numStreams < 2) outMsgf(4622, v + 1, e.volList.names[s][v]);
        else outMsgf(4623, s + 1, v + 1, e.volList.names[s][v]);
      }
  }
}

void FreeCtl(RestoreCtl* c) {
  CancelLogFormat(c);
  EndCopy(c);
  if (c->volsRead != nullptr) PK_FREE(c->volsRead);
  c->volsRead = nullptr;
}

void DateText(PackedDate d, char* date, char* time) {
  FmtDate(d, date);
  FmtTime(d, time);
}

}  // namespace

int icRestoreOneImageCopy(const char* deviceClass, const char* const* volumes, int operation, PackedDate date,
                          int32_t series, int logFormatRequest, const IcEngineSettings* settings) {
  if (operation >= 2 && operation <= 5) {
    outMsgf(4621, deviceClass);
  } else if (operation == 0 || operation == 1) {
    outMsgf(4619, series, deviceClass);
  } else {
    OUT_DIAG("Unexpected restore operation type.~");
    return 6;
  }
  for (int i = 0; volumes != nullptr && volumes[i] != nullptr; ++i) outMsgf(4622, i + 1, volumes[i]);
  if (operation == 1) return 0;
  char d[32], t[32];
  if (operation == 2 || operation == 4) outMsgf(4630);
  else if (operation == 3 || operation == 5) outMsgf(4632);
  else {
    DateText(date, d, t);
    outMsgf(4634, d, t);
  }
  RestoreCtl c{};
  c.mode = 1;
  c.snapshot = operation == 0 || operation == 4 || operation == 5;
  c.establish = operation == 0 || operation == 2 || operation == 4;
  std::snprintf(c.devClass, sizeof(c.devClass), "%s", deviceClass != nullptr ? deviceClass : "");
  c.volumes = volumes;
  c.settings = settings;
  for (int i = 0; volumes != nullptr && volumes[i] != nullptr; ++i) {
    slist grown = AddString(volumes[i], c.volsRead);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "volume list", static_cast<int>(std::strlen(volumes[i]) + 1));
      FreeCtl(&c);
      return 3;
    }
    c.volsRead = grown;
  }
  int rc = FormatLog(&c, logFormatRequest);
  if (rc == 0) rc = IcRestoreDbData(&c, c.establish);
  if (rc != 0) {
    FreeCtl(&c);
    return rc;
  }
  if (c.establish != 0) {
    rc = IcEstablishPointInTime(&c);
    if (rc != 0) {
      FreeCtl(&c);
      return rc;
    }
  }
  PackedDate at = FromSeconds(c.date);
  DateText(at, d, t);
  if (operation == 0) {
    outMsgf(4635, d, t);
    if (CmpDate(at, date) != 0) outMsgf(4645);
  } else if (operation == 2 || operation == 4) {
    outMsgf(4631, d, t);
  } else {
    outMsgf(4633);
  }
  FreeCtl(&c);
  return c.establish != 0 ? 0 : 18;
}

int icRestoreToDate(int preview, PackedDate date, int32_t series, const icRestVolList* list, int logFormatRequest,
                    const IcEngineSettings* settings) {
  ListBackups(series, list);
  if (preview != 0) return 0;
  char d[32], t[32];
  DateText(date, d, t);
  outMsgf(4634, d, t);
  RestoreCtl c{};
  c.mode = 2;
  c.establish = 1;
  c.settings = settings;
  int rc = FormatLog(&c, logFormatRequest);
  if (rc != 0) return rc;
  for (int op = 0; op < list->count; ++op) {
    const icRestVolEntry& e = list->ops[op];
    std::snprintf(c.devClass, sizeof(c.devClass), "%s", e.devClass);
    c.volumes = e.all;
    c.snapshot = 0;
    rc = IcRestoreDbData(&c, op == list->count - 1);
    if (rc != 0) {
      FreeCtl(&c);
      return rc;
    }
  }
  rc = IcEstablishPointInTime(&c);
  if (rc != 0) {
    FreeCtl(&c);
    return rc;
  }
  PackedDate at = FromSeconds(c.date);
  DateText(at, d, t);
  outMsgf(4635, d, t);
  if (CmpDate(at, date) != 0) outMsgf(4645);
  FreeCtl(&c);
  return 0;
}

int icRestoreRollForward(int preview, const char* dbVolume, uint32_t firstPage, uint32_t lastPage, int32_t series,
                         const icRestVolList* list, const IcEngineSettings* settings) {
  ListBackups(series, list);
  if (preview != 0) return 0;
  if (list->count < 1) {
    OUT_DIAG("No backup to roll forward.~");
    return 6;
  }
  outMsgf(4636);
  RestoreCtl c{};
  c.mode = 3;
  c.settings = settings;
  c.pageStart = firstPage;
  c.pageEnd = lastPage;
  c.singleVolume = dbVolume != nullptr && dbVolume[0] != '\0' ? 1 : 0;
  for (int op = 0; op < list->count; ++op) {
    const icRestVolEntry& e = list->ops[op];
    std::snprintf(c.devClass, sizeof(c.devClass), "%s", e.devClass);
    c.volumes = e.all;
    c.snapshot = 0;
    int rc = IcRestoreDbData(&c, op == list->count - 1);
    if (rc == 0 && (c.series != series || c.incremental != op)) {
      // The volumes hold another backup than the series record names.
      OUT_DIAG("Backup %d.%d found where the roll-forward series names backup %d.%d.~", c.series, c.incremental,
               series, op);
      rc = 6;
    }
    if (rc != 0) {
      FreeCtl(&c);
      return rc;
    }
  }
  int rc = IcRollForward(&c);
  FreeCtl(&c);
  if (rc != 0) return rc;
  outMsgf(4637);
  return 0;
}
