// The backup state in the SHOW output: the running backup's control record
// with its copy control block (SHOW ICCTL), the image copy header page
// (SHOW ICHDR), the backup anchor with restart record 7 (SHOW ICVARS), and
// the roll-forward series record with the volume-list records it names
// (SHOW DBBACKUPVOLS). The values are a diagnostic snapshot: only the header
// page's latch, the copy control block's mutex and the running record's
// mutex are taken.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/log.h"
#include "database/lvm.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_backup_int.h"
#include "dbbackup/ic_copy.h"
#include "dbbackup/ic_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tm.h"

using namespace ic;

namespace {

constexpr int kSeriesType = 12;
constexpr int kVolumeType = 13;
constexpr int kSeriesLength = 288;
constexpr int kSeriesSlots = 33;
constexpr int kVolumeHead = 24;
constexpr int kVolumeRead = 6144;

const char* TF(long flag) { return flag != 0 ? "True" : "False"; }

// Returns a string with its own storage, so several LSNs can be formatted in one outPrintf call
// without overwriting each other. The temporaries live until that call ends, which keeps their
// c_str() pointers valid.
std::string LsnText(Lsn lsn) {
  char text[32];
  return logPrtLsn(lsn, text);
}

void DateTimeOf(uint32_t seconds, char* date, char* time) {
  PackedDate d = ConvertFromTimeT(static_cast<time_t>(seconds));
  FmtDate(d, date);
  FmtTime(d, time);
}

// The list is an array of pointers ended by a null pointer. A null list prints as NULL, while an
// empty one prints only its label.
void ShowList(OutputStream* s, const char* label, const char* const* list) {
  if (list == nullptr) {
    outPrintf(s, "%s=NULL, ", label);
    return;
  }
  outPrintf(s, "%s=", label);
  for (int i = 0; list[i] != nullptr; ++i) outPrintf(s, "%s,", list[i]);
}

// Holds the block's mutex from the first line to the last, so the fields printed belong together
// as far as their writers take it too. A return added in between would have to release it first.
void ShowStream(OutputStream* s, Iocb* io) {
  pkAcquireMutex(&io->mutex);
  char d[32], t[32];
  DateTimeOf(io->date, d, t);
  // Any operation other than 0 and kReadOp is shown as WriteOp. The text is used again for the
  // disk section below.
  const char* op = io->streamOp == 0 ? "NoOp" : io->streamOp == kReadOp ? "ReadOp" : "WriteOp";
  outPrintf(s,
            "Stream I/O: op=%s, rc=%d, begin=%s, complete=%s, advance=%s, exit=%s, className=%s, bufSize=%d, "
            "scratch=%s, seqCheck=%s, compress=%s, dblBuffers=%s, dateStamp=%s %s, backupId=%d.%d, streamId=%d, "
            "seqNum=%d, pageStart=%d, pageEnd=%d, prevRecNum=%d~",
            op, io->rc, TF(io->posted), TF(io->done), TF(io->advance), TF(io->end), io->devClass, io->bufSize,
            TF(io->scratch), TF(io->streamOp == kReadOp), TF(io->compress), TF(io->doubleBuffer), d, t, io->series,
            io->incremental, io->streamSeq, static_cast<int>(io->recSeq), static_cast<int>(io->firstPage),
            static_cast<int>(io->lastPage), static_cast<int>(io->prevSeq));
  ShowList(s, "volList", io->volumes);
  // Not done with ShowList, whose NULL text ends in a comma; this is the last item of its line.
  if (io->volsUsed == nullptr) {
    outPrintf(s, "volsUsed=NULL ");
  } else {
    outPrintf(s, "volsUsed=");
    for (int i = 0; io->volsUsed[i] != nullptr; ++i) outPrintf(s, "%s,", io->volsUsed[i]);
  }
  outPrintf(s, "~~");
  // The record header is decoded from its raw bytes: the type is byte 7, the count is at 16 and
  // the table starts at 20. What that table holds depends on the type.
  const unsigned char* h = io->recHdr;
  int type = h[7];
  int count = static_cast<int>(Get32(h + 16));
  outPrintf(s, "RecHdr: magic=%.8X, version=%d, recComp=%d, recType=%d, recLen=%d, recSeqNum=%d, count=%d~", Get32(h),
            static_cast<int>(Get16(h + 4)), h[6], type, static_cast<int>(Get32(h + 8)),
            static_cast<int>(Get32(h + 12)), count);
  if (type == kDbData) {
    outPrintf(s, "Page Addrs: ");
    // The count comes from the buffer and may be stale or meaningless, so the table size limits
    // the loop as well; a negative count prints nothing. Addresses take 4 bytes, so entry 3 is
    // read at 20 + 12 = 32.
    for (int i = 0; i < count && i < kBatchPages; ++i)
      outPrintf(s, "[%d] %d, ", i, static_cast<int>(Get32(h + 20 + 4 * i)));
    outPrintf(s, "~");
  } else if (type == kLogRedo || type == kLogUndo) {
    outPrintf(s, "Log Record Lengths: ");
    // Lengths take only 2 bytes, so entry 3 is read at 20 + 6 = 26.
    for (int i = 0; i < count && i < kMaxEntries; ++i)
      outPrintf(s, "[%d] %d, ", i, static_cast<int>(Get16(h + 20 + 2 * i)));
    outPrintf(s, "~");
  }
  // The device class is shown only during a wait, since otherwise no volume is being asked for.
  bool waiting = io->mediaState != 0;
  outPrintf(s, "mediaState=%d, mediaWait=%s, mediaVolName=%s, mediaClass=%s~", io->mediaState, TF(waiting),
            io->waitVol, waiting ? io->devClass : "");
  // The page, log and total byte counts go through std::to_string, which keeps their full width;
  // the header and trailer bytes are cut to int.
  outPrintf(s,
            "numIOs=%d, numHdr=%d, numDb=%d, numRedo=%d, numUndo=%d, numTrl=%d, redoCount=%d, undoCount=%d, "
            "hdrBytes=%d, trlBytes=%d, dbBytes=%s, redoBytes=%s, undoBytes=%s, totalBytes=%s~",
            static_cast<int>(io->stats.streamOps), static_cast<int>(io->stats.records[kHeader]),
            static_cast<int>(io->stats.records[kDbData]), static_cast<int>(io->stats.records[kLogRedo]),
            static_cast<int>(io->stats.records[kLogUndo]), static_cast<int>(io->stats.records[kTrailer]),
            static_cast<int>(io->stats.entries[kLogRedo]), static_cast<int>(io->stats.entries[kLogUndo]),
            static_cast<int>(io->stats.bytes[kHeader]), static_cast<int>(io->stats.bytes[kTrailer]),
            std::to_string(io->stats.bytes[kDbData]).c_str(), std::to_string(io->stats.bytes[kLogRedo]).c_str(),
            std::to_string(io->stats.bytes[kLogUndo]).c_str(), std::to_string(io->bytesWritten).c_str());
  // The flags posted, done and end are the same fields as in the stream section; only the return
  // code is separate. The count is taken from batchCount for page data and from entryCount for
  // other record types.
  outPrintf(s,
            "Disk I/O: op=%s, rc=%d, begin=%s, complete=%s, exit=%s, bufSize=%d, maxRecs=%d, recType=%d, count=%d, "
            "index=%d~",
            op, io->diskRc, TF(io->posted), TF(io->done), TF(io->end), io->bufSize, io->maxEntries, io->recType,
            io->recType == kDbData ? io->batchCount : io->entryCount, io->readEntry);
  // Unlike the table decoded from recHdr above, this lists the block's own working arrays, so the
  // two can differ. The array sizes limit the loops here too.
  if (io->recType == kDbData) {
    outPrintf(s, "Current Batch: ");
    for (int i = 0; i < io->batchCount && i < kBatchPages; ++i)
      outPrintf(s, "[%d] %d, ", i, static_cast<int>(io->batch[i].page));
    outPrintf(s, "~");
  } else if (io->recType == kLogRedo || io->recType == kLogUndo) {
    outPrintf(s, "Current Log Record Lengths: ");
    for (int i = 0; i < io->entryCount && i < kMaxEntries; ++i) outPrintf(s, "[%d] %d, ", i, io->lengths[i]);
    outPrintf(s, "~");
  }
  outPrintf(s,
            "totalPages=%d, numUnused=%d, numIc=%d, numSmp=%d, numTbRoot=%d, numTbNav=%d, numTbLeaf=%d numBv=%d, "
            "numIOs=%d~",
            io->pagesMoved, static_cast<int>(io->stats.pages[kKindUnused]), static_cast<int>(io->stats.pages[kKindIcHdr]),
            static_cast<int>(io->stats.pages[kKindSmp]), static_cast<int>(io->stats.pages[kKindRoot]),
            static_cast<int>(io->stats.pages[kKindNav]), static_cast<int>(io->stats.pages[kKindLeaf]),
            static_cast<int>(io->stats.pages[kKindBv]), static_cast<int>(io->stats.diskOps));
  pkReleaseMutex(&io->mutex);
}

// Reads a log record of the backup component: 0 with its bytes, or -1.
int ReadRecord(Lsn lsn, std::vector<unsigned char>* record, int* owner) {
  // The owner is handed back without a check. On success size() equals the reported length, which
  // may be 0, so a caller must test for an empty record before it indexes.
  record->assign(kVolumeRead, 0);
  int length = 0;
  if (logRead(lsn, record->data(), kVolumeRead, owner, &length) != 0 || length < 0) return -1;
  record->resize(static_cast<size_t>(length));
  return 0;
}

}  // namespace

// Appends nothing and leaves *text as it was when the record is null, too short or of another
// type. Callers that reuse a string must clear it first.
void icFmtLogRecord(const unsigned char* r, int length, std::string* text) {
  if (r == nullptr || length < 1) return;
  char piece[512];
  if (r[0] == kSeriesType && length >= kSeriesLength) {
    std::snprintf(piece, sizeof piece, "Type=%s, Flags=%.2X, SeriesId=%d.%d, IcCount=%d, VolCount=%d",
                  "ImageCopySeries", r[1], static_cast<int>(Get32(r + 8)), static_cast<int>(Get32(r + 12)),
                  static_cast<int>(Get32(r + 16)), static_cast<int>(Get32(r + 20)));
    *text = piece;
    for (int i = 0; i < kSeriesSlots; ++i) {
      Lsn lsn = GetLsn(r + 24 + 8 * i);
      // Slots are filled from the front, so the first zero LSN ends the list. The count printed
      // before it is not used as a limit, and a wrong count stays visible in the output.
      if (lsn.lo == 0 && lsn.hi == 0) break;
      std::snprintf(piece, sizeof piece, ", Lsn[%d]=%s", i, LsnText(lsn).c_str());
      *text += piece;
    }
    return;
  }
  if (r[0] != kVolumeType || length < kVolumeHead) return;
  uint32_t classLength = Get32(r + 12);
  uint32_t items = Get32(r + 20);
  // A class length that reaches past the record is treated as 0, so the name is printed empty and
  // the items are read from offset 24.
  if (classLength > static_cast<uint32_t>(length - kVolumeHead)) classLength = 0;
  std::snprintf(piece, sizeof piece,
                "Type=%s, Flags=%.2X, Length=%d, ClassLength=%d, ClassName=%.*s, StreamCount=%d, ItemCount=%d",
                "ImageCopyVolume", r[1], static_cast<int>(Get32(r + 8)), static_cast<int>(classLength),
                static_cast<int>(classLength), reinterpret_cast<const char*>(r + kVolumeHead),
                static_cast<int>(Get32(r + 16)), static_cast<int>(items));
  *text = piece;
  size_t at = kVolumeHead + classLength;
  int stream = 0, inStream = 0;
  // The item count is not trusted as the only limit: each branch stops once the next item would
  // pass the end of the record, so a damaged record shows what could still be read.
  for (uint32_t i = 0; i < items; ++i) {
    if ((r[1] & 2) != 0) {
      if (at + 8 > static_cast<size_t>(length)) break;
      std::snprintf(piece, sizeof piece, ", Lsn[%u]=%s", i, LsnText(GetLsn(r + at)).c_str());
      at += 8;
    } else {
      if (at + 12 > static_cast<size_t>(length)) break;
      int nameLength = static_cast<int>(Get16(r + at));
      int s = static_cast<int>(Get16(r + at + 2));
      if (at + 12 + static_cast<size_t>(nameLength) > static_cast<size_t>(length)) break;
      // Numbers the volumes within their stream and starts again at 1 when the stream changes.
      // Entries of streams 1, 1, 2 print as Volume[1,1], Volume[1,2] and Volume[2,1].
      inStream = s == stream ? inStream + 1 : 1;
      stream = s;
      // Only the printed name is cut, to 400 characters so that the page range after it still fits
      // in piece. The offset below moves on by the full length, or the next entry would be read
      // from the middle of this name.
      std::snprintf(piece, sizeof piece, ", Volume[%d,%d]=%.*s (%d,%d)", s, inStream,
                    nameLength > 400 ? 400 : nameLength, reinterpret_cast<const char*>(r + at + 12),
                    static_cast<int>(Get32(r + at + 4)), static_cast<int>(Get32(r + at + 8)));
      at += 12 + static_cast<size_t>(nameLength);
    }
    *text += piece;
  }
}

void icShowCtlDesc(OutputStream* s) {
  // The output is written inside the callback, so the control record is not used after
  // IcWithRunningBackup returns. A null pointer means that no backup is running.
  IcWithRunningBackup([s](BackupCtl* c) {
    if (c == nullptr) {
      outPrintf(s, "Backup not running.~");
      return;
    }
    outPrintf(s, "Image Copy Control Descriptor:~~");
    char d[32], t[32];
    FmtDate(c->date, d);
    FmtTime(c->date, t);
    // The byVolume flag and dbVolName are printed as fixed values and not read from the record.
    // The backup counts as full for any type other than 2.
    outPrintf(s,
              "opType=%s, scratch=%s, fullBackup=%s, byVolume=%s, compress=%s, dblBuffers=%s, bufSize=%d, "
              "className=%s, dbVolName=%s, date=%s %s~~",
              "Backup", TF(c->scratch), TF(c->backupType != 2), TF(0), TF(c->compress), TF(c->doubleBuffer),
              c->bufferSize, c->devClass, " ", d, t);
    ShowList(s, "volList", c->volumes);
    outPrintf(s, "~~");
    // The log epoch and logFirstLsn are asked from the log at this moment; the other values come
    // from the control record and may be older.
    outPrintf(s,
              "txnStarted=%s, procId=%d, cancelled=%s, backupId=%d.%d, logMode=%s, logCapacity=%d, logEpoch=%d, "
              "icrfLsn=%s, dumpTailLsn=%s, logFirstLsn=%s, endLsn=%s, volHistLsn=%s, numPages=%d, dbCapacity=%d, "
              "pageStart=%d, pageEnd=%d, undoTableSize=%d~~",
              TF(c->txnOpen), c->processNumber, TF(c->cancel), c->series, c->incremental,
              c->logMode == 2 ? "RollForward" : "Normal", c->logCapacity, static_cast<int>(logGetEpoch()),
              LsnText(c->icrfLsn).c_str(), LsnText(c->dumpTailLsn).c_str(), LsnText(logGetTruncLsn()).c_str(),
              LsnText(c->consistencyLsn).c_str(), LsnText(c->volHistLsn).c_str(), c->numPages, c->dbCapacity,
              static_cast<int>(c->pageStart), static_cast<int>(c->pageEnd), c->txnCount);
    // The two arrays are tested along with the count, so a count without its arrays prints
    // nothing.
    for (int32_t i = 0; i < c->txnCount && c->tsns != nullptr && c->undoLsns != nullptr; ++i) {
      char tsn[TM_TSN_TEXT_SIZE];
      outPrintf(s, "[%d]: Tsn=%s, Lsn=%s~", i, tmPrtTsn(c->tsns[i].node, c->tsns[i].high, c->tsns[i].low, tsn),
                LsnText(c->undoLsns[i]).c_str());
    }
    Iocb* io = c->iocb;
    // Without a copy control block there is no stream to show, and the output ends after the
    // control record.
    if (io == nullptr) return;
    // Put together from constants and the copy control block; no volume is read for it.
    outPrintf(s, "~Volume Header: magic=%.8X, version=%d, dateStamp=%d, backupId=%d.%d, streamId=%d~~", kVolHdrMagic,
              kVolHdrVersion, static_cast<int>(io->date), io->series, io->incremental, io->streamSeq);
    // Takes the block's mutex while still inside the callback. Code that needs both must keep to
    // this order.
    ShowStream(s, io);
  });
}

void icShowHdrPage(OutputStream* s) {
  IcHeaderView h{};
  // Works on a copy of the header values, so no page is held while the text is written.
  if (IcGetHeaderView(&h) != 0) {
    outPrintf(s, "The database is not started.~");
    return;
  }
  outPrintf(s, "pageLsn:      %s~", LsnText(h.pageLsn).c_str());
  outPrintf(s, "dataPageInfo: objType=%.2X~", static_cast<unsigned>(h.objType));
  outPrintf(s, "              pageType=%.2X~", static_cast<unsigned>(h.pageType));
  outPrintf(s, "              objName=%s~", h.objName);
  // A date of 0 means that no backup has been recorded. It is shown as None with a blank time, as
  // converting it would print the start of the time_t epoch.
  char d[32] = "None", t[32] = " ";
  if (h.lastBackupDate != 0) DateTimeOf(static_cast<uint32_t>(h.lastBackupDate), d, t);
  outPrintf(s,
            "~version=%d, fullBackupReq=%d, icbuLsn=%s, dumpTailLsn=%s, volHistLsn=%s, backupId=%d.%d, "
            "snapshotBackupId=%d.0, lastBackupDate=%s %s~",
            h.version, h.fullBackupReq, LsnText(h.icbuLsn).c_str(), LsnText(h.dumpTailLsn).c_str(),
            LsnText(h.volHistLsn).c_str(), static_cast<int>(h.backupId.hi), static_cast<int>(h.backupId.lo),
            static_cast<int>(h.snapshotId), d, t);
  outPrintf(s, "~lvmPageTrl:   pageAddr=%u~", h.pageAddr);
  outPrintf(s, "              saveBits1=%.8X, saveBits2=%.8X~", h.saveBits1, h.saveBits2);
}

void icShowVars(OutputStream* s) {
  // The anchor and the trigger are copied by two separate calls, so their values need not belong
  // to the same moment.
  IcAnchorView a{};
  IcGetAnchorView(&a);
  IcTriggerView trigger{};
  IcGetTriggerView(&trigger);
  outPrintf(s, "Image Copy Global Variables:~~");
  // ByVol and Compress are True only for the value 1. Any other value, a negative one included,
  // prints as False, where TF alone would show True.
  outPrintf(s,
            "IcbuLsn=%s, BackupTailLsn=%s, TriggerDefined=%s, LogFullPct=%d, MaxIncr=%d, ByVol=%s, Compress=%s, "
            "FullClass=%s, IncrClass=%s, triggerCheck=%s, triggerRunning=%s, backupRunning=%s, backupType=%d, "
            "changedPages=%d~~",
            LsnText(a.icbuLsn).c_str(), LsnText(a.backupTailLsn).c_str(), TF(trigger.defined), trigger.logFullPct,
            trigger.maxIncr, TF(trigger.byVol == 1), TF(trigger.compress == 1), trigger.fullClass,
            trigger.incrClass, TF(trigger.check), TF(trigger.running), TF(a.backupRunning), a.backupType,
            a.changedPages);
  unsigned char r[80];
  // Read after the values in memory have been printed, so these still appear when the restart
  // record cannot be read.
  if (lvmReadRestartRecord(7, r, sizeof r) != 0) {
    outPrintf(s, "Unable to read Image Copy restart record.~");
    return;
  }
  outPrintf(s, "Image Copy Restart Record:~~");
  // Any mode other than 1 is shown as RollForward, while icGetRollFwdVolList insists on 2.
  // VolHistLsn at offset 32 is the LSN from which that function and icShowBackupVols start.
  outPrintf(s,
            "Version=%d, RecLen=%d, VolHistLsn=%s, DumpTailLsn=%s, LogMode=%s, PrevEpoch=%.8X, PrevRestoreId=%d.%d, "
            "PrevTailLsn=%s, BackupPhase=%d, logFormatStatus=%d~",
            static_cast<int>(Get16(r)), static_cast<int>(Get16(r + 2)), LsnText(GetLsn(r + 32)).c_str(),
            LsnText(GetLsn(r + 40)).c_str(), Get32(r + 4) == 1 ? "Normal" : "RollForward", Get32(r + 8),
            static_cast<int>(Get32(r + 12)), static_cast<int>(Get32(r + 16)), LsnText(GetLsn(r + 20)).c_str(),
            static_cast<int>(Get32(r + 28)), static_cast<int>(Get16(r + 48)));
}

void icShowBackupVols(OutputStream* s, int withVolumeNames) {
  unsigned char r[80];
  Lsn series{};
  // If the restart record cannot be read, the LSN stays zero and the result is the same message as
  // for an empty history.
  if (lvmReadRestartRecord(7, r, sizeof r) == 0) series = GetLsn(r + 32);
  if (series.lo == 0 && series.hi == 0) {
    outPrintf(s, "No volume history available.~");
    return;
  }
  std::vector<unsigned char> record;
  int owner = 0;
  if (ReadRecord(series, &record, &owner) != 0) {
    outPrintf(s, "Error reading IC volume history record.~");
    return;
  }
  // The test for an empty record must come before the look at its first byte. The exact length
  // matters because the slots below are read without further checks.
  if (owner != 2 || record.empty() || record[0] != kSeriesType || record.size() != kSeriesLength) {
    outPrintf(s, "Invalid log record: owner=%d, type=%.2X, length=%d, read=%d.~", owner,
              record.empty() ? 0 : record[0], kSeriesLength, static_cast<int>(record.size()));
    return;
  }
  std::string text;
  icFmtLogRecord(record.data(), static_cast<int>(record.size()), &text);
  outPrintf(s, "Volume History Record (Lsn=%s):~%s~~", LsnText(series).c_str(), text.c_str());
  int32_t backups = static_cast<int32_t>(Get32(&record[16]));
  // The count is taken from the record, so the slot limit keeps the reads inside its 288 bytes:
  // the last slot starts at 24 + 8 * 32 = 280.
  for (int32_t i = 0; i < backups && i < kSeriesSlots; ++i) {
    Lsn lsn = GetLsn(&record[24 + 8 * i]);
    std::vector<unsigned char> v;
    if (ReadRecord(lsn, &v, &owner) != 0) {
      outPrintf(s, "Error reading IC volume record.~");
      return;
    }
    // Needed because icFmtLogRecord leaves the string alone when it does not recognise a record.
    // Without it the text of the record before would be printed again under this LSN.
    text.clear();
    icFmtLogRecord(v.data(), static_cast<int>(v.size()), &text);
    outPrintf(s, "Image Copy Operation %d (Lsn=%s):~%s~~", i, LsnText(lsn).c_str(), text.c_str());
    // Only a record with the list flag names further records; one without it has already shown its
    // volumes. The size test comes first because the flag byte and the two head fields below lie
    // within those 24 bytes.
    if (withVolumeNames == 0 || v.size() < kVolumeHead || (v[1] & 2) == 0) continue;
    uint32_t classLength = Get32(&v[12]);
    uint32_t items = Get32(&v[20]);
    for (uint32_t k = 0; k < items && kVolumeHead + classLength + 8 * (k + 1) <= v.size(); ++k) {
      Lsn named = GetLsn(&v[kVolumeHead + classLength + 8 * k]);
      std::vector<unsigned char> n;
      // A failed read ends the whole command, and what was printed before it stands.
      if (ReadRecord(named, &n, &owner) != 0) {
        outPrintf(s, "Error reading IC volume name record.~");
        return;
      }
      text.clear();
      icFmtLogRecord(n.data(), static_cast<int>(n.size()), &text);
      outPrintf(s, "Image Copy Operation %d (Lsn=%s):~%s~~", i, LsnText(named).c_str(), text.c_str());
    }
  }
}
