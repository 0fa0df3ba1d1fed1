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
// Returns when the log is on stable storage up to the record at `lsn`.
void logForce(Lsn lsn);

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
