// log: the recovery log of the database engine (server role). Records are
// appended for their owner and forced to stable storage up to a log
// sequence number. See database/README.md.
#pragma once

#include "kernel/pk.h"

// A log sequence number: the byte address of a record in the log, 64 bits
// held as two words, the low word first.
typedef HiLo64 Lsn;

// Owners of log records.
enum LogOwner {
  LOG_OWNER_TM = 1,  // the transaction manager
  LOG_OWNER_DB = 2,  // the database
};

// ===========================================================================
// Writing records (used by the transaction manager)
// ===========================================================================

// Appends one record of `length` bytes for `owner` and gives its sequence
// number in `*lsn`: 0, or non-zero when no log is mounted (nothing written).
int logWrite(int owner, const void* bytes, int length, Lsn* lsn);
// Appends one record whose body is the `count` pieces in order (`total`
// bytes in all, at most 32767) and gives its sequence number in `*lsn`: 0,
// or non-zero when no log is mounted (nothing written).
int logWriteV(int owner, const void* const* pieces, const int* lengths, int count, int total, Lsn* lsn);
// Returns when the log is on stable storage up to the record at `lsn`.
void logForce(Lsn lsn);
// Where the next record will begin (0 when no log is mounted).
Lsn logHeadLsn();
// Fills the transaction manager's log vector (kernel/tm.h) with logWrite,
// logForce and the volume manager's lvmWriteRestartRecord. logInit and the
// creation of the volume manager's record call it.
void logInstallTmVector();

// ===========================================================================
// Reading records (restart recovery, undo, roll-forward)
// ===========================================================================

// Reads the record at `lsn` into `body`, which holds `bufferSize` bytes; the
// owner and the body length come back: 0, or -1 with a diagnostic (no log,
// an Lsn outside the log, a broken record, a record cut by a restart, a body
// longer than the buffer).
int logRead(Lsn lsn, void* body, int bufferSize, int* owner, int* length);
// One scan at a time, inside a scan mode: begin, open, read records in
// order, close, end.
void logBeginScanMode();
void logEndScanMode();
// Forces the log to `endLsn` and positions the scan on the first record
// that begins at or after `startLsn`.
void logOpenScan(Lsn startLsn, Lsn endLsn);
// The same for a scan that is to read a few pages (restart analysis up to
// its checkpoint's end): its first batches are small, 4 pages doubling up
// to the usual 64, so that the pages it leaves in the page cache do not cut
// a later sequential read of the log's file (the redo's) into parts.
void logOpenScanFew(Lsn startLsn, Lsn endLsn);
// The same, with the range's batches read ahead of the caller on a thread
// of the scan's own (restart recovery, while nothing else uses the log).
void logOpenScanAhead(Lsn startLsn, Lsn endLsn);
// The open scan (of any of the three kinds) moved to the first record that
// begins at or after `startLsn`, to `endLsn`, its batches read ahead from
// there on: where the page of startLsn is one of the batch the scan holds
// and the end is the scan's own, the scan goes on from there with that
// batch and the batches read ahead after it (for a scan that read its
// batches itself, read ahead from now on); otherwise it is closed and
// opened again as logOpenScanAhead opens it.
void logReopenScanAhead(Lsn startLsn, Lsn endLsn);
// The next record of the scan into `body` (`bufferSize` bytes): 0; -1 at the
// end of the range or when the range ends inside the record; -2 with a
// diagnostic when the body is longer than the buffer (the scan stays on it).
int logReadNext(void* body, int bufferSize, int* owner, int* length, Lsn* lsn);
// The same, copying only as much of the body as `rule` asks for: it is
// called once the first LOG_COPY_RULE_PEEK bytes of the body (or all of a
// shorter one) are in `body`, with the owner and the whole length, and
// answers how many bytes of the body to copy; the rest of the record is
// passed over. `*length` is the whole length. A null rule copies all.
constexpr int LOG_COPY_RULE_PEEK = 2;
typedef int (*LogCopyRule)(int owner, const unsigned char* body, int length);
int logReadNextPart(void* body, int bufferSize, LogCopyRule rule, int* owner, int* length, Lsn* lsn);
void logCloseScan();

// ===========================================================================
// Recovery log calls of the stand-alone utility modes
// ===========================================================================

// Starts the recovery log (anchor slot 5) with `poolPages` log pool pages,
// room for `twiceSessions` writers and the mirror modes of the log volumes
// (1: MIRRORREAD LOG NORMAL, 1: MIRRORWRITE LOG SEQUENTIAL): 0, or non-zero.
int logInit(int poolPages, int twiceSessions, int readNormal, int writeSequential);
// Formats the whole recovery log on the caller's thread (`reserved` is null;
// a background format passes its LogFormatDesc): 0, -1 on failure,
// LOG_FORMAT_CANCELLED when a background format was cancelled.
int logFormat(void* reserved);
// Extends the recovery log by `megabytes` (rounded up to 4 MB) as the process
// "EXTEND LOG": in the background when the first argument is not 0 (*value
// then receives the process number, else 0); the last argument is the
// process's OutputStream or null. 0; 10 not enough space; 12 another log
// operation in progress; 20 no memory; 21 no thread; 22 output error; 23 on
// any other failure.
int logExtend(int reserved, int megabytes, int32_t* value, void* reservedOut);

// ===========================================================================
// Log sequence numbers, format and start-up services
// ===========================================================================

// Prints `lsn` into `buffer` (at least 32 bytes) in the log's print mode
// (segment.page.byte when no log is mounted) and returns the buffer.
char* logPrtLsn(Lsn lsn, char* buffer);
// Restarts the log above `lsn` (point-in-time restore, log not mounted):
// the first page of the segment after the one of `lsn` goes to volume page
// 0, and the stored restart record's truncation base to that segment: 0 or -1.
int logFormatFirstPage(Lsn lsn);
int logFormatTruncLsn(Lsn lsn);
// A background format: a handle, its start, its end (the format's result:
// 0, -1 on failure, LOG_FORMAT_CANCELLED when cancelled) and its cancel.
constexpr int LOG_FORMAT_CANCELLED = 2;
struct LogFormatDesc;
LogFormatDesc* logFormatGetHandle();
int logFormatStart(LogFormatDesc* handle);
int logFormatSync(LogFormatDesc* handle);
int logFormatCancel(LogFormatDesc* handle);
// Logging off (a database load): appends write nothing while it is off.
void logTurnOffLogging();
void logTurnOnLogging();
int logIsLoggingOff();
// Bytes appended by this thread are also counted as checkpoint bytes.
void logSetCkptThreadId(int threadId);

// ===========================================================================
// Log space, usage figures, diagnostics and reduce
// ===========================================================================

struct OutputStream;
struct Tsn;

// Reserves room for the caller's whole outstanding need (`records` records
// of `bytes` bytes in all), replacing its previous reservation: 0, or -1 when
// it does not fit while two empty segments stay free (nothing changed).
int logReserve(int32_t records, HiLo64 bytes);
// The same, keeping `keptSegments` empty segments more than the two: the
// room the database keeps for the work that frees a log which only a
// database backup can free. 0; -1 when it does not fit even into the kept
// segments; -2 when it would fit only by taking kept segments (nothing
// changed either way).
int logReserveKeeping(int32_t records, HiLo64 bytes, int32_t keptSegments);
// Applies the transaction delay band of the current utilisation: 0.
int logCheckDelay();
// Gives back every segment wholly below `lsn`, the lowest Lsn still needed.
void logTruncate(Lsn lsn);
// The same, with the caller's restart record (`slot`, as
// lvmWriteRestartRecord) made durable first: when segments are given back,
// the record and the log's own restart record go out in one checkpoint of
// the restart page, so no copy ever holds the new truncation without the
// record; otherwise the record alone is written before the truncation
// point moves. 0, or the volume manager's result for the record.
int logTruncateWithRecord(Lsn lsn, int slot, const void* record, int length);
void logUpdateLastReportedFull(int32_t percent);
void logAdjustTxnDelayThreshold(int32_t percent);

// QUERY LOG figures: usable pages, pages in use, maximum pages used,
// reducible pages, log pool pages, pool utilisation %, pool wait %,
// consumption in MB since the last reset and the time of that reset.
void logQueryUsage(int32_t* usablePages, int32_t* pagesInUse, int32_t* maxPagesUsed, int32_t* reduciblePages,
                   int32_t* poolPages, double* poolUtil, double* poolWait, double* consumedMb,
                   uint32_t* consumedReset);
void logResetMaxUtil();
void logResetConsumption();
// Lsn print mode: 0 hexadecimal, 1 segment.page.offset, 2 decimal.
void logSetLsnPrtMode(int mode);
// "headLsn=..., truncLsn=..., truncBaseLsn=..., stableLsn=..." into `buffer`
// (at least 160 bytes).
void logTrLsn(char* buffer);
uint32_t logGetEpoch();
Lsn logGetTruncLsn();

// SHOW output of the log (stream null: the console).
void logShowVars(OutputStream* stream);
void logShowSegTable(OutputStream* stream);
void logShowWriteCache(OutputStream* stream);
void logShowReadCache(OutputStream* stream);
void logShowStats(OutputStream* stream);
void logShowReset(OutputStream* stream);
void logShowLogPage(OutputStream* stream, const char* lsnText);
// Shows the record at the Lsn of `lsnText`; returns the transaction that
// wrote it (zero when none or with an error).
Tsn logShowLsn(OutputStream* stream, const char* lsnText, int quiet);

// Reduces the mounted log by `megabytes` (rounded up to whole 4 MB
// partitions): 0 with *processId 0 when done at once, 0 with the process
// number of the background move; 11 not possible now, 12 another resize
// runs, 20 no memory, 21 no thread, 23 an inconsistency.
int logReduce(int32_t megabytes, int32_t* processId);
// Issues message 215 for every offline copy of the recovery log volumes, in
// a transaction of its own: the transaction's result.
int logReportVolExceptions();
