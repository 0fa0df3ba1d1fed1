// The media waits of the disk pool's move and backup workers
// (bitfile/df_int.h): the storage service's wait events and the line a
// process query shows for them.
#include "bitfile/bf_copyctl_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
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

}  // namespace df
