// sql: the query record's set-up and release, the binding of values,
// expression nodes and iterators to their query, and the parser's work
// records. The status recorders and the error report are in
// sql/query_status.cpp. See sql/README.md ("The query record").
#include <cstring>
#include <new>

#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"
#include "sql/sql_lex_int.h"

namespace {

// A bind vector of one kind: grows to `first` entries, then by `step`.
template <typename T>
int Bind(T**& vector, int32_t& count, int32_t& capacity, T* object, int first, int step) {
  // A null object is refused with the same -1 as a failed allocation, so the result of a failed
  // constructor can be passed straight in.
  if (object == nullptr) return -1;
  // With first 32 and step 16 the capacity runs 32, 48, 64. The old vector is released after the
  // copy, so when the allocation fails the entries bound so far are untouched and still owned.
  if (count == capacity) {
    int grown = capacity == 0 ? first : capacity + step;
    auto* bigger = static_cast<T**>(PK_ALLOC(sizeof(T*) * static_cast<size_t>(grown)));
    if (bigger == nullptr) return -1;
    if (vector != nullptr) {
      std::memcpy(bigger, vector, sizeof(T*) * static_cast<size_t>(count));
      PK_FREE(vector);
    }
    vector = bigger;
    capacity = grown;
  }
  // The slot number is the object's handle for Unbind. From here on DestroyBound will destroy the
  // object; after a -1 it still belongs to the caller.
  vector[count] = object;
  return count++;
}

// Empties the slot without closing the gap, so the indexes held by other objects stay valid. The
// slot is not used again, because Bind appends at count.
template <typename T>
void Unbind(T** vector, int32_t count, int index) {
  if (vector != nullptr && index >= 0 && index < count) vector[index] = nullptr;
}

// Destroys every object still bound, once, and frees the vector.
template <typename T>
void DestroyBound(T**& vector, int32_t& count, int32_t& capacity, void (*destroy)(T*)) {
  for (int i = 0; i < count; ++i) {
    // The slot is read afresh on each pass, so an object that was unbound in the meantime is
    // skipped.
    T* object = vector[i];
    if (object != nullptr) {
      destroy(object);
      vector[i] = nullptr;
    }
  }
  if (vector != nullptr) PK_FREE(vector);
  vector = nullptr;
  // Null vector and zero counts return the set to its starting state, from which Bind could grow
  // it again.
  count = capacity = 0;
}

// Frees the records alone. Expressions they point to are not followed, and the link has to be read
// before its record is freed.
template <typename T>
void FreeList(T*& head) {
  while (head != nullptr) {
    T* next = head->queryNext;
    PK_FREE(head);
    head = next;
  }
}

// A new work record, zeroed, chained into the query's list of its kind.
template <typename T>
T* NewWorkRecord(SqlQuery* query, T* SqlQuery::*head) {
  if (query == nullptr) return nullptr;
  auto* record = static_cast<T*>(PK_ALLOC(sizeof(T)));
  if (record == nullptr) return nullptr;
  // Zeroing gives the fields that a builder does not set a defined value.
  std::memset(record, 0, sizeof(T));
  // The new record becomes the head, so the list runs from newest to oldest. queryNext serves this
  // ownership chain, which FreeQuery walks.
  record->queryNext = query->*head;
  query->*head = record;
  return record;
}

}  // namespace

namespace sql {

// Wipes the code, the token's place and the inserts together, so nothing of an old condition can
// show up beside a new one.
void ClearStatus(SqlStatusArea* status) {
  if (status != nullptr) std::memset(status, 0, sizeof *status);
}

SqlQuery* NewQuery(SqlDatabase* database, const char* schemaName, int mathMode, SqlStatusArea* status,
                   int periodFlag) {
  ClearStatus(status);
  void* memory = PK_ALLOC(sizeof(SqlQuery));
  // There is no query to log through yet, so the code is written straight into the caller's area,
  // if there is one.
  if (memory == nullptr) {
    if (status != nullptr) status->code = SQL_ERR_NO_MEMORY;
    return nullptr;
  }
  // PK_ALLOC gives raw memory, so the object is constructed in place; FreeQuery has to call the
  // destructor itself to match.
  auto* query = new (memory) SqlQuery();
  if (schemaName != nullptr) {
    // A longer name is cut to SQL_NAME_MAX characters, then folded to upper case.
    size_t length = strnlen(schemaName, SQL_NAME_MAX);
    std::memcpy(query->schemaName, schemaName, length);
    query->schemaName[length] = '\0';
    StrUpper(query->schemaName);
  }
  // The query keeps a pointer to the caller's area, which must therefore outlive it. The fallback
  // means query->status is not null, and Failed relies on that.
  query->status = status != nullptr ? status : &query->ownStatus;
  query->roundFlag = mathMode == 1 ? 1 : 0;
  query->dateTimeFormat = SQL_DTFMT_ISO;
  query->smallIntPrecision = 5;
  query->integerPrecision = 10;
  query->database = database;
  query->optimisationLevel = 2;
  // Placeholders for the time of preparation; Open replaces both with the adjusted date and time
  // of the run.
  query->currentDate = gcDate_MinDate;
  query->currentTime = gcTime_MinTime;
  query->periodFlag = periodFlag;
  return query;
}

// Returns 0 when the text splits into valid tokens, otherwise -1 with the error logged. The
// scanner stays with the query in both cases, since later error records read token text and
// positions from it.
int ScanStatement(SqlQuery* query, const char* text, int length) {
  query->scanner = sqlLex_Create(text, length);
  if (query->scanner == nullptr) {
    sqlQuery_LogRC(query, SQL_ERR_NO_MEMORY);
    return -1;
  }
  int rc = sqlLex_TokenRC(query->scanner);
  if (rc == SQL_LEX_OK) return 0;
  int code;
  switch (rc) {
    case SQL_LEX_INVALID_NUMBER: code = SQL_ERR_INVALID_NUMERIC_LITERAL; break;
    case SQL_LEX_BAD_STRING_CHAR: code = SQL_ERR_INVALID_STRING_LITERAL; break;
    case SQL_LEX_INVALID_QUALIFIED: code = SQL_ERR_INVALID_IDENTIFIER; break;
    case SQL_LEX_NAME_TOO_LONG: code = SQL_ERR_IDENTIFIER_TOO_LONG; break;
    case SQL_LEX_MISSING_DELIMITER: code = SQL_ERR_MISSING_DELIMITER; break;
    default: code = SQL_ERR_INVALID_TOKEN; break;
  }
  // The error is placed on the last token the scanner holds: with four tokens, that is index 3.
  sqlQuery_LogError(query, code, sqlLex_Count(query->scanner) - 1);
  return -1;
}

// Releases what the query owns: bound objects first, then work records and scanner, and last the
// query's own memory. A status area supplied by the caller is left alone.
void FreeQuery(SqlQuery* query) {
  if (query == nullptr) return;
  DestroyBound(query->values, query->valueCount, query->valueCapacity, &sqlValue_Destroy);
  DestroyBound(query->functions, query->functionCount, query->functionCapacity, &sqlFunction_Destroy);
  DestroyBound(query->iterators, query->iteratorCount, query->iteratorCapacity, &sqlIterator_Destroy);
  FreeList(query->projectColumns);
  FreeList(query->groupByColumns);
  FreeList(query->orderByColumns);
  FreeList(query->funcArgs);
  FreeList(query->whenClauses);
  sqlLex_Destroy(query->scanner);
  query->~SqlQuery();
  PK_FREE(query);
}

}  // namespace sql

// Returns the value's index, or -1 when the query or value is null or memory runs out. No error is
// logged here.
int sqlQuery_BindValue(SqlQuery* query, SqlValue* value) {
  if (query == nullptr) return -1;
  return Bind(query->values, query->valueCount, query->valueCapacity, value, 32, 16);
}

int sqlQuery_BindFunction(SqlQuery* query, SqlFunction* function) {
  if (query == nullptr) return -1;
  return Bind(query->functions, query->functionCount, query->functionCapacity, function, 16, 8);
}

int sqlQuery_BindIterator(SqlQuery* query, SqlIterator* iterator) {
  if (query == nullptr) return -1;
  return Bind(query->iterators, query->iteratorCount, query->iteratorCapacity, iterator, 4, 4);
}

// Whoever destroys a bound object early must unbind it too, or FreeQuery would destroy it a second
// time.
void sqlQuery_UnbindValue(SqlQuery* query, int index) {
  if (query != nullptr) Unbind(query->values, query->valueCount, index);
}

void sqlQuery_UnbindFunction(SqlQuery* query, int index) {
  if (query != nullptr) Unbind(query->functions, query->functionCount, index);
}

void sqlQuery_UnbindIterator(SqlQuery* query, int index) {
  if (query != nullptr) Unbind(query->iterators, query->iteratorCount, index);
}

// Like the other builders, returns null without logging when there is no query or no memory. The
// expression is stored as a plain pointer and is not freed with the record.
ProjectColumn* sqlQuery_BuildProjectColumn(SqlQuery* query, SqlFunction* expression, int starToken, int aliasToken) {
  ProjectColumn* record = NewWorkRecord(query, &SqlQuery::projectColumns);
  if (record == nullptr) return nullptr;
  record->expression = expression;
  record->starToken = starToken;
  record->aliasToken = aliasToken;
  return record;
}

GroupByColumn* sqlQuery_BuildGroupByColumn(SqlQuery* query, int token) {
  GroupByColumn* record = NewWorkRecord(query, &SqlQuery::groupByColumns);
  if (record != nullptr) record->token = token;
  return record;
}

OrderByColumn* sqlQuery_BuildOrderByColumn(SqlQuery* query, int token, int descending) {
  OrderByColumn* record = NewWorkRecord(query, &SqlQuery::orderByColumns);
  if (record == nullptr) return nullptr;
  record->token = token;
  record->descending = descending;
  return record;
}

FuncArg* sqlQuery_BuildFuncArg(SqlQuery* query, SqlFunction* expression) {
  FuncArg* record = NewWorkRecord(query, &SqlQuery::funcArgs);
  if (record != nullptr) record->expression = expression;
  return record;
}

// Holds one branch: both token indexes and both expressions are kept, so that an error can be
// placed on either half.
WhenClause* sqlQuery_BuildWhenClause(SqlQuery* query, int whenToken, SqlFunction* condition, int thenToken,
                                     SqlFunction* result) {
  WhenClause* record = NewWorkRecord(query, &SqlQuery::whenClauses);
  if (record == nullptr) return nullptr;
  record->whenToken = whenToken;
  record->condition = condition;
  record->thenToken = thenToken;
  record->result = result;
  return record;
}
