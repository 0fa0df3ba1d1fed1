// Recovery log space: reservation of log room for running work, truncation
// of segments no one needs any longer, the fill warnings and the transaction
// delay bands. Works on the anchor of database/log_int.h; the usage queries
// are in log_stats.cpp. See database/README.md, "Recovery log".
#include <cstdio>

#include "database/db.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

LogVars* Anchor() { return static_cast<LogVars*>(pkGetAnchor(5)); }

constexpr int kLogSlackPages = 512;  // two segments kept in hand

}  // namespace

// Counts from the truncation base to the head, both ends included, plus the reservation. With the
// head at 0x340500, the base at 0x300000 and 10 pages reserved, this is 64 + 1 + 10 = 75. It takes
// no lock itself; logReserveKeeping and logTruncateWithRecord call it with the mutex held.
void LogComputePagesInUse() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  int64_t pages = static_cast<int64_t>(LsnValue(logv->headLsn) >> 12) -
                  static_cast<int64_t>(LsnValue(logv->restart.TruncBaseLsn) >> 12);
  logv->PagesInUse = static_cast<int32_t>(pages) + 1 + logv->PagesReserved;
  if (logv->PagesInUse > logv->MaxPagesUsed) logv->MaxPagesUsed = logv->PagesInUse;
}

// The two segments of slack are left out of the total, so the figure can pass 100. With 2560 pages
// assigned and 1024 in use it is 102400 / 2048 = 50. A log no larger than the slack gives 0, which
// also avoids dividing by zero.
int32_t LogUtilPercent() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return 0;
  int32_t assigned = lvmQueryAssigned(LVM_LOG);
  if (assigned <= kLogSlackPages) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(logv->PagesInUse) * 100 / (assigned - kLogSlackPages));
}

// With no segments to keep, the result is only 0 or -1.
int logReserve(int32_t records, HiLo64 bytes) { return logReserveKeeping(records, bytes, 0); }

// Returns 0 when reserved, -1 when there is no room, and -2 when there is room but only by using
// the segments the caller wants kept. A refusal leaves the earlier reservation as it was.
int logReserveKeeping(int32_t records, HiLo64 bytes, int32_t keptSegments) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return -1;
  if (TR_ENABLED(TR_LOGREC)) {
    char text[32];
    TrPrintf(__FILE__, __LINE__, "Reserving space for %d records, %s bytes.\n", records, I64toCh(bytes, text, 10));
  }
  uint64_t byteCount = LsnValue(bytes);
  // Each record costs 16 bytes on top of its data, and the sum is rounded up to pages of 4008
  // bytes. 100 records with 10000 bytes give 15607 / 4008 = 3 pages.
  uint64_t numerator = byteCount + 16ull * static_cast<uint32_t>(records) + 4007;
  uint64_t pages64 = numerator / 4008;
  if ((pages64 >> 32) != 0) {
    std::printf("ATTENTION: Log Reserve Failure:\n");
    std::printf("         : numRecs:  %d\n", records);
    std::printf("         : numBytes: %u.%u\n", bytes.hi, bytes.lo);
    std::printf("         : bytes64 : %u.%u\n", bytes.hi, bytes.lo);
    std::printf("         : numerator = %u.%u\n", static_cast<uint32_t>(numerator >> 32),
                static_cast<uint32_t>(numerator));
    std::printf("         : denominator = %u.%u\n", 0u, 4008u);
    std::printf("         : pages64 : %u.%u\n", static_cast<uint32_t>(pages64 >> 32), static_cast<uint32_t>(pages64));
    std::fflush(stdout);
    pkLogicAbort("pages64.hi == 0", __FILE__, __LINE__, "LOGSEG564");
    return -1;
  }
  int32_t pages = static_cast<int32_t>(pages64);
  pkAcquireMutex(&logv->mutex);
  // Shared is enough to keep out truncation and reduce, which take the latch exclusively and
  // change EmptySegs; the fields written below are covered by the mutex.
  AcquireLatchSpecific(&logv->logLatch, LATCH_SHARED, &logv->mutex, "unknown logReserve");
  const int64_t segments = (static_cast<int64_t>(pages) + 255) / 256;
  // Two empty segments are always held back: with 5 empty, at most 3 can be reserved. With 2 or
  // fewer even a request for 0 pages is refused.
  if (logv->EmptySegs <= 2 || segments > logv->EmptySegs - 2) {
    ReleaseLatchSpecific(&logv->logLatch, "unknown logReserve");
    pkReleaseMutex(&logv->mutex);
    return -1;
  }
  // With 6 empty and 2 to keep, up to 2 segments pass, while 3 or 4 give -2.
  if (keptSegments > 0 && (logv->EmptySegs <= 2 + keptSegments || segments > logv->EmptySegs - 2 - keptSegments)) {
    ReleaseLatchSpecific(&logv->logLatch, "unknown logReserve");
    pkReleaseMutex(&logv->mutex);
    return -2;
  }
  // The new figure replaces the previous reservation; it is not added to it.
  logv->PagesReserved = pages;
  LogComputePagesInUse();
  int32_t p = LogUtilPercent();
  // A reference, so the loops below change the level stored in the anchor.
  int32_t& reported = logv->LastReportedFull;
  // The level moves in steps of 2 and trails the use, so small swings do not repeat the message.
  // From level 80, a use of 87 climbs to 86 and reports it. If the use falls to 80 with a floor of
  // 70, the level drops silently to 82.
  if (p > reported + 2) {
    while (reported < p - 2) reported += 2;
    outMsgf(314, reported);
  } else {
    ServerOptions* options = optServerOptions();
    int32_t floor = options != nullptr ? options->logWarnFullPercent : 90;
    while (reported > floor && reported > p + 2) reported -= 2;
  }
  ReleaseLatchSpecific(&logv->logLatch, "unknown logReserve");
  pkReleaseMutex(&logv->mutex);
  return 0;
}

// Works in short stretches under the mutex and lets it go before the messages, dbShowLogPinned and
// dbSetLogWriteDelay.
int logCheckDelay() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return 0;
  pkAcquireMutex(&logv->mutex);
  int32_t p = LogUtilPercent();
  int32_t off = logv->txnDelayOff, low = logv->txnDelayLow, med = logv->txnDelayMed, high = logv->txnDelayHigh;
  int32_t base = logv->txnDelayTime;
  int32_t d = logv->currentDelay;
  pkReleaseMutex(&logv->mutex);
  if (d <= 0 && p < low) return 0;
  // Between the off and low marks neither branch runs and the present delay stays. With off at 75
  // and low at 80, a delay begun at 80 lasts until the use is below 75, so it does not flicker.
  if (p < off) {
    d = 0;
    pkAcquireMutex(&logv->mutex);
    // Lets the next climb ask again what pins the log, even at the same truncation point.
    logv->pinAsked = 0;
    pkReleaseMutex(&logv->mutex);
    outMsgf(2996, p);
  } else if (p >= low) {
    // What pins the log is asked, and cancelled, once for each truncation
    // point: at the same point the answer cannot change but to "not pinned",
    // and every reservation calls here.
    pkAcquireMutex(&logv->mutex);
    bool ask = logv->pinAsked == 0 || !LsnEqual(logv->pinAskedLsn, logv->truncLsn);
    logv->pinAsked = 1;
    logv->pinAskedLsn = logv->truncLsn;
    pkReleaseMutex(&logv->mutex);
    if (ask) {
      int rc = dbShowLogPinned(nullptr, 1, 1);
      TRACE(TR_LOGSEG, "dbShowLogPinned rc=%d.\n", rc);
    }
    // A base of 3 gives 3, 30 or 300 in the three bands.
    d = p < med ? base : (p < high ? base * 10 : base * 100);
    PackedDate now = ConvertFromTimeT(pkNow());
    pkAcquireMutex(&logv->mutex);
    // The message is limited to one in 60 seconds, but the delay itself is set on each call.
    bool announce = SecondsBetween(logv->lastDelayMessage, now) > 60;
    if (announce) logv->lastDelayMessage = now;
    pkReleaseMutex(&logv->mutex);
    if (announce) outMsgf(2997, p, d);
  }
  pkAcquireMutex(&logv->mutex);
  logv->currentDelay = d;
  pkReleaseMutex(&logv->mutex);
  dbSetLogWriteDelay(d);
  return 0;
}

void logTruncate(Lsn t) { logTruncateWithRecord(t, 0, nullptr, 0); }

int logTruncateWithRecord(Lsn t, int slot, const void* record, int length) {
  LogVars* logv = Anchor();
  // The caller's record still has to be written on the ways out that truncate nothing.
  auto writeRecord = [&]() { return record != nullptr ? lvmWriteRestartRecord(slot, record, length) : 0; };
  if (logv == nullptr) return writeRecord();
  // Rounded down, so the segment that holds t is kept: 0x345678 gives 0x300000, and only segments
  // with a lower base are freed.
  Lsn s = MakeLsn(LsnValue(t) & ~uint64_t{0xFFFFF});
  pkAcquireMutex(&logv->mutex);
  AcquireLatchSpecific(&logv->logLatch, LATCH_EXCLUSIVE, &logv->mutex, "unknown logTruncate");
  if (logv->scanOpen && !LsnLess(t, logv->scanLsn)) {
    pkLogicAbort("Cmp64( truncLsn, LOGV->scanLsn ) == LESSTHAN", __FILE__, __LINE__, "LOGSEG014");
    ReleaseLatchSpecific(&logv->logLatch, "unknown logTruncate");
    pkReleaseMutex(&logv->mutex);
    return writeRecord();
  }
  bool frees = false;
  for (int i = 0; i < logv->SegTableSize && !frees; i++) {
    const LogSegEntry& entry = logv->segTable[i];
    frees = entry.state == LOG_SEG_INUSE && LsnLess(entry.BaseLsn, s);
  }
  if (!frees) {
    // Only the truncation point moves, in memory: the record is written
    // first, outside the log's latch, so log writers do not wait for it.
    if (record == nullptr) logv->truncLsn = t;
    ReleaseLatchSpecific(&logv->logLatch, "unknown logTruncate");
    pkReleaseMutex(&logv->mutex);
    if (record == nullptr) return 0;
    int rc = writeRecord();
    // On a failed write truncLsn stays put, so memory does not run ahead of the record on the
    // volume.
    if (rc != 0) return rc;
    pkAcquireMutex(&logv->mutex);
    logv->truncLsn = t;
    pkReleaseMutex(&logv->mutex);
    return 0;
  }
  for (int i = 0; i < logv->SegTableSize; i++) {
    LogSegEntry& entry = logv->segTable[i];
    if (entry.state == LOG_SEG_INUSE && LsnLess(entry.BaseLsn, s)) {
      entry.state = LOG_SEG_EMPTY;
      logv->EmptySegs++;
      TRACE(TR_LOGSEG, "#Empty log segments incremented to %d.\n", logv->EmptySegs);
    }
  }
  logv->truncLsn = t;
  logv->restart.TruncBaseLsn = s;
  if (record == nullptr) {
    LogUpdateRestartRecord();
  } else {
    // The segments given back are reused only after both records are on
    // every copy: the log's latch is held until then.
    LogRestartRecord copy = logv->restart;
    pkReleaseMutex(&logv->mutex);
    LvmRestartRecordPut records[2] = {{slot, record, length}, {LOG_RESTART_SLOT, &copy, sizeof(copy)}};
    int rc = lvmWriteRestartRecords(records, 2);
    pkAcquireMutex(&logv->mutex);
    if (rc != 0) {
      OUT_DIAG("Error %d updating log restart record.~", rc);
      // The table has already given the segments back, so the failure cannot simply be returned to
      // the caller.
      pkAbort("LOGSEG901");
    }
  }
  LogComputePagesInUse();
  ReleaseLatchSpecific(&logv->logLatch, "unknown logTruncate");
  pkReleaseMutex(&logv->mutex);
  return 0;
}

// Can only lower the level; a higher percentage is ignored. After lowering it, logReserveKeeping
// can report the same fill again.
void logUpdateLastReportedFull(int32_t percent) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  pkAcquireMutex(&logv->mutex);
  if (percent < logv->LastReportedFull) logv->LastReportedFull = percent;
  pkReleaseMutex(&logv->mutex);
}

void logAdjustTxnDelayThreshold(int32_t percent) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  pkAcquireMutex(&logv->mutex);
  if (logv->txnDelayLow <= 99) {
    int32_t x = percent + 100 - percent / 2;
    if (static_cast<uint32_t>(x) < static_cast<uint32_t>(logv->txnDelayLow)) {
      logv->txnDelayOff = x - 5;
      logv->txnDelayLow = x;
      logv->txnDelayMed = x + 100 - x / 2;
      logv->txnDelayHigh = logv->txnDelayMed + 100 - logv->txnDelayMed / 2;
    }
  }
  pkReleaseMutex(&logv->mutex);
}
