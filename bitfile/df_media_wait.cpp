// The media waits of the disk pool's move and backup workers
// (bitfile/df_int.h): the storage service's wait events and the line a
// process query shows for them.
#include <cstdio>
#include <string>

#include "bitfile/bf_copyctl_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "storage/ss.h"

namespace df {

void NoteMediaWait(MediaWaits* w, int type, const void* record, int32_t* waitMs) {
  const auto* mp = static_cast<const ssMpWaitEvent*>(record);
  const auto* vol = static_cast<const ssVolEventRecord*>(record);
  if (record == nullptr && (type == 1 || type == 5 || type == 9 || type == 22)) return;
  pkAcquireMutex(BfCopyMutex());
  PkTime now{};
  pkGetTime(&now);
  auto end = [&](int32_t* flag, bool addTime) {
    if (w->active > 0) --w->active;
    *flag = 0;
    if (addTime && waitMs != nullptr) *waitMs += pkSubTime(&now, &w->start);
  };
  switch (type) {
    case 1:
      ++w->active;
      w->start = now;
      w->mountPoint = 1;
      af::CopyName(w->mountPointName, mp->outputName, sizeof mp->outputName);
      break;
    case 2:
      end(&w->mountPoint, true);
      w->mountPointName[0] = '\0';
      break;
    case 5:
    case 9:
    case 22:
      ++w->active;
      w->start = now;
      *(type == 5 ? &w->outputMount : type == 9 ? &w->volume : &w->inUse) = 1;
      af::CopyName(w->volumeName, vol->volName, sizeof vol->volName);
      break;
    case 6:
    case 10:
    case 23:
      end(type == 6 ? &w->outputMount : type == 10 ? &w->volume : &w->inUse, type != 23);
      w->volumeName[0] = '\0';
      break;
    default:
      pkReleaseMutex(BfCopyMutex());
      OUT_DIAG("Unexpected event type - %d.~", type);
      return;
  }
  pkReleaseMutex(BfCopyMutex());
}

bool MediaWaitLine(const MediaWaits& w, char* line) {
  const int kind = w.mountPoint != 0 ? 1 : w.outputMount != 0 ? 2 : w.volume != 0 ? 3 : w.inUse != 0 ? 4 : 0;
  if (w.active <= 0 || kind == 0) return false;
  PkTime now{};
  pkGetTime(&now);
  const int32_t seconds = pkSubTime(&now, &w.start) / 1000;
  if (kind == 1) outFmtMsgf(line, 970, w.mountPointName, seconds);
  else if (kind == 2 && w.volumeName[0] == '\0') outFmtMsgf(line, 975, seconds);
  else if (kind == 2) outFmtMsgf(line, 974, w.volumeName, seconds);
  else if (kind == 3) outFmtMsgf(line, 977, w.volumeName, seconds);
  else outFmtMsgf(line, 979, w.volumeName);
  return true;
}

int32_t FilesOf(const dfBitfile* b) { return b->aggregate != 0 && b->aggrFiles > 0 ? b->aggrFiles : 1; }

void AddTxnCounts(WorkerCounts* c) {
  c->files += c->txnFiles;
  c->bytes += c->txnBytes;
  c->failedFiles += c->txnFailedFiles;
  c->failedBytes += c->txnFailedBytes;
  c->txnFiles = c->txnFailedFiles = 0;
  c->txnBytes = c->txnFailedBytes = 0;
}

RetryStep AfterFailedCopy(WorkerCounts* c, const dfBitfile* b, int rc, int attempt) {
  if (rc == 1 || rc == 4) return RetryStep::kGiveUp;
  if (rc == 6 || rc == 11) {
    pkAcquireMutex(BfCopyMutex());
    c->txnFailedFiles += FilesOf(b);
    c->txnFailedBytes += b->spaceUsed;
    pkReleaseMutex(BfCopyMutex());
    return RetryStep::kGiveUp;
  }
  if (rc == 7 || rc == 8) return attempt >= 3 ? RetryStep::kEnd : RetryStep::kAgain;
  return RetryStep::kOther;
}

void TakeQueryFigures(const WorkerCounts& c, const MediaWaits& waits, QueryFigures* out) {
  pkAcquireMutex(BfCopyMutex());
  out->files = c.files + c.txnFiles;
  out->failed = c.failedFiles + c.txnFailedFiles;
  const uint64_t bytes = c.bytes + c.txnBytes, failedBytes = c.failedBytes + c.txnFailedBytes;
  out->current = c.currentBytes;
  out->waits = waits;
  pkReleaseMutex(BfCopyMutex());
  outFmtI64(nullptr, out->bytes, af::Lo(bytes), af::Hi(bytes), 30, 0);
  outFmtI64(nullptr, out->failedBytes, af::Lo(failedBytes), af::Hi(failedBytes), 30, 0);
  std::snprintf(out->currentText, sizeof out->currentText, "%llu", static_cast<unsigned long long>(out->current));
}

void WorkerStatus(const char* text, const MediaWaits& waits, bool endLine, char* status) {
  std::string out = text;
  char line[OUT_MAX_MESSAGE + 1] = "";
  if (MediaWaitLine(waits, line)) {
    out += "\n";
    out += line;
    if (endLine) out += "\n";
  }
  std::snprintf(status, PROC_STATUS_SIZE, "%s", out.c_str());
}

int TakeBatchBitfile(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId,
                     const std::function<int()>& reportDamaged, dfBitfile** b) {
  *b = nullptr;
  int damaged = 0;
  if (int rc = DfIsBitfileDamaged(t, srvId, bitfileId, poolId, &damaged); rc != 0) return rc;
  if (damaged != 0) return reportDamaged();
  int rc = DfGetBitfileAttr(t, poolId, srvId, bitfileId, b);
  if (rc == BF_NOT_FOUND) {
    *b = nullptr;
    return 0;
  }
  return rc;
}

}  // namespace df
