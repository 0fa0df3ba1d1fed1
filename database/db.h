// db: the database service seen by the rest of the program. Its entry point
// dbInit, and the registry of the column counts of every catalogue table,
// which each component that keeps tables fills with its list. The rest of the
// engine's start-up is the server role's. See database/README.md. Each part
// of the database service keeps its declarations in a section of its own.
#pragma once

#include <cstdint>

// ===========================================================================
// Service entry and table column registry
// ===========================================================================

// One pair of a component's registration list: a table name, which must live
// as long as the process (the registry keeps the pointer), and the table's
// number of columns.
struct DbTableCols {
  const char* tableName;
  int32_t numCols;
};

// The shape of every component's column-count function: the number of pairs,
// with the address of the component's list in *list (null when it has none).
typedef int (*DbColumnCountFunc)(const DbTableCols** list);

// The entry point of the database service. `startType`: 0 from the server
// start-up and from FORMAT and LOADFORMAT, 1 from the emergency extend and
// the roll-forward restore, 2 from the point-in-time restore. The five
// start-up settings and `reserved` are not used here. A non-zero
// `skipColumnCheck` (the seventh argument) sets the process-wide flag
// skipColumnCheck. `utilityStart` is 1 from the server start-up in its utility
// start mode and from both restore paths, else 0. Registers every
// component's column counts and returns 0.
int dbInit(int startType, int bufferPoolPages, int checkpointBytes, int mirrorWriteMode, int mirrorReadMode,
           int otherSetting, int skipColumnCheck, int reserved, int utilityStart);

// Set to 1 by dbInit when asked to skip the column check; never cleared.
extern int skipColumnCheck;

// Registers the lists of all components, in the fixed order, with
// TbSetTableCols. dbInit calls it; the database dump calls it again, and the
// later entries then hide the earlier ones.
void DbInitColumnCounts();

// The database service's own list: "$Object_Directory$" with 3 columns.
int dbGetColumnCounts(const DbTableCols** list);

// Adds a table's column count at the head of its bucket (the name is kept by
// reference). A registry entry that cannot be allocated stops the process.
void TbSetTableCols(const char* tableName, int numCols);
// The column count of the newest entry with exactly this name (a
// case-sensitive comparison), or 0 when the name was never registered.
int TbGetTableCols(const char* tableName);

// ===========================================================================
// Database calls of the stand-alone utility modes
// ===========================================================================

// Formats a new database on the installed volumes: 0, or non-zero.
int dbFormat();
// Extends the database by `megabytes`: 0, with the number of the background
// process that does it in *processNumber (0 when it was done at once); 3 no
// memory; 4 no thread; 30 another database operation in progress; 31 no
// space; 33 output error; other values on failure.
int dbExtend(int megabytes, int32_t* processNumber);
// Writes every changed database page up to the current end of the log.
void dbForceFlush();
// 0 when no database update transaction is active any more; -1 when they do
// not drain.
int dbQuiesceUpdateTxns();
// Marks a dump in progress: 0, or non-zero when another database operation
// runs or there is no database; DB_NOT_AVAILABLE is the answer when there is
// no database at all (after its own message), so that the caller does not
// report a database operation in progress. dbIndicateDumpComplete clears the
// mark.
constexpr int DB_NOT_AVAILABLE = -2;
int dbIndicateDumpActive();
void dbIndicateDumpComplete();
// Off-line diagnostic scans of the checkpoints and of `pages` pages of the
// activity log: 0 or 4.
int dbMapCkpts();
int dbReadActlog(int pages);

// ===========================================================================
// Calls of the recovery log's space control and diagnostics into the database
// ===========================================================================

struct OutputStream;
struct Tsn;
// Finds what pins the oldest log records and, with `cancel`, cancels it;
// prints only when `quiet` is 0. A result of the pinning table (90 nothing).
int dbShowLogPinned(OutputStream* stream, int cancel, int quiet);
// The delay before each database log write, in ms: 0, or -1 above 1000.
int dbSetLogWriteDelay(int32_t milliseconds);
// Shows one database log record; returns the transaction that wrote it.
Tsn dbShowLogRecord(OutputStream* stream, const unsigned char* record, int quiet);
