// The sink of a no-query restore. A sink reads the restore's list in key
// order, claims one volume at a time (the volume lock, without waiting, so
// two sinks never read the same volume), reads the volume's contents in
// position order, queues what the selection takes and hands the queue to its
// session in batches. What it sent is checkpointed into the list when its
// transaction prepares: a finished volume's row becomes processed. When the
// list runs dry it waits on the database server for more of it.
//
// In the storage agent the sink reads only volume rows with a LAN-free path;
// rows without a volume and volumes without such a path stay in the list for
// the database server's own sinks. The server's own sink (a block with
// `serverSink` set) takes every row and waits for the list builder on its
// block's conditions.
#include "inventory/im_restsink.h"

#include <cstring>
#include <vector>

#include "bitfile/bf.h"
#include "identity/ident.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "inventory/im_restore.h"
#include "inventory/im_restore_int.h"
#include "inventory/im_restsel.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/nd.h"
#include "contract/sm.h"
#include "table/smbf.h"
#include "table/tb.h"

using namespace im;

namespace {

constexpr int kCancelled = 24;
constexpr int kWaitMore = 1;
constexpr int kWaitEnd = 2;
constexpr int kRetry = 13;
constexpr uint64_t kMegabyte = 1048576;

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }
uint64_t Value(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }

// The builder's result or the block's cancel (0: neither).
bool Stopped(RestoreCtl* b) {
  pkAcquireMutex(&b->ctlMutex);
  bool stopped = b->sourceRc != 0 || b->cancelFlag != 0;
  pkReleaseMutex(&b->ctlMutex);
  return stopped;
}

// One row of "Restore.Objects".
struct ListRow {
  ColumnVector col[RO_COLUMNS];
  unsigned char buffer[128];
  int32_t seqNum() const { return tbIntColumn(col[RO_SEQ_NUM], 0); }
  int32_t volId() const { return tbIntColumn(col[RO_VOL_ID], 0); }
  int32_t volOffset() const { return tbIntColumn(col[RO_VOL_OFFSET], 0); }
  uint64_t rowObjId() const { return IsNull(col[RO_ROW_OBJ_ID]) ? 0 : GetInt64(col[RO_ROW_OBJ_ID]); }
  uint64_t origObjId() const { return IsNull(col[RO_ORIG_OBJ_ID]) ? 0 : GetInt64(col[RO_ORIG_OBJ_ID]); }
  int processed() const { return tbIntColumn(col[RO_PROCESSED], 0); }
  int lanFreePath() const { return tbIntColumn(col[RO_LANFREE_PATH], 0); }
};

void RowKey(ColumnVector* row, unsigned char* tsBytes, PackedDate ts, int32_t seqNum, int32_t volId) {
  std::memset(row, 0, sizeof(ColumnVector) * RO_COLUMNS);
  Date(row[RO_RESTORE_TS], tsBytes, ts);
  Int32(row[RO_SEQ_NUM], seqNum);
  Int32(row[RO_VOL_ID], volId);
}

// The batch is full at 64 descriptors or at the byte limit: then it goes.
int BatchTest(RestoreCtl* b, tmTxnDesc* txn, uint64_t limit) {
  pkAcquireMutex(&b->ctlMutex);
  bool full = b->sendQueueCount >= kNqrBatchObjects || Value(b->batchBytes) >= limit;
  pkReleaseMutex(&b->ctlMutex);
  if (!full) return 0;
  if (ProcessBatch(b, txn) != 0) return IM_INTERNAL;
  pkAcquireMutex(&b->ctlMutex);
  b->batchBytes = HiLo64{0, 0};
  pkReleaseMutex(&b->ctlMutex);
  return 0;
}

// The session's bitfile session starts again, so that nothing stays mounted
// while the sink waits. A session that holds none has nothing to release.
int RestartBitfileSession(RestoreCtl* b) {
  if (b->session == nullptr || b->session->bfSession == nullptr) return 0;
  return smBfRestartSession(b->session, HiLo64{0, 0}, 0);
}

void ShowUnsent(RestoreCtl* b, const objectDescriptor* d) {
  char node[65] = {};
  char fs[IM_FS_NAME_MAX + 1] = {};
  tmTxnDesc* t = nullptr;
  bool named = false;
  if (tmBeginNamed(__FILE__, __LINE__, &t) == 0) {
    named = admNodeNameForId(t, d->nodeId, node) == 0 && imGetFsName(t, d->nodeId, d->fsId, fs) == 0;
    tmAbort(t);
  }
  if (!named) return;
  // Names that end with the Unicode tag are shown converted.
  auto shown = [](const char* text, int length, char* out, int size) {
    if (psHasUnicodeTag(text, length)) {
      int n = 0;
      if (psConvertStr(text, length - UNICODE_TAG_LENGTH, PS_CP_UTF8, out, size, &n, PS_CP_LOCAL) == PS_OK || n > 0) {
        out[n < size ? n : size - 1] = '\0';
        return;
      }
    }
    int n = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, static_cast<size_t>(n));
    out[n] = '\0';
  };
  const char* data = reinterpret_cast<const char*>(d->data);
  char fsShown[IM_FS_NAME_MAX + 1], hl[IM_FS_NAME_MAX + 1], ll[IM_LL_NAME_MAX + 1];
  shown(fs, static_cast<int>(std::strlen(fs)), fsShown, sizeof fsShown);
  shown(data + d->hlOffset, static_cast<int>(d->hlLen), hl, sizeof hl);
  shown(data + d->llOffset, static_cast<int>(d->llLen), ll, sizeof ll);
  outMsgf(836, b->session != nullptr ? static_cast<int>(b->session->sessNum) : b->sessNum, node, fsShown, hl, ll);
}

// The backup rows of an aggregate's members, read a window at a time (many
// rows in one request through the storage agent).
class MemberRows {
 public:
  static constexpr int kWindow = 64;
  // The row of member `i`, the window that holds it read first; a member
  // whose row did not come is read alone by ProcessObject.
  BackupRowAhead Of(tmTxnDesc* txn, const uint64_t* members, int32_t count, int32_t i) {
    if (i < first_ || i >= first_ + n_) Read(txn, members, count, i);
    const int k = i - first_;
    if (k < 0 || k >= n_) return BackupRowAhead{nullptr, 0, 0, IM_INTERNAL};
    return BackupRowAhead{&rows_[static_cast<size_t>(k) * kBackupCols], sizes_[k], headers_[k], codes_[k]};
  }

 private:
  void Read(tmTxnDesc* txn, const uint64_t* members, int32_t count, int32_t i) {
    first_ = i;
    n_ = count - i < kWindow ? count - i : kWindow;
    rows_.assign(static_cast<size_t>(n_) * kBackupCols, ColumnVector{});
    buffers_.resize(static_cast<size_t>(n_) * TB_ROW_BUFFER_SIZE);
    sizes_.assign(static_cast<size_t>(n_), 0);
    headers_.assign(static_cast<size_t>(n_), 0);
    codes_.assign(static_cast<size_t>(n_), IM_INTERNAL);
    if (ImGetBackupRows(txn, members + i, n_, rows_.data(), buffers_.data(), TB_ROW_BUFFER_SIZE, sizes_.data(),
                        headers_.data(), codes_.data()) != 0)
      codes_.assign(static_cast<size_t>(n_), IM_INTERNAL);
  }
  int32_t first_ = 0;
  int n_ = 0;
  std::vector<ColumnVector> rows_;
  std::vector<unsigned char> buffers_;
  std::vector<uint64_t> sizes_;
  std::vector<int16_t> headers_;
  std::vector<int> codes_;
};

// Reads the claimed volume of `row` and queues what the selection takes:
// 0, 14, 19 or the result of imInitTxn (the transaction is left to the
// caller to abort on a failure).
int ProcessVolume(RestoreCtl* b, tmTxnDesc* txn, const ListRow& row, uint64_t limit) {
  int32_t volId = row.volId();
  int32_t volOffset = row.volOffset();
  uint64_t origObjId = row.origObjId();
  bfContentsQuery q{};
  q.volId = volId;
  q.strategy = BF_STRATEGY_SEQUENTIAL;
  int rc = bfOpenQueryContents(txn, &q);
  if (rc != 0) {
    OUT_DIAG("Error (%d) setting on query for volId %d.~", rc, volId);
    return IM_INTERNAL;
  }
  // Every way out ends the volume's query (after its end it has ended).
  struct Closer {
    bfContentsQuery* q;
    ~Closer() { bfCloseQueryContents(q); }
  } closer{&q};
  bool resume = false;
  if (volOffset != 0) {
    if ((rc = bfResetNextContents(&q, volOffset)) != 0) {
      OUT_DIAG("Error (%d) resetting on query for volId %d.~", rc, volId);
      return IM_INTERNAL;
    }
    resume = true;
  }
  while ((rc = bfGetNextContents(&q)) == 0) {
    if (q.nodeId != b->nodeId || q.fsId != b->fsId || q.segment != 0) continue;
    bool partOfResume = false;
    if (resume) {
      if (q.position == volOffset && origObjId == 0) {
        // Finished before the interruption.
        resume = false;
        continue;
      }
      if (q.position == volOffset) partOfResume = true;
      else resume = false;
    }
    uint64_t* members = nullptr;
    int32_t count = 0;
    int lrc = bfResolveSuperBitfile(txn, q.serverId, q.bitfileId, &members, &count);
    if (lrc == 0) {
      bool passed = !partOfResume;
      MemberRows rows;
      for (int32_t i = 0; i < count; ++i) {
        if (!passed) {
          // The members up to and including the last one sent are done.
          if (members[i] == origObjId) passed = true;
          continue;
        }
        resume = false;
        BackupRowAhead ahead = rows.Of(txn, members, count, i);
        int prc = ProcessObject(txn, b, q.bitfileId, members[i], volId, q.position, row.seqNum(), &ahead);
        if (prc != 0 && prc != IM_NOT_FOUND) {
          OUT_DIAG("Error (%d) setting query results for object (%u %u).~", prc, Hi(q.bitfileId), Lo(q.bitfileId));
          PK_FREE(members);
          return IM_INTERNAL;
        }
        if (prc == 0 && BatchTest(b, txn, limit) != 0) {
          PK_FREE(members);
          return IM_INTERNAL;
        }
      }
      if (members != nullptr) PK_FREE(members);
      if (partOfResume) resume = false;
    } else if (lrc == 1) {
      resume = false;
      int prc = ProcessObject(txn, b, q.bitfileId, 0, volId, q.position, row.seqNum());
      if (prc != 0 && prc != IM_NOT_FOUND) {
        OUT_DIAG("Error (%d) setting query results for object (%u %u).~", prc, Hi(q.bitfileId), Lo(q.bitfileId));
        return IM_INTERNAL;
      }
      if (BatchTest(b, txn, limit) != 0) return IM_INTERNAL;
    } else {
      OUT_DIAG("Error %d resolving super-bitfile.~", lrc);
      return IM_INTERNAL;
    }
  }
  if (rc != BF_CONTENTS_END) {
    OUT_DIAG("Error (%d) reading the contents of volId %d.~", rc, volId);
    return IM_INTERNAL;
  }
  // The commit of the transaction checkpoints what was sent.
  if ((rc = imInitTxn(txn, b)) != 0) return rc;
  objectDescriptor* marker = imNewEndOfVolume(volId, volOffset, row.seqNum());
  if (marker == nullptr) return IM_NO_MEMORY;
  imQueueDescriptor(b, marker);
  return BatchTest(b, txn, limit);
}

// An object outside the sequential store, listed in a row of its own. The
// server's sinks of one restore share these rows through the lock of volume
// 0: the sink that holds it sends them all. 0, 14, 19.
int ProcessDiskRow(RestoreCtl* b, tmTxnDesc* txn, const ListRow& row, uint64_t limit) {
  if (LockVolume(txn, 0, b->restoreTs) != 0) {
    TRACE(TR_NQR, "RestoreObjects: Skipping disk entry %d because another sink holds the disk entries\n",
          row.seqNum());
    return 0;
  }
  uint64_t sendId = row.rowObjId(), objId = row.origObjId();
  int rc = ProcessObject(txn, b, sendId, objId != 0 && objId != sendId ? objId : 0, 0, 0, row.seqNum());
  if (rc != 0 && rc != IM_NOT_FOUND) {
    OUT_DIAG("Error (%d) setting query results for object (%u %u).~", rc, Hi(sendId), Lo(sendId));
    return rc == IM_NO_MEMORY ? IM_NO_MEMORY : IM_INTERNAL;
  }
  return rc == 0 ? BatchTest(b, txn, limit) : 0;
}

// The server's own sink leaves the volumes with a LAN-free path to the
// storage agent that the client named, when the client takes the restore's
// object information (it then learns that the agent has volumes to send,
// and asks the agent for them with the restore's timestamp). A client that
// does not is sent every volume here.
bool LeftToAgent(const RestoreCtl* b) { return b->serverSink != 0 && b->agentName[0] != '\0' && b->clientInfo == 1; }

// The server's own sink waits for the list builder on its block: for more
// of the list (a committed step wakes the block) or for the builder's end.
// 24 when the restore is cancelled, the builder's result once it stopped,
// else 0.
int LocalWait(RestoreCtl* b, int type) {
  ConditionHandle* condition = type == kWaitMore ? &b->progressCond : &b->sourceEndCond;
  pkAcquireMutex(&b->ctlMutex);
  while (b->cancelFlag == 0 && b->sourceActive != 0 && !(type == kWaitMore && b->wakeFlag != 0))
    pkTimedWaitCondition(condition, &b->ctlMutex, 1000);
  if (type == kWaitMore) b->wakeFlag = 0;
  bool cancelled = b->cancelFlag != 0, stopped = b->sourceActive == 0;
  int code = b->sourceRc;
  pkReleaseMutex(&b->ctlMutex);
  if (cancelled) return kCancelled;
  if (!stopped) return 0;
  // The builder's result is its main block's.
  RestoreCtl* m = b->isAdditional != 0 && b->mainCtl != nullptr ? b->mainCtl : b;
  if (m != b) {
    pkAcquireMutex(&m->ctlMutex);
    code = m->cancelFlag != 0 ? kCancelled : m->sourceRc;
    pkReleaseMutex(&m->ctlMutex);
  }
  return code;
}

// Opens the list and bounds the scan: the whole restore, or (after a row
// was fetched) what follows that row. 0 or 19 after the message.
int Bound(TableHandle* h, PackedDate ts, const ListRow* after) {
  unsigned char lowTs[PACKED_DATE_LENGTH], highTs[PACKED_DATE_LENGTH];
  ColumnVector low[RO_KEYS] = {}, high[1] = {};
  Date(high[0], highTs, ts);
  int rc;
  if (after == nullptr) {
    Date(low[0], lowTs, ts);
    rc = tbSearchBounds(h, low, 1, 0, high, 1, 0);
  } else {
    Date(low[0], lowTs, ts);
    Int32(low[1], after->seqNum());
    Int32(low[2], after->volId());
    rc = tbSearchBounds(h, low, RO_KEYS, 1, high, 1, 0);
  }
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kRestoreObjects);
    return IM_INTERNAL;
  }
  return 0;
}


}  // namespace

void imNotifyRestoreObject(RestoreCtl* b) {
  if (b == nullptr) return;
  pkAcquireMutex(&b->ctlMutex);
  objectDescriptor* d = b->sendQueue;
  if (d != nullptr) {
    b->sendQueue = d->next;
    --b->sendQueueCount;
    d->next = b->sentList;
    b->sentList = d;
    ++b->sentCount;
  }
  pkReleaseMutex(&b->ctlMutex);
}

int im::ProcessBatch(RestoreCtl* b, tmTxnDesc* /*txn*/) {
  int retry = 0;
  for (;;) {
    pkAcquireMutex(&b->ctlMutex);
    objectDescriptor* d = b->sendQueue;
    pkReleaseMutex(&b->ctlMutex);
    if (d == nullptr) return 0;
    int rc = ndSendNoQueryRestoreObject(b->session, d, retry);
    if (rc == 0 || rc == 1) {
      // The session moved it to the sent list; a session that did not
      // leaves it to be moved here, so the queue always advances.
      pkAcquireMutex(&b->ctlMutex);
      bool still = b->sendQueue == d;
      pkReleaseMutex(&b->ctlMutex);
      if (still) imNotifyRestoreObject(b);
      retry = 0;
    } else if (rc == kRetry && retry == 0) {
      retry = 1;
    } else if (rc == kRetry) {
      ShowUnsent(b, d);
      pkAcquireMutex(&b->ctlMutex);
      if (b->sendQueue == d) {
        b->sendQueue = d->next;
        --b->sendQueueCount;
      }
      pkReleaseMutex(&b->ctlMutex);
      imFreeObjectDescriptor(d);
      retry = 0;
    } else {
      TRACE(TR_NQR, "ProcessBatch: send answered %d.\n", rc);
      return IM_INTERNAL;
    }
  }
}

int im::RestoreObjects(RestoreCtl* b) {
  if (Stopped(b)) return 0;
  const ServerOptions* options = optServerOptions();
  int32_t mb = options != nullptr && options->moveSizeThresh > 0 ? options->moveSizeThresh : 500;
  uint64_t limit = static_cast<uint64_t>(mb) * kMegabyte;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return IM_INTERNAL;
  }
  auto fail = [&](int code) {
    tmAbort(txn);
    return code;
  };
  if (b->clientInfo == 1) SendRestoreObjectInfo(b, 1);
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreObjects, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreObjects);
    return fail(IM_INTERNAL);
  }
  if (Bound(h, b->restoreTs, nullptr) != 0) return fail(IM_INTERNAL);
  ListRow last{};
  bool fetchedAny = false;
  // Set when the database server knew no such restore at the last wait:
  // a scan after it that finds nothing more ends the pass.
  bool gone = false;
  bool foundSinceWait = false;
  unsigned char tsBytes[PACKED_DATE_LENGTH];
  for (;;) {
    if (Stopped(b)) return fail(0);
    ListRow row{};
    rc = tbFetchNext(h, row.col, row.buffer, sizeof row.buffer);
    if (rc == TB_NOT_FOUND) {
      if (gone && !foundSinceWait) {
        TRACE(TR_NQR, "RestoreObjects: the restore's list is gone from the database server.\n");
        return fail(kCancelled);
      }
      if (Stopped(b)) return fail(0);
      if (ProcessBatch(b, txn) != 0) return fail(IM_INTERNAL);
      if (RestartBitfileSession(b) != 0) return fail(IM_INTERNAL);
      int wait = b->serverSink != 0 ? LocalWait(b, kWaitMore) : smNQRWaitConditionCode(kWaitMore, b->restoreTs);
      if (b->serverSink != 0 && wait != 0) {
        TRACE(TR_NQR, "RestoreObjects: the wait for more of the list answered %d.\n", wait);
        return fail(0);
      }
      if (wait == tb::NQR_NO_RESTORE) {
        gone = true;
      } else if (wait != 0) {
        TRACE(TR_NQR, "RestoreObjects: the wait for more of the list answered %d.\n", wait);
        return fail(0);
      } else {
        gone = false;
      }
      foundSinceWait = false;
      if (fetchedAny && Bound(h, b->restoreTs, &last) != 0) return fail(IM_INTERNAL);
      if (!fetchedAny && Bound(h, b->restoreTs, nullptr) != 0) return fail(IM_INTERNAL);
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kRestoreObjects);
      return fail(IM_INTERNAL);
    }
    fetchedAny = true;
    foundSinceWait = true;
    last = row;
    // The copy's texts point into the row it was copied from: only the
    // integer key columns of `last` are read again.
    if (Stopped(b)) return fail(0);
    int32_t seqNum = row.seqNum(), volId = row.volId();
    if (row.processed() == 1) {
      TRACE(TR_NQR, "RestoreObjects: skipped %d already processed\n", seqNum);
      continue;
    }
    if (seqNum == IM_REST_END_SEQ) break;
    if (row.rowObjId() != 0) {
      if (b->serverSink != 0) {
        if ((rc = ProcessDiskRow(b, txn, row, limit)) != 0) return fail(rc);
        continue;
      }
      TRACE(TR_NQR, "RestoreObjects: skipping object since storage agent does not process disk entries\n");
      continue;
    }
    if (row.lanFreePath() == 0 && b->serverSink == 0) {
      TRACE(TR_NQR, "RestoreObjects: Skipping volid %d because no lanfree path is recorded in data base\n", volId);
      continue;
    }
    if (row.lanFreePath() != 0 && LeftToAgent(b)) {
      TRACE(TR_NQR, "RestoreObjects: Skipping volid %d because the storage agent %s reads it\n", volId, b->agentName);
      continue;
    }
    if (LockVolume(txn, volId, b->restoreTs) != 0) {
      TRACE(TR_NQR, "RestoreObjects: Skipping volid %d because LockVolume failed\n", volId);
      continue;
    }
    ListRow again{};
    RowKey(again.col, tsBytes, b->restoreTs, seqNum, volId);
    if (tbFetch(h, again.col, again.buffer, sizeof again.buffer) != TB_OK || again.processed() == 1) {
      TRACE(TR_NQR, "RestoreObjects: On reread skipped %d already processed\n", seqNum);
      continue;
    }
    // The row as it is now: another sink may have checkpointed it.
    if ((rc = ProcessVolume(b, txn, again, limit)) != 0) return fail(rc);
  }
  TRACE(TR_NQR, "RestoreObjects: Restore Sink Thread Reached last record.\n");
  pkAcquireMutex(&b->ctlMutex);
  int queued = b->sendQueueCount;
  pkReleaseMutex(&b->ctlMutex);
  if (queued > 0) {
    TRACE(TR_NQR, "RestoreObjects: Processing last %d entries\n", queued);
    if (ProcessBatch(b, txn) != 0) return fail(IM_INTERNAL);
  }
  TRACE(TR_NQR, "RestoreObjects: calling tmEnd before exiting\n");
  return EndRestoreTxn(txn);
}

int imRestoreObjects(RestoreCtl* b) {
  pkAcquireMutex(&b->ctlMutex);
  b->sinkCount = 1;
  pkReleaseMutex(&b->ctlMutex);
  TRACE(TR_NQR, "imRestoreObjects: Starting Restore Sink Thread.\n");
  int pass = RestoreObjects(b);
  pkAcquireMutex(&b->ctlMutex);
  b->sinkRc = b->cancelFlag != 0 ? kCancelled : pass;
  pkReleaseMutex(&b->ctlMutex);
  // The end of the list: the database server's side of the restore has
  // stopped. A restore it no longer knows has nothing left to wait for.
  int wait = b->serverSink != 0 ? LocalWait(b, kWaitEnd) : smNQRWaitConditionCode(kWaitEnd, b->restoreTs);
  if (wait == tb::NQR_NO_RESTORE) wait = 0;
  pkAcquireMutex(&b->ctlMutex);
  // A failed or cancelled pass keeps its code: the wait's answer does not
  // turn it into success.
  if (b->sinkRc == 0) b->sinkRc = wait;
  int sinkRc = b->sinkRc;
  pkReleaseMutex(&b->ctlMutex);
  TRACE(TR_NQR, "imRestoreObjects: Restore Sink Thread Ending.\n");
  if (b->registered == 0) SetSinkCount(b, 0, 1);
  pkAcquireMutex(&b->ctlMutex);
  b->sinkDone = 1;
  pkReleaseMutex(&b->ctlMutex);
  if (b->isAdditional != 0) imDeRegisterRestore(b, b->mainCtl, 0);
  RestartBitfileSession(b);
  if (b->isAdditional == 0 && b->clientInfo == 1) WaitTermination(b);
  else if (b->isAdditional != 0 && b->mainCtl != nullptr) imNotifyRestoreTermination(b);
  pkAcquireMutex(&b->ctlMutex);
  int result = sinkRc != 0 ? sinkRc : b->sourceRc;
  pkReleaseMutex(&b->ctlMutex);
  return result;
}

int im::ImNQRPrepareTxn(imTxnDesc* descriptor) {
  auto* b = static_cast<RestoreCtl*>(descriptor != nullptr ? descriptor->restoreCtl : nullptr);
  if (b == nullptr) {
    TRACE(TR_NQR, "ImNQRPrepareTxn: voting commit due to null ctlP\n");
    return tmVoteCommit;
  }
  pkAcquireMutex(&b->ctlMutex);
  int sent = b->sentCount;
  pkReleaseMutex(&b->ctlMutex);
  if (sent == 0) {
    TRACE(TR_NQR, "ImNQRPrepareTxn: voting commit due to zero objectSentCount\n");
    return tmVoteCommit;
  }
  tmTxnDesc* txn = descriptor->transaction;
  if (LockObjects(txn, b->nodeId, b->fsId, xLock) != 0) return tmVoteAbort;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kRestoreObjects, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kRestoreObjects);
    return tmVoteAbort;
  }
  auto failed = [&](int code, int number) {
    if (code == TB_DB_FULL) outMsgf(131);
    else if (code == TB_LOG_FULL) outMsgf(130);
    else outMsgf(number, __FILE__, __LINE__, code, kRestoreObjects);
    return tmVoteAbort;
  };
  // The list is taken off the block while its rows are written; what is
  // left after a failure goes back to it.
  pkAcquireMutex(&b->ctlMutex);
  objectDescriptor* list = b->sentList;
  b->sentList = nullptr;
  pkReleaseMutex(&b->ctlMutex);
  auto giveBack = [&](objectDescriptor* rest, int vote) {
    pkAcquireMutex(&b->ctlMutex);
    objectDescriptor** tail = &rest;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = b->sentList;
    b->sentList = rest;
    pkReleaseMutex(&b->ctlMutex);
    return vote;
  };
  int32_t lastVol = 0;
  bool first = true;
  unsigned char tsBytes[PACKED_DATE_LENGTH];
  while (list != nullptr) {
    objectDescriptor* d = list;
    ColumnVector row[RO_COLUMNS];
    if (d->kind == IM_DESC_END_OF_VOLUME) {
      RowKey(row, tsBytes, b->restoreTs, d->seqNum, d->volId);
      Int8(row[RO_PROCESSED], 1);
      rc = tbUpdate(h, row, RO_PROCESSED);
      if (rc == TB_NOT_FOUND) {
        TRACE(TR_NQR, "ImNQRPrepareTxn: Updated Processed volid=%d, seqNum=%d, offset=%d already deleted.\n",
              d->volId, d->seqNum, d->volOffset);
      } else if (rc != TB_OK) {
        return giveBack(list, failed(rc, 103));
      } else {
        TRACE(TR_NQR, "ImNQRPrepareTxn: Updated Processed volid=%d, seqNum=%d, offset=%d.\n", d->volId, d->seqNum,
              d->volOffset);
      }
    }
    if (d->volId == 0) {
      RowKey(row, tsBytes, b->restoreTs, d->seqNum, 0);
      rc = tbDelete(h, row, nullptr, 0);
      if (rc != TB_OK && rc != TB_NOT_FOUND) return giveBack(list, failed(rc, 104));
      first = false;
      lastVol = 0;
    } else {
      // A volume whose objects are older than a sent object outside a
      // sequential volume was finished before it.
      if (!first && d->volId != lastVol) {
        RowKey(row, tsBytes, b->restoreTs, d->seqNum, d->volId);
        Int8(row[RO_PROCESSED], 1);
        rc = tbUpdate(h, row, RO_PROCESSED);
        if (rc == TB_OK) {
          Int32(row[RO_VOL_OFFSET], d->volOffset);
          rc = tbUpdate(h, row, RO_VOL_OFFSET);
        }
        if (rc != TB_OK && rc != TB_NOT_FOUND) return giveBack(list, failed(rc, 103));
      }
      lastVol = d->volId;
    }
    list = d->next;
    imFreeObjectDescriptor(d);
    pkAcquireMutex(&b->ctlMutex);
    --b->sentCount;
    pkReleaseMutex(&b->ctlMutex);
  }
  return tmVoteCommit;
}

int imTerminateRestoreObjects(RestoreCtl* block, int flag) {
  if (block == nullptr) return 0;
  InventoryAnchor* a = Anchor();
  if (a != nullptr) pkAcquireMutex(&a->restMutex);
  if (flag == 0 && block->registered != 0) {
    // The last session of the restore leaves the row restartable.
    if (SetSinkCount(block, 0, 1) == 0 && block->sinkCount == 0) {
      int rc = SetSessionNum(block);
      if (rc != 0) OUT_DIAG("Error %d getting session num.~", rc);
    }
  }
  // What the sink queued or sent and never checkpointed goes with it.
  pkAcquireMutex(&block->ctlMutex);
  for (objectDescriptor** list : {&block->sentList, &block->sendQueue}) {
    while (*list != nullptr) {
      objectDescriptor* d = *list;
      *list = d->next;
      imFreeObjectDescriptor(d);
    }
  }
  block->sentCount = 0;
  block->sendQueueCount = 0;
  pkReleaseMutex(&block->ctlMutex);
  CleanUpNames(block);
  int removed = ImRemoveRestCtlP(block, block->isAdditional != 0 ? block->mainCtl : nullptr, 0);
  if (a != nullptr) pkReleaseMutex(&a->restMutex);
  if (removed == 0) {
    pkDestroyCondition(&block->progressCond);
    pkDestroyCondition(&block->sourceEndCond);
    pkDestroyCondition(&block->additionalEndCond);
    pkDestroyMutex(&block->ctlMutex);
    PK_FREE(block);
  }
  return 0;
}
