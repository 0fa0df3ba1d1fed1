// The volume history table, "Seq.Volume.History": its creation, the two
// codings of an entry's type, the volume-history locks, the inserts of every
// producer, the query, the in-use test, the volumes of device classes, the
// backup-set entries and the changes of single entries. The deletion by
// type and date is in ic_volhist_delete.cpp, the files in
// ic_volhist_file.cpp (dbbackup/README.md, "Volume history").
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "dbbackup/ic_int.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "table/tb.h"

using namespace ic;

namespace {

// The volume history table: 0, or 6 after message 101.
int OpenVolHist(tmTxnDesc* t, TableHandle** h) {
  int rc = tbOpen(t, kVolHist, h);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
  return 6;
}

// Transaction locks: the universe lock and one lock per request code.
constexpr uint32_t kUniverseLockType = 77777;
constexpr uint32_t kVolumeTypeLockType = 77778;
// The highest UNIQUE a repeated key can take.
constexpr int kMaxUnique = 32767;

// The per-type locks a request code takes, in order; `count` entries.
const int* TypeLocks(int requestCode, int* count, int* single) {
  static const int kAll[] = {1, 2, 3, 4, 5, 7, 8, 12, 13, 10};
  static const int kDbBackup[] = {7, 8};
  static const int kBackupsSnapshots[] = {7, 8, 10};
  static const int kPlanFiles[] = {12, 13};
  static const int kDbRpf[] = {7, 8, 12};
  static const int kSnapshots[] = {13, 10};
  static const int kUsed[] = {1, 2, 7, 8, 12, 13, 10};
  auto pick = [count](const int* list, int n) {
    *count = n;
    return list;
  };
  switch (requestCode) {
    case ICVH_ALL: return pick(kAll, 10);
    case ICVH_DBBACKUP: return pick(kDbBackup, 2);
    case ICVH_BACKUPS_SNAPSHOTS: return pick(kBackupsSnapshots, 3);
    case ICVH_PLANFILES: return pick(kPlanFiles, 2);
    case ICVH_DBRPF: return pick(kDbRpf, 3);
    case ICVH_SNAPSHOTS: return pick(kSnapshots, 2);
    case ICVH_IN_USE: return pick(kUsed, 7);
    default: *single = requestCode; return pick(single, 1);
  }
}

// Whether a query's filter takes a row of this stored type.
bool FilterAccepts(int filter, int stored) {
  switch (filter) {
    case ICVH_ALL: return true;
    case ICVH_DBBACKUP:
    case ICVH_DBBACKUPS: return stored == ICVH_STORED_BACKUPFULL || stored == ICVH_STORED_BACKUPINCR;
    case ICVH_BACKUPS_SNAPSHOTS:
      return stored == ICVH_STORED_BACKUPFULL || stored == ICVH_STORED_BACKUPINCR || stored == ICVH_STORED_DBSNAPSHOT;
    case ICVH_PLANFILES: return stored == ICVH_STORED_RPFILE || stored == ICVH_STORED_RPFSNAPSHOT;
    case ICVH_DBRPF:
      return stored == ICVH_STORED_BACKUPFULL || stored == ICVH_STORED_BACKUPINCR || stored == ICVH_STORED_RPFILE;
    case ICVH_SNAPSHOTS: return stored == ICVH_STORED_DBSNAPSHOT || stored == ICVH_STORED_RPFSNAPSHOT;
    default: return IcvhStoredType(filter) == stored;
  }
}

// Copies a text into the inline buffer when it fits with its zero, else
// into an allocation of its own (*owned set): false when memory runs out.
bool PlaceText(const std::string& text, char* inlineBuf, size_t inlineSize, char** out) {
  if (text.size() + 1 <= inlineSize) {
    std::memcpy(inlineBuf, text.c_str(), text.size() + 1);
    *out = inlineBuf;
    return true;
  }
  auto* own = static_cast<char*>(PK_ALLOC(text.size() + 1));
  if (own == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "volume history text", static_cast<int>(text.size() + 1));
    *out = inlineBuf;
    inlineBuf[0] = '\0';
    return false;
  }
  std::memcpy(own, text.c_str(), text.size() + 1);
  *out = own;
  return true;
}

void FreeTexts(icvhQueryDesc* q) {
  if (q->volumeName != nullptr && q->volumeName != q->volumeBuf) PK_FREE(q->volumeName);
  if (q->devClass != nullptr && q->devClass != q->devClassBuf) PK_FREE(q->devClass);
  if (q->location != nullptr && q->location != q->locationBuf) PK_FREE(q->location);
  if (q->command != nullptr && q->command != q->commandBuf) PK_FREE(q->command);
  q->volumeName = q->volumeBuf;
  q->devClass = q->devClassBuf;
  q->location = q->locationBuf;
  q->command = q->commandBuf;
}

// Inserts a row, raising UNIQUE past duplicate keys (bounded): 0, or the
// table's code (1 when every UNIQUE is taken).
int InsertUnique(TableHandle* h, VhRow* row) {
  int rc = TB_DUPLICATE;
  for (row->unique = 0; row->unique <= kMaxUnique; ++row->unique) {
    ColumnVector c[kColumns]{};
    BuildRow(*row, c);
    rc = tbInsert(h, c);
    if (rc != TB_DUPLICATE) return rc;
  }
  row->unique = kMaxUnique;
  return rc;
}

int Insert(TableHandle* h, VhRow* row) {
  int rc = InsertUnique(h, row);
  if (rc == 0) return 0;
  if (rc == TB_DUPLICATE) {
    OUT_DIAG("Every unique number of volume %s in the volume history is taken.~", row->volume.c_str());
    return 6;
  }
  return IC_TABLE_FAILURE(rc, 102);
}

}  // namespace

// ===========================================================================
// Rows, codings and failures
// ===========================================================================

namespace ic {

void ReadRow(const ColumnVector* c, VhRow* r) {
  r->dateTime = tbIntColumn(c[kDateTime], 0);
  r->type = tbIntColumn(c[kType], -1);
  r->series = tbIntColumn(c[kBackupSeries], 0);
  r->operation = tbIntColumn(c[kBackupOperation], 0);
  r->stream = tbIntColumn(c[kBackupStream], 0);
  r->volumeSeq = tbIntColumn(c[kVolumeSeq], 0);
  r->unique = tbIntColumn(c[kUnique], 0);
  auto text = [](const ColumnVector& v, std::string* out) {
    out->clear();
    if (v.type != TB_COL_STRING) return false;
    if (v.pointer != nullptr) out->assign(static_cast<const char*>(v.pointer), v.value);
    return true;
  };
  text(c[kVolumeName], &r->volume);
  text(c[kDevClass], &r->devClass);
  r->hasCommand = text(c[kCommand], &r->command);
  r->hasLocation = text(c[kLocation], &r->location);
  std::string orm;
  r->hasOrmDate = text(c[kOrmDate], &orm) && orm.size() == 6;
  std::memset(r->ormDate, 0, sizeof r->ormDate);
  if (r->hasOrmDate) std::memcpy(r->ormDate, orm.data(), 6);
  r->ormState = tbIntColumn(c[kOrmState], 0);
}

void BuildRow(const VhRow& r, ColumnVector* c, bool keyOnly) {
  c[kDateTime] = tbInt32Column(r.dateTime);
  c[kType] = tbInt16Column(r.type);
  c[kBackupSeries] = tbInt32Column(r.series);
  c[kBackupOperation] = tbInt32Column(r.operation);
  c[kBackupStream] = tbInt32Column(r.stream);
  c[kVolumeSeq] = tbInt32Column(r.volumeSeq);
  c[kUnique] = tbInt16Column(r.unique);
  if (keyOnly) return;
  c[kVolumeName] = tbBytesColumn(r.volume.data(), r.volume.size());
  c[kDevClass] = tbBytesColumn(r.devClass.data(), r.devClass.size());
  if (r.hasCommand) c[kCommand] = tbBytesColumn(r.command.data(), r.command.size());
  if (r.hasLocation) c[kLocation] = tbBytesColumn(r.location.data(), r.location.size());
  if (r.hasOrmDate) c[kOrmDate] = tbBytesColumn(r.ormDate, 6);
  c[kOrmState] = tbInt16Column(r.ormState);
}

int TableFailure(int rc, int message, const char* file, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(4514);
    return 1;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(4515);
    return 2;
  }
  if (message == 105)
    outMsgf(105, file, line, kVolHist);
  else
    outMsgf(message, file, line, rc, kVolHist);
  return 6;
}

int EndTxn(tmTxnDesc* t, const char* file, int line) {
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED)
    outMsgf(2183, tid);
  else
    outMsgf(107, file, line, tid);
  return 6;
}

bool KeepsVolume(int stored) {
  switch (stored) {
    case ICVH_STORED_DBDUMP:
    case ICVH_STORED_BACKUPFULL:
    case ICVH_STORED_BACKUPINCR:
    case ICVH_STORED_EXPORT:
    case ICVH_STORED_DBSNAPSHOT:
    case ICVH_STORED_RPFILE:
    case ICVH_STORED_RPFSNAPSHOT:
    case ICVH_STORED_BACKUPSET: return true;
    default: return false;
  }
}

}  // namespace ic

int IcvhStoredType(int requestCode) {
  switch (requestCode) {
    case ICVH_DBDUMP: return ICVH_STORED_DBDUMP;
    case ICVH_EXPORT: return ICVH_STORED_EXPORT;
    case ICVH_STGREUSE: return ICVH_STORED_STGREUSE;
    case ICVH_STGDELETE: return ICVH_STORED_STGDELETE;
    case ICVH_STGNEW: return ICVH_STORED_STGNEW;
    case ICVH_BACKUPFULL: return ICVH_STORED_BACKUPFULL;
    case ICVH_BACKUPINCR: return ICVH_STORED_BACKUPINCR;
    case ICVH_DBSNAPSHOT: return ICVH_STORED_DBSNAPSHOT;
    case ICVH_RPFILE: return ICVH_STORED_RPFILE;
    case ICVH_RPFSNAPSHOT: return ICVH_STORED_RPFSNAPSHOT;
    case ICVH_BACKUPSET: return ICVH_STORED_BACKUPSET;
    default: return -1;
  }
}

int IcvhRequestType(int stored) {
  static const int kRequest[] = {ICVH_DBDUMP,     ICVH_STGNEW,     ICVH_STGREUSE,   ICVH_STGDELETE,
                                 ICVH_BACKUPFULL, ICVH_BACKUPINCR, ICVH_EXPORT,     ICVH_DBSNAPSHOT,
                                 ICVH_RPFILE,     ICVH_RPFSNAPSHOT, ICVH_BACKUPSET};
  return stored >= 0 && stored <= ICVH_STORED_BACKUPSET ? kRequest[stored] : -1;
}

int IcvhMpUse(int requestCode) {
  switch (requestCode) {
    case ICVH_DBDUMP: return 5;
    case ICVH_EXPORT: return 4;
    case ICVH_BACKUPFULL:
    case ICVH_BACKUPINCR: return 2;
    case ICVH_DBSNAPSHOT: return 8;
    case ICVH_RPFILE: return 7;
    case ICVH_RPFSNAPSHOT: return 9;
    case ICVH_BACKUPSET: return 10;
    default: return 0;
  }
}

const char* IcvhStoredKeyword(int stored) {
  static const char* const kWords[] = {"DBDUMP",     "STGNEW", "STGREUSE",   "STGDELETE", "BACKUPFULL", "BACKUPINCR",
                                       "EXPORT",     "DBSNAPSHOT", "RPFILE", "RPFSNAPSHOT", "BACKUPSET"};
  return stored >= 0 && stored <= ICVH_STORED_BACKUPSET ? kWords[stored] : "<UNKNOWN>";
}

// ===========================================================================
// Installation and locks
// ===========================================================================

int icInstall(tmTxnDesc* t) {
  int rc = tbCreate(t, kVolHist, kColumns, kKeyColumns, 0);
  if (rc == 0) return 0;
  outMsgf(100, __FILE__, __LINE__, rc, kVolHist);
  return -1;
}

int IcLockVolumeHistory(tmTxnDesc* t, int requestCode, int mode) {
  if (mode < 1 || mode > 6) {
    OUT_DIAG("Invalid Lock Mode : %d~", mode);
    return 5;
  }
  int universeMode = mode == isLock || mode == sLock ? isLock : ixLock;
  TRACE(TR_ICLOCK, "Acquiring IC universe lock (%s).\n", tmLockMode(universeMode));
  if (tmLock(t, kUniverseLockType, 0, nullptr, 0, universeMode, 1) != TM_LOCK_GRANTED) {
    TRACE(TR_ICLOCK, "Lock acquisition (%s) failed for IC universe.~", tmLockMode(universeMode));
    return 5;
  }
  int count = 0, single = 0;
  const int* types = TypeLocks(requestCode, &count, &single);
  for (int i = 0; i < count; ++i) {
    TRACE(TR_ICLOCK, "Acquiring lock (%s) on icvhVolumeType %d.\n", tmLockMode(mode), types[i]);
    if (tmLock(t, kVolumeTypeLockType, static_cast<uint32_t>(types[i]), nullptr, 0, mode, 1) != TM_LOCK_GRANTED) {
      TRACE(TR_ICLOCK, "Lock acquisition (%s) failed for icvhVolumeType %d.\n", tmLockMode(mode), types[i]);
      // What was taken goes back, in the reverse order.
      while (--i >= 0) tmUnlock(t, kVolumeTypeLockType, static_cast<uint32_t>(types[i]), nullptr, 0);
      tmUnlock(t, kUniverseLockType, 0, nullptr, 0);
      return 5;
    }
  }
  return 0;
}

void IcUnlockVolumeHistory(tmTxnDesc* t, int requestCode) {
  int count = 0, single = 0;
  const int* types = TypeLocks(requestCode, &count, &single);
  for (int i = count - 1; i >= 0; --i) {
    TRACE(TR_ICLOCK, "Releasing icvhVolumeType %d lock.\n", types[i]);
    tmUnlock(t, kVolumeTypeLockType, static_cast<uint32_t>(types[i]), nullptr, 0);
  }
  TRACE(TR_ICLOCK, "Releasing IC Universe lock.\n");
  tmUnlock(t, kUniverseLockType, 0, nullptr, 0);
}

// ===========================================================================
// Inserts
// ===========================================================================

int IcvhAddVolume(tmTxnDesc* t, const char* volume, int requestCode, const char* devClass, int, int32_t series,
                  int32_t operation, int32_t stream, int32_t volumeSeq, const char* text, PackedDate date) {
  TableHandle* h = nullptr;
  int rc = OpenVolHist(t, &h);
  if (rc != 0) return rc;
  if (IcLockVolumeHistory(t, requestCode, xLock) != 0) {
    OUT_DIAG("Lock Conflict encountered in updating volume history list.~");
    return 5;
  }
  int stored = IcvhStoredType(requestCode);
  if (stored < 0) {
    OUT_DIAG("Invalid Volume Type %d.~", requestCode);
    return 6;
  }
  VhRow row;
  row.dateTime = static_cast<int32_t>(ConvertToTimeT(date));
  row.type = stored;
  row.series = series;
  row.operation = operation;
  row.stream = stream;
  row.volumeSeq = volumeSeq;
  row.volume = volume != nullptr ? volume : "";
  row.devClass = devClass != nullptr ? devClass : "";
  bool firstWithText = volumeSeq == 1 && text != nullptr && text[0] != '\0';
  if (firstWithText && (requestCode == ICVH_EXPORT || requestCode == ICVH_BACKUPSET)) {
    row.hasCommand = true;
    row.command = text;
  }
  if (firstWithText && (requestCode == ICVH_RPFILE || requestCode == ICVH_RPFSNAPSHOT)) {
    row.hasLocation = true;
    row.location = text;
  }
  if (requestCode == ICVH_BACKUPFULL || requestCode == ICVH_BACKUPINCR || requestCode == ICVH_DBSNAPSHOT) {
    // A backup to another server is located at that server.
    int32_t classId = 0, devType = 0, twoSided = 0;
    char library[64] = "", prefix[64] = "", target[80] = "";
    if (pvrGetDevClassAttribs(row.devClass.c_str(), &classId, &devType, library, prefix, target, &twoSided) != 0)
      return 32;
    if (devType == DEVTYPE_SERVER) {
      if (target[0] == '\0') {
        OUT_DIAG("No target server name for device class %s.\n", row.devClass.c_str());
        return 6;
      }
      row.hasLocation = true;
      row.location = target;
    }
  }
  return Insert(h, &row);
}

int icAddDumpVolume(tmTxnDesc* t, const char* volume, const char* devClass, int32_t volumeSeq, PackedDate date) {
  return IcvhAddVolume(t, volume, ICVH_DBDUMP, devClass, 0, 0, 0, 0, volumeSeq, nullptr, date);
}

int icAddExportVolume(tmTxnDesc* t, const char* volume, const char* devClass, int32_t volumeSeq, const char* command,
                      PackedDate date) {
  return IcvhAddVolume(t, volume, ICVH_EXPORT, devClass, 0, 0, 0, 0, volumeSeq, command, date);
}

int icAddRPFVolume(tmTxnDesc* t, const char* volume, const char* devClass, const char* serverName, int32_t series,
                   int32_t volumeSeq, int snapshot, PackedDate date) {
  return IcvhAddVolume(t, volume, snapshot != 0 ? ICVH_RPFSNAPSHOT : ICVH_RPFILE, devClass, 0, series, 0, 0,
                       volumeSeq, serverName, date);
}

int icAddReusedStgVol(tmTxnDesc* t, const char* volName, const char* className, PackedDate date) {
  return IcvhAddVolume(t, volName, ICVH_STGREUSE, className, 0, 0, 0, 0, 0, nullptr, date);
}

int icAddDeletedStgVol(tmTxnDesc* t, const char* volName, const char* className, PackedDate date) {
  return IcvhAddVolume(t, volName, ICVH_STGDELETE, className, 0, 0, 0, 0, 0, nullptr, date);
}

int icAddNewStgVol(tmTxnDesc* t, const char* volName, const char* className, PackedDate date) {
  return IcvhAddVolume(t, volName, ICVH_STGNEW, className, 0, 0, 0, 0, 0, nullptr, date);
}

int icAddObjectSetVolume(tmTxnDesc* t, const char* volumeName, const char* deviceClass, uint32_t objIdLow,
                         uint32_t objIdHigh, int32_t sequence, const char* commandText, PackedDate setDate) {
  if (IcAddObjectSetVolumeFunc f = ic::AddObjectSetVolumeSeam())
    return f(t, volumeName, deviceClass, objIdLow, objIdHigh, sequence, commandText, setDate);
  return IcvhAddVolume(t, volumeName, ICVH_BACKUPSET, deviceClass, 0, static_cast<int32_t>(objIdHigh),
                       static_cast<int32_t>(objIdLow), 0, sequence, commandText, setDate);
}

int IcUpdateVolumeHistory(tmTxnDesc* t, const opVolList* list, int requestCode, const char* devClass, int unused,
                          int32_t series, int32_t operation, PackedDate date) {
  if (list == nullptr) return 0;
  for (int s = 0; s < list->numStreams && s < ICVH_MAX_STREAMS; ++s) {
    int n = 0;
    for (; list->names[s] != nullptr && list->names[s][n] != nullptr; ++n) {
      int rc = IcvhAddVolume(t, list->names[s][n], requestCode, devClass, unused, series, operation, s + 1, n + 1,
                             nullptr, date);
      if (rc != 0) return rc;
    }
    if (n != list->count[s]) {
      OUT_DIAG("Volume count %d doesn't match expected %d.~", n, list->count[s]);
      return 6;
    }
  }
  icRefreshHistoryFiles();
  return 0;
}

// ===========================================================================
// Query
// ===========================================================================

namespace {

int OpenQuery(tmTxnDesc* t, int direction, icvhQueryDesc* q, int keepLock, bool rvx) {
  if (IcLockVolumeHistory(t, q->requestCode, keepLock != 0 ? xLock : sLock) != 0) {
    outMsgf(4513);
    return 5;
  }
  q->transaction = t;
  q->direction = direction;
  q->keepLock = keepLock;
  q->handle = nullptr;
  q->volumeName = q->volumeBuf;
  q->devClass = q->devClassBuf;
  q->location = q->locationBuf;
  q->command = q->commandBuf;
  q->volumeBuf[0] = q->devClassBuf[0] = q->locationBuf[0] = q->commandBuf[0] = '\0';
  int rc = tbOpen(t, kVolHist, &q->handle);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    if (keepLock == 0) IcUnlockVolumeHistory(t, q->requestCode);
    q->handle = nullptr;
    return 6;
  }
  ColumnVector low[kColumns]{}, high[kColumns]{};
  int lowCount = 0, highCount = 0;
  if (rvx) {
    low[kDateTime] = high[kDateTime] = tbInt32Column(q->dateTime);
    lowCount = highCount = 1;
  } else {
    if (q->start.year != DATE_NONE_YEAR) {
      low[kDateTime] = tbInt32Column(static_cast<int32_t>(ConvertToTimeT(q->start)));
      lowCount = 1;
    }
    if (q->end.year != DATE_LATEST_YEAR) {
      high[kDateTime] = tbInt32Column(static_cast<int32_t>(ConvertToTimeT(q->end)));
      highCount = 1;
    }
  }
  tbScanDirection(q->handle, direction == 0 ? 1 : -1);
  if (tbSearchBounds(q->handle, low, lowCount, 0, high, highCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kVolHist);
    icCloseQueryVolHist(q);
    return 6;
  }
  return 0;
}

}  // namespace

int icOpenQueryVolHist(tmTxnDesc* t, int direction, icvhQueryDesc* q, int keepLock) {
  return OpenQuery(t, direction, q, keepLock, false);
}

int icOpenQueryVolHistForRvx(tmTxnDesc* t, int direction, icvhQueryDesc* q, int keepLock) {
  return OpenQuery(t, direction, q, keepLock, true);
}

int icGetNextHistoryVolume(icvhQueryDesc* q) {
  if (q == nullptr || q->handle == nullptr) return 6;
  FreeTexts(q);
  for (;;) {
    ColumnVector c[kColumns]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int rc = q->direction == 0 ? tbFetchNext(q->handle, c, buffer, sizeof buffer)
                               : tbFetchPrev(q->handle, c, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 26;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kVolHist);
      return 6;
    }
    VhRow row;
    ReadRow(c, &row);
    if (!FilterAccepts(q->requestCode, row.type)) continue;
    q->dateTime = row.dateTime;
    q->date = ConvertFromTimeT(static_cast<time_t>(row.dateTime));
    q->type = IcvhRequestType(row.type);
    q->series = row.series;
    q->operation = row.operation;
    q->stream = row.stream;
    q->volumeSeq = row.volumeSeq;
    q->unique = static_cast<int16_t>(row.unique);
    bool withCommand = row.type == ICVH_STORED_EXPORT || row.type == ICVH_STORED_BACKUPSET;
    if (!PlaceText(row.volume, q->volumeBuf, sizeof q->volumeBuf, &q->volumeName) ||
        !PlaceText(row.devClass, q->devClassBuf, sizeof q->devClassBuf, &q->devClass) ||
        !PlaceText(row.location, q->locationBuf, sizeof q->locationBuf, &q->location) ||
        !PlaceText(withCommand ? row.command : std::string(), q->commandBuf, sizeof q->commandBuf, &q->command))
      return 3;
    std::memcpy(q->ormDate, row.ormDate, 6);
    q->ormState = static_cast<int16_t>(row.ormState);
    return 0;
  }
}

void icCloseQueryVolHist(icvhQueryDesc* q) {
  if (q == nullptr) return;
  FreeTexts(q);
  if (q->handle == nullptr) return;
  if (q->keepLock == 0) IcUnlockVolumeHistory(q->transaction, q->requestCode);
  tbCloseScan(q->transaction, q->handle);
  q->handle = nullptr;
}

// ===========================================================================
// In-use test and the volumes of device classes
// ===========================================================================

int icDevClassInVolHist(tmTxnDesc* t, const char* className, int* named) {
  *named = 0;
  icvhQueryDesc query{};
  query.start = DATE_NONE;
  query.end = DATE_LATEST;
  query.requestCode = ICVH_ALL;
  int rc = icOpenQueryVolHist(t, 0, &query, 0);
  if (rc != 0) return rc;
  const std::string name = className != nullptr ? className : "";
  while ((rc = icGetNextHistoryVolume(&query)) == 0) {
    const bool kind = query.type == ICVH_EXPORT || query.type == ICVH_BACKUPFULL || query.type == ICVH_BACKUPINCR ||
                      query.type == ICVH_DBSNAPSHOT || query.type == ICVH_RPFILE || query.type == ICVH_RPFSNAPSHOT;
    if (kind && query.devClass != nullptr && name == query.devClass) {
      *named = 1;
      break;
    }
  }
  icCloseQueryVolHist(&query);
  if (*named == 0 && rc != 26) return 6;
  return 0;
}

int icIsVolumeUsed(tmTxnDesc* t, const char* volName, int* used) {
  *used = 1;
  if (IcLockVolumeHistory(t, ICVH_IN_USE, sLock) != 0) {
    outMsgf(4513);
    return 5;
  }
  const std::string name = volName != nullptr ? volName : "";
  int decided = -1;
  TableHandle* h = nullptr;
  int rc = ScanAll(t, &h, 1, [&](const VhRow& row) {
    // The newest entry of the volume decides; a deletion is passed over
    // so that an older entry does.
    if (row.volume != name || row.type == ICVH_STORED_STGDELETE) return false;
    decided = KeepsVolume(row.type) ? 1 : 0;
    return true;
  });
  CloseScan(t, h);
  IcUnlockVolumeHistory(t, ICVH_IN_USE);
  if (rc != 0) return 6;
  *used = decided == 1 ? 1 : 0;
  return 0;
}

int icGetVolListForDevClass(tmTxnDesc* t, char** classNames, int count, char*** list) {
  if (IcLockVolumeHistory(t, ICVH_ALL, sLock) != 0) {
    outMsgf(4513);
    return 5;
  }
  bool noMemory = false;
  TableHandle* h = nullptr;
  int rc = ScanAll(t, &h, 0, [&](const VhRow& row) {
    switch (row.type) {
      case ICVH_STORED_DBDUMP:
      case ICVH_STORED_BACKUPFULL:
      case ICVH_STORED_BACKUPINCR:
      case ICVH_STORED_EXPORT:
      case ICVH_STORED_DBSNAPSHOT:
      case ICVH_STORED_BACKUPSET: break;
      default: return false;
    }
    for (int i = 0; i < count; ++i) {
      if (classNames[i] == nullptr || row.devClass != classNames[i]) continue;
      slist grown = AddString(row.volume.c_str(), *list);
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "slist", static_cast<int>(row.volume.size() + 1));
        noMemory = true;
        return true;
      }
      *list = grown;
      break;
    }
    return false;
  });
  CloseScan(t, h);
  IcUnlockVolumeHistory(t, ICVH_ALL);
  if (noMemory) return 3;
  return rc;
}

// ===========================================================================
// Backup sets
// ===========================================================================

namespace {

// The bounds of one backup set's entries: the 4-column key prefix.
void ObjectSetBounds(PackedDate date, uint32_t high, uint32_t low, ColumnVector* key) {
  key[kDateTime] = tbInt32Column(static_cast<int32_t>(ConvertToTimeT(date)));
  key[kType] = tbInt16Column(ICVH_STORED_BACKUPSET);
  key[kBackupSeries] = tbInt32Column(static_cast<int32_t>(high));
  key[kBackupOperation] = tbInt32Column(static_cast<int32_t>(low));
}

// The volume history locked for backup sets in `mode` and a scan opened over
// the rows of one object set (its bounds in `key`, which lives as long as
// the scan): 0, 5 after message 4513, or 6 after message 101 or 105, the
// lock then given back when `unlockOnFailure`.
int OpenObjectSetScan(tmTxnDesc* t, int mode, bool unlockOnFailure, PackedDate date, uint32_t high, uint32_t low,
                      ColumnVector* key, TableHandle** h) {
  if (IcLockVolumeHistory(t, ICVH_BACKUPSET, mode) != 0) {
    outMsgf(4513);
    return 5;
  }
  int rc = tbOpen(t, kVolHist, h);
  if (rc == 0) {
    ObjectSetBounds(date, high, low, key);
    if (tbSearchBounds(*h, key, 4, 0, key, 4, 0) == 0) return 0;
    outMsgf(105, __FILE__, __LINE__, kVolHist);
  } else {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
  }
  if (unlockOnFailure) IcUnlockVolumeHistory(t, ICVH_BACKUPSET);
  return 6;
}

}  // namespace

int icGetObjectSetVols(tmTxnDesc* t, PackedDate setDate, uint32_t objIdHigh, uint32_t objIdLow, slist* volumeList,
                       char* deviceClass) {
  if (volumeList != nullptr) *volumeList = nullptr;
  if (IcGetObjectSetVolsFunc f = ic::GetObjectSetVolsSeam())
    return f(t, setDate, objIdHigh, objIdLow, volumeList, deviceClass);
  TableHandle* h = nullptr;
  ColumnVector key[kColumns]{};
  if (int opened = OpenObjectSetScan(t, sLock, true, setDate, objIdHigh, objIdLow, key, &h); opened != 0)
    return opened;
  int rc = 0;
  slist names = nullptr;
  int found = 0;
  for (;;) {
    ColumnVector row[kColumns]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc != 0) break;
    VhRow r;
    ReadRow(row, &r);
    slist grown = AddString(r.volume.c_str(), names);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "slist", static_cast<int>(r.volume.size() + 1));
      rc = 3;
      break;
    }
    names = grown;
    ++found;
    if (r.volumeSeq == 1 && deviceClass != nullptr) tbTextColumn(row[kDevClass], deviceClass, 31);
  }
  IcUnlockVolumeHistory(t, ICVH_BACKUPSET);
  tbCloseScan(t, h);
  if (rc != TB_NOT_FOUND) {
    if (names != nullptr) PK_FREE(names);
    if (rc == TB_NO_MEMORY) return 3;
    outMsgf(106, __FILE__, __LINE__, rc, kVolHist);
    return 6;
  }
  if (found == 0) return 26;
  if (volumeList != nullptr)
    *volumeList = names;
  else
    PK_FREE(names);
  return 0;
}

int icDelObjectSetVols(tmTxnDesc* t, PackedDate date, uint32_t idLow, uint32_t idHigh, char* devClassOut,
                       int32_t* count) {
  if (count != nullptr) *count = 0;
  TableHandle* h = nullptr;
  ColumnVector key[kColumns]{};
  if (int opened = OpenObjectSetScan(t, xLock, false, date, idHigh, idLow, key, &h); opened != 0) return opened;
  int rc = 0;
  // The rows first, then the deletions: a scan is not changed under itself.
  std::vector<VhRow> rows;
  for (;;) {
    VhRow r;
    rc = FetchNextRow(h, &r);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      tbCloseScan(t, h);
      return IC_TABLE_FAILURE(rc, 106);
    }
    rows.push_back(std::move(r));
  }
  tbCloseScan(t, h);
  if (rows.empty()) return 26;
  if ((rc = tbOpen(t, kVolHist, &h)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    return 6;
  }
  int32_t classId = 0;
  bool haveClass = false;
  for (VhRow& r : rows) {
    if (devClassOut != nullptr) std::snprintf(devClassOut, 31, "%s", r.devClass.c_str());
    if (!haveClass) {
      rc = ssGetClassId(t, r.devClass.c_str(), &classId, 0);
      if (rc == SS_NOT_FOUND) return 19;
      if (rc != 0) {
        OUT_DIAG("Error %d getting classId for class %s.~", rc, r.devClass.c_str());
        return 6;
      }
      haveClass = true;
    }
    // The device layer releases a volume for any use other than 0.
    pvrDelete(classId, r.volume.c_str(), static_cast<int32_t>(r.volume.size()), IcvhMpUse(ICVH_BACKUPSET));
    ColumnVector c[kColumns]{};
    BuildRow(r, c, true);
    rc = tbDelete(h, c, nullptr, 0);
    if (rc != 0) return IC_TABLE_FAILURE(rc, 104);
    if (count != nullptr) ++*count;
  }
  return 0;
}

// ===========================================================================
// Changes of single entries
// ===========================================================================

namespace {

// Deletes the row of `r`'s key and inserts it again as `r`.
int Rewrite(TableHandle* h, const VhRow& r) {
  ColumnVector key[kColumns]{};
  BuildRow(r, key, true);
  int rc = tbDelete(h, key, nullptr, 0);
  if (rc != 0) return IC_TABLE_FAILURE(rc, 104);
  ColumnVector c[kColumns]{};
  BuildRow(r, c);
  rc = tbInsert(h, c);
  if (rc != 0) return IC_TABLE_FAILURE(rc, 102);
  return 0;
}

void ApplyUpdate(VhRow* r, const char* location, const unsigned char* ormDate, int ormState) {
  if (location != nullptr) {
    r->hasLocation = true;
    r->location = location;
  }
  if (ormState != ICVH_ORM_UNCHANGED) r->ormState = ormState;
  if (ormDate != nullptr) {
    r->hasOrmDate = true;
    std::memcpy(r->ormDate, ormDate, 6);
  }
}

// The full key of a query's last entry.
bool KeyOfQuery(const icvhQueryDesc* q, VhRow* r) {
  int stored = IcvhStoredType(q->type);
  if (stored < 0) {
    OUT_DIAG("Invalid Volume Type %d.~", q->type);
    return false;
  }
  r->dateTime = q->dateTime;
  r->type = stored;
  r->series = q->series;
  r->operation = q->operation;
  r->stream = q->stream;
  r->volumeSeq = q->volumeSeq;
  r->unique = q->unique;
  return true;
}

}  // namespace

int icUpdateVolHist(tmTxnDesc* t, const char* volume, const char* location, const unsigned char* ormDate, int ormState,
                    const char* devClass, int updateDevClass) {
  const std::string name = volume != nullptr ? volume : "";
  VhRow found;
  bool have = false;
  TableHandle* h = nullptr;
  int rc = ScanAll(t, &h, 1, [&](const VhRow& row) {
    if (row.volume != name || !KeepsVolume(row.type)) return false;
    found = row;
    have = true;
    return true;
  });
  CloseScan(t, h);
  if (rc != 0) return rc;
  if (!have) return 0;
  if (IcLockVolumeHistory(t, IcvhRequestType(found.type), xLock) != 0) {
    outMsgf(4513);
    return 5;
  }
  if ((rc = tbOpen(t, kVolHist, &h)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    return 6;
  }
  ApplyUpdate(&found, location, ormDate, ormState);
  if (updateDevClass != 0 && devClass != nullptr) found.devClass = devClass;
  return Rewrite(h, found);
}

int icUpdateHistVol(tmTxnDesc* t, const icvhQueryDesc* q, int ormState, const unsigned char* ormDate,
                    const char* location) {
  VhRow r;
  if (!KeyOfQuery(q, &r)) return 6;
  TableHandle* h = nullptr;
  int rc = OpenVolHist(t, &h);
  if (rc != 0) return rc;
  ColumnVector c[kColumns]{};
  BuildRow(r, c, true);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, c, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 26;
  if (rc != 0) return IC_TABLE_FAILURE(rc, 106);
  ReadRow(c, &r);
  ApplyUpdate(&r, location, ormDate, ormState);
  return Rewrite(h, r);
}

int icDeleteHistVol(tmTxnDesc* t, const icvhQueryDesc* q, int32_t classId, int releaseVolume, int lock) {
  VhRow r;
  if (!KeyOfQuery(q, &r)) return 6;
  if (lock != 0 && IcLockVolumeHistory(t, q->type, xLock) != 0) {
    outMsgf(4513);
    return 5;
  }
  TableHandle* h = nullptr;
  int rc = OpenVolHist(t, &h);
  if (rc != 0) return rc;
  ColumnVector c[kColumns]{};
  BuildRow(r, c, true);
  rc = tbDelete(h, c, nullptr, 0);
  if (rc == TB_LOG_FULL) {
    outMsgf(4515);
    return 2;
  }
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kVolHist);
    return 6;
  }
  if (releaseVolume != 0 && q->volumeName != nullptr)
    pvrDelete(classId, q->volumeName, static_cast<int32_t>(std::strlen(q->volumeName)), IcvhMpUse(q->type));
  return 0;
}
