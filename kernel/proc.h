// proc: the background process table. Long-running work (migration,
// reclamation, database backup, audits, remote storage operations ...) is
// registered here as a numbered process with a status query, an optional
// cancel and an optional completion summary; the table issues the start and
// completion messages and serves QUERY PROCESS, CANCEL PROCESS, the SQL table
// PROCESSES and the context reports. Implemented in kernel/process_table.cpp;
// see kernel/README.md ("Background processes").
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"

struct OutputStream;
struct tmTxnDesc;

// Sizes of the texts of a process (terminator included).
constexpr int PROC_DESCRIPTION_SIZE = 64 + 1;  // longer descriptions are cut to 64 characters
constexpr int PROC_NAME_SIZE = 66 + 1;         // longer names are cut to 66 characters
// The status buffer handed to a query callback: at most PROC_STATUS_SIZE - 1
// characters and a terminator.
constexpr int PROC_STATUS_SIZE = 2000 + 1;
constexpr int PROC_NODE_NAME_SIZE = 64 + 1;

// What a remote storage operation's information callback reports about its
// process. The remote operations keep their own fields after the node name.
struct procExtInfo {
  char nodeName[PROC_NODE_NAME_SIZE];  // the node the process works for
};

// The callbacks of a process; `userData` is what procBeginProcess was given.
// query: writes the status text into `status` (PROC_STATUS_SIZE bytes); it
//   runs with the table's mutex held and must not call this component.
// cancel: asks the work to stop (the work then ends itself with
//   procEndProcess); it runs without the mutex.
// summary: sets the item and byte counts of the completion message; it runs
//   with the mutex held.
// info: fills the extended information of a remote storage operation; `flag`
//   1 when the information is wanted for a query.
typedef int (*procQueryFunc)(int32_t number, void* userData, char* status);
typedef int (*procCancelFunc)(int32_t number, void* userData, const char* administrator);
typedef int (*procSummaryFunc)(int32_t number, void* userData, int32_t* items, HiLo64* bytes);
typedef int (*procInfoFunc)(void* userData, procExtInfo* record, int flag);

// Results of the calls.
enum ProcResult {
  PROC_OK = 0,
  PROC_NOT_FOUND = 1,       // procCancelProcess, procSetGetInfoFunc, procGetExtStatus
  PROC_ALREADY_CANCELLED = 3,
  PROC_NOT_CANCELLABLE = 4, // the process has no cancel callback
  PROC_NO_MEMORY = 5,       // procBeginProcess
  PROC_NO_CALLBACK = 6,     // a required callback is missing
  PROC_END_OF_LIST = 7,     // procGetNextExtInfo
  PROC_NONE_MATCHED = 11,   // procQueryProcess
};

// Creates the table (anchor slot 18): 0, or -1 after message 132 and a
// diagnostic. A second call does nothing.
int procInit();

// Registers a process and issues its start message to `stream` (the console
// when null): 0 and its number (1 for the first process of the run, never
// given out again), 6 without a query callback, 5 without memory.
int procBeginProcess(const char* description, void* userData, procQueryFunc query, procCancelFunc cancel,
                     procSummaryFunc summary, int32_t* number, const char* name, OutputStream* stream);
// Issues the completion message (with the summary's counts) and removes the
// process; it waits for a cancel callback still running. An unknown number
// gives a warning diagnostic.
void procEndProcess(int32_t number, int success);
// Marks the process cancelled and calls its cancel callback: 0, 1 no such
// process, 3 cancelled already, 4 it cannot be cancelled (it is not marked).
int procCancelProcess(int32_t number, const char* administrator);
// QUERY PROCESS: the table of every process, or of process `number` when it
// is not 0: 0, or 11 after message 942 (a number was given) or 944.
int procQueryProcess(OutputStream* stream, const char* commandName, int32_t number);
// 1 when the process exists and is not cancelled, else 0.
int procIsActive(int32_t number);
// 1 when a process with exactly this description exists and is not
// cancelled, else 0.
int procTypeIsActive(const char* description);

// Remote storage operations: attaches the information callback and replaces
// the identifying date (the start time): 0, 1 no such process, 6 without a
// callback.
int procSetGetInfoFunc(int32_t number, procInfoFunc info, PackedDate identifyingDate);
// Calls the information callback of the process with this number and
// identifying date: 0, or 1 when there is none.
int procGetExtStatus(int32_t number, PackedDate identifyingDate, procExtInfo* record, int flag);

// An iteration over the processes with an information callback that an
// administrator may see (the node of the record is one the administrator may
// act for).
struct procExtInfoQuery {
  tmTxnDesc* transaction;    // the caller's transaction, for the authority check
  const char* administrator; // the administrator asking
  int32_t countAtOpen;       // processes in the table when the iteration began
  int32_t returned;          // processes handed out so far
  int32_t lastNumber;        // the number of the last process looked at
  procExtInfo record;        // the information of the process handed out last
};
void procOpenExtInfoQry(tmTxnDesc* transaction, const char* administrator, procExtInfoQuery* query);
// 0 with the next process's information in query->record, or 7 at the end.
int procGetNextExtInfo(procExtInfoQuery* query);
// The command processor's authority check (admAuthOwner, contract/adm.h) by
// which procGetNextExtInfo returns a process only to an administrator who
// may act for its node; the command processor fills the vector when it
// starts. The setter copies it (null empties the slot) and returns the one in
// force before. An empty slot answers 14 (internal error, as without the
// authority tables), which the query takes as not authorised.
struct ProcAuthVector {
  int (*authOwner)(tmTxnDesc* transaction, const char* administrator, const char* nodeName);
};
ProcAuthVector procSetAuthVector(const ProcAuthVector* vector);
void procCloseExtInfoQry(procExtInfoQuery* query);

// The part of a diagnostic context report about one thread's processes: the
// processes the thread started are counted in the record and their numbers
// kept (up to PROC_CONTEXT_MAX); unless `quiet`, two lines for each go to the
// stream. 0.
constexpr int PROC_CONTEXT_MAX = 32;
struct procContextRecord {
  int32_t threadId;  // the thread the report is about
  int32_t count;     // processes found
  int32_t numbers[PROC_CONTEXT_MAX];
};
int procReportContext(procContextRecord* context, OutputStream* stream, int quiet);

// The SQL table PROCESSES: PROCESS_NUM, PROCESS, START_TIME, FILES_PROCESSED,
// BYTES_PROCESSED, STATUS, without index columns. Open takes a snapshot of
// the table (-411 after message 132 without memory); Fetch gives one row of
// a process still running (0), 100 at the end; Reset starts again; Close frees
// the snapshot.
constexpr int PROCESSES_DEGREE = 6;
extern const SqlColumnDesc procPROCESS_ColumnVect[PROCESSES_DEGREE];
int procPROCESS_Open(void* userData, void* context, void** cursor);
int procPROCESS_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int procPROCESS_Fetch(void* cursor, void* context, SqlValue** row);
void procPROCESS_Close(void* cursor, void* context);
