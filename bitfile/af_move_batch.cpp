// The batch steps that the sequential store's copy engine
// (bitfile/af_copy_engine.cpp) and move engine (bitfile/af_move_data.cpp)
// share: the data transaction, the scan of the source volume's segment rows
// and the cluster rule of a batch (bitfile/af_move.h, bitfile/README.md,
// "Move data").
#include <cstdio>

#include "bitfile/af_move.h"
#include "kernel/date.h"
#include "kernel/proc.h"
#include "kernel/out.h"
#include "kernel/tm.h"

namespace af {

namespace {

constexpr int kRootShared = 3;

// Splits a 64-bit count into the two 32-bit words of a HiLo64: 4294967298 (2^32 + 2) becomes lo 2
// and hi 1.
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

}  // namespace

int BeginDataTxn(afMoveCtl* m, tmTxnDesc** t, bfTxnDesc** d, const char* failure) {
  *t = nullptr;
  *d = nullptr;
  if (tmBegin(t) != 0) {
    OUT_DIAG("%s", failure);
    return BF_INTERNAL;
  }
  *d = BfParticipate(*t, static_cast<bfSession*>(m->session));
  // Both joins are needed before a batch may use the transaction. It is aborted right here, so
  // after a failure the caller has no transaction to end and must use neither handle.
  if (*d == nullptr || AfGetTxnExtension(*d) == nullptr) {
    tmAbort(*t);
    return BF_NO_MEMORY;
  }
  return 0;
}

void SetUpCopyWorker(afMoveCtl* m, bfCopyCtl* c, int32_t processClass, int32_t opCode) {
  m->report = c->stream;
  m->processClass = processClass;
  m->opCode = opCode;
  m->copyCtl = c;
  m->targetPoolId = c->targetPoolId;
  // The names are copied, cut to the size of the fields, while the report and the copy control
  // stay shared pointers: the control must outlive the worker's use of it.
  std::snprintf(m->targetPoolName, sizeof m->targetPoolName, "%s", c->targetPool);
  std::snprintf(m->command, sizeof m->command, "%s", c->command);
  LocalDate(&m->startDate);
  pkGetTime(&m->startClock);
}

// Ends the process before the session and the transaction, because it still hands over the unread
// count. The record itself is not freed here, unlike in DropCopyWorker.
void EndCopyWorker(afMoveCtl* m, bfCopyCtl* c, int result, int message, bool withPool, const char* pool,
                   bool pushBack) {
  if (withPool) outRptf(m->report, message, m->processNumber, pool);
  else outRptf(m->report, message, c->command, m->processNumber);
  if (pushBack) AfPushProcessVolume(m);
  bf::EndCopyProcess(c, m->processNumber, result, &m->unreadFiles, true);
  bfEndSession(m->session);
  m->session = nullptr;
  if (m->transaction != nullptr) tmAbort(m->transaction);
}

void DropCopyWorker(afMoveCtl* m) {
  if (m->session != nullptr) bfEndSession(m->session);
  if (m->transaction != nullptr) tmAbort(m->transaction);
  PK_FREE(m);
}

int BeginWorkerTxn(afMoveCtl* m) {
  if (tmBegin(&m->transaction) == 0) return 0;
  // The null handle is what DropCopyWorker and EndCopyWorker test before they abort, so a
  // transaction that did not begin is not aborted.
  m->transaction = nullptr;
  OUT_DIAG("Error beginning transaction.~");
  return BF_NO_MEMORY;
}

int BeginWorkerSession(afMoveCtl* m, int type) {
  if (bfBeginSession(type, &m->session) == 0) return 0;
  m->session = nullptr;
  OUT_DIAG("Error beginning bf session.~");
  return BF_NO_MEMORY;
}

int SegmentScan::Open(afMoveCtl* m) {
  t = m->transaction;
  int rc = tbOpen(t, kAfVolSegments, &h);
  if (rc != 0) {
    outRptf(m->report, 101, __FILE__, __LINE__, rc, kAfVolSegments);
    return BF_INTERNAL;
  }
  ColumnVector key[1] = {tbInt32Column(m->srcVolId)};
  // The same one-column key is both the lower and the upper bound, which limits the scan to the
  // rows of the source volume.
  if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
    outRptf(m->report, 105, __FILE__, __LINE__, kAfVolSegments);
    return BF_INTERNAL;
  }
  return 0;
}

int SegmentScan::OpenAt(afMoveCtl* m, int32_t start, int32_t offset) {
  t = m->transaction;
  int rc = tbOpen(t, kAfVolSegments, &h);
  if (rc != 0) {
    outRptf(m->report, 101, __FILE__, __LINE__, rc, kAfVolSegments);
    return BF_INTERNAL;
  }
  // The lower bound has three columns and the upper bound only the volume, so the scan starts
  // within the volume and runs to its last row.
  ColumnVector low[3] = {tbInt32Column(m->srcVolId), tbInt32Column(start), tbInt32Column(offset)};
  ColumnVector high[1] = {tbInt32Column(m->srcVolId)};
  if (tbSearchBounds(h, low, 3, 0, high, 1, 0) != 0) {
    outRptf(m->report, 105, __FILE__, __LINE__, kAfVolSegments);
    return BF_INTERNAL;
  }
  return 0;
}

int SegmentScan::Next(int32_t* poolId, int32_t* srvId, uint64_t* bitfileId, int32_t* segNo) {
  if (lockRoot && AfLockBfRoot(t, kRootShared) != 0) return BF_LOCK_REFUSED;
  ColumnVector row[7]{};
  int rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  // Given back before the result is looked at, so the end of the table and a failed fetch leave no
  // root lock behind.
  if (lockRoot) AfUnlockBfRoot(t);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAfVolSegments);
    return BF_INTERNAL;
  }
  *poolId = tbIntColumn(row[3], 0);
  *srvId = tbIntColumn(row[4], 0);
  *bitfileId = af::Get64(row[5]);
  *segNo = tbIntColumn(row[6], 0);
  return 0;
}

int SegmentScan::Take(SegmentRow* pending, SegmentRow* row, bool* read) {
  *row = *pending;
  // The copy above took the `have` flag with it. Clearing it here makes a held-back row come up
  // once; the next call reads from the table again.
  pending->have = false;
  *read = false;
  if (row->have) return 0;
  int rc = Next(&row->poolId, &row->srvId, &row->bitfileId, &row->segNo);
  if (rc != 0) return rc;
  row->have = true;
  *read = true;
  return 0;
}

// Adding and clearing must happen in one hold of the copy mutex, since TakeMoveFigures sums both
// sides. With 100 files in the totals and 40 in the batch a query shows 140 before and after;
// between the two steps it would show 180.
void AddBatchCounts(afMoveCtl* m, int32_t bitfiles) {
  auto add = [](HiLo64* to, HiLo64 v) { *to = H64(bf::U64(*to) + bf::U64(v)); };
  m->logFiles += m->batchFilesDone;
  add(&m->logBytes, m->batchBytesDone);
  m->physFiles += bitfiles;
  add(&m->physBytes, m->batchBytesDone);
  m->unreadFiles += m->batchFilesUnread;
  add(&m->unreadBytes, m->batchBytesUnread);
  m->batchFilesDone = 0;
  m->batchBytesDone = HiLo64{0, 0};
  m->batchFilesUnread = 0;
  m->batchBytesUnread = HiLo64{0, 0};
}

MoveFigures TakeMoveFigures(afMoveCtl* m) {
  MoveFigures f;
  pkAcquireMutex(BfCopyMutex());
  f.files = m->logFiles + m->batchFilesDone;
  const uint64_t bytes = bf::U64(m->logBytes) + bf::U64(m->batchBytesDone);
  f.unread = m->unreadFiles + m->batchFilesUnread;
  const uint64_t unreadBytes = bf::U64(m->unreadBytes) + bf::U64(m->batchBytesUnread);
  const uint64_t current = bf::U64(m->currentBytes);
  pkReleaseMutex(BfCopyMutex());
  // The text is made from local copies after the mutex is released, so no allocation happens while
  // the move's threads wait for it.
  f.bytes = std::to_string(bytes);
  f.unreadBytes = std::to_string(unreadBytes);
  f.current = current != 0 ? std::to_string(current) : "None";
  return f;
}

int CancelMove(afMoveCtl* m, const char* administrator) {
  // Set before the waits are cancelled, so a thread woken from a media wait already finds the move
  // cancelled at its next test.
  __atomic_store_n(&m->cancel, 1, __ATOMIC_RELEASE);
  return bfCancelMediaWaits(m->session, administrator);
}

void MoveStatus(afMoveCtl* m, const char* text, char* status) {
  char waits[OUT_MAX_MESSAGE + 1] = "";
  AfFormatMoveWaits(m, waits, sizeof waits);
  std::snprintf(status, PROC_STATUS_SIZE, "%s%s%s", text, waits[0] != '\0' ? "\n" : "", waits);
}

int BitfileObjects::Resolve(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  self = bitfileId;
  int rc = bfResolveSuperBitfile(t, srvId, bitfileId, &list, &count);
  // A failure still leaves a usable list of one entry, so a caller may ignore the answer. The list
  // then points into the object itself, which is why the type cannot be copied and its destructor
  // compares the pointer with `self`.
  if (rc != 0 || count == 0) {
    if (list != nullptr) PK_FREE(list);
    list = &self;
    count = 1;
  }
  return rc;
}

int HoldBack(SegmentRow* pending, const SegmentRow& r, afBitfile* b, bool* full) {
  *pending = r;
  // Only the row is kept; the next batch reads the descriptor again from it.
  AfFreeBitfile(b);
  *full = true;
  return 0;
}

bool EndsBatch(const afMoveCtl* m, int32_t count, const afBitfile* b) {
  // An empty batch accepts whatever comes, so a bitfile of several segments is held back once and
  // then opens the next batch. Without the count test it would be held back again each time.
  return count > 0 &&
         (b->srvId != m->batchSrvId || b->ck1 != m->batchCk1 || b->ck2 != m->batchCk2 || b->numCatSegs > 1);
}

}  // namespace af
