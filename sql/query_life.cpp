// sql: the life of one query: Create scans, parses and prepares the
// statement; Open executes the tree; Fetch hands out the rows in place;
// Close cleans up; Cancel may come from another thread. See sql/README.md
// ("Query life").
#include <cstring>

#include "sql/parser_int.h"
#include "sql/sql_iter_int.h"

namespace {

// Drives a query through a fixed order of calls: Create builds and prepares the tree, Open fixes
// the date, time and user and executes it, Fetch moves the root to its next row, and the column
// getters read that row. The work is handed to the root iterator through its vector, while the
// outcome lives in the shared status area, where a negative code means failure. Reset and Fetch
// both pass through ReadyToRun, so a failed, unopened or cancelled query is stopped there.
constexpr int kMaxStatement = 65535;  // bytes the token positions hold
constexpr int kMaxOffset = 780;       // minutes of the time-zone offset
constexpr int kMinOffset = -779;

bool Failed(const SqlQuery* query) { return query->status->code < 0; }

}  // namespace

SqlQuery* sqlQuery_Create(SqlDatabase* database, const char* schemaName, const char* text, int length, int mathMode,
                          SqlStatusArea* status, int periodFlag) {
  SqlQuery* query = sql::NewQuery(database, schemaName, mathMode, status, periodFlag);
  if (query == nullptr) return nullptr;
  if (text == nullptr || length < 0 || length > kMaxStatement) {
    sqlQuery_LogRC(query, SQL_ERR_PARSER_STACK_OVERFLOW);
    sql::FreeQuery(query);
    return nullptr;
  }
  if (sql::ScanStatement(query, text, length) == 0) {
    SqlParser* parser = sqlParser_Create();
    if (parser == nullptr) {
      sqlQuery_LogRC(query, SQL_ERR_NO_MEMORY);
    } else {
      int level = 2;
      if (sqlParser_ParseSQL(parser, query, &query->root, &level) == 0) query->optimisationLevel = level;
      sqlParser_Destroy(parser);
    }
  }
  // A warning has a positive code and does not stop the build. The scope starts with no levels and
  // is needed during Prepare alone.
  if (!Failed(query)) {
    SqlScope* scope = sqlScope_Create();
    if (scope == nullptr) {
      sqlQuery_LogRC(query, SQL_ERR_NO_MEMORY);
    } else {
      query->root->vector->Prepare(query->root, scope);
      sqlScope_Destroy(scope);
    }
  }
  // The error stays readable in the caller's status area after the query is freed. If the caller
  // gave none, it sat in the query's ownStatus and goes with it.
  if (Failed(query)) {
    sql::FreeQuery(query);
    return nullptr;
  }
  if (query->root->estSize > 1) sqlQuery_LogRC(query, SQL_LARGE_RESULT_WARN);
  return query;
}

// A format outside 0 to 4 changes nothing, so passing -1 just reads the current setting.
int sqlQuery_SetDateTimeFormat(SqlQuery* query, int format) {
  if (format >= 0 && format <= 4) query->dateTimeFormat = format;
  return query->dateTimeFormat;
}

int sqlQuery_Open(SqlQuery* query, void* context, GcDate date, GcTime time, int timeZoneOffset,
                  const char* userName) {
  // Closing first lets one query be opened repeatedly. The status is cleared next, because an
  // error left from the last run would make ReadyToRun refuse this one.
  if (query->openFlag) sqlQuery_Close(query);
  if (query->status->code != 0) sql::ClearStatus(query->status);
  query->cancelFlag.store(0);
  query->context = context;
  query->currentDate = gcDate_Adjust(&date);
  query->currentTime = gcTime_Adjust(&time);
  // The offset is clamped, not refused: 900 becomes 780 and -800 becomes -779.
  query->timeZoneOffset = timeZoneOffset > kMaxOffset ? kMaxOffset : timeZoneOffset < kMinOffset ? kMinOffset
                                                                                                 : timeZoneOffset;
  size_t length = userName != nullptr ? strnlen(userName, SQL_USER_NAME_MAX) : 0;
  if (length > 0) std::memcpy(query->userName, userName, length);
  query->userName[length] = '\0';
  SqlIterator* root = query->root;
  if (root->vector->Execute(root) != 0) {
    root->vector->CleanUp(root);
    return Failed(query) ? -1 : 0;
  }
  // Must be set before Reset, since ReadyToRun refuses a query that is not open. A cancel that
  // arrives during Execute is noticed there, and Open then returns -1.
  query->openFlag = 1;
  return sqlQuery_Reset(query);
}

namespace {

// A query that may be reset or fetched from: not failed, open and not
// cancelled (the error logged for the last two).
bool ReadyToRun(SqlQuery* query) {
  if (Failed(query)) return false;
  if (!query->openFlag) {
    sqlQuery_LogRC(query, SQL_ERR_NOT_OPEN);
    return false;
  }
  if (query->cancelFlag.load() != 0) {
    sqlQuery_LogRC(query, SQL_ERR_CANCELLED);
    return false;
  }
  return true;
}

}  // namespace

int sqlQuery_Reset(SqlQuery* query) {
  if (!ReadyToRun(query)) return -1;
  if (query->status->code > 0) sql::ClearStatus(query->status);
  query->root->vector->Reset(query->root);
  return Failed(query) ? -1 : 0;
}

int sqlQuery_Fetch(SqlQuery* query) {
  if (!ReadyToRun(query)) return -1;
  int rc = query->root->vector->Fetch(query->root);
  // A positive rc means the rows are used up. The caller gets -1 for this as for an error and
  // tells the two apart by the status code.
  if (rc > 0) {
    sqlQuery_LogRC(query, SQL_NO_MORE_ROWS);
    return -1;
  }
  return Failed(query) ? -1 : 0;
}

int sqlQuery_Close(SqlQuery* query) {
  if (query->openFlag) {
    query->root->vector->CleanUp(query->root);
    query->openFlag = 0;
  }
  query->cancelFlag.store(0);
  return 0;
}

// Just raises the flag; ReadyToRun acts on it at the next Reset or Fetch. Open and Close lower it
// again.
void sqlQuery_Cancel(SqlQuery* query) { query->cancelFlag.store(1); }

void sqlQuery_Destroy(SqlQuery* query) {
  if (query == nullptr) return;
  sqlQuery_Close(query);
  sql::FreeQuery(query);
}

int16_t sqlQuery_GetDegree(SqlQuery* query) { return query->root != nullptr ? query->root->degree : 0; }

// Null means there is no such column; an empty string means a column with neither alias nor name.
const char* sqlQuery_GetColumnName(SqlQuery* query, int column) {
  if (query->root == nullptr || column < 0 || column >= query->root->degree) return nullptr;
  const SqlScopeInfo& info = query->root->columns[column];
  if (info.alias != nullptr) return info.alias;
  return info.columnName != nullptr ? info.columnName : "";
}

SqlValue* sqlQuery_GetColumnValue(SqlQuery* query, int column) {
  if (query->root == nullptr || column < 0 || column >= query->root->degree) return nullptr;
  return query->root->rowValues[column];
}
