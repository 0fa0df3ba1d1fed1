// DELETE VOLHISTORY: the entries of a type up to a date deleted in batches
// of 16 rows, the newest full backup series, snapshot series and plan files
// kept, and the volumes of deleted database, export and plan-file entries
// released to their libraries afterwards (dbbackup/README.md, "Volume
// history").
#include <string>
#include <vector>

#include "dbbackup/ic_int.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "table/tb.h"

using namespace ic;

namespace {

constexpr int kBatch = 16;

// The newest entries that the deletion keeps.
struct Latest {
  bool haveFull = false;
  int32_t fullSeries = 0;
  int32_t fullDate = 0;
  bool haveSnapshot = false;
  int32_t snapshotSeries = 0;
  int32_t snapshotDate = 0;
  bool haveRpf = false;
  int32_t rpfDate = 0;
  bool haveRpfSnapshot = false;
  int32_t rpfSnapshotDate = 0;
};

// Newest first: the first full backup (operation 0, volume 1), the first
// snapshot, plan file and plan-file snapshot (volume 1).
int FindLatest(tmTxnDesc* t, bool series, bool plans, Latest* latest) {
  TableHandle* h = nullptr;
  int rc = ScanAll(t, &h, 1, [&](const VhRow& r) {
    if (r.volumeSeq != 1) return false;
    if (series && !latest->haveFull && r.type == ICVH_STORED_BACKUPFULL && r.operation == 0) {
      latest->haveFull = true;
      latest->fullSeries = r.series;
      latest->fullDate = r.dateTime;
    } else if (series && !latest->haveSnapshot && r.type == ICVH_STORED_DBSNAPSHOT) {
      latest->haveSnapshot = true;
      latest->snapshotSeries = r.series;
      latest->snapshotDate = r.dateTime;
    } else if (plans && !latest->haveRpf && r.type == ICVH_STORED_RPFILE) {
      latest->haveRpf = true;
      latest->rpfDate = r.dateTime;
    } else if (plans && !latest->haveRpfSnapshot && r.type == ICVH_STORED_RPFSNAPSHOT) {
      latest->haveRpfSnapshot = true;
      latest->rpfSnapshotDate = r.dateTime;
    }
    return false;
  });
  CloseScan(t, h);
  return rc;
}

// The series rule: a backup entry older than the newest full series, and
// dated before it.
bool OlderSeries(const VhRow& r, const Latest& l) {
  return l.haveFull && r.series < l.fullSeries && r.dateTime < l.fullDate;
}
bool OlderSnapshot(const VhRow& r, const Latest& l) {
  return l.haveSnapshot && r.series < l.snapshotSeries && r.dateTime < l.snapshotDate;
}

enum Decision { kKeep, kDelete, kDeleteRelease };

Decision Decide(const VhRow& r, int requestCode, int deleteLatest, int force, const char* devClass,
                const Latest& l) {
  const bool classOk = devClass == nullptr || devClass[0] == '\0' || r.devClass == devClass;
  switch (requestCode) {
    case ICVH_ALL:
      switch (r.type) {
        case ICVH_STORED_DBDUMP:
        case ICVH_STORED_EXPORT: return kDeleteRelease;
        case ICVH_STORED_STGNEW:
        case ICVH_STORED_STGREUSE:
        case ICVH_STORED_STGDELETE: return kDelete;
        case ICVH_STORED_BACKUPFULL:
        case ICVH_STORED_BACKUPINCR: return OlderSeries(r, l) ? kDeleteRelease : kKeep;
        case ICVH_STORED_DBSNAPSHOT: return OlderSnapshot(r, l) ? kDeleteRelease : kKeep;
        case ICVH_STORED_RPFILE: return l.haveRpf && r.dateTime < l.rpfDate ? kDeleteRelease : kKeep;
        case ICVH_STORED_RPFSNAPSHOT:
          return l.haveRpfSnapshot && r.dateTime < l.rpfSnapshotDate ? kDeleteRelease : kKeep;
        default: return kKeep;
      }
    case ICVH_DBDUMP: return r.type == ICVH_STORED_DBDUMP ? kDeleteRelease : kKeep;
    case ICVH_EXPORT: return r.type == ICVH_STORED_EXPORT ? kDeleteRelease : kKeep;
    case ICVH_STGREUSE:
    case ICVH_STGDELETE:
    case ICVH_STGNEW: return r.type == IcvhStoredType(requestCode) ? kDelete : kKeep;
    case ICVH_DBBACKUP:
      if ((r.type != ICVH_STORED_BACKUPFULL && r.type != ICVH_STORED_BACKUPINCR) || !classOk) return kKeep;
      return force != 0 || OlderSeries(r, l) ? kDeleteRelease : kKeep;
    case ICVH_DBSNAPSHOT:
      if (r.type != ICVH_STORED_DBSNAPSHOT || !classOk) return kKeep;
      return force != 0 || OlderSnapshot(r, l) ? kDeleteRelease : kKeep;
    case ICVH_RPFILE:
      if (r.type != ICVH_STORED_RPFILE || !l.haveRpf) return kKeep;
      return r.dateTime < l.rpfDate || (r.dateTime == l.rpfDate && deleteLatest != 0) ? kDeleteRelease : kKeep;
    case ICVH_RPFSNAPSHOT:
      if (r.type != ICVH_STORED_RPFSNAPSHOT || !l.haveRpfSnapshot) return kKeep;
      return r.dateTime < l.rpfSnapshotDate || (r.dateTime == l.rpfSnapshotDate && deleteLatest != 0)
                 ? kDeleteRelease
                 : kKeep;
    case ICVH_DBRPF:
      if (r.type == ICVH_STORED_BACKUPFULL || r.type == ICVH_STORED_BACKUPINCR)
        return OlderSeries(r, l) ? kDeleteRelease : kKeep;
      if (r.type == ICVH_STORED_RPFILE) return l.haveRpf && r.dateTime < l.rpfDate ? kDeleteRelease : kKeep;
      return kKeep;
    default: return kKeep;
  }
}

struct Release {
  std::string volume;
  std::string devClass;
  int mpUse;
};

// Gives the listed volumes back to their libraries, 16 a transaction.
int ReleaseVolumes(const std::vector<Release>& volumes) {
  for (size_t at = 0; at < volumes.size(); at += kBatch) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != TM_OK || t == nullptr) {
      outMsgf(4512);
      return 6;
    }
    for (size_t i = at; i < volumes.size() && i < at + kBatch; ++i) {
      const Release& v = volumes[i];
      int32_t classId = 0;
      int rc = ssGetClassId(t, v.devClass.c_str(), &classId, 0);
      if (rc != 0) {
        // Without the class's id the volume cannot be named to its library.
        TRACE(TR_ICLOCK, "icDeleteVolumeHistory, ssGetClassId failed, className=%s, rc=%d\n", v.devClass.c_str(),
              rc);
        continue;
      }
      pvrDelete(classId, v.volume.c_str(), static_cast<int32_t>(v.volume.size()), v.mpUse);
    }
    if (EndTxn(t, __FILE__, __LINE__) != 0) return 6;
  }
  return 0;
}

}  // namespace

int icDeleteVolumeHistory(PackedDate toDate, int requestCode, int deleteLatest, int force, const char* devClass,
                          int32_t* count) {
  if (count != nullptr) *count = 0;
  switch (requestCode) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 10: case 12: case 13: case 15: case 16: break;
    default: OUT_DIAG("Invalid volume type %d specified.~", requestCode); return 6;
  }
  if (requestCode == ICVH_BACKUPSET) {
    OUT_DIAG("Internal error encountered in deleting server sequential volume history information.~");
    return 6;
  }
  if (admDateIsValid() == 0) {
    outMsgf(110);
    return 6;
  }
  tmTxnDesc* scan = nullptr;
  if (tmBegin(&scan) != TM_OK || scan == nullptr) {
    outMsgf(4512);
    return 6;
  }
  if (IcLockVolumeHistory(scan, requestCode, xLock) != 0) {
    outMsgf(4513);
    tmAbort(scan);
    return 5;
  }
  Latest latest;
  const bool series = requestCode == 0 || requestCode == 6 || requestCode == 10 || requestCode == 16;
  const bool plans = requestCode == 0 || requestCode == 12 || requestCode == 13 || requestCode == 16;
  if ((series || plans) && FindLatest(scan, series, plans, &latest) != 0) {
    tmAbort(scan);
    return 6;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(scan, kVolHist, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
    tmAbort(scan);
    return 6;
  }
  ColumnVector high[kColumns]{};
  int highCount = 0;
  if (toDate.year != DATE_NONE_YEAR && toDate.year != DATE_LATEST_YEAR) {
    high[kDateTime] = tbInt32Column(static_cast<int32_t>(ConvertToTimeT(toDate)));
    highCount = 1;
  }
  tbScanDirection(h, 1);
  if (tbSearchBounds(h, nullptr, 0, 0, high, highCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kVolHist);
    tmAbort(scan);
    return 6;
  }
  tmTxnDesc* del = nullptr;
  TableHandle* dh = nullptr;
  int inBatch = 0;
  std::vector<Release> released;
  int result = 0;
  for (;;) {
    VhRow r;
    rc = FetchNextRow(h, &r);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kVolHist);
      result = 6;
      break;
    }
    Decision d = Decide(r, requestCode, deleteLatest, force, devClass, latest);
    if (d == kKeep) continue;
    if (del == nullptr) {
      if (tmBegin(&del) != TM_OK || del == nullptr) {
        outMsgf(4512);
        del = nullptr;
        result = 6;
        break;
      }
      if ((rc = tbOpen(del, kVolHist, &dh)) != 0) {
        outMsgf(101, __FILE__, __LINE__, rc, kVolHist);
        result = 6;
        break;
      }
    }
    ColumnVector key[kColumns]{};
    BuildRow(r, key, true);
    rc = tbDelete(dh, key, nullptr, 0);
    if (rc != 0) {
      result = IC_TABLE_FAILURE(rc, 104);
      break;
    }
    if (count != nullptr) ++*count;
    if (d == kDeleteRelease) {
      if (r.type == ICVH_STORED_STGNEW) pkLogicAbort("volType != ICVH_VOLTYPE_STGNEW", __FILE__, __LINE__, "icDeleteVolumeHistory");
      released.push_back({r.volume, r.devClass, IcvhMpUse(IcvhRequestType(r.type))});
    }
    if (++inBatch == kBatch) {
      inBatch = 0;
      tmTxnDesc* done = del;
      del = nullptr;
      if (EndTxn(done, __FILE__, __LINE__) != 0) {
        result = 6;
        break;
      }
    }
  }
  if (del != nullptr) {
    if (result != 0)
      tmAbort(del);
    else if (EndTxn(del, __FILE__, __LINE__) != 0)
      result = 6;
  }
  tbCloseScan(scan, h);
  tmAbort(scan);  // the scan changed nothing; its locks go with it
  if (result != 0) return result;
  return ReleaseVolumes(released);
}
