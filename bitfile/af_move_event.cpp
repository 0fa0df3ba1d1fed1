// The media waits of a move control: AfMoveEvent, the wait-event callback
// that every data-movement process registers on its bitfile session, the
// wait lines of the process queries, and the deletion of a moved bitfile's
// source copy (bitfile/README.md, "Move control").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/af_delete_int.h"
#include "bitfile/af_remote_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

// Guards the wait fields of the move controls: AfMoveEvent writes them and AfFormatMoveWaits reads
// them, both holding this mutex.
MutexHandle* Mutex() { return &BfAnchor()->mutex; }

int64_t SinceMs(const PkTime& start) {
  PkTime now{};
  pkGetTime(&now);
  return pkSubTime(&now, &start);
}

// A wait's end: the count goes down, never below 0.
void EndWait(afMoveCtl* m) {
  // An end event that arrives without its begin leaves 0 here; AfFormatMoveWaits relies on a count
  // above 0 to mean that something is waited for.
  if (m->waits > 0) --m->waits;
}

}  // namespace

// Event types come in pairs: 1 to 10 with the odd number as begin and the next even one as end,
// then 20/21 and 22/23. A begin raises the count and stamps its side's start; the matching end
// lowers the count and clears the flag and name.
void AfMoveEvent(void* control, int type, void* record) {
  auto* m = static_cast<afMoveCtl*>(control);
  if (m == nullptr) return;
  const auto* mp = static_cast<const ssMpWaitEvent*>(record);
  const auto* vol = static_cast<const ssVolEventRecord*>(record);
  // The begin events read names from the record, so without one they are dropped before the mutex
  // is taken. End events do not read the record and are still handled.
  if (record == nullptr && ((type >= 1 && type <= 10 && type % 2 == 1) || type == 20 || type == 22)) return;
  pkAcquireMutex(Mutex());
  PkTime now{};
  pkGetTime(&now);
  switch (type) {
    case 1:
      ++m->waits;
      // One mount point wait can concern both sides, so both clocks start together and the end can
      // use either of them.
      m->inWaitStart = m->outWaitStart = now;
      m->mpWait = 1;
      m->mpWaitType = mp->waitKind;
      af::CopyName(m->inClass, mp->inputName, sizeof mp->inputName);
      af::CopyName(m->outClass, mp->outputName, sizeof mp->outputName);
      break;
    case 2:
      EndWait(m);
      m->mpWait = 0;
      m->inClass[0] = m->outClass[0] = '\0';
      // mpWaitType still holds the value from the begin event and picks the clock. A wait from 3 s
      // to 8 s adds 5000 to waitMs.
      m->waitMs += SinceMs(m->mpWaitType == 1 ? m->inWaitStart : m->outWaitStart);
      break;
    case 3:
    case 7:
    case 20:
      ++m->waits;
      m->inWaitStart = now;
      (type == 3 ? m->inMountWait : type == 7 ? m->inAccessWait : m->inCurrent) = 1;
      af::CopyName(m->inVolName, vol->volName, sizeof vol->volName);
      break;
    case 4:
    case 8:
    case 21:
      EndWait(m);
      (type == 4 ? m->inMountWait : type == 8 ? m->inAccessWait : m->inCurrent) = 0;
      m->inVolName[0] = '\0';
      // The pair 20/21 marks a volume as current and is not counted as waiting time; only mount
      // and access waits add to waitMs.
      if (type != 21) m->waitMs += SinceMs(m->inWaitStart);
      break;
    case 5:
    case 9:
    case 22:
      ++m->waits;
      m->outWaitStart = now;
      (type == 5 ? m->outMountWait : type == 9 ? m->outAccessWait : m->outCurrent) = 1;
      af::CopyName(m->outVolName, vol->volName, sizeof vol->volName);
      break;
    case 6:
    case 10:
    case 23:
      EndWait(m);
      (type == 6 ? m->outMountWait : type == 10 ? m->outAccessWait : m->outCurrent) = 0;
      m->outVolName[0] = '\0';
      if (type != 23) m->waitMs += SinceMs(m->outWaitStart);
      break;
    default: OUT_DIAG("Unexpected event type - %d.~", type); break;
  }
  pkReleaseMutex(Mutex());
}

void AfFormatMoveWaits(afMoveCtl* m, char* text, size_t size) {
  if (m == nullptr || text == nullptr || size == 0) return;
  // Lines are appended, so the caller must pass a terminated string, which may be empty.
  size_t used = std::strlen(text);
  auto add = [&](int number, auto... inserts) {
    char line[OUT_MAX_MESSAGE + 1];
    int n = outFmtMsgf(line, number, inserts...);
    // A line needs room for its newline and the terminating null and is dropped whole otherwise.
    // With size 100 and 60 used, 38 characters just fit (60 + 38 + 2); 39 do not.
    if (n <= 0 || used + static_cast<size_t>(n) + 2 > size) return;
    std::memcpy(text + used, line, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
    text[used++] = '\n';
    text[used] = '\0';
  };
  pkAcquireMutex(Mutex());
  if (m->waits > 0) {
    const int inSecs = static_cast<int>(SinceMs(m->inWaitStart) / 1000);
    const int outSecs = static_cast<int>(SinceMs(m->outWaitStart) / 1000);
    // A mount point wait hides the volume waits. Without one, each side adds at most one line,
    // with mount before access before current.
    if (m->mpWait != 0) {
      if (m->mpWaitType == 1)
        add(970, m->inClass, inSecs);
      else if (m->mpWaitType == 2)
        add(970, m->outClass, outSecs);
      else if (std::strcmp(m->inClass, m->outClass) != 0)
        add(972, m->inClass, m->outClass, inSecs);
      else
        add(971, m->inClass, inSecs);
    } else {
      if (m->inMountWait != 0)
        add(973, m->inVolName, inSecs);
      else if (m->inAccessWait != 0)
        add(976, m->inVolName, inSecs);
      else if (m->inCurrent != 0)
        add(978, m->inVolName, 0);
      if (m->outMountWait != 0) {
        // An output mount can be waited for before a volume name is known; message 975 then gives
        // the seconds alone.
        if (m->outVolName[0] != '\0')
          add(974, m->outVolName, outSecs);
        else
          add(975, outSecs);
      } else if (m->outAccessWait != 0) {
        add(977, m->outVolName, outSecs);
      } else if (m->outCurrent != 0) {
        add(979, m->outVolName, 0);
      }
    }
  }
  pkReleaseMutex(Mutex());
}

int AfDeleteMovedBitfile(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  // The deletion joins the caller's transaction, so it stands or falls with it.
  bfTxnDesc* bfTxn = BfParticipate(t, nullptr);
  if (bfTxn == nullptr) return BF_NO_MEMORY;
  // The moved copy goes without touching backup optimisation: the data
  // has a copy in its new place.
  return AfDeleteBitfileCopy(bfTxn, poolId, srvId, bitfileId, 1);
}
