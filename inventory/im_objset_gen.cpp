// GENERATE BACKUPSET (server role): a background process whose thread
// chooses the node's file spaces, writes the set's header and file space
// records, the group leaders, every active directory and then every active
// file of those file spaces with the delta bases they need, through the
// backup-set stream of bitfile services; a temporary table of contents keeps
// an object whose data is in the set already from being written again. At
// the end the set's volumes are recorded in the volume history and the set
// in the inventory, or, when the run failed, the volumes are deleted: no set
// is recorded without its volumes, and no volume is kept unrecorded.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bitfile/bf.h"
#include "dbbackup/ic.h"
#include "device/pvr.h"
#include "inventory/im_backup.h"
#include "inventory/im_objset_int.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

using namespace im;

namespace {

constexpr const char* kProcessName = "GENERATE BACKUPSET";
constexpr int kInitialFsEntries = 20;
constexpr int kCommitEvery = 64;  // versions written, and rows between cancel tests
constexpr int kTocColumns = 9;
// The first seven columns, filled by TocKey, identify an object. The other two hold its sequence
// number and stream position and take no part in the duplicate test.
constexpr int kTocKeys = 7;

unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }

}  // namespace

// One generation run.
struct GenObjSetRecord {
  // Guards the cancel flag and the counters written, failed, verbSeq and streamPos: the run's
  // thread changes them while the process callbacks read them or raise the flag. Code that calls
  // Cancelled must not hold it already, because Cancelled acquires it itself.
  MutexHandle mutex;
  int32_t cancel;
  int32_t procNum;
  OutputStream* stream;  // the command's stream when it waits, else none
  uint32_t written;
  uint32_t failed;
  uint64_t verbSeq;
  uint64_t streamPos;
  int32_t wait;
  int thread;
  int32_t started;
  int32_t filesPass;
  int32_t nodeId;
  int32_t codeType;
  slist nameList;
  ObjSetFsEntry fsInline[kInitialFsEntries];
  ObjSetFsEntry* fs;  // fsInline, or a grown array
  int32_t fsCount;
  int32_t fsCapacity;
  // Index in fs of the file space being scanned. ScanObjects starts it at -1 so that the first
  // ResetSearch lands on entry 0.
  int32_t scanPos;
  ObjSetAttrs attrs;
  ObjSetCaches caches;
  // The transaction through which the scan and the writer's callbacks read the inventory. It is
  // replaced at intervals during the scan, lent by ProcessGroupLeaders while leaders are written,
  // and null between a commit and the next begin.
  tmTxnDesc* updTxn;
  unsigned char verbBuf[kVerbBufSize];
  // Null until bfInitObjSet has opened the set. EndSteps takes null to mean that there is nothing
  // to close and no volume to record or delete.
  void* setContext;
  void* bfSession;
  int32_t tocCreated;
  TableHandle* toc;
  int32_t tocCount;
  ObjectSetDesc* desc;
  bool reported;  // the run's failure message was issued
};

namespace {

// A backup row read by id with its size.
struct LoadedRow {
  BackupRow row;
  uint64_t size = 0;
};

int ReadRow(tmTxnDesc* txn, uint64_t objId, LoadedRow* out) {
  return ImGetBackupRow(txn, objId, out->row.col, out->row.buffer, sizeof out->row.buffer, &out->size, nullptr);
}

bool Cancelled(GenObjSetRecord* r) {
  pkAcquireMutex(&r->mutex);
  bool c = r->cancel != 0;
  pkReleaseMutex(&r->mutex);
  return c;
}

// Messages that go to the command's stream when it waits, else out alone.
void Tell(GenObjSetRecord* r, int number, uint32_t a = 0, uint32_t b = 0) {
  const char* node = r->desc->nodeNameCopy;
  const char* set = r->desc->setNameCopy;
  if (r->wait) outRptf(r->stream, number, node, set, a, b);
  else outTextf(nullptr, number, node, set, a, b);
}

void TellVolume(GenObjSetRecord* r, const char* volume) {
  if (r->wait) outRptf(r->stream, 3505, r->desc->nodeNameCopy, r->desc->setNameCopy, volume);
  else outTextf(nullptr, 3505, r->desc->nodeNameCopy, r->desc->setNameCopy, volume);
}

// Goes through outRptf even when the command does not wait, the stream then being null. Setting
// reported keeps DestroyRec from adding a second closing message to the same run.
void Failed(GenObjSetRecord* r, int number) {
  outRptf(r->stream, number, r->desc->nodeNameCopy, r->desc->setNameCopy);
  r->reported = true;
}

bool FsChosen(const GenObjSetRecord* r, int32_t fsId) {
  for (int i = 0; i < r->fsCount; ++i)
    if (r->fs[i].fsId == fsId) return true;
  return false;
}

// Column 2 holds 1 for an active version. SetScan puts the same 1 in its search key, so the two
// must change together.
bool Active(const ColumnVector* row) { return tbIntColumn(row[2], 0) == 1; }

// --- table of contents ------------------------------------------------------

// A variable field of an ObjectInsNorm verb: false when it lies outside.
bool Field(const unsigned char* verb, int32_t length, int at, std::string_view* out) {
  if (length < kObjInsNormFixed) return false;
  uint32_t off = GetTwo(verb + at), len = GetTwo(verb + at + 2);
  // Offset and length count from the end of the fixed part. An offset of 10 with a length of 5
  // therefore needs a verb of at least kObjInsNormFixed + 15 bytes; a shorter one is refused
  // before a view is made over memory beyond it.
  if (kObjInsNormFixed + off + len > static_cast<uint32_t>(length)) return false;
  *out = {reinterpret_cast<const char*>(verb) + kObjInsNormFixed + off, len};
  return true;
}

// The key of the verb's object in the table of contents: false for a verb
// that is not an object's record.
bool TocKey(const unsigned char* verb, int32_t length, ColumnVector* row) {
  // Clears all nine columns, not just the seven keys, so the caller's array can also be used as a
  // full row once columns 7 and 8 are set.
  std::memset(row, 0, sizeof(ColumnVector) * kTocColumns);
  if (length < kObjInsNormFixed || GetFour(verb + 4) != kVerbObjectInsNorm) return false;
  std::string_view fsName, fsType, hl, ll;
  if (!Field(verb, length, 26, &fsName) || !Field(verb, length, 30, &fsType) || !Field(verb, length, 36, &hl) ||
      !Field(verb, length, 40, &ll))
    return false;
  Text(row[0], fsName.data(), static_cast<int>(fsName.size()));
  Text(row[1], fsType.data(), static_cast<int>(fsType.size()));
  Int8(row[2], verb[34]);
  // Byte 35 is reduced to two key values: 2 becomes 1 and anything else becomes 2. Lookup and
  // insert both come through here, so they agree on the mapping.
  Int8(row[3], verb[35] == 2 ? 1 : 2);
  Text(row[4], hl.data(), static_cast<int>(hl.size()));
  Text(row[5], ll.data(), static_cast<int>(ll.size()));
  // The high half stands first in the verb: a high half of 1 and a low half of 5 give 4294967301.
  Int64(row[6], (static_cast<uint64_t>(GetFour(verb + 83)) << 32) | GetFour(verb + 87));
  return true;
}

// Without a table nothing has been recorded yet, so the answer is 0. A verb without a key and a
// failed fetch also answer 0: in doubt an object is written again rather than left out of the set.
int IsObjInTOC(GenObjSetRecord* r, const unsigned char* verb, int32_t length) {
  if (!r->tocCreated) return 0;
  ColumnVector key[kTocColumns];
  if (!TocKey(verb, length, key)) return 0;
  return tbFetch(r->toc, key, nullptr, 0) == 0 ? 1 : 0;
}

int RecordObjInTOC(GenObjSetRecord* r, const unsigned char* verb, int32_t length, uint64_t bytes) {
  // The table is created with the first recorded object, so a run that writes none never has one.
  // When creation fails tocCreated stays 0, which keeps FreeRecord from destroying a table that
  // does not exist.
  if (!r->tocCreated) {
    static const int sortOrder[kTocKeys] = {};
    int rc = tbCreateTemp(kTocColumns, kTocKeys, 0, sortOrder, &r->toc);
    if (rc != 0) {
      if (rc == 3) OUT_DIAG("No memory creating temp table~");
      else if (rc == 8) OUT_DIAG("Bad columns creating temp table~");
      else OUT_DIAG("Error (%d) creating temporary table.~", rc);
      OUT_DIAG("Error creating temp table.~");
      outMsgf(2966, kProcessName);
      r->toc = nullptr;
      return IM_DB_FULL;
    }
    r->tocCreated = 1;
  }
  ColumnVector row[kTocColumns];
  if (!TocKey(verb, length, row)) {
    OUT_DIAG("Invalid object verb of %d bytes for the table of contents.~", length);
    return IM_INTERNAL;
  }
  pkAcquireMutex(&r->mutex);
  // The row takes the sequence number and position as they were before this object, and the
  // counters move on at the end. An object of 40 bytes met at position 100 is recorded at 100 and
  // leaves streamPos at 140.
  Int64(row[7], r->verbSeq);
  Int64(row[8], r->streamPos);
  pkReleaseMutex(&r->mutex);
  int rc = tbInsert(r->toc, row);
  // A duplicate is no failure. The object's bytes went into the stream all the same, so written,
  // verbSeq and streamPos below still advance; otherwise the positions of later objects would be
  // wrong.
  if (rc == TB_DUPLICATE) {
    TRACE(TR_OBJSET, "Duplicate row for object set generation\n");
  } else if (rc == TB_DB_FULL) {
    outMsgf(2966, kProcessName);
    return IM_DB_FULL;
  } else if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, "Temp TOC Table for Backupset");
    return IM_INTERNAL;
  } else {
    ++r->tocCount;
  }
  pkAcquireMutex(&r->mutex);
  ++r->written;
  ++r->verbSeq;
  r->streamPos += bytes;
  pkReleaseMutex(&r->mutex);
  return 0;
}

// --- records -----------------------------------------------------------------

int BuildVerb(GenObjSetRecord* r, unsigned char* buffer, int32_t* length, const ColumnVector* row, tmTxnDesc* txn,
              uint64_t value) {
  // The builder works on a copy of the sequence number, so the mutex is not held while it uses the
  // transaction and a status query need not wait for it.
  pkAcquireMutex(&r->mutex);
  uint64_t seq = r->verbSeq;
  pkReleaseMutex(&r->mutex);
  int rc = BuildObjInsNormVerb(r->attrs, &r->caches, &seq, buffer, length, row, txn, Lo(value), Hi(value));
  pkAcquireMutex(&r->mutex);
  // The shared number never moves back: if the copy comes back as 9 while verbSeq is 7 it becomes
  // 9, and if verbSeq has reached 12 meanwhile it stays 12.
  r->verbSeq = seq > r->verbSeq ? seq : r->verbSeq;
  pkReleaseMutex(&r->mutex);
  return rc;
}

// Writes a verb of an object without stored data and records it.
int WriteNoData(GenObjSetRecord* r, int32_t length) {
  uint64_t bytes = 0;
  int rc = bfWriteObjectSet(r->setContext, BF_OBJSET_NO_BITFILE, r->verbBuf, nullptr, length, 0, 0, &bytes, r);
  if (rc != 0) return rc;
  return RecordObjInTOC(r, r->verbBuf, length, bytes);
}

// Turns the requested names into entries of fs, reading each one's attributes in a transaction
// that is used for lookups alone and is aborted at the end. Names that are undefined, under
// deletion or of the wrong code type are skipped. Finding none is still 0 here; FindObjectsThread
// tests fsCount for that.
int ResolveFsId(GenObjSetRecord* r) {
  ObjectSetDesc* d = r->desc;
  auto* thisFs = static_cast<char*>(PK_ALLOC(1033));
  if (thisFs == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "thisFs", 1033);
    return IM_NO_MEMORY;
  }
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    PK_FREE(thisFs);
    OUT_DIAG("Error beginning transaction.~");
    return IM_INTERNAL;
  }
  int rc = 0;
  // The list ends with a null pointer, and a null list counts as an empty one.
  for (int i = 0; r->nameList != nullptr && r->nameList[i] != nullptr && rc == 0; ++i) {
    const char* name = r->nameList[i];
    int32_t fsId = 0;
    int frc = imGetFsId(txn, r->nodeId, name, static_cast<int32_t>(std::strlen(name)), &fsId);
    if (frc == IM_FS_NOT_DEFINED || (frc == 0 && imCheckFSDeletion(r->nodeId, fsId))) continue;
    if (frc != 0) {
      TRACE(TR_OBJSET, "Error getting filespace id for %s, rc=%d.\n", name, frc);
      continue;
    }
    uint8_t delimiter = 0;
    unsigned char info[IM_FS_INFO_MAX];
    int32_t infoLength = 0;
    int unicode = 0;
    char type[IM_FS_TYPE_MAX + 1] = "";
    if (ImGetFsAttr(txn, r->nodeId, fsId, thisFs, type, &delimiter, info, &infoLength, &unicode) != 0) {
      rc = IM_INTERNAL;
      break;
    }
    bool keep = r->codeType == IM_CODETYPE_ALL || (r->codeType == IM_CODETYPE_UNICODE && unicode) ||
                (r->codeType == IM_CODETYPE_NONUNICODE && !unicode);
    if (!keep) {
      TRACE(TR_OBJSET, "Skipping filespace %s, unicode=%d, codeType=%d\n", name, unicode, r->codeType);
      continue;
    }
    // One Unicode file space raises the flag to 2 for the whole set, whether it was 0 or 1 before.
    // This has to happen before InitObjSetHdr, which builds the header from the attributes.
    if (unicode && d->setFlag < 2) d->setFlag = 2;
    if (r->fsCount == r->fsCapacity) {
      int32_t grown = r->fsCapacity * 2;
      auto* bigger = static_cast<ObjSetFsEntry*>(PK_ALLOC(sizeof(ObjSetFsEntry) * static_cast<size_t>(grown)));
      if (bigger == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "fsArraySize", grown);
        rc = IM_NO_MEMORY;
        break;
      }
      // Capacity doubles, from 20 to 40 to 80. The entries are copied before the old array is
      // released, and the inline array is never freed because it is part of the record.
      std::memcpy(bigger, r->fs, sizeof(ObjSetFsEntry) * static_cast<size_t>(r->fsCount));
      if (r->fs != r->fsInline) PK_FREE(r->fs);
      r->fs = bigger;
      r->fsCapacity = grown;
    }
    ObjSetFsEntry& e = r->fs[r->fsCount++];
    std::memset(&e, 0, sizeof e);
    e.fsId = fsId;
    std::snprintf(e.name, sizeof e.name, "%s", thisFs);
    std::snprintf(e.type, sizeof e.type, "%s", type);
    std::memcpy(e.info, info, static_cast<size_t>(infoLength));
    e.infoLength = infoLength;
    e.delimiter = delimiter;
  }
  tmAbort(txn);
  PK_FREE(thisFs);
  if (rc != 0) return rc;
  // The names are joined in the order of fs: "/a" and "/b" become "/a,/b", which takes six bytes
  // with its terminator.
  std::string joined;
  for (int i = 0; i < r->fsCount; ++i) {
    if (i > 0) joined += ',';
    joined += r->fs[i].name;
  }
  auto* list = static_cast<char*>(PK_ALLOC(joined.size() + 1));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "fsNames in Generate Object Set Record", static_cast<int>(joined.size() + 1));
    return IM_NO_MEMORY;
  }
  std::memcpy(list, joined.c_str(), joined.size() + 1);
  if (d->fsList != nullptr) PK_FREE(d->fsList);
  d->fsList = list;
  // The attributes were filled from the descriptor before the thread started. The list has now
  // been replaced and the old one freed, and setFlag may have risen, so both are set again before
  // the header is built.
  r->attrs.fsList = list;
  r->attrs.setFlag = d->setFlag;
  return 0;
}

// The header goes first, since bfInitObjSet returns the context that every later write needs. The
// file space records follow before any object, one per entry of fs, reusing the same buffer.
int InitObjSetHdr(GenObjSetRecord* r) {
  int32_t length = 0;
  int rc = BuildObjSetHeader(r->attrs, r->verbBuf, &length);
  if (rc != 0) return rc;
  ObjectSetDesc* d = r->desc;
  if ((rc = bfInitObjSet(r->procNum, r->verbBuf, length, d->devClass, d->volumeList, d->scratch, r->bfSession,
                         &r->setContext)) != 0)
    return rc;
  for (int i = 0; i < r->fsCount; ++i) {
    if ((rc = BuildFsInsNorm(r->attrs, r->fs[i], r->verbBuf, &length)) != 0) return rc;
    uint64_t bytes = 0;
    if ((rc = bfWriteObjectSet(r->setContext, BF_OBJSET_NO_BITFILE, r->verbBuf, nullptr, length, 0, 0, &bytes, r)) !=
        0)
      return rc;
    pkAcquireMutex(&r->mutex);
    // File space records advance the stream position but not written or verbSeq. A set that holds
    // nothing more than these records therefore still counts as empty in RunScan.
    r->streamPos += bytes;
    pkReleaseMutex(&r->mutex);
  }
  return 0;
}

int TransferFileIn(GenObjSetRecord* r, tmTxnDesc* txn, const ColumnVector* row);

// A leader is written as any version is: with its stored data when it has
// some, so that a restore from the set gets the leader's bytes too.
int ProcessGroupLeaders(GenObjSetRecord* r) {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    OUT_DIAG("Error beginning search transaction.~");
    return IM_INTERNAL;
  }
  // The set writer's questions about the leader's stored files read the
  // inventory in the search transaction.
  tmTxnDesc* saved = r->updTxn;
  r->updTxn = txn;
  // The lambda gives its many early returns one way out, so that updTxn is restored and the search
  // transaction aborted whatever happened inside.
  int rc = [&]() -> int {
    TableHandle* groups = nullptr;
    int trc = tbOpen(txn, kBackupGroups, &groups);
    if (trc != 0) {
      outMsgf(101, __FILE__, __LINE__, trc, kBackupGroups);
      return IM_INTERNAL;
    }
    ColumnVector low[kGroupsCols] = {}, high[kGroupsCols] = {};
    Int32(low[0], r->nodeId);
    Int32(high[0], r->nodeId);
    if (tbSearchBounds(groups, low, 1, 0, high, 1, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kBackupGroups);
      return IM_INTERNAL;
    }
    ColumnVector row[kGroupsCols];
    unsigned char buffer[256];
    LoadedRow leader;
    while ((trc = tbFetchNext(groups, row, buffer, sizeof buffer)) == 0) {
      int32_t fsId = tbIntColumn(row[1], 0);
      uint64_t leaderId = GetInt64(row[2]);
      int lrc = ReadRow(txn, leaderId, &leader);
      // A leader whose row no longer exists is passed over and the walk goes on to the next group.
      // Any other read error ends the run.
      if (lrc != 0 && lrc != IM_NOT_FOUND) {
        OUT_DIAG("Error %d finding backup row for group leader %u %u.~", lrc, Hi(leaderId), Lo(leaderId));
        return IM_INTERNAL;
      }
      if (lrc == 0) {
        const ColumnVector* l = leader.row.col;
        int type = tbIntColumn(l[3], 0);
        // Rows of group type 1 are left out here: the scan handles delta files and fetches their
        // bases when it meets them.
        if ((type == 1 || type == 2) && tbIntColumn(l[16], 0) != 1 && Active(l) && tbIntColumn(l[0], 0) == r->nodeId &&
            FsChosen(r, tbIntColumn(l[1], 0))) {
          int wrc = TransferFileIn(r, txn, l);
          if (wrc != 0) return wrc;
        }
      }
      // The leader's other rows name the same leader.
      ColumnVector after[kGroupsCols] = {};
      Int32(after[0], r->nodeId);
      Int32(after[1], fsId);
      Int64(after[2], leaderId);
      // Restarts the search beyond the rows with this node, file space and leader, while the upper
      // bound stays on the node. A leader with 500 members is thus looked up once, not 500 times.
      if (tbSearchBounds(groups, after, 3, 1, high, 1, 0) != 0) {
        outMsgf(105, __FILE__, __LINE__, kBackupGroups);
        return IM_INTERNAL;
      }
    }
    if (trc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, trc, kBackupGroups);
      return IM_INTERNAL;
    }
    return 0;
  }();
  r->updTxn = saved;
  tmAbort(txn);
  return rc;
}

// Writes one version: its verb alone when it has no stored data, else its
// stored data through the writer, unless the set holds it already.
int TransferFileIn(GenObjSetRecord* r, tmTxnDesc* txn, const ColumnVector* row) {
  uint64_t objId = GetInt64(row[7]);
  uint64_t value = 0;
  // The size is asked for first because the verb is built with it, and because it decides the path
  // below: 0 writes the verb alone, anything else sends the stored data through the writer.
  if (bfExistsBitfile(txn, kProcessName, r->stream, Lo(objId), Hi(objId), &value) != 0) return IM_INTERNAL;
  int32_t length = 0;
  if (BuildVerb(r, r->verbBuf, &length, row, txn, value) != 0) {
    OUT_DIAG("Failure creating verb.~");
    return IM_INTERNAL;
  }
  // An object already recorded counts as success, so callers may offer the same one repeatedly.
  // When ten deltas share a base, the first transfer writes it and the other nine end here.
  if (IsObjInTOC(r, r->verbBuf, length)) return 0;
  int rc = 0;
  if (value == 0) {
    rc = WriteNoData(r, length);
  } else {
    uint64_t bytes = 0;
    // Nothing is recorded here for stored data. The writer gets this record as its last argument
    // and calls imIncludeObjInSet for each logical file it meets, then imRecordObjInTOC for what
    // it wrote.
    rc = bfWriteObjectSet(r->setContext, BF_OBJSET_BITFILE, nullptr, nullptr, 0, Lo(objId), Hi(objId), &bytes, r);
  }
  // Cancellation keeps its own code so that callers can tell it from an error; every other failure
  // becomes IM_INTERNAL.
  if (rc == IM_OBJSET_CANCELLED) return rc;
  return rc == 0 ? 0 : IM_INTERNAL;
}

int TransferFile(GenObjSetRecord* r, const ColumnVector* row) { return TransferFileIn(r, r->updTxn, row); }

int IsPeerGroupNeeded(tmTxnDesc* txn, const ColumnVector* row) {
  // A row that names no leader is judged by its own state, and one that does by its leader's. An
  // inactive member of an active leader is needed, while an active member whose leader is inactive
  // or cannot be read is not.
  if (IsNull(row[17]) || GetInt64(row[17]) == 0) return Active(row) ? 0 : IM_NOT_FOUND;
  LoadedRow leader;
  if (ReadRow(txn, GetInt64(row[17]), &leader) != 0) return IM_NOT_FOUND;
  return Active(leader.row.col) ? 0 : IM_NOT_FOUND;
}

// The members of the group led by `leaderId` in its file space.
template <typename Each>
int ForEachMember(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, uint64_t leaderId, Each each) {
  TableHandle* groups = nullptr;
  int rc = tbOpen(txn, kBackupGroups, &groups);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kBackupGroups);
    return IM_INTERNAL;
  }
  ColumnVector key[kGroupsCols] = {};
  Int32(key[0], nodeId);
  Int32(key[1], fsId);
  Int64(key[2], leaderId);
  if (tbSearchBounds(groups, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupGroups);
    return IM_INTERNAL;
  }
  ColumnVector row[kGroupsCols];
  unsigned char buffer[256];
  while ((rc = tbFetchNext(groups, row, buffer, sizeof buffer)) == 0) {
    int e = each(GetInt64(row[3]));
    if (e != 0) return e < 0 ? 0 : e;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kBackupGroups);
    return IM_INTERNAL;
  }
  return 0;
}

int TransferGroup(GenObjSetRecord* r, const ColumnVector* row) {
  // A row without a leader id is taken as the leader itself, so the group can be entered from any
  // of its rows. If the scan meets four rows of one group, the group is walked four times, but the
  // table of contents lets each object be written once.
  uint64_t leaderId = IsNull(row[17]) ? GetInt64(row[7]) : GetInt64(row[17]);
  int32_t nodeId = tbIntColumn(row[0], 0), fsId = tbIntColumn(row[1], 0);
  LoadedRow leader;
  if (ReadRow(r->updTxn, leaderId, &leader) == 0 && TransferFile(r, leader.row.col) != 0)
    TRACE(TR_OBJSET, "Error transferring group leader %u %u.\n", Hi(leaderId), Lo(leaderId));
  LoadedRow member;
  int rc = ForEachMember(r->updTxn, nodeId, fsId, leaderId, [&](uint64_t memberId) -> int {
    if (memberId == leaderId || ReadRow(r->updTxn, memberId, &member) != 0) return 0;
    int mrc = TransferFile(r, member.row.col);
    if (mrc != 0) TRACE(TR_OBJSET, "Error transferring group member %u %u.\n", Hi(memberId), Lo(memberId));
    return mrc;
  });
  if (rc != 0)
    TRACE(TR_OBJSET, "Error %d opening group query for group type %d, group id %u.%u.\n", rc, 2, Hi(leaderId),
          Lo(leaderId));
  return rc;
}

// 0 when a member of the delta base is active, 8 when none is.
int IsBaseObjectNeeded(tmTxnDesc* txn, const ColumnVector* base) {
  uint64_t baseId = GetInt64(base[7]);
  LoadedRow member;
  bool needed = false;
  int rc = ForEachMember(txn, tbIntColumn(base[0], 0), tbIntColumn(base[1], 0), baseId, [&](uint64_t memberId) -> int {
    int mrc = ReadRow(txn, memberId, &member);
    if (mrc != 0) {
      TRACE(TR_DELTA, "Error %d reading member %u.%u of base %u.%u.\n", mrc, Hi(memberId), Lo(memberId), Hi(baseId),
            Lo(baseId));
      return 0;
    }
    if (Active(member.row.col)) {
      // One active member is enough to need the base, so -1 ends the walk without an error.
      // Members that cannot be read do not count as active.
      needed = true;
      return -1;
    }
    return 0;
  });
  if (rc != 0) return rc;
  return needed ? 0 : IM_NOT_FOUND;
}

int Commit(tmTxnDesc* txn) { return CommitObjSetTxn(txn) == 0 ? 0 : IM_INTERNAL; }

int CommitUpdate(GenObjSetRecord* r) {
  tmTxnDesc* txn = r->updTxn;
  // Cleared before the commit, so that if it fails RunScan finds null and does not abort a
  // transaction that has already been handed over.
  r->updTxn = nullptr;
  return Commit(txn);
}

// Sets the scan to the active rows of object type `type` of the chosen file
// space `index`: 0 or 19.
int SetScan(TableHandle* scan, int32_t nodeId, int32_t fsId, int type) {
  ColumnVector key[kBackupCols] = {};
  Int32(key[0], nodeId);
  Int32(key[1], fsId);
  Int8(key[2], 1);
  // Type 1 selects directories and type 2 files. With the node, the file space and the active
  // state this makes an exact match on four key columns, so inactive versions are never met by the
  // scan.
  Int8(key[3], static_cast<uint8_t>(type));
  return tbSearchBounds(scan, key, 4, 0, key, 4, 0);
}

// Moves the scan to the next chosen file space that is not under deletion
// (directories of all of them first, then files): false at the end.
bool ResetSearch(GenObjSetRecord* r, TableHandle* scan, int* rc) {
  for (;;) {
    // With file spaces A and B the order is A's directories, B's directories, A's files, B's
    // files. The wrap to the second pass sets position 0 directly, which relies on at least one
    // entry; FindObjectsThread ends the run earlier when there is none.
    if (++r->scanPos >= r->fsCount) {
      if (r->filesPass) return false;
      r->filesPass = 1;
      r->scanPos = 0;
    }
    int32_t fsId = r->fs[r->scanPos].fsId;
    // Tested again at each step because a deletion can begin after ResolveFsId has chosen the file
    // space.
    if (imCheckFSDeletion(r->nodeId, fsId)) continue;
    if (SetScan(scan, r->nodeId, fsId, r->filesPass ? 2 : 1) != 0) {
      outMsgf(105, __FILE__, __LINE__, kBackupObjects);
      *rc = IM_INTERNAL;
      return false;
    }
    return true;
  }
}

// The scan of the active directories and files: 0, 19, 24.
int ScanObjects(GenObjSetRecord* r, tmTxnDesc* search) {
  // The scan is opened in the search transaction, which lasts for the whole run, while lookups go
  // through updTxn. Committing updTxn in the loop therefore does not disturb the position of the
  // scan.
  TableHandle* scan = nullptr;
  int rc = tbOpen(search, kBackupObjects, &scan);
  if (rc != 0) {
    outRptf(r->stream, 101, __FILE__, __LINE__, rc, kBackupObjects);
    return IM_INTERNAL;
  }
  r->scanPos = -1;
  r->filesPass = 0;
  rc = 0;
  if (!ResetSearch(r, scan, &rc)) return rc;
  int versions = 0;
  uint32_t rows = 0;
  BackupRow row;
  LoadedRow base;
  for (;;) {
    int frc = tbFetchNext(scan, row.col, row.buffer, sizeof row.buffer);
    // A file space that comes under deletion while it is being scanned is treated like one that
    // has reached its end: its remaining rows are dropped and the scan moves on.
    if (frc == TB_NOT_FOUND || (frc == 0 && imCheckFSDeletion(r->nodeId, r->fs[r->scanPos].fsId))) {
      if (!ResetSearch(r, scan, &rc)) return rc;
      continue;
    }
    if (frc != 0) {
      outMsgf(106, __FILE__, __LINE__, frc, kBackupObjects);
      return IM_INTERNAL;
    }
    ++rows;
    int type = tbIntColumn(row.col[3], 0);
    if (type == 1 || type == 2) {
      int groupType = tbIntColumn(row.col[16], 0);
      if (groupType == 2) {
        // The whole group is sent, not just this row, so that inactive members of an active leader
        // reach the set too. A group that is not needed is passed over without an error.
        if (IsPeerGroupNeeded(r->updTxn, row.col) == 0 && (rc = TransferGroup(r, row.col)) != 0) return rc;
      } else if ((rc = TransferFile(r, row.col)) != 0) {
        return rc;
      }
      // Group type 1 with a leader id is a delta file, and column 17 names its base. The base is
      // read by id because it may be inactive, and the scan delivers active rows alone.
      if (groupType == 1 && !IsNull(row.col[17])) {
        if (r->attrs.setFlag == 0) {
          TRACE(TR_OBJSET, "Unexpected delta file encountered while generating backup set.\n");
          OUT_DIAG("Unexpected delta file encountered while generating backup set.~");
          return IM_INTERNAL;
        }
        int brc = ReadRow(r->updTxn, GetInt64(row.col[17]), &base);
        if (brc == 0) {
          if ((rc = TransferFile(r, base.row.col)) != 0) return rc;
        } else if (brc != IM_NOT_FOUND) {
          return IM_INTERNAL;
        }
      }
      // Versions 1 to 64 leave the transaction open and the 65th commits it and starts another.
      // Rows that TransferFile found in the set already are counted too.
      if (++versions > kCommitEvery) {
        if ((rc = CommitUpdate(r)) != 0) return rc;
        if (tmBegin(&r->updTxn) != 0) {
          r->updTxn = nullptr;
          OUT_DIAG("Error beginning update transaction.~");
          return IM_INTERNAL;
        }
        versions = 0;
      }
    }
    // Tests the flag at rows 64, 128 and so on, which keeps the mutex out of the ordinary path.
    // The 0 returned here is not taken for success: RunScan looks at the flag again and turns it
    // into IM_OBJSET_CANCELLED.
    if (rows % kCommitEvery == 0 && Cancelled(r)) return 0;
  }
}

// The end of a run, once, with its code: the set is kept (volumes recorded,
// rows inserted) only when everything succeeded, else its volumes are
// deleted. The final code.
int EndSteps(GenObjSetRecord* r, int code) {
  ObjectSetDesc* d = r->desc;
  if (code == 0 && r->setContext != nullptr) {
    int32_t length = 0;
    uint64_t bytes = 0;
    // The index is part of the set's data, so it must be written while the set is still open.
    int rc = BuildTOCIndex(r->verbBuf, &length, 0);
    if (rc == 0) rc = bfWriteObjectSet(r->setContext, BF_OBJSET_TOC, nullptr, r->verbBuf, length, 0, 0, &bytes, r);
    if (rc != 0) {
      OUT_DIAG("Error writing toc index to object set.~");
      TRACE(TR_OBJSET, "Error writing table of contents.\n");
    }
  }
  slist volumes = nullptr;
  if (r->setContext != nullptr) {
    // The set is closed after a failed run as well, because closing is what yields the list of
    // volumes that the failure branch has to delete.
    int crc = bfCloseObjectSet(r->setContext, &volumes);
    r->setContext = nullptr;
    if (crc != 0 && code == 0) {
      OUT_DIAG("Error %d closing object set.~", crc);
      code = IM_INTERNAL;
    }
  }
  bfEndSession(r->bfSession);
  r->bfSession = nullptr;
  bool any = volumes != nullptr && volumes[0] != nullptr;
  if (!any && code == 0) {
    // A set whose data is on no volume cannot be restored: it is not kept.
    OUT_DIAG("No volume was written for the backup set.~");
    code = IM_INTERNAL;
  }

  if (any && code == 0) {
    tmTxnDesc* txn = nullptr;
    if (tmBegin(&txn) != 0) {
      Tell(r, 3504);
      code = IM_INTERNAL;
    } else {
      // The set is dated at its end, not at the command. The history rows and the inventory rows
      // both take this value, so they carry the same date.
      LocalDate(&d->setDate);
      TRACE(TR_OBJSET, "Resetting genDate to %.2d-%.2d-%.4d %.2d:%.2d:%.2d\n", d->setDate.mon, d->setDate.day,
            d->setDate.year + 1900, d->setDate.hour, d->setDate.min, d->setDate.sec);
      int rc = 0;
      for (int i = 0; volumes[i] != nullptr && rc == 0; ++i) {
        // Volumes are numbered from 1 in the order the writer returned them. Their rows share one
        // transaction with the set's inventory rows, so an abort removes both together.
        rc = icAddObjectSetVolume(txn, volumes[i], d->devClass, Lo(d->objId), Hi(d->objId), i + 1, d->cmdTextCopy,
                                  d->setDate);
        if (rc == 0) TellVolume(r, volumes[i]);
      }
      if (rc != 0) {
        Tell(r, 3504);
        tmAbort(txn);
        code = IM_INTERNAL;
      } else {
        if (icRefreshHistoryFiles() != 0) OUT_DIAG("The volume history files could not be rewritten.~");
        uint64_t size = r->streamPos;
        rc = imInsertObjset(txn, d, Lo(size), Hi(size));
        if (rc != 0) {
          TRACE(TR_OBJSET, "Error inserting archive entry.\n");
          OUT_DIAG("Error %d inserting the inventory rows of the backup set.~", rc);
          tmAbort(txn);
          code = IM_INTERNAL;
        } else {
          if (Commit(txn) != 0) code = IM_INTERNAL;
        }
      }
    }
  }

  // Also reached when recording the set failed just above, since code was changed there. It must
  // stay behind that block, or the volumes of such a set would remain without any record.
  if (any && code != 0) {
    int32_t classId = 0;
    tmTxnDesc* txn = nullptr;
    int rc = tmBegin(&txn);
    if (rc == 0) {
      rc = ssGetClassId(txn, d->devClass, &classId, 0);
      tmAbort(txn);
    }
    for (int i = 0; volumes[i] != nullptr; ++i) {
      // Without the device class id nothing can be deleted. The lookup's error is then reported
      // once for each volume, so that the operator can see which ones remain.
      int drc = rc != 0 ? rc
                        : pvrDelete(classId, volumes[i], static_cast<int32_t>(std::strlen(volumes[i])), 1);
      if (drc != 0) OUT_DIAG("Error %d deleting volume %s of a failed backup set.~", drc, volumes[i]);
    }
  }
  if (volumes != nullptr) PK_FREE(volumes);
  return code;
}

// The run owns the descriptor and its lists.
void FreeDescriptor(ObjectSetDesc* d) {
  // Each list is released as a single block. The output stream is left alone because it belongs to
  // the issuing command.
  if (d == nullptr) return;
  if (d->fsNameList != nullptr) PK_FREE(d->fsNameList);
  if (d->fsList != nullptr) PK_FREE(d->fsList);
  if (d->volumeList != nullptr) PK_FREE(d->volumeList);
  PK_FREE(d);
}

void FreeRecord(GenObjSetRecord* r) {
  // Comes last in a run, after the process has ended, because the callbacks lock the mutex
  // destroyed here. It expects the mutex to exist and fs to be set, which imGenerateObjectSet sees
  // to before its first call.
  if (r->tocCreated) tbDestroyTemp(r->toc);
  pkDestroyMutex(&r->mutex);
  FreeDescriptor(r->desc);
  if (r->fs != r->fsInline) PK_FREE(r->fs);
  PK_FREE(r);
}

// Ends a run: the end steps, the final message, the process, the record.
int DestroyRec(GenObjSetRecord* r, int code, int exitCode) {
  int before = code;
  code = EndSteps(r, code);
  // code decides the messages and the fate of the volumes, exitCode is what a waiting caller
  // receives. A cancelled run passes 19 and 24: it is handled as a failure but reported as
  // cancelled. Only a success spoiled by the end steps changes the exit code.
  if (code != before && before == 0) exitCode = code;
  if (!r->reported) {
    if (code == 0 && r->failed == 0) Tell(r, 3501, r->written);
    else if (code == 0 || code == IM_NOT_FOUND) Tell(r, 3502, r->written, r->failed);
    else Failed(r, 3503);
  }
  TRACE(TR_OBJSET, "Generate Object Set Search thread preparing to end - total transferred %u, total time stalled %u, rc=%d.\n",
        r->written, 0u, exitCode);
  // A process number of 0 means that the process was never begun. The process ends before the
  // record is freed because its callbacks are given that record. It counts as successful only when
  // no object failed.
  if (r->procNum != 0) procEndProcess(r->procNum, code == 0 && r->failed == 0 ? 1 : 0);
  FreeRecord(r);
  return exitCode;
}

int RunScan(GenObjSetRecord* r) {
  tmTxnDesc* search = nullptr;
  if (tmBegin(&search) != 0) {
    OUT_DIAG("Error beginning search transaction.~");
    return IM_INTERNAL;
  }
  if (tmBegin(&r->updTxn) != 0) {
    r->updTxn = nullptr;
    tmAbort(search);
    OUT_DIAG("Error beginning update transaction.~");
    return IM_INTERNAL;
  }
  int rc = ScanObjects(r, search);
  tmAbort(search);
  if (rc == 0) {
    uint64_t bytes = 0;
    // The flush passes the record once more, so the writer may still call back and read through
    // updTxn. That is why the commit comes after it, and why the count of left-out objects is
    // asked for only then.
    rc = bfWriteObjectSet(r->setContext, BF_OBJSET_FLUSH, nullptr, nullptr, 0, 0, 0, &bytes, r);
    // Objects the writer left out because no copy of them could be read
    // count as failed: the set is kept, but its completion says it is not
    // whole.
    const int32_t leftOut = bfObjSetLeftOut(r->setContext);
    if (leftOut > 0) {
      pkAcquireMutex(&r->mutex);
      r->failed += static_cast<uint32_t>(leftOut);
      pkReleaseMutex(&r->mutex);
    }
    if (rc == 18) rc = IM_OBJSET_CANCELLED;
    else if (rc != 0) {
      OUT_DIAG("Error %d writing object set.~", rc);
      rc = IM_INTERNAL;
    }
  }
  // A run cancelled during its scan keeps nothing of what it wrote.
  if (rc == 0 && Cancelled(r)) rc = IM_OBJSET_CANCELLED;
  if (rc != 0) {
    if (r->updTxn != nullptr) tmAbort(r->updTxn);
    r->updTxn = nullptr;
    if (rc == IM_OBJSET_CANCELLED) TRACE(TR_OBJSET, "Process cancelled.\n");
    return rc;
  }
  if ((rc = CommitUpdate(r)) != 0) return rc;
  // An open set with no object in it gives IM_NOT_FOUND. EndSteps treats this like any other
  // nonzero code and deletes the volumes.
  return r->written == 0 ? IM_NOT_FOUND : 0;
}

int FindObjectsThread(void* argument) {
  auto* r = static_cast<GenObjSetRecord*>(argument);
  // The creator holds the mutex across the thread start, so the run waits here until pkBeginThread
  // has returned. From this point the record belongs to this thread, and each way out goes through
  // DestroyRec once, after which it must not be touched.
  pkAcquireMutex(&r->mutex);
  r->started = 1;
  pkReleaseMutex(&r->mutex);

  int rc = ResolveFsId(r);
  if (rc != 0) {
    OUT_DIAG("Error resolving filespaces.~");
    Failed(r, 3503);
    return DestroyRec(r, IM_INTERNAL, IM_INTERNAL);
  }
  if (r->fsCount == 0) {
    Failed(r, 3508);
    return DestroyRec(r, IM_NOT_FOUND, IM_NOT_FOUND);
  }
  Tell(r, 3500);
  // The leaders are written before the scan, and the header before the leaders, since they need
  // the open set. A failure in the first step skips the second.
  if ((rc = InitObjSetHdr(r)) != 0 || (rc = ProcessGroupLeaders(r)) != 0) {
    Failed(r, 3503);
    return DestroyRec(r, IM_INTERNAL, IM_INTERNAL);
  }
  if (Cancelled(r)) {
    TRACE(TR_OBJSET, "Process cancelled.\n");
    Failed(r, 3503);
    return DestroyRec(r, IM_INTERNAL, IM_OBJSET_CANCELLED);
  }
  rc = RunScan(r);
  if (rc == IM_OBJSET_CANCELLED) return DestroyRec(r, IM_INTERNAL, IM_OBJSET_CANCELLED);
  if (rc != 0 && rc != IM_NOT_FOUND) rc = IM_INTERNAL;
  return DestroyRec(r, rc, rc);
}

}  // namespace

int im::ObjSetStatusWidth(uint32_t a, uint32_t b) {
  // Both counters get the width of the larger one so that they line up: 12345 and 7 give 9,
  // because 12345 is above 9999.
  uint32_t m = a > b ? a : b;
  if (m <= 9999) return 6;
  if (m <= 999999) return 9;
  if (m <= 999999999) return 13;
  return 20;
}

int ImQueryGenObjSet(int32_t /*number*/, void* record, char* status) {
  auto* r = static_cast<GenObjSetRecord*>(record);
  char text[OUT_MAX_MESSAGE + 1];
  pkAcquireMutex(&r->mutex);
  // Once cancellation is requested the counts give way to the cancel message, although the run may
  // go on until its next test of the flag.
  if (r->cancel) {
    outFmtMsgf(text, 3507);
  } else {
    int width = ObjSetStatusWidth(r->written, r->failed);
    char written[24], failed[24];
    outFmtNumber(r->stream, written, r->written, width, 0);
    outFmtNumber(r->stream, failed, r->failed, width, 0);
    outFmtMsgf(text, 3506, written, failed);
  }
  pkReleaseMutex(&r->mutex);
  size_t have = std::strlen(status);
  size_t add = std::strlen(text);
  // The text is appended to what the status already holds, with its terminator. If it does not
  // fit, the status is left as it was rather than cut in the middle.
  if (have + add < PROC_STATUS_SIZE - 1) std::memcpy(status + have, text, add + 1);
  return 0;
}

int ImQueryGenObjSetCounts(int32_t /*number*/, void* record, int32_t* items, HiLo64* bytes) {
  auto* r = static_cast<GenObjSetRecord*>(record);
  pkAcquireMutex(&r->mutex);
  if (items != nullptr) *items = static_cast<int32_t>(r->written);
  if (bytes != nullptr) {
    bytes->lo = Lo(r->streamPos);
    bytes->hi = Hi(r->streamPos);
  }
  pkReleaseMutex(&r->mutex);
  return 0;
}

int ImCancelGenObjSet(int32_t /*number*/, void* record, const char* /*administrator*/) {
  auto* r = static_cast<GenObjSetRecord*>(record);
  pkAcquireMutex(&r->mutex);
  // Raises the flag and returns at once. The run notices it at the next test, in the scan or when
  // the writer asks about an object, and cleans up on its own thread.
  r->cancel = 1;
  pkReleaseMutex(&r->mutex);
  return 0;
}

int imIncludeObjInSet(void* record, uint32_t objIdLow, uint32_t objIdHigh, unsigned char* verbBuf,
                      int32_t* verbLength, int* include) {
  auto* r = static_cast<GenObjSetRecord*>(record);
  // The outputs are cleared before the arguments are checked, so each early return leaves them
  // saying that nothing is to be written.
  if (verbLength != nullptr) *verbLength = 0;
  if (include != nullptr) *include = 0;
  if (r == nullptr || verbBuf == nullptr || verbLength == nullptr || include == nullptr) {
    OUT_DIAG("Invalid verbBuf specified.~");
    return IM_INTERNAL;
  }
  if (Cancelled(r)) return IM_OBJSET_CANCELLED;
  uint64_t objId = (static_cast<uint64_t>(objIdHigh) << 32) | objIdLow;
  LoadedRow loaded;
  int rc = ReadRow(r->updTxn, objId, &loaded);
  if (rc == IM_NOT_FOUND) return 0;
  if (rc != 0) {
    OUT_DIAG("Error fetching row for obj %u %u.~", objIdHigh, objIdLow);
    return IM_INTERNAL;
  }
  const ColumnVector* row = loaded.row.col;
  int32_t nodeId = tbIntColumn(row[0], 0), fsId = tbIntColumn(row[1], 0);
  int type = tbIntColumn(row[3], 0);
  if (imCheckFSDeletion(nodeId, fsId) || (type != 1 && type != 2)) return 0;
  int groupType = tbIntColumn(row[16], 0);
  // Group type 1 without a leader id is a delta base. It is taken when one of its members is
  // active, even if it is inactive itself; a delta file, which has the id, falls through to the
  // plain test of its own state.
  if (groupType == 1 && IsNull(row[17])) {
    rc = IsBaseObjectNeeded(r->updTxn, row);
    if (rc == IM_NOT_FOUND) return 0;
    if (rc != 0) return rc;
  } else if (groupType == 2) {
    if (IsPeerGroupNeeded(r->updTxn, row) != 0) return 0;
  } else if (!Active(row)) {
    return 0;
  }
  // The stored data being copied can hold objects outside this set, so the node and file space are
  // checked here and not left to the scan's bounds.
  if (nodeId != r->nodeId || !FsChosen(r, fsId)) return 0;
  if (BuildVerb(r, verbBuf, verbLength, row, r->updTxn, loaded.size) != 0) {
    OUT_DIAG("Failure creating verb.~");
    return IM_INTERNAL;
  }
  *include = IsObjInTOC(r, verbBuf, *verbLength) ? 0 : 1;
  return 0;
}

int imRecordObjInTOC(void* record, const unsigned char* verb, int32_t verbLength, uint32_t bytesLow,
                     uint32_t bytesHigh) {
  auto* r = static_cast<GenObjSetRecord*>(record);
  if (r == nullptr || verb == nullptr) return IM_INTERNAL;
  return RecordObjInTOC(r, verb, verbLength, (static_cast<uint64_t>(bytesHigh) << 32) | bytesLow);
}

// Ownership of the descriptor passes on entry: each path from here on, including the early
// failures, ends with it freed. The caller must not use it or its lists again, whatever the
// result.
int imGenerateObjectSet(ObjectSetDesc* d, int32_t* processNumber) {
  if (processNumber != nullptr) *processNumber = 0;
  if (d == nullptr) return IM_INTERNAL;
  auto* r = static_cast<GenObjSetRecord*>(PK_ALLOC(sizeof(GenObjSetRecord)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Generate Object Set Record", static_cast<int>(sizeof(GenObjSetRecord)));
    OUT_DIAG("Failure initializing object set generation.~");
    FreeDescriptor(d);
    return IM_NO_MEMORY;
  }
  // Zeroing makes every pointer, counter and flag start empty. The mutex, fs and desc are set
  // right after it because FreeRecord relies on them, even for the type check below.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  pkCreateMutex(&r->mutex);
  r->fs = r->fsInline;
  r->fsCapacity = kInitialFsEntries;
  r->desc = d;
  if (d->objType != IM_OBJSET_OBJTYPE) {
    OUT_DIAG("Object set has invalid type %x.~", d->objType);
    r->reported = true;
    FreeRecord(r);
    return IM_INTERNAL;
  }
  // The names used in messages and the history.
  std::snprintf(d->nodeNameCopy, sizeof d->nodeNameCopy, "%.*s", d->nodeNameLen, d->nodeName);
  // The stored length limits the copy, and the result is always terminated, so messages can print
  // these copies as plain strings.
  std::snprintf(d->setNameCopy, sizeof d->setNameCopy, "%.*s", d->setNameLen, d->setName);
  std::snprintf(d->cmdTextCopy, sizeof d->cmdTextCopy, "%.*s", d->cmdTextLen, d->cmdText);
  d->cmdTextCopyLen = static_cast<int32_t>(std::strlen(d->cmdTextCopy));
  r->wait = d->wait;
  // A command that does not wait may be finished while the run goes on, so its stream is not kept.
  r->stream = d->wait ? d->outStream : nullptr;
  r->nodeId = d->nodeId;
  r->codeType = d->codeType;
  r->nameList = d->fsNameList;
  // The values are given by position, so their order must follow the fields of ObjSetAttrs.
  r->attrs = ObjSetAttrs{d->nodeName, d->nodeNameLen, d->platform, d->platformLen, d->domain, d->domainLen,
                         d->setName, d->setNameLen, d->fsList, d->description, d->descriptionLen, d->cmdText,
                         d->cmdTextLen, d->retention, d->setDate, d->objId, d->setFlag};

  if (bfBeginSession(BF_SESSION_OBJSET, &r->bfSession) != 0) {
    r->bfSession = nullptr;
    Failed(r, 3503);
    return DestroyRec(r, IM_INTERNAL, IM_INTERNAL);
  }
  if (procBeginProcess(kProcessName, r, ImQueryGenObjSet, ImCancelGenObjSet, ImQueryGenObjSetCounts, &r->procNum,
                       kProcessName, r->stream) != 0) {
    r->procNum = 0;
    OUT_DIAG("Error starting process.~");
    Failed(r, 3503);
    return DestroyRec(r, IM_INTERNAL, IM_INTERNAL);
  }
  // Copied now because a short run can free the record before this function looks at it again.
  // After the thread has started only these locals may be used.
  int32_t procNum = r->procNum;
  bool wait = r->wait != 0;
  int thread = 0;
  pkAcquireMutex(&r->mutex);
  int trc = pkBeginThread(FindObjectsThread, r, &thread);
  pkReleaseMutex(&r->mutex);
  if (trc != 0) {
    OUT_DIAG("Error starting process thread.~");
    Failed(r, 3503);
    // With no thread to do it, the closing steps run here: the session and the process are ended
    // and the record is freed.
    return DestroyRec(r, IM_INTERNAL, IM_INTERNAL);
  }
  if (processNumber != nullptr) *processNumber = procNum;
  if (!wait) {
    // Nobody will join this thread, so it is detached and its exit code is lost; the outcome is
    // told through messages and the process's end.
    pkDetachThread(thread);
    return 0;
  }
  // The thread's exit code is the one DestroyRec returned. Success, 8 and 24 reach the caller
  // unchanged, and the other expected codes are merged into IM_INTERNAL.
  int rc = static_cast<int>(pkJoinThread(thread));
  switch (rc) {
    case 0: return 0;
    case IM_NOT_FOUND: return IM_NOT_FOUND;
    case IM_OBJSET_CANCELLED: return IM_OBJSET_CANCELLED;  // a cancelled run is no success
    case IM_FS_NOT_DEFINED:
    case IM_NO_MEMORY:
    case IM_INTERNAL:
    case IM_TXN_ABORTED: return IM_INTERNAL;
    default: OUT_DIAG("Error joining with thread.~"); return IM_INTERNAL;
  }
}
