// cs_sched_int: schedule definitions and their associations with nodes, as the
// scheduler's files share them.
#pragma once

#include "schedule/cs_int.h"

// ===========================================================================
// Schedule definitions and associations
// ===========================================================================

struct AdmNodeIdList;  // identity/ident.h
struct OutputStream;
// 1 when the duration is shorter than the period (see schedule/README.md),
// with an INDEFINITE duration or a ONETIME period written back as 0; else 0.
int CsIsValidDuration(int32_t* period, int32_t periodUnits, int32_t* duration, int32_t durationUnits);
// Writes the association rows of the listed nodes (the list's array is
// freed) with their pending entries: 0 at least one new; 12 nothing new, or
// an administrative schedule active already; 11 no such schedule; 1 log
// full; 2 database full; 4 another failure.
int CsDefAssoc(tmTxnDesc* transaction, AdmNodeIdList* nodes, const char* schedule, const char* domain,
               const char* administrator, OutputStream* out);
// Deletes the association rows of the listed nodes (the list's array is
// freed) with their pending rows: 0 at least one deleted; -10 none was
// there; 11 no such schedule; 1 log full; 9 a node lock refused; 4 another
// failure.
int CsDelAssoc(tmTxnDesc* transaction, AdmNodeIdList* nodes, const char* schedule, const char* domain,
               OutputStream* out);
// Deletes the schedules of `domain` whose names match the encoded pattern,
// their associations and pending rows: 0; 11 none matched; 1 log full; 9 a
// node lock refused; 4 another failure. *count is the number deleted.
int CsDoDeleteSched(OutputStream* out, tmTxnDesc* transaction, const char* domain, const char* pattern,
                    int administrative, int32_t* count);
// Deletes, in a transaction of its own, the generated ("@") schedules whose
// start lies more than CLIENTACTDURATION days back: 0 (also at once when the
// setting is 0 or the scheduler has not started); -1 no transaction; 4 a
// table failure; a code of CsDoDeleteSched; 10 or 4 from the commit.
// *count is the number deleted.
int CsDelGenSchedules(int32_t* count);
struct admCmdDesc;
namespace cs {
// Helpers of the scheduler's commands.
// The upper-cased copy of a text.
std::string Upper(const char* text);
// A name of at most 30 characters of the alphanumeric alphabet.
bool ValidName(const char* name);
// "@" and 1 to 10 digits: the name of a client action's schedule, accepted
// only in the definitions DEFINE CLIENTACTION makes.
bool IsGeneratedName(const char* name);
// The outcome of an authority check (0, 15 refused, another failure): RC_OK,
// or the message and code.
int AuthOutcome(admCmdDesc* command, int auth);
// The code of a failed table call of a command (2028, 2027, or the numbered
// diagnostic with 2032), after its message.
int TableFailure(admCmdDesc* command, int rc, int diagnostic, const char* table, int line);
// The policy domain exists: RC_OK, or 2032 / 1590 with their codes.
int CheckDomain(admCmdDesc* command, const char* domain);
// The node name of an id (ADM_NODE_NAME_MAX + 1 bytes): false after the
// internal diagnostic when it cannot be had.
bool NodeName(tmTxnDesc* transaction, int32_t nodeId, char* name);
// The text of a string column ("" for another type).
std::string TextOf(const ColumnVector& c);
// The encoded, upper-cased pattern of positional word `index` ("*" when
// absent): false after `message` (command, word) for a word over 30
// characters.
bool ReadPattern(admCmdDesc* command, int index, int message, std::string* pattern);
// The end of a query command's output: RC_NOTFOUND after message 2034 when
// nothing was shown; else the table ended (when `endTable`) and RC_OK.
int EndQueryOutput(admCmdDesc* command, bool shown, bool endTable);
// The universe lock S and Schedules (a scan from its first row) and
// Schedule.Assocation opened for a query command: RC_OK, or the message and
// code.
int OpenQueryTables(admCmdDesc* command, TableHandle** schedules, TableHandle** associations);
// 1 when the name matches the encoded pattern.
bool Matches(const std::string& name, const std::string& pattern);

// A row copied out of a scan, so that it can be changed after the scan.
struct StoredRow {
  std::vector<ColumnVector> columns;
  std::vector<std::vector<unsigned char>> bytes;
};
// The rows of `table` whose leading key columns are `domain` and, when
// given, `name` (the whole table when `domain` is null): 0, or the code of
// the failed call.
int ReadStoredRows(TableHandle* table, int columns, const char* domain, const char* name,
                   std::vector<StoredRow>* rows);
// The stored row's columns, its texts pointing at its own copies.
ColumnVector* StoredColumns(StoredRow& row);
// Deletes the pending rows of (domain, schedule) whose node is listed (all
// of them when `ids` is null) with their window-end rows: 0, 1 log full, 4
// another failure.
int DeletePending(tmTxnDesc* transaction, TableHandle* pending, const char* domain, const char* schedule,
                  const std::vector<int32_t>* ids);

// The cursor of an SQL table over a scheduler table: a scan in the query's
// transaction and the buffer of the row last fetched.
struct SqlScan {
  tmTxnDesc* transaction;
  TableHandle* table;
  const char* name;
  char buffer[TB_ROW_BUFFER_SIZE];
};
// A new cursor on `table` into *cursor: 0, or -411 after message 101 or
// 132 (*cursor null).
int OpenSqlScan(void* context, const char* table, void** cursor);
// Bounds over the whole table: 0, or -411 after message 105.
int ResetSqlScan(void* cursor);
void CloseSqlScan(void* cursor);
}  // namespace cs
struct SqlValue;
namespace cs {
// Row values: a text, null, the timestamp of a date column (null when the
// column is not a well-formed date).
void SqlText(SqlValue* value, const std::string& text);
void SqlNull(SqlValue* value);
void SqlTimestampOf(SqlValue* value, const ColumnVector& column);
}  // namespace cs

// The words of the codes into the caller's buffer (at least 16 bytes):
// "(?)" for a code outside the list; a null buffer stops the server.
const char* showAction(int32_t action, char* actionStr);
const char* showDayOfWeek(int32_t day, char* dayStr);
const char* showTimeUnits(int32_t unit, char* timeUnitStr);
// "+infinite", "-infinite" or the date and time in the stream's formats.
