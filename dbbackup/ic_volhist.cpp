// The volume history table, "Seq.Volume.History": its creation, the
// volume-history locks, the general insert of an entry and the entries of
// backup sets (recorded by a generation, listed for the sets' restore and
// queries). The rest of the services on this table are not built yet
// (dbbackup/README.md, "Volume history").
#include <cstring>

#include "dbbackup/ic_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

namespace {

constexpr const char* kVolHist = "Seq.Volume.History";
constexpr int kColumns = 15;
constexpr int kKeyColumns = 7;

// Columns of a volume history row.
enum {
  kDateTime = 0,
  kType = 1,
  kBackupSeries = 2,
  kBackupOperation = 3,
  kBackupStream = 4,
  kVolumeSeq = 5,
  kUnique = 6,
  kVolumeName = 7,
  kDevClass = 8,
  kCommand = 9,
  kLocation = 10,
  kOrmDate = 11,
  kOrmState = 12,
};

// Request codes (VolHistType) of the single entry types, and the codes
// stored for them (VolHistStoredType).
enum {
  ICVH_DBDUMP = 1,
  ICVH_EXPORT = 2,
  ICVH_STGREUSE = 3,
  ICVH_STGDELETE = 4,
  ICVH_STGNEW = 5,
  ICVH_BACKUPFULL = 7,
  ICVH_BACKUPINCR = 8,
  ICVH_DBSNAPSHOT = 10,
  ICVH_RPFILE = 12,
  ICVH_RPFSNAPSHOT = 13,
  ICVH_BACKUPSET = 15,
};
constexpr int kStoredBackupSet = 10;

// The stored code of a request code; -1 for a group or an unknown code.
int StoredType(int requestCode) {
  switch (requestCode) {
    case ICVH_DBDUMP: return 0;
    case ICVH_EXPORT: return 6;
    case ICVH_STGREUSE: return 2;
    case ICVH_STGDELETE: return 3;
    case ICVH_STGNEW: return 1;
    case ICVH_BACKUPFULL: return 4;
    case ICVH_BACKUPINCR: return 5;
    case ICVH_DBSNAPSHOT: return 7;
    case ICVH_RPFILE: return 8;
    case ICVH_RPFSNAPSHOT: return 9;
    case ICVH_BACKUPSET: return kStoredBackupSet;
    default: return -1;
  }
}

// Transaction locks: the universe lock and one lock per request code.
constexpr uint32_t kUniverseLockType = 77777;
constexpr uint32_t kVolumeTypeLockType = 77778;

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
    case 0: return pick(kAll, 10);
    case 6: return pick(kDbBackup, 2);
    case 11: return pick(kBackupsSnapshots, 3);
    case 14: return pick(kPlanFiles, 2);
    case 16: return pick(kDbRpf, 3);
    case 17: return pick(kSnapshots, 2);
    case 18: return pick(kUsed, 7);
    default: *single = requestCode; return pick(single, 1);
  }
}

// Table codes 4 and 5 as the services answer them; others as 6 after the
// given message.
int TableFailure(int rc, int message, const char* file, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(4514);
    return 1;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(4515);
    return 2;
  }
  outMsgf(message, file, line, rc, kVolHist);
  return 6;
}

// The general form of an entry's insert (the BACKUPSET, EXPORT and plan-file
// texts; the device-class look-up of database backups is not built, so
// those entries are refused).
int IcvhAddVolume(tmTxnDesc* t, const char* volume, int requestCode, const char* devClass, int32_t series,
                  int32_t operation, int32_t stream, int32_t volumeSeq, const char* text, PackedDate date) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kVolHist, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    return 6;
  }
  if (IcLockVolumeHistory(t, requestCode, xLock) != 0) {
    OUT_DIAG("Lock Conflict encountered in updating volume history list.~");
    return 5;
  }
  int stored = StoredType(requestCode);
  if (stored < 0 || requestCode == ICVH_BACKUPFULL || requestCode == ICVH_BACKUPINCR ||
      requestCode == ICVH_DBSNAPSHOT) {
    OUT_DIAG("Invalid Volume Type %d.~", requestCode);
    return 6;
  }
  bool firstWithText = volumeSeq == 1 && text != nullptr && text[0] != '\0';
  for (int unique = 0; unique <= 0xFFFF; ++unique) {
    ColumnVector row[kColumns]{};
    row[kDateTime] = tbInt32Column(static_cast<int32_t>(ConvertToTimeT(date)));
    row[kType] = tbInt16Column(stored);
    row[kBackupSeries] = tbInt32Column(series);
    row[kBackupOperation] = tbInt32Column(operation);
    row[kBackupStream] = tbInt32Column(stream);
    row[kVolumeSeq] = tbInt32Column(volumeSeq);
    row[kUnique] = tbInt16Column(unique);
    row[kVolumeName] = tbStringColumn(volume);
    row[kDevClass] = tbStringColumn(devClass);
    if (firstWithText && (requestCode == ICVH_EXPORT || requestCode == ICVH_BACKUPSET))
      row[kCommand] = tbStringColumn(text);
    if (firstWithText && (requestCode == ICVH_RPFILE || requestCode == ICVH_RPFSNAPSHOT))
      row[kLocation] = tbStringColumn(text);
    row[kOrmState] = tbInt16Column(0);
    rc = tbInsert(h, row);
    if (rc != TB_DUPLICATE) break;
  }
  if (rc == 0) return 0;
  return TableFailure(rc, 102, __FILE__, __LINE__);
}

}  // namespace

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

int icAddObjectSetVolume(tmTxnDesc* t, const char* volumeName, const char* deviceClass, uint32_t objIdLow,
                         uint32_t objIdHigh, int32_t sequence, const char* commandText, PackedDate setDate) {
  if (IcAddObjectSetVolumeFunc f = ic::AddObjectSetVolumeSeam())
    return f(t, volumeName, deviceClass, objIdLow, objIdHigh, sequence, commandText, setDate);
  return IcvhAddVolume(t, volumeName, ICVH_BACKUPSET, deviceClass, static_cast<int32_t>(objIdHigh),
                       static_cast<int32_t>(objIdLow), 0, sequence, commandText, setDate);
}

int icGetObjectSetVols(tmTxnDesc* t, PackedDate setDate, uint32_t objIdHigh, uint32_t objIdLow, slist* volumeList,
                       char* deviceClass) {
  if (volumeList != nullptr) *volumeList = nullptr;
  if (IcGetObjectSetVolsFunc f = ic::GetObjectSetVolsSeam())
    return f(t, setDate, objIdHigh, objIdLow, volumeList, deviceClass);
  if (IcLockVolumeHistory(t, ICVH_BACKUPSET, sLock) != 0) {
    outMsgf(4513);
    return 5;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kVolHist, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    IcUnlockVolumeHistory(t, ICVH_BACKUPSET);
    return 6;
  }
  ColumnVector key[kColumns]{};
  key[kDateTime] = tbInt32Column(static_cast<int32_t>(ConvertToTimeT(setDate)));
  key[kType] = tbInt16Column(kStoredBackupSet);
  key[kBackupSeries] = tbInt32Column(static_cast<int32_t>(objIdHigh));
  key[kBackupOperation] = tbInt32Column(static_cast<int32_t>(objIdLow));
  if (tbSearchBounds(h, key, 4, 0, key, 4, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kVolHist);
    IcUnlockVolumeHistory(t, ICVH_BACKUPSET);
    return 6;
  }
  slist names = nullptr;
  int found = 0;
  for (;;) {
    ColumnVector row[kColumns]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc != 0) break;
    char name[256];
    tbTextColumn(row[kVolumeName], name, sizeof name);
    slist grown = AddString(name, names);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "slist", static_cast<int>(std::strlen(name) + 1));
      rc = 3;
      break;
    }
    names = grown;
    ++found;
    if (tbIntColumn(row[kVolumeSeq], 0) == 1 && deviceClass != nullptr)
      tbTextColumn(row[kDevClass], deviceClass, 31);
  }
  IcUnlockVolumeHistory(t, ICVH_BACKUPSET);
  if (rc != TB_NOT_FOUND) {
    if (names != nullptr) PK_FREE(names);
    if (rc == 3) return 3;
    outMsgf(106, __FILE__, __LINE__, rc, kVolHist);
    return 6;
  }
  if (found == 0) return 26;
  if (volumeList != nullptr) *volumeList = names;
  else PK_FREE(names);
  return 0;
}
