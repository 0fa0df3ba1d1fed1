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
// The next record of the scan into `body` (`bufferSize` bytes): 0; -1 at the
// end of the range or when the range ends inside the record; -2 with a
// diagnostic when the body is longer than the buffer (the scan stays on it).
int logReadNext(void* body, int bufferSize, int* owner, int* length, Lsn* lsn);
void logCloseScan();

// ===========================================================================
// Recovery log calls of the stand-alone utility modes
// ===========================================================================

// Starts the recovery log (anchor slot 5) with `poolPages` log pool pages,
// room for `twiceSessions` writers and the mirror modes of the log volumes
// (1: MIRRORREAD LOG NORMAL, 1: MIRRORWRITE LOG SEQUENTIAL): 0, or non-zero.
int logInit(int poolPages, int twiceSessions, int readNormal, int writeSequential);
// Formats the whole recovery log (`reserved` is null): 0, or non-zero.
int logFormat(void* reserved);
// Extends the recovery log by `megabytes` (the first argument is 0, the last
// null; *value receives the engine's number of the operation): 0; 10 not
// enough space; 12 another log operation in progress; 20 no memory; 21 no
// thread; 22 output error; other values on failure.
int logExtend(int reserved, int megabytes, int32_t* value, void* reservedOut);
